#include "clone/backup/run/lvm_snapshot.h"

#include "base/process.h"
#include "base/run_tool.h"
#include "clone/backup/engine/root_sync.h"
#include "clone/backup/trace_record.h"
#include "platform/foundation/value.h"
#include "platform/volumes/volume_sources.h"

#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>

namespace KT {

namespace {

constexpr std::uint16_t store_channel = 65402;

// The search path of the snapshot tools.
constexpr char tool_path[] = "PATH=/bin:/usr/bin:/sbin:/usr/sbin";

std::mutex system_lock;
lvm_system& installed()
{
    static lvm_system system = real_lvm_system();
    return system;
}

std::string first_line(const std::string& file)
{
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

std::string trimmed(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// LVM allows only these in volume-group and volume names, and none starts
// with a hyphen; anything else did not come from LVM.
bool lvm_name(const std::string& s)
{
    if (s.empty() || s.size() > 127 || s.front() == '-')
        return false;
    for (const char c : s)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '_' || c == '.' || c == '-'))
            return false;
    return true;
}

struct origin {
    volumes::mount_location at;
    std::string dm_name;  // the device-mapper name of the volume ("vg-lv")
};

// The mount holding `p`, when its device is a logical volume of LVM.
std::optional<origin> lvm_origin(const std::string& p, const lvm_system& sys, std::error_code& ec)
{
    auto table = volumes::read_mount_table(ec);
    if (ec)
        return std::nullopt;
    auto at = table.locate(p, ec);
    if (!at)
        return std::nullopt;
    const std::string dm = sys.sysfs + "/dev/block/" + std::to_string(at->mount.major) + ":" +
                           std::to_string(at->mount.minor) + "/dm/";
    if (first_line(dm + "uuid").rfind("LVM-", 0) != 0) {
        ec = std::make_error_code(std::errc::not_supported);
        return std::nullopt;
    }
    return origin{std::move(*at), first_line(dm + "name")};
}

}  // namespace

lvm_system real_lvm_system()
{
    lvm_system sys;
    sys.run = [](const std::vector<std::string>& words, std::string* out) {
        std::vector<std::string> arguments{tool_path};
        arguments.insert(arguments.end(), words.begin(), words.end());
        tool_options options;
        options.environment = minimal_environment();
        // The tools otherwise complain on standard error of every
        // descriptor they inherit.
        options.environment->push_back("LVM_SUPPRESS_FD_WARNINGS=1");
        options.time_limit = 120;
        ns::Data output;
        const tool_result result = run_tool("/usr/bin/env", arguments, {}, &output, nullptr, options);
        if (!result.ran())
            return -1;
        if (out)
            *out = std::string(output.view());
        return result.end == tool_end::exited ? result.status : -1;
    };
    sys.mount = [](const std::string& device, const std::string& folder, const std::string& type,
                   const std::string& options) {
        const unsigned long flags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
        return ::mount(device.c_str(), folder.c_str(), type.c_str(), flags,
                       options.empty() ? nullptr : options.c_str()) == 0
                   ? 0
                   : errno;
    };
    sys.unmount = [](const std::string& folder) {
        return ::umount2(folder.c_str(), UMOUNT_NOFOLLOW) == 0 ? 0 : errno;
    };
    sys.privileged = [] { return ::geteuid() == 0; };
    return sys;
}

lvm_system current_lvm_system()
{
    std::lock_guard lock(system_lock);
    return installed();
}

scoped_lvm_system::scoped_lvm_system(lvm_system replacement)
{
    std::lock_guard lock(system_lock);
    saved_ = std::exchange(installed(), std::move(replacement));
}

scoped_lvm_system::~scoped_lvm_system()
{
    std::lock_guard lock(system_lock);
    installed() = std::move(saved_);
}

std::string LvmThinSnapshot::origin_mount_point(const std::string& p)
{
    std::error_code ec;
    const auto found = lvm_origin(p, current_lvm_system(), ec);
    return found ? found->at.mount.mount_point : std::string();
}

std::unique_ptr<LvmThinSnapshot> LvmThinSnapshot::create(const std::string& p, std::error_code& ec)
{
    ec.clear();
    const lvm_system sys = current_lvm_system();
    const auto found = lvm_origin(p, sys, ec);
    if (!found)
        return nullptr;

    // Which volume it is, and whether it is thin.
    std::string report;
    if (sys.run({"lvs", "--noheadings", "--nosuffix", "--separator", "|", "-o", "vg_name,lv_name,segtype,lv_dm_path"},
                &report) != 0) {
        ec = std::make_error_code(std::errc::io_error);
        return nullptr;
    }
    std::string group, volume, segtype;
    std::istringstream lines(report);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        for (std::string field; std::getline(split, field, '|');)
            fields.push_back(trimmed(field));
        if (fields.size() == 4 && fields[3] == "/dev/mapper/" + found->dm_name) {
            group = fields[0];
            volume = fields[1];
            segtype = fields[2];
            break;
        }
    }
    if (segtype != "thin") {
        backup::trace_record(store_channel, 3, "'%s' is on a logical volume that is not thin ('%s')", p.c_str(),
                     segtype.c_str());
        ec = std::make_error_code(std::errc::not_supported);
        return nullptr;
    }
    if (!lvm_name(group) || !lvm_name(volume)) {
        ec = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    if (!sys.privileged || !sys.privileged()) {
        ec = std::make_error_code(std::errc::operation_not_permitted);
        return nullptr;
    }

    // A private folder of a fresh name inside the root-owned snapshot
    // folder; its random part names the snapshot too.
    if (!backup::make_private_folder(FS::path(kestrune::u8string(sys.snapshot_folder)))) {
        ec = std::make_error_code(std::errc::permission_denied);
        return nullptr;
    }
    std::string folder = sys.snapshot_folder + "/snap.XXXXXX";
    if (!::mkdtemp(folder.data())) {
        ec.assign(errno, std::generic_category());
        return nullptr;
    }
    const std::string name = "velmora-snap-" + folder.substr(folder.size() - 6);
    if (sys.run({"lvcreate", "--quiet", "--snapshot", "--name", name, "--setactivationskip", "n", "--activate", "y",
                 group + "/" + volume},
                nullptr) != 0) {
        ::rmdir(folder.c_str());
        ec = std::make_error_code(std::errc::io_error);
        return nullptr;
    }
    // The snapshot is writable underneath, so that a journal left by the
    // live volume can be replayed into it; the mount itself is read-only.
    // XFS refuses a second mount of the same UUID unless told.
    const std::string& type = found->at.mount.fs_type;
    const int mounted = sys.mount("/dev/" + group + "/" + name, folder, type, type == "xfs" ? "nouuid" : "");
    if (mounted != 0) {
        sys.run({"lvremove", "--quiet", "--force", group + "/" + name}, nullptr);
        ::rmdir(folder.c_str());
        ec.assign(mounted, std::generic_category());
        return nullptr;
    }

    auto snapshot = std::unique_ptr<LvmThinSnapshot>(new LvmThinSnapshot);
    snapshot->name = name;
    snapshot->volume = found->at.mount.mount_point;
    snapshot->folder = folder;
    snapshot->group = group;
    snapshot->origin_root = found->at.mount.root;
    return snapshot;
}

std::string LvmThinSnapshot::pathFor(const std::string& p) const
{
    // The snapshot holds the whole volume; what was mounted at `volume` is
    // its folder `origin_root` (a bind mount shows only a part of it).
    std::error_code ec;
    auto table = volumes::read_mount_table(ec);
    const auto at = table.locate(p, ec);
    const std::string resolved = at ? at->path : p;
    std::string inside = origin_root == "/" ? std::string() : origin_root;
    if (resolved.size() > volume.size() && volumes::path_has_prefix(resolved, volume))
        inside += resolved.substr(volume == "/" ? 0 : volume.size());
    return inside.empty() ? folder : folder + inside;
}

bool LvmThinSnapshot::remove(std::error_code& ec)
{
    ec.clear();
    if (folder.empty())
        return true;
    const lvm_system sys = current_lvm_system();
    // Never remove the volume while it is still mounted: the folder stays,
    // and the next try finds it.
    if (const int error = sys.unmount(folder); error != 0 && error != EINVAL) {
        ec.assign(error, std::generic_category());
        return false;
    }
    if (sys.run({"lvremove", "--quiet", "--force", group + "/" + name}, nullptr) != 0) {
        ec = std::make_error_code(std::errc::io_error);
        return false;
    }
    ::rmdir(folder.c_str());
    folder.clear();
    name.clear();
    return true;
}

LvmThinSnapshot::~LvmThinSnapshot()
{
    std::error_code ignored;
    (void)remove(ignored);
}

}  // namespace KT
