// The disk commands of the File menu on real volumes: the controller's
// menu items are triggered as the user chooses them, the controller asks
// the process's disk model, whose requests velmorad_testing (run by this
// test, as root) carries out on a loop device holding a GPT image with an
// ext4 partition. findmnt and lsblk say what became of the volumes. Each
// test runs in a mount namespace of its own, which the daemon shares.
#include "app/velmora_controller.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QMainWindow>

#include "app/main_menu.h"
#include "app/tests/controller_test_support.h"
#include "appframework/application.h"
#include "daemon/server/tests/support/daemon_disk_model.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/media_notifications.h"
#include "platform/qt/alert.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "tasks/daemon_disk_requests.h"
#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"

namespace menu_disk_commands_test {

using namespace velmorad_test;
using velmora_test::command_output;
using velmora_test::trimmed;

// The window as the controller sees it: only its selection matters here.
class SelectionUI : public velmora::VelmoraUI {
public:
    QMainWindow mainWindow;
    KTMediaRef selected;
    void setDevices(const KTMediaList&) override {}
    void openFiles(const std::vector<std::string>&) override {}
    bool isToolRunning() const override { return false; }
    KTMediaRef selectedMedia() const override { return selected; }
    QWidget* window() const override { return const_cast<QMainWindow*>(&mainWindow); }
    velmora::VLTerminateReply applicationShouldTerminate(std::function<void(bool)>) override
    {
        return velmora::VLTerminateReply::now;
    }
};

class SelectionParts : public velmora::VLDesktopParts {
public:
    std::shared_ptr<SelectionUI> ui = std::make_shared<SelectionUI>();
    std::shared_ptr<velmora::VelmoraUI> makeUI(velmora::VelmoraController&) override { return ui; }
    void mountMedia(const KTMediaRef&) override {}
    void processRemountQueue() override {}
};

// Where findmnt sees the device mounted, one place a line; empty when nowhere.
std::string mountTargets(const std::string& device)
{
    std::string out;
    for (const auto& row : mountsOf(device)) out += (out.empty() ? "" : "\n") + row.at("TARGET");
    return out;
}

class MenuDiskCommands : public VelmoradTest {
protected:
    void SetUp() override
    {
        // Unsharing needs a process of one thread: before anything starts.
        std::string why;
        if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        velmora_test::testApplication();
        parts_ = std::make_shared<SelectionParts>();
        folders_.emplace(dir_);
        ::mkdir(dir_.file("mounts").c_str(), 0755);
        mediaRoot_ = dir_.file("mounts") + "/media";
        extraDaemonArgs_ = {"--media-root", dir_.file("mounts")};
        startDaemon();
        proxy_ = connectProxy();
        ASSERT_TRUE(proxy_);
        KTMediaControllerOptions options;
        options.requests = VLMakeDaemonDiskRequests();
        // The process's disk model is made once: each test runs in a process
        // of its own (as ctest runs them).
        if (!KTMediaController::setSharedOptions(options))
            GTEST_SKIP() << "the disk model of this process was made by an earlier test: run one test per process";
        std::error_code ec;
        disks_ = KTMediaController::mediaController(&ec);
        ASSERT_TRUE(disks_) << ec.message();

        alerts_ = std::make_shared<controller_test::Presenter>();
        previousAlerts_ = ns::setAlertPresenter(alerts_);
        token_ = ns::NotificationCenter::defaultCenter().addObserver(
            kKTMediaNotificationOpFailure, nullptr, nullptr, [this](const ns::Notification& n) {
                if (auto media = n.objectAs<KTMedia>()) failures_.push_back(media->bsdName());
            });
        velmora::VelmoraController::setDesktopParts(parts_);
        controller_ = KTApplication::create<controller_test::TestController>();
        controller_->awakeFromNib();
        KT::application_detail::set_minimal_system(false);
        controller_->initializeBootEnvironment();
        controller_->addApplicationMenuItems();
        controller_->initializeUI();
    }
    void TearDown() override
    {
        if (holder_ > 0) {
            ::kill(holder_, SIGKILL);
            ::waitpid(holder_, nullptr, 0);
        }
        if (token_) ns::NotificationCenter::defaultCenter().removeObserver(token_);
        if (previousAlerts_) ns::setAlertPresenter(previousAlerts_);
        velmora::VelmoraController::setDesktopParts(nullptr);
        KT::application_detail::set_minimal_system(std::nullopt);
        unmountLoops(loops_);
        loops_.clear();
        VelmoradTest::TearDown();
    }

    // A GPT image with an ext4 partition labelled `label` on a loop device,
    // its partition known to the disk model and mounted through the daemon;
    // null, with the reason, when the machine refuses.
    velmora_test::loop_device* mountedDisk(const std::string& label, std::string& why)
    {
        const std::string image = dir_.file(label + ".img");
        if (!velmora_test::make_gpt_image_with_ext4(image, label)) {
            why = "no GPT image (sgdisk, mkfs.ext4)";
            return nullptr;
        }
        auto attached = velmora_test::loop_device::attach(image, why, {.partitions = true});
        if (!attached || !attached->show_partitions(why)) return nullptr;
        loops_.push_back(std::move(attached));
        velmora_test::loop_device* loop = loops_.back().get();
        const std::string part = loop->partition_names().at(0);
        EXPECT_TRUE(runUntil([&] { return disks_->mediaWithBSDName(part) != nullptr; }, 20000ms))
            << "the disk model never saw " << part;
        auto volume = disks_->mediaWithBSDName(part);
        if (!volume) return nullptr;
        EXPECT_EQ(disks_->mount(volume, std::nullopt, 0), 0);
        EXPECT_TRUE(runUntil([&] { return !mountTargets("/dev/" + part).empty(); }, 20000ms));
        EXPECT_EQ(mountTargets("/dev/" + part), mediaRoot_ + "/root/" + label);
        // The disk model takes the mount in a moment after the kernel has
        // it; until then a command on the volume is refused as in progress.
        EXPECT_TRUE(runUntil(
            [&] {
                auto now = disks_->mediaWithBSDName(part);
                return now && now->isMounted() && !disks_->isPendingMount(part);
            },
            20000ms))
            << "the disk model never took in the mount of " << part;
        return loop;
    }

