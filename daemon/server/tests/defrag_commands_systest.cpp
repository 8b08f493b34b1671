// The defragmenter requests end to end: the test build of velmorad runs the
// real vldefrag on an HFS+ volume on a loop device. What it reports is
// compared with the independent HFS+ checker (and sleuthkit, when
// installed), and after a defragmentation or compaction the checker finds
// the volume clean and every file's bytes unchanged (sha256sum).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/byte_units.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "testing/command.h"
#include "testing/fake_tool.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "vldefrag/tests/support/defrag_fixtures.h"

namespace {

using namespace velmorad_test;

using KT::kMiB;

// Fragmented files, one of them named as the fragmentation summary's
// records begin, and a file in one piece.
const std::vector<std::string> kFragmented = {"alpha", "Beta", "FRAGINFO"};
const std::vector<std::string> kNames = {"alpha", "Beta", "FRAGINFO", "single"};

class DefragCommandsTest : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        if (IsSkipped()) return;
        velmora_test::writeFile(dir_.file("tools/vldefrag"), velmora_test::readFile(VLDEFRAG_PATH), 0755);
        image_ = hfs_test::make_hfs_image(images_, "frag.img", 4 * kMiB, {});
        ASSERT_FALSE(image_.empty());
        defrag_test::add_files(image_, 4,
                               {defrag_test::host_file(images_, "alpha", 25000), defrag_test::host_file(images_, "Beta", 45000),
                                defrag_test::host_file(images_, "FRAGINFO", 65000)});
        defrag_test::add_files(image_, 0, {defrag_test::host_file(images_, "single", 30000)});
        ASSERT_EQ(problems(), "");
        std::string why;
        loop_ = velmora_test::loop_device::attach(image_, why);
        if (!loop_) GTEST_SKIP() << why;
        startDaemon();
        proxy_ = connectProxy();
        ASSERT_TRUE(proxy_);
    }

    std::string problems()
    {
        const auto r = hfs_test::run({hfs_test::hfsplus_check(), "check", image_});
        return r.status == 0 ? std::string() : r.out + r.err;
    }
    // The sha256 of every file's bytes as the checker reads them.
    std::map<std::string, std::string> digests()
    {
        std::map<std::string, std::string> out;
        for (const auto& name : kNames) {
            const std::string copy = images_.file("copy");
            const auto r = hfs_test::run({hfs_test::hfsplus_check(), "cat", image_, name});
            EXPECT_EQ(r.status, 0) << name << r.err;
            velmora_test::writeFile(copy, r.out);
            out[name] = velmora_test::command_output("sha256sum < " + copy);
        }
        return out;
    }
    std::vector<ns::Dict> reports(const Recorder& task)
    {
        std::vector<ns::Dict> out;
        for (const auto& e : task.events)
            if (e.kind == "progress") out.push_back(e.dict);
        return out;
    }
    ns::Dict end(const Recorder& task)
    {
        for (const auto& e : task.events)
            if (e.kind == "end") return e.dict;
        ADD_FAILURE() << "no end";
        return {};
    }
    std::uint64_t checkerValue(const char* key) { return std::stoull(hfs_test::checker_info(image_).at(key)); }

    hfs_test::scratch_dir images_;
    std::string image_;
    std::unique_ptr<velmora_test::loop_device> loop_;
    std::shared_ptr<VLHelperProxy> proxy_;
};

