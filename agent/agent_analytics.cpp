/*
 * Starts from the standard analytics environment and replaces two entries: the defaults it uses
 * and the source of its events.
 */
#include "agent/agent_analytics.h"

namespace vigilor {

velmora::VLAnalyticsController::Environment VLAgentAnalyticsEnvironment(std::shared_ptr<ns::UserDefaults> agentDefaults)
{
    auto environment = velmora::VLAnalyticsController::standardEnvironment();
    environment.defaults = std::move(agentDefaults);
    environment.source = velmora::VLAnalyticsController::Environment::Source::tasks;
    return environment;
}

} // namespace vigilor
