#include "platform/iokit/content.h"

#include <blkid/blkid.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>
#include <memory>

namespace iokit {

namespace {

struct probe_deleter {
    void operator()(blkid_struct_probe* p) const noexcept { blkid_free_probe(p); }
};

// Every tag of a probe that found something; none when the device cannot
// be opened. The partition chain runs with PART_ENTRY_DETAILS so that a
// partition's own entry (its type, unique GUID and name) is read from the
// table on its disk, as `blkid -p` does.
std::optional<ns::Dict> probe_tags(const std::string& path) {
    ns::Dict tags;
    std::unique_ptr<blkid_struct_probe, probe_deleter> probe(blkid_new_probe_from_filename(path.c_str()));
    if (!probe)
        return std::nullopt;
    blkid_probe_enable_superblocks(probe.get(), 1);
    blkid_probe_set_superblocks_flags(probe.get(), BLKID_SUBLKS_LABEL | BLKID_SUBLKS_UUID | BLKID_SUBLKS_TYPE |
                                                       BLKID_SUBLKS_USAGE | BLKID_SUBLKS_VERSION);
    blkid_probe_enable_partitions(probe.get(), 1);
    blkid_probe_set_partitions_flags(probe.get(), BLKID_PARTS_ENTRY_DETAILS);
    // 0 found, 1 nothing, -2 ambiguous (two file systems claim the device:
    // nothing is reported, as blkid -p does), -1 read error.
    if (blkid_do_safeprobe(probe.get()) != 0)
        return tags;
    const int n = blkid_probe_numof_values(probe.get());
    for (int i = 0; i < n; ++i) {
        const char* name = nullptr;
        const char* data = nullptr;
        std::size_t length = 0;
        if (blkid_probe_get_value(probe.get(), i, &name, &data, &length) != 0 || !name || !data)
            continue;
        tags.set(name, std::string(data, ::strnlen(data, length)));
    }
    return tags;
}

// udev's text with its "\xNN" escapes decoded.
std::string udev_unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned byte = 0;
        if (text[i] == '\\' && i + 3 < text.size() && text[i + 1] == 'x' &&
            std::from_chars(text.data() + i + 2, text.data() + i + 4, byte, 16).ptr == text.data() + i + 4) {
            out += static_cast<char>(byte);
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

}  // namespace

ns::Dict udev_tags(std::string_view database) {
    // udev's names of libblkid's tags; the _ENC forms keep the bytes that
    // the plain ones replace.
    static constexpr std::pair<std::string_view, const char*> names[] = {
        {"ID_PART_TABLE_TYPE", "PTTYPE"},         {"ID_PART_TABLE_UUID", "PTUUID"},
        {"ID_PART_ENTRY_SCHEME", "PART_ENTRY_SCHEME"}, {"ID_PART_ENTRY_TYPE", "PART_ENTRY_TYPE"},
        {"ID_PART_ENTRY_UUID", "PART_ENTRY_UUID"}, {"ID_PART_ENTRY_NAME", "PART_ENTRY_NAME"},
        {"ID_PART_ENTRY_NUMBER", "PART_ENTRY_NUMBER"}, {"ID_PART_ENTRY_OFFSET", "PART_ENTRY_OFFSET"},
        {"ID_FS_TYPE", "TYPE"},                   {"ID_FS_VERSION", "VERSION"},
        {"ID_FS_USAGE", "USAGE"},                 {"ID_FS_UUID_ENC", "UUID"},
        {"ID_FS_LABEL_ENC", "LABEL"},
    };
    ns::Dict tags;
    std::size_t start = 0;
    while (start < database.size()) {
        std::size_t end = database.find('\n', start);
        if (end == std::string_view::npos)
            end = database.size();
        const std::string_view line = database.substr(start, end - start);
        start = end + 1;
        if (line.substr(0, 2) != "E:")
            continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        const std::string_view key = line.substr(2, eq - 2);
        for (const auto& [udev, blkid] : names) {
            if (key == udev) {
                const std::string value = udev_unescape(line.substr(eq + 1));
                if (!value.empty())
                    tags.set(blkid, value);
            }
        }
    }
    return tags;
}

namespace {

ns::Dict recorded_tags(const std::string& sysfs_root, const std::string& udev_folder, const std::string& name) {
    std::ifstream dev(sysfs_root + "/class/block/" + name + "/dev");
    std::string number;
    if (!dev || !std::getline(dev, number) || number.find(':') == std::string::npos)
        return {};
    std::ifstream in(udev_folder + "/b" + number);
    if (!in)
        return {};
    std::stringstream text;
    text << in.rdbuf();
    return udev_tags(text.str());
}

}  // namespace

content_probe make_blkid_probe(std::string dev_folder, std::string sysfs_root, std::string udev_data_folder) {
    return [folder = std::move(dev_folder), sysfs = std::move(sysfs_root),
            udev = std::move(udev_data_folder)](const std::string& name) {
        if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..")
            return ns::Dict{};
        if (auto tags = probe_tags(folder + "/" + name))
            return std::move(*tags);
        return recorded_tags(sysfs, udev, name);
    };
}

std::string mbr_type_name(unsigned type) {
    switch (type) {
    case 0x01:
        return "DOS_FAT_12";
    case 0x04:
    case 0x06:
    case 0x0E:
        return "DOS_FAT_16";
    case 0x0B:
    case 0x0C:
        return "DOS_FAT_32";
    case 0x05:
    case 0x0F:
        return "DOS_Extended";
    case 0x07:
        return "Windows_NTFS";
    case 0x82:
        return "Linux_Swap";
    case 0x83:
        return "Linux";
    case 0x8E:
        return "Linux_LVM";
    case 0xFD:
        return "Linux_RAID";
    case 0xA8:
        return "Apple_UFS";
    case 0xAB:
        return "Apple_Boot";
    case 0xAF:
        return "Apple_HFS";
    case 0xEE:
        return "EFI_Protective";
    case 0xEF:
        return "EFI";
    default:
        break;
    }
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", type & 0xFFu);
    return text;
}

std::string partition_uuid(const ns::Dict& tags) {
    return upper(tags.string("PART_ENTRY_UUID").value_or(""));
}

std::string content_name(const ns::Dict& tags, bool whole) {
    if (whole) {
        const std::string table = tags.string("PTTYPE").value_or("");
        if (table == "gpt")
            return "GUID_partition_scheme";
        if (table == "dos")
            return "FDisk_partition_scheme";
        if (table == "mac")
            return "Apple_partition_scheme";
        if (!table.empty())
            return table;
        // No table: a file system (or an encrypted volume) written on the
        // whole disk makes the disk itself a volume, named by its type.
        // An APFS container written on the whole disk makes the disk its
        // physical store, named as a container partition is: the volumes
        // inside are the media that mount, never the disk.
        if (tags.string("TYPE").value_or("") == "apfs")
            return kAPFSContainerPartitionType;
        const std::string usage = tags.string("USAGE").value_or("");
        if (usage == "filesystem" || usage == "crypto")
            return tags.string("TYPE").value_or("");
        return {};
    }
    const std::string scheme = tags.string("PART_ENTRY_SCHEME").value_or("");
    const std::string type = tags.string("PART_ENTRY_TYPE").value_or("");
    if (type.empty())
        return {};
    if (scheme == "dos") {
        // libblkid writes the byte as "0x83".
        unsigned byte = 0;
        const char* begin = type.data() + (type.rfind("0x", 0) == 0 ? 2 : 0);
        auto [end, ec] = std::from_chars(begin, type.data() + type.size(), byte, 16);
        if (ec == std::errc() && end == type.data() + type.size() && byte <= 0xFF)
            return mbr_type_name(byte);
        return type;
    }
    if (scheme == "gpt")
        return upper(type);
    return type;  // Apple map names and other schemes as the table writes them
}

std::string upper(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace iokit
