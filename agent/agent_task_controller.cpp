/*
 * Decides when the background tasks of disks and volumes may run, and suspends them when the
 * machine is wanted for something else. Media notices keep the task list up to date through
 * mediaAdd(), mediaRemove() and mediaProbed(). Idle, power, program and display events lead to
 * runIdleTask(), which checks idle time, load and services before runTask() checks exception
 * programs and battery. These checks share flags_, antiFlags_ and appExceptions_. A controller is
 * made through create(), because setUp() needs an owning shared_ptr, and its handlers hold weak
 * pointers so that a waiting timer or notice does not keep it alive.
 */
#include "agent/agent_task_controller.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "agent/agent_malware_update_task.h"
#include "agent/agent_sleep_controller.h"
#include "agent/always_on_monitors.h"
#include "agent/scheduled_task.h"
#include "app/copysets/backup_set_change_manager.h"
#include "app/velmora_controller.h"
#include "appframework/application.h"
#include "appframework/notification_center.h"
#include "appframework/power.h"
#include "base/system_idle.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/media_notifications.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/foundation/user_defaults.h"
#include "platform/workspace/process_watcher.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace vigilor {

namespace {

constexpr char kDefragmentTool[] = "F3123E33-FD3C-4232-8E22-D67A9E507E05";
constexpr auto kLowImpactPeriod = std::chrono::seconds(60);
constexpr auto kLowImpactTolerance = std::chrono::seconds(6);
constexpr auto kApplicationScanPeriod = std::chrono::seconds(2);
constexpr auto kTicklePause = std::chrono::seconds(2);
constexpr std::uint32_t kInternalTransport = 1;
constexpr std::uint32_t kExternalTransport = 2;

// Guards sharedController alone.
std::mutex sharedMutex;
std::shared_ptr<VLAgentTaskController> sharedController;
// The controller whose disk model the tool-registry rule asks (the last made).
std::weak_ptr<VLAgentTaskController> registryRuleOwner;
// Added to the load threshold in runIdleTask(). It belongs to the process and not to one
// controller, so a new controller starts with whatever boost the last one left.
float loadBoost = 0;

std::string nameOf(const std::shared_ptr<KTMedia>& media) { return media ? media->bsdName() : "nil"; }

// Tells whether the folder holds the ignore marker, not whether the folder itself exists. An empty
// path or an error while looking counts as no marker.
bool fileExists(const std::string& folder)
{
    if (folder.empty()) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::path(folder) / kVLIgnoreMarkerName, ec);
}

} // namespace

// A mounted media is judged by its own mount point. Otherwise the first mounted logical volume
// decides alone: if it has no marker the answer is false, and later volumes are not looked at.
// With nothing mounted there is no place to look, so nothing is skipped.
bool VLMediaSkipVigilorTests(KTMedia& media)
{
    if (media.isMounted()) return fileExists(media.mountPoint());
    for (const auto& volume : media.logicalVolumes())
        if (volume && volume->isMounted()) return fileExists(volume->mountPoint());
    return false;
}

// --- making ----------------------------------------------------------------------

std::shared_ptr<VLAgentTaskController> VLAgentTaskController::create(Environment environment)
{
    // setUp() calls shared_from_this(), which works only once a shared_ptr owns the object, so
    // this work cannot move into the constructor.
    auto controller = std::shared_ptr<VLAgentTaskController>(new VLAgentTaskController());
    controller->observe();
    controller->setUp(std::move(environment));
    return controller;
}

void VLAgentTaskController::installShared(std::shared_ptr<VLAgentTaskController> controller)
{
    std::lock_guard lock(sharedMutex);
    sharedController = std::move(controller);
}

std::shared_ptr<VLAgentTaskController> VLAgentTaskController::taskController()
{
    {
        // The lock ends with this block, before installShared() takes the same mutex; std::mutex
        // is not recursive, so holding it until then would deadlock.
        std::lock_guard lock(sharedMutex);
        if (sharedController) return sharedController;
    }
    Environment env;
    env.defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor");
    std::error_code ec;
    // The environment carries a raw pointer, so this static keeps the model alive until the
    // process ends, longer than any one use of the controller needs.
    static const auto model = KTMediaController::mediaController(&ec);
    env.media = model.get();
    auto controller = create(std::move(env));
    installShared(controller);
    return controller;
}

VLAgentTaskController::~VLAgentTaskController()
{
    for (auto* timer : {&lowImpactTimer_, &idleRetry_, &tickleTimer_, &appScanTimer_})
        if (*timer) (*timer)->invalidate();
    auto& center = ns::NotificationCenter::defaultCenter();
    for (const auto& token : tokens_) center.removeObserver(token);
    // An observed period above zero means that idleToken_ is registered, and the monitor wants the
    // same period back that addObserver() was given.
    if (env_.idleMonitor && observedPeriod_ > 0) env_.idleMonitor->removeObserver(idleToken_, observedPeriod_);
}

