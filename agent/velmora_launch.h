// Opening the main application at a tool from the agent.
//
//   vigilor::VLLaunchVelmoraWithToolSelection(velmoraPath, selection, environment);
//
// When the application runs already (it owns its session bus name), the
// selection goes at once; otherwise the application's program
// (<bundle>/Contents/MacOS/Velmora) is started detached, and the selection
// goes once its bus name appears, waited for at most 30 s: a cold start
// does not lose it. None goes when the program cannot be started, or when
// the name never appears. The selection travels as the distributed notice
// "VLSelectToolNotification" on the user's session bus, where the
// application checks it (and its sender) and asks before any run: the
// agent never sets "autoRun".
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace vigilor {

inline constexpr std::chrono::milliseconds kVLSelectionWaitLimit{30000};
inline constexpr std::chrono::milliseconds kVLSelectionPollInterval{250};

struct VLVelmoraLaunchEnvironment {
    std::function<bool(const std::string& program)> start; // detached; false when it could not
    std::function<bool()> running;                          // the application owns its bus name
    std::function<bool(const ns::Dict& selection)> post;    // the distributed notice
    std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    std::function<std::chrono::steady_clock::time_point()> now;
};

// The user's session (detached start, the bus, a main-thread timer).
VLVelmoraLaunchEnvironment VLDefaultVelmoraLaunchEnvironment();

// False when the application was not running and could not be started.
bool VLLaunchVelmoraWithToolSelection(const std::string& velmoraPath, const std::optional<ns::Dict>& selection,
                                      VLVelmoraLaunchEnvironment environment);

} // namespace vigilor
