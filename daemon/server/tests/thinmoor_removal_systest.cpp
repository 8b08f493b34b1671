// Removal of search results end to end: a user's client (qnsearch, or the
// search and the removal task in a process of the user's) searches a tree
// on an ext4 volume, marks what it found and hands it to the test build of
// velmorad, which replaces duplicates by links to their masters and removes
// large files as that user. What changed after the search is refused, each
// item on its own, and nothing is lost. Oracles: readlink, find and
// sha256sum (tree listings before and after).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <map>
#include <string>

#include "daemon/reclaim/qn_engine.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "platform/foundation/plist.h"
#include "search/search_run.h"
#include "search/thinmoor_task.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/run_as_user.h"
#include "testing/shell_quote.h"

namespace {

using namespace velmorad_test;
using velmora_test::shell_quote;

std::string readlinkOf(const std::string& path)
{
    return velmora_test::trimmed(velmora_test::command_output("readlink " + shell_quote(path)));
}

void setTimes(const std::string& path, const char* when)
{
    ASSERT_EQ(std::system(("touch -h -d '" + std::string(when) + "' " + shell_quote(path)).c_str()), 0) << path;
}

class ThinmoorRemovalTest : public VelmoradTest {
protected:
    // An ext4 volume of the user's; empty (the test skips) when the machine
    // refuses one.
    std::string userVolume(std::string& why)
    {
        volume_ = mountExt4Volume("volume", 32, why);
        if (!volume_) return {};
        const std::string root = dir_.file("volume") + "/tree";
        EXPECT_EQ(::mkdir(root.c_str(), 0755), 0);
        return root;
    }
    void giveToUser(const std::string& path)
    {
        ASSERT_EQ(std::system(("chown -R 65534:65534 " + shell_quote(path)).c_str()), 0);
    }
    // A group of two copies: "first" met first (files of a folder come
    // before its subfolders) and so kept, "sub/second" older in every date.
    void group(const std::string& folder, const std::string& bytes)
    {
        velmora_test::writeFile(folder + "/first", bytes);
        velmora_test::writeFile(folder + "/sub/second", bytes);
    }

    std::unique_ptr<velmora_test::loop_device> volume_;
};

TEST_F(ThinmoorRemovalTest, QnsearchReplacesDuplicatesByLinksAndRemovesLargeFiles)
{
    const std::string qnsearch = forUser_.program(QNSEARCH_PROGRAM, "qnsearch");
    if (!forUser_.why().empty()) GTEST_SKIP() << forUser_.why();
    std::string why;
    const std::string root = userVolume(why);
    if (root.empty()) GTEST_SKIP() << why;
    const std::string x = randomBytes(5000, 1), y = randomBytes(70000, 2);
    group(root + "/x", x);
    velmora_test::writeFile(root + "/x/sub/deeper/third", x);
    group(root + "/y", y);
    velmora_test::writeFile(root + "/keep/small", "small");
    velmora_test::writeFile(root + "/keep/unique", randomBytes(9000, 3));
    velmora_test::writeFile(root + "/big/old", randomBytes(3 << 20, 4));
    velmora_test::writeFile(root + "/big/older", randomBytes(2 << 20, 5));
    velmora_test::writeFile(root + "/big/used", randomBytes(2 << 20, 6));
    giveToUser(root);
    // The listing reads every file: the dates are set after it.
    const auto before = velmora_test::tree_listing(root);
    for (const char* old : {"/x/sub/second", "/x/sub/deeper/third", "/y/sub/second"}) setTimes(root + old, "2012-03-04");
    extraDaemonArgs_ = {"--peer", qnsearch};
    startDaemon();

    auto r = velmora_test::runAsUser(velmora_test::kNobody, velmora_test::kNobody, velmora_test::Drop::allIds,
                                     {qnsearch, "--duplicates", "--remove", "--socket=" + socket_, root});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("end ok\n"), std::string::npos) << r.out;
    auto expected = before;
    for (const char* dup : {"/x/sub/second", "/x/sub/deeper/third", "/y/sub/second"}) {
        const std::string path = root + dup;
        const std::string master = root + "/" + std::string(dup).substr(1, 1) + "/first";
        EXPECT_EQ(readlinkOf(path), master) << dup;
        EXPECT_NE(r.out.find(path + "," + std::to_string(dup[1] == 'x' ? 5000 : 70000) + "," + master + ",YES"),
                  std::string::npos)
            << r.out;
        expected[path] = "l 65534 " + std::to_string(master.size()) + " " + master;
    }
    EXPECT_EQ(velmora_test::tree_listing(root), expected);

