// The main window's themes: the named colours of the bundle's colours file
// in both appearances (python's plistlib as the oracle), the font only where
// fontconfig has it (fc-list), the appearance notice once per change, and
// the accent colour following the application palette.
#include <gtest/gtest.h>

#include <QApplication>

#include "app/mainwindow/main_window_themes.h"
#include "app/presentation/tool_container_view.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/appearance.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/command.h"

namespace themes_tests {

// name → (light, dark) as plistlib reads the file.
std::map<std::string, std::pair<std::string, std::string>> oracleColours()
{
    // The macro has to expand to a string literal, because it is joined to the script text at
    // compile time. Python receives the path as argv[1] and prints one "name light dark" line for
    // each entry.
    const std::string out = velmora_test::command_output(
        "python3 -c 'import plistlib,sys; d=plistlib.load(open(sys.argv[1],\"rb\"));"
        "[print(k, v[\"light\"], v[\"dark\"]) for k, v in d.items()]' " VELMORA_COLOURS_FILE);
    std::map<std::string, std::pair<std::string, std::string>> colours;
    std::istringstream lines(out);
    // Three words are taken at a time, so neither names nor values may hold spaces. Empty output
    // leaves the map empty, which the caller's size assertion reports.
    std::string name, light, dark;
    while (lines >> name >> light >> dark) colours[name] = {light, dark};
    return colours;
}

// HexRgb gives lower case "#rrggbb" without alpha: QColor(10, 200, 90) becomes "#0ac85a". The
// comparison with the plist is by text, so the file must spell its colours the same way.
std::string hex(const QColor& c)
{
    return c.name(QColor::HexRgb).toStdString();
}

TEST(MainWindowThemes, TakeTheNamedColoursInBothAppearances)
{
    const auto oracle = oracleColours();
    ASSERT_EQ(oracle.size(), 4u) << "contentFillColor, backgroundColor, textColor, alternateTextColor";
    const auto colours = VLNamedColors::fromFile(VELMORA_COLOURS_FILE);
    ASSERT_TRUE(colours);
    for (const auto& [name, pair] : oracle) {
        const auto c = colours->color(name);
        ASSERT_TRUE(c) << name;
        EXPECT_EQ(hex(c->light), pair.first) << name;
        EXPECT_EQ(hex(c->dark), pair.second) << name;
        // If both appearances had the same colour, a theme that mixed up light and dark would
        // still pass the checks below.
        EXPECT_NE(hex(c->light), hex(c->dark)) << name;
    }
    const VLMainWindowThemes themes = VLMakeMainWindowThemes(*colours);
    EXPECT_EQ(themes.windowTheme->identifier(), "vl.main");
    EXPECT_EQ(themes.presentationTheme->identifier(), "vl.presentation");
    EXPECT_EQ(themes.defaultTheme->identifier(), "vl.defaultTheme");
    // Ties a name in the file to the theme and getter that must show it. The names do not match
    // one to one: contentFillColor is the background of the window theme, backgroundColor that of
    // the presentation theme.
    struct Read {
        const char* name;
        std::function<QColor(KTUIThemeConcrete&)> value;
        std::shared_ptr<KTUITheme> theme;
    };
    const Read reads[] = {
        {"contentFillColor", [](KTUIThemeConcrete& t) { return t.backgroundColor(); }, themes.windowTheme},
        {"backgroundColor", [](KTUIThemeConcrete& t) { return t.backgroundColor(); }, themes.presentationTheme},
        {"textColor", [](KTUIThemeConcrete& t) { return t.foregroundColor(); }, themes.presentationTheme},
        {"alternateTextColor", [](KTUIThemeConcrete& t) { return t.alternateForegroundColor(); }, themes.presentationTheme},
    };
    // The appearance is passed by name here, so the result does not hang on the palette the test
    // happens to run under.
    for (const auto& r : reads) {
        EXPECT_EQ(hex(r.value(*r.theme->effectiveTheme(NSAppearanceNameAqua))), oracle.at(r.name).first) << r.name;
        EXPECT_EQ(hex(r.value(*r.theme->effectiveTheme(NSAppearanceNameDarkAqua))), oracle.at(r.name).second) << r.name;
    }
    // The pages' fill is the window's light fill; the opacity is carried over.
    EXPECT_EQ(hex(themes.presentationTheme->light()->objectForKeyedSubscript(VL4UIContentFillColor).value<QColor>()),
              oracle.at("contentFillColor").first);
    // The literal matters: EXPECT_DOUBLE_EQ allows only a few units in the last place, so 1.0 / 3
    // would fail against 0.333333.
    EXPECT_DOUBLE_EQ(themes.presentationTheme->light()->objectForKeyedSubscript(VL4UIBackgroundOpacity).toDouble(), 0.333333);
    // Light fills with gradients, dark with plain colours.
    {
        // policy() takes no appearance, so this scoped object supplies it. The braces end the
        // light one before the dark one begins.
        KTDrawingAppearance light(NSAppearanceNameAqua);
        EXPECT_FALSE(themes.presentationTheme->policy()->preferBackgroundColor());
    }
    {
        KTDrawingAppearance dark(NSAppearanceNameDarkAqua);
        EXPECT_TRUE(themes.presentationTheme->policy()->preferBackgroundColor());
    }
    // Without a colours file the fixed colours stay.
    const VLMainWindowThemes fixed = VLMakeMainWindowThemes(VLNamedColors{});
    // The divisor is a double on purpose: 217 / 255 in integers is 0 and would expect black
    // instead of the grey #d9d9d9.
    EXPECT_EQ(fixed.windowTheme->light()->backgroundColor(), QColor::fromRgbF(217 / 255.0, 217 / 255.0, 217 / 255.0));
    EXPECT_FALSE(VLNamedColors::fromFile("/nonexistent/Colors.plist"));
}

// Which branch runs depends on the machine's fonts, so one run checks either the named font or the
// fallback, not both.
TEST(MainWindowThemes, UseHelveticaNeueOnlyWhereFontconfigHasIt)
{
    const std::string families = velmora_test::command_output("fc-list : family");
    const bool installed = families.find("Helvetica Neue") != std::string::npos;
    const auto themes = VLMakeMainWindowThemes(VLNamedColors{});
    // A freshly created theme is the baseline: without the font, the presentation theme must keep
    // these very fonts, size included.
    const auto plain = KTUIThemeConcrete::create();
    if (installed) {
        EXPECT_EQ(themes.presentationTheme->light()->titleFont().family().toStdString(), "Helvetica Neue");
        EXPECT_EQ(themes.presentationTheme->light()->textFont().pointSizeF(), 14);
    } else {
        EXPECT_EQ(themes.presentationTheme->light()->titleFont(), plain->titleFont());
        EXPECT_EQ(themes.presentationTheme->light()->textFont(), plain->textFont());
    }
}

TEST(MainWindowThemes, PostTheAppearanceNoticeOncePerChangeAndFollowTheAccent)
{
    // The palette belongs to the whole application, so it is kept here and put back at the end for
    // the tests that follow.
    const QPalette original = QApplication::palette();
    const auto themes = VLMakeMainWindowThemes(VLNamedColors{});
    std::vector<std::string> posted;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        VLSystemApperanceDidChangeNotification, nullptr, nullptr, [&](const ns::Notification& n) {
            // An object that is not a string is recorded as "?", so the comparison of the list
            // fails instead of a null pointer being read.
            auto name = n.objectAs<const std::string>();
            posted.push_back(name ? *name : "?");
        });
    {
        // The light palette goes in before the watch is made; starting from dark, the switch to
        // dark below would be no change and post nothing.
        QApplication::setPalette(velmora_test::lightTestPalette());
        VLMainWindowAppearanceWatch watch(themes.presentationTheme);
        const bool startDark = KTIsDarkMode();
        ASSERT_FALSE(startDark) << "the light palette, no desktop preference";
        QPalette dark = velmora_test::darkTestPalette();
        dark.setColor(QPalette::Highlight, QColor(10, 200, 90));
        QApplication::setPalette(dark);
        QApplication::processEvents();
        EXPECT_EQ(posted, std::vector<std::string>{NSAppearanceNameDarkAqua});
        EXPECT_EQ(themes.presentationTheme->dark()->objectForKeyedSubscript(VL4UIContentAccentColor).value<QColor>(),
                  QColor(10, 200, 90));
        // The accent is written to both sides of the theme, not only to the dark one now in use.
        EXPECT_EQ(themes.presentationTheme->light()->objectForKeyedSubscript(VL4UIContentAccentColor).value<QColor>(),
                  QColor(10, 200, 90));
        // Another dark palette with a new accent: the accent follows, no notice.
        dark.setColor(QPalette::Highlight, QColor(250, 120, 0));
        // Dark to dark separates the two duties of the watch: the palette changed but the
        // appearance did not, so posted keeps its single entry.
        QApplication::setPalette(dark);
        QApplication::processEvents();
        EXPECT_EQ(posted.size(), 1u);
        EXPECT_EQ(themes.presentationTheme->objectForKeyedSubscript(VL4UIContentAccentColor).value<QColor>(),
                  QColor(250, 120, 0));
        QApplication::setPalette(velmora_test::lightTestPalette());
        QApplication::processEvents();
        EXPECT_EQ(posted, (std::vector<std::string>{NSAppearanceNameDarkAqua, NSAppearanceNameAqua}));
    }
    // The watch was destroyed with the block above, so putting the palette back must leave the
    // count at two.
    QApplication::setPalette(original);
    QApplication::processEvents();
    EXPECT_EQ(posted.size(), 2u) << "no notice once the watch is gone";
    // The observer refers to the local posted, so it has to be removed before the function
    // returns.
    ns::NotificationCenter::defaultCenter().removeObserver(token);
}

TEST(MainWindowThemes, CurrentPresentationThemeIsNoneUntilSet)
{
    // The current theme outlives a single test, so it is cleared first, and again at the end, to
    // keep the tests independent of their order.
    VLSetCurrentPresentationTheme(nullptr);
    EXPECT_EQ(VLCurrentPresentationTheme(), nullptr);
    const auto themes = VLMakeMainWindowThemes(VLNamedColors{});
    VLSetCurrentPresentationTheme(themes.presentationTheme);
    EXPECT_EQ(VLCurrentPresentationTheme(), themes.presentationTheme);
    VLSetCurrentPresentationTheme(nullptr);
}

} // namespace themes_tests
