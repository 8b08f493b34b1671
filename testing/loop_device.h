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
//
// A named device is taken when it is free: another image attached in place
// of one detached, under the same name.
//
//     const std::string device = loop->device();
//     loop->detach();
//     auto again = velmora_test::loop_device::attach(other, why, {.device = device});
#pragma once

#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/loop.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace velmora_test {

// How an image is attached.
struct loop_options {
    std::uint32_t block_size = 0; // logical block size of the device; 0: 512
    bool read_only = false;
    bool partitions = false;      // the kernel reads the partition table (loopNpM)
    std::string device = {};      // this device ("/dev/loop3") when free; "": any free one
};

// A sparse image of `mib` MiB whose GPT sgdisk writes from `sgdisk_args`
// ("-n1:2048:0 -t1:8300": one empty Linux partition); false when it cannot
// be made (no sgdisk).
inline bool make_gpt_image(const std::string& image, int mib, const std::string& sgdisk_args) {
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    const bool sized = ::ftruncate(fd, static_cast<off_t>(mib) << 20) == 0;
    ::close(fd);
    return sized && std::system(("sgdisk " + sgdisk_args + " '" + image + "' >/dev/null").c_str()) == 0;
}

// An 8 MiB image with a GPT of two partitions (sgdisk): a 2 MiB Linux
// partition from sector 2048 holding an ext4 volume labelled `label`
// (mkfs.ext4), and an APFS-typed one over the rest. False when a tool fails.
inline bool make_gpt_image_with_ext4(const std::string& image, const std::string& label) {
    return make_gpt_image(image, 8, "-n1:2048:+2M -t1:8300 -n2:0:0 -t2:AF00") &&
           std::system(("mkfs.ext4 -q -F -L '" + label + "' -E offset=1048576 '" + image + "' 2048 >/dev/null 2>&1")
                           .c_str()) == 0;
}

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
            std::string device = options.device;
            if (device.empty()) {
                const int number = ::ioctl(control, LOOP_CTL_GET_FREE);
                if (number < 0) {
                    why_not = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
                    break;
                }
                device = "/dev/loop" + std::to_string(number);
            }
            const int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) {
                why_not = "cannot open " + device + ": " + std::strerror(errno);
                if (!options.device.empty())
                    break;
                continue;
            }
            if (::ioctl(fd, LOOP_CONFIGURE, &config) != 0) {
                why_not = "LOOP_CONFIGURE on " + device + ": " + std::strerror(errno);
                const int error = errno;
                ::close(fd);
                if (error == EBUSY && options.device.empty())
                    continue;
                break;
            }
            out.reset(new loop_device(device, fd));
            // Partitions an earlier user left on the device (a test that
            // died before its clean-up) are not this image's.
            if (!options.partitions)
                out->drop_partitions();
            // Nor is a transfer limit one of them set: the device starts with
            // the kernel's default, and a test that sets its own gets that
            // default back at detach.
            out->reset_transfer_limit();
        }
        ::close(image_fd);
        ::close(control);
        return out;
    }

    ~loop_device() { detach(); }

    // Takes every partition of the device away from the kernel.
    void drop_partitions() {
        for (const auto& name : partition_names()) {
            blkpg_partition part{};
            part.pno = std::atoi(name.substr(name.rfind('p') + 1).c_str());
            blkpg_ioctl_arg arg{};
            arg.op = BLKPG_DEL_PARTITION;
            arg.datalen = sizeof part;
            arg.data = &part;
            ::ioctl(fd_, BLKPG, &arg);
        }
    }

    // Unmounts, takes away the partitions it added and detaches the image;
    // the device is free afterwards. True when the kernel let go of it.
    bool detach() {
        if (fd_ < 0)
            return true;
        unmount();
        // Partitions told to the kernel with BLKPG (by this fixture, or by
        // partx in the code under test) stay after LOOP_CLR_FD (nothing
        // rescans the table), and the next user of the device would see them.
        drop_partitions();
        reset_transfer_limit();
        const bool cleared = ::ioctl(fd_, LOOP_CLR_FD, 0) == 0;
        ::close(fd_);
        fd_ = -1;
        return cleared;
    }

    // Sets the largest request the kernel sends the device
    // (queue/max_sectors_kb, which outlives a detach) to the kernel's
    // default: the hardware limit, at most 1280 KiB.
    void reset_transfer_limit() {
        const std::string queue = "/sys/block/" + name() + "/queue/";
        unsigned long hardware = 0;
        if (FILE* in = std::fopen((queue + "max_hw_sectors_kb").c_str(), "r")) {
            if (std::fscanf(in, "%lu", &hardware) != 1)
                hardware = 0;
            std::fclose(in);
        }
        if (hardware == 0)
            return;
        if (FILE* out = std::fopen((queue + "max_sectors_kb").c_str(), "w")) {
            std::fprintf(out, "%lu\n", std::min(hardware, 1280ul));
            std::fclose(out);
        }
    }

    // Sets the largest request the kernel sends the device, in KiB (at
    // least the page size); detach() sets the default again. False when the
    // kernel refused it.
    bool set_transfer_limit(unsigned kib) {
        const std::string path = "/sys/block/" + name() + "/queue/max_sectors_kb";
        FILE* out = std::fopen(path.c_str(), "w");
        if (!out)
            return false;
        const bool written = std::fprintf(out, "%u\n", kib) > 0;
        const bool closed = std::fclose(out) == 0;
        unsigned now = 0;
        if (FILE* in = std::fopen(path.c_str(), "r")) {
            if (std::fscanf(in, "%u", &now) != 1)
                now = 0;
            std::fclose(in);
        }
        return written && closed && now == kib;
    }

    // The kernel names of the device's partitions, in name order.
    std::vector<std::string> partition_names() const {
        std::vector<std::string> names;
        std::error_code ec;
        const std::filesystem::path folder = "/sys/block/" + name();
        for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string entry = it->path().filename().string();
            if (entry.rfind(name(), 0) == 0 && std::filesystem::exists(it->path() / "partition"))
                names.push_back(entry);
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // Makes the kernel show the image's partitions: a device attached with
    // `partitions` has them when the kernel reads that kind of table itself;
    // a kernel built without its parser is told them with `partx -a`
    // (BLKPG). False, with the reason, when none can be shown.
    bool show_partitions(std::string& why_not) {
        if (!partition_names().empty())
            return true;
        const std::string command = "partx -a " + device_ + " >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0 || partition_names().empty()) {
            why_not = "the kernel shows no partitions of " + device_ + " (partx -a failed)";
            return false;
        }
        return true;
    }
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;

    const std::string& device() const { return device_; }
    // The kernel's name of the device ("loop3").
    std::string name() const { return device_.substr(device_.rfind('/') + 1); }
    const std::string& mount_point() const { return mounted_; }

    // Mounts the device at folder (one mount at a time).
    bool mount_at(const std::string& folder, const std::string& fs_type, std::string& why_not) {
        return mount_node(device_, folder, fs_type, why_not);
    }
    // Mounts one of its partitions ("loop3p1") at folder instead.
    bool mount_partition_at(const std::string& partition, const std::string& folder, const std::string& fs_type,
                            std::string& why_not) {
        return mount_node("/dev/" + partition, folder, fs_type, why_not);
    }

    // Unmounts when mounted; true when nothing stays mounted.
    bool unmount() {
        if (mounted_.empty())
            return true;
        // Another process may be passing through the volume for a moment
        // (a daemon's clean-up walk, say): a lazy detach would leave the
        // device held, so the plain unmount is tried again for a while first.
        int tries = 0;
        while (::umount2(mounted_.c_str(), 0) != 0) {
            if (errno == EBUSY && ++tries < 50) {
                ::usleep(100000);
                continue;
            }
            if (::umount2(mounted_.c_str(), MNT_DETACH) != 0)
                return false;
            break;
        }
        mounted_.clear();
        return true;
    }

private:
    bool mount_node(const std::string& node, const std::string& folder, const std::string& fs_type,
                    std::string& why_not) {
        unmount();
        if (::mount(node.c_str(), folder.c_str(), fs_type.c_str(), 0, nullptr) != 0) {
            why_not = "mount " + node + " on " + folder + ": " + std::strerror(errno);
            return false;
        }
        mounted_ = folder;
        return true;
    }

    loop_device(std::string device, int fd) : device_(std::move(device)), fd_(fd) {}

    std::string device_;
    int fd_;
    std::string mounted_;
};

}  // namespace velmora_test
