/*
 * Decides how the target of the job is formatted and what its new volumes are called.
 * initTaskForTarget picks an initialise task by the kind of target and source and puts a failing
 * task in place of a null one, so that a target that cannot be prepared stops the chain. The
 * delegate answers for a volume by comparing its kernel name with the one source name it holds.
 * That name and the bundle setting are each guarded by a mutex of their own.
 */
#include "app/ignivane/recovery_task.h"

#include <algorithm>
#include <cerrno>

#include "base/version_numbers.h"
#include "media/media.h"
#include "platform/foundation/bundle.h"
#include "tasks/task_guards.h"
#include "tasks/task_text.h"
#include "app/ignivane/recovery_support.h"

namespace {

// The GUID partition types and sizes of a drive that starts Linux from BIOS
// firmware (GRUB's core image in its own partition) and from EFI firmware.
constexpr char kBIOSBootPartitionType[] = "%21686148-6449-6E6F-744E-656564454649%";
constexpr std::uint64_t kBIOSBootPartitionSize = 1 << 20;
// The shifts give 1 << 20 = 1,048,576 for the BIOS boot partition and 100 << 20 = 104,857,600
// here.
constexpr std::uint64_t kEFISystemPartitionSize = 100 << 20;

std::mutex g_settingsMutex;
std::shared_ptr<ns::Bundle> g_bundle;

} // namespace

// --- the initialise delegate ------------------------------------------------------------

std::string VLRecoveryInitDelegate::recoveryRootName()
{
    const auto bundle = VLRecoveryTask::resourceBundle();
    // Without a bundle the name becomes "Velmora Ignivane". copyVolumeOfTarget looks for the new
    // root by this same string, so a bundle changed in mid-job would lose the match by name.
    const std::string app = bundle ? NSBundle::humanReadableName(*bundle) : std::string("Velmora");
    return VLFormat(VLLocalized("%@ Ignivane"), {app});
}

std::string VLRecoveryInitDelegate::sourceBSDName() const
{
    std::lock_guard lock(mutex_);
    return sourceBSDName_;
}

void VLRecoveryInitDelegate::setSourceBSDName(std::string name)
{
    std::lock_guard lock(mutex_);
    sourceBSDName_ = std::move(name);
}

std::optional<std::string> VLRecoveryInitDelegate::volumeNameForMedia(const std::shared_ptr<KTMedia>& media)
{
    if (!media) return std::nullopt;
    if (media->bsdName() == sourceBSDName()) return recoveryRootName();
    return media->volumeName();
}

std::optional<bool> VLRecoveryInitDelegate::shouldVolumeBeMounted(const std::shared_ptr<KTMedia>& media)
{
    // The answer holds a value in every case: null media gives false, not an empty optional.
    return media && media->bsdName() == sourceBSDName();
}

// --- settings ------------------------------------------------------------------------------

void VLRecoveryTask::setResourceBundle(std::shared_ptr<ns::Bundle> bundle)
{
    std::lock_guard lock(g_settingsMutex);
    g_bundle = std::move(bundle);
}

std::shared_ptr<ns::Bundle> VLRecoveryTask::resourceBundle()
{
    {
        // The lock covers only the read of the pointer. The caller gets a share of its own, so a
        // later setResourceBundle cannot free the bundle while it is in use.
        std::lock_guard lock(g_settingsMutex);
        if (g_bundle) return g_bundle;
    }
    return ns::Bundle::mainBundle();
}


// --- the initialisation ----------------------------------------------------------------------

ns::Array VLRecoveryTask::linuxDriveTemplate(const std::string& rootName)
{
    return ns::Array{
        ns::Value(ns::Dict{{"type", kBIOSBootPartitionType}, {"size", kBIOSBootPartitionSize}}),
        ns::Value(ns::Dict{{"type", "EFI"}, {"name", "EFI"}, {"size", kEFISystemPartitionSize}}),
        ns::Value(ns::Dict{{"type", "ext4"}, {"name", rootName}}),
    };
}

// target must not be null; source may be. A whole drive gets the Linux layout also when source has
// no volume, while a single volume without a source volume ends in the failing task.
std::shared_ptr<VLTask> VLRecoveryTask::initTaskForTarget(const std::shared_ptr<KTMedia>& target,
                                                          const std::shared_ptr<KTMedia>& source)
{
    const auto sourceVolume = source ? source->volumeProxy() : nullptr;
    const std::string name = VLRecoveryInitDelegate::recoveryRootName();
    std::shared_ptr<VLTask> task;
    if (target->isWholeDisk()) {
        if (sourceVolume && sourceVolume->APFS()) {
            auto delegate = VLRecoveryInitDelegate::create();
            delegate->setSourceBSDName(sourceVolume->bsdName());
            // The template is built here; the delegate is not needed after.
            task = VLInitializeTask::initializeMedia(target, 2, sourceVolume->volumePartitionsForCopying(),
                                                     delegate.get());
        } else {
            // A Linux system: the drive gets the layout that starts it.
            task = VLInitializeTask::initWithMedia(target, 2, linuxDriveTemplate(name));
        }
    } else if (sourceVolume) {
        // An invalid_argument becomes a null task and so ends in the failing task below, instead
        // of leaving beginTaskWithItem with a half-built job.
        try {
            task = VLInitializeVolumeTask::initializeMedia(target, sourceVolume->fsType(), name);
        } catch (const std::invalid_argument&) {
            task = nullptr;
        }
    }
    if (!task) {
        // Never go on to copy onto a target that could not be prepared.
        ignivane::logError("Recovery: %s cannot be prepared for %s", target->bsdName(), source ? source->bsdName() : "");
        task = ignivane::failingTask(ENOTSUP, VLLocalized("The target drive cannot be formatted for this system."));
    }
    return task;
}

