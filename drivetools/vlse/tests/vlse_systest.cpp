// Free-space wipes on small file systems of the test's own, and a loop
// device erased whole. Needs root (mount, losetup); skips with the reason
// where the machine refuses.
#include "drivetools/vlse/vlse_shred.h"
#include "drivetools/vlse/vlse_tool.h"
#include "drivetools/common/vltool.h"
#include "drivetools/vlse/tests/support/vlse_test_support.h"
#include "platform/volumes/volume_sources.h"
#include "testing/faulty_device/faulty_device_client.h"
#include "testing/loop_device.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace vlse_test;

const std::string kLeftover = vlse::kTemporaryFolderName;

// A tmpfs of `size` mounted in a temporary folder, unmounted at the end.
class tmpfs_mount {
public:
    explicit tmpfs_mount(const std::string& size) : dir_(), point_(dir_ / "mnt") {
        ::mkdir(point_.c_str(), 0755);
        std::string options = "size=" + size;
        if (::mount("tmpfs", point_.c_str(), "tmpfs", 0, options.c_str()) == 0) mounted_ = true;
        else reason_ = std::string("cannot mount tmpfs: ") + std::strerror(errno);
    }
    ~tmpfs_mount() {
        if (mounted_) ::umount2(point_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    const std::string& point() const { return point_; }
    const temp_folder& folder() const { return dir_; }

private:
    temp_folder dir_;
    std::string point_;
    bool mounted_ = false;
    std::string reason_;
};

// The clean-up of one volume (vlse -C for the volume at mount_point): its answer.
int clean_up(const std::string& mount_point) {
    vlse::erase_settings settings;
    settings.cleanup = true;
    int r;
    do r = vlse::vlse_wipe_free_space(mount_point, 4096, 0, settings);
    while (r == vlse::kRemovedLeftover);
    return r;
}

// A free-space wipe on a tmpfs fills it with temporary files, overwrites
// them, and leaves nothing behind; the volume's own files stay.
TEST(VlseFreeSpace, WipeLeavesNoTemporaryFile) {
    tmpfs_mount fs("4m");
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    write_file(fs.point() + "/kept.txt", "kept");
    auto res = run_vlse({"-f", "-z", "-b", "65536", fs.point()}, fs.folder().path());
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("shreda,0,1,1,65536,"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("shredf,0,1,1,65536,"), std::string::npos) << res.out;
    EXPECT_EQ(shell("find " + quote(fs.point()) + " -mindepth 1"), fs.point() + "/kept.txt\n");
    EXPECT_EQ(read_file(fs.point() + "/kept.txt"), "kept");
}

// The same with -c: many small files, each overwritten and removed.
TEST(VlseFreeSpace, ChunkedWipeLeavesNoTemporaryFile) {
    tmpfs_mount fs("9m");
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    auto res = run_vlse({"-f", "-c", "-s", fs.point()}, fs.folder().path());
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("shredf,1,1,1,4096,"), std::string::npos) << res.out;
    EXPECT_NE(res.out.find("shredf,2,1,1,4096,"), std::string::npos) << res.out;
    EXPECT_EQ(shell("find " + quote(fs.point()) + " -mindepth 1"), "");
}

// A leftover folder of an interrupted wipe goes first, then the wipe runs.
TEST(VlseFreeSpace, LeftoverIsRemovedFirst) {
    tmpfs_mount fs("2m");
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    ASSERT_EQ(::mkdir((fs.point() + "/" + kLeftover).c_str(), 0700), 0);
    write_file(fs.point() + "/" + kLeftover + "/0", std::string(10000, 'x'));
    auto res = run_vlse({"-f", "-z", fs.point()}, fs.folder().path());
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_NE(res.out.find("shredf,"), std::string::npos) << res.out;
    EXPECT_EQ(shell("find " + quote(fs.point()) + " -mindepth 1"), "");
}

// -C removes leftovers at both places of every local volume and exits 0;
// the process is shown a mount table that holds only the test's tmpfs.
TEST(VlseFreeSpace, CleanupRemovesLeftoversOnly) {
    tmpfs_mount fs("1m");
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    const std::string top = fs.point() + "/" + kLeftover, tmp = fs.point() + "/tmp/" + kLeftover;
    ASSERT_EQ(::mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((fs.point() + "/tmp").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(tmp.c_str(), 0700), 0);
    write_file(top + "/0", "a");
    write_file(tmp + "/1", "b");
    write_file(fs.point() + "/tmp/other", "other");
    struct stat st;
    ASSERT_EQ(::stat(fs.point().c_str(), &st), 0);
    const std::string mountinfo = fs.folder() / "mountinfo";
    write_file(mountinfo, "30 1 " + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)) + " / " +
                              fs.point() + " rw,relatime shared:1 - tmpfs tmpfs rw,size=1024k\n");
    volumes::scoped_sources sources({mountinfo, nullptr});
    char arg0[] = "vlse", arg1[] = "-C";
    char* argv[] = {arg0, arg1, nullptr};
    EXPECT_EQ(vlse_main(2, argv), 0);
    EXPECT_EQ(shell("find " + quote(fs.point()) + " -mindepth 1"), fs.point() + "/tmp\n" + fs.point() + "/tmp/other\n");
}

