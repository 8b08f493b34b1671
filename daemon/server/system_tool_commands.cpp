// The command server's system-tool requests, in their Linux form:
//
// - isProcessRunning: whether a process other than the daemon runs a program
//   of that name (its executable's whole path or last component, case
//   ignored), read from /proc. A client that is no administrator learns
//   only about its own user's processes, here and below, with one
//   exception: asked for "vlse", it learns whether the daemon's own erase
//   tool (the program of the tools folder, whoever runs it) runs, and
//   nothing of other programs of that name.
// - setCustomIconWithICNSResource: a volume's custom icon set from the icon's
//   bytes ("icon", with the same picture as PNG bytes in "png" for the
//   desktop's file managers), never from a path the daemon would read, or
//   removed; done with the client's file credentials on a folder that is the
//   root of a mounted volume, reached without following links. Bytes over
//   KTVolumeIconWriteLimit, or anything but a regular file at one of the
//   icon's names, refuse the request before anything is written. The daemon
//   decodes no image.
// - startVerifyPreferenceFiles: an in-process walk, as the client, of the
//   folders named, that parses every non-empty "*.plist" file of "fspaths"
//   and checks every "*.desktop" file of "desktopPaths" by the desktop-entry
//   rules (base/desktop_entry.h), and reports each one as good or damaged;
//   a file larger than kVLPreferenceFileLimit is reported as too large to
//   check, and not read.
// - startFindApplicationsUsingPath: the programs that have the item open (for
//   a folder: something directly inside it) or use it as their working
//   folder or executable, read from /proc.
// - startRepairPermissions: Linux keeps no record of what permissions a
//   system's files should have, so the request ends at once with a "not
//   supported on this system" error.
#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/desktop_entry.h"
#include "base/utilities.h"
#include "daemon/app/helper_app.h"
#include "base/volume_icon.h"
#include "daemon/reclaim/qn_paths.h"
#include "daemon/server/command_server.h"
#include "platform/foundation/error.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

constexpr std::uint16_t kVpref = 1010;

template <class... Args>
void tool_trace(std::uint16_t subsystem, std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(subsystem, 0, level, format, args...);
        } catch (const std::exception&) {
        }
    }
}

