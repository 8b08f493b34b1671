// The application's menu commands and its opening of items, in this
// process on the offscreen platform: the controller with a stand-in window
// (VelmoraUI) that records what it is asked; the Open and Attach panels
// through a file-chooser presenter that answers for the user; the browser
// and the beep through the desktop-services seams; the disk commands
// through their handler, the busy alert through the alert presenter.
// The file's name puts it after the launch tests in the one test program:
// both use process-wide state (the standard defaults, the once-only "not
// built" notices).
#include "app/velmora_controller.h"

#include <gtest/gtest.h>

#include "uikit/desktop_picture_window.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QSortFilterProxyModel>
#include <QFileSystemModel>
#include <QTimer>
#include <QUrl>

#include <map>

#include "app/app_defaults.h"
#include "app/email_notification_controller.h"
#include "app/email_settings_view.h"
#include "app/ignivane/restart_manager.h"
#include "app/main_menu.h"
#include "app/tests/controller_test_support.h"
#include "appframework/application.h"
#include "base/filesystem.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/file_chooser.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "tasks/task_controller.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/command.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

namespace menu_commands_test {

using velmora::VelmoraController;
using velmora::VLTerminateReply;
using velmora_test::ScratchDir;

using controller_test::TestController;

// The window as the controller sees it.
class FakeUI : public velmora::VelmoraUI {
public:
    // A real window, because the controller's checks look at it: a test puts a sheet on it to see
    // Open disabled.
    QMainWindow mainWindow;
    bool toolRunning = false;
    // Empty until a test selects a medium, and with nothing selected the media commands are
    // disabled.
    KTMediaRef selected;
    // One entry per call, so a test can tell one batch of several items from several batches.
    std::vector<std::vector<std::string>> opened;
    int quitQuestions = 0;
    VLTerminateReply quitAnswer = VLTerminateReply::now;
    // The callback of the latest quit question. A test calls it later to play the window's delayed
    // answer.
    std::function<void(bool)> pendingReply;

