// The Set Icon page over packs of small fixture folders: the pack chosen at
// the first start and the one remembered, the texts and the button for the
// selection, a folder's icon set and removed through the desktop's metadata
// (`gio info` through testing/desktop_metadata.h reads it), a volume that is
// not mounted, folders dropped onto icons, the titles menu, the loading
// label, a pack of a signed list over HTTPS that arrives while it is shown,
// and pictures of the page.
#include "app/tools/set_icon_view_controller.h"
#include "app/tools/icon_drag_target_view.h"
#include "app/presentation/transient_presentation_manager.h"

#include <gtest/gtest.h>

#include "platform/qt/preview_panel.h"
#include "platform/qt/tests/support/appearance_palette.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>
#include <QPainter>
#include <QLabel>
#include <QMenu>
#include <QMimeData>
#include <QTableWidget>
#include <QTest>
#include <QUrl>

#include <filesystem>
#include <map>
#include <mutex>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_page_support.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "media/tests/media_test_support.h"
#include "iconmere/remote/icon_pack_cache.h"
#include "platform/crypto/digest.h"
#include "platform/foundation/plist.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "platform/net/url_session.h"
#include "platform/qt/alert.h"
#include "appframework/network_connection.h"
#include "platform/security/code_signature.h"
#include "testing/shell_quote.h"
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

// Missing parent folders are created first, so a caller can name a nested path such as a pack's
// en.lproj/Info.plist without preparing its folders; an existing folder is no error for
// create_directories.
void put(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    velmora_test::writeFile(path, bytes);
}

// A pack folder whose icons are tiny PNGs, its Info.plist written as XML.
void makePack(const std::string& folder, const std::string& name, const std::vector<std::string>& icons)
{
    // The names are pasted into the XML as they are, so a pack or icon name must not contain
    // characters such as & or <. An icon's name also becomes its file name: "Earth" yields the
    // entry path "Earth.png" and the picture Earth.png directly in the pack folder.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>name</key><string>" +
                      name + "</string><key>description</key><string></string><key>icons</key><array>";
    for (const auto& icon : icons) {
        xml += "<dict><key>name</key><string>" + icon + "</string><key>path</key><string>" + icon +
               ".png</string></dict>";
        put(folder + "/" + icon + ".png", velmora_test::tinyPng());
    }
    // The closing tags are added here, after the loop has filled the icons array. The plist goes
    // into en.lproj while its icon paths name pictures one level up, in the pack folder itself.
    put(folder + "/en.lproj/Info.plist", xml + "</array></dict></plist>\n");
}

