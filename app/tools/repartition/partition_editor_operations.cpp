/*
 * Turns edits of a partition map (add, remove, move, resize, hide, reveal, rename, reset) into
 * graphs of tasks and runs them. A builder method either returns a graph or returns null with a
 * refusal in its last argument, and runOrRefuse then runs the one or reports the other. Graphs
 * that start from makeOperation first compare the map's digest with the one cached in the model,
 * then unmount the drive, then make their changes. Steps that depend on an earlier result, such as
 * the media of a new partition, add their tasks to the operation while it runs. runTask puts a
 * remount behind the graph and calls the completion when both have ended.
 */
#include "app/tools/repartition/partition_editor_operations.h"

#include <algorithm>
#include <mutex>

#include "base/utilities.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/fs_types.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "tasks/helper_proxy.h"
#include "tasks/media_rules.h"
#include "tasks/operations/defrag_tasks.h"
#include "tasks/operations/initialize_tasks.h"
#include "tasks/operations/operation_support.h"
#include "tasks/operations/partition_list.h"
#include "tasks/operations/partition_tasks.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/task_text.h"
#include "trace/app_log.h"

using namespace vlrepart;

namespace {

ns::Error taskError(std::int64_t code, const std::string& text, const char* domain = VLTaskErrorDomain)
{
    return ns::Error(domain, code, ns::Dict{{ns::NSLocalizedDescriptionKey, text}});
}

// The index is read with -1 as the fallback, so that a missing one does not pass for entry 0;
// start, size and flags fall back to 0.
std::int64_t rowInt(const VLRepartRow& row, const char* key, std::int64_t absent = 0)
{
    return row.row.get(key).int64Value(absent);
}

std::string rowText(const VLRepartRow& row, const char* key) { return row.row.get(key).stringValue(); }

// Integer division drops the remainder, so the result is a multiple of kAlignmentBlocks: with
// units of 8 blocks, 1003 gives 1000. A negative count would be rounded towards zero, that is
// upwards.
std::int64_t floorToUnits(std::int64_t blocks) { return blocks / kAlignmentBlocks * kAlignmentBlocks; }

// A model without a cached ID gives an empty digest to the partition tasks. The drive check takes
// the optional itself, because it has to tell "no digest" from a digest that differs.
std::string digestOf(const VLRepartitionModel& model) { return model.privateCachedMediaGenerationID().value_or(""); }

// velmorad's digest of the disk's map as it reads it now; empty when it
// cannot answer.
std::string currentDigest(const std::string& device)
{
    auto proxy = VLHelperProxy::shared();
    // No proxy and an error reply both read as an empty digest. That differs from any digest with
    // text in it, so an operation stops when the map cannot be read again.
    if (!proxy) return {};
    const ns::Dict reply = proxy->callDictionary("getPartitionTable:", ns::Dict{{"dev", device}});
    if (!reply.get("error").stringValue().empty()) return {};
    return reply.get("digest").stringValue();
}

// Whether velmorad reads an HFS+ volume header on the partition.
bool hfsVolumeHeaderReads(const std::string& device)
{
    auto proxy = VLHelperProxy::shared();
    if (!proxy || device.empty()) return false;
    const ns::Dict summary = proxy->callDictionary("getHFSInfoSummary:", ns::Dict{{"dev", device}});
    // The reply must be free of an error and carry the block count; one without totalBlocks counts
    // as no header.
    return summary.get("error").stringValue().empty() && summary.contains("totalBlocks");
}

// Calls completion on the main thread once watched has terminated, with
// the error of outcome (a task within it) when it failed.
void whenTerminated(const std::shared_ptr<VLTask>& watched, const std::shared_ptr<VLTask>& outcome,
                    VLPartitionEditorOperations::Completion completion)
{
    // The block needs the token to remove itself, but addObserver returns it only after the block
    // is made. Both therefore share one token object, which the assignment fills in.
    auto token = std::make_shared<ns::NotificationCenter::ObserverToken>();
    *token = ns::NotificationCenter::defaultCenter().addObserver(
        VLTaskDidTerminate, watched.get(), &ns::mainQueue(),
        [token, outcome, completion = std::move(completion)](const ns::Notification&) {
            // Makes the observer a single-use one, so that the completion is called once.
            ns::NotificationCenter::defaultCenter().removeObserver(*token);
            if (!completion) return;
            // The outcome decides, not the watched task: a remount that fails beside it does not
            // turn a finished operation into a failed one. A canceled outcome counts as a failure
            // even when it has no error of its own.
            if (outcome->hasError() || outcome->canceled())
                completion(taskError(outcome->lastErrorCode(), outcome->lastErrorInfo()));
            else
                completion(std::nullopt);
        });
}

VLRepartOperationRefusal refusal(const std::string& title, const std::string& message)
{
    return VLRepartOperationRefusal{title, message};
}

// A step's failure text as a sentence: a formatter or resizer that only
// gave its exit status ("ERROR,<status>") says so in words.
std::string readableReason(const std::string& info)
{
    // "ERROR,32" becomes "The tool ended with status 32.", while "ERROR," alone or "ERROR,abc"
    // fails the digit test and is passed on below as ordinary text.
    const std::string marker = "ERROR,";
    if (info.rfind(marker, 0) == 0) {
        const std::string status = info.substr(marker.size());
        if (!status.empty() && status.find_first_not_of("0123456789") == std::string::npos)
            return VLFormat(VLLocalized("The tool ended with status %@."), {status});
    }
    // Must come before the next line, as back() is undefined on an empty string.
    if (info.empty()) return VLLocalized("No reason was given.");
    return info.back() == '.' ? info : info + ".";
}

// An operation whose later steps run after an earlier one changed the
// drive: when such a step fails, the operation's failure says what that
// earlier change left behind, with the step's own reason.
class VLRepartOperationTask final : public VLTaskAlliance {
public:
    // Call this before the step joins the operation, so that the texts are in place by the time it
    // can fail. They are kept as pointers and not copied, so they must outlive the operation.
    void explainFailure(const std::shared_ptr<VLTask>& step, const char* failedText, const char* remainsText)
    {
        explained_.push_back({step, failedText, remainsText});
    }
    // The first task with an error, in list order, supplies the text. A step given to
    // explainFailure reads as "failed text: reason. what remains"; another step gives its own text
    // unchanged. whenTerminated passes the result on to the completion.
    std::string lastErrorInfo() const override
    {
        for (const auto& t : tasks()) {
            if (!t->hasError()) continue;
            // An entry whose step is gone locks to null and so matches no task.
            for (const auto& e : explained_)
                if (e.step.lock() == t)
                    return VLLocalized(e.failedText) + ": " + readableReason(t->lastErrorInfo()) + " " +
                           VLLocalized(e.remainsText);
            return t->lastErrorInfo();
        }
        return {};
    }

protected:
    // makeOperation builds this class through VLTask::create, which the friendship lets reach the
    // non-public members.
    friend class VLTask;
    using VLTaskAlliance::VLTaskAlliance;

private:
    // The step is held weakly because the entry only has to recognize it; the task list is what
    // keeps it alive.
    struct Explained {
        std::weak_ptr<VLTask> step;
        const char* failedText;
        const char* remainsText;
    };
    std::vector<Explained> explained_;
};

} // namespace

