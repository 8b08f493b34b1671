// The command server's copy requests that other programs of the suite do:
// startBackupSet runs vlfsclone over backup-set files, startCloneAPFS runs
// vldupe over an APFS container; the daemon builds their command lines,
// reads their progress and error lines and reports to the client. After a vlfsclone run whose
// request carries boot UUID pairs, the destination recovery volume's root
// associations are rewritten (VLUpdateRecoveryVolume).
//
// A backup-set file a client names is read with the client's credentials,
// never through a link, and vlfsclone gets a private copy of it in a folder
// only root can reach: the root tool never opens a path the client chose.
// The APFS clone copies the device that holds an APFS container (named, or
// the device of a volume mounted at a root the client reaches) block for
// block onto a whole disk the kernel knows: no Linux driver writes APFS.
//
// A file-level clone copies one mounted volume onto another with vlfsclone,
// as root and with --delete, by the paths the client names. Those paths are
// taken only when no one but root can change what they lead to: every
// folder on the way is root's and writable by no one else, no component is
// a link, and each path ends at the root of a mounted volume (which cannot
// be renamed in a folder the user may not write). So a link or a folder
// swapped in between the check and the tool's start cannot aim the copy
// elsewhere. The running system's root volume is never a destination.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "daemon/app/helper_app.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/reclaim/qn_paths.h"
#include "daemon/server/command_server.h"
#include "platform/foundation/plist.h"
#include "platform/iokit/device_names.h"
#include "platform/security/bundle_tree.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

constexpr std::uint16_t kClone = 1003;
constexpr char kConfigFolderKey[] = "configFolder";

template <class... Args>
void clone_trace(std::uint16_t subsystem, std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(subsystem, 0, level, format, args...);
        } catch (const std::exception&) {
        }
    }
}

std::vector<std::string> splitAt(const std::string& line, char separator)
{
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (true) {
        const auto next = line.find(separator, at);
        fields.push_back(line.substr(at, next == std::string::npos ? std::string::npos : next - at));
        if (next == std::string::npos) break;
        at = next + 1;
    }
    return fields;
}

// An abort asked without "dieNow": the tool is stopped at the next line.
void removeConfigFolder(const CommandRef& command)
{
    const std::string folder = command->valueForUndefinedKey(kConfigFolderKey).stringValue();
    if (folder.empty()) return;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const struct dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') ::unlinkat(::dirfd(dir), entry->d_name, 0);
        ::closedir(dir);
    }
    ::rmdir(folder.c_str());
    command->setValue(ns::Value(), kConfigFolderKey);
}

// The folder `name` below the volume root `volume`, without following links.
int openBelow(int volume, const std::string& relative)
{
    return security::openFolderNoFollow(volume, relative);
}

