#include "platform/volumes/filesystem_uuid.h"
#include "platform/volumes/volume_sources.h"
#include "platform/volumes/tests/volume_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using kt_volumes_test::run_command;
using kt_volumes_test::shell_quote;
using kt_volumes_test::temp_folder;
using kt_volumes_test::trimmed;
using kt_volumes_test::write_file;

bool have_tool(const std::string& name) {
    return !trimmed(run_command("PATH=\"$PATH:/usr/sbin:/sbin\" command -v " + name)).empty();
}

std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// blkid(8), probing without its cache: the oracle for what a superblock says.
std::string blkid_uuid(const std::string& file) {
    return trimmed(run_command("PATH=\"$PATH:/usr/sbin:/sbin\" blkid -p -o value -s UUID " + shell_quote(file)));
}

TEST(VolumeUuidText, HexDigitsInUpperCaseNothingElseChanged) {
    struct row {
        const char* in;
        const char* out;
    };
    const row rows[] = {
        {"3e6be9de-8139-11d1-9106-a43f08d823a6", "3E6BE9DE-8139-11D1-9106-A43F08D823A6"},
        {"3E6BE9DE-8139-11D1-9106-A43F08D823A6", "3E6BE9DE-8139-11D1-9106-A43F08D823A6"},
        {"1a2b-3c4d", "1A2B-3C4D"},
        {"0123456789abcdef", "0123456789ABCDEF"},
        {"", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(volumes::volume_uuid_text(r.in), r.out) << r.in;
}

// Images formatted by the Debian tools with identifiers we choose; blkid
// says what the superblock holds, and we must read the same.
TEST(ProbeFilesystemUuid, ReadsTheUuidThatMkfsWrote) {
    struct row {
        const char* tool;
        const char* command;  // %s: the image
        const char* chosen;   // what the command was told, as it will read;
                              // null where the tool picks it
    };
    const row rows[] = {
        {"mkfs.ext4", "mkfs.ext4 -q -F -U 3e6be9de-8139-11d1-9106-a43f08d823a6 %s",
         "3E6BE9DE-8139-11D1-9106-A43F08D823A6"},
        {"mkfs.fat", "mkfs.fat -i 1A2B3C4D %s >/dev/null", "1A2B-3C4D"},
        {"mkfs.exfat", "mkfs.exfat %s >/dev/null", nullptr},
    };
    temp_folder dir;
    int tried = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.tool);
        if (!have_tool(r.tool))
            continue;
        const std::string image = dir / (std::string(r.tool) + ".img");
        ASSERT_EQ(::truncate(write_file(image, "").c_str(), 16 << 20), 0);
        std::string command = r.command;
        command.replace(command.find("%s"), 2, shell_quote(image));
        int status = 0;
        run_command("PATH=\"$PATH:/usr/sbin:/sbin\" " + command, &status);
        ASSERT_EQ(status, 0) << command;
        ++tried;

        std::error_code ec;
        const std::string uuid = volumes::probe_filesystem_uuid(image, ec);
        EXPECT_FALSE(ec) << ec.message();
        EXPECT_FALSE(uuid.empty());
        EXPECT_EQ(uuid, upper(blkid_uuid(image)));
        if (r.chosen) {
            EXPECT_EQ(uuid, r.chosen);
        }
    }
    if (tried == 0)
        GTEST_SKIP() << "no mkfs tool is installed";
}

TEST(ProbeFilesystemUuid, NoFileSystemIsNoUuidAndNoError) {
    temp_folder dir;
    const std::string image = dir / "zeros.img";
    ASSERT_EQ(::truncate(write_file(image, "").c_str(), 1 << 20), 0);
    std::error_code ec;
    EXPECT_EQ(volumes::probe_filesystem_uuid(image, ec), "");
    EXPECT_FALSE(ec) << ec.message();

    EXPECT_EQ(volumes::probe_filesystem_uuid(dir / "missing.img", ec), "");
    EXPECT_EQ(ec, std::error_code(ENOENT, std::system_category()));
}

