// QNEngine: the daemon's space-reclaiming worker. It removes the items a
// client picked (leaving a symbolic link to the kept copy where a removed
// item was a duplicate), thins universal Mach-O binaries to one
// architecture family, and returns unused blocks to the device (FITRIM on
// a mounted file system, BLKDISCARD on a whole device), optionally copying
// every item into an archive folder before it is changed.
//
//   QNClient client{uid, gid, [uid, gid](const std::function<void()>& work) {
//       VLWithFileCredentials(uid, gid, work);
//   }};
//   QNEngine::removeFiles(request, client, [](const ns::Dict* report) {
//       if (!report) return finished(), false;
//       show(*report);            // {"max", "current", "fspath"}, then {"archived", "fspath", "itemError"}
//       return userAskedToStop(); // true stops the run at the next check
//   });
//
// A run works on one background thread and hands every report to the
// main run loop, in order: per item a start report and a done report, an
// empty dictionary now and then during an archive copy (only the answer
// matters), an error report ("error" "failed", "info" "ARGUMENT" or
// "ARCHIVE") where the run cannot go on, and a null report at the end.
//
// Every file is reached as the client: with the client's file credentials
// (QNClient::runAs), folder by folder from "/" through descriptors opened
// without following a symbolic link. An item is removed only when it is the
// client's own and its device, inode, size and modification time are still
// those the client saw (the request's "identities"); it is first renamed
// aside in its folder, checked again there and only then removed, so an
// item swapped in between listing and removal is left alone. An item whose
// archive copy was asked for and failed is never changed.
//
// A duplicate that "duplicateAliases" maps to its master is replaced by a
// symbolic link to the master, never just removed: the master is opened as
// the client and must still be what the client saw ("masterIdentities"),
// outside any Trash folder, and byte for byte the duplicate's equal. The
// link is made under a new name beside the duplicate and exchanged with it
// (RENAME_EXCHANGE), so the duplicate's path always names the duplicate or
// the link; the item the exchange took out is checked once more and
// removed, or exchanged back when it is not the one the client saw. A link
// that cannot be made leaves the duplicate where it was.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

// Who a run works for, and how to do file work with that user's rights.
struct QNClient {
    uid_t uid = 0;
    gid_t gid = 0;
    std::function<void(const std::function<void()>&)> runAs;
};

// What the client saw of an item when it listed it.
struct QNItemIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime = 0;                  // seconds since 1970
    std::optional<std::int64_t> mtimeNanoseconds; // compared when given
};

// Keys of a request's "plist" and of the reports.
inline constexpr char qn_files_key[] = "files";
inline constexpr char qn_aliases_key[] = "duplicateAliases";
inline constexpr char qn_identities_key[] = "identities";
inline constexpr char qn_master_identities_key[] = "masterIdentities";
inline constexpr char qn_archive_marker[] = ".com.kestrunelabs.Velmora.archive";
// "trimArch" value that asks for the blocks of file systems and devices to be
// returned instead of binaries to be thinned.
inline constexpr char qn_trim_blocks[] = "blocks";

// Error numbers of the thinning.
inline constexpr int qn_nothing_to_thin = ENOENT;
inline constexpr int qn_not_universal = ENOEXEC;  // no fat header, or more than 8 slices
inline constexpr int qn_family_missing = ENODATA; // the kept family is not in the file
// The error number of a run stopped during an archive copy.
inline constexpr int qn_aborted = 10001;
// The error number of a duplicate whose bytes are not its master's.
inline constexpr int qn_not_a_copy = EBADMSG;

class QNEngine {
public:
    // The callback: a report, or null at the end; true asks the run to stop.
    // Always called on the main run loop, except for the ARGUMENT error and
    // the null after it, which come at once on the caller's thread.
    using Progress = std::function<bool(const ns::Dict*)>;
    // The work on one item: 0 or an error number, and keys for the done report.
    using Operation = std::function<int(const std::string& path, ns::Dict& done)>;

    // Unpacks "plist" ("files", "duplicateAliases", "identities") and
    // "archivePath".
    static void removeFiles(const ns::Dict& params, const QNClient& client, Progress progress);
    // masterIdentities: per duplicate of aliases, its master as the client
    // saw it.
    static void removeFiles(const std::vector<std::string>& paths, const std::map<std::string, std::string>& aliases,
                            const std::map<std::string, QNItemIdentity>& identities,
                            const std::map<std::string, QNItemIdentity>& masterIdentities,
                            const std::optional<std::string>& archivePath, const QNClient& client, Progress progress);
    // "plist" ("files"), "trimArch" ("ppc", "i386"), "trimVariant" ("64",
    // "32" or none), "archivePath". "trimArch" "blocks" is answered by the
    // caller (it needs the disk table): see trimBlocks.
    static void trimUniversalBinaries(const ns::Dict& params, const QNClient& client, Progress progress);
    static void slimBinaries(const std::vector<std::string>& paths, std::uint32_t arch,
                             const std::optional<std::string>& archivePath, const QNClient& client, Progress progress);
    // The item loop with any operation (archiving as the client).
    static void runItems(const std::vector<std::string>& paths, const std::optional<std::string>& archivePath,
                         const QNClient& client, Operation operation, Progress progress);
    // Sends the ARGUMENT error and the end at once.
    static void refuse(const Progress& progress);

    // The architecture word of "trimArch" and "trimVariant"; nullopt for a
    // word that is refused.
    static std::optional<std::uint32_t> archWord(const std::string& trimArch, const std::string& trimVariant);
    // The paths of a request's "plist"; nullopt when it is missing, does not
    // parse or holds no "files".
    static std::optional<ns::Dict> unpackPlist(const ns::Dict& params);
};

// Removes one item as the client (see above): 0, or the error number (EPERM:
// another user's item; ESTALE: not the item the client saw; EINVAL: no
// identity or a path that is not absolute and plain).
int qn_remove_item(const std::string& path, const QNItemIdentity* identity, uid_t uid);

// Replaces the duplicate at path by a symbolic link to master, as the
// client (see above): 0, or the error number, the duplicate left in place
// (EINVAL: an identity missing, a path that is not absolute and plain, a
// duplicate that is not a regular file, a master in a Trash folder; EPERM:
// another user's duplicate; ESTALE: the duplicate or the master is not what
// the client saw; qn_not_a_copy: their bytes differ; the errno of a link or
// exchange that failed).
int qn_replace_with_link(const std::string& path, const QNItemIdentity* identity, const std::string& master,
                         const QNItemIdentity* masterIdentity, uid_t uid);

// Thins one universal binary in place, keeping family 1 (Intel) or 2
// (PowerPC) and the width 0 (both), 15 (32-bit) or 32 (64-bit); 0 or an
// error number. The file is reached through its folder without following
// a link, and its replacement is written beside it under a new name made
// exclusively.
int qn_thin_universal_binary(const std::string& path, int family, int width);

// Archives one item under the archive folder (descriptor), mirroring its
// absolute path; 0 or an error number (qn_aborted when stop() said so).
int qn_archive_item(int archiveFd, const std::string& path, const std::function<bool()>& stop);

// Returns the unused blocks of the file system mounted at the folder (opened
// as the caller, without following links) to its device; the bytes trimmed.
int qn_trim_file_system(const std::string& mountPoint, std::uint64_t* trimmed);
// Discards every block of an unmounted block device, through the drive
// tools' exclusive open; the bytes discarded.
int qn_discard_device(const std::string& devicePath, std::uint64_t* discarded);
