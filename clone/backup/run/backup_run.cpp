/*
 * Runs one backup invocation from sets to final report. The sets come ready-made, or are built
 * from a source and target pair or from set files, and building them sends source paths through
 * snapshotSource, which can swap a live path for the same path inside a read-only snapshot.
 * prepareSets then makes one SetSync per set, run starts them and folds their reports into one
 * stream, and cancel stops them and folds their stop reports instead. Both folds share run_state,
 * whose cancelled flag decides which of them speaks to the caller. The Backup object owns the
 * snapshots and removes them in its destructor, so it has to outlive the copying that reads from
 * them.
 */
#include "clone/backup/run/backup_run.h"
#include "clone/backup/run/lvm_snapshot.h"

#include "backupconfig/backup_config.h"
#include "base/exception.h"
#include "clone/backup/engine/root_sync.h"
#include "clone/backup/output_line.h"
#include "clone/backup/stores/diff_store.h"
#include "clone/backup/stores/file_store.h"
#include "clone/backup/trace_record.h"
#include "platform/foundation/main_queue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <linux/btrfs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace KT {

namespace {

constexpr std::uint16_t config_channel = 65405;
constexpr std::uint16_t set_channel = 65401;
constexpr int site_fold = 1131;
// Subvolume roots of Btrfs carry this inode number.
constexpr ino_t btrfs_subvolume_inode = 256;

void info(const std::string& text) { backup::write_info(1, text + "\n"); }

// Gives the number first and then the text, for example "13; Permission denied" for EACCES.
std::string error_text(const std::error_code& ec) { return std::to_string(ec.value()) + "; " + ec.message(); }

}  // namespace

// --- snapshots ----------------------------------------------------------------

std::string btrfs_subvolume_root(const std::string& p, std::error_code& ec)
{
    // ec is written only on failure and is not cleared on success, so callers judge by whether the
    // returned string is empty.
    struct statfs fs {};
    if (::statfs(p.c_str(), &fs) != 0) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    // Inode 256 marks a subvolume root on Btrfs only; elsewhere an ordinary folder may carry that
    // number, so the file system type is checked before any inode is looked at.
    if (fs.f_type != BTRFS_SUPER_MAGIC) {
        ec = std::make_error_code(std::errc::not_supported);
        return {};
    }
    struct stat s {};
    if (::stat(p.c_str(), &s) != 0) {
        ec.assign(errno, std::generic_category());
        return {};
    }
    // Up from the path (or its folder) until a folder that is the root of a
    // subvolume (inode 256); a parent on another device ends the search.
    std::string at = S_ISDIR(s.st_mode) ? p : p.substr(0, p.find_last_of('/'));
    // A file directly below the root, such as "/data.img", leaves an empty string once its name is
    // cut off.
    if (at.empty())
        at = "/";
    // Each pass drops one path component: "/home/ann/Projects" is tried first, then "/home/ann",
    // "/home" and "/". The counter only bounds the loop; normally it ends at a match or at "/".
    for (int guard = 0; guard < 4096; ++guard) {
        struct stat here {};
        if (::stat(at.c_str(), &here) != 0) {
            ec.assign(errno, std::generic_category());
            return {};
        }
        if (here.st_ino == btrfs_subvolume_inode)
            return at;
        const auto slash = at.find_last_of('/');
        if (at == "/" || slash == std::string::npos)
            break;
        // With the only slash at position 0, cutting there would give an empty path, so "/home" is
        // turned into "/" explicitly.
        at = slash == 0 ? "/" : at.substr(0, slash);
    }
    ec = std::make_error_code(std::errc::not_supported);
    return {};
}

