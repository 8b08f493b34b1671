// The launch-item monitor on a tree of the test's own (the watch table moved
// below a temporary root and home): first run, changes of every kind of
// place, changes while it was stopped, a store of another machine, a
// folder that appears later, a link that must not be followed.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "agent/launch_items_monitor_task.h"
#include "agent/task_message_actions.h"
#include "appframework/persistent_store.h"
#include "base/machine_id.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "testing/command.h"
#include "testing/environment.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_defaults.h"
#include "testing/scratch_dir.h"
#include "testing/text_log_capture.h"

namespace {

using namespace std::chrono_literals;
using velmora_test::ScratchDir;

class LaunchItemsMonitor : public ::testing::Test {
protected:
    void SetUp() override
    {
        sys = dir / "root";
        home = dir / "home";
        support = dir / "support";
        for (const char* folder : {"etc/systemd/system/multi-user.target.wants", "usr/lib/systemd/system", "etc/cron.d",
                                   "etc/xdg/autostart", "etc/init.d"})
            std::filesystem::create_directories(sys + "/" + folder);
        std::filesystem::create_directories(home + "/.config/autostart");
        velmora_test::writeFile(sys + "/etc/crontab", "17 * * * * root run-parts /etc/cron.hourly\n");
        velmora_test::writeFile(sys + "/etc/systemd/system/kept.service", "[Service]\nExecStart=/bin/true\n");
        velmora_test::writeFile(sys + "/etc/cron.d/kept", "* * * * * root true\n");
        ::symlink("/usr/lib/systemd/system/kept.service",
                  (sys + "/etc/systemd/system/multi-user.target.wants/kept.service").c_str());
        log = std::make_shared<velmora_test::TextLogCapture>();
        KT::log::set_logger(log);
    }

    void TearDown() override
    {
        stopMonitor();
        KT::log::remove_logger();
    }

    void startMonitor()
    {
        monitor = VLLaunchItemsMonitorTask::monitorWithPlaces(VLLaunchItemPlaces::under(sys, home), support);
        monitor->setRevealHandler([this](const std::vector<std::string>& paths) { revealed.push_back(paths); });
        if (!defaultReview) monitor->setReviewHandler([this] { ++reviews; });
        token = ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskMessageNotification, static_cast<const VLTask*>(monitor.get()), nullptr,
            [this](const ns::Notification& n) { messages.push_back(n.userInfo()); });
        monitor->run();
        ASSERT_TRUE(monitor->running());
        waitUntilWatching();
    }

    void stopMonitor()
    {
        if (!monitor) return;
        if (monitor->running()) monitor->stop();
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        velmora_test::runLoopFor(*ns::RunLoop::main(), 50ms);
        monitor.reset();
    }

