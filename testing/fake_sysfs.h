// A folder laid out like /sys for the code that reads block devices from an
// injectable sysfs root: each device has a folder under devices/ (a
// partition inside its disk's folder) with its "dev" file, and class/block
// and dev/block hold relative links to them, as the kernel makes them.
//
//   velmora_test::FakeSysfs sys;
//   sys.disk("sda", "8:0");
//   sys.partition("sda", "sda1", "8:1", 1, 2048, 204800);
//   iokit::device_names names(sys.root());
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "testing/scratch_dir.h"

namespace velmora_test {

class FakeSysfs {
public:
    FakeSysfs() : dir_("fake-sysfs")
    {
        std::filesystem::create_directories(path() / "class" / "block");
        std::filesystem::create_directories(path() / "dev" / "block");
    }

    const std::string& root() const { return dir_.path(); }

    void disk(const std::string& name, const std::string& dev)
    {
        const std::string rel = "devices/virtual/block/" + name;
        dir_.write(rel + "/dev", dev + "\n");
        link(name, dev, rel);
    }

    void partition(const std::string& disk, const std::string& name, const std::string& dev, unsigned number,
                   std::uint64_t start, std::uint64_t size)
    {
        const std::string rel = "devices/virtual/block/" + disk + "/" + name;
        dir_.write(rel + "/dev", dev + "\n");
        dir_.write(rel + "/partition", std::to_string(number) + "\n");
        dir_.write(rel + "/start", std::to_string(start) + "\n");
        dir_.write(rel + "/size", std::to_string(size) + "\n");
        link(name, dev, rel);
    }

private:
    std::filesystem::path path() const { return dir_.path(); }
    void link(const std::string& name, const std::string& dev, const std::string& rel)
    {
        std::filesystem::create_directory_symlink("../../" + rel, path() / "class" / "block" / name);
        std::filesystem::create_directory_symlink("../../" + rel, path() / "dev" / "block" / dev);
    }

    ScratchDir dir_;
};

}  // namespace velmora_test
