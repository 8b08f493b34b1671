/*
 * Builds and runs the main window: a sidebar of drives beside one page at a time, with the menus
 * around them. The page manager holds the pages; a change of current page comes back through its
 * change handler to showPresentation, which swaps the view in the window. Drives arrive as full
 * lists in setDevices, files as URLs handed to the item manager, whose notifications then add,
 * refresh or remove pages. Each page carries a represented object (a marker, a medium or a URL),
 * and that value is how it is found again. create() must run init before awakeFromNib, since
 * building the window already uses the manager that init makes.
 */
#include "app/mainwindow/main_window_controller.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QMimeData>
#include <QMimeDatabase>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <exception>

#include "app/application.h"
#include "app/fs_item_manager.h"
#include "app/main_menu.h"
#include "app/single_instance.h"
#include "app/mainwindow/disk_controller.h"
#include "app/mainwindow/main_window_themes.h"
#include "app/mainwindow/system_recovery_controller.h"
#include "app/mainwindow/toolbar_controller.h"
#include "app/presentation/content_layout_manager.h"
#include "app/presentation/disk_presentation.h"
#include "app/presentation/main_presentation.h"
#include "app/presentation/presentation_controller.h"
#include "app/presentation/presentation_manager.h"
#include "app/presentation/presentation_notifications.h"
#include "app/presentation/presentation_text.h"
#include "app/presentation/presentation_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/task_activity_controller.h"
#include "app/presentation/tool_page_support.h"
#include "app/presentation/tool_presentation.h"
#include "app/presentation/tool_presentation_history.h"
#include "app/presentation/vigilor_presentation.h"
#include "app/tool_selection.h"
#include "app/velmora_controller.h"
#include "base/foundation_extensions.h"
#include "base/utilities.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "tasks/media_rules.h"
#include "tasks/task.h"
#include "tasks/task_controller.h"
#include "tasks/tool_registry.h"
#include "trace/app_log.h"
#include "uikit/alert.h"
#include "uikit/image_manager.h"

namespace {

constexpr int kMinimumWidth = 960;
constexpr int kMinimumHeight = 600;
// Applies to files and folders separately, so Open Recent can show up to 20 entries.
constexpr std::size_t kRecentLimit = 10;
// These texts stay in English here because they are lookup keys; windowText translates them when
// the quit alert is built.
constexpr char kTextActive[] =
    "Velmora has active utilities. If you quit, the utilities will be canceled.";
constexpr char kTextQueued[] =
    "Velmora has utilities waiting to run. If you quit, the utilities will be canceled.";

QString windowMenuText(const char* english) { return VLLocalizedQString(english); }
std::string windowText(const char* english) { return ns::localized(english); }

// Pages are found by comparing represented objects, so adding a page and looking it up must both
// build the marker here to get the same kind of value.
QVariant pageMarker(const char* text) { return QVariant(QString::fromLatin1(text)); }

// Tries the bundle's own picture first, then the icon set on the application, then the desktop's
// icon theme. The file is checked for existence first because a QIcon made from a missing path
// would give no usable picture and would stop the fallbacks.
QIcon windowApplicationIcon()
{
    if (auto bundle = ns::Bundle::mainBundle()) {
        const QString path = QString::fromStdString(bundle->bundlePath() + "/Contents/Resources/Velmora.svg");
        if (QFileInfo::exists(path)) return QIcon(path);
    }
    if (!QApplication::windowIcon().isNull()) return QApplication::windowIcon();
    return QIcon::fromTheme(velmora::kVLApplicationBusName);
}

QImage windowApplicationIconImage(int side)
{
    return windowApplicationIcon().pixmap(side, side).toImage();
}

// Gives an empty string for a URL that is not a local file, which noteRecentDocument takes as
// nothing to record.
std::string windowPathOfFileURL(const std::string& url)
{
    const QUrl parsed(QString::fromStdString(url));
    return parsed.isLocalFile() ? parsed.toLocalFile().toStdString() : std::string();
}

} // namespace

// --- icon packs ------------------------------------------------------------------------------

void VLUseBundleMimeTypes(const std::string& resources)
{
    if (resources.empty()) return;
    const char* current = std::getenv("XDG_DATA_DIRS");
    // An unset or empty variable stands for the standard directories. They have to be written out
    // here, or setting the variable to the resources alone would hide the system's own MIME types.
    std::string dirs = current && *current ? current : "/usr/local/share:/usr/share";
    // The colons at both ends make the search match whole entries only. With "/opt/a/b" listed,
    // looking for ":/opt/a:" in ":/opt/a/b:" finds nothing, so "/opt/a" is still added; a second
    // call with the same folder changes nothing.
    const std::string padded = ":" + dirs + ":";
    if (padded.find(":" + resources + ":") != std::string::npos) return;
    // Goes in front because earlier directories take precedence. The change is made to the
    // environment of the whole process, so programs it starts later inherit it too.
    dirs = resources + ":" + dirs;
    ::setenv("XDG_DATA_DIRS", dirs.c_str(), 1);
}

bool VLIsIconPack(const std::string& path)
{
    QMimeDatabase database;
    // By name alone: a pack is a folder, which a look at the file would
    // call a folder and nothing more.
    const QString name = QFileInfo(QString::fromStdString(path)).fileName();
    // One name can match the patterns of several types; a single one that is the icon pack type or
    // derives from it is enough.
    for (const QMimeType& type : database.mimeTypesForFileName(name))
        if (type.name() == kVLIconPackMimeType || type.inherits(kVLIconPackMimeType)) return true;
    return false;
}

// --- the computer image and the selected-media proxy ---------------------------------------------