    void setDevices(const KTMediaList&) override {}
    void openFiles(const std::vector<std::string>& paths) override { opened.push_back(paths); }
    bool isToolRunning() const override { return toolRunning; }
    bool currentToolCanSave() const override { return canSave; }
    void saveDocument() override { ++saves; }
    bool canSave = false;
    int saves = 0;
    KTMediaRef selectedMedia() const override { return selected; }
    // The interface wants a changeable widget from a const method, where the member itself is
    // const. Hence the cast.
    QWidget* window() const override { return const_cast<QMainWindow*>(&mainWindow); }
    // Keeps the callback whatever the answer is, but never calls it. With the answer "later", the
    // quit stays open until the test calls pendingReply.
    VLTerminateReply applicationShouldTerminate(std::function<void(bool)> reply) override
    {
        ++quitQuestions;
        pendingReply = std::move(reply);
        return quitAnswer;
    }
};

// Stands in for what the controller takes from the desktop: the window, mounting and the remount
// queue. Calls are recorded and nothing is mounted.
class FakeParts : public velmora::VLDesktopParts {
public:
    // Made together with the parts, so a test can set the window's state before the controller
    // asks for it. makeUI hands out this same object each time.
    std::shared_ptr<FakeUI> ui = std::make_shared<FakeUI>();
    std::vector<std::string> mounted;
    int remounts = 0;
    std::shared_ptr<velmora::VelmoraUI> makeUI(VelmoraController&) override { return ui; }
    void mountMedia(const KTMediaRef& m) override { mounted.push_back(m->bsdName()); }
    void processRemountQueue() override { ++remounts; }
    std::vector<KTMediaRef> managed;
    bool isManagedDevice(const KTMediaRef& m) const override
    {
        return std::find(managed.begin(), managed.end(), m) != managed.end();
    }
};

// Answers a panel for the user: inspect sees it while it is up; the answer
// and the chosen paths are the test's.
class ChooserAnswer : public ns::FileChooserPresenter {
public:
    // Any value other than kModalResponseOK ends the panel without setting its paths, which is how
    // a test cancels.
    long answer = ns::kModalResponseOK;
    std::vector<std::string> choose;
    std::function<void(ns::SavePanel&)> inspect;
    int sheets = 0, modals = 0;
    long runModal(ns::SavePanel& panel) override
    {
        ++modals;
        return respond(panel);
    }
    // Calls the completion before returning, unlike a real sheet. Triggering a menu item therefore
    // runs the whole panel, inspect included, before trigger() comes back.
    void beginSheet(ns::SavePanel& panel, QWidget*, std::function<void(long)> completion) override
    {
        ++sheets;
        completion(respond(panel));
    }

private:
    // inspect comes first, while the controller still takes the panel to be up. The paths are set
    // only for an OK answer, as when a user confirms a choice.
    long respond(ns::SavePanel& panel)
    {
        if (inspect) inspect(panel);
        if (answer == ns::kModalResponseOK) panel.setURLs(choose);
        return answer;
    }
};

// Several passes, because work run by one pass may queue more for the next. It does not wait for
// anything that has not been queued yet.
void turnMainQueue()
{
    for (int i = 0; i < 5; ++i) QApplication::processEvents();
}

// Fixture for the menu and opening tests. SetUp swaps process-wide services for recorders and
// keeps the previous ones, and TearDown puts them back. The window does not exist until a test
// calls makeUI().
class MenuCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        folders_.emplace(dir_);
        session_.emplace(velmora_test::PrivateBus::Type::session);
        // Without a private bus the variable is simply left alone and the tests still run.
        if (session_->ready()) busVariable_.emplace("DBUS_SESSION_BUS_ADDRESS", session_->address());
        alerts_ = std::make_shared<controller_test::Presenter>();
        previousAlerts_ = ns::setAlertPresenter(alerts_);
        chooser_ = std::make_shared<ChooserAnswer>();
        previousChooser_ = ns::setFileChooserPresenter(chooser_);
        // Records the address and answers true, so the controller sees a successful opening
        // although no browser starts.
        previousOpener_ = ns::setURLOpener([this](const QUrl& url) {
            browsed_.push_back(url.toString().toStdString());
            return true;
        });
        previousBeeper_ = ns::setBeeper([this] { ++beeps_; });
        VelmoraController::setDesktopParts(parts_);
        controller_ = KTApplication::create<TestController>();
        // Builds the main menu, which item() and the tests' own look-ups depend on.
        controller_->awakeFromNib();
    }
    void TearDown() override
    {
        // Handlers set by the tests capture locals by reference, and those are gone once a test
        // body has ended. The handler is dropped before anything here could call it.
        if (controller_) controller_->setMediaCommandHandler({});
        VelmoraController::setDesktopParts(nullptr);
        ns::setAlertPresenter(previousAlerts_);
        ns::setFileChooserPresenter(previousChooser_);
        ns::setURLOpener(previousOpener_);
        ns::setBeeper(previousBeeper_);
        // Takes back the limited or normal system that makeUI() forced on the whole process.
        KT::application_detail::set_minimal_system(std::nullopt);
        // The restart manager is shared by the process. A restart left pending would make the next
        // test's quit go through at once.
        VLRestartManager::restartManager()->resetForTesting();
        // Lets work that is still queued run now, while the controller and the recorders it may
        // refer to still exist.
        turnMainQueue();
    }

    // The window exists and the menus carry their commands.
    void makeUI(bool limited = false)
    {
        // Comes first because the steps after it depend on the kind of system: the quit item's
        // text and the backdrop both differ on a limited one.
        KT::application_detail::set_minimal_system(limited);
        controller_->initializeBootEnvironment();
        controller_->addApplicationMenuItems();
        controller_->initializeUI();
    }

    // Items of the user's own (a root-owned item elsewhere may be a system file).
    std::string home(const std::string& name) const { return dir_.file("user-HOME") + "/" + name; }
    // The item belongs to a user, as the user's own files do (this test may
    // run as root, whose items outside its home count as system files).
    static void own(const std::string& path)
    {
        // Uses lchown so that a link itself changes owner and not its target. Run as an ordinary
        // user there is nothing to do, as new items already belong to that user.
        if (::geteuid() == 0) {
            ASSERT_EQ(::lchown(path.c_str(), 65534, 65534), 0) << path;
        }
    }

    QAction* item(const char* action) { return controller_->mainMenu()->itemWithAction(action); }
    // Separators appear as "-", so one comparison covers both the items and their grouping.
    std::vector<QString> titles(QMenu* menu)
    {
        std::vector<QString> out;
        for (QAction* a : menu->actions()) out.push_back(a->isSeparator() ? QString("-") : a->text());
        return out;
    }

    // The scratch folder is declared first and the controller last. Destruction runs the other
    // way, so the controller goes before everything it uses.
    ScratchDir dir_{"menu-commands"};
    std::optional<controller_test::UserFolders> folders_;
    std::optional<velmora_test::PrivateBus> session_;
    std::optional<velmora_test::ScopedEnv> busVariable_;
    std::shared_ptr<controller_test::Presenter> alerts_;
    std::shared_ptr<ns::AlertPresenter> previousAlerts_;
    std::shared_ptr<ChooserAnswer> chooser_;
    std::shared_ptr<ns::FileChooserPresenter> previousChooser_;
    ns::URLOpener previousOpener_;
    ns::Beeper previousBeeper_;
    std::vector<std::string> browsed_;
    int beeps_ = 0;
    std::shared_ptr<FakeParts> parts_ = std::make_shared<FakeParts>();
    std::shared_ptr<TestController> controller_;
};

// --- the menus ------------------------------------------------------------------------

