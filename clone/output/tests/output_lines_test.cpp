/*
 * Drives the progress callback and the output entries through the real line writer and compares
 * the captured text with exact expected lines. The fixture clears the shared counters and the stop
 * flag before each test, and tests that run several cases also drain the capture or reset counters
 * between them, because this state outlives a single call. Beyond the form of the lines, the tests
 * cover the exit status, escaping of line feeds, the warning count, gating by verbosity and output
 * from several threads at once.
 */
#include "clone/output/output_entry.h"
#include "clone/output/progress.h"

#include "backupconfig/backup_set.h"
#include "clone/backup/output_line.h"
#include "clone/backup/sync_records.h"
#include "testing/captured_lines.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using KT::sink::entry;
using KT::sink::quoted;

// Captures the lines of the tool's writer and resets the process-wide
// state that the lines depend on.
class Lines : public ::testing::Test {
protected:
    void SetUp() override
    {
        vlfsclone::warning_count() = 0;
        vlfsclone::item_warning_count() = 0;
        vlfsclone::error_count() = 0;
        vlfsclone::stop_flag() = 0;
    }
    // The flag is process-wide and the callback never clears it, so a test that sets it would
    // otherwise leave later callers with a request to stop.
    void TearDown() override { vlfsclone::stop_flag() = 0; }
    std::string taken() { return lines_.taken(); }

    velmora_test::CapturedLines lines_{0};
};

std::shared_ptr<KT::Error> error_with(std::int64_t code, const char* message)
{
    return std::make_shared<KT::Error>("KT::BACKUP", code, kestrune::u8string(message));
}

// The quoting rule, written out character by character here.
std::string quote_oracle(const std::string& text)
{
    // Built without the tool's own quoting function, so a mistake there cannot hide in the
    // expected text. For example a"b\c becomes "a\"b\\c", with the outer quotes included.
    std::string out = "\"";
    for (char c : text) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '"')
            out += "\\\"";
        else
            out += c;
    }
    return out + "\"";
}

