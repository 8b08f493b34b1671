// The search options: the architecture rule, the languages kept and their
// check boxes, the display texts and sentences, and the defaults the
// application registers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/foundation/user_defaults.h"
#include "search/search_options_controller.h"
#include "testing/scratch_dir.h"

namespace {

using Langs = std::vector<std::string>;

struct OptionsFixture {
    velmora_test::ScratchDir dir{"search-options"};
    std::shared_ptr<ns::UserDefaults> defaults = ns::UserDefaults::create("test.search.options", dir.path());

    explicit OptionsFixture(const Langs& preferred = {"en", "fr", "de"})
    {
        defaults->registerDefaults(QNSearchOptionsController::defaults(preferred));
    }
    std::shared_ptr<QNSearchOptionsController> make(const Langs& preferred = {"en", "fr", "de"})
    {
        return QNSearchOptionsController::initWithSearchControllers({}, "QNSearchOptions", defaults, preferred);
    }
    Langs stored() const
    {
        Langs out;
        for (const auto& v : defaults->arrayForKey(QNSkippedLocalizationsKey).value_or(ns::Array{})) out.push_back(v.stringValue());
        return out;
    }
};

TEST(SearchOptions, OneOfTheTwoArchitectureOptionsAlwaysStaysOn)
{
    struct Case {
        bool start64, start32;
        const char* turnedOff;
        bool want64, want32;
    } cases[] = {
        {false, true, QNKeep32BitKey, true, false},  // 32 off while 64 off: 64 comes back on
        {true, false, QNKeep64BitKey, false, true},  // 64 off while 32 off: 32 comes back on
        {true, true, QNKeep32BitKey, true, false},   // the other still on: nothing else changes
        {true, true, QNKeep64BitKey, false, true},
    };
    for (const auto& c : cases) {
        OptionsFixture f;
        f.defaults->setObject(QNKeep64BitKey, c.start64);
        f.defaults->setObject(QNKeep32BitKey, c.start32);
        auto options = f.make();
        std::vector<std::string> told;
        options->setDisplayTextObserver([&](const std::string& key) { told.push_back(key); });
        f.defaults->setObject(c.turnedOff, false);
        EXPECT_EQ(f.defaults->boolForKey(QNKeep64BitKey), c.want64) << c.turnedOff;
        EXPECT_EQ(f.defaults->boolForKey(QNKeep32BitKey), c.want32) << c.turnedOff;
        EXPECT_FALSE(told.empty());
    }
}

TEST(SearchOptions, TheFirstLanguageIsAlwaysKeptAndCannotBeUnticked)
{
    OptionsFixture f;
    auto options = f.make();
    EXPECT_EQ(options->keepList(), (Langs{"en", "fr"}));
    const auto& l = options->localizations();
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].name, "English");
    EXPECT_EQ(l[1].name, "French");
    EXPECT_EQ(l[2].name, "German");
    struct Want {
        bool enabled, uienabled;
    };
    auto check = [&](const std::vector<Want>& want, const char* when) {
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(options->localizations()[i].enabled, want[i].enabled) << when << " " << i;
            EXPECT_EQ(options->localizations()[i].uienabled, want[i].uienabled) << when << " " << i;
        }
    };
    check({{true, false}, {true, true}, {false, true}}, "at creation");
    options->setLocalizationEnabled(1, false);
    EXPECT_EQ(options->keepList(), (Langs{"en"}));
    EXPECT_EQ(f.stored(), (Langs{"en"}));
    check({{true, false}, {false, true}, {false, true}}, "fr unticked");
    options->setLocalizationEnabled(2, true);
    EXPECT_EQ(f.stored(), (Langs{"en", "de"}));
    check({{true, false}, {false, true}, {true, true}}, "de ticked");
}

TEST(SearchOptions, AStoredKeepListWithoutTheFirstLanguageGetsIt)
{
    OptionsFixture f;
    f.defaults->setObject(QNSkippedLocalizationsKey, ns::Array{ns::Value("de")});
    auto options = f.make();
    EXPECT_EQ(options->keepList(), (Langs{"de", "en"}));
    EXPECT_TRUE(options->localizations()[0].enabled);
    EXPECT_FALSE(options->localizations()[1].enabled);
    EXPECT_TRUE(options->localizations()[2].enabled);
    // Two kept: the first can not be unticked, the others can.
    EXPECT_FALSE(options->localizations()[0].uienabled);
    EXPECT_TRUE(options->localizations()[2].uienabled);
}

TEST(SearchOptions, WithoutPreferredLanguagesThereAreNoEntries)
{
    OptionsFixture f(Langs{});
    auto options = f.make(Langs{});
    EXPECT_TRUE(options->localizations().empty());
    EXPECT_TRUE(options->keepList().empty());
    EXPECT_TRUE(QNSearchOptionsController::languages(Langs{}).empty());
    EXPECT_EQ(QNSearchOptionsController::languages(Langs{"xx-unknown"})[0].name, "xx-unknown");
}