void VLAgentTaskController::setUp(Environment env)
{
    // Members left empty get the system's own source below, so a caller can replace just those it
    // needs. The defaults have no such fallback and must be set, since observeDefaults() uses them
    // unchecked.
    if (!env.loop) env.loop = ns::RunLoop::main();
    if (!env.idleTime) env.idleTime = KTIdleTimeSource::system();
    if (!env.idleMonitor) env.idleMonitor = &KTSystemIdle::shared();
    // With no sample from getloadavg() the answer is empty, and runIdleTask() then leaves out the
    // load check instead of refusing to run.
    if (!env.loadAverage)
        env.loadAverage = []() -> std::optional<double> {
            double load[1];
            if (::getloadavg(load, 1) < 1) return std::nullopt;
            return load[0];
        };
    if (!env.physicalCPUCount) env.physicalCPUCount = [] { return KTApplication::physicalCPUCount(); };
    if (!env.availableCPUCount) env.availableCPUCount = [] { return KTApplication::availableCPUCount(); };
    if (!env.machineSleepTimer) env.machineSleepTimer = [] { return KTApplication::machineSleepTimer(); };
    if (!env.onBattery) env.onBattery = [] { return KTPower::power().isMachineOnBatteryPower(); };
    if (!env.terminateApplication)
        env.terminateApplication = [] {
            if (auto app = KTApplication::sharedApplication()) app->terminate();
        };
    env_ = std::move(env);
    setName("agent");
    setRoundRobinScheduling(true);

    auto& center = ns::NotificationCenter::defaultCenter();
    const std::weak_ptr<VLAgentTaskController> weak =
        std::static_pointer_cast<VLAgentTaskController>(shared_from_this());
    // One wrapper for the media notices: the handler runs only if the controller still lives and
    // the notice carries a KTMedia. The inner function must not capture by reference, because it
    // outlives setUp().
    auto onMedia = [&](const char* name, void (VLAgentTaskController::*handler)(const std::shared_ptr<KTMedia>&)) {
        tokens_.push_back(center.addObserver(name, nullptr, nullptr, [weak, handler](const ns::Notification& n) {
            auto self = weak.lock();
            auto media = n.objectAs<KTMedia>();
            if (self && media) ((*self).*handler)(media);
        }));
    };
    onMedia(kKTMediaNotificationAppeared, &VLAgentTaskController::mediaAdd);
    onMedia(kKTMediaNotificationDisappeared, &VLAgentTaskController::mediaRemove);
    onMedia(kKTMediaNotificationProbed, &VLAgentTaskController::mediaProbed);
    onMedia(kKTMediaNotificationUpdatedInfo, &VLAgentTaskController::mediaUpdated);
    onMedia(kKTMediaNotificationMounted, &VLAgentTaskController::mediaUpdated);

    // A copy set that changed may concern any mounted volume with a UUID.
    backupSetsToken_ = std::make_shared<KT::NotificationCenter::Registration>(
        KT::NotificationCenter::instance().observe(VLBackupSetsChangedNotification, [weak](const std::any&) {
            // The work is posted to the main run loop rather than done inside the notice. The weak
            // pointer is locked again when it runs, so a controller destroyed in between is passed
            // over.
            ns::RunLoop::main()->post([weak] {
                auto self = weak.lock();
                if (!self || !self->env_.media) return;
                self->trace(6, "backup sets changed");
                for (const auto& media : self->env_.media->mediaPassingTest(
                         [](const KTMediaRef& m) { return m->isMounted() && !m->uuidString().empty(); })) {
                    self->mediaUpdated(media);
                    self->trace(7, "set change: processed " + media->bsdName());
                }
            });
        }));

    // The notice below reports changes only, so the state at the start has to be read here;
    // otherwise a machine started on battery would count as on mains until the next change.
    if (env_.onBattery()) flags_ |= kOnBattery;
    tokens_.push_back(center.addObserver(KTPowerSourceDidChangeNotification, nullptr, nullptr,
                                         [weak](const ns::Notification& n) {
                                             auto self = weak.lock();
                                             if (!self) return;
                                             auto source = n.objectAs<std::string>();
                                             self->powerSourceDidChange(source ? *source : std::string());
                                         }));
    tokens_.push_back(center.addObserver(KTSystemDidActivateNotification, nullptr, nullptr,
                                         [weak](const ns::Notification&) {
                                             if (auto self = weak.lock()) self->systemDidActivate();
                                         }));
    // The background process monitor's notes of watched programs.
    tokens_.push_back(center.addObserver(kVLWorkspaceDidLaunchApplicationNotification, nullptr, nullptr,
                                         [weak](const ns::Notification& n) {
                                             if (auto self = weak.lock()) self->appLaunched(n.userInfo());
                                         }));
    tokens_.push_back(center.addObserver(kVLWorkspaceDidTerminateApplicationNotification, nullptr, nullptr,
                                         [weak](const ns::Notification& n) {
                                             if (auto self = weak.lock()) self->appKilled(n.userInfo());
                                         }));
    // Runs of this controller's tasks start the watch for exception applications.
    for (const char* name : {VLTaskDidRun, VLTaskDidResume})
        tokens_.push_back(center.addObserver(name, nullptr, nullptr, [weak](const ns::Notification& n) {
            auto self = weak.lock();
            auto task = n.objectAs<VLTask>();
            // The notification centre is shared, so tasks of other controllers arrive here too and
            // must not start this controller's scan.
            if (self && task && task->controller() == self) self->armApplicationScan();
        }));
    // The exception applications that run already.
    for (const auto& name : runningExceptions(fixedAppExceptions()))
        appLaunched(ns::Dict{{kVLApplicationBundleIdentifierKey, name}, {kVLApplicationPathKey, ""}});

    observeDefaults();
    monitors_ = VLAlwaysOnMonitors::create(
        {env_.defaults, env_.launchItemMonitor, env_.logMonitor, env_.malwareDatabaseMonitor});
    tokens_.push_back(center.addObserver(velmora::VLLaunchDidCompleteNotification, nullptr, nullptr,
                                         [weak](const ns::Notification&) {
                                             if (auto self = weak.lock()) self->didFinishLaunch();
                                         }));

    registryRuleOwner = weak;
    static std::once_flag registryRule;
    // The rule is added once per process and so cannot capture this controller; it asks
    // registryRuleOwner at each call. Only the defragment tool is limited, and it is refused just
    // for a recovery volume the model knows. With no controller, no model or an unknown name the
    // tool is allowed.
    std::call_once(registryRule, [] {
        VLToolRegistry::addOperationPredicate([](const std::string& tool, const std::string& item) {
            if (tool != kDefragmentTool) return true;
            auto self = registryRuleOwner.lock();
            if (!self || !self->env_.media) return true;
            const auto media = self->env_.media->mediaWithBSDName(item);
            return !(media && media->isKestruneRecoveryVolume());
        });
    });
    installRules();

    // Low-impact tasks get a turn each minute whether or not the machine is idle. They still pass
    // through runTaskPassingTest(), so a presentation or an ending session holds them back.
    lowImpactTimer_ = ns::Timer::scheduled(*env_.loop, kLowImpactPeriod, true, [weak](ns::Timer&) {
        if (auto self = weak.lock()) self->runLowImpactTasks();
    });
    lowImpactTimer_->setTolerance(kLowImpactTolerance);
}

