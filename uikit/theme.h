// KTUITheme: the colours, fonts, a few sizes and any keyed values of the
// kit's custom views, with one variant per appearance, and the stack of
// themes that names the current one.
//
//   auto theme = KTUITheme::create();
//   theme->setIdentifier("vl.sidebar");
//   theme->setBackgroundColor(QColor(236, 236, 236));
//   theme->createVariants();
//   theme->dark()->setBackgroundColor(QColor(40, 40, 40));  // dark mode differs
//   KTUITheme::pushTheme(theme);
//   buildViews();                                            // views take KTUITheme::currentTheme()
//   KTUITheme::popTheme();
//
// A whole theme (KTUITheme) holds a base variant for the light appearance
// and up to three more (dark, vibrant dark, vibrant light), each a
// KTUIThemeConcrete. Reading a value of a whole theme answers the variant
// of the appearance being drawn (KTUITheme::current()); writing one sets it
// on the base variant only, so set the shared values first, then make the
// variants, then change what differs on a variant. Both kinds share the
// interface KTUIThemeProtocol, so a view takes either.
//
// A read-only theme (readonlyCopy) raises KTInternalInconsistencyException
// "READONLY theme!" on every write. Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QGradient>
#include <QPalette>
#include <QVariant>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/qt/appearance.h"

inline constexpr char KTUIThemeDidChangeCurrentTheme[] = "KTUIThemeDidChangeCurrentTheme";
// A keyed value: the KTGradient a view may fill its background with instead
// of the background colour.
inline constexpr char KTUIThemeBackgroundFillGradientKey[] = "KTUIThemeBackgroundFillGradientKey";
inline constexpr char KTUIThemeReadOnlyReason[] = "READONLY theme!";

// A colour of a theme: none, a fixed colour, or a colour of the palette in
// use ("the system label colour") that follows the light or dark
// appearance when it is read.
class KTColor {
public:
    KTColor() = default; // none
    KTColor(const QColor& colour) : fixed_(colour) {} // an invalid QColor is none
    KTColor(Qt::GlobalColor colour) : fixed_(colour) {}
    static KTColor systemColor(QPalette::ColorRole role, double alpha = 1.0);

    bool isNone() const { return !role_ && !fixed_.isValid(); }
    bool isSystemColor() const { return role_.has_value(); }
    // The colour now: a system colour from the application palette; an
    // invalid QColor for none.
    QColor resolved() const;

    friend bool operator==(const KTColor&, const KTColor&) = default;

private:
    QColor fixed_;
    std::optional<QPalette::ColorRole> role_;
    double alpha_ = 1.0;
};

// A gradient of colour stops, drawn along an angle (degrees,
// counter-clockwise from the positive x axis, y growing upwards on the
// screen as the kit's drawing code counts it).
struct KTGradient {
    QGradientStops stops;

    // Two colours, from start (position 0) to end (position 1).
    static KTGradient gradientWithStartingColor(const QColor& start, const QColor& end);
    // The linear gradient that covers rect along angle: at -90 it runs from
    // the top edge (start colour) down to the bottom edge.
    QLinearGradient linearGradientInRect(const QRectF& rect, double angleDegrees) const;

    friend bool operator==(const KTGradient&, const KTGradient&) = default;
};
Q_DECLARE_METATYPE(KTGradient)

// A theme's drawing preferences.
class KTUIThemePolicy {
public:
    virtual ~KTUIThemePolicy() = default;
    // Whether a view fills its background with the background colour even
    // when the theme has a fill gradient.
    virtual bool preferBackgroundColor() const = 0;
};

// What a whole theme and a single variant both answer.
class KTUIThemeProtocol {
public:
    virtual ~KTUIThemeProtocol() = default;

    virtual std::string identifier() const = 0;
    virtual void setIdentifier(std::string identifier) = 0;
    std::string description() const { return identifier(); }

