// The restart into an Ignivane drive, done by velmorad for the application,
// which runs as the user and can neither choose the next start nor write
// into the drive's root-owned folder:
//
// - setNextBoot: {"dev": kernel name}: the next start, once, from that
//   volume's drive: the firmware's entry of the drive's EFI system partition
//   where the machine started by EFI (efibootmgr --bootnext), else the
//   running system's GRUB menu entry that starts the volume (grub-reboot).
//   The facts of the drive (file-system UUID, EFI system partition) are read
//   here from the kernel's registry, never taken from the client.
// - clearNextBoot: {}: takes back a one-time choice of the firmware.
// - writeRecoveryContext: {"dev": kernel name, "selection": tool selection}:
//   the recovery context written into the root-owned folder of that volume,
//   reached at the volume's mount point as the kernel's mount table gives
//   it, with no link followed on the way, and only when what is found there
//   is the root of that very volume.
// - takeRecoveryContext: {}: on the Ignivane system, the context the
//   application finds at start-up, read and deleted in one step (the
//   application, running as the user, may read the root-owned folder but
//   not delete from it). Only the running system's own folder is looked at,
//   reached from "/" with no link followed; the request names no path.
//   Answered with {"selection": the tool selection} as well when one was
//   taken.
//
// The table gives all four the disk action; the device must be one the
// kernel's disk table knows (never a path). Every answer is {"status": 0
// when done, else an errno, "text": why not}.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "boot/next_boot.h"
#include "boot/recovery_context_file.h"
#include "daemon/server/command_server.h"
#include "daemon/server/worker_trace.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/folder_walk.h"
#include "platform/iokit/registry.h"
#include "platform/volumes/mount_table.h"

namespace {

std::mutex g_boot_mutex;
std::optional<VLBootTools> g_boot_override;
std::string g_system_root = "/";
// One take at a time: two connections asking together never both get the
// same context.
std::mutex g_take_mutex;

std::string systemRoot()
{
    std::lock_guard lock(g_boot_mutex);
    return g_system_root;
}

// A folder opened with no link followed anywhere on its path.
ns::FileDescriptor openFolderNoLinks(const std::string& path)
{
    return ns::FileDescriptor(ns::openFolderNoFollowAt(AT_FDCWD, path, O_RDONLY));
}

VLBootTools bootTools()
{
    std::lock_guard lock(g_boot_mutex);
    return g_boot_override ? *g_boot_override : VLBootTools::standard();
}

ns::Dict answer(int status, const std::string& text = {})
{
    return ns::Dict{{"status", static_cast<std::int64_t>(status)}, {"text", text}};
}

template <class... Args>
void boot_trace(std::uint8_t level, const char* format, const Args&... args)
{
    vl_worker_trace(0, level, format, args...);
}

// The root of the mounted volume whose block device is node, opened
// without following any link on the way to its mount point and checked to
// be the root of that device's file system (a later mount over the same
// folder, or a folder swapped in, is not it). Invalid, with the reason,
// when the volume is not mounted whole anywhere this process sees.
ns::FileDescriptor openVolumeRoot(const std::string& node, std::string* mountPoint, std::string* why)
{
    struct stat device {};
    if (::stat(node.c_str(), &device) != 0 || !S_ISBLK(device.st_mode)) {
        *why = node + " is no block device";
        return {};
    }
    std::error_code ec;
    const auto table = volumes::mount_table::read(volumes::default_mountinfo, ec);
    for (const auto& record : table.whole_volume_mounts(major(device.st_rdev), minor(device.st_rdev))) {
        ns::FileDescriptor root = openFolderNoLinks(record.mount_point);
        if (root.get() < 0) {
            *why = record.mount_point + ": " + std::strerror(errno);
            continue;
        }
        struct statx sx {};
        const bool mountRoot = ::statx(root.get(), "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) == 0 &&
                               (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
                               (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
        if (!mountRoot || makedev(sx.stx_dev_major, sx.stx_dev_minor) != device.st_rdev) {
            *why = record.mount_point + " is not the root of " + node;
            continue;
        }
        *mountPoint = record.mount_point;
        return root;
    }
    if (why->empty()) *why = node + " is not mounted";
    return {};
}

} // namespace

void VLSetBootRootForTests(const std::string& folder)
{
    if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) return;
    std::lock_guard lock(g_boot_mutex);
    g_boot_override = VLBootTools{folder + "/tools", folder + "/firmware-efi", folder + "/grub.cfg"};
}

void VLSetSystemRootForTests(const std::string& folder)
{
    if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) return;
    std::lock_guard lock(g_boot_mutex);
    g_system_root = folder;
}

ns::Dict Controller::takeRecoveryContext()
{
    const std::string root = systemRoot();
    boot_trace(6, "takeRecoveryContext: for connection %u (uid %d)", cid(),
               static_cast<std::int64_t>(grant().peer.uid));
    std::string why;
    std::lock_guard lock(g_take_mutex);
    const ns::FileDescriptor top = openFolderNoLinks(root);
    std::optional<ns::Dict> context;
    if (top.get() < 0)
        why = root + ": " + std::strerror(errno);
    else
        context = VLTakeRecoveryContextAt(top.get(), root, &why);
    if (!context) {
        boot_trace(6, "takeRecoveryContext: none taken: %s", why);
        return answer(ENOENT, why);
    }
    ns::Dict reply = answer(0);
    reply.set("selection", *context);
    return reply;
}

ns::Dict Controller::bootRequest(const std::string& selector, const ns::Dict& request)
{
    if (selector == "takeRecoveryContext:") return takeRecoveryContext();
    const VLBootTools tools = bootTools();
    std::string why;
    if (selector == "clearNextBoot:") {
        boot_trace(6, "%s for connection %u", selector, cid());
        if (!VLClearNextBoot(tools, &why)) return answer(EIO, why);
        return answer(0);
    }
    const ns::Value dev = request.get("dev");
    const auto node = VLKnownDevicePath(dev);
    if (!node) {
        boot_trace(2, "%s: %s is no disk of this machine", selector, dev.description());
        return answer(ENOENT, "no such disk");
    }
    const std::string name = dev.stringValue();
    boot_trace(6, "%s %s for connection %u (uid %d)", selector, name, cid(),
               static_cast<std::int64_t>(grant().peer.uid));
    if (selector == "setNextBoot:") {
        const auto target = VLBootTargetForVolume(iokit::registry(), name);
        if (!target) return answer(EINVAL, name + " is no volume of a drive");
        if (!VLSetNextBoot(tools, *target, &why)) {
            boot_trace(2, "%s %s: %s", selector, name, why);
            return answer(EIO, why);
        }
        return answer(0);
    }
    // writeRecoveryContext:
    const ns::Dict* selection = request.get("selection").dictPtr();
    if (!selection || !VLIsToolSelection(*selection)) return answer(EINVAL, "no tool selection");
    std::string mountPoint;
    const ns::FileDescriptor root = openVolumeRoot(*node, &mountPoint, &why);
    if (root.get() < 0) {
        boot_trace(2, "%s %s: %s", selector, name, why);
        return answer(ENOENT, why);
    }
    if (!VLWriteRecoveryContextAt(root.get(), mountPoint, *selection, &why)) {
        boot_trace(2, "%s %s: %s", selector, name, why);
        return answer(EPERM, why);
    }
    return answer(0);
}
