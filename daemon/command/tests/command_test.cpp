/*
 * Runs Command against small shell scripts and the real drive tools, and checks the lines,
 * documents, exit statuses and end notifications that come back. Handlers run only while the main
 * run loop turns, so a test starts a tool and then pumps the loop, mostly through ToolRun, until
 * the end is recorded. Tests share the process-wide registry: one that leaves a live command
 * behind empties it with forgetAll. For the real tools, the expected output comes from running the
 * same tool directly or from checking the files it leaves.
 */
#include "daemon/command/command.h"

#include "platform/foundation/run_loop.h"
#include "testing/command.h"
#include "testing/fake_tool.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using velmora_test::ScratchDir;

using velmora_test::fake_tool;

// Runs the main run loop until done() or 30 seconds.
template <class Done>
bool pump_until(Done done) {
    auto loop = ns::RunLoop::main();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        // The deadline is looked at only while done() is still false, so a condition that holds at
        // once succeeds without turning the loop.
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        // Posted blocks, and with them the command's handlers, run inside this call on the test's
        // own thread; a plain sleep here would leave them waiting.
        loop->runOnce(std::chrono::milliseconds(20));
    }
    return true;
}

// A command whose output handler takes every line (or document) and whose
// exit and cancel handlers record the end.
struct ToolRun {
    CommandRef command;
    std::vector<std::string> lines;
    std::vector<ns::Value> documents;
    bool ended = false;
    bool cancelled = false;
    // Stays -1 until the exit handler runs, then holds the number of lines read by that time,
    // which shows whether output came before the end.
    int lines_at_end = -1;
    // Called after the line has been stored, still inside the output handler, so a test can answer
    // a prompt while the tool waits for it.
    std::function<void(const CommandRef&, const std::string&)> on_line;

    // The handlers capture this, so a ToolRun must stay in place for as long as its command can
    // still call them.
    explicit ToolRun(const std::string& path, bool plists = false) {
        command = Command::commandWithPath(path);
        command->setOutputHandler([this, plists](const CommandRef& c) {
            if (plists) {
                // One notification may cover several documents, so the handler reads until null.
                // Null also stands for a document that is still incomplete; a later notification
                // picks it up.
                for (ns::Value v = c->getPlist(); !v.isNull(); v = c->getPlist())
                    documents.push_back(v);
                return;
            }
            while (auto line = c->get_line()) {
                lines.push_back(*line);
                if (on_line)
                    on_line(c, *line);
            }
        });
        command->setExitHandler([this](const CommandRef&) {
            ended = true;
            lines_at_end = static_cast<int>(lines.size());
        });
        command->setCancelHandler([this](const CommandRef&) { cancelled = true; });
    }
    bool start(const std::vector<std::string>& args = {}) {
        if (!command->launchWithArgs(args))
            return false;
        // An aborted command calls its cancel handler instead of its exit handler, so either one
        // ends the wait. False means that the tool did not start or that the time ran out.
        return pump_until([&] { return ended || cancelled; });
    }
};

class CommandTest : public ::testing::Test {
protected:
    void TearDown() override {
        // Every command of a test ends within it.
        pump_until([] { return true; });
    }
    ScratchDir dir{"command"};
};

TEST_F(CommandTest, SerialsGrowByOneAndTheRegistryHoldsCommandsUntilTheirEnd) {
    const std::string path = fake_tool(dir, "quick", "echo hi");
    ToolRun a(path), b(path);
    EXPECT_GT(a.command->serial(), 0);
    EXPECT_EQ(b.command->serial(), a.command->serial() + 1);
    EXPECT_EQ(Command::commandWithSerial(a.command->serial()), a.command);
    ASSERT_TRUE(a.start());
    // The entry is gone by the time start() returns, while a.command still holds the object
    // itself; only the lookup by serial fails.
    EXPECT_EQ(Command::commandWithSerial(a.command->serial()), nullptr) << "deregistered after its end";
    EXPECT_EQ(Command::commandWithSerial(b.command->serial()), b.command);
    // b was never started, so no end will take it out of the registry.
    Command::forgetAll();
}

