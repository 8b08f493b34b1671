// Test support: a fresh volume of a given file system (ext4, XFS, Btrfs...)
// in an image file, on a loop device, mounted in the test's own mount
// namespace; unmounted and detached when the object goes. Answers a reason
// instead of failing, so that a machine that refuses skips the test:
//
//     std::string why;
//     auto volume = velmora_test::loop_volume::make(dir, velmora_test::xfs_volume, why);
//     if (!volume) GTEST_SKIP() << why;
//     writeFile(volume->mount_point() + "/a", "a");
//
// Call it before the test starts a thread: entering the mount namespace
// needs a process of one thread.
#pragma once

#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

namespace velmora_test {

// A kind of volume: its type for mount(2), the command that formats an
// image (the image's path is appended) and the image's size (the smallest
// each formatter accepts, or a little more).
struct volume_kind {
    const char* type;
    const char* format;
    const char* size;
};
inline void PrintTo(const volume_kind& kind, std::ostream* out) { *out << kind.type; }

inline constexpr volume_kind ext4_volume{"ext4", "mkfs.ext4 -q -F", "64M"};
inline constexpr volume_kind xfs_volume{"xfs", "mkfs.xfs -q -f", "320M"};
inline constexpr volume_kind btrfs_volume{"btrfs", "mkfs.btrfs -q -f", "128M"};

class loop_volume {
public:
    // The volume's image goes to dir/<type>.img and its mount point is
    // dir/<type>.
    static std::unique_ptr<loop_volume> make(const ScratchDir& dir, const volume_kind& kind, std::string& why_not)
    {
        // Once per process: entering again would detach the volumes made
        // before (a new namespace drops the scratch mounts it copied).
        static bool entered = false;
        if (!entered && !enter_private_mount_namespace(why_not))
            return nullptr;
        entered = true;
        const std::string image = dir / (std::string(kind.type) + ".img");
        const std::string command = std::string("truncate -s ") + kind.size + " '" + image + "' && " + kind.format +
                                    " '" + image + "' >/dev/null 2>&1";
        if (std::system(command.c_str()) != 0) {
            why_not = std::string("cannot make a ") + kind.type + " volume (" + kind.format + ")";
            return nullptr;
        }
        auto loop = loop_device::attach(image, why_not);
        if (!loop)
            return nullptr;
        const std::string mount = dir / kind.type;
        std::filesystem::create_directories(mount);
        if (!loop->mount_at(mount, kind.type, why_not))
            return nullptr;
        return std::unique_ptr<loop_volume>(new loop_volume(std::move(loop)));
    }

    const std::string& mount_point() const { return loop_->mount_point(); }

private:
    explicit loop_volume(std::unique_ptr<loop_device> loop) : loop_(std::move(loop)) {}
    std::unique_ptr<loop_device> loop_;
};

}  // namespace velmora_test