// Fixture for pages over two known packs: "Drives", which comes from the two drive pictures in the
// resource folder, and "Planets", built by makePack. Each test gets its own scratch folders and
// pack manager, and pages made through open() stay in the pages list until TearDown releases them.
class SetIconPage : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        velmora_test::testApplication();
        // With the inline help hidden, a page opens directly on its icons and the button means Set
        // Icon or Remove Icon. The test of the help turns it on again, and like this code it must
        // call reloadHiddenToolHelp after changing the default.
        defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        // Removing both keys makes each test begin like a first start. A remembered pack name
        // would change which pack a page selects, and a stored title setting would change what the
        // icon model shows.
        defaults()->removeObjectForKey(kVLGlyphcrateLastSelectedKey);
        defaults()->removeObjectForKey(kVLIconmereShowTitlesKey);
        VLToolViewController::reloadHiddenToolHelp();
        // These two pictures appear in the page as the icons "Hard Drive" and "Solid State Drive",
        // in that order, so row 0 and row 1 of the Drives pack can be relied on by the tests.
        put(resources.file("hdd.png"), velmora_test::tinyPng());
        put(resources.file("ssd.png"), velmora_test::tinyPng());
        makePack(resources.file("Icons/Planets.iconmerepack"), "Planets", {"Earth", "Mars"});
        // The manager is made after the pack folders are written. Pages opened with open() share
        // it within a test, which is what lets a second page find the packs already loaded.
        manager = KTIconPackManager::make();
        folder = home.file("Projects");
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        // The pages go first and the event loop then settles, so work they left queued runs while
        // the base fixture is still set up. Calling the base TearDown earlier would take that
        // environment away from under it.
        pages.clear();
        toolpage_test::settle();
        vltest::TaskTest::TearDown();
    }
    // Opens a page the way most tests need it: sources first, then the item, then the window, and
    // finally a wait until a pack is selected. The wait uses EXPECT because a function that
    // returns a value cannot use ASSERT, so after a time-out the page is still returned.
    std::shared_ptr<VLSetIconViewController> open(const QVariant& item)
    {
        auto page = VLToolViewController::create<VLSetIconViewController>(VLIconmereToolID);
        // The manager, resource folder and media provider are replaced before the represented
        // object is set and the view is shown, so the page starts with the fixture's packs and an
        // empty media table instead of its usual sources.
        page->setPackManager(manager);
        page->setResourceFolder(resources.path());
        page->setMediaProvider(KTMediaTable::create());
        page->setRepresentedObject(item);
        window.show(page->view());
        EXPECT_TRUE(toolpage_test::runUntil([&] { return page->selectedPack() != nullptr; })) << "no pack selected";
        // The fixture keeps a reference too, so a page outlives the test's local pointer and is
        // destroyed in TearDown, before the event loop is drained.
        pages.push_back(page);
        return page;
    }
    // Reads the names through kNameRole and not Qt::DisplayRole, because the display role yields
    // an invalid value while titles are hidden. The names come in row order, so comparing them
    // also checks the order of the icons.
    std::vector<std::string> iconNames(const VLSetIconViewController& page) const
    {
        std::vector<std::string> names;
        auto* model = page.iconModel();
        for (int row = 0; row < model->rowCount(); ++row)
            names.push_back(model->index(row).data(VLIconRecordModel::kNameRole).toString().toStdString());
        return names;
    }
    // Goes through the view's selection model, so the page hears of the change as it would of a
    // click. ClearAndSelect replaces an earlier selection, leaving one icon selected.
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
    // The point is in viewport coordinates, as visualRect returns them, which is why the drag
    // events in the drop test are sent to the viewport and not to the view.
    QPoint centreOf(VLSetIconViewController& page, int row)
    {
        return page.imageBrowserView()->visualRect(page.iconModel()->index(row)).center();
    }

    // The language is fixed because the tests compare English texts. Members are destroyed in
    // reverse order of declaration, so the pages and the window go before the manager, the scratch
    // folders and this setting.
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
    // Two rows: Drives at 0 and Planets at 1. Other tests select row 1 to reach Planets as long as
    // no further pack is added.
    ASSERT_EQ(page->packsTableView()->rowCount(), 2);
    EXPECT_EQ(page->selectedPack()->name(), "Drives");
    EXPECT_EQ(iconNames(*page), (std::vector<std::string>{"Hard Drive", "Solid State Drive"}));
    EXPECT_FALSE(defaults()->stringForKey(kVLGlyphcrateLastSelectedKey)) << "the page's own choice is not stored";
    EXPECT_FALSE(page->loadingLabelShown());

    // Selecting the row through the table counts as the user's choice, so the name is stored now,
    // whereas the page's own selection of Drives above left the default unset.
    page->packsTableView()->selectRow(1);
    EXPECT_EQ(page->selectedPack()->name(), "Planets");
    EXPECT_EQ(iconNames(*page), (std::vector<std::string>{"Earth", "Mars"}));
    EXPECT_EQ(defaults()->stringForKey(kVLGlyphcrateLastSelectedKey), "Planets");

    // A second page: the manager already has its sources and answers at once.
    int rebuilds = 0;
    // The observer is added after the first page has loaded its packs, so that first build is not
    // counted and a later one would raise the count above 0. The lambda refers to a local counter,
    // so the observer is removed before the test ends.
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        KTIconPackManagerWillUpdateNotification, manager.get(), nullptr, [&](const ns::Notification&) { ++rebuilds; });
    auto second = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(home.path()))));
    // Planets is selected although Drives stands first in the table, which shows that the stored
    // name decides and not the row order.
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
    // Row 1 is the second drive picture, and "Projects" in the text below is the last component of
    // the folder's path. The full stop stands inside the closing quotation mark.
    selectIcon(*page, 1);
    EXPECT_TRUE(page->progressButton()->isEnabled());
    EXPECT_EQ(page->buttonTitle().toStdString(), "Set Icon");
    EXPECT_EQ(description(*page), "Click Set Icon to apply the icon \"Solid State Drive\" to \"Projects.\"");
    // Without a selection the button could still offer to remove an icon, but this folder has none
    // of its own, so it goes back to disabled.
    page->imageBrowserView()->selectionModel()->clearSelection();
    EXPECT_FALSE(page->progressButton()->isEnabled());
}

