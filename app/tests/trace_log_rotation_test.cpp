// The suite's log rotation on a scratch logs root whose files have set
// modification times: the old ones beyond the three newest go, the kept
// old ones become zip archives holding the log (read back with unzip), the
// fresh ones and hidden files stay as they were, sub-folders alike.
#include "app/trace_log_rotation.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "testing/command.h"
#include "trace/log_folders.h"
#include "testing/scratch_dir.h"

namespace {

namespace fs = std::filesystem;

// The logs root is the test's while it lives.
struct LogsRoot {
    explicit LogsRoot(const std::string& root) { KT::trace::set_logs_root_override(root); }
    ~LogsRoot() { KT::trace::set_logs_root_override({}); }
};

// A log's bytes: more than the 100 below which a log is not worth zipping.
std::string body(const std::string& name) { return "log " + name + "\n" + std::string(200, 'x') + "\n"; }

constexpr std::int64_t kHour = std::int64_t{3600} * 1000000;

TEST(TraceLogRotation, OldLogsBeyondTheThreeNewestGoAndTheKeptOnesAreZipped)
{
    velmora_test::ScratchDir dir("log-rotation");
    const LogsRoot logs(dir.file("logs"));
    const fs::path root = fs::path(dir.file("logs")) / "com_kestrunelabs_logs/Velmora";
    const std::int64_t now = std::int64_t{1800000000} * 1000000;
    struct Case {
        const char* name;     // below the "Velmora" folder
        int hoursOld;
        const char* outcome;  // "kept", "zipped", "removed"
    };
    const Case cases[] = {
        {"vl_1.tlg", 1, "kept"},       {"vl_2.tlg", 23, "kept"},       {"vl_3.tlg", 25, "zipped"},
        {"vl_4.tlg", 30, "zipped"},    {"vl_5.tlg", 40, "zipped"},     {"vl_6.tlg", 50, "removed"},
        {"vl_7.tlg", 90, "removed"},   {".hidden", 200, "kept"},       {"vg/vg_1.tlg", 2, "kept"},
        {"vg/vg_2.tlg", 48, "zipped"},
    };
    for (const Case& c : cases) {
        const fs::path file = root / c.name;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << body(c.name);
        const std::int64_t when = now - c.hoursOld * kHour;
        const struct timespec times[2] = {{when / 1000000, 0}, {when / 1000000, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    EXPECT_FALSE(velmora::VLRotateTraceLogs(now));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = root / c.name;
        const std::string outcome = c.outcome;
        EXPECT_EQ(fs::exists(file), outcome == "kept");
        const fs::path archive = file.string() + ".zip";
        EXPECT_EQ(fs::exists(archive), outcome == "zipped");
        if (outcome == "zipped") {
            const auto listed = velmora_test::run_command(dir, "unzip -Z1 '" + archive.string() + "'");
            EXPECT_EQ(listed.status, 0) << listed.err;
            EXPECT_EQ(velmora_test::trimmed(listed.out), file.filename().string());
            const auto body = velmora_test::run_command(dir, "unzip -p '" + archive.string() + "'");
            EXPECT_EQ(body.out, ::body(c.name));
        }
    }
}

TEST(TraceLogRotation, AMissingLogsFolderIsAnErrorAndMakesNothing)
{
    velmora_test::ScratchDir dir("log-rotation-none");
    const LogsRoot logs(dir.file("logs"));
    EXPECT_TRUE(velmora::VLRotateTraceLogsNow());
    EXPECT_FALSE(fs::exists(dir.file("logs")));
}

} // namespace
