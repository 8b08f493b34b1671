// Tool selections: the request to show a tool for a drive or a file and
// maybe run it, a dictionary
//   {"ID": tool identifier, "autoRun": bool, "dev": kernel name, "deviceID": persistent ID}
//   {"ID": tool identifier, "autoRun": bool, "path": absolute path}
// posted as "VLSelectToolNotification" on the process's own centre by the
// application's pages, on the session's distributed centre by the agent,
// and handed over by a second launch ("Velmora --device NAME").
//
// A selection that comes from another process is believed only when it is
// the user's own (the distributed centre checks the sender's uid, the
// single-instance object the caller's), and only when it is well formed:
// a tool the registry knows (or none, which asks for an update check), a
// device the disk table knows (or a page marker), an absolute path that
// exists; it is then marked, so that the run it asks for always asks the
// user to confirm (VLConfirmOperationController::create(true)).
//
// The receiver holds one selection until it can be shown: until the launch
// completes it is delivered again every 0.1 s, then every 1 s while the main
// window is not visible, for at most 30 s; a newer selection replaces the
// one held, and a selection given up on is logged.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/foundation/value.h"

class KTMedia;

namespace velmora {

inline constexpr char kVLSelectToolNotification[] = "VLSelectToolNotification";
inline constexpr char kVLSelectionToolKey[] = "ID";
inline constexpr char kVLSelectionAutoRunKey[] = "autoRun";
inline constexpr char kVLSelectionDeviceKey[] = "dev";
inline constexpr char kVLSelectionDeviceIDKey[] = "deviceID";
inline constexpr char kVLSelectionPathKey[] = "path";
// Set on a selection from another process: its run always confirms.
inline constexpr char kVLSelectionFromOutsideKey[] = "VLSelectionFromOutside";
// The pages that may stand for a medium.
inline constexpr char kVLMainPageMarker[] = "_vl.main_";
inline constexpr char kVLMonitorPageMarker[] = "_vl.vigilor_";

// The resource of a selection: none, a medium, a path, or a file URL
// ("file:///..."; any other URL gives no path).
struct VLFileURL {
    std::string url;
};
using VLSelectionResource = std::variant<std::monostate, std::shared_ptr<KTMedia>, std::string, VLFileURL>;

// The selection for tool and resource; none without a tool.
std::optional<ns::Dict> VLToolSelectionWithID(const std::optional<std::string>& tool,
                                              const VLSelectionResource& resource, bool autoRun = false);

// What the checks of a selection from another process ask.
struct VLSelectionChecks {
    std::function<bool(const std::string& tool)> knownTool;    // empty: the tool registry
    std::function<bool(const std::string& device)> knownDevice; // empty: the kernel's disk table
};

// The selection as it is believed (only its known keys, marked), or
// nullopt with why.
std::optional<ns::Dict> VLCheckOutsideSelection(const ns::Dict& selection, std::string& why,
                                                const VLSelectionChecks& checks = {});

// Whether a kernel name is a disk the kernel's table knows (/sys/class/block).
bool VLKernelKnowsDisk(const std::string& name);

// Holds and delivers selections (the application controller's receiver).
class VLToolSelectionReceiver {
public:
    struct Hooks {
        std::function<bool()> launchComplete;
        std::function<bool()> mainWindowVisible;
        // Shows the selection (selects the tool on the main window); called
        // when launch is complete and the window visible.
        std::function<void(const ns::Dict& selection)> select;
        // A selection without a tool: the software-update check.
        std::function<void()> checkForUpdate;
        // Runs block after a delay on the main loop.
        std::function<void(std::chrono::milliseconds delay, std::function<void()> block)> after;
        std::function<std::chrono::steady_clock::time_point()> now;
    };
    static std::shared_ptr<VLToolSelectionReceiver> create(Hooks hooks);

    // A selection arrived (any route).
    void toolSelectionReceived(const ns::Dict& selection);
    bool holding() const { return held_.has_value(); }

    static constexpr std::chrono::milliseconds kLaunchRetry{100};
    static constexpr std::chrono::milliseconds kWindowRetry{1000};
    static constexpr std::chrono::milliseconds kWindowLimit{30000};

private:
    explicit VLToolSelectionReceiver(Hooks hooks) : hooks_(std::move(hooks)) {}
    void attempt(std::uint64_t generation);
    void schedule(std::chrono::milliseconds delay, std::uint64_t generation);
    void drop(const char* why);

    Hooks hooks_;
    std::optional<ns::Dict> held_;
    std::uint64_t generation_ = 0;
    std::optional<std::chrono::steady_clock::time_point> waitingSince_;
    std::weak_ptr<VLToolSelectionReceiver> self_;
};

} // namespace velmora
