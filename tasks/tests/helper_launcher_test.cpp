// The checks the launcher makes before and after it reaches velmorad: the
// system tools it was given (against files of each kind, and the machine's
// own programs as `file` describes them), and the bundle's component names.
#include "tasks/helper_launcher.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <vector>
#include <atomic>
#include <chrono>
#include <thread>

#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::ScratchDir;

// The first bytes of an ELF header: class, byte order and machine.
std::string elfHeader(unsigned char elfClass, unsigned char order, unsigned machine)
{
    std::string h(64, '\0');
    h[0] = 0x7f;
    h[1] = 'E';
    h[2] = 'L';
    h[3] = 'F';
    h[4] = static_cast<char>(elfClass);
    h[5] = static_cast<char>(order);
    h[6] = 1;
    // Bytes 18 and 19 hold the machine number in the order that byte 5 names: 62 (0x3e) is written
    // 3e 00 for order 1 and 00 3e for order 2.
    if (order == 2) {
        h[18] = static_cast<char>(machine >> 8);
        h[19] = static_cast<char>(machine & 0xff);
    } else {
        h[18] = static_cast<char>(machine & 0xff);
        h[19] = static_cast<char>(machine >> 8);
    }
    return h;
}

// Code 0 is a pass, 85 is for content that is not accepted, 1 for a mode that is not, and 23 for a
// missing file. The mode cases use content that passes elsewhere in the table, so only the mode
// can fail them: with 0754, others may read but not execute.
TEST(LaunchToolCheck, EachKindOfFileGetsItsCode)
{
    ScratchDir dir("launch-tools");
    struct Case {
        const char* name;
        std::string bytes;
        mode_t mode;
        int code;
    };
    const Case cases[] = {
        {"x86-64", elfHeader(2, 1, 62), 0755, 0},
        {"i386", elfHeader(1, 1, 3), 0555, 0},
        {"aarch64", elfHeader(2, 1, 183), 0755, 85},
        {"big-endian-x86-64", elfHeader(2, 2, 62), 0755, 0},
        {"script", "#!/bin/sh\necho\n", 0755, 0},
        {"script-without-slash", "#!sh\n", 0755, 85},
        {"text", "echo hello\n", 0755, 85},
        {"empty", "", 0755, 85},
        {"owner-only", "#!/bin/sh\n", 0700, 1},
        {"not-executable-by-others", "#!/bin/sh\n", 0754, 1},
        {"set-uid-kept", "#!/bin/sh\n", 04755, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.write(c.name, c.bytes);
        // Set after writing, so that the umask has no say in the mode under test.
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        EXPECT_EQ(VLCheckSystemTool(path), c.code);
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode) << "the check changes no mode";
    }
    EXPECT_EQ(VLCheckSystemTool(dir.file("missing")), 23);
}

TEST(LaunchToolCheck, TheMachinesOwnProgramsPassAsFileDescribesThem)
{
    for (const char* program : {"/usr/bin/env", "/bin/sh", "/usr/bin/ldd"}) {
        SCOPED_TRACE(program);
        // -L follows links, as /bin/sh is often one, and -b leaves the file name out of the text
        // searched below.
        const std::string kind = velmora_test::command_output("file -bL '" + std::string(program) + "'");
        const bool x86 = kind.find("x86-64") != std::string::npos || kind.find("80386") != std::string::npos;
        const bool script = kind.find("script") != std::string::npos;
        if (!x86 && !script) GTEST_SKIP() << program << " is " << kind;
        EXPECT_EQ(VLCheckSystemTool(program), 0) << kind;
    }
}