TEST_F(MenuCommands, TheMenusHoldTheirCommandsAndTheHelpMenuItsAddedItems)
{
    makeUI();
    velmora::VLMainMenu& menu = *controller_->mainMenu();
    QMenu* file = menu.menuWithTag(velmora::kVLFileMenuTag);
    ASSERT_TRUE(file);
    ASSERT_TRUE(item("openDocument:") && item("attachDiskImage:"));
    EXPECT_EQ(item("openDocument:")->property("tag").toInt(), velmora::kVLOpenItemTag);
    EXPECT_EQ(item("attachDiskImage:")->property("tag").toInt(), velmora::kVLAttachDiskImageItemTag);
    EXPECT_EQ(item("openDocument:")->shortcut(), QKeySequence(QKeySequence::Open));
    for (const char* action : {"mount:", "unmount:", "forceUnmount:", "eject:", "saveDocument:", "aboutAction:",
                               "uninstall:", "showHelp:", "Copy"})
        EXPECT_TRUE(item(action)) << action;
    // The keyboard reaches the media commands, and no two items share a key.
    for (const char* action : {"mount:", "unmount:", "eject:"})
        EXPECT_FALSE(item(action)->shortcut().isEmpty()) << action;
    // Maps each key to the first item that has it. emplace refuses a key already present, so its
    // second value turns false at the first clash and the message names both items.
    std::map<QString, QString> keys;
    for (QAction* top : menu.menuBar()->actions())
        if (QMenu* items = top->menu())
            for (QAction* entry : items->actions()) {
                // Items without a shortcut all give the same empty text and would count as
                // clashes.
                if (entry->shortcut().isEmpty()) continue;
                const QString key = entry->shortcut().toString(QKeySequence::PortableText);
                EXPECT_TRUE(keys.emplace(key, entry->text()).second)
                    << key.toStdString() << " is " << keys[key].toStdString() << " and " << entry->text().toStdString();
            }
    // This build has no support page and no release notes: those items are
    // left out, the support-information item stays.
    QMenu* help = menu.menuWithTag(velmora::kVLHelpMenuTag);
    // Two separators in a row are expected: the items that would stand between them are the ones
    // left out of this build.
    const std::vector<QString> expected = {"Velmora Help", "-", "-", "Send Support Information…"};
    EXPECT_EQ(titles(help), expected);
    EXPECT_EQ(item("showHelp:")->shortcut(), QKeySequence(QKeySequence::HelpContents));
    // Adding twice adds nothing twice.
    controller_->addApplicationMenuItems();
    // makeUI() has already added the items once, so the call above is the second. The list must be
    // the same as before, in order as well as in length.
    EXPECT_EQ(titles(help), expected);
    EXPECT_EQ(menu.quitItem()->text(), "Quit Velmora");
}

TEST_F(MenuCommands, OnALimitedSystemQuitSaysItRestarts)
{
    makeUI(true);
    EXPECT_TRUE(controller_->limitedSystem());
    EXPECT_EQ(controller_->mainMenu()->quitItem()->text().toStdString(), "Quit Velmora and Restart…");
}

// A recovery boot covers every screen with the backdrop; a normal boot
// shows none.
TEST_F(MenuCommands, OnlyALimitedSystemShowsTheBackdropOnEveryScreen)
{
    // The backdrop is one object for the whole process, so the count of 0 after the normal boot
    // also requires that no earlier test left a window.
    auto& backdrop = KTDesktopPictureWindow::sharedDesktop();
    makeUI(false);
    EXPECT_EQ(backdrop.windowCount(), 0u);
    makeUI(true);
    const auto screens = backdrop.screens();
    ASSERT_FALSE(screens.empty());
    // The equal count and the look-up by name in the loop together show one window per screen and
    // no extra ones.
    EXPECT_EQ(backdrop.windowCount(), screens.size());
    for (const auto& screen : screens) {
        QWidget* window = backdrop.windowForScreen(screen.name);
        ASSERT_TRUE(window) << screen.name.toStdString();
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->geometry(), screen.geometry);
    }
}

TEST_F(MenuCommands, OpenAndAttachAreEnabledOnlyWhenTheyCanBeServed)
{
    makeUI();
    QAction* open = item("openDocument:");
    QAction* attach = item("attachDiskImage:");
    EXPECT_TRUE(controller_->validateMenuItem(open));
    EXPECT_TRUE(controller_->validateMenuItem(attach));
    // A running tool blocks Open, which would hand items to the window, but not Attach.
    parts_->ui->toolRunning = true;
    EXPECT_FALSE(controller_->validateMenuItem(open));
    EXPECT_TRUE(controller_->validateMenuItem(attach));
    parts_->ui->toolRunning = false;

    // A sheet on the window.
    parts_->ui->mainWindow.show();
    // Declared after the fixture's window and destroyed before it, so the sheet leaves its parent
    // in time.
    QDialog sheet(&parts_->ui->mainWindow);
    // It is the window-modal setting that makes the dialog a sheet of its parent.
    sheet.setWindowModality(Qt::WindowModal);
    sheet.show();
    EXPECT_FALSE(controller_->validateMenuItem(open));
    sheet.hide();
    EXPECT_TRUE(controller_->validateMenuItem(open));

    // While the attach panel is up, Attach is off; after it, on again, and a
    // cancelled panel attaches nothing.
    std::optional<bool> attachWhileShown, openWhileShown;
    std::vector<std::string> types;
    // Not the OK value, so the panel counts as cancelled.
    chooser_->answer = 0;
    chooser_->inspect = [&](ns::SavePanel& panel) {
        attachWhileShown = controller_->validateMenuItem(attach);
        openWhileShown = controller_->validateMenuItem(open);
        types = panel.allowedFileTypes();
    };
    // The panel opens, is inspected and ends within this call, so the values can be read on the
    // next line.
    attach->trigger();
    // The value is set only in inspect. An empty one means that the panel never came up, which a
    // plain false would hide.
    ASSERT_TRUE(attachWhileShown.has_value());
    EXPECT_FALSE(*attachWhileShown);
    EXPECT_TRUE(*openWhileShown);
    EXPECT_EQ(types, (std::vector<std::string>{"img", "iso", "raw", "dmg"}));
    EXPECT_TRUE(controller_->validateMenuItem(attach));
    EXPECT_FALSE(controller_->attachingDiskImage());
    // The panel came as a sheet on the window and only once.
    EXPECT_EQ(chooser_->sheets, 1);
    // The menu's own validation follows when it opens.
    parts_->ui->toolRunning = true;
    QMenu* file = controller_->mainMenu()->menuWithTag(velmora::kVLFileMenuTag);
    // Emits the signal that a menu sends before it opens, so its items are validated without a
    // popup that would wait for input. Afterwards the items' own enabled state is read.
    QMetaObject::invokeMethod(file, "aboutToShow");
    EXPECT_FALSE(open->isEnabled());
    EXPECT_FALSE(item("eject:")->isEnabled()) << "no medium is selected";
    parts_->ui->toolRunning = false;
    QMetaObject::invokeMethod(file, "aboutToShow");
    EXPECT_TRUE(open->isEnabled());
}

