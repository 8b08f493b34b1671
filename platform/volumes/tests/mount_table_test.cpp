#include "platform/volumes/mount_table.h"
#include "platform/volumes/tests/volume_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using volumes::mount_record;
using volumes::mount_table;

namespace {

using kt_volumes_test::run_command;
using kt_volumes_test::shell_quote;
using kt_volumes_test::trimmed;
using kt_volumes_test::temp_folder;
using kt_volumes_test::write_file;

// findmnt -r writes every byte outside [A-Za-z0-9_./:-] and friends as \xHH.
std::string unescape_findmnt(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    std::string f;
    while (in >> f)
        out.push_back(unescape_findmnt(f));
    return out;
}

// ---------------------------------------------------------------------------
// Reading a mountinfo file

TEST(MountTableRead, FixtureFieldsAreUnescapedAndBadLinesLeftOut) {
    temp_folder dir;
    const std::string file = write_file(dir / "mountinfo",
        "20 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
        "21 20 8:3 /@home /home rw,relatime shared:2 master:1 - btrfs /dev/sda3 rw,subvol=/@home\n"
        "22 20 8:17 / /media/My\\040Disk rw - vfat /dev/sdb1 rw\n"
        "this line describes no mount\n"
        "23 22 8:2 /srv/data /mnt/bind ro,nodev - ext4 /dev/sda2 rw\n"
        "24 20 0:20 / /run rw,nosuid - tmpfs tmpfs rw\n"
        "25 20 0:50 / /media/img rw - fuse.fuse2fs /home/u/disk.img rw,user_id=1000,group_id=1000\n");
    std::error_code ec;
    const mount_table table = mount_table::read(file, ec);
    ASSERT_FALSE(ec) << ec.message();

    struct expected {
        int id, parent;
        unsigned major, minor;
        const char* root;
        const char* mount_point;
        const char* type;
        const char* source;
        const char* options;
        const char* mount_options;
    };
    const expected rows[] = {
        {20, 1, 8, 2, "/", "/", "ext4", "/dev/sda2", "rw", "rw,relatime"},
        {21, 20, 8, 3, "/@home", "/home", "btrfs", "/dev/sda3", "rw,subvol=/@home", "rw,relatime"},
        {22, 20, 8, 17, "/", "/media/My Disk", "vfat", "/dev/sdb1", "rw", "rw"},
        {23, 22, 8, 2, "/srv/data", "/mnt/bind", "ext4", "/dev/sda2", "rw", "ro,nodev"},
        {24, 20, 0, 20, "/", "/run", "tmpfs", "tmpfs", "rw", "rw,nosuid"},
        {25, 20, 0, 50, "/", "/media/img", "fuse.fuse2fs", "/home/u/disk.img", "rw,user_id=1000,group_id=1000", "rw"},
    };
    ASSERT_EQ(table.records().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].mount_point);
        const mount_record& r = table.records()[i];
        EXPECT_EQ(r.id, rows[i].id);
        EXPECT_EQ(r.parent_id, rows[i].parent);
        EXPECT_EQ(r.major, rows[i].major);
        EXPECT_EQ(r.minor, rows[i].minor);
        EXPECT_EQ(r.root, rows[i].root);
        EXPECT_EQ(r.mount_point, rows[i].mount_point);
        EXPECT_EQ(r.fs_type, rows[i].type);
        EXPECT_EQ(r.source, rows[i].source);
        EXPECT_EQ(r.fs_options, rows[i].options);
        EXPECT_EQ(r.mount_options, rows[i].mount_options);
        EXPECT_EQ(r.whole_volume(), std::string(rows[i].root) == "/");
    }
}

