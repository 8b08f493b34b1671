// The update delegate's rules: which stage's feed an installation reads,
// which feed items may be installed, and which one is offered.
#include "app/updater_delegate.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/version_numbers.h"
#include "platform/foundation/user_defaults.h"
#include "testing/scratch_dir.h"

namespace {

using velmora::VLUpdaterDelegate;
using velmora_test::ScratchDir;

// The staged addresses are built on this base, so stage 3 gives a feed under
// /resources/vl/6/cast/3/.
constexpr char kBase[] = "https://updates.example.org";

// Runs the real delegate on a defaults domain in a scratch folder. Tests steer it through
// defaults, seed and the setters for the stages, and read back the defaults and the opened
// addresses.
class UpdaterDelegate : public ::testing::Test {
protected:
    // The running system's major version sits in the top byte, so 12u << 24 stands for 12.0.
    std::shared_ptr<VLUpdaterDelegate> make(ns::Dict info = {}, std::uint32_t running = 12u << 24)
    {
        VLUpdaterDelegate::Environment environment;
        environment.defaults = defaults;
        environment.info = std::move(info);
        environment.serviceBase = [] { return std::string(kBase); };
        // The identifier that installed() gives leads to the same defaults object as the
        // delegate's own, so a skipped version set there is found by either way. Other identifiers
        // get null.
        environment.domainNamed = [this](const std::string& identifier) {
            return identifier == "com.kestrunelabs.Velmora2" ? defaults : nullptr;
        };
        // running is copied because it is a parameter that ends with make(), while the seed is
        // read through this, so a test can change it after the delegate is made.
        environment.runningSystemVersion = [running] { return running; };
        environment.openURL = [this](const std::string& url) { opened.push_back(url); };
        environment.randomSeed = [this] { return seed; };
        return VLUpdaterDelegate::create(std::move(environment));
    }

    // The defaults give an item with a valid date and no minimum system, so a test case need name
    // only the rule it is about.
    static KTAppcastItem item(std::string version, std::string date = "Tue, 05 Mar 2024 10:00:00 +0000",
                              std::string minimum = {})
    {
        KTAppcastItem i;
        i.title = "Velmora " + version;
        i.versionString = std::move(version);
        i.dateString = std::move(date);
        i.minimumSystemVersion = std::move(minimum);
        i.fileURL = "https://updates.example.org/Velmora.tar.gz";
        return i;
    }

    // The short version matters only when no item fits: its major part is what the empty item then
    // displays.
    static ns::Dict installed(const std::string& version, const std::string& shortVersion = "1.0.1")
    {
        return ns::Dict{{"CFBundleVersion", version},
                        {"CFBundleShortVersionString", shortVersion},
                        {"CFBundleIdentifier", "com.kestrunelabs.Velmora2"}};
    }