TEST_F(CommandTest, RecordsSplitAcrossReadsComeOutWholeAndBeforeTheEnd) {
    const std::string path = fake_tool(dir, "split",
        "printf 'PROG'; sleep 0.1; printf 'RESS,1,'; sleep 0.1; printf '2\\r'; sleep 0.1;"
        "printf '\\n\\r\\n\\n'; echo 'INFO,started'; printf 'WARN,28,low'; sleep 0.1; printf ' space\\n'");
    ToolRun r(path);
    ASSERT_TRUE(r.start());
    // The first record comes in three writes and its CR and LF in two. The further line ends after
    // it must not produce empty lines, and the space inside the last record must survive.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"PROGRESS,1,2", "INFO,started", "WARN,28,low space"}));
    EXPECT_EQ(r.lines_at_end, 3) << "every output notification comes before the end";
}

TEST_F(CommandTest, ManyRecordsAcrossTheCompactionPointKeepTheirOrder) {
    // 400 records of about 30 bytes, written in bursts.
    const std::string path = fake_tool(dir, "many",
        "i=0; while [ $i -lt 400 ]; do echo \"PROGRESS,$i,400,abcdefghijklmnop\"; "
        "[ $((i % 50)) -eq 0 ] && sleep 0.02; i=$((i+1)); done");
    ToolRun r(path);
    ASSERT_TRUE(r.start());
    ASSERT_EQ(r.lines.size(), 400u);
    for (int i = 0; i < 400; ++i)
        EXPECT_EQ(r.lines[static_cast<std::size_t>(i)], "PROGRESS," + std::to_string(i) + ",400,abcdefghijklmnop");
    // Each record takes 30 bytes plus the digits of its number, and CR LF: 13890 bytes in all. A
    // count below 2048 is possible only if consumed text was removed along the way.
    EXPECT_LT(r.command->cmd()->output.count, 2048) << "consumed output is dropped as the tool runs";
}

TEST_F(CommandTest, AUtf8CharacterSplitBetweenReadsIsJoined) {
    // "é" is C3 A9; "€" is E2 82 AC: each is cut between two writes.
    const std::string path = fake_tool(dir, "utf8",
        "printf 'INFO,caf\\303'; sleep 0.2; printf '\\251,\\342\\202'; sleep 0.2; printf '\\254\\n'");
    ToolRun r(path);
    ASSERT_TRUE(r.start());
    // UTF-8 has to be judged on the complete line. A check made on each read would see C3 or E2 82
    // alone and reject a good record.
    EXPECT_EQ(r.lines, std::vector<std::string>{"INFO,caf\xC3\xA9,\xE2\x82\xAC"});
}

TEST_F(CommandTest, ALineThatIsNotUtf8IsSkippedAndTheLinesAfterItAreStillRead) {
    // The bad line and the good ones arrive in the same, last chunk: a
    // reader that stopped at the bad line would never see the rest.
    const std::string path = fake_tool(dir, "latin1", "printf 'INFO,one\\nINFO,caf\\351\\nERROR,5,two\\nPROGRESS,FIN\\n'");
    ToolRun r(path);
    ASSERT_TRUE(r.start());
    // Octal 351 is the byte E9, which opens a three-byte character in UTF-8. A line end follows it
    // instead, so that record is invalid and must vanish alone.
    EXPECT_EQ(r.lines, (std::vector<std::string>{"INFO,one", "ERROR,5,two", "PROGRESS,FIN"}));
}

// A snprintf format that takes a string and then an int. The two lines before the plist element
// are text that the reader has to step over to find the document.
const char* kPlistBody =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n<key>name</key>\n<string>%s</string>\n<key>n</key>\n<integer>%d</integer>\n"
    "</dict>\n</plist>\n";

// The name goes in as it is, so it must hold no XML markup, and the whole text must stay below
// 1024 bytes or it is cut.
std::string plist_text(const std::string& name, int n) {
    char text[1024];
    std::snprintf(text, sizeof text, kPlistBody, name.c_str(), n);
    return text;
}