// A wipe stopped after its first pass removes its temporary files and ends
// as a wipe does, with 0: a stop is not a failure.
TEST(VlseFreeSpace, StoppedWipeEndsWithoutAnError) {
    tmpfs_mount fs("2m");
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    write_file(fs.point() + "/kept.txt", "kept");
    vlse::erase_settings settings;
    settings.fill = vlse::filler(vlse::fill_kind::seven_pass);
    settings.free_space = true;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    settings.out = out;
    int passes = 0;
    settings.after_pass = [&](int pass, int) {
        ++passes;
        if (pass == 1) vltool_stop_flag = 1;
    };
    vltool_stop_flag = 0;
    const int result = vlse::vlse_shred(fs.point(), settings, 65536);
    const bool stopped = vltool_stop_flag != 0;
    vltool_stop_flag = 0;
    std::fclose(out);
    EXPECT_TRUE(stopped);
    EXPECT_EQ(passes, 1) << "the stop came before the second pass";
    EXPECT_EQ(result, 0);
    EXPECT_EQ(shell("find " + quote(fs.point()) + " -mindepth 1"), fs.point() + "/kept.txt\n");
}

// The cleanup's look into "tmp/" of a volume follows no link there: a
// volume's "tmp" is anybody's to replace with a link to a folder elsewhere.
TEST(VlseFreeSpace, CleanupFollowsNoLinkedTmpFolder) {
    tmpfs_mount fs("1m");
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    const std::string elsewhere = fs.folder() / "elsewhere";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((elsewhere + "/" + kLeftover).c_str(), 0700), 0);
    write_file(elsewhere + "/" + kLeftover + "/precious", "precious");
    ASSERT_EQ(::symlink(elsewhere.c_str(), (fs.point() + "/tmp").c_str()), 0);
    EXPECT_EQ(clean_up(fs.point()), 0);
    EXPECT_EQ(read_file(elsewhere + "/" + kLeftover + "/precious"), "precious");
}