    // Every row whose item exists is watched, and its first reading done.
    void waitUntilWatching()
    {
        auto expected = [this] {
            std::set<std::string> paths;
            for (const auto& [path, row] : monitor->watchTable()) {
                struct stat st {};
                if (::lstat(path.c_str(), &st) == 0) paths.insert(path);
            }
            return paths;
        };
        ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] {
            const auto watched = monitor->watchedPaths();
            return std::set<std::string>(watched.begin(), watched.end()) == expected();
        })) << "not every place is watched";
        monitor->waitForReadings();
    }

    // Exactly one warning arrives; its user info.
    ns::Dict oneWarning()
    {
        auto& loop = *ns::RunLoop::main();
        EXPECT_TRUE(velmora_test::runLoopUntil(loop, [&] { return !messages.empty(); }, 15s)) << "no warning";
        velmora_test::runLoopFor(loop, 2500ms);
        EXPECT_EQ(messages.size(), 1u);
        ns::Dict info = messages.empty() ? ns::Dict() : messages.front();
        messages.clear();
        EXPECT_EQ(info.get(VLTaskMessageLevelKey).int64Value(), 3);
        EXPECT_EQ(info.get(VLTaskMessageKey).stringValue(), kVLLaunchItemWarningText);
        EXPECT_EQ(info.get(VLTaskMessageCancelActionTitleKey).stringValue(), "Ignore this Change");
        return info;
    }

    void expectWarning(const std::string& moreInformation, const std::string& title)
    {
        const ns::Dict info = oneWarning();
        EXPECT_EQ(info.get(VLTaskMessageMoreInformationKey).stringValue(), moreInformation);
        EXPECT_EQ(info.get(VLTaskMessageActionTitleKey).stringValue(), title);
        last = info;
    }

    void expectSilence(std::chrono::milliseconds span = 3500ms)
    {
        velmora_test::runLoopFor(*ns::RunLoop::main(), span);
        EXPECT_EQ(messages.size(), 0u) << (messages.empty() ? "" : messages.front().get(VLTaskMessageMoreInformationKey).stringValue());
        messages.clear();
    }

    void performLastAction()
    {
        EXPECT_TRUE(VLTaskMessageActionPerform(last.get(VLTaskMessageActionKey).stringValue()));
    }

    velmora_test::ScratchDefaults defaults{"vl-lim-defaults"};
    ScratchDir dir{"vl-lim"};
    std::string sys, home, support;
    std::shared_ptr<velmora_test::TextLogCapture> log;
    std::shared_ptr<VLLaunchItemsMonitorTask> monitor;
    ns::NotificationCenter::ObserverToken token;
    std::vector<ns::Dict> messages;
    ns::Dict last;
    std::vector<std::vector<std::string>> revealed;
    int reviews = 0;
    bool defaultReview = false; // the build's review: a program on PATH
};

TEST_F(LaunchItemsMonitor, TheFirstRunStoresAndReportsNothing)
{
    startMonitor();
    EXPECT_EQ(monitor->cid(), 1);
    EXPECT_TRUE(monitor->isLowImpact());
    EXPECT_FALSE(monitor->canRun()); // one run at a time
    EXPECT_EQ(monitor->name(), "Login Item Monitor");
    std::string host = velmora_test::command_output("hostname");
    while (!host.empty() && host.back() == '\n') host.pop_back();
    EXPECT_EQ(monitor->itemName(), host);
    expectSilence();
    // The places that are missing are named in the log.
    EXPECT_EQ(log->count("Login Item monitor: item '" + sys + "/etc/cron.hourly' does not exist or cannot be read"), 1u);
}

TEST_F(LaunchItemsMonitor, AUnitFileAddedEditedAndDeleted)
{
    startMonitor();
    const std::string folder = sys + "/etc/systemd/system";
    const std::string unit = folder + "/evil.service";
    velmora_test::writeFile(unit, "[Service]\nExecStart=/tmp/evil\n");
    expectWarning("Added: evil.service\n", "Show Added Item in file manager");
    performLastAction();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], std::vector<std::string>{unit});

    velmora_test::writeFile(unit, "[Service]\nExecStart=/tmp/worse\n"); // written in place
    expectWarning("Changed: evil.service\n", "Show Changed Item in file manager");

    ::unlink(unit.c_str());
    expectWarning("Removed: evil.service", "Show Changed Folder in file manager");
    performLastAction();
    ASSERT_EQ(revealed.size(), 2u);
    EXPECT_EQ(revealed[1], std::vector<std::string>{folder});
}

TEST_F(LaunchItemsMonitor, ASingleFileWrittenInPlaceAndReplaced)
{
    startMonitor();
    const std::string crontab = sys + "/etc/crontab";
    velmora_test::writeFile(crontab, "* * * * * root /tmp/evil\n");
    expectWarning("Changed: crontab\n", "Show Changed Item in file manager");
    // Replaced the way editors save: a new file renamed over the old one.
    velmora_test::writeFile(crontab + ".new", "* * * * * root /tmp/worse\n");
    ASSERT_EQ(::rename((crontab + ".new").c_str(), crontab.c_str()), 0);
    expectWarning("Changed: crontab\n", "Show Changed Item in file manager");
    // Gone: reported through its folder; back again: watched from its folder.
    ::unlink(crontab.c_str());
    expectWarning("Removed: crontab", "Show Changed Folder in file manager");
    performLastAction();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], std::vector<std::string>{sys + "/etc"});
    velmora_test::writeFile(crontab, "* * * * * root /tmp/again\n");
    expectWarning("Added: crontab\n", "Show Added Item in file manager");
}

