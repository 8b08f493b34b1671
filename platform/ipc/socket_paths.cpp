/*
 * Turns a service name into a socket path by choosing a folder, then joining folder, name and
 * suffix. The folder is looked up afresh on each call: the override stored by the setter wins,
 * then the environment, then the domain's own folder. The stored override is shared by the whole
 * process behind one mutex, and both overrides count only while real and effective ids match.
 */
#include "platform/ipc/socket_paths.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#ifndef VELMORA_HELPER_SOCKET_FOLDER
// Expanded only where it is used, inside namespace ipc, so the unqualified constant resolves
// there.
#define VELMORA_HELPER_SOCKET_FOLDER kSystemSocketFolder
#endif

namespace ipc {

namespace {

bool sameIds() { return ::getuid() == ::geteuid() && ::getgid() == ::getegid(); }

std::mutex& overrideMutex()
{
    static std::mutex m;
    return m;
}

std::optional<std::string>& setterOverride()
{
    static std::optional<std::string> folder;
    return folder;
}

// Keeps a lone "/" as it is; "/tmp/x//" becomes "/tmp/x".
std::string withoutTrailingSlashes(std::string folder)
{
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    return folder;
}

} // namespace

std::size_t maxSocketPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

bool setSocketFolderOverride(std::optional<std::string> folder)
{
    if (!sameIds()) return false;
    std::lock_guard lock(overrideMutex());
    setterOverride() = std::move(folder);
    return true;
}

std::optional<std::string> socketFolderOverride()
{
    if (!sameIds()) return std::nullopt;
    {
        // Held while the string is copied out, since a setter on another thread may replace it.
        std::lock_guard lock(overrideMutex());
        if (setterOverride()) return withoutTrailingSlashes(*setterOverride());
    }
    const char* env = std::getenv(kSocketFolderOverrideVariable);
    // A variable set to nothing counts as unset.
    if (env && *env) return withoutTrailingSlashes(env);
    return std::nullopt;
}

std::string socketFolder(Domain domain)
{
    if (auto folder = socketFolderOverride()) return *folder;
    if (domain == Domain::System) return VELMORA_HELPER_SOCKET_FOLDER;
    // The environment of a process whose ids differ is its caller's to
    // choose: such a process takes the real user's own folder. A relative
    // runtime folder would make the socket's place depend on the working
    // directory; the XDG rules say to ignore it.
    const char* runtime = sameIds() ? std::getenv("XDG_RUNTIME_DIR") : nullptr;
    if (runtime && runtime[0] == '/') return withoutTrailingSlashes(runtime) + "/velmora";
    return "/run/user/" + std::to_string(::getuid()) + "/velmora";
}

bool isValidServiceName(std::string_view name)
{
    if (name.empty() || name == "." || name == "..") return false;
    // A '/' would lead into another folder, and a NUL would cut the path short as a C string.
    return name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::optional<std::string> socketPathForService(std::string_view name, Domain domain, std::string_view suffix,
                                                ns::Error* error)
{
    if (!isValidServiceName(name) || suffix.find('/') != std::string_view::npos) {
        ns::fail(error, ns::Error::posix(EINVAL));
        return std::nullopt;
    }
    std::string path = socketFolder(domain);
    path += '/';
    path += name;
    path += suffix;
    // On Linux sun_path has 108 bytes, so 107 are usable: "/run/velmora/" and ".sock" take 18,
    // leaving 89 for the name.
    if (path.size() > maxSocketPathLength()) {
        ns::fail(error, ns::Error::posix(ENAMETOOLONG, {{ns::NSFilePathErrorKey, path}}));
        return std::nullopt;
    }
    return path;
}

} // namespace ipc
