// The Glintcheck page over a disk model of a made-up machine, its tests
// answered by a scripted daemon: the idle list (with the startup drive's
// warning first), one line per test resolving to its result, the bar by
// whole tests and within the running one, results kept over a new probe,
// and a cancel back to the idle list.
#include "app/tools/glintcheck_view_controller.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <optional>

#include "app/tools/tests/support/page_test_support.h"
#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tool_page_support.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "media/tests/fake_machine.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_group.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/environment.h"
#include "testing/scratch_defaults.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

using pages_test::runUntil;

class GlintcheckPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        ns::UserDefaults::standardUserDefaults()->setObject(kVLHideAllInlineToolHelpKey, true);
        VLToolViewController::reloadHiddenToolHelp();
        KTMedia::setApplicationVolumeDevice(std::nullopt);
        KTMedia::setHomeFolderDevice(std::nullopt);
        ::mkdir(defaultsDir.file("ops").c_str(), 0700);
        operationDefaults = ns::UserDefaults::create("com.kestrunelabs.glintpage", defaultsDir.file("ops"));
        VLSetOperationDefaults(operationDefaults);
        VLSetTaskDaemonChannel(daemon);
        machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}});
        machine.sataDisk("sdb", "8:16", {{"sdb1", "8:17"}, {"sdb2", "8:18"}});
        machine.mount("sda1", "8:1", "/");
        ASSERT_TRUE(machine.start());
        ASSERT_TRUE(machine.waitFor([&] { return machine.media("sda1")->isRoot(); }));
        page = VLToolViewController::create<VLGlintcheckViewController>(VLGlintcheckToolID);
        window.emplace();
        window->show(page->view());
    }
    void TearDown() override
    {
        page.reset();
        VLSetTaskDaemonChannel(nullptr);
        VLSetOperationDefaults(nullptr);
    }
    void show(const std::string& name) { page->setRepresentedObject(VLRepresentedObject(machine.media(name))); }
    std::vector<unsigned> statuses() const
    {
        std::vector<unsigned> out;
        for (const auto& e : page->statusContent()) out.push_back(e.toMap().value(VLContentStatusKey).toUInt());
        return out;
    }
    QVariantList shown() const { return page->statusView()->content(); }

    velmora_test::ScratchDefaults settings{"glint-page-settings"};
    velmora_test::ScratchDir defaultsDir{"glint-page-defaults"};
    std::shared_ptr<ns::UserDefaults> operationDefaults;
    std::shared_ptr<vltest::FakeDaemon> daemon = std::make_shared<vltest::FakeDaemon>();
    media_test::FakeMachine machine{"glint-page"};
    std::optional<toolpage_test::PageWindow> window;
    std::shared_ptr<VLGlintcheckViewController> page;
};

// Idle: the tests a run will perform, after the warning for the startup
// drive only.
TEST_F(GlintcheckPageTest, TheIdleListNamesTheTestsAfterTheStartupWarning)
{
    for (const char* name : {"sda", "sdb"}) {
        show(name);
        const auto future = VLGlintcheckTask::futureTaskWithItem(machine.media(name));
        QVariantList expected;
        const bool startup = std::string(name) == "sda";
        if (startup) expected.push_back(VLStatusItemContent::unresponsiveSystemWarningForMedia(machine.media(name)));
        expected.append(VLStatusItemContent::placeholderContentWithFutureTask(future));
        ASSERT_EQ(shown().size(), expected.size()) << name;
        EXPECT_EQ(shown().front().toMap().value(VLContentStatusKey).toUInt(),
                  startup ? VLStatusItemStatusWarning : expected.front().toMap().value(VLContentStatusKey).toUInt());
        EXPECT_EQ(shown().size(), static_cast<qsizetype>(1 + future->tasks().size() + (startup ? 1 : 0))) << name;
        EXPECT_FALSE(page->displayingResults());
    }
    EXPECT_EQ(velmora_test::saveScreenshots(*page->view(), "pages", "glintcheck-idle").size(), 4u);
}

