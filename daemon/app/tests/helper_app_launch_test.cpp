// The daemon's application object launched in a process of its own
// (velmorad_launch_probe), with its logs under a scratch logs root: what the
// launch leaves in the trace log, its rejects log and the text log file, and
// how the process ends.
#include "base/run_tool.h"
#include "daemon/app/daemon_trace_log.h"
#include "daemon/app/helper_app.h"
#include "platform/foundation/value.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "tlg_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using velmora_test::ScratchDir;

// What one run of the probe leaves behind, read after the process has ended. The record lists own
// their data, and the helpers below hand out pointers into them, so a launch has to outlive those
// pointers.
struct launch {
    KT::tool_result result;
    std::string output;
    std::string folder;                    // the trace-log folder
    std::vector<std::string> files;        // its file names
    std::vector<tlg_test::record> records;  // of the log file
    std::vector<tlg_test::record> rejects;  // of its rejects file
};

// The probe's environment: its per-user folders inside the scratch folder.
KT::tool_options probe_options(const std::string& scratch) {
    KT::tool_options options;
    // The first test looks for the support folder at data/Velmora under the scratch root, which is
    // where XDG_DATA_HOME points.
    options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + scratch,
                                                   "XDG_DATA_HOME=" + scratch + "/data"};
    options.time_limit = 60;  // only so that a broken build fails instead of hanging
    return options;
}

// Runs the probe to its end and then reads its log folder. A scratch root used for two runs keeps
// the files of both, so the second launch lists the first one's files too.
launch run_probe(const ScratchDir& root, const std::string& mode, const std::vector<std::string>& more = {}) {
    launch l;
    // The probe takes the logs root first and the mode second; whatever follows is handed to the
    // application as the daemon's own arguments.
    std::vector<std::string> arguments{root.path(), mode};
    arguments.insert(arguments.end(), more.begin(), more.end());
    ns::Data output;
    const KT::tool_options options = probe_options(root.path());
    l.result = KT::run_tool(VELMORAD_LAUNCH_PROBE, arguments, {}, &output, nullptr, options);
    l.output = std::string(output.view());
    l.folder = root.path() + "/com_kestrunelabs_logs/Velmora/vls";
    // With the error code, a folder that does not exist reads as an empty one, so a launch without
    // logs gives an empty list instead of an exception.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(l.folder, ec))
        l.files.push_back(entry.path().filename().string());
    // Directory order is unspecified. Sorted, a "rejects-" name comes before a "vls_" name, which
    // lets a test rely on files[0] and files[1].
    std::sort(l.files.begin(), l.files.end());
    for (const auto& name : l.files) {
        // The assignment replaces the list and does not append: with several starts in one folder,
        // the records are those of the last file of each kind in name order.
        auto& into = name.starts_with("rejects-") ? l.rejects : l.records;
        into = tlg_test::parse_file(l.folder + "/" + name).records;
    }
    return l;
}

// The records of trace subsystem 0, event 0 whose first value is `text`.
std::vector<const tlg_test::record*> texts(const std::vector<tlg_test::record>& records, const std::string& text) {
    std::vector<const tlg_test::record*> out;
    for (const auto& r : records)
        if (r.subsystem == 0 && r.event == 0 && !r.values.empty() && r.values[0].is_text && r.values[0].text == text)
            out.push_back(&r);
    return out;
}

// The first record of subsystem 0 with this format, whatever its event, or null. Callers assert on
// the pointer before they use it.
const tlg_test::record* with_format(const std::vector<tlg_test::record>& records, const std::string& format) {
    for (const auto& r : records)
        if (r.subsystem == 0 && r.format == format)
            return &r;
    return nullptr;
}

TEST(HelperAppLaunch, EachEndingSignalEndsTheDaemonWithStatusZero) {
    // Each mode gets a scratch folder of its own, so that "Entering run loop" is counted for one
    // start alone.
    for (const std::string mode : {"term", "hup", "quit"}) {
        ScratchDir root("velmorad-launch");
        const launch l = run_probe(root, mode);
        // The default action of these signals would kill the process, so a normal exit shows that
        // the daemon handled the signal itself.
        EXPECT_EQ(l.result.end, KT::tool_end::exited) << mode << " status " << l.result.status;
        EXPECT_EQ(l.result.status, 0) << mode;
        EXPECT_TRUE(std::filesystem::is_directory(root.file("data/Velmora"))) << "the per-user support folder";
        EXPECT_NE(l.output.find("cleanup\n"), std::string::npos) << mode << ": " << l.output;
        EXPECT_NE(l.output.find("serving\n"), std::string::npos) << mode << ": " << l.output;
        EXPECT_EQ(texts(l.records, "Entering run loop").size(), 1u) << mode;
    }
}

