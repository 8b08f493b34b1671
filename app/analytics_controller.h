// VLAnalyticsController: the application's one usage-analytics client and
// the bridge from the tool and task notifications to its events.
//
//   VLAnalyticsController::sharedController();          // at launch ("AA")
//   VLAnalyticsController::addEvent("menu_open_url", {{"url", "help"}});
//
// What leaves the machine:
//   - nothing while the build names no analytics host
//     (VELMORA_ANALYTICS_HOST, empty by default); the user's "KTServiceHost"
//     replaces a host the build names, never an empty one;
//   - nothing before the user opts in: the client is made with the value of
//     "AAEnabled" (registered NO), so not even its first event is posted
//     while that is off; a change of the setting switches it (on sends
//     "analytics_enabled", off "analytics_disabled" and then stops);
//   - tool and task events go only while "AAEnabled" is on, the quit event
//     too;
//   - a "disk" property holds only the medium's connection, its kind
//     (SSD, HDD, Fusion), a size class and the file-system type: never its
//     name, mount point or serial number; "err_info" has the names and
//     identifiers of the known media replaced, and the client leaves out
//     every string value that holds a "/".
//
// Notifications observed on the default centre (main thread):
//   NSApplicationWillTerminateNotification  the quit event (once)
//   VLTaskAnalyticsEvent                    one event, "AAEnabled" on
//   VLToolOperationDidStart/FinishNotification  "task_run" / "task_stop"
//                                           through VLTask::postAnalyticsEvent
//     (or, for the agent, VLTaskDidRun/DidFinish/DidResume/DidSuspend of
//     any task: the same events, "resume" and "suspend" marked)
//   NSUserDefaultsDidChangeNotification     of the defaults: "AAEnabled"
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "appframework/app_analytics.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"

class KTMedia;
class VLTask;

namespace ns {
class UserDefaults;
}

namespace velmora {

// The tool pages' notifications (app/presentation/tool_view_controller.h
// names them for the pages).
inline constexpr char VLAnalyticsToolDidStart[] = "VLToolOperationDidStartNotification";
inline constexpr char VLAnalyticsToolDidFinish[] = "VLToolOperationDidFinishNotification";

// The host the analytics go to: empty when the build names none; else the
// service setting's host when that is set, else the build's.
std::string VLAnalyticsHost(const std::string& buildHost, const std::string& serviceSettingHost);

// The properties as JSON: null for none or an empty dictionary, and for
// values JSON cannot hold (data, dates, non-finite numbers), after the
// warning "JSON serialization failure: %@".
nlohmann::json VLAnalyticsParamsToJSON(const ns::Dict& params);

// What analytics may know of a medium (see the top).
ns::Dict VLAnalyticsDiskDescription(const std::shared_ptr<KTMedia>& media);
// "≤ 64 GB"-style size classes: the smallest power of two of gigabytes (at
// least 1) that holds the size; "unknown" for 0.
std::string VLAnalyticsSizeClass(std::uint64_t bytes);

class VLAnalyticsController : public std::enable_shared_from_this<VLAnalyticsController> {
public:
    struct Environment {
        std::shared_ptr<ns::UserDefaults> defaults;     // "AAEnabled" lives here
        KT::Analytics::AppAnalytics::Options options;   // host, scheme, clock
        // The medium of a tool page's "item" (a kernel name); null: none.
        std::function<std::shared_ptr<KTMedia>(const std::string& bsdName)> mediaNamed;
        // Every medium known now, whose names and identifiers error texts
        // must not carry.
        std::function<std::vector<std::shared_ptr<KTMedia>>()> allMedia;
        // What the events come from: the tool pages' start and finish
        // (the main application), or the tasks' run, finish, resume and
        // suspend (the agent, whose scheduled tasks have no page).
        enum class Source { toolPages, tasks };
        Source source = Source::toolPages;
    };
    // The standard environment: the application's defaults, the build's
    // host, the disk model's media.
    static Environment standardEnvironment();

    // The one controller of the process, made on first use with the
    // standard environment.
    static std::shared_ptr<VLAnalyticsController> sharedController();
    // The one controller of the process, made with environment when there
    // is none yet (the agent's, whose settings are its own domain).
    static std::shared_ptr<VLAnalyticsController> sharedController(Environment environment);
    // A controller of its own (tests); it becomes the current client.
    static std::shared_ptr<VLAnalyticsController> create(Environment environment);
    ~VLAnalyticsController();
    VLAnalyticsController(const VLAnalyticsController&) = delete;
    VLAnalyticsController& operator=(const VLAnalyticsController&) = delete;

    KT::Analytics::AppAnalytics& appAnalytics() const { return *client_; }

    // Hands the event to the shared client, whose switch decides; not gated
    // by "AAEnabled" itself.
    static void addEvent(const std::string& name, const ns::Dict& params = {});
    void addEventToClient(const std::string& name, const ns::Dict& params);

    // The handlers (each also reached through its notification).
    void observationDidReceiveChange();
    void applicationWillTerminate();
    void taskAnalyticsEvent(const ns::Notification& notification);
    void toolDidStart(const ns::Notification& notification);
    void toolDidFinish(const ns::Notification& notification);
    // For callers that hand task notifications over (object: the task).
    void taskDidRun(const ns::Notification& notification);
    void taskDidFinish(const ns::Notification& notification);
    void taskDidResume(const ns::Notification& notification);
    void taskDidSuspend(const ns::Notification& notification);

private:
    explicit VLAnalyticsController(Environment environment);
    void start();
    bool enabled() const;
    void toolEvent(const ns::Notification& notification, const char* event);
    void taskEvent(const std::shared_ptr<VLTask>& task, const char* event, const char* flag);
    std::string scrubbed(const std::string& text) const;

    Environment environment_;
    std::unique_ptr<KT::Analytics::AppAnalytics> client_;
    bool lastEnabled_ = false;
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
    ns::NotificationCenter::ObserverToken terminateToken_;
};

} // namespace velmora
