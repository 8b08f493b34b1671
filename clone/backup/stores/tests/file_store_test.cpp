#include "clone/backup/stores/file_store.h"
#include "testing/shell_quote.h"

#include "clone/backup/output_line.h"
#include "clone/backup/stores/tests/sync_walk.h"
#include "clone/backup/sync_records.h"
#include "testing/command.h"
#include "testing/file_tree.h"
#include "testing/files.h"
#include "testing/refused_syscall.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <sstream>
#include <string>

namespace {

using backup_test::has_report;
using backup_test::QuietLines;
using backup_test::rsync_differences;
using backup_test::sync_tree;
using backup_test::tree_fingerprint;
using velmora_test::command_output;
using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace fs = std::filesystem;

using velmora_test::shell_quote;

KT::FSBackupStore store_at(const std::string& target) { return KT::FSBackupStore(KT::BackupLocation(kestrune::u8string(target))); }

KT::BackupOptions mirror_options()
{
    KT::BackupOptions o;
    o.twoWaySync = true;
    return o;
}

struct change_case {
    const char* name;
    std::function<void(const std::string& src, const std::string& outside)> apply;
};

// Each change a user makes between runs; after each run rsync finds
// nothing left to do.
TEST(FileStore, IncrementalRunsFollowEveryKindOfChange)
{
    ScratchDir dir("fstore-runs");
    const std::string src = dir / "src", dst = dir / "dst", outside = dir / "outside";
    const auto tree = velmora_test::makeEveryKindTree(src);
    fs::create_directories(dst);
    fs::create_directories(outside);
    writeFile(outside + "/incoming.txt", "moved in");
    fs::create_directories(outside + "/incoming-folder/inner");
    writeFile(outside + "/incoming-folder/inner/f", "inner file");
    const std::string socketExclude = tree.socket.empty() ? "" : "--exclude=/" + tree.socket;
    QuietLines quiet;

    const change_case changes[] = {
        {"first run", [](const std::string&, const std::string&) {}},
        {"file created", [](const std::string& s, const std::string&) { writeFile(s + "/new.txt", "new"); }},
        {"file modified, same size", [](const std::string& s, const std::string&) {
             writeFile(s + "/new.txt", "NEW");
             velmora_test::setTimes(s + "/new.txt", 1700000000, 5);
         }},
        {"file grown", [](const std::string& s, const std::string&) { writeFile(s + "/docs/deep/deeper/data.bin", std::string(90000, 'q')); }},
        {"file removed", [](const std::string& s, const std::string&) { fs::remove(s + "/new.txt"); }},
        {"file renamed", [](const std::string& s, const std::string&) { fs::rename(s + "/docs/deep/deeper/data.bin", s + "/docs/deep/renamed.bin"); }},
        {"folder renamed with its contents", [](const std::string& s, const std::string&) { fs::rename(s + "/docs/deep", s + "/docs/moved-deep"); }},
        {"file moved in", [](const std::string& s, const std::string& o) { fs::rename(o + "/incoming.txt", s + "/incoming.txt"); }},
        {"folder moved in", [](const std::string& s, const std::string& o) { fs::rename(o + "/incoming-folder", s + "/docs/incoming-folder"); }},
        {"folder moved out", [](const std::string& s, const std::string& o) { fs::rename(s + "/docs/incoming-folder", o + "/gone-folder"); }},
        {"file moved out", [](const std::string& s, const std::string& o) { fs::rename(s + "/incoming.txt", o + "/gone.txt"); }},
        {"file replaced by a folder", [](const std::string& s, const std::string&) {
             writeFile(s + "/shape", "a file");
         }},
        {"...the folder", [](const std::string& s, const std::string&) {
             fs::remove(s + "/shape");
             writeFile(s + "/shape/inside", "now a folder");
         }},
        {"...and a file again", [](const std::string& s, const std::string&) {
             fs::remove_all(s + "/shape");
             writeFile(s + "/shape", "a file again");
         }},
        {"hard link added", [](const std::string& s, const std::string&) {
             writeFile(s + "/solo", "one name");
             fs::create_directories(s + "/links");
         }},
        {"...to a file already copied", [](const std::string& s, const std::string&) {
             fs::create_hard_link(s + "/solo", s + "/links/second-name");
         }},
        {"hard link broken, content and times kept", [](const std::string& s, const std::string&) {
             ASSERT_EQ(std::system(("cp -p " + shell_quote(s + "/solo") + " " + shell_quote(s + "/solo.tmp") + " && mv " + shell_quote(s + "/solo.tmp") + " " + shell_quote(s + "/solo")).c_str()), 0);
         }},
        {"permissions changed", [](const std::string& s, const std::string&) { ::chmod((s + "/shape").c_str(), 0751); }},
        {"extended attribute changed", [](const std::string& s, const std::string&) { velmora_test::setAttribute(s + "/shape", "user.colour", "green"); }},
        {"ACL changed", [](const std::string& s, const std::string&) {
             ASSERT_EQ(std::system(("setfacl -m u:4321:r " + shell_quote(s + "/solo")).c_str()), 0);
         }},
        {"two names' permissions and attributes changed", [](const std::string& s, const std::string&) {
             ::chmod((s + "/linked-a").c_str(), 0600);
             velmora_test::setAttribute(s + "/docs/linked-b", "user.colour", "blue");
         }},
        {"times changed only", [](const std::string& s, const std::string&) { velmora_test::setTimes(s + "/solo", 1600000000, 123456789); }},
        {"folder emptied", [](const std::string& s, const std::string&) {
             for (const auto& e : fs::directory_iterator(s + "/links")) fs::remove_all(e.path());
         }},
    };
    auto store = store_at(dst);
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        change.apply(src, outside);
        (void)sync_tree(store, src, mirror_options());
        EXPECT_EQ(rsync_differences(src, dst, socketExclude), "");
        // Anchors and shadows are gone once the root is finished.
        EXPECT_EQ(command_output("find " + shell_quote(dst) + " -name '.com.kestrunelabs.tmp.*' -o -name '_t*'"), "");
    }
    EXPECT_TRUE(fs::exists(dst + "/.com.kestrunelabs.backup"));
}

