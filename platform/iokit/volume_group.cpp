#include "platform/iokit/volume_group.h"

#include "platform/iokit/sysfs_attribute.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>
#include <vector>

namespace iokit {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLVMPrefix = "LVM-";
constexpr std::size_t kLVMUUIDLength = 32;

// The VG part of an LVM logical volume's dm uuid; none for anything else,
// LVM's suffixed helper devices included.
std::optional<std::string> vg_of_dm_uuid(std::string_view dm_uuid)
{
    if (dm_uuid.substr(0, kLVMPrefix.size()) != kLVMPrefix || dm_uuid.size() != kLVMPrefix.size() + 2 * kLVMUUIDLength)
        return std::nullopt;
    return std::string(dm_uuid.substr(kLVMPrefix.size(), kLVMUUIDLength));
}

std::string dm_uuid_of(const fs::path& block) { return sysfs::attribute(block / "dm" / "uuid").value_or(""); }

std::vector<std::string> names_in(const fs::path& folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    return out;
}

// Walks down from a device of the group through every device LVM made for
// it (its helper devices included) and collects the devices below that are
// none of LVM's: the physical volumes.
void collect_physical(const fs::path& block_root, const std::string& name, const std::string& vg,
                      std::set<std::string>& seen, std::set<std::string>& physical)
{
    if (!seen.insert(name).second)
        return;
    const std::string uuid = dm_uuid_of(block_root / name);
    const bool lvm_of_group = uuid.size() >= kLVMPrefix.size() + kLVMUUIDLength &&
                              uuid.compare(0, kLVMPrefix.size() + kLVMUUIDLength, std::string(kLVMPrefix) + vg) == 0;
    if (!lvm_of_group) {
        physical.insert(name);
        return;
    }
    for (const auto& below : names_in(block_root / name / "slaves"))
        collect_physical(block_root, below, vg, seen, physical);
}

}  // namespace

std::optional<std::string> lvm_uuid_text(std::string_view raw)
{
    if (raw.size() != kLVMUUIDLength ||
        !std::all_of(raw.begin(), raw.end(), [](unsigned char c) { return std::isalnum(c) != 0; }))
        return std::nullopt;
    static constexpr std::size_t runs[] = {6, 4, 4, 4, 4, 4, 6};
    std::string out;
    std::size_t at = 0;
    for (std::size_t run : runs) {
        if (!out.empty())
            out += '-';
        out.append(raw.substr(at, run));
        at += run;
    }
    return out;
}

std::optional<volume_group_identity> volume_group_of(const std::string& sysfs_root, std::string_view bsd_name)
{
    // /sys/class/block holds every block device, partitions included, each
    // a link to its folder; the kernel names never hold a slash.
    const fs::path block_root = fs::path(sysfs_root) / "class" / "block";
    const std::string name(bsd_name);
    if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
        return std::nullopt;
    auto vg = vg_of_dm_uuid(dm_uuid_of(block_root / name));
    if (!vg)
        return std::nullopt;
    auto text = lvm_uuid_text(*vg);
    if (!text)
        return std::nullopt;

    // The container is the same for every volume of the group: the lowest
    // name over the physical volumes under all of the group's volumes.
    std::set<std::string> seen, physical;
    for (const auto& other : names_in(block_root)) {
        if (vg_of_dm_uuid(dm_uuid_of(block_root / other)) == vg)
            collect_physical(block_root, other, *vg, seen, physical);
    }
    if (physical.empty())
        return std::nullopt;
    return volume_group_identity{std::move(*text), *physical.begin()};
}

}  // namespace iokit
