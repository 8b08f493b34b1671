// The main window's two themes, the application's named colours they take,
// and the watch that tells the program when the appearance or the accent
// colour changes.
//
//   auto colours = VLNamedColors::fromBundle(ns::Bundle::mainBundle());
//   VLMainWindowThemes themes = VLMakeMainWindowThemes(colours);
//   KTUITheme::pushTheme(themes.defaultTheme);          // stays for the process
//   VLSetCurrentPresentationTheme(themes.presentationTheme);
//   auto* watch = new VLMainWindowAppearanceWatch(themes.presentationTheme, window);
//
// The window theme ("vl.main") gives the window and the drive list their
// fill; the presentation theme ("vl.presentation") is the one every page is
// made with, and its keyed values are what the pages' views read. Both use
// VLDefaultThemePolicy: plain colours in the dark appearance, fill
// gradients in the light one. Title and text fonts are "Helvetica Neue" at
// 14 points where fontconfig knows that family, the theme's own otherwise.
//
// The named colours come from Colors.plist in the bundle's resources: a
// dictionary of names, each a dictionary with "light" and "dark" colours
// written as #rrggbb (or #aarrggbb). The light value goes on a theme's base
// variant, the dark value on its dark variant.
//
// The watch posts VLSystemApperanceDidChangeNotification once for each
// change between light and dark (the object: the name of the new effective
// appearance, a std::string) and keeps the presentation theme's
// "VL4UIContentAccentColor" equal to the application palette's Highlight,
// following every application palette change. Main thread only.
#pragma once

#include <QColor>
#include <QObject>
#include <QPointer>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "uikit/theme.h"

namespace ns {
class Bundle;
}
class KTAppearanceMonitor;

inline constexpr char VLSystemApperanceDidChangeNotification[] = "VLSystemApperanceDidChangeNotification";
inline constexpr char VLNamedColorsResource[] = "Colors";
inline constexpr char VLMainWindowThemeIdentifier[] = "vl.main";
inline constexpr char VLPresentationThemeIdentifier[] = "vl.presentation";
inline constexpr char VLDefaultThemeIdentifier[] = "vl.defaultTheme";
inline constexpr char VLPresentationFontFamily[] = "Helvetica Neue";
inline constexpr char VL4UIContentFillGradient[] = "VL4UIContentFillGradient";
inline constexpr char VL4UIContentSelectionColor[] = "VL4UIContentSelectionColor";
inline constexpr char VL4UIContentAlternateSelectionColor[] = "VL4UIContentAlternateSelectionColor";
inline constexpr char VLTableViewGridLineGradient[] = "VLTableViewGridLineGradient";

// Fills with plain colours while the appearance being drawn is a dark one.
class VLDefaultThemePolicy final : public KTUIThemePolicy {
public:
    bool preferBackgroundColor() const override;
};

// Whether the appearance of that name is one of the dark ones.
bool VLIsDarkAppearanceName(const std::string& name);

class VLNamedColors {
public:
    struct Pair {
        QColor light;
        QColor dark;
    };

    // The colours of a Colors.plist; none when the file cannot be read or
    // is no dictionary. A name whose light or dark value is missing or no
    // colour is left out.
    static std::optional<VLNamedColors> fromFile(const std::string& path);
    // The bundle's Colors.plist; empty when it has none (the themes then
    // keep their fixed colours).
    static VLNamedColors fromBundle(const std::shared_ptr<ns::Bundle>& bundle);

    std::optional<Pair> color(const std::string& name) const;
    const std::map<std::string, Pair>& all() const { return colours_; }

private:
    std::map<std::string, Pair> colours_;
};

struct VLMainWindowThemes {
    std::shared_ptr<KTUITheme> windowTheme;
    std::shared_ptr<KTUITheme> presentationTheme;
    // A copy of the presentation theme, for the bottom of the theme stack.
    std::shared_ptr<KTUITheme> defaultTheme;
};

VLMainWindowThemes VLMakeMainWindowThemes(const VLNamedColors& colours);

// The presentation theme the pages are made with: what the window
// controller set, null before.
std::shared_ptr<KTUITheme> VLCurrentPresentationTheme();
void VLSetCurrentPresentationTheme(std::shared_ptr<KTUITheme> theme);

class VLMainWindowAppearanceWatch : public QObject {
public:
    VLMainWindowAppearanceWatch(std::shared_ptr<KTUITheme> presentationTheme, QObject* parent = nullptr);
    ~VLMainWindowAppearanceWatch() override;

    // Sets the accent colour from the application palette now.
    void updateAccentColor();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    std::weak_ptr<KTUITheme> theme_;
    std::unique_ptr<KTAppearanceMonitor> monitor_;
};
