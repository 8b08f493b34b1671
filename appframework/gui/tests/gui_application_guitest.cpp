/*
 * Exercises the GUI application class from its program entry to its small helper rules. The
 * lifecycle tests create a logging subclass, pass it arguments through runMain and compare the
 * order of hook calls, notifications and queued blocks with an expected list. The class registry,
 * the stored arguments, the alert presenter and the notification centre are shared by the whole
 * process, so the fixtures and NotificationLog put back or remove what they change. Alerts go to a
 * recording presenter instead of the screen. The remaining tests feed tables of inputs to the
 * detail functions, with a temporary directory standing in for the system's device tree.
 */
#include "appframework/gui/gui_application.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QColor>
#include <QEventLoop>
#include <QMainWindow>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/async_queue.h"
#include "base/run_tool.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/qt/alert.h"
#include "platform/qt/tests/support/qt_test_application.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace detail = KT::gui_detail;

// Leaves the class registry and the process's arguments as it found them.
class GuiApplicationTest : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        savedArguments_ = KTApplication::arguments();
    }
    // Registers the base class again whether the test removed it, replaced it or left it alone.
    // The result of the unregister call is ignored, because it is false after a test that never
    // registered the agent's name.
    void TearDown() override
    {
        KTRegisterApplicationClass<KTGUIApplication>("KTGUIApplication");
        KTUnregisterApplicationClass("KTMenuBarApplication");
        KTApplication::setArguments(savedArguments_);
    }

private:
    std::vector<std::string> savedArguments_;
};

// ---------------------------------------------------------------------------
// The entry and the class registry.

int gRecordingMade = 0;

// Stands in for the registered class when KTApplicationMain makes the object itself. The test
// never holds that object, so main() leaves what it saw in static members that can be read after
// the entry has returned. No event loop runs: 42 comes straight back as the exit code.
class RecordingApplication : public KTGUIApplication {
public:
    RecordingApplication() { ++gRecordingMade; }
    int main(int argc, char** argv) override
    {
        seenArgc = argc;
        seenArgv = argv;
        seenArguments = arguments();
        // Compared here, inside main(), because the shared application has to be set by the time
        // the program's own code runs.
        wasShared = sharedApplication().get() == this;
        return 42;
    }
    static inline int seenArgc = 0;
    static inline char** seenArgv = nullptr;
    static inline std::vector<std::string> seenArguments;
    static inline bool wasShared = false;
};

TEST_F(GuiApplicationTest, EntryWithoutTheClassReturnsEinvalAndDoesNothingElse)
{
    // A marker value: finding it unchanged after the failed entry proves that the entry looked for
    // the class before it stored the new arguments.
    KTApplication::setArguments({"before"});
    auto sharedBefore = KTApplication::sharedApplication();
    // The counter belongs to the process and keeps counting across tests, so each test that reads
    // it sets it to zero first.
    gRecordingMade = 0;
    // Another class that the entry must not fall back to.
    KTRegisterApplicationClass<RecordingApplication>("KTMenuBarApplication");
    ASSERT_TRUE(KTUnregisterApplicationClass("KTGUIApplication"));
    EXPECT_FALSE(KTApplicationClassExists("KTGUIApplication"));

    char a0[] = "prog", a1[] = "-x";
    char* argv[] = {a0, a1, nullptr};
    // The literal 22 pins the exit code that a caller of the program sees; the next check ties
    // that number to this platform's EINVAL.
    EXPECT_EQ(KTApplicationMain(2, argv), 22);
    EXPECT_EQ(EINVAL, 22);
    EXPECT_EQ(gRecordingMade, 0);
    EXPECT_EQ(KTApplication::arguments(), std::vector<std::string>{"before"});
    EXPECT_EQ(KTApplication::sharedApplication(), sharedBefore);
}