// The error text of the drive check; an empty operation name is shown as "Unknown".
std::string VLRepartDriveChangedText(const std::string& operationName)
{
    return VLFormat(VLLocalized("The drive configuration has changed since the %@ operation was started. Since this "
                                "could result in unexpected data loss, the operation has been canceled."),
                    {operationName.empty() ? VLLocalized("Unknown") : operationName});
}

// The provider may be null: findNewVolumeTask then turns to the shared media controller.
VLPartitionEditorOperations::VLPartitionEditorOperations(std::shared_ptr<KTMedia> disk,
                                                         std::shared_ptr<const KTMediaProvider> provider)
    : disk_(std::move(disk)), provider_(std::move(provider))
{
}

// --- shared steps -------------------------------------------------------------------

std::shared_ptr<VLTask> VLPartitionEditorOperations::abortOperationIfMediaChangedTask(
    const std::optional<std::string>& digest, const std::string& operationName) const
{
    // A model without a content ID does not block the operation: this warning is logged, and the
    // task made below ends without an error.
    if (!digest) KTLogWarning("%s does not have a content ID!", disk_ ? disk_->bsdName().c_str() : "(none)");
    const std::string device = disk_ ? disk_->bsdName() : std::string();
    // Reading the digest waits for the helper's reply, hence the background queue. The block holds
    // copies of the strings, so it needs neither this object nor disk_ when it runs.
    auto task = VLBlockTask::taskWithQueue(&VLBackgroundQueue(), 0,
                                           [digest, device, operationName](std::optional<ns::Error>& error) {
                                               if (!digest) return;
                                               // Compared when the step runs and not when the graph
                                               // is built, so a change made while the operation was
                                               // waiting its turn is noticed too.
                                               if (currentDigest(device) != *digest)
                                                   error = taskError(VLRepartDriveChangedCode,
                                                                     VLRepartDriveChangedText(operationName));
                                           });
    task->setName(VLLocalized("Check Drive Configuration"));
    task->setSupportTask(true);
    return task;
}

