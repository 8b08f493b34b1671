// VLRestartManager: restarts the machine into an Ignivane drive to run a
// tool from there, and from an Ignivane drive back to the machine's usual
// system. Nothing happens before the user confirms; then the next start is
// set for one start only (next_boot.h) and logind restarts the machine.
// While a restart is pending the application quits without its usual
// clean-up (waitingForRestart).
//
//   VLRestartManager::restartManager()->restartToRecoverySystemUsingTool(selection);
//
// Everything runs on the main thread. The manager talks to the user and to
// the Ignivane window through its host, which the application shell sets.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ignivane/next_boot.h"
#include "platform/foundation/value.h"

class KTMedia;

// The Ignivane volume chosen for a restart, as the manager needs it.
struct VLRestartVolume {
    std::string displayName;
    std::string mountPoint; // empty: not mounted
    VLBootTarget boot;
    // The facts of a volume of the disk model: its root UUID, its disk and
    // that disk's EFI system partition (type and unique ID read by blkid).
    static VLRestartVolume forMedia(const std::shared_ptr<KTMedia>& volume);
};

// What the manager asks of the application.
class VLRestartHost {
public:
    virtual ~VLRestartHost() = default;
    // A modal alert; the answer is 1000 for the first button, 1001 for the
    // second.
    virtual long alert(const std::string& message, const std::string& informativeText, const std::string& firstButton,
                       const std::optional<std::string>& secondButton) = 0;
    // Opens the Ignivane window, which lets the user pick or make a drive;
    // when it closes it calls completion once with the drive chosen for the
    // restart, or with nothing when the user closed it without asking to
    // restart.
    virtual void chooseIgnivaneVolume(std::function<void(std::optional<VLRestartVolume>)> completion) = 0;
};

inline constexpr long VLAlertFirstButtonReturn = 1000;

class VLRestartManager {
public:
    // The one manager of the process (made on first use, never released).
    static VLRestartManager* restartManager();

    void setHost(std::shared_ptr<VLRestartHost> host) { host_ = std::move(host); }
    void setBootTools(VLBootTools tools) { tools_ = std::move(tools); }
    const VLBootTools& bootTools() const { return tools_; }

    // Set once a restart has been asked of logind; never reset.
    bool waitingForRestart() const { return waitingForRestart_; }

    // Sets the next start and asks for the restart; on success the pending
    // flag is set. False with the reason otherwise.
    bool restartIntoDrive(const std::optional<VLBootTarget>& target, std::string* why);

    // The journey to the Ignivane drive: the window chooses the drive; the
    // tool selection (when given) is left on it as the recovery context
    // before the user confirms; "Restart" sets the next start and restarts.
    void restartToRecoverySystemUsingTool(const std::optional<ns::Dict>& toolSelection);

    // The journey back, when the user quits on an Ignivane system: confirm,
    // take back any one-time start choice, restart.
    void quitAllRunningApplicationsAndRestartToUserChosenSystem();

    // For tests: a fresh manager state.
    void resetForTesting();

private:
    VLRestartManager() : tools_(VLBootTools::standard()) {}
    void driveChosen(const std::optional<VLRestartVolume>& volume, const std::optional<ns::Dict>& toolSelection);

    std::shared_ptr<VLRestartHost> host_;
    VLBootTools tools_;
    bool waitingForRestart_ = false;
};
