/*
 * Queues and runs a clone as two linked task groups. beginTaskWithItem checks the request, chooses
 * between copying files and blocks, and queues a source group holding the clone task beside a
 * target group that prepares the destination; the two meet at a synchronization. After that,
 * start() either turns the plan from VLMakeClonePlan into subtasks or runs one copy of a whole
 * APFS container. The end of the subtask group decides whether the clone succeeded, failed or was
 * cancelled. Task observers hold weak pointers, so a callback may find its task gone and must
 * check.
 */
#include <algorithm>
#include "app/clone/clone_task.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "app/clone/clone_apfs_task.h"
#include "app/clone/clone_trace.h"
#include "app/clone/copy_task.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "platform/foundation/main_queue.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/partition_tasks.h"
#include "tasks/operations/scan_task.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_group.h"
#include "tasks/task_guards.h"
#include "tasks/task_monitor.h"
#include "tasks/task_sync.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"

namespace {

using MediaPtr = std::shared_ptr<KTMedia>;

// One lookup for the whole process, empty until setTargetVolumeLookup fills it. It is returned by
// reference so that the setter can assign to it.
VLCloneTask::VolumeLookup& volumeLookup()
{
    static VLCloneTask::VolumeLookup lookup;
    return lookup;
}

// An installed lookup has the last word, even when it returns null. A null result means the volume
// is unknown, and the caller then goes on without a target group.
MediaPtr volumeHoldingPath(const std::string& path)
{
    if (volumeLookup()) return volumeLookup()(path);
    auto provider = KTMediaController::mediaProvider();
    return provider ? KTMedia::mediaForPath(path, *provider) : nullptr;
}


constexpr char kDedicatedTMKey[] = "clone.dedicatedTMVolume";

// A volume whose only visible top-level item is a root-owned
// "Backups.backupdb" folder holds nothing but Time Machine backups.
bool looksLikeDedicatedTimeMachineVolume(const std::string& mountPoint)
{
    std::vector<std::string> names;
    std::error_code ec;
    // The error-code forms keep a vanished or unreadable mount point from throwing. If the folder
    // cannot be opened, no names are collected and the answer is false.
    for (std::filesystem::directory_iterator it(mountPoint, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Hidden entries and tmbootpicker.efi do not count: a volume with .DS_Store,
        // tmbootpicker.efi and Backups.backupdb still has a single visible item.
        if (name.empty() || name[0] == '.' || name == "tmbootpicker.efi") continue;
        names.push_back(name);
        // A second visible name settles the answer, so an ordinary volume is not listed to its
        // end.
        if (names.size() > 1) return false;
    }
    if (names.size() != 1 || names[0] != "Backups.backupdb") return false;
    struct stat st {};
    const std::string folder = mountPoint + "/Backups.backupdb";
    // lstat does not follow links, so a symbolic link called Backups.backupdb fails the directory
    // test.
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0;
}

// Caches the answer on the media itself, so repeated questions do not list the folder again. A
// null value means not yet asked, which lets a negative answer be cached as well. The volume must
// not be null and should be mounted, since the test reads its mount point.
bool isDedicatedTimeMachineVolume(const MediaPtr& volume)
{
    const std::string mountPoint = volume->mountPoint();
    const ns::Value cached = volume->valueForKey(kDedicatedTMKey);
    if (!cached.isNull()) {
        VLCloneTrace(6, "Dedicated Time Machine cache hit for %@: %d", mountPoint, int(cached.boolValue(false)));
        return cached.boolValue(false);
    }
    const bool dedicated = looksLikeDedicatedTimeMachineVolume(mountPoint);
    if (dedicated) VLCloneTrace(5, "Dedicated Time Machine volume at %@", mountPoint);
    volume->setValueForKey(ns::Value(dedicated), kDedicatedTMKey);
    VLCloneTrace(6, "Dedicated Time Machine cache prime for %@: %d", mountPoint, int(dedicated));
    // The answer holds for this turn of the main queue only.
    ns::mainQueue().async([weak = std::weak_ptr<KTMedia>(volume)] {
        if (auto v = weak.lock()) v->setValueForKey(ns::Value(), kDedicatedTMKey);
    });
    return dedicated;
}

// The partition-map code of the drive behind the media: 1 Apple, 2 GUID,
// 3 MBR; a drive without a recognised map counts as GUID.
int partitionTableCode(const MediaPtr& media)
{
    // Zero means no recognised map. It also remains when there is no physical store, and both
    // cases come out as 2. A media resting on several stores is judged by the first.
    int scheme = 0;
    const auto store = media->physicalBackingStore();
    if (!store.empty()) scheme = store.front()->progenitor()->possiblePartitionTableType();
    return scheme == 0 ? 2 : scheme;
}

// The flag only affects the wording: "unrecognized" is used when the caller allows it and the
// source contains the root volume. The code is ENOTSUP either way.
ns::Error notSupported(const MediaPtr& source, bool unrecognizedWhenRoot)
{
    const bool root = unrecognizedWhenRoot && source->containsRoot();
    const char* reason =
        root ? "The drive is using an unrecognized format and cannot be cloned. Please check for an update to Velmora."
             : "The drive is using an unsupported format and cannot be cloned. Please check for an update to Velmora.";
    return ns::Error(ns::NSPOSIXErrorDomain, ENOTSUP,
                     ns::Dict{{ns::NSLocalizedDescriptionKey, VLLocalized("Not Supported")},
                              {ns::NSLocalizedFailureReasonErrorKey, VLLocalized(reason)}});
}

// Lets a caller report and return null in one expression. A caller that passed no error object
// simply gets the null.
std::shared_ptr<VLTaskGroup> refuse(ns::Error* error, ns::Error e)
{
    if (error) *error = std::move(e);
    return nullptr;
}

// Whether media lies on the drive of source: it is source, or it or
// anything it rests on (its parents, the media behind a logical volume, the
// volume holding a loop device's image file) is the drive source lies on
// (the top of its parent chain; for a logical volume the drives of its
// physical stores too). An image on another partition of that drive would
// be written while the copy reads the drive.
bool liesOn(const MediaPtr& media, const MediaPtr& source)
{
    if (!media || !source) return false;
    const auto top = [](MediaPtr m) {
        while (m && m->parent()) m = m->parent();
        return m;
    };
    std::vector<MediaPtr> drives = {source, top(source)};
    // The parents of a logical volume do not lead to the physical drives, so the top of each
    // backing store is added as well.
    if (source->isLogicalVolume() || drives.back()->isLogicalVolume())
        for (const auto& store : source->physicalBackingStore())
            if (store && store != source) drives.push_back(top(store));
    // Everything media rests on, and what that rests on in turn (a loop
    // drive's image file lies on a volume of its own).
    std::vector<MediaPtr> chain = {media};
    // The list grows while it is walked, hence the index instead of an iterator. The find skips
    // media already listed, but it compares pointers only, so the limit of 256 also bounds a walk
    // in which equal media keep arriving as new objects.
    for (std::size_t i = 0; i < chain.size() && i < 256; ++i)
        for (const auto& m : chain[i]->ancestors())
            if (m && std::find(chain.begin(), chain.end(), m) == chain.end()) chain.push_back(m);
    // Saving an image on sdb3 while cloning sdb1 gives the chain sdb3, sdb and the drives sdb1,
    // sdb. They meet at sdb, so the answer is true.
    for (const auto& m : chain)
        for (const auto& drive : drives)
            if (drive && (m == drive || m->isEqual(*drive))) return true;
    return false;
}

// Does nothing without a task or a delegate, so callers can pass on whatever they have.
void monitor(const std::shared_ptr<VLTask>& task, const std::shared_ptr<VLCloneTaskDelegate>& delegate)
{
    if (task && delegate) VLTaskMonitor::defaultTaskMonitorWithTask(task, delegate);
}

std::shared_ptr<VLTaskGroup> makeGroup(const MediaPtr& media)
{
    auto group = VLTask::create<VLTaskGroup>(media);
    group->setName(VLCloneTask::toolName());
    return group;
}

// The result has to be read together with calledFor. Null with calledFor false means nothing needs
// formatting; null with calledFor true means formatting is needed but cannot be done, and the
// caller must refuse the clone.
std::shared_ptr<VLTask> makeInitialization(const MediaPtr& target, const MediaPtr& sourceVolume, bool sourceIsDisk,
                                           bool fileLevel, int scheme, bool& calledFor)
{
    calledFor = false;
    if (target->isWholeDisk() && !target->isLogicalVolume()) {
        calledFor = true;
        // A whole source disk passes on its list of volumes, so the target is laid out to match. A
        // single source volume needs just one target volume and passes only its name.
        if (sourceIsDisk) {
            VLCloneInitDelegate delegate;
            return VLInitializeTask::initializeMedia(target, scheme, sourceVolume->volumePartitionsForCopying(),
                                                     &delegate);
        }
        return VLInitializeTask::initializeMedia(target, scheme, std::optional<std::string>(sourceVolume->volumeName()));
    }
    // For a target that is not a whole disk, a block copy brings the source's file system along,
    // so only a file-level copy needs one created first.
    if (!fileLevel) return nullptr;
    calledFor = true;
    try {
        return VLInitializeVolumeTask::initializeMedia(target, sourceVolume->fsType(), sourceVolume->volumeName());
    } catch (const std::invalid_argument&) {
        return nullptr; // a file system the initialise tasks do not format
    }
}

// Ties the target group H to the source group G: H ends when G is
// terminated, G waits for H as its last member, and H is queued on Q. For a
// drive target H claims the drive and the drive's remount follows H, dropped
// once the clone task has started on the prepared drive (its old volumes
// are not to come back).
void attachTargetGroup(const std::shared_ptr<VLTaskGroup>& G, const std::shared_ptr<VLTaskGroup>& H,
                       const std::shared_ptr<VLTaskController>& Q, const MediaPtr& drive,
                       const std::shared_ptr<VLMediaClaims>& claims)
{
    // The observer sits on G and must not keep H alive, so H is captured weakly and may already be
    // gone when G ends.
    const std::weak_ptr<VLTask> weakH = H;
    VLTaskNotificationObserver::observerForTask(G, VLTaskWillTerminate, [weakH](const ns::Dict&) {
        if (auto h = weakH.lock()) h->terminate();
    });
    // H goes into the queue ahead of the remount, which is meant to follow it.
    Q->addTask(H);
    if (drive) {
        VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(H, claims, nullptr);
        auto remount = VLMountTask::remountTaskForMedia(drive);
        const std::weak_ptr<VLTask> weakRemount = remount;
        // If the clone never reaches the synchronization, this does not fire and the remount stays
        // queued, so the drive's old volumes come back after a failed or cancelled preparation.
        VLTaskNotificationObserver::observerForTask(G, VLTaskSynchronizationDidSync, [weakRemount](const ns::Dict&) {
            if (auto r = weakRemount.lock()) r->terminate();
        });
        Q->addTask(remount);
    }
    // Added after the clone task: without this wait G could end while the target group is still
    // mounting the finished copy.
    G->addTask(VLTaskSynchronization::waitForTerminationOfTask(H, nullptr));
}

// Both controllers run their next task on a later pass of the main loop,
// after the caller has the source group.
void runBoth(const std::shared_ptr<VLTaskController>& source, const std::shared_ptr<VLTaskController>& target)
{
    // Captures both controllers strongly, so they live until the block has run. There is no target
    // controller for an image path whose volume is unknown.
    ns::mainQueue().async([source, target] {
        source->runNextTask();
        if (target) target->runNextTask();
    });
}

} // namespace

// A null volume is answered with false, not with an empty optional that would leave the question
// open.
std::optional<bool> VLCloneInitDelegate::shouldVolumeBeMounted(const std::shared_ptr<KTMedia>& volume)
{
    return volume && volume->userAccessible();
}

// --- the task ------------------------------------------------------------------------

std::string VLCloneTask::toolName() { return VLToolRegistry::nameOfTool(VLCloneToolID); }
std::string VLCloneTask::toolIconName() { return VLToolRegistry::iconNameForTool(VLCloneToolID); }

// Applies to every later clone in the process. Setting an empty function goes back to the media
// provider.
void VLCloneTask::setTargetVolumeLookup(VolumeLookup lookup) { volumeLookup() = std::move(lookup); }

void VLCloneTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kTerminateWhenFinished, vltask::kMaySuspend);
    // Method 1 runs the plan from VLMakeClonePlan. Method 0, set by beginTaskWithItemCloneAPFS,
    // runs the single container copy.
    cloneMethod_ = 1;
    subtasks_ = VLTask::create<VLTaskGroup>(media());
    subtasks_->setSupportTask(true);
    // -1 stands for progress that cannot be measured; observeStep falls back to the same value.
    progress_ = -1;
}

