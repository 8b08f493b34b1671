#include "tasks/operations/scan_paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/volumes/mount_table.h"
#include "tasks/operations/malware_engine.h"
#include "tasks/operations/tests/support/malware_fixtures.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

namespace av = KT::AntiVirus;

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

// The running system's volume on this machine: whatever its areas are, it
// covers the home folder once, never the kernel's folders, and the
// removable media of its provider only when asked (a mounted disk image
// and an internal data disk are no removable media).
TEST_F(ScanPathsTest, RunningSystemCoversTheHomeFolderAndRemovableMediaWhenAsked)
{
    auto table = KTMediaTable::create();
    const auto mount = [](const std::shared_ptr<KTMedia>& m, const std::string& where) {
        KTMediaMountRecord record;
        record.fsTypeName = "ext4";
        record.mountPoint = where;
        m->setIsMounted(record);
        return m;
    };
    const auto system = mount(media_test::makeMedia("velmoratest8", table), "/");
    const auto ejectable = [](KTMediaFields& f) { f.set(KTMediaFlag::ejectable, true); };
    mount(media_test::makeMedia("velmoratest9", table, ejectable), dir.file("card"));
    auto image = media_test::makeMedia("velmoratest10", table, ejectable);
    image->setIOTransport(kKTMediaTransportTypeVirtual | kKTMediaTransportBusDiskImage);
    mount(image, dir.file("image"));
    mount(media_test::makeMedia("velmoratest11", table), dir.file("data"));

    for (const char* folder : {"card", "image", "data"}) std::filesystem::create_directory(dir.file(folder));
    KTMedia::setHomeFolderDevice(deviceOf("/"));
    const auto home = VLHomeAndSharedFolders();
    ASSERT_FALSE(home.empty());
    VLScanPathOptions withCards;
    withCards.removableMedia = true;
    const auto plain = VLCopySetScanPathsForMedia(*system);
    const auto cards = VLCopySetScanPathsForMedia(*system, withCards);
    ASSERT_FALSE(plain.empty());
    for (const auto* paths : {&plain, &cards}) {
        std::vector<std::string> unique = sorted(*paths);
        EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end()) << "a folder is listed twice";
        for (const auto& p : *paths) {
            EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(p))) << p;
            for (const char* kernel : {"/proc", "/sys", "/dev", "/run"})
                EXPECT_FALSE(volumes::path_has_prefix(p, kernel)) << p;
        }
        // The home folder lies in a listed folder (it is listed itself only
        // when no area holds it).
        if (std::filesystem::exists(home[0])) {
            EXPECT_TRUE(std::any_of(paths->begin(), paths->end(),
                                    [&](const std::string& p) { return volumes::path_has_prefix(home[0], p); }))
                << home[0];
        }
        for (const char* other : {"image", "data"})
            EXPECT_EQ(std::count(paths->begin(), paths->end(), dir.file(other)), 0) << other;
    }
    EXPECT_EQ(std::count(plain.begin(), plain.end(), dir.file("card")), 0);
    EXPECT_EQ(std::count(cards.begin(), cards.end(), dir.file("card")), 1);
}

// The running system's volume on a tree of our own: a root folder with the
// system and user areas and the kernel's folders, a signature planted in
// several places, scanned by clamscan with a database of its signature.
// What clamscan reports is what the scan read.
struct SystemTreeLayout {
    const char* what;
    // var/tmp, opt, run, srv/data, media/card and mnt/backup are file
    // systems of their own (tmpfs, in a mount namespace of the test's own).
    bool mounts;
};

void PrintTo(const SystemTreeLayout& layout, std::ostream* out) { *out << layout.what; }

class SystemVolumeScan : public ::testing::TestWithParam<SystemTreeLayout> {
protected:
    // Everything mounted below the tree goes before the scratch folder is
    // removed, deepest first.
    struct Unmounter {
        std::vector<std::string> points;
        ~Unmounter()
        {
            for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
        }
    };

    std::string mountTmpfs(const std::string& where)
    {
        std::filesystem::create_directories(where);
        if (::mount("tmpfs", where.c_str(), "tmpfs", 0, "size=4m") != 0) return std::strerror(errno);
        unmounter.points.push_back(where);
        return {};
    }

    // The files clamscan reported as infected and as clean, and every path
    // it named in any record.
    struct Scan {
        std::vector<std::string> infected, clean, named;
        int completion = -99;
    };
    Scan scan(const std::vector<std::string>& paths)
    {
        Scan out;
        vltest::Collector<av::scan_result> got;
        std::vector<kestrune::filesystem::v1::path> targets;
        for (const auto& p : paths) targets.emplace_back(kestrune::u8string(p));
        av::make_scan_task(fx.config(), [&](const av::scan_result& r) { return got.add(r); }, std::move(targets));
        EXPECT_TRUE(got.waitDone(std::chrono::seconds(120)));
        for (const auto& r : got.records()) {
            const std::string path = r.path.c_str();
            if (path.empty()) continue;
            out.named.push_back(path);
            if (!r.infections.empty()) out.infected.push_back(path);
            else if (r.succeeded()) out.clean.push_back(path);
        }
        std::sort(out.infected.begin(), out.infected.end());
        std::sort(out.clean.begin(), out.clean.end());
        out.completion = got.completion();
        return out;
    }

