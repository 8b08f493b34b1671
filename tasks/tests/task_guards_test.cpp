/*
 * Drives two guards that tie a task to its media: one holds back the start command until a claim
 * on the media is granted, the other has mounting refused while the task runs. The claim tests put
 * a hand-answered double between guard and claims, so each test picks the moment a grant or
 * refusal arrives, even after the task was stopped or killed. The mount tests read the media
 * table's count of refusals before, during and after a run. The fixture's daemon only records what
 * it was sent, so the tests play its answers themselves, through commandDidCancel for a stop and
 * endAsyncCommand for a normal end.
 */
#include "tasks/task_guards.h"

#include <gtest/gtest.h>

#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "tasks/task_controller.h"
#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;
using namespace std::chrono_literals;

namespace {

// Claims that the test answers by hand, recording what was asked.
class ClaimDouble : public VLMediaClaims {
public:
    // Keeps the callback instead of calling it, which leaves the task waiting until answer() is
    // called. The name and the callback go in together, but only pending shrinks again: claims
    // counts every request made, pending those still open.
    void claimMedia(const std::shared_ptr<KTMedia>& media, Answer done) override
    {
        claims.push_back(media->bsdName());
        pending.push_back(std::move(done));
    }
    void releaseClaimOnMedia(const std::shared_ptr<KTMedia>& media) override { releases.push_back(media->bsdName()); }
    void answer(bool granted, const std::string& refusal = {})
    {
        // A failed ASSERT returns from this helper only; the calling test carries on.
        ASSERT_FALSE(pending.empty());
        // Oldest request first. The callback is moved out and its slot erased before the call, so
        // a callback that claims again appends to a queue that is already in order.
        auto done = std::move(pending.front());
        pending.erase(pending.begin());
        done(granted, refusal);
    }
    std::vector<std::string> claims;
    std::vector<std::string> releases;
    std::vector<Answer> pending;
};

class ExclusiveAccess : public TaskTest {
protected:
    std::shared_ptr<ClaimDouble> claims = std::make_shared<ClaimDouble>();
    std::shared_ptr<KTMedia> media = KTMedia::initWithDeviceName("sdz9", {});
    // One entry for each call of the guard's block. It stays empty when the claim is answered
    // after the task has ended.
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
    // Gives the main loop a short turn, so that a command sent too early, or a second task started
    // beside the waiting one, would show in the checks below.
    runMainFor(20ms);
    EXPECT_EQ(claims->claims, std::vector<std::string>{"sdz9"});
    EXPECT_TRUE(daemon->starts.empty()) << "no command before the claim";
    EXPECT_TRUE(task->waitingForTaskSync());
    EXPECT_TRUE(task->running()) << "a waiting task holds its controller";
    EXPECT_FALSE(next->running());
    // The callback runs inside this call, so the outcome and the start command are checked with no
    // further turn of the main loop.
    claims->answer(true);
    EXPECT_EQ(outcomes, std::vector<bool>{true});
    EXPECT_FALSE(task->waitingForTaskSync());
    ASSERT_EQ(daemon->starts.size(), 1u);
    EXPECT_EQ(daemon->starts[0].delegate.lock().get(), static_cast<VLUiDelegate*>(task.get()));
    EXPECT_TRUE(claims->releases.empty());
    task->terminate();
    // With a command out, terminate() is only the request to stop. The task counts as terminated,
    // and its claim goes back, once the daemon's cancel for this run's instance ID has come in.
    task->commandDidCancel(ns::Dict{{"$uid$", task->instanceID()}});
    ASSERT_TRUE(task->terminated());
    EXPECT_EQ(claims->releases, std::vector<std::string>{"sdz9"});
    next->terminate();
}

TEST_F(ExclusiveAccess, AClaimHeldElsewhereEndsTheTaskFailedWithoutAnyCommand)
{
    // The claims' own text names the holder; without one the task says
    // only that the disk is in use.
    struct Case {
        std::string refusal, expected;
    } cases[] = {{"The disk sdz is in use by Vigilor (process 4242).", "The disk sdz is in use by Vigilor (process 4242)."},
                 {"", VLTaskClaimRefusedText}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        // Both cases share one double and one outcome list, so what the first case left is
        // cleared. The claims list may keep growing, as it is not read here.
        outcomes.clear();
        claims->releases.clear();
        auto task = guarded();
        task->run();
        claims->answer(false, c.refusal);
        EXPECT_EQ(outcomes, std::vector<bool>{false});
        EXPECT_TRUE(daemon->starts.empty());
        EXPECT_FALSE(task->running());
        EXPECT_TRUE(task->hasError());
        EXPECT_EQ(task->lastErrorInfo(), c.expected);
        // Termination is the point at which a granted claim is given back, so it is also where a
        // release without a grant would show.
        task->terminate();
        EXPECT_TRUE(claims->releases.empty()) << "a refused claim is not released";
    }
}

TEST_F(ExclusiveAccess, ATaskStoppedWhileWaitingAsksNothingOfTheDaemonAndALateClaimIsGivenBack)
{
    auto task = guarded();
    task->run();
    ASSERT_TRUE(task->waitingForTaskSync());
    task->terminate();
    // No command was sent, so no cancel from the daemon is needed: the task reaches its end
    // through the main loop alone.
    ASSERT_TRUE(runMainUntil([&] { return task->terminated(); }, 2s));
    EXPECT_TRUE(daemon->aborts.empty());
    EXPECT_TRUE(daemon->starts.empty());
    EXPECT_TRUE(claims->releases.empty());
    // The request is still open in the double though its task has ended. A grant now must be
    // answered by a release at once, or the media would stay claimed with no task left to give it
    // back; the guard's block is not called.
    claims->answer(true);
    EXPECT_EQ(claims->releases, std::vector<std::string>{"sdz9"});
    EXPECT_TRUE(daemon->starts.empty());
    EXPECT_TRUE(outcomes.empty());
}

TEST_F(ExclusiveAccess, AKillWhileWaitingForTheClaimEndsTheRunAndALateClaimStartsNothing)
{
    auto task = guarded();
    task->run();
    ASSERT_TRUE(task->waitingForTaskSync());
    task->killStop();
    // A kill ends the run but does not terminate the task, so the wait is for the running flag to
    // drop and not for terminated().
    ASSERT_TRUE(runMainUntil([&] { return !(task->flags() & vltask::kRunning); }, 2s));
    EXPECT_TRUE(task->canceled());
    EXPECT_FALSE(task->hasError());
    claims->answer(true);
    // A start put off to the main loop would slip past a check made straight after the grant.
    runMainFor(20ms);
    EXPECT_TRUE(daemon->starts.empty()) << "the killed task sent its command after all";
    task->terminate();
    // Exactly one release by now. Whether it came with the late grant or with the termination is
    // left open.
    EXPECT_EQ(claims->releases, std::vector<std::string>{"sdz9"});
}

TEST_F(ExclusiveAccess, ATaskSuspendedAndResumedWhileItsClaimIsPendingStartsOnceWhenItComes)
{
    auto task = guarded();
    task->run();
    ASSERT_TRUE(task->suspend());
    // With the claim still pending there is no command to stop, so the suspension completes
    // without a cancel from the daemon.
    ASSERT_TRUE(runMainUntil([&] { return task->suspended(); }, 2s));
    ASSERT_TRUE(task->resume());
    EXPECT_TRUE(task->waitingForTaskSync());
    EXPECT_EQ(claims->claims.size(), 1u) << "one claim asked for, still pending";
    // One grant serves the request made before the suspension. Had resume() asked again, a second
    // callback would still be pending here and the task could start twice.
    claims->answer(true);
    EXPECT_FALSE(task->waitingForTaskSync());
    EXPECT_EQ(daemon->starts.size(), 1u);
    EXPECT_TRUE(claims->releases.empty()) << "the claim the task runs under was given back";
    task->terminate();
    task->commandDidCancel(ns::Dict{{"$uid$", task->instanceID()}});
    EXPECT_EQ(claims->releases, std::vector<std::string>{"sdz9"});
}

TEST_F(ExclusiveAccess, ASuspendedTaskKeepsItsClaimAndResumesWithoutAskingAgain)
{
    auto task = guarded();
    task->run();
    claims->answer(true);
    task->suspend();
    // Here the claim was granted and a command is out, so the suspension completes only with the
    // daemon's cancel.
    task->commandDidCancel(ns::Dict{{"$uid$", task->instanceID()}});
    ASSERT_TRUE(task->suspended());
    EXPECT_TRUE(task->resume());
    EXPECT_EQ(claims->claims.size(), 1u);
    // One start from the first run and one from the resume, both under the single claim counted
    // above.
    EXPECT_EQ(daemon->starts.size(), 2u);
    EXPECT_TRUE(claims->releases.empty());
    task->terminate();
    task->commandDidCancel(ns::Dict{{"$uid$", task->instanceID()}});
    EXPECT_EQ(claims->releases, std::vector<std::string>{"sdz9"});
}

TEST_F(ExclusiveAccess, ATaskWithoutAMediaGetsNoGuard)
{
    auto task = VLTask::create<CommandTask>();
    // The block may be null here: without a media no claim is asked for, so there is no outcome to
    // report and run() sends its command straight away.
    VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(task, claims, nullptr);
    task->run();
    EXPECT_TRUE(claims->claims.empty());
    EXPECT_EQ(daemon->starts.size(), 1u);
}

// --- mount prevention ------------------------------------------------------------

class PreventMount : public TaskTest {
protected:
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    // Enters the volume in whatever table the fixture holds at the time of the call, so a test
    // that wants a fresh table must replace it first.
    std::shared_ptr<KTMedia> volume(bool mounted)
    {
        return media_test::makeMedia("sdy1", table, [&](KTMediaFields& f) {
            f.set(KTMediaFlag::mounted, mounted);
            if (mounted) f.e_where = "/media/test";
        });
    }
    // The refusals counted for the volume: another holder's and the guard's.
    unsigned refusals() const
    {
        // Held in a local because the iterator below points into it, and find() and end() must
        // belong to the same map.
        const auto denied = table->deniedMounts();
        const auto it = denied.find("sdy1");
        return it == denied.end() ? 0 : it->second;
    }
};

TEST_F(PreventMount, MountingIsRefusedFromTheRunUntilTheTaskEndsAndTakenBackOnce)
{
    enum class End { finish, suspend, terminateRunning, finishThenTerminate };
    struct Case {
        const char* what;
        bool onlyIfNotMounted;
        bool mounted;
        End end;
        bool refusesWhileRunning;
    } cases[] = {
        {"always, on a mounted volume, until it finishes", false, true, End::finish, true},
        {"always, until it suspends", false, false, End::suspend, true},
        {"always, until it is stopped by termination", false, false, End::terminateRunning, true},
        {"finishing and later terminating takes back once", false, false, End::finishThenTerminate, true},
        {"only if not mounted, on an unmounted volume", true, false, End::finish, true},
        {"only if not mounted, on a mounted volume: nothing", true, true, End::finishThenTerminate, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new table for each case lets the count start from nothing; volume() below then uses
        // it.
        table = KTMediaTable::create();
        auto media = volume(c.mounted);
        // Another holder's refusal, which the guard must leave in place.
        table->setMountAllowed("sdy1", false);
        auto task = VLTask::create<CommandTask>(media);
        VLTaskPreventMount::preventMediaMountForRunningTask(task, c.onlyIfNotMounted);
        EXPECT_EQ(refusals(), 1u) << "nothing before the run";
        task->run();
        ASSERT_TRUE(task->running());
        // The other holder accounts for 1. A guard that acts raises the count to 2 during the run,
        // one that does not leaves it at 1.
        EXPECT_EQ(refusals(), c.refusesWhileRunning ? 2u : 1u);
        switch (c.end) {
        case End::finish: task->endAsyncCommand(ns::Dict{}); break;
        case End::suspend:
            ASSERT_TRUE(task->suspend());
            EXPECT_EQ(refusals(), 2u) << "still refused while the daemon stops";
            task->commandDidCancel(ns::Dict{{"$uid$", task->instanceID()}});
            ASSERT_TRUE(task->suspended());
            break;
        case End::terminateRunning:
            task->terminate();
            EXPECT_EQ(refusals(), 2u) << "still refused while the daemon stops";
            task->commandDidCancel(ns::Dict{{"$uid$", task->instanceID()}});
            ASSERT_TRUE(task->terminated());
            break;
        case End::finishThenTerminate:
            // Two chances to take the refusal back. A guard that used both would go from 2 to 1 to
            // 0 and so remove the other holder's refusal.
            task->endAsyncCommand(ns::Dict{});
            task->terminate();
            ASSERT_TRUE(task->terminated());
            break;
        }
        EXPECT_EQ(refusals(), 1u);
        EXPECT_TRUE(table->isMountDenied("sdy1", "sdy")) << "the other holder's refusal stands";
        // A finished or suspended task is still alive at this point; ending it now must not lower
        // the count a second time.
        if (!task->terminated()) task->terminate();
        EXPECT_EQ(refusals(), 1u);
    }
}

TEST_F(PreventMount, EachRunRefusesAgainAndATaskWithoutMediaGetsNoGuard)
{
    auto media = volume(false);
    auto task = VLTask::create<CommandTask>(media);
    VLTaskPreventMount::preventMediaMountForRunningTask(task);
    // No other holder this time, so the guard alone decides: the count goes 0, 1, 0, 1, 0 over the
    // two runs.
    for (int run = 0; run < 2; ++run) {
        task->run();
        EXPECT_TRUE(table->isMountDenied("sdy1", "sdy"));
        task->endAsyncCommand(ns::Dict{});
        EXPECT_FALSE(table->isMountDenied("sdy1", "sdy"));
    }
    task->terminate();
    EXPECT_EQ(refusals(), 0u);

    auto bare = VLTask::create<CommandTask>();
    VLTaskPreventMount::preventMediaMountForRunningTask(bare);
    bare->run();
    EXPECT_TRUE(table->deniedMounts().empty());
    bare->terminate();
}

} // namespace