// The target is stored as the secondary item, from which startClone later reads it back. A media
// takes precedence over a path when both are set, and a null source gives no task.
std::shared_ptr<VLCloneTask> VLCloneTask::taskWithItem(const MediaPtr& source, const VLCloneTargetItem& target)
{
    if (!source) return nullptr;
    auto task = VLTask::create<VLCloneTask>(source);
    if (target.media)
        task->setSecondaryItem(target.media);
    else if (target.path)
        task->setSecondaryItem(*target.path);
    return task;
}

std::shared_ptr<VLCloneTask> VLCloneTask::taskWithMedia(const MediaPtr& source, const MediaPtr& target)
{
    return taskWithItem(source, VLCloneTargetItem{target, {}});
}

// Also hands out the synchronization the new task will wait for in start(). The caller has to
// queue it in the group that prepares the target. It is reset first, so the caller sees null if no
// task was made.
std::shared_ptr<VLCloneTask> VLCloneTask::taskWithItem(const MediaPtr& source, const VLCloneTargetItem& target,
                                                       std::shared_ptr<VLTaskSynchronization>* synchronization)
{
    if (synchronization) synchronization->reset();
    auto task = taskWithItem(source, target);
    if (task && synchronization) *synchronization = VLTaskSynchronization::synchronizationWithTask(task);
    return task;
}

