/*
 * Builds the agent's sleep guard policy by filling in missing environment functions and deciding,
 * at each suspension, how long the inhibitor stays.
 */
#include "agent/agent_sleep_controller.h"

#include "base/system_idle.h"
#include "platform/foundation/user_defaults.h"
#include "trace/app_log.h"

namespace vigilor {

VLTaskSystemSleepController::Policy VLAgentSleepPolicy(KTPower& power, VLAgentSleepEnvironment env)
{
    if (!env.idleFor) env.idleFor = [](double seconds) { return KTSystemIdle::hasSystemBeenIdleFor(seconds); };
    // Holds power by reference, so it has to outlive the policy.
    if (!env.onBattery) env.onBattery = [&power] { return power.isMachineOnBatteryPower(); };
    VLTaskSystemSleepController::Policy policy;
    policy.idleSleepOnly = true;
    policy.loop = env.loop;
    policy.log = env.log ? env.log : [](const std::string& line) { VLLog(15, "%s", line.c_str()); };
    policy.holdAfterSuspend = [env](const VLTask& task) -> std::optional<double> {
        // Read at every suspension, so a changed setting counts from the next one. With the
        // fallback of 309 the hold lasts 618 seconds; zero or less turns holding off.
        const auto period = static_cast<double>(env.defaults ? env.defaults->integerForKey(kVLIdlePeriodKey, 309) : 309);
        if (period <= 0) return std::nullopt;
        if (!env.idleFor(period) || env.onBattery() || !task.canRun()) return std::nullopt;
        return 2 * period;
    };
    return policy;
}

std::shared_ptr<VLTaskSystemSleepController> VLMakeAgentSleepController(KTPower& power, VLAgentSleepEnvironment env)
{
    auto controller = VLTaskSystemSleepController::create(power);
    controller->setPolicy(VLAgentSleepPolicy(power, std::move(env)));
    return controller;
}

} // namespace vigilor
