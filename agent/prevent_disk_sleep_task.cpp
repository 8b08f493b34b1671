/*
 * Reads the first block of the spinning disks behind a media on a background queue, then ends the
 * run on the main queue. taskWithMedia() decides at creation whether a drive is served, canRun()
 * asks for a mounted volume before a run, and start() gathers the disk names and hands them over.
 * The background work gets only those names and a weak pointer to the task. The replaceable reader
 * is shared between threads and guarded by readerMutex.
 */
#include "agent/prevent_disk_sleep_task.h"

#include <algorithm>
#include <future>
#include <mutex>

#include "base/async_queue.h"
#include "media/media.h"
#include "platform/foundation/main_queue.h"
#include "tasks/helper_proxy.h"
#include "tasks/task_text.h"

namespace {

std::mutex readerMutex;
VLPreventDiskSleepTask::BlockReader readerOverride;

bool readFirstBlock(const std::string& bsdName)
{
    // Copied under the lock but called outside it, so a slow read does not hold up
    // setBlockReader().
    VLPreventDiskSleepTask::BlockReader reader;
    {
        std::lock_guard lock(readerMutex);
        reader = readerOverride;
    }
    if (reader) return reader(bsdName);
    auto proxy = VLHelperProxy::shared();
    return proxy && proxy->keepDiskAwake(bsdName);
}

bool anyMounted(const std::vector<std::shared_ptr<KTMedia>>& volumes)
{
    return std::any_of(volumes.begin(), volumes.end(), [](const auto& v) { return v && v->isMounted(); });
}

const VLTaskClassRegistration entry(VLPreventDiskSleepTask::taskClass());

} // namespace

VLTaskClass VLPreventDiskSleepTask::taskClass()
{
    return {kClassName, "Keep Drives Awake", "",
            [](const std::shared_ptr<KTMedia>& media) -> std::shared_ptr<VLTask> { return taskWithMedia(media); },
            true};
}

void VLPreventDiskSleepTask::setBlockReader(BlockReader reader)
{
    std::lock_guard lock(readerMutex);
    readerOverride = std::move(reader);
}

std::shared_ptr<VLPreventDiskSleepTask> VLPreventDiskSleepTask::taskWithMedia(const std::shared_ptr<KTMedia>& media)
{
    if (!media || !media->isWholeDisk() || !media->isWritable() || media->isDiskImage() || media->isSolidState() ||
        media->restrictedDevice())
        return nullptr;
    return VLTask::create<VLPreventDiskSleepTask>(media);
}

std::vector<std::string> VLPreventDiskSleepTask::disksToRead(KTMedia& media)
{
    std::vector<std::string> names;
    for (const auto& member : media.physicalBackingStore()) {
        if (!member) continue;
        // velmorad reads whole disks: a member partition is read as its disk.
        const auto disk = member->progenitor();
        if (!disk || disk->isSolidState() || disk->isDiskImage() || disk->restrictedDevice()) continue;
        const std::string& name = disk->bsdName();
        // Keeps each disk once, at its first place: members on sda1, sda2 and sdb1 give sda, sdb.
        if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) continue;
        names.push_back(name);
    }
    return names;
}

void VLPreventDiskSleepTask::commonInit()
{
    VLScheduledTask::commonInit();
    setFlags(vltask::kLowImpact);
}

std::string VLPreventDiskSleepTask::classTitle() const { return VLLocalized("Keep Drives Awake"); }

bool VLPreventDiskSleepTask::canRun() const
{
    if (!VLScheduledTask::canRun()) return false;
    const auto& drive = media();
    if (!drive) return false;
    // Where the drive has user-accessible volumes they alone decide; a mounted logical volume
    // counts only when there are none.
    if (const auto volumes = drive->userAccessibleVolumes(); !volumes.empty()) return anyMounted(volumes);
    return anyMounted(drive->logicalVolumes());
}

bool VLPreventDiskSleepTask::start()
{
    if (!media()) return false;
    // Collected before the hand-over, so the background queue never touches the media. An empty
    // list still runs through to the normal end.
    const std::vector<std::string> disks = disksToRead(*media());
    // Running until the reads are over; nothing goes to velmorad as a
    // command of its own, so there is no serial to abort.
    setCid(1);
    const std::weak_ptr<VLTask> weak = weak_from_this();
    KT::async::background_queue().async(std::packaged_task<void()>([weak, disks] {
        for (const auto& disk : disks) {
            // A task released meanwhile stops the loop before the next disk; a read already under
            // way finishes.
            if (weak.expired()) return;
            readFirstBlock(disk); // the answer changes nothing
        }
        ns::mainQueue().async([weak] {
            if (auto task = weak.lock()) {
                // Takes back the running mark from start() before the end is reported.
                task->setCid(-1);
                task->endAsyncCommand({});
            }
        });
    }));
    return true;
}