// The root of a mounted volume at `path`, reached so that only root could
// have changed where the path leads (see the top of this file); its device
// number in *device. False for anything else.
bool rootOnlyVolumeRoot(const std::string& path, dev_t* device)
{
    if (path.empty() || path[0] != '/') return false;
    int at = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (at < 0) return false;
    std::size_t from = 1;
    bool ok = true;
    while (ok && from < path.size()) {
        const std::size_t slash = path.find('/', from);
        const std::string name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
        from = slash == std::string::npos ? path.size() : slash + 1;
        if (name.empty()) continue;
        if (name == "." || name == "..") { ok = false; break; }
        // The folder that holds this component: root's, and no one else's to write.
        struct stat holder {};
        if (::fstat(at, &holder) != 0 || holder.st_uid != 0 || (holder.st_mode & (S_IWGRP | S_IWOTH))) {
            ok = false;
            break;
        }
        const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        ::close(at);
        at = next;
        ok = at >= 0;
    }
    if (!ok) {
        if (at >= 0) ::close(at);
        return false;
    }
    struct statx sx {};
    const bool mountRoot = ::statx(at, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 &&
                           (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                           (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) && S_ISDIR(sx.stx_mode);
    ::close(at);
    if (mountRoot) *device = ::makedev(sx.stx_dev_major, sx.stx_dev_minor);
    return mountRoot;
}

} // namespace

// --- file-level clone ----------------------------------------------------------

std::int32_t Controller::startFileLevelClone(const ns::Dict& request)
{
    const auto source = request.string("dev");
    const auto target = request.string("destdev");
    if (!source || !target) return -1;
    dev_t sourceDevice = 0;
    dev_t targetDevice = 0;
    if (!rootOnlyVolumeRoot(*source, &sourceDevice) || !rootOnlyVolumeRoot(*target, &targetDevice)) return -1;
    struct stat system {};
    if (::stat("/", &system) != 0 || targetDevice == system.st_dev || targetDevice == sourceDevice) return -1;
    // The client must reach both volumes itself.
    bool reachable = false;
    VLWithFileCredentials(grant().peer.uid, grant().peer.gid, [&] {
        const int from = qn_open_folder(*source);
        const int to = qn_open_folder(*target);
        reachable = from >= 0 && to >= 0;
        if (from >= 0) ::close(from);
        if (to >= 0) ::close(to);
    });
    if (!reachable) return -1;
    std::vector<std::string> args = {"--delete", "--verbose"};
    if (const auto recovery = request.string("recovery")) args.insert(args.end(), {"--make-sys-recovery", *recovery});
    if (request.contains("noPreflight")) args.push_back("--no-preflight");
    if (request.contains("silentMDChanges")) args.push_back("--silent-mdchange");
    args.insert(args.end(), {*source, *target});
    auto command = Command::commandWithPath(VLToolsFolder() + "/vlfsclone");
    adoptCommand(command, request);
    std::weak_ptr<Controller> weak = weak_from_this();
    command->setOutputHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->handleFSCloneOutput(c);
    });
    command->setExitHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->handleFSCloneDidEnd(c);
    });
    if (!command->launchWithArgs(args)) return -1;
    return command->serial();
}

// --- backup sets ---------------------------------------------------------------

std::int32_t Controller::startBackupSet(const ns::Dict& request)
{
    std::vector<std::string> paths;
    if (const ns::Array* fspaths = request.get("fspaths").arrayPtr())
        for (const auto& v : *fspaths)
            if (v.isString()) paths.push_back(v.stringValue());
    // Private copies of the set files, read as the client.
    char pattern[] = "/tmp/velmorad-sets-XXXXXX";
    if (!::mkdtemp(pattern)) return -1;
    const std::string folder = pattern;
    std::vector<std::string> texts;
    bool readable = true;
    VLWithFileCredentials(grant().peer.uid, grant().peer.gid, [&] {
        for (const auto& path : paths) {
            std::string name;
            const int parent = qn_open_parent(path, &name);
            auto text = parent >= 0 ? VLReadRegularFile(parent, name) : std::nullopt;
            if (parent >= 0) ::close(parent);
            if (!text) {
                clone_trace(kClone, 1, "CL: cannot read the backup-set file %s", path);
                readable = false;
                return;
            }
            texts.push_back(std::move(*text));
        }
    });
    std::vector<std::string> args = {"--delete", "--verbose"};
    if (request.get("fullTreeScan").boolValue(false)) args.push_back("--full-scan");
    // The copies are written by root into root's own new folder.
    for (std::size_t i = 0; readable && i < texts.size(); ++i) {
        const std::string path = folder + "/set" + std::to_string(i) + ".yaml";
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, texts[i].data(), texts[i].size()) != static_cast<ssize_t>(texts[i].size()))
            readable = false;
        if (fd >= 0) ::close(fd);
        args.insert(args.end(), {"--config-file", path});
    }
    const std::string uuid = request.get("uuid").stringValue();
    if (!uuid.empty()) args.insert(args.end(), {"--set", uuid});
    auto command = Command::commandWithPath(VLToolsFolder() + "/vlfsclone");
    command->setValue(ns::Value(folder), kConfigFolderKey);
    if (!readable) {
        removeConfigFolder(command);
        return -1;
    }
    adoptCommand(command, request);
    if (request.get("lowpri").boolValue(false)) command->setPriority(1);
    std::weak_ptr<Controller> weak = weak_from_this();
    command->setOutputHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->handleFSCloneOutput(c);
    });
    command->setExitHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->handleFSCloneDidEnd(c);
    });
    command->setCancelHandler([weak](const CommandRef& c) {
        removeConfigFolder(c);
        if (auto self = weak.lock()) self->handleCommandCancelled(c);
    });
    if (!command->launchWithArgs(args)) {
        removeConfigFolder(command);
        return -1;
    }
    return command->serial();
}