// What another user made under the folder's name, in the volume's root (a
// volume of theirs) or in its "tmp", is theirs: a folder with a file, or a
// link to a folder of root's. Root's clean-up leaves it as it is, and root's
// wipe neither empties nor follows it: the wipe refuses the name it cannot
// have (EEXIST), and a name in "tmp" is none of its business.
TEST(VlseFreeSpace, WhatAnotherUserMadeUnderTheFolderNameIsLeftAlone) {
    constexpr uid_t kUser = 65534;
    struct row {
        const char* name;
        bool in_tmp;
        bool link;
    };
    const row rows[] = {
        {"a folder in the volume's root", false, false},
        {"a link in the volume's root", false, true},
        {"a folder in tmp", true, false},
        {"a link in tmp", true, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tmpfs_mount fs("2m");
        if (!fs.mounted()) GTEST_SKIP() << fs.reason();
        ASSERT_EQ(::chown(fs.point().c_str(), kUser, kUser), 0);
        const std::string tmp = fs.point() + "/tmp";
        ASSERT_EQ(::mkdir(tmp.c_str(), 0777), 0);
        ASSERT_EQ(::chmod(tmp.c_str(), 01777), 0);
        const std::string victim = fs.folder() / "victim";
        ASSERT_EQ(::mkdir(victim.c_str(), 0700), 0);
        write_file(victim + "/precious", "root's");
        const std::string planted = (r.in_tmp ? tmp : fs.point()) + "/" + kLeftover;
        if (r.link) {
            ASSERT_EQ(::symlink(victim.c_str(), planted.c_str()), 0);
            ASSERT_EQ(::lchown(planted.c_str(), kUser, kUser), 0);
        } else {
            ASSERT_EQ(::mkdir(planted.c_str(), 0755), 0);
            write_file(planted + "/mine", "the user's");
            ASSERT_EQ(::chown((planted + "/mine").c_str(), kUser, kUser), 0);
            ASSERT_EQ(::chown(planted.c_str(), kUser, kUser), 0);
        }
        auto left_alone = [&] {
            struct stat st {};
            EXPECT_EQ(::lstat(planted.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, kUser);
            EXPECT_EQ(S_ISLNK(st.st_mode), r.link);
            if (!r.link) {
                EXPECT_EQ(read_file(planted + "/mine"), "the user's");
            }
            EXPECT_EQ(read_file(victim + "/precious"), "root's");
        };

        EXPECT_EQ(clean_up(fs.point()), 0);
        left_alone();

        auto res = run_vlse({"-f", "-z", fs.point()}, fs.folder().path());
        if (r.in_tmp) {
            EXPECT_EQ(res.status, 0) << res.out << res.err;
        } else {
            EXPECT_EQ(res.status, EEXIST) << res.out << res.err;
            EXPECT_NE(res.err.find("WARN,17,createtmpd"), std::string::npos) << res.err;
        }
        left_alone();
    }
}

// Runs `work` in a child process whose root is a tmpfs of 2 MiB of its own,
// in a mount namespace of its own, after `setup` (given the root's path as
// the test sees it) prepared it; the text the work answers, or "skip: ..."
// where the machine refuses.
std::string in_a_root_of_its_own(const std::function<bool(const std::string& root)>& setup,
                                 const std::function<std::string()>& work) {
    temp_folder top;
    const std::string root = top / "root";
    if (::mkdir(root.c_str(), 0755) != 0) return "fail: mkdir";
    int report[2];
    if (::pipe(report) != 0) return "fail: pipe";
    const pid_t child = ::fork();
    if (child < 0) return "fail: fork";
    if (child == 0) {
        ::close(report[0]);
        auto say = [&](const std::string& text) {
            (void)!::write(report[1], text.data(), text.size());
            ::_exit(0);
        };
        if (::unshare(CLONE_NEWNS) != 0) say(std::string("skip: unshare: ") + std::strerror(errno));
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=2m,mode=0755") != 0)
            say(std::string("skip: mount: ") + std::strerror(errno));
        if (!setup(root) || ::chroot(root.c_str()) != 0 || ::chdir("/") != 0)
            say(std::string("fail: setting up: ") + std::strerror(errno));
        say(work());
    }
    ::close(report[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    ::waitpid(child, nullptr, 0);
    return text;
}

// A free-space wipe of the root volume, as the process's user; its answer.
// `written` is given each file the wipe overwrote, after its pass.
int wipe_root_volume(const std::function<void(int fd)>& written = {}) {
    struct statfs sf;
    if (::statfs("/", &sf) != 0) return errno;
    std::FILE* records = std::tmpfile();
    if (records == nullptr) return errno;
    vlse::erase_settings settings;
    settings.fill = vlse::filler(vlse::fill_kind::zeros);
    settings.free_space = true;
    settings.fs_block_size = static_cast<std::uint32_t>(sf.f_bsize);
    settings.out = records;
    if (written) settings.after_pass = [&](int, int fd) { written(fd); };
    const std::uint64_t free = (::geteuid() == 0 ? sf.f_bfree : sf.f_bavail) * sf.f_bsize;
    int result;
    do result = vlse::vlse_wipe_free_space("/", 4096, free / 4096, settings);
    while (result == vlse::kRemovedLeftover);
    std::fclose(records);
    return result;
}

// Root's wipe of the root volume uses nothing a user made in /tmp, which is
// everybody's: neither a folder of the user's under the folder's name (whose
// files would be taken for a leftover's and removed) nor a link there. The
// root is a small file system, with /tmp a folder of it that everybody may
// write to.
TEST(VlseFreeSpace, RootsWipeOfTheRootVolumeUsesNothingAUserMadeInTmp) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and a root of its own";
    const std::string planted = "/tmp/" + kLeftover;
    for (const bool link : {false, true}) {
        SCOPED_TRACE(link ? "a link" : "a folder");
        const std::string text = in_a_root_of_its_own(
            [&](const std::string& root) {
                const std::string at = root + planted;
                bool made = ::mkdir((root + "/tmp").c_str(), 0777) == 0 && ::chmod((root + "/tmp").c_str(), 01777) == 0 &&
                            ::mkdir((root + "/victim").c_str(), 0700) == 0;
                write_file(root + "/victim/precious", "root's");
                if (link) return made && ::symlink("/victim", at.c_str()) == 0 && ::lchown(at.c_str(), 65534, 65534) == 0;
                made = made && ::mkdir(at.c_str(), 0755) == 0;
                write_file(at + "/mine", "the user's");
                return made && ::chown((at + "/mine").c_str(), 65534, 65534) == 0 && ::chown(at.c_str(), 65534, 65534) == 0;
            },
            [&] {
                std::string text = "result " + std::to_string(wipe_root_volume());
                struct stat st {};
                const bool kept = ::lstat(planted.c_str(), &st) == 0 && st.st_uid == 65534 && S_ISLNK(st.st_mode) == link;
                text += kept ? " planted kept" : " planted gone";
                if (!link) text += " mine " + read_file(planted + "/mine");
                text += " precious " + read_file("/victim/precious");
                text += ::lstat(("/" + kLeftover).c_str(), &st) == 0 ? " leftover" : " no leftover";
                return text;
            });
        if (text.rfind("skip: ", 0) == 0) GTEST_SKIP() << text;
        EXPECT_EQ(text, std::string("result 0 planted kept") + (link ? "" : " mine the user's") +
                            " precious root's no leftover");
    }
}

// Another user's wipe of the root volume, which may make its folder only in
// /tmp, refuses when /tmp is a file system of its own (memory, often)
// rather than fill that one and leave the root volume as it was.
TEST(VlseFreeSpace, AWipeOfTheRootVolumeFillsNoOtherFileSystem) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a mount namespace and a root of its own";
    const std::string text = in_a_root_of_its_own(
        [](const std::string& root) {
            const std::string tmp = root + "/tmp";
            return ::mkdir(tmp.c_str(), 0755) == 0 && ::mount("tmpfs", tmp.c_str(), "tmpfs", 0, "size=1m,mode=1777") == 0;
        },
        [] {
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0)
                return std::string("fail: setresuid");
            struct stat tmp {};
            ::stat("/tmp", &tmp);
            bool wrote_tmp = false;
            const int result = wipe_root_volume([&](int fd) {
                struct stat st {};
                if (::fstat(fd, &st) == 0 && st.st_dev == tmp.st_dev) wrote_tmp = true;
            });
            return "result " + std::to_string(result) + (wrote_tmp ? " wrote in /tmp" : "");
        });
    if (text.rfind("skip: ", 0) == 0) GTEST_SKIP() << text;
    EXPECT_EQ(text, "result " + std::to_string(EXDEV));
}

// A running wipe holds its temporary folder locked for its whole life: while
// it runs, another process cannot take the folder.
TEST(VlseFreeSpace, ARunningWipeHoldsItsFolderLocked) {
    tmpfs_mount fs("2m");
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    vlse::erase_settings settings;
    settings.fill = vlse::filler(vlse::fill_kind::zeros);
    settings.free_space = true;
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    settings.out = out;
    int lock_errors = -1;
    settings.after_pass = [&](int, int) {
        // Another open file description, as another process would have.
        int fd = ::open((fs.point() + "/" + kLeftover).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return;
        lock_errors = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        ::close(fd);
    };
    EXPECT_EQ(vlse::vlse_shred(fs.point(), settings, 65536), 0);
    std::fclose(out);
    EXPECT_EQ(lock_errors, EWOULDBLOCK);
    EXPECT_EQ(shell("find " + quote(fs.point()) + " -mindepth 1"), "");
}

// The folder of a wipe that still runs (held locked here, as the running wipe
// does) is no leftover: the clean-up passes it by and a second wipe of the
// volume refuses with EBUSY, both leaving its files. Once the lock is gone the
// clean-up removes it.
TEST(VlseFreeSpace, ALockedFolderBelongsToARunningWipe) {
    tmpfs_mount fs("2m");
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    const std::string folder = fs.point() + "/" + kLeftover;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    write_file(folder + "/0", "in use");
    int held = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

    EXPECT_EQ(clean_up(fs.point()), 0);
    EXPECT_EQ(read_file(folder + "/0"), "in use");

    auto res = run_vlse({"-f", "-z", fs.point()}, fs.folder().path());
    EXPECT_EQ(res.status, EBUSY) << res.out << res.err;
    EXPECT_NE(res.err.find("WARN,16,createtmpd"), std::string::npos) << res.err;
    EXPECT_EQ(read_file(folder + "/0"), "in use");

    ::close(held);
    EXPECT_EQ(clean_up(fs.point()), 0);
    EXPECT_EQ(shell("find " + quote(fs.point()) + " -mindepth 1"), "");
}

// Every byte of a temporary file carries the pattern once its pass is done,
// also when the free space is less than one write: such a file is written
// in one write of its own size. The file is read back through the
// descriptor the pass wrote.
TEST(VlseFreeSpace, EveryTemporaryByteIsOverwritten) {
    struct row {
        const char* name;
        std::uint32_t write_size;
    };
    const row rows[] = {
        {"writes smaller than the free space", 65536},
        {"one write larger than the free space", 4u << 20},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tmpfs_mount fs("1m");
        if (!fs.mounted()) GTEST_SKIP() << fs.reason();
        vlse::erase_settings settings;
        settings.fill = vlse::filler(vlse::fill_kind::user_pattern, 1, vlse::parse_user_pattern("A5"));
        settings.free_space = true;
        std::FILE* out = std::tmpfile();
        ASSERT_NE(out, nullptr);
        settings.out = out;
        std::string written;
        settings.after_pass = [&](int, int fd) { written = read_file("/proc/self/fd/" + std::to_string(fd)); };
        EXPECT_EQ(vlse::vlse_shred(fs.point(), settings, r.write_size), 0);
        std::fclose(out);
        // The wipe took most of the 1 MiB volume, and wrote all of it.
        EXPECT_GT(written.size(), 512u * 1024);
        EXPECT_EQ(written.find_first_not_of('\xA5'), std::string::npos) << written.size() << " bytes";
        EXPECT_EQ(shell("find " + quote(fs.point()) + " -mindepth 1"), "");
    }
}

// A folder or a file mounted inside an erased tree (a bind mount from the
// same volume, which has the tree's device number) belongs elsewhere: it is
// left alone as another volume is, its data stays, and the tree stays
// with it; the rest of the tree is erased.
TEST(VlseTree, MountsInsideAnErasedTreeStay) {
    temp_folder dir;
    const std::string elsewhere = dir / "elsewhere", lone = dir / "lone.txt", tree = dir / "tree";
    ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
    write_file(elsewhere + "/precious", "precious");
    write_file(lone, "lone");
    ASSERT_EQ(::mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((tree + "/folder").c_str(), 0755), 0);
    write_file(tree + "/file.txt", "");
    write_file(tree + "/erased.txt", "erased");
    if (::mount(elsewhere.c_str(), (tree + "/folder").c_str(), nullptr, MS_BIND, nullptr) != 0)
        GTEST_SKIP() << "cannot bind-mount: " << std::strerror(errno);
    if (::mount(lone.c_str(), (tree + "/file.txt").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        ::umount2((tree + "/folder").c_str(), MNT_DETACH);
        GTEST_SKIP() << "cannot bind-mount a file: " << std::strerror(errno);
    }
    auto res = run_vlse({"-z", tree}, dir.path());
    ::umount2((tree + "/folder").c_str(), MNT_DETACH);
    ::umount2((tree + "/file.txt").c_str(), MNT_DETACH);
    EXPECT_EQ(res.status, EXDEV) << res.out << res.err;
    EXPECT_EQ(read_file(elsewhere + "/precious"), "precious");
    EXPECT_EQ(read_file(lone), "lone");
    EXPECT_FALSE(exists(tree + "/erased.txt"));
    EXPECT_TRUE(exists(tree + "/folder"));
}

// A mount point is refused as a folder target, and its files stay.
TEST(VlseFreeSpace, MountPointIsRefused) {
    tmpfs_mount fs("1m");
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    write_file(fs.point() + "/a", "a");
    auto res = run_vlse({"-z", fs.point()}, fs.folder().path());
    EXPECT_EQ(res.status, EINVAL);
    EXPECT_NE(res.err.find("ERROR,22,Shred failed."), std::string::npos) << res.err;
    EXPECT_EQ(read_file(fs.point() + "/a"), "a");
}

// A write that fails is an error: a sparse file larger than its volume
// cannot be overwritten; the warning, a non-zero status, and the file stays.
TEST(VlseFreeSpace, FailedWriteIsAnError) {
    tmpfs_mount fs("1m");
    if (!fs.mounted()) GTEST_SKIP() << fs.reason();
    const std::string sparse = fs.point() + "/sparse";
    ASSERT_EQ(::truncate((write_file(sparse, ""), sparse).c_str(), 8 << 20), 0);
    auto res = run_vlse({"-z", "-b", "65536", sparse}, fs.folder().path());
    EXPECT_EQ(res.status, ENOSPC) << res.err;
    EXPECT_NE(res.err.find("WARN,28,shred\n"), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("ERROR,28,Shred failed."), std::string::npos) << res.err;
    EXPECT_TRUE(exists(sparse));
}

// A free-space wipe of an ext2 image: the bytes of a removed file are gone
// from the image afterwards (grep over the image is the oracle).
TEST(VlseFreeSpace, RemovedFileIsGoneFromTheImage) {
    temp_folder dir;
    const std::string image = dir / "fs.img", mnt = dir / "mnt";
    if (shell("command -v mkfs.ext2").empty()) GTEST_SKIP() << "mkfs.ext2 is not installed";
    shell("truncate -s 8M " + quote(image) + " && mkfs.ext2 -q -F " + quote(image) + " 2>&1");
    ::mkdir(mnt.c_str(), 0755);
    std::string out = shell("mount -o loop " + quote(image) + " " + quote(mnt) + " 2>&1 && echo mounted");
    if (out.find("mounted") == std::string::npos) GTEST_SKIP() << "cannot loop-mount an image: " << out;
    std::string secret;
    for (int i = 0; i < 20000; ++i) secret += "VLSE-SECRET-MARKER";
    write_file(mnt + "/secret", secret);
    shell("sync; rm " + quote(mnt + "/secret") + "; sync");
    // Removing the file left its bytes in the image.
    EXPECT_NE(shell("grep -c VLSE-SECRET-MARKER " + quote(image)), "0\n");
    auto res = run_vlse({"-f", "-z", "-b", "65536", mnt}, dir.path());
    shell("umount " + quote(mnt));
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(shell("grep -c VLSE-SECRET-MARKER " + quote(image)), "0\n");
}

// A loop device erased whole: every byte of its backing file is the
// pattern (cmp against a file the shell makes), and it is not removed; a
// device smaller than one write is written in one write of its own size.
TEST(VlseDevice, LoopDeviceIsOverwritten) {
    struct row {
        const char* name;
        unsigned bytes;
        const char* write_size;
    };
    const row rows[] = {
        {"many writes", 1048576, "65536"},
        {"device smaller than one write", 524288, "1048576"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        temp_folder dir;
        const std::string image = dir / "disk.img", size = std::to_string(r.bytes);
        shell("head -c " + size + " /dev/urandom > " + quote(image));
        std::string dev = shell("losetup --find --show " + quote(image) + " 2>/dev/null");
        if (dev.empty()) GTEST_SKIP() << "cannot attach a loop device";
        dev.pop_back();
        auto res = run_vlse({"-u", "A5", "-b", r.write_size, dev}, dir.path());
        shell("losetup -d " + quote(dev));
        EXPECT_EQ(res.status, 0) << res.err;
        EXPECT_NE(res.out.find("DEBUG, block device counts: " + std::to_string(r.bytes / 512) + " blocks @ 512 bytes = " +
                               size + " total bytes\n"),
                  std::string::npos) << res.out;
        shell("head -c " + size + " /dev/zero | tr '\\000' '\\245' > " + quote(dir / "expected"));
        EXPECT_EQ(shell("cmp " + quote(image) + " " + quote(dir / "expected") + " && echo same"), "same\n");
    }
}

// A write that fails inside a call that carries many units, or among
// several writes in flight: the units before the failing one are
// overwritten, it keeps its data, the warning names the write, no pass is
// completed, and the file stays. The faulty disk is a regular file, written
// through the page cache in calls of many units; a loop device over it is a
// device, written uncached with several writes in flight, whose failure
// arrives after writes behind it were issued.
//
// There every unit from the failing one to the end fails: the loop driver
// ends a request that its backing file took only in part as a success, so
// a single failing unit in the middle of one of its requests would be lost
// below the tool, unseen by any writer.
TEST(VlseDevice, FailedUnitInsideALargeWriteStopsAtThatUnit) {
    struct row {
        const char* name;
        unsigned units;        // of 4,096 bytes
        unsigned failing;      // the first unit whose writes always fail
        bool through_loop;     // erase a loop device over the faulty disk;
                               // the units after `failing` fail as well
    };
    const row rows[] = {
        {"one write call", 768, 300, false},
        // 8 MiB per call: the failing unit is in the third of five calls.
        {"calls of many units", 10240, 5000, false},
        // The same on a device: the failing unit is in the third of five
        // writes, with the fourth in flight behind it.
        {"device, writes in flight", 10240, 5000, true},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        temp_folder dir;
        const std::string image = dir / "image";
        shell("dd if=/dev/urandom of=" + quote(image) + " bs=4096 count=" + std::to_string(r.units) +
              " status=none && cp " + quote(image) + " " + quote(dir / "original"));
        std::string why;
        auto disk = FaultyDevice::start(image, why);
        if (!disk) GTEST_SKIP() << why;
        const unsigned failing_units = r.through_loop ? r.units - r.failing : 1;
        ASSERT_TRUE(disk->command("failwrite " + std::to_string(r.failing * 4096ull) + " " +
                                  std::to_string(failing_units * 4096ull)));
        std::unique_ptr<velmora_test::loop_device> loop;
        if (r.through_loop) {
            loop = velmora_test::loop_device::attach(disk->disk_path(), why);
            if (!loop) GTEST_SKIP() << why;
        }
        auto res = run_vlse({"-z", "-b", "4096", loop ? loop->device() : disk->disk_path()}, dir.path());
        EXPECT_NE(res.err.find("WARN,5,shred"), std::string::npos) << res.err;
        EXPECT_NE(res.out.find("shred,0,1,1,4096,"), std::string::npos) << res.out;
        EXPECT_EQ(res.out.find("sync,"), std::string::npos) << res.out;
        EXPECT_EQ(res.status, EIO) << res.err;
        // The loop device holds the disk open: it goes first.
        loop.reset();
        disk.reset();
        // Oracle: the original with the units before the failing one zeroed
        // by dd, compared by cmp up to and with the failing unit, which keeps
        // its data. Units after it may have been written by writes that
        // were in flight: the passes end, more is never less erased.
        shell("cp " + quote(dir / "original") + " " + quote(dir / "expected") + " && dd if=/dev/zero of=" +
              quote(dir / "expected") + " bs=4096 count=" + std::to_string(r.failing) + " conv=notrunc status=none");
        EXPECT_EQ(shell("cmp -n " + std::to_string((r.failing + 1) * 4096ull) + " " + quote(image) + " " +
                        quote(dir / "expected") + " && echo same"),
                  "same\n");
    }
}

}  // namespace
