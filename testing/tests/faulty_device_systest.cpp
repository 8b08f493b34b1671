// The faulty_device FUSE disk's "corrupt" command: what a read of the served
// disk returns, checked with cmp(1) against the image it serves, and what a
// write through it leaves in the image.
#include "testing/faulty_device/faulty_device_client.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using velmora_test::readFile;
using velmora_test::ScratchDir;

constexpr std::size_t kImageSize = 64 * 1024;

// `cmp -l A B`: one "position old new" line (1-based position, octal
// bytes) for every byte that differs.
std::vector<std::string> differing_bytes(const std::string& a, const std::string& b)
{
    std::string command = "cmp -l '" + a + "' '" + b + "'";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    std::vector<std::string> lines;
    if (pipe == nullptr) return lines;
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) lines.emplace_back(line);
    ::pclose(pipe);
    return lines;
}

// The bytes of the served disk as a plain copy, read in one go.
std::string copy_of(const std::string& disk, const std::string& copy)
{
    std::string bytes = readFile(disk);
    velmora_test::writeFile(copy, bytes);
    return bytes;
}

class FaultyDeviceCorrupt : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string bytes(kImageSize, '\0');
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 31 + 7) & 0xFF);
        image_ = dir_.write("image", bytes);
        original_ = dir_.write("original", bytes);
        std::string why;
        device_ = FaultyDevice::start(image_, why);
        if (!device_) GTEST_SKIP() << why;
    }

    ScratchDir dir_{"faulty-device"};
    std::string image_, original_;
    std::unique_ptr<FaultyDevice> device_;
};

TEST_F(FaultyDeviceCorrupt, ReadsOfTheRangeReturnInvertedBytes)
{
    ASSERT_TRUE(device_->corrupt(1000, 100));
    const std::string served = copy_of(device_->disk_path(), dir_ / "served");
    ASSERT_EQ(served.size(), kImageSize);
    // Exactly the 100 bytes of the range differ, each inverted.
    const std::vector<std::string> differences = differing_bytes(original_, dir_ / "served");
    ASSERT_EQ(differences.size(), 100u);
    for (std::size_t i = 0; i < differences.size(); ++i) {
        std::istringstream in(differences[i]);
        unsigned long position = 0;
        std::string old_octal, new_octal;
        in >> position >> old_octal >> new_octal;
        EXPECT_EQ(position, 1001 + i);
        EXPECT_EQ(std::stoul(old_octal, nullptr, 8) ^ 0xFFu, std::stoul(new_octal, nullptr, 8)) << differences[i];
    }
    // The image itself is untouched.
    EXPECT_TRUE(differing_bytes(original_, image_).empty());
}

TEST_F(FaultyDeviceCorrupt, WritesLandUnchangedAndCountAndClearEndIt)
{
    // Two reads are corrupted, then the range heals.
    ASSERT_TRUE(device_->corrupt(4096, 512, 2));
    const std::string written(512, 'W');
    const int fd = ::open(device_->disk_path().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, written.data(), written.size(), 4096), 512);
    std::string first(512, '\0'), second(512, '\0'), third(512, '\0');
    ASSERT_EQ(::pread(fd, first.data(), 512, 4096), 512);
    ASSERT_EQ(::pread(fd, second.data(), 512, 4096), 512);
    ASSERT_EQ(::pread(fd, third.data(), 512, 4096), 512);
    ::close(fd);
    EXPECT_EQ(readFile(image_).substr(4096, 512), written) << "the write reached the image as it was";
    const std::string inverted(512, static_cast<char>('W' ^ 0xFF));
    EXPECT_EQ(first, inverted);
    EXPECT_EQ(second, inverted);
    EXPECT_EQ(third, written);

    ASSERT_TRUE(device_->corrupt(0, 16));
    ASSERT_TRUE(device_->command("clear"));
    EXPECT_EQ(readFile(device_->disk_path()).substr(0, 16), readFile(image_).substr(0, 16));
}

TEST_F(FaultyDeviceCorrupt, MalformedCommandsAreRefused)
{
    for (const char* command : {"corrupt", "corrupt 10", "corrupt 10 0", "corrupt -1 10", "corrupt 10 10 0",
                                "corrupt 10 10 3 extra"}) {
        EXPECT_FALSE(device_->command(command)) << command;
    }
    EXPECT_TRUE(differing_bytes(original_, image_).empty());
    EXPECT_EQ(readFile(device_->disk_path()), readFile(original_)) << "a refused command changed nothing";
}

}  // namespace
