/*
 * Turns disk notifications into edits of two lists, one of drives and one of volumes, and hands
 * them to the host window. The notification handlers change devices_ and volumes_ at once and then
 * ask for a reload; when its timer fires, the list goes to the host whole. Changes that leave a
 * listed medium in place go to the host directly as info updates. Timers, posted blocks and alert
 * answers can come after the handler is gone, so they check a weak reference to alive_ before
 * touching it. The host must be ready for setDevices before initializeMedia is called, since that
 * call already delivers the lists.
 */
#include "app/mainwindow/media_event_handler.h"

#include <algorithm>
#include <atomic>
#include <future>

#include "app/tool_selection.h"
#include "base/async_queue.h"
#include "base/string_extensions.h"
#include "media/media_notifications.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/tool_registry.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

// Shared by every handler in the process, and set on the run loop only after the icons have been
// fetched.
std::atomic<bool> gIconsLoaded{false};
// 0 while idle and 1 while loadMediaIcons runs; the compare-exchange there lets one caller
// through.
std::atomic<int> gIconGate{0};

constexpr char kVolTable[] = "volTable";
constexpr char kDevTable[] = "devTable";
constexpr char kSeenDroboKey[] = "HasSeenDroboWarning";
constexpr char kIgnoreReadOnlyKey[] = "monitorIgnoreReadOnly";
constexpr std::int64_t kDismissedCode = -60006;

void trace(std::uint16_t event, std::uint8_t level, const char* format, const std::string& name)
{
    if (auto log = KT::trace::global_logger())
        log->write(VL::trace_subsystems::vlm, event, level, format, name);
}

// The description is built before the logger is looked up, so it costs the same when no logger is
// installed. The medium must not be null.
void trace(std::uint16_t event, std::uint8_t level, const char* format, const KTMediaRef& m)
{
    trace(event, level, format, m->description());
}

std::string localized(const char* english) { return ns::localized(english); }

}  // namespace

// A dismissal is recognised in two forms: the numeric error itself, or a reason text that contains
// "(code -60006)". The closing bracket is part of the search, so a longer number such as -600061
// does not match.
bool VLMediaFailureIsDismissal(const ns::Dict& info)
{
    if (info.int64(kExtMediaKeyOpFailureError) == std::optional<std::int64_t>(kDismissedCode))
        return true;
    const std::string reason = info.get(kExtMediaKeyOpFailureReason).stringValue();
    return reason.find("(code " + std::to_string(kDismissedCode) + ")") != std::string::npos;
}

// Nothing is observed until initializeMedia. The centre is held by reference and used again in the
// destructor, so it must outlive the handler.
VLMediaEventHandler::VLMediaEventHandler(ns::NotificationCenter& center, std::shared_ptr<ns::RunLoop> loop,
                                         std::shared_ptr<ns::UserDefaults> defaults, VLMediaEventHost& host)
    : center_(center), loop_(std::move(loop)), defaults_(std::move(defaults)), host_(host)
{
    toolCheck_ = [](const std::string& tool, const KTMediaRef& m) {
        return VLToolRegistry::canToolOperateOnMedia(tool, m);
    };
}

// The flag goes down first, so blocks already queued find it false and do nothing. The observers
// captured a bare this and have to be removed here.
VLMediaEventHandler::~VLMediaEventHandler()
{
    *alive_ = false;
    for (auto& token : tokens_)
        center_.removeObserver(token);
    for (auto* timer : {&volTimer_, &devTimer_, &droboTimer_})
        if (*timer)
            (*timer)->invalidate();
}

void VLMediaEventHandler::initializeMedia()
{
    // Calls through these member pointers still dispatch virtually, so a subclass's mediaAdd is
    // the one that runs.
    const std::pair<const char*, void (VLMediaEventHandler::*)(const KTMediaRef&)> handlers[] = {
        {kKTMediaNotificationAppeared, &VLMediaEventHandler::mediaAdd},
        {kKTMediaNotificationDisappeared, &VLMediaEventHandler::mediaRemove},
        {kKTMediaNotificationMounted, &VLMediaEventHandler::volMount},
        {kKTMediaNotificationUnmounted, &VLMediaEventHandler::volUnmount},
        {kKTMediaNotificationUpdatedInfo, &VLMediaEventHandler::mediaInfoUpdated},
    };
    for (const auto& [name, handler] : handlers) {
        // The member pointer is captured by value because the table is a local that is gone by the
        // time a notification arrives. A notification whose object is no KTMedia is ignored.
        tokens_.push_back(center_.addObserver(name, nullptr, nullptr, [this, handler](const ns::Notification& n) {
            if (auto m = n.objectAs<KTMedia>())
                (this->*handler)(m);
        }));
    }
    // Registered apart from the table because mediaError also needs the notification's user info.
    tokens_.push_back(
        center_.addObserver(kKTMediaNotificationOpFailure, nullptr, nullptr, [this](const ns::Notification& n) {
            if (auto m = n.objectAs<KTMedia>())
                mediaError(m, n.userInfo());
        }));
    probeMedia();
}

