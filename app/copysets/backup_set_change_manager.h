// The copy-set manager: the user's copy sets, kept as set files (one set per
// file, named "<set ID>.yml") in the folder "CopySets" inside "Velmora" in
// the user's application-support folder ($XDG_DATA_HOME).
//
//     auto& manager = VL::BackupSetChangeManager::instance();   // may throw
//     VL::BackupSetChangeManager::startMountMon();              // reload on mounts
//     std::error_code ec;
//     manager.addSet(set, manager.pathForSet(*set), ec);        // ec: why not written
//     manager.removeSet(set, [](const KT::BackupSet&, const fs::path&) {
//         return askTheUser();                                  // nothing is deleted on false
//     });
//
// The manager reads every set file of its folder once when it is made and
// again whenever a writable volume is mounted or renamed; sets are handles
// to KT::BackupSet objects, identified by their address (a reload replaces
// every object by a fresh one). One mutex guards the map of files to sets
// and is never held while a file is read, written or deleted, nor while the
// user is asked.
//
// The folder is the user's own: made 0700, and refused when it is a
// symbolic link, belongs to another user or others may write it.
#pragma once

#include "backupconfig/backup_set.h"
#include "base/path.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace KT {
class NotificationCenter;
namespace async {
class queue;
}
}  // namespace KT
namespace ns {
class NotificationCenter;
}
class KTMedia;

// Names of the application's notification centre (KT::NotificationCenter).
// Payload: the mount point (kestrune::filesystem::v1::path).
inline constexpr char VLBackupMountNotification[] = "VLBackupMountNotification";
// Payload: the manager that reloaded (const void*).
inline constexpr char VLBackupSetsChangedNotification[] = "VLBackupSetsChangedNotification";

// The copy-set code's trace subsystem, and the set reader's.
inline constexpr std::uint16_t VLCopySetTraceSubsystem = 1015;
inline constexpr std::uint16_t VLBackupConfigTraceSubsystem = 65405;

namespace VL {

class BackupSetMountMonitor;

class BackupSetChangeManager {
public:
    using path = kestrune::filesystem::v1::path;
    using SetHandle = std::shared_ptr<KT::BackupSet>;
    using SetMap = std::unordered_map<path, std::vector<SetHandle>>;
    // Asked before a set's file is deleted, with the set and its file; the
    // set is removed only when it answers true.
    using Confirmation = std::function<bool(const KT::BackupSet& set, const path& file)>;

    // The process's manager over the user's copy-set folder, made, checked
    // and loaded on the first call. Throws kestrune::filesystem::v1::
    // filesystem_error when there is no application-support folder ("std
    // app_data dir search failed"), when the folder cannot be made or read,
    // or when it is not safe to use; a failed call keeps nothing, so the
    // next one tries again.
    static BackupSetChangeManager& instance();
    // Starts the process manager's mount monitor (once; later calls do
    // nothing). Throws what instance() throws.
    static void startMountMon();

    // A manager over `folder`, which is made (0700, with its parents) and
    // checked as instance() does. For tools and tests that need a manager of
    // their own; the application uses instance().
    static std::unique_ptr<BackupSetChangeManager> make(const path& folder);

    // The set files of a folder and their sets: regular files only (hidden
    // entries, folders and links are passed over), read by the set reader;
    // a file that gives no set is left out. Throws filesystem_error when the
    // folder cannot be listed.
    static SetMap loadSets(const path& folder);

    // Registers the set under `file` and writes the file (the set alone
    // under "sets", mode 0600), replacing any file there so that a reader
    // sees the old file or the new one, never a part. out: 0 written;
    // EEXIST the file is registered already (nothing changes); EINVAL no
    // set, or nothing to write; EAGAIN the set could not be put into text;
    // else the errno of the failed write. Except with EEXIST (and a null
    // set) the set stays registered, and is found, until the next reload.
    void addSet(const SetHandle& set, const path& file, std::error_code& out);

    // Removes the set and deletes its file, once `confirm` has answered
    // true; without a confirmation (an empty function) nothing is removed.
    // Answers 0 when removed; ECANCELED when the user declined; ENOENT when
    // the manager does not hold the set (before or after asking); the errno
    // of a failed deletion (the set stays registered then). Throws
    // std::runtime_error, without asking and without touching the file,
    // when the set's file holds other sets too.
    std::error_code removeSet(const SetHandle& set, const Confirmation& confirm);

    // The sets with a source on the volume of that UUID text (any letter
    // case) or at that path; each set once, map order then file order.
    std::vector<SetHandle> setsReferencing(const char* text) const;

    // The files that hold the given sets (each file once).
    std::unordered_set<path> helperArguments(const std::vector<SetHandle>& sets) const;

    // The folder joined with the set's ID and ".yml"; std::invalid_argument
    // "Set has an empty UUID" for an empty ID.
    path pathForSet(const KT::BackupSet& set) const;

    // Reads the folder again (throwing what loadSets throws, the map then
    // unchanged) and replaces the map; sets still held elsewhere stay valid.
    void reload();
    // The mount reload: reload() unless the path is empty or the folder
    // itself (nothing, and false, then).
    bool reloadForMount(const path& mountPoint);

    const path& folder() const { return folder_; }
    // A copy of the map as it stands.
    SetMap sets() const;

    BackupSetChangeManager(const BackupSetChangeManager&) = delete;
    BackupSetChangeManager& operator=(const BackupSetChangeManager&) = delete;
    ~BackupSetChangeManager();

private:
    explicit BackupSetChangeManager(path folder);

    mutable std::mutex lock_;
    SetMap sets_;
    path folder_;
};

// Makes the folder and its missing parents (0700) and checks that it is
// safe to keep the user's sets in: a real folder, not a symbolic link,
// owned by the user the process runs as, that neither its group nor others
// may write. filesystem_error with the folder as path1 otherwise.
void VLPrepareCopySetFolder(const kestrune::filesystem::v1::path& folder);

// Reloads a manager's sets when a writable volume is mounted or renamed.
// Observes the media notifications of `mediaCentre` on a serial queue of
// its own and, for each writable mount that is not hidden, posts
// VLBackupMountNotification with the mount point to `centre`, whose
// observer reloads the manager. Destroying it removes its observers (the
// process's monitor lives for the process).
class BackupSetMountMonitor {
public:
    struct Options {
        ns::NotificationCenter* mediaCentre = nullptr;  // null: the process's default centre
        KT::NotificationCenter* centre = nullptr;       // null: the process's centre
        // Mounts below this folder are hidden ones (the private mounts that
        // users do not browse); empty: the disk service's private folder.
        std::string hiddenMountRoot{};
        // Further mounts not shown to the user, by mount point (a program
        // that reads the system's own marks for such mounts); none: no more.
        std::function<bool(const std::string& mountPoint)> hiddenMount{};
    };

    BackupSetMountMonitor(BackupSetChangeManager& manager, Options options);
    ~BackupSetMountMonitor();
    BackupSetMountMonitor(const BackupSetMountMonitor&) = delete;
    BackupSetMountMonitor& operator=(const BackupSetMountMonitor&) = delete;

    // The mount observer: posts VLBackupMountNotification for a writable,
    // mounted media whose mount is not hidden.
    void mediaMounted(const KTMedia& media);
    // Returns once every media notification received so far is handled.
    void waitUntilIdle();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace VL
