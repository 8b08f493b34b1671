// The partition editor's operations end to end through velmorad_testing on
// partitioned loop disks, with the test's own disk model standing in for
// the application's: sgdisk and mmls read the maps the operations leave,
// sha256 of each partition's range shows what the operation did not touch,
// and hfsplus-check and fsck read the volumes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/tools/repartition/partition_editor_operations.h"
#include "app/tools/repartition/tests/support/loop_disk_media.h"
#include "daemon/partmap/tests/support/partmap_support.h"
#include "daemon/server/tests/support/daemon_disk_model.h"
#include "daemon/server/tests/support/disk_init_tools.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "platform/foundation/notification_center.h"
#include "tasks/operations/defrag_tasks.h"
#include "tasks/operations/partition_list.h"
#include "tasks/task.h"
#include "testing/command.h"
#include "testing/files.h"

namespace {

using namespace velmorad_test;
constexpr std::uint64_t kMiB = 1 << 20;

class PartitionEditorOperations : public DiskModelTest {
protected:
    void SetUp() override
    {
        // The resizer serves velmorad alone: it looks at its parent's name.
        if (daemonNamedVelmorad_) runDaemonAsVelmorad();
        DiskModelTest::SetUp();
        if (IsSkipped() || HasFailure()) return;
        // Made inside the test's mount namespace, which has a /tmp of its own.
        images_ = std::make_unique<hfs_test::scratch_dir>();
        installDiskInitTools(dir_.file("tools/"));
        installTools(dir_.file("tools/"), {{"vlfs", VLFS_PROGRAM}, {"vldefrag", VLDEFRAG_PATH}});
    }

    // A GPT image: partition 1 (Linux data, random bytes) at 1 MiB of 4 MiB,
    // partition 2 (HFS+ holding a file) at 8 MiB of 16 MiB, then free space
    // to the end; the partitions carry names and attribute bits. blockSize:
    // the volume's allocation block size (0: the formatter's choice).
    std::string gptImage(const std::string& name, std::uint64_t size = 48 * kMiB, std::uint64_t hfsSize = 16 * kMiB,
                         std::uint32_t blockSize = 0)
    {
        const std::string hfsEnd = "2:16384:+" + std::to_string(hfsSize / kMiB) + "M";
        const std::string image = dir_.file(name);
        pmtest::make_image(image, size);
        pmtest::run_ok({"/usr/sbin/sgdisk", "-o", "-n", "1:2048:+4M", "-t", "1:8300", "-c", "1:Alpha", "-A",
                        "1:set:60", "-n", hfsEnd, "-t", "2:AF00", "-c", "2:Beta", "-A", "2:set:2", image});
        fillPartition(image, 2048, 4 * kMiB, 7);
        hfsVolume(image, 16384, hfsSize, blockSize);
        return image;
    }

    // Random bytes at a 512-byte block.
    void fillPartition(const std::string& image, std::int64_t start, std::uint64_t bytes, unsigned seed)
    {
        const std::string data = velmorad_test::randomBytes(bytes, seed);
        pmtest::write_bytes(image, static_cast<std::uint64_t>(start) * 512,
                            std::vector<std::uint8_t>(data.begin(), data.end()));
    }

    // A journaled HFS+ volume holding "file.bin" (3 MiB) written at a block.
    void hfsVolume(const std::string& image, std::int64_t start, std::uint64_t bytes, std::uint32_t blockSize)
    {
        newfs_hfs::format_options options;
        options.journaled = true;
        options.block_size = blockSize;
        const std::string volume = hfs_test::make_hfs_image(*images_, "volume.img", bytes, options);
        ASSERT_FALSE(volume.empty());
        const std::string file = hfs_test::make_random_image(*images_, "file.bin", 3 * kMiB);
        ASSERT_EQ(hfs_test::run({hfs_test::hfsplus_check(), "addfiles", volume, file}).status, 0);
        fileContents_ = velmora_test::readFile(file);
        pmtest::write_bytes(image, static_cast<std::uint64_t>(start) * 512,
                            hfs_test::read_bytes(volume, 0, static_cast<std::size_t>(bytes)));
    }

    // The sha256 of blocks [start, start + count) of the disk, read past
    // the page cache: the whole disk's node keeps a cache of its own, apart
    // from that of the partition nodes the operations write through.
    std::string rangeDigest(std::int64_t start, std::int64_t count)
    {
        return velmora_test::trimmed(velmora_test::command_output(
            "dd if=" + device() + " iflag=direct bs=512 skip=" + std::to_string(start) + " count=" + std::to_string(count) +
            " status=none | sha256sum | cut -d' ' -f1"));
    }

    std::string device() const { return loop_->device(); }

