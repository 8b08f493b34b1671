/*
 * Finds or makes the folder that holds downloaded icon packs and lists, and derives and checks the
 * names used inside it. The folder is looked up and checked again on every call, so the one thing
 * remembered between calls is the override for tests, which a mutex guards. A list address goes
 * through libcurl's URL parser to a host and a path, and the hash of the two joined becomes the
 * file name.
 */
#include "iconmere/remote/icon_pack_cache.h"

#include "base/filesystem.h"
#include "base/utilities.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace {

std::mutex folderMutex;
std::string testFolder;

// Makes (or checks) one folder level of the user's own: a real folder owned
// by the effective user, mode 0700, reached without following a link and
// narrowed through its descriptor.
bool ownFolder(const std::string& path, std::string* error)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = path + ": " + std::strerror(errno);
        return false;
    }
    // O_NOFOLLOW makes a link fail here, with ENOTDIR or ELOOP, so both codes give the same
    // message. The checks below use the descriptor and so apply to the very folder that was
    // opened, even if the path comes to name something else meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int why = errno;
        if (error) *error = path + (why == ELOOP || why == ENOTDIR ? std::string(": not a folder") : ": " + std::string(std::strerror(why)));
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (error) *error = path + ": not a folder";
        ::close(fd);
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        if (error) *error = path + ": owned by another user";
        ::close(fd);
        return false;
    }
    // The mask 07777 takes in the set-id and sticky bits, so 02700 is reset to 0700 just as 0777
    // is.
    if ((st.st_mode & 07777) != 0700) {
        KTLogWarning("Pack cache permissions are invalid.");
        if (::fchmod(fd, 0700) != 0) {
            const int why = errno;
            KTLogWarning("Failed to restore pack cache permissions -- %s", std::strerror(why));
            if (error) *error = path + ": " + std::strerror(why);
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    return true;
}

} // namespace

std::string KTIconPackCacheFolder(std::string* error)
{
    std::string base;
    {
        std::lock_guard lock(folderMutex);
        if (!testFolder.empty()) {
            if (!ownFolder(testFolder, error)) return {};
            return testFolder;
        }
    }
    namespace fs = kestrune::filesystem::v1;
    std::error_code ec;
    base = fs::special_directory_path(fs::search_domain::user, fs::search_directory::caches, true, ec).c_str();
    if (ec || base.empty()) {
        if (error) *error = "no cache folder: " + ec.message();
        return {};
    }
    const std::string velmora = base + "/Velmora";
    const std::string folder = velmora + "/iconmerepack";
    // The parent must come first because mkdir makes one level at a time; if it is refused, the
    // inner folder is not touched.
    if (!ownFolder(velmora, error) || !ownFolder(folder, error)) return {};
    return folder;
}

bool KTSetIconPackCacheFolderForTesting(std::string folder)
{
    if (::getuid() != ::geteuid()) return false;
    std::lock_guard lock(folderMutex);
    testFolder = std::move(folder);
    return true;
}

std::uint64_t KTFNV1a64(std::string_view bytes)
{
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    // The byte must be unsigned: a signed 0xC3 would widen to 0xFFFFFFFFFFFFFFC3 and flip the
    // upper bits of the hash as well.
    for (unsigned char byte : bytes) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

// Any output may be null when the caller does not want that part. A missing scheme already fails
// the parse, while a path that cannot be read becomes "" and is no failure.
bool KTURLHostAndPath(const std::string& url, std::string* scheme, std::string* host, std::string* path)
{
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
    auto part = [&](CURLUPart which, std::string* out) {
        char* text = nullptr;
        if (curl_url_get(handle.get(), which, &text, 0) != CURLUE_OK || !text) return false;
        if (out) *out = text;
        curl_free(text);
        return true;
    };
    std::string h;
    if (!part(CURLUPART_HOST, &h) || h.empty()) return false;
    if (host) *host = h;
    if (scheme && !part(CURLUPART_SCHEME, scheme)) return false;
    if (path && !part(CURLUPART_PATH, path)) *path = "";
    return true;
}

std::string KTIconPackListCacheFileName(const std::string& url)
{
    std::string host, path;
    if (!KTURLHostAndPath(url, nullptr, &host, &path)) return {};
    // A 64-bit value needs at most 16 hexadecimal digits, so 32 bytes hold them and the NUL.
    char name[32];
    std::snprintf(name, sizeof name, "%" PRIX64, KTFNV1a64(host + path));
    return std::string(name) + ".plist";
}

bool KTIconPackNameIsPlain(std::string_view name)
{
    return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}
