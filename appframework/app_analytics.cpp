/*
 * Writes each event to the log and, when the user has opted in and a host is configured, posts it
 * to the service as a form field of JSON. Events that arrive before the log is open wait in a
 * bounded list, which the next addEvent after that writes out first. An answer may name a new
 * address, which goes from processResponse through setRedirectURL and is used by later posts. One
 * mutex guards the waiting list and that address, and it is released before any network call. Late
 * asynchronous answers go through a shared LifeGuard, so that they cannot reach a destroyed
 * client.
 */
#include "appframework/app_analytics.h"

#include "appframework/build_info.h"
#include "appframework/bundle_info.h"
#include "base/http.h"
#include "base/machine_id.h"
#include "base/system_checks.h"
#include "base/text_log.h"
#include "platform/foundation/user_defaults.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <nlohmann/json.hpp>

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace KT::Analytics {

using json = nlohmann::json;

std::atomic<AppAnalytics*> AppAnalytics::current{nullptr};

bool userOptedIn(const ns::UserDefaults& defaults)
{
    return defaults.boolForKey(kEnabledDefaultsKey, false);
}

namespace {

std::string compact(const json& value)
{
    // Invalid UTF-8 in a caller's text must not make addEvent throw.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void warnSystemValue(const char* call, const char* name, int error)
{
    KT::log::write(KT::log::level_warning, "%s: %s failed: %d", call, name, error);
}

json buildDescriptor()
{
    json d = json::object();
    // The descriptor is built once per client, so this id ties together the events posted by one
    // client.
    d["id"] = KT::uuid_string(KT::uuid_generate());
    // The copied string belongs to this function and must be freed; the fallback string is only
    // read.
    if (char* id = KTCopyAnonymousMachineIDCString()) {
        d["machine_id"] = std::string(id);
        std::free(id);
    } else {
        d["machine_id"] = std::string(KTFallbackMachineIDCString());
    }
    d["app"] = std::string(KTAppProductName());
    d["version"] = std::string(KTAppVersion());
    d["build"] = std::string(KTAppBuildNumber());
    d["build_id"] = std::string(KTAppSourceRevision());
    d["platform"] = "linux";
    struct utsname names {};
    d["arch"] = ::uname(&names) == 0 ? std::string(names.machine) : std::string("x86_64");
    d["osvers"] = KT::os_version_string();

    std::uint64_t memory = 0;
    struct sysinfo info {};
    // totalram counts units of mem_unit bytes: 4194304 units of 4096 are 17179869184 bytes. The
    // cast comes first so that the product is made in 64 bits. On failure the memory is sent as 0.
    if (::sysinfo(&info) == 0)
        memory = static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
    else
        warnSystemValue("sysinfo", "totalram", errno);
    std::int32_t ncpu = 0;
    // sysconf can return -1 without setting errno, so it is cleared first to keep an older error
    // out of the warning.
    errno = 0;
    long configured = ::sysconf(_SC_NPROCESSORS_CONF);
    if (configured > 0)
        ncpu = static_cast<std::int32_t>(configured);
    else
        warnSystemValue("sysconf", "_SC_NPROCESSORS_CONF", errno);
    d["hw"] = {{"model", KTHardwareModelString()}, {"memory", memory}, {"ncpu", ncpu}};
    d["env"] = {{"lang", KT::locale_value(KT::kLocaleLanguageCode)},
                {"country", KT::locale_value(KT::kLocaleCountryCode)}};
    d["debug"] = false;
    return d;
}

// A copy of the properties without text that could name a file: string
// values holding a path separator are dropped, in nested objects and arrays
// too.
json withoutPaths(const json& value)
{
    // The key goes together with its value: {"file": "/a/b", "n": 3} becomes {"n": 3}. Any slash
    // counts, so "1/2" is dropped as well.
    if (value.is_object()) {
        json out = json::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (it->is_string() && it->get_ref<const std::string&>().find('/') != std::string::npos)
                continue;
            out[it.key()] = withoutPaths(*it);
        }
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const auto& element : value) {
            // Dropping an element moves the later ones up: ["a/b", "c"] becomes ["c"].
            if (element.is_string() && element.get_ref<const std::string&>().find('/') != std::string::npos)
                continue;
            out.push_back(withoutPaths(element));
        }
        return out;
    }
    return value;
}

template <class... Args>
void traceRecord(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger())
        log->write(KT::trace::subsystems::analytics, 0, level, format, args...);
}

} // namespace

// Completions hold this, not the client: a client that is gone (tests make
// several) is never touched by a late answer.
struct LifeGuard {
    std::mutex mutex;
    bool alive = true;
};

// The project, options and descriptor are set in the constructor and only read afterwards, so they
// need no lock. The mutex guards pending, droppedPending and redirectURL; an empty redirectURL
// means that the configured host is used.
struct AppAnalytics::State {
    std::string project;
    Options options;
    json descriptor;
    std::string descriptorText;
    mutable std::mutex mutex;
    std::vector<Event> pending;
    std::uint64_t droppedPending = 0;
    std::string redirectURL;
    std::shared_ptr<LifeGuard> guard = std::make_shared<LifeGuard>();
};

