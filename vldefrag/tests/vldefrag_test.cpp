// Unit tests of the defragmenter's helpers, name orders, B-tree node
// checks, metadata zone, fragmentation arithmetic and thread gate.
#include "vldefrag/HFSPlus/hfsplus_format.h"
#include "vldefrag/HFSPlus/hfsplus_volume.h"
#include "vldefrag/NFKit/input_cutter.h"
#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/NFKit/nf_string_utilities.h"
#include "vldefrag/NFKit/nf_thread_gate.h"
#include "vldefrag/Tasks/hfsplus_frag_info_task.h"
#include "vldefrag/defrag_error.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>
#include <sstream>
#include <cstdio>
#include <unistd.h>
#include <fcntl.h>
#include <termios.h>
#include <cerrno>
#include <cstdlib>

#include "testing/command.h"
#include "testing/pipe.h"

namespace {

// Turns each UTF-16 unit into two bytes, high byte first, the order in which names are stored on
// disk: U+20AC becomes 20 AC. A surrogate pair simply goes through as two units, four bytes.
std::vector<std::uint8_t> units_be(const std::u16string& text)
{
    std::vector<std::uint8_t> out;
    for (char16_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c >> 8));
        out.push_back(static_cast<std::uint8_t>(c));
    }
    return out;
}

// The lengths handed to the comparison count UTF-16 units, not bytes, so they come from the
// strings and not from the vectors, which are twice as long.
int folded(const std::u16string& a, const std::u16string& b)
{
    auto x = units_be(a);
    auto y = units_be(b);
    return vldefrag::HFSPlusCompareNamesFolded(x.data(), a.size(), y.data(), b.size());
}

int binary(const std::u16string& a, const std::u16string& b)
{
    auto x = units_be(a);
    auto y = units_be(b);
    return vldefrag::HFSPlusCompareNamesBinary(x.data(), a.size(), y.data(), b.size());
}

// A comma separates fields and a newline ends the message, so both must leave the function
// escaped, and so must the backslash that does the escaping. A NUL becomes the eight printable
// characters \xC0\x80. Its row gives the length 5 explicitly, because a plain literal would end at
// the NUL.
TEST(OutputSafe, EscapesEverythingThatWouldSplitOrEndAField)
{
    struct row {
        std::string in, out;
    } rows[] = {
        {"plain name.txt", "plain name.txt"},
        {"a,b", "a\\,b"},
        {"back\\slash", "back\\\\slash"},
        {std::string("nul\0x", 5), "nul\\xC0\\x80x"},
        {"two\nlines", "two\\x0Alines"},
        {"carriage\rreturn", "carriage\\x0Dreturn"},
        {"x,\\\n", "x\\,\\\\\\x0A"},
        {"FILE\n2,SCAN,FILE,1,2", "FILE\\x0A2\\,SCAN\\,FILE\\,1\\,2"},
    };
    for (const auto& r : rows) EXPECT_EQ(vldefrag::outputSafeString(r.in), r.out) << r.in;
}

// Fractions have at most three decimals, are cut and not rounded, and lose their trailing zeros:
// 1034 / 1024 = 1.00976 gives 1.009, and 1536 / 1024 gives 1.5. GiB is the largest unit expected,
// so 2^40 bytes read 1024GiB.
TEST(PrettySize, ShortTextsForEveryUnit)
{
    struct row {
        std::uint64_t bytes;
        const char* text;
    } rows[] = {{0, "0B"},          {512, "512B"},       {1023, "1023B"},       {1024, "1KiB"},
                {1088, "1.062KiB"}, {1536, "1.5KiB"},    {1048576, "1MiB"},     {(1ull << 30) + (1ull << 28), "1.25GiB"},
                {1ull << 40, "1024GiB"}, {(1ull << 30) + (1ull << 26), "1.062GiB"}, {1024 + 10, "1.009KiB"}};
    for (const auto& r : rows) EXPECT_EQ(vldefrag::stringWithPrettySize(r.bytes), r.text) << r.bytes;
}

// Runs of blanks give no empty words, and a text of blanks alone gives an empty list.
TEST(SplitWords, WhitespaceRunsButNotLineBreaks)
{
    EXPECT_EQ(vldefrag::trimmedComponentsSeparatedByCharactersInSet("  scan\t  --full-paths  "),
              (std::vector<std::string>{"scan", "--full-paths"}));
    EXPECT_TRUE(vldefrag::trimmedComponentsSeparatedByCharactersInSet(" \t  ").empty());
    EXPECT_TRUE(vldefrag::trimmedComponentsSeparatedByCharactersInSet("").empty());
    // The no-break space U+00A0 and the ideographic space U+3000 also part words. The literal is
    // broken before 16 because a hex escape would otherwise take those digits as its own.
    EXPECT_EQ(vldefrag::trimmedComponentsSeparatedByCharactersInSet("MAP\xC2\xA0-i\xE3\x80\x80"
                                                                    "16"),
              (std::vector<std::string>{"MAP", "-i", "16"}));
    // A carriage return is no separator here, so it stays part of the word.
    EXPECT_EQ(vldefrag::trimmedComponentsSeparatedByCharactersInSet("DEFRAG,x\r"),
              (std::vector<std::string>{"DEFRAG,x\r"}));
    EXPECT_EQ(vldefrag::trim("\t a b \t"), "a b");
    EXPECT_EQ(vldefrag::firstComponentSeparatedByCharactersInSet("  bitmap -m 4"), "bitmap");
}

