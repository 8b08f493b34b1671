// The agent's analytics bridge: the application's one analytics client
// (app/analytics_controller.h), fed by the agent's tasks — their run,
// finish, resume and suspend and the events they post — and the quit
// event, switched by the agent's own "AAEnabled" (registered NO, copied
// from the main application's settings): nothing is sent before the user
// opts in.
//
//   auto analytics = velmora::VLAnalyticsController::sharedController(
//       vigilor::VLAgentAnalyticsEnvironment(domains.agent));
#pragma once

#include <memory>

#include "app/analytics_controller.h"

namespace vigilor {

// The standard environment with the agent's domain and the tasks' events.
velmora::VLAnalyticsController::Environment VLAgentAnalyticsEnvironment(std::shared_ptr<ns::UserDefaults> agentDefaults);

} // namespace vigilor
