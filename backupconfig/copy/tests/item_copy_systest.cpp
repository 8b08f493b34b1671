// Item copies that fail on real volumes: each failure names its item and
// the previous copy of that item survives.
#include "backupconfig/copy/item_compare.h"
#include "backupconfig/copy/item_copy.h"
#include "backupconfig/copy/xattr_stream.h"

#include "testing/command.h"
#include "testing/faulty_device/faulty_device_client.h"
#include "testing/files.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <any>
#include <cerrno>
#include <cstring>
#include <string>

namespace {

using velmora_test::readFile;
using velmora_test::ScratchDir;
using velmora_test::writeFile;
namespace FS = KT::FS;

std::string source_of(const KT::Error& e)
{
    auto found = e.user_info.find(FS::copy_source_key);
    return found == e.user_info.end() ? "<none>" : std::any_cast<std::string>(found->second);
}

TEST(ItemCopySystem, AFullVolumeIsReportedAsFullForTheItemThatDidNotFit)
{
    std::string why;
    // Has to come before the mount below, so that the tmpfs is seen only in this process's own
    // namespace.
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    ScratchDir dir("itemcopy-full");
    const std::string volume = dir / "small";
    std::filesystem::create_directory(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    writeFile(dir / "src/a-small.txt", "small");
    // 900 KiB would fit the empty 1 MiB volume, but the previous copy already takes 300 KiB and
    // leaves at most 724 KiB. The new data therefore cannot be written while the old copy is kept.
    writeFile(dir / "src/b-large.bin", std::string(900 * 1024, 'L'));
    writeFile(volume + "/src/b-large.bin", std::string(300 * 1024, 'p'));
    // The system engine copies the tree into the existing copy; the item
    // engine makes a tree's folder anew, so it is given the file itself.
    struct Case {
        const char* name;
        std::string from, to;
        FS::CopyOptions options;
    } cases[] = {{"system", dir / "src", volume + "/src", 0x3F},
                 {"item", dir / "src/b-large.bin", volume + "/src/b-large.bin", FS::copy_item_engine | 0x27}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::shared_ptr<KT::Error> error;
        EXPECT_FALSE(FS::Copy(FS::Item::make(c.from), FS::Item::make(c.to), c.options, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, ENOSPC);
        EXPECT_STREQ(error->message.c_str(), "An item could not be copied because the destination is full.");
        // The system case is given the whole tree, yet the error must name the one file that did
        // not fit, not the folder passed in.
        EXPECT_EQ(source_of(*error), dir / "src/b-large.bin");
        // Also the starting state for the next case: both run on the same volume and count on the
        // 300 KiB still being there.
        EXPECT_EQ(readFile(volume + "/src/b-large.bin"), std::string(300 * 1024, 'p'));
    }
    ::umount2(volume.c_str(), MNT_DETACH);
}

TEST(ItemCopySystem, AReadErrorFailsTheCopyAndKeepsThePreviousOne)
{
    ScratchDir dir("itemcopy-badblock");
    const std::string image = dir.write("image", std::string(128 * 1024, 'i'));
    std::string why;
    auto device = FaultyDevice::start(image, why);
    if (!device) GTEST_SKIP() << why;
    // 65536 is the middle of the 131072-byte image, so there is good data ahead of the failure and
    // an engine could have begun to write its target.
    ASSERT_TRUE(device->command("fail 65536 512 -1"));
    struct Case {
        const char* name;
        FS::CopyOptions options;
        std::int64_t code;
    } cases[] = {{"system", 0x21, EIO}, {"item", FS::copy_item_engine | 0x21, EIO}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each engine gets a target of its own, freshly filled, so the second result does not
        // depend on what the first engine did.
        const std::string target = dir.write(std::string("copy-") + c.name, "previous");
        std::shared_ptr<KT::Error> error;
        EXPECT_FALSE(FS::Copy(FS::Item::make(device->disk_path()), FS::Item::make(target), c.options, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(source_of(*error), device->disk_path());
        EXPECT_EQ(readFile(target), "previous");
    }
}

TEST(VolumeHelpersSystem, AReadOnlyMountIsReadOnly)
{
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
    ScratchDir dir("volume-readonly");
    const std::string volume = dir / "ro";
    std::filesystem::create_directory(volume);
    if (::mount("tmpfs", volume.c_str(), "tmpfs", MS_RDONLY, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
    // findmnt confirms the mount independently before the helper is asked; its options start with
    // "ro," on a read-only mount.
    EXPECT_EQ(velmora_test::command_output("findmnt -n -o OPTIONS -T " + volume).substr(0, 3), "ro,");
    std::error_code error;
    EXPECT_TRUE(KT::volume_is_readonly(volume, error));
    // Makes sure the true above is an answer and not the by-product of a failed query. The scratch
    // folder is the counterexample: without it a helper that answers true for everything would
    // pass.
    EXPECT_FALSE(error);
    EXPECT_FALSE(KT::volume_is_readonly(dir.path(), error));
    ::umount2(volume.c_str(), MNT_DETACH);
}

// A read error in the middle of either side of a comparison is a
// difference naming that side, never an exception; small files are read on
// the calling thread and large ones on two, so both sizes are tried.
TEST(ItemCompareSystem, AReadErrorIsADifferenceOfTheSideThatFailed)
{
    // The fault is set at 65536 for both sizes. In the 2 MiB image that is early, with most of the
    // data still to be read when the error arrives.
    for (std::size_t size : {std::size_t(128 * 1024), std::size_t(2 * 1024 * 1024)}) {
        SCOPED_TRACE(size);
        ScratchDir dir("compare-badblock");
        const std::string image = dir.write("image", std::string(size, 'i'));
        // The copy holds the same bytes as the image, so the contents give no difference of their
        // own and the one found must come from the read error.
        const std::string copy = dir.write("copy", std::string(size, 'i'));
        std::string why;
        auto device = FaultyDevice::start(image, why);
        if (!device) GTEST_SKIP() << why;
        ASSERT_TRUE(device->command("fail 65536 512 -1"));
        // Swapping the arguments puts the failing side first and then second; the checks below
        // expect the same message and the device's path in both orders.
        for (const bool device_first : {true, false}) {
            const FS::Item bad = FS::Item::make(device->disk_path()), good = FS::Item::make(copy);
            std::vector<FS::Difference> found;
            // found is declared outside the macro so that its value can be checked after
            // EXPECT_NO_THROW has run the assignment.
            EXPECT_NO_THROW(found = device_first ? FS::Compare(bad, good, FS::compare_data) : FS::Compare(good, bad, FS::compare_data));
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].kind, FS::difference_data);
            EXPECT_EQ(found[0].message, "Data content check failed: " + std::to_string(EIO));
            EXPECT_STREQ(found[0].item.path().c_str(), device->disk_path().c_str());
        }
    }
}

}  // namespace
