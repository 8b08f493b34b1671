// The Clone page's copy sets on real volumes: two ext4 loop volumes mounted
// in a folder only root can change stand for the source drive's volume and
// the target drive's (the records carry their real mount points and the
// UUIDs blkid reads, which the copy-set layer resolves through the mount
// table). A well-ended clone with the box on makes the pair's set, read
// back with python3-yaml and its ID checked with sha256sum; the same pair
// again makes none; the set turns the box on when the target is chosen;
// turning it off asks, "Cancel" keeps the set, "Disable" deletes its file;
// a set that cannot be written is told in a notification with the reason.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <QCheckBox>
#include <QTest>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/clone/copy_task.h"
#include "app/clone/tests/support/clone_media.h"
#include "app/clone/tests/support/mounted_volumes.h"
#include "app/copysets/backup_set_change_manager.h"
#include "app/copysets/copy_sets.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/tools/clone_view_controller.h"
#include "app/tools/tests/support/chooser_clicks.h"
#include "app/tools/tests/support/clone_sync_records.h"
#include "app/tools/tests/support/page_test_support.h"
#include "tasks/task_group.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/isolated_user_data.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace clone_sync_sys {

using clone_sync_test::has;
using MediaPtr = std::shared_ptr<KTMedia>;

// Every test gets two hand-made drive records, each with one volume tied to a mounted loop volume,
// and a page that open() builds on the first drive. No data is copied: a test hands
// cloneDidTerminate() a task that has already ended and then looks at the set files, the log and
// the notifications. The set manager is one instance for the whole process, so sets left in it
// would show up in the next test.
class ClonePageSetsOnVolumes : public ::testing::Test {
protected:
    // The checks that can skip come first. GoogleTest runs TearDown even after a skip, so manager_
    // is still null there when a check below ended the setup early.
    void SetUp() override
    {
        std::string why;
        if (::geteuid() != 0) GTEST_SKIP() << "mounting the loop volumes needs root";
        // This has to come before the volumes are mounted, so that the mounts are made inside the
        // private namespace.
        if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
        if (!volumes_.make(dir_.path(), {"from", "to"}, why)) GTEST_SKIP() << why;
        velmora_test::testApplication();
        toolpage_test::defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        VLToolViewController::reloadHiddenToolHelp();
        previousAlerts_ = ns::setAlertPresenter(alerts_);
        KT::trace::set_global_logger(KT::trace::open_logger(logFile(), KT::trace::default_buffer_size, 7));
        manager_ = &VL::BackupSetChangeManager::instance();

        const auto uuidOf = [](const std::unique_ptr<velmora_test::loop_device>& loop) {
            // With -p blkid probes the device itself instead of answering from its cache, and "-o
            // value" prints the bare UUID, whose line end is trimmed.
            return velmora_test::trimmed(velmora_test::command_output("blkid -p -s UUID -o value " + loop->device()));
        };
        sourceUUID_ = uuidOf(volumes_.loops[0]);
        targetUUID_ = uuidOf(volumes_.loops[1]);
        // A UUID in text is 32 hex digits and 4 hyphens. Empty or partial blkid output stops the
        // test here, before any record carries it.
        ASSERT_EQ(sourceUUID_.size(), 36u);
        // Each drive is made before its volume, which takes it as its parent.
        a_ = drive("xda");
        mac_ = volume("xda1", a_, "Mac", volumes_.points[0], sourceUUID_);
        b_ = drive("xdb");
        store_ = volume("xdb1", b_, "Store", volumes_.points[1], targetUUID_);
    }
    void TearDown() override
    {
        // The page goes first, while the logger and the alert presenter are still in place.
        page_.reset();
        KT::trace::set_global_logger(nullptr);
        if (previousAlerts_ || alerts_) ns::setAlertPresenter(previousAlerts_);
        if (manager_)
            for (const auto& [file, sets] : manager_->sets())
                for (const auto& set : sets)
                    (void)manager_->removeSet(set, [](const KT::BackupSet&, const VL::BackupSetChangeManager::path&) {
                        return true;
                    });
    }
    std::string logFile() const { return dir_.file("app-" + std::to_string(logs_) + ".tlg"); }
    std::vector<std::string> records()
    {
        // The logger is taken down before its file is read, and a new one is opened under the next
        // number. Each call therefore returns only what was logged since the call before: the
        // first reads app-0.tlg, the second app-1.tlg. Keep the result if it is needed twice.
        KT::trace::set_global_logger(nullptr);
        auto out = clone_sync_test::syncRecords(logFile());
        ++logs_;
        KT::trace::set_global_logger(KT::trace::open_logger(logFile(), KT::trace::default_buffer_size, 7));
        return out;
    }
    MediaPtr drive(const std::string& bsd)
    {
        return records_.add(bsd, nullptr, {kKTMediaFSTypeUnknown, "GUID_partition_scheme", 16 * clone_test::MiB, "",
                                           false, {KTMediaFlag::wholeDisk}});
    }
    MediaPtr volume(const std::string& bsd, const MediaPtr& disk, const std::string& name, const std::string& where,
                    const std::string& uuid)
    {
        auto m = records_.add(bsd, disk, {kKTMediaFSTypeExt4, "Linux", 15 * clone_test::MiB, name, true, {}});
        m->modify([&](KTMediaFields& f) {
            f.e_where = where;
            f.e_uuid = uuid;
            f.set(KTMediaFlag::volumeWritable, true);
            f.e_probedAttributes.set("fsBlockSize", static_cast<std::uint64_t>(4096));
            // 12 MiB in blocks of 4096 bytes is 3072 free blocks, so 3 MiB of the 15 MiB volume
            // count as used.
            f.e_probedAttributes.set("fsFreeBlockCount", static_cast<std::uint64_t>(12 * clone_test::MiB / 4096));
        });
        return m;
    }
    // The page on the source drive with the target drive chosen.
    void open()
    {
        // The provider and the poster are set before the page is given its drive, and the page is
        // shown before the chooser is clicked.
        page_ = VLToolViewController::create<VLCloneViewController>(VLCloneToolID);
        page_->setMediaProvider(records_.table);
        page_->setNotificationPoster([this](const std::string& title, const std::string& message) {
            // Title and message are joined with ": ", the form in which the tests compare them.
            notifications_.push_back(title + ": " + message);
        });
        page_->setRepresentedObject(VLRepresentedObject(a_));
        window_.show(page_->view());
        std::string why;
        // A failed ASSERT only leaves this helper, not the test, so callers check
        // HasFatalFailure() after open().
        ASSERT_TRUE(pages_test::clickInChooser(*page_->chooser(), *page_, b_, why)) << why;
    }
    std::vector<std::string> setFiles() const { return clone_sync_test::fileNames(manager_->folder().native().str()); }
    static std::shared_ptr<VLTask> succeeded()
    {
        // The block leaves the error unset, so the task ends as a success. It is run and waited
        // for here because cloneDidTerminate() is to get a task that has terminated.
        auto task = VLBlockTask::taskWithBlock([](std::optional<ns::Error>&) {});
        task->run();
        pages_test::runUntil([&] { return task->terminated(); });
        return task;
    }
    // The set's ID as sha256sum makes it of the two compact UUIDs.
    std::string expectedID() const
    {
        // printf %s adds no newline, which would change the hash. The source comes first, so the
        // same two volumes the other way round give another ID. cut drops the file name column
        // that sha256sum prints after the hash.
        return velmora_test::trimmed(velmora_test::command_output(
            "printf %s " + clone_sync_test::compact(sourceUUID_) + clone_sync_test::compact(targetUUID_) +
            " | sha256sum | cut -d' ' -f1"));
    }