// Delivers both lists at once instead of through the timers. Pending reloads are cancelled first,
// as they would only hand over the same lists again.
void VLMediaEventHandler::probeMedia()
{
    host_.setBusy(true);
    for (auto* timer : {&volTimer_, &devTimer_})
        if (*timer) {
            (*timer)->invalidate();
            timer->reset();
        }
    std::sort(volumes_.begin(), volumes_.end(), KTMediaDisplayOrder{});
    std::sort(devices_.begin(), devices_.end(), KTMediaDisplayOrder{});
    if (host_.answersSetVolumes())
        host_.setVolumes(volumes_);
    host_.setDevices(devices_);
    host_.setBusy(false);
}

bool VLMediaEventHandler::iconsLoaded() { return gIconsLoaded.load(); }

// The icons are looked up on the calling thread, while the flag, the host and the notification are
// handled in a block posted to the run loop.
void VLMediaEventHandler::loadMediaIcons(const KTMediaList& rootMedia)
{
    int idle = 0;
    if (!gIconGate.compare_exchange_strong(idle, 1))
        return;  // a load is under way
    if (!gIconsLoaded.load()) {
        for (const auto& m : rootMedia)
            (void)m->icon();
        std::weak_ptr<bool> alive = alive_;
        loop_->post([this, alive] {
            if (!alive.lock() || !*alive.lock())
                return;
            // Set before anyone is told, so a listener that asks iconsLoaded() in response gets
            // true.
            gIconsLoaded = true;
            host_.allMediaInfoDidChange();
            center_.post(ns::Notification(VLDidLoadMediaIconsNotification));
        });
    }
    gIconGate = 0;
}

bool VLMediaEventHandler::isSupportedDevice(const KTMediaRef& m) const
{
    if (m->isVLDevice())
        return true;
    // For a host without a volume list, a whole disk that carries a file system itself counts as a
    // drive. With a volume list, the same disk is left to the volumes.
    if (!host_.answersSetVolumes() && m->isWholeDisk())
        return m->hasFileSystem();
    return false;
}

// The checks run in order and the first that applies decides. A host that does not filter answers
// with an empty optional, which counts as false here, and without user defaults the read-only rule
// is off.
bool VLMediaEventHandler::suppressDevice(const KTMediaRef& m) const
{
    if (m->suppressedUI())
        return true;
    if (host_.filterNonUserDevices().value_or(false)) {
        if (m->volumeProxy()->isFilesystemPrivate()) {
            trace(1, 7, "private FS: %s", m);
            return true;
        }
    }
    if (defaults_ && defaults_->boolForKey(kIgnoreReadOnlyKey) && !m->isMediaWritable()) {
        trace(1, 7, "read-only dev: %s", m);
        return true;
    }
    return false;
}

// The same rules as for drives, except that the private file system filter does not apply to
// volumes.
bool VLMediaEventHandler::suppressVolume(const KTMediaRef& m) const
{
    if (m->suppressedUI())
        return true;
    if (defaults_ && defaults_->boolForKey(kIgnoreReadOnlyKey) && !m->isMediaWritable()) {
        trace(1, 7, "read-only vol: %s", m);
        return true;
    }
    return false;
}

// Compares with isEqual and not by pointer, since one medium can arrive as different objects.
bool VLMediaEventHandler::contains(const KTMediaList& list, const KTMediaRef& m)
{
    return std::any_of(list.begin(), list.end(), [&](const KTMediaRef& x) { return x->isEqual(*m); });
}

bool VLMediaEventHandler::isManagedDevice(const KTMediaRef& m) const { return contains(devices_, m); }

void VLMediaEventHandler::remove(KTMediaList& list, const KTMediaRef& m)
{
    list.erase(std::remove_if(list.begin(), list.end(), [&](const KTMediaRef& x) { return x->isEqual(*m); }),
               list.end());
}

