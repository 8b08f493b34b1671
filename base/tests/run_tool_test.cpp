#include "base/run_tool.h"

#include "base/process.h"
#include "base/tests/child_support.h"
#include "base/tests/command_output.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

namespace {

using kt_test::read_file;
using kt_test::scratch_folder;
using kt_test::split_lines;
using kt_test::write_file;

const std::string sh = "/bin/sh";

ns::Data text_data(const std::string& text)
{
    return ns::Data(std::string_view(text));
}

std::string random_bytes(std::size_t count)
{
    std::mt19937 generator(20240611);
    std::string bytes(count, '\0');
    for (char& b : bytes)
        b = static_cast<char>(generator() & 0xff);
    return bytes;
}

TEST(RunTool, StatusIsTheToolsOwnExitStatusUnchanged)
{
    // A tool's own 2 and 8 stay 2 and 8, and a tool's own 126 and 127 are
    // not mapped to anything else either.
    struct status_case {
        const char* script;
        int status;
    } cases[] = {
        {"exit 0", 0},
        {"exit 1", 1},
        {"exit 2", 2},
        {"exit 8", 8},
        {"exit 10", 10},
        {"exit 126", 126},
        {"exit 127", 127},
        {"exit 255", 255},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -KILL $$", 128 + SIGKILL},
    };
    for (const auto& c : cases) {
        ns::Data out, err;
        EXPECT_EQ(KTRunTool(sh, {"-c", c.script}, ns::Data(), &out, &err, 0), c.status) << c.script;
    }
}

TEST(RunTool, ToolThatCannotStartIsReportedAndLeavesThePlacesAlone)
{
    scratch_folder folder;
    std::string plain = folder.file("plain");
    write_file(plain, "#!/bin/sh\necho hi\n", 0644);
    std::string not_a_program = folder.file("text");
    write_file(not_a_program, "just words\n", 0755);
    struct start_case {
        std::string path;
        int status;
        int error;
    } cases[] = {
        {folder.file("missing"), KTRunToolNotFound, ENOENT},
        {folder.file("missing/below"), KTRunToolNotFound, ENOENT},
        {plain, KTRunToolNotExecutable, EACCES},
        {folder.file(""), KTRunToolNotExecutable, EACCES},
        {not_a_program, KTRunToolNotExecutable, ENOEXEC},
    };
    for (const auto& c : cases) {
        ns::Data out = text_data("untouched"), err = text_data("untouched");
        KT::tool_result result = KT::run_tool(c.path, {}, ns::Data(), &out, &err);
        EXPECT_EQ(result.end, KT::tool_end::not_started) << c.path;
        EXPECT_EQ(result.status, c.status) << c.path;
        EXPECT_EQ(result.error, c.error) << c.path;
        EXPECT_EQ(out.view(), "untouched");
        EXPECT_EQ(err.view(), "untouched");

        int status = 0;
        ns::Data output = text_data("untouched");
        EXPECT_FALSE(NSTask::runTaskAtPath(c.path, {}, nullptr, &status, &output)) << c.path;
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(output.view(), "untouched");
        EXPECT_EQ(NSTask::outputStringForTaskAtPath(c.path), "");
    }
    // The shell's own codes for the same conditions, as a cross-check of
    // the values chosen.
    int shell_missing = 0, shell_plain = 0;
    kt_test::command_output(kt_test::shell_quote(folder.file("missing")) + " 2>/dev/null", &shell_missing);
    kt_test::command_output(kt_test::shell_quote(plain) + " 2>/dev/null", &shell_plain);
    EXPECT_EQ(WEXITSTATUS(shell_missing), KTRunToolNotFound);
    EXPECT_EQ(WEXITSTATUS(shell_plain), KTRunToolNotExecutable);
}

TEST(RunTool, MissingToolRunThroughEnvKeepsEnvsStatus)
{
    // env itself ran and answered 127 with its own message: that is a run
    // that worked, with output, and the status is not made a 2.
    int status = 0;
    ns::Data output;
    EXPECT_TRUE(NSTask::runTaskAtPath("/usr/bin/env", {"kt-no-such-tool-anywhere"}, nullptr, &status, &output));
    EXPECT_EQ(status, 127);
    EXPECT_NE(output.view().find("kt-no-such-tool-anywhere"), std::string_view::npos);
}

TEST(RunTool, TimeLimitStopsTheToolAndReportsFailure)
{
    // The tool records its pid, then outlives the limit; one of them also
    // ignores SIGTERM and must be killed after the grace period.
    const char* scripts[] = {
        "echo $$ > \"$PIDFILE\"; echo partial; exec sleep 600",
        "trap '' TERM; echo $$ > \"$PIDFILE\"; echo partial; exec sleep 600",
    };
    for (const char* script : scripts) {
        scratch_folder folder;
        std::string pid_file = folder.file("pid");
        KT::tool_options options;
        options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "PIDFILE=" + pid_file};
        options.time_limit = 0.3;
        ns::Data out = text_data("untouched"), err = text_data("untouched");
        KT::tool_result result = KT::run_tool(sh, {"-c", script}, ns::Data(), &out, &err, options);
        EXPECT_EQ(result.end, KT::tool_end::timed_out) << script;
        EXPECT_EQ(result.status, KTRunToolTimedOut);
        EXPECT_LT(result.status, 0);
        EXPECT_FALSE(result.ran());
        EXPECT_EQ(out.view(), "untouched");
        EXPECT_EQ(err.view(), "untouched");
        std::string pid_text = read_file(pid_file);
        ASSERT_FALSE(pid_text.empty()) << script;
        EXPECT_FALSE(kt_test::process_exists(std::stoi(pid_text))) << script;
    }
}

