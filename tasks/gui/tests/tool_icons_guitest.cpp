// The tools' and tasks' icons from a bundle's Resources: the picture of the
// appearance in use, the solid-state alternate, the greyed form, and what a
// task shows.
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/gui/tool_icons.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QPalette>

#include <filesystem>
#include <set>
#include <string>

#include "base/tests/trace_capture.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/bundle.h"
#include "tasks/task.h"
#include "tasks/tool_registry.h"
#include "testing/environment.h"
#include "testing/scratch_dir.h"
#include "platform/qt/appearance.h"
#include "platform/qt/tests/support/appearance_palette.h"
#include "uikit/image_manager.h"
#include "uikit/theme.h"

namespace {

std::string toolNamed(const std::string& name)
{
    for (const auto& tool : VLToolRegistry::toolsInTableOrder())
        if (VLToolRegistry::nameOfTool(tool) == name) return tool;
    ADD_FAILURE() << "no tool " << name;
    return {};
}

// A picture of one colour, of its own size, written as a resource file.
void writePicture(const std::string& folder, const std::string& file, QColor colour, int side)
{
    QImage image(side, side, QImage::Format_ARGB32);
    image.fill(colour);
    ASSERT_TRUE(image.save(QString::fromStdString(folder + "/" + file), "PNG")) << file;
}

class ToolIcons : public testing::Test {
protected:
    void SetUp() override
    {
        resources = dir.path() + "/Icons.app/Contents/Resources";
        std::filesystem::create_directories(resources);
        writePicture(resources, "T_D_Repair.png", Qt::red, 64);
        writePicture(resources, "T_L_Repair.png", Qt::blue, 32);
        writePicture(resources, "vigilor.png", Qt::green, 48);
        writePicture(resources, "vigilor_ssd.png", Qt::yellow, 48);
        writePicture(resources, "scheduled.png", Qt::cyan, 16);
        VLImageManager::setResourceBundle(ns::Bundle::bundleWithPath(dir.path() + "/Icons.app"));
        palette = QApplication::palette();
        // The palette decides here: no desktop portal answers.
        KTAppearanceReload();
    }
    void TearDown() override
    {
        VLImageManager::setResourceBundle(nullptr);
        QApplication::setPalette(palette);
        KTAppearanceReload();
    }
    static void useAppearance(bool dark) { velmora_test::useAppearancePalette(dark); }

