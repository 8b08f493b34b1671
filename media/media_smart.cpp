// The S.M.A.R.T. status of whole disks: one query per device at a time,
// asked of the S.M.A.R.T. service with a time limit, the status texts, and
// the polling thread that reports disks needing attention.
#include "media/media_controller.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "media/media_notifications.h"
#include "media/media_trace.h"
#include "smartservice/smart_service.h"
#include "base/text_utils.h"

namespace {

// Queries disk health and caches the result in each media's fields. SMARTStatusForMedia runs the
// raw query; SMART stores its answer with a time, and conditionalSMART and SMARTStatus use that
// time to avoid asking too often. The polling thread goes through conditionalSMART and posts a
// notification for noteworthy results. It shares a SMARTMonitor with the controller, whose
// interval also sets how long a cached status stays fresh.
constexpr char kSMARTThreadName[] = "kt.dm.SMARTmonitor";

// The names whose query runs, process-wide.
std::mutex& inFlightMutex()
{
    static std::mutex m;
    return m;
}
// Callers must hold inFlightMutex while they use the returned set.
std::set<std::string>& inFlight()
{
    static std::set<std::string> names;
    return names;
}

using KT::localized_text;

}  // namespace

// The polling thread and what wakes it.
struct KTMediaController::SMARTMonitor {
    // Guards the flags and intervalMs below. The thread member is handled outside it, since the
    // polling thread needs this mutex to finish.
    std::mutex mutex;
    std::condition_variable wake;
    bool wakeUp = false;   // condition 1: a wake-up is pending
    bool stopping = false;
    bool active = false;
    // Zero while no monitor runs, which makes SMARTStatus treat a cached status as already due.
    std::uint64_t intervalMs = 0;
    std::thread thread;
};

std::shared_ptr<KTMediaController::SMARTMonitor> KTMediaController::makeSMARTMonitor()
{
    return std::make_shared<SMARTMonitor>();
}

std::int64_t KTMediaController::nowSeconds() const
{
    const auto clock = options_.clock ? options_.clock : ns::Clock::processDefault();
    return std::chrono::duration_cast<std::chrono::seconds>(clock->wallNow().time_since_epoch()).count();
}

std::int32_t KTMediaController::SMARTStatusForMedia(const KTMediaRef& media)
{
    if (!media)
        return -1;
    const std::string name = media->bsdName();
    {
        std::lock_guard lock(inFlightMutex());
        // insert reports false when the name is already present, so a second caller returns at
        // once instead of waiting. The mutex is released before the query, which lets other disks
        // be queried in parallel.
        if (!inFlight().insert(name).second)
            return kSMARTQueryRunning;
    }
    std::int32_t status = -1;
    try {
        if (options_.smartQuery)
            status = options_.smartQuery(name);
        else
            status = dmservice::query_smart_status(name, options_.smartQueryTimeLimit).status;
    } catch (const std::exception& e) {
        // The status stays at -1, and control still reaches the erase below; otherwise the name
        // would remain in the set and later calls would keep reporting a running query.
        KTMediaTrace(1, "Exception: %s", e.what());
    }
    if (status == -2)
        media->setNotSMART();
    std::lock_guard lock(inFlightMutex());
    inFlight().erase(name);
    return status;
}

std::optional<KTMediaServiceEntry> KTMediaController::copySMARTIOService(const KTMediaRef& media) const
{
    if (!media)
        return std::nullopt;
    auto path = servicePath(media->bsdName());
    return path ? KTMedia::SMARTServiceForService(*path) : std::nullopt;
}

