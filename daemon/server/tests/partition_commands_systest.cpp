// The partition and sector requests end to end: the test build of velmorad
// lists, adds and deletes partitions of loop devices over GPT, Apple-map,
// MBR and blank images, and reads raw sectors, as a client asks through
// the helper proxy. Each change is checked with sgdisk, sfdisk, parted and
// mmls, against the kernel's own partitions, and by the bytes of the
// partitions the request did not touch.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "base/byte_units.h"
#include "daemon/partmap/tests/support/partmap_support.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "platform/iokit/device_names.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

using KT::kMiB;

std::string readRange(const std::string& path, std::uint64_t offset, std::size_t size)
{
    std::string bytes(size, '\0');
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    const ssize_t n = ::pread(fd, bytes.data(), size, static_cast<off_t>(offset));
    ::close(fd);
    return n == static_cast<ssize_t>(size) ? bytes : std::string();
}

void writeRange(const std::string& path, std::uint64_t offset, const std::string& bytes)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

std::int64_t sysfsNumber(const std::string& name, const char* attribute)
{
    std::ifstream in("/sys/class/block/" + name + "/" + attribute);
    std::int64_t v = -1;
    in >> v;
    return v;
}

class PartitionCommandsTest : public VelmoradTest {
protected:
    // An image of `bytes` with a partition map made by a Debian tool,
    // attached with partition scanning; null (with the reason) when the
    // machine gives no loop device.
    std::unique_ptr<velmora_test::loop_device> attach(const std::string& image, std::uint32_t blockSize = 0)
    {
        std::string why;
        auto loop = velmora_test::loop_device::attach(image, why, {.block_size = blockSize, .partitions = true});
        if (!loop) skipReason_ = why;
        return loop;
    }

    // Rows of getPartitionTable: as dictionaries.
    static std::vector<ns::Dict> rows(const ns::Dict& answer)
    {
        std::vector<ns::Dict> out;
        if (const ns::Array* table = answer.get("table").arrayPtr())
            for (const auto& row : *table)
                if (row.dictPtr()) out.push_back(*row.dictPtr());
        return out;
    }
    static std::vector<ns::Dict> partitionRows(const ns::Dict& answer)
    {
        auto all = rows(answer);
        all.erase(std::remove_if(all.begin(), all.end(), [](const ns::Dict& r) { return r.int64("index") == 0; }),
                  all.end());
        return all;
    }

    // The digest of the map velmorad reads on `dev`, which a change names.
    static std::string digestOf(VLHelperProxy& proxy, const std::string& dev)
    {
        return proxy.callDictionary("getPartitionTable:", ns::Dict{{"dev", dev}}).get("digest").stringValue();
    }

    std::string skipReason_;
};