// The common start of the operations that work from a model; callers append their changes behind
// it. The check stands first, so that a drive which no longer matches is noticed before anything
// is unmounted or written.
std::shared_ptr<VLTaskAlliance> VLPartitionEditorOperations::makeOperation(const std::string& name,
                                                                           const VLRepartitionModel& model) const
{
    auto operation = VLTask::create<VLRepartOperationTask>(disk_);
    operation->setName(name);
    operation->addTask(abortOperationIfMediaChangedTask(model.privateCachedMediaGenerationID(), name));
    operation->addTask(VLUnmountTask::taskWithMedia(disk_));
    return operation;
}

// Builds a group of two steps: load finds the media of the partition that begins at startBlock,
// and join hands it to "then" and appends the task it returns. The start block serves as the key
// because it is known before the change is made. The operation comes as a weak pointer because it
// will own this step, and a strong one would make a cycle that is never freed.
std::shared_ptr<VLTask> VLPartitionEditorOperations::findNewVolumeTask(
    std::int64_t startBlock, const std::weak_ptr<VLTaskGroup>& operation,
    std::function<std::shared_ptr<VLTask>(const std::shared_ptr<KTMedia>&)> then, const char* failedText,
    const char* remainsText) const
{
    // The media is found off the main thread (the lookup waits); the task
    // made for it joins the operation on the main thread, while this step
    // is still the operation's active one, so that it runs next.
    auto found = std::make_shared<std::shared_ptr<KTMedia>>();
    // Local copies, because a [=] block that named the members would capture this, and the task
    // can outlive this object.
    auto provider = provider_;
    auto disk = disk_;
    const double timeout = newVolumeTimeout_;
    auto load = VLLoadPartitionInfoTask(
        disk_, [=](std::int32_t scheme, const ns::Array& table, const std::string&, std::optional<ns::Error>& error) {
            std::shared_ptr<const KTMediaProvider> source = provider;
            if (!source) source = KTMediaController::mediaController();
            std::vector<VLRepartRow> rows;
            // An entry without a start reads as -1 and so matches no real start block.
            for (auto& row : VLPartitionEntriesForDisplay(scheme, table, source.get()))
                if (row.row.get("start").int64Value(-1) == startBlock) rows.push_back(std::move(row));
            // Exactly one entry must begin there. With none or several it would be unclear which
            // partition the following step should format or resize.
            if (rows.size() != 1) {
                error = taskError(ENOENT, VLLocalized(VLRepartNewPartitionNotFoundText));
                return;
            }
            std::shared_ptr<KTMedia> media = rows[0].media;
            // A row can come without its media. It is then looked up by device name, for at most
            // the timeout; "Unknown" is a placeholder and not a device, so no lookup is made for
            // it.
            if (!media && source) {
                const std::string name = rows[0].row.get("bsdname").stringValue();
                if (!name.empty() && name != "Unknown")
                    media = VLMediaRules::mediaWithBSDName(*source, name, timeout);
            }
            if (!media) {
                // Tells an entry that is in the map but has no usable media from the ENOENT case
                // above, where the map has no single entry at that block.
                error = taskError(ETIMEDOUT, VLLocalized(VLRepartNewPartitionNotRecognizedText));
                return;
            }
            *found = media;
        });
    auto join = VLBlockTask::taskWithBlock([found, operation, then, failedText,
                                            remainsText](std::optional<ns::Error>& error) {
        auto group = operation.lock();
        // With the operation gone or no media found there is nothing to append, and the step ends
        // without an error of its own.
        if (!group || !*found) return;
        auto next = then(*found);
        if (!next) {
            error = taskError(EINVAL, VLLocalized(VLRepartNewPartitionNotRecognizedText));
            return;
        }
        // Done before addTask, so that a failure of the new task already finds its explanation. A
        // group of another class keeps the task's plain error text.
        if (auto explaining = std::dynamic_pointer_cast<VLRepartOperationTask>(group))
            explaining->explainFailure(next, failedText, remainsText);
        group->addTask(next);
    });
    join->setSupportTask(true);
    auto step = VLTask::create<VLTaskGroup>(disk);
    step->setName(load->name());
    // load has to come first, since join reads what it leaves in found.
    step->addTask(load);
    step->addTask(join);
    return step;
}

// --- the graphs -----------------------------------------------------------------------