bool VLCloneTask::isFileCopySupported(const MediaPtr& source)
{
    if (!source) return false;
    auto volume = source->volumeProxy();
    const bool apfs = volume->APFS() || volume->APFSReferenceContainer();
    // Outside APFS and HFS, only Windows file systems other than NTFS can be copied file by file:
    // FAT passes, NTFS does not.
    if (!apfs && !volume->isHFS()) {
        if (volume->isWindowsFS() && volume->fsType() != kKTMediaFSTypeNTFS) return true;
        VLCloneTrace(6, "%@ does not support FS clone", volume->bsdName());
        return false;
    }
    // A volume dedicated to Time Machine is turned down for file copying. Its folder can be
    // inspected only while mounted, so an unmounted HFS volume passes.
    if (volume->isHFS() && !volume->mountPoint().empty()) return !isDedicatedTimeMachineVolume(volume);
    return true;
}

bool VLCloneTask::isDiskImageCopySupported(const MediaPtr& source)
{
    return source && VLToolRegistry::isDiskImageCopySupported(*source);
}

// --- planning ------------------------------------------------------------------------

std::shared_ptr<VLTaskGroup> VLCloneTask::beginTaskWithItem(const MediaPtr& source, const VLCloneTargetItem& target,
                                                            const std::shared_ptr<VLCloneTaskDelegate>& delegate,
                                                            ns::Error* error)
{
    // Every refusal in this function comes before the first task is queued, so a null result
    // leaves the controllers untouched. New checks belong above the point where G is made.
    if (!source || (!target.media && !target.path))
        return refuse(error, ns::Error(ns::NSPOSIXErrorDomain, EINVAL));
    const MediaPtr& S = source;
    const bool drive = target.isDrive();
    // For a drive target M is the target itself. For an image file it becomes the volume that will
    // hold the file, or null if that volume is not known.
    MediaPtr M = target.media;
    if (!drive) {
        M = volumeHoldingPath(*target.path);
        // An image written into the volume it copies would be copied into
        // itself while it grows.
        if (M && liesOn(M, S)) {
            VLCloneTrace(2, "clone target %@ lies on the source %@", *target.path, S->bsdName());
            return refuse(error, ns::Error(ns::NSPOSIXErrorDomain, EINVAL,
                                           ns::Dict{{ns::NSLocalizedDescriptionKey, VLLocalized("Invalid Destination")},
                                                    {ns::NSLocalizedFailureReasonErrorKey,
                                                     VLLocalized("The disk image cannot be saved on the drive being "
                                                                 "cloned. Please choose a location on another drive.")}}));
        }
    }
    const bool apfsSource = S->APFS() || S->APFSReferenceContainer();
    // APFS onto a whole drive takes its own path, as one block copy of the container. APFS onto a
    // partition or logical volume goes on below and is copied file by file.
    if (apfsSource && drive && M->isWholeDisk() && !M->isLogicalVolume()) {
        auto group = beginTaskWithItemCloneAPFS(S, M, delegate);
        if (!group) return refuse(error, notSupported(S, false));
        return group;
    }

    const auto sourceVolume = S->volumeProxy();
    const std::size_t n = S->userAccessibleVolumes().size();
    const bool W = S->isWholeDisk();

    // B means blocks will not do and files must be copied. It is set by a copy set, by volumes
    // that cannot be unmounted, by a target smaller than the source, or by block sizes that do not
    // fit. The last two are tested for drive targets only. U remembers that a copy set is in use.
    bool B = false, U = false;
    if (delegate && delegate->usingCopySet()) {
        B = U = true;
    } else {
        B = S->containsUnmountableVolumes();
        if (!B && drive) B = S->size() > M->size();
        if (!B && drive) {
            const std::uint32_t d = M->devBlockSize();
            std::uint32_t b = sourceVolume->fsBlockSize();
            // When the file system's block size is unknown, the media's own is used, but only if
            // the volume is mounted or the value equals the target's. Otherwise b stays 0 and the
            // next line chooses files.
            if (b == 0) b = (sourceVolume->isMounted() || sourceVolume->blockSize() == d) ? sourceVolume->blockSize() : 0;
            // Source blocks must be whole multiples of the target's. 4096 on a 512-byte device
            // fits, as 4096 % 512 is 0; 512 on a 4096-byte device leaves 512 and forces a file
            // copy. The zero tests treat unknown sizes as unfit and guard the division.
            B = !(d != 0 && b != 0 && b % d == 0);
        }
    }
    const bool A = apfsSource;
    const bool E = isFileCopySupported(S);
    bool P = A || (delegate && delegate->prefersFileCopy());

    bool F = B, C = false;
    std::shared_ptr<VLTask> I;
    // Formatting or reusing the target volume is considered only for a drive target, a source with
    // exactly one accessible volume (or APFS), and a file system that can be copied file by file.
    if (drive && (n == 1 || A) && E) {
        F = B || !sourceVolume->isHFS();
        const auto targetVolume = M->volumeProxy();
        // C keeps the target volume and its contents instead of formatting it. Without a copy set,
        // that takes an existing backup volume of the same file system that is larger than the
        // space the source uses: 200 GB used fits a 300 GB volume.
        C = U || (targetVolume->isKestruneBackupVolume() && targetVolume->fsType() == sourceVolume->fsType() &&
                  targetVolume->size() > sourceVolume->usedSize() && !sourceVolume->isPossibleTimeMachineVolume());
        const int s = partitionTableCode(S);
        // Any other partition map, such as code 3, turns the clone into a file copy even if blocks
        // would fit.
        if (s != 1 && s != 2 && s != 4) P = true;
        bool calledFor = false;
        I = makeInitialization(M, sourceVolume, W, F, s, calledFor);
        if (calledFor && !I) return refuse(error, notSupported(S, false));
    }

    // The final choice: true copies files, false copies blocks. From here on only L decides.
    const bool L = F || P;
    if (L && !E) return refuse(error, notSupported(S, true));
    // A disk image holds blocks: there is no volume to copy files into.
    if (L && !drive) return refuse(error, notSupported(S, false));

    auto G = makeGroup(S);
    if (target.media)
        G->setSecondaryItem(target.media);
    else
        G->setSecondaryItem(*target.path);
    // A block copy needs a source nobody is writing to. The unmount also steers the plan:
    // VLMakeClonePlan chooses blocks only if it finds the source unmounted when the clone starts.
    if (!L) {
        auto unmount = VLUnmountTask::taskWithMedia(S);
        // The failure may be ignored only where files can be copied instead: a source that stays
        // mounted then gets a file-level plan. Otherwise there is nothing to fall back on.
        unmount->setIgnoreFailure(E && drive);
        G->addTask(unmount);
        monitor(unmount, delegate);
    }

    std::shared_ptr<VLTaskSynchronization> Y;
    // The synchronization is requested only when a target volume is known. Without one no target
    // group is built, and a clone waiting for it would not start.
    auto K = M ? taskWithItem(S, target, &Y) : taskWithItem(S, target);
    G->addTask(K);
    monitor(K, delegate);
    const std::weak_ptr<VLTask> weakG = G;
    VLTaskNotificationObserver::progressObserverForTask(K, [weakG](const ns::Dict&) {
        if (auto g = weakG.lock()) g->progressReport(ns::Dict{});
    });

    auto sourceController = VLMediaTaskController::controllerForMedia(S);
    std::shared_ptr<VLTaskController> Q = M ? std::shared_ptr<VLTaskController>(VLMediaTaskController::controllerForMedia(M)) : nullptr;
    if (Q) {
        // G waits for Y inside H, so the two groups must run side by side. If both media share one
        // controller, H would queue behind G and each would wait for the other; a separate
        // controller prevents that.
        if (Q == sourceController) Q = VLTaskController::managedTaskController();
        auto H = makeGroup(M);
        H->setSupportTask(true);
        auto addChecked = [&](const std::shared_ptr<VLTask>& task) {
            // Some task factories can return null, and such a step is simply left out of the
            // group.
            if (!task) return;
            H->addTask(task);
            monitor(task, delegate);
        };
        if (drive) {
            const auto targetVolume = M->volumeProxy();
            // A kept volume is only checked, and only when it is HFS Plus. A volume about to be
            // replaced is unmounted first.
            if (C) {
                if (targetVolume->isHFSPlus())
                    if (auto verify = VLVerifyTask::taskWithMedia(targetVolume)) {
                        verify->setQuick(true);
                        addChecked(verify);
                    }
            } else {
                addChecked(VLUnmountTask::taskWithMedia(M));
            }
            if (auto scan = VLScanTask::taskWithMedia(C ? targetVolume : M)) {
                scan->setBootZoneCheck(true);
                addChecked(scan);
            }
            // A kept volume is mounted and then takes the source volume's name, as a freshly
            // formatted one would have received it from its initialisation.
            if (C) {
                addChecked(VLMountTask::taskWithMedia(M));
                addChecked(VLRenameVolumeTask::renameMedia(M, sourceVolume->volumeName()));
            } else if (I) {
                VLTaskPreventMount::preventMediaMountForRunningTask(I);
                addChecked(I);
                auto mount = VLMountTask::taskWithMedia(M);
                monitor(mount, delegate);
                // The condition is a callback, not a value taken here, because the unmount queued
                // in G can still change the answer. The mount is monitored by hand since it enters
                // H only inside the conditional group.
                H->addTask(VLTaskConditionalGroup::taskWithConditionalTask(
                    mount, [sourceVolume](std::optional<ns::Error>&) { return sourceVolume->isMounted(); }));
            }
        } else if (M->isHFSPlus()) {
            // For an image file the volume receiving it is given a quick check, but is neither
            // unmounted nor formatted, since it holds other files.
            if (auto verify = VLVerifyTask::taskWithMedia(M)) {
                verify->setQuick(true);
                addChecked(verify);
            }
        }
        // Y ends the preparation: the clone task is released only when H gets this far. The
        // target's volumes are mounted after it, and for a drive mounting is held off while Y
        // runs.
        if (Y) {
            H->addTask(Y);
            if (drive) {
                VLTaskPreventMount::preventMediaMountForRunningTask(Y, true);
                H->addTask(VLMountTask::mountAllTaskForMedia(M));
            }
        }
        // The drive is passed only for a drive target, so a volume that merely holds an image file
        // is not claimed exclusively or remounted.
        attachTargetGroup(G, H, Q, drive ? M : nullptr, VLTaskMediaClaims());
    }
    // The remount is made before the source is unmounted: it brings back
    // what is mounted now.
    auto remountSource = VLMountTask::remountTaskForMedia(S);
    // The source remount is queued behind G and so runs once the clone is over, whatever its
    // outcome.
    sourceController->addTask(G);
    sourceController->addTask(remountSource);
    runBoth(sourceController, Q);
    return G;
}

