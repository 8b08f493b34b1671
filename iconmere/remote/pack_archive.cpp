/*
 * Unpacks one zip archive into a temporary folder beside the installed packs and swaps the result
 * in by rename, which works because both places lie in the same cache folder. The caller's thread
 * opens the archive and the temporary folder, then hands both descriptors to a worker and waits
 * for it. The worker checks each entry's path, type and declared size before writing it, and
 * counts the real bytes as they come out. A failure at any step leaves a reason, and the temporary
 * folder is removed whatever the outcome.
 */
#include "iconmere/remote/pack_archive.h"

#include "iconmere/remote/icon_pack_cache.h"

#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

namespace {

// Folder metadata that macOS archivers add beside the real content
// ("__MACOSX/…" AppleDouble files): never written.
constexpr std::string_view kAppleDoubleFolder = "__MACOSX";

std::string componentError(const std::string& entryPath, const char* why)
{
    return "refused archive entry \"" + entryPath + "\": " + why;
}

// Whether an entry's path lies inside the top folder `name`, with no empty,
// "." or ".." component and no leading "/". *skip is set for the metadata
// folder of macOS archivers.
bool entryPathIsInside(std::string_view path, const std::string& name, bool* skip)
{
    *skip = false;
    if (path.empty() || path.front() == '/') return false;
    // Folder entries end in "/", as in "Retro/Icons/", and that slash would otherwise leave an
    // empty last component. Just one is dropped, so "Retro//" still fails.
    if (path.back() == '/') path.remove_suffix(1);
    std::size_t at = 0;
    bool first = true;
    while (at <= path.size()) {
        const std::size_t slash = path.find('/', at);
        const std::string_view component = path.substr(at, slash == std::string_view::npos ? path.npos : slash - at);
        if (component.empty() || component == "." || component == "..") return false;
        if (first) {
            // The rest of the path is not looked at, since the caller writes nothing for a skipped
            // entry.
            if (component == kAppleDoubleFolder) {
                *skip = true;
                return true;
            }
            if (component != name) return false;
            first = false;
        }
        if (slash == std::string_view::npos) break;
        at = slash + 1;
    }
    return true;
}

struct ReadCloser {
    void operator()(archive* a) const { archive_read_free(a); }
};
struct WriteCloser {
    void operator()(archive* a) const { archive_write_free(a); }
};

// Runs on a thread of its own: its working folder is the new folder only.
bool extractInto(int archiveFd, int targetFd, const std::string& name, const KTPackArchiveLimits& limits,
                 std::string* error)
{
    // The working folder normally belongs to the whole process. CLONE_FS gives this thread its
    // own, so fchdir does not move the other threads, and the relative entry paths below resolve
    // inside the target.
    if (::unshare(CLONE_FS) != 0 || ::fchdir(targetFd) != 0) {
        *error = std::string("cannot enter the extraction folder: ") + std::strerror(errno);
        return false;
    }
    std::unique_ptr<archive, ReadCloser> reader(archive_read_new());
    std::unique_ptr<archive, WriteCloser> writer(archive_write_disk_new());
    if (!reader || !writer) {
        *error = "out of memory";
        return false;
    }
    archive_read_support_format_zip(reader.get());
    // NO_OVERWRITE keeps a repeated entry from replacing a file already written.
    // ARCHIVE_EXTRACT_PERM is left out, so the umask still applies to the modes set below.
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_fd(reader.get(), archiveFd, 64 * 1024) != ARCHIVE_OK) {
        *error = std::string("not a PKZip archive: ") + archive_error_string(reader.get());
        return false;
    }
    std::uint64_t entries = 0;
    std::uint64_t bytes = 0;
    archive_entry* entry = nullptr;
    for (;;) {
        const int status = archive_read_next_header(reader.get(), &entry);
        if (status == ARCHIVE_EOF) break;
        // A mere warning from libarchive counts as damage too, because anything but ARCHIVE_OK
        // ends the extraction.
        if (status != ARCHIVE_OK) {
            *error = std::string("damaged archive: ") + (archive_error_string(reader.get()) ?: "unknown error");
            return false;
        }
        if (++entries > limits.maxEntries) {
            *error = "more than " + std::to_string(limits.maxEntries) + " entries";
            return false;
        }
        const char* rawPath = archive_entry_pathname(entry);
        // libarchive can return null for a path; it becomes "", which entryPathIsInside refuses.
        const std::string path = rawPath ? rawPath : "";
        bool skip = false;
        if (!entryPathIsInside(path, name, &skip)) {
            *error = componentError(path, ("not inside the folder \"" + name + "\"").c_str());
            return false;
        }
        const mode_t type = archive_entry_filetype(entry);
        if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(entry) || archive_entry_symlink(entry)) {
            *error = componentError(path, "neither a plain file nor a folder");
            return false;
        }
        if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
            // The declared size is compared with what is left of the limit, so an oversized entry
            // fails before it is written. With 67108864 allowed and 60000000 used, 7108864 remain.
            // The min keeps the unsigned subtraction from wrapping below zero.
            if (static_cast<std::uint64_t>(archive_entry_size(entry)) > limits.maxBytes - std::min(bytes, limits.maxBytes)) {
                *error = "expands to more than " + std::to_string(limits.maxBytes) + " bytes";
                return false;
            }
        }
        // Skipped entries have already counted towards maxEntries. Their data is left unread, and
        // the next header call passes over it.
        if (skip) continue;
        // Fixed modes drop whatever the archive recorded, set-id bits included; a umask of 077
        // would turn 0755 into 0700.
        archive_entry_set_perm(entry, type == AE_IFDIR ? 0755 : 0644);
        archive_entry_set_uid(entry, ::geteuid());
        archive_entry_set_gid(entry, ::getegid());
        if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
            *error = componentError(path, archive_error_string(writer.get()) ?: "cannot be written");
            return false;
        }
        if (type == AE_IFREG) {
            const void* block = nullptr;
            size_t size = 0;
            la_int64_t offset = 0;
            for (;;) {
                const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK) {
                    *error = componentError(path, archive_error_string(reader.get()) ?: "damaged data");
                    return false;
                }
                // The declared size may be absent or wrong, so the bytes really unpacked are
                // counted as well, and checked before the block is written.
                bytes += size;
                if (bytes > limits.maxBytes) {
                    *error = "expands to more than " + std::to_string(limits.maxBytes) + " bytes";
                    return false;
                }
                if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
                    *error = componentError(path, archive_error_string(writer.get()) ?: "cannot be written");
                    return false;
                }
            }
        }
        if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
            *error = componentError(path, archive_error_string(writer.get()) ?: "cannot be written");
            return false;
        }
    }
    // The close has to be checked as well, since libarchive puts off some work on folders, such as
    // their final modes, until then.
    if (archive_write_close(writer.get()) != ARCHIVE_OK) {
        *error = archive_error_string(writer.get()) ?: "cannot be written";
        return false;
    }
    return true;
}

} // namespace

