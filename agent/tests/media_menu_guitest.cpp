// The drives' submenus and their line views (offscreen): the media line's
// text, colours, icon button and size; task lines that come, go, ignore a
// test message and colour the parent item; the exported form (plain items)
// and the drawn form (views); the status window over the agent's menu.
// Pictures go to build/screenshots/agent/.
#include "agent/media_menu.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QApplication>
#include <QElapsedTimer>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QWidgetAction>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "agent/agent_status_window.h"
#include "agent/agent_ui_controller.h"
#include "agent/media_menu_item_view.h"
#include "agent/tests/agent_task_message_support.h"
#include "agent/tests/tray_session.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/accessible_names.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/task.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

namespace {

using vigilor::VLMediaMenu;
using vigilor::VLMediaMenuItemView;
using vigilor::VLTextColour;

const QLocale kMetric(QLocale::German, QLocale::Germany);

// A task whose state the test sets.
class StateTask : public agent_test::MessageTask {
public:
    using VLTask::setFlags;
    std::string progressDescription() const override { return progress; }
    std::string progress;

protected:
    friend class VLTask;
    using agent_test::MessageTask::MessageTask;
};

// The tasks' stored values live in a scratch folder.
struct TaskStore {
    velmora_test::ScratchDir dir{"media-menu-store"};
    TaskStore() { VLTask::setPersistenceDefaults(ns::UserDefaults::create("com.kestrunelabs.menutest", dir.path())); }
    ~TaskStore() { VLTask::setPersistenceDefaults(nullptr); }
};

QImage someIcon()
{
    QImage image(48, 48, QImage::Format_ARGB32);
    image.fill(QColor(40, 110, 200));
    return image;
}

std::shared_ptr<StateTask> task(const std::shared_ptr<KTMedia>& media, bool withIcon = true, const std::string& title = "Physical Check")
{
    auto t = VLTask::create<StateTask>(media);
    t->classTitle_ = title;
    t->toolID_.clear();
    if (withIcon) t->setIcon(someIcon());
    return t;
}

// A drive of 500 GB at 35 °C under its limits, and its failing status.
vigilor::VLMediaTextSources sources(std::int32_t status = 0)
{
    vigilor::VLMediaTextSources s;
    s.smartStatus = [status](const std::shared_ptr<KTMedia>&) { return status; };
    s.smartAttributes = [](const std::string&) {
        KT::smart_attributes record;
        record.present = KT::kSMARTTemperatureBit;
        const auto& kinds = KT::smart_slot_kinds();
        for (std::size_t i = 0; i < kinds.size(); ++i)
            if (kinds[i].number == 194) record.slots[i] = {KT::kSMARTTemperatureBit, 0, 35, 194, 65, 60, 0};
        record.warning_temperature = 55;
        record.critical_temperature = 65;
        return record;
    };
    s.locale = kMetric;
    return s;
}

std::shared_ptr<KTMedia> disk(const std::string& name)
{
    return media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
        f.set(KTMediaFlag::wholeDisk, true);
        f.e_ioregName = "Kestrel SSD 500";
        f.e_size = 500107862016;
    });
}

bool waitUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < 5000) QApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

// The line views under a widget (the views carry no meta-object of their
// own, so they are found by name and type).
QList<VLMediaMenuItemView*> linesUnder(QWidget& top)
{
    QList<VLMediaMenuItemView*> out;
    for (QWidget* w : top.findChildren<QWidget*>(QStringLiteral("mediaMenuItemView")))
        if (auto* view = dynamic_cast<VLMediaMenuItemView*>(w); view && view->isVisibleTo(&top)) out << view;
    return out;
}

QStringList texts(const QMenu& menu)
{
    QStringList out;
    for (QAction* a : menu.actions()) out << (a->isSeparator() ? QStringLiteral("-") : a->text());
    return out;
}

} // namespace