QImage VL4MainWindowController::computerImage()
{
    // Made once, on the first call, and shared by later ones. Pixmaps need a running QApplication,
    // so the first call must come after that exists.
    static const QImage image = [] {
        constexpr int kSide = 512;
        QImage made;
        const QIcon system = QIcon::fromTheme("computer");
        if (!system.isNull()) made = system.pixmap(kSide, kSide).toImage();
        // A theme without a computer icon, or one that yields no pixels, falls back to the
        // application's icon, which can itself be empty.
        if (made.isNull()) {
            KTLogWarning("NSImageNameComputer returned nil!");
            made = windowApplicationIconImage(kSide);
        }
        // An icon can come back smaller than asked for. The aspect ratio is kept, so a 256 by 128
        // picture becomes 512 by 256, not a square.
        if (!made.isNull() && made.size() != QSize(kSide, kSide))
            made = made.scaled(kSide, kSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
        return made;
    }();
    return image;
}

// One proxy for the whole process. selectedMedia() points it at the current choice each time it is
// called, so code holding the proxy sees the medium of the latest call.
KTMediaProxy& VL4MainWindowController::selectedMediaProxy()
{
    static KTMediaProxy proxy;
    return proxy;
}

// --- making -------------------------------------------------------------------------------------

std::shared_ptr<VL4MainWindowController> VL4MainWindowController::create() { return create(Environment()); }

std::shared_ptr<VL4MainWindowController> VL4MainWindowController::create(Environment environment)
{
    // The shared pointer must own the object before init runs: init and awakeFromNib call
    // weak_from_this(), which is empty inside the constructor.
    std::shared_ptr<VL4MainWindowController> controller(new VL4MainWindowController(std::move(environment)));
    controller->init();
    controller->awakeFromNib();
    return controller;
}

// Parts left out of the environment are replaced by the shared defaults and the shared item
// manager; the other hooks are tested where they are used.
VL4MainWindowController::VL4MainWindowController(Environment environment) : environment_(std::move(environment))
{
    defaults_ = environment_.defaults ? environment_.defaults : ns::UserDefaults::standardUserDefaults();
    items_ = environment_.items ? environment_.items : VLFSItemManager::sharedItemManager();
}

VL4MainWindowController::~VL4MainWindowController()
{
    *alive_ = false;
    // Observers go first, so that nothing posted during the teardown below reaches a
    // half-destroyed controller.
    auto& center = ns::NotificationCenter::defaultCenter();
    for (const auto& token : observers_) center.removeObserver(token);
    // Menus placed in the application's menu bar would stay behind there, so they are deleted one
    // by one. An Open Recent menu inside a File menu made here is not in this list, because it
    // goes with its parent.
    for (const auto& menu : menus_)
        if (menu) delete menu->menuAction(), delete menu.data();
    if (window_) {
        // The geometry is read from the live window, so this has to come before the delete.
        saveFrame();
        // The application's menu bar outlives the window.
        if (menuBar_ && !ownMenuBar_) menuBar_->setParent(nullptr);
        // A widget deletes its children. The page's view and the sidebar are taken out first,
        // because their controllers still refer to them after the window is gone.
        if (currentPresentation_.lock()) {
            if (auto page = currentPresentation_.lock(); page && page->isViewLoaded()) page->view()->setParent(nullptr);
        }
        if (QWidget* sidebar = sidebarView()) sidebar->setParent(nullptr);
        delete window_.data();
    }
    // Released only after their views have left the window.
    diskController_.reset();
    presentationMgr_.reset();
}

void VL4MainWindowController::init()
{
    // Fills the static picture now; the function registered below then hands out that same image
    // by name.
    computerImage();
    VLImageManager::registerNamedImage(kVLComputerImageName, [] { return computerImage(); });

    presentationMgr_ = std::make_shared<VLPresentationManager>();
    // The manager belongs to this controller and keeps the handler, so a strong pointer in it
    // would form a cycle and neither would ever be freed. The observers below hold the weak
    // pointer too.
    std::weak_ptr<VL4MainWindowController> weak = weak_from_this();
    // Only the second page, the one to show, matters here; showPresentation keeps its own record
    // of the one on screen.
    presentationMgr_->setChangeHandler([weak](const VLPresentationManager::Page&, const VLPresentationManager::Page& page) {
        if (auto self = weak.lock()) self->showPresentation(page);
    });

    auto& center = ns::NotificationCenter::defaultCenter();
    // A notification without the URL key gives an empty string, which fsItemWasAdded ignores.
    auto fileURLOf = [](const ns::Notification& n) { return n.userInfo().string(VLFSItemManagerItemURLKey).value_or(""); };
    // Naming items_ as the sender limits these observers to the item manager this controller uses.
    observers_.push_back(center.addObserver(VLFSItemManagerItemWasAddedNotification, items_.get(), nullptr,
                                            [weak, fileURLOf](const ns::Notification& n) {
                                                if (auto self = weak.lock()) self->fsItemWasAdded(fileURLOf(n));
                                            }));
    observers_.push_back(center.addObserver(VLFSItemManagerItemWasRemovedNotification, items_.get(), nullptr,
                                            [weak, fileURLOf](const ns::Notification& n) {
                                                if (auto self = weak.lock()) self->fsItemWasRemoved(fileURLOf(n));
                                            }));
    observers_.push_back(center.addObserver(VLFSItemIsNotAccesibleNotification, items_.get(), nullptr,
                                            [weak, fileURLOf](const ns::Notification& n) {
                                                if (auto self = weak.lock()) self->fsItemIsNotAccessible(fileURLOf(n));
                                            }));
}

// Order matters throughout: the themes come before the pages built with them, the root layout
// before any page is shown, and the menu bar before the history and the menus that use it.
void VL4MainWindowController::awakeFromNib()
{
    // The themes.
    const VLMainWindowThemes themes = VLMakeMainWindowThemes(VLNamedColors::fromBundle(ns::Bundle::mainBundle()));
    UITheme_ = themes.windowTheme;
    presentationTheme_ = themes.presentationTheme;
    KTUITheme::pushTheme(themes.defaultTheme);
    VLSetCurrentPresentationTheme(presentationTheme_);

    window_ = new QMainWindow;
    window_->setObjectName(kVLMainWindowFrameKey);
    window_->setWindowTitle("Velmora");
    window_->setAccessibleName("Velmora");
    window_->setWindowIcon(windowApplicationIcon());
    window_->setMinimumSize(kMinimumWidth, kMinimumHeight);
    // The size for a first start; a frame stored by saveFrame replaces it just below.
    window_->resize(1200, 760);
    if (auto frame = defaults_->dataForKey(kVLMainWindowFrameKey))
        window_->restoreGeometry(QByteArray(reinterpret_cast<const char*>(frame->bytes()), static_cast<int>(frame->length())));
    new VLMainWindowAppearanceWatch(presentationTheme_, window_);

    rootView_ = new QWidget;
    rootView_->setObjectName("root");
    auto* layout = new QHBoxLayout(rootView_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    window_->setCentralWidget(rootView_);
    window_->setAcceptDrops(true);
    // From here on drags, closing, moving and resizing of the window pass through eventFilter.
    window_->installEventFilter(this);
    VLContentLayoutManager::registerWindow(window_);

    // setMenuBar gives the window ownership of the bar. ownMenuBar_ records whether that may
    // stand: the destructor takes a bar from the environment out again before it deletes the
    // window.
    if (environment_.menuBar) {
        menuBar_ = environment_.menuBar;
    } else {
        menuBar_ = new QMenuBar;
        ownMenuBar_ = true;
    }
    window_->setMenuBar(menuBar_);
    initPresentations();

    // The markers are what selectToolWithID later compares to bring up these two pages by name.
    addPresentation(VLMainPresentation::kName, pageMarker(velmora::kVLMainPageMarker));
    // Takes away the application icon that addPresentation has just set, so this page has none.
    if (auto monitor = addPresentation(VLVigilorPresentation::kName, pageMarker(velmora::kVLMonitorPageMarker)))
        if (auto* chrome = monitor->presentationView()) chrome->setIcon(QImage());

    makeDiskController();
    VL4MainWindowToolbarController::attachToolbarToWindow(window_);
    buildMenus();
    // Comes last, because showing a page needs the root layout, and the sidebar should already
    // stand to its left.
    homePresentation();
}

void VL4MainWindowController::initPresentations()
{
    // The returned object is not kept: later calls reach it through sharedPresentationHistory().
    // Both the manager and the menu bar must exist by now.
    VLToolPresentationHistoryManager::sharedPresentationHistoryWithPresentationManager(presentationMgr_, menuBar_);
}

void VL4MainWindowController::makeDiskController()
{
    diskController_ = VL4MainWindowDiskController::diskControllerWithPresentationManager(presentationMgr_, UITheme_);
    QWidget* sidebar = diskController_ ? diskController_->view() : nullptr;
    if (!sidebar) return;
    // Taken from the minimum width, not the current one, so it stays the same however wide the
    // window is: floor(0.2 * 960) = 192 pixels.
    sidebar->setFixedWidth(static_cast<int>(std::floor(0.2 * window_->minimumWidth())));
    // Index 0 keeps the sidebar at the left edge. Pages are appended after it with a stretch of 1
    // and take the remaining width.
    static_cast<QHBoxLayout*>(rootView_->layout())->insertWidget(0, sidebar);
}

QWidget* VL4MainWindowController::sidebarView() const
{
    return diskController_ ? diskController_->view() : nullptr;
}

void VL4MainWindowController::buildMenus()
{
    // The Help menu is recognised by its tag, since its title changes with the language. New menus
    // are inserted before it, so Help stays last.
    QMenu* help = nullptr;
    for (QAction* action : menuBar_->actions())
        if (action->property("tag").toInt() == velmora::kVLHelpMenuTag) help = action->menu();
    auto addMenu = [&](const char* title, int tag) {
        auto* menu = new QMenu(windowMenuText(title), menuBar_);
        // The object name keeps the English title, so the menu can be found under the same name in
        // every language.
        menu->setObjectName(title);
        menu->setAccessibleName(windowMenuText(title));
        menu->menuAction()->setProperty("tag", tag);
        if (help)
            menuBar_->insertMenu(help->menuAction(), menu);
        else
            menuBar_->addMenu(menu);
        menus_.push_back(menu);
        return menu;
    };
    std::weak_ptr<VL4MainWindowController> weak = weak_from_this();

    // The application's File menu when its menu bar has one: Open Recent
    // follows its Open item.
    QMenu* file = nullptr;
    for (QAction* action : menuBar_->actions())
        if (action->property("tag").toInt() == velmora::kVLFileMenuTag && action->menu()) file = action->menu();
    if (file) {
        recentMenu_ = new QMenu(windowMenuText("Open Recent"), file);
        // insertMenu places the menu before the given action. With Open, Close, Quit, the item
        // after Open is Close, so Open Recent lands between the two. If Open is last or not found,
        // this stays null and the menu goes to the end.
        QAction* after = nullptr;
        const auto items = file->actions();
        for (int i = 0; i < items.size(); ++i)
            if (items[i]->property("tag").toInt() == velmora::kVLOpenItemTag && i + 1 < items.size()) after = items[i + 1];
        file->insertMenu(after, recentMenu_);
        // Only the submenu is listed for deletion, because this File menu belongs to the
        // application. In the other branch addMenu lists the whole File menu.
        menus_.push_back(recentMenu_.data());
    } else {
        file = addMenu("File", velmora::kVLFileMenuTag);
        recentMenu_ = file->addMenu(windowMenuText("Open Recent"));
    }
    recentMenu_->setObjectName("Open Recent");
    recentMenu_->setAccessibleName(windowMenuText("Open Recent"));
    // Works only once recentMenu_ is set, which both branches above have done.
    rebuildRecentMenu();

    QMenu* view = addMenu("View", kVLViewMenuTag);
    // A hook in the environment overrides the system check. On a limited system no action is made,
    // and toggleFullScreen then returns at once.
    if (!(environment_.limitedSystem ? environment_.limitedSystem() : VLLimitedSystem())) {
        fullScreen_ = view->addAction(windowMenuText("Full Screen"));
        fullScreen_->setObjectName("Full Screen");
        fullScreen_->setShortcut(QKeySequence(Qt::Key_F11));
        fullScreen_->setCheckable(true);
        // The shortcut works while the menu bar is hidden (full screen).
        window_->addAction(fullScreen_);
        QObject::connect(fullScreen_, &QAction::triggered, this, [weak] {
            if (auto self = weak.lock()) self->toggleFullScreen();
        });
    }

    QMenu* windows = addMenu("Window", 160);
    if (auto* activity = VLTaskActivityController::sharedActivityController()) {
        if (QAction* item = activity->windowMenuAction()) {
            windows->addAction(item);
            // Added to the window as well, for the same reason as Full Screen above.
            window_->addAction(item);
        }
    }
}

void VL4MainWindowController::rebuildRecentMenu()
{
    // An item can be added after init has set up the observers but before buildMenus has run.
    // There is nothing to fill then, and buildMenus calls this again.
    if (!recentMenu_) return;
    recentMenu_->clear();
    std::weak_ptr<VL4MainWindowController> weak = weak_from_this();
    const auto recent = recentDocuments();
    for (const auto& path : recent) {
        // A path that ends in a slash, such as "/media/usb/", has no file name, so the whole path
        // is shown in its place.
        const QString text = QFileInfo(QString::fromStdString(path)).fileName();
        QAction* item = recentMenu_->addAction(text.isEmpty() ? QString::fromStdString(path) : text);
        item->setToolTip(QString::fromStdString(path));
        item->setData(QString::fromStdString(path));
        // Captures the path by value, because the list it came from is gone when the item is
        // chosen.
        QObject::connect(item, &QAction::triggered, this, [weak, path] {
            if (auto self = weak.lock()) self->openFiles({path});
        });
    }
    recentMenu_->addSeparator();
    QAction* clear = recentMenu_->addAction(windowMenuText("Clear Menu"));
    clear->setObjectName("Clear Menu");
    clear->setEnabled(!recent.empty());
    QObject::connect(clear, &QAction::triggered, this, [weak] {
        if (auto self = weak.lock()) self->clearRecentDocuments();
    });
}

// Stores Qt's own geometry bytes under the key that awakeFromNib reads back. It runs for moves,
// resizes and hiding as well as on destruction, so the stored frame follows the window while it is
// in use.
void VL4MainWindowController::saveFrame()
{
    if (!window_) return;
    const QByteArray frame = window_->saveGeometry();
    defaults_->setObject(kVLMainWindowFrameKey,
                         ns::Value(ns::Data(std::vector<std::uint8_t>(frame.begin(), frame.end()))));
    (void)defaults_->synchronize();
}

// --- pages -------------------------------------------------------------------------------------

std::shared_ptr<VLPresentationController> VL4MainWindowController::addPresentation(const std::string& name,
                                                                                  const QVariant& object)
{
    // The rectangle is just a starting size, as the layout resizes the view once it is shown. An
    // unknown name yields null, which callers must expect.
    auto page = VLPresentationController::presentationWithName(name, QRect(0, 0, 800, 600), presentationTheme_);
    if (!page) {
        VLLog(1, "No page class is registered as %s", name.c_str());
        return nullptr;
    }
    // Set before the manager gets the page, so that it can be found by its object from the moment
    // it is listed.
    page->setRepresentedObject(object);
    if (auto* chrome = page->presentationView()) {
        chrome->setIcon(windowApplicationIconImage(VLPresentationView::kIconSide));
        chrome->setTitleHidden(true);
        chrome->setStringHidden(true);
    }
    presentationMgr_->addPresentation(page);
    return page;
}

// Keeps an observer's exception from cutting the caller short: showPresentation must still swap
// the views after its first post. The place number tells the posts apart in the log. Exceptions
// not derived from std::exception still pass through.
void VL4MainWindowController::guardedPost(unsigned place, const std::function<void()>& post)
{
    try {
        post();
    } catch (const std::exception& e) {
        std::string stack;
        // Collected in the handler, after the stack has unwound, so it shows the way to this call
        // and not the spot that threw.
        for (const auto& line : NSException::kt_formattedCallStackReturnAddresses(KT::call_stack_return_addresses())) stack += line + "\n";
        KTLogError("Exception @ %u: %s Backtrace: %s", place, e.what(), stack.c_str());
    }
}

void VL4MainWindowController::showPresentation(const std::shared_ptr<VLPresentationController>& page)
{
    auto& center = ns::NotificationCenter::defaultCenter();
    // Posted while currentPresentation_ still names the old page, so an observer asking for
    // selectedMedia() gets the old choice; after the second post it gets the new one.
    guardedPost(1, [&] { center.post(VLDiskPresentationWillChangeSelectedMediaNotification); });
    auto* layout = static_cast<QHBoxLayout*>(rootView_->layout());
    // The old view is taken out of the window but not deleted, since its page may be shown again.
    // Showing the same page twice leaves its view in place.
    if (auto previous = currentPresentation_.lock(); previous && previous != page && previous->isViewLoaded()) {
        QWidget* old = previous->view();
        layout->removeWidget(old);
        old->hide();
        old->setParent(nullptr);
    }
    // Held weakly: the page's life is up to the manager, and a page that has gone reads as null
    // here.
    currentPresentation_ = page;
    if (page) {
        QWidget* view = page->view();
        // A view already in the window is not added to the layout a second time.
        if (view->parentWidget() != rootView_) {
            view->setParent(rootView_);
            layout->addWidget(view, 1);
        }
        view->show();
    }
    guardedPost(2, [&] { center.post(VLDiskPresentationDidChangeSelectedMediaNotification); });
}

// These three only move the manager's position; the view changes when the manager calls the change
// handler.
void VL4MainWindowController::pushPresentation() { presentationMgr_->next(); }
void VL4MainWindowController::popPresentation() { presentationMgr_->previous(); }
void VL4MainWindowController::homePresentation() { presentationMgr_->first(); }

// Gives the first page with an equal object, or null. A page whose object was cleared by
// removePage no longer matches.
std::shared_ptr<VLPresentationController> VL4MainWindowController::presentationWithObject(const QVariant& object) const
{
    for (const auto& page : presentationMgr_->allPresentations())
        if (page->representedObject().isValid() && VLObjectsEqual(page->representedObject(), object)) return page;
    return nullptr;
}

void VL4MainWindowController::removePage(const std::shared_ptr<VLPresentationController>& page)
{
    // Null is accepted so that callers can pass the result of a lookup directly.
    if (!page) return;
    // Taken from the manager first, which may move on to another page and so have showPresentation
    // detach this view.
    presentationMgr_->removePresentation(page);
    page->setRepresentedObject(QVariant());
    // A view still on screen is left alone here; showPresentation takes it out when the next page
    // comes.
    if (page->isViewLoaded() && currentPresentation_.lock() != page) page->view()->setParent(nullptr);
}

void VL4MainWindowController::selectPresentation(const std::shared_ptr<VLPresentationController>& page,
                                                 const std::string& toolID, const QVariant& item, bool autoRun,
                                                 bool fromOutside)
{
    if (!page) return;
    // The page becomes current before a tool is chosen or started on it. Pages without tools fail
    // the cast below and are just shown.
    presentationMgr_->setCurrent(page);
    if (auto* tools = dynamic_cast<VLToolPresentationController*>(page.get())) {
        if (autoRun)
            tools->selectAndRunTool(toolID, item, fromOutside);
        else
            tools->setSelectedTool(toolID);
    }
}

// --- media ---------------------------------------------------------------------------------------

void VL4MainWindowController::setDevices(const KTMediaList& devices)
{
    // The argument is the complete list, not a change to it. With A and B known and B, C, C coming
    // in, the new list is B, C: C gets a page and A loses its own. On the first call the old list
    // is empty, so every drive counts as added.
    const KTMediaList old = knownDisks_.value_or(KTMediaList{});
    // Compares by value as well as by pointer, so a drive reported again through a new object
    // keeps its page.
    auto contains = [](const KTMediaList& list, const KTMediaRef& m) {
        for (const auto& other : list)
            if (other == m || (other && m && other->isEqual(*m))) return true;
        return false;
    };
    KTMediaList known;
    for (const auto& disk : devices)
        if (disk && !contains(known, disk)) known.push_back(disk);
    // Stored before pages come and go, so anything asking for the known controllers meanwhile
    // works from the new list.
    knownDisks_ = known;

    KTMediaList added, removed;
    for (const auto& disk : known)
        if (!contains(old, disk)) added.push_back(disk);
    for (const auto& disk : old)
        if (!contains(known, disk)) removed.push_back(disk);
    // Only the newcomers are sorted; pages already there keep their places.
    std::sort(added.begin(), added.end(), KTMediaDisplayOrder());
    for (const auto& disk : added) addPresentation(VLDiskPresentation::kName, VLRepresentedObject(disk));
    for (const auto& disk : removed) removePage(presentationWithObject(VLRepresentedObject(disk)));
    // Handled after the pages are added, so a drive that has just appeared can be found. If it is
    // still absent and the time is not up, the request stays for the next list.
    if (pendingSelection_) {
        // There is no timer: the limit is checked only when a list arrives, so a late request is
        // dropped at that point rather than acted on.
        if (std::chrono::steady_clock::now() > pendingSelection_->until) {
            VLLog(15, "T-selection of %s dropped: its drive was not listed in time.",
                  pendingSelection_->media->bsdName().c_str());
            pendingSelection_.reset();
        } else if (auto page = presentationMgr_->presentationWithMedia(pendingSelection_->media)) {
            // A copy is needed because the reset destroys the held request, and it comes before
            // the selection, which may start a tool and lead back to a new request.
            const PendingSelection held = *pendingSelection_;
            pendingSelection_.reset();
            selectPresentation(page, held.toolID, VLRepresentedObject(held.media), held.autoRun, held.fromOutside);
        }
    }

    // Sent last, when the pages already match the list. The shared copy stays valid for observers
    // even if knownDisks_ changes.
    auto list = std::make_shared<KTMediaList>(known);
    guardedPost(3, [&] { ns::NotificationCenter::defaultCenter().post(VL4UIControllerDidUpdateKnownDisksNotification, list); });
}

void VL4MainWindowController::volumeInfoDidChange(const KTMediaRef& volume)
{
    if (!volume) return;
    // Volumes have no page of their own here. The page is looked up by the direct parent and,
    // failing that, by the progenitor, for volumes nested more deeply.
    auto page = presentationWithObject(VLRepresentedObject(volume->parent()));
    if (!page) page = presentationWithObject(VLRepresentedObject(volume->progenitor()));
    if (page) page->update();
    updateOverview();
}

void VL4MainWindowController::deviceInfoDidChange(const KTMediaRef& disk)
{
    // Without a disk no single page is refreshed, but the overview still is.
    if (auto page = disk ? presentationWithObject(VLRepresentedObject(disk)) : nullptr) page->update();
    updateOverview();
}

void VL4MainWindowController::updateOverview()
{
    // The overview sums every drive's volumes: a volume's sizes arrive after
    // the drive itself, and the overview would otherwise keep the first,
    // empty, figures until the next drive comes or goes.
    if (auto overview = presentationWithObject(pageMarker(velmora::kVLMainPageMarker))) overview->update();
}

void VL4MainWindowController::allMediaInfoDidChange()
{
    for (const auto& page : presentationMgr_->allPresentations()) page->update();
}

std::vector<std::shared_ptr<VLTaskController>> VL4MainWindowController::knownTaskControllers() const
{
    const KTMediaList known = knownDisks_.value_or(KTMediaList{});
    return VLMediaRules::sharedItemControllersUsingKnownMedia(known);
}

// Waiting tasks count as well as active ones, just as they do when quitting.
bool VL4MainWindowController::isToolRunning() const
{
    for (const auto& controller : knownTaskControllers())
        if (controller && !controller->tasks().empty()) return true;
    return false;
}

bool VL4MainWindowController::currentToolCanSave() const
{
    auto page = currentPresentation_.lock();
    auto* tools = dynamic_cast<VLToolPresentationController*>(page.get());
    if (!tools) return false;
    const auto tool = tools->selectedTool();
    // The answer is a single bit, the highest of the 32, in the tool's abilities. A page without
    // tools, or with none chosen, answers false.
    return tool && (VLToolRegistry::abilitiesOfTool(*tool) & 0x80000000u);
}

KTMediaRef VL4MainWindowController::selectedMedia() const
{
    KTMediaProxy& proxy = selectedMediaProxy();
    // Cleared first, so that the shared proxy does not go on naming an earlier medium when the
    // current page is not a disk page or has nothing selected.
    proxy.setProxiedObject(nullptr);
    auto page = std::dynamic_pointer_cast<VLDiskPresentation>(currentPresentation_.lock());
    KTMediaRef media = page ? page->selectedMedia() : nullptr;
    if (!media) return nullptr;
    proxy.setProxiedObject(media);
    return proxy.proxiedObject();
}

bool VL4MainWindowController::selectedMediaCanMount() const
{
    const KTMediaRef media = selectedMedia();
    // Root and hidden HFS media are ruled out whatever canMount() would say.
    if (!media || media->isRoot() || media->isHiddenHFS()) return false;
    return media->canMount();
}

bool VL4MainWindowController::selectedMediaIsMounted() const
{
    const KTMediaRef media = selectedMedia();
    return media && media->isMounted();
}

std::optional<bool> VL4MainWindowController::filterNonUserDevices() const
{
    // Read anew on each call and false when the setting is absent, so the optional returned here
    // has a value.
    return defaults_->boolForKey("SuppressNonUserDrives", false);
}

// --- files and tools ---------------------------------------------------------------------------------

void VL4MainWindowController::openFiles(const std::vector<std::string>& paths)
{
    std::vector<QUrl> urls;
    for (const auto& path : paths) {
        if (path.empty()) continue;
        const QUrl url = QUrl::fromLocalFile(QString::fromStdString(path));
        if (!url.isValid()) continue;
        // Relative paths are resolved against the working directory and dots removed: in /home/u,
        // "a/../b.img" becomes /home/u/b.img. Different spellings of one path thus give one URL,
        // which matters because pages are matched by URL.
        urls.push_back(QUrl::fromLocalFile(QFileInfo(url.toLocalFile()).absoluteFilePath()).adjusted(QUrl::NormalizePathSegments));
    }
    openURLs(urls);
}

void VL4MainWindowController::openURLs(const std::vector<QUrl>& urls)
{
    for (const auto& url : urls) {
        // Icon packs are passed over without a page; other URLs go to the item manager, and their
        // pages appear when its notification reaches fsItemWasAdded.
        if (url.isLocalFile() && VLIsIconPack(url.toLocalFile().toStdString())) continue;
        // Fully encoded, so a space travels as %20 and parses back to the same URL in the
        // notification handlers.
        items_->addItem(url.toString(QUrl::FullyEncoded).toStdString());
    }
}

void VL4MainWindowController::selectToolWithID(const std::string& toolID, const KTMediaRef& media, bool autoRun,
                                               bool fromOutside)
{
    if (!media) return;
    // A new request replaces one still waiting, so at most one is held at a time.
    pendingSelection_.reset();
    auto page = presentationMgr_->presentationWithMedia(media);
    if (!page) {
        VLLog(15, "T-selection of %s held until its drive is listed.", media->bsdName().c_str());
        // setDevices picks this up when the drive gets its page, or drops it once the limit has
        // passed.
        pendingSelection_ = PendingSelection{toolID, media, autoRun, fromOutside,
                                             std::chrono::steady_clock::now() + kPendingSelectionLimit};
        return;
    }
    selectPresentation(page, toolID, VLRepresentedObject(media), autoRun, fromOutside);
}

void VL4MainWindowController::selectToolWithID(const std::string& toolID, const std::vector<std::string>& items,
                                               bool autoRun, bool fromOutside)
{
    if (items.empty()) {
        VLLog(15, "Invalid T-selection item count.");
        return;
    }
    // Choosing an item by hand also cancels a selection waiting for a drive, which could otherwise
    // pull the user away later.
    pendingSelection_.reset();
    // Only the first item counts. It is either one of the two page markers or a file path.
    const std::string& first = items.front();
    if (first == velmora::kVLMainPageMarker || first == velmora::kVLMonitorPageMarker) {
        if (auto page = presentationWithObject(pageMarker(first.c_str()))) presentationMgr_->setCurrent(page);
        return;
    }
    const QUrl url = QUrl::fromLocalFile(QString::fromStdString(first));
    const QVariant object = VLRepresentedObject(url);
    // If no page exists for the path the lookup gives null, and selectPresentation then does
    // nothing.
    selectPresentation(presentationWithObject(object), toolID, object, autoRun, fromOutside);
}

// --- the window ----------------------------------------------------------------------------------------

QWidget* VL4MainWindowController::window() const { return window_; }

void VL4MainWindowController::showWindow()
{
    if (!window_) return;
    // show() alone does not bring an already visible window to the front, hence the raise and the
    // activation.
    window_->show();
    window_->raise();
    window_->activateWindow();
    if (auto* activity = VLTaskActivityController::sharedActivityController())
        activity->restoreAfterMainWindowShown(window_);
}

velmora::VLTerminateReply VL4MainWindowController::applicationShouldTerminate(std::function<void(bool quit)> reply)
{
    const char* text = nullptr;
    for (const auto& controller : knownTaskControllers()) {
        if (!controller || controller->tasks().empty()) continue;
        // The first controller that has tasks decides the wording: waiting only, or active.
        text = controller->activeTasks().empty() ? kTextQueued : kTextActive;
        break;
    }
    // With nothing to cancel the answer is given at once and reply is never called. Otherwise the
    // caller gets "later" and must wait for reply.
    if (!text) return velmora::VLTerminateReply::now;
    auto alert = ns::Alert::create();
    alert->setAlertStyle(ns::AlertStyle::Warning);
    alert->setMessageText(windowText("Quit Velmora?"));
    alert->setInformativeText(windowText(text));
    alert->addButtonWithTitle(windowText("Continue"));
    alert->addButtonWithTitle(windowText("Quit"));
    KTAlert::create()->beginAlert(alert, [reply = std::move(reply)](long response) {
        // Quit is the second button added, so any other response, including Continue, means stay.
        if (reply) reply(response == ns::kAlertSecondButtonReturn);
    });
    return velmora::VLTerminateReply::later;
}

bool VL4MainWindowController::windowShouldClose()
{
    std::weak_ptr<VL4MainWindowController> weak = weak_from_this();
    // Asked from the main queue, after the close event has been dealt with, because the alert
    // waits for its answer. By then the controller may be gone, which the weak pointer shows.
    ns::mainQueue().async([weak] {
        auto self = weak.lock();
        if (!self) return;
        const long answer = KTGUIApplication::alertWithMessage(
            windowText("Quit Velmora?"), windowText("Closing this window will quit Velmora."),
            windowText("Continue"), windowText("Quit"), std::nullopt);
        if (answer == ns::kAlertFirstButtonReturn) return;
        // Looks for the Quit item in the application menu, by tag and action name rather than by
        // title, so that quitting here takes the same path as choosing it there.
        QAction* sender = nullptr;
        if (self->menuBar_) {
            for (QAction* action : self->menuBar_->actions()) {
                if (action->property("tag").toInt() != velmora::kVLApplicationMenuTag || !action->menu()) continue;
                for (QAction* item : action->menu()->actions())
                    if (item->property(velmora::kVLMenuActionProperty).toString() == velmora::kVLTerminateAction) {
                        sender = item;
                        break;
                    }
                break;
            }
        }
        // The environment's hook comes first and gets the item, which can be null; then the item
        // itself is triggered; the application is told directly only when there is neither.
        if (self->environment_.terminate)
            self->environment_.terminate(sender);
        else if (sender)
            sender->trigger();
        else if (auto app = KTApplication::sharedApplication())
            app->terminate();
    });
    // The window never closes by itself; it goes away only when the application quits.
    return false;
}

void VL4MainWindowController::windowWillBeginSheet()
{
    // Turns page history off while a sheet is open. windowDidEndSheet must follow, or navigation
    // stays disabled.
    if (auto history = VLToolPresentationHistoryManager::sharedPresentationHistory()) history->setNavigationEnabled(false);
}

void VL4MainWindowController::windowDidEndSheet()
{
    if (auto history = VLToolPresentationHistoryManager::sharedPresentationHistory()) history->setNavigationEnabled(true);
}

void VL4MainWindowController::deleteBackward()
{
    if (diskController_) diskController_->deleteBackward();
}

void VL4MainWindowController::saveDocument()
{
    if (auto page = std::dynamic_pointer_cast<VLToolPresentation>(currentPresentation_.lock())) page->saveDocument();
}

bool VL4MainWindowController::performDragOperation(const QList<QUrl>& urls)
{
    std::vector<std::string> paths;
    // Remote URLs in a mixed drop are left out; the drop is refused only when no local file
    // remains.
    for (const QUrl& url : urls)
        if (url.isLocalFile() && !url.toLocalFile().isEmpty()) paths.push_back(url.toLocalFile().toStdString());
    if (paths.empty()) return false;
    std::weak_ptr<VL4MainWindowController> weak = weak_from_this();
    // Opening waits for the next turn of the event loop, so the drop is answered before any file
    // work starts.
    QTimer::singleShot(0, this, [weak, paths] {
        if (auto self = weak.lock()) self->openDraggedURLs(paths);
    });
    return true;
}

void VL4MainWindowController::openDraggedURLs(const std::vector<std::string>& paths)
{
    if (environment_.openDroppedFiles)
        environment_.openDroppedFiles(paths);
    else
        openFiles(paths);
}

void VL4MainWindowController::toggleFullScreen()
{
    if (!window_ || !fullScreen_) return;
    if (window_->isFullScreen())
        window_->showNormal();
    else
        window_->showFullScreen();
    // A click has already flipped the check mark, so it is set again from what the window really
    // did.
    fullScreen_->setChecked(window_->isFullScreen());
}

std::vector<std::string> VL4MainWindowController::recentDocuments() const
{
    std::vector<std::string> recent;
    // Files come first, then folders, each newest first as noteRecentDocument stores them. Entries
    // that are not strings are skipped.
    for (const char* key : {kVLRecentFilesKey, kVLRecentFoldersKey})
        if (auto list = defaults_->arrayForKey(key))
            for (const auto& value : *list)
                if (auto path = value.string()) recent.push_back(*path);
    return recent;
}

void VL4MainWindowController::noteRecentDocument(const std::string& path)
{
    if (path.empty()) return;
    // A path that no longer exists is not a directory, so it is filed under files.
    const bool folder = QFileInfo(QString::fromStdString(path)).isDir();
    const char* key = folder ? kVLRecentFoldersKey : kVLRecentFilesKey;
    ns::Array list;
    // The new path leads and its older copy is dropped: noting b in a, b, c gives b, a, c. With
    // ten entries stored, a new one pushes out the oldest.
    list.push_back(ns::Value(path));
    if (auto old = defaults_->arrayForKey(key))
        for (const auto& value : *old)
            if (auto p = value.string(); p && *p != path && list.size() < kRecentLimit) list.push_back(value);
    defaults_->setObject(key, ns::Value(std::move(list)));
    (void)defaults_->synchronize();
    rebuildRecentMenu();
}

void VL4MainWindowController::clearRecentDocuments()
{
    // The menu shows both lists together, so clearing it has to remove both.
    defaults_->removeObjectForKey(kVLRecentFilesKey);
    defaults_->removeObjectForKey(kVLRecentFoldersKey);
    (void)defaults_->synchronize();
    rebuildRecentMenu();
}

bool VL4MainWindowController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != window_) return QObject::eventFilter(watched, event);
    switch (event->type()) {
    // Accepted whatever is being dragged; the content is judged only on the drop.
    case QEvent::DragEnter: {
        auto* drag = static_cast<QDragEnterEvent*>(event);
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        return true;
    }
    case QEvent::DragMove: {
        auto* drag = static_cast<QDragMoveEvent*>(event);
        drag->setDropAction(Qt::CopyAction);
        drag->accept();
        return true;
    }
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        const QMimeData* data = drop->mimeData();
        // Evaluated left to right: the files are queued for opening only if the data holds URLs,
        // and the drop is accepted only if some were local.
        const bool taken = data && data->hasUrls() && performDragOperation(data->urls());
        if (taken) {
            drop->setDropAction(Qt::CopyAction);
            drop->accept();
        } else {
            drop->ignore();
        }
        return true;
    }
    case QEvent::Close: {
        // While the application shuts down the close goes through; asking again then would hold up
        // the exit.
        if (QCoreApplication::closingDown()) return false;
        // Ignored and consumed, so the window stays open while windowShouldClose asks the user.
        event->ignore();
        windowShouldClose();
        return true;
    }
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Hide:
        // The event then goes on as usual; saving only looks at it.
        saveFrame();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

// --- file items ------------------------------------------------------------------------------------------

void VL4MainWindowController::fsItemWasAdded(const std::string& url)
{
    if (url.empty()) return;
    // A URL that is not a local file gives an empty path here, so it gets a page but no recent
    // entry.
    noteRecentDocument(windowPathOfFileURL(url));
    auto page = addPresentation(VLFSObjectPresentation::kName, VLRepresentedObject(QUrl(QString::fromStdString(url))));
    // Only the first page of a batch is brought forward. For three files opened together, the
    // first sets the counter to 1 and queues the switch, and the other two return here.
    if (!page || newPageCounter_ != 0) return;
    newPageCounter_ = 1;
    std::weak_ptr<VL4MainWindowController> weak = weak_from_this();
    std::weak_ptr<VLPresentationController> weakPage = page;
    ns::mainQueue().async([weak, weakPage] {
        auto self = weak.lock();
        if (!self) return;
        // Lowered before the page is checked, because the page may have been removed meanwhile;
        // otherwise the counter would stay at 1 and no later page would be selected.
        --self->newPageCounter_;
        if (auto p = weakPage.lock()) self->presentationMgr_->setCurrent(p);
    });
}

void VL4MainWindowController::fsItemWasRemoved(const std::string& url)
{
    // A URL without a page gives null, which removePage ignores.
    removePage(presentationWithObject(VLRepresentedObject(QUrl(QString::fromStdString(url)))));
}

void VL4MainWindowController::fsItemIsNotAccessible(const std::string& url)
{
    // The page stays and is only refreshed, so it can show the new state of its item.
    if (auto page = presentationWithObject(VLRepresentedObject(QUrl(QString::fromStdString(url))))) page->update();
}

// --- the hosts' parts ---------------------------------------------------------------------------------------

void VL4MainWindowController::presentAlert(const VLMediaAlert& alert, std::function<void(int)> done)
{
    auto shown = ns::Alert::create();
    shown->setAlertStyle(ns::AlertStyle::Warning);
    shown->setMessageText(alert.title);
    shown->setInformativeText(alert.message);
    for (const auto& button : alert.buttons) shown->addButtonWithTitle(button);
    // An alert described without buttons still gets one, so that the user can answer it.
    if (alert.buttons.empty()) shown->addButtonWithTitle(windowText("OK"));
    // Tracks the controller's life: an answer that comes after its destruction is dropped, since
    // done may refer to things that went with it.
    std::weak_ptr<bool> alive = alive_;
    KTAlert::create()->beginAlert(shown, [alive, done = std::move(done)](long response) {
        if (done && !alive.expired()) done(static_cast<int>(response));
    });
}

void VL4MainWindowController::sendToolSelection(const ns::Dict& selection)
{
    velmora::VLApplication::sendToolSelection(selection);
}

bool VL4MainWindowController::launchComplete() const
{
    auto app = KTApplication::sharedApplication();
    // Without an application object there is no launch to wait for, so this counts as complete.
    return !app || app->launchComplete();
}

long VL4MainWindowController::alert(const std::string& message, const std::string& informativeText,
                                    const std::string& firstButton, const std::optional<std::string>& secondButton)
{
    return KTGUIApplication::alertWithMessage(message, informativeText, firstButton, secondButton, std::nullopt);
}

void VL4MainWindowController::chooseIgnivaneVolume(std::function<void(std::optional<VLRestartVolume>)> completion)
{
    // A hook takes over the whole choice, completion included, so the completion is handed to
    // exactly one of the two choosers.
    if (environment_.chooseIgnivaneVolume) {
        environment_.chooseIgnivaneVolume(std::move(completion));
        return;
    }
    VLSystemRecoveryController::Environment environment;
    // Tells the chooser which window it belongs to.
    environment.mainWindow = window_;
    VLChooseIgnivaneVolume(std::move(completion), std::move(environment));
}