// --- running ---------------------------------------------------------------------------

bool VLCloneTask::start()
{
    // Takes over the parent group's UI delegate if none was set, because makeStepTask later hands
    // it to verified copies.
    if (!UIDelegate())
        if (auto group = parent()) setUIDelegate(group->UIDelegate());
    const std::weak_ptr<VLTask> weak = weak_from_this();
    // startTaskSync defers the real start until the target side is ready, so the plan is not made
    // before the target has been prepared. The task may be gone by then, hence the weak pointer.
    return startTaskSync([weak] {
        auto self = std::static_pointer_cast<VLCloneTask>(weak.lock());
        if (!self) return false;
        return self->cloneMethod_ == 0 ? self->startCloneAPFS() : self->startClone();
    });
}

void VLCloneTask::stop()
{
    // failStart drops the group, so nothing is left that could report the end and the cancel has
    // to be reported here.
    if (!subtasks_) {
        commandDidCancel(ns::Dict{});
        return;
    }
    // Read before terminate(), which changes it. A running group reports its end through
    // subtasksDidTerminate, which sends the cancel itself; sending it here too would end the clone
    // twice.
    const bool wasRunning = subtasks_->running();
    subtasks_->terminate();
    if (!wasRunning) commandDidCancel(ns::Dict{});
}