// The media line: its text as the model has it, the red failure word and
// the coloured temperature, the height the text needs, an icon button that
// is inert until the menu opens, and a name for every control.
TEST(MediaMenuItemView, MediaLineShowsTheDrive)
{
    const auto sda = disk("sda");
    auto view = VLMediaMenuItemView::itemViewWithMedia(sda, sources(20));
    ASSERT_TRUE(waitUntil([&] { return !view->readingAttributes(); }));
    const QStringList lines = view->text().lines();
    ASSERT_GE(lines.size(), 5) << view->text().string().toStdString();
    EXPECT_EQ(lines.front().toStdString(), "Kestrel SSD 500");
    EXPECT_EQ(lines[lines.size() - 2].toStdString(), "S.M.A.R.T. FAILED!");
    EXPECT_EQ(lines.back().toStdString(), "Temperature: 35°C");
    EXPECT_EQ(view->accessibleName().toStdString(), sda->deviceDisplayName());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(view.get());
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::StaticText);
    EXPECT_EQ(accessible->text(QAccessible::Value).toStdString(), sda->deviceDisplayName());

    auto* label = view->findChild<ns::AttributedLabel*>("infoText");
    ASSERT_TRUE(label);
    const QString shown = label->stringValue();
    EXPECT_EQ(shown, view->text().string());
    EXPECT_EQ(label->attributedStringValue().attributesAtIndex(static_cast<int>(shown.indexOf("FAILED!"))).foregroundColor,
              vigilor::VLColourOfText(VLTextColour::red));
    EXPECT_EQ(label->attributedStringValue().attributesAtIndex(static_cast<int>(shown.indexOf("35°C"))).foregroundColor,
              vigilor::VLColourOfText(VLTextColour::green));
    EXPECT_TRUE(label->attributedStringValue().attributesAtIndex(0).font->bold());
    const double needed = label->textSizeForWidth(230).height();
    EXPECT_EQ(view->height(), static_cast<int>(std::ceil(std::max(needed, 48.0))) + 16);

    QPushButton* button = view->iconButton();
    ASSERT_TRUE(button);
    EXPECT_EQ(button->property("tag").toInt(), vigilor::kVLMediaMenuShowMediaTag);
    EXPECT_FALSE(button->isEnabled());
    view->show();
    velmora_test::expectEveryControlNamed(view.get());
    EXPECT_FALSE(velmora_test::saveScreenshots(*view, "agent", "media-menu-line").empty());
}

// A task line: the class's name in the state's colour, the notice of an
// issue, the status and the progress; a test message changes nothing.
TEST(MediaMenuItemView, TaskLineFollowsTheTask)
{
    TaskStore store;
    const auto volume = agent_test::drive("sdb1");
    const auto t = task(volume);
    t->progress = "42 % checked";
    auto view = VLMediaMenuItemView::itemViewWithTask(t, nullptr);
    EXPECT_EQ(view->text().lines().front().toStdString(), "Physical Check");
    EXPECT_EQ(view->text().styleAt(0).colour, VLTextColour::label);
    EXPECT_EQ(view->text().lines().back().toStdString(), "42 % checked");
    EXPECT_FALSE(view->icon().isNull());

    t->postMessage("Bad blocks were found.", 3);
    ASSERT_TRUE(t->hasWarning());
    const QString warned = view->text().string();
    EXPECT_EQ(view->text().styleAt(0).colour, VLTextColour::warning);
    EXPECT_TRUE(view->text().styleAt(0).bold);
    EXPECT_TRUE(warned.contains("An issue was detected with this volume, please check the Event Viewer for more information."))
        << warned.toStdString();
    EXPECT_TRUE(view->text().styleAt(static_cast<int>(warned.indexOf("An issue"))).italic);
    EXPECT_EQ(view->accessibleName(), warned);
    EXPECT_EQ(QAccessible::queryAccessibleInterface(view.get())->text(QAccessible::Value), warned);

    t->mockLevel_ = 4;
    t->mockError();
    EXPECT_EQ(view->text().string(), warned) << "a test message leaves the line";

    const auto bare = agent_test::drive("sdc", false);
    const auto onDisk = task(bare);
    onDisk->postMessage("The disk failed.", 4);
    auto diskView = VLMediaMenuItemView::itemViewWithTask(onDisk, nullptr);
    EXPECT_EQ(diskView->text().styleAt(0).colour, VLTextColour::error);
    EXPECT_TRUE(diskView->text().string().contains("An issue was detected with this disk,"));
    diskView->show();
    velmora_test::expectEveryControlNamed(diskView.get());
    EXPECT_FALSE(velmora_test::saveScreenshots(*diskView, "agent", "media-menu-task-error").empty());
}

