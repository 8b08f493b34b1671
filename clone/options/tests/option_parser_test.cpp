#include "clone/options/option_parser.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using option::OptionDescriptor;

// The clone tool's table: every unknown option is refused.
enum CloneIndex : unsigned {
    CONFIG = 255, DIFF = 256, SYSREC = 258, EXCLUDE = 259, EXCLUDE_FROM = 260, NO_PREFLIGHT = 261,
    DELETE = 262, NO_DELETE = 263, DRY_RUN = 264, VERBOSE = 268, LOG_FILE = 270, SET = 273,
    UNKNOWN = 99999,
};

const OptionDescriptor kClone[] = {
    {CONFIG, 0, "C", "config-file", option::checkRequired, ""},
    {SET, 0, "S", "set", option::checkRequired, ""},
    {DIFF, 0, "", "diff", option::checkNone, ""},
    {EXCLUDE, 0, "", "exclude", option::checkRequired, ""},
    {EXCLUDE_FROM, 0, "", "exclude-from", option::checkRequired, ""},
    {SYSREC, 0, "", "make-sys-recovery", option::checkRequired, ""},
    {DELETE, 0, "", "delete", option::checkNone, ""},
    {NO_DELETE, 0, "", "no-delete", option::checkNone, ""},
    {DRY_RUN, 0, "", "dry-run", option::checkNone, ""},
    {NO_PREFLIGHT, 0, "", "no-preflight", option::checkNone, ""},
    {VERBOSE, 0, "", "verbose", option::checkNone, ""},
    {LOG_FILE, 0, "", "log-file", option::checkRequired, "--log-file \tLog file. This will be overwritten."},
    {UNKNOWN, 0, "", "", option::checkUnrecognized, ""},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
};

// A reader's table: unknown options are accepted and ignored.
enum ReaderIndex : unsigned { R_UNKNOWN, R_FOLLOW, R_LEVEL, R_HELP };

const OptionDescriptor kReader[] = {
    {R_UNKNOWN, 0, "", "", option::checkNone, "USAGE: reader [options] input..."},
    {R_FOLLOW, 0, "f", "follow", option::checkNone, "-f, --follow \tFollow the input."},
    {R_LEVEL, 0, "", "level", option::checkRequired, "--level \tLevel to match."},
    {R_HELP, 0, "", "help", option::checkNone, "--help \tPrint this help and exit."},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
};

struct Stored {
    unsigned index;
    const char* arg; // nullptr: no value
};

struct Parsed {
    bool error = false;
    std::string stderrText;
    std::vector<Stored> stored;
    std::vector<std::string> nonOptions;
    unsigned tableSize = 0;
    unsigned bufferCount = 0;
    std::vector<option::ParsedOption> options;
    std::vector<option::ParsedOption> buffer;
};

// Two passes exactly as the tools run them; the words must outlive the result.
void parse(const OptionDescriptor* table, std::vector<const char*>& words, Parsed& out)
{
    testing::internal::CaptureStderr();
    option::Stats stats(table, static_cast<int>(words.size()), words.data());
    const std::string countPassOutput = testing::internal::GetCapturedStderr();
    EXPECT_EQ(countPassOutput, "") << "the counting pass never prints";

    out.tableSize = stats.tableSize;
    out.bufferCount = stats.bufferCount;
    out.options.assign(stats.tableSize, option::ParsedOption());
    out.buffer.assign(stats.bufferCount, option::ParsedOption());
    testing::internal::CaptureStderr();
    option::Parser parser(table, static_cast<int>(words.size()), words.data(), out.options.data(),
                          out.buffer.data());
    out.stderrText = testing::internal::GetCapturedStderr();
    out.error = parser.error();
    for (int i = 0; i < parser.optionsCount(); ++i)
        out.stored.push_back({out.buffer[i].desc->index, out.buffer[i].arg});
    for (int i = 0; i < parser.nonOptionsCount(); ++i)
        out.nonOptions.push_back(parser.nonOption(i));
}

struct Case {
    const char* title;
    std::vector<const char*> words;
    bool error;
    const char* message;
    std::vector<Stored> stored;
    std::vector<std::string> nonOptions;
};

void expectCase(const OptionDescriptor* table, const Case& c)
{
    SCOPED_TRACE(c.title);
    std::vector<const char*> words = c.words;
    Parsed p;
    parse(table, words, p);
    EXPECT_EQ(p.error, c.error);
    EXPECT_EQ(p.stderrText, c.message);
    ASSERT_EQ(p.stored.size(), c.stored.size());
    for (size_t i = 0; i < c.stored.size(); ++i) {
        EXPECT_EQ(p.stored[i].index, c.stored[i].index) << "occurrence " << i;
        if (c.stored[i].arg == nullptr)
            EXPECT_EQ(p.stored[i].arg, nullptr) << "occurrence " << i;
        else
            EXPECT_STREQ(p.stored[i].arg, c.stored[i].arg) << "occurrence " << i;
    }
    if (!c.error) {
        EXPECT_EQ(p.nonOptions, c.nonOptions);
    }
}

