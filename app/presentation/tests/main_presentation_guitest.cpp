// The system overview page on a fake machine: the four lines of the
// machine from its /proc and /sys files, the swap line from its meminfo,
// the drives line (singular and plural, kept when an empty list arrives)
// from media with known sizes, and the refresh one second after each full
// minute on an injected clock.
#include <gtest/gtest.h>

#include <QApplication>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/presentation/main_presentation.h"
#include "app/presentation/presentation_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "appframework/tests/fake_machine.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/task_text.h"
#include "uikit/theme.h"

namespace {

using namespace std::chrono_literals;

const QString kNoBreakSpace = QString(QChar(0x00a0));

QString bytesText(const char* number, const char* unit) { return QString::fromLatin1(number) + kNoBreakSpace + QLatin1String(unit); }

class Overview : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        // 8 GiB of memory (1024-based amounts), 2 000 000 000 bytes of
        // swap of which 499 999 744 are used (1000-based texts).
        machine.write("proc/meminfo", "MemTotal:        8388608 kB\nMemFree:  123 kB\n"
                                      "SwapTotal:       1953125 kB\nSwapFree:        1464844 kB\n");
        machine.write("proc/uptime", "7500.40 12345.00\n");
        machine.write("sys/class/dmi/id/product_name", "ThinkStation P520\n");
        machine.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Test CPU\ncpu MHz\t\t: 2600.000\n\n");
        machine.cpu(0, 0, 0);
        machine.write("sys/devices/system/cpu/possible", "0\n");
        machine.write("sys/devices/system/cpu/online", "0\n");
        // 30 seconds into a minute of the wall clock.
        clock = ns::ManualClock::create(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000 - 20)));
        loop = ns::RunLoop::create(clock);
        controller = VLMainStatusController::create(KTSystemInformation::create(machine.root()), loop);
    }
    void drain()
    {
        while (loop->runOnce(0ns) == ns::RunLoop::RunResult::HandledSource) {
        }
    }
    QStringList lines() const { return controller->textView()->stringValue().split(QLatin1Char('\n')); }

    // A drive of one ext4 volume of size bytes, freeBlocks of 4096 bytes
    // free (not mounted: used is what the probe reported).
    std::shared_ptr<KTMedia> drive(const std::string& name, std::uint64_t size, std::uint64_t freeBlocks)
    {
        auto disk = media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
            f.e_size = size;
            f.e_attributeFlags |= KTMediaFlagMask(KTMediaFlag::wholeDisk, KTMediaFlag::notMountable);
        });
        media_test::link(disk, media_test::makeMedia(name + "p1", nullptr, [&](KTMediaFields& f) {
                             f.e_fsType = kKTMediaFSTypeExt4;
                             f.e_size = size;
                             f.e_probedAttributes.set("fsBlockSize", ns::Value(std::uint64_t(4096)));
                             f.e_probedAttributes.set("fsFreeBlockCount", ns::Value(freeBlocks));
                         }));
        return disk;
    }

    toolpage_test::PageWindow window; // the main window's theme
    appbase_test::FakeMachine machine;
    media_test::NoHomeOrApplicationVolume noHome;
    std::shared_ptr<ns::ManualClock> clock;
    std::shared_ptr<ns::RunLoop> loop;
    std::shared_ptr<VLMainStatusController> controller;
};

TEST_F(Overview, FourLinesOfTheMachineAndNoDrivesLineBeforeTheFirstList)
{
    controller->setRepresentedObject(QVariant());
    const QStringList l = lines();
    ASSERT_EQ(l.size(), 5) << controller->textView()->stringValue().toStdString();
    EXPECT_TRUE(l[0].isEmpty()) << "every line is appended after a line end";
    EXPECT_EQ(l[1], QStringLiteral("ThinkStation P520"));
    EXPECT_EQ(l[2], QStringLiteral("2 hours, 5 minutes since last restart")) << "7500 s of the fake /proc/uptime";
    EXPECT_EQ(l[3], QStringLiteral("2.6 GHz Test CPU"));
    EXPECT_EQ(l[4], bytesText("8", "GB") + QStringLiteral(" memory, ") + bytesText("500", "MB") +
                        QStringLiteral(" swap used (of ") + bytesText("2", "GB") + QStringLiteral(")"));
    EXPECT_FALSE(controller->diskStatsDescription().has_value());

    // The machine's name is the heading; the rest is body text, each shown
    // in the theme's colour (a colour the theme takes from the palette is
    // left to the palette, which the label draws with).
    const auto theme = window.theme();
    const auto& value = controller->textView()->attributedStringValue();
    const QColor palette = controller->textView()->palette().color(QPalette::WindowText);
    EXPECT_EQ(value.attributesAtIndex(1).foregroundColor.value_or(palette), theme->titleColor());
    EXPECT_EQ(value.attributesAtIndex(l[0].size() + 1 + l[1].size() + 2).foregroundColor.value_or(palette),
              theme->labelColor());
}

// Lines filled under the light palette read on the dark background after a
// switch (contrast of the pixels drawn, at least 4.5) and on the light one
// after the switch back.
TEST_F(Overview, TheMachinesLinesFollowAPaletteSwitch)
{
    std::optional<velmora_test::ScopedPalette> palette(std::in_place, false);
    controller->updateSystemOverview();
    ns::AttributedLabel* text = controller->textView();
    ASSERT_EQ(lines().size(), 5);
    window.show(controller->view());
    for (const bool dark : {true, false, true}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        palette.reset();
        palette.emplace(dark);
        QApplication::processEvents();
        const auto drawn = velmora_test::drawnText(*text);
        EXPECT_GE(drawn.contrast(), 4.5);
        EXPECT_EQ(drawn.isLight(), dark);
    }
}

