// The defragmenter session's readers of vldefrag's records: the merging of
// block moves, the file records of a scan and the bitmap's hexadecimal
// text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/server/defrag_session.h"

namespace {

// A run of blocks by its first source block, its first target block and its length. The same
// struct holds the moves fed in and the merged moves read back.
struct Move {
    std::int64_t from, to, nblocks;
};

// The moves reported for a sequence of tool moves, the last one flushed.
std::vector<Move> merged(const std::vector<Move>& moves)
{
    // The merger holds one pending move. add() returns that move when the new one does not
    // continue it, and nothing while the run still grows, so the last run comes out only through
    // flush().
    VLDefragMoveMerger merger;
    std::vector<Move> out;
    // Takes the empty answers as well and skips them. The three numbers are dereferenced
    // unchecked, so a record lacking one of these keys breaks the helper itself rather than
    // failing an expectation.
    auto take = [&](const std::optional<ns::Dict>& d) {
        if (!d) return;
        EXPECT_EQ(d->string("type"), std::optional<std::string>("DefragToStart"));
        EXPECT_EQ(d->int64("max"), std::optional<std::int64_t>(9000));
        out.push_back({*d->int64("from"), *d->int64("to"), *d->int64("nblocks")});
    };
    // Incremented before use, so the moves carry the times 1, 2, 3 and so on; the constant 9000
    // passed with them must come back as max in each record.
    std::uint32_t time = 0;
    for (const auto& m : moves) take(merger.add(++time, m.from, m.to, m.nblocks, 9000));
    take(merger.flush());
    // The first flush must have emptied the merger, or a run would be reported twice.
    EXPECT_FALSE(merger.flush());
    return out;
}

// EXPECT_EQ on the vectors compares their elements with this.
bool operator==(const Move& a, const Move& b)
{
    return a.from == b.from && a.to == b.to && a.nblocks == b.nblocks;
}

TEST(DefragMoveMerger, ContiguousMovesMergeUpTo2047Blocks)
{
    struct Case {
        const char* what;
        std::vector<Move> in;
        std::vector<Move> out;
    };
    // A move continues the run when both its ends do: 100 + 5 = 105 and 10 + 5 = 15, then 105 + 3
    // = 108 and 15 + 3 = 18, giving 9 blocks. The length is bounded as well: 2000 + 47 = 2047
    // still merges, while 2000 + 48 = 2048 leaves two moves although both ends continue.
    const std::vector<Case> cases = {
        {"both ends continue", {{100, 10, 5}, {105, 15, 3}, {108, 18, 1}}, {{100, 10, 9}}},
        {"source jumps", {{100, 10, 5}, {200, 15, 3}}, {{100, 10, 5}, {200, 15, 3}}},
        {"target jumps", {{100, 10, 5}, {105, 40, 3}}, {{100, 10, 5}, {105, 40, 3}}},
        {"exactly 2047", {{0, 5000, 2000}, {2000, 7000, 47}}, {{0, 5000, 2047}}},
        {"2048 starts anew", {{0, 5000, 2000}, {2000, 7000, 48}}, {{0, 5000, 2000}, {2000, 7000, 48}}},
        {"after a jump merging resumes", {{1, 2, 1}, {9, 9, 1}, {10, 10, 4}}, {{1, 2, 1}, {9, 9, 5}}},
    };
    for (const auto& c : cases) EXPECT_EQ(merged(c.in), c.out) << c.what;
}

TEST(DefragMoveMerger, AMergedMoveCarriesTheLatestTime)
{
    VLDefragMoveMerger merger;
    // Neither add returns a record, because 105 and 15 continue the first move on both sides. The
    // flushed move has 5 + 5 blocks and the time 9, not the 7 it began with.
    EXPECT_FALSE(merger.add(7, 100, 10, 5, 50));
    EXPECT_FALSE(merger.add(9, 105, 15, 5, 50));
    const auto last = merger.flush();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->uint64("time"), std::optional<std::uint64_t>(9));
    EXPECT_EQ(last->int64("nblocks"), std::optional<std::int64_t>(10));
}

