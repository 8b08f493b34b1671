// The partition-table rebuild end to end on loop devices: every partition
// comes back at its place with its type, identity, attributes and name,
// whatever its type; a hybrid MBR comes back whole and a protective one
// stays protective; a destroyed primary GPT is no obstacle; an Apple map
// keeps its entries; what cannot be rebuilt says why and changes nothing;
// an abort before the work cancels it. sgdisk, sfdisk and mmls judge.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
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
constexpr char kUnknownType[] = "DEADBEEF-1234-4321-ABCD-0123456789AB";

std::string sector0(const std::string& device)
{
    const auto bytes = pmtest::read_bytes(device, 0, 512);
    return std::string(bytes.begin(), bytes.end());
}

class RebuildCommandsTest : public VelmoradTest {
protected:
    std::shared_ptr<Recorder> rebuild(const std::string& dev)
    {
        auto task = std::make_shared<Recorder>("rebuild");
        const std::int32_t serial = proxy_->startCommand("startRebuildPartitionTable:", ns::Dict{{"dev", dev}}, task);
        EXPECT_GT(serial, 0);
        if (serial > 0) { EXPECT_TRUE(runUntil([&] { return task->ended(); }, 20000ms)); }
        return task;
    }
    std::unique_ptr<velmora_test::loop_device> attach(const std::string& image)
    {
        auto loop = velmora_test::loop_device::attach(image, why_);
        if (loop && !proxy_) {
            startDaemon();
            proxy_ = connectProxy();
        }
        return loop;
    }
    static void expectSucceeded(const std::shared_ptr<Recorder>& task)
    {
        ASSERT_FALSE(task->events.empty());
        EXPECT_EQ(task->events.back().kind, "end");
        EXPECT_EQ(task->events.back().dict.string("error"), "") << ns::Value(task->events.back().dict).description();
        EXPECT_EQ(task->events.back().dict.string("$uid$"), "rebuild");
    }

    std::shared_ptr<VLHelperProxy> proxy_;
    std::string why_;
};

// Partitions of every kind of type, in entries out of disk order, with
// attributes and names, behind a GPT whose primary copy was destroyed.
TEST_F(RebuildCommandsTest, EveryGptPartitionComesBackWholeAndTheMbrStaysProtective)
{
    const std::string image = pmtest::make_image(dir_.file("gpt.img"), 32 * kMiB);
    pmtest::run_ok({"/usr/sbin/sgdisk", "-n", "5:2048:+2M", "-t", "5:EF00", "-c", "5:EFI system", "-n",
                    "2:8192:+3M", "-t", "2:8300", "-c", "2:root", "-A", "2:set:2", "-A", "2:set:60", "-n",
                    "3:16384:+2M", "-t", "3:AF0A", "-n", "7:24576:+4M", "-t", std::string("7:") + kUnknownType,
                    "-c", "7:mystery", "-A", "7:set:0", image});
    auto before = pmtest::sgdisk_read(image);
    ASSERT_EQ(before.parts.size(), 4u);
    // sgdisk lists by entry number; the rebuilt table numbers in disk order.
    std::sort(before.parts.begin(), before.parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    ASSERT_NE(before.parts[0].number, 1u) << "the fixture's entries are out of disk order";
    // Every partition's bytes, to see that none is touched.
    std::vector<std::string> data;
    for (std::size_t i = 0; i < before.parts.size(); ++i) {
        const auto& p = before.parts[i];
        const std::string bytes = randomBytes(static_cast<std::size_t>(p.last - p.first + 1) * 512, 10 + i);
        pmtest::write_bytes(image, p.first * 512, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
        data.push_back(bytes);
    }
    // The primary header and table are gone.
    pmtest::write_bytes(image, 512, std::vector<std::uint8_t>(33 * 512, 0));
    auto loop = attach(image);
    if (!loop) GTEST_SKIP() << why_;
    ASSERT_TRUE(proxy_);

    expectSucceeded(rebuild(loop->name()));
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(loop->device(), &report)) << report;
    const auto after = pmtest::sgdisk_read(loop->device());
    ASSERT_EQ(after.parts.size(), before.parts.size());
    for (std::size_t i = 0; i < after.parts.size(); ++i) {
        const auto& b = before.parts[i];
        const auto& a = after.parts[i];
        SCOPED_TRACE(b.name + " " + b.type_guid);
        EXPECT_EQ(a.number, i + 1) << "entries are packed in disk order";
        EXPECT_EQ(a.first, b.first);
        EXPECT_EQ(a.last, b.last);
        EXPECT_EQ(a.type_guid, b.type_guid);
        EXPECT_EQ(a.unique_guid, b.unique_guid);
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.attributes, b.attributes);
        const auto bytes = pmtest::read_bytes(loop->device(), b.first * 512, data[i].size());
        EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == data[i]) << "the partition's bytes changed";
    }
    // The MBR behind the new GPT is protective: one 0xEE slot.
    const auto mbr = pmtest::sfdisk_read(loop->device(), true);
    ASSERT_EQ(mbr.parts.size(), 1u);
    EXPECT_EQ(mbr.parts[0].type, "EE");
}

