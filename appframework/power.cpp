/*
 * Answers power questions, holds sleep off while work runs and turns bus signals into
 * notifications, all over D-Bus. Queries go to UPower and sleep requests to logind, with display
 * requests going to the session's screen saver as well; a failed request yields a neutral answer
 * or a token without that hold, not an error. The hold lives in the activity behind the token: a
 * descriptor for logind, a cookie for the screen saver, both given up by end(). Signal handlers
 * are registered once the constructor has filled in the environment, because they take its
 * notification centre and queue.
 */
#include "appframework/power.h"

#include "base/utilities.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/well_known.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <regex>

namespace {

constexpr char kUPower[] = "org.freedesktop.UPower";
constexpr char kUPowerPath[] = "/org/freedesktop/UPower";
constexpr char kUPowerDevice[] = "org.freedesktop.UPower.Device";
using dbus::names::kLogind;
using dbus::names::kLogindManager;
using dbus::names::kLogindPath;
using dbus::names::kScreenSaver;
using dbus::names::kScreenSaverPath;
// The time limit handed to each bus call. It applies per call, so a query that makes several calls
// can take a multiple of it.
constexpr std::chrono::milliseconds kAskLimit{500};

// UPower's device kinds.
constexpr std::uint64_t kKindBattery = 2;
constexpr std::uint64_t kKindUPS = 3;

// These values are only recorded in the activity for options() to report; no bus request carries
// them.
constexpr std::uint64_t kOptionsUserInitiated = 0xFFFFFFULL;
constexpr std::uint64_t kOptionsBackground = 0x1000FFULL;
constexpr std::uint64_t kOptionsDisplay = 0x10000FFFFFFULL;

// Adapts the process's main queue to the ns::Queue interface, so a test can put its own queue in
// the environment instead.
struct MainQueue final : ns::Queue {
    void async(std::function<void()> block) override { ns::mainQueue().async(std::move(block)); }
};

std::string programName()
{
    return program_invocation_short_name ? program_invocation_short_name : "velmora";
}

} // namespace

struct KTPower::Match {
    std::unique_ptr<dbus::Connection::Match> match;
};

// --- activities ------------------------------------------------------------------------

KTPower::Activity::~Activity()
{
    // Dropping the last token is enough to release everything. An earlier explicit end() does no
    // harm, since it leaves nothing for this one to release.
    end();
}

void KTPower::Activity::end()
{
    // logind drops the inhibitor once every copy of its descriptor is closed. The reset to -1
    // keeps a second end() from closing a number the process has since reused for something else.
    if (inhibitor_ >= 0) {
        ::close(inhibitor_);
        inhibitor_ = -1;
    }
    // Goes out on the connection that obtained the cookie, and asynchronously without a reply
    // handler, so ending an activity, even from the destructor, does not wait for the screen
    // saver.
    if (cookie_ && session_) {
        session_->callAsync(
            {kScreenSaver, kScreenSaverPath, kScreenSaver, "UnInhibit", {*cookie_}, kAskLimit}, nullptr);
    }
    cookie_.reset();
}

// --- the instance -----------------------------------------------------------------------

KTPower::KTPower(Environment environment) : env_(std::move(environment))
{
    if (!env_.center)
        env_.center = &ns::NotificationCenter::defaultCenter();
    if (!env_.mainQueue)
        env_.mainQueue = std::make_shared<MainQueue>();
    // The name is sent to logind and the screen saver as the requester, and also stands in as the
    // reason when a caller gives an empty one.
    if (env_.processName.empty())
        env_.processName = programName();
}

KTPower::~KTPower() = default;

std::unique_ptr<KTPower> KTPower::create(Environment environment)
{
    // std::make_unique cannot reach the private constructor, hence the plain new.
    std::unique_ptr<KTPower> power(new KTPower(std::move(environment)));
    power->registerForPowerEvents();
    return power;
}

KTPower& KTPower::power()
{
    // Initialisation of a function-local static is thread-safe, so concurrent first callers share
    // one instance. The first call also does the bus registration.
    static const std::unique_ptr<KTPower> instance = create(Environment{});
    return *instance;
}

bool KTPower::hasBattery() { return power().machineHasBattery(); }
bool KTPower::onBattery() { return power().isMachineOnBatteryPower(); }

ns::Dict KTPower::configuration()
{
    // There is no pmset here: nothing to parse.
    return KT::detail::power_configuration_from_text({});
}

std::shared_ptr<dbus::Connection> KTPower::systemBus() const
{
    // A connection given in the environment wins even with useBuses false; without one, that flag
    // makes the result null, which callers treat as no service.
    if (env_.systemBus || !env_.useBuses)
        return env_.systemBus;
    return dbus::Connection::shared(dbus::BusKind::system);
}