TEST_F(GuiApplicationTest, EntryMakesTheRegisteredClassStoresTheArgumentsAndReturnsItsMain)
{
    gRecordingMade = 0;
    KTRegisterApplicationClass<RecordingApplication>("KTGUIApplication");
    // Bytes as given, whether or not they are UTF-8.
    std::vector<std::string> given = {"prog", "-name", "caf\xc3\xa9", std::string("\xff\x80\x00z", 4).substr(0, 2), ""};
    // argv needs writable, null-terminated buffers, which the const strings in the list can't
    // give. Each argument gets its own vector, and the empty one becomes a lone terminator.
    std::vector<std::vector<char>> storage;
    std::vector<char*> argv;
    for (const auto& g : given) storage.emplace_back(g.begin(), g.end()), storage.back().push_back('\0');
    // Pointers are taken in a second loop, after storage has stopped growing.
    for (auto& s : storage) argv.push_back(s.data());
    // C promises that argv[argc] is null. This entry is left out of the count, so argc is 5 while
    // argv holds 6 pointers.
    argv.push_back(nullptr);

    EXPECT_EQ(KTApplicationMain(int(given.size()), argv.data()), 42);
    EXPECT_EQ(gRecordingMade, 1);
    EXPECT_EQ(RecordingApplication::seenArgc, int(given.size()));
    // Compares the address, not the text: main() must receive the caller's own array and not a
    // rebuilt one.
    EXPECT_EQ(RecordingApplication::seenArgv, argv.data());
    EXPECT_EQ(RecordingApplication::seenArguments, given);
    EXPECT_TRUE(RecordingApplication::wasShared);
    EXPECT_EQ(KTApplication::arguments(), given);
}

// Two siblings below the same base. Each is a KTGUIApplication, but neither is the other, which
// lets the next test tell a match on the class from a match on the common base.
class AgentApplication : public KTGUIApplication {};
class OtherApplication : public KTGUIApplication {};

TEST_F(GuiApplicationTest, ClassesAreFoundByName)
{
    KTRegisterApplicationClass<AgentApplication>("KTMenuBarApplication");
    auto base = KTApplication::create<KTGUIApplication>();
    auto agent = KTApplication::create<AgentApplication>();
    auto other = KTApplication::create<OtherApplication>();
    // A subclass object matches the name of its base, but a base object doesn't match the name of
    // a subclass, and an unregistered name gives false instead of an error.
    struct Case {
        const KTApplication* app;
        const char* name;
        bool expected;
    } cases[] = {
        {base.get(), "KTGUIApplication", true},   {agent.get(), "KTGUIApplication", true},
        {base.get(), "KTMenuBarApplication", false}, {agent.get(), "KTMenuBarApplication", true},
        {other.get(), "KTMenuBarApplication", false}, {agent.get(), "NoSuchApplication", false},
    };
    for (const auto& c : cases) EXPECT_EQ(KTApplicationIsKindOfClass(*c.app, c.name), c.expected) << c.name;

    // Registering again replaces; removing forgets.
    KTRegisterApplicationClass<OtherApplication>("KTMenuBarApplication");
    // The same agent object answered true a moment ago. The name is looked up in the registry at
    // each call, so replacing the class changes the answer for objects that already exist.
    EXPECT_FALSE(KTApplicationIsKindOfClass(*agent, "KTMenuBarApplication"));
    EXPECT_TRUE(KTApplicationIsKindOfClass(*other, "KTMenuBarApplication"));
    EXPECT_TRUE(KTUnregisterApplicationClass("KTMenuBarApplication"));
    // Removing a name that is no longer there reports false and does no harm.
    EXPECT_FALSE(KTUnregisterApplicationClass("KTMenuBarApplication"));
    EXPECT_FALSE(KTApplicationClassExists("KTMenuBarApplication"));
    EXPECT_FALSE(KTApplicationIsKindOfClass(*other, "KTMenuBarApplication"));
}

// ---------------------------------------------------------------------------
// main(): the agent's base loop and the GUI path.

// Records the lifecycle and the launch notifications in one log.
class LoggingApplication : public KTGUIApplication {
public:
    std::vector<std::string> log;
    // Called last in applicationDidFinishLaunching, after that step is in the log, so whatever it
    // queues or logs comes later than "didFinishLaunching". It may be left empty.
    std::function<void(LoggingApplication&)> onLaunch;
    // The answer given to the application when its last window closes; a test sets it before
    // main() starts.
    bool terminateAfterLastWindow = true;

    void applicationWillFinishLaunching(const ns::Notification*) override { log.push_back("willFinishLaunching"); }
    void applicationDidFinishLaunching(const ns::Notification* n) override
    {
        // The base class does its own work at this step, so the override has to pass the call on.
        // The log entry follows, which means the base has finished by the time onLaunch runs.
        KTGUIApplication::applicationDidFinishLaunching(n);
        log.push_back("didFinishLaunching");
        if (onLaunch) onLaunch(*this);
    }
    void applicationWillTerminate(const ns::Notification*) override { log.push_back("willTerminate"); }
    bool applicationShouldTerminateAfterLastWindowClosed() const override { return terminateAfterLastWindow; }
};

