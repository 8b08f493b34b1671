// Rotation of a trace-log folder: old logs are zipped or removed, and the
// rejects sidecars are cut back to the two newest.
//
//   // at the end of a program's launch, off the main thread:
//   KT::trace::rotate_logs_in_background(KT::async::background_queue(), folder,
//       now_us - 24 * 3600 * 1'000'000LL, KT::trace::rotation_options(true, 3));
//
// Every regular file of the folder counts, not only trace logs: files last
// modified before the time limit are old; of those the `keep` newest stay
// (zipped when asked) and the rest are removed. An archive keeps the
// modification time of the log it replaced, so the order by age stays that
// of the logs. Hidden files (a name beginning with ".") are never removed or
// zipped, and symbolic links are left alone. Sub-folders are rotated the same
// way. What the rotation does is written to the global trace log
// (subsystem 110: events "beg", "end", "exp", "cmp").
//
// Everything is done through descriptors of the folders (openat, unlinkat,
// fstatat, futimens; O_NOFOLLOW and O_EXCL), never by path, and the folder
// is opened as trace/log_folders.h says (open_log_folder): a link planted in
// the folder, or put in place of a sub-folder, is never followed, so nothing
// outside the folder is created, zipped or removed. A set-uid root process
// rotates with its real user's file-system credentials.
#pragma once

#include "base/error.h"
#include "base/path.h"

#include <cstdint>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include <system_error>

namespace KT::trace {

// Options word: bit 0 zips the old logs that stay; bits 32-39 are how many
// old logs stay.
constexpr std::uint64_t rotation_options(bool zip, std::uint8_t keep) {
    return (zip ? 1u : 0u) | (std::uint64_t{keep} << 32);
}

// Extensions of files that are archives already: ".zip", ".bz2", ".gz".
const std::set<std::string>& archive_extensions();

// One entry of a rotated folder, read with lstat.
struct log_entry {
    enum kind_t { regular, directory, other };
    std::string path;  // for the records only: bytes as the system gave them
    std::string name;
    int folder = -1;   // the open folder that holds it (not owned); name is relative to it
    kind_t kind = other;
    std::int64_t modified_us = 0;  // last modification, microseconds since 1970 UTC
    std::int64_t size = -1;        // bytes; -1 when not known
};

// Rotates `folder` and its sub-folders. time_limit_us: microseconds since
// 1970 UTC. Errors go to `ec`: EBUSY once the process has begun to exit; the
// error of a folder that cannot be listed (or whose listing fails part-way,
// in which case nothing of that folder is changed). Never throws, so it can
// run on a background queue without ending the process.
void rotate_logs(const kestrune::filesystem::v1::path& folder, std::int64_t time_limit_us, std::uint64_t options,
                 std::error_code& ec) noexcept;

// rotate_logs on `queue` (a KT::async::queue, or anything whose async()
// takes a std::packaged_task<void()>); the future gives its error code.
template <class Queue>
std::future<std::error_code> rotate_logs_in_background(Queue& queue, kestrune::filesystem::v1::path folder,
                                                       std::int64_t time_limit_us, std::uint64_t options)
{
    auto result = std::make_shared<std::promise<std::error_code>>();
    std::future<std::error_code> done = result->get_future();
    std::packaged_task<void()> task([result, folder = std::move(folder), time_limit_us, options] {
        std::error_code ec;
        rotate_logs(folder, time_limit_us, options, ec);
        result->set_value(ec);
    });
    queue.async(std::move(task));
    return done;
}

// The entries of the folder open at `folder`, without "." and "..", each
// read with fstatat (links not followed) and its path made of `path` and its
// name. 0, or the error of reading the folder (then `out` is not to be
// used).
int list_log_folder(int folder, const std::string& path, std::vector<log_entry>& out);

// False for archives, hidden files, and files of unknown size or below 100
// bytes.
bool zip_allowed(const log_entry& entry);

// Replaces the file by <file>.zip holding it as its one member, with the
// file's modification time; on failure the file stays and no archive is
// left. Anything already named <file>.zip is removed first (a link as
// itself); a link or anything but a regular file in the log's place is not
// zipped.
void zip_log(const log_entry& entry);

// Removes the entry (never what a link points at) unless it is hidden.
void expire_log(const log_entry& entry);

// Older modification first.
bool older_than(const log_entry& a, const log_entry& b);

// The retention rule for the entries of one folder: of the rejects sidecars
// the newest stays as it is, the one before it is zipped and older ones go;
// of the other regular files modified before time_limit_us, the newest `keep`
// (options bits 32-39) stay, zipped when options bit 0 is set, and the rest
// go. Folders and other kinds are left alone.
void retain_logs(const std::vector<log_entry>& entries, std::int64_t time_limit_us, std::uint64_t options);

// Adds a file to an open minizip archive (a zipFile) as a deflated member
// named `member` (the file's last path element when empty). False, with a
// KT::Error of domain "KT::Zip" in *error when asked for, when the member
// cannot be opened or written or the file cannot be read to its end.
bool add_file_to_zip(void* archive, const std::string& file, const std::string& member = {},
                     std::shared_ptr<KT::Error>* error = nullptr);

}  // namespace KT::trace