std::shared_ptr<VLTaskAlliance> VLPartitionEditorOperations::addTaskUsingVolumeInformation(
    const VLRepartitionModel& model, const std::optional<VLRepartRow>& addRow, VLRepartOperationRefusal& why) const
{
    const std::string name = VLLocalized("Add Volume");
    if (!addRow) {
        why = refusal(name, VLLocalized("There is not enough free space for the new volume."));
        return nullptr;
    }
    const VLRepartRow& r = *addRow;
    auto create = VLCreatePartitionTask::taskWithMedia(disk_, rowText(r, "name"), rowText(r, "type"),
                                                       rowInt(r, "start"), rowInt(r, "size"),
                                                       static_cast<std::uint32_t>(rowInt(r, "flags")), digestOf(model));
    // validateFormatType throws for a format it does not accept, and its result, not the raw
    // value, goes to the format step. Clearing create sends a bad format down the same refusal
    // path as a partition task that could not be made.
    int fsType = VLRepartFSTypeForVolumeInformation(r);
    try {
        fsType = VLInitializeVolumeTask::validateFormatType(static_cast<KTMediaFSType>(fsType));
    } catch (const std::exception&) {
        create = nullptr;
    }
    if (!create) {
        why = refusal(name, VLLocalized("The new volume cannot be made with this size or format."));
        return nullptr;
    }
    auto operation = makeOperation(name, model);
    operation->addTask(create);
    const std::string label = rowText(r, "display_name");
    // There is no media to format until the partition exists, so the format task is made later
    // from the media found at its start block. Type and label are captured by value because the
    // row belongs to the caller and may be gone by then.
    operation->addTask(findNewVolumeTask(rowInt(r, "start"), operation, [fsType, label](const std::shared_ptr<KTMedia>& m) {
        return std::static_pointer_cast<VLTask>(
            VLInitializeVolumeTask::initializeMedia(m, static_cast<KTMediaFSType>(fsType), label));
    }, VLRepartNewVolumeNotFormattedText, VLRepartNewVolumeNotFormattedRemains));
    return operation;
}

std::shared_ptr<VLTaskAlliance> VLPartitionEditorOperations::removeTaskUsingVolumeInformation(
    const VLRepartitionModel& model, const VLRepartRow& row, VLRepartOperationRefusal& why) const
{
    const std::string name = VLLocalized("Remove Volume");
    // A row that may not be deleted and a task that cannot be made both leave this null, so one
    // refusal serves both.
    auto remove = VLRepartCanDeleteVolume(row)
                      ? VLDeletePartitionTask::taskWithMedia(disk_, static_cast<std::int32_t>(rowInt(row, "index", -1)),
                                                             digestOf(model))
                      : nullptr;
    if (!remove) {
        why = refusal(name, VLLocalized("This volume cannot be removed."));
        return nullptr;
    }
    auto operation = makeOperation(name, model);
    operation->addTask(remove);
    return operation;
}

std::shared_ptr<VLTaskAlliance> VLPartitionEditorOperations::moveTaskUsingVolumeInformation(
    const VLRepartitionModel& model, const VLRepartRow& row, const VLRepartRow& target,
    VLRepartOperationRefusal& why) const
{
    const std::string name = VLLocalized("Move Volume");
    // All three are counts of blocks. The length stays the same: a partition of 1000 blocks moved
    // from 2048 to 4096 ends up with an entry of start 4096 and size 1000. Equal starts leave
    // nothing to move and are refused.
    const std::int64_t from = rowInt(row, "start"), to = rowInt(target, "start"), blocks = rowInt(row, "size");
    const auto index = static_cast<std::int32_t>(rowInt(row, "index", -1));
    // The blocks move first; the entry then follows them in place, so the
    // partition keeps its entry (GUID, name, attributes) throughout.
    auto move = VLRepartIsPartitionRow(row) && from != to ? VLMovePartitionTask::taskWithMedia(disk_, from, to, blocks)
                                                          : nullptr;
    auto change = move ? VLChangePartitionTask::taskWithMedia(disk_, index, to, blocks, "", digestOf(model)) : nullptr;
    if (!move || !change) {
        why = refusal(name, VLLocalized("This volume cannot be moved there."));
        return nullptr;
    }
    // One digest serves both tasks, because moving the blocks leaves the map itself as it was
    // until the entry change.
    move->setMapDigest(digestOf(model));
    auto operation = makeOperation(name, model);
    operation->addTask(move);
    operation->addTask(change);
    return operation;
}

