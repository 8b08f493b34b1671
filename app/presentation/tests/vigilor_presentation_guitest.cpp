// The drive-monitor page on a session bus of the test's own: the text
// about the tray host with and without a StatusNotifierWatcher, the button
// modes, enabling (the default written to the domain file, read back by
// plistutil; one confirmation popover; one blink a second later on the
// injected clock, heard by dbus-monitor), the preferences' hand-over with
// the settings notice, and the recovery system without a button.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "app/agent_prefs_controller.h"
#include "app/app_defaults.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/vigilor_presentation.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/distributed_notifications.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/popover.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/command.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

// Reads the whole file on each call. A file that cannot be opened gives an empty string rather
// than an error, so callers may poll a log before it has been created.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts matches that do not overlap: the search resumes after the whole match, so "aa" in "aaaa"
// is found at 0 and 2 and gives 2. The searched text must not be empty, because the position would
// then never move on.
std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// dbus-monitor on the bus, printing the suite's distributed notices.
class Monitor {
public:
    // Starts the program in a child process whose standard output goes to the log. The constructor
    // returns without waiting for it to connect, so a test has to call waitFor before it triggers
    // a signal it wants to see.
    Monitor(const std::string& address, const std::string& log) : log_(log)
    {
        pid_ = ::fork();
        // If exec fails, the child leaves through _exit, so it never goes on to run the test
        // program's own exit handlers or the remaining tests a second time.
        if (pid_ == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::execlp("dbus-monitor", "dbus-monitor", "--address", address.c_str(),
                     "type='signal',interface='com.kestrunelabs.Velmora.DistributedNotification'", nullptr);
            ::_exit(127);
        }
    }
    ~Monitor()
    {
        // A failed fork leaves -1 here, and kill with -1 would signal every process the user may
        // signal. The waitpid reaps the child, so no zombie is left behind after the test.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits (at most limit) until the log holds what.
    bool waitFor(const std::string& what, std::chrono::milliseconds limit = 5s) const
    {
        // The limit runs on real time, not on the fixture's manual clock, because the log is
        // written by a separate process that knows nothing of that clock.
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (fileText(log_).find(what) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    std::string text() const { return fileText(log_); }

private:
    std::string log_;
    pid_t pid_ = -1;
};

// Gives each test its own bus, scratch directory, manual clock, run loop and defaults. Members are
// destroyed in reverse order, so the connection and the center built on it go before the bus they
// talk to.
class VigilorPage : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        // A skip or a failed assertion in SetUp keeps the test body from running, so the bodies
        // can use the connection, center and defaults without checking them again.
        if (!bus.ready()) GTEST_SKIP() << bus.why();
        // The two lookups are joined with &&, so the shell reports success only if both programs
        // are found.
        if (std::system("command -v dbus-monitor >/dev/null && command -v plistutil >/dev/null") != 0)
            GTEST_SKIP() << "dbus-monitor or plistutil is missing";
        std::string why;
        connection = dbus::Connection::openAddress(bus.address(), &why);
        ASSERT_TRUE(connection) << why;
        center = ns::DistributedNotificationCenter::create(connection);
        ASSERT_TRUE(center);
        // Time on this clock moves when a test advances it, which lets a test stand one
        // millisecond before a deadline without sleeping.
        clock = ns::ManualClock::create();
        loop = ns::RunLoop::create(clock);
        // The domain is stored in the scratch directory, which is also where domainXML looks for
        // it.
        defaults = ns::UserDefaults::create(velmora::kVLApplicationDomain, dir.path());
    }
    // Leaves showPreferences and handOverMonitorOptions unset. A test that wants to watch those
    // steps fills them in before it passes the environment to page.
    VLVigilorStatusController::Environment environment(bool supports = true)
    {
        VLVigilorStatusController::Environment env;
        env.defaults = defaults;
        env.loop = loop;
        env.center = center;
        env.bus = connection;
        env.supportsMonitor = supports;
        return env;
    }
    // Builds a page from whatever the defaults and the bus hold at this moment, so a test that
    // needs a particular starting state has to set it up before the call.
    std::shared_ptr<VLVigilorStatusController> page(VLVigilorStatusController::Environment env)
    {
        auto controller = VLVigilorStatusController::create(std::move(env));
        // Called for its effect alone, before the represented object is set; the result is thrown
        // away here and asked for again when the window shows it.
        controller->view();
        controller->setRepresentedObject(QVariant());
        window.show(controller->view());
        return controller;
    }
    void drain()
    {
        // A zero timeout means the loop handles what is ready and returns without waiting. Qt's
        // events come afterwards, so widget updates that the handlers queued are delivered in the
        // same drain.
        while (loop->runOnce(0ns) == ns::RunLoop::RunResult::HandledSource) {
        }
        QApplication::processEvents();
    }
    // The domain file as plistutil reads it.
    std::string domainXML(const char* domain = velmora::kVLApplicationDomain)
    {
        // Reads the file through an independent tool, so the tests check what really reached the
        // disk rather than what the defaults object remembers. The tool's error text is dropped so
        // that it cannot mix with the XML.
        return velmora_test::command_output("plistutil -i '" + dir.path() + "/" + domain + ".plist' -f xml 2>/dev/null");
    }

    toolpage_test::PageWindow window;
    velmora_test::PrivateBus bus{velmora_test::PrivateBus::Type::session};
    velmora_test::ScratchDir dir{"vigilor-page"};
    std::shared_ptr<dbus::Connection> connection;
    std::shared_ptr<ns::DistributedNotificationCenter> center;
    std::shared_ptr<ns::ManualClock> clock;
    std::shared_ptr<ns::RunLoop> loop;
    std::shared_ptr<ns::UserDefaults> defaults;
};

TEST_F(VigilorPage, EnablingWritesTheSettingShowsOnePopoverAndBlinksOnceASecondLater)
{
    Monitor monitor(bus.address(), dir.file("monitor.log"));
    // The monitor must be listening before the button is clicked, since a signal sent earlier
    // would not reach it. Either text proves that it is connected; the second wait runs only when
    // the first one times out.
    ASSERT_TRUE(monitor.waitFor("NameAcquired") || monitor.waitFor("signal")) << "dbus-monitor did not start";
    auto controller = page(environment());
    auto* view = controller->statusView();
    QPushButton* button = view->vigilorButton();
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), QStringLiteral("Enable Vigilor"));
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Enable Vigilor"));

    button->click();
    drain();
    // The newline and tab are part of the match, which ties the true value to this very key; a
    // true under some neighbouring key would not pass.
    EXPECT_NE(domainXML().find("<key>BackgroundMonitor</key>\n\t<true/>"), std::string::npos) << domainXML();
    EXPECT_EQ(button->text(), QStringLiteral("Vigilor Preferences"));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(view->confirmationsShown(), 1);

    // Together with the single millisecond below this makes exactly 1000 ms, so both sides of the
    // one-second delay are tested: silent at 999, sent at 1000.
    clock->advance(999ms);
    drain();
    ASSERT_TRUE(center->sync());
    EXPECT_EQ(monitor.text().find("vg.blink"), std::string::npos) << "not before its second";
    clock->advance(1ms);
    drain();
    ASSERT_TRUE(center->sync());
    // The log is filled by another process, so the test has to poll for the signal even after the
    // sync has succeeded.
    ASSERT_TRUE(monitor.waitFor("\"com.kestrunelabs.vg.blink\"")) << monitor.text();
    // Only the name: no machine identifier, and once.
    EXPECT_EQ(occurrences(monitor.text(), "vg.blink"), 1u) << monitor.text();

    // A change made elsewhere that turns it on again shows no second popover
    // while the button already says "Vigilor Preferences".
    defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(true));
    // The change made through the defaults is only delivered to the page when the loop runs, so
    // each of these writes is followed by a drain before the page is examined.
    drain();
    EXPECT_EQ(view->confirmationsShown(), 1);
    // Off and on again elsewhere: the popover and the blink come again.
    defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(false));
    drain();
    EXPECT_EQ(button->text(), QStringLiteral("Enable Vigilor"));
    defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(true));
    drain();
    EXPECT_EQ(view->confirmationsShown(), 2);
    // Turning the monitor on again starts a fresh delay, so the clock has to move a full second
    // more before the second blink is due.
    clock->advance(1s);
    drain();
    ASSERT_TRUE(center->sync());
    // waitFor cannot be used here: the first blink is still in the log and would satisfy it at
    // once. The loop counts matches instead and gives up after five real seconds.
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (occurrences(monitor.text(), "vg.blink") < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    // The count covers the whole log since the start of the test, so 2 means the earlier blink
    // plus exactly one new one.
    EXPECT_EQ(occurrences(monitor.text(), "vg.blink"), 2u);
}