// Appends m, replaces an equal other object with it, or (same) finds the
// very object there already.
void VLMediaEventHandler::add(KTMediaList& list, const KTMediaRef& m, bool& changed, bool& same)
{
    // Exactly one of the two flags is true on return. Replacing an equal object counts as a
    // change, so callers reload and the host receives the newer object.
    changed = same = false;
    auto it = std::find_if(list.begin(), list.end(), [&](const KTMediaRef& x) { return x->isEqual(*m); });
    if (it == list.end()) {
        list.push_back(m);
        changed = true;
    } else if (it->get() == m.get()) {
        same = true;
    } else {
        *it = m;
        changed = true;
    }
}

// A medium can end up in both lists: after the drive step, one that is not a supported drive, or
// was just added as one, is still tried as a volume. A suppressed drive stops at the first step.
void VLMediaEventHandler::mediaAdd(const KTMediaRef& m)
{
    if (m->isPossibleOSXRecoveryVolume()) {
        trace(1, 7, "possible recovery volume: %s", m);
        // Marked before the rules below run, because both of them refuse a medium with suppressed
        // UI. The probe's closure holds its own reference, so the medium lives until the
        // background queue has finished with it.
        m->setSuppressedUI(true);
        std::packaged_task<void()> probe([m] { m->forceProbe(); });
        KT::async::background_queue().async(std::move(probe));
    }
    if (m->isDrobo())
        scheduleDroboWarning();
    if (isSupportedDevice(m)) {
        if (suppressDevice(m)) {
            trace(0, 6, "dev suppressed: %s", m);
            return;
        }
        bool changed = false, same = false;
        add(devices_, m, changed, same);
        // The very same object was already listed, so there is nothing to reload.
        if (same)
            return;
        scheduleReloadForTable(kDevTable);
        trace(0, 6, "dev added: %s", m);
    } else {
        trace(0, 6, "dev not supported: %s", m);
    }
    if (m->hasFileSystem() && !suppressVolume(m)) {
        bool changed = false, same = false;
        add(volumes_, m, changed, same);
        if (same)
            return;
        scheduleReloadForTable(kVolTable);
        trace(0, 6, "vol added: %s", m);
    } else {
        trace(0, 6, m->hasFileSystem() ? "vol suppressed: %s" : "vol suppressed (no fS): %s", m);
    }
}

// Membership is tested before removing, so a reload is scheduled only for a list that really
// changes.
void VLMediaEventHandler::mediaRemove(const KTMediaRef& m)
{
    remove(remount_, m);
    if (contains(devices_, m)) {
        trace(0, 6, "dev removed: %s", m);
        remove(devices_, m);
        scheduleReloadForTable(kDevTable);
    }
    if (contains(volumes_, m)) {
        trace(0, 6, "vol removed: %s", m);
        remove(volumes_, m);
        scheduleReloadForTable(kVolTable);
    }
}

// Applies the volume rules again at mount time: an unlisted volume that now passes is added, and a
// listed one that now fails is removed. In the remaining cases membership stays as it is and the
// host only hears of changed info.
void VLMediaEventHandler::volMount(const KTMediaRef& m)
{
    const bool keep = m->hasFileSystem() && !suppressVolume(m);
    const bool present = contains(volumes_, m);
    if (!present && keep) {
        volumes_.push_back(m);
        trace(0, 6, "vol added: %s", m);
        scheduleReloadForTable(kVolTable);
    } else if (present && !keep) {
        remove(volumes_, m);
        trace(0, 6, "vol removed: %s", m);
        scheduleReloadForTable(kVolTable);
    } else {
        host_.volumeInfoDidChange(m);
    }
    // The selection may be another object for the same medium, hence isEqual.
    if (auto selected = host_.selectedMedia(); selected && selected->isEqual(*m)) {
        host_.setSelectedMediaIsMounted(true);
        host_.updateSelectedMediaOverview();
    }
}

// An unmounted volume stays in the list, since only its state has changed. Removal comes with
// mediaRemove or when the rules stop accepting it.
void VLMediaEventHandler::volUnmount(const KTMediaRef& m)
{
    if (contains(volumes_, m))
        host_.volumeInfoDidChange(m);
    trace(0, 6, "unmount: %s", m);
    if (auto selected = host_.selectedMedia(); selected && selected->isEqual(*m)) {
        host_.setSelectedMediaIsMounted(false);
        host_.updateSelectedMediaOverview();
    }
    host_.removeCachedInfoForMedia(m);
}