    // Partition `number`'s bytes copied to a file (the HFS+ checker reads
    // files, not block devices); its path.
    std::string partitionCopy(unsigned number)
    {
        const auto table = pmtest::sgdisk_read(device());
        const auto* p = sgPart(table, number);
        if (!p) return {};
        const std::string copy = dir_.file("part" + std::to_string(number) + ".img");
        velmora_test::command_output("dd if=" + device() + " iflag=direct of=" + copy + " bs=512 skip=" + std::to_string(p->first) +
                                     " count=" + std::to_string(p->last - p->first + 1) + " status=none");
        return copy;
    }

    // The disk's rows now, as the page would have them, and the model with
    // the digest velmorad gave with them.
    struct Loaded {
        VLRepartitionModel model;
        std::vector<VLRepartRow> rows;
    };
    Loaded load()
    {
        const ns::Dict reply = proxy_->callDictionary("getPartitionTable:", ns::Dict{{"dev", loop_->name()}});
        EXPECT_EQ(reply.get("error").stringValue(), "") << ns::Value(reply).description();
        Loaded loaded{VLRepartitionModel(disk_), {}};
        const ns::Array* table = reply.get("table").arrayPtr();
        loaded.rows = VLPartitionEntriesForDisplay(reply.get("table_type").int64Value(0), table ? *table : ns::Array{},
                                                   controller_.get());
        std::sort(loaded.rows.begin(), loaded.rows.end(), VLPartitionDisplayOrder);
        loaded.model.setVolumeList(loaded.rows);
        loaded.model.setPartitionTableType(reply.get("table_type").int64Value(0) == 1 ? 1 : 2);
        loaded.model.setPrivateCachedMediaGenerationID(reply.get("digest").stringValue());
        return loaded;
    }
    static VLRepartRow rowAt(const Loaded& loaded, std::int64_t start)
    {
        for (const auto& row : loaded.rows)
            if (row.row.get("start").int64Value(-1) == start) return row;
        ADD_FAILURE() << "no row at " << start;
        return VLRepartEmptyRow();
    }
    // The row of partition `number` once the model has its media; with hfs,
    // its media is an HFS+ volume as a system with the HFS+ driver sees it
    // (this machine's kernel may have none, and the model then knows the
    // partition's file system only as unmountable).
    VLRepartRow partitionRow(int number, bool hfs = false)
    {
        const std::string name = loop_->name() + "p" + std::to_string(number);
        auto partition = media(name);
        if (hfs && partition)
            partition->modify([](KTMediaFields& f) {
                f.e_fsType = kKTMediaFSTypeHFSPlusJ;
                f.set(KTMediaFlag::notMountable, false);
            });
        const Loaded loaded = load();
        for (const auto& row : loaded.rows)
            if (row.row.get("index").int64Value(-1) == number) return row;
        ADD_FAILURE() << "no partition " << number;
        return VLRepartEmptyRow();
    }

    // Runs an entry point and waits for its completion; its error.
    std::optional<ns::Error> run(const std::function<void(VLPartitionEditorOperations::Completion)>& start)
    {
        bool done = false;
        std::optional<ns::Error> result;
        start([&](std::optional<ns::Error> error) {
            result = std::move(error);
            done = true;
        });
        EXPECT_TRUE(runUntil([&] { return done; }, 120000ms)) << "the operation did not end";
        return result;
    }

    bool attachDisk(const std::string& image)
    {
        loop_ = attach(image);
        if (!loop_) return false;
        // Looked up again while waiting: the name may still have stood for
        // another program's device that went a moment before, whose media
        // the disk model then takes away.
        const std::string guid = velmora_test::firstPartitionGUID(*loop_);
        EXPECT_TRUE(runUntil(
            [&] {
                disk_ = media(loop_->name());
                return velmora_test::diskHoldsImage(disk_, 2, guid);
            },
            20000ms));
        operations_ = std::make_unique<VLPartitionEditorOperations>(disk_, controller_);
        return disk_ != nullptr;
    }

    const pmtest::sg_part* sgPart(const pmtest::sg_table& table, unsigned number)
    {
        for (const auto& p : table.parts)
            if (p.number == number) return &p;
        return nullptr;
    }