// Adds nothing but a distinct type. Registering it under the agent's name leaves plain
// LoggingApplication objects outside that class, so they take the GUI path.
class AgentLoggingApplication : public LoggingApplication {};

// Writes the names of the three lifecycle notifications into the log that the application's hooks
// also use, which makes their relative order testable. It keeps a reference to the log, so it must
// be declared after the application that owns the log and thus be destroyed before it.
class NotificationLog {
public:
    explicit NotificationLog(std::vector<std::string>& log)
    {
        for (const char* name : {NSApplicationWillFinishLaunchingNotification,
                                 NSApplicationDidFinishLaunchingNotification, NSApplicationWillTerminateNotification}) {
            tokens_.push_back(ns::NotificationCenter::defaultCenter().addObserver(
                name, nullptr, nullptr, [&log](const ns::Notification& n) { log.push_back(n.name()); }));
        }
    }
    // The notification centre outlives the test. An observer left behind would append to a
    // destroyed log when a later test launches its application.
    ~NotificationLog()
    {
        for (const auto& t : tokens_) ns::NotificationCenter::defaultCenter().removeObserver(t);
    }

private:
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
};

// Calls main() on an object the test already holds, bypassing KTApplicationMain, and therefore has
// to store the arguments itself first. The by-value parameter gives argv writable strings that
// live until main() returns.
int runMain(KTApplication& app, std::vector<std::string> arguments)
{
    KTApplication::setArguments(arguments);
    std::vector<char*> argv;
    for (auto& a : arguments) argv.push_back(a.data());
    argv.push_back(nullptr);
    return app.main(int(arguments.size()), argv.data());
}

// During launch each hook runs before its notification. At termination the order is reversed: the
// tests expect the notification first and then "willTerminate".
const std::vector<std::string> kLaunch = {
    "willFinishLaunching", NSApplicationWillFinishLaunchingNotification,
    "didFinishLaunching",  NSApplicationDidFinishLaunchingNotification,
};

// Prefixes the four launch entries, so a test lists just what follows them: two further entries
// make an expected log of six.
std::vector<std::string> launchThen(std::vector<std::string> rest)
{
    std::vector<std::string> all = kLaunch;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// Registering the application's class under the agent's name is what selects the base loop here.
// The log shows that this loop serves the main queue, and the aboutToQuit counter shows that Qt's
// own exec() was not used.
TEST_F(GuiApplicationTest, MenuBarApplicationRunsTheBaseLoopOverQtEvents)
{
    KTRegisterApplicationClass<AgentLoggingApplication>("KTMenuBarApplication");
    auto app = KTApplication::create<AgentLoggingApplication>();
    int quits = 0;
    // Ties the connection below to this test. qApp lives on, so without a context object the
    // lambda would keep a reference to the dead counter; scope is declared after quits and so goes
    // first.
    QObject scope;
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, &scope, [&] { ++quits; });
    NotificationLog notifications(app->log);
    app->onLaunch = [](LoggingApplication& self) {
        // Reaches the agent only if its loop serves the main queue.
        ns::mainQueue().async([&self] {
            self.log.push_back("main queue");
            self.terminate();
        });
    };
    EXPECT_EQ(runMain(*app, {"agent", "-verbose"}), 0);
    EXPECT_EQ(app->log, launchThen({"main queue", NSApplicationWillTerminateNotification, "willTerminate"}));
    // An option without a value still gets an entry, stored without its leading dash.
    EXPECT_EQ(KTApplication::options().count("verbose"), 1u);
    EXPECT_EQ(quits, 0); // Qt's own loop never ran
}

// The same course as for the agent, but with a class that isn't registered under the agent's name,
// and with the block sent through the other main queue interface. "-mode test" must come out as
// the key "mode" with the value "test".
TEST_F(GuiApplicationTest, GuiPathRunsQtsLoopUntilTerminate)
{
    auto app = KTApplication::create<LoggingApplication>();
    NotificationLog notifications(app->log);
    app->onLaunch = [](LoggingApplication& self) {
        std::packaged_task<void()> task([&self] {
            self.log.push_back("async main queue");
            self.terminate();
        });
        KT::async::main_queue().async(std::move(task));
    };
    EXPECT_EQ(runMain(*app, {"gui", "-mode", "test"}), 0);
    EXPECT_EQ(app->log, launchThen({"async main queue", NSApplicationWillTerminateNotification, "willTerminate"}));
    EXPECT_EQ(KTApplication::options().at("mode"), "test");
    EXPECT_TRUE(app->launchComplete());
}