std::string KTExtractPackArchive(const std::string& archivePath, const std::string& cacheFolder,
                                 const std::string& name, std::string* error, const KTPackArchiveLimits& limits)
{
    std::string why;
    auto fail = [&](std::string reason) {
        if (error) *error = archivePath + ": " + reason;
        return std::string();
    };
    // This check must come first, as the name is joined to paths below. Because it refuses a
    // leading ".", a pack can collide neither with ".previous" nor with an ".extract-" folder.
    if (!KTIconPackNameIsPlain(name)) return fail("\"" + name + "\" is not a plain pack name");
    const int archiveFd = ::open(archivePath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (archiveFd < 0) return fail(std::strerror(errno));
    struct stat st {};
    if (::fstat(archiveFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(archiveFd);
        return fail("not a plain file");
    }
    // mkdtemp writes the final name over the X's in this string, so the later paths are built from
    // it afterwards.
    std::string temporary = cacheFolder + "/.extract-XXXXXX";
    if (!::mkdtemp(temporary.data())) {
        ::close(archiveFd);
        return fail(std::string("cannot make a folder in the cache: ") + std::strerror(errno));
    }
    const int targetFd = ::open(temporary.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    bool extracted = false;
    if (targetFd >= 0) {
        // The references captured here stay valid because the join follows at once; it also makes
        // extracted and why readable without a lock.
        std::thread worker([&] { extracted = extractInto(archiveFd, targetFd, name, limits, &why); });
        worker.join();
        ::close(targetFd);
    } else {
        why = std::strerror(errno);
    }
    ::close(archiveFd);

    std::error_code ec;
    const std::string folder = cacheFolder + "/" + name;
    const std::string fresh = temporary + "/" + name;
    if (extracted) {
        struct stat top {};
        // Extraction can succeed without producing the folder: the archive may be empty, hold
        // nothing but "__MACOSX", or have a plain file called "Retro" at the top.
        if (::lstat(fresh.c_str(), &top) != 0 || !S_ISDIR(top.st_mode)) {
            extracted = false;
            why = "no folder \"" + name + "\" at the top";
        }
    }
    if (extracted) {
        // An older copy goes into the temporary folder and away with it.
        const std::string previous = temporary + "/.previous";
        // rename does not replace a folder that has content, so the older copy has to move away
        // first. ENOENT just means there was none.
        const bool hadPrevious = ::rename(folder.c_str(), previous.c_str()) == 0;
        if (!hadPrevious && errno != ENOENT) {
            extracted = false;
            why = "cannot move the previous copy aside: " + std::string(std::strerror(errno));
        } else if (::rename(fresh.c_str(), folder.c_str()) != 0) {
            extracted = false;
            why = "cannot move the pack into place: " + std::string(std::strerror(errno));
            // The previous copy goes back where it was.
            if (hadPrevious) ::rename(previous.c_str(), folder.c_str());
        }
    }
    // On success this deletes the older copy, on failure the partial extraction. An error here is
    // ignored and does not change the result.
    std::filesystem::remove_all(temporary, ec);
    if (!extracted) return fail(why);
    return folder;
}
