// The logsift program as a user runs it: logs written by the suite's trace
// logger in the test, read back by the built executable in a child process.
#include "logsift/lib/command_line.h"

#include "cli_support.h"
#include "trace/format.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <thread>

namespace {

using namespace logcli_test;
using KT::trace::logger;

// TZ for this process while a test writes its logs (the logger records the
// offset of the writer's zone).
class scoped_tz {
public:
    // The destructor puts the old zone back, so an object of this class must live just as long as
    // the writing it covers; programs started after its block inherit the original zone again.
    explicit scoped_tz(const char* value) {
        // getenv returns a pointer into the environment, which the setenv below may invalidate, so
        // the old value is copied into a string first.
        if (const char* old = std::getenv("TZ")) {
            had_ = true;
            old_ = old;
        }
        ::setenv("TZ", value, 1);
        ::tzset();
    }
    // Restoring TZ is not enough by itself: tzset makes the C library read the variable again,
    // otherwise later local-time calls in this process could keep the test's zone.
    ~scoped_tz() {
        if (had_)
            ::setenv("TZ", old_.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    // Tells an unset TZ from an empty one. The two mean different things to the C library, so the
    // destructor must unset the variable instead of setting it to an empty string.
    bool had_ = false;
    std::string old_;
};

// Five records over two declared subsystems, each message starting with
// `tag` and naming its position.
void sample_log(const fs::path& file, const std::string& tag) {
    write_trace_log(file, [&](logger& l) {
        declare_subsystem(l, 1007, "launch");
        declare_subsystem(l, 1008, "disk");
        declare_event(l, 1007, 5, "start");
        declare_event(l, 1007, 6, "main");
        l.write(1007, 5, 1, "%s one error", tag);
        l.write(1007, 6, 2, "%s two warning", tag);
        l.write(1008, 1, 3, "%s three info", tag);
        l.write(1007, 5, 6, "%s four debug", tag);
        l.write(0, 0, 3, "%s five Mixed Case", tag);
    });
}

// The messages of the printed lines; the log's time-zone record reads
// "TZOFF".
std::vector<std::string> messages(const std::string& out) {
    // Keeps one entry for each printed line, in order, so that the size of the result can be
    // compared with the message count the program reports.
    std::vector<std::string> m;
    for (const std::string& line : lines_of(out)) {
        std::string text = message_of(line);
        // rfind with position 0 can match at the start only, which makes it a prefix test. The
        // offset after the prefix depends on the machine's zone, so it is dropped to let tests
        // compare with a fixed word.
        if (text.rfind("TZOFF=", 0) == 0)
            text = "TZOFF";
        m.push_back(text);
    }
    return m;
}

// The text is the same for every number, so a single record would read "1 messages".
std::string count_line(std::size_t n) { return std::to_string(n) + " messages\n"; }

// ---------------------------------------------------------------------------
// Command line

std::string usage_text() {
    // The checks here are EXPECT and not ASSERT because ASSERT returns without a value and so
    // compiles only in functions returning void. After a failure the caller still gets whatever
    // text was printed.
    const run_result r = run_logsift({"--help"});
    EXPECT_EQ(r.status, 0);
    return r.out;
}

TEST(CommandLine, ExitStatusesAndMessages) {
    temp_folder dir;
    const std::string missing = (dir / "missing.tlg").string();
    const std::string folder = dir.path().string();
    // The real help output serves as the reference for the rows that must print the usage, so the
    // table does not depend on its wording.
    const std::string usage = usage_text();
    ASSERT_NE(usage.find("Usage: logsift [options] input files/directories ..."), std::string::npos);

    // One command line with its full outcome. Standard output must be either the whole usage text
    // or empty; there is no third case in this table.
    struct row {
        std::vector<std::string> args;
        int status;
        bool prints_usage;
        std::string err;  // exact, or a prefix when ending in "*"
    };
    const std::string processing = "Option processing exception: ";
    // Status 22 marks a command line that is refused as a whole. An input that cannot be opened is
    // only reported, and the status stays 0. The rows also fix some precedence: --help wins over
    // an input, an unknown option alone is passed over but still breaks the exclusivity of
    // --expire, and after "--" a name with a leading dash is an input.
    const row rows[] = {
        {{}, 22, true, ""},
        {{"--help", missing}, 0, true, ""},
        {{"--level", "e"}, 22, true, ""},
        {{"--level"}, 22, false, "Option '--level' requires an argument.\n"},
        {{"--msg"}, 22, false, "Option '--msg' requires an argument.\n"},
        {{"--expire", "--bogus", folder}, 22, false, "Option '--expire' is exclusive of all other options\n"},
        {{"--expire", "--no-color", folder}, 22, false, "Option '--expire' is exclusive of all other options\n"},
        {{"--merge", "-f", "--subsystem-list", missing}, 22, false,
         "Option '--merge' is exclusive of the '--follow' option.\n"},
        {{"--merge", "--subsystem-list", missing}, 22, false,
         "Option '--merge' is exclusive of the '--subsystem-list' option.\n"},
        {{"--level", "0", missing}, 22, false, processing + "invalid level specifier\n"},
        {{"--level=x", missing}, 22, false, processing + "invalid level specifier\n"},
        {{"--event", "a::b::c", missing}, 22, false,
         processing + "Invalid event, the delimiter '::' appears to be embedded in the arg value.\n"},
        {{"--event", "::", missing}, 22, false, processing + "Invalid event\n"},
        {{"--mtime", "1", missing}, 22, false, processing + "mtime offset must be <= 0\n"},
        {{"--mtime=abc", missing}, 22, false, processing + "*"},
        {{"--msg", "(", missing}, 22, false, processing + "*"},
        {{"--bogus", missing}, 0, false, "Decode exception: Failed to open input file.\n"},
        {{"--", "-odd.tlg"}, 0, false, "Decode exception: Failed to open input file.\n"},
    };
    for (const row& r : rows) {
        std::string joined;
        for (const auto& a : r.args)
            joined += a + " ";
        // All rows share the same checks, so the joined arguments are attached to each failure to
        // show which row it came from.
        SCOPED_TRACE(joined);
        const run_result got = run_logsift(r.args);
        EXPECT_EQ(got.status, r.status);
        if (r.prints_usage)
            EXPECT_EQ(got.out, usage);
        else
            EXPECT_EQ(got.out, "");
        // Some messages end in text that the table does not fix, such as the complaint about the
        // pattern "(". For these the star is cut off and only the 29 characters of the common
        // prefix are compared.
        if (!r.err.empty() && r.err.back() == '*') {
            const std::string prefix = r.err.substr(0, r.err.size() - 1);
            EXPECT_EQ(got.err.substr(0, prefix.size()), prefix);
            // Since the tail is not compared, counting the newlines at least makes sure that a
            // single line was printed.
            EXPECT_EQ(std::count(got.err.begin(), got.err.end(), '\n'), 1) << got.err;
        } else {
            EXPECT_EQ(got.err, r.err);
        }
    }
}

// Option parsing stops at the first argument that is not an option. "--level" and "e" are
// therefore opened as files, and with three inputs each gets its START and END lines even though
// opening fails. With one input, as in the table above, no such lines appear.
TEST(CommandLine, OptionsAfterTheFirstInputAreInputs) {
    temp_folder dir;
    const std::string x = (dir / "x.tlg").string();
    const run_result r = run_logsift({x, "--level", "e"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "START: " + x + "\nEND  : " + x + "\nSTART: --level\nEND  : --level\nSTART: e\nEND  : e\n");
    EXPECT_EQ(r.err,
              "Decode exception: Failed to open input file.\n"
              "Decode exception: Failed to open input file.\n"
              "Decode exception: Failed to open input file.\n");
}

TEST(CommandLine, UsageIsLaidOutForEightyColumns) {
    // The oracle: Python's textwrap lays out the same help strings, option
    // cells padded to the widest cell (17) and help wrapped into the 63
    // columns left.
    int python = -1;
    // The shell helper stores the exit status in the variable, which starts at -1 so that a status
    // never filled in also counts as python being absent.
    shell("python3 -c 'import textwrap' 2>/dev/null", &python);
    if (python != 0)
        GTEST_SKIP() << "python3 is not available for the layout oracle";
    temp_folder dir;
    {
        // The inner block closes the stream, and so flushes it, before the script reads the file.
        std::ofstream rows(dir / "rows.txt", std::ios::binary);
        // The table ends at the entry that has neither a short nor a long option. Help strings
        // contain tabs and newlines, so a NUL is used to separate them.
        for (const option::OptionDescriptor* d = KT::trace::logsift_usage(); d->shortopt || d->longopt; ++d)
            rows << d->help << '\0';
    }
    // Each string is followed by a NUL, so the split leaves an empty last piece, which [:-1]
    // removes. A tab divides the option cell from its help; lines without one are wrapped to the
    // full 80 columns, and "or ['']" keeps empty lines that textwrap would otherwise drop.
    const std::string script = R"PY(
import sys, textwrap
rows = open(sys.argv[1], 'rb').read().decode().split('\0')[:-1]
out = []
for help in rows:
    for line in help.split('\n'):
        if '\t' in line:
            cell, text = line.split('\t', 1)
            wrapped = textwrap.wrap(text, 63, break_on_hyphens=False) or ['']
            out.append(cell.ljust(17) + wrapped[0])
            out.extend(' ' * 17 + w for w in wrapped[1:])
        else:
            out.extend(textwrap.wrap(line, 80, break_on_hyphens=False) or [''])
sys.stdout.write(''.join(l + '\n' for l in out))
)PY";
    {
        // The unnamed stream is destroyed at the end of this statement, so the script is complete
        // on disk before python runs it.
        std::ofstream(dir / "layout.py") << script;
    }
    const std::string expected = shell("python3 " + quoted((dir / "layout.py").string()) + " " +
                                       quoted((dir / "rows.txt").string()));
    const std::string usage = usage_text();
    EXPECT_EQ(usage, expected);
    // This limit is checked apart from the comparison, so it holds even if the oracle and the
    // program agreed on a line that is too long.
    for (const std::string& line : lines_of(usage))
        EXPECT_LE(line.size(), 80u) << line;
    // The example of the layout, and the two empty lines before the notes.
    EXPECT_NE(usage.find("--expire         Expire log files in the given input directories. This is\n"
                         "                 exclusive of all other options.\n"),
              std::string::npos);
    EXPECT_NE(usage.find("exclusive of all other options.\n\n\nNOTES:\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Plain decoding

TEST(PlainDecoding, SeveralInputsAreFramedAndCounted) {
    temp_folder dir;
    const std::string a = (dir / "a.tlg").string(), b = (dir / "b.tlg").string();
    sample_log(a, "A");
    sample_log(b, "B");
    const run_result r = run_logsift({a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    // The iterator arithmetic below steps past the first line and back from the last one, so the
    // output must first be known to hold the four framing lines.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines.front(), "START: " + a);
    EXPECT_EQ(lines.back(), "END  : " + b);
    const auto end_a = std::find(lines.begin(), lines.end(), "END  : " + a);
    ASSERT_NE(end_a, lines.end());
    ASSERT_EQ(*(end_a + 1), "START: " + b);
    // The first body lies between START and END of the first input. The second begins two lines
    // after that END, which skips the END itself and the START of the next input, and it stops
    // before the closing line.
    const std::vector<std::string> body_a(lines.begin() + 1, end_a);
    const std::vector<std::string> body_b(end_a + 2, lines.end() - 1);
    std::vector<std::string> expected_a, expected_b;
    for (const char* m : {"one error", "two warning", "three info", "four debug", "five Mixed Case"}) {
        expected_a.push_back(std::string("A ") + m);
        expected_b.push_back(std::string("B ") + m);
    }
    // Unlike messages(), this drops the time-zone record instead of renaming it, so the comparison
    // works whether or not the logger wrote one.
    const auto own = [](const std::vector<std::string>& body) {
        std::vector<std::string> m;
        for (const std::string& line : body)
            if (message_of(line).rfind("TZOFF=", 0) != 0)
                m.push_back(message_of(line));
        return m;
    };
    EXPECT_EQ(own(body_a), expected_a);
    EXPECT_EQ(own(body_b), expected_b);
    // Each input gets its own count on standard error. The count includes the time-zone record,
    // which is why the unfiltered bodies are used, but not the framing lines.
    EXPECT_EQ(r.err, count_line(body_a.size()) + count_line(body_b.size()));
    // Declared names make the tags.
    EXPECT_NE(r.out.find(" [E:launch:start] A one error\n"), std::string::npos);
    EXPECT_NE(r.out.find(" [W:launch:main] A two warning\n"), std::string::npos);
    // Event 1 was not declared for "disk", so the tag falls back to the number.
    EXPECT_NE(r.out.find(" [I:disk:1] A three info\n"), std::string::npos);
    EXPECT_NE(r.out.find(" [I::] A five Mixed Case\n"), std::string::npos);
}

TEST(PlainDecoding, AZippedLogReadsLikeTheLogItself) {
    int zip_status = -1;
    shell("command -v zip >/dev/null", &zip_status);
    if (zip_status != 0)
        GTEST_SKIP() << "zip is not installed";
    temp_folder dir;
    const std::string log = (dir / "z.tlg").string();
    sample_log(log, "Z");
    const std::string archive = (dir / "z.tlg.zip").string();
    int status = -1;
    // With -j the archive stores the bare file name without its folders.
    shell("zip -q -j " + quoted(archive) + " " + quoted(log), &status);
    ASSERT_EQ(status, 0);
    const run_result plain = run_logsift({log});
    const run_result zipped = run_logsift({archive});
    EXPECT_EQ(zipped.status, 0);
    // The outputs can be compared in full because a single input is not framed, so the differing
    // file names do not appear in them.
    EXPECT_EQ(zipped.out, plain.out);
    EXPECT_EQ(zipped.err, plain.err);
    EXPECT_NE(zipped.out.find("Z five Mixed Case"), std::string::npos);
}

TEST(PlainDecoding, GroupsIndentTheirRecords) {
    temp_folder dir;
    const std::string log = (dir / "g.tlg").string();
    // The records with subsystem 2, event 2 and a text of "g::" and a name close the group of that
    // name. They are written from the inside out, the reverse of the order in which the groups
    // were opened.
    write_trace_log(log, [](logger& l) {
        l.begin_group("work");
        l.write(0, 0, 3, "inside");
        l.begin_group("deeper");
        l.write(0, 0, 3, "deepest");
        l.write(2, 2, 0, "g::%s", "deeper");
        l.write(2, 2, 0, "g::%s", "work");
        l.write(0, 0, 3, "outside");
    });
    const run_result r = run_logsift({log});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> shapes;
    // The parts are the indent bars with an optional space, the tag, and the message, which may be
    // absent. The time stamp is matched but not captured, since it changes with every run.
    const std::regex line(R"(^(\|* ?)\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z (\[[^\]]*\])(?: (.*))?$)");
    for (const std::string& l : lines_of(r.out)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << l;
        if (m[3].str().rfind("TZOFF=", 0) != 0)
            shapes.push_back(m[1].str() + m[2].str() + " " + m[3].str());
    }
    // A group's heading is printed at the depth outside the group, and the records in it get one
    // bar more: "deeper" has one bar and "deepest" two. The closing records print no line of their
    // own, and "outside" is back at depth zero.
    EXPECT_EQ(shapes, (std::vector<std::string>{"[G::] work", "| [I::] inside", "| [G::] deeper",
                                                "|| [I::] deepest", "[I::] outside"}));
}

TEST(PlainDecoding, LocalTimeUsesTheZoneOfTheLog) {
    temp_folder dir;
    const std::string log = (dir / "tz.tlg").string();
    {
        // In a POSIX zone string the sign is reversed: "-02:00" means two hours east of UTC. That
        // gives the +02:00 in the local stamps and 2 * 3600 = 7200 in the zone record. The block
        // ends before the program runs, so the offset has to come from the log and not from the
        // environment.
        scoped_tz east("XXX-02:00");
        write_trace_log(log, [](logger& l) { l.write(0, 0, 3, "when"); });
    }
    const run_result utc = run_logsift({log});
    const run_result local = run_logsift({"--local-time", log});
    const std::regex utc_line(R"(^\S+Z \[I::\] when$)");
    const std::regex local_line(R"(^\S+\+02:00 \[I::\] when$)");
    EXPECT_NE(utc.out.find("[R::] TZOFF=7200\n"), std::string::npos) << utc.out;
    // In local time the zone record is used but not printed.
    EXPECT_EQ(local.out.find("TZOFF"), std::string::npos) << local.out;
    std::string utc_when, local_when;
    for (const auto& l : lines_of(utc.out))
        if (std::regex_match(l, utc_line))
            utc_when = l;
    for (const auto& l : lines_of(local.out))
        if (std::regex_match(l, local_line))
            local_when = l;
    ASSERT_FALSE(utc_when.empty()) << utc.out;
    ASSERT_FALSE(local_when.empty()) << local.out;
    // The same instant: GNU date reads both stamps.
    const auto epoch = [](const std::string& stamp) {
        // Seconds and nanoseconds are printed as one number, so stamps with different offsets
        // become comparable: 12:00:00Z and 14:00:00+02:00 give the same result.
        return shell("date -u -d " + quoted(stamp) + " +%s.%N");
    };
    EXPECT_EQ(epoch(utc_when.substr(0, utc_when.find(' '))), epoch(local_when.substr(0, local_when.find(' '))));
}

TEST(PlainDecoding, ARecordCutAtTheEndIsReportedAfterTheWholeOnes) {
    temp_folder dir;
    const fs::path full = dir / "full.tlg";
    std::size_t last_start = 0;
    write_trace_log(full, [&](logger& l) {
        for (int i = 0; i < 3; ++i)
            l.write(1000, 0, 3, "whole-%d", i);
        // The records so far must be in the file before its size is taken, because that size is
        // used as the offset at which the last record starts.
        logger::flush(&l, 1);
        last_start = static_cast<std::size_t>(fs::file_size(full));
        // The last record: a 16-byte header, then the format text's slot
        // (16), a number slot (8) and a text slot (27 bytes and a NUL,
        // padded to 32).
        l.write(1000, 1, 3, "last %d and %s", 7, "abcdefghijklmnopqrstuvwxyz0");
    });
    const std::string bytes = read_file(full);
    // The cut points below are computed from this layout: 16 + 16 + 8 + 32 = 72 bytes. The format
    // text has 14 characters and a NUL, padded to 16. If the format changed, this stops the test
    // before the cuts land in other places than their names say.
    ASSERT_EQ(bytes.size(), last_start + 16 + 16 + 8 + 32);

    // What the whole records alone give.
    const fs::path whole = dir / "whole.tlg";
    // Cutting exactly at the start of the last record gives an undamaged log, whose output is the
    // reference for every damaged one.
    logsift_test::write_file(whole, bytes.substr(0, last_start));
    const run_result reference = run_logsift({"--no-color", whole.string()});
    ASSERT_EQ(reference.status, 0) << reference.err;
    std::vector<std::string> expected{"TZOFF", "whole-0", "whole-1", "whole-2"};
    ASSERT_EQ(messages(reference.out), expected);
    EXPECT_EQ(reference.err, count_line(expected.size()));
    // Cut at its end, the full log shows the last record too.
    expected.push_back("last 7 and abcdefghijklmnopqrstuvwxyz0");
    EXPECT_EQ(messages(run_logsift({"--no-color", full.string()}).out), expected);

    // The offset in the message is the start of the incomplete record, not the place of the cut,
    // so it is the same for all cases.
    const std::string damage = "Invalid entry (magic). Possible corruption in entry preceding expected entry at offset " +
                               std::to_string(last_start);
    // Which of the two endings appears depends on the header. With fewer than 16 bytes left it is
    // this one; from 16 bytes on the header is complete and the body is short, which gives the
    // other.
    const std::string cut_header = "Entry stream recovery not possible after scanning 0 bytes.\n";
    const std::string cut_body = "Entry stream recovery failed after scanning 0 bytes.\n";
    const struct {
        const char* where;
        std::size_t kept;  // bytes of the last record left
        // A reference is enough here because both strings are declared before the table and
        // outlive it.
        const std::string& last_line;
    } cases[] = {
        {"one byte of the header", 1, cut_header},
        {"inside the header", 10, cut_header},
        {"the header alone", 16, cut_body},
        {"inside the format text", 16 + 5, cut_body},
        {"inside the number slot", 16 + 16 + 3, cut_body},
        {"inside the text slot", 16 + 16 + 8 + 12, cut_body},
        {"all but the last padding byte", 16 + 16 + 8 + 31, cut_body},
    };
    // A zipped log is read through a stream that cannot step back: the cut
    // is found all the same.
    int zip_status = -1;
    // Without zip the test still runs and just leaves out the archive inputs, since the plain
    // files cover the main point.
    shell("command -v zip >/dev/null", &zip_status);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        const fs::path cut = dir / "cut.tlg";
        logsift_test::write_file(cut, bytes.substr(0, last_start + c.kept));
        std::vector<std::string> inputs{cut.string()};
        if (zip_status == 0) {
            const fs::path archive = dir / "cut.tlg.zip";
            // zip adds to an archive that already exists, so the one from the previous case is
            // removed to start from an empty state.
            fs::remove(archive);
            int status = -1;
            shell("zip -q -j " + quoted(archive.string()) + " " + quoted(cut.string()), &status);
            ASSERT_EQ(status, 0);
            inputs.push_back(archive.string());
        }
        for (const std::string& input : inputs) {
            SCOPED_TRACE(input);
            const run_result r = run_logsift({"--no-color", input});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.out, reference.out);
            // The damage text appears twice, first when recovery starts and again in the final
            // exception. No message count follows, although the whole records were printed and the
            // status is 0.
            EXPECT_EQ(r.err,
                      damage + "\nAttempting recovery...\n" + c.last_line + "Decode exception: " + damage + "\n");
        }
    }
}

// ---------------------------------------------------------------------------
// Filters

TEST(Filters, EveryOptionSelectsItsRecords) {
    temp_folder dir;
    const std::string log = (dir / "f.tlg").string();
    sample_log(log, "F");
    // The options are tried on one and the same log, so the rows differ in nothing but the filter.
    struct row {
        std::vector<std::string> options;
        std::vector<std::string> expected;  // message words after "F "
    };
    // Values of one option add up, whether split by commas or given by repeating it, while
    // different options must all match. A "!" takes values away; a list made of exclusions alone
    // starts from everything and so keeps the time-zone record. For example "e,w,i" and then "!w"
    // leaves error and info, and debug stays out because it was not listed. With --msg and --imsg
    // together, the result here is that of --msg "Mixed" alone.
    const row rows[] = {
        {{}, {"TZOFF", "one", "two", "three", "four", "five"}},
        {{"--level", "e"}, {"one"}},
        {{"--level=e"}, {"one"}},
        {{"--level", "1,w"}, {"one", "two"}},
        {{"--level", "e", "--level", "d"}, {"one", "four"}},
        {{"--level", "!e,!w"}, {"TZOFF", "three", "four", "five"}},
        {{"--level", "e,w,i", "--level", "!w"}, {"one", "three", "five"}},
        {{"--level", "u"}, {}},
        {{"--subsystem", "launch"}, {"one", "two", "four"}},
        {{"--subsystem", "1008"}, {"three"}},
        {{"--subsystem", "launch,disk"}, {"one", "two", "three", "four"}},
        {{"--subsystem", "!launch", "--subsystem", "!1008"}, {"TZOFF", "five"}},
        {{"--event", "start"}, {"one", "four"}},
        {{"--event", "launch::main"}, {"two"}},
        {{"--event", "launch::!main"}, {"one", "four"}},
        {{"--event", "1"}, {"three"}},
        {{"--event", "!start,!main"}, {"TZOFF", "three", "five"}},
        {{"--msg", "Mixed"}, {"five"}},
        {{"--msg", "mixed"}, {}},
        {{"--imsg", "MIXED"}, {"five"}},
        {{"--msg", "t[wh]"}, {"two", "three"}},
        {{"--msg", "Mixed", "--imsg", "ONE"}, {"five"}},
        {{"--level", "i", "--subsystem", "disk"}, {"three"}},
    };
    for (const row& r : rows) {
        std::string joined;
        for (const auto& a : r.options)
            joined += a + " ";
        SCOPED_TRACE(joined);
        std::vector<std::string> args = r.options;
        // The log has to come last, because options after the first input would be taken as
        // inputs.
        args.push_back(log);
        const run_result got = run_logsift(args);
        ASSERT_EQ(got.status, 0) << got.err;
        std::vector<std::string> seen;
        for (const std::string& m : messages(got.out)) {
            if (m == "TZOFF")
                seen.push_back(m);
            else if (m.rfind("F ", 0) == 0)
                seen.push_back(m.substr(2, m.find(' ', 2) - 2));
            else
                seen.push_back("unexpected: " + m);
        }
        std::vector<std::string> expected = r.expected;
        // A writer in UTC still declares its zone; one without a known
        // zone does not: follow what the log holds.
        if (read_file(log).find("TZOFF=") == std::string::npos)
            expected.erase(std::remove(expected.begin(), expected.end(), "TZOFF"), expected.end());
        EXPECT_EQ(seen, expected);
        // The count covers the records that passed the filter, and it is printed for an empty
        // result too: the row with level "u" expects "0 messages".
        EXPECT_EQ(got.err, count_line(seen.size()));
    }
}

TEST(Filters, SubsystemListShowsTheDeclarations) {
    temp_folder dir;
    const std::string a = (dir / "a.tlg").string();
    sample_log(a, "S");
    const run_result r = run_logsift({"--subsystem-list", a});
    ASSERT_EQ(r.status, 0);
    // Listing subsystems prints no message count.
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = lines_of(r.out);
    // A set is used because the order of the declarations is not part of what this test fixes.
    const std::set<std::string> set(lines.begin(), lines.end());
    EXPECT_TRUE(set.count("1007=launch"));
    EXPECT_TRUE(set.count("1008=disk"));
    // This name is not declared by the test's own code, so the listing holds more than the two
    // subsystems of the sample.
    EXPECT_TRUE(set.count("1=self"));
    // Only subsystem declarations: no event names, no records.
    const std::regex declaration(R"(^\d+=[^ ]+$)");
    for (const std::string& l : lines)
        EXPECT_TRUE(std::regex_match(l, declaration)) << l;
    // An event declaration would also fit the number=name pattern above, so it needs a check of
    // its own.
    EXPECT_EQ(set.count("5=start"), 0u);
    EXPECT_EQ(r.out.find("S one"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Merge

// Two logs whose records alternate in time: a0 b0 a1 b1 ...
void interleaved_logs(const std::string& a, const std::string& b, int n) {
    // Both loggers stay open together, since alternating times need writes that switch between the
    // two files.
    auto la = KT::trace::open_logger(kestrune::filesystem::v1::path(a), 1 << 20, 7);
    auto lb = KT::trace::open_logger(kestrune::filesystem::v1::path(b), 1 << 20, 7);
    for (logger* l : {la.get(), lb.get()}) {
        declare_subsystem(*l, 1007, "launch");
        declare_event(*l, 1007, 5, "start");
    }
    // The group exists in the first log alone. It gives the merge a group that must neither be
    // printed nor indent the records inside it.
    la->begin_group("work");
    for (int i = 0; i < n; ++i) {
        // Time stamps are printed to the microsecond, and equal stamps fall back to the order of
        // the inputs. If b0 and a1 shared one, a1 would come out first, so time has to move on
        // between any two writes.
        next_microsecond();
        // Even positions are errors and odd ones info, so a filter on level "e" keeps a0, b0, a2,
        // b2 and so on.
        la->write(1007, 5, i % 2 ? 3 : 1, "a%d", i);
        next_microsecond();
        lb->write(1007, 5, i % 2 ? 3 : 1, "b%d", i);
    }
    la->write(2, 2, 0, "g::%s", "work");
    // Both logs must be flushed before returning, as the callers read the files from another
    // process.
    logger::flush(la.get(), 2);
    logger::flush(lb.get(), 2);
}

TEST(Merge, RecordsOfAllInputsInTimeOrder) {
    temp_folder dir;
    const std::string a = (dir / "a.tlg").string(), b = (dir / "b.tlg").string();
    interleaved_logs(a, b, 6);
    const run_result r = run_logsift({"--merge", a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> lines = lines_of(r.out);
    std::vector<std::string> own;
    std::string previous;
    for (const std::string& line : lines) {
        EXPECT_NE(line.front(), '|') << "merged lines are not indented";
        EXPECT_EQ(line.find("[G::]"), std::string::npos) << "no group records in a merge";
        // The stamps are in UTC with a fixed number of digits, so comparing them as text orders
        // them by time. The empty starting value sorts before any stamp.
        const std::string stamp = line.substr(0, line.find(' '));
        EXPECT_LE(previous, stamp) << line;
        previous = stamp;
        const std::string m = message_of(line);
        // Only messages of two characters are taken, which skips records the test did not write.
        // It also means that this check works for at most ten records per log.
        if (m.size() == 2 && (m[0] == 'a' || m[0] == 'b')) {
            own.push_back(m);
            // The last field of the tag is the input's place on the command line, so a record can
            // be traced to its file.
            EXPECT_EQ(tag_of(line).substr(tag_of(line).size() - 4), m[0] == 'a' ? ":M0]" : ":M1]") << line;
        }
    }
    EXPECT_EQ(own, (std::vector<std::string>{"a0", "b0", "a1", "b1", "a2", "b2", "a3", "b3", "a4", "b4", "a5", "b5"}));
    // The total counts all merged lines together, followed by a list that maps each number to its
    // path.
    EXPECT_EQ(r.err, count_line(lines.size()) + "#[M0]=" + a + "\n#[M1]=" + b + "\n");
}

TEST(Merge, FilterAppliesToEveryInput) {
    temp_folder dir;
    const std::string a = (dir / "a.tlg").string(), b = (dir / "b.tlg").string();
    interleaved_logs(a, b, 4);
    const run_result r = run_logsift({"--merge", "--level", "e", a, b});
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> own;
    for (const std::string& line : lines_of(r.out))
        own.push_back(message_of(line));
    // Of the positions 0 to 3 only 0 and 2 are errors. The time-zone records do not pass a level
    // filter either.
    EXPECT_EQ(own, (std::vector<std::string>{"a0", "b0", "a2", "b2"}));
    EXPECT_EQ(r.err, count_line(4) + "#[M0]=" + a + "\n#[M1]=" + b + "\n");
}

TEST(Merge, AnInputThatCannotBeOpenedKeepsItsNumber) {
    temp_folder dir;
    const std::string missing = (dir / "missing.tlg").string();
    const std::string a = (dir / "a.tlg").string(), b = (dir / "b.tlg").string();
    interleaved_logs(a, b, 2);
    // The event filter also removes the time-zone records, which leaves exactly the two records of
    // each readable log.
    const run_result r = run_logsift({"--merge", "--event", "start", missing, a, b});
    ASSERT_EQ(r.status, 0);
    const std::vector<std::string> lines = lines_of(r.out);
    ASSERT_EQ(lines.size(), 4u) << r.out;
    // The missing file holds number 0, so the first readable log is M1. If failed inputs were left
    // out of the numbering, tags would no longer match the order on the command line.
    EXPECT_EQ(tag_of(lines[0]), "[E:launch:start:M1]");
    EXPECT_EQ(tag_of(lines[1]), "[E:launch:start:M2]");
    EXPECT_EQ(tag_of(lines[2]), "[I:launch:start:M1]");
    EXPECT_EQ(r.err, "Merge exception: Failed to open input file. Ignoring " + missing + "\n" + count_line(4) +
                         "#[M0]=" + missing + "\n#[M1]=" + a + "\n#[M2]=" + b + "\n");
}

TEST(Merge, EqualTimesKeepTheOrderOfTheInputs) {
    // Two hand-made logs whose records carry the same time stamps.
    temp_folder dir;
    // The bytes are put together by hand because the logger takes the time from the clock, which
    // gives no way to force equal stamps. Each record is a 16-byte header followed by its body.
    const auto raw_log = [](const fs::path& file, const std::string& text) {
        std::string bytes(reinterpret_cast<const char*>(KT::trace::format::prologue), KT::trace::format::prologue_size);
        for (std::uint64_t time : {1'700'000'000'000'000ull, 1'700'000'000'000'001ull}) {
            // The last digit of the time is 0 or 1, which names the record: "x0" at the first
            // stamp and "x1" at the second.
            std::string body = text + std::to_string(time % 10);
            body.push_back('\0');
            // Bodies fill whole slots of 8 bytes: "x0" and its NUL are 3 bytes and get 5 more.
            while (body.size() % 8)
                body.push_back('\0');
            // The time is stored with its lowest byte first, whatever the byte order of the
            // machine.
            for (int i = 0; i < 8; ++i)
                bytes.push_back(static_cast<char>((time >> (8 * i)) & 0xFF));
            // The length is given because a string built from the literal alone would end at the
            // first NUL and be empty.
            bytes += std::string("\0\0\0\0", 4);  // subsystem 0, event 0
            bytes.push_back(static_cast<char>(body.size() & 0xFF));
            bytes.push_back(static_cast<char>(body.size() >> 8));
            bytes.push_back(3);
            bytes.push_back(static_cast<char>(0x55));
            bytes += body;
        }
        std::ofstream(file, std::ios::binary) << bytes;
    };
    raw_log(dir / "x.tlg", "x");
    raw_log(dir / "y.tlg", "y");
    // The inputs are given against alphabetical order, so the result shows that ties follow the
    // command line and not the file names.
    const run_result r = run_logsift({"--merge", (dir / "y.tlg").string(), (dir / "x.tlg").string()});
    std::vector<std::string> own;
    for (const std::string& line : lines_of(r.out))
        own.push_back(message_of(line));
    EXPECT_EQ(own, (std::vector<std::string>{"y0", "x0", "y1", "x1"}));
}

TEST(Merge, NoInputsPrintNothing) {
    temp_folder dir;
    // A folder with no logs yields no inputs at all.
    const run_result r = run_logsift({"--merge", dir.path().string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // Not even a count of zero is printed here, unlike for a log whose records were all filtered
    // out.
    EXPECT_EQ(r.err, "");
}

// ---------------------------------------------------------------------------
// Follow

TEST(Follow, PrintsRecordsAsTheyArriveAndEndsWhenTheFileIsRenamed) {
    temp_folder dir;
    const fs::path file = dir / "grow.tlg";
    auto log = KT::trace::open_logger(kestrune::filesystem::v1::path(file.string()), 1 << 20, 7);
    for (int i = 0; i < 10; ++i)
        log->write(0, 0, 3, "old-%d", i);
    // The old records must be in the file before the child starts, or it could see them as new
    // ones.
    logger::flush(log.get(), 1);

    child c({"-f", "--no-color", file.string()});
    const auto has = [](const std::string& what) {
        // The newline is part of the search so that "new-3" does not match inside "new-39" and a
        // half-written line does not count. The text is captured by value because the returned
        // function outlives the parameter.
        return [what](const std::string& out, const std::string&) { return out.find(what + "\n") != std::string::npos; };
    };
    // Seeing the last old record shows that the child has caught up. Only then are new ones
    // written, so those must be picked up while following.
    ASSERT_TRUE(c.read_until(has("old-9"), std::chrono::seconds(30))) << c.out() << c.err();

    constexpr int fresh = 40;
    // Records are flushed one at a time from a second thread, so the file grows while this thread
    // is reading the child's output.
    std::thread writer([&] {
        for (int i = 0; i < fresh; ++i) {
            log->write(0, 0, 3, "new-%d", i);
            logger::flush(log.get(), 1);
        }
    });
    // The result is kept and checked after the join. A failing ASSERT returns at once, and
    // destroying a thread that was not joined ends the whole process.
    const bool all = c.read_until(has("new-" + std::to_string(fresh - 1)), std::chrono::seconds(30));
    writer.join();
    ASSERT_TRUE(all) << c.out() << c.err();

    // The logger still has the file open; only the name disappears. That is what makes the child
    // finish by itself, and wait() then gets its normal exit status.
    fs::rename(file, dir / "moved.tlg");
    const int status = c.wait(std::chrono::seconds(30));
    EXPECT_EQ(status, 0) << c.err();

    std::vector<std::string> seen;
    for (const std::string& line : lines_of(c.out()))
        seen.push_back(message_of(line));
    // Started near the end: the oldest records are skipped.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "old-0"), 0);
    const auto first_new = std::find(seen.begin(), seen.end(), "new-0");
    ASSERT_NE(first_new, seen.end());
    // The next check looks at the element before this one, so it must not be the first.
    ASSERT_NE(first_new, seen.begin());
    EXPECT_EQ(*(first_new - 1), "old-9");
    std::vector<std::string> expected_new;
    for (int i = 0; i < fresh; ++i)
        expected_new.push_back("new-" + std::to_string(i));
    // Comparing everything up to the end also catches repeated or missing records and anything
    // printed after the last one.
    EXPECT_EQ(std::vector<std::string>(first_new, seen.end()), expected_new);
    // The count is that of the printed lines, so the skipped old records are not in it.
    EXPECT_EQ(c.err(), count_line(seen.size()));
}

// ---------------------------------------------------------------------------
// Expiry

class Expire : public ::testing::Test {
protected:
    void SetUp() override {
        root = dir / "Logs";
        folder = root / "com_kestrunelabs_logs" / "app";
        const long day = 86400;
        // Ages fall as the number rises: old1 is 11 days old and old6 is 6 days, so the highest
        // numbers are the newest logs.
        for (int i = 1; i <= 6; ++i)
            make(folder / ("old" + std::to_string(i) + ".tlg"), (12 - i) * day);
        make(folder / "new.tlg", 3600);
        // These are older than all the logs, so if they remain it is because of their names and
        // not their age.
        make(folder / "notes.txt", 30 * day);
        make(folder / "data.bin", 30 * day);
        make(folder / ".hidden.tlg", 30 * day);
        // The three are only hours old, which shows that for them it is the rank by age that
        // decides, not the number of days.
        make(folder / "rejects-r1.tlg", 5 * 3600);
        make(folder / "rejects-r2.tlg", 4 * 3600);
        make(folder / "rejects-r3.tlg", 3 * 3600);
        // The ages run from 13 days for old7 down to 9 days for old11, so all of them are older
        // than the three newest in the parent folder. Their survival shows that each folder is
        // counted by itself.
        for (int i = 7; i <= 11; ++i)
            make(folder / "sub" / ("old" + std::to_string(i) + ".tlg"), (20 - i) * day);
        make(folder / "sub" / "keep.log", 30 * day);
    }

    void make(const fs::path& p, long age) {
        fs::create_directories(p.parent_path());
        // Above the size under which logs are not worth zipping.
        std::string content = p.filename().string() + ":" + std::string(300, 'x');
        // The stream is closed at the end of this statement. The age has to be set after that,
        // because writing the file would update its time again.
        std::ofstream(p, std::ios::binary) << content;
        // The content starts with the file's name, so it differs between names, and it is kept by
        // path to compare with the archives once the log itself is gone.
        contents[p.string()] = content;
        set_age(p, age);
    }

    std::set<std::string> files_now(const fs::path& where) {
        // Paths are printed relative to the folder, such as "sub/keep.log". With "-type f" folders
        // and symbolic links are left out.
        const std::string listing = shell("find " + quoted(where.string()) + " -type f -printf '%P\\n'");
        const auto lines = lines_of(listing);
        return {lines.begin(), lines.end()};
    }

    run_result expire(const std::vector<std::string>& folders) {
        std::vector<std::string> args{"--expire"};
        args.insert(args.end(), folders.begin(), folders.end());
        // The variable is set for the child alone and makes the fixture's folder the logs root, so
        // the real logs of the user are not the ones being expired.
        return run_logsift(args, {{"VELMORA_LOGS_ROOT", root.string()}});
    }

    temp_folder dir;
    fs::path root, folder;
    std::map<std::string, std::string> contents;
};

TEST_F(Expire, OnlyTraceLogsAreZippedOrRemoved) {
    const run_result r = expire({folder.string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // In the main folder old4 to old6 are 8, 7 and 6 days old and are zipped, while old1 to old3
    // are removed. In "sub" the same rule keeps old9 to old11 and removes old7 and old8. The
    // one-hour-old new.tlg stays unzipped.
    const std::set<std::string> expected{
        // the three newest old logs zipped, the older ones removed
        "old4.tlg.zip", "old5.tlg.zip", "old6.tlg.zip", "new.tlg",
        // other files, hidden ones included, stay as they are
        "notes.txt", "data.bin", ".hidden.tlg",
        // sidecars: newest kept, the one before zipped, older removed
        "rejects-r3.tlg", "rejects-r2.tlg.zip",
        "sub/old9.tlg.zip", "sub/old10.tlg.zip", "sub/old11.tlg.zip", "sub/keep.log"};
    EXPECT_EQ(files_now(folder), expected);
    // unzip is the oracle for the archives: each holds its log unchanged.
    for (const char* name : {"old4.tlg", "old6.tlg", "rejects-r2.tlg", "sub/old11.tlg"}) {
        const fs::path original = folder / name;
        // With -p the tool writes just the file's data to its output, which can then be compared
        // directly.
        const std::string unpacked = shell("unzip -p " + quoted(original.string() + ".zip"));
        EXPECT_EQ(unpacked, contents[original.string()]) << name;
    }
    EXPECT_EQ(read_file(folder / "notes.txt"), contents[(folder / "notes.txt").string()]);
}

TEST_F(Expire, FoldersOutsideTheLogsFolderAreRefused) {
    const fs::path outside = dir / "elsewhere";
    make(outside / "a.tlg", 30 * 86400);
    // With six old logs, a run that accepted this folder would have to zip or remove some, so an
    // unchanged listing means something.
    for (int i = 0; i < 5; ++i)
        make(outside / ("b" + std::to_string(i) + ".tlg"), 30 * 86400);
    // The link lies inside the logs root but leads out of it. Its refusal shows that the folder is
    // judged by where it leads, not by the path as written.
    fs::create_directory_symlink(outside, root / "link");
    const std::set<std::string> before = files_now(outside);

    const run_result r = expire({outside.string(), (root / "link").string()});
    EXPECT_EQ(r.status, 0);
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    // A refusal does not change the exit status and names the folder as the user gave it. For the
    // link that is the link's own path and not its target.
    EXPECT_EQ(err[0], "Expire exception: Expire old logs failed. " + outside.string() +
                          ": not inside a logs folder; nothing was removed");
    EXPECT_EQ(err[1], "Expire exception: Expire old logs failed. " + (root / "link").string() +
                          ": not inside a logs folder; nothing was removed");
    EXPECT_EQ(r.out, "START: " + outside.string() + "\nEND  : " + outside.string() + "\nSTART: " +
                         (root / "link").string() + "\nEND  : " + (root / "link").string() + "\n");
    EXPECT_EQ(files_now(outside), before);
}

// Giving --expire twice does not count as mixing it with another option. The folder would lie
// inside the logs root, so the error is the system's own and not the refusal for outside folders.
TEST_F(Expire, RepeatedOptionAndMissingFolder) {
    const std::string missing = (root / "none").string();
    const run_result r =
        run_logsift({"--expire", "--expire", missing}, {{"VELMORA_LOGS_ROOT", root.string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Expire exception: Expire old logs failed. " + missing + ": No such file or directory\n");
}

// ---------------------------------------------------------------------------
// The checks of the trace logger

TEST(SelfTest, DecodesItsLogAndLeavesNothingBehind) {
    temp_folder dir;
    const fs::path tmp = dir / "tmp";
    fs::create_directory(tmp);
    // A planted name must neither be written through nor removed.
    const fs::path victim = dir / "victim";
    std::ofstream(victim) << "keep";
    fs::create_symlink(victim, tmp / "logsifttest.tlg");

    // TMPDIR points to a private folder, so everything left over from the check can be listed
    // afterwards.
    const run_result t = run_logsift({"--logtest"}, {{"TMPDIR", tmp.string()}});
    EXPECT_EQ(t.status, 0) << t.err;
    const std::vector<std::string> lines = lines_of(t.out);
    std::vector<std::string> own;
    for (const std::string& line : lines) {
        const std::string m = message_of(line);
        // Long texts are shortened to their length and one letter: "a" if nothing else occurs in
        // them, "?" otherwise. This checks them in full while keeping failure messages readable.
        if (m.rfind("TZOFF=", 0) != 0)
            own.push_back(m.size() > 100 ? "long:" + std::to_string(m.size()) + ":" +
                                               (m.find_first_not_of('a') == std::string::npos ? "a" : "?")
                                         : m);
    }
    // The long texts are cut at the logger's limit for one text argument;
    // the record of seventeen of them does not fit and is refused by the
    // logger, which says so in a record of its own.
    ASSERT_EQ(own.size(), 5u) << t.out.substr(0, 2000);
    EXPECT_EQ(own[0], "test");
    EXPECT_EQ(own[1], "long:" + std::to_string(KT::trace::format::max_text_bytes) + ":a");
    EXPECT_EQ(own[2], own[1]);
    EXPECT_EQ(own[3], "test2");
    // The fifth record is checked by its tag only, since its text comes from the logger. It must
    // be the last line of the output.
    EXPECT_NE(lines.back().find("[W:self:drop]"), std::string::npos);
    EXPECT_EQ(t.err, count_line(lines.size()));

    // An unchanged text shows that the log was not written through the planted link.
    EXPECT_EQ(read_file(victim), "keep");
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp))
        left.insert(e.path().filename().string());
    // The link is the only thing left, so the check used another name for its log and removed it
    // when done.
    EXPECT_EQ(left, std::set<std::string>{"logsifttest.tlg"});
    // The name must still be a link; a plain file here would mean that it had been replaced.
    EXPECT_TRUE(fs::is_symlink(tmp / "logsifttest.tlg"));
}

TEST(PerformanceTest, FourResultLinesInOrder) {
    const run_result r = run_logsift({"--test"});
    EXPECT_EQ(r.status, 0);
    // The results go to standard error, and standard output stays empty.
    EXPECT_EQ(r.out, "");
    const std::vector<std::string> lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 6u) << r.err;
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "PERFORMANCE");
    const char* expected[] = {"'no fmt args' ON : ", "'no fmt args' OFF: ", "'several fmt args' ON : ",
                              "'several fmt args' OFF: "};
    for (int i = 0; i < 4; ++i) {
        // The first two lines are the empty one and the heading, so result i is at index i + 2.
        const std::string& line = lines[static_cast<std::size_t>(i) + 2];
        EXPECT_EQ(line.substr(0, std::strlen(expected[i])), expected[i]) << line;
        // The time taken differs on each run, so only its form is checked, while the number of
        // iterations is fixed.
        EXPECT_TRUE(std::regex_search(line, std::regex(R"(: 1000000 iterations: \d+ ms$)"))) << line;
    }
}

}  // namespace
