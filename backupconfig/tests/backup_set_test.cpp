// Backup sets: item filters, cache folders, locations, the computer, and
// the store registry with the null store.
#include "backupconfig/backup_set.h"
#include "backupconfig/store.h"
#include "base/machine_id.h"
#include "base/tests/trace_capture.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace velmora_test;

// A namespace-scope object, so its constructor registers the null store factory during static
// initialisation, ahead of the tests defined below it. The store tests rely on this; they register
// no working factory themselves.
KT::backup::Store::Registrar null_store_of_sets(KT::backup::null_store_type, &KT::backup::make_null_store);

TEST(ItemRegex, PatternsAreSearchedInTheWholePathIgnoringCase)
{
    struct row {
        const char* pattern;
        const char* path;
        bool matches;
    };
    // The rows fix three rules. A pattern may match anywhere in the path, a dot is a wildcard
    // unless escaped, and case is ignored outside ASCII too, as the é row shows. "/Caches/" needs
    // both slashes, so a path ending in "/Caches" does not match.
    const row rows[] = {
        {"Users", "/Users/a", true},
        {"Users", "/Volumes/x/users.txt", true},
        {"Users", "/home/ann", false},
        {"^/Users$", "/Users", true},
        {"^/Users$", "/users", true},
        {"^/Users$", "/Users/a", false},
        {"^/Users$", "/x\n/Users", false},  // anchors hold at the whole path's ends
        {"\\.tmp$", "/a/b.TMP", true},
        {"\\.tmp$", "/a/b.tmp", true},
        {"\\.tmp$", "/a/b.tmp.old", false},
        {"/Caches/", "/home/ann/.cache/caches/x", true},
        {"/Caches/", "/home/ann/Caches", false},
        {"é", "/photos/É", true},
        {"a.c", "/abc", true},
        {"a\\.c", "/abc", false},
    };
    for (const auto& r : rows) {
        KT::FSItemRegex filter{kestrune::u8string(r.pattern)};
        EXPECT_EQ(filter.matchesPath(r.path), r.matches) << r.pattern << " on " << r.path;
        // Matching ignores case, but the filter must hand back the pattern exactly as it was
        // given.
        EXPECT_EQ(filter.text().str(), r.pattern);
    }
}

// GoogleTest builds a new fixture for each test, so no filter or file is carried from one test to
// the next.
class SetFilters : public ::testing::Test {
protected:
    ScratchDir dir{"set-filters"};
    std::shared_ptr<KT::BackupSet> set = std::make_shared<KT::BackupSet>(kestrune::u8string(), KT::BackupOptions());
    // Writes a real one-character file and builds the item from its path. Patterns are searched in
    // the whole path, so the scratch folder's own name can match too; keep that in mind when
    // choosing patterns.
    KT::FS::Item item(const std::string& name) { return KT::FS::Item::make(KT::FS::path(dir.write(name, "x"))); }
};

