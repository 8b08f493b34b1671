// VLAgentBackupSetManager: the agent's side of the user's copy sets. Around
// the process's copy-set store (VL::BackupSetChangeManager) it
// - watches the copy-set folder with the file-system change monitor and
//   reloads every set 10 s (the latency) after a change, once for all the
//   changes of that time;
// - reloads when a writable volume that the user can see is mounted or
//   renamed (the store's mount monitor, told which mounts are not shown to
//   the user: x-gvfs-hide in the mount's options, UDISKS_IGNORE=1 from udev);
// - posts VLBackupSetsChangedNotification (payload: the store's address) on
//   the library's notification centre after every reload, delivered on the
//   main queue without waiting;
// - answers which sets can run now (usableSets).
//
//   auto& sets = VLAgentBackupSetManager::shared();     // once; may throw
//   auto now = sets.usableSets(sets.store().setsReferencing(uuid.c_str()));
//
// Trace records go to the copy-set subsystem (1015).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/copysets/backup_set_change_manager.h"
#include "platform/volumes/mount_visibility.h"

namespace KT {
class NotificationCenter;
}
namespace ns {
class NotificationCenter;
}

class VLAgentBackupSetManager {
public:
    using SetHandle = VL::BackupSetChangeManager::SetHandle;

    struct Options {
        VL::BackupSetChangeManager* store = nullptr;     // null: VL::BackupSetChangeManager::instance()
        KT::NotificationCenter* centre = nullptr;       // null: the process's centre
        ns::NotificationCenter* mediaCentre = nullptr;  // null: the default centre (the disk model's)
        std::int64_t folderLatencyMs = 10000;
        volumes::mount_visibility_sources visibility;
    };

    // The process's manager, started on the first call (later calls answer
    // it). Throws what VL::BackupSetChangeManager::instance() throws; a
    // failed call keeps nothing.
    static VLAgentBackupSetManager& shared();
    // A manager of its own (tests); the agent uses shared().
    static std::unique_ptr<VLAgentBackupSetManager> start(Options options);
    ~VLAgentBackupSetManager();
    VLAgentBackupSetManager(const VLAgentBackupSetManager&) = delete;
    VLAgentBackupSetManager& operator=(const VLAgentBackupSetManager&) = delete;

    VL::BackupSetChangeManager& store() const { return *store_; }
    // Whether the folder's change monitor runs (a failed start is traced
    // and not retried; mounts still reload).
    bool watchingFolder() const;

    // The folder's reload: reloads and posts, whatever the batches held.
    void folderChanged();
    // Reloads the store and posts the notification; false (traced) when
    // the folder could not be read, the sets then unchanged and nothing
    // posted.
    bool reloadAndPost();

    // The sets, in order, that can run now: at least one reachable source
    // (an absolute path that exists) and one reachable target (a location
    // with a scheme, or an absolute path that exists and does not lie on a
    // mount hidden from the user).
    std::vector<SetHandle> usableSets(const std::vector<SetHandle>& sets) const;
    // Whether the mount at the mount point is not shown to the user.
    bool mountHidden(const std::string& mountPoint) const;

    // Returns once the media notifications received so far and the folder
    // batches handed over so far are handled (a folder reload may still be
    // waiting for its latency: folderReloadPending).
    void waitUntilIdle();
    bool folderReloadPending() const;

private:
    explicit VLAgentBackupSetManager(Options options);
    void reloadAfterChanges();

    struct State;
    VL::BackupSetChangeManager* store_ = nullptr;
    std::unique_ptr<State> state_;
};