// Hiding and revealing write a new type into the entry and pass its start and size unchanged, so
// the volume's blocks stay where they are.
std::shared_ptr<VLTaskAlliance> VLPartitionEditorOperations::hideRevealTask(bool hide, const VLRepartitionModel& model,
                                                                            const VLRepartRow& row,
                                                                            VLRepartOperationRefusal& why) const
{
    const std::string name = hide ? VLLocalized("Hide Volume") : VLLocalized("Reveal Volume");
    // Stays empty when a reveal finds no sign of an HFS volume, which leads to the refusal below.
    // The range test relies on the HFS types standing together in KTMediaFSType, from
    // kKTMediaFSTypeHFS to kKTMediaFSTypeHFSPlusCSJ; the last gives Apple_HFSX, the others
    // Apple_HFS.
    std::string type;
    if (hide)
        type = VLRepartHiddenHFSType;
    else if (row.media && row.media->fsType() >= kKTMediaFSTypeHFS && row.media->fsType() <= kKTMediaFSTypeHFSPlusCSJ)
        // A hidden partition is not mountable, so its media does not count
        // as an HFS volume: its file system type says what it holds.
        type = row.media->fsType() == kKTMediaFSTypeHFSPlusCSJ ? "Apple_HFSX" : "Apple_HFS";
    else if (row.media && hfsVolumeHeaderReads(row.media->bsdName()))
        // The system does not look into a hidden partition: velmorad reads
        // the volume header itself.
        type = "Apple_HFS";
    auto change = VLRepartIsPartitionRow(row) && !type.empty()
                      ? VLChangePartitionTask::taskWithMedia(disk_, static_cast<std::int32_t>(rowInt(row, "index", -1)),
                                                             rowInt(row, "start"), rowInt(row, "size"), type,
                                                             digestOf(model))
                      : nullptr;
    if (!change) {
        why = refusal(name, hide ? VLLocalized("This volume cannot be hidden.")
                                 : VLLocalized("There is no HFS+ volume on this partition to reveal."));
        return nullptr;
    }
    auto operation = makeOperation(name, model);
    operation->addTask(change);
    return operation;
}

// A reset works without a model, so there is no digest to compare and makeOperation is not used:
// the group holds only the unmount and the reset.
std::shared_ptr<VLTaskGroup> VLPartitionEditorOperations::rebuildTask(VLRepartOperationRefusal& why) const
{
    auto reset = VLResetPartitionMapTask::taskWithMedia(disk_);
    if (!reset) {
        why = refusal(VLLocalized("Reset Volume Map"),
                      VLLocalized("Only a GUID partition map or an Apple partition map can be reset."));
        return nullptr;
    }
    auto group = VLTask::create<VLTaskGroup>(disk_);
    group->setName(reset->name());
    group->addTask(VLUnmountTask::taskWithMedia(disk_));
    group->addTask(reset);
    return group;
}

// Has three results: a task, null with a filled refusal, or null with an empty one when the name
// is empty or unchanged. runOrRefuse reports the last as a success.
std::shared_ptr<VLTask> VLPartitionEditorOperations::renameTask(const VLRepartRow& row, const std::string& name,
                                                                VLRepartOperationRefusal& why) const
{
    const std::string type = rowText(row, "type");
    if (!row.media || type.empty() || type == VLRepartEFIType || VLRepartIsFreeRow(row) || VLRepartIsReservedRow(row)) {
        why = refusal(VLLocalized("Rename"), VLLocalized("This volume cannot be renamed."));
        return nullptr;
    }
    // Nothing to do: no refusal either.
    if (name.empty() || name == rowText(row, "display_name")) return nullptr;
    // The rename task ends at once, as a success, for media of no known file
    // system: refused here, so that nothing unrenamed reads as renamed.
    if (!row.media->hasFileSystem()) {
        why = refusal(VLLocalized("Rename"), VLLocalized(VLRepartUnknownFileSystemText));
        return nullptr;
    }
    // velmorad renames a mounted volume and an unmounted one alike (the
    // file system's own tool for one that is not mounted). The rename task
    // is made to serve a larger run, in which a failed rename only warns
    // and ends as a success; here it is the user's whole action, so its
    // failure ends it failed, with the reason.
    auto task = VLRenameVolumeTask::renameMedia(row.media, name);
    if (task) task->setSupportTask(false);
    return task;
}