TEST(HelperAppLaunch, TheTraceLogIsANewFileInTheDaemonsFolderWithTheDaemonsNames) {
    ScratchDir root("velmorad-launch");
    const launch l = run_probe(root, "term");
    // One start makes two files, the log and its rejects.
    ASSERT_EQ(l.files.size(), 2u) << l.output;
    EXPECT_TRUE(l.files[0].starts_with("rejects-vls_") && l.files[0].ends_with(".tlg")) << l.files[0];
    EXPECT_TRUE(l.files[1].starts_with("vls_") && l.files[1].ends_with(".tlg")) << l.files[1];
    struct stat folder {};
    ASSERT_EQ(::stat(l.folder.c_str(), &folder), 0);
    // The mask keeps the set-id and sticky bits as well, so the folder must have exactly 0750 and
    // none of those.
    EXPECT_EQ(folder.st_mode & 07777, 0750u);

    // A second start makes a file of its own and leaves the first.
    const launch again = run_probe(root, "term");
    // Two files from each of the two starts in the same root.
    EXPECT_EQ(again.files.size(), 4u);

    std::vector<std::pair<std::uint64_t, std::string>> names;
    bool main_event = false;
    for (const auto& r : l.records) {
        // Event 1 of subsystem 3 pairs a number with a name. Numbers up to 1000 are left out, and
        // the order of the records is kept for the comparison below.
        if (r.subsystem == 3 && r.event == 1 && r.values.size() == 2 && r.values[0].number > 1000)
            names.emplace_back(r.values[0].number, r.values[1].text);
        // The number is packed: 1004 in the low bits, 5 from bit 16 and 2 from bit 32, together
        // 8590263276.
        if (r.subsystem == 3 && r.event == 2 && r.values.size() == 2 &&
            r.values[0].number == (1004u | (5ull << 16) | (2ull << 32)) && r.values[1].text == "main")
            main_event = true;
    }
    // Both order and gaps count: a name added, dropped or moved in the daemon's table has to be
    // changed here too.
    const std::vector<std::pair<std::uint64_t, std::string>> expected = {
        {1001, "swupdate"}, {1002, "buildinfo"}, {1003, "clone"}, {1004, "daemon"}, {1005, "msgsvc"},
        {1006, "malware"},  {1007, "launch"},    {1008, "fsck"},  {1010, "vpref"},  {1014, "treg"},
        {1015, "bkset"},    {1016, "taskc"},     {1017, "bktask"}};
    EXPECT_EQ(names, expected);
    EXPECT_TRUE(main_event) << "the event name of 1004/5";
}

TEST(HelperAppLaunch, TextMessagesOfEveryKindBecomeTraceRecordsOfSubsystemZero) {
    ScratchDir root("velmorad-launch");
    const launch l = run_probe(root, "term");
    ASSERT_EQ(l.result.status, 0) << l.output;
    // The probe prints the level once the startup block is done. With a usable log folder it is 7;
    // the last test shows 4 without one.
    EXPECT_NE(l.output.find("text level 7\n"), std::string::npos) << l.output;
    EXPECT_NE(l.output.find("folder " + VLToolsFolder() + "\n"), std::string::npos)
        << "the daemon folder is the build's, not argv[0]'s: " << l.output;
    struct expected {
        std::string text;
        std::uint8_t level;
        bool rejected;  // above the log's threshold 5: in the rejects log
    };
    // Levels as the trace log stores them. "verbose v" was sent with application level 10 and is
    // stored as 5, which the threshold still lets through, while "debug d" at 6 goes to the
    // rejects.
    const std::vector<expected> cases = {
        {"error 7", 1, false},   {"warning w", 2, false},   {"info i", 3, false},
        {"debug d", 6, true},    {"verbose v", 5, false},   {"disk sdb went away", 2, false},
        {"Registered UI connection", 5, false}, {"Temp file cleanup", 5, false},
    };
    for (const auto& c : cases) {
        // Each message must be found once in its own file and not at all in the other.
        const auto found = texts(c.rejected ? l.rejects : l.records, c.text);
        ASSERT_EQ(found.size(), 1u) << c.text;
        EXPECT_EQ(found[0]->level, c.level) << c.text;
        EXPECT_EQ(texts(c.rejected ? l.records : l.rejects, c.text).size(), 0u) << c.text;
    }
}

