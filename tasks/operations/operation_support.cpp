#include "tasks/operations/operation_support.h"

#include <mutex>

#include "appframework/application.h"
#include "platform/foundation/user_defaults.h"

namespace {

std::mutex defaultsMutex;
std::shared_ptr<ns::UserDefaults> defaultsOverride;

} // namespace

std::shared_ptr<ns::UserDefaults> VLOperationDefaults()
{
    std::lock_guard lock(defaultsMutex);
    return defaultsOverride ? defaultsOverride : ns::UserDefaults::standardUserDefaults();
}

void VLSetOperationDefaults(std::shared_ptr<ns::UserDefaults> defaults)
{
    std::lock_guard lock(defaultsMutex);
    defaultsOverride = std::move(defaults);
}

std::string VLSingleUserDots(std::string text)
{
    if (!KTApplication::minimalSystem()) return text;
    const std::string ellipsis = "…";
    if (const auto at = text.rfind(ellipsis); at != std::string::npos) text.replace(at, ellipsis.size(), "...");
    return text;
}
