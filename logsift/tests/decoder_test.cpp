// Decoding logs that the suite's own trace logger wrote: every argument kind
// against C's printf, record fields, names and time-zone declarations, long
// records, groups, the rejects sidecar, follow and start-near-end.
#include "decode_support.h"

#include "base/path.h"
#include "base/u8string.h"
#include "logsift/decoder.h"
#include "logsift/lib/format_line.h"
#include "logsift/lib/record_filter.h"
#include "trace/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <fcntl.h>

namespace {

using namespace logsift_test;
using KT::trace::decoded_entry;
using KT::trace::logger;

constexpr std::uint16_t test_subsystem = 1000;  // declared "app" by every logger

// Formats in two passes: the first vsnprintf call gets no buffer and only returns the length, the
// second writes the text. Going through C's own printf gives the tests an expected text that owes
// nothing to the decoder.
std::string c_format(const char* format, ...) {
    va_list ap, copy;
    va_start(ap, format);
    // Each vsnprintf call uses up the va_list it is given, so the measuring pass works on a copy
    // and leaves ap untouched for the pass that writes.
    va_copy(copy, ap);
    const int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(static_cast<std::size_t>(n), '\0');
    // The size passed is one more than the string's length because vsnprintf counts the
    // terminating zero in its limit. With out.size() alone the last character would be cut off.
    std::vsnprintf(out.data(), out.size() + 1, format, ap);
    va_end(ap);
    return out;
}

// One format to be logged and read back. The write function logs it under the event number the
// caller passes, and expected is the message the decoder must return for it.
struct arg_case {
    std::string format;
    // Takes the event number from outside so that one list of cases can be replayed by different
    // tests, each numbering the records by their place in the list.
    std::function<void(logger&, std::uint16_t event)> write;
    std::string expected;
};

// A case whose expected text is what C's printf makes of the same format
// and values.
template <class... A>
arg_case printf_case(const char* format, A... a) {
    // The lambda runs long after this function has returned, so format and arguments are captured
    // by value. The format and any const char* argument are copied as pointers only, so they must
    // point to text that lives on, such as string literals.
    return {format, [=](logger& l, std::uint16_t ev) { l.write(test_subsystem, ev, 3, format, a...); },
            c_format(format, a...)};
}

// For cases where C's printf can't supply the expected text: arguments it doesn't take, such as
// std::string, a path, nullptr or an exception, or results that differ from C on purpose, such as
// a 64-bit value under %d.
template <class... A>
arg_case literal_case(const char* format, std::string expected, A... a) {
    // Here too the arguments are captured by value, so a std::string argument is a copy of its own
    // and may come from a local variable of the caller.
    return {format, [=](logger& l, std::uint16_t ev) { l.write(test_subsystem, ev, 3, format, a...); },
            std::move(expected)};
}

// The position of a case in this list becomes its event number in the log, and the tests compare
// results by position. New cases can go in anywhere, since no test depends on a fixed index.
// Formats without arguments are expected back unprocessed, so "100%% sure" keeps both percent
// signs, while "%%d literal %d" with the argument 3 becomes "%d literal 3".
std::vector<arg_case> argument_cases() {
    // Longer than one text argument can be in a record: of the 70,000 characters the decoder is
    // expected to return the first 65,527. The local string may go out of scope, because
    // literal_case keeps its own copy.
    const std::string long_text(70000, 'q');
    return {
        // integers, by conversion and length modifier
        printf_case("%d", -5),
        printf_case("%d", 128),
        printf_case("%d", INT_MIN),
        printf_case("%d", INT_MAX),
        printf_case("%i", 42),
        printf_case("%u", 4000000000u),
        printf_case("%u", 0u),
        printf_case("%x", 0xdeadbeefu),
        printf_case("%X", 0xABCu),
        printf_case("%08x", 255u),
        printf_case("%#o", 8u),
        printf_case("%lld", LLONG_MIN),
        printf_case("%llu", ULLONG_MAX),
        printf_case("%llx", 0x123456789abcdefull),
        printf_case("%ld", -1L),
        printf_case("%lu", 1ul << 40),
        printf_case("%zu", static_cast<std::size_t>(12345678901ull)),
        printf_case("%jd", static_cast<std::intmax_t>(-7)),
        printf_case("%td", static_cast<std::ptrdiff_t>(-3)),
        printf_case("%hhd", static_cast<signed char>(-128)),
        printf_case("%hhu", static_cast<unsigned char>(200)),
        printf_case("%hhx", static_cast<unsigned char>(0xfe)),
        printf_case("%hd", static_cast<short>(-300)),
        printf_case("%hu", static_cast<unsigned short>(65535)),
        printf_case("%+d", 5),
        printf_case("% d", 5),
        printf_case("%-6d|", 42),
        printf_case("%06d", -42),
        printf_case("%.3d", 7),
        printf_case("%d", true),
        // a 64-bit value under a plain conversion is read whole, not cut
        literal_case("%d", "-5", -5LL),
        literal_case("%d", "4294967296", 4294967296LL),
        literal_case("%u", "18446744073709551615", ULLONG_MAX),
        // floating point
        printf_case("%5.2f", 3.14159),
        printf_case("%f", -0.5),
        printf_case("%e", 1e-300),
        printf_case("%E", 12345.678),
        printf_case("%g", 0.0001),
        printf_case("%G", 1e20),
        printf_case("%.0f", 2.5),
        printf_case("%f", 1.5f),
        // characters and text
        printf_case("%c", 'A'),
        printf_case("%5c|", 'z'),
        printf_case("%s", "text"),
        printf_case("%-8s|", "ab"),
        printf_case("%8s|", "ab"),
        printf_case("%.3s", "abcdef"),
        printf_case("%s", "100%"),
        printf_case("%s and %s", "a", "b"),
        printf_case("%d %s %u %c %.1f", -1, "mid", 7u, 'x', 2.25),
        printf_case("%%d literal %d", 3),
        literal_case("%s", "std::string", std::string("std::string")),
        literal_case("%s", "h\xC3\xA9llo", kestrune::u8string("h\xC3\xA9llo")),
        literal_case("%s", "/var/log/x.tlg", kestrune::filesystem::v1::path("/var/log/x.tlg")),
        literal_case("%s", "nil", nullptr),
        literal_case("%s", "nil", static_cast<const char*>(nullptr)),
        literal_case("%s", "boom", std::runtime_error("boom")),
        literal_case("%@", "object text", std::string("object text")),
        literal_case("%s", std::string(65527, 'q'), long_text),
        // a pointer prints as its value in hexadecimal
        literal_case("%p", "1234", reinterpret_cast<void*>(0x1234)),
        // formats without arguments stay as written
        literal_case("plain text", "plain text"),
        literal_case("100%% sure", "100%% sure"),
        literal_case("", ""),
    };
}

// Writes each case as one record to a single log, decodes it once and compares message by message.
// One shared log also shows that an argument of an odd size doesn't shift the reading of the
// records that follow.
TEST(DecodeLoggerOutput, EveryArgumentKindPrintsAsCWould) {
    scratch_dir dir;
    const auto file = dir / "args.tlg";
    const auto cases = argument_cases();
    write_log(file, [&](logger& l) {
        for (std::size_t i = 0; i < cases.size(); ++i)
            cases[i].write(l, static_cast<std::uint16_t>(i));
    });
    const auto r = decode_path(file);
    const auto got = messages_of(r, test_subsystem);
    // Stops the test when a record is missing or extra, since the loop below pairs messages and
    // cases by index alone. The case with the empty format counts as well: its record has to come
    // back with an empty message.
    ASSERT_EQ(got.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Names the failing format in the output. The index alone would say little in a list this
        // long.
        SCOPED_TRACE("format \"" + cases[i].format + "\"");
        EXPECT_EQ(got[i], cases[i].expected);
    }
}

// Checks the fields of decoded records: level, time, time-zone offset, and the names for subsystem
// and event, both where they were declared and where the decoder has to fall back on something
// else.
TEST(DecodeLoggerOutput, RecordFieldsAndNames) {
    scratch_dir dir;
    const auto file = dir / "fields.tlg";
    // Reads the system clock in microseconds since the epoch, the unit in which the decoded times
    // are compared further down.
    const auto micros = [] {
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    };
    // Taken before the first write and again after the log is done, so each record's time must lie
    // between the two, whatever the speed of the machine.
    const std::uint64_t before = micros();
    write_log(file, [](logger& l) {
        // A record in subsystem 3 with event 1 declares a subsystem name, and one with event 2
        // declares an event name. The latter's number packs subsystem and event into one key, made
        // here by event_name_key for event 5 of subsystem 1007.
        l.write(3, 1, 0, "%u=%s", 1007u, "launch");
        l.write(3, 2, 0, "%u=%s", KT::trace::event_name_key(1007, 5), "start");
        for (std::uint8_t level = 0; level <= 7; ++level)
            l.write(1007, 5, level, "level %d", static_cast<int>(level));
        l.write(1007, 6, 3, "undeclared event");
        l.write(4242, 0, 3, "undeclared subsystem");
        l.write(0, 0, 3, "text message");
        l.write(50, 0, 3, "low subsystem");
        l.write(50, 2, 3, "low subsystem, event");
    });
    const std::uint64_t after = micros();
    const auto r = decode_path(file);

    std::vector<const decoded_entry*> launch;
    for (const auto& s : r.records)
        if (s.entry.subsystem == 1007 && s.entry.event == 5)
            launch.push_back(&s.entry);
    // Levels 0 to 7 give eight records. The loop below then uses the index as the expected level,
    // which also proves that the records came back in the order of writing.
    ASSERT_EQ(launch.size(), 8u);
    for (std::size_t i = 0; i < launch.size(); ++i) {
        EXPECT_EQ(launch[i]->level, i);
        EXPECT_EQ(launch[i]->message, "level " + std::to_string(i));
        EXPECT_EQ(launch[i]->subsystem_name, "launch");
        EXPECT_EQ(launch[i]->event_name, "start");
        EXPECT_GE(launch[i]->time, before);
        EXPECT_LE(launch[i]->time, after);
        EXPECT_EQ(launch[i]->tz_offset, 0);
    }

    struct expectation {
        std::string message, subsystem_name, event_name;
    };
    // What stands in for a name that wasn't declared. Event 6 of "launch" shows as its number, and
    // subsystem 4242 shows as "4242" with event "0". For the undeclared subsystems 0 and 50 the
    // subsystem name stays empty, and so does the name of event 0, while event 2 still shows as
    // "2".
    const expectation names[] = {
        {"undeclared event", "launch", "6"},
        {"undeclared subsystem", "4242", "0"},
        {"text message", "", ""},
        {"low subsystem", "", ""},
        {"low subsystem, event", "", "2"},
    };
    for (const auto& n : names) {
        SCOPED_TRACE(n.message);
        // Looks the records up by message, so the log may hold other records before or between
        // them. The messages in the table must therefore differ from one another.
        const auto it = std::find_if(r.records.begin(), r.records.end(),
                                     [&](const shown& s) { return s.entry.message == n.message; });
        // Has to be an ASSERT: the lines after it dereference the iterator, which must not be the
        // end.
        ASSERT_NE(it, r.records.end());
        EXPECT_EQ(it->entry.subsystem_name, n.subsystem_name);
        EXPECT_EQ(it->entry.event_name, n.event_name);
    }
    // The logger's own declarations are taken, not shown; only the time-zone
    // declaration is, as a record, while times are shown in UTC.
    for (const auto& s : r.records) {
        if (s.entry.subsystem == KT::trace::declaration_subsystem) {
            EXPECT_EQ(s.entry.event, KT::trace::timezone_event) << s.entry.message;
        }
    }
}

// Three declarations for the same number stand before the one record that uses it. Each replaces
// the one before, so the record must carry "third".
TEST(DecodeLoggerOutput, LastDeclarationOfANameWins) {
    scratch_dir dir;
    const auto file = dir / "names.tlg";
    write_log(file, [](logger& l) {
        l.write(3, 1, 0, "%u=%s", 2000u, "first");
        l.write(3, 1, 0, "%u=%s", 2000u, "second");
        l.write(3, 1, 0, "%u=%s", 2000u, "third");
        l.write(2000, 0, 3, "x");
    });
    const auto r = decode_path(file);
    // Without this check the loop below would pass even if the record were lost, since it would
    // then compare nothing.
    ASSERT_EQ(messages_of(r, 2000).size(), 1u);
    for (const auto& s : r.records)
        if (s.entry.subsystem == 2000) {
            EXPECT_EQ(s.entry.subsystem_name, "third");
        }
}

// A name declared again between records names the records after it, and
// only those; names of other pairs stay as they were.
TEST(DecodeLoggerOutput, ADeclarationBetweenRecordsRenamesTheRecordsAfterIt) {
    scratch_dir dir;
    const auto file = dir / "renamed.tlg";
    write_log(file, [](logger& l) {
        l.write(3, 1, 0, "%u=%s", 2000u, "before");
        l.write(3, 1, 0, "%u=%s", 2001u, "other");
        l.write(2000, 4, 3, "one");
        l.write(2001, 0, 3, "two");
        l.write(3, 1, 0, "%u=%s", 2000u, "after");
        // Names event 4 of subsystem 2000 only now. The earlier record "one" with the same event
        // must keep the bare number, hence "before:4" against "after:step" in the expected list.
        l.write(3, 2, 0, "%u=%s", KT::trace::event_name_key(2000, 4), "step");
        l.write(2000, 4, 3, "three");
        l.write(2001, 0, 3, "four");
    });
    const auto r = decode_path(file);
    std::vector<std::string> tags;
    // The bound of 2000 keeps the two subsystems under test and leaves out the declarations, which
    // are in subsystem 3. Message and both names are joined into one string so that a single
    // comparison covers all of them and their order.
    for (const auto& s : r.records)
        if (s.entry.subsystem >= 2000)
            tags.push_back(s.entry.message + " " + s.entry.subsystem_name + ":" + s.entry.event_name);
    const std::vector<std::string> expected = {"one before:4", "two other:0", "three after:step", "four other:0"};
    EXPECT_EQ(tags, expected);
}

// Decodes the same log twice, with and without show_declarations. The declarations must take
// effect in both cases; the option decides only whether they also appear as records.
TEST(DecodeLoggerOutput, DeclarationsShownOnlyWhenAsked) {
    scratch_dir dir;
    const auto file = dir / "decl.tlg";
    write_log(file, [](logger& l) {
        l.write(3, 1, 0, "%u=%s", 1007u, "launch");
        l.write(1007, 0, 3, "after");
    });
    // Includes local_time because without it the time-zone declaration is shown as a record of
    // subsystem 3, and the count of zero below would not hold.
    const auto hidden = decode_path(file, KT::trace::no_watch | KT::trace::local_time);
    EXPECT_EQ(messages_of(hidden, 3).size(), 0u);
    const auto shown_all = decode_path(file, KT::trace::no_watch | KT::trace::local_time |
                                                 KT::trace::show_declarations);
    const auto decl = messages_of(shown_all, 3);
    // The logger's built-in names and ours, as "%u=%s" makes them.
    EXPECT_NE(std::find(decl.begin(), decl.end(), "1007=launch"), decl.end());
    // A name the test never declared: the logger wrote it itself.
    EXPECT_NE(std::find(decl.begin(), decl.end(), "1000=app"), decl.end());
    // The number is 2 * 4294967296 + 1 and doesn't fit in 32 bits. It shows that a key wider than
    // the %u in the declaration's format is printed whole.
    EXPECT_NE(std::find(decl.begin(), decl.end(), "8589934593=drop"), decl.end());
    for (const auto& s : shown_all.records)
        if (s.entry.subsystem == 1007) {
            EXPECT_EQ(s.entry.subsystem_name, "launch");
        }
}

// A time-zone declaration has two effects that exclude each other. Without local_time it appears
// as a record and the offset of the entries stays 0; with local_time it is hidden and its offset
// goes into the entries.
TEST(DecodeLoggerOutput, TimeZoneDeclaration) {
    struct tz_case {
        int offset;  // as the writer's %d argument (an int: 4 bytes in its slot)
    };
    // East, west and zero: 7200 seconds is two hours ahead of UTC, -18000 is five hours behind.
    // The negative one fails if the 4-byte argument is widened without its sign.
    for (const tz_case c : {tz_case{7200}, tz_case{-18000}, tz_case{0}}) {
        SCOPED_TRACE(c.offset);
        scratch_dir dir;
        const auto file = dir / "tz.tlg";
        write_log(file, [&](logger& l) {
            l.write(3, 0, 0, "TZOFF=%d", c.offset);
            l.write(1000, 0, 3, "later");
        });
        const auto utc = decode_path(file);
        const auto tz_lines = messages_of(utc, 3);
        ASSERT_FALSE(tz_lines.empty());
        // Looks at the last line because the logger writes a time-zone declaration of its own,
        // which comes ahead of the one written here.
        EXPECT_EQ(tz_lines.back(), "TZOFF=" + std::to_string(c.offset));
        ASSERT_EQ(messages_of(utc, 1000).size(), 1u);
        for (const auto& s : utc.records)
            EXPECT_EQ(s.entry.tz_offset, 0);

        const auto local = decode_path(file, KT::trace::no_watch | KT::trace::local_time);
        EXPECT_TRUE(messages_of(local, 3).empty());
        ASSERT_EQ(messages_of(local, 1000).size(), 1u);
        // Covers each record shown, so the offset declared last is the one that counts, not the
        // one the logger declared first.
        for (const auto& s : local.records)
            EXPECT_EQ(s.entry.tz_offset, c.offset);
    }
}

// Three records in a row: one above 64 KiB in total though each text fits, one whose single text
// is too long by two characters (65,529 against 65,527), and a short one. The last shows that the
// reader finds the next record after both.
TEST(DecodeLoggerOutput, LongRecords) {
    scratch_dir dir;
    const auto file = dir / "long.tlg";
    const std::string a(30000, 'a'), b(30000, 'b'), c(30000, 'c');
    write_log(file, [&](logger& l) {
        l.write(1000, 1, 3, "%s|%s|%s", a, b, c);     // 90 KB: long form
        l.write(1000, 2, 3, "%s", std::string(65529, 'x'));  // cut to 65,527
        l.write(1000, 3, 3, "short %d", 1);
    });
    const auto got = messages_of(decode_path(file), 1000);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], a + "|" + b + "|" + c);
    EXPECT_EQ(got[1], std::string(65527, 'x'));
    EXPECT_EQ(got[2], "short 1");
}