// A tree of every kind of item, mirrored once into an empty target.
class MirroredTree : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::makeEveryKindTree(src);
        fs::create_directories(dst);
        (void)sync_tree(store, src, mirror_options());
    }

    ScratchDir dir{"fstore-mirrored"};
    const std::string src = dir / "src", dst = dir / "dst";
    QuietLines quiet;
    KT::FSBackupStore store = store_at(dst);
};

TEST_F(MirroredTree, ASecondRunOfAnUnchangedTreeWritesNothing)
{
    // Same inodes, same data times: nothing was copied again. (Attributes
    // of folders are set again after their content, which changes only
    // their status-change times.)
    const std::string listing = "cd " + shell_quote(dst) + " && find . ! -name . -printf '%p %i %T@ %s\\n' | sort";
    const std::string before = command_output(listing);
    const auto second = sync_tree(store, src, mirror_options());
    EXPECT_EQ(command_output(listing), before);
    for (auto r : second.results) EXPECT_TRUE(r == 0 || r == INT_MIN) << r;
}

// Names of one source file share one inode in the target; a stale anchor
// left with the same inode number is never linked to.
TEST(FileStore, HardLinksShareOneInodeAndStaleAnchorsAreReplaced)
{
    ScratchDir dir("fstore-links");
    const std::string src = dir / "src", dst = dir / "dst";
    writeFile(src + "/a/one", "linked content");
    fs::create_directories(src + "/b");
    fs::create_hard_link(src + "/a/one", src + "/b/two");
    fs::create_hard_link(src + "/a/one", src + "/three");
    fs::create_directories(dst);
    struct stat st {};
    ASSERT_EQ(::lstat((src + "/a/one").c_str(), &st), 0);
    // What a crashed run could have left for another file of that inode
    // number.
    writeFile(dst + "/.com.kestrunelabs.tmp.iNode" + std::to_string(st.st_ino) + "-" + std::to_string(st.st_dev), "other file!!!!");
    QuietLines quiet;
    auto store = store_at(dst);
    (void)sync_tree(store, src, mirror_options());
    EXPECT_EQ(readFile(dst + "/b/two"), "linked content");
    EXPECT_EQ(command_output("stat -c %i " + shell_quote(dst + "/a/one") + " " + shell_quote(dst + "/b/two") + " " + shell_quote(dst + "/three") + " | sort -u | wc -l"), "1\n");
    EXPECT_EQ(command_output("stat -c %h " + shell_quote(dst + "/a/one")), "3\n");
    EXPECT_EQ(rsync_differences(src, dst), "");
}

