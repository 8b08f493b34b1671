// Change monitors and mounts: a volume mounted in or as the watched tree can
// still be unmounted, and its unmounting is reported; a tree that contains
// itself through a bind mount is watched without endless descent. Needs root
// and loop devices; skips itself with the reason where the machine refuses.
#include "base/change_monitor.h"

#include "testing/loop_device.h"
#include "platform/volumes/tests/volume_test_support.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cctype>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace fs = kestrune::filesystem::v1;

namespace {

using velmora_test::loop_device;
using kt_volumes_test::run_command;
using kt_volumes_test::shell_quote;
using kt_volumes_test::temp_folder;
using kt_volumes_test::trimmed;
using kt_volumes_test::write_file;

constexpr auto deadline = std::chrono::seconds(30);

class collector {
public:
    fs::change_callback callback() {
        return [this](fs::change_batch&& batch) {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto& n : batch)
                seen_.push_back(std::move(n));
            changed_.notify_all();
        };
    }
    bool wait_for(const std::function<bool(const fs::change_notification&)>& match) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, deadline, [&] {
            for (const auto& n : seen_)
                if (match(n))
                    return true;
            return false;
        });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<fs::change_notification> seen_;
};

// An ext4 image mounted on a folder of the temporary tree.
class MountedVolume : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        if (trimmed(run_command("PATH=\"$PATH:/usr/sbin:/sbin\" command -v mkfs.ext4")).empty())
            GTEST_SKIP() << "mkfs.ext4 is not installed";
        const std::string image = dir / "volume.img";
        ASSERT_EQ(::truncate(write_file(image, "").c_str(), 8 << 20), 0);
        int status = 0;
        run_command("PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.ext4 -q -F " + shell_quote(image), &status);
        ASSERT_EQ(status, 0);
        tree = dir / "tree";
        ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
        ASSERT_EQ(::mkdir((tree + "/vol").c_str(), 0755), 0);
        std::string why;
        loop = loop_device::attach(image, why);
        if (!loop)
            GTEST_SKIP() << why;
        if (!loop->mount_at(tree + "/vol", "ext4", why))
            GTEST_SKIP() << why;
    }

    void TearDown() override {
        std::error_code ec;
        fs::remove_change_registration(registration, ec);
    }

    temp_folder dir;  // outlives the mount
    std::string tree;
    std::unique_ptr<loop_device> loop;
    collector seen;
    fs::change_registration registration;
};

TEST_F(MountedVolume, UnmountBelowTheRootIsReportedAndWatchingGoesOn) {
    std::error_code ec;
    registration = fs::start_platform_monitor(fs::path(tree), {}, seen.callback(), ec);
    ASSERT_FALSE(ec) << ec.message();
    write_file(tree + "/vol/on-volume.txt", "v");
    EXPECT_TRUE(seen.wait_for([&](const auto& n) { return n.item_path.native().bytes() == tree + "/vol/on-volume.txt"; }));

    // The monitor holds nothing open on the volume: a plain unmount works.
    ASSERT_EQ(::umount2((tree + "/vol").c_str(), 0), 0) << std::strerror(errno);
    loop->unmount();  // forget it: nothing is mounted any more
    EXPECT_TRUE(seen.wait_for([&](const auto& n) {
        return n.item_path.native().bytes() == tree + "/vol" && (n.change_flags & fs::change_rescan) &&
               !(n.change_flags & fs::change_stopped);
    }));
    write_file(tree + "/after.txt", "a");
    EXPECT_TRUE(seen.wait_for([&](const auto& n) { return n.item_path.native().bytes() == tree + "/after.txt"; }));
}

// A volume with a UUID has an event stream of its own for this process;
// the position the monitor saves there cannot be resumed (inotify keeps no
// history), not even by the process that saved it.
TEST_F(MountedVolume, SavedPositionOnAVolumeIsRefused) {
    const std::string root = tree + "/vol";
    const std::string volume_uuid =
        trimmed(run_command("PATH=\"$PATH:/usr/sbin:/sbin\" blkid -p -s UUID -o value " + shell_quote(loop->device())));
    ASSERT_FALSE(volume_uuid.empty());
    const std::string uuid = fs::event_stream_uuid(fs::path(root));
    ASSERT_EQ(uuid.size(), 36u) << uuid;
    for (char c : uuid)
        EXPECT_TRUE(c == '-' || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << uuid;
    // Not the volume's UUID itself, in either case: the stream is this boot's
    // and this process's.
    std::string upper = volume_uuid;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_NE(uuid, upper);
    EXPECT_EQ(fs::event_stream_uuid(fs::path(root + "/.")), uuid);
    EXPECT_NE(fs::event_stream_uuid(fs::path(tree)), uuid);

    std::error_code ec;
    registration = fs::start_platform_monitor(fs::path(root), {}, seen.callback(), ec);
    ASSERT_FALSE(ec) << ec.message();
    write_file(root + "/f.txt", "f");
    ASSERT_TRUE(seen.wait_for([&](const auto& n) { return n.item_path.native().bytes() == root + "/f.txt"; }));
    fs::detail::wait_for_deliveries();
    const std::string saved = registration.state->serialize();
    EXPECT_EQ(saved, "{\"evid\":" + std::to_string(registration.state->event_id()) + ",\"uuid\":\"" + uuid + "\"}");
    fs::remove_change_registration(registration, ec);

    for (int flags : {0, fs::load_state_replay}) {
        auto state = fs::load_platform_state(saved, flags);
        collector again;
        auto refused = fs::start_platform_monitor(fs::path(root), {state.get(), 0, 62, 0}, again.callback(), ec);
        EXPECT_EQ(ec, std::error_code(fs::platform_errc::restore_monitor)) << flags;
        EXPECT_EQ(ec.message(), "Could not restore filesystem event monitor.");
        EXPECT_TRUE(refused.empty());
    }
}

TEST_F(MountedVolume, UnmountOfTheRootsVolumeEndsTheStream) {
    const std::string root = tree + "/vol";
    std::error_code ec;
    registration = fs::start_platform_monitor(fs::path(root), {}, seen.callback(), ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(::umount2(root.c_str(), 0), 0) << std::strerror(errno);
    loop->unmount();
    // The folder is still there (the mount point): rescan, and stopped.
    EXPECT_TRUE(seen.wait_for([&](const auto& n) {
        return n.item_path.native().bytes() == root && n.change_flags == (fs::change_stopped | fs::change_rescan);
    }));
}

TEST(ChangeMonitorSystem, TreeThatHoldsItselfIsWatchedOnce) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "bind mounts need root";
    temp_folder dir;
    const std::string tree = dir / "tree";
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/again").c_str(), 0755), 0);
    if (::mount(tree.c_str(), (tree + "/again").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "bind mount refused: " << std::strerror(errno);
    struct unmount_at_end {
        std::string at;
        ~unmount_at_end() {
            if (::umount2(at.c_str(), 0) != 0)
                ::umount2(at.c_str(), MNT_DETACH);
        }
    } bound{tree + "/again"};

    collector seen;
    std::error_code ec;
    auto registration = fs::start_platform_monitor(fs::path(tree), {}, seen.callback(), ec);
    ASSERT_FALSE(ec) << ec.message();
    write_file(tree + "/x.txt", "x");
    EXPECT_TRUE(seen.wait_for([&](const auto& n) { return n.item_path.native().bytes() == tree + "/x.txt"; }));
    fs::remove_change_registration(registration, ec);
    EXPECT_FALSE(ec);
}

}  // namespace
