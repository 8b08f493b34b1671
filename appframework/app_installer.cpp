/*
 * Copies the running application bundle into an install folder, relaunches it from there and
 * cleans up the disk image it came from. installWithUpgradePath drives the whole: it picks a
 * folder, has planInstall decide what the new copy replaces, asks the user unless the install is
 * silent, moves the old copy to the trash, copies, and hands over through quitSelfAndLaunchApp.
 * The hand-over uses a small waiting process that starts the new copy once this one has exited.
 * The install volume can travel along as a launch argument, which ejectInstallVolumeOfArguments
 * reads in order to unmount the image and trash its file. Prompting, termination and trashing go
 * through replaceable callbacks held by the installer.
 */
#include "appframework/app_installer.h"

#include "appframework/application.h"
#include "appframework/install_file_operations.h"
#include "appframework/trash.h"
#include "appframework/trusted_installer.h"
#include "base/string_extensions.h"
#include "base/utilities.h"
#include "base/async_queue.h"
#include "base/process.h"
#include "base/run_tool.h"
#include "base/version_numbers.h"
#include "platform/foundation/bundle.h"
#include "platform/volumes/mount_table.h"
#include "platform/volumes/volume_sources.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace {

// Works on the text alone, so the path need not exist. Trailing slashes are dropped first:
// "/opt/a/" gives "/opt", "/a" gives "/", and a bare "a" gives ".".
std::string parentOf(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto slash = p.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

// Follows the same trailing slash rule as parentOf, so "/opt/a/" gives "a". For "/" the result is
// empty.
std::string nameOf(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// Empty components are dropped, so "/a//b/" gives "a" and "b". After a trailing slash the position
// equals the size, which find accepts; that round adds nothing and ends the loop.
std::vector<std::string> components(const std::string& path)
{
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at <= path.size()) {
        const auto next = path.find('/', at);
        const auto end = next == std::string::npos ? path.size() : next;
        if (end > at)
            out.push_back(path.substr(at, end - at));
        if (next == std::string::npos)
            break;
        at = next + 1;
    }
    return out;
}

// Compares whole components, so a folder called "MyTrash" passes. ".Trash" counts only as the last
// component, while the volume trash names, such as ".Trash-1000", and the backup store count at
// any depth.
bool isTrashOrBackupFolder(const std::string& folder)
{
    const auto parts = components(folder);
    if (!parts.empty() && parts.back() == ".Trash")
        return true;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string& c = parts[i];
        if (c == ".Trashes" || c == "Backups.backupdb" || c.rfind(".Trash-", 0) == 0)
            return true;
        // The data home's Trash: .../Trash/files (or info).
        if (c == "Trash" && i + 1 < parts.size() && (parts[i + 1] == "files" || parts[i + 1] == "info"))
            return true;
    }
    return false;
}

bool isImmutable(const std::string& path)
{
    // O_NONBLOCK keeps the open from hanging on a FIFO. With O_NOFOLLOW a symbolic link fails to
    // open, so a link, like a missing or unreadable item, is reported as not immutable.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    int flags = 0;
    // File systems without inode flags fail the ioctl, which also counts as not immutable.
    const bool immutable = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_IMMUTABLE_FL) != 0;
    ::close(fd);
    return immutable;
}

