// The Clone page's continuous synchronisation over volumes described as
// media records on real folders: why the box is unavailable (its tool tip
// and the page's trace record, read back from the trace file by the test's
// own reader), a target without a UUID, what the end of a clone that
// failed, was cancelled or had the box off writes (and that it makes no
// set), the notifications for what cannot be made, and the help popover.
// Sets on real volumes: clone_view_controller_sync_systest.cpp.
#include "app/tools/clone_view_controller.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QTest>
#include <QTextEdit>
#include <QToolButton>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/clone/clone_trace.h"
#include "app/clone/copy_task.h"
#include "app/clone/tests/support/clone_media.h"
#include "app/copysets/backup_set_change_manager.h"
#include "app/copysets/copy_sets.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/tools/tests/support/chooser_clicks.h"
#include "app/tools/tests/support/clone_sync_records.h"
#include "app/tools/tests/support/page_test_support.h"
#include "platform/qt/popover.h"
#include "tasks/task_group.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/isolated_user_data.h"
#include "testing/scratch_dir.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace clone_page_sync {

using namespace toolpage_test;
using MediaPtr = std::shared_ptr<KTMedia>;

constexpr std::uint64_t GB = 1000ull * 1000 * 1000;
// Both are full UUIDs of 36 characters. The test of the box cuts the source's down to 31 to get
// one the page rejects.
constexpr char kSourceUUID[] = "4A1E3C2B-0D6F-4E8A-9B7C-1F2E3D4C5B6A";
constexpr char kTargetUUID[] = "9C8B7A6F-5E4D-4C3B-8A29-0F1E2D3C4B5A";

using clone_sync_test::has;
using clone_sync_test::syncRecords;

// Opens the page on described volumes whose mount points are real folders in a scratch directory,
// so that what the page looks for on disk can be put there. Trace records go to a file that
// records() reads back, and notifications are collected in a list instead of being shown to the
// user.
class ClonePageSync : public ::testing::Test {
protected:
    // The logger is the process-wide one and writes into the scratch directory from here on. The
    // change manager is a single shared instance too, which is why TearDown has to clear what a
    // test leaves in it.
    void SetUp() override
    {
        velmora_test::testApplication();
        defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        VLToolViewController::reloadHiddenToolHelp();
        previousAlerts = ns::setAlertPresenter(alerts);
        KT::trace::set_global_logger(KT::trace::open_logger(logFile(), KT::trace::default_buffer_size, 7));
        manager = &VL::BackupSetChangeManager::instance();
    }
    void TearDown() override
    {
        // The page goes before the logger and the alert presenter are taken away, so that anything
        // it still traces or asks while closing ends up with the test.
        page.reset();
        KT::trace::set_global_logger(nullptr);
        ns::setAlertPresenter(previousAlerts);
        // The sets a test made go with it.
        for (const auto& [file, sets] : manager->sets())
            for (const auto& set : sets)
                manager->removeSet(set, [](const KT::BackupSet&, const VL::BackupSetChangeManager::path&) { return true; });
    }
    // The name follows logs_: app-0.tlg at first, app-1.tlg after the first call of records().
    std::string logFile() const { return dir.file("app-" + std::to_string(logs_) + ".tlg"); }
    // The records written since the last call (the logger is flushed, and
    // the next goes to a new file).
    std::vector<std::string> records()
    {
        KT::trace::set_global_logger(nullptr);
        // The old file has to be read before logs_ grows, because logFile() builds the name from
        // it; the logger opened afterwards then writes to the next file. Swapping these steps
        // would read a file that does not exist yet.
        auto out = syncRecords(logFile());
        ++logs_;
        KT::trace::set_global_logger(KT::trace::open_logger(logFile(), KT::trace::default_buffer_size, 7));
        return out;
    }

