// Overwriting one target: a drive, a file, a folder tree, or the free space
// of a mounted volume, in the passes of a fill scheme, with progress records
// on standard output.
//
//   vlse::erase_settings settings;
//   settings.fill = vlse::filler(vlse::fill_kind::zeros);
//   int err = vlse::vlse_shred("/media/usb/secret.pdf", settings, 128 * 1024);
//
// Files are reached through the descriptor of their parent folder and opened
// without following a symbolic link; the file that is overwritten and then
// removed is the one that was queried (device and inode checked), never
// whatever a path names a moment later.
#pragma once

#include "drivetools/vlse/vlse_fill.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

namespace vlse {

// Name of the folder of hidden temporary files of a free-space wipe.
inline constexpr char kTemporaryFolderName[] = ".E5F8C546-2E16-42D1-8240-B136BA2878B3";

// Answer of vlse_wipe_free_space when it removed a leftover folder (the
// caller runs it again).
inline constexpr int kRemovedLeftover = -99999;

// Files of a chunked free-space wipe, and the largest file otherwise on a
// volume without large files (bytes).
inline constexpr std::uint64_t kSmallTemporaryFile = 2ull << 20;
inline constexpr std::uint64_t kLargeTemporaryFile = 2ull << 30;

struct erase_settings {
    filler fill;
    bool quiet = false;         // -q: no progress records
    bool free_space = false;    // -f
    bool chunked = false;       // -c
    bool cleanup = false;       // -C
    bool second_look = false;   // the cleanup's look in "tmp/" of the mount point
    bool path_lines = false;    // print "spath" records
    std::uint32_t fs_block_size = 0;

    std::FILE* out = stdout;
    // Root of the sysfs tree that answers a device's largest write.
    std::string sysfs_root = "/sys";
    // Physical memory in bytes (0: asked from the system).
    std::uint64_t memory_bytes = 0;
    // Seconds of the time of day for the throttling of records.
    std::function<std::time_t()> clock;
    // Called after each completed pass of a file or device, with the
    // descriptor written; tests read the medium there.
    std::function<void(int pass, int fd)> after_pass;
    // Called once a target was queried and before it is opened; tests use
    // it to change the file system under a running erase.
    std::function<void(const std::string& path)> after_query;
};

// One progress record (printed by vlse_progress).
struct progress_record {
    const char* kind = "shred";
    int file = 0;
    int pass = 1;
    int passes = 1;
    std::uint32_t write_size = 0;
    unsigned long long done = 0;
    unsigned long long total = 0;
    int error = 0;
    std::time_t last_second = 0;
};

// Prints the record: "kind,file,pass,passes,size,done,total" on the
// settings' stream at most once a second (always with `force`), or
// "WARN,<error>,<kind>" on standard error when it carries an error. Nothing
// with -q.
void vlse_progress(progress_record& record, const erase_settings& settings, bool force);

// Erases one target. Answers 0, or the errno of the failure (a warning line
// has then been printed, except for a refused target: EINVAL).
int vlse_shred(const std::string& path, erase_settings& settings, std::uint32_t write_size);

// Fills the free space of the volume mounted at `mount_point` with hidden
// temporary files, overwrites and removes them. In cleanup mode it only
// removes a leftover folder. A wipe holds its folder under an exclusive
// flock(2) for its whole life: a locked folder is a running wipe's, which the
// clean-up passes by and a second wipe of the volume refuses with EBUSY.
// Answers 0, kRemovedLeftover, or an errno.
int vlse_wipe_free_space(const std::string& mount_point, std::uint32_t write_size,
                         std::uint64_t units, erase_settings& settings);

// The folder that holds the temporary folder of a wipe of `mount_point`
// (the clean-up's second look: "tmp" of the volume), for a wipe by root or
// by another user.
std::string temporary_folder_parent(const std::string& mount_point, bool second_look, bool by_root);

// The plan of a free-space wipe: how many temporary files of which size.
struct temporary_file_plan {
    std::uint64_t count = 0;
    std::uint64_t file_size = 0;
};
temporary_file_plan plan_temporary_files(std::uint64_t total, bool small_files,
                                         bool large_files_allowed, std::uint64_t memory_bytes);

}  // namespace vlse
