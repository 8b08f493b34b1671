// The agent's defaults at start: what it registers, what each start resets,
// the build check, and the two one-time merges of older agents' settings.
// Domains are plist files in a scratch folder, written as fixtures and read
// back with plistutil.
#include "agent/agent_defaults.h"

#include "platform/foundation/user_defaults.h"
#include "tasks/operations/operation_support.h"
#include "tasks/operations/scan_task.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Exercises the agent's settings start-up against real plist files, one scratch folder per
// scenario. A typical test writes the domain files, opens them through restart(), runs the
// registration or merge call, and then checks both the live object and the file on disk. The two
// views differ on purpose: a registered value is visible through the object but is not stored in
// the file. Calling restart() again imitates the next launch, since only what reached the file
// survives. One test also changes the process-wide operation defaults and has to put them back.
std::string plist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

// The stored domain as plistutil prints it.
std::string stored(const velmora_test::ScratchDir& dir, const std::string& domain)
{
    // Converting to XML lets tests search the text whatever format the file was saved in. Error
    // output is dropped, so an unreadable file shows up only as missing text; a test that expects
    // a key to be absent should first prove that the file was read.
    return velmora_test::command_output("plistutil -f xml -i '" + dir.file(domain + ".plist") + "' -o - 2>/dev/null");
}

// A fresh start's view of the agent's domain (a new object reads the file).
vigilor::AgentDomains restart(const velmora_test::ScratchDir& dir) { return vigilor::AgentDomains::inFolder(dir.path()); }

// Also the stem of the fixture's file name, because a domain is stored as its name plus ".plist".
constexpr char kAgent[] = "com.kestrunelabs.Velmora2.Vigilor";

TEST(AgentDefaults, TheTableRegistersTheAgentsKeysWithAnalyticsOffAndTheFifteenMonitorOptionsInOrder)
{
    const auto table = vigilor::VLAgentDefaultsTable();
    ns::Dict byKey;
    std::vector<std::string> order;
    for (const auto& [key, value] : table) {
        // Checked before the key is set, because the dictionary holds one value per key and would
        // hide a repeated table entry.
        EXPECT_FALSE(byKey.find(key)) << key << " twice";
        byKey.set(key, value);
        order.push_back(key);
    }
    EXPECT_EQ(order.front(), "AllowSystemFiles");
    // Only the first key and the last four are pinned by position; the rows below are looked up by
    // key, so their place in the table is free.
    const std::vector<std::string> tail(order.end() - 4, order.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"monitorHasQuitItem", "monitorHasBadgeItem", "eventLogDisplayErrorsOnly",
                                              "eventLogDisplayDateRange"}));
    struct Row {
        const char* key;
        ns::Value value;
    };
    for (const Row& row : std::vector<Row>{{"AAEnabled", ns::Value(false)},
                                           {"log_level", ns::Value(0)},
                                           {"BadBlockThreshold", ns::Value(std::uint64_t{10})},
                                           {"monitorSystemIdlePeriod", ns::Value(std::uint32_t{309})},
                                           {"fragWarningThreshold", ns::Value(25)},
                                           {"VerifyWarningLevel", ns::Value(2)},
                                           {"SuppressiPods", ns::Value(true)},
                                           {"monitorShowMenu", ns::Value(true)},
                                           {"monitorPreventDiskSleep", ns::Value(false)},
                                           {"monitorHasQuitItem", ns::Value(false)},
                                           {"monitorHasBadgeItem", ns::Value(true)},
                                           {"DC484EAD21747D21133DE6277B468019", ns::Value(false)}}) {
        const ns::Value* value = byKey.find(row.key);
        // Stops the test on a missing key, since the next line dereferences the pointer.
        ASSERT_TRUE(value) << row.key;
        EXPECT_EQ(*value, row.value) << row.key;
    }
    const ns::Value* keys = byKey.find("monitorOptionKeys");
    ASSERT_TRUE(keys && keys->isArray());
    std::vector<std::string> names;
    // An element that is not a string turns into "?" and so fails the comparison below instead of
    // being skipped. That comparison covers order as well as content.
    for (const auto& key : *keys->arrayPtr()) names.push_back(key.stringValue("?"));
    EXPECT_EQ(names, (std::vector<std::string>{
                         "monitorAlertNotifications", "monitorAlertErrorsOnly", "monitorBatterySuspend",
                         "monitorExternalDrives", "monitorPhysical", "monitorVolumes", "monitorFrag",
                         "monitorRunningAppSuspend", "monitorPreventDiskSleep", "monitorPreventOnlyInternalDiskSleep",
                         "monitorLoginItems", "monitorPrefs", "monitorFreeSpace", "monitorScanForMalware",
                         "monitorMoveMalwareToTrash"}));
    // The search options and other keys of the main application are not the agent's.
    EXPECT_FALSE(byKey.find("BackgroundMonitor"));
    EXPECT_FALSE(byKey.find("SystemLoadThreshold"));
}