TEST_F(Lines, EachReportGivesItsLine)
{
    const std::string odd = "/a\"b\\c";  // slash, a, quote, b, backslash, c
    const auto item = KT::FS::Item::make(odd);
    // The space and the comma show that quoting leaves both as they are; only double quotes and
    // backslashes gain a backslash.
    const auto plain = KT::FS::Item::make("/srv/x y,z");
    struct Case {
        const char* what;
        KT::FS::Item item;
        std::shared_ptr<KT::Error> error;
        double percentage;
        std::string line;
        // Counts the warnings of this one report, since the loop sets the counter back to zero
        // before each case.
        std::uint64_t warnings;
    } cases[] = {
        {"half rounds away from zero, path quoted", item, nullptr, 49.5, "PROGRESS,50,\"/a\\\"b\\\\c\"\n", 0},
        {"no item, no path field", KT::FS::empty_item, nullptr, 12.49, "PROGRESS,12\n", 0},
        {"negative zero has no sign", KT::FS::empty_item, nullptr, -0.4, "PROGRESS,0\n", 0},
        {"negative half", KT::FS::empty_item, nullptr, -1.5, "PROGRESS,-2\n", 0},
        {"the start marker", KT::FS::empty_item, nullptr, -1.0, "PROGRESS,-1\n", 0},
        {"keep-alive writes nothing", plain, nullptr, -100.0, "", 0},
        {"below keep-alive writes nothing", plain, nullptr, -250.0, "", 0},
        {"info is never gated", plain, error_with(-99997, "snapshot made, ok"), 3, "INFO,snapshot made, ok\n", 0},
        {"removed with an item", plain, error_with(99999, "gone"), 70.5, "REMOVED,71,\"/srv/x y,z\"\n", 0},
        {"removed code without an item is an error", KT::FS::empty_item, error_with(99999, "no item"), 70,
            "ERROR,99999,no item\n", 0},
        {"error without an item", KT::FS::empty_item, error_with(EIO, "read failed, twice"), 5,
            "ERROR,5,read failed, twice\n", 0},
        {"warning keeps the comma of its text, path last", plain, error_with(ENOENT, "gone, really"), 5,
            "WARN,2,gone, really,\"/srv/x y,z\"\n", 1},
        {"negative code warning", item, error_with(-36, "x"), 5, "WARN,-36,x," + quote_oracle(odd) + "\n", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vlfsclone::warning_count() = 0;
        bool ended = false;
        // The answer is false because SetUp cleared the stop flag, whatever kind of report the
        // case sends. None of the cases is an end marker, so the end routine must stay uncalled.
        EXPECT_FALSE(vlfsclone_progress(c.item, c.error, c.percentage, [&] { ended = true; }));
        EXPECT_EQ(taken(), c.line);
        EXPECT_FALSE(ended);
        EXPECT_EQ(vlfsclone::warning_count().load(), c.warnings);
    }
}

TEST_F(Lines, EndMarkersWriteTheLastLineThenEndTheRun)
{
    struct Marker {
        std::shared_ptr<KT::Error> error;
        const char* end;
    } markers[] = {{KT::backup::syncDoneMarker(), "FIN"}, {KT::backup::syncStoppedMarker(), "STOPPED"}};
    for (const auto& marker : markers) {
        // End markers are recognised before the item is looked at, so the expected line is the
        // same with and without one, and the path /x must not appear.
        for (const auto& item : {KT::FS::empty_item, KT::FS::Item::make("/x")}) {
            // This text stays in place if the routine is never called, so the comparison below
            // fails with a message that says why.
            std::string seen_at_end = "(end routine not called)";
            vlfsclone_progress(item, marker.error, 100.0, [&] { seen_at_end = lines_.text(); });
            // The line is complete before the end routine runs.
            EXPECT_EQ(seen_at_end, std::string("PROGRESS,100,") + marker.end + "\n") << marker.error->code;
            // Empties the capture for the next round; otherwise the routine would see the earlier
            // end line as well as its own.
            taken();
        }
    }
    // A stopped run reports how far it got: 37.5 rounds to 38, and the marker still follows.
    vlfsclone_progress(KT::FS::empty_item, KT::backup::syncStoppedMarker(), 37.5, [] {});
    EXPECT_EQ(taken(), "PROGRESS,38,STOPPED\n");
}

// The exit status tells a complete run from every other ending: a stopped
// or failed run never gets the status of a complete one.
TEST_F(Lines, TheEndStatusTellsHowTheRunEnded)
{
    struct Case {
        const char* what;
        bool stopped;
        int signal_flag;
        // Codes go through the real callback, so the counters are raised as in a run. With an
        // item, 13 raises the item warning count; without one, 28 raises the error count; 99999
        // with an item and -99997 raise neither.
        std::vector<std::pair<bool, std::int64_t>> reports;  // (with an item, code)
        int status;
    } cases[] = {
        {"complete", false, 0, {}, vlfsclone::exit_complete},
        {"complete after info and removals", false, 0, {{true, 99999}, {false, -99997}}, vlfsclone::exit_complete},
        {"items failed", false, 0, {{true, 13}}, vlfsclone::exit_partial},
        {"an error line", false, 0, {{false, 28}}, vlfsclone::exit_failed},
        {"an error line and failed items", false, 0, {{true, 13}, {false, 28}}, vlfsclone::exit_failed},
        {"stopped by the run", true, 0, {}, vlfsclone::exit_failed},
        {"stopped by a signal", true, 1, {{true, 13}}, vlfsclone::exit_stopped},
        {"a signal after the last item", false, 1, {}, vlfsclone::exit_complete},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        vlfsclone::warning_count() = 0;
        vlfsclone::item_warning_count() = 0;
        vlfsclone::error_count() = 0;
        // Set before the reports are sent. The callback then answers true, but the loop goes on,
        // so the reports still reach the counters.
        vlfsclone::stop_flag() = c.signal_flag;
        for (const auto& [with_item, code] : c.reports)
            vlfsclone_progress(with_item ? KT::FS::Item::make("/a") : KT::FS::empty_item, error_with(code, "m"), 5, {});
        // The last case has the flag at 1 but stopped false: the run had reached its end before
        // the signal mattered, so the status is 0.
        EXPECT_EQ(vlfsclone::end_status(c.stopped), c.status);
        taken();
    }
}

// A file name can hold a line feed; the reader splits at line feeds, so an
// unescaped one would let a name write a line of its own making.
TEST_F(Lines, ALineFeedInANameOrTextNeverStartsALine)
{
    // Holds a real line feed and, at its end, a backslash followed by the letter n. The first is
    // written with one backslash and the second with two, so a reader can tell them apart in the
    // quoted path.
    const auto forged = KT::FS::Item::make("/d/x\nERROR,1,forged\\n");
    vlfsclone_progress(forged, nullptr, 10, {});
    // The message is not quoted, so its line feed is escaped only when the entry ends, and its
    // comma stays as it is.
    vlfsclone_progress(forged, error_with(13, "cannot read\nERROR,2,forged"), 10, {});
    vlfsclone_progress(KT::FS::empty_item, error_with(5, "two\nlines"), 10, {});
    const std::string out = taken();
    EXPECT_EQ(out,
        "PROGRESS,10,\"/d/x\\nERROR,1,forged\\\\n\"\n"
        "WARN,13,cannot read\\nERROR,2,forged,\"/d/x\\nERROR,1,forged\\\\n\"\n"
        "ERROR,5,two\\nlines\n");
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line))
        EXPECT_FALSE(line.starts_with("ERROR,1") || line.starts_with("ERROR,2")) << line;
}

