/*
 * Checks how tasks are told apart and how they are presented: equality by class and item, a
 * member's place in its group, the list of known task classes, and the titles and names shown to
 * the user. The list is reached through static functions and fed in three ways: by registration
 * objects when the program loads, by direct calls, and by the first creation of a class. Tests
 * therefore look up their own class names in it and never compare the whole list. One test expects
 * FirstUseTask to be absent before creating it, so it has to stay ahead of any test that creates
 * that class.
 */
#include "tasks/task.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "media/tests/media_test_support.h"
#include "tasks/task_group.h"
#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;

namespace {

// Adds nothing to PathTask but a type of its own, so that two tasks can have the same paths and
// differ in class alone.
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
    // The same two paths in both orders; the order counts when tasks are compared.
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
        // Asked in both directions, since the answer must not depend on which task does the
        // comparing.
        EXPECT_EQ(c.first->isEqualToTask(*c.second), c.equal) << c.what;
        EXPECT_EQ(c.second->isEqualToTask(*c.first), c.equal) << c.what;
        // Holds even for the tasks without an item: two of them are unequal, yet each equals
        // itself, which a comparison of items alone could not tell.
        EXPECT_TRUE(c.first->isEqualToTask(*c.first)) << c.what;
    }
}

TEST_F(TaskIdentity, AGroupMemberIsNotUserInitiatedAndKnowsItsTopmostGroup)
{
    auto outer = VLTask::create<VLTaskGroup>();
    auto inner = VLTask::create<VLTaskGroup>();
    auto leaf = VLTask::create<CommandTask>();
    // The leaf joins while inner is still the topmost group. It must nevertheless report outer
    // afterwards, so an answer fixed at the moment of joining would be wrong.
    inner->addTask(leaf);
    outer->addTask(inner);
    EXPECT_EQ(leaf->progenitor(), outer);
    EXPECT_EQ(inner->progenitor(), outer);
    // The topmost group answers null, not itself.
    EXPECT_EQ(outer->progenitor(), nullptr);
    EXPECT_FALSE(leaf->userInitiatedTask());
    EXPECT_TRUE(outer->userInitiatedTask());
    auto support = VLTask::create<CommandTask>();
    // Being in no group is not enough to count as started by the user: the support mark rules it
    // out as well.
    support->setSupportTask(true);
    EXPECT_FALSE(support->userInitiatedTask());
    outer->terminate();
}


// --- the list of task classes ---------------------------------------------------

class DiskTask : public CommandTask {
public:
    std::string className() const override { return "DiskTask"; }
    std::string classTitle() const override { return "Disk Check"; }
    std::string iconName() const override { return "DiskCheck.png"; }
    // Serves whole disks only.
    static std::shared_ptr<VLTask> taskWithMedia(const std::shared_ptr<KTMedia>& media)
    {
        // A digit anywhere in the name marks a partition: "sdq" passes, "sdq1" is turned down with
        // null, and so is a null media.
        if (!media || media->bsdName().find_first_of("0123456789") != std::string::npos) return nullptr;
        return VLTask::create<DiskTask>(media);
    }

protected:
    friend class VLTask;
    using CommandTask::CommandTask;
};

class FirstUseTask : public PathTask {
public:
    // No registration object exists for this class, so the list can learn of it only through
    // create(), and it can offer no more than this name.
    std::string className() const override { return "FirstUseTask"; }

protected:
    friend class VLTask;
    using PathTask::PathTask;
};

// An object at namespace scope, built before main() runs, so the entry is there before the first
// test. Its class name must match className(), by which the entry is found.
const VLTaskClassRegistration diskTaskEntry({"DiskTask", "Disk Check", "DiskCheck.png", &DiskTask::taskWithMedia});

// A class that says nothing of its title; registered, it shows the name of
// its registration.
class RegisteredTask : public PathTask {
public:
    std::string className() const override { return "RegisteredTask"; }

protected:
    friend class VLTask;
    using PathTask::PathTask;
};

// Title and class name differ, so a test can tell which of the two was shown. There is no icon and
// no function that makes tasks for media.
const VLTaskClassRegistration registeredTaskEntry({"RegisteredTask", "Nightly Scan", "", nullptr});

// The result points into the caller's vector and is valid only as long as that vector. Callers
// keep the list in a local, or use the result within the same expression.
const VLTaskClass* findClass(const std::vector<VLTaskClass>& all, const std::string& className)
{
    for (const auto& c : all)
        if (c.className == className) return &c;
    return nullptr;
}