// The reader takes its input in large pieces: a log several pieces long,
// whose records of every size fall across the pieces' edges, and records
// larger than a piece, reads whole and in order.
TEST(DecodeLoggerOutput, RecordsAcrossTheReadersPiecesReadWhole) {
    scratch_dir dir;
    const auto file = dir / "pieces.tlg";
    // The sizes below are derived from the reader's own constant, so the test still reaches across
    // the pieces' edges when that constant changes.
    const std::size_t piece = KT::trace::read_context::read_ahead_size;
    std::vector<std::string> expected;
    write_log(file, [&](logger& l) {
        std::size_t written = 0;
        // Runs until about three pieces have been written. The text length cycles through 0 to 300
        // and the letter through a to z, so the record boundaries land at shifting positions and a
        // mix-up of neighbours shows in the text.
        for (unsigned i = 0; written < 3 * piece; ++i) {
            std::string text(i % 301, static_cast<char>('a' + i % 26));
            std::string more;
            // True for i = 500, 1497, 2494 and so on. Text and the two halves together come to
            // about three fifths of a piece, so two such records can't fit into one piece.
            if (i % 997 == 500) {
                // Long form, more than half a piece (a text slot holds at
                // most 64 KiB: `more` goes in as two halves).
                text.assign(piece / 5 + i % 4096, 'L');
                more.assign(2 * piece / 5, 'M');
            }
            const std::string half = more.substr(0, more.size() / 2);
            // A failed ASSERT leaves only this lambda, not the test. The i / 8.0 at the end is a
            // multiple of an eighth, exact in binary, and as the last argument it goes wrong if
            // any of the texts before it is read at the wrong length.
            ASSERT_TRUE(l.write(1000, 1, 3, "%u:%s%s%s:%f", i, text, half, half, i / 8.0));
            // The texts are passed as c_str() because c_format hands its arguments to C's printf,
            // which can't take a std::string.
            expected.push_back(c_format("%u:%s%s%s:%f", i, text.c_str(), half.c_str(), half.c_str(), i / 8.0));
            // An estimate that adds 48 bytes per record for all but the texts. It needs no
            // precision, as it only decides when the loop has written enough.
            written += 48 + text.size() + more.size();
            if (i % 200 == 199)
                logger::flush(&l, 1);
        }
    });
    const auto r = decode_path(file);
    EXPECT_EQ(r.diagnostics, "");
    const auto got = messages_of(r, 1000);
    ASSERT_EQ(got.size(), expected.size());
    // ASSERT instead of EXPECT, so that one shifted record doesn't bring thousands of failures
    // after it.
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(got[i], expected[i]) << "record " << i;
}

