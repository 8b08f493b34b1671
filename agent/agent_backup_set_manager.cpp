/*
 * Keeps the copy-set store in step with its folder and with mounts, and picks out the sets that
 * can run. A change in the folder only sets a flag under State's lock and wakes the reloader
 * thread; that thread waits out the latency, drops the lock and goes through folderChanged and
 * reloadAndPost to the store and the notification centre. Mounts take a separate path through the
 * store's mount monitor, which calls back into mountHidden. The destructor has to stop both
 * sources before it ends and joins the thread, because all of them use State.
 */
#include "agent/agent_backup_set_manager.h"

#include <any>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/copysets/copy_set_support.h"
#include "appframework/notification_center.h"
#include "backupconfig/store.h"
#include "base/async_queue.h"
#include "base/change_monitor.h"
#include "base/filesystem.h"
#include "platform/volumes/volume_sources.h"

namespace fs = kestrune::filesystem::v1;
using VL::copysets_detail::trace;

struct VLAgentBackupSetManager::State {
    Options options;
    KT::NotificationCenter* centre = nullptr;
    fs::change_registration folderWatch;
    std::unique_ptr<VL::BackupSetMountMonitor> mounts;
    // The folder's batches within one latency give one reload: the first
    // arms the wait, the reload runs at its end on the reloader thread.
    std::mutex lock;
    std::condition_variable wake;
    // Set by the folder callback and cleared by the reloader just before it reloads; lock guards
    // it, as it does busy and ending.
    bool changed = false;
    bool busy = false;  // a wait or a reload is under way
    bool ending = false;
    std::thread reloader;
};

namespace {

// A path that is absolute and names an item that exists; the trace names
// why not ("set source" for targets too, as the records always did).
bool reachable(const std::string& text)
{
    fs::path p;
    try {
        p = fs::path(kestrune::u8string::from_native(text));
    } catch (const std::exception&) {
        trace(7, "set source '%s' is unresolved", text);
        return false;
    }
    // A relative path such as "backup/docs" has no root directory and is refused, since its answer
    // would depend on the working directory.
    if (p.root_directory().empty()) {
        trace(7, "set source '%s' is unresolved", text);
        return false;
    }
    std::error_code ec;
    if (!fs::exists(p, ec)) {
        trace(7, "set source '%s' is unreachable: %d", text, ec.value());
        return false;
    }
    return true;
}

}  // namespace

VLAgentBackupSetManager& VLAgentBackupSetManager::shared()
{
    static std::mutex making;
    static VLAgentBackupSetManager* made = nullptr;
    std::lock_guard guard(making);
    // The pointer is assigned only after start returns, so a throw leaves it null and the next
    // call tries again. The mutex makes a concurrent first caller wait instead of starting a
    // second manager.
    if (!made) made = start({}).release();  // lives as long as the process
    return *made;
}

std::unique_ptr<VLAgentBackupSetManager> VLAgentBackupSetManager::start(Options options)
{
    // The constructor is private, so std::make_unique could not reach it.
    return std::unique_ptr<VLAgentBackupSetManager>(new VLAgentBackupSetManager(std::move(options)));
}

VLAgentBackupSetManager::VLAgentBackupSetManager(Options options) : state_(std::make_unique<State>())
{
    // The store is read from the options before the next line moves them into State.
    store_ = options.store ? options.store : &VL::BackupSetChangeManager::instance();
    state_->options = std::move(options);
    state_->centre = state_->options.centre ? state_->options.centre : &KT::NotificationCenter::instance();

    std::error_code ec;
    // The callback holds a bare pointer to State and does no reloading itself, so the monitor's
    // thread is held up only for the flag.
    state_->folderWatch = fs::start_platform_monitor(
        store_->folder(), {nullptr, state_->options.folderLatencyMs, 62, 0},
        [state = state_.get()](fs::change_batch&&) {
            std::lock_guard guard(state->lock);
            state->changed = true;
            state->wake.notify_all();
        },
        ec);
    // Without a folder watch no reloader thread is started, which is why the destructor tests
    // joinable; the mount monitor below is set up either way.
    if (ec) {
        trace(1, "failed to create change monitor for '%s' (%d)", store_->folder(), ec.value());
    } else {
        state_->reloader = std::thread([this] { reloadAfterChanges(); });
    }

    VL::BackupSetMountMonitor::Options mounts;
    mounts.mediaCentre = state_->options.mediaCentre;
    mounts.centre = state_->centre;
    mounts.hiddenMount = [this](const std::string& where) { return mountHidden(where); };
    state_->mounts = std::make_unique<VL::BackupSetMountMonitor>(*store_, std::move(mounts));
    trace(7, "New cmgr: all");
}

