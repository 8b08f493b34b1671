/*
 * Turns a path into APFS role bits by way of its mount: the mount table gives the device and
 * options, the "vol=" option picks the volume, and that volume's role field becomes names and then
 * bits. Failures on the way answer 0, just like a volume without a role, so callers can't tell
 * them apart; a failed statfs or device read also leaves a trace.
 */
#include "clone/backup/run/volume_role.h"

#include "clone/backup/trace_record.h"
#include "media/fs_types.h"
#include "platform/foundation/value.h"
#include "platform/iokit/apfs_container.h"
#include "platform/volumes/volume_sources.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <sstream>

namespace KT {

namespace apfs {

std::uint16_t volume_role_field(const std::string& device, unsigned index, std::error_code& ec)
{
    const auto container = iokit::apfs::read_container(device, ec);
    if (ec)
        return 0;
    // Matches the slot number and not the position in the list, so index 3 finds slot 3 even if
    // the slots before it are empty.
    for (const auto& volume : container.volumes)
        if (volume.slot == index)
            return volume.role;
    ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return 0;
}

}  // namespace apfs

namespace {

// The volume index a mount's options name ("vol=N"); 0 when none does.
unsigned volume_index(const std::string& options)
{
    // "rw,vol=3" splits into "rw" and "vol=3", and the text after the fourth character gives 3.
    // The first "vol=" decides; with "vol=x" stoul throws and the answer is 0.
    std::istringstream in(options);
    std::string option;
    while (std::getline(in, option, ','))
        if (option.rfind("vol=", 0) == 0) {
            try {
                return static_cast<unsigned>(std::stoul(option.substr(4)));
            } catch (const std::exception&) {
                return 0;
            }
        }
    return 0;
}

}  // namespace

std::uint32_t volume_apfs_role(const kestrune::filesystem::v1::path& path)
{
    struct statfs fs {};
    // Only success matters here, as the result isn't used: it catches a path that can't be reached
    // while errno still tells why.
    if (::statfs(path.c_str(), &fs) != 0) {
        backup::trace_record(backup::general_channel, 2, "failed to statfs '%s': %d", path.c_str(), errno);
        return 0;
    }
    std::error_code ec;
    const auto table = volumes::read_mount_table(ec);
    const auto at = table.locate(path.c_str(), ec);
    if (!at)
        return 0;
    // For "/dev/sda2" this is "sda2". It serves the trace and the test for an empty source; the
    // read below uses the full source.
    const std::string device = kestrune::filesystem::v1::path(at->mount.source).filename().c_str();
    if (device.empty())
        return 0;
    // Only APFS volumes have roles; every other file system has none.
    if (at->mount.fs_type != "apfs")
        return 0;
    const std::uint16_t field =
        apfs::volume_role_field(at->mount.source, volume_index(at->mount.fs_options), ec);
    if (ec) {
        backup::trace_record(backup::general_channel, 2, "failed to get IOService for '%s' using device '%s'",
                             path.c_str(), device.c_str());
        return 0;
    }
    ns::Array roles;
    for (const auto& name : iokit::apfs::role_names(field))
        roles.push_back(ns::Value(name));
    return KTMediaAPFSRolesFromArray(roles);
}

}  // namespace KT