// The table a client lists is the one sgdisk, sfdisk and the kernel see:
// every partition with its place in 512-byte units whatever the disk's
// sector size, its kernel name, and the free areas between and after.
TEST_F(PartitionCommandsTest, AGptListsAsTheOraclesAndTheKernelSeeIt)
{
    for (const std::uint32_t sectorSize : {512u, 4096u}) {
        SCOPED_TRACE("sector size " + std::to_string(sectorSize));
        const std::string image = pmtest::make_image(dir_.file("gpt" + std::to_string(sectorSize) + ".img"), 32 * kMiB);
        auto loop = attach(image, sectorSize);
        if (!loop) GTEST_SKIP() << skipReason_;
        // sgdisk counts in the device's sectors: one EFI system partition,
        // a gap, an APFS and a Linux partition.
        const std::int64_t unit = sectorSize / 512;
        const std::int64_t mib = kMiB / sectorSize;
        pmtest::run_ok({"/usr/sbin/sgdisk", "-n", "1:" + std::to_string(mib) + ":+2M", "-t", "1:EF00", "-n",
                        "2:" + std::to_string(4 * mib) + ":+4M", "-t", "2:AF0A", "-n",
                        "3:" + std::to_string(10 * mib) + ":+3M", "-t", "3:8300", loop->device()});
        pmtest::run_ok({"/usr/sbin/blockdev", "--rereadpt", loop->device()});
        // Some kernels are built without a GPT reader: their view is then
        // compared only where our requests told them (the create test).
        const bool kernelReadsGpt = sysfsNumber(iokit::device_names::partition_name(loop->name(), 1), "start") >= 0;
        if (!kernelReadsGpt) std::cout << "the kernel reads no GPT: its partitions are not compared here\n";
        if (daemon_ <= 0) startDaemon();
        auto proxy = connectProxy();
        ASSERT_TRUE(proxy);

        const ns::Dict answer = proxy->callDictionary("getPartitionTable:", ns::Dict{{"dev", loop->name()}});
        EXPECT_EQ(answer.string("error"), "") << ns::Value(answer).description();
        EXPECT_EQ(answer.int64("table_type"), 2);
        const auto sg = pmtest::sgdisk_read(loop->device());
        const auto sf = pmtest::sfdisk_read(loop->device());
        const auto parts = partitionRows(answer);
        ASSERT_EQ(parts.size(), sg.parts.size());
        ASSERT_EQ(parts.size(), sf.parts.size());
        for (std::size_t i = 0; i < parts.size(); ++i) {
            const ns::Dict& row = parts[i];
            const unsigned number = sg.parts[i].number;
            EXPECT_EQ(row.int64("index"), number);
            EXPECT_EQ(row.int64("start"), sg.parts[i].first * unit);
            EXPECT_EQ(row.int64("size"), (sg.parts[i].last - sg.parts[i].first + 1) * unit);
            EXPECT_EQ(row.int64("start"), sf.parts[i].start * unit);
            const std::string kernelName = iokit::device_names::partition_name(loop->name(), number);
            EXPECT_EQ(row.string("bsdname"), kernelName);
            if (kernelReadsGpt) {
                EXPECT_EQ(row.int64("start"), sysfsNumber(kernelName, "start"));
                EXPECT_EQ(row.int64("size"), sysfsNumber(kernelName, "size"));
            }
            EXPECT_EQ(row.string("name"), "") << "GPT rows carry no entry name";
        }
        EXPECT_EQ(parts[0].string("type"), "EFI System Partition");
        EXPECT_EQ(parts[1].string("type"), "Apple_APFS");
        // Free areas: index 0, no kernel name, inside the usable range, never
        // overlapping a partition; the gap between 1 and 2 is one of them.
        bool gapListed = false;
        for (const auto& row : rows(answer)) {
            if (row.int64("index") != 0) continue;
            EXPECT_EQ(row.string("type"), "Apple_Free");
            EXPECT_EQ(row.string("bsdname"), "");
            const std::int64_t start = row.int64("start").value_or(-1), size = row.int64("size").value_or(-1);
            EXPECT_GE(start, sg.first_usable * unit);
            EXPECT_LE(start + size, (sg.last_usable + 1) * unit);
            for (const auto& p : sg.parts)
                EXPECT_TRUE(start + size <= p.first * unit || start >= (p.last + 1) * unit) << start;
            if (start == (sg.parts[0].last + 1) * unit && start + size == sg.parts[1].first * unit) gapListed = true;
        }
        EXPECT_TRUE(gapListed);
        proxyConnection_.reset();
    }
}

