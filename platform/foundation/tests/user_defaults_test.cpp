#include "platform/foundation/user_defaults.h"

#include "platform/foundation/notification_center.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/tests/foundation_test_support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using ns::Array;
using ns::Data;
using ns::Date;
using ns::Dict;
using ns::Error;
using ns::UserDefaults;
using ns::Value;

constexpr char kDomain[] = "com.kestrunelabs.Velmora2";

class UserDefaultsTest : public ::testing::Test {
protected:
    std::shared_ptr<UserDefaults> make(const std::string& domain = kDomain) {
        return UserDefaults::create(domain, dir.path());
    }
    std::string file(const std::string& domain = kDomain) const { return dir.file(domain + ".plist"); }

    ns::testing::ScratchDir dir;
};

TEST_F(UserDefaultsTest, LayersAnswerInOrderArgumentsPersistentRegistered) {
    auto defaults = make();
    defaults->registerDefaults(Dict{{"AIWARN", true}, {"BadBlockThreshold", 10}, {"EmailTo", Array{}}});
    EXPECT_EQ(defaults->objectForKey("BadBlockThreshold"), Value(10));
    EXPECT_TRUE(defaults->boolForKey("AIWARN"));

    defaults->setObject("BadBlockThreshold", 25);
    EXPECT_EQ(defaults->integerForKey("BadBlockThreshold"), 25);
    defaults->setArgumentDomain(Dict{{"BadBlockThreshold", "40"}});
    EXPECT_EQ(defaults->integerForKey("BadBlockThreshold"), 40); // a string from the command line still counts
    defaults->setArgumentDomain(Dict{});
    EXPECT_EQ(defaults->integerForKey("BadBlockThreshold"), 25);

    // Removing the persistent value uncovers the registered one, not nothing.
    defaults->removeObjectForKey("BadBlockThreshold");
    EXPECT_EQ(defaults->integerForKey("BadBlockThreshold"), 10);
    EXPECT_EQ(defaults->persistentDomain(), Dict{});

    // Registration merges; a later registration of the same key wins.
    defaults->registerDefaults(Dict{{"AIWARN", false}, {"log_level", 0}});
    EXPECT_EQ(defaults->registeredDefaults(),
              (Dict{{"AIWARN", false}, {"BadBlockThreshold", 10}, {"EmailTo", Array{}}, {"log_level", 0}}));

    defaults->setObject("EmailTo", Array{"a@example.org"});
    defaults->setArgumentDomain(Dict{{"KTInstallVolume", "/media/x"}});
    EXPECT_EQ(defaults->dictionaryRepresentation(), (Dict{{"AIWARN", false},
                                                          {"BadBlockThreshold", 10},
                                                          {"EmailTo", Array{"a@example.org"}},
                                                          {"KTInstallVolume", "/media/x"},
                                                          {"log_level", 0}}));

    // Neither volatile layer ever reaches the file.
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_EQ(ns::propertyListFromFile(file()), Value(Dict{{"EmailTo", Array{"a@example.org"}}}));
}

TEST_F(UserDefaultsTest, TypedReadsConvertNumbersAndRefuseOtherKinds) {
    auto defaults = make();
    defaults->setObject("flag", "YES");
    defaults->setObject("real", 7.9);
    defaults->setObject("text", "hello");
    defaults->setObject("blob", Data("ab", 2));
    defaults->setObject("when", Date(1000));
    defaults->setObject("map", Dict{{"k", 1}});
    EXPECT_TRUE(defaults->boolForKey("flag"));
    EXPECT_EQ(defaults->integerForKey("real"), 7);
    EXPECT_EQ(defaults->doubleForKey("real"), 7.9);
    EXPECT_EQ(defaults->integerForKey("absent", -1), -1);
    EXPECT_TRUE(defaults->boolForKey("absent", true));
    EXPECT_EQ(defaults->stringForKey("text"), "hello");
    EXPECT_EQ(defaults->stringForKey("real"), std::nullopt);
    EXPECT_EQ(defaults->dataForKey("blob"), Data("ab", 2));
    EXPECT_EQ(defaults->dateForKey("when"), Date(1000));
    EXPECT_EQ(defaults->dictionaryForKey("map"), (Dict{{"k", 1}}));
    EXPECT_EQ(defaults->arrayForKey("map"), std::nullopt);
}

