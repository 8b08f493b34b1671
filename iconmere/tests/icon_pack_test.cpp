// Icon packs read from small fixture folders whose Info.plist files are
// written here as XML text, and the manager that gathers, merges and sorts
// them, driven through a Qt event loop.
#include "iconmere/icon_pack_list_source.h"
#include "iconmere/icon_pack_manager.h"
#include "iconmere/remote/icon_pack_cache.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>

#include "base/text_log.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/images.h"
#include "testing/scratch_dir.h"
#include "testing/text_log_capture.h"

namespace {

using velmora_test::ScratchDir;
using velmora_test::ScopedEnv;

// Each character is handled once, so an ampersand written by an earlier replacement is not escaped
// again: "A<B&C" becomes "A&lt;B&amp;C". A bare > and quotes may stand in element text; this is
// not enough for attribute values.
std::string escaped(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else out += c;
    }
    return out;
}

// One entry of a plist's icons array. The path goes into the plist unchecked and relative to the
// pack folder, so a test can also pass one that climbs out with "..".
struct IconEntry {
    std::string name;
    std::string path;
};

// An Info.plist in XML. Empty optional fields are left out.
std::string infoPlist(const std::optional<std::string>& name, const std::optional<std::string>& description,
                      const std::vector<IconEntry>& icons, const std::string& category = {},
                      const std::string& categoryName = {}, int version = -1)
{
    // For name and description, nullopt drops the key while an empty string still writes an empty
    // element. Tests that pass "" as the description rely on this to have a complete pack, where
    // nullopt is the malformed case.
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n";
    if (name) xml += "<key>name</key><string>" + escaped(*name) + "</string>\n";
    if (description) xml += "<key>description</key><string>" + escaped(*description) + "</string>\n";
    if (!category.empty()) xml += "<key>category</key><string>" + escaped(category) + "</string>\n";
    if (!categoryName.empty())
        xml += "<key>categoryLocalizedName</key><string>" + escaped(categoryName) + "</string>\n";
    // Any negative version leaves the key out; 0 is written like any other number.
    if (version >= 0) xml += "<key>version</key><integer>" + std::to_string(version) + "</integer>\n";
    xml += "<key>icons</key><array>\n";
    // Every icon also gets a credit key, which the loader has no field for in these tests, so that
    // a test can check that unknown keys survive in the icon's record.
    for (const auto& icon : icons)
        xml += "<dict><key>name</key><string>" + escaped(icon.name) + "</string><key>path</key><string>" +
               escaped(icon.path) + "</string><key>credit</key><string>studio</string></dict>\n";
    xml += "</array>\n</dict>\n</plist>\n";
    return xml;
}

void put(const std::string& path, const std::string& bytes)
{
    // Parent folders come first because the paths may name folders that do not exist yet, such as
    // "b/b.png" or "en.lproj/Info.plist". Folders that already exist are left as they are.
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    velmora_test::writeFile(path, bytes);
}

// A pack folder with its images (tiny PNGs) and the Info.plist of each language.
std::string makePack(const std::string& folder, const std::map<std::string, std::string>& plistByLanguage,
                     const std::vector<std::string>& images)
{
    std::filesystem::create_directories(folder);
    // An empty language key puts the plist at the top of the pack; "de" puts it at
    // de.lproj/Info.plist.
    for (const auto& [language, plist] : plistByLanguage)
        put(language.empty() ? folder + "/Info.plist" : folder + "/" + language + ".lproj/Info.plist", plist);
    for (const auto& image : images) put(folder + "/" + image, velmora_test::tinyPng());
    return folder;
}

// Base fixture. It routes the global logger into a capture the tests can search, gives each test
// its own scratch folder, and fixes the language settings for as long as the fixture object lives.
class IconPacks : public ::testing::Test {
protected:
    void SetUp() override { KT::log::set_logger(log_); }
    void TearDown() override
    {
        KT::log::set_logger(std::make_shared<KT::log::console_logger>(std::cout));
        // The hook is global and a test's lambda may hold references to that test's locals, so it
        // must be cleared before the next test loads a pack with a missing icon.
        KTIconPack::missingIconRetryHookForTesting() = nullptr;
    }

    // True for one or more matching lines. Where a message must come exactly once, the tests
    // compare log_->count() themselves.
    bool logged(const std::string& line) const { return log_->count(line) > 0; }