// A missing, empty or unknown name falls back to level 3, and case does not matter for the known
// ones. Lower numbers are more severe: panic is 1 and debug_more is 6.
TEST(DebugLevel, NamesInAnyCaseElseWarn)
{
    struct row {
        const char* value;
        int level;
    } rows[] = {{nullptr, 3}, {"debug", 5}, {"DEBUG", 5}, {"Debug_More", 6}, {"panic", 1},
                {"err", 2},   {"info", 4},  {"loud", 3},  {"", 3}};
    for (const auto& r : rows)
        EXPECT_EQ(vldefrag::debug_threshold_from(r.value), r.level) << (r.value ? r.value : "null");
}

// Arguments arrive as text already, so the conversion letters and length prefixes choose no number
// format; they just mark a place to fill. Numbered places count from 1 and may come in another
// order than the arguments, which lets a translated message rearrange them.
TEST(MessageFormat, PositionalAndSequentialArguments)
{
    using vldefrag::format_message;
    EXPECT_EQ(format_message("%1$@ version %2$u is not supported.", {"HFSX", "4"}), "HFSX version 4 is not supported.");
    EXPECT_EQ(format_message("Version %2$u of %1$@.", {"HFSX", "4"}), "Version 4 of HFSX.");
    // Places without a number take the arguments in turn, whatever their type letters say.
    EXPECT_EQ(format_message("Read failed with an error %d at offset %llu and size %lu.", {"5", "1024", "512"}),
              "Read failed with an error 5 at offset 1024 and size 512.");
    // A place whose argument was not supplied becomes empty text: there is one argument, so the
    // third is blank.
    EXPECT_EQ(format_message("100%% of %1$@ and %3$@", {"a"}), "100% of a and ");
    // An unknown conversion stays as written and uses up no argument, so the following %s still
    // receives x. A lone percent sign at the end also stays.
    EXPECT_EQ(format_message("%n %s%", {"x"}), "%n x%");
}

// A stored name is a big-endian unit count followed by big-endian UTF-16 units, and the result is
// UTF-8. A stored slash comes out as a colon, since a slash would read as a path separator. A
// count larger than the bytes present is limited to what is there: nine units claimed, two
// present, gives xy.
TEST(HFSName, StoredNamesToText)
{
    struct row {
        std::vector<std::uint8_t> stored;
        std::string text;
    } rows[] = {
        {{0, 0}, ""},
        {{0, 3, 0, 'a', 0, '/', 0, 'b'}, "a:b"},
        {{0, 2, 0, 0xE9, 0x20, 0xAC}, "\xC3\xA9\xE2\x82\xAC"},
        {{0, 1, 0xD8, 0x00}, "\xEF\xBF\xBD"},                       // lone surrogate
        {{0, 2, 0xD8, 0x3D, 0xDE, 0x00}, "\xF0\x9F\x98\x80"},      // a pair
        {{0, 9, 0, 'x', 0, 'y'}, "xy"},                             // length beyond the bytes
    };
    for (const auto& r : rows) EXPECT_EQ(vldefrag::stringWithHFSUniStr255(r.stored.data(), r.stored.size()), r.text);

    // 0x012C is 1 * 256 + 44 = 300 units, and all their bytes are present, so it is the 255-unit
    // limit of an HFS Plus name that cuts the result and not the buffer's size.
    std::vector<std::uint8_t> long_name = {0x01, 0x2C};  // 300 units stored
    for (int i = 0; i < 300; ++i) long_name.insert(long_name.end(), {0, 'z'});
    EXPECT_EQ(vldefrag::stringWithHFSUniStr255(long_name.data(), long_name.size()), std::string(255, 'z'));
}

// Characters are folded before they are compared, and ignorable ones are skipped, so names
// differing in just these ways count as equal. When one name is a prefix of the other, the shorter
// sorts first.
TEST(NameOrder, FoldedOrderOfHFSPlus)
{
    EXPECT_EQ(folded(u"README", u"readme"), 0);
    EXPECT_EQ(folded(u"\u00C9mile", u"\u00E9MILE"), 0);
    EXPECT_EQ(folded(u"\u0394\u0395", u"\u03B4\u03B5"), 0);              // Greek capitals
    EXPECT_EQ(folded(u"\u0416", u"\u0436"), 0);                          // Cyrillic
    EXPECT_EQ(folded(u"ab\u200Cc", u"abc"), 0);                          // ignorable joiner
    EXPECT_EQ(folded(u"\uFEFFabc", u"ABC"), 0);
    EXPECT_LT(folded(u"abc", u"abcd"), 0);
    EXPECT_GT(folded(u"abcd", u"ABC"), 0);
    // The explicit length keeps the NUL in the string. It folds to 0xFFFF, which places it above
    // even U+FFFE.
    EXPECT_GT(folded(std::u16string(u"a\0", 2), u"a\uFFFE"), 0);       // U+0000 sorts last
    EXPECT_LT(folded(u"Apple", u"banana"), 0);                           // binary would say otherwise
    // Folding goes towards small letters: the underscore is 0x5F and a is 0x61, so the underscore
    // sorts first. With capitals (A is 0x41) the order would be reversed.
    EXPECT_LT(folded(u"_x", u"apple"), 0);
    EXPECT_NE(folded(u"\u1E00", u"\u1E01"), 0);                          // a page that does not fold
    EXPECT_EQ(vldefrag::fold_character(0), 0xFFFF);
    EXPECT_EQ(vldefrag::fold_character(u'Z'), u'z');
    // A fold result of 0 marks a character to be ignored, which is why a real NUL has to fold to
    // something else.
    EXPECT_EQ(vldefrag::fold_character(0x200D), 0);
}