    // false: the daemon runs under its test build's name, which the
    // resizer refuses.
    bool daemonNamedVelmorad_ = true;
    std::unique_ptr<hfs_test::scratch_dir> images_;
    std::string fileContents_;
    velmora_test::loop_device* loop_ = nullptr;
    std::shared_ptr<KTMedia> disk_;
    std::unique_ptr<VLPartitionEditorOperations> operations_;
};

// Move, hide, reveal: the entry changes in place (same number, GUID, name
// and attribute bits), the moved partition's bytes arrive whole, and the
// other partition's bytes stay as they were.
TEST_F(PartitionEditorOperations, EntriesChangedInPlaceKeepTheirIdentityAndTheOtherPartitionsBytes)
{
    const std::string image = gptImage("gpt.img");
    if (!attachDisk(image)) GTEST_SKIP() << why_;
    const pmtest::sg_table before = pmtest::sgdisk_read(device());
    ASSERT_EQ(before.parts.size(), 2u);
    const std::string alpha = rangeDigest(2048, 8192), beta = rangeDigest(16384, 32768);

    // The partition at block `from` moved to block `to`.
    auto moveFrom = [&](std::int64_t from, std::int64_t to) {
        auto loaded = load();
        VLRepartRow target = rowAt(loaded, from);
        target.row.set("start", to);
        return run([&](auto done) { operations_->move(loaded.model, rowAt(loaded, from), target, done); });
    };
    struct Case {
        const char* what;
        std::function<std::optional<ns::Error>()> act;
        unsigned number;          // the changed partition
        std::int64_t first;       // its first block afterwards
        const char* typeGuid;     // its type afterwards
    } cases[] = {
        {"move partition 1 right", [&] { return moveFrom(2048, 57344); },
         1, 57344, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
        {"move partition 1 left again", [&] { return moveFrom(57344, 2048); },
         1, 2048, "0FC63DAF-8483-4772-8E79-3D69D8477DE4"},
        {"move the HFS+ partition right", [&] { return moveFrom(16384, 57344); },
         2, 57344, "48465300-0000-11AA-AA11-00306543ECAC"},
        {"hide it",
         [&] {
             auto row = partitionRow(2);
             auto loaded = load();
             return run([&](auto done) { operations_->hide(loaded.model, row, done); });
         },
         2, 57344, "48AB5423-983E-4181-B04E-302B613618B5"},
        {"reveal it",
         [&] {
             auto row = partitionRow(2);
             auto loaded = load();
             return run([&](auto done) { operations_->reveal(loaded.model, row, done); });
         },
         2, 57344, "48465300-0000-11AA-AA11-00306543ECAC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto error = c.act();
        ASSERT_FALSE(error) << error->localizedDescription();
        std::string report;
        EXPECT_TRUE(pmtest::sgdisk_verify(device(), &report)) << report;
        const pmtest::sg_table after = pmtest::sgdisk_read(device());
        ASSERT_EQ(after.parts.size(), 2u);
        const auto* changed = sgPart(after, c.number);
        const auto* was = sgPart(before, c.number);
        ASSERT_TRUE(changed && was);
        EXPECT_EQ(changed->first, c.first);
        EXPECT_EQ(changed->last - changed->first, was->last - was->first);
        EXPECT_EQ(changed->type_guid, c.typeGuid);
        EXPECT_EQ(changed->unique_guid, was->unique_guid);
        EXPECT_EQ(changed->name, was->name);
        EXPECT_EQ(changed->attributes, was->attributes);
        const auto* other = sgPart(after, 3 - c.number);
        ASSERT_TRUE(other);
        EXPECT_EQ(rangeDigest(other->first, other->last - other->first + 1), c.number == 1 ? beta : alpha);
        EXPECT_EQ(rangeDigest(changed->first, changed->last - changed->first + 1), c.number == 1 ? alpha : beta);
    }
    const std::string volume = partitionCopy(2);
    const auto check = hfs_test::run({hfs_test::hfsplus_check(), "check", volume});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(hfs_test::run({hfs_test::hfsplus_check(), "cat", volume, "file.bin"}).out, fileContents_);
}

// New volumes of each format in the free space: the entry sgdisk lists, the
// file system its checker passes with the label blkid reads; removing it
// leaves the map as before. The other partitions keep their bytes.
TEST_F(PartitionEditorOperations, AddedVolumesAreFormattedAndRemovedVolumesLeaveTheRestAsItWas)
{
    const std::string image = gptImage("gpt.img", 64 * kMiB);
    if (!attachDisk(image)) GTEST_SKIP() << why_;
    const std::string alpha = rangeDigest(2048, 8192), beta = rangeDigest(16384, 32768);
    struct Case {
        const char* type;
        const char* label;
        const char* typeGuid;
        std::vector<std::string> check; // the device node is appended
    } cases[] = {
        {"MSDOS", "FATVOL", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", {"fsck.fat", "-n"}},
        {"ExFAT", "ExVol", "EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", {"fsck.exfat", "-n"}},
        {"Apple_HFS", "Plus", "48465300-0000-11AA-AA11-00306543ECAC", {hfs_test::hfsplus_check(), "check"}},
        {"Apple_HFSX", "PlusX", "48465300-0000-11AA-AA11-00306543ECAC", {hfs_test::hfsplus_check(), "check"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        auto loaded = load();
        VLRepartRow add = VLRepartEmptyRow();
        add.row.set("start", std::int64_t{57344});
        add.row.set("size", std::int64_t{40960});
        add.row.set("type", c.type);
        add.row.set("name", c.label);
        add.row.set("display_name", c.label);
        add.row.set("flags", std::int64_t{0});
        auto error = run([&](auto done) { operations_->add(loaded.model, add, done); });
        ASSERT_FALSE(error) << error->localizedDescription();
        const pmtest::sg_table after = pmtest::sgdisk_read(device());
        ASSERT_EQ(after.parts.size(), 3u);
        const auto* made = sgPart(after, 3);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->first, 57344);
        EXPECT_EQ(made->last, 57344 + 40960 - 1);
        EXPECT_EQ(made->type_guid, c.typeGuid);
        const std::string node = "/dev/" + loop_->name() + "p3";
        std::vector<std::string> check = c.check;
        check.push_back(check[0] == hfs_test::hfsplus_check() ? partitionCopy(3) : node);
        const auto checked = hfs_test::run(check);
        EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
        EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s LABEL " + node)), c.label);
        EXPECT_EQ(rangeDigest(2048, 8192), alpha);
        EXPECT_EQ(rangeDigest(16384, 32768), beta);

        auto row = partitionRow(3);
        loaded = load();
        error = run([&](auto done) { operations_->remove(loaded.model, row, done); });
        ASSERT_FALSE(error) << error->localizedDescription();
        EXPECT_EQ(pmtest::sgdisk_read(device()).parts.size(), 2u);
    }
    // No row placed: refused with the reason, nothing queued.
    auto loaded = load();
    const auto refused = run([&](auto done) { operations_->add(loaded.model, std::nullopt, done); });
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->localizedDescription().find("not enough free space"), std::string::npos);
}

// A new volume whose formatter fails (exFAT needs more than the 1 MiB the
// partition has): the add ends failed with the formatter's reason, and says
// that the partition it made stays, unformatted; sgdisk lists that entry,
// blkid finds no file system on it, and the other partitions keep their
// bytes.
TEST_F(PartitionEditorOperations, AnAddWhoseFormatFailsEndsFailedAndSaysThePartitionStaysUnformatted)
{
    const std::string image = gptImage("gpt.img");
    if (!attachDisk(image)) GTEST_SKIP() << why_;
    const std::string alpha = rangeDigest(2048, 8192), beta = rangeDigest(16384, 32768);
    auto loaded = load();
    VLRepartRow add = VLRepartEmptyRow();
    add.row.set("start", std::int64_t{57344});
    add.row.set("size", std::int64_t{2048});
    add.row.set("type", "ExFAT");
    add.row.set("name", "Tiny");
    add.row.set("display_name", "Tiny");
    add.row.set("flags", std::int64_t{0});
    const auto error = run([&](auto done) { operations_->add(loaded.model, add, done); });
    ASSERT_TRUE(error) << "the add ended as if it had succeeded";
    EXPECT_NE(error->code(), 0);
    const std::string text = error->localizedDescription();
    EXPECT_NE(text.find(VLRepartNewVolumeNotFormattedText), std::string::npos) << text;
    const pmtest::sg_table after = pmtest::sgdisk_read(device());
    ASSERT_EQ(after.parts.size(), 3u) << "the partition made stays";
    const auto* made = sgPart(after, 3);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->first, 57344);
    EXPECT_EQ(made->last, 57344 + 2048 - 1);
    EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output(
                  "blkid -p -o value -s TYPE /dev/" + loop_->name() + "p3")),
              "")
        << "no file system was made";
    EXPECT_EQ(rangeDigest(2048, 8192), alpha);
    EXPECT_EQ(rangeDigest(16384, 32768), beta);
}

// A map another program changed after the page read it: the operation
// fails with code 6 and the disk's bytes stay exactly as they were.
TEST_F(PartitionEditorOperations, AMapChangedAfterLoadingIsNeverWritten)
{
    const std::string image = gptImage("gpt.img");
    if (!attachDisk(image)) GTEST_SKIP() << why_;
    auto row = partitionRow(1);
    auto loaded = load();
    pmtest::run_ok({"/usr/sbin/sgdisk", "-n", "3:57344:+4M", device()});
    const std::string disk = pmtest::sha256(device());
    const std::string diskGuid =
        velmora_test::command_output("sgdisk -p " + device() + " | grep 'Disk identifier'");
    VLRepartRow target = row;
    target.row.set("start", std::int64_t{73728});
    // Whether the disk model said that a disk of this name went while the
    // operation ran (this one, or an earlier one of the name): said with a
    // failure, so that one tells that apart from the guard letting the
    // write through.
    bool diskWent = false;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        kKTMediaNotificationDisappeared, nullptr, nullptr, [&](const ns::Notification& note) {
            if (auto gone = note.objectAs<KTMedia>(); gone && gone->bsdName() == disk_->bsdName()) diskWent = true;
        });
    const auto error = run([&](auto done) { operations_->move(loaded.model, row, target, done); });
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), VLRepartDriveChangedCode)
        << error->localizedDescription() << (diskWent ? " (the disk model said a disk of this name went meanwhile)" : "");
    EXPECT_NE(error->localizedDescription().find("Move Volume"), std::string::npos) << error->localizedDescription();
    EXPECT_EQ(pmtest::sha256(device()), disk);
    EXPECT_EQ(velmora_test::command_output("sgdisk -p " + device() + " | grep 'Disk identifier'"), diskGuid);
}