std::string VLCloneTask::statusDescription() const
{
    if (waitingForTaskSync()) return VLFormat(VLLocalized("Waiting for %@…"), {secondaryItemName()});
    return subtasks_ ? subtasks_->statusDescription() : VLTask::statusDescription();
}

std::string VLCloneTask::progressDescription() const
{
    if (waitingForTaskSync()) return VLFormat(VLLocalized("Waiting for %@…"), {secondaryItemName()});
    return subtasks_ ? subtasks_->progressDescription() : VLTask::progressDescription();
}

std::string VLCloneTask::lastErrorInfo() const
{
    // A refused start takes precedence: failStart has already dropped the group, or a subtask that
    // did not start left a better reason than the group can give.
    if (startFailure_) return startFailure_->first;
    return subtasks_ ? subtasks_->lastErrorInfo() : VLTask::lastErrorInfo();
}

std::int64_t VLCloneTask::lastErrorCode() const
{
    if (startFailure_) return startFailure_->second;
    return subtasks_ ? subtasks_->lastErrorCode() : VLTask::lastErrorCode();
}

// Called before observeSubtasksEnd, so terminating the group here does not also run
// subtasksDidTerminate. The reason is stored before the report goes out, so an observer asking for
// lastErrorInfo gets it. With subtasks_ gone, starting this task again fails as well.
void VLCloneTask::failStart(const std::string& info, std::int64_t code)
{
    if (subtasks_) subtasks_->terminate();
    subtasks_.reset();
    startFailure_ = {info, code};
    progressReport(ns::Dict{{"error", "ERR"}, {"info", info}, {"errCode", code}});
}