    MediaPtr drive(const std::string& bsd, std::uint64_t size)
    {
        return records_->add(bsd, nullptr, {kKTMediaFSTypeUnknown, "GUID_partition_scheme", size, "", false,
                                           {KTMediaFlag::wholeDisk}});
    }
    // The defaults describe a source that can be synchronised, so a test names just what it wants
    // to spoil. Cases fill it by position, {uuid, writable, backups}, so the order of the fields
    // matters.
    struct Vol {
        std::string uuid = kSourceUUID;
        bool writable = true;
        bool backups = false;  // a "Backups.backupdb" folder at its root
        KTMediaFSType type = kKTMediaFSTypeHFSPlusJ;
    };
    // A volume of disk mounted on a folder of its own.
    MediaPtr volume(const std::string& bsd, const MediaPtr& disk, const std::string& name, const Vol& v)
    {
        // The running number keeps folders apart when a test describes the same disk name again.
        // The test of the box makes xdb1-1, xda1-2, xdb1-3 and so on; with a shared folder, the
        // backup folder of one case would still be there in the next.
        const std::string where = dir.file(bsd + "-" + std::to_string(++folders_));
        ::mkdir(where.c_str(), 0755);
        if (v.backups) ::mkdir((where + "/Backups.backupdb").c_str(), 0755);
        auto m = records_->add(bsd, disk, {v.type, "Apple_HFS", 60 * GB, name, true, {}});
        // Puts the real folder in place of the mount point given by the record table. Whatever its
        // drive's size, a volume has 60 GB with 40 GB free, exactly 9,765,625 blocks of 4096
        // bytes, which leaves 20 GB in use.
        m->modify([&](KTMediaFields& f) {
            f.e_where = where;
            f.e_uuid = v.uuid;
            f.set(KTMediaFlag::volumeWritable, v.writable);
            f.e_probedAttributes.set("fsBlockSize", static_cast<std::uint64_t>(4096));
            f.e_probedAttributes.set("fsFreeBlockCount", static_cast<std::uint64_t>(40 * GB / 4096));
        });
        return m;
    }
    // The provider and the notification poster are in place before the source is set, so that
    // nothing the page does on learning its source reaches the real system. A notification is kept
    // as "title: message".
    void open(const MediaPtr& source)
    {
        page = VLToolViewController::create<VLCloneViewController>(VLCloneToolID);
        page->setMediaProvider(records_->table);
        page->setNotificationPoster([this](const std::string& title, const std::string& message) {
            notifications.push_back(title + ": " + message);
        });
        page->setRepresentedObject(VLRepresentedObject(source));
        window.show(page->view());
        ASSERT_TRUE(page->continuousCloneButton());
    }
    // Chooses target in the page's chooser as a click does.
    void choose(const MediaPtr& target)
    {
        std::string why;
        // This goes through the chooser, so the page and the chooser both know the target
        // afterwards. A failure ends this helper and not the test that called it.
        ASSERT_TRUE(pages_test::clickInChooser(*page->chooser(), *page, target, why)) << why;
    }
    // The file names in the change manager's folder. An empty list is how the tests tell that no
    // set was written.
    std::vector<std::string> setFiles() const { return clone_sync_test::fileNames(manager->folder().native().str()); }

    // Declared first and so destroyed last, after the page and the records that refer to folders
    // in it.
    velmora_test::ScratchDir dir{"clone-sync"};
    int logs_ = 0;
    int folders_ = 0;
    // Held by pointer so that a test can drop the whole table and describe the same disk names
    // afresh.
    std::unique_ptr<clone_test::MediaRecords> records_ = std::make_unique<clone_test::MediaRecords>();
    PageWindow window;
    std::shared_ptr<VLCloneViewController> page;
    std::shared_ptr<AnsweringPresenter> alerts = std::make_shared<AnsweringPresenter>();
    std::shared_ptr<ns::AlertPresenter> previousAlerts;
    VL::BackupSetChangeManager* manager = nullptr;
    std::vector<std::string> notifications;
};