// Units are compared as they stand: Z is 0x5A and a is 0x61, so Zeta precedes apple. Nothing is
// skipped either, so the joiner U+200C makes two names differ that the folded order treats as
// equal.
TEST(NameOrder, BinaryOrderOfHFSX)
{
    EXPECT_LT(binary(u"A", u"a"), 0);
    EXPECT_LT(binary(u"Zeta", u"apple"), 0);
    EXPECT_LT(binary(u"abc", u"abcd"), 0);
    EXPECT_EQ(binary(u"same", u"same"), 0);
    EXPECT_GT(binary(u"\uFFFF", u"\u00FF"), 0);                          // unsigned units
    EXPECT_NE(binary(u"ab\u200Cc", u"abc"), 0);
}

// Converting to host order and back must restore the same bytes. The patterns give the bytes of a
// record different values, so a swapped or misplaced field shows up.
TEST(Converters, ForkAndHeaderRoundTrip)
{
    hfs_fork_data disk{};
    std::uint8_t* bytes = reinterpret_cast<std::uint8_t*>(&disk);
    // Since 7 has no common factor with 256, i * 7 + 3 does not repeat within the record. The
    // first eight bytes are 03 0A 11 18 1F 26 2D 34, which is the logical size expected below.
    for (std::size_t i = 0; i < sizeof disk; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 3);
    const vldefrag::HFSPlusForkData host = vldefrag::HFSPlusForkDataToHost(disk);
    EXPECT_EQ(host.logicalSize, 0x030A11181F262D34ull);
    // The extents begin at byte 16 and take 8 bytes apiece, so the last starts at 16 + 7 * 8 = 72
    // and its count occupies bytes 76 to 79.
    EXPECT_EQ(host.extents[7].count, std::uint32_t{bytes[76]} << 24 | bytes[77] << 16 | bytes[78] << 8 | bytes[79]);
    const hfs_fork_data back = vldefrag::HFSPlusForkDataToDisk(host);
    EXPECT_EQ(std::memcmp(&back, &disk, sizeof disk), 0);

    hfs_bt_header_rec header{};
    bytes = reinterpret_cast<std::uint8_t*>(&header);
    for (std::size_t i = 0; i < sizeof header; ++i) bytes[i] = static_cast<std::uint8_t>(255 - i);
    // The target starts as a copy of the source, so bytes that the converter leaves alone compare
    // equal and the check rests on the fields it writes.
    hfs_bt_header_rec copy = header;
    vldefrag::BTHeaderRecToDisk(vldefrag::BTHeaderRecToHost(header), &copy);
    EXPECT_EQ(std::memcmp(&copy, &header, sizeof header), 0);
}

// A decoder must look at both the length and the type before it reads the fields. The type is a
// big-endian 16-bit number at the start, 1 for a folder and 2 for a file, so setting the second
// byte is enough.
TEST(CatalogRecords, DecodersRefuseShortOrOtherRecords)
{
    std::vector<std::uint8_t> file(sizeof(vldefrag::hfs_catalog_file), 0);
    file[1] = 2;           // file record
    // The ID is a big-endian 32-bit field at offset 8, so its lowest byte is at 11.
    file[8 + 3] = 42;      // fileID
    vldefrag::HFSPlusCatalogFile decoded;
    EXPECT_TRUE(vldefrag::HFSPlusCatalogFileToHost(file.data(), file.size(), &decoded));
    EXPECT_EQ(decoded.fileID, 42u);
    EXPECT_FALSE(vldefrag::HFSPlusCatalogFileToHost(file.data(), file.size() - 1, &decoded));
    // With the type changed to folder the file decoder refuses, although there are enough bytes.
    // The same buffer then serves as a folder record, which needs 88 bytes: 87 fail and 88 pass.
    file[1] = 1;
    EXPECT_FALSE(vldefrag::HFSPlusCatalogFileToHost(file.data(), file.size(), &decoded));
    vldefrag::HFSPlusCatalogFolder folder;
    EXPECT_FALSE(vldefrag::HFSPlusCatalogFolderToHost(file.data(), 87, &folder));
    EXPECT_TRUE(vldefrag::HFSPlusCatalogFolderToHost(file.data(), 88, &folder));
    // One byte cannot hold the 16-bit type, and 0 is the answer for that.
    EXPECT_EQ(vldefrag::record_type(file.data(), 1), 0);
}

// A node of `size` bytes with the given record offsets (the last one the
// free-space offset) and record count.
std::vector<std::uint8_t> node_bytes(std::size_t size, std::uint16_t count, const std::vector<std::uint16_t>& offsets)
{
    std::vector<std::uint8_t> node(size, 0);
    // Byte 8 is the signed node kind; 0xFF is -1, a leaf. The record count follows at bytes 10 and
    // 11, high byte first.
    node[8] = 0xFF;
    node[10] = static_cast<std::uint8_t>(count >> 8);
    node[11] = static_cast<std::uint8_t>(count);
    // The offset table grows backwards from the end of the node. With 512 bytes, offset 0 lies at
    // 510, offset 1 at 508 and so on. Entries that are not given remain zero.
    for (std::size_t i = 0; i < offsets.size(); ++i) {
        node[size - 2 * (i + 1)] = static_cast<std::uint8_t>(offsets[i] >> 8);
        node[size - 2 * (i + 1) + 1] = static_cast<std::uint8_t>(offsets[i]);
    }
    return node;
}