// Builds the task for one step without queueing it. Null means no task could be made; startClone
// then fails for a copy that is a direct member of the plan and leaves out other steps.
std::shared_ptr<VLTask> VLCloneTask::makeStepTask(const VLCloneStep& step, const VLClonePlan& plan)
{
    using Kind = VLCloneStep::Kind;
    std::shared_ptr<VLTask> task;
    switch (step.kind) {
    case Kind::initializeVolume:
        // A file system that cannot be formatted throws. The task stays null and the step is
        // dropped from its group.
        try {
            task = VLInitializeVolumeTask::initializeMedia(step.media, step.fsType, step.name);
        } catch (const std::invalid_argument&) {
        }
        break;
    case Kind::mount: {
        auto mount = VLMountTask::taskWithMedia(step.media);
        mount->setMountPrivate(step.privateMount);
        mount->setMountReadonly(step.readOnly);
        task = mount;
        break;
    }
    case Kind::unmount: {
        auto unmount = VLUnmountTask::taskWithMedia(step.media);
        unmount->setIgnoreFailure(step.ignoreFailure);
        task = unmount;
        break;
    }
    case Kind::copy: {
        std::shared_ptr<VLCopyTask> copy;
        if (plan.kind == VLClonePlan::Kind::block) {
            // Only a block copy can write to a path, and a step without a target media must then
            // carry one.
            VLCopyTask::Item target = step.target ? VLCopyTask::Item(step.target) : VLCopyTask::Item(*step.targetPath);
            copy = VLCopyTask::taskWithItem(step.media, target);
        } else {
            copy = VLCopyTask::taskWithMedia(step.media, step.target);
        }
        if (!copy) break;
        copy->setVerify(step.verify);
        if (step.verify) copy->setUIDelegate(UIDelegate());
        if (step.bootSetup) {
            std::vector<VLBootSetupEntry> list;
            // Recovery and preboot copies receive every main pair, so a container with three user
            // volumes gives three entries.
            for (const auto& [from, to] : plan.volumePairs) list.push_back({{from, nullptr}, {to, nullptr}});
            copy->setPossibleStartupVolumesForBootSetup(std::move(list));
        }
        task = copy;
        break;
    }
    case Kind::fitLayout:
        task = VLResetPartitionMapTask::taskWithMedia(step.media, step.target);
        // Tried only when no partition map reset could be made for this pair.
        if (!task) task = VLResizeVolumeTask::taskWithMedia(step.media, step.target);
        break;
    case Kind::newVolumeID: task = VLNewVolumeIDTask::taskWithMedia(step.media); break;
    }
    if (task && step.support) task->setSupportTask(true);
    return task;
}

// Must be called before the task is queued, or an early notification would be missed. Copies pass
// on their progress; other steps only announce that they have begun.
void VLCloneTask::observeStep(const std::shared_ptr<VLTask>& task, const VLCloneStep& step, const VLClonePlan& plan)
{
    const std::weak_ptr<VLTask> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<VLCloneTask>(weak.lock()); };
    // None of these tasks can be suspended: a run that did not start is a
    // start that failed.
    const std::weak_ptr<VLTask> weakStep = task;
    VLTaskNotificationObserver::observerForTask(task, VLTaskDidSuspend, [self, weakStep](const ns::Dict&) {
        auto clone = self();
        auto t = weakStep.lock();
        if (clone && t && !t->running()) clone->subtaskDidNotStart(t);
    });
    if (step.kind == VLCloneStep::Kind::copy) {
        const std::weak_ptr<VLTask> weakCopy = task;
        const double bytes = step.media ? static_cast<double>(step.media->size()) : 0;
        const bool weighted = step.weighted;
        VLTaskNotificationObserver::progressObserverForTask(task, [self, weakCopy, bytes, weighted](const ns::Dict&) {
            auto clone = self();
            auto copy = weakCopy.lock();
            if (!clone || !copy) return;
            const double p = copy->progress();
            // A weighted copy counts by its share of the plan: a 100 GB volume half done in a 400
            // GB plan gives 0.5 * 100 / 400 = 0.125. Unknown progress or an empty total gives -1.
            if (weighted)
                clone->progress_ = clone->totalBytes_ > 0 && p >= 0 ? p * bytes / clone->totalBytes_ : -1;
            else
                clone->progress_ = p;
            clone->reportProgress();
        });
        if (!weighted)
            VLTaskNotificationObserver::observerForTask(task, VLTaskDidTerminate, [self](const ns::Dict&) {
                if (auto clone = self()) {
                    clone->progress_ = -1;
                    clone->reportProgress();
                }
            });
        if (step.announce && !step.weighted) return;
    }
    if (step.announce) {
        // A single-volume file copy posts its own progress text. Other announced steps post the
        // clone's status and refresh its progress.
        const bool copyText = step.kind == VLCloneStep::Kind::copy && plan.kind == VLClonePlan::Kind::fileLevel;
        const std::weak_ptr<VLTask> weakTask = task;
        VLTaskNotificationObserver::observerForTask(task, VLTaskDidRun, [self, weakTask, copyText](const ns::Dict&) {
            auto clone = self();
            auto t = weakTask.lock();
            if (!clone || !t) return;
            clone->postMessage(copyText ? t->progressDescription() : clone->statusDescription(), 1);
            if (!copyText) clone->reportProgress();
        });
        return;
    }
    // Copies already report through their progress observer, so only the other kinds need this
    // refresh.
    if (step.kind != VLCloneStep::Kind::copy)
        VLTaskNotificationObserver::observerForTask(task, VLTaskDidRun, [self](const ns::Dict&) {
            if (auto clone = self()) clone->reportProgress();
        });
}

