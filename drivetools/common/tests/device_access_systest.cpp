// The writers on a real disk with one partition mounted read-write: each
// refuses the whole disk, the kernel's claim refuses it even without the
// use check, and the other partitions of that disk stay writable. The
// mounted file system is checked with e2fsck afterwards. Needs root, loop
// devices with partitions, mkfs.ext2 and sgdisk; skips with the reason where
// the machine refuses them.
#include "drivetools/common/device_access.h"

#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::uint64_t kMiB = 1 << 20;
constexpr std::uint64_t kPartitionBytes = 12 * kMiB;

velmora_test::command_result run(const velmora_test::ScratchDir& dir, const std::string& command) {
    return velmora_test::run_command(dir, command);
}

bool have(const char* tool) {
    return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

bool is_block(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
}

// The first `bytes` of a device, read without any claim.
std::string head_of(const std::string& device, std::size_t bytes) {
    std::string data(bytes, '\0');
    const int fd = ::open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    const ssize_t n = ::pread(fd, data.data(), bytes, 0);
    ::close(fd);
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return data;
}

// A disk of three 12 MiB partitions; the first holds ext2 and is mounted
// read-write for the length of a test.
class MountedPartition : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"mkfs.ext2", "e2fsck", "sgdisk", "findmnt", "cmp"})
            if (!have(tool))
                GTEST_SKIP() << tool << " is not installed";
        image_ = dir_.file("disk.img");
        ASSERT_EQ(run(dir_, "truncate -s 48M " + image_ + " && sgdisk -n 1:2048:+12M -n 2:0:+12M -n 3:0:+12M " +
                                image_).status,
                  0);
        std::string why;
        loop_ = velmora_test::loop_device::attach(image_, why, {0, false, true});
        if (!loop_)
            GTEST_SKIP() << why;
        disk_ = loop_->device();
        for (int n = 1; n <= 3; ++n)
            parts_.push_back(disk_ + "p" + std::to_string(n));
        auto all_there = [&] { return is_block(parts_[0]) && is_block(parts_[1]) && is_block(parts_[2]); };
        for (int tries = 0; tries < 20 && !all_there(); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A kernel without a GPT reader finds no partitions: tell it about
        // them from user space.
        if (!all_there() && have("partx") && run(dir_, "partx -a " + disk_).status == 0)
            for (int tries = 0; tries < 20 && !all_there(); ++tries)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const auto& p : parts_)
            if (!is_block(p))
                GTEST_SKIP() << "the kernel made no node " << p;
        ASSERT_EQ(run(dir_, "mkfs.ext2 -q -F " + parts_[0]).status, 0);
        mount_point_ = dir_.file("mnt");
        ASSERT_EQ(::mkdir(mount_point_.c_str(), 0700), 0);
        if (::mount(parts_[0].c_str(), mount_point_.c_str(), "ext2", 0, nullptr) != 0)
            GTEST_SKIP() << "mount " << parts_[0] << ": " << std::strerror(errno);
        mounted_ = true;
        velmora_test::writeFile(mount_point_ + "/kept", "the file system's own data\n");
        ::sync();
    }

    void TearDown() override {
        if (!mounted_)
            return;
        EXPECT_EQ(velmora_test::readFile(mount_point_ + "/kept"), "the file system's own data\n");
        ASSERT_EQ(::umount2(mount_point_.c_str(), 0), 0) << std::strerror(errno);
        const auto check = run(dir_, "e2fsck -fn " + parts_[0]);
        EXPECT_EQ(check.status, 0) << "the mounted file system is intact\n" << check.out << check.err;
    }

    velmora_test::ScratchDir dir_{"device-access"};
    std::string image_, disk_, mount_point_;
    std::vector<std::string> parts_;
    std::unique_ptr<velmora_test::loop_device> loop_;
    bool mounted_ = false;
};