    virtual QColor titleColor() const = 0;
    virtual void setTitleColor(const KTColor& colour) = 0;
    virtual QColor titleShadowColor() const = 0;
    virtual void setTitleShadowColor(const KTColor& colour) = 0;
    virtual QFont titleFont() const = 0;
    virtual void setTitleFont(const QFont& font) = 0;
    virtual QColor labelColor() const = 0;
    virtual void setLabelColor(const KTColor& colour) = 0;
    virtual QFont labelFont() const = 0;
    virtual void setLabelFont(const QFont& font) = 0;
    virtual QColor foregroundColor() const = 0;
    virtual void setForegroundColor(const KTColor& colour) = 0;
    QColor textColor() const { return foregroundColor(); }
    void setTextColor(const KTColor& colour) { setForegroundColor(colour); }
    virtual QColor alternateForegroundColor() const = 0;
    virtual void setAlternateForegroundColor(const KTColor& colour) = 0;
    QColor alternateTextColor() const { return alternateForegroundColor(); }
    void setAlternateTextColor(const KTColor& colour) { setAlternateForegroundColor(colour); }
    virtual QColor alternateTextShadowColor() const = 0;
    virtual void setAlternateTextShadowColor(const KTColor& colour) = 0;
    virtual QFont textFont() const = 0;
    virtual void setTextFont(const QFont& font) = 0;
    virtual QColor backgroundColor() const = 0;
    virtual void setBackgroundColor(const KTColor& colour) = 0;
    virtual QColor borderColor() const = 0;
    virtual void setBorderColor(const KTColor& colour) = 0;
    virtual double borderWidth() const = 0;
    virtual void setBorderWidth(double width) = 0;
    virtual double cornerRadius() const = 0;
    virtual void setCornerRadius(double radius) = 0;
    virtual std::int64_t scrollerKnobStyle() const = 0;
    virtual void setScrollerKnobStyle(std::int64_t style) = 0;
    virtual bool drawsBackground() const = 0;
    virtual void setDrawsBackground(bool draws) = 0;
    virtual std::shared_ptr<const KTUIThemePolicy> policy() const = 0;
    virtual void setPolicy(std::shared_ptr<const KTUIThemePolicy> policy) = 0;

    // Keyed values: an invalid QVariant is none; storing none removes the
    // key.
    virtual QVariant objectForKeyedSubscript(const std::string& key) const = 0;
    virtual void setObjectForKeyedSubscript(const QVariant& value, const std::string& key) = 0;
    QVariant valueForUndefinedKey(const std::string& key) const { return objectForKeyedSubscript(key); }
    void setValueForUndefinedKey(const QVariant& value, const std::string& key)
    {
        setObjectForKeyedSubscript(value, key);
    }

    // A copy of the same kind (copyWithZone:).
    virtual std::shared_ptr<KTUIThemeProtocol> copyTheme() const = 0;
};

// One variant: every value stored.
class KTUIThemeConcrete final : public KTUIThemeProtocol {
public:
    // A variant with the defaults: identifier "kestrune.default", the
    // palette's text colours, the application font (bold for titles).
    static std::shared_ptr<KTUIThemeConcrete> create();
    // A copy: every property and a new map of the same keyed values (the
    // values themselves are shared).
    std::shared_ptr<KTUIThemeConcrete> copy() const;
    std::shared_ptr<KTUIThemeProtocol> copyTheme() const override { return copy(); }

    std::string identifier() const override { return identifier_; }
    void setIdentifier(std::string identifier) override { identifier_ = std::move(identifier); }
    QColor titleColor() const override { return titleColor_.resolved(); }
    void setTitleColor(const KTColor& c) override { titleColor_ = c; }
    QColor titleShadowColor() const override { return titleShadowColor_.resolved(); }
    void setTitleShadowColor(const KTColor& c) override { titleShadowColor_ = c; }
    QFont titleFont() const override { return titleFont_; }
    void setTitleFont(const QFont& f) override { titleFont_ = f; }
    QColor labelColor() const override { return labelColor_.resolved(); }
    void setLabelColor(const KTColor& c) override { labelColor_ = c; }
    QFont labelFont() const override { return labelFont_; }
    void setLabelFont(const QFont& f) override { labelFont_ = f; }
    QColor foregroundColor() const override { return foregroundColor_.resolved(); }
    void setForegroundColor(const KTColor& c) override { foregroundColor_ = c; }
    QColor alternateForegroundColor() const override { return alternateForegroundColor_.resolved(); }
    void setAlternateForegroundColor(const KTColor& c) override { alternateForegroundColor_ = c; }
    QColor alternateTextShadowColor() const override { return alternateTextShadowColor_.resolved(); }
    void setAlternateTextShadowColor(const KTColor& c) override { alternateTextShadowColor_ = c; }
    QFont textFont() const override { return textFont_; }
    void setTextFont(const QFont& f) override { textFont_ = f; }
    QColor backgroundColor() const override { return backgroundColor_.resolved(); }
    void setBackgroundColor(const KTColor& c) override { backgroundColor_ = c; }
    QColor borderColor() const override { return borderColor_.resolved(); }
    void setBorderColor(const KTColor& c) override { borderColor_ = c; }
    double borderWidth() const override { return borderWidth_; }
    void setBorderWidth(double w) override { borderWidth_ = w; }
    double cornerRadius() const override { return cornerRadius_; }
    void setCornerRadius(double r) override { cornerRadius_ = r; }
    std::int64_t scrollerKnobStyle() const override { return scrollerKnobStyle_; }
    void setScrollerKnobStyle(std::int64_t s) override { scrollerKnobStyle_ = s; }
    bool drawsBackground() const override { return drawsBackground_; }
    void setDrawsBackground(bool d) override { drawsBackground_ = d; }
    std::shared_ptr<const KTUIThemePolicy> policy() const override { return policy_; }
    void setPolicy(std::shared_ptr<const KTUIThemePolicy> p) override { policy_ = std::move(p); }

