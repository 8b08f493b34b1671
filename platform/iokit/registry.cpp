#include "platform/iokit/registry.h"

#include "platform/foundation/plist.h"
#include "platform/iokit/apfs_container.h"
#include "platform/iokit/sysfs_attribute.h"
#include "platform/iokit/volume_group.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

namespace iokit {

namespace fs = std::filesystem;

namespace {

constexpr char kVirtualPrefix[] = "virtual:";
constexpr char kDriverPrefix[] = "driver:";
constexpr std::uint64_t kSectorBytes = 512;  // sysfs sizes and starts are in 512-byte units

// How a whole disk is attached, read from where its folder lies in sysfs.
struct attachment {
    std::string interconnect;  // "" when the path says nothing
    std::string location;      // "" when the path says nothing
    std::string backing_file;  // loop devices
    fs::path usb_device;       // the USB device folder of a USB disk
    bool virtio = false;
    bool smart = false;  // ATA or NVMe: S.M.A.R.T. data to read
    bool card = false;   // an MMC or SD card (in a slot or a reader)
};

bool starts_with_digits_after(const std::string& text, std::string_view prefix) {
    if (text.size() <= prefix.size() || text.compare(0, prefix.size(), prefix) != 0)
        return false;
    return std::all_of(text.begin() + static_cast<std::ptrdiff_t>(prefix.size()), text.end(),
                       [](unsigned char c) { return std::isdigit(c); });
}

std::string text_or_empty(const fs::path& file) { return sysfs::attribute(file).value_or(""); }

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

// The device folder the block folder's "device" link leads to; empty when
// there is none (virtual devices).
fs::path device_folder(const fs::path& block) {
    std::error_code ec;
    if (!fs::is_symlink(block / "device", ec) && !fs::is_directory(block / "device", ec))
        return {};
    fs::path real = fs::canonical(block / "device", ec);
    return ec ? fs::path() : real;
}

// The USB device folder above a disk: the nearest folder that carries the
// device descriptor's idVendor (interfaces, hosts and targets lie between).
fs::path usb_device_above(const fs::path& block) {
    for (fs::path p = block.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        if (present(p / "idVendor"))
            return p;
    }
    return {};
}

// Where a USB device sits: a port the firmware calls "fixed" is wired
// inside the machine (a built-in card reader or camera); any other port is
// one a user plugs things into.
std::string usb_location(const fs::path& usb_device) {
    return text_or_empty(usb_device / "removable") == "fixed" ? "Internal" : "External";
}

// The image file a loop device's folder names; "" for any other device.
std::string loop_backing_file(const fs::path& block) { return text_or_empty(block / "loop" / "backing_file"); }

attachment attachment_of(const fs::path& block, const std::string& name, int depth = 0);

// A device-mapper device is a volume made over other devices: its I/O goes
// to the disk below its first member, so it is attached as that disk is
// (an LVM volume on a USB disk is on USB; one on a loop device is on an
// image). Nothing is known of a mapping without members.
attachment mapped_attachment(const fs::path& block, int depth) {
    std::vector<std::string> members;
    std::error_code ec;
    for (fs::directory_iterator it(block / "slaves", ec), end; !ec && it != end; it.increment(ec))
        members.push_back(it->path().filename().string());
    std::sort(members.begin(), members.end());
    attachment a;
    if (members.empty() || depth > 8)
        return a;
    const fs::path member = fs::canonical(block / "slaves" / members.front(), ec);
    if (ec)
        return a;
    // A partition's folder lies in its disk's.
    const fs::path disk = present(member / "partition") ? member.parent_path() : member;
    const attachment below = attachment_of(disk, disk.filename().string(), depth + 1);
    a.interconnect = below.interconnect;
    a.location = below.location;
    return a;
}

attachment attachment_of(const fs::path& block, const std::string& name, int depth) {
    attachment a;
    if (present(block / "loop")) {
        a.interconnect = "Virtual Interface";
        a.location = "File";
        a.backing_file = loop_backing_file(block);
        return a;
    }
    if (present(block / "md")) {
        a.interconnect = "RAID";
        a.location = "Internal";
        return a;
    }
    if (present(block / "dm"))
        return mapped_attachment(block, depth);
    if (starts_with_digits_after(name, "zram") || starts_with_digits_after(name, "ram")) {
        a.location = "RAM";
        return a;
    }
    bool usb = false, nvme = false, mmc = false, ata = false, virtio = false, scsi = false;
    for (const auto& part : block) {
        const std::string c = part.string();
        usb = usb || starts_with_digits_after(c, "usb");
        nvme = nvme || c == "nvme" || c == "nvme-subsystem";
        mmc = mmc || c.rfind("mmc_host", 0) == 0 || starts_with_digits_after(c, "mmc_host");
        ata = ata || starts_with_digits_after(c, "ata");
        virtio = virtio || starts_with_digits_after(c, "virtio");
        scsi = scsi || starts_with_digits_after(c, "host");
    }
    if (mmc) {
        // A memory card: the card device above the disk tells its kind.
        a.card = true;
        if (usb) {
            // In a reader on USB: the reader's bus and port.
            a.usb_device = usb_device_above(block);
            a.interconnect = "USB";
            a.location = usb_location(a.usb_device);
        } else {
            a.interconnect = "Secure Digital";
            // An SD card sits in a slot; eMMC is soldered to the board.
            a.location = text_or_empty(device_folder(block) / "type") == "MMC" ? "Internal" : "External";
        }
    } else if (usb) {
        a.interconnect = "USB";
        a.usb_device = usb_device_above(block);
        a.location = usb_location(a.usb_device);
    } else if (nvme) {
        a.interconnect = "PCI-Express";
        a.location = "Internal";
        a.smart = true;
    } else if (ata) {
        a.interconnect = "SATA";
        a.location = "Internal";
        a.smart = true;
    } else if (virtio) {
        // A disk the hypervisor gives the machine: a disk of the machine,
        // not an image someone attached.
        a.interconnect = "Virtio";
        a.location = "Internal";
        a.virtio = true;
    } else if (scsi) {
        a.interconnect = "SCSI Parallel Interface";
        a.location = "Internal";
    }
    return a;
}

// Serial number from the SCSI unit serial number page (0x80): a 4-byte
// header whose last byte is the length, then the text.
std::string scsi_serial(const fs::path& device) {
    // Some bridges fail the page's read: no serial from it, then.
    const auto bytes = ns::readFileContents((device / "vpd_pg80").string());
    const std::string page = bytes ? std::string(bytes->view()) : std::string();
    if (page.size() < 4)
        return {};
    const std::size_t length = std::min<std::size_t>(static_cast<unsigned char>(page[3]), page.size() - 4);
    std::string serial = page.substr(4, length);
    serial.erase(std::remove(serial.begin(), serial.end(), '\0'), serial.end());
    const auto first = serial.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return serial.substr(first, serial.find_last_not_of(' ') - first + 1);
}

std::vector<std::string> folder_names(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        out.push_back(it->path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

ns::Array string_array(const std::vector<std::string>& names) {
    ns::Array out;
    for (const auto& n : names)
        out.push_back(n);
    return out;
}

// The device's name and the volume's place counted from 1 of an APFS
// volume's name "<device>v<place>"; none for a name of another shape.
std::optional<std::pair<std::string, unsigned>> apfs_volume_name(std::string_view name) {
    const auto v = name.rfind('v');
    if (v == std::string_view::npos || v == 0 || v + 1 == name.size() || name.size() - v > 4)
        return std::nullopt;
    unsigned place = 0;
    for (char c : name.substr(v + 1)) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
        place = place * 10 + static_cast<unsigned>(c - '0');
    }
    if (place == 0 || name[v + 1] == '0')
        return std::nullopt;
    return std::make_pair(std::string(name.substr(0, v)), place);
}

std::string apfs_volume_bsd_name(const std::string& device, unsigned slot) {
    return device + "v" + std::to_string(slot + 1);
}

void set_if(ns::Dict& d, const char* key, const std::string& value) {
    if (!value.empty())
        d.set(key, value);
}

}  // namespace

registry::registry(std::string sysfs_root, content_probe probe, std::string dev_folder)
    : names_(std::move(sysfs_root)),
      probe_(probe ? std::move(probe) : make_blkid_probe(dev_folder, names_.sysfs_root())),
      dev_folder_(std::move(dev_folder)) {}

std::vector<std::string> registry::bsd_names() const {
    std::vector<std::string> disks;
    for (const auto& name : folder_names(fs::path(names_.sysfs_root()) / "class" / "block")) {
        if (names_.exists(name) && !names_.is_partition(name))
            disks.push_back(name);
    }
    std::vector<std::string> out;
    for (const auto& disk : disks) {
        // A device without media (a free loop device, an empty card reader)
        // has size 0 and no media entry; nor do its partitions.
        if (sysfs::number(fs::path(names_.sysfs_root()) / "class" / "block" / disk / "size").value_or(0) == 0)
            continue;
        for (auto& name : family(disk))
            out.push_back(std::move(name));
    }
    return out;
}

std::vector<std::string> registry::family(std::string_view whole_disk) const {
    if (!names_.exists(whole_disk))
        return {};
    std::vector<std::string> out{std::string(whole_disk)};
    for (auto& part : names_.partitions(whole_disk))
        out.push_back(std::move(part));
    const std::size_t devices = out.size();
    for (std::size_t i = 0; i < devices; ++i) {
        if (probe_(out[i]).string("TYPE").value_or("") != "apfs")
            continue;
        std::error_code ec;
        for (auto& volume : apfs_volumes(out[i], ec))
            out.push_back(std::move(volume.disk));
    }
    return out;
}

std::string registry::whole_disk(std::string_view bsd_name) const {
    if (names_.exists(bsd_name))
        return names_.whole_disk(bsd_name);
    if (auto volume = apfs_volume_name(bsd_name); volume && names_.exists(volume->first))
        return names_.whole_disk(volume->first);
    return {};
}

std::string registry::backing_file(std::string_view whole_disk) const {
    if (!names_.exists(whole_disk))
        return {};
    return loop_backing_file(fs::path(names_.sysfs_root()) / "class" / "block" / std::string(whole_disk));
}

std::vector<ns::Dict> registry::media() const {
    std::vector<ns::Dict> out;
    for (const auto& name : bsd_names()) {
        if (auto props = media_properties(name))
            out.push_back(std::move(*props));
    }
    return out;
}

std::optional<ns::Dict> registry::media_properties(std::string_view bsd_name) const {
    auto entry = media_entry(bsd_name);
    if (!entry)
        return std::nullopt;
    return std::move(entry->properties);
}

std::optional<registry_entry> registry::media_entry(std::string_view bsd_name) const {
    if (!names_.exists(bsd_name))
        return apfs_volume_entry(bsd_name);
    const std::string name(bsd_name);
    const fs::path root(names_.sysfs_root());
    std::error_code ec;
    const fs::path block = fs::canonical(root / "class" / "block" / name, ec);
    if (ec)
        return std::nullopt;
    const auto number = names_.partition_number(name);
    const std::string whole = names_.whole_disk(name);
    if (whole.empty())
        return std::nullopt;
    const fs::path whole_block = number ? block.parent_path() : block;
    const std::uint64_t sectors = sysfs::number(block / "size").value_or(0);
    const std::uint64_t whole_sectors = sysfs::number(whole_block / "size").value_or(0);
    if (sectors == 0 || whole_sectors == 0)
        return std::nullopt;

    const attachment a = attachment_of(whole_block, whole);
    const bool removable = text_or_empty(whole_block / "removable") == "1";
    const ns::Dict tags = probe_(name);

    ns::Dict p;
    p.set(kBSDNameKey, name);
    if (auto dev = names_.device_number(name)) {
        p.set(kBSDMajorKey, dev->first);
        p.set(kBSDMinorKey, dev->second);
    }
    p.set(kSizeKey, sectors * kSectorBytes);
    p.set(kPreferredBlockSizeKey, sysfs::number(whole_block / "queue" / "logical_block_size").value_or(512));
    p.set(kWholeKey, !number.has_value());
    p.set(kLeafKey, number.has_value() || names_.partitions(name).empty());
    p.set(kWritableKey, text_or_empty(block / "ro") != "1");
    p.set(kRemovableKey, removable);
    p.set(kEjectableKey, removable || a.location == "External" || a.location == "File");
    const std::string content = content_name(tags, !number.has_value());
    p.set(kContentKey, content);
    p.set(kContentHintKey, content);
    // A LUKS volume is encrypted: it is unlocked before it can be mounted.
    if (tags.string("TYPE").value_or("") == "crypto_LUKS")
        p.set(kEncryptedKey, true);
    if (tags.string("TYPE").value_or("") == "apfs")
        p.set(kAPFSContainerUUIDKey, upper(tags.string("UUID").value_or("")));

    registry_entry e;
    e.id = fs::relative(block, root, ec).string();
    e.class_name = kIOMediaClass;
    e.disk = name;
    if (number) {
        p.set(kPartitionIDKey, *number);
        p.set(kBaseKey, sysfs::number(block / "start").value_or(0) * kSectorBytes);
        set_if(p, kUUIDKey, partition_uuid(tags));
        e.name = tags.string("PART_ENTRY_NAME").value_or("");
        if (e.name.empty())
            e.name = name;
        e.parent_id = fs::relative(whole_block, root, ec).string();
    } else {
        // A whole disk that is itself a volume (no table) is known by the
        // volume's own UUID; an md array or dm device by its own below.
        if (!content.empty() && tags.string("PTTYPE").value_or("").empty())
            set_if(p, kUUIDKey, tags.string("UUID").value_or(""));
        if (present(block / "md")) {
            p.set(kRAIDKey, 1);
            set_if(p, kRAIDLevelKey, text_or_empty(block / "md" / "level"));
            set_if(p, kUUIDKey, text_or_empty(block / "md" / "uuid"));
        }
        if (present(block / "dm")) {
            // A logical volume over its members: an LVM volume names its
            // LVM volume group, which is no volume group of the disk model
            // (the volumes are listed one by one).
            set_if(p, kMapperNameKey, text_or_empty(block / "dm" / "name"));
            set_if(p, kUUIDKey, text_or_empty(block / "dm" / "uuid"));
            p.set(kLogicalVolumeKey, true);
            if (auto group = volume_group_of(names_.sysfs_root(), name))
                p.set(kLogicalVolumeGroupUUIDKey, group->uuid);
        }
        auto device = device_entry(name);
        const std::string product =
            device ? device->properties.valueAtPath({kDeviceCharacteristicsKey, kProductNameKey}).string().value_or("")
                   : std::string();
        e.name = product.empty() ? name : product + " Media";
        e.parent_id = kDriverPrefix + name;
    }
    if (auto holders = folder_names(block / "holders"); !holders.empty())
        p.set(kHoldersKey, string_array(holders));
    if (auto members = folder_names(block / "slaves"); !members.empty())
        p.set(kMembersKey, string_array(members));
    e.properties = std::move(p);
    e.tags = tags;
    return e;
}

std::vector<registry_entry> registry::apfs_volumes(std::string_view bsd_name, std::error_code& ec) const {
    ec.clear();
    auto device = media_entry(bsd_name);
    if (!device || !device->properties.contains(kAPFSContainerUUIDKey) || !names_.exists(bsd_name))
        return {};
    const auto container = apfs::read_container(dev_folder_ + "/" + device->disk, ec);
    if (ec)
        return {};
    const ns::Dict& d = device->properties;
    std::vector<registry_entry> out;
    for (const auto& volume : container.volumes) {
        ns::Dict p;
        p.set(kBSDNameKey, apfs_volume_bsd_name(device->disk, volume.slot));
        // The volumes share the container's space.
        p.set(kSizeKey, container.block_count * container.block_size);
        p.set(kPreferredBlockSizeKey, d[kPreferredBlockSizeKey].uint64().value_or(512));
        p.set(kWholeKey, false);
        p.set(kLeafKey, true);
        for (const char* key : {kWritableKey, kRemovableKey, kEjectableKey})
            p.set(key, d[key].boolean().value_or(false));
        p.set(kContentKey, kAPFSVolumeContent);
        p.set(kContentHintKey, kAPFSVolumeContent);
        p.set(kUUIDKey, volume.uuid);
        ns::Array roles;
        for (const auto& role : apfs::role_names(volume.role))
            roles.push_back(role);
        if (!roles.empty())
            p.set(kRoleKey, roles);
        p.set(kVolGroupUUIDKey, volume.group_uuid);
        p.set(kVolGroupContainerKey, device->disk);
        registry_entry e;
        e.id = device->id + "/apfs/" + std::to_string(volume.slot + 1);
        e.class_name = kIOMediaClass;
        e.name = volume.name.empty() ? p.string(kBSDNameKey).value_or("") : volume.name;
        e.disk = p.string(kBSDNameKey).value_or("");
        e.parent_id = device->id;
        e.properties = std::move(p);
        out.push_back(std::move(e));
    }
    return out;
}

std::optional<registry_entry> registry::apfs_volume_entry(std::string_view bsd_name) const {
    const auto name = apfs_volume_name(bsd_name);
    if (!name || !names_.exists(name->first))
        return std::nullopt;
    std::error_code ec;
    for (auto& e : apfs_volumes(name->first, ec)) {
        if (e.disk == bsd_name)
            return std::move(e);
    }
    return std::nullopt;
}

std::optional<registry_entry> registry::driver_entry(std::string_view whole_disk) const {
    const std::string name(whole_disk);
    auto device = device_entry(name);
    if (!device)
        return std::nullopt;
    // sysfs "stat": read I/Os, read merges, sectors read, milliseconds
    // reading, then the same four for writes (and more that are not used).
    std::vector<std::uint64_t> counters;
    std::ifstream in(fs::path(names_.sysfs_root()) / "class" / "block" / name / "stat");
    for (std::uint64_t v = 0; counters.size() < 8 && in >> v;)
        counters.push_back(v);
    ns::Dict statistics;
    if (counters.size() == 8) {
        constexpr std::uint64_t ns_per_ms = 1000000;
        statistics.set(kStatisticsReadOperationsKey, counters[0]);
        statistics.set(kStatisticsReadBytesKey, counters[2] * kSectorBytes);
        statistics.set(kStatisticsReadTimeKey, counters[3] * ns_per_ms);
        statistics.set(kStatisticsWriteOperationsKey, counters[4]);
        statistics.set(kStatisticsWriteBytesKey, counters[6] * kSectorBytes);
        statistics.set(kStatisticsWriteTimeKey, counters[7] * ns_per_ms);
    }
    registry_entry e;
    e.id = kDriverPrefix + name;
    e.class_name = kIOBlockStorageDriverClass;
    e.name = kIOBlockStorageDriverClass;
    e.disk = name;
    e.properties.set(kStatisticsKey, statistics);
    e.parent_id = device->id;
    return e;
}

std::optional<registry_entry> registry::device_entry(std::string_view whole_disk) const {
    const std::string name(whole_disk);
    const fs::path root(names_.sysfs_root());
    std::error_code ec;
    const fs::path block = fs::canonical(root / "class" / "block" / name, ec);
    if (ec)
        return std::nullopt;
    const fs::path device = device_folder(block);
    const attachment a = attachment_of(block, name);

    ns::Dict dc;
    // Virtio's "vendor" is the PCI vendor number, not a name.
    if (!device.empty() && !a.virtio)
        set_if(dc, kVendorNameKey, text_or_empty(device / "vendor"));
    std::string product = device.empty() ? std::string() : text_or_empty(device / "model");
    if (product.empty() && !device.empty())
        product = text_or_empty(device / "name");  // MMC and SD cards
    set_if(dc, kProductNameKey, product);
    std::string revision = device.empty() ? std::string() : text_or_empty(device / "rev");
    if (revision.empty() && !device.empty())
        revision = text_or_empty(device / "firmware_rev");  // NVMe
    set_if(dc, kProductRevisionKey, revision);
    std::string serial = text_or_empty(block / "serial");  // virtio
    if (serial.empty() && !device.empty())
        serial = text_or_empty(device / "serial");  // NVMe, MMC
    if (serial.empty() && !device.empty())
        serial = scsi_serial(device);
    set_if(dc, kSerialNumberKey, serial);
    if (auto rotational = sysfs::attribute(block / "queue" / "rotational"))
        dc.set(kMediumTypeKey, *rotational == "0" ? "Solid State" : "Rotational");
    dc.set(kPhysicalBlockSizeKey, sysfs::number(block / "queue" / "physical_block_size").value_or(512));
    dc.set(kLogicalBlockSizeKey, sysfs::number(block / "queue" / "logical_block_size").value_or(512));

    ns::Dict properties;
    properties.set(kDeviceCharacteristicsKey, dc);
    if (a.smart)
        properties.set(kSMARTCapableKey, true);
    if (a.card) {
        ns::Dict card;
        set_if(card, kCardTypeKey, text_or_empty(device / "type"));
        properties.set(kCardCharacteristicsKey, card);
    }
    if (!a.interconnect.empty() || !a.location.empty()) {
        ns::Dict pc;
        set_if(pc, kPhysicalInterconnectKey, a.interconnect);
        set_if(pc, kPhysicalInterconnectLocationKey, a.location);
        if (!a.backing_file.empty())
            pc.set(kVirtualInterfaceLocationPathKey, ns::Data(std::string_view(a.backing_file)));
        properties.set(kProtocolCharacteristicsKey, pc);
    }

    registry_entry e;
    e.id = device.empty() ? kVirtualPrefix + name : fs::relative(device, root, ec).string();
    e.class_name = kIOBlockStorageDeviceClass;
    e.name = product.empty() ? name : product;
    e.disk = name;
    e.properties = std::move(properties);
    if (!a.usb_device.empty())
        e.parent_id = fs::relative(a.usb_device, root, ec).string();
    return e;
}

std::optional<registry_entry> registry::usb_entry(const std::string& id) const {
    const fs::path folder = fs::path(names_.sysfs_root()) / id;
    if (!present(folder / "idVendor"))
        return std::nullopt;
    ns::Dict p;
    set_if(p, kUSBSerialNumberKey, text_or_empty(folder / "serial"));
    set_if(p, kUSBVendorNameKey, text_or_empty(folder / "manufacturer"));
    set_if(p, kUSBProductNameKey, text_or_empty(folder / "product"));
    registry_entry e;
    e.id = id;
    e.class_name = kIOUSBDeviceClass;
    e.name = p.string(kUSBProductNameKey).value_or(folder.filename().string());
    e.properties = std::move(p);
    return e;
}

std::optional<registry_entry> registry::parent(const registry_entry& entry) const {
    if (entry.parent_id.empty())
        return std::nullopt;
    if (entry.class_name == kIOMediaClass) {
        if (auto volume = apfs_volume_name(entry.disk); volume && !names_.exists(entry.disk))
            return media_entry(volume->first);
        if (names_.is_partition(entry.disk))
            return media_entry(names_.whole_disk(entry.disk));
        return driver_entry(entry.disk);
    }
    if (entry.class_name == kIOBlockStorageDriverClass)
        return device_entry(entry.disk);
    if (entry.class_name == kIOBlockStorageDeviceClass)
        return usb_entry(entry.parent_id);
    return std::nullopt;
}

std::optional<registry_entry> registry::ancestor(const registry_entry& entry, std::string_view class_name) const {
    for (auto e = parent(entry); e; e = parent(*e)) {
        if (e->conforms_to(class_name))
            return e;
    }
    return std::nullopt;
}

}  // namespace iokit