// A disk image detached a moment before another took its loop device: the
// disk model finds the new disk while its word that the earlier one went
// still waits on the main queue. That word is about the earlier disk: the
// operation queued on the new one runs to its end.
TEST_F(PartitionEditorOperations, AnEarlierDiskOfTheSameNameThatWentEndsNoOperationOfTheNewOne)
{
    const std::string earlier = gptImage("earlier.img");
    const std::string image = gptImage("gpt.img");
    if (!attachDisk(earlier)) GTEST_SKIP() << why_;
    const std::shared_ptr<KTMedia> earlierDisk = disk_;
    const std::string node = loop_->device(), name = loop_->name();
    loops_.back()->detach();
    loops_.pop_back();
    // The device is free again once the kernel has let go of the earlier
    // image.
    std::unique_ptr<velmora_test::loop_device> again;
    for (int i = 0; i < 300 && !again; ++i) {
        again = velmora_test::loop_device::attach(image, why_, {.partitions = true, .device = node});
        if (!again) ::usleep(10000);
    }
    if (!again || !again->show_partitions(why_)) GTEST_SKIP() << why_;
    loops_.push_back(std::move(again));
    loop_ = loops_.back().get();
    // Waited for without running the main loop, which would hand out the
    // word of the earlier disk before anything is queued.
    std::shared_ptr<KTMedia> disk;
    for (int i = 0; i < 2000; ++i) {
        disk = controller_->mediaWithBSDName(name);
        if (disk && disk != earlierDisk && disk->children().size() >= 2) break;
        ::usleep(10000);
    }
    ASSERT_TRUE(disk && disk != earlierDisk) << "the disk model did not find the new disk";
    disk_ = disk;
    operations_ = std::make_unique<VLPartitionEditorOperations>(disk_, controller_);
    const auto error = run([&](auto done) { operations_->reset(done); });
    ASSERT_FALSE(error) << error->code() << " " << error->localizedDescription();
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(device(), &report)) << report;
}

