// The drive-monitor page on a session bus of the test's own: the text
// about the tray host with and without a StatusNotifierWatcher, the button
// modes, enabling (the default written to the domain file, read back by
// plistutil; one confirmation popover; one blink a second later on the
// injected clock, heard by dbus-monitor), the preferences' hand-over with
// the settings notice, and the recovery system without a button.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/app_defaults.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/vigilor_presentation.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/distributed_notifications.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/command.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// dbus-monitor on the bus, printing the suite's distributed notices.
class Monitor {
public:
    Monitor(const std::string& address, const std::string& log) : log_(log)
    {
        pid_ = ::fork();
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
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Waits (at most limit) until the log holds what.
    bool waitFor(const std::string& what, std::chrono::milliseconds limit = 5s) const
    {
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

class VigilorPage : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        if (!bus.ready()) GTEST_SKIP() << bus.why();
        if (std::system("command -v dbus-monitor >/dev/null && command -v plistutil >/dev/null") != 0)
            GTEST_SKIP() << "dbus-monitor or plistutil is missing";
        std::string why;
        connection = dbus::Connection::openAddress(bus.address(), &why);
        ASSERT_TRUE(connection) << why;
        center = ns::DistributedNotificationCenter::create(connection);
        ASSERT_TRUE(center);
        clock = ns::ManualClock::create();
        loop = ns::RunLoop::create(clock);
        defaults = ns::UserDefaults::create(velmora::kVLApplicationDomain, dir.path());
    }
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
    std::shared_ptr<VLVigilorStatusController> page(VLVigilorStatusController::Environment env)
    {
        auto controller = VLVigilorStatusController::create(std::move(env));
        controller->view();
        controller->setRepresentedObject(QVariant());
        window.show(controller->view());
        return controller;
    }
    void drain()
    {
        while (loop->runOnce(0ns) == ns::RunLoop::RunResult::HandledSource) {
        }
        QApplication::processEvents();
    }
    // The domain file as plistutil reads it.
    std::string domainXML()
    {
        return velmora_test::command_output("plistutil -i '" + dir.path() + "/" + velmora::kVLApplicationDomain +
                                            ".plist' -f xml 2>/dev/null");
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
    ASSERT_TRUE(monitor.waitFor("NameAcquired") || monitor.waitFor("signal")) << "dbus-monitor did not start";
    auto controller = page(environment());
    auto* view = controller->statusView();
    QPushButton* button = view->vigilorButton();
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), QStringLiteral("Enable Vigilor"));
    EXPECT_EQ(button->accessibleName(), QStringLiteral("Enable Vigilor"));

    button->click();
    drain();
    EXPECT_NE(domainXML().find("<key>BackgroundMonitor</key>\n\t<true/>"), std::string::npos) << domainXML();
    EXPECT_EQ(button->text(), QStringLiteral("Vigilor Preferences"));
    EXPECT_TRUE(button->isEnabled());
    EXPECT_EQ(view->confirmationsShown(), 1);

    clock->advance(999ms);
    drain();
    ASSERT_TRUE(center->sync());
    EXPECT_EQ(monitor.text().find("vg.blink"), std::string::npos) << "not before its second";
    clock->advance(1ms);
    drain();
    ASSERT_TRUE(center->sync());
    ASSERT_TRUE(monitor.waitFor("\"com.kestrunelabs.vg.blink\"")) << monitor.text();
    // Only the name: no machine identifier, and once.
    EXPECT_EQ(occurrences(monitor.text(), "vg.blink"), 1u) << monitor.text();

    // A change made elsewhere that turns it on again shows no second popover
    // while the button already says "Vigilor Preferences".
    defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(true));
    drain();
    EXPECT_EQ(view->confirmationsShown(), 1);
    // Off and on again elsewhere: the popover and the blink come again.
    defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(false));
    drain();
    EXPECT_EQ(button->text(), QStringLiteral("Enable Vigilor"));
    defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(true));
    drain();
    EXPECT_EQ(view->confirmationsShown(), 2);
    clock->advance(1s);
    drain();
    ASSERT_TRUE(center->sync());
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (occurrences(monitor.text(), "vg.blink") < 2 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(occurrences(monitor.text(), "vg.blink"), 2u);
}

