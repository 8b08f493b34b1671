// Names of the desktop's and the system's D-Bus services that more than one
// module of the suite talks to: one spelling for all of them.
#pragma once

namespace dbus::names {

// systemd-logind on the system bus: sessions, idle hint, inhibitors, reboot.
inline constexpr char kLogind[] = "org.freedesktop.login1";
inline constexpr char kLogindPath[] = "/org/freedesktop/login1";
inline constexpr char kLogindManager[] = "org.freedesktop.login1.Manager";

// The session's screen saver on the session bus.
inline constexpr char kScreenSaver[] = "org.freedesktop.ScreenSaver";
inline constexpr char kScreenSaverPath[] = "/org/freedesktop/ScreenSaver";

}  // namespace dbus::names