// Grow and shrink an HFS+ volume holding a file: the partition and the file
// system take exactly the new size, the checker passes and the file reads
// back. Growing a volume of 512-byte blocks past what its allocation file
// maps gives that file a second extent at the volume's old end, and the
// allocation file stays where it is when free space is compacted: a shrink
// below it fails with code 28 before the volume is touched.
TEST_F(PartitionEditorOperations, AnHfsVolumeGrowsAndShrinksAndACompactionThatFreesNothingStopsTheShrink)
{
    // A volume is resized only with more than 128 MiB free in it.
    const std::string image = gptImage("gpt.img", 512 * kMiB, 160 * kMiB, 512);
    if (!attachDisk(image)) GTEST_SKIP() << why_;
    const std::string alpha = rangeDigest(2048, 8192);

    struct Case {
        const char* what;
        std::uint64_t size;     // requested bytes
        std::int64_t blocks;    // the partition's 512-byte blocks afterwards
    } cases[] = {
        {"grow", 220 * kMiB, 450560},
        {"shrink", 170 * kMiB, 348160},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto row = partitionRow(2, true);
        auto loaded = load();
        const auto error = run([&](auto done) { operations_->resize(loaded.model, row, c.size, done); });
        ASSERT_FALSE(error) << error->localizedDescription();
        const pmtest::sg_table after = pmtest::sgdisk_read(device());
        const auto* p = sgPart(after, 2);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->last - p->first + 1, c.blocks);
        EXPECT_EQ(p->name, "Beta");
        EXPECT_EQ(p->attributes, 4u);
        const std::string node = partitionCopy(2);
        auto info = hfs_test::checker_info(node);
        EXPECT_EQ(std::stoll(info["totalBlocks"]) * std::stoll(info["blockSize"]), c.blocks * 512)
            << "the file system fills the partition";
        const auto check = hfs_test::run({hfs_test::hfsplus_check(), "check", node});
        EXPECT_EQ(check.status, 0) << check.out << check.err;
        EXPECT_EQ(hfs_test::run({hfs_test::hfsplus_check(), "cat", node, "file.bin"}).out, fileContents_);
        EXPECT_EQ(rangeDigest(2048, 8192), alpha);
    }

    // The smallest size lies well below the allocation file's extent at
    // the old end (160 MiB): compaction runs and cannot clear it.
    auto row = partitionRow(2, true);
    auto loaded = load();
    const auto summary = VLRepartHFSSummaryForVolumeInformation(row);
    ASSERT_TRUE(summary);
    const std::int64_t used = VLRepartLastUsedBlocks(*summary);
    const auto bounds = loaded.model.resizeBoundsForVolumeInformation(row, *summary);
    ASSERT_FALSE(bounds.refused) << bounds.message;
    const std::uint64_t request = bounds.minimum;
    ASSERT_GT(static_cast<std::uint64_t>(used) * 512, request + (10 << 20)) << "nothing to compact";
    const std::string disk = pmtest::sha256(device());
    // The compaction's end, as the tasks announce it.
    std::optional<bool> compactionFailed;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        VLTaskDidTerminate, nullptr, nullptr, [&](const ns::Notification& note) {
            if (auto task = std::dynamic_pointer_cast<VLDefragTask>(note.objectAs<VLTask>()))
                compactionFailed = task->hasError();
        });
    const auto error = run([&](auto done) { operations_->resize(loaded.model, row, request, done); });
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), VLRepartCompactionFailedCode) << error->localizedDescription();
    EXPECT_EQ(compactionFailed, std::optional<bool>(false)) << "the compaction ran to its end";
    EXPECT_EQ(pmtest::sha256(device()), disk);
}

