#include "tasks/task_guards.h"

#include <gtest/gtest.h>

#include "media/KTMedia.h"
#include "tasks/task_controller.h"
#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;
using namespace std::chrono_literals;

namespace {

// Claims that the test answers by hand, recording what was asked.
class ClaimDouble : public VLMediaClaims {
public:
    void claimMedia(const std::shared_ptr<KTMedia>& media, std::function<void(bool)> done) override
    {
        claims.push_back(media->bsdName());
        pending.push_back(std::move(done));
    }
    void releaseClaimOnMedia(const std::shared_ptr<KTMedia>& media) override { releases.push_back(media->bsdName()); }
    void answer(bool granted)
    {
        ASSERT_FALSE(pending.empty());
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        done(granted);
    }
    std::vector<std::string> claims;
    std::vector<std::string> releases;
    std::vector<std::function<void(bool)>> pending;
};

class ExclusiveAccess : public TaskTest {
protected:
    std::shared_ptr<ClaimDouble> claims = std::make_shared<ClaimDouble>();
    std::shared_ptr<KTMedia> media = KTMedia::initWithDeviceName("sdz9", {});
    std::vector<bool> outcomes;
    std::shared_ptr<CommandTask> guarded()
    {
        auto task = VLTask::create<CommandTask>(media);
        VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(
            task, claims, [this](const std::shared_ptr<VLTask>&, bool granted) { outcomes.push_back(granted); });
        return task;
    }
};

TEST_F(ExclusiveAccess, TheTaskStartsOnlyOnceItsClaimIsGrantedAndReleasesItAtTermination)
{
    auto task = guarded();
    auto controller = VLTaskController::taskController();
    auto next = VLTask::create<CommandTask>();
    controller->addTaskAndRunNext(task);
    controller->addTaskAndRunNext(next);
    runMainFor(20ms);
    EXPECT_EQ(claims->claims, std::vector<std::string>{"sdz9"});
    EXPECT_TRUE(daemon->starts.empty()) << "no command before the claim";
    EXPECT_TRUE(task->waitingForTaskSync());
    EXPECT_TRUE(task->running()) << "a waiting task holds its controller";
    EXPECT_FALSE(next->running());
    claims->answer(true);
    EXPECT_EQ(outcomes, std::vector<bool>{true});
    EXPECT_FALSE(task->waitingForTaskSync());
    ASSERT_EQ(daemon->starts.size(), 1u);
    EXPECT_EQ(daemon->starts[0].delegate.lock().get(), static_cast<VLUiDelegate*>(task.get()));
    EXPECT_TRUE(claims->releases.empty());
    task->terminate();
    task->commandDidCancel(ns::Dict{{"$uid$", task->instanceID()}});
    ASSERT_TRUE(task->terminated());
    EXPECT_EQ(claims->releases, std::vector<std::string>{"sdz9"});
    next->terminate();
}

TEST_F(ExclusiveAccess, AClaimHeldElsewhereEndsTheTaskFailedWithoutAnyCommand)
{
    auto task = guarded();
    task->run();
    claims->answer(false);
    EXPECT_EQ(outcomes, std::vector<bool>{false});
    EXPECT_TRUE(daemon->starts.empty());
    EXPECT_FALSE(task->running());
    EXPECT_TRUE(task->hasError());
    EXPECT_EQ(task->lastErrorInfo(), VLTaskClaimRefusedText);
    task->terminate();
    EXPECT_TRUE(claims->releases.empty()) << "a refused claim is not released";
}

TEST_F(ExclusiveAccess, ATaskStoppedWhileWaitingAsksNothingOfTheDaemonAndALateClaimIsGivenBack)
{
    auto task = guarded();
    task->run();
    ASSERT_TRUE(task->waitingForTaskSync());
    task->terminate();
    ASSERT_TRUE(runMainUntil([&] { return task->terminated(); }, 2s));
    EXPECT_TRUE(daemon->aborts.empty());
    EXPECT_TRUE(daemon->starts.empty());
    EXPECT_TRUE(claims->releases.empty());
    claims->answer(true);
    EXPECT_EQ(claims->releases, std::vector<std::string>{"sdz9"});
    EXPECT_TRUE(daemon->starts.empty());
    EXPECT_TRUE(outcomes.empty());
}

TEST_F(ExclusiveAccess, ASuspendedTaskKeepsItsClaimAndResumesWithoutAskingAgain)
{
    auto task = guarded();
    task->run();
    claims->answer(true);
    task->suspend();
    task->commandDidCancel(ns::Dict{{"$uid$", task->instanceID()}});
    ASSERT_TRUE(task->suspended());
    EXPECT_TRUE(task->resume());
    EXPECT_EQ(claims->claims.size(), 1u);
    EXPECT_EQ(daemon->starts.size(), 2u);
    EXPECT_TRUE(claims->releases.empty());
    task->terminate();
    task->commandDidCancel(ns::Dict{{"$uid$", task->instanceID()}});
    EXPECT_EQ(claims->releases, std::vector<std::string>{"sdz9"});
}

TEST_F(ExclusiveAccess, ATaskWithoutAMediaGetsNoGuard)
{
    auto task = VLTask::create<CommandTask>();
    VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(task, claims, nullptr);
    task->run();
    EXPECT_TRUE(claims->claims.empty());
    EXPECT_EQ(daemon->starts.size(), 1u);
}

} // namespace
