/*
 * Runs the copy sets that read from one volume as a scheduled task, through the daemon.
 * taskWithMedia() makes a task only for a volume with a file system, a UUID and at least one set
 * naming it; activeSets_ then holds the usable ones, and canRun() wants it non-empty. start()
 * looks the sets up afresh, asks for authorization and sends their paths to the daemon, and
 * endAsyncCommand() moves the date of the next full scan. A change notice for the sets leads to
 * setsChanged(). The manager, authorization, notification and media lookup come from a replaceable
 * environment shared by the tasks.
 */
#include "agent/backup_set_task.h"

#include <any>
#include <mutex>

#include "agent/agent_backup_set_manager.h"
#include "agent/agent_service_controller.h"
#include "app/clone/copy_task.h"
#include "app/tool_selection.h"
#include "base/foundation_extensions.h"
#include "daemon/protocol/daemon_protocol.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/media_provider.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

constexpr std::uint16_t kBackupTaskTraceSubsystem = 1017;

// Names the trace subsystem once, before the first write. Without a global logger the message is
// dropped.
template <class... Args>
void taskTrace(std::uint8_t level, const char* format, const Args&... args)
{
    static std::once_flag named;
    std::call_once(named, [] { KT::trace::declare_subsystem(kBackupTaskTraceSubsystem, "bktask"); });
    if (auto log = KT::trace::global_logger()) log->write(kBackupTaskTraceSubsystem, 0, level, format, args...);
}

const VLTaskClassRegistration kBackupSetRegistration({"VLBackupSetTask", "Clone", "",
                                                      [](const std::shared_ptr<KTMedia>& m) {
                                                          return std::static_pointer_cast<VLTask>(
                                                              VLBackupSetTask::taskWithMedia(m));
                                                      },
                                                      true});

// Guards environment, which setEnvironment() may replace while other threads read it.
std::mutex environmentLock;
VLBackupSetTask::Environment environment;

// Hands out a copy with the four functions below filled in where unset, so callers can call them
// without a null test and without holding the lock.
VLBackupSetTask::Environment currentEnvironment()
{
    std::lock_guard guard(environmentLock);
    VLBackupSetTask::Environment env = environment;
    if (!env.manager) env.manager = []() -> VLAgentBackupSetManager& { return VLAgentBackupSetManager::shared(); };
    if (!env.authorize) env.authorize = [] { return vigilor::VLAuthorizeWithoutInteraction(); };
    if (!env.notify) env.notify = vigilor::VLPostRefusalNotification;
    if (!env.mediaNamed)
        env.mediaNamed = [](const std::string& name) -> std::shared_ptr<KTMedia> {
            auto provider = KTMediaController::mediaProvider();
            return provider ? provider->mediaWithBSDName(name) : nullptr;
        };
    return env;
}

// The Clone tool may work on a media only when a copy set reads from it.
void registerClonePredicate()
{
    static std::once_flag once;
    // taskWithMedia() may come here many times; without the flag the same predicate would be added
    // again at each call.
    std::call_once(once, [] {
        VLToolRegistry::addOperationPredicate([](const std::string& tool, const std::string& item) {
            if (tool != VLCloneToolID) return true;
            // Fetched at each test, so a later setEnvironment() takes effect although the
            // predicate is registered only once.
            const VLBackupSetTask::Environment env = currentEnvironment();
            auto media = env.mediaNamed(item);
            if (!media) return false;
            const std::string uuid = media->uuidString();
            if (uuid.empty()) return false;
            std::size_t count = 0;
            try {
                count = env.manager().store().setsReferencing(uuid.c_str()).size();
            } catch (const std::exception&) {
                return false;
            }
            taskTrace(6, "op test: '%s' filesystem uuid '%s' has %u sets", media->bsdName(), uuid,
                      static_cast<unsigned>(count));
            return count > 0;
        });
    });
}

} // namespace

void VLBackupSetTask::setEnvironment(Environment env)
{
    std::lock_guard guard(environmentLock);
    environment = std::move(env);
}

std::string VLBackupSetTask::toolName() { return VLToolRegistry::nameOfTool(VLCloneToolID); }
std::string VLBackupSetTask::toolIconName() { return VLToolRegistry::iconNameForTool(VLCloneToolID); }
std::string VLBackupSetTask::toolID() const { return VLCloneToolID; }