TEST_F(VigilorPage, PicturesOfEveryState)
{
    // One state of the page: the stored setting, and whether the system supports the monitor at
    // all. The name also becomes the name given to the pictures.
    struct Case {
        const char* name;
        bool on, supports;
    };
    for (const Case& c : {Case{"vigilor-off", false, true}, Case{"vigilor-on", true, true},
                          Case{"vigilor-recovery", false, false}}) {
        SCOPED_TRACE(c.name);
        defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(c.on));
        // A new page is built for each case, after the setting has been written, so each picture
        // shows a starting state and not a transition.
        auto controller = page(environment(c.supports));
        controller->view()->resize(900, 600);
        EXPECT_EQ(velmora_test::saveScreenshots(*controller->view(), "pages", c.name).size(), 4u);
    }
    // The confirmation popover.
    defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(false));
    // The setting is off at this point, so the button offers to enable the monitor and the click
    // leads to the confirmation popover.
    auto controller = page(environment());
    controller->statusView()->vigilorButton()->click();
    drain();
    // The popover is dereferenced in the next statement, so the test has to stop here if the click
    // produced none.
    ASSERT_TRUE(controller->statusView()->confirmationPopover());
    EXPECT_EQ(velmora_test::saveScreenshots(*controller->statusView()->confirmationPopover(), "pages",
                                            "vigilor-confirmation")
                  .size(),
              4u);
}

