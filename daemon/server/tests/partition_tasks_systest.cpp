// The partition edit tasks end to end through velmorad_testing on a GUID
// loop disk: sgdisk reads what a create, a change and a delete left, and an
// edit velmorad refuses (no digest, a stale one: code 6) ends the task with
// its failure, never with success.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <sstream>

#include <string>
#include <vector>

#include "daemon/server/tests/support/task_messages.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "tasks/operations/partition_tasks.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

// Runs a sequence of partition edits as tasks against a live daemon and compares the disk's
// partition lines after each one with an expected list. A step takes a digest freshly read from
// the daemon, builds its task from it, or from none or a wrong one, and runs it to termination
// while its messages are collected. The steps share one disk, so each starts from the table its
// predecessor left and their order cannot be changed freely.
class PartitionTasks : public VelmoradTest {
protected:
    // The observer goes in before run() so that no message is missed, and comes out before the
    // return because it fills the local vector. The checks are EXPECT, not ASSERT, since a
    // function that returns a value cannot use ASSERT.
    static std::vector<TaskMessage> runToEnd(const std::shared_ptr<VLTask>& task)
    {
        std::vector<TaskMessage> messages;
        auto token = observeMessages(task, messages);
        task->run();
        EXPECT_TRUE(task->running());
        EXPECT_TRUE(runUntil([&] { return task->terminated(); }, 60000ms)) << task->description();
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        return messages;
    }
    static std::string sgdisk(const std::string& device)
    {
        // sed drops what sgdisk prints ahead of the column header; the header itself stays and is
        // filtered out where the lines are parsed.
        return velmora_test::command_output("sgdisk -p " + device + " 2>/dev/null | sed -n '/^Number/,$p'");
    }
};

TEST_F(PartitionTasks, CreateAndDeleteChangeTheMapAsSgdiskReadsIt)
{
    const std::string image = dir_.file("gpt.img");
    velmora_test::writeFile(image, "");
    // Grows the empty file to 32 MiB, which is 65,536 sectors of 512 bytes; the sector numbers
    // below must fit in that.
    ASSERT_EQ(::truncate(image.c_str(), 32 << 20), 0);
    // Partition 1 takes 4 MiB, 8,192 sectors, from 2048 on: it ends at 10239. The echo runs only
    // if sgdisk succeeded.
    ASSERT_EQ(velmora_test::command_output("sgdisk -o -n 1:2048:+4M -t 1:8300 '" + image + "' >/dev/null && echo ok"),
              "ok\n");
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto disk = KTMedia::initWithDeviceName(loop->name(), {});
    disk->modify([](KTMediaFields& f) {
        f.set(KTMediaFlag::wholeDisk, true);
        f.set(KTMediaFlag::mediaWritable, true);
    });

    // Asks the daemon at each call, because a successful edit changes the table and a digest kept
    // from before it would no longer match.
    auto digest = [&] {
        return VLHelperProxy::shared()
            ->callDictionary("getPartitionTable:", ns::Dict{{"dev", loop->name()}})
            .get("digest")
            .stringValue();
    };
    const std::string stale = std::string(64, 'a');
    using Make = std::function<std::shared_ptr<VLTask>(const std::string& digest)>;
    // A refused step repeats its predecessor's list in parts, which shows that nothing was
    // written. Ends are inclusive: 12288 + 20480 - 1 is 32767, and the change to 14336 with 18432
    // blocks keeps that end. The create at 40960 lies in free space, so an overlap cannot be what
    // makes it fail.
    struct Step {
        const char* what;
        Make make;
        bool fails;
        std::int64_t code; // the failure's code, when it has one
        // The partition lines sgdisk prints afterwards: number, first and last sector.
        std::vector<std::string> parts;
    } steps[] = {
        // 20,483 blocks are cut to whole 4 KiB units: 20,480.
        {"create", [&](const std::string& d) { return VLCreatePartitionTask::taskWithMedia(disk, "DATA", "MSDOS", 12288, 20483, 0, d); },
         false, 0, {"1 2048 10239", "2 12288 32767"}},
        {"create over partition 1", [&](const std::string& d) { return VLCreatePartitionTask::taskWithMedia(disk, "X", "MSDOS", 4096, 4096, 0, d); },
         true, 0, {"1 2048 10239", "2 12288 32767"}},
        {"create without a digest", [&](const std::string&) { return VLCreatePartitionTask::taskWithMedia(disk, "X", "MSDOS", 40960, 4096, 0); },
         true, 0, {"1 2048 10239", "2 12288 32767"}},
        {"change with a stale digest", [&](const std::string&) { return VLChangePartitionTask::taskWithMedia(disk, 2, 14336, 18432, "", stale); },
         true, 6, {"1 2048 10239", "2 12288 32767"}},
        {"change", [&](const std::string& d) { return VLChangePartitionTask::taskWithMedia(disk, 2, 14336, 18432, "", d); },
         false, 0, {"1 2048 10239", "2 14336 32767"}},
        {"delete with a stale digest", [&](const std::string&) { return VLDeletePartitionTask::taskWithMedia(disk, 2, stale); },
         true, 6, {"1 2048 10239", "2 14336 32767"}},
        {"delete", [&](const std::string& d) { return VLDeletePartitionTask::taskWithMedia(disk, 2, d); }, false, 0, {"1 2048 10239"}},
    };
    for (auto& s : steps) {
        SCOPED_TRACE(s.what);
        const auto task = s.make(digest());
        ASSERT_TRUE(task);
        const auto messages = runToEnd(task);
        EXPECT_EQ(task->hasError(), s.fails) << task->lastErrorInfo();
        // A code of 0 leaves the error code unchecked: such a step is judged by hasError() and its
        // message alone.
        if (s.code != 0) { EXPECT_EQ(task->lastErrorCode(), s.code) << task->lastErrorInfo(); }
        if (s.fails) {
            // ASSERT, because the next line indexes the vector.
            ASSERT_EQ(messages.size(), 1u);
            EXPECT_NE(messages[0].text.find("did not complete successfully"), std::string::npos) << messages[0].text;
        } else {
            EXPECT_TRUE(messages.empty());
        }
        std::vector<std::string> parts;
        const std::string table = sgdisk(loop->device());
        std::istringstream lines(table);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            std::string n, first, last;
            // A line such as "2 12288 32767 ..." gives "2 12288 32767"; its further columns are
            // ignored, and blank lines fail the extraction.
            if (fields >> n >> first >> last && n != "Number") parts.push_back(n + " " + first + " " + last);
        }
        EXPECT_EQ(parts, s.parts) << table;
    }
    // The list above shows only numbers and sectors; this last check has sgdisk verify the GPT
    // structures themselves after all the edits.
    EXPECT_NE(velmora_test::command_output("sgdisk -v " + loop->device()).find("No problems found"),
              std::string::npos);
}

} // namespace