std::shared_ptr<VLBackupSetTask> VLBackupSetTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    if (!media) return nullptr;
    const Environment env = currentEnvironment();
    VLAgentBackupSetManager* manager = nullptr;
    // The manager may throw while it sets up its directory; then the volume gets no task.
    try {
        manager = &env.manager();
    } catch (const std::exception& e) {
        taskTrace(1, "failed to create set dir: %s", e.what());
        return nullptr;
    }
    // Placed before the media tests so that the predicate exists even when this media gets no
    // task.
    registerClonePredicate();
    if (!media->hasFileSystem()) {
        taskTrace(6, "'%s' media does not have a filesystem", media->bsdName());
        return nullptr;
    }
    const std::string uuid = media->uuidString();
    if (uuid.empty()) {
        taskTrace(6, "'%s' media filesystem '%d' does not have UUID", media->bsdName(),
                  static_cast<std::int64_t>(media->fsType()));
        return nullptr;
    }
    const auto sets = manager->store().setsReferencing(uuid.c_str());
    if (sets.empty()) {
        taskTrace(6, "'%s' filesystem uuid '%s' has no sets", media->bsdName(), uuid);
        return nullptr;
    }
    taskTrace(7, "'%s' filesystem uuid '%s' has %u sets", media->bsdName(), uuid, static_cast<unsigned>(sets.size()));
    auto task = VLTask::create<VLBackupSetTask>(std::move(media));
    // This may be empty although sets is not: the task then exists, but canRun() refuses until
    // setsChanged() finds a usable set.
    task->activeSets_ = manager->usableSets(sets);
    return task;
}

void VLBackupSetTask::commonInit()
{
    VLScheduledTask::commonInit();
    // Suspending is cleared here, in line with stop(), which only traces the request.
    setFlags(vltask::kNoFailureMessage, vltask::kMaySuspend);
    // The manager is started with the first task (taskWithMedia made it).
    const std::weak_ptr<VLTask> weak = weak_from_this();
    // The observer holds a weak pointer and hops to the main loop, so setsChanged() runs there
    // whatever thread posts the notice, and a notice for a destroyed task does nothing.
    changeReg_ = KT::NotificationCenter::instance().observe(VLBackupSetsChangedNotification, [weak](const std::any&) {
        ns::RunLoop::main()->post([weak] {
            if (auto self = std::static_pointer_cast<VLBackupSetTask>(weak.lock())) self->setsChanged();
        });
    });
    loadNextFullScan();
}

void VLBackupSetTask::loadNextFullScan()
{
    const ns::Value stored = persistentValueForKey(nextFullScanKey());
    // A missing or non-numeric value leaves the date empty, which fullScan() takes as due.
    nextFullScan_ = stored.isNumber() ? std::optional<ns::Date>(ns::Date(stored.doubleValue())) : std::nullopt;
}

std::vector<VLBackupSetTask::SetHandle> VLBackupSetTask::usableSetsOfMedia(const std::string& uuid) const
{
    try {
        auto& manager = currentEnvironment().manager();
        return manager.usableSets(manager.store().setsReferencing(uuid.c_str()));
    } catch (const std::exception& e) {
        taskTrace(1, "failed to create set dir: %s", e.what());
        return {};
    }
}

bool VLBackupSetTask::canRun() const { return VLScheduledTask::canRun() && !activeSets_.empty(); }

bool VLBackupSetTask::start()
{
    if (!media()) return false;
    const std::string uuid = media()->uuidString();
    if (uuid.empty()) {
        taskTrace(6, "'%s' media filesystem '%d' does not have UUID", media()->description(),
                  static_cast<std::int64_t>(media()->fsType()));
        return false;
    }
    // Read again instead of using activeSets_, as the store may have changed since the last notice
    // was handled.
    const auto sets = usableSetsOfMedia(uuid);
    if (sets.empty()) {
        taskTrace(6, "'%s' filesystem uuid '%s' has no active sets", media()->description(), uuid);
        return false;
    }
    const Environment env = currentEnvironment();
    std::unordered_set<VL::BackupSetChangeManager::path> files;
    // A failure here leaves files empty, and the test below reports it and ends the start.
    try {
        files = env.manager().store().helperArguments(sets);
    } catch (const std::exception&) {
    }
    if (files.empty()) {
        taskTrace(2, "'%s' filesystem uuid '%s' failed to get set paths!", media()->description(), uuid);
        return false;
    }
    ns::Array paths;
    for (const auto& file : files) {
        const std::string text = file.native().str();
        taskTrace(7, "start task: add config '%s'", text);
        paths.push_back(ns::Value(text));
    }
    // velmorad runs the copy as root: the administrator's action, asked
    // without interaction. A refusal runs nothing; the user may run the
    // same copy set from the main application, which may ask.
    const std::int64_t authorization = env.authorize ? env.authorize() : 0;
    if (authorization == vld::kAuthorizationDenied || authorization == vld::kAuthorizationCanceled) {
        taskTrace(2, "'%s' copy refused: velmorad wants an administrator (%d)", media()->description(),
                  authorization);
        postRefusal();
        // Moves the next attempt a whole interval away, so the user does not get the refusal note
        // again at once.
        rescheduleRunAfterInterval(runInterval());
        return false;
    }
    // Read once, so that the trace and the request agree even if the date passes in between.
    const bool full = fullScan();
    if (full) taskTrace(7, "Full scan '%s'", media()->mountPoint());
    // endAsyncCommand() looks for the same fullTreeScan key in the result to learn whether this
    // run was a full one.
    ns::Dict request{{"fspaths", paths}, {"lowpri", true}, {"fullTreeScan", full}};
    setCid(VLTaskDaemonChannel()->startCommand("startBackupSet:", request, shared_from_this()));
    return cid() != -1;
}