TEST_F(MenuCommands, MenuAddressesOpenOnlyWhenTheyAreHttps)
{
    makeUI();
    const struct {
        QVariant data;
        bool opened;
    } cases[] = {
        {QUrl("https://support.example.org/velmora"), true},
        {QUrl("http://support.example.org/velmora"), false},
        {QUrl("file:///etc/passwd"), false},
        {QUrl("https://"), false},
        {QString("https://support.example.org/as-text"), false},
        {QVariant(), false},
    };
    for (const auto& c : cases) {
        browsed_.clear();
        QAction action("item");
        action.setData(c.data);
        // Called directly with a free-standing action, so the rule is tested apart from which
        // items the menu holds.
        controller_->openMenuItemURL(&action);
        EXPECT_EQ(browsed_.size(), c.opened ? 1u : 0u) << c.data.toString().toStdString();
    }
}

// The e-mail alert settings' windows on the screen now.
std::vector<QWidget*> emailSettingsWindows()
{
    // Looks for the view by type and object name in the visible top-level windows, so a window
    // that was closed but not yet deleted does not count.
    std::vector<QWidget*> out;
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->isVisible() && top->findChild<velmora::VLEmailSettingsView*>("emailSettings")) out.push_back(top);
    return out;
}

TEST_F(MenuCommands, PreferencesOpensTheEmailSettingsInOneWindow)
{
    makeUI();
    // Saved before the window is opened, since the test expects the fields to show what the
    // settings hold at that time.
    ns::UserDefaults::standardUserDefaults()->setObject(
        velmora::kVLEmailToKey, ns::Value(ns::Array{ns::Value("ops@example.org"), ns::Value("night@example.org")}));
    QMenu* application = controller_->mainMenu()->menuWithTag(velmora::kVLApplicationMenuTag);
    ASSERT_TRUE(application);
    QAction* preferences = item("showPreferences:");
    ASSERT_TRUE(preferences);
    EXPECT_TRUE(application->actions().contains(preferences)) << "not in the application menu";
    EXPECT_EQ(preferences->text(), QString("Preferences…"));
    EXPECT_EQ(preferences->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Comma));
    // The counts below mean something only if no settings window is open yet.
    EXPECT_TRUE(emailSettingsWindows().empty());

    ASSERT_TRUE(controller_->validateMenuItem(preferences));
    preferences->trigger();
    turnMainQueue();
    auto windows = emailSettingsWindows();
    ASSERT_EQ(windows.size(), 1u);
    auto* view = windows.front()->findChild<velmora::VLEmailSettingsView*>("emailSettings");
    // The fields are the application's saved settings.
    EXPECT_EQ(view->recipientsField()->text().toStdString(), "ops@example.org, night@example.org");
    // Chosen again: the same window comes to the front, no second one.
    preferences->trigger();
    turnMainQueue();
    // Compares the window pointers and not just their number, so a second window that replaced the
    // first would fail too.
    EXPECT_EQ(emailSettingsWindows(), windows);
    // Closed so that it does not stay on the screen for the tests that follow in this process.
    windows.front()->close();
    turnMainQueue();
}

// The test mail of the menus' command says it was not sent when no server
// took it, and Clear forgets the recipients.
TEST_F(MenuCommands, TheTestMailReportsItsOutcomeAndClearForgetsTheRecipients)
{
    makeUI();
    auto defaults = ns::UserDefaults::standardUserDefaults();
    // With no server configured the mail cannot be handed over, so the test sees a failure without
    // any network.
    defaults->removeObjectForKey(velmora::kVLEmailServerKey);
    defaults->setObject(velmora::kVLEmailToKey, ns::Value(ns::Array{ns::Value("ops@example.org")}));
    parts_->ui->mainWindow.show();
    controller_->sendTestEmail(&parts_->ui->mainWindow);
    // The outcome arrives on a later turn of the event loop. The loop stops at the first alert and
    // gives up after 50 rounds.
    for (int i = 0; i < 50 && alerts_->shown.empty(); ++i) turnMainQueue();
    ASSERT_EQ(alerts_->shown.size(), 1u);
    EXPECT_EQ(alerts_->shown.front().message, "The Test Email Was Not Sent");
    // rfind with position 0 tests for a prefix. The recipient must come first, while the wording
    // of the reason after it is left open.
    EXPECT_EQ(alerts_->shown.front().informative.rfind("ops@example.org: ", 0), 0u)
        << alerts_->shown.front().informative;

    controller_->clearEmail();
    // The key must be gone altogether; an empty list left behind would still have a value.
    EXPECT_FALSE(defaults->arrayForKey(velmora::kVLEmailToKey).has_value());
}