// The space bar in the icon list brings the shared preview panel with the
// selected icon's picture; the arrow keys of the panel move along the
// list's icons; a second press takes it away.
TEST_F(SetIconPage, TheSpaceBarPreviewsTheSelectedIconAndASecondPressTakesItAway)
{
    auto page = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(folder))));
    // At least two icons are needed, since the test starts at row 1 and moves left to row 0.
    ASSERT_GE(page->iconModel()->rowCount(), 2);
    selectIcon(*page, 1);
    auto* browser = page->imageBrowserView();
    QTest::keyClick(browser, Qt::Key_Space);
    ns::PreviewPanel* panel = ns::PreviewPanel::sharedPreviewPanel();
    ASSERT_TRUE(panel->isVisible());
    // The panel is given the whole list and not just the selected icon, otherwise the arrow key
    // below would have nowhere to move.
    EXPECT_EQ(panel->numberOfPreviewItems(), page->iconModel()->rowCount());
    const auto pathAt = [&](int row) {
        return page->iconModel()->index(row).data(VLIconRecordModel::kURLRole).toString().toStdString();
    };
    EXPECT_EQ(panel->currentPath(), pathAt(1));
    EXPECT_EQ(panel->shown(), ns::PreviewPanel::Shown::image) << "the icon's picture";
    // The arrow key goes to the panel, which moves from row 1 to row 0, while the closing space
    // bar goes to the icon list, the same widget that opened the panel.
    QTest::keyClick(panel, Qt::Key_Left);
    EXPECT_EQ(panel->currentPath(), pathAt(0));
    QTest::keyClick(browser, Qt::Key_Space);
    EXPECT_FALSE(panel->isVisible());
}

// The line between the packs and the icons follows the appearance.
TEST_F(SetIconPage, TheVerticalLineIsLightInTheDarkAppearanceAndDarkInTheLight)
{
    auto page = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(folder))));
    ASSERT_TRUE(page->verticalLine());
    struct Case {
        bool dark;
        double white;
    } cases[] = {{false, 0.3}, {true, 0.9}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dark ? "dark" : "light");
        // The palette must be switched before the colour is read, because lineColor takes no
        // argument and has to find the appearance by itself.
        velmora_test::useAppearancePalette(c.dark);
        const QColor colour = VLIconVerticalLine::lineColor();
        EXPECT_NEAR(colour.redF(), c.white, 0.01);
        EXPECT_NEAR(colour.greenF(), c.white, 0.01);
        EXPECT_NEAR(colour.alphaF(), 0.8, 0.01);
        // Drawn over the window's background, as the user sees it: the
        // line's white at 0.8 over the background's 0.2.
        QImage picture(page->verticalLine()->size(), QImage::Format_ARGB32);
        // The picture starts transparent and render() paints the widget's window background before
        // the line, so the sampled pixel is the blend of the two. With a background of 0.2 in the
        // dark appearance, for example, 0.8 * 0.9 + 0.2 * 0.2 gives 0.76.
        picture.fill(Qt::transparent);
        page->verticalLine()->render(&picture);
        const double background = page->verticalLine()->palette().color(QPalette::Window).redF();
        EXPECT_NEAR(QColor(picture.pixel(0, picture.height() / 2)).redF(), 0.8 * c.white + 0.2 * background, 0.02);
    }
}

TEST_F(SetIconPage, AFolderGetsTheIconAndTheButtonThenRemovesIt)
{
    velmora_test::DesktopMetadata desktop;
    if (!desktop.ready()) GTEST_SKIP() << desktop.why();
    // The folder is made in the home of the desktop metadata helper and not in the fixture's own
    // scratch folder, because the attribute is read back through that helper.
    const std::string projects = desktop.home() + "/Projects";
    ASSERT_EQ(::mkdir(projects.c_str(), 0755), 0);
    auto page = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(projects))));
    page->packsTableView()->selectRow(1);
    selectIcon(*page, 0);
    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    // Both conditions are needed: the attribute shows that the icon has been written, and the busy
    // flag that the page has finished with the task. Either alone could hold while the other half
    // is still to come.
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy() && desktop.attribute(projects, "metadata::custom-icon"); },
                         std::chrono::seconds(20)));
    const auto icon = desktop.attribute(projects, "metadata::custom-icon");
    ASSERT_TRUE(icon);
    // rfind with position 0 succeeds only at the start of the string, so this is a prefix test.
    // The name of the stored picture is left open.
    EXPECT_EQ(icon->rfind("file://" + desktop.home() + "/.local/share/Velmora/Icons/", 0), 0u) << *icon;
    ASSERT_TRUE(toolpage_test::runUntil([&] { return page->buttonTitle() == "Remove Icon"; }));
    EXPECT_FALSE(page->imageBrowserView()->selectionModel()->hasSelection()) << "cleared after success";
    EXPECT_TRUE(page->progressButton()->isEnabled());
    EXPECT_EQ(description(*page), "Please select a new icon; optionally you can remove the current icon.");

    // The same button now removes, because nothing is selected and the folder has an icon. Once
    // that is gone there is neither an icon to set nor one to remove, so the button ends up
    // disabled.
    QTest::mouseClick(page->progressButton(), Qt::LeftButton);
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy() && !desktop.attribute(projects, "metadata::custom-icon"); },
                         std::chrono::seconds(20)));
    ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->progressButton()->isEnabled(); }));
}