std::unique_ptr<LocalSnapshot> LocalSnapshot::create(const std::string& p, std::error_code& ec)
{
    ec.clear();
    const std::string root = btrfs_subvolume_root(p, ec);
    if (root.empty())
        return nullptr;
    // Gives a read-only mount its own clear reason before anything is created. A failing statvfs
    // is not an error here; the calls below then report what is wrong.
    struct statvfs vs {};
    if (::statvfs(root.c_str(), &vs) == 0 && (vs.f_flag & ST_RDONLY)) {
        ec = std::make_error_code(std::errc::read_only_file_system);
        return nullptr;
    }
    // A private folder of a fresh name (0700, made by mkdtemp): never a
    // fixed name that someone could prepare.
    std::string folder = (root == "/" ? std::string() : root) + "/" + backup::temporary_prefix + "snap.XXXXXX";
    // mkdtemp replaces the XXXXXX inside the string's own buffer, so from here on folder holds the
    // real name.
    if (!::mkdtemp(folder.data())) {
        ec.assign(errno, std::generic_category());
        return nullptr;
    }
    const int source = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int result = -1;
    // Locked at once, before the snapshot is in it: an unlocked folder
    // that holds a snapshot is a killed run's. (Another run's clean-up
    // passes over an empty folder, so the moment between mkdtemp and the
    // lock is safe.)
    if (parent >= 0 && ::flock(parent, LOCK_EX | LOCK_NB) != 0) {
        // errno is kept before close and rmdir run, since either of them may overwrite it.
        const int saved = errno;
        ::close(parent);
        if (source >= 0)
            ::close(source);
        ::rmdir(folder.c_str());
        ec.assign(saved, std::generic_category());
        return nullptr;
    }
    if (source >= 0 && parent >= 0) {
        // The ioctl goes to the private folder's descriptor, and the name in args is created
        // inside that folder; args.fd names the subvolume to copy from. The v2 structure is used
        // because the older one has no flags field to ask for a read-only snapshot. As args starts
        // zeroed and the copy leaves out the last byte, the name stays terminated.
        struct btrfs_ioctl_vol_args_v2 args {};
        args.fd = source;
        args.flags = BTRFS_SUBVOL_RDONLY;
        std::strncpy(args.name, "snapshot", sizeof args.name - 1);
        result = ::ioctl(parent, BTRFS_IOC_SNAP_CREATE_V2, &args);
    }
    const int saved = errno;
    if (source >= 0)
        ::close(source);
    // result is still -1 when one of the two opens failed and no ioctl was issued, so this branch
    // handles that case as well. rmdir can only remove the folder while it is empty.
    if (result != 0) {
        ec.assign(saved, std::generic_category());
        ::rmdir(folder.c_str());
        if (parent >= 0)
            ::close(parent);
        return nullptr;
    }
    auto snapshot = std::make_unique<LocalSnapshot>();
    snapshot->name = "snapshot";
    snapshot->volume = root;
    snapshot->folder = folder;
    // The descriptor, and the flock with it, passes to the object. It must stay open until
    // remove() has finished, because remove_left_snapshots takes an unlocked folder holding a
    // snapshot for one that was left behind.
    snapshot->lock = parent;
    return snapshot;
}

bool LocalSnapshot::remove(std::error_code& ec)
{
    ec.clear();
    // An empty folder means nothing is held, either because no snapshot was taken or because it is
    // already removed. That makes a second call harmless, which the destructor relies on.
    if (folder.empty())
        return true;
    const int parent = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (parent < 0) {
        ec.assign(errno, std::generic_category());
        return false;
    }
    struct btrfs_ioctl_vol_args args {};
    std::strncpy(args.name, name.c_str(), sizeof args.name - 1);
    const int result = ::ioctl(parent, BTRFS_IOC_SNAP_DESTROY, &args);
    const int saved = errno;
    ::close(parent);
    // On failure folder, name and lock keep their values, so the folder stays locked and a later
    // call can try again.
    if (result != 0) {
        ec.assign(saved, std::generic_category());
        return false;
    }
    ::rmdir(folder.c_str());
    // Clearing folder marks the object as done. The lock is let go last, when the snapshot it
    // guarded is already gone.
    folder.clear();
    name.clear();
    if (lock >= 0) {
        ::close(lock);
        lock = -1;
    }
    return true;
}

