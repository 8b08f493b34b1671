/*
 * Rotates a folder tree of logs: old files are deleted or replaced by zip archives, and each step
 * is recorded in the global log. rotate_logs opens the top folder under the real user's
 * credentials and hands its descriptor to rotate_folder, which lists the folder, applies
 * retain_logs to the listing and then enters the sub-folders, oldest first. The listing entries
 * carry the folder's descriptor, and deletions, archive creation and reads of the logs go through
 * it by name, so the descriptor must stay open as long as the entries are in use. Textual paths
 * serve the log records and add_file_to_zip.
 */
#include "trace/rotation.h"

#include "base/credentials.h"
#include "platform/foundation/file_descriptor.h"
#include "trace/exit_hooks.h"
#include "trace/global.h"
#include "trace/log_folders.h"
#include "trace/logger.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/ioapi.h>
#include <minizip/zip.h>

namespace KT::trace {

namespace {

constexpr std::uint16_t logm = subsystems::logm;
enum : std::uint16_t { ev_begin = 0, ev_end = 1, ev_expire = 2, ev_zip = 3 };
// In bytes: zip_allowed turns down a 99-byte log and accepts one of 100.
constexpr std::int64_t min_zip_size = 100;
constexpr std::size_t zip_block = 4096;

// Without a global logger the record is silently skipped, so rotation works the same with logging
// off. The local pointer is held until the write is done.
template <class... Args>
void note(std::uint16_t event, std::uint8_t level, const char* format, const Args&... args) {
    if (auto log = global_logger())
        log->write(logm, event, level, format, args...);
}

// The extension includes its dot and starts at the last one: "a.tlg.zip" gives ".zip", "a" gives
// an empty string, and ".x" gives ".x".
std::string extension_of(const std::string& name) {
    if (name == "." || name == "..")
        return {};
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? std::string() : name.substr(dot);
}

// Complements extension_of: "a.tlg.zip" gives "a.tlg", so applying extension_of to the result
// finds the inner extension.
std::string stem_of(const std::string& name) {
    if (name == "." || name == "..")
        return name;
    const std::size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

bool is_hidden(const std::string& name) { return !name.empty() && name[0] == '.'; }

// Accepts the plain sidecar and its archive: "rejects-x.tlg" by its own extension,
// "rejects-x.tlg.zip" by the extension of its stem. Archived sidecars therefore keep taking part
// in the sidecar rule of retain_logs.
bool is_rejects_log(const std::string& name) {
    return name.rfind("rejects-", 0) == 0 &&
           (extension_of(name) == ".tlg" || extension_of(stem_of(name)) == ".tlg");
}

// Trailing slashes are skipped first: for "a/b//" end drops from 5 to 3, the slash is found at 1
// and the result is "b".
std::string last_element(const std::string& p) {
    std::size_t end = p.size();
    while (end > 1 && p[end - 1] == '/')
        --end;
    const std::size_t slash = p.rfind('/', end - 1);
    return slash == std::string::npos ? p.substr(0, end) : p.substr(slash + 1, end - slash - 1);
}

std::shared_ptr<KT::Error> zip_error(std::int64_t code, const char* message) {
    return std::make_shared<KT::Error>("KT::Zip", code, kestrune::u8string(message));
}

// rotate_folder calls this for every folder it enters; the once_flag makes the declarations happen
// a single time per process.
void declare_rotation_events() {
    static std::once_flag once;
    std::call_once(once, [] {
        declare_event(logm, ev_begin, "beg");
        declare_event(logm, ev_end, "end");
        declare_event(logm, ev_expire, "exp");
        declare_event(logm, ev_zip, "cmp");
    });
}

constexpr int nofollow_folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Rotates the folder open at `folder` (invalid: it could not be opened, for
// the reason in open_error); `path` names it in the records.
int rotate_folder(ns::FileDescriptor folder, int open_error, const std::string& path, std::int64_t limit,
                  std::uint64_t options) {
    // The optional allows the guard to be released before the function ends. Each nested call
    // takes its own guard, so one that is not engaged gives EBUSY there, which ends the loops of
    // the callers too.
    std::optional<KT::exit_guard> guard(std::in_place);
    if (!guard->engaged())
        return EBUSY;
    declare_rotation_events();

    std::vector<log_entry> entries;
    const int error = folder ? list_log_folder(folder.get(), path, entries) : open_error;
    if (error != 0) {
        note(ev_begin, 1, "%s (%d)", path, error);
        return error;
    }
    note(ev_begin, 7, "%s", path);
    guard.reset();  // the rest may be cut off by the end of the process

    // Files of this folder are handled before any sub-folder is entered, so an error further down
    // does not hold them back. The vector must not change from here on, because folders points
    // into it.
    retain_logs(entries, limit, options);
    std::vector<const log_entry*> folders;
    for (const log_entry& e : entries)
        if (e.kind == log_entry::directory && !is_rejects_log(e.name))
            folders.push_back(&e);
    std::sort(folders.begin(), folders.end(),
              [](const log_entry* a, const log_entry* b) { return older_than(*a, *b); });

    int sub_error = 0;
    // The first sub-folder that fails stops the loop, its later siblings are not visited, and the
    // error travels up through the enclosing calls. The end record is still written for each
    // folder on the way.
    for (const log_entry* sub : folders) {
        // O_NOFOLLOW: a sub-folder swapped for a link since the listing is
        // not entered.
        ns::FileDescriptor at(::openat(folder.get(), sub->name.c_str(), nofollow_folder_flags));
        const int why = at ? 0 : errno;
        sub_error = rotate_folder(std::move(at), why, sub->path, limit, options);
        if (sub_error != 0)
            break;
    }
    note(ev_end, 7, "%s", path);
    return sub_error;
}

// minizip's file functions over a descriptor that the caller owns: the
// archive is written to the file opened with openat, never to a path.
voidpf ZCALLBACK open_given_descriptor(voidpf opaque, const void*, int) {
    // minizip closes the stream it was given, and fclose closes the descriptor beneath it. Working
    // on a duplicate leaves the caller's own descriptor open, which zip_log needs afterwards to
    // set the file times.
    const int fd = ::fcntl(*static_cast<const int*>(opaque), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    std::FILE* f = ::fdopen(fd, "r+b");
    // A failed fdopen does not take over the descriptor, so it has to be closed here.
    if (!f)
        ::close(fd);
    return f;
}

// Only the open function is replaced; the stock stdio functions do the rest, which works because
// open_given_descriptor returns a FILE*.
zipFile open_zip_on(int fd) {
    zlib_filefunc64_def functions;
    fill_fopen64_filefunc(&functions);
    functions.zopen64_file = open_given_descriptor;
    functions.opaque = &fd;  // read only while the archive is opened
    return zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &functions);
}

// Adds the file open at `fd` (-1: it could not be opened) as `name`.
bool add_to_zip(zipFile archive, int fd, const std::string& name, std::shared_ptr<KT::Error>* error) {
    struct stat st {};
    // Members of 4 GiB and more need the zip64 extension.
    const int zip64 = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size >= 0xFFFFFFFFLL ? 1 : 0;
    // The member is opened before fd is checked, so the failure paths below must close it again.
    // The error pointer may be null, as it is when zip_log calls.
    int rc = zipOpenNewFileInZip64(archive, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                                   Z_DEFAULT_COMPRESSION, zip64);
    if (rc != ZIP_OK) {
        if (error)
            *error = zip_error(rc, "Can't open zip file for writing.");
        return false;
    }
    if (fd < 0) {
        if (error)
            *error = zip_error(-1, "Can't open file.");
        zipCloseFileInZip(archive);
        return false;
    }
    bool ok = true;
    char block[zip_block];
    // A 10,000-byte file is read as 4096, 4096 and 1808 bytes, then 0 ends the loop. A read
    // interrupted by a signal is repeated, not taken as a failure.
    for (;;) {
        const ssize_t n = ::read(fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            if (error)
                *error = zip_error(errno, "Can't read file.");
            ok = false;
            break;
        }
        if (n == 0)
            break;
        rc = zipWriteInFileInZip(archive, block, static_cast<unsigned>(n));
        if (rc != ZIP_OK) {
            if (error)
                *error = zip_error(rc, "Can't write file.");
            ok = false;
            break;
        }
    }
    // Runs after a read or write failure as well, since the member is still open. Closing writes
    // out the remaining compressed data, so a failure here also means the member is incomplete.
    if (zipCloseFileInZip(archive) != ZIP_OK)
        ok = false;
    return ok;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// The set is allocated once and never freed, so the reference stays valid even while static
// objects are being destroyed at exit.
const std::set<std::string>& archive_extensions() {
    static const std::set<std::string>* const extensions = new std::set<std::string>{".zip", ".bz2", ".gz"};
    return *extensions;
}

// Appends to out and returns 0 or an errno value; entries read before an error stay in out. Each
// entry borrows the caller's descriptor, not the duplicate made here.
int list_log_folder(int folder, const std::string& path, std::vector<log_entry>& out) {
    // closedir closes the descriptor it was opened on, so the listing runs on a duplicate. Both
    // share one read position, which is why the stream is rewound before reading.
    const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        return errno;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        const int error = errno;
        ::close(copy);
        return error;
    }
    struct closer {
        DIR* d;
        ~closer() { ::closedir(d); }
    } close_dir{dir};
    ::rewinddir(dir);
    const std::string prefix = !path.empty() && path.back() == '/' ? path : path + "/";
    for (;;) {
        // readdir returns null both at the end and on an error. Clearing errno first makes the
        // return below yield 0 for the end and the error code otherwise.
        errno = 0;
        const dirent* e = ::readdir(dir);
        if (!e)
            return errno;
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        log_entry entry;
        entry.name = name;
        entry.path = prefix + name;
        entry.folder = folder;
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT)
                continue;  // gone since the listing saw it
            out.push_back(std::move(entry));  // kind unknown: left alone
            continue;
        }
        // Links are not followed by the fstatat above, so a link, socket or FIFO matches neither
        // branch and is neither aged by retain_logs nor entered as a folder.
        if (S_ISREG(st.st_mode))
            entry.kind = log_entry::regular;
        else if (S_ISDIR(st.st_mode))
            entry.kind = log_entry::directory;
        // Microseconds since the epoch, with the rest cut off: 12 s and 345,678,901 ns become
        // 12,345,678.
        entry.modified_us = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000 + st.st_mtim.tv_nsec / 1000;
        entry.size = static_cast<std::int64_t>(st.st_size);
        out.push_back(std::move(entry));
    }
}

// time_limit_us is a point in time on the scale of modified_us, not an age; a file modified
// exactly at the limit is not yet old.
void retain_logs(const std::vector<log_entry>& entries, std::int64_t time_limit_us, std::uint64_t options) {
    std::vector<const log_entry*> rejects;
    std::vector<const log_entry*> old_files;
    for (const log_entry& e : entries) {
        if (is_rejects_log(e.name))
            rejects.push_back(&e);
        else if (e.kind == log_entry::regular && e.modified_us < time_limit_us)
            old_files.push_back(&e);
    }
    const auto by_age = [](const log_entry* a, const log_entry* b) { return older_than(*a, *b); };

    // Rejects sidecars: the newest stays as it is, the one before it is
    // zipped, the older ones go, whatever their age.
    if (rejects.size() >= 2) {
        std::sort(rejects.begin(), rejects.end(), by_age);
        // Sorted oldest first, so the last but one is the second newest. With c.zip, b.zip and a,
        // zip_log passes over b.zip because it is an archive already, and the loop below expires
        // c.zip.
        zip_log(*rejects[rejects.size() - 2]);
        for (std::size_t i = 0; i + 2 < rejects.size(); ++i)
            expire_log(*rejects[i]);
    }

    std::sort(old_files.begin(), old_files.end(), by_age);
    // Bits 32 to 39 hold how many old files to keep, 0 to 255, and bit 0 asks for zipping. Options
    // 0x300000001 with five old files expire the two oldest and zip the other three.
    const std::size_t keep = static_cast<std::size_t>((options >> 32) & 0xFF);
    const bool zip = (options & 1) != 0;
    // The comparison comes first because the subtraction is unsigned and would wrap to a huge
    // count when fewer files than keep exist.
    const std::size_t expired = old_files.size() > keep ? old_files.size() - keep : 0;
    for (std::size_t i = 0; i < old_files.size(); ++i) {
        if (i < expired)
            expire_log(*old_files[i]);
        else if (zip)
            zip_log(*old_files[i]);
    }
}

// The name decides between equal times, so the order, and with it the choice of files to expire,
// does not depend on the order of the listing.
bool older_than(const log_entry& a, const log_entry& b) {
    if (a.modified_us != b.modified_us)
        return a.modified_us < b.modified_us;
    return a.name < b.name;
}

bool zip_allowed(const log_entry& entry) {
    if (archive_extensions().count(extension_of(entry.name)) != 0)
        return false;
    if (is_hidden(entry.name))
        return false;
    return entry.size >= min_zip_size;
}

// Flag 0 makes unlinkat refuse directories, and the name is resolved in the folder that was listed
// even if that folder has been renamed since.
void expire_log(const log_entry& entry) {
    if (is_hidden(entry.name))
        return;
    ::unlinkat(entry.folder, entry.name.c_str(), 0);
    note(ev_expire, 7, "%s", entry.path);
}

bool add_file_to_zip(void* archive, const std::string& file, const std::string& member,
                     std::shared_ptr<KT::Error>* error) {
    const std::string name = member.empty() ? last_element(file) : member;
    const ns::FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    return add_to_zip(static_cast<zipFile>(archive), fd.get(), name, error);
}

// The log is removed only after the archive has been completely written and closed. The failure
// paths delete the unfinished archive and leave the log in place for a later rotation.
void zip_log(const log_entry& entry) {
    if (!zip_allowed(entry))
        return;
    const std::string archive_name = entry.name + ".zip";
    const std::string archive_path = entry.path + ".zip";
    // Whatever has the archive's name goes, a link as itself; the new
    // archive is made only where nothing is (O_EXCL does not follow links).
    ::unlinkat(entry.folder, archive_name.c_str(), 0);
    const ns::FileDescriptor out(::openat(entry.folder, archive_name.c_str(),
                                          O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
    zipFile archive = out ? open_zip_on(out.get()) : nullptr;
    if (!archive) {
        note(ev_zip, 1, "open: %s", archive_path);
        if (out)
            ::unlinkat(entry.folder, archive_name.c_str(), 0);
        return;
    }
    note(ev_zip, 7, "%s", entry.path);
    // The log itself, never what a link in its place points at, nor a FIFO
    // that would block the read.
    const ns::FileDescriptor in(
        ::openat(entry.folder, entry.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat source {};
    // The check is made on the opened descriptor, so it describes the very file that will be read.
    // Anything but a regular file is passed on as -1, which add_to_zip reports as a failure.
    const bool regular = in && ::fstat(in.get(), &source) == 0 && S_ISREG(source.st_mode);
    if (!add_to_zip(archive, regular ? in.get() : -1, entry.name, nullptr)) {
        note(ev_zip, 1, "write: %s", entry.path);
        // Still needed for an archive about to be deleted: it frees minizip's state and closes the
        // duplicated descriptor.
        zipClose(archive, nullptr);
        ::unlinkat(entry.folder, archive_name.c_str(), 0);
        return;
    }
    if (zipClose(archive, nullptr) != ZIP_OK) {
        // The central directory is missing: the archive is of no use.
        note(ev_zip, 1, "write: %s", entry.path);
        ::unlinkat(entry.folder, archive_name.c_str(), 0);
        return;
    }
    // Only the file that was zipped is removed, not one put in its place
    // meanwhile.
    struct stat now {};
    // Device and inode are compared with those of the file read. That file is still open through
    // in, so its inode number cannot have been given to a new file.
    if (::fstatat(entry.folder, entry.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, source))
        ::unlinkat(entry.folder, entry.name.c_str(), 0);
    // The archive takes over the log's modification time, so later rotations age it like the log
    // itself; the access time is left alone. This has to follow zipClose, whose writes would
    // change the time again. 12,345,678 us becomes 12 s and 345,678,000 ns.
    const timespec times[2] = {{0, UTIME_OMIT},
                               {static_cast<time_t>(entry.modified_us / 1'000'000),
                                static_cast<long>(entry.modified_us % 1'000'000) * 1000}};
    ::futimens(out.get(), times);
}

// No exception leaves this function: a failed allocation becomes ENOMEM and anything else EIO. On
// success ec is left clear.
void rotate_logs(const kestrune::filesystem::v1::path& folder, std::int64_t time_limit_us, std::uint64_t options,
                 std::error_code& ec) noexcept {
    ec.clear();
    int error;
    try {
        const std::string path = folder.native().bytes();
        error = 0;
        // The folder is opened and rotated inside the callback, so all file access happens under
        // the switched credentials. The result comes back through the captured error, and a failed
        // switch gives EPERM instead.
        const bool switched = KT::with_real_user_credentials([&] {
            std::error_code open_error;
            ns::FileDescriptor at = open_log_folder(path, open_error);
            error = rotate_folder(std::move(at), open_error.value(), path, time_limit_us, options);
        });
        if (!switched)
            error = EPERM;
    } catch (const std::bad_alloc&) {
        error = ENOMEM;
    } catch (...) {
        error = EIO;
    }
    if (error != 0)
        ec.assign(error, std::generic_category());
}

}  // namespace KT::trace