// A source item whose name is a shadow name keeps its content when another
// file is copied through a shadow beside it.
TEST(FileStore, AShadowCopyNeverOverwritesAnExistingItem)
{
    ScratchDir dir("fstore-shadow");
    const std::string src = dir / "src", dst = dir / "dst";
    writeFile(src + "/a", "first");
    struct stat st {};
    ASSERT_EQ(::lstat((src + "/a").c_str(), &st), 0);
    const std::string shadowName = "_t" + std::to_string(st.st_ino);
    writeFile(src + "/" + shadowName, "a user's file that looks like a shadow");
    fs::create_directories(dst);
    QuietLines quiet;
    auto store = store_at(dst);
    (void)sync_tree(store, src, mirror_options());
    writeFile(src + "/a", "second version, longer");
    (void)sync_tree(store, src, mirror_options());
    EXPECT_EQ(readFile(dst + "/" + shadowName), "a user's file that looks like a shadow");
    EXPECT_EQ(readFile(dst + "/a"), "second version, longer");
    EXPECT_EQ(rsync_differences(src, dst), "");
}

TEST_F(MirroredTree, ADryRunWritesAndDeletesNothingButReportsWhatItWouldDo)
{
    writeFile(src + "/added/file", "new");
    writeFile(src + "/docs/deep/deeper/data.bin", "changed");
    writeFile(dst + "/only-in-target", "extra");
    const std::string before = tree_fingerprint(dst);
    auto options = mirror_options();
    options.dryRun = true;
    const auto run = sync_tree(store, src, options);
    EXPECT_EQ(tree_fingerprint(dst), before);
    EXPECT_TRUE(has_report(run, dst + "/only-in-target", 99999));
    EXPECT_TRUE(has_report(run, src + "/docs/deep/deeper/data.bin", 0));
    // A dry run of a new target makes nothing at all.
    fs::create_directories(dir / "empty-target");
    auto fresh = store_at(dir / "empty-target");
    const auto preview = sync_tree(fresh, src, options);
    EXPECT_EQ(command_output("find " + shell_quote(dir / "empty-target") + " -mindepth 1"), "");
    // What it would do is all it reports (and the socket it passes over):
    // no failures.
    for (const auto& r : preview.reports)
        EXPECT_TRUE(r.code == 0 || r.code == 99999 || r.code == KT::backup::info_code) << r.path << " " << r.code;
    for (auto r : preview.results) EXPECT_TRUE(r == 0 || r == INT_MIN) << r;
}

// A source root that is gone, or empty (an unmounted volume's mount point),
// says nothing about its items: nothing is removed from the target.
TEST(FileStore, AnEmptyOrMissingSourceRootRemovesNothing)
{
    ScratchDir dir("fstore-unmounted");
    const std::string src = dir / "src", dst = dir / "dst";
    writeFile(src + "/keep/me", "data");
    writeFile(src + "/file", "data");
    fs::create_directories(dst);
    QuietLines quiet;
    auto store = store_at(dst);
    (void)sync_tree(store, src, mirror_options());
    const std::string before = tree_fingerprint(dst);

    fs::remove_all(src);
    fs::create_directories(src);  // the empty mount point
    (void)sync_tree(store, src, mirror_options());
    EXPECT_EQ(tree_fingerprint(dst), before);

    KT::backup::State state;
    state.root = KT::FS::Item::make(KT::FS::path(src));
    state.options = std::make_shared<KT::BackupOptions>(mirror_options());
    EXPECT_EQ(store.removeItem(KT::FS::Item::make(KT::FS::path(src + "/file")), KT::FS::path("file"), state), INT_MIN);
    fs::remove_all(src);  // the root gone altogether
    EXPECT_EQ(store.removeItem(KT::FS::Item::make(KT::FS::path(src + "/file")), KT::FS::path("file"), state), INT_MIN);
    EXPECT_EQ(tree_fingerprint(dst), before);

    // A removal whose relative path would leave the target is refused.
    writeFile(src + "/other", "x");
    writeFile(dir / "outside-target", "precious");
    EXPECT_EQ(store.removeItem(KT::FS::Item::make(KT::FS::path(src + "/none")), KT::FS::path("../outside-target"), state), INT_MIN);
    EXPECT_EQ(readFile(dir / "outside-target"), "precious");
    // An ordinary removal still works.
    EXPECT_EQ(store.removeItem(KT::FS::Item::make(KT::FS::path(src + "/file")), KT::FS::path("file"), state), 1);
    EXPECT_FALSE(fs::exists(dst + "/file"));
}