    velmora_test::ScopedEnv noPortal{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/bus")};
    velmora_test::ScratchDir dir{"tool-icons"};
    std::string resources;
    QPalette palette;
};

TEST_F(ToolIcons, AToolWithDarkAndLightPicturesFollowsTheAppearanceAt256Points)
{
    for (bool dark : {true, false, true}) {
        useAppearance(dark);
        EXPECT_EQ(VLImageManager::isDarkMode(), dark);
        // Repair and Preference Files Check share the image.
        for (const char* tool : {"Repair", "Preference Files Check"}) {
            const QImage icon = VLToolIcons::iconForTool(toolNamed(tool));
            ASSERT_FALSE(icon.isNull()) << tool;
            EXPECT_EQ(icon.size(), QSize(256, 256)) << tool;
            const QColor expected = dark ? QColor(Qt::red) : QColor(Qt::blue);
            for (QPoint p : {QPoint(0, 0), QPoint(128, 128), QPoint(255, 255)})
                EXPECT_EQ(icon.pixelColor(p).rgba(), expected.rgba()) << tool << " dark " << dark;
        }
    }
    // A tool whose pictures are missing shows its substitute at the icon's
    // size, in either appearance.
    const QImage speed = VLToolIcons::iconForTool(toolNamed("Speed"));
    ASSERT_FALSE(speed.isNull());
    EXPECT_EQ(speed.size(), QSize(256, 256));
}

TEST_F(ToolIcons, ASolidStateMediaShowsTheAlternatePictureAndUnknownToolsHaveNoIcon)
{
    const QImage vigilor = VLToolIcons::iconForTool(toolNamed("Vigilor"));
    ASSERT_FALSE(vigilor.isNull());
    EXPECT_EQ(vigilor.size(), QSize(48, 48)) << "a picture without variants is shown as it is";
    EXPECT_EQ(vigilor.pixelColor(5, 5).rgba(), QColor(Qt::green).rgba());
    // The computer picture is not a file of ours: the substitute shows.
    EXPECT_EQ(VLToolIcons::iconForTool(toolNamed("System Information")).size(), QSize(256, 256));
    EXPECT_TRUE(VLToolIcons::iconForTool("00000000-0000-0000-0000-000000000000").isNull());
    EXPECT_TRUE(VLToolIcons::disabledIconForTool("00000000-0000-0000-0000-000000000000").isNull());
    // Names are file names inside Resources, never paths.
    writePicture(dir.path(), "outside.png", Qt::black, 8);
    EXPECT_TRUE(VLImageManager::imageWithResourceNamed("../../../outside.png").isNull());
    EXPECT_FALSE(VLImageManager::imageWithResourceNamed("scheduled.png").isNull());
    EXPECT_FALSE(VLImageManager::imageWithResourceNamed("scheduled").isNull());
}

TEST_F(ToolIcons, TheDisabledIconIsTheIconAt256WithHalfBlackOverItsOwnPixels)
{
    useAppearance(false);
    const QImage off = VLToolIcons::disabledIconForTool(toolNamed("Vigilor"));
    ASSERT_EQ(off.size(), QSize(256, 256));
    // Green (0, 255, 0) under black at alpha 128: 255 * (1 - 128/255).
    const QColor c = off.pixelColor(100, 100);
    EXPECT_EQ(c.red(), 0);
    EXPECT_NEAR(c.green(), 127, 1);
    EXPECT_EQ(c.blue(), 0);
    EXPECT_EQ(c.alpha(), 255);
    // Only the picture's own pixels take the tint: transparent stays so.
    const QImage speedOff = VLToolIcons::disabledIconForTool(toolNamed("Speed"));
    ASSERT_FALSE(speedOff.isNull());
    EXPECT_EQ(speedOff.pixelColor(10, 10).alpha(), 0);
}

class IconTask : public VLTask {
public:
    std::string className() const override { return "IconTask"; }
    std::string iconName() const override { return "scheduled.png"; }
    std::string toolID() const override { return tool; }
    std::string tool;

protected:
    friend class VLTask;
    IconTask() = default;
};

TEST_F(ToolIcons, ATaskShowsItsOwnIconElseItsToolsElseItsClassIconAndKeepsFixedPictures)
{
    const QRgb cyan = QColor(Qt::cyan).rgba(), red = QColor(Qt::red).rgba(), blue = QColor(Qt::blue).rgba(),
               green = QColor(Qt::green).rgba(), magenta = QColor(Qt::magenta).rgba();
    useAppearance(true);

    // The class's picture is kept in the task: it still shows after the
    // file went away, while a task that never showed it finds nothing.
    auto byClass = VLTask::create<IconTask>();
    QImage icon = VLTaskIcon(*byClass);
    ASSERT_EQ(icon.size(), QSize(16, 16));
    EXPECT_EQ(icon.pixel(1, 1), cyan);
    std::filesystem::remove(resources + "/scheduled.png");
    EXPECT_EQ(VLTaskIcon(*byClass).pixel(1, 1), cyan);
    auto unseen = VLTask::create<IconTask>();
    EXPECT_TRUE(VLTaskIcon(*unseen).isNull());

    // A tool's icon wins over the class's; one that follows the appearance
    // is drawn anew, a fixed picture is kept like the class's.
    auto byTool = VLTask::create<IconTask>();
    byTool->tool = toolNamed("Repair");
    icon = VLTaskIcon(*byTool);
    ASSERT_EQ(icon.size(), QSize(256, 256));
    EXPECT_EQ(icon.pixel(1, 1), red);
    useAppearance(false);
    EXPECT_EQ(VLTaskIcon(*byTool).pixel(1, 1), blue);
    auto byFixedTool = VLTask::create<IconTask>();
    byFixedTool->tool = toolNamed("Vigilor");
    EXPECT_EQ(VLTaskIcon(*byFixedTool).pixel(1, 1), green);
    std::filesystem::remove(resources + "/vigilor.png");
    EXPECT_EQ(VLTaskIcon(*byFixedTool).pixel(1, 1), green);

    // An icon set by hand wins over everything; a null one gives way again.
    QImage own(8, 8, QImage::Format_ARGB32);
    own.fill(Qt::magenta);
    VLSetTaskIcon(*byTool, own);
    icon = VLTaskIcon(*byTool);
    ASSERT_EQ(icon.size(), QSize(8, 8));
    EXPECT_EQ(icon.pixel(1, 1), magenta);
    VLSetTaskIcon(*byTool, QImage());
    EXPECT_FALSE(byTool->icon().has_value());
    EXPECT_EQ(VLTaskIcon(*byTool).pixel(1, 1), blue);

    for (auto* task : {&byClass, &unseen, &byTool, &byFixedTool}) (*task)->terminate();
}

TEST_F(ToolIcons, AToolWithoutAnIconNameLeavesATraceRecordAPictureMissingLeavesNone)
{
    kt_test::trace_capture trace;
    const std::string unknown = "00000000-0000-0000-0000-000000000000";
    EXPECT_TRUE(VLToolIcons::iconForTool(unknown).isNull());
    EXPECT_TRUE(VLToolIcons::disabledIconForTool(unknown).isNull());
    // A name whose picture is not among the resources: its substitute, no
    // record.
    EXPECT_FALSE(VLToolIcons::iconForTool(toolNamed("System Information")).isNull());
    const auto records = trace.records(1014);
    ASSERT_EQ(records.size(), 2u);
    for (const auto& r : records) {
        EXPECT_EQ(r.format, "%s has no icon");
        EXPECT_EQ(r.texts, std::vector<std::string>{unknown});
        EXPECT_EQ(r.level, 7);
    }
}

TEST_F(ToolIcons, AFileOrADeviceNameShowsTheIconForItsMedia)
{
    const std::string card = dir.path() + "/card";
    dir.write("card/a.jpg", "x");
    const std::string mountinfo = dir.write("mountinfo", "21 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                                                         "30 21 8:17 / " + card + " rw - vfat /dev/sdb1 rw\n");
    auto table = KTMediaTable::create(mountinfo, dir.path() + "/no-sysfs");
    media_test::makeMedia("sda2", table);
    media_test::makeMedia("sdb1", table, [](KTMediaFields& f) { f.set(KTMediaFlag::solidState, true); });
    const std::string vigilor = toolNamed("Vigilor");
    const QRgb yellow = QColor(Qt::yellow).rgba(), green = QColor(Qt::green).rgba();

    EXPECT_EQ(VLToolIcons::iconForToolOnPath(vigilor, card + "/a.jpg", *table, mountinfo).pixel(1, 1), yellow);
    EXPECT_EQ(VLToolIcons::iconForToolOnPath(vigilor, dir.path(), *table, mountinfo).pixel(1, 1), green);
    EXPECT_EQ(VLToolIcons::iconForToolOnDevice(vigilor, "sdb1", *table).pixel(1, 1), yellow);
    EXPECT_EQ(VLToolIcons::iconForToolOnDevice(vigilor, "sda2", *table).pixel(1, 1), green);
    EXPECT_EQ(VLToolIcons::iconForToolOnDevice(vigilor, "sdz9", *table).pixel(1, 1), green);
    // The greyed form of any of them: 256 by 256, yellow at half.
    const QImage off = VLToolIcons::disabledIcon(VLToolIcons::iconForToolOnDevice(vigilor, "sdb1", *table));
    ASSERT_EQ(off.size(), QSize(256, 256));
    EXPECT_NEAR(off.pixelColor(100, 100).red(), 127, 1);
    EXPECT_NEAR(off.pixelColor(100, 100).green(), 127, 1);
    EXPECT_TRUE(VLToolIcons::disabledIcon(QImage()).isNull());
}

} // namespace

namespace {

// The theme covers an icon's own pixels with the tools' blue in the light
// appearance and leaves it alone in the dark one; transparent pixels stay
// transparent either way. The tint is a keyed value of the theme's
// variants, so the appearance in use picks it.
TEST_F(ToolIcons, TheIconThemeTintsTemplateIconsInTheLightAppearanceOnly)
{
    const auto theme = VLToolIconTheme::toolIconTheme();
    ASSERT_TRUE(theme);
    EXPECT_EQ(theme, VLToolIconTheme::toolIconTheme());
    EXPECT_EQ(theme->identifier(), "vl.toolicon");
    const QRgb blue = QColor(59, 140, 185).rgba();
    const std::pair<const char*, std::optional<QRgb>> variants[] = {
        {NSAppearanceNameAqua, blue},
        {NSAppearanceNameVibrantLight, blue},
        {NSAppearanceNameDarkAqua, std::nullopt},
        {NSAppearanceNameAccessibilityHighContrastDarkAqua, std::nullopt},
        {NSAppearanceNameVibrantDark, std::nullopt},
    };
    for (const auto& [name, tint] : variants) {
        const auto shown = VLToolIconTheme::tintColour(name);
        ASSERT_EQ(shown.has_value(), tint.has_value()) << name;
        if (tint) { EXPECT_EQ(shown->rgba(), *tint) << name; }
    }

    QImage icon(16, 16, QImage::Format_ARGB32);
    icon.fill(Qt::transparent);
    for (int y = 4; y < 12; ++y)
        for (int x = 4; x < 12; ++x) icon.setPixelColor(x, y, Qt::red);
    for (bool dark : {false, true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        useAppearance(dark);
        EXPECT_EQ(KTIsDarkMode(), dark);
        const QImage shown = VLToolIconTheme::imageWithTint(icon);
        ASSERT_EQ(shown.size(), icon.size());
        EXPECT_EQ(shown.pixelColor(8, 8).rgba(), (dark ? QColor(Qt::red) : QColor(59, 140, 185)).rgba());
        EXPECT_EQ(shown.pixelColor(1, 1).alpha(), 0);
    }
    EXPECT_TRUE(VLToolIconTheme::imageWithTint(QImage()).isNull());
}

} // namespace

namespace {


// A bundle without pictures and an icon theme of our own making (or none):
// the icon theme is looked up only in the folders given here.
class SubstituteToolIcons : public ToolIcons {
protected:
    void SetUp() override
    {
        ToolIcons::SetUp();
        themeName = QIcon::themeName();
        searchPaths = QIcon::themeSearchPaths();
        fallbackPaths = QIcon::fallbackSearchPaths();
        std::filesystem::create_directories(bare.path() + "/Bare.app/Contents/Resources");
        VLImageManager::setResourceBundle(ns::Bundle::bundleWithPath(bare.path() + "/Bare.app"));
        QIcon::setFallbackSearchPaths({});
    }
    void TearDown() override
    {
        QIcon::setThemeSearchPaths(searchPaths);
        QIcon::setFallbackSearchPaths(fallbackPaths);
        QIcon::setThemeName(themeName);
        ToolIcons::TearDown();
    }
    void useNoTheme()
    {
        std::filesystem::create_directories(bare.path() + "/no-icons");
        QIcon::setThemeSearchPaths({QString::fromStdString(bare.path() + "/no-icons")});
        QIcon::setThemeName(QStringLiteral("velmora-none"));
    }
    // A theme holding one picture of colour under each desktop name.
    void useThemeWith(const std::vector<std::pair<const char*, QColor>>& icons)
    {
        const std::string root = bare.path() + "/icons/velmora-test";
        std::filesystem::create_directories(root + "/256x256/apps");
        bare.write("icons/velmora-test/index.theme", "[Icon Theme]\nName=velmora-test\nDirectories=256x256/apps\n\n"
                                                     "[256x256/apps]\nSize=256\nType=Fixed\n");
        for (const auto& [name, colour] : icons) writePicture(root + "/256x256/apps", std::string(name) + ".png", colour, 256);
        QIcon::setThemeSearchPaths({QString::fromStdString(bare.path() + "/icons")});
        QIcon::setThemeName(QStringLiteral("velmora-test"));
    }