TEST_F(DefragCommandsTest, FragmentationSummaryAndFilesMatchTheChecker)
{
    const std::uint64_t blockSize = checkerValue("blockSize");
    const auto counts = defrag_test::checker_extent_counts(image_);

    auto task = runTask(proxy_, "startBitmapLoad:", ns::Dict{{"dev", loop_->name()}, {"size", 0}});
    const auto got = reports(*task);
    EXPECT_EQ(end(*task).string("error"), std::optional<std::string>(""));
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].boolean("fragInfo"), std::optional<bool>(true));
    // The blocks of all files and of the fragmented ones, from the sizes
    // of the files written.
    auto blocksOf = [&](const std::vector<std::string>& names) {
        std::uint64_t blocks = 0;
        for (const auto& name : names)
            blocks += (velmora_test::readFile(images_.file(name)).size() + blockSize - 1) / blockSize;
        return blocks;
    };
    EXPECT_EQ(got[0].uint64("totalBlocks"), blocksOf(kNames));
    EXPECT_EQ(got[0].uint64("fragBlocks"), blocksOf(kFragmented));
    EXPECT_EQ(got[0].int64("fragPercent"), static_cast<std::int64_t>(100 * blocksOf(kFragmented) / blocksOf(kNames)));
    std::set<std::string> names;
    for (std::size_t i = 1; i < got.size(); ++i) {
        const ns::Dict& file = got[i];
        const std::string name = file.string("display_name").value_or("");
        names.insert(name);
        EXPECT_EQ(file.string("fspath"), std::optional<std::string>(name));
        const ns::Array extents = file.array("extents").value_or(ns::Array{});
        EXPECT_EQ(static_cast<int>(extents.size()) / 2, counts.at(name)) << name;
        std::uint64_t blocks = 0;
        for (std::size_t k = 1; k < extents.size(); k += 2) blocks += static_cast<std::uint64_t>(extents[k].int64Value());
        EXPECT_EQ(file.uint64("size"), blocks * blockSize) << name;
        const std::uint64_t bytes = velmora_test::readFile(images_.file(name)).size();
        EXPECT_EQ(blocks, (bytes + blockSize - 1) / blockSize) << name;
    }
    EXPECT_EQ(names, std::set<std::string>(kFragmented.begin(), kFragmented.end()));

    // Without the files: the summary alone.
    task = runTask(proxy_, "startBitmapLoad:", ns::Dict{{"dev", loop_->name()}, {"size", 0}, {"noFragFiles", true}});
    ASSERT_EQ(reports(*task).size(), 1u);
    EXPECT_EQ(reports(*task)[0], got[0]);
}

TEST_F(DefragCommandsTest, TheAllocationMapIsTheVolumesBitmapAtTheScaleAsked)
{
    const std::uint64_t totalBlocks = checkerValue("totalBlocks");
    // Scale 1: one bit a block, as the volume's own bitmap.
    auto task = runTask(proxy_, "startBitmapLoad:", ns::Dict{{"dev", loop_->name()}, {"size", 1}});
    auto got = reports(*task);
    ASSERT_EQ(got.size(), 1u);
    const ns::Data data = got[0].data("data").value_or(ns::Data());
    ASSERT_EQ(data.length(), (totalBlocks + 7) / 8);
    std::uint64_t used = 0;
    for (std::uint64_t b = 0; b < totalBlocks; ++b) used += (data.bytes()[b / 8] >> (7 - b % 8)) & 1;
    EXPECT_EQ(used, totalBlocks - checkerValue("freeBlocks"));
    if (!velmora_test::command_output("command -v blkls").empty()) {
        const std::vector<bool> allocation = defrag_test::blkls_allocation(image_);
        ASSERT_EQ(allocation.size(), totalBlocks);
        for (std::uint64_t b = 0; b < totalBlocks; ++b)
            ASSERT_EQ(((data.bytes()[b / 8] >> (7 - b % 8)) & 1) != 0, allocation[b]) << "block " << b;
    }
    EXPECT_TRUE(got[0].contains("metadataZone_startBlock"));
    // The first free block, and the last used one before the alternate
    // header's block at the end.
    auto bit = [&](std::uint64_t b) { return ((data.bytes()[b / 8] >> (7 - b % 8)) & 1) != 0; };
    std::uint64_t firstFree = 0;
    while (firstFree < totalBlocks && bit(firstFree)) ++firstFree;
    std::uint64_t lastUsed = totalBlocks - 2;
    while (lastUsed > 0 && !bit(lastUsed)) --lastUsed;
    EXPECT_EQ(got[0].uint64("firstunused"), firstFree);
    EXPECT_EQ(got[0].uint64("lastused"), lastUsed);

    // Scale 8 with the fragmentation information: map, summary, files.
    task = runTask(proxy_, "startBitmapLoad:", ns::Dict{{"dev", loop_->name()}, {"size", 8}, {"fragInfo", true}});
    got = reports(*task);
    ASSERT_EQ(got.size(), 2 + kFragmented.size());
    EXPECT_EQ(got[0].data("data").value_or(ns::Data()).length(), ((totalBlocks + 7) / 8 + 7) / 8);
    EXPECT_EQ(got[1].boolean("fragInfo"), std::optional<bool>(true));
    for (std::size_t i = 2; i < got.size(); ++i) EXPECT_TRUE(got[i].contains("CNID"));
    EXPECT_EQ(end(*task).string("error"), std::optional<std::string>(""));
}

