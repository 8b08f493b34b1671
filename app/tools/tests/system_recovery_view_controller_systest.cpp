// The Ignivane page runs its job through velmorad's test build on loop
// devices that the process's disk model watches: a small system tree on an
// ext4 volume stands in for the running system (the job copies the source
// volume it is given), and the real disk tool, vlscan and vlfsclone do the
// work. A new drive gets the Linux layout (sgdisk, blkid), clean file
// systems (e2fsck, fsck.vfat), the tree and the suite's marker; the page
// shows progress, ends without an error and lets the user choose again. An
// Ignivane root beside another volume is updated in place: the same file
// system, the other volume untouched.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/clone/copy_task.h"
#include "app/clone/tests/support/copy_tools_fixture.h"
#include "app/ignivane/recovery_task.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/tools/system_recovery_view_controller.h"
#include "app/tools/tests/support/ignivane_fixtures.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "clone/setup/recovery_setup.h"
#include "daemon/server/tests/support/daemon_disk_model.h"
#include "daemon/server/tests/support/disk_init_tools.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/notification_center.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "uikit/progress_view.h"

namespace ignivane_page_sys {

using namespace velmorad_test;

// A loop device is no USB drive: the page offers the test's target only,
// and decides everything else as it does for every drive.
class LoopTargetPage : public VLSystemRecoveryViewController {
public:
    bool chooserShouldDisplayMedia(VLMediaChooserViewController&, const KTMediaRef& m) override
    {
        return m && m == offered;
    }
    KTMediaRef offered;
};

// Every confirmation asked, answered with OK.
class Confirming : public VLConfirmPresenter {
public:
    std::vector<std::string> okTitles;
    void beginSheet(const VLConfirmOperationController& panel, std::function<void(long)> answered) override
    {
        okTitles.push_back(panel.okButtonTitle());
        answered(VLConfirmOperationController::kOKButtonTag);
    }
    long runModal(const VLConfirmOperationController& panel) override
    {
        okTitles.push_back(panel.okButtonTitle());
        return VLConfirmOperationController::kOKButtonTag;
    }
};

// Alerts answered with the button that carries on with the page.
class CarryingOn : public ns::AlertPresenter {
public:
    long runModal(const ns::Alert& alert) override
    {
        const auto titles = alert.buttonTitles();
        for (std::size_t i = 0; i < titles.size(); ++i)
            if (titles[i] == "Continue (Ignivane)" || titles[i] == "Continue")
                return ns::kAlertFirstButtonReturn + static_cast<long>(i);
        return ns::kAlertFirstButtonReturn + static_cast<long>(titles.size()) - 1;
    }
    void beginSheet(const ns::Alert& alert, QWidget*, std::function<void(long)> completion) override
    {
        const long a = runModal(alert);
        if (completion) completion(a);
    }
};

class IgnivanePageOnADevice : public clone_test::CopyToolsTest {
protected:
    void SetUp() override
    {
        std::string why;
        if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
        CopyToolsTest::SetUp();
        if (IsSkipped()) return;
        velmora_test::testApplication();
        installDiskInitTools(dir_.file("tools/"));
        velmora_test::writeFile(dir_.file("tools/vlscan"), velmora_test::readFile(VLSCAN_PROGRAM), 0755);
        char pattern[] = "/run/velmora-ignivane-XXXXXX";
        ASSERT_TRUE(::mkdtemp(pattern));
        mediaRoot_ = pattern;
        ASSERT_EQ(::chmod(mediaRoot_.c_str(), 0755), 0);
        extraDaemonArgs_ = {"--media-root", mediaRoot_};
        // The model tells file systems by this build's probe.
        previousProbe_ = KTMedia::probeToolPath();
        KTMedia::setProbeToolPath(VLPROBE_PROGRAM);
        model_ = std::make_unique<DaemonDiskModel>(mediaRoot_);
        startDaemon();
        ASSERT_TRUE(connectProxy());
        std::error_code ec;
        controller_ = model_->start(ec);
        ASSERT_TRUE(controller_) << ec.message();

        ::mkdir(dir_.file("defaults").c_str(), 0700);
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.ignivanepage", dir_.file("defaults"));
        VLTask::setPersistenceDefaults(defaults_);
        toolpage_test::defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        toolpage_test::defaults()->removeObjectForKey("DoNotConfirmOperations");
        previousAlerts_ = ns::setAlertPresenter(alerts_);
        previousConfirm_ = VLConfirmOperationController::setPresenter(confirmations_);
        ignivane_test::writeApplicationBundle(dir_.file("Velmora.app"), "2.0");
        app_ = ns::Bundle::bundleWithPath(dir_.file("Velmora.app"));
        VLCopyTask::setRecoverySourceForTests(dir_.file("Velmora.app"));
        VLRecoveryTask::setResourceBundle(app_);
    }
    void TearDown() override
    {
        page_.reset();
        source_.reset();
        VLRecoveryTask::setResourceBundle(nullptr);
        VLCopyTask::setRecoverySourceForTests("");
        if (previousConfirm_ || confirmations_) VLConfirmOperationController::setPresenter(previousConfirm_);
        if (previousAlerts_ || alerts_) ns::setAlertPresenter(previousAlerts_);
        VLTask::setPersistenceDefaults(nullptr);
        model_.reset();
        unmountLoops(loops_);
        controller_.reset();
        if (!previousProbe_.empty()) KTMedia::setProbeToolPath(previousProbe_);
        loops_.clear();
        CopyToolsTest::TearDown();
        if (!mediaRoot_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(mediaRoot_, ec);
        }
    }

