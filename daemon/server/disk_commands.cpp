// The command server's disk tool requests: the surface scan (vlscan), the
// secure erase and its clean-up (vlse) and the block copy (vldupe), each a
// Command of the connection that asked, whose output handler turns the
// tool's records (tool_records.h) into the client's reports.
//
// What a client names is checked before a tool starts: a device only by a
// name the kernel's disk table knows; files to erase only when the client
// itself could write them, reached through no symbolic link; an image file
// to copy into only by vldupe running with the client's own ids. The tools'
// strings bundle is the installed suite's own, never one a client named.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <ctime>

#include "daemon/app/daemon_trace_log.h"
#include "daemon/app/helper_app.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/server/command_server.h"
#include "daemon/server/tool_records.h"
#include "platform/iokit/device_names.h"
#include "platform/security/bundle_tree.h"
#include "platform/security/erase_access.h"
#include "platform/volumes/mount_table.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

template <class... Args>
void disk_trace(std::uint16_t subsystem, std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(subsystem, 0, level, format, args...);
        } catch (const std::exception&) {
        }
    }
}

// An abort asked without "dieNow": the tool is stopped at the next line read.
std::int64_t nowSeconds()
{
    return static_cast<std::int64_t>(::time(nullptr));
}

} // namespace

std::optional<std::string> VLKnownDevicePath(const ns::Value& dev)
{
    if (!dev.isString()) return std::nullopt;
    const std::string name = dev.stringValue();
    if (name.empty() || !iokit::device_names().exists(name)) return std::nullopt;
    return iokit::raw_device_path(name);
}

namespace {

// The mount point of the whole volume mounted from the device name, by
// device number.
std::optional<std::string> mountPointOfDevice(const std::string& name)
{
    const auto number = iokit::device_names().device_number(name);
    if (!number) return std::nullopt;
    std::error_code ec;
    const auto mounts =
        volumes::mount_table::read(volumes::default_mountinfo, ec).whole_volume_mounts(number->first, number->second);
    if (mounts.empty()) return std::nullopt;
    return mounts.front().mount_point;
}

} // namespace

namespace {

// The path without empty and "." components ("/a//./b" is "/a/b"); the
// caller has refused "..".
std::string withoutDotComponents(const std::string& path)
{
    std::string out;
    for (std::size_t at = 1; at <= path.size();) {
        auto next = path.find('/', at);
        if (next == std::string::npos) next = path.size();
        const std::string part = path.substr(at, next - at);
        if (!part.empty() && part != ".") out += "/" + part;
        at = next + 1;
    }
    return out.empty() ? "/" : out;
}

// Whether the absolute path (no "..") lies inside the home folder of uid.
bool insideHome(const std::string& path, uid_t uid)
{
    const auto home = VLHomeOfUser(uid);
    if (!home) return false;
    char resolved[PATH_MAX];
    if (!::realpath(home->c_str(), resolved)) return false;
    std::string folder = resolved;
    if (folder == "/") return false; // a home of "/" makes nothing a user's own
    const std::string item = withoutDotComponents(path);
    return item.size() > folder.size() && item.compare(0, folder.size(), folder) == 0 && item[folder.size()] == '/';
}

} // namespace

bool VLClientMayErase(const std::string& path, uid_t uid, gid_t gid)
{
    if (path.size() < 2 || path.front() != '/' || path.back() == '/' || path.find('\0') != std::string::npos)
        return false;
    const auto slash = path.rfind('/');
    const std::string folder = path.substr(1, slash == 0 ? 0 : slash - 1);
    const std::string name = path.substr(slash + 1);
    if (name == "." || name == "..") return false;
    for (std::size_t at = 0; at <= folder.size();) {
        const auto next = folder.find('/', at);
        const std::string part = folder.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (part == "..") return false;
        if (next == std::string::npos) break;
        at = next + 1;
    }
    // What root owns on the root file system outside the client's home is
    // possibly the system's: never erased for anyone but root, even where
    // its modes would let the client write it.
    const bool home = uid != 0 && insideHome(path, uid);
    std::optional<dev_t> systemDevice;
    if (uid != 0 && !home) {
        struct stat root {};
        if (::stat("/", &root) != 0) return false;
        systemDevice = root.st_dev;
    }
    bool allowed = false;
    VLWithFileCredentials(uid, gid, [&] {
        const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (root < 0) return;
        const int parent = folder.empty() ? ::dup(root) : security::openFolderNoFollow(root, folder);
        ::close(root);
        if (parent < 0) return;
        struct stat st {};
        if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(st.st_mode) &&
            (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) &&
            ::faccessat(parent, ".", W_OK | X_OK, AT_EACCESS) == 0 &&
            ::faccessat(parent, name.c_str(), S_ISDIR(st.st_mode) ? (W_OK | X_OK) : W_OK,
                        AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 &&
            !(systemDevice && st.st_uid == 0 && st.st_dev == *systemDevice))
            allowed = true;
        // A folder is erased with all it holds: every file in it must be
        // the client's to overwrite, not only the folder the client's.
        if (allowed && S_ISDIR(st.st_mode)) {
            const int folderFd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            allowed = folderFd >= 0 && security::treeErasable(folderFd, st.st_dev, systemDevice);
            if (folderFd >= 0) ::close(folderFd);
        }
        ::close(parent);
    });
    return allowed;
}

