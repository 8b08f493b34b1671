/*
 * Checks the partition edit tasks from both ends: which arguments their factories turn down by
 * returning null, and what an accepted task asks of the daemon once it runs. The daemon belongs to
 * the fixture and records each start as a selector and a request, so the tests compare what was
 * sent and no disk is changed.
 */
#include <gtest/gtest.h>

#include "media/media.h"
#include "tasks/operations/partition_tasks.h"
#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;

namespace {

// The content string decides whether a volume can be resized, and the block size of 4096 is the
// margin used when growing onto a target.
std::shared_ptr<KTMedia> media(const std::string& bsd, const char* content = "", std::uint64_t size = 0)
{
    auto m = KTMedia::initWithDeviceName(bsd, {});
    m->modify([&](KTMediaFields& f) {
        f.e_media.set("Content", content);
        f.e_size = size;
        f.e_probedAttributes.set("fsBlockSize", 4096);
    });
    return m;
}

class PartitionTaskTest : public TaskTest {};

TEST_F(PartitionTaskTest, FactoriesRefuseArgumentsNoEditCanUse)
{
    auto disk = media("sdm");
    // A count of 0 is refused and so is an empty type, while an empty name is accepted.
    EXPECT_FALSE(VLCreatePartitionTask::taskWithMedia(disk, "A", "MSDOS", 2048, 0, 0));
    EXPECT_FALSE(VLCreatePartitionTask::taskWithMedia(disk, "A", "", 2048, 8, 0));
    EXPECT_TRUE(VLCreatePartitionTask::taskWithMedia(disk, "", "MSDOS", 2048, 8, 0));
    // Deleting accepts index 0, unlike a change, whose lowest index is 1.
    for (int index : {-1, 128, 1000}) EXPECT_FALSE(VLDeletePartitionTask::taskWithMedia(disk, index)) << index;
    for (int index : {0, 127}) EXPECT_TRUE(VLDeletePartitionTask::taskWithMedia(disk, index)) << index;
    // A change names an entry (1 to 127) and a place of at least one block.
    struct Change {
        int index;
        std::int64_t start, count;
        bool made;
    };
    // Each refused entry has one bad value beside good ones, so a failure points at a single
    // check. The last entry holds the highest index with the smallest start and count.
    for (const Change c : {Change{0, 2048, 8, false}, Change{128, 2048, 8, false}, Change{1, 0, 8, false},
                           Change{1, -2048, 8, false}, Change{1, 2048, 0, false}, Change{1, 2048, -8, false},
                           Change{1, 2048, 8, true}, Change{127, 1, 1, true}})
        EXPECT_EQ(VLChangePartitionTask::taskWithMedia(disk, c.index, c.start, c.count, "", "d") != nullptr, c.made)
            << c.index << " " << c.start << " " << c.count;
    EXPECT_FALSE(VLResizeVolumeTask::taskWithMedia(media("sdm1", "Linux")));
    EXPECT_TRUE(VLResizeVolumeTask::taskWithMedia(media("sdm1", "Apple_HFSX")));
    // Growing onto a target: only when it is larger by more than one block.
    auto source = media("sdm2", "Apple_HFS", 1 << 20);
    // With blocks of 4096, a target larger by exactly 4096 is refused and one larger by 4097 is
    // accepted.
    EXPECT_FALSE(VLResizeVolumeTask::taskWithMedia(source, media("sdn2", "Apple_HFS", (1 << 20) + 4096)));
    EXPECT_TRUE(VLResizeVolumeTask::taskWithMedia(source, media("sdn2", "Apple_HFS", (1 << 20) + 4097)));
    // The target is far larger here, so it is the Linux content of the source that causes the
    // refusal.
    EXPECT_FALSE(VLResizeVolumeTask::taskWithMedia(media("sdm3", "Linux", 1), media("sdn3", "Apple_HFS", 1 << 30)));
}

TEST_F(PartitionTaskTest, AsynchronousEditsSendTheirRequests)
{
    auto disk = media("sdp");
    auto volume = media("sdp2", "Apple_HFS", 1 << 20);
    // A move and a reset name the map's digest only when they were given one
    // (a clone's steps are not).
    const std::string digest(64, 'c');
    // The digest is set before the task runs, as the request is compared right after run().
    auto withDigest = [&](std::shared_ptr<VLPartitionEditTask> task) {
        task->setMapDigest(digest);
        return task;
    };
    // The requests are compared whole, so an extra key fails as well as a missing one. That is how
    // the plain move and reset show that they send no digest, and how growing with size 0 shows
    // that it leaves size out.
    struct Case {
        const char* what;
        std::shared_ptr<VLTask> task;
        const char* selector;
        ns::Dict request;
    } cases[] = {
        {"move", VLMovePartitionTask::taskWithMedia(disk, 2048, 4096, 1000), "startBlockMove:",
         ns::Dict{{"dev", "sdp"}, {"from", 2048}, {"to", 4096}, {"size", 512}, {"nblocks", 1000}}},
        {"move naming the map", withDigest(VLMovePartitionTask::taskWithMedia(disk, 2048, 4096, 1000)), "startBlockMove:",
         ns::Dict{{"dev", "sdp"}, {"from", 2048}, {"to", 4096}, {"size", 512}, {"nblocks", 1000}, {"digest", digest}}},
        {"reset", VLResetPartitionMapTask::taskWithMedia(media("sdq", "GUID_partition_scheme")), "startRebuildPartitionTable:", ns::Dict{{"dev", "sdq"}}},
        {"reset naming the map", withDigest(VLResetPartitionMapTask::taskWithMedia(media("sdq", "GUID_partition_scheme"))),
         "startRebuildPartitionTable:", ns::Dict{{"dev", "sdq"}, {"digest", digest}}},
        {"resize to a size", VLResizeVolumeTask::taskWithMedia(volume, 1 << 19), "startResizeVolume:",
         ns::Dict{{"dev", "sdp2"}, {"size", 1 << 19}}},
        {"grow", VLResizeVolumeTask::taskWithMedia(volume, 0), "startResizeVolume:", ns::Dict{{"dev", "sdp2"}}},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.task) << c.what;
        // All cases share one daemon, so the starts of the previous case must go before the count
        // of one means anything.
        daemon->starts.clear();
        c.task->run();
        // This has to stop the test on failure, since the next lines index the first start.
        ASSERT_EQ(daemon->starts.size(), 1u) << c.what;
        EXPECT_EQ(daemon->starts[0].selector, c.selector) << c.what;
        EXPECT_EQ(daemon->starts[0].request, c.request) << c.what << ": " << ns::Value(daemon->starts[0].request).description();
        EXPECT_TRUE(c.task->supportTask()) << c.what;
        EXPECT_FALSE(c.task->flags() & vltask::kMaySuspend) << c.what;
        // Ends the command by hand with an empty result, so that no task is left waiting when the
        // next case starts.
        c.task->endAsyncCommand(ns::Dict{});
    }
}

} // namespace
