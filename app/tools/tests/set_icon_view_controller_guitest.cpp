// The Set Icon page over packs of small fixture folders: the pack chosen at
// the first start and the one remembered, the texts and the button for the
// selection, a folder's icon set and removed through the desktop's metadata
// (`gio info` through testing/desktop_metadata.h reads it), a volume that is
// not mounted, folders dropped onto icons, the titles menu, the loading
// label, and pictures of the page.
#include "app/tools/set_icon_view_controller.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QTableWidget>
#include <QTest>
#include <QUrl>

#include <filesystem>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_page_support.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "media/tests/media_test_support.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/operations/set_icon_task.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/desktop_metadata.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/images.h"
#include "testing/scratch_dir.h"

namespace {

using namespace toolpage_test;

void put(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    velmora_test::writeFile(path, bytes);
}

// A pack folder whose icons are tiny PNGs, its Info.plist written as XML.
void makePack(const std::string& folder, const std::string& name, const std::vector<std::string>& icons)
{
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>name</key><string>" +
                      name + "</string><key>description</key><string></string><key>icons</key><array>";
    for (const auto& icon : icons) {
        xml += "<dict><key>name</key><string>" + icon + "</string><key>path</key><string>" + icon +
               ".png</string></dict>";
        put(folder + "/" + icon + ".png", velmora_test::tinyPng());
    }
    put(folder + "/en.lproj/Info.plist", xml + "</array></dict></plist>\n");
}

class SetIconPage : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        velmora_test::testApplication();
        defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        defaults()->removeObjectForKey(kVLGlyphcrateLastSelectedKey);
        defaults()->removeObjectForKey(kVLIconmereShowTitlesKey);
        VLToolViewController::reloadHiddenToolHelp();
        put(resources.file("hdd.png"), velmora_test::tinyPng());
        put(resources.file("ssd.png"), velmora_test::tinyPng());
        makePack(resources.file("Icons/Planets.iconmerepack"), "Planets", {"Earth", "Mars"});
        manager = KTIconPackManager::make();
        folder = home.file("Projects");
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        pages.clear();
        toolpage_test::settle();
        vltest::TaskTest::TearDown();
    }
    std::shared_ptr<VLSetIconViewController> open(const QVariant& item)
    {
        auto page = VLToolViewController::create<VLSetIconViewController>(VLIconmereToolID);
        page->setPackManager(manager);
        page->setResourceFolder(resources.path());
        page->setMediaProvider(KTMediaTable::create());
        page->setRepresentedObject(item);
        window.show(page->view());
        EXPECT_TRUE(toolpage_test::runUntil([&] { return page->selectedPack() != nullptr; })) << "no pack selected";
        pages.push_back(page);
        return page;
    }
    std::vector<std::string> iconNames(const VLSetIconViewController& page) const
    {
        std::vector<std::string> names;
        auto* model = page.iconModel();
        for (int row = 0; row < model->rowCount(); ++row)
            names.push_back(model->index(row).data(VLIconRecordModel::kNameRole).toString().toStdString());
        return names;
    }
    void selectIcon(VLSetIconViewController& page, int row)
    {
        page.imageBrowserView()->selectionModel()->select(page.iconModel()->index(row),
                                                           QItemSelectionModel::ClearAndSelect);
    }
    std::string description(VLSetIconViewController& page) { return page.progressView()->description().toStdString(); }
    static std::unique_ptr<QMimeData> fileURLs(const std::vector<std::string>& paths)
    {
        auto data = std::make_unique<QMimeData>();
        QList<QUrl> urls;
        for (const auto& path : paths) urls.push_back(QUrl::fromLocalFile(QString::fromStdString(path)));
        data->setUrls(urls);
        return data;
    }
    QPoint centreOf(VLSetIconViewController& page, int row)
    {
        return page.imageBrowserView()->visualRect(page.iconModel()->index(row)).center();
    }

    velmora_test::ScopedEnv language{"LANGUAGE", std::string("en")};
    velmora_test::ScratchDir resources{"set-icon-resources"};
    velmora_test::ScratchDir home{"set-icon-items"};
    std::shared_ptr<KTIconPackManager> manager;
    std::string folder;
    PageWindow window;
    std::vector<std::shared_ptr<VLSetIconViewController>> pages;
};