// Growing enlarges the entry and then the file system; shrinking goes the other way round, so that
// the file system does not reach past its partition in between. Requested size, bounds, current
// and q are in bytes, while start, size, target and used are in blocks.
std::shared_ptr<VLTaskAlliance> VLPartitionEditorOperations::resizeTaskUsingVolumeInformation(
    const VLRepartitionModel& model, const VLRepartRow& row, std::uint64_t requested,
    VLRepartOperationRefusal& why) const
{
    const std::string name = VLLocalized("Resize Volume");
    const std::string title = VLLocalized(VLRepartCannotResizeTitle);
    if (!VLRepartIsPartitionRow(row) || !row.media || !row.media->isHFSPlus()) {
        why = refusal(title, VLLocalized("Only HFS+ volumes can be resized."));
        return nullptr;
    }
    // The bounds are worked out from this summary, so a volume whose summary cannot be read is
    // refused as damaged.
    const auto summary = VLRepartHFSSummaryForVolumeInformation(row);
    if (!summary) {
        why = refusal(title, VLLocalized(VLRepartCorruptText));
        return nullptr;
    }
    const VLRepartResizeBounds bounds = model.resizeBoundsForVolumeInformation(row, *summary);
    if (bounds.refused) {
        why = refusal(bounds.title, bounds.message);
        return nullptr;
    }
    // Both ends are allowed: with bounds of 10 and 20, the sizes 10 and 20 pass while 9 and 21 are
    // refused.
    if (requested < bounds.minimum || requested > bounds.maximum) {
        why = refusal(title, VLFormat(VLLocalized("The size must lie between %@ and %@ bytes."),
                                      {std::to_string(bounds.minimum), std::to_string(bounds.maximum)}));
        return nullptr;
    }
    // The request may settle on another size than the one asked for, so the code below works with
    // request.size, kept as q.
    const VLRepartResizeRequest request =
        VLRepartitionModel::resizeRequestForVolumeInformation(row, requested, bounds.maximum);
    if (request.minimal) {
        why = refusal(title, request.message);
        return nullptr;
    }
    const std::uint64_t current = VLRepartByteSize(row), q = request.size;
    const auto index = static_cast<std::int32_t>(rowInt(row, "index", -1));
    const std::int64_t start = rowInt(row, "start"), size = rowInt(row, "size");
    const std::string digest = digestOf(model);

    if (current < q) {
        // Rounds down twice, to whole blocks and then to whole units, so the partition does not
        // exceed q. With blocks of 512 bytes in units of 8, for example, 1,000,000 bytes give 1953
        // blocks and then 1952.
        std::int64_t blocks = floorToUnits(static_cast<std::int64_t>(q / kBlockBytes));
        const VLRepartRow after = model.makeMoveSetWithVolumeInformation(row)[2];
        if (model.partitionTableType() == 2 && q >= kLargeBytes && VLRepartIsFreeRow(after)) {
            // Keep one gap free after a large volume.
            const std::int64_t rest = static_cast<std::int64_t>(VLRepartByteSize(after)) -
                                      static_cast<std::int64_t>(q - current);
            // rest is the free space that would remain behind the grown volume; what it lacks to a
            // full gap is taken off the new size. Say the gap is 100, the free space 250, and the
            // volume grows from 1000 to 1200: rest is 50, the size becomes 1200 + 50 - 100 = 1150,
            // and 100 stay free.
            if (rest < static_cast<std::int64_t>(kGapBytes))
                blocks = floorToUnits((static_cast<std::int64_t>(q) + rest - static_cast<std::int64_t>(kGapBytes)) /
                                      kBlockBytes);
        }
        // Rounding and the gap can use up the whole growth. If blocks is then no larger than size,
        // there is nothing to change and the request is refused.
        auto change = blocks > size ? VLChangePartitionTask::taskWithMedia(disk_, index, start, blocks, "", digest)
                                    : nullptr;
        if (!change) {
            why = refusal(title, VLLocalized(VLRepartNoFreeSpaceText));
            return nullptr;
        }
        auto operation = makeOperation(name, model);
        operation->addTask(change);
        // The partition's media after the change: an Apple map may number
        // the entry anew.
        const auto bytes = static_cast<std::uint64_t>(blocks) * kBlockBytes;
        // Growing keeps the start in place, so it still identifies the partition. The file system
        // gets the entry's rounded length and not q, which could lie past the partition's end.
        operation->addTask(findNewVolumeTask(
            start, operation,
            [bytes](const std::shared_ptr<KTMedia>& m) {
                return std::static_pointer_cast<VLTask>(VLResizeVolumeTask::taskWithMedia(m, bytes));
            },
            VLRepartGrownVolumeNotResizedText, VLRepartGrownVolumeNotResizedRemains));
        return operation;
    }

    // Shrink: the file system first, to exactly the partition's new size,
    // then the entry. target and used are read once the drive is unmounted.
    struct Shared {
        // Guards both values: measure writes them on the background queue, and later steps that
        // may run on other threads read them.
        std::mutex mutex;
        std::int64_t target = 0, used = 0;
    };
    auto shared = std::make_shared<Shared>();
    // A copy for the blocks below, which run after the caller's reference may have ended.
    auto volume = row;
    auto operation = makeOperation(name, model);
    auto measure = VLBlockTask::taskWithQueue(&VLBackgroundQueue(), 0, [=](std::optional<ns::Error>& error) {
        const auto now = VLRepartHFSSummaryForVolumeInformation(volume);
        const std::int64_t used = now ? VLRepartLastUsedBlocks(*now) : 0;
        // Zero stands for an unreadable summary as well as for a missing count. Both end the
        // operation here, before the file system or the entry is altered.
        if (used <= 0) {
            error = taskError(VLRepartVolumeDamagedCode, VLLocalized(VLRepartCorruptText));
            return;
        }
        std::lock_guard guard(shared->mutex);
        shared->used = used;
        shared->target = VLRepartShrinkTargetBlocks(q, size, used);
    });
    measure->setSupportTask(true);
    operation->addTask(measure);
    auto compact = VLDefragTask::taskWithMedia(row.media);
    // The operation built so far is simply dropped; none of its steps has run.
    if (!compact) {
        why = refusal(title, VLLocalized("Only HFS+ volumes can be resized."));
        return nullptr;
    }
    compact->setCompactOnly(true);
    // Compaction is needed only when used blocks lie beyond the new end: with a target of 800, a
    // used value of 900 calls for it, while 800 or 700 does not. The condition is a block because
    // both values are still 0 while the graph is being built.
    operation->addTask(VLTaskConditionalGroup::taskWithConditionalTask(compact, [shared](std::optional<ns::Error>&) {
        std::lock_guard guard(shared->mutex);
        return shared->target < shared->used;
    }));
    // Measures the volume again, because what counts is where its used blocks end now, whether or
    // not compaction ran. The steps that cut the file system and the entry are made only behind
    // this one.
    auto check = VLBlockTask::taskWithQueue(&VLBackgroundQueue(), 0, [=](std::optional<ns::Error>& error) {
        const auto now = VLRepartHFSSummaryForVolumeInformation(volume);
        const std::int64_t used = now ? VLRepartLastUsedBlocks(*now) : 0;
        std::lock_guard guard(shared->mutex);
        if (!VLRepartShrinkTargetHoldsVolume(shared->target, used)) {
            VLLog(2, "resize failed: %lld < %lld: %s", static_cast<long long>(shared->target),
                  static_cast<long long>(used), now ? ns::Value(*now).description().c_str() : "(no summary)");
            error = taskError(VLRepartCompactionFailedCode, VLLocalized(VLRepartCompactionFailedText));
        }
    });
    check->setSupportTask(true);
    operation->addTask(check);
    // The resize and the entry change are made once the target is known.
    const std::weak_ptr<VLTaskGroup> weak = operation;
    auto disk = disk_;
    // The operation owns this step, so the step refers back to it only weakly; a strong pointer
    // would keep both alive for good.
    auto cut = VLBlockTask::taskWithBlock([=](std::optional<ns::Error>& error) {
        auto group = weak.lock();
        if (!group) return;
        // Copied out under the lock, so that the lock is not held while tasks are made and added.
        std::int64_t target = 0;
        {
            std::lock_guard guard(shared->mutex);
            target = shared->target;
        }
        auto resize = VLResizeVolumeTask::taskWithMedia(volume.media, static_cast<std::uint64_t>(target) * kBlockBytes);
        auto change = VLChangePartitionTask::taskWithMedia(disk, index, start, target, "", digest);
        // Both tasks must exist before either is added. Otherwise the file system could be shrunk
        // with no task there to bring the entry after it.
        if (!resize || !change) {
            error = taskError(EINVAL, VLLocalized(VLRepartNoFreeSpaceText));
            return;
        }
        // Only the entry change is explained: when it fails, the file system has already been made
        // smaller while the entry kept its old size. A failed resize is reported with its own
        // text.
        if (auto explaining = std::dynamic_pointer_cast<VLRepartOperationTask>(group))
            explaining->explainFailure(change, VLRepartShrunkPartitionNotChangedText,
                                       VLRepartShrunkPartitionNotChangedRemains);
        group->addTask(resize);
        group->addTask(change);
    });
    cut->setSupportTask(true);
    operation->addTask(cut);
    return operation;
}