void VLBackupSetTask::postRefusal()
{
    ns::Dict info;
    if (auto selection = velmora::VLToolSelectionWithID(std::string(VLCloneToolID), media()))
        info.set(vigilor::kVLServiceToolSelectionKey, *selection);
    const std::string volume = media()->displayName();
    currentEnvironment().notify(
        VLLocalized("Copy Set Needs an Administrator"),
        VLFormat(VLLocalized("The copy sets of \u201c%@\u201d were not run. Click to open Velmora, where you can "
                             "run them as an administrator."),
                 {volume}),
        info);
}

void VLBackupSetTask::endAsyncCommand(const ns::Dict& result)
{
    // Worked out before the base class handles the end, while the running flag still describes
    // this run; a report for another run must not move the full-scan date.
    const bool ofThisRun = (flags() & vltask::kRunning) && !reportIsForAnotherRun(result);
    // Only a full scan that completed moves the next one: after a failed
    // one the next run scans the whole tree again.
    if (ofThisRun && result.get("fullTreeScan").boolValue(false) && result.get("error").stringValue().empty())
        updateNextFullScan();
    VLScheduledTask::endAsyncCommand(result);
}

void VLBackupSetTask::stop()
{
    taskTrace(2, "[stop] request for %s ignored", media() ? media()->bsdName() : std::string());
}

std::string VLBackupSetTask::statusDescription() const
{
    if (running()) return VLLocalized("Cloning\u2026");
    return VLScheduledTask::statusDescription();
}

std::string VLBackupSetTask::intentDescription() const { return VLLocalized("Clone scheduled"); }

ns::Date VLBackupSetTask::fullScanEpoch() { return NSCalendar::midnight(*scheduleLoop()->clock()); }

// Due when no date is known, as when none was ever stored, or once the schedule's clock reaches
// it.
bool VLBackupSetTask::fullScan() const { return !nextFullScan_ || now() >= *nextFullScan_; }

void VLBackupSetTask::updateNextFullScan()
{
    // The member and the stored value change together, so a reload by persistenceChanged() finds
    // the same date.
    nextFullScan_ = fullScanEpoch();
    setPersistentValue(nextFullScan_->timeIntervalSinceReferenceDate(), nextFullScanKey());
    taskTrace(6, "Next full-scan task scheduled for '%s'", ns::Value(*nextFullScan_));
}

void VLBackupSetTask::persistenceChanged()
{
    // A running task keeps its date, since the end of a completed full scan writes a new one;
    // otherwise the stored value replaces the one in memory.
    if (running()) {
        taskTrace(5, "%s persistence changed while running.", media() ? media()->bsdName() : std::string());
    } else {
        loadNextFullScan();
    }
    VLScheduledTask::persistenceChanged();
}

void VLBackupSetTask::setsChanged()
{
    const std::string uuid = media() ? media()->uuidString() : std::string();
    if (uuid.empty()) {
        activeSets_.clear();
        taskTrace(6, "'%s' media filesystem '%d' does not have UUID", media() ? media()->bsdName() : std::string(),
                  static_cast<std::int64_t>(media() ? media()->fsType() : 0));
        return;
    }
    auto sets = usableSetsOfMedia(uuid);
    // Only a changed count of usable sets brings the run forward, and never during a run. Going
    // from 1 to 2 sets schedules it in 60 seconds; going from 2 to 0 just empties activeSets_, and
    // canRun() then refuses.
    if (!sets.empty() && sets.size() != activeSets_.size() && !running()) {
        rescheduleRunAfterInterval(60);
        taskTrace(7, "Task for '%s' active sets changed, resheduled to run ASAP.", media()->bsdName());
    }
    // Stored last, because the comparison above needs the old size.
    activeSets_ = std::move(sets);
}