void Controller::handleFSCloneOutput(const CommandRef& command)
{
    if (command->terminating()) return;
    while (true) {
        if (VLStopOnAbort(command)) return;
        auto line = command->get_line();
        if (!line) return;
        const auto fields = splitAt(*line, ',');
        if (fields.size() < 2) {
            clone_trace(kClone, 5, "CL: %s", *line);
            continue;
        }
        const std::string& kind = fields[0];
        if (kind == "PROGRESS") {
            ns::Dict report{{"max", 100}, {"current", static_cast<std::int64_t>(std::atoi(fields[1].c_str()))}};
            if (command->params().contains("fullTreeScan"))
                report.set("fullTreeScan", command->params().get("fullTreeScan"));
            reportProgress(report, command);
        } else if (kind == "WARN") {
            clone_trace(kClone, 2, "CL: %s", *line);
        } else if (kind == "ERROR") {
            const std::string info = fields.size() >= 3 ? fields[2] : std::string();
            command->results().set("error", "failed");
            command->results().set("info", ns::Value(info));
            clone_trace(kClone, 1, "CL: %s", info);
            return;
        } else if (kind != "REMOVED") {
            clone_trace(kClone, 5, "CL: %s", *line);
        }
    }
}

void Controller::handleFSCloneDidEnd(const CommandRef& command)
{
    removeConfigFolder(command);
    // The clone tool ends a stopped or failed run with a status other than
    // 0 even when it printed no ERROR line: such a run is a failure, and
    // the recovery volume's fix-ups are made only after a complete copy.
    const int status = command->exitStatus();
    if (status != 0 && command->results().get("error").stringValue().empty()) {
        command->results().set("error", "failed");
        clone_trace(kClone, 1, "CL: vlfsclone ended with status %d", static_cast<std::int64_t>(status));
    }
    const bool complete = command->results().get("error").stringValue().empty();
    const ns::Dict& params = command->params();
    if (const ns::Array* pairs = params.get("boot_uuids").arrayPtr(); complete && pairs && !pairs->empty())
        VLUpdateRecoveryVolume(params.get("destdev").stringValue(), *pairs);
    if (params.contains("fullTreeScan")) command->results().set("fullTreeScan", params.get("fullTreeScan"));
    handleCommandEnd(command);
}

// --- the APFS clone ------------------------------------------------------------

namespace {

// Whether the device holds an APFS container: the container superblock's
// magic "NXSB" at byte 32 of its first block.
bool holdsAPFSContainer(const std::string& device)
{
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char block[64] = {};
    const bool read = ::pread(fd, block, sizeof block, 0) == static_cast<ssize_t>(sizeof block);
    ::close(fd);
    return read && std::memcmp(block + 32, "NXSB", 4) == 0;
}

} // namespace

