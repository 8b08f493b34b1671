// Whom a root service (the privileged helper, velmorad) serves, and which
// bundle the privileged helper acts for.
//
// A request is served only when its peer (as the kernel reported it when
// the peer connected: SO_PEERCRED and /proc/<pid>/exe) is still the same
// process, runs one of the allowed programs (the installed main
// application), and is an administrator (platform/security: root, polkit
// where it runs, else an administrator group). The envelope's tag is a
// checksum, not an identity: it is checked as well, but it decides nothing
// about who asks.
//
// The allowed programs are a hint, not a boundary: a process of the same
// user can run an allowed program with a preloaded library, or hand it a
// socket it opened, and so speak through it. What a service grants rests
// on the uid and the administrator decision alone; everything it does must
// be safe for any local process that reaches its socket.
//
// The bundle a request names must be the installed application bundle: the
// same folder once links are resolved, every folder on its path owned by
// root and writable by nobody else (a sticky folder such as /tmp may be
// writable by all), and every item inside owned by root and writable by
// nobody else, so that no one but root can change what the helper verified
// before it acts on it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/ipc/peer_credentials.h"

struct KTHelperPeerPolicy {
    std::vector<std::string> allowedExecutables;
    // Empty: security::isAdministrator.
    std::function<bool(const ipc::PeerCredentials&)> isAdministrator;
};

enum class KTPeerDecision {
    allowed,
    unknownPeer,       // no credentials, or the process is gone
    programNotAllowed, // another executable
    notAdministrator,
};

KTPeerDecision KTCheckPeer(const KTHelperPeerPolicy& policy, const std::optional<ipc::PeerCredentials>& peer);
const char* KTPeerDecisionText(KTPeerDecision decision);

// The path of a "file://" URL string (host empty or "localhost", percent
// escapes decoded, a trailing "/" dropped); nullopt for anything else, for a
// relative path, and for a path holding a NUL.
std::optional<std::string> KTPathFromFileURLString(const std::string& url);

// True when path is the installed bundle as described above; otherwise
// false with the reason. resolvedPath receives the installed bundle's own
// path (links resolved): the one to act on, never the caller's path, whose
// links may lie in a place a user can change after the check.
bool KTIsInstalledBundle(const std::string& path, const std::string& installedBundlePath, std::string* reason,
                         std::string* resolvedPath = nullptr);

// True when path and every folder above it belong to root and are writable
// by nobody else (sticky folders above excepted); with tree, every item
// below it too (links are not followed).
bool KTIsRootOwnedPath(const std::string& path, bool tree, std::string* reason);