    ScratchDir dir_{"iconpacks"};
    std::shared_ptr<velmora_test::TextLogCapture> log_ = std::make_shared<velmora_test::TextLogCapture>();
    // German is preferred and English comes second. The localisation cases depend on this order,
    // and LC_ALL is given no value so that the locale of whoever runs the tests does not
    // interfere.
    ScopedEnv language_{"LANGUAGE", std::string("de:en")};
    ScopedEnv lcAll_{"LC_ALL", std::nullopt};
};

TEST_F(IconPacks, APackFolderLoadsFromItsBestLocalisedInfoPlist)
{
    const std::vector<IconEntry> one{{"Earth", "earth.png"}};
    // Each row becomes one pack folder on disk. The listed warnings must be in the log, but
    // further ones do not fail the row, so an empty list checks nothing about logging.
    struct Case {
        const char* what;
        std::map<std::string, std::string> plists;
        std::vector<std::string> images;
        std::optional<std::string> name; // nullopt: does not load
        std::string description;
        std::vector<std::string> warnings; // "%s" stands for the pack folder
    } cases[] = {
        {"German before English",
         {{"de", infoPlist("Planeten", "Bilder", one)}, {"en", infoPlist("Planets", "Pictures", one)}},
         {"earth.png"}, "Planeten", "Bilder", {}},
        {"English when there is no German",
         {{"en", infoPlist("Planets", "Pictures", one)}, {"fr", infoPlist("Planètes", "Images", one)}},
         {"earth.png"}, "Planets", "Pictures", {}},
        {"French only", {{"fr", infoPlist("Planètes", "Images", one)}}, {"earth.png"}, std::nullopt, "", {}},
        {"a top-level Info.plist only", {{"", infoPlist("Planets", "Pictures", one)}}, {"earth.png"}, std::nullopt,
         "", {}},
        {"no name", {{"en", infoPlist(std::nullopt, "Pictures", one)}}, {"earth.png"}, "UNKNOWN", "Pictures",
         {"Malformed pack: %s"}},
        {"no description", {{"en", infoPlist("Planets", std::nullopt, one)}}, {"earth.png"}, "Planets", "",
         {"Malformed pack: %s"}},
        {"no icon image there", {{"en", infoPlist("Planets", "Pictures", one)}}, {}, std::nullopt, "",
         {"Missing pack icon: %s/earth.png -- No such file or directory"}},
        {"an icon path that leaves the pack",
         {{"en", infoPlist("Planets", "Pictures", {{"Earth", "earth.png"}, {"Key", "../secret.png"}})}},
         {"earth.png"}, "Planets", "Pictures", {"Missing pack icon: ../secret.png -- the path leaves the pack folder"}},
        {"an unreadable Info.plist", {{"en", "<plist><dict><key>name</key>"}}, {"earth.png"}, std::nullopt, "", {}},
    };
    // This file really exists next to the pack folders, so "../secret.png" from inside a pack
    // points at a readable image. The row can then pass only if the icon is refused for its path
    // and not because the file is missing.
    put(dir_.file("secret.png"), velmora_test::tinyPng());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        // A new folder for every row keeps files of earlier rows out: the first row uses
        // p0.iconmerepack, the second p1.iconmerepack, and so on.
        const std::string folder = makePack(dir_.file("p" + std::to_string(n++) + ".iconmerepack"), c.plists, c.images);
        const auto pack = KTIconPack::iconPackWithURL(folder);
        if (!c.name) {
            EXPECT_FALSE(pack);
        } else {
            ASSERT_TRUE(pack);
            EXPECT_EQ(pack->name(), *c.name);
            // description() gives the pack's name, while the text under the plist's description
            // key comes from packDescription(). In the first row these are "Planeten" and
            // "Bilder".
            EXPECT_EQ(pack->description(), *c.name);
            EXPECT_EQ(pack->packDescription(), c.description);
            // This has to stop the test, since the next lines index the first icon.
            ASSERT_GE(pack->iconCount(), 1u);
            EXPECT_EQ((*pack)[0].string("URL"), folder + "/earth.png");
            EXPECT_EQ((*pack)[0].string("credit"), "studio") << "other keys stay";
        }
        for (std::string warning : c.warnings) {
            // The loop variable is a copy, so the table stays as it is. Only the first "%s" is
            // replaced: in the "no name" row the line looked for ends in p4.iconmerepack.
            if (const auto at = warning.find("%s"); at != std::string::npos) warning.replace(at, 2, folder);
            EXPECT_TRUE(logged(warning)) << warning;
        }
    }
}

