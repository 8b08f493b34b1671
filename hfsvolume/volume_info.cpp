#include "hfsvolume/volume_info.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/utilities.h"
#include "hfsvolume/hfs_volume.h"

namespace {

struct fork_keys {
    const char* name;
    hfs_fork_data hfs_plus_volume_header::*fork;
};

constexpr fork_keys kForks[] = {
    {"allocationFile", &hfs_plus_volume_header::allocationFile},
    {"extentsFile", &hfs_plus_volume_header::extentsFile},
    {"catalogFile", &hfs_plus_volume_header::catalogFile},
    {"attributesFile", &hfs_plus_volume_header::attributesFile},
};

constexpr const char* kForkFields[] = {"logicalSize", "clumpSize", "totalBlocks", "startBlock", "extentsCount"};

// Display order of the keys (the zone's used count, the key list itself and
// the device size are not shown).
ns::Array sorted_keys()
{
    ns::Array keys;
    for (const char* key : {"signature", "version", "attributes", "lastMountedVersion", "journalInfoBlock",
                            "createDate", "modifyDate", "backupDate", "checkedDate", "fileCount", "folderCount",
                            "blockSize", "totalBlocks", "freeBlocks", "nextAllocation", "rsrcClumpSize",
                            "dataClumpSize", "nextCatalogID", "writeCount", "encodingsBitmap",
                            "finderInfo_volumeID", "finderInfo_blessedFolderID"}) {
        keys.push_back(key);
    }
    for (const auto& fork : kForks) {
        for (const char* field : kForkFields) keys.push_back(std::string(fork.name) + "_" + field);
    }
    for (const char* key : {kHFSInfoEmbedExtentOffset, kHFSInfoLastUsedBlock, kHFSInfoMetadataZoneStartBlock,
                            kHFSInfoMetadataZoneBlockCount}) {
        keys.push_back(key);
    }
    return keys;
}

// Leading extents in use; "8+" when all eight are and they fall short of
// the fork's length (the rest is in the extents-overflow file).
ns::Value extents_count(const hfs_fork_data& fork, std::uint32_t block_size)
{
    std::uint32_t count = 0;
    std::uint64_t blocks = 0;
    while (count < kHFSPlusExtentDensity && fork.extents[count].blockCount.get() != 0) {
        blocks += fork.extents[count].blockCount.get();
        ++count;
    }
    if (count == kHFSPlusExtentDensity && blocks * block_size < fork.logicalSize.get()) {
        char text[16];
        std::snprintf(text, sizeof text, "%u+", count);
        return ns::Value(text);
    }
    return ns::Value(count);
}

void add_header_keys(ns::Dict& info, const hfs_volume* volume)
{
    const hfs_plus_volume_header& h = volume->header;
    info.set("signature", h.signature.get());
    info.set("version", h.version.get());
    info.set("attributes", h.attributes.get());
    // Kept as the stored bytes read little-endian, so the number's bytes in
    // memory spell the four characters in order.
    const std::uint8_t* m = h.lastMountedVersion;
    info.set("lastMountedVersion", std::uint32_t{m[0]} | std::uint32_t{m[1]} << 8 | std::uint32_t{m[2]} << 16 |
                                       std::uint32_t{m[3]} << 24);
    info.set("journalInfoBlock", std::uint64_t{h.journalInfoBlock.get()});
    info.set("createDate", std::uint64_t{h.createDate.get()});
    info.set("modifyDate", std::uint64_t{h.modifyDate.get()});
    info.set("backupDate", std::uint64_t{h.backupDate.get()});
    info.set("checkedDate", std::uint64_t{h.checkedDate.get()});
    info.set("fileCount", std::uint64_t{h.fileCount.get()});
    info.set("folderCount", std::uint64_t{h.folderCount.get()});
    info.set("blockSize", h.blockSize.get());
    info.set("totalBlocks", std::uint64_t{h.totalBlocks.get()});
    info.set("freeBlocks", std::uint64_t{h.freeBlocks.get()});
    info.set("nextAllocation", std::uint64_t{h.nextAllocation.get()});
    info.set("rsrcClumpSize", h.rsrcClumpSize.get());
    info.set("dataClumpSize", h.dataClumpSize.get());
    info.set("nextCatalogID", h.nextCatalogID.get());
    info.set("writeCount", std::uint64_t{h.writeCount.get()});
    info.set("encodingsBitmap", h.encodingsBitmap.get());
    info.set("finderInfo_volumeID", hfs_volume_id(volume));
    info.set("finderInfo_blessedFolderID", h.finderInfo[kHFSFinderInfoBlessedFolder].get());
    for (const auto& keys : kForks) {
        const hfs_fork_data& fork = h.*keys.fork;
        std::string prefix = std::string(keys.name) + "_";
        info.set(prefix + "logicalSize", fork.logicalSize.get());
        info.set(prefix + "clumpSize", std::uint64_t{fork.clumpSize.get()});
        info.set(prefix + "totalBlocks", std::uint64_t{fork.totalBlocks.get()});
        info.set(prefix + "startBlock", std::uint64_t{fork.extents[0].startBlock.get()});
        info.set(prefix + "extentsCount", extents_count(fork, volume->block_size));
    }
}

void set_zone(ns::Dict& info, std::uint32_t start, std::uint32_t count, std::uint32_t used)
{
    bool any = count != 0;
    info.set(kHFSInfoMetadataZoneBlockCount, std::uint64_t{any ? count : 0});
    info.set(kHFSInfoMetadataZoneStartBlock, std::uint64_t{any ? start : 0});
    info.set(kHFSInfoMetadataZoneUsedBlocks, std::uint64_t{any ? used : 0});
}

void add_usage_keys(ns::Dict& info, const hfs_volume* volume, bool with_usage)
{
    hfs_allocation_info usage{};
    if (with_usage && hfs_scan_allocation(volume, &usage) == 0) {
        info.set(kHFSInfoLastUsedBlock, std::uint64_t{usage.last_used_block});
        set_zone(info, usage.metadata_zone_start, usage.metadata_zone_count, usage.metadata_zone_used);
        return;
    }
    info.set(kHFSInfoLastUsedBlock, std::uint64_t{0});
    hfs_metadata_zone_info zone{};
    (void)hfs_metadata_zone(volume, &zone);
    set_zone(info, zone.start_block, zone.block_count, 0);
}

void add_hfs_keys(ns::Dict& info, const hfs_master_directory_block& mdb)
{
    info.set("signature", mdb.drSigWord.get());
    info.set("createDate", std::uint64_t{mdb.drCrDate.get()});
    info.set("modifyDate", std::uint64_t{mdb.drLsMod.get()});
    info.set("attributes", mdb.drAtrb.get());
    info.set("nextCatalogID", mdb.drNxtCNID.get());
    info.set("blockSize", mdb.drAlBlkSiz.get());
    info.set("totalBlocks", std::uint64_t{mdb.drNmAlBlks.get()});
    info.set("freeBlocks", std::uint64_t{mdb.drFreeBks.get()});
    info.set("writeCount", mdb.drWrCnt.get());
    info.set("fileCount", std::uint64_t{mdb.drFilCnt.get()});
    info.set("folderCount", std::uint64_t{mdb.drDirCnt.get()});
}

} // namespace