TEST(OptionParser, CloneTableCommandLines)
{
    const Case cases[] = {
        {"joined long value", {"--config-file=/x.yml"}, false, "", {{CONFIG, "/x.yml"}}, {}},
        {"detached long value", {"--config-file", "/x.yml"}, false, "", {{CONFIG, "/x.yml"}}, {}},
        {"detached short value", {"-C", "/x.yml"}, false, "", {{CONFIG, "/x.yml"}}, {}},
        {"joined short value", {"-C/x.yml"}, false, "", {{CONFIG, "/x.yml"}}, {}},
        {"empty value is present", {"--config-file="}, false, "", {{CONFIG, ""}}, {}},
        {"value of a flag is dropped", {"--delete=yes", "/a"}, false, "", {{DELETE, nullptr}}, {"/a"}},
        {"detached value taken unchanged", {"--exclude", "--delete"}, false, "", {{EXCLUDE, "--delete"}}, {}},
        {"no letter after a value-taking option", {"-CS"}, false, "", {{CONFIG, "S"}}, {}},
        {"first non-option ends options", {"/a", "--delete", "/b"}, false, "", {}, {"/a", "--delete", "/b"}},
        {"double dash dropped", {"--", "-x", "/b"}, false, "", {}, {"-x", "/b"}},
        {"lone dash is an argument", {"-", "--delete"}, false, "", {}, {"-", "--delete"}},
        {"options then paths", {"--dry-run", "-S", "id1", "/src", "/dst"}, false, "",
         {{DRY_RUN, nullptr}, {SET, "id1"}}, {"/src", "/dst"}},
        {"repeated option", {"--verbose", "--verbose"}, false, "", {{VERBOSE, nullptr}, {VERBOSE, nullptr}}, {}},
        {"nothing at all", {}, false, "", {}, {}},
        {"no abbreviations", {"--dele"}, true, "Option '--dele' is not recognized.\n", {}, {}},
        {"unknown short letter", {"-x"}, true, "Option 'x' is not recognized.\n", {}, {}},
        {"unknown long with value", {"--foo=1"}, true, "Option '--foo=1' is not recognized.\n", {}, {}},
        {"missing long value", {"--config-file"}, true, "Option '--config-file' requires an argument.\n", {}, {}},
        {"missing short value", {"--dry-run", "-C"}, true, "Option 'C' requires an argument.\n",
         {{DRY_RUN, nullptr}}, {}},
        {"failure stops storing", {"--diff", "--bogus", "--delete"}, true, "Option '--bogus' is not recognized.\n",
         {{DIFF, nullptr}}, {}},
    };
    for (const Case& c : cases)
        expectCase(kClone, c);
}

TEST(OptionParser, CatchAllThatAcceptsIgnoresUnknownOptions)
{
    const Case cases[] = {
        {"unknown long accepted", {"--nope", "--level", "e", "in.tlg"}, false, "",
         {{R_UNKNOWN, nullptr}, {R_LEVEL, "e"}}, {"in.tlg"}},
        {"unknown short letters in a group", {"-zfz", "in"}, false, "",
         {{R_UNKNOWN, nullptr}, {R_FOLLOW, nullptr}, {R_UNKNOWN, nullptr}}, {"in"}},
        {"options after the first input are inputs", {"x.tlg", "--level", "e"}, false, "", {},
         {"x.tlg", "--level", "e"}},
        {"joined and detached are the same", {"--level=e", "--level", "w"}, false, "",
         {{R_LEVEL, "e"}, {R_LEVEL, "w"}}, {}},
        {"missing value at the end", {"--level"}, true, "Option '--level' requires an argument.\n", {}, {}},
    };
    for (const Case& c : cases)
        expectCase(kReader, c);
}

TEST(OptionParser, SizesAndChainsOfOccurrences)
{
    std::vector<const char*> words = {"--log-file", "a", "--verbose", "--log-file=b", "--verbose", "--verbose", "src"};
    Parsed p;
    parse(kClone, words, p);
    ASSERT_FALSE(p.error);
    EXPECT_EQ(p.tableSize, 100001u);   // largest index 99999 plus 2
    EXPECT_EQ(p.bufferCount, 5u + 1u); // five occurrences plus one

    option::ParsedOption& log = p.options[LOG_FILE];
    ASSERT_TRUE(log);
    EXPECT_STREQ(log.arg, "a") << "the per-index record is the first occurrence";
    EXPECT_EQ(log.count(), 2);
    ASSERT_NE(log.next(), nullptr);
    EXPECT_STREQ(log.next()->arg, "b");
    EXPECT_EQ(log.next()->next(), nullptr);
    EXPECT_STREQ(log.last()->arg, "b");
    EXPECT_EQ(log.last()->first(), &log);
    EXPECT_EQ(log.prev(), nullptr);
    EXPECT_EQ(log.prevwrap(), log.last());
    EXPECT_EQ(log.last()->nextwrap(), &log);

    EXPECT_EQ(p.options[VERBOSE].count(), 3);
    int walked = 0;
    for (option::ParsedOption* o = p.options[VERBOSE].first(); o; o = o->next())
        ++walked;
    EXPECT_EQ(walked, 3);

    EXPECT_FALSE(p.options[DIFF]);
    EXPECT_EQ(p.options[DIFF].count(), 0);
    EXPECT_EQ(p.options[DIFF].index(), -1);
    EXPECT_EQ(p.nonOptions, std::vector<std::string>{"src"});
    EXPECT_EQ(log.namelen, static_cast<int>(std::string("--log-file").size()));
}