std::int32_t Controller::startCloneAPFS(const ns::Dict& request)
{
    const auto target = request.string("destdev");
    if (!target) return -1;
    // The target: a whole disk of this machine.
    const auto targetPath = VLKnownDevicePath(ns::Value(*target));
    if (!targetPath || iokit::device_names().is_partition(*target)) return -1;
    // The source: the device that holds the container, named by the client
    // or, for a volume the kernel mounted, the device of the volume at
    // "fspath" (the root of a mounted volume the client reaches without a
    // link). Either way a device the disk table knows, holding APFS.
    std::optional<std::string> container = request.string("dev");
    if (!container) {
        const auto source = request.string("fspath");
        if (!source) return -1;
        std::optional<std::pair<unsigned, unsigned>> number;
        VLWithFileCredentials(grant().peer.uid, grant().peer.gid, [&] {
            const int fd = qn_open_folder(*source);
            if (fd < 0) return;
            struct statx sx {};
            if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 &&
                (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT))
                number = std::pair<unsigned, unsigned>{sx.stx_dev_major, sx.stx_dev_minor};
            ::close(fd);
        });
        if (!number) return -1;
        const std::string name = iokit::device_names().name_for_device_number(number->first, number->second);
        if (name.empty()) return -1;
        container = name;
    }
    const auto sourcePath = VLKnownDevicePath(ns::Value(*container));
    if (!sourcePath || !holdsAPFSContainer(*sourcePath)) {
        clone_trace(kClone, 1, "CloneAPFS: %s holds no APFS container", *container);
        return -1;
    }
    // No Linux driver writes APFS: the container is copied block for block,
    // every volume with it, onto the target drive.
    auto command = Command::commandWithPath(VLToolsFolder() + "/vldupe");
    adoptCommand(command, request);
    std::weak_ptr<Controller> weak = weak_from_this();
    // The clone has nobody to ask about a damaged block: none is skipped,
    // and the copy ends with the tool's read error.
    command->setValue(ns::Value(true), kVLRefuseBadBlocksKey);
    command->setOutputHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->handleDuplicateOutput(c);
    });
    command->setExitHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->handleCloneAPFSEnd(c);
    });
    const int fd = pt_waitopen(targetPath->c_str());
    if (fd >= 0) ::close(fd);
    if (!command->launchWithArgs({"-i", "-B", VLSuiteToolBundlePath(), *sourcePath, *targetPath})) return -1;
    return command->serial();
}

void Controller::handleCloneAPFSEnd(const CommandRef& command)
{
    if (const int status = command->exitStatus(); status != 0 && command->results().get("error").stringValue().empty()) {
        command->results().set("error", "failed");
        clone_trace(0, 1, "vldupe terminated with %d", static_cast<std::int64_t>(status));
    }
    handleCommandEnd(command);
}

// --- recovery-volume fix-ups -----------------------------------------------------