    // Members are destroyed in reverse order, so the volumes go before the folder they are mounted
    // in.
    velmora_test::ScratchDir dir_{"clone-sets"};
    clone_test::MountedVolumes volumes_;
    int logs_ = 0;
    clone_test::MediaRecords records_;
    MediaPtr a_, mac_, b_, store_;
    std::string sourceUUID_, targetUUID_;
    toolpage_test::PageWindow window_;
    std::shared_ptr<VLCloneViewController> page_;
    std::shared_ptr<toolpage_test::AnsweringPresenter> alerts_ = std::make_shared<toolpage_test::AnsweringPresenter>();
    std::shared_ptr<ns::AlertPresenter> previousAlerts_;
    VL::BackupSetChangeManager* manager_ = nullptr;
    std::vector<std::string> notifications_;
};

TEST_F(ClonePageSetsOnVolumes, AWellEndedCloneWithTheBoxOnMakesThePairsSetOnce)
{
    open();
    if (HasFatalFailure()) return;
    auto* box = page_->continuousCloneButton();
    // A disabled check box ignores clicks, so this is checked before the click, with the tool tip
    // as the explanation.
    ASSERT_TRUE(box->isEnabled()) << box->toolTip().toStdString();
    EXPECT_FALSE(box->isChecked());
    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_TRUE(box->isChecked());
    EXPECT_TRUE(setFiles().empty()) << "turning the box on makes nothing yet";

    page_->cloneDidTerminate(succeeded());
    // The message is evaluated only when the check fails, so front() is never called on an empty
    // list.
    EXPECT_TRUE(notifications_.empty()) << notifications_.front();
    const auto files = setFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string id = expectedID();
    EXPECT_EQ(files[0], id + ".yml");
    EXPECT_TRUE(has(records(), "CC: Creating set for source 'Mac' and target 'Store'"));
    const std::string path = manager_->folder().native().str() + "/" + files[0];
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask leaves only the permission bits: the owner may read and write the set's file,
    // others may not.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // One line is printed per set, so a second set in the file would break the comparison too.
    // Python's errors go to the same output and show up in the failure message.
    const auto view = velmora_test::command_output(
        "python3 -c 'import sys, yaml\n"
        "for s in yaml.safe_load(open(sys.argv[1]))[\"sets\"]:\n"
        "    print(s[\"uuid\"], s[\"source\"][0][\"voluuid\"], len(s[\"store\"]))' '" +
        path + "' 2>&1");
    EXPECT_EQ(view, id + " " + sourceUUID_ + " 1\n");
    EXPECT_TRUE(VLCopySetForMedia(mac_, store_)) << "the copy-set layer finds the pair's set";
    // The sets of a volume: by its UUID in any letter case; none of the
    // target, which is no set's source.
    EXPECT_EQ(VLCopySetsForVolume(mac_).size(), 1u);
    std::string upper = sourceUUID_;
    // toupper() is undefined for negative char values, hence the unsigned char parameter.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    ASSERT_NE(upper, sourceUUID_) << "blkid gives the UUID in lower case";
    // This record has no parent and no mount point, so only the UUID can lead to the set.
    auto shouted = records_.add("xdc1", nullptr, {kKTMediaFSTypeExt4, "Linux", 15 * clone_test::MiB, "Upper", true, {}});
    shouted->modify([&](KTMediaFields& f) { f.e_uuid = upper; });
    EXPECT_EQ(VLCopySetsForVolume(shouted).size(), 1u) << upper;
    EXPECT_TRUE(VLCopySetsForVolume(store_).empty());
    EXPECT_TRUE(VLCopySetsForVolume(nullptr).empty());

    // The same pair again: the set is there, nothing new.
    page_->cloneDidTerminate(succeeded());
    EXPECT_EQ(setFiles(), files);
    // The earlier records() call took the "Creating set" line with it, so this log covers only
    // what came after.
    EXPECT_EQ(records().back(), "CC: Source 'Mac' and target 'Store' have an existing set, skipping");
}

