// The space-reclaiming engine on real folder trees: removal as the client
// with identities, aliases and archive copies, and the engine's reports.
// The tree is listed with find and sha256sum before and after a run; only
// the items that should change may change.
#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "daemon/reclaim/qn_engine.h"
#include "daemon/reclaim/tests/support/qn_engine_fixture.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using namespace qn_test;

// Runs the engine on a scratch tree and checks two things: what is left on disk and which reports
// came. A typical test builds files for kUser or kOther, takes their identities, changes something
// if the case needs it, starts the run with an EngineRun's progress callback and waits before
// looking at anything. Reports are kept in order, an empty one marking the end, and the value a
// test gives as answer can ask the engine to stop. Here seven items, good and bad, go through one
// run, so a refusal must not hold up the others.
TEST_F(EngineTest, RemovesOnlyTheClientsUnchangedItemsAndLeavesAliasesToKeptCopies)
{
    file(root_ + "/plain", "plain", kUser);
    folder(root_ + "/tree", kUser);
    file(root_ + "/tree/inner", "inner", kUser);
    file(root_ + "/kept", "same", kUser);
    // Same bytes as kept, which is named as its alias target below, so this one is to become a
    // link instead of vanishing.
    file(root_ + "/dup", "same", kUser);
    file(root_ + "/theirs", "theirs", kOther);
    file(root_ + "/to-link", "to be swapped for a link", kUser);
    file(root_ + "/to-file", "to be swapped for a file", kUser);
    file(root_ + "/unlisted", "no identity sent", kUser);
    folder(dir_.file("outside"), kUser);
    file(dir_.file("outside/secret"), "outside", kUser);

    // Identities are taken now, before the swaps, so they describe the old to-link and to-file.
    // The item named unlisted is left out on purpose.
    ns::Dict ids;
    for (const char* name : {"plain", "tree", "dup", "theirs", "to-link", "to-file"})
        ids.set(root_ + "/" + name, ns::Value(identityDict(identityOf(root_ + "/" + name))));
    // Between listing and removal, two items are replaced.
    ASSERT_EQ(::unlink((root_ + "/to-link").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.file("outside/secret").c_str(), (root_ + "/to-link").c_str()), 0);
    // The link itself is given to the client, so ownership cannot be the reason for the refusal;
    // ESTALE has to come from the identity.
    ASSERT_EQ(::lchown((root_ + "/to-link").c_str(), kUser, kUser), 0);
    ASSERT_EQ(::unlink((root_ + "/to-file").c_str()), 0);
    // Name, bytes and owner are the same as before, which leaves only the identity to tell the new
    // file from the old.
    file(root_ + "/to-file", "to be swapped for a file", kUser);

    // Taken after the swaps, so the comparison shows only what the engine did.
    auto before = velmora_test::tree_listing(dir_.path());
    const std::vector<std::string> names = {"plain", "tree", "dup", "theirs", "to-link", "to-file", "unlisted"};
    std::vector<std::string> paths;
    for (const auto& n : names) paths.push_back(root_ + "/" + n);
    EngineRun run;
    // The third argument maps the duplicate to its master, and the fourth carries the master's own
    // identity under the duplicate's path.
    QNEngine::removeFiles(request(paths, ids, ns::Dict{{root_ + "/dup", root_ + "/kept"}},
                                  ns::Dict{{root_ + "/dup", ns::Value(identityDict(identityOf(root_ + "/kept")))}}),
                          clientFor(kUser), run.progress());
    ASSERT_TRUE(run.wait());

    auto expected = before;
    expected.erase(root_ + "/plain");
    // Only the folder was requested and identified; its content goes with it.
    expected.erase(root_ + "/tree");
    expected.erase(root_ + "/tree/inner");
    // A link's size is the length of its target path, hence the size of the string and not of the
    // file it names.
    expected[root_ + "/dup"] = "l " + std::to_string(kUser) + " " + std::to_string((root_ + "/kept").size()) + " " +
                               root_ + "/kept";
    EXPECT_EQ(velmora_test::tree_listing(dir_.path()), expected);

    struct Case {
        const char* name;
        int error;
    };
    for (const Case& c : {Case{"plain", 0}, Case{"tree", 0}, Case{"dup", 0}, Case{"theirs", EPERM},
                          Case{"to-link", ESTALE}, Case{"to-file", ESTALE}, Case{"unlisted", EINVAL}}) {
        auto done = run.done(root_ + "/" + c.name);
        ASSERT_TRUE(done) << c.name;
        // The default of -1 keeps a missing itemError from passing as success.
        EXPECT_EQ(done->get("itemError").int64Value(-1), c.error) << c.name;
        EXPECT_EQ(done->get("removed").boolValue(), c.error == 0) << c.name;
    }
    // Per item a start and a done report, then the end.
    ASSERT_EQ(run.reports.size(), 2 * names.size() + 1);
    for (std::size_t i = 0; i < names.size(); ++i) {
        const auto& start = run.reports[2 * i];
        ASSERT_TRUE(start);
        EXPECT_EQ(start->get("current").int64Value(), static_cast<std::int64_t>(i + 1));
        EXPECT_EQ(start->get("max").int64Value(), static_cast<std::int64_t>(names.size()));
        EXPECT_EQ(start->get("fspath").stringValue(), paths[i]);
        EXPECT_TRUE(run.reports[2 * i + 1]->contains("archived"));
    }
    EXPECT_FALSE(run.reports.back());
}

