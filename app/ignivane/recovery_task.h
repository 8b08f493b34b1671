// The bootable drive (Ignivane) job: a secondary drive becomes a bootable
// copy of the running system. VLRecoveryTask assembles the job out of the
// ready-made tasks: it checks and prepares the target, copies the source
// system onto it with the block copy task in its recovery-only mode (velmorad
// runs the clone tool, whose recovery set-up makes the copy start on its own
// and marks it), gives the target its Ignivane icon and mounts it again.
//
//   auto alliance = VLRecoveryTask::beginTaskWithItem(source, target, pageDelegate);
//   // observe the alliance's progress and termination
//
// The job runs as two chains on two task controllers, joined by
// synchronisation tasks:
//
//   target controller: target group [verify] or [unmount, scan, initialise],
//                      mount, [marker, wait for Preboot group],
//                      copy synchronisation, [icon group]; then the remount
//   source controller: alliance [wait for marker, Preboot group], copy,
//                      wait for target group
//
// A whole drive prepared from a Linux source gets the layout that starts
// Linux from either firmware: a BIOS boot partition, an EFI system
// partition and one ext4 root file system named recoveryRootName().
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tasks/operations/initialize_tasks.h"
#include "tasks/task_group.h"

class KTMedia;
class VLMediaClaims;
class VLTaskMonitorDelegate;
namespace ns {
class Bundle;
}

// Names the new volumes of an initialised target after the volumes of the
// source, and mounts only the copy of the source system.
class VLRecoveryInitDelegate : public VLInitializeTaskDelegate {
public:
    static std::shared_ptr<VLRecoveryInitDelegate> create() { return std::make_shared<VLRecoveryInitDelegate>(); }
    // "<application name> Ignivane".
    static std::string recoveryRootName();

    std::string sourceBSDName() const;
    void setSourceBSDName(std::string name);

    // recoveryRootName for the source system volume, the volume's own name
    // for the others.
    std::optional<std::string> volumeNameForMedia(const std::shared_ptr<KTMedia>& media) override;
    // Only the copy of the source system volume is mounted.
    std::optional<bool> shouldVolumeBeMounted(const std::shared_ptr<KTMedia>& media) override;

private:
    mutable std::mutex mutex_;
    std::string sourceBSDName_;
};

class VLRecoveryTask {
public:
    inline static constexpr char ToolID[] = "2585AAC1-B380-4C44-ADE8-A5DC6B931D62";
    inline static constexpr char CloneToolID[] = "11C93D55-906E-433B-BE54-AD7F6EF1CFDA";

    // Starts the job from source (the system to copy) to target (the drive
    // to make bootable); every task the user sees is monitored by delegate.
    // Answers the source alliance, never null.
    static std::shared_ptr<VLTaskAlliance> beginTaskWithItem(const std::shared_ptr<KTMedia>& source,
                                                             const std::shared_ptr<KTMedia>& target,
                                                             std::shared_ptr<VLTaskMonitorDelegate> delegate);

    // Whether the job erases target before the copy: every drive that is
    // not yet an Ignivane drive, and an Ignivane drive that cannot be
    // updated in place for this source (a non-APFS one for an APFS
    // source). A drive kept is updated in place. The page asks its
    // confirmation by the same answer.
    static bool willEraseTarget(const std::shared_ptr<KTMedia>& target, const std::shared_ptr<KTMedia>& source);

    // The task that erases and formats the target; a task that fails with
    // ENOTSUP when the target cannot be formatted as the source's file
    // system.
    static std::shared_ptr<VLTask> initTaskForTarget(const std::shared_ptr<KTMedia>& target,
                                                     const std::shared_ptr<KTMedia>& source);

    // The Preboot set-up group of an APFS source copied onto a whole drive;
    // null otherwise.
    static std::shared_ptr<VLTaskGroup> apfsPrebootSetupTaskForTarget(const std::shared_ptr<KTMedia>& target,
                                                                      const std::shared_ptr<KTMedia>& source);

    // The template of a whole drive made from a Linux source: the BIOS boot
    // partition, the EFI system partition and the root named rootName.
    static ns::Array linuxDriveTemplate(const std::string& rootName);

    // The bundle whose name and icon resources the job uses (null: the
    // main bundle). The initialisation asks the operations' exclusive
    // claims (VLTaskMediaClaims; none by default).
    static void setResourceBundle(std::shared_ptr<ns::Bundle> bundle);
    static std::shared_ptr<ns::Bundle> resourceBundle();
};