// --- running ---------------------------------------------------------------------------

void VLPartitionEditorOperations::runTask(const std::shared_ptr<VLTask>& operation, Completion completion) const
{
    // The operation, then a remount of the drive whatever its outcome.
    auto set = VLTask::create<VLTaskSet>(disk_);
    set->setName(operation->name());
    set->addTask(operation);
    // There may be no mount task for the disk; the operation then runs without a remount.
    if (auto mount = VLMountTask::mountAllTaskForMedia(disk_)) set->addTask(mount);
    // Registered before the set is queued, so that its end cannot be missed. Watching the set
    // delays the completion until the remount is over, while the error still comes from the
    // operation alone.
    whenTerminated(set, operation, std::move(completion));
    auto controller = VLMediaTaskController::controllerForMedia(disk_);
    controller->addTaskAndRunNext(set);
}

namespace {

// Without a task the completion is called at once, on the caller's thread and before this returns;
// with one it comes later, through runTask. An empty message means there was nothing to do and
// counts as a success.
void runOrRefuse(const VLPartitionEditorOperations& operations, const std::shared_ptr<VLTask>& task,
                 const VLRepartOperationRefusal& why, VLPartitionEditorOperations::Completion completion)
{
    if (task) {
        operations.runTask(task, std::move(completion));
        return;
    }
    // Calling an empty std::function would throw, so a caller without a completion ends here.
    if (!completion) return;
    if (why.message.empty()) {
        completion(std::nullopt);
        return;
    }
    // The message becomes the description and the title the failure reason, which lets the caller
    // show both parts of the refusal.
    completion(ns::Error(VLTaskErrorDomain, EINVAL,
                         ns::Dict{{ns::NSLocalizedDescriptionKey, why.message},
                                  {ns::NSLocalizedFailureReasonErrorKey, why.title}}));
}

} // namespace

