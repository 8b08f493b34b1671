/*
 * Runs the change walk, the full scan and the choice between them on real files in a scratch
 * folder, with a change history that each test scripts itself. A test fills scripted_source with
 * batches and hands it to a ChangeIterator or to makeIterator; start() then pushes the batches
 * through the handler. walk() steps the iterator until current() is empty, and describe() folds
 * the items into one string to compare. Files have to be on disk before the walk begins, because
 * the same notification is expected as a creation or a removal depending on what exists at its
 * name.
 */
#include "clone/backup/iteration/iterator.h"

#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fsv = kestrune::filesystem::v1;
using KT::backup::ChangeIterator;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace fs = std::filesystem;

// A change history that a test writes: start() hands its batches over at
// once; the feed stays alive (so a walk without a final notification ends
// by its quiet time).
class scripted_source final : public KT::backup::change_source {
public:
    // Always alive, so a missing final notification cannot pass for a source that went away: such
    // a walk has only its quiet time to end by.
    struct feed final : KT::backup::change_feed {
        bool alive() const override { return true; }
        // Gives the same text form as the saved states in the tests, so id 41 becomes
        // {"evid":41,"uuid":"U"} and can be compared literally.
        std::string serialize(std::uint64_t id) const override
        {
            return "{\"evid\":" + std::to_string(id) + ",\"uuid\":\"U\"}";
        }
    };

    // Delivered in this order, and read only inside start(): fill it before the iterator that uses
    // the source starts.
    std::vector<fsv::change_batch> batches;
    // Makes start() fail with invalid_argument and a null feed, which is how the tests reach the
    // fallback to a full scan.
    bool refuse = false;
    // The state text of the latest start(); it is recorded before the refusal is checked, so a
    // refused start leaves it here too.
    std::string startedWith;

    std::string current_state(const KT::FS::path&, std::error_code&) override { return "{\"evid\":1,\"uuid\":\"U\"}"; }
    std::shared_ptr<KT::backup::change_feed> start(const KT::FS::path&, const std::string& state,
                                                   fsv::change_callback handler, std::error_code& ec) override
    {
        startedWith = state;
        if (refuse) {
            ec = std::make_error_code(std::errc::invalid_argument);
            return nullptr;
        }
        // Each batch is copied by the loop before it is moved into the handler, so the script
        // stays whole for another start(). The handler runs on the caller's thread before start()
        // returns, so the receiver must accept notifications before it holds the feed.
        for (auto batch : batches) handler(std::move(batch));
        return std::make_shared<feed>();
    }
};

// Without `other` the new path is empty, which together with change_renamed makes the unpaired
// half of a rename.
fsv::change_notification event(const std::string& p, std::uint32_t flags, std::uint64_t id, const std::string& other = "")
{
    fsv::change_notification n;
    n.item_path = fsv::path(p);
    n.new_path = fsv::path(other);
    n.event_id = id;
    n.change_flags = flags;
    return n;
}

// Carries no path and id 0. With this as the last notification a walk ends without waiting for the
// quiet time and asks for no rescan.
fsv::change_notification end_of_history() { return event("", fsv::change_stopped | fsv::change_history_done, 0); }

struct walked {
    std::string path;  // relative to the scratch folder
    bool removal;
};

// The iterator starts before its first item, hence the advance() ahead of the first current().
// `base` must be a proper prefix of each item path: with base "/tmp/s", "/tmp/s/root/a" is cut at
// 7 and becomes "root/a", while a path equal to base would make substr throw.
std::vector<walked> walk(KT::backup::IteratorBase& it, const std::string& base)
{
    std::vector<walked> out;
    for (it.advance(); KT::FS::Item item = it.current(); it.advance()) {
        std::string p = item.path().c_str();
        out.push_back({p.substr(base.size() + 1), it.removal()});
    }
    return out;
}

// A space follows each item, the last one too, so expected strings end in a space: a removal of
// root/a and a creation of root/b give "-root/a +root/b ". No items give an empty string.
std::string describe(const std::vector<walked>& items)
{
    std::string s;
    for (const auto& w : items) s += (w.removal ? "-" : "+") + w.path + " ";
    return s;
}

struct change_case {
    const char* name;
    // A function and not a plain list, because the paths depend on the scratch folder, which
    // exists only once the case runs. It also creates the files that the case needs on disk.
    std::function<std::vector<fsv::change_notification>(const std::string& dir)> events;
    const char* expected;  // +created -removed, in order
};

