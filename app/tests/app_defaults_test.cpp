// The application's defaults at start: the registration table, the keys
// reset at every start, the monitor options from the agent's domains, the
// older application domain's merge, and the blink notice's name. The
// domains are files of the test's own, written and read back with
// plistutil where the file itself is the point.
#include "app/app_defaults.h"

#include <gtest/gtest.h>

#include <cstdio>

#include "platform/foundation/plist.h"
#include "platform/foundation/user_defaults.h"
#include "search/search_options_controller.h"
#include "testing/command.h"
#include "testing/scratch_dir.h"

namespace {

using velmora::DefaultsDomains;

// Gives each test a scratch folder of its own. Every call of domains() opens the same folder anew,
// which is how a test plays a later start of the program. The tests write a domain's file before
// they open the domains that are to see it.
class AppDefaults : public ::testing::Test {
protected:
    // A domain's file as another program writes it (an XML list, which the
    // defaults read as they read their own).
    void writeDomain(const std::string& domain, const ns::Dict& values)
    {
        // The file is named after the domain, which is how the domains opened on this folder find
        // it. A failed assertion leaves only this helper, and the calling test runs on, already
        // marked as failed.
        ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(values), dir_.file(domain + ".plist"),
                                                ns::PropertyListFormat::XML));
    }
    DefaultsDomains domains() { return DefaultsDomains::inFolder(dir_.path()); }

    velmora_test::ScratchDir dir_{"app-defaults"};
};

