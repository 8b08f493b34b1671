// The checker's page with the task framework's stand-in for velmorad: the
// idle lists by tool and volume, the steps the checker's lines make, and
// what a failed verify offers. The run on a real damaged volume is the
// system test's.
#include "app/tools/repair_view_controller.h"

#include <gtest/gtest.h>

#include <QAbstractButton>

#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_page_support.h"
#include "app/tool_selection.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/media_provider.h"
#include "media/tests/fake_machine.h"
#include "media/tests/media_test_support.h"
#include "tasks/operations/volume_tasks.h"
#include "testing/scratch_dir.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/task.h"
#include "tasks/tests/support/task_fixtures.h"
#include "tasks/tool_registry.h"

namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kGB = 1000000000ull;

// A volume of the disk model as the page meets it.
std::shared_ptr<KTMedia> volume(const std::string& name, KTMediaFSType type, std::uint64_t size, std::uint64_t used,
                                bool encrypted = false)
{
    auto media = KTMedia::initWithDeviceName(name, {});
    media->modify([&](KTMediaFields& f) {
        f.e_fsType = type;
        f.e_size = size;
        f.e_volName = name;
        f.set(KTMediaFlag::mediaWritable, true);
        f.set(KTMediaFlag::encrypted, encrypted);
        // What the volume probe reads: 4 KiB blocks, the unused ones free.
        f.e_probedAttributes.set("fsBlockSize", std::int64_t{4096});
        f.e_probedAttributes.set("fsFreeBlockCount", static_cast<std::int64_t>((size - used) / 4096));
    });
    return media;
}

QString titleOf(const QVariant& entry)
{
    return entry.toMap().value(QString::fromLatin1(VLContentAttributedStringValueKey)).value<ns::AttributedString>().string();
}
unsigned statusOf(const QVariant& entry)
{
    return entry.toMap().value(QString::fromLatin1(VLContentStatusKey)).toUInt();
}
bool disabled(const QVariant& entry) { return entry.toMap().value(QString::fromLatin1(VLContentDisabledKey)).toBool(); }

class RepairPage : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        vltest::TaskTest::SetUp();
        velmora_test::testApplication();
        previous_ = ns::setAlertPresenter(presenter);
        toolpage_test::defaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        VLToolViewController::reloadHiddenToolHelp();
        window.emplace();
    }
    void TearDown() override
    {
        pages_.clear();
        window.reset();
        ns::setAlertPresenter(previous_);
        vltest::TaskTest::TearDown();
    }
    std::shared_ptr<VLRepairViewController> page(const char* tool, const std::shared_ptr<KTMedia>& media)
    {
        auto p = VLToolViewController::create<VLRepairViewController>(tool);
        p->setRepresentedObject(VLRepresentedObject(media));
        window->show(p->view());
        pages_.push_back(p);
        return p;
    }
    std::vector<std::shared_ptr<VLRepairViewController>> pages_;
    std::shared_ptr<toolpage_test::AnsweringPresenter> presenter = std::make_shared<toolpage_test::AnsweringPresenter>();
    std::shared_ptr<ns::AlertPresenter> previous_;
    std::optional<toolpage_test::PageWindow> window;
};

