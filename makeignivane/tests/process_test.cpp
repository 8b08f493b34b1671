// The maker's process runner: whole outputs and live lines of a child run
// without a shell in a fixed environment, exit codes, start failures and
// a callback's error ending the child.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "makeignivane/process.h"
#include "testing/fake_tool.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::ScratchDir;

// Small shell scripts are run through both forms of run_process: one collects the streams into a
// result, the other hands over each line by callback, standard output first and the error stream
// second. This helper uses the callback form and puts both streams into one list, with "err:"
// before error lines so that a line from the wrong stream spoils the comparison. The last test
// starts no process and checks only the quoting used in diagnostics.
std::vector<std::string> linesOf(const std::string& program)
{
    std::vector<std::string> lines;
    mkiv::run_process(program, {}, [&](const std::string& l) { lines.push_back(l); },
                      [&](const std::string& l) { lines.push_back("err:" + l); });
    return lines;
}

// Line feeds are kept, so an empty line ("\n") differs from no line at all, and a last line
// without one is still delivered. In the sleep case "thr" and "ee\n" are written apart but must
// arrive as one line.
TEST(MakerProcessLines, ArriveWithTheirLineFeedsAndALastOneWithout)
{
    ScratchDir dir("mkiv-lines");
    struct Case {
        const char* body;
        std::vector<std::string> lines;
    } cases[] = {
        {"printf 'a\\nb'", {"a\n", "b"}},
        {"true", {}},
        {"printf '\\n\\n'", {"\n", "\n"}},
        {"printf 'one\\ntwo\\n'; printf 'thr'; sleep 0.1; printf 'ee\\n'", {"one\n", "two\n", "three\n"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto tool = velmora_test::fake_tool(dir, "t" + std::to_string(n++), c.body);
        EXPECT_EQ(linesOf(tool), c.lines) << c.body;
    }
}

// A child ended by signal 9 gives the bare 9, not the 137 a shell would report, and the x it
// printed before is kept.
TEST(MakerProcessCollect, KeepsTheStreamsApartAndGivesTheExitCode)
{
    ScratchDir dir("mkiv-collect");
    struct Case {
        const char* body;
        std::string out, err;
        int code;
    } cases[] = {
        {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3},
        {"true", "", "", 0},
        {"exit 1", "", "", 1},
        {"printf x; kill -9 $$", "x", "", 9},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto tool = velmora_test::fake_tool(dir, "t" + std::to_string(n++), c.body);
        const auto r = mkiv::run_process(tool, {});
        EXPECT_EQ(r.stdOut, c.out) << c.body;
        EXPECT_EQ(r.stdErr, c.err) << c.body;
        EXPECT_EQ(r.exitCode, c.code) << c.body;
    }
}

TEST(MakerProcess, PassesArgumentsUnchangedAndNothingOfTheCallersEnvironment)
{
    ScratchDir dir("mkiv-args");
    // The brackets make an empty argument visible, and env then lists what the child received as
    // its environment.
    const auto tool = velmora_test::fake_tool(dir, "args", "for a in \"$@\"; do echo \"[$a]\"; done; env");
    ::setenv("MKIV_PROBE_VARIABLE", "leaked", 1);
    // A shell would split the first argument, run the second, drop the empty third and expand the
    // fourth.
    const std::vector<std::string> args = {"a b", "$(touch " + dir.file("ran") + ")", "", "*"};
    const auto r = mkiv::run_process(tool, args);
    std::vector<std::string> lines;
    mkiv::run_process(tool, args, [&](const std::string& l) { lines.push_back(l); }, [](const std::string&) {});
    ::unsetenv("MKIV_PROBE_VARIABLE");
    // Only the start of the output is compared, because the env listing follows the arguments.
    EXPECT_EQ(r.stdOut.rfind("[a b]\n[$(touch " + dir.file("ran") + ")]\n[]\n[*]\n", 0), 0u) << r.stdOut;
    EXPECT_EQ(r.stdOut.find("MKIV_PROBE_VARIABLE"), std::string::npos);
    // This has to stop the test when lines are missing, since the next checks index into the list.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "[a b]\n");
    EXPECT_EQ(lines[2], "[]\n");
    for (const auto& l : lines) EXPECT_EQ(l.find("MKIV_PROBE_VARIABLE"), std::string::npos);
    // The file "ran" would exist if a shell had carried out the touch in the second argument.
    EXPECT_NE(::access(dir.file("ran").c_str(), F_OK), 0);
}

TEST(MakerProcess, AProgramThatCannotStartIsAnErrorOfBothForms)
{
    ScratchDir dir("mkiv-missing");
    // The script is valid but mode 0644 lacks execute permission, so the file is found and still
    // cannot be started.
    velmora_test::writeFile(dir.file("plain"), "#!/bin/sh\necho x\n", 0644);
    for (const std::string& program : {dir.file("absent"), dir.file("plain")}) {
        EXPECT_THROW(mkiv::run_process(program, {}), std::runtime_error) << program;
        bool called = false;
        EXPECT_THROW(mkiv::run_process(program, {}, [&](const std::string&) { called = true; },
                                       [&](const std::string&) { called = true; }),
                     std::runtime_error)
            << program;
        // A start failure must reach the caller only as the exception, not as a line on either
        // callback.
        EXPECT_FALSE(called);
    }
}

TEST(MakerProcess, AnErrorOfACallbackEndsTheChildAndReachesTheCaller)
{
    ScratchDir dir("mkiv-throw");
    // exec keeps the process number that echo $$ printed, so the number read below belongs to the
    // sleep itself.
    const auto tool = velmora_test::fake_tool(dir, "long", "echo $$; exec sleep 60");
    // Stays 0 if the callback never runs. The assertion below then stops the test, as kill with 0
    // would address the test's own process group.
    long pid = 0;
    try {
        mkiv::run_process(tool, {},
                          [&](const std::string& line) {
                              pid = std::strtol(line.c_str(), nullptr, 10);
                              throw std::runtime_error("stop here");
                          },
                          [](const std::string&) {});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "stop here");
    }
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only asks whether the process exists. A killed child that
    // nobody has waited for still exists, so ESRCH shows that the runner also collected it.
    EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), -1);
    EXPECT_EQ(errno, ESRCH);
}

// An inner quote stays as it is, so a"b becomes "a"b": the text is for reading and cannot be split
// back into arguments reliably. An empty argument still shows as a pair of quotes.
TEST(MakerDiagnostics, QuoteEachPartWithoutEscaping)
{
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string text;
    } cases[] = {
        {"/sbin/tool", {}, "\"/sbin/tool\""},
        {"/t", {"list", "-plist"}, "\"/t\" \"list\" \"-plist\""},
        {"/t", {"a\"b", ""}, "\"/t\" \"a\"b\" \"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(mkiv::dbg_exe_with_args(c.program, c.args), c.text);
    EXPECT_EQ(mkiv::dbg_quote("x y"), "\"x y\"");
}

} // namespace