// A source folder that cannot be listed, or whose item cannot be looked
// up, keeps the target's items; a readable one has them removed.
TEST(FileStore, OnlyAProvenAbsenceRemovesATargetItem)
{
    const struct {
        mode_t mode;
        bool removed;
    } cases[] = {{0300, false}, {0600, false}, {0700, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ScratchDir dir("fstore-refused", {0755});
        const std::string src = dir / "src", dst = dir / "dst";
        writeFile(src + "/folder/present", "p");
        writeFile(dst + "/folder/present", "p");
        writeFile(dst + "/folder/extra", "kept unless provably gone");
        writeFile(src + "/other", "o");
        const uid_t nobody = 65534;
        ASSERT_EQ(std::system(("chown -R 65534:65534 " + shell_quote(dir.path())).c_str()), 0);
        ::chmod((src + "/folder").c_str(), c.mode);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (::geteuid() == 0 && (::setresgid(nobody, nobody, nobody) != 0 || ::setresuid(nobody, nobody, nobody) != 0))
                ::_exit(3);
            KT::backup::redirect_lines(nullptr);
            auto store = store_at(dst);
            KT::backup::State state;
            state.root = KT::FS::Item::make(KT::FS::path(src));
            state.options = std::make_shared<KT::BackupOptions>(mirror_options());
            (void)store.postSyncItem(KT::FS::Item::make(KT::FS::path(src + "/folder")), KT::FS::path("folder"), state);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "cannot take another user's ids";
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(fs::exists(dst + "/folder/extra"), !c.removed);
        EXPECT_TRUE(fs::exists(dst + "/folder/present"));
        ::chmod((src + "/folder").c_str(), 0700);
    }
}

// A folder on the way that is a symbolic link leads nowhere, on either
// side: each step of the store runs with the target's or the source's
// folder `d` replaced by a link to a victim folder. The victim keeps every
// item as it was (its fingerprint), and nothing of it reaches the target.
TEST(FileStore, AFolderSwappedForALinkLeadsNowhere)
{
    enum class step { sync, post, remove };
    struct link_case {
        const char* name;
        bool sourceSide;
        step what;
        const char* relative;  // below both roots
    } cases[] = {
        {"file written into the target's folder", false, step::sync, "d/passwd"},
        {"folder made in the target's folder", false, step::sync, "d/newsub"},
        {"attributes of the target's folder's items", false, step::post, "d/passwd"},
        {"removal of a vanished item", false, step::remove, "d/gone"},
        {"reverse sync of a finished folder", false, step::post, "d/sub"},
        {"file read from the source's folder", true, step::sync, "d/secret"},
        {"vanished item looked up in the source's folder", true, step::remove, "d/only"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir("fstore-link");
        const std::string src = dir / "src", dst = dir / "dst", victim = dir / "victim";
        writeFile(src + "/d/passwd", "user's passwd", 0777);
        writeFile(src + "/d/sub/x", "x");
        writeFile(src + "/d/only", "in the source's real folder");
        fs::create_directories(src + "/d/newsub");
        writeFile(src + "/keep", "k");
        writeFile(dst + "/d/passwd", "user's passwd", 0777);
        writeFile(dst + "/d/sub/x", "x");
        writeFile(dst + "/d/only", "in the source's real folder");
        writeFile(victim + "/passwd", "root's passwd", 0644);
        writeFile(victim + "/secret", "root's secret", 0600);
        writeFile(victim + "/gone", "root's file");
        writeFile(victim + "/sub/extra", "root's extra");
        const std::string side = c.sourceSide ? src : dst;
        fs::rename(side + "/d", side + "/d.aside");
        fs::create_symlink(victim, side + "/d");
        const std::string before = tree_fingerprint(victim);
        QuietLines quiet;
        auto store = store_at(dst);
        KT::backup::State state;
        state.root = KT::FS::Item::make(KT::FS::path(src));
        state.options = std::make_shared<KT::BackupOptions>(mirror_options());
        const KT::FS::Item item = KT::FS::Item::make(KT::FS::path(src + "/" + c.relative));
        const KT::FS::path relative(c.relative);
        if (c.what == step::sync)
            (void)store.syncItem(item, relative, state);
        else if (c.what == step::post)
            (void)store.postSyncItem(item, relative, state);
        else
            (void)store.removeItem(item, relative, state);
        EXPECT_EQ(tree_fingerprint(victim), before);
        if (c.sourceSide) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dst + "/d/secret")));
            EXPECT_EQ(readFile(dst + "/d/passwd"), "user's passwd");
            // What the source's link hides is not proven gone.
            EXPECT_TRUE(fs::exists(dst + "/d/only"));
        }
    }
}