// The summary's count is the number of WARN lines printed, whoever printed
// them: the progress callback, an output entry of another layer, or a whole
// line of the engine (a folder that could not be listed).
TEST_F(Lines, EveryWarningLineIsCountedOnce)
{
    // Three writers each add one warning: the callback, an entry used directly and a whole line
    // given to the writer.
    const auto item = KT::FS::Item::make("/srv/a");
    vlfsclone_progress(item, error_with(ENOENT, "gone"), 5, [] {});
    entry::warn(KT::sink::standard_output(), EACCES) << "Failed to create cache root\n";
    KT::backup::write_line("WARN,13,ls: Permission denied \"/srv/b\"\n");
    // Not warnings: other lines, and a warning on the null sink (never
    // written).
    KT::backup::write_line("INFO,WARN,\n");
    // The tag is text after "INFO,", so it must not count: only a line that begins with "WARN," is
    // a warning.
    entry::info(KT::sink::standard_output(), 0) << "WARN,\n";
    entry::warn(KT::sink::null_sink(), 1) << "dropped\n";
    vlfsclone_progress(item, nullptr, 6, [] {});
    const std::string out = taken();
    std::size_t lines = 0;
    // Counts a match only at the very start or right after a line feed, and steps past the five
    // characters of the tag. Testing for position 0 first keeps the index from going below the
    // start of the text.
    for (std::size_t at = 0; (at = out.find("WARN,", at)) != std::string::npos; at += 5)
        lines += at == 0 || out[at - 1] == '\n';
    EXPECT_EQ(lines, 3u) << out;
    EXPECT_EQ(vlfsclone::warning_count().load(), lines) << out;
}

TEST_F(Lines, AnswerIsTheStopFlag)
{
    EXPECT_FALSE(vlfsclone_progress(KT::FS::empty_item, nullptr, 10, {}));
    // Both calls below must now answer true, since the plain and the warning branch fall through
    // to the same return.
    vlfsclone::stop_flag() = 1;
    EXPECT_TRUE(vlfsclone_progress(KT::FS::empty_item, nullptr, 10, {}));
    EXPECT_TRUE(vlfsclone_progress(KT::FS::Item::make("/x"), error_with(1, "w"), 10, {}));
}

TEST_F(Lines, EntryKindsAndGating)
{
    auto& out = KT::sink::standard_output();
    { entry::info(out, 1) << "hidden" << "\n"; }
    EXPECT_EQ(taken(), "") << "an info line above the verbosity writes nothing, not even its tag";
    // An info line is dropped only when the verbosity is below its level, so at 1 a level 1 line
    // is written and a level 2 line is still dropped.
    KT::BackupOptions::global().verbosity = 1;
    { entry::info(out, 1) << "shown" << "\n"; }
    EXPECT_EQ(taken(), "INFO,shown\n");
    { entry::info(out, 2) << "hidden" << "\n"; }
    EXPECT_EQ(taken(), "");
    KT::BackupOptions::global().verbosity = 0;

    { entry::warn(out, -22) << "a,b" << "," << quoted{"/p"} << "\n"; }
    { entry::error(out, 45) << std::string("not supported") << "\n"; }
    EXPECT_EQ(taken(), "WARN,-22,a,b,\"/p\"\nERROR,45,not supported\n");
    // The 64-bit code range.
    { entry::error(out, INT64_MIN) << "\n"; }
    // The longest code has 19 digits and a sign, 20 characters, which fits the 24-character buffer
    // the number is formatted in.
    EXPECT_EQ(taken(), "ERROR," + std::to_string(INT64_MIN) + ",\n");

    { entry e(out); }
    { entry(KT::sink::null_sink()) << "dropped\n"; }
    // The empty entry returns before its text reaches the line feed escaping, which looks at the
    // last character and so needs at least one.
    EXPECT_EQ(taken(), "") << "an empty entry and a null-sink entry write nothing";
    EXPECT_FALSE(KT::sink::null_sink().good());
    EXPECT_TRUE(out.good());
}

TEST_F(Lines, LinesFromManyThreadsStayWhole)
{
    // Must stay below 11, because the pattern below accepts a single digit for the thread number.
    constexpr int threads = 6;
    constexpr int per_thread = 300;
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i)
                vlfsclone_progress(KT::FS::Item::make("/t" + std::to_string(t) + "/" + std::to_string(i)), nullptr,
                    i % 100, {});
        });
    // Joining first means each entry has ended and its line is written before the capture is read.
    for (auto& th : pool)
        th.join();
    std::istringstream lines(taken());
    const std::regex shape(R"re(PROGRESS,(\d+),"/t(\d)/(\d+)")re");
    std::vector<int> next(threads, 0);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        std::smatch m;
        // The whole line must match, so a torn or merged line fails here, and the test stops
        // before converting groups that hold nothing.
        ASSERT_TRUE(std::regex_match(line, m, shape)) << line;
        const int t = std::stoi(m[2]);
        const int i = std::stoi(m[3]);
        // A thread's lines appear in the order its entries ended.
        EXPECT_EQ(i, next[t]++);
        // Ties the percentage to the path of the same report: index 250 must come with 50, so
        // fields mixed between two reports would show.
        EXPECT_EQ(std::stoi(m[1]), i % 100);
        ++count;
    }
    // The order check alone would miss lines lost at the end of a thread's output; the total of
    // 1800 catches them.
    EXPECT_EQ(count, threads * per_thread);
}

}  // namespace
