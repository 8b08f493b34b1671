#include "platform/foundation/bundle.h"

#include "platform/foundation/plist.h"
#include "platform/foundation/tests/foundation_test_support.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

using ns::Bundle;
using ns::Dict;
using ns::Value;
using ns::testing::ScopedEnvironment;

std::string stringsXml(std::initializer_list<std::pair<const char*, const char*>> entries) {
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    for (const auto& [key, value] : entries) {
        xml += std::string("\t<key>") + key + "</key>\n\t<string>" + value + "</string>\n";
    }
    return xml + "</dict>\n</plist>\n";
}

// Velmora.app as the build assembles it, with English, French and German
// strings; the German table is a binary list, the others XML.
class BundleTest : public ::testing::Test {
protected:
    void SetUp() override {
        app = dir.file("Velmora.app");
        const std::string contents = app + "/Contents";
        const std::string resources = contents + "/Resources";
        ns::testing::writeText(contents + "/Info.plist", stringsXml({{"CFBundleIdentifier", "com.kestrunelabs.Velmora2"},
                                                                     {"CFBundleName", "Velmora"},
                                                                     {"CFBundleExecutable", "Velmora"},
                                                                     {"CFBundleVersion", "1000.00.01"},
                                                                     {"CFBundleShortVersionString", "1.0.0"},
                                                                     {"KTBuildIdentifier", "1a2b3c4d"}}));
        ns::testing::writeText(contents + "/MacOS/Velmora", "#!/bin/sh\n");
        ns::testing::writeText(resources + "/BOM.plist", "<plist version=\"1.0\"><dict/></plist>");
        ns::testing::writeText(resources + "/Help/index.html", "<html/>");
        ns::testing::writeText(resources + "/en.lproj/Localizable.strings",
                               stringsXml({{"Cancel", "Cancel"},
                                           {"Only in English", "English text"},
                                           {"Uninstall failed because", "Uninstall failed because"}}));
        ns::testing::writeText(resources + "/en.lproj/Alerts.strings", stringsXml({{"Alert", "English alert"}}));
        ns::testing::writeText(resources + "/en.lproj/Welcome.rtf", "english");
        ns::testing::writeText(resources + "/fr.lproj/Localizable.strings",
                               stringsXml({{"Cancel", "Annuler"},
                                           {"Uninstall failed because", "La d\xc3\xa9sinstallation a \xc3\xa9"
                                                                        "chou\xc3\xa9 car"}}));
        ns::testing::writeText(resources + "/fr.lproj/InfoPlist.strings", stringsXml({{"CFBundleName", "Velmora FR"}}));
        ns::testing::writeText(resources + "/fr.lproj/Welcome.rtf", "french");
        ns::testing::writeText(resources + "/fr.lproj/Help/index.html", "<html lang=fr/>");
        std::filesystem::create_directories(resources + "/de.lproj");
        ASSERT_TRUE(ns::writePropertyListToFile(Dict{{"Cancel", "Abbrechen"}},
                                                resources + "/de.lproj/Localizable.strings",
                                                ns::PropertyListFormat::Binary));
        ns::testing::writeText(resources + "/not-a-localization/x", "x");
    }

    ns::testing::ScratchDir dir;
    std::string app;
};

TEST_F(BundleTest, InfoDictionaryAndPaths) {
    const auto bundle = Bundle::bundleWithPath(app + "/");
    ASSERT_TRUE(bundle);
    EXPECT_EQ(bundle->bundlePath(), app);
    EXPECT_EQ(bundle->contentsPath(), app + "/Contents");
    EXPECT_EQ(bundle->resourcePath(), app + "/Contents/Resources");
    EXPECT_EQ(bundle->executablePath(), app + "/Contents/MacOS/Velmora");
    EXPECT_EQ(bundle->bundleIdentifier(), "com.kestrunelabs.Velmora2");
    EXPECT_EQ(bundle->versionString(), "1000.00.01");
    EXPECT_EQ(bundle->shortVersionString(), "1.0.0");
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("KTBuildIdentifier"), Value("1a2b3c4d"));
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("KTBuildTimestamp"), Value());
    EXPECT_EQ(bundle->localizations(), (std::vector<std::string>{"de", "en", "fr"}));

    // The localised Info.plist value never replaces the plain one.
    ScopedEnvironment env{{"LANGUAGE", nullptr}, {"LC_ALL", "fr_FR.UTF-8"}};
    EXPECT_EQ(bundle->objectForInfoDictionaryKey("CFBundleName"), Value("Velmora"));
    EXPECT_EQ(bundle->localizedInfoDictionary().string("CFBundleName"), "Velmora FR");
    EXPECT_EQ(bundle->localizedInfoDictionary().string("CFBundleVersion"), "1000.00.01");
}

