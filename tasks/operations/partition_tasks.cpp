/*
 * Builds the partition editor's tasks and sends their daemon commands. The static taskWithMedia
 * functions check their arguments, return null when a check fails, and fill the fields that
 * start() later puts into a request. Create, delete and change go through
 * VLSendSynchronousRequest, and their start() returns true regardless; move, reset and resize call
 * startCommand, keep its id and report failure when it is -1. The shared endAsyncCommand takes out
 * refused starts before VLTask handles other results. VLLoadPartitionInfoTask reads the map and
 * supplies the digest, which withDigest adds to the requests of all edits but resize.
 */
#include "tasks/operations/partition_tasks.h"

#include <mutex>

#include "media/media.h"
#include "tasks/operations/operation_support.h"
#include "tasks/helper_proxy.h"
#include "tasks/operations/synchronous_request.h"
#include "tasks/task_group.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

constexpr std::uint16_t kTracePartition = 1013;

template <class... Args>
void partitionTrace(std::uint8_t level, const char* format, const Args&... args)
{
    // The subsystem is declared before the first line is written to it. Without a global logger
    // the line is dropped.
    static std::once_flag once;
    std::call_once(once, [] { KT::trace::declare_subsystem(kTracePartition, "partition"); });
    if (auto log = KT::trace::global_logger()) log->write(kTracePartition, 0, level, format, args...);
}

// A prefix test, so "Apple_HFSX" passes as well as "Apple_HFS"; a null media does not.
bool holdsHFS(const std::shared_ptr<KTMedia>& media) { return media && media->content().rfind("Apple_HFS", 0) == 0; }

// Decides for both reset factories whether a map can be written anew. A null media counts as not
// resettable, so callers need no check of their own for it.
bool resettableScheme(const std::shared_ptr<KTMedia>& media)
{
    if (!media) return false;
    const int scheme = media->possiblePartitionTableType();
    return scheme == 1 || scheme == 2 || scheme == 4;
}

} // namespace

// --- shared -------------------------------------------------------------------

void VLPartitionEditTask::commonInit()
{
    // The base runs first so that the settings below are applied on top of its own.
    VLTask::commonInit();
    setSupportTask(true);
    setFlags(vltask::kTerminateWhenFinished, vltask::kMaySuspend);
}

// Adds the mount condition to the base's answer. Create, delete and move pass true for
// needsUnmounted_ and are held back while the disk contains a mounted volume; change, reset and
// resize pass false and skip that test. The media is used without a null check, which the
// factories allow by refusing a null disk.
bool VLPartitionEditTask::canRun() const
{
    if (!VLTask::canRun()) return false;
    return !needsUnmounted_ || !media()->containsMountedVolumes();
}

// Works on its own copy of the request. An empty digest leaves the key out altogether instead of
// sending an empty text.
ns::Dict VLPartitionEditTask::withDigest(ns::Dict request) const
{
    if (!mapDigest_.empty()) request.set("digest", mapDigest_);
    return request;
}

void VLPartitionEditTask::endAsyncCommand(const ns::Dict& result)
{
    // A refused start is already posted and recorded by this call, so passing it on to the base as
    // well would handle the same end twice.
    if (VLTakeRefusedStart(*this, result)) return;
    VLTask::endAsyncCommand(result);
}

// --- create ---------------------------------------------------------------------

std::shared_ptr<VLCreatePartitionTask> VLCreatePartitionTask::taskWithMedia(std::shared_ptr<KTMedia> disk,
                                                                            const std::string& name,
                                                                            const std::string& type,
                                                                            std::int64_t startBlock,
                                                                            std::int64_t blockCount, std::uint32_t flags,
                                                                            std::string digest)
{
    // A null result means that no task exists, so callers must test it before adding it to a
    // controller.
    if (!disk || blockCount == 0 || type.empty()) {
        partitionTrace(2, "invalid CreatePartition arg");
        return nullptr;
    }
    // The constructor takes only the media, so the other values are filled in here, before the
    // task is handed out and can be started.
    auto task = VLTask::create<VLCreatePartitionTask>(std::move(disk));
    task->pname_ = name;
    task->ptype_ = type;
    task->startBlock_ = startBlock;
    task->blockCount_ = blockCount;
    task->pflags_ = flags;
    task->setMapDigest(std::move(digest));
    return task;
}

