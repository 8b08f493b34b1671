// The access prompt, offscreen, with a probe the test scripts: when the
// window shows, its three states, the delayed re-check after drags, the
// items and their drag contents, and its trace records.
#include "appframework/gui/full_disk_access_prompt.h"

#include "base/tests/trace_capture.h"
#include "platform/foundation/bundle.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "uikit/basic_collection_item.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>

#include <deque>
#include <filesystem>

namespace {

// A probe that answers from a script (the last answer repeats) and counts.
struct ScriptedProbe {
    // Must hold at least one answer before the probe is called, since front() on an empty deque is
    // undefined.
    std::deque<int> answers;
    int calls = 0;
    int operator()()
    {
        ++calls;
        const int a = answers.front();
        // The last answer is kept, so {1, 0} answers 1, then 0 for every further call, and {1}
        // answers 1 for ever.
        if (answers.size() > 1)
            answers.pop_front();
        return a;
    }
};

// Turns the Qt event loop until the condition holds, for work that timers or queued events finish
// later. The condition is tested before the clock, so one that already holds returns true without
// handling any event. After 30 seconds it gives up with false, so a missing event fails the test
// instead of hanging it.
bool pumpUntil(const std::function<bool()>& done)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > 30000)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Joins level and format string, as in "7 Drag ended". The format is taken unfilled, so arguments
// do not show up in the comparison.
std::vector<std::string> udpTexts(kt_test::trace_capture& trace)
{
    std::vector<std::string> out;
    for (const auto& r : trace.records(KT::trace::subsystems::udp))
        out.push_back(std::to_string(r.level) + " " + r.format);
    return out;
}

class FullDiskAccessTest : public ::testing::Test {
protected:
    velmora_test::ScratchDir dir{"fda-prompt"};
    std::shared_ptr<ScriptedProbe> probe = std::make_shared<ScriptedProbe>();

    void SetUp() override
    {
        velmora_test::testApplication();
        // The installed function shares the fixture's probe object instead of copying it. A test
        // can therefore change the answers or reset the counter after SetUp, and the code under
        // test sees it.
        KTSetFullDiskAccessProbe([p = probe] { return (*p)(); });
    }
    // The probe is set for the whole process, so the scripted one is taken out after each test.
    void TearDown() override { KTSetFullDiskAccessProbe(nullptr); }

    // Builds the smallest application bundle the tests need: the folders and an Info.plist with a
    // name and an identifier. The files must be written before the bundle is opened from its path.
    // The folder name and the bundle name agree, so either can be checked against the same word.
    std::shared_ptr<ns::Bundle> bundle(const std::string& name)
    {
        const std::string path = dir / (name + ".app");
        std::filesystem::create_directories(path + "/Contents/MacOS");
        velmora_test::writeFile(path + "/Contents/Info.plist",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                "<key>CFBundleName</key><string>" + name + "</string>"
                                "<key>CFBundleIdentifier</key><string>com.kestrunelabs." + name + "</string>"
                                "</dict></plist>\n");
        auto b = ns::Bundle::bundleWithPath(path);
        EXPECT_TRUE(b) << path;
        return b;
    }
};