TEST(AgentDefaults, EachStartResetsTheDebugLevelTheOptionListAndTheRemovedKeysButKeepsTheUsersValues)
{
    velmora_test::ScratchDir dir("agent-defaults");
    velmora_test::writeFile(dir.file(std::string(kAgent) + ".plist"),
                            plist("<key>log_level</key><integer>5</integer>"
                                  "<key>monitorOptionKeys</key><array><string>crafted</string></array>"
                                  "<key>UseAnimatedMenu</key><true/><key>AllowSystemFiles</key><true/>"
                                  "<key>monitorShowMenu</key><false/><key>migratedPre420Defaults</key><true/>"));
    auto domains = restart(dir);
    // The empty version leaves the bundle version check out of this test, and the
    // migratedPre420Defaults mark in the fixture does the same for the older agent's merge.
    const auto registered = vigilor::VLRegisterAgentDefaults(domains, "");
    ns::UserDefaults& agent = *domains.agent;
    // The fallback of -1 differs from the expected 0, so the 0 must come from the registration and
    // not from a missing key. The next two checks pass true as the fallback for the same reason.
    EXPECT_EQ(agent.integerForKey("log_level", -1), 0);
    EXPECT_FALSE(agent.boolForKey("AllowSystemFiles", true));
    EXPECT_FALSE(agent.boolForKey("monitorShowMenu", true)) << "the user's value wins over the registration";
    const auto keys = agent.arrayForKey("monitorOptionKeys");
    ASSERT_TRUE(keys);
    // The fixture stored a list with the single entry "crafted"; fifteen entries show that the
    // registered list is visible again.
    EXPECT_EQ(keys->size(), 15u);
    // The reported registration must equal the whole table, with nothing added, dropped or altered
    // by the values the user had stored.
    EXPECT_EQ(registered.registration, [] {
        ns::Dict d;
        for (const auto& [key, value] : vigilor::VLAgentDefaultsTable()) d.set(key, value);
        return d;
    }());
    // Writes the domain out, because stored() reads the file and not this object.
    ASSERT_TRUE(agent.synchronize());
    const std::string file = stored(dir, kAgent);
    // Proves that the file was read and still holds the user's value. On empty output, the four
    // absence checks below would all pass without showing anything.
    ASSERT_NE(file.find("monitorShowMenu"), std::string::npos) << file;
    for (const char* gone : {"log_level", "crafted", "UseAnimatedMenu", "AllowSystemFiles"})
        EXPECT_EQ(file.find(gone), std::string::npos) << gone << " in\n" << file;
}

