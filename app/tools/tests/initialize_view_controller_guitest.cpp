// The Initialize page over media as the disk model describes them: the
// format preselected from what the item holds, the file system and the
// partition scheme each choice makes, the Windows name rules while typing,
// which starts ask first, and the custom icon read through the safe reader
// (a link, an oversized file or a non-image is never taken).
#include "app/tools/initialize_view_controller.h"

#include <gtest/gtest.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QtTest/QTest>

#include <string>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_page_support.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "base/volume_icon.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/qt/popover.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/operations/initialize_tasks.h"
#include "tasks/task_group.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace initialize_page_gui {

using namespace std::chrono_literals;

// One unit is binary and the other decimal: 2 * kTB is 2,000,000,000,000 bytes, below 2 TiB
// (2,199,023,255,552), so the limits tested in terabytes must not be written with kGiB.
constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kTB = 1000000000000ull;

// Every confirmation asked, answered with Cancel.
class CountingPresenter : public VLConfirmPresenter {
public:
    // Counts both ways of asking, sheet and modal. It is never reset here, so a test that runs
    // several cases on one presenter sets it back to 0 itself.
    int asked = 0;
    void beginSheet(const VLConfirmOperationController&, std::function<void(long)> answered) override
    {
        ++asked;
        // The answer is given inside the call, without waiting for the event loop, so a test can
        // check the count and the page's task as soon as runTool() returns.
        answered(VLConfirmOperationController::kCancelButtonTag);
    }
    long runModal(const VLConfirmOperationController&) override
    {
        ++asked;
        return VLConfirmOperationController::kCancelButtonTag;
    }
};

// Stands in for a machine that cannot format APFS. It takes effect through
// VLInitializeTask::setFilesystemPolicy(), which outlasts a single page, so TearDown() takes it
// out again.
class NoAPFS : public VLFilesystemSupportPolicy {
public:
    bool apfsSupported() const override { return false; }
};

// The defaults describe a 64 GiB volume, not a drive, of unknown file system, so a case names only
// what differs. Designated initializers must follow the order of these fields, so moving a field
// breaks the tables below.
struct MediaShape {
    bool whole = false;
    std::uint64_t size = 64 * kGiB;
    KTMediaFSType type = kKTMediaFSTypeUnknown;
    std::string content{};
    bool caseSensitive = false;
    bool ejectable = false;
    std::string name{};
    // The transport of a card reader's slot.
    bool cardSlot = false;
};

// Turns a shape into a media object with no parent. Content and name are set only when given, so
// an empty string in the shape leaves the field as makeMedia() made it.
std::shared_ptr<KTMedia> mediaOf(const std::string& bsd, const MediaShape& s)
{
    auto media = media_test::makeMedia(bsd, nullptr, [&](KTMediaFields& f) {
        // The size goes into the property dictionary and into the field of its own, so that code
        // reading either one sees the same number.
        f.e_media.set("Size", s.size);
        f.e_size = s.size;
        f.e_devBlockSize = 512;
        f.e_fsType = s.type;
        if (!s.content.empty()) f.e_media.set("Content", s.content);
        if (!s.name.empty()) f.e_volName = s.name;
        f.set(KTMediaFlag::wholeDisk, s.whole);
        f.set(KTMediaFlag::caseSensitive, s.caseSensitive);
        f.set(KTMediaFlag::mediaWritable, true);
        if (s.ejectable) f.e_media.set("Ejectable", true), f.e_media.set("Removable", true);
    });
    if (s.cardSlot) media->setIOTransport(0x40000);
    return media;
}