// The exported form: every line a plain item, the tasks in their order, a
// task once, never again after its end, none without an icon, none of
// another media; the parent item shows the worst state and goes back to
// plain.
TEST(MediaMenu, PlainItemsFollowTheTasks)
{
    TaskStore store;
    const auto sda = disk("sda");
    VLMediaMenu menu(sda, nullptr, sources(), VLMediaMenu::Presentation::plainItems);
    ASSERT_TRUE(waitUntil([&] { return !menu.mediaView()->readingAttributes(); }));
    EXPECT_EQ(texts(menu), menu.mediaView()->text().lines());
    EXPECT_EQ(menu.parentItem()->text().toStdString(), "Kestrel SSD 500");

    // Announced on the run loop's next pass ("VLTaskCreated").
    const auto first = task(sda, true, "Physical Check");
    const auto second = task(sda, true, "Drive Health");
    const auto noIcon = task(sda, false, "No Icon");
    const auto elsewhere = task(disk("sdz"), true, "Elsewhere");
    ASSERT_TRUE(waitUntil([&] { return menu.tasks().size() == 2; }));
    QApplication::processEvents();
    menu.addItemWithTask(first);
    menu.taskCreated(elsewhere);
    std::vector<std::string> names;
    for (const auto& t : menu.tasks()) names.push_back(t->classTitle());
    EXPECT_EQ(names, (std::vector<std::string>{"Physical Check", "Drive Health"}));

    QStringList expected = menu.mediaView()->text().lines();
    for (VLMediaMenuItemView* line : menu.taskViews()) expected << QStringLiteral("-") << line->text().lines();
    EXPECT_EQ(texts(menu), expected);
    const QList<QAction*> actions = menu.actions();
    const qsizetype firstTask = menu.mediaView()->text().lines().size() + 1;
    EXPECT_EQ(actions[firstTask]->text().toStdString(), "Physical Check");
    EXPECT_FALSE(actions[firstTask]->icon().isNull()) << "the state's icon";
    EXPECT_TRUE(menu.parentItem()->icon().isNull());
    EXPECT_EQ(menu.titleState(), VLTextColour::label);

    // A warning colours the parent; an error wins over it; both cleared,
    // the parent is plain again.
    second->postMessage("Low space.", 3);
    EXPECT_EQ(menu.titleState(), VLTextColour::warning);
    EXPECT_FALSE(menu.parentItem()->icon().isNull());
    first->postMessage("Bad blocks.", 4);
    EXPECT_EQ(menu.titleState(), VLTextColour::error);
    first->setFlags(vltask::kAcked);
    second->setFlags(vltask::kAcked);
    for (VLMediaMenuItemView* line : menu.taskViews()) line->taskDidChange();
    EXPECT_EQ(menu.titleState(), VLTextColour::label);
    EXPECT_TRUE(menu.parentItem()->icon().isNull());

    // The first task ends: its line goes and does not come back.
    ns::NotificationCenter::defaultCenter().post(VLTaskDidTerminate, std::static_pointer_cast<VLTask>(first));
    ASSERT_EQ(menu.tasks().size(), 1u);
    menu.addItemWithTask(first);
    menu.taskCreated(first);
    ASSERT_EQ(menu.tasks().size(), 1u);
    EXPECT_EQ(menu.tasks().front(), second);
    EXPECT_FALSE(texts(menu).contains("Physical Check"));

    // The media goes: the menu keeps its lines without a media.
    ns::NotificationCenter::defaultCenter().post(kKTMediaNotificationDisappeared, disk("sda"));
    EXPECT_TRUE(menu.media()) << "another object of the same name is not this media";
    ns::NotificationCenter::defaultCenter().post(kKTMediaNotificationDisappeared, sda);
    EXPECT_FALSE(menu.media());
    EXPECT_FALSE(menu.actions().isEmpty());
    (void)noIcon;
}

