// Test support: an image file attached to a loop device (with a block size,
// read-only, with its partitions) and mounted, undone in the destructor
// (unmount, then detach). Setting up answers a reason text
// instead of failing, so that a test on a machine that refuses loop devices
// or mounts can skip itself with that reason.
//
//     std::string why;
//     auto loop = velmora_test::loop_device::attach(image, why);
//     if (!loop) GTEST_SKIP() << why;
//     if (!loop->mount_at(folder, "ext4", why)) GTEST_SKIP() << why;
#pragma once

#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace velmora_test {

// How an image is attached.
struct loop_options {
    std::uint32_t block_size = 0; // logical block size of the device; 0: 512
    bool read_only = false;
    bool partitions = false;      // the kernel reads the partition table (loopNpM)
};

class loop_device {
public:
    static std::unique_ptr<loop_device> attach(const std::string& image, std::string& why_not,
                                               const loop_options& options = {}) {
        if (::geteuid() != 0) {
            why_not = "loop devices need root";
            return nullptr;
        }
        const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
        if (control < 0) {
            why_not = std::string("no /dev/loop-control: ") + std::strerror(errno);
            return nullptr;
        }
        const int image_fd = ::open(image.c_str(), (options.read_only ? O_RDONLY : O_RDWR) | O_CLOEXEC);
        if (image_fd < 0) {
            why_not = std::string("cannot open the image: ") + std::strerror(errno);
            ::close(control);
            return nullptr;
        }
        loop_config config{};
        config.fd = static_cast<std::uint32_t>(image_fd);
        config.block_size = options.block_size;
        if (options.read_only)
            config.info.lo_flags |= LO_FLAGS_READ_ONLY;
        if (options.partitions)
            config.info.lo_flags |= LO_FLAGS_PARTSCAN;
        std::unique_ptr<loop_device> out;
        // Other tests take loop devices at the same time: a free one may be
        // gone by the time it is bound, so ask again.
        for (int attempt = 0; attempt < 16 && !out; ++attempt) {
            const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
            if (number < 0) {
                why_not = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
                break;
            }
            const std::string device = "/dev/loop" + std::to_string(number);
            const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                why_not = "cannot open " + device + ": " + std::strerror(errno);
                continue;
            }
            if (::ioctl(fd, LOOP_CONFIGURE, &config) != 0) {
                why_not = "LOOP_CONFIGURE on " + device + ": " + std::strerror(errno);
                ::close(fd);
                if (errno == EBUSY)
                    continue;
                break;
            }
            out.reset(new loop_device(device, fd));
        }
        ::close(image_fd);
        ::close(control);
        return out;
    }

    ~loop_device() {
        unmount();
        ::ioctl(fd_, LOOP_CLR_FD, 0);
        ::close(fd_);
    }
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;

    const std::string& device() const { return device_; }
    // The kernel's name of the device ("loop3").
    std::string name() const { return device_.substr(device_.rfind('/') + 1); }
    const std::string& mount_point() const { return mounted_; }

    // Mounts the device at folder (one mount at a time).
    bool mount_at(const std::string& folder, const std::string& fs_type, std::string& why_not) {
        unmount();
        if (::mount(device_.c_str(), folder.c_str(), fs_type.c_str(), 0, nullptr) != 0) {
            why_not = "mount " + device_ + " on " + folder + ": " + std::strerror(errno);
            return false;
        }
        mounted_ = folder;
        return true;
    }

    // Unmounts when mounted; true when nothing stays mounted.
    bool unmount() {
        if (mounted_.empty())
            return true;
        if (::umount2(mounted_.c_str(), 0) != 0 && ::umount2(mounted_.c_str(), MNT_DETACH) != 0)
            return false;
        mounted_.clear();
        return true;
    }

private:
    loop_device(std::string device, int fd) : device_(std::move(device)), fd_(fd) {}

    std::string device_;
    int fd_;
    std::string mounted_;
};

}  // namespace velmora_test
