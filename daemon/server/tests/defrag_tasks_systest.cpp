// The fragmentation tasks end to end: VLFragInfoTask and VLDefragTask drive
// the real vldefrag through velmorad_testing on a loop device of an HFS+
// image whose files the independent HFS+ checker wrote in pieces; the
// checker's extent counts are the oracle of what is fragmented.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "daemon/server/tests/support/task_messages.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "media/fs_types.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "tasks/operations/defrag_tasks.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "vldefrag/tests/support/defrag_fixtures.h"

namespace {

using namespace velmorad_test;

// Each test gets a fresh HFS+ image with two files in pieces and one in a single piece. The image
// is made before any loop device or daemon exists, and the test attaches it and starts the daemon
// itself.
class DefragTasksEndToEnd : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        // A skip in the base SetUp only returns from that function, so it has to be asked for here
        // before the image is built.
        if (IsSkipped()) return;
        velmora_test::writeFile(dir_.file("tools/vldefrag"), velmora_test::readFile(VLDEFRAG_PATH), 0755);
        image_ = hfs_test::make_hfs_image(images_, "frag.img", 4 << 20, {});
        ASSERT_FALSE(image_.empty());
        // Two calls, because the second argument applies to all files of a call: alpha and Beta
        // are added with 4, single with 0. The test relies on exactly the first two having more
        // than one extent.
        defrag_test::add_files(image_, 4,
                               {defrag_test::host_file(images_, "alpha", 25000),
                                defrag_test::host_file(images_, "Beta", 45000)});
        defrag_test::add_files(image_, 0, {defrag_test::host_file(images_, "single", 30000)});
    }
    // Describes the loop device by hand as a writable journaled HFS+ volume. The size given is the
    // 4 MiB the image was made with in SetUp, so the two must be changed together.
    std::shared_ptr<KTMedia> volumeOf(const std::string& name)
    {
        auto media = KTMedia::initWithDeviceName(name, {});
        media->modify([](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeHFSPlusJ;
            f.set(KTMediaFlag::mediaWritable, true);
            f.e_media.set("Size", std::uint64_t{4} << 20);
            f.e_devBlockSize = 512;
        });
        return media;
    }
    // Runs the fragmentation status; the files it reported, by name, with
    // their fragment counts.
    std::map<std::string, std::size_t> fragmentedFiles(const std::shared_ptr<KTMedia>& media)
    {
        // run() returns before the work is done, so the events are pumped until the task has
        // terminated, for at most 20 seconds. The handler fills the local map meanwhile, keyed by
        // display name.
        auto info = VLFragInfoTask::taskWithMedia(media);
        EXPECT_TRUE(info);
        if (!info) return {};
        info->setScale(1);
        std::map<std::string, std::size_t> files;
        info->setFileHandler([&](const VLFragmentedFile& f) { files[f.displayName] = f.numberOfFragments(); });
        info->run();
        EXPECT_TRUE(runUntil([&] { return info->terminated(); }, 20000ms));
        EXPECT_FALSE(info->hasError()) << info->lastErrorInfo();
        return files;
    }

    hfs_test::scratch_dir images_;
    std::string image_;
};

TEST_F(DefragTasksEndToEnd, TheFragmentedFilesAreTheCheckersAndADefragmentationLeavesNone)
{
    std::string why;
    auto loop = velmora_test::loop_device::attach(image_, why);
    if (!loop) GTEST_SKIP() << why;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    auto media = volumeOf(loop->name());

    // Files with a single extent are left out, since the task is expected to report only
    // fragmented ones.
    std::map<std::string, std::size_t> oracle;
    for (const auto& [name, count] : defrag_test::checker_extent_counts(image_))
        if (count > 1) oracle[name] = static_cast<std::size_t>(count);
    // Guards the comparison that follows: if the image held no fragmented file, two empty maps
    // would agree and prove nothing.
    ASSERT_EQ(oracle.size(), 2u);
    EXPECT_EQ(fragmentedFiles(media), oracle);

    auto defrag = VLDefragTask::taskWithMedia(media);
    ASSERT_TRUE(defrag);
    std::vector<TaskMessage> messages;
    // The observer is registered before run() so that no message is missed, and removed once the
    // task has ended because it writes into a local vector.
    auto token = observeMessages(defrag, messages);
    defrag->run();
    EXPECT_TRUE(runUntil([&] { return defrag->terminated(); }, 30000ms));
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].text, "Defragment succeeded");
    EXPECT_FALSE(defrag->hasError());

    // The result is judged twice: by the task itself and by the checker, which reads the image,
    // finds the volume consistent and counts at most one extent for each file, the untouched one
    // included.
    EXPECT_TRUE(fragmentedFiles(media).empty());
    const auto check = hfs_test::run({hfs_test::hfsplus_check(), "check", image_});
    EXPECT_EQ(check.status, 0) << check.out;
    for (const auto& [name, count] : defrag_test::checker_extent_counts(image_)) EXPECT_LE(count, 1) << name;
}

} // namespace