// A mounted volume's line shows it in the file manager once its menu has
// opened: through the icon button and through the exported first item.
TEST(MediaMenu, AMountedVolumeIsRevealed)
{
    media_test::NoHomeOrApplicationVolume away;
    velmora_test::ScratchDir dir("media_menu_reveal");
    const auto volume = media_test::mountedVolume("sdb1", kKTMediaFSTypeExt2, "ext4", dir.path(),
                                                  [](KTMediaFields& f) { f.e_volName = "Photos"; });
    VLMediaMenu menu(volume, nullptr, sources(), VLMediaMenu::Presentation::plainItems);
    std::vector<std::vector<std::string>> revealed;
    menu.reveal = [&](const std::vector<std::string>& paths, std::string&) {
        revealed.push_back(paths);
        return true;
    };
    QPushButton* button = menu.mediaView()->iconButton();
    EXPECT_FALSE(button->isEnabled());
    Q_EMIT menu.aboutToShow();
    ASSERT_TRUE(button->isEnabled());
    button->click();
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], (std::vector<std::string>{*volume->mountURL()}));
    QAction* first = menu.actions().front();
    EXPECT_EQ(first->objectName().toStdString(), "media");
    EXPECT_TRUE(first->isEnabled());
    first->trigger();
    EXPECT_EQ(revealed.size(), 2u);

    // An unmounted disk's first item is inert.
    VLMediaMenu diskMenu(disk("sdc"), nullptr, sources(), VLMediaMenu::Presentation::plainItems);
    EXPECT_FALSE(diskMenu.actions().front()->isEnabled());
}

// The drawn form: one view per line through QWidgetAction, each a view of
// its own on the same text.
TEST(MediaMenu, DrawnMenuShowsTheViews)
{
    TaskStore store;
    const auto sda = disk("sda");
    VLMediaMenu menu(sda, nullptr, sources(), VLMediaMenu::Presentation::itemViews);
    ASSERT_TRUE(waitUntil([&] { return !menu.mediaView()->readingAttributes(); }));
    const auto t = task(sda);
    ASSERT_TRUE(waitUntil([&] { return menu.tasks().size() == 1; }));
    t->postMessage("Bad blocks were found.", 4);
    ASSERT_EQ(menu.actions().size(), 2);
    for (QAction* action : menu.actions()) EXPECT_TRUE(dynamic_cast<QWidgetAction*>(action));
    menu.popup(QPoint(10, 10));
    QApplication::processEvents();
    const QList<VLMediaMenuItemView*> views = linesUnder(menu);
    ASSERT_EQ(views.size(), 2);
    QStringList shown;
    for (auto* view : views) shown << view->text().string();
    EXPECT_TRUE(shown.contains(menu.mediaView()->text().string()));
    EXPECT_TRUE(shown.contains(menu.taskViews().front()->text().string()));
    velmora_test::expectEveryControlNamed(&menu);
    EXPECT_FALSE(velmora_test::saveScreenshots(menu, "agent", "media-menu-drawn").empty());
    menu.hide();
}

// A click on the tray icon opens the status window: the agent's menu's
// drives with their lines, named for assistive technology.
TEST(AgentStatusWindow, ShowsEachDriveWithItsLines)
{
    TaskStore store;
    velmora_test::ScratchDir dir("agent-status-window");
    vigilor::VLAgentUIController::Environment env;
    env.agent = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
    env.application = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
    env.trayAvailable = [] { return false; };
    env.after = [](std::chrono::milliseconds, std::function<void()>) {};
    env.mediaText = sources(20);
    vigilor::VLAgentUIController ui(std::move(env));
    ui.showWindow();
    const auto sda = disk("sda");
    const auto sdb = disk("sdb");
    ui.setDevices({sda, sdb});
    ASSERT_EQ(ui.mediaMenus().size(), 2u);
    const auto t = task(sdb, true, "Drive Health");
    ASSERT_TRUE(waitUntil([&] { return ui.mediaMenus()[1]->tasks().size() == 1; }));
    t->postMessage("The drive reports a failure.", 4);
    EXPECT_EQ(ui.mediaMenus()[1]->titleState(), VLTextColour::error);
    ASSERT_TRUE(waitUntil([&] { return !ui.mediaMenus()[0]->mediaView()->readingAttributes() &&
                                       !ui.mediaMenus()[1]->mediaView()->readingAttributes(); }));

    ui.showStatusWindow();
    vigilor::VLAgentStatusWindow* window = ui.statusWindow();
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->isVisible());
    QApplication::processEvents();
    std::vector<std::string> headings;
    for (QLabel* label : window->findChildren<QLabel*>("heading")) headings.push_back(label->text().toStdString());
    EXPECT_EQ(headings, (std::vector<std::string>{"Kestrel SSD 500", "Kestrel SSD 500"}));
    const QList<VLMediaMenuItemView*> views = linesUnder(*window);
    ASSERT_EQ(views.size(), 3);
    EXPECT_TRUE(views[2]->text().string().startsWith("Drive Health"));
    EXPECT_TRUE(views[0]->text().string().contains("S.M.A.R.T. FAILED!"));
    velmora_test::expectEveryControlNamed(window);
    EXPECT_FALSE(velmora_test::saveScreenshots(*window, "agent", "status-window").empty());

    // A line that changes while the window is open is shown there.
    t->progress = "Checked 3 of 5 attributes";
    t->postMessage("Another look.", 3);
    QApplication::processEvents();
    bool progressShown = false;
    for (auto* view : linesUnder(*window))
        progressShown = progressShown || view->text().string().contains("Checked 3 of 5 attributes");
    EXPECT_TRUE(progressShown);
    window->hide();
}

