/*
 * Writes a support log as a xar archive in a private folder of its own. XarArchive turns memory,
 * open files and folder trees into entries, all through writeEntry, and opens files without
 * following a link in the last part of the path. KTSupportLogStore creates the folder and the
 * archive and takes one lock around each operation, so that steps on several threads can share it.
 * Files added by path draw on a common byte budget. The store must be closed before the archive is
 * read; KTRemoveSupportArchive later removes the file and its folder.
 */
#include "uikit/support/support_log_store.h"

#include "base/utilities.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace {

// Also the mark by which KTRemoveSupportArchive knows a folder it may remove.
constexpr char kPrivateFolderPrefix[] = "velmora-support-";
// Folders deeper than this are not walked (no loop is possible without
// links; this only bounds the descriptors held at once).
constexpr int kMaxDepth = 64;
constexpr std::size_t kChunk = 64 * 1024;

// Makes an absolute path relative for the archive: "/var/log/a" becomes "var/log/a". A path of
// slashes alone gives an empty name, which writeEntry refuses.
std::string entryName(const std::string& path)
{
    std::size_t start = path.find_first_not_of('/');
    return start == std::string::npos ? std::string() : path.substr(start);
}

// O_NOFOLLOW makes the call fail when the last component is a link; links earlier in the path are
// still followed. A call interrupted by a signal is repeated.
int openNoFollow(int folder, const char* name, int flags)
{
    int fd;
    do {
        fd = ::openat(folder, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Reads up to want bytes; 0 at the end, -1 on error.
ssize_t readSome(int fd, char* buffer, std::size_t want)
{
    ssize_t n;
    do {
        n = ::read(fd, buffer, want);
    } while (n < 0 && errno == EINTR);
    return n;
}

} // namespace

// ---- XarArchive -------------------------------------------------------------------

std::shared_ptr<XarArchive> XarArchive::archiveForWritingAtPath(const std::string& path)
{
    // O_EXCL makes this fail when the name is already taken, so an existing file is not
    // overwritten.
    const int fd = openNoFollow(AT_FDCWD, path.c_str(), O_WRONLY | O_CREAT | O_EXCL);
    if (fd < 0)
        return nullptr;
    ::fchmod(fd, 0600);
    std::shared_ptr<XarArchive> xar(new XarArchive());
    xar->fd_ = fd;
    xar->archive_ = ::archive_write_new();
    if (!xar->archive_ || ::archive_write_set_format_xar(xar->archive_) != ARCHIVE_OK ||
        ::archive_write_set_format_option(xar->archive_, "xar", "compression", "bzip2") != ARCHIVE_OK ||
        ::archive_write_open_fd(xar->archive_, fd) != ARCHIVE_OK) {
        // Logged before the archive is freed, because the error text belongs to it.
        if (xar->archive_)
            KTLogError("support archive: %s", ::archive_error_string(xar->archive_));
        if (xar->archive_)
            ::archive_write_free(xar->archive_);
        // Cleared, as is fd_ below, because the destructor runs on return and closeArchive would
        // otherwise free and close them a second time.
        xar->archive_ = nullptr;
        ::close(fd);
        xar->fd_ = -1;
        ::unlink(path.c_str());
        return nullptr;
    }
    return xar;
}

XarArchive::~XarArchive()
{
    closeArchive();
}

// In this file severity 1 marks a file that ended early or went over the budget, and 2 a failure
// reported by libarchive. An error of the archive as a whole has no file key.
void XarArchive::addError(int severity, const std::string& file, int error, const std::string& text)
{
    ns::Dict record;
    record.set(XarErrorSeverityKey, severity);
    record.set(XarErrorErrorKey, error);
    if (!file.empty())
        record.set(XarErrorFileKey, file);
    record.set(XarErrorStringKey, text);
    record.set(XarErrorErrnoKey, error);
    errors_.push_back(std::move(record));
}

std::string XarArchive::uniqueName(const std::string& name)
{
    // The name stays reserved even if writing its entry fails afterwards.
    if (names_.insert(name).second)
        return name;
    // "a.png" is taken: "a 2.png", "a 3.png", … (the extension after the
    // last dot of the last component).
    const auto slash = name.find_last_of('/');
    const auto dot = name.find_last_of('.');
    // The dot must lie in the last component and not begin it. A second "v1.2/log" becomes
    // "v1.2/log 2", and a second "logs/.conf" becomes "logs/.conf 2".
    const bool hasExtension = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
    const std::string stem = hasExtension ? name.substr(0, dot) : name;
    const std::string extension = hasExtension ? name.substr(dot) : std::string();
    for (int n = 2;; ++n) {
        std::string candidate = stem + " " + std::to_string(n) + extension;
        if (names_.insert(candidate).second)
            return candidate;
    }
}

// Expects read to fill up to the wanted number of bytes, store the number in its last argument and
// return false if it came up short. A closed archive or an empty name writes nothing.
bool XarArchive::writeEntry(const std::string& given, std::uint64_t size, mode_t mode,
                            const std::function<bool(char*, std::size_t, std::size_t&)>& read)
{
    if (!archive_ || given.empty())
        return false;
    const std::string name = uniqueName(given);
    archive_entry* entry = ::archive_entry_new();
    ::archive_entry_set_pathname(entry, name.c_str());
    ::archive_entry_set_filetype(entry, AE_IFREG);
    ::archive_entry_set_perm(entry, mode & 0777);
    ::archive_entry_set_size(entry, static_cast<la_int64_t>(size));
    ::archive_entry_set_mtime(entry, ::time(nullptr), 0);
    // The header announces the size, so the loop below must deliver exactly that many bytes
    // whatever happens to the source.
    bool ok = ::archive_write_header(archive_, entry) == ARCHIVE_OK;
    ::archive_entry_free(entry);
    if (!ok) {
        addError(2, name, ::archive_errno(archive_), ::archive_error_string(archive_) ?: "cannot write the header");
        return false;
    }
    std::vector<char> buffer(kChunk);
    std::uint64_t left = size;
    // An entry of 100000 bytes takes two rounds, 65536 and then 34464. If its file has meanwhile
    // shrunk to 70000, the second round reads 4464 bytes and 30000 zeros follow.
    while (left > 0) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        std::size_t got = 0;
        if (!read(buffer.data(), want, got)) {
            // The file shrank or could not be read any more: the entry
            // keeps its announced size, filled with zeros.
            std::fill(buffer.begin() + static_cast<std::ptrdiff_t>(got), buffer.begin() + static_cast<std::ptrdiff_t>(want), 0);
            if (got == 0)
                addError(1, name, errno, "the file ended before its size");
            got = want;
        }
        if (::archive_write_data(archive_, buffer.data(), got) < 0) {
            addError(2, name, ::archive_errno(archive_), ::archive_error_string(archive_) ?: "cannot write");
            return false;
        }
        left -= got;
    }
    if (::archive_write_finish_entry(archive_) != ARCHIVE_OK) {
        addError(2, name, ::archive_errno(archive_), ::archive_error_string(archive_) ?: "cannot finish the entry");
        return false;
    }
    // Listed only once the entry is complete, so entries_.back() is the entry just written when
    // this returns true.
    entries_.push_back({name, size});
    return true;
}

std::optional<XarFile> XarArchive::addData(const ns::Data& data, const std::string& name)
{
    std::size_t at = 0;
    const auto& bytes = data.vector();
    if (!writeEntry(name, bytes.size(), 0644, [&](char* into, std::size_t want, std::size_t& got) {
            // The entry's size is the data's own size, so the copy cannot run past the end and
            // each round is filled.
            got = std::min(want, bytes.size() - at);
            std::memcpy(into, bytes.data() + at, got);
            at += got;
            return got == want;
        }))
        return std::nullopt;
    return entries_.back();
}

std::optional<XarFile> XarArchive::addOpenFile(int fd, const std::string& path, std::uint64_t* budget)
{
    struct stat st {};
    // Type and size come from the open descriptor, not from the path, so they describe the very
    // file that is read even if the path now names another.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // One file too large uses up the whole budget. With 10 MB left, a 12 MB file is refused and
    // sets the budget to 0, which also ends a folder walk at its next name.
    if (budget && size > *budget) {
        addError(1, path, EFBIG, "the support log's size limit is reached");
        *budget = 0;
        return std::nullopt;
    }
    bool ok = writeEntry(entryName(path), size, st.st_mode, [&](char* into, std::size_t want, std::size_t& got) {
        got = 0;
        // One read may return fewer bytes than asked for, so this goes on until the chunk is full;
        // the end of the file or an error ends it early.
        while (got < want) {
            const ssize_t n = readSome(fd, into + got, want - got);
            if (n <= 0)
                return false;
            got += static_cast<std::size_t>(n);
        }
        return true;
    });
    if (!ok)
        return std::nullopt;
    // Charged only after the entry was written; a failed one costs nothing.
    if (budget)
        *budget -= size;
    return entries_.back();
}

std::optional<XarFile> XarArchive::addPath(const std::string& path, std::uint64_t* budget)
{
    // Without O_NONBLOCK, opening a FIFO would wait for a writer. addOpenFile then turns away
    // anything that is not a regular file.
    const int fd = openNoFollow(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    auto added = addOpenFile(fd, path, budget);
    ::close(fd);
    return added;
}

// Takes over the folder descriptor: closedir closes it at the end, or the explicit close when
// fdopendir fails. The caller must not close it again.
void XarArchive::walk(int folder, const std::string& path, const std::function<bool(const std::string&)>& handler,
                      std::uint64_t* budget, int depth)
{
    DIR* dir = ::fdopendir(folder);
    if (!dir) {
        ::close(folder);
        return;
    }
    // All names are read and sorted first, so the order of entries does not depend on the file
    // system.
    std::vector<std::string> names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    const int fd = ::dirfd(dir);
    for (const auto& name : names) {
        // Leaves the loop instead of returning, so that the folder is still closed.
        if (budget && *budget == 0)
            break;
        const std::string child = path == "/" ? "/" + name : path + "/" + name;
        struct stat st {};
        // Looked up relative to the open folder, so renaming a parent during the walk does not
        // lead elsewhere. A name that has vanished is skipped.
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            // The top folder has depth 0, so files in a folder at depth 64 are still added but its
            // subfolders are not entered.
            if (depth >= kMaxDepth)
                continue;
            const int sub = openNoFollow(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            if (sub >= 0)
                walk(sub, child, handler, budget, depth + 1);
            continue;
        }
        if (!S_ISREG(st.st_mode))
            continue; // links, sockets, FIFOs and devices stay out
        // Only regular files reach the handler; it has no say over folders.
        if (handler && !handler(child))
            continue;
        // The name may have changed hands since fstatat, so the open again refuses links and does
        // not block, and addOpenFile checks the type once more.
        const int file = openNoFollow(fd, name.c_str(), O_RDONLY | O_NONBLOCK);
        if (file < 0)
            continue;
        addOpenFile(file, child, budget);
        ::close(file);
    }
    ::closedir(dir);
}

void XarArchive::addPathRecursively(const std::string& path, const std::function<bool(const std::string&)>& handler,
                                    std::uint64_t* budget)
{
    if (!archive_ || path.empty())
        return;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return; // nothing there
    if (S_ISDIR(st.st_mode)) {
        const int folder = openNoFollow(AT_FDCWD, path.c_str(), O_RDONLY | O_DIRECTORY);
        if (folder >= 0) {
            std::string top = path;
            // "/var/log//" becomes "/var/log", so children do not get doubled slashes; "/" itself
            // is kept.
            while (top.size() > 1 && top.back() == '/')
                top.pop_back();
            walk(folder, top, handler, budget, 0);
        }
        return;
    }
    if (!S_ISREG(st.st_mode))
        return;
    // Without a handler every file is accepted.
    if (!handler || handler(path))
        addPath(path, budget);
}

// Can be called again at no cost, since both members are reset. The store's close and both
// destructors rely on that.
void XarArchive::closeArchive()
{
    if (archive_) {
        // libarchive still has data to write at this point, so an error here means an incomplete
        // archive. Its text must be copied before the archive is freed.
        if (::archive_write_close(archive_) != ARCHIVE_OK)
            addError(2, {}, ::archive_errno(archive_), ::archive_error_string(archive_) ?: "cannot complete the archive");
        ::archive_write_free(archive_);
        archive_ = nullptr;
    }
    if (fd_ >= 0) {
        ::fsync(fd_);
        ::close(fd_);
        fd_ = -1;
    }
}

// ---- KTSupportLogStore ------------------------------------------------------------

KTSupportLogStore::QueueClass KTSupportLogStore::queueClassForQualityOfService(int qos)
{
    switch (qos) {
    case 33:
        return QueueClass::userInteractive;
    case 25:
        return QueueClass::userInitiated;
    case 17:
        return QueueClass::utility;
    case 9:
        return QueueClass::background;
    // Any other number counts as the default class, which runs at nice 0.
    default:
        return QueueClass::defaultClass;
    }
}

// A higher nice means a lower priority, so only the utility and background classes give way to
// other work.
int KTSupportLogStore::niceValueForQueueClass(QueueClass queueClass)
{
    switch (queueClass) {
    case QueueClass::utility:
        return 5;
    case QueueClass::background:
        return 10;
    default:
        return 0;
    }
}

// For "Velmora" at 1700000000 seconds this gives "Velmora-SupportInfo-1700000000.xar".
std::string KTSupportLogStore::archiveName(const std::string& name, const ns::Date& date, bool isCrashReport)
{
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%.0f", date.timeIntervalSince1970());
    return name + "-" + (isCrashReport ? "CrashReport" : "SupportInfo") + "-" + seconds + ".xar";
}

std::string KTSupportLogStore::privateFolderParent()
{
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // Only an absolute path is taken; an unset, empty or relative value falls through to the
    // temporary folder.
    if (runtime && runtime[0] == '/')
        return runtime;
    std::error_code ec;
    auto temp = std::filesystem::temp_directory_path(ec);
    return ec ? std::string("/tmp") : temp.string();
}

KTSupportLogStore::KTSupportLogStore(const std::string& name, const ns::Date& date, bool isCrashReport, int qos)
    : queueClass_(queueClassForQualityOfService(qos))
{
    // The name goes into a file name: no folder of its own.
    std::string safeName = name;
    std::replace(safeName.begin(), safeName.end(), '/', '-');
    std::string folder = privateFolderParent() + "/" + kPrivateFolderPrefix + "XXXXXX";
    // mkdtemp replaces the six X's in the string itself and creates the folder for this user
    // alone, so folder holds the real name afterwards.
    if (!::mkdtemp(folder.data())) {
        KTLogError("support log: cannot make a private folder in %s: %s", privateFolderParent().c_str(),
                   std::strerror(errno));
        // The path is set even though no archive exists. Additions then do nothing, and collect
        // reports the failure when it cannot open the file.
        path_ = privateFolderParent() + "/" + archiveName(safeName, date, isCrashReport);
        return;
    }
    path_ = folder + "/" + archiveName(safeName, date, isCrashReport);
    archive_ = XarArchive::archiveForWritingAtPath(path_);
    if (!archive_) {
        KTLogError("support log: cannot create %s", path_.c_str());
        ::rmdir(folder.c_str());
    }
}

// Completes the archive but leaves it on disk; removing it is up to KTRemoveSupportArchive.
KTSupportLogStore::~KTSupportLogStore()
{
    close();
}

// A missing text is written as "(null)", while an empty one makes no entry, because addData
// ignores empty data.
void KTSupportLogStore::addText(const std::optional<std::string>& text, const std::string& name)
{
    const std::string bytes = text ? *text : std::string("(null)");
    addData(ns::Data(std::vector<std::uint8_t>(bytes.begin(), bytes.end())), name);
}

void KTSupportLogStore::addData(const ns::Data& data, const std::string& name)
{
    if (data.empty())
        return;
    // Held until the entry is finished, because the archive takes one entry at a time and two
    // threads would mix their bytes.
    std::lock_guard lock(queue_);
    if (archive_ && archive_->isOpen())
        archive_->addData(data, name);
}

void KTSupportLogStore::addPath(const std::string& path)
{
    // Held for the whole tree, so other steps wait until a large folder has been added.
    std::lock_guard lock(queue_);
    if (!archive_ || !archive_->isOpen())
        return;
    archive_->addPathRecursively(
        path,
        [](const std::string& file) {
            const auto slash = file.find_last_of('/');
            const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
            // Leaves out files whose own name starts with a dot. Folders are not asked about, so
            // "logs/.old/a.txt" is still added.
            return !name.starts_with(".");
        },
        &pathBudget_);
}

// Sets what is left from now on, whatever was used before. Entries from addData and addText do not
// count against it.
void KTSupportLogStore::setPathBudget(std::uint64_t bytes)
{
    std::lock_guard lock(queue_);
    pathBudget_ = bytes;
}

void KTSupportLogStore::close()
{
    std::lock_guard lock(queue_);
    if (archive_)
        archive_->closeArchive();
}

// Returns a copy made under the lock, so the caller can keep it while other threads add more.
std::vector<XarFile> KTSupportLogStore::entries() const
{
    std::lock_guard lock(queue_);
    return archive_ ? archive_->entries() : std::vector<XarFile>{};
}

std::vector<ns::Dict> KTSupportLogStore::errors() const
{
    std::lock_guard lock(queue_);
    return archive_ ? archive_->errors() : std::vector<ns::Dict>{};
}

void KTRemoveSupportArchive(const std::string& path)
{
    if (path.empty())
        return;
    ::unlink(path.c_str());
    // Only a folder with the private prefix is touched, never the parent used when mkdtemp failed.
    // rmdir removes an empty folder only, so a file the error handler set aside in it survives.
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.filename().string().starts_with(kPrivateFolderPrefix))
        ::rmdir(folder.c_str());
}