    vltest::MalwareFixture fx;
    velmora_test::ScratchDir dir{"systemscan", {.resolveLinks = true}};
    std::string root = dir.file("root");
    Unmounter unmounter;
};

TEST_P(SystemVolumeScan, FindsTheSignaturesInTheSystemAreasAndReadsNothingOfTheKernelsFolders)
{
    const SystemTreeLayout layout = GetParam();
    for (const char* tool : {"/usr/bin/clamscan", "/usr/bin/sigtool"})
        if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed (scripts/install-deps installs clamav)";
    // The database: the signature of the test file, made by sigtool from it.
    ASSERT_TRUE(vltest::exists(fx.db + "/eicar.hdb"));
    const auto probe = velmora_test::run_command(fx.dir, "clamscan --no-summary -d '" + fx.db + "' '" + fx.eicar + "'");
    if (probe.status == 2) GTEST_SKIP() << "clamscan cannot load a database here: " << probe.out << probe.err;
    ASSERT_EQ(probe.status, 1) << "clamscan does not find the test file with its own signature: " << probe.out;

    if (layout.mounts) {
        // The scan runs on worker threads, which must see the test's mounts:
        // the namespace is entered while the process has one thread.
        const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator());
        if (threads != 1) GTEST_SKIP() << "a mount namespace needs a process of one thread (run each test alone)";
        std::string why;
        if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
        for (const char* place : {"var/tmp", "opt", "run", "srv/data", "media/card", "mnt/backup"})
            if (const std::string error = mountTmpfs(root + "/" + place); !error.empty())
                GTEST_SKIP() << "cannot mount a tmpfs: " << error;
        // findmnt agrees that /var/tmp is a file system of its own, below
        // the one of var.
        const auto found = velmora_test::run_command(dir, "findmnt -n -o FSTYPE -M '" + root + "/var/tmp'");
        ASSERT_EQ(found.out, "tmpfs\n") << found.err;
    }

    const std::string eicar = vltest::eicarText();
    const auto plant = [&](const std::string& relative, const std::string& bytes) {
        velmora_test::writeFile(root + "/" + relative, bytes);
        return root + "/" + relative;
    };
    // In the areas.
    const std::vector<std::string> planted = {plant("var/tmp/dropped.com", eicar),
                                              plant("opt/vendor/bin/helper.com", eicar)};
    const std::string inRootsHome = plant("root/.cache/x.com", eicar);
    const std::string onTheCard = plant("media/card/autorun.com", eicar);
    const std::string onTheDataDisk = plant("srv/data/upload.com", eicar);
    std::vector<std::string> cleanInAreas = {plant("usr/bin/tool", "#!/bin/sh\n"), plant("etc/hostname", "box\n"),
                                             plant("var/log/syslog", "a line\n"), plant("tmp/notes", "notes\n"),
                                             plant("home/jane/letter.txt", "Dear\n")};
    // Outside them: the kernel's and the runtime's folders, another
    // volume's mount point and the top of the tree.
    const std::vector<std::string> never = {"proc", "sys", "dev", "run", "mnt", "lost+found"};
    for (const auto& folder : never) {
        plant(folder + "/1/found.com", eicar);
        plant(folder + "/clean.txt", "quiet\n");
    }
    plant("top.com", eicar);

    std::error_code ec;
    const auto mounts = volumes::mount_table::read(volumes::default_mountinfo, ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::vector<std::string> removable = {root + "/media/card"};
    for (const bool withRemovable : {false, true}) {
        SCOPED_TRACE(std::string(layout.what) + (withRemovable ? ", with removable media" : ""));
        const auto paths = VLSystemVolumeScanPaths(root, mounts, removable, withRemovable);
        const Scan s = scan(paths);
        EXPECT_EQ(s.completion, 0);

        std::vector<std::string> want = planted;
        want.push_back(onTheDataDisk);
        if (::geteuid() == 0) want.push_back(inRootsHome);
        if (withRemovable) want.push_back(onTheCard);
        std::sort(want.begin(), want.end());
        EXPECT_EQ(s.infected, want);
        for (const auto& file : cleanInAreas)
            EXPECT_TRUE(std::binary_search(s.clean.begin(), s.clean.end(), file)) << file << " was not scanned";
        for (const auto& path : s.named) {
            EXPECT_NE(path, root + "/top.com");
            for (const auto& folder : never)
                EXPECT_FALSE(volumes::path_has_prefix(path, root + "/" + folder)) << path << " was read";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SystemVolumeScan,
                         ::testing::Values(SystemTreeLayout{"one file system", false},
                                           SystemTreeLayout{"areas on file systems of their own", true}),
                         [](const auto& info) { return info.param.mounts ? "Mounts" : "Folders"; });

} // namespace
