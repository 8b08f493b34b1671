/*
 * Holds the colours, fonts and keyed values that views draw with, one set per appearance, and the
 * stack that names the current theme. A read on a KTUITheme goes from an appearance name through
 * map_ to a variant, with light_ as the fallback, and a KTColor becomes a QColor only at that
 * moment. Property setters reach the base variant alone, and the create operations copy the
 * variant they are given, so a later change to the base does not show in variants already made.
 * The stack and the drawing appearance are process-wide state without locking.
 */
#include "uikit/theme.h"

#include <QApplication>
#include <QGuiApplication>

#include <cmath>
#include <numbers>

#include "base/exception.h"
#include "platform/foundation/notification_center.h"

// --- KTColor, KTGradient -----------------------------------------------------

KTColor KTColor::systemColor(QPalette::ColorRole role, double alpha)
{
    KTColor colour;
    colour.role_ = role;
    colour.alpha_ = alpha;
    return colour;
}

QColor KTColor::resolved() const
{
    // Without a role alpha_ plays no part, and a colour that was never set comes back invalid.
    if (!role_) return fixed_;
    // Without a GUI application there is no application palette to ask, so a default QPalette
    // stands in.
    QColor colour = qobject_cast<QGuiApplication*>(QCoreApplication::instance())
                        ? QGuiApplication::palette().color(*role_)
                        : QPalette().color(*role_);
    // alpha_ is a factor on the palette's own opacity: 0.8 in the palette and 0.5 here give 0.4.
    colour.setAlphaF(static_cast<float>(colour.alphaF() * alpha_));
    return colour;
}

KTGradient KTGradient::gradientWithStartingColor(const QColor& start, const QColor& end)
{
    return KTGradient{{{0.0, start}, {1.0, end}}};
}

QLinearGradient KTGradient::linearGradientInRect(const QRectF& rect, double angleDegrees) const
{
    // The gradient line passes through the centre along the angle, long
    // enough to reach the corners; y is turned over for the screen.
    const double a = angleDegrees * std::numbers::pi / 180.0;
    const double dx = std::cos(a), dy = -std::sin(a);
    // For a rectangle 100 by 40 at -90 degrees, dx is about 0 and dy is 1, so half is 20 and the
    // line runs from 20 above the centre to 20 below it.
    const double half = 0.5 * (std::abs(rect.width() * dx) + std::abs(rect.height() * dy));
    const QPointF c = rect.center();
    QLinearGradient gradient(c - QPointF(dx, dy) * half, c + QPointF(dx, dy) * half);
    gradient.setStops(stops);
    return gradient;
}

// --- KTUIThemeConcrete -------------------------------------------------------

std::shared_ptr<KTUIThemeConcrete> KTUIThemeConcrete::create()
{
    auto v = std::make_shared<KTUIThemeConcrete>();
    // QApplication::font needs a widget application; any other kind, or none, gets a default
    // QFont.
    const QFont font = qobject_cast<QApplication*>(QCoreApplication::instance()) ? QApplication::font() : QFont();
    QFont bold = font;
    bold.setBold(true);
    v->identifier_ = "kestrune.default";
    // Stored as a role and not as a colour, so a later palette change shows without rebuilding the
    // theme. Shadow, background and border colours are left at none.
    v->titleColor_ = KTColor::systemColor(QPalette::WindowText);
    v->titleFont_ = bold;
    v->labelColor_ = KTColor::systemColor(QPalette::WindowText);
    v->labelFont_ = font;
    v->foregroundColor_ = KTColor::systemColor(QPalette::WindowText);
    v->alternateForegroundColor_ = KTColor::systemColor(QPalette::WindowText, 0.5);
    v->textFont_ = font;
    v->scrollerKnobStyle_ = 0;
    v->drawsBackground_ = true;
    return v;
}