std::optional<ns::Dict> VLHFSVolumeInfo(const std::string& devicePath, bool withUsage)
{
    int fd = devicePath.empty() ? -1 : hfs_open_device(devicePath.c_str(), O_RDONLY);
    if (fd < 0) {
        int error = devicePath.empty() ? ENOENT : errno;
        KTLogWarning("%s: open %s failed with %d", "vinfo", devicePath.c_str(), error);
        return std::nullopt;
    }

    hfs_volume* volume = nullptr;
    hfs_master_directory_block mdb{};
    if (hfs_volume_open(fd, &volume, &mdb) != 0) {
        ::close(fd);
        return std::nullopt;
    }

    ns::Dict info;
    if (volume != nullptr) {
        add_header_keys(info, volume);
        if (mdb.drSigWord.get() != 0) {
            std::uint64_t offset = 0;
            (void)hfs_volume_embed_offset(volume, nullptr, &offset);
            info.set(kHFSInfoEmbedExtentOffset, offset);
        }
        add_usage_keys(info, volume, withUsage);
    } else if (mdb.drSigWord.get() != 0) {
        add_hfs_keys(info, mdb);
    }
    if (!info.empty()) info.set(kHFSInfoSortedKeys, sorted_keys());
    hfs_volume_free(volume);

    std::uint32_t sector = 0;
    std::uint64_t size = 0;
    if (hfs_device_geometry(fd, &sector, &size) != 0 || sector == 0) size = 0;
    info.set(kHFSInfoDeviceSize, size);
    ::close(fd);
    return info;
}
