// VLRestartManager: restarts the machine into an Ignivane drive to run a
// tool from there, and from an Ignivane drive back to the machine's usual
// system. Nothing happens before the user confirms; then velmorad sets the
// next start for one start only (its setNextBoot: and clearNextBoot:
// requests, boot/next_boot.h) and logind restarts the machine. The recovery
// context goes onto the drive through velmorad too (writeRecoveryContext:),
// since its folder is root's.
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

#include "platform/foundation/value.h"

class KTMedia;

// The Ignivane volume chosen for a restart, as the manager needs it.
// velmorad reads the drive's boot facts itself from the kernel name.
struct VLRestartVolume {
    std::string displayName;
    std::string mountPoint; // empty: not mounted
    std::string bsdName;    // the volume's kernel name
    static VLRestartVolume forMedia(const std::shared_ptr<KTMedia>& volume);
};

// One request to velmorad answered with a dictionary (by default the
// shared helper proxy's callDictionary).
using VLRestartDaemonRequest = std::function<ns::Dict(const std::string& selector, const ns::Dict& request)>;

// Asks logind (on the bus at busAddress; empty: the system bus) to restart
// the machine, interactively: it may ask for authorisation. False with the
// reason when logind refuses or does not answer.
bool VLRequestReboot(const std::string& busAddress, std::string* why);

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
    // For tests: velmorad's requests go to request; logind is on busAddress.
    void setDaemonRequest(VLRestartDaemonRequest request) { daemon_ = std::move(request); }
    void setBusAddress(std::string busAddress) { busAddress_ = std::move(busAddress); }

    // Set once a restart has been asked of logind; never reset.
    bool waitingForRestart() const { return waitingForRestart_; }

    // Has velmorad set the next start from the volume with that kernel name
    // (nothing: the machine's usual start) and asks for the restart; on
    // success the pending flag is set. False with the reason otherwise.
    bool restartIntoDrive(const std::optional<std::string>& bsdName, std::string* why);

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
    VLRestartManager() = default;
    void driveChosen(const std::optional<VLRestartVolume>& volume, const std::optional<ns::Dict>& toolSelection);
    // velmorad's answer to one request: true when it did it, else false
    // with its reason.
    bool askDaemon(const std::string& selector, const ns::Dict& request, std::string* why);

    std::shared_ptr<VLRestartHost> host_;
    VLRestartDaemonRequest daemon_;
    std::string busAddress_;
    bool waitingForRestart_ = false;
};
