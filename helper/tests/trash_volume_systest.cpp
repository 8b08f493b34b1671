// The Trash of a bundle on another volume, and of a bundle on the root file
// system while the home lies elsewhere: needs root to mount small tmpfs
// volumes.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>

#include "helper/tests/helper_test_support.h"
#include "appframework/trash.h"
#include "testing/run_as_user.h"

namespace {

using namespace vurid_test;

using velmora_test::kNobody;

// A tmpfs mounted for one test.
class TmpfsMount {
public:
    // Mounts at once, creating the mount point first; a failure does not throw, so a test has to
    // ask mounted() before it uses the volume.
    explicit TmpfsMount(const std::string& at) : at_(at)
    {
        std::filesystem::create_directories(at);
        mounted_ = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=8m,mode=0755") == 0;
        // Read straight after mount(), before another call can change errno. It has a meaning only
        // when mounted_ is false, as a successful call need not reset errno.
        error_ = errno;
    }
    ~TmpfsMount()
    {
        // A lazy unmount works even while something still holds the volume open. The mount is a
        // local of the test body, so it goes before the fixture's scratch member does.
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    std::string why() const { return std::strerror(error_); }

private:
    std::string at_;
    bool mounted_ = false;
    int error_ = 0;
};

// findmnt's mount point for a path: the oracle for "which volume".
std::string mountPointOf(const std::string& path)
{
    std::string out;
    // findmnt ends its answer with a newline, which is cut below so that the result compares equal
    // to a plain path.
    runCommand({"findmnt", "-n", "-o", "TARGET", "--target", path}, &out);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Mode, owner, group and type in one string with stat's newline kept, so that one comparison
// covers them all.
std::string statLine(const std::string& path)
{
    std::string out;
    runCommand({"stat", "-c", "%a %u %g %F", path}, &out);
    return out;
}

class TrashVolumeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the tests may rely on being
        // root.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "mounting a test volume needs root";
        }
        user = KTConsoleUser{kNobody, kNobody, scratch / "home"};
        std::filesystem::create_directories(user.home);
        // The test runs as root, so the new folder is root's until it is handed to the user whose
        // home it plays.
        ASSERT_EQ(::chown(user.home.c_str(), kNobody, kNobody), 0);
    }

    void makeBundle(const std::string& path)
    {
        writeFile(path + "/Contents/Info.plist", "<plist/>");
        writeFile(path + "/Contents/MacOS/Velmora", "#!/bin/sh\n", 0755);
    }

    Scratch scratch;
    KTConsoleUser user;
    const std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

TEST_F(TrashVolumeTest, ABundleOnAnotherVolumeGoesToThatVolumesTrash)
{
    const std::string volume = scratch / "volume";
    TmpfsMount mount(volume);
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << mount.why();
    // Proves that the volume is a mount of its own; otherwise the expectations below would say
    // nothing about another volume.
    ASSERT_EQ(mountPointOf(volume + "/."), volume);
    const std::string bundle = volume + "/Apps/Velmora.app";
    makeBundle(bundle);

    const auto result = KTMoveToTrash(bundle, user, now);
    ASSERT_EQ(result.outcome, KTTrashOutcome::moved);
    const std::string trash = volume + "/.Trash-" + std::to_string(kNobody);
    EXPECT_EQ(result.destination, trash + "/files/Velmora.app");
    // The ids are kNobody's written out: the folders must be the user's and closed to others,
    // although root does the moving.
    EXPECT_EQ(statLine(trash), "700 65534 65534 directory\n");
    EXPECT_EQ(statLine(trash + "/files"), "700 65534 65534 directory\n");
    EXPECT_TRUE(exists(trash + "/files/Velmora.app/Contents/MacOS/Velmora"));
    EXPECT_TRUE(exists(trash + "/info/Velmora.app.trashinfo"));
    EXPECT_FALSE(exists(bundle));
    EXPECT_FALSE(exists(user.home + "/.local")) << "the home's Trash is not used";
}

TEST_F(TrashVolumeTest, AVolumeTrashOfAnotherOwnerIsNotUsed)
{
    const std::string volume = scratch / "volume";
    TmpfsMount mount(volume);
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << mount.why();
    const std::string bundle = volume + "/Velmora.app";
    makeBundle(bundle);
    const std::string trash = volume + "/.Trash-" + std::to_string(kNobody);
    std::filesystem::create_directories(trash + "/files"); // root's, not the user's

    EXPECT_EQ(KTMoveToTrash(bundle, user, now).outcome, KTTrashOutcome::trashUnusable);
    EXPECT_TRUE(exists(bundle));
    // Nothing may be left behind in the refused Trash, not even a part of the bundle.
    EXPECT_TRUE(std::filesystem::is_empty(trash + "/files"));
}

TEST_F(TrashVolumeTest, ABundleOnTheRootFileSystemWithTheHomeElsewhereStays)
{
    if (mountPointOf(scratch.path()) != "/") {
        GTEST_SKIP() << "the scratch folder is not on the root file system";
    }
    const std::string homeVolume = scratch / "homevol";
    TmpfsMount mount(homeVolume);
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << mount.why();
    // Replaces the home from SetUp, so the new folder needs its own chown.
    user.home = homeVolume + "/nobody";
    std::filesystem::create_directories(user.home);
    ASSERT_EQ(::chown(user.home.c_str(), kNobody, kNobody), 0);
    const std::string bundle = scratch / "Velmora.app";
    makeBundle(bundle);

    EXPECT_EQ(KTMoveToTrash(bundle, user, now).outcome, KTTrashOutcome::noTrash);
    EXPECT_TRUE(exists(bundle));
    // Refusing must not leave a new Trash behind, neither in the home nor at the top of the root
    // file system.
    EXPECT_FALSE(exists(user.home + "/.local"));
    EXPECT_FALSE(exists("/.Trash-" + std::to_string(kNobody)));
}

TEST_F(TrashVolumeTest, AHomeOnTheBundlesVolumeTakesTheBundle)
{
    const std::string volume = scratch / "volume";
    TmpfsMount mount(volume);
    if (!mount.mounted()) GTEST_SKIP() << "cannot mount a tmpfs: " << mount.why();
    // Home and bundle now share one tmpfs, so both the home's Trash and a .Trash-65534 at the
    // volume's top would be on the right volume; the home's must win.
    user.home = volume + "/home";
    std::filesystem::create_directories(user.home);
    ASSERT_EQ(::chown(user.home.c_str(), kNobody, kNobody), 0);
    const std::string bundle = volume + "/Velmora.app";
    makeBundle(bundle);

    const auto result = KTMoveToTrash(bundle, user, now);
    ASSERT_EQ(result.outcome, KTTrashOutcome::moved);
    EXPECT_EQ(result.destination, user.home + "/.local/share/Trash/files/Velmora.app");
    EXPECT_FALSE(exists(volume + "/.Trash-" + std::to_string(kNobody)));
}

} // namespace
