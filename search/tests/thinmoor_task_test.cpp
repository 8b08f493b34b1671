// The removal task: the request it builds from the marked results of
// search controllers (a table of cases), the reports it takes from velmorad
// and how a run with refused items ends.
#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

#include "platform/foundation/plist.h"
#include "platform/foundation/user_defaults.h"
#include "search/item_search_controller.h"
#include "search/search_controller.h"
#include "search/thinmoor_task.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using Node = QNSearchController::Node;

// A made-up identity in which only the inode varies, so a test can tell by that number which
// record an identity was taken from.
ns::Dict seenIdentity(std::uint64_t inode)
{
    return ns::Dict{{"device", ns::Value(std::uint64_t{7})},
                    {"inode", ns::Value(inode)},
                    {"size", 1},
                    {"mtime", 2},
                    {"mtimeNanoseconds", 3}};
}

// Lets the fixture wait for the end of a search, which the controller announces through its
// delegate.
class TaskFinisher : public QNSearchControllerDelegate {
public:
    void searchControllerDidFinishWorking(QNSearchController&) override { finished = true; }
    bool finished = false;
};

// Builds controllers filled by hand instead of by a real search, so that a test decides which
// results exist, which are marked and what identity each one carries.
class ThinmoorTaskTest : public vltest::TaskTest {
protected:
    // A controller of the tag holding results for files made in the scratch
    // folder ("name" or "name>master" for a duplicate), all marked unless
    // named in unmarked.
    std::shared_ptr<QNSearchController> controller(int tag, const std::vector<std::string>& entries,
                                                   const std::set<std::string>& unmarked = {})
    {
        auto c = QNSearchController::initWithToolID(std::nullopt);
        auto finisher = std::make_shared<TaskFinisher>();
        c->setDelegate(finisher);
        c->setTag(tag);
        c->setSourcePath(dir_.path());
        // Results are handed over between beginSearch and endSearch, as a running search would do
        // it.
        c->beginSearch();
        std::vector<ns::Dict> items;
        for (const auto& e : entries) {
            // Without a '>' find returns npos and substr takes the whole entry: "d1>m" gives d1
            // with master m, "big" gives big with no master. A master's file isn't created here
            // unless it is an entry itself.
            const auto arrow = e.find('>');
            const std::string name = e.substr(0, arrow);
            velmora_test::writeFile(dir_.file(name), name);
            ns::Dict d{{VLSearchPathKey, dir_.file(name)},
                       {NSFileSize, 1},
                       {NSFileType, NSFileTypeRegular},
                       {VLFileIdentityKey, seenIdentity(std::hash<std::string>()(name) % 100000)}};
            if (arrow != std::string::npos) {
                d.set(VLDuplicateOfKey, dir_.file(e.substr(arrow + 1)));
                // Every master gets inode 99, the number the first test looks for in
                // masterIdentities.
                d.set(VLDuplicateOfIdentityKey, seenIdentity(99));
            }
            items.push_back(d);
        }
        c->addSearchResults(items);
        c->endSearch();
        // Marking starts after the delegate has heard of the end; the main loop must run for that
        // to arrive.
        EXPECT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return finisher->finished; }));
        // The path without the scratch folder and its slash is the name used in unmarked.
        for (const auto& r : c->searchResults())
            if (!unmarked.count(r->path()->substr(dir_.path().size() + 1))) r->setState(true);
        keep_.push_back(finisher);
        return c;
    }
    // Short names as a set, so the order of the paths doesn't matter to the comparison.
    std::set<std::string> names(const std::vector<std::string>& paths)
    {
        std::set<std::string> out;
        for (const auto& p : paths) out.insert(p.substr(dir_.path().size() + 1));
        return out;
    }
    // The value is written even when it is off, because the task reads a missing key as on. The
    // separate folder keeps the user's own settings out of the test.
    std::shared_ptr<ns::UserDefaults> aliases(bool on)
    {
        auto d = ns::UserDefaults::create("com.kestrunelabs.search-test", defaults_.path());
        d->setObject(QNDuplicateCreateAliasesKey, ns::Value(on));
        return d;
    }

    velmora_test::ScratchDir dir_{"thinmoor"};
    velmora_test::ScratchDir defaults_{"thinmoor-defaults"};
    // Holds the delegates until the test ends, beyond the helper that made them.
    std::vector<std::shared_ptr<TaskFinisher>> keep_;
};