TEST_F(LaunchItemsMonitor, EnablingAUnitThroughAWantsLink)
{
    startMonitor();
    const std::string wants = sys + "/etc/systemd/system/multi-user.target.wants";
    ASSERT_EQ(::symlink("/etc/systemd/system/evil.service", (wants + "/evil.service").c_str()), 0);
    expectWarning("Added: evil.service\n", "Show Added Item in file manager");

    // A target wanted for the first time: its new folder is reported and
    // watched from then on.
    const std::string timers = sys + "/etc/systemd/system/timers.target.wants";
    std::filesystem::create_directories(timers);
    expectWarning("Added: timers.target.wants\n", "Show Added Item in file manager");
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] {
        const auto w = monitor->watchedPaths();
        return std::find(w.begin(), w.end(), timers) != w.end();
    }));
    monitor->waitForReadings();
    ASSERT_EQ(::symlink("/etc/systemd/system/evil.timer", (timers + "/evil.timer").c_str()), 0);
    expectWarning("Added: evil.timer\n", "Show Added Item in file manager");
}

TEST_F(LaunchItemsMonitor, AnAutostartEntryAddedThenHidden)
{
    // With a program that reviews the autostart entries (the test's own),
    // and without one (the build's check on an empty PATH): then the
    // entries are shown in the file manager.
    const std::string bin = dir / "empty-bin";
    std::filesystem::create_directories(bin);
    const std::string autostart = home + "/.config/autostart";
    const std::string entry = autostart + "/helper.desktop";
    for (const bool review : {true, false}) {
        SCOPED_TRACE(review ? "a review" : "no review");
        std::optional<velmora_test::ScopedEnv> path, desktop;
        if (!review) {
            path.emplace("PATH", bin);
            desktop.emplace("XDG_CURRENT_DESKTOP", std::nullopt);
        }
        defaultReview = !review;
        support = dir / (review ? "support-review" : "support-none"); // each round its own first run
        reviews = 0;
        revealed.clear();
        startMonitor();
        velmora_test::writeFile(entry, "[Desktop Entry]\nType=Application\nExec=/tmp/helper\n");
        expectWarning("Added: helper.desktop\n", review ? "Review Login Items" : "Show Added Item in file manager");
        performLastAction();
        velmora_test::writeFile(entry, "[Desktop Entry]\nType=Application\nExec=/tmp/helper\nHidden=true\n");
        expectWarning("Removed: helper.desktop", review ? "Review Login Items" : "Show Changed Folder in file manager");
        performLastAction();
        if (review) {
            EXPECT_EQ(reviews, 2);
            EXPECT_TRUE(revealed.empty());
        } else {
            EXPECT_EQ(reviews, 0);
            EXPECT_EQ(revealed, (std::vector<std::vector<std::string>>{{entry}, {autostart}}));
        }
        stopMonitor();
        std::filesystem::remove(entry);
        messages.clear();
    }
}

TEST_F(LaunchItemsMonitor, APlaceThatAppearsWithItemsInItReportsThem)
{
    // Made elsewhere and moved into place whole, as an installer may: the
    // place's first reading already holds the items.
    const std::string autostart = home + "/.config/autostart";
    std::filesystem::remove_all(autostart);
    startMonitor();
    struct Case {
        std::string place, member, text, title;
    };
    const std::vector<Case> cases = {
        {autostart, "helper.desktop", "[Desktop Entry]\nType=Application\nExec=/tmp/helper\n", "Review Login Items"},
        {sys + "/etc/cron.daily", "logrotate", "#!/bin/sh\n", "Show Added Item in file manager"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.place);
        const std::string made = dir / ("made-" + c.member);
        std::filesystem::create_directories(made);
        velmora_test::writeFile(made + "/" + c.member, c.text);
        ASSERT_EQ(::rename(made.c_str(), c.place.c_str()), 0);
        expectWarning("Added: " + c.member + "\n", c.title);
    }
}

