// vldupe on image files: whole copies checked with cmp (an image left
// sparse: du), HFS+ copies checked with the independent HFS+ checker and
// sleuthkit, the refusals, and the failures that must end with a non-zero
// status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "drivetools/vldupe/vldupe_core.h"
#include "drivetools/vldupe/tests/vldupe_program.h"
#include "platform/iokit/device_names.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "testing/fake_sysfs.h"

namespace {

using hfs_test::run;
using hfs_test::run_result;
using hfs_test::scratch_dir;

using vldupe_test::vldupe_program;

run_result vldupe(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), vldupe_program());
    return run(arguments);
}

std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

bool same_bytes(const std::string& a, const std::string& b) { return run({"cmp", a, b}).status == 0; }

std::string sha256_of(const std::string& path)
{
    run_result r = run({"sha256sum", path});
    return r.out.substr(0, 64);
}

std::uint64_t file_size(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<std::uint64_t>(st.st_size);
}

// The last PROGRESS record's total and copied fields, or {0, 0}.
std::pair<std::uint64_t, std::uint64_t> last_progress(const std::string& out)
{
    std::pair<std::uint64_t, std::uint64_t> result{0, 0};
    for (const std::string& line : lines(out)) {
        unsigned long long piece = 0, copied = 0, total = 0;
        if (std::sscanf(line.c_str(), "PROGRESS,%llu,%llu,%llu", &piece, &copied, &total) == 3)
            result = {copied, total};
    }
    return result;
}

std::string write_random(const scratch_dir& dir, const std::string& name, std::size_t size)
{
    return hfs_test::make_random_image(dir, name, size);
}

// --- CRC-64 and the run list ----------------------------------------------------------

TEST(VLDupeCRC, MatchesThePublishedCheckValue)
{
    // The catalogued CRC-64/WE check value for "123456789" is
    // 0x62EC59E3F1A4F00A with a final inversion; the copy verification
    // leaves that inversion out.
    const char text[] = "123456789";
    EXPECT_EQ(vldupe_crc64(text, 9), ~0x62EC59E3F1A4F00Aull);
    // Fed in two parts it gives the same value.
    EXPECT_EQ(vldupe_crc64(text + 4, 5, vldupe_crc64(text, 4)), vldupe_crc64(text, 9));
    // One changed byte changes it.
    const char other[] = "123456788";
    EXPECT_NE(vldupe_crc64(other, 9), vldupe_crc64(text, 9));
}

struct runs_case {
    const char* name;
    std::uint32_t block_size;
    std::uint32_t total_blocks;
    std::vector<std::uint8_t> leading_bytes;  // the rest of the bitmap is zero
    std::vector<hfs_run> expected;            // without the terminator, in blocks
};

void PrintTo(const runs_case& c, std::ostream* os) { *os << c.name; }

class VLDupeRuns : public ::testing::TestWithParam<runs_case> {};