// A code without a row keeps the defaults: 99 yields severity 2, "!! Critical Error !!", and no
// description key. Row severities index the severities array, so they must stay within 0 to 2.
ns::Dict KTMediaController::SMARTStatusDescription(std::int32_t status)
{
    struct Row {
        std::int32_t code;
        std::uint32_t severity;
        const char* text;  // nullptr: none
    };
    static constexpr Row rows[] = {
        {-8999, 2, nullptr},
        {-2, 0, "The S.M.A.R.T. service is not supported by this disk."},
        {-1, 1, "The status query failed due to an OS error."},
        {0, 0, "Disk verified."},
        {1, 0, "The disk test is currently in progress."},
        {2, 1, "Test aborted."},
        {3, 0, "Test interrupted."},
        {20, 2, "A fatal disk error was detected! The disk should be immediately replaced after copying all data."},
        {21, 2,
         "An unknown disk error was detected! The disk should be immediately replaced after copying all data."},
        {22, 2,
         "A disk electrical failure was detected! The disk should be immediately replaced after copying all data."},
        {23, 2, "A disk motor failure was detected! The disk should be immediately replaced after copying all data."},
        {24, 2, "A disk read failure was detected! The disk should be immediately replaced after copying all data."},
    };
    static constexpr const char* severities[] = {"Informational Status", "Warning Status", "!! Critical Error !!"};
    std::uint32_t severity = 2;
    const char* text = nullptr;
    for (const auto& r : rows) {
        if (r.code == status) {
            severity = r.severity;
            text = r.text;
        }
    }
    ns::Dict d{{kKTMediaKeySMARTStatus, static_cast<std::int64_t>(status)},
               {kKTMediaKeySMARTStatusSeverity, static_cast<std::int64_t>(severity)},
               {kKTMediaKeySMARTStatusSeverityDescription, localized_text(severities[severity])}};
    if (text)
        d.set(kKTMediaKeySMARTStatusDescription, localized_text(text));
    return d;
}

std::int32_t KTMediaController::SMART(const KTMediaRef& media)
{
    const std::int32_t status = SMARTStatusForMedia(media);
    // Another caller's query is under way, so the stored status and time are left for that caller
    // to update.
    if (status == kSMARTQueryRunning)
        return 1;
    const std::int64_t now = nowSeconds();
    media->modify([&](KTMediaFields& f) {
        f.e_smartStatus = status;
        // The wall clock can be set back; the stored time only moves forward.
        if (now > f.e_lastSMARTUpdate)
            f.e_lastSMARTUpdate = now;
    });
    return status;
}

std::int32_t KTMediaController::conditionalSMART(const KTMediaRef& media)
{
    std::uint64_t intervalMs = 0;
    if (smart_) {
        std::lock_guard lock(smart_->mutex);
        intervalMs = smart_->intervalMs;
    }
    const std::int64_t last = media->snapshot().e_lastSMARTUpdate;
    // A time of 0 means never queried. With an interval of 60000 ms and a last query at second
    // 1000, a call at 1030 is skipped and one at 1060 queries. Milliseconds below a full second
    // are dropped.
    if (last != 0 && nowSeconds() - last < static_cast<std::int64_t>(intervalMs / 1000))
        return kSMARTQueryRunning;
    return SMART(media);
}

std::int32_t KTMediaController::SMARTStatus(const KTMediaRef& media)
{
    // Partitions and other nested media have no status of their own. The recursion repeats the
    // climb from each whole disk it meets, so the topmost one answers.
    for (auto m = media->parent(); m; m = m->parent())
        if (m->isWholeDisk())
            return SMARTStatus(m);
    const auto f = media->snapshot();
    // Once a disk is stored as unsupported, it is not queried again from here.
    if (f.e_smartStatus == -2)
        return -2;
    std::uint64_t intervalMs = 0;
    if (smart_) {
        std::lock_guard lock(smart_->mutex);
        intervalMs = smart_->intervalMs;
    }
    if (f.e_lastSMARTUpdate == 0 || nowSeconds() - f.e_lastSMARTUpdate >= static_cast<std::int64_t>(intervalMs / 1000))
        return SMART(media);
    return f.e_smartStatus;
}