TEST(MountTableRead, WholeVolumeMountsOfADeviceLeaveBindMountsOut) {
    const mount_table table({
        {20, 1, 8, 2, "/", "/", "ext4", "/dev/sda2", "rw", "rw"},
        {23, 20, 8, 2, "/srv/data", "/mnt/bind", "ext4", "/dev/sda2", "rw", "ro"},
        {26, 20, 8, 17, "/", "/media/a", "vfat", "/dev/sdb1", "rw", "rw"},
        {27, 20, 8, 2, "/", "/mnt/again", "ext4", "/dev/sda2", "rw", "rw"},
    });
    const struct {
        unsigned major, minor;
        std::vector<std::string> mount_points;
    } cases[] = {{8, 2, {"/", "/mnt/again"}}, {8, 17, {"/media/a"}}, {8, 18, {}}, {17, 8, {}}};
    for (const auto& c : cases) {
        std::vector<std::string> got;
        for (const auto& record : table.whole_volume_mounts(c.major, c.minor))
            got.push_back(record.mount_point);
        EXPECT_EQ(got, c.mount_points) << c.major << ":" << c.minor;
    }
}

TEST(MountTableRead, MissingFileGivesItsErrnoAndNoRecords) {
    std::error_code ec;
    const mount_table table = mount_table::read("/nonexistent/vol-test/mountinfo", ec);
    EXPECT_EQ(ec, std::error_code(ENOENT, std::system_category()));
    EXPECT_TRUE(table.empty());
}

// The kernel's table read by us and by findmnt(8). Other tests of the
// machine may mount and unmount meanwhile, so the comparison is made on a
// moment when our two reads around findmnt agree.
TEST(MountTableRead, KernelTableMatchesFindmnt) {
    int status = 0;
    if (trimmed(run_command("command -v findmnt", &status)).empty())
        GTEST_SKIP() << "findmnt is not installed";
    // Other tests mount and unmount while this one runs: compare only a
    // listing taken while the table stood still on both sides of it.
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::error_code ec;
        const mount_table before = mount_table::read(volumes::default_mountinfo, ec);
        ASSERT_FALSE(ec) << ec.message();
        const std::string listing =
            run_command("findmnt -k -r -n -v -o ID,PARENT,MAJ:MIN,FSROOT,TARGET,FSTYPE,SOURCE", &status);
        ASSERT_EQ(status, 0);
        const mount_table after = mount_table::read(volumes::default_mountinfo, ec);
        ASSERT_FALSE(ec);
        auto ids = [](const mount_table& t) {
            std::vector<int> v;
            for (const auto& r : t.records())
                v.push_back(r.id);
            return v;
        };
        if (ids(before) != ids(after))
            continue;

        std::map<int, std::vector<std::string>> theirs;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            auto f = fields(line);
            if (f.size() == 6)  // no source: findmnt leaves the column empty
                f.emplace_back();
            ASSERT_EQ(f.size(), 7u) << line;
            theirs[std::stoi(f[0])] = f;
        }
        std::vector<int> listed;
        for (const auto& [id, row] : theirs)
            listed.push_back(id);
        std::vector<int> ours = ids(before);
        std::sort(ours.begin(), ours.end());
        if (listed != ours)
            continue; // a mount came and went between the reads
        ASSERT_EQ(theirs.size(), before.records().size());
        for (const auto& r : before.records()) {
            SCOPED_TRACE(r.mount_point);
            ASSERT_TRUE(theirs.count(r.id));
            const auto& f = theirs[r.id];
            EXPECT_EQ(std::stoi(f[1]), r.parent_id);
            EXPECT_EQ(f[2], std::to_string(r.major) + ":" + std::to_string(r.minor));
            EXPECT_EQ(f[3], r.root);
            EXPECT_EQ(f[4], r.mount_point);
            EXPECT_EQ(f[5], r.fs_type);
            EXPECT_EQ(f[6], r.source);
        }
        return;
    }
    GTEST_SKIP() << "the mount table kept changing while it was compared";
}

// ---------------------------------------------------------------------------
// Which mount holds a path

TEST(MountTablePrefix, WholeElementsOnly) {
    struct row {
        const char* path;
        const char* prefix;
        bool leads;
    };
    const row rows[] = {
        {"/", "/", true},
        {"/a/b", "/", true},
        {"/mnt/a", "/mnt/a", true},
        {"/mnt/a/x", "/mnt/a", true},
        {"/mnt/ab", "/mnt/a", false},
        {"/mnt", "/mnt/a", false},
        {"relative", "/", false},
        {"", "/", false},
        {"/x", "", false},
    };
    for (const auto& r : rows)
        EXPECT_EQ(volumes::path_has_prefix(r.path, r.prefix), r.leads) << r.path << " / " << r.prefix;
}