// Each test gets fresh presenters and a fresh window, while the presenters in force, the user
// defaults and the file system policy are shared by the process. SetUp() therefore keeps what it
// replaces and TearDown() puts it back.
class InitializePage : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        velmora_test::testApplication();
        // The setter returns the presenter it replaces. Keeping it is what lets TearDown() restore
        // the state from before the test.
        previousAlerts_ = ns::setAlertPresenter(alerts);
        previousConfirm_ = VLConfirmOperationController::setPresenter(confirm);
        toolpage_test::defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        VLToolViewController::reloadHiddenToolHelp();
        // Fixture members are constructed before SetUp() runs, and Qt widgets need an application
        // object. The optional delays the window until testApplication() has been called.
        window.emplace();
    }
    void TearDown() override
    {
        // The window goes first, while the presenters and the policy that its page was used with
        // are still in place.
        window.reset();
        // Done after every test, though only one installs a policy: a test that stops early at a
        // failed ASSERT still leaves nothing behind for the next.
        VLInitializeTask::setFilesystemPolicy(nullptr);
        toolpage_test::defaults()->removeObjectForKey("DoNotConfirmOperations");
        VLConfirmOperationController::setPresenter(previousConfirm_);
        ns::setAlertPresenter(previousAlerts_);
        vltest::TaskTest::TearDown();
    }
    // Setting the represented object makes the page choose its format, so callers read the
    // selection, the name and the alerts directly after this returns. What the page depends on,
    // such as the file system policy, must be set before the call.
    std::shared_ptr<VLInitializeViewController> pageFor(const std::shared_ptr<KTMedia>& media)
    {
        auto page = VLToolViewController::create<VLInitializeViewController>(VLInitializeToolID);
        page->setRepresentedObject(VLRepresentedObject(media));
        window->show(page->view());
        return page;
    }
    // Ends a case whether or not its run started. A cancelled start has no task, so there is only
    // the wait; a started one is terminated and then given up to 10 seconds of main loop to stop.
    void finish(const std::shared_ptr<VLInitializeViewController>& page)
    {
        if (auto task = page->runningTask()) task->terminate();
        EXPECT_TRUE(vltest::runMainUntil([&] { return !page->busy(); }, 10s));
    }

    std::shared_ptr<toolpage_test::AnsweringPresenter> alerts = std::make_shared<toolpage_test::AnsweringPresenter>();
    std::shared_ptr<CountingPresenter> confirm = std::make_shared<CountingPresenter>();
    std::optional<toolpage_test::PageWindow> window;
    media_test::NoHomeOrApplicationVolume noHome;

private:
    std::shared_ptr<ns::AlertPresenter> previousAlerts_;
    std::shared_ptr<VLConfirmPresenter> previousConfirm_;
};