// Adding and deleting on a GPT: the table stays valid for sgdisk, lists the
// change as sgdisk, sfdisk and parted see it, the kernel knows it at once,
// and the partitions the request did not touch keep their bytes.
TEST_F(PartitionCommandsTest, CreateAndDeleteOnAGptKeepTheTableValidAndTheOtherPartitionsBytes)
{
    const std::string image = pmtest::make_image(dir_.file("gpt.img"), 32 * kMiB);
    pmtest::run_ok({"/usr/sbin/sgdisk", "-n", "1:2048:+4M", "-t", "1:8300", "-n", "2:20480:+4M", "-t", "2:AF00",
                    image});
    const std::string data1 = randomBytes(4 * kMiB, 1), data2 = randomBytes(4 * kMiB, 2);
    writeRange(image, 2048 * 512, data1);
    writeRange(image, 20480 * 512, data2);
    auto loop = attach(image);
    if (!loop) GTEST_SKIP() << skipReason_;
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    auto keptBytes = [&] {
        EXPECT_TRUE(readRange(loop->device(), 2048 * 512, data1.size()) == data1) << "partition 1 changed";
        EXPECT_TRUE(readRange(loop->device(), 20480 * 512, data2.size()) == data2) << "partition 2 changed";
    };

    // A bootable MSDOS partition in the gap between the two.
    const ns::Dict created = proxy->callDictionary(
        "partitionCreate:", ns::Dict{{"dev", loop->name()}, {"digest", digestOf(*proxy, loop->name())}, {"name", "DATA"}, {"type", "MSDOS"},
                                     {"start", std::int64_t{12288}}, {"nblocks", std::int64_t{4096}}, {"flags", 1}});
    ASSERT_EQ(created.string("error"), "") << ns::Value(created).description();
    const std::int64_t number = created.int64("partition").value_or(0);
    EXPECT_EQ(number, 3);
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(loop->device(), &report)) << report;
    auto sg = pmtest::sgdisk_read(loop->device());
    auto added = std::find_if(sg.parts.begin(), sg.parts.end(), [&](const auto& p) { return p.number == 3u; });
    ASSERT_NE(added, sg.parts.end());
    EXPECT_EQ(added->first, 12288);
    EXPECT_EQ(added->last, 12288 + 4096 - 1);
    EXPECT_EQ(added->type_guid, "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7");
    const auto sf = pmtest::sfdisk_read(loop->device());
    EXPECT_EQ(sf.label, "gpt");
    EXPECT_EQ(sf.parts.size(), 3u);
    const auto parted = pmtest::parted_read(loop->device());
    EXPECT_EQ(parted.parts.size(), 3u);
    const std::string kernelName = iokit::device_names::partition_name(loop->name(), 3);
    EXPECT_EQ(sysfsNumber(kernelName, "start"), 12288) << "the kernel was told";
    EXPECT_EQ(sysfsNumber(kernelName, "size"), 4096);
    keptBytes();

    // A request that overlaps a partition is refused and changes nothing.
    const ns::Dict overlapping = proxy->callDictionary(
        "partitionCreate:", ns::Dict{{"dev", loop->name()}, {"digest", digestOf(*proxy, loop->name())}, {"name", "X"}, {"type", "linux"},
                                     {"start", std::int64_t{4096}}, {"nblocks", std::int64_t{4096}}, {"flags", 0}});
    EXPECT_EQ(overlapping.string("error"), "failed");
    EXPECT_EQ(pmtest::sgdisk_read(loop->device()).parts.size(), 3u);

    // Deleting the new partition.
    const ns::Dict deleted =
        proxy->callDictionary("partitionDelete:", ns::Dict{{"dev", loop->name()}, {"digest", digestOf(*proxy, loop->name())}, {"partition", number}});
    EXPECT_EQ(deleted.string("error"), "") << ns::Value(deleted).description();
    EXPECT_TRUE(pmtest::sgdisk_verify(loop->device(), &report)) << report;
    sg = pmtest::sgdisk_read(loop->device());
    ASSERT_EQ(sg.parts.size(), 2u);
    EXPECT_EQ(sg.parts[0].first, 2048);
    EXPECT_EQ(sg.parts[1].first, 20480);
    EXPECT_EQ(sysfsNumber(kernelName, "start"), -1) << "the kernel forgot the partition";
    keptBytes();
}

// An Apple map changes in memory and is written by the request itself: the
// new entry is on the disk as mmls and parted read it, and the listing
// gives each entry under its map entry number.
TEST_F(PartitionCommandsTest, CreateAndDeleteOnAnAppleMapAreWrittenAsMmlsReadsThem)
{
    const std::string image = pmtest::make_image(dir_.file("apm.img"), 16 * kMiB);
    pmtest::run_ok({"/usr/sbin/parted", "-s", image, "mklabel", "mac"});
    auto loop = attach(image);
    if (!loop) GTEST_SKIP() << skipReason_;
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);

    const ns::Dict created = proxy->callDictionary(
        "partitionCreate:", ns::Dict{{"dev", loop->name()}, {"digest", digestOf(*proxy, loop->name())}, {"name", "Untitled"}, {"type", "Apple_HFS"},
                                     {"start", std::int64_t{64}}, {"nblocks", std::int64_t{8192}}, {"flags", 0}});
    ASSERT_EQ(created.string("error"), "") << ns::Value(created).description();
    const std::int64_t number = created.int64("partition").value_or(0);
    ASSERT_GT(number, 1);
    bool found = false;
    for (const auto& row : pmtest::mmls_read(loop->device(), "mac")) {
        if (row.description != "Apple_HFS") continue;
        found = true;
        EXPECT_EQ(row.start, 64);
        EXPECT_EQ(row.length, 8192);
        EXPECT_EQ(std::stoul(row.slot) + 1, static_cast<unsigned long>(number)) << "the entry number";
    }
    EXPECT_TRUE(found) << "mmls lists the new entry";

    const ns::Dict answer = proxy->callDictionary("getPartitionTable:", ns::Dict{{"dev", loop->name()}});
    EXPECT_EQ(answer.int64("table_type"), 1);
    auto listed = partitionRows(answer);
    auto row = std::find_if(listed.begin(), listed.end(), [](const ns::Dict& r) { return r.string("type") == "Apple_HFS"; });
    ASSERT_NE(row, listed.end()) << ns::Value(answer).description();
    EXPECT_EQ(row->int64("index"), number);
    EXPECT_EQ(row->string("name"), "Untitled");
    EXPECT_EQ(row->int64("start"), 64);
    EXPECT_EQ(row->int64("size"), 8192);

    // The map's own entry cannot go; the new one can.
    EXPECT_EQ(proxy->callDictionary("partitionDelete:", ns::Dict{{"dev", loop->name()}, {"digest", digestOf(*proxy, loop->name())}, {"partition", 1}})
                  .string("error"),
              "failed");
    EXPECT_EQ(proxy->callDictionary("partitionDelete:", ns::Dict{{"dev", loop->name()}, {"digest", digestOf(*proxy, loop->name())}, {"partition", number}})
                  .string("error"),
              "");
    for (const auto& r : pmtest::mmls_read(loop->device(), "mac")) EXPECT_NE(r.description, "Apple_HFS");
    EXPECT_EQ(pmtest::mmls_read(loop->device(), "mac").empty(), false);
}

