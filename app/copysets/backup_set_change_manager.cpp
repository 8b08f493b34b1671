/*
 * Keeps an in-memory map from set files to the sets read from them, and keeps the map and its
 * folder in step as sets are added, removed or reloaded. The folder is prepared and checked first,
 * then listed and parsed into a fresh map, which a reload swaps in whole under the lock. Adding
 * registers a set before its file is written, while removing deletes the file before the entry is
 * dropped. The monitor at the end turns media notifications into mount notifications, whose
 * observer reloads the manager and then announces the changed sets. The media steps run on a
 * serial queue, so the map's lock is what keeps them apart from callers on other threads.
 */
#include "app/copysets/backup_set_change_manager.h"

#include "app/copysets/copy_set_support.h"
#include "appframework/notification_center.h"
#include "backupconfig/backup_config.h"
#include "backupconfig/store.h"
#include "base/async_queue.h"
#include "base/directory_iterator.h"
#include "base/filesystem.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "platform/diskarbitration/disk_requests.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/plist.h"
#include "platform/net/operation_queue.h"

#include <unistd.h>

#include <any>
#include <cerrno>
#include <stdexcept>

namespace fs = kestrune::filesystem::v1;
using VL::copysets_detail::trace;

namespace VL {

namespace copysets_detail {

// Both make() and loadSets() call this, as either may be the first to need the store type. The
// function-local static is constructed once, even when threads arrive together, so repeated calls
// cost nothing.
void registerNullStore()
{
    static KT::backup::Store::Registrar once(KT::backup::null_store_type, &KT::backup::make_null_store);
}

}  // namespace copysets_detail

namespace {

std::error_code systemCode(int value) { return {value, std::system_category()}; }

// The entry of the file that holds the set (by address); end() when none.
template <class Map>
auto findSet(Map& sets, const KT::BackupSet* set) -> decltype(sets.begin())
{
    // The map is keyed by file, so finding a set means walking every entry. Callers hold the
    // manager's lock for the search and for as long as they use the iterator, because a reload
    // replaces the whole map.
    for (auto it = sets.begin(); it != sets.end(); ++it)
        for (const auto& held : it->second)
            if (held.get() == set)
                return it;
    return sets.end();
}

// True when the path is the folder or lies below it.
bool isWithin(const std::string& p, std::string folder)
{
    // Trailing slashes go first, so that "/run/a/" and "/run/a" give the same answer; a lone "/"
    // is kept.
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    // An empty folder contains nothing here; without this test its empty prefix would match every
    // path.
    if (folder.empty() || p.compare(0, folder.size(), folder) != 0)
        return false;
    // A matching prefix is not enough: for the folder "/run/a", the path "/run/ab" has 'b' at
    // index 6 and is outside, while "/run/a/b" has '/' there and is inside. The root needs its own
    // case, since in "/x" the character after the prefix is already part of a name.
    return p.size() == folder.size() || folder == "/" || p[folder.size()] == '/';
}

}  // namespace

void VLPrepareCopySetFolder(const fs::path& folder)
{
    // The checks below come after this call so that they also cover a folder that was there
    // before, whatever its owner and mode.
    fs::create_directories(folder, 0700);
    std::error_code ec;
    // The status is that of the entry itself, not of a link's target; otherwise the symbolic-link
    // test below could not succeed.
    const fs::file_status st = fs::symlink_status(folder, 1, ec);
    if (ec)
        throw fs::filesystem_error("Could not read the copy-set folder", folder, ec);
    if (st.type == fs::file_type::symlink)
        throw fs::filesystem_error("The copy-set folder is a symbolic link", folder, systemCode(ELOOP));
    if (st.type != fs::file_type::directory)
        throw fs::filesystem_error("The copy-set folder is not a folder", folder, systemCode(ENOTDIR));
    if (st.owner.id != static_cast<int>(::geteuid()))
        throw fs::filesystem_error("The copy-set folder belongs to another user", folder, systemCode(EPERM));
    // 022 is the write bit of the group and of others: 0755 & 022 is 0 and passes, 0775 & 022 is
    // 020 and is refused. Read access for others is not refused.
    if (st.permissions & 022)
        throw fs::filesystem_error("The copy-set folder may be written by other users", folder, systemCode(EPERM));
}

BackupSetChangeManager::BackupSetChangeManager(path folder) : folder_(std::move(folder))
{
    sets_.max_load_factor(1.0f);
}

BackupSetChangeManager::~BackupSetChangeManager() = default;

// Any failure in the folder check or the first load leaves as an exception, and the unique_ptr
// then frees the half-made manager.
std::unique_ptr<BackupSetChangeManager> BackupSetChangeManager::make(const path& folder)
{
    copysets_detail::registerNullStore();
    VLPrepareCopySetFolder(folder);
    std::unique_ptr<BackupSetChangeManager> manager(new BackupSetChangeManager(folder));
    manager->sets_ = loadSets(folder);
    return manager;
}

BackupSetChangeManager& BackupSetChangeManager::instance()
{
    // Made once; a failed attempt leaves nothing and the next call starts
    // again. Never destroyed.
    static std::mutex making;
    static BackupSetChangeManager* made = nullptr;
    std::lock_guard guard(making);
    if (made)
        return *made;
    KT::trace::declare_subsystem(VLBackupConfigTraceSubsystem, "bkcfg");
    std::error_code ec;
    const path support =
        fs::special_directory_path(fs::search_domain::user, fs::search_directory::application_support, false, ec);
    trace(7, "New mgr");
    if (ec || support.empty()) {
        // A lookup that gives an empty path without an error gets ENOENT, so that the exception
        // below carries a real code.
        if (!ec)
            ec = systemCode(ENOENT);
        trace(1, "Failed to get app_data dir: %d", ec.value());
        throw fs::filesystem_error("std app_data dir search failed", ec);
    }
    made = make(support / "Velmora" / "CopySets").release();
    return *made;
}

void BackupSetChangeManager::startMountMon()
{
    // If instance() throws, the static stays uninitialised and the next call tries again. The
    // monitor is never deleted, which suits the manager it refers to, as that lives equally long.
    static BackupSetMountMonitor* monitor = new BackupSetMountMonitor(instance(), {});
    (void)monitor;
}

BackupSetChangeManager::SetMap BackupSetChangeManager::loadSets(const path& folder)
{
    copysets_detail::registerNullStore();  // the reader makes each set's stores
    SetMap result;
    result.max_load_factor(1.0f);
    std::error_code ec;
    // A folder that cannot be read is an error, never a folder without
    // sets: a reload would otherwise forget every set.
    const auto options = fs::directory_options::no_recurse | fs::directory_options::skip_hidden;
    fs::directory_iterator it = fs::directory_iterator::open(folder, options, ec);
    if (ec)
        throw fs::filesystem_error("Could not create dir iterator", folder, ec);
    const fs::directory_iterator end;
    for (;;) {
        // The loop advances before it reads, so the iterator from open() is not dereferenced until
        // this first step. Every pass, including those that skip an entry, comes back here, and
        // this is where the end is reached.
        it.increment(ec);
        if (ec == fs::iterator_errc::non_utf8_name) {
            // A name that is no text cannot be a set file's: the others
            // are still read.
            trace(6, "ignoring an entry whose name is not UTF-8");
            continue;
        }
        if (ec)
            throw fs::filesystem_error("Could not increment dir iterator", ec);
        if (it == end)
            break;
        fs::directory_entry entry = *it;
        // A listing may not tell an entry's type, so it is asked for before the entry is judged;
        // otherwise a regular file could be passed over.
        if (entry.type() == fs::file_type::none || entry.type() == fs::file_type::unknown)
            entry.refresh(ec);
        if (entry.type() != fs::file_type::regular) {
            trace(6, "ignoring '%s': not a file", entry.path());
            continue;
        }
        auto sets = KT::BackupConfig::load(entry.path().c_str(), KT::BackupConfig::identity());
        if (sets.empty())
            continue;
        // The key is the path as listed. addSet() and removeSet() look files up by an equal path,
        // so a new file should be named through pathForSet(), which joins the same folder with the
        // ID.
        result.emplace(entry.path(), std::move(sets));
        trace(7, "loaded sets from '%s'", entry.path());
    }
    return result;
}

void BackupSetChangeManager::addSet(const SetHandle& set, const path& file, std::error_code& out)
{
    if (!set) {
        out = systemCode(EINVAL);
        trace(1, "set write failed (%d): %s", EINVAL, file);
        return;
    }
    {
        // The test and the insertion share one lock, so two callers cannot both register the same
        // file. The lock ends with this block, before the set is put into text and written.
        std::unique_lock guard(lock_);
        if (sets_.count(file)) {
            guard.unlock();
            trace(6, "set '%s' exists; ignoring", file);
            out = systemCode(EEXIST);
            return;
        }
        sets_.emplace(file, std::vector<SetHandle>{set});
    }
    std::string text;
    bool serialised = true;
    try {
        text = KT::BackupConfig::emitYAML(set.get());
    } catch (const std::exception& e) {
        trace(1, "write set ex: %s", e.what());
        out = systemCode(EAGAIN);
        serialised = false;
    }
    if (serialised) {
        if (text.empty()) {
            out = systemCode(EINVAL);
            trace(1, "set write failed (%d): %s", EINVAL, file);
        } else {
            ns::Error error;
            if (ns::writeFileAtomically(file.c_str(), text, &error, 0600)) {
                // The caller's error code may still hold an earlier failure, so success has to
                // clear it.
                out.clear();
            } else {
                // A failed write that reports code 0 becomes EIO; otherwise the caller would take
                // it for success.
                const int code = error.code() ? static_cast<int>(error.code()) : EIO;
                out = systemCode(code);
                trace(1, "set write failed (%d): %s", code, file);
            }
        }
    }
    trace(7, "added set '%s'", set->id);
}

std::error_code BackupSetChangeManager::removeSet(const SetHandle& set, const Confirmation& confirm)
{
    if (!set)
        return systemCode(ENOENT);
    path file;
    {
        std::unique_lock guard(lock_);
        // The search goes by address, so a handle kept from before a reload is answered with
        // ENOENT even when a set with the same ID is in the map.
        const auto found = findSet(sets_, set.get());
        if (found == sets_.end()) {
            trace(2, "Remove failed; set '%s' not found", set->id);
            return systemCode(ENOENT);
        }
        file = found->first;
        if (found->second.size() > 1) {
            guard.unlock();
            trace(1, "remove failed, '%s' contains multiple sets!", file);
            throw std::runtime_error(
                "Trying to remove a multi-set bk-config file. This is currently unsupported.");
        }
    }
    // The user is asked with no lock held: the answer may take a while.
    if (!confirm || !confirm(*set, file)) {
        trace(6, "remove of set '%s' not confirmed", set->id);
        return systemCode(ECANCELED);
    }
    {
        std::lock_guard guard(lock_);
        // While the user was being asked, a reload or another removal may have changed the map.
        // The file is deleted only if its entry still holds this very object and nothing else.
        const auto it = sets_.find(file);
        if (it == sets_.end() || it->second.size() != 1 || it->second.front() != set) {
            trace(2, "Remove failed; set '%s' not found", set->id);
            return systemCode(ENOENT);
        }
    }
    std::error_code ec;
    // A file that is reported as already gone (ENOENT) counts as deleted, so its entry is still
    // dropped below.
    if (!fs::remove(file, ec) && ec.value() != ENOENT) {
        trace(1, "remove of '%s' failed (%d)", file, ec.value());
        return ec;
    }
    {
        std::lock_guard guard(lock_);
        // The lock was free during the deletion, so the entry is looked up once more: erasing
        // through the earlier iterator could hit a map that a reload has replaced, and a different
        // set now under this file has to stay.
        const auto it = sets_.find(file);
        if (it != sets_.end() && it->second.size() == 1 && it->second.front() == set)
            sets_.erase(it);
    }
    return {};
}

std::vector<BackupSetChangeManager::SetHandle> BackupSetChangeManager::setsReferencing(const char* text) const
{
    std::vector<SetHandle> result;
    if (!text)
        return result;
    kestrune::u8string wanted;
    try {
        wanted = kestrune::u8string::from_native(text);
    } catch (const std::exception&) {
        return result;  // no volume UUID or path is written that way
    }
    const path wantedPath(wanted);
    std::lock_guard guard(lock_);
    for (const auto& [file, sets] : sets_) {
        for (const auto& set : sets) {
            for (const auto& source : set->sources) {
                bool matches = false;
                if (!source.voluuid.empty()) {
                    // A source whose volume UUID cannot be converted just fails to match by UUID;
                    // its path is still compared below.
                    try {
                        matches = kestrune::u8string(source.voluuid).compare(wanted, 1) == 0;
                    } catch (const std::exception&) {
                    }
                }
                // Paths have to be equal, not nested: a source at "/a/b" is not found by asking
                // for "/a".
                if (matches || path(source.path) == wantedPath) {
                    result.push_back(set);
                    // One matching source is enough; going on would list a set with two matching
                    // sources twice.
                    break;
                }
            }
        }
    }
    return result;
}

std::unordered_set<BackupSetChangeManager::path> BackupSetChangeManager::helperArguments(
    const std::vector<SetHandle>& sets) const
{
    std::unordered_set<path> files;
    for (const auto& set : sets) {
        // The lock is taken anew for each set, so a reload may fall between two of them; handles
        // from the replaced map are then traced and left out of the result.
        std::lock_guard guard(lock_);
        const auto found = findSet(sets_, set.get());
        if (found != sets_.end())
            files.insert(found->first);
        else
            trace(6, "set '%s' (%p) not found", set ? set->id : kestrune::u8string(),
                  static_cast<const void*>(set.get()));
    }
    return files;
}

BackupSetChangeManager::path BackupSetChangeManager::pathForSet(const KT::BackupSet& set) const
{
    // The ID "7F3" gives "7F3.yml" in the folder, while "a/b" throws, since the joined path would
    // lead into a subfolder "a".
    const std::string& id = set.id.str();
    if (id.empty())
        throw std::invalid_argument("Set has an empty UUID");
    // The ID names a file in the folder: it may not lead anywhere else.
    if (id == "." || id == ".." || id.find('/') != std::string::npos)
        throw std::invalid_argument("Set ID '" + id + "' cannot name a file");
    return folder_ / kestrune::u8string(id + ".yml");
}

void BackupSetChangeManager::reload()
{
    // The folder is read before the lock is taken: other callers go on using the old map
    // meanwhile, and an exception leaves it in place.
    SetMap fresh = loadSets(folder_);
    if (fresh.empty())
        trace(7, "reload: 0 sets");
    std::lock_guard guard(lock_);
    sets_ = std::move(fresh);
}

// The answer tells the mount observer whether a reload took place, and so whether to announce
// changed sets.
bool BackupSetChangeManager::reloadForMount(const path& mountPoint)
{
    if (mountPoint.empty() || mountPoint == folder_)
        return false;
    reload();
    trace(7, "change mgr mount reload '%s'", folder_);
    return true;
}

// The map is copied but its handles are shared, so changing a set through the copy changes the
// manager's own object.
BackupSetChangeManager::SetMap BackupSetChangeManager::sets() const
{
    std::lock_guard guard(lock_);
    return sets_;
}

// --- mount monitor ------------------------------------------------------------

struct BackupSetMountMonitor::State {
    // The manager is held by reference and has to outlive the monitor, whose observer reloads it.
    explicit State(BackupSetChangeManager& manager) : manager(manager) {}
    BackupSetChangeManager& manager;
    ns::NotificationCenter* mediaCentre = nullptr;
    KT::NotificationCenter* centre = nullptr;
    std::string hiddenMountRoot;
    std::function<bool(const std::string&)> hiddenMount;
    std::shared_ptr<ns::OperationQueue> queue;
    KT::NotificationCenter::Registration registration;
    // Kept so that the destructor can remove each media observer.
    std::vector<ns::NotificationCenter::ObserverToken> tokens;
};

BackupSetMountMonitor::BackupSetMountMonitor(BackupSetChangeManager& manager, Options options)
    : state_(std::make_unique<State>(manager))
{
    State& s = *state_;
    s.mediaCentre = options.mediaCentre ? options.mediaCentre : &ns::NotificationCenter::defaultCenter();
    s.centre = options.centre ? options.centre : &KT::NotificationCenter::instance();
    s.hiddenMountRoot =
        options.hiddenMountRoot.empty() ? diskarb::request_places().private_root : options.hiddenMountRoot;
    s.hiddenMount = std::move(options.hiddenMount);
    KT::NotificationCenter* centre = s.centre;
    // This observer is registered before the media observers below, so that a mount reported right
    // after they are added already finds it. The payload has to be an fs::path, as mediaMounted()
    // posts it; any_cast throws for any other type.
    s.registration = centre->observe(VLBackupMountNotification, [&manager, centre](const std::any& payload) {
        if (!manager.reloadForMount(std::any_cast<const fs::path&>(payload)))
            return;
        // Receivers have to cast the payload to const void*, the exact type stored here, as
        // std::any does not convert between pointer types.
        centre->notify(KT::async::main_queue(), VLBackupSetsChangedNotification,
                       std::any(static_cast<const void*>(&manager)), false);
    });
    s.queue = ns::OperationQueue::create("copyset.mount", 1);
    for (const char* name : {kKTMediaNotificationMounted, kKTMediaNotificationRenamed}) {
        // The callback uses this and its state, so the destructor removes these observers and
        // drains the queue before the state goes.
        s.tokens.push_back(
            s.mediaCentre->addObserver(name, nullptr, s.queue.get(), [this](const ns::Notification& n) {
                if (auto media = n.objectAs<KTMedia>())
                    mediaMounted(*media);
            }));
    }
    trace(7, "New cmgr: mount");
}

BackupSetMountMonitor::~BackupSetMountMonitor()
{
    for (const auto& token : state_->tokens)
        state_->mediaCentre->removeObserver(token);
    state_->queue.reset();  // runs what is queued (observers removed: nothing) and stops
    state_->registration.reset();
}

void BackupSetMountMonitor::mediaMounted(const KTMedia& media)
{
    const std::string where = media.mountPoint();
    if (where.empty() || !media.isWritable())
        return;
    // Hidden mounts (made for the suite's own work, not for users to
    // browse) never cause a reload.
    if (media.mountedPrivate() || isWithin(where, state_->hiddenMountRoot))
        return;
    // The caller's own test is asked last, only for writable mounts that the checks above let
    // through.
    if (state_->hiddenMount && state_->hiddenMount(where))
        return;
    fs::path mountPoint;
    try {
        mountPoint = fs::path(where);
    } catch (const std::exception&) {
        return;
    }
    // The mount is posted only when acquire() yields something, which is then held until post()
    // has returned.
    if (auto use = state_->centre->acquire())
        state_->centre->post(VLBackupMountNotification, std::any(mountPoint));
}

// Only the monitor's own queue is waited for; a sets-changed notification handed to the main queue
// may still be undelivered when this returns.
void BackupSetMountMonitor::waitUntilIdle()
{
    if (state_->queue)
        state_->queue->waitUntilAllOperationsAreFinished();
}

}  // namespace VL