TEST_F(Overview, DrivesLineSingularPluralAndKeptWhenAnEmptyListArrives)
{
    // 4 096 000 000 bytes, half of them used.
    const auto first = drive("velmoratest0", 4096000000ull, 500000);
    // 1 024 000 000 bytes, all used.
    const auto second = drive("velmoratest1", 1024000000ull, 0);
    // A drive of 1 000 000 000 bytes with nothing used.
    const auto empty = drive("velmoratest2", 1000000000ull, 1000000000ull / 4096 + 1);
    struct Case {
        const char* what;
        VLKnownDisks disks;
        QString line; // empty: the line before stays
    };
    const Case cases[] = {
        {"one drive", {first},
         bytesText("4.1", "GB") + QStringLiteral(" drive, ") + bytesText("2.05", "GB") + QStringLiteral(" used (") +
             QString::fromStdString(VLPercentText(0.5)) + QStringLiteral(")")},
        {"an empty list keeps the line", {}, QString()},
        {"two drives", {first, second},
         QStringLiteral("2 drives totaling ") + bytesText("5.12", "GB") + QStringLiteral(", ") +
             bytesText("3.07", "GB") + QStringLiteral(" used (") + QString::fromStdString(VLPercentText(0.6)) +
             QStringLiteral(")")},
        {"one drive with nothing used", {empty}, bytesText("1", "GB") + QStringLiteral(" drive")},
        {"two drives with nothing used", {empty, empty}, QStringLiteral("2 drives totaling ") + bytesText("2", "GB")},
    };
    QString previous;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        controller->updateUsingKnownDisks(c.disks);
        const QString want = c.line.isEmpty() ? previous : c.line;
        ASSERT_FALSE(want.isEmpty());
        const QStringList l = lines();
        ASSERT_EQ(l.size(), 6);
        EXPECT_EQ(l[5], want);
        EXPECT_TRUE(l[4].contains(QStringLiteral(" swap used (of "))) << "the drives line follows the memory line";
        previous = want;
    }
}

TEST_F(Overview, TheKnownDisksNotificationReachesThePage)
{
    VLMainPresentation::setSharedStatusController(controller);
    auto page = std::make_shared<VLMainPresentation>();
    page->setView(new VLPresentationView(QRect(0, 0, 900, 700), KTUITheme::currentTheme()));
    page->awakeFromNib();
    EXPECT_EQ(page->presentationView()->title(), QStringLiteral("System Overview"));
    EXPECT_TRUE(page->presentationView()->stringHidden());
    EXPECT_EQ(page->presentationView()->contentView(), controller->view());
    EXPECT_EQ(lines().size(), 5) << "filled when the page wakes";

    auto disks = std::make_shared<const VLKnownDisks>(VLKnownDisks{drive("velmoratest0", 4096000000ull, 500000)});
    ns::NotificationCenter::defaultCenter().post(VL4UIControllerDidUpdateKnownDisksNotification, disks);
    ASSERT_EQ(page->knownDisks().size(), 1u);
    ASSERT_EQ(lines().size(), 6);
    EXPECT_TRUE(lines()[5].endsWith(QString::fromStdString(VLPercentText(0.5)) + QStringLiteral(")")));
    window.show(page->presentationView());
    EXPECT_EQ(velmora_test::saveScreenshots(*page->presentationView(), "pages", "overview").size(), 4u);
    page.reset();
    VLMainPresentation::setSharedStatusController(nullptr);
}

TEST(OverviewRefresh, OneSecondAfterTheNextFullMinute)
{
    struct Case {
        std::int64_t second;
        int delay;
    };
    // 978307200 is the reference date of 1 January 2001.
    const Case cases[] = {{978307200, 61}, {978307200 + 59, 2}, {978307200 + 30, 31},
                          {1700000000, 61 - 1700000000 % 60}, {978307200 - 1, 2}, {0, 61}};
    for (const auto& c : cases)
        EXPECT_EQ(VLMainStatusController::refreshDelayForSecond(c.second), c.delay) << c.second;
}

TEST_F(Overview, TheTextIsRebuiltOnTheClockOneSecondAfterEachMinute)
{
    // The wall clock stands at 1699999980, 0 seconds into a minute.
    const std::int64_t start = 1700000000 - 20;
    ASSERT_EQ(start % 60, 0);
    controller->setRepresentedObject(QVariant());
    ASSERT_TRUE(controller->timeUntilRefresh().has_value());
    EXPECT_EQ(*controller->timeUntilRefresh(), std::chrono::seconds(61));

    machine.write("proc/meminfo", "MemTotal: 8388608 kB\nSwapTotal: 1953125 kB\nSwapFree: 1953125 kB\n");
    clock->advance(60s);
    drain();
    EXPECT_TRUE(lines()[4].contains(bytesText("500", "MB"))) << "nothing refreshes before its second";
    clock->advance(1s);
    drain();
    EXPECT_TRUE(lines()[4].contains(QStringLiteral(", ") + bytesText("0", "bytes") + QStringLiteral(" swap used")))
        << lines()[4].toStdString();
    EXPECT_FALSE(lines()[4].contains(bytesText("500", "MB")));
    // Now one second past the minute: the next one is 60 seconds away.
    EXPECT_EQ(*controller->timeUntilRefresh(), std::chrono::seconds(60));
    // A refresh asked for in between moves the schedule, never doubles it.
    clock->advance(29s);
    drain();
    controller->updateSystemOverview();
    EXPECT_EQ(*controller->timeUntilRefresh(), std::chrono::seconds(31));
}

} // namespace