void VLAgentTaskController::observeDefaults()
{
    const std::weak_ptr<VLAgentTaskController> weak =
        std::static_pointer_cast<VLAgentTaskController>(shared_from_this());
    tokens_.push_back(ns::NotificationCenter::defaultCenter().addObserver(
        "NSUserDefaultsDidChangeNotification", env_.defaults.get(), nullptr, [weak](const ns::Notification&) {
            auto self = weak.lock();
            if (!self) return;
            // The notice is not tied to one key, so the idle period is compared with the value
            // last seen, and changes of other settings end here.
            const ns::Value now = self->env_.defaults->objectForKey(kVLIdlePeriodKey);
            if (self->lastPeriodValue_ && *self->lastPeriodValue_ == now) return;
            const auto old = self->lastPeriodValue_;
            self->lastPeriodValue_ = now;
            self->idlePeriodDidChange(old ? *old : ns::Value(), now);
        }));
    // A change made by the main application's settings window.
    if (!env_.defaults->observeExternalChanges(env_.loop)) trace(6, "settings changes of other programs are not seen");
    lastPeriodValue_ = env_.defaults->objectForKey(kVLIdlePeriodKey);
    // A missing old value counts as 0, so a stored period of 600 registers the idle observer at
    // once. lastPeriodValue_ is set first, so that a later notice with the same value is ignored.
    idlePeriodDidChange(std::nullopt, *lastPeriodValue_);
}

void VLAgentTaskController::installRules()
{
    // The setting is read each time the rule is asked, so a switch takes effect without installing
    // the rules again. Only the pointer to the key is kept, so it must be a string literal or live
    // as long.
    auto on = [this](const char* key) { return [this, key](VLTask&) { return settingOn(key); }; };
    auto camera = [](VLTask& task) { return task.media() && task.media()->isPossibleCameraCard(); };
    // Runs only while somebody is at work: on mains power, not idle and with no disk utility
    // running. The closing true makes the rule final, so taskCanRun() skips its check of external
    // drives. With monitorExternalDrives off, an external drive can therefore still pass, unless
    // monitorPreventOnlyInternalDiskSleep is on.
    setTaskRunPredicate("VLPreventDiskSleepTask",
                        {[this, camera](VLTask& task) {
                             if (!settingOn("monitorPreventDiskSleep") || (flags_ & kOnBattery) || isIdle() ||
                                 isDiskUtilityRunning())
                                 return false;
                             if (settingOn("monitorPreventOnlyInternalDiskSleep") &&
                                 !(task.media() && task.media()->transportType() == kInternalTransport))
                                 return false;
                             return !camera(task);
                         },
                         true});
    setTaskRunPredicate("VLAgentFragStatusTask", {on("monitorFrag")});
    setTaskRunPredicate("VLAgentScanTask", {on("monitorPhysical")});
    setTaskRunPredicate("VLAgentVerifyTask", {on("monitorVolumes")});
    setTaskRunPredicate("VLVerifyPrefsTask", {on("monitorPrefs")});
    setTaskRunPredicate("VLFreeSpaceMonitorTask",
                        {[this, camera](VLTask& task) { return !camera(task) && settingOn("monitorFreeSpace"); }});
    setTaskRunPredicate("VLAgentMalwareScanTask", {on("monitorScanForMalware")});
    setTaskRunPredicate("VLMalwareUpdateDBTask", {on("monitorScanForMalware")});
}

