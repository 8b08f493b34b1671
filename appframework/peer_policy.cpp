/*
 * Decides whether a connected process may be served, and whether a path is the installed bundle
 * and owned by root throughout. The peer check looks at identity, program and administrator rights
 * in that order and stops at the first that fails. The bundle check resolves both paths, compares
 * them, then examines the folders above the bundle and walks the items in it by folder
 * descriptors. Path checks report through an optional reason string, filled in on failure. File
 * URLs are parsed separately, without touching the disk.
 */
#include "appframework/peer_policy.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "appframework/install_file_operations.h"
#include "base/text_utils.h"
#include "platform/security/authorization.h"

namespace {

std::string canonicalPath(const std::string& path)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        return {};
    }
    std::string out(resolved);
    std::free(resolved);
    return out;
}

// Mode 0755 passes and 0775 does not. A folder with mode 1777 passes when stickyAllowed is set,
// because the sticky bit keeps users from renaming or deleting entries that belong to others.
bool safeMode(const struct stat& st, bool stickyAllowed)
{
    if (st.st_uid != 0) {
        return false;
    }
    if (S_ISLNK(st.st_mode)) {
        return true; // a link's own mode means nothing
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
        return true;
    }
    return stickyAllowed && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

bool treeIsRootOwned(int dirFd, const std::string& path, int depth, std::string* reason)
{
    if (depth > KT::install_fs::kMaxTreeDepth) {
        if (reason) *reason = "too deep: " + path;
        return false;
    }
    std::vector<std::string> names;
    if (KT::install_fs::listFolder(dirFd, names) != 0) {
        if (reason) *reason = "cannot list " + path;
        return false;
    }
    for (const auto& name : names) {
        struct stat st {};
        const std::string child = path + "/" + name;
        // Links are not followed, so a link inside the tree is judged by its own owner and its
        // target is not visited.
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !safeMode(st, false)) {
            if (reason) *reason = "not root's alone: " + child;
            return false;
        }
        if (S_ISDIR(st.st_mode)) {
            // Opened relative to the parent's descriptor and without following links, so a name
            // that became a link after fstatat fails here instead of leading out of the tree.
            const int childFd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (childFd < 0) {
                if (reason) *reason = "cannot open " + child;
                return false;
            }
            const bool ok = treeIsRootOwned(childFd, child, depth + 1, reason);
            ::close(childFd);
            if (!ok) return false;
        }
    }
    return true;
}

} // namespace

KTPeerDecision KTCheckPeer(const KTHelperPeerPolicy& policy, const std::optional<ipc::PeerCredentials>& peer)
{
    if (!peer || peer->pid <= 0 || peer->executablePath.empty() || !peer->isSameProcess()) {
        return KTPeerDecision::unknownPeer;
    }
    const auto& allowed = policy.allowedExecutables;
    if (std::find(allowed.begin(), allowed.end(), peer->executablePath) == allowed.end()) {
        return KTPeerDecision::programNotAllowed;
    }
    // The start time goes along with the pid, since a pid alone can pass to a new process.
    const bool admin = policy.isAdministrator
                           ? policy.isAdministrator(*peer)
                           : security::isAdministrator(security::PeerIdentity{peer->pid, peer->startTime, peer->uid,
                                                                              peer->gid});
    return admin ? KTPeerDecision::allowed : KTPeerDecision::notAdministrator;
}

const char* KTPeerDecisionText(KTPeerDecision decision)
{
    switch (decision) {
    case KTPeerDecision::allowed:
        return "allowed";
    case KTPeerDecision::unknownPeer:
        return "the peer process is unknown or gone";
    case KTPeerDecision::programNotAllowed:
        return "the peer is not an allowed program";
    case KTPeerDecision::notAdministrator:
        return "the peer is not an administrator";
    }
    return "refused";
}

std::optional<std::string> KTPathFromFileURLString(const std::string& url)
{
    static constexpr std::string_view scheme = "file://";
    if (url.size() <= scheme.size() || url.compare(0, scheme.size(), scheme) != 0) {
        return std::nullopt;
    }
    std::string rest = url.substr(scheme.size());
    // A host that merely begins with this word loses nine characters and fails the next check:
    // "localhostile/x" becomes "ile/x", with no leading slash.
    if (rest.compare(0, 9, "localhost") == 0) {
        rest.erase(0, 9);
    }
    if (rest.empty() || rest.front() != '/') {
        return std::nullopt; // another host, or no path
    }
    // Checked before decoding, so a query or fragment is refused while an escaped "%3F" still
    // gives a question mark in the path.
    if (rest.find_first_of("?#") != std::string::npos) {
        return std::nullopt;
    }
    std::string path;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        if (rest[i] != '%') {
            path.push_back(rest[i]);
            continue;
        }
        // Both digits must lie inside the string: in "/a%2" the percent sign is at 2, and 2 + 2
        // reaches the size 4. In "/a%20b" the digits give 2 * 16 + 0 = 32, a space.
        if (i + 2 >= rest.size() || KT::hex_digit_value(rest[i + 1]) < 0 || KT::hex_digit_value(rest[i + 2]) < 0) {
            return std::nullopt;
        }
        const char c = static_cast<char>(KT::hex_digit_value(rest[i + 1]) * 16 + KT::hex_digit_value(rest[i + 2]));
        if (c == '\0') {
            return std::nullopt;
        }
        path.push_back(c);
        i += 2;
    }
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    return path;
}

bool KTIsRootOwnedPath(const std::string& path, bool tree, std::string* reason)
{
    const std::string resolved = canonicalPath(path);
    if (resolved.empty()) {
        if (reason) *reason = "no such item: " + path;
        return false;
    }
    // Every folder from "/" down, then the item itself.
    for (std::size_t slash = 0; slash != std::string::npos; slash = resolved.find('/', slash + 1)) {
        // For "/opt/app" the slashes at 0 and 4 give "/" and "/opt"; the item itself is left to
        // the stricter check below, where a sticky folder open to other writers does not pass.
        const std::string prefix = slash == 0 ? "/" : resolved.substr(0, slash);
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0 || !safeMode(st, true)) {
            if (reason) *reason = "not root's alone: " + prefix;
            return false;
        }
    }
    struct stat st {};
    if (::lstat(resolved.c_str(), &st) != 0 || !safeMode(st, false)) {
        if (reason) *reason = "not root's alone: " + resolved;
        return false;
    }
    if (!tree || !S_ISDIR(st.st_mode)) {
        return true;
    }
    const int fd = ::open(resolved.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (reason) *reason = "cannot open " + resolved;
        return false;
    }
    const bool ok = treeIsRootOwned(fd, resolved, 0, reason);
    ::close(fd);
    return ok;
}

bool KTIsInstalledBundle(const std::string& path, const std::string& installedBundlePath, std::string* reason,
                         std::string* resolvedPath)
{
    const std::string installed = canonicalPath(installedBundlePath);
    // The empty test is needed because canonicalPath answers an empty string for a missing path:
    // two missing paths would otherwise compare equal.
    if (installed.empty() || canonicalPath(path) != installed) {
        if (reason) *reason = "not the installed application bundle: " + path;
        return false;
    }
    if (!KTIsRootOwnedPath(installed, true, reason)) {
        return false;
    }
    if (resolvedPath) *resolvedPath = installed;
    return true;
}
