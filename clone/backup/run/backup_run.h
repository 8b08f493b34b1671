// KT::Backup: the backup mode of the clone tool. It builds the sets of one
// invocation (from a source and a target path, or from set files), takes a
// read-only snapshot of each source's volume where the file system can
// make one, starts every set at once, folds the sets' reports into one
// stream for the tool's progress callback, cancels every set on request,
// and removes its snapshots when it is destroyed.
//
//     KT::BackupArgs args;
//     args.source = "/home/ann/Projects";
//     args.target = "/media/b/Copy";
//     std::vector<kestrune::u8string> excludes;
//     KT::Backup backup(args, excludes);        // std::runtime_error when there is nothing to run
//     backup.run(progress);                     // returns at once
//     // ... progress gets every report, then one end report:
//     //     (empty item, -99998, 100) when every set completed,
//     //     (empty item, -99999, 100) when a set or the run was stopped
//
// Snapshots: on Btrfs the subvolume holding a source is snapshotted
// read-only (one snapshot per subvolume, shared by every source on it)
// into a private folder made by mkdtemp inside that subvolume (a snapshot
// can only be made on its own file system; the engine's built-in rules keep
// the folder out of every copy), locked for the snapshot's life; a run
// that is no dry run first removes what killed runs left there; on a thin LVM volume the volume is
// snapshotted and mounted read-only in a private folder of the root-owned
// snapshot folder (lvm_snapshot.h). The source is read from the snapshot
// while its state file stays keyed on the live path. Elsewhere the live
// volume is copied, and an INFO line says so.
#pragma once

#include "backupconfig/backup_set.h"
#include "clone/backup/run/set_sync.h"
#include "clone/backup/sync_records.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace KT {

struct BackupArgs {
    const char* source = nullptr;
    const char* target = nullptr;
    bool diff = false;
    std::vector<const char*> configs;
    std::vector<const char*> setIDs;  // the sets to keep; empty keeps all
};

// A read-only snapshot of a Btrfs subvolume, deleted with the object. The
// snapshots of other volume managers derive from it (lvm_snapshot.h).
class LocalSnapshot {
public:
    LocalSnapshot() = default;
    virtual ~LocalSnapshot();
    LocalSnapshot(const LocalSnapshot&) = delete;
    LocalSnapshot& operator=(const LocalSnapshot&) = delete;

    // Snapshots the subvolume holding `p`: an empty snapshot and the
    // reason (ENOTSUP off Btrfs, EROFS on a read-only mount, the ioctl's
    // errno) on failure.
    static std::unique_ptr<LocalSnapshot> create(const std::string& p, std::error_code& ec);
    // Deletes the snapshot and its private folder.
    virtual bool remove(std::error_code& ec);
    // Where `p`, a path on the snapshotted volume below `volume`, lies in
    // the snapshot.
    virtual std::string pathFor(const std::string& p) const;

    std::string name;      // the snapshot's folder name
    std::string volume;    // the snapshotted subvolume's root
    std::string folder;    // the private folder holding the snapshot
    // The private folder, held locked (flock) for the snapshot's life: a
    // run that finds the folder of another unlocked took it from a run that
    // was killed (remove_left_snapshots). -1 when none is held.
    int lock = -1;
    virtual std::string path() const { return folder.empty() ? std::string() : folder + "/" + name; }
};

// The root of the Btrfs subvolume holding `p` (empty off Btrfs).
std::string btrfs_subvolume_root(const std::string& p, std::error_code& ec);

// Removes the snapshots that killed runs left in the subvolume root
// `subvolume` (<subvolume>/.com.kestrunelabs.tmp.snap.XXXXXX/snapshot):
// every private folder of that name that belongs to this user, is 0700, is
// not locked by a running clone and holds a snapshot. Nothing is followed
// through a link. The number of snapshots removed.
std::size_t remove_left_snapshots(const std::string& subvolume);

class Backup {
public:
    // Throws std::runtime_error "invalid backup arguments" (a path mode
    // without source or target) or "no valid sets".
    Backup(const BackupArgs& args, std::vector<kestrune::u8string>& exclusions, ns::Queue* reports = nullptr,
           backup::change_source* changes = nullptr);
    // A run over sets made elsewhere (the recovery volume's); each gets
    // the system rules and the exclusions as above. Throws "no valid sets"
    // when `sets` is empty.
    Backup(std::list<std::shared_ptr<BackupSet>> sets, std::vector<kestrune::u8string>& exclusions,
           ns::Queue* reports = nullptr, backup::change_source* changes = nullptr);
    virtual ~Backup();
    Backup(const Backup&) = delete;
    Backup& operator=(const Backup&) = delete;

    virtual void run(progress_callback progress);
    virtual void cancel(progress_callback progress);

    // The set ID of a set built from command-line paths.
    static std::string makeSetID(const std::string& source, const std::string& storeRoot);
    // The source record of a path: moved onto a snapshot of its volume
    // when safe copy is on, the run is no dry run and a snapshot can be
    // made.
    backup::Source snapshotSource(const std::string& p, bool safeCopy, bool dryRun);

    const std::list<std::shared_ptr<BackupSet>>& sets() const { return sets_; }
    std::size_t snapshotCount() const { return snapshots_.size(); }

    struct run_state;

private:
    void prepareSets(std::vector<kestrune::u8string>& exclusions, ns::Queue* reports, backup::change_source* changes);

    std::list<std::shared_ptr<BackupSet>> sets_;
    std::vector<std::unique_ptr<LocalSnapshot>> snapshots_;
    std::shared_ptr<run_state> state_;
};

}  // namespace KT