TEST_F(VigilorPage, StartingWithTheMonitorOnShowsPreferencesWithoutPopoverOrBlink)
{
    // Written before the page exists. The page therefore starts with the monitor on and sees no
    // change from off to on, which is what brings up the popover in the enabling test.
    defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(true));
    auto controller = page(environment());
    QPushButton* button = controller->statusView()->vigilorButton();
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), QStringLiteral("Vigilor Preferences"));
    // Twice the one-second delay of the enabling test, so anything the page had scheduled at its
    // start would have come due by the drain.
    clock->advance(2s);
    drain();
    EXPECT_EQ(controller->statusView()->confirmationsShown(), 0);
}

TEST_F(VigilorPage, TheTextSaysWhetherTheDesktopShowsTrayIcons)
{
    const QString noTray = QStringLiteral("This desktop shows no tray icons");
    {
        // This page lives in its own scope and is gone before the name is claimed. The second half
        // then builds a new page, which meets a bus where the watcher's name has an owner.
        auto controller = page(environment());
        EXPECT_TRUE(controller->statusView()->pictureText().contains(noTray))
            << controller->statusView()->pictureText().toStdString();
    }
    // A test process owns the watcher's name.
    std::string why;
    auto watcher = dbus::Connection::openAddress(bus.address(), &why);
    ASSERT_TRUE(watcher) << why;
    // Being queued for the name would not be enough, so primary ownership is required. The bus
    // releases a name when its connection closes, which is why watcher stays in scope until the
    // last check.
    ASSERT_EQ(watcher->requestName(VLStatusNotifierWatcherName), dbus::NameRequest::primaryOwner);
    auto controller = page(environment());
    EXPECT_FALSE(controller->statusView()->pictureText().contains(noTray));
    EXPECT_TRUE(controller->statusView()->pictureText().contains(QStringLiteral("status area")));
}

TEST_F(VigilorPage, ARecoverySystemHasNoButtonAndSaysWhy)
{
    // With supportsMonitor false the page makes no button, so code that uses vigilorButton() has
    // to expect null on such a system.
    auto controller = page(environment(false));
    EXPECT_EQ(controller->statusView()->vigilorButton(), nullptr);
    EXPECT_EQ(controller->statusView()->pictureText(), QStringLiteral("Vigilor is not available from a Recovery system."));
}

