// The HFS wrapper strip end to end: a GPT disk (and an MBR one) on a loop device holds an
// HFS+ volume inside an HFS wrapper; after the strip the disk's table (read
// by sgdisk) has a partition that starts at the embedded volume, blkid sees
// HFS+ there, the independent HFS+ checker finds the volume clean and the
// file on it reads back the same. Asked with a size, the strip grows the
// volume (vlfs) to fill its partition. Every refused strip leaves the disk
// byte for byte as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_units.h"
#include "daemon/partmap/tests/support/partmap_support.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "hfsvolume/tests/support/hfs_volume_support.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "testing/command.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

using KT::kMiB;
constexpr std::int64_t kFirst = 2048;  // sectors

class HFSStripTest : public VelmoradTest {
protected:
    // A file's bytes written into the disk image at a sector.
    static void place(const std::string& disk, std::int64_t sector, const std::string& file)
    {
        pmtest::write_bytes(disk, static_cast<std::uint64_t>(sector) * 512,
                            pmtest::read_bytes(file, 0, hfs_volume_test::file_size(file)));
    }
    // The bytes of partition `number` (as sgdisk reads the table) cut out
    // into a file of their own.
    std::string cutOut(const std::string& disk, unsigned number, const std::string& name)
    {
        for (const auto& p : pmtest::sgdisk_read(disk).parts) {
            if (p.number != number) continue;
            const std::string path = pmtest::make_image(images_.file(name), 0);
            pmtest::write_bytes(path, 0,
                                pmtest::read_bytes(disk, static_cast<std::uint64_t>(p.first) * 512,
                                                   static_cast<std::size_t>(p.last - p.first + 1) * 512));
            return path;
        }
        return {};
    }

    // A strip that ended well: the new partition's number (nullopt when the
    // end names none) after its name, sgdisk's verify of the table and
    // blkid's reading of the partition are checked.
    static std::optional<std::int64_t> stripped(const Recorder& task, const velmora_test::loop_device& loop)
    {
        if (task.events.empty()) return std::nullopt;
        const ns::Dict& end = task.events.back().dict;
        EXPECT_EQ(end.string("error").value_or(""), "") << ns::Value(end).description();
        const auto number = end.int64("partition");
        if (!number) return std::nullopt;
        const std::string bsdname = loop.name() + "p" + std::to_string(*number);
        EXPECT_EQ(end.string("bsdname"), std::optional<std::string>(bsdname));
        std::string report;
        EXPECT_TRUE(pmtest::sgdisk_verify(loop.device(), &report)) << report;
        EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s TYPE /dev/" + bsdname)),
                  "hfsplus");
        return number;
    }

    // The stripped partition cut out of the disk (its loop device gone),
    // after the independent checker found it clean and data.bin read back
    // as `contents`.
    std::string checkedCutOut(const std::string& disk, std::int64_t number, const std::string& contents)
    {
        const std::string volume = cutOut(disk, static_cast<unsigned>(number), "stripped.img");
        EXPECT_FALSE(volume.empty());
        if (volume.empty()) return {};
        const auto check = hfs_test::run({hfs_test::hfsplus_check(), "check", volume});
        EXPECT_EQ(check.status, 0) << check.out;
        // Compared by digest: a difference is not worth printing.
        EXPECT_TRUE(hfs_test::run({hfs_test::hfsplus_check(), "cat", volume, "data.bin"}).out == contents)
            << "data.bin reads back changed";
        return volume;
    }

    // The disk on a loop device whose partitions the kernel lists; none
    // (why says) when refused.
    static std::unique_ptr<velmora_test::loop_device> attachShown(const std::string& disk, std::string& why)
    {
        auto loop = velmora_test::loop_device::attach(disk, why, {.partitions = true});
        if (loop && !loop->show_partitions(why)) loop.reset();
        return loop;
    }

    // An 8 MiB HFS+ volume holding data.bin inside an HFS wrapper: the
    // wrapper's image and data.bin's contents.
    void makeWrapped(std::string& wrapped, std::string& contents)
    {
        const std::string inner = hfs_test::make_hfs_image(images_, "inner.img", 8 * kMiB, {});
        ASSERT_FALSE(inner.empty());
        const std::string data = hfs_test::make_random_image(images_, "data.bin", kMiB + 3000);
        ASSERT_EQ(hfs_test::run({hfs_test::hfsplus_check(), "addfiles", inner, data}).status, 0);
        contents = hfs_test::run({hfs_test::hfsplus_check(), "cat", inner, "data.bin"}).out;
        ASSERT_EQ(contents.size(), kMiB + 3000);
        wrapped = hfs_volume_test::make_wrapped_image(images_, inner);
    }

    hfs_test::scratch_dir images_;
};

