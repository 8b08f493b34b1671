// The Event Viewer offscreen over an event log on a scratch folder with an
// injected clock: the errors-only filter on loading and on arrival, the
// colours, the clipboard text, the tooltips, the reopening after a restart,
// the midnight reload and the latest-load rule; screenshots into
// build/screenshots/agent/.
#include "agent/event_log_viewer.h"

#include <QAbstractItemModelTester>
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QItemSelectionModel>
#include <QTableView>
#include <QTest>

#include <gtest/gtest.h>

#include "agent/agent_ui_controller.h"
#include "agent/event_log.h"
#include "appframework/gui/gui_application.h"
#include "platform/foundation/date_formatter.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/accessible_names.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/scratch_dir.h"

namespace event_log_viewer_test {

using vigilor::VLEventLog;
using vigilor::VLEventLogViewer;

// The log and the viewers read the clock through lambdas that hold this fixture's address, so it
// must stay in place and outlive each viewer made from it. The folder is declared first and so is
// removed after the members that use its path.
struct Fixture {
    velmora_test::ScratchDir dir{"evviewer"};
    ns::Date clock;
    std::shared_ptr<ns::UserDefaults> defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
    std::shared_ptr<VLEventLog> log;
    // Delayed calls are only collected here with their delays; a test runs them by hand, so none
    // fires by itself.
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed;
    std::map<std::string, std::string> attached;