// The file is checked by plistutil: a binary list that converts to XML and
// back to the same values.
TEST_F(UserDefaultsTest, SynchronizeWritesAPrivateBinaryFileAtomically) {
    auto defaults = make();
    defaults->setObject("LBBV", "1000.00.01");
    defaults->setObject("BadBlockThreshold", std::uint64_t{18446744073709551615u});
    EXPECT_TRUE(defaults->hasUnsavedChanges());
    EXPECT_NE(::access(file().c_str(), F_OK), 0); // nothing written yet
    Error error;
    ASSERT_TRUE(defaults->synchronize(&error)) << error.description();
    EXPECT_FALSE(defaults->hasUnsavedChanges());

    EXPECT_EQ(dir.entries(), std::vector<std::string>{std::string(kDomain) + ".plist"});
    EXPECT_EQ(ns::testing::readText(file()).substr(0, 8), "bplist00");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    if (ns::testing::haveProgram("plistutil")) {
        const std::string xml = dir.file("check.xml");
        ASSERT_EQ(ns::testing::runProgram({"plistutil", "-i", file(), "-o", xml, "-f", "xml"}), 0);
        const std::string text = ns::testing::readText(xml);
        EXPECT_NE(text.find("<key>LBBV</key>"), std::string::npos) << text;
        EXPECT_NE(text.find("<string>1000.00.01</string>"), std::string::npos) << text;
        EXPECT_NE(text.find("<integer>18446744073709551615</integer>"), std::string::npos) << text;
    }
}

TEST_F(UserDefaultsTest, MissingFolderIsMadePrivate) {
    auto defaults = UserDefaults::create(kDomain, dir.file("config/kestrune"));
    defaults->setObject("k", 1);
    Error error;
    ASSERT_TRUE(defaults->synchronize(&error)) << error.description();
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("config/kestrune").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(ns::propertyListFromFile(dir.file("config/kestrune/") + kDomain + ".plist"), Value(Dict{{"k", 1}}));
}

TEST_F(UserDefaultsTest, ASecondObjectReadsWhatTheFirstSynchronized) {
    auto writer = make();
    auto reader = make();
    EXPECT_FALSE(reader->persistentDomainExists());
    EXPECT_EQ(reader->objectForKey("HasSeenDroboWarning"), Value());

    writer->setObject("HasSeenDroboWarning", true);
    EXPECT_EQ(reader->objectForKey("HasSeenDroboWarning"), Value()); // not written yet
    ASSERT_TRUE(writer->synchronize());
    EXPECT_TRUE(reader->persistentDomainExists());
    EXPECT_TRUE(reader->boolForKey("HasSeenDroboWarning"));

    // A later change replaces the file again; the reader notices.
    writer->setObject("HasSeenDroboWarning", false);
    ASSERT_TRUE(writer->synchronize());
    EXPECT_FALSE(reader->boolForKey("HasSeenDroboWarning", true));
}

TEST_F(UserDefaultsTest, ChangesOfTwoWritersToDifferentKeysAreBothKept) {
    auto first = make();
    auto second = make();
    first->setObject("a", 1);
    second->setObject("b", 2);
    second->setObject("shared", "second");
    ASSERT_TRUE(first->synchronize());
    // second writes without having read in between: first's key survives.
    ASSERT_TRUE(second->synchronize());
    EXPECT_EQ(ns::propertyListFromFile(file()), Value(Dict{{"a", 1}, {"b", 2}, {"shared", "second"}}));
    // An unsaved change stays on top of what another writer stored.
    second->setObject("pending", true);
    first->setObject("a", 10);
    ASSERT_TRUE(first->synchronize());
    EXPECT_EQ(second->persistentDomain(), (Dict{{"a", 10}, {"b", 2}, {"pending", true}, {"shared", "second"}}));
    ASSERT_TRUE(second->synchronize());
    first->setObject("shared", "first");
    second->removeObjectForKey("a");
    ASSERT_TRUE(second->synchronize());
    ASSERT_TRUE(first->synchronize());
    // first wrote last: its "shared" wins, second's removal of "a" stays.
    const Dict expected{{"b", 2}, {"pending", true}, {"shared", "first"}};
    EXPECT_EQ(ns::propertyListFromFile(file()), Value(expected));
    EXPECT_EQ(make()->persistentDomain(), expected);
}