// A node with n records has n + 1 offsets, the last marking the start of free space. They must not
// descend, must start no lower than 14, the descriptor's size, and must not reach into the table.
// For one record the table takes 4 bytes and starts at 508, so an end of 508 is accepted and 509
// is refused. For 300 records it would take 602 bytes, more than the node has.
TEST(BTreeNode, RecordTablesThatLeaveTheNodeAreRefused)
{
    struct row {
        std::uint16_t count;
        std::vector<std::uint16_t> offsets;
        bool good;
    } rows[] = {
        {0, {14}, true},
        {2, {14, 40, 100}, true},
        {2, {14, 14, 14}, true},                 // empty records
        {2, {14, 100, 40}, false},               // descending
        {1, {13, 40}, false},                    // inside the descriptor
        {1, {14, 509}, false},                   // into the offset table
        {1, {14, 508}, true},                    // up to the table
        {300, {14}, false},                      // a table larger than the node
        {2, {14, 0xFFFF, 20}, false},
    };
    for (const auto& r : rows) {
        vldefrag::HFSPlusBTreeNode node(1, node_bytes(512, r.count, r.offsets));
        EXPECT_EQ(node.wellFormed(), r.good) << r.count;
    }
    vldefrag::HFSPlusBTreeNode good(1, node_bytes(512, 2, {14, 40, 100}));
    ASSERT_TRUE(good.wellFormed());
    // A record's size is the distance to the next offset: 40 - 14 = 26 and 100 - 40 = 60. The last
    // record therefore depends on the free-space offset.
    EXPECT_EQ(good.recordSizeAtIndex(0), 26);
    EXPECT_EQ(good.recordSizeAtIndex(1), 60);
    EXPECT_EQ(good.recordDataAtIndex(1) - good.data(), 40);
    EXPECT_EQ(good.kind(), -1);
}

// The first two bytes hold the key length without themselves, so a stored 6 means a key of 8
// bytes, and the two nines after it are record data. A record of 7 bytes cannot hold that key and
// one of 1 byte cannot even hold the length; both give 0, which cannot be a real key size because
// the length field alone takes 2.
TEST(BTreeFile, KeySizeMustFitItsRecord)
{
    const std::uint8_t record[] = {0, 6, 1, 2, 3, 4, 5, 6, 9, 9};
    EXPECT_EQ(vldefrag::HFSPlusBTreeFile::keySizeOf(record, sizeof record), 8u);
    EXPECT_EQ(vldefrag::HFSPlusBTreeFile::keySizeOf(record, 7), 0u);
    EXPECT_EQ(vldefrag::HFSPlusBTreeFile::keySizeOf(record, 1), 0u);
}

// The result is in allocation blocks: 393216 blocks of 4096 bytes are 1.5 GiB, 65536 are 256 MiB,
// and 651264 blocks of 512 bytes are 318 MiB. The limit is exact: a volume of 10 GiB has a zone,
// and one that is a single block smaller has none. Without a journal the count is 0 whatever the
// size.
TEST(MetadataZone, BlockCountsOfJournaledVolumes)
{
    const std::uint64_t GiB = 1ull << 30;
    struct row {
        std::uint32_t block_size;
        std::uint64_t bytes;
        bool journaled;
        std::uint32_t blocks;
    } rows[] = {
        {4096, 100 * GiB, true, 393216},
        {4096, 10 * GiB, true, 65536},
        {4096, 10 * GiB - 4096, true, 0},
        {512, 20 * GiB, true, 651264},
        {4096, 100 * GiB, false, 0},
        {512, 20 * GiB, false, 0},
    };
    for (const auto& r : rows) {
        // The volume size is passed as a 32-bit block count, which these rows fit: 20 GiB in
        // blocks of 512 bytes is 41943040.
        EXPECT_EQ(vldefrag::HFSPlusVolume::metadataBlockCount(r.block_size,
                                                              static_cast<std::uint32_t>(r.bytes / r.block_size),
                                                              r.journaled),
                  r.blocks)
            << r.bytes << " " << r.block_size;
    }
}

// Blocks below the first data block are left out of the count. An extent of 5 blocks from 0 covers
// 0 to 4, so with data starting at 3 just blocks 3 and 4 count. In the last row start + count
// passes 2^32 and would wrap to 0x10 in 32 bits, yet the full 0x20 blocks must be counted.
TEST(FragInfo, CountedBlocksAndPercentage)
{
    using vldefrag::HFSPlusFragInfoTask;
    struct row {
        std::uint32_t start, count, first_data, counted;
    } rows[] = {
        {10, 5, 1, 5}, {0, 5, 3, 2}, {1, 2, 3, 0}, {3, 4, 3, 4}, {2, 1, 3, 0}, {0xFFFFFFF0u, 0x20, 1, 0x20},
    };
    for (const auto& r : rows)
        EXPECT_EQ(HFSPlusFragInfoTask::countedBlocks({r.start, r.count}, r.first_data), r.counted);
    EXPECT_EQ(HFSPlusFragInfoTask::percentage(0, 0), 0u);  // no division by zero
    // A zero total acts like a total of 1, so 5 * 100 / 1 gives 500.
    EXPECT_EQ(HFSPlusFragInfoTask::percentage(5, 0), 500u);
    EXPECT_EQ(HFSPlusFragInfoTask::percentage(50000000, 100000000), 50u);  // the product needs 64 bits
    EXPECT_EQ(HFSPlusFragInfoTask::percentage(4294967295u, 4294967295u), 100u);
    // The division drops the remainder: 100 / 3 gives 33.
    EXPECT_EQ(HFSPlusFragInfoTask::percentage(1, 3), 33u);
}