// An Apple map is opened for reading where the disk takes no writes: a
// change to it is then made in memory only, and the request says it failed
// rather than giving a partition that is not on the disk.
TEST_F(PartitionCommandsTest, AppleMapChangesOnAReadOnlyDiskAnswerFailedAndLeaveTheDiskAsItWas)
{
    const std::string image = pmtest::make_image(dir_.file("apm-ro.img"), 16 * kMiB);
    pmtest::run_ok({"/usr/sbin/parted", "-s", image, "mklabel", "mac", "mkpart", "data", "hfs+", "1MiB", "3MiB"});
    const std::string before = pmtest::sha256(image);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why, {.read_only = true, .partitions = true});
    if (!loop) GTEST_SKIP() << why;
    std::int64_t hfsEntry = 0;
    for (const auto& row : pmtest::mmls_read(loop->device(), "mac"))
        if (row.description == "Apple_HFS") hfsEntry = static_cast<std::int64_t>(std::stoul(row.slot)) + 1;
    ASSERT_GT(hfsEntry, 1) << "mmls reads the entry parted made";
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);

    const ns::Dict created = proxy->callDictionary(
        "partitionCreate:", ns::Dict{{"dev", loop->name()}, {"digest", digestOf(*proxy, loop->name())}, {"name", "Untitled"}, {"type", "Apple_HFS"},
                                     {"start", std::int64_t{8192}}, {"nblocks", std::int64_t{2048}}, {"flags", 0}});
    EXPECT_EQ(created.string("error"), "failed") << ns::Value(created).description();
    EXPECT_FALSE(created.contains("partition")) << ns::Value(created).description();
    const ns::Dict deleted =
        proxy->callDictionary("partitionDelete:", ns::Dict{{"dev", loop->name()}, {"digest", digestOf(*proxy, loop->name())}, {"partition", hfsEntry}});
    EXPECT_EQ(deleted.string("error"), "failed") << ns::Value(deleted).description();

    EXPECT_EQ(pmtest::sha256(image), before);
    int hfsRows = 0;
    for (const auto& row : pmtest::mmls_read(loop->device(), "mac"))
        if (row.description == "Apple_HFS") {
            ++hfsRows;
            EXPECT_EQ(row.start, 2048);
        }
    EXPECT_EQ(hfsRows, 1);
}

