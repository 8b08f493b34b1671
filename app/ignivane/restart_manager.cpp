#include "app/ignivane/restart_manager.h"

#include <cctype>
#include <sstream>

#include "app/ignivane/recovery_context.h"
#include "app/ignivane/recovery_task.h"
#include "media/KTMedia.h"
#include "platform/iokit/registry.h"
#include "tasks/task_text.h"
#include "app/ignivane/recovery_support.h"

VLRestartVolume VLRestartVolume::forMedia(const std::shared_ptr<KTMedia>& volume)
{
    VLRestartVolume out;
    if (!volume) return out;
    out.displayName = volume->displayName();
    out.mountPoint = volume->mountPoint();
    out.boot.rootUUID = volume->uuidString();
    out.boot.label = VLRecoveryInitDelegate::recoveryRootName();
    const auto disk = volume->parent();
    if (!disk || !disk->isWholeDisk()) return out;
    out.boot.disk = disk->bsdName();
    // The EFI system partition as the disk model read it from the table:
    // its number and its unique GUID (lower case, as the firmware lists it).
    for (const auto& part : disk->children()) {
        if (!part->isEFI()) continue;
        const ns::Dict entry = part->snapshot().e_media;
        out.boot.espPartition = static_cast<int>(entry.int64(iokit::kPartitionIDKey).value_or(0));
        std::string uuid = entry.string(iokit::kUUIDKey).value_or("");
        for (char& c : uuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        out.boot.espPartitionUUID = uuid;
        break;
    }
    return out;
}

VLRestartManager* VLRestartManager::restartManager()
{
    static VLRestartManager* manager = new VLRestartManager();
    return manager;
}

void VLRestartManager::resetForTesting()
{
    waitingForRestart_ = false;
    host_.reset();
    tools_ = VLBootTools::standard();
}

bool VLRestartManager::restartIntoDrive(const std::optional<VLBootTarget>& target, std::string* why)
{
    const bool ready = target ? VLSetNextBoot(tools_, *target, why) : VLClearNextBoot(tools_, why);
    if (!ready || !VLRequestReboot(tools_, why)) return false;
    waitingForRestart_ = true;
    return true;
}

void VLRestartManager::restartToRecoverySystemUsingTool(const std::optional<ns::Dict>& toolSelection)
{
    if (!host_) return;
    host_->chooseIgnivaneVolume(
        [this, toolSelection](std::optional<VLRestartVolume> volume) { driveChosen(volume, toolSelection); });
}

void VLRestartManager::driveChosen(const std::optional<VLRestartVolume>& volume,
                                   const std::optional<ns::Dict>& toolSelection)
{
    if (!volume || !host_) return;
    if (volume->mountPoint.empty()) {
        ignivane::logError("Restart: %s is not mounted", volume->displayName);
        host_->alert("Restart Canceled",
                     VLFormat("The system could not be restarted. %@ is not available, please try another "
                               "Ignivane drive.", {volume->displayName}),
                     "OK", std::nullopt);
        return;
    }
    // Left on the drive before the user answers: a restart made later by
    // other means still selects the tool.
    if (toolSelection) {
        std::string why;
        if (!VLWriteRecoveryContext(volume->mountPoint, *toolSelection, &why))
            ignivane::logError("Restart: no recovery context on %s: %s", volume->displayName, why);
    }
    const long answer = host_->alert("Restart Required",
                                     VLFormat("Velmora will restart the computer from the Ignivane drive \"%@\" "
                                               "once. Please save your work in other applications first.", {volume->displayName}),
                                     "Restart", std::string("Cancel"));
    if (answer != VLAlertFirstButtonReturn) return;
    std::string why;
    if (!restartIntoDrive(volume->boot, &why)) {
        ignivane::logError("Restart: %s", why);
        host_->alert("Restart Canceled", VLFormat("The computer could not be set to start from %@.", {volume->displayName}),
                     "OK", std::nullopt);
    }
}

void VLRestartManager::quitAllRunningApplicationsAndRestartToUserChosenSystem()
{
    if (!host_) return;
    const long answer = host_->alert("Restart Required",
                                     "Velmora will restart the computer from its usual startup drive. Please save "
                                     "your work in other applications first.",
                                     "Restart", std::string("Cancel"));
    if (answer != VLAlertFirstButtonReturn) return;
    std::string why;
    if (!restartIntoDrive(std::nullopt, &why)) {
        ignivane::logError("Restart: %s", why);
        host_->alert("Restart Canceled", "The computer could not be restarted.", "OK", std::nullopt);
    }
}