// The graph is built right here and only its run is queued, so a refusal is known before anything
// touches the drive. The methods below follow the same pattern.
void VLPartitionEditorOperations::add(const VLRepartitionModel& model, const std::optional<VLRepartRow>& addRow,
                                      Completion completion)
{
    VLRepartOperationRefusal why;
    auto task = addTaskUsingVolumeInformation(model, addRow, why);
    runOrRefuse(*this, task, why, std::move(completion));
}

void VLPartitionEditorOperations::remove(const VLRepartitionModel& model, const VLRepartRow& row, Completion completion)
{
    VLRepartOperationRefusal why;
    auto task = removeTaskUsingVolumeInformation(model, row, why);
    runOrRefuse(*this, task, why, std::move(completion));
}

// Only the start of target is used; the length comes from row.
void VLPartitionEditorOperations::move(const VLRepartitionModel& model, const VLRepartRow& row,
                                       const VLRepartRow& target, Completion completion)
{
    VLRepartOperationRefusal why;
    auto task = moveTaskUsingVolumeInformation(model, row, target, why);
    runOrRefuse(*this, task, why, std::move(completion));
}

// newSize is in bytes and must lie within the bounds the model gives for this row.
void VLPartitionEditorOperations::resize(const VLRepartitionModel& model, const VLRepartRow& row,
                                         std::uint64_t newSize, Completion completion)
{
    VLRepartOperationRefusal why;
    auto task = resizeTaskUsingVolumeInformation(model, row, newSize, why);
    runOrRefuse(*this, task, why, std::move(completion));
}

// Asks nothing about the contents, since the hidden type is fixed; reveal has to find an HFS
// volume first.
void VLPartitionEditorOperations::hide(const VLRepartitionModel& model, const VLRepartRow& row, Completion completion)
{
    VLRepartOperationRefusal why;
    auto task = hideRevealTask(true, model, row, why);
    runOrRefuse(*this, task, why, std::move(completion));
}

// May wait on the calling thread: when the media shows no HFS type, the volume header is read
// through the helper while the graph is being built.
void VLPartitionEditorOperations::reveal(const VLRepartitionModel& model, const VLRepartRow& row,
                                         Completion completion)
{
    VLRepartOperationRefusal why;
    auto task = hideRevealTask(false, model, row, why);
    runOrRefuse(*this, task, why, std::move(completion));
}

void VLPartitionEditorOperations::rename(const VLRepartRow& row, const std::string& name, Completion completion)
{
    VLRepartOperationRefusal why;
    auto task = renameTask(row, name, why);
    if (task) {
        // No remount around a rename: the volume stays as it is.
        whenTerminated(task, task, std::move(completion));
        // Queued with the controller of the volume's own media, not of the whole disk. renameTask
        // returns a task only for a row that has media, so the pointer is set here.
        VLMediaTaskController::controllerForMedia(row.media)->addTaskAndRunNext(task);
        return;
    }
    // Reached only without a task: it reports either the refusal or, for an empty or unchanged
    // name, a success.
    runOrRefuse(*this, nullptr, why, std::move(completion));
}

// Takes no model, because the reset applies to whatever map the disk holds when it runs; the
// remount in runTask follows it as well.
void VLPartitionEditorOperations::reset(Completion completion)
{
    VLRepartOperationRefusal why;
    auto task = rebuildTask(why);
    runOrRefuse(*this, task, why, std::move(completion));
}