TEST(HelperAppLaunch, TheBackgroundBlockTracesTheStartsFacts) {
    ScratchDir root("velmorad-launch");
    // The two extra arguments reach the application behind argv[0] and come back in the "args"
    // record checked at the end.
    const launch l = run_probe(root, "term", {"-s", "extra"});
    ASSERT_EQ(l.result.status, 0) << l.output;

    const auto* cwd = with_format(l.records, "cwd: %s");
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(cwd->values.at(0).text, std::filesystem::current_path().string()) << "the test's folder, inherited";

    const auto* exec = with_format(l.records, "exec owner=%d, group=%d, mode=%o, UID=%d, GID=%d, EUID=%d, EGID=%d");
    ASSERT_NE(exec, nullptr);
    struct stat folder {};
    // The tools folder of the build need not exist on the machine that runs the test, so owner and
    // mode are compared only if it can be read.
    const bool have_folder = ::stat(VLToolsFolder().c_str(), &folder) == 0;
    ASSERT_EQ(exec->values.size(), 7u);
    if (have_folder) {
        EXPECT_EQ(exec->values[0].number, folder.st_uid);
        // The whole st_mode is recorded, file type included: a folder with mode 0755 shows as
        // 40755 in octal.
        EXPECT_EQ(exec->values[2].number, folder.st_mode);
    }
    EXPECT_EQ(exec->values[3].number, ::getuid());
    EXPECT_EQ(exec->values[4].number, ::getgid());
    EXPECT_EQ(exec->values[5].number, ::geteuid());
    EXPECT_EQ(exec->values[6].number, ::getegid());

    const auto* args = with_format(l.records, "args:\n\t%s");
    ASSERT_NE(args, nullptr);
    EXPECT_EQ(args->values.at(0).text, std::string(VELMORAD_LAUNCH_PROBE) + "\n\t-s\n\textra");
}

TEST(HelperAppLaunch, TheLogReaderDecodesTheLaunchRecords) {
    ScratchDir root("velmorad-launch");
    const launch l = run_probe(root, "term");
    ASSERT_EQ(l.result.status, 0) << l.output;
    ns::Data decoded;
    // The reader gets the folder and not a single file, since "debug d" stands in the rejects file
    // and the other lines in the log.
    const auto read = KT::run_tool(VELMORA_LOGSIFT, {"--no-color", l.folder}, {}, &decoded, nullptr,
                                   probe_options(root.path()));
    ASSERT_EQ(read.status, 0);
    const std::string text(decoded.view());
    const std::string ids = "UID=" + std::to_string(::getuid()) + ", GID=" + std::to_string(::getgid()) +
                            ", EUID=" + std::to_string(::geteuid()) + ", EGID=" + std::to_string(::getegid());
    for (const std::string line : {"[E::] error 7\n", "[W::] warning w\n", "[I::] info i\n", "[D::] debug d\n",
                                   "[V::] Entering run loop\n", "[W::] disk sdb went away\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    EXPECT_NE(text.find(ids + "\n"), std::string::npos) << text;
}

TEST(HelperAppLaunch, TheTextLogFileIsInTheLogsRoot) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "the daemon's text log is root's";
    ScratchDir root("velmorad-launch");
    const launch l = run_probe(root, "term");
    ASSERT_EQ(l.result.status, 0) << l.output;
    const std::string text = velmora_test::readFile(root.file("velmorad.log"));
    // This line was sent through the application's logWithLevel, which feeds the text log as well
    // as the trace log.
    EXPECT_NE(text.find("[W] disk sdb went away\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("error 7"), std::string::npos) << "library messages go to the trace log alone";
}

TEST(HelperAppLaunch, AServerWithoutItsNameEndsTheDaemonWithStatus74) {
    ScratchDir root("velmorad-launch");
    // In this mode the probe's server starter returns false and no signal is sent, so the daemon
    // has to end by itself.
    const launch l = run_probe(root, "taken");
    EXPECT_EQ(l.result.end, KT::tool_end::exited);
    EXPECT_EQ(l.result.status, vl_exit_service_unavailable);
    const auto failed = texts(l.records, std::string("Can't register connection ") + vl_daemon_service_name);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0]->level, 1);
    // The launch stops before the run loop, and the cleanup starter is not called either.
    EXPECT_TRUE(texts(l.records, "Entering run loop").empty());
    EXPECT_EQ(l.output.find("cleanup"), std::string::npos);
}

TEST(HelperAppLaunch, AnUnusableLogFolderLeavesTheDefaultTextLevelAndTheStartGoesOn) {
    ScratchDir scratch("velmorad-launch");
    // A plain file where the logs root should be: no folder can be made.
    velmora_test::writeFile(scratch.file("root"), "not a folder");
    // Only the logs root is unusable; the home and data folders still lie in the scratch folder.
    const KT::tool_options options = probe_options(scratch.path());
    ns::Data output;
    const auto result =
        KT::run_tool(VELMORAD_LAUNCH_PROBE, {scratch.file("root"), "term"}, {}, &output, nullptr, options);
    EXPECT_EQ(result.end, KT::tool_end::exited);
    EXPECT_EQ(result.status, 0);
    const std::string text(output.view());
    EXPECT_NE(text.find("text level 4\n"), std::string::npos) << text;
}

}  // namespace