// Fake mounts on folders of a temporary tree. The fake device numbers are
// chosen to differ from the tree's real one, except where a case needs the
// real one.
class MountTableLocate : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        for (const char* d : {"m1", "m1/inner", "m1/inner/deep", "m2", "m2/x", "plain"})
            ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0) << d;
        write_file(dir / "m1/inner/deep/f.txt", "f");
        write_file(dir / "m2/x/g.txt", "g");
        ASSERT_EQ(::symlink((dir / "m2/x").c_str(), (dir / "m1/link-to-m2").c_str()), 0);
        ASSERT_EQ(::symlink((dir / "m2").c_str(), (dir / "alias").c_str()), 0);
        struct stat st {};
        ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
        real_major = ::major(st.st_dev);
        real_minor = ::minor(st.st_dev);
        fake_major = real_major + 100;
    }

    mount_record record(int id, unsigned major, unsigned minor, const std::string& mount_point,
                        const std::string& root = "/") const {
        mount_record r;
        r.id = id;
        r.major = major;
        r.minor = minor;
        r.mount_point = mount_point;
        r.root = root;
        r.fs_type = "ext4";
        r.source = "/dev/fake" + std::to_string(id);
        return r;
    }

    temp_folder dir;
    unsigned real_major = 0, real_minor = 0, fake_major = 0;
};

TEST_F(MountTableLocate, LongestLeadingMountPointOfAnyDeviceWhenNoneIsTheItems) {
    const mount_table table({
        record(1, fake_major, 1, "/"),
        record(2, fake_major, 2, dir / "m1"),
        record(3, fake_major, 3, dir / "m1/inner"),
        record(4, fake_major, 4, dir / "m2"),
        record(5, fake_major, 5, dir / "m2"),  // mounted over 4
    });
    struct row {
        std::string path;
        int id;
        std::string resolved;
    };
    const row rows[] = {
        {dir / "m1", 2, dir / "m1"},
        {dir / "m1/inner/deep/f.txt", 3, dir / "m1/inner/deep/f.txt"},
        {dir / "m1/inner/../inner/deep", 3, dir / "m1/inner/deep"},
        {dir / "plain", 1, dir / "plain"},
        {dir / "m2/x/g.txt", 5, dir / "m2/x/g.txt"},
        // A symbolic link lies where the link is, whatever it points at...
        {dir / "m1/link-to-m2", 2, dir / "m1/link-to-m2"},
        // ...but links among the folders of a path are followed.
        {dir / "alias/x/g.txt", 5, dir / "m2/x/g.txt"},
        {dir / "alias", 1, dir / "alias"},
        {dir / "alias/", 5, dir / "m2"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        std::error_code ec;
        const auto at = table.locate(r.path, ec);
        ASSERT_TRUE(at.has_value()) << ec.message();
        EXPECT_FALSE(ec);
        EXPECT_EQ(at->mount.id, r.id);
        EXPECT_EQ(at->path, r.resolved);
    }
}

TEST_F(MountTableLocate, ItemsOwnDeviceWinsOverALongerMountPoint) {
    // The tree really lies on its own device; the mount claimed at
    // m1/inner names another one, so it cannot be what holds m1/inner/deep.
    const mount_table table({
        record(1, fake_major, 1, "/"),
        record(2, real_major, real_minor, dir / "m1"),
        record(3, fake_major, 3, dir / "m1/inner"),
    });
    std::error_code ec;
    auto at = table.locate(dir / "m1/inner/deep/f.txt", ec);
    ASSERT_TRUE(at.has_value()) << ec.message();
    EXPECT_EQ(at->mount.id, 2);
    // Outside m1 no record of the item's device leads the path: the longest
    // leading mount point of any device is taken.
    at = table.locate(dir / "plain", ec);
    ASSERT_TRUE(at.has_value());
    EXPECT_EQ(at->mount.id, 1);
}

TEST_F(MountTableLocate, FailuresCarryTheirErrno) {
    const mount_table table({record(1, fake_major, 1, dir / "m1")});
    struct row {
        std::string path;
        int error;
    };
    const row rows[] = {
        {"", EINVAL},
        {dir / "m1/missing", ENOENT},
        {dir / "m1/inner/deep/f.txt/below", ENOTDIR},
        {dir / "plain", ENOENT},  // no mount of the table lies on it
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        std::error_code ec;
        EXPECT_FALSE(table.locate(r.path, ec).has_value());
        EXPECT_EQ(ec, std::error_code(r.error, std::system_category()));
    }
}

// The kernel's table against findmnt --target, for places of this machine
// that other tests do not mount on. /dev/shm and /dev/pts are mounted twice
// in some containers: the later mount is the one that holds their items,
// and findmnt lists it last.
TEST(MountTableKernel, LocateAgreesWithFindmntTarget) {
    int status = 0;
    if (trimmed(run_command("command -v findmnt", &status)).empty())
        GTEST_SKIP() << "findmnt is not installed";
    temp_folder dir;
    const std::vector<std::string> paths = {"/", "/proc/1", "/sys/fs", "/dev/shm", "/dev/pts", dir.path(),
                                            VELMORA_BINARY_DIR};
    for (const auto& p : paths) {
        SCOPED_TRACE(p);
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0)
            continue;
        std::error_code ec;
        const mount_table table = mount_table::read(volumes::default_mountinfo, ec);
        ASSERT_FALSE(ec);
        const auto at = table.locate(p, ec);
        ASSERT_TRUE(at.has_value()) << ec.message();
        // findmnt lists every mount at the place, the latest last.
        const std::string listing = trimmed(run_command("findmnt -n -r -o ID,TARGET -T " + shell_quote(p), &status));
        ASSERT_EQ(status, 0);
        const auto f = fields(listing.substr(listing.rfind('\n') == std::string::npos ? 0 : listing.rfind('\n') + 1));
        ASSERT_EQ(f.size(), 2u);
        EXPECT_EQ(at->mount.mount_point, f[1]);
        EXPECT_EQ(std::to_string(at->mount.id), f[0]);
    }
}

}  // namespace