TEST_F(MenuCommands, HelpWithoutHelpPagesBeeps)
{
    makeUI();
    // There are no help pages to show, so the command answers with a single beep and opens no
    // address.
    item("showHelp:")->trigger();
    EXPECT_EQ(beeps_, 1);
    EXPECT_TRUE(browsed_.empty());
}

// File > Save goes to the window's page while its tool can save, and is
// disabled otherwise.
TEST_F(MenuCommands, SaveReachesThePageWhoseToolCanSave)
{
    makeUI();
    for (bool canSave : {false, true}) {
        parts_->ui->canSave = canSave;
        parts_->ui->saves = 0;
        EXPECT_EQ(controller_->validateMenuItem(item("saveDocument:")), canSave);
        // Triggered in both rounds, so the round without a page that can save shows that nothing
        // reaches the window and not only that the item is reported as disabled.
        item("saveDocument:")->trigger();
        EXPECT_EQ(parts_->ui->saves, canSave ? 1 : 0) << canSave;
    }
}

// --- disk commands --------------------------------------------------------------------

TEST_F(MenuCommands, EjectTakesTheWholeDiskAndOnlyForceUnmountForces)
{
    makeUI();
    auto table = KTMediaTable::create();
    auto disk = media_test::makeMedia("sdz", table);
    auto partition = media_test::makeMedia("sdz1", table);
    media_test::link(disk, partition);
    // The selection is the partition, not the disk. Eject has to find its way from there to the
    // whole disk, while the others stay with the selection.
    parts_->ui->selected = partition;
    std::vector<std::string> done;
    // Takes the place of the real disk commands, so the test sees the command, medium and force
    // flag without a device being touched.
    controller_->setMediaCommandHandler(
        [&](VelmoraController::VLMediaCommand command, const KTMediaRef& m, bool force) {
            // Indexed by the command's numeric value, so the names must stand in the order of the
            // enumeration: eject 0, mount 1, unmount 2.
            const char* names[] = {"eject", "mount", "unmount"};
            done.push_back(std::string(names[static_cast<int>(command)]) + " " + m->bsdName() + (force ? " force" : ""));
        });
    for (const char* action : {"eject:", "unmount:", "forceUnmount:", "mount:"}) {
        ASSERT_TRUE(controller_->validateMenuItem(item(action))) << action;
        item(action)->trigger();
    }
    // Force Unmount arrives as an ordinary unmount with the flag set. Eject, with sdz1 selected,
    // arrives for sdz.
    EXPECT_EQ(done, (std::vector<std::string>{"eject sdz", "unmount sdz1", "unmount sdz1 force", "mount sdz1"}));
    EXPECT_TRUE(alerts_->shown.empty());
}

// A device is known when the window's media handling lists it; its
// partition, not listed as a device, is not.
TEST_F(MenuCommands, AKnownDeviceIsOneTheWindowLists)
{
    makeUI();
    auto table = KTMediaTable::create();
    auto disk = media_test::makeMedia("sdy", table);
    auto partition = media_test::makeMedia("sdy1", table);
    media_test::link(disk, partition);
    EXPECT_FALSE(controller_->isKnownDevice(disk));
    parts_->managed = {disk};
    EXPECT_TRUE(controller_->isKnownDevice(disk));
    EXPECT_FALSE(controller_->isKnownDevice(partition));
    // An empty reference must be answered with false even while the list holds a device.
    EXPECT_FALSE(controller_->isKnownDevice(KTMediaRef()));
}

TEST_F(MenuCommands, ABusyMediumShowsTheBusyAlertAndNothingIsDone)
{
    makeUI();
    auto table = KTMediaTable::create();
    auto disk = media_test::makeMedia("sdw", table, [](KTMediaFields& f) { f.e_ioregName = "Backup Disk"; });
    parts_->ui->selected = disk;
    auto queue = VLMediaTaskController::controllerForMedia(disk);
    ASSERT_TRUE(queue);
    auto task = VLTask::create<vltest::CommandTask>(disk);
    // A task in the medium's own queue is what makes the medium busy. The queue is the one the
    // controller finds for the same medium.
    queue->addTask(task);
    int done = 0;
    // Counts commands that get past the busy check. It must stay at 0 for all three.
    controller_->setMediaCommandHandler([&](VelmoraController::VLMediaCommand, const KTMediaRef&, bool) { ++done; });
    // Taken from the medium, so the expected texts follow however the display name is put
    // together.
    const std::string name = disk->displayName();
    const struct {
        const char* action;
        std::string message;
    } cases[] = {
        {"mount:", name + " cannot be mounted as it is in use by Velmora."},
        {"eject:", name + " cannot be ejected as it is in use by Velmora."},
        {"unmount:", name + " cannot be unmounted as it is in use by Velmora."},
    };
    for (const auto& c : cases) {
        alerts_->shown.clear();
        item(c.action)->trigger();
        turnMainQueue();
        ASSERT_EQ(alerts_->shown.size(), 1u) << c.action;
        EXPECT_EQ(alerts_->shown[0].message, name + " is Busy");
        EXPECT_EQ(alerts_->shown[0].informative, c.message);
    }
    EXPECT_EQ(done, 0);
    // Ends the task, so that neither it nor the queue goes on working after the medium is gone.
    queue->terminateTasks();
}