// Applies the rules again with the medium's new information, first for the volume list and then,
// independently, for the drive list.
void VLMediaEventHandler::mediaInfoUpdated(const KTMediaRef& m)
{
    if (contains(volumes_, m)) {
        if (!m->hasFileSystem() || suppressVolume(m)) {
            remove(volumes_, m);
            trace(0, 6, "vol removed: %s", m);
            scheduleReloadForTable(kVolTable);
        } else {
            host_.volumeInfoDidChange(m);
        }
    } else if (m->hasFileSystem() && !suppressVolume(m)) {
        volumes_.push_back(m);
        trace(0, 6, "vol added: %s", m);
        scheduleReloadForTable(kVolTable);
    }

    if (!contains(devices_, m)) {
        if (isSupportedDevice(m)) {
            if (suppressDevice(m)) {
                trace(0, 6, "dev suppressed: %s", m);
            } else {
                devices_.push_back(m);
                trace(0, 6, "dev added: %s", m);
                scheduleReloadForTable(kDevTable);
            }
        } else if (host_.filterNonUserDevices().has_value()) {
            // The news may matter to the drive above this medium, so that one is judged again, but
            // only for hosts that answer the filter question, whether with true or false. The
            // recursion ends at a medium that is listed or supported, has no progenitor, or is its
            // own.
            auto progenitor = m->progenitor();
            if (progenitor && progenitor.get() != m.get()) {
                trace(0, 6, "processing parent: %s", progenitor);
                mediaInfoUpdated(progenitor);
            }
        }
    } else if (suppressDevice(m)) {
        remove(devices_, m);
        trace(0, 6, "dev removed: %s", m);
        scheduleReloadForTable(kDevTable);
    } else {
        host_.deviceInfoDidChange(m);
    }
}

// Each call restarts the wait. With changes at 0, 4 and 8 ms, the timers due at 10 and 14 ms are
// cancelled and a single reload comes at about 18 ms.
void VLMediaEventHandler::scheduleReloadForTable(const std::string& table)
{
    const bool volumeTable = table == kVolTable;
    auto& slot = volumeTable ? volTimer_ : devTimer_;
    if (slot)
        slot->invalidate();
    trace(0, 7, "reloading <%s> in 0.01", table);
    std::weak_ptr<bool> alive = alive_;
    slot = ns::Timer::scheduled(*loop_, std::chrono::milliseconds(10), false, [this, alive, volumeTable](ns::Timer&) {
        if (auto a = alive.lock(); a && *a)
            doTableReload(volumeTable);
    });
    slot->setTolerance(std::chrono::milliseconds(5));
}

// Sorts in place, so devices() is in display order after a reload until the next medium is
// appended. For a host without a volume list, the volume branch only clears its timer slot.
void VLMediaEventHandler::doTableReload(bool volumeTable)
{
    host_.setBusy(true);
    trace(0, 7, "reload <%s>", std::string(volumeTable ? kVolTable : kDevTable));
    if (volumeTable) {
        if (host_.answersSetVolumes()) {
            std::sort(volumes_.begin(), volumes_.end(), KTMediaDisplayOrder{});
            host_.setVolumes(volumes_);
        }
        volTimer_.reset();
    } else {
        std::sort(devices_.begin(), devices_.end(), KTMediaDisplayOrder{});
        host_.setDevices(devices_);
        devTimer_.reset();
    }
    host_.setBusy(false);
}