TEST_F(VigilorPage, ClosingThePreferencesHandsTheOptionsOverAndThenPostsTheSettingsNotice)
{
    // A listener of the notices in another connection of the same user.
    std::string why;
    auto listenerBus = dbus::Connection::openAddress(bus.address(), &why);
    ASSERT_TRUE(listenerBus) << why;
    auto listener = ns::DistributedNotificationCenter::create(listenerBus);
    // The observer does not run on the test's thread: the wait below never turns a loop, yet
    // expects the list to fill. Each access to heard therefore takes this mutex.
    std::mutex mutex;
    std::vector<ns::DistributedNotificationCenter::Notice> heard;
    auto token = listener->addObserver(velmora::kVLSettingsChangedNotification, [&](const auto& notice) {
        std::lock_guard lock(mutex);
        heard.push_back(notice);
    });
    // The subscription must be in place before the page posts, because a signal is not kept for
    // listeners who join later.
    ASSERT_TRUE(listener->sync());

    defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(true));
    // The hooks below capture these locals by reference. They are declared before the controller,
    // so they outlive it.
    std::vector<std::string> steps;
    std::function<void()> close;
    auto env = environment();
    // Stands in for the real popover. It keeps the closed callback instead of calling it, so the
    // test can look at the page while the preferences count as open.
    env.showPreferences = [&](QWidget* anchor, std::function<void()> closed) {
        steps.push_back(anchor ? "shown by the button" : "shown");
        close = std::move(closed);
    };
    // Records whether the notice had already been heard when the options were handed over; the
    // comparison at the end turns this into a check of the order.
    env.handOverMonitorOptions = [&] {
        std::lock_guard lock(mutex);
        steps.push_back(heard.empty() ? "handed over before the notice" : "handed over after the notice");
    };
    auto controller = page(env);
    QPushButton* button = controller->statusView()->vigilorButton();
    ASSERT_TRUE(button);
    button->click();
    EXPECT_FALSE(button->isEnabled()) << "while the preferences are open";
    // If the hook was never called this function is empty, and calling it would throw.
    ASSERT_TRUE(close);
    close();
    EXPECT_TRUE(button->isEnabled());
    ASSERT_TRUE(center->sync());
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        // The lock is taken anew on each pass and released at its end, which gives the observer
        // its chance to append.
        std::lock_guard lock(mutex);
        if (!heard.empty()) break;
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(heard.size(), 1u);
    // The user info is optional, so it is checked before it is read. It maps the notice's own name
    // to the domain whose settings changed.
    ASSERT_TRUE(heard[0].userInfo.has_value());
    EXPECT_EQ(heard[0].userInfo->string(velmora::kVLSettingsChangedNotification),
              std::optional<std::string>(velmora::kVLApplicationDomain));
    EXPECT_EQ(steps, (std::vector<std::string>{"shown by the button", "handed over before the notice"}));
}