TEST(FileStore, RefusesASourceThatWouldBeCopiedOverItselfOrItsParent)
{
    ScratchDir dir("fstore-accept");
    fs::create_directories(dir / "data/backup/deep/er");
    fs::create_directories(dir / "data/backup2");
    fs::create_directories(dir / "elsewhere");
    const struct {
        const char* source;
        bool accepted;
        const char* message;
    } cases[] = {
        {"data/backup", false, "Item cannot be copied over itself."},
        {"data", false, "Item cannot be copied over itself."},
        {"data/backup/deep", false, "Item cannot be copied over its parent."},
        {"data/backup/deep/er", false, "Item cannot be copied over its parent."},
        {"data/backup2", true, ""},  // a name that only begins like the target's
        {"elsewhere", true, ""},
    };
    auto store = store_at(dir / "data/backup");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        KT::backup::State state;
        std::shared_ptr<KT::Error> error;
        EXPECT_EQ(store.acceptSource(KT::FS::Item::make(KT::FS::path(dir / c.source)), state, error), c.accepted);
        if (!c.accepted) {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, 1);
            EXPECT_EQ(error->domain, "KT::BACKUP");
            EXPECT_EQ(error->message.str(), c.message);
        }
    }
}

TEST(FileStore, ASingleFileRootIsCopiedUnderItsNameAndNeedsNoFinishing)
{
    ScratchDir dir("fstore-single");
    writeFile(dir / "report.txt", "single");
    fs::create_directories(dir / "dst");
    QuietLines quiet;
    auto store = store_at(dir / "dst");
    KT::backup::State state;
    state.root = KT::FS::Item::make(KT::FS::path(dir / "report.txt"));
    state.options = std::make_shared<KT::BackupOptions>(mirror_options());
    EXPECT_EQ(store.syncItem(state.root, KT::FS::path(), state), 0);
    EXPECT_TRUE(store.finishSource(state.root, state));
    EXPECT_EQ(readFile(dir / "dst/report.txt"), "single");
    EXPECT_FALSE(fs::exists(dir / "dst/.com.kestrunelabs.backup"));
}

