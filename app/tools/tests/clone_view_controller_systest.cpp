// The Clone page on loop devices that the process's disk model watches,
// through velmorad's test build with the real vldupe and vlscan: the user
// opens the page on a drive holding a mounted ext4 volume with files, picks
// the second drive in the chooser (the page's own filter decides what is
// offered), confirms the erase, and follows the steps in the status list to
// the end. sha256sum over both volumes' files is the oracle of the copy. A
// clone whose copy program cannot run ends "failed", its step marked so,
// and the source is mounted again.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAbstractButton>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/clone/copy_task.h"
#include "app/clone/tests/support/model_drives.h"
#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/tools/clone_view_controller.h"
#include "app/tools/tests/support/chooser_clicks.h"
#include "app/tools/tests/support/recording_confirmations.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "daemon/server/tests/support/daemon_disk_model.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/tool_registry.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"

namespace clone_page_sys {

using namespace velmorad_test;

unsigned statusOf(const QVariant& entry) { return entry.toMap().value(QString::fromLatin1(VLContentStatusKey)).toUInt(); }
std::string titleOf(const QVariant& entry)
{
    return entry.toMap()
        .value(QString::fromLatin1(VLContentAttributedStringValueKey))
        .value<ns::AttributedString>()
        .string()
        .toStdString();
}
std::string describe(const QVariantList& content)
{
    std::string out;
    for (const auto& e : content) out += "[" + std::to_string(statusOf(e)) + "] " + titleOf(e) + "\n";
    return out;
}

// sha256sum of every regular file below root, by relative path, sorted:
// the same text for two folders holding the same files byte for byte.
std::string manifest(const std::string& root)
{
    return velmora_test::command_output("cd " + velmora_test::shell_quote(root) +
                                        " && find . -path ./lost+found -prune -o -type f -print0 | LC_ALL=C sort -z"
                                        " | xargs -0 -r sha256sum");
}

class ClonePageOnADevice : public clone_test::ModelDrivesTest {
protected:
    void SetUp() override
    {
        ModelDrivesTest::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        velmora_test::testApplication();
        ::mkdir(dir_.file("defaults").c_str(), 0700);
        defaults_ = ns::UserDefaults::create("com.kestrunelabs.clonepagesys", dir_.file("defaults"));
        VLTask::setPersistenceDefaults(defaults_);
        toolpage_test::defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        toolpage_test::defaults()->removeObjectForKey("DoNotConfirmOperations");
        VLToolViewController::reloadHiddenToolHelp();
        previousAlerts_ = ns::setAlertPresenter(alerts_);
        previousConfirm_ = VLConfirmOperationController::setPresenter(confirmations_);
    }
    void TearDown() override
    {
        page_.reset();
        if (previousConfirm_ || confirmations_) VLConfirmOperationController::setPresenter(previousConfirm_);
        if (previousAlerts_ || alerts_) ns::setAlertPresenter(previousAlerts_);
        VLTask::setPersistenceDefaults(nullptr);
        for (const auto& point : ownMounts_) ::umount2(point.c_str(), MNT_DETACH);
        ModelDrivesTest::TearDown();
    }