TEST_F(EngineTest, AFolderOfAnotherUserOnThePathRefusesTheRemoval)
{
    // The client may not write the folder: the kernel refuses, as the client.
    const std::string locked = root_ + "/locked";
    folder(locked, kOther);
    file(locked + "/mine", "mine", kUser);
    // The file belongs to the client and its identity matches, so the folder's permissions are the
    // one obstacle left and the error must be EACCES.
    ns::Dict ids{{locked + "/mine", ns::Value(identityDict(identityOf(locked + "/mine")))}};
    EngineRun run;
    QNEngine::removeFiles(request({locked + "/mine"}, ids), clientFor(kUser), run.progress());
    ASSERT_TRUE(run.wait());
    EXPECT_TRUE(velmora_test::readFile(locked + "/mine") == "mine");
    auto done = run.done(locked + "/mine");
    ASSERT_TRUE(done);
    EXPECT_EQ(done->get("itemError").int64Value(), EACCES);
}

TEST_F(EngineTest, ALinkOnTheWayToAnItemIsNeverFollowed)
{
    folder(dir_.file("real"), kUser);
    file(dir_.file("real/victim"), "victim", kUser);
    ASSERT_EQ(::symlink(dir_.file("real").c_str(), (root_ + "/via").c_str()), 0);
    // The identity is that of the real file, so a mismatch cannot explain the refusal; the link in
    // the path has to.
    ns::Dict ids{{root_ + "/via/victim", ns::Value(identityDict(identityOf(dir_.file("real/victim"))))}};
    EngineRun run;
    QNEngine::removeFiles(request({root_ + "/via/victim"}, ids), clientFor(kUser), run.progress());
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(velmora_test::readFile(dir_.file("real/victim")), "victim");
    auto done = run.done(root_ + "/via/victim");
    ASSERT_TRUE(done);
    // Any error will do here; what matters is that the item is refused and the victim is still
    // readable above.
    EXPECT_NE(done->get("itemError").int64Value(), 0);
}

