/*
 * Keeps the list of opened items with their change watches, tests and filters paths, and builds
 * the start-up splash. A new item is listed and announced before its watch starts; the watch, or a
 * failure to start it, leads to itemGone, which marks the entry and posts its notice.
 * VLArrayByRemovingInvalidURLs chains the volume and system-file filters over the paths taken from
 * URLs. The list has no lock: watch callbacks arrive on the main queue, and callers have to stay
 * on that thread too.
 */
#include "app/fs_item_manager.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <QApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

#include "appframework/item_content_change_monitor.h"
#include "appframework/peer_policy.h"
#include "platform/foundation/notification_center.h"
#include "platform/volumes/mount_table.h"
#include "platform/workspace/custom_icon.h"
#include "trace/app_log.h"

namespace {

// For the log: a and b give ("a", "b"), an empty list gives ().
std::string joined(const std::vector<std::string>& items)
{
    std::string text = "(";
    for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", \"" : "\"") + items[i] + "\"";
    return text + ")";
}

std::optional<std::string> userHome()
{
    // Takes the home folder from the user database, not from the HOME variable; an entry that is
    // missing or not absolute counts as no home.
    if (const struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/')
        return std::string(pw->pw_dir);
    return std::nullopt;
}

// Whether path is folder or lies inside it (by whole components).
bool inside(const std::string& path, std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    if (path == folder) return true;
    // The slash test keeps siblings apart: for folder /home/jane, the path /home/janet has a t at
    // index 10 and does not match. Every absolute path is inside "/", which the general test would
    // miss.
    return folder == "/" || (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
                             path[folder.size()] == '/');
}

} // namespace

std::shared_ptr<VLFSItemManager> VLFSItemManager::sharedItemManager()
{
    static const std::shared_ptr<VLFSItemManager> shared = create();
    return shared;
}

std::shared_ptr<VLFSItemManager> VLFSItemManager::create()
{
    // The constructor is private, which rules out make_shared. The object must be owned by a
    // shared_ptr, since postNotification calls shared_from_this.
    return std::shared_ptr<VLFSItemManager>(new VLFSItemManager());
}

VLFSItemManager::~VLFSItemManager()
{
    for (const auto& item : items_)
        if (item.watch) KTItemContentChangeMonitor::removeObserver(item.watch);
}

std::vector<std::string> VLFSItemManager::allItems() const
{
    std::vector<std::string> urls;
    for (const auto& item : items_) urls.push_back(item.url);
    return urls;
}

void VLFSItemManager::postNotification(const char* name, const std::string& url)
{
    ns::NotificationCenter::defaultCenter().post(name, shared_from_this(), ns::Dict{{VLFSItemManagerItemURLKey, url}});
}

void VLFSItemManager::addItem(const std::string& url)
{
    if (url.empty()) return;
    // A URL already listed is ignored without a notice, even if its item was reported gone; it has
    // to be removed before it can be added and watched anew.
    if (std::any_of(items_.begin(), items_.end(), [&](const Item& i) { return i.url == url; })) return;
    items_.push_back({url, nullptr, false});
    postNotification(VLFSItemManagerItemWasAddedNotification, url);
    // The watch callback holds the manager weakly, so a watch does not keep it alive and a late
    // callback finds nothing to call.
    std::weak_ptr<VLFSItemManager> weak = weak_from_this();
    std::shared_ptr<KTItemContentChangeProxy> watch;
    try {
        watch = KTItemContentChangeMonitor::addObserverForItem(
            KTItemFileURL{url}, KTItemContentChangeMonitor::mainQueue(),
            [weak, url](const KTWatchedItem&, KTItemContentChangeKind kind) {
                // Writes to the item are no news here; only its going is.
                if (kind == KTItemContentChangeKindContents) return;
                if (auto self = weak.lock()) self->itemGone(url);
            });
    } catch (const KTInvalidArgumentException&) {
        // The monitor refused the URL, so it is handled like an item that went away: the entry
        // stays listed without a watch.
        itemGone(url);
        return;
    }
    // Only an entry not yet reported keeps the watch. If itemGone already ran, it found no watch
    // to end, so the loop below ends it instead.
    for (auto& item : items_)
        if (item.url == url && !item.reported) item.watch = watch;
    // Reported while it was being added (a watch that cannot start).
    for (auto& item : items_)
        if (item.url == url && item.reported && watch) KTItemContentChangeMonitor::removeObserver(watch);
}