TEST_F(SetFilters, TableOfListsAndPaths)
{
    using D = KT::backup::filter_decision;
    struct row {
        std::vector<const char*> includes, excludes, force;
        const char* name;
        bool taken;
        D::reason_type reason;
        const char* decider;
    };
    // Force-includes win over excludes, and excludes win over includes. With include "\\.doc$" and
    // exclude "draft", draft.doc is refused; adding "draft" as a force-include takes it again. A
    // non-empty include list refuses whatever it does not match, yet a matching include is still
    // reported as by_default with no filter. In the last row "first" does not match b.txt, so the
    // second exclude is named as the decider.
    const row rows[] = {
        {{}, {}, {}, "a.txt", true, D::by_default, nullptr},
        {{}, {"\\.tmp$"}, {}, "a.TMP", false, D::excluded, "\\.tmp$"},
        {{}, {"\\.tmp$"}, {}, "a.tmp.old", true, D::by_default, nullptr},
        {{}, {"\\.tmp$"}, {"keep"}, "keep.tmp", true, D::force_included, "keep"},
        {{"\\.doc$"}, {}, {}, "a.txt", false, D::not_included, nullptr},
        {{"\\.doc$"}, {}, {}, "a.doc", true, D::by_default, nullptr},
        {{"\\.doc$"}, {"draft"}, {}, "draft.doc", false, D::excluded, "draft"},
        {{"\\.doc$"}, {"draft"}, {"draft"}, "draft.doc", true, D::force_included, "draft"},
        {{"\\.doc$"}, {}, {"\\.txt$"}, "a.txt", true, D::force_included, "\\.txt$"},
        {{"nomatch", "b\\.txt"}, {}, {}, "b.txt", true, D::by_default, nullptr},
        {{}, {"first", "b"}, {}, "b.txt", false, D::excluded, "b"},
    };
    for (const auto& r : rows) {
        // A new set for each row keeps the filters of earlier rows from deciding later ones; the
        // fixture's own set is not used here.
        auto s = std::make_shared<KT::BackupSet>(kestrune::u8string(), KT::BackupOptions());
        for (const char* p : r.includes)
            s->addInclude(kestrune::u8string(p));
        for (const char* p : r.excludes)
            s->addExclude(kestrune::u8string(p));
        for (const char* p : r.force)
            s->addForceInclude(kestrune::u8string(p));
        const auto d = KT::backup::decide(*s, item(r.name));
        EXPECT_EQ(d.taken, r.taken) << r.name;
        EXPECT_EQ(d.reason, r.reason) << r.name;
        if (r.decider) {
            // ASSERT leaves the test on a null filter, which the next line would otherwise
            // dereference.
            ASSERT_NE(d.filter, nullptr) << r.name;
            EXPECT_EQ(d.filter->text().str(), r.decider) << r.name;
        } else {
            EXPECT_EQ(d.filter, nullptr) << r.name;
        }
    }
}

TEST_F(SetFilters, MountPointsAreNeverTakenEvenWhenForceIncluded)
{
    // "." matches any character, so this force-include covers both paths tried below.
    set->addForceInclude(kestrune::u8string("."));
    const auto d = KT::backup::decide(*set, KT::FS::Item::make(KT::FS::path("/")));
    EXPECT_FALSE(d.taken);
    EXPECT_EQ(d.reason, KT::backup::filter_decision::mount_point);
    // The same set takes an ordinary file, which shows that the refusal above comes from the mount
    // point and not from the filters.
    EXPECT_TRUE(KT::backup::decide(*set, item("a.txt")).taken);
}

TEST_F(SetFilters, PatternsThatDoNotCompileAreReportedAndLeftOut)
{
    struct row {
        void (KT::BackupSet::*add)(const kestrune::u8string&);
        KT::ItemFilters KT::BackupSet::*list;
        int line;
    };
    // Each number must equal the one printed after "Exception @", so a change to the reported
    // number needs a change here. Both exclude methods fill the same list and report the same
    // number.
    const row rows[] = {
        {&KT::BackupSet::addExclude, &KT::BackupSet::excludes, 267},
        {&KT::BackupSet::addExcludePath, &KT::BackupSet::excludes, 267},
        {&KT::BackupSet::addInclude, &KT::BackupSet::includes, 279},
        {&KT::BackupSet::addForceInclude, &KT::BackupSet::forceIncludes, 285},
    };
    for (const auto& r : rows) {
        ::testing::internal::CaptureStdout();
        ((*set).*r.add)(kestrune::u8string("("));
        const std::string out = ::testing::internal::GetCapturedStdout();
        // rfind with position 0 can only match at the start, so this is a prefix test; the rest of
        // the message is left open.
        EXPECT_EQ(out.rfind("Exception @ " + std::to_string(r.line) + ": ", 0), 0u) << out;
        EXPECT_EQ(out.back(), '\n');
        // The set is shared by all rows, so a pattern kept by addExclude would also show up in the
        // addExcludePath row.
        EXPECT_TRUE(((*set).*r.list).empty());
    }
}