// Plain byte order would give "Icon 1", "Icon 10", "icon 2". The expected order compares 2 and 10
// as numbers and ignores the case of the first letter. The URLs are checked too, because a sort
// that moved names without their records would pair "Icon 1" with a.png.
TEST_F(IconPacks, IconsAreSortedByNameWithNumbersByValueAndKeepTheirRecords)
{
    const std::string folder =
        makePack(dir_.file("Numbers.iconmerepack"),
                 {{"en", infoPlist("Numbers", "", {{"Icon 10", "a.png"}, {"icon 2", "b/b.png"}, {"Icon 1", "c.png"}},
                                   "", "", 7)}},
                 {"a.png", "b/b.png", "c.png"});
    const auto pack = KTIconPack::iconPackWithURL(folder);
    ASSERT_TRUE(pack);
    std::vector<std::string> names, urls;
    for (const auto& icon : pack->iconInfo()) {
        names.push_back(icon.string("name").value_or(""));
        urls.push_back(icon.string("URL").value_or(""));
    }
    EXPECT_EQ(names, (std::vector<std::string>{"Icon 1", "icon 2", "Icon 10"}));
    EXPECT_EQ(urls, (std::vector<std::string>{folder + "/c.png", folder + "/b/b.png", folder + "/a.png"}));
    EXPECT_EQ(pack->version(), 7u);
}

TEST_F(IconPacks, AnIconThatAppearsWithinTheRetryStaysAndOneThatNeverDoesIsLeftOut)
{
    const std::string folder = makePack(
        dir_.file("Late.iconmerepack"),
        {{"en", infoPlist("Late", "", {{"Early", "early.png"}, {"Late", "late.png"}, {"Never", "never.png"}})}},
        {"early.png"});
    std::vector<std::string> retried;
    // The hook receives the full path of an image that was not found. Writing late.png inside it
    // makes the file appear between the first look and the retry, without any real waiting or
    // second thread.
    KTIconPack::missingIconRetryHookForTesting() = [&](const std::string& image) {
        retried.push_back(image);
        if (image.ends_with("/late.png")) velmora_test::writeFile(image, velmora_test::tinyPng());
    };
    const auto pack = KTIconPack::iconPackWithURL(folder);
    ASSERT_TRUE(pack);
    std::vector<std::string> names;
    for (const auto& icon : pack->iconInfo()) names.push_back(icon.string("name").value_or(""));
    EXPECT_EQ(names, (std::vector<std::string>{"Early", "Late"}));
    // early.png is there from the start and never reaches the hook. The two missing images reach
    // it once each, in plist order.
    EXPECT_EQ(retried, (std::vector<std::string>{folder + "/late.png", folder + "/never.png"}));
    EXPECT_TRUE(logged("Missing pack icon: " + folder + "/never.png -- No such file or directory"));
}

// The icons array holds a bare string in place of a dictionary. The load must give a null pack,
// with no exception reaching the caller, and leave one error line behind.
TEST_F(IconPacks, IconsThatAreNoDictionariesMakeNoPackAndAreLoggedAsAnError)
{
    const std::string folder = makePack(
        dir_.file("Bad.iconmerepack"),
        {{"en", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>name</key><string>Bad</string>"
                "<key>icons</key><array><string>a.png</string></array></dict></plist>"}},
        {"a.png"});
    EXPECT_FALSE(KTIconPack::iconPackWithURL(folder));
    // The first argument picks the log level: 1 for this error, while the category test looks for
    // its "Malformed pack" lines at level 2.
    const auto errors = log_->linesStartingWith(1, "localizedInfoDictionaryFromURL::");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("Exception: an icon is not a dictionary"), std::string::npos) << errors[0];
    // Just the start of the backtrace is compared, because the addresses differ from run to run.
    EXPECT_NE(errors[0].find("Backtrace: 0x"), std::string::npos) << errors[0];
}