TEST_F(VigilorPage, ThePreferencesPopoverHandsEveryMonitorOptionToTheAgentThenPostsTheNotice)
{
    Monitor monitor(bus.address(), dir.file("monitor.log"));
    ASSERT_TRUE(monitor.waitFor("NameAcquired") || monitor.waitFor("signal")) << "dbus-monitor did not start";
    // What the agent's domain holds when the notice arrives, read by plistutil.
    std::string listenerWhy;
    auto listenerBus = dbus::Connection::openAddress(bus.address(), &listenerWhy);
    ASSERT_TRUE(listenerBus) << listenerWhy;
    auto listener = ns::DistributedNotificationCenter::create(listenerBus);
    std::mutex mutex;
    std::vector<std::string> agentFileAtNotice;
    // The snapshot is taken inside the observer, so it shows the agent's file as it stood when the
    // notice arrived. plistutil runs before the lock is taken, so the mutex is not held during a
    // whole child process.
    auto token = listener->addObserver(velmora::kVLSettingsChangedNotification, [&](const auto&) {
        const std::string xml = domainXML(velmora::kVLAgentDomain);
        std::lock_guard lock(mutex);
        agentFileAtNotice.push_back(xml);
    });
    ASSERT_TRUE(listener->sync());

    ns::Dict registered;
    // The registered values give each option something to hand over, although the test itself sets
    // only a few of them.
    for (const auto& [key, value] : velmora::VLMonitorOptionDefaults()) registered.set(key, value);
    defaults->registerDefaults(registered);
    defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(true));
    // A value of the wrong type, and a key that is no monitor option.
    defaults->setObject("monitorVolumes", ns::Value(std::string("yes")));
    defaults->setObject("notAMonitorOption", ns::Value(true));
    // The agent's domain lies in the same directory under its own name. It starts with a value for
    // monitorVolumes that must survive, since the page's value for that key is text and not a
    // boolean.
    auto agent = ns::UserDefaults::create(velmora::kVLAgentDomain, dir.path());
    agent->setObject("monitorVolumes", ns::Value(false));
    // Forces the agent's file onto the disk before the page is built, so that the check before
    // closing reads a real file.
    ASSERT_TRUE(agent->synchronize());

    // No hooks are set here, unlike in the previous test, so the page's own popover and its own
    // hand-over are exercised.
    auto controller = page(environment());
    QPushButton* button = controller->statusView()->vigilorButton();
    ASSERT_TRUE(button);
    button->click();
    EXPECT_FALSE(button->isEnabled()) << "while the preferences are open";
    auto* popover = button->window()->findChild<ns::Popover*>(QStringLiteral("vg-preferences"));
    ASSERT_TRUE(popover);
    EXPECT_TRUE(popover->isVisible());
    EXPECT_TRUE(popover->windowFlags().testFlag(Qt::Popup));
    // The window's own controls, live on the page's defaults.
    auto* frag = popover->findChild<QCheckBox*>(QStringLiteral("monitorFrag"));
    ASSERT_TRUE(frag);
    EXPECT_TRUE(frag->isChecked()) << "registered YES";
    // The box starts checked, so this click turns the option off; it is the false expected for
    // monitorFrag at the end.
    frag->click();
    auto* name = popover->findChild<QLineEdit*>(QStringLiteral("applicationName"));
    ASSERT_TRUE(name);
    name->setText(QStringLiteral("blender"));
    // setText alone does not emit returnPressed. Invoking the signal by name has the effect of the
    // Enter key without needing keyboard focus.
    QMetaObject::invokeMethod(name, "returnPressed");
    EXPECT_FALSE(defaults->boolForKey("monitorFrag"));
    // Without this check, the search that follows would also succeed on an absent file, whose XML
    // is empty.
    ASSERT_TRUE(std::filesystem::exists(dir.file(std::string(velmora::kVLAgentDomain) + ".plist")));
    EXPECT_EQ(domainXML(velmora::kVLAgentDomain).find("monitorFrag"), std::string::npos) << "nothing before closing";

    popover->close();
    QApplication::processEvents();
    EXPECT_TRUE(button->isEnabled());
    ASSERT_TRUE(center->sync());
    ASSERT_TRUE(monitor.waitFor(velmora::kVLSettingsChangedNotification)) << monitor.text();
    // The arguments are printed after the signal's name, so seeing the name does not yet mean that
    // the bytes have reached the log.
    ASSERT_TRUE(monitor.waitFor("array of bytes")) << monitor.text();
    // The user info as dbus-monitor printed its bytes, read back by plistutil.
    {
        const std::string text = monitor.text();
        // The search starts at the notice's name, so a byte array printed for an earlier message
        // is not picked up by accident.
        const std::size_t at = text.find("array of bytes", text.find(velmora::kVLSettingsChangedNotification));
        ASSERT_NE(at, std::string::npos) << text;
        const std::size_t open = text.find('[', at), close = text.find(']', at);
        ASSERT_TRUE(open != std::string::npos && close != std::string::npos && open < close) << text;
        std::istringstream hex(text.substr(open + 1, close - open - 1));
        std::string bytes;
        // Extraction splits at spaces and line breaks alike, so the layout of the dump does not
        // matter. Each pair is read as base 16: "0a" becomes 10 and "41" becomes 65, the letter A.
        for (std::string pair; hex >> pair;) bytes.push_back(static_cast<char>(std::stoi(pair, nullptr, 16)));
        const std::string file = dir.file("userinfo.plist");
        // The stream is a temporary that is destroyed at the end of this statement, so the file is
        // flushed and closed before plistutil opens it.
        std::ofstream(file, std::ios::binary) << bytes;
        const std::string info = velmora_test::command_output("plistutil -i '" + file + "' -f xml 2>/dev/null");
        EXPECT_NE(info.find(std::string("<key>") + velmora::kVLSettingsChangedNotification + "</key>\n\t<string>" +
                            velmora::kVLApplicationDomain + "</string>"),
                  std::string::npos)
            << info << text;
    }
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        std::lock_guard lock(mutex);
        if (!agentFileAtNotice.empty()) break;
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(agentFileAtNotice.size(), 1u);
    const std::string& xml = agentFileAtNotice[0];
    // The prefix restricts the count to string arguments. The same name inside the user info does
    // not count, since that is printed as hexadecimal bytes.
    EXPECT_EQ(occurrences(monitor.text(), std::string("string \"") + velmora::kVLSettingsChangedNotification), 1u)
        << "one notice\n" << monitor.text();
    for (const auto& [key, value] : velmora::VLMonitorOptionDefaults()) {
        SCOPED_TRACE(key);
        // The key and its value are matched as one piece, so a right value under the wrong key
        // fails.
        const std::string tag = "<key>" + key + "</key>\n\t";
        std::string expected;
        // The box unticked above. Further down, the single application name typed into the field
        // is expected as an array with one string, and the untouched options as their registered
        // values.
        if (key == "monitorFrag") expected = "<false/>";
        else if (key == "monitorVolumes") expected = "<false/>"; // the agent's own, not the text
        else if (key == "monitorRunningAppSuspend") expected = "<array>\n\t\t<string>blender</string>\n\t</array>";
        else expected = value.boolValue() ? "<true/>" : "<false/>";
        EXPECT_NE(xml.find(tag + expected), std::string::npos) << xml;
    }
    // Only monitor options cross over: neither the unknown key nor the page's own switch for the
    // monitor may turn up in the agent's domain.
    EXPECT_EQ(xml.find("notAMonitorOption"), std::string::npos);
    EXPECT_EQ(xml.find("<string>yes</string>"), std::string::npos);
    EXPECT_EQ(xml.find(velmora::kVLBackgroundMonitorKey), std::string::npos);
}