// --- helpers -------------------------------------------------------------------------------

void VLAgentTaskController::trace(int level, const std::string& text) const
{
    if (env_.trace) env_.trace(level, text);
    // The text is passed as an argument and not as the format, since a task or media name may
    // contain a percent sign.
    if (auto log = KT::trace::global_logger()) log->write(VL::trace_subsystems::taskc, 0, level, "%s", text.c_str());
}

bool VLAgentTaskController::settingOn(const char* key) const { return env_.defaults->boolForKey(key, false); }

long VLAgentTaskController::idlePeriodSetting() const
{
    // The period is in seconds, and 309 applies when none is stored.
    return static_cast<long>(env_.defaults->integerForKey(kVLIdlePeriodKey, 309));
}

bool VLAgentTaskController::idleFor(double seconds) const
{
    return KTSystemIdle::hasSystemBeenIdleFor(seconds, *env_.idleTime);
}

bool VLAgentTaskController::isIdle() const
{
    const long period = idlePeriodSetting();
    // Zero or less means no waiting: the machine then counts as idle at any time.
    if (period <= 0) return true;
    return idleFor(static_cast<double>(period));
}

// --- the rules ----------------------------------------------------------------------------------

bool VLAgentTaskController::taskCanRun(VLTask& task)
{
    // The checks go in order. The ignore marker bars a task whatever its rule says. Then the rule
    // of its class is asked, and if that rule is final its answer stands, yes or no. Otherwise a
    // yes can still be turned down for an external drive when monitorExternalDrives is off. A task
    // without media meets only the class rule.
    const auto& media = task.media();
    if (media && VLMediaSkipVigilorTests(*media)) {
        trace(6, "IGNORED " + task.description() + "," + media->bsdName());
        return false;
    }
    bool answer = true;
    if (const auto rule = rules_.find(task.className()); rule != rules_.end() && rule->second.test) {
        answer = rule->second.test(task);
        if (rule->second.final) return answer;
    }
    if (answer && !settingOn("monitorExternalDrives") && media && media->transportType() == kExternalTransport) {
        trace(6, "IGNORED-EXTERNAL " + task.description() + "," + media->bsdName());
        return false;
    }
    return answer;
}

std::string VLAgentTaskController::statusDescriptionForTask(const VLTask& task) const
{
    // Asks the run rule itself, so passing conditions show as Disabled too: on battery, for
    // example, VLPreventDiskSleepTask does. The casts are needed because taskCanRun() takes a
    // mutable task and is not const.
    if (!const_cast<VLAgentTaskController*>(this)->taskCanRun(const_cast<VLTask&>(task))) return VLLocalized("Disabled");
    return task.statusDescription();
}

// --- running -----------------------------------------------------------------------------------

void VLAgentTaskController::runTask()
{
    // A launch since the last look counts before a heavy run.
    scanApplicationExceptions();
    // One exception program is enough to hold back the run, while battery power does so only if
    // monitorBatterySuspend is on. No retry is set here; appKilled() and powerSourceDidChange()
    // start the next attempt.
    if (appExceptions_.empty() && !(settingOn("monitorBatterySuspend") && (flags_ & kOnBattery))) {
        VLTaskController::runTask();
        return;
    }
    trace(6, "runTask abort: app exceptions > 0 or on battery");
}

void VLAgentTaskController::runTaskPassingTest(const std::function<bool(VLTask&)>& test)
{
    // antiFlags_ masks flags without clearing them. During a presentation kPresentation blocks the
    // run, but once the displays sleep the mask lifts it. kSessionEnding is not put into the mask,
    // so it blocks to the end.
    if ((flags_ & ~antiFlags_) & (kPresentation | kSessionEnding)) return;
    VLTaskController::runTaskPassingTest(test);
}

void VLAgentTaskController::runNextTask()
{
    runIdleTask();
    // When the machine is idle, runIdleTask() has had its turn, even if load made it refuse;
    // low-impact tasks then wait for their own timer.
    if (!isIdle()) runLowImpactTasks();
}

void VLAgentTaskController::runLowImpactTasks()
{
    runTaskPassingTest([](VLTask& task) { return task.isLowImpact(); });
}