TEST_F(DefragCommandsTest, DefragmentAndCompactKeepEveryFileAndLeaveTheVolumeClean)
{
    const auto before = digests();
    const std::uint64_t used = checkerValue("totalBlocks") - checkerValue("freeBlocks");

    auto task = runTask(proxy_, "startDefragment:", ns::Dict{{"dev", loop_->name()}});
    EXPECT_EQ(end(*task).string("error"), std::optional<std::string>(""))
        << end(*task).string("info").value_or("");
    const auto moves = reports(*task);
    ASSERT_FALSE(moves.empty());
    std::uint64_t moved = 0;
    for (const auto& m : moves) {
        EXPECT_EQ(m.string("type"), std::optional<std::string>("DefragToStart"));
        EXPECT_EQ(m.uint64("max"), used);
        moved += m.uint64("nblocks").value_or(0);
    }
    // Every block of the fragmented files moved (with the data in their
    // way, which is moved aside and back).
    std::uint64_t fragmentedBlocks = 0;
    const std::uint64_t blockSize = checkerValue("blockSize");
    for (const auto& name : kFragmented)
        fragmentedBlocks += (velmora_test::readFile(images_.file(name)).size() + blockSize - 1) / blockSize;
    EXPECT_GE(moved, fragmentedBlocks);
    EXPECT_EQ(problems(), "");
    for (const auto& [name, count] : defrag_test::checker_extent_counts(image_)) EXPECT_LE(count, 1) << name;
    EXPECT_EQ(digests(), before);

    task = runTask(proxy_, "startDefragment:", ns::Dict{{"dev", loop_->name()}, {"compact", true}});
    EXPECT_EQ(end(*task).string("error"), std::optional<std::string>(""))
        << end(*task).string("info").value_or("");
    EXPECT_EQ(problems(), "");
    EXPECT_EQ(digests(), before);
    EXPECT_EQ(checkerValue("totalBlocks") - checkerValue("freeBlocks"), used);
}