TEST_F(FullDiskAccessTest, WindowShowsOnlyWhileBothProbesSayAccessIsMissing)
{
    struct Case {
        const char* what;
        std::deque<int> answers;
        bool shown;
        int probes;
        std::vector<std::string> records;
    };
    // Only the answer 1 means that access is missing. Any other first answer ends the matter after
    // one probe; a 1 leads to a second probe, and the window opens only if that says 1 too. With
    // {1, 0} the second probe clears it, which leaves one trace record and no window.
    const std::vector<Case> cases = {
        {"granted", {0}, false, 1, {}},
        {"unknown counts as granted", {2}, false, 1, {}},
        {"another answer counts as granted", {7}, false, 1, {}},
        {"granted in between", {1, 0}, false, 2, {"7 Not showing window; secondary check succeeded."}},
        {"missing", {1, 1}, true, 2, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        probe->answers = c.answers;
        probe->calls = 0;
        kt_test::trace_capture trace;
        std::string title, button, text;
        bool shown = false;
        QTimer answer;
        // The prompt runs modally and does not return until its window is closed, so the test has
        // to read and close the window from a timer that fires inside that modal loop.
        QObject::connect(&answer, &QTimer::timeout, [&] {
            auto* window = dynamic_cast<KTFullDiskAccessWindowController*>(QApplication::activeModalWidget());
            // Until the window is up there is no active modal widget of this type, and the timer
            // simply tries again. Once it has been read, the flag keeps later ticks from reading
            // or closing it a second time.
            if (!window || shown)
                return;
            shown = true;
            title = window->windowTitle().toStdString();
            button = window->actionButton()->text().toStdString();
            text = window->textField()->text().toStdString();
            window->closeWindow();
        });
        // Has to start before the prompt, because nothing after the call runs while the window is
        // open.
        answer.start(10);
        KTAskForFullDiskAccess("Velmora needs to read protected folders.", {bundle("Velmora")});
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(probe->calls, c.probes);
        EXPECT_EQ(udpTexts(trace), c.records);
        if (c.shown) {
            EXPECT_EQ(title, "Enable Full Disk Access");
            EXPECT_EQ(button, "Open System Preferences");
            EXPECT_EQ(text, "Velmora needs to read protected folders.");
        }
    }
}

TEST_F(FullDiskAccessTest, ItemsShowTheBundlesAndOneIconStandsInTheMiddle)
{
    for (int count : {1, 2}) {
        SCOPED_TRACE(count);
        KTFullDiskAccessWindowController window;
        std::vector<std::shared_ptr<ns::Bundle>> bundles;
        // Takes names in order until the wanted count is reached, so one item means Velmora alone.
        for (const char* name : {"Velmora", "Vigilor"})
            if (static_cast<int>(bundles.size()) < count)
                bundles.push_back(bundle(name));
        window.setBundles(bundles);
        window.show();
        // The items are selected only after events have been handled, not directly by setBundles
        // or show, hence the wait.
        ASSERT_TRUE(pumpUntil([&] { return window.items().front()->isSelected(); })) << "all selected after a pass";
        ASSERT_EQ(window.items().size(), static_cast<std::size_t>(count));
        EXPECT_EQ(window.items()[0]->textField()->text().toStdString(), "Velmora");
        EXPECT_FALSE(window.items()[0]->imageView()->pixmap().isNull());
        // The two pixels left over are the insets of 1 above and below the item.
        EXPECT_EQ(window.itemSide(), window.collectionView()->height() - 2);
        EXPECT_EQ(window.items()[0]->width(), window.itemSide());
        const auto insets = window.insetForSection();
        if (count == 1) {
            // Centres a single item. With a view 400 wide and an item of 100, the free width of
            // 300 is halved to 150 and reduced by 1, giving 149 on each side.
            const int side = (window.collectionView()->width() - window.itemSide()) / 2 - 1;
            EXPECT_EQ(insets, (KTFullDiskAccessWindowController::Insets{1, side, 1, side}));
        } else {
            EXPECT_EQ(insets, (KTFullDiskAccessWindowController::Insets{1, 1, 1, 1}));
            EXPECT_EQ(window.items()[1]->textField()->text().toStdString(), "Vigilor");
        }
        window.close();
    }
}

TEST_F(FullDiskAccessTest, DragContentsAndIndexesOutOfRange)
{
    KTFullDiskAccessWindowController window;
    auto velmora = bundle("Velmora");
    window.setBundles({velmora, bundle("Vigilor")});
    auto data = window.pasteboardWriterForItem(1);
    ASSERT_TRUE(data);
    ASSERT_EQ(data->urls().size(), 1);
    EXPECT_EQ(data->urls()[0].toLocalFile().toStdString(), dir / "Vigilor.app");
    EXPECT_EQ(data->text().toStdString(), "Vigilor");
    // The window only hands out drags; it does not take a drop itself.
    EXPECT_FALSE(window.validateDrop());

    kt_test::trace_capture trace;
    EXPECT_FALSE(window.pasteboardWriterForItem(2));
    // The valid path must return the very same bundle object and add no record. The three records
    // counted below come from item 2, the negative index and the path that lacks an item.
    EXPECT_EQ(window.dataSource()->bundleAtIndexPath({0, 0}), velmora);
    EXPECT_FALSE(window.dataSource()->bundleAtIndexPath({0, -1}));
    EXPECT_FALSE(window.dataSource()->bundleAtIndexPath({0}));
    auto records = trace.records(KT::trace::subsystems::udp);
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0].format, "Index out of range: %d [%d]");
    EXPECT_EQ(records[0].level, 1);
    EXPECT_EQ(records[0].numbers, (std::vector<std::uint64_t>{2, 2}));
}