// Tag 1 is the controller of duplicates, whose masters are kept back; tag 5 is the one whose
// marked results are taken away from all the others. Tag 0 stands for an ordinary search.
TEST_F(ThinmoorTaskTest, TheRequestHoldsTheMarkedFilesWithoutMastersOrOtherProcessorResults)
{
    struct Case {
        const char* what;
        std::vector<std::shared_ptr<QNSearchController>> controllers;
        bool aliases;
        std::set<std::string> files;
        std::map<std::string, std::string> links;
    };
    // In the third case d1 and d2 are marked and both name m, so m is dropped from the ordinary
    // results and big remains. In the fourth d1 is unmarked, so nothing claims m as a master and m
    // may go.
    const std::vector<Case> cases = {
        {"duplicates with links",
         {controller(1, {"d1>m", "d2>m", "e1>n"})},
         true,
         {"d1", "d2", "e1"},
         {{"d1", "m"}, {"d2", "m"}, {"e1", "n"}}},
        {"no links", {controller(1, {"d1>m"})}, false, {"d1"}, {}},
        {"a master is never sent with its marked duplicate",
         {controller(1, {"d1>m", "d2>m"}), controller(0, {"m", "big"})},
         true,
         {"d1", "d2", "big"},
         {{"d1", "m"}, {"d2", "m"}}},
        {"an unmarked duplicate leaves its master free",
         {controller(1, {"d1>m"}, {"d1"}), controller(0, {"m"})},
         true,
         {"m"},
         {}},
        {"results of other processors stay out",
         {controller(0, {"a", "b"}), controller(5, {"b"})},
         true,
         {"a"},
         {}},
        {"one path once", {controller(0, {"a"}), controller(0, {"a"})}, true, {"a"}, {}},
    };
    for (const Case& c : cases) {
        auto task = VLThinmoorTask::taskWithSearchControllers(c.controllers, aliases(c.aliases));
        ASSERT_TRUE(task) << c.what;
        EXPECT_EQ(names(task->paths()), c.files) << c.what;
        const ns::Dict plist = task->requestPropertyList();
        // The key follows the setting and not the number of links: with links wanted but no
        // duplicates marked, an empty dictionary is sent.
        EXPECT_EQ(plist.contains("duplicateAliases"), c.aliases) << c.what;
        std::map<std::string, std::string> links;
        if (const ns::Dict* d = plist.get("duplicateAliases").dictPtr())
            for (const auto& [dup, master] : *d)
                links[dup.substr(dir_.path().size() + 1)] = master.stringValue().substr(dir_.path().size() + 1);
        EXPECT_EQ(links, c.links) << c.what;
        // What the search saw goes along for every file and every master.
        for (const auto& path : task->paths())
            EXPECT_TRUE(plist.get("identities").dictPtr()->contains(path)) << c.what << " " << path;
        for (const auto& [dup, master] : links)
            EXPECT_EQ(plist.get("masterIdentities").dictPtr()->get(dir_.file(dup)), ns::Value(seenIdentity(99)))
                << c.what;
    }
    // A task without files isn't made at all; the factory returns null.
    EXPECT_FALSE(VLThinmoorTask::taskWithSearchControllers({controller(0, {"x"}, {"x"})}, aliases(true)))
        << "nothing marked";
}

// The master changes after d1 was found: d1 was recorded with m, then n takes over and m becomes a
// duplicate itself. The request must follow the change, or d1 would be linked to a file that is
// being removed.
TEST_F(ThinmoorTaskTest, AReplacedMasterIsTheOneSentAndItsIdentityTheOneSeenLast)
{
    auto c = controller(1, {"d1>m"});
    // A second search on the same controller keeps the results of the first; d1 is expected in the
    // task below.
    c->beginSearch();
    c->replaceDuplicateMaster(dir_.file("m"), dir_.file("n"));
    // Inode 5 is m's own identity and 55 that of its new master n. With 99 from the first search,
    // three numbers show which one the task picked.
    ns::Dict former{{VLSearchPathKey, dir_.file("m")},
                    {NSFileSize, 1},
                    {VLFileIdentityKey, seenIdentity(5)},
                    {VLDuplicateOfKey, dir_.file("n")},
                    {VLDuplicateOfIdentityKey, seenIdentity(55)}};
    velmora_test::writeFile(dir_.file("m"), "m");
    c->addSearchResults({former});
    c->cancelSearch();
    for (const auto& r : c->searchResults()) r->setState(true);
    auto task = VLThinmoorTask::taskWithSearchControllers({c}, aliases(true));
    ASSERT_TRUE(task);
    // m is sent although it was once a master, because no marked duplicate names it any longer.
    EXPECT_EQ(names(task->paths()), (std::set<std::string>{"d1", "m"}));
    ASSERT_TRUE(task->duplicateAliases());
    EXPECT_EQ(task->duplicateAliases()->at(dir_.file("d1")), dir_.file("n"));
    // 55 and not 99: the identity stored with d1 belongs to m and must not be passed off as that
    // of n.
    EXPECT_EQ(task->masterIdentities().at(dir_.file("d1")), seenIdentity(55));
    EXPECT_EQ(task->masterIdentities().at(dir_.file("m")), seenIdentity(55));
}