std::size_t remove_left_snapshots(const std::string& subvolume)
{
    std::size_t removed = 0;
    const int root = ::open(subvolume.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0)
        return removed;
    struct stat rootSt {};
    // closedir also closes the descriptor it was given, so the listing works on a duplicate and
    // root stays usable for openat and unlinkat below.
    DIR* listing = ::fstat(root, &rootSt) == 0 ? ::fdopendir(::dup(root)) : nullptr;
    std::vector<std::string> candidates;
    const std::string prefix = std::string(backup::temporary_prefix) + "snap.";
    while (listing) {
        const dirent* entry = ::readdir(listing);
        if (!entry)
            break;
        // Names are only collected here and handled after the listing is closed, because the
        // second loop deletes entries from this same folder.
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
            candidates.emplace_back(entry->d_name);
    }
    if (listing)
        ::closedir(listing);
    for (const auto& name : candidates) {
        // Only a private folder of this user's, made the way create()
        // makes it, on the subvolume itself.
        const int folder = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0)
            continue;
        struct stat st {}, inside {};
        // The checks use the opened descriptor rather than the name, so they describe the very
        // folder that is locked and emptied below, even if the name is changed meanwhile.
        const bool ours = ::fstat(folder, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) == 0700 &&
                          st.st_dev == rootSt.st_dev;
        // A running clone holds its folder locked; an empty folder is one
        // being made.
        const bool left = ours && ::flock(folder, LOCK_EX | LOCK_NB) == 0 &&
                          ::fstatat(folder, "snapshot", &inside, AT_SYMLINK_NOFOLLOW) == 0 &&
                          S_ISDIR(inside.st_mode) && inside.st_ino == btrfs_subvolume_inode;
        if (left) {
            struct btrfs_ioctl_vol_args args {};
            std::strncpy(args.name, "snapshot", sizeof args.name - 1);
            // The snapshot has to go first, as the folder can only be removed once it is empty.
            // Only a successful destroy is counted; a failure is reported and the loop goes on to
            // the next candidate.
            if (::ioctl(folder, BTRFS_IOC_SNAP_DESTROY, &args) == 0) {
                ++removed;
                // Removed while still locked, so that nobody takes it between.
                (void)::unlinkat(root, name.c_str(), AT_REMOVEDIR);
                info("Removed a snapshot left by an earlier run: " + backup::quote_path(subvolume + "/" + name));
            } else {
                info("Snapshot removal failed: " + backup::quote_path(subvolume + "/" + name) + ": " +
                     error_text(std::error_code(errno, std::generic_category())));
            }
        }
        ::close(folder);
    }
    ::close(root);
    return removed;
}

std::string LocalSnapshot::pathFor(const std::string& p) const
{
    // For volume "/home" and p "/home/ann/Projects" the cut is at 6, giving "ann/Projects" below
    // path(). For volume "/" only the one leading slash is dropped. A p equal to the volume leaves
    // nothing, and the result is the snapshot itself. p is not checked to lie below volume;
    // callers must ensure it.
    const std::string rest = p.size() > volume.size() ? p.substr(volume == "/" ? 1 : volume.size() + 1) : "";
    return rest.empty() ? path() : path() + "/" + rest;
}

LocalSnapshot::~LocalSnapshot()
{
    // Inside a destructor the virtual call reaches LocalSnapshot's own remove, not an override in
    // a derived class. After an earlier successful remove it does nothing; after a failed one it
    // is a second attempt, whose error is dropped.
    std::error_code ignored;
    (void)remove(ignored);
    if (lock >= 0)
        ::close(lock);
}

// --- the run ------------------------------------------------------------------

struct Backup::run_state {
    std::vector<std::shared_ptr<backup::SetSync>> syncs;
    // Used by the fold in run and by the one in cancel. cancel starts it afresh, so the two must
    // not feed it at the same time.
    ProgressCounter counter;
    std::atomic<bool> cancelled{false};
    std::atomic<bool> anyStopped{false};

    void cancel(const std::shared_ptr<run_state>& self, progress_callback progress)
    {
        // The exchange lets just one caller through, so repeated requests do not stop the sets
        // twice. It also comes before the reset below, because the fold in run falls silent once
        // the flag is set and then no longer adds to the counter.
        if (cancelled.exchange(true))
            return;
        // The cancellation counts each set's own stop report.
        counter.reset(static_cast<std::uint32_t>(syncs.size()));
        // Only stop reports count; other reports from the sets are swallowed. Holding self keeps
        // the state alive for callbacks that arrive after the Backup object is gone.
        progress_callback fold = [self, progress](FS::Item item, std::shared_ptr<Error> error, double) {
            if (!error || error->code != backup::stopped_code)
                return true;
            // Each stopped set counts as fully finished. With three sets the caller hears nothing
            // for the first two and gets a single stop report at the third.
            if (self->counter.fold(100.0, error).percent >= 100.0) {
                backup::report_to(progress, item, backup::syncStoppedMarker(), 100.0, site_fold);
                // Cleared after the final report, which lets run start again.
                self->cancelled = false;
            }
            return true;
        };
        for (const auto& sync : syncs)
            sync->stop(fold);
    }
};

std::string Backup::makeSetID(const std::string& source, const std::string& storeRoot)
{
    // The ID joins the names of both ends, so one source copied to two targets gets two IDs.
    // Without a name for the store the source's name serves alone, and without one for the source
    // the ID is empty.
    const std::string a = backup::cache_name_for_path(FS::path(source));
    if (a.empty())
        return {};
    const std::string b = backup::cache_name_for_path(FS::path(storeRoot));
    return b.empty() ? a : backup::sha256_hex(a + b);
}