    Fixture()
    {
        // Starting in the middle of the current day leaves room for the one-second steps of add()
        // and for the launch an hour earlier without crossing midnight.
        clock = ns::startOfDay(ns::Date::now()).addingTimeInterval(12 * 3600);
        VLEventLog::Options options;
        options.folder = dir.path() + "/EventLog";
        options.launchDate = clock.addingTimeInterval(-3600);
        // Read anew at each call, so a test moves the log's time just by assigning clock.
        options.now = [this] { return clock; };
        options.startTimer = false;
        options.purge = false;
        log = VLEventLog::create(options);
    }
    // Each call builds a new viewer over the same defaults and log, so a second call stands for a
    // restart of the agent.
    std::unique_ptr<VLEventLogViewer> viewer()
    {
        VLEventLogViewer::Environment env;
        env.defaults = defaults;
        env.log = log;
        env.now = [this] { return clock; };
        env.after = [this](std::chrono::milliseconds d, std::function<void()> b) { delayed.emplace_back(d, std::move(b)); };
        env.attachedMedia = [this](const std::string& id) -> std::optional<std::string> {
            auto it = attached.find(id);
            // An id that isn't in the map counts as a drive that is no longer attached.
            if (it == attached.end()) return std::nullopt;
            return it->second;
        };
        return std::make_unique<VLEventLogViewer>(std::move(env));
    }
    void add(const std::string& text, int level, std::optional<ns::Dict> info = std::nullopt)
    {
        // The clock moves before logging, so no two messages added this way share a date and their
        // order in the table is definite.
        clock = clock.addingTimeInterval(1);
        log->logMessage(text, level, info);
    }
};

// The texts come in table order, newest first; a row without a message shows as "?".
std::vector<std::string> shown(const VLEventLogViewer& v)
{
    std::vector<std::string> out;
    for (const auto& row : v.dataSource()->rows()) out.push_back(row.string(vigilor::kVLEventLogMessage).value_or("?"));
    return out;
}

// Runs the event loop until the table has this many rows, or gives false after five seconds. It
// returns at the first match, so a test that must rule out later rows waits a little longer and
// then compares.
bool settle(VLEventLogViewer& v, std::size_t rows)
{
    return QTest::qWaitFor([&] { return v.dataSource()->rows().size() == rows; }, 5000);
}

TEST(EventLogViewer, ErrorsOnlyLeavesInformationOutOnLoadAndOnArrival)
{
    Fixture f;
    f.add("info", 2);
    f.add("warning", 3);
    f.add("error", 4);
    f.add("critical\r\nsecond line", 10);
    // Set before the viewer exists, so that the first load already filters and the box starts
    // ticked.
    f.defaults->setObject(vigilor::kVLEventLogDisplayErrorsOnlyKey, ns::Value(true));
    auto v = f.viewer();
    v->showWindow();
    // The tester checks the model at each of its changes and aborts the run on an inconsistency.
    // Being declared after the viewer, it goes away before the model does.
    QAbstractItemModelTester modelTester(v->dataSource(), QAbstractItemModelTester::FailureReportingMode::Fatal);
    ASSERT_TRUE(settle(*v, 3));
    EXPECT_EQ(shown(*v), (std::vector<std::string>{"critical second line", "error", "warning"}));
    EXPECT_TRUE(v->errorsOnlyBox()->isChecked());
    f.add("info later", 2);
    f.add("error later", 4);
    // Of the two arrivals only the error is let in: 3 + 1 = 4 rows.
    ASSERT_TRUE(settle(*v, 4));
    // Gives a wrongly admitted row time to turn up before the comparison.
    QTest::qWait(50);
    EXPECT_EQ(shown(*v), (std::vector<std::string>{"error later", "critical second line", "error", "warning"}));

    // Unticking the box loads everything.
    v->errorsOnlyBox()->setChecked(false);
    // The four early messages and both later ones, including the one left out on arrival.
    ASSERT_TRUE(settle(*v, 6));
    // The fallback is true, so false proves that unticking stored a value.
    EXPECT_EQ(f.defaults->boolForKey(vigilor::kVLEventLogDisplayErrorsOnlyKey, true), false);
    EXPECT_EQ(shown(*v).back(), "info");
    velmora_test::expectEveryControlNamed(v->window());
    velmora_test::saveScreenshots(*v->window(), "agent", "event-viewer");
}

// A run of line breaks, with the blanks beside it, becomes one space; at either end of the message
// it leaves nothing.
TEST(EventLogViewer, AMessageShowsOnOneLineWithItsWordsApart)
{
    const std::pair<std::string, std::string> cases[] = {
        {"one", "one"},
        {"two\nlines", "two lines"},
        {"windows\r\nbreak", "windows break"},
        {"blank\n\n\nlines", "blank lines"},
        {"space \nbefore", "space before"},
        {"trailing\n", "trailing"},
        {"\nleading", "leading"},
    };
    for (const auto& [message, shown] : cases) {
        const ns::Dict row = VLEventLogViewer::transformMessage(
            ns::Dict{{vigilor::kVLEventLogMessage, message}, {vigilor::kVLEventLogLevel, std::int64_t{2}}});
        EXPECT_EQ(row.string(vigilor::kVLEventLogMessage), shown) << message;
    }
}

// The colours go by range, not by exact level: 9 is still coloured as a warning and 11 as an
// error, while 2 gets none.
TEST(EventLogViewer, RowsAreColouredByLevel)
{
    struct Case {
        int level;
        std::optional<QColor> color;
    } cases[] = {{2, std::nullopt},
                 {3, KTGUIApplication::warningTextColor()},
                 {4, KTGUIApplication::warningTextColor()},
                 {9, KTGUIApplication::warningTextColor()},
                 {10, KTGUIApplication::errorTextColor()},
                 {11, KTGUIApplication::errorTextColor()}};
    for (const auto& c : cases) {
        const ns::Dict row = VLEventLogViewer::transformMessage(
            ns::Dict{{vigilor::kVLEventLogMessage, "m"}, {vigilor::kVLEventLogLevel, std::int64_t{c.level}}});
        const auto name = row.string(vigilor::kVLEventLogMsgColor);
        // No colour means that the key is missing from the row, not that it holds an empty text.
        EXPECT_EQ(name.has_value(), c.color.has_value()) << c.level;
        if (name && c.color) {
            EXPECT_EQ(QColor(QString::fromStdString(*name)), *c.color) << c.level;
        }
    }
    Fixture f;
    f.add("plain", 2);
    f.add("bad", 10);
    auto v = f.viewer();
    v->showWindow();
    ASSERT_TRUE(settle(*v, 2));
    auto* model = v->dataSource();
    // Row 0 is the newest message, "bad"; column 2 holds the text, after date and level.
    EXPECT_EQ(model->data(model->index(0, 2), Qt::ForegroundRole).value<QColor>(), QColor(220, 0, 0));
    // An invalid value leaves the choice of colour to the view.
    EXPECT_FALSE(model->data(model->index(1, 2), Qt::ForegroundRole).isValid());
    EXPECT_EQ(model->data(model->index(0, 1)).toString(), "Critical");
    EXPECT_TRUE(model->data(model->index(0, 0)).toString().startsWith("Today, "));
}

TEST(EventLogViewer, CopyPutsTheHeaderAndOneLinePerSelectedRow)
{
    Fixture f;
    f.add("first", 2);
    f.add("second", 4);
    f.add("third", 3);
    auto v = f.viewer();
    v->showWindow();
    ASSERT_TRUE(settle(*v, 3));
    auto* selection = v->eventTable()->selectionModel();
    // Select without Clear adds to the selection, so the second call keeps the first row. Newest
    // first, rows 0 and 2 are "third" and "first"; "second" between them must not be copied.
    selection->select(v->dataSource()->index(0, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    selection->select(v->dataSource()->index(2, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
    QApplication::clipboard()->clear();
    v->copy();
    const QStringList lines = QApplication::clipboard()->text().split('\n');
    // The header and two rows. A line break at the end would make a fourth, empty entry.
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines[0], "Date\tLevel\tEvent");
    // The expected dates are formatted here with the same styles, so the test doesn't depend on
    // how the locale writes them.
    ns::DateFormatter medium;
    medium.setDateStyle(ns::DateFormatter::Style::mediumStyle);
    medium.setTimeStyle(ns::DateFormatter::Style::mediumStyle);
    const auto rows = v->dataSource()->rows();
    EXPECT_EQ(lines[1].toStdString(),
              medium.stringFromDate(*rows[0].date(vigilor::kVLEventLogDate)) + "\tWarning\tthird");
    EXPECT_EQ(lines[2].toStdString(),
              medium.stringFromDate(*rows[2].date(vigilor::kVLEventLogDate)) + "\tInformational\tfirst");
}

// The objectID in a message's info is looked up through attachedMedia when there is one. The table
// is newest first, so "here" is row 2, "gone" row 1 and "none", without an id and so without a
// tooltip, row 0.
TEST(EventLogViewer, TooltipsNameTheDriveOrSayItIsGone)
{
    Fixture f;
    f.attached["id-here"] = "Backup (sdb1)";
    f.add("here", 3, ns::Dict{{"objectID", "id-here"}});
    f.add("gone", 3, ns::Dict{{"objectID", "id-gone"}});
    f.add("none", 3);
    auto v = f.viewer();
    v->showWindow();
    ASSERT_TRUE(settle(*v, 3));
    auto* model = v->dataSource();
    EXPECT_EQ(model->data(model->index(2, 2), Qt::ToolTipRole).toString(), "Backup (sdb1)");
    EXPECT_EQ(model->data(model->index(1, 2), Qt::ToolTipRole).toString(), vigilor::kVLEventViewerNotAttachedText);
    EXPECT_EQ(model->data(model->index(0, 2), Qt::ToolTipRole).toString(), "");
}

TEST(EventLogViewer, AWindowLeftOpenOpensAgainAfterARestart)
{
    Fixture f;
    {
        auto v = f.viewer();
        // Fresh defaults hold no open window, so nothing is queued.
        EXPECT_TRUE(f.delayed.empty());
        v->showWindow();
        EXPECT_TRUE(f.defaults->boolForKey(vigilor::kVLOpenEventViewerKey, false));
    } // the agent quits with the window open
    // The flag was stored on showing, and destroying the viewer left it set. The new viewer only
    // queues its opening; it stays hidden until the queued call runs.
    auto again = f.viewer();
    ASSERT_EQ(f.delayed.size(), 1u);
    EXPECT_EQ(f.delayed[0].first, std::chrono::milliseconds(100));
    EXPECT_FALSE(again->isVisible());
    f.delayed[0].second();
    EXPECT_TRUE(again->isVisible());
    EXPECT_EQ(again->window()->windowTitle(), "Vigilor Event Viewer");
    again->window()->resize(640, 333);
    // Closing the window, unlike destroying the viewer, clears the flag; it also stores the frame
    // and empties the table.
    again->window()->close();
    EXPECT_FALSE(f.defaults->boolForKey(vigilor::kVLOpenEventViewerKey, true));
    EXPECT_TRUE(f.defaults->dataForKey("Event Viewer")) << "the frame is kept under the window's name";
    EXPECT_TRUE(again->dataSource()->rows().empty());
    // Drops the entry queued for the second viewer, so whatever is found next was queued by the
    // third.
    f.delayed.clear();
    auto third = f.viewer();
    EXPECT_TRUE(f.delayed.empty()) << "closed before the quit: not opened again";
    third->showWindow();
    EXPECT_EQ(third->window()->size(), QSize(640, 333)) << "the kept frame is used again";
    third->window()->close();
}

TEST(EventLogViewer, MidnightReloadShowsOnlyTheNewDay)
{
    Fixture f;
    // The next midnight less 120 seconds; add() then dates the message 23:58:01.
    f.clock = ns::startOfDay(f.clock, 1).addingTimeInterval(-120); // 23:58
    f.add("late yesterday", 2);
    auto v = f.viewer();
    v->showWindow();
    ASSERT_TRUE(settle(*v, 1));
    // One second past that midnight, so the next message is dated 00:00:02. Arrival alone removes
    // nothing, and both days' rows are shown until the reload.
    f.clock = ns::startOfDay(f.clock, 1).addingTimeInterval(1);
    f.add("new day", 2);
    ASSERT_TRUE(settle(*v, 2));
    v->autoReload();
    ASSERT_TRUE(settle(*v, 1));
    QTest::qWait(50);
    EXPECT_EQ(shown(*v), std::vector<std::string>{"new day"});
}

// Two loads are started back to back without running the event loop between them, and each takes a
// new load ID. The argument asks for errors only, so the first would give two rows and the second
// one.
TEST(EventLogViewer, OnlyTheLatestLoadFillsTheTable)
{
    Fixture f;
    f.add("info", 2);
    f.add("error", 4);
    auto v = f.viewer();
    v->showWindow();
    ASSERT_TRUE(settle(*v, 2));
    const auto before = v->backgroundLoadID();
    v->loadMessages(false);
    v->loadMessages(true);
    EXPECT_EQ(v->backgroundLoadID(), before + 2);
    ASSERT_TRUE(settle(*v, 1));
    // Time for the overtaken load to deliver its two rows, if it still could.
    QTest::qWait(100);
    EXPECT_EQ(shown(*v), std::vector<std::string>{"error"});

    // A load that ends after the window closed changes nothing.
    v->loadMessages(false);
    v->window()->close();
    QTest::qWait(100);
    EXPECT_TRUE(v->dataSource()->rows().empty());
}

} // namespace event_log_viewer_test

namespace event_log_viewer_menu_test {

// Without a callback the menu item is there but disabled; with one it is enabled and calls it
// once.
TEST(EventLogViewerMenu, TheStatusMenuItemOpensTheViewer)
{
    velmora_test::ScratchDir dir{"evviewer-menu"};
    for (const bool wired : {false, true}) {
        vigilor::VLAgentUIController::Environment env;
        env.agent = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
        env.application = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
        env.trayAvailable = [] { return false; };
        int opened = 0;
        // The callback refers to opened, which is declared before the controller and so outlives
        // it.
        if (wired) env.showEventViewer = [&] { ++opened; };
        vigilor::VLAgentUIController ui(std::move(env));
        ui.showWindow();
        ASSERT_TRUE(ui.menu());
        QAction* item = nullptr;
        for (QAction* a : ui.menu()->actions())
            if (a->text() == vigilor::kVLEventViewerTitle) item = a;
        ASSERT_TRUE(item);
        EXPECT_EQ(item->isEnabled(), wired);
        // Triggering a disabled action does nothing in Qt, so the count stays 0 when no callback
        // is set.
        item->trigger();
        EXPECT_EQ(opened, wired ? 1 : 0);
    }
}

} // namespace event_log_viewer_menu_test