TEST(DefragFileScanLine, FullPathRecordsGiveTheFileAndItsExtents)
{
    struct Case {
        std::string line;
        std::uint64_t blockSize; // 0: none in the state
        std::string fspath;
        std::string display;
        std::vector<std::uint32_t> extents;
        std::uint64_t size;
    };
    // The numbers after the two codes are pairs of start and length, and the size is the sum of
    // the lengths times the block size: 2 + 1 blocks give 3 * 4096 when the state names no size. A
    // trailing start without a length, the 8 in the last case, is dropped. The escaped bytes C0 80
    // stand for a NUL, so the expected strings need their explicit length of 3.
    const std::vector<Case> cases = {
        {"SCAN,FILE,2,20,/a\\,b,0,0,0,00000000,00000000,10,2,30,1", 0, "a,b", "a,b", {10, 2, 30, 1}, 3 * 4096},
        {"SCAN,FILE,2,21,/d\\\\x/f:g,0,0,0,0,0,5,4", 512, "d\\x/f:g", "f/g", {5, 4}, 4 * 512},
        {"SCAN,FILE,2,22,/n\\xC0\\x80m,0,0,0,0,0,7,1,8", 4096, std::string("n\0m", 3), std::string("n\0m", 3), {7, 1},
         4096},
    };
    for (const auto& c : cases) {
        ns::Dict state;
        if (c.blockSize) state.set("blockSize", c.blockSize);
        ns::Dict file;
        ASSERT_EQ(VLDefragFileScanLine(c.line, state, file), 1) << c.line;
        EXPECT_EQ(file.string("fspath"), std::optional<std::string>(c.fspath)) << c.line;
        EXPECT_EQ(file.string("display_name"), std::optional<std::string>(c.display)) << c.line;
        EXPECT_EQ(file.uint64("size"), std::optional<std::uint64_t>(c.size)) << c.line;
        std::vector<std::uint32_t> extents;
        // A missing array reads as empty and so fails the comparison below instead of stopping the
        // test.
        for (const auto& v : file.array("extents").value_or(ns::Array{}))
            extents.push_back(static_cast<std::uint32_t>(v.int64Value()));
        EXPECT_EQ(extents, c.extents) << c.line;
    }
}

TEST(DefragFileScanLine, DatesCodesAndIdentifiersAreRead)
{
    ns::Dict file;
    ASSERT_EQ(VLDefragFileScanLine("SCAN,FILE,16,42,/x,1700000000,1700000100,1700000200,54455854,3F3F3F3F,1,1", {},
                                   file),
              1);
    EXPECT_EQ(file.uint64("parentCNID"), std::optional<std::uint64_t>(16));
    EXPECT_EQ(file.uint64("CNID"), std::optional<std::uint64_t>(42));
    EXPECT_EQ(file.date("createDate"), std::optional<ns::Date>(ns::Date::fromUnixTime(1700000000)));
    EXPECT_EQ(file.date("accessDate"), std::optional<ns::Date>(ns::Date::fromUnixTime(1700000200)));
    // The two codes are hexadecimal text without a prefix, unlike the identifiers and dates before
    // them, which are decimal.
    EXPECT_EQ(file.uint64("typeCode"), std::optional<std::uint64_t>(0x54455854));
    EXPECT_EQ(file.uint64("creatorCode"), std::optional<std::uint64_t>(0x3F3F3F3F));
}

TEST(DefragFileScanLine, OtherLinesAndUnusableRecordsAreTold)
{
    struct Case {
        const char* line;
        int answer;
        bool empty;
    };
    // The answer is 0 for the end of the scan, 1 for a file record and -1 for a line that is not
    // taken. A record cut short or with an empty path still answers 1 but leaves the dictionary
    // empty, so a caller must look at both. A zero in either identifier gives -1.
    const std::vector<Case> cases = {
        {"SCAN,DONE", 0, true},
        {"SCAN,START", -1, true},
        {"FRAGINFO,1,2,3", -1, true},
        {"SCAN,FILE,0,20,/a,0,0,0,0,0,1,1", -1, true},
        {"SCAN,FILE,2,0,/a,0,0,0,0,0,1,1", -1, true},
        {"SCAN,FILE,2,20,/a,0,0", 1, true},
        {"SCAN,FILE,2,20,,0,0,0,0,0,1,1", 1, true},
        // A bare name would need a lookup on a mounted volume.
        {"SCAN,FILE,2,20,a,0,0,0,0,0,1,1", -1, true},
    };
    for (const auto& c : cases) {
        // A fresh dictionary for each line, so that its emptiness speaks of that line alone.
        ns::Dict file;
        EXPECT_EQ(VLDefragFileScanLine(c.line, {}, file), c.answer) << c.line;
        EXPECT_EQ(file.empty(), c.empty) << c.line;
    }
}

TEST(DefragHexBytes, TwoDigitsMakeAByte)
{
    struct Case {
        const char* hex;
        std::vector<std::uint8_t> bytes;
    };
    // Case does not matter, and an odd last digit is dropped: fFe gives the one byte FF. A
    // character that is no hexadecimal digit counts as 0, so zz gives 00 and 1g gives 10.
    const std::vector<Case> cases = {
        {"00FFa5", {0x00, 0xFF, 0xA5}},
        {"fFe", {0xFF}},
        {"zz1g", {0x00, 0x10}},
        {"", {}},
    };
    for (const auto& c : cases) {
        // The byte already there shows that the text's bytes are appended and nothing before them
        // is replaced.
        std::vector<std::uint8_t> bytes{0x42};
        VLAppendHexBytes(bytes, c.hex);
        std::vector<std::uint8_t> expected{0x42};
        expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
        EXPECT_EQ(bytes, expected) << c.hex;
    }
}

} // namespace
