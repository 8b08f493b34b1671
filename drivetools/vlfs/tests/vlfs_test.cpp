// vlfs run as a program on image files. Volumes come from newfs_hfs; the
// independent HFS+ checker and blkid say what a volume holds; damaged
// images are made by writing one field at the offset the volume format
// gives for it.
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "testing/run_as_user.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

using hfs_test::run;
using hfs_test::run_result;
using hfs_test::scratch_dir;

constexpr std::uint64_t kMiB = 1u << 20;

std::string vlfs_program() { return std::string(VELMORA_BINARY_DIR) + "/drivetools/vlfs/vlfs"; }

// Runs the built vlfs and waits for its status and output. The arguments are taken by value, so
// putting the program path in front does not alter the caller's list.
run_result vlfs(std::vector<std::string> arguments)
{
    arguments.insert(arguments.begin(), vlfs_program());
    return run(arguments);
}

// Used to compare hexadecimal identifiers that two tools print in different case. The unsigned
// char parameter matters: toupper is undefined for a negative char.
std::string upper(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// Splits at each newline and drops the newline itself. "a\n\nb\n" gives "a", "" and "b": blank
// lines inside are kept, the final newline adds no empty entry, and empty text gives an empty
// vector.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then becomes size + 1,
        // which ends the loop.
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// --- big-endian fields at volume-format offsets ---------------------------------------

std::uint32_t get32(const std::string& image, std::uint64_t at)
{
    // Each byte is widened to 32 bits before its shift. Left as a promoted int, a first byte of
    // 0x80 or more would be shifted into the sign bit.
    auto b = hfs_test::read_bytes(image, at, 4);
    return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}
std::uint64_t get64(const std::string& image, std::uint64_t at)
{
    // The high word comes first on disk. It is widened before the shift, since shifting a 32-bit
    // value by 32 is undefined.
    return std::uint64_t{get32(image, at)} << 32 | get32(image, at + 4);
}
void put32(const std::string& image, std::uint64_t at, std::uint32_t v)
{
    // Most significant byte first: 0x11223344 is stored as 11 22 33 44. The casts drop the higher
    // bits.
    hfs_test::write_bytes(image, at, {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                      static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
void put16(const std::string& image, std::uint64_t at, std::uint16_t v)
{
    hfs_test::write_bytes(image, at, {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)});
}
void put64(const std::string& image, std::uint64_t at, std::uint64_t v)
{
    put32(image, at, static_cast<std::uint32_t>(v >> 32));
    put32(image, at + 4, static_cast<std::uint32_t>(v));
}

// Volume header fields (TN1150), as offsets from the device's start.
constexpr std::uint64_t kHeader = 1024;
// These offsets address the header at the front. The alternate header has the same layout 1024
// bytes before the end of the image, so its total block count is at size - 1024 + 44.
constexpr std::uint64_t kAttributes = kHeader + 4;
constexpr std::uint64_t kLastMountedVersion = kHeader + 8;
constexpr std::uint64_t kBlockSize = kHeader + 40;
constexpr std::uint64_t kTotalBlocks = kHeader + 44;
constexpr std::uint64_t kFreeBlocks = kHeader + 48;
// A fork record is 80 bytes, 16 bytes of sizes and counts followed by eight extents of 8 bytes,
// which is why the four forks here lie 80 apart.
constexpr std::uint64_t kAllocationFork = kHeader + 112;
constexpr std::uint64_t kExtentsFork = kHeader + 192;
constexpr std::uint64_t kCatalogFork = kHeader + 272;
constexpr std::uint64_t kAttributesFork = kHeader + 352;
// Within a fork record.
constexpr std::uint64_t kForkLogicalSize = 0;
constexpr std::uint64_t kForkTotalBlocks = 12;
// Extent i is a 32-bit start block followed by a 32-bit block count: extent 0 lies at 16 and 20 of
// the fork record, extent 1 at 24 and 28. Valid for i from 0 to 7.
constexpr std::uint64_t extent_start(int i) { return 16 + 8 * static_cast<std::uint64_t>(i); }
constexpr std::uint64_t extent_count(int i) { return 20 + 8 * static_cast<std::uint64_t>(i); }
// Within the catalog's header node: node descriptor, then the header record.
constexpr std::uint64_t kNodeKind = 8;
// The node descriptor takes 14 bytes, so this 16-bit field is at byte 32 of the node and the
// 32-bit attributes field below at byte 52.
constexpr std::uint64_t kNodeSizeField = 14 + 18;
constexpr std::uint64_t kBTreeAttributes = 14 + 38;

// The image's path and the geometry read from it when it was made. The numbers are a snapshot: a
// damage function that changes the header leaves them as they were, so later offsets still point
// at the real structures.
struct volume {
    std::string path;
    std::uint64_t size = 0;
    std::uint32_t block_size = 0;
    std::uint32_t total_blocks = 0;
    std::uint64_t catalog_node = 0;  // byte offset of the catalog's header node
    std::uint64_t bitmap = 0;        // byte offset of the allocation file
};

// Formats an image with the volume name "Checked", which the list test expects in its output. The
// geometry is read back from the header on disk, so the tests work with what the formatter chose
// and not with what was asked for.
volume make_volume(const scratch_dir& dir, const std::string& name, std::uint64_t size, std::uint32_t block_size,
                   bool journaled = false)
{
    newfs_hfs::format_options options;
    options.volume_name = "Checked";
    options.block_size = block_size;
    options.journaled = journaled;
    volume v;
    v.path = hfs_test::make_hfs_image(dir, name, size, options);
    v.size = size;
    // Must be read before the two byte offsets below, which multiply by it.
    v.block_size = get32(v.path, kBlockSize);
    v.total_blocks = get32(v.path, kTotalBlocks);
    // The first extent holds the start of the file, so its first block is where the header node
    // lies. Widening before the multiplication keeps the product from wrapping at 32 bits.
    v.catalog_node = std::uint64_t{get32(v.path, kCatalogFork + extent_start(0))} * v.block_size;
    v.bitmap = std::uint64_t{get32(v.path, kAllocationFork + extent_start(0))} * v.block_size;
    return v;
}

bool is_root() { return ::geteuid() == 0; }

// A macro and not a function, because GTEST_SKIP returns from the function it stands in; in a
// helper it would leave the helper and the test would go on.
#define REQUIRE_ROOT() \
    if (!is_root()) GTEST_SKIP() << "vlfs runs only as root"

// --- the check ---------------------------------------------------------------------------

const std::vector<std::string> kAllSteps = {
    "CK,PROGRESS,Checking file system header",     "CK,PROGRESS,Checking allocation file",
    "CK,PROGRESS,Checking indirect extents file",  "CK,PROGRESS,Checking catalog file",
    "CK,PROGRESS,Checking attributes file",        "CK,PROGRESS,Checking allocation file content",
};

// The progress records expected when the check fails at step number count: 1 gives the header
// record alone, 6 gives all of them. A count above 6 would run past the end of kAllSteps.
std::vector<std::string> steps_through(int count) { return {kAllSteps.begin(), kAllSteps.begin() + count}; }

// One volume shape for the test of undamaged volumes. The name becomes part of the test's name, so
// it must be unique and made of letters, digits and underscores.
struct check_variant {
    const char* name;
    std::uint64_t size;
    std::uint32_t block_size;
    bool journaled;
};

// Found by GoogleTest through argument-dependent lookup, so it has to stay in the namespace of its
// type. Failures then show the case's name instead of its raw bytes.
void PrintTo(const check_variant& c, std::ostream* os) { *os << c.name; }

class VLFSCheckClean : public ::testing::TestWithParam<check_variant> {};

// Every volume the formatter makes passes, as it passes the independent
// checker; so does one the checker has written files into.
TEST_P(VLFSCheckClean, PassesWhereTheCheckerPasses)
{
    REQUIRE_ROOT();
    const check_variant& c = GetParam();
    scratch_dir dir;
    volume v = make_volume(dir, "clean.img", c.size, c.block_size, c.journaled);
    ASSERT_FALSE(v.path.empty());
    // The second pass goes on with the same image, so the volume is checked first as formatted and
    // then with a file in it.
    for (bool with_files : {false, true}) {
        if (with_files) {
            std::string file = dir.file("payload.bin");
            // 300000 bytes fill 74 blocks of 4096 or 586 blocks of 512, so adding the file changes
            // both the bitmap and the free count that the last step compares.
            std::ofstream(file, std::ios::binary) << std::string(300000, 'x');
            ASSERT_EQ(run({hfs_test::hfsplus_check(), "addfiles", v.path, file}).status, 0);
        }
        // The independent checker goes first: if it finds fault, the volume is to blame and the
        // test stops before vlfs is judged.
        ASSERT_EQ(run({hfs_test::hfsplus_check(), "check", v.path}).status, 0);
        run_result r = vlfs({"-c", v.path});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // The whole output is compared, so a missing, repeated or reordered record fails as well
        // as a wrong verdict.
        std::vector<std::string> expected = kAllSteps;
        expected.push_back("CK,PROGRESS,The file system appears OK.");
        EXPECT_EQ(lines(r.out), expected);
    }
}

// The block sizes run from 512 to 8192, with and without a journal. 8 MiB plus three blocks of
// 4096 makes 2051 blocks, which leaves the bitmap's last byte partly used.
INSTANTIATE_TEST_SUITE_P(Volumes, VLFSCheckClean,
                         ::testing::Values(check_variant{"b4096", 8 * kMiB, 4096, false},
                                           check_variant{"b512", 8 * kMiB, 512, false},
                                           check_variant{"b1024_journaled", 16 * kMiB, 1024, true},
                                           check_variant{"b8192_journaled", 32 * kMiB, 8192, true},
                                           // a block count that is no multiple of 8
                                           check_variant{"odd_count", 8 * kMiB + 3 * 4096, 4096, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// One way to spoil a volume and the answer it must bring. The record of a step is printed before
// the step does its work, so steps counts the failing step too: 1 means that the header record
// came out and the header was then refused.
struct damage_case {
    const char* name;
    std::uint32_t block_size;
    // Changes the image on disk; the volume struct itself is const here and keeps the values from
    // before the damage.
    std::function<void(const volume&)> damage;
    int steps;            // progress records printed before the failure
    const char* message;  // the reason in parentheses
};

// These texts are compared byte for byte with the part in parentheses of the ERROR line. The free
// count text is also a key in the strings table of MessagesFromTheBundle, so a change there has to
// be made in both places.
const char kBadCounts[] = "The file system's block size, total block count or free block count is invalid.";
const char kTooLarge[] =
    "The file system is larger than its device or the file system block size is less than the device block size.";
const char kNotShutDown[] = "The file system was not shutdown properly.";
const char kBackup[] = "The file system backup header is missing or inconsistent.";
const char kAllocationExtents[] = "The file system allocation map extents are corrupt.";
const char kAllocationSize[] = "The file system allocation map size is invalid.";
const char kExtentsExtents[] = "The file system indirect extents map extents are corrupt.";
const char kCatalogExtents[] = "The file system catalog extents are corrupt.";
const char kCatalogUnreadable[] = "The file system catalog file could not be read.";
const char kCatalogInconsistent[] = "The file system catalog structure is inconsistent.";
const char kAttributesExtents[] = "The file system attributes file extents are corrupt.";
const char kFreeCount[] = "The file system free count does not equal the allocation file free count.";

// The cases are ordered by the step that must catch them. A case has to leave everything that
// earlier steps look at intact, or the check stops sooner with another message. That is why some
// cases change several fields at once: the fields must agree with each other except in the one
// point under test.
const damage_case kDamage[] = {
    {"no_blocks", 4096, [](const volume& v) { put32(v.path, kTotalBlocks, 0); }, 1, kBadCounts},
    {"more_free_than_total", 4096, [](const volume& v) { put32(v.path, kFreeBlocks, v.total_blocks + 1); }, 1,
     kBadCounts},
    {"larger_than_device", 4096, [](const volume& v) { put32(v.path, kTotalBlocks, v.total_blocks + 1); }, 1,
     kTooLarge},
    {"boot_volume_inconsistent", 4096,
     [](const volume& v) { put32(v.path, kAttributes, get32(v.path, kAttributes) | 0x0800); }, 1, kNotShutDown},
    {"interrupted_check", 4096,
     [](const volume& v) { hfs_test::write_bytes(v.path, kLastMountedVersion, {'F', 'S', 'K', '!'}); }, 1,
     kNotShutDown},
    {"alternate_header_missing", 4096,
     [](const volume& v) { hfs_test::write_bytes(v.path, v.size - 1024, std::vector<std::uint8_t>(512, 0)); }, 1,
     kBackup},
    {"alternate_header_other_size", 4096,
     [](const volume& v) { put32(v.path, v.size - 1024 + 44, v.total_blocks - 1); }, 1, kBackup},
    {"allocation_extent_at_block_0", 4096,
     [](const volume& v) { put32(v.path, kAllocationFork + extent_start(0), 0); }, 2, kAllocationExtents},
    {"allocation_logical_size_beyond_blocks", 4096,
     [](const volume& v) {
         // The logical size is set one block beyond what the fork's own block count can hold: for
         // a fork of one block, 8192 bytes against 4096.
         std::uint32_t blocks = get32(v.path, kAllocationFork + kForkTotalBlocks);
         put64(v.path, kAllocationFork + kForkLogicalSize, std::uint64_t{blocks + 1} * v.block_size);
     },
     2, kAllocationExtents},
    {"allocation_file_of_512_mib", 4096,
     [](const volume& v) {
         // Size and block count are raised together, 2^29 bytes and 131072 blocks of 4096. If only
         // the size were raised, the case above would apply and the message would be the one about
         // extents.
         put64(v.path, kAllocationFork + kForkLogicalSize, std::uint64_t{1} << 29);
         put32(v.path, kAllocationFork + kForkTotalBlocks, (1u << 29) / v.block_size);
     },
     2, kAllocationSize},
    {"allocation_file_too_small_for_volume", 512,
     [](const volume& v) {
         // An 8 MiB volume of 512-byte blocks has 16384 blocks and needs 2048 bytes of bitmap,
         // which is four blocks. Here the fork is cut to one block, whose 4096 bits cover a
         // quarter of the volume. Logical size, block count and both extents are all made to say
         // one block, so only the size against the volume is wrong.
         put64(v.path, kAllocationFork + kForkLogicalSize, 512);
         put32(v.path, kAllocationFork + kForkTotalBlocks, 1);
         put32(v.path, kAllocationFork + extent_count(0), 1);
         put32(v.path, kAllocationFork + extent_start(1), 0);
         put32(v.path, kAllocationFork + extent_count(1), 0);
     },
     2, kAllocationSize},
    {"extents_file_beyond_volume", 4096,
     [](const volume& v) { put32(v.path, kExtentsFork + extent_start(0), v.total_blocks); }, 3, kExtentsExtents},
    {"catalog_extent_without_blocks", 4096,
     [](const volume& v) { put32(v.path, kCatalogFork + extent_count(0), 0); }, 4, kCatalogExtents},
    {"catalog_extents_overlap", 4096,
     [](const volume& v) {
         std::uint32_t start = get32(v.path, kCatalogFork + extent_start(0));
         std::uint32_t count = get32(v.path, kCatalogFork + extent_count(0));
         // Take the last block of the first extent off it and describe it
         // again as a second extent that starts inside the first.
         put32(v.path, kCatalogFork + extent_count(0), count - 1);
         // With start 10 and count 8, the first extent now covers blocks 10 to 16 and the second
         // is block 16 alone. The counts still add up to 8, so the overlap is the only thing
         // wrong.
         put32(v.path, kCatalogFork + extent_start(1), start + count - 2);
         put32(v.path, kCatalogFork + extent_count(1), 1);
     },
     4, kCatalogExtents},
    {"catalog_extent_ends_at_last_block", 4096,
     [](const volume& v) {
         std::uint32_t count = get32(v.path, kCatalogFork + extent_count(0));
         // The extent stays inside the volume but takes in its last block: of 2048 blocks, a count
         // of 16 starts at 2032 and ends with 2047. With 4096-byte blocks the alternate header
         // lies in that block, so no file may claim it.
         put32(v.path, kCatalogFork + extent_start(0), v.total_blocks - count);
     },
     4, kCatalogExtents},
    {"catalog_node_size_512", 4096, [](const volume& v) { put16(v.path, v.catalog_node + kNodeSizeField, 512); }, 4,
     kCatalogUnreadable},
    {"catalog_node_size_2048", 4096, [](const volume& v) { put16(v.path, v.catalog_node + kNodeSizeField, 2048); },
     4, kCatalogUnreadable},
    {"catalog_header_node_kind", 4096,
     [](const volume& v) { hfs_test::write_bytes(v.path, v.catalog_node + kNodeKind, {0xFF}); }, 4,
     kCatalogInconsistent},
    {"catalog_without_big_keys", 4096,
     [](const volume& v) {
         // Clears bit 1 of the attributes and keeps the others, so the failure comes from this one
         // flag.
         put32(v.path, v.catalog_node + kBTreeAttributes, get32(v.path, v.catalog_node + kBTreeAttributes) & ~2u);
     },
     4, kCatalogInconsistent},
    {"attributes_file_beyond_volume", 4096,
     [](const volume& v) { put32(v.path, kAttributesFork + extent_start(0), v.total_blocks + 5); }, 5,
     kAttributesExtents},
    {"free_count_off_by_one", 4096, [](const volume& v) { put32(v.path, kFreeBlocks, get32(v.path, kFreeBlocks) - 1); },
     6, kFreeCount},
    {"used_block_marked_free", 4096,
     [](const volume& v) {
         // The highest bit of the first byte stands for block 0, which is in use: 0xFF becomes
         // 0x7F. The header's free count is left alone, so the bitmap now shows one free block
         // more than the header, and the last step finds the difference.
         auto first = hfs_test::read_bytes(v.path, v.bitmap, 1);
         hfs_test::write_bytes(v.path, v.bitmap, {static_cast<std::uint8_t>(first[0] & 0x7F)});
     },
     6, kFreeCount},
};

void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

class VLFSCheckDamage : public ::testing::TestWithParam<damage_case> {};

// The volume is checked before and after the damage, so a failure in the second run can be put
// down to the changed bytes. The number of progress records shows which step gave up, and the text
// shows why.
TEST_P(VLFSCheckDamage, FailsWithTheStepsMessage)
{
    REQUIRE_ROOT();
    const damage_case& c = GetParam();
    scratch_dir dir;
    volume v = make_volume(dir, "damaged.img", 8 * kMiB, c.block_size);
    ASSERT_FALSE(v.path.empty());
    ASSERT_EQ(vlfs({"-c", v.path}).status, 0) << "the volume is sound before the damage";
    c.damage(v);
    run_result r = vlfs({"-c", v.path});
    EXPECT_EQ(r.status, 22);
    // An exact comparison: a check that went on to the next step, or stopped one earlier, would
    // fail here even with the right message.
    EXPECT_EQ(lines(r.out), steps_through(c.steps));
    EXPECT_EQ(r.err, std::string("ERROR,22,The file system needs repair. (") + c.message + ")\n");
}

// Takes the table as it stands, so a new damage case needs an entry in kDamage and nothing else.
INSTANTIATE_TEST_SUITE_P(Fields, VLFSCheckDamage, ::testing::ValuesIn(kDamage),
                         [](const auto& info) { return std::string(info.param.name); });

// Damage the quick check does not look at, or must tolerate: it still
// passes.
TEST(VLFSCheckTolerated, CatalogBeyondItsEightExtentsAndBitsPastTheLastBlock)
{
    REQUIRE_ROOT();
    scratch_dir dir;
    // 2051 blocks: the bitmap's last byte has five bits beyond the volume.
    volume v = make_volume(dir, "t.img", 8 * kMiB + 3 * 4096, 4096);
    ASSERT_FALSE(v.path.empty());
    ASSERT_EQ(v.total_blocks % 8, 3u);
    // Byte 2051 / 8 = 256 of the bitmap holds blocks 2048 to 2050 in its top three bits. It lies
    // well within the bitmap's first 4096-byte block, so adding to the start of the first extent
    // is enough.
    std::uint64_t last = v.bitmap + v.total_blocks / 8;
    // The five spare bits are tried all clear and all set. 0xE0 keeps the three real ones, so the
    // free count is right both times and a check that counted the spare bits would fail on at
    // least one.
    for (std::uint8_t trailing : {std::uint8_t{0x00}, std::uint8_t{0x1F}}) {
        auto byte = hfs_test::read_bytes(v.path, last, 1);
        hfs_test::write_bytes(v.path, last, {static_cast<std::uint8_t>((byte[0] & 0xE0) | trailing)});
        EXPECT_EQ(vlfs({"-c", v.path}).status, 0) << int(trailing);
    }
    // A catalog whose eight extents hold less than its first 32 KiB: the
    // rest would be in the extents-overflow file, which the check skips.
    put32(v.path, kCatalogFork + extent_count(0), 2);
    // Two blocks are 8192 bytes, a quarter of the 32 KiB, so the reader runs out of extents and
    // has to accept that.
    run_result r = vlfs({"-c", v.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(run({hfs_test::hfsplus_check(), "check", v.path}).status, 0) << "the full check does see it";
}

TEST(VLFSCheckRefusals, WhatIsNoHFSPlusVolume)
{
    REQUIRE_ROOT();
    scratch_dir dir;
    std::string fat = dir.file("fat.img");
    {
        // truncate does not create files, so an empty one is made first and then stretched to 16
        // MiB.
        std::ofstream(fat, std::ios::binary).close();
        ASSERT_EQ(::truncate(fat.c_str(), static_cast<off_t>(16 * kMiB)), 0);
    }
    ASSERT_EQ(run({"mkfs.fat", "-F", "16", fat}).status, 0);
    // Opening a FIFO for reading normally waits for a writer, so a tool that opened it before
    // looking at its type could hang here.
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    // Three kinds of refusal: a regular file with another file system, a path that does not exist,
    // and paths that are neither a regular file nor a block device. Nothing is expected on
    // standard output, so they must come before the first progress record.
    struct {
        std::string path;
        int status;
        const char* error;
    } cases[] = {
        {fat, 22, "ERROR,22,The file system is not supported.\n"},
        {dir.file("missing.img"), ENOENT, "ERROR,2,Failed to query drive.\n"},
        {dir.path(), 22, "ERROR,22,File type not supported.\n"},
        {dir.file("fifo"), 22, "ERROR,22,File type not supported.\n"},
        {"/dev/null", 22, "ERROR,22,File type not supported.\n"},
    };
    for (const auto& c : cases) {
        run_result r = vlfs({"-c", c.path});
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.err, c.error) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
    }
}

// A stop signal that is already pending when the tool starts (blocked by
// its parent) is taken as soon as the handlers are installed: the check
// runs without printing, and a failure leaves no ERROR line.
run_result vlfs_stopped_at_start(const std::vector<std::string>& arguments)
{
    // What the caller gets if the pipes cannot be made.
    run_result result;
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return result;
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The signal has to be blocked before it is sent, or it would end the child before exec.
        // Both the mask and the pending signal survive exec.
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &set, nullptr);
        ::kill(::getpid(), SIGTERM);  // pending, and kept across exec
        std::vector<std::string> argv{vlfs_program()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> args;
        // The pointers refer to the strings inside argv, so they are collected after the last
        // insertion; a later one could move the strings.
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends above; while it held them open, the reads would not
    // come to an end of file when the child exits.
    char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, static_cast<std::size_t>(n));
    while ((n = ::read(err[0], buffer, sizeof buffer)) > 0) result.err.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    ::close(err[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal gives 128 plus its number, so death by SIGTERM shows as 143 and
    // cannot pass for the 0 or 22 the test expects.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

TEST(VLFSCheckStop, StoppedCheckPrintsNothing)
{
    REQUIRE_ROOT();
    scratch_dir dir;
    volume v = make_volume(dir, "s.img", 8 * kMiB, 4096);
    ASSERT_FALSE(v.path.empty());
    run_result r = vlfs_stopped_at_start({"-c", v.path});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // The free count is compared in the last step. That the second run still gives 22 shows that a
    // stopped check goes through to the end and loses its output, not its verdict.
    put32(v.path, kFreeBlocks, get32(v.path, kFreeBlocks) - 1);
    r = vlfs_stopped_at_start({"-c", v.path});
    EXPECT_EQ(r.status, 22);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// --- start-up ------------------------------------------------------------------------------

TEST(VLFSStartUp, UsageErrors)
{
    // There is no root check in this test, so wrong usage has to be reported to an ordinary user
    // too, before vlfs looks at who runs it. Two paths count as wrong just as none does, and a
    // unit after -S does not stand in for the path.
    struct {
        std::vector<std::string> arguments;
        const char* error;
    } cases[] = {
        {{}, "ERROR,22,Operation not specified.\n"},
        {{"/dev/null"}, "ERROR,22,Operation not specified.\n"},
        {{"-c"}, "ERROR,22,Device path not supplied.\n"},
        {{"-c", "a", "b"}, "ERROR,22,Device path not supplied.\n"},
        {{"-S", "k"}, "ERROR,22,Device path not supplied.\n"},
        {{"-U"}, "ERROR,22,Device path not supplied.\n"},
    };
    for (const auto& c : cases) {
        run_result r = vlfs(c.arguments);
        EXPECT_EQ(r.status, 22) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(r.err, c.error) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(r.out, "");
    }
}

// The messages come from the -B bundle's strings.
TEST(VLFSStartUp, MessagesFromTheBundle)
{
    REQUIRE_ROOT();
    scratch_dir dir;
    std::string lproj = dir.file("App.app/Contents/Resources/fr.lproj");
    ASSERT_EQ(run({"mkdir", "-p", lproj}).status, 0);
    ASSERT_EQ(run({"cp", "/dev/null", dir.file("App.app/Contents/Info.plist")}).status, 0);
    // The stream is a temporary that is destroyed at the end of the statement, so the file is
    // written out before vlfs reads it. The keys are the English messages themselves.
    std::ofstream(lproj + "/Localizable.strings")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>Device path not supplied.</key><string>Chemin du disque absent.</string>"
           "<key>The file system needs repair.</key><string>Le volume doit être réparé.</string>"
           "<key>The file system free count does not equal the allocation file free count.</key>"
           "<string>Nombre de blocs libres faux.</string>"
           "<key>The file system appears OK.</key><string>Le volume semble sain.</string>"
           "</dict></plist>\n";
    // The English table is empty, so a message with no translation has to come out as its key. The
    // language "de" has no folder in the bundle and shows the same.
    ASSERT_EQ(run({"mkdir", "-p", dir.file("App.app/Contents/Resources/en.lproj")}).status, 0);
    std::ofstream(dir.file("App.app/Contents/Resources/en.lproj/Localizable.strings"))
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict></dict></plist>\n";
    std::string bundle = dir.file("App.app");
    volume v = make_volume(dir, "l.img", 8 * kMiB, 4096);
    ASSERT_FALSE(v.path.empty());

    // vlfs inherits LANGUAGE from this process. From here on the test uses EXPECT and not ASSERT,
    // so that it gets to the unsetenv at its end and later tests do not run with the variable set.
    for (const char* language : {"fr", "de"}) {
        ::setenv("LANGUAGE", language, 1);
        bool french = std::strcmp(language, "fr") == 0;
        // The path is missing, yet the answer is in French, so the bundle must be in use before
        // the rest of the command line is judged.
        run_result r = vlfs({"-B", bundle, "-c"});
        EXPECT_EQ(r.err, french ? "ERROR,22,Chemin du disque absent.\n" : "ERROR,22,Device path not supplied.\n");
        r = vlfs({"-B", bundle, "-c", v.path});
        EXPECT_EQ(lines(r.out).back(),
                  french ? "CK,PROGRESS,Le volume semble sain." : "CK,PROGRESS,The file system appears OK.");
    }
    ::setenv("LANGUAGE", "fr", 1);
    // A free count that is one too high passes the earlier steps and fails in the last, so all six
    // step names are printed and both parts of the error have a translation to show.
    put32(v.path, kFreeBlocks, get32(v.path, kFreeBlocks) + 1);
    run_result r = vlfs({"-B", bundle, "-c", v.path});
    // The sentence and the reason in parentheses are two separate keys, translated one by one; the
    // "ERROR,22," in front stays as it is.
    EXPECT_EQ(r.err, "ERROR,22,Le volume doit être réparé. (Nombre de blocs libres faux.)\n");
    // The step names are never translated.
    EXPECT_EQ(lines(r.out), kAllSteps);
    ::unsetenv("LANGUAGE");
}

using velmora_test::kNobody;

// Runs argv (argv[0] a path) with every id the user's.
run_result as_nobody(const std::vector<std::string>& argv)
{
    const auto r = velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds, argv);
    return {r.status, r.out, r.err};
}

TEST(VLFSStartUp, OnlyRootAndOnlyVelmoradWhereRequired)
{
    REQUIRE_ROOT();
    velmora_test::FolderForUser programs("vlfs-user", kNobody, kNobody);
    const std::string tool = programs.program(vlfs_program());
    if (!programs.why().empty()) GTEST_SKIP() << programs.why();
    scratch_dir dir;
    // The folder and the image are opened to everyone, so that the refusals below cannot come from
    // file permissions.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    volume v = make_volume(dir, "r.img", 8 * kMiB, 4096);
    ASSERT_FALSE(v.path.empty());
    ASSERT_EQ(::chmod(v.path.c_str(), 0644), 0);
    // Each command line is complete, and the test above shows that usage errors speak up; status 1
    // with no output is therefore the refusal of the user.
    for (const auto& arguments : {std::vector<std::string>{"-c", v.path}, std::vector<std::string>{"-d", v.path},
                                  std::vector<std::string>{"-S", "k", dir.path()}}) {
        std::vector<std::string> argv{tool};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        run_result r = as_nobody(argv);
        EXPECT_EQ(r.status, 1) << arguments[0];
        EXPECT_EQ(r.out + r.err, "") << arguments[0];
    }
    // Size and resize serve only velmorad; the check does not care.
    for (const auto& arguments : {std::vector<std::string>{"-S", "k", dir.path()},
                                  std::vector<std::string>{"-r", "4194304", v.path},
                                  std::vector<std::string>{"-g", v.path}}) {
        // This run is by root and the parent is the test program, so the parent's name is what is
        // left to refuse. The status is the only sign, since nothing is printed.
        run_result r = vlfs(arguments);
        EXPECT_EQ(r.status, ENOTCONN) << arguments[0];
        EXPECT_EQ(r.out + r.err, "") << arguments[0];
    }
}

// --- size ------------------------------------------------------------------------------------

// Runs vlfs from a parent whose executable is named velmorad (a copy of
// the shell).
run_result vlfs_from_velmorad(const scratch_dir& dir, const std::vector<std::string>& arguments)
{
    // The file name is what counts here. The copy is made once per scratch folder and used again
    // by later calls with the same dir.
    std::string daemon = dir.file("velmorad");
    if (::access(daemon.c_str(), X_OK) != 0) {
        EXPECT_EQ(run({"cp", "/bin/sh", daemon}).status, 0);
    }
    // The trailing exit keeps the shell from replacing itself with vlfs.
    std::vector<std::string> argv{daemon, "-c", "\"$0\" \"$@\"; exit $?", vlfs_program()};
    // After the script, the shell takes the next word as $0, here the vlfs path, and the rest as
    // "$@". The quotes in the script pass each argument on unsplit, even one with spaces, and exit
    // $? hands on the status of vlfs.
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv);
}

TEST(VLFSSize, UnitsAndRounding)
{
    REQUIRE_ROOT();
    scratch_dir dir;
    std::string tree = dir.file("tree");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    std::ofstream(tree + "/one", std::ios::binary) << "x";
    run_result block = run({"stat", "-f", "-c", "%S", tree});
    ASSERT_EQ(block.status, 0);
    // The file system's block size, the least that a file with content is expected to count for.
    std::uint64_t b = std::stoull(block.out);
    run_result du = run({"du", "-B1", "--apparent-size", "-s", tree + "/one"});
    ASSERT_EQ(std::stoull(du.out), 1u);
    run_result allocated = run({"stat", "-c", "%b %B", tree + "/one"});
    // Allocated size is block count times unit, for example 8 times 512 = 4096. The count can
    // still be 0 just after the write, on a file system that allocates late.
    std::uint64_t blocks = 0;
    std::uint64_t unit = 0;
    ASSERT_EQ(std::sscanf(allocated.out.c_str(), "%lu %lu", &blocks, &unit), 2);
    // One byte counts its allocation, or one block where nothing is allocated yet.
    std::uint64_t expected = std::max<std::uint64_t>(blocks * unit, b);
    // The table below is worked out for 4096 bytes, so another block size would make its numbers
    // wrong and not vlfs.
    if (expected != 4096) GTEST_SKIP() << "the scratch folder's file system does not give 4096 for one byte";

    // 4096 bytes are 4 KiB exactly, so the suffixes on k change only the format. In MiB they are
    // about 0.004, and there they differ: two decimals show 0.00, R rounds up to 1, and r and -
    // give 0. A unit that is not known gives plain bytes.
    struct {
        const char* unit;
        const char* text;
    } cases[] = {{"k", "4.00\n"}, {"k-", "4\n"}, {"kR", "4\n"}, {"kr", "4\n"},   {"b", "4096\n"},
                 {"m", "0.00\n"}, {"mR", "1\n"}, {"mr", "0\n"}, {"m-", "0\n"},    {"x", "4096\n"}};
    for (const auto& c : cases) {
        run_result r = vlfs_from_velmorad(dir, {"-S", c.unit, tree});
        EXPECT_EQ(r.status, 0) << c.unit << r.err;
        EXPECT_EQ(r.out, c.text) << c.unit;
    }
}

// The total over a tree agrees with find's view of each item: allocated
// bytes, or the length rounded up to the block when less is allocated.
TEST(VLFSSize, TreeAgreesWithFind)
{
    REQUIRE_ROOT();
    scratch_dir dir;
    std::string tree = dir.file("tree");
    ASSERT_EQ(run({"mkdir", "-p", tree + "/a/b", tree + "/c"}).status, 0);
    std::ofstream(tree + "/a/b/big", std::ios::binary) << std::string(100000, 'y');
    std::ofstream(tree + "/c/small", std::ios::binary) << "z";
    // A file with a length and next to no allocation: it must count with its full 10 MiB, by the
    // rounded length.
    ASSERT_EQ(run({"truncate", "-s", "10M", tree + "/c/sparse"}).status, 0);
    ASSERT_EQ(::symlink("a/b/big", (tree + "/link").c_str()), 0);
    std::uint64_t b = std::stoull(run({"stat", "-f", "-c", "%S", tree}).out);

    // Directories are left out of the expected sum. The link is listed as itself, not followed, so
    // it adds its own few bytes rounded up to a block and "big" is not counted twice.
    run_result items = run({"find", tree, "-mindepth", "1", "!", "-type", "d", "-printf", "%b %s\\n"});
    ASSERT_EQ(items.status, 0);
    std::uint64_t expected = 0;
    for (const std::string& line : lines(items.out)) {
        std::uint64_t sectors = 0;
        std::uint64_t length = 0;
        ASSERT_EQ(std::sscanf(line.c_str(), "%lu %lu", &sectors, &length), 2);
        std::uint64_t allocated = sectors * 512;
        // The %b of find counts units of 512 bytes. With blocks of 4096, 8 units for a length of 1
        // give 4096 as allocated; with 0 units the length is rounded up, (1 + 4095) / 4096 * 4096,
        // to 4096 again.
        expected += allocated >= length ? allocated : (length + b - 1) / b * b;
    }
    run_result r = vlfs_from_velmorad(dir, {"-S", "b", tree});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::to_string(expected) + "\n");
}

// --- identifier ---------------------------------------------------------------------------

TEST(VLFSIdentifier, SetAndGenerate)
{
    REQUIRE_ROOT();
    scratch_dir dir;
    volume v = make_volume(dir, "id.img", 8 * kMiB, 4096);
    ASSERT_FALSE(v.path.empty());

    // The identifier is given in capitals and read back by the checker in small letters, so what
    // is compared is the stored value and not the text. blkid then has to report the same UUID as
    // the checker.
    run_result r = vlfs({"-V", "0123456789ABCDEF", v.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    auto info = hfs_test::checker_info(v.path);
    EXPECT_EQ(info["volumeID"], "0123456789abcdef");
    EXPECT_EQ(upper(hfs_test::blkid_probe(v.path)["UUID"]), info["uuid"]);
    EXPECT_EQ(run({hfs_test::hfsplus_check(), "check", v.path}).status, 0);

    r = vlfs({"-U", v.path});
    EXPECT_EQ(r.status, 0) << r.err;
    info = hfs_test::checker_info(v.path);
    // An ASSERT, because the lines below cut the string in two and substr throws when the start is
    // past the end. Neither half of a generated identifier may be zero.
    ASSERT_EQ(info["volumeID"].size(), 16u);
    EXPECT_NE(info["volumeID"], "0123456789abcdef");
    EXPECT_NE(info["volumeID"].substr(0, 8), "00000000");
    EXPECT_NE(info["volumeID"].substr(8), "00000000");
    EXPECT_EQ(run({hfs_test::hfsplus_check(), "check", v.path}).status, 0);
    EXPECT_EQ(vlfs({"-c", v.path}).status, 0);
}

TEST(VLFSIdentifier, Refusals)
{
    REQUIRE_ROOT();
    scratch_dir dir;
    std::string fat = dir.file("fat.img");
    ASSERT_EQ(run({"truncate", "-s", "16M", fat}).status, 0);
    ASSERT_EQ(run({"mkfs.fat", fat}).status, 0);
    // The reserved identifiers are refused before anything is opened.
    EXPECT_EQ(vlfs({"-V", "0", dir.file("missing.img")}).status, 22);
    EXPECT_EQ(vlfs({"-V", "ffffffffffffffff", dir.file("missing.img")}).status, 22);
    // This identifier is allowed, so vlfs gets as far as opening the file and reports that it is
    // missing. It shows that the two refusals above come from the value and not from the path.
    EXPECT_EQ(vlfs({"-V", "12", dir.file("missing.img")}).status, ENOENT);
    EXPECT_EQ(vlfs({"-U", fat}).status, ENOTSUP);
    EXPECT_EQ(vlfs({"-V", "1234", fat}).status, ENOTSUP);
}

// --- tag ------------------------------------------------------------------------------------------

TEST(VLFSTag, WriteCompareAndSurviveHeaderRewrites)
{
    REQUIRE_ROOT();
    scratch_dir dir;
    volume v = make_volume(dir, "tag.img", 8 * kMiB, 4096);
    ASSERT_FALSE(v.path.empty());

    // A volume that has no tag yet gives the same status 2 as one with a different tag.
    EXPECT_EQ(vlfs({"-m", "0x1122334455667788", v.path}).status, 2);
    run_result r = vlfs({"-M", "0x1122334455667788", v.path});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    // The tag is the 8 bytes that start 16 before the end, stored high byte first. The alternate
    // header covers 512 bytes from size - 1024, so it ends before the tag, and writing a header
    // again does not touch it.
    EXPECT_EQ(get64(v.path, v.size - 16), 0x1122334455667788u);
    EXPECT_EQ(run({hfs_test::hfsplus_check(), "check", v.path}).status, 0);
    // The same value written three ways.
    for (const char* same : {"0x1122334455667788", "1234605616436508552", "0104421464212531473610"})
        EXPECT_EQ(vlfs({"-m", same, v.path}).status, 0) << same;
    EXPECT_EQ(vlfs({"-m", "0x1122334455667789", v.path}).status, 2);

    // A new identifier rewrites both headers but leaves the tag.
    ASSERT_EQ(vlfs({"-U", v.path}).status, 0);
    EXPECT_EQ(vlfs({"-m", "0x1122334455667788", v.path}).status, 0);
    EXPECT_EQ(vlfs({"-c", v.path}).status, 0);
}

TEST(VLFSTag, RefusedForSmallBlocksAndOtherFileSystems)
{
    REQUIRE_ROOT();
    scratch_dir dir;
    // With 512-byte blocks even an HFS+ volume is refused, for writing and for comparing alike.
    volume small = make_volume(dir, "small.img", 8 * kMiB, 512);
    ASSERT_FALSE(small.path.empty());
    std::string fat = dir.file("fat.img");
    ASSERT_EQ(run({"truncate", "-s", "16M", fat}).status, 0);
    ASSERT_EQ(run({"mkfs.fat", fat}).status, 0);
    for (const std::string& image : {small.path, fat}) {
        std::uint64_t size = std::filesystem::file_size(image);
        // The tag would go into these last 512 bytes, so they are kept and compared to show that
        // the refused write left them alone.
        auto tail_before = hfs_test::read_bytes(image, size - 512, 512);
        EXPECT_EQ(vlfs({"-M", "7", image}).status, ENOTSUP) << image;
        EXPECT_EQ(vlfs({"-m", "7", image}).status, ENOTSUP) << image;
        EXPECT_EQ(hfs_test::read_bytes(image, size - 512, 512), tail_before) << image;
    }
    EXPECT_EQ(vlfs({"-m", "7", dir.file("missing.img")}).status, ENOENT);
}

// --- list -----------------------------------------------------------------------------------------

TEST(VLFSList, OneDevice)
{
    REQUIRE_ROOT();
    scratch_dir dir;
    volume v = make_volume(dir, "list.img", 8 * kMiB, 4096);
    ASSERT_FALSE(v.path.empty());
    auto info = hfs_test::checker_info(v.path);
    run_result r = vlfs({"-d", v.path});
    EXPECT_EQ(r.status, 0);
    // The identifier is printed as "%llX": no leading zeros, unlike the
    // checker's fixed 16 digits.
    std::string id = upper(info["volumeID"]);
    // Stops at one digit, so an identifier of zero would still give "0".
    while (id.size() > 1 && id[0] == '0')
        id.erase(0, 1);
    EXPECT_EQ(r.out, v.path + "\tChecked\t" + info["uuid"] + "\t" + id + "\n");

    std::string fat = dir.file("fat.img");
    ASSERT_EQ(run({"truncate", "-s", "16M", fat}).status, 0);
    ASSERT_EQ(run({"mkfs.fat", fat}).status, 0);
    // A device without an HFS+ volume is no error for the list: it succeeds and prints nothing.
    r = vlfs({"-d", fat});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

// --- resize ------------------------------------------------------------------------------

std::string file_digest(const std::string& path)
{
    // sha256sum prints 64 hex digits and then the file name; only the digits are kept.
    return run({"sha256sum", path}).out.substr(0, 64);
}

TEST(VLFSResize, GrowAndShrinkFromTheDaemonAndRefuseWhatCannotBeDone)
{
    REQUIRE_ROOT();
    scratch_dir dir;
    volume v = make_volume(dir, "v.img", 16 << 20, 4096, true);
    // Six MiB of random data put the used space above 4 MiB, which the first refusal relies on,
    // and still leave room to shrink from 16 to 12 MiB. Random bytes also make a misplaced block
    // show up in the comparison.
    const std::string big = hfs_test::make_random_image(dir, "big.bin", 6 << 20);
    ASSERT_EQ(run({hfs_test::hfsplus_check(), "addfiles", v.path, big}).status, 0);
    const std::string contents = run({hfs_test::hfsplus_check(), "cat", v.path, "big.bin"}).out;

    // Refusals change nothing: below the used space, the same size, a size
    // the drive does not have, no size at all, a volume that needs repair.
    struct refusal {
        std::vector<std::string> arguments;
        std::string error;
    };
    const std::string path = v.path;
    // The volume and its image are both 16 MiB, which is 16777216. So 33554432 is more than the
    // drive has, and -g, which grows to the size of the drive, finds nothing to gain.
    const std::vector<refusal> refusals = {
        {{"-r", "4194304", path}, "ERROR,27,The file system could not be resized.\n"},
        {{"-r", "16777216", path}, "ERROR,27,The file system could not be resized.\n"},
        {{"-r", "33554432", path}, "ERROR,27,The drive is smaller than the new size.\n"},
        {{"-r", "-5", path}, "ERROR,22,The new size is too small for the drive.\n"},
        {{"-g", path}, "ERROR,27,The file system could not be resized.\n"},
    };
    for (const auto& c : refusals) {
        // The digest covers the whole image, so even a header written back with a small change
        // would be noticed.
        const std::string before = file_digest(path);
        run_result r = vlfs_from_velmorad(dir, c.arguments);
        // "ERROR," is six characters long, so the number starts at 6 and stoi stops at the comma
        // behind it: the exit status must be the number in the message.
        EXPECT_EQ(r.status, std::stoi(c.error.substr(6))) << c.arguments[1];
        EXPECT_NE(r.err.find(c.error), std::string::npos) << c.arguments[1] << ": " << r.err;
        EXPECT_EQ(file_digest(path), before) << c.arguments[1] << " changed the volume";
    }

    // Shrink to 12 MiB, cut the image as the partition is cut, grow it back.
    run_result shrink = vlfs_from_velmorad(dir, {"-r", "12582912", path});
    EXPECT_EQ(shrink.status, 0) << shrink.err;
    EXPECT_NE(shrink.out.find("RSZ,PROGRESS,DONE\n"), std::string::npos) << shrink.out;
    // Only after the shrink may the image be cut; the last 4 MiB belong to the volume until then.
    // 12 << 20 is the 12582912 asked for above.
    ASSERT_EQ(::truncate(path.c_str(), 12 << 20), 0);
    // The first pass examines the shrunk volume, the second grows it and examines it again, each
    // time with the independent checker and the file's contents.
    for (const bool grown : {false, true}) {
        if (grown) {
            // Twenty MiB is more than the volume had at first, so growing has to go past the old
            // end and not just take back what was cut off.
            ASSERT_EQ(::truncate(path.c_str(), 20 << 20), 0);
            run_result grow = vlfs_from_velmorad(dir, {"-g", path});
            EXPECT_EQ(grow.status, 0) << grow.err;
            EXPECT_NE(grow.out.find("RSZ,PROGRESS,DONE\n"), std::string::npos) << grow.out;
        }
        run_result check = run({hfs_test::hfsplus_check(), "check", path});
        EXPECT_EQ(check.status, 0) << (grown ? "grown" : "shrunk") << ":\n" << check.out;
        // Shifting by 20 gives bytes and back by 12 gives blocks of 4096: 12 MiB is 3072 blocks
        // and 20 MiB is 5120.
        EXPECT_EQ(hfs_test::checker_info(path)["totalBlocks"], std::to_string((grown ? 20 : 12) << 20 >> 12));
        EXPECT_EQ(run({hfs_test::hfsplus_check(), "cat", path, "big.bin"}).out, contents);
    }

    // A volume that fails the quick check is not resized.
    put32(path, kFreeBlocks, get32(path, kTotalBlocks) + 1);
    const std::string damaged = file_digest(path);
    // The volume already fills its image, so a sound one would be refused with 27 as in the table.
    // Getting 22 instead shows that the quick check runs before the sizes are compared.
    run_result r = vlfs_from_velmorad(dir, {"-g", path});
    EXPECT_EQ(r.status, EINVAL);
    EXPECT_NE(r.err.find("ERROR,22,The file system needs repair."), std::string::npos) << r.err;
    EXPECT_EQ(file_digest(path), damaged);
}

}  // namespace
