// The formatter is judged by programs that share no code with it: the
// independent HFS+ checker, libfshfs (fshfsinfo), sleuthkit (fsstat, fls,
// icat) and libblkid.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "systools/newfs_hfs/hfs_format.h"

namespace {

using hfs_test::checker_info;
using hfs_test::hfsplus_check;
using hfs_test::run;
using hfs_test::scratch_dir;

constexpr std::uint64_t kMiB = 1 << 20;

// One row of the layout table. `label` becomes the last part of the generated test name, so it has
// to be unique and hold only letters, digits and underscores, as GoogleTest demands of such names.
struct volume_case {
    const char* label;
    std::uint64_t size;
    std::uint32_t block_size;  // 0: the default
    bool journaled;
    bool case_sensitive;
};

// GoogleTest prints a parameter through this operator when it reports a test. Without it the
// struct would be shown as a dump of its raw bytes.
std::ostream& operator<<(std::ostream& os, const volume_case& c) { return os << c.label; }

// Carries only the parameter. Each test body builds its own scratch directory and image, so the
// rows can run in any order and leave nothing behind for one another.
class FormattedVolume : public ::testing::TestWithParam<volume_case> {};

// Each row is run through both parameterized tests below. The ragged size is 24 MiB + 1536 bytes,
// which gives 6144 whole blocks of 4096 with 1536 bytes left over. The alternate header, 1024
// bytes before the end, therefore starts 512 bytes past the last whole block.
const volume_case kVolumes[] = {
    {"default_4MiB", 4 * kMiB, 0, false, false},
    {"journaled_512_blocks", 16 * kMiB, 512, true, false},
    {"hfsx_1024_blocks", 16 * kMiB, 1024, false, true},
    {"plain_2048_blocks", 8 * kMiB, 2048, false, false},
    // A size that is not a whole number of blocks: the alternate header sits
    // in the sectors after the last allocation block.
    {"hfsx_journaled_ragged_size", 24 * kMiB + 3 * 512, 4096, true, true},
    // Blocks larger than the catalog's nodes.
    {"journaled_16k_blocks", 64 * kMiB, 16384, true, false},
    {"hfsx_journaled_64k_blocks", 96 * kMiB, 65536, true, true},
};

// Formats an image, has the checker verify it, compares the reported fields with the request, then
// overwrites the free blocks and verifies again. The fields are read before the overwriting step,
// so they describe the volume exactly as the formatter left it.
TEST_P(FormattedVolume, PassesTheIndependentCheckAndReportsWhatWasAskedFor)
{
    const volume_case& c = GetParam();
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.volume_name = "Fixture Disk";
    options.block_size = c.block_size;
    options.journaled = c.journaled;
    options.case_sensitive = c.case_sensitive;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", c.size, options);
    // An empty path stands for an image that could not be made. The assertion ends the test here
    // because all later steps need the image.
    ASSERT_FALSE(image.empty());

    hfs_test::run_result check = run({hfsplus_check(), "check", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    // Status 0 is not enough: a checker that succeeds but still prints something fails the test
    // too.
    EXPECT_EQ(check.out, "");

    auto info = checker_info(image);
    // A row with block size 0 leaves the choice to the formatter, which takes 4096 for a device
    // this small. The 4 MiB row should then report 4194304 / 4096 = 1024 blocks.
    const std::uint32_t block_size = c.block_size != 0 ? c.block_size : 4096;
    EXPECT_EQ(info["signature"], c.case_sensitive ? "HX" : "H+");
    EXPECT_EQ(info["version"], c.case_sensitive ? "5" : "4");
    EXPECT_EQ(info["journaled"], c.journaled ? "true" : "false");
    EXPECT_EQ(info["blockSize"], std::to_string(block_size));
    // The volume fills the device.
    EXPECT_EQ(info["totalBlocks"], std::to_string(c.size / block_size));
    EXPECT_EQ(info["imageSize"], std::to_string(c.size));
    EXPECT_EQ(info["name"], "Fixture Disk");
    EXPECT_EQ(info["fileCount"], "0");
    EXPECT_EQ(info["folderCount"], "0");
    // Binary name order for HFSX, case folding otherwise.
    EXPECT_EQ(info["keyCompareType"], c.case_sensitive ? "188" : "207");
    EXPECT_NE(info["volumeID"], "0000000000000000");
    // The inequality above would also hold for an empty string. Requiring 16 hexadecimal digits,
    // the full 64 bits, rules that out.
    EXPECT_EQ(info["volumeID"].size(), 16u);

    // Every byte the volume needs lies in blocks the bitmap marks used:
    // random bytes over all the free ones change nothing.
    hfs_test::run_result scribble = run({hfsplus_check(), "scribble-free", image});
    // If the overwriting step failed, the second check would only repeat the first and prove
    // nothing, so the test stops here.
    ASSERT_EQ(scribble.status, 0) << scribble.out << scribble.err;
    check = run({hfsplus_check(), "check", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// Adds files to the fresh volume with the checker's own writer, then reads them back with
// sleuthkit. This shows that the empty trees and the bitmap can be built upon, which a check of an
// empty volume cannot show.
TEST_P(FormattedVolume, TakesFilesAndStaysConsistent)
{
    const volume_case& c = GetParam();
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.block_size = c.block_size;
    options.journaled = c.journaled;
    options.case_sensitive = c.case_sensitive;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", c.size, options);
    ASSERT_FALSE(image.empty());

    std::string small = hfs_test::make_random_image(dir, "small.bin", 1000);
    // 300000 bytes need several blocks in each layout: 586 blocks of 512 bytes, or 5 of 65536. The
    // 1000-byte file fits in one block except at 512, where it takes two.
    std::string large = hfs_test::make_random_image(dir, "large.bin", 300000);
    hfs_test::run_result add = run({hfsplus_check(), "addfiles", image, small, large});
    ASSERT_EQ(add.status, 0) << add.out << add.err;

    hfs_test::run_result check = run({hfsplus_check(), "check", image});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    hfs_test::run_result list = run({hfsplus_check(), "list", image});
    // Catalog order: by name.
    EXPECT_EQ(list.out, "f large.bin 300000\nf small.bin 1000\n");

    // sleuthkit finds the files and their bytes.
    hfs_test::run_result fls = run({"fls", image});
    ASSERT_EQ(fls.status, 0) << fls.err;
    // A line "r/r 17:\tlarge.bin".
    std::size_t at = fls.out.find(":\tlarge.bin");
    ASSERT_NE(at, std::string::npos) << fls.out;
    // Searches backwards from the colon for the space before the inode number. In "r/r
    // 17:\tlarge.bin" the colon is at 6 and the space at 3, so the substring starts at 4, is 6 - 3
    // - 1 = 2 characters long and yields "17".
    std::size_t space = fls.out.rfind(' ', at);
    ASSERT_NE(space, std::string::npos);
    std::string inode = fls.out.substr(space + 1, at - space - 1);
    hfs_test::run_result icat = run({"icat", image, inode});
    ASSERT_EQ(icat.status, 0) << icat.err;
    std::vector<std::uint8_t> expected = hfs_test::read_bytes(large, 0, 300000);
    // Compared as a plain boolean, so a mismatch does not print 300000 bytes of binary data.
    // Building the string from a range keeps any zero bytes in the content.
    EXPECT_TRUE(icat.out == std::string(expected.begin(), expected.end()));
}

// The lambda replaces GoogleTest's numeric suffix with the row's label, giving names such as
// Layouts/FormattedVolume.TakesFilesAndStaysConsistent/default_4MiB.
INSTANTIATE_TEST_SUITE_P(Layouts, FormattedVolume, ::testing::ValuesIn(kVolumes),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(NewfsHfs, OtherReadersSeeTheNameAndIdentity)
{
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.volume_name = "Velmora Test";
    options.journaled = true;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", 12 * kMiB, options);
    ASSERT_FALSE(image.empty());

    auto blkid = hfs_test::blkid_probe(image);
    EXPECT_EQ(blkid["TYPE"], "hfsplus");
    EXPECT_EQ(blkid["LABEL"], "Velmora\\ Test");  // blkid's export format escapes the space
    auto info = checker_info(image);
    std::string uuid = info["uuid"];
    // The checker's UUID is lowered before it is compared with blkid's. The cast to unsigned char
    // is needed because std::tolower is undefined for negative values other than EOF.
    for (char& ch : uuid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(blkid["UUID"], uuid);
    // Guards the comparison above, which would also hold if both tools had reported nothing.
    EXPECT_FALSE(uuid.empty());

    hfs_test::run_result fshfs = run({"fshfsinfo", image});
    ASSERT_EQ(fshfs.status, 0) << fshfs.err;
    EXPECT_NE(fshfs.out.find("Name\t\t\t\t: Velmora Test\n"), std::string::npos) << fshfs.out;

    hfs_test::run_result fsstat = run({"fsstat", image});
    ASSERT_EQ(fsstat.status, 0) << fsstat.err;
    EXPECT_NE(fsstat.out.find("Volume Name: Velmora Test\n"), std::string::npos) << fsstat.out;
    EXPECT_NE(fsstat.out.find("Volume Identifier: " + info["volumeID"]), std::string::npos) << fsstat.out;
}

// Follows a mixed name through hfs_unicode_name to the disk. "Café " is gathered as one run and
// decomposed when U+2126 arrives; that character is then appended unchanged, since it lies between
// 0x2000 and 0x2FFF.
TEST(NewfsHfs, StoresNamesDecomposed)
{
    scratch_dir dir;
    newfs_hfs::format_options options;
    options.volume_name = "Caf\xC3\xA9 \xE2\x84\xA6";  // é composed, OHM SIGN
    std::string image = hfs_test::make_hfs_image(dir, "v.img", 4 * kMiB, options);
    ASSERT_FALSE(image.empty());
    // é is stored as e + COMBINING ACUTE; the Ohm sign lies in a range that
    // HFS+ keeps composed (plain NFD would turn it into GREEK OMEGA).
    const std::string stored = "Cafe\xCC\x81 \xE2\x84\xA6";
    EXPECT_EQ(checker_info(image)["name"], stored);
    hfs_test::run_result fshfs = run({"fshfsinfo", image});
    EXPECT_NE(fshfs.out.find(": " + stored + "\n"), std::string::npos) << fshfs.out;
}

TEST(NewfsHfs, EveryFormatGetsAFreshVolumeIdentifier)
{
    scratch_dir dir;
    std::string image = hfs_test::make_hfs_image(dir, "v.img", 4 * kMiB, {});
    ASSERT_FALSE(image.empty());
    std::string first = checker_info(image)["volumeID"];
    std::string error;
    // Formats the same image again with the same default options, so a repeated identifier could
    // not be excused by different input. The null layout pointer is allowed; the caller just gets
    // no summary.
    ASSERT_EQ(newfs_hfs::format_path(image, {}, nullptr, &error), 0) << error;
    std::string second = checker_info(image)["volumeID"];
    EXPECT_NE(first, second);
    EXPECT_FALSE(first.empty());
}

// A FAT boot sector starts at byte 0, while the HFS+ volume header starts at byte 1024. Writing
// the header alone would leave the old signature in place, so the formatter must also clear the
// space before it.
TEST(NewfsHfs, WipesTheSignatureOfAnEarlierFileSystem)
{
    scratch_dir dir;
    std::string image = hfs_test::make_random_image(dir, "v.img", 16 * kMiB);
    hfs_test::run_result mkfs = run({"mkfs.fat", "-F", "32", image});
    // A missing or failing mkfs.fat says nothing about the formatter, so the test is skipped, not
    // failed.
    if (mkfs.status != 0) GTEST_SKIP() << "mkfs.fat could not make the earlier file system: " << mkfs.err;
    // Proves there is an earlier signature to wipe; otherwise the checks after formatting could
    // pass without testing anything.
    ASSERT_EQ(hfs_test::blkid_probe(image)["TYPE"], "vfat");

    std::string error;
    ASSERT_EQ(newfs_hfs::format_path(image, {}, nullptr, &error), 0) << error;
    // blkid -p refuses an image that carries two signatures ("ambivalent").
    auto blkid = hfs_test::blkid_probe(image);
    EXPECT_EQ(blkid["TYPE"], "hfsplus");
    EXPECT_EQ(run({hfsplus_check(), "check", image}).status, 0);
}

TEST(NewfsHfs, RefusesWhatCannotHoldAVolume)
{
    struct refusal {
        const char* label;
        std::uint64_t size;
        std::uint32_t block_size;
        bool journaled;
    };
    // Each row breaks one condition. The smallest journal is 512 KiB, which alone would fill the
    // 512 KiB image; 256 is a power of two but lies below the minimum of 512.
    const refusal cases[] = {
        {"tiny image", 64 * 1024, 0, false},
        {"no room for the journal", 512 * 1024, 4096, true},
        {"block size not a power of two", 8 * kMiB, 3000, false},
        {"block size below a sector", 8 * kMiB, 256, false},
        {"empty image", 0, 0, false},
    };
    for (const refusal& r : cases) {
        SCOPED_TRACE(r.label);
        scratch_dir dir;
        // Random content makes a stray write show up. On a zero-filled image, zeros written before
        // the refusal would go unnoticed.
        std::string image = hfs_test::make_random_image(dir, "v.img", r.size);
        std::vector<std::uint8_t> before = hfs_test::read_bytes(image, 0, static_cast<std::size_t>(r.size));
        newfs_hfs::format_options options;
        options.block_size = r.block_size;
        options.journaled = r.journaled;
        std::string error;
        EXPECT_EQ(newfs_hfs::format_path(image, options, nullptr, &error), EINVAL);
        EXPECT_FALSE(error.empty());
        // Refused before anything was written.
        EXPECT_TRUE(hfs_test::read_bytes(image, 0, static_cast<std::size_t>(r.size)) == before);
    }
}

TEST(NewfsHfs, UnicodeNames)
{
    // `expected` is nullopt where the name must be refused. That differs from an empty string,
    // which is a valid result for an empty name.
    struct name_case {
        const char* label;
        std::string utf8;
        std::optional<std::u16string> expected;
    };
    // U+1F600 checks the surrogate pair: 0x1F600 - 0x10000 = 0xF600, whose upper bits 0x3D give
    // 0xD83D and whose lower ten bits 0x200 give 0xDE00. The row with two marks expects the dot
    // below before the circumflex, because canonical ordering sorts marks by combining class.
    const name_case cases[] = {
        {"ascii", "Backup", u"Backup"},
        {"precomposed accent", "\xC3\xA9t\xC3\xA9", std::u16string(u"e\u0301te\u0301")},
        {"two marks in canonical order", "\xE1\xBB\x87", std::u16string(u"e\u0323\u0302")},  // ệ
        {"hangul syllable", "\xED\x95\x9C", std::u16string(u"\u1112\u1161\u11AB")},        // 한
        {"kept composed: ohm sign", "\xE2\x84\xA6", std::u16string(u"\u2126")},
        {"kept composed: CJK compatibility", "\xEF\xA4\x80", std::u16string(u"\uF900")},
        {"outside the BMP", "\xF0\x9F\x98\x80", std::u16string(u"\U0001F600")},
        {"empty", "", std::u16string()},
        {"not UTF-8", "\xC3\x28", std::nullopt},
        {"control character", "a\nb", std::nullopt},
        {"255 units", std::string(255, 'x'), std::u16string(255, u'x')},
        {"256 units", std::string(256, 'x'), std::nullopt},
        // 200 characters that decompose to 400 units.
        {"too long once decomposed", [] {
             std::string s;
             // Composed, these would be 200 units and pass the limit of 255. The refusal shows
             // that length is counted after decomposition.
             for (int i = 0; i < 200; ++i) s += "\xC3\xA9";
             return s;
         }(), std::nullopt},
    };
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(newfs_hfs::hfs_unicode_name(c.utf8), c.expected);
    }
}

TEST(NewfsHfs, CommandLine)
{
    // The arguments exclude the program name, as main passes them. When `ok` is false the
    // remaining fields are placeholders and are not compared.
    struct line_case {
        std::vector<std::string> args;
        bool ok;
        bool journaled;
        bool case_sensitive;
        std::string name;
        std::uint32_t block_size;
        std::string device;
    };
    // Covers grouped flags, where the last one takes its value from the next argument ("-Jsb"
    // "512"), values attached to their flag ("-b4096"), and "--", after which a leading dash
    // belongs to the device name. Block size 0 means that none was given.
    const line_case cases[] = {
        // What velmorad passes for HFS+ and for case-sensitive HFS+.
        {{"-J", "-v", "Untitled", "/dev/sdz1"}, true, true, false, "Untitled", 0, "/dev/sdz1"},
        {{"-s", "-J", "-v", "My Disk", "/dev/sdz1"}, true, true, true, "My Disk", 0, "/dev/sdz1"},
        {{"-Jsb", "512", "img"}, true, true, true, "untitled", 512, "img"},
        {{"-b4096", "-vName", "img"}, true, false, false, "Name", 4096, "img"},
        {{"--", "-odd-name.img"}, true, false, false, "untitled", 0, "-odd-name.img"},
        {{"-J"}, false, false, false, "", 0, ""},
        {{"-x", "img"}, false, false, false, "", 0, ""},
        {{"-v"}, false, false, false, "", 0, ""},
        {{"-b", "4k", "img"}, false, false, false, "", 0, ""},
        {{"-b", "-512", "img"}, false, false, false, "", 0, ""},
        {{"a.img", "b.img"}, false, false, false, "", 0, ""},
    };
    for (const line_case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::string error;
        auto parsed = newfs_hfs::parse_command_line(c.args, &error);
        // Must come before the dereferences below, since reading an empty optional is undefined. A
        // failure here ends the whole test, not just this row.
        ASSERT_EQ(parsed.has_value(), c.ok) << error;
        if (!c.ok) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        EXPECT_EQ(parsed->options.journaled, c.journaled);
        EXPECT_EQ(parsed->options.case_sensitive, c.case_sensitive);
        EXPECT_EQ(parsed->options.volume_name, c.name);
        EXPECT_EQ(parsed->options.block_size, c.block_size);
        EXPECT_EQ(parsed->device, c.device);
    }
}

// Runs the built program, so it also covers what main adds: the exit status and the messages on
// standard error.
TEST(NewfsHfs, ProgramFormatsAnImageAndReportsFailures)
{
    scratch_dir dir;
    std::string image = hfs_test::make_random_image(dir, "v.img", 8 * kMiB);
    hfs_test::run_result r = run({hfs_test::newfs_hfs_program(), "-s", "-J", "-v", "Case Disk", image});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run({hfsplus_check(), "check", image}).status, 0);
    auto info = checker_info(image);
    EXPECT_EQ(info["signature"], "HX");
    EXPECT_EQ(info["journaled"], "true");
    EXPECT_EQ(info["name"], "Case Disk");

    hfs_test::run_result usage = run({hfs_test::newfs_hfs_program(), "-q", image});
    EXPECT_EQ(usage.status, 64);
    EXPECT_NE(usage.err.find("usage: newfs_hfs"), std::string::npos);

    hfs_test::run_result missing = run({hfs_test::newfs_hfs_program(), dir.file("absent.img")});
    // main returns the errno value as its exit status, so a path that was never created comes back
    // as ENOENT.
    EXPECT_EQ(missing.status, ENOENT);
    EXPECT_NE(missing.err.find("absent.img"), std::string::npos);
}

} // namespace