TEST_F(SetIconPage, TheFirstStartShowsTheDrivesAndTheChosenPackIsRememberedForTheNextPage)
{
    auto page = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(folder))));
    ASSERT_EQ(page->packsTableView()->rowCount(), 2);
    EXPECT_EQ(page->selectedPack()->name(), "Drives");
    EXPECT_EQ(iconNames(*page), (std::vector<std::string>{"Hard Drive", "Solid State Drive"}));
    EXPECT_FALSE(defaults()->stringForKey(kVLGlyphcrateLastSelectedKey)) << "the page's own choice is not stored";
    EXPECT_FALSE(page->loadingLabelShown());

    page->packsTableView()->selectRow(1);
    EXPECT_EQ(page->selectedPack()->name(), "Planets");
    EXPECT_EQ(iconNames(*page), (std::vector<std::string>{"Earth", "Mars"}));
    EXPECT_EQ(defaults()->stringForKey(kVLGlyphcrateLastSelectedKey), "Planets");

    // A second page: the manager already has its sources and answers at once.
    int rebuilds = 0;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        KTIconPackManagerWillUpdateNotification, manager.get(), nullptr, [&](const ns::Notification&) { ++rebuilds; });
    auto second = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(home.path()))));
    EXPECT_EQ(second->selectedPack()->name(), "Planets");
    EXPECT_EQ(rebuilds, 0);
    ns::NotificationCenter::defaultCenter().removeObserver(token);

    velmora_test::saveScreenshots(*page->view(), "iconmere", "set-icon-pack");
}

TEST_F(SetIconPage, TheTextAndTheButtonFollowTheSelection)
{
    auto page = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(folder))));
    EXPECT_FALSE(page->progressButton()->isEnabled());
    EXPECT_EQ(description(*page), "Please select an icon. To quickly set any folder icon, drag and drop the folder "
                                  "from the file manager onto an icon.");
    selectIcon(*page, 1);
    EXPECT_TRUE(page->progressButton()->isEnabled());
    EXPECT_EQ(page->buttonTitle().toStdString(), "Set Icon");
    EXPECT_EQ(description(*page), "Click Set Icon to apply the icon \"Solid State Drive\" to \"Projects.\"");
    page->imageBrowserView()->selectionModel()->clearSelection();
    EXPECT_FALSE(page->progressButton()->isEnabled());
}

TEST_F(SetIconPage, AFolderGetsTheIconAndTheButtonThenRemovesIt)
{
    velmora_test::DesktopMetadata desktop;
    if (!desktop.ready()) GTEST_SKIP() << desktop.why();
    const std::string projects = desktop.home() + "/Projects";
    ASSERT_EQ(::mkdir(projects.c_str(), 0755), 0);
    auto page = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(projects))));
    page->packsTableView()->selectRow(1);
    selectIcon(*page, 0);
    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy() && desktop.attribute(projects, "metadata::custom-icon"); },
                         std::chrono::seconds(20)));
    const auto icon = desktop.attribute(projects, "metadata::custom-icon");
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->rfind("file://" + desktop.home() + "/.local/share/Velmora/Icons/", 0), 0u) << *icon;
    ASSERT_TRUE(toolpage_test::runUntil([&] { return page->buttonTitle() == "Remove Icon"; }));
    EXPECT_FALSE(page->imageBrowserView()->selectionModel()->hasSelection()) << "cleared after success";
    EXPECT_TRUE(page->progressButton()->isEnabled());
    EXPECT_EQ(description(*page), "Please select a new icon; optionally you can remove the current icon.");

    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy() && !desktop.attribute(projects, "metadata::custom-icon"); },
                         std::chrono::seconds(20)));
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->progressButton()->isEnabled(); }));
}

// A volume of the supported kind whose mount point is gone: nothing runs.
TEST_F(SetIconPage, AVolumeThatIsNotMountedSaysSoAndStartsNothing)
{
    auto table = KTMediaTable::create();
    auto volume = media_test::makeMedia("sdz1", table, [](KTMediaFields& f) {
        f.e_fsType = kKTMediaFSTypeHFSPlus;
        f.e_volName = "Photos";
        f.set(KTMediaFlag::volumeWritable, true);
        f.set(KTMediaFlag::mediaWritable, true);
    });
    auto page = open(VLRepresentedObject(volume));
    selectIcon(*page, 0);
    EXPECT_EQ(description(*page), "Click Set Icon to apply the icon \"Hard Drive\" to \"Photos.\"");
    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    toolpage_test::settle();
    EXPECT_EQ(description(*page), "The volume must be mounted to change the icon.");
    EXPECT_FALSE(page->busy());
    EXPECT_TRUE(daemon->starts.empty());
}

