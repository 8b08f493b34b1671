/*
 * Builds the main window's themes from a property list of named light and dark colours, with
 * built-in colours where a name is missing. VLMakeMainWindowThemes fills the light values first,
 * then sets the dark ones on the dark variants, and copies the finished presentation theme as the
 * default. It does not make its result current: a caller does that through
 * VLSetCurrentPresentationTheme, which fills one process-wide slot. The appearance watch then
 * keeps the accent colour in step with the application palette and posts a notification when the
 * appearance changes.
 */
#include "app/mainwindow/main_window_themes.h"

#include <QApplication>
#include <QEvent>
#include <QFontDatabase>
#include <QPalette>

#include "app/presentation/tool_container_view.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/plist.h"
#include "platform/qt/appearance.h"
#include "trace/app_log.h"
#include "uikit/extensions.h"

namespace {

// One slot for the whole process, made at first use. It is null until a theme is set, and it owns
// that theme until another value, null included, replaces it.
std::shared_ptr<KTUITheme>& presentationThemeSlot()
{
    static std::shared_ptr<KTUITheme> theme;
    return theme;
}

// An invalid QColor stands for a missing key and for unreadable text alike, and fromFile drops
// entries by it. For instance "#ff8000" parses, while "ff8000" without the hash does not.
QColor namedColourValue(const ns::Dict& entry, const char* key)
{
    const auto text = entry.string(key);
    if (!text) return {};
    const QColor colour = QColor::fromString(QString::fromStdString(*text));
    return colour.isValid() ? colour : QColor();
}

// The light value on the base variant now; the dark one is set once the
// dark variant exists (setDarkNamedColours).
KTColor lightNamed(const VLNamedColors& colours, const char* name, const KTColor& otherwise)
{
    if (auto pair = colours.color(name)) return KTColor(pair->light);
    return otherwise;
}

// Takes the three positions as fractions of the length. With 0.05, 0.5 and 0.95 the line is clear
// at 5%, reaches the full middle colour halfway and is clear again at 95%.
KTGradient threeStops(double a, const QColor& middle, double b, double c)
{
    KTGradient g;
    g.stops = {{a, Qt::transparent}, {b, middle}, {c, Qt::transparent}};
    return g;
}

std::optional<QFont> presentationFont()
{
    // QFont silently substitutes another family for one that is not installed, so the check comes
    // first; without the family the theme keeps the fonts it was created with.
    if (!QFontDatabase::hasFamily(QString::fromLatin1(VLPresentationFontFamily))) return std::nullopt;
    QFont font(QString::fromLatin1(VLPresentationFontFamily));
    font.setPointSizeF(14);
    return font;
}

} // namespace

bool VLIsDarkAppearanceName(const std::string& name)
{
    // Exact matches only: a name outside these four, the empty one included, counts as light.
    return name == NSAppearanceNameDarkAqua || name == NSAppearanceNameVibrantDark ||
           name == NSAppearanceNameAccessibilityHighContrastDarkAqua ||
           name == NSAppearanceNameAccessibilityHighContrastVibrantDark;
}

bool VLDefaultThemePolicy::preferBackgroundColor() const
{
    // Asked anew at each call rather than stored, so the answer follows the appearance being drawn
    // at that moment.
    return VLIsDarkAppearanceName(KTDrawingAppearance::currentName());
}

std::optional<VLNamedColors> VLNamedColors::fromFile(const std::string& path)
{
    const ns::Value list = ns::propertyListFromFile(path);
    const auto dict = list.dict();
    // Only a list that is no dictionary fails as a whole; a bad entry inside it is skipped and the
    // rest still load.
    if (!dict) return std::nullopt;
    VLNamedColors out;
    for (const auto& [name, value] : *dict) {
        const auto entry = value.dict();
        if (!entry) continue;
        Pair pair{namedColourValue(*entry, "light"), namedColourValue(*entry, "dark")};
        // Both halves must parse, so users of a pair need not check it. An entry with a good
        // "light" but no "dark" is dropped entirely, and its light colour then comes from the
        // fallback too.
        if (pair.light.isValid() && pair.dark.isValid()) out.colours_[name] = pair;
    }
    return out;
}

