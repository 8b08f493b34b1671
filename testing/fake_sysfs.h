// Test support: a folder laid out like /sys for the storage registry and the
// disk-event session. Each device gets a real folder under devices/ (a
// whole disk below its device folder's block/, or below virtual/block/;
// partitions inside their disk's folder), and class/block and dev/block hold
// relative links to them, as the kernel makes them. Content that libblkid
// would read from the device comes from tags given per name, through
// probe().
//
//     velmora_test::ScratchDir dir("registry");
//     velmora_test::fake_sysfs sys(dir / "sys");
//     sys.disk({.name = "sda", .dev = "8:0", .sectors = 2048,
//               .device_path = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0",
//               .device_files = {{"model", "Disk"}}});
//     sys.partition("sda", "sda1", "8:1", 1, 34, 1000);
//     sys.tags("sda1", {{"PART_ENTRY_SCHEME", "gpt"}, ...});
//     iokit::registry reg(sys.root(), sys.probe());
#pragma once

#include "platform/foundation/value.h"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace velmora_test {

class fake_sysfs {
public:
    explicit fake_sysfs(std::string root) : root_(std::move(root)), tags_(std::make_shared<tag_table>()) {
        std::filesystem::create_directories(root_ / "class" / "block");
        std::filesystem::create_directories(root_ / "dev" / "block");
    }

    std::string root() const { return root_.string(); }

    // The attributes of one disk, set after it is made.
    class disk_ref {
    public:
        disk_ref(fake_sysfs& sys, std::string name) : sys_(sys), name_(std::move(name)) {}
        // A file of the disk's block folder ("loop/backing_file", "serial").
        disk_ref& block_file(const std::filesystem::path& rel, const std::string& text) {
            sys_.device_file(name_, rel, text);
            return *this;
        }
        // A file of its device folder ("model", "vendor", "serial", "type").
        disk_ref& device_file(const std::filesystem::path& rel, const std::string& text) {
            put(sys_.root_ / sys_.folders_.at(name_) / "device" / rel, text);
            return *this;
        }
        disk_ref& physical_block_size(unsigned bytes) { return block_file("queue/physical_block_size", std::to_string(bytes)); }
        disk_ref& logical_block_size(unsigned bytes) { return block_file("queue/logical_block_size", std::to_string(bytes)); }
        disk_ref& solid_state() { return block_file("queue/rotational", "0"); }
        disk_ref& removable() { return block_file("removable", "1"); }
        disk_ref& read_only() { return block_file("ro", "1"); }

    private:
        fake_sysfs& sys_;
        std::string name_;
    };

    // A whole disk of `sectors` 512-byte units, writable, fixed, rotational,
    // with 512-byte blocks. `device_path` is its device folder below
    // devices/; the disk's folder lies in the device folder's block/ (SCSI,
    // MMC, virtio), or straight in it when `in_block_folder` is false (NVMe
    // namespaces). Without a device path the disk is virtual
    // (devices/virtual/block/<name>) and has no "device" link.
    disk_ref disk(const std::string& name, const std::string& dev, std::uint64_t sectors = 2048,
                  const std::string& device_path = {}, bool in_block_folder = true) {
        const std::filesystem::path rel = device_path.empty() ? std::filesystem::path("devices/virtual/block") / name
                                          : in_block_folder
                                              ? std::filesystem::path("devices") / device_path / "block" / name
                                              : std::filesystem::path("devices") / device_path / name;
        const std::filesystem::path dir = root_ / rel;
        std::filesystem::create_directories(dir / "queue");
        std::filesystem::create_directories(dir / "holders");
        std::filesystem::create_directories(dir / "slaves");
        put(dir / "dev", dev);
        put(dir / "size", std::to_string(sectors));
        put(dir / "ro", "0");
        put(dir / "removable", "0");
        put(dir / "queue" / "logical_block_size", "512");
        put(dir / "queue" / "physical_block_size", "512");
        put(dir / "queue" / "rotational", "1");
        if (!device_path.empty())
            std::filesystem::create_directory_symlink(in_block_folder ? "../.." : "..", dir / "device");
        link(name, dev, rel);
        folders_[name] = rel;
        return disk_ref(*this, name);
    }

    void partition(const std::string& disk, const std::string& name, const std::string& dev, unsigned number,
                   std::uint64_t start, std::uint64_t sectors, bool read_only = false) {
        const std::filesystem::path rel = folders_.at(disk) / name;
        const std::filesystem::path dir = root_ / rel;
        std::filesystem::create_directories(dir / "holders");
        put(dir / "dev", dev);
        put(dir / "partition", std::to_string(number));
        put(dir / "start", std::to_string(start));
        put(dir / "size", std::to_string(sectors));
        put(dir / "ro", read_only ? "1" : "0");
        link(name, dev, rel);
        folders_[name] = rel;
    }