TEST(FileStore, TheFactoryTakesPathsAndFileUrlsOnly)
{
    const struct {
        const char* text;
        const char* root;  // null: no store
    } cases[] = {
        {"/media/b/Copy", "/media/b/Copy"},
        {"file:///media/b/My%20Copy", "/media/b/My Copy"},
        {"file://localhost/srv/x", "/srv/x"},
        {"smb://server/share", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto store = KT::FSBackupStore::create(KT::BackupLocation(kestrune::u8string(c.text)), KT::backup::Store::probe);
        ASSERT_EQ(static_cast<bool>(store), c.root != nullptr);
        if (store) {
            EXPECT_EQ(std::string(store->rootPath().c_str()), c.root);
        }
    }
}

TEST(FileStore, TheRootsReverseSyncKeepsTheKeptNamesOnlyAtTheRoot)
{
    ScratchDir dir("fstore-kept");
    const std::string src = dir / "src", dst = dir / "dst";
    writeFile(src + "/sub/file", "f");
    writeFile(dst + "/lost+found/x", "kept");
    writeFile(dst + "/sub/lost+found/x", "removed");
    QuietLines quiet;
    auto store = store_at(dst);
    (void)sync_tree(store, src, mirror_options());
    EXPECT_TRUE(fs::exists(dst + "/lost+found/x"));
    EXPECT_FALSE(fs::exists(dst + "/sub/lost+found"));
}

// A run killed at any moment and started again ends with a target equal
// to the source, without a lost or extra item; a killed run leaves no
// half-written item in the target's place.
TEST(FileStore, RunsKilledAtRandomMomentsAndStartedAgainEndEqual)
{
    ScratchDir dir("fstore-killed");
    const std::string src = dir / "src", dst = dir / "dst";
    std::mt19937 random(20261217);
    for (int folder = 0; folder < 6; ++folder)
        for (int file = 0; file < 20; ++file)
            writeFile(src + "/f" + std::to_string(folder) + "/file" + std::to_string(file),
                      std::string(4096 * (1 + random() % 24), static_cast<char>('a' + file)));
    fs::create_hard_link(src + "/f0/file0", src + "/f1/linked");
    fs::create_directories(dst);
    const auto run = [&] {
        QuietLines quiet;
        auto store = store_at(dst);
        (void)sync_tree(store, src, mirror_options());
    };
    int killedMidway = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        // Some work for this round: files changed, one removed, one added.
        for (int k = 0; k < 8; ++k)
            writeFile(src + "/f" + std::to_string(random() % 6) + "/file" + std::to_string(random() % 20),
                      std::string(4096 * (1 + random() % 24), static_cast<char>('A' + round % 26)));
        fs::remove(src + "/f" + std::to_string(random() % 6) + "/file" + std::to_string(random() % 20));
        writeFile(src + "/f" + std::to_string(random() % 6) + "/new" + std::to_string(round), "added");
        const std::string expected = readFile(src + "/f2/file3");

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            run();
            ::_exit(0);
        }
        ::usleep(static_cast<useconds_t>(random() % 40000));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        killedMidway += WIFSIGNALED(status);
        // Whatever the killed run reached, an item in the target is either
        // its old copy or its new one.
        if (fs::exists(dst + "/f2/file3")) {
            const std::string now = readFile(dst + "/f2/file3");
            EXPECT_TRUE(now.size() % 4096 == 0 && now.find_first_not_of(now.empty() ? '\0' : now[0]) == std::string::npos)
                << "a partly written copy";
        }
        run();
        EXPECT_EQ(rsync_differences(src, dst), "");
        EXPECT_EQ(readFile(dst + "/f2/file3"), expected);
    }
    RecordProperty("killed_midway", killedMidway);
    EXPECT_GT(killedMidway, 0) << "no run was killed before it ended";
}

// A target name that is not UTF-8 (which no item can hold) neither stops
// the removal of the other items gone from the source nor keeps a gone
// folder that holds one; a name that cannot be looked at is kept and named
// in a report of its folder.
// Linux names are bytes: a target item whose name is not UTF-8 and which
// the source lacks is removed like any other, one the source has is copied
// and kept, and neither stops the other removals.
TEST(FileStore, TargetNamesThatAreNotUtf8AreMirroredByTheirBytes)
{
    ScratchDir dir("fstore-odd-names");
    const std::string src = dir / "src", dst = dir / "dst";
    writeFile(src + "/sub/keep", "kept");
    writeFile(src + "/sub/gone", "gone");
    writeFile(src + "/old/file", "old");
    fs::create_directories(dst);
    QuietLines quiet;
    auto store = store_at(dst);
    (void)sync_tree(store, src, mirror_options());
    const std::string odd = "odd\xff\xfe name", kept = "kept\xfd";
    writeFile(dst + "/sub/" + odd, "only in the target");
    writeFile(dst + "/old/" + odd, "only in the target");
    writeFile(src + "/sub/" + kept, "in both");
    fs::remove(src + "/sub/gone");
    fs::remove_all(src + "/old");

    backup_test::walk_result run;
    ASSERT_NO_THROW(run = sync_tree(store, src, mirror_options()));
    EXPECT_FALSE(fs::exists(dst + "/sub/gone"));
    EXPECT_FALSE(fs::exists(dst + "/old"));
    EXPECT_EQ(readFile(dst + "/sub/keep"), "kept");
    EXPECT_FALSE(fs::exists(dst + "/sub/" + odd));
    EXPECT_EQ(readFile(dst + "/sub/" + kept), "in both");
    EXPECT_EQ(rsync_differences(src, dst), "");
}