TEST_F(CommandTest, APropertyListSplitOverManyReadsIsAnsweredOnceWhole) {
    // The document is written in pieces of 7 bytes with pauses, so that the
    // handler runs many times while it is incomplete.
    const std::string doc = plist_text("split", 7);
    velmora_test::writeFile(dir.file("doc.xml"), doc);
    const std::string path = fake_tool(dir, "pieces",
        "f=\"$1\"; size=$(wc -c < \"$f\"); at=0; while [ $at -lt $size ]; do "
        "dd if=\"$f\" bs=1 skip=$at count=7 status=none; at=$((at+7)); sleep 0.01; done");
    ToolRun r(path, true);
    ASSERT_TRUE(r.start({dir.file("doc.xml")}));
    // Calls made before the end tag arrives must answer null and keep the document's start unread.
    // Losing the start would give no document here, and answering too early would give a broken
    // one.
    ASSERT_EQ(r.documents.size(), 1u);
    EXPECT_EQ(r.documents[0], ns::Value(ns::Dict{{"name", "split"}, {"n", 7}}));
}

TEST_F(CommandTest, TwoPropertyListsInOneReadAreBothAnsweredInOrder) {
    velmora_test::writeFile(dir.file("docs.xml"), plist_text("first", 1) + plist_text("second", 2));
    const std::string path = fake_tool(dir, "two", "cat \"$1\"");
    ToolRun r(path, true);
    ASSERT_TRUE(r.start({dir.file("docs.xml")}));
    // The second document has its own XML declaration, which lies between the first end tag and
    // the second start; it must be skipped without losing what follows.
    ASSERT_EQ(r.documents.size(), 2u);
    EXPECT_EQ(r.documents[0].dict()->string("name"), "first");
    EXPECT_EQ(r.documents[1].dict()->string("name"), "second");
}

TEST_F(CommandTest, CLinesAreCutToTheBufferAndConsumedWhole) {
    const std::string path = fake_tool(dir, "cline", "printf 'abcdefgh\\nxy\\npartial'");
    CommandRef c = Command::commandWithPath(path);
    // No output handler is set, so nothing consumes the text and the whole output is still in the
    // buffer when the reads below begin.
    bool ended = false;
    c->setExitHandler([&](const CommandRef&) { ended = true; });
    ASSERT_TRUE(c->launchWithArgs({}));
    ASSERT_TRUE(pump_until([&] { return ended; }));
    char buffer[8] = "unused";
    // A null buffer or a size of 0 answers 0 and must consume nothing: the first line is still
    // there for the third call.
    EXPECT_EQ(c->get_cline(nullptr, 5), 0);
    EXPECT_EQ(c->get_cline(buffer, 0), 0);
    // Size 5 leaves room for 4 bytes and the terminating NUL, so "abcdefgh" comes out as "abcd".
    EXPECT_EQ(c->get_cline(buffer, 5), 4);
    EXPECT_STREQ(buffer, "abcd");
    EXPECT_EQ(c->get_cline(buffer, 5), 2) << "the rest of the long line was consumed with it";
    EXPECT_STREQ(buffer, "xy");
    EXPECT_EQ(c->get_cline(buffer, 5), 0) << "a tail without a line end is no line";
    EXPECT_STREQ(buffer, "");
    // output() also gives the bytes that were read already. These 21 bytes lie far below the
    // compaction threshold of 1024, so nothing was dropped, and the CRs are those the terminal
    // added.
    EXPECT_EQ(c->output(), "abcdefgh\r\nxy\r\npartial");
    EXPECT_FALSE(c->get_line().has_value()) << "output() moves the read position to the end";
}

TEST_F(CommandTest, APromptIsAnsweredThroughStandardInput) {
    const std::string path = fake_tool(dir, "prompter",
        "echo 'PROMPT,BADBLK,42'; read answer; echo \"INFO,answer=$answer\";"
        "echo 'ERROR,5,Input/output error' >&2; exit 5");
    ToolRun r(path);
    r.on_line = [](const CommandRef& c, const std::string& line) {
        if (line.rfind("PROMPT,BADBLK,", 0) == 0)
            c->write_string("y\n");
    };
    ASSERT_TRUE(r.start());
    // The answer "y" must not show up as a line of its own, so the terminal may not echo input.
    // The last record was written to standard error and arrives in the same stream.
    EXPECT_EQ(r.lines,
              (std::vector<std::string>{"PROMPT,BADBLK,42", "INFO,answer=y", "ERROR,5,Input/output error"}));
    EXPECT_EQ(r.command->exitStatus(), 5);
    // A nonzero exit status alone is not reported as an error in the results; the tool describes
    // its failure in its own ERROR record.
    EXPECT_EQ(r.command->results().string("error"), "");
    EXPECT_FALSE(r.command->write_string("n\n")) << "nothing is written once the tool has ended";
}