float VLAgentTaskController::loadAverageBoost() { return loadBoost; }
void VLAgentTaskController::resetLoadAverageBoost() { loadBoost = 0; }

bool VLAgentTaskController::idleRetryPending() const { return idleRetry_ && idleRetry_->isValid(); }

void VLAgentTaskController::scheduleIdleRetry(long period)
{
    if (idleRetry_) idleRetry_->invalidate();
    const std::weak_ptr<VLAgentTaskController> weak =
        std::static_pointer_cast<VLAgentTaskController>(shared_from_this());
    // The wait is the idle period plus ten seconds: 319 for a period of 309, and 10 for zero or a
    // negative one. The earlier retry is cancelled first, so at most one is pending.
    idleRetry_ = ns::performAfterDelay(*env_.loop, std::chrono::seconds(std::max(0L, period) + 10), [weak] {
        if (auto self = weak.lock()) self->runIdleTask();
    });
}

void VLAgentTaskController::runIdleTask()
{
    // This call takes the place of a pending retry; if load or services refuse it below, a new one
    // is set.
    if (idleRetry_) idleRetry_->invalidate();
    idleRetry_.reset();
    const long period = idlePeriodSetting();
    // No retry is set here, since the idle monitor calls again through systemDidIdle() once the
    // machine has been idle for the observed time.
    if (period >= 1 && !idleFor(static_cast<double>(period))) return;
    if (const auto load = env_.loadAverage()) {
        // The fallback is half the physical processors, with 1.5 for fewer than three: 8 give 4.0,
        // 2 give 1.5. The stored threshold is used only above 1 and up to the available
        // processors, so with 8 available a setting of 6 holds, while 12 or 0.5 gives the
        // fallback.
        const unsigned physical = env_.physicalCPUCount();
        const double fallback = physical < 3 ? 1.5 : 0.5 * physical;
        const float setting = static_cast<float>(env_.defaults->doubleForKey("SystemLoadThreshold", 0));
        const double threshold = setting > 1.0f && setting <= static_cast<float>(env_.availableCPUCount())
                                     ? static_cast<double>(setting)
                                     : fallback;
        // Each refusal raises the boost by 0.01, so a load just above the threshold does not block
        // for ever. With threshold 4 and a steady load of 4.025, the attempts at boost 0, 0.01 and
        // 0.02 are refused and the one at 0.03 passes, which sets the boost back to 0.
        if (*load >= static_cast<double>(loadBoost) + threshold) {
            trace(6, "load average threshold exceeded: " + std::to_string(*load) + ">(" + std::to_string(threshold) +
                         "+" + std::to_string(loadBoost) + ")");
            loadBoost += 0.01f;
            scheduleIdleRetry(period);
            return;
        }
        if (loadBoost > 0) {
            trace(6, "load average threshold boost reset");
            loadBoost = 0;
        }
    }
    // Running services tasks also put off the run to a retry, but without raising the boost, since
    // the load is not what stands in the way.
    if (env_.servicesTasksRunning && env_.servicesTasksRunning()) {
        scheduleIdleRetry(period);
        return;
    }
    runTask();
}

void VLAgentTaskController::stopRunningTasksMatchingPredicate(const std::function<bool(VLTask&)>& test)
{
    // An empty test picks every active task. They are suspended and not terminated, so the media
    // handlers still count their classes as present and add no second task.
    for (const auto& task : activeTasks())
        if (!test || test(*task)) task->suspend();
}

void VLAgentTaskController::stopRunningHighImpactTasks()
{
    stopRunningTasksMatchingPredicate([](VLTask& task) { return task.isHighImpact(); });
}

// --- media ----------------------------------------------------------------------------------------

bool VLAgentTaskController::addTasks(const std::vector<VLTaskClass>& classes, const std::shared_ptr<KTMedia>& media)
{
    bool added = false;
    for (const auto& taskClass : classes) {
        // A class without schedule or factory is passed over, and a factory may return null to
        // decline the media. The answer is true only if a task was really added, which mediaAdd()
        // needs to decide on a run.
        if (!taskClass.scheduled || !taskClass.taskWithMedia) continue;
        auto task = taskClass.taskWithMedia(media);
        if (!task) continue;
        trace(6, "task " + task->description() + " added for media " + nameOf(media));
        addTask(task);
        added = true;
    }
    return added;
}

void VLAgentTaskController::mediaAdd(const std::shared_ptr<KTMedia>& media)
{
    // Media with suppressed UI get no tasks, so mediaUpdated() can call this for any media that
    // has none.
    if (!media || media->suppressedUI()) return;
    // A media announced again (the drives the model knew at the start may
    // still have their notices on the way) keeps the tasks it has: a class
    // gets a second task only once the first is terminated.
    std::set<std::string> held;
    for (const auto& task : tasksForMedia(media))
        if (!task->terminated()) held.insert(task->className());
    std::vector<VLTaskClass> classes;
    for (auto& taskClass : VLTask::allTasksSortedByName())
        if (!held.count(taskClass.className)) classes.push_back(std::move(taskClass));
    if (addTasks(classes, media)) runIdleTask();
}

