// KTPower: the machine's battery, sleep prevention while work runs, and
// system power events as notifications.
//
//   auto token = KTPower::power().preventSystemIdleSleep("Scanning disk0");
//   ...
//   KTPower::allowSleep(token);
//
// On Linux: the battery and the power source come from UPower (system bus),
// sleep prevention is a logind inhibitor (and, for the display, the
// session's screen saver inhibition), and sleep and wake come from logind's
// PrepareForSleep signal. Where a service is missing the answers are the
// neutral ones: no battery, on external power, a token that holds nothing.
#pragma once

#include "platform/foundation/value.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ns {
class NotificationCenter;
class Queue;
} // namespace ns
namespace dbus {
class Connection;
}

inline constexpr char KTPowerWillSleepNotification[] = "KTPowerWillSleepNotification";
inline constexpr char KTPowerWillWakeNotification[] = "KTPowerWillWakeNotification";
inline constexpr char KTPowerDidWakeNotification[] = "KTPowerDidWakeNotification";
inline constexpr char KTPowerSourceDidChangeNotification[] = "KTPowerSourceDidChangeNotification";
// The object (a std::string) of KTPowerSourceDidChangeNotification.
inline constexpr char KTPowerSourceBattery[] = "KTPowerSourceBattery";
inline constexpr char KTPowerSourceAC[] = "KTPowerSourceAC";

class KTPower {
public:
    struct Environment {
        // Null: the process's shared connections (none when the bus cannot
        // be reached). useBuses false: no bus at all.
        std::shared_ptr<dbus::Connection> systemBus;
        std::shared_ptr<dbus::Connection> sessionBus;
        bool useBuses = true;
        // Defaults: the default centre, the main queue.
        ns::NotificationCenter* center = nullptr;
        std::shared_ptr<ns::Queue> mainQueue;
        // The reason of an activity without one. Default: the program's name.
        std::string processName;
    };

    // One activity that keeps the machine (and maybe the display) awake
    // until it ends.
    class Activity {
    public:
        ~Activity();
        const std::string& reason() const { return reason_; }
        // The activity options of the request (user initiated 0xFFFFFF,
        // background 0x1000FF, display 0x10000FFFFFF).
        std::uint64_t options() const { return options_; }
        // Whether logind holds an inhibitor for it.
        bool holdsSleep() const { return inhibitor_ >= 0; }
        // Whether the session's screen saver holds off the display.
        bool holdsDisplay() const { return cookie_.has_value(); }
        void end();

    private:
        friend class KTPower;
        std::string reason_;
        std::uint64_t options_ = 0;
        int inhibitor_ = -1;
        std::optional<std::uint32_t> cookie_;
        std::shared_ptr<dbus::Connection> session_;
    };
    using Token = std::shared_ptr<Activity>;

    // The process's instance, made once (from any thread), registered for
    // power events on the main queue.
    static KTPower& power();
    // An instance of its own (tests), registered for power events.
    static std::unique_ptr<KTPower> create(Environment environment);
    ~KTPower();

    static bool hasBattery();
    static bool onBattery();
    // The machine's power settings as "pmset -g" would list them; this
    // system has no such tool, so the dictionary is empty.
    static ns::Dict configuration();

    // A battery (or a UPS) that is present.
    bool machineHasBattery();
    // UPower's OnBattery; false when UPower does not answer.
    bool isMachineOnBatteryPower();
    // UPower's LidIsClosed; nullopt without UPower or without a lid.
    std::optional<bool> lidIsClosed();

    Token preventSystemIdleSleep(const std::string& reason, bool userInitiated = true);
    Token preventDisplaySleep(const std::string& reason);
    // Keeps the machine from sleeping at all, also when the user or the lid
    // asks for it, until the token ends (logind "sleep:idle", mode
    // "block"): for work that must not be cut off, such as a write to a
    // disk.
    Token preventSystemSleep(const std::string& reason, bool userInitiated = true);
    // Ends the activity; a null token does nothing.
    static void allowSleep(const Token& token);

    // Watches logind's PrepareForSleep and UPower's OnBattery; called by
    // create.
    void registerForPowerEvents();
    bool registeredForSystemPower() const { return sleepMatch_ != nullptr; }
    bool registeredForPowerSource() const { return sourceMatch_ != nullptr; }

    struct Match;

private:
    explicit KTPower(Environment environment);
    std::shared_ptr<dbus::Connection> systemBus() const;
    std::shared_ptr<dbus::Connection> sessionBus() const;
    Token begin(const std::string& reason, std::uint64_t options, bool display, const char* what = "idle");

    Environment env_;
    std::shared_ptr<Match> sleepMatch_;
    std::shared_ptr<Match> sourceMatch_;
};

namespace KT::detail {
// The settings dictionary from "pmset -g" text: every indented "key value"
// line; hibernatemode, standby, sleep and autopoweroff (case as written)
// become integer numbers, everything else text; a later key replaces an
// earlier one.
ns::Dict power_configuration_from_text(std::string_view text);
} // namespace KT::detail