TEST(OptionParser, BufferLimitDropsFurtherOccurrences)
{
    std::vector<const char*> words = {"--verbose", "--dry-run", "--diff", "x"};
    std::vector<option::ParsedOption> options(100001), buffer(4);
    option::Parser parser(kClone, static_cast<int>(words.size()), words.data(), options.data(), buffer.data(), 2);
    EXPECT_FALSE(parser.error());
    EXPECT_EQ(parser.optionsCount(), 2);
    EXPECT_TRUE(options[VERBOSE]);
    EXPECT_TRUE(options[DRY_RUN]);
    EXPECT_FALSE(options[DIFF]);
    ASSERT_EQ(parser.nonOptionsCount(), 1);
    EXPECT_STREQ(parser.nonOption(0), "x");
}

TEST(OptionParser, NegativeCountReadsUpToTheNullWord)
{
    const char* words[] = {"--dry-run", "a", "b", nullptr};
    std::vector<option::ParsedOption> options(100001), buffer(3);
    option::Parser parser(kClone, -1, words, options.data(), buffer.data());
    EXPECT_FALSE(parser.error());
    EXPECT_EQ(parser.optionsCount(), 1);
    EXPECT_EQ(parser.nonOptionsCount(), 2);
}

std::string usageOf(const OptionDescriptor* table, int width = 80)
{
    std::ostringstream out;
    option::printUsage(out, table, width);
    return out.str();
}

TEST(OptionParser, UsageColumnsAndWrapping)
{
    const OptionDescriptor table[] = {
        {0, 0, "", "", option::checkNone, "USAGE: reader [options] <input>...\n"},
        {1, 0, "", "expire", option::checkNone,
         "--expire \tExpire log files in the given input directories. This is exclusive of all other options."},
        {2, 0, "", "subsystem-list", option::checkNone, "--subsystem-list \tList subsystem names defined in log."},
        {3, 0, "", "logtest", option::checkNone, ""},
        {4, 0, "", "", option::checkNone, "\nNOTES:\n\tInputs are searched."},
        {0, 0, nullptr, nullptr, nullptr, nullptr},
    };
    // Column 1 starts at 17, the width of "--subsystem-list "; help wraps into
    // the 63 columns left, at the last blank that fits.
    const std::string expected =
        "USAGE: reader [options] <input>...\n"
        "\n"
        "--expire         Expire log files in the given input directories. This is\n"
        "                 exclusive of all other options.\n"
        "--subsystem-list List subsystem names defined in log.\n"
        "\n"
        "\n"
        "NOTES:\n"
        "                 Inputs are searched.\n";
    EXPECT_EQ(usageOf(table), expected);
}

TEST(OptionParser, UsageCutsOverlongWordsAndRowsWithoutCells)
{
    const std::string longWord(70, 'x');
    const std::string help = "-a \t" + longWord;
    const std::string plain = std::string(85, 'y');
    const OptionDescriptor table[] = {
        {0, 0, "a", "", option::checkNone, help.c_str()},
        {1, 0, "", "", option::checkNone, plain.c_str()},
        {0, 0, nullptr, nullptr, nullptr, nullptr},
    };
    // The 70-character word fits the 77 columns left; the row without cells
    // wraps at 80 and, having no blank, is cut there.
    EXPECT_EQ(usageOf(table), "-a " + longWord + "\n" + std::string(80, 'y') + "\n" + std::string(5, 'y') + "\n");

    const std::string hugeWord(100, 'z');
    const std::string hugeHelp = "-b \t" + hugeWord;
    const OptionDescriptor table2[] = {
        {0, 0, "b", "", option::checkNone, hugeHelp.c_str()},
        {0, 0, nullptr, nullptr, nullptr, nullptr},
    };
    EXPECT_EQ(usageOf(table2), "-b " + std::string(77, 'z') + "\n   " + std::string(23, 'z') + "\n");
}

TEST(OptionParser, UsageCountsWideCharactersAsTwoColumns)
{
    // "漢字 " is five columns wide but seven bytes long: the second row's help
    // must start at column 5, after "-x" and three blanks.
    const OptionDescriptor table[] = {
        {0, 0, "", "", option::checkNone, "\xe6\xbc\xa2\xe5\xad\x97 \tone"},
        {1, 0, "x", "", option::checkNone, "-x\ttwo"},
        {0, 0, nullptr, nullptr, nullptr, nullptr},
    };
    EXPECT_EQ(usageOf(table), "\xe6\xbc\xa2\xe5\xad\x97 one\n-x   two\n");
}

} // namespace