void VLFSItemManager::itemGone(const std::string& url)
{
    // The flag is set and the watch dropped before the notice is posted, so a second report for
    // the same entry posts nothing. Returning right after the post means the loop never goes on
    // over a list that an observer may have changed.
    for (auto& item : items_) {
        if (item.url != url || item.reported) continue;
        // Once: the watch ends with the first report.
        item.reported = true;
        if (item.watch) {
            KTItemContentChangeMonitor::removeObserver(item.watch);
            item.watch.reset();
        }
        postNotification(VLFSItemIsNotAccesibleNotification, url);
        return;
    }
}

void VLFSItemManager::removeItem(const std::string& url)
{
    auto found = std::find_if(items_.begin(), items_.end(), [&](const Item& i) { return i.url == url; });
    if (found == items_.end()) return;
    if (found->watch) KTItemContentChangeMonitor::removeObserver(found->watch);
    // Copied before the erase, because the entry's string dies with it and url may refer to that
    // same string. The notice goes out once the list no longer holds the item.
    const std::string removed = found->url;
    items_.erase(found);
    postNotification(VLFSItemManagerItemWasRemovedNotification, removed);
}

void VLFSItemManager::noteChangedItem(const std::string& url)
{
    // There is no check that the URL is listed, so changes to unlisted items are announced as
    // well.
    sharedItemManager()->postNotification(VLFSItemContentsDidChangeNotification, url);
}

QIcon VLFSItemManager::iconForItem(const std::string& url)
{
    const auto path = KTPathFromFileURLString(url);
    struct stat st {};
    // lstat looks at the link itself, so a link whose target is gone still counts as present.
    if (path && ::lstat(path->c_str(), &st) == 0) {
        if (auto custom = workspace::custom_icon_path(*path)) {
            QIcon icon(QString::fromStdString(*custom));
            // A QIcon made from a file name is not null even when the file cannot be loaded; the
            // size check catches that and lets the theme icons have their turn.
            if (!icon.isNull() && !icon.availableSizes().isEmpty()) return icon;
        }
        for (const auto& name : workspace::theme_icon_names(*path))
            if (QIcon::hasThemeIcon(QString::fromStdString(name))) return QIcon::fromTheme(QString::fromStdString(name));
    }
    return QIcon::fromTheme(workspace::kGenericDocumentIconName);
}

bool VLPossibleSystemFile(const std::string& path, const std::optional<std::string>& home)
{
    struct stat item {}, root {};
    // Either mismatch settles the answer at once. If one of the stat calls fails, only the home
    // test below decides.
    if (::lstat(path.c_str(), &item) == 0 && ::stat("/", &root) == 0) {
        if (item.st_uid != 0 || item.st_dev != root.st_dev) return false;
    }
    const auto h = home ? home : userHome();
    // With no known home folder the answer is true. A root-owned file under /home/jane gives false
    // when that is the home, while /etc/hosts on the root file system gives true.
    return !(h && inside(path, *h));
}

std::vector<std::string> VLMountedVolumePaths(const std::string& mountinfo)
{
    std::error_code ec;
    const auto table = volumes::mount_table::read(mountinfo, ec);
    std::vector<std::string> paths;
    std::set<std::string> seen;
    // Mounts stacked on one folder repeat its mount point; the set drops the repeats while the
    // vector keeps the table's order.
    for (const auto& record : table.records())
        if (seen.insert(record.mount_point).second) paths.push_back(record.mount_point);
    return paths;
}

std::vector<std::string> VLArrayByRemovingSystemPaths(const std::vector<std::string>& paths, bool allowSystemFiles)
{
    if (allowSystemFiles) return paths;
    std::vector<std::string> kept, removed;
    for (const auto& path : paths) (VLPossibleSystemFile(path) ? removed : kept).push_back(path);
    if (!removed.empty())
        VLLogInfo("The following paths were filtered because they appear to be system files: %s",
                  joined(removed).c_str());
    return kept;
}