std::string VLSuiteToolBundlePath()
{
    return VELMORA_APP_BUNDLE_PATH;
}

bool Controller::sendProgressOrStop(const ns::Dict& report, const CommandRef& command, const char* method)
{
    if (sendReport(vld::kProgressReport, command->proxyArgs(report), command)) return true;
    disk_trace(0, 1, "%s: send to proxy failed with %s", method, "a closed connection");
    command->terminate();
    return false;
}

// --- surface scan ----------------------------------------------------------

std::int32_t Controller::startScan(const ns::Dict& request)
{
    std::optional<std::string> device;
    if (request.contains("dev")) {
        device = VLKnownDevicePath(request.get("dev"));
        if (!device) {
            disk_trace(0, 2, "Scan: %s is no disk of this machine", request.get("dev").description());
            return -1;
        }
    }
    auto command = Command::commandWithPath(VLToolsFolder() + "/vlscan");
    adoptCommand(command, request);
    std::weak_ptr<Controller> weak = weak_from_this();
    command->setOutputHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->handleScanOutput(c);
    });
    if (!command->launchWithArgs(vl_scan_arguments(request, VLSuiteToolBundlePath(), device))) return -1;
    return command->serial();
}

void Controller::handleScanOutput(const CommandRef& command)
{
    if (command->terminating()) return;
    VLScanState state;
    state.totalBlocks = command->valueForUndefinedKey("total_blocks").uint64();
    state.lastUpdate = command->lastUpdate();
    try {
        while (auto line = command->get_line()) {
            if (VLStopOnAbort(command)) continue;
            const VLScanRecord record = vl_scan_record(*line, state, nowSeconds(), command->results());
            if (!record.trace.empty()) disk_trace(0, 2, "%s", record.trace);
            if (record.report && !sendProgressOrStop(*record.report, command, "-[Controller handleScanOutput:]"))
                break;
            if (record.fin) break;
        }
    } catch (const std::exception& e) {
        disk_trace(0, 1, "%s: send to proxy failed with %s", "-[Controller handleScanOutput:]", e.what());
        command->terminate();
    }
    if (state.totalBlocks) command->setValue(ns::Value(*state.totalBlocks), "total_blocks");
    command->setLastUpdate(state.lastUpdate);
}

// --- secure erase ----------------------------------------------------------

std::int32_t Controller::startShred(const ns::Dict& request)
{
    std::optional<std::string> mountPoint;
    std::vector<std::string> targets;
    if (request.get("freeSpace").stringValue() == "YES") {
        if (!VLKnownDevicePath(request.get("dev"))) return -1;
        mountPoint = mountPointOfDevice(request.get("dev").stringValue());
        if (!mountPoint) return -1;
    } else if (request.contains("dev")) {
        const auto device = VLKnownDevicePath(request.get("dev"));
        if (!device) return -1;
        targets.push_back(*device);
    } else if (const auto paths = request.array("fspaths")) {
        for (const auto& value : *paths) {
            const std::string path = value.stringValue();
            if (!VLClientMayErase(path, grant().peer.uid, grant().peer.gid)) {
                disk_trace(0, 2, "shred: the client may not erase %s", path);
                return -1;
            }
            targets.push_back(path);
        }
        if (targets.empty()) return -1;
    } else {
        return -1;
    }
    const auto args = vl_shred_arguments(request, VLSuiteToolBundlePath(), targets, mountPoint);
    if (!args) return -1;
    auto command = Command::commandWithPath(VLToolsFolder() + "/vlse");
    adoptCommand(command, request);
    command->results().set("error", "");
    std::weak_ptr<Controller> weak = weak_from_this();
    command->setOutputHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->handleShredOutput(c);
    });
    if (!command->launchWithArgs(*args)) return -1;
    return command->serial();
}

std::int32_t Controller::startShredCleanup(const ns::Dict& request)
{
    auto command = Command::commandWithPath(VLToolsFolder() + "/vlse");
    adoptCommand(command, request);
    if (!command->launchWithArgs({"-C", "-B", VLSuiteToolBundlePath()})) return -1;
    return command->serial();
}