TEST_F(RepairPage, RebuildIsWorthItOnlyForAVolumeInRealUse)
{
    struct Case {
        std::uint64_t used, size;
        bool worth;
    } cases[] = {
        {1 * kGB, 200 * kGB, false},  // 0.5 % and under 2.5 GB
        {3 * kGB, 200 * kGB, true},   // over 2.5 GB
        {2 * kGB, 200 * kGB, true},   // exactly 1 %
        {2500000000ull, 400 * kGB, false},
        {200 * kGB, 200 * kGB, false},  // full
        {0, 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VLRepairViewController::rebuildWorthIt(c.used, c.size), c.worth) << c.used << " of " << c.size;

    // The page of a volume of minimal usage cannot start.
    auto p = page(VLRebuildCatalogToolID, volume("sdq1", kKTMediaFSTypeHFSPlusJ, 200 * kGB, 1 * kGB));
    EXPECT_FALSE(p->progressButton()->isEnabled());
    EXPECT_EQ(p->progressView()->description().toStdString(), kVLRepairMinimalUsageText);
    // The rebuild's own placeholders.
    std::vector<QString> titles;
    for (const auto& e : p->statusContent()) titles.push_back(titleOf(e));
    EXPECT_NE(std::find(titles.begin(), titles.end(), QStringLiteral("Rebuilding catalog…")), titles.end());
}

// A locked LUKS container says so and offers "Unlock…"; an encrypted APFS
// volume, which Linux cannot unlock, can be verified but not repaired.
TEST_F(RepairPage, EncryptedVolumesThatCannotBeCheckedSaySo)
{
    struct Case {
        const char* tool;
        KTMediaFSType type;
        bool locked, unlockable;
    } cases[] = {
        {VLVerifyToolID, kKTMediaFSTypeLUKS, true, true},
        // A LUKS container as the disk model reads it: encrypted, with no
        // file system it knows.
        {VLVerifyToolID, kKTMediaFSTypeUnknown, true, true},
        {VLRebuildCatalogToolID, kKTMediaFSTypeUnknown, true, true},
        {VLRepairToolID, kKTMediaFSTypeLUKS, true, true},
        {VLRepairToolID, kKTMediaFSTypeAPFS, true, false},
        {VLVerifyToolID, kKTMediaFSTypeAPFS, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.tool) + " " + std::to_string(c.type));
        auto p = page(c.tool, volume("sdq2", c.type, 10 * kGB, 5 * kGB, true));
        EXPECT_EQ(p->isLocked(), c.locked);
        const QVariantList& content = p->statusContent();
        ASSERT_FALSE(content.isEmpty());
        const bool saysLocked = titleOf(content.last()).toStdString() == kVLRepairLockedText;
        EXPECT_EQ(saysLocked, c.locked);
        if (!c.locked) continue;
        EXPECT_EQ(content.size(), 1) << "no placeholders under the locked entry";
        EXPECT_EQ(statusOf(content.last()), VLStatusItemStatusWarning);
        EXPECT_EQ(p->buttonTitle().toStdString(), "Unlock…");
        EXPECT_EQ(p->progressButton()->isEnabled(), c.unlockable);
    }
}

// Idle: placeholders, the unresponsive-system warning first on a verify of
// the startup volume.
TEST_F(RepairPage, AVerifyOfTheStartupVolumeWarnsFirst)
{
    auto root = volume("sdq3", kKTMediaFSTypeHFSPlusJ, 10 * kGB, 5 * kGB);
    KTMediaMountRecord record;
    record.fsTypeName = "hfsplus";
    record.mountPoint = "/";
    root->setIsMounted(record);
    ASSERT_TRUE(root->isRoot());
    auto p = page(VLVerifyToolID, root);
    const QVariantList& content = p->statusContent();
    ASSERT_GE(content.size(), 2);
    EXPECT_EQ(content.first(), VLStatusItemContent::unresponsiveSystemWarningForMedia(root));
    EXPECT_TRUE(disabled(content.last())) << "placeholders follow";

    // Only a verify warns; a repair of the running system's volume needs a
    // restart from another drive.
    auto other = page(VLRepairToolID, root);
    EXPECT_TRUE(other->forcedRestart());
    for (const auto& entry : other->statusContent())
        EXPECT_NE(entry, QVariant(VLStatusItemContent::unresponsiveSystemWarningForMedia(root)));
}

