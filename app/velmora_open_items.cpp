// Opening files and folders (the Open panel, the desktop's open requests,
// drops), attaching disk images, and the external resources of a first or
// limited run.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <QUrl>
#include <QWidget>

#include "app/app_defaults.h"
#include "app/external_resources.h"
#include "app/fs_item_manager.h"
#include "app/velmora_controller.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/file_chooser.h"
#include "platform/volumes/mount_table.h"
#include "platform/workspace/disk_image.h"
#include "trace/app_log.h"

namespace velmora {

namespace {

// The aliasing constructor over an empty owner gives a pointer that owns nothing, so dropping the
// last copy never deletes the main queue.
std::shared_ptr<ns::Queue> mainQueueRef()
{
    return std::shared_ptr<ns::Queue>(std::shared_ptr<ns::Queue>{}, &ns::mainQueue());
}

// Without a defaults object the answer is false, so the system file filter stays on.
bool allowSystemFiles(const std::shared_ptr<ns::UserDefaults>& defaults)
{
    return defaults && defaults->boolForKey(kVLAllowSystemFilesKey);
}

// lstat looks at the link itself, where stat would follow it. A path that cannot be examined
// counts as no link.
bool isLink(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// The folder (not a link) of a user's home, with its owner.
std::optional<uid_t> homeOwner(const std::string& path)
{
    struct stat st {};
    // Since lstat does not follow links, a link to a directory fails S_ISDIR as well, and a home
    // reached through a link is left out.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return st.st_uid;
}

constexpr char kResourcesDomain[] = "com.kestrunelabs.Velmora2";

// For "/home/jane" this gives "/home/jane/.config/kestrune/com.kestrunelabs.Velmora2.plist".
std::string settingsFileBelow(const std::string& home)
{
    return home + "/.config/kestrune/" + kResourcesDomain + ".plist";
}

// The mount points of the local file systems (a block device behind them),
// "/" left out, in the table's order.
std::vector<std::string> localMountPoints(const std::string& mountinfo)
{
    std::error_code ec;
    const auto table = volumes::mount_table::read(mountinfo, ec);
    std::vector<std::string> points;
    for (const auto& record : table.records()) {
        // A record's root is the part of the file system that is mounted, so a bind mount of a
        // subfolder, with a root such as "/srv/data", is skipped. "/dev/sdb1" on "/media/usb" with
        // root "/" passes, while a source of "tmpfs" fails the "/dev/" prefix.
        if (record.mount_point == "/" || record.source.rfind("/dev/", 0) != 0 || record.root != "/") continue;
        // Mounts can be stacked on one folder, which then occurs in the table more than once. The
        // first occurrence sets its place.
        if (std::find(points.begin(), points.end(), record.mount_point) == points.end())
            points.push_back(record.mount_point);
    }
    return points;
}

} // namespace

// Looks for a "home" folder on each local mount point and tries the settings file of each home in
// it; the first one accepted ends the search and is pruned before it is returned. readdir promises
// no order, so among several suitable homes of one volume the first one listed is used.
std::optional<ns::Dict> VLFindUserResources(const std::string& mountinfo, const std::string& rootHome)
{
    for (const std::string& point : localMountPoints(mountinfo)) {
        const std::string homes = point + "/home";
        // opendir gives null where the volume has no such folder or it cannot be read, and the
        // homes step is then passed over.
        if (DIR* folder = ::opendir(homes.c_str())) {
            std::optional<ns::Dict> found;
            while (dirent* entry = ::readdir(folder)) {
                const std::string name = entry->d_name;
                // ".." would otherwise be taken for a home and lead back to the mount point
                // itself.
                if (name == "." || name == "..") continue;
                const std::string home = homes + "/" + name;
                const auto owner = homeOwner(home);
                if (!owner) continue;
                // The user's own file (or root's), writable by nobody else.
                if ((found = VLReadExternalResources(settingsFileBelow(home), *owner))) break;
            }
            ::closedir(folder);
            // Tested only after closedir, so the folder is closed whether or not a file was found;
            // that is why the loop breaks instead of returning.
            if (found) return VLPruneResources(*found);
        }
        if (auto root = VLReadExternalResources(settingsFileBelow(rootHome), 0)) return VLPruneResources(*root);
    }
    return std::nullopt;
}

// --- items handed in ---------------------------------------------------------------

void VelmoraController::applicationOpenFiles(const std::vector<std::string>& paths)
{
    // There is no answer to give here, so a refusal shows in the log. No refusal may also mean
    // that the items were only kept until the launch is complete.
    if (!openDroppedFiles(paths)) VLLog(2, "The request to open %zu items was refused", paths.size());
}

bool VelmoraController::applicationOpenFile(const std::string& path)
{
    return openDroppedFiles({path});
}

// Has three outcomes: after the launch, with no sheet on the window, the items go to
// handleOpenItems; before its end the first request is kept; anything else is refused with a beep.
// If two requests arrive during the launch, the second is refused, not added to the first.
bool VelmoraController::openDroppedFiles(const std::vector<std::string>& paths)
{
    QWidget* window = uiController_ ? uiController_->window() : nullptr;
    if (launchDidComplete_ && !VLWindowHasAttachedSheet(window)) return handleOpenItems(paths);
    if (launchDidComplete_ || !pendingItems_.empty()) {
        // Once the launch is complete, this branch is reached only because of a sheet, so the flag
        // alone picks the right message.
        VLLog(2, launchDidComplete_ ? "Items not opened: the window shows a sheet"
                                    : "Items not opened: others wait for the launch already");
        ns::beep();
        return false;
    }
    // Kept as given: the tool check and the path filters belong to handleOpenItems and have not
    // run yet.
    pendingItems_ = paths;
    return true;
}

// True means that the opening was queued, not that it has happened. The request is refused as a
// whole while a tool runs, or when the filters leave no path.
bool VelmoraController::handleOpenItems(const std::vector<std::string>& paths)
{
    if (uiController_ && uiController_->isToolRunning()) {
        VLLog(2, "Items not opened: a tool is running");
        ns::beep();
        return false;
    }
    auto remaining = VLArrayByRemovingSystemPaths(paths, allowSystemFiles(domains_.application));
    remaining = VLArrayByRemovingMountedVolumePaths(remaining, VLMountedVolumePaths());
    // Only an empty rest is refused. When some paths are filtered out, the others are opened
    // without a beep.
    if (remaining.empty()) {
        ns::beep();
        return false;
    }
    std::string list;
    // Two paths are logged as ("/a", "/b"); the separator is left out before the first.
    for (const auto& path : remaining) list += (list.empty() ? "\"" : ", \"") + path + "\"";
    VLLogInfo("Files to open: (%s)", list.c_str());
    // The block runs on the main queue after this method has returned, so it has its own copy of
    // the paths and only a weak hold on the controller. If the controller or its interface is gone
    // by then, nothing is opened.
    std::weak_ptr<KTApplication> weak = weak_from_this();
    ns::mainQueue().async([weak, remaining] {
        auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock());
        if (me && me->uiController_) me->uiController_->openFiles(remaining);
    });
    return true;
}

// --- the Open panel ---------------------------------------------------------------------

void VelmoraController::openDocument() { openItem(); }

// Both ways of showing the panel end in the same done block and so in openDocumentDidEnd: as a
// sheet when the window is free, otherwise as a modal panel of its own.
void VelmoraController::openItem()
{
    auto panel = ns::OpenPanel::openPanel();
    panel->setAllowsMultipleSelection(true);
    panel->setCanChooseDirectories(true);
    panel->setCanChooseFiles(true);
    panel->setPrompt(ns::localized("Select"));
    // panelShouldEnablePath refuses links only while this is off.
    panel->setResolvesAliases(false);
    panel->setTitle(ns::localized("Open"));
    panel->setMessage(ns::localized(allowSystemFiles(domains_.application)
                                        ? "Volumes, and alias files cannot be opened."
                                        : "Volumes, possible system files, and alias files cannot be opened."));
    std::weak_ptr<KTApplication> weak = weak_from_this();
    // The panel stores the block below, so a shared pointer in it would make the panel own itself
    // and never be freed.
    std::weak_ptr<ns::OpenPanel> weakPanel = panel;
    panel->setShouldEnable([weak, weakPanel](const std::string& path) {
        auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock());
        auto p = weakPanel.lock();
        return me && p && me->panelShouldEnablePath(*p, path);
    });
    QWidget* window = uiController_ ? uiController_->window() : nullptr;
    // This block does hold the panel strongly: openItem returns while the sheet is still up, and
    // the result is read from the panel afterwards.
    auto done = [weak, panel](long result) {
        if (auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock())) me->openDocumentDidEnd(*panel, result);
    };
    if (window && !VLWindowHasAttachedSheet(window)) {
        panel->beginSheetModalForWindow(window, done);
        return;
    }
    panel->setAllowedFileTypes({});
    done(panel->runModal());
}