// The gate belongs to the thread that closed it and counts its closings. This thread closes it
// twice, so the first open leaves it closed, and the waiters must get it just when the yield hands
// it over. The order vector records who got through and when.
TEST(ThreadGate, RecursiveAndHandedOnInArrivalOrder)
{
    vldefrag::NFThreadGate gate;
    std::mutex order_lock;
    std::vector<int> order;
    gate.close();
    gate.close();  // recursive
    std::vector<std::thread> threads;
    std::atomic<int> started{0};
    for (int i = 1; i <= 3; ++i) {
        // The number is captured by value because the loop variable changes while the threads run.
        // The rest is captured by reference, which holds because the threads are joined before
        // those objects go out of scope.
        threads.emplace_back([&, i] {
            // Counted before the close, since a waiting thread could not report afterwards. The
            // main thread therefore learns that the call is near, not that it has queued.
            ++started;
            gate.close();
            {
                std::lock_guard<std::mutex> hold(order_lock);
                order.push_back(i);
            }
            gate.open();
        });
        // Each waiter arrives after the previous one is queued.
        while (started.load() < i) std::this_thread::yield();
        // The pause gives the thread time to get from the counter into the gate's queue; the
        // expected order 1, 2, 3 depends on it.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    gate.open();
    // Gives a waiter that was wrongly let through time to write its number before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    {
        std::lock_guard<std::mutex> hold(order_lock);
        EXPECT_TRUE(order.empty()) << "the gate was handed on while still closed once";
    }
    gate.yield();  // every waiter has it once before this thread goes on
    {
        std::lock_guard<std::mutex> hold(order_lock);
        EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    }
    // The yield returns with the gate closed by this thread again, so the first close still needs
    // its matching open.
    gate.open();
    for (auto& t : threads) t.join();
}

// A yield with an empty queue must neither block nor lose the gate. The final close comes from
// another thread because the gate is recursive for its owner: the same thread could enter even if
// it had been left closed, whereas here the join would hang.
TEST(ThreadGate, YieldWithoutWaitersReturnsAtOnce)
{
    vldefrag::NFThreadGate gate;
    gate.close();
    gate.yield();
    gate.open();
    std::thread other([&] {
        gate.close();
        gate.open();
    });
    other.join();
}

} // namespace

namespace {

// A dump has a heading and then lines of 16 bytes with address, hex and text. The 70 bytes make
// four full lines and one of 6 bytes; the lines at 16 and 32 are zero and collapse into a single
// star. Bytes that are not printable, such as 0x7F, show as dots.
TEST(HexDump, LinesZeroRunsAndAPartialLastLine)
{
    std::uint8_t bytes[70] = {};
    for (int i = 0; i < 16; ++i) bytes[i] = static_cast<std::uint8_t>(0x41 + i);  // "ABCDEFGHIJKLMNOP"
    bytes[48] = 0x01;
    bytes[64] = 'x';
    bytes[65] = 0x7F;
    const std::string dump = vldefrag::hex_dump(bytes, sizeof bytes);
    const auto address = [&](int at) {
        char text[16];
        // The dump prints the low 32 bits of an address in eight digits, so the cast cuts a 64-bit
        // pointer in the same way.
        std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(bytes + at)));
        return std::string(text);
    };
    char header[80];
    std::snprintf(header, sizeof header, "Displaying 70 bytes from %p\n", static_cast<void*>(bytes));
    const std::string expected =
        std::string(header) + address(0) + ":  4142 4344 4546 4748  494A 4B4C 4D4E 4F50  'ABCDEFGHIJKLMNOP'\n" +
        "*\n" +  // the two zero lines at 16 and 32
        address(48) + ":  0100 0000 0000 0000  0000 0000 0000 0000  '................'\n" +
        address(64) + ":  " + [] {
            std::string h = "787F 0000 0000 ";
            // A full line's hex part is two groups of 19 characters with two spaces after each, 42
            // in all. The short line is padded to that width so that its text starts in the same
            // column.
            h.resize(42, ' ');
            return h;
        }() + "'x.....'\n";
    EXPECT_EQ(dump, expected);

    // A zero run at the very end writes nothing; a short dump is not padded.
    std::uint8_t tail[32] = {1};
    const std::string t = vldefrag::hex_dump(tail, sizeof tail);
    // One newline ends the heading and the other the line with the 1; the zero line after it adds
    // neither a line nor a star.
    EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2);
    const std::uint8_t three[3] = {'a', 0, 'b'};
    const std::string s = vldefrag::hex_dump(three, 3);
    char low[16];
    std::snprintf(low, sizeof low, "%08X", static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(three)));
    // Drops the heading and compares the rest. With three bytes in all the text follows the hex
    // directly, without the padding seen above.
    EXPECT_EQ(s.substr(s.find('\n') + 1), std::string(low) + ":  6100 62'a.b'\n");
}

} // namespace

// Functions with plain symbol names for the stack dump; never inlined, and
// each does work after its call so that the call is not a jump.
extern "C" __attribute__((noinline)) std::string nf_test_inner(int skip)
{
    std::string text = vldefrag::backtrace_text(skip);
    // The empty asm claims to change memory, so it stays behind the call. If the call became a
    // jump, no return address in this function would be on the stack for the dump to find.
    asm volatile("" ::: "memory");
    return text;
}

