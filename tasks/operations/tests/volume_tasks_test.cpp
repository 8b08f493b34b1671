#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "media/media.h"
#include "media/media_controller.h"
#include "media/tests/fake_machine.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using vltest::runMainFor;
using vltest::runMainUntil;
using vltest::TaskTest;

// The disk model's requests on a made-up machine: a name in `unknown` is one
// the service does not know (the request is refused at once); with `hold` a
// mount waits for release(), which writes it into the mount table.
class HeldRequests : public media_test::GrantingRequests {
public:
    explicit HeldRequests(media_test::FakeMachine& machine) : machine_(machine) {}
    bool knows(const std::string& name) const override { return name != unknown; }
    void mount(const std::string& name, const std::optional<std::string>&, const std::vector<std::string>&,
               diskarb::request_done done) override
    {
        mounts.push_back(name);
        if (hold) {
            held_ = [this, name, done] {
                machine_.mount(name, "259:1", where);
                done({});
            };
            return;
        }
        machine_.mount(name, "259:1", where);
        done({});
    }
    void release()
    {
        if (auto go = std::move(held_)) go();
    }

    std::string unknown;
    bool hold = false;
    std::string where;
    std::vector<std::string> mounts;

private:
    media_test::FakeMachine& machine_;
    std::function<void()> held_;
};

class MountTask : public TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        machine_.loopDisk("loop7", "7:112", {{"loop7p1", "259:1"}});
        requests_ = std::make_shared<HeldRequests>(machine_);
        requests_->where = folder_.path();
        machine_.setRequests(requests_);
        ASSERT_TRUE(machine_.start());
        VLSetVolumeTaskMediaController(machine_.controller());
    }
    void TearDown() override
    {
        requests_->release();
        VLSetVolumeTaskMediaController(nullptr);
        TaskTest::TearDown();
    }

    // Where the mount of the partition stands in an operation.
    enum class Placement {
        alone,       // the set's only step: the set cannot start either
        afterAStep,  // after another step, in a set that runs already
        nested,      // after a step in a set that is itself a later step
                     // of the operation, as the remount after an edit
    };
    // The mount as an operation's last step, in a set on the drive's
    // controller, so nothing else would run it again.
    std::shared_ptr<VLTaskSet> runInSet(Placement placement = Placement::alone)
    {
        auto disk = machine_.media("loop7");
        auto set = VLTask::create<VLTaskSet>(disk);
        mount_ = VLMountTask::taskWithMedia(machine_.media("loop7p1"));
        auto step = [] { return VLBlockTask::taskWithQueue(nullptr, 0.1, [](std::optional<ns::Error>&) {}); };
        switch (placement) {
        case Placement::alone:
            set->addTask(mount_);
            break;
        case Placement::afterAStep:
            set->addTask(step());
            set->addTask(mount_);
            break;
        case Placement::nested: {
            auto inner = VLTask::create<VLTaskSet>(disk);
            inner->addTask(step());
            inner->addTask(mount_);
            set->addTask(step());
            set->addTask(inner);
            break;
        }
        }
        VLMediaTaskController::controllerForMedia(disk)->addTaskAndRunNext(set);
        return set;
    }

    velmora_test::ScratchDir folder_{"mount-task"};
    media_test::FakeMachine machine_{"mount-task"};
    std::shared_ptr<HeldRequests> requests_;
    std::shared_ptr<VLMountTask> mount_;
};

// A mount the service refuses outright ends the task failed, naming the
// volume, instead of leaving it queued for ever with its set unfinished.
TEST_F(MountTask, AMountRefusedOutrightEndsTheTaskFailed)
{
    requests_->unknown = "loop7p1";
    auto set = runInSet();
    ASSERT_TRUE(runMainUntil([&] { return set->terminated(); }, 10s)) << "the set never ended";
    auto mount = mount_;
    EXPECT_TRUE(mount->hasError());
    EXPECT_EQ(mount->lastErrorInfo(), "Failed to mount " + machine_.media("loop7p1")->displayName() + ".");
    EXPECT_FALSE(machine_.media("loop7p1")->isMounted());
}

// While another mount of the volume is under way the task waits and is
// tried again: it ends, mounted, once that mount is done, and asks for no
// second mount.
// Wherever the task stands in its operation (the set's first step, or a
// later one while its set runs).
TEST_F(MountTask, AMountUnderWayIsWaitedForAndTheTaskEndsOnceItIsDone)
{
    const std::pair<Placement, const char*> placements[] = {
        {Placement::alone, "alone in its set"},
        {Placement::afterAStep, "after another step"},
        {Placement::nested, "in a set within the operation"},
    };
    for (const auto& [placement, what] : placements) {
        SCOPED_TRACE(what);
        requests_->hold = true;
        requests_->mounts.clear();
        auto partition = machine_.media("loop7p1");
        ASSERT_EQ(machine_.controller()->mount(partition, std::nullopt, 0), 0);
        auto set = runInSet(placement);
        runMainFor(2500ms);
        EXPECT_FALSE(set->terminated()) << "ended while the other mount was under way";
        requests_->release();
        ASSERT_TRUE(runMainUntil([&] { return set->terminated(); }, 10s)) << "the set never ended";
        auto mount = mount_;
        EXPECT_FALSE(mount->hasError()) << mount->lastErrorInfo();
        EXPECT_TRUE(partition->isMounted());
        EXPECT_EQ(requests_->mounts, std::vector<std::string>{"loop7p1"});
        // Unmounted again for the next placement.
        machine_.unmountAll();
        ASSERT_TRUE(runMainUntil([&] { return !partition->isMounted(); }, 5s));
    }
}

} // namespace