std::shared_ptr<KTUIThemeConcrete> KTUIThemeConcrete::copy() const
{
    // Copied member by member: a member added to the class must be added here too, or copies and
    // the variants made from them quietly get its default. The policy object is shared, not
    // duplicated.
    auto v = std::make_shared<KTUIThemeConcrete>();
    v->identifier_ = identifier_;
    v->titleColor_ = titleColor_;
    v->titleShadowColor_ = titleShadowColor_;
    v->titleFont_ = titleFont_;
    v->labelColor_ = labelColor_;
    v->labelFont_ = labelFont_;
    v->foregroundColor_ = foregroundColor_;
    v->alternateForegroundColor_ = alternateForegroundColor_;
    v->alternateTextShadowColor_ = alternateTextShadowColor_;
    v->textFont_ = textFont_;
    v->backgroundColor_ = backgroundColor_;
    v->borderColor_ = borderColor_;
    v->borderWidth_ = borderWidth_;
    v->cornerRadius_ = cornerRadius_;
    v->scrollerKnobStyle_ = scrollerKnobStyle_;
    v->drawsBackground_ = drawsBackground_;
    v->policy_ = policy_;
    v->values_ = values_;
    return v;
}

QVariant KTUIThemeConcrete::objectForKeyedSubscript(const std::string& key) const
{
    const auto it = values_.find(key);
    return it == values_.end() ? QVariant() : it->second;
}

void KTUIThemeConcrete::setObjectForKeyedSubscript(const QVariant& value, const std::string& key)
{
    // An invalid value is never stored, so an invalid result from the getter means that the key is
    // absent.
    if (!value.isValid())
        values_.erase(key);
    else
        values_[key] = value;
}

std::vector<std::string> KTUIThemeConcrete::keys() const
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : values_) keys.push_back(key);
    return keys;
}

// --- KTDrawingAppearance -----------------------------------------------------

namespace {
// The name set by the innermost KTDrawingAppearance; no value means that no scope is open, which
// differs from an empty name.
std::optional<std::string>& drawingAppearance()
{
    static std::optional<std::string> name;
    return name;
}
} // namespace

// The outer name is saved before the body replaces it. Scopes must end in the reverse order of
// their start, since each destructor puts back what it saved.
KTDrawingAppearance::KTDrawingAppearance(std::string name) : previous_(drawingAppearance())
{
    drawingAppearance() = std::move(name);
}

KTDrawingAppearance::~KTDrawingAppearance() { drawingAppearance() = previous_; }

std::string KTDrawingAppearance::currentName()
{
    if (drawingAppearance()) return *drawingAppearance();
    return KTEffectiveAppearanceName();
}

// --- KTUITheme ----------------------------------------------------------------

std::shared_ptr<KTUITheme> KTUITheme::create()
{
    auto theme = std::make_shared<KTUITheme>();
    theme->light_ = KTUIThemeConcrete::create();
    theme->light_->setIdentifier("kt.theme.light");
    return theme;
}

void KTUITheme::requireWritable() const
{
    // Called before anything is changed, so a refused write leaves the theme as it was.
    if (readOnly_) throw KTInternalInconsistencyException(KTUIThemeReadOnlyReason);
}

KTUITheme::Variant KTUITheme::dark()
{
    // A read-only theme does not throw here but returns null when the variant is missing. Making
    // one needs light_ to be set.
    if (!dark_ && !readOnly_) createDarkTheme(*light_);
    return dark_;
}

KTUITheme::Variant KTUITheme::vibrantDark()
{
    if (!vibrantDark_ && !readOnly_) createVibrantDarkTheme(*light_);
    return vibrantDark_;
}

KTUITheme::Variant KTUITheme::vibrantLight()
{
    if (!vibrantLight_ && !readOnly_) createVibrantLightTheme(*light_);
    return vibrantLight_;
}