    QVariant objectForKeyedSubscript(const std::string& key) const override;
    void setObjectForKeyedSubscript(const QVariant& value, const std::string& key) override;
    // The keys that hold a value, in order.
    std::vector<std::string> keys() const;

    KTUIThemeConcrete() = default; // a bare variant: use create() or copy()

private:
    std::map<std::string, QVariant> values_;
    bool drawsBackground_ = false;
    std::string identifier_;
    KTColor titleColor_;
    KTColor titleShadowColor_;
    QFont titleFont_;
    KTColor labelColor_;
    QFont labelFont_;
    KTColor alternateTextShadowColor_;
    QFont textFont_;
    KTColor foregroundColor_;
    KTColor alternateForegroundColor_;
    KTColor backgroundColor_;
    KTColor borderColor_;
    double borderWidth_ = 0;
    double cornerRadius_ = 0;
    std::int64_t scrollerKnobStyle_ = 0;
    std::shared_ptr<const KTUIThemePolicy> policy_;
};

// While one lives, the kit draws as if the appearance of that name were in
// effect (KTUITheme::current() answers its variant); scopes nest. Without
// one, the application's effective appearance is drawn.
class KTDrawingAppearance {
public:
    explicit KTDrawingAppearance(std::string name);
    ~KTDrawingAppearance();
    // The name of the appearance being drawn now.
    static std::string currentName();

    KTDrawingAppearance(const KTDrawingAppearance&) = delete;
    KTDrawingAppearance& operator=(const KTDrawingAppearance&) = delete;

private:
    std::optional<std::string> previous_;
};

class KTUITheme final : public KTUIThemeProtocol, public std::enable_shared_from_this<KTUITheme> {
public:
    using Variant = std::shared_ptr<KTUIThemeConcrete>;

    // A writable theme: a base variant named "kt.theme.light", no variants,
    // no identifier of its own.
    static std::shared_ptr<KTUITheme> create();

    // The theme's own name (empty until set).
    std::string identifier() const override { return identifier_; }
    void setIdentifier(std::string identifier) override { identifier_ = std::move(identifier); }

    // The base variant; the others as stored, a missing one first made from
    // the base variant on a writable theme (so reading has that effect).
    Variant light() const { return light_; }
    Variant dark();
    Variant vibrantDark();
    Variant vibrantLight();
    // Plain setters: no read-only check, the appearance map unchanged.
    void setLight(Variant v) { light_ = std::move(v); }
    void setDark(Variant v) { dark_ = std::move(v); }
    void setVibrantDark(Variant v) { vibrantDark_ = std::move(v); }
    void setVibrantLight(Variant v) { vibrantLight_ = std::move(v); }

    // Copy variant into the slot, give it the slot's identifier
    // ("kt.theme.dark", "kt.theme.vdark", "kt.theme.vlight") and map the
    // slot's appearance names to it. The dark one also takes the
    // vibrant-dark names while there is no vibrant-dark variant.
    void createDarkTheme(const KTUIThemeConcrete& variant);
    void createVibrantDarkTheme(const KTUIThemeConcrete& variant);
    void createVibrantLightTheme(const KTUIThemeConcrete& variant);
    // dark(), vibrantDark(), vibrantLight() in this order.
    void createVariants();
    // Forgets the three variants and every mapping; the base one stays.
    void removeVariants();

    // The variant mapped to that appearance name; the base variant when
    // none is.
    Variant effectiveTheme(const std::string& appearanceName) const;
    // The variant of the appearance being drawn (KTDrawingAppearance).
    Variant current() const { return effectiveTheme(KTDrawingAppearance::currentName()); }
    // The variant of the application's effective appearance.
    Variant effective() const { return effectiveTheme(KTEffectiveAppearanceName()); }
    // The appearance names that have a variant, and theirs.
    std::map<std::string, Variant> appearanceMap() const { return map_; }

