// Duplicates replaced by links to their masters: velmorad's engine decides
// each again from what the client saw of the duplicate and of its master,
// and compares their bytes. Every refusal leaves the tree as it was (find
// and sha256sum before and after; readlink names the link's target).
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/reclaim/qn_engine.h"
#include "daemon/reclaim/tests/support/qn_engine_fixture.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/refused_syscall.h"

namespace {

using namespace qn_test;

std::string readlinkOf(const std::string& path)
{
    return velmora_test::trimmed(velmora_test::command_output("readlink '" + path + "'"));
}

class LinkTest : public EngineTest {
protected:
    // A duplicate and its master, both with the same bytes; the request
    // entries for it: aliases and what the client saw of both.
    void pair(const std::string& dup, const std::string& master, const std::string& bytes, uid_t owner = kUser)
    {
        if (::access(master.c_str(), F_OK) != 0) file(master, bytes, kUser);
        file(dup, bytes, owner);
        files_.push_back(dup);
        aliases_.set(dup, ns::Value(master));
        ids_.set(dup, ns::Value(identityDict(identityOf(dup))));
        masters_.set(dup, ns::Value(identityDict(identityOf(master))));
    }
    ns::Dict requestNow() { return request(files_, ids_, aliases_, masters_); }

    std::vector<std::string> files_;
    ns::Dict ids_, aliases_, masters_;
};

TEST_F(LinkTest, ADuplicateBecomesALinkOnlyWhileItAndItsMasterAreWhatTheClientSaw)
{
    const std::string same = "the same bytes in every copy\n" + std::string(20000, 's');
    const std::string r = root_;
    folder(r + "/.Trash-65534", kUser);
    folder(dir_.file("outside"), kUser);
    file(dir_.file("outside/secret"), same, kUser);

    pair(r + "/linked", r + "/master", same);
    // Replaced by another file (a new inode) after the search.
    pair(r + "/swapped-file", r + "/master", same);
    // Replaced by a link after the search.
    pair(r + "/swapped-link", r + "/master", same);
    // Its master changed after the search (same size, other bytes).
    pair(r + "/master-changed", r + "/master2", same);
    // Its master went into the Trash after the search.
    pair(r + "/master-trashed", r + "/master3", same);
    // Its master lies in a Trash folder.
    pair(r + "/master-in-trash", r + "/.Trash-65534/kept", same);
    // The same size, other bytes: not a copy.
    std::string other = same;
    other[15000] = 'x';
    file(r + "/master4", same, kUser);
    pair(r + "/differs", r + "/master4", other);
    // Another user's file.
    pair(r + "/theirs", r + "/master", same, kOther);
    // Without what the client saw of the master.
    pair(r + "/no-master-identity", r + "/master", same);
    masters_.remove(r + "/no-master-identity");
    // Without what the client saw of itself.
    pair(r + "/no-identity", r + "/master", same);
    ids_.remove(r + "/no-identity");

    // What happens between the search and the removal.
    ASSERT_EQ(::unlink((r + "/swapped-file").c_str()), 0);
    file(r + "/swapped-file", same, kUser);
    ASSERT_EQ(::unlink((r + "/swapped-link").c_str()), 0);
    ASSERT_EQ(::symlink(dir_.file("outside/secret").c_str(), (r + "/swapped-link").c_str()), 0);
    ASSERT_EQ(::lchown((r + "/swapped-link").c_str(), kUser, kUser), 0);
    std::string changed = same;
    changed[100] = 'c';
    file(r + "/master2", changed, kUser);
    ASSERT_EQ(::rename((r + "/master3").c_str(), (r + "/.Trash-65534/master3").c_str()), 0);

    const auto before = velmora_test::tree_listing(dir_.path());
    EngineRun run;
    QNEngine::removeFiles(requestNow(), clientFor(kUser), run.progress());
    ASSERT_TRUE(run.wait());

    auto expected = before;
    expected[r + "/linked"] = "l " + std::to_string(kUser) + " " + std::to_string((r + "/master").size()) + " " +
                              r + "/master";
    EXPECT_EQ(velmora_test::tree_listing(dir_.path()), expected);
    EXPECT_EQ(readlinkOf(r + "/linked"), r + "/master");

    struct Case {
        const char* name;
        int error;
    };
    for (const Case& c : {Case{"linked", 0}, Case{"swapped-file", ESTALE}, Case{"swapped-link", ESTALE},
                          Case{"master-changed", ESTALE}, Case{"master-trashed", ENOENT},
                          Case{"master-in-trash", EINVAL}, Case{"differs", qn_not_a_copy}, Case{"theirs", EPERM},
                          Case{"no-master-identity", EINVAL}, Case{"no-identity", EINVAL}}) {
        auto done = run.done(r + "/" + c.name);
        ASSERT_TRUE(done) << c.name;
        EXPECT_EQ(done->get("itemError").int64Value(-1), c.error) << c.name;
        EXPECT_EQ(done->get("removed").boolValue(), c.error == 0) << c.name;
        EXPECT_EQ(done->get("linked").boolValue(), c.error == 0) << c.name;
    }
}

// A link or an exchange the kernel refuses leaves the duplicate where it
// was and nothing beside it.
TEST_F(LinkTest, ALinkThatCannotBeMadeLeavesTheDuplicateInPlace)
{
    const std::string same(9000, 'd');
    pair(root_ + "/dup", root_ + "/master", same);
    const auto before = velmora_test::tree_listing(dir_.path());
    const ns::Dict req = requestNow();
    struct Case {
        const char* what;
        long call;
        int error;
    };
    for (const Case& c : {Case{"symlinkat", SYS_symlinkat, EPERM}, Case{"renameat2", SYS_renameat2, EINVAL}}) {
        const int answer = velmora_test::inChildRefusing(c.call, c.error, [&] {
            EngineRun run;
            QNEngine::removeFiles(req, clientFor(kUser), run.progress());
            if (!run.wait()) return 10;
            auto done = run.done(root_ + "/dup");
            if (!done) return 11;
            return done->get("itemError").int64Value(-1) == c.error && !done->get("removed").boolValue() ? 0 : 12;
        });
        if (answer == velmora_test::refusal_unavailable) GTEST_SKIP() << "no seccomp filter here";
        EXPECT_EQ(answer, 0) << c.what;
        EXPECT_EQ(velmora_test::tree_listing(dir_.path()), before) << c.what;
    }
}

// Malformed entries of a request: each item is refused on its own and
// nothing is removed.
TEST_F(LinkTest, BadEntriesAreRefusedOneByOne)
{
    file(root_ + "/kept", "kept", kUser);
    const auto id = identityDict(identityOf(root_ + "/kept"));
    const std::string relative = "tree/kept";
    const std::string dotted = root_ + "/../tree/kept";
    ns::Dict ids{{relative, ns::Value(id)}, {dotted, ns::Value(id)}};
    // An identity whose numbers are texts, and one that is not a dictionary.
    ns::Dict wrong = id;
    wrong.set("inode", ns::Value(std::to_string(identityOf(root_ + "/kept").inode)));
    ids.set(root_ + "/kept", ns::Value(wrong));
    ids.set(root_ + "//kept", ns::Value("not an identity"));
    const auto before = velmora_test::tree_listing(dir_.path());
    EngineRun run;
    const std::vector<std::string> paths = {relative, dotted, root_ + "/kept", root_ + "//kept"};
    QNEngine::removeFiles(request(paths, ids), clientFor(kUser), run.progress());
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(velmora_test::tree_listing(dir_.path()), before);
    for (const auto& p : paths) {
        auto done = run.done(p);
        ASSERT_TRUE(done) << p;
        EXPECT_EQ(done->get("itemError").int64Value(-1), EINVAL) << p;
    }
}

} // namespace