TEST_F(TaskIdentity, TaskClassesAreListedOnceFromTheirRegistrationOrTheirFirstUse)
{
    // Entered when the program loaded, with the way it makes tasks for media.
    const auto loaded = VLTask::allTasks();
    const VLTaskClass* disk = findClass(loaded, "DiskTask");
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->name, "Disk Check");
    EXPECT_EQ(disk->iconName, "DiskCheck.png");
    ASSERT_TRUE(disk->taskWithMedia);
    auto table = KTMediaTable::create();
    auto whole = media_test::makeMedia("sdq", table);
    auto part = media_test::makeMedia("sdq1", table);
    const auto made = disk->taskWithMedia(whole);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->className(), "DiskTask");
    EXPECT_EQ(made->media(), whole);
    EXPECT_EQ(disk->taskWithMedia(part), nullptr);
    // Making one leaves the registered entry as it was.
    EXPECT_TRUE(findClass(VLTask::allTasks(), "DiskTask")->taskWithMedia);

    // A class that did not register comes in on its first use, once.
    EXPECT_EQ(findClass(VLTask::allTasks(), "FirstUseTask"), nullptr);
    // Two tasks of one class must yield one entry. The returned tasks are dropped, and the entry
    // is still expected afterwards.
    VLTask::create<FirstUseTask>(std::vector<std::string>{"/a"});
    VLTask::create<FirstUseTask>(std::vector<std::string>{"/b"});
    const auto all = VLTask::allTasks();
    EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const VLTaskClass& c) { return c.className == "FirstUseTask"; }),
              1);
    const VLTaskClass* path = findClass(all, "FirstUseTask");
    ASSERT_NE(path, nullptr);
    // With no registration to draw on, the class name doubles as the name, while the icon and the
    // function for media stay empty.
    EXPECT_EQ(path->name, "FirstUseTask");
    EXPECT_EQ(path->iconName, "");
    EXPECT_FALSE(path->taskWithMedia);

    // The bases stay out; their subclasses come in.
    VLTask::create<VLTaskSet>()->terminate();
    // The base classes are entered by hand here, which shows that they are kept out even when
    // registered and not merely for want of use.
    VLTask::registerTaskClass({"VLTaskGroup", "Group", "", nullptr});
    VLTask::registerTaskClass({"VLScheduledTask", "Scheduled", "", nullptr});
    VLTask::registerTaskClass({"VLTaskSynchronization", "Sync", "", nullptr});
    const auto now = VLTask::allTasks();
    EXPECT_NE(findClass(now, "VLTaskSet"), nullptr);
    for (const char* base : {"VLTask", "VLTaskGroup", "VLScheduledTask", "VLTaskSynchronization"})
        EXPECT_EQ(findClass(now, base), nullptr) << base;
    // This list is ordered by class name; allTasksSortedByName() orders by the displayed name.
    EXPECT_TRUE(std::is_sorted(now.begin(), now.end(),
                               [](const VLTaskClass& a, const VLTaskClass& b) { return a.className < b.className; }));
}

TEST_F(TaskIdentity, TaskClassesSortByTheirNamesBytewise)
{
    // Byte order: digits before capitals before small letters before
    // letters outside ASCII; no numeric or case-blind comparison.
    const std::vector<std::string> inOrder = {"10 Scan", "9 Scan", "Beta", "alpha", "beta", "\xc3\x84ther"};
    const std::vector<std::string> registered = {"beta", "\xc3\x84ther", "9 Scan", "alpha", "Beta", "10 Scan"};
    // The index makes class names run in registration order, "beta" first. A sort by class name
    // would return that order and fail the comparison.
    for (std::size_t i = 0; i < registered.size(); ++i)
        VLTask::registerTaskClass({"SortProbe" + std::to_string(i), registered[i], "", nullptr});
    std::vector<std::string> seen;
    // Other classes are in the list too; the prefix picks out the ones entered above without
    // disturbing their relative order.
    for (const auto& c : VLTask::allTasksSortedByName())
        if (c.className.rfind("SortProbe", 0) == 0) seen.push_back(c.name);
    EXPECT_EQ(seen, inOrder);
}


// What the user reads as a task's class (an alert's title, an event-log
// line): its own title, else its registration's name, else, for a class
// known only from its first use, the class name.
TEST_F(TaskIdentity, AClassTitleIsTheClasssOwnElseItsRegisteredNameElseTheClassName)
{
    struct Case {
        const char* what;
        std::shared_ptr<VLTask> task;
        const char* title;
    };
    const Case cases[] = {
        {"its own title", VLTask::create<DiskTask>(nullptr), "Disk Check"},
        {"registered without a title of its own", VLTask::create<RegisteredTask>(std::vector<std::string>{"/a"}),
         "Nightly Scan"},
        {"known from its first use", VLTask::create<FirstUseTask>(std::vector<std::string>{"/b"}), "FirstUseTask"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.task->classTitle(), c.title) << c.what;
        // No task here was given a name of its own, so name() must fall back to the class title.
        EXPECT_EQ(c.task->name(), c.title) << c.what;
        c.task->terminate();
    }
}

TEST_F(TaskIdentity, ATasksNameIsItsOwnElseItsClasss)
{
    // Created directly, since taskWithMedia() would return null for a null media.
    auto disk = VLTask::create<DiskTask>(nullptr);
    EXPECT_EQ(disk->name(), "Disk Check");
    disk->setName("Nightly check of Backup");
    EXPECT_EQ(disk->name(), "Nightly check of Backup");
    EXPECT_EQ(disk->value("__name").stringValue(), "Nightly check of Backup");
    // An empty name removes the stored value instead of storing an empty string, and that brings
    // the class title back.
    disk->setName("");
    EXPECT_TRUE(disk->value("__name").isNull());
    EXPECT_EQ(disk->name(), "Disk Check");
    EXPECT_EQ(disk->toolSelectionID(), disk->toolID());
}

} // namespace
