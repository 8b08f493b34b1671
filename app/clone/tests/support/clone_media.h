// Test support of the clone tasks: drives, partitions and volumes as media
// records in a table of their own, as the disk model would describe them.
// Name them after no device of the machine ("xda", not "sda"): a task that
// ran by mistake then finds nothing to act on.
//
//   clone_test::MediaRecords records;
//   auto disk = records.add("xda", nullptr, {kKTMediaFSTypeUnknown, "GUID_partition_scheme", 1 << 30});
//   auto mac = records.add("xda2", disk, {kKTMediaFSTypeHFSPlusJ, "Apple_HFS", 1 << 29, "Mac", true});
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "media/media.h"
#include "media/tests/media_test_support.h"

namespace clone_test {

inline constexpr std::uint64_t MiB = 1024ull * 1024;

struct MediaSpec {
    KTMediaFSType type = kKTMediaFSTypeUnknown;
    const char* content = nullptr; // the partition content ("Apple_HFS", "EFI", a map's name)
    std::uint64_t size = 0;
    std::string name{};
    bool mounted = false; // at "/nonexistent/mnt/<name>"
    std::vector<KTMediaFlag> flags{};
};

class MediaRecords {
public:
    // Writable media with 512-byte device blocks and 4 KiB file-system
    // blocks, linked below parent when given.
    std::shared_ptr<KTMedia> add(const std::string& bsd, const std::shared_ptr<KTMedia>& parent, MediaSpec s)
    {
        auto m = media_test::makeMedia(bsd, table, [&](KTMediaFields& f) {
            f.e_fsType = s.type;
            if (s.content) f.e_media.set("Content", s.content);
            f.e_size = s.size;
            f.e_volName = s.name;
            f.e_devBlockSize = 512;
            f.e_fsBlockSize = 4096;
            f.set(KTMediaFlag::mediaWritable, true);
            if (s.mounted) {
                f.set(KTMediaFlag::mounted, true);
                f.e_where = "/nonexistent/mnt/" + bsd;
            }
            for (auto flag : s.flags) f.set(flag, true);
        });
        if (parent) media_test::link(parent, m);
        return m;
    }

    media_test::NoHomeOrApplicationVolume noSystem;
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
};

} // namespace clone_test
