/*
 * Finds the web service's origin: an override held in memory wins, and otherwise the host is read
 * anew from the user defaults at each call. A mutex guards the override, which is handed out as a
 * copy.
 */
#include "appframework/service_host.h"

#include "platform/foundation/user_defaults.h"

#include <mutex>

namespace {
std::mutex overrideMutex;
std::optional<KTServiceOrigin> overrideOrigin;
} // namespace

KTServiceOrigin KTServiceOriginFromDefaults(const ns::UserDefaults& defaults)
{
    KTServiceOrigin origin;
    // A missing key gives an empty host, which means no service.
    origin.host = defaults.stringForKey(KTServiceHostDefaultsKey).value_or(std::string());
    return origin;
}

KTServiceOrigin KTServiceOriginSetting()
{
    {
        std::lock_guard lock(overrideMutex);
        if (overrideOrigin)
            return *overrideOrigin;
    }
    auto defaults = ns::UserDefaults::standardUserDefaults();
    return defaults ? KTServiceOriginFromDefaults(*defaults) : KTServiceOrigin{};
}

void KTSetServiceOriginOverride(std::optional<KTServiceOrigin> origin)
{
    std::lock_guard lock(overrideMutex);
    overrideOrigin = std::move(origin);
}

std::optional<KTServiceOrigin> KTServiceOriginOverride()
{
    std::lock_guard lock(overrideMutex);
    return overrideOrigin;
}