void KTUITheme::createDarkTheme(const KTUIThemeConcrete& variant)
{
    requireWritable();
    // The copy is complete before the slot is replaced, so variant may be the very object that the
    // slot holds now.
    auto made = variant.copy();
    made->setIdentifier("kt.theme.dark");
    dark_ = made;
    map(NSAppearanceNameDarkAqua, made);
    map(NSAppearanceNameAccessibilityHighContrastDarkAqua, made);
    // Dark stands in for vibrant dark until that variant exists. Either order of creation ends
    // with the same mapping, because createVibrantDarkTheme overwrites these two names.
    if (!vibrantDark_) {
        map(NSAppearanceNameVibrantDark, made);
        map(NSAppearanceNameAccessibilityHighContrastVibrantDark, made);
    }
}

void KTUITheme::createVibrantDarkTheme(const KTUIThemeConcrete& variant)
{
    requireWritable();
    auto made = variant.copy();
    made->setIdentifier("kt.theme.vdark");
    vibrantDark_ = made;
    map(NSAppearanceNameVibrantDark, made);
    map(NSAppearanceNameAccessibilityHighContrastVibrantDark, made);
}

void KTUITheme::createVibrantLightTheme(const KTUIThemeConcrete& variant)
{
    requireWritable();
    auto made = variant.copy();
    made->setIdentifier("kt.theme.vlight");
    vibrantLight_ = made;
    map(NSAppearanceNameVibrantLight, made);
}

void KTUITheme::createVariants()
{
    requireWritable();
    // Called for their effect of filling an empty slot; variants already there are kept, with
    // their changes.
    dark();
    vibrantDark();
    vibrantLight();
}

void KTUITheme::removeVariants()
{
    requireWritable();
    dark_.reset();
    vibrantDark_.reset();
    vibrantLight_.reset();
    // The map has its own references and would otherwise go on answering the removed variants.
    map_.clear();
}

KTUITheme::Variant KTUITheme::effectiveTheme(const std::string& appearanceName) const
{
    const auto it = map_.find(appearanceName);
    // The create operations map no name to the base variant, so the plain light appearance is
    // answered by this fallback as well.
    return it == map_.end() ? light_ : it->second;
}

std::shared_ptr<KTUITheme> KTUITheme::copy() const
{
    // Starts bare because the base variant is replaced at once; readOnly_ is not carried over, so
    // the create operations below can run and rebuild the map.
    auto theme = std::make_shared<KTUITheme>();
    theme->identifier_ = identifier_;
    theme->light_ = light_->copy();
    if (vibrantLight_) theme->createVibrantLightTheme(*vibrantLight_);
    if (vibrantDark_) theme->createVibrantDarkTheme(*vibrantDark_);
    // Vibrant dark is already in place if there is one, so this leaves the vibrant names alone.
    if (dark_) theme->createDarkTheme(*dark_);
    return theme;
}

std::shared_ptr<KTUITheme> KTUITheme::readonlyCopy() const
{
    auto theme = copy();
    // Set last, as the create operations inside copy() would throw on a read-only theme.
    theme->readOnly_ = true;
    return theme;
}

// Defines a setter that checks for read-only and then writes to the base variant. Variants already
// made keep the value they were copied with.
#define KT_THEME_SETTER(Name, Type)         \
    void KTUITheme::Name(Type value)        \
    {                                       \
        requireWritable();                  \
        light_->Name(value);                \
    }

KT_THEME_SETTER(setTitleColor, const KTColor&)
KT_THEME_SETTER(setTitleShadowColor, const KTColor&)
KT_THEME_SETTER(setTitleFont, const QFont&)
KT_THEME_SETTER(setLabelColor, const KTColor&)
KT_THEME_SETTER(setLabelFont, const QFont&)
KT_THEME_SETTER(setForegroundColor, const KTColor&)
KT_THEME_SETTER(setAlternateForegroundColor, const KTColor&)
KT_THEME_SETTER(setAlternateTextShadowColor, const KTColor&)
KT_THEME_SETTER(setTextFont, const QFont&)
KT_THEME_SETTER(setBackgroundColor, const KTColor&)
KT_THEME_SETTER(setBorderColor, const KTColor&)
KT_THEME_SETTER(setBorderWidth, double)
KT_THEME_SETTER(setCornerRadius, double)
KT_THEME_SETTER(setScrollerKnobStyle, std::int64_t)
KT_THEME_SETTER(setDrawsBackground, bool)