void Controller::handleShredOutput(const CommandRef& command)
{
    if (command->terminating()) return;
    command->setBusy(true);
    try {
        while (auto line = command->get_line()) {
            if (VLStopOnAbort(command)) continue;
            const VLShredRecord record = vl_shred_record(*line, command->results());
            if (!record.trace.empty()) disk_trace(0, static_cast<std::uint8_t>(record.traceLevel), "%s", record.trace);
            if (record.report && !sendProgressOrStop(*record.report, command, "-[Controller handleShredOutput:]"))
                break;
            if (record.failed) command->terminate();
            if (record.stop) break;
        }
    } catch (const std::exception& e) {
        disk_trace(0, 1, "%s: send to proxy failed with %s", "-[Controller handleShredOutput:]", e.what());
        command->terminate();
    }
    command->setBusy(false);
}

// --- block copy ------------------------------------------------------------

std::int32_t Controller::startDuplicateDisk(const ns::Dict& request)
{
    if (request.contains("fspaths")) return startBackupSet(request); // a backup-set run
    if (!request.contains("destdev")) return -1;
    const ns::Value destdev = request.get("destdev");
    if (!destdev.isString()) return -1;
    const std::string target = destdev.stringValue();
    // A path destination: a volume's root is a file-level clone (which
    // takes only paths no one but root can change); anything else is an
    // image file to fill, which vldupe creates and writes as the client.
    const bool image = target.rfind('/', 0) == 0;
    if (image && clientSeesVolumeRoot(target)) return startFileLevelClone(request);
    const uid_t uid = grant().peer.uid;
    const gid_t gid = grant().peer.gid;
    std::optional<std::string> destination;
    if (image) {
        if (uid == static_cast<uid_t>(-1) || gid == static_cast<gid_t>(-1) || target.find('\0') != std::string::npos)
            return -1;
        destination = target;
    } else {
        destination = VLKnownDevicePath(destdev);
        if (!destination) return -1;
    }
    std::optional<std::string> source;
    if (request.contains("dev")) {
        source = VLKnownDevicePath(request.get("dev"));
        if (!source) return -1;
    }
    auto command = Command::commandWithPath(VLToolsFolder() + "/vldupe");
    adoptCommand(command, request);
    std::weak_ptr<Controller> weak = weak_from_this();
    command->setOutputHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->handleDuplicateOutput(c);
    });
    command->setInteractiveHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->handleDuplicatePromptResponse(c);
    });
    if (image) {
        // The tool opens the image with the client's rights and through no
        // link, and what it creates is the client's from the start: root
        // never creates, writes or hands over a path the client named.
        command->runAsUser(uid, gid);
    } else {
        // The device may still be settling after a table change: wait until
        // it opens, but leave a refusal for the tool to report.
        const int fd = pt_waitopen(destination->c_str());
        if (fd >= 0) ::close(fd);
    }
    std::vector<std::string> args;
    if (request.get("verify").boolValue(false)) args.push_back("-v");
    args.push_back("-i");
    args.push_back("-B");
    args.push_back(VLSuiteToolBundlePath());
    if (source) {
        args.push_back(*source);
        args.push_back(*destination);
    }
    if (!command->launchWithArgs(args)) return -1;
    return command->serial();
}

bool Controller::clientSeesVolumeRoot(const std::string& path) const
{
    bool root = false;
    VLWithFileCredentials(grant().peer.uid, grant().peer.gid, [&] {
        struct statx sx {};
        root = ::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE, &sx) == 0 && S_ISDIR(sx.stx_mode) &&
               (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
    });
    return root;
}

void Controller::handleDuplicateOutput(const CommandRef& command)
{
    using Kind = VLDuplicateRecord::Kind;
    if (command->terminating()) return;
    std::int64_t lastUpdate = command->lastUpdate();
    while (auto line = command->get_line()) {
        if (VLStopOnAbort(command)) break;
        const VLDuplicateRecord record = vl_duplicate_record(*line, lastUpdate, nowSeconds(), command->results());
        command->setLastUpdate(lastUpdate);
        if (!record.trace.empty())
            disk_trace(VL::trace_subsystems::clone, static_cast<std::uint8_t>(record.traceLevel), "%s", record.trace);
        if (record.kind == Kind::prompt && command->valueForUndefinedKey(kVLRefuseBadBlocksKey).boolValue(false)) {
            command->write_string("n\n");
            continue;
        }
        if (record.answer) command->write_string(*record.answer);
        if (record.report && !sendProgressOrStop(*record.report, command, "-[Controller handleDuplicateOutput:]"))
            break;
        if (record.kind == Kind::error) command->terminate();
    }
}

void Controller::handleDuplicatePromptResponse(const CommandRef& command)
{
    const ns::Value answer = command->valueForUndefinedKey("prompt_answer");
    command->setValue(ns::Value(), "prompt_answer");
    if (answer["name"].stringValue() != "BADBLK") {
        disk_trace(0, 2, "unknown duplicate prompt response %s", answer.description());
        return;
    }
    command->write_string(answer["SKIPBLK"].boolValue(false) ? "y\n" : "n\n");
    if (answer.dictPtr() && answer.dictPtr()->contains("ASKIPBLK"))
        command->results().set("ASKIPBLK", answer["ASKIPBLK"].boolValue(false));
}