extern "C" __attribute__((noinline)) std::string nf_test_outer(int skip)
{
    std::string text = nf_test_inner(skip);
    asm volatile("" ::: "memory");
    return text;
}

extern "C" __attribute__((noinline)) std::string nf_test_deep(int depth)
{
    // Calls itself until depth reaches 0, so a depth of n leaves n + 1 frames of this function on
    // the stack: 3 gives four and 80 gives 81.
    std::string text = depth == 0 ? vldefrag::backtrace_text(0) : nf_test_deep(depth - 1);
    asm volatile("" ::: "memory");
    return text;
}

namespace {

// One line of a stack dump taken apart: the return address, and the function it lies in with the
// distance from that function's start.
struct dumped_frame {
    std::uintptr_t caller = 0;
    std::string symbol;  // "" for "(unknown)"
    std::uintptr_t offset = 0;
};

// Reads a dump back into frames in the order of its lines, outermost caller first, and checks the
// layout on the way. It uses EXPECT because the fatal ASSERT macros need a function that returns
// void.
std::vector<dumped_frame> parse_frames(const std::string& text)
{
    std::vector<dumped_frame> frames;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "   Frame             Caller");
    while (std::getline(in, line)) {
        unsigned long frame = 0, caller = 0;
        char name[600] = "";
        // The width 599 leaves room for the terminating zero in the 600-byte buffer.
        EXPECT_EQ(std::sscanf(line.c_str(), "  %16lX  %16lX  %599s", &frame, &caller, name), 3) << line;
        // Two spaces, 16 digits, two spaces, 16 digits and two spaces make 38 columns, which may
        // hold just blanks and capital hex digits. A line too short to have a name yields 0 here,
        // which is not npos, and so fails.
        EXPECT_EQ(line.size() > 38 ? line.substr(0, 38).find_first_not_of(" 0123456789ABCDEF") : 0, std::string::npos)
            << line;
        dumped_frame f;
        f.caller = caller;
        const std::string n = name;
        if (n != "(unknown)") {
            // The last plus sign parts name and offset, so one inside the name stays with the
            // name.
            const auto plus = n.rfind('+');
            EXPECT_NE(plus, std::string::npos) << line;
            f.symbol = n.substr(0, plus);
            f.offset = std::stoul(n.substr(plus + 1), nullptr, 16);
        }
        frames.push_back(f);
    }
    return frames;
}

// The size of a function of this program, from nm's reading of its file.
std::uintptr_t nm_size(const std::string& symbol)
{
    // The process ID is spelled out because /proc/self would mean the nm process and not this
    // program.
    const std::string out = velmora_test::command_output("nm -S --defined-only /proc/" + std::to_string(getpid()) + "/exe");
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string value, size, type, name;
        // With -S a line has address, size, type and name when the symbol's size is known. Lines
        // with fewer fields do not fill all four strings and are passed over. The size is
        // hexadecimal.
        if ((fields >> value >> size >> type >> name) && name == symbol) return std::stoul(size, nullptr, 16);
    }
    // Zero means that the symbol was not found, and the caller skips its test on it.
    return 0;
}

// stderr redirected into a pipe while the object lives.
struct stderr_capture {
    velmora_test::Pipe pipe;
    // Members are initialized before the constructor's body runs, so this copy still refers to the
    // original stderr when dup2 replaces it.
    int saved = dup(STDERR_FILENO);
    stderr_capture() { dup2(pipe.write, STDERR_FILENO); }
    ~stderr_capture()
    {
        // Puts the original stderr back first and then closes the spare copy. The pipe, being a
        // member, is destroyed after this body, when stderr no longer refers to it.
        dup2(saved, STDERR_FILENO);
        close(saved);
    }
};

} // namespace