#undef KT_THEME_SETTER

void KTUITheme::setPolicy(std::shared_ptr<const KTUIThemePolicy> policy)
{
    requireWritable();
    light_->setPolicy(std::move(policy));
}

void KTUITheme::setObjectForKeyedSubscript(const QVariant& value, const std::string& key)
{
    requireWritable();
    light_->setObjectForKeyedSubscript(value, key);
}

void KTUITheme::setThemeValue(const QVariant& value, const std::string& key)
{
    requireWritable();
    light_->setObjectForKeyedSubscript(value, key);
    // Goes through the slots and not the map, so a variant mapped under several names is written
    // once. An invalid value removes the key from all of them.
    for (const auto& variant : {dark_, vibrantDark_, vibrantLight_})
        if (variant) variant->setObjectForKeyedSubscript(value, key);
}

// --- the theme stack ------------------------------------------------------------

namespace {
std::vector<std::shared_ptr<KTUITheme>>& themeStack()
{
    // Kept on the heap so that a pop during static destruction still finds the vector. The entries
    // share ownership of their themes.
    static auto* stack = [] {
        auto* made = new std::vector<std::shared_ptr<KTUITheme>>; // never destroyed
        made->reserve(1);
        return made;
    }();
    return *stack;
}
} // namespace

std::shared_ptr<KTUITheme> KTUITheme::currentTheme()
{
    const auto& stack = themeStack();
    return stack.empty() ? nullptr : stack.back();
}

void KTUITheme::pushTheme(std::shared_ptr<KTUITheme> theme)
{
    if (!theme) return;
    auto& stack = themeStack();
    // Read before the push, for the comparison below. Pushing the theme that is already on top
    // adds a second entry without a notification, and each entry needs its own pop.
    const auto top = currentTheme();
    stack.push_back(theme);
    // Posted after the push, so an observer that asks for currentTheme() gets the new one.
    if (top != theme) ns::NotificationCenter::defaultCenter().post(KTUIThemeDidChangeCurrentTheme, theme);
}

void KTUITheme::popTheme()
{
    auto& stack = themeStack();
    if (stack.empty()) return;
    const auto top = stack.back();
    stack.pop_back();
    const auto now = currentTheme();
    // The same theme can lie twice in a row: after pushing A, A, the first pop changes nothing for
    // observers and stays silent.
    if (now == top) return;
    if (now)
        ns::NotificationCenter::defaultCenter().post(KTUIThemeDidChangeCurrentTheme, now);
    else
        ns::NotificationCenter::defaultCenter().post(KTUIThemeDidChangeCurrentTheme);
}

std::optional<QColor> KTTextColorFollowingPalette(const QColor& colour)
{
    if (!colour.isValid()) return std::nullopt;
    const QPalette palette = qobject_cast<QGuiApplication*>(QCoreApplication::instance()) ? QGuiApplication::palette()
                                                                                          : QPalette();
    // The match is by value, so a theme's own colour that happens to equal a palette text colour
    // also counts as the palette's. A half-transparent version of an opaque text colour does not
    // match and is kept.
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text})
        if (palette.color(role) == colour) return std::nullopt;
    return colour;
}

std::shared_ptr<KTUIThemeProtocol> KTThemeOrCurrent(const std::shared_ptr<KTUIThemeProtocol>& own)
{
    // An own theme may be a single variant, which answers the same values in every appearance
    // apart from its system colours; the fallback is a whole theme that picks its variant on each
    // read.
    if (own) return own;
    return KTUITheme::currentTheme();
}