// No velmorad is created in the scratch directory, so these codes have to come from the check of
// the tools. A missing or misformatted tool raises one alert, while a wrong mode only returns its
// code.
TEST(LaunchToolCheck, AMissingToolIsReportedBeforeAnyConnection)
{
    ScratchDir dir("launch-missing");
    std::vector<std::string> alerts;
    VLSetHelperAlertHandler([&](const std::string& title, const std::string& message, const std::string& button) {
        alerts.push_back(title + "|" + message + "|" + button);
    });
    const std::string bad = dir.write("bad-mode", "#!/bin/sh\n");
    ASSERT_EQ(::chmod(bad.c_str(), 0700), 0);
    const std::string garbage = dir.write("garbage", "MZ");
    ASSERT_EQ(::chmod(garbage.c_str(), 0755), 0);
    struct Case {
        std::vector<std::string> tools;
        int code;
        bool alerted;
    };
    const Case cases[] = {
        {{"/bin/sh", dir.file("gone")}, kVLLaunchToolMissing, true},
        {{garbage}, kVLLaunchToolBadFormat, true},
        {{bad}, kVLLaunchToolBadMode, false},
    };
    for (const Case& c : cases) {
        alerts.clear();
        VLSetLaunchSystemTools(c.tools);
        EXPECT_EQ(VLLaunchHelperWithArgs(dir.file("velmorad"), {}, nullptr, false), c.code);
        if (c.alerted) {
            ASSERT_EQ(alerts.size(), 1u);
            // The alert names the tool that failed, the last in its list: in the first case
            // /bin/sh comes before it and is not the one reported.
            EXPECT_EQ(alerts[0], std::string(vl_system_corruption_title) + "|The " + c.tools.back() +
                                     " system file is missing or damaged. Please restore the file from backup, or "
                                     "re-install the operating system.|Quit");
        } else {
            EXPECT_TRUE(alerts.empty());
        }
    }
    // Each launch code is the check's code times -65536: 23 gives -1507328, 85 gives -5570560 and
    // 1 gives -65536.
    EXPECT_EQ(kVLLaunchToolMissing, -1507328);
    EXPECT_EQ(kVLLaunchToolBadFormat, -5570560);
    EXPECT_EQ(kVLLaunchToolBadMode, -65536);
    // Both settings outlast the test, and the handler refers to the local alerts, so they are
    // reset before it goes away.
    VLSetLaunchSystemTools({});
    VLSetHelperAlertHandler({});
}

// The helpers are created out of order, so a sorted answer cannot be just the order of creation.
// The SharedSupport file comes last although its name would sort before "dmservice", which shows
// that the folders are not sorted together.
TEST(LaunchComponents, HelpersButTheLogReaderThenSharedSupport)
{
    ScratchDir dir("launch-components");
    const std::string bundle = dir.file("Velmora.app");
    // Parents come before children, the empty entry being the bundle itself, since mkdir makes one
    // level at a time.
    for (const char* folder : {"", "/Contents", "/Contents/Helpers", "/Contents/SharedSupport"})
        ASSERT_EQ(::mkdir((bundle + folder).c_str(), 0755), 0);
    for (const char* name : {"vlscan", "logsift", "velmorad", "dmservice"})
        velmora_test::writeFile(bundle + "/Contents/Helpers/" + name, "x", 0755);
    velmora_test::writeFile(bundle + "/Contents/SharedSupport/com.kestrunelabs.VLMonitor.service", "x");
    EXPECT_EQ(VLBundleComponentNames(bundle),
              (std::vector<std::string>{"dmservice", "velmorad", "vlscan", "com.kestrunelabs.VLMonitor.service"}));
    EXPECT_TRUE(VLBundleComponentNames(dir.file("none")).empty());
}

}  // namespace

namespace {

// A launch made while another runs waits for it and answers its result,
// never a success it did not have; the running launch's own thread, asking
// again from inside it (here from its alert), is answered EBUSY at once.
TEST(LaunchConcurrency, ASecondLaunchWaitsForTheRunningOneAndGetsItsResult)
{
    velmora_test::ScratchDir dir("launch-concurrent");
    std::atomic<bool> inAlert{false}, release{false}, secondDone{false};
    std::atomic<int> nested{1};
    VLSetHelperAlertHandler([&](const std::string&, const std::string&, const std::string&) {
        // Made on the thread of the running launch: if this call waited for that launch, it would
        // wait for itself.
        nested = VLLaunchHelperWithArgs(dir.file("velmorad"), {}, nullptr, false);
        inAlert = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    // A missing tool brings the first launch to its alert, where the handler holds it until
    // release is set.
    VLSetLaunchSystemTools({dir.file("gone")});
    int first = 1;
    std::thread running([&] { first = VLLaunchHelperWithArgs(dir.file("velmorad"), {}, nullptr, false); });
    while (!inAlert) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The second caller does not want the tools any more: it must still get
    // the running launch's answer, not one of its own.
    int second = 1;
    std::thread waiting([&] {
        second = VLLaunchHelperWithArgs(dir.file("velmorad"), {}, nullptr, false);
        secondDone = true;
    });
    // Gives a second launch that does not wait the time to show itself. A slow machine cannot make
    // the check fail wrongly, because the first launch is released only afterwards.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(secondDone) << "the second launch answered while the first still ran";
    release = true;
    // first and second are plain ints written by the threads, so they are read only after both
    // joins.
    running.join();
    waiting.join();
    EXPECT_EQ(first, kVLLaunchToolMissing);
    EXPECT_EQ(second, kVLLaunchToolMissing);
    EXPECT_EQ(nested.load(), -EBUSY);
    VLSetLaunchSystemTools({});
    VLSetHelperAlertHandler({});
}

} // namespace