// The scan's damage threshold is the agent's setting: 10 as registered, or
// what the user stored in the agent's domain; never the main application's
// domain, which has no registration in the agent's process (its 0 stopped
// every scan at the first damaged area and called it severe damage).
TEST(AgentDefaults, TheAgentsTasksReadTheirOperationSettingsFromTheAgentsDomain)
{
    struct Case {
        const char* what;
        std::string agentBody;
        std::uint64_t threshold;
    };
    const Case cases[] = {
        {"registered", "", 10},
        {"stored by the user", "<key>BadBlockThreshold</key><integer>4</integer>", 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velmora_test::ScratchDir dir("agent-operation-defaults");
        velmora_test::writeFile(dir.file(std::string(kAgent) + ".plist"),
                                plist("<key>migratedPre420Defaults</key><true/>" + c.agentBody));
        // A decoy: a threshold of 77 would show that the main application's domain was read in
        // place of the agent's.
        velmora_test::writeFile(dir.file("com.kestrunelabs.Velmora2.plist"),
                                plist("<key>BadBlockThreshold</key><integer>77</integer>"));
        // The operation defaults start out on the main application's domain, so the equality check
        // below passes only if registration itself switches them to the agent's.
        VLSetOperationDefaults(ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path()));
        auto domains = restart(dir);
        vigilor::VLRegisterAgentDefaults(domains, "");
        EXPECT_EQ(VLOperationDefaults(), domains.agent);
        EXPECT_EQ(VLScanBadBlockThresholdDefault(), c.threshold);
        // The setting is shared by the whole process, so it is cleared before the next case or
        // test can pick up a domain from this scratch folder.
        VLSetOperationDefaults(nullptr);
    }
}

TEST(AgentDefaults, TheOlderAgentsValuesOverwriteTheAgentsOnceAndTheMainDomainIsNoted)
{
    velmora_test::ScratchDir dir("agent-defaults");
    // The agent already has its own values for both keys and no mark of an earlier merge, so the
    // test shows that the older values replace existing ones and do not merely fill gaps.
    velmora_test::writeFile(dir.file(std::string(kAgent) + ".plist"),
                            plist("<key>monitorFrag</key><true/><key>EmailTo</key><array/>"));
    velmora_test::writeFile(dir.file("com.kestrunelabs.VLAgent.plist"),
                            plist("<key>monitorFrag</key><false/>"
                                  "<key>EmailTo</key><array><string>old@example.org</string></array>"));
    {
        auto domains = restart(dir);
        const auto first = vigilor::VLRegisterAgentDefaults(domains, "");
        EXPECT_TRUE(first.migratedOlderAgent);
        // The main application's file is not written until later in this test, which is why the
        // second start reports the opposite.
        EXPECT_FALSE(first.mainDomainExisted);
        EXPECT_FALSE(domains.agent->boolForKey("monitorFrag", true));
        // The second start reads from disk, so both the copied values and the record that the
        // merge was done must be saved here.
        ASSERT_TRUE(domains.agent->synchronize());
    }
    EXPECT_NE(stored(dir, kAgent).find("old@example.org"), std::string::npos) << stored(dir, kAgent);
    // A later start copies nothing, even from a changed older domain.
    velmora_test::writeFile(dir.file("com.kestrunelabs.VLAgent.plist"), plist("<key>monitorFrag</key><true/>"));
    velmora_test::writeFile(dir.file("com.kestrunelabs.Velmora2.plist"), plist("<key>x</key><true/>"));
    auto domains = restart(dir);
    const auto second = vigilor::VLRegisterAgentDefaults(domains, "");
    EXPECT_FALSE(second.migratedOlderAgent);
    EXPECT_TRUE(second.mainDomainExisted);
    // The older domain now says true, and so does the fallback. False can only be the value saved
    // by the first start.
    EXPECT_FALSE(domains.agent->boolForKey("monitorFrag", true));
}

