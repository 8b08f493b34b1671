// Test support: the agent's task controller on a manual clock, with fixed
// answers for the machine (light load, four cores, no sleep timer, mains
// power) and the idleness the test's source gives.
//
//   AgentControllerRig rig(idle);
//   auto env = rig.environment(defaults, procFolder);
//   env.media = table.get();
//   auto controller = vigilor::VLAgentTaskController::create(env);
//   rig.clock->advance(60s); rig.turn();
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent/agent_task_controller.h"
#include "base/system_idle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"

namespace vltest {

struct AgentControllerRig {
    explicit AgentControllerRig(std::shared_ptr<KTIdleTimeSource> idleSource) : idle(std::move(idleSource))
    {
        KTSystemIdle::Environment idleEnv;
        idleEnv.idleTime = idle;
        idleEnv.mainLoop = loop;
        idleEnv.tapLoop = tapLoop;
        idleMonitor = KTSystemIdle::create(idleEnv);
    }
    vigilor::VLAgentTaskController::Environment environment(std::shared_ptr<ns::UserDefaults> defaults,
                                                            const std::string& procRoot) const
    {
        vigilor::VLAgentTaskController::Environment env;
        env.defaults = std::move(defaults);
        env.loop = loop;
        env.idleTime = idle;
        env.idleMonitor = idleMonitor.get();
        env.loadAverage = [] { return std::optional<double>(0.1); };
        env.physicalCPUCount = [] { return 4u; };
        env.availableCPUCount = [] { return 4u; };
        env.machineSleepTimer = [] { return 0u; };
        env.onBattery = [] { return false; };
        env.procRoot = procRoot;
        env.terminateApplication = [] {};
        return env;
    }
    // One pass of the controller's loop and of the idle monitor's.
    void turn()
    {
        using namespace std::chrono_literals;
        for (int i = 0; i < 3; ++i) {
            loop->runOnce(0ns);
            tapLoop->runOnce(0ns);
        }
    }

    std::shared_ptr<KTIdleTimeSource> idle;
    std::shared_ptr<ns::ManualClock> clock = ns::ManualClock::create();
    std::shared_ptr<ns::RunLoop> loop = ns::RunLoop::create(clock);
    std::shared_ptr<ns::RunLoop> tapLoop = ns::RunLoop::create(clock);
    std::shared_ptr<KTSystemIdle> idleMonitor;
};

} // namespace vltest