TEST_F(HFSStripTest, AWrappedVolumeBecomesAPlainHFSPartitionAndRefusalsChangeNothing)
{
    std::string wrapped, contents;
    ASSERT_NO_FATAL_FAILURE(makeWrapped(wrapped, contents));
    const auto wrappedSectors = static_cast<std::int64_t>(hfs_volume_test::file_size(wrapped) / 512);
    const std::string plain = hfs_test::make_hfs_image(images_, "plain.img", 2 * kMiB, {});
    ASSERT_FALSE(plain.empty());

    // Partition 1: the wrapped volume. Partition 2: a plain HFS+ volume.
    // Partition 3: a wrapped volume of 2049 blocks of 2048 bytes whose
    // partition ends 1024 bytes after it, so that a length cut to whole
    // 4096-byte units would lose the volume's last block.
    const std::int64_t second = kFirst + wrappedSectors;
    const std::int64_t third = second + 4096;
    const std::string disk = pmtest::make_image(images_.file("disk.img"), 24 * kMiB);
    place(disk, kFirst, wrapped);
    place(disk, second, plain);
    newfs_hfs::format_options oddOptions;
    oddOptions.block_size = 2048;
    const std::string odd = hfs_test::make_hfs_image(images_, "odd.img", 2049 * 2048, oddOptions);
    ASSERT_FALSE(odd.empty());
    ASSERT_EQ(hfs_test::checker_info(odd)["totalBlocks"], "2049");
    const std::string oddWrapped = hfs_volume_test::make_wrapped_image(images_, odd);
    const std::int64_t oddSectors = static_cast<std::int64_t>(hfs_volume_test::file_size(oddWrapped) / 512) - 6;
    place(disk, third, oddWrapped);
    pmtest::run_ok({"/usr/sbin/sgdisk", "-a", "8", "-n", "1:" + std::to_string(kFirst) + ":+" + std::to_string(wrappedSectors),
                    "-t", "1:AF00", "-n", "2:" + std::to_string(second) + ":+4096", "-t", "2:AF00", "-n",
                    "3:" + std::to_string(third) + ":+" + std::to_string(oddSectors), "-t", "3:AF00", disk});

    std::string why;
    auto loop = attachShown(disk, why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);

    EXPECT_EQ(proxy->startCommand("startStripEmbeddingHFSVol:", ns::Dict{{"dev", loop->name()}},
                                  std::make_shared<Recorder>("x")),
              -1);
    struct Refusal {
        ns::Dict request;
        const char* info;
    };
    const std::vector<Refusal> refusals = {
        {ns::Dict{{"dev", loop->name()}, {"partition", 2}}, "The specified partition is not an embedded volume type."},
        {ns::Dict{{"dev", loop->name()}, {"partition", 7}}, "Could not find the specified partition."},
        {ns::Dict{{"dev", loop->name()}, {"partition", 0}}, "Failed to determine device name."},
        {ns::Dict{{"dev", "../" + loop->name()}, {"partition", 1}}, "Failed to determine device name."},
        {ns::Dict{{"dev", loop->name()}, {"partition", 3}}, "The embedded volume does not fit in its partition."},
    };
    const std::string before = pmtest::sha256(loop->device());
    for (const auto& r : refusals) {
        auto task = runTask(proxy, "startStripEmbeddingHFSVol:", r.request);
        ASSERT_FALSE(task->events.empty());
        const ns::Dict& end = task->events.back().dict;
        EXPECT_EQ(end.string("error"), std::optional<std::string>("failed")) << ns::Value(r.request).description();
        EXPECT_EQ(end.string("info"), std::optional<std::string>(r.info)) << ns::Value(r.request).description();
        EXPECT_EQ(pmtest::sha256(loop->device()), before) << "a refused strip changed the disk: "
                                                          << ns::Value(r.request).description();
    }

    auto task = runTask(proxy, "startStripEmbeddingHFSVol:", ns::Dict{{"dev", loop->name()}, {"partition", 1}});
    const auto number = stripped(*task, *loop);
    ASSERT_TRUE(number);

    // The table as sgdisk reads it: the partition starts at the embedded
    // volume (20,480 bytes in) and ends where the wrapper ended, a whole
    // number of 4096-byte units long.
    const auto table = pmtest::sgdisk_read(loop->device());
    bool found = false;
    for (const auto& p : table.parts) {
        if (p.number != static_cast<unsigned>(*number)) continue;
        found = true;
        const std::int64_t offset = static_cast<std::int64_t>(hfs_volume_test::kWrapperEmbedOffset / 512);
        EXPECT_EQ(p.first, kFirst + offset);
        const std::int64_t length = (wrappedSectors - offset) / 8 * 8;
        EXPECT_EQ(p.last - p.first + 1, length);
    }
    EXPECT_TRUE(found) << "no partition " << *number;
    loop.reset();
    // The partition keeps the wrapper's last 4096 bytes beyond the volume's
    // blocks, and the header is rewritten at the partition's end.
    EXPECT_FALSE(checkedCutOut(disk, *number, contents).empty());
    // The other partitions kept their bytes.
    const std::string untouched = cutOut(disk, 2, "p2.img");
    EXPECT_EQ(pmtest::sha256(untouched), pmtest::sha256(plain));
}