    // The SATA disk of the disk-event fixtures: "sda" (8:0, 2,000,000
    // sectors, solid state, model "Disk One") below sata_path, with a GPT
    // of an EFI system partition sda1 (a FAT32 volume, efi_volume) and a
    // Linux partition sda2 (an ext4 volume labelled "home").
    static constexpr char sata_path[] = "pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0";
    void sata_disk_with_efi_and_home() {
        disk("sda", "8:0", 2000000, sata_path).device_file("model", "Disk One").solid_state();
        partition("sda", "sda1", "8:1", 1, 2048, 409600);
        partition("sda", "sda2", "8:2", 2, 411648, 1500000);
        tags("sda", {{"PTTYPE", "gpt"}});
        efi_volume("EFI");
        tags("sda2", {{"PART_ENTRY_SCHEME", "gpt"},
                      {"PART_ENTRY_TYPE", "0fc63daf-8483-4772-8e79-3d69d8477de4"},
                      {"TYPE", "ext4"},
                      {"VERSION", "1.0"},
                      {"USAGE", "filesystem"},
                      {"UUID", "3e6be9de-8139-11d1-9106-a43f08d823a6"},
                      {"LABEL", "home"}});
    }
    // What libblkid reads on that disk's sda1: a FAT volume with this label.
    void efi_volume(const std::string& label) {
        tags("sda1", {{"PART_ENTRY_SCHEME", "gpt"},
                      {"PART_ENTRY_TYPE", "c12a7328-f81f-11d2-ba4b-00a0c93ec93b"},
                      {"PART_ENTRY_UUID", "aaaaaaaa-1111-4111-8111-111111111111"},
                      {"TYPE", "vfat"},
                      {"VERSION", "FAT32"},
                      {"USAGE", "filesystem"},
                      {"UUID", "1a2b-3c4d"},
                      {"LABEL", label}});
    }

    // Any file below the root, its folders made: USB device descriptors,
    // a changed size.
    void file(const std::filesystem::path& rel, const std::string& text) { put(root_ / rel, text); }
    // A file of a device's block folder.
    void device_file(const std::string& name, const std::filesystem::path& rel, const std::string& text) {
        put(root_ / folders_.at(name) / rel, text);
    }

    // `holder` (a dm or md device) is built on `member`. A holder that is
    // not in the tree is only listed in the member's holders/ folder.
    void holder(const std::string& member, const std::string& holder) {
        if (!folders_.count(holder)) {
            put(root_ / folders_.at(member) / "holders" / holder, "");
            return;
        }
        std::filesystem::create_directory_symlink(
            std::filesystem::relative(root_ / folders_.at(holder), root_ / folders_.at(member) / "holders"),
            root_ / folders_.at(member) / "holders" / holder);
        std::filesystem::create_directory_symlink(
            std::filesystem::relative(root_ / folders_.at(member), root_ / folders_.at(holder) / "slaves"),
            root_ / folders_.at(holder) / "slaves" / member);
    }

    // Takes a device away, as the kernel does when it goes (its partitions
    // with it).
    void remove(const std::string& name) {
        const std::filesystem::path rel = folders_.at(name);
        for (auto it = folders_.begin(); it != folders_.end();) {
            const std::string other = it->first;
            const auto& path = it->second;
            if (other == name || path.parent_path() == rel) {
                std::filesystem::remove(root_ / "class" / "block" / other);
                for (const auto& entry : std::filesystem::directory_iterator(root_ / "dev" / "block")) {
                    std::error_code ec;
                    if (std::filesystem::equivalent(entry.path(), root_ / path, ec))
                        std::filesystem::remove(entry.path());
                }
                it = folders_.erase(it);
            } else {
                ++it;
            }
        }
        std::filesystem::remove_all(root_ / rel);
    }

    // What libblkid reads on a device, by tag (PTTYPE, PART_ENTRY_TYPE, TYPE,
    // LABEL, UUID, ...).
    void tags(const std::string& name, ns::Dict t) {
        std::lock_guard lock(tags_->mutex);
        tags_->by_name[name] = std::move(t);
    }

    // A probe answering the tags given above; usable after this object has
    // gone.
    std::function<ns::Dict(const std::string&)> probe() const {
        return [table = tags_](const std::string& name) {
            std::lock_guard lock(table->mutex);
            auto it = table->by_name.find(name);
            return it == table->by_name.end() ? ns::Dict{} : it->second;
        };
    }

private:
    struct tag_table {
        std::mutex mutex;
        std::map<std::string, ns::Dict> by_name;
    };

    static void put(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::trunc) << text << "\n";
    }
    void link(const std::string& name, const std::string& dev, const std::filesystem::path& rel) {
        std::filesystem::create_directory_symlink(std::filesystem::path("../..") / rel, root_ / "class" / "block" / name);
        std::filesystem::create_directory_symlink(std::filesystem::path("../..") / rel, root_ / "dev" / "block" / dev);
    }

    std::filesystem::path root_;
    std::map<std::string, std::filesystem::path> folders_;
    std::shared_ptr<tag_table> tags_;
};

}  // namespace velmora_test
