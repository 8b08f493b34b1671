// The agent's form of the tasks' sleep guard (tasks/task_guards.h): while
// a task runs, an inhibitor against idle sleep (logind "idle", through
// KTPower::preventSystemIdleSleep) named after the task's class. When a
// task is suspended while the user has been away for the idle period p
// ("monitorSystemIdlePeriod", seconds) and the machine runs on mains power,
// and the task may run again (canRun), the inhibitor stays for 2 × p: a
// task that resumes or runs again within that time goes on under it. In
// every other case, and at a task's finish or termination, it goes at once.
//
//   auto guard = vigilor::VLMakeAgentSleepController(KTPower::power(), {defaults});
//
// The guard covers every task but low-impact ones and group members; its
// lines go to the application log at level 15.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tasks/task_guards.h"

namespace ns {
class RunLoop;
class UserDefaults;
} // namespace ns

namespace vigilor {

inline constexpr char kVLIdlePeriodKey[] = "monitorSystemIdlePeriod";

struct VLAgentSleepEnvironment {
    std::shared_ptr<ns::UserDefaults> defaults; // the agent's domain
    // Whether the user has been idle that many seconds (default:
    // KTSystemIdle::hasSystemBeenIdleFor).
    std::function<bool(double seconds)> idleFor;
    // Whether the machine runs on battery (default: the KTPower given).
    std::function<bool()> onBattery;
    // Where delayed releases wait (null: the main run loop).
    std::shared_ptr<ns::RunLoop> loop;
    // Where the lines go (empty: the application log, level 15).
    std::function<void(const std::string&)> log;
};

// The policy alone (the controller's is set from it).
VLTaskSystemSleepController::Policy VLAgentSleepPolicy(KTPower& power, VLAgentSleepEnvironment environment);
std::shared_ptr<VLTaskSystemSleepController> VLMakeAgentSleepController(KTPower& power,
                                                                        VLAgentSleepEnvironment environment);

} // namespace vigilor