// Serves twice, to enable items in the panel and to test the final choice in openDocumentDidEnd,
// so a rule added here applies to both.
bool VelmoraController::panelShouldEnablePath(const ns::OpenPanel& panel, const std::string& path) const
{
    if (!allowSystemFiles(domains_.application) && VLPossibleSystemFile(path)) return false;
    const auto mounted = VLMountedVolumePaths();
    // Only the mount point itself matches: "/media/usb" is refused, while "/media/usb/Photos"
    // passes this test.
    if (std::find(mounted.begin(), mounted.end(), path) != mounted.end()) return false;
    if (panel.resolvesAliases()) return true;
    // Links stand for alias files here.
    return !isLink(path);
}

void VelmoraController::openDocumentDidEnd(const ns::OpenPanel& panel, long result)
{
    // Cancelling is silent; the beep below is for a confirmed choice of which nothing may be
    // opened.
    if (result != ns::kModalResponseOK) return;
    // The same test as the panel's decides (a path typed in skips the view).
    std::vector<std::string> chosen;
    for (const auto& path : panel.URLs())
        if (panelShouldEnablePath(panel, path)) chosen.push_back(path);
        else VLLog(2, "Open refused for %s", path.c_str());
    if (chosen.empty()) {
        ns::beep();
        return;
    }
    // May still refuse, with its own beep, since it checks for a running tool and filters the
    // paths again.
    handleOpenItems(chosen);
}