TEST_F(MountedPartition, EveryWriterRefusesTheDisk) {
    const std::string source = dir_.write("source.img", std::string(kMiB, 'S'));
    const std::string before = head_of(disk_, 48 * kMiB);
    ASSERT_EQ(before.size(), 48 * kMiB);
    // vlscan names the mounted partition and its mount point.
    const std::string scan_busy = "ERROR,16,The drive is in use: " + parts_[0].substr(parts_[0].rfind('/') + 1) +
                                  " is mounted at " + mount_point_ + ".\n";
    struct row {
        const char* what;
        std::string command;
        int status;
        std::string err;  // the whole of standard error
    } rows[] = {
        {"vldupe onto the disk", std::string(VLDUPE_PATH) + " " + source + " " + disk_, 16,
         "ERROR," + std::to_string(0x4000010) + ",The destination drive is mounted.\n"},
        {"vlscan sparing", std::string(VLSCAN_PATH) + " -s " + disk_, 16, scan_busy},
        {"vlscan write-verify", std::string(VLSCAN_PATH) + " -e " + disk_, 16, scan_busy},
        {"vlse zeroing the disk", std::string(VLSE_PATH) + " -z " + disk_, 16,
         "WARN,16,shred\nERROR,16,Shred failed.\n"},
        {"newfs_hfs on the disk", std::string(NEWFS_HFS_PATH) + " " + disk_, 16,
         "newfs_hfs: " + disk_ + ": " + std::strerror(EBUSY) + "\n"},
        // vlfs's immediate options exit with the open's errno and print nothing.
        {"vlfs new volume identifier", std::string(VLFS_PATH) + " -U " + disk_, 16, ""},
        {"vlfs set volume identifier", std::string(VLFS_PATH) + " -V 1234ABCD " + disk_, 16, ""},
        {"vlfs write the tag", std::string(VLFS_PATH) + " -M 0x1234 " + disk_, 16, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto result = run(dir_, r.command);
        EXPECT_EQ(result.status, r.status) << result.out << result.err;
        EXPECT_EQ(result.err, r.err);
    }
    // Not one byte of the disk changed (the mounted partition's own
    // writes aside: it was synced before and is left alone since).
    EXPECT_TRUE(head_of(disk_, 48 * kMiB) == before) << "the disk was written";
}

TEST_F(MountedPartition, TheKernelClaimRefusesWithoutTheCheck) {
    // The check sees the mount where findmnt sees it.
    const auto where = run(dir_, "findmnt -n -o TARGET --source " + parts_[0]);
    ASSERT_EQ(where.status, 0);
    const auto uses = device_access::path_uses(disk_);
    ASSERT_EQ(uses.size(), 1u);
    EXPECT_EQ(uses[0].name, loop_->name() + "p1");
    EXPECT_EQ(uses[0].reason(), "mounted at " + where.out.substr(0, where.out.find('\n')));
    EXPECT_TRUE(uses[0].writable);
    EXPECT_TRUE(device_access::path_uses(parts_[1]).empty());

    // The open alone refuses the disk and the mounted partition.
    for (const auto& busy : {disk_, parts_[0]}) {
        errno = 0;
        const int fd = device_access::open_for_writing(busy, O_RDWR);
        EXPECT_EQ(fd, -1) << busy;
        EXPECT_EQ(errno, EBUSY) << busy;
        if (fd >= 0)
            ::close(fd);
    }
    // A spare partition opens; while this process writes it, the disk stays
    // refused as well.
    const int spare = device_access::open_for_writing(parts_[1], O_RDWR);
    ASSERT_GE(spare, 0) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(::open(parts_[1].c_str(), O_RDWR | O_EXCL | O_CLOEXEC), -1) << "the claim is exclusive";
    EXPECT_EQ(errno, EBUSY);
    ::close(spare);
}

TEST_F(MountedPartition, TheOtherPartitionsStayWritable) {
    const std::string source = dir_.write("source.img", std::string(kMiB, 'S'));
    ASSERT_EQ(run(dir_, "dd if=/dev/urandom of=" + parts_[1] + " bs=1M count=12 status=none").status, 0);
    struct row {
        const char* what;
        std::string command;
        std::string oracle;  // a command that exits 0 when the partition holds what was written
    } rows[] = {
        {"vlse zeroes the second partition", std::string(VLSE_PATH) + " -z -q " + parts_[1],
         "cmp -n " + std::to_string(kPartitionBytes) + " " + parts_[1] + " /dev/zero"},
        {"vlscan write-verifies the second partition", std::string(VLSCAN_PATH) + " -e " + parts_[1],
         "cmp -n " + std::to_string(kPartitionBytes) + " " + parts_[1] + " /dev/zero"},
        {"vldupe copies onto the third partition", std::string(VLDUPE_PATH) + " " + source + " " + parts_[2],
         "cmp -n " + std::to_string(kMiB) + " " + source + " " + parts_[2]},
        {"newfs_hfs formats the third partition", std::string(NEWFS_HFS_PATH) + " " + parts_[2],
         "test \"$(blkid -p -o value -s TYPE " + parts_[2] + ")\" = hfsplus"},
        // The tag: 8 bytes, big-endian, ending 8 bytes before the device's end.
        {"vlfs writes the third partition's tag", std::string(VLFS_PATH) + " -M 0x1234 " + parts_[2],
         "test \"$(dd if=" + parts_[2] + " bs=8 skip=" + std::to_string(kPartitionBytes / 8 - 2) +
             " count=1 status=none | od -An -tx1 | tr -d ' \\n')\" = 0000000000001234"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        const auto result = run(dir_, r.command);
        EXPECT_EQ(result.status, 0) << result.out << result.err;
        const auto check = run(dir_, r.oracle);
        EXPECT_EQ(check.status, 0) << r.oracle << "\n" << check.out << check.err;
    }
}

}  // namespace

namespace {

// Whether a second exclusive open of the device succeeds now.
bool claimable(const std::string& device) {
    const int fd = ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    if (fd < 0)
        return false;
    ::close(fd);
    return true;
}

TEST(RunClaimed, TheClaimIsHeldForAToolThatTakesNoneAndLetGoForOneThatTakesItsOwn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    velmora_test::ScratchDir dir("run-claimed");
    const std::string image = dir.file("disk.img");
    velmora_test::writeFile(image, std::string(kMiB, '\0'));
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop)
        GTEST_SKIP() << why;
    const std::string device = loop->device();

    struct Case {
        device_access::tool_claim claim;
        bool other_holder;    // another open holds the device exclusively
        bool ran;             // the run was called
        bool claimable_in_run;
    };
    using device_access::tool_claim;
    const std::vector<Case> cases = {
        {tool_claim::held_for_it, false, true, false},
        {tool_claim::its_own, false, true, true},
        {tool_claim::held_for_it, true, false, false},
        {tool_claim::its_own, true, false, false},
    };
    for (const auto& c : cases) {
        const int holder = c.other_holder ? ::open(device.c_str(), O_RDONLY | O_EXCL | O_CLOEXEC) : -1;
        ASSERT_EQ(c.other_holder, holder >= 0);
        bool ran = false;
        bool claimable_in_run = false;
        errno = 0;
        const bool result = device_access::run_claimed(device, c.claim, [&] {
            ran = true;
            claimable_in_run = claimable(device);
        });
        const int error = errno;
        if (holder >= 0)
            ::close(holder);
        EXPECT_EQ(result, c.ran);
        EXPECT_EQ(ran, c.ran);
        if (!c.ran) {
            EXPECT_EQ(error, EBUSY);
        }
        EXPECT_EQ(claimable_in_run, c.claimable_in_run);
        EXPECT_TRUE(claimable(device)) << "the claim outlived the run";
    }
    // An image file stands in for a disk without any claim.
    bool ran = false;
    EXPECT_TRUE(device_access::run_claimed(image, tool_claim::held_for_it, [&] { ran = true; }));
    EXPECT_TRUE(ran);
}

// A program of another's that has a device open, started in the
// background: it opens the node (exclusively when asked), says so in its
// log, and stays until it is killed at the end of the test.
class Opener {
public:
    Opener(const velmora_test::ScratchDir& dir, const std::string& name, const std::string& node, bool exclusive)
        : log_(dir.file(name + ".log")) {
        const std::string flags = exclusive ? "os.O_RDONLY | os.O_EXCL" : "os.O_RDONLY";
        const std::string script = "import os, time; fd = os.open('" + node + "', " + flags +
                                   "); print('open', flush=True); time.sleep(300)";
        pid_ = std::atoi(velmora_test::command_output("/usr/bin/python3 -c \"" + script + "\" >" + log_ +
                                                      " 2>&1 & echo $!")
                             .c_str());
    }
    ~Opener() {
        if (pid_ > 0)
            ::kill(pid_, SIGKILL);
    }
    // Whether it has the node open (at most 10 s).
    bool opened() const {
        for (int tries = 0; tries < 200; ++tries) {
            if (velmora_test::readFile(log_).find("open") != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    pid_t pid() const { return pid_; }

private:
    std::string log_;
    pid_t pid_ = -1;
};

std::set<pid_t> pids(const std::vector<device_access::device_opener>& openers) {
    std::set<pid_t> out;
    for (const auto& o : openers)
        out.insert(o.pid);
    return out;
}

// The processes that have a disk open are found for the disk through any
// of its partitions, and for a partition only through that partition;
// vlscan, refused the disk by another's exclusive open, names that
// process instead of only failing.
TEST(Openers, TheProcessesThatHoldADiskAreNamed) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "loop devices need root";
    if (!have("sgdisk") || ::access("/usr/bin/python3", X_OK) != 0)
        GTEST_SKIP() << "sgdisk or python3 is not installed";
    velmora_test::ScratchDir dir("openers");
    const std::string image = dir.file("disk.img");
    ASSERT_EQ(run(dir, "truncate -s 16M " + image + " && sgdisk -n 1:2048:+4M -n 2:0:+4M " + image).status, 0);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why, {0, false, true});
    if (!loop || !loop->show_partitions(why))
        GTEST_SKIP() << why;
    const std::string disk = loop->device();
    const auto parts = loop->partition_names();
    ASSERT_EQ(parts.size(), 2u);
    // The program's name as the file system has it.
    const std::string python = std::filesystem::canonical("/usr/bin/python3").filename().string();

    Opener partition(dir, "partition", "/dev/" + parts[1], false);
    Opener whole(dir, "whole", disk, true);
    Opener idle(dir, "idle", image, false);
    ASSERT_TRUE(partition.opened() && whole.opened() && idle.opened());
    const int own = ::open(disk.c_str(), O_RDONLY | O_CLOEXEC);  // this process is never named

    // Other programs on the machine (a disk model of another test, udev's
    // probes) may hold the same device for a moment: the test speaks only of
    // its own three openers and of itself.
    const auto ours = [&](const std::vector<device_access::device_opener>& found) {
        std::set<pid_t> out;
        for (const pid_t pid : pids(found))
            if (pid == partition.pid() || pid == whole.pid() || pid == idle.pid() || pid == ::getpid())
                out.insert(pid);
        return out;
    };
    const auto onDisk = device_access::path_openers(disk);
    EXPECT_EQ(ours(onDisk), (std::set<pid_t>{partition.pid(), whole.pid()}));
    for (const auto& o : onDisk)
        if (o.pid == partition.pid() || o.pid == whole.pid()) {
            EXPECT_EQ(o.reason(), python + " (process " + std::to_string(o.pid) + ")");
        }
    EXPECT_EQ(ours(device_access::path_openers("/dev/" + parts[1])), std::set<pid_t>{partition.pid()});
    EXPECT_TRUE(ours(device_access::path_openers("/dev/" + parts[0])).empty());
    EXPECT_TRUE(device_access::path_openers(image).empty()) << "an image file is no block device";
    if (own >= 0)
        ::close(own);

    // vlscan names the disk's holders (the kernel does not say which of
    // them holds it exclusively): the two programs among them.
    const auto r = run(dir, std::string(VLSCAN_PATH) + " -s " + disk);
    EXPECT_EQ(r.status, 16) << r.out << r.err;
    EXPECT_EQ(r.err.rfind("ERROR,16,The drive is in use by ", 0), 0u) << r.err;
    // It names four at most: another program's hold may fill the list.
    std::size_t named = 0;
    for (std::size_t at = r.err.find(" (process "); at != std::string::npos; at = r.err.find(" (process ", at + 1))
        ++named;
    EXPECT_LE(named, 4u) << r.err;
    for (const pid_t pid : {whole.pid(), partition.pid()})
        if (r.err.find(python + " (process " + std::to_string(pid) + ")") == std::string::npos) {
            EXPECT_EQ(named, 4u) << "process " << pid << " left out of a list that is not full: " << r.err;
        }
}

}  // namespace