// A volume of the supported kind whose mount point is gone: nothing runs.
TEST_F(SetIconPage, AVolumeThatIsNotMountedSaysSoAndStartsNothing)
{
    auto table = KTMediaTable::create();
    // The volume has a supported file system, a name and both writable flags but is given no mount
    // point, so the missing mount is what stops the icon from being set and not a read-only
    // volume.
    auto volume = media_test::makeMedia("sdz1", table, [](KTMediaFields& f) {
        f.e_fsType = kKTMediaFSTypeHFSPlus;
        f.e_volName = "Photos";
        f.set(KTMediaFlag::volumeWritable, true);
        f.set(KTMediaFlag::mediaWritable, true);
    });
    auto page = open(VLRepresentedObject(volume));
    selectIcon(*page, 0);
    // Selecting an icon still offers the usual action for the unmounted volume. The mount is
    // checked when the button is pressed, and the text changes then.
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
    // A point 5 pixels in from the bottom right corner of the viewport. The assertion after it
    // makes sure that no icon lies there, since the case "folders between icons" depends on that.
    const QPoint between = page->imageBrowserView()->viewport()->rect().bottomRight() - QPoint(5, 5);
    ASSERT_FALSE(page->imageBrowserView()->indexAt(between).isValid());
    // The accepted case must stay last. After every case both folders are checked for an icon, and
    // icons set by an accepted drop would remain and make a refused case after it fail.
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
        // The page is first asked directly for its answer and then driven through real events,
        // which checks that the browser passes the drag on to it. The events hold a plain pointer
        // to the mime data, so data has to live until the drop has been delivered.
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
        // Folder A is checked even when it was dragged together with a file: one unsuitable item
        // refuses the whole drag, and A, which would be accepted with B, must not get an icon.
        for (const std::string& item : {a, b})
            EXPECT_EQ(desktop.attribute(item, "metadata::custom-icon").has_value(), c.accepted) << item;
    }
    // A drop sets the icons without running the page's own task and without selecting the icon
    // dropped on, so the button and the text keep referring to the page's item.
    EXPECT_FALSE(page->busy()) << "no task";
    EXPECT_TRUE(page->imageBrowserView()->selectionModel()->selectedIndexes().isEmpty());
}

TEST_F(SetIconPage, TheMenuFlipsTheTitlesAndRemembersThem)
{
    // Stored before the page opens, so that it starts with titles and the first menu offers to
    // hide them.
    defaults()->setObject(kVLIconmereShowTitlesKey, true);
    auto page = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(folder))));
    EXPECT_EQ(page->iconModel()->index(0).data(Qt::DisplayRole).toString(), "Hard Drive");
    QMenu* menu = page->imageBrowserPopUpMenu();
    ASSERT_TRUE(menu);
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions().front()->text(), "Hide Titles");
    menu->actions().front()->trigger();
    EXPECT_FALSE(page->iconModel()->index(0).data(Qt::DisplayRole).isValid());
    // The second argument is true, the opposite of the expected value, so a key that was not
    // stored would not pass as a remembered false.
    EXPECT_EQ(defaults()->boolForKey(kVLIconmereShowTitlesKey, true), false);
    // The caller owns the menu. A new one is requested after the switch because the text of its
    // action is chosen when the menu is built.
    delete menu;
    menu = page->imageBrowserPopUpMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->actions().front()->text(), "Show Titles");
    delete menu;
}

TEST_F(SetIconPage, APackWithoutIconsYetShowsTheLoadingLabel)
{
    // A pack with an empty list of pictures stands for one whose icons have not arrived. Storing
    // its name as the last selected pack makes the page open on it without a click.
    auto waiting = KTIconPack::iconPackWithImageURLs({}, "Arriving", std::string());
    manager->addPack(waiting);
    defaults()->setObject(kVLGlyphcrateLastSelectedKey, "Arriving");
    auto page = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(folder))));
    ASSERT_EQ(page->selectedPack()->name(), "Arriving");
    ASSERT_TRUE(page->loadingLabelShown());
    EXPECT_EQ(page->loadingLabel()->text(), "Loading… please wait or select another collection.");
    EXPECT_FALSE(page->imageBrowserPopUpMenu()) << "no titles menu without icons";
    velmora_test::saveScreenshots(*page->view(), "iconmere", "set-icon-loading");
    // With the added pack in the table, row 1 is Drives, not Planets as in the tests with two
    // packs.
    page->packsTableView()->selectRow(1);
    EXPECT_EQ(page->selectedPack()->name(), "Drives");
    EXPECT_FALSE(page->loadingLabelShown());
}