VLAgentBackupSetManager::~VLAgentBackupSetManager()
{
    // The mount monitor goes first, since its hiddenMount callback uses this object. The join must
    // come before State is destroyed, because the thread still locks State's mutex; a reload
    // already running is waited for.
    state_->mounts.reset();
    if (!state_->folderWatch.empty()) {
        std::error_code ec;
        fs::remove_change_registration(state_->folderWatch, ec);
    }
    {
        std::lock_guard guard(state_->lock);
        state_->ending = true;
        state_->wake.notify_all();
    }
    if (state_->reloader.joinable()) state_->reloader.join();
}

void VLAgentBackupSetManager::reloadAfterChanges()
{
    const auto latency = std::chrono::milliseconds(state_->options.folderLatencyMs);
    std::unique_lock guard(state_->lock);
    for (;;) {
        state_->wake.wait(guard, [&] { return state_->changed || state_->ending; });
        if (state_->ending) return;
        state_->busy = true;
        // What arrives during the wait belongs to this reload.
        state_->wake.wait_for(guard, latency, [&] { return state_->ending; });
        // Ending cuts the latency wait short and drops the reload that was pending.
        if (state_->ending) return;
        // Cleared before the reload, so a change arriving while it runs is not lost. With 10000
        // ms, changes at 0, 3 and 9 s give one reload at 10 s; one that arrives during that reload
        // starts a new wait when it ends.
        state_->changed = false;
        // The lock is released so that the folder callback and folderReloadPending do not block
        // for the length of a reload.
        guard.unlock();
        folderChanged();
        guard.lock();
        state_->busy = false;
        state_->wake.notify_all();
    }
}

bool VLAgentBackupSetManager::watchingFolder() const { return !state_->folderWatch.empty(); }

void VLAgentBackupSetManager::folderChanged()
{
    if (reloadAndPost()) trace(7, "change mgr dir reload '%s'", store_->folder());
}

bool VLAgentBackupSetManager::reloadAndPost()
{
    try {
        store_->reload();
    } catch (const std::exception& e) {
        // The sets stay as they were: a folder that cannot be read is no
        // folder without sets.
        trace(1, "reload failed: %s", e.what());
        return false;
    }
    // When the centre cannot be acquired the post is skipped and the result is still true, as it
    // speaks for the reload alone. Receivers must any_cast to const void*, the exact type stored.
    if (auto use = state_->centre->acquire())
        state_->centre->notify(KT::async::main_queue(), VLBackupSetsChangedNotification,
                               std::any(static_cast<const void*>(store_)), false);
    return true;
}

bool VLAgentBackupSetManager::mountHidden(const std::string& mountPoint) const
{
    return volumes::mount_point_hidden_from_user(mountPoint, state_->options.visibility);
}

std::vector<VLAgentBackupSetManager::SetHandle> VLAgentBackupSetManager::usableSets(
    const std::vector<SetHandle>& sets) const
{
    std::vector<SetHandle> usable;
    std::error_code ec;
    // One snapshot of the mounts serves every target of every set in this call.
    const volumes::mount_table table = volumes::read_mount_table(ec);
    for (const auto& set : sets) {
        if (!set) continue;
        // The loop goes on after a hit, so each unreachable source still gets its trace record.
        bool source = false;
        for (const auto& s : set->sources)
            if (reachable(s.path.str())) source = true;
        bool target = false;
        for (const auto& store : set->targets) {
            if (!store) continue;
            const std::string text = store->location().text().str();
            // A location with a scheme counts without any test of whether it answers.
            if (!store->location().scheme().empty()) {
                target = true;
                continue;
            }
            if (!reachable(text)) continue;
            std::error_code located;
            // A target for which no mount is located is not treated as hidden and still counts.
            const auto at = table.locate(text, located);
            if (at && volumes::hidden_from_user(at->mount, state_->options.visibility)) {
                trace(7, "set target '%s' is on a mount not shown to the user", text);
                continue;
            }
            target = true;
        }
        if (source && target) usable.push_back(set);
    }
    return usable;
}

void VLAgentBackupSetManager::waitUntilIdle()
{
    state_->mounts->waitUntilIdle();
    fs::detail::wait_for_deliveries();
}

bool VLAgentBackupSetManager::folderReloadPending() const
{
    std::lock_guard guard(state_->lock);
    // changed covers the time from a batch's arrival to the start of the reload, busy the reload
    // itself after changed has been cleared.
    return state_->changed || state_->busy;
}