TEST_F(AppDefaults, TheTableRegistersEveryKeyWithItsTypeAndValue)
{
    auto d = domains();
    // The folder is still empty, so no user setting can hide a registered value in the checks
    // below.
    const auto registered = velmora::VLRegisterApplicationDefaults(d, "1000.00.01");
    struct Case {
        const char* key;
        ns::Value value;
    };
    const Case cases[] = {
        {"AllowSystemFiles", false},        {"EnableExpertTools", false},
        {"log_level", 0},                   {"AIWARN", true},
        {"BadBlockThreshold", 10},          {"EmailTo", ns::Array{}},
        {"monitorSystemIdlePeriod", 309},   {"KTShowAVInstalledWarning", true},
        {"BackgroundMonitor", true},        {"QNLargeFileThreshold", 10},
        {"QNCacheFileLastAccessedThreshold", 14}, {"QNKeep32Bit", true},
        {"fragWarningThreshold", 25},       {"SuppressNonUserDrives", true},
        // Nothing is sent before the user opts in.
        {"AAEnabled", false},               {"KTPromoIgnoreAll", false},
        {"DoNotConfirmOperations", false},  {"monitorIgnoreReadOnly", false},
        {"monitorFrag", true},              {"monitorPreventDiskSleep", false},
        {"monitorRunningAppSuspend", ns::Array{}},
        {"DC484EAD21747D21133DE6277B468019", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // The first check looks at the registration that was handed back, the second at what a
        // reader of the application's defaults gets. A key that is registered but hidden by
        // another stored value would pass the first and fail the second.
        EXPECT_EQ(registered.registration.get(c.key), c.value);
        EXPECT_EQ(d.application->objectForKey(c.key), c.value);
    }
    // The search options' defaults are the search options controller's own,
    // the languages to keep taken from the user's preferred languages.
    for (const auto& [key, value] : QNSearchOptionsController::defaults()) {
        SCOPED_TRACE(key);
        EXPECT_EQ(registered.registration.get(key), value);
    }
    EXPECT_EQ(registered.registration.get("QNSkippedLocalizations"),
              QNSearchOptionsController::defaults().get("QNSkippedLocalizations"));
    // The fifteen monitor options, in their order.
    const auto keys = d.application->arrayForKey("monitorOptionKeys");
    // These two stop the test before the fixed positions below are read from a missing or shorter
    // list.
    ASSERT_TRUE(keys);
    ASSERT_EQ(keys->size(), 15u);
    // Positions 0, 7 and 14 are the first, the middle and the last of the fifteen. An option put
    // in before the middle, with another dropped at the end, would keep the count but move
    // monitorRunningAppSuspend from 7 to 8.
    EXPECT_EQ((*keys)[0].stringValue(), "monitorAlertNotifications");
    EXPECT_EQ((*keys)[7].stringValue(), "monitorRunningAppSuspend");
    EXPECT_EQ((*keys)[14].stringValue(), "monitorMoveMalwareToTrash");
    // "LBBV" is stored, not registered.
    EXPECT_FALSE(registered.registration.contains("LBBV"));
    // The table keeps its order and names each key once.
    std::set<std::string> seen;
    // insert() reports false for a key already seen, so a repeated key fails here with its name.
    for (const auto& [key, value] : velmora::VLApplicationDefaultsTable()) EXPECT_TRUE(seen.insert(key).second) << key;
    EXPECT_EQ(velmora::VLApplicationDefaultsTable().front().first, "AllowSystemFiles");
}

TEST_F(AppDefaults, EveryStartResetsTheKeysItMustAndKeepsTheUsersBackgroundMonitor)
{
    // The stored values are chosen to differ from what a reset leaves: log_level 15 must become 0,
    // and the list of one option must become fifteen. BackgroundMonitor and EnableExpertTools hold
    // the opposite of their registered values, so reading them back unchanged proves that the
    // user's own value was kept.
    writeDomain(velmora::kVLApplicationDomain, ns::Dict{{"AllowSystemFiles", true},
                                                        {"UseAnimatedMenu", true},
                                                        {"log_level", 15},
                                                        {"monitorOptionKeys", ns::Array{"x"}},
                                                        {"BackgroundMonitor", false},
                                                        {"LBBV", "999"},
                                                        {"EnableExpertTools", true}});
    auto d = domains();
    const auto registered = velmora::VLRegisterApplicationDefaults(d, "1000.00.01");
    EXPECT_TRUE(registered.domainExisted);
    // The stored "999" differs from the version passed in, which is what makes this start a new
    // version.
    EXPECT_TRUE(registered.newBundleVersion);
    // The fallback is the opposite of the expected value here, as is the -1 for log_level, so a
    // key that is found nowhere fails instead of passing by chance.
    EXPECT_FALSE(d.application->boolForKey("AllowSystemFiles", true));
    EXPECT_FALSE(d.application->boolForKey("UseAnimatedMenu", true));
    EXPECT_EQ(d.application->integerForKey("log_level", -1), 0);
    EXPECT_EQ(d.application->arrayForKey("monitorOptionKeys")->size(), 15u);
    // A new version leaves the user's choice alone.
    EXPECT_FALSE(d.application->boolForKey("BackgroundMonitor", true));
    EXPECT_EQ(d.application->stringForKey("LBBV"), "1000.00.01");
    EXPECT_TRUE(d.application->boolForKey("EnableExpertTools", false)) << "other settings stay";
    // plistutil reads the file and not this object, so pending changes have to be on disk first.
    ASSERT_TRUE(d.application->synchronize());
    const std::string file = velmora_test::command_output("plistutil -f xml -i '" + dir_.file("com.kestrunelabs.Velmora2.plist") + "' -o -");
    EXPECT_NE(file.find("<key>LBBV</key>"), std::string::npos) << file;
    // The key is gone from the file although it reads as false above: the reset removes the stored
    // true, and the registered false shows through.
    EXPECT_EQ(file.find("<key>AllowSystemFiles</key>"), std::string::npos) << file;

    // The same version again is no news.
    auto again = domains();
    // The first start stored "1000.00.01" under LBBV, and this second set of domains reads it from
    // the same folder, so the versions are equal.
    EXPECT_FALSE(velmora::VLRegisterApplicationDefaults(again, "1000.00.01").newBundleVersion);
}

TEST_F(AppDefaults, AFirstStartKnowsItsDomainDidNotExist)
{
    auto d = domains();
    // Registration stores LBBV in this very domain, so the answer must describe the state before
    // that write.
    EXPECT_FALSE(velmora::VLRegisterApplicationDefaults(d, "1").domainExisted);
}

TEST_F(AppDefaults, MonitorOptionsComeFromTheAgentOnceItHasMigratedElseFromItsOlderDomain)
{
    struct Case {
        const char* name;
        std::optional<ns::Dict> agent;
        std::optional<ns::Dict> olderAgent;
        // The two flags are the values expected after registration, not values written to a file.
        bool monitorFrag;
        bool monitorPrefs;
    };
    // In the first case the agent has the migration key, so its monitorFrag false counts and the
    // older domain's monitorPrefs false does not, which leaves true. In the second the key is
    // missing, so the roles swap: monitorFrag stays true and monitorPrefs becomes false. The last
    // case shows that the key's presence decides, since a stored false still selects the agent's
    // domain.
    const Case cases[] = {
        {"agent migrated", ns::Dict{{"migratedPre420Defaults", true}, {"monitorFrag", false}},
         ns::Dict{{"monitorPrefs", false}}, false, true},
        {"agent not migrated", ns::Dict{{"monitorFrag", false}}, ns::Dict{{"monitorPrefs", false}}, true, false},
        {"neither domain", std::nullopt, std::nullopt, true, true},
        {"agent migrated, said NO", ns::Dict{{"migratedPre420Defaults", false}, {"monitorFrag", false}},
         std::nullopt, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A folder for each case keeps one case's agent files from being found by the next; a
        // domain given as nullopt then has no file at all.
        velmora_test::ScratchDir dir("agent-domains");
        if (c.agent) {
            ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(*c.agent), dir.file("com.kestrunelabs.Velmora2.Vigilor.plist"),
                                                    ns::PropertyListFormat::Binary));
        }
        if (c.olderAgent) {
            ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(*c.olderAgent), dir.file("com.kestrunelabs.VLAgent.plist"),
                                                    ns::PropertyListFormat::Binary));
        }
        // The application's own value never counts.
        ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(ns::Dict{{"monitorFrag", true}, {"monitorPrefs", true}}),
                                                dir.file("com.kestrunelabs.Velmora2.plist"),
                                                ns::PropertyListFormat::Binary));
        auto d = DefaultsDomains::inFolder(dir.path());
        velmora::VLRegisterApplicationDefaults(d, "1");
        // The fallback is the negated expectation, so a missing key cannot pass.
        EXPECT_EQ(d.application->boolForKey("monitorFrag", !c.monitorFrag), c.monitorFrag);
        EXPECT_EQ(d.application->boolForKey("monitorPrefs", !c.monitorPrefs), c.monitorPrefs);
        // A stored value would win over a registered one, so the application's own monitorFrag has
        // to leave its domain. In the first case it was stored as true, and only its removal lets
        // the agent's false be read.
        EXPECT_FALSE(d.application->persistentDomain().contains("monitorFrag"));
    }
}