TEST_F(GuiApplicationTest, QtsLoopEndedByOthersStillTerminatesAndGivesItsCode)
{
    auto app = KTApplication::create<LoggingApplication>();
    NotificationLog notifications(app->log);
    // Qt's exit() acts on loops that are already running and is forgotten by one started later.
    // For 7 to come back, the launch hook has to be called from inside the loop.
    app->onLaunch = [](LoggingApplication&) { QCoreApplication::exit(7); };
    EXPECT_EQ(runMain(*app, {"gui"}), 7);
    // Nobody called terminate(), yet the termination steps must be reported once, as they are
    // after an ordinary quit.
    EXPECT_EQ(app->log, launchThen({NSApplicationWillTerminateNotification, "willTerminate"}));
    EXPECT_TRUE(app->shouldExit());
}

TEST_F(GuiApplicationTest, LastWindowClosedTerminatesWhenTheProgramSaysSo)
{
    for (bool terminateAfter : {true, false}) {
        auto app = KTApplication::create<LoggingApplication>();
        app->terminateAfterLastWindow = terminateAfter;
        auto window = std::make_unique<QMainWindow>();
        app->onLaunch = [&window](LoggingApplication& self) {
            window->show();
            // Puts the close off until the loop is turning again, so the window closes in a
            // running program and not in the middle of the launch hook.
            QTimer::singleShot(0, [&window, &self] {
                // When the program wants to end with its last window, termination happens inside
                // this call: "willTerminate" is logged before close() returns and "window closed"
                // is written.
                window->close();
                self.log.push_back("window closed");
                if (!self.terminateAfterLastWindow) {
                    // Reached by the loop only if closing the window left the program running. The
                    // block then has to end it, or main() would never return.
                    ns::mainQueue().async([&self] {
                        self.log.push_back("still running");
                        self.terminate();
                    });
                }
            });
        };
        EXPECT_EQ(runMain(*app, {"gui"}), 0);
        const std::vector<std::string> rest =
            terminateAfter ? std::vector<std::string>{"willTerminate", "window closed"}
                           : std::vector<std::string>{"window closed", "still running", "willTerminate"};
        // No NotificationLog is attached in this test, so the launch shows up as the two hooks
        // alone and launchThen() doesn't fit.
        std::vector<std::string> expected = {"willFinishLaunching", "didFinishLaunching"};
        expected.insert(expected.end(), rest.begin(), rest.end());
        EXPECT_EQ(app->log, expected) << "terminate after the last window: " << terminateAfter;
    }
}

// A terminate() that comes before main() is remembered: main() returns 0 without a single launch
// step, and the log holds one "willTerminate", not two.
TEST_F(GuiApplicationTest, TerminatedBeforeMainDoesNotLaunch)
{
    auto app = KTApplication::create<LoggingApplication>();
    app->terminate(); // no Qt loop runs yet: nothing to end, nothing exits
    EXPECT_EQ(runMain(*app, {"gui"}), 0);
    EXPECT_EQ(app->log, std::vector<std::string>{"willTerminate"});
}

