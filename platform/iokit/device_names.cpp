/*
 * Translates between kernel block device names, "/dev" paths and device numbers by reading the
 * sysfs tree under root_, the only state the methods share. Nothing is cached, so each answer
 * reflects sysfs at the time of the call. Lookups by name pass through exists, which rejects
 * unsuitable names before they become part of a path. The "partition" attribute, not the spelling
 * of a name, decides whether a device is a partition.
 */
#include "platform/iokit/device_names.h"

#include "platform/iokit/sysfs_attribute.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

namespace iokit {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view dev_prefix = "/dev/";
constexpr std::string_view raw_prefix = "/dev/r";

// A slash or a dot name would lead out of class/block, and an embedded NUL would cut the path
// short when it reaches the system.
bool plain_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// A number too large for T counts as missing instead of being cut down; 4294967296 read as a
// 32-bit unsigned would otherwise become 0.
template <class T>
std::optional<T> read_number(const fs::path& file) {
    auto value = sysfs::number(file);
    if (!value || *value > std::numeric_limits<T>::max())
        return std::nullopt;
    return static_cast<T>(*value);
}

}  // namespace

std::string raw_device_path(std::string_view bsd_name) {
    return std::string(dev_prefix) + std::string(bsd_name);
}

device_names::device_names(std::string sysfs_root) : root_(std::move(sysfs_root)) {
    if (root_.empty())
        root_ = "/sys";
}

std::string device_names::class_block(std::string_view name) const {
    return root_ + "/class/block/" + std::string(name);
}

bool device_names::exists(std::string_view name) const {
    std::error_code ec;
    // The name is checked before the path is built, and the error_code overload turns a failed
    // lookup into false instead of an exception.
    return plain_name(name) && fs::is_directory(class_block(name), ec);
}

bool device_names::is_partition(std::string_view name) const {
    return partition_number(name).has_value();
}

std::optional<unsigned> device_names::partition_number(std::string_view name) const {
    if (!exists(name))
        return std::nullopt;
    return read_number<unsigned>(fs::path(class_block(name)) / "partition");
}

std::string device_names::whole_disk(std::string_view name) const {
    if (!exists(name))
        return {};
    if (!is_partition(name))
        return std::string(name);
    // A partition's folder sits inside its disk's folder
    // (.../block/sda/sda1); class/block/sda1 links to it.
    std::error_code ec;
    const fs::path real = fs::canonical(class_block(name), ec);
    if (ec)
        return {};
    const std::string parent = real.parent_path().filename().string();
    // The parent must itself be a block device and not a partition; otherwise the result is empty
    // rather than a folder name that is no disk.
    return exists(parent) && !is_partition(parent) ? parent : std::string();
}

std::vector<std::string> device_names::partitions(std::string_view disk) const {
    std::vector<std::pair<unsigned, std::string>> found;
    if (!exists(disk) || is_partition(disk))
        return {};
    std::error_code ec;
    for (fs::directory_iterator it(class_block(disk), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string child = it->path().filename().string();
        if (!it->is_directory(ec))
            continue;
        auto n = read_number<unsigned>(it->path() / "partition");
        if (n && exists(child))
            found.emplace_back(*n, child);
    }
    // Sorting by number puts sda2 before sda10, which sorting by name would reverse.
    std::sort(found.begin(), found.end());
    std::vector<std::string> names;
    for (auto& f : found)
        names.push_back(std::move(f.second));
    return names;
}

// Keeps the order of partitions and leaves out an entry when one of its three numbers cannot be
// read. Start and size stay in the 512-byte sectors of sysfs, so a start of 2048 is 1 MiB.
std::vector<device_names::extent> device_names::partition_extents(std::string_view disk) const {
    std::vector<extent> out;
    for (const auto& name : partitions(disk)) {
        const fs::path dir = class_block(name);
        auto n = read_number<unsigned>(dir / "partition");
        auto start = read_number<std::uint64_t>(dir / "start");
        auto size = read_number<std::uint64_t>(dir / "size");
        if (n && start && size)
            out.push_back({*n, *start, *size, name});
    }
    return out;
}

std::optional<std::pair<unsigned, unsigned>> device_names::device_number(std::string_view name) const {
    if (!exists(name))
        return std::nullopt;
    auto text = sysfs::attribute(fs::path(class_block(name)) / "dev");
    if (!text)
        return std::nullopt;
    const auto colon = text->find(':');
    if (colon == std::string::npos)
        return std::nullopt;
    unsigned major = 0, minor = 0;
    const char* b = text->data();
    auto r1 = std::from_chars(b, b + colon, major);
    auto r2 = std::from_chars(b + colon + 1, b + text->size(), minor);
    // Both halves must be consumed to their ends: "8:1" is accepted, while "8:", "8:1x" and
    // "8:1:2" are not.
    if (r1.ec != std::errc() || r1.ptr != b + colon || r2.ec != std::errc() || r2.ptr != b + text->size())
        return std::nullopt;
    return std::make_pair(major, minor);
}

std::string device_names::name_for_device_number(unsigned major, unsigned minor) const {
    std::error_code ec;
    const fs::path link = fs::path(root_) / "dev" / "block" / (std::to_string(major) + ":" + std::to_string(minor));
    const fs::path real = fs::canonical(link, ec);
    if (ec)
        return {};
    std::string name = real.filename().string();
    // The name found through the link is looked up again, so it is returned only if its own "dev"
    // attribute gives the same pair.
    auto number = device_number(name);
    if (!number || number->first != major || number->second != minor)
        return {};
    return name;
}

std::optional<std::string> device_names::name_for_path(std::string_view path) const {
    if (path.substr(0, dev_prefix.size()) != dev_prefix)
        return std::nullopt;
    const std::string_view whole = path.substr(dev_prefix.size());
    // The full name is tried first, so "/dev/ram0" finds ram0 and is not taken for the raw form of
    // "am0".
    if (exists(whole))
        return std::string(whole);
    if (path.substr(0, raw_prefix.size()) == raw_prefix && exists(path.substr(raw_prefix.size())))
        return std::string(path.substr(raw_prefix.size()));
    return std::nullopt;
}

// Turns "/dev/rsda" into "/dev/sda" when sda exists and rsda does not; a path that matches no
// device comes back unchanged.
std::string device_names::block_device_path(std::string_view path) const {
    auto name = name_for_path(path);
    return name ? raw_device_path(*name) : std::string(path);
}

// A disk name ending in a digit needs a "p" to keep the numbers apart: sda gives sda1, nvme0n1
// gives nvme0n1p1. The name is only composed, with no check that the partition exists.
std::string device_names::partition_name(std::string_view disk, unsigned n) {
    std::string name(disk);
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back())))
        name += 'p';
    return name + std::to_string(n);
}

}  // namespace iokit