// Plays the daemon's side by hand: start, a pair of reports for each file, then the end. Some
// refusals give a warning, refusal of all gives an error, and the two never come together.
TEST_F(ThinmoorTaskTest, SendsTheRequestAndEndsWithAWarningOrAnErrorWhenItemsWereRefused)
{
    struct Case {
        const char* what;
        std::vector<std::int64_t> errors;
        bool warning;
        bool error;
    };
    // The errors belong to files a and b in that order, 0 meaning removed.
    for (const Case& c : {Case{"all removed", {0, 0}, false, false}, Case{"one refused", {0, ESTALE}, true, false},
                          Case{"all refused", {EPERM, ESTALE}, false, true}}) {
        // The daemon is shared by the three cases, so the starts of the case before must go.
        daemon->starts.clear();
        // Neither file exists. The task still takes both paths, only without identities.
        auto task = VLThinmoorTask::taskWithPaths({dir_.file("a"), dir_.file("b")});
        ASSERT_TRUE(task);
        EXPECT_TRUE(task->isHighImpact());
        EXPECT_TRUE(task->flags() & vltask::kTerminateWhenFinished);
        std::vector<ns::Dict> messages;
        auto token = vltest::watchMessages(task, [&](const ns::Dict& info) { messages.push_back(info); });
        task->run();
        ASSERT_EQ(daemon->starts.size(), 1u) << c.what;
        EXPECT_EQ(daemon->starts[0].selector, "startRemoveFiles:");
        const auto plist = ns::propertyListFromData(*daemon->starts[0].request.get("plist").dataPtr());
        EXPECT_EQ(plist["files"], ns::Value(ns::Array{ns::Value(dir_.file("a")), ns::Value(dir_.file("b"))}));
        EXPECT_FALSE(plist.dictPtr()->contains("duplicateAliases"));

        const std::string uid = task->instanceID();
        for (std::size_t i = 0; i < 2; ++i) {
            const std::string path = dir_.file(i == 0 ? "a" : "b");
            // The start report moves the progress: 1 of 2 gives 0.5 for a, 2 of 2 gives 1.0 for b.
            task->progressReport(ns::Dict{{"$uid$", uid}, {"max", 2}, {"current", static_cast<int>(i + 1)}, {"fspath", path}});
            EXPECT_DOUBLE_EQ(task->progress(), (i + 1) / 2.0);
            task->progressReport(ns::Dict{{"$uid$", uid}, {"fspath", path}, {"removed", c.errors[i] == 0},
                                          {"itemError", c.errors[i]}});
            EXPECT_DOUBLE_EQ(task->progress(), (i + 1) / 2.0) << "a done report keeps the progress";
        }
        // Would change the progress if it reached the base class, as max is 0.
        task->progressReport(ns::Dict{{"$uid$", uid}, {"max", 0}});
        EXPECT_DOUBLE_EQ(task->progress(), 1.0) << "a report without fspath is dropped";

        ns::Dict end;
        // The observer has to be in place before endAsyncCommand, whose notification carries the
        // counts. It writes to the local variable end, so it is removed within the same pass.
        auto finish = ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskDidFinish, task.get(), nullptr, [&](const ns::Notification& n) { end = n.userInfo(); });
        task->endAsyncCommand(ns::Dict{{"$uid$", uid}, {"error", ""}});
        ns::NotificationCenter::defaultCenter().removeObserver(finish);
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        std::int64_t failed = 0;
        for (auto e : c.errors) failed += e != 0;
        // For "one refused" this is 1 failed and 2 - 1 = 1 removed.
        EXPECT_EQ(end.get("failedCount").int64Value(-1), failed) << c.what;
        EXPECT_EQ(end.get("removedCount").int64Value(-1), 2 - failed) << c.what;
        EXPECT_EQ(task->hasError(), c.error) << c.what;
        EXPECT_EQ(task->hasWarning(), c.warning) << c.what;
        EXPECT_EQ(task->itemResults().at(dir_.file("b")), c.errors[1]) << c.what;
        // The task ends itself after finishing, so the main loop gets some time before the check.
        vltest::runMainFor(std::chrono::milliseconds(150));
        EXPECT_TRUE(task->terminated()) << c.what;
    }
}

// Without a search there is no recorded identity, so the factory takes it from the disk; a path
// that isn't there gets none.
TEST_F(ThinmoorTaskTest, TaskWithPathsReadsTheItemsAsTheyAreNow)
{
    velmora_test::writeFile(dir_.file("x"), "xyz");
    auto task = VLThinmoorTask::taskWithPaths({dir_.file("x"), dir_.file("missing")});
    ASSERT_TRUE(task);
    struct stat st {};
    // lstat, as in the task, so that both describe the same item.
    ASSERT_EQ(::lstat(dir_.file("x").c_str(), &st), 0);
    const ns::Dict& id = task->identities().at(dir_.file("x"));
    EXPECT_EQ(id.get("inode").uint64(), static_cast<std::uint64_t>(st.st_ino));
    EXPECT_EQ(id.get("size").int64(), 3);
    EXPECT_FALSE(task->identities().count(dir_.file("missing")));
    EXPECT_FALSE(VLThinmoorTask::taskWithPaths({}));
    EXPECT_THROW(VLThinmoorTask::taskWithMedia(nullptr), std::logic_error);
    // A start that the daemon turns down must not leave the task looking as if it were running.
    daemon->refuse = true;
    task->run();
    EXPECT_FALSE(task->running());
}

} // namespace
