// Internal to platform/security: walking a bundle folder without following
// links, shared by signing and verification.
#pragma once

#include "platform/security/code_signature.h"

#include <string>
#include <string_view>
#include <vector>

namespace security {

// The deepest folder nesting walked below a bundle: deeper trees are refused
// rather than exhausting descriptors or the stack.
inline constexpr int kMaxTreeDepth = 128;

// Largest manifest read (bytes).
inline constexpr std::size_t kMaxManifestSize = 64u << 20;

// Not empty, not absolute, no empty, "." or ".." component, no trailing "/".
bool isCleanRelativePath(std::string_view path);

std::vector<std::string> splitPath(std::string_view path);
std::string joinPath(std::string_view folder, std::string_view name); // "" + name = name

struct TreeIssue {
    SignatureStatus status;
    std::string reason;
};

// What a walk reports, item by item, with paths relative to the bundle.
class TreeVisitor {
public:
    virtual ~TreeVisitor() = default;
    // Each returns an issue to stop the walk.
    virtual std::optional<TreeIssue> folder(const std::string& path) = 0;
    virtual std::optional<TreeIssue> file(const std::string& path, const Digest256& digest) = 0;
    virtual std::optional<TreeIssue> link(const std::string& path, const std::string& target) = 0;
};

// Walks everything below the folder dirFd, which is the bundle's folder at
// path relativeFolder ("" for the bundle itself). bundleFd is the bundle's
// folder, used to resolve link targets. The two signature files are left
// out. Regular files are digested through their own descriptors; folders are
// reported before what they hold; names in byte order.
std::optional<TreeIssue> walkTree(int bundleFd, int dirFd, const std::string& relativeFolder, TreeVisitor& visitor,
                                  int depth = 0);

// The SHA-256 of the regular file name in dirFd (opened without following a
// link; anything but a regular file is an issue).
std::optional<TreeIssue> digestRegularFile(int dirFd, const std::string& name, const std::string& relativePath,
                                           Digest256& digest);

// True when the link at linkPath (relative to the bundle) with target text
// target resolves, following further links inside the bundle, to a place
// inside the bundle (or to nothing that could ever be reached).
bool linkStaysInside(int bundleFd, const std::string& linkPath, const std::string& target);

// The link target text of name in dirFd, nullopt (errno kept) on failure.
std::optional<std::string> readLinkAt(int dirFd, const std::string& name);

// Opens a folder below dirFd by its relative path, refusing links at every
// step. -1 and errno on failure.
int openFolderNoFollow(int dirFd, std::string_view relativePath);

} // namespace security