// An abort stops vldefrag with SIGINT; the command ends once the tool has
// exited (its exclusive claim on the device is gone), and the volume is
// whole with every file's bytes, however far the run came.
TEST_F(DefragCommandsTest, AnAbortedDefragmentationEndsAfterTheToolHasExited)
{
    const auto before = digests();
    auto task = std::make_shared<Recorder>("defrag");
    const std::int32_t serial = proxy_->startCommand("startDefragment:", ns::Dict{{"dev", loop_->name()}}, task);
    ASSERT_GT(serial, 0);
    proxyConnection_->call("abortAsyncCommand:", {ns::Value(ns::Dict{{"cmdserial", serial}})});
    ASSERT_TRUE(runUntil([&] { return task->ended(); }, 20000ms));
    EXPECT_EQ(task->events.back().kind, "cancel");
    const int claim = ::open(loop_->device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    EXPECT_GE(claim, 0) << "the tool still holds the device";
    if (claim >= 0) ::close(claim);
    EXPECT_EQ(problems(), "");
    EXPECT_EQ(digests(), before);
}

// A map the tool could not finish is a failure, never a map: the error
// record ends the command with its text, and no partial map is reported.
TEST_F(DefragCommandsTest, AMapTheToolFailedIsReportedAsAnError)
{
    velmora_test::fake_tool(dir_, "tools/vldefrag",
                            "echo READY; read command; case \"$command\" in BITMAP*) echo BITMAP,START;"
                            " echo BITMAP,LENGTH,2; echo BITMAP,DATA,FF;"
                            " echo 'BITMAP,ERROR,Allocation chunk 1 is out of range.'; echo BITMAP,DONE;; esac;"
                            " read command");
    auto task = runTask(proxy_, "startBitmapLoad:", ns::Dict{{"dev", loop_->name()}, {"size", 1}});
    EXPECT_TRUE(reports(*task).empty());
    EXPECT_EQ(end(*task).string("error"), std::optional<std::string>("failed"));
    EXPECT_NE(end(*task).string("info").value_or("").find("Allocation chunk 1 is out of range."), std::string::npos)
        << end(*task).string("info").value_or("");
}

TEST_F(DefragCommandsTest, ADeviceTheToolCannotUseEndsTheCommandWithItsError)
{
    const std::string digest = velmora_test::command_output("sha256sum < " + image_);
    // Another program holds the device exclusively, as a mount would: the
    // tool may read it but moves nothing.
    const int holder = ::open(loop_->device().c_str(), O_RDONLY | O_EXCL | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    for (bool compact : {false, true}) {
        auto task = runTask(proxy_, "startDefragment:", ns::Dict{{"dev", loop_->name()}, {"compact", compact}});
        EXPECT_TRUE(reports(*task).empty()) << compact;
        EXPECT_EQ(end(*task).string("error"), std::optional<std::string>("failed")) << compact;
        EXPECT_NE(end(*task).string("info").value_or(""), "") << compact;
    }
    ::close(holder);
    // A device without HFS+: the tool refuses it at its start.
    const std::string random = hfs_test::make_random_image(images_, "random.img", 2 * kMiB);
    std::string why;
    auto notHFS = velmora_test::loop_device::attach(random, why);
    ASSERT_TRUE(notHFS) << why;
    // What the tool says on its own (the client's proxy shows the text after
    // "ERROR,").
    const auto said = defrag_test::lines_of(defrag_test::run_vldefrag(images_, {notHFS->device()}, "QUIT\n"));
    ASSERT_FALSE(said.empty());
    ASSERT_EQ(said[0].rfind("ERROR,", 0), 0u) << said[0];
    for (const char* selector : {"startDefragment:", "startBitmapLoad:"}) {
        auto task = runTask(proxy_, selector, ns::Dict{{"dev", notHFS->name()}, {"size", 1}});
        EXPECT_TRUE(reports(*task).empty()) << selector;
        EXPECT_EQ(end(*task).string("error"), std::optional<std::string>("failed")) << selector;
        EXPECT_EQ(end(*task).string("info"), std::optional<std::string>(said[0].substr(6))) << selector;
    }
    // A name the disk table does not know reaches no tool.
    for (const char* selector : {"startDefragment:", "startBitmapLoad:"})
        for (const char* dev : {"../../tmp/x", "no-such-disk", ""}) {
            const auto reply = proxyConnection_->call(selector, {ns::Value(ns::Dict{{"dev", dev}})});
            EXPECT_EQ(reply.result, ns::Value(-1)) << selector << " " << dev;
        }
    loop_.reset();
    EXPECT_EQ(velmora_test::command_output("sha256sum < " + image_), digest);
}

} // namespace