// --- the exported menu ----------------------------------------------------------------
//
// The tray's menu as a tray host reads it: this test program runs again as
// a child under Xvfb with a StatusNotifierWatcher (python3-dbusmock) on a
// bus of the test's own; the child's agent menu registers its item, and the
// parent reads the dbusmenu layout back over D-Bus while the child serves
// it.

namespace {

constexpr char kChildVariable[] = "VELMORA_MEDIA_MENU_EXPORT_CHILD";

bool fileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

} // namespace

// The child: the agent's menu with one drive that has a task with a warning.
TEST(MediaMenuExportChild, ServesTheMenu)
{
    const char* folder = std::getenv(kChildVariable);
    if (!folder) GTEST_SKIP() << "run by MediaMenuExport as its child";
    TaskStore store;
    const std::string dir = folder;
    vigilor::VLAgentUIController::Environment env;
    env.agent = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir);
    env.application = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir);
    env.after = [](std::chrono::milliseconds, std::function<void()>) {};
    env.mediaText = sources(0);
    vigilor::VLAgentUIController ui(std::move(env));
    ui.showWindow();
    ASSERT_TRUE(ui.trayIcon()) << "no tray under the watcher";
    const auto sda = disk("sda");
    ui.setDevices({sda});
    ASSERT_EQ(ui.mediaMenus().size(), 1u);
    EXPECT_EQ(ui.mediaMenus()[0]->presentation(), VLMediaMenu::Presentation::plainItems);
    const auto t = task(sda, true, "Physical Check");
    ASSERT_TRUE(waitUntil([&] { return ui.mediaMenus()[0]->tasks().size() == 1; }));
    t->postMessage("Bad blocks were found.", 3);
    ASSERT_TRUE(waitUntil([&] { return !ui.mediaMenus()[0]->mediaView()->readingAttributes(); }));
    velmora_test::writeFile(dir + "/ready", "");
    QElapsedTimer timer;
    timer.start();
    while (!fileExists(dir + "/done") && timer.elapsed() < 60000)
        QApplication::processEvents(QEventLoop::AllEvents, 50);
}