void VLCreatePartitionTask::setEntryIdentity(const ns::Dict& row)
{
    // Cleared first, so a second call replaces the earlier identity and keeps no key that the new
    // row lacks.
    identity_ = ns::Dict{};
    for (const char* key : {"guid", "gpt_name", "attributes"})
        if (row.contains(key)) identity_.set(key, row.get(key));
}

std::string VLCreatePartitionTask::name() const { return VLLocalized("Create Volume"); }

// Sends the entry as one request. The integer division rounds the block count down to a multiple
// of 8: 4099 blocks are sent as 4096, and 8 blocks of 512 bytes make 4 KiB. The start block is
// sent unrounded. The return value says nothing of the outcome, since it is true in each case.
bool VLCreatePartitionTask::start()
{
    // Partitions are laid out in whole 4 KiB units.
    ns::Dict request{{"dev", media()->bsdName()},
                     {"name", pname_},
                     {"type", ptype_},
                     {"start", startBlock_},
                     {"nblocks", blockCount_ / 8 * 8},
                     {"flags", static_cast<std::int64_t>(pflags_)}};
    // The identity keys differ from those above, so they add to the request and replace nothing.
    for (const auto& [key, value] : identity_) request.set(key, value);
    VLSendSynchronousRequest(shared_from_this(), "partitionCreate:", withDigest(std::move(request)));
    return true;
}

std::string VLCreatePartitionTask::progressDescription() const
{
    return VLSingleUserDots(VLLocalized("Creating volume…"));
}

// --- delete ---------------------------------------------------------------------

std::shared_ptr<VLDeletePartitionTask> VLDeletePartitionTask::taskWithMedia(std::shared_ptr<KTMedia> disk,
                                                                            std::int32_t index, std::string digest)
{
    // Index 0 is accepted here, while a change starts at 1. The trace reads the disk's name, so it
    // has to come before the disk is moved into the task, and it allows for a null disk.
    if (!disk || index < 0 || index > 127) {
        partitionTrace(2, "invalid partition index %d for %s", index, disk ? disk->bsdName().c_str() : "(none)");
        return nullptr;
    }
    auto task = VLTask::create<VLDeletePartitionTask>(std::move(disk));
    task->index_ = index;
    task->setMapDigest(std::move(digest));
    return task;
}

std::string VLDeletePartitionTask::name() const { return VLLocalized("Remove Volume"); }

bool VLDeletePartitionTask::start()
{
    VLSendSynchronousRequest(shared_from_this(), "partitionDelete:",
                             withDigest(ns::Dict{{"dev", media()->bsdName()}, {"partition", index_}}));
    return true;
}

std::string VLDeletePartitionTask::progressDescription() const
{
    return VLSingleUserDots(VLLocalized("Removing volume…"));
}

// --- change ---------------------------------------------------------------------

std::shared_ptr<VLChangePartitionTask> VLChangePartitionTask::taskWithMedia(std::shared_ptr<KTMedia> disk,
                                                                            std::int32_t index, std::int64_t startBlock,
                                                                            std::int64_t blockCount, std::string type,
                                                                            std::string digest)
{
    // Stricter than create: the start must be positive too, and 0 is no valid index. An empty type
    // is allowed and means that the entry keeps its type.
    if (!disk || index < 1 || index > 127 || startBlock <= 0 || blockCount <= 0) {
        partitionTrace(2, "invalid ChangePartition arg");
        return nullptr;
    }
    auto task = VLTask::create<VLChangePartitionTask>(std::move(disk));
    task->index_ = index;
    task->startBlock_ = startBlock;
    task->blockCount_ = blockCount;
    task->ptype_ = std::move(type);
    task->setMapDigest(std::move(digest));
    return task;
}

std::string VLChangePartitionTask::name() const { return VLLocalized("Change Volume"); }