// A daemon whose resizer refuses to run: the shrink fails with the
// resizer's error, and the partition keeps its entry and every byte (the
// file system is resized before the entry is cut).
class PartitionEditorOperationsWithoutResizer : public PartitionEditorOperations {
protected:
    PartitionEditorOperationsWithoutResizer() { daemonNamedVelmorad_ = false; }
};

TEST_F(PartitionEditorOperationsWithoutResizer, AShrinkTheResizerRefusesLeavesTheEntryAndTheVolumeWhole)
{
    const std::string image = gptImage("gpt.img", 512 * kMiB, 160 * kMiB);
    if (!attachDisk(image)) GTEST_SKIP() << why_;
    const std::string disk = pmtest::sha256(device());
    const pmtest::sg_table before = pmtest::sgdisk_read(device());
    auto row = partitionRow(2, true);
    auto loaded = load();
    const auto error = run([&](auto done) { operations_->resize(loaded.model, row, 150 * kMiB, done); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription().find("could not be resized"), std::string::npos)
        << error->localizedDescription();
    const auto* was = sgPart(before, 2);
    const auto* now = sgPart(pmtest::sgdisk_read(device()), 2);
    ASSERT_TRUE(was && now);
    EXPECT_EQ(now->last, was->last);
    EXPECT_EQ(pmtest::sha256(device()), disk);
}

// A grow whose resizer refuses to run: the partition was enlarged first, so
// the failure says so and that the volume kept its size (the checker, which
// looks for the alternate header at the partition's end, then flags the
// volume until it is resized again); the volume header still gives the
// former size and the file reads back.
TEST_F(PartitionEditorOperationsWithoutResizer, AGrowTheResizerRefusesSaysThePartitionGrewAndTheVolumeDidNot)
{
    const std::string image = gptImage("gpt.img", 512 * kMiB, 160 * kMiB, 512);
    if (!attachDisk(image)) GTEST_SKIP() << why_;
    const std::string alpha = rangeDigest(2048, 8192);
    auto row = partitionRow(2, true);
    auto loaded = load();
    const auto error = run([&](auto done) { operations_->resize(loaded.model, row, 220 * kMiB, done); });
    ASSERT_TRUE(error) << "the grow ended as if it had succeeded";
    const std::string text = error->localizedDescription();
    EXPECT_NE(text.find(VLRepartGrownVolumeNotResizedText), std::string::npos) << text;
    EXPECT_NE(text.find(VLRepartGrownVolumeNotResizedRemains), std::string::npos) << text;
    const auto* p = sgPart(pmtest::sgdisk_read(device()), 2);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->last - p->first + 1, 450560) << "the partition was enlarged";
    EXPECT_EQ(p->name, "Beta");
    const std::string node = partitionCopy(2);
    auto info = hfs_test::checker_info(node);
    EXPECT_EQ(std::stoll(info["totalBlocks"]) * std::stoll(info["blockSize"]), 160 * static_cast<long long>(kMiB))
        << "the volume kept its size";
    EXPECT_EQ(hfs_test::run({hfs_test::hfsplus_check(), "cat", node, "file.bin"}).out, fileContents_);
    EXPECT_EQ(rangeDigest(2048, 8192), alpha);
}

