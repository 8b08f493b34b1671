// The APFS role of the volume holding a path: containers made by mkapfs,
// with the role field of their volume set by the test, checked by apfsck
// before the reader sees them, and mounted for the reader through a
// mountinfo fixture.
#include "clone/backup/run/volume_role.h"

#include "base/tests/trace_capture.h"
#include "media/fs_types.h"
#include "platform/volumes/volume_sources.h"
#include "testing/apfs_image.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>


namespace {

using velmora_test::ScratchDir;

// Gives each test its own container image and an empty folder as mount point. Nothing is really
// mounted: the reader learns of the mount from a text file that mounted() writes, so no loop
// device is needed.
class ApfsRole : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running, so the tests can rely on the image
    // being there.
    void SetUp() override
    {
        image_ = dir_.file("apfs.img");
        mount_point_ = dir_.file("mnt");
        ASSERT_EQ(::mkdir(mount_point_.c_str(), 0700), 0);
        const auto made = velmora_test::run_command(dir_, "truncate -s 128M " + image_ + " && mkapfs -L Probe " + image_);
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // Writes `role` into the volume's superblock.
    void set_role(std::uint16_t role)
    {
        // The image object is gone when this returns, before a reader opens the file. A failed
        // ASSERT leaves only this helper; the test goes on with the failure recorded.
        velmora_test::apfs_image image(image_);
        ASSERT_TRUE(image.set_volume(0, role, {})) << image.error();
    }

    // A mount table in which the image is mounted at mount_point_.
    volumes::volume_sources mounted(const std::string& fs_type, const std::string& source,
                                    const std::string& options = "rw")
    {
        // The entry carries the folder's real device number, so it agrees with what stat says of
        // the mount point. On device 8:1 the line starts "40 1 8:1 / " and ends, by default, in
        // "apfs", the image path and "rw".
        struct stat s {};
        EXPECT_EQ(::stat(mount_point_.c_str(), &s), 0);
        const std::string line = "40 1 " + std::to_string(major(s.st_dev)) + ":" + std::to_string(minor(s.st_dev)) +
                                 " / " + mount_point_ + " rw,relatime - " + fs_type + " " + source + " " +
                                 options + "\n";
        const std::string table = dir_.file("mountinfo");
        // The root entry has ID 1, which the second line names as its parent, so the table forms a
        // complete tree.
        velmora_test::writeFile(table, "1 0 0:1 / / rw - rootfs rootfs rw\n" + line);
        return {table, nullptr};
    }

    // Declared first and so destroyed last; the two paths below point into it.
    ScratchDir dir_{"apfs-role"};
    std::string image_;
    std::string mount_point_;
};

TEST_F(ApfsRole, RoleFieldOfAnApfsVolumeGivesItsBits)
{
    using namespace KTMediaRoleBits;
    // The field is one value, not a set of flags: 0x00c0 contains the 0x0040 of Data, yet must
    // give Update alone. A role without a bit gives 0 and its name in `unknown`.
    struct Case {
        std::uint16_t field;
        std::uint32_t bits;
        std::vector<std::string> unknown;
    } cases[] = {
        {0x0000, 0, {}},  // what mkapfs writes: no role
        {0x0001, System, {}},
        {0x0004, Recovery, {}},
        {0x0008, VM, {}},
        {0x0010, PreBoot, {}},
        {0x0040, Data, {}},
        {0x00c0, Update, {}},
        {0x0002, 0, {"User"}},
        {0x0180, 0, {"Backup"}},
    };
    // One table serves the whole loop, since the cases change the image and not the mount.
    volumes::scoped_sources fake(mounted("apfs", image_));
    kt_test::trace_capture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        // The zero case reads the image just as mkapfs left it, so it has to stay first: later
        // cases overwrite the field.
        if (c.field != 0)
            set_role(c.field);
        // Shows that the changed image is still a valid container, so a failure further down lies
        // with the reader and not with the fixture.
        const auto check = velmora_test::run_command(dir_, "apfsck " + image_);
        ASSERT_EQ(check.status, 0) << check.out << check.err;
        std::error_code ec;
        EXPECT_EQ(KT::apfs::volume_role_field(image_, 0, ec), c.field);
        EXPECT_FALSE(ec) << ec.message();
        // The capture keeps the records of earlier cases, so the count before the call marks where
        // this call's records begin.
        const auto before = capture.records(101).size();
        EXPECT_EQ(KT::volume_apfs_role(kestrune::filesystem::v1::path(mount_point_)), c.bits);
        const auto records = capture.records(101);
        // Fatal on purpose: the loop below indexes by this count and would otherwise run past the
        // end.
        ASSERT_EQ(records.size() - before, c.unknown.size());
        for (std::size_t i = 0; i < c.unknown.size(); ++i) {
            EXPECT_EQ(records[before + i].format, "unknown APFS role: %s");
            EXPECT_EQ(records[before + i].texts, std::vector<std::string>{c.unknown[i]});
        }
    }
}