// A log that ends inside a record, wherever the reader's pieces end: the
// records before it are read, and the cut is reported where its record
// begins.
TEST(DecodeRaw, ACutRecordIsReportedAtItsStartWhereverThePiecesEnd) {
    const std::size_t piece = KT::trace::read_context::read_ahead_size;
    std::string log = prologue();
    std::size_t count = 0;
    // Fills the log to just under 200 bytes before the end of the first piece. Each pass adds one
    // short record, so the loop overshoots the mark by less than that record's length and the end
    // of the piece still lies ahead.
    while (log.size() < piece - 200) {
        log += record(1000, 0, 3, payload("r%d").number(count));
        ++count;
    }
    // With more than 500 bytes, this record can't fit into what is left of the first piece, so
    // even when cut 8 bytes short it ends in the next one.
    const std::string small = record(1000, 0, 3, payload("small %s").text(std::string(500, 's')));
    // The format text alone is as long as a whole piece, so the record spans pieces wherever it
    // begins. The last argument selects the long form.
    const std::string large = record(1000, 0, 3, payload(std::string(piece, 'x')), 1'700'000'000'000'000ull, true);
    struct cut_case {
        const char* name;
        std::string last;
        // How many bytes of the last record go into the file. The value 10 stops inside the
        // 16-byte header of a short record.
        std::size_t keep;
    };
    const cut_case cases[] = {
        {"header cut", small, 10},
        {"small body cut past the piece's end", small, small.size() - 8},
        {"long header cut", large, 20},
        {"long body cut", large, large.size() - 100},
    };
    scratch_dir dir;
    for (const cut_case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = dir / "cut.tlg";
        // Replaces the file from the case before, so each case sees the same whole records
        // followed by its own cut one.
        write_file(file, log + c.last.substr(0, c.keep));
        std::size_t seen = 0;
        try {
            KT::trace::decode_file(
                file.string(),
                [&](const decoded_entry&, unsigned long) {
                    ++seen;
                    return std::string();
                },
                KT::trace::no_watch);
            ADD_FAILURE() << "the cut record was passed over";
        } catch (const std::runtime_error& e) {
            // The cut record starts exactly where the whole ones end, so the offset in the message
            // must be log.size(), no matter how many bytes of it were present or how many pieces
            // had been read.
            EXPECT_EQ(std::string(e.what()),
                      "Invalid entry (magic). Possible corruption in entry preceding expected entry at offset " +
                          std::to_string(log.size()));
        }
        // The error comes only after the whole records have been handed to the callback; none of
        // them is lost with the cut one.
        EXPECT_EQ(seen, count);
    }
}

// A 20,000-character text can't go into a logger with a buffer of 8192 bytes. Instead of the
// record, the log gets one drop record in subsystem 1 that tells the size of what was left out.
TEST(DecodeLoggerOutput, RecordLargerThanTheBufferLeavesTheDropRecord) {
    scratch_dir dir;
    const auto file = dir / "drop.tlg";
    write_log(
        file, [](logger& l) { l.write(1000, 0, 3, "%s", std::string(20000, 'x')); }, 7, 8192);
    const auto r = decode_path(file);
    EXPECT_TRUE(messages_of(r, 1000).empty());
    const auto drops = messages_of(r, 1);
    ASSERT_EQ(drops.size(), 1u);
    // header 16 + format slot 8 + text slot 20008
    EXPECT_EQ(drops[0], "sz=20032");
    for (const auto& s : r.records)
        if (s.entry.subsystem == 1) {
            EXPECT_EQ(s.entry.subsystem_name, "self");
            EXPECT_EQ(s.entry.event_name, "drop");
            EXPECT_EQ(s.entry.level, 2);
        }
}

// The logger is opened with level 5 as its limit, which is inclusive: 5 stays in the main log,
// while 6 and 7 go to a second file whose name is the main one's with "rejects-" in front.
TEST(DecodeLoggerOutput, RejectsSidecarHoldsTheRefusedLevels) {
    scratch_dir dir;
    const auto file = dir / "main.tlg";
    write_log(
        file,
        [](logger& l) {
            l.write(1000, 0, 3, "kept %d", 3);
            l.write(1000, 0, 6, "refused %d", 6);
            l.write(1000, 0, 5, "kept %d", 5);
            l.write(1000, 0, 7, "refused %d", 7);
        },
        5);
    // Both lists are compared whole, so a record that appeared in both files or in the wrong one
    // would fail, as would a change of order.
    EXPECT_EQ(messages_of(decode_path(file), 1000), (std::vector<std::string>{"kept 3", "kept 5"}));
    const auto rejects = decode_path(dir / "rejects-main.tlg");
    EXPECT_EQ(messages_of(rejects, 1000), (std::vector<std::string>{"refused 6", "refused 7"}));
    // The sidecar is a log of its own, with its own declarations.
    for (const auto& s : rejects.records) {
        if (s.entry.subsystem == 1000) {
            EXPECT_EQ(s.entry.subsystem_name, "app");
        }
    }
}

// --- groups ------------------------------------------------------------------

struct group_step {
    char kind;  // 'o' open, 'c' close, 'r' record
    // For 'o' and 'c' the group's name without the "g::" prefix, which decoded messages have; for
    // 'r' the text of the record.
    const char* name;
};

// What the decoder must report for one shown record: its message, the number of groups open around
// it and the name of the innermost one. The open and close records of a group count as outside it,
// so they carry the depth and group of their surroundings.
struct group_expect {
    std::string message;
    unsigned long depth;
    std::string group;
};

// The steps are written in order, and collapse says whether the decoder is asked to leave out
// groups without records.
struct group_case {
    const char* title;
    std::vector<group_step> steps;
    bool collapse;
    std::vector<group_expect> expected;
};

TEST(DecodeLoggerOutput, Groups) {
    // Collapsing works from the inside out: a group that holds only an empty group is empty too,
    // and both vanish. In "close out of order" the close of A doesn't match the innermost group B,
    // so it closes nothing and is shown at depth 2 like a plain record, and y stays at depth 2.
    // The close of B then ends both groups, and z is back at depth 0.
    const group_case cases[] = {
        {"empty group collapses", {{'o', "A"}, {'c', "A"}}, true, {}},
        {"empty group without collapsing", {{'o', "A"}, {'c', "A"}}, false, {{"g::A", 0, ""}, {"g::A", 0, ""}}},
        {"group with a record",
         {{'o', "A"}, {'r', "x"}, {'c', "A"}},
         true,
         {{"g::A", 0, ""}, {"x", 1, "g::A"}, {"g::A", 0, ""}}},
        {"empty inner group inside a group with a later record",
         {{'o', "A"}, {'o', "B"}, {'c', "B"}, {'r', "y"}, {'c', "A"}},
         true,
         {{"g::A", 0, ""}, {"y", 1, "g::A"}, {"g::A", 0, ""}}},
        {"empty innermost of three groups",
         {{'o', "A"}, {'o', "B"}, {'o', "C"}, {'c', "C"}, {'r', "x"}, {'c', "B"}, {'c', "A"}},
         true,
         {{"g::A", 0, ""}, {"g::B", 1, "g::A"}, {"x", 2, "g::B"}, {"g::B", 1, "g::A"}, {"g::A", 0, ""}}},
        {"group holding only an empty group",
         {{'o', "A"}, {'o', "B"}, {'c', "B"}, {'c', "A"}, {'r', "z"}},
         true,
         {{"z", 0, ""}}},
        {"empty group then a group with a record, inside a group",
         {{'o', "A"}, {'o', "B"}, {'c', "B"}, {'o', "C"}, {'r', "x"}, {'c', "C"}, {'c', "A"}},
         true,
         {{"g::A", 0, ""}, {"g::C", 1, "g::A"}, {"x", 2, "g::C"}, {"g::C", 1, "g::A"}, {"g::A", 0, ""}}},
        {"nested groups",
         {{'o', "A"}, {'o', "B"}, {'r', "x"}, {'c', "B"}, {'r', "y"}, {'c', "A"}, {'r', "z"}},
         true,
         {{"g::A", 0, ""},
          {"g::B", 1, "g::A"},
          {"x", 2, "g::B"},
          {"g::B", 1, "g::A"},
          {"y", 1, "g::A"},
          {"g::A", 0, ""},
          {"z", 0, ""}}},
        {"close out of order",
         {{'o', "A"}, {'o', "B"}, {'r', "x"}, {'c', "A"}, {'r', "y"}, {'c', "B"}, {'r', "z"}},
         false,
         {{"g::A", 0, ""},
          {"g::B", 1, "g::A"},
          {"x", 2, "g::B"},
          {"g::A", 2, "g::B"},
          {"y", 2, "g::B"},
          {"g::B", 0, ""},
          {"z", 0, ""}}},
        {"close without an open group", {{'c', "A"}, {'r', "x"}}, true, {{"g::A", 0, ""}, {"x", 0, ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        scratch_dir dir;
        const auto file = dir / "groups.tlg";
        write_log(file, [&](logger& l) {
            for (const auto& s : c.steps) {
                // Opening has its own call, while a close is written as a plain record of
                // subsystem 2, event 2. Doing it by hand lets the cases close groups in the wrong
                // order or without opening them.
                if (s.kind == 'o')
                    l.begin_group(s.name);
                else if (s.kind == 'c')
                    l.write(2, 2, 0, "g::%s", s.name);
                else
                    l.write(1000, 0, 3, "%s", s.name);
            }
        });
        const auto r = decode_path(
            file, KT::trace::no_watch | (c.collapse ? KT::trace::collapse_empty_groups : std::uint64_t{0}));
        std::vector<group_expect> got;
        // Keeps the group records and the plain ones, and drops the others, such as the time-zone
        // declaration, which would upset the comparison by index.
        for (const auto& s : r.records)
            if (s.entry.subsystem == 2 || s.entry.subsystem == 1000)
                got.push_back({s.entry.message, s.depth, s.entry.group});
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(got[i].message, c.expected[i].message);
            EXPECT_EQ(got[i].depth, c.expected[i].depth);
            EXPECT_EQ(got[i].group, c.expected[i].group);
        }
    }
}

// Levels that the filter rejects are not formatted, yet the lines shown are
// those of a full decode: the same records, depths and groups, also where a
// group holds only records of hidden levels (it is not collapsed).
TEST(DecodeLoggerOutput, HiddenLevelsShowWhatAFullDecodeShows) {
    scratch_dir dir;
    const auto file = dir / "levels.tlg";
    const auto cases = argument_cases();
    std::size_t written_hidden = 0;
    write_log(file, [&](logger& l) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            // Cycles through the levels 0 to 7, so the log holds visible and hidden records side
            // by side.
            const auto level = static_cast<std::uint8_t>(i % 8);
            // Opens a group at i = 5, 16, 27 and so on, and the check for remainder 7 below closes
            // it two rounds later. The close must repeat the opening name, hence i - 2: the group
            // opened as "mixed 5" is closed at i = 7.
            if (i % 11 == 5)
                l.begin_group("mixed " + std::to_string(i));
            l.write(test_subsystem, static_cast<std::uint16_t>(i), level, "%d", static_cast<int>(i));
            // Counts what the filter will hide, as the records are written. Each round adds one
            // for the case itself, which is level 3, and one more when the cycling level is 3 or
            // 5.
            written_hidden += (level == 3 || level == 5) ? 1 : 0;
            // At i = 0, 11, 22 and so on the case's level 3 record gets a group to itself. This is
            // the group that must not be collapsed, though none of its contents is shown.
            if (i % 11 == 0)
                l.begin_group("only hidden " + std::to_string(i));
            cases[i].write(l, static_cast<std::uint16_t>(i));  // level 3
            ++written_hidden;
            if (i % 11 == 0)
                l.write(2, 2, 0, "g::only hidden %zu", i);
            if (i % 11 == 7)
                l.write(2, 2, 0, "g::mixed %zu", i - 2);
        }
    });

    KT::trace::record_filter filter;
    filter.add_levels("!3,!5");
    // Bit n stands for level n: levels 3 and 5 give 8 + 32 = 40, which is 0x28.
    ASSERT_EQ(filter.hidden_levels(), 0x28);

    // The result of one decode: everything it wrote, how many entries were marked hidden, and how
    // many of those still carried a message or an event name.
    struct decoded {
        std::string text;
        std::size_t hidden = 0;
        std::size_t hidden_with_text = 0;
    };
    // Decodes the file from its start with the given options. The filter is applied by format_line
    // in both runs, so the runs differ only in whether the decoder knows about the hidden levels
    // beforehand.
    const auto lines = [&](std::uint64_t options) {
        decoded d;
        std::ifstream in(file, std::ios::binary);
        std::ostringstream out, diag;
        KT::trace::decode_stream(
            in,
            [&](const decoded_entry& e, unsigned long depth) {
                // Hidden entries still reach the formatter, only without their texts. That is what
                // makes them countable here.
                d.hidden += e.hidden ? 1 : 0;
                d.hidden_with_text += (e.hidden && !(e.message.empty() && e.event_name.empty())) ? 1 : 0;
                return KT::trace::format_line(e, depth, false, filter);
            },
            options, out, diag);
        d.text = out.str() + diag.str();
        return d;
    };
    const std::uint64_t options = KT::trace::collapse_empty_groups | KT::trace::no_watch;
    const decoded full = lines(options);
    // Passes the hidden levels to the decoder inside the options value, next to the flags.
    const decoded pruned = lines(KT::trace::with_hidden_levels(options, filter.hidden_levels()));

    EXPECT_EQ(full.hidden, 0u);
    EXPECT_EQ(pruned.hidden, written_hidden);
    // Shows that the work was really saved: a hidden entry comes with neither message nor event
    // name.
    EXPECT_EQ(pruned.hidden_with_text, 0u);
    // This check and the next make sure the output has something in it to compare. Two empty
    // outputs would also be equal.
    EXPECT_NE(full.text.find("] only hidden 0"), std::string::npos);
    EXPECT_NE(full.text.find("| "), std::string::npos);
    EXPECT_EQ(pruned.text, full.text);
}

// --- start near the end --------------------------------------------------------

TEST(DecodeLoggerOutput, StartNearEndShowsTheLastSix) {
    scratch_dir dir;
    const auto file = dir / "tail.tlg";
    write_log(file, [](logger& l) {
        l.write(3, 1, 0, "%u=%s", 1007u, "launch");
        l.write(3, 0, 0, "TZOFF=%d", 3600);
        // Twenty records, of which the last six are wanted: r19 and the five entries before it, so
        // the output starts at r14.
        for (int i = 0; i < 20; ++i)
            l.write(1007, 0, 3, "r%d", i);
    });
    const auto r = decode_path(file, KT::trace::no_watch | KT::trace::start_near_end | KT::trace::local_time);
    EXPECT_EQ(messages_of(r, 1007), (std::vector<std::string>{"r14", "r15", "r16", "r17", "r18", "r19"}));
    // Names and the time zone declared at the start still apply.
    for (const auto& s : r.records) {
        EXPECT_EQ(s.entry.subsystem_name, "launch");
        EXPECT_EQ(s.entry.tz_offset, 3600);
    }
}

TEST(DecodeLoggerOutput, StartNearEndCountsAGroupAsOneEntry) {
    scratch_dir dir;
    const auto file = dir / "tailgroup.tlg";
    write_log(file, [](logger& l) {
        for (int i = 0; i < 10; ++i)
            l.write(1000, 0, 3, "r%d", i);
        l.begin_group("G");
        for (int i = 0; i < 10; ++i)
            l.write(1000, 0, 3, "g%d", i);
        l.write(2, 2, 0, "g::%s", "G");
        for (int i = 10; i < 14; ++i)
            l.write(1000, 0, 3, "r%d", i);
    });
    const auto r = decode_path(file, KT::trace::no_watch | KT::trace::start_near_end);
    // Takes each shown record whatever its subsystem, so anything from before r9 that slipped
    // through would fail the comparison too.
    std::vector<std::string> got;
    for (const auto& s : r.records)
        got.push_back(s.entry.message);
    // The five top-level entries before the last one (r13) are r9, the group
    // (its open record; the close record only ends it), r10, r11 and r12.
    std::vector<std::string> expected{"r9", "g::G"};
    for (int i = 0; i < 10; ++i)
        expected.push_back("g" + std::to_string(i));
    // The first "g::G" in this row is the group's close record, which has the same text as the one
    // that opened it.
    for (auto s : {"g::G", "r10", "r11", "r12", "r13"})
        expected.push_back(s);
    EXPECT_EQ(got, expected);
}

// With three entries there are fewer than the six that start_near_end would show. The search
// backwards has to stop at the start of the log and show everything.
TEST(DecodeRaw, StartNearEndWithFewEntriesShowsThemAll) {
    std::string log = prologue();
    for (int i = 0; i < 3; ++i)
        log += record(1000, 0, 3, payload("e%d").number(static_cast<std::uint64_t>(i)));
    const auto r = decode_bytes(log, KT::trace::no_watch | KT::trace::start_near_end);
    EXPECT_EQ(messages_of(r, 1000), (std::vector<std::string>{"e0", "e1", "e2"}));
}

// --- follow ----------------------------------------------------------------------

// Collects the lines of a follow-mode decode running on another thread.
class follower {
public:
    explicit follower(const fs::path& file) {
        // Started in the constructor's body, when the mutex, the condition variable and the other
        // members already exist, though thread_ is declared first. The path is captured by value
        // because the thread outlives the constructor's argument.
        thread_ = std::thread([this, file] {
            try {
                std::uint64_t options = KT::trace::no_watch | KT::trace::follow;
                KT::trace::decode_file(
                    file.string(),
                    [this](const decoded_entry& e, unsigned long) {
                        // Keeps only the test's own subsystem, so that declarations don't count
                        // towards the number that wait_for waits for.
                        if (e.subsystem == 1000) {
                            std::lock_guard<std::mutex> lock(mutex_);
                            lines_.push_back(e.message);
                            cv_.notify_all();
                        }
                        // An empty string means there is no line to write; the messages have been
                        // collected above.
                        return std::string();
                    },
                    options);
            } catch (const std::exception& e) {
                // An exception that left the thread function would end the whole program, so its
                // text is kept here for finish to report. The lock is released at the end of the
                // catch block, before the same mutex is taken again below.
                std::lock_guard<std::mutex> lock(mutex_);
                error_ = e.what();
            }
            std::lock_guard<std::mutex> lock(mutex_);
            // Set on the normal end and after an error alike, so a wait for lines that will never
            // come is released.
            done_ = true;
            cv_.notify_all();
        });
    }
    // The join returns only once the decode has ended, and in follow mode that takes a rename or
    // removal of the file. After finish the thread is no longer joinable and nothing happens here.
    ~follower() {
        if (thread_.joinable())
            thread_.join();
    }

    // Waits until `count` lines have come (or the decode ended).
    std::vector<std::string> wait_for(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The condition is checked under the lock before sleeping, so lines that arrived before
        // the call are not missed.
        cv_.wait(lock, [&] { return lines_.size() >= count || done_; });
        // Returns a copy of all lines so far, which may be more than count. A line shown twice
        // therefore makes the caller's comparison fail.
        return lines_;
    }
    // To be called once, after the test has renamed or deleted the file, since it waits for the
    // decode to end by itself. An error text from the thread fails the test here.
    std::vector<std::string> finish() {
        thread_.join();
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(error_, "");
        return lines_;
    }

private:
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::string error_;
    bool done_ = false;
};

TEST(DecodeFollow, ReadsWhatIsAppendedAndEndsWhenTheFileIsRenamed) {
    scratch_dir dir;
    const auto file = dir / "follow.tlg";
    // The file must exist before the follower starts, because opening a missing file throws.
    write_file(file, prologue() + record(1000, 0, 3, payload("first")));
    follower f(file);
    EXPECT_EQ(f.wait_for(1), std::vector<std::string>{"first"});

    // An entry written in two pieces: the decode waits at the incomplete
    // header and reads the entry once it is whole.
    const std::string second = record(1000, 0, 3, payload("second %d").number(2));
    // The last argument makes write_file append. Ten bytes are less than the 16-byte header, so
    // the decoder can't yet know how long the entry is.
    write_file(file, second.substr(0, 10), true);
    write_file(file, second.substr(10), true);
    EXPECT_EQ(f.wait_for(2), (std::vector<std::string>{"first", "second 2"}));

    // Same for an entry cut inside its payload.
    const std::string third = record(1000, 0, 3, payload("third %s").text("abc"));
    // Twenty bytes hold the whole header and four bytes of the payload, so this time the length is
    // known but the contents are missing.
    write_file(file, third.substr(0, 20), true);
    write_file(file, third.substr(20), true);
    EXPECT_EQ(f.wait_for(3), (std::vector<std::string>{"first", "second 2", "third abc"}));

    // The rename is what ends the decode. The lines must be the same as before it: nothing is
    // repeated and nothing added on the way out.
    fs::rename(file, dir / "moved.tlg");
    EXPECT_EQ(f.finish(), (std::vector<std::string>{"first", "second 2", "third abc"}));
}

// A record longer than the reader's piece arriving in parts: the reader
// goes back to its start each time and shows it once whole.
TEST(DecodeFollow, ALongRecordArrivingInPartsShowsOnceWhole) {
    scratch_dir dir;
    const auto file = dir / "follow-long.tlg";
    write_file(file, prologue() + record(1000, 0, 3, payload("first")));
    follower f(file);
    EXPECT_EQ(f.wait_for(1), std::vector<std::string>{"first"});
    // Text slots hold at most 64 KiB each.
    const std::string part(60000, 'y');
    payload body("%s%s%s%s%s");
    std::string text;
    for (int i = 0; i < 5; ++i) {
        body.text(part);
        text += part;
    }
    // Makes sure the test does what its name says: five texts of 60,000 characters are 300,000
    // bytes, which must exceed one piece of the reader.
    ASSERT_GT(text.size(), KT::trace::read_context::read_ahead_size);
    const std::string long_record = record(1000, 0, 3, body, 1'700'000'000'000'000ull, true);
    // The ends of the parts, counted from the record's start: one shortly after it begins, one
    // some way into the payload and one ten bytes before the end.
    const std::size_t parts[] = {20, 4000, long_record.size() - 10};
    std::size_t at = 0;
    for (std::size_t end : parts) {
        write_file(file, long_record.substr(at, end - at), true);
        at = end;
        // Gives the decoder time to look at the incomplete record, so that it has to go back to
        // the start between the parts.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // The missing ten bytes and the next record arrive in one write. "last" is only found if the
    // reader goes on exactly where the long record ends.
    write_file(file, long_record.substr(at) + record(1000, 0, 3, payload("last")), true);
    EXPECT_EQ(f.wait_for(3), (std::vector<std::string>{"first", text, "last"}));
    fs::rename(file, dir / "moved.tlg");
    EXPECT_EQ(f.finish(), (std::vector<std::string>{"first", text, "last"}));
}

TEST(DecodeFollow, EndsWhenTheFileIsDeletedAfterReadingWhatWasAdded) {
    scratch_dir dir;
    const auto file = dir / "follow.tlg";
    write_file(file, prologue() + record(1000, 0, 3, payload("one")));
    follower f(file);
    EXPECT_EQ(f.wait_for(1), std::vector<std::string>{"one"});
    write_file(file, record(1000, 0, 3, payload("two")), true);
    // Follows the append directly, without waiting for "two" to be read. On POSIX systems a
    // removed file stays readable through an open descriptor, so the decoder can still fetch the
    // added record before it ends.
    fs::remove(file);
    EXPECT_EQ(f.finish(), (std::vector<std::string>{"one", "two"}));
}

TEST(DecodeFollow, WithoutFollowTheEndOfTheFileEndsTheDecode) {
    scratch_dir dir;
    const auto file = dir / "plain.tlg";
    const std::string first = prologue() + record(1000, 0, 3, payload("first"));
    const std::string second = record(1000, 0, 3, payload("second"));
    std::size_t seen = 0;
    // Counts the entries it is handed and returns nothing to write, which keeps the two counts
    // apart: seen counts entries, while decode_file returns the number of lines written.
    const auto count = [&](const decoded_entry&, unsigned long) {
        ++seen;
        return std::string();
    };

    write_file(file, first);
    const std::size_t lines = KT::trace::decode_file(file.string(), count, KT::trace::no_watch);
    EXPECT_EQ(seen, 1u);
    EXPECT_EQ(lines, 0u);  // the formatter returned nothing to write

    // A record cut at the end is not waited for: the decode ends there and
    // says so.
    write_file(file, first + second.substr(0, 10));
    seen = 0;
    try {
        KT::trace::decode_file(file.string(), count, KT::trace::no_watch);
        ADD_FAILURE() << "the cut record was passed over in silence";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "Invalid entry (magic). Possible corruption in entry preceding expected entry at offset " +
                      std::to_string(first.size()));
    }
    // The whole record before the cut was still delivered, once.
    EXPECT_EQ(seen, 1u);
}

TEST(DecodeApi, OpenInputFileStoresAWatchDescriptorOnlyForFollow) {
    scratch_dir dir;
    const auto file = dir / "x.tlg";
    write_file(file, prologue());
    // Not const, because open_input_file takes the options by reference and stores the watch
    // descriptor in them. Without follow there is none, and watch_fd_of gives -1.
    std::uint64_t plain = KT::trace::no_watch;
    { auto in = KT::trace::open_input_file(file.string(), plain); }
    EXPECT_EQ(KT::trace::watch_fd_of(plain), -1);

    std::uint64_t follow = KT::trace::no_watch | KT::trace::follow;
    auto in = KT::trace::open_input_file(file.string(), follow);
    const int fd = KT::trace::watch_fd_of(follow);
    ASSERT_GE(fd, 0);
    {
        // Takes over the descriptor stored in the options. The block around it ends the context's
        // life before the check that follows.
        KT::trace::read_context ctx(follow);
        EXPECT_EQ(ctx.watch_fd, fd);
        EXPECT_GE(ctx.event_fd, 0);
    }
    // The context closed the descriptor it owned.
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

    std::uint64_t missing = KT::trace::no_watch;
    try {
        KT::trace::open_input_file((dir / "missing.tlg").string(), missing);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Failed to open input file.");
    }
}

// An empty string from the formatter means no line at all: n2 leaves neither text nor a line
// break, and the returned count is three for four records.
TEST(DecodeApi, DecodeStreamWritesEachNonEmptyLineAndCountsThem) {
    std::string log = prologue();
    for (int i = 0; i < 4; ++i)
        log += record(1000, 0, 3, payload("n%d").number(static_cast<std::uint64_t>(i)));
    std::istringstream in(log);
    std::ostringstream out, diag;
    const std::size_t lines = KT::trace::decode_stream(
        in,
        [](const decoded_entry& e, unsigned long) {
            return e.message == "n2" ? std::string() : "<" + e.message + ">";
        },
        KT::trace::no_watch, out, diag);
    EXPECT_EQ(lines, 3u);
    EXPECT_EQ(out.str(), "<n0>\n<n1>\n<n3>\n");
    EXPECT_EQ(diag.str(), "");

    // A new stream over the same bytes, since the first has been read to its end.
    std::istringstream again(log);
    // The formatter is an empty std::function. Calling it throws std::bad_function_call, and
    // decode_stream must let that through to its caller.
    EXPECT_THROW(KT::trace::decode_stream(again, KT::trace::formatter(), KT::trace::no_watch, out, diag),
                 std::bad_function_call);
}

}  // namespace