TEST(MediaMenuExport, TheTraysMenuListsEachLineAsAPlainItemWithItsStateIcon)
{
    if (std::getenv(kChildVariable)) GTEST_SKIP() << "the child";
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::session);
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    const agent_test::WatcherStart watcher = agent_test::startTrayWatcher(bus);
    if (watcher == agent_test::WatcherStart::noDbusmock) GTEST_SKIP() << "python3-dbusmock: " << bus.why();
    ASSERT_EQ(watcher, agent_test::WatcherStart::started) << bus.why();
    velmora_test::ScratchDir dir("media-menu-export", {.mode = 0755});
    const int display = 300 + ::getpid() % 300;
    agent_test::Xvfb x(display);
    if (!x.listening()) GTEST_SKIP() << "Xvfb did not start on " << display;
    auto reap = [](pid_t pid) {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    };
    struct Reap {
        std::function<void()> end;
        ~Reap() { end(); }
    };

    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int log = ::open(dir.file("child.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(log, 1);
        ::dup2(log, 2);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        ::setenv("DISPLAY", x.display().c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
        ::setenv(kChildVariable, dir.path().c_str(), 1);
        ::unsetenv("VELMORA_TEST_DPR");
        ::execl(self, self, "--gtest_filter=MediaMenuExportChild.ServesTheMenu", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    Reap reapChild{[&] {
        // Told to end, the child leaves by itself; else it is ended.
        velmora_test::writeFile(dir.file("done"), "");
        for (int i = 0; i < 250; ++i) {
            if (::waitpid(child, nullptr, WNOHANG) == child) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        reap(child);
    }};
    for (int i = 0; i < 600 && !fileExists(dir.file("ready")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(fileExists(dir.file("ready"))) << velmora_test::readFile(dir.file("child.log"));

    // The layout as a host reads it: each entry with its label, whether it
    // is enabled, whether it has an icon and how many entries it holds.
    const std::string script =
        "import time\n"
        "w = dbus.Interface(bus.get_object('org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher'), "
        "'org.freedesktop.DBus.Mock')\n"
        "calls = []\n"
        "for i in range(200):\n"
        "    calls = w.GetMethodCalls('RegisterStatusNotifierItem')\n"
        "    if calls: break\n"
        "    time.sleep(0.1)\n"
        "if not calls: sys.exit('no registration')\n"
        "service = str(calls[-1][1][0])\n"
        "props = dbus.Interface(bus.get_object(service, '/StatusNotifierItem'), 'org.freedesktop.DBus.Properties')\n"
        "menu = props.Get('org.kde.StatusNotifierItem', 'Menu')\n"
        "m = dbus.Interface(bus.get_object(service, menu), 'com.canonical.dbusmenu')\n"
        "rev, layout = m.GetLayout(0, -1, [])\n"
        "def walk(node, depth):\n"
        "    p = node[1]\n"
        "    if 'label' in p and p.get('type', 'standard') != 'separator':\n"
        "        icon = 1 if ('icon-name' in p and p['icon-name']) or ('icon-data' in p and len(p['icon-data'])) else 0\n"
        "        print('ITEM|%d|%s|%d|%d|%d' % (depth, p['label'], int(bool(p.get('enabled', True))), icon, len(node[2])))\n"
        "    for child in node[2]: walk(child, depth + 1)\n"
        "walk(layout, 0)\n";
    ASSERT_TRUE(bus.python(script)) << bus.why() << velmora_test::readFile(dir.file("child.log"));
    const std::string out = velmora_test::readFile(bus.dir().file("call.log"));
    struct Item {
        int depth;
        std::string label;
        bool enabled, icon;
        int children;
    };
    std::vector<Item> items;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("ITEM|", 0) != 0) continue;
        std::vector<std::string> f;
        std::istringstream fields(line.substr(5));
        for (std::string part; std::getline(fields, part, '|');) f.push_back(part);
        ASSERT_EQ(f.size(), 5u) << line;
        items.push_back({std::stoi(f[0]), f[1], f[2] == "1", f[3] == "1", std::stoi(f[4])});
    }
    // The drive's item, with the warning's icon, holds the lines.
    const auto drive = std::find_if(items.begin(), items.end(), [](const Item& i) { return i.children > 0 && i.depth == 1; });
    ASSERT_NE(drive, items.end()) << out;
    EXPECT_EQ(drive->label, "Kestrel SSD 500") << out;
    EXPECT_TRUE(drive->icon) << "the worst state's icon\n" << out;
    std::vector<std::string> inside;
    std::vector<Item> lineItems;
    for (auto it = drive + 1; it != items.end() && it->depth > drive->depth; ++it) {
        inside.push_back(it->label);
        lineItems.push_back(*it);
    }
    const std::vector<std::string> expected = {"Kestrel SSD 500",
                                               "sda (Unknown)",
                                               lineItems.size() > 2 ? lineItems[2].label : "",
                                               "Kestrel SSD 500",
                                               "S.M.A.R.T. verified",
                                               "Temperature: 35°C",
                                               "Physical Check",
                                               "An issue was detected with this disk, please check the Event Viewer for more information.",
                                               "Status: Pending"};
    EXPECT_EQ(inside, expected) << out;
    ASSERT_EQ(lineItems.size(), expected.size()) << out;
    EXPECT_FALSE(lineItems[1].enabled) << "a description line is inert";
    EXPECT_TRUE(lineItems[6].icon) << "the task's state icon";
    EXPECT_FALSE(lineItems[7].icon);
}
