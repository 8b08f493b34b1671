#include "base/volume_uuid_path.h"

#include "base/tests/trace_capture.h"
#include "platform/volumes/tests/volume_test_support.h"
#include "platform/volumes/volume_sources.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = kestrune::filesystem::v1;
using kestrune::u8string;

namespace {

using kt_volumes_test::run_command;
using kt_volumes_test::shell_quote;
using kt_volumes_test::temp_folder;
using kt_volumes_test::trimmed;
using kt_volumes_test::write_file;

constexpr char uuid_a[] = "0A1B2C3D-1111-2222-3333-444455556666";
constexpr char uuid_c[] = "9F8E7D6C-AAAA-BBBB-CCCC-DDDDEEEEFFFF";  // a btrfs volume
constexpr char uuid_root[] = "12345678-0000-0000-0000-00000000ABCD";

// ---------------------------------------------------------------------------
// The text form alone

TEST(SplitUuidPath, TextFormCases) {
    struct row {
        const char* in;
        const char* uuid;
        const char* rel;
    };
    const row rows[] = {
        {"{U}/a/b", "U", "a/b"},
        {"{U}", "U", "."},
        {"{U}/", "U", "."},
        {"{U}//a", "U", "a"},
        {"{0a1b-C2}/Sets/x.txt", "0a1b-C2", "Sets/x.txt"},
        {"{\xC3\xBC}/x", "\xC3\xBC", "x"},  // two code points between braces is enough
        {"{}", "", "{}"},
        {"{}/a", "", "{}/a"},
        {"/{U}/a", "", "/{U}/a"},  // first element is "/"
        {"{U}x/y", "", "{U}x/y"},
        {"{U", "", "{U"},
        {"plain/relative", "", "plain/relative"},
        {"", "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        const auto [uuid, rel] = fs::split_uuid_path(fs::path(r.in));
        EXPECT_EQ(uuid.bytes(), r.uuid);
        EXPECT_EQ(rel.native().bytes(), r.rel);
    }
}

TEST(UuidRelativePath, EmptyUuidOrRelativePathNeedNoVolume) {
    struct row {
        const char* uuid;
        const char* in;
        const char* out;
    };
    const row rows[] = {
        {"", "/anything/at/all", "/anything/at/all"},
        {"", "rel/x", "rel/x"},
        {"U", "given/relative/path", "{U}/given/relative/path"},
        {"U", "./x", "{U}/./x"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(fs::uuid_relative_path(u8string(r.uuid), fs::path(r.in)).native().bytes(), r.out) << r.in;
}

// ---------------------------------------------------------------------------
// Against a fixture: fake mounts on folders of a temporary tree, described by
// a mountinfo file of the test, and UUIDs from a table of the test.

using kt_volumes_test::table_uuids;

struct fake_mount {
    std::string place;  // below the tree; "" for "/"
    std::string source;
    std::string root = "/";
    // The tree's own device number instead of a made-up one: the kernel
    // then places the items below this mount point on this mount.
    bool real_device = false;
};

class VolumeUuidPaths : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        for (const char* d : {"vol-a", "vol-a/Sets", "vol-b", "home", "home/me", "sys", "plain", "elsewhere",
                              "elsewhere/Sets", "home2", "home2/me", "whole", "whole/@home", "whole/@home/me"})
            ASSERT_EQ(::mkdir((dir / d).c_str(), 0755), 0) << d;
        write_file(dir / "vol-a/Sets/a.txt", "a");
        write_file(dir / "elsewhere/Sets/a.txt", "a");
        write_file(dir / "vol-b/x.txt", "x");
        write_file(dir / "home/me/f.txt", "f");
        write_file(dir / "plain/p.txt", "p");
        ASSERT_EQ(::symlink((dir / "vol-a").c_str(), (dir / "link-to-a").c_str()), 0);
        struct stat st {};
        ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
        // Device numbers that are not the tree's own, so that only the
        // mount points decide.
        real_major = ::major(st.st_dev);
        real_minor = ::minor(st.st_dev);
        fake_major = real_major + 100;
        uuids = std::make_shared<table_uuids>(std::map<std::string, std::string>{
            {"/dev/a", uuid_a}, {"/dev/c", uuid_c}, {"/dev/root", uuid_root}});
    }

    // Writes a mountinfo file with "/" first and puts it in place.
    void use_mounts(const std::vector<fake_mount>& mounts) {
        std::string text = "1 0 " + std::to_string(fake_major) + ":1 / / rw - ext4 /dev/root rw\n";
        int id = 2;
        for (const auto& m : mounts) {
            const std::string devno = m.real_device
                                          ? std::to_string(real_major) + ":" + std::to_string(real_minor)
                                          : std::to_string(fake_major) + ":" + std::to_string(id);
            text += std::to_string(id) + " 1 " + devno + " " + m.root + " " + (dir / m.place) + " rw - ext4 " + m.source + " rw\n";
            ++id;
        }
        const std::string file = dir / ("mountinfo-" + std::to_string(++generation));
        write_file(file, text);
        fake.reset();
        fake = std::make_unique<volumes::scoped_sources>(volumes::volume_sources{file, uuids});
    }

    void use_first_mounts() {
        use_mounts({{"vol-a", "/dev/a"},
                    {"vol-b", "/dev/b"},
                    {"home", "/dev/c", "/@home"},
                    {"sys", "/dev/c", "/@"}});
    }

    std::string under_root(const std::string& p) const { return p.substr(1); }

    temp_folder dir;
    unsigned real_major = 0, real_minor = 0, fake_major = 0;
    int generation = 0;
    std::shared_ptr<table_uuids> uuids;
    std::unique_ptr<volumes::scoped_sources> fake;
};

TEST_F(VolumeUuidPaths, EncodesAgainstTheVolumeThatHoldsTheItem) {
    use_first_mounts();
    struct row {
        std::string in;
        std::string out;
    };
    const row rows[] = {
        {dir / "vol-a/Sets/a.txt", "{" + std::string(uuid_a) + "}/Sets/a.txt"},
        {dir / "vol-a", "{" + std::string(uuid_a) + "}/."},
        {dir / "vol-a/", "{" + std::string(uuid_a) + "}/."},
        // Missing items take their parent's volume.
        {dir / "vol-a/Sets/not-yet.txt", "{" + std::string(uuid_a) + "}/Sets/not-yet.txt"},
        // Folders reached through a symbolic link count where they really are.
        {dir / "link-to-a/Sets/a.txt", "{" + std::string(uuid_a) + "}/Sets/a.txt"},
        // A mounted folder of a file system is stored from the file system's root.
        {dir / "home/me/f.txt", "{" + std::string(uuid_c) + "}/@home/me/f.txt"},
        {dir / "home", "{" + std::string(uuid_c) + "}/@home"},
        {dir / "sys", "{" + std::string(uuid_c) + "}/@"},
        // A volume without a UUID keeps the plain path.
        {dir / "vol-b/x.txt", dir / "vol-b/x.txt"},
        {dir / "plain/p.txt", "{" + std::string(uuid_root) + "}/" + under_root(dir / "plain/p.txt")},
        // Already in the stored form: unchanged.
        {"{" + std::string(uuid_a) + "}/Sets/a.txt", "{" + std::string(uuid_a) + "}/Sets/a.txt"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(fs::to_uuid_path(fs::path(r.in)).native().bytes(), r.out) << r.in;
}

TEST_F(VolumeUuidPaths, MakeUuidPathReportsWhereTheUuidCameFrom) {
    use_first_mounts();
    struct row {
        std::string in;
        const char* uuid;
        int error;
    };
    const row rows[] = {
        {dir / "vol-a/Sets/a.txt", uuid_a, 0},
        {"{Embedded}/x", "Embedded", 0},
        {dir / "vol-a/Sets/missing.txt", uuid_a, 0},
        {dir / "vol-b/x.txt", "", 0},
        {dir / "vol-b/missing.txt", "", ENOENT},
        {dir / "vol-a/no-folder/missing.txt", "", ENOENT},  // only the parent is tried
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.in);
        std::error_code ec;
        EXPECT_EQ(fs::make_uuid_path(fs::path(r.in), ec).bytes(), r.uuid);
        EXPECT_EQ(ec.value(), r.error);
    }
    std::error_code ec;
    EXPECT_EQ(fs::detail::volume_uuid_for_path(fs::path(dir / "vol-a/Sets/missing.txt"), ec).bytes(), "");
    EXPECT_FALSE(ec);
    EXPECT_EQ(fs::detail::volume_uuid_for_path(fs::path(dir / "home/me"), ec).bytes(), uuid_c);
    EXPECT_EQ(fs::detail::volume_uuid_for_path(fs::path("/" + std::string(5000, 'n')), ec).bytes(), "");
    EXPECT_EQ(ec, std::error_code(ENAMETOOLONG, std::system_category()));
}

TEST_F(VolumeUuidPaths, ResolvesWhereTheVolumeIsMountedNow) {
    use_mounts({{"elsewhere", "/dev/a"},
                {"home2", "/dev/c", "/@home"},
                {"sys", "/dev/c", "/@"}});
    const std::string lower_a = "0a1b2c3d-1111-2222-3333-444455556666";
    struct row {
        std::string uuid;
        std::string rel;
        std::string out;
    };
    const row rows[] = {
        {uuid_a, "Sets/a.txt", dir / "elsewhere/Sets/a.txt"},
        {lower_a, "Sets/a.txt", dir / "elsewhere/Sets/a.txt"},
        {uuid_a, ".", dir / "elsewhere"},
        {uuid_a, "./Sets//a.txt", dir / "elsewhere/Sets/a.txt"},
        // A ".." anywhere could lead out of the volume: refused.
        {uuid_a, "../Sets", ""},
        {uuid_a, "../../../../../x", ""},
        {uuid_a, "Sets/../../../x", ""},
        {uuid_a, "./Sets/..", ""},
        {uuid_a, "Sets/..x/..y", dir / "elsewhere/Sets/..x/..y"},
        {uuid_a, "", dir / "elsewhere"},
        {uuid_c, "@home/me/f.txt", dir / "home2/me/f.txt"},
        {uuid_c, "@home", dir / "home2"},
        {uuid_c, "@/etc/x", dir / "sys/etc/x"},
        {uuid_c, "@other/x", ""},  // no mount shows that folder
        {"DEAD-BEEF", "x", ""},
        {"", "rel/x", "rel/x"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.uuid + " " + r.rel);
        EXPECT_EQ(fs::resolve_uuid_path(u8string(r.uuid), fs::path(r.rel)).native().bytes(), r.out);
    }
}

TEST_F(VolumeUuidPaths, WholeVolumeMountIsPreferredOverItsFolders) {
    use_mounts({{"home2", "/dev/c", "/@home"}, {"whole", "/dev/c"}});
    EXPECT_EQ(fs::resolve_uuid_path(u8string(uuid_c), fs::path("@home/me/f.txt")).native().bytes(),
              dir / "whole/@home/me/f.txt");
    std::error_code ec;
    EXPECT_EQ(fs::find_uuid_mount(u8string(uuid_c), ec).native().bytes(), dir / "whole");
    EXPECT_FALSE(ec);
}

TEST_F(VolumeUuidPaths, FindUuidMountCases) {
    struct row {
        const char* what;
        std::vector<fake_mount> mounts;
        std::string uuid;
        std::string out;
        int error;
    };
    const row rows[] = {
        {"mounted", {{"elsewhere", "/dev/a"}}, uuid_a, dir / "elsewhere", 0},
        {"any case", {{"elsewhere", "/dev/a"}}, "0a1b2c3d-1111-2222-3333-444455556666", dir / "elsewhere", 0},
        {"not mounted", {{"elsewhere", "/dev/b"}}, uuid_a, "", ENOENT},
        // A later mount at the same place hides the volume.
        {"hidden", {{"elsewhere", "/dev/a"}, {"elsewhere", "/dev/b"}}, uuid_a, "", ENOENT},
        {"only a folder", {{"home2", "/dev/c", "/@home"}}, uuid_c, dir / "home2", 0},
        // A mount over a folder above hides the earlier mount below it...
        {"hidden below", {{"elsewhere/Sets", "/dev/a"}, {"elsewhere", "/dev/c", "/", true}}, uuid_a, "", ENOENT},
        // ...and the folder where it was is not where the one above is.
        {"above", {{"elsewhere/Sets", "/dev/a"}, {"elsewhere", "/dev/c", "/", true}}, uuid_c, dir / "elsewhere", 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        use_mounts(r.mounts);
        std::error_code ec;
        EXPECT_EQ(fs::find_uuid_mount(u8string(r.uuid), ec).native().bytes(), r.out);
        EXPECT_EQ(ec.value(), r.error);
    }
}

TEST_F(VolumeUuidPaths, UnreadableOrEmptyMountTable) {
    struct row {
        const char* what;
        std::string mountinfo;
        int error;
    };
    const row rows[] = {
        {"missing file", dir / "no-such-mountinfo", ENOENT},
        {"empty file", write_file(dir / "empty-mountinfo", ""), EBUSY},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        volumes::scoped_sources sources({r.mountinfo, uuids});
        std::error_code ec;
        EXPECT_TRUE(fs::find_uuid_mount(u8string(uuid_a), ec).empty());
        EXPECT_EQ(ec.value(), r.error);
        EXPECT_TRUE(fs::resolve_uuid_path(u8string(uuid_a), fs::path("x")).empty());
        // Without a table no UUID can be found, and the path stays plain.
        EXPECT_EQ(fs::to_uuid_path(fs::path(dir / "vol-a/Sets/a.txt")).native().bytes(), dir / "vol-a/Sets/a.txt");
    }
}

// The round trip of the stored form: encoded while the volume is in one
// place, found again after it moved.
TEST_F(VolumeUuidPaths, StoredPathFollowsTheVolume) {
    use_first_mounts();
    const std::vector<std::string> items = {dir / "vol-a/Sets/a.txt", dir / "vol-a", dir / "home/me/f.txt"};
    std::vector<fs::path> stored;
    for (const auto& item : items)
        stored.push_back(fs::to_uuid_path(fs::path(item)));

    use_mounts({{"elsewhere", "/dev/a"}, {"home2", "/dev/c", "/@home"}});
    const std::vector<std::string> now = {dir / "elsewhere/Sets/a.txt", dir / "elsewhere", dir / "home2/me/f.txt"};
    for (std::size_t i = 0; i < items.size(); ++i) {
        SCOPED_TRACE(items[i]);
        const auto [uuid, rel] = fs::split_uuid_path(stored[i]);
        EXPECT_FALSE(uuid.empty());
        EXPECT_EQ(fs::resolve_uuid_path(uuid, rel).native().bytes(), now[i]);
    }
}

// ---------------------------------------------------------------------------
// Trace records (subsystem 111, event 0)

TEST_F(VolumeUuidPaths, TraceRecordsOfTheLookups) {
    use_mounts({{"elsewhere", "/dev/a"}});
    kt_test::trace_capture capture;

    EXPECT_EQ(fs::resolve_uuid_path(u8string(uuid_a), fs::path("a/../../x")).native().bytes(), "");
    EXPECT_TRUE(fs::resolve_uuid_path(u8string("DEAD-BEEF"), fs::path("x")).empty());
    std::error_code ec;
    const fs::path missing(dir / "elsewhere/missing.txt");
    EXPECT_EQ(fs::make_uuid_path(missing, ec).bytes(), uuid_a);

    const auto records = capture.records(111);
    auto find = [&](const std::string& format) -> const kt_test::trace_record* {
        for (const auto& r : records)
            if (r.format == format)
                return &r;
        return nullptr;
    };
    const auto* dotdot = find("volume uuid relative path has a '..' element, refused: %s");
    ASSERT_NE(dotdot, nullptr);
    EXPECT_EQ(dotdot->level, 1);
    EXPECT_EQ(dotdot->event, 0);
    EXPECT_EQ(dotdot->texts, std::vector<std::string>{"a/../../x"});

    const auto* failed = find("Failed to resolve volume uuid: %s (%d)");
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->level, 1);
    EXPECT_EQ(failed->texts, std::vector<std::string>{"DEAD-BEEF"});
    ASSERT_EQ(failed->numbers.size(), 1u);
    EXPECT_EQ(failed->numbers[0], static_cast<std::uint64_t>(ENOENT));

    const auto* no_uuid = find("failed to get vol uuid for '%s'");
    ASSERT_NE(no_uuid, nullptr);
    EXPECT_EQ(no_uuid->level, 2);
    EXPECT_EQ(no_uuid->texts, std::vector<std::string>{missing.native().bytes()});
    const auto* parent = find("'%s' does not exist, trying parent");
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->texts, std::vector<std::string>{missing.native().bytes()});

    const auto* search = find("Searching for UUID mount: '%s'");
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->level, 7);
    const auto* matched = find("Mount '%s' ('%s') matched");
    ASSERT_NE(matched, nullptr);
    EXPECT_EQ(matched->texts, (std::vector<std::string>{dir / "elsewhere", uuid_a}));
}

// ---------------------------------------------------------------------------
// The machine's own table: a RAM file system has no UUID.

TEST(VolumeUuidPathsKernel, ItemsOnTmpfsStayPlain) {
    const std::string type = trimmed(run_command("findmnt -n -o FSTYPE -T /dev/shm 2>/dev/null | tail -n 1"));
    if (type != "tmpfs")
        GTEST_SKIP() << "/dev/shm is not a tmpfs here";
    std::string pattern = "/dev/shm/velmora-vol-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    const std::string item = write_file(pattern + "/f.txt", "f");
    std::error_code ec;
    EXPECT_EQ(fs::detail::volume_uuid_for_path(fs::path(item), ec).bytes(), "");
    EXPECT_FALSE(ec);
    EXPECT_EQ(fs::to_uuid_path(fs::path(item)).native().bytes(), item);
    run_command("rm -rf " + shell_quote(pattern));
}

}  // namespace