TEST_F(CommandTest, ExitStatusesAndSignalsAsTheResultsGiveThem) {
    struct Case {
        const char* body;
        int exit_status;
        const char* error;
        const char* info;
    };
    // Each script signals itself through $$. Death by SIGINT counts as an ordinary stop with
    // status 0, while other signals give -1, "failed" and the signal's number in the text.
    const Case cases[] = {
        {"exit 0", 0, "", nullptr},
        {"exit 3", 3, "", nullptr},
        {"trap - INT; kill -INT $$", 0, "", nullptr},
        {"kill -KILL $$", -1, "failed", "An unrecoverable error occurred. (Abnormal exit: 9)"},
        {"kill -TERM $$", -1, "failed", "An unrecoverable error occurred. (Abnormal exit: 15)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        ToolRun r(fake_tool(dir, "status", c.body));
        ASSERT_TRUE(r.start());
        EXPECT_EQ(r.command->exitStatus(), c.exit_status);
        EXPECT_EQ(r.command->results().string("error"), c.error);
        // For an ordinary exit the key must be absent: nullopt does not compare equal to an empty
        // string.
        EXPECT_EQ(r.command->results().string("info"), c.info ? std::optional<std::string>(c.info) : std::nullopt);
    }
}

TEST_F(CommandTest, KillSendsOneInterruptUnlessTheRequestIsKillSafe) {
    // The tool counts the interrupts it gets and ignores SIGTERM.
    const std::string path = fake_tool(dir, "counter",
        "n=0; trap 'n=$((n+1)); echo INT$n' INT; trap '' TERM; echo ready; "
        "while [ $n -lt 5 ]; do sleep 0.05; done");
    {
        ToolRun r(path);
        r.command->setParams(ns::Dict{{"killSafe", true}});
        ASSERT_TRUE(r.command->launchWithArgs({}));
        // The script sets its traps before it prints "ready". A signal sent before that line could
        // reach a shell that does not handle it yet.
        ASSERT_TRUE(pump_until([&] { return !r.lines.empty(); }));
        // With this flag set, the end is reported through the cancel handler instead of the exit
        // handler.
        r.command->wasAborted.store(true);
        r.command->terminate();
        // The script survives SIGINT and ignores SIGTERM, so only the SIGKILL of a killSafe
        // request can end it here, which gives the status -1.
        r.command->kill();
        ASSERT_TRUE(pump_until([&] { return r.ended || r.cancelled; }));
        EXPECT_TRUE(r.cancelled) << "an aborted command ends through its cancel handler";
        EXPECT_FALSE(r.ended);
        EXPECT_EQ(r.command->exitStatus(), -1);
        EXPECT_EQ(r.command->results().string("error"), "failed");
    }
    {
        ToolRun r(path);
        ASSERT_TRUE(r.command->launchWithArgs({}));
        ASSERT_TRUE(pump_until([&] { return !r.lines.empty(); }));
        r.command->kill();
        r.command->kill();
        r.command->kill();
        // Give the signals time to arrive and their echoes time to be read.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        // The condition looks at the clock alone, so the loop turns for the full half second and
        // would pick up an "INT2" line if a second interrupt had been sent.
        pump_until([&] { return std::chrono::steady_clock::now() > until; });
        EXPECT_EQ(r.lines, (std::vector<std::string>{"ready", "INT1"})) << "one SIGINT only";
        EXPECT_TRUE(r.command->terminating());
        EXPECT_FALSE(r.command->terminated());
        // The script is still running, since it leaves its loop only after five interrupts.
        // Without the registry's reference, the command goes away together with r and stops it.
        Command::forgetAll();
    }
}

TEST_F(CommandTest, ACommandThatGoesAwayStopsAndReapsItsTool) {
    const std::string path = fake_tool(dir, "stubborn", "trap '' INT TERM; echo ready; while :; do sleep 0.05; done");
    pid_t pid = -1;
    {
        ToolRun r(path);
        r.command->cmd()->stop_grace_ms = 100;
        ASSERT_TRUE(r.command->launchWithArgs({}));
        ASSERT_TRUE(pump_until([&] { return !r.lines.empty(); }));
        // The pid is copied while the command lives, because its Cmd record is no longer there to
        // ask after the block.
        pid = r.command->cmd()->pid;
        ASSERT_GT(pid, 0);
        // This drops the registry's reference. The one in r.command goes at the end of the block,
        // and the script ignores SIGINT and SIGTERM, so only SIGKILL can finish it.
        Command::forgetAll();
        // Pending notifications keep the command until they have run.
        ns::RunLoop::main()->runOnce(std::chrono::milliseconds(10));
    }
    // A block that was still posted may have held the last reference; running the loop once more
    // lets it go.
    ns::RunLoop::main()->runOnce(std::chrono::milliseconds(10));
    bool gone = false;
    for (int i = 0; i < 600 && !gone; ++i) {
        // Signal 0 only asks whether the process exists. It still succeeds for a child that has
        // ended but was not reaped, so ESRCH proves both. The loop waits up to 600 times 50 ms, 30
        // seconds.
        gone = ::kill(pid, 0) != 0 && errno == ESRCH;
        if (!gone)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(gone) << "the tool of a command that went away was left running or unreaped";
}

TEST_F(CommandTest, ArgumentsSkipEmptyStringsAndWhatIsNotText) {
    const std::string path = fake_tool(dir, "args", "for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo");
    ToolRun r(path);
    ASSERT_TRUE(r.command->start_with_args({ns::Value(""), ns::Value(ns::Array{"-c", "", "/dev/loop9"}),
                                            ns::Value(42), ns::Value("last one")}));
    ASSERT_TRUE(pump_until([&] { return r.ended; }));
    // The script puts brackets around each argument it gets. The array is passed as separate
    // arguments, "last one" stays a single argument despite its space, and neither "[]" nor "[42]"
    // may appear.
    EXPECT_EQ(r.lines, std::vector<std::string>{"[-c][/dev/loop9][last one]"});
}

TEST_F(CommandTest, AToolThatCannotStartAnswersSerialMinusOneAndLeavesTheRegistry) {
    ToolRun r(dir.file("missing-tool"));
    // Read before the launch, because the failure overwrites it with -1 and the lookup below needs
    // the old number.
    const std::int32_t serial = r.command->serial();
    EXPECT_FALSE(r.command->launchWithArgs({"x"}));
    EXPECT_EQ(r.command->serial(), -1);
    EXPECT_EQ(Command::commandWithSerial(serial), nullptr);
}

// Counts cancellations only; the other callbacks keep the defaults of the base, which do nothing.
struct Recorder : ControllerCommander {
    int cancelled = 0;
    void handleCommandCancelled(const CommandRef&) override { ++cancelled; }
};

TEST_F(CommandTest, AWorkerIsStoppedThroughItsFlagAndTerminationBlock) {
    auto delegate = std::make_shared<Recorder>();
    // Nothing is launched under this name. The command stands for work done inside the process, so
    // it can be stopped only by asking.
    CommandRef worker = Command::commandWithPath("VLSpeedTest");
    worker->setDelegate(delegate);
    int stops = 0;
    worker->setTerminationHandler([&] { ++stops; });
    worker->terminate();
    EXPECT_TRUE(worker->do_abort.load());
    EXPECT_EQ(stops, 1);
    // terminate() only asks the worker to stop. The command stays registered until the worker
    // reports its own end.
    EXPECT_EQ(Command::commandsWithDelegate(delegate.get()), std::vector<CommandRef>{worker});
    worker->wasAborted.store(true);
    // The end is reported from another thread, but the delegate is called only when the main loop
    // runs below. The lambda holds its own reference to the worker.
    std::thread([worker] { worker->endVLCommand(); }).join();
    ASSERT_TRUE(pump_until([&] { return delegate->cancelled == 1; })) << "default cancel handler of the delegate";
    EXPECT_EQ(worker->exitStatus(), 0);
    EXPECT_TRUE(Command::commandsWithDelegate(delegate.get()).empty());
}

TEST_F(CommandTest, AChainedCommandKeepsTheSerialAndTheRegistryEntry) {
    const std::string path = fake_tool(dir, "quick", "echo one");
    ToolRun first(path);
    CommandRef second;
    // This replaces the exit handler that ToolRun installed, so it has to set ended itself;
    // otherwise start() would wait until its time runs out. The first command counts as ended
    // here, which allows the second to take its serial.
    first.command->setExitHandler([&](const CommandRef& c) {
        second = Command::commandWithPath(path, c);
        first.ended = true;
    });
    ASSERT_TRUE(first.start());
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->serial(), first.command->serial());
    // The first command's end must not remove the entry, which by now belongs to the second
    // command under the same serial.
    EXPECT_EQ(Command::commandWithSerial(second->serial()), second);
    // Taking over the serial of a command that has not ended is refused.
    EXPECT_THROW(Command::commandWithPath(path, second), std::logic_error);
    // The second command was never started, so it has to be taken out of the registry here.
    Command::forgetAll();
}

TEST_F(CommandTest, ALowPriorityToolRunsInTheBackgroundClass) {
    // chrt is the oracle for the policy the tool runs under.
    const std::string path = fake_tool(dir, "policy", "chrt -p $$");
    for (unsigned priority : {1u, 0u, 7u}) {
        SCOPED_TRACE(priority);
        ToolRun r(path);
        r.command->setPriority(priority);
        // Only 1 is kept as a priority; 7 reads back as 0 and runs like the default.
        EXPECT_EQ(r.command->priority(), priority == 1 ? 1u : 0u);
        ASSERT_TRUE(r.start());
        ASSERT_FALSE(r.lines.empty());
        // chrt names the scheduling policy in its first line, and $$ makes it report on the
        // script's own shell, the process that the command started.
        const bool idle = r.lines[0].find("SCHED_IDLE") != std::string::npos;
        EXPECT_EQ(idle, priority == 1) << r.lines[0];
    }
}

TEST_F(CommandTest, ProxyArgumentsCarryTheClientIdentifier) {
    const ns::Dict results{{"error", ""}, {"current", 5}};
    // The identifier is added to the results and the other keys stay as they were; without one in
    // the parameters, the results come back unchanged.
    EXPECT_EQ(Command::proxyArgsWithParameters(ns::Dict{{"$uid$", "abc"}}, results),
              (ns::Dict{{"error", ""}, {"current", 5}, {"$uid$", "abc"}}));
    EXPECT_EQ(Command::proxyArgsWithParameters(ns::Dict{}, results), results);
}

// --- the real drive tools under a command --------------------------------------------

// The tool's own lines, read from a file it wrote without a terminal: the
// oracle for what the command reads through the pseudo-terminal.
std::vector<std::string> direct_lines(const ScratchDir& dir, const std::string& tool_path,
                                      const std::vector<std::string>& args, int& status) {
    std::string line = tool_path;
    // Single quotes keep spaces in an argument together, but an argument that holds a single quote
    // itself would break the command line.
    for (const auto& a : args)
        line += " '" + a + "'";
    // Standard error is merged in, because a command reads both streams through one terminal.
    auto r = velmora_test::run_command(dir, line + " 2>&1");
    status = r.status;
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string l; std::getline(in, l);)
        if (!l.empty())
            lines.push_back(l);
    return lines;
}