TEST_F(LaunchItemsMonitor, ChangesMadeWhileStoppedAreReportedAtTheRestart)
{
    startMonitor();
    ASSERT_TRUE(monitor->suspend());
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return monitor->suspended(); }));
    EXPECT_EQ(monitor->cid(), -1);
    EXPECT_TRUE(monitor->watchedPaths().empty());
    velmora_test::writeFile(sys + "/etc/cron.d/while-suspended", "* * * * * root /tmp/x\n");
    expectSilence(1500ms);
    ASSERT_TRUE(monitor->resume());
    expectWarning("Added: while-suspended\n", "Show Added Item in file manager");

    // The agent ended: its store keeps the fingerprints (saved within five
    // seconds of a change), and the next agent reports what changed meanwhile.
    velmora_test::runLoopFor(*ns::RunLoop::main(), 6s);
    stopMonitor();
    ::unlink((sys + "/etc/cron.d/kept").c_str());
    velmora_test::writeFile(home + "/.config/autostart/later.desktop", "[Desktop Entry]\nExec=/tmp/later\n");
    startMonitor();
    // Two notifications, the cron folder's and the autostart list's: one
    // message each.
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return messages.size() >= 2; }, 15s));
    velmora_test::runLoopFor(*ns::RunLoop::main(), 2500ms);
    ASSERT_EQ(messages.size(), 2u);
    std::set<std::string> texts;
    for (const auto& m : messages) texts.insert(m.get(VLTaskMessageMoreInformationKey).stringValue());
    EXPECT_EQ(texts, (std::set<std::string>{"Removed: kept", "Added: later.desktop\n"}));
    // The second start remembers the system version of the first (plistutil
    // reads the store's metadata).
    const std::string metadata = support + "/" + VLLaunchItemsMonitorTask::kStoreName + "/dbmd.plist";
    EXPECT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] {
        return velmora_test::command_output("plistutil -i " + velmora_test::shell_quote(metadata) + " -f xml")
                   .find("<key>LastSystemVersion</key>") != std::string::npos;
    })) << velmora_test::command_output("plistutil -i " + velmora_test::shell_quote(metadata) + " -f xml");
}

TEST_F(LaunchItemsMonitor, ReadingsOfOnePlaceNeverOverlap)
{
    startMonitor();
    const std::string cron = sys + "/etc/cron.d";
    // The first reading, paused after it listed the folder: the folder
    // changes and a second reading is asked for. Were the second to run
    // meanwhile, it would report the new file, and the first, resumed with
    // its older listing, would report it removed and store that.
    std::atomic<int> readings{0};
    monitor->setReadingPause([&](const std::string& path) {
        if (path != cron || readings++ != 0) return;
        velmora_test::writeFile(cron + "/late", "* * * * * root /tmp/late\n");
        KTItemContentChangeMonitor::triggerChangeForItem(KTWatchedItem(cron));
        std::this_thread::sleep_for(700ms);
    });
    KTItemContentChangeMonitor::triggerChangeForItem(KTWatchedItem(cron));
    expectWarning("Added: late\n", "Show Added Item in file manager");
    EXPECT_GE(readings.load(), 2);
    // Nothing is left to report: the store holds the folder as it is.
    KTItemContentChangeMonitor::triggerChangeForItem(KTWatchedItem(cron));
    velmora_test::runLoopFor(*ns::RunLoop::main(), 300ms);
    monitor->waitForReadings();
    expectSilence();
}