TEST_F(GuiApplicationTest, WaitInEventLoopOnTheMainThreadDispatchesQtEvents)
{
    auto app = KTApplication::create<KTGUIApplication>();
    bool dispatched = false;
    QTimer::singleShot(0, [&] { dispatched = true; });
    const auto start = std::chrono::steady_clock::now();
    // The timer is due at once, yet the wait must last its full 0.03 s: handling an event doesn't
    // end it. The check sets just a lower bound of 30 ms, so a slow machine can't fail it.
    app->waitInEventLoopFor(0.03);
    EXPECT_TRUE(dispatched);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST_F(GuiApplicationTest, WaitInEventLoopEndsOnceTerminated)
{
    auto app = KTApplication::create<KTGUIApplication>();
    // Fires from within the wait below, since the timer needs an event loop to be delivered.
    QTimer::singleShot(0, [&] { app->terminate(); });
    app->waitInEventLoopFor(3600); // only the terminate can end it
    EXPECT_TRUE(app->shouldExit());
}

TEST_F(GuiApplicationTest, WaitInEventLoopOnAnotherThreadRunsThatThreadsLoop)
{
    auto app = KTApplication::create<KTGUIApplication>();
    bool ranOnWorker = false;
    std::thread worker([&] {
        // Has to be posted from inside the worker, because current() depends on the calling
        // thread. The thread is tested when the block runs, not when it is posted.
        ns::RunLoop::current()->post([&] { ranOnWorker = !ns::isMainThread(); });
        app->waitInEventLoopFor(0.01);
    });
    // After the join the worker's write to ranOnWorker is visible here, so a plain bool is enough.
    worker.join();
    EXPECT_TRUE(ranOnWorker);
}

// ---------------------------------------------------------------------------
// Alerts.

class RecordingPresenter : public ns::AlertPresenter {
public:
    // A copy of what the alert held when it was shown, since the alert itself may be gone when the
    // test looks. The window is a bare pointer, fit for comparing while that window still exists.
    struct Shown {
        bool sheet;
        QWidget* window;
        bool hasCompletion;
        ns::AlertStyle style;
        std::string message;
        std::string informative;
        std::vector<std::string> buttons;
    };
    // What runModal() returns, whatever buttons the alert has. Sheets don't use it.
    long answer = ns::kAlertFirstButtonReturn;
    std::vector<Shown> shown;

    long runModal(const ns::Alert& a) override
    {
        shown.push_back({false, nullptr, false, a.alertStyle(), a.messageText(), a.informativeText(), a.buttonTitles()});
        return answer;
    }
    // Notes whether a completion was passed but never calls it, so no test sees an answer to a
    // sheet.
    void beginSheet(const ns::Alert& a, QWidget* w, std::function<void(long)> completion) override
    {
        shown.push_back({true, w, bool(completion), a.alertStyle(), a.messageText(), a.informativeText(),
                         a.buttonTitles()});
    }
};

class GuiAlertTest : public GuiApplicationTest {
protected:
    void SetUp() override
    {
        GuiApplicationTest::SetUp();
        // Installing a presenter hands back the one it replaces, which TearDown needs in order to
        // restore it.
        previous_ = ns::setAlertPresenter(presenter);
    }
    // Undoes SetUp in reverse order: first the presenter, then the state of the base fixture.
    void TearDown() override
    {
        ns::setAlertPresenter(previous_);
        GuiApplicationTest::TearDown();
    }
    std::shared_ptr<RecordingPresenter> presenter = std::make_shared<RecordingPresenter>();

private:
    std::shared_ptr<ns::AlertPresenter> previous_;
};

TEST_F(GuiAlertTest, OneButtonPerTitleGivenInOrder)
{
    using T = std::optional<std::string>;
    const struct Case {
        T first, second, third;
        std::vector<std::string> expected;
    } cases[] = {
        {"Erase", "Later", "Cancel", {"Erase", "Later", "Cancel"}},
        {"Erase", std::nullopt, "Cancel", {"Erase", "Cancel"}},
        {std::nullopt, "Only", std::nullopt, {"Only"}},
        {std::nullopt, std::nullopt, "Last", {"Last"}},
        {std::nullopt, std::nullopt, std::nullopt, {"OK"}}, // an alert always has a button
    };
    // Even the alerts with a single button must return this value, which shows that the
    // presenter's answer is passed through without being checked against the buttons.
    presenter->answer = ns::kAlertSecondButtonReturn;
    for (const auto& c : cases) {
        // Leaves one record per case, so index 0 below is the alert just shown.
        presenter->shown.clear();
        EXPECT_EQ(KTGUIApplication::alertWithStyle(ns::AlertStyle::Informational, "m", std::string("i"), c.first,
                                                   c.second, c.third),
                  ns::kAlertSecondButtonReturn);
        ASSERT_EQ(presenter->shown.size(), 1u);
        EXPECT_FALSE(presenter->shown[0].sheet);
        EXPECT_EQ(presenter->shown[0].buttons, c.expected);
        EXPECT_EQ(presenter->shown[0].style, ns::AlertStyle::Informational);
    }
}

TEST_F(GuiAlertTest, MessageFormsChooseTheStyle)
{
    // The optional text after the message is the informative one; when absent it reaches the alert
    // as an empty string. The button titles follow it.
    KTGUIApplication::alertWithMessage("warn", std::nullopt, "OK", std::nullopt, std::nullopt);
    KTGUIApplication::criticalAlertWithMessage("crit", std::string("why"), "OK", std::nullopt, std::nullopt);
    ASSERT_EQ(presenter->shown.size(), 2u);
    EXPECT_EQ(presenter->shown[0].style, ns::AlertStyle::Warning);
    EXPECT_EQ(presenter->shown[0].message, "warn");
    EXPECT_EQ(presenter->shown[0].informative, "");
    EXPECT_EQ(presenter->shown[1].style, ns::AlertStyle::Critical);
    EXPECT_EQ(presenter->shown[1].informative, "why");
}

TEST_F(GuiAlertTest, OneButtonAlertIsASheetOnTheMainWindowOtherwiseModal)
{
    // A window left open by another test would turn the first alert into a sheet, so the test
    // stops here if there is one.
    ASSERT_EQ(KTGUIApplication::mainWindow(), nullptr);
    KTGUIApplication::alertWithTitle("No window", std::string("details"), "OK");
    {
        QMainWindow window;
        window.show();
        ASSERT_EQ(KTGUIApplication::mainWindow(), &window);
        KTGUIApplication::criticalAlertWithTitle("On the window", std::nullopt, "Close");
        ASSERT_EQ(presenter->shown.size(), 2u);
        EXPECT_TRUE(presenter->shown[1].sheet);
        // Checked inside the block, while the window exists; the recorded pointer dangles after
        // it.
        EXPECT_EQ(presenter->shown[1].window, &window);
    }
    // Taken after both alerts were shown: a reference into the vector would not survive the growth
    // caused by the second.
    const auto& modal = presenter->shown[0];
    EXPECT_FALSE(modal.sheet);
    EXPECT_EQ(modal.style, ns::AlertStyle::Warning);
    EXPECT_EQ(modal.message, "No window");
    EXPECT_EQ(modal.informative, "details");
    EXPECT_EQ(modal.buttons, std::vector<std::string>{"OK"});
    const auto& sheet = presenter->shown[1];
    // With no completion attached, the caller goes on without learning how the sheet was answered.
    EXPECT_FALSE(sheet.hasCompletion);
    EXPECT_EQ(sheet.style, ns::AlertStyle::Critical);
    EXPECT_EQ(sheet.buttons, std::vector<std::string>{"Close"});
}

// ---------------------------------------------------------------------------
// Windows and colours.

TEST_F(GuiApplicationTest, MainWindowIsTheActiveWindowOrAVisibleMainWindow)
{
    EXPECT_EQ(KTGUIApplication::mainWindow(), nullptr);
    QMainWindow main;
    EXPECT_EQ(KTGUIApplication::mainWindow(), nullptr); // hidden
    main.show();
    EXPECT_EQ(KTGUIApplication::mainWindow(), &main);

    QWidget palette; // a plain window that takes the focus
    palette.show();
    palette.activateWindow();
    // Activation arrives as an event some time after the request, so events are processed until it
    // shows. The limit of 100 rounds lets a platform that never activates windows reach the skip
    // below.
    for (int round = 0; round < 100 && QApplication::activeWindow() != &palette; ++round) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    }
    if (QApplication::activeWindow() != &palette) GTEST_SKIP() << "this Qt platform does not activate windows";
    // The active window wins even though it is a plain QWidget and a visible QMainWindow exists.
    EXPECT_EQ(KTGUIApplication::mainWindow(), &palette);
}