// Four steps: a progress of 0.5 in the second shows (1 + 0.5) / 4.
TEST(GlintcheckProgress, TheBarMovesByWholeTestsAndWithinTheRunningOne)
{
    KTMultiStepProgress prog(4);
    prog.update(1.0);
    prog.nextStep();
    prog.update(0.5);
    EXPECT_DOUBLE_EQ(prog.normalizedValue(), 0.375);
    for (int i = 0; i < 6; ++i) prog.nextStep();
    EXPECT_EQ(prog.currentStep(), 3u) << "never past the last test";
}

// A run on a drive with two volumes: one line per test, each resolving
// from busy to its result; the results stay over a probe of the drive; a
// new click starts from the idle list.
TEST_F(GlintcheckPageTest, EachTestBecomesALineThatResolvesAndTheResultsStay)
{
    show("sdb");
    const QVariantList idle = shown();
    page->runTool();
    std::size_t answered = 0;
    // velmorad answers each test in turn: the first with a warning.
    ASSERT_TRUE(runUntil([&] {
        if (!page->busy()) return true;
        if (daemon->starts.size() > answered) {
            auto task = std::dynamic_pointer_cast<VLTask>(daemon->starts[answered].delegate.lock());
            if (task && task->running()) {
                ++answered;
                EXPECT_EQ(statuses().back(), VLStatusItemStatusBusy) << "the running test shows busy";
                task->endAsyncCommand(ns::Dict{});
            }
        }
        return false;
    })) << "the run did not end";
    ASSERT_GT(answered, 0u);
    ASSERT_FALSE(page->statusContent().isEmpty());
    for (unsigned s : statuses())
        EXPECT_TRUE(s == VLStatusItemStatusSuccess || s == VLStatusItemStatusWarning || s == VLStatusItemStatusError)
            << "a line left unresolved: " << s;
    for (const auto& e : page->statusContent())
        EXPECT_TRUE(e.toMap().value(VLContentIconNameKey).toString().isEmpty());
    EXPECT_TRUE(page->displayingResults());
    EXPECT_FALSE(page->multiStepProgress().has_value());
    EXPECT_EQ(shown(), page->statusContent());
    EXPECT_EQ(velmora_test::saveScreenshots(*page->view(), "pages", "glintcheck-finished").size(), 4u);

    // A new probe of the drive keeps the results.
    const QVariantList results = shown();
    ns::NotificationCenter::defaultCenter().post(
        ns::Notification(kKTMediaNotificationProbed, machine.media("sdb")));
    for (int i = 0; i < 10; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_EQ(shown(), results);
    EXPECT_TRUE(page->displayingResults());
    // Done, then the idle list again.
    page->runTool();
    ASSERT_TRUE(runUntil([&] { return !page->displayingResults(); }));
    EXPECT_EQ(shown().size(), idle.size());
}

// A cancel goes straight back to the idle list.
TEST_F(GlintcheckPageTest, ACancelReturnsToTheIdleList)
{
    show("sdb");
    const qsizetype idle = shown().size();
    page->runTool();
    ASSERT_TRUE(runUntil([&] { return !daemon->starts.empty(); }));
    EXPECT_EQ(velmora_test::saveScreenshots(*page->view(), "pages", "glintcheck-running").size(), 4u);
    page->cancelToolOperation(page->progressButton());
    ASSERT_TRUE(runUntil([&] {
        for (const auto& s : daemon->starts)
            if (auto t = std::dynamic_pointer_cast<VLTask>(s.delegate.lock()); t && !t->terminated() && !daemon->aborts.empty())
                t->commandDidCancel(ns::Dict{});
        return !page->busy();
    }));
    ASSERT_TRUE(runUntil([&] { return shown().size() == idle && !page->displayingResults(); }));
    EXPECT_TRUE(page->statusContent().isEmpty());
}

} // namespace