TEST_F(ClonePageSync, TheBoxIsOfferedOnlyForASourceThatCanBeKeptInStep)
{
    struct Case {
        const char* what;
        Vol source;
        bool formatted;
        bool withTarget;
        std::string tip;
        std::string record;
    };
    // Five characters short of a full UUID; the rejected value is quoted in the trace record.
    const std::string thirtyOne = std::string(kSourceUUID).substr(0, 31);
    // One obstacle per case, apart from the read-only source that is also a backup volume: it
    // shows that being read-only is reported ahead of the backups. The last case has no obstacle,
    // and its empty tip stands for an available box.
    const Case cases[] = {
        {"no file system", {}, false, true, "The source drive does not have a formatted volume.",
         "CC: disabled -- 'xda1' is not formatted"},
        {"a UUID of 31 characters", {thirtyOne}, true, true,
         "The source drive format does not support automatic synchronization.",
         "CC: disabled -- 'xda1' invalid uuid '" + thirtyOne + "'"},
        {"read-only, and a backup volume too", {kSourceUUID, false, true}, true, true,
         "The source drive is read-only. There is nothing to synchronize.", "CC: disabled -- 'xda1' read-only"},
        {"a backup volume", {kSourceUUID, true, true}, true, true,
         "The source drive is used for Time Machine backups. Automactic synchronization is not supported.",
         "CC: disabled -- 'xda1' time-machine"},
        {"no target", {}, true, false, "A destination drive has not been selected.",
         "CC: disabled -- 'xda1' no target selected"},
        {"available", {}, true, true, "", std::string("CC: enabled -- 'xda1' (") + kSourceUUID + ")"},
    };
    for (const auto& c : cases) {
        // A new table for each case, since the disk names repeat. The page of the previous case is
        // already gone by then, reset at the end of the loop.
        records_ = std::make_unique<clone_test::MediaRecords>();
        auto b = drive("xdb", 200 * GB);
        volume("xdb1", b, "Store", {kTargetUUID});
        auto a = drive("xda", 100 * GB);
        Vol made = c.source;
        // An unformatted source is a volume of unknown type; its folder and UUID stay valid, so
        // the type alone decides.
        if (!c.formatted) made.type = kKTMediaFSTypeUnknown;
        auto mac = volume("xda1", a, "Mac", made);
        open(mac);
        // The box is off again after any earlier answer.
        page->continuousCloneButton()->setChecked(true);
        // Tells the page its target directly. Null is the "no target" case, and the drive xdb
        // stands for a target in the others.
        page->updateStateForSelectedTarget(c.withTarget ? b : nullptr);
        auto* box = page->continuousCloneButton();
        EXPECT_EQ(box->isEnabled(), c.tip.empty()) << c.what;
        // The box was ticked just before, so this shows that the update clears it even where it
        // stays available.
        EXPECT_FALSE(box->isChecked()) << c.what;
        EXPECT_EQ(box->toolTip().toStdString(), c.tip) << c.what;
        const auto written = records();
        ASSERT_FALSE(written.empty()) << c.what;
        // Opening the page may write records of its own; the last one belongs to the update above.
        EXPECT_EQ(written.back(), c.record) << c.what;
        EXPECT_FALSE(page->prefersFileCopy()) << c.what;
        page.reset();
    }
}

TEST_F(ClonePageSync, ATargetWithoutAUUIDLeavesTheBoxOffButAvailable)
{
    auto a = drive("xda", 100 * GB);
    auto mac = volume("xda1", a, "Mac", {});
    auto b = drive("xdb", 200 * GB);
    // The target has an empty UUID while the source keeps a good one, so a missing UUID on the
    // target does not disable the box as a bad one on the source does.
    volume("xdb1", b, "Store", {""});
    open(mac);
    choose(b);
    EXPECT_TRUE(page->continuousCloneButton()->isEnabled());
    EXPECT_FALSE(page->continuousCloneButton()->isChecked());
    // An image destination: no drive, no box.
    page->chooser()->setChosenDiskImageURL(dir.file("mac.img"));
    // Null media with an image path set means that the image is the destination. The box then
    // gives the same reason as with nothing chosen, because there is no drive to keep in step.
    page->chooserDidChooseMedia(*page->chooser(), nullptr);
    EXPECT_FALSE(page->continuousCloneButton()->isEnabled());
    EXPECT_EQ(page->continuousCloneButton()->toolTip().toStdString(), "A destination drive has not been selected.");
}