// A rename the volume's tools refuse (an ext4 label holds 16 bytes): the
// rename ends failed with the reason, and blkid reads the old label.
TEST_F(PartitionEditorOperations, ARenameThatIsRefusedEndsFailedAndTheLabelStays)
{
    auto [disk, volume] = ext4Disk("Gamma");
    if (!disk || !volume) GTEST_SKIP() << why_;
    disk_ = disk;
    loop_ = loops_.back().get();
    operations_ = std::make_unique<VLPartitionEditorOperations>(disk_, controller_);
    auto label = [&] {
        return velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s LABEL " + device_));
    };
    ASSERT_EQ(label(), "Gamma");
    // Without udev the disk model learns a volume's file system from a
    // mount; as udev would tell it of the ext4 volume:
    if (!volume->hasFileSystem()) volume->modify([](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeExt4; });
    ASSERT_TRUE(volume->hasFileSystem());
    const VLRepartRow row = partitionRow(1);
    ASSERT_TRUE(row.media);
    const std::string tooLong = "ABCDEFGHIJKLMNOPQ"; // 17 bytes
    const auto error = run([&](auto done) { operations_->rename(row, tooLong, done); });
    ASSERT_TRUE(error) << "the rename ended as if it had succeeded";
    EXPECT_NE(error->localizedDescription().find("Failed to rename"), std::string::npos)
        << error->localizedDescription();
    EXPECT_EQ(label(), "Gamma");
}

