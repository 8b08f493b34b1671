// The block move end to end on a loop device: moved data equals the source
// (cmp), forward and backward, with and without overlap; progress counts
// blocks; what cannot be moved is refused before anything moves; and a
// daemon killed at random moments of a move never loses both copies of a
// block.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/byte_units.h"
#include "daemon/partmap/tests/support/partmap_support.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

using KT::kMiB;
constexpr std::uint64_t kDisk = 8 * kMiB;

class BlockMoveTest : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        // The disk lives in memory: the move flushes often.
        const std::string memory = mountMemoryVolume("mem", 32, false, why_);
        if (memory.empty()) GTEST_SKIP() << why_;
        image_ = memory + "/disk.img";
        original_ = dir_.file("original.img");
        content_ = randomBytes(kDisk, 77);
        velmora_test::writeFile(original_, content_);
        velmora_test::writeFile(image_, content_);
        loop_ = velmora_test::loop_device::attach(image_, why_);
        if (!loop_) GTEST_SKIP() << why_;
    }

    // The disk's content back as at the start, written through the device
    // so that its cache holds nothing older.
    void reset() { pmtest::write_bytes(loop_->device(), 0, std::vector<std::uint8_t>(content_.begin(), content_.end())); }

    std::shared_ptr<Recorder> move(const ns::Dict& request)
    {
        auto task = std::make_shared<Recorder>("move");
        const std::int32_t serial = proxy_->startCommand("startBlockMove:", request, task);
        EXPECT_GT(serial, 0);
        if (serial > 0) { EXPECT_TRUE(runUntil([&] { return task->ended(); }, 20000ms)); }
        return task;
    }

    // cmp of count bytes: the original at from, the device at to.
    bool sameBytes(std::uint64_t from, std::uint64_t to, std::uint64_t count)
    {
        if (count == 0) return true;
        const auto r = pmtest::run({"/usr/bin/cmp", "-i", std::to_string(from) + ":" + std::to_string(to), "-n",
                                    std::to_string(count), original_, loop_->device()});
        return r.status == 0;
    }

    std::string image_, original_, content_, why_;
    std::unique_ptr<velmora_test::loop_device> loop_;
    std::shared_ptr<VLHelperProxy> proxy_;
};

TEST_F(BlockMoveTest, MovedBlocksEqualTheSourceAndTheRestOfTheDiskIsUntouched)
{
    startDaemon();
    proxy_ = connectProxy();
    ASSERT_TRUE(proxy_);
    struct Case {
        std::uint64_t from, to, blocks, size;
        std::vector<std::int64_t> progress; // empty: not checked
    };
    // Overlapping moves go in chunks no longer than their distance, so that
    // no write covers a source block whose copy is not done.
    for (const Case& c : {Case{100, 600, 1000, 512, {500, 1000}},  // toward the end, overlapping
                          Case{5000, 4000, 4096, 512, {1000, 2000, 3000, 4000, 4096}}, // toward the start
                          Case{0, 8192, 6144, 512, {2048, 4096, 6144}}, // 3 MiB apart: three 1 MiB chunks
                          Case{10, 13, 300, 4096, {}},             // 4 KiB blocks, three blocks apart
                          Case{7, 7, 20, 512, {}},                 // onto itself
                          Case{3, 9, 0, 512, {}}}) {               // nothing
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to) + " x" + std::to_string(c.blocks));
        reset();
        auto task = move(ns::Dict{{"dev", loop_->name()}, {"from", c.from}, {"to", c.to}, {"nblocks", c.blocks},
                                  {"size", c.size}});
        ASSERT_FALSE(task->events.empty());
        EXPECT_EQ(task->events.back().kind, "end");
        EXPECT_EQ(task->events.back().dict.string("error").value_or(""), "")
            << ns::Value(task->events.back().dict).description();
        const std::uint64_t total = c.blocks * c.size, dst = c.to * c.size;
        EXPECT_TRUE(sameBytes(c.from * c.size, dst, total)) << "the moved blocks";
        EXPECT_TRUE(sameBytes(0, 0, dst)) << "before the destination";
        EXPECT_TRUE(sameBytes(dst + total, dst + total, kDisk - dst - total)) << "after the destination";
        std::vector<std::int64_t> progress;
        for (std::size_t i = 0; i + 1 < task->events.size(); ++i) {
            EXPECT_EQ(task->events[i].dict.int64("max"), static_cast<std::int64_t>(c.blocks));
            progress.push_back(task->events[i].dict.int64("current").value_or(-1));
        }
        if (c.blocks > 0) {
            ASSERT_FALSE(progress.empty());
            EXPECT_EQ(progress.back(), static_cast<std::int64_t>(c.blocks));
            EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        }
        if (!c.progress.empty()) { EXPECT_EQ(progress, c.progress); }
    }
}