TEST(AgentDefaults, ANewBundleVersionRemovesTheStoredBackgroundMonitorOnceAndIsRecorded)
{
    struct Case {
        const char* storedVersion; // nullptr: no "LBBV"
        const char* version;
        bool removed;
        const char* after; // "LBBV" afterwards, nullptr: none
    };
    // A non-empty version that differs from the stored one, or finds none stored, counts as new:
    // 5.0 to 5.1 removes BackgroundMonitor and records 5.1. The same version changes nothing. An
    // empty version also changes nothing, so a stored 5.0 stays and a missing one is not created.
    for (const Case& c : std::vector<Case>{{nullptr, "5.1", true, "5.1"},
                                           {"5.0", "5.1", true, "5.1"},
                                           {"5.1", "5.1", false, "5.1"},
                                           {"5.0", "", false, "5.0"},
                                           {nullptr, "", false, nullptr}}) {
        SCOPED_TRACE(std::string(c.storedVersion ? c.storedVersion : "none") + " -> " + c.version);
        velmora_test::ScratchDir dir("agent-defaults");
        // BackgroundMonitor is stored as false, so the test depends on whether the key is in the
        // file and not on its value.
        std::string body = "<key>BackgroundMonitor</key><false/><key>migratedPre420Defaults</key><true/>";
        if (c.storedVersion) body += "<key>LBBV</key><string>" + std::string(c.storedVersion) + "</string>";
        velmora_test::writeFile(dir.file(std::string(kAgent) + ".plist"), plist(body));
        auto domains = restart(dir);
        const auto registered = vigilor::VLRegisterAgentDefaults(domains, c.version);
        EXPECT_EQ(registered.newBundleVersion, c.removed);
        ASSERT_TRUE(domains.agent->synchronize());
        const std::string file = stored(dir, kAgent);
        // Compares two truth values, so it fails both when the key survives a new version and when
        // it disappears without one.
        EXPECT_EQ(file.find("BackgroundMonitor") == std::string::npos, c.removed) << file;
        if (c.after)
            EXPECT_NE(file.find("<string>" + std::string(c.after) + "</string>"), std::string::npos) << file;
        else
            EXPECT_EQ(file.find("LBBV"), std::string::npos) << file;
    }
}

TEST(AgentDefaults, TheLiteAgentsDomainIsMergedOnceAndOnlyWhenItExists)
{
    velmora_test::ScratchDir dir("agent-defaults");
    auto domains = restart(dir);
    // With no lite domain the call must return false and leave no mark. A mark set now would block
    // the merge once the file appears, which is the next step.
    EXPECT_FALSE(vigilor::VLMigrateLiteAgentDomain(domains));
    EXPECT_FALSE(domains.agent->boolForKey("LitePrefsMigrated", false)) << "nothing is marked without the domain";

    velmora_test::writeFile(dir.file("com.kestrunelabs.VLLEAgent.plist"),
                            plist("<key>monitorVolumes</key><false/><key>fragWarningThreshold</key><integer>40</integer>"));
    // New domain objects are needed to read the file that was just written.
    domains = restart(dir);
    EXPECT_TRUE(vigilor::VLMigrateLiteAgentDomain(domains));
    // No synchronize() comes before this read, so the merge itself must have written its mark and
    // the copied values to disk.
    const std::string file = stored(dir, kAgent);
    EXPECT_NE(file.find("<key>LitePrefsMigrated</key>"), std::string::npos) << file;
    EXPECT_NE(file.find("<integer>40</integer>"), std::string::npos) << file;

    velmora_test::writeFile(dir.file("com.kestrunelabs.VLLEAgent.plist"),
                            plist("<key>fragWarningThreshold</key><integer>77</integer>"));
    domains = restart(dir);
    EXPECT_FALSE(vigilor::VLMigrateLiteAgentDomain(domains));
    // Defaults were never registered in this test, so 40 can only be the merged value. 77 would
    // mean a second merge, and 0 that the value was lost.
    EXPECT_EQ(domains.agent->integerForKey("fragWarningThreshold", 0), 40);
}

} // namespace