void VLMediaEventHandler::mediaError(const KTMediaRef& m, const ns::Dict& info)
{
    remove(remount_, m);
    if (m->suppressedUI())
        return;
    const std::string operation = info.get(kExtMediaKeyOpFailureID).stringValue();
    // Only a medium that still has mounted volumes gets this alert; an unmount failure without
    // them falls through to the general one below.
    if (operation == kKTMediaNotificationUnmounted && m->containsMountedVolumes()) {
        if (VLMediaFailureIsDismissal(info))
            return;
        // The alert names the volume proxy, and the tool check and selection use it too, not the
        // medium that was reported.
        auto volume = m->volumeProxy();
        const std::string name = volume->displayName();
        const bool offer = toolCheck_ && toolCheck_(VLActiveFilesToolID, volume);
        VLMediaAlert alert;
        alert.title = localized("Unmount Failed");
        alert.message = NSString::stringByFillingPlaceholders(
            localized("\"%@\" could not be unmounted. This is most likely because the drive is in use by another "
                      "application."),
            {name});
        // The first button's label depends on the offer, and both forms answer 1000. The callback
        // therefore checks offer as well, so that a plain OK only closes the alert.
        alert.buttons = {offer ? NSString::stringByFillingPlaceholders(localized("Find Applications Using \"%@\""),
                                                                        {name})
                               : localized("OK"),
                         localized("Cancel")};
        std::weak_ptr<bool> alive = alive_;
        host_.presentAlert(alert, [this, alive, offer, volume](int code) {
            if (!alive.lock() || !*alive.lock() || code != 1000 || !offer)
                return;
            // No selection may come back for the tool, and then nothing is sent.
            if (auto selection = velmora::VLToolSelectionWithID(std::string(VLActiveFilesToolID), volume, true))
                host_.sendToolSelection(*selection);
        });
        return;
    }
    // Any other failure: what failed and why, unless the user said no to
    // the authorisation prompt.
    if (VLMediaFailureIsDismissal(info))
        return;
    VLMediaAlert alert;
    alert.title = info.get(kExtMediaKeyOpFailureType).stringValue();
    if (alert.title.empty())
        alert.title = localized("The operation could not be completed.");
    std::string message = info.get(kExtMediaKeyOpFailureMsgString).stringValue();
    // The reason key is preferred and the error string stands in when it is empty. With both a
    // message and a reason, a blank line separates them; with only a reason, it becomes the whole
    // message.
    std::string reason = info.get(kExtMediaKeyOpFailureReason).stringValue();
    if (reason.empty())
        reason = info.get(kExtMediaKeyOpFailureErrorString).stringValue();
    message = NSString::stringByFillingPlaceholders(message, {m->displayName()});
    if (!reason.empty())
        message = message.empty() ? reason : message + "\n\n" + reason;
    alert.message = message;
    alert.buttons = {localized("OK")};
    host_.presentAlert(alert, [](int) {});
}

// There are three outcomes: a mountable medium goes to the mounter, one already mounted is left
// alone, and anything else gets an alert. If no mounter is set, a mountable medium returns without
// an alert.
void VLMediaEventHandler::mountMedia(const KTMediaRef& m)
{
    if (m->canMount() && !m->isMounted() && !m->isHiddenHFS() && m->hasFileSystem() && !m->suppressedUI()) {
        if (mounter_)
            mounter_(m);
        return;
    }
    if (m->isMounted())
        return;
    VLMediaAlert alert;
    alert.title = localized("Cannot Mount Drive");
    alert.message = NSString::stringByFillingPlaceholders(
        localized("\"%@\" is either not formatted, or is a system owned drive that should not be used."),
        {m->displayName()});
    alert.buttons = {localized("OK")};
    host_.presentAlert(alert, [](int) {});
}

// Restarts the 100 ms wait on each call, so several of these drives appearing together lead to one
// warning.
void VLMediaEventHandler::scheduleDroboWarning()
{
    if (droboTimer_)
        droboTimer_->invalidate();
    std::weak_ptr<bool> alive = alive_;
    droboTimer_ = ns::Timer::scheduled(*loop_, std::chrono::milliseconds(100), false, [this, alive](ns::Timer&) {
        if (auto a = alive.lock(); a && *a)
            displayDroboWarning();
    });
}

// Without user defaults there is nowhere to remember the warning, so none is shown.
void VLMediaEventHandler::displayDroboWarning()
{
    if (!defaults_ || defaults_->boolForKey(kSeenDroboKey))
        return;
    // Until the launch completes this tries again every 100 ms; the seen key is still unset, so
    // the warning is not lost.
    if (!host_.launchComplete()) {
        scheduleDroboWarning();
        return;
    }
    // Recorded before the alert is shown, so a further call while it is open does not present a
    // second one.
    defaults_->setObject(kSeenDroboKey, ns::Value(true));
    (void)defaults_->synchronize();
    VLMediaAlert alert;
    alert.title = localized("Drobo Support");
    alert.message = localized(
        "Drobos are proprietary devices and due to the way they store and manipulate data on multiple physical "
        "drives, Velmora cannot safely manipulate that same data. It is the decision of Data Robotics, Inc. to not "
        "share the technical information necessary to safely support Drobo devices; as such, Velmora's support for "
        "Drobos is very limited.");
    alert.buttons = {localized("OK")};
    host_.presentAlert(alert, [](int) {});
}
