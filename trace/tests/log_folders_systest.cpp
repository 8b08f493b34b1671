// Trace logs made and rotated by root and by set-uid root processes in
// folders that a user controls: links put in the way lead nowhere. Runs as
// root (skips otherwise). Archives are checked with unzip.
#include "trace/log_folders.h"
#include "trace/logger.h"
#include "trace/rotation.h"

#include "support/trace_test_support.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using velmora_test::ScratchDir;

constexpr std::int64_t hour_us = 3600LL * 1'000'000;

using tlg_test::now_us;

// Gives the file (or the link itself) a modification time `age_us` ago.
void age(const std::string& p, std::int64_t age_us) {
    const std::int64_t us = now_us() - age_us;
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(us / 1'000'000), (us % 1'000'000) * 1000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string log_bytes(const std::string& tag) {
    std::string s;
    while (s.size() < 600)
        s += tag + " " + std::to_string(s.size()) + "\n";
    return s;
}

// Everything below a folder: relative name -> mode, modification time and
// the bytes' size and hash (a link: its target), read without following
// links.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                           std::to_string(st.st_mtim.tv_nsec) + " ";
        if (S_ISREG(st.st_mode)) {
            const std::string bytes = velmora_test::readFile(e.path().string());
            what += std::to_string(bytes.size()) + " bytes, hash " + std::to_string(std::hash<std::string>{}(bytes));
        }
        else if (S_ISLNK(st.st_mode))
            what += fs::read_symlink(e.path()).string();
        out[fs::relative(e.path(), root).string()] = what;
    }
    return out;
}

// A root-only folder, and an "app" folder in it, holding files that a
// rotation would zip or remove if it got there.
struct RootOnlyFolder {
    ScratchDir dir{"trace-root-only"};
    RootOnlyFolder() {
        fs::create_directory(dir / "app");
        for (const std::string folder : {"", "app/"}) {
            for (const char* name : {"old1.tlg", "old2.tlg", "old3.tlg", "rejects-a.tlg", "rejects-b.tlg",
                                     "rejects-c.tlg"}) {
                dir.write(folder + name, log_bytes(name));
                age(dir / (folder + name), 48 * hour_us);
            }
        }
    }
};

class TraceLogsAsRoot : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root: the link checks apply to privileged processes";
    }
};

TEST_F(TraceLogsAsRoot, ALinkOnTheWayToTheLogFolderIsNeverFollowed) {
    // The log folder is <user>/logs/app; one component of it is a link into
    // the root-only folder.
    struct {
        const char* title;
        const char* linked;  // below the user's folder
        const char* to;      // below the root-only folder
    } cases[] = {
        {"the log folder itself", "logs/app", "app"},
        {"a folder above it", "logs", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        RootOnlyFolder target;
        const auto before = snapshot(target.dir.path());
        ScratchDir user("trace-user", {.mode = 0777});
        const fs::path link = fs::path(user.path()) / c.linked;
        fs::create_directories(link.parent_path());
        fs::create_symlink(fs::path(target.dir.path()) / c.to, link);
        const std::string folder = user / "logs/app";

        std::error_code ec;
        KT::trace::rotate_logs(folder, now_us() - 24 * hour_us, KT::trace::rotation_options(true, 1), ec);
        EXPECT_EQ(ec, std::error_code(ELOOP, std::generic_category()));

        EXPECT_TRUE(KT::trace::unique_log_path(folder, "vl.tlg", ec).empty());
        EXPECT_EQ(ec, std::error_code(ELOOP, std::generic_category()));

        for (const char* name : {"direct.tlg", "old1.tlg"}) {
            auto log = KT::trace::open_logger(kestrune::filesystem::v1::path(folder + "/" + name), 1 << 16, 7);
            log->write(1000, 0, 3, "must not land in the root-only folder");
            KT::trace::logger::flush(log.get(), 2);
        }

        EXPECT_EQ(snapshot(target.dir.path()), before);
    }
}

TEST_F(TraceLogsAsRoot, PlantedLinksNamedLikeLogsOrArchivesAreNotFollowed) {
    RootOnlyFolder target;
    // A secret whose link's own size passes the zip rule's 100 bytes.
    const std::string secret_name = std::string(120, 's') + ".txt";
    target.dir.write(secret_name, "the root-only secret\n" + log_bytes("secret"));
    age(target.dir / secret_name, 48 * hour_us);
    const auto before = snapshot(target.dir.path());

    ScratchDir user("trace-user", {.mode = 0777});
    const std::string kept = log_bytes("kept");
    user.write("kept.tlg", kept);
    age(user / "kept.tlg", 40 * hour_us);
    // At the archive's name of the log that is zipped.
    fs::create_symlink(target.dir / "old1.tlg", user / "kept.tlg.zip");
    // Old "logs" and rejects sidecars that are links into the root-only
    // folder: the rotation would zip or remove them.
    fs::create_symlink(target.dir / "old2.tlg", user / "link.tlg");
    fs::create_symlink(target.dir / secret_name, user / "rejects-1.tlg");
    fs::create_symlink(target.dir / "rejects-a.tlg", user / "rejects-0.tlg");
    user.write("rejects-2.tlg", log_bytes("r2"));
    for (const char* name : {"link.tlg", "rejects-0.tlg", "rejects-1.tlg"})
        age(user / name, 50 * hour_us);
    age(user / "rejects-1.tlg", 49 * hour_us);

    std::error_code ec;
    KT::trace::rotate_logs(user.path(), now_us() - 24 * hour_us, KT::trace::rotation_options(true, 3), ec);
    EXPECT_FALSE(ec) << ec.message();

    EXPECT_EQ(snapshot(target.dir.path()), before);

    // The log is zipped as usual into a new archive in the user's folder.
    EXPECT_FALSE(fs::exists(fs::symlink_status(user / "kept.tlg")));
    ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(user / "kept.tlg.zip")));
    const std::string listing = tlg_test::run_ok({"unzip", "-l", user / "kept.tlg.zip"});
    EXPECT_NE(listing.find(std::to_string(kept.size()) + " "), std::string::npos) << listing;
    EXPECT_NE(listing.find(" kept.tlg\n"), std::string::npos) << listing;
    EXPECT_EQ(tlg_test::run_ok({"unzip", "-p", user / "kept.tlg.zip", "kept.tlg"}), kept);

    // No archive anywhere holds what a link pointed at.
    for (const std::string& name : user.entries()) {
        if (name.size() > 4 && name.substr(name.size() - 4) == ".zip" &&
            fs::is_regular_file(fs::symlink_status(user / name))) {
            EXPECT_EQ(tlg_test::run_ok({"unzip", "-p", user / name}).find("root-only secret"), std::string::npos)
                << name;
        }
    }
    EXPECT_TRUE(fs::is_symlink(user / "link.tlg"));
}

