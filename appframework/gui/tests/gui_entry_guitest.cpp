// The program entry end to end: a GUI program started through
// KTApplicationMain on the offscreen platform, run as a child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "base/run_tool.h"

namespace {

struct ProbeRun {
    KT::tool_result result;
    std::vector<std::string> lines;
    std::string errors;
};

ProbeRun runProbe(const std::vector<std::string>& arguments)
{
    ProbeRun run;
    ns::Data out, err;
    KT::tool_options options;
    options.time_limit = 120; // a hung program fails the test instead of the whole run
    run.result = KT::run_tool(VELMORA_GUI_ENTRY_PROBE, arguments, ns::Data(), &out, &err, options);
    std::istringstream text{std::string(out.view())};
    for (std::string line; std::getline(text, line);) run.lines.push_back(line);
    run.errors = std::string(err.view());
    return run;
}

std::string hex(const std::string& bytes)
{
    std::string out;
    char buf[3];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        out += buf;
    }
    return out;
}

TEST(GuiEntry, StartsRunsMainLoopWorkAnswersAnAlertAndQuits)
{
    // The last argument is not UTF-8 (as a Linux file name may be): it must
    // reach the program unchanged.
    const std::vector<std::string> arguments = {"-answer", "1001", "--", std::string("\xff\xfe" "raw", 5), ""};
    const ProbeRun run = runProbe(arguments);
    ASSERT_EQ(run.result.end, KT::tool_end::exited) << run.errors;
    EXPECT_EQ(run.result.status, 0) << run.errors;

    std::vector<std::string> expected = {
        "applicationWillFinishLaunching",
        "notification NSApplicationWillFinishLaunchingNotification",
        "applicationDidFinishLaunching",
        "main run loop is Qt's: yes",
        "option answer=1001",
    };
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        expected.push_back("argument " + std::to_string(i + 1) + ": " + hex(arguments[i]));
    }
    const std::vector<std::string> rest = {
        "notification NSApplicationDidFinishLaunchingNotification",
        "main queue block on the main thread: yes",
        "KT::async main_queue block on the main thread: yes",
        "timer on the main run loop fired",
        "alert shown: style 0, Erase the disk?, All data will be lost., buttons Erase|Cancel",
        "alert answered 1001",
        // The entries of the probe bundle's CFBundleDocumentTypes that have
        // content types, in order (tests/probe/Info.plist).
        "document types: com.apple.disk-image-udif public.iso-image com.kestrunelabs.velmora.backup-set",
        "notification NSApplicationWillTerminateNotification",
        "applicationWillTerminate",
        "KTApplicationMain returned 0",
    };
    expected.insert(expected.end(), rest.begin(), rest.end());
    EXPECT_EQ(run.lines, expected) << run.errors;
}

TEST(GuiEntry, WithoutTheClassReturnsEinvalAndStartsNothing)
{
    const ProbeRun run = runProbe({"--without-class", "-answer", "1000"});
    ASSERT_EQ(run.result.end, KT::tool_end::exited) << run.errors;
    EXPECT_EQ(run.result.status, EINVAL);
    EXPECT_EQ(run.lines, std::vector<std::string>{"KTApplicationMain returned 22"}) << run.errors;
}

// The entry blocks the observed signals before any thread of the program
// starts, so that a signal sent to the process waits for its observers in
// whichever thread it lands: threads started later (Qt's, the trace writer,
// queue workers) inherit the mask. Were one of them to leave it unblocked,
// the first signal would end the program.
TEST(GuiEntry, EverySignalSentToTheProgramReachesItsObserver)
{
    const ProbeRun run = runProbe({"-signals", "300"});
    ASSERT_EQ(run.result.end, KT::tool_end::exited) << "status " << run.result.status << " " << run.errors;
    EXPECT_EQ(run.result.status, 0) << run.errors;
    EXPECT_NE(std::find(run.lines.begin(), run.lines.end(), "signals seen 300"), run.lines.end()) << run.errors;
    EXPECT_EQ(run.lines.back(), "KTApplicationMain returned 0") << run.errors;
}

} // namespace