// --- quitting ---------------------------------------------------------------------------

TEST_F(MenuCommands, QuitAsksTheWindowThenProcessesTheRemountQueue)
{
    makeUI();
    // No callback is needed, because the window answers "now" and the quit is decided within the
    // call.
    EXPECT_EQ(controller_->applicationShouldTerminate({}), VLTerminateReply::now);
    EXPECT_EQ(parts_->ui->quitQuestions, 1);
    EXPECT_EQ(parts_->remounts, 1);
    // A running tool: the window answers later; its yes quits.
    parts_->ui->quitAnswer = VLTerminateReply::later;
    std::optional<bool> quit;
    EXPECT_EQ(controller_->applicationShouldTerminate([&](bool q) { quit = q; }), VLTerminateReply::later);
    // Still 1: the remount queue has to wait until the window has agreed, as the quit may yet be
    // refused.
    EXPECT_EQ(parts_->remounts, 1);
    ASSERT_TRUE(parts_->ui->pendingReply);
    // Plays the window's late yes. The controller must then do both things it put off: pass the
    // answer on and process the remount queue.
    parts_->ui->pendingReply(true);
    EXPECT_EQ(quit, true);
    EXPECT_EQ(parts_->remounts, 2);
}

TEST_F(MenuCommands, OnALimitedSystemQuitLeadsToTheRestartQuestion)
{
    makeUI(true);
    // The restart manager's question goes to its host: recorded here.
    struct Host : VLRestartHost {
        std::vector<std::string> asked;
        long alert(const std::string& message, const std::string&, const std::string&,
                   const std::optional<std::string>&) override
        {
            // Only the question's text is kept, enough to see whether and how often the user was
            // asked.
            asked.push_back(message);
            return VLAlertFirstButtonReturn + 1; // "Cancel"
        }
        // Answers that no volume was chosen. It has to call back all the same, as the manager gets
        // its result only that way.
        void chooseIgnivaneVolume(std::function<void(std::optional<VLRestartVolume>)> done) override { done({}); }
    };
    auto host = std::make_shared<Host>();
    VLRestartManager::restartManager()->setHost(host);
    // The quit is cancelled at first, because on a limited system leaving the application means a
    // restart and the user has to be asked about that.
    EXPECT_EQ(controller_->applicationShouldTerminate({}), VLTerminateReply::cancel);
    EXPECT_TRUE(host->asked.empty()) << "asked on the next turn of the main queue";
    turnMainQueue();
    EXPECT_EQ(host->asked.size(), 1u);
    // The same question is reached through the user's own quit. With "Cancel" as the answer the
    // application must stay, so exits remains 0.
    controller_->terminateFromUser();
    turnMainQueue();
    EXPECT_EQ(controller_->exits, 0);
    VLRestartManager::restartManager()->setHost(nullptr);
}

TEST_F(MenuCommands, WhileARestartIsPendingQuitIsAtOnce)
{
    velmora_test::PrivateBus system(velmora_test::PrivateBus::Type::system);
    if (!system.ready()) GTEST_SKIP() << system.why();
    if (!system.startTemplate("logind")) GTEST_SKIP() << system.why();
    makeUI(true);
    auto* manager = VLRestartManager::restartManager();
    // Points the manager at the simulated login service on the private bus, so the request to
    // restart goes there and not to the machine.
    manager->setBusAddress(system.address());
    // Stands in for the daemon and reports status 0 to every request, so that the restart can go
    // ahead.
    manager->setDaemonRequest([](const std::string&, const ns::Dict&) { return ns::Dict{{"status", std::int64_t{0}}}; });
    std::string why;
    // A restart must really be pending before the rest means anything. Where the simulated service
    // does not get that far, the test is skipped with the reason.
    if (!manager->restartIntoDrive(std::nullopt, &why) || !manager->waitingForRestart())
        GTEST_SKIP() << "the restart seam did not take: " << why;
    EXPECT_EQ(controller_->applicationShouldTerminate({}), VLTerminateReply::now);
    EXPECT_EQ(parts_->ui->quitQuestions, 0) << "the window is not asked";
    EXPECT_EQ(parts_->remounts, 0) << "nor the remount queue processed";
    controller_->terminateFromUser();
    EXPECT_EQ(controller_->exits, 1);
    EXPECT_EQ(parts_->remounts, 0);
}

// --- opening items ------------------------------------------------------------------------