    // A writable copy: the same identifier, a copy of the base variant and,
    // for each variant the receiver has (vibrant light, vibrant dark, dark
    // in this order), the matching create operation.
    std::shared_ptr<KTUITheme> copy() const;
    std::shared_ptr<KTUIThemeProtocol> copyTheme() const override { return copy(); }
    // The same copy, read-only.
    std::shared_ptr<KTUITheme> readonlyCopy() const;
    bool isReadOnly() const { return readOnly_; }

    // Readers answer current(); writers set the base variant only.
    QColor titleColor() const override { return current()->titleColor(); }
    void setTitleColor(const KTColor& c) override;
    QColor titleShadowColor() const override { return current()->titleShadowColor(); }
    void setTitleShadowColor(const KTColor& c) override;
    QFont titleFont() const override { return current()->titleFont(); }
    void setTitleFont(const QFont& f) override;
    QColor labelColor() const override { return current()->labelColor(); }
    void setLabelColor(const KTColor& c) override;
    QFont labelFont() const override { return current()->labelFont(); }
    void setLabelFont(const QFont& f) override;
    QColor foregroundColor() const override { return current()->foregroundColor(); }
    void setForegroundColor(const KTColor& c) override;
    QColor alternateForegroundColor() const override { return current()->alternateForegroundColor(); }
    void setAlternateForegroundColor(const KTColor& c) override;
    QColor alternateTextShadowColor() const override { return current()->alternateTextShadowColor(); }
    void setAlternateTextShadowColor(const KTColor& c) override;
    QFont textFont() const override { return current()->textFont(); }
    void setTextFont(const QFont& f) override;
    QColor backgroundColor() const override { return current()->backgroundColor(); }
    void setBackgroundColor(const KTColor& c) override;
    QColor borderColor() const override { return current()->borderColor(); }
    void setBorderColor(const KTColor& c) override;
    double borderWidth() const override { return current()->borderWidth(); }
    void setBorderWidth(double w) override;
    double cornerRadius() const override { return current()->cornerRadius(); }
    void setCornerRadius(double r) override;
    std::int64_t scrollerKnobStyle() const override { return current()->scrollerKnobStyle(); }
    void setScrollerKnobStyle(std::int64_t s) override;
    bool drawsBackground() const override { return current()->drawsBackground(); }
    void setDrawsBackground(bool d) override;
    std::shared_ptr<const KTUIThemePolicy> policy() const override { return current()->policy(); }
    void setPolicy(std::shared_ptr<const KTUIThemePolicy> p) override;

    QVariant objectForKeyedSubscript(const std::string& key) const override
    {
        return current()->objectForKeyedSubscript(key);
    }
    void setObjectForKeyedSubscript(const QVariant& value, const std::string& key) override;
    // Sets the keyed value on the base variant and on every variant there is.
    void setThemeValue(const QVariant& value, const std::string& key);

    // The theme stack of the process.
    static std::shared_ptr<KTUITheme> currentTheme();
    // Appends theme (never null); posts KTUIThemeDidChangeCurrentTheme with
    // it when it was not on top already.
    static void pushTheme(std::shared_ptr<KTUITheme> theme);
    // Removes the top; posts KTUIThemeDidChangeCurrentTheme with the new top
    // (none when the stack became empty) when that is another object.
    // Nothing on an empty stack.
    static void popTheme();

    KTUITheme() = default; // a bare theme: use create()

private:
    void requireWritable() const;
    void map(const char* name, const Variant& variant) { map_[name] = variant; }

    std::map<std::string, Variant> map_;
    bool readOnly_ = false;
    std::string identifier_;
    Variant light_;
    Variant dark_;
    Variant vibrantDark_;
    Variant vibrantLight_;
};

// The theme of a view: its own, else the current theme of the stack (null
// when both are missing).
std::shared_ptr<KTUIThemeProtocol> KTThemeOrCurrent(const std::shared_ptr<KTUIThemeProtocol>& own);

// The colour to keep in a text's attributes for a theme's text colour read
// now: none when it is the palette's own text colour (window text or text),
// so that the text is drawn in the colour of the palette in use and follows
// a later change of palette; the colour itself when the theme holds one of
// its own.
std::optional<QColor> KTTextColorFollowingPalette(const QColor& colour);

// A theme kept as a keyed value of another (a row's theme for its button).
Q_DECLARE_METATYPE(std::shared_ptr<KTUIThemeProtocol>)

// Pushes a theme for the life of the scope.
class KTUIThemeScope {
public:
    explicit KTUIThemeScope(std::shared_ptr<KTUITheme> theme) { KTUITheme::pushTheme(std::move(theme)); }
    ~KTUIThemeScope() { KTUITheme::popTheme(); }
    KTUIThemeScope(const KTUIThemeScope&) = delete;
    KTUIThemeScope& operator=(const KTUIThemeScope&) = delete;
};