TEST(ChangeIterator, TurnsChangesIntoItemsOfTheTree)
{
    const change_case cases[] = {
        {"rename inside the tree", [](const std::string& d) {
             // One notification becomes two items, the removal of the old name before the creation
             // of the new one.
             writeFile(d + "/root/b", "b");
             return std::vector{event(d + "/root/a", fsv::change_renamed, 5, d + "/root/b")};
         }, "-root/a +root/b "},
        {"rename into the tree", [](const std::string& d) {
             writeFile(d + "/root/x", "x");
             // The old name lies outside the root, so only the new name turns into an item; the
             // next case is the mirror image.
             return std::vector{event(d + "/outside/x", fsv::change_renamed, 5, d + "/root/x")};
         }, "+root/x "},
        {"rename out of the tree", [](const std::string& d) {
             return std::vector{event(d + "/root/y", fsv::change_renamed, 5, d + "/outside/y")};
         }, "-root/y "},
        {"unpaired rename half, name in use", [](const std::string& d) {
             // A lone half does not say whether its path is the old or the new name. What is on
             // disk decides: here the file exists and counts as created, in the next case nothing
             // is there and it counts as removed.
             writeFile(d + "/root/back", "b");
             return std::vector{event(d + "/root/back", fsv::change_renamed, 5)};
         }, "+root/back "},
        {"unpaired rename half, name gone", [](const std::string& d) {
             return std::vector{event(d + "/root/gone", fsv::change_renamed, 5)};
         }, "-root/gone "},
        {"modified, then deleted", [](const std::string& d) {
             // The flag says modified, but no file has the name when the walk looks, so the item
             // has to be a removal.
             return std::vector{event(d + "/root/deleted", fsv::change_modified, 5)};
         }, "-root/deleted "},
        {"the root itself", [](const std::string& d) {
             // The root with and without a trailing slash must both be recognised as the root,
             // which is never an item of its own tree here.
             return std::vector{event(d + "/root", fsv::change_attributes, 5), event(d + "/root/", fsv::change_modified, 6)};
         }, ""},
        {"a sibling whose name begins like the root's", [](const std::string& d) {
             // As plain text "/rootless/f" begins with "/root", so a prefix test that ignores the
             // separator would let these events in.
             writeFile(d + "/rootless/f", "f");
             return std::vector{event(d + "/rootless/f", fsv::change_created, 5), event(d + "/rootless/f", fsv::change_modified, 6)};
         }, ""},
        {"a dangling link made", [](const std::string& d) {
             // The link's target does not exist. Existence must be judged on the link itself;
             // following it would turn this creation into a removal.
             fs::create_symlink(d + "/nowhere", d + "/root/link");
             return std::vector{event(d + "/root/link", fsv::change_created, 5)};
         }, "+root/link "},
        {"a folder renamed brings its content", [](const std::string& d) {
             // Only the folder's rename is notified, so the iterator has to list the new folder to
             // find the four names under and including new-name.
             writeFile(d + "/root/new-name/inner/file", "f");
             writeFile(d + "/root/new-name/top", "t");
             return std::vector{event(d + "/root/old-name", fsv::change_renamed, 5, d + "/root/new-name")};
         }, "-root/old-name +root/new-name +root/new-name/inner +root/new-name/inner/file +root/new-name/top "},
        {"a folder moved in brings its content", [](const std::string& d) {
             // The second event checks that the walk returns to the history once the folder's
             // content has been handed out.
             writeFile(d + "/root/arrived/f", "f");
             return std::vector{event(d + "/elsewhere/arrived", fsv::change_renamed, 5, d + "/root/arrived"),
                                event(d + "/root/later", fsv::change_removed, 6)};
         }, "+root/arrived +root/arrived/f -root/later "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case: a file left by an earlier one could turn an expected removal
        // into a creation.
        ScratchDir dir("change-iter");
        fs::create_directories(dir / "root");
        fs::create_directories(dir / "outside");
        scripted_source source;
        auto events = c.events(dir.path());
        events.push_back(end_of_history());
        source.batches.push_back(fsv::change_batch(events.begin(), events.end()));
        ChangeIterator it(KT::FS::Item::make(KT::FS::path(dir / "root")), "{\"evid\":4,\"uuid\":\"U\"}", nullptr, source,
                          std::chrono::milliseconds(200));
        auto items = walk(it, dir.path());
        // Directory order inside a folder is the file system's: sort the
        // expanded names the way the expectation lists them.
        std::string got = describe(items);
        // The word "content" in a case's name switches the sorting on, and "moved in" picks its
        // range, so renaming a case can change how it is checked.
        if (std::string(c.name).find("content") != std::string::npos) {
            // The first item keeps its place, since its position is part of the expectation: the
            // removal of old-name, or the arrived folder ahead of its file. In the "moved in" case
            // the last item stays put as well, so of its three items only the middle one is in the
            // range and "-root/later" must really come last.
            std::sort(items.begin() + 1, items.end() - (std::string(c.name).find("moved in") != std::string::npos ? 1 : 0),
                      [](const walked& a, const walked& b) { return a.path < b.path; });
            got = describe(items);
        }
        EXPECT_EQ(got, c.expected);
        // The history ran to its proper end, so the walk is complete and needs no full scan after
        // it.
        EXPECT_FALSE(it.rescanRequired());
        EXPECT_FALSE(it.valid());
    }
}

// Neither case sends a final notification, so the 100 ms of quiet end the walk. A walk that
// received nothing at all asks for a rescan; a single event is enough for its result to stand.
TEST(ChangeIterator, EndsOnItsOwnAfterAQuietTime)
{
    ScratchDir dir("change-quiet");
    fs::create_directories(dir / "root");
    writeFile(dir / "root/f", "f");
    const struct {
        bool oneEvent;
        bool rescan;
    } cases[] = {{false, true}, {true, false}};
    for (const auto& c : cases) {
        scripted_source source;
        if (c.oneEvent) source.batches.push_back({event(dir / "root/f", fsv::change_modified, 9)});
        ChangeIterator it(KT::FS::Item::make(KT::FS::path(dir / "root")), "s", nullptr, source, std::chrono::milliseconds(100));
        const auto items = walk(it, dir.path());
        EXPECT_EQ(items.size(), c.oneEvent ? 1u : 0u);
        EXPECT_EQ(it.rescanRequired(), c.rescan);
    }
}

// Here the stop comes with change_rescan in place of change_history_done. It ends the walk at
// once, and the root path it carries produces no item.
TEST(ChangeIterator, AFinalRescanNotificationAsksForAFullScan)
{
    ScratchDir dir("change-rescan");
    fs::create_directories(dir / "root");
    scripted_source source;
    source.batches.push_back({event(dir / "root", fsv::change_stopped | fsv::change_rescan, 3)});
    ChangeIterator it(KT::FS::Item::make(KT::FS::path(dir / "root")), "s", nullptr, source);
    EXPECT_TRUE(walk(it, dir.path()).empty());
    EXPECT_TRUE(it.rescanRequired());
}

TEST(ChangeIterator, PositionsAreTheEventsOfTheItems)
{
    ScratchDir dir("change-pos");
    writeFile(dir / "root/a", "a");
    scripted_source source;
    source.batches.push_back({event(dir / "root/a", fsv::change_modified, 41), end_of_history()});
    ChangeIterator it(KT::FS::Item::make(KT::FS::path(dir / "root")), "s", nullptr, source);
    it.advance();
    // The position is the id of the event behind the current item, not a running count.
    EXPECT_EQ(it.serializedState(), 41u);
    EXPECT_EQ(it.serialize(), "{\"evid\":41,\"uuid\":\"U\"}");
    // Position 0 means no position: it gives empty text although the feed itself would format an
    // id of 0.
    EXPECT_EQ(it.serialize(KT::backup::IteratorSerializedState(0)), "");
    // This step meets the final notification. With no current item serialize() is empty, so a
    // caller has to take the position while an item is still current.
    it.advance();
    EXPECT_FALSE(it.current());
    EXPECT_EQ(it.serialize(), "");
}

// For root/sub/f the order is sub, f, then sub again as a post visit; the root itself is not
// visited.
TEST(FullScan, VisitsEachFolderBeforeAndAfterItsContent)
{
    ScratchDir dir("full-scan");
    writeFile(dir / "root/sub/f", "f");
    KT::backup::Iterator it(KT::FS::Item::make(KT::FS::path(dir / "root")), nullptr);
    struct visit {
        std::string path;
        bool post;
        int depth;
    };
    std::vector<visit> seen;
    // Unlike walk(), this keeps the slash after the scratch folder, hence "/root/sub" in the
    // checks below.
    for (it.advance(); KT::FS::Item item = it.current(); it.advance())
        seen.push_back({std::string(item.path().c_str()).substr(dir.path().size()), it.postVisit(), it.depth()});
    // Fatal on a mismatch, because the lines below index three entries.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/root/sub");
    EXPECT_FALSE(seen[0].post);
    EXPECT_EQ(seen[1].path, "/root/sub/f");
    // Depths are compared with each other only, so the number at which the scan starts counting is
    // left open.
    EXPECT_EQ(seen[1].depth, seen[0].depth + 1);
    EXPECT_EQ(seen[2].path, "/root/sub");
    EXPECT_TRUE(seen[2].post);
    EXPECT_EQ(seen[2].depth, seen[0].depth);
    EXPECT_FALSE(it.incremental());
    EXPECT_FALSE(it.valid());
    // Linux keeps no change history: no state to continue from.
    EXPECT_EQ(it.serialize(), "");
}

struct factory_case {
    const char* name;
    // With null no file is written, but cachePath still names the place, so the case covers a
    // missing file and not a missing option.
    const char* file;       // the state file's text; null for none
    bool fullScan, noFullScan, emptyCachePath, sourceRefuses;
    // denied stands for makeIterator throwing instead of returning a walk.
    enum { full, incremental, denied } outcome;
};

TEST(MakeIterator, ChoosesTheWalkFromTheOptionsAndTheSavedState)
{
    // The saved position is JSON text held as a string inside JSON, hence the second layer of
    // escapes. Read back, the member is {"evid":4,"uuid":"U"}.
    const char* valid = R"({"iterator":"{\"evid\":4,\"uuid\":\"U\"}"})";
    // noFullScan forbids falling back to a full scan, not asking for one: with fullScan set as
    // well the outcome is still full. It turns into a throw where a replay is impossible, by
    // refusal or for want of a cache path. A broken state file leads to a full scan and not to an
    // exception.
    const factory_case cases[] = {
        {"no state file", nullptr, false, false, false, false, factory_case::full},
        {"empty iterator text", R"({"iterator":""})", false, false, false, false, factory_case::full},
        {"a saved position", valid, false, false, false, false, factory_case::incremental},
        {"full scan asked", valid, true, false, false, false, factory_case::full},
        {"full scan asked, fallback denied", valid, true, true, false, false, factory_case::full},
        {"replay refused", valid, false, false, false, true, factory_case::full},
        {"replay refused, fallback denied", valid, false, true, false, true, factory_case::denied},
        {"broken state file", "{\"iter", false, false, false, false, factory_case::full},
        {"no cache path, fallback denied", valid, false, true, true, false, factory_case::denied},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("make-iter");
        writeFile(dir / "root/f", "f");
        if (c.file) writeFile(dir / "state", c.file);
        scripted_source source;
        source.refuse = c.sourceRefuses;
        source.batches.push_back({end_of_history()});
        KT::BackupOptions options;
        options.fullScan = c.fullScan;
        options.noFullScan = c.noFullScan;
        if (!c.emptyCachePath) options.cachePath = kestrune::u8string(dir / "state");
        int errors = 0;
        auto onError = [&](const KT::FS::path&, std::shared_ptr<KT::Error> e) {
            // Adds 1 only for an error with this code; a null error or another code adds 0.
            errors += e && e->code == -99997;
            return true;
        };
        const auto root = KT::FS::Item::make(KT::FS::path(dir / "root"));
        // The refusal is reported twice over: once through the error callback and then by the
        // exception. There is no iterator to look at afterwards.
        if (c.outcome == factory_case::denied) {
            EXPECT_THROW(KT::backup::makeIterator(options, root, onError, source, std::chrono::milliseconds(100)),
                         std::invalid_argument);
            EXPECT_EQ(errors, 1);
            continue;
        }
        auto [it, kvs] = KT::backup::makeIterator(options, root, onError, source, std::chrono::milliseconds(100));
        ASSERT_TRUE(it);
        EXPECT_EQ(it->incremental(), c.outcome == factory_case::incremental);
        // The source must receive the inner text with its escapes undone, exactly as the store
        // returns it.
        if (c.outcome == factory_case::incremental) {
            EXPECT_EQ(source.startedWith, "{\"evid\":4,\"uuid\":\"U\"}");
        }
        // The store comes back with the old position in it even when the outcome is a full scan.
        if (c.file && std::string(c.file) == valid) {
            ASSERT_TRUE(kvs);
            EXPECT_EQ(kvs->get("iterator"), "{\"evid\":4,\"uuid\":\"U\"}");
        }
    }
}