TEST_F(BlockMoveTest, WhatCannotBeMovedIsRefusedBeforeAnythingMoves)
{
    startDaemon();
    proxy_ = connectProxy();
    ASSERT_TRUE(proxy_);
    const std::string hash = pmtest::sha256(loop_->device());
    // Requests that name no known disk or lack a number start nothing.
    for (const ns::Dict& request :
         {ns::Dict{{"dev", "no-such-disk"}, {"from", 0}, {"to", 8}, {"nblocks", 1}, {"size", 512}},
          ns::Dict{{"dev", image_}, {"from", 0}, {"to", 8}, {"nblocks", 1}, {"size", 512}},
          ns::Dict{{"dev", loop_->name()}, {"to", 8}, {"nblocks", 1}, {"size", 512}},
          ns::Dict{{"dev", loop_->name()}, {"from", 0}, {"to", 8}, {"nblocks", 1}, {"size", 0}},
          ns::Dict{{"dev", loop_->name()}, {"from", 0}, {"to", ~0ull / 256}, {"nblocks", 1}, {"size", 512}}})
        EXPECT_EQ(proxy_->startCommand("startBlockMove:", request, std::make_shared<Recorder>("x")), -1)
            << ns::Value(request).description();
    // A run that reaches past the disk's end moves nothing at all.
    for (const ns::Dict& request :
         {ns::Dict{{"dev", loop_->name()}, {"from", 0}, {"to", 16000}, {"nblocks", 1000}, {"size", 512}},
          ns::Dict{{"dev", loop_->name()}, {"from", 16000}, {"to", 0}, {"nblocks", 1000}, {"size", 512}}}) {
        auto task = move(request);
        ASSERT_FALSE(task->events.empty());
        EXPECT_EQ(task->events.back().dict.string("error"), "failed");
        EXPECT_EQ(task->events.back().dict.string("info"), "End-Of-File encountered before the move completed.");
    }
    EXPECT_EQ(pmtest::sha256(loop_->device()), hash);
}

// The daemon is killed at a random moment of an overlapping move, twenty
// times in each direction: every block is then whole at its old place or
// at its new one.
TEST_F(BlockMoveTest, AMoveKilledAtAnyMomentKeepsOneCopyOfEveryBlock)
{
    constexpr std::uint64_t kBlock = 512, kBlocks = 4096, kShift = 37;
    std::mt19937 random(20261217);
    struct Direction {
        std::uint64_t from, to;
    };
    for (const Direction d : {Direction{1000, 1000 + kShift}, Direction{1000 + kShift, 1000}}) {
        SCOPED_TRACE(std::to_string(d.from) + " -> " + std::to_string(d.to));
        // How long a whole move takes, to kill inside that time.
        reset();
        startDaemon();
        proxy_ = connectProxy();
        ASSERT_TRUE(proxy_);
        const ns::Dict request{{"dev", loop_->name()}, {"from", d.from}, {"to", d.to}, {"nblocks", kBlocks},
                               {"size", kBlock}};
        const auto began = std::chrono::steady_clock::now();
        auto whole = move(request);
        const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - began);
        EXPECT_EQ(whole->events.back().dict.string("error"), "");
        proxy_.reset();
        proxyConnection_.reset();
        endDaemonNow();

        int midway = 0;
        for (int run = 0; run < 20; ++run) {
            reset();
            startDaemon();
            proxy_ = connectProxy();
            ASSERT_TRUE(proxy_);
            auto task = std::make_shared<Recorder>("move");
            ASSERT_GT(proxy_->startCommand("startBlockMove:", request, task), 0);
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (took.count() + 1)));
            endDaemonNow();
            proxy_.reset();
            proxyConnection_.reset();

            const std::string now = velmora_test::readFile(loop_->device());
            ASSERT_EQ(now.size(), kDisk);
            std::uint64_t moved = 0;
            for (std::uint64_t i = 0; i < kBlocks; ++i) {
                const std::string_view block(content_.data() + (d.from + i) * kBlock, kBlock);
                const bool atNew = std::string_view(now.data() + (d.to + i) * kBlock, kBlock) == block;
                const bool atOld = std::string_view(now.data() + (d.from + i) * kBlock, kBlock) == block;
                ASSERT_TRUE(atNew || atOld) << "run " << run << ": block " << i << " is lost";
                moved += atNew;
            }
            if (moved > 0 && moved < kBlocks) ++midway;
        }
        EXPECT_GT(midway, 0) << "no run was killed in the middle of the move";
    }
}

} // namespace
