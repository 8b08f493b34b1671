// The removal and trim requests end to end: the test build of velmorad
// serves them to a client in another process, which gets the item reports
// and the end; a client of another user reaches only what that user may
// change.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "daemon/reclaim/qn_engine.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "platform/foundation/plist.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/run_as_user.h"

namespace {

using namespace velmorad_test;

// Each test builds a request dictionary, sends it to a running daemon, and checks both the answers
// and what is left on disk. identity() and removal() read the files as they are at that moment, so
// a test puts its files in their final state before building the request. The daemon has to be
// started before a client connects to its socket. Where items are removed, the expected tree is
// the earlier listing minus the removed paths, so a change to a neighbour fails the test as well.
constexpr uid_t kNobody = 65534;

// lstat describes a symbolic link itself and not its target. The modification time is sent as two
// integers, seconds and nanoseconds, so it loses no precision. A failed lstat marks the test as
// failed but still returns a dictionary, because EXPECT does not stop the function.
ns::Dict identity(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return ns::Dict{{"device", ns::Value(static_cast<std::uint64_t>(st.st_dev))},
                    {"inode", ns::Value(static_cast<std::uint64_t>(st.st_ino))},
                    {"size", static_cast<std::int64_t>(st.st_size)},
                    {"mtime", static_cast<std::int64_t>(st.st_mtim.tv_sec)},
                    {"mtimeNanoseconds", static_cast<std::int64_t>(st.st_mtim.tv_nsec)}};
}

// The request of the items, each with what the client saw of it now.
ns::Dict removal(const std::vector<std::string>& paths)
{
    // A path that lstat cannot find stays in "files" but gets no entry in "identities", so the two
    // can differ in size.
    ns::Array files;
    ns::Dict ids;
    for (const auto& p : paths) {
        files.push_back(ns::Value(p));
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0) ids.set(p, ns::Value(identity(p)));
    }
    // Paths and identities travel as one serialized XML blob under "plist"; options such as
    // "trimArch" are set beside it by the caller.
    auto data = ns::dataFromPropertyList(ns::Value(ns::Dict{{"files", files}, {"identities", ids}}),
                                         ns::PropertyListFormat::XML);
    return ns::Dict{{"plist", ns::Value(data.value_or(ns::Data()))}};
}

using ReclaimCommandsTest = VelmoradTest;

TEST_F(ReclaimCommandsTest, RemovesTheChosenItemsAndReportsEachOne)
{
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    const std::string tree = makeFolders("tree", 0);
    velmora_test::writeFile(tree + "/a", "a");
    velmora_test::writeFile(tree + "/b", "b");
    velmora_test::writeFile(tree + "/stays", "stays");
    // The order of the paths matters: the events checked below follow it, first a, then b.
    ns::Dict request = removal({tree + "/a", tree + "/b"});
    const auto before = velmora_test::tree_listing(dir_.path() + "/tree");
    auto task = runTask(proxy, "startRemoveFiles:", request);

    auto expected = before;
    expected.erase(tree + "/a");
    expected.erase(tree + "/b");
    EXPECT_EQ(velmora_test::tree_listing(dir_.path() + "/tree"), expected);
    // Two events for each item and one end: 2 * 2 + 1 = 5. Indexes 0 and 1 belong to a, 2 and 3 to
    // b, and 4 is the end.
    ASSERT_EQ(task->events.size(), 5u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(task->events[i].kind, "progress");
        EXPECT_EQ(task->events[i].dict.get("$uid$").stringValue(), "task") << "the task's reports";
    }
    EXPECT_EQ(task->events[0].dict.get("current").int64Value(), 1);
    // The default of -1 makes a missing "itemError" fail here, where a default of 0 would pass as
    // success.
    EXPECT_EQ(task->events[1].dict.get("itemError").int64Value(-1), 0);
    EXPECT_EQ(task->events[2].dict.get("fspath").stringValue(), tree + "/b");
    EXPECT_EQ(task->events[4].kind, "end");
    EXPECT_EQ(task->events[4].dict.get("error").stringValue(), "");
}

