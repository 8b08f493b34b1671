#include "media/KTMedia.h"


#include <gtest/gtest.h>

#include "media/tests/media_test_support.h"
#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::command_output;
using velmora_test::trimmed;
using velmora_test::upper;

// The real probe tool on a loop device holding an ext4 volume: the media
// gets the volume's UUID as blkid reads it, the journal bits as dumpe2fs
// reports the journal, and the block size and count of the superblock.
TEST(MediaProbeOnThisMachine, ProbeOfAnExt4LoopDeviceAgreesWithTheOracles)
{
    velmora_test::ScratchDir dir("media_probe_loop");
    const std::string image = dir / "ext4.img";
    ASSERT_EQ(std::system(("truncate -s 16M '" + image + "' && mkfs.ext4 -q -F -L Probed '" + image + "'").c_str()), 0);
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string previous = KTMedia::probeToolPath();
    KTMedia::setProbeToolPath(VLPROBE_PROGRAM);
    media_test::PosterHarness h;
    auto media = media_test::makeMedia(loop->name(), h.table,
                                       [](KTMediaFields& f) { f.set(KTMediaFlag::wholeDisk, true); });
    media->forceProbe();
    KTMedia::setProbeToolPath(previous);

    const KTMediaFields f = media->snapshot();
    auto tags = velmora_test::export_tags(command_output("blkid -p -o export " + loop->device()));
    EXPECT_EQ(f.e_uuid, upper(tags["UUID"]));
    const std::string header = command_output("dumpe2fs -h " + loop->device() + " 2>/dev/null");
    const bool journal = header.find("has_journal") != std::string::npos;
    EXPECT_EQ((f.e_volCaps & 0x18u) == 0x18u, journal);
    // "Block size:               1024"
    auto field = [&](const std::string& name) {
        const auto at = header.find("\n" + name + ":");
        if (at == std::string::npos) return std::string();
        const auto start = header.find_first_not_of(' ', at + name.size() + 2);
        return trimmed(header.substr(start, header.find('\n', start) - start));
    };
    EXPECT_EQ(std::to_string(f.e_probedAttributes.get("fsBlockSize").int64Value(-1)), field("Block size"));
    EXPECT_EQ(std::to_string(f.e_probedAttributes.get("fsBlockCount").int64Value(-1)), field("Block count"));
    EXPECT_FALSE(f.has(KTMediaFlag::probeBlocked));
}

// The name of a volume that is not mounted is the label its disk
// description gives (blkid as the oracle); a volume without label answers
// EINVAL.
TEST(MediaProbeOnThisMachine, FileSystemInformationOfAVolumeNotMounted)
{
    velmora_test::ScratchDir dir("media_fsinfo_loop");
    struct Case {
        const char* mkfs;
        int result;
    };
    for (const Case c : {Case{"mkfs.ext4 -q -F -L 'Not Mounted'", 0}, Case{"mkfs.ext4 -q -F", EINVAL}}) {
        SCOPED_TRACE(c.mkfs);
        const std::string image = dir / "fs.img";
        ASSERT_EQ(std::system(("rm -f '" + image + "' && truncate -s 16M '" + image + "' && " + c.mkfs + " '" +
                               image + "' >/dev/null")
                                  .c_str()),
                  0);
        std::string why;
        auto loop = velmora_test::loop_device::attach(image, why);
        if (!loop) GTEST_SKIP() << why;
        media_test::PosterHarness h;
        auto media = media_test::makeMedia(loop->name(), h.table);
        EXPECT_EQ(media->fsInfoUsingCache(false), c.result);
        auto tags = velmora_test::export_tags(command_output("blkid -p -o export " + loop->device()));
        EXPECT_EQ(media->snapshot().e_volName, tags["LABEL"]);
    }
}

} // namespace