VLNamedColors VLNamedColors::fromBundle(const std::shared_ptr<ns::Bundle>& bundle)
{
    if (!bundle) return {};
    const auto path = bundle->pathForResource(VLNamedColorsResource, "plist");
    if (!path) return {};
    // A missing bundle, resource or readable list all end as an empty set, in which each lookup
    // misses and the built-in colours apply.
    return fromFile(*path).value_or(VLNamedColors{});
}

std::optional<VLNamedColors::Pair> VLNamedColors::color(const std::string& name) const
{
    const auto it = colours_.find(name);
    if (it == colours_.end()) return std::nullopt;
    return it->second;
}

VLMainWindowThemes VLMakeMainWindowThemes(const VLNamedColors& colours)
{
    const auto policy = std::make_shared<VLDefaultThemePolicy>();
    VLMainWindowThemes out;

    auto window = KTUITheme::create();
    window->setIdentifier(VLMainWindowThemeIdentifier);
    window->setBackgroundColor(lightNamed(colours, "contentFillColor", QColor::fromRgbF(217 / 255.0, 217 / 255.0, 217 / 255.0)));
    window->setObjectForKeyedSubscript(0.333333, VL4UIBackgroundOpacity);
    window->setPolicy(policy);
    // The result is dropped on purpose: the variant is asked for even when the colours hold no
    // contentFillColor.
    window->dark();
    if (auto pair = colours.color("contentFillColor")) window->dark()->setBackgroundColor(pair->dark);
    out.windowTheme = window;

    auto pres = KTUITheme::create();
    pres->setIdentifier(VLPresentationThemeIdentifier);
    if (auto font = presentationFont()) {
        pres->setTitleFont(*font);
        pres->setTextFont(*font);
    }
    pres->setBackgroundColor(lightNamed(colours, "backgroundColor", QColor::fromRgbF(0.93, 0.93, 0.964)));
    const KTColor text = lightNamed(colours, "textColor", KTColor::systemColor(QPalette::Text));
    pres->setForegroundColor(text);
    KTColor alternate = lightNamed(colours, "alternateTextColor", KTColor());
    // Without a named alternate, the text colour lightened by 20/255 (about 0.08) serves.
    // lighterBy needs a concrete colour, so the text colour is resolved here, and the result stays
    // at what it was at this moment.
    if (alternate.isNone()) alternate = KTColor(NSColor::lighterBy(text.resolved(), 20 / 255.0));
    pres->setAlternateForegroundColor(alternate);
    pres->setTitleColor(KTColor::systemColor(QPalette::WindowText));
    pres->setLabelColor(KTColor::systemColor(QPalette::WindowText));
    pres->setTitleShadowColor(KTColor::systemColor(QPalette::Shadow));
    pres->setScrollerKnobStyle(0);

    pres->setObjectForKeyedSubscript(QVariant::fromValue(KTGradient::gradientWithStartingColor(
                                         QColor::fromRgbF(0.85, 0.85, 0.9), QColor::fromRgbF(0.92, 0.92, 0.95))),
                                     VL4UIContentFillGradient);
    const QColor c = QColor::fromRgbF(0.96, 0.96, 0.98);
    pres->setObjectForKeyedSubscript(
        QVariant::fromValue(KTGradient::gradientWithStartingColor(c, NSColor::darkerBy(c, 0.15))),
        VL4UIContentAlternateFillGradient);
    // Read from the window theme so that both fills agree; the window's background must therefore
    // be set before this point, as must its opacity, copied below.
    pres->setObjectForKeyedSubscript(window->light()->backgroundColor(), VL4UIContentFillColor);
    pres->setObjectForKeyedSubscript(QVariant::fromValue(KTColor::systemColor(QPalette::Highlight)),
                                     VL4UIContentSelectionColor);
    pres->setObjectForKeyedSubscript(QVariant::fromValue(KTColor::systemColor(QPalette::Mid)),
                                     VL4UIContentAlternateSelectionColor);
    // A plain colour taken from the palette now, unlike the system colours around it, so it would
    // go stale on a palette change; VLMainWindowAppearanceWatch::updateAccentColor writes it
    // again.
    pres->setObjectForKeyedSubscript(QApplication::palette().color(QPalette::Highlight), VL4UIContentAccentColor);
    pres->setObjectForKeyedSubscript(window->light()->objectForKeyedSubscript(VL4UIBackgroundOpacity),
                                     VL4UIBackgroundOpacity);
    pres->setObjectForKeyedSubscript(0.75, VL4UIContentBackgroundOpacity);
    pres->setObjectForKeyedSubscript(72.0, VL4UIContentFooterSize);
    pres->setObjectForKeyedSubscript(136.0, VL4UIContentHeaderSize);
    pres->setObjectForKeyedSubscript(QVariant::fromValue(KTColor::systemColor(QPalette::WindowText)),
                                     VL4UIContentHeaderTitleColor);
    pres->setObjectForKeyedSubscript(QSizeF(364, 20), VL4UIContentOffset);
    pres->setObjectForKeyedSubscript(QVariant::fromValue(threeStops(0.05, QColor::fromRgbF(0.5, 0.5, 0.5), 0.5, 0.95)),
                                     VL4UIContentFooterSeparatorLineGradient);
    pres->setObjectForKeyedSubscript(
        QVariant::fromValue(threeStops(0.1, QColor::fromRgbF(2 / 3.0, 2 / 3.0, 2 / 3.0), 0.5, 0.9)),
        VLTableViewGridLineGradient);
    pres->setPolicy(policy);

    // The dark variant: its own named colours and footer fill.
    auto dark = pres->dark();
    // A name missing from the colours sets nothing on the dark variant here; the light fallbacks
    // above are not repeated for it.
    if (auto pair = colours.color("backgroundColor")) dark->setBackgroundColor(pair->dark);
    if (auto pair = colours.color("textColor")) dark->setForegroundColor(pair->dark);
    if (auto pair = colours.color("alternateTextColor")) dark->setAlternateForegroundColor(pair->dark);
    const QColor cDark(56, 56, 58);
    dark->setObjectForKeyedSubscript(
        QVariant::fromValue(KTGradient::gradientWithStartingColor(cDark, NSColor::darkerBy(cDark, 0.15))),
        VL4UIContentAlternateFillGradient);
    out.presentationTheme = pres;

    // Copied only after the last value is set: anything added to pres below this line would be
    // absent from the default theme. The identifier is changed on the copy, so pres keeps its own.
    out.defaultTheme = pres->copy();
    out.defaultTheme->setIdentifier(VLDefaultThemeIdentifier);
    return out;
}