// The ids of the user "nobody", or a skip.
bool nobody(uid_t& uid, gid_t& gid) {
    const passwd* pw = ::getpwnam("nobody");
    if (!pw)
        return false;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    return true;
}

struct ChildReport {
    int log = -2;
    long owner = -2;
    int rotate = -2;
};

ChildReport run_as_set_uid_root(uid_t uid, gid_t gid, const std::string& folder) {
    const auto r = tlg_test::run({TRACE_SET_UID_CHILD, std::to_string(uid), std::to_string(gid), folder});
    EXPECT_TRUE(r.exited(0)) << r.out;
    ChildReport report;
    std::sscanf(r.out.c_str(), "log=%d owner=%ld\nrotate=%d", &report.log, &report.owner, &report.rotate);
    return report;
}

TEST_F(TraceLogsAsRoot, SetUidRootWorksInTheUsersFolderWithTheUsersRights) {
    uid_t uid;
    gid_t gid;
    if (!nobody(uid, gid))
        GTEST_SKIP() << "no user \"nobody\" to stand for the user";
    ScratchDir top("trace-set-uid", {.mode = 0755});

    // The user's own folder: the log and the archive are the user's.
    const std::string mine = top / "mine";
    ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
    ASSERT_EQ(::chown(mine.c_str(), uid, gid), 0);
    const std::string old = log_bytes("old");
    for (const char* name : {"a.tlg", "b.tlg"}) {
        velmora_test::writeFile(mine + "/" + name, old);
        ASSERT_EQ(::chown((mine + "/" + name).c_str(), uid, gid), 0);
    }
    age(mine + "/a.tlg", 50 * hour_us);
    age(mine + "/b.tlg", 49 * hour_us);
    const ChildReport in_own = run_as_set_uid_root(uid, gid, mine);
    EXPECT_EQ(in_own.log, 0);
    EXPECT_EQ(in_own.owner, static_cast<long>(uid));
    EXPECT_EQ(in_own.rotate, 0);
    EXPECT_FALSE(fs::exists(mine + "/a.tlg"));
    struct stat st {};
    ASSERT_EQ(::lstat((mine + "/b.tlg.zip").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(tlg_test::run_ok({"unzip", "-p", mine + "/b.tlg.zip", "b.tlg"}), old);

    // A root-only folder, reached directly or through a link the user put
    // in their folder: nothing is made there, nothing zipped or removed.
    RootOnlyFolder target;
    const auto before = snapshot(target.dir.path());
    ASSERT_EQ(::symlink(target.dir.path().c_str(), (mine + "/swapped").c_str()), 0);
    const struct {
        std::string folder;
        int error;
    } refused[] = {{target.dir.path(), EACCES}, {mine + "/swapped", ELOOP}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.folder);
        const ChildReport r = run_as_set_uid_root(uid, gid, c.folder);
        EXPECT_EQ(r.log, c.error);
        EXPECT_EQ(r.owner, -1);
        EXPECT_EQ(r.rotate, c.error);
        EXPECT_EQ(snapshot(target.dir.path()), before);
    }
}

}  // namespace