TEST(RunTool, ToolWithinItsTimeLimitRunsNormally)
{
    ns::Data out;
    EXPECT_EQ(KTRunTool(sh, {"-c", "printf done; exit 4"}, ns::Data(), &out, nullptr, 600), 4);
    EXPECT_EQ(out.view(), "done");
}

TEST(RunTool, StreamsAreCollectedSeparatelyAndCompletely)
{
    // A megabyte to each stream at once: a runner that reads one pipe to
    // its end before the other would hang with the tool blocked on the
    // other one.
    scratch_folder folder;
    std::string file = folder.file("bytes");
    std::string bytes = random_bytes(1 << 20);
    write_file(file, bytes);
    ns::Data out, err;
    KT::tool_options options;
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "F=" + file};
    KT::tool_result result =
        KT::run_tool(sh, {"-c", "cat \"$F\" \"$F\" >&2 & cat \"$F\"; wait"}, ns::Data(), &out, &err, options);
    EXPECT_EQ(result.end, KT::tool_end::exited);
    EXPECT_EQ(result.status, 0);
    EXPECT_TRUE(out.view() == bytes) << out.length();
    EXPECT_TRUE(err.view() == bytes + bytes) << err.length();
}

TEST(RunTool, InputReachesTheToolFollowedByEndOfFile)
{
    // sha256sum over a pipe must agree with sha256sum over the same bytes
    // in a file; a missing end of file would leave it waiting.
    scratch_folder folder;
    std::string bytes = random_bytes((1 << 20) + 7);
    write_file(folder.file("input"), bytes);
    std::string expected = kt_test::command_output("sha256sum < " + kt_test::shell_quote(folder.file("input")));
    ASSERT_EQ(expected.size(), 68u) << expected; // 64 digits, "  -", line end

    ns::Data out;
    EXPECT_EQ(KTRunTool("/usr/bin/sha256sum", {}, ns::Data(std::string_view(bytes)), &out, nullptr, 0), 0);
    EXPECT_EQ(out.view(), expected);

    // Input and output at once, both bigger than a pipe holds.
    ns::Data echoed;
    EXPECT_EQ(KTRunTool("/bin/cat", {}, ns::Data(std::string_view(bytes)), &echoed, nullptr, 0), 0);
    EXPECT_TRUE(echoed.view() == bytes) << echoed.length();
}

TEST(RunTool, ToolThatStopsReadingEarlyDoesNotHurtTheCaller)
{
    // The tool exits without reading a megabyte of input; the runner's
    // writes then meet a closed pipe, which must not end this process.
    const std::string bytes = random_bytes(1 << 20);
    struct early_case {
        std::string program;
        std::vector<std::string> arguments;
        std::string output;
    } cases[] = {
        {"/bin/true", {}, ""},
        {"/usr/bin/head", {"-c", "5"}, bytes.substr(0, 5)},
    };
    for (const auto& c : cases) {
        ns::Data out;
        EXPECT_EQ(KTRunTool(c.program, c.arguments, ns::Data(std::string_view(bytes)), &out, nullptr, 0), 0);
        EXPECT_TRUE(out.view() == c.output) << c.program;
    }
}

TEST(RunTool, WithoutInputTheToolReadsEndOfFileAtOnce)
{
    ns::Data out;
    EXPECT_EQ(KTRunTool("/bin/cat", {}, ns::Data(), &out, nullptr, 0), 0);
    EXPECT_EQ(out.length(), 0u);
    ns::Data where;
    // The kernel names what the tool's descriptor 0 is.
    KTRunTool(sh, {"-c", "readlink /proc/$$/fd/0"}, ns::Data(), &where, nullptr, 0);
    EXPECT_EQ(where.view(), "/dev/null\n");
}