// No source is passed, so the platform's own is used, and a well-formed saved position still ends
// in a full scan.
TEST(MakeIterator, ThePlatformReplaysNothingSoEveryRunScansFully)
{
    ScratchDir dir("make-iter-platform");
    writeFile(dir / "root/f", "f");
    writeFile(dir / "state", R"({"iterator":"{\"evid\":4,\"uuid\":\"U\"}"})");
    KT::BackupOptions options;
    options.cachePath = kestrune::u8string(dir / "state");
    auto [it, kvs] = KT::backup::makeIterator(options, KT::FS::Item::make(KT::FS::path(dir / "root")), nullptr);
    EXPECT_FALSE(it->incremental());
}

// "/a/bc" shares the text "/a/b" but not the component, so it is outside. A trailing slash on the
// root changes nothing, and the root "/" contains "/x" although no further separator follows it.
TEST(InsideTree, ComparesWholeComponents)
{
    const struct {
        const char* path;
        const char* root;
        bool inside;
    } cases[] = {{"/a/b", "/a/b", true}, {"/a/b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
                 {"/a/b/c", "/a/b/", true}, {"/a", "/a/b", false}, {"/x", "/", true}};
    for (const auto& c : cases) EXPECT_EQ(KT::backup::inside_tree(c.path, c.root), c.inside) << c.path << " " << c.root;
}

}  // namespace