TEST(SearchOptions, DisplayTextsFollowTheSettings)
{
    OptionsFixture f;
    auto options = f.make();
    EXPECT_EQ(options->largeFileThresholdStringValue(), "10 MB");
    EXPECT_EQ(options->duplicateFileThresholdStringValue(), "1 MB");
    EXPECT_EQ(options->largeFileLastAccessedThresholdStringValue(), "30 days");
    EXPECT_EQ(options->cacheFileLastAccessedThresholdStringValue(), "14 days");
    std::vector<std::string> told;
    options->setDisplayTextObserver([&](const std::string& key) { told.push_back(key); });
    struct Case {
        const char* key;
        int value;
        std::string (QNSearchOptionsController::*text)() const;
        const char* want;
    } cases[] = {
        {QNLargeFileLastAccessedThresholdKey, 1, &QNSearchOptionsController::largeFileLastAccessedThresholdStringValue, "1 day"},
        {QNLargeFileLastAccessedThresholdKey, 0, &QNSearchOptionsController::largeFileLastAccessedThresholdStringValue, "0 days"},
        {QNCacheFileLastAccessedThresholdKey, 1, &QNSearchOptionsController::cacheFileLastAccessedThresholdStringValue, "1 day"},
        {QNCacheFileLastAccessedThresholdKey, 2, &QNSearchOptionsController::cacheFileLastAccessedThresholdStringValue, "2 days"},
        {QNLargeFileThresholdKey, 250, &QNSearchOptionsController::largeFileThresholdStringValue, "250 MB"},
        {QNDuplicateFileThresholdKey, 7, &QNSearchOptionsController::duplicateFileThresholdStringValue, "7 MB"},
    };
    for (const auto& c : cases) {
        told.clear();
        f.defaults->setObject(c.key, c.value);
        EXPECT_EQ(((*options).*c.text)(), c.want) << c.key;
        EXPECT_EQ(told, (std::vector<std::string>{c.key}));
    }
    // A change of another key tells nobody.
    told.clear();
    f.defaults->setObject("SomethingElse", 3);
    EXPECT_TRUE(told.empty());
}

TEST(SearchOptions, EachKindOfSearchHasItsSentence)
{
    OptionsFixture f;
    auto options = f.make();
    EXPECT_EQ(options->descriptionForTag(0), "Find files larger than 10 MB and not accessed in the last 30 days.");
    EXPECT_EQ(options->descriptionForTag(1), "Find duplicate files larger than 1 MB and replace them with aliases.");
    f.defaults->setObject(QNDuplicateCreateAliasesKey, false);
    EXPECT_EQ(options->descriptionForTag(1), "Find duplicate files larger than 1 MB.");
    EXPECT_EQ(options->descriptionForTag(3), "Find cache and temporary items not accessed in the last 14 days.");
    EXPECT_NE(options->descriptionForTag(2)->find("not associated with any application"), std::string::npos);
    EXPECT_EQ(options->descriptionForTag(6), std::nullopt);
    EXPECT_EQ(options->descriptionForTag(-1), std::nullopt);

    const std::string opening = "Find localized resources for any language except ";
    struct Lang {
        Langs kept;
        std::string tail;
    } langs[] = {
        {{}, ""},
        {{"en"}, "English."},
        {{"en", "fr"}, "English and French."},
        {{"en", "fr", "de"}, "English, French, and German."},
        {{"en", "fr", "de", "zz"}, "English, French, German, and zz."},
    };
    for (const auto& c : langs) {
        ns::Array list;
        for (const auto& code : c.kept) list.push_back(ns::Value(code));
        f.defaults->setObject(QNSkippedLocalizationsKey, list);
        EXPECT_EQ(options->descriptionForTag(4), opening + c.tail);
    }

    struct Arch {
        bool keep64, keep32;
        const char* want;
    } archs[] = {
        {true, true, "Find applications that contain support for non-Intel processors."},
        {true, false, "Find applications that contain support for non-Intel or 32-bit Intel processors."},
        {false, true, "Find applications that contain support for non-Intel or 64-bit Intel processors."},
    };
    for (const auto& c : archs) {
        f.defaults->setObject(QNKeep32BitKey, true);
        f.defaults->setObject(QNKeep64BitKey, c.keep64);
        f.defaults->setObject(QNKeep32BitKey, c.keep32);
        EXPECT_EQ(options->descriptionForTag(5), c.want);
    }
}

TEST(SearchOptions, TheRegisteredDefaultsKeepTheFirstTwoLanguagesAndEnglish)
{
    struct Case {
        Langs preferred, keep;
    } cases[] = {
        {{"en", "fr", "de"}, {"en", "fr"}},
        {{"fr", "de", "en"}, {"fr", "de", "en"}},
        {{"fr", "en", "de"}, {"fr", "en"}},
        {{"de"}, {"de"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        const ns::Dict d = QNSearchOptionsController::defaults(c.preferred);
        Langs keep;
        for (const auto& v : *d.get(QNSkippedLocalizationsKey).arrayPtr()) keep.push_back(v.stringValue());
        EXPECT_EQ(keep, c.keep);
        EXPECT_EQ(d.get(QNLargeFileThresholdKey).int64Value(), 10);
        EXPECT_EQ(d.get(QNLargeFileLastAccessedThresholdKey).int64Value(), 30);
        EXPECT_EQ(d.get(QNCacheFileLastAccessedThresholdKey).int64Value(), 14);
        EXPECT_EQ(d.get(QNDuplicateFileThresholdKey).int64Value(), 1);
        EXPECT_TRUE(d.get(QNDuplicateCreateAliasesKey).boolValue());
        EXPECT_TRUE(d.get(QNKeep64BitKey).boolValue());
        EXPECT_TRUE(d.get(QNKeep32BitKey).boolValue());
        EXPECT_EQ(d.size(), 8u);
    }
}

} // namespace