TEST_F(IconPacks, PacksMadeInMemoryTakeNamesByIndexOrFromTheFileName)
{
    // One name is given for three images. Index 0 takes it; the others fall back to their file
    // name without extension, and "usb", which has none, is used whole. The files need not exist,
    // unlike those of a pack loaded from a folder.
    auto pack = KTIconPack::iconPackWithImageURLs({"/i/hdd.icns", "/i/ssd.tiff", "/i/usb"}, {"Hard Drive"},
                                                  "Drives", std::nullopt);
    ASSERT_EQ(pack->iconCount(), 3u);
    EXPECT_EQ((*pack)[0].string("name"), "Hard Drive");
    EXPECT_EQ((*pack)[1].string("name"), "ssd");
    EXPECT_EQ((*pack)[2].string("name"), "usb");
    EXPECT_EQ((*pack)[1].string("URL"), "/i/ssd.tiff");
    EXPECT_EQ(pack->packDescription(), "");
    EXPECT_EQ(pack->version(), 0u);

    auto other = KTIconPack::iconPackWithImageURLs({"/j/a.png", "/j/b.png"}, "Other", std::string("d"));
    // Comparing addresses shows that the call changes the pack in place and returns that same
    // pack, not a copy.
    EXPECT_EQ(&pack->packByInsertingIconsFromPack(other.get()), pack.get());
    std::vector<std::string> names;
    for (const auto& icon : pack->iconInfo()) names.push_back(icon.string("name").value_or(""));
    // The inserted icons stand in front of the existing ones. These names would look the same
    // after a sort; the merge test, where "a2" stays ahead of "a1", is the one that tells the two
    // apart for merged packs.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "Hard Drive", "ssd", "usb"}));
    // A null pack is accepted and changes nothing.
    pack->packByInsertingIconsFromPack(nullptr);
    EXPECT_EQ(pack->iconCount(), 5u);

    // A dictionary with just a description yields no pack, whereas an Info.plist on disk without a
    // name still loads, under the name "UNKNOWN".
    EXPECT_FALSE(KTIconPack::iconPackWithDictionary(ns::Dict{{"description", ns::Value("no name")}}));
    auto fromDictionary = KTIconPack::iconPackWithDictionary(
        ns::Dict{{"name", ns::Value("Remote")}, {"icons", ns::Value(ns::Array{ns::Value(ns::Dict{{"path", ns::Value("x.png")}})})}});
    ASSERT_TRUE(fromDictionary);
    EXPECT_EQ((*fromDictionary)[0].string("path"), "x.png");
    EXPECT_FALSE((*fromDictionary)[0].contains("URL")) << "paths are not resolved";
}

TEST_F(IconPacks, AFolderSourceFindsPacksAtAnyDepthButNotInHiddenFoldersOrPackages)
{
    const auto plist = [](const std::string& name) { return infoPlist(name, "", {{"One", "one.png"}}); };
    makePack(dir_.file("Icons/Top.iconmerepack"), {{"en", plist("Top")}}, {"one.png"});
    // The folder extension is matched without regard to case, so this pack must be found.
    makePack(dir_.file("Icons/more/Deep.ICONMEREPACK"), {{"en", plist("Deep")}}, {"one.png"});
    makePack(dir_.file("Icons/.hidden/Hidden.iconmerepack"), {{"en", plist("Hidden")}}, {"one.png"});
    makePack(dir_.file("Icons/Tool.app/Inside.iconmerepack"), {{"en", plist("Inside")}}, {"one.png"});
    // With its plist at the top level and no .lproj folder this one cannot load. It must be logged
    // and skipped without ending the walk.
    makePack(dir_.file("Icons/Broken.iconmerepack"), {{"", plist("Broken")}}, {"one.png"});
    // A pack inside a pack is part of the outer one.
    makePack(dir_.file("Icons/Top.iconmerepack/Nested.iconmerepack"), {{"en", plist("Nested")}}, {"one.png"});
    // The link leads to the folder that holds Deep. A walk that followed it and reported what it
    // found there would list Deep twice.
    ASSERT_EQ(::symlink(dir_.file("Icons/more").c_str(), dir_.file("Icons/link").c_str()), 0);

    KTIconPackSourceFolder source(dir_.file("Icons"));
    std::vector<std::string> names;
    source.enumeratePacksUsingBlock([&](const std::shared_ptr<KTIconPack>& pack, bool&) { names.push_back(pack->name()); });
    // The order in which a folder's entries are read is not fixed, so the names are sorted before
    // they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Deep", "Top"}));
    EXPECT_TRUE(logged("Failed to laod icon pack from " + dir_.file("Icons/Broken.iconmerepack")));

    // The stop flag ends the walk.
    int seen = 0;
    // Two packs can be found here, so a walk that ignored the flag would leave seen at 2.
    source.enumeratePacksUsingBlock([&](const std::shared_ptr<KTIconPack>&, bool& stop) {
        ++seen;
        stop = true;
    });
    EXPECT_EQ(seen, 1);
}