TEST(GuiTextColors, AreTheSuitesOwn)
{
    struct Case {
        const char* name;
        const QColor& color;
        int r, g, b;
    } cases[] = {
        {"error", KTGUIApplication::errorTextColor(), 220, 0, 0},
        {"warning", KTGUIApplication::warningTextColor(), 255, 180, 20},
        {"success", KTGUIApplication::successTextColor(), 0, 150, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.color.red(), c.r) << c.name;
        EXPECT_EQ(c.color.green(), c.g) << c.name;
        EXPECT_EQ(c.color.blue(), c.b) << c.name;
        EXPECT_EQ(c.color.alpha(), 255) << c.name;
    }
    // Equal addresses mean that each call returns the same object, so callers may keep the
    // reference.
    EXPECT_EQ(&KTGUIApplication::errorTextColor(), &KTGUIApplication::errorTextColor()); // made once
}

// ---------------------------------------------------------------------------
// The keys that ask for a talkative text log.

TEST(VerboseLogKeys, ControlAndMetaTogether)
{
    // Both keys are required and further modifiers don't spoil the match: Shift may be held too,
    // but Alt can't take the place of Meta.
    const struct Case {
        Qt::KeyboardModifiers held;
        bool verbose;
    } cases[] = {
        {Qt::NoModifier, false},
        {Qt::ControlModifier, false},
        {Qt::MetaModifier, false},
        {Qt::ControlModifier | Qt::AltModifier, false},
        {Qt::ControlModifier | Qt::MetaModifier, true},
        {Qt::ControlModifier | Qt::MetaModifier | Qt::ShiftModifier, true},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::verbose_log_keys(c.held), c.verbose) << c.held.toInt();
}