TEST_F(CommandTest, VlscanRecordsReadThroughTheLineProtocol) {
    const std::string image = dir.file("disk.img");
    velmora_test::run_command(dir, "dd if=/dev/urandom of=" + image + " bs=512 count=1000 status=none");
    int status = -1;
    const auto expected = direct_lines(dir, VLSCAN_PATH, {image}, status);
    // Without this check two empty lists would compare equal, and back() below needs at least one
    // line.
    ASSERT_FALSE(expected.empty());
    ToolRun r(VLSCAN_PATH);
    ASSERT_TRUE(r.start({image}));
    EXPECT_EQ(r.lines, expected);
    EXPECT_EQ(r.command->exitStatus(), status);
    EXPECT_EQ(r.lines.back().rfind("PROGRESS,FIN,", 0), 0u);
}

TEST_F(CommandTest, VldupeCopiesAnImageUnderACommand) {
    const std::string source = dir.file("source.img");
    const std::string copy = dir.file("copy.img");
    velmora_test::run_command(dir, "dd if=/dev/urandom of=" + source + " bs=512 count=4096 status=none");
    ToolRun r(VLDUPE_PATH);
    ASSERT_TRUE(r.start({"-v", source, copy}));
    EXPECT_EQ(r.command->exitStatus(), 0);
    // cmp ends with 0 only when both files are equal byte for byte, so the copy is checked apart
    // from what the tool says about itself.
    EXPECT_EQ(velmora_test::run_command(dir, "cmp " + source + " " + copy).status, 0);
    bool progress = false;
    for (const auto& line : r.lines) {
        EXPECT_EQ(line.rfind("ERROR", 0), std::string::npos) << line;
        progress = progress || line.rfind("PROGRESS,", 0) == 0;
    }
    EXPECT_TRUE(progress);
}

