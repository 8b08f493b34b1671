/*
 * Checks the text side of unit files: splitting a command line into words, composing one from
 * words, and parsing sections and keys. Fixed tables pin down the splitter first; the composer is
 * then tested by a round trip through it, so an error in the splitter can show up in both. The
 * parser test ends by handing a parsed ExecStart value to the splitter, which is how the pieces
 * combine on real units.
 */
#include <gtest/gtest.h>

#include "platform/launchd/unit_file.h"

namespace launchd {
namespace {

// Command lines as systemd documents them (systemd.service, "Command
// lines"), with the words it makes of them.
struct SplitCase {
    // The text as it stands after "ExecStart=", with C++ escapes on top: \\\" in the source is a
    // backslash and a quote in the line.
    const char* line;
    std::vector<std::string> words;
};

// Each table entry becomes a test of its own, so one wrong line does not hide the results of the
// others.
class SplitExecLineTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitExecLineTest, GivesTheDocumentedWords)
{
    const auto& c = GetParam();
    const auto words = splitExecLine(c.line);
    // Must be fatal, because the next line reads the optional's value.
    ASSERT_TRUE(words.has_value()) << c.line;
    EXPECT_EQ(*words, c.words) << c.line;
}

// Quotes may open inside a word, so a"b c"d is the single word "ab cd". The dollar case shows the
// difference by position: the command keeps "$$", while in the arguments "x$$y" becomes "x$y" and
// "$$$$" becomes "$$". Prefix characters are dropped from the command, and an empty line gives an
// empty list, not a failure.
INSTANTIATE_TEST_SUITE_P(
    Lines, SplitExecLineTest,
    ::testing::Values(
        SplitCase{"/usr/local/libexec/velmora/helper", {"/usr/local/libexec/velmora/helper"}},
        SplitCase{"  /bin/echo   one\ttwo  ", {"/bin/echo", "one", "two"}},
        SplitCase{"/bin/echo \"one two\" 'three four'", {"/bin/echo", "one two", "three four"}},
        SplitCase{"/bin/echo a\"b c\"d", {"/bin/echo", "ab cd"}},
        SplitCase{"/bin/echo \"say \\\"hi\\\"\"", {"/bin/echo", "say \"hi\""}},
        SplitCase{"/bin/echo back\\\\slash", {"/bin/echo", "back\\slash"}},
        SplitCase{"/bin/echo 100%% $$HOME", {"/bin/echo", "100%", "$HOME"}},
        SplitCase{"/opt/a$$b x$$y $$$$", {"/opt/a$$b", "x$y", "$$"}},
        SplitCase{"-/bin/false", {"/bin/false"}},
        SplitCase{"@/bin/prog name arg", {"/bin/prog", "name", "arg"}},
        SplitCase{"+!/bin/prog", {"/bin/prog"}},
        SplitCase{"/bin/echo -x --y=z", {"/bin/echo", "-x", "--y=z"}},
        SplitCase{"", {}}));

TEST(SplitExecLine, RefusesAnUnterminatedQuote)
{
    // The last line leaves the quote open in the command itself, the others in an argument.
    for (const char* line : {"/bin/echo \"open", "/bin/echo 'open", "\"/bin/x"}) {
        EXPECT_FALSE(splitExecLine(line).has_value()) << line;
    }
}

TEST(ComposeExecLine, EveryWordComesBackUnchanged)
{
    // Chosen for words that change if a step is missed: the empty word must stay a word,
    // "trailing\" would escape its own closing quote, and a word with a leading dash must not lose
    // it. The last command has the same characters in both positions, since "$" is doubled in
    // "$dir" as an argument but not in the program path.
    const std::vector<std::vector<std::string>> commands = {
        {"/usr/local/libexec/velmora/com.kestrunelabs.Velmora.vurid"},
        {"/opt/with space/prog", "two words", ""},
        {"/p", "quote\"inside", "single'inside", "back\\slash", "trailing\\"},
        {"/p", "50%", "%%n", "$HOME", "${X}", "$$"},
        {"/p", "-dash-first", "@at", "+plus", "!bang", ":colon"},
        {"/p", "ünïcødé"},
        {"/opt/$dir/100%/prog", "$dir", "100%"},
    };
    for (const auto& command : commands) {
        const auto line = composeExecLine(command);
        ASSERT_TRUE(line.has_value());
        // A newline would end the assignment in the unit file and turn the rest into another line.
        EXPECT_EQ(line->find('\n'), std::string::npos);
        const auto words = splitExecLine(*line);
        ASSERT_TRUE(words.has_value()) << *line;
        EXPECT_EQ(*words, command) << *line;
    }
}

TEST(ComposeExecLine, RefusesWhatWouldBreakTheUnitFile)
{
    // The first value would add a second assignment to the unit. The last one is built with an
    // explicit length of 4, because a plain C string would stop at the zero byte and leave the
    // harmless "/p".
    for (const std::string& bad : {std::string("/p\nExecStartPre=/bin/rm"), std::string("/p\r"), std::string("/p\x7f"), std::string("tab\there"),
                                  std::string("/p\0x", 4)}) {
        EXPECT_FALSE(quoteExecWord(bad).has_value());
        // One bad argument makes the whole line fail, even after a good command.
        EXPECT_FALSE(composeExecLine({"/bin/true", bad}).has_value());
    }
}

TEST(ComposeExecLine, PlainPathsStayUnquoted)
{
    // The first path has only plain characters and comes back as it was. A space needs just the
    // quotes, whereas a percent sign needs quotes and doubling.
    EXPECT_EQ(quoteExecWord("/usr/local/libexec/velmora/a.b_c-d"), "/usr/local/libexec/velmora/a.b_c-d");
    EXPECT_EQ(quoteExecWord("/a b"), "\"/a b\"");
    EXPECT_EQ(quoteExecWord("50%"), "\"50%%\"");
}

TEST(ParseUnitFile, SectionsKeysCommentsAndContinuations)
{
    // The "[Service]" line ends in a carriage return to check that such line ends are dropped.
    // "[Broken" has no closing bracket, so the assignment after it must not land in the previous
    // section.
    const char* text = "# comment\n"
                       "; another\n"
                       "[Unit]\n"
                       "Description = A helper \n"
                       "\n"
                       "[Service]\r\n"
                       "ExecStart=/bin/prog \\\n"
                       "   --flag\n"
                       "User=nobody\n"
                       "User=root\n"
                       "Group=wheel\n"
                       "Group=\n"
                       "NoEquals\n"
                       "=novalue\n"
                       "[Broken\n"
                       "Lost=yes\n"
                       "[Socket]\n"
                       "ListenStream=/run/x.sock\n";
    const auto unit = parseUnitFile(text);
    EXPECT_EQ(unitValue(unit, "Unit", "Description"), "A helper");
    // Two spaces remain: the one before the backslash and the one that replaces the backslash. The
    // indentation of the next line is trimmed.
    EXPECT_EQ(unitValue(unit, "Service", "ExecStart"), "/bin/prog  --flag");
    EXPECT_EQ(unitValue(unit, "Service", "User"), "root");   // the last assignment wins
    EXPECT_EQ(unitValue(unit, "Service", "Group"), std::nullopt); // an empty one clears
    EXPECT_EQ(unitValue(unit, "Service", "Lost"), std::nullopt);
    EXPECT_EQ(unitValue(unit, "Broken", "Lost"), std::nullopt);
    EXPECT_EQ(unitValue(unit, "Socket", "ListenStream"), "/run/x.sock");
    EXPECT_EQ(unitValue(unit, "Missing", "Key"), std::nullopt);
    // The double space makes no difference here, since the splitter skips runs of blanks.
    const auto words = splitExecLine(*unitValue(unit, "Service", "ExecStart"));
    ASSERT_TRUE(words);
    EXPECT_EQ(*words, (std::vector<std::string>{"/bin/prog", "--flag"}));
}

} // namespace
} // namespace launchd
