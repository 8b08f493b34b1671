// FaultyDevice: starts the faulty_device FUSE file system for a test and
// stops it again.
//
//   std::string why;
//   auto dev = FaultyDevice::start(image_path, why);
//   if (!dev) GTEST_SKIP() << why;              // no /dev/fuse, no fusermount3...
//   dev->command("fail 4096 512 2");            // two reads of that area fail
//   run_tool(dev->disk_path());                 // ".../disk"
//   dev.reset();                                // unmounts and waits
//
// See testing/faulty_device/faulty_device.cpp for the commands.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

class FaultyDevice {
public:
    // Mounts `image` on a new folder under the temporary folder and waits
    // until the disk file is served. Null, with the reason in `why_not`,
    // when the machine refuses (no /dev/fuse, no permission, mount failed).
    static std::unique_ptr<FaultyDevice> start(const std::string& image, std::string& why_not);

    ~FaultyDevice();
    FaultyDevice(const FaultyDevice&) = delete;
    FaultyDevice& operator=(const FaultyDevice&) = delete;

    // The served image: open it as the device under test.
    const std::string& disk_path() const { return disk_; }
    const std::string& mount_point() const { return mount_; }

    // Writes one or more command lines to the control file. False when the
    // file system refused them (a malformed command).
    bool command(const std::string& text);

    // "corrupt": reads of [offset, offset + length) return those bytes
    // inverted, `count` times (-1: until "clear"); writes land unchanged.
    bool corrupt(std::uint64_t offset, std::uint64_t length, long long count = -1);

    // The counters the control file reports ("reads", "writes", "failed");
    // 0 for an unknown name.
    std::uint64_t counter(const std::string& name);

    // Unmounts and waits for the process (the destructor does it too).
    void stop();

private:
    FaultyDevice() = default;
    std::string mount_;
    std::string disk_;
    std::string control_;
    pid_t pid_ = -1;
};