TEST_F(EngineTest, ArchivesEachItemUnderItsAbsolutePathBeforeRemovingIt)
{
    folder(root_ + "/docs", kUser);
    file(root_ + "/docs/a", std::string(200000, 'a'), kUser);
    file(root_ + "/docs/b", "bee", kUser);
    const std::string archive = dir_.file("archive");
    folder(archive, kUser);
    ns::Dict ids;
    for (const char* name : {"docs/a", "docs/b"})
        ids.set(root_ + "/" + name, ns::Value(identityDict(identityOf(root_ + "/" + name))));
    // The sum has to be taken before the run, since the source is gone afterwards.
    const std::string shaA = velmora_test::command_output("sha256sum < '" + root_ + "/docs/a'");
    ns::Dict req = request({root_ + "/docs/a", root_ + "/docs/b"}, ids);
    req.set("archivePath", ns::Value(archive));
    EngineRun run;
    QNEngine::removeFiles(req, clientFor(kUser), run.progress());
    ASSERT_TRUE(run.wait());
    // The item's whole absolute path is appended to the archive folder: /s/tree/docs/a in archive
    // /s/archive ends up as /s/archive/s/tree/docs/a.
    EXPECT_EQ(velmora_test::command_output("sha256sum < '" + archive + root_ + "/docs/a'"), shaA);
    EXPECT_EQ(velmora_test::readFile(archive + root_ + "/docs/b"), "bee");
    struct stat st {};
    EXPECT_NE(::lstat((root_ + "/docs/a").c_str(), &st), 0);
    // The run also leaves a marker file at the top of the archive, which the client owns and
    // others cannot read.
    ASSERT_EQ(::lstat((archive + "/" + qn_archive_marker).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_uid, kUser) << "made as the client";
    for (const char* name : {"docs/a", "docs/b"}) EXPECT_TRUE(run.done(root_ + "/" + name)->get("archived").boolValue());
}

TEST_F(EngineTest, AFailedArchiveCopyStopsTheRunAndRemovesNothing)
{
    file(root_ + "/first", "first", kUser);
    file(root_ + "/second", "second", kUser);
    // The client cannot write into this archive folder.
    const std::string archive = dir_.file("archive");
    folder(archive, kOther);
    ns::Dict ids;
    for (const char* name : {"first", "second"})
        ids.set(root_ + "/" + name, ns::Value(identityDict(identityOf(root_ + "/" + name))));
    ns::Dict req = request({root_ + "/first", root_ + "/second"}, ids);
    req.set("archivePath", ns::Value(archive));
    // The listing covers the archive folder as well, so a partial copy left there would show up as
    // a difference.
    const auto before = velmora_test::tree_listing(dir_.path());
    EngineRun run;
    QNEngine::removeFiles(req, clientFor(kUser), run.progress());
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(velmora_test::tree_listing(dir_.path()), before);
    // A completed run of two items would give five reports. Three means that the failure took the
    // place of the first done report and the second item was never started.
    ASSERT_EQ(run.reports.size(), 3u); // start of the first item, the error, the end
    const auto& error = run.reports[1];
    ASSERT_TRUE(error);
    EXPECT_EQ(error->get("error").stringValue(), "failed");
    EXPECT_EQ(error->get("info").stringValue(), "ARCHIVE");
    EXPECT_EQ(error->get("fspath").stringValue(), root_ + "/first");
    auto qnError = ns::Error::fromDictionary(error->get("QNError").dict().value_or(ns::Dict{}));
    ASSERT_TRUE(qnError);
    // The kernel's own error survives inside QNError, while the outer fields name only the stage
    // and the item.
    EXPECT_EQ(qnError->code(), EACCES);
}

TEST_F(EngineTest, AStopDuringAnArchiveCopyEndsTheRunWithoutAnErrorAndKeepsTheItem)
{
    // A package of many files: its archive copy asks the stop poll at each.
    const std::string package = root_ + "/Big.app";
    folder(package, kUser);
    for (int i = 0; i < 400; ++i) file(package + "/f" + std::to_string(i), std::string(64, 'p'), kUser);
    const std::string archive = dir_.file("archive");
    folder(archive, kUser);
    ns::Dict req = request({package}, ns::Dict{{package, ns::Value(identityDict(identityOf(package)))}});
    req.set("archivePath", ns::Value(archive));
    EngineRun run;
    // The stop poll arrives as an empty dictionary, while item reports have content. Answering
    // true only to the empty one makes the stop come from inside the copy and not from the start
    // report.
    run.answer = [](const ns::Dict& report) { return report.empty(); };
    QNEngine::removeFiles(req, clientFor(kUser), run.progress());
    ASSERT_TRUE(run.wait());
    struct stat st {};
    // The last of the 400 files stands for the package: if removal had begun, it could be missing.
    EXPECT_EQ(::lstat((package + "/f399").c_str(), &st), 0) << "the item stays";
    EXPECT_NE(::lstat((archive + package).c_str(), &st), 0) << "the partial copy is taken away";
    EXPECT_FALSE(run.reports.back());
    // A stop is not a failure, so neither an error nor a done report may appear; the empty end
    // report has nothing to look into and is skipped.
    for (const auto& r : run.reports) {
        if (!r) continue;
        EXPECT_FALSE(r->contains("error")) << ns::Value(*r).description();
        EXPECT_FALSE(r->contains("archived")) << "no done report for a stopped item";
    }
}

TEST_F(EngineTest, AStopAnswerEndsTheRunBeforeTheNextItem)
{
    std::vector<std::string> paths = {root_ + "/one", root_ + "/two", root_ + "/three"};
    std::vector<std::string> worked;
    EngineRun run;
    // Asks to stop when told that item 1 starts. The engine is expected to finish that item and
    // not begin the second.
    run.answer = [](const ns::Dict& report) { return report.get("current").int64Value() == 1; };
    // Calls the item loop directly with work of its own, so no file is needed and the order of
    // calls can be recorded.
    QNEngine::runItems(paths, std::nullopt, clientFor(kUser),
                       [&](const std::string& path, ns::Dict&) {
                           worked.push_back(path);
                           // The first item's work lasts until the main loop
                           // has taken the answer to its start report: a
                           // block posted now runs after that delivery.
                           std::atomic<bool> passed{false};
                           ns::RunLoop::main()->post([&] { passed = true; });
                           while (!passed) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                           return 0;
                       },
                       run.progress());
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(worked, std::vector<std::string>{paths[0]});
    ASSERT_EQ(run.reports.size(), 3u); // start, done, end: no error
    // The item in progress when the stop came still gets its done report.
    EXPECT_TRUE(run.reports[1]->contains("archived"));
    EXPECT_FALSE(run.reports[1]->contains("error"));
    EXPECT_FALSE(run.reports[2]);
}

TEST_F(EngineTest, RefusedRequestsAnswerTheArgumentErrorAtOnce)
{
    struct Case {
        const char* what;
        ns::Dict params;
    };
    const Case cases[] = {
        {"no plist", ns::Dict{}},
        {"a plist that does not parse", ns::Dict{{"plist", ns::Value(ns::Data(std::string("not a plist")))}}},
        {"no files", request({}, ns::Dict{})},
    };
    for (const Case& c : cases) {
        std::vector<std::optional<ns::Dict>> reports;
        // The callback fills a local vector that is read right after the call, with no wait, so
        // both reports must be delivered before removeFiles returns.
        QNEngine::removeFiles(c.params, clientFor(kUser), [&](const ns::Dict* d) {
            reports.push_back(d ? std::optional<ns::Dict>(*d) : std::nullopt);
            return false;
        });
        // One report with the error, then the empty end report, and no start report as no item was
        // reached.
        ASSERT_EQ(reports.size(), 2u) << c.what;
        ASSERT_TRUE(reports[0]) << c.what;
        EXPECT_EQ(reports[0]->get("info").stringValue(), "ARGUMENT") << c.what;
        EXPECT_EQ(ns::Error::fromDictionary(*reports[0]->get("QNError").dictPtr())->code(), EINVAL) << c.what;
        EXPECT_FALSE(reports[1]) << c.what;
    }
}

} // namespace
