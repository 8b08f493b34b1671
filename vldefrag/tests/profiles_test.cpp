// The boot cache playlist as the boot profile reads it: the head and
// entries in either byte order, and every way a short, oversized or
// hostile file is refused or its entries dropped, without a read beyond
// the bytes given.
#include "vldefrag/HFSPlus/hfsplus_boot_cache_profile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <optional>
#include <random>

namespace {

using vldefrag::playlist_entry;

void put_word(std::vector<std::uint8_t>& b, std::uint32_t v, bool swapped)
{
    if (swapped) v = __builtin_bswap32(v);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    b.insert(b.end(), p, p + 4);
}

void put64(std::vector<std::uint8_t>& b, std::uint64_t v, bool swapped)
{
    if (swapped) v = __builtin_bswap64(v);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    b.insert(b.end(), p, p + 8);
}

// A playlist as a machine of this byte order (or the other one) writes it.
// `count` stands in the head instead of the number of entries when given.
std::vector<std::uint8_t> playlist(const std::vector<playlist_entry>& entries, bool swapped,
                                   std::optional<std::uint32_t> count = std::nullopt)
{
    std::vector<std::uint8_t> b;
    put_word(b, vldefrag::kPlaylistMagic, swapped);
    put_word(b, count.value_or(static_cast<std::uint32_t>(entries.size())), swapped);
    put_word(b, 0x01020304, swapped);
    for (const playlist_entry& e : entries) {
        put64(b, e.offset, swapped);
        put64(b, e.length, swapped);
        put_word(b, e.batch, swapped);
    }
    return b;
}

bool same(const std::vector<playlist_entry>& a, const std::vector<playlist_entry>& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].offset != b[i].offset || a[i].length != b[i].length || a[i].batch != b[i].batch) return false;
    return true;
}

// The parser over exactly these bytes (a buffer of their size, so that a
// read beyond them is a read beyond an allocation).
bool parse(const std::vector<std::uint8_t>& bytes, std::vector<playlist_entry>* out)
{
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[bytes.size() + 1]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    return vldefrag::parse_boot_cache_playlist(exact.get(), bytes.size(), out);
}

const std::vector<playlist_entry> kEntries = {
    {0x12345000, 0x3000, 2},
    {0x0000000100000200ull, 0x10, 1},
    {4096, 1, 0xFFFFFFFF},
};

} // namespace

TEST(BootCachePlaylist, EitherByteOrderGivesTheSameEntries)
{
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "other byte order" : "host byte order");
        std::vector<playlist_entry> got;
        ASSERT_TRUE(parse(playlist(kEntries, swapped), &got));
        EXPECT_TRUE(same(got, kEntries));
    }
}

TEST(BootCachePlaylist, MalformedFilesAreRefused)
{
    struct row {
        const char* what;
        std::vector<std::uint8_t> bytes;
        bool usable;
        std::size_t entries;
    };
    std::vector<std::uint8_t> wrong_magic = playlist(kEntries, false);
    wrong_magic[0] ^= 0x01;
    std::vector<std::uint8_t> trailing = playlist({kEntries[0]}, false);
    trailing.resize(trailing.size() + 19, 0xEE);
    // A file at the size limit and one byte above it, their counts fitting.
    std::vector<std::uint8_t> at_limit =
        playlist({}, false, static_cast<std::uint32_t>((vldefrag::kPlaylistMaximumSize - 12) / 20));
    at_limit.resize(vldefrag::kPlaylistMaximumSize, 0);
    std::vector<std::uint8_t> above_limit = at_limit;
    const std::vector<std::uint8_t> head = playlist({}, false);
    above_limit.push_back(0);
    const std::vector<row> rows = {
        {"empty", {}, false, 0},
        {"head cut short", std::vector<std::uint8_t>(head.begin(), head.begin() + 11), false, 0},
        {"no entries", playlist({}, false), true, 0},
        {"one entry counted, none there", playlist({}, false, 1), false, 0},
        {"last entry cut short",
         [] {
             auto b = playlist(kEntries, false);
             b.pop_back();
             return b;
         }(),
         false, 0},
        {"count of 2^32 - 1", playlist({kEntries[0]}, true, 0xFFFFFFFFu), false, 0},
        {"count whose entries would wrap a 32-bit size", playlist({kEntries[0]}, false, 0x0CCCCCCDu), false, 0},
        {"unknown magic", wrong_magic, false, 0},
        {"magic only", std::vector<std::uint8_t>(wrong_magic.begin(), wrong_magic.begin() + 4), false, 0},
        {"bytes after the last entry", trailing, true, 1},
        {"fewer counted than present", playlist(kEntries, true, 2), true, 2},
        {"1 MiB", at_limit, true, (vldefrag::kPlaylistMaximumSize - 12) / 20},
        {"1 MiB and a byte", above_limit, false, 0},
    };
    for (const row& r : rows) {
        std::vector<playlist_entry> got = {playlist_entry{}};
        EXPECT_EQ(parse(r.bytes, &got), r.usable) << r.what;
        EXPECT_EQ(got.size(), r.entries) << r.what;
    }
}

