// KTAppInstaller: copying the application from its install disk to the
// computer. This file holds the decisions the installer makes before it
// copies: where to install, whether an existing copy is a valid place, which
// copy an install replaces and how, and which disk image a volume comes
// from.
//
//   KTAppInstaller installer;
//   installer.setAllowUserSpecificInstall(false);
//   auto folder = installer.defaultInstallFolder();           // /opt/kestrune
//   auto plan = KTAppInstaller::planInstall(runningBundle, upgradePath, *folder);
//
// Folders: the machine's applications folder is /opt/kestrune, the user's
// ~/.local/opt/kestrune (both settable for tests). A disk image is a loop
// device's backing file; a volume path is matched against mount points by
// whole path components, never by text prefix ("/media/Name 2" is not on
// "/media/Name").
#pragma once

#include <sys/types.h>

#include "platform/foundation/value.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

class KTAppInstaller {
public:
    struct Folders {
        std::string machine = "/opt/kestrune";
        std::string user; // empty: $HOME/.local/opt/kestrune
    };

    // What an install does with an existing copy.
    enum class Replacement {
        none,      // no existing copy: the bundle goes into the install folder
        checked,   // the existing copy is the target and must go to the Trash first
        unchecked, // whatever has the bundle's name beside the copy goes to the Trash, failures ignored
    };
    struct Plan {
        Replacement replacement = Replacement::none;
        std::string target;      // the item that is replaced (empty for none)
        std::string destination; // the folder the bundle is copied into
    };

    KTAppInstaller() = default;
    explicit KTAppInstaller(Folders folders) : folders_(std::move(folders)) {}

    bool requiredInstall() const { return requiredInstall_; }
    void setRequiredInstall(bool v) { requiredInstall_ = v; }
    bool silentInstall() const { return silentInstall_; }
    void setSilentInstall(bool v) { silentInstall_ = v; }
    bool allowUserSpecificInstall() const { return allowUserSpecificInstall_; }
    void setAllowUserSpecificInstall(bool v) { allowUserSpecificInstall_ = v; }
    bool trashInstallImage() const { return trashInstallImage_; }
    void setTrashInstallImage(bool v) { trashInstallImage_ = v; }
    const std::optional<std::string>& promptMessage() const { return promptMessage_; }
    void setPromptMessage(std::optional<std::string> v) { promptMessage_ = std::move(v); }

    // The machine's folder when it is writable or user installs are off;
    // else the user's, made with its parents when missing; nullopt when it
    // cannot be made.
    std::optional<std::string> defaultInstallFolder() const;

    // True when the item is not immutable, its folder is writable, and the
    // folder is no Trash (".Trash", ".Trashes", ".Trash-<uid>", the data
    // home's Trash) and lies in no backup folder ("Backups.backupdb"),
    // judged by whole path components.
    static bool isValidInstallPath(const std::string& path);

    // Steps 1 to 3 and 5 of an install: the existing copy is upgradePath
    // when it is a valid install path, else installFolder/<bundle name> when
    // that exists and is valid. With the same major marketing version, both
    // versions known and the copy in another folder than the running bundle,
    // the copy itself is replaced (checked); otherwise the item with the
    // running bundle's name beside the copy is (unchecked).
    static Plan planInstall(const std::string& runningBundle, const std::optional<std::string>& upgradePath,
                            const std::string& installFolder);

    // The image file behind the loop device mounted at the volume that holds
    // volumePath (the longest mount point that is a whole-component leading
    // part of it); nullopt when that mount is no loop device or its file is
    // gone. Mounts from the process's volume sources, loop devices from
    // sysfsRoot.
    static std::optional<std::string> diskImagePathForVolumePath(const std::string& volumePath,
                                                                 const std::string& sysfsRoot = "/sys");

    // The relaunched copy's clean-up of its install disk: the loop device
    // that holds volumePath is unmounted (forced) and detached through
    // UDisks with udisksctl, the way a desktop user may, and when both
    // succeed its image file goes to the Trash. Any failure leaves the image
    // where it is. True when the image went to the Trash. run (a seam) runs
    // an argument vector and answers its exit status.
    using ToolRunner = std::function<int(const std::vector<std::string>& arguments)>;
    bool ejectInstallVolume(const std::string& volumePath, const std::string& sysfsRoot = "/sys",
                            ToolRunner run = {}) const;
    // At launch: when the arguments hold "KTInstallVolume" (a copy started
    // by the relaunch), ejects that volume on the background queue.
    static void ejectInstallVolumeOfArguments(const ns::Dict& arguments);