std::shared_ptr<KTUITheme> VLCurrentPresentationTheme()
{
    return presentationThemeSlot();
}

void VLSetCurrentPresentationTheme(std::shared_ptr<KTUITheme> theme)
{
    presentationThemeSlot() = std::move(theme);
}

VLMainWindowAppearanceWatch::VLMainWindowAppearanceWatch(std::shared_ptr<KTUITheme> presentationTheme, QObject* parent)
    : QObject(parent), theme_(presentationTheme)
{
    // The flag is ignored because the notification carries the appearance's full name, read when
    // the change comes. The callback captures nothing, so it does not depend on this object or its
    // theme.
    monitor_ = std::make_unique<KTAppearanceMonitor>([](bool) {
        const std::string name = KTEffectiveAppearanceName();
        VLLog(15, "Appearance changed to %s", name.c_str());
        ns::NotificationCenter::defaultCenter().post(VLSystemApperanceDidChangeNotification,
                                                     std::make_shared<const std::string>(name));
    });
    qApp->installEventFilter(this);
    // The palette may have changed since the theme was built, so the accent is brought up to date
    // once at the start.
    updateAccentColor();
}

VLMainWindowAppearanceWatch::~VLMainWindowAppearanceWatch()
{
    // qApp is null once the application object is destroyed, which this watch may outlive.
    if (qApp) qApp->removeEventFilter(this);
}

void VLMainWindowAppearanceWatch::updateAccentColor()
{
    // The watch does not keep the theme alive; after the theme has gone, palette changes are
    // ignored.
    if (auto theme = theme_.lock())
        theme->setThemeValue(QApplication::palette().color(QPalette::Highlight), VL4UIContentAccentColor);
}

bool VLMainWindowAppearanceWatch::eventFilter(QObject* watched, QEvent* event)
{
    // A filter on qApp sees the events of other objects in its thread as well, so the check limits
    // the update to the application's own palette event. The base call returns false, and the
    // event goes on to its receiver.
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) updateAccentColor();
    return QObject::eventFilter(watched, event);
}
