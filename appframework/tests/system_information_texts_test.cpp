// KTSystemInformation's uptime, memory counters, hardware profile and
// texts: against fake machines, and against the kernel's own files and the
// system's tools on this machine.
#include "appframework/system_information.h"
#include "appframework/tests/application_test_support.h"
#include "appframework/tests/fake_machine.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "base/tests/command_output.h"

using appbase_test::CapturedLog;
using appbase_test::FakeMachine;

namespace {


// ---- uptime texts ---------------------------------------------------------

struct UptimeCase {
    // Zero and negative values stand for an unknown uptime; the last two rows of the table hold
    // both to "Unknown".
    std::int64_t seconds;
    const char* text;
};

// Three forms by length: minutes below an hour, hours with optional minutes below a day, then days
// with h:mm. Parts are cut, not rounded: 119 s is still 1 minute. 59 s is lifted to 1 minute, so
// no text reads "0 minutes". Minutes after an hour appear from two on: 7200 + 119 gives "2 hours",
// 7200 + 300 gives "2 hours, 5 minutes". From a day on they always show, as 90061 = 86400 + 3600 +
// 60 + 1 reads "1 day, 1:01".
const UptimeCase kUptimeCases[] = {
    {3659, "1 hour since last restart"},           // 59 s past the hour: near it
    {3720, "1 hour, 2 minutes since last restart"}, // two minutes past: not near
    {90061, "1 day, 1:01 since last restart"},
    {59, "1 minute since last restart"},
    {119, "1 minute since last restart"},
    {120, "2 minutes since last restart"},
    {3599, "59 minutes since last restart"},
    {7200 + 119, "2 hours since last restart"},
    {7200 + 300, "2 hours, 5 minutes since last restart"},
    {2 * 86400 + 3 * 3600 + 4 * 60 + 5, "2 days, 3:04 since last restart"},
    {86400, "1 day, 0:00 since last restart"},
    {0, "Unknown"},
    {-1, "Unknown"},
};

class SystemInformationUptimeText : public ::testing::TestWithParam<UptimeCase> {};

TEST_P(SystemInformationUptimeText, TakesTheFormOfItsSpan)
{
    // The span is printed on failure because several rows share the same expected text.
    EXPECT_EQ(KTSystemInformation::lastRestartDescriptionForSeconds(GetParam().seconds), GetParam().text)
        << GetParam().seconds << " s";
}

INSTANTIATE_TEST_SUITE_P(Table, SystemInformationUptimeText, ::testing::ValuesIn(kUptimeCases));

TEST(SystemInformationUptime, ComesFromTheFakeMachinesUptimeFile)
{
    FakeMachine m;
    // The first number is the uptime; the second must be ignored. 3720.49 rounds down to 3720,
    // which is one hour and exactly two minutes, the smallest remainder that is named.
    m.write("proc/uptime", "3720.49 12000.10\n");
    auto info = KTSystemInformation::create(m.root());
    EXPECT_EQ(info->secondsSinceLastRestart(), 3720);
    EXPECT_EQ(info->lastRestartDescription(), "1 hour, 2 minutes since last restart");

    // Rewriting the file under the same object shows that the value is not cached. 59.6 becomes
    // 60, where cutting the fraction would give 59.
    m.write("proc/uptime", "59.6 1.0\n");
    EXPECT_EQ(info->secondsSinceLastRestart(), 60) << "read at every call, rounded";

    // Unreadable text and a missing file share one failure value, -1, and the description turns
    // that value into "Unknown".
    m.write("proc/uptime", "garbage\n");
    EXPECT_EQ(info->secondsSinceLastRestart(), -1);
    std::filesystem::remove(m.root() + "/proc/uptime");
    EXPECT_EQ(info->secondsSinceLastRestart(), -1);
    EXPECT_EQ(info->lastRestartDescription(), "Unknown");
}

TEST(SystemInformationUptime, MatchesTheKernelsUptimeFile)
{
    std::ifstream file("/proc/uptime");
    double before = 0;
    ASSERT_TRUE(file >> before);
    // Our reading is taken between two readings of the kernel's file, so it must lie between them
    // however slowly the test runs.
    const std::int64_t ours = KTSystemInformation::systemInformation()->secondsSinceLastRestart();
    // A second stream is opened so that the value comes from a new read of the file and not from
    // the first stream's buffer.
    std::ifstream again("/proc/uptime");
    double after = 0;
    ASSERT_TRUE(again >> after);
    // The second of slack on each side covers rounding against the cast, which cuts. If the later
    // reading is 100.6, the cast gives 100 while ours may rightly be 101.
    EXPECT_GE(ours, static_cast<std::int64_t>(before) - 1);
    EXPECT_LE(ours, static_cast<std::int64_t>(after) + 1);
}

// ---- processor texts ------------------------------------------------------

struct CPUCase {
    // Physical cores first, then hardware threads; zero means that the count is not known.
    unsigned physical, logical;
    const char* text;
};

// Cores are named from two on, and threads only beside named cores and when they outnumber them.
// So {4, 4} stops after the cores, and {1, 2} names neither, although it has two threads.
const CPUCase kCPUCases[] = {
    {4, 8, "2.6 GHz Model X, 4 cores, 8 threads"},
    {4, 4, "2.6 GHz Model X, 4 cores"},
    {1, 2, "2.6 GHz Model X"},
    {0, 0, "2.6 GHz Model X"},
    {8, 4, "2.6 GHz Model X, 8 cores"}, // more cores than threads: no threads
};

class SystemInformationCPUText : public ::testing::TestWithParam<CPUCase> {};

TEST_P(SystemInformationCPUText, NamesCoresAndThreadsOnlyWhenThereAreSeveral)
{
    EXPECT_EQ(KTSystemInformation::cpuDescriptionFor("2.6 GHz", "Model X", GetParam().physical, GetParam().logical),
              GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(Table, SystemInformationCPUText, ::testing::ValuesIn(kCPUCases));

TEST(SystemInformationCPUText, ANameWithPercentSignsIsNotReadAsAFormat)
{
    // Both texts come from outside the program, so they must be inserted as data. Used as a
    // format, "%u" and "%02u" would swallow the counts meant for the suffix.
    EXPECT_EQ(KTSystemInformation::cpuDescriptionFor("%u GHz", "%@ %02u", 2, 4), "%u GHz %@ %02u, 2 cores, 4 threads");
}

// ---- hardware profile -----------------------------------------------------

TEST(SystemInformationProfile, ComesFromFirmwareAndProcessorFiles)
{
    FakeMachine m;
    m.write("sys/class/dmi/id/sys_vendor", "LENOVO\n");
    m.write("sys/class/dmi/id/product_name", "ThinkPad T14\n");
    // The two processors differ in name and clock to show that the first entry wins: 2600.000 MHz
    // gives "2.6 GHz", not the 0.8 of the second.
    m.write("proc/cpuinfo", "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i7-10610U\ncpu MHz\t\t: 2600.000\n\n"
                            "processor\t: 1\nmodel name\t: Another\ncpu MHz\t\t: 800.000\n\n");
    for (int cpu = 0; cpu < 8; ++cpu) {
        const std::string dir = "sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/topology/";
        m.write(dir + "physical_package_id", "0");
        // Two processors share each core: cpu / 2 yields 0, 0, 1, 1, 2, 2, 3, 3 in a single
        // package. That makes four distinct cores for eight threads, the counts expected in the
        // description.
        m.write(dir + "core_id", std::to_string(cpu / 2));
    }
    m.write("sys/devices/system/cpu/possible", "0-7");
    auto info = KTSystemInformation::create(m.root());
    ns::Dict profile = info->systemProfile();
    EXPECT_EQ(profile.string(KTSystemProfileMachineNameKey), "LENOVO ThinkPad T14");
    EXPECT_EQ(profile.string(KTSystemProfileCPUTypeKey), "Intel(R) Core(TM) i7-10610U");
    EXPECT_EQ(profile.string(KTSystemProfileProcessorSpeedKey), "2.6 GHz");
    EXPECT_EQ(info->machineDescription(), "LENOVO ThinkPad T14");
    EXPECT_EQ(info->cpuDescription(), "2.6 GHz Intel(R) Core(TM) i7-10610U, 4 cores, 8 threads");

    // The change comes after the first reading, so the old name must still be answered, unlike the
    // uptime, which is read anew at each call.
    m.write("sys/class/dmi/id/product_name", "Changed\n");
    EXPECT_EQ(info->machineDescription(), "LENOVO ThinkPad T14") << "the profile is read once";
}

TEST(SystemInformationProfile, AProductNameThatNamesItsVendorIsNotRepeated)
{
    FakeMachine m;
    m.write("sys/class/dmi/id/sys_vendor", "Dell Inc.\n");
    m.write("sys/class/dmi/id/product_name", "Dell Inc. OptiPlex 7090\n");
    // 3192614 kHz is 3.192614 GHz, written with two decimals as "3.19 GHz". A trailing zero is
    // dropped, which is why 2600 MHz elsewhere reads "2.6 GHz".
    m.write("sys/devices/system/cpu/cpu0/cpufreq/scaling_cur_freq", "3192614\n");
    auto info = KTSystemInformation::create(m.root());
    EXPECT_EQ(info->machineDescription(), "Dell Inc. OptiPlex 7090");
    EXPECT_EQ(info->systemProfile().string(KTSystemProfileProcessorSpeedKey), "3.19 GHz")
        << "without cpu MHz the current frequency of cpufreq (kHz)";
}

TEST(SystemInformationProfile, AMachineThatDescribesNothingIsAComputer)
{
    // Nothing is written below the root, so each value here is a fallback.
    FakeMachine m;
    auto info = KTSystemInformation::create(m.root());
    EXPECT_EQ(info->machineDescription(), "Computer");
    ns::Dict profile = info->systemProfile();
    EXPECT_EQ(profile.string(KTSystemProfileProcessorSpeedKey), "");
    EXPECT_EQ(profile.string(KTSystemProfileCPUTypeKey), "64-bit");
    // The speed keeps its entry although it is empty, so the size does not depend on what the
    // machine tells.
    EXPECT_EQ(profile.size(), 3u);
    // Speed and type are joined by a blank without a check for an empty speed, and with no core
    // count known nothing follows the type.
    EXPECT_EQ(info->cpuDescription(), " 64-bit") << "an empty speed leads";
}

// ---- memory counters ------------------------------------------------------

TEST(SystemInformationMemory, CountersComeFromVmstatAndSwaps)
{
    FakeMachine m;
    // Sums to expect in pages: active 20 + 40 = 60, inactive 10 + 30 = 40, wired 5 + 6 + 7 = 18.
    // The second nr_free_pages at the end must not replace the first.
    m.write("proc/vmstat", "nr_free_pages 1000\nnr_inactive_anon 10\nnr_active_anon 20\nnr_inactive_file 30\n"
                           "nr_active_file 40\nnr_unevictable 5\nnr_slab_unreclaimable 6\nnr_page_table_pages 7\n"
                           "nr_file_pages 70\nnr_anon_pages 31\npgpgin 4096\npgpgout 8192\npswpin 3\npswpout 4\n"
                           "pgfault 123456\npgactivate 77\nnr_free_pages 999999\n");
    // Sizes are in KiB and are added over all areas: (1048572 + 2048) * 1024 = 1075834880 bytes in
    // total, and 1024 * 1024 in use. The heading line must not be counted.
    m.write("proc/swaps", "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                          "/dev/sda3                               partition\t1048572\t\t1024\t\t-2\n"
                          "/swapfile                               file\t\t2048\t\t0\t\t-3\n");
    auto info = KTSystemInformation::create(m.root());
    // Expected values are built from the object's page size, so the test also holds on machines
    // whose pages are not 4096 bytes.
    const std::uint64_t page = info->pageSize();
    ns::Dict stats = info->memoryStatistics();

    for (const char* key : KTMemoryStatisticsKeys)
        EXPECT_TRUE(stats.contains(key)) << key;
    // With every key found above, an equal size proves that the dictionary holds no further key.
    EXPECT_EQ(stats.size(), std::size(KTMemoryStatisticsKeys));
    EXPECT_EQ(std::size(KTMemoryStatisticsKeys), 29u);

    // Units differ by key: free, active, inactive and wired are bytes, while file-backed and
    // anonymous stay page counts. pgpgin and pgpgout are KiB turned into pages, so with 4096-byte
    // pages 4096 KiB gives 1024 pages in.
    const std::map<std::string, std::uint64_t> expected = {
        {"pagesz", page},
        {"free", 1000 * page}, // the first line of a key counts
        {"active", 60 * page},
        {"inactive", 40 * page},
        {"wired", 18 * page},
        {"reactivated", 77},
        {"pagein", 4096 * 1024 / page},
        {"pageout", 8192 * 1024 / page},
        {"faults", 123456},
        {"swapin", 3},
        {"swapout", 4},
        {"file-backed", 70},
        {"anonymous", 31},
        {"vm-total", (1048572ull + 2048) * 1024},
        {"vm-used", 1024ull * 1024},
        {"vm-pagesz", page},
    };
    for (const auto& [key, value] : expected)
        EXPECT_EQ(stats.uint64(key), value) << key;
    // These 13 keys and the 16 above make up the 29. Their presence was checked before, so a zero
    // here is a stored zero.
    for (const char* key : {"zero-fill", "cow-faults", "cache-look", "cache-hit", "purged", "purgeable",
                            "decompressed", "compressed", "c-store-compressed", "c-store-uncompressed", "throttled",
                            "vm-encrypt", "speculative"})
        EXPECT_EQ(stats.uint64(key), 0u) << key << " has no counterpart on Linux";
}

TEST(SystemInformationMemory, AMissingVmstatAnswersZerosAndWarnsOnce)
{
    FakeMachine m;
    // A swaps file with just its heading means no swap areas, which leaves vmstat as the one file
    // whose absence can be warned about.
    m.write("proc/swaps", "Filename Type Size Used Priority\n");
    auto info = KTSystemInformation::create(m.root());
    // The capture must exist before the first call, which is the one that logs the warning.
    CapturedLog log;
    ns::Dict first = info->memoryStatistics();
    ns::Dict second = info->memoryStatistics();
    EXPECT_EQ(first, second);
    EXPECT_EQ(first.size(), 29u);
    for (const char* key : KTMemoryStatisticsKeys) {
        // The page size does not come from vmstat, so these two keys keep their value when the
        // file is missing.
        if (std::string(key) == "pagesz" || std::string(key) == "vm-pagesz") {
            EXPECT_EQ(first.uint64(key), info->pageSize());
        } else {
            EXPECT_EQ(first.uint64(key), 0u) << key;
        }
    }
    EXPECT_EQ(log.messages().size(), 1u) << "one warning for the object, not one per call";
}

// free -b: "Mem:" and "Swap:" rows of bytes.
std::map<std::string, std::vector<std::uint64_t>> freeRows()
{
    int status = 0;
    // Without the tool the output is empty and so is the map; the caller then skips its test.
    const std::string out = kt_test::command_output("free -b 2>/dev/null", &status);
    std::map<std::string, std::vector<std::uint64_t>> rows;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        std::uint64_t value = 0;
        // The heading line adds no row: its first word is taken as the name, the next is not a
        // number, and the map is touched only inside this loop.
        while (fields >> value)
            rows[name].push_back(value);
    }
    return rows;
}

// Free memory is /proc/meminfo's MemFree where the file names it (newer
// kernels count free pages beside nr_free_pages too); nr_free_pages where
// it does not.
TEST(SystemInformationMemory, FreeIsMemFreeOfMeminfoBeforeTheVmstatCounter)
{
    struct Case {
        // A null pointer means that the file is not made at all.
        const char* meminfo;
        std::uint64_t pagesOfVmstat;
        std::optional<std::uint64_t> bytes; // nullopt: nr_free_pages
    };
    // A MemFree of 0 is a valid answer and must not lead to the fallback. A longer key that merely
    // ends in MemFree, or a value that is no number, does lead to it: 1000 pages times the page
    // size.
    const Case cases[] = {
        {"MemTotal:        8041236 kB\nMemFree:          123456 kB\nMemAvailable:    4000000 kB\n", 1000,
         123456ull * 1024},
        {"MemTotal:        8041236 kB\nMemFree:                0 kB\n", 1000, 0},
        {"MemTotal:        8041236 kB\nMemAvailable:    4000000 kB\n", 1000, std::nullopt},
        {"MemTotal:        8041236 kB\nXMemFree:          55 kB\n", 1000, std::nullopt},
        {"MemTotal:        8041236 kB\nMemFree:       garbage kB\n", 1000, std::nullopt},
        {nullptr, 1000, std::nullopt},
    };
    for (const Case& c : cases) {
        FakeMachine m;
        // The second key begins like the wanted one, so a match by prefix could pick up 77.
        m.write("proc/vmstat", "nr_free_pages " + std::to_string(c.pagesOfVmstat) + "\nnr_free_pages_blocks 77\n");
        if (c.meminfo) m.write("proc/meminfo", c.meminfo);
        auto info = KTSystemInformation::create(m.root());
        const std::uint64_t want = c.bytes ? *c.bytes : c.pagesOfVmstat * info->pageSize();
        EXPECT_EQ(info->memoryStatistics().uint64("free"), want) << (c.meminfo ? c.meminfo : "(no meminfo)");
    }
}

TEST(SystemInformationMemory, MatchesFreeOnThisMachine)
{
    auto before = freeRows();
    // Indexing creates an empty row for a missing name, so the sizes can be tested directly. They
    // guard the columns used below: total and used of swap, and the third one of memory.
    if (before["Swap:"].size() < 2 || before["Mem:"].size() < 3)
        GTEST_SKIP() << "free (procps) is not available";
    ns::Dict stats = KTSystemInformation::systemInformation()->memoryStatistics();
    auto after = freeRows();
    EXPECT_EQ(stats.uint64("vm-total"), before["Swap:"][0]) << "the swap areas' total";
    const std::uint64_t usedLow = std::min(before["Swap:"][1], after["Swap:"][1]);
    const std::uint64_t usedHigh = std::max(before["Swap:"][1], after["Swap:"][1]);
    // 64 MiB of slack for swapping in the meantime. It is added to our side because subtracting it
    // from usedLow would wrap around in unsigned arithmetic when little swap is in use.
    EXPECT_GE(*stats.uint64("vm-used") + (64u << 20), usedLow);
    EXPECT_LE(*stats.uint64("vm-used"), usedHigh + (64u << 20));
    // free's "free" column is MemFree, which ours reads too, while other
    // processes allocate: within a margin.
    const double ours = static_cast<double>(*stats.uint64("free"));
    const double theirs = static_cast<double>(before["Mem:"][2]);
    // The margin is the larger of 256 MiB and a tenth of the free memory, so the tenth takes over
    // above 2.5 GiB.
    EXPECT_NEAR(ours, theirs, std::max(256.0 * 1024 * 1024, theirs * 0.1));
    EXPECT_EQ(stats.uint64("pagesz"), static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
}

TEST(SystemInformationMemory, FaultCountersFollowTheKernelsVmstat)
{
    auto vmstat = [] {
        std::ifstream file("/proc/vmstat");
        std::map<std::string, std::uint64_t> values;
        std::string key;
        std::uint64_t value = 0;
        // Reading ends at the first pair that does not parse, and emplace keeps the first value of
        // a repeated key, the same rule the object follows.
        while (file >> key >> value)
            values.emplace(key, value);
        return values;
    };
    auto before = vmstat();
    if (!before.count("pgfault"))
        GTEST_SKIP() << "this kernel's vmstat has no fault counter";
    ns::Dict stats = KTSystemInformation::systemInformation()->memoryStatistics();
    auto after = vmstat();
    // These counters only grow, so a value read between two snapshots must lie between them,
    // without any margin.
    EXPECT_GE(*stats.uint64("faults"), before["pgfault"]);
    EXPECT_LE(*stats.uint64("faults"), after["pgfault"]);
    EXPECT_GE(*stats.uint64("reactivated"), before["pgactivate"]);
    EXPECT_LE(*stats.uint64("reactivated"), after["pgactivate"]);
}

} // namespace
