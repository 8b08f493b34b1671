/*
 * Runs small shell tools through Command while a global trace logger writes to a scratch file,
 * then parses that file and checks which records came out. Each test installs the logger before
 * the launch, turns the main run loop until the exit handler sets a flag, and takes the logger
 * away before parsing. Records are compared as flat strings built by traced, so level, format and
 * values must all match exactly.
 */
#include "daemon/command/command.h"

#include "daemon/runner/trace_text.h"
#include "platform/foundation/run_loop.h"
#include "testing/fake_tool.h"
#include "testing/scratch_dir.h"
#include "tlg_file.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using velmora_test::ScratchDir;

// The texts of the trace records of one subsystem, each with its level,
// as "level|format|values...".
std::vector<std::string> traced(const std::string& file, std::uint16_t subsystem) {
    std::vector<std::string> out;
    for (const auto& r : tlg_test::parse_file(file).records) {
        if (r.subsystem != subsystem || r.level == 0)
            continue;
        std::string text = std::to_string(r.level) + "|" + r.format;
        // Numbers are printed as signed 64-bit values, so a record with the values 5 and crash
        // ends in "|5|crash".
        for (const auto& v : r.values)
            text += "|" + (v.is_text ? v.text : std::to_string(static_cast<std::int64_t>(v.number)));
        out.push_back(text);
    }
    return out;
}

bool contains(const std::vector<std::string>& lines, const std::string& wanted) {
    for (const auto& l : lines)
        if (l == wanted)
            return true;
    return false;
}

TEST(CommandTrace, StartAbnormalEndAndOutputGoToTheTraceLog) {
    ScratchDir dir("cmdtrace");
    const std::string file = dir.file("log.tlg");
    KT::trace::set_global_logger(KT::trace::open_logger(file, 1 << 20, 7));
    // The shell kills itself with signal 9 after one line of output, which gives the abnormal end
    // that the last check expects as "Abnormal exit 9".
    const std::string tool = velmora_test::fake_tool(dir, "crash", "echo 'INFO,going'; kill -KILL $$");
    CommandRef command = Command::commandWithPath(tool);
    const int serial = command->serial();
    bool ended = false;
    command->setOutputHandler([](const CommandRef& c) {
        while (c->get_line()) {
        }
    });
    command->setExitHandler([&](const CommandRef&) { ended = true; });
    ASSERT_TRUE(command->launchWithArgs({"two words", "-x"}));
    auto loop = ns::RunLoop::main();
    // The 30 seconds bound the wait, so a tool whose exit is never reported fails the test instead
    // of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < deadline)
        loop->runOnce(std::chrono::milliseconds(20));
    ASSERT_TRUE(ended);
    KT::trace::set_global_logger(nullptr);

    const auto cmd = traced(file, 1012);
    // The argument with a space is quoted, and a space follows every argument, the last one too.
    const std::string line = tool + " \"two words\" -x ";
    EXPECT_TRUE(contains(cmd, "6|(%d) %s: %s|" + std::to_string(serial) + "|Starting|" + line)) << ::testing::PrintToString(cmd);
    EXPECT_TRUE(contains(cmd, "3|(%d) %s: %s|" + std::to_string(serial) + "|Abnormal exit|" + line));
    EXPECT_TRUE(contains(cmd, "7|(%d) > %s|" + std::to_string(serial) + "|INFO,going"));
    EXPECT_TRUE(contains(cmd, "7|(%d) %s exited|" + std::to_string(serial) + "|crash"));
    const auto text = traced(file, 0);
    EXPECT_TRUE(contains(text, "3|%s|Abnormal exit 9 for " + tool)) << ::testing::PrintToString(text);
}

TEST(CommandTrace, OutputWithoutAHandlerIsWrittenToTheTraceLogAtDiagnosticLevel2) {
    ScratchDir dir("cmdtrace");
    struct Case {
        int level;
        bool dumped;
    };
    // Both sides of the threshold are run: at level 2 the two lines must be in the log, at level 1
    // neither may be.
    for (const Case c : {Case{2, true}, Case{1, false}}) {
        SCOPED_TRACE(c.level);
        // A file per level, log2.tlg and log1.tlg, keeps the records of the first round out of the
        // second check.
        const std::string file = dir.file("log" + std::to_string(c.level) + ".tlg");
        KT::trace::set_global_logger(KT::trace::open_logger(file, 1 << 20, 7));
        trace_set_diagnostic_level(c.level);
        const std::string tool = velmora_test::fake_tool(dir, "chatty", "echo 'DEBUG,one'; echo 'DEBUG,two'");
        CommandRef command = Command::commandWithPath(tool);
        const int serial = command->serial();
        bool ended = false;
        command->setExitHandler([&](const CommandRef&) { ended = true; });
        ASSERT_TRUE(command->launchWithArgs({}));
        auto loop = ns::RunLoop::main();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ended && std::chrono::steady_clock::now() < deadline)
            loop->runOnce(std::chrono::milliseconds(20));
        ASSERT_TRUE(ended);
        // The diagnostic level outlives the round, so it is put to 0 before the next one or
        // another test.
        trace_set_diagnostic_level(0);
        KT::trace::set_global_logger(nullptr);
        const auto cmd = traced(file, 1012);
        EXPECT_EQ(contains(cmd, "7|(%d) > %s|" + std::to_string(serial) + "|DEBUG,one"), c.dumped);
        EXPECT_EQ(contains(cmd, "7|(%d) > %s|" + std::to_string(serial) + "|DEBUG,two"), c.dumped);
    }
}

}  // namespace