void VLAgentTaskController::mediaRemove(const std::shared_ptr<KTMedia>& media)
{
    // The idle run after this loop lets a task of another media take its turn, if the usual checks
    // allow it.
    for (const auto& task : tasksForMedia(media)) task->terminate();
    runIdleTask();
}

void VLAgentTaskController::mediaProbed(const std::shared_ptr<KTMedia>& media)
{
    const auto tasks = tasksForMedia(media);
    if (tasks.empty()) {
        mediaAdd(media);
        return;
    }
    // Unlike the set in mediaAdd(), this one also counts terminated tasks, among them those ended
    // in this loop. A class whose tool has just become inactive is therefore not added again in
    // the same pass.
    std::set<std::string> had;
    for (const auto& task : tasks) {
        had.insert(task->className());
        const std::string tool = task->toolID();
        if (!tool.empty() && !VLToolRegistry::isToolActiveForMedia(tool, media)) {
            trace(6, "task " + task->description() + " is no longer valid for media " + nameOf(media));
            task->terminate();
        }
    }
    std::vector<VLTaskClass> missing;
    for (auto& taskClass : VLTask::allTasksSortedByName())
        if (!had.count(taskClass.className)) missing.push_back(std::move(taskClass));
    // The result is not used: tasks added after a probe wait for the next idle or low-impact run.
    addTasks(missing, media);
}

void VLAgentTaskController::mediaUpdated(const std::shared_ptr<KTMedia>& media)
{
    // Picks the step from the state it finds, which is why mounts, new facts and changed copy sets
    // can all come here: no tasks yet means add, UI now suppressed means remove, and anything else
    // is checked like a probe.
    if (!media) return;
    if (tasksForMedia(media).empty())
        mediaAdd(media);
    else if (media->suppressedUI())
        mediaRemove(media);
    else
        mediaProbed(media);
}

// --- exception applications ---------------------------------------------------------------------

const std::vector<std::string>& VLAgentTaskController::fixedAppExceptions()
{
    static const std::vector<std::string> names = {"Velmora", "gnome-disks", "gparted", "partitionmanager"};
    return names;
}

std::vector<std::string> VLAgentTaskController::userAppExceptions() const
{
    // Entries may be program names or full paths. A setting that is not a list gives no entries,
    // and items that are empty or not text are left out.
    std::vector<std::string> out;
    const ns::Value list = env_.defaults->objectForKey("monitorRunningAppSuspend");
    if (const auto* array = list.arrayPtr())
        for (const auto& entry : *array)
            if (const auto* text = entry.stringPtr(); text && !text->empty()) out.push_back(*text);
    return out;
}

bool VLAgentTaskController::appException(const ns::Dict& info, bool remove)
{
    // Fixed, background and user entries count alike, and a value must match one exactly. The
    // identifier is tried before the path and the first match ends the search. True means that a
    // watched program was named, even if the set already held it or had nothing to remove.
    std::set<std::string> known(fixedAppExceptions().begin(), fixedAppExceptions().end());
    for (const auto& name : backgroundAppExceptions()) known.insert(name);
    for (const auto& entry : userAppExceptions()) known.insert(entry);
    for (const char* key : {kVLApplicationBundleIdentifierKey, kVLApplicationPathKey}) {
        const std::string value = info.get(key).stringValue();
        if (value.empty() || !known.count(value)) continue;
        if (remove)
            appExceptions_.erase(value);
        else
            appExceptions_.insert(value);
        trace(6, "Application exception " + std::string(remove ? "removed" : "added") + " for " + value);
        return true;
    }
    return false;
}

void VLAgentTaskController::appLaunched(const ns::Dict& info)
{
    if (!appException(info, false)) return;
    trace(7, "app except: stop all");
    // Tasks are stopped only for a watched program. The scan must be going from here on, because
    // it is what notices the program's end when no notice of it comes.
    stopRunningTasks();
    armApplicationScan();
}

void VLAgentTaskController::appKilled(const ns::Dict& info)
{
    // If other exception programs are still running, runTask() turns this run down, so only the
    // end of the last one lets tasks start.
    if (appException(info, true)) runIdleTask();
}

bool VLAgentTaskController::isDiskUtilityRunning() const
{
    for (const auto& name : fixedAppExceptions())
        if (appExceptions_.count(name)) return true;
    // The disk utilities found now, between two looks.
    std::vector<std::string> utilities;
    // The set is asked first because it costs no look at the process list. Velmora is left out of
    // the fresh look, so it counts here only once it has been entered in appExceptions_.
    for (const auto& name : fixedAppExceptions())
        if (name != "Velmora") utilities.push_back(name);
    return !runningExceptions(utilities).empty();
}