AppAnalytics::ClockSource AppAnalytics::systemClock()
{
    ClockSource c;
    c.now_us = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    c.offset_us = [] { return std::int64_t{0}; };
    c.has_reference = [] { return false; };
    c.obtain_reference = [] {};
    return c;
}

AppAnalytics::Options AppAnalytics::optionsFromDefaults(const ns::UserDefaults& defaults)
{
    Options o;
    o.host = KTServiceOriginFromDefaults(defaults).host;
    return o;
}

AppAnalytics::AppAnalytics(std::string project, bool enabled) : AppAnalytics(std::move(project), enabled, Options{})
{
}

AppAnalytics::AppAnalytics(std::string project, bool enabled, Options options)
    : state_(std::make_unique<State>()), enabled_(enabled)
{
    // Must run before the options are moved into the state below, which takes the clock's
    // functions with them.
    if (options.clock.obtain_reference)
        options.clock.obtain_reference();
    state_->project = std::move(project);
    state_->options = std::move(options);
    state_->descriptor = buildDescriptor();
    state_->descriptorText = compact(state_->descriptor);
}

AppAnalytics::~AppAnalytics()
{
    // A completion holds this mutex for as long as it uses the client, so the destructor waits for
    // a running one. Later ones find alive false, and the guard itself lives on while a completion
    // holds it.
    std::lock_guard lock(state_->guard->mutex);
    state_->guard->alive = false;
    AppAnalytics* self = this;
    // Clears the pointer only if it still names this client, so that one installed since then
    // stays.
    current.compare_exchange_strong(self, nullptr);
}

std::string AppAnalytics::descriptorText() const
{
    return state_->descriptorText;
}

std::string AppAnalytics::postURL() const
{
    std::lock_guard lock(state_->mutex);
    if (!state_->redirectURL.empty())
        return state_->redirectURL;
    if (state_->options.host.empty())
        return {};
    return state_->options.scheme + "://" + state_->options.host + kPath;
}

std::string AppAnalytics::redirectURL() const
{
    std::lock_guard lock(state_->mutex);
    return state_->redirectURL;
}

// Changes the waiting list without locking, so the caller must hold the state's mutex, as addEvent
// does; taking it here again would deadlock. When the list is full the new event is only counted,
// so the oldest ones are kept. The properties are copied because the caller's object may be gone
// by the time they are written.
void AppAnalytics::logEvent(const std::string& name, const json* properties)
{
    if (!KT::log::installed_logger()) {
        if (state_->pending.size() < kPendingLimit)
            state_->pending.push_back(
                {name, properties ? std::make_shared<const json>(*properties) : nullptr});
        else
            ++state_->droppedPending;
        return;
    }
    std::string line = "[event] " + name;
    // Null, {} and [] add nothing to the line, but values such as 0 or false are printed.
    if (properties && !properties->is_null() &&
        !((properties->is_array() || properties->is_object()) && properties->empty())) {
        line += ' ';
        line += compact(*properties);
    }
    KT::log::write(KT::log::level_info, "%s", line.c_str());
}

void AppAnalytics::addEvent(const std::string& name, const json& properties, unsigned flags)
{
    const bool omitLogged = (flags & OmitLoggedProps) != 0;
    KT::net::request request;
    request.timeout = 10;
    request.cache = 0;
    // The address changes only through posturl in an answer, which acceptableRedirect checks
    // first.
    request.follow_redirects = false;
    {
        std::unique_lock lock(state_->mutex);
        // The first event after the log opens writes the session line, then the waiting events in
        // their order, so that they come before the new one.
        if ((!state_->pending.empty() || state_->droppedPending != 0) && KT::log::installed_logger()) {
            logEvent("session", &state_->descriptor);
            for (const auto& entry : state_->pending)
                logEvent(entry.name, omitLogged ? nullptr : entry.properties.get());
            state_->pending.clear();
            if (state_->droppedPending != 0)
                KT::log::write(KT::log::level_warning, "%s: %llu events dropped before the log was open",
                               "addEvent", static_cast<unsigned long long>(state_->droppedPending));
            state_->droppedPending = 0;
        }
        logEvent(name, omitLogged ? nullptr : &properties);
        // Placed after logging, so that a user who has not opted in still gets the event in the
        // local log.
        if (!enabled_.load())
            return;
        if (!state_->redirectURL.empty()) {
            request.url = state_->redirectURL;
            lock.unlock();
            traceRecord(7, "Using redirect URL");
        } else if (state_->options.host.empty()) {
            return; // no service configured: nothing leaves the machine
        } else {
            request.url = state_->options.scheme + "://" + state_->options.host + kPath;
        }
    }

    const std::int64_t index = eventCounter_.fetch_add(1);
    json document = json::object();
    document["session"] = state_->descriptor;
    document["event_name"] = name;
    document["event_index"] = index;
    const auto& clock = state_->options.clock;
    // Microseconds become milliseconds: 1700000000123456 is sent as 1700000000123.
    document["event_date"] = (clock.now_us ? clock.now_us() : systemClock().now_us()) / 1000;
    // Only the posted copy is filtered; the log line above has the properties in full. Properties
    // that are not an object, such as the null json() of a quit event, leave the field out.
    if (properties.is_object())
        document["event_props"] = withoutPaths(properties);
    const KT::net::form_fields fields{{"project", state_->project}, {"properties", compact(document)}};

    if (flags & Async) {
        // The completion captures a bare this, which it may use only after it has locked the guard
        // and seen alive true. It also drops the answer if this client is no longer the current
        // one.
        std::weak_ptr<LifeGuard> weak = state_->guard;
        KT::net::post_async(request, fields,
                            [this, weak](const KT::net::http::http_completion_response& response,
                                         const std::error_code& error) {
                                auto guard = weak.lock();
                                if (!guard)
                                    return;
                                std::lock_guard life(guard->mutex);
                                if (!guard->alive || current.load() != this)
                                    return;
                                std::string body(response.body_text());
                                setRedirectURL(processResponse(response.status(),
                                                               response.body() ? &body : nullptr,
                                                               error.value(), error.message()));
                            });
        return;
    }
    // Without Async the caller waits here for the answer. No guard is needed, as the client is in
    // use by its own caller.
    std::error_code error;
    KT::net::http::response response = KT::net::post(request, fields, error);
    std::string body(response.body_text());
    setRedirectURL(processResponse(response.status(), response.body() ? &body : nullptr, error.value(),
                                   error.message()));
}