bool VLChangePartitionTask::start()
{
    // Both numbers go out as given, without the rounding to 8 blocks that create does.
    ns::Dict request{{"dev", media()->bsdName()}, {"partition", index_}, {"start", startBlock_}, {"size", blockCount_}};
    // Left out when empty, so that the request does not ask for a blank type.
    if (!ptype_.empty()) request.set("type", ptype_);
    // Applied last, so a field set through setEntryField under a key used above, such as "type",
    // replaces that value.
    for (const auto& [key, value] : extra_) request.set(key, value);
    VLSendSynchronousRequest(shared_from_this(), "partitionChange:", withDigest(std::move(request)));
    return true;
}

std::string VLChangePartitionTask::progressDescription() const
{
    return VLSingleUserDots(VLLocalized("Changing volume…"));
}

// --- move -----------------------------------------------------------------------

std::shared_ptr<VLMovePartitionTask> VLMovePartitionTask::taskWithMedia(std::shared_ptr<KTMedia> disk,
                                                                        std::int64_t fromBlock, std::int64_t toBlock,
                                                                        std::int64_t blockCount)
{
    // Only the disk is checked; the block numbers and the count are taken over as they are, so the
    // caller answers for their range.
    if (!disk) return nullptr;
    auto task = VLTask::create<VLMovePartitionTask>(std::move(disk));
    task->from_ = fromBlock;
    task->to_ = toBlock;
    task->count_ = blockCount;
    return task;
}

std::string VLMovePartitionTask::name() const { return VLLocalized("Move Volume"); }

bool VLMovePartitionTask::start()
{
    // The count is in units of the "size" sent along, 512 bytes: 2048 blocks are 1 MiB. The digest
    // goes along only if setMapDigest was called, since this factory takes none.
    setCid(VLTaskDaemonChannel()->startCommand(
        "startBlockMove:",
        withDigest(ns::Dict{{"dev", media()->bsdName()}, {"from", from_}, {"to", to_}, {"size", 512}, {"nblocks", count_}}),
        shared_from_this()));
    // An id of -1 means that the command did not start, and start() then returns false.
    return cid() != -1;
}

std::string VLMovePartitionTask::progressDescription() const
{
    // Progress can be negative, so it is raised to 0 before it is formatted as a percentage.
    return VLFormat(VLLocalized("Moving volume, %@ complete."), {VLPercentText(std::max(0.0, progress()))});
}

// --- reset ----------------------------------------------------------------------

std::shared_ptr<VLResetPartitionMapTask> VLResetPartitionMapTask::taskWithMedia(std::shared_ptr<KTMedia> disk)
{
    if (!resettableScheme(disk)) return nullptr;
    return VLTask::create<VLResetPartitionMapTask>(std::move(disk));
}

// Serves a target whose own scheme does not count: only the source's is tested, and the target
// just has to exist. The source is not kept, so start() works on the target alone.
std::shared_ptr<VLResetPartitionMapTask> VLResetPartitionMapTask::taskWithMedia(const std::shared_ptr<KTMedia>& source,
                                                                                std::shared_ptr<KTMedia> target)
{
    if (!resettableScheme(source) || !target) return nullptr;
    return VLTask::create<VLResetPartitionMapTask>(std::move(target));
}

std::string VLResetPartitionMapTask::name() const { return VLLocalized("Reset Volume Map"); }

bool VLResetPartitionMapTask::start()
{
    // The device name is the whole request, plus a digest when one was set after creation.
    setCid(VLTaskDaemonChannel()->startCommand("startRebuildPartitionTable:",
                                               withDigest(ns::Dict{{"dev", media()->bsdName()}}), shared_from_this()));
    return cid() != -1;
}

std::string VLResetPartitionMapTask::progressDescription() const
{
    return VLSingleUserDots(VLFormat(VLLocalized("Finalizing %@…"), {media()->displayName()}));
}

std::string VLResetPartitionMapTask::statusDescription() const
{
    // While the task runs, its status is the progress text; before and after, the base's status
    // applies.
    return running() ? progressDescription() : VLTask::statusDescription();
}

// --- resize ---------------------------------------------------------------------

std::shared_ptr<VLResizeVolumeTask> VLResizeVolumeTask::taskWithMedia(std::shared_ptr<KTMedia> volume,
                                                                      std::uint64_t newSize)
{
    // A newSize of 0, the default, is accepted and leaves the size out of the request in start().
    if (!holdsHFS(volume)) return nullptr;
    auto task = VLTask::create<VLResizeVolumeTask>(std::move(volume));
    task->newSize_ = newSize;
    return task;
}