TEST_F(BundleTest, ResourcesAreFoundGlobalFirstThenByLanguage) {
    const auto bundle = Bundle::bundleWithPath(app);
    ASSERT_TRUE(bundle);
    const std::string res = app + "/Contents/Resources";
    struct Case {
        const char* lang;
        const char* name;
        const char* type;
        const char* subdirectory;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"fr_FR.UTF-8", "BOM", "plist", "", res + "/BOM.plist"},
        {"fr_FR.UTF-8", "BOM", ".plist", "", res + "/BOM.plist"},
        {"fr_FR.UTF-8", "BOM.plist", "", "", res + "/BOM.plist"},
        {"fr_FR.UTF-8", "Welcome", "rtf", "", res + "/fr.lproj/Welcome.rtf"},
        {"de_DE.UTF-8", "Welcome", "rtf", "", res + "/en.lproj/Welcome.rtf"}, // no German copy
        {"C", "Welcome", "rtf", "", res + "/en.lproj/Welcome.rtf"},
        {"fr_FR.UTF-8", "index", "html", "Help", res + "/Help/index.html"},
        {"fr_FR.UTF-8", "Missing", "rtf", "", std::nullopt},
        {"fr_FR.UTF-8", "Help", "", "", std::nullopt}, // a folder is no resource
        {"fr_FR.UTF-8", "", "rtf", "", std::nullopt},
    };
    for (const Case& c : cases) {
        ScopedEnvironment env{{"LANGUAGE", nullptr}, {"LC_ALL", c.lang}};
        EXPECT_EQ(bundle->pathForResource(c.name, c.type, c.subdirectory), c.expected)
            << c.lang << " " << c.name << "." << c.type;
    }
}

TEST_F(BundleTest, LocalizedStringsFallBackToEnglishThenToTheKey) {
    const auto bundle = Bundle::bundleWithPath(app);
    ASSERT_TRUE(bundle);
    struct Case {
        const char* language; // LANGUAGE
        const char* locale;   // LC_ALL
        const char* key;
        const char* value;
        const char* table;
        std::string expected;
    };
    const Case cases[] = {
        {nullptr, "fr_FR.UTF-8", "Cancel", "", "", "Annuler"},
        {nullptr, "fr_CA", "Cancel", "", "", "Annuler"}, // fr_CA has no folder: fr
        {nullptr, "fr", "Only in English", "", "", "English text"},
        {nullptr, "de_DE.UTF-8", "Cancel", "", "", "Abbrechen"}, // binary table
        {nullptr, "C", "Cancel", "", "", "Cancel"},
        {nullptr, "ja_JP.UTF-8", "Uninstall failed because", "", "", "Uninstall failed because"},
        {"de:fr", "en_US.UTF-8", "Uninstall failed because", "", "",
         "La d\xc3\xa9sinstallation a \xc3\xa9"
         "chou\xc3\xa9 car"},
        {"de:fr", "en_US.UTF-8", "Cancel", "", "", "Abbrechen"},
        {nullptr, "fr_FR.UTF-8", "Nowhere", "Given value", "", "Given value"},
        {nullptr, "fr_FR.UTF-8", "Nowhere", "", "", "Nowhere"},
        {nullptr, "fr_FR.UTF-8", "Alert", "", "Alerts", "English alert"},
        {nullptr, "fr_FR.UTF-8", "Cancel", "", "NoSuchTable", "Cancel"},
        {nullptr, "fr_FR.UTF-8", "CFBundleName", "", "InfoPlist", "Velmora FR"},
    };
    for (const Case& c : cases) {
        ScopedEnvironment env{{"LANGUAGE", c.language}, {"LC_ALL", c.locale}};
        EXPECT_EQ(bundle->localizedString(c.key, c.value, c.table), c.expected)
            << (c.language ? c.language : "-") << " " << c.locale << " " << c.key;
    }
}

// Once a table is loaded, lookups answer from what was read then: a table
// changed, or a language folder made, afterwards is never read.
TEST_F(BundleTest, ALoadedStringsTableIsNeverReadAgain) {
    const auto bundle = Bundle::bundleWithPath(app);
    ASSERT_TRUE(bundle);
    const std::string res = app + "/Contents/Resources";
    ScopedEnvironment env{{"LANGUAGE", "ja:fr"}, {"LC_ALL", "de_DE.UTF-8"}};
    bundle->loadStringsTable();
    ns::testing::writeText(res + "/fr.lproj/Localizable.strings", stringsXml({{"Cancel", "changed"}}));
    ns::testing::writeText(res + "/ja.lproj/Localizable.strings", stringsXml({{"Only in English", "made later"}}));
    ns::testing::writeText(res + "/en.lproj/Localizable.strings", stringsXml({{"Later", "made later"}}));
    struct Case {
        const char* key;
        const char* expected;
    };
    for (const Case& c : {Case{"Cancel", "Annuler"}, Case{"Only in English", "English text"}, Case{"Later", "Later"}})
        EXPECT_EQ(bundle->localizedString(c.key), c.expected) << c.key;
    // Another table is read on first use, as before.
    EXPECT_EQ(bundle->localizedString("Alert", "", "Alerts"), "English alert");
}

