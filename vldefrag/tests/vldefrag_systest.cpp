// The program on volumes written by the independent checker, by newfs_hfs
// with a writer of overflow extents, and by xorriso, checked against what
// sleuthkit (fls, istat, blkls) and the checker say of the same volumes;
// damaged volumes and the command line.
#include "hfsvolume/tests/support/hfs_volume_support.h"
#include "base/byte_units.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "vldefrag/tests/support/defrag_fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

using namespace defrag_test;

namespace {

using KT::kMiB;

// Tests that compare with sleuthkit skip themselves when this is false, so a machine without the
// tools reports skips and not failures.
bool has_tools()
{
    return !velmora_test::command_output("command -v istat fls blkls").empty();
}

// A volume of fragmented files: three in four interleaved extents each,
// then one in a single extent and an empty one.
struct fragmented_volume {
    hfs_test::scratch_dir dir;
    std::string image;
    // The interleaved files are added in one call, since the checker can only interleave files it
    // writes together. Many tests rest on this exact content: five files in the root folder, of
    // which alpha, Beta and gamma are fragmented, single has one extent and empty has none. Adding
    // or renaming a file here changes counts and orders expected further down.
    explicit fragmented_volume(const newfs_hfs::format_options& options = {}, std::uint64_t size = 4 * kMiB)
    {
        image = hfs_test::make_hfs_image(dir, "frag.img", size, options);
        add_files(image, 4,
                  {host_file(dir, "alpha", 25000), host_file(dir, "Beta", 45000), host_file(dir, "gamma", 65000)});
        add_files(image, 0, {host_file(dir, "single", 30000), host_file(dir, "empty", 0)});
    }
};

// Run on fixtures before the program sees them, so that a badly made volume shows up as such and
// is not mistaken for a wrong answer of the program.
void expect_checker_clean(const std::string& image)
{
    const hfs_test::run_result r = hfs_test::run({hfs_test::hfsplus_check(), "check", image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}

std::vector<std::string> with_prefix(const std::string& output, const std::string& prefix)
{
    std::vector<std::string> out;
    // With position 0, rfind can match only at the start of the line, so a file name that holds
    // the prefix further along does not count.
    for (const std::string& line : lines_of(output))
        if (line.rfind(prefix, 0) == 0) out.push_back(line);
    return out;
}

// Files of a SCAN against fls and istat: the same files, and each file's
// blocks in the same runs.
void expect_scan_matches_sleuthkit(const hfs_test::scratch_dir& dir, const std::string& image)
{
    // QUIT writes no line of its own, which is why the last line of the output must still be the
    // scan's done line.
    const std::string out = run_vldefrag(dir, {image}, "SCAN\nQUIT\n");
    ASSERT_EQ(lines_of(out).front(), "READY") << out;
    EXPECT_EQ(with_prefix(out, "SCAN,START").size(), 1u);
    EXPECT_EQ(lines_of(out).back(), "SCAN,DONE") << out;
    EXPECT_TRUE(with_prefix(out, "SCAN,ERROR").empty()) << out;
    const std::vector<file_line> scanned = file_lines(out, "SCAN");
    const std::map<std::uint32_t, std::string> files = fls_files(image);
    // The loop below walks only what the scan listed; comparing the counts first catches files
    // that the scan left out.
    ASSERT_EQ(scanned.size(), files.size()) << out;
    for (const file_line& f : scanned) {
        ASSERT_TRUE(files.count(f.id)) << f.id;
        const std::string& path = files.at(f.id);
        // For "Sub/Inner" the slash is at 3 and the name starts at 4. A root file has no slash,
        // and npos + 1 wraps to 0, which keeps the whole path.
        EXPECT_EQ(f.name, path.substr(path.rfind('/') + 1)) << f.id;
        // istat shows runs, not extents, so adjacent extents are joined before the comparison:
        // 10+4 followed by 14+2 compares as 10+6.
        EXPECT_EQ(runs_of(f.extents), istat_runs(image, f.id)) << f.name;
    }
}

TEST(ScanTask, FragmentedFilesMatchSleuthkitAndTheChecker)
{
    if (!has_tools()) GTEST_SKIP() << "sleuthkit is not installed";
    fragmented_volume v;
    expect_checker_clean(v.image);
    expect_scan_matches_sleuthkit(v.dir, v.image);

    const std::vector<file_line> scanned = file_lines(run_vldefrag(v.dir, {v.image}, "SCAN\n"), "SCAN");
    const std::map<std::string, int> counts = checker_extent_counts(v.image);
    // Here the extents are counted as the scan wrote them, without joining. This covers what the
    // comparison with sleuthkit cannot see, namely whether two adjacent extents were reported as
    // two.
    for (const file_line& f : scanned) {
        ASSERT_TRUE(counts.count(f.name)) << f.name;
        EXPECT_EQ(static_cast<int>(f.extents.size()), counts.at(f.name)) << f.name;
        // 2 is the ID of the root folder on HFS Plus, where the fixture puts all its files.
        EXPECT_EQ(f.parent, 2u);
    }
    const auto info = hfs_test::checker_info(v.image);
    EXPECT_EQ(std::to_string(scanned.size()), info.at("fileCount"));
}

TEST(ScanTask, OptionsFullPathsAndFragmentedOnly)
{
    fragmented_volume v;
    // The first command also checks that lower case and surrounding or repeated blanks are
    // accepted.
    const std::string out = run_vldefrag(v.dir, {v.image}, "  scan   --full-paths  \nSCAN --frag-only\nSCAN -x\n");
    const std::vector<std::string> lines = lines_of(out);
    // The lines of all three scans arrive in one list in the order of the commands: indexes 0 to 4
    // belong to the first, 5 to 7 to the second and 8 to 12 to the third.
    std::vector<file_line> full = file_lines(out, "SCAN");
    // Three scans: all five files with paths, then three fragmented, then
    // all five with names and an error for the unknown option.
    ASSERT_EQ(full.size(), 5u + 3u + 5u) << out;
    for (int i = 0; i < 5; ++i) EXPECT_EQ(full[i].name.front(), '/') << full[i].name;
    // A set, because only the choice of files matters here and not their order. The files single
    // and empty must be missing, having one extent and none.
    std::set<std::string> fragmented;
    for (int i = 5; i < 8; ++i) fragmented.insert(full[i].name);
    EXPECT_EQ(fragmented, (std::set<std::string>{"alpha", "Beta", "gamma"}));
    // An unknown option is reported but does not stop the scan: the third command still lists five
    // files and ends with its own done line.
    EXPECT_EQ(with_prefix(out, "SCAN,ERROR,"), (std::vector<std::string>{"SCAN,ERROR,Unknown option: -x"}));
    EXPECT_EQ(with_prefix(out, "SCAN,DONE").size(), 3u);
}

TEST(FragInfoTask, CountsAgreeWithSleuthkitsBlockLists)
{
    if (!has_tools()) GTEST_SKIP() << "sleuthkit is not installed";
    struct variant {
        const char* name;
        std::uint32_t block_size;
        // The volume header ends at byte 1536 (1024 + 512). That fits in block 0 when blocks have
        // 4096 bytes, so data starts at 1; with 512-byte blocks it fills blocks 0 to 2, so data
        // starts at 3.
        std::uint32_t first_data_block;
    } variants[] = {{"4096", 4096, 1}, {"512", 512, 3}};
    for (const variant& var : variants) {
        SCOPED_TRACE(var.name);
        newfs_hfs::format_options options;
        options.block_size = var.block_size;
        fragmented_volume v(options, 4 * kMiB);
        expect_checker_clean(v.image);
        std::uint64_t fragmented = 0;
        std::uint64_t total = 0;
        for (const auto& [inode, path] : fls_files(v.image)) {
            std::uint64_t blocks = 0;
            int counted = 0;
            for (const extent& e : istat_runs(v.image, inode)) {
                // Widened to 64 bits before adding, so that the end of a run cannot wrap.
                const std::uint64_t end = std::uint64_t{e.start} + e.count;
                // Blocks in front of the first data block are not counted. With a first data block
                // of 3, a run of 4 blocks at 2 ends at 6 and adds 6 - 3 = 3 blocks, while a run
                // that ends at 3 or earlier is neither added nor counted as a fragment.
                if (end <= var.first_data_block) continue;
                blocks += end - std::max<std::uint64_t>(e.start, var.first_data_block);
                ++counted;
            }
            total += blocks;
            // A file in more than one run adds all its blocks to the fragmented sum, not just
            // those outside its first run.
            if (counted > 1) fragmented += blocks;
        }
        // Shows that the fixture really is fragmented, and keeps the division below from having a
        // total of zero.
        ASSERT_GT(fragmented, 0u);
        const std::string out = run_vldefrag(v.dir, {v.image}, "FRAGINFO\nFRAGINFO now\n");
        // The percentage is cut, not rounded. With 4096-byte blocks the file sizes come to 7, 11
        // and 16 fragmented blocks and 8 for single: 34 of 42, which is 80.95 and is written as
        // 80. The second command shows that a stray word gives an error line in place of the
        // figures, still between start and done lines.
        const std::vector<std::string> expected = {
            "READY",
            "FRAGINFO,START",
            "FRAGINFO," + std::to_string(fragmented) + "," + std::to_string(total) + "," +
                std::to_string(fragmented * 100 / total),
            "FRAGINFO,DONE",
            "FRAGINFO,START",
            "FRAGINFO,ERROR,Unknown option: now",
            "FRAGINFO,DONE"};
        EXPECT_EQ(lines_of(out), expected);
    }
}

TEST(FragInfoTask, AVolumeWithoutFileBlocksIsZeroPercent)
{
    hfs_test::scratch_dir dir;
    const std::string image = hfs_test::make_hfs_image(dir, "empty.img", 2 * kMiB, {});
    // An empty file is in the catalog but owns no blocks, so the total is zero and the percentage
    // has no divisor; the expected answer is then 0.
    add_files(image, 0, {host_file(dir, "nothing", 0)});
    EXPECT_EQ(with_prefix(run_vldefrag(dir, {image}, "FRAGINFO\n"), "FRAGINFO,"),
              (std::vector<std::string>{"FRAGINFO,START", "FRAGINFO,0,0,0", "FRAGINFO,DONE"}));
}

// The scaled bitmap as the task defines it, from sleuthkit's allocation
// list: a group's bit is set when at least half its blocks are used.
std::string expected_hex(const std::vector<bool>& used, std::uint32_t total, std::uint32_t scale, std::uint32_t masked)
{
    std::vector<bool> bits;
    // A total of 1021 blocks gives 1024 here. The padding bits past the last block take part in
    // the last group and count as free, since the list of used blocks does not reach them.
    const std::uint32_t walked = (total + 7) / 8 * 8;  // whole bytes of the bitmap
    for (std::uint32_t g = 0; g < walked; g += scale) {
        // Each used block adds one and each free block takes one away, so a sum of zero is an even
        // split. Two used and two free blocks therefore still set the bit.
        int sum = 0;
        // The upper bound is capped because the last group may be shorter than the scale. Blocks
        // below `masked` count as used whatever the list says.
        for (std::uint32_t b = g; b < std::min(g + scale, walked); ++b)
            sum += (b < masked || (b < used.size() && used[b])) ? 1 : -1;
        bits.push_back(sum >= 0);
    }
    std::string hex;
    for (std::size_t i = 0; i < bits.size(); i += 4) {
        unsigned d = 0;
        // The first group goes into the highest bit of a digit: groups 1, 0, 1, 1 make 1011, the
        // digit B. Places after the last group are filled with zeros.
        for (std::size_t k = 0; k < 4; ++k) d = d << 1 | (i + k < bits.size() && bits[i + k] ? 1 : 0);
        hex.push_back("0123456789ABCDEF"[d]);
    }
    // The task writes whole bytes, two digits each. Three groups 1, 1, 0 give the digit C, which
    // is completed to C0.
    if (hex.size() % 2) hex.push_back('0');
    return hex;
}

TEST(BitmapTask, ScaledBitmapFirstFreeAndLastUsedAgreeWithSleuthkit)
{
    if (!has_tools()) GTEST_SKIP() << "sleuthkit is not installed";
    struct variant {
        std::uint32_t block_size;
        std::uint64_t size;
        std::uint32_t first_data_block;
    } variants[] = {{4096, 8 * kMiB, 1}, {512, 4 * kMiB, 3}};
    for (const variant& var : variants) {
        newfs_hfs::format_options options;
        options.block_size = var.block_size;
        fragmented_volume v(options, var.size);
        const std::vector<bool> used = blkls_allocation(v.image);
        const std::uint32_t total = static_cast<std::uint32_t>(var.size / var.block_size);
        // Must hold before the loops below, which index the list with block numbers up to the
        // total.
        ASSERT_EQ(used.size(), total);
        // This value stands for "no free block" and is also what the program writes for a full
        // volume, so the loop can use it as its "not found yet" mark.
        std::uint32_t first_free = 4294967295u;
        std::uint32_t last_used = 0;
        // The last 1024 bytes of a volume hold the alternate volume header and a reserved sector,
        // so those blocks are in use on an otherwise empty volume too. They are left out of the
        // last used block: two blocks of 512 bytes, or the single last block of 4096.
        const std::uint32_t bound = var.block_size <= 512 ? total - 2 : total - 1;
        for (std::uint32_t b = 0; b < total; ++b) {
            if (!used[b] && first_free == 4294967295u) first_free = b;
            if (used[b] && b < bound) last_used = b;
        }
        // Scale 1 is the plain bitmap, 3 makes groups that cross byte boundaries, 64 covers whole
        // bytes, and 1000000 exceeds both volumes, so that one group holds everything.
        for (std::uint32_t scale : {1u, 3u, 64u, 1000000u}) {
            for (bool mask : {false, true}) {
                SCOPED_TRACE(std::to_string(var.block_size) + " scale " + std::to_string(scale) + (mask ? " -m" : ""));
                const std::string command = std::string("BITMAP ") + (mask ? "-m " : "") + std::to_string(scale) + "\n";
                const std::string out = run_vldefrag(v.dir, {v.image}, command);
                std::string data;
                for (const std::string& line : with_prefix(out, "BITMAP,DATA,")) {
                    // "BITMAP,DATA," has 12 characters; what follows are the digits. A line may
                    // carry at most 4096 of them, and an even number, so that no byte is divided
                    // between two lines.
                    EXPECT_LE(line.size() - 12, 4096u);
                    EXPECT_EQ((line.size() - 12) % 2, 0u);
                    data += line.substr(12);
                }
                // Both divisions round up. For 2048 blocks at scale 3 there are 683 groups, which
                // need 86 bytes and thus 172 digits.
                const std::uint64_t length = ((std::uint64_t{total} + scale - 1) / scale + 7) / 8;
                EXPECT_EQ(with_prefix(out, "BITMAP,LENGTH,"),
                          (std::vector<std::string>{"BITMAP,LENGTH," + std::to_string(length)}));
                EXPECT_EQ(data.size(), 2 * length);
                EXPECT_EQ(data, expected_hex(used, total, scale, mask ? var.first_data_block : 0));
                // Computed once per volume outside the loops over scale and mask: neither the
                // scale nor -m may change the first free or the last used block.
                EXPECT_EQ(with_prefix(out, "BITMAP,FIRSTUNUSEDBLOCK,"),
                          (std::vector<std::string>{"BITMAP,FIRSTUNUSEDBLOCK," + std::to_string(first_free)}));
                EXPECT_EQ(with_prefix(out, "BITMAP,LASTUSEDBLOCK,"),
                          (std::vector<std::string>{"BITMAP,LASTUSEDBLOCK," + std::to_string(last_used)}));
            }
        }
    }
}

TEST(BitmapTask, ArgumentErrors)
{
    fragmented_volume v;
    struct row {
        const char* command;
        const char* error;
    } rows[] = {
        {"BITMAP", "Scale argument is required."},
        {"BITMAP -m", "Scale argument is required."},
        {"BITMAP 0", "0 is not a positive integer."},
        {"BITMAP x4", "x4 is not a positive integer."},
        {"BITMAP 4 8", "Unknown option: 8"},
    };
    // The full output is compared, which also shows that a refused command writes no length or
    // data lines.
    for (const row& r : rows) {
        const std::string out = run_vldefrag(v.dir, {v.image}, std::string(r.command) + "\n");
        EXPECT_EQ(lines_of(out), (std::vector<std::string>{"READY", "BITMAP,START", std::string("BITMAP,ERROR,") + r.error,
                                                          "BITMAP,DONE"}))
            << r.command;
    }
    // Digits at the start are enough: "4abc" is taken as a scale, while "x4" above is refused
    // because it begins with a letter.
    EXPECT_EQ(with_prefix(run_vldefrag(v.dir, {v.image}, "BITMAP 4abc\n"), "BITMAP,LENGTH,").size(), 1u);
}

TEST(BitmapTask, AFullVolumeHasNoFirstFreeBlockPastItsEnd)
{
    // xorriso's volume is full and its block count is no multiple of 8: the
    // clear padding bits after the last block are no free blocks.
    hfs_test::scratch_dir dir;
    std::string why;
    const std::string image = hfs_volume_test::make_xorriso_volume(dir, "Full", &why);
    if (image.empty()) GTEST_SKIP() << why;
    const std::string out = run_vldefrag(dir, {image}, "BITMAP 1\n");
    EXPECT_TRUE(with_prefix(out, "BITMAP,ERROR").empty()) << out;
    const auto info = hfs_test::checker_info(image);
    // The case is only present when no block is free and the last bitmap byte has padding bits, so
    // a volume of another shape skips the test and does not fail it.
    if (info.at("freeBlocks") != "0" || std::stoul(info.at("totalBlocks")) % 8 == 0)
        GTEST_SKIP() << "this xorriso leaves free blocks";
    EXPECT_EQ(with_prefix(out, "BITMAP,FIRSTUNUSEDBLOCK,"),
              (std::vector<std::string>{"BITMAP,FIRSTUNUSEDBLOCK,4294967295"}));
}

TEST(MapTask, EntriesByIdAndPathAgreeWithSleuthkit)
{
    if (!has_tools()) GTEST_SKIP() << "sleuthkit is not installed";
    fragmented_volume v;
    const std::map<std::uint32_t, std::string> files = fls_files(v.image);
    // Asks for the root folder and then for each file twice, by ID and by path, all in one
    // command. The answers must come in the order of the options.
    std::string command = "MAP -i 2";
    for (const auto& [inode, path] : files) command += " -i " + std::to_string(inode) + " --path /" + path;
    const std::string out = run_vldefrag(v.dir, {v.image}, command + "\n");
    // The root folder has ID 2 and parent 1, and its path is written as an empty string.
    EXPECT_EQ(with_prefix(out, "MAP,DIR,"), (std::vector<std::string>{"MAP,DIR,1,2,"}));
    const std::vector<file_line> mapped = file_lines(out, "MAP");
    ASSERT_EQ(mapped.size(), 2 * files.size()) << out;
    std::size_t i = 0;
    for (const auto& [inode, path] : files) {
        // Each file takes up two neighbouring entries, one per way of asking, and both must be
        // alike. The index moves on in the inner loop, so it stays in step with the map's order by
        // inode, which is the order the command was built in.
        for (int twice = 0; twice < 2; ++twice, ++i) {
            EXPECT_EQ(mapped[i].id, inode);
            EXPECT_EQ(mapped[i].name, "/" + path);
            EXPECT_EQ(runs_of(mapped[i].extents), istat_runs(v.image, inode)) << path;
        }
    }
    EXPECT_TRUE(with_prefix(out, "MAP,ERROR").empty()) << out;
}

TEST(MapTask, OptionErrors)
{
    fragmented_volume v;
    struct row {
        const char* command;
        std::vector<std::string> lines;  // between START and DONE
    } rows[] = {
        {"MAP", {"MAP,ERROR,No options specified."}},
        {"MAP -i 0", {"MAP,ERROR,0 is not a valid CNID."}},
        {"MAP -i -5", {"MAP,ERROR,-5 is not a valid CNID."}},
        {"MAP -i 4294967296", {"MAP,ERROR,4294967296 is not a valid CNID."}},
        {"MAP -i 4294967295", {"MAP,ERROR,Lookup failed for CNID 4294967295."}},
        {"MAP -i", {"MAP,ERROR,Option -i requires an argument."}},
        {"MAP --path /no,such", {"MAP,ERROR,Lookup failed for path /no\\,such."}},
        {"MAP -p /alpha/more", {"MAP,ERROR,Lookup failed for path /alpha/more."}},
        {"MAP -p /", {"MAP,ERROR,Lookup failed for path /."}},
    };
    // 4294967296 does not fit in 32 bits and is refused as a number, whereas 4294967295 is a
    // well-formed ID that fails only in the lookup. The comma of "/no,such" comes back with a
    // backslash so that it does not begin a new field.
    for (const row& r : rows) {
        std::vector<std::string> expected = {"READY", "MAP,START"};
        expected.insert(expected.end(), r.lines.begin(), r.lines.end());
        expected.push_back("MAP,DONE");
        EXPECT_EQ(lines_of(run_vldefrag(v.dir, {v.image}, std::string(r.command) + "\n")), expected) << r.command;
    }
    // An unknown word between two entries: both are written, then the error.
    const std::string out = run_vldefrag(v.dir, {v.image}, "MAP -i 2 bogus -i 16abc\n");
    const std::vector<std::string> lines = lines_of(out);
    // The six lines are ready, start, the folder, the file, the error and done; the fixed indexes
    // below rely on this.
    ASSERT_EQ(lines.size(), 6u) << out;
    EXPECT_EQ(lines[2], "MAP,DIR,1,2,");
    // "16abc" is read as 16, as with the scale of BITMAP. 16 is the first ID that HFS Plus gives
    // to user files, so the fixture is sure to have it.
    EXPECT_EQ(file_lines(out, "MAP").at(0).id, 16u);
    EXPECT_EQ(lines[4], "MAP,ERROR,Unknown option: bogus");
}

TEST(MapTask, DatesAfter2038DoNotWrap)
{
    if (!has_tools()) GTEST_SKIP() << "sleuthkit is not installed";
    fragmented_volume v;
    const std::uint64_t record = file_record_offset(v.image, "alpha");
    ASSERT_NE(record, 0u);
    // createDate 2040-02-06, contentModDate 2106-02-07 (the largest date).
    hfs_test::write_bytes(v.image, record + 12, {0xFF, 0xFF, 0xFF, 0xF0, 0xFF, 0xFF, 0xFF, 0xFF});
    const std::string out = run_vldefrag(v.dir, {v.image}, "MAP -p /alpha\nSCAN\n");
    for (const char* task : {"MAP", "SCAN"}) {
        std::vector<file_line> lines = file_lines(out, task);
        // MAP writes the path "/alpha" and SCAN the bare name, so the search looks for the name
        // inside the field.
        auto it = std::find_if(lines.begin(), lines.end(), [](const file_line& l) { return l.name.find("alpha") != std::string::npos; });
        ASSERT_NE(it, lines.end()) << task;
        // HFS Plus counts seconds from 1904, and 2082844800 of them lie before 1970. The result,
        // 2212122480, is above 2147483647 and would turn negative if it passed through a signed
        // 32-bit value.
        EXPECT_EQ(it->dates[0], 4294967280LL - 2082844800LL) << task;
        EXPECT_EQ(it->dates[1], 4294967295LL - 2082844800LL) << task;
    }
    // sleuthkit reads the same instant.
    const std::string istat = velmora_test::command_output("istat -f hfs '" + v.image + "' " +
                                                           std::to_string(file_lines(out, "MAP").at(0).id));
    EXPECT_NE(istat.find("Created:\t2040-02-06"), std::string::npos) << istat;
}

TEST(Catalog, NameOrderAndLookupsOnXorrisoVolumes)
{
    if (!has_tools()) GTEST_SKIP() << "sleuthkit is not installed";
    hfs_test::scratch_dir dir;
    std::string why;
    // Chosen to mix letter cases, a character that gets decomposed, the comma and backslash that
    // the output escapes, an underscore, and files in nested folders.
    const std::vector<std::string> names = {"banana", "Apple", "apple2", "Zeta", "zeta3", "\xC3\x89mile", "a,b",
                                            "_x",     "back\\slash", "Sub/Inner", "Sub/deeper/Leaf"};
    const std::string image = hfs_volume_test::make_xorriso_volume(dir, "Names", &why, names);
    if (image.empty()) GTEST_SKIP() << why;
    expect_scan_matches_sleuthkit(dir, image);

    // Catalog order (the order SCAN writes the root's files in) is the
    // case-insensitive order: the order fls reads them in as well.
    const std::string out = run_vldefrag(dir, {image}, "SCAN -f\n");
    std::vector<std::string> root;
    for (const file_line& f : file_lines(out, "SCAN"))
        if (f.parent == 2) root.push_back(f.name);
    // The underscore (0x5F) comes first because letters are compared in lower case, from 0x61 on;
    // folded to upper case they would start at 0x41 and precede it. The accented name was given as
    // one character and is stored as E followed by a combining accent.
    EXPECT_EQ(root, (std::vector<std::string>{"/_x", "/a,b", "/Apple", "/apple2", "/back\\slash", "/banana",
                                              "/data.bin", "/E\xCC\x81mile", "/Zeta", "/zeta3"}));

    // Folded lookups: any letter case finds the file; nested paths work.
    const std::string mapped =
        run_vldefrag(dir, {image}, "MAP -p /APPLE -p /sub/DEEPER/leaf -p /ZETA3 -p /Sub -p /a,b\n");
    std::vector<std::string> paths;
    for (const file_line& f : file_lines(mapped, "MAP")) paths.push_back(f.name);
    // The paths come back in the spelling stored in the catalog, not as typed. "/Sub" is missing
    // here because a folder is written on a DIR line, checked next.
    EXPECT_EQ(paths, (std::vector<std::string>{"/Apple", "/Sub/deeper/Leaf", "/zeta3", "/a,b"})) << mapped;
    ASSERT_EQ(with_prefix(mapped, "MAP,DIR,").size(), 1u) << mapped;
    // The fields are the task, the kind, the parent, the ID and the path, so the path has index 4.
    EXPECT_EQ(fields_of(with_prefix(mapped, "MAP,DIR,")[0])[4], "/Sub");
}

TEST(Catalog, HFSXComparesNamesBinary)
{
    for (bool hfsx : {false, true}) {
        SCOPED_TRACE(hfsx ? "HFSX" : "HFS+");
        newfs_hfs::format_options options;
        options.case_sensitive = hfsx;
        hfs_test::scratch_dir dir;
        const std::string image = hfs_test::make_hfs_image(dir, "c.img", 4 * kMiB, options);
        add_files(image, 0, {host_file(dir, "Readme", 3000), host_file(dir, "apple", 100), host_file(dir, "Zoo", 100)});
        expect_checker_clean(image);
        // "/README" tells the two formats apart: it finds Readme where case is ignored and fails
        // where names are compared binary. That gives two file lines and no error, or one of each.
        const std::string out = run_vldefrag(dir, {image}, "MAP -p /Readme\nMAP -p /README\nSCAN\n");
        EXPECT_EQ(file_lines(out, "MAP").size(), hfsx ? 1u : 2u) << out;
        EXPECT_EQ(with_prefix(out, "MAP,ERROR,").size(), hfsx ? 1u : 0u) << out;
        std::vector<std::string> order;
        for (const file_line& f : file_lines(out, "SCAN")) order.push_back(f.name);
        // In binary order capitals come before small letters: R (0x52), Z (0x5A), a (0x61). With
        // case ignored the order is a, r, z.
        EXPECT_EQ(order, hfsx ? (std::vector<std::string>{"Readme", "Zoo", "apple"})
                              : (std::vector<std::string>{"apple", "Readme", "Zoo"}));
    }
}

TEST(ScanTask, FilesWithMoreThanEightExtentsReadTheOverflowFile)
{
    if (!has_tools()) GTEST_SKIP() << "sleuthkit is not installed";
    fragmented_volume v;
    // Eight extents are what a catalog record can hold, so big now fills its record, which
    // add_overflow_extents requires. The second file is there to be interleaved with it.
    add_files(v.image, 8, {host_file(v.dir, "big", 40000), host_file(v.dir, "other", 40000)});
    add_overflow_extents(v.image, "big", 3);
    expect_checker_clean(v.image);
    // Confirms through the checker that the fixture has 8 + 3 extents before the program is asked
    // about it.
    EXPECT_EQ(checker_extent_counts(v.image).at("big"), 11);
    expect_scan_matches_sleuthkit(v.dir, v.image);
    const std::string out = run_vldefrag(v.dir, {v.image}, "SCAN\nMAP -p /big\nFRAGINFO\n");
    for (const char* task : {"SCAN", "MAP"}) {
        std::vector<file_line> lines = file_lines(out, task);
        auto big = std::find_if(lines.begin(), lines.end(), [](const file_line& l) { return l.name.find("big") != std::string::npos; });
        ASSERT_NE(big, lines.end());
        EXPECT_EQ(big->extents.size(), 11u) << task;
    }
    // FRAGINFO has to follow the overflow records as well, since it needs the extents of each
    // file.
    EXPECT_TRUE(with_prefix(out, "FRAGINFO,ERROR").empty()) << out;
}

TEST(ScanTask, NamesCannotInjectRecords)
{
    fragmented_volume v;
    // The text after the newline has the form of a complete file line. Written unescaped, it would
    // be read as a file of its own, and the scan would seem to list seven files.
    const std::string name = "evil\nSCAN,FILE,1,2,x,0,0,0,00000000,00000000\rend,\\";
    add_files(v.image, 0, {host_file(v.dir, name, 100)});
    const std::string out = run_vldefrag(v.dir, {v.image}, "SCAN\nMAP -p /alpha\n");
    const std::vector<file_line> lines = file_lines(out, "SCAN");
    ASSERT_EQ(lines.size(), 6u) << out;   // five files and the one with the odd name, no more
    int odd = 0;
    for (const std::string& line : with_prefix(out, "SCAN,FILE,")) {
        if (line.find("evil") == std::string::npos) continue;
        ++odd;
        // Line feed and carriage return appear as \x0A and \x0D, while commas and backslashes get
        // a backslash in front, so the name stays one field of one line.
        EXPECT_NE(line.find("evil\\x0ASCAN\\,FILE\\,1\\,2\\,x\\,0\\,0\\,0\\,00000000\\,00000000\\x0Dend\\,\\\\"),
                  std::string::npos)
            << line;
    }
    EXPECT_EQ(odd, 1);
}

// --- damaged volumes ---------------------------------------------------------------------

struct damage {
    const char* what;
    // Patches the given image in place; the loop below hands it a fresh copy each time.
    std::function<void(const std::string& image)> apply;
    std::vector<std::string> expected;  // the whole output
};

// HFS Plus stores numbers with the highest byte first: 1000 becomes 00 00 03 E8.
std::vector<std::uint8_t> be32v(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

TEST(DamagedVolumes, EndWithErrorLinesNeverACrash)
{
    // Finds the catalog's first byte from the volume header: the block size is at 40 and the start
    // of the catalog's first extent at 288 (the fork at 272, its extents 16 further on). With
    // blocks of 4096 bytes, a start of 10 gives byte 40960.
    const auto catalog_at = [](const std::string& image) {
        const auto header = hfs_test::read_bytes(image, 1024, 512);
        const std::uint32_t bs = header[40] << 24 | header[41] << 16 | header[42] << 8 | header[43];
        const std::uint32_t start = header[288] << 24 | header[289] << 16 | header[290] << 8 | header[291];
        return std::uint64_t{start} * bs;
    };
    // Offsets from 1024 are volume header fields. In the catalog, 14 skips the node descriptor,
    // behind which lie the node size at 18 and the node count at 22. 8192 is the start of node 1,
    // the leaf: its record count is at 10, and its last two bytes give the offset of its first
    // record. Header damage is found on opening, so READY never appears; leaf damage is met only
    // by the tasks, each of which reports it and finishes.
    const damage cases[] = {
        {"signature", [](const std::string& i) { hfs_test::write_bytes(i, 1024, {'X', 'Y'}); },
         {"ERROR,Unsupported volume format."}},
        {"version", [](const std::string& i) { hfs_test::write_bytes(i, 1026, {0, 5}); },
         {"ERROR,Unsupported volume format."}},
        {"not cleanly unmounted", [](const std::string& i) { hfs_test::write_bytes(i, 1028, {0, 0, 0, 0}); },
         {"ERROR,Volume is inconsistent."}},
        {"block size 0", [](const std::string& i) { hfs_test::write_bytes(i, 1024 + 40, {0, 0, 0, 0}); },
         {"ERROR,Volume is inconsistent."}},
        {"allocation file too small",
         [](const std::string& i) { hfs_test::write_bytes(i, 1024 + 112, {0, 0, 0, 0, 0, 0, 0, 1}); },
         {"ERROR,Allocation file is inconsistent."}},
        {"catalog node size 0",
         [&](const std::string& i) { hfs_test::write_bytes(i, catalog_at(i) + 14 + 18, {0, 0}); },
         {"ERROR,B-Tree header is inconsistent."}},
        {"catalog header node of another kind",
         [&](const std::string& i) { hfs_test::write_bytes(i, catalog_at(i) + 8, {0xFF}); },
         {"ERROR,B-Tree header is inconsistent."}},
        {"catalog node count beyond the file",
         [&](const std::string& i) { hfs_test::write_bytes(i, catalog_at(i) + 14 + 22, be32v(0x7FFFFFFF)); },
         {"ERROR,B-Tree header is inconsistent."}},
        {"scribbled catalog leaf: records beyond the node",
         [&](const std::string& i) { hfs_test::write_bytes(i, catalog_at(i) + 8192 + 10, {0xFF, 0xF0}); },
         {"READY", "SCAN,START", "SCAN,ERROR,Catalog file is inconsistent.", "SCAN,DONE", "FRAGINFO,START",
          "FRAGINFO,ERROR,Catalog file is inconsistent.", "FRAGINFO,DONE"}},
        {"scribbled catalog leaf: a record offset out of the node",
         [&](const std::string& i) { hfs_test::write_bytes(i, catalog_at(i) + 8192 + 8190, {0x7F, 0xFF}); },
         {"READY", "SCAN,START", "SCAN,ERROR,Catalog file is inconsistent.", "SCAN,DONE", "FRAGINFO,START",
          "FRAGINFO,ERROR,Catalog file is inconsistent.", "FRAGINFO,DONE"}},
    };
    hfs_test::scratch_dir dir;
    const std::string original = hfs_test::make_hfs_image(dir, "original.img", 4 * kMiB, {});
    add_files(original, 4, {host_file(dir, "one", 20000), host_file(dir, "two", 20000)});
    for (const damage& d : cases) {
        SCOPED_TRACE(d.what);
        const std::string image = dir.file("d.img");
        // Every case starts from the undamaged original, so that the patches do not add up.
        std::filesystem::copy_file(original, image, std::filesystem::copy_options::overwrite_existing);
        d.apply(image);
        const velmora_test::command_result r = [&] {
            velmora_test::ScratchDir scratch("vldefrag-damaged");
            velmora_test::writeFile(dir.file("in.txt"), "SCAN\nFRAGINFO\n");
            return velmora_test::run_command(
                scratch, "(" + std::string(VLDEFRAG_PATH) + " '" + image + "' < '" + dir.file("in.txt") + "')");
        }();
        // The program exits with 0 even after refusing a volume, so another status here points to
        // a crash or a command that could not be run.
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(lines_of(r.out), d.expected) << r.out;
    }
}

TEST(DamagedVolumes, AFileLongerThanItsExtentsNeedsItsOverflowRecord)
{
    fragmented_volume v;
    const std::uint64_t record = file_record_offset(v.image, "single");
    ASSERT_NE(record, 0u);
    // The data fork begins at 88 in a file record, and its block total 12 bytes into the fork. The
    // extents stay as they are, so they no longer add up to the total and the rest is looked for
    // in the overflow file.
    hfs_test::write_bytes(v.image, record + 88 + 12, be32v(1000));  // totalBlocks beyond the eight extents
    const std::string out = run_vldefrag(v.dir, {v.image}, "SCAN\nMAP -p /single\n");
    EXPECT_EQ(with_prefix(out, "SCAN,ERROR,"), (std::vector<std::string>{"SCAN,ERROR,Overflow extents file is inconsistent."}));
    // The failed scan does not end the session: MAP still runs, meets the same fork and reports
    // the same error.
    EXPECT_EQ(with_prefix(out, "MAP,ERROR,"), (std::vector<std::string>{"MAP,ERROR,Overflow extents file is inconsistent."}));
    EXPECT_EQ(lines_of(out).back(), "MAP,DONE");
}

TEST(DamagedVolumes, AnOverflowRecordThatDoesNotContinueTheForkEndsTheScan)
{
    fragmented_volume v;
    add_files(v.image, 8, {host_file(v.dir, "big", 40000), host_file(v.dir, "other", 40000)});
    // The two extra extents matter here: unlike in the test above, an overflow record for this
    // file does exist, and the error text differs accordingly.
    add_overflow_extents(v.image, "big", 2);
    const std::uint64_t record = file_record_offset(v.image, "big");
    // One block more than the extents hold: the overflow record found for
    // the missing block is the one already used, which must not be read again.
    const auto fork = hfs_test::read_bytes(v.image, record + 88 + 12, 4);
    // Puts the four bytes, highest first, together into the block total, so the patch can exceed
    // it by exactly one.
    const std::uint32_t total = fork[0] << 24 | fork[1] << 16 | fork[2] << 8 | fork[3];
    hfs_test::write_bytes(v.image, record + 88 + 12, be32v(total + 1));
    const std::string out = run_vldefrag(v.dir, {v.image}, "SCAN\n");
    EXPECT_EQ(with_prefix(out, "SCAN,ERROR,"), (std::vector<std::string>{"SCAN,ERROR,Overflow extent record missing."}));
    EXPECT_EQ(lines_of(out).back(), "SCAN,DONE");
}

// --- the command line and the conversation ----------------------------------------------------------

TEST(CommandLine, StartUpAndCommandWords)
{
    fragmented_volume v;
    // A strings file is a property list that maps each English message to its translation, with
    // %1$@ as the place of the argument. The rows with -s expect the German text.
    const std::string strings = v.dir.file("de.plist");
    velmora_test::writeFile(strings,
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>%1$@ is not a recognized command.</key><string>Befehl %1$@ unbekannt.</string>"
                            "<key>Option %1$@ requires an argument.</key><string>Option %1$@ braucht einen Wert.</string>"
                            "</dict></plist>\n");
    // An empty list means nothing at all on standard output, as for -h and -q, even with a SCAN
    // waiting. Other rows show that an unknown option is tried as a device name, that error 2 is
    // the system's "no such file", that a second device is ignored, and that blank lines and a
    // line that is not valid UTF-8 pass without a word. QUIT works in lower case and keeps later
    // lines from running.
    struct row {
        std::vector<std::string> arguments;
        std::string input;
        std::vector<std::string> lines;
    } rows[] = {
        {{}, "", {"ERROR,No device specified."}},
        {{"-h", v.image}, "SCAN\n", {}},
        {{"-q", v.image}, "SCAN\n", {}},
        {{"-q", v.dir.file("missing")}, "", {"ERROR,Unable to open " + v.dir.file("missing") + ". An error 2 occurred."}},
        {{"-bogus"}, "", {"ERROR,Unable to open -bogus. An error 2 occurred."}},
        {{"-i", "0", v.image}, "", {"ERROR,Option -i requires a positive time interval."}},
        {{v.image, "-i"}, "", {"ERROR,Option -i requires an argument."}},
        {{"-i", "2.5s", v.image, "second"}, "QUIT\nSCAN\n", {"READY"}},
        {{"--lowpri", "--safe-boot", v.image}, "", {"READY"}},
        {{v.image}, "FOO,x\n\n   \n\xFF\xFE\nquit\n", {"READY", "ERROR,FOO\\,x is not a recognized command."}},
        {{"-s", strings, v.image}, "nope\n", {"READY", "ERROR,Befehl nope unbekannt."}},
        {{"-s", strings, v.image, "-s"}, "", {"ERROR,Option -s requires an argument."}},
        {{"-s", v.image, v.image}, "", {"ERROR,Strings file " + v.image + " is invalid."}},
        {{v.image}, "frag\xC3\xAFnfo\n", {"READY", "ERROR,frag\xC3\xAFnfo is not a recognized command."}},
    };
    for (const row& r : rows) {
        std::string trace;
        for (const auto& a : r.arguments) trace += a + " ";
        SCOPED_TRACE(trace);
        EXPECT_EQ(lines_of(run_vldefrag(v.dir, r.arguments, r.input)), r.lines);
    }
}

TEST(CommandLine, LinesWaitForTheReadingTaskAndEndOfInputEndsTheTool)
{
    fragmented_volume v;
    // Every command of the input runs, one after the other, although the
    // input ends at once; a partial last line is never run.
    const std::string out = run_vldefrag(v.dir, {v.image}, "FRAGINFO\nbitmap 8\nFRAGINFO");
    std::vector<std::string> tasks;
    // With only start and done lines kept, the order shows that one task finishes before the next
    // begins. The last FRAGINFO has no newline and must leave no trace.
    for (const std::string& line : lines_of(out))
        if (line.find(",START") != std::string::npos || line.find(",DONE") != std::string::npos) tasks.push_back(line);
    EXPECT_EQ(tasks, (std::vector<std::string>{"FRAGINFO,START", "FRAGINFO,DONE", "BITMAP,START", "BITMAP,DONE"}));
}

TEST(CommandLine, WrappedVolumesAreReadInsideTheirWrapper)
{
    if (!has_tools()) GTEST_SKIP() << "sleuthkit is not installed";
    fragmented_volume v;
    const std::string wrapped = hfs_volume_test::make_wrapped_image(v.dir, v.image);
    const std::string plain = run_vldefrag(v.dir, {v.image}, "SCAN\nFRAGINFO\nBITMAP 2\n");
    const std::string inside = run_vldefrag(v.dir, {wrapped}, "SCAN\nFRAGINFO\nBITMAP 2\n");
    // Comparing the full text covers the block numbers too: they count from the start of the inner
    // volume, not from that of the wrapper.
    EXPECT_EQ(inside, plain);
    EXPECT_EQ(file_lines(inside, "SCAN").size(), 5u);
}

} // namespace

namespace {

TEST(CatalogScan, BulkAndSparseWalksListWhatSleuthkitLists)
{
    if (!has_tools()) GTEST_SKIP() << "sleuthkit is not installed";
    // The 24 MiB volume's catalog is mostly free nodes (the leaf chain is
    // followed); the 8 MiB one's is not (every used node is read in order).
    struct variant {
        std::uint64_t size;
        const char* method;
    } variants[] = {{8 * kMiB, "bulk"}, {24 * kMiB, "sparse"}};
    for (const variant& var : variants) {
        SCOPED_TRACE(var.method);
        fragmented_volume v({}, var.size);
        expect_scan_matches_sleuthkit(v.dir, v.image);
        velmora_test::ScratchDir scratch("vldefrag-method");
        velmora_test::writeFile(v.dir.file("in.txt"), "SCAN\nFRAGINFO\n");
        // The debug level is set for this run only, and the log goes to standard error, apart from
        // the answers on standard output.
        const auto r = velmora_test::run_command(
            scratch, "(NFDebugLevel=Debug " + std::string(VLDEFRAG_PATH) + " '" + v.image + "' < '" + v.dir.file("in.txt") + "')");
        // Pins down the walk that was used; otherwise a change in how the method is chosen could
        // leave one of the two untested without a failing result.
        EXPECT_NE(r.err.find(std::string("SCAN,DEBUG,Catalog scan using ") + var.method + " method"), std::string::npos)
            << r.err;
        // The statistics are written once per task thread.
        EXPECT_NE(r.err.find("FRAGINFO,DEBUG,Catalog total vs used node ratio is"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("ERROR"), std::string::npos) << r.err;
    }
}

TEST(DamagedVolumes, ALeafChainInACircleEndsTheSparseWalk)
{
    // This size makes the scan follow the leaf chain, as in the test above. The other walk reads
    // nodes in order and would not run into the changed link.
    fragmented_volume v({}, 24 * kMiB);
    const auto header = hfs_test::read_bytes(v.image, 1024, 512);
    const std::uint64_t bs = header[40] << 24 | header[41] << 16 | header[42] << 8 | header[43];
    const std::uint64_t catalog = std::uint64_t(header[288] << 24 | header[289] << 16 | header[290] << 8 | header[291]) * bs;
    // Skips the 14-byte node descriptor to reach the tree header, where the first leaf's number is
    // at 10 and the node size at 18.
    const auto tree = hfs_test::read_bytes(v.image, catalog + 14, 32);
    const std::uint32_t first_leaf = tree[10] << 24 | tree[11] << 16 | tree[12] << 8 | tree[13];
    const std::uint32_t node_size = tree[18] << 8 | tree[19];
    // The first four bytes of a node name the next one. Pointing the leaf at itself gives a chain
    // without an end, which the scan must notice and report instead of reading on forever.
    hfs_test::write_bytes(v.image, catalog + std::uint64_t{first_leaf} * node_size, be32v(first_leaf));
    const std::string out = run_vldefrag(v.dir, {v.image}, "SCAN\n");
    EXPECT_EQ(with_prefix(out, "SCAN,ERROR,"), (std::vector<std::string>{"SCAN,ERROR,Catalog file is inconsistent."}));
    EXPECT_EQ(lines_of(out).back(), "SCAN,DONE");
}

TEST(TaskReporting, ProgressLinesRiseAndStopAtTheDoneLine)
{
    fragmented_volume v;
    // An interval of a microsecond has practically always passed, so progress is written whenever
    // the task offers a new value.
    const std::string quick = run_vldefrag(v.dir, {"-i", "0.000001", v.image}, "SCAN\n");
    std::vector<int> values;
    bool done = false;
    for (const std::string& line : lines_of(quick)) {
        if (line == "SCAN,DONE") done = true;
        if (line.rfind("SCAN,PROGRESS,", 0) != 0) continue;
        EXPECT_FALSE(done) << "a progress line after the done line";
        // "SCAN,PROGRESS," has 14 characters, and the number follows.
        values.push_back(std::stoi(line.substr(14)));
    }
    ASSERT_FALSE(values.empty()) << quick;
    EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
    // is_sorted lets equal neighbours pass; ruling them out as well means that the values rise
    // strictly.
    EXPECT_EQ(std::adjacent_find(values.begin(), values.end()), values.end()) << "a value written twice";
    EXPECT_LE(values.back(), 100);
    EXPECT_GT(values.back(), 0);
    // Within one long interval nothing but the start, file and done lines.
    const std::string slow = run_vldefrag(v.dir, {"--interval", "1000", v.image}, "SCAN\n");
    EXPECT_TRUE(with_prefix(slow, "SCAN,PROGRESS").empty()) << slow;
    EXPECT_EQ(file_lines(slow, "SCAN").size(), 5u);
}

// The program with its input on a pipe the test keeps open.
struct running_tool {
    // Set back to -1 once the process has been waited for, so that the destructor does not signal
    // or wait for a number the system may have given to another process.
    pid_t pid = -1;
    int input = -1;
    std::string output_path;

    running_tool(const hfs_test::scratch_dir& dir, const std::string& image, const std::string& name)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        output_path = dir.file(name);
        // The child opens the file without O_CREAT, so it has to exist before the fork. It also
        // lets output() be called before the tool has written anything.
        velmora_test::writeFile(output_path, "");
        pid = fork();
        if (pid == 0) {
            dup2(fds[0], 0);
            const int out = ::open(output_path.c_str(), O_WRONLY | O_TRUNC);
            dup2(out, 1);
            // The child must not keep the writing end of its own input: the pipe would then never
            // report end of input, even after the test closes its side.
            close(fds[1]);
            execl(VLDEFRAG_PATH, VLDEFRAG_PATH, image.c_str(), static_cast<char*>(nullptr));
            // Reached only if the program could not be started. _exit leaves without running the
            // exit handlers and buffered output copied from the test process.
            _exit(127);
        }
        // With the parent's reading end closed, a write after the tool has ended fails at once and
        // does not just fill the pipe.
        close(fds[0]);
        input = fds[1];
    }
    ~running_tool()
    {
        if (input >= 0) close(input);
        // A result of 0 means that the tool is still running, so it is killed and then collected.
        // If it had already ended, this call has collected it, and no zombie remains in either
        // case.
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    std::string output() const { return velmora_test::readFile(output_path); }
    bool wait_for(const std::string& text) const
    {
        // Looks 500 times at 10 ms intervals, so a missing text costs about five seconds before
        // the test goes on.
        for (int i = 0; i < 500; ++i) {
            if (output().find(text) != std::string::npos) return true;
            usleep(10000);
        }
        return false;
    }
    // The exit status, or -1 when the program has not ended within 5 seconds.
    int wait_exit()
    {
        for (int i = 0; i < 500; ++i) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = -1;
                // A death by signal is reported as 128 plus its number, as shells do: 143 for
                // SIGTERM. The test can thus tell it from an orderly exit with 0.
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            usleep(10000);
        }
        return -1;
    }
};

TEST(CommandLine, TerminatingSignalsEndTheToolHangUpDoesNot)
{
    fragmented_volume v;
    // A tool that ended early must fail the test, not end it with SIGPIPE.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction previous {};
    sigaction(SIGPIPE, &ignore, &previous);
    for (int signal_number : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(signal_number);
        running_tool tool(v.dir, v.image, "out-" + std::to_string(signal_number) + ".txt");
        // The signals may be sent only after start-up, which READY marks; the finished FRAGINFO
        // then shows that the tool is answering.
        ASSERT_TRUE(tool.wait_for("READY\n")) << tool.output();
        ASSERT_EQ(::write(tool.input, "FRAGINFO\n", 9), 9);
        ASSERT_TRUE(tool.wait_for("FRAGINFO,DONE\n")) << tool.output();
        kill(tool.pid, SIGHUP);
        // Gives the hang-up time to take effect, so that a tool ended by it would be gone before
        // the next command is written.
        usleep(50000);
        ASSERT_EQ(::write(tool.input, "BITMAP 8\n", 9), 9);
        EXPECT_TRUE(tool.wait_for("BITMAP,DONE\n")) << "the hang-up ended the tool";
        kill(tool.pid, signal_number);
        // 0 shows that the tool caught the signal and ended by itself; left to the default action,
        // the signal would give 128 plus its number.
        EXPECT_EQ(tool.wait_exit(), 0);
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

} // namespace

namespace {

TEST(Devices, ALoopDeviceReadsLikeItsImage)
{
    fragmented_volume v;
    const std::string commands = "SCAN -f\nFRAGINFO\nBITMAP -m 3\nMAP -p /gamma\n";
    const std::string from_image = run_vldefrag(v.dir, {v.image}, commands);
    // A device takes reads only in whole sectors, so the 4096-byte one checks that smaller
    // structures, such as the volume header at byte 1024, are still reached. An image file has no
    // such limit and serves as the reference.
    for (std::uint32_t block_size : {512u, 4096u}) {
        SCOPED_TRACE(block_size);
        std::string why;
        velmora_test::loop_options options;
        options.block_size = block_size;
        options.read_only = true;
        auto loop = velmora_test::loop_device::attach(v.image, why, options);
        if (!loop) GTEST_SKIP() << why;
        EXPECT_EQ(run_vldefrag(v.dir, {loop->device()}, commands), from_image);
    }
}

TEST(Devices, AMountedVolumeOpensWhateverItsAttributesSafeBootDoesNot)
{
    fragmented_volume v;
    // Not cleanly unmounted: refused unless a mounted file system uses it.
    hfs_test::write_bytes(v.image, 1024 + 4, {0, 0, 0, 0});
    // Establishes that the image alone is refused. That makes the success further down
    // attributable to the mount, as the volume's bytes stay the same.
    EXPECT_EQ(lines_of(run_vldefrag(v.dir, {v.image}, "")), (std::vector<std::string>{"ERROR,Volume is inconsistent."}));
    std::string why;
    velmora_test::loop_options options;
    options.read_only = true;
    auto loop = velmora_test::loop_device::attach(v.image, why, options);
    if (!loop) GTEST_SKIP() << why;
    hfs_test::scratch_dir mount_point;
    // Mounting needs rights and kernel support that not every machine has, so a refusal skips the
    // test.
    if (!loop->mount_at(mount_point.path(), "hfsplus", why)) GTEST_SKIP() << why;
    const std::string out = run_vldefrag(v.dir, {loop->device()}, "FRAGINFO\n");
    EXPECT_EQ(lines_of(out).front(), "READY") << out;
    EXPECT_EQ(with_prefix(out, "FRAGINFO,DONE").size(), 1u) << out;
    EXPECT_TRUE(with_prefix(out, "FRAGINFO,ERROR").empty()) << out;
    // Mounted read-only in the minimal start-up mode counts as not mounted.
    EXPECT_EQ(lines_of(run_vldefrag(v.dir, {"--safe-boot", loop->device()}, "")),
              (std::vector<std::string>{"ERROR,Volume is inconsistent."}));
}

} // namespace

namespace {

TEST(DebugLog, LevelsFromTheEnvironmentAndTheLineShape)
{
    fragmented_volume v;
    velmora_test::writeFile(v.dir.file("in.txt"), "FRAGINFO\n");
    struct row {
        const char* level;  // null: unset
        // Which of the two kinds of log line must appear. The rows show that case does not matter,
        // that "debug_more" works like debug, and that an unknown word logs as little as no
        // setting.
        bool info, debug;
    } rows[] = {{nullptr, false, false}, {"warn", false, false}, {"INFO", true, false}, {"Debug", true, true},
                {"debug_more", true, true}, {"chatty", false, false}};
    // Date and time with milliseconds, the program's name with its process ID, then a text that
    // does not start with a blank.
    const std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} vldefrag\[\d+\]: \S.*$)");
    for (const row& r : rows) {
        SCOPED_TRACE(r.level ? r.level : "unset");
        velmora_test::ScratchDir scratch("vldefrag-log");
        // env -u removes a value that the test's own environment may carry, which would otherwise
        // spoil the unset case.
        const std::string env = r.level ? std::string("NFDebugLevel=") + r.level + " " : std::string("env -u NFDebugLevel ");
        const auto result = velmora_test::run_command(
            scratch, "(" + env + VLDEFRAG_PATH + " '" + v.image + "' < '" + v.dir.file("in.txt") + "')");
        // "FRAGINFO,DONE" and its newline are 14 characters, so the text must stand at the very
        // end of standard output, with no log line after it.
        EXPECT_EQ(result.out.find("FRAGINFO,DONE"), result.out.size() - 14) << result.out;
        // Comparing the two truth values checks both directions: the line has to be there at the
        // levels that show it and absent at the others.
        EXPECT_EQ(result.err.find("Volume info         = HFS Plus (Version = 4), unmounted, read/write") != std::string::npos,
                  r.info)
            << result.err;
        EXPECT_EQ(result.err.find("FRAGINFO,DEBUG,Starting at block 00000001") != std::string::npos, r.debug)
            << result.err;
        for (const std::string& line : lines_of(result.err)) EXPECT_TRUE(std::regex_match(line, shape)) << line;
    }
}

} // namespace