// A signed list with one pack served over HTTPS from the loopback server:
// the page lists the pack before it is there, choosing it shows the loading
// label and starts its download, and when it has arrived the page chooses
// it again, now with its icons.
TEST_F(SetIconPage, ARemotePackDownloadsWhenChosenAndIsChosenAgainWithItsIcons)
{
    velmora_test::ScratchDir dir{"set-icon-remote"};
    std::string why;
    // A fresh key pair for each run: the public half is installed as the key that pack lists are
    // checked against, and the private half signs the list below.
    auto privateKey = security::PrivateKey::generate(&why);
    ASSERT_TRUE(privateKey) << why;
    ASSERT_TRUE(KTSetIconPackListKeyForTesting(privateKey->publicKey()));
    velmora_test::TestCertificate certificate;
    ASSERT_TRUE(ns::setURLSessionAdditionalCAFile(certificate.caFile(dir.path())));
    ASSERT_EQ(::mkdir(dir.file("cache").c_str(), 0700), 0);
    // The same cache folder is named twice, here and in the list environment further down, and the
    // two must agree.
    ASSERT_TRUE(KTSetIconPackCacheFolderForTesting(dir.file("cache")));
    // The offline prompt is another test's matter.
    defaults()->setObject(kVLHasSeenInternetIconsAvailablePromptKey, true);

    // The server's handler and the test both use these maps, so each side takes the mutex. They
    // are declared before the server so that they outlive it, because the handler refers to them.
    std::mutex mutex;
    std::map<std::string, std::string> files;
    std::map<std::string, int> asked;
    velmora_test::LoopbackHttpServer server(
        [&](const velmora_test::LoopbackHttpServer::Request& request, velmora_test::LoopbackHttpServer::Connection& connection) {
            std::lock_guard lock(mutex);
            ++asked[request.target];
            auto at = files.find(request.target);
            if (at == files.end()) connection.reply(404);
            else connection.reply(200, at->second);
        },
        certificate);
    // Looking up a target that was never requested inserts it with 0, so the check that nothing
    // has been downloaded yet works without a special case.
    auto requests = [&](const std::string& target) {
        std::lock_guard lock(mutex);
        return asked[target];
    };

    // The archive, made by Python's zipfile, and the list naming it by digest.
    const std::string zip = dir.file("Comets.zip");
    const std::string command = "python3 " ICONMERE_REMOTE_TEST_DIR "/make_pack_zip.py " +
                                velmora_test::shell_quote(zip) + " iconlist Comets 1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::string archive = velmora_test::readFile(zip);
    // The path and the name differ on purpose in what they lead to: "Comets" with the base URL and
    // archive type gives /packs/Comets.zip, while "Comets pack" is what the table shows. The
    // digest is taken over the same bytes that the server hands out.
    ns::Dict entry{{"path", ns::Value(std::string("Comets"))},
                   {"version", ns::Value(std::uint64_t{1})},
                   {"name", ns::Value(std::string("Comets pack"))},
                   {"sha256", ns::Value(crypto::to_hex(crypto::sha256(archive.data(), archive.size())))}};
    ns::Dict list{{"com.kestrunelabs.iconmerepack", ns::Value(true)},
                  {"baseURLs", ns::Value(ns::Array{ns::Value(server.url("/packs/"))})},
                  {"archiveType", ns::Value(std::string("zip"))},
                  {"en", ns::Value(ns::Dict{{"packs", ns::Value(ns::Array{ns::Value(entry)})}})}};
    // The list is turned into bytes once, and those bytes are both signed and served. Writing the
    // plist a second time for serving could give different bytes, which the signature would not
    // match.
    const auto data = ns::dataFromPropertyList(ns::Value(list), ns::PropertyListFormat::XML);
    const std::string bytes(data->view());
    const auto signature = privateKey->sign(bytes.data(), bytes.size());
    {
        // The files are put in place after the server has started because the list contains the
        // server's own URL. Until then the handler answers 404.
        std::lock_guard lock(mutex);
        files["/resources/vl/mpack.plist"] = bytes;
        files["/resources/vl/mpack.plist.sig"] = std::string(reinterpret_cast<const char*>(signature->data()), signature->size());
        files["/packs/Comets.zip"] = archive;
    }

    KTDownloadManager::Environment downloadEnvironment;
    // The download manager is told that it is connected, so the test does not depend on the
    // network of the machine it runs on.
    downloadEnvironment.connected = [] { return true; };
    KTIconPackListEnvironment listEnvironment;
    listEnvironment.downloads = KTDownloadManager::create(downloadEnvironment);
    listEnvironment.cacheFolder = dir.file("cache");
    listEnvironment.languages = {"en"};

    // The steps of open() are repeated here because the list's URL and environment have to be set
    // between creating the page and giving it its item.
    auto page = VLToolViewController::create<VLSetIconViewController>(VLIconmereToolID);
    page->setPackManager(manager);
    page->setResourceFolder(resources.path());
    page->setMediaProvider(KTMediaTable::create());
    page->setPackListURL(server.url("/resources/vl/mpack.plist"));
    page->setPackListEnvironment(listEnvironment);
    page->setRepresentedObject(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(folder))));
    window.show(page->view());
    pages.push_back(page);

    // Rows are found by their text, since the remote pack can arrive at any time and move the
    // others. The result is -1 when no row matches, which the wait below uses as "not yet listed".
    auto rowOf = [&](const std::string& name) {
        for (int row = 0; row < page->packsTableView()->rowCount(); ++row)
            if (auto* item = page->packsTableView()->item(row, 0); item && item->text().toStdString() == name) return row;
        return -1;
    };
    ASSERT_TRUE(toolpage_test::runUntil([&] { return rowOf("Comets pack") >= 0; }, std::chrono::seconds(20)))
        << "the list's pack is never listed";
    EXPECT_EQ(page->selectedPack()->name(), "Drives") << "the first start still shows the drives";
    EXPECT_EQ(requests("/packs/Comets.zip"), 0) << "nothing is downloaded before the pack is chosen";

    page->packsTableView()->selectRow(rowOf("Comets pack"));
    EXPECT_EQ(page->selectedPack()->name(), "Comets pack");
    EXPECT_EQ(page->iconModel()->rowCount(), 0);
    EXPECT_TRUE(page->loadingLabelShown());
    velmora_test::saveScreenshots(*page->view(), "iconmere", "set-icon-remote-loading");

    // The wait asks for the name and for icons together, because the listed pack already has the
    // right name with no icons. The pointer is tested first, since the condition is also evaluated
    // while the packs are being exchanged.
    ASSERT_TRUE(toolpage_test::runUntil(
        [&] { return page->selectedPack() && page->selectedPack()->name() == "Comets pack" && page->iconModel()->rowCount() > 0; },
        std::chrono::seconds(20)))
        << "the pack never arrives";
    EXPECT_EQ(requests("/packs/Comets.zip"), 1);
    EXPECT_EQ(iconNames(*page), (std::vector<std::string>{"a"}));
    // The archive is unpacked into a folder named after the entry's path, "Comets", and not after
    // its display name.
    EXPECT_EQ(page->iconModel()->index(0).data(VLIconRecordModel::kURLRole).toString().toStdString(),
              dir.file("cache") + "/Comets/Icons/a.png");
    EXPECT_FALSE(page->loadingLabelShown());
    EXPECT_EQ(std::count_if(manager->begin(), manager->end(), [](const auto& p) { return p->name() == "Comets pack"; }), 1)
        << "the downloaded pack stands in for the listed one";

    // The page is released and its queued work finished before the cache folder, list key and
    // certificate file are reset. These are set through free functions and not on the page, so
    // they would otherwise carry over into later tests.
    pages.clear();
    toolpage_test::settle();
    KTSetIconPackCacheFolderForTesting("");
    KTSetIconPackListKeyForTesting(std::nullopt);
    ns::setURLSessionAdditionalCAFile("");
}