TEST_F(VigilorPage, PicturesOfEveryState)
{
    struct Case {
        const char* name;
        bool on, supports;
    };
    for (const Case& c : {Case{"vigilor-off", false, true}, Case{"vigilor-on", true, true},
                          Case{"vigilor-recovery", false, false}}) {
        SCOPED_TRACE(c.name);
        defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(c.on));
        auto controller = page(environment(c.supports));
        controller->view()->resize(900, 600);
        EXPECT_EQ(velmora_test::saveScreenshots(*controller->view(), "pages", c.name).size(), 4u);
    }
    // The confirmation popover.
    defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(false));
    auto controller = page(environment());
    controller->statusView()->vigilorButton()->click();
    drain();
    ASSERT_TRUE(controller->statusView()->confirmationPopover());
    EXPECT_EQ(velmora_test::saveScreenshots(*controller->statusView()->confirmationPopover(), "pages",
                                            "vigilor-confirmation")
                  .size(),
              4u);
}

TEST_F(VigilorPage, StartingWithTheMonitorOnShowsPreferencesWithoutPopoverOrBlink)
{
    defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(true));
    auto controller = page(environment());
    QPushButton* button = controller->statusView()->vigilorButton();
    ASSERT_TRUE(button);
    EXPECT_EQ(button->text(), QStringLiteral("Vigilor Preferences"));
    clock->advance(2s);
    drain();
    EXPECT_EQ(controller->statusView()->confirmationsShown(), 0);
}

TEST_F(VigilorPage, TheTextSaysWhetherTheDesktopShowsTrayIcons)
{
    const QString noTray = QStringLiteral("This desktop shows no tray icons");
    {
        auto controller = page(environment());
        EXPECT_TRUE(controller->statusView()->pictureText().contains(noTray))
            << controller->statusView()->pictureText().toStdString();
    }
    // A test process owns the watcher's name.
    std::string why;
    auto watcher = dbus::Connection::openAddress(bus.address(), &why);
    ASSERT_TRUE(watcher) << why;
    ASSERT_EQ(watcher->requestName(VLStatusNotifierWatcherName), dbus::NameRequest::primaryOwner);
    auto controller = page(environment());
    EXPECT_FALSE(controller->statusView()->pictureText().contains(noTray));
    EXPECT_TRUE(controller->statusView()->pictureText().contains(QStringLiteral("status area")));
}

TEST_F(VigilorPage, ARecoverySystemHasNoButtonAndSaysWhy)
{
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
    std::mutex mutex;
    std::vector<ns::DistributedNotificationCenter::Notice> heard;
    auto token = listener->addObserver(velmora::kVLSettingsChangedNotification, [&](const auto& notice) {
        std::lock_guard lock(mutex);
        heard.push_back(notice);
    });
    ASSERT_TRUE(listener->sync());

    defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(true));
    std::vector<std::string> steps;
    std::function<void()> close;
    auto env = environment();
    env.showPreferences = [&](QWidget* anchor, std::function<void()> closed) {
        steps.push_back(anchor ? "shown by the button" : "shown");
        close = std::move(closed);
    };
    env.handOverMonitorOptions = [&] {
        std::lock_guard lock(mutex);
        steps.push_back(heard.empty() ? "handed over before the notice" : "handed over after the notice");
    };
    auto controller = page(env);
    QPushButton* button = controller->statusView()->vigilorButton();
    ASSERT_TRUE(button);
    button->click();
    EXPECT_FALSE(button->isEnabled()) << "while the preferences are open";
    ASSERT_TRUE(close);
    close();
    EXPECT_TRUE(button->isEnabled());
    ASSERT_TRUE(center->sync());
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
        std::lock_guard lock(mutex);
        if (!heard.empty()) break;
    }
    std::lock_guard lock(mutex);
    ASSERT_EQ(heard.size(), 1u);
    ASSERT_TRUE(heard[0].userInfo.has_value());
    EXPECT_EQ(heard[0].userInfo->string(velmora::kVLSettingsChangedNotification),
              std::optional<std::string>(velmora::kVLApplicationDomain));
    EXPECT_EQ(steps, (std::vector<std::string>{"shown by the button", "handed over before the notice"}));
}

} // namespace