// On a master boot record the entry changes in place: the partition keeps
// its number and type byte (sfdisk reads them) and starts at the embedded
// volume, which the checker finds clean with its file.
TEST_F(HFSStripTest, OnAMasterBootRecordTheEntryMovesToTheEmbeddedVolumeInPlace)
{
    std::string wrapped, contents;
    ASSERT_NO_FATAL_FAILURE(makeWrapped(wrapped, contents));
    const auto wrappedSectors = static_cast<std::int64_t>(hfs_volume_test::file_size(wrapped) / 512);
    const std::string disk = pmtest::make_image(images_.file("mbr.img"), 24 * kMiB);
    pmtest::run_ok({"/usr/sbin/sfdisk", "-q", disk},
                   "label: dos\n" + std::to_string(kFirst) + "," + std::to_string(wrappedSectors) + ",af\n");
    place(disk, kFirst, wrapped);

    std::string why;
    auto loop = attachShown(disk, why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    auto task = runTask(proxy, "startStripEmbeddingHFSVol:", ns::Dict{{"dev", loop->name()}, {"partition", 1}});
    ASSERT_FALSE(task->events.empty());
    const ns::Dict& end = task->events.back().dict;
    ASSERT_EQ(end.string("error").value_or(""), "") << ns::Value(end).description();
    EXPECT_EQ(end.int64("partition"), 1);
    EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s TYPE /dev/" + loop->name() + "p1")),
              "hfsplus");

    const auto parts = pmtest::sfdisk_read(loop->device()).parts;
    ASSERT_EQ(parts.size(), 1u);
    const std::int64_t offset = static_cast<std::int64_t>(hfs_volume_test::kWrapperEmbedOffset / 512);
    EXPECT_EQ(parts[0].number, 1u);
    EXPECT_EQ(parts[0].type, "AF");
    EXPECT_EQ(parts[0].start, kFirst + offset);
    EXPECT_EQ(parts[0].size, (wrappedSectors - offset) / 8 * 8);
    loop.reset();
    const std::string volume = pmtest::make_image(images_.file("stripped.img"), 0);
    pmtest::write_bytes(volume, 0,
                        pmtest::read_bytes(disk, static_cast<std::uint64_t>(parts[0].start) * 512,
                                           static_cast<std::size_t>(parts[0].size) * 512));
    const auto check = hfs_test::run({hfs_test::hfsplus_check(), "check", volume});
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_TRUE(hfs_test::run({hfs_test::hfsplus_check(), "cat", volume, "data.bin"}).out == contents)
        << "data.bin reads back changed";
}

