// Test support: a folder laid out like /sys for code that reads sysfs from
// an injectable root. Each device has a real folder under
// devices/virtual/block/, partitions inside their disk's folder, and
// class/block and dev/block hold relative links to them, as the kernel
// makes them.
//
//     velmora_test::fake_sysfs sys(scratch.file("sys"));
//     sys.disk("sdb", "8:16");
//     sys.partition("sdb", "sdb1", "8:17", 1, 2048, 4096);
//     sys.holder("sdb1", "dm-0");
//     iokit::device_names names(sys.root());
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace velmora_test {

class fake_sysfs {
public:
    // Lays the tree out below `root` (made when missing); the caller owns
    // the folder and removes it.
    explicit fake_sysfs(const std::string& root) : root_(root) {
        std::filesystem::create_directories(root_ / "class" / "block");
        std::filesystem::create_directories(root_ / "dev" / "block");
    }

    void disk(const std::string& name, const std::string& dev) {
        const std::filesystem::path dir = folder(name);
        std::filesystem::create_directories(dir);
        put(dir / "dev", dev + "\n");
        link(name, dev, "../../devices/virtual/block/" + name);
    }
    void partition(const std::string& disk, const std::string& name, const std::string& dev, unsigned n,
                   std::uint64_t start, std::uint64_t size) {
        const std::filesystem::path dir = root_ / "devices" / "virtual" / "block" / disk / name;
        std::filesystem::create_directories(dir);
        put(dir / "dev", dev + "\n");
        put(dir / "partition", std::to_string(n) + "\n");
        put(dir / "start", std::to_string(start) + "\n");
        put(dir / "size", std::to_string(size) + "\n");
        link(name, dev, "../../devices/virtual/block/" + disk + "/" + name);
    }
    // A device-mapper, md or other device that holds `name` (a holders/
    // entry, as the kernel lists it).
    void holder(const std::string& name, const std::string& holder_name) {
        const std::filesystem::path holders = root_ / "class" / "block" / name / "holders";
        std::filesystem::create_directories(holders);
        put(holders / holder_name, "");
    }
    // A file of a device's folder, e.g. ("sdb", "queue/max_sectors_kb", "1280").
    void attribute(const std::string& name, const std::string& file, const std::string& text) {
        const std::filesystem::path path = root_ / "class" / "block" / name / file;
        std::filesystem::create_directories(path.parent_path());
        put(path, text + "\n");
    }
    std::string root() const { return root_.string(); }

private:
    std::filesystem::path folder(const std::string& name) const { return root_ / "devices" / "virtual" / "block" / name; }
    static void put(const std::filesystem::path& file, const std::string& text) { std::ofstream(file) << text; }
    void link(const std::string& name, const std::string& dev, const std::string& target) {
        std::filesystem::create_directory_symlink(target, root_ / "class" / "block" / name);
        std::filesystem::create_directory_symlink(target, root_ / "dev" / "block" / dev);
    }
    std::filesystem::path root_;
};

}  // namespace velmora_test