TEST_F(CommandTest, VlseShredsAFileUnderACommand) {
    // The records read through the command are those the tool prints when
    // run directly on an equal file; both files are gone afterwards.
    const std::string direct = dir.file("direct.img");
    const std::string shredded = dir.file("shredded.img");
    // Each run removes the file it shreds, so the two runs need a file each. 1048576 bytes in
    // blocks of 65536 make 16 blocks, the total in the progress records below.
    velmora_test::run_command(dir, "head -c 1048576 /dev/urandom > " + direct + " && cp " + direct + " " + shredded);
    int status = -1;
    const auto expected = direct_lines(dir, VLSE_PATH, {"-u", "A5", "-b", "65536", direct}, status);
    ASSERT_EQ(status, 0);
    ToolRun r(VLSE_PATH);
    ASSERT_TRUE(r.start({"-u", "A5", "-b", "65536", shredded}));
    EXPECT_EQ(r.command->exitStatus(), 0);
    // vlse prints a progress record at most once a second, so how many a run
    // prints depends on the clock: the other records must be the same, and
    // every progress record must be one the tool could print.
    const auto without_progress = [](std::vector<std::string> lines) {
        std::erase_if(lines, [](const std::string& l) { return l.rfind("shred,", 0) == 0; });
        return lines;
    };
    EXPECT_EQ(without_progress(r.lines), without_progress(expected));
    // Guards the comparison above against passing with nothing but progress records on both sides.
    ASSERT_FALSE(without_progress(r.lines).empty());
    for (const auto& line : r.lines) {
        if (line.rfind("shred,", 0) != 0)
            continue;
        unsigned long long done = 0;
        char tail = 0;
        // Exactly one conversion is wanted. The final %c catches text after the total: a record
        // ending in "5,160" would convert two values and fail.
        EXPECT_EQ(std::sscanf(line.c_str(), "shred,0,1,1,65536,%llu,16%c", &done, &tail), 1) << line;
        EXPECT_LE(done, 16u) << line;
    }
    EXPECT_FALSE(std::filesystem::exists(shredded));
    EXPECT_FALSE(std::filesystem::exists(direct));
}

TEST_F(CommandTest, AToolErrorRecordCarriesTheExitStatus) {
    // vlse and vldupe given a missing operand end with one ERROR record whose
    // code is their exit status.
    struct Case {
        const char* path;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {VLSE_PATH, {"-u", "A5", dir.file("no-such-disk.img")}},
        {VLDUPE_PATH, {dir.file("no-such-source.img"), dir.file("out.img")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        ToolRun r(c.path);
        ASSERT_TRUE(r.start(c.args));
        std::string error;
        for (const auto& line : r.lines)
            if (line.rfind("ERROR,", 0) == 0)
                error = line;
        ASSERT_FALSE(error.empty());
        int code = 0;
        ASSERT_EQ(std::sscanf(error.c_str(), "ERROR,%d,", &code), 1) << error;
        EXPECT_GT(code, 0);
        // The system hands on only the low 8 bits of an exit code, so both sides are cut to them:
        // a code of 261 would match a status of 5.
        EXPECT_EQ(r.command->exitStatus() & 0xff, code & 0xff) << error;
    }
}

}  // namespace