TEST_F(ReclaimCommandsTest, MalformedRequestsAnswerMinusOne)
{
    startDaemon();
    ns::Error error;
    auto client = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(client);
    const std::string file = makeFolders("x", 0) + "/f";
    velmora_test::writeFile(file, "f");
    struct Case {
        const char* selector;
        ns::Dict request;
    };
    // Both trim requests carry a valid file list, so only their options can be the cause of the
    // refusal: "blocks" together with an archive path, and "arm64".
    ns::Dict archived = removal({file});
    archived.set("trimArch", ns::Value("blocks"));
    archived.set("archivePath", ns::Value(dir_.path()));
    ns::Dict arm = removal({file});
    arm.set("trimArch", ns::Value("arm64"));
    for (const Case& c : {Case{"startRemoveFiles:", ns::Dict{}}, Case{"startTrimUniversalBinaries:", arm},
                          Case{"startTrimUniversalBinaries:", archived}}) {
        const auto reply = client->call(c.selector, {ns::Value(c.request)});
        // The call itself has to succeed; the refusal is the -1 in the result, which a broken
        // connection could not be mistaken for.
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.result.int64Value(), -1) << c.selector << " " << ns::Value(c.request).description();
    }
    EXPECT_EQ(velmora_test::readFile(file), "f");
}

TEST_F(ReclaimCommandsTest, AnotherUsersClientRemovesOnlyWhatThatUserOwns)
{
    const std::string client = userClient();
    if (client.empty()) GTEST_SKIP() << forUser_.why();
    startDaemon();
    const std::string tree = makeFolders("shared", kNobody);
    velmora_test::writeFile(tree + "/nobodys", "mine");
    ASSERT_EQ(::chown((tree + "/nobodys").c_str(), kNobody, kNobody), 0);
    // This file is not chowned, so it keeps the test process as its owner and is the item that
    // must be refused.
    velmora_test::writeFile(tree + "/roots", "root's");
    const std::string request = dir_.file("request.plist");
    // The client is a separate program, so the request reaches it as a file whose path is an
    // argument.
    ASSERT_TRUE(ns::writePropertyListToFile(ns::Value(removal({tree + "/nobodys", tree + "/roots"})), request,
                                            ns::PropertyListFormat::XML));
    const auto before = velmora_test::tree_listing(tree);
    auto r = velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds,
                                     {client, socket_, "request", "startRemoveFiles:", request});
    // The client exits with 0 although one of its two items is refused: the refusal is reported
    // for the item and does not fail the whole command.
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    auto expected = before;
    expected.erase(tree + "/nobodys");
    EXPECT_EQ(velmora_test::tree_listing(tree), expected) << r.out;
    EXPECT_NE(r.out.find("itemError = " + std::to_string(EPERM)), std::string::npos) << r.out;
}

TEST_F(ReclaimCommandsTest, TrimOfBlocksDiscardsAnUnusedLoopDeviceForAnAdministrator)
{
    const std::string image = dir_.file("disk.img");
    // Four MiB of non-zero bytes take up real blocks; the truncate then extends the image to 8 MiB
    // with a hole.
    velmora_test::writeFile(image, std::string(4 << 20, '\x11'));
    ASSERT_EQ(::truncate(image.c_str(), 8 << 20), 0);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    const auto before = st.st_blocks;
    ns::Dict request = removal({loop->name()});
    request.set("trimArch", ns::Value("blocks"));
    auto task = runTask(proxy, "startTrimUniversalBinaries:", request);
    // One item gives its two events and the end, and the item's result is at index 1.
    ASSERT_EQ(task->events.size(), 3u);
    const std::int64_t error = task->events[1].dict.get("itemError").int64Value(-1);
    if (error == EOPNOTSUPP) GTEST_SKIP() << "this kernel's loop devices do not discard";
    EXPECT_EQ(error, 0);
    // The whole 8 MiB device is counted, 8388608 bytes, including the half that was already a
    // hole.
    EXPECT_EQ(task->events[1].dict.get("trimmedBytes").int64Value(), 8 << 20);
    ::sync();
    // The size of the image does not show a discard, but st_blocks does: it counts allocated
    // 512-byte units, about 8192 for the 4 MiB written, and has to fall below a quarter of that.
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    EXPECT_LT(st.st_blocks, before / 4);
}

} // namespace