// The plan is made here, not when the clone is queued, because only now is the target prepared and
// the source's mount state settled. Members become subtasks in plan order, and the group is run
// once all of them are in. On false, failStart has already recorded the reason.
bool VLCloneTask::startClone()
{
    if (cloneMethod_ == 0) return startCloneAPFS();
    VLCloneTargetItem target{secondaryMedia(), secondaryPath()};
    const VLClonePlan plan = VLMakeClonePlan(media(), target);
    startFailure_.reset();
    if (plan.noCounterpart || !subtasks_) {
        const char* text = plan.kind == VLClonePlan::Kind::apfsContainer
                               ? "Could not find target volume for APFS clone."
                               : "Could not find a target volume for the clone.";
        failStart(VLLocalized(text), ENOENT);
        return false;
    }
    totalBytes_ = plan.totalBytes;
    VLCloneTrace(5, "clone plan %@: %@", media()->bsdName(), VLDescribeClonePlan(plan));
    bool first = true;
    for (const auto& member : plan.members) {
        if (const auto* step = std::get_if<VLCloneStep>(&member)) {
            auto task = makeStepTask(*step, plan);
            if (!task) {
                // A copy without a task would leave the clone reporting success
                // for nothing copied.
                if (step->kind == VLCloneStep::Kind::copy) {
                    failStart(VLLocalized("The target cannot be written to."), EROFS);
                    return false;
                }
                continue;
            }
            observeStep(task, *step, plan);
            // Keeps the first main copy only. That is enough for plans with one main copy; a
            // container's result is taken from all its members instead.
            if (step->mainCopy && !mainCopy_) mainCopy_ = task;
            // The message is attached only when the plan opens with a mount, that is, when no
            // support group precedes the volumes.
            if (first && plan.kind == VLClonePlan::Kind::apfsContainer && step->kind == VLCloneStep::Kind::mount) {
                const std::weak_ptr<VLTask> weak = weak_from_this();
                VLTaskNotificationObserver::observerForTask(task, VLTaskDidRun, [weak](const ns::Dict&) {
                    if (auto self = weak.lock()) self->postMessage(VLLocalized("Copying multiple APFS volumes…"), 1);
                });
            }
            first = false;
            subtasks_->addTask(task);
            continue;
        }
        const auto& spec = std::get<VLCloneGroup>(member);
        auto group = VLTask::create<VLTaskGroup>(spec.media);
        group->setSupportTask(true);
        for (const auto& step : spec.steps)
            if (auto task = makeStepTask(step, plan)) {
                observeStep(task, step, plan);
                group->addTask(task);
            }
        // A group without tasks would not end and would hold up everything behind it.
        if (group->tasks().empty()) continue;
        if (spec.kind == VLCloneGroup::Kind::supportVolume) {
            const std::weak_ptr<VLTask> weakGroup = group;
            const std::string volumeName = plan.source->volumeName();
            VLTaskNotificationObserver::observerForTask(group, VLTaskDidTerminate, [weakGroup, volumeName](const ns::Dict&) {
                if (auto g = weakGroup.lock(); g && g->hasWarning())
                    VLCloneTrace(2, "Failed to copy support volumes for drive %@", volumeName);
            });
        }
        first = false;
        subtasks_->addTask(group);
    }
    // Attached before run(), so that an end arriving at once is not missed.
    observeSubtasksEnd(plan.kind == VLClonePlan::Kind::apfsContainer);
    subtasks_->run();
    return true;
}

void VLCloneTask::observeSubtasksEnd(bool anyMemberDecides)
{
    const std::weak_ptr<VLTask> weak = weak_from_this();
    VLTaskNotificationObserver::observerForTask(subtasks_, VLTaskDidTerminate, [weak, anyMemberDecides](const ns::Dict&) {
        if (auto self = std::static_pointer_cast<VLCloneTask>(weak.lock())) self->subtasksDidTerminate(anyMemberDecides);
    });
}

void VLCloneTask::subtaskDidNotStart(const std::shared_ptr<VLTask>& task)
{
    // Only the first subtask that fails to start is kept; later ones are consequences of the
    // shutdown it causes.
    if (!subtasks_ || notStarted_) return;
    VLCloneTrace(1, "clone subtask %@ did not start", task->description());
    notStarted_ = task;
    // Later, outside the controller's run of the task.
    ns::mainQueue().async([weak = std::weak_ptr<VLTaskGroup>(subtasks_)] {
        if (auto group = weak.lock()) group->terminate();
    });
}