// A volume with 128 MiB free or less is refused before anything runs, as
// is a reveal without an HFS+ volume; a reset rewrites a GPT as sgdisk
// verifies it.
TEST_F(PartitionEditorOperations, RefusedOperationsSayWhyAndAResetLeavesAValidMap)
{
    const std::string image = gptImage("gpt.img");
    if (!attachDisk(image)) GTEST_SKIP() << why_;
    const std::string disk = pmtest::sha256(device());
    auto hfs = partitionRow(2, true);
    auto plain = partitionRow(1);
    auto loaded = load();
    auto error = run([&](auto done) { operations_->resize(loaded.model, hfs, 12 * kMiB, done); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->userInfo().get(ns::NSLocalizedFailureReasonErrorKey).stringValue(), VLRepartCannotResizeTitle);
    error = run([&](auto done) { operations_->reveal(loaded.model, plain, done); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->localizedDescription().find("no HFS+ volume"), std::string::npos);
    EXPECT_EQ(pmtest::sha256(device()), disk);

    error = run([&](auto done) { operations_->reset(done); });
    ASSERT_FALSE(error) << error->localizedDescription();
    std::string report;
    EXPECT_TRUE(pmtest::sgdisk_verify(device(), &report)) << report;
}


// An Apple partition map: the data partition moved right into the free
// space and back, a FAT volume added where the model places it, renamed
// and deleted. After each step mmls lists the expected entries, the data
// partition's bytes are as they were, and the new volume passes fsck.fat
// with the label blkid reads.
TEST_F(PartitionEditorOperations, OnAnAppleMapPartitionsMoveAndVolumesAreAddedRenamedAndDeleted)
{
    // Large enough that the partition, moved right with a gap of 128 MiB
    // after it, still has room to move back.
    const std::string image = pmtest::make_image(dir_.file("apm.img"), 512 * kMiB);
    pmtest::run_ok({"/usr/sbin/parted", "-s", image, "mklabel", "mac", "mkpart", "data", "hfs+", "1MiB", "9MiB"});
    std::int64_t dataStart = 0, dataLength = 0;
    for (const auto& r : pmtest::mmls_read(image, "mac"))
        if (r.description == "Apple_HFS") dataStart = r.start, dataLength = r.length;
    ASSERT_GT(dataLength, 0);
    fillPartition(image, dataStart, static_cast<std::uint64_t>(dataLength) * 512, 11);
    if (!attachDisk(image)) GTEST_SKIP() << why_;
    const std::string data = rangeDigest(dataStart, dataLength);

    // The map's entries as mmls lists them (the map's own and free ones
    // included), by their first block.
    auto entries = [&] {
        std::map<std::int64_t, std::pair<std::int64_t, std::string>> out;
        for (const auto& r : pmtest::mmls_read(device(), "mac"))
            if (r.slot.find_first_not_of("0123456789") == std::string::npos)
                out[r.start] = {r.length, r.description};
        return out;
    };
    // The entries cover the disk after the map without a gap or an overlap.
    auto expectTiled = [&](const std::map<std::int64_t, std::pair<std::int64_t, std::string>>& map) {
        std::int64_t next = -1;
        for (const auto& [start, entry] : map) {
            if (next >= 0) { EXPECT_EQ(start, next) << entry.second; }
            next = start + entry.first;
        }
    };

    // The map lists one entry of the length and type at a block, and its
    // entries tile the disk.
    auto expectEntry = [&](const std::map<std::int64_t, std::pair<std::int64_t, std::string>>& map,
                           std::int64_t at, std::int64_t length, const char* type) {
        ASSERT_TRUE(map.count(at)) << "no entry at " << at;
        EXPECT_EQ(map.at(at).first, length);
        EXPECT_EQ(map.at(at).second, type);
        expectTiled(map);
    };

    // Moves: right, into the free space after it, and back.
    for (const int location : {2, 0}) {
        SCOPED_TRACE(location == 2 ? "move right" : "move back left");
        auto loaded = load();
        const VLRepartRow row = rowAt(loaded, dataStart);
        const auto set = loaded.model.makeMoveSetWithVolumeInformation(row);
        ASSERT_TRUE(VLRepartCanMoveVolume(set));
        const VLRepartRow target = loaded.model.makeMoveInfoWithMoveSet(set, location);
        const std::int64_t to = target.row.get("start").int64Value(-1);
        ASSERT_NE(to, dataStart);
        const auto error = run([&](auto done) { operations_->move(loaded.model, row, target, done); });
        ASSERT_FALSE(error) << error->localizedDescription();
        expectEntry(entries(), to, dataLength, "Apple_HFS");
        EXPECT_EQ(rangeDigest(to, dataLength), data);
        dataStart = to;
    }

    // A FAT volume of 64 MiB (at least 50 MiB) in the free space.
    auto loaded = load();
    std::optional<VLRepartRow> space;
    for (const auto& row : loaded.rows)
        if (VLRepartIsFreeRow(row) &&
            (!space || row.row.get("size").int64Value(0) > space->row.get("size").int64Value(0)))
            space = row;
    ASSERT_TRUE(space);
    const auto add = loaded.model.makeAddInfoWithVolumeInformation(*space, "APMFAT", "MSDOS", 64 * kMiB);
    ASSERT_TRUE(add);
    const std::int64_t start = add->row.get("start").int64Value(-1), size = add->row.get("size").int64Value(0);
    EXPECT_EQ(static_cast<std::uint64_t>(size) * 512, 64 * kMiB) << "the size asked for";
    auto error = run([&](auto done) { operations_->add(loaded.model, add, done); });
    ASSERT_FALSE(error) << error->localizedDescription();
    const auto added = entries();
    expectEntry(added, start, size, "DOS_FAT_32");
    EXPECT_EQ(rangeDigest(dataStart, dataLength), data);
    const std::string bsd = rowAt(load(), start).row.get("bsdname").stringValue();
    ASSERT_FALSE(bsd.empty());
    const std::string node = "/dev/" + bsd;
    const auto checked = hfs_test::run({"fsck.fat", "-n", node});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
    auto label = [&] {
        return velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s LABEL " + node));
    };
    EXPECT_EQ(label(), "APMFAT");

    // Renamed: the file system's label changes, the map does not. Until
    // the disk model knows the volume's file system (without udev it learns
    // it from a mount) the rename is refused and nothing is written; then,
    // as udev would tell it of the new FAT volume:
    auto volume = media(bsd);
    ASSERT_TRUE(volume);
    if (!volume->hasFileSystem()) {
        const std::string sum = pmtest::sha256(device());
        error = run([&](auto done) { operations_->rename(rowAt(load(), start), "RENAMED", done); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->localizedDescription(), VLRepartUnknownFileSystemText);
        EXPECT_EQ(pmtest::sha256(device()), sum);
        volume->modify([](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeFAT; });
    }
    error = run([&](auto done) { operations_->rename(rowAt(load(), start), "RENAMED", done); });
    ASSERT_FALSE(error) << error->localizedDescription();
    EXPECT_EQ(label(), "RENAMED");
    EXPECT_EQ(entries(), added);
    EXPECT_EQ(rangeDigest(dataStart, dataLength), data);

    // Deleted: its blocks are free space again, the data partition stays.
    loaded = load();
    error = run([&](auto done) { operations_->remove(loaded.model, rowAt(loaded, start), done); });
    ASSERT_FALSE(error) << error->localizedDescription();
    const auto removed = entries();
    bool listed = false;
    for (const auto& [first, entry] : removed) {
        EXPECT_NE(entry.second, "DOS_FAT_32");
        if (first <= start && start < first + entry.first) listed = entry.second == "Apple_Free";
    }
    EXPECT_TRUE(listed) << "the volume's blocks are listed as free";
    expectTiled(removed);
    ASSERT_TRUE(removed.count(dataStart));
    EXPECT_EQ(removed.at(dataStart).second, "Apple_HFS");
    EXPECT_EQ(rangeDigest(dataStart, dataLength), data);
}

} // namespace