std::shared_ptr<dbus::Connection> KTPower::sessionBus() const
{
    if (env_.sessionBus || !env_.useBuses)
        return env_.sessionBus;
    return dbus::Connection::shared(dbus::BusKind::session);
}

bool KTPower::machineHasBattery()
{
    auto bus = systemBus();
    if (!bus)
        return false;
    const dbus::Reply devices = bus->call({kUPower, kUPowerPath, kUPower, "EnumerateDevices", {}, kAskLimit});
    if (!devices.ok() || devices.arguments.empty())
        return false;
    for (const dbus::Value& path : devices.arguments[0].members()) {
        const auto p = path.asString();
        if (!p)
            continue;
        const dbus::Reply all = bus->call({kUPower, *p, "org.freedesktop.DBus.Properties", "GetAll",
                                           {std::string(kUPowerDevice)}, kAskLimit});
        if (!all.ok() || all.arguments.empty())
            continue;
        const dbus::Value* type = all.arguments[0].lookup("Type");
        const dbus::Value* present = all.arguments[0].lookup("IsPresent");
        const dbus::Value* supply = all.arguments[0].lookup("PowerSupply");
        // A missing or non-numeric Type becomes 0, which matches neither kind, so the device is
        // passed over.
        const std::uint64_t kind = type ? type->asUInt64().value_or(0) : 0;
        if (!present || present->asBool() != true)
            continue;
        // A battery that powers the machine (not a mouse's), or a UPS.
        if ((kind == kKindBattery && supply && supply->asBool() == true) || kind == kKindUPS)
            return true;
    }
    return false;
}

bool KTPower::isMachineOnBatteryPower()
{
    auto bus = systemBus();
    if (!bus)
        return false;
    const dbus::Reply r = bus->getProperty(kUPower, kUPowerPath, kUPower, "OnBattery", kAskLimit);
    // asBool() is an optional: an answer that is not a boolean compares unequal to true and counts
    // as external power.
    return r.ok() && r.arguments[0].asBool() == true;
}

std::optional<bool> KTPower::lidIsClosed()
{
    auto bus = systemBus();
    if (!bus)
        return std::nullopt;
    // Asked first so that a machine without a lid gives nullopt rather than looking like one whose
    // lid is open.
    const dbus::Reply present = bus->getProperty(kUPower, kUPowerPath, kUPower, "LidIsPresent", kAskLimit);
    if (!present.ok() || present.arguments[0].asBool() != true)
        return std::nullopt;
    const dbus::Reply closed = bus->getProperty(kUPower, kUPowerPath, kUPower, "LidIsClosed", kAskLimit);
    if (!closed.ok())
        return std::nullopt;
    return closed.arguments[0].asBool();
}

// The result is never null. The logind and screen saver parts succeed or fail independently, so a
// caller that depends on one must check holdsSleep() or holdsDisplay().
KTPower::Token KTPower::begin(const std::string& reason, std::uint64_t options, bool display, const char* what)
{
    auto activity = std::make_shared<Activity>();
    activity->reason_ = reason.empty() ? env_.processName : reason;
    activity->options_ = options;
    if (auto bus = systemBus()) {
        // "idle": keeps the system from its idle action (sleep) while
        // leaving a sleep the user asks for alone; "sleep:idle" blocks both.
        const dbus::Reply r = bus->call({kLogind, kLogindPath, kLogindManager, "Inhibit",
                                         {std::string(what), env_.processName, activity->reason_,
                                          std::string("block")},
                                         kAskLimit});
        // The activity keeps its own duplicate, separate from the reply's descriptor. It is
        // numbered 3 or higher, clear of the standard streams, and close-on-exec, so a program
        // started meanwhile cannot inherit it and prolong the inhibitor. A failed fcntl gives -1,
        // the same as holding nothing.
        if (r.ok() && !r.arguments.empty() && r.arguments[0].fileDescriptor() >= 0)
            activity->inhibitor_ = ::fcntl(r.arguments[0].fileDescriptor(), F_DUPFD_CLOEXEC, 3);
    }
    if (display) {
        if (auto bus = sessionBus()) {
            const dbus::Reply r = bus->call({kScreenSaver, kScreenSaverPath, kScreenSaver, "Inhibit",
                                             {env_.processName, activity->reason_}, kAskLimit});
            if (r.ok() && !r.arguments.empty())
                if (const auto cookie = r.arguments[0].asUInt64()) {
                    // Held in an optional, so a cookie of 0 still counts as held and is still
                    // returned in UnInhibit.
                    activity->cookie_ = static_cast<std::uint32_t>(*cookie);
                    activity->session_ = bus;
                }
        }
    }
    return activity;
}

