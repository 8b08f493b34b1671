// Themes: variants per appearance (made lazily or all at once), values set
// on the base variant, read-only copies, copies in order, keyed values and
// the theme stack's notifications.
#include "uikit/theme.h"

#include <gtest/gtest.h>

#include <QApplication>

#include <functional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/tests/support/qt_test_application.h"

namespace {

using Variant = KTUITheme::Variant;

// The appearance names the first test walks through, to show that a theme without further variants
// gives the same answer for each of them.
const char* const kAllNames[] = {NSAppearanceNameAqua,
                                 NSAppearanceNameDarkAqua,
                                 NSAppearanceNameAccessibilityHighContrastDarkAqua,
                                 NSAppearanceNameVibrantDark,
                                 NSAppearanceNameAccessibilityHighContrastVibrantDark,
                                 NSAppearanceNameVibrantLight,
                                 ""};

// Fixture for the theme tests. The application must exist first because default colours come from
// its palette. Palette and theme stack are shared by the whole process, so tests that change them
// put them back themselves.
class Themes : public testing::Test {
protected:
    void SetUp() override { velmora_test::testApplication(); }
};

TEST_F(Themes, AFreshThemeAnswersItsBaseVariantInEveryAppearance)
{
    auto theme = KTUITheme::create();
    EXPECT_EQ(theme->identifier(), "");
    // The light variant is the base and exists from the start. It has an identifier of its own,
    // different from that of a variant created on its own.
    EXPECT_EQ(theme->light()->identifier(), "kt.theme.light");
    EXPECT_EQ(KTUIThemeConcrete::create()->identifier(), "kestrune.default");
    EXPECT_TRUE(theme->appearanceMap().empty());
    theme->setBackgroundColor(QColor(10, 20, 30));
    for (const char* name : kAllNames) {
        // With an empty appearance map every lookup falls back to the light variant, and the very
        // same object is returned, not an equal one.
        EXPECT_EQ(theme->effectiveTheme(name), theme->light()) << name;
        // Makes the name the drawing appearance until the end of the iteration. The theme's own
        // getters choose their variant by it, so the read has to happen while this object lives.
        KTDrawingAppearance drawing(name);
        EXPECT_EQ(theme->backgroundColor(), QColor(10, 20, 30)) << name;
    }
    // The defaults of a variant.
    const auto v = KTUIThemeConcrete::create();
    EXPECT_TRUE(v->drawsBackground());
    EXPECT_EQ(v->borderWidth(), 0);
    EXPECT_EQ(v->cornerRadius(), 0);
    EXPECT_EQ(v->scrollerKnobStyle(), 0);
    // An invalid QColor stands for "not set". Callers have to test isValid() before drawing with
    // one of these.
    EXPECT_FALSE(v->backgroundColor().isValid());
    EXPECT_FALSE(v->borderColor().isValid());
    EXPECT_FALSE(v->titleShadowColor().isValid());
    EXPECT_FALSE(v->policy());
    EXPECT_TRUE(v->titleFont().bold());
    EXPECT_EQ(v->labelColor(), QApplication::palette().color(QPalette::WindowText));
    // The text colour is answered from the foreground colour, so the two agree as long as only the
    // foreground is set.
    EXPECT_EQ(v->textColor(), v->foregroundColor());
}

TEST_F(Themes, ReadingDarkMakesItFromTheBaseValuesAndMapsTheDarkAndVibrantDarkNames)
{
    auto theme = KTUITheme::create();
    // Set before dark() is first read, because the dark variant takes its values from the base at
    // the moment it is made.
    theme->setBorderWidth(3);
    // This read has a side effect: on a writable theme it creates the dark variant and enters it
    // in the appearance map.
    const Variant dark = theme->dark();
    ASSERT_TRUE(dark);
    EXPECT_EQ(dark->identifier(), "kt.theme.dark");
    EXPECT_EQ(dark->borderWidth(), 3);
    EXPECT_NE(dark, theme->light());
    EXPECT_EQ(theme->dark(), dark) << "made once";
    // Taken after dark() was read, as the map is empty before that.
    const auto map = theme->appearanceMap();
    for (const char* name : {NSAppearanceNameDarkAqua, NSAppearanceNameAccessibilityHighContrastDarkAqua,
                             NSAppearanceNameVibrantDark, NSAppearanceNameAccessibilityHighContrastVibrantDark}) {
        // The assertion comes first because at() throws for a name that is not in the map.
        ASSERT_TRUE(map.count(name)) << name;
        EXPECT_EQ(map.at(name), dark) << name;
    }
    // Only the dark names are filled in. Vibrant dark borrows the dark variant, while vibrant
    // light and Aqua get no entry and so keep resolving to the base.
    EXPECT_FALSE(map.count(NSAppearanceNameVibrantLight));
    EXPECT_FALSE(map.count(NSAppearanceNameAqua));
}

TEST_F(Themes, AfterCreateVariantsEachNameMapsToItsOwnVariant)
{
    auto theme = KTUITheme::create();
    theme->createVariants();
    // Each high contrast name shares the variant of its normal counterpart. The last two rows have
    // no variant of their own and fall back to the light one.
    const std::pair<const char*, const char*> expected[] = {
        {NSAppearanceNameAqua, "kt.theme.light"},
        {NSAppearanceNameDarkAqua, "kt.theme.dark"},
        {NSAppearanceNameAccessibilityHighContrastDarkAqua, "kt.theme.dark"},
        {NSAppearanceNameVibrantDark, "kt.theme.vdark"},
        {NSAppearanceNameAccessibilityHighContrastVibrantDark, "kt.theme.vdark"},
        {NSAppearanceNameVibrantLight, "kt.theme.vlight"},
        {"", "kt.theme.light"},
        {"SomeOtherAppearance", "kt.theme.light"},
    };
    for (const auto& [name, identifier] : expected) EXPECT_EQ(theme->effectiveTheme(name)->identifier(), identifier) << name;
    // The two dark, two vibrant dark and one vibrant light names make five. Aqua has no entry and
    // reaches the light variant through the fallback.
    EXPECT_EQ(theme->appearanceMap().size(), 5u);

    // The dark appearance of the application picks the dark variant.
    KTDrawingAppearance dark(NSAppearanceNameDarkAqua);
    // The appearance object stays in force to the end of the test, so the later current() check is
    // made under the dark appearance too.
    EXPECT_EQ(theme->current(), theme->dark());

    theme->removeVariants();
    EXPECT_TRUE(theme->appearanceMap().empty());
    // The appearance is still dark here, yet with the map emptied the theme answers its base
    // variant again.
    EXPECT_EQ(theme->current(), theme->light());
}

TEST_F(Themes, ValuesSetOnTheThemeReachTheBaseVariantOnlyButThemeValuesReachAll)
{
    auto theme = KTUITheme::create();
    // The order of the next three lines is the point: this value is copied into each variant as it
    // is made, while the later one changes the base alone. Dark therefore keeps (1, 1, 1) and
    // light ends with (200, 200, 200).
    theme->setBackgroundColor(QColor(1, 1, 1));
    theme->createVariants();
    theme->setBackgroundColor(QColor(200, 200, 200));
    theme->dark()->setForegroundColor(QColor(250, 250, 250));
    // Goes to the base and to the variants that exist now, unlike the keyed setter on the next
    // line, which writes to the base only.
    theme->setThemeValue(QColor(5, 6, 7), "VLAccent");
    theme->setObjectForKeyedSubscript(42, "VLLightOnly");
    struct Case {
        const char* name;
        QColor background;
        QVariant lightOnly;
    } cases[] = {
        {NSAppearanceNameAqua, QColor(200, 200, 200), 42},
        {NSAppearanceNameDarkAqua, QColor(1, 1, 1), QVariant()},
        {NSAppearanceNameVibrantDark, QColor(1, 1, 1), QVariant()},
        {NSAppearanceNameVibrantLight, QColor(1, 1, 1), QVariant()},
    };
    for (const auto& c : cases) {
        // Reads below go through the theme and pick the variant of this name, so one theme object
        // gives different answers from one iteration to the next.
        KTDrawingAppearance drawing(c.name);
        EXPECT_EQ(theme->backgroundColor(), c.background) << c.name;
        EXPECT_EQ(theme->objectForKeyedSubscript("VLAccent").value<QColor>(), QColor(5, 6, 7)) << c.name;
        // A key absent from the chosen variant gives an invalid QVariant. The lookup does not go
        // on to the base, where 42 is stored.
        EXPECT_EQ(theme->objectForKeyedSubscript("VLLightOnly"), c.lightOnly) << c.name;
        EXPECT_EQ(theme->valueForUndefinedKey("VLLightOnly"), c.lightOnly) << c.name;
    }
    KTDrawingAppearance drawing(NSAppearanceNameDarkAqua);
    // The foreground was set on the dark variant directly, and reading through the theme under the
    // dark appearance finds it.
    EXPECT_EQ(theme->foregroundColor(), QColor(250, 250, 250));
    EXPECT_EQ(theme->textColor(), QColor(250, 250, 250));
}

TEST_F(Themes, ReadOnlyCopiesRefuseEveryWriteAndMakeNothingLazily)
{
    auto source = KTUITheme::create();
    source->setIdentifier("vl.source");
    source->setLabelColor(QColor(9, 9, 9));
    // The copy is made after the identifier and label colour are set, so both are expected in it.
    const auto copy = source->readonlyCopy();
    EXPECT_TRUE(copy->isReadOnly());
    EXPECT_EQ(copy->identifier(), "vl.source");
    // Creating the variant would be a write, so a read-only theme returns null where a writable
    // one would make it. Callers must be ready for that.
    EXPECT_EQ(copy->dark(), nullptr) << "no lazy variant on a read-only theme";
    // The copy has a base variant of its own and does not share the source's object.
    EXPECT_NE(copy->light(), source->light());
    EXPECT_EQ(copy->labelColor(), QColor(9, 9, 9));

    // Covers typed setters, keyed setters and the calls that make or remove variants. The lambdas
    // hold copy by reference and run only in the loop below, while it is still alive.
    const std::pair<const char*, std::function<void()>> writes[] = {
        {"setLabelColor", [&] { copy->setLabelColor(Qt::red); }},
        {"setTitleFont", [&] { copy->setTitleFont(QFont()); }},
        {"setBorderWidth", [&] { copy->setBorderWidth(1); }},
        {"setDrawsBackground", [&] { copy->setDrawsBackground(false); }},
        {"setPolicy", [&] { copy->setPolicy(nullptr); }},
        {"setTextColor", [&] { copy->setTextColor(Qt::red); }},
        {"setObjectForKeyedSubscript", [&] { copy->setObjectForKeyedSubscript(1, "k"); }},
        {"setValueForUndefinedKey", [&] { copy->setValueForUndefinedKey(1, "k"); }},
        {"setThemeValue", [&] { copy->setThemeValue(1, "k"); }},
        {"createVariants", [&] { copy->createVariants(); }},
        {"removeVariants", [&] { copy->removeVariants(); }},
        {"createDarkTheme", [&] { copy->createDarkTheme(*copy->light()); }},
        {"createVibrantDarkTheme", [&] { copy->createVibrantDarkTheme(*copy->light()); }},
        {"createVibrantLightTheme", [&] { copy->createVibrantLightTheme(*copy->light()); }},
    };
    for (const auto& [what, write] : writes) {
        try {
            write();
            // Reached only if the write returned normally. It records a failure without leaving
            // the loop, so one run reports every setter that let a write through.
            ADD_FAILURE() << what << " did not refuse";
        } catch (const KTInternalInconsistencyException& e) {
            // The message is compared too, so that an inconsistency raised for another reason does
            // not pass for a refusal.
            EXPECT_STREQ(e.what(), "READONLY theme!") << what;
        }
    }
    // One of the refused writes tried to make this colour red, so the check shows that the refusal
    // comes before the value is stored.
    EXPECT_EQ(copy->labelColor(), QColor(9, 9, 9)) << "nothing changed";
    EXPECT_TRUE(copy->appearanceMap().empty());
    // The plain setters and the identifier never check.
    copy->setIdentifier("renamed");
    // Stores a variant although the theme is read-only. Unlike the lazy creation on a writable
    // theme it adds no map entry, so the appearance names still don't lead to this variant.
    copy->setDark(KTUIThemeConcrete::create());
    EXPECT_EQ(copy->identifier(), "renamed");
    EXPECT_TRUE(copy->dark());
    EXPECT_TRUE(copy->appearanceMap().empty()) << "the plain setter maps nothing";
}

TEST_F(Themes, CopiesMakeTheirVariantsAnewInOrderAndShareKeyedValues)
{
    auto source = KTUITheme::create();
    source->setIdentifier("vl.copied");
    // Reading dark() makes the variant, and the colour is then set on it alone. The base does not
    // have it, which lets the copy's origin be checked below.
    source->dark()->setBackgroundColor(QColor(40, 40, 40));
    // Done after the dark variant exists, so that the value reaches it as well.
    source->setThemeValue(QString("shared"), "key");
    auto copy = source->copy();
    EXPECT_FALSE(copy->isReadOnly());
    EXPECT_EQ(copy->identifier(), "vl.copied");
    ASSERT_TRUE(copy->dark());
    EXPECT_NE(copy->dark(), source->dark());
    EXPECT_EQ(copy->dark()->identifier(), "kt.theme.dark");
    // The colour was set on the source's dark variant only, so the copy's variant must come from
    // that one and not from the base.
    EXPECT_EQ(copy->dark()->backgroundColor(), QColor(40, 40, 40));
    // Keyed values travel with the variant, not only its fixed properties.
    EXPECT_EQ(copy->dark()->objectForKeyedSubscript("key").toString(), "shared");
    // No vibrant-dark variant in the source: its names take the copy's dark one.
    EXPECT_EQ(copy->effectiveTheme(NSAppearanceNameVibrantDark), copy->dark());
    EXPECT_EQ(copy->effectiveTheme(NSAppearanceNameAccessibilityHighContrastVibrantDark), copy->dark());

    // With all three, the copy maps each to its own, and variants renamed
    // by hand take their fixed identifiers again.
    source->createVariants();
    source->vibrantLight()->setIdentifier("hand-made");
    source->vibrantDark()->setCornerRadius(6);
    auto full = source->copy();
    EXPECT_EQ(full->effectiveTheme(NSAppearanceNameVibrantLight)->identifier(), "kt.theme.vlight");
    EXPECT_EQ(full->effectiveTheme(NSAppearanceNameVibrantDark)->identifier(), "kt.theme.vdark");
    // Making the variants anew resets the identifier only. A property changed by hand, such as
    // this radius, is carried over.
    EXPECT_EQ(full->effectiveTheme(NSAppearanceNameVibrantDark)->cornerRadius(), 6);
    EXPECT_EQ(full->effectiveTheme(NSAppearanceNameDarkAqua)->identifier(), "kt.theme.dark");
    // A variant copy has every property and its own map of the same values.
    auto variant = source->dark()->copy();
    variant->setObjectForKeyedSubscript(QVariant(), "key");
    EXPECT_FALSE(variant->objectForKeyedSubscript("key").isValid()) << "storing none removes the key";
    // The key was removed from the copy's map after copying, and the source still has it, so the
    // two maps are separate.
    EXPECT_EQ(source->dark()->objectForKeyedSubscript("key").toString(), "shared");
    EXPECT_EQ(variant->backgroundColor(), QColor(40, 40, 40));
}

TEST_F(Themes, SystemColoursFollowThePaletteWhenRead)
{
    // The palette belongs to the whole application. It is kept here and set again at the end so
    // that later tests see the usual colours.
    QPalette saved = QApplication::palette();
    auto theme = KTUITheme::create();
    // The variants are made before the palette changes. A colour resolved during the copying would
    // still be the old one afterwards.
    theme->createVariants();
    QPalette dark = saved;
    dark.setColor(QPalette::WindowText, QColor(230, 230, 230));
    QApplication::setPalette(dark);
    EXPECT_EQ(theme->dark()->labelColor(), QColor(230, 230, 230)) << "copied variants keep the system colour";
    // The tolerance leaves room for rounding of the alpha: in 8 bits one half becomes 128 / 255,
    // about 0.502.
    EXPECT_NEAR(theme->dark()->alternateForegroundColor().alphaF(), 0.5, 0.01);
    QApplication::setPalette(saved);
}

// A text in the palette's own colour keeps no colour of its own (the label
// draws it with the palette in use); a theme's own colour stays.
TEST_F(Themes, TextColoursOfThePaletteAreLeftToThePalette)
{
    QPalette saved = QApplication::palette();
    QPalette p = saved;
    // WindowText and Text get different values, so the checks below can tell which palette role a
    // colour was matched against.
    p.setColor(QPalette::WindowText, QColor(230, 230, 230));
    p.setColor(QPalette::Text, QColor(220, 221, 222));
    QApplication::setPalette(p);
    auto theme = KTUITheme::create();
    // An empty result means that the label should use its palette. The default title colour counts
    // as one of the palette's own.
    EXPECT_FALSE(KTTextColorFollowingPalette(theme->titleColor()).has_value()) << "the default title colour";
    EXPECT_FALSE(KTTextColorFollowingPalette(QColor(220, 221, 222)).has_value()) << "the palette's text colour";
    theme->setTitleColor(QColor(44, 253, 254));
    EXPECT_EQ(KTTextColorFollowingPalette(theme->titleColor()), QColor(44, 253, 254));
    // The match is exact. Blue differs by a single step, 231 against 230, and the colour is
    // already treated as the theme's own.
    EXPECT_EQ(KTTextColorFollowingPalette(QColor(230, 230, 231)), QColor(230, 230, 231)) << "one step away";
    // An invalid colour gives no value either, so a label is never handed a colour that isn't set.
    EXPECT_FALSE(KTTextColorFollowingPalette(QColor()).has_value());
    QApplication::setPalette(saved);
}

// Counts the notifications of the theme stack, with their objects.
class StackRecorder {
public:
    // The observer captures this, so the recorder has to stay where it is while registered.
    // Passing no object as a filter lets it hear the posts for every theme.
    StackRecorder()
    {
        token_ = ns::NotificationCenter::defaultCenter().addObserver(
            KTUIThemeDidChangeCurrentTheme, nullptr, nullptr,
            [this](const ns::Notification& n) { objects.push_back(n.objectAs<KTUITheme>()); });
    }
    // Without this the centre would keep calling a lambda that points to a destroyed recorder.
    ~StackRecorder() { ns::NotificationCenter::defaultCenter().removeObserver(token_); }
    // One entry per post, in order. The entry is null when the notification carries no theme,
    // which is how an emptied stack shows.
    std::vector<std::shared_ptr<KTUITheme>> objects;

private:
    ns::NotificationCenter::ObserverToken token_;
};

TEST_F(Themes, TheStackPostsOnlyWhenTheTopChanges)
{
    while (KTUITheme::currentTheme()) KTUITheme::popTheme();
    auto a = KTUITheme::create();
    auto b = KTUITheme::create();
    // Created after the stack has been emptied, so the pops of that clean-up are not counted.
    StackRecorder recorder;

    KTUITheme::pushTheme(a);
    // The theme is now on the stack twice. Nothing is posted as the top is the same, but two pops
    // are needed to take it off.
    KTUITheme::pushTheme(a);
    EXPECT_EQ(recorder.objects.size(), 1u) << "the second push of the top posts nothing";
    KTUITheme::popTheme();
    EXPECT_EQ(recorder.objects.size(), 1u) << "a still on top";
    EXPECT_EQ(KTUITheme::currentTheme(), a);
    KTUITheme::popTheme();
    // The size is asserted because the next line indexes the second entry.
    ASSERT_EQ(recorder.objects.size(), 2u);
    EXPECT_EQ(recorder.objects[1], nullptr) << "an empty stack posts no object";
    KTUITheme::popTheme();
    EXPECT_EQ(recorder.objects.size(), 2u) << "popping an empty stack does nothing";
    EXPECT_EQ(KTUITheme::currentTheme(), nullptr);

    KTUITheme::pushTheme(a);
    KTUITheme::pushTheme(b);
    KTUITheme::popTheme();
    // Two posts came before. Pushing a, pushing b and popping back to a each change the top, so 2
    // + 3 = 5, with the new top as the object each time.
    ASSERT_EQ(recorder.objects.size(), 5u);
    EXPECT_EQ(recorder.objects[2], a);
    EXPECT_EQ(recorder.objects[3], b);
    EXPECT_EQ(recorder.objects[4], a);
    {
        // Pushes b and takes it off again when the block ends. Scopes have to nest like the stack
        // itself, or one would pop a theme that another pushed.
        KTUIThemeScope scope(b);
        EXPECT_EQ(KTUITheme::currentTheme(), b);
        // With no theme given, the top of the stack is used. The check after the block shows the
        // other case, where the given theme wins over the current one.
        EXPECT_EQ(KTThemeOrCurrent(nullptr), b);
    }
    EXPECT_EQ(KTUITheme::currentTheme(), a);
    EXPECT_EQ(KTThemeOrCurrent(b), b) << "a view's own theme comes first";
    // Leaves the stack empty, since it outlives this test.
    KTUITheme::popTheme();
}

TEST_F(Themes, TheFillGradientRunsDownwardsAtMinusNinety)
{
    const KTGradient gradient = KTGradient::gradientWithStartingColor(Qt::white, Qt::black);
    // Qt's y axis points down, so a line from y 0 to y 40 runs from the top edge to the bottom
    // one. It stands in the middle, at x = 100 / 2 = 50.
    const QLinearGradient down = gradient.linearGradientInRect(QRectF(0, 0, 100, 40), -90);
    EXPECT_NEAR(down.start().x(), 50, 1e-9);
    EXPECT_NEAR(down.start().y(), 0, 1e-9);
    EXPECT_NEAR(down.finalStop().y(), 40, 1e-9);
    // At angle 0 the line runs from the left edge to the right, over the full width of 100.
    const QLinearGradient across = gradient.linearGradientInRect(QRectF(0, 0, 100, 40), 0);
    EXPECT_NEAR(across.start().x(), 0, 1e-9);
    EXPECT_NEAR(across.finalStop().x(), 100, 1e-9);
    auto theme = KTUITheme::create();
    theme->setObjectForKeyedSubscript(QVariant::fromValue(gradient), KTUIThemeBackgroundFillGradientKey);
    // The gradient must survive storage in a QVariant with its type intact, as readers of this key
    // have to convert it back.
    EXPECT_TRUE(theme->objectForKeyedSubscript(KTUIThemeBackgroundFillGradientKey).canConvert<KTGradient>());
}

} // namespace