    QAction* item(const char* action) { return controller_->mainMenu()->itemWithAction(action); }
    // Chooses the item as the user does: the menu is validated first.
    void choose(const char* action)
    {
        QAction* chosen = item(action);
        ASSERT_TRUE(chosen) << action;
        ASSERT_TRUE(controller_->validateMenuItem(chosen)) << action;
        chosen->trigger();
    }

    std::optional<controller_test::UserFolders> folders_;
    std::string mediaRoot_;
    std::shared_ptr<VLHelperProxy> proxy_;
    std::shared_ptr<KTMediaController> disks_;
    std::shared_ptr<controller_test::Presenter> alerts_;
    std::shared_ptr<ns::AlertPresenter> previousAlerts_;
    ns::NotificationCenter::ObserverToken token_{};
    std::vector<std::string> failures_;
    std::vector<std::unique_ptr<velmora_test::loop_device>> loops_;
    pid_t holder_ = -1;
    std::shared_ptr<SelectionParts> parts_;
    std::shared_ptr<controller_test::TestController> controller_;
};

// Eject chosen with a partition selected ejects the disk it is on: every
// mount of its volumes goes (another program's mount too), and the loop
// device is let go once its last user closes it.
TEST_F(MenuDiskCommands, EjectOnAPartitionEjectsItsWholeDisk)
{
    if (IsSkipped()) return;
    std::string why;
    auto loop = mountedDisk("VELEJECT", why);
    if (!loop) GTEST_SKIP() << why;
    const std::string part = loop->partition_names().at(0);
    const std::string other = dir_.file("other");
    ::mkdir(other.c_str(), 0755);
    ASSERT_EQ(std::system(("mount /dev/" + part + " '" + other + "'").c_str()), 0);
    // Before: lsblk shows the partition mounted in both places.
    const auto mountedPlaces = [&] {
        return trimmed(command_output("lsblk -n -r -o MOUNTPOINTS " + loop->device()));
    };
    const std::string before = mountedPlaces();
    EXPECT_NE(before.find(mediaRoot_ + "/root/VELEJECT"), std::string::npos) << before;
    EXPECT_NE(before.find(other), std::string::npos) << before;

    auto volume = disks_->mediaWithBSDName(part);
    ASSERT_TRUE(volume && volume->progenitor());
    EXPECT_EQ(volume->progenitor()->bsdName(), loop->name());
    parts_->ui->selected = volume;
    choose("eject:");
    ASSERT_TRUE(runUntil([&] { return mountTargets("/dev/" + part).empty(); }, 20000ms))
        << "still mounted at " << mountTargets("/dev/" + part);
    EXPECT_EQ(mountedPlaces(), "") << "lsblk still shows a mount of the disk";
    ASSERT_TRUE(runUntil(
        [&] {
            return trimmed(command_output("(losetup -n -O AUTOCLEAR " + loop->device() +
                                          " 2>/dev/null || echo 1) | tr -d ' '")) == "1";
        },
        20000ms))
        << "the loop device is kept";
    EXPECT_TRUE(alerts_->shown.empty());
    EXPECT_TRUE(failures_.empty());
}

// With a process working in the volume, Unmount leaves it mounted (the
// disk model reports the failure); Force Unmount takes it away.
TEST_F(MenuDiskCommands, ForceUnmountTakesAwayAVolumeInUseThatUnmountLeaves)
{
    if (IsSkipped()) return;
    std::string why;
    auto loop = mountedDisk("VELBUSY", why);
    if (!loop) GTEST_SKIP() << why;
    const std::string part = loop->partition_names().at(0);
    const std::string target = mountTargets("/dev/" + part);
    ASSERT_FALSE(target.empty());

    // A process whose working folder is on the volume, and which holds a
    // file of it open.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    holder_ = ::fork();
    ASSERT_GE(holder_, 0);
    if (holder_ == 0) {
        const int fd = ::chdir(target.c_str()) == 0 ? ::open("held", O_RDWR | O_CREAT, 0644) : -1;
        const char answer = fd >= 0 ? 'y' : 'n';
        (void)::write(ready[1], &answer, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char answer = 0;
    ASSERT_EQ(::read(ready[0], &answer, 1), 1);
    ::close(ready[0]);
    ASSERT_EQ(answer, 'y') << "the holding process could not open a file on the volume";

    auto volume = disks_->mediaWithBSDName(part);
    ASSERT_TRUE(volume);
    parts_->ui->selected = volume;
    choose("unmount:");
    ASSERT_TRUE(runUntil([&] { return !failures_.empty(); }, 20000ms)) << "the busy unmount was not reported";
    EXPECT_EQ(failures_.front(), part);
    EXPECT_EQ(mountTargets("/dev/" + part), target) << "a plain unmount took away a volume in use";

    failures_.clear();
    choose("forceUnmount:");
    ASSERT_TRUE(runUntil([&] { return mountTargets("/dev/" + part).empty(); }, 20000ms))
        << "Force Unmount left it: " << mountTargets("/dev/" + part);
    EXPECT_TRUE(failures_.empty());
    EXPECT_TRUE(alerts_->shown.empty());
}

} // namespace menu_disk_commands_test