TEST_F(MenuCommands, ItemsBeforeTheLaunchCompletedWaitAndASecondBatchIsRefused)
{
    makeUI();
    const std::string folder = home("Photos");
    ::mkdir(folder.c_str(), 0755);
    own(folder);
    // makeUI() does not complete the launch, so the batch is accepted but only kept. The window
    // hears nothing of it yet.
    EXPECT_TRUE(controller_->openDroppedFiles({folder}));
    EXPECT_FALSE(controller_->openDroppedFiles({home("later")}));
    EXPECT_EQ(beeps_, 1);
    EXPECT_EQ(controller_->pendingItems(), std::vector<std::string>{folder});
    // Empties the waiting list at once. The items themselves reach the window on a later turn of
    // the main queue, which is why the test turns it before looking.
    controller_->launchDidComplete();
    EXPECT_TRUE(controller_->pendingItems().empty());
    turnMainQueue();
    ASSERT_EQ(parts_->ui->opened.size(), 1u);
    EXPECT_EQ(parts_->ui->opened[0], std::vector<std::string>{folder});
}

TEST_F(MenuCommands, OpeningLeavesOutMountPointsAndSystemPathsAndNeverOpensWhileAToolRuns)
{
    makeUI();
    // From here on items are opened directly and not kept for later.
    controller_->launchDidComplete();
    const std::string folder = home("Documents");
    ::mkdir(folder.c_str(), 0755);
    own(folder);
    // Mount points as findmnt lists them.
    const std::string listed = velmora_test::command_output("findmnt -rn -o TARGET");
    if (listed.empty()) GTEST_SKIP() << "findmnt is not available";
    std::vector<std::string> points;
    for (std::size_t at = 0; at < listed.size();) {
        auto end = listed.find('\n', at);
        // The last line may lack its newline. Then end is the length of the text, and the step
        // past it finishes the loop.
        if (end == std::string::npos) end = listed.size();
        std::string p = listed.substr(at, end - at);
        // findmnt's raw output writes a blank in a path as "\x20". Such a line is not the real
        // path, so it is left out of the list.
        if (!p.empty() && p.find("\\x") == std::string::npos) points.push_back(p);
        at = end + 1;
    }
    ASSERT_FALSE(points.empty());
    struct Case {
        std::vector<std::string> paths;
        bool answered;
        std::vector<std::string> opened;
    };
    // A batch is refused only when nothing of it remains. The last case mixes a mount point with a
    // user's folder: the mount point drops out, the folder is opened and the answer is true.
    std::vector<Case> cases = {
        {{"/"}, false, {}},
        {points, false, {}},
        {{"/usr/bin"}, false, {}},
        {{points.back(), folder}, true, {folder}},
    };
    for (const auto& c : cases) {
        parts_->ui->opened.clear();
        beeps_ = 0;
        EXPECT_EQ(controller_->handleOpenItems(c.paths), c.answered) << c.paths.front();
        turnMainQueue();
        // The beep is the other side of the answer: one when nothing could be opened, none when at
        // least one item was.
        EXPECT_EQ(beeps_, c.answered ? 0 : 1) << c.paths.front();
        if (c.answered) {
            ASSERT_EQ(parts_->ui->opened.size(), 1u);
            EXPECT_EQ(parts_->ui->opened[0], c.opened);
        } else {
            EXPECT_TRUE(parts_->ui->opened.empty());
        }
    }
    parts_->ui->opened.clear();
    beeps_ = 0;
    parts_->ui->toolRunning = true;
    // The folder is the one that opened a moment ago, so the refusal can only come from the
    // running tool.
    EXPECT_FALSE(controller_->openDroppedFiles({folder}));
    turnMainQueue();
    EXPECT_TRUE(parts_->ui->opened.empty());
    EXPECT_EQ(beeps_, 1);
}

TEST_F(MenuCommands, TheOpenPanelDisablesSystemFilesMountPointsAndLinks)
{
    makeUI();
    controller_->launchDidComplete();
    const std::string folder = home("Music");
    ::mkdir(folder.c_str(), 0755);
    own(folder);
    ::symlink(folder.c_str(), home("link").c_str());
    own(home("link"));
    // A root-owned file under /usr, as stat says.
    std::string rootFile;
    for (const char* candidate : {"/usr/bin/env", "/usr/bin/ls", "/usr/lib/os-release"}) {
        struct stat st {};
        // lstat and the regular-file test leave out links. A link would be refused for being one,
        // and the check for system files would then prove nothing.
        if (::lstat(candidate, &st) == 0 && st.st_uid == 0 && S_ISREG(st.st_mode)) {
            rootFile = candidate;
            break;
        }
    }
    std::shared_ptr<ns::OpenPanel> seen;
    // The answer includes the link although the panel would grey it out, as a path typed by hand
    // might get past the panel.
    chooser_->choose = {folder, home("link")};
    chooser_->inspect = [&](ns::SavePanel& panel) {
        // The presenter sees only the base class. The cast reaches the open panel's own settings,
        // and the shared pointer keeps the panel for the checks after it has ended.
        seen = std::dynamic_pointer_cast<ns::OpenPanel>(panel.shared_from_this());
    };
    item("openDocument:")->trigger();
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->allowsMultipleSelection());
    EXPECT_TRUE(seen->canChooseDirectories() && seen->canChooseFiles());
    EXPECT_FALSE(seen->resolvesAliases());
    EXPECT_EQ(seen->prompt(), "Select");
    EXPECT_EQ(seen->message(), "Volumes, possible system files, and alias files cannot be opened.");
    ASSERT_TRUE(seen->shouldEnable());
    // The panel's own test is called directly with each path, so no dialog has to be up.
    EXPECT_TRUE(seen->shouldEnable()(folder));
    EXPECT_FALSE(seen->shouldEnable()(home("link")));
    EXPECT_FALSE(seen->shouldEnable()("/"));
    if (!rootFile.empty()) { EXPECT_FALSE(seen->shouldEnable()(rootFile)) << rootFile; }
    // The link was chosen too: the same test leaves it out afterwards.
    turnMainQueue();
    ASSERT_EQ(parts_->ui->opened.size(), 1u);
    EXPECT_EQ(parts_->ui->opened[0], std::vector<std::string>{folder});

    // With "AllowSystemFiles" the system file can be chosen; mount points
    // and links still cannot.
    auto defaults = ns::UserDefaults::standardUserDefaults();
    // Set between two openings and not before makeUI(), which shows that the setting is read anew
    // each time a panel is made.
    defaults->setObject(velmora::kVLAllowSystemFilesKey, ns::Value(true));
    // inspect runs again here, so seen now refers to the second panel.
    item("openDocument:")->trigger();
    EXPECT_EQ(seen->message(), "Volumes, and alias files cannot be opened.");
    if (!rootFile.empty()) { EXPECT_TRUE(seen->shouldEnable()(rootFile)) << rootFile; }
    EXPECT_FALSE(seen->shouldEnable()("/"));
    EXPECT_FALSE(seen->shouldEnable()(home("link")));
    // Removed so that a later test in this process does not find system files allowed.
    defaults->removeObjectForKey(velmora::kVLAllowSystemFilesKey);
}