std::shared_ptr<VLResizeVolumeTask> VLResizeVolumeTask::taskWithMedia(const std::shared_ptr<KTMedia>& source,
                                                                      std::shared_ptr<KTMedia> target)
{
    // The HFS test is made on the source, and the target's own content is not looked at.
    if (!source || !target || !holdsHFS(source)) return nullptr;
    // The target must be larger by more than one file system block, or there is nothing worth
    // growing. With a source of 1,000,000 bytes and blocks of 4,096, a target of 1,004,096 gives
    // null and one of 1,004,097 gives a task.
    if (source->size() + source->fsBlockSize() >= target->size()) return nullptr;
    return VLTask::create<VLResizeVolumeTask>(std::move(target));
}

std::string VLResizeVolumeTask::name() const { return VLLocalized("Resize Volume"); }

bool VLResizeVolumeTask::start()
{
    ns::Dict request{{"dev", media()->bsdName()}};
    // A size is sent only when one was asked for. Tasks from the source and target factory leave
    // newSize_ at 0 and so name no size.
    if (newSize_ != 0) request.set("size", newSize_);
    // The request does not pass through withDigest, so a digest set on a resize task is not sent.
    setCid(VLTaskDaemonChannel()->startCommand("startResizeVolume:", request, shared_from_this()));
    return cid() != -1;
}

std::string VLResizeVolumeTask::progressDescription() const
{
    return VLSingleUserDots(VLFormat(VLLocalized("Resizing %@…"), {itemName()}));
}

// --- reading the map ---------------------------------------------------------------

std::shared_ptr<VLBlockTask> VLLoadPartitionInfoTask(const std::shared_ptr<KTMedia>& media,
                                                     VLPartitionInfoCompletion completion)
{
    // Both arguments are checked when the task is built, so a missing one throws in the caller and
    // not later on the queue's thread.
    if (!media) throw std::invalid_argument("nil @ 258!");
    if (!completion) throw std::invalid_argument("nil @ 259!");
    // The name is copied out now, so the block captures a string and does not touch the media from
    // another thread.
    const std::string device = media->bsdName();
    auto task = VLBlockTask::taskWithQueue(
        &VLBackgroundQueue(), 0, [device, completion = std::move(completion)](std::optional<ns::Error>& error) {
            // Without a proxy a reply of the same form as a daemon error is made up, so one test
            // below covers both failures.
            auto proxy = VLHelperProxy::shared();
            const ns::Dict reply = proxy ? proxy->callDictionary("getPartitionTable:", ns::Dict{{"dev", device}})
                                         : ns::Dict{{"error", "failed"}, {"info", "velmorad: not connected"}};
            if (!reply.get("error").stringValue().empty()) {
                // The daemon's text becomes the error's description, and returning here keeps
                // completion from being called.
                error = ns::Error(VLTaskErrorDomain, EINVAL,
                                  ns::Dict{{ns::NSLocalizedDescriptionKey, reply.get("info").stringValue()}});
                return;
            }
            // The pointer refers into reply, which lives to the end of the block. A missing table
            // is handed on as an empty array, so completion is still called.
            const ns::Array* table = reply.get("table").arrayPtr();
            std::optional<ns::Error> failure;
            completion(static_cast<std::int32_t>(reply.get("table_type").int64Value(0)), table ? *table : ns::Array{},
                       reply.get("digest").stringValue(), failure);
            // An error from completion is rebuilt in the task error domain; its code and text are
            // kept, its original domain is not.
            if (failure)
                error = ns::Error(VLTaskErrorDomain, failure->code(),
                                  ns::Dict{{ns::NSLocalizedDescriptionKey, failure->localizedDescription()}});
        });
    task->setName(VLLocalized("Load Partition Info"));
    task->setIconName(VLToolRegistry::iconNameForTool(VLRepartitionToolID, media));
    task->setSupportTask(true);
    // The item name is set only when the media has a volume proxy; otherwise the task keeps the
    // one it was created with.
    if (auto proxy = media->volumeProxy()) task->setItemName(proxy->displayName());
    return task;
}