// GPTs with a small entry table whose partitions reach into the sectors a
// fresh 128-entry table would take: a rebuild either puts every partition
// back at its place with its bytes, or fails with the reason and leaves the
// disk exactly as it was; it never writes a table into a partition.
TEST_F(RebuildCommandsTest, ARebuildThatCannotPutEveryPartitionBackLeavesTheDiskAsItWas)
{
    struct Case {
        const char* name;
        std::vector<std::string> partitions; // sgdisk arguments, alignment 1
    };
    for (const Case& c : {Case{"near the start", {"-n", "1:6:+1M"}},
                          Case{"up to the end", {"-n", "1:2048:0"}},
                          Case{"both", {"-n", "1:6:+1M", "-n", "2:4096:0"}}}) {
        SCOPED_TRACE(c.name);
        const std::string image = pmtest::make_image(dir_.file(std::string("small-") + c.name[0] + ".img"), 8 * kMiB);
        pmtest::run_ok({"/usr/sbin/sgdisk", "-o", "-S", "4", image});
        std::vector<std::string> args = {"/usr/sbin/sgdisk", "-a", "1"};
        args.insert(args.end(), c.partitions.begin(), c.partitions.end());
        args.push_back(image);
        pmtest::run_ok(args);
        const auto before = pmtest::sgdisk_read(image);
        std::vector<std::string> data;
        for (const auto& p : before.parts) {
            data.push_back(randomBytes(static_cast<std::size_t>(p.last - p.first + 1) * 512, p.number));
            pmtest::write_bytes(image, p.first * 512, std::vector<std::uint8_t>(data.back().begin(), data.back().end()));
        }
        const std::string hash = pmtest::sha256(image);
        auto loop = attach(image);
        if (!loop) GTEST_SKIP() << why_;
        ASSERT_TRUE(proxy_);
        auto task = rebuild(loop->name());
        ASSERT_FALSE(task->events.empty());
        const ns::Dict& end = task->events.back().dict;
        if (end.string("error") == "") {
            std::string report;
            EXPECT_TRUE(pmtest::sgdisk_verify(loop->device(), &report)) << report;
            const auto after = pmtest::sgdisk_read(loop->device());
            ASSERT_EQ(after.parts.size(), before.parts.size());
            for (std::size_t i = 0; i < after.parts.size(); ++i) {
                EXPECT_EQ(after.parts[i].first, before.parts[i].first);
                EXPECT_EQ(after.parts[i].last, before.parts[i].last);
                EXPECT_EQ(after.parts[i].unique_guid, before.parts[i].unique_guid);
                const auto bytes = pmtest::read_bytes(loop->device(), before.parts[i].first * 512, data[i].size());
                const std::string got(bytes.begin(), bytes.end());
                std::size_t at = 0;
                while (at < got.size() && at < data[i].size() && got[at] == data[i][at]) ++at;
                EXPECT_TRUE(got == data[i]) << "the new table wrote into a partition at sector "
                                            << before.parts[i].first + static_cast<std::int64_t>(at / 512);
            }
        } else {
            EXPECT_EQ(end.string("error"), "failed");
            EXPECT_FALSE(end.string("info").value_or("").empty()) << "a failure says why";
            EXPECT_EQ(pmtest::sha256(loop->device()), hash) << ns::Value(end).description();
        }
    }
}