    // The bundle lies on a read-only file system of a block device.
    static bool appIsRunningFromReadOnlyLocalVolume(const std::string& bundlePath);
    // ... and that device is a loop device with an image file.
    static bool appIsRunningFromReadOnlyDiskImage(const std::string& bundlePath,
                                                  const std::string& sysfsRoot = "/sys");

    // Of the candidates, the valid install paths, sorted by bundle version
    // (CFBundleVersion), highest first; the first one, or nullopt.
    static std::optional<std::string> bestUpgradePath(const std::vector<std::string>& candidates);
    // Another copy of the application to upgrade: the bundles directly in
    // the machine's and the user's install folders whose CFBundleIdentifier
    // is identifier, other than runningBundle, through bestUpgradePath.
    // (There is no system-wide index of bundles on Linux to ask.)
    std::optional<std::string> findUpgradePath(const std::string& runningBundle, const std::string& identifier) const;

    // An alert of the installer, as the application puts it on the screen.
    struct AlertRequest {
        bool critical = false; // else a warning
        std::string message;
        std::string informative;
        std::vector<std::string> buttons;
    };
    // Shows the alert modally and answers the index of the button pressed
    // (0 for the first), or -1 when it was closed without one.
    using AlertPresenter = std::function<int(const AlertRequest&)>;
    void setAlertPresenter(AlertPresenter presenter) { presenter_ = std::move(presenter); }
    // Moves an item to the user's Trash; true when it went there. The
    // freedesktop Trash of the running user by default.
    using TrashMover = std::function<bool(const std::string& path)>;
    void setTrashMover(TrashMover mover) { trash_ = std::move(mover); }

    // Copies the running bundle into the install folder, replacing an
    // existing copy as planInstall says, after asking the user unless the
    // install is silent, then relaunches the copy. True when the copy was
    // made and the relaunch started (the application is terminating).
    // False when the user chose "Continue" (the application goes on), or
    // "Quit", or after a failure, shown in the "Copy Error" alert (the
    // application is terminating then). The copy is made under a temporary
    // name in the destination folder and renamed into place only when
    // complete, never over an item: a failed copy leaves nothing behind.
    // Without an alert presenter, a prompt that should be shown is not, and
    // nothing is copied.
    bool installWithUpgradePath(const std::optional<std::string>& upgradePath, const std::string& runningBundle);

    // Starts the relaunch process and ends the application: the process
    // waits until this one has ended, then starts the new copy's program,
    // with "-KTInstallVolume" and the install volume's mount point when
    // trashInstallImage is set. False when the process could not be started
    // (the application then goes on).
    bool quitSelfAndLaunchApp(const std::string& newCopy, const std::string& runningBundle);
    // Seam: what ends the application (its terminate by default).
    void setTerminate(std::function<void()> terminate) { terminate_ = std::move(terminate); }

    // The relaunch process on its own: waits while process waitFor exists
    // (every 200 ms), then runs the program of the bundle at newCopy with
    // the launch arguments. Every value is a separate argument, never part
    // of a script or command line. Its pid, or -1 with errno set.
    static pid_t startRelaunchProcess(pid_t waitFor, const std::string& newCopy,
                                      const std::optional<std::string>& installVolume);
    // <bundle>/Contents/MacOS/<CFBundleExecutable>; nullopt without one.
    static std::optional<std::string> bundleExecutable(const std::string& bundlePath);

private:
    void terminate() const;
    int present(const AlertRequest& request) const;
    bool moveToTrash(const std::string& path) const;

    std::function<void()> terminate_;
    AlertPresenter presenter_;
    TrashMover trash_;
    Folders folders_;
    bool requiredInstall_ = false;
    bool silentInstall_ = false;
    bool allowUserSpecificInstall_ = true;
    bool trashInstallImage_ = true;
    std::optional<std::string> promptMessage_;
};