// The page's drop target: its drawing for a 200 x 120 view (read back from
// the rendered pixels), the folders it takes, and what a drop opens.
TEST_F(SetIconPage, TheDropTargetDrawsItsDashedFrameTakesOneFolderAndOpensIt)
{
    VLIconDragTargetView view;
    view.resize(200, 120);
    view.setColor(Qt::red);
    view.setBackgroundColor(Qt::white);
    // The frame is inset by 8 on every side, so 200 x 120 becomes 200 - 16 = 184 by 120 - 16 =
    // 104.
    EXPECT_EQ(VLIconDragTargetView::outlineRectForRect(QRectF(0, 0, 200, 120)), QRectF(8, 8, 184, 104));
    const QPen pen = VLIconDragTargetView::iconOutlinePen(Qt::red);
    EXPECT_EQ(pen.widthF(), 2.0);
    EXPECT_EQ(pen.dashPattern(), (QList<qreal>{5, 2})) << "10 painted, 4 not, in line widths";
    EXPECT_EQ(pen.dashOffset(), 1.0);
    QImage image(200, 120, QImage::Format_ARGB32);
    image.fill(Qt::black);
    view.render(&image);
    // The limits leave room for smoothed edges. The white background fails on green and blue, and
    // the black the picture was filled with fails on red, so neither counts as painted.
    auto reddish = [&](int x, int y) {
        const QColor c = image.pixelColor(x, y);
        return c.red() > 150 && c.green() < 110 && c.blue() < 110;
    };
    // Along the top edge, y = 8: painted and unpainted stretches alternate.
    int painted = 0, unpainted = 0;
    // The range from 20 to 179 keeps clear of the corners. With 10 pixels painted out of every 14,
    // about 114 of the 160 samples should be red and about 46 not; the limits of 60 and 20 allow
    // for blurred dash ends.
    for (int x = 20; x < 180; ++x) (reddish(x, 8) ? painted : unpainted)++;
    EXPECT_GT(painted, 60);
    EXPECT_GT(unpainted, 20);
    EXPECT_FALSE(reddish(4, 60)) << "nothing outside the inset";
    EXPECT_FALSE(reddish(100, 30)) << "no arrow";
    EXPECT_FALSE(reddish(100, 60)) << "no arrow";

    // Only folders, and a link to one is no folder.
    const std::string file = home.file("notes.txt");
    velmora_test::writeFile(file, "x");
    ASSERT_EQ(::symlink(folder.c_str(), home.file("link").c_str()), 0);
    const auto mime = fileURLs({folder, file, home.file("link")});
    EXPECT_EQ(view.readableItems(mime.get()), (QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(folder))}));

    // A drop opens the first folder as this tool's page; a volume root opens
    // nothing. (Run as root, the folder is given to another user: a folder
    // of root's outside root's home counts as a system file.)
    if (::geteuid() == 0) { ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0); }
    std::vector<QUrl> opened;
    // The opener is replaced by one that records the URL, so nothing is really opened. It refers
    // to a local vector and is therefore reset before the test returns.
    VLTransientPresentationManager::setURLOpener([&](const QUrl& url) { opened.push_back(url); });
    auto page = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(home.path()))));
    ASSERT_TRUE(page->dragTargetView());
    EXPECT_FALSE(page->dragTargetView()->acceptsMultipleItems());
    page->dragTargetReceivedDroppedItems(page->dragTargetView(), {QUrl::fromLocalFile("/")});
    // The event loop settles before the check, so an opening that was merely queued would be
    // noticed too.
    toolpage_test::settle();
    EXPECT_TRUE(opened.empty()) << "a mounted volume's root is left out";
    page->dragTargetReceivedDroppedItems(page->dragTargetView(),
                                         {QUrl::fromLocalFile(QString::fromStdString(folder)),
                                          QUrl::fromLocalFile(QString::fromStdString(home.file("link")))});
    toolpage_test::settle();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened.front().toLocalFile().toStdString(), folder);
    VLTransientPresentationManager::setURLOpener(nullptr);
    velmora_test::saveScreenshots(*page->dragTargetView(), "iconmere", "set-icon-drop-target");
}

