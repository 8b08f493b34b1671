// fsck_hfs on image files: the verdict, the messages, and what a verify,
// a repair and a rebuild leave on the volume, read back by the
// independent checker.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "hfsvolume/tests/support/hfs_volume_support.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"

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

TEST(FsckHfs, VerifyReportsAndRepairOrRebuildMends)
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
        {{"-r"}, 0, "repaired successfully", true},
        {{"-y"}, 0, "repaired successfully", false},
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

// The catalog's index rebuilt from its leaves: a volume of 150 files whose
// catalog has an index level gets its root index node scribbled over;
// fsck_hfs -r builds a new index, after which the independent checker finds
// the volume clean and every file reads back. A scribbled leaf is beyond
// the rebuild: refused, with nothing written.
TEST(FsckHfs, RebuildMakesANewCatalogIndexFromTheLeaves)
{
    hfs_test::scratch_dir dir;
    std::vector<std::string> names;
    for (int i = 1; i <= 150; ++i) names.push_back("file" + std::to_string(1000 + i) + ".txt");
    std::string why;
    const std::string made = hfs_volume_test::make_xorriso_volume(dir, "Rebuild", &why, names);
    if (made.empty()) GTEST_SKIP() << why;
    const auto header = hfs_test::read_bytes(made, 1024, 512);
    const std::uint64_t block_size = hfs_volume_test::be32_at(header, 40);
    const std::uint64_t catalog = hfs_volume_test::be32_at(header, 272 + 16) * block_size;
    const std::uint64_t catalog_bytes = hfs_volume_test::be32_at(header, 272 + 20) * block_size;
    const auto node0 = hfs_test::read_bytes(made, catalog, 512);
    const unsigned depth = node0[14] << 8 | node0[15];
    const std::uint64_t root = hfs_volume_test::be32_at(node0, 16);
    const std::uint64_t first_leaf = hfs_volume_test::be32_at(node0, 24);
    const std::uint64_t node_size = node0[32] << 8 | node0[33];
    ASSERT_GE(depth, 2u) << "the fixture's catalog has no index level";
    ASSERT_LE((std::max(root, first_leaf) + 1) * node_size, catalog_bytes) << "the nodes lie beyond the first extent";

    struct Case {
        const char* what;
        std::uint64_t node;
        bool rebuilt;
    };
    const std::vector<Case> cases = {
        {"the root index node scribbled", root, true},
        {"the first leaf node scribbled", first_leaf, false},
    };
    std::mt19937 random(19);
    for (const auto& c : cases) {
        const std::string image = dir.file("work.img");
        std::filesystem::copy_file(made, image, std::filesystem::copy_options::overwrite_existing);
        std::vector<std::uint8_t> noise(node_size);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random());
        hfs_test::write_bytes(image, catalog + c.node * node_size, noise);
        ASSERT_EQ(run({FSCK_HFS_PROGRAM, "-n", image}).status, 8) << c.what;

        const auto before = hfs_volume_test::file_bytes(image);
        const auto rebuild = run({FSCK_HFS_PROGRAM, "-r", "-d", "-f", image});
        if (!c.rebuilt) {
            EXPECT_EQ(rebuild.status, 8) << c.what << ":\n" << rebuild.out;
            EXPECT_NE(rebuild.out.find("leaf node " + std::to_string(c.node)), std::string::npos) << rebuild.out;
            EXPECT_TRUE(hfs_volume_test::file_bytes(image) == before) << c.what << ": the refused rebuild wrote";
            continue;
        }
        EXPECT_EQ(rebuild.status, 0) << c.what << ":\n" << rebuild.out;
        const auto check = run({hfs_test::hfsplus_check(), "check", image});
        EXPECT_EQ(check.status, 0) << c.what << ":\n" << check.out;
        // Every file listed with its size; a sample read back.
        const auto list = run({hfs_test::hfsplus_check(), "list", image}).out;
        for (const auto& name : names)
            EXPECT_NE(list.find("f " + name + " " + std::to_string(name.size()) + "\n"), std::string::npos)
                << c.what << ": " << name << " is not listed";
        for (std::size_t i = 0; i < names.size(); i += 29)
            EXPECT_EQ(run({hfs_test::hfsplus_check(), "cat", image, names[i]}).out, names[i]) << c.what;
        EXPECT_EQ(run({FSCK_HFS_PROGRAM, "-n", image}).status, 0) << c.what;
    }
}

} // namespace
