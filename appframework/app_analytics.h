// KT::Analytics::AppAnalytics: the application's usage-analytics client.
//
//   auto options = KT::Analytics::AppAnalytics::optionsFromDefaults(*defaults);
//   auto client = std::make_unique<KT::Analytics::AppAnalytics>("velmora",
//       KT::Analytics::userOptedIn(*defaults), options);
//   KT::Analytics::AppAnalytics::current.exchange(client.get());
//   client->addLaunchEvent();
//   client->addEvent("scan_done", {{"blocks", 1024}}, KT::Analytics::AppAnalytics::Async);
//
// Every event is written as one line "[event] <name> <properties>" to the
// text log (KT::log); while enabled it is also posted, as a form with the
// fields "project" and "properties" (a compact JSON document with the event,
// its index, its date and the platform descriptor), to
// <scheme>://<host>/api/app_analytics/api.php. The server's answer may name
// another URL ("posturl") for the later events of the process.
//
// What leaves the machine is kept small and anonymous:
// - nothing is posted until the user opts in (the "AAEnabled" setting is
//   off until set), nor while the service host setting is empty (its
//   default), nor after setEnabled(false) (whose "analytics_disabled" is
//   logged only);
// - a redirect ("posturl") is accepted only on the configured host and
//   scheme, and HTTP redirect answers are not followed (a 3xx is a failed
//   post), so events reach no other host;
// - posted properties carry no text that names a file: string values that
//   hold a path separator are left out of the post (the local log line
//   keeps them); the descriptor holds the anonymous machine identifier and
//   the model name, never a hardware serial number;
// - events kept while no text logger is installed are bounded
//   (kPendingLimit); the ones beyond are counted and the count is logged.
//
// Event dates and the launch event's clock report come from a clock source
// (the reference clock of the process once it has one; the system clock
// with no reference by default).
#pragma once

#include "appframework/service_host.h"

#include <nlohmann/json_fwd.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace ns {
class UserDefaults;
}

namespace KT::Analytics {

// The setting that turns analytics on; absent means off.
inline constexpr char kEnabledDefaultsKey[] = "AAEnabled";
// The setting that names the service host (the maker's service, shared
// with the other web requests of the application).
inline constexpr const char* kServiceHostDefaultsKey = KTServiceHostDefaultsKey;

// True only when the user turned analytics on.
bool userOptedIn(const ns::UserDefaults& defaults);

class AppAnalytics {
public:
    struct Event {
        std::string name;
        std::shared_ptr<const nlohmann::json> properties;
    };

    enum AddFlags : unsigned {
        Async = 1,          // post without waiting for the answer
        OmitLoggedProps = 2 // keep the properties out of the local log line
    };

    // Where event dates come from. now_us: microseconds since 1970 UTC;
    // offset_us: how far the reference is ahead of the system clock;
    // has_reference: whether a current reference is held; obtain_reference:
    // asks for one (called by the constructor).
    struct ClockSource {
        std::function<std::int64_t()> now_us;
        std::function<std::int64_t()> offset_us;
        std::function<bool()> has_reference;
        std::function<void()> obtain_reference;
    };
    // The system clock, no reference.
    static ClockSource systemClock();

    struct Options {
        std::string host;             // empty: nothing is posted
        std::string scheme = "https"; // tests use "http" against a loopback server
        ClockSource clock = systemClock();
    };
    // The host of the service setting; everything else as default.
    static Options optionsFromDefaults(const ns::UserDefaults& defaults);

    static constexpr std::size_t kPendingLimit = 256;
    static constexpr char kPath[] = "/api/app_analytics/api.php";

    AppAnalytics(std::string project, bool enabled);
    AppAnalytics(std::string project, bool enabled, Options options);
    ~AppAnalytics();
    AppAnalytics(const AppAnalytics&) = delete;
    AppAnalytics& operator=(const AppAnalytics&) = delete;

    // Never throws for network or server failures.
    void addEvent(const std::string& name, const nlohmann::json& properties, unsigned flags);
    void setEnabled(bool on);
    bool enabled() const noexcept { return enabled_.load(); }
    void addLaunchEvent();
    void addQuitEvent();
    void addMenuEvent(const std::string& item, const nlohmann::json& properties);

    // The platform descriptor, compact JSON text.
    std::string descriptorText() const;
    // The URL posts go to now (empty while no host is set).
    std::string postURL() const;
    // The URL the server named, empty until it names one.
    std::string redirectURL() const;

    // The client the owner registered; completions of another client do
    // nothing.
    static std::atomic<AppAnalytics*> current;

    // Internal steps, public for the owner's tests.
    std::string processResponse(std::int32_t status, const std::string* body, int errorCode,
                                const std::string& errorMessage);
    void setRedirectURL(const std::string& url);

private:
    struct State;
    void logEvent(const std::string& name, const nlohmann::json* properties); // mutex held
    bool acceptableRedirect(const std::string& url) const;

    const std::unique_ptr<State> state_;
    std::atomic<bool> enabled_;
    std::atomic<std::int64_t> eventCounter_{0};
};

} // namespace KT::Analytics