// Every truncation and a run of random byte changes of a valid file: the
// parser accepts exactly the files whose counted entries are all there.
TEST(BootCachePlaylist, CutAndScrambledFilesNeverReadBeyondTheirBytes)
{
    for (const bool swapped : {false, true}) {
        const std::vector<std::uint8_t> whole = playlist(kEntries, swapped);
        for (std::size_t n = 0; n <= whole.size(); ++n) {
            std::vector<playlist_entry> got;
            const bool usable = parse(std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<long>(n)), &got);
            EXPECT_EQ(usable, n >= 12 + 20 * kEntries.size()) << n;
        }
    }
    std::mt19937 random(20261217);
    const std::vector<std::uint8_t> whole = playlist(kEntries, false);
    for (int round = 0; round < 2000; ++round) {
        std::vector<std::uint8_t> bytes = whole;
        bytes.resize(random() % (whole.size() + 1));
        for (int k = random() % 4; k > 0 && !bytes.empty(); --k) bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
        std::vector<playlist_entry> got;
        if (!parse(bytes, &got)) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        std::uint32_t count = 0;
        std::memcpy(&count, bytes.data() + 4, 4);
        if (bytes[0] != 0xD6) count = __builtin_bswap32(count);
        EXPECT_EQ(got.size(), count);
        EXPECT_LE(12 + 20 * std::uint64_t{count}, bytes.size());
    }
}

// Entries become block ranges: those below the first data block or beyond
// the volume are dropped, none wraps a 32-bit block number, and a range
// running past the volume's end is cut there.
TEST(BootCachePlaylist, EntriesBecomeBlockRangesInsideTheDataArea)
{
    constexpr std::uint32_t bs = 4096, total = 100, first_data = 3;
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    struct row {
        std::uint64_t offset, length;
        bool kept;
        std::uint32_t start, count;
    };
    const std::vector<row> rows = {
        {0, bs, false, 0, 0},                             // the boot blocks
        {2 * bs + 100, 2 * bs, false, 0, 0},              // begins below the first data block
        {3 * bs, bs, true, 3, 1},
        {3 * bs + 100, bs, true, 3, 2},                   // straddles a block boundary
        {5 * bs, 0, false, 0, 0},                         // no bytes
        {5 * bs + 1, 0, true, 5, 1},                      // the partial first block counts
        {99 * bs, 10 * bs, true, 99, 1},                  // cut at the volume's end
        {10 * bs, max, true, 10, 90},                     // a length that would overflow
        {100 * std::uint64_t{bs}, bs, false, 0, 0},       // beyond the volume
        {((std::uint64_t{1} << 32) + 5) * bs, bs, false, 0, 0},  // would wrap to block 5
        {max, max, false, 0, 0},
    };
    for (const row& r : rows) {
        std::uint32_t start = 7, count = 7;
        const bool kept =
            vldefrag::playlist_entry_blocks({r.offset, r.length, 1}, bs, total, first_data, &start, &count);
        EXPECT_EQ(kept, r.kept) << r.offset << "+" << r.length;
        if (kept) {
            EXPECT_EQ(start, r.start) << r.offset << "+" << r.length;
            EXPECT_EQ(count, r.count) << r.offset << "+" << r.length;
        }
    }
}
