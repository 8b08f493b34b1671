// The application controller in this process, on the offscreen platform
// (or under Xvfb with the accessibility bus): the whole launch with the
// daemon step replaced, its records in order and its one completion
// notice; the splash ("Init") and the menu, every control named for
// assistive tools, the splash's screenshot; the daemon step's failure
// paths; the battery warning against python3-dbusmock's upower; the Full
// Disk Access step with a probe. Alerts go to a presenter that records
// them and answers as the test says.
#include "app/velmora_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <QAccessible>
#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QProgressBar>
#include <QTimer>
#include <QWidget>

#include "app/daemon_launch.h"
#include "app/tests/controller_test_support.h"
#include "app/fs_item_manager.h"
#include "app/main_menu.h"
#include "app/not_built.h"
#include "appframework/gui/full_disk_access_prompt.h"
#include "base/filesystem.h"
#include "base/tests/trace_capture.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "tasks/helper_launcher.h"
#include "platform/qt/tests/support/accessible_names.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "trace/app_log.h"
#include "testing/command.h"
#include "testing/environment.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::ScratchDir;

using controller_test::Presenter;
using controller_test::TestController;

// Fixture for the launch tests. SetUp replaces the process-wide folders and alerts, seams()
// replaces the parts of the daemon step, and the counters and lists below record what those parts
// were asked. A test calls seams() before any step that could reach the daemon.
class AppController : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The defaults and the user's folders are the test's.
        folders_.emplace(dir_);
        // The shared support folder is the test's (the launch makes it when
        // it is missing): nothing of the machine's is made.
        ::mkdir(dir_.file("support").c_str(), 0755);
        // The override is process-wide rather than the controller's own. Two tests below point it
        // at a folder of their own for a while, and TearDown clears it whatever a test left.
        kestrune::filesystem::v1::detail::set_shared_directory_override(
            kestrune::filesystem::v1::search_directory::application_support,
            kestrune::filesystem::v1::path(dir_.file("support")));
        presenter_ = std::make_shared<Presenter>();
        previous_ = ns::setAlertPresenter(presenter_);
        // Created last, so that the controller starts with the test's folders and alert presenter
        // already in place.
        controller_ = KTApplication::create<TestController>();
    }
    void TearDown() override
    {
        kestrune::filesystem::v1::detail::set_shared_directory_override(
            kestrune::filesystem::v1::search_directory::application_support, {});
        // The seams hold lambdas that capture this fixture, so they have to go before it is
        // destroyed. Otherwise a later launch in the same process would count into a dead object.
        velmora::VLSetHelperLaunchSeams({});
        ns::setAlertPresenter(previous_);
        KTSetFullDiskAccessProbe(nullptr);
    }

    // The daemon step with the given answers of its parts.
    void seams(std::vector<int> launches, std::int64_t install = 0, bool readOnly = false)
    {
        // The answers sit behind a shared pointer, so copies of the lambda use up one common list.
        // With {-116, 0} the first launch returns -116 and the second 0.
        auto answers = std::make_shared<std::vector<int>>(std::move(launches));
        velmora::VLHelperLaunchSeams s;
        s.launch = [this, answers] {
            ++launches_;
            // An exhausted list answers 0, which is success. A test whose daemon must keep failing
            // therefore lists the failure once per launch, as in {-111, -111}.
            const int rc = answers->empty() ? 0 : answers->front();
            if (!answers->empty()) answers->erase(answers->begin());
            return rc;
        };
        // Unlike the launches, the install gives the same answer however often it is asked.
        s.install = [this, install] {
            ++installs_;
            return install;
        };
        s.rootReadOnly = [readOnly] { return readOnly; };
        s.relaunch = [this](const std::string& path) { relaunched_.push_back(path); };
        // Returns at once, so the waits between attempts cost the tests no time.
        s.wait = [](std::chrono::milliseconds) {};
        // The text carries the number of installs made so far, which turns it into a check of
        // order: "stop agent 0" can only be recorded before the first install.
        s.stopAgent = [this] { order_.push_back("stop agent " + std::to_string(installs_)); };
        // Reads the member when it is asked, not when the seams are set, so a test may change the
        // package at any point. An empty optional means that no package owns the suite.
        s.owningPackage = [this] { return owningPackage_; };
        // Answers false, as an uninstall that could not relaunch would, and so leads the
        // controller on to its own exit.
        s.uninstallAndRelaunch = [this] {
            ++uninstalls_;
            return false;
        };
        // The seams belong to the process, so a second controller created within a test goes
        // through the same ones and adds to the same counters.
        velmora::VLSetHelperLaunchSeams(std::move(s));
    }

    // Returns the first text of each record of the launch subsystem, in the order captured.
    // Records without texts are skipped, which also keeps the index 0 valid.
    std::vector<std::string> launchTexts(kt_test::trace_capture& capture)
    {
        std::vector<std::string> texts;
        for (const auto& r : capture.records(VL::trace_subsystems::launch))
            if (!r.texts.empty()) texts.push_back(r.texts[0]);
        return texts;
    }

    // Reads the failure mark after a synchronize whose result does not matter here. A missing mark
    // reads as false.
    bool installDidFail()
    {
        auto defaults = ns::UserDefaults::standardUserDefaults();
        (void)defaults->synchronize();
        return defaults->boolForKey(velmora::kVLInstallDidFailKey, false);
    }

    // Members are destroyed in reverse order, so the scratch folder, declared first, outlives the
    // folders, the presenter and the controller that use it.
    ScratchDir dir_{"controller"};
    std::optional<controller_test::UserFolders> folders_;
    std::shared_ptr<Presenter> presenter_;
    std::shared_ptr<ns::AlertPresenter> previous_;
    std::shared_ptr<TestController> controller_;
    // The counts run through the whole test. Calling seams() again refills the answers but resets
    // none of them, so a later check compares with the running total.
    int launches_ = 0;
    int installs_ = 0;
    // "stop agent N": the agent was stopped after N installs.
    std::vector<std::string> order_;
    std::optional<std::string> owningPackage_;
    int uninstalls_ = 0; // "Uninstall and Relaunch" requests
    std::vector<std::string> relaunched_;
};

