// Helpers of the HFS+ library tests: volumes opened from image files,
// in-place patches of on-disk bytes, and volumes made by other programs or
// assembled by hand (an HFS wrapper, a plain HFS volume).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hfsvolume/hfs_volume.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"

namespace hfs_volume_test {

// A descriptor and the volume opened on it; closed and freed at the end.
class opened_volume {
public:
    opened_volume(const std::string& path, int flags);
    ~opened_volume();
    opened_volume(const opened_volume&) = delete;
    opened_volume& operator=(const opened_volume&) = delete;

    int fd() const { return fd_; }
    int result() const { return result_; }   // of hfs_volume_open
    hfs_volume* get() const { return volume_; }
    hfs_volume* operator->() const { return volume_; }
    const hfs_master_directory_block& mdb() const { return mdb_; }

private:
    int fd_ = -1;
    int result_ = -1;
    hfs_volume* volume_ = nullptr;
    hfs_master_directory_block mdb_{};
};

std::uint32_t be32_at(const std::vector<std::uint8_t>& bytes, std::size_t offset);
void put_be16(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint16_t v);
void put_be32(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint32_t v);
void put_be64(std::vector<std::uint8_t>& bytes, std::size_t offset, std::uint64_t v);

std::uint64_t file_size(const std::string& path);
// Every byte of a file.
std::vector<std::uint8_t> file_bytes(const std::string& path);

// The Apple_HFS partition of an ISO image made by xorriso -hfsplus, cut
// out into its own file; "" when xorriso or mmls cannot make it (the
// reason in *why).
// `files` (paths below the tree's root, folders made as needed) are added
// beside data.bin, each holding its own path as text.
std::string make_xorriso_volume(const hfs_test::scratch_dir& dir, const std::string& volume_name,
                                std::string* why, const std::vector<std::string>& files = {});

// An HFS wrapper around `embedded` (an HFS+ image): MDB with allocation
// blocks of 4096 bytes starting at sector 16, the embedded volume at
// wrapper block 3, so 20,480 bytes into the device.
inline constexpr std::uint64_t kWrapperEmbedOffset = 4096 * 3 + 16 * 512;
std::string make_wrapped_image(const hfs_test::scratch_dir& dir, const std::string& embedded);

// A plain HFS volume: an MDB with the values below and nothing else.
struct plain_hfs_values {
    std::uint32_t create_date = 0xA1B2C3D4;
    std::uint32_t modify_date = 0xA1B2C3E0;
    std::uint16_t attributes = 0x0100;
    std::uint16_t allocation_blocks = 3000;
    std::uint32_t block_size = 2048;
    std::uint32_t next_catalog_id = 345;
    std::uint16_t free_blocks = 1234;
    std::uint32_t write_count = 77;
    std::uint32_t file_count = 12;
    std::uint32_t folder_count = 5;
};
std::string make_plain_hfs_image(const hfs_test::scratch_dir& dir, const plain_hfs_values& values);

// The byte ranges of a fork as sleuthkit's icat prints them for a special
// file (3 extents, 4 catalog, 6 allocation, 8 attributes).
std::string icat(const std::string& image, int inode);

// The last block of a file's data fork as sleuthkit's istat lists it.
std::uint32_t istat_last_block(const std::string& image, const std::string& inode);

} // namespace hfs_volume_test