bool exists(const std::string& path)
{
    // lstat does not follow links, so a dangling symbolic link still occupies the name and counts
    // as existing.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<std::string> marketingVersionOf(const std::string& bundlePath)
{
    auto bundle = ns::Bundle::bundleWithPath(bundlePath);
    if (!bundle)
        return std::nullopt;
    return NSBundle::marketingVersionString(*bundle);
}

std::string homeFolder()
{
    // secure_getenv gives null in a process running with raised privileges. That case and a
    // relative HOME both yield an empty string, which callers must treat as no home.
    const char* home = ::secure_getenv("HOME");
    return home && home[0] == '/' ? std::string(home) : std::string();
}

// The loop device's backing file, from sysfs; nullopt for another device or
// a file that was deleted.
std::optional<std::string> loopBackingFile(const std::string& source, const std::string& sysfsRoot)
{
    constexpr std::string_view prefix = "/dev/loop";
    if (source.rfind(prefix, 0) != 0 || source.size() == prefix.size())
        return std::nullopt;
    // Only a whole loop device qualifies: "/dev/loop7" leads to block/loop7/loop/backing_file
    // under the sysfs root, while "/dev/loop7p1" and "/dev/loop-control" are turned away by the
    // digit test.
    const std::string number = source.substr(prefix.size());
    if (number.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::ifstream in(sysfsRoot + "/block/loop" + number + "/loop/backing_file");
    std::string file;
    if (!std::getline(in, file) || file.empty() || file[0] != '/')
        return std::nullopt;
    // The kernel appends this suffix to the name of a backing file that has been unlinked. The
    // size test before the compare keeps the subtraction from wrapping around.
    constexpr std::string_view deleted = " (deleted)";
    if (file.size() > deleted.size() && file.compare(file.size() - deleted.size(), deleted.size(), deleted) == 0)
        return std::nullopt;
    return file;
}

using ns::localized;

// Copies the bundle into folder under a temporary name and renames the copy
// into place when it is complete, never over an item that is there. The
// copy's path, or nullopt with the error told.
std::optional<std::string> copyBundle(const std::string& bundlePath, const std::string& folder, std::string& error)
{
    namespace fsx = KT::install_fs;
    const std::string name = nameOf(bundlePath);
    const std::string shown = folder + "/" + name;
    // Fills in the caller's error text and returns nullopt, so that each failure path is a single
    // return. The code must be read from errno before another call can change it.
    auto fail = [&](int code, const std::string& path) {
        error = std::string(std::strerror(code)) + " (" + path + ")";
        return std::nullopt;
    };
    fsx::FileDescriptor source(::open(bundlePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat sourceStat {};
    if (!source.valid() || ::fstat(source.get(), &sourceStat) != 0)
        return fail(errno, bundlePath);
    fsx::FileDescriptor destination(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!destination.valid())
        return fail(errno, folder);
    // The leading dot hides the unfinished copy and the process id keeps two installers apart, for
    // example ".App.installing-4211". A leftover of the same name is removed first.
    const std::string temporary = "." + name + ".installing-" + std::to_string(::getpid());
    (void)fsx::removeItem(destination.get(), temporary, folder + "/" + temporary);
    fsx::FileDescriptor top;
    // The copy leaves the download quarantine attribute behind.
    if (auto failed = fsx::copyItem(source.get(), sourceStat, destination.get(), temporary, shown,
                                    KTQuarantineAttributeName, top)) {
        (void)fsx::removeItem(destination.get(), temporary, folder + "/" + temporary);
        return fail(failed.code, failed.path);
    }
    top = fsx::FileDescriptor();
    // The data is flushed before the rename, so the final name does not appear ahead of the
    // contents. RENAME_NOREPLACE makes the kernel refuse with EEXIST when the name is taken,
    // leaving no gap between a check and the rename. Both names lie in one directory, so this
    // stays a rename within one file system.
    if (::syncfs(destination.get()) != 0 ||
        ::renameat2(destination.get(), temporary.c_str(), destination.get(), name.c_str(), RENAME_NOREPLACE) != 0) {
        // Saved first because the cleanup below may overwrite errno.
        const int code = errno;
        (void)fsx::removeItem(destination.get(), temporary, folder + "/" + temporary);
        return fail(code, shown);
    }
    return shown;
}

} // namespace

// The machine folder wins when it is writable, and also when per-user installs are not allowed,
// even if it is then not writable; the copy fails later in that case. Otherwise the per-user
// folder is used and created on demand, so a call can change the disk. The result is nullopt when
// there is no usable home or the folder cannot be made.
std::optional<std::string> KTAppInstaller::defaultInstallFolder() const
{
    if (::access(folders_.machine.c_str(), W_OK) == 0 || !allowUserSpecificInstall_)
        return folders_.machine;
    std::string user = folders_.user;
    if (user.empty()) {
        const std::string home = homeFolder();
        if (home.empty())
            return std::nullopt;
        user = home + "/.local/opt/kestrune";
    }
    std::error_code ec;
    std::filesystem::create_directories(user, ec);
    if (ec || !std::filesystem::is_directory(user, ec))
        return std::nullopt;
    return user;
}

// The parent's write permission is what counts, because trashing and renaming change the entries
// of the parent directory. The item itself need not exist.
bool KTAppInstaller::isValidInstallPath(const std::string& path)
{
    if (path.empty() || isImmutable(path))
        return false;
    const std::string parent = parentOf(path);
    if (::access(parent.c_str(), W_OK) != 0)
        return false;
    return !isTrashOrBackupFolder(parent);
}

// Decides without touching the disk contents. A valid upgradePath comes first; failing that, an
// item in installFolder with the running bundle's name is taken as the existing copy. With
// neither, the plan carries just the destination, which is empty when no folder was found and
// makes the installer report a copy error.
KTAppInstaller::Plan KTAppInstaller::planInstall(const std::string& runningBundle,
                                                 const std::optional<std::string>& upgradePath,
                                                 const std::string& installFolder)
{
    const std::string bundleName = nameOf(runningBundle);
    std::optional<std::string> existing;
    if (upgradePath && isValidInstallPath(*upgradePath)) {
        existing = upgradePath;
    } else if (!installFolder.empty()) {
        const std::string candidate = installFolder + "/" + bundleName;
        if (exists(candidate) && isValidInstallPath(candidate))
            existing = candidate;
    }
    Plan plan;
    if (!existing) {
        plan.destination = installFolder;
        return plan;
    }
    const auto mine = marketingVersionOf(runningBundle);
    const auto theirs = marketingVersionOf(*existing);
    // Zero stands for an unreadable bundle or version, and a zero on either side rules out the
    // checked replacement below.
    const std::uint32_t a = mine ? KTVersionFromString(*mine) : 0;
    const std::uint32_t b = theirs ? KTVersionFromString(*theirs) : 0;
    const bool known = a != 0 && b != 0;
    // The top byte is compared: 0x05010000 and 0x05020000 both give 5 and match, while 0x06000000
    // gives 6 and does not.
    const bool sameMajor = (a >> 24) == (b >> 24);
    const std::string folder = parentOf(*existing);
    const bool sameFolder = folder == parentOf(runningBundle);
    plan.destination = folder;
    // The two kinds differ in what is trashed. Say "App.app" runs from a disk and the existing
    // copy is "/opt/x/App 5.app". A checked replacement targets "/opt/x/App 5.app" itself, and the
    // install stops if it cannot be trashed. An unchecked one targets "/opt/x/App.app", so "App
    // 5.app" stays beside the new copy.
    if (known && sameMajor && !sameFolder) {
        plan.replacement = Replacement::checked;
        plan.target = *existing;
    } else {
        plan.replacement = Replacement::unchecked;
        plan.target = folder + "/" + bundleName;
    }
    return plan;
}

namespace {

// The mount that holds volumePath: the longest mount point that is a
// whole-component leading part of it.
std::optional<volumes::mount_record> mountHolding(const std::string& volumePath)
{
    std::error_code ec;
    const volumes::mount_table table = volumes::read_mount_table(ec);
    if (ec)
        return std::nullopt;
    const volumes::mount_record* best = nullptr;
    for (const auto& record : table.records()) {
        if (!volumes::path_has_prefix(volumePath, record.mount_point))
            continue;
        // The longest mount point holds the volume; of several at the same
        // place the latest hides the others.
        if (!best || record.mount_point.size() >= best->mount_point.size())
            best = &record;
    }
    if (!best)
        return std::nullopt;
    // Returned by value, because best points into the table that ends with this function.
    return *best;
}

} // namespace

// Gives a path only when the volume is mounted straight from a whole loop device whose image file
// still has its name. A physical disk or a network mount gives nullopt.
std::optional<std::string> KTAppInstaller::diskImagePathForVolumePath(const std::string& volumePath,
                                                                      const std::string& sysfsRoot)
{
    const auto mount = mountHolding(volumePath);
    return mount ? loopBackingFile(mount->source, sysfsRoot) : std::nullopt;
}

// The image path is looked up before anything is unmounted, since afterwards neither the mount
// table nor sysfs would link the volume to its file. Each step runs only if the one before
// succeeded, so the image goes to the trash only once its loop device has been released.
bool KTAppInstaller::ejectInstallVolume(const std::string& volumePath, const std::string& sysfsRoot,
                                        ToolRunner run) const
{
    const auto mount = mountHolding(volumePath);
    const auto image = mount ? loopBackingFile(mount->source, sysfsRoot) : std::nullopt;
    if (!image)
        return false;
    // The default runner takes the first argument as the tool's path and passes on the rest. It
    // returns the exit status, or -1 when the tool could not be run, so every nonzero value means
    // failure to the steps below.
    if (!run) {
        run = [](const std::vector<std::string>& arguments) {
            int status = -1;
            std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
            if (!NSTask::runTaskAtPath(arguments.front(), rest, nullptr, &status, nullptr))
                return -1;
            return status;
        };
    }
    // The mount is present here, because an image is only found through one.
    const std::string& device = mount->source;
    if (run({"/usr/bin/env", "udisksctl", "unmount", "--no-user-interaction", "--force", "--block-device", device}) != 0)
        return false;
    if (run({"/usr/bin/env", "udisksctl", "loop-delete", "--no-user-interaction", "--block-device", device}) != 0)
        return false;
    return moveToTrash(*image);
}

// The receiving end of the "-KTInstallVolume" argument that startRelaunchProcess adds. A missing
// or non-string value means there is nothing to eject.
void KTAppInstaller::ejectInstallVolumeOfArguments(const ns::Dict& arguments)
{
    const ns::Value* found = arguments.find("KTInstallVolume");
    if (!found || !found->isString())
        return;
    const std::string volume = found->stringValue();
    // Unmounting can take a while, so it runs on the background queue. The task owns its copy of
    // the volume path and builds its own installer, so it depends on nothing of the caller's.
    KT::async::background_queue().async(std::packaged_task<void()>([volume] {
        KTAppInstaller installer;
        (void)installer.ejectInstallVolume(volume);
    }));
}

bool KTAppInstaller::appIsRunningFromReadOnlyLocalVolume(const std::string& bundlePath)
{
    struct statvfs vfs {};
    if (::statvfs(bundlePath.c_str(), &vfs) != 0 || !(vfs.f_flag & ST_RDONLY))
        return false;
    std::error_code ec;
    const auto at = volumes::read_mount_table(ec).locate(bundlePath, ec);
    // A device node as the mount source sets local volumes apart from network mounts such as
    // "server:/share" and from virtual file systems such as tmpfs.
    return at && at->mount.source.rfind("/dev/", 0) == 0;
}

bool KTAppInstaller::appIsRunningFromReadOnlyDiskImage(const std::string& bundlePath, const std::string& sysfsRoot)
{
    if (!appIsRunningFromReadOnlyLocalVolume(bundlePath))
        return false;
    std::error_code ec;
    const auto at = volumes::read_mount_table(ec).locate(bundlePath, ec);
    // The lookup is given the mount point rather than the bundle path, and success means a backing
    // image file was found. A read-only optical disc passes the first test but fails here.
    return at && diskImagePathForVolumePath(at->mount.mount_point, sysfsRoot).has_value();
}

std::optional<std::string> KTAppInstaller::bundleExecutable(const std::string& bundlePath)
{
    auto bundle = ns::Bundle::bundleWithPath(bundlePath);
    if (!bundle)
        return std::nullopt;
    const auto name = bundle->objectForInfoDictionaryKey("CFBundleExecutable").string();
    // The name must be a single path component. A value such as "../x" or ".." is refused, so the
    // joined path cannot climb out of Contents/MacOS. Whether the file exists is not checked.
    if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..")
        return std::nullopt;
    return bundlePath + "/Contents/MacOS/" + *name;
}

// Returns the process id of the waiting helper, or -1 with errno set. A waitFor of zero or less is
// refused because kill would take it as a process group instead of one process.
pid_t KTAppInstaller::startRelaunchProcess(pid_t waitFor, const std::string& newCopy,
                                           const std::optional<std::string>& installVolume)
{
    const auto program = bundleExecutable(newCopy);
    if (!program || waitFor <= 0) {
        errno = EINVAL;
        return -1;
    }
    // The values arrive as @ARGV; the script's text never changes.
    static const char script[] =
        "my ($pid, $program, @launch) = @ARGV; "
        "select(undef, undef, undef, 0.2) while kill(0, $pid); "
        "exec {$program} $program, @launch or exit 127;";
    // The "--" ends perl's own options, so a later value that begins with a dash reaches the
    // script as data.
    std::vector<std::string> args = {"/usr/bin/env", "perl", "-e", script, "--", std::to_string(waitFor), *program};
    if (installVolume) {
        args.push_back("-KTInstallVolume");
        args.push_back(*installVolume);
    }
    // These pointers refer into the strings of args, so args must not be changed or go away before
    // the launch. The same holds for environment and envp, and both lists need the closing null.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = KT::default_child_environment();
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int error = ktlaunch("/usr/bin/env", argv.data(), envp.data(), 0, &pid, nullptr);
    if (error != 0) {
        // ktlaunch returns its error code; it is copied to errno because installWithUpgradePath
        // reads the reason there.
        errno = error;
        return -1;
    }
    return pid;
}

// The helper must be running before this process is told to end, since it waits for this process
// id. When it cannot be started the method returns false and the application keeps running.
bool KTAppInstaller::quitSelfAndLaunchApp(const std::string& newCopy, const std::string& runningBundle)
{
    std::optional<std::string> volume;
    if (trashInstallImage_) {
        std::error_code ec;
        // The new copy gets the mount point of the volume this bundle runs from, and only when
        // trashing the image was asked for. If the lookup fails, the relaunch goes ahead without
        // it.
        if (const auto at = volumes::read_mount_table(ec).locate(runningBundle, ec))
            volume = at->mount.mount_point;
    }
    if (startRelaunchProcess(::getpid(), newCopy, volume) < 0)
        return false;
    terminate();
    return true;
}

std::optional<std::string> KTAppInstaller::bestUpgradePath(const std::vector<std::string>& candidates)
{
    std::optional<std::string> best;
    std::uint64_t bestVersion = 0;
    for (const auto& path : candidates) {
        if (!isValidInstallPath(path))
            continue;
        auto bundle = ns::Bundle::bundleWithPath(path);
        const std::uint64_t version = bundle ? NSBundle::version(*bundle) : 0;
        // Only a strictly higher version displaces the current choice, so the earlier candidate
        // wins a tie: versions 3, 7, 7 select the second. An unreadable bundle counts as 0 and is
        // still chosen when nothing valid beats it.
        if (!best || version > bestVersion) {
            best = path;
            bestVersion = version;
        }
    }
    return best;
}

// Looks at the direct entries of the machine folder, then of the per-user folder, for bundles with
// the given identifier. That order matters because bestUpgradePath keeps the earlier of two equal
// versions. The running bundle is left out by comparing path text.
std::optional<std::string> KTAppInstaller::findUpgradePath(const std::string& runningBundle,
                                                           const std::string& identifier) const
{
    std::vector<std::string> folders = {folders_.machine};
    const std::string home = homeFolder();
    folders.push_back(!folders_.user.empty() ? folders_.user : home.empty() ? std::string() : home + "/.local/opt/kestrune");
    std::vector<std::string> candidates;
    std::error_code ec;
    for (const auto& folder : folders) {
        if (folder.empty())
            continue;
        // The error_code forms keep a missing or unreadable folder from throwing; its scan just
        // ends. The code is cleared afterwards so that the next folder starts fresh.
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string path = it->path().string();
            if (path == runningBundle)
                continue;
            auto bundle = ns::Bundle::bundleWithPath(path);
            if (bundle && bundle->objectForInfoDictionaryKey("CFBundleIdentifier").string() == identifier)
                candidates.push_back(path);
        }
        ec.clear();
    }
    return bestUpgradePath(candidates);
}

void KTAppInstaller::terminate() const
{
    if (terminate_)
        terminate_();
    else if (auto app = KTApplication::sharedApplication())
        app->terminate();
}

// The answer is the index of the chosen button, or -1 when there is no presenter.
int KTAppInstaller::present(const AlertRequest& request) const
{
    return presenter_ ? presenter_(request) : -1;
}

bool KTAppInstaller::moveToTrash(const std::string& path) const
{
    if (trash_)
        return trash_(path);
    const auto account = KTAccountForUser(::getuid());
    // Without an account record for the user nothing is trashed, and any outcome other than moved
    // counts as failure.
    return account && KTMoveToTrash(path, *account, std::chrono::system_clock::now()).outcome == KTTrashOutcome::moved;
}

// Returns true only when the new copy's launch is under way and this process has been told to
// terminate. False does not mean that the application goes on: declining with Quit and a failed
// copy also terminate it.
bool KTAppInstaller::installWithUpgradePath(const std::optional<std::string>& upgradePath,
                                            const std::string& runningBundle)
{
    const auto bundle = ns::Bundle::bundleWithPath(runningBundle);
    const std::string appName = bundle ? NSBundle::humanReadableName(*bundle) : nameOf(runningBundle);
    const std::optional<std::string> install = defaultInstallFolder();
    // Planned before the prompt, because the button's wording and folder name depend on whether
    // something will be replaced. The plan is not recomputed after the answer.
    const Plan plan = planInstall(runningBundle, upgradePath, install.value_or(std::string()));
    const bool hasTarget = plan.replacement != Replacement::none;
    const std::string folderName = nameOf(hasTarget ? parentOf(plan.target) : install.value_or(std::string()));

    if (!silentInstall_) {
        if (!presenter_) {
            KTLogError("%s: no way to ask before copying to the computer", appName.c_str());
            return false;
        }
        AlertRequest prompt;
        prompt.message = localized(requiredInstall_ ? "Copy to Computer" : "Copy to Computer?");
        if (promptMessage_)
            prompt.informative = *promptMessage_;
        else if (requiredInstall_)
            prompt.informative =
                NSString::stringByFillingPlaceholders(localized("%@ will be copied to the %@ folder."), {appName, folderName});
        else
            prompt.informative = NSString::stringByFillingPlaceholders(
                localized("%@ appears to be running from an install disk. It is highly recommended that you copy %@ "
                          "to your computer and open it from there; if launched from an external disk, then that "
                          "disk must always be available when using %@."),
                {appName, appName, appName});
        prompt.buttons.push_back(NSString::stringByFillingPlaceholders(
            localized(hasTarget ? "Update in the %@ Folder and Relaunch" : "Copy to the %@ Folder and Relaunch"),
            {folderName}));
        // The button order fixes the meaning of the answer: 0 copies, 1 continues, 2 quits. A
        // required install offers only the first button, so any other answer there ends the
        // application.
        if (!requiredInstall_) {
            prompt.buttons.push_back(localized("Continue"));
            prompt.buttons.push_back(localized("Quit"));
        }
        const int answer = present(prompt);
        if (answer != 0) {
            if (!requiredInstall_ && answer == 1)
                return false; // Continue: the application goes on from the install disk
            terminate();
            return false;
        }
    }

    std::string destination = plan.destination;
    std::string error;
    switch (plan.replacement) {
    case Replacement::unchecked:
        // Whatever has the bundle's name there goes; there may be nothing.
        if (exists(plan.target))
            (void)moveToTrash(plan.target);
        break;
    case Replacement::checked:
        if (!moveToTrash(plan.target)) {
            KTLogError("%s trash failed, aborting: %s", appName.c_str(), plan.target.c_str());
            // An empty destination skips the copy and leads to the failure alert. The error text
            // stays empty, so nothing is logged a second time.
            destination.clear();
        }
        break;
    case Replacement::none:
        break;
    }
    if (!destination.empty()) {
        if (const auto copy = copyBundle(runningBundle, destination, error)) {
            if (quitSelfAndLaunchApp(*copy, runningBundle))
                return true;
            // The copy is in place; the application goes on, and the copy
            // can be opened by hand.
            KTLogError("%s: the new copy could not be started: %s", appName.c_str(), std::strerror(errno));
            return false;
        }
    }
    if (!error.empty())
        KTLogError("%s copy failed: %s", appName.c_str(), error.c_str());
    // Reached when no folder was available, the old copy could not be trashed, or the copy failed.
    // Silent installs show this alert too if a presenter is set, and the application terminates
    // whatever the answer is.
    AlertRequest failure;
    failure.critical = true;
    failure.message = localized("Copy Error");
    failure.informative = NSString::stringByFillingPlaceholders(
        localized("%@ could not be copied. Please use the Finder to copy %@ from the install disk to your computer."),
        {appName, appName});
    failure.buttons.push_back(localized("Quit"));
    (void)present(failure);
    terminate();
    return false;
}