TEST_F(ApfsRole, ContainerFromMkapfsHasNoRole)
{
    // Separates the two ways to get 0: here the read succeeds and `ec` stays clear.
    std::error_code ec;
    EXPECT_EQ(KT::apfs::volume_role_field(image_, 0, ec), 0);
    EXPECT_FALSE(ec) << ec.message();
    volumes::scoped_sources fake(mounted("apfs", image_));
    EXPECT_EQ(KT::volume_apfs_role(kestrune::filesystem::v1::path(mount_point_)), 0u);
}

TEST_F(ApfsRole, ContainersThatCannotBeReadAreRefused)
{
    // Gives volume 0 a real role, so that a 0 in the refused cases can't be that volume's own
    // answer.
    set_role(0x0001);
    const std::string garbage = dir_.write("garbage.img", std::string(1 << 16, 'x'));
    // The first 1 MiB (1 << 20 bytes) of a valid image. XOR with a non-zero value is certain to
    // change the byte.
    std::string damaged = velmora_test::readFile(image_).substr(0, 1 << 20);
    damaged[100] ^= 0x5a;  // inside block 0's fields: its checksum no longer holds
    const std::string broken = dir_.write("broken.img", damaged);
    // Covers a free index, one far out of range, a file of 65536 equal bytes, a bad checksum, a
    // missing file and a file that ends after its four magic bytes.
    struct Case {
        std::string device;
        unsigned index;
        std::errc error;
    } cases[] = {
        {image_, 1, std::errc::no_such_file_or_directory},  // mkapfs makes one volume
        {image_, 100, std::errc::no_such_file_or_directory},
        {garbage, 0, std::errc::invalid_argument},
        {broken, 0, std::errc::invalid_argument},
        {dir_.file("missing.img"), 0, std::errc::no_such_file_or_directory},
        {dir_.write("short.img", "NXSB"), 0, std::errc::invalid_argument},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        EXPECT_EQ(KT::apfs::volume_role_field(c.device, c.index, ec), 0) << c.device;
        EXPECT_EQ(ec, std::make_error_code(c.error)) << c.device << " " << c.index;
    }
}

TEST_F(ApfsRole, PathsOffApfsOrUnreadableGiveNoRole)
{
    set_role(0x0001);
    kt_test::trace_capture capture;
    const kestrune::filesystem::v1::path inside(mount_point_);
    // `service_trace` tells whether the failed read must be traced. The ext4 case expects 0
    // without a trace, because the type is checked before the device is opened.
    struct Case {
        std::string fs_type, source, options;
        std::uint32_t bits;
        bool service_trace;
    } cases[] = {
        {"apfs", image_, "rw", KTMediaRoleBits::System, false},
        {"ext4", image_, "rw", 0, false},                           // the same device, but no APFS volume
        {"apfs", dir_.file("gone.img"), "rw", 0, true},            // no device to read
        {"apfs", image_, "rw,vol=3", 0, true},                     // no such volume
        {"apfs", image_, "rw,vol=0", KTMediaRoleBits::System, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fs_type + " " + c.source + " " + c.options);
        // Replaced for each case and gone after the last, which is why the checks after the loop
        // see the machine's own table.
        volumes::scoped_sources fake(mounted(c.fs_type, c.source, c.options));
        const auto before = capture.records(0).size();
        EXPECT_EQ(KT::volume_apfs_role(inside), c.bits);
        const auto records = capture.records(0);
        ASSERT_EQ(records.size() - before, c.service_trace ? 1u : 0u);
        if (c.service_trace) {
            // The trace gives the path as it was asked for, but only the last component of the
            // device, such as "gone.img".
            EXPECT_EQ(records.back().format, "failed to get IOService for '%s' using device '%s'");
            EXPECT_EQ(records.back().texts,
                      (std::vector<std::string>{mount_point_, std::filesystem::path(c.source).filename().string()}));
        }
    }
    // The machine's own table: a scratch folder is on no APFS volume.
    EXPECT_EQ(KT::volume_apfs_role(kestrune::filesystem::v1::path(dir_.path())), 0u);
    // A path that doesn't exist fails at statfs, before any mount is looked up, so exactly one
    // record with ENOENT is expected.
    const auto before = capture.records(0).size();
    EXPECT_EQ(KT::volume_apfs_role(kestrune::filesystem::v1::path(dir_.file("missing/x"))), 0u);
    const auto records = capture.records(0);
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back().format, "failed to statfs '%s': %d");
    EXPECT_EQ(records.back().numbers, std::vector<std::uint64_t>{ENOENT});
}

}  // namespace