TEST_F(IconPacks, TheSourceFactoryTellsListsFromFolders)
{
    // A local plist counts as a list because of the marker key it carries. The second file has the
    // same extension and also a baseURLs key, but no marker, and is therefore treated as a folder
    // source.
    const std::string list = dir_.write(
        "list.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>com.kestrunelabs.iconmerepack</key>"
                      "<integer>1</integer><key>baseURLs</key><array/></dict></plist>");
    const std::string plain =
        dir_.write("other.PLIST", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>baseURLs</key><array/></dict></plist>");
    std::vector<std::string> made;
    // This factory records each address it is asked for and returns a source that is not a folder
    // source, which is how the check below recognises a list.
    KTIconPackManager::setMpackSourceFactory([&](const std::string& url) -> std::shared_ptr<KTIconPackSource> {
        made.push_back(url);
        return std::make_shared<KTIconPackSourcePacks>();
    });
    struct Case {
        std::string url;
        bool mpack;
        const char* kind; // "list", "folder" or "" (no source)
    } cases[] = {
        {"https://icons.example/resources/vl/mpack.plist", true, "list"},
        {"https://icons.example/resources/vl/mpack.PList?x=1", true, "list"},
        {list, true, "list"},
        {"file://" + list, true, "list"},
        {plain, false, "folder"},
        {dir_.path(), false, "folder"},
        {"https://icons.example/resources/vl/packs.zip", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        made.clear();
        log_->clear();
        // Remote addresses go by their path alone: the extension matches in any case and "?x=1" is
        // ignored. Nothing is fetched for them here.
        EXPECT_EQ(KTIconPackManager::isMpack(c.url), c.mpack);
        const auto source = KTIconPackManager::packSourceWithURL(c.url);
        const std::string kind = !source ? "" : dynamic_cast<KTIconPackSourceFolder*>(source.get()) ? "folder" : "list";
        EXPECT_EQ(kind, c.kind);
        // The factory must be asked once for a list and not at all for folders or unknown
        // addresses.
        EXPECT_EQ(made.size(), std::string(c.kind) == "list" ? 1u : 0u);
        if (auto* folder = dynamic_cast<KTIconPackSourceFolder*>(source.get())) {
            EXPECT_EQ(folder->URL(), c.url.starts_with("file://") ? c.url.substr(7) : c.url);
        }
        EXPECT_EQ(logged("Unknown icon pack source: " + c.url), !source);
    }
    // The factory is static and its lambda refers to the local vector made, so it has to go before
    // this test returns. Clearing it also sets up the check that a remote list then has no source.
    KTIconPackManager::setMpackSourceFactory(nullptr);
    EXPECT_FALSE(KTIconPackManager::packSourceWithURL("https://icons.example/resources/vl/mpack.plist"))
        << "no remote lists without their factory";
}

// The manager on a Qt event loop: one rebuild per turn, notifications counted.
class IconPackManager : public IconPacks {
protected:
    // The logger is put in place before the manager is made. Both observers are bound to this one
    // manager, so notifications posted for other objects do not disturb the counts.
    void SetUp() override
    {
        IconPacks::SetUp();
        manager_ = KTIconPackManager::make();
        auto& center = ns::NotificationCenter::defaultCenter();
        will_ = center.addObserver(KTIconPackManagerWillUpdateNotification, manager_.get(), nullptr,
                                   [this](const ns::Notification&) { ++willUpdates_; });
        did_ = center.addObserver(KTIconPackManagerDidUpdateNotification, manager_.get(), nullptr,
                                  [this](const ns::Notification&) { ++didUpdates_; });
    }
    // The observers capture this fixture, so they must be removed before it is destroyed.
    void TearDown() override
    {
        ns::NotificationCenter::defaultCenter().removeObserver(will_);
        ns::NotificationCenter::defaultCenter().removeObserver(did_);
        IconPacks::TearDown();
    }
    void turn()
    {
        // Handling one event can post another, so several passes are made to let such follow-up
        // work finish. processEvents returns when nothing is waiting, so extra passes cost little.
        for (int i = 0; i < 5; ++i) QCoreApplication::processEvents();
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> out;
        for (const auto& pack : *manager_) out.push_back(pack->name());
        return out;
    }
    // The index is not checked here; callers compare it with count() first.
    std::vector<std::string> iconNames(std::size_t index) const
    {
        std::vector<std::string> out;
        for (const auto& icon : (*manager_)[index]->iconInfo()) out.push_back(icon.string("name").value_or(""));
        return out;
    }

    // QCoreApplication keeps a reference to argc and uses argv for its whole life, so these
    // members must be declared before app_. The manager is declared after app_ and is thus
    // destroyed while the application still exists.
    int argc_ = 1;
    char name_[16] = "icon_pack_test";
    char* argv_[1] = {name_};
    QCoreApplication app_{argc_, argv_};
    std::shared_ptr<KTIconPackManager> manager_;
    ns::NotificationCenter::ObserverToken will_, did_;
    int willUpdates_ = 0, didUpdates_ = 0;
};

std::shared_ptr<KTIconPack> memoryPack(const std::string& name, const std::string& category,
                                       const std::string& categoryName, const std::vector<std::string>& icons)
{
    // No icon names are passed on, so each comes back from the file name: "b1" becomes
    // /icons/b1.png and is then named "b1" again.
    std::vector<std::string> urls;
    for (const auto& icon : icons) urls.push_back("/icons/" + icon + ".png");
    auto pack = KTIconPack::iconPackWithImageURLs(urls, name, std::string());
    pack->setCategory(category);
    pack->setCategoryName(categoryName);
    return pack;
}

TEST_F(IconPackManager, PacksOfOneCategoryAreMergedAndTheListIsSortedByName)
{
    // In the first row Alpha and Beta share the category "space". They merge with Alpha's icons
    // first, each pack keeping its own icon order, which gives a2, a1, b1, b2. The title is the
    // category name of the member whose pack name sorts last, so Beta's "Space" wins over Alpha's
    // "Ignored".
    struct Case {
        const char* what;
        std::vector<std::shared_ptr<KTIconPack>> packs;
        // Pack names sort with capitals before small letters, so the last row gives "C", "a", "b".
        // Icon names inside a loaded pack ignore case instead.
        std::vector<std::string> names;                  // the list after the rebuild
        std::map<std::string, std::vector<std::string>> icons; // of some packs, by name
        // True where a merged pack ends up without a title. Baker sorts after Able, so its empty
        // category name is the one used; the result is "UNKNOWN" and a warning, although Able has
        // a name to offer.
        bool malformed;
    } cases[] = {
        {"two members, one without a category",
         {memoryPack("Beta", "space", "Space", {"b1", "b2"}), memoryPack("Zeta", "", "", {"z"}),
          memoryPack("Alpha", "space", "Ignored", {"a2", "a1"})},
         {"Space", "Zeta"},
         {{"Space", {"a2", "a1", "b1", "b2"}}, {"Zeta", {"z"}}},
         false},
        {"two categories",
         {memoryPack("M", "x", "Xs", {"m"}), memoryPack("N", "y", "Ys", {"n"}), memoryPack("O", "x", "Xo", {"o"})},
         {"Xo", "Ys"},
         {{"Xo", {"m", "o"}}, {"Ys", {"n"}}},
         false},
        {"the greatest member has no category name",
         {memoryPack("Able", "c", "Named", {"a"}), memoryPack("Baker", "c", "", {"b"})},
         {"UNKNOWN"},
         {{"UNKNOWN", {"a", "b"}}},
         true},
        {"an empty category does not merge",
         {memoryPack("b", "", "Bs", {"1"}), memoryPack("a", "", "As", {"2"}), memoryPack("C", "", "", {"3"})},
         {"C", "a", "b"},
         {},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        // All rows share one manager, so the packs of the previous row must go first. The removal
        // and the additions are then taken up together by the rebuild in turn().
        manager_->removeAllSources();
        for (const auto& pack : c.packs) manager_->addPack(pack);
        turn();
        EXPECT_EQ(names(), c.names);
        for (const auto& [name, icons] : c.icons) {
            // The position is looked up in the expected list, which equals the manager's if the
            // check above held. That check does not stop the test, hence the bound check before
            // indexing.
            const auto at = std::find(c.names.begin(), c.names.end(), name) - c.names.begin();
            ASSERT_LT(static_cast<std::size_t>(at), manager_->count());
            EXPECT_EQ(iconNames(static_cast<std::size_t>(at)), icons) << name;
        }
        EXPECT_EQ(!log_->linesStartingWith(2, "Malformed pack: ").empty(), c.malformed);
    }

    // Without merging the members stay apart, sorted by name.
    manager_->removeAllSources();
    // With merging on, these two packs would appear as a single "Space" entry.
    manager_->setMergePacksByCategory(false);
    manager_->addPack(memoryPack("Beta", "space", "Space", {"b"}));
    manager_->addPack(memoryPack("Alpha", "space", "Space", {"a"}));
    turn();
    EXPECT_EQ(names(), (std::vector<std::string>{"Alpha", "Beta"}));
    // The false asks for descending order. There is no turn() before the check, so the current
    // list must be reordered within the call.
    manager_->setSortDescriptors({{"name", false}});
    EXPECT_EQ(names(), (std::vector<std::string>{"Beta", "Alpha"})) << "sorted at once";
}

TEST_F(IconPackManager, ChangesInOneTurnRebuildOnceAndASourceAddedTwicePostsAtOnceWithoutARebuild)
{
    const auto plist = [](const std::string& name) { return infoPlist(name, "", {{"One", "one.png"}}); };
    makePack(dir_.file("Icons/Planets.iconmerepack"), {{"en", plist("Planets")}}, {"one.png"});
    manager_->addSource(dir_.file("Icons"));
    manager_->addPack(memoryPack("Drives", "", "", {"hdd"}));
    // This is the third request for a rebuild in the same turn, after the folder and the pack; all
    // three must end in one.
    manager_->loadPacks();
    EXPECT_EQ(willUpdates_, 0) << "nothing before the next turn";
    turn();
    EXPECT_EQ(willUpdates_, 1);
    EXPECT_EQ(didUpdates_, 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"Drives", "Planets"}));

    // The same folder again, as a path and as a file URL.
    manager_->addSource(dir_.file("Icons"));
    EXPECT_EQ(didUpdates_, 2) << "posted at once";
    // The file URL must be recognised as the folder already added as a plain path. As before, the
    // did-update notice comes inside the call, and no will-update goes with it.
    manager_->addSource("file://" + dir_.file("Icons"));
    EXPECT_EQ(didUpdates_, 3);
    EXPECT_FALSE(manager_->reloadPending());
    turn();
    EXPECT_EQ(willUpdates_, 1) << "no rebuild";
    // The two are the folder and the source holding Drives; neither repeat added a third.
    EXPECT_EQ(manager_->sources().size(), 2u);

    // A source that says its packs changed has the list rebuilt; another
    // object's notice of the same name does not.
    auto late = std::make_shared<KTIconPackSourcePacks>();
    manager_->addPackSource(late);
    turn();
    EXPECT_EQ(willUpdates_, 2);
    // Setting the packs does not by itself rebuild the list. It takes the notice posted below with
    // this source as its sender, which is why the count is still 2 after the stranger's post.
    late->setPacks({memoryPack("Arrived", "", "", {"x"})});
    auto stranger = std::make_shared<KTIconPackSourcePacks>();
    ns::NotificationCenter::defaultCenter().post(KTIconPackSourceDidUpdateNotification,
                                                 std::static_pointer_cast<KTIconPackSource>(stranger));
    turn();
    EXPECT_EQ(willUpdates_, 2);
    ns::NotificationCenter::defaultCenter().post(KTIconPackSourceDidUpdateNotification,
                                                 std::static_pointer_cast<KTIconPackSource>(late));
    turn();
    EXPECT_EQ(willUpdates_, 3);
    EXPECT_EQ(names(), (std::vector<std::string>{"Arrived", "Drives", "Planets"}));
}

TEST_F(IconPacks, TheCacheFolderIsTheUsersOwnAndNeverWidened)
{
    struct Case {
        const char* what;
        // Runs on a fresh caches folder before packCacheDir() is called. A failed ASSERT inside it
        // ends just the lambda, not the test.
        std::function<void(const std::string& caches)> prepare;
        bool made;
        const char* warning;
    } cases[] = {
        {"made anew", [](const std::string&) {}, true, nullptr},
        {"a folder of mode 0755 is narrowed",
         [](const std::string& caches) {
             ASSERT_EQ(::mkdir((caches + "/Velmora").c_str(), 0700), 0);
             ASSERT_EQ(::mkdir((caches + "/Velmora/iconmerepack").c_str(), 0700), 0);
             // The mode given to mkdir is cut down by the umask, so a separate chmod makes sure
             // that the folder really starts at 0755.
             ASSERT_EQ(::chmod((caches + "/Velmora/iconmerepack").c_str(), 0755), 0);
         },
         true, "Pack cache permissions are invalid."},
        {"a link in the folder's place",
         [this](const std::string& caches) {
             ASSERT_EQ(::mkdir((caches + "/Velmora").c_str(), 0700), 0);
             std::filesystem::create_directories(dir_.file("elsewhere"));
             // The link leads to an existing folder, so simply following it would work. The
             // expected result is no folder at all.
             ASSERT_EQ(::symlink(dir_.file("elsewhere").c_str(), (caches + "/Velmora/iconmerepack").c_str()), 0);
         },
         false, nullptr},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log_->clear();
        const std::string caches = dir_.file("caches" + std::to_string(n++));
        std::filesystem::create_directories(caches);
        c.prepare(caches);
        ScopedEnv cacheHome("XDG_CACHE_HOME", caches);
        const auto folder = KTIconPackManager::packCacheDir();
        EXPECT_EQ(folder.has_value(), c.made);
        if (c.made) {
            EXPECT_EQ(*folder, caches + "/Velmora/iconmerepack");
            for (const std::string& path : {caches + "/Velmora", *folder}) {
                struct stat st {};
                // lstat looks at the entry itself, so a link to a folder would fail the directory
                // check that follows.
                ASSERT_EQ(::lstat(path.c_str(), &st), 0);
                EXPECT_TRUE(S_ISDIR(st.st_mode));
                // The mask removes the file type but keeps the setuid, setgid and sticky bits, so
                // these must be clear as well. Both folder levels are held to 0700.
                EXPECT_EQ(st.st_mode & 07777, 0700u) << path;
            }
        }
        if (c.warning) { EXPECT_EQ(log_->count(c.warning), 1u); }
    }
    // It is the lists' own cache folder: one place for both.
    ScopedEnv cache("XDG_CACHE_HOME", dir_.file("xdg"));
    std::filesystem::create_directories(dir_.file("xdg"));
    EXPECT_EQ(KTIconPackManager::packCacheDir(), dir_.file("xdg") + "/Velmora/iconmerepack");
    EXPECT_EQ(*KTIconPackManager::packCacheDir(), KTIconPackCacheFolder());
}

// Remote lists as the manager's sources: the installed factory makes them,
// one per address, and a listed pack that is not there yet carries its
// entry's texts, has no icons, and starts its download when asked for them.
TEST_F(IconPacks, ListSourcesComeFromTheFactoryAndListedPacksDownloadWhenAskedForIcons)
{
    KTDownloadManager::Environment offline;
    // Reporting no connection lets a download be started and inspected without the test depending
    // on a network.
    offline.connected = [] { return false; };
    KTIconPackListEnvironment environment;
    environment.downloads = KTDownloadManager::create(offline);
    environment.cacheFolder = dir_.file("cache");
    environment.languages = {"en"};
    std::filesystem::create_directories(environment.cacheFolder);

    KTIconPackListSource::install(environment);
    const std::string url = "https://icons.example/resources/vl/mpack.plist";
    const auto made = KTIconPackManager::packSourceWithURL(url);
    auto* list = dynamic_cast<KTIconPackListSource*>(made.get());
    ASSERT_TRUE(list);
    EXPECT_EQ(list->URL(), url);
    // The factory makes a new source for each call, so equality has to rest on the address and not
    // on the object. The folder source below has the same address and must still differ, because
    // the kind of source counts too.
    EXPECT_TRUE(list->isEqual(*KTIconPackManager::packSourceWithURL(url)));
    EXPECT_FALSE(list->isEqual(*KTIconPackManager::packSourceWithURL("https://icons.example/other.plist")));
    EXPECT_FALSE(list->isEqual(KTIconPackSourceFolder(url)));
    // The installed factory is static and would otherwise stay in place for later tests.
    KTIconPackManager::setMpackSourceFactory(nullptr);

    const ns::Dict entry{{"path", ns::Value(std::string("Comets"))},
                         {"version", ns::Value(std::uint64_t{3})},
                         {"name", ns::Value(std::string("Comets"))},
                         {"description", ns::Value(std::string("Tails"))},
                         {"category", ns::Value(std::string("Sky"))},
                         {"categoryLocalizedName", ns::Value(std::string("The Sky"))},
                         {"sha256", ns::Value(std::string(64, 'a'))}};
    auto remote = KTIconPackRemote::iconPackWithDictionary(entry, "https://icons.example/packs/Comets.zip", environment);
    ASSERT_TRUE(remote);
    KTIconPackDownloadable pack(remote);
    EXPECT_EQ(pack.name(), "Comets");
    EXPECT_EQ(pack.packDescription(), "Tails");
    EXPECT_EQ(pack.category(), "Sky");
    EXPECT_EQ(pack.categoryName(), "The Sky");
    EXPECT_EQ(pack.version(), 3u);
    // Reading the texts above must not start anything. iconCount() does, even though it returns 0
    // for now, so the order of these checks matters.
    EXPECT_FALSE(remote->isDownloading());
    EXPECT_EQ(pack.iconCount(), 0u);
    EXPECT_TRUE(remote->isDownloading()) << "asking for the icons starts the download";
    const auto download = remote->download();
    EXPECT_EQ(pack.iconCount(), 0u);
    // Asking again while the download is under way must keep the same download object and not
    // begin a second one.
    EXPECT_EQ(remote->download(), download) << "once";
}

} // namespace