    // A drive whose volume is mounted and holds a small tree of files; the
    // volume (its parent is the drive).
    std::shared_ptr<KTMedia> sourceWithFiles(std::string& why)
    {
        auto volume = ext4Drive("CLONESRC", why);
        if (!volume || !mount(volume)) return nullptr;
        const std::string root = volume->mountPoint();
        velmora_test::writeFile(root + "/top.txt", "top level\n");
        velmora_test::writeFile(root + "/docs/deep/data.bin", randomBytes(300000, 9));
        velmora_test::writeFile(root + "/docs/empty", "");
        velmora_test::writeFile(root + "/name with spaces & 'quotes'.txt", randomBytes(5000, 4));
        ::sync();
        sourceNode_ = "/dev/" + volume->bsdName();
        return volume;
    }
    // Opens the page on source and chooses target in its chooser as a
    // click would.
    void open(const std::shared_ptr<KTMedia>& source, const std::shared_ptr<KTMedia>& target)
    {
        page_ = VLToolViewController::create<VLCloneViewController>(VLCloneToolID);
        page_->setMediaProvider(controller_);
        page_->setRepresentedObject(VLRepresentedObject(source));
        window_.show(page_->view());
        ASSERT_TRUE(page_->chooser());
        // A loop device counts as a disk image, which the chooser leaves out
        // unless asked.
        page_->chooser()->setDisplayDiskImages(true);
        page_->chooser()->reset();
        std::string why;
        ASSERT_TRUE(pages_test::clickInChooser(*page_->chooser(), *page_, target, why))
            << why << ": " << page_->filterCandidate(target).record;
        for (const auto& m : page_->chooser()->content()) {
            EXPECT_NE(m, source) << "the source is offered as its own target";
            EXPECT_FALSE(m->parent() == source) << "a partition of the source is offered: " << m->bsdName();
        }
    }
    // Presses the button, answers the erase question with OK and follows
    // the clone to its end; false when it never ended.
    bool press()
    {
        confirmations_->answers = {VLConfirmOperationController::kOKButtonTag};
        auto* button = page_->progressButton();
        EXPECT_TRUE(button && button->isEnabled());
        page_->progressButtonClicked(button);
        EXPECT_TRUE(runUntil([&] { return page_->busy(); }, 10000ms)) << page_->progressDescription().toStdString();
        sawSteps_ = 0;
        const bool ended = runUntil(
            [&] {
                sawSteps_ = std::max<int>(sawSteps_, page_->statusContent().size());
                return !page_->busy();
            },
            240000ms);
        EXPECT_TRUE(ended) << "the clone ends; last said: " << page_->progressDescription().toStdString();
        return ended;
    }
    // Where node is mounted once the clone's last step has mounted it (or
    // mounted here read-only when nothing did).
    std::string mountedAt(const std::string& node)
    {
        runUntil([&] { return mountsOf(node).size() == 1; }, 20000ms);
        const auto rows = mountsOf(node);
        if (!rows.empty()) return rows[0].at("TARGET");
        const std::string point = dir_.file("look-" + std::filesystem::path(node).filename().string());
        ::mkdir(point.c_str(), 0755);
        if (::mount(node.c_str(), point.c_str(), "ext4", MS_RDONLY, nullptr) != 0) return {};
        ownMounts_.push_back(point);
        return point;
    }