// What the page shows as alerts, kept instead of shown.
class KeptAlerts : public ns::AlertPresenter {
public:
    struct Kept {
        std::string message, informative;
        std::vector<std::string> buttons;
        ns::AlertStyle style;
        QWidget* window;
    };
    // A modal alert returns at once with Cancel, so it cannot block the test, and it is not
    // recorded. An alert counted in kept therefore came as a sheet.
    long runModal(const ns::Alert&) override { return ns::kModalResponseCancel; }
    void beginSheet(const ns::Alert& alert, QWidget* window, std::function<void(long)> completion) override
    {
        // The sheet is recorded but its completion is not called, which leaves the alert open
        // until the test ends it. That makes it possible to look at the defaults before and after
        // the dismissal. Both vectors grow together, so equal positions belong to the same sheet.
        kept.push_back({alert.messageText(), alert.informativeText(), alert.buttonTitles(), alert.alertStyle(), window});
        completions.push_back(std::move(completion));
    }
    std::vector<Kept> kept;
    std::vector<std::function<void(long)>> completions;
};

// The offline prompt of a remote list: once, only when the list's host
// cannot be reached and the user has not been told before, and never
// without a list.
TEST_F(SetIconPage, TheOfflinePromptShowsOnceWhenTheListsHostCannotBeReached)
{
    auto alerts = std::make_shared<KeptAlerts>();
    auto previous = ns::setAlertPresenter(alerts);
    KTDownloadManager::Environment offline;
    offline.connected = [] { return false; };
    KTIconPackListEnvironment listEnvironment;
    listEnvironment.downloads = KTDownloadManager::create(offline);
    velmora_test::ScratchDir cache{"set-icon-offline"};
    listEnvironment.cacheFolder = cache.path();
    // The bus and kernel sources are switched off, so the given default route alone decides
    // whether a host counts as reachable. The flag is captured by value because the function is
    // called after useRoute has returned.
    auto useRoute = [](bool route) {
        reach::Target::Environment environment;
        environment.useSystemBus = false;
        environment.watchKernel = false;
        environment.defaultRoute = [route] { return std::optional<bool>(route); };
        KT::detail::set_reachability_environment(environment);
    };
    auto openWithList = [&](const std::string& list) {
        auto page = VLToolViewController::create<VLSetIconViewController>(VLIconmereToolID);
        // Each page gets a manager of its own and not the fixture's, so packs loaded for one case
        // do not carry over into the next.
        page->setPackManager(KTIconPackManager::make());
        page->setResourceFolder(resources.path());
        page->setMediaProvider(KTMediaTable::create());
        page->setPackListURL(list);
        page->setPackListEnvironment(listEnvironment);
        page->setRepresentedObject(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(folder))));
        window.show(page->view());
        pages.push_back(page);
        // The results of both waits are ignored. The second ends as soon as an alert is kept, and
        // where none is expected it runs its full 700 ms, so a late prompt still has time to
        // appear and fail the case.
        toolpage_test::runUntil([&] { return page->selectedPack() != nullptr; });
        // The answer comes from the low-priority queue.
        toolpage_test::runUntil([&] { return !alerts->kept.empty(); }, std::chrono::milliseconds(700));
        return page;
    };
    const std::string list = "https://icons.example/resources/vl/mpack.plist";
    // Each of the first three cases differs from the last in one condition: the route, the list or
    // the stored answer. Each of them alone must be enough to keep the prompt away.
    struct Case {
        const char* what;
        bool route;
        std::string list;
        bool seenBefore;
        bool shown;
    } cases[] = {
        {"online", true, list, false, false},
        {"without a list", false, "", false, false},
        {"told before", false, list, true, false},
        {"offline, the first time", false, list, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        useRoute(c.route);
        alerts->kept.clear();
        alerts->completions.clear();
        if (c.seenBefore) defaults()->setObject(kVLHasSeenInternetIconsAvailablePromptKey, true);
        else defaults()->removeObjectForKey(kVLHasSeenInternetIconsAvailablePromptKey);
        auto page = openWithList(c.list);
        ASSERT_EQ(alerts->kept.size(), c.shown ? 1u : 0u);
        if (!c.shown) continue;
        const auto& alert = alerts->kept.front();
        EXPECT_EQ(alert.message, "Please Connect to the Internet");
        EXPECT_EQ(alert.informative, "Many more icons are available once connected to the Internet.");
        EXPECT_EQ(alert.buttons, (std::vector<std::string>{"OK"}));
        EXPECT_EQ(alert.style, ns::AlertStyle::Informational);
        EXPECT_EQ(alert.window, page->view()->window());
        EXPECT_FALSE(defaults()->boolForKey(kVLHasSeenInternetIconsAvailablePromptKey, false)) << "not before it ends";
        // Calling the kept completion acts as the user pressing OK. The default is written at that
        // moment, so a prompt that is still open does not yet count as seen.
        alerts->completions.front()(ns::kAlertFirstButtonReturn);
        EXPECT_TRUE(defaults()->boolForKey(kVLHasSeenInternetIconsAvailablePromptKey, false));
        // Dismissed once, never again, even offline.
        alerts->kept.clear();
        // The route is still offline and the list is the same, so the stored default is the one
        // thing that can hold the prompt back this time.
        openWithList(list);
        EXPECT_TRUE(alerts->kept.empty());
    }
    // The reachability environment and the alert presenter apply beyond this page, so both are put
    // back for the tests that follow.
    KT::detail::set_reachability_environment(std::nullopt);
    ns::setAlertPresenter(previous);
}