backup::Source Backup::snapshotSource(const std::string& p, bool safeCopy, bool dryRun)
{
    // The first field is the path that is read and the second the live path; an empty second field
    // goes with a source read live.
    backup::Source plain{kestrune::u8string(p), {}, {}};
    // Leftovers are cleared even when safe copy is off, but never in a dry run, which must change
    // nothing. For a second source on the same subvolume this run's own snapshot survives: flock
    // belongs to the open file description, so the fresh open in remove_left_snapshots cannot take
    // the lock held here.
    if (!dryRun) {
        std::error_code ignored;
        const std::string subvolume = btrfs_subvolume_root(p, ignored);
        if (!subvolume.empty())
            (void)remove_left_snapshots(subvolume);
    }
    if (!safeCopy) {
        info("Safe-copy is off, snapshot will not be attempted.");
        return plain;
    }
    if (dryRun) {
        info("Dry-run, snapshot will not be attempted.");
        return plain;
    }
    info("Attempting snapshot of " + backup::quote_path(p));
    std::error_code ec;
    // Btrfs snapshots its subvolume in place; a thin LVM volume is
    // snapshotted as a whole and mounted apart.
    const std::string subvolume = btrfs_subvolume_root(p, ec);
    const std::string volume = !subvolume.empty() ? subvolume : LvmThinSnapshot::origin_mount_point(p);
    if (!volume.empty()) {
        // One snapshot serves all sources on a volume. Sources "/home/ann" and "/home/bob" on
        // subvolume "/home" thus read from the same moment, and the second only needs its path
        // translated.
        for (const auto& s : snapshots_)
            if (s->volume == volume) {
                const std::string moved = s->pathFor(p);
                info("Found existing snapshot");
                info("New path is " + backup::quote_path(moved));
                return {kestrune::u8string(moved), kestrune::u8string(p), {}};
            }
    }
    std::unique_ptr<LocalSnapshot> snapshot;
    if (!subvolume.empty())
        snapshot = LocalSnapshot::create(p, ec);
    else if (!volume.empty())
        snapshot = LvmThinSnapshot::create(p, ec);
    // No snapshot is not fatal: the source is then read live. When the path is on neither kind of
    // volume, ec still holds the reason set by btrfs_subvolume_root.
    if (!snapshot) {
        info("Snapshot create failed: " + error_text(ec));
        info("Copying the live volume: " + backup::quote_path(p));
        return plain;
    }
    info("Snapshot " + snapshot->name + " created");
    info("Attaching snapshot to " + backup::quote_path(snapshot->path()));
    info("Snapshot attached");
    // Worked out before the move below, which leaves the pointer null.
    const std::string moved = snapshot->pathFor(p);
    snapshots_.push_back(std::move(snapshot));
    info("New path is " + backup::quote_path(moved));
    return {kestrune::u8string(moved), kestrune::u8string(p), {}};
}

Backup::Backup(const BackupArgs& args, std::vector<kestrune::u8string>& exclusions, ns::Queue* reports,
               backup::change_source* changes)
    : state_(std::make_shared<run_state>())
{
    register_file_store();
    register_diff_store();
    const BackupOptions& global = BackupOptions::global();
    if (args.configs.empty()) {
        if (!args.source || !args.target)
            throw std::runtime_error("invalid backup arguments");
        // A link given as the target is neither replaced by a folder nor
        // followed to wherever it points (another disk, or a folder its
        // owner can change).
        // (A slash at its end would make lstat follow it.)
        std::string named = args.target;
        // The length test keeps a target of "/" from shrinking to an empty path.
        while (named.size() > 1 && named.back() == '/')
            named.pop_back();
        struct stat target {};
        // A target that does not exist yet makes lstat fail and is let through.
        if (::lstat(named.c_str(), &target) == 0 && S_ISLNK(target.st_mode))
            throw std::runtime_error("The target " + backup::quote_path(args.target) +
                                     " is a symbolic link; it is neither replaced nor followed. Give the folder "
                                     "it points to.");
        auto store = std::make_shared<BackupStore>(BackupLocation(kestrune::u8string(args.target)),
                                                   args.diff ? FSDiffStore::type_text : FSBackupStore::type_text);
        // Uses the root path reported by the store, not the raw argument.
        const std::string id = makeSetID(args.source, store->store->rootPath().c_str());
        auto set = std::make_shared<BackupSet>(kestrune::u8string(id), global);
        backup::trace_record(backup::general_channel, 6, "Generated set ID '%s' for path '%s'", id.c_str(), args.source);
        set->addSource(snapshotSource(args.source, global.safeCopy, global.dryRun));
        set->addTarget(store);
        sets_.push_back(set);
    } else {
        BackupConfig config = BackupConfig::identity();
        std::vector<std::string> wanted(args.setIDs.begin(), args.setIDs.end());
        // Returning true drops the set. With IDs "a" and "b" wanted, "a" gives false and is kept,
        // while "c" gives true. An empty list keeps every set.
        config.skipSet = [wanted](const std::string& id) {
            if (wanted.empty())
                return false;
            for (const auto& w : wanted)
                if (w == id)
                    return false;
            return true;
        };
        // Sends the sources of set files through the same snapshotSource, so sets from different
        // files share the snapshots in snapshots_.
        config.makeSource = [this, &global](kestrune::u8string p) {
            return snapshotSource(p.str(), global.safeCopy, global.dryRun);
        };
        for (const char* file : args.configs) {
            if (!file)
                continue;
            std::shared_ptr<Error> error;
            for (auto& set : BackupConfig::load(file, config, &error))
                sets_.push_back(std::move(set));
            // A file that fails to load is only traced, and the remaining files are still tried.
            // If no set comes out of any of them, prepareSets throws.
            if (error)
                backup::trace_record(config_channel, 1, "load exception: %s", error->message.c_str());
        }
    }
    prepareSets(exclusions, reports, changes);
}