    velmora_test::ScratchDir bare{"tool-icons-bare"};
    QString themeName;
    QStringList searchPaths, fallbackPaths;
};

TEST_F(SubstituteToolIcons, EveryToolAnswersAPictureOfTheIconSizeWithoutATheme)
{
    useNoTheme();
    for (bool dark : {false, true}) {
        useAppearance(dark);
        for (const auto& tool : VLToolRegistry::toolsInTableOrder()) {
            const std::string name = VLToolRegistry::nameOfTool(tool);
            SCOPED_TRACE(name + (dark ? " dark" : " light"));
            const QImage icon = VLToolIcons::iconForTool(tool);
            ASSERT_FALSE(icon.isNull());
            EXPECT_EQ(icon.size(), QSize(256, 256));
            EXPECT_GT(velmora_test::coloursIn(icon), 4u) << "a picture, not a blank square";
            // Every caller that asks the image manager by name gets it too.
            EXPECT_EQ(VLImageManager::imageWithResourceNamed(VLToolRegistry::iconNameForTool(tool)), icon);
            const QImage off = VLToolIcons::disabledIconForTool(tool);
            ASSERT_EQ(off.size(), QSize(256, 256));
            EXPECT_LT(qGray(off.pixel(128, 128)), qGray(icon.pixel(128, 128)) + 1) << "greyed, never lighter";
        }
    }
    // The solid-state alternate of a picture without variants.
    EXPECT_EQ(VLImageManager::imageWithResourceNamed("vigilor_ssd").size(), QSize(256, 256));
}

TEST_F(SubstituteToolIcons, TheDesktopThemesIconShowsAndABundlePictureStillWins)
{
    const QRgb magenta = QColor(Qt::magenta).rgba(), orange = QColor(255, 128, 0).rgba();
    useThemeWith({{"dialog-information", Qt::magenta}, {"computer", QColor(255, 128, 0)}});
    const std::string information = toolNamed("Information");
    EXPECT_EQ(VLToolIcons::iconForTool(information).pixel(128, 128), magenta);
    EXPECT_EQ(VLToolIcons::iconForTool(toolNamed("System Information")).pixel(128, 128), orange);
    // A tool none of whose desktop names the theme has: drawn here.
    const QImage speed = VLToolIcons::iconForTool(toolNamed("Speed"));
    EXPECT_EQ(speed.size(), QSize(256, 256));
    EXPECT_GT(velmora_test::coloursIn(speed), 4u);

    // The bundle's pictures win over the theme, for either kind of name.
    const std::string resources = bare.path() + "/Bare.app/Contents/Resources";
    writePicture(resources, "T_D_Information.png", Qt::red, 64);
    writePicture(resources, "T_L_Information.png", Qt::blue, 64);
    writePicture(resources, "computer.png", Qt::green, 32);
    for (bool dark : {true, false}) {
        useAppearance(dark);
        EXPECT_EQ(VLToolIcons::iconForTool(information).pixel(128, 128), QColor(dark ? Qt::red : Qt::blue).rgba());
    }
    EXPECT_EQ(VLToolIcons::iconForTool(toolNamed("System Information")).pixel(5, 5), QColor(Qt::green).rgba());

    // Without the theme the same tool is drawn here: neither colour.
    std::filesystem::remove(resources + "/T_L_Information.png");
    useNoTheme();
    const QImage drawn = VLToolIcons::iconForTool(information);
    EXPECT_EQ(drawn.size(), QSize(256, 256));
    EXPECT_NE(drawn.pixel(128, 128), magenta);
    EXPECT_NE(drawn.pixel(128, 128), QColor(Qt::blue).rgba());
}

} // namespace