    static std::string sh(const std::string& command)
    {
        return velmora_test::trimmed(velmora_test::command_output(command + " 2>&1"));
    }
    static std::string tag(const std::string& name, const std::string& node)
    {
        return sh("blkid -p -o value -s " + name + " " + node);
    }

    // A partitioned loop device over a sparse image of size MiB, its table
    // written by sgdisk's arguments (none: blank); null with the reason.
    velmora_test::loop_device* drive(const std::string& name, int mib, const std::string& sgdisk, std::string& why)
    {
        const std::string image = dir_.file(name + ".img");
        velmora_test::writeFile(image, "");
        if (::truncate(image.c_str(), static_cast<off_t>(mib) << 20) != 0) {
            why = "cannot size the image";
            return nullptr;
        }
        if (!sgdisk.empty() && std::system(("sgdisk " + sgdisk + " '" + image + "' >/dev/null").c_str()) != 0) {
            why = "no sgdisk";
            return nullptr;
        }
        auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
        if (!loop || (!sgdisk.empty() && !loop->show_partitions(why))) return nullptr;
        loops_.push_back(std::move(loop));
        return loops_.back().get();
    }
    // The model's media of name once it has appeared probed (a volume:
    // with its file system).
    std::shared_ptr<KTMedia> modelMedia(const std::string& name, bool volume)
    {
        std::shared_ptr<KTMedia> found;
        runUntil(
            [&] {
                found = controller_->mediaWithBSDName(name);
                return found && found->size() > 0 && (!volume || (found->parent() && found->hasFileSystem()));
            },
            20000ms);
        if (!found || found->size() == 0) ADD_FAILURE() << "the disk model did not show " << name;
        return found;
    }
    // Mounts volume the way the application does; false when it did not.
    bool mount(const std::shared_ptr<KTMedia>& volume)
    {
        auto task = VLMountTask::taskWithMedia(volume);
        task->run();
        if (!runUntil([&] { return !task->running(); }, 30000ms) || task->hasError()) {
            ADD_FAILURE() << "mount: " << task->lastErrorInfo();
            return false;
        }
        return runUntil([&] { return !volume->mountPoint().empty(); }, 20000ms);
    }
    // The running system's stand-in: an ext4 volume holding a small Linux
    // tree, mounted and taken for the started system; null on failure.
    std::shared_ptr<KTMedia> sourceSystem(std::string& why)
    {
        auto* loop = drive("source", 48, "-n1:2048:0 -t1:8300", why);
        if (!loop) return nullptr;
        const std::string part = loop->partition_names().at(0);
        if (std::system(("mkfs.ext4 -q -F -L System /dev/" + part + " >/dev/null 2>&1").c_str()) != 0) {
            why = "no mkfs.ext4";
            return nullptr;
        }
        auto volume = modelMedia(part, true);
        if (!volume || !mount(volume)) return nullptr;
        const std::string root = volume->mountPoint();
        velmora_test::writeFile(root + "/etc/os-release",
                                "PRETTY_NAME=\"Test Linux 12\"\nNAME=\"Test Linux\"\nVERSION_ID=\"12\"\nID=test\n");
        velmora_test::writeFile(root + "/etc/hostname", "stand-in\n");
        velmora_test::writeFile(root + "/etc/fstab", "# <file system> <mount point> <type> <options> <dump> <pass>\n");
        velmora_test::writeFile(root + "/sbin/init", "#!/bin/sh\n", 0755);
        velmora_test::writeFile(root + "/usr/lib/systemd/systemd", "#!/bin/sh\n", 0755);
        velmora_test::writeFile(root + "/usr/lib/stand-in/data.bin", randomBytes(20000, 5));
        // Documentation is left off an Ignivane drive.
        velmora_test::writeFile(root + "/usr/share/doc/readme.txt", "read me\n");
        ::mkdir((root + "/boot").c_str(), 0755);
        sourceNode_ = "/dev/" + part;
        source_ = volume;
        bless();
        return volume;
    }
    // The page copies the started system only: the stand-in is marked as
    // the started one, again before each use, as each probe of the volume
    // reads its marks anew.
    void bless()
    {
        if (source_) source_->modify([](KTMediaFields& f) { f.e_probedAttributes.set("blessed", true); });
    }
    // Opens the page on source with target offered and chosen.
    void open(const std::shared_ptr<KTMedia>& source, const std::shared_ptr<KTMedia>& target)
    {
        page_ = VLToolViewController::create<LoopTargetPage>(kVLIgnivaneToolID);
        page_->offered = target;
        page_->setMediaProvider(controller_);
        page_->setApplicationBundle(app_);
        page_->setRepresentedObject(VLRepresentedObject(source));
        window_.show(page_->view());
        ASSERT_TRUE(page_->chooser());
        // A loop device counts as a disk image, which the page never lists.
        page_->chooser()->setDisplayDiskImages(true);
        page_->chooser()->reset();
        ASSERT_EQ(page_->chooser()->content(), KTMediaList{target});
        page_->chooser()->view()->setSelectionIndexes(VLIndexSet{0});
        ASSERT_EQ(page_->chooser()->chosenMedia(), target);
        // The list tells its delegate of a choice made by a click only.
        page_->chooserDidChooseMedia(*page_->chooser(), target);
    }
    // Presses the page's button and follows the job to its end: whether
    // the page showed progress meanwhile and had its chooser off.
    struct Run {
        bool sawProgress = false;
        bool chooserOffWhileBusy = true;
    };
    Run run()
    {
        Run seen;
        auto* button = page_->progressButton();
        EXPECT_TRUE(button && button->isEnabled());
        bless();
        page_->progressButtonClicked(button);
        // The confirmation answers on the main queue.
        EXPECT_TRUE(runUntil([&] { return page_->busy(); }, 10000ms)) << page_->progressDescription().toStdString();
        // A short copy can report and end between two looks: the bar is
        // also read right after each report the page shows (its own
        // observer, made when the job began, comes first).
        auto& center = ns::NotificationCenter::defaultCenter();
        const auto token = center.addObserver(VLTaskProgressUpdate, nullptr, nullptr, [&](const ns::Notification&) {
            const double value = page_->progressView()->progressView()->normalizedValue();
            if (value > 0 && value <= 1) seen.sawProgress = true;
        });
        const bool ended = runUntil(
            [&] {
                if (!page_->busy()) return true;
                const double value = page_->progressView()->progressView()->normalizedValue();
                if (value > 0 && value <= 1) seen.sawProgress = true;
                if (page_->chooser()->enabled()) seen.chooserOffWhileBusy = false;
                return false;
            },
            240000ms);
        center.removeObserver(token);
        EXPECT_TRUE(ended) << "the job ends; last said: " << page_->progressDescription().toStdString();
        return seen;
    }

