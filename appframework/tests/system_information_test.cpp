// KTSystemInformation against a fake machine and against the system's own
// tools on this machine.
#include "appframework/system_information.h"
#include "appframework/application.h"
#include "appframework/tests/application_test_support.h"
#include "appframework/tests/fake_machine.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/tests/command_output.h"

using appbase_test::CapturedLog;
using appbase_test::FakeMachine;
using appbase_test::ScratchDir;

namespace {


// Compares what KTSystemInformation reports with facts known in advance. The Fake tests and the
// tables write files in the layout of /proc and /sys below a FakeMachine's root, create an object
// on that root and, in some, rewrite the files between calls to tell cached facts from those read
// anew. The Live tests ask the process's shared object and the static methods of KTApplication,
// and compare them with command line tools run on the same machine. A CapturedLog has to exist
// before the first read whose warnings it is to count.
TEST(SystemInformationFake, ReadsEveryFactFromTheTree)
{
    FakeMachine m;
    m.write("proc/meminfo", "MemTotal:        8041236 kB\nMemFree:          123456 kB\nMemAvailable:    4000000 kB\n");
    // Two packages of two cores with two threads each: core numbers repeat
    // from one package to the next, threads share their core's number.
    int n = 0;
    // Processors 0 to 7 get the pairs 0/0, 0/1, 1/0 and 1/1, each twice. Different pairs make 4
    // physical cores; counting core numbers alone would give 2, and counting processors 8.
    for (int package = 0; package < 2; ++package)
        for (int core = 0; core < 2; ++core)
            for (int thread = 0; thread < 2; ++thread)
                m.cpu(n++, package, core);
    m.write("sys/devices/system/cpu/possible", "0-7\n");
    // The range 0-3 has four processors and 6 is one more, which makes the 5 active ones expected
    // below.
    m.write("sys/devices/system/cpu/online", "0-3,6\n");
    m.write("sys/class/dmi/id/product_name", "ThinkStation P520\n");
    // The cpufreq folder shares the cpu prefix with the processor folders but describes no
    // processor, so it must not disturb the counts.
    m.write("sys/devices/system/cpu/cpufreq/policy0", "not a processor folder");

    auto info = KTSystemInformation::create(m.root());
    CapturedLog log;
    EXPECT_EQ(info->physicalMemory(), 8041236ull * 1024);
    EXPECT_EQ(info->physicalCPUCount(), 4u);
    EXPECT_EQ(info->availableCPUCount(), 8u);
    EXPECT_EQ(info->activeCPUCount(), 5u);
    EXPECT_EQ(info->machineModelName(), std::optional<std::string>("ThinkStation P520"));
    EXPECT_TRUE(info->sixtyFourBitSystem()) << "the tests run as a 64-bit program";
    // Nothing fell back to a default: a missing or unreadable memory figure would have left a
    // warning here.
    EXPECT_TRUE(log.messages().empty());
}

TEST(SystemInformationFake, CachedFactsStayAndTheActiveCountFollowsTheMachine)
{
    FakeMachine m;
    m.write("proc/meminfo", "MemTotal: 1024 kB\n");
    m.cpu(0, 0, 0);
    m.cpu(1, 0, 1);
    m.write("sys/devices/system/cpu/possible", "0-1\n");
    m.write("sys/devices/system/cpu/online", "0-1\n");
    m.write("sys/class/dmi/id/product_name", "First\n");
    auto info = KTSystemInformation::create(m.root());
    // These first calls are what fills the cache, so they have to come before the files are
    // rewritten.
    EXPECT_EQ(info->physicalMemory(), 1048576u);
    EXPECT_EQ(info->physicalCPUCount(), 2u);
    EXPECT_EQ(info->availableCPUCount(), 2u);
    EXPECT_EQ(info->activeCPUCount(), 2u);
    EXPECT_EQ(info->machineModelName(), std::optional<std::string>("First"));

    m.write("proc/meminfo", "MemTotal: 2048 kB\n");
    m.cpu(2, 1, 0);
    m.write("sys/devices/system/cpu/possible", "0-3\n");
    // The online list shrinks while the other files grow, so an active count of 1 can only come
    // from reading this file again.
    m.write("sys/devices/system/cpu/online", "0\n");
    m.write("sys/class/dmi/id/product_name", "Second\n");
    EXPECT_EQ(info->physicalMemory(), 1048576u);
    EXPECT_EQ(info->physicalCPUCount(), 2u);
    EXPECT_EQ(info->availableCPUCount(), 2u);
    EXPECT_EQ(info->activeCPUCount(), 1u) << "read at every call";
    EXPECT_EQ(info->machineModelName(), std::optional<std::string>("First"));

    // A new object reads afresh; warmed, it keeps what it read then.
    auto fresh = KTSystemInformation::create(m.root());
    // Reads the cacheable facts now, without a getter being called. The files change again right
    // after, so the values below have to be those from before that change.
    fresh->warmUp();
    m.write("proc/meminfo", "MemTotal: 4096 kB\n");
    m.cpu(3, 2, 0);
    m.write("sys/devices/system/cpu/possible", "0-7\n");
    m.write("sys/class/dmi/id/product_name", "Third\n");
    // 2048 kB times 1024 is 2097152 bytes, the second version of the file and not the third.
    EXPECT_EQ(fresh->physicalMemory(), 2097152u);
    // The pairs 0/0, 0/1 and 1/0 were there at warmUp; the processor of package 2 came later and
    // is not counted.
    EXPECT_EQ(fresh->physicalCPUCount(), 3u);
    EXPECT_EQ(fresh->availableCPUCount(), 4u);
    EXPECT_EQ(fresh->machineModelName(), std::optional<std::string>("Second"));
}

TEST(SystemInformationFake, AnEmptyMachineGivesTheFallbacks)
{
    FakeMachine m;
    auto info = KTSystemInformation::create(m.root());
    CapturedLog log;
    EXPECT_EQ(info->physicalMemory(), KTSystemInformation::fallbackPhysicalMemory);
    EXPECT_EQ(info->physicalMemory(), 512ull * 1024 * 1024);
    const auto messages = log.messages();
    // physicalMemory was called twice above, yet only the first call looked at the file and
    // logged.
    ASSERT_EQ(messages.size(), 1u) << "warned once: the fallback is cached";
    EXPECT_EQ(messages[0].level, KT::log::level_warning);
    // The error number in the text is ENOENT because the tree holds no proc/meminfo at all.
    EXPECT_EQ(messages[0].text, "sysctl:HW_MEMSIZE failed with " + std::to_string(ENOENT));
    EXPECT_EQ(info->physicalCPUCount(), 1u);
    EXPECT_EQ(info->availableCPUCount(), 1u);
    EXPECT_EQ(info->activeCPUCount(), 1u);
    EXPECT_EQ(info->machineModelName(), std::nullopt);

    // Failures of the cached facts are cached too; the model name is not.
    m.write("proc/meminfo", "MemTotal: 4096 kB\n");
    m.cpu(0, 0, 0);
    m.cpu(1, 0, 1);
    m.write("sys/devices/system/cpu/possible", "0-1\n");
    m.write("sys/devices/system/cpu/online", "0-1\n");
    // Device tree strings end in a NUL byte that is part of the file. It is appended by hand here,
    // since a literal's own terminator would not become part of the string.
    m.write("proc/device-tree/model", std::string("Raspberry Pi 4 Model B Rev 1.4") + '\0');
    EXPECT_EQ(info->physicalMemory(), KTSystemInformation::fallbackPhysicalMemory);
    EXPECT_EQ(info->physicalCPUCount(), 1u);
    EXPECT_EQ(info->availableCPUCount(), 1u);
    // The active count is not cached, so the list written just now counts at once, while the three
    // facts above keep their fallbacks.
    EXPECT_EQ(info->activeCPUCount(), 2u);
    // Finding no name is not remembered, so a name that turns up later is still found.
    EXPECT_EQ(info->machineModelName(), std::optional<std::string>("Raspberry Pi 4 Model B Rev 1.4"));
}

struct MemCase {
    const char* what;
    std::string meminfo;
    std::uint64_t bytes; // 0: the fallback
};

// The key has to stand at the start of a line: XMemTotal is passed over, and with a real line
// after it the result is 6 times 1024, or 6144. A figure of zero is treated like an unreadable
// one, because 0 in the last column expects the fallback.
const MemCase kMemCases[] = {
    {"usual", "MemTotal:       24682080 kB\n", 24682080ull * 1024},
    {"not the first line", "Foo: 1 kB\nMemTotal: 2 kB\n", 2048},
    {"no line end", "MemTotal: 3 kB", 3072},
    {"a look-alike key is not it", "XMemTotal: 5 kB\n", 0},
    {"a look-alike key before the real one", "XMemTotal: 5 kB\nMemTotal: 6 kB\n", 6144},
    {"garbage", "MemTotal: lots\n", 0},
    {"zero", "MemTotal: 0 kB\n", 0},
    {"empty file", "", 0},
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MemCase; without it a failure would show the parameter as raw bytes.
void PrintTo(const MemCase& c, std::ostream* os) { *os << c.what; }

class SystemInformationMemory : public ::testing::TestWithParam<MemCase> {};

TEST_P(SystemInformationMemory, ParsesMemTotal)
{
    FakeMachine m;
    m.write("proc/meminfo", GetParam().meminfo);
    CapturedLog log;
    const auto expected = GetParam().bytes ? GetParam().bytes : KTSystemInformation::fallbackPhysicalMemory;
    EXPECT_EQ(KTSystemInformation::create(m.root())->physicalMemory(), expected) << GetParam().what;
    // Falling back leaves exactly one warning, and a figure that could be read leaves none.
    EXPECT_EQ(log.messages().size(), GetParam().bytes ? 0u : 1u) << GetParam().what;
}

INSTANTIATE_TEST_SUITE_P(Table, SystemInformationMemory, ::testing::ValuesIn(kMemCases));

struct ListCase {
    const char* list;
    unsigned count; // 1 for a list that cannot be read (the fallback)
};

// Single numbers and ranges add up: 0,2,4-5,8-11 is 1 + 1 + 2 + 4 = 8. The list 1-1 really holds
// one processor, whereas the reversed range, the letters and the blank line reach 1 through the
// fallback.
const ListCase kListCases[] = {
    {"0\n", 1}, {"0-7\n", 8}, {"0-3,6\n", 5}, {"0,2,4-5,8-11", 8}, {"1-1", 1}, {"5-3", 1}, {"a-b", 1}, {"\n", 1},
};

// The quotes show where a list begins and ends, which matters for the case that is only a line
// end.
void PrintTo(const ListCase& c, std::ostream* os) { *os << '"' << c.list << '"'; }

class SystemInformationCPUList : public ::testing::TestWithParam<ListCase> {};

TEST_P(SystemInformationCPUList, CountsTheOnlineList)
{
    FakeMachine m;
    m.write("sys/devices/system/cpu/online", GetParam().list);
    EXPECT_EQ(KTSystemInformation::create(m.root())->activeCPUCount(), GetParam().count) << GetParam().list;
}

INSTANTIATE_TEST_SUITE_P(Table, SystemInformationCPUList, ::testing::ValuesIn(kListCases));

TEST(SystemInformationFake, WithoutAPossibleListTheProcessorFoldersAreCounted)
{
    FakeMachine m;
    // Six processors, each a core of its own. The cpuidle and cpufreq folders written next also
    // start with cpu; counting by that prefix alone would give 8 instead of 6.
    for (int n = 0; n < 6; ++n)
        m.cpu(n, 0, n);
    m.write("sys/devices/system/cpu/cpuidle/current_driver", "none\n");
    m.write("sys/devices/system/cpu/cpufreq/boost", "1\n");
    EXPECT_EQ(KTSystemInformation::create(m.root())->availableCPUCount(), 6u);
}

TEST(SystemInformationFake, TheDMINameComesBeforeTheDeviceTreeAndBlankNamesDoNotCount)
{
    FakeMachine m;
    // Only spaces and a line end: the file exists but names nothing, so the search has to go on to
    // the device tree.
    m.write("sys/class/dmi/id/product_name", "  \n");
    m.write("sys/firmware/devicetree/base/model", std::string("Board X") + '\0');
    EXPECT_EQ(KTSystemInformation::create(m.root())->machineModelName(), std::optional<std::string>("Board X"));
    // Now both sources hold a name and the DMI one wins. A new object is created for this, because
    // one that has found a name keeps it.
    m.write("sys/class/dmi/id/product_name", "Server 9\n");
    EXPECT_EQ(KTSystemInformation::create(m.root())->machineModelName(), std::optional<std::string>("Server 9"));
}

// --- this machine, against the system's tools -------------------------------------------

unsigned toolNumber(const std::string& command)
{
    int status = 0;
    const std::string out = kt_test::command_output(command, &status);
    // Zero stands for a tool that failed or printed nothing; the callers check for it before they
    // compare.
    if (status != 0 || out.empty())
        return 0;
    // stoul stops at the line end that the tool prints after its number.
    return static_cast<unsigned>(std::stoul(out));
}

// Swap: SwapTotal and SwapTotal − SwapFree, each key only at a line's
// start, "kB" meaning KiB.
struct SwapCase {
    const char* what;
    const char* meminfo;
    // False expects no value at all, which differs from a machine with zero swap: that one is
    // known and has a total of 0.
    bool known;
    std::uint64_t total, used;
};
// Used is total minus free, so the first case gives 2097148 - 1048572 = 1048576 kB. Free above
// total gives 0 instead of wrapping around as an unsigned number, and a missing SwapFree counts as
// nothing free. SwapCached alone is neither of the two figures.
const SwapCase kSwapCases[] = {
    {"some used", "MemTotal: 8 kB\nSwapTotal:     2097148 kB\nSwapFree:      1048572 kB\n", true, 2097148ull * 1024,
     1048576ull * 1024},
    {"none used", "SwapTotal: 4096 kB\nSwapFree: 4096 kB\n", true, 4096ull * 1024, 0},
    {"no swap at all", "MemTotal: 8 kB\nSwapTotal: 0 kB\nSwapFree: 0 kB\n", true, 0, 0},
    {"free above total", "SwapTotal: 10 kB\nSwapFree: 20 kB\n", true, 10 * 1024, 0},
    {"free missing", "SwapTotal: 10 kB\n", true, 10 * 1024, 10 * 1024},
    {"neither figure", "MemTotal: 8 kB\nSwapCached: 4 kB\n", false, 0, 0},
    {"not a number", "SwapTotal: lots kB\nSwapFree: some kB\n", false, 0, 0},
};
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.what; }
class SystemInformationSwap : public ::testing::TestWithParam<SwapCase> {};
TEST_P(SystemInformationSwap, ReadsSwapFromMeminfo)
{
    FakeMachine m;
    m.write("proc/meminfo", GetParam().meminfo);
    auto swap = KTSystemInformation::create(m.root())->swapUsage();
    ASSERT_EQ(swap.has_value(), GetParam().known) << GetParam().what;
    // The cases without a value end here, as there is nothing to dereference.
    if (!swap) return;
    EXPECT_EQ(swap->total, GetParam().total) << GetParam().what;
    EXPECT_EQ(swap->used, GetParam().used) << GetParam().what;
}
INSTANTIATE_TEST_SUITE_P(Table, SystemInformationSwap, ::testing::ValuesIn(kSwapCases));

TEST(SystemInformationFake, SwapFollowsTheMachineAndAMissingFileGivesNothing)
{
    FakeMachine m;
    auto info = KTSystemInformation::create(m.root());
    // The missing file must not be remembered either: the same object has to find the figures as
    // soon as the file exists.
    EXPECT_FALSE(info->swapUsage().has_value()) << "no /proc/meminfo";
    m.write("proc/meminfo", "SwapTotal: 100 kB\nSwapFree: 60 kB\n");
    ASSERT_TRUE(info->swapUsage().has_value());
    EXPECT_EQ(info->swapUsage()->used, 40u * 1024);
    m.write("proc/meminfo", "SwapTotal: 100 kB\nSwapFree: 10 kB\n");
    // Free drops from 60 to 10 kB, so used grows from 40 to 90 kB on the same object.
    EXPECT_EQ(info->swapUsage()->used, 90u * 1024) << "read at every call, never cached";
}

// The running machine's swap as procps's free reports it (its "used" is
// total minus free as well); the figures move, so they are compared
// within a margin.
TEST(SystemInformationLive, SwapMatchesFree)
{
    int status = 0;
    const std::string out = kt_test::command_output("free -b 2>/dev/null | awk '/^Swap:/ { print $2, $3 }'", &status);
    // A pipeline's status is that of its last command, here awk, which succeeds even when free is
    // missing. The empty output is what shows that case.
    if (status != 0 || out.empty()) GTEST_SKIP() << "procps's free is not available";
    std::istringstream fields(out);
    std::uint64_t total = 0, used = 0;
    ASSERT_TRUE(fields >> total >> used) << out;
    auto swap = KTSystemInformation::systemInformation()->swapUsage();
    ASSERT_TRUE(swap.has_value());
    EXPECT_EQ(swap->total, total);
    const std::uint64_t margin = 64ull << 20;
    // The margin of 64 MiB is added to one side in each comparison and not subtracted from the
    // other, since an unsigned difference would wrap when little swap is used.
    EXPECT_LE(swap->used, used + margin);
    EXPECT_GE(swap->used + margin, used);
}

TEST(SystemInformationLive, MatchesTheSystemTools)
{
    auto info = KTSystemInformation::systemInformation();
    // Compares the pointers themselves: two calls have to return the same object, not just equal
    // facts.
    EXPECT_EQ(KTSystemInformation::systemInformation(), info) << "one object per process";

    const unsigned configured = toolNumber("getconf _NPROCESSORS_CONF 2>/dev/null");
    const unsigned online = toolNumber("nproc --all 2>/dev/null");
    ASSERT_GT(configured, 0u) << "getconf is part of the C library's tools";
    ASSERT_GT(online, 0u) << "nproc is part of coreutils";
    EXPECT_EQ(info->availableCPUCount(), configured);
    EXPECT_EQ(info->activeCPUCount(), online);
    // The static methods have to give the same figures as the shared object.
    EXPECT_EQ(KTApplication::availableCPUCount(), configured);
    EXPECT_EQ(KTApplication::activeCPUCount(), online);

    const unsigned kib = toolNumber("awk '/^MemTotal:/ { print $2 }' /proc/meminfo");
    ASSERT_GT(kib, 0u);
    // Widened before the multiplication: as a 32-bit number the product would overflow from 4 GiB
    // of memory on.
    EXPECT_EQ(info->physicalMemory(), std::uint64_t(kib) * 1024);
    EXPECT_EQ(KTApplication::physicalMemory(), std::uint64_t(kib) * 1024);
    EXPECT_TRUE(KTApplication::sixtyFourBitSystem());
}

TEST(SystemInformationLive, PhysicalCoresMatchLscpu)
{
    int status = 0;
    const std::string out = kt_test::command_output("lscpu -p=CORE,SOCKET 2>/dev/null", &status);
    if (status != 0)
        GTEST_SKIP() << "lscpu is not available";
    std::set<std::string> cores;
    std::istringstream lines(out);
    // lscpu prints one line for each logical processor, after header lines that start with #.
    // Threads of one core give the same core and socket pair, so the set keeps one entry per
    // physical core.
    for (std::string line; std::getline(lines, line);)
        if (!line.empty() && line[0] != '#')
            cores.insert(line);
    // Without core_id files there is nothing to count cores from, so a comparison with lscpu would
    // say nothing about the code under test.
    if (cores.empty() || !std::filesystem::exists("/sys/devices/system/cpu/cpu0/topology/core_id"))
        GTEST_SKIP() << "this machine describes no processor topology";
    EXPECT_EQ(KTSystemInformation::systemInformation()->physicalCPUCount(), cores.size());
    EXPECT_EQ(KTApplication::physicalCPUCount(), cores.size());
}

TEST(SystemInformationLive, ModelNameIsTheFirmwaresName)
{
    std::optional<std::string> expected;
    // The order matters: the DMI name comes first and the device tree after it, as the loop stops
    // at the first file that gives a name.
    for (const char* file : {"/sys/class/dmi/id/product_name", "/proc/device-tree/model",
                             "/sys/firmware/devicetree/base/model"}) {
        int status = 0;
        // The doubled backslash lets the shell pass \000 on to tr, which removes the NUL byte that
        // ends a device tree string. A file that cannot be opened gives a failing status.
        std::string out = kt_test::command_output(std::string("tr -d '\\000' < ") + file + " 2>/dev/null", &status);
        // A name of blanks only becomes empty here, so the loop goes on to the next file.
        while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
            out.pop_back();
        if (status == 0 && !out.empty()) {
            expected = out;
            break;
        }
    }
    // When no file gave a name, expected is still empty and the object has to report no name
    // either.
    EXPECT_EQ(KTSystemInformation::systemInformation()->machineModelName(), expected);
    EXPECT_EQ(KTApplication::machineModelName(), expected);
}

} // namespace
