/*
 * Checks how lines, plist documents and regex captures are cut out of tool output that arrives in
 * arbitrary chunks. The fixtures append bytes to a MemBuf, take every complete item while
 * advancing an index, then let framing_compact drop consumed bytes. An unfinished item has to stay
 * in the buffer until a later chunk completes it.
 */
#include "daemon/command/framing.h"

#include "base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Owns the MemBuf and frees it at the end. index marks how far buf is consumed, and compaction
// changes both together.
struct Buffer {
    MemBuf buf = membuf_make(16384);
    std::int32_t index = 0;
    ~Buffer() { membuf_free(&buf); }
    void add(const std::string& bytes) { dynarray_append(&buf, bytes.data(), bytes.size()); }
    // Every complete line available now.
    std::vector<std::string> lines() {
        std::vector<std::string> out;
        std::string_view line;
        // Each line is copied into a string here, before framing_compact can move the bytes that
        // the view points at.
        while (framing_take_line(buf, index, line))
            out.emplace_back(line);
        framing_compact(buf, index);
        return out;
    }
};

using Lines = std::vector<std::string>;

TEST(LineFraming, RunsOfLineEndsEndOneLineAndPartialLinesWait) {
    struct Case {
        std::vector<std::string> chunks;  // added one after the other
        std::vector<Lines> after_each;    // lines available after each chunk
    };
    // A run of \r and \n in any mix ends one line and gives no empty ones. In the fourth case
    // "2\r" already completes PROGRESS,1,2, and the \n that opens the next chunk adds nothing. In
    // the fifth, c has no line end and keeps waiting.
    const Case cases[] = {
        {{"abc", "\r\n"}, {{}, {"abc"}}},
        {{"one\r\n\r\n\r\ntwo\n"}, {{"one", "two"}}},
        {{"\r\nline\r\n"}, {{"line"}}},
        {{"PROG", "RESS,1,", "2\r", "\nWARN,3,x\r\n"}, {{}, {}, {"PROGRESS,1,2"}, {"WARN,3,x"}}},
        {{"a\rb\n\r\rc"}, {{"a", "b"}}},
        {{"\r\n\r\n"}, {{}}},
    };
    for (const Case& c : cases) {
        Buffer b;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            SCOPED_TRACE(c.chunks[i]);
            b.add(c.chunks[i]);
            EXPECT_EQ(b.lines(), c.after_each[i]);
        }
    }
}

TEST(LineFraming, CompactionKeepsTheUnreadTextAndItsLines) {
    Buffer b;
    std::vector<std::string> sent;
    std::vector<std::string> got;
    // Lines of 37 bytes, delivered in chunks of 100 bytes, so that lines
    // straddle both the chunks and the compaction point.
    std::string stream;
    for (int i = 0; i < 200; ++i) {
        std::string line = "PROGRESS," + std::to_string(i * 1000) + ",200000,padding-padding";
        sent.push_back(line);
        stream += line + "\r\n";
    }
    for (std::size_t at = 0; at < stream.size(); at += 100) {
        b.add(stream.substr(at, 100));
        const std::int32_t before = b.buf.count;
        const std::int32_t consumed_before = b.index;
        std::string_view line;
        while (framing_take_line(b.buf, b.index, line))
            got.emplace_back(line);
        const std::int32_t consumed = b.index;
        framing_compact(b.buf, b.index);
        // Compaction waits until at least framing_compaction_threshold bytes are consumed. Then
        // the count falls by just that amount and the index returns to 0; below the threshold the
        // count must not change.
        if (consumed >= framing_compaction_threshold) {
            EXPECT_EQ(b.buf.count, before - consumed) << "compaction drops exactly the consumed bytes";
            EXPECT_EQ(b.index, 0);
        } else {
            EXPECT_EQ(b.buf.count, before);
            EXPECT_GE(b.index, consumed_before);
        }
        // What remains is less than a threshold of consumed bytes plus one partial line, well
        // within the 200 bytes of slack.
        EXPECT_LT(b.buf.count, framing_compaction_threshold + 200) << "the buffer does not grow with the output";
    }
    EXPECT_EQ(got, sent);
}

struct Plists {
    Buffer b;
    std::vector<std::string> take() {
        std::vector<std::string> out;
        std::string_view doc;
        while (framing_take_plist(b.buf, b.index, doc) == framing_plist::found)
            out.emplace_back(doc);
        framing_compact(b.buf, b.index);
        return out;
    }
};