TEST_P(VLDupeRuns, FollowTheBitmap)
{
    const runs_case& c = GetParam();
    hfs_volume volume{};
    volume.header.blockSize.set(c.block_size);
    volume.header.totalBlocks.set(c.total_blocks);
    hfs_bitmap bitmap;
    std::vector<std::uint8_t> bytes(c.block_size, 0);
    std::copy(c.leading_bytes.begin(), c.leading_bytes.end(), bytes.begin());
    bitmap.length = static_cast<std::uint32_t>(bytes.size());
    bitmap.bytes = bytes.data();
    std::vector<hfs_run> runs;
    int e = hfs_allocated_runs(&volume, &bitmap, &runs);
    bitmap.bytes = nullptr;  // not owned here
    ASSERT_EQ(e, 0);
    ASSERT_EQ(runs.size(), c.expected.size() + 1);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
        EXPECT_EQ(runs[i].offset, c.expected[i].offset * c.block_size) << "run " << i;
        EXPECT_EQ(runs[i].length, c.expected[i].length * c.block_size) << "run " << i;
    }
    EXPECT_EQ(runs.back().length, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Bitmaps, VLDupeRuns,
    ::testing::Values(runs_case{"empty", 512, 64, {}, {}},
                      runs_case{"two_runs", 512, 64, {0xF0, 0x0F}, {{0, 4}, {12, 4}}},
                      runs_case{"single_blocks", 4096, 16, {0xAA}, {{0, 1}, {2, 1}, {4, 1}, {6, 1}}},
                      runs_case{"across_bytes", 512, 64, {0x01, 0xFF, 0x80}, {{7, 10}}},
                      // Bits beyond totalBlocks are not volume blocks.
                      runs_case{"stops_at_total", 512, 12, {0xFF, 0xFF}, {{0, 12}}},
                      runs_case{"last_block", 512, 24, {0, 0, 0x01}, {{23, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VLDupeSameDrive, RegularFilesCompareByIdentity)
{
    scratch_dir dir;
    std::string a = write_random(dir, "a.img", 4096);
    std::string b = write_random(dir, "b.img", 4096);
    std::string link = dir.file("link.img");
    ASSERT_EQ(::link(a.c_str(), link.c_str()), 0);
    struct stat sa {}, sb {}, sl {};
    ASSERT_EQ(::stat(a.c_str(), &sa), 0);
    ASSERT_EQ(::stat(b.c_str(), &sb), 0);
    ASSERT_EQ(::stat(link.c_str(), &sl), 0);
    iokit::device_names names;
    EXPECT_TRUE(vldupe_same_drive(sa, sl, names));
    EXPECT_FALSE(vldupe_same_drive(sa, sb, names)) << "two images on one disk are an ordinary copy";
}

// A /sys with two disks: sda (8:0) with partitions sda1 (8:1) and sda2
// (8:2), and nvme0n1 (259:0) with nvme0n1p1 (259:1), linked as the kernel
// links them.
void lay_out_two_disks(velmora_test::fake_sysfs& sys)
{
    sys.disk("sda", "8:0");
    sys.partition("sda", "sda1", "8:1", 1, 2048, 4096);
    sys.partition("sda", "sda2", "8:2", 2, 6144, 4096);
    sys.disk("nvme0n1", "259:0");
    sys.partition("nvme0n1", "nvme0n1p1", "259:1", 1, 2048, 4096);
}

struct node {
    mode_t type;
    unsigned major, minor;  // st_rdev of a device, st_dev of a file
    ino_t inode;
};

struct stat stat_of(const node& n)
{
    struct stat st {};
    st.st_mode = n.type | 0600;
    if (n.type == S_IFREG) {
        st.st_dev = makedev(n.major, n.minor);
        st.st_ino = n.inode;
    } else {
        st.st_dev = makedev(0, 6);  // devtmpfs
        st.st_ino = n.inode;
        st.st_rdev = makedev(n.major, n.minor);
    }
    return st;
}

TEST(VLDupeSameDrive, DisksAndPartitions)
{
    scratch_dir dir;
    velmora_test::fake_sysfs sys(dir.file("sys"));
    lay_out_two_disks(sys);
    iokit::device_names names(sys.root());
    struct same_case {
        const char* what;
        node source, destination;
        bool same;
    } cases[] = {
        {"one partition twice", {S_IFBLK, 8, 1, 10}, {S_IFBLK, 8, 1, 11}, true},
        {"two partitions of one disk", {S_IFBLK, 8, 1, 10}, {S_IFBLK, 8, 2, 11}, true},
        {"a partition and its disk", {S_IFBLK, 8, 1, 10}, {S_IFBLK, 8, 0, 11}, true},
        {"the disk and its partition", {S_IFBLK, 8, 0, 10}, {S_IFBLK, 8, 2, 11}, true},
        {"two disks", {S_IFBLK, 8, 1, 10}, {S_IFBLK, 259, 1, 11}, false},
        {"an image on the source's disk", {S_IFBLK, 8, 1, 10}, {S_IFREG, 8, 2, 99}, true},
        {"an image on another disk", {S_IFBLK, 8, 1, 10}, {S_IFREG, 259, 1, 99}, false},
        {"a source image on the destination disk", {S_IFREG, 8, 2, 99}, {S_IFBLK, 8, 0, 11}, true},
        {"a source image elsewhere", {S_IFREG, 259, 1, 99}, {S_IFBLK, 8, 0, 11}, false},
        {"an image on tmpfs", {S_IFREG, 0, 45, 99}, {S_IFBLK, 8, 0, 11}, false},
        {"two images on one partition", {S_IFREG, 8, 1, 99}, {S_IFREG, 8, 1, 100}, false},
        {"one image twice", {S_IFREG, 8, 1, 99}, {S_IFREG, 8, 1, 99}, true},
        {"one character device twice", {S_IFCHR, 1, 5, 10}, {S_IFCHR, 1, 5, 12}, true},
    };
    for (const same_case& c : cases) {
        struct stat source = stat_of(c.source);
        struct stat destination = stat_of(c.destination);
        EXPECT_EQ(vldupe_same_drive(source, destination, names), c.same) << c.what;
    }
}

// --- whole copies ---------------------------------------------------------------------------

struct copy_case {
    const char* name;
    std::uint64_t size;
    std::vector<std::string> options;
};

void PrintTo(const copy_case& c, std::ostream* os) { *os << c.name; }

class VLDupeWholeCopy : public ::testing::TestWithParam<copy_case> {};

TEST_P(VLDupeWholeCopy, DestinationEqualsSource)
{
    const copy_case& c = GetParam();
    scratch_dir dir;
    std::string source = write_random(dir, "source.img", c.size);
    std::string destination = dir.file("copy.img");
    std::vector<std::string> arguments = c.options;
    arguments.push_back(source);
    arguments.push_back(destination);
    run_result r = vldupe(arguments);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(same_bytes(source, destination));
    auto [copied, total] = last_progress(r.out);
    EXPECT_EQ(total, c.size);
    EXPECT_EQ(copied, c.size);
    struct stat st {};
    ASSERT_EQ(::stat(destination.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "a new destination is private to its owner";
    bool secondary = std::count(c.options.begin(), c.options.end(), "-v") == 2;
    bool saw_vprogress = r.out.find("VPROGRESS,") != std::string::npos;
    EXPECT_EQ(saw_vprogress, secondary);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, VLDupeWholeCopy,
    ::testing::Values(copy_case{"one_block", 4096, {}},
                      copy_case{"odd_length", 3000001, {}},
                      copy_case{"exact_chunks", 2u << 20, {}},
                      copy_case{"odd_length_verified", 1500007, {"-v"}},
                      copy_case{"secondary_verification", 2500000, {"-v", "-v"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(VLDupeWholeCopy, SparseSourceIsCopiedToItsEnd)
{
    scratch_dir dir;
    std::string source = dir.file("sparse.img");
    // 8 MiB with data only in its last 4 KiB: its allocated blocks say
    // little about its length.
    ASSERT_EQ(run({"truncate", "-s", "8M", source}).status, 0);
    hfs_test::write_bytes(source, (8u << 20) - 4096, std::vector<std::uint8_t>(4096, 0x5A));
    std::string destination = dir.file("copy.img");
    run_result r = vldupe({source, destination});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(same_bytes(source, destination));
}

TEST(VLDupeWholeCopy, ExistingLargerDestinationIsReplaced)
{
    scratch_dir dir;
    std::string source = write_random(dir, "source.img", 700000);
    std::string destination = write_random(dir, "old.img", 3u << 20);
    ASSERT_EQ(::chmod(destination.c_str(), 0644), 0);
    run_result r = vldupe({source, destination});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(file_size(destination), 700000u);
    EXPECT_TRUE(same_bytes(source, destination));
}

// An image destination stays sparse: the source file has every block
// allocated, zeros included; the copy equals it byte for byte (cmp) and has
// its length, but its blocks of zeros are holes: du, as st_blocks, counts
// little more than the blocks holding data. A block with one byte set is
// data, and so is a partial last block.
struct sparse_case {
    const char* name;
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> data;
    std::vector<std::string> options;
};

TEST(VLDupeWholeCopy, BlocksOfZerosAreLeftAsHolesInAnImage)
{
    scratch_dir dir;
    const std::vector<std::uint8_t> random = [] {
        std::vector<std::uint8_t> bytes(12288);
        std::uint32_t x = 2463534242u;
        for (auto& b : bytes) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            b = static_cast<std::uint8_t>(x | 1);
        }
        return bytes;
    }();
    const std::uint64_t MiB = 1u << 20;
    const sparse_case cases[] = {
        {"zeros between data", 8 * MiB,
         {{0, random}, {3 * MiB + 4096, std::vector<std::uint8_t>(4096, 0x5A)}, {5 * MiB + 4095, {0x01}}}, {}},
        {"zeros between data, verified", 8 * MiB, {{0, random}, {6 * MiB, random}}, {"-v"}},
        {"zeros to the end, both verifications", 8 * MiB, {{4096, random}}, {"-v", "-v"}},
        {"nothing but zeros", 4 * MiB, {}, {}},
        {"odd length, data in the partial last block", 3 * MiB + 1000, {{3 * MiB + 990, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}}, {}},
        {"odd length, zeros at the end", 3 * MiB + 1000, {{0, random}}, {"-v"}},
    };
    for (const sparse_case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = dir.file("source.img");
        const std::string copy = dir.file("copy.img");
        ::unlink(source.c_str());
        ::unlink(copy.c_str());
        {
            std::ofstream out(source, std::ios::binary);
            const std::vector<char> zeros(MiB, 0);
            for (std::uint64_t left = c.size; left > 0;) {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
                out.write(zeros.data(), static_cast<std::streamsize>(n));
                left -= n;
            }
        }
        std::uint64_t data_bytes = 0;
        for (const auto& [offset, bytes] : c.data) {
            hfs_test::write_bytes(source, offset, bytes);
            data_bytes += bytes.size();
        }
        struct stat st {};
        ASSERT_EQ(::stat(source.c_str(), &st), 0);
        if (static_cast<std::uint64_t>(st.st_blocks) * 512 < c.size)
            GTEST_SKIP() << "this file system does not allocate written zeros (" << st.st_blocks << " blocks)";
        const std::uint64_t block = static_cast<std::uint64_t>(st.st_blksize);

        std::vector<std::string> arguments = c.options;
        arguments.push_back(source);
        arguments.push_back(copy);
        run_result r = vldupe(arguments);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(run({"cmp", source, copy}).status, 0) << run({"cmp", source, copy}).out;
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), c.size);
        // Each piece of data takes at most two blocks (it may straddle
        // one boundary); a file system may keep a little more for itself.
        const std::uint64_t most = 2 * block * c.data.size() + data_bytes + 64 * 1024;
        EXPECT_LE(static_cast<std::uint64_t>(st.st_blocks) * 512, most) << st.st_blocks << " blocks";
        run_result du = run({"du", "--block-size=1", copy});
        ASSERT_EQ(du.status, 0) << du.err;
        EXPECT_LE(std::stoull(du.out), most) << du.out;
        if (!c.data.empty()) { EXPECT_GT(std::stoull(du.out), 0u) << "the data is written"; }
    }
}

// --- refusals and failures --------------------------------------------------------------

TEST(VLDupeArguments, RefusalsNameTheirCode)
{
    scratch_dir dir;
    std::string source = write_random(dir, "source.img", 8192);
    std::string link = dir.file("link.img");
    ASSERT_EQ(::link(source.c_str(), link.c_str()), 0);
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // An image operand is never reached through a link.
    std::string symbolic = dir.file("symbolic.img");
    ASSERT_EQ(::symlink(source.c_str(), symbolic.c_str()), 0);
    const std::string before = sha256_of(source);

    struct refusal {
        std::vector<std::string> arguments;
        int code;
        const char* text;
    } cases[] = {
        {{source}, 22, "A source and/or destination path were not supplied."},
        {{source, dir.file("a"), dir.file("b")}, 22, "A source and/or destination path were not supplied."},
        {{"-v", source, source}, 1, "The source and the destination are the same drive."},
        // Another name of the same file is still the source.
        {{source, link}, 1, "The source and the destination are the same drive."},
        {{fifo, dir.file("out.img")}, 19, "The source file type is not supported."},
        {{dir.file("missing.img"), dir.file("out2.img")}, 0x2000000 | ENOENT, "failed to query source"},
        {{source, fifo}, 79, "The destination file type is not supported."},
        // The same path twice is refused before anything is opened, even
        // where opening it would fail.
        {{symbolic, symbolic}, 1, "The source and the destination are the same drive."},
        {{symbolic, dir.file("out3.img")}, 0x2000000 | ELOOP, "Failed to open the source drive."},
        {{source, symbolic}, 0x4000000 | ELOOP, "Failed to open the destination drive."},
    };
    for (const refusal& c : cases) {
        run_result r = vldupe(c.arguments);
        std::string expected = "ERROR," + std::to_string(c.code) + "," + c.text + "\n";
        EXPECT_EQ(r.err, expected) << c.arguments.back();
        EXPECT_EQ(r.status, (c.code & 0xFF) != 0 ? (c.code & 0xFF) : 1) << c.arguments.back();
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(sha256_of(source), before) << "a refused run leaves the source alone";
    EXPECT_EQ(::access(dir.file("out.img").c_str(), F_OK), -1) << "nothing is created before the source passes";
}

// --- geometry and chunk size -------------------------------------------------------------

TEST(VLDupeGeometry, EachFailedQueryHasItsOwnMessage)
{
    struct geometry_case {
        vldupe_geometry geometry;
        const char* source;
        const char* destination;
    } cases[] = {
        {{512, 2048, 0, 0}, nullptr, nullptr},
        {{0, 0, ENOTTY, 0}, "Failed to obtain source block count.", "Failed to obtain destination block count."},
        {{0, 0, ENOTBLK, 0}, "Failed to obtain source block count.", "Failed to obtain destination block count."},
        {{0, 4096, 0, EINVAL}, "Failed to obtain source block size.", "Failed to obtain destination block size."},
        {{0, 4096, 0, 0}, "Failed to obtain source block size.", "Failed to obtain destination block size."},
    };
    for (const geometry_case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.geometry.count_error << "/" << c.geometry.size_error);
        const char* source = vldupe_geometry_failure(c.geometry, true);
        const char* destination = vldupe_geometry_failure(c.geometry, false);
        EXPECT_STREQ(source, c.source);
        EXPECT_STREQ(destination, c.destination);
    }
}

TEST(VLDupeGeometry, RegularFileAndCharacterDeviceHaveNoBlockCount)
{
    scratch_dir dir;
    std::string file = write_random(dir, "plain.img", 4096);
    for (const std::string& path : {file, std::string("/dev/null")}) {
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0) << path;
        vldupe_geometry g = vldupe_device_geometry(fd);
        ::close(fd);
        EXPECT_EQ(g.count_error, ENOTBLK) << path;
        EXPECT_STREQ(vldupe_geometry_failure(g, true), "Failed to obtain source block count.");
    }
}

TEST(VLDupeChunk, HoldsWholeSourceBlocksAndIsNeverEmpty)
{
    struct chunk_case {
        std::uint32_t block_size;
        std::uint64_t chunk;
    } cases[] = {
        {512, 1u << 20},       {4096, 1u << 20},         {3000, 1048576 - 1048576 % 3000},
        {1u << 20, 1u << 20},  {(1u << 20) + 512, (1u << 20) + 512}, {2u << 20, 2u << 20},
        {16u << 20, 16u << 20}, {0, 1u << 20},
    };
    for (const chunk_case& c : cases) {
        const std::uint64_t chunk = vldupe_chunk_size(c.block_size);
        EXPECT_EQ(chunk, c.chunk) << c.block_size;
        if (c.block_size != 0) {
            EXPECT_EQ(chunk % c.block_size, 0u) << c.block_size;
        }
    }
}

TEST(VLDupeArguments, MessagesComeFromTheBundle)
{
    scratch_dir dir;
    namespace fs = std::filesystem;
    const std::string bundle = dir.file("Client.app");
    fs::create_directories(bundle + "/Contents/Resources/fr.lproj");
    std::ofstream(bundle + "/Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>com.example.client</string>"
           "<key>CFBundleDevelopmentRegion</key><string>fr</string></dict></plist>\n";
    std::ofstream(bundle + "/Contents/Resources/fr.lproj/Localizable.strings")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>The source and the destination are the same drive.</key><string>Le même disque.</string>"
           "<key>failed to query source</key><string>jamais traduit</string>"
           "</dict></plist>\n";
    std::string source = write_random(dir, "source.img", 4096);
    run_result same = vldupe({"-B", bundle, source, source});
    EXPECT_EQ(same.err, "ERROR,1,Le même disque.\n");
    // This one text is printed as it stands.
    run_result missing = vldupe({"-B", bundle, dir.file("none.img"), dir.file("out.img")});
    EXPECT_EQ(missing.err, "ERROR," + std::to_string(0x2000000 | ENOENT) + ",failed to query source\n");
}

TEST(VLDupeFailures, FailedWriteEndsWithAnError)
{
    scratch_dir dir;
    std::string source = write_random(dir, "source.img", 3u << 20);
    std::string destination = dir.file("copy.img");
    // A file-size limit of 1 MiB (2048 units of 512 bytes) makes the second
    // chunk's write fail with EFBIG; the signal it raises is ignored so
    // that the tool sees the error.
    run_result r = run({"sh", "-c", "trap '' XFSZ; ulimit -f 2048; exec \"$@\"", "sh", vldupe_program(), source,
                        destination});
    EXPECT_NE(r.status, 0);
    EXPECT_EQ(r.err, "ERROR," + std::to_string(0x4000000 | EFBIG) +
                         ",A destination write error occurred at offset 1048576.\n");
}

// --- HFS+ sources -----------------------------------------------------------------------------

struct hfs_source {
    std::string image;
    std::string payload_a, payload_b;
};

hfs_source make_filled_hfs(const scratch_dir& dir, std::uint64_t size, std::uint32_t block_size)
{
    newfs_hfs::format_options options;
    options.volume_name = "Dupe";
    options.block_size = block_size;
    hfs_source s;
    s.image = hfs_test::make_hfs_image(dir, "source.img", size, options);
    if (s.image.empty()) return s;
    s.payload_a = write_random(dir, "alpha.bin", 1300000);
    s.payload_b = write_random(dir, "beta.bin", 7000);
    EXPECT_EQ(run({hfs_test::hfsplus_check(), "addfiles", s.image, s.payload_a, s.payload_b}).status, 0);
    // Free blocks full of noise: a copy of them would show.
    EXPECT_EQ(run({hfs_test::hfsplus_check(), "scribble-free", s.image}).status, 0);
    EXPECT_EQ(run({hfs_test::hfsplus_check(), "check", s.image}).status, 0);
    return s;
}

// The inode of a root-folder file as sleuthkit lists it, or "".
std::string fls_inode(const std::string& image, const std::string& name)
{
    for (const std::string& line : lines(run({"fls", image}).out)) {
        auto tab = line.find('\t');
        auto colon = line.find(':');
        if (tab == std::string::npos || colon == std::string::npos) continue;
        if (line.substr(tab + 1) == name) return line.substr(4, colon - 4);
    }
    return "";
}

std::string icat_sha256(const std::string& image, const std::string& inode)
{
    return run({"sh", "-c", "icat \"$0\" \"$1\" | sha256sum", image, inode}).out.substr(0, 64);
}

TEST(VLDupeHFS, OnlyAllocatedBlocksAreCopied)
{
    scratch_dir dir;
    hfs_source s = make_filled_hfs(dir, 24u << 20, 4096);
    ASSERT_FALSE(s.image.empty());
    auto info = hfs_test::checker_info(s.image);
    const std::uint64_t used = std::stoull(info["blockSize"]) *
                               (std::stoull(info["totalBlocks"]) - std::stoull(info["freeBlocks"]));
    for (const char* verify : {"", "-v"}) {
        SCOPED_TRACE(verify);
        std::string copy = dir.file(std::string("copy") + verify + ".img");
        std::vector<std::string> arguments;
        if (*verify) arguments.push_back(verify);
        arguments.push_back(s.image);
        arguments.push_back(copy);
        run_result r = vldupe(arguments);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(lines(r.out).front(), "Checking file system header") << "the check's steps come first";
        auto [copied, total] = last_progress(r.out);
        EXPECT_EQ(total, used);
        EXPECT_EQ(copied, used);
        EXPECT_EQ(file_size(copy), file_size(s.image));
        const std::string checker = hfs_test::hfsplus_check();
        EXPECT_EQ(run({checker, "check", copy}).status, 0) << run({checker, "check", copy}).out;
        EXPECT_EQ(run({checker, "same-used", s.image, copy}).status, 0);
        run_result zero = run({checker, "zero-free", s.image, copy});
        EXPECT_EQ(zero.status, 0) << "free blocks were copied: " << zero.out;
        for (const std::string& payload : {s.payload_a, s.payload_b}) {
            std::string name = payload.substr(payload.rfind('/') + 1);
            std::string inode = fls_inode(copy, name);
            ASSERT_FALSE(inode.empty()) << name;
            EXPECT_EQ(icat_sha256(copy, inode), sha256_of(payload)) << name;
        }
    }
}

TEST(VLDupeHFS, SmallAllocationBlocksCopyEveryBlock)
{
    scratch_dir dir;
    // 512-byte allocation blocks are smaller than the 4 KiB blocks the
    // image destination is written in.
    hfs_source s = make_filled_hfs(dir, 8u << 20, 512);
    ASSERT_FALSE(s.image.empty());
    struct stat st {};
    ASSERT_EQ(::stat(s.image.c_str(), &st), 0);
    if (st.st_blksize <= 512) GTEST_SKIP() << "this file system's I/O block is not larger than 512 bytes";
    std::string copy = dir.file("copy.img");
    run_result r = vldupe({s.image, copy});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(last_progress(r.out).second, file_size(s.image));
    EXPECT_TRUE(same_bytes(s.image, copy)) << "every block, free ones included";
}

TEST(VLDupeHFS, DamagedVolumeIsCopiedWholeWithAWarning)
{
    scratch_dir dir;
    hfs_source s = make_filled_hfs(dir, 16u << 20, 4096);
    ASSERT_FALSE(s.image.empty());
    // A free count that disagrees with the bitmap.
    auto header = hfs_test::read_bytes(s.image, 1024 + 48, 4);
    header[3] = static_cast<std::uint8_t>(header[3] ^ 0x10);
    hfs_test::write_bytes(s.image, 1024 + 48, header);
    ASSERT_NE(run({hfs_test::hfsplus_check(), "check", s.image}).status, 0);
    std::string copy = dir.file("copy.img");
    run_result r = vldupe({"-v", "-v", s.image, copy});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.rfind("WARN,22,The file system on the source drive needs repair. (", 0), 0u) << r.err;
    EXPECT_EQ(last_progress(r.out).second, file_size(s.image));
    EXPECT_TRUE(same_bytes(s.image, copy));
    EXPECT_NE(r.out.find("VPROGRESS,"), std::string::npos) << "a whole copy gets the secondary verification";
}

}  // namespace
