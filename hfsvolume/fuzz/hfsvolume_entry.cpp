// Fuzz entry: a disk image (compact form, testing/fuzz/sparse_image.h) as
// an HFS+ volume: the header (plain, inside an HFS wrapper, or plain HFS),
// the metadata-zone estimate, the allocation file, the catalog's header
// node and root node (the volume name), and the volume-information
// dictionary that velmorad hands to its clients. The metadata estimate is
// a whole number of blocks, and the volume name fits its buffer as text.
//
// choice bit 1: the information dictionary with the allocation usage.
#include "hfsvolume/hfs_volume.h"
#include "hfsvolume/metadata_estimate.h"
#include "hfsvolume/volume_info.h"
#include "testing/fuzz/fuzz_entry.h"
#include "testing/fuzz/sparse_image.h"

#include <cstring>

namespace {

using velmora_fuzz::require;

void quiet(const char*) {}

void read_volume(hfs_volume* volume)
{
    hfs_metadata_zone_info zone{};
    (void)hfs_metadata_zone(volume, &zone);
    const std::uint64_t b = volume->block_size;
    const std::uint64_t estimate = KTHFSMetadataEstimate(b * volume->total_blocks, volume->block_size);
    require(estimate % b == 0, "a metadata estimate that is not whole blocks");

    hfs_allocation_info allocation{};
    (void)hfs_scan_allocation(volume, &allocation);
    if (auto bitmap = hfs_bitmap_new(volume)) (void)hfs_read_allocation_file(volume, bitmap.get());

    hfs_catalog* catalog = nullptr;
    if (hfs_catalog_open(volume, &catalog) == 0) {
        const char* message = nullptr;
        (void)hfs_catalog_check_header(catalog, &message);
        char name[256];
        std::memset(name, 'x', sizeof name);
        hfs_catalog_volume_name(catalog, name, sizeof name);
        require(std::memchr(name, '\0', sizeof name) != nullptr, "an unterminated volume name");
        hfs_catalog_free(catalog);
    }
}

} // namespace

void velmora_fuzz::run_one(const std::uint8_t* data, std::size_t size)
{
    velmora_fuzz::sparse_image image(data, size);
    if (!image) return;
    hfs_set_report_callback(quiet);
    hfs_volume* volume = nullptr;
    hfs_master_directory_block mdb{};
    if (hfs_volume_open(image.fd(), &volume, &mdb) == 0 && volume != nullptr) {
        read_volume(volume);
        hfs_volume_free(volume);
    }
    (void)VLHFSVolumeInfo(image.path(), (image.choice() & 1) != 0);
}