// The process ids of /proc, this process left out; with owner, only the
// processes whose /proc folder that user owns (the kernel gives it the
// effective user of a process that may be inspected, root otherwise).
std::vector<pid_t> processIds(std::optional<uid_t> owner = std::nullopt)
{
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    const pid_t self = ::getpid();
    while (const struct dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (!end || *end != '\0' || pid <= 0 || pid == self) continue;
        struct stat st {};
        if (owner && (::fstatat(::dirfd(proc), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != *owner))
            continue;
        pids.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
    return pids;
}

// The target text of a link of /proc, without the kernel's " (deleted)".
std::optional<std::string> procLink(const std::string& path)
{
    char buffer[4096];
    const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer - 1);
    if (n <= 0) return std::nullopt;
    std::string text(buffer, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (text.ends_with(deleted)) text.resize(text.size() - deleted.size());
    return text;
}

std::string lastComponent(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Runs work for a worker command on the thread of the daemon's work on
// clients' files (VLRunClientFileWork), so that no number of requests costs
// more threads; work's reports reach the command's delegate on the main
// loop in order, and its end after them. work is told whether the client
// asked to stop.
void runWorker(const std::weak_ptr<Controller>& weak, const CommandRef& command,
               std::function<void(const std::function<bool(ns::Dict)>& report)> work)
{
    VLRunClientFileWork([weak, command, work = std::move(work)] {
        auto report = [&](ns::Dict dict) {
            ns::RunLoop::main()->post([weak, command, dict] {
                if (auto self = weak.lock()) self->handleCommandProgress(command, &dict);
            });
            return command->do_abort.load() || command->terminating();
        };
        try {
            work(report);
        } catch (const std::exception& e) {
            KTLogError("Exception @ %u: %s Backtrace: %s", static_cast<unsigned>(__LINE__), e.what(), "");
        }
        ns::RunLoop::main()->post([weak, command] {
            if (auto self = weak.lock())
                self->handleCommandProgress(command, nullptr);
            else
                command->endVLCommand();
        });
    });
}

// --- the preference check ------------------------------------------------------

struct PrefsWalk {
    const std::function<bool(ns::Dict)>& report;
    bool stopped = false;
    // Checking desktop entries ("*.desktop") instead of property lists.
    bool desktopEntries = false;

    // The file's bytes; nothing when it cannot be read, or when it is too
    // large (not read, so neither good nor damaged: said so, and left alone).
    std::optional<std::string> read(int folder, const std::string& name, const std::string& path)
    {
        bool tooLarge = false;
        auto bytes = VLReadRegularFile(folder, name, kVLPreferenceFileLimit, &tooLarge);
        if (tooLarge) {
            tool_trace(kVpref, 5, "not checked, too large: %s", path);
            stopped = report(ns::Dict{{"info", path + ": too large to check"}, {"tooLarge", true}});
            return std::nullopt;
        }
        if (!bytes) tool_trace(kVpref, 5, "cannot read %s", path);
        return bytes;
    }

    void damaged(const std::string& path, const std::string& why)
    {
        const std::string line = path + ": " + why;
        tool_trace(kVpref, 1, "%s", line);
        stopped = report(ns::Dict{{"info", line}, {"failed", true}, {"fspath", path}});
    }

    void checkDesktopEntry(int folder, const std::string& name, const std::string& path)
    {
        if (name.size() <= 8 || !name.ends_with(".desktop")) return;
        const auto bytes = read(folder, name, path);
        if (!bytes) return;
        if (const auto problem = KTDesktopEntryProblem(*bytes)) {
            damaged(path, *problem);
            return;
        }
        stopped = report(ns::Dict{{"info", path + ": OK"}});
    }

    void check(int folder, const std::string& name, const std::string& path)
    {
        if (desktopEntries) {
            checkDesktopEntry(folder, name, path);
            return;
        }
        if (name.size() <= 6 || !name.ends_with(".plist")) return;
        if (name.starts_with("._")) {
            tool_trace(kVpref, 5, "ignoring possible AppleDouble file %s", path);
            return;
        }
        const auto bytes = read(folder, name, path);
        if (!bytes || bytes->empty()) return;
        ns::Error error;
        const ns::Value plist = ns::propertyListFromData(*bytes, &error);
        if (!plist.isNull()) {
            stopped = report(ns::Dict{{"info", path + ": OK"}});
            return;
        }
        if (name.starts_with("com.epson.")) {
            tool_trace(kVpref, 5, "ignoring Epson prefs file on the assumption it does not contain plist data: %s",
                       path);
            return;
        }
        damaged(path, error.localizedDescription());
    }

    void walk(int folder, const std::string& path, int depth)
    {
        if (depth > 64) return;
        const int listing = ::dup(folder);
        DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr;
        if (!dir) {
            if (listing >= 0) ::close(listing);
            return;
        }
        while (!stopped) {
            const struct dirent* entry = ::readdir(dir);
            if (!entry) break;
            const std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const std::string child = path == "/" ? "/" + name : path + "/" + name;
            if (S_ISREG(st.st_mode)) {
                check(folder, name, child);
            } else if (S_ISDIR(st.st_mode)) {
                const int sub = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (sub < 0) continue;
                walk(sub, child, depth + 1);
                ::close(sub);
            }
        }
        ::closedir(dir);
    }

    // One path of the request: a folder searched, or a file checked.
    void start(const std::string& path)
    {
        std::string name;
        const int parent = qn_open_parent(path, &name);
        if (parent < 0) {
            tool_trace(kVpref, 6, "unhandled output: %s: %s", path, std::string(std::strerror(errno)));
            return;
        }
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISREG(st.st_mode)) {
                check(parent, name, path);
            } else if (S_ISDIR(st.st_mode)) {
                const int folder = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (folder >= 0) {
                    walk(folder, path, 0);
                    ::close(folder);
                }
            }
        }
        ::close(parent);
    }
};

// --- programs using an item ----------------------------------------------------

// A memory mapping of the item (a loaded library, a mapped file whose
// descriptor is closed): each line of /proc/<pid>/maps names the mapped
// file's device ("major:minor" in hexadecimal) and inode.
// Whether a memory mapping of the process is the item, or with wholeVolume
// anything on the item's file system.
bool mapsItem(const std::string& mapsPath, const struct stat& item, bool wholeVolume)
{
    std::ifstream maps(mapsPath);
    std::string line;
    while (std::getline(maps, line)) {
        std::istringstream fields(line);
        std::string address, permissions, offset, device;
        unsigned long long inode = 0;
        if (!(fields >> address >> permissions >> offset >> device >> inode) || inode == 0) continue;
        unsigned int major = 0, minor = 0;
        if (std::sscanf(device.c_str(), "%x:%x", &major, &minor) != 2) continue;
        if (makedev(major, minor) == item.st_dev && (wholeVolume || inode == item.st_ino)) return true;
    }
    return false;
}

// The process ids that use the item (device and inode): an open descriptor,
// a memory mapping, the working folder or the executable; for a folder, also
// an open descriptor on anything directly inside it. With wholeVolume (the
// item is the root of a mounted file system) a process uses it when any of
// those lies anywhere on that file system, as `fuser -m` counts: those are
// the processes that keep the volume from being unmounted.
std::vector<pid_t> processesUsing(const struct stat& item, bool wholeVolume, std::optional<uid_t> owner)
{
    std::vector<pid_t> users;
    auto same = [&](const std::string& procPath) {
        struct stat st {};
        return ::stat(procPath.c_str(), &st) == 0 && st.st_dev == item.st_dev &&
               (wholeVolume || st.st_ino == item.st_ino);
    };
    for (pid_t pid : processIds(owner)) {
        const std::string base = "/proc/" + std::to_string(pid);
        bool uses = same(base + "/cwd") || same(base + "/exe") || mapsItem(base + "/maps", item, wholeVolume);
        const std::string fdFolder = base + "/fd";
        DIR* fds = uses ? nullptr : ::opendir(fdFolder.c_str());
        while (fds && !uses) {
            const struct dirent* entry = ::readdir(fds);
            if (!entry) break;
            if (entry->d_name[0] == '.') continue;
            const std::string fd = fdFolder + "/" + entry->d_name;
            if (same(fd)) {
                uses = true;
            } else if (S_ISDIR(item.st_mode)) {
                // Directly inside the folder: the parent of what is open.
                auto target = procLink(fd);
                if (target && target->front() == '/') {
                    const auto slash = target->rfind('/');
                    struct stat parent {};
                    if (::stat(slash == 0 ? "/" : target->substr(0, slash).c_str(), &parent) == 0 &&
                        parent.st_dev == item.st_dev && parent.st_ino == item.st_ino)
                        uses = true;
                }
            }
        }
        if (fds) ::closedir(fds);
        if (uses) users.push_back(pid);
    }
    return users;
}

} // namespace