TEST(SetIds, WellFormedIdsTable)
{
    // Two shapes pass: hex digits of either case grouped 8-4-4-4-12 with hyphens, or 64 hex digits
    // without any. The failing rows include a last group of 11 or 13 digits, an underscore for a
    // hyphen, and the letter G.
    const std::pair<const char*, bool> rows[] = {
        {"0A1B2C3D-1111-2222-3333-444455556666", true},
        {"0a1b2c3d-1111-2222-3333-444455556666", true},
        {"83a1f5b0d9c64e8fa0a2bd2f1c9e7a6583a1f5b0d9c64e8fa0a2bd2f1c9e7a65", true},
        {"0A1B2C3D-1111-2222-3333-44445555666", false},
        {"0A1B2C3D-1111-2222-3333-4444555566667", false},
        {"0A1B2C3D_1111-2222-3333-444455556666", false},
        {"0A1B2C3G-1111-2222-3333-444455556666", false},
        {"../../../../../../../../../../../../../../../../../../etc/x", false},
        {"..", false},
        {"ABC", false},
        {"", false},
    };
    for (const auto& [id, ok] : rows)
        EXPECT_EQ(KT::is_well_formed_set_id(id), ok) << id;
}

TEST(SetCache, CacheFolderIsTheSetIdBelowTheCacheRoot)
{
    const std::string uuid = "0A1B2C3D-1111-2222-3333-444455556666";
    struct row {
        std::string root, id, expected;
    };
    // A trailing slash on the root must not produce a double slash, so the first two rows expect
    // the same folder. If either the root or the ID is empty, the result is empty rather than a
    // bare root.
    const row rows[] = {
        {"/home/x/.cache/c", uuid, "/home/x/.cache/c/" + uuid},
        {"/home/x/.cache/c/", uuid, "/home/x/.cache/c/" + uuid},
        {"", uuid, ""},
        {"/home/x/.cache/c", "", ""},
        // An ID that is no set ID never becomes a folder name.
        {"/home/x/.cache/c", "../../../etc", ""},
        {"/home/x/.cache/c", "..", ""},
        {"/home/x/.cache/c", "ABC", ""},
    };
    for (const auto& r : rows) {
        // The capture must exist before the set is built, because the constructor writes the
        // record. One capture per row keeps the count at exactly one.
        kt_test::trace_capture capture;
        KT::BackupOptions options;
        options.cacheRoot = kestrune::u8string(r.root);
        options.twoWaySync = true;
        KT::BackupSet set(kestrune::u8string(r.id), options);
        // The caller passes a cache root, but the set's own options hold the finished folder, or
        // nothing when the ID is refused.
        EXPECT_EQ(set.options->cacheRoot.str(), r.expected) << r.root << " " << r.id;
        EXPECT_TRUE(set.options->twoWaySync);
        const auto records = capture.records(65401);
        ASSERT_EQ(records.size(), 1u);
        // Compares the format string before its arguments are filled in, so it shows which message
        // was chosen and not the folder written.
        EXPECT_EQ(records[0].format, r.expected.empty() ? "%p: no cache" : "%p: cache = '%s'");
    }
}

TEST(Locations, SchemeAndEquality)
{
    const std::pair<const char*, const char*> schemes[] = {
        {"file:///Volumes/B", "file"}, {"/Volumes/B", ""}, {"://x", ""}, {"a://b://c", "a"}, {"smb://s/share", "smb"},
    };
    for (const auto& [text, scheme] : schemes)
        EXPECT_EQ(KT::BackupLocation(kestrune::u8string(text)).scheme().str(), scheme) << text;
    // Locations are not normalised before comparison: a trailing slash is enough to make two of
    // them differ.
    EXPECT_FALSE(KT::BackupLocation(kestrune::u8string("/a/b")).equals(KT::BackupLocation(kestrune::u8string("/a/b/"))));
    EXPECT_TRUE(KT::BackupLocation(kestrune::u8string("/a/b")).equals(KT::BackupLocation(kestrune::u8string("/a/b"))));
}

TEST(Computer, IsTheMachineIdentifierOnEveryCall)
{
    const auto& a = KT::BackupComputer::current();
    const auto id = KTCopyAnonymousMachineID();
    // The machine identifier can be null, in which case the computer must carry the fallback
    // identifier instead.
    EXPECT_EQ(a.id.str(), id ? id->str() : KTFallbackMachineID().str());
    // Comparing addresses proves that both calls return the same object, not just equal ones.
    EXPECT_EQ(&a, &KT::BackupComputer::current());
    // A computer built separately from the same ID counts as equal, so equality does not depend on
    // object identity.
    EXPECT_TRUE(a.equals(KT::BackupComputer(a.id)));
}