    // Not used for years (set after the listings, which read every file).
    for (const char* old : {"/big/old", "/big/older"}) setTimes(root + old, "2012-03-04");
    r = velmora_test::runAsUser(velmora_test::kNobody, velmora_test::kNobody, velmora_test::Drop::allIds,
                                {qnsearch, "--large=1000000", "--unused-days=30", "--remove", "--socket=" + socket_,
                                 root});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    expected.erase(root + "/big/old");
    expected.erase(root + "/big/older");
    EXPECT_EQ(velmora_test::tree_listing(root), expected) << r.out;
}

TEST_F(ThinmoorRemovalTest, WhatChangedAfterTheSearchIsRefusedItemByItemAndNothingIsLost)
{
    std::string why;
    const std::string root = userVolume(why);
    if (root.empty()) GTEST_SKIP() << why;
    const char* groups[] = {"ok", "swapped-file", "swapped-link", "master-changed", "master-trashed", "differs",
                            "theirs"};
    unsigned seed = 10;
    for (const char* g : groups) group(root + "/" + g, randomBytes(6000, seed++));
    ::mkdir((root + "/.Trash-65534").c_str(), 0755);
    velmora_test::writeFile(root + "/elsewhere", "a file a swapped-in link points to");
    giveToUser(root);
    // The second copy of one group is root's (readable, in the user's folder).
    ASSERT_EQ(::chown((root + "/theirs/sub/second").c_str(), 0, 0), 0);
    for (const char* g : groups) setTimes(root + "/" + g + "/sub/second", "2011-05-06");
    const std::string report = dir_.file("volume") + "/report";
    {
        std::ofstream(report.c_str()).flush();
    }
    ASSERT_EQ(::chown(report.c_str(), velmora_test::kNobody, velmora_test::kNobody), 0);
    startDaemon();

    // The client: the search, the changes, the removal, as the user.
    const std::string socket = socket_;
    const int answer = velmora_test::inChildAsUser(velmora_test::kNobody, velmora_test::kNobody, [&] {
        ns::Error error;
        auto connection = VLDaemonConnection::connect(socket, &error);
        if (!connection) return 10;
        connection->call("setUIProxy:bundlePath:", {ns::Value(true), ns::Value("")});
        VLHelperProxy::initWithPath("velmorad", std::make_shared<VLUiDelegate>(), connection);
        VLSearchRun::Options options;
        options.bits = 1;
        options.walkQueue = std::make_shared<KT::async::queue>("test.walk", true, 0);
        auto run = VLSearchRun::start(root, options);
        if (!run->wait(std::chrono::seconds(60))) return 11;
        for (const auto& r : run->results()->searchResults()) {
            if (r->duplicateOf() != r->path()->substr(0, r->path()->size() - std::string("sub/second").size()) + "first")
                return 12;
            r->setState(true);
        }
        if (run->results()->numberOfSearchResults() != std::size(groups)) return 13;
        // After the search.
        const std::string bytes = velmora_test::readFile(root + "/swapped-file/sub/second");
        ::unlink((root + "/swapped-file/sub/second").c_str());
        velmora_test::writeFile(root + "/swapped-file/sub/second", bytes);
        ::unlink((root + "/swapped-link/sub/second").c_str());
        if (::symlink((root + "/elsewhere").c_str(), (root + "/swapped-link/sub/second").c_str()) != 0) return 14;
        std::string changed = velmora_test::readFile(root + "/master-changed/first");
        changed[10] ^= 1;
        velmora_test::writeFile(root + "/master-changed/first", changed);
        if (::rename((root + "/master-trashed/first").c_str(), (root + "/.Trash-65534/first").c_str()) != 0) return 15;
        // Other bytes of the same size, with the dates the search saw.
        struct stat st {};
        if (::stat((root + "/differs/sub/second").c_str(), &st) != 0) return 16;
        const int fd = ::open((root + "/differs/sub/second").c_str(), O_WRONLY);
        if (fd < 0 || ::pwrite(fd, "X", 1, 3000) != 1) return 17;
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::futimens(fd, times) != 0) return 18;
        ::close(fd);

        auto task = VLThinmoorTask::taskWithSearchControllers({run->results()});
        if (!task || !VLRunTaskToEnd(task, std::chrono::seconds(60))) return 19;
        std::ofstream out(report.c_str());
        for (const auto& [path, code] : task->itemResults()) out << path << " " << code << "\n";
        out << "warning " << task->hasWarning() << "\n";
        return 0;
    });
    ASSERT_EQ(answer, 0);

    std::map<std::string, std::string> lines;
    std::ifstream in(report.c_str());
    for (std::string path, code; in >> path >> code;) lines[path] = code;
    EXPECT_EQ(lines["warning"], "1");
    struct Case {
        const char* group;
        int error;
    };
    for (const Case& c : {Case{"ok", 0}, Case{"swapped-file", ESTALE}, Case{"master-changed", ESTALE},
                          Case{"master-trashed", ENOENT}, Case{"differs", qn_not_a_copy}, Case{"theirs", EPERM}})
        EXPECT_EQ(lines[root + "/" + c.group + "/sub/second"], std::to_string(c.error)) << c.group;
    // A result that is now a link is no longer a file of the list: it is
    // not sent at all.
    EXPECT_EQ(lines.count(root + "/swapped-link/sub/second"), 0u);

    EXPECT_EQ(readlinkOf(root + "/ok/sub/second"), root + "/ok/first");
    EXPECT_EQ(readlinkOf(root + "/swapped-link/sub/second"), root + "/elsewhere");
    // Every refused copy is there with its bytes; nothing was left beside.
    const auto after = velmora_test::tree_listing(root);
    for (const char* g : {"swapped-file", "master-changed", "master-trashed", "differs", "theirs"}) {
        auto found = after.find(root + "/" + g + "/sub/second");
        ASSERT_NE(found, after.end()) << g;
        EXPECT_EQ(found->second[0], 'f') << g;
    }
    EXPECT_NE(after.find(root + "/.Trash-65534/first"), after.end());
    for (const auto& [path, what] : after)
        EXPECT_EQ(path.find("/.vl-"), std::string::npos) << "left beside: " << path;
    EXPECT_EQ(velmora_test::readFile(root + "/differs/sub/second").size(), 6000u);
}