// The libblkid source looks at what a mount was made from.
TEST(BlkidUuidSource, ProbesImageSourcesAndSkipsAnonymousOnes) {
    if (!have_tool("mkfs.ext4"))
        GTEST_SKIP() << "mkfs.ext4 is not installed";
    temp_folder dir;
    const std::string image = dir / "fs.img";
    ASSERT_EQ(::truncate(write_file(image, "").c_str(), 16 << 20), 0);
    int status = 0;
    run_command("PATH=\"$PATH:/usr/sbin:/sbin\" mkfs.ext4 -q -F -U 0a1b2c3d-1111-2222-3333-444455556666 " +
                    shell_quote(image),
                &status);
    ASSERT_EQ(status, 0);

    auto source = volumes::make_blkid_uuid_source(dir / "no-links");
    const std::string uuid = "0A1B2C3D-1111-2222-3333-444455556666";
    struct row {
        const char* what;
        std::string type;
        std::string source;
        std::string options;
        std::string uuid;
    };
    const row rows[] = {
        {"image file", "ext4", image, "rw", uuid},
        // FUSE file systems show what they serve as their source, but a
        // user's own mount may name anything.
        {"FUSE mount made by root", "fuse.fuse2fs", image, "rw,user_id=0,group_id=0", uuid},
        {"FUSE mount of a user", "fuse.fuse2fs", image, "rw,user_id=1000,group_id=1000", ""},
        {"FUSE mount of user 10", "fuse", image, "rw,user_id=10,group_id=0", ""},
        {"fuseblk", "fuseblk", image, "rw,user_id=1000,group_id=1000", uuid},
        {"tmpfs", "tmpfs", "tmpfs", "rw", ""},
        {"network share", "nfs4", "host:/export", "rw", ""},
        {"missing device, anonymous number", "ext4", "/dev/velmora-no-such-device", "rw", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        volumes::mount_record m;
        m.fs_type = r.type;
        m.source = r.source;
        m.fs_options = r.options;
        m.major = 0;
        m.mount_point = "/mnt/x";
        m.root = "/";
        std::error_code ec;
        EXPECT_EQ(source->filesystem_uuid(m, ec), r.uuid);
        EXPECT_FALSE(ec) << ec.message();
    }
}

// udev's /dev/disk/by-uuid: the link whose target is the device names it.
TEST(LinkedFilesystemUuid, NameOfTheLinkThatLeadsToTheDevice) {
    temp_folder dir;
    ASSERT_EQ(::mkdir((dir / "by-uuid").c_str(), 0755), 0);
    const std::string a = write_file(dir / "a.img", "a");
    const std::string b = write_file(dir / "b.img", "b");
    const std::string c = write_file(dir / "c.img", "c");
    ASSERT_EQ(::symlink("../a.img", (dir / "by-uuid/1111-AAAA").c_str()), 0);
    ASSERT_EQ(::symlink(b.c_str(), (dir / "by-uuid/2222-bbbb").c_str()), 0);
    ASSERT_EQ(::symlink("../c.img", (dir / "by-uuid/odd\\x20name").c_str()), 0);
    ASSERT_EQ(::symlink("../gone.img", (dir / "by-uuid/3333-DEAD").c_str()), 0);

    struct row {
        std::string device;
        const char* uuid;
    };
    const row rows[] = {
        {a, "1111-AAAA"},
        {dir / "by-uuid/../b.img", "2222-bbbb"},
        {c, "odd name"},
        {dir / "gone.img", ""},
        {dir / "d.img", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(volumes::linked_filesystem_uuid(dir / "by-uuid", r.device), r.uuid) << r.device;
    EXPECT_EQ(volumes::linked_filesystem_uuid(dir / "no-such-folder", a), "");
}

// The process-wide sources: a test's replacement holds until its scope
// ends, and a lookup reads through it.
class fixed_uuids final : public volumes::uuid_source {
public:
    std::string filesystem_uuid(const volumes::mount_record& m, std::error_code& ec) override {
        ec.clear();
        return m.source == "/dev/fixture" ? "FIXED-UUID" : "";
    }
};

TEST(VolumeSources, ScopedReplacementIsUsedAndUndone) {
    temp_folder dir;
    ASSERT_EQ(::mkdir((dir / "mnt").c_str(), 0755), 0);
    const std::string info = write_file(dir / "mountinfo",
        "1 0 250:1 / / rw - ext4 /dev/other rw\n"
        "2 1 250:2 / " + dir.path() + "/mnt rw - ext4 /dev/fixture rw\n");
    const auto before = volumes::current_sources();
    EXPECT_EQ(before.mountinfo, volumes::default_mountinfo);
    ASSERT_TRUE(before.uuids);
    {
        volumes::scoped_sources fake({info, std::make_shared<fixed_uuids>()});
        std::error_code ec;
        EXPECT_EQ(volumes::volume_uuid_for_path(dir / "mnt", ec), "FIXED-UUID");
        EXPECT_FALSE(ec);
        EXPECT_EQ(volumes::volume_uuid_for_path(dir.path(), ec), "");
        EXPECT_FALSE(ec);
        EXPECT_EQ(volumes::read_mount_table(ec).records().size(), 2u);
    }
    const auto after = volumes::current_sources();
    EXPECT_EQ(after.mountinfo, volumes::default_mountinfo);
    EXPECT_EQ(after.uuids, before.uuids);
}

}  // namespace