    ScratchDir dir{"updater-delegate"};
    // Must stay below dir, whose path it uses: members are initialised in the order they are
    // declared.
    std::shared_ptr<ns::UserDefaults> defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
    std::vector<std::string> opened;
    std::uint32_t seed = 12345;
};

TEST_F(UpdaterDelegate, TheStageComesFromBetaThenBuildThenTheKeptDrawThenFour)
{
    // The rows also fill in sources of lower rank. The row "beta" has 9, 7, 2 and a list, and must
    // give 9. A beta channel without a stage gives 0 and does not fall through to the build's 7.
    struct Case {
        const char* name;
        bool beta;
        std::optional<std::int64_t> betaStage, buildStage, kept;
        std::optional<std::vector<std::int64_t>> stages;
        std::int64_t expected;
    } cases[] = {
        {"beta without a beta stage", true, std::nullopt, 7, 2, std::vector<std::int64_t>{1, 2}, 0},
        {"beta", true, 9, 7, 2, std::vector<std::int64_t>{1, 2}, 9},
        {"build stage", false, 9, 7, 2, std::vector<std::int64_t>{1, 2}, 7},
        {"kept stage", false, 9, std::nullopt, 2, std::vector<std::int64_t>{1, 3}, 2},
        {"nothing at all", false, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 4},
        {"an empty list", false, std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{}, 4},
        {"one stage drawn", false, std::nullopt, std::nullopt, std::nullopt, std::vector<std::int64_t>{6}, 6},
    };
    for (const auto& c : cases) {
        // The rows share one domain. Without this, the 2 kept by the fourth row would still be
        // there for "nothing at all", which would then give 2 instead of 4.
        defaults->removeObjectForKey(velmora::kVLAppcastStageKey);
        defaults->setObject(velmora::kVLBetaUpdateChannelKey, ns::Value(c.beta));
        if (c.kept) defaults->setObject(velmora::kVLAppcastStageKey, ns::Value(*c.kept));
        auto delegate = make();
        delegate->setBetaStage(c.betaStage);
        delegate->setBuildStage(c.buildStage);
        delegate->setFeedStages(c.stages);
        EXPECT_EQ(delegate->VLCurrentAppcastStage(), c.expected) << c.name;
    }
}

TEST_F(UpdaterDelegate, AStageIsDrawnOnceAndKeptUntilTheNextUpdateRelaunch)
{
    auto delegate = make();
    const std::vector<std::int64_t> stages{11, 12, 13, 14, 15};
    delegate->setFeedStages(stages);
    const std::int64_t first = delegate->VLCurrentAppcastStage();
    EXPECT_NE(std::find(stages.begin(), stages.end(), first), stages.end());
    EXPECT_EQ(defaults->objectForKey(velmora::kVLAppcastStageKey).int64(), first);
    // Another seed does not move a kept stage…
    seed = 987654321;
    EXPECT_EQ(delegate->VLCurrentAppcastStage(), first);
    // …but the relaunch after an update draws again, with the seed of then.
    std::set<std::int64_t> drawn;
    // The seeds are fixed, so the draws are the same on each run and the check that all five
    // stages turn up cannot fail by chance.
    for (std::uint32_t s = 1; s < 200; ++s) {
        seed = s * 7919;
        auto updater = KTUpdater::create({});
        delegate->updaterWillRelaunchApplication(*updater);
        // Read straight from the defaults, with no call for the current stage in between: the
        // relaunch itself must store the new draw.
        const auto kept = defaults->objectForKey(velmora::kVLAppcastStageKey).int64();
        ASSERT_TRUE(kept);
        // drawIndex gives a place in the list, not a stage: index 0 means stage 11 and index 4
        // means stage 15.
        EXPECT_EQ(*kept, stages[VLUpdaterDelegate::drawIndex(seed, stages.size())]);
        drawn.insert(*kept);
    }
    EXPECT_EQ(drawn.size(), stages.size()) << "every published stage is drawn for some installation";
}

TEST_F(UpdaterDelegate, ANonNumberKeptStageGivesFourAndStaysAsItIs)
{
    // A value of the wrong type still counts as present. It is not replaced by a draw from 1 and
    // 2, and the stage falls back to 4 without touching what is stored.
    defaults->setObject(velmora::kVLAppcastStageKey, ns::Value("three"));
    auto delegate = make();
    delegate->setFeedStages(std::vector<std::int64_t>{1, 2});
    EXPECT_EQ(delegate->VLCurrentAppcastStage(), 4);
    EXPECT_EQ(defaults->objectForKey(velmora::kVLAppcastStageKey).string(), "three");
}

TEST_F(UpdaterDelegate, FeedAndReleaseNotesFollowTheStageUnlessTheBundleFixesThem)
{
    // A kept stage is enough to settle the addresses below, with no list of stages set.
    defaults->setObject(velmora::kVLAppcastStageKey, ns::Value(std::int64_t(3)));
    auto staged = make();
    EXPECT_EQ(staged->feedURLString(), "https://updates.example.org/resources/vl/6/cast/3/feed.rss");
    staged->VLShowReleaseNotes();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], "https://updates.example.org/resources/vl/6/cast/3/release_notes.html");

    // The two keys work apart: fixing the feed leaves the release notes on the kept stage's
    // address.
    auto fixedFeed = make(ns::Dict{{velmora::kVLFeedURLKey, "https://fixed.example.org/feed.rss"}});
    EXPECT_EQ(fixedFeed->feedURLString(), "https://fixed.example.org/feed.rss");
    EXPECT_EQ(fixedFeed->releaseNotesURLString(), "https://updates.example.org/resources/vl/6/cast/3/release_notes.html");

    auto both = make(ns::Dict{{velmora::kVLFeedURLKey, "https://fixed.example.org/feed.rss"},
                              {velmora::kVLReleaseNotesURLKey, "https://fixed.example.org/notes.html"}});
    EXPECT_EQ(both->releaseNotesURLString(), "https://fixed.example.org/notes.html");
}