// /proc/swaps as the kernel writes it: the heading, a partition and a file
// whose name holds a space (written as \040).
TEST(SwapTableRead, PartitionsAndFilesUnescaped) {
    temp_folder dir;
    const std::string file = write_file(dir / "swaps",
        "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
        "/dev/sda3                               partition\t8388604\t\t0\t\t-2\n"
        "/srv/swap\\040area/file                 file\t\t1048572\t\t0\t\t-3\n");
    std::error_code ec;
    const auto swaps = volumes::read_swaps(file, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(swaps.size(), 2u);
    EXPECT_EQ(swaps[0].source, "/dev/sda3");
    EXPECT_FALSE(swaps[0].file);
    EXPECT_EQ(swaps[1].source, "/srv/swap area/file");
    EXPECT_TRUE(swaps[1].file);

    // Only the heading: no swap in use.
    EXPECT_TRUE(volumes::read_swaps(write_file(dir / "none", "Filename\tType\tSize\tUsed\tPriority\n"), ec).empty());
    EXPECT_FALSE(ec);
    EXPECT_TRUE(volumes::read_swaps(dir / "missing", ec).empty());
    EXPECT_EQ(ec, std::error_code(ENOENT, std::system_category()));
}

// The kernel's own list read by us and by swapon(8).
TEST(SwapTableRead, KernelListMatchesSwapon) {
    const std::string listed = kt_volumes_test::run_command("/usr/sbin/swapon --show=NAME --noheadings --raw 2>/dev/null");
    std::error_code ec;
    const auto swaps = volumes::read_swaps(volumes::default_swaps, ec);
    if (ec) GTEST_SKIP() << "/proc/swaps: " << ec.message();
    std::string ours;
    for (const auto& s : swaps) ours += s.source + "\n";
    // swapon --raw writes a byte outside the plain set as \xHH.
    EXPECT_EQ(ours, unescape_findmnt(listed));
}