    std::string mediaRoot_;
    std::string previousProbe_;
    std::unique_ptr<DaemonDiskModel> model_;
    std::shared_ptr<KTMediaController> controller_;
    std::vector<std::unique_ptr<velmora_test::loop_device>> loops_;
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::shared_ptr<ns::Bundle> app_;
    std::shared_ptr<CarryingOn> alerts_ = std::make_shared<CarryingOn>();
    std::shared_ptr<ns::AlertPresenter> previousAlerts_;
    std::shared_ptr<Confirming> confirmations_ = std::make_shared<Confirming>();
    std::shared_ptr<VLConfirmPresenter> previousConfirm_;
    media_test::NoHomeOrApplicationVolume noHome_;
    toolpage_test::PageWindow window_;
    std::shared_ptr<LoopTargetPage> page_;
    std::string sourceNode_;
    std::shared_ptr<KTMedia> source_;
};

// Left out of the run until the disk model sees the root the disk tool
// formats: the kernel announces the new partitions but not the file systems
// written on them after, so without udev the job finds no volume to copy
// onto (it now fails saying so instead of ending as completed).
TEST_F(IgnivanePageOnADevice, ANewDriveIsErasedLaidOutForLinuxAndGetsTheSystemCopy)
{
    if (IsSkipped()) return;
    std::string why;
    auto source = sourceSystem(why);
    if (!source) GTEST_SKIP() << why;
    auto* loop = drive("target", 160, "", why);
    if (!loop) GTEST_SKIP() << why;
    auto target = modelMedia(loop->name(), false);
    ASSERT_TRUE(target);
    ASSERT_TRUE(VLRecoveryTask::willEraseTarget(target, source));

    open(source, target);
    const auto seen = run();
    EXPECT_EQ(confirmations_->okTitles, std::vector<std::string>{"Create Ignivane Drive"});
    ASSERT_FALSE(page_->busy());
    EXPECT_TRUE(seen.sawProgress) << "the page showed the copy's progress";
    EXPECT_TRUE(seen.chooserOffWhileBusy);
    EXPECT_TRUE(page_->chooser()->enabled()) << "the user can choose again";
    EXPECT_EQ(page_->progressDescription().toStdString().find("will be erased"), std::string::npos)
        << "the page says the job ended, not what it was about to do";
    EXPECT_EQ(page_->progressDescription().toStdString().find("failed"), std::string::npos)
        << page_->progressDescription().toStdString();

    // The drive's table as sgdisk reads it: the template's partitions.
    const std::string device = loop->device();
    const std::string table = sh("sgdisk -p " + device);
    EXPECT_NE(sh("sgdisk -v " + device).find("No problems found"), std::string::npos) << table;
    EXPECT_NE(table.find("EF00"), std::string::npos) << "an EFI system partition\n" << table;
    EXPECT_NE(table.find("Velmora Ignivane"), std::string::npos) << "the root's partition name\n" << table;
    ASSERT_TRUE(loop->show_partitions(why)) << why;
    std::string esp, root;
    for (const auto& part : loop->partition_names()) {
        const std::string node = "/dev/" + part;
        if (tag("PART_ENTRY_TYPE", node) == "c12a7328-f81f-11d2-ba4b-00a0c93ec93b") esp = node;
        if (tag("TYPE", node) == "ext4") root = node;
    }
    ASSERT_FALSE(esp.empty()) << table;
    ASSERT_FALSE(root.empty()) << table;
    EXPECT_EQ(tag("TYPE", esp), "vfat");
    EXPECT_EQ(tag("LABEL", root), "Velmora Ignivane");

    // The copy, read through a mount of the test's own.
    const std::string look = dir_.file("look");
    ::mkdir(look.c_str(), 0755);
    for (const auto& row : mountsOf(root)) ::umount2(row.at("TARGET").c_str(), MNT_DETACH);
    ASSERT_EQ(std::system(("mount -o ro " + root + " '" + look + "'").c_str()), 0);
    const std::string from = source->mountPoint();
    EXPECT_EQ(velmora_test::readFile(look + "/etc/os-release"), velmora_test::readFile(from + "/etc/os-release"));
    EXPECT_EQ(std::system(("cmp -s '" + from + "/usr/lib/stand-in/data.bin' '" + look + "/usr/lib/stand-in/data.bin'").c_str()), 0);
    EXPECT_FALSE(std::filesystem::exists(look + "/usr/share/doc/readme.txt")) << "documentation left off";
    EXPECT_TRUE(std::filesystem::exists(look + "/" + KT::recovery_marker_name)) << "the suite knows its drive";
    EXPECT_EQ(velmora_test::readFile(look + "/opt/kestrune/Velmora.app/Contents/Info.plist"),
              velmora_test::readFile(dir_.file("Velmora.app/Contents/Info.plist")));
    EXPECT_NE(velmora_test::readFile(look + "/etc/xdg/autostart/com.kestrunelabs.velmora.desktop")
                  .find("Exec=\"/opt/kestrune/Velmora.app/Contents/MacOS/Velmora\" -KestruneRecovery"),
              std::string::npos)
        << "the application starts at login";
    ::umount2(look.c_str(), MNT_DETACH);

    // Clean file systems for their own checkers.
    EXPECT_EQ(std::system(("e2fsck -f -n " + root + " >/dev/null 2>&1").c_str()), 0) << sh("e2fsck -f -n " + root);
    EXPECT_EQ(std::system(("fsck.vfat -n " + esp + " >/dev/null 2>&1").c_str()), 0) << sh("fsck.vfat -n " + esp);
}

// Left out of the run: the update leaves the old application copy on the
// root (its Info.plist still names the old version) and the copy task ends
// with an error.
TEST_F(IgnivanePageOnADevice, AnIgnivaneRootBesideOtherDataIsUpdatedInPlace)
{
    if (IsSkipped()) return;
    std::string why;
    auto source = sourceSystem(why);
    if (!source) GTEST_SKIP() << why;
    // A drive of two volumes: the user's data, and an Ignivane root made
    // before from an older system.
    auto* loop = drive("target", 96, "-n1:2048:+40M -t1:8300 -c1:Data -n2:0:0 -t2:8300 -c2:Ignivane", why);
    if (!loop) GTEST_SKIP() << why;
    const auto parts = loop->partition_names();
    ASSERT_EQ(parts.size(), 2u);
    const std::string dataNode = "/dev/" + parts[0], rootNode = "/dev/" + parts[1];
    ASSERT_EQ(std::system(("mkfs.ext4 -q -F -L Data " + dataNode + " >/dev/null 2>&1").c_str()), 0);
    ASSERT_EQ(std::system(("mkfs.ext4 -q -F -L 'Velmora Ignivane' " + rootNode + " >/dev/null 2>&1").c_str()), 0);
    const std::string prepare = dir_.file("prepare");
    ::mkdir(prepare.c_str(), 0755);
    ASSERT_EQ(std::system(("mount " + dataNode + " '" + prepare + "'").c_str()), 0);
    const std::string keep = randomBytes(50000, 11);
    velmora_test::writeFile(prepare + "/photos/keep.bin", keep);
    ::umount2(prepare.c_str(), 0);
    ASSERT_EQ(std::system(("mount " + rootNode + " '" + prepare + "'").c_str()), 0);
    velmora_test::writeFile(prepare + "/" + KT::recovery_marker_name, "");
    velmora_test::writeFile(prepare + "/etc/os-release", "NAME=\"Test Linux\"\nVERSION_ID=\"11\"\nID=test\n");
    velmora_test::writeFile(prepare + "/sbin/init", "#!/bin/sh\n", 0755);
    ignivane_test::writeApplicationBundle(prepare + "/opt/kestrune/Velmora.app", "1.0");
    // A resource that the older version had and this one has not.
    velmora_test::writeFile(prepare + "/opt/kestrune/Velmora.app/Contents/Resources/retired.txt", "1.0 only\n");
    ::umount2(prepare.c_str(), 0);
    const std::string dataBefore = sh("sha256sum " + dataNode);
    const std::string rootUUID = tag("UUID", rootNode);

    auto ignivane = modelMedia(parts[1], true);
    ASSERT_TRUE(ignivane);
    ASSERT_TRUE(mount(ignivane));
    ASSERT_TRUE(runUntil([&] { return ignivane->isKestruneRecoveryVolume(); }, 20000ms))
        << "the disk model takes the volume for an Ignivane root";
    EXPECT_FALSE(VLRecoveryTask::willEraseTarget(ignivane, source));

    open(source, ignivane);
    EXPECT_EQ(page_->buttonTitle().toStdString(), "Update Ignivane Drive");
    const auto seen = run();
    EXPECT_EQ(confirmations_->okTitles, std::vector<std::string>{"Update Ignivane Drive"}) << "a plain confirmation";
    ASSERT_FALSE(page_->busy());
    // (The copy of an update this small reports no fraction of its work,
    // only its end: the bar is not looked at here.)
    EXPECT_TRUE(seen.chooserOffWhileBusy);
    EXPECT_EQ(page_->progressDescription().toStdString().find("failed"), std::string::npos)
        << page_->progressDescription().toStdString();
    EXPECT_TRUE(page_->chooser()->enabled());

    // The same file system, now this system's copy; the other volume's
    // bytes as they were.
    EXPECT_EQ(tag("UUID", rootNode), rootUUID) << "updated, not erased";
    EXPECT_EQ(tag("LABEL", rootNode), "Velmora Ignivane");
    EXPECT_EQ(sh("sha256sum " + dataNode), dataBefore) << "the data volume was written";
    const std::string look = dir_.file("look");
    ::mkdir(look.c_str(), 0755);
    for (const auto& row : mountsOf(rootNode)) ::umount2(row.at("TARGET").c_str(), MNT_DETACH);
    ASSERT_EQ(std::system(("mount -o ro " + rootNode + " '" + look + "'").c_str()), 0);
    EXPECT_EQ(velmora_test::readFile(look + "/etc/os-release"),
              velmora_test::readFile(source->mountPoint() + "/etc/os-release"));
    EXPECT_TRUE(std::filesystem::exists(look + "/" + KT::recovery_marker_name));
    EXPECT_NE(velmora_test::readFile(look + "/opt/kestrune/Velmora.app/Contents/Info.plist").find("2.0"),
              std::string::npos)
        << "the application copy brought up to date";
    EXPECT_EQ(velmora_test::readFile(look + "/opt/kestrune/Velmora.app/Contents/MacOS/Velmora"),
              velmora_test::readFile(dir_.file("Velmora.app/Contents/MacOS/Velmora")));
    EXPECT_FALSE(std::filesystem::exists(look + "/opt/kestrune/Velmora.app/Contents/Resources/retired.txt"))
        << "nothing of the older copy is left in it";
    ::umount2(look.c_str(), MNT_DETACH);
    EXPECT_EQ(std::system(("e2fsck -f -n " + rootNode + " >/dev/null 2>&1").c_str()), 0) << sh("e2fsck -f -n " + rootNode);
    EXPECT_EQ(std::system(("e2fsck -f -n " + dataNode + " >/dev/null 2>&1").c_str()), 0) << sh("e2fsck -f -n " + dataNode);
}

} // namespace ignivane_page_sys
