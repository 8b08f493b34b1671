/*
 * Carries out a request to erase selected paths: it sorts them into mounted volumes and files,
 * drops what may not be erased, asks the user about each group, gets the authorization and queues
 * the erase tasks. Dialogs, mount list, media, authorization and notification are reached through
 * an environment whose members a caller can replace; the constructor fills in several that are
 * unset. The order matters: nothing is queued before both the user's consent and the
 * authorization, and one refused group does not stop the other.
 */
#include "agent/agent_service_controller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <QApplication>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>

#include "trace/app_log.h"
#include "app/application.h"
#include "app/fs_item_manager.h"
#include "app/tool_selection.h"
#include "daemon/protocol/daemon_protocol.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/media_provider.h"
#include "platform/foundation/folder_walk.h"
#include "platform/security/erase_access.h"
#include "tasks/helper_proxy.h"
#include "tasks/operations/shred_task.h"
#include "tasks/operations/user_notifications.h"
#include "tasks/task_controller.h"
#include "tasks/task_text.h"

namespace vigilor {

namespace {

std::string lastComponent(const std::string& path)
{
    // "/a/b.txt" gives "b.txt"; a path without a slash is returned whole.
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isFolder(const std::string& path)
{
    // lstat does not follow links, so a link to a folder is not described to the user as a folder.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An item the user may have erased, as velmorad decides it again (it
// refuses the whole erase for one item it may not erase): a file or folder
// reached without a symbolic link on the way, the user's to write, in a
// folder the user may change (the erase removes it from there); a folder
// only when everything in it is the user's to overwrite and remove.
bool erasableItem(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    // Refuses a name without a folder and a path ending in a slash, which covers "/" itself.
    if (slash == std::string::npos || slash + 1 == path.size()) return false;
    const std::string name = path.substr(slash + 1);
    // The added slash lets one search find ".." at the start as well: "../x" is searched as
    // "/../", and "/a/../x" as "//a/../".
    if (name == "." || name == ".." || ("/" + path.substr(0, slash + 1)).find("/../") != std::string::npos)
        return false;
    // The checks below go through this descriptor, so they all concern the same parent folder even
    // if its path is changed meanwhile. For an item directly below the root the part before the
    // slash is empty, hence the "/".
    const int parent = ns::openFolderNoFollowAt(AT_FDCWD, slash == 0 ? "/" : path.substr(0, slash), O_RDONLY);
    if (parent < 0) return false;
    struct stat st {};
    // The type is read without following a link, so a link fails the test for file or folder, as
    // do devices, sockets and pipes. The parent must be writable because removing an entry changes
    // the folder that holds it. AT_EACCESS asks for the effective user, not the real one.
    bool ok = ::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
              ::faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) == 0 &&
              ::faccessat(parent, name.c_str(), S_ISDIR(st.st_mode) ? (W_OK | X_OK) : W_OK, AT_EACCESS) == 0;
    if (ok && S_ISDIR(st.st_mode)) {
        // O_NOFOLLOW makes the open fail if the folder was replaced by a link after the check
        // above. treeErasable also gets the folder's device number; the descriptor remains this
        // function's to close.
        const int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ok = folder >= 0 && security::treeErasable(folder, st.st_dev);
        if (folder >= 0) ::close(folder);
    }
    ::close(parent);
    return ok;
}

// Shows the alert and returns the index of the button pressed, or -1 if none was. The first button
// is the default and the only accepting one, so callers put the action first and go on only for 0.
long runMessageBox(const VLServiceAlert& alert)
{
    QMessageBox box;
    box.setWindowTitle(QString::fromStdString(alert.title));
    box.setText(QString::fromStdString(alert.message));
    box.setInformativeText(QString::fromStdString(alert.informative));
    std::vector<QAbstractButton*> buttons;
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        auto* button = box.addButton(QString::fromStdString(alert.buttons[i]),
                                     i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole);
        if (i == 0) box.setDefaultButton(button);
        buttons.push_back(button);
    }
    if (!alert.iconPaths.empty()) {
        const QImage icon = velmora::VLApplication::iconForMultipleItems(alert.iconPaths);
        if (!icon.isNull()) box.setIconPixmap(QPixmap::fromImage(icon.scaled(64, 64, Qt::KeepAspectRatio,
                                                                              Qt::SmoothTransformation)));
    }
    // The agent has no window of its own: the alert comes to the front.
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    box.raise();
    box.activateWindow();
    // Blocks in an event loop of its own until the box is answered, so other events of the agent,
    // such as an unmount, can be handled meanwhile.
    box.exec();
    const auto it = std::find(buttons.begin(), buttons.end(), box.clickedButton());
    return it == buttons.end() ? -1 : static_cast<long>(it - buttons.begin());
}

} // namespace

std::shared_ptr<VLAgentServiceController> VLAgentServiceController::serviceController()
{
    static const std::shared_ptr<VLAgentServiceController> shared = create(defaultEnvironment());
    return shared;
}

std::shared_ptr<VLAgentServiceController> VLAgentServiceController::create(Environment environment)
{
    return std::shared_ptr<VLAgentServiceController>(new VLAgentServiceController(std::move(environment)));
}

// Interaction is turned off before the request, so that authorize cannot prompt the user. Without
// a helper proxy the result is -1.
std::int64_t VLAuthorizeWithoutInteraction()
{
    auto proxy = VLHelperProxy::shared();
    if (!proxy) return -1;
    proxy->setAllowsUserInteraction(false);
    return proxy->authorize();
}

void VLPostRefusalNotification(const std::string& title, const std::string& text, const ns::Dict& info)
{
    VLUserNotification note{title, text, info};
    note.userInfo.set(VLForceDisplay, true);
    VLUserNotificationController::defaultPassiveNotificationController().deliverNotification(note);
}

// Leaves the task controller and the volume name lookup unset; the constructor supplies both.
VLAgentServiceController::Environment VLAgentServiceController::defaultEnvironment()
{
    Environment env;
    env.runAlert = runMessageBox;
    env.mountedVolumePaths = [] { return VLMountedVolumePaths(); };
    env.media = KTMediaController::mediaProvider();
    env.possibleSystemFile = [](const std::string& path) { return VLPossibleSystemFile(path); };
    env.authorize = [] { return VLAuthorizeWithoutInteraction(); };
    env.notify = VLPostRefusalNotification;
    return env;
}

// Fills unset members so the other methods can call them without a check. Media, authorize and
// notify may stay unset and are tested where they are used.
VLAgentServiceController::VLAgentServiceController(Environment environment) : env_(std::move(environment))
{
    if (!env_.tasks) env_.tasks = VLTaskController::taskController();
    if (!env_.runAlert) env_.runAlert = runMessageBox;
    if (!env_.mountedVolumePaths) env_.mountedVolumePaths = [] { return VLMountedVolumePaths(); };
    // A volume's name is its media's.
    if (!env_.volumeName)
        env_.volumeName = [media = env_.media](const std::string& path) {
            // Holds its own copy of the media provider instead of capturing this. A volume without
            // media gives an empty name, and the erase dialog then shows its path.
            auto found = media ? media->mediaMountedAtPath(path) : nullptr;
            return found ? found->volumeName() : std::string();
        };
    if (!env_.possibleSystemFile) env_.possibleSystemFile = [](const std::string& p) { return VLPossibleSystemFile(p); };
}

bool VLAgentServiceController::serviceTasksRunning() const
{
    return !env_.tasks->activeTasks().empty();
}

std::shared_ptr<KTMedia> VLAgentServiceController::mediaAt(const std::string& mountPoint) const
{
    return env_.media ? env_.media->mediaMountedAtPath(mountPoint) : nullptr;
}

void VLAgentServiceController::secureEraseService(const std::vector<std::string>& paths)
{
    // The selection, each path once, in the order given.
    std::vector<std::string> items;
    // Relative and empty paths are dropped here, and a repeated path keeps its first place.
    for (const auto& path : paths)
        if (!path.empty() && path.front() == '/' && std::find(items.begin(), items.end(), path) == items.end())
            items.push_back(path);

    // Mounted volumes' roots: their free space, unless read-only or on a sparse image.
    const std::vector<std::string> mounted = env_.mountedVolumePaths();
    std::vector<std::string> volumes, files;
    for (const auto& item : items) {
        // The match is by exact text: "/mnt/disk/" is not the mount point "/mnt/disk". It goes to
        // the files, where erasableItem refuses it for its trailing slash.
        if (std::find(mounted.begin(), mounted.end(), item) == mounted.end()) {
            files.push_back(item);
            continue;
        }
        const auto media = mediaAt(item);
        // A volume without known media is kept for now; its media is looked up again before a task
        // is made.
        if (!media || (media->isWritable() && !media->hasSparseBackingStore())) volumes.push_back(item);
    }
    // A file has to pass both tests. One that fails is dropped without a message unless nothing at
    // all is left.
    std::vector<std::string> kept;
    for (const auto& file : files)
        if (erasableItem(file) && !env_.possibleSystemFile(file)) kept.push_back(file);
    files = std::move(kept);

    if (volumes.empty() && files.empty()) {
        VLLog(5, "Secure erase: no valid items in %zu selected", items.size());
        env_.runAlert(VLServiceAlert{VLLocalized(kVLNoValidItemsTitle), VLLocalized(kVLNoValidItemsTitle),
                                     VLLocalized(kVLNoValidItemsMessage), {VLLocalized("OK")}, {}});
        return;
    }

    // Free space and files are confirmed separately, so the user can agree to one and decline the
    // other.
    if (!volumes.empty()) {
        std::vector<std::string> names;
        for (const auto& volume : volumes) {
            const std::string name = env_.volumeName(volume);
            names.push_back(name.empty() ? volume : name);
        }
        VLServiceAlert alert;
        alert.message = VLLocalized(volumes.size() == 1
                                        ? "Do you want to securely erase the free space on the following volume?"
                                        : "Do you want to securely erase the free space on the following volumes?");
        alert.informative = velmora::VLApplication::descriptionForMultipleItems(names, 3);
        alert.buttons = {VLLocalized("Erase Free Space"), VLLocalized("Cancel")};
        alert.iconPaths = volumes;
        // Anything but the first button counts as a no, including the -1 of a box closed without a
        // choice.
        if (env_.runAlert(alert) != 0) volumes.clear();
    }

    if (!files.empty()) {
        VLServiceAlert alert;
        alert.buttons = {VLLocalized("Destroy All Items"), VLLocalized("Cancel")};
        alert.iconPaths = files;
        const std::string listed = velmora::VLApplication::descriptionForMultipleItems(files, 5);
        // A single folder gets its own wording, because its contents go with it and the user might
        // not expect that from one item.
        if (files.size() == 1 && isFolder(files.front())) {
            alert.message = VLLocalized("Are you sure you want to destroy the following folder?");
            alert.informative = VLFormat("%@\n\n%@", {listed, VLLocalized("All items contained in the folder will also "
                                                                           "be destroyed. The items cannot be recovered "
                                                                           "once destroyed.")});
        } else if (files.size() == 1) {
            alert.message = VLLocalized("Are you sure you want to destroy the following file?");
            // A single file is shown by its last component alone: "/home/u/a.txt" reads "a.txt".
            alert.informative = VLFormat("%@\n\n%@", {lastComponent(files.front()),
                                                      VLLocalized("The file cannot be recovered once destroyed.")});
            alert.buttons.front() = VLLocalized("Destroy File");
        } else {
            alert.message = VLLocalized("Are you sure you want to destroy the following items?");
            alert.informative = VLFormat("%@\n\n%@", {listed, VLLocalized("All items contained in any folder will also "
                                                                           "be destroyed. The items cannot be recovered "
                                                                           "once destroyed.")});
        }
        if (env_.runAlert(alert) != 0) files.clear();
    }
    if (volumes.empty() && files.empty()) return;

    // The erase needs the administrator's action: asked once, without
    // interaction. A refusal erases nothing and is never retried here.
    const std::int64_t authorization = env_.authorize ? env_.authorize() : 0;
    if (authorization == vld::kAuthorizationDenied || authorization == vld::kAuthorizationCanceled) {
        std::optional<ns::Dict> selection;
        // The notification can carry one selection, so the first file stands for the request, or
        // the first volume when no files are left. One of the two lists has an entry here, because
        // the case of both being empty has already returned.
        if (!files.empty())
            selection = velmora::VLToolSelectionWithID(VLSecureEraseToolID, files.front());
        else if (auto media = mediaAt(volumes.front()))
            selection = velmora::VLToolSelectionWithID(VLSecureEraseToolID, media);
        else
            selection = velmora::VLToolSelectionWithID(VLSecureEraseToolID, volumes.front());
        ns::Dict info;
        if (selection) info.set(kVLServiceToolSelectionKey, *selection);
        VLLog(3, "Secure erase of %zu items and %zu volumes refused: velmorad wants an administrator",
              files.size(), volumes.size());
        if (env_.notify)
            env_.notify(VLLocalized("Secure Erase Needs an Administrator"),
                        VLLocalized("Nothing was erased. Click to open Velmora, where you can confirm the erase as "
                                    "an administrator."),
                        info);
        return;
    }

    if (!files.empty()) {
        // All files share one task, while each volume below gets its own.
        if (auto task = VLShredTask::agentTaskWithPaths(files)) env_.tasks->addTask(task);
        VLLog(5, "Secure erase of %zu items queued", files.size());
    }
    for (const auto& volume : volumes) {
        // Looked up again because the dialogs may have been open for a long time and the volume
        // may be gone. In that case this volume is logged and skipped, and the others still go
        // ahead.
        auto media = mediaAt(volume);
        auto task = media ? VLShredTask::agentTaskWithMedia(media->dataProxy()) : nullptr;
        if (task) {
            env_.tasks->addTask(task);
            VLLog(5, "Free-space erase of %s queued", volume.c_str());
        } else {
            VLLog(3, "Free-space erase of %s: no writable mounted media there", volume.c_str());
        }
    }
    // Called once, after everything has been added, so the queue is complete before the next task
    // is picked.
    env_.tasks->runNextTask();
}

} // namespace vigilor