// Compares the dump with two independent sources: the functions' addresses in the running process
// and their sizes in the program file. Addresses are not taken from nm because a
// position-independent program is loaded elsewhere than its file says; sizes do not change with
// loading.
TEST(Backtrace, NamesTheCallersAsTheProgramFileDoes)
{
    const std::uintptr_t inner_size = nm_size("nf_test_inner");
    const std::uintptr_t outer_size = nm_size("nf_test_outer");
    if (inner_size == 0 || outer_size == 0) GTEST_SKIP() << "nm does not list the test functions";
    const auto inner = reinterpret_cast<std::uintptr_t>(&nf_test_inner);
    const auto outer = reinterpret_cast<std::uintptr_t>(&nf_test_outer);

    // Skipping 0 frames ends with the call inside nf_test_inner, then
    // nf_test_outer; each skipped frame removes one innermost line.
    const struct {
        int skip;
        std::vector<std::string> innermost;  // last lines' symbols, innermost last
    } cases[] = {
        {0, {"nf_test_outer", "nf_test_inner"}},
        {1, {"nf_test_outer"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.skip);
        const std::vector<dumped_frame> frames = parse_frames(nf_test_outer(c.skip));
        // One frame more than the named ones is needed, because the frame before them is examined
        // at the end. Without this the index there could wrap below zero.
        ASSERT_GE(frames.size(), c.innermost.size() + 1);
        for (std::size_t i = 0; i < c.innermost.size(); ++i) {
            // The expected symbols line up with the end of the dump: with 10 frames and two
            // symbols, i = 0 reads frame 8 and i = 1 reads frame 9.
            const dumped_frame& f = frames[frames.size() - c.innermost.size() + i];
            EXPECT_EQ(f.symbol, c.innermost[i]);
            // The caller address lies in the function, as its own address
            // and nm's size place it, and the offset agrees with it.
            const std::uintptr_t start = f.symbol == "nf_test_inner" ? inner : outer;
            const std::uintptr_t size = f.symbol == "nf_test_inner" ? inner_size : outer_size;
            // The address is where execution goes on after a call, so it lies past the function's
            // first byte and can at most equal its end.
            EXPECT_GT(f.caller, start);
            EXPECT_LE(f.caller, start + size);
            EXPECT_EQ(f.offset, f.caller - start);
        }
        // The frame before them is the test body, not one of these functions.
        EXPECT_NE(frames[frames.size() - c.innermost.size() - 1].symbol, "nf_test_outer");
    }
}

// Depth 80 leaves 81 frames of the function, more than the limit. That all 50 listed carry its
// name shows that the innermost frames are kept and the outer ones, the test body among them, are
// dropped. At depth 3 the limit is not reached, so the last four lines are the function's and its
// callers come before them.
TEST(Backtrace, AtMostFiftyFrames)
{
    const std::vector<dumped_frame> frames = parse_frames(nf_test_deep(80));
    ASSERT_EQ(frames.size(), 50u);
    for (const dumped_frame& f : frames) EXPECT_EQ(f.symbol, "nf_test_deep");
    const std::vector<dumped_frame> shallow = parse_frames(nf_test_deep(3));
    EXPECT_LT(shallow.size(), 50u);
    ASSERT_GE(shallow.size(), 4u);
    for (std::size_t i = shallow.size() - 4; i < shallow.size(); ++i) EXPECT_EQ(shallow[i].symbol, "nf_test_deep");
}

TEST(Backtrace, WrittenToTheLogOnlyAtOrBelowTheThreshold)
{
    // With the most detailed level enabled no level is left that the log would hold back, so there
    // is nothing to test.
    if (vldefrag::NFDebugLevelEnabled(vldefrag::kDebugMore)) GTEST_SKIP() << "NFDebugLevel lets every level through";
    std::string above, below;
    {
        // Lives in its own scope so that stderr is restored before the results are checked.
        stderr_capture capture;
        vldefrag::NFDebugBacktrace(vldefrag::kDebugMore, 0);
        // The pipe is emptied between the two calls; otherwise the text of the second could not be
        // told from that of the first.
        above = capture.pipe.drain();
        vldefrag::NFDebugBacktrace(vldefrag::kErr, 0);
        below = capture.pipe.drain();
    }
    EXPECT_EQ(above, "");
    EXPECT_NE(below.find("ERROR:    Frame             Caller\n"), std::string::npos) << below;
    // The calling frame is this test's body, a member of the class whose name GoogleTest builds by
    // joining suite and test name with an underscore.
    EXPECT_NE(below.find("Backtrace_WrittenToTheLogOnlyAtOrBelowTheThreshold"), std::string::npos) << below;
}

namespace {

// Every event the cutter gives after each piece has gone through a pipe and
// been read back, the way the tool reads its standard input.
std::vector<vldefrag::NFToolEvent> cut_through_pipe(vldefrag::NFToolEventType type,
                                                    const std::vector<std::string>& pieces, std::size_t* left = nullptr)
{
    velmora_test::Pipe pipe;
    vldefrag::input_cutter cutter;
    cutter.set_type(type);
    std::vector<vldefrag::NFToolEvent> events;
    for (const std::string& piece : pieces) {
        pipe.put(piece);
        // Cuts until nothing complete is left before the next piece arrives. What remains, such as
        // half a character, stays in the same cutter and must join up with the following piece.
        cutter.append(pipe.drain());
        while (std::optional<vldefrag::NFToolEvent> event = cutter.cut()) events.push_back(*event);
    }
    // Reports the bytes still waiting after the last piece, so a test can tell an incomplete
    // character or line from lost input.
    if (left != nullptr) *left = cutter.buffered();
    return events;
}

} // namespace

// A byte that cannot begin a valid character gives an event without data and is consumed alone;
// cutting then resumes at the next byte. So F4 41 80 80 gives an empty event, the letter A, and
// two empty events for the stray continuation bytes. An incomplete sequence that may still become
// valid gives no event and waits in the buffer.
TEST(InputCutter, CharacterModeCutsOneEventPerCharacterInOrder)
{
    using text = std::optional<std::string>;
    // Stands for an event whose data is absent, which is different from an event with an empty
    // string.
    const text none;
    const struct {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<text> events;
        std::size_t left;
    } cases[] = {
        {"ascii and a three-byte character", {"ab\xE2\x82\xAC" "c"}, {"a", "b", "\xE2\x82\xAC", "c"}, 0},
        {"a character split across reads", {"h\xC3", "\xA9", "llo"}, {"h", "\xC3\xA9", "l", "l", "o"}, 0},
        {"a lead byte waits for the rest", {"x\xE2\x82"}, {"x"}, 2},
        {"the rest arrives later", {"\xE2\x82", "\xAC", "y"}, {"\xE2\x82\xAC", "y"}, 0},
        {"overlong two-byte form", {"\xC0\x80"}, {none, none}, 0},
        {"overlong three-byte form", {"\xE0\x9F\x80"}, {none, none, none}, 0},
        {"above U+10FFFF refused at its lead byte", {"\xF4\x90\x80\x80"}, {none, none, none, none}, 0},
        {"U+10FFFF itself", {"\xF4\x8F\xBF\xBF"}, {"\xF4\x8F\xBF\xBF"}, 0},
        {"after F4 an ASCII byte is not a continuation", {"\xF4\x41\x80\x80"}, {none, "A", none, none}, 0},
        {"a surrogate code point passes", {"\xED\xA0\x80"}, {"\xED\xA0\x80"}, 0},
        {"a stray continuation byte", {"\x80" "z"}, {none, "z"}, 0},
        {"a bad third byte", {"\xE2\x82\x41"}, {none, none, "A"}, 0},
        {"a five-byte lead waits for five bytes", {"\xF8\x88\x80\x80"}, {}, 4},
        {"then is refused at its lead byte", {"\xF8\x88\x80\x80", "\x80"}, {none, none, none, none, none}, 0},
        {"a byte per read", {"\xF0", "\x9F", "\x98", "\x80", "\n"}, {"\xF0\x9F\x98\x80", "\n"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t left = 0;
        const std::vector<vldefrag::NFToolEvent> events =
            cut_through_pipe(vldefrag::NFToolEventCharacterType, c.pieces, &left);
        // Must stop the test on a mismatch, since the loop below indexes both lists by the same
        // number.
        ASSERT_EQ(events.size(), c.events.size());
        for (std::size_t i = 0; i < events.size(); ++i) {
            EXPECT_EQ(events[i].type, vldefrag::NFToolEventCharacterType);
            EXPECT_EQ(events[i].data, c.events[i]) << "event " << i;
        }
        EXPECT_EQ(left, c.left);
    }
}

// A line may be spread over several reads and a read may hold several lines. The newline is
// removed and a carriage return kept, so the pieces give one with its carriage return, two, and an
// empty line, while the 5 bytes of three wait for their newline.
TEST(InputCutter, LinesSplitAcrossReadsAndSwitchingModeKeepsTheBuffer)
{
    std::size_t left = 0;
    const std::vector<vldefrag::NFToolEvent> lines =
        cut_through_pipe(vldefrag::NFToolEventStringType, {"one\r", "\ntw", "o\n\nthr", "ee"}, &left);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].data, std::optional<std::string>("one\r"));
    EXPECT_EQ(lines[1].data, std::optional<std::string>("two"));
    // An empty line is an event with an empty string, not one without data.
    EXPECT_EQ(lines[2].data, std::optional<std::string>(""));
    EXPECT_EQ(left, 5u);

    // A partial line already searched is cut by characters after a switch,
    // and back in line mode the search starts again from the front.
    vldefrag::input_cutter cutter;
    cutter.append("ab");
    // A fresh cutter works in line mode, so without a newline there is nothing to cut and both
    // bytes stay buffered.
    EXPECT_FALSE(cutter.cut().has_value());
    cutter.set_type(vldefrag::NFToolEventCharacterType);
    std::optional<vldefrag::NFToolEvent> a = cutter.cut();
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->type, vldefrag::NFToolEventCharacterType);
    EXPECT_EQ(a->data, std::optional<std::string>("a"));
    cutter.set_type(vldefrag::NFToolEventStringType);
    // The a has been taken as a character, so the buffer holds b, and the new bytes complete the
    // line bc.
    cutter.append("c\n");
    std::optional<vldefrag::NFToolEvent> line = cutter.cut();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->type, vldefrag::NFToolEventStringType);
    EXPECT_EQ(line->data, std::optional<std::string>("bc"));
    EXPECT_EQ(cutter.buffered(), 0u);
}