TEST_F(VigilorPage, TheTakenControlsAreWidenedToTheWidestPlusTwentyFourWithTheSeparators)
{
    struct Case {
        const char* name;
        int labelChars; // the widest control's text
        bool wider;     // than the window
    };
    // Five characters should stay below the 300 pixels set further down and two hundred should
    // exceed them, so the two cases cover both widths the container can take.
    for (const Case& c : {Case{"narrower than the window", 5, false}, Case{"wider than the window", 200, true}}) {
        SCOPED_TRACE(c.name);
        QWidget window;
        auto* layout = new QVBoxLayout(&window);
        layout->setSizeConstraint(QLayout::SetNoConstraint); // the window keeps its own width
        auto* control = new QLabel(QString(c.labelChars, QLatin1Char('x')));
        control->setObjectName(QStringLiteral("control"));
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        auto* box = new QCheckBox(QStringLiteral("A"));
        layout->addWidget(box);
        layout->addWidget(line);
        layout->addWidget(control);
        window.resize(300, 120);
        // Measured before the controls are taken, as the reference for the expected widths.
        const int widest = control->sizeHint().width();
        // The controls now belong to the container, which is declared after the window and so is
        // destroyed first, taking them with it.
        std::unique_ptr<QWidget> container(VLTakeWindowControls(&window));
        EXPECT_EQ(window.findChildren<QWidget*>().size(), 0) << "every control moved";
        EXPECT_EQ(container->findChild<QWidget*>(QStringLiteral("control")), control);
        // Checks the case's own assumption, since text widths depend on the font of the machine
        // that runs the test.
        ASSERT_EQ(widest > 300, c.wider) << widest;
        // A widest control of 1200 pixels gives a container of 1224; when the widest fits into the
        // window, the container keeps the window's 300.
        EXPECT_EQ(container->width(), c.wider ? widest + 24 : 300);
        // The separator grows to the widest control itself, without the extra 24.
        if (c.wider) { EXPECT_EQ(line->width(), widest); }
        // In their order.
        auto* column = container->layout();
        ASSERT_EQ(column->count(), 3);
        EXPECT_EQ(column->itemAt(0)->widget(), box);
        EXPECT_EQ(column->itemAt(1)->widget(), line);
        EXPECT_EQ(column->itemAt(2)->widget(), control);
    }
}

TEST_F(VigilorPage, ThePictureTextFollowsThePalettesTextColourAfterASwitch)
{
    // The light palette has to be in force before the page is built, so that its text starts with
    // the light colour. Being declared first, it also outlasts the page.
    std::optional<velmora_test::ScopedPalette> light(std::in_place, false);
    auto controller = page(environment());
    // Reads the colour from the item anew on each call, so it sees the text the page holds after a
    // switch and not a copy from before.
    auto colour = [&] {
        return controller->statusView()->pictureItem()->attributedStringValue().attributesAtIndex(0).foregroundColor;
    };
    ASSERT_TRUE(colour());
    EXPECT_EQ(*colour(), velmora_test::lightTestPalette().color(QPalette::WindowText));
    {
        // Lives only in this block. Its end brings the light palette back, which the last check
        // relies on.
        velmora_test::ScopedPalette dark(true);
        // Lets the page handle the palette change before the colour is read.
        QApplication::processEvents();
        ASSERT_TRUE(colour());
        EXPECT_EQ(*colour(), velmora_test::darkTestPalette().color(QPalette::WindowText));
        // Readable on the dark window colour.
        EXPECT_GT(colour()->lightness() - velmora_test::darkTestPalette().color(QPalette::Window).lightness(), 100);
    }
    QApplication::processEvents();
    EXPECT_EQ(*colour(), velmora_test::lightTestPalette().color(QPalette::WindowText)) << "and back";
}

} // namespace
