// The APFS clone task against a scripted daemon channel: the command it
// sends, its progress texts over large byte counts, and its stop.
#include <gtest/gtest.h>

#include "app/clone/clone_apfs_task.h"
#include "media/media.h"
#include "tasks/task_text.h"
#include "tasks/tests/support/task_fixtures.h"

namespace {

using namespace vltest;

// The volume name made here is the one the progress text quotes. Without a mount point the record
// stays unmounted, and the expected command then has no "fspath".
std::shared_ptr<KTMedia> mediaNamed(const std::string& name, const std::string& mountPoint = {})
{
    auto media = KTMedia::initWithDeviceName(name, {});
    media->modify([&](KTMediaFields& f) { f.e_volName = "Vol " + name; });
    if (!mountPoint.empty()) media->setIsMounted(KTMediaMountRecord{"apfs", mountPoint});
    return media;
}

// Only the flag makes this record a container; a volume belongs to it once a test sets the
// volume's e_parent.
std::shared_ptr<KTMedia> containerNamed(const std::string& name)
{
    auto container = KTMedia::initWithDeviceName(name, {});
    container->modify([](KTMediaFields& f) { f.set(KTMediaFlag::apfsContainer, true); });
    return container;
}

using CloneAPFSTaskTest = TaskTest;

} // namespace

TEST_F(CloneAPFSTaskTest, TheCommandNamesTheContainerDeviceTheMountPointAndTheTargetDrive)
{
    auto container = containerNamed("sdb2");
    auto volume = mediaNamed("sdb2s1", "/media/apfs");
    // Through this link the command's "dev" is sdb2, the container, although the source handed to
    // the task is sdb2s1.
    volume->modify([&](KTMediaFields& f) { f.e_parent = container; });
    struct Case {
        const char* name;
        std::shared_ptr<KTMedia> source;
        ns::Dict expected;
    } cases[] = {
        {"a mounted volume of a container", volume,
         ns::Dict{{"dev", "sdb2"}, {"fspath", "/media/apfs"}, {"destdev", "sdc"}}},
        {"the container itself", container, ns::Dict{{"dev", "sdb2"}, {"destdev", "sdc"}}},
        {"an unmounted device", mediaNamed("loop4"), ns::Dict{{"dev", "loop4"}, {"destdev", "sdc"}}},
    };
    // The cases share one daemon, whose list of starts grows from round to round, so back() is the
    // command just sent.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto task = VLCloneAPFSTask::taskWithMedia(c.source, mediaNamed("sdc"));
        task->run();
        // back() on an empty list is undefined, so the test stops here if nothing was sent.
        ASSERT_FALSE(daemon->starts.empty());
        EXPECT_EQ(daemon->starts.back().selector, "startCloneAPFS:");
        EXPECT_EQ(daemon->starts.back().request, c.expected);
        EXPECT_TRUE(task->running());
    }
}

TEST_F(CloneAPFSTaskTest, ProgressOfAContainerPast4GiBReadsRight)
{
    auto task = VLCloneAPFSTask::taskWithMedia(mediaNamed("loop4"), mediaNamed("sdc"));
    task->run();
    const std::uint64_t gib = std::uint64_t{1} << 30;
    // 5 GiB of 8 GiB is 0.625. Both counts lie above 2^32: cut to 32 bits they would read 1 GiB of
    // 0. The 64-bit gib also keeps the products from overflowing int.
    task->progressReport(ns::Dict{{"current", 5 * gib}, {"max", 8 * gib}});
    EXPECT_DOUBLE_EQ(task->progress(), 0.625);
    EXPECT_EQ(task->progressDescription(), "Cloning volume \"Vol loop4\"… " + VLPercentText(0.625) + " complete.");
    EXPECT_EQ(task->statusDescription(), "Cloning to " + task->secondaryMedia()->displayName() + "…");
}

TEST_F(CloneAPFSTaskTest, AStopKillsTheCommandAndAStopBeforeAnyCommandCancelsWithoutTheDaemon)
{
    auto task = VLCloneAPFSTask::taskWithMedia(mediaNamed("loop4"), mediaNamed("sdc"));
    task->run();
    task->terminate();
    ASSERT_EQ(daemon->aborts.size(), 1u);
    EXPECT_EQ(daemon->aborts[0], (ns::Dict{{"cmdserial", 1}, {"dieNow", true}}));

    // Waiting for its target: nothing was sent, the stop cancels.
    auto gate = VLCloneAPFSTask::taskWithMedia(mediaNamed("loop5"), mediaNamed("sdd"));
    // This gate drops the answer function it is given, so the task keeps running without having
    // sent a command.
    gate->setStartGate([](VLTask::GateAnswer) {});
    gate->run();
    ASSERT_TRUE(gate->running());
    gate->terminate();
    ASSERT_TRUE(runMainUntil([&] { return gate->terminated(); }, std::chrono::seconds(5)));
    EXPECT_TRUE(gate->canceled());
    // Still the single abort of the first task: stopping the gated one added none.
    EXPECT_EQ(daemon->aborts.size(), 1u);
}

TEST_F(CloneAPFSTaskTest, ACommandTheDaemonRefusedIsAFailure)
{
    daemon->refuse = true;
    auto task = VLCloneAPFSTask::taskWithMedia(mediaNamed("loop4"), mediaNamed("sdc"));
    task->run();
    EXPECT_FALSE(task->running());
    // The test itself delivers the end result of the command that was refused; hasError is asked
    // only after that.
    task->endAsyncCommand(ns::Dict{{"error", "not_started"}, {"info", "Asynchronous command could not be started."}});
    EXPECT_TRUE(task->hasError());
}