TEST_F(SetIconPage, FoldersDroppedOntoAnIconGetItAndAnythingElseIsRefused)
{
    velmora_test::DesktopMetadata desktop;
    if (!desktop.ready()) GTEST_SKIP() << desktop.why();
    auto page = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(folder))));
    const std::string a = desktop.home() + "/A", b = desktop.home() + "/B";
    ASSERT_EQ(::mkdir(a.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(b.c_str(), 0755), 0);
    const std::string file = desktop.home() + "/notes.txt";
    velmora_test::writeFile(file, "notes\n");
    const std::string link = desktop.home() + "/link-to-A";
    ASSERT_EQ(::symlink(a.c_str(), link.c_str()), 0);
    const QPoint onIcon = centreOf(*page, 0);
    const QPoint between = page->imageBrowserView()->viewport()->rect().bottomRight() - QPoint(5, 5);
    ASSERT_FALSE(page->imageBrowserView()->indexAt(between).isValid());
    struct Case {
        const char* what;
        std::vector<std::string> items;
        QPoint at;
        bool accepted;
    } cases[] = {
        {"a file", {file}, onIcon, false},
        {"a folder and a file", {a, file}, onIcon, false},
        {"a link to a folder", {link}, onIcon, false},
        {"folders between icons", {a, b}, between, false},
        {"two folders onto an icon", {a, b}, onIcon, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto data = fileURLs(c.items);
        EXPECT_EQ(page->draggingUpdated(data.get(), c.at), c.accepted ? Qt::CopyAction : Qt::IgnoreAction);
        // Through the browser, as a drag delivers it: enter, move, drop.
        QWidget* viewport = page->imageBrowserView()->viewport();
        QDragEnterEvent enter(c.at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &enter);
        QDragMoveEvent move(c.at, Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &move);
        EXPECT_EQ(move.isAccepted(), c.accepted);
        QDropEvent drop(QPointF(c.at), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(viewport, &drop);
        EXPECT_EQ(drop.isAccepted(), c.accepted);
        for (const std::string& item : {a, b})
            EXPECT_EQ(desktop.attribute(item, "metadata::custom-icon").has_value(), c.accepted) << item;
    }
    EXPECT_FALSE(page->busy()) << "no task";
    EXPECT_TRUE(page->imageBrowserView()->selectionModel()->selectedIndexes().isEmpty());
}

TEST_F(SetIconPage, TheMenuFlipsTheTitlesAndRemembersThem)
{
    defaults()->setObject(kVLIconmereShowTitlesKey, true);
    auto page = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(folder))));
    EXPECT_EQ(page->iconModel()->index(0).data(Qt::DisplayRole).toString(), "Hard Drive");
    QMenu* menu = page->imageBrowserPopUpMenu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text(), "Hide Titles");
    menu->actions().front()->trigger();
    EXPECT_FALSE(page->iconModel()->index(0).data(Qt::DisplayRole).isValid());
    EXPECT_EQ(defaults()->boolForKey(kVLIconmereShowTitlesKey, true), false);
    delete menu;
    menu = page->imageBrowserPopUpMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->actions().front()->text(), "Show Titles");
    delete menu;
}

TEST_F(SetIconPage, APackWithoutIconsYetShowsTheLoadingLabel)
{
    auto waiting = KTIconPack::iconPackWithImageURLs({}, "Arriving", std::string());
    manager->addPack(waiting);
    defaults()->setObject(kVLGlyphcrateLastSelectedKey, "Arriving");
    auto page = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(folder))));
    ASSERT_EQ(page->selectedPack()->name(), "Arriving");
    ASSERT_TRUE(page->loadingLabelShown());
    EXPECT_EQ(page->loadingLabel()->text(), "Loading… please wait or select another collection.");
    EXPECT_FALSE(page->imageBrowserPopUpMenu()) << "no titles menu without icons";
    velmora_test::saveScreenshots(*page->view(), "iconmere", "set-icon-loading");
    page->packsTableView()->selectRow(1);
    EXPECT_EQ(page->selectedPack()->name(), "Drives");
    EXPECT_FALSE(page->loadingLabelShown());
}

} // namespace