std::set<std::string> VLAgentTaskController::runningExceptions(const std::vector<std::string>& entries) const
{
    // The process list is read once for all entries. A process may have no known executable; it
    // can then be matched by name but not by path.
    std::set<std::string> names, executables;
    for (const auto& p : workspace::process_watcher::running_processes(env_.procRoot)) {
        names.insert(p.name);
        if (!p.executable.empty()) executables.insert(p.executable);
    }
    std::set<std::string> running;
    for (const auto& entry : entries) {
        // A path names that program only; a name any program so named.
        const bool isPath = entry.find('/') != std::string::npos;
        if (isPath ? executables.count(entry) != 0 : names.count(entry) != 0) running.insert(entry);
    }
    return running;
}

void VLAgentTaskController::scanApplicationExceptions()
{
    std::vector<std::string> entries = fixedAppExceptions();
    for (const auto& entry : userAppExceptions()) entries.push_back(entry);
    const std::set<std::string> runningNow = runningExceptions(entries);
    for (const auto& entry : entries) {
        const bool running = runningNow.count(entry) != 0;
        // Read inside the loop and not before it, because appLaunched() changes the set: an entry
        // listed twice, say gparted as a fixed and a user entry, is then already known the second
        // time and does not stop the tasks again.
        const bool known = appExceptions_.count(entry) != 0;
        const bool isPath = entry.find('/') != std::string::npos;
        const ns::Dict note{{kVLApplicationBundleIdentifierKey, isPath ? std::string() : entry},
                            {kVLApplicationPathKey, isPath ? entry : std::string()}};
        if (running && !known) appLaunched(note);
        // appKilled() can lead through runIdleTask() and runTask() back into this scan. That ends
        // because the entry is erased before the run starts, so the inner scan no longer sees it
        // as known.
        if (!running && known) appKilled(note);
    }
}

void VLAgentTaskController::armApplicationScan()
{
    if (appScanTimer_ && appScanTimer_->isValid()) return;
    const std::weak_ptr<VLAgentTaskController> weak =
        std::static_pointer_cast<VLAgentTaskController>(shared_from_this());
    appScanTimer_ = ns::Timer::scheduled(*env_.loop, kApplicationScanPeriod, true, [weak](ns::Timer& timer) {
        auto self = weak.lock();
        if (!self) return;
        self->scanApplicationExceptions();
        // Looked at after the scan, which may itself have suspended or started tasks. Active tasks
        // keep the timer going, so that a program launched beside them is noticed within about two
        // seconds.
        bool watched = !self->activeTasks().empty();
        // One list: the function gives a new one at each call.
        const std::vector<std::string> background = backgroundAppExceptions();
        for (const auto& entry : self->appExceptions_)
            if (std::find(background.begin(), background.end(), entry) == background.end()) watched = true;
        // Background names alone do not keep the timer alive, as systemDidActivate() clears them.
        // Once stopped, the scan is armed again when a task runs or resumes, or by appLaunched().
        if (!watched) timer.invalidate();
    });
}

// --- machine and session events -------------------------------------------------------------------

void VLAgentTaskController::powerSourceDidChange(const std::string& source)
{
    const std::uint64_t before = flags_;
    if (source == KTPowerSourceBattery) {
        flags_ |= kOnBattery;
    } else if (source == KTPowerSourceAC) {
        flags_ &= ~kOnBattery;
    } else {
        if (!source.empty()) trace(7, "Unknown PowerSource: " + source);
        return;
    }
    // A notice that repeats the known source changes nothing, so it neither restarts the pause nor
    // stops or starts tasks.
    if (before == flags_) return;
    if (tickleTimer_) tickleTimer_->invalidate();
    const std::weak_ptr<VLAgentTaskController> weak =
        std::static_pointer_cast<VLAgentTaskController>(shared_from_this());
    // The machine's sleep timer can differ between battery and mains, so the observed idle period
    // is worked out again after a short pause. Each change restarts the pause, so several quick
    // ones lead to one reading.
    tickleTimer_ = ns::performAfterDelay(*env_.loop, kTicklePause, [weak] {
        if (auto self = weak.lock()) self->tickleIdlePeriod();
    });
    // Mains power always brings an attempt to run, while battery power stops tasks only if the
    // user asked for it.
    if (!(flags_ & kOnBattery))
        runIdleTask();
    else if (settingOn("monitorBatterySuspend"))
        stopRunningTasks();
}

void VLAgentTaskController::tickleIdlePeriod()
{
    // Passing no old value makes the old one count as 0, so an unchanged setting such as 600 still
    // gets past the comparison and is measured against the current sleep timer.
    idlePeriodDidChange(std::nullopt, env_.defaults->objectForKey(kVLIdlePeriodKey));
}