// The checker's lines become steps: "Checking …" and "… OK." open a busy
// step, other lines close the current one; error lines go under the step
// they close, a warning for lines of level 3, an error for lines without a
// level. A failed verify then offers Repair for the same volume.
TEST_F(RepairPage, LinesBecomeStepsAndAFailedVerifyOffersRepair)
{
    auto media = volume("sdq4", kKTMediaFSTypeHFSPlusJ, 10 * kGB, 5 * kGB);
    auto p = page(VLVerifyToolID, media);
    EXPECT_EQ(velmora_test::saveScreenshots(*p->view(), "pages", "consistency-check-idle").size(), 4u);
    p->runTool();
    ASSERT_TRUE(vltest::runMainUntil([&] { return p->checkTask() && p->checkTask()->running(); }, 10s));
    ASSERT_FALSE(daemon->starts.empty());
    EXPECT_EQ(daemon->starts.back().selector, "startFsckCheck:");
    auto check = p->checkTask();

    const auto line = [&](const std::string& text, const char* error = nullptr) {
        ns::Dict report{{"type", "fsck"}, {"info", text}, {"log_level", 0}};
        if (error) report.set("error", error);
        check->progressReport(report);
    };
    line("Checking Journaled HFS Plus volume.");
    line("Checking extents overflow file.");
    line("Checking catalog file.");
    line("warning: the catalog's leaf count is off", "fsck_err");
    line("Checking multi-linked files.");
    line("Invalid volume free block count", "fsck_err");
    line("The volume Data could not be verified completely.");
    EXPECT_EQ(velmora_test::saveScreenshots(*p->view(), "pages", "consistency-check-running").size(), 4u);
    check->endAsyncCommand(ns::Dict{{"error", "fsck_fail"}, {"info", "The volume needs to be repaired."}});
    ASSERT_TRUE(vltest::runMainUntil([&] { return !p->busy(); }, 10s));

    struct Step {
        const char* begins;
        unsigned status;
        const char* under;
    } expected[] = {
        {"Checking Journaled HFS Plus volume.", VLStatusItemStatusSuccess, nullptr},
        {"Checking extents overflow file.", VLStatusItemStatusSuccess, nullptr},
        {"Checking catalog file.", VLStatusItemStatusWarning, "warning: the catalog's leaf count is off"},
        {"Checking multi-linked files.", VLStatusItemStatusError, "Invalid volume free block count"},
    };
    const QVariantList& content = p->statusContent();
    ASSERT_GE(content.size(), static_cast<int>(std::size(expected)));
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const QString title = titleOf(content[static_cast<int>(i)]);
        EXPECT_TRUE(title.startsWith(QString::fromUtf8(expected[i].begins))) << title.toStdString();
        EXPECT_EQ(statusOf(content[static_cast<int>(i)]), expected[i].status) << title.toStdString();
        if (expected[i].under)
            EXPECT_TRUE(title.endsWith(QStringLiteral("\n\n") + QString::fromUtf8(expected[i].under)))
                << title.toStdString();
        else
            EXPECT_FALSE(title.contains(QLatin1Char('\n'))) << title.toStdString();
    }
    // The checker's last error closes the list, and the footer says the
    // run failed, with that error.
    EXPECT_EQ(statusOf(content.last()), VLStatusItemStatusError);
    EXPECT_EQ(titleOf(content.last()).toStdString(), check->lastErrorInfo());
    EXPECT_EQ(p->progressView()->description().toStdString(),
              VLToolRegistry::nameOfTool(VLVerifyToolID) + " failed. " + check->lastErrorInfo());

    EXPECT_EQ(velmora_test::saveScreenshots(*p->view(), "pages", "consistency-check-failed").size(), 4u);
    // The button offers Repair; choosing it selects Repair for the volume.
    EXPECT_EQ(p->buttonTitle().toStdString(), VLToolRegistry::shortNameOfTool(VLRepairToolID));
    std::vector<ns::Dict> selections;
    const auto token = ns::NotificationCenter::defaultCenter().addObserver(
        velmora::kVLSelectToolNotification, nullptr, nullptr,
        [&](const ns::Notification& n) { selections.push_back(n.userInfo()); });
    p->progressButton()->click();
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(selections.size(), 1u);
    const auto expectedSelection = VLToolSelectionForObject(VLRepairToolID, VLRepresentedObject(media), true);
    ASSERT_TRUE(expectedSelection);
    EXPECT_EQ(ns::Value(selections[0]), ns::Value(*expectedSelection));
}

// A run asked for while the page shows its inline help (a tool selection
// that runs the tool, as a failed verify's Repair does) puts the help away
// and starts the check, not a run without a task.
TEST_F(RepairPage, ARunAskedForOverTheInlineHelpStartsTheCheck)
{
    toolpage_test::defaults()->setObject(kVLHideAllInlineToolHelpKey, false);
    VLToolViewController::reloadHiddenToolHelp();
    auto media = volume("sdq5", kKTMediaFSTypeHFSPlusJ, 10 * kGB, 5 * kGB);
    for (const char* tool : {VLRepairToolID, VLVerifyToolID}) {
        SCOPED_TRACE(tool);
        auto p = page(tool, media);
        if (!p->isHelpViewShowing()) GTEST_SKIP() << "the tool shows no inline help";
        ASSERT_EQ(p->buttonTitle().toStdString(), "Next");
        const std::size_t before = daemon->starts.size();
        p->runTool(false);
        EXPECT_FALSE(p->isHelpViewShowing());
        ASSERT_TRUE(p->checkTask()) << "no check was made";
        ASSERT_TRUE(vltest::runMainUntil([&] { return p->checkTask()->running(); }, 10s));
        ASSERT_EQ(daemon->starts.size(), before + 1);
        EXPECT_EQ(daemon->starts.back().selector, p->isVerify() ? "startFsckCheck:" : "startFsckRepair:");
        EXPECT_EQ(p->buttonTitle().toStdString(), "Cancel");
        p->checkTask()->endAsyncCommand(ns::Dict{});
        ASSERT_TRUE(vltest::runMainUntil([&] { return !p->busy(); }, 10s));
        EXPECT_FALSE(p->checkTask()->hasError()) << p->checkTask()->lastErrorInfo();
        // The footer says how the run ended.
        EXPECT_EQ(p->buttonTitle().toStdString(), "Done");
        EXPECT_EQ(p->progressView()->description().toStdString(),
                  VLToolRegistry::nameOfTool(tool) + " completed successfully.");
    }
}

