// How a process ends and what reaches its trace log: each case runs the
// helper program trace_exit_child and reads the files it leaves.
#include "support/tlg_file.h"
#include "support/trace_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using tlg_test::value;

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

using tlg_test::user_records;

struct child {
    tlg_test::temp_dir dir;
    std::filesystem::path log = dir / "child.tlg";
    std::filesystem::path marker = dir / "marker";
    tlg_test::run_result result;

    // The second argument of the child is the log file, or `target`.
    explicit child(const std::string& mode, const std::filesystem::path& target = {}) {
        result = tlg_test::run({TRACE_EXIT_CHILD, mode, (target.empty() ? log : target).string(), marker.string()});
    }
};

// Every way out of the process flushes what was written: the buffers are
// 2 MiB, so nothing would reach the file before the end without the final
// flush.
TEST(TraceExit, EveryWayOutFlushesTheLog) {
    struct {
        const char* mode;
        int exit_code;  // -1: ends by SIGABRT
        std::vector<std::string> tail;  // the messages after "last before <mode>"
    } cases[] = {
        {"return", 0, {}},
        {"exit", 0, {}},
        {"kt_quick_exit", 3, {}},
        {"std_quick_exit", 4, {}},
        {"throw", -1, {"terminating with uncaught exception: boom", "ABORT"}},
        {"throw_int", -1, {"ABORT"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        child run(c.mode);
        if (c.exit_code < 0) {
            EXPECT_TRUE(run.result.signalled(SIGABRT)) << run.result.wait_status;
        } else {
            EXPECT_TRUE(run.result.exited(c.exit_code)) << run.result.wait_status;
        }
        const auto records = user_records(run.log);
        ASSERT_EQ(records.size(), 1000 + 2 + c.tail.size());
        for (int i = 0; i < 1000; ++i) {
            const auto expected = tlg_test::encode_body(
                1000, 1, 3, "record %d %s",
                {value::num(static_cast<std::uint64_t>(i)), value::str(std::string(static_cast<std::size_t>(i % 50), 'r'))});
            if (records[static_cast<std::size_t>(i)].body != expected) {
                ADD_FAILURE() << "record " << i << " differs";
                break;
            }
        }
        EXPECT_EQ(records[1000].body, tlg_test::encode_body(1000, 2, 3, "%s", {value::str(std::string(70000, 'L'))}));
        EXPECT_EQ(records[1001].values, std::vector<value>{value::str(c.mode)});
        for (std::size_t k = 0; k < c.tail.size(); ++k) {
            const auto& r = records[1002 + k];
            EXPECT_EQ(r.subsystem, 0);
            EXPECT_EQ(r.event, 0);
            EXPECT_EQ(r.level, 1);
            const std::string message = r.format == "%s" ? r.values.at(0).text : r.format;
            EXPECT_EQ(message, c.tail[k]);
        }
        // The rejects sidecar was flushed with its main log.
        const auto rejects = user_records(run.dir / "rejects-child.tlg");
        ASSERT_EQ(rejects.size(), 1u);
        EXPECT_EQ(rejects[0].format, "to the rejects file");
    }
}

TEST(TraceExit, QuickExitRunsHooksNewestFirst) {
    child run("hooks");
    EXPECT_TRUE(run.result.exited(0));
    EXPECT_EQ(slurp(run.marker), "CBA");
}

TEST(TraceExit, HookTableHoldsOneHundredTwentyEightHooks) {
    child run("hooks_full");
    EXPECT_TRUE(run.result.exited(0));
    std::string expected = "failures=0\nr129=" + std::to_string(ERANGE) + "\nr130=" + std::to_string(ERANGE) + "\n";
    for (int i = 127; i >= 0; --i)
        expected += std::to_string(i) + ",";
    EXPECT_EQ(slurp(run.marker), expected);
}

TEST(TraceExit, GuardedExitWaitsForGuardsThenChoosesTheWayOut) {
    struct {
        const char* mode;
        int exit_code;
        const char* marker;
    } cases[] = {
        // Nothing guarded: a normal exit, atexit handlers run.
        {"guarded_idle", 0, "atexit\n"},
        // A guard that never goes: quick exit after the wait, no atexit handler.
        {"guarded_busy", 5, "quick\n"},
        {"guard_after_wait", 0, "wait=0\nengaged=0\n"},
        {"self_guard", 0, "engaged=1\nwait=2\n"},
        {"released", 0, "wait=0\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        child run(c.mode);
        EXPECT_TRUE(run.result.exited(c.exit_code)) << run.result.wait_status;
        EXPECT_EQ(slurp(run.marker), c.marker);
    }
}

TEST(TraceExit, GuardedWorkIsRefusedOnceExitHasBegun) {
    tlg_test::temp_dir folder;
    const auto old_file = folder / "old.tlg";
    std::ofstream(old_file) << std::string(500, 'o');
    child run("exiting_refusals", folder.path());
    EXPECT_TRUE(run.result.exited(0));
    EXPECT_EQ(slurp(run.marker), "rotate=" + std::to_string(EBUSY) + "\ndirectory=" + std::to_string(EBUSY) + "\n");
    EXPECT_TRUE(std::filesystem::exists(old_file));
}

// A write that the system cuts short leaves no torn record behind: the
// file still reads to its end, and the records in it are whole and in order.
TEST(TraceExit, ShortWritesLeaveNoTornRecord) {
    child run("file_size_limit");
    EXPECT_TRUE(run.result.exited(0));
    const auto size = std::filesystem::file_size(run.log);
    EXPECT_LE(size, 100000u);
    std::vector<tlg_test::record> records;
    ASSERT_NO_THROW(records = user_records(run.log));
    ASSERT_FALSE(records.empty());
    std::int64_t last = -1;
    for (const auto& r : records) {
        ASSERT_EQ(r.format, "seq %d %s");
        const auto seq = static_cast<std::int64_t>(r.values.at(0).number);
        EXPECT_GT(seq, last);
        last = seq;
    }
    EXPECT_LT(last, 399);  // the limit did cut the log
}

}  // namespace