TEST_F(MenuCommands, TheFileDialogsProxyModelGreysOutWhatThePanelRefuses)
{
    makeUI();
    const std::string folder = home("Videos");
    ::mkdir(folder.c_str(), 0755);
    own(folder);
    velmora_test::writeFile(home("Videos/clip.txt"), "x");
    own(home("Videos/clip.txt"));
    ::symlink((folder + "/clip.txt").c_str(), (folder + "/alias").c_str());
    own(folder + "/alias");
    // The real dialog this time, read while it is up.
    ns::setFileChooserPresenter(nullptr);
    std::map<std::string, bool> enabled;
    bool tested = false;
    // Queued before openItem(), so it runs in the dialog's own event loop while the dialog is up.
    QTimer::singleShot(0, [&] {
        for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(w);
            if (!dialog || !dialog->isVisible()) continue;
            // A dialog without a proxy model cannot grey anything out and is passed over. If no
            // dialog qualifies, tested stays false and the test fails.
            QAbstractItemModel* model = dialog->proxyModel();
            if (!model) continue;
            dialog->setDirectory(QString::fromStdString(folder));
            // The file system model reads folders on a thread of its own and reports the rows
            // through events, so they need a number of passes to arrive.
            for (int i = 0; i < 200; ++i) QApplication::processEvents();
            auto* source = qobject_cast<QFileSystemModel*>(
                static_cast<QAbstractProxyModel*>(model)->sourceModel());
            if (!source) continue;
            // The proxy is a consistent model where the dialog looks: each
            // row of the folder has the folder for its parent and maps to
            // the source and back. (A model tester would walk the whole
            // file system from "/", ten levels deep, at every insertion:
            // minutes on a machine with a few large trees.)
            auto* proxy = static_cast<QAbstractProxyModel*>(model);
            const QModelIndex shown = proxy->mapFromSource(source->index(QString::fromStdString(folder)));
            EXPECT_TRUE(shown.isValid());
            // The same number of rows on both sides: refused items stay visible and are greyed
            // out, not filtered away.
            EXPECT_EQ(model->rowCount(shown), source->rowCount(source->index(QString::fromStdString(folder))));
            for (int row = 0; row < model->rowCount(shown); ++row) {
                const QModelIndex child = model->index(row, 0, shown);
                EXPECT_EQ(model->parent(child), shown) << row;
                EXPECT_EQ(proxy->mapFromSource(proxy->mapToSource(child)), child) << row;
            }
            for (const char* name : {"clip.txt", "alias"}) {
                const QModelIndex at = static_cast<QAbstractProxyModel*>(model)->mapFromSource(
                    source->index(QString::fromStdString(folder + "/" + name)));
                // An index that is not valid counts as not enabled. That clip.txt must come out
                // enabled shows that the folder's rows had really been read.
                enabled[name] = at.isValid() && (model->flags(at) & Qt::ItemIsEnabled);
            }
            const QModelIndex root = static_cast<QAbstractProxyModel*>(model)->mapFromSource(source->index("/"));
            enabled["/"] = root.isValid() && (model->flags(root) & Qt::ItemIsEnabled);
            tested = true;
            // Ends the dialog without a choice, so openItem() has nothing to open.
            dialog->reject();
        }
    });
    controller_->openItem();
    // Covers the case in which openItem() returns before the timer has fired. It gives up after
    // 500 passes of up to 10 ms each.
    for (int i = 0; i < 500 && !tested; ++i) QApplication::processEvents(QEventLoop::AllEvents, 10);
    // Put back ahead of the assertion, so that a failure does not leave the real dialog in use.
    ns::setFileChooserPresenter(chooser_);
    ASSERT_TRUE(tested);
    EXPECT_TRUE(enabled["clip.txt"]);
    EXPECT_FALSE(enabled["alias"]);
    EXPECT_FALSE(enabled["/"]);
}

} // namespace menu_commands_test