using velmora_test::expectEveryControlNamed;

TEST_F(AppController, TheLaunchRunsEveryStepInOrderToOneCompletion)
{
    // The launch gets a session bus of its own. The variable set from it is declared later and so
    // goes out of scope first, before the bus it names is gone.
    velmora_test::PrivateBus session(velmora_test::PrivateBus::Type::session);
    if (!session.ready()) GTEST_SKIP() << session.why();
    velmora_test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", session.address());
    // The first launch succeeds, so the install path must stay untouched: launches_ ends at 1 and
    // installs_ at 0.
    seams({0});
    int completions = 0;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        velmora::VLLaunchDidCompleteNotification, nullptr, nullptr, [&](const ns::Notification&) { ++completions; });
    // A log of two days ago in the suite's log folder (the test's), which
    // the launch's end rotates.
    const std::string logs = folders_->suiteLogs();
    // The modification time is set back by touch after the numbers are written, since writing
    // would make the log new again.
    ASSERT_EQ(velmora_test::run_command(dir_, "mkdir -p '" + logs + "' && seq 1 100 >'" + logs +
                                                  "/vl_old.tlg' && touch -d '2 days ago' '" + logs + "/vl_old.tlg'")
                  .status,
              0);
    kt_test::trace_capture capture;
    // The launch is expected to finish inside these two calls. The observer is removed right after
    // them and the completion counted without a turn of the event loop.
    controller_->applicationWillFinishLaunching();
    controller_->applicationDidFinishLaunching();
    ns::NotificationCenter::defaultCenter().removeObserver(token);

    std::vector<std::string> texts = launchTexts(capture);
    // "sys info" is written on a worker queue: wherever it falls, once.
    const auto sysInfo = std::count(texts.begin(), texts.end(), "sys info");
    // Taken out before the comparison, because its place depends on the worker's timing. It may
    // also be missing altogether, which is why the count is checked as at most one.
    texts.erase(std::remove(texts.begin(), texts.end(), "sys info"), texts.end());
    EXPECT_LE(sysInfo, 1);
    // The whole list of twenty texts is compared, so a launch record that is added, dropped or
    // moved fails here and the list has to change with the launch.
    const std::vector<std::string> expected = {
        "+initialize",  "awakeFromNib", "UII",          "willFinishLaunching", "KTPower",
        "updater",      "didFinishLaunching", "show warnings", "loadExternalResources", "license",
        "authenticate", "full disk access",   "show splash",   "install helper",        "AA",
        "helper proxy", "disk manager",       "UI",            "media",                 "complete"};
    EXPECT_EQ(texts, expected);
    EXPECT_EQ(completions, 1);
    EXPECT_TRUE(controller_->launchComplete());
    EXPECT_EQ(launches_, 1);
    EXPECT_EQ(installs_, 0);
    EXPECT_TRUE(presenter_->shown.empty());
    EXPECT_EQ(controller_->exits, 0);
    // The splash is gone once the launch has completed.
    for (QWidget* w : QApplication::topLevelWidgets()) EXPECT_FALSE(w->objectName() == "Init" && w->isVisible());
    // Every step is built: none says it is not.
    int notBuilt = 0;
    // Compares the format before its arguments are filled in, so one comparison catches a step of
    // any name.
    for (const auto& r : capture.records(0))
        if (r.format == "not built yet: %s (%s)") ++notBuilt;
    EXPECT_EQ(notBuilt, 0);
    // The old log was zipped off the main thread.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls every 10 ms for up to 10 seconds. When the time runs out the loop just ends, and the
    // checks below report the missing archive.
    while (::access((logs + "/vl_old.tlg.zip").c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Listing the archive's names shows one entry, stored without its folder.
    EXPECT_EQ(velmora_test::trimmed(velmora_test::run_command(dir_, "unzip -Z1 '" + logs + "/vl_old.tlg.zip'").out),
              "vl_old.tlg");
    // The original must be gone as well: the rotation replaces the log and does not merely copy
    // it.
    EXPECT_NE(::access((logs + "/vl_old.tlg").c_str(), F_OK), 0);
}

TEST_F(AppController, TheSplashAndTheMenuNameEveryControlAndTheSplashIsPhotographed)
{
    // Only the menu and the splash are wanted, so the two steps are called directly and the daemon
    // step never runs. No seams are needed.
    controller_->awakeFromNib();
    controller_->displayInitializationNotice();
    QWidget* splash = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == "Init") splash = w;
    ASSERT_TRUE(splash);
    EXPECT_TRUE(splash->isVisible());
    EXPECT_TRUE(splash->windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(splash->findChild<QProgressBar*>());
    expectEveryControlNamed(splash);
    QDir().mkpath(QString(VELMORA_BINARY_DIR) + "/screenshots");
    const QString shot = QString(VELMORA_BINARY_DIR) + "/screenshots/app-init-splash.png";
    // grab() renders the widget into an image itself, so the picture does not depend on a real
    // screen.
    EXPECT_TRUE(splash->grab().save(shot));
    struct stat st {};
    EXPECT_EQ(::stat(shot.toStdString().c_str(), &st), 0);
    EXPECT_GT(st.st_size, 0);

    ASSERT_TRUE(controller_->mainMenu());
    QMenuBar* bar = controller_->mainMenu()->menuBar();
    expectEveryControlNamed(bar);
    QMenu* application = controller_->mainMenu()->menuWithTag(velmora::kVLApplicationMenuTag);
    QMenu* help = controller_->mainMenu()->menuWithTag(velmora::kVLHelpMenuTag);
    ASSERT_TRUE(application && help);
    EXPECT_EQ(application->actions().front()->text(), "About Velmora");
    EXPECT_EQ(help->actions().front()->text(), "Velmora Help");
    // The items that name the application (About, Uninstall, Quit; not
    // Preferences) take the display name.
    std::map<QAction*, QString> before;
    // The texts are kept by action pointer, because useDisplayName changes them in place: the
    // actions stay, and each can be compared with its former text.
    for (QAction* a : application->actions())
        if (!a->isSeparator()) before[a] = a->text();
    controller_->mainMenu()->useDisplayName("Velmora Pro");
    EXPECT_EQ(application->actions().front()->text(), "About Velmora Pro");
    EXPECT_EQ(help->actions().front()->text(), "Velmora Pro Help");
    int named = 0;
    for (const auto& [a, text] : before) {
        // An item that named the application must hold the new name exactly once. "About Velmora"
        // becomes "About Velmora Pro", count 1; an untouched item would give 0 and one with the
        // name inserted twice 2.
        if (text.contains("Velmora")) {
            ++named;
            EXPECT_EQ(a->text().count("Velmora Pro"), 1) << a->text().toStdString();
        } else {
            EXPECT_EQ(a->text(), text);
        }
    }
    // Without this floor the loop would also pass if no item named the application at all.
    EXPECT_GE(named, 3) << "About, Uninstall and Quit";
}

TEST_F(AppController, AnInstallAndARetryReachTheDaemonAndClearTheFailureMark)
{
    // The mark is set as an earlier failed launch would leave it, so that its absence at the end
    // shows that a success clears it.
    auto defaults = ns::UserDefaults::standardUserDefaults();
    defaults->setObject(velmora::kVLInstallDidFailKey, ns::Value(true));
    ASSERT_TRUE(defaults->synchronize());
    // First launch -116, install 0, second launch 0: the shortest path through the install and the
    // retry.
    seams({-116, 0});
    kt_test::trace_capture capture;
    bool completed = false;
    controller_->installAndConnectToHelper([&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_EQ(launches_, 2);
    EXPECT_EQ(installs_, 1);
    EXPECT_FALSE(installDidFail());
    const auto texts = launchTexts(capture);
    // The successful second launch writes no launch record of its own, so the list ends with the
    // retry.
    EXPECT_EQ(texts, (std::vector<std::string>{"Launch helper failed: -116", "Installing",
                                               "Install success; retry helper launch"}));
}

TEST_F(AppController, TheAgentStopsBeforeTheInstallAndAPackagesSuiteIsLeftToThePackageManager)
{
    seams({-116, 0});
    bool completed = false;
    controller_->installAndConnectToHelper([&] { completed = true; });
    EXPECT_TRUE(completed);
    EXPECT_EQ(order_, std::vector<std::string>{"stop agent 0"}) << "stopped once, before the one install";
    EXPECT_EQ(installs_, 1);

    // Installed by the package manager: the helper installs nothing, the
    // user is asked to reinstall the package, and the application quits.
    order_.clear();
    owningPackage_ = "velmora";
    // A new controller stands for a new start of the application. It has its own exits count,
    // while the seams and the counters are shared with the first.
    auto second = KTApplication::create<TestController>();
    seams({-116, 0});
    kt_test::trace_capture capture;
    // Completing would be wrong here, so the callback itself fails the test if it is ever called.
    second->installAndConnectToHelper([&] { ADD_FAILURE() << "completed"; });
    // Still the one install of the first half, as installs_ is not reset between the two.
    EXPECT_EQ(installs_, 1) << "no second install";
    EXPECT_TRUE(order_.empty()) << "the agent is left alone";
    ASSERT_EQ(presenter_->shown.size(), 1u);
    EXPECT_EQ(presenter_->shown[0].message, velmora::kVLLaunchFailureTitle);
    EXPECT_EQ(presenter_->shown[0].buttons, std::vector<std::string>{"Quit"});
    EXPECT_NE(presenter_->shown[0].informative.find("Reinstall the package \"velmora\"."), std::string::npos)
        << presenter_->shown[0].informative;
    EXPECT_EQ(second->exits, 1);
    EXPECT_EQ(launchTexts(capture).back(), "Installed by package velmora");
}

TEST_F(AppController, OnAReadOnlyRootOneRetryThatWorksLetsTheLaunchGoOn)
{
    // The third argument makes the root read-only. The install answer of 0 would succeed if it
    // were asked for, so only installs_ staying at 0 shows that it was left out.
    seams({-111, 0}, 0, true);
    kt_test::trace_capture capture;
    bool completed = false;
    controller_->installAndConnectToHelper([&] { completed = true; });
    EXPECT_TRUE(completed) << "the launch goes on after a successful retry";
    EXPECT_EQ(installs_, 0) << "nothing can be installed on a read-only root";
    EXPECT_EQ(launchTexts(capture), (std::vector<std::string>{"Launch helper failed: -111", "Install on read-only root!"}));
    EXPECT_TRUE(presenter_->shown.empty());
}

TEST_F(AppController, AFirstFailureRelaunchesSilentlyAndASecondShowsLaunchFailure)
{
    // The shared support folder (this test's, read once per process) holds
    // something, so that uninstalling is offered after the relaunch.
    velmora_test::ScratchDir support("support-parent");
    // The override below names the parent folder. What decides the offer to uninstall is the
    // content of "Velmora" inside it.
    ASSERT_EQ(::mkdir(support.file("Velmora").c_str(), 0755), 0);
    support.write("Velmora/velmorad", "x");
    kestrune::filesystem::v1::detail::set_shared_directory_override(
        kestrune::filesystem::v1::search_directory::application_support,
        kestrune::filesystem::v1::path(support.path()));
    // The install fails with 5. The list holds just one failure, so another launch after the
    // failed install would answer 0 and could complete; completed staying false rules that out.
    seams({-111}, 5);
    bool completed = false;
    controller_->installAndConnectToHelper([&] { completed = true; });
    EXPECT_FALSE(completed);
    EXPECT_TRUE(presenter_->shown.empty()) << "no alert before the relaunch";
    // The relaunch is only recorded, so this process goes on and the test can play the relaunched
    // one itself.
    ASSERT_EQ(relaunched_.size(), 1u);
    EXPECT_TRUE(installDidFail());
    // The mark is in the domain's file, for the relaunched process.
    const std::string file = velmora_test::command_output("plistutil -f xml -i '" + dir_.file("defaults") + "/" +
                                                          ns::UserDefaults::standardUserDefaults()->domain() +
                                                          ".plist' -o -");
    // The file is read by plistutil rather than through the defaults object, because another
    // process would find only what has reached the disk.
    EXPECT_NE(file.find("<key>VLInstallDidFail</key>"), std::string::npos) << file;

    // The relaunched process fails again: "Launch Failure".
    auto second = KTApplication::create<TestController>();
    // The first controller used up the only failure. Without a fresh list this launch would answer
    // 0 and succeed.
    seams({-111}, 5);
    second->installAndConnectToHelper([&] { completed = true; });
    EXPECT_FALSE(completed);
    ASSERT_EQ(presenter_->shown.size(), 1u);
    EXPECT_EQ(presenter_->shown[0].message, velmora::kVLLaunchFailureTitle);
    EXPECT_EQ(presenter_->shown[0].buttons, (std::vector<std::string>{"Uninstall and Relaunch", "Quit"}));
    // The number in brackets is the install's result, 5, and not the launch's -111.
    EXPECT_NE(presenter_->shown[0].informative.find("Install failure. Please re-launch Velmora. (5)"),
              std::string::npos);
    EXPECT_NE(presenter_->shown[0].informative.find("If the problem persists"), std::string::npos);
    EXPECT_EQ(uninstalls_, 1) << "the first button uninstalls and relaunches";
    EXPECT_EQ(second->exits, 1) << "an uninstall that did not relaunch quits";
    // The mark left by the first failure is what ends the cycle: with it set, a failure brings the
    // alert instead of yet another relaunch.
    EXPECT_EQ(relaunched_.size(), 1u) << "no second relaunch";
    // Cleared here because the local folder is removed when this body ends, before TearDown runs.
    kestrune::filesystem::v1::detail::set_shared_directory_override(
        kestrune::filesystem::v1::search_directory::application_support, {});
}

TEST_F(AppController, AFailureAfterTheRelaunchWithAnEmptySupportFolderOffersOnlyQuit)
{
    auto defaults = ns::UserDefaults::standardUserDefaults();
    // With the mark already set, this controller counts as the relaunched one and goes straight to
    // the alert.
    defaults->setObject(velmora::kVLInstallDidFailKey, ns::Value(true));
    ASSERT_TRUE(defaults->synchronize());
    velmora_test::ScratchDir support("support-parent");
    ASSERT_EQ(::mkdir(support.file("Velmora").c_str(), 0755), 0);
    // The folder exists but holds only a dot file, which does not count as content, so there is
    // nothing to offer for uninstalling.
    support.write("Velmora/.hidden", "x");
    kestrune::filesystem::v1::detail::set_shared_directory_override(
        kestrune::filesystem::v1::search_directory::application_support,
        kestrune::filesystem::v1::path(support.path()));
    // Here the install succeeds and the launch after it fails again. The alert therefore speaks of
    // a secondary failure and carries the launch's code, -111.
    seams({-111, -111}, 0);
    controller_->installAndConnectToHelper([] {});
    ASSERT_EQ(presenter_->shown.size(), 1u);
    EXPECT_EQ(presenter_->shown[0].buttons, std::vector<std::string>{"Quit"});
    EXPECT_NE(presenter_->shown[0].informative.find("Secondary application failure. Please re-launch Velmora. (-111)"),
              std::string::npos);
    EXPECT_EQ(controller_->exits, 1);
    kestrune::filesystem::v1::detail::set_shared_directory_override(
        kestrune::filesystem::v1::search_directory::application_support, {});
}

TEST_F(AppController, ABannedInstallSaysSoAndQuits)
{
    // The mark is not set, so any other install failure would relaunch silently at this point. The
    // banned result has to skip that and go to the alert.
    seams({-111}, velmora::kVLInstallBanned);
    kt_test::trace_capture capture;
    controller_->installAndConnectToHelper([] { ADD_FAILURE() << "completed"; });
    ASSERT_EQ(presenter_->shown.size(), 1u);
    EXPECT_EQ(presenter_->shown[0].message, velmora::kVLLaunchFailureTitle);
    EXPECT_EQ(presenter_->shown[0].buttons, std::vector<std::string>{"Quit"});
    EXPECT_EQ(controller_->exits, 1);
    EXPECT_TRUE(relaunched_.empty());
    EXPECT_EQ(launchTexts(capture).back(), "Install banned!");
}

TEST_F(AppController, ADamagedSystemToolEndsTheLaunch)
{
    // The value is -5570560, far from the small codes -111 and -116 of the other tests. It must
    // end the launch without trying an install.
    seams({-(85 << 16)});
    controller_->installAndConnectToHelper([] { ADD_FAILURE() << "completed"; });
    EXPECT_EQ(controller_->exits, 1);
    EXPECT_EQ(installs_, 0);
}

TEST_F(AppController, TheLaunchersAlertsAreTheApplicationsOwn)
{
    controller_->applicationWillFinishLaunching();
    // The named tool is never created in the scratch folder, so the launcher finds it missing
    // before it could start anything.
    VLSetLaunchSystemTools({dir_.file("no-such-tool")});
    EXPECT_EQ(VLLaunchHelperWithArgs(dir_.file("velmorad"), {}, nullptr, false), kVLLaunchToolMissing);
    // Put back before the assertions, since a failing ASSERT leaves the test at once and the tool
    // list is process-wide.
    VLSetLaunchSystemTools({});
    ASSERT_EQ(presenter_->shown.size(), 1u);
    EXPECT_EQ(presenter_->shown[0].message, "System Corruption");
    EXPECT_EQ(presenter_->shown[0].buttons, std::vector<std::string>{"Quit"});
    EXPECT_NE(presenter_->shown[0].informative.find(dir_.file("no-such-tool")), std::string::npos);
}

TEST_F(AppController, OnBatteryTheUserChoosesToQuitOrGoOn)
{
    velmora_test::PrivateBus system(velmora_test::PrivateBus::Type::system);
    if (!system.ready()) GTEST_SKIP() << system.why();
    if (!system.startTemplate("upower", "{'OnBattery': True}")) GTEST_SKIP() << system.why();
    velmora_test::ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", system.address());
    // The presenter gives its answer to each alert shown, so it is set before the call. The second
    // button is "Continue".
    presenter_->answer = ns::kAlertSecondButtonReturn;
    controller_->displayBatteryWarning();
    ASSERT_EQ(presenter_->shown.size(), 1u);
    EXPECT_EQ(presenter_->shown[0].message, "Disk Corruption Possibility");
    EXPECT_EQ(presenter_->shown[0].buttons, (std::vector<std::string>{"Quit", "Continue"}));
    EXPECT_EQ(controller_->exits, 0) << "Continue goes on";
    // The same controller is asked again with the other answer, and exits goes from 0 to 1.
    presenter_->answer = ns::kAlertFirstButtonReturn;
    controller_->displayBatteryWarning();
    EXPECT_EQ(controller_->exits, 1) << "Quit quits";
}

TEST_F(AppController, FullDiskAccessShowsNothingUnlessAProbeSaysItIsMissing)
{
    // Counts the visible top-level windows. The checks compare with a count taken beforehand, so
    // windows that are already up do not matter.
    auto windows = [] {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) n += w->isVisible() ? 1 : 0;
        return n;
    };
    const int before = windows();
    // A probe result of 0 means that nothing is missing, and the step returns without a window.
    KTSetFullDiskAccessProbe([] { return 0; });
    controller_->askForFullDiskAccess();
    EXPECT_EQ(windows(), before);
    // Missing: the window comes up (closed by the test once it shows).
    auto answer = std::make_shared<int>(1);
    // The probe stays installed until TearDown, longer than this body's locals live, so it shares
    // ownership of its answer instead of referring to it.
    KTSetFullDiskAccessProbe([answer] { return *answer; });
    bool shown = false;
    // Scheduled before the call, because askForFullDiskAccess blocks while its window is up. The
    // timer fires inside that wait and closes the window.
    QTimer::singleShot(300, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        shown = modal != nullptr;
        *answer = 0;
        // The answer is already 0 at this point, so a probe asked again after the window closes
        // finds nothing missing.
        if (modal) modal->close();
    });
    controller_->askForFullDiskAccess();
    EXPECT_TRUE(shown);
}

}  // namespace