TEST_F(HFSStripTest, AStrippedVolumeIsCleanAndFillsItsPartitionWhenASizeIsAsked)
{
    // vlfs serves only velmorad: the grow runs under that name.
    velmora_test::writeFile(dir_.file("tools/vlfs"), velmora_test::readFile(VLFS_PROGRAM), 0755);
    runDaemonAsVelmorad();
    newfs_hfs::format_options journaled;
    journaled.journaled = true;
    const std::string inner = hfs_test::make_hfs_image(images_, "inner.img", 8 * kMiB, journaled);
    ASSERT_FALSE(inner.empty());
    const std::string data = hfs_test::make_random_image(images_, "data.bin", 2 * kMiB + 5000);
    ASSERT_EQ(hfs_test::run({hfs_test::hfsplus_check(), "addfiles", inner, data}).status, 0);
    const std::string contents = hfs_test::run({hfs_test::hfsplus_check(), "cat", inner, "data.bin"}).out;
    ASSERT_EQ(contents.size(), 2 * kMiB + 5000);
    const auto innerInfo = hfs_test::checker_info(inner);
    const std::uint64_t innerBlocks = std::stoull(innerInfo.at("totalBlocks"));
    const std::uint64_t innerFree = std::stoull(innerInfo.at("freeBlocks"));
    const std::string wrapped = hfs_volume_test::make_wrapped_image(images_, inner);
    const auto wrappedSectors = static_cast<std::int64_t>(hfs_volume_test::file_size(wrapped) / 512);
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);

    struct Case {
        const char* name;
        std::int64_t slack;  // sectors of the partition after the wrapper
        bool grow;           // "size" in the request
    };
    const std::vector<Case> cases = {
        {"header rewritten, the wrapper's last block left over", 0, false},
        {"header rewritten, a megabyte left over", 2048, false},
        {"grown over the wrapper's last block", 0, true},
        {"grown over a megabyte more", 2048, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string disk = pmtest::make_image(images_.file("disk.img"), 16 * kMiB);
        place(disk, kFirst, wrapped);
        pmtest::run_ok({"/usr/sbin/sgdisk", "-a", "8", "-n",
                        "1:" + std::to_string(kFirst) + ":+" + std::to_string(wrappedSectors + c.slack), "-t", "1:AF00",
                        disk});
        std::string why;
        auto loop = attachShown(disk, why);
        if (!loop) GTEST_SKIP() << why;
        ns::Dict request{{"dev", loop->name()}, {"partition", 1}};
        if (c.grow) request.set("size", true);
        auto task = runTask(proxy, "startStripEmbeddingHFSVol:", request);
        const auto number = stripped(*task, *loop);
        ASSERT_TRUE(number);
        loop.reset();
        const std::string volume = checkedCutOut(disk, *number, contents);
        ASSERT_FALSE(volume.empty());
        // Grown, the volume ends where its partition ends; else it keeps
        // its blocks. Either way its alternate header now lies at the
        // partition's end, so the block that held it inside the wrapper is
        // free, as is every block added.
        const auto info = hfs_test::checker_info(volume);
        const std::uint64_t blocks = c.grow ? hfs_volume_test::file_size(volume) / 4096 : innerBlocks;
        EXPECT_EQ(std::stoull(info.at("totalBlocks")), blocks);
        EXPECT_EQ(std::stoull(info.at("freeBlocks")), innerFree + (c.grow ? blocks - innerBlocks : 1));
    }
}

} // namespace