    std::vector<std::string> ownMounts_;
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::shared_ptr<toolpage_test::AnsweringPresenter> alerts_ = std::make_shared<toolpage_test::AnsweringPresenter>();
    std::shared_ptr<ns::AlertPresenter> previousAlerts_;
    std::shared_ptr<pages_test::RecordingConfirmations> confirmations_ =
        std::make_shared<pages_test::RecordingConfirmations>();
    std::shared_ptr<VLConfirmPresenter> previousConfirm_;
    media_test::NoHomeOrApplicationVolume noHome_;
    toolpage_test::PageWindow window_;
    std::shared_ptr<VLCloneViewController> page_;
    std::string sourceNode_;
    int sawSteps_ = 0;
};

TEST_F(ClonePageOnADevice, ADriveIsClonedThroughThePageAndEveryFileArrivesByteForByte)
{
    if (IsSkipped()) return;
    std::string why;
    auto volume = sourceWithFiles(why);
    if (!volume) GTEST_SKIP() << why;
    auto oldTarget = ext4Drive("OLDTARGET", why);
    if (!oldTarget) GTEST_SKIP() << why;
    const auto source = volume->parent();
    const auto target = oldTarget->parent();
    const std::string before = manifest(volume->mountPoint());
    ASSERT_NE(before.find("./docs/deep/data.bin"), std::string::npos) << before;
    const std::string targetNode = "/dev/" + oldTarget->bsdName();

    const std::string targetName = oldTarget->displayName();
    open(source, target);
    if (HasFatalFailure()) return;
    EXPECT_NE(page_->progressDescription().toStdString().find("to duplicate CLONESRC to"), std::string::npos)
        << page_->progressDescription().toStdString();
    velmora_test::saveScreenshots(window_.window, "pages", "clone-chooser-devices");
    ASSERT_TRUE(press());

    // The erase question named the target's volume, and was asked once.
    ASSERT_EQ(confirmations_->asked.size(), 1u);
    // (Named as the disk model knows it then: its label, or without udev its
    // kernel name.)
    const std::string& asked = confirmations_->asked[0];
    EXPECT_TRUE(asked.find("'" + targetName + "'") != std::string::npos ||
                asked.find("'" + oldTarget->bsdName() + "'") != std::string::npos)
        << asked;
    // Every step listed, none left busy or failed; the page's ending.
    const auto& steps = page_->statusContent();
    ASSERT_GE(steps.size(), 2) << describe(steps);
    for (const auto& step : steps) EXPECT_EQ(statusOf(step), VLStatusItemStatusSuccess) << describe(steps);
    EXPECT_EQ(page_->progressDescription().toStdString(), page_->toolName() + " completed successfully.")
        << describe(steps);
    EXPECT_EQ(page_->buttonTitle(), "Done");
    EXPECT_FALSE(page_->chooser()->view()->isVisible()) << "the status list stands in the chooser's place";
    velmora_test::saveScreenshots(window_.window, "pages", "clone-done-devices");

    // The target's volume holds the same files, byte for byte; the source
    // is back where the user had it.
    const std::string targetRoot = mountedAt(targetNode);
    ASSERT_FALSE(targetRoot.empty()) << "the clone's volume cannot be mounted";
    EXPECT_EQ(manifest(targetRoot), before);
    EXPECT_TRUE(runUntil([&] { return mountsOf(sourceNode_).size() == 1; }, 20000ms)) << "the source was not mounted again";
    const auto sourceRows = mountsOf(sourceNode_);
    ASSERT_EQ(sourceRows.size(), 1u);
    EXPECT_EQ(manifest(sourceRows[0].at("TARGET")), before) << "the source changed";
    EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output("blkid -p -s LABEL -o value " + targetNode)), "CLONESRC");
}

TEST_F(ClonePageOnADevice, ACopyThatCannotRunEndsThePageFailedWithItsStepMarked)
{
    if (IsSkipped()) return;
    std::string why;
    auto volume = sourceWithFiles(why);
    if (!volume) GTEST_SKIP() << why;
    auto oldTarget = ext4Drive("OLDTARGET", why);
    if (!oldTarget) GTEST_SKIP() << why;
    const std::string before = manifest(volume->mountPoint());
    // velmorad finds no copy program.
    ASSERT_EQ(::unlink(dir_.file("tools/vldupe").c_str()), 0);

    open(volume->parent(), oldTarget->parent());
    if (HasFatalFailure()) return;
    ASSERT_TRUE(press());
    const auto& steps = page_->statusContent();
    const std::string said = page_->progressDescription().toStdString();
    EXPECT_EQ(said.rfind(page_->toolName() + " failed.", 0), 0u) << said << "\n" << describe(steps);
    EXPECT_EQ(said.find("completed"), std::string::npos) << said;
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [](const QVariant& e) { return statusOf(e) == VLStatusItemStatusError; }))
        << describe(steps);
    EXPECT_TRUE(std::none_of(steps.begin(), steps.end(), [](const QVariant& e) { return statusOf(e) == VLStatusItemStatusBusy; }))
        << describe(steps);
    EXPECT_EQ(page_->buttonTitle(), "Done");
    // Nothing was copied: the source is mounted again, unchanged.
    EXPECT_TRUE(runUntil([&] { return mountsOf(sourceNode_).size() == 1; }, 20000ms)) << "the source was not mounted again";
    const auto rows = mountsOf(sourceNode_);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(manifest(rows[0].at("TARGET")), before);
}

} // namespace clone_page_sys
