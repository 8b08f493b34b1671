// The Secure Erase page erases a partition of a loop device through
// velmorad's test build with the real vlse: zeros read back as zeros (cmp
// against /dev/zero over the partition), a random pass leaves no 512-byte
// sector as it was, and with format on blkid finds the new file system.
// On a mounted ext4 volume, a free-space erase keeps every file (sha256sum)
// and leaves the blocks sleuthkit's blkls finds unallocated as the pattern,
// and a file erase removes the file and leaves the blocks istat listed for
// it as the pattern.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QApplication>
#include <QCheckBox>
#include <QLineEdit>
#include <QRadioButton>
#include <QUrl>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "app/presentation/tests/support/tool_page_fixtures.h"
#include "app/presentation/tests/support/tool_page_on_velmorad.h"
#include "app/tools/shred_view_controller.h"
#include "daemon/server/tests/support/disk_init_tools.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/operations/shred_task.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace shred_page_sys {

using namespace velmorad_test;
constexpr std::uint64_t kPartStart = 1 << 20, kPartSize = 6 << 20;

class ShredPageOnADevice : public toolpage_test::PageOnVelmorad {
protected:
    void SetUp() override
    {
        PageOnVelmorad::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        installTools({{"vlse", VLSE_PROGRAM}});
        installDiskInitTools(dir_.file("tools/"));
        toolpage_test::defaults()->setObject("DoNotConfirmOperations", true);
    }
    void TearDown() override
    {
        toolpage_test::defaults()->removeObjectForKey("DoNotConfirmOperations");
        PageOnVelmorad::TearDown();
    }
    // An 8 MiB image of random bytes with an MBR of one FAT partition.
    std::unique_ptr<velmora_test::loop_device> drive(std::string& why)
    {
        const std::string image = dir_.file("drive.img");
        velmora_test::writeFile(image, randomBytes(8 << 20, 11));
        const std::string table = "echo 'start=2048, size=12288, type=c' | sfdisk -q " + image + " >/dev/null 2>&1";
        if (std::system(table.c_str()) != 0) {
            why = "sfdisk failed";
            return nullptr;
        }
        auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
        if (loop && !loop->show_partitions(why)) return nullptr;
        return loop;
    }
    static std::shared_ptr<KTMedia> partitionOf(const std::string& name)
    {
        return media_test::makeMedia(name, nullptr, [](KTMediaFields& f) {
            f.e_media.set("Size", kPartSize);
            f.e_size = kPartSize;
            f.e_devBlockSize = 512;
            f.e_fsType = kKTMediaFSTypeFAT;
            f.e_volName = "OLD";
            f.set(KTMediaFlag::mediaWritable, true);
        });
    }
    // The page's erase of the partition with the pattern, to its end.
    void erase(const std::string& partition, int passes, bool format, const char* shot = nullptr)
    {
        toolpage_test::defaults()->setObject(kVLShredStrengthKey, static_cast<std::int64_t>(passes));
        toolpage_test::defaults()->setObject(kVLShredFormatKey, static_cast<std::int64_t>(format));
        toolpage_test::PageWindow window;
        auto page = VLToolViewController::create<VLShredViewController>(VLSecureEraseToolID);
        page->setRepresentedObject(VLRepresentedObject(partitionOf(partition)));
        window.show(page->view());
        ASSERT_EQ(page->formatDrive()->isChecked(), format);
        page->runTool();
        auto task = page->runningTask();
        ASSERT_TRUE(task);
        if (shot) velmora_test::saveScreenshots(*page->view(), "tools", std::string(shot) + "-running");
        ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy(); }, 120000ms));
        EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
        if (shot) velmora_test::saveScreenshots(*page->view(), "tools", std::string(shot) + "-done");
    }
    // A mounted ext4 volume holding a few files, whose every free block
    // holds random bytes of a removed file (gone_), so that an erase that
    // skips a block shows.
    std::unique_ptr<velmora_test::loop_device> usedVolume(std::string& why)
    {
        auto loop = mountExt4Volume("volume", kVolumeMiB, why);
        if (!loop) return nullptr;
        const std::string root = dir_.file("volume");
        ::mkdir((root + "/folder").c_str(), 0755);
        velmora_test::writeFile(root + "/a.bin", randomBytes(300000, 1));
        velmora_test::writeFile(root + "/folder/b.bin", randomBytes(70000, 2));
        velmora_test::writeFile(root + "/notes.txt", "notes\n");
        ::sync();
        struct statvfs sv {};
        if (::statvfs(root.c_str(), &sv) != 0) return nullptr;
        gone_ = randomBytes(static_cast<std::size_t>(sv.f_bfree * sv.f_bsize), 3);
        // Written until the volume is full: the blocks it holds back for its
        // own metadata refuse the last of it.
        const int fd = ::open((root + "/gone.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) return nullptr;
        for (std::size_t at = 0; at < gone_.size();) {
            const ssize_t n = ::write(fd, gone_.data() + at, std::min<std::size_t>(gone_.size() - at, 1 << 20));
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
        ::sync();
        ::unlink((root + "/gone.bin").c_str());
        ::sync();
        return loop;
    }
    // Whether a block of the device holds the same bytes as a block of the
    // removed file.
    bool holdsRemovedBytes(const std::string& disk, std::uint64_t size, std::uint64_t block) const
    {
        if (formerBlocks_.empty())
            for (std::size_t at = 0; at + size <= gone_.size(); at += size)
                formerBlocks_.insert(std::string_view(gone_).substr(at, size));
        return block * size + size <= disk.size() && formerBlocks_.count(std::string_view(disk).substr(block * size, size));
    }
    std::string gone_;
    mutable std::unordered_set<std::string_view> formerBlocks_;
    static std::shared_ptr<KTMedia> volumeOf(const velmora_test::loop_device& loop)
    {
        return media_test::mountedVolume(loop.name(), kKTMediaFSTypeExt4, "ext4", loop.mount_point(),
                                         [](KTMediaFields& f) {
                                             f.e_media.set("Size", std::uint64_t(kVolumeMiB) << 20);
                                             f.e_size = std::uint64_t(kVolumeMiB) << 20;
                                             f.e_devBlockSize = 512;
                                             f.e_volName = "Used";
                                         });
    }
    // The page's erase of the item with the pattern, to its end.
    void run(const QVariant& item, int passes, bool freeSpace)
    {
        toolpage_test::defaults()->setObject(kVLShredStrengthKey, static_cast<std::int64_t>(passes));
        toolpage_test::PageWindow window;
        auto page = VLToolViewController::create<VLShredViewController>(VLSecureEraseToolID);
        page->setRepresentedObject(item);
        window.show(page->view());
        ASSERT_EQ(page->freeSpaceOnly()->isChecked(), freeSpace);
        page->runTool();
        auto task = page->runningTask();
        ASSERT_TRUE(task);
        ASSERT_TRUE(toolpage_test::runUntil([&] { return !page->busy(); }, 120000ms));
        EXPECT_FALSE(task->hasError()) << task->lastErrorInfo();
    }
    // The file system's block size as sleuthkit's fsstat reads it.
    static std::uint64_t blockSize(const std::string& device)
    {
        std::istringstream in(velmora_test::command_output("fsstat " + device));
        for (std::string line; std::getline(in, line);)
            if (line.rfind("Block Size: ", 0) == 0) return std::stoull(line.substr(12));
        return 0;
    }
    // The numbers in the lines of `text` after the one beginning with
    // `heading`, up to the next line that holds no number.
    static std::vector<std::uint64_t> numbersAfter(const std::string& text, const std::string& heading)
    {
        std::istringstream in(text);
        std::vector<std::uint64_t> out;
        bool inside = false;
        for (std::string line; std::getline(in, line);) {
            if (!inside) {
                inside = line.rfind(heading, 0) == 0;
                continue;
            }
            std::istringstream words(line);
            std::uint64_t n = 0;
            bool any = false;
            while (words >> n) {
                out.push_back(n);
                any = true;
            }
            if (!any) break;
        }
        return out;
    }
    // The unallocated blocks of the file system, as blkls lists them.
    static std::vector<std::uint64_t> unallocatedBlocks(const std::string& device)
    {
        std::istringstream in(velmora_test::command_output("blkls -l " + device));
        std::vector<std::uint64_t> out;
        for (std::string line; std::getline(in, line);)
            if (line.size() > 2 && line.compare(line.size() - 2, 2, "|f") == 0 && std::isdigit(static_cast<unsigned char>(line[0])))
                out.push_back(std::stoull(line));
        return out;
    }
    // The blocks among `blocks` of the device that do not hold the pattern
    // byte throughout: `byte`, or (a random pass writes one random byte) the
    // byte most of them begin with.
    // With a length, only that many bytes of the blocks, in their order,
    // are read (a file's bytes, not what follows its end in its last block).
    static std::vector<std::uint64_t> blocksNotOfPattern(const std::string& device, std::uint64_t size,
                                                         const std::vector<std::uint64_t>& blocks,
                                                         std::optional<unsigned char> byte,
                                                         std::uint64_t length = UINT64_MAX)
    {
        std::vector<std::uint64_t> out;
        const std::string disk = velmora_test::readFile(device);
        if (!byte) {
            std::size_t counts[256] = {};
            for (const auto b : blocks)
                if (b * size < disk.size()) ++counts[static_cast<unsigned char>(disk[b * size])];
            byte = static_cast<unsigned char>(std::max_element(std::begin(counts), std::end(counts)) - counts);
        }
        for (std::size_t i = 0; i < blocks.size() && i * size < length; ++i) {
            const auto b = blocks[i];
            if (b * size + size > disk.size()) {
                out.push_back(b);
                continue;
            }
            const auto* data = reinterpret_cast<const unsigned char*>(disk.data()) + b * size;
            const std::uint64_t bytes = std::min(size, length - i * size);
            if (std::any_of(data, data + bytes, [&](unsigned char c) { return c != *byte; })) out.push_back(b);
        }
        return out;
    }
    static std::string firstOf(const std::vector<std::uint64_t>& blocks)
    {
        std::string text;
        for (std::size_t i = 0; i < blocks.size() && i < 12; ++i) text += std::to_string(blocks[i]) + " ";
        return text;
    }
    static constexpr int kVolumeMiB = 24;
    static constexpr std::size_t kEraseFolderBlocks = 1;
    static constexpr std::size_t kSecretSize = 200000;
    media_test::NoHomeOrApplicationVolume noHome_;
};

// The erase patterns whose result can be read back: zeros, and the one
// random byte of a single random pass.
struct Pattern {
    const char* what;
    int passes;
    std::optional<unsigned char> byte;
};
const Pattern kPatterns[] = {{"1 Pass (Zeros)", 0, 0}, {"1 Pass (Random)", 1, std::nullopt}};

TEST_F(ShredPageOnADevice, AZeroEraseOfAPartitionReadsBackAsZerosAndLeavesTheRest)
{
    std::string why;
    auto loop = drive(why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    const std::string before = velmora_test::readFile(dir_.file("drive.img"));
    const std::string part = loop->partition_names().front();
    erase(part, 0, false, "secure-erase");
    const std::string cmp = "cmp -n " + std::to_string(kPartSize) + " /dev/" + part + " /dev/zero";
    EXPECT_EQ(std::system(cmp.c_str()), 0) << cmp;
    loop.reset();
    const std::string after = velmora_test::readFile(dir_.file("drive.img"));
    ASSERT_EQ(after.size(), before.size());
    EXPECT_TRUE(after.compare(0, kPartStart, before, 0, kPartStart) == 0) << "the map before the partition";
    EXPECT_TRUE(after.compare(kPartStart + kPartSize, std::string::npos, before, kPartStart + kPartSize) == 0)
        << "the space after it";
}

TEST_F(ShredPageOnADevice, ARandomPassLeavesNoSectorAsItWas)
{
    std::string why;
    auto loop = drive(why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    const std::string before = velmora_test::readFile(dir_.file("drive.img")).substr(kPartStart, kPartSize);
    erase(loop->partition_names().front(), 1, false);
    loop.reset();
    const std::string after = velmora_test::readFile(dir_.file("drive.img")).substr(kPartStart, kPartSize);
    std::size_t same = 0, zero = 0;
    const std::string zeros(512, '\0');
    for (std::size_t at = 0; at < kPartSize; at += 512) {
        same += after.compare(at, 512, before, at, 512) == 0;
        zero += after.compare(at, 512, zeros) == 0;
    }
    EXPECT_EQ(same, 0u) << "sectors left as they were";
    EXPECT_EQ(zero, 0u) << "a random pass writes no zero sectors";
}

TEST_F(ShredPageOnADevice, WithFormatOnTheErasedPartitionGetsAFileSystem)
{
    std::string why;
    auto loop = drive(why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    const std::string part = loop->partition_names().front();
    erase(part, 0, true);
    EXPECT_EQ(velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s TYPE /dev/" + part)), "vfat");
    EXPECT_EQ(std::system(("fsck.fat -n /dev/" + part + " >/dev/null 2>&1").c_str()), 0);
}

TEST_F(ShredPageOnADevice, AFreeSpaceEraseKeepsEveryFileAndLeavesTheFreeBlocksAsThePattern)
{
    startDaemon();
    ASSERT_TRUE(connectProxy());
    for (const auto& pattern : kPatterns) {
        SCOPED_TRACE(pattern.what);
        std::string why;
        auto loop = usedVolume(why);
        if (!loop) GTEST_SKIP() << why;
        const std::string root = loop->mount_point();
        const auto before = velmora_test::tree_listing(root);
        run(VLRepresentedObject(volumeOf(*loop)), pattern.passes, true);
        // Every file as it was (sha256sum), and no file of the erase left.
        EXPECT_EQ(velmora_test::tree_listing(root), before);
        ASSERT_TRUE(loop->unmount());
        const std::uint64_t size = blockSize(loop->device());
        ASSERT_GT(size, 0u);
        const auto free = unallocatedBlocks(loop->device());
        ASSERT_GT(free.size() * size, std::uint64_t(12) << 20) << "the removed file's blocks are free";
        const auto left = blocksNotOfPattern(loop->device(), size, free, pattern.byte);
        // The erase's own folder takes a block of the free space for its
        // entries and gives it back when it is removed: that block holds
        // names of the erase's files, never what was there before.
        EXPECT_LE(left.size(), kEraseFolderBlocks) << left.size() << " of " << free.size()
                                                   << " free blocks not erased: " << firstOf(left);
        const std::string disk = velmora_test::readFile(loop->device());
        std::vector<std::uint64_t> former;
        for (const auto b : left)
            if (holdsRemovedBytes(disk, size, b)) former.push_back(b);
        EXPECT_TRUE(former.empty()) << former.size() << " free blocks still hold the removed file's bytes: "
                                    << firstOf(former);
        EXPECT_EQ(std::system(("fsck.ext4 -n -f " + loop->device() + " >/dev/null 2>&1").c_str()), 0);
    }
}

TEST_F(ShredPageOnADevice, AFileEraseRemovesTheFileAndLeavesItsFormerBlocksAsThePattern)
{
    startDaemon();
    ASSERT_TRUE(connectProxy());
    for (const auto& pattern : kPatterns) {
        SCOPED_TRACE(pattern.what);
        std::string why;
        auto loop = usedVolume(why);
        if (!loop) GTEST_SKIP() << why;
        const std::string root = loop->mount_point();
        const std::string path = root + "/folder/secret.bin";
        velmora_test::writeFile(path, randomBytes(kSecretSize, 4));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        // The file's blocks as istat reads them from the unmounted volume.
        ASSERT_TRUE(loop->unmount());
        const std::string istat = velmora_test::command_output("istat " + loop->device() + " " +
                                                               std::to_string(st.st_ino));
        const auto blocks = numbersAfter(istat, "Direct Blocks:");
        const std::uint64_t size = blockSize(loop->device());
        ASSERT_GT(size, 0u);
        ASSERT_GE(blocks.size() * size, kSecretSize) << istat;
        ASSERT_TRUE(loop->mount_at(root, "ext4", why)) << why;
        auto others = velmora_test::tree_listing(root);
        others.erase(path);
        run(VLRepresentedObject(QUrl::fromLocalFile(QString::fromStdString(path))), pattern.passes, false);
        struct stat gone {};
        EXPECT_NE(::lstat(path.c_str(), &gone), 0) << "the file is removed";
        EXPECT_EQ(velmora_test::tree_listing(root), others) << "nothing else changed";
        ASSERT_TRUE(loop->unmount());
        const auto left = blocksNotOfPattern(loop->device(), size, blocks, pattern.byte, kSecretSize);
        EXPECT_TRUE(left.empty()) << left.size() << " of the file's " << blocks.size()
                                  << " former blocks not erased: " << firstOf(left);
    }
}

} // namespace shred_page_sys