// The disk model's requests of a made-up machine: an unmount empties its
// mount table, a mount writes the volume back (read-only when asked); each
// request is recorded and granted.
class MachineRequests : public media_test::GrantingRequests {
public:
    explicit MachineRequests(media_test::FakeMachine& machine) : machine_(machine) {}
    void mount(const std::string& name, const std::optional<std::string>&, const std::vector<std::string>& args,
               diskarb::request_done done) override
    {
        std::string line = "mount " + name;
        for (const auto& a : args) line += " " + a;
        record(line);
        const bool readOnly = std::find(args.begin(), args.end(), "rdonly") != args.end();
        machine_.mount(name, "259:1", where, "hfsplus", readOnly);
        done({});
    }
    void unmount(const std::string& name, std::uint32_t, diskarb::request_done done) override
    {
        record("unmount " + name);
        machine_.unmountAll();
        done({});
    }
    std::vector<std::string> lines() const
    {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::string where;

private:
    void record(const std::string& line)
    {
        std::lock_guard lock(mutex_);
        lines_.push_back(line);
    }
    media_test::FakeMachine& machine_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Around the check the page unmounts the volume and mounts it again only
// when it was mounted before, read-only after a failed repair: what it asks
// of the disk model.
TEST_F(RepairPage, AVolumeComesBackOnlyWhenItWasMountedReadOnlyAfterAFailedRepair)
{
    struct Case {
        bool mounted;
        bool fails;
        std::vector<std::string> requests;
    } cases[] = {
        {true, true, {"unmount loop7p1", "mount loop7p1 rdonly"}},
        {true, false, {"unmount loop7p1", "mount loop7p1"}},
        {false, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.mounted) + " " + std::to_string(c.fails));
        media_test::NoHomeOrApplicationVolume noHome;
        velmora_test::ScratchDir folder{"repair-remount"};
        media_test::FakeMachine machine("repair-remount");
        machine.loopDisk("loop7", "7:112", {{"loop7p1", "259:1"}});
        auto requests = std::make_shared<MachineRequests>(machine);
        requests->where = folder.path();
        machine.setRequests(requests);
        if (c.mounted) machine.mount("loop7p1", "259:1", folder.path(), "hfsplus");
        ASSERT_TRUE(machine.start());
        VLSetVolumeTaskMediaController(machine.controller());
        auto media = machine.media("loop7p1");
        ASSERT_TRUE(media);
        ASSERT_TRUE(vltest::runMainUntil([&] { return media->isMounted() == c.mounted; }, 10s));
        if (!c.mounted) media->modify([](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeHFSPlusJ; });
        ASSERT_TRUE(media->isHFSPlus()) << media->fsType();

        auto p = page(VLRepairToolID, media);
        p->runTool();
        ASSERT_TRUE(p->checkTask()) << "no repair was made";
        ASSERT_TRUE(vltest::runMainUntil([&] { return p->checkTask()->running(); }, 10s));
        if (c.mounted) { EXPECT_FALSE(media->isMounted()) << "checked while mounted"; }
        if (c.fails)
            p->checkTask()->endAsyncCommand(ns::Dict{{"error", "fsck_fail"}, {"info", "could not be repaired"}});
        else
            p->checkTask()->endAsyncCommand(ns::Dict{});
        ASSERT_TRUE(vltest::runMainUntil([&] { return !p->busy(); }, 10s));
        EXPECT_EQ(p->checkTask()->hasError(), c.fails);
        // The task controller's queue after the group: the mount, if any.
        ASSERT_TRUE(vltest::runMainUntil([&] { return requests->lines().size() >= c.requests.size(); }, 10s))
            << requests->lines().size();
        vltest::runMainFor(300ms);
        EXPECT_EQ(requests->lines(), c.requests);
        if (c.mounted) {
            EXPECT_TRUE(vltest::runMainUntil([&] { return media->isMounted(); }, 10s)) << "not mounted again";
        }
        pages_.clear();
        VLSetVolumeTaskMediaController(nullptr);
    }
}

} // namespace
