/*
 * Turns tool and task notifications into usage-analytics events for a single client. The tool and
 * task handlers do not call the client themselves: they build a reduced set of properties and post
 * through VLTask, while taskAnalyticsEvent passes a VLTaskAnalyticsEvent notification to the
 * client once the opt-in is checked. One instance per process, guarded by a mutex, serves the
 * static addEvent, which does nothing until a sharedController call has made it. Construction
 * takes two steps, because start registers observers through weak references and needs the
 * shared_ptr that create makes first.
 */
#include "app/analytics_controller.h"

#include <cmath>
#include <mutex>
#include <stdexcept>

#include "app/media_identifiers.h"
#include "appframework/application.h"
#include "appframework/service_host.h"
#include "base/utilities.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/media_provider.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task.h"
#include "uikit/support/media_description.h"

#ifndef VELMORA_ANALYTICS_HOST
#define VELMORA_ANALYTICS_HOST ""
#endif

namespace velmora {

namespace {

constexpr char kToolIDKey[] = "toolID";
constexpr char kItemKey[] = "item";
constexpr char kErrorKey[] = "error";
constexpr char kCancelledKey[] = "cancelled";

// Guards the sharedInstance pointer only, not the controller's own members.
std::mutex sharedMutex;
std::shared_ptr<VLAnalyticsController> sharedInstance;

// False when the value holds something JSON cannot.
bool toJSON(const ns::Value& value, nlohmann::json& out)
{
    // The recursion stops at the first element it cannot convert, so one date deep inside a
    // dictionary fails the whole conversion. By then out may be partly filled and must not be
    // used.
    switch (value.type()) {
    case ns::Value::Type::Null: out = nullptr; return true;
    case ns::Value::Type::Boolean: out = *value.boolean(); return true;
    case ns::Value::Type::Integer:
        if (value.isLargeUnsigned())
            out = *value.uint64();
        else
            out = *value.int64();
        return true;
    case ns::Value::Type::Real: {
        const double d = *value.real();
        // JSON has no form for NaN or infinity, and nlohmann would write them as null, so they are
        // refused here.
        if (!std::isfinite(d)) return false;
        out = d;
        return true;
    }
    case ns::Value::Type::String: out = *value.stringPtr(); return true;
    case ns::Value::Type::Array: {
        out = nlohmann::json::array();
        for (const auto& element : *value.arrayPtr()) {
            nlohmann::json item;
            if (!toJSON(element, item)) return false;
            out.push_back(std::move(item));
        }
        return true;
    }
    case ns::Value::Type::Dict: {
        out = nlohmann::json::object();
        for (const auto& [key, element] : *value.dictPtr()) {
            nlohmann::json item;
            if (!toJSON(element, item)) return false;
            out[key] = std::move(item);
        }
        return true;
    }
    case ns::Value::Type::Data:
    case ns::Value::Type::Date: return false;
    }
    return false;
}

} // namespace

std::string VLAnalyticsHost(const std::string& buildHost, const std::string& serviceSettingHost)
{
    if (buildHost.empty()) return {};
    return serviceSettingHost.empty() ? buildHost : serviceSettingHost;
}

nlohmann::json VLAnalyticsParamsToJSON(const ns::Dict& params)
{
    if (params.empty()) return nullptr;
    nlohmann::json out;
    // A failed conversion costs the event its properties, not the event itself: the callers in
    // this class hand the null on to the client.
    if (!toJSON(ns::Value(params), out)) {
        KTLogWarning("JSON serialization failure: %s", ns::Value(params).description().c_str());
        return nullptr;
    }
    return out;
}

// Gigabytes are decimal here while the classes double. Exactly 64,000,000,000 bytes gives "<= 64
// GB" and one byte more gives "<= 128 GB"; 1,500,000,000,000 bytes passes 1024 and stops at 2048,
// which reads "<= 2 TB".
std::string VLAnalyticsSizeClass(std::uint64_t bytes)
{
    if (bytes == 0) return "unknown";
    constexpr std::uint64_t gigabyte = 1000ull * 1000 * 1000;
    std::uint64_t classGB = 1;
    while (classGB < (1ull << 40) && classGB * gigabyte < bytes) classGB *= 2;
    if (classGB >= 1024 && classGB % 1024 == 0) return "<= " + std::to_string(classGB / 1024) + " TB";
    return "<= " + std::to_string(classGB) + " GB";
}

ns::Dict VLAnalyticsDiskDescription(const std::shared_ptr<KTMedia>& media)
{
    const ns::Dict full = KTMediaDescriptionDictionary(media);
    ns::Dict disk;
    // This is an allow-list: a key added to the full description later stays out of the events
    // until it is named here. A key the description lacks is left out. The medium itself must not
    // be null, as its size is read below.
    for (const char* key : {"connection", "medium", "filesystem"})
        if (const ns::Value* value = full.find(key)) disk.set(key, *value);
    disk.set("size_class", VLAnalyticsSizeClass(media->deviceSize()));
    return disk;
}

// --- the controller ---------------------------------------------------------------------

VLAnalyticsController::Environment VLAnalyticsController::standardEnvironment()
{
    Environment environment;
    environment.defaults = ns::UserDefaults::standardUserDefaults();
    environment.options.host = VLAnalyticsHost(VELMORA_ANALYTICS_HOST, KTServiceOriginSetting().host);
    // The disk model is asked only when an event needs it: the controller is
    // made before the launch sets the model's options.
    environment.mediaNamed = [](const std::string& name) -> std::shared_ptr<KTMedia> {
        auto provider = KTMediaController::mediaProvider();
        return provider ? provider->mediaWithBSDName(name) : nullptr;
    };
    environment.allMedia = [] {
        auto provider = KTMediaController::mediaProvider();
        return provider ? provider->media() : KTMediaList{};
    };
    return environment;
}

std::shared_ptr<VLAnalyticsController> VLAnalyticsController::sharedController()
{
    // The controller is made with the lock held, so two threads asking at once get the same one.
    // Nothing reached from create may call sharedController or addEvent, since std::mutex is not
    // recursive and the thread would block on itself.
    std::lock_guard lock(sharedMutex);
    if (!sharedInstance) sharedInstance = create(standardEnvironment());
    return sharedInstance;
}

std::shared_ptr<VLAnalyticsController> VLAnalyticsController::sharedController(Environment environment)
{
    std::lock_guard lock(sharedMutex);
    // The environment is dropped without notice when a controller exists already, so a process
    // with its own settings has to make this call before anything uses the overload without
    // arguments.
    if (!sharedInstance) sharedInstance = create(std::move(environment));
    return sharedInstance;
}

std::shared_ptr<VLAnalyticsController> VLAnalyticsController::create(Environment environment)
{
    // The constructor is private, which rules out make_shared. The pointer must own the object
    // before start runs, or weak_from_this there would give an empty reference and no handler
    // would ever fire.
    std::shared_ptr<VLAnalyticsController> controller(new VLAnalyticsController(std::move(environment)));
    controller->start();
    return controller;
}

VLAnalyticsController::VLAnalyticsController(Environment environment) : environment_(std::move(environment)) {}

VLAnalyticsController::~VLAnalyticsController()
{
    auto& centre = ns::NotificationCenter::defaultCenter();
    for (const auto& token : tokens_) centre.removeObserver(token);
    if (terminateToken_) centre.removeObserver(terminateToken_);
    KT::Analytics::AppAnalytics* self = client_.get();
    // The current client is cleared only if it is still this one. When a second controller has
    // stored its client since, the exchange fails and that client stays current.
    KT::Analytics::AppAnalytics::current.compare_exchange_strong(self, nullptr);
}

bool VLAnalyticsController::enabled() const
{
    // Without defaults the answer is no, so such a controller never counts as opted in.
    return environment_.defaults && KT::Analytics::userOptedIn(*environment_.defaults);
}

void VLAnalyticsController::start()
{
    // The client knows the user's answer before its first event: with
    // "AAEnabled" off nothing at all is posted.
    lastEnabled_ = enabled();
    // The client exists before any observer is added, because the handlers use client_ without
    // checking it.
    client_ = std::make_unique<KT::Analytics::AppAnalytics>("velmora", lastEnabled_, environment_.options);
    KT::Analytics::AppAnalytics::current.store(client_.get());

    // The notification centre keeps these closures. A strong reference in them would keep the
    // controller alive and its destructor, which removes the observers, would not run. Locking
    // also holds the controller for the length of a handler call.
    std::weak_ptr<VLAnalyticsController> weak = weak_from_this();
    auto& centre = ns::NotificationCenter::defaultCenter();
    auto on = [weak](void (VLAnalyticsController::*handler)(const ns::Notification&)) {
        return [weak, handler](const ns::Notification& n) {
            if (auto me = weak.lock()) ((*me).*handler)(n);
        };
    };
    // Kept apart from tokens_ because applicationWillTerminate removes this observer alone and
    // uses the token as its "not yet done" mark.
    terminateToken_ = centre.addObserver(NSApplicationWillTerminateNotification, nullptr, nullptr,
                                         [weak](const ns::Notification&) {
                                             if (auto me = weak.lock()) me->applicationWillTerminate();
                                         });
    tokens_.push_back(centre.addObserver(VLTaskAnalyticsEvent, nullptr, nullptr, on(&VLAnalyticsController::taskAnalyticsEvent)));
    // Either the tasks or the tool pages are observed, never both, so work announced by both is
    // not reported twice.
    if (environment_.source == Environment::Source::tasks) {
        tokens_.push_back(centre.addObserver(VLTaskDidRun, nullptr, nullptr, on(&VLAnalyticsController::taskDidRun)));
        tokens_.push_back(centre.addObserver(VLTaskDidFinish, nullptr, nullptr, on(&VLAnalyticsController::taskDidFinish)));
        tokens_.push_back(centre.addObserver(VLTaskDidResume, nullptr, nullptr, on(&VLAnalyticsController::taskDidResume)));
        tokens_.push_back(centre.addObserver(VLTaskDidSuspend, nullptr, nullptr, on(&VLAnalyticsController::taskDidSuspend)));
    } else {
        tokens_.push_back(centre.addObserver(VLAnalyticsToolDidStart, nullptr, nullptr, on(&VLAnalyticsController::toolDidStart)));
        tokens_.push_back(centre.addObserver(VLAnalyticsToolDidFinish, nullptr, nullptr, on(&VLAnalyticsController::toolDidFinish)));
    }
    if (environment_.defaults)
        tokens_.push_back(centre.addObserver(ns::NSUserDefaultsDidChangeNotification, environment_.defaults.get(),
                                             nullptr, [weak](const ns::Notification&) {
                                                 if (auto me = weak.lock()) me->observationDidReceiveChange();
                                             }));
}

void VLAnalyticsController::addEvent(const std::string& name, const ns::Dict& params)
{
    std::shared_ptr<VLAnalyticsController> controller;
    {
        // The pointer is copied under the lock and used after it is released, so handing over an
        // event does not hold up other callers and the controller cannot vanish meanwhile.
        std::lock_guard lock(sharedMutex);
        controller = sharedInstance;
    }
    if (controller) controller->addEventToClient(name, params);
}

void VLAnalyticsController::addEventToClient(const std::string& name, const ns::Dict& params)
{
    client_->addEvent(name, VLAnalyticsParamsToJSON(params), KT::Analytics::AppAnalytics::Async);
}

void VLAnalyticsController::observationDidReceiveChange()
{
    const bool now = enabled();
    // The notification does not say which key changed, so the last answer is compared. With
    // lastEnabled_ false, a change elsewhere returns here; turning the opt-in on gives true
    // against false and switches the client once.
    if (now == lastEnabled_) return; // another setting changed
    lastEnabled_ = now;
    client_->setEnabled(now);
}

void VLAnalyticsController::applicationWillTerminate()
{
    // An empty token means this has already run, whether through the notification or a direct
    // call. The token is cleared before the opt-in is looked at, so a first call with it off uses
    // up the only chance for a quit event.
    if (!terminateToken_) return;
    ns::NotificationCenter::defaultCenter().removeObserver(terminateToken_);
    terminateToken_ = {};
    if (enabled()) client_->addQuitEvent();
}

void VLAnalyticsController::taskAnalyticsEvent(const ns::Notification& notification)
{
    if (!enabled()) return;
    const ns::Dict& info = notification.userInfo();
    const std::string name = info.string(VLTaskAnalyticsEventIDKey).value_or(std::string());
    // An event without a name is dropped, while missing properties merely become an empty
    // dictionary, which is sent as null.
    if (name.empty()) return;
    const ns::Dict params = info.dict(VLTaskAnalyticsEventInfoKey).value_or(ns::Dict{});
    client_->addEvent(name, VLAnalyticsParamsToJSON(params), KT::Analytics::AppAnalytics::Async);
}

std::string VLAnalyticsController::scrubbed(const std::string& text) const
{
    // The words are gathered anew at each call, so media attached since launch are covered too.
    // Without an allMedia function the text comes back unchanged.
    if (!environment_.allMedia) return text;
    return VLRedactWords(text, VLMediaIdentifyingWords(environment_.allMedia(), true), "…");
}

void VLAnalyticsController::toolEvent(const ns::Notification& notification, const char* event)
{
    const ns::Dict& info = notification.userInfo();
    ns::Dict params;
    if (const auto item = info.string(kItemKey); item && !item->empty()) {
        std::shared_ptr<KTMedia> media;
        // An item with a slash is a path and is not looked up as a kernel name. So "sda1" gives
        // "disk" if the model knows it, "/home/x" gives a "paths" count of 1, and an unknown name
        // without a slash adds neither.
        if (item->find('/') == std::string::npos && environment_.mediaNamed) media = environment_.mediaNamed(*item);
        if (media)
            params.set("disk", VLAnalyticsDiskDescription(media));
        else if ((*item)[0] == '/')
            params.set("paths", ns::Dict{{"count", 1}});
    }
    if (const auto error = info.string(kErrorKey); error && !error->empty()) params.set("err_info", scrubbed(*error));
    if (const ns::Value* cancelled = info.find(kCancelledKey)) params.set("canceled", *cancelled);
    try {
        // A notification without a tool ID passes an empty string. An invalid_argument from the
        // call is logged here rather than thrown through the notification centre into whoever
        // posted.
        VLTask::postAnalyticsEvent(event, info.string(kToolIDKey).value_or(std::string()), params);
    } catch (const std::invalid_argument& e) {
        KTLogWarning("analytics: %s", e.what());
    }
}

void VLAnalyticsController::toolDidStart(const ns::Notification& notification) { toolEvent(notification, "task_run"); }

void VLAnalyticsController::toolDidFinish(const ns::Notification& notification) { toolEvent(notification, "task_stop"); }

void VLAnalyticsController::taskEvent(const std::shared_ptr<VLTask>& task, const char* event, const char* flag)
{
    // The notification's object may be absent or of another type, so the task can be null; tasks
    // without a tool ID and low-impact ones are not reported.
    if (!task || task->toolID().empty() || task->isLowImpact()) return;
    ns::Dict params;
    if (const auto& media = task->media())
        params.set("disk", VLAnalyticsDiskDescription(media));
    else if (!task->paths().empty())
        params.set("paths", ns::Dict{{"count", static_cast<std::int64_t>(task->paths().size())}});
    if (const std::string error = task->lastErrorInfo(); !error.empty()) params.set("err_info", scrubbed(error));
    if (flag) params.set(flag, true);
    task->postAnalyticsEvent(event, params);
}

void VLAnalyticsController::taskDidRun(const ns::Notification& n) { taskEvent(n.objectAs<VLTask>(), "task_run", nullptr); }

void VLAnalyticsController::taskDidFinish(const ns::Notification& n) { taskEvent(n.objectAs<VLTask>(), "task_stop", nullptr); }

// Resuming shares the event name with a fresh run; only the property "resume": true tells them
// apart, as "suspend" does for a stop.
void VLAnalyticsController::taskDidResume(const ns::Notification& n) { taskEvent(n.objectAs<VLTask>(), "task_run", "resume"); }

void VLAnalyticsController::taskDidSuspend(const ns::Notification& n) { taskEvent(n.objectAs<VLTask>(), "task_stop", "suspend"); }

} // namespace velmora