// Checks the terminal flags on a pseudo-terminal, so the result does not depend on where the tests
// run.
TEST(InputCutter, TerminalModesOfTheInputTypes)
{
    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The terminal side can be opened only after grantpt and unlockpt have succeeded on the
    // master. O_NOCTTY keeps either side from becoming the controlling terminal of the test
    // program.
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        if (master >= 0) close(master);
        GTEST_SKIP() << "no pseudo-terminal: " << std::strerror(errno);
    }
    const int terminal = open(ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(terminal, 0) << std::strerror(errno);

    // The rows run in turn on one terminal, so each starts from the modes the previous one left.
    // Character input turns off line editing and echo; line input turns editing back on, but echo
    // only if it was on at the start, so a terminal that began silent stays silent.
    const struct {
        vldefrag::NFToolEventType type;
        bool echo_at_start;
        bool canonical;
        bool echo;
    } cases[] = {
        {vldefrag::NFToolEventCharacterType, true, false, false},
        {vldefrag::NFToolEventStringType, true, true, true},
        {vldefrag::NFToolEventCharacterType, false, false, false},
        {vldefrag::NFToolEventStringType, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << int(c.type) << " echo at start " << c.echo_at_start);
        EXPECT_TRUE(vldefrag::set_terminal_input_mode(terminal, c.type, c.echo_at_start));
        // Reads the flags back from the terminal, because a successful return alone would not show
        // which modes are set.
        termios now{};
        ASSERT_EQ(tcgetattr(terminal, &now), 0);
        EXPECT_EQ((now.c_lflag & ICANON) != 0, c.canonical);
        EXPECT_EQ((now.c_lflag & ECHO) != 0, c.echo);
    }

    // A pipe is no terminal: nothing to change, and no failure.
    velmora_test::Pipe pipe;
    EXPECT_TRUE(vldefrag::set_terminal_input_mode(pipe.read, vldefrag::NFToolEventCharacterType, true));
    close(terminal);
    close(master);
}
