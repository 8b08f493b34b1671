// KT::FSBackupStore, the store of type "file": a mirror of a backup set's
// source roots inside one target folder.
//
//     auto store = KT::FSBackupStore::create(KT::BackupLocation(u8"/media/b/Copy"), KT::backup::Store::exact);
//     KT::backup::State state{root, options, progress};
//     store->syncItem(root, "", state);                  // the root folder
//     store->syncItem(file, "docs/a.txt", state);        // each item of the walk
//     store->postSyncItem(folder, "docs", state);        // each folder after its content
//     store->removeItem(gone, "old.txt", state);         // a source item that vanished
//     store->finishSource(root, state);                  // clean-up, reverse sync, marker
//
// Per item the store decides whether the target copy is current (same
// modification time and size, not sharing its inode with a name the source
// does not share), writes data and metadata, makes folders, special files and
// hard links, and reports the outcome through the State's progress callback.
//
// What the store never does:
// - write or delete anything in a dry run (it reports what it would do);
// - remove a target item unless the source root is there, is not an empty
//   folder, its listing succeeded and lstat says the source item does not
//   exist (any other failure keeps the target item);
// - follow a symbolic link in the target, or leave a half-written item: new
//   data goes to a fresh shadow name (never an existing item's) and takes
//   the target's place by a rename;
// - follow a symbolic link below either root: every item is reached through
//   the descriptor of its folder, opened from the root down without
//   following a link (ns::openFolderBeneath), and acted on inside that held
//   folder, so a folder that someone swaps for a link while the store works
//   leads nowhere else.
//
// Files with several names are linked again in the target through an
// anchor named after the source's device and inode in the target root; an
// anchor is reused only while it still matches its source (size,
// modification time, no more names than the source has), and anchors are
// removed when the root is finished.
#pragma once

#include "backupconfig/store.h"
#include "platform/copyfile/copyfile.h"
#include "platform/foundation/file_descriptor.h"

#include <sys/stat.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace KT {

namespace backup {

// Bits of copy_item's options.
enum copy_options : unsigned {
    copy_metadata_pass = 1,  // only bring the attributes up to date
    copy_with_shadow = 2,    // safe copy
};

// A source folder and its mirror, both held open while a walk works in
// them: the source for listing (O_RDONLY), the target as a place (O_PATH;
// -1 when it could not be reached without a link). `targetInherits`: a
// file made in the target folder may take something from it (a default
// ACL, an inherited no-dump flag), so its ACLs and flags are always set.
struct held_folders {
    int source = -1;
    int target = -1;
    bool targetInherits = true;
};

// Whether a file made in the held target folder takes an ACL or an inode
// flag from it.
bool folder_passes_on(int targetFolder);

inline constexpr char temporary_prefix[] = ".com.kestrunelabs.tmp.";
inline constexpr char backup_marker_name[] = ".com.kestrunelabs.backup";

// True for the names that the root's reverse sync keeps.
bool is_kept_name(const std::string& name);

// True for the name of a partial copy that the copy routine makes beside
// its target (".<name>.vlcopy-" and 12 lower-case hexadecimal digits); a
// killed run leaves it behind, and the next run removes it.
bool is_partial_copy_name(const std::string& name);

}  // namespace backup

class FSBackupStore final : public backup::Store {
public:
    static constexpr char type_text[] = "file";

    explicit FSBackupStore(const BackupLocation& location);

    const char* type() const override { return type_text; }
    const kestrune::u8string& root() const override { return rootText_; }
    FS::path rootPath() const override { return root_.path(); }
    std::int64_t syncItem(const FS::Item& source, const FS::path& relative, backup::State& state) override;
    std::int64_t postSyncItem(const FS::Item& source, const FS::path& relative, backup::State& state) override;
    std::int64_t removeItem(const FS::Item& source, const FS::path& relative, backup::State& state) override;
    std::list<BackupItem> items() override;
    std::list<BackupItem> rootItems(const backup::State& state) override;
    std::list<BackupComputer> computers() override;
    bool acceptSource(const FS::Item& source, const backup::State& state, std::shared_ptr<Error>& error) override;
    bool finishSource(const FS::Item& source, const backup::State& state) override;

    // The factory registered under "file": a plain path or a "file" URL;
    // no store for another scheme.
    static std::unique_ptr<backup::Store> create(const BackupLocation& location, make_kind kind);

    // What the parallel walk of a whole root (clone/backup/engine/tree_walk.h)
    // asks of the store, from several threads at once.
    //
    // The held target folder that the state's root goes to (O_PATH), and
    // the held source root (O_RDONLY); invalid, with errno, when not there.
    ns::FileDescriptor heldPlace(const backup::State& state) const;
    static ns::FileDescriptor heldSourceRoot(const backup::State& state);
    // Mirrors the item `entry` of a held source folder (`sx`: its statx,
    // not following a link; no folder) into the held target folder, with
    // the results and reports of syncItem. A file with one name, whose
    // copy is current or can be made plainly, is handled inside the held
    // folders: a new target is made as a file without a name that gets its
    // name once complete (O_TMPFILE, where the volume has it), a replaced
    // one from a fresh shadow beside it renamed over it in that folder; with
    // --no-safe-copy a new target is written in its place. Everything else (other
    // kinds, hard links, locked items, attributes alone to bring up to
    // date) goes through syncItem, one such item at a time.
    std::int64_t syncEntry(const backup::held_folders& where, const std::string& entry, const struct statx& sx,
                           const FS::Item& source, const FS::path& relative, backup::State& state);

private:
    std::int64_t sync(const FS::Item& source, const FS::path& relative, backup::State& state, int mode);
    // The target root's folder and the folder of the run's source root,
    // opened by the paths the run was given for each operation (invalid
    // with errno when it is not there or is no folder).
    ns::FileDescriptor targetFolder() const;
    static ns::FileDescriptor sourceFolder(const FS::Item& sourceRoot);
    // The folder that the state's root goes to: the target root, or the
    // root's place in it.
    FS::Item placeItem(const backup::State& state) const;

    // Whether a shadow of `size` bytes fits on the target's volume: its
    // free space is read once and counted down as shadows are written, and
    // read again after a copy found the volume full.
    bool shadowFits(int targetFolder, std::uint64_t size);

    kestrune::u8string rootText_;
    FS::Item root_;
    // Items that syncEntry hands to syncItem go one at a time (hard-link
    // anchors, for one, are shared by the whole root).
    std::mutex slowLane_;
    copyfile::copy_hints hints_;
    std::atomic<long long> freeSpace_{-1};  // -1: to be read
    std::atomic<bool> unnamedFiles_{true};  // false once the volume refuses O_TMPFILE
};

// Registers the file store under "file" (once; later calls do nothing).
void register_file_store();

}  // namespace KT