// What the item holds decides the preselected format and "compatible".
TEST_F(InitializePage, TheFormatIsPreselectedFromWhatTheItemHolds)
{
    // The tag is the id of the format cell expected to be chosen, and compatible the expected
    // state of the checkbox beside the formats.
    struct Case {
        const char* what;
        MediaShape shape;
        int tag;
        bool compatible;
    } cases[] = {
        {"an APFS volume", {.type = kKTMediaFSTypeAPFS}, 0, false},
        {"a case-sensitive HFS+ volume", {.type = kKTMediaFSTypeHFSPlusCSJ, .caseSensitive = true}, 1, true},
        {"a journaled HFS+ volume", {.type = kKTMediaFSTypeHFSPlusJ}, 0, true},
        {"a drive with an Apple partition map", {.whole = true, .content = "Apple_partition_scheme"}, 3, true},
        {"an NTFS drive of 4 GiB", {.whole = true, .size = 4 * kGiB, .type = kKTMediaFSTypeNTFS}, 2, true},
        {"an NTFS drive one byte larger", {.whole = true, .size = 4 * kGiB + 1, .type = kKTMediaFSTypeNTFS}, 0, true},
        {"an NTFS volume (no drive to repartition)", {.size = 8 * kGiB, .type = kKTMediaFSTypeNTFS}, 2, true},
        {"a FAT volume", {.type = kKTMediaFSTypeFAT}, 2, true},
        {"an empty drive", {.whole = true}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto page = pageFor(mediaOf("sdx", c.shape));
        // The NTFS cases fix the limit: a drive of exactly 4,294,967,296 bytes gets tag 2 and one
        // byte more gets tag 0. The 8 GiB volume still gets 2, because the limit counts only for
        // whole drives.
        EXPECT_EQ(page->selectedTag(), c.tag);
        EXPECT_EQ(page->compatible(), c.compatible);
        EXPECT_TRUE(page->progressButton()->isEnabled());
        // Only a whole drive may get another scheme.
        EXPECT_EQ(page->formatCell(3)->isEnabled(), c.shape.whole);
        // Both conditions matter: the APFS volume has tag 0 but is no whole drive, so the control
        // is off; the 4 GiB NTFS drive is whole but has tag 2, so it is off too; the empty drive
        // meets both.
        EXPECT_EQ(page->formatCompatibleControl()->isEnabled(), c.shape.whole && page->selectedTag() < 2);
    }
    // The presenter collects alerts over the whole test, so this one check covers all the cases
    // above, and the count of 1 below belongs to the ext4 volume alone.
    EXPECT_TRUE(alerts->shown.empty());

    // A volume of a format the page cannot tell, with no drive to
    // repartition: the alert, and the page cannot start.
    auto page = pageFor(mediaOf("sdy1", {.type = kKTMediaFSTypeExt4, .name = "home"}));
    ASSERT_EQ(alerts->shown.size(), 1u);
    EXPECT_EQ(alerts->shown[0].message, "Unable To Determine Format");
    EXPECT_EQ(alerts->shown[0].informative, "The volume contains an unknown format and cannot be initialized.");
    // No cell has the tag -1: nothing is preselected, which goes with the disabled start button
    // below. The name is filled in all the same.
    EXPECT_EQ(page->selectedTag(), -1);
    EXPECT_FALSE(page->progressButton()->isEnabled());
    EXPECT_EQ(page->nameControl()->text(), "home");
}

// The file system and the scheme of each choice, by drive size.
TEST_F(InitializePage, EachChoiceMakesItsFileSystemAndScheme)
{
    // The limit is tested from both sides: 1,999,999,999,999 bytes give FAT with scheme 3, one
    // byte more gives exFAT with scheme 2. The same size in a card slot gives 0, which a later
    // test follows to its failed run.
    struct Case {
        const char* what;
        MediaShape shape;
        int tag;
        bool compatible;
        KTMediaFSType fsType;
        int scheme;
    } cases[] = {
        {"Mac", {.whole = true}, 0, false, kKTMediaFSTypeAPFS, 2},
        {"Mac compatible", {.whole = true}, 0, true, kKTMediaFSTypeHFSPlusJ, 2},
        {"case-sensitive APFS", {.whole = true}, 1, false, VLDefaultFileSystemType, 2},
        {"case-sensitive Mac OS Extended", {.whole = true}, 1, true, kKTMediaFSTypeHFSPlusCSJ, 2},
        {"Windows below 2 TB", {.whole = true, .size = 2 * kTB - 1}, 2, true, kKTMediaFSTypeFAT, 3},
        {"Windows at 2 TB", {.whole = true, .size = 2 * kTB}, 2, true, kKTMediaFSTypeExFAT, 2},
        {"Windows on a possible camera card of 2 TB",
         {.whole = true, .size = 2 * kTB, .type = kKTMediaFSTypeExFAT, .cardSlot = true},
         2,
         true,
         kKTMediaFSTypeExFAT,
         0},
        {"Apple partition map", {.whole = true}, 3, true, kKTMediaFSTypeHFSPlusJ, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto page = pageFor(mediaOf("sdx", c.shape));
        // Set before the cell is clicked, so that the click is handled with the wanted value. An
        // empty drive starts as compatible, so the cases with false really change it.
        page->formatCompatibleControl()->setChecked(c.compatible);
        // click() does nothing on a disabled button. Every case here is a whole drive, which is
        // what keeps cell 3 enabled.
        page->formatCell(c.tag)->click();
        EXPECT_EQ(page->fileSystemType(), c.fsType);
        EXPECT_EQ(page->partitionTableType(), c.scheme);
    }
    // The cells' tooltips follow "compatible".
    auto page = pageFor(mediaOf("sdx", {.whole = true}));
    // The empty drive starts as compatible, so this click turns it off. The Windows tooltip names
    // both file systems, since the drive's size decides between them.
    page->formatCompatibleControl()->click();
    EXPECT_EQ(page->formatCell(0)->toolTip().toStdString(), *KTMediaFileSystemDisplayName(page->defaultMacOSType()));
    EXPECT_EQ(page->formatCell(2)->toolTip().toStdString(),
              *KTMediaFileSystemDisplayName(kKTMediaFSTypeFAT) + " / " +
                  *KTMediaFileSystemDisplayName(kKTMediaFSTypeExFAT));
}

// Without mkapfs the Mac formats are Mac OS Extended and "compatible" is hidden.
TEST_F(InitializePage, WithoutAnAPFSFormatterTheMacFormatsAreMacOSExtended)
{
    // The policy has to be in place before the page is made, because the checks below look at the
    // state the page starts in.
    VLInitializeTask::setFilesystemPolicy(std::make_shared<NoAPFS>());
    auto page = pageFor(mediaOf("sdx", {.whole = true}));
    // isHidden() tells whether the control itself was hidden, whereas isVisible() would also be
    // false if just a parent were not shown.
    EXPECT_TRUE(page->formatCompatibleControl()->isHidden());
    EXPECT_TRUE(page->compatible());
    for (int tag : {0, 1}) {
        page->formatCell(tag)->click();
        EXPECT_EQ(page->fileSystemType(), tag == 0 ? kKTMediaFSTypeHFSPlusJ : kKTMediaFSTypeHFSPlusCSJ);
    }
}

// The Windows format upper-cases at once and refuses a twelfth character
// while the name is typed, explaining why in the popover.
TEST_F(InitializePage, TheWindowsNameRulesApplyWhileTyping)
{
    // "Backup disk" has exactly 11 characters, the Windows limit, so choosing that format changes
    // only its case and cuts nothing.
    auto page = pageFor(mediaOf("sdx", {.whole = true, .size = 32 * kGiB, .name = "Backup disk"}));
    EXPECT_EQ(page->nameControl()->text(), "Backup disk");
    page->formatCell(2)->click();
    EXPECT_EQ(page->nameControl()->text(), "BACKUP DISK");

    // The first name has 12 characters: the last S is refused and 11 stay. In "A:B" the colon
    // becomes an underscore. A null message means that the popover is not looked at for that case.
    struct Case {
        const char* typed;
        const char* kept;
        const char* message;
    } cases[] = {
        {"BACKUP DISKS", "BACKUP DISK", "The name is too long. The limit is 11 characters."},
        {"Photos", "PHOTOS", "The name contains lowercase letters. Use only uppercase letters."},
        {"A:B", "A_B", "The name contains invalid characters. Try restricting the name to alphanumeric characters only."},
        {"CARD", "CARD", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        page->nameControl()->clear();
        // Sends one key event per character, so the rules run on each partial name as they do for
        // a user, which setText() would not do.
        QTest::keyClicks(page->nameControl(), QString::fromUtf8(c.typed));
        EXPECT_EQ(page->nameControl()->text().toStdString(), c.kept);
        auto* shown = page->invalidNameAlertViewController();
        if (c.message) {
            ASSERT_TRUE(shown);
            // The controller's widget is the popover's content, so the popover is reached as its
            // parent. Its accessible name carries the message.
            auto* popover = dynamic_cast<ns::Popover*>(shown->parentWidget());
            ASSERT_TRUE(popover);
            EXPECT_EQ(popover->accessibleName().toStdString(), c.message);
        }
    }
    // The Mac formats take what the Windows one refuses.
    page->formatCell(0)->click();
    page->nameControl()->setText("lower case: fine");
    // setText() does not count as an edit by the user in Qt, so the handler is called by hand to
    // apply the rules to the new text.
    page->controlTextDidChange();
    EXPECT_EQ(page->nameControl()->text(), "lower case: fine");
    velmora_test::saveScreenshots(*page->view(), "tools", "initialize-idle");
}

// The start asks first; with confirmations off it goes ahead, except for a
// run another process asked for.
TEST_F(InitializePage, TheStartAsksFirstUnlessTheUserTurnedConfirmationsOff)
{
    auto defaults = toolpage_test::defaults();
    // In the last case confirmations are off and yet the question is asked, because the run comes
    // from outside. As the presenter answers Cancel, a case that asks must end up without a task.
    struct Case {
        const char* what;
        bool doNotConfirm, fromOutside;
        int asked;
        bool started;
    } cases[] = {
        {"the user's run", false, false, 1, false},
        {"confirmations off", true, false, 0, true},
        {"another process, confirmations off", true, true, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        defaults->setObject("DoNotConfirmOperations", c.doNotConfirm);
        confirm->asked = 0;
        auto page = pageFor(mediaOf("sdx", {.whole = true}));
        page->runTool(c.fromOutside);
        EXPECT_EQ(confirm->asked, c.asked);
        EXPECT_EQ(page->runningTask() != nullptr, c.started);
        if (c.started) {
            // The name and the format are locked while the task runs, so what the page shows
            // cannot drift from what is being made.
            EXPECT_FALSE(page->nameControl()->isEnabled());
            EXPECT_FALSE(page->formatCell(0)->isEnabled());
            velmora_test::saveScreenshots(*page->view(), "tools", "initialize-running");
        }
        finish(page);
    }
}

// A possible camera card of 2 TB or more has no scheme to get: the run
// ends as a failed task that says why.
TEST_F(InitializePage, APossibleCameraCardOfTwoTerabytesEndsAsAFailedTask)
{
    // With confirmations on, the presenter's Cancel would end the run before there was a task to
    // fail.
    toolpage_test::defaults()->setObject("DoNotConfirmOperations", true);
    auto card = mediaOf("sdx", {.whole = true, .size = 2 * kTB, .type = kKTMediaFSTypeExFAT, .cardSlot = true});
    auto page = pageFor(card);
    // These two checks guard the setup: without the Windows format and a media that counts as a
    // camera card, the run would take another path and the failure below would prove nothing.
    ASSERT_EQ(page->selectedTag(), 2);
    ASSERT_TRUE(card->isPossibleCameraCard());
    page->runTool();
    // The shared pointer is taken before the wait, so the error can still be read once the page
    // has finished with the task.
    auto task = page->runningTask();
    ASSERT_TRUE(task);
    ASSERT_TRUE(vltest::runMainUntil([&] { return !page->busy(); }, 20s));
    EXPECT_TRUE(task->hasError());
    EXPECT_NE(task->lastErrorInfo().find("camera"), std::string::npos) << task->lastErrorInfo();
    // The refusal has to come before any disk is touched: an error reported by velmorad after a
    // start request would also fail the task, but not pass here.
    for (const auto& start : daemon->starts) EXPECT_NE(start.selector, "startInitializeDisk:") << "nothing reaches velmorad";
    velmora_test::saveScreenshots(*page->view(), "tools", "initialize-finished");
}

// The custom icon of a mounted volume is read through the safe reader: a
// real image is kept byte for byte for the new volume, anything else is not
// taken and no icon is set.
TEST_F(InitializePage, TheCustomIconIsKeptOnlyWhenItIsARealImageFile)
{
    toolpage_test::defaults()->setObject("DoNotConfirmOperations", true);
    // Just the 8-byte PNG signature and 600 bytes of filler, 608 in all: enough to be taken as an
    // image here, though it could not be drawn.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(600, 'p');
    struct Case {
        const char* what;
        std::function<void(const std::string& root, const std::string& outside)> make;
        bool kept;
    } cases[] = {
        {"an icns image",
         [](const std::string& root, const std::string&) {
             // The icns header holds the total length, high byte first: 0x00000200 is 512, the 8
             // header bytes and 504 of filler. The explicit 8 is needed because the literal
             // contains zero bytes.
             velmora_test::writeFile(root + "/.VolumeIcon.icns", std::string("icns\0\0\x02\0", 8) + std::string(504, 'i'));
         },
         true},
        {"a PNG image", [&](const std::string& root, const std::string&) { velmora_test::writeFile(root + "/.VolumeIcon.icns", png); },
         true},
        {"a link to another file",
         [&](const std::string& root, const std::string& outside) {
             // The link's target is the same PNG that is accepted as a plain file, so only the
             // link can be the reason for refusing it.
             velmora_test::writeFile(outside + "/secret.icns", png);
             ASSERT_EQ(::symlink((outside + "/secret.icns").c_str(), (root + "/.VolumeIcon.icns").c_str()), 0);
         },
         false},
        {"a 2 MiB image",
         [&](const std::string& root, const std::string&) {
             // Signature and filler together make exactly 2,097,152 bytes. The start is that of
             // the accepted PNG, so only the size can rule it out.
             velmora_test::writeFile(root + "/.VolumeIcon.icns", png + std::string(2 * 1024 * 1024 - png.size(), 'x'));
         },
         false},
        {"a text file",
         [](const std::string& root, const std::string&) { velmora_test::writeFile(root + "/.VolumeIcon.icns", "not an icon"); },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        velmora_test::ScratchDir root("init-icon-root"), outside("init-icon-outside");
        c.make(root.path(), outside.path());
        // The custom-icon flag of the root folder.
        const unsigned char flags[2] = {KTFinderFlagHasCustomIcon >> 8, 0};
        // The attribute holds the flags high byte first, hence the shift by 8 above. Without it
        // the folder would not count as having a custom icon, which the next line confirms before
        // the page is tested.
        ASSERT_EQ(::setxattr(root.path().c_str(), KTFinderFlagsAttribute, flags, 2, 0), 0);
        ASSERT_TRUE(NSFileManager::itemHasCustomIcon(root.path()));
        auto volume = media_test::mountedVolume("sdx", kKTMediaFSTypeExt4, "ext4", root.path(), [](KTMediaFields& f) {
            f.set(KTMediaFlag::wholeDisk, true);
            f.e_media.set("Size", std::uint64_t(64) << 30);
        });
        auto page = pageFor(volume);
        page->runTool();
        // The run is a group whose members can be groups themselves. The icon task sits in one of
        // those inner groups, so the search below goes down two levels.
        auto alliance = std::dynamic_pointer_cast<VLTaskGroup>(page->runningTask());
        ASSERT_TRUE(alliance);
        ASSERT_TRUE(page->initializeInfo());
        // A reference into the page's own info, not a copy, so it is read before finish() ends the
        // run.
        const auto& kept = page->initializeInfo()->customVolumeIcon;
        bool iconTask = false;
        for (const auto& task : alliance->tasks())
            if (auto group = std::dynamic_pointer_cast<VLTaskGroup>(task))
                for (const auto& member : group->tasks()) iconTask = iconTask || member->name() == "Set Volume Icon";
        EXPECT_EQ(iconTask, c.kept);
        if (c.kept) {
            ASSERT_TRUE(kept);
            // Compared inside EXPECT_TRUE so that a mismatch does not print the binary contents of
            // both images.
            EXPECT_TRUE(*kept == velmora_test::readFile(root.path() + "/.VolumeIcon.icns")) << "byte for byte";
        } else {
            EXPECT_FALSE(kept);
        }
        // The run is stopped before the scratch folders, one of them the volume's mount point, are
        // removed at the end of the loop body.
        finish(page);
    }
}

} // namespace initialize_page_gui