TEST_F(UpdaterDelegate, AnItemIsValidOnlyWhenNewerNotSkippedDatedAndForThisSystem)
{
    // This version is newer than the installed 1000.00.01, so its row can fail only because it is
    // skipped.
    defaults->setObject(KTUpdater::kSkippedVersionKey, ns::Value("1100.00.01"));
    auto delegate = make({}, 12u << 24);
    const auto bundle = installed("1000.00.01");
    // Versions compare by number: as text, 900 would rank above 1000. The minimum system may equal
    // the running one, so 12.0 passes on 12 and 13 does not. An empty date rules an item out, but
    // one that does not parse lets it through.
    struct Case {
        const char* name;
        KTAppcastItem item;
        bool valid;
    } cases[] = {
        {"newer", item("1200.00.01"), true},
        {"newer, for system 11", item("1200.00.01", "Tue, 05 Mar 2024 10:00:00 +0000", "11"), true},
        {"newer, for system 12.0", item("1200.00.01", "Tue, 05 Mar 2024 10:00:00 +0000", "12.0"), true},
        {"newer, for system 13", item("1200.00.01", "Tue, 05 Mar 2024 10:00:00 +0000", "13"), false},
        {"the installed version", item("1000.00.01"), false},
        {"older", item("900.00.01"), false},
        {"older without minimum system", item("999"), false},
        {"the skipped version", item("1100.00.01"), false},
        {"no date", item("1200.00.01", ""), false},
        {"dated 1990", item("1200.00.01", "Mon, 01 Jan 1990 00:00:00 +0000"), false},
        {"a date that does not parse", item("1200.00.01", "yesterday"), true},
    };
    for (const auto& c : cases) EXPECT_EQ(delegate->isAppcastItemValid(c.item, bundle), c.valid) << c.name;
}

TEST_F(UpdaterDelegate, TheBestItemIsTheHighestValidVersionElseAnEmptyItemOfTheMajorVersion)
{
    auto delegate = make();
    KTAppcast appcast;
    // The items are out of order on purpose. The highest number needs a newer system and the last
    // one is older than the installed version, so 1200 must win by version and not by its place.
    appcast.items = {item("1100.00.01"), item("1300.00.01", "Tue, 05 Mar 2024 10:00:00 +0000", "99"),
                     item("1200.00.01"), item("900")};
    auto best = delegate->bestItem(appcast, installed("1000.00.01"));
    ASSERT_TRUE(best);
    EXPECT_EQ(best->versionString, "1200.00.01"); // 1300 needs system 99

    // With 1400 installed no item is newer. The feed does have items, so the answer is an empty
    // item showing "1", the major part of 1.0.1, and not a null result.
    auto none = delegate->bestItem(appcast, installed("1400.00.01", "1.0.1"));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->isEmpty());
    EXPECT_EQ(none->displayVersionString, "1");

    // A feed without items gives no item at all, unlike a feed whose items are all ruled out.
    EXPECT_FALSE(delegate->bestItem(KTAppcast{}, installed("1000.00.01")));
}

TEST_F(UpdaterDelegate, TheDelegateFiresTheEventHookWithItsCodes)
{
    std::vector<int> codes;
    // The hook is set by a free function, not on a delegate, and it holds a reference to codes, so
    // it must be cleared before this test returns.
    velmora::VLSetUpdateEventHook([&](int code) { codes.push_back(code); });
    auto delegate = make();
    auto updater = KTUpdater::create({});
    EXPECT_TRUE(delegate->updaterShouldPromptForPermissionToCheckForUpdates(*updater));
    delegate->didFindValidUpdate(*updater, item("1200"));
    delegate->updaterDidNotFindUpdate(*updater);
    delegate->willInstallUpdate(*updater, item("1200"));
    // Clears the hook. The call after it must run without one and add no second 3 to the list.
    velmora::VLSetUpdateEventHook({});
    delegate->updaterDidNotFindUpdate(*updater);
    // In the order of the calls: 0 for the permission prompt, 2 for a found update, 3 for none
    // found, 4 for the install.
    EXPECT_EQ(codes, (std::vector<int>{0, 2, 3, 4}));
}

TEST(UpdaterStageDraw, TheIndexStaysInRangeAndFollowsTheSeed)
{
    for (std::size_t count : {1u, 2u, 3u, 10u}) {
        std::set<std::size_t> seen;
        // The seeds include both ends of the unsigned 32-bit range and the values around
        // 2147483647, where a signed conversion or the generator's own reduction could push an
        // index out of range.
        for (std::uint32_t seed : {0u, 1u, 2u, 2147483647u, 2147483648u, 4294967295u, 48271u, 99991u}) {
            const auto index = VLUpdaterDelegate::drawIndex(seed, count);
            EXPECT_LT(index, count);
            EXPECT_EQ(index, VLUpdaterDelegate::drawIndex(seed, count)) << "the same seed draws the same stage";
            seen.insert(index);
        }
        // With a single stage the seed has no say: index 0 is the only one in range.
        if (count == 1) { EXPECT_EQ(seen, std::set<std::size_t>{0}); }
    }
    // A seed of 0 and the modulus itself both start the generator at 1.
    EXPECT_EQ(VLUpdaterDelegate::drawIndex(0, 10), VLUpdaterDelegate::drawIndex(1, 10));
    // 2147483647 modulo itself is 0, so it has to draw the same index as the seed 0 above.
    EXPECT_EQ(VLUpdaterDelegate::drawIndex(2147483647u, 10), VLUpdaterDelegate::drawIndex(1, 10));
}

} // namespace
