#include "tasks/task.h"

#include <gtest/gtest.h>

#include "media/tests/media_test_support.h"
#include "tasks/task_group.h"
#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;

namespace {

class PathTask : public CommandTask {
public:
    std::string className() const override { return "PathTask"; }

protected:
    friend class VLTask;
    explicit PathTask(std::vector<std::string> paths) { setPaths(std::move(paths)); }
};

class OtherPathTask : public PathTask {
protected:
    friend class VLTask;
    using PathTask::PathTask;
};

class TaskIdentity : public TaskTest {};

TEST_F(TaskIdentity, TasksAreEqualForTheSameClassOnTheSameItem)
{
    auto table = KTMediaTable::create();
    auto a = media_test::makeMedia("sdg1", table);
    auto b = media_test::makeMedia("sdg2", table);
    const std::vector<std::string> ab{"/a", "/b"}, ba{"/b", "/a"};
    struct Case {
        const char* what;
        std::shared_ptr<VLTask> first, second;
        bool equal;
    } cases[] = {
        {"same media", VLTask::create<CommandTask>(a), VLTask::create<CommandTask>(a), true},
        {"other media", VLTask::create<CommandTask>(a), VLTask::create<CommandTask>(b), false},
        {"no item at all", VLTask::create<CommandTask>(), VLTask::create<CommandTask>(), false},
        {"same paths", VLTask::create<PathTask>(ab), VLTask::create<PathTask>(ab), true},
        {"paths in another order", VLTask::create<PathTask>(ab), VLTask::create<PathTask>(ba), false},
        {"another class", VLTask::create<PathTask>(ab), VLTask::create<OtherPathTask>(ab), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.first->isEqualToTask(*c.second), c.equal) << c.what;
        EXPECT_EQ(c.second->isEqualToTask(*c.first), c.equal) << c.what;
        EXPECT_TRUE(c.first->isEqualToTask(*c.first)) << c.what;
    }
}

TEST_F(TaskIdentity, AGroupMemberIsNotUserInitiatedAndKnowsItsTopmostGroup)
{
    auto outer = VLTask::create<VLTaskGroup>();
    auto inner = VLTask::create<VLTaskGroup>();
    auto leaf = VLTask::create<CommandTask>();
    inner->addTask(leaf);
    outer->addTask(inner);
    EXPECT_EQ(leaf->progenitor(), outer);
    EXPECT_EQ(inner->progenitor(), outer);
    EXPECT_EQ(outer->progenitor(), nullptr);
    EXPECT_FALSE(leaf->userInitiatedTask());
    EXPECT_TRUE(outer->userInitiatedTask());
    auto support = VLTask::create<CommandTask>();
    support->setSupportTask(true);
    EXPECT_FALSE(support->userInitiatedTask());
    outer->terminate();
}

} // namespace