TEST_F(UserDefaultsTest, PersistentDomainCanBeReplacedAndRemoved) {
    auto defaults = make();
    defaults->setObject("old", 1);
    ASSERT_TRUE(defaults->synchronize());

    defaults->setPersistentDomain(Dict{{"new", 2}});
    defaults->setObject("more", 3);
    EXPECT_EQ(defaults->persistentDomain(), (Dict{{"more", 3}, {"new", 2}}));
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_EQ(ns::propertyListFromFile(file()), Value(Dict{{"more", 3}, {"new", 2}}));

    defaults->registerDefaults(Dict{{"new", 0}});
    defaults->removePersistentDomain();
    EXPECT_FALSE(defaults->persistentDomainExists());
    EXPECT_EQ(defaults->integerForKey("new", -1), 0); // the registered value remains
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{});
    EXPECT_FALSE(make()->persistentDomainExists());

    // Another domain in the same folder is its own file.
    auto agent = make("com.kestrunelabs.Velmora2.Vigilor");
    agent->setObject("migratedPre420Defaults", true);
    ASSERT_TRUE(agent->synchronize());
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"com.kestrunelabs.Velmora2.Vigilor.plist"});
    EXPECT_FALSE(make()->persistentDomainExists());
}

TEST_F(UserDefaultsTest, DamagedFileReadsAsEmptyAndIsReplaced) {
    ns::testing::writeText(file(), "<plist><dict><key>truncated");
    auto defaults = make();
    EXPECT_EQ(defaults->persistentDomain(), Dict{});
    defaults->setObject("k", "v");
    ASSERT_TRUE(defaults->synchronize());
    EXPECT_EQ(ns::propertyListFromFile(file()), Value(Dict{{"k", "v"}}));

    // A file whose top is no dictionary counts as damaged too.
    ASSERT_TRUE(ns::writePropertyListToFile(Array{1}, file(), ns::PropertyListFormat::XML));
    EXPECT_EQ(make()->persistentDomain(), Dict{});
}

TEST_F(UserDefaultsTest, UnreadableFileIsNotOverwritten) {
    // A folder in the file's place cannot be read (even by root).
    ASSERT_EQ(::mkdir(file().c_str(), 0700), 0);
    auto defaults = make();
    defaults->setObject("k", 1);
    Error error;
    EXPECT_FALSE(defaults->synchronize(&error));
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, EISDIR)) << error.description();
    EXPECT_TRUE(defaults->hasUnsavedChanges()); // kept for a later attempt
    EXPECT_EQ(defaults->integerForKey("k"), 1);
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    ASSERT_EQ(::rmdir(file().c_str()), 0);
    EXPECT_TRUE(defaults->synchronize(&error)) << error.description();
}

TEST_F(UserDefaultsTest, UnsavedChangesAreWrittenWhenTheObjectGoes) {
    {
        auto defaults = make();
        defaults->setObject("PrefsMigrated", true);
    }
    EXPECT_EQ(ns::propertyListFromFile(file()), Value(Dict{{"PrefsMigrated", true}}));
}

TEST_F(UserDefaultsTest, EveryChangePostsTheChangeNotificationWithItsObject) {
    auto defaults = make();
    auto other = make("other.domain");
    std::vector<const void*> senders;
    auto& center = ns::NotificationCenter::defaultCenter();
    const auto token = center.addObserver(ns::NSUserDefaultsDidChangeNotification, defaults.get(), nullptr,
                                          [&](const ns::Notification& n) {
                                              senders.push_back(n.object());
                                              EXPECT_EQ(n.objectAs<UserDefaults>(), defaults);
                                          });
    defaults->setObject("a", 1);
    defaults->removeObjectForKey("a");
    defaults->registerDefaults(Dict{{"b", 2}});
    defaults->setPersistentDomain(Dict{});
    defaults->removePersistentDomain();
    defaults->setArgumentDomain(Dict{});
    other->setObject("c", 3); // another object: not observed here
    center.removeObserver(token);
    EXPECT_EQ(senders, std::vector<const void*>(6, defaults.get()));
    // Reads and a synchronize without changes post nothing.
    std::size_t more = 0;
    const auto token2 = center.addObserver(ns::NSUserDefaultsDidChangeNotification, defaults.get(), nullptr,
                                           [&](const ns::Notification&) { ++more; });
    (void)defaults->objectForKey("a");
    (void)defaults->synchronize();
    center.removeObserver(token2);
    EXPECT_EQ(more, 0u);
}