TEST_F(ClonePageSetsOnVolumes, TheSetTurnsTheBoxOnCancelKeepsItAndDisableDeletesItsFile)
{
    // The set is made directly, without a clone, and added before open() so that it is there when
    // the target is chosen.
    auto set = VLCreateCopySet(mac_, store_);
    ASSERT_TRUE(set);
    std::error_code ec;
    const std::string file = manager_->pathForSet(*set).native().str();
    manager_->addSet(set, manager_->pathForSet(*set), ec);
    ASSERT_FALSE(ec) << ec.message();
    open();
    if (HasFatalFailure()) return;
    auto* box = page_->continuousCloneButton();
    EXPECT_TRUE(box->isChecked()) << "the pair's set turns the box on";
    EXPECT_TRUE(box->isEnabled());
    EXPECT_TRUE(page_->usingCopySet());
    EXPECT_TRUE(has(records(), "CC: Source 'Mac' and target 'Store' have an existing set"));

    // Off, then "Cancel": on again, the set kept.
    alerts_->answers = {ns::kAlertSecondButtonReturn};
    // The answer is put in place before the click because the alert is shown and answered while
    // the click is handled.
    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_EQ(alerts_->shown.size(), 1u);
    EXPECT_EQ(alerts_->shown[0].message, "Disable Automatic Synchronization");
    EXPECT_EQ(alerts_->shown[0].informative,
              "Automatic synchronization is active for the selected source and destination drives. Disable it?");
    EXPECT_EQ(alerts_->shown[0].buttons, (std::vector<std::string>{"Disable", "Cancel"}));
    // The click itself had turned the box off, so a checked box here means the page turned it on
    // again.
    EXPECT_TRUE(box->isChecked());
    EXPECT_TRUE(std::filesystem::exists(file));

    // Off, then "Disable": the set and its file are gone.
    alerts_->answers = {ns::kAlertFirstButtonReturn};
    QTest::mouseClick(box, Qt::LeftButton);
    // The list of shown alerts grows over the whole test: one from the "Cancel" round and one from
    // this one.
    EXPECT_EQ(alerts_->shown.size(), 2u);
    EXPECT_FALSE(box->isChecked());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(VLCopySetForMedia(mac_, store_));
    EXPECT_EQ(records().back(), "CC: Removing set for 'xda1', 'xdb1' pair");
}