std::optional<uid_t> Controller::processOwnerFilter() const
{
    if (administrator()) return std::nullopt;
    return grant().peer.uid;
}

bool Controller::isProcessRunning(const ns::Value& name)
{
    if (!name.isString()) return false;
    const std::string wanted = name.stringValue();
    if (wanted.empty() || wanted.find('\0') != std::string::npos) return false;
    // An erase of free space fills the volume on purpose; every user's
    // free-space warnings wait for it, so whether it runs is no secret.
    if (!administrator() && ::strcasecmp(wanted.c_str(), "vlse") == 0) {
        char tool[PATH_MAX];
        if (!::realpath((VLToolsFolder() + "/vlse").c_str(), tool)) return false;
        for (pid_t pid : processIds())
            if (procLink("/proc/" + std::to_string(pid) + "/exe") == std::string(tool)) return true;
        return false;
    }
    for (pid_t pid : processIds(processOwnerFilter())) {
        auto path = procLink("/proc/" + std::to_string(pid) + "/exe");
        if (!path) continue;
        if (::strcasecmp(path->c_str(), wanted.c_str()) == 0 ||
            ::strcasecmp(lastComponent(*path).c_str(), wanted.c_str()) == 0)
            return true;
    }
    return false;
}

bool Controller::setCustomIconWithICNSResource(const ns::Dict& request)
{
    const auto mountPath = request.string("mountpath");
    if (!mountPath) return false;
    if (request.contains("fspath")) {
        // The daemon reads no file a client names: the icon comes as bytes.
        tool_trace(0, 2, "custom icon for %s refused: an icon path instead of its bytes", *mountPath);
        return false;
    }
    const auto bytes = [&](const char* key, std::optional<ns::Data>& out) {
        if (!request.contains(key)) return true;
        out = request.data(key);
        if (out && out->length() <= KTVolumeIconWriteLimit) return true;
        tool_trace(0, 2, "custom icon for %s refused: \"%s\" is no data or larger than the limit", *mountPath, key);
        return false;
    };
    std::optional<ns::Data> icon;
    std::optional<ns::Data> png;
    if (!bytes("icon", icon) || !bytes("png", png)) return false;
    if (!icon) png.reset();
    bool done = false;
    VLWithFileCredentials(grant().peer.uid, grant().peer.gid, [&] {
        const int root = qn_open_folder(*mountPath);
        if (root < 0) return;
        struct statx sx {};
        const bool mountRoot = ::statx(root, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 &&
                               (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                               (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
        // A link, a folder or a device at one of the icon's names is left
        // as it is, and so is the volume.
        bool regularNames = true;
        for (const char* name : {KTVolumeIconFileName, KTVolumeIconPNGFileName, KTVolumeInfoFileName}) {
            struct stat st {};
            if (::fstatat(root, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
                tool_trace(0, 2, "custom icon for %s refused: %s is not a regular file", *mountPath, name);
                regularNames = false;
            }
        }
        const auto memfd = [](const ns::Data& data) {
            int fd = ::memfd_create("volume-icon", MFD_CLOEXEC);
            const std::size_t size = data.length();
            if (fd >= 0 && (::write(fd, data.bytes(), size) != static_cast<ssize_t>(size))) {
                ::close(fd);
                fd = -1;
            }
            return fd;
        };
        const bool proceed = mountRoot && regularNames;
        const int iconFd = proceed && icon ? memfd(*icon) : -1;
        const int pngFd = proceed && png ? memfd(*png) : -1;
        if (proceed && (!icon || iconFd >= 0) && (!png || pngFd >= 0))
            done = NSFileManager::setCustomIconWithICNSResource(
                icon ? std::optional<std::string>(qn_fd_path(iconFd, "")) : std::nullopt, qn_fd_path(root, ""),
                png ? std::optional<std::string>(qn_fd_path(pngFd, "")) : std::nullopt);
        if (iconFd >= 0) ::close(iconFd);
        if (pngFd >= 0) ::close(pngFd);
        ::close(root);
    });
    return done;
}

std::int32_t Controller::startRepairPermissions(const ns::Dict& request)
{
    auto command = Command::commandWithPath("VLRepairPermissions");
    adoptCommand(command, request);
    command->results().set("error", ns::Value("failed"));
    command->results().set("info", ns::Value("Repairing permissions is not supported on this system."));
    command->results().set("errCode", ns::Value(static_cast<std::int64_t>(ENOTSUP)));
    command->endVLCommand();
    return command->serial();
}

std::int32_t Controller::startVerifyPreferenceFiles(const ns::Dict& request)
{
    const auto strings = [&](const char* key) {
        std::vector<std::string> paths;
        if (const ns::Array* array = request.get(key).arrayPtr())
            for (const auto& value : *array)
                if (value.isString()) paths.push_back(value.stringValue());
        return paths;
    };
    const std::vector<std::string> paths = strings("fspaths");
    const std::vector<std::string> desktopPaths = strings("desktopPaths");
    auto command = Command::commandWithPath("VLVerifyPreferenceFiles");
    adoptCommand(command, request);
    const uid_t uid = grant().peer.uid;
    const gid_t gid = grant().peer.gid;
    runWorker(weak_from_this(), command,
              [paths, desktopPaths, uid, gid](const std::function<bool(ns::Dict)>& report) {
                  VLWithFileCredentials(uid, gid, [&] {
                      PrefsWalk walk{report};
                      for (const auto& path : paths) {
                          if (walk.stopped) break;
                          walk.start(path);
                      }
                      walk.desktopEntries = true;
                      for (const auto& path : desktopPaths) {
                          if (walk.stopped) break;
                          walk.start(path);
                      }
                  });
              });
    return command->serial();
}

std::int32_t Controller::startFindApplicationsUsingPath(const ns::Dict& request)
{
    const auto path = request.string("fspath");
    if (!path) return -1;
    auto command = Command::commandWithPath("VLFindApplicationsUsingPath");
    adoptCommand(command, request);
    const uid_t uid = grant().peer.uid;
    const gid_t gid = grant().peer.gid;
    const std::optional<uid_t> owner = processOwnerFilter();
    runWorker(weak_from_this(), command, [path = *path, uid, gid, owner](const std::function<bool(ns::Dict)>& report) {
        // The item is looked up as the client: nothing is said about an item
        // the client could not reach itself.
        struct stat item {};
        bool found = false;
        bool mountRoot = false;
        VLWithFileCredentials(uid, gid, [&] {
            std::string name;
            const int parent = qn_open_parent(path, &name);
            if (parent < 0) return;
            found = ::fstatat(parent, name.c_str(), &item, AT_SYMLINK_NOFOLLOW) == 0;
            // A folder on another device than its parent is the root of a
            // mounted file system.
            struct stat above {};
            if (found && S_ISDIR(item.st_mode) && ::fstat(parent, &above) == 0) mountRoot = above.st_dev != item.st_dev;
            ::close(parent);
        });
        ns::Array names;
        if (found)
            for (pid_t pid : processesUsing(item, mountRoot, owner)) {
                auto exe = procLink("/proc/" + std::to_string(pid) + "/exe");
                names.push_back(ns::Value(exe ? *exe : std::to_string(pid)));
            }
        report(ns::Dict{{"fspaths", names}, {"fspath", path}});
    });
    return command->serial();
}