// The kernel queues the inotify event when the rename happens, so a pass of
// the loop that does not wait is enough to deliver it.
TEST_F(UserDefaultsTest, ReplacementByAnotherWriterIsNoticedAndPosted) {
    auto loop = ns::RunLoop::create();
    auto watched = make();
    auto writer = make();
    Error error;
    ASSERT_TRUE(watched->observeExternalChanges(loop, &error)) << error.description();

    std::vector<ns::Value> seen; // the watched value at each notification
    auto& center = ns::NotificationCenter::defaultCenter();
    const auto token = center.addObserver(ns::NSUserDefaultsDidChangeNotification, watched.get(), nullptr,
                                          [&](const ns::Notification&) { seen.push_back(watched->objectForKey("k")); });

    writer->setObject("k", 1);
    ASSERT_TRUE(writer->synchronize());
    loop->runOnce(std::chrono::nanoseconds(0));
    EXPECT_EQ(seen, std::vector<Value>{Value(1)});

    // Neither a write that changes nothing stored nor another domain's file
    // posts anything.
    writer->setObject("k", 1);
    ASSERT_TRUE(writer->synchronize());
    auto other = make("other.domain");
    other->setObject("k", 2);
    ASSERT_TRUE(other->synchronize());
    loop->runOnce(std::chrono::nanoseconds(0));
    EXPECT_EQ(seen.size(), 1u);

    // Removal by somebody else is a change too.
    ASSERT_EQ(::unlink(file().c_str()), 0);
    loop->runOnce(std::chrono::nanoseconds(0));
    EXPECT_EQ(seen, (std::vector<Value>{Value(1), Value()}));

    watched->stopObservingExternalChanges();
    writer->setObject("k", 3);
    ASSERT_TRUE(writer->synchronize());
    loop->runOnce(std::chrono::nanoseconds(0));
    EXPECT_EQ(seen.size(), 2u);
    center.removeObserver(token);
}

TEST(UserDefaultsStandard, DomainIsTheProgramsNameOutsideABundle) {
    ns::testing::ScratchDir dir;
    ns::testing::ScopedEnvironment env{{ns::kUserDefaultsFolderVariable, dir.path().c_str()}};
    const auto standard = UserDefaults::standardUserDefaults();
    if (standard->folder() != dir.path()) {
        GTEST_SKIP() << "standard defaults were made earlier in this process";
    }
    char exe[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
    const std::string path(exe);
    EXPECT_EQ(standard->domain(), path.substr(path.rfind('/') + 1));
    EXPECT_EQ(UserDefaults::standardUserDefaults(), standard);
    EXPECT_FALSE(standard->hasUnsavedChanges());
}

TEST(UserDefaultsNaming, DomainsThatCannotBeFileNamesAreRefused) {
    const std::string bad[] = {"", ".", "..", "a/b", "../escape", std::string("nul\0x", 5), std::string(201, 'x')};
    for (const std::string& domain : bad) {
        EXPECT_FALSE(UserDefaults::isValidDomainName(domain)) << domain;
        EXPECT_THROW(UserDefaults::create(domain, "/tmp"), std::invalid_argument) << domain;
    }
    const std::string good[] = {"com.kestrunelabs.Velmora2", "vlscan", "..hidden", std::string(200, 'x')};
    for (const std::string& domain : good) {
        EXPECT_TRUE(UserDefaults::isValidDomainName(domain)) << domain;
    }
}

TEST(UserDefaultsFolder, OverrideThenXdgThenHome) {
    struct Case {
        const char* override;
        const char* xdg;
        const char* home;
        std::string expected;
    };
    const Case cases[] = {
        {"/tmp/override", "/xdg", "/home/u", "/tmp/override"},
        {nullptr, "/xdg", "/home/u", "/xdg/kestrune"},
        {"", "/xdg", "/home/u", "/xdg/kestrune"},
        {nullptr, "relative/xdg", "/home/u", "/home/u/.config/kestrune"}, // relative XDG paths are invalid
        {nullptr, nullptr, "/home/u/", "/home/u/.config/kestrune"},
    };
    for (const Case& c : cases) {
        ns::testing::ScopedEnvironment env{
            {ns::kUserDefaultsFolderVariable, c.override}, {"XDG_CONFIG_HOME", c.xdg}, {"HOME", c.home}};
        EXPECT_EQ(UserDefaults::defaultsFolder(), c.expected);
        EXPECT_EQ(UserDefaults::create("d")->folder(), c.expected);
    }
}

} // namespace