// With the inline help showing, the button reads "Next", stays enabled
// and passes the help; it starts no task (which would remove the folder's
// icon with none selected).
TEST_F(SetIconPage, NextOnTheInlineHelpShowsThePageAndAppliesNothing)
{
    // SetUp has already loaded the setting with the help hidden, so the default is changed and
    // then reloaded before the page is created.
    defaults()->setObject(kVLHideAllInlineToolHelpKey, false);
    VLToolViewController::reloadHiddenToolHelp();
    auto page = open(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(folder))));
    ASSERT_TRUE(page->isHelpViewShowing());
    QAbstractButton* button = page->progressButton();
    ASSERT_TRUE(button);
    EXPECT_TRUE(button->isEnabled()) << "the help can be passed";
    page->progressButtonClicked(button);
    toolpage_test::settle();
    EXPECT_FALSE(page->isHelpViewShowing());
    EXPECT_FALSE(page->busy()) << "no task";
    // Once the help is gone, the same button follows the selection rule again: no icon is chosen
    // and the folder has none, so it is disabled.
    EXPECT_FALSE(button->isEnabled()) << "no icon chosen and none to remove";
    EXPECT_EQ(description(*page),
              "Please select an icon. To quickly set any folder icon, drag and drop the folder from the file manager "
              "onto an icon.");
}

} // namespace