TEST(BundleLanguages, EnvironmentOrderAndLocaleForms) {
    struct Case {
        const char* language;
        const char* lcAll;
        const char* lcMessages;
        const char* lang;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, {"en", "English"}},
        {nullptr, nullptr, nullptr, "C.UTF-8", {"en", "English"}},
        {nullptr, nullptr, nullptr, "pt_BR.UTF-8", {"pt_BR", "pt-BR", "pt", "en", "English"}},
        {nullptr, nullptr, "de_AT@euro", "pt_BR", {"de_AT", "de-AT", "de", "en", "English"}},
        {nullptr, "fr", "de_AT", "pt_BR", {"fr", "en", "English"}},
        {"sv:nb_NO", "", "", "fr_FR", {"sv", "nb_NO", "nb-NO", "nb", "fr_FR", "fr-FR", "fr", "en", "English"}},
        {"en_GB", nullptr, nullptr, "en_US.UTF-8", {"en_GB", "en-GB", "en", "en_US", "en-US", "English"}},
    };
    for (const Case& c : cases) {
        ScopedEnvironment env{
            {"LANGUAGE", c.language}, {"LC_ALL", c.lcAll}, {"LC_MESSAGES", c.lcMessages}, {"LANG", c.lang}};
        EXPECT_EQ(Bundle::preferredLanguages(), c.expected) << (c.lang ? c.lang : "-");
    }
}

TEST(BundleLocation, ExecutablesInsideAndOutsideBundles) {
    struct Case {
        const char* executable;
        const char* bundle;
    };
    const Case cases[] = {
        {"/opt/Velmora.app/Contents/MacOS/Velmora", "/opt/Velmora.app"},
        {"/opt/Velmora.app/Contents/Helpers/vurid", "/opt/Velmora.app/Contents/Helpers"},
        {"/usr/bin/vlscan", "/usr/bin"},
        {"/MacOS/tool", "/MacOS"},
        {"/Contents/MacOS/tool", "/"},
        {"vlscan", "."},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Bundle::bundlePathForExecutable(c.executable), c.bundle) << c.executable;
    }

    // The test program is not inside a bundle: its folder stands in.
    char exe[PATH_MAX] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const auto main = Bundle::mainBundle();
    ASSERT_TRUE(main);
    EXPECT_EQ(main->bundlePath(), Bundle::bundlePathForExecutable(exe));
    EXPECT_EQ(Bundle::mainBundle(), main);
}

TEST(BundleLocation, PlainFoldersAndNonFolders) {
    ns::testing::ScratchDir dir;
    ns::testing::writeText(dir.file("tool/Info.plist"), stringsXml({{"CFBundleIdentifier", "com.kestrunelabs.vlscan"},
                                                                    {"CFBundleExecutable", "vlscan"}}));
    ns::testing::writeText(dir.file("tool/en.lproj/Localizable.strings"), stringsXml({{"k", "top-level English"}}));
    ns::testing::writeText(dir.file("withres/Resources/en.lproj/Localizable.strings"), stringsXml({{"k", "in Resources"}}));
    ns::testing::writeText(dir.file("file"), "x");

    const auto tool = Bundle::bundleWithPath(dir.file("tool"));
    ASSERT_TRUE(tool);
    EXPECT_EQ(tool->contentsPath(), dir.file("tool"));
    EXPECT_EQ(tool->resourcePath(), dir.file("tool"));
    EXPECT_EQ(tool->bundleIdentifier(), "com.kestrunelabs.vlscan");
    EXPECT_EQ(tool->executablePath(), dir.file("tool/vlscan"));
    EXPECT_EQ(tool->localizedString("k"), "top-level English");

    const auto withResources = Bundle::bundleWithPath(dir.file("withres"));
    ASSERT_TRUE(withResources);
    EXPECT_EQ(withResources->resourcePath(), dir.file("withres/Resources"));
    EXPECT_EQ(withResources->localizedString("k"), "in Resources");
    EXPECT_TRUE(withResources->infoDictionary().empty());
    EXPECT_EQ(withResources->executablePath(), std::nullopt);

    EXPECT_EQ(Bundle::bundleWithPath(dir.file("file")), nullptr);
    EXPECT_EQ(Bundle::bundleWithPath(dir.file("absent")), nullptr);
    EXPECT_EQ(Bundle::bundleWithPath(""), nullptr);
}

} // namespace