// A task ended as asked: with an error, cancelled while it waited, or well.
enum class Ending { succeeded, failed, cancelled };
// Gives back a real task that has already ended, so that cloneDidTerminate sees the states a
// finished clone would have. The callers check canceled() and hasError() before relying on them.
std::shared_ptr<VLTask> endedTask(Ending ending)
{
    auto task = VLBlockTask::taskWithBlock([ending](std::optional<ns::Error>& error) {
        if (ending == Ending::failed) error = ns::Error(ns::NSPOSIXErrorDomain, EIO, {});
    });
    // The gate is handed a callback and does not call it, so the task stays waiting and stop()
    // reaches it before its block runs. The gate has to be set before run().
    if (ending == Ending::cancelled) task->setStartGate([](VLTask::GateAnswer) {});
    task->run();
    if (ending == Ending::cancelled) task->stop();
    // The end of the task may arrive through the event loop, so events are handled until it has
    // terminated.
    pages_test::runUntil([&] { return task->terminated(); });
    return task;
}

TEST_F(ClonePageSync, ACloneThatFailedOrWasCancelledOrHadTheBoxOffMakesNoSet)
{
    auto a = drive("xda", 100 * GB);
    auto mac = volume("xda1", a, "Mac", {});
    auto b = drive("xdb", 200 * GB);
    auto store = volume("xdb1", b, "Store", {kTargetUUID});
    open(mac);
    choose(b);
    auto* box = page->continuousCloneButton();
    ASSERT_TRUE(box->isEnabled());
    // The target is unmounted after the choice, when the box is already available. The cases below
    // should stop before they try to make a set; the success at the end does try, and fails for
    // want of a mounted target.
    store->modify([](KTMediaFields& f) {
        f.set(KTMediaFlag::mounted, false);
        f.e_where.clear();
    });
    struct Case {
        const char* what;
        bool task;
        Ending ending;
        bool boxOn;
        std::string record;
    };
    // Each case lacks one condition and ticks the box unless the box itself is the point, so the
    // record shows which condition stopped it. A null task counts as a clone that did not happen.
    const Case cases[] = {
        {"no task", false, Ending::succeeded, true, "CC: skip, task is nil"},
        {"cancelled", true, Ending::cancelled, true, "CC: skip, task canceled"},
        {"failed", true, Ending::failed, true, "CC: skip, task error"},
        {"the box off", true, Ending::succeeded, false, "CC: skip, option off"},
    };
    for (const auto& c : cases) {
        auto task = c.task ? endedTask(c.ending) : nullptr;
        if (task) {
            EXPECT_EQ(task->canceled(), c.ending == Ending::cancelled) << c.what;
            EXPECT_EQ(task->hasError(), c.ending == Ending::failed) << c.what;
        }
        box->setChecked(c.boxOn);
        page->cloneDidTerminate(task);
        // Each call of records() starts a new file, so the last record read here was written by
        // this case.
        EXPECT_EQ(records().back(), c.record) << c.what;
        EXPECT_TRUE(setFiles().empty()) << c.what;
        EXPECT_TRUE(notifications.empty()) << c.what;
    }

    // A success with the box on, onto a target that is not mounted: no set
    // can be made, and the user hears so.
    box->setChecked(true);
    // The record announcing the set is written before the attempt, so it appears even though no
    // set results. The one notification is also the first of the whole test: the skipped cases
    // posted none.
    page->cloneDidTerminate(endedTask(Ending::succeeded));
    EXPECT_EQ(records().back(), "CC: Creating set for source 'Mac' and target 'Store'");
    EXPECT_TRUE(setFiles().empty());
    ASSERT_EQ(notifications.size(), 1u);
    EXPECT_EQ(notifications[0], "Automatic Clone Synchronization Failed: A clone set could not be created.");
}