Backup::Backup(std::list<std::shared_ptr<BackupSet>> sets, std::vector<kestrune::u8string>& exclusions,
               ns::Queue* reports, backup::change_source* changes)
    : sets_(std::move(sets)), state_(std::make_shared<run_state>())
{
    prepareSets(exclusions, reports, changes);
}

void Backup::prepareSets(std::vector<kestrune::u8string>& exclusions, ns::Queue* reports,
                         backup::change_source* changes)
{
    // When this throws out of a constructor, ~Backup does not run. The members are still
    // destroyed, so snapshots already taken are released through their own destructors.
    if (sets_.empty())
        throw std::runtime_error("no valid sets");
    for (const auto& set : sets_) {
        // The exclusions go in before SetSync::make receives the set.
        for (const auto& pattern : exclusions)
            set->addExcludePath(pattern);
        state_->syncs.push_back(backup::SetSync::make(set, reports, changes));
    }
    backup::trace_record(backup::general_channel, 7, "Backup created");
}

Backup::~Backup()
{
    if (!snapshots_.empty())
        info("Snapshot cleanup");
    // A snapshot left behind keeps holding space (a thin pool fills up):
    // say which one could not be removed.
    for (const auto& s : snapshots_) {
        // Calling remove here, rather than leaving it to the destructors, makes failures visible
        // and reaches a derived class's override. The clear below then destroys the objects.
        std::error_code ec;
        if (!s->remove(ec))
            info("Snapshot removal failed: " + s->name + ": " + error_text(ec));
    }
    snapshots_.clear();
}

void Backup::run(progress_callback progress)
{
    if (state_->cancelled)
        return;
    state_->counter.reset(static_cast<std::uint32_t>(state_->syncs.size()));
    state_->anyStopped = false;
    // The callbacks hold the state rather than this object, so a late report does not touch a
    // destroyed Backup.
    auto state = state_;
    for (const auto& sync : state_->syncs) {
        backup::trace_record(set_channel, 7, "Start set sync: %s", sync->set()->id.c_str());
        progress_callback fold = [state, progress](FS::Item item, std::shared_ptr<Error> error, double x) {
            // From the moment of cancelling, the fold in cancel does the reporting; counting here
            // too would count sets twice.
            if (state->cancelled)
                return true;
            // Noted before folding, so that a stop in the very last set already affects the end
            // report below.
            if (x >= 100.0 && error && error->code == backup::stopped_code)
                state->anyStopped = true;
            auto folded = state->counter.fold(x, error);
            // A run with a stopped set ends stopped, never as complete.
            if (folded.error && folded.percent >= 100.0 && folded.error->code == backup::done_code && state->anyStopped)
                folded.error = backup::syncStoppedMarker();
            // A true result from the caller's progress is a request to stop, and it takes the same
            // way as Backup::cancel.
            if (progress(item, folded.error, folded.percent)) {
                state->cancel(state, progress);
                return true;
            }
            return false;
        };
        sync->synchronize(fold);
    }
}

void Backup::cancel(progress_callback progress) { state_->cancel(state_, std::move(progress)); }

}  // namespace KT