TEST(RunTool, EnvironmentIsTheGivenOneOrTheDefault)
{
    KT::tool_options options;
    options.environment = std::vector<std::string>{"X=1", "Y=two words"};
    ns::Data out;
    KT::run_tool("/usr/bin/env", {}, ns::Data(), &out, nullptr, options);
    EXPECT_EQ(split_lines(std::string(out.view())), *options.environment);

    // Without one: a process running as root gives its children the fixed
    // minimal environment, any other process its own.
    ns::Data inherited;
    EXPECT_EQ(KTRunTool("/usr/bin/env", {}, ns::Data(), &inherited, nullptr, 0), 0);
    std::vector<std::string> expected = geteuid() == 0 ? KT::minimal_environment() : KT::inherited_environment();
    EXPECT_EQ(split_lines(std::string(inherited.view())), expected);
}

TEST(NSTaskRun, OutputIsStandardOutputThenStandardError)
{
    struct output_case {
        const char* script;
        bool ignore_errors;
        const char* output;
    } cases[] = {
        {"printf a; printf b >&2", false, "ab"},
        {"printf b >&2; printf a", false, "ab"},
        {"printf a; printf b >&2", true, "a"},
        {"printf 'only error' >&2", false, "only error"},
        {"printf 'only error' >&2", true, ""},
        {"printf 'only out'", false, "only out"},
        {":", false, ""},
    };
    for (const auto& c : cases) {
        int status = -1;
        ns::Data output = text_data("untouched");
        EXPECT_TRUE(NSTask::runTaskAtPath(sh, {"-c", c.script}, nullptr, &status, &output, c.ignore_errors))
            << c.script;
        EXPECT_EQ(status, 0);
        EXPECT_EQ(output.view(), c.output) << c.script << " ignore " << c.ignore_errors;

        std::optional<ns::Data> data = NSTask::outputDataForTaskAtPath(sh, {"-c", c.script}, nullptr, c.ignore_errors);
        ASSERT_TRUE(data.has_value());
        EXPECT_EQ(data->view(), c.output);
        EXPECT_EQ(NSTask::outputStringForTaskAtPath(sh, {"-c", c.script}, c.ignore_errors), c.output);
    }
}

TEST(NSTaskRun, StatusTenIsTheOneFailingStatus)
{
    struct verdict_case {
        const char* script;
        bool worked;
    } cases[] = {
        {"echo x; exit 0", true},
        {"echo x; exit 1", true},
        {"echo x; exit 9", true},
        {"echo x; exit 10", false},
        {"echo x; exit 11", true},
    };
    for (const auto& c : cases) {
        ns::Data output = text_data("untouched");
        EXPECT_EQ(NSTask::runTaskAtPath(sh, {"-c", c.script}, nullptr, nullptr, &output), c.worked) << c.script;
        EXPECT_EQ(output.view(), c.worked ? "x\n" : "untouched") << c.script;
        EXPECT_EQ(NSTask::outputDataForTaskAtPath(sh, {"-c", c.script}).has_value(), c.worked);
        EXPECT_EQ(NSTask::outputStringForTaskAtPath(sh, {"-c", c.script}), c.worked ? "x\n" : "") << c.script;
    }
}

TEST(RunTool, ToolWhoseEndCannotBeLearnedIsNotReportedAsSuccess)
{
    // With SIGCHLD ignored the system reaps the tool itself and its exit
    // status is lost: the run says so instead of reporting an exit of 0.
    kt_test::sigchld_ignored ignored;
    for (const char* script : {"echo x; exit 3", "echo x; exit 0", "kill -KILL $$"}) {
        ns::Data out = text_data("untouched"), err;
        const KT::tool_result result = KT::run_tool(sh, {"-c", script}, ns::Data(), &out, &err);
        EXPECT_EQ(result.end, KT::tool_end::status_lost) << script;
        EXPECT_EQ(result.status, KTRunToolStatusLost) << script;
        EXPECT_FALSE(result.ran()) << script;
        EXPECT_EQ(out.view(), "untouched") << script;
        EXPECT_EQ(KTRunTool(sh, {"-c", script}, ns::Data(), nullptr, nullptr, 0), KTRunToolStatusLost) << script;
        EXPECT_FALSE(NSTask::runTaskAtPath(sh, {"-c", script}, nullptr, nullptr, nullptr)) << script;
    }
}

TEST(NSTaskRun, InputDataIsGivenToTheTool)
{
    ns::Data input = text_data("line one\nline two\n");
    std::optional<ns::Data> data = NSTask::outputDataForTaskAtPath("/usr/bin/wc", {"-l"}, &input);
    ASSERT_TRUE(data.has_value());
    EXPECT_EQ(data->view(), "2\n");
}

TEST(NSTaskRun, TextThatIsNotUtf8GivesTheEmptyString)
{
    EXPECT_EQ(NSTask::outputStringForTaskAtPath(sh, {"-c", "printf 'ok \\303\\251'"}), "ok \xc3\xa9");
    EXPECT_EQ(NSTask::outputStringForTaskAtPath(sh, {"-c", "printf 'bad \\377'"}), "");
}

} // namespace