TEST_F(ClonePageSync, WhatCannotBeMadeOrWrittenIsToldInANotification)
{
    auto a = drive("xda", 100 * GB);
    auto mac = volume("xda1", a, "Mac", {});
    auto c = drive("xdc", 200 * GB);
    auto away = volume("xdc1", c, "Away", {"1B2C3D4E-5F60-4718-8293-A4B5C6D7E8F9"});
    // The drive is attached but its sole volume is not mounted, which leaves no folder to
    // synchronise into.
    away->modify([](KTMediaFields& f) {
        f.set(KTMediaFlag::mounted, false);
        f.e_where.clear();
    });
    open(mac);
    // createBackupSetWithSource is called directly, without the box or a finished clone, to reach
    // two different failures. An image path in place of a target drive is an unknown drive type; a
    // drive without a mounted volume is a set that cannot be created.
    page->createBackupSetWithSource(mac, nullptr, dir.file("mac.img"));
    page->createBackupSetWithSource(mac, c);
    ASSERT_EQ(notifications.size(), 2u);
    EXPECT_EQ(notifications[0], "Automatic Clone Synchronization Failed: Unknown drive types.");
    EXPECT_EQ(notifications[1], "Automatic Clone Synchronization Failed: A clone set could not be created.");
    // The record is searched for and not taken from the end, because the second call ran after the
    // one that wrote it.
    EXPECT_TRUE(has(records(), "CC: Source 'Mac' or target '" + dir.file("mac.img") + "' are not media, skipping"));
    EXPECT_TRUE(setFiles().empty());

}

TEST_F(ClonePageSync, TheHelpHangsFromItsButtonAndSaysHowSynchronisationWorks)
{
    auto a = drive("xda", 100 * GB);
    auto mac = volume("xda1", a, "Mac", {});
    open(mac);
    ASSERT_TRUE(page->continuousHelpButton());
    QTest::mouseClick(page->continuousHelpButton(), Qt::LeftButton);
    // The popover may take a few turns of the event loop to appear, so both its existence and its
    // visibility are waited for.
    ASSERT_TRUE(pages_test::runUntil([&] { return page->continuousHelpPopover() && page->continuousHelpPopover()->isVisible(); }));
    auto* popover = page->continuousHelpPopover();
    // Qt::Popup is what lets Qt close the window when the user clicks elsewhere.
    EXPECT_TRUE(popover->windowFlags().testFlag(Qt::Popup));
    // The anchor is the widget that holds the button, not the button itself.
    EXPECT_EQ(popover->anchor(), page->continuousHelpButton()->parentWidget());
    auto* text = page->continuousHelpTextView();
    ASSERT_TRUE(text);
    EXPECT_TRUE(text->isReadOnly());
    // The whole text is compared, including the blank line between its two paragraphs, so a change
    // of wording on the page has to be made here as well.
    EXPECT_EQ(text->toPlainText().toStdString(),
              "When automatic cloning is enabled, Vigilor will continually synchronize the source drive with the "
              "selected destination drive.\n\nIf neither drive is attached to the system, synchronized cloning will "
              "automatically pause and resume when both drives become available again.");
    popover->close();
    // Closing takes effect through the event loop, and the page then reports no popover. The local
    // pointers popover and text should not be used from here on.
    EXPECT_TRUE(pages_test::runUntil([&] { return !page->continuousHelpPopover(); })) << "the popover goes once closed";
}

} // namespace clone_page_sync
