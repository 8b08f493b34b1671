// fsck_hfs on image files: the verdict, the messages, and what a verify,
// a repair and a rebuild leave on the volume, read back by the
// independent checker.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/tools/newfs_hfs/fixtures/hfs_fixture.h"

namespace {

using hfs_test::run;

void add_to_free_count(const std::string& image, std::uint32_t delta)
{
    auto field = hfs_test::read_bytes(image, 1024 + 48, 4);
    std::uint32_t v = std::uint32_t{field[0]} << 24 | std::uint32_t{field[1]} << 16 | std::uint32_t{field[2]} << 8 | field[3];
    v += delta;
    hfs_test::write_bytes(image, 1024 + 48, {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                             static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}

std::vector<std::uint8_t> whole(const std::string& image)
{
    return hfs_test::read_bytes(image, 0, 8 << 20);
}

TEST(FsckHfs, VerifyReportsRepairMendsAndRebuildIsRefused)
{
    hfs_test::scratch_dir dir;
    newfs_hfs::format_options options;
    options.journaled = true;
    const std::string image = hfs_test::make_hfs_image(dir, "v.img", 8 << 20, options);
    ASSERT_FALSE(image.empty());
    const std::string other = hfs_test::make_random_image(dir, "random.img", 1 << 20);

    auto clean = run({FSCK_HFS_PROGRAM, "-n", "-d", "-f", image});
    EXPECT_EQ(clean.status, 0) << clean.out;
    EXPECT_NE(clean.out.find("appears to be OK"), std::string::npos) << clean.out;

    add_to_free_count(image, 7);
    ASSERT_NE(run({hfs_test::hfsplus_check(), "check", image}).status, 0);
    const auto damaged = whole(image);
    struct Case {
        std::vector<std::string> options;
        int status;
        const char* says;
        bool changes;
    };
    const std::vector<Case> cases = {
        {{"-n"}, 8, "free blocks", false},
        {{"-l", "-n"}, 8, "needs to be repaired", false},
        {{"-r"}, 8, "not supported", false},
        {{"-y"}, 0, "repaired successfully", true},
        {{"-n"}, 0, "appears to be OK", false},
    };
    for (const auto& c : cases) {
        const auto before = whole(image);
        std::vector<std::string> argv{FSCK_HFS_PROGRAM};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        argv.push_back(image);
        const auto result = run(argv);
        EXPECT_EQ(result.status, c.status) << c.options.front() << ":\n" << result.out;
        EXPECT_NE(result.out.find(c.says), std::string::npos) << c.options.front() << ":\n" << result.out;
        EXPECT_EQ(whole(image) != before, c.changes) << c.options.front();
    }
    EXPECT_TRUE(damaged != whole(image));
    const auto check = run({hfs_test::hfsplus_check(), "check", image});
    EXPECT_EQ(check.status, 0) << check.out;

    const auto notHFS = run({FSCK_HFS_PROGRAM, "-y", other});
    EXPECT_EQ(notHFS.status, 8);
    EXPECT_NE(notHFS.out.find("not an HFS+ volume"), std::string::npos) << notHFS.out;
}

} // namespace