namespace {

bool validPair(const ns::Value& pair)
{
    const ns::Array* members = pair.arrayPtr();
    return members && members->size() == 2 && (*members)[0].isString() && (*members)[1].isString() &&
           !(*members)[1].stringValue().empty();
}

bool sameIgnoringCase(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// Writes bytes over the file `name` in the folder, never through a link.
bool writeOver(int folder, const std::string& name, const std::string& bytes, mode_t mode)
{
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return false;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                    ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    return ok;
}

} // namespace

bool VLUpdateNewStyleRecoveryVolume(int volume, const std::string& path, const ns::Array& pairs)
{
    std::vector<std::string> names;
    const int listing = ::dup(volume);
    if (DIR* dir = listing >= 0 ? ::fdopendir(listing) : nullptr) {
        while (const struct dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') names.push_back(entry->d_name);
        ::closedir(dir);
    } else if (listing >= 0) {
        ::close(listing);
    }
    int renamed = 0;
    for (const auto& pair : pairs) {
        if (!validPair(pair)) {
            clone_trace(kClone, 2, "%s root assoication is invalid: %s", path, pair.description());
            continue;
        }
        const std::string from = (*pair.arrayPtr())[0].stringValue();
        const std::string to = (*pair.arrayPtr())[1].stringValue();
        const std::string* found = nullptr;
        for (const auto& n : names)
            if (sameIgnoringCase(n, from)) {
                found = &n;
                break;
            }
        if (!found) {
            clone_trace(kClone, 5, "%s root assoication does not exist: %s", path, pair.description());
            continue;
        }
        if (to.find('/') != std::string::npos || to == "." || to == "..") {
            clone_trace(kClone, 2, "%s root assoication is invalid: %s", path, pair.description());
            continue;
        }
        clone_trace(kClone, 5, "UUID rename %s to %s", path + "/" + *found, path + "/" + to);
        if (::renameat2(volume, found->c_str(), volume, to.c_str(), RENAME_NOREPLACE) == 0)
            ++renamed;
        else
            clone_trace(kClone, 1, "Failed to rename UUID-dir recovery root from %s to %s: %s", path + "/" + *found,
                        path + "/" + to, std::string(std::strerror(errno)));
    }
    return renamed > 0;
}

void VLUpdateRecoveryVolume(const std::string& path, const ns::Array& pairs)
{
    clone_trace(kClone, 5, "Attempting to update recovery volume root associations for %s", path);
    if (pairs.empty()) {
        clone_trace(kClone, 1, "%s root assoications are empty! Aborting.", path);
        return;
    }
    // The volume and everything below it are reached without following a
    // link: the destination is a volume a client named.
    const int volume = qn_open_folder(path);
    if (volume < 0) {
        clone_trace(kClone, 1, "%s cannot be opened", path);
        return;
    }
    auto done = [&] { ::close(volume); };
    if (VLUpdateNewStyleRecoveryVolume(volume, path, pairs)) return done();
    if (pairs.size() > 1) {
        clone_trace(kClone, 1, "%s root assoications > 1. This is not supported for the 'old' style. Aborting.", path);
        return done();
    }
    if (!pairs[0].arrayPtr() || pairs[0].arrayPtr()->size() != 2) {
        clone_trace(kClone, 1, "%s root assoication is invalid: %s", path, pairs[0].description());
        return done();
    }
    if (!validPair(pairs[0])) {
        clone_trace(kClone, 2, "Recovery vol uuid association is invalid: %s", pairs[0].description());
        return done();
    }
    const std::string uuid = (*pairs[0].arrayPtr())[1].stringValue();
    int boot = openBelow(volume, "System/Library/CoreServices");
    if (boot < 0) {
        boot = openBelow(volume, "com.apple.recovery.boot");
        clone_trace(kClone, 5, "Detected 'old' style recovery volume: %s", path);
    }
    if (boot < 0 || !writeOver(boot, ".root_uuid", uuid + std::string(2, '\0'), 0644)) {
        clone_trace(kClone, 1, "Failed to write recovery root vol ID: %s", std::string(std::strerror(errno)));
    } else {
        ::fchownat(boot, ".root_uuid", 0, 0, AT_SYMLINK_NOFOLLOW);
        ::fchmodat(boot, ".root_uuid", 0644, 0);
    }
    if (boot >= 0) ::close(boot);
    struct Place {
        const char* folder;
        const char* name;
    };
    ns::Dict prefs;
    ns::PropertyListFormat prefsFormat = ns::PropertyListFormat::XML;
    int prefsFolder = -1;
    const char* prefsName = nullptr;
    for (const Place& p : {Place{"com.apple.boot.P/Library/Preferences/SystemConfiguration", "com.apple.Boot.plist"},
                           Place{"com.apple.recovery.boot", "com.apple.Boot.plist"}}) {
        const int folder = openBelow(volume, p.folder);
        auto bytes = folder >= 0 ? VLReadRegularFile(folder, p.name) : std::nullopt;
        const ns::Value plist = bytes ? ns::propertyListFromData(*bytes, nullptr, &prefsFormat) : ns::Value();
        if (plist.dictPtr()) {
            prefs = *plist.dictPtr();
            prefsFolder = folder;
            prefsName = p.name;
            break;
        }
        if (folder >= 0) ::close(folder);
    }
    if (prefsFolder >= 0 && prefs.contains("Root UUID")) {
        prefs.set("Root UUID", ns::Value(uuid));
        auto data = ns::dataFromPropertyList(ns::Value(prefs), prefsFormat);
        if (!data || !writeOver(prefsFolder, prefsName, std::string(data->view()), 0644))
            clone_trace(kClone, 1, "Failed to update recovery boot plist.");
    } else {
        clone_trace(kClone, 2, "Recovery vol boot prefs missing UUID key: %s", ns::Value(prefs).description());
    }
    if (prefsFolder >= 0) ::close(prefsFolder);
    done();
}
