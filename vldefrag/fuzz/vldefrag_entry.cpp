// Fuzz entry: a disk image (compact form, testing/fuzz/sparse_image.h) as
// the defragmenter's volume: the probe and volume header, the B-tree
// headers, free-node maps and nodes of the catalog and extents overflow
// files, every catalog file record as the catalog scan delivers it (bulk or
// sparse), the paths and records of its parents and of a few CNIDs and
// paths, the root folder's children, every fork's extents with their
// overflow records, the allocation bitmap's runs, and the forks that must
// not move (the journal's files and the hot-files B-tree's records), and the
// boot and application profiles of DEFRAG (the boot cache playlist read
// from the volume, the applications folder walked). Names
// and paths, escaped for an output line, never hold a line feed.
//
// choice bit 0: look records up by path as well.
#include "testing/fuzz/fuzz_entry.h"
#include "testing/fuzz/sparse_image.h"
#include "vldefrag/HFSPlus/hfsplus_volume.h"
#include "vldefrag/HFSPlus/hfsplus_application_profile.h"
#include "vldefrag/HFSPlus/hfsplus_boot_cache_profile.h"
#include "vldefrag/NFKit/nf_string_utilities.h"

#include <cstring>
#include <set>

namespace {

using velmora_fuzz::require;

void require_line_safe(const std::string& text)
{
    const std::string safe = vldefrag::outputSafeString(text);
    require(safe.find('\n') == std::string::npos && safe.find('\r') == std::string::npos,
            "an escaped field that ends a line");
}

class visitor : public vldefrag::HFSPlusCatalogFileScanner {
public:
    explicit visitor(vldefrag::HFSPlusVolume& v) : volume_(v) {}
    bool scanCatalogFile(const std::uint8_t* record, std::size_t record_size, const std::uint8_t* key,
                         std::size_t key_size, vldefrag::VLDefragError* error) override
    {
        require(key_size >= 2 && key_size <= 2 + 65535, "a key size outside its record");
        vldefrag::HFSPlusCatalogFile file;
        if (!vldefrag::HFSPlusCatalogFileToHost(record, record_size, &file)) return true;
        if (key_size >= 8) require_line_safe(vldefrag::stringWithHFSUniStr255(key + 6, key_size - 6));
        const std::uint32_t parent = std::uint32_t{key[2]} << 24 | std::uint32_t{key[3]} << 16 |
                                     std::uint32_t{key[4]} << 8 | key[5];
        std::optional<std::string> path;
        if (volume_.catalog().copyPath(&path, parent, error) && path) require_line_safe(*path);
        std::uint64_t blocks = 0;
        auto add = [&](const vldefrag::HFSPlusExtentDescriptor& e) { blocks += e.count; };
        vldefrag::VLDefragError ignored;
        if (vldefrag::walk_fork_extents(volume_.extents(), file.fileID, vldefrag::kDataFork, file.dataFork, add,
                                        &ignored)) {
            require(blocks >= file.dataFork.totalBlocks || file.dataFork.totalBlocks == 0 || blocks > 0,
                    "a fork walk that ended before its blocks");
        }
        (void)vldefrag::walk_fork_extents(volume_.extents(), file.fileID, vldefrag::kResourceFork, file.resourceFork,
                                          add, &ignored);
        vldefrag::HFSPlusCatalogRecord found;
        (void)volume_.catalog().copyRecord(&found, file.fileID, &ignored);
        return ++files_ < 2000;
    }

private:
    vldefrag::HFSPlusVolume& volume_;
    unsigned files_ = 0;
};

} // namespace

void velmora_fuzz::run_one(const std::uint8_t* data, std::size_t size)
{
    velmora_fuzz::sparse_image image(data, size);
    if (!image) return;
    vldefrag::VLDefragError error;
    auto volume = vldefrag::VLDefragVolume::initWithDevice(image.path(), false, &error);
    if (!volume) {
        require(!error.description().empty(), "a failed open without a message");
        return;
    }
    visitor v(*volume);
    (void)volume->scanCatalogFiles(v, nullptr, &error);
    for (std::uint32_t cnid : {1u, 2u, 16u, 17u, 18u, 19u, 20u}) {
        vldefrag::HFSPlusCatalogRecord record;
        (void)volume->catalog().copyRecord(&record, cnid, &error);
        std::optional<std::string> path;
        if (volume->catalog().copyPath(&path, cnid, &error) && path) require_line_safe(*path);
    }
    vldefrag::HFSPlusCatalog::FolderDelegate children;
    unsigned count = 0;
    children.iterateFolderFile = [&](const std::uint8_t*, std::size_t, const std::uint8_t*, std::size_t key_size,
                                     vldefrag::VLDefragError*) {
        require(key_size >= 2, "a child without a key");
        return ++count < 5000;
    };
    children.iterateFolderFolder = children.iterateFolderFile;
    (void)volume->catalog().iterateFolderID(2, children, &error);
    if (image.choice() & 1) {
        for (const char* path : {"/", "/a", "/file1", "/.journal", "/A/B/c:d"}) {
            vldefrag::HFSPlusCatalogRecord record;
            (void)volume->catalog().copyRecord(&record, path, &error);
        }
    }
    vldefrag::HFSPlusAllocation& allocation = volume->allocation();
    std::uint32_t block = 0;
    for (int i = 0; i < 64 && block < volume->totalBlocks(); ++i) {
        std::uint32_t run = 0;
        const std::uint32_t left = volume->totalBlocks() - block;
        if (!allocation.isSet(block, left, &run, &error)) break;
        require(run <= left, "a run longer than asked");
        block += run;
        if (block >= volume->totalBlocks()) break;
        if (!allocation.isClear(block, volume->totalBlocks() - block, &run, &error)) break;
        block += run;
    }
    require(volume->firstDataBlock() >= 1, "a first data block of 0");
    std::set<std::pair<std::uint32_t, std::uint8_t>> forks;
    if (volume->immutableForkIDs(true, &forks, &error)) {
        for (const auto& fork : forks) require(fork.second == 0x00 || fork.second == 0xFF, "an immutable fork of no type");
    }
    vldefrag::HFSPlusFileForkSet profile;
    for (int which = 0; which < 2; ++which) {
        vldefrag::VLDefragError failure;
        const auto built = which == 0
                               ? vldefrag::HFSPlusBootCacheProfile::initWithVolume(*volume, profile, nullptr, &failure)
                               : vldefrag::HFSPlusApplicationProfile::initWithVolume(*volume, profile, &failure);
        if (built == vldefrag::profile_result::failed)
            require(!failure.description().empty(), "a failed profile without a message");
    }
    for (std::size_t i = 0; i < profile.count(); ++i)
        require(profile.file(i).second == 0x00 || profile.file(i).second == 0xFF, "a profile fork of no type");
}