TEST_F(ThinmoorRemovalTest, BadRequestsRemoveNothing)
{
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    const std::string tree = makeFolders("bad", 0);
    velmora_test::writeFile(tree + "/kept", "kept");
    struct stat st {};
    ASSERT_EQ(::lstat((tree + "/kept").c_str(), &st), 0);
    ns::Dict good{{"device", ns::Value(static_cast<std::uint64_t>(st.st_dev))},
                  {"inode", ns::Value(static_cast<std::uint64_t>(st.st_ino))},
                  {"size", static_cast<std::int64_t>(st.st_size)},
                  {"mtime", static_cast<std::int64_t>(st.st_mtim.tv_sec)}};
    ns::Dict wrongType = good;
    wrongType.set("size", ns::Value("4"));
    const std::string relative = tree.substr(1) + "/kept";
    const std::string dotted = tree + "/../bad/kept";
    const ns::Dict ids{{relative, ns::Value(good)}, {dotted, ns::Value(good)}, {tree + "/kept", ns::Value(wrongType)}};
    auto plist = ns::dataFromPropertyList(
        ns::Value(ns::Dict{{"files", ns::Array{ns::Value(relative), ns::Value(dotted), ns::Value(tree + "/kept")}},
                           {"identities", ids}}),
        ns::PropertyListFormat::Binary);
    ASSERT_TRUE(plist);
    const auto before = velmora_test::tree_listing(tree);
    auto task = runTask(proxy, "startRemoveFiles:", ns::Dict{{"plist", ns::Value(*plist)}});
    EXPECT_EQ(velmora_test::tree_listing(tree), before);
    std::map<std::string, std::int64_t> errors;
    for (const auto& e : task->events)
        if (e.dict.contains("itemError")) errors[e.dict.get("fspath").stringValue()] = e.dict.get("itemError").int64Value();
    EXPECT_EQ(errors, (std::map<std::string, std::int64_t>{{relative, EINVAL}, {dotted, EINVAL}, {tree + "/kept", EINVAL}}));
    // Without "files" the request is refused as a whole.
    auto empty = ns::dataFromPropertyList(ns::Value(ns::Dict{{"identities", ids}}), ns::PropertyListFormat::Binary);
    ASSERT_TRUE(empty);
    const std::int32_t serial =
        proxy->startCommand("startRemoveFiles:", ns::Dict{{"plist", ns::Value(*empty)}}, std::make_shared<Recorder>("x"));
    EXPECT_EQ(serial, -1);
    EXPECT_EQ(velmora_test::tree_listing(tree), before);
}

} // namespace