// Calls the inherited check from within a subclass, so the test can reach it whatever access the
// base grants.
class KeysProbe : public KTGUIApplication {
public:
    bool held() const { return verboseLogKeysHeld(); }
};

TEST_F(GuiApplicationTest, VerboseLogKeysAreNotHeldWithoutAKeyboard)
{
    auto app = KTApplication::create<KeysProbe>();
    EXPECT_FALSE(app->held()) << "no key is held while the tests run";
}

// ---------------------------------------------------------------------------
// Automatic graphics switching.

TEST(AutoSwitchingGPUs, ModelGeneration)
{
    // The digits are read as one number across the comma and the last ones are dropped: 62 gives
    // 6, 113 gives 1 and 1610 gives 16. A number too long for an int stops at 2147483647, which
    // divided by 100 is 21474836. Without digits the generation is 0.
    const std::pair<const char*, int> cases[] = {
        {"MacBookPro6,2", 6},   {"MacBookPro11,3", 1}, {"MacBookPro15,1", 1}, {"MacBookPro16,10", 16},
        {"MacBookPro9,1", 9},   {"MacBookPro", 0},     {"", 0},               {"MacBookPro5,1", 5},
        {"MacBookPro99999999999999,1", 21474836}, // saturates instead of overflowing
    };
    for (const auto& [model, generation] : cases) EXPECT_EQ(detail::model_generation(model), generation) << model;
}

TEST(AutoSwitchingGPUs, RuleTable)
{
    // The rule needs a MacBookPro model, a generation above 5 and more than one display
    // controller. asksForDevices is true where the model passes, even if the count then decides
    // against it, as in the row with one display.
    const struct Case {
        std::optional<std::string> model;
        unsigned displays;
        bool asksForDevices;
        bool expected;
    } cases[] = {
        {"MacBookPro6,2", 2, true, true},
        {"MacBookPro6,2", 1, true, false},
        {"MacBookPro11,3", 2, false, false}, // 113 / 100 = 1
        {"MacBookPro15,1", 2, false, false},
        {"MacBookPro16,10", 2, true, true},  // 1610 / 100 = 16
        {"MacBookPro5,1", 2, false, false},  // generation 5 is not above 5
        {"macbookpro8,1", 3, true, true},    // letters compare without case
        {"Mac Book-Pro 8,1", 2, true, true}, // only the letters count
        {"MacBookAir8,1", 2, false, false},
        {"MacBookPro", 2, false, false}, // no digits: generation 0
        {"ThinkPad X1 Carbon Gen 9", 2, false, false},
        {std::nullopt, 2, false, false},
    };
    for (const auto& c : cases) {
        bool asked = false;
        // The count is passed as a function so that the devices are read only when the model alone
        // doesn't settle the answer; the flag reveals whether that happened.
        const bool answer = detail::auto_switching_gpu_rule(c.model, [&] {
            asked = true;
            return c.displays;
        });
        EXPECT_EQ(answer, c.expected) << c.model.value_or("(none)") << " with " << c.displays;
        EXPECT_EQ(asked, c.asksForDevices) << c.model.value_or("(none)");
    }
}

class DisplayControllers : public testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run at the same time apart. A directory left by
        // an earlier process with the same id is cleared before use, or its devices would be
        // counted too.
        root = fs::temp_directory_path() / ("velmora-sys-" + std::to_string(getpid()));
        fs::remove_all(root);
        fs::create_directories(root / "bus/pci/devices");
    }
    void TearDown() override { fs::remove_all(root); }
    // Makes one device directory with its class code on a line of its own. Without a code the
    // directory stays empty, like a device whose class can't be read.
    void device(const std::string& address, const std::optional<std::string>& classCode)
    {
        fs::create_directories(root / "bus/pci/devices" / address);
        if (classCode) std::ofstream(root / "bus/pci/devices" / address / "class") << *classCode << "\n";
    }
    fs::path root;
};

