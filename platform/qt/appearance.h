// The desktop's appearance: whether the user wants dark windows, and news
// when that changes.
//
//   if (KTIsDarkMode()) drawDarkBackground();
//   KTAppearanceMonitor monitor([](bool dark) { restyle(dark); });
//
// Dark means: the desktop's colour-scheme setting, read through the
// settings portal (org.freedesktop.portal.Settings, key
// "org.freedesktop.appearance" "color-scheme" on the session bus), is 1
// (prefer dark); else the application palette's Window colour has a
// lightness below 128. The portal is asked once and then followed through
// its SettingChanged signal; without a portal (no session bus, no desktop
// portal) the palette alone decides. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

// The appearance names that themes map to their variants. Linux desktops
// have the light and the dark one; the others are never in effect, but
// themes keep their entries for them.
inline constexpr char NSAppearanceNameAqua[] = "NSAppearanceNameAqua";
inline constexpr char NSAppearanceNameDarkAqua[] = "NSAppearanceNameDarkAqua";
inline constexpr char NSAppearanceNameVibrantDark[] = "NSAppearanceNameVibrantDark";
inline constexpr char NSAppearanceNameVibrantLight[] = "NSAppearanceNameVibrantLight";
inline constexpr char NSAppearanceNameAccessibilityHighContrastDarkAqua[] =
    "NSAppearanceNameAccessibilityHighContrastDarkAqua";
inline constexpr char NSAppearanceNameAccessibilityHighContrastVibrantDark[] =
    "NSAppearanceNameAccessibilityHighContrastVibrantDark";

// Whether the application shows the dark appearance (see above).
bool KTIsDarkMode();

// The name of the application's effective appearance: dark aqua when
// KTIsDarkMode(), else aqua.
std::string KTEffectiveAppearanceName();

// The portal's colour scheme as last read or announced (0 no preference,
// 1 prefer dark, 2 prefer light); nothing without a portal.
std::optional<unsigned> KTPortalColorScheme();

// Forgets the portal and its answer: the next question asks the session
// bus (DBUS_SESSION_BUS_ADDRESS as it is then) again. For tests that bring
// their own bus.
void KTAppearanceReload();

// Reports each change of KTIsDarkMode(): a SettingChanged of the portal's
// colour scheme, or a change of the application palette. One report per
// change of the answer, on the main thread, while the monitor lives.
class KTAppearanceMonitor {
public:
    using Handler = std::function<void(bool dark)>;

    explicit KTAppearanceMonitor(Handler handler);
    ~KTAppearanceMonitor();

    // The answer last reported (or found when the monitor was made).
    bool isDark() const;

    KTAppearanceMonitor(const KTAppearanceMonitor&) = delete;
    KTAppearanceMonitor& operator=(const KTAppearanceMonitor&) = delete;

    struct State;

private:
    std::shared_ptr<State> state_;
};