// Returns the address named by the answer, or an empty string for a failure or when there is none.
// The empty string makes setRedirectURL keep the address it has. A missing success is logged but
// does not stop posturl from being read.
std::string AppAnalytics::processResponse(std::int32_t status, const std::string* body, int errorCode,
                                          const std::string& errorMessage)
{
    const char* where = "processResponse";
    if (errorCode != 0) {
        KT::log::write(KT::log::level_error, "%s: network error %s (%d)", where, errorMessage.c_str(), errorCode);
        return {};
    }
    if (status != 200) {
        KT::log::write(KT::log::level_error, "%s: http status code = %d", where, status);
        return {};
    }
    json answer;
    try {
        answer = json::parse(body ? *body : std::string());
    } catch (const json::exception& e) {
        KT::log::write(KT::log::level_error, "%s: invalid json response: %s", where, e.what());
        return {};
    }
    if (!answer.is_object() || !answer.contains("success") || !answer["success"].is_boolean() ||
        !answer["success"].get<bool>())
        KT::log::write(KT::log::level_error, "%s: success not found", where);
    if (answer.is_object() && answer.contains("posturl") && answer["posturl"].is_string())
        return answer["posturl"].get<std::string>();
    return {};
}

bool AppAnalytics::acceptableRedirect(const std::string& url) const
{
    // Only the configured service, by whole authority: "https://host/..."
    // but never "https://host.evil/", "https://host@evil/" or
    // "https://host:1/" for "host".
    if (state_->options.host.empty())
        return false;
    const std::string origin = state_->options.scheme + "://" + state_->options.host;
    return url.size() > origin.size() && url.compare(0, origin.size(), origin) == 0 &&
           url[origin.size()] == '/';
}

void AppAnalytics::setRedirectURL(const std::string& url)
{
    if (url.size() < 8 || !acceptableRedirect(url))
        return;
    bool replaced = false;
    {
        std::lock_guard lock(state_->mutex);
        if (url != state_->redirectURL) {
            state_->redirectURL = url;
            replaced = true;
        }
    }
    // Traced after the lock is released, and only for a real change, so that a repeated address
    // adds no records.
    if (replaced)
        traceRecord(6, "Set redirect URL: %s", url.c_str());
}

void AppAnalytics::setEnabled(bool on)
{
    if (on == enabled_.load())
        return;
    if (on) {
        // On before the event, as addEvent would otherwise log it without posting it.
        enabled_.store(true);
        addEvent("analytics_enabled", json(), Async);
    } else {
        // Off first: the change is logged here but not posted, so nothing
        // leaves the machine once the user has opted out.
        enabled_.store(false);
        addEvent("analytics_disabled", json(), Async);
    }
}

void AppAnalytics::addLaunchEvent()
{
    json properties;
    const auto& clock = state_->options.clock;
    const std::int64_t offset = clock.offset_us ? clock.offset_us() : 0;
    const bool reference = clock.has_reference && clock.has_reference();
    // Only a clock at least 2 seconds off in the positive direction, with a reference to prove it,
    // is reported. An offset of 3500000 microseconds gives drift_sec 3; otherwise the properties
    // stay null.
    if (offset >= 2'000'000 && reference)
        properties = {{"sysclock", {{"bad", true}, {"corrected", true}, {"drift_sec", offset / 1'000'000}}}};
    addEvent("launch", properties, Async);
}

void AppAnalytics::addQuitEvent()
{
    // Posted without Async, so that the call returns only once the attempt is over and the process
    // can then end.
    addEvent("quit", json(), 0);
}

void AppAnalytics::addMenuEvent(const std::string& item, const json& properties)
{
    addEvent("menu_" + item, properties, Async);
}

} // namespace KT::Analytics
