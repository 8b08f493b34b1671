// Moving an item to a user's Trash (the freedesktop.org Trash): an
// uninstalled application bundle to the Trash of the user at the console,
// or, in the application itself, the copy an install replaces and the
// install disk's image file. Folders and regular files are moved; anything
// else stays.
//
// Which Trash:
// - the bundle on the volume of the user's home: the home Trash,
//   <home>/.local/share/Trash (files/ and info/);
// - the bundle on another volume, not the root file system:
//   <volume root>/.Trash-<uid> (files/ and info/);
// - the bundle on the root file system while the home is elsewhere: none,
//   the bundle stays.
// A name that is taken in the Trash becomes "<name> <h.mm.ss AM>.<ext>"
// with the time of the move (Velmora.app -> "Velmora 3.07.09 PM.app"); when
// that is taken too, the bundle stays. An entry in info/ (<name>.trashinfo)
// records the original path and the time, so that a file manager can put
// the bundle back.
//
// The helper runs as root and the Trash lies in a tree the user controls,
// so every step works through descriptors opened without following links
// (openat with O_NOFOLLOW from the home or the volume root): a folder made
// for the Trash is created with mkdirat, opened, and only then given to the
// user (fchown on the descriptor, mode 0700). The move is one renameat2 with
// RENAME_NOREPLACE, so it never replaces what the user put there, and it is
// a rename only: nothing is copied across volumes. Once moved, the
// bundle's items are given to the user (through descriptors, links not
// followed, a file with another hard link left alone), so that emptying the
// Trash can remove them.
//
// Nothing here is reported to the requester: a Trash that cannot be used
// leaves the bundle where it is. The outcome is returned for logs and tests.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

struct KTConsoleUser {
    uid_t uid = 0;
    gid_t gid = 0;
    // The home folder from the account database; empty when unknown.
    std::string home;
};

// The user of logind's active session on seat0 (loginctl, an argument
// vector); nullopt when there is none or logind does not answer.
std::optional<uid_t> KTConsoleUserID();
// The account of uid (getpwuid_r); nullopt when there is none.
std::optional<KTConsoleUser> KTAccountForUser(uid_t uid);

// "3.07.09 PM": a time as Trash names carry it, with dots where a clock has
// colons (a file manager shows no colon in a name), in local time.
std::string KTTrashTimeText(std::chrono::system_clock::time_point when);
// The text of a .trashinfo entry: the original path percent-encoded (every
// byte but unreserved ones and "/") and the deletion date in local time.
std::string KTTrashInfoText(const std::string& originalPath, std::chrono::system_clock::time_point now);

// "<stem> <h.mm.ss AM|PM>.<extension>" (no extension: "<name> <time>"), the
// time taken in local time.
std::string KTTrashCollisionName(const std::string& name, std::chrono::system_clock::time_point when);

enum class KTTrashOutcome {
    moved,
    noTrash,       // the root file system while the home is elsewhere, or no volume
    trashUnusable, // a folder of the Trash could not be made or is a link
    nameTaken,     // the name and the name with the time are both taken
    moveFailed,
};

struct KTTrashResult {
    KTTrashOutcome outcome = KTTrashOutcome::noTrash;
    std::string destination; // where the bundle went (moved)
};

// Moves bundlePath (a folder or a regular file) into user's Trash as
// described above. now gives the time
// for the collision name and the .trashinfo entry.
KTTrashResult KTMoveToTrash(const std::string& bundlePath, const KTConsoleUser& user,
                            std::chrono::system_clock::time_point now);