bool KTMediaController::monitorSMARTStatusWithPollInterval(std::uint64_t milliseconds, std::uint32_t flags)
{
    if (milliseconds == 0)
        return false;
    auto m = smart_;
    {
        std::lock_guard lock(m->mutex);
        // Check and set happen under one lock, so two concurrent callers cannot both start a
        // thread.
        if (m->active)
            return false;
        m->active = true;
        m->stopping = false;
        m->wakeUp = false;
        m->intervalMs = milliseconds;
    }
    // An earlier thread may have ended by itself and still be joinable; assigning over a joinable
    // std::thread would terminate the process.
    if (m->thread.joinable())
        m->thread.join();
    const bool reportVerified = flags & 0x1;
    // The thread owns the monitor but holds the controller only weakly. It takes a strong
    // reference for one pass and drops it before waiting, so polling does not keep the controller
    // alive, and the loop ends once the controller is gone.
    std::weak_ptr<KTMediaController> weak = weak_from_this();
    m->thread = std::thread([weak, m, reportVerified] {
        // Linux limits thread names to 15 characters plus the terminator, so this becomes
        // "kt.dm.SMARTmoni".
        pthread_setname_np(pthread_self(), std::string(kSMARTThreadName).substr(0, 15).c_str());
        for (;;) {
            {
                auto self = weak.lock();
                if (!self)
                    break;
                auto delegate = self->delegate();
                KTMediaList candidates = self->rootMedia();
                if (delegate && !delegate->shouldProbeSMARTStatus()) {
                    KTMediaTrace(6, "SMART delegate denied probe");
                    candidates.clear();
                }
                for (const auto& disk : candidates) {
                    {
                        // Lets a stop take effect between disks; a query already running is
                        // finished first.
                        std::lock_guard lock(m->mutex);
                        if (m->stopping)
                            break;
                    }
                    if (!disk->isWholeDisk() || !disk->isSMART())
                        continue;
                    const std::int32_t status = self->conditionalSMART(disk);
                    // Bit 0 of flags decides whether a verified disk (0) is reported. Unsupported
                    // disks and those not yet due are passed over silently.
                    if (status == kSMARTQueryRunning || status == -2 || (status == 0 && !reportVerified))
                        continue;
                    KTPostMediaNotification(kKTMediaNotificationSMARTStatus, disk, SMARTStatusDescription(status));
                }
            }
            std::unique_lock lock(m->mutex);
            // The predicate also catches a wake-up or stop that arrived during the pass, when
            // nobody was waiting. After an early wake-up conditionalSMART skips recently queried
            // disks, so mainly the new one is asked.
            m->wake.wait_for(lock, std::chrono::milliseconds(m->intervalMs), [&] { return m->wakeUp || m->stopping; });
            m->wakeUp = false;
            if (m->stopping)
                break;
        }
        std::lock_guard lock(m->mutex);
        // Both fields change under one lock, so a new start, which requires active to be false,
        // cannot have its interval zeroed by this thread.
        m->active = false;
        m->intervalMs = 0;
    });
    return true;
}

void KTMediaController::monitorSMARTStatusStop()
{
    auto m = smart_;
    if (!m)
        return;
    {
        std::lock_guard lock(m->mutex);
        m->stopping = true;
    }
    m->wake.notify_all();
    if (m->thread.joinable()) {
        // A callback on the polling thread may call this, and a thread cannot join itself. Once
        // detached, it still owns the monitor and leaves at its next check of stopping.
        if (m->thread.get_id() == std::this_thread::get_id())
            m->thread.detach();
        else
            m->thread.join();
    }
}

bool KTMediaController::SMARTMonitorActive() const
{
    if (!smart_)
        return false;
    std::lock_guard lock(smart_->mutex);
    return smart_->active;
}

void KTMediaController::wakeSMARTMonitor(const KTMediaRef& appeared)
{
    auto m = smart_;
    if (!m || !appeared->isWholeDisk() || !appeared->isSMART())
        return;
    {
        std::lock_guard lock(m->mutex);
        if (!m->active)
            return;
        // Set under the mutex before notifying, so the request is kept even if the thread is in
        // the middle of a pass.
        m->wakeUp = true;
    }
    m->wake.notify_all();
}