// A hybrid MBR (sgdisk's, over the second partition) comes back whole; a
// table that is no GPT or Apple map ends with the reason and is not
// touched.
TEST_F(RebuildCommandsTest, AHybridMbrComesBackWholeAndOtherTablesAreLeftAlone)
{
    const std::string hybrid = pmtest::make_image(dir_.file("hybrid.img"), 16 * kMiB);
    pmtest::run_ok({"/usr/sbin/sgdisk", "-n", "1:2048:+2M", "-t", "1:EF00", "-n", "2:8192:+4M", "-t", "2:0700",
                    "-h", "2", hybrid});
    const std::string mbrOnly = pmtest::make_image(dir_.file("mbr.img"), 8 * kMiB);
    pmtest::run_ok({"/usr/sbin/sfdisk", "-q", mbrOnly}, "label: dos\n2048,4096,83\n");
    const std::string blank = pmtest::make_image(dir_.file("blank.img"), 8 * kMiB);
    auto hybridLoop = attach(hybrid);
    if (!hybridLoop) GTEST_SKIP() << why_;
    auto mbrLoop = attach(mbrOnly);
    auto blankLoop = attach(blank);
    ASSERT_TRUE(proxy_ && mbrLoop && blankLoop);

    const std::string sector = sector0(hybridLoop->device());
    const auto before = pmtest::sgdisk_read(hybridLoop->device());
    expectSucceeded(rebuild(hybridLoop->name()));
    EXPECT_TRUE(sector0(hybridLoop->device()) == sector) << "sector 0 restored byte for byte";
    const auto after = pmtest::sgdisk_read(hybridLoop->device());
    ASSERT_EQ(after.parts.size(), before.parts.size());
    for (std::size_t i = 0; i < after.parts.size(); ++i) {
        EXPECT_EQ(after.parts[i].first, before.parts[i].first);
        EXPECT_EQ(after.parts[i].unique_guid, before.parts[i].unique_guid);
    }

    struct Case {
        std::string dev, image;
        const char* info;
    };
    for (const Case& c : {Case{mbrLoop->name(), mbrOnly, "The drive partition format is not supported."},
                          Case{blankLoop->name(), blank, "Unrecognized partition table format"}}) {
        const std::string hash = pmtest::sha256(c.image);
        auto task = rebuild(c.dev);
        ASSERT_FALSE(task->events.empty());
        EXPECT_EQ(task->events.back().dict.string("error"), "failed") << c.dev;
        EXPECT_EQ(task->events.back().dict.string("info"), c.info) << c.dev;
        EXPECT_EQ(pmtest::sha256(c.image), hash) << c.dev;
    }
    // A name the disk table does not know starts nothing.
    for (const char* dev : {"no-such-disk", "../sda", ""})
        EXPECT_EQ(proxy_->startCommand("startRebuildPartitionTable:", ns::Dict{{"dev", dev}},
                                       std::make_shared<Recorder>("x")),
                  -1)
            << dev;
}

// An Apple map: every entry comes back at its place with its type and name,
// as mmls reads the map.
TEST_F(RebuildCommandsTest, AnAppleMapKeepsItsEntries)
{
    const std::string image = pmtest::make_image(dir_.file("apm.img"), 16 * kMiB);
    pmtest::run_ok({"/usr/sbin/parted", "-s", image, "mklabel", "mac", "mkpart", "first", "hfs+", "1MiB", "5MiB",
                    "mkpart", "second", "fat32", "6MiB", "9MiB"});
    auto loop = attach(image);
    if (!loop) GTEST_SKIP() << why_;
    ASSERT_TRUE(proxy_);
    auto entries = [&] {
        std::vector<pmtest::mm_row> rows;
        for (const auto& r : pmtest::mmls_read(loop->device(), "mac"))
            if (r.slot != "Meta" && r.slot != "-------" && r.description != "Apple_Free") rows.push_back(r);
        std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
        return rows;
    };
    const auto before = entries();
    ASSERT_GE(before.size(), 3u);
    expectSucceeded(rebuild(loop->name()));
    const auto after = entries();
    ASSERT_EQ(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].start, before[i].start);
        EXPECT_EQ(after[i].length, before[i].length);
        EXPECT_EQ(after[i].description, before[i].description);
    }
    const auto parted = pmtest::parted_read(loop->device());
    std::vector<std::string> names;
    for (const auto& p : parted.parts) names.push_back(p.name);
    EXPECT_NE(std::find(names.begin(), names.end(), "first"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "second"), names.end());
}

// An abort that arrives before the work begins cancels it: the client is
// told so and the disk is left as it was.
TEST_F(RebuildCommandsTest, AnAbortBeforeTheWorkBeginsCancelsIt)
{
    const std::string image = pmtest::make_image(dir_.file("gpt.img"), 16 * kMiB);
    pmtest::run_ok({"/usr/sbin/sgdisk", "-n", "1:2048:+2M", image});
    auto loop = attach(image);
    if (!loop) GTEST_SKIP() << why_;
    ASSERT_TRUE(proxy_);
    const std::string hash = pmtest::sha256(image);
    auto task = std::make_shared<Recorder>("rebuild");
    const std::int32_t serial =
        proxy_->startCommand("startRebuildPartitionTable:", ns::Dict{{"dev", loop->name()}}, task);
    ASSERT_GT(serial, 0);
    proxyConnection_->call("abortAsyncCommand:", {ns::Value(ns::Dict{{"cmdserial", serial}})});
    ASSERT_TRUE(runUntil([&] { return task->ended(); }, 5000ms));
    EXPECT_EQ(task->events.back().kind, "cancel");
    EXPECT_EQ(pmtest::sha256(image), hash);
}

} // namespace