void VLCloneTask::subtasksDidTerminate(bool anyMemberDecides)
{
    if (!subtasks_) return;
    // Must be tested before canceled(): the group was terminated on purpose by subtaskDidNotStart,
    // and the user should see the subtask's error, not a cancelled clone.
    if (auto refused = notStarted_) {
        std::string info = refused->lastErrorInfo();
        if (info.empty()) info = VLFormat(VLLocalized("%@ could not be started."), {refused->name()});
        startFailure_ = {info, refused->lastErrorCode()};
        endAsyncCommand(ns::Dict{{"error", "failed"}, {"info", info}});
        return;
    }
    if (subtasks_->canceled()) {
        commandDidCancel(ns::Dict{});
        return;
    }
    bool failed = false;
    // For a container, one failed volume fails the clone: an error in the second of three copies
    // is enough. Support members are passed over. In the other plans only the main copy counts, so
    // a failed follow-up group does not turn a finished copy into an error.
    if (anyMemberDecides) {
        for (const auto& member : subtasks_->tasks())
            if (!member->supportTask() && member->hasError()) failed = true;
    } else {
        failed = mainCopy_ && mainCopy_->hasError();
    }
    // An empty dictionary reports success.
    endAsyncCommand(failed ? ns::Dict{{"error", "failed"}} : ns::Dict{});
}

// --- the APFS plan ------------------------------------------------------------------------

std::shared_ptr<VLTaskGroup> VLCloneTask::beginTaskWithItemCloneAPFS(const MediaPtr& source, const MediaPtr& target,
                                                                     const std::shared_ptr<VLCloneTaskDelegate>& delegate)
{
    // The number in the trace tells which check refused. All checks come before the first addTask,
    // so a refusal leaves nothing queued.
    auto refused = [](int check) -> std::shared_ptr<VLTaskGroup> {
        VLCloneTrace(1, "VLCloneTask(%d)", check);
        return nullptr;
    };
    if (!source || !(source->APFS() || source->APFSReferenceContainer())) return refused(1042);
    if (!target || !target->isWholeDisk() || target->isLogicalVolume()) return refused(1043);
    auto G = makeGroup(source);
    G->setSecondaryItem(target);
    std::shared_ptr<VLTaskSynchronization> Y;
    auto K = taskWithItem(source, VLCloneTargetItem{target, {}}, &Y);
    // Set before the task is queued, since start() uses it to choose the container copy over the
    // plan.
    K->setCloneMethod(0);
    auto Q = VLMediaTaskController::controllerForMedia(target);
    if (!Q) return refused(1066);
    if (!Y) return refused(1067);
    auto sourceController = VLMediaTaskController::controllerForMedia(source);
    // A shared controller is refused outright here, whereas beginTaskWithItem moves the target
    // group to another controller.
    if (sourceController == Q) return refused(1068);
    auto unmount = VLUnmountTask::taskWithMedia(target);
    if (!unmount) return refused(1077);

    G->addTask(K);
    monitor(K, delegate);
    const std::weak_ptr<VLTask> weakG = G;
    VLTaskNotificationObserver::progressObserverForTask(K, [weakG](const ns::Dict&) {
        if (auto g = weakG.lock()) g->progressReport(ns::Dict{});
    });
    auto H = makeGroup(target);
    H->setSupportTask(true);
    // The order matters: the drive is unmounted, then Y releases the clone, and the new volumes
    // are mounted only after Y. No format step is queued, since the container is copied block for
    // block.
    H->addTask(unmount);
    monitor(unmount, delegate);
    H->addTask(Y);
    VLTaskPreventMount::preventMediaMountForRunningTask(Y, true);
    H->addTask(VLMountTask::mountAllTaskForMedia(target));
    attachTargetGroup(G, H, Q, target, VLTaskMediaClaims());
    sourceController->addTask(G);
    runBoth(sourceController, Q);
    return G;
}

bool VLCloneTask::startCloneAPFS()
{
    const auto target = secondaryMedia();
    VLCloneTrace(5, "CloneAPFS: %@ to %@", media()->bsdName(), secondaryItemName());
    progress_ = 0;
    startFailure_.reset();
    // Checked before any task is made, so failStart has only the empty group to drop.
    if (!subtasks_ || !target || media()->userAccessibleVolumes().empty()) {
        // An empty group would never end.
        failStart(VLLocalized("Could not find a volume to clone."), ENOENT);
        return false;
    }
    // No Linux driver writes APFS, so velmorad copies the whole container
    // block for block, every volume with it, whichever of its volumes it is
    // given. One copy is made: a copy per volume would write the container
    // again over the volumes already copied.
    auto copy = VLCloneAPFSTask::taskWithMedia(media(), target);
    const std::weak_ptr<VLTask> weak = weak_from_this();
    auto self = [weak] { return std::static_pointer_cast<VLCloneTask>(weak.lock()); };
    const std::weak_ptr<VLTask> weakCopy = copy;
    VLTaskNotificationObserver::progressObserverForTask(copy, [self, weakCopy](const ns::Dict&) {
        auto clone = self();
        auto c = weakCopy.lock();
        if (!clone || !c) return;
        // There is a single copy, so its progress is the clone's, with no weighting.
        clone->progress_ = c->progress();
        clone->reportProgress();
    });
    VLTaskNotificationObserver::observerForTask(copy, VLTaskDidRun, [self](const ns::Dict&) {
        if (auto clone = self()) {
            clone->postMessage(clone->statusDescription(), 1);
            clone->reportProgress();
        }
    });
    // The same rule as in observeStep: a copy that is suspended without running has failed to
    // start and ends the clone.
    VLTaskNotificationObserver::observerForTask(copy, VLTaskDidSuspend, [self, weakCopy](const ns::Dict&) {
        auto clone = self();
        auto c = weakCopy.lock();
        if (clone && c && !c->running()) clone->subtaskDidNotStart(c);
    });
    subtasks_->addTask(copy);
    // True because this path does not set mainCopy_, so the copy's error is found only by going
    // through the group's members.
    observeSubtasksEnd(true);
    subtasks_->run();
    return true;
}