TEST_F(FullDiskAccessTest, OpeningTheSettingsWaitsForTheDragAndTheCheckDecidesTheWayOut)
{
    struct Case {
        int answer;
        std::string button;
        std::string text; // empty: unchanged
        bool terminates;
    };
    const std::string waiting =
        "Please unlock the Privacy pane by clicking the lock icon in System Preferences, then drag and drop the "
        "applications above into the \"Full Disk Access\" list.";
    // Answer 1 leaves the instructions standing and offers Quit, which ends the application.
    // Answers 0 and 2 both count as enabled and offer Done, which only closes the window.
    for (const Case& c : {Case{1, "Quit", "", true}, Case{0, "Done", "Full Disk Access enabled.", false},
                          Case{2, "Done", "Full Disk Access enabled.", false}}) {
        SCOPED_TRACE(c.answer);
        KTFullDiskAccessWindowController window;
        std::vector<std::string> opened;
        int terminations = 0;
        // Both actions are replaced, since the real ones would reach outside the test: the click
        // would open the settings, and Quit would end the test process.
        window.setOpenURL([&](const std::string& url) { opened.push_back(url); });
        window.setTerminate([&] { ++terminations; });
        window.setAccessDescription("why");
        window.setBundles({bundle("Velmora")});
        window.show();
        window.actionButton()->click();
        EXPECT_EQ(opened, std::vector<std::string>{KTFullDiskAccessSettingsURL});
        EXPECT_EQ(window.textField()->text().toStdString(), waiting);
        EXPECT_EQ(window.actionButton()->text().toStdString(), "Unlock and Drag to enable Full Disk Access");
        // The button stays disabled until a status check has run, so the user cannot leave this
        // state by clicking it again.
        EXPECT_FALSE(window.actionButton()->isEnabled());

        // The answer is scripted only now, because showing the window and opening the settings are
        // not expected to call the probe. In the first round the script is still empty at that
        // point.
        probe->answers = {c.answer};
        window.doUpdateUDPStatus();
        EXPECT_TRUE(window.actionButton()->isEnabled());
        EXPECT_EQ(window.actionButton()->text().toStdString(), c.button);
        EXPECT_EQ(window.textField()->text().toStdString(), c.text.empty() ? waiting : c.text);
        // The same button now does something else: its first click opened the settings, this one
        // closes the window and, after a failed check, also terminates.
        window.actionButton()->click();
        EXPECT_FALSE(window.isVisible());
        EXPECT_EQ(terminations, c.terminates ? 1 : 0);
    }
}

TEST_F(FullDiskAccessTest, DragsInQuickSuccessionGiveOneCheck)
{
    KTFullDiskAccessWindowController window;
    window.setBundles({bundle("Velmora")});
    probe->answers = {1};
    probe->calls = 0;
    kt_test::trace_capture trace;
    // No events are handled between the three calls, so the delayed check cannot run before the
    // last drag has ended.
    for (int i = 0; i < 3; ++i)
        window.draggingSessionEnded();
    EXPECT_TRUE(window.statusCheckPending());
    EXPECT_EQ(probe->calls, 0);
    ASSERT_TRUE(pumpUntil([&] { return probe->calls > 0; }));
    // The check that has just run was the only one waiting: the later requests were merged with
    // the first instead of being queued behind it.
    EXPECT_FALSE(window.statusCheckPending()) << "nothing else pending: one check in all";
    EXPECT_EQ(probe->calls, 1);
    // Every drag still records its end and its request, so three drags leave six records although
    // the probe was called once.
    EXPECT_EQ(udpTexts(trace), (std::vector<std::string>{"7 Drag ended", "7 Status update request", "7 Drag ended",
                                                          "7 Status update request", "7 Drag ended",
                                                          "7 Status update request"}));
    EXPECT_EQ(window.actionButton()->text().toStdString(), "Quit");
}

} // namespace