TEST_F(DisplayControllers, CountsBaseClassThree)
{
    device("0000:00:02.0", "0x030000"); // VGA
    device("0000:01:00.0", "0x030200"); // 3D controller
    device("0000:00:1f.3", "0x040300"); // audio
    device("0000:00:14.0", "0x0c0330"); // USB
    device("0000:00:03.0", "0x000300"); // an old device that is not a display controller
    device("0000:00:04.0", std::nullopt);
    // The top byte of the code decides. 0x030000 and 0x030200 count; 0x040300, 0x0c0330 and
    // 0x000300 also contain the digits 03, but further down.
    EXPECT_EQ(detail::count_display_controllers(root.string()), 2u);
    EXPECT_EQ(detail::count_display_controllers((root / "missing").string()), 0u);
}

TEST(DisplayControllersOfThisMachine, AgreeWithTheShell)
{
    ns::Data out;
    const auto result = KT::run_tool(
        "/bin/sh", {"-c", "cat /sys/bus/pci/devices/*/class 2>/dev/null | grep -c '^0x03'"}, ns::Data(), &out,
        nullptr);
    // The exit status isn't compared with zero: grep -c prints 0 but exits with 1 when no line
    // matches, as on a machine without a display controller.
    ASSERT_TRUE(result.ran());
    const unsigned expected = unsigned(std::strtoul(std::string(out.view()).c_str(), nullptr, 10));
    EXPECT_EQ(detail::count_display_controllers("/sys"), expected);
}

// ---------------------------------------------------------------------------
// Document identifiers.

TEST(DocumentIdentifiers, CollectsTheContentTypesOfEveryDocumentType)
{
    using ns::Array;
    using ns::Dict;
    // Identifiers are joined in the order of the document types. A value of the wrong kind, at the
    // top level or inside an entry, is passed over and doesn't stop the entries after it from
    // being collected.
    const struct Case {
        const char* name;
        Dict info;
        Array expected;
    } cases[] = {
        {"none", Dict{}, Array{}},
        {"two entries",
         Dict{{"CFBundleDocumentTypes",
               Array{Dict{{"LSItemContentTypes", Array{"public.iso-image", "com.apple.disk-image"}}},
                     Dict{{"CFBundleTypeName", "No types"}}, Dict{{"LSItemContentTypes", Array{"public.folder"}}}}}},
         Array{"public.iso-image", "com.apple.disk-image", "public.folder"}},
        {"not an array", Dict{{"CFBundleDocumentTypes", "public.data"}}, Array{}},
        {"entries of the wrong kind",
         Dict{{"CFBundleDocumentTypes", Array{"text", Dict{{"LSItemContentTypes", "not an array"}},
                                              Dict{{"LSItemContentTypes", Array{"public.text"}}}}}},
         Array{"public.text"}},
    };
    for (const auto& c : cases) EXPECT_EQ(detail::document_identifiers_of(c.info), c.expected) << c.name;
}

TEST(DocumentIdentifiers, SecondCallReturnsTheFirstAnswer)
{
    // The cache is the process's: when an earlier run of this test (a
    // repeated run) filled it, the first call below is a later call too.
    bool firstRead = false;
    int changedReads = 0;
    const ns::Dict first{{"CFBundleDocumentTypes", ns::Array{ns::Dict{{"LSItemContentTypes", ns::Array{"a.b"}}}}}};
    const ns::Dict changed{{"CFBundleDocumentTypes", ns::Array{ns::Dict{{"LSItemContentTypes", ns::Array{"c.d"}}}}}};
    const auto one = detail::cached_document_identifiers([&] {
        firstRead = true;
        return first;
    });
    // The exact value is known only if this call filled the cache. Otherwise the test relies on
    // the two answers being equal.
    if (firstRead) {
        EXPECT_EQ(one, ns::Array{"a.b"});
    }
    const auto two = detail::cached_document_identifiers([&] {
        ++changedReads;
        return changed;
    });
    EXPECT_EQ(two, one);
    // The second reader would have given "c.d". It must not even be called, so a bundle that
    // changes while the program runs has no effect on the answer.
    EXPECT_EQ(changedReads, 0);
}

} // namespace