// What cannot be listed says why; what a client may not name is refused
// before anything is opened.
TEST_F(PartitionCommandsTest, TablesThatCannotBeListedAndDisksThatCannotBeNamed)
{
    const std::string mbr = pmtest::make_image(dir_.file("mbr.img"), 8 * kMiB);
    pmtest::run_ok({"/usr/sbin/sfdisk", "-q", mbr}, "label: dos\n2048,4096,83\n");
    const std::string blank = pmtest::make_image(dir_.file("blank.img"), 8 * kMiB);
    auto mbrLoop = attach(mbr);
    if (!mbrLoop) GTEST_SKIP() << skipReason_;
    auto blankLoop = attach(blank);
    if (!blankLoop) GTEST_SKIP() << skipReason_;
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);

    const ns::Dict answer = proxy->callDictionary("getPartitionTable:", ns::Dict{{"dev", blankLoop->name()}});
    EXPECT_EQ(answer.string("error"), "failed");
    EXPECT_EQ(answer.int64("table_type"), 0);
    EXPECT_EQ(answer.string("info"), "The drive partition format is not supported.");
    EXPECT_EQ(answer.get("table"), ns::Value(ns::Array{}));
    // The blank disk is left as it was by a refused create.
    const std::string before = pmtest::sha256(blank);
    EXPECT_EQ(proxy->callDictionary("partitionCreate:", ns::Dict{{"dev", blankLoop->name()}, {"digest", std::string(64, '0')}, {"name", "A"},
                                                                  {"type", "linux"}, {"start", std::int64_t{8192}},
                                                                  {"nblocks", std::int64_t{2048}}, {"flags", 0}})
                  .string("error"),
              "failed");
    EXPECT_EQ(pmtest::sha256(blank), before);

    // Paths, unknown names and names that climb out of the disk table are
    // never opened, whatever the request: the MBR disk named by its path
    // keeps its partition.
    const std::string mbrBefore = pmtest::sha256(mbr);
    for (const std::string& dev : {std::string(mbr), std::string("/dev/") + mbrLoop->name(), std::string("../sda"),
                                  std::string("no-such-disk"), std::string()}) {
        const ns::Dict listed = proxy->callDictionary("getPartitionTable:", ns::Dict{{"dev", dev}});
        EXPECT_EQ(listed.string("error"), "failed") << dev;
        EXPECT_FALSE(listed.contains("table_type")) << dev << ": the device was examined";
        EXPECT_EQ(proxy->callDictionary("readSector:", ns::Dict{{"dev", dev}, {"addr", 0}, {"size", 512}})
                      .string("error"),
                  "failed")
            << dev;
        EXPECT_EQ(proxy->callDictionary("partitionDelete:", ns::Dict{{"dev", dev}, {"digest", std::string(64, '0')}, {"partition", 1}}).string("error"),
                  "failed")
            << dev;
    }
    EXPECT_EQ(pmtest::sha256(mbr), mbrBefore);
}

// Raw reads give the device's bytes; sizes out of range, unaligned reads
// of the raw device and reads past its end answer "failed"; a sector write
// is refused with an error.
TEST_F(PartitionCommandsTest, ReadSectorGivesTheDevicesBytesAndWriteSectorIsRefused)
{
    const std::string image = dir_.file("sectors.img");
    const std::string content = randomBytes(4 * kMiB, 9);
    velmora_test::writeFile(image, content);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon(20000, 4 * kMiB); // room for a 1 MiB answer
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);

    struct Case {
        std::uint64_t addr, size;
        bool ok;
    };
    for (const Case c : {Case{0, 512, true}, Case{kMiB, 65536, true}, Case{4 * kMiB - 512, 512, true},
                         Case{0, 1048576, true}, Case{0, 0, false}, Case{0, 1048577, false}, Case{0, 2097152, false},
                         Case{4 * kMiB, 512, false}, Case{4 * kMiB - 512, 1024, false}, Case{100, 512, false}}) {
        const ns::Dict answer = proxy->callDictionary(
            "readSector:", ns::Dict{{"dev", loop->name()}, {"addr", c.addr}, {"size", c.size}});
        SCOPED_TRACE(std::to_string(c.size) + " @ " + std::to_string(c.addr));
        if (!c.ok) {
            EXPECT_EQ(answer.string("error"), "failed");
            EXPECT_FALSE(answer.contains("data"));
            EXPECT_FALSE(answer.contains("info"));
            continue;
        }
        EXPECT_EQ(answer.string("error"), "");
        const ns::Data* data = answer.get("data").dataPtr();
        ASSERT_NE(data, nullptr);
        EXPECT_TRUE(data->view() == std::string_view(content).substr(c.addr, c.size));
    }

    const std::string before = pmtest::sha256(image);
    auto reply = proxyConnection_->call(
        "writeSector:", {ns::Value(ns::Dict{{"dev", loop->name()}, {"addr", 0}, {"data", ns::Data(std::string(512, 'x'))}})});
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.error.find("unimplemented"), std::string::npos) << reply.error;
    EXPECT_EQ(pmtest::sha256(image), before);
}

} // namespace
