#include "app/ignivane/restart_manager.h"

#include <sstream>

#include "app/ignivane/recovery_context.h"
#include "app/ignivane/recovery_task.h"
#include "base/run_tool.h"
#include "media/KTMedia.h"
#include "app/ignivane/recovery_support.h"

namespace {

constexpr char kEFISystemPartitionType[] = "c12a7328-f81f-11d2-ba4b-00a0c93ec93b";

std::string formatted(std::string text, const std::string& value)
{
    if (const auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, value);
    return text;
}

// The partition facts blkid reads from the partition table itself.
ns::Dict partitionFacts(const std::string& devicePath)
{
    ns::Data out;
    KT::tool_options options;
    options.environment = std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"};
    options.time_limit = 30;
    const auto r = KT::run_tool("/usr/sbin/blkid", {"-p", "-o", "export", devicePath}, ns::Data(), &out, nullptr, options);
    ns::Dict facts;
    if (!r.ran() || r.status != 0) return facts;
    std::istringstream lines{std::string(out.view())};
    for (std::string line; std::getline(lines, line);)
        if (const auto eq = line.find('='); eq != std::string::npos) facts.set(line.substr(0, eq), line.substr(eq + 1));
    return facts;
}

} // namespace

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
    for (const auto& part : disk->children()) {
        const ns::Dict facts = partitionFacts(part->devicePath());
        if (facts.string("PART_ENTRY_TYPE").value_or("") != kEFISystemPartitionType) continue;
        out.boot.espPartition = static_cast<int>(std::strtol(facts.string("PART_ENTRY_NUMBER").value_or("0").c_str(), nullptr, 10));
        out.boot.espPartitionUUID = facts.string("PART_ENTRY_UUID").value_or("");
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
                     formatted("The system could not be restarted. %@ is not available, please try another "
                               "Ignivane drive.",
                               volume->displayName),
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
                                     formatted("Velmora will restart the computer from the Ignivane drive \"%@\" "
                                               "once. Please save your work in other applications first.",
                                               volume->displayName),
                                     "Restart", std::string("Cancel"));
    if (answer != VLAlertFirstButtonReturn) return;
    std::string why;
    if (!restartIntoDrive(volume->boot, &why)) {
        ignivane::logError("Restart: %s", why);
        host_->alert("Restart Canceled", formatted("The computer could not be set to start from %@.", volume->displayName),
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