TEST_F(LaunchItemsMonitor, ALargePlaceGetsNoWatchPerFile)
{
    // More files than a place is watched file by file: its folder's watch
    // alone sees them replaced, and an in-place write waits for the next
    // change of its entries.
    for (std::size_t i = 0; i <= VLLaunchItemsMonitorTask::kMostMemberWatchesPerRow; ++i)
        velmora_test::writeFile(sys + "/usr/lib/systemd/system/u" + std::to_string(i) + ".service", "[Service]\n");
    startMonitor();
    // The registry holds the places' watches and one per small place's file:
    // kept.service and the cron folder's kept.
    EXPECT_EQ(KTItemContentChangeMonitor::registeredCount(), monitor->watchedPaths().size() + 2);
    const std::string replaced = sys + "/usr/lib/systemd/system/u3.service";
    velmora_test::writeFile(replaced + ".new", "[Service]\nExecStart=/tmp/x\n");
    ASSERT_EQ(::rename((replaced + ".new").c_str(), replaced.c_str()), 0);
    expectWarning("Changed: u3.service\n", "Show Changed Item in file manager");
}

TEST_F(LaunchItemsMonitor, AStoreThatCannotBeOpenedKeepsTheMonitorFromRunning)
{
    velmora_test::writeFile(support, "a file where the support folder should be");
    monitor = VLLaunchItemsMonitorTask::monitorWithPlaces(VLLaunchItemPlaces::under(sys, home), support);
    monitor->run();
    EXPECT_FALSE(monitor->running());
    EXPECT_EQ(monitor->cid(), -1);
    EXPECT_TRUE(monitor->watchedPaths().empty());
    EXPECT_FALSE(log->linesStartingWith(KT::log::level_error, "failed to create persistent store at").empty());
}

TEST_F(LaunchItemsMonitor, AStoreFromAnotherMachineIsDiscarded)
{
    // A store whose fingerprint of the cron folder would report a change.
    const std::string store = support + "/" + VLLaunchItemsMonitorTask::kStoreName;
    const std::string key = sys + "/etc/cron.d";
    std::filesystem::create_directories(store);
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Dict{{"MachineID", "00000000-0000-0000-0000-00000000F0E1"}},
                                            store + "/dbmd.plist", ns::PropertyListFormat::Binary));
    const std::string bucket = store + "/" + KTPersistentStore::bucketFileName(KTPersistentStore::bucketForKey(key));
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Dict{{key, ns::Dict{{key + "/elsewhere", ns::Data("x")}}}}, bucket,
                                            ns::PropertyListFormat::Binary));
    startMonitor();
    expectSilence();
    EXPECT_FALSE(std::filesystem::exists(bucket)) << "the foreign bucket was kept";
    // plistutil reads the new metadata: this machine's identifier.
    const std::string xml =
        velmora_test::command_output("plistutil -i " + velmora_test::shell_quote(store + "/dbmd.plist") + " -f xml");
    const auto id = KTCopyAnonymousMachineID();
    const std::string machine = id ? std::string(id->c_str()) : std::string(KTFallbackMachineID().c_str());
    EXPECT_NE(xml.find("<string>" + machine + "</string>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<key>CurrentSystemVersion</key>"), std::string::npos) << xml;
}

TEST_F(LaunchItemsMonitor, AMissingFolderIsWatchedFromItsParentWhenItAppears)
{
    startMonitor();
    const std::string daily = sys + "/etc/cron.daily";
    EXPECT_EQ(log->count("Login Item monitor: item '" + daily + "' does not exist or cannot be read"), 1u);
    std::filesystem::create_directories(daily);
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] {
        const auto w = monitor->watchedPaths();
        return std::find(w.begin(), w.end(), daily) != w.end();
    }, 15s));
    monitor->waitForReadings();
    expectSilence(500ms); // its first reading is stored, not reported
    velmora_test::writeFile(daily + "/logrotate", "#!/bin/sh\n", 0755);
    expectWarning("Added: logrotate\n", "Show Added Item in file manager");
}

TEST_F(LaunchItemsMonitor, ALinkToShadowIsKnownByItsTargetAndNeverRead)
{
    startMonitor();
    ASSERT_EQ(::symlink("/etc/shadow", (sys + "/etc/cron.d/shadow").c_str()), 0);
    expectWarning("Added: shadow\n", "Show Added Item in file manager");
    EXPECT_TRUE(log->linesStartingWith(KT::log::level_warning, "Login Item monitor: item").empty());
    for (const auto& line : log->lines()) EXPECT_EQ(line.find("shadow"), std::string::npos) << line;
}

} // namespace