std::vector<std::string> VLArrayByRemovingMountedVolumePaths(const std::vector<std::string>& paths,
                                                             const std::vector<std::string>& mounted)
{
    std::vector<std::string> kept, removed;
    // Paths are compared as whole strings: with /media/usb mounted, /media/usb is removed and
    // /media/usb/photos is kept.
    for (const auto& path : paths)
        (std::find(mounted.begin(), mounted.end(), path) != mounted.end() ? removed : kept).push_back(path);
    if (!removed.empty())
        VLLogInfo("The following paths were filtered because they appear to be mounted volumes: %s",
                  joined(removed).c_str());
    return kept;
}

std::vector<std::string> VLArrayByRemovingInvalidURLs(const std::vector<std::string>& urls, bool allowSystemFiles,
                                                      const std::vector<std::string>& mounted)
{
    std::vector<std::string> paths;
    // URLs that yield no path are dropped here without a log entry. Volume roots are filtered
    // before system files, so a mount point is logged as a volume and not a second time as a
    // system file.
    for (const auto& url : urls)
        if (auto path = KTPathFromFileURLString(url)) paths.push_back(*path);
    std::vector<std::string> out;
    for (const auto& path :
         VLArrayByRemovingSystemPaths(VLArrayByRemovingMountedVolumePaths(paths, mounted), allowSystemFiles))
        out.push_back("file://" + path);
    return out;
}

std::vector<std::string> VLArrayByRemovingLastPathComponentMatchingAnyOf(const std::vector<std::string>& paths,
                                                                          const std::vector<std::string>& names)
{
    std::vector<std::string> kept;
    for (const auto& path : paths) {
        std::string trimmed = path;
        while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
        // For /data/Foo/ the trimmed text is /data/Foo and the name Foo. Without any slash, npos +
        // 1 wraps to 0 and the whole text is the name. The kept path retains its original
        // spelling.
        const std::string last = trimmed.substr(trimmed.find_last_of('/') + 1);
        if (std::find(names.begin(), names.end(), last) == names.end()) kept.push_back(path);
    }
    return kept;
}

// --- the operation window --------------------------------------------------------

std::unique_ptr<VLOperationController> VLOperationController::initializationNotice(const QIcon& icon,
                                                                                   const QString& name)
{
    std::unique_ptr<VLOperationController> controller(new VLOperationController());
    // The window has no Qt parent because the controller's unique_ptr owns it; the widgets below
    // are its children and are deleted with it.
    auto window = std::make_unique<QWidget>(nullptr, Qt::SplashScreen | Qt::FramelessWindowHint);
    window->setObjectName("Init");
    window->setWindowTitle(name);
    window->setAccessibleName(name);
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(32, 24, 32, 24);
    auto* picture = new QLabel(window.get());
    picture->setAlignment(Qt::AlignCenter);
    picture->setPixmap(icon.pixmap(96, 96));
    picture->setAccessibleName(name + " icon");
    auto* title = new QLabel(name, window.get());
    title->setAlignment(Qt::AlignCenter);
    QFont font = title->font();
    font.setPointSizeF(font.pointSizeF() * 1.6);
    font.setBold(true);
    title->setFont(font);
    title->setAccessibleName(name);
    auto* text = new QLabel(QString::fromUtf8("Velmora is starting\xE2\x80\xA6"), window.get());
    text->setAlignment(Qt::AlignCenter);
    text->setAccessibleName(text->text());
    auto* busy = new QProgressBar(window.get());
    // A range of 0 to 0 makes Qt show a busy indicator instead of a percentage.
    busy->setRange(0, 0);
    busy->setTextVisible(false);
    busy->setAccessibleName("Starting");
    layout->addWidget(picture);
    layout->addWidget(title);
    layout->addWidget(text);
    layout->addWidget(busy);
    // At least 360 by 240, larger where the content needs it: a hint of 300 by 260 gives 360 by
    // 260.
    window->setFixedSize(window->sizeHint().expandedTo(QSize(360, 240)));
    controller->window_ = std::move(window);
    return controller;
}

void VLOperationController::showCentered()
{
    if (!window_) return;
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // On a free area of 1920 by 1080 at the origin, a 360 by 240 window has centres (959, 539)
        // and (179, 119), so it moves to (780, 420).
        window_->move(area.center() - window_->rect().center());
    }
    window_->show();
}

void VLOperationController::close()
{
    // Closing only hides the window; it exists until the controller is destroyed, so window()
    // stays valid and it can be shown again.
    if (window_) window_->close();
}