// --- disk images ------------------------------------------------------------------------

void VelmoraController::attachDiskImage()
{
    auto panel = ns::OpenPanel::openPanel();
    panel->setAllowsMultipleSelection(false);
    panel->setCanChooseDirectories(false);
    panel->setCanChooseFiles(true);
    panel->setTitle(ns::localized("Attach Disk Image"));
    panel->setAllowedFileTypes(std::vector<std::string>(std::begin(workspace::kDiskImageTypes),
                                                        std::end(workspace::kDiskImageTypes)));
    // Runs the same test that attachDiskImageDidEnd repeats. The caller may pass null for why when
    // it does not want the reason.
    panel->setValidator([](const std::string& path, std::string* why) {
        std::string reason;
        const bool ok = workspace::attachable_disk_image(path, reason);
        if (why) *why = reason;
        return ok;
    });
    // Set before the panel is shown, because runModal below returns only after
    // attachDiskImageDidEnd has cleared it again.
    attachingDiskImage_ = true;
    std::weak_ptr<KTApplication> weak = weak_from_this();
    auto done = [weak, panel](long result) {
        if (auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock())) me->attachDiskImageDidEnd(*panel, result);
    };
    QWidget* window = uiController_ ? uiController_->window() : nullptr;
    if (window && !VLWindowHasAttachedSheet(window))
        panel->beginSheetModalForWindow(window, done);
    else
        done(panel->runModal());
}

void VelmoraController::attachDiskImageDidEnd(const ns::OpenPanel& panel, long result)
{
    // Cleared ahead of the early returns, so that cancelling resets it too.
    attachingDiskImage_ = false;
    if (result != ns::kModalResponseOK || panel.URL().empty()) return;
    const std::string path = panel.URL();
    std::string why;
    // The file can change between the panel's check and this point, so it is tested again just
    // before attaching.
    if (!workspace::attachable_disk_image(path, why)) {
        alertWithTitle(ns::localized("The disk image cannot be attached."), why, ns::localized("OK"));
        return;
    }
    // The result block captures only the path and runs without the controller. It tells three
    // results apart: attached, no service (the desktop's opener is tried, with an alert only if
    // that fails too), and a real failure, which is logged and shown.
    workspace::attach_disk_image(
        path,
        [path](const workspace::attach_result& r) {
            if (r.attached) {
                VLLogInfo("Disk image %s attached as %s", path.c_str(), r.device_object.c_str());
                return;
            }
            if (r.no_service) {
                // The desktop's own opener for disk images.
                VLLog(2, "No udisks2 (%s): %s goes to the default opener", r.why.c_str(), path.c_str());
                if (!ns::openURL(QUrl::fromLocalFile(QString::fromStdString(path))))
                    alertWithTitle(ns::localized("The disk image cannot be attached."), r.why, ns::localized("OK"));
                return;
            }
            VLLog(1, "Disk image %s not attached: %s", path.c_str(), r.why.c_str());
            alertWithTitle(ns::localized("The disk image cannot be attached."), r.why, ns::localized("OK"));
        },
        mainQueueRef());
}

// --- external resources --------------------------------------------------------------

std::optional<ns::Dict> VelmoraController::externalResources() const
{
    // Resources found by the base class win, and the volumes are then not searched. The search is
    // made only on a limited system, and it blocks the calling thread for half a second first.
    if (auto beside = VLApplication::externalResources()) return VLPruneResources(*beside);
    if (!limitedSystem_) return std::nullopt;
    // The file systems appear a moment after a rescue start.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return VLFindUserResources(volumes::default_mountinfo, "/root");
}

void VelmoraController::loadExternalResources()
{
    const auto resources = externalResources();
    if (!resources || !domains_.application) return;
    // A copy is extended, so defaults_.registration keeps its own values. Only what
    // VLAllowedExternalResources lets through is merged in.
    ns::Dict registration = defaults_.registration;
    registration.merge(VLAllowedExternalResources(*resources));
    domains_.application->registerDefaults(registration);
    // Stays untouched when no resources were found or there is no application domain.
    externalResourcesRegistered_ = true;
}

} // namespace velmora