KTPower::Token KTPower::preventSystemIdleSleep(const std::string& reason, bool userInitiated)
{
    return begin(reason, userInitiated ? kOptionsUserInitiated : kOptionsBackground, false);
}

KTPower::Token KTPower::preventSystemSleep(const std::string& reason, bool userInitiated)
{
    return begin(reason, userInitiated ? kOptionsUserInitiated : kOptionsBackground, false, "sleep:idle");
}

KTPower::Token KTPower::preventDisplaySleep(const std::string& reason)
{
    // Takes the "idle" logind inhibitor as well as the screen saver's, since begin's last argument
    // is left at its default.
    return begin(reason, kOptionsDisplay, true);
}

void KTPower::allowSleep(const Token& token)
{
    // Ends the activity for all holders of the token, not just this caller.
    if (token)
        token->end();
}

void KTPower::registerForPowerEvents()
{
    auto bus = systemBus();
    ns::NotificationCenter* center = env_.center;
    // The handlers capture the centre's raw pointer and not this object, so the centre must
    // outlive any delivery. Without a bus both warnings are logged and the instance stays usable.
    if (bus) {
        // Nothing here holds a delay inhibitor, so sleep is never held up by
        // the observers of the notifications.
        auto match = bus->addMatch({kLogind, kLogindPath, kLogindManager, "PrepareForSleep", ""},
                                   [center](const dbus::Signal& s) {
                                       if (s.arguments.empty())
                                           return;
                                       // logind sends true before sleeping and false after
                                       // resuming, so one suspend gives WillSleep, then WillWake
                                       // and DidWake back to back.
                                       if (s.arguments[0].asBool() == true) {
                                           center->post(KTPowerWillSleepNotification);
                                       } else {
                                           center->post(KTPowerWillWakeNotification);
                                           center->post(KTPowerDidWakeNotification);
                                       }
                                   },
                                   env_.mainQueue);
        if (match)
            sleepMatch_ = std::make_shared<Match>(Match{std::move(match)});
    }
    if (!sleepMatch_)
        KTLogWarning("Failed to register for system power events.");

    if (bus) {
        auto match = bus->addMatch({kUPower, kUPowerPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", ""},
                                   [center](const dbus::Signal& s) {
                                       if (s.arguments.size() < 2 || s.arguments[0].asString() != kUPower)
                                           return;
                                       const dbus::Value* on = s.arguments[1].lookup("OnBattery");
                                       // Tests whether a boolean is there, not its value: false
                                       // must get through, as it means the machine is now on
                                       // external power. Changes to other UPower properties carry
                                       // no OnBattery and stop here.
                                       if (!on || !on->asBool())
                                           return;
                                       center->post(KTPowerSourceDidChangeNotification,
                                                    std::make_shared<const std::string>(
                                                        *on->asBool() ? KTPowerSourceBattery : KTPowerSourceAC));
                                   },
                                   env_.mainQueue);
        if (match)
            sourceMatch_ = std::make_shared<Match>(Match{std::move(match)});
    }
    if (!sourceMatch_)
        KTLogWarning("Failed to register for system power source changes.");
}

namespace KT::detail {

ns::Dict power_configuration_from_text(std::string_view text)
{
    ns::Dict settings;
    // Takes the first two words of an indented line and drops the rest: " sleep 10 (prevented)"
    // gives key "sleep" and value "10". Inside the brackets | is a literal character, not an
    // alternation.
    static const std::regex line("^\\s+(\\w+)\\s*([\\w|/|-]+).*$",
                                 std::regex::ECMAScript | std::regex::icase | std::regex::multiline);
    // The iterator and its matches point into this copy, so it has to outlive the loop.
    const std::string s(text);
    for (std::sregex_iterator it(s.begin(), s.end(), line), end; it != end; ++it) {
        const std::string key = (*it)[1];
        const std::string value = (*it)[2];
        if (key == "hibernatemode" || key == "standby" || key == "sleep" || key == "autopoweroff") {
            // Its integer value, as the text's leading digits give it.
            std::int64_t number = 0;
            bool negative = false;
            std::size_t i = 0;
            if (i < value.size() && value[i] == '-') {
                negative = true;
                ++i;
            }
            // Stops at the first non-digit: "10" goes 1, then 10; "-5x" gives -5; a word such as
            // "never" gives 0.
            for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i)
                number = number * 10 + (value[i] - '0');
            settings.set(key, ns::Value(negative ? -number : number));
        } else {
            settings.set(key, ns::Value(value));
        }
    }
    return settings;
}

} // namespace KT::detail