// A target file mirrored once and then made immutable, with new content
// in its source.
class LockedTarget : public testing::Test {
protected:
    void SetUp() override
    {
        writeFile(src + "/locked", "old");
        fs::create_directories(dst);
        (void)sync_tree(store, src, mirror_options());
        if (std::system(("chattr +i " + shell_quote(dst + "/locked") + " 2>/dev/null").c_str()) != 0)
            GTEST_SKIP() << "this file system or user cannot make a file immutable";
        writeFile(src + "/locked", "new content");
    }
    // The target's attribute letters, then the target unlocked so that the
    // scratch folder can go.
    std::string unlock()
    {
        const std::string listed = command_output("lsattr -d " + shell_quote(dst + "/locked") + " 2>&1");
        (void)std::system(("chattr -i " + shell_quote(dst + "/locked") + " 2>/dev/null").c_str());
        return listed.substr(0, listed.find(' '));
    }
    // A run in a child in which the system call `call` fails with `error`:
    // 0 when the run reported the target's source failing with `error`.
    int run_refusing(long call, int error)
    {
        return velmora_test::inChildRefusing(call, error, [&] {
            const auto run = sync_tree(store, src, mirror_options());
            return has_report(run, src + "/locked", error) ? 0 : 1;
        });
    }

    ScratchDir dir{"fstore-locked"};
    const std::string src = dir / "src", dst = dir / "dst";
    QuietLines quiet;
    KT::FSBackupStore store = store_at(dst);
};

// An immutable target file is unlocked and replaced by the new copy.
TEST_F(LockedTarget, IsReplaced)
{
    (void)sync_tree(store, src, mirror_options());
    (void)unlock();
    EXPECT_EQ(readFile(dst + "/locked"), "new content");
    EXPECT_EQ(rsync_differences(src, dst), "");
}

// A locked target whose new copy fails keeps its previous content and its
// lock: it is not removed before the new copy is complete.
TEST_F(LockedTarget, KeepsItsCopyWhenTheNewCopyFails)
{
    // The data copy fails with an I/O error in the child's run.
    const int answer = run_refusing(SYS_copy_file_range, EIO);
    const std::string attributes = unlock();
    if (answer == velmora_test::refusal_unavailable) GTEST_SKIP() << "no seccomp filter";
    EXPECT_EQ(answer, 0) << "the failed copy was not reported";
    ASSERT_TRUE(fs::exists(dst + "/locked"));
    EXPECT_EQ(readFile(dst + "/locked"), "old");
    EXPECT_NE(attributes.find('i'), std::string::npos) << attributes;
}

// A locked target of a file with two names keeps its copy and its lock
// when neither the link to the new copy nor the copy itself can take its
// place.
TEST_F(LockedTarget, OfTwoNamesKeepsItsCopyAndLockWhenNothingCanTakeItsPlace)
{
    fs::create_hard_link(src + "/locked", src + "/second-name");
    const int answer = run_refusing(SYS_rename, EPERM);
    const std::string attributes = unlock();
    if (answer == velmora_test::refusal_unavailable) GTEST_SKIP() << "no seccomp filter";
    EXPECT_EQ(answer, 0) << "the failed copy was not reported";
    EXPECT_EQ(readFile(dst + "/locked"), "old");
    EXPECT_NE(attributes.find('i'), std::string::npos) << attributes;
}

// A locked target whose attribute pass fails keeps its lock.
TEST_F(LockedTarget, KeepsItsLockWhenTheAttributePassFails)
{
    // The source holds the target's data again, with its times: only the
    // mode differs, so only the attributes are written.
    struct stat target {};
    ASSERT_EQ(::lstat((dst + "/locked").c_str(), &target), 0);
    writeFile(src + "/locked", "old");
    const struct timespec times[2] = {target.st_atim, target.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (src + "/locked").c_str(), times, 0), 0);
    // The change of mode must come after the target's last change by the
    // clock's coarse tick, or the target would pass for current.
    struct stat source {};
    for (int tick = 0; tick < 1000; ++tick) {
        ASSERT_EQ(::chmod((src + "/locked").c_str(), 0600 + tick % 2), 0);
        ASSERT_EQ(::lstat((src + "/locked").c_str(), &source), 0);
        if (source.st_ctim.tv_sec > target.st_ctim.tv_sec ||
            (source.st_ctim.tv_sec == target.st_ctim.tv_sec && source.st_ctim.tv_nsec > target.st_ctim.tv_nsec))
            break;
        ::usleep(1000);
    }
    // Setting the times fails in the child's run.
    const int answer = run_refusing(SYS_utimensat, EPERM);
    const std::string attributes = unlock();
    if (answer == velmora_test::refusal_unavailable) GTEST_SKIP() << "no seccomp filter";
    EXPECT_EQ(answer, 0) << "the failed attribute pass was not reported";
    EXPECT_NE(attributes.find('i'), std::string::npos) << attributes;
    EXPECT_EQ(readFile(dst + "/locked"), "old");
}

}  // namespace