TEST_F(AppDefaults, TheOlderApplicationDomainIsMergedOnceAndOnlyWhenItExists)
{
    auto d = domains();
    EXPECT_FALSE(velmora::VLMigrateOlderApplicationDomain(d)) << "no older domain";
    // A start that finds no older domain must not set the mark, or an older domain that turns up
    // later, as it does next, would be passed over.
    EXPECT_FALSE(d.application->boolForKey("PrefsMigrated", false));
    writeDomain(velmora::kVLOlderApplicationDomain, ns::Dict{{"EmailTo", ns::Array{"a@example.org"}}, {"x", 1}});
    auto later = domains();
    EXPECT_TRUE(velmora::VLMigrateOlderApplicationDomain(later));
    // Written to the file at once.
    const std::string file =
        velmora_test::command_output("plistutil -f xml -i '" + dir_.file("com.kestrunelabs.Velmora2.plist") + "' -o -");
    // The test makes no synchronize() call before reading the file, so the migration has to write
    // it itself. The mark and the merged values are both looked for, as the mark alone would block
    // any later merge.
    EXPECT_NE(file.find("<key>PrefsMigrated</key>"), std::string::npos) << file;
    EXPECT_NE(file.find("a@example.org"), std::string::npos) << file;
    // The older domain changes later: nothing is taken again.
    writeDomain(velmora::kVLOlderApplicationDomain, ns::Dict{{"x", 2}});
    auto third = domains();
    // These domains are opened afresh, so the refusal rests on the mark saved in the file and not
    // on anything held in memory.
    EXPECT_FALSE(velmora::VLMigrateOlderApplicationDomain(third));
    // The value 1 comes from the first merge; a second one would have brought the 2.
    EXPECT_EQ(third.application->integerForKey("x"), 1);
}

}  // namespace