TEST_F(ClonePageSetsOnVolumes, ASetThatCannotBeWrittenIsToldWithTheReason)
{
    open();
    if (HasFatalFailure()) return;
    auto* box = page_->continuousCloneButton();
    QTest::mouseClick(box, Qt::LeftButton);
    ASSERT_TRUE(box->isChecked());
    // A folder where the set's file would go: even root cannot put a file
    // in its place.
    const std::string blocked = manager_->folder().native().str() + "/" + expectedID() + ".yml";
    ASSERT_EQ(::mkdir(blocked.c_str(), 0700), 0);
    // With a file inside, the folder cannot be removed as an empty one to make room either.
    velmora_test::writeFile(blocked + "/keep", "x");
    page_->cloneDidTerminate(succeeded());
    std::error_code ec;
    // The folder is cleared away before the checks, since a failed ASSERT would leave the test at
    // once. The error code keeps remove_all() from throwing.
    std::filesystem::remove_all(blocked, ec);
    ASSERT_EQ(notifications_.size(), 1u);
    // rfind() with position 0 can match only at the start, so this tests the prefix without
    // searching the rest.
    EXPECT_EQ(notifications_[0].rfind("Automatic Clone Synchronization Failed: ", 0), 0u) << notifications_[0];
    // An empty reason would leave exactly the prefix, so a longer text shows that something
    // follows it.
    EXPECT_GT(notifications_[0].size(), std::string("Automatic Clone Synchronization Failed: ").size())
        << "the reason is told";
}

} // namespace clone_sync_sys