const std::string kDecl =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\r\n";
std::string doc(const std::string& key) {
    return "<plist version=\"1.0\"><dict><key>" + key + "</key><integer>1</integer></dict></plist>";
}

TEST(PlistFraming, TwoDocumentsInOneReadComeOutInOrderWithoutTheirDeclarations) {
    Plists p;
    p.b.add(kDecl + doc("first") + "\r\n" + kDecl + doc("second") + "\r\n");
    EXPECT_EQ(p.take(), (std::vector<std::string>{doc("first"), doc("second")}));
    EXPECT_TRUE(p.take().empty());
}

TEST(PlistFraming, ADocumentSplitOverManyReadsIsKeptWholeForALaterCall) {
    // Every cut point of the text, the start tag and the end tag included.
    const std::string text = kDecl + doc("split") + "\r\n";
    // Once the cut lies past the end tag, the document is already in early; before that it comes
    // out in late. Joining both lists shows that it is delivered exactly once.
    for (std::size_t cut = 1; cut < text.size(); ++cut) {
        SCOPED_TRACE(cut);
        Plists p;
        p.b.add(text.substr(0, cut));
        const auto early = p.take();
        p.b.add(text.substr(cut));
        auto late = p.take();
        late.insert(late.begin(), early.begin(), early.end());
        EXPECT_EQ(late, std::vector<std::string>{doc("split")});
    }
}

TEST(PlistFraming, ThreeBytesAtATime) {
    const std::string text = kDecl + doc("a") + kDecl + doc("b");
    Plists p;
    std::vector<std::string> got;
    // No line end separates the first document from the second declaration, so the end tag alone
    // must close it.
    for (std::size_t at = 0; at < text.size(); at += 3) {
        p.b.add(text.substr(at, 3));
        for (auto& d : p.take())
            got.push_back(d);
    }
    EXPECT_EQ(got, (std::vector<std::string>{doc("a"), doc("b")}));
}

TEST(PlistFraming, FrameNextNeedsTheWholeStartTagAndAnEnd) {
    struct Case {
        std::string text;
        bool found;
        std::int64_t index_after;  // where the index stands afterwards
    };
    const std::string d = doc("k");
    // Line ends before the start tag are consumed even when no document is found, so the third
    // case leaves the index at 1. An unfinished start tag, or other text in front, leaves it at 0.
    const Case cases[] = {
        {"\r\n" + d, true, static_cast<std::int64_t>(2 + d.size())},
        {"<plist version", false, 0},
        {"\n<plist version=\"1.0\"><dict/>", false, 1},
        {"x" + d, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The length starts at -1, so the 0 expected on failure shows that it was written.
        std::int64_t index = 0, length = -1;
        const char* got = plist_frame_next(c.text.data(), static_cast<std::int64_t>(c.text.size()), &index, &length);
        EXPECT_EQ(got != nullptr, c.found);
        EXPECT_EQ(index, c.index_after);
        EXPECT_EQ(length, c.found ? static_cast<std::int64_t>(d.size()) : 0);
    }
}

TEST(CaptureSearch, WholeMatchThenTakingPartGroups) {
    kestrune::regex re(kestrune::u8string("^(disk\\d+)(s\\d+)?\\s+(\\w+)$"), 0);
    std::vector<regex_capture> caps;
    const std::string text = "junk\ndisk4 Apple\nmore";
    ASSERT_TRUE(kestrune::regex_search_captures(text.data(), text.data() + text.size(), caps, &re, 0));
    // The list holds the whole match and then the groups that matched, so Apple, group 3 of the
    // pattern, sits at index 2.
    ASSERT_EQ(caps.size(), 3u);  // the optional group took no part
    EXPECT_EQ(caps[0].offset, 5);
    EXPECT_EQ(caps[0].text, "disk4 Apple");
    EXPECT_EQ(caps[1].text, "disk4");
    EXPECT_EQ(caps[2].text, "Apple");

    const std::string none = "nothing here";
    // The stale entry shows that a failed search empties the list.
    caps.push_back({1, "stale"});
    EXPECT_FALSE(kestrune::regex_search_captures(none.data(), none.data() + none.size(), caps, &re, 0));
    EXPECT_TRUE(caps.empty());
    EXPECT_FALSE(kestrune::regex_search_captures(none.data(), none.data(), caps, &re, 0));
}

}  // namespace