void VLAgentTaskController::idlePeriodDidChange(const std::optional<ns::Value>& oldValue, const ns::Value& newValue)
{
    if (newValue.isNull()) return;
    std::int64_t n = newValue.int64Value(0);
    std::int64_t o = 0;
    // A null old value is replaced by a number that differs from the new one, 1 for a new 0 and 0
    // for anything else, so the first stored value always counts as a change.
    if (oldValue) o = oldValue->isNull() ? (n == 0 ? 1 : 0) : oldValue->int64Value(0);
    if (n == o) return;
    // The sleep timer is in minutes and the period in seconds. A period that reaches the sleep
    // time would end only when the machine is asleep, so half the sleep time is observed instead:
    // with a timer of 10, periods of 600 and 900 become 300, while 599 stays. A timer of 0 sets no
    // limit.
    const std::int64_t sleepTimer = static_cast<std::int64_t>(env_.machineSleepTimer()) * 60;
    if (sleepTimer != 0 && n >= sleepTimer) n = sleepTimer / 2;
    if (static_cast<double>(n) == observedPeriod_) return;
    // The old observer goes before the new one is added, with the period it was registered under.
    // Setting observedPeriod_ to 0 then records that none is left, which stays true when the new
    // period is zero or negative.
    if (observedPeriod_ > 0) env_.idleMonitor->removeObserver(idleToken_, observedPeriod_);
    observedPeriod_ = 0;
    if (n > 0) {
        const std::weak_ptr<VLAgentTaskController> weak =
            std::static_pointer_cast<VLAgentTaskController>(shared_from_this());
        const auto interval = static_cast<std::uint64_t>(n);
        idleToken_ = env_.idleMonitor->addObserver(
            nullptr,
            [weak, interval](const ns::Notification& note) {
                // Notices for other intervals can arrive here as well; only the one registered for
                // this period counts.
                if (KTSystemIdle::intervalOfNotification(note) != interval) return;
                if (auto self = weak.lock()) self->systemDidIdle();
            },
            static_cast<double>(n));
        observedPeriod_ = static_cast<double>(n);
    }
}

void VLAgentTaskController::systemDidIdle()
{
    // The observed period may be the halved one from idlePeriodDidChange(), so idle time is tested
    // again against the setting itself before anything starts.
    if (!isIdle()) return;
    trace(6, "systemDidIdle: " + std::to_string(observedPeriod_));
    if (background_) background_->watchProcesses(backgroundAppExceptions());
    runIdleTask();
}

void VLAgentTaskController::didFinishLaunch()
{
    trace(6, "didFinishLaunch");
    monitors_->launchDidComplete();
    // The agent's own signature update, on its schedule.
    const std::weak_ptr<VLAgentTaskController> weak =
        std::static_pointer_cast<VLAgentTaskController>(shared_from_this());
    ns::mainQueue().async([weak] {
        auto self = weak.lock();
        if (!self) return;
        // The signature update belongs to no drive, so a placeholder stands in as its media, and
        // the same placeholder is used to find it again.
        const auto placeholder = KTMedia::schedulingPlaceholderMedia();
        // An update task that has not been terminated is kept, so a second launch notice adds no
        // other; a terminated one is replaced.
        for (const auto& task : self->tasksForMedia(placeholder))
            if (task->className() == "VLMalwareUpdateDBTask" && !task->terminated()) return;
        // Added here alone: the class is not offered per media (offered
        // too, the machine's media got a second one).
        if (auto update = VLAgentMalwareUpdateTask::taskWithMedia(placeholder)) {
            self->trace(6, "task " + update->description() + " added for media " + nameOf(placeholder));
            self->addTask(update);
        }
    });
}

void VLAgentTaskController::systemDidActivate()
{
    trace(6, "systemDidActivate");
    // Calls appException() directly, because appKilled() would start an idle run just as the user
    // comes back. The names go under the path key, which serves as well as the identifier, since
    // both are searched.
    for (const auto& name : backgroundAppExceptions()) appException(ns::Dict{{kVLApplicationPathKey, name}}, true);
    if (background_) background_->stopWatching();
    stopRunningHighImpactTasks();
    runLowImpactTasks();
}

void VLAgentTaskController::systemUIModeDidChange(int mode)
{
    if (mode != 0) {
        // The flag is set before the tasks are stopped, so that nothing new gets through
        // runTaskPassingTest() meanwhile. Low-impact tasks already running go on.
        flags_ |= kPresentation;
        stopRunningHighImpactTasks();
    } else {
        flags_ &= ~kPresentation;
        runIdleTask();
    }
}

void VLAgentTaskController::displaysDidSleep()
{
    flags_ |= kDisplaysAsleep;
    // With the screens dark there is nothing to disturb, so a presentation no longer counts. Its
    // flag stays in flags_ and is only masked, and the mask must be set before the run below.
    antiFlags_ |= kPresentation;
    runIdleTask();
}

void VLAgentTaskController::displaysDidWake()
{
    flags_ &= ~kDisplaysAsleep;
    // If the presentation is still on, its flag counts again from here and holds back new runs;
    // tasks already running are not stopped by this.
    antiFlags_ &= ~kPresentation;
}

void VLAgentTaskController::willShutdown()
{
    trace(5, "Terminating due to logout/restart/shutdown request.");
    // Set before the application is asked to quit, so that timers and notices arriving during the
    // shutdown start no further task through runTaskPassingTest().
    flags_ |= kSessionEnding;
    env_.terminateApplication();
}

} // namespace vigilor
