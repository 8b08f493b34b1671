#include "tasks/operations/scan_paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

class ScanPathsTest : public ::testing::Test {
protected:
    media_test::NoHomeOrApplicationVolume noHomeOrApplication;
    std::shared_ptr<KTMedia> mountedAt(const std::string& where)
    {
        auto m = KTMedia::initWithDeviceName("velmoratest8", {});
        KTMediaMountRecord record;
        record.fsTypeName = "ext4";
        record.mountPoint = where;
        m->setIsMounted(record);
        return m;
    }
    static std::uint64_t deviceOf(const std::string& path)
    {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
        return st.st_dev;
    }
    static std::vector<std::string> sorted(std::vector<std::string> v)
    {
        std::sort(v.begin(), v.end());
        return v;
    }
    velmora_test::ScratchDir dir{"scanpaths"};
};

TEST_F(ScanPathsTest, HomeAndSharedComeFromThePasswordDatabase)
{
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    const std::filesystem::path home(pw->pw_dir);
    EXPECT_EQ(VLHomeAndSharedFolders(),
              (std::vector<std::string>{home.string(), (home.parent_path() / "Shared").string()}));
}

TEST_F(ScanPathsTest, AnyOtherVolumeIsScannedFromItsMountPoint)
{
    EXPECT_EQ(VLCopySetScanPathsForMedia(*mountedAt(dir.path())), std::vector<std::string>{dir.path()});
    auto unmounted = KTMedia::initWithDeviceName("velmoratest7", {});
    EXPECT_TRUE(VLCopySetScanPathsForMedia(*unmounted).empty());
}

TEST_F(ScanPathsTest, TimeMachineVolumeGivesItsTopLevelItemsButTheBackups)
{
    velmora_test::writeFile(dir.file("Backups.backupdb/host/latest"), "x");
    EXPECT_TRUE(VLCopySetScanPathsForMedia(*mountedAt(dir.path())).empty());
    velmora_test::writeFile(dir.file("notes.txt"), "x");
    velmora_test::writeFile(dir.file("Projects/a.c"), "x");
    EXPECT_EQ(sorted(VLCopySetScanPathsForMedia(*mountedAt(dir.path()))),
              (std::vector<std::string>{dir.file("Projects"), dir.file("notes.txt")}));
}

TEST_F(ScanPathsTest, HomeVolumeGivesTheHomeAndSharedFoldersThatExist)
{
    velmora_test::writeFile(dir.file("Backups.backupdb/host/latest"), "x");
    const auto volume = mountedAt(dir.path());
    const auto home = VLHomeAndSharedFolders();
    ASSERT_FALSE(home.empty());
    KTMedia::setHomeFolderDevice(deviceOf(dir.path()));
    std::vector<std::string> present;
    for (const auto& p : home)
        if (std::filesystem::exists(std::filesystem::symlink_status(p))) present.push_back(p);
    // The home rule comes before the Time Machine rule.
    EXPECT_EQ(VLCopySetScanPathsForMedia(*volume), present);
}

TEST_F(ScanPathsTest, RunningSystemGivesItsSystemFoldersThatExist)
{
    const auto root = mountedAt("/");
    std::vector<std::string> system;
    for (const char* p : {"/private/tmp", "/private/var", "/Applications", "/Library"})
        if (std::filesystem::exists(std::filesystem::symlink_status(p))) system.push_back(p);
    EXPECT_EQ(VLCopySetScanPathsForMedia(*root), system);
    KTMedia::setHomeFolderDevice(deviceOf("/"));
    auto withHome = system;
    for (const auto& p : VLHomeAndSharedFolders())
        if (std::filesystem::exists(std::filesystem::symlink_status(p))) withHome.push_back(p);
    EXPECT_EQ(VLCopySetScanPathsForMedia(*root), withHome);
}

} // namespace
