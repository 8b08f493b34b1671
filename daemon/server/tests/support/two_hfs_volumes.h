// A disk image for the quick check's tests: a GUID map of two 4 MiB HFS+
// volumes made by the newfs_hfs fixtures, the second with a free-block count
// 5 higher than its allocation file says (damage the checker finds and the
// independent HFS+ checker confirms), and the disk model's entries for the
// loop device that shows it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "media/fs_types.h"
#include "media/media.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "testing/files.h"

namespace velmorad_test {

inline constexpr std::uint64_t kTwoVolumesVolumeSize = 4 << 20;
inline constexpr std::uint64_t kTwoVolumesDiskSize = 12 << 20;

struct TwoHFSVolumes {
    std::string image;         // empty when it could not be made
    bool cleanChecks = false;  // the independent checker's verdicts
    bool hurtChecks = true;
};

// Makes the volumes in images and the disk image at path.
inline TwoHFSVolumes makeTwoHFSVolumes(hfs_test::scratch_dir& images, const std::string& path)
{
    TwoHFSVolumes out;
    newfs_hfs::format_options options;
    options.journaled = true;
    options.volume_name = "VELCLEAN";
    const std::string clean = hfs_test::make_hfs_image(images, "clean.img", kTwoVolumesVolumeSize, options);
    options.volume_name = "VELHURT";
    const std::string hurt = hfs_test::make_hfs_image(images, "hurt.img", kTwoVolumesVolumeSize, options);
    if (clean.empty() || hurt.empty()) return out;
    auto free = hfs_test::read_bytes(hurt, 1024 + 0x30, 4);
    free[3] = static_cast<std::uint8_t>(free[3] + 5);
    hfs_test::write_bytes(hurt, 1024 + 0x30, free);
    out.cleanChecks = hfs_test::run({hfs_test::hfsplus_check(), "check", clean}).status == 0;
    out.hurtChecks = hfs_test::run({hfs_test::hfsplus_check(), "check", hurt}).status == 0;
    velmora_test::writeFile(path, std::string(kTwoVolumesDiskSize, '\0'));
    if (std::system(("sgdisk -n1:2048:+4M -t1:AF00 -n2:0:+4M -t2:AF00 '" + path + "' >/dev/null").c_str()) != 0)
        return out;
    for (const auto& [volume, start] : {std::pair{clean, 2048}, std::pair{hurt, 2048 + 8192}})
        if (std::system(("dd if='" + volume + "' of='" + path + "' bs=512 seek=" + std::to_string(start) +
                         " conv=notrunc status=none")
                            .c_str()) != 0)
            return out;
    out.image = path;
    return out;
}

// The disk model's entry for the disk (not mountable itself) or one of its
// HFS+ volumes.
inline std::shared_ptr<KTMedia> twoVolumesMedia(const std::string& name, std::uint64_t size, bool volume)
{
    auto m = KTMedia::initWithDeviceName(name, {});
    m->modify([&](KTMediaFields& f) {
        f.e_media.set("Size", size);
        f.e_devBlockSize = 512;
        if (volume) {
            f.e_fsType = kKTMediaFSTypeHFSPlusJ;
            f.set(KTMediaFlag::mediaWritable, true);
            f.set(KTMediaFlag::leaf, true);
        } else {
            f.set(KTMediaFlag::wholeDisk, true);
            f.set(KTMediaFlag::notMountable, true);
        }
    });
    return m;
}

} // namespace velmorad_test