TEST(Sources, EmptyPathsAreNotAdded)
{
    KT::BackupSet set{kestrune::u8string(), KT::BackupOptions()};
    // A source with an empty path is dropped silently, so only the next one is counted.
    set.addSource({});
    set.addSource({kestrune::u8string("/a"), {}, "U"});
    ASSERT_EQ(set.sources.size(), 1u);
    EXPECT_EQ(set.sources[0].voluuid, "U");
}

// --- stores -----------------------------------------------------------------

TEST(Stores, TheNullStoreTakesEveryLocationWhenProbed)
{
    for (const char* text : {"/media/b", "smb://server/share", ""}) {
        auto store = KT::backup::Store::make(KT::BackupLocation(kestrune::u8string(text)), "");
        // Stops the test on a null store, since every check after this dereferences it.
        ASSERT_TRUE(store) << text;
        EXPECT_STREQ(store->type(), "NULLNULL");
        EXPECT_EQ(store->root().str(), text);
        // Asking for the root by index 0 must give the same text as asking without an index.
        EXPECT_EQ(store->root(0).str(), text);
        EXPECT_TRUE(store->items().empty());
        const auto computers = store->computers();
        ASSERT_EQ(computers.size(), 1u);
        EXPECT_TRUE(computers.front().equals(KT::BackupComputer::current()));
        KT::FS::Item item = KT::FS::Item::make(KT::FS::path("/"));
        KT::backup::State state;
        EXPECT_EQ(store->syncItem(item, "x", state), KT::backup::unsupported_status);
        EXPECT_EQ(store->postSyncItem(item, "x", state), KT::backup::unsupported_status);
        // This is the lowest 32-bit signed value; the LL suffix makes the literal 64 bits wide, so
        // that the negation cannot overflow.
        EXPECT_EQ(store->removeItem(item, "x", state), -2147483648LL);
        EXPECT_TRUE(store->acceptsSource(item));
        std::shared_ptr<KT::Error> refusal;
        EXPECT_TRUE(store->acceptSource(item, state, refusal));
        // The out parameter must stay empty when the source is accepted, so a caller can take a
        // set error as a refusal.
        EXPECT_FALSE(refusal);
        EXPECT_TRUE(store->finishSource(item, state));
        EXPECT_TRUE(store->acceptsName(kestrune::u8string("name")));
    }
}

TEST(Stores, AnUnknownTypeMakesNoStoreAndSaysSo)
{
    kt_test::trace_capture capture;
    // Store::make answers an unknown type with a null pointer and a trace record; it does not
    // throw.
    EXPECT_FALSE(KT::backup::Store::make(KT::BackupLocation(kestrune::u8string("/media/b")), "file"));
    const auto records = capture.records(0);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].format, "no store handler for '%s' : '%s'");
    // The texts follow the order of the placeholders: location first, then the requested type.
    EXPECT_EQ(records[0].texts, (std::vector<std::string>{"/media/b", "file"}));
    try {
        // The same location and type make the BackupStore constructor throw, because it cannot
        // work without a store.
        KT::BackupStore engine(KT::BackupLocation(kestrune::u8string("/media/b")), "file");
        // FAIL records the failure and returns, so in the default setup the handler below does not
        // swallow it.
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "NULL @ 132!");
    }
}

TEST(Stores, ASecondFactoryForATypeIsDropped)
{
    // This factory returns a null store on purpose. Had it replaced the registered one, the make
    // call below would return null and fail the test.
    KT::backup::Store::registerFactory("NULLNULL", [](const KT::BackupLocation&, KT::backup::Store::make_kind) {
        return std::unique_ptr<KT::backup::Store>();
    });
    EXPECT_TRUE(KT::backup::Store::make(KT::BackupLocation(kestrune::u8string("/x")), "NULLNULL"));
    // The engine gets a working store from the first factory, keeps the location text as given and
    // belongs to the current computer.
    KT::BackupStore engine(KT::BackupLocation(kestrune::u8string("/x")), "NULLNULL");
    EXPECT_EQ(engine.location().text().str(), "/x");
    EXPECT_TRUE(engine.computer.equals(KT::BackupComputer::current()));
}

}  // namespace
