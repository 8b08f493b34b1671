/*
 * Takes the source roots queued for one store and synchronises them one after another on a
 * detached thread, handing reports and notifications to one report queue. synchronize starts that
 * thread; syncThread gives syncRoot a relay, which folds the root's percentage into the run's,
 * queues the report through relayReport and answers whether to go on. A stop only sets
 * stopRequested_, which that answer carries into the copy and which is read again between roots.
 * running_ stays true until the end task has run on the report queue, so a run ends only if that
 * queue is served.
 */
#include "clone/backup/engine/store_engine.h"

#include "base/async_queue.h"
#include "base/exception.h"
#include "clone/backup/sync_records.h"
#include "clone/backup/trace_record.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"

#include <pthread.h>

#include <algorithm>
#include <future>
#include <thread>

namespace KT::backup {

namespace {
constexpr int site_notification = 1111;
constexpr int store_engine_site_report = 1112;
}  // namespace

// The current root is one of done + 1 + remaining equal shares. With done 1, remaining 2 and
// percent 50 the result is (100 + 50) / 4 = 37.5. A single root keeps its own percentage, up to
// the cap.
double fold_root_percent(double percent, std::uint32_t done, std::uint32_t remaining)
{
    double value = percent;
    if (done || remaining) {
        const double roots = static_cast<double>(done) + 1.0 + static_cast<double>(remaining);
        value = (static_cast<double>(done) * 100.0 + std::min(percent, 100.0)) / roots;
    }
    if (remaining == 0 && value >= 100.0)
        value = 99.9;
    return std::min(value, 99.9);
}

std::shared_ptr<StoreEngine> StoreEngine::make(std::shared_ptr<BackupStore> store, ns::Queue* reports,
                                               change_source* changes)
{
    // std::make_shared cannot reach the private constructor. A shared pointer has to own the
    // engine, because its threads and tasks get their hold on it from shared_from_this.
    return std::shared_ptr<StoreEngine>(new StoreEngine(std::move(store), reports, changes));
}

StoreEngine::StoreEngine(std::shared_ptr<BackupStore> store, ns::Queue* reports, change_source* changes)
    : store_(std::move(store)), reports_(reports ? reports : &ns::mainQueue()),
      changes_(changes ? changes : &platform_change_source())
{
}

void StoreEngine::enqueue(FS::Item source, FS::path livePath, FS::path place, item_filter filter)
{
    // syncThread pops under the same mutex, so roots may be added during a run. One added while
    // the last counted root is being copied waits for a later run.
    std::lock_guard lock(store_->mutex);
    store_->queue.push_back({std::move(source), std::string(livePath.c_str()), std::move(place), std::move(filter)});
}

void StoreEngine::synchronize(progress_callback progress, item_filter filter, std::shared_ptr<BackupOptions> options)
{
    // stopRequested_ is read first so that a call refused for a pending stop leaves running_
    // alone; setting it with no thread to follow would keep that stop waiting forever.
    if (stopRequested_ || running_.exchange(true))
        return;
    auto self = shared_from_this();
    try {
        std::thread([self, progress = std::move(progress), filter = std::move(filter), options = std::move(options)] {
            self->syncThread(progress, filter, options);
        }).detach();
    } catch (...) {
        // Without a thread no end task would clear the flag, and later calls would return at once.
        running_ = false;
        throw;
    }
}

void StoreEngine::stop(progress_callback progress)
{
    if (stopRequested_.exchange(true))
        return;
    auto self = shared_from_this();
    // The wait runs on the default queue because running_ is cleared by a task on the report
    // queue. stopRequested_ is cleared before the report goes out, so that the callback can start
    // a new run.
    std::packaged_task<void()> task([self, progress = std::move(progress)] {
        while (self->running_)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        self->stopRequested_ = false;
        self->reports_->async([progress] { report_to(progress, FS::Item(), syncStoppedMarker(), 100.0, store_engine_site_report); });
    });
    KT::async::default_queue().async(std::move(task));
}

void StoreEngine::relayReport(const progress_callback& progress, FS::Item item, std::shared_ptr<Error> error,
                              double percent)
{
    {
        // The test and the push share one lock with the swap below; otherwise a report could join
        // a list just taken and be left without a task to deliver it.
        std::lock_guard lock(relayMutex_);
        const bool waiting = !relayed_.empty();
        relayed_.push_back({std::move(item), std::move(error), percent});
        if (waiting)
            return;  // the task already on its way takes this one too
    }
    auto self = shared_from_this();
    reports_->async([self, progress] {
        std::vector<relayed_report> batch;
        {
            std::lock_guard lock(self->relayMutex_);
            batch.swap(self->relayed_);
        }
        for (auto& r : batch)
            report_to(progress, r.item, std::move(r.error), r.percent, store_engine_site_report);
    });
}

void StoreEngine::syncThread(progress_callback progress, item_filter filter, std::shared_ptr<BackupOptions> options)
{
    ::pthread_setname_np(::pthread_self(), "BackupStore::sy");
    trace_record(general_channel, 6, "BackupStore sync thread create");
    std::atomic<std::uint32_t> done{0}, remaining{0};
    // A root whose copy stopped early (full destination, hardware error,
    // internal error) makes the run end as stopped, never as complete.
    bool cutShort = false;
    auto self = shared_from_this();
    // done and remaining are locals of this thread, so the relay may be called only while
    // syncThread runs, and the percentage is folded here rather than at delivery.
    progress_callback relay = [self, progress, &done, &remaining](FS::Item item, std::shared_ptr<Error> error,
                                                                  double percent) {
        double value = percent;
        if (percent >= 0)
            value = fold_root_percent(percent, done, remaining);
        self->relayReport(progress, std::move(item), std::move(error), value);
        return !self->stopRequested_;
    };
    trace_record(general_channel, 6, "BackupStore sync start");
    Store& store = *store_->store;
    for (;;) {
        BackupStore::queued_item root;
        {
            std::lock_guard lock(store_->mutex);
            if (store_->queue.empty())
                break;
            root = std::move(store_->queue.front());
            store_->queue.pop_front();
            remaining = static_cast<std::uint32_t>(store_->queue.size());
        }
        const std::string sourceText = root.item ? root.item.path().c_str() : "";
        trace_record(general_channel, 6, "BackupStore sync %s", sourceText.c_str());
        State state;
        state.root = root.item;
        state.options = options;
        state.progress = relay;
        state.place = root.place;
        std::shared_ptr<Error> error;
        bool accepted = false;
        try {
            if (!root.item || !root.item.object()->exists())
                error = make_error(error_domain, no_item_code, "Item does not exist.");
            else if (FS::property_flag(root.item, FS::property_id::is_link))
                error = make_error(error_domain, symlink_root_code, "Item is a symlink.");
            else
                accepted = store.acceptSource(root.item, state, error);
            if (accepted) {
                const ns::Dict payload{{"root", ns::Value(sourceText)},
                                       {"store", ns::Value(std::string(store.placePath(state).c_str()))}};
                // The copy starts only after the observers have run, so a task on the report queue
                // must not block on this thread. set_value follows the catch, so that an
                // observer's exception still ends the wait.
                auto delivered = std::make_shared<std::promise<void>>();
                auto arrived = delivered->get_future();
                reports_->async([self, payload, delivered] {
                    try {
                        ns::NotificationCenter::defaultCenter().post(BackupStoreWillBeginNotification, self, payload);
                    } catch (const std::exception& e) {
                        print_exception(e, site_notification);
                    }
                    delivered->set_value();
                });
                arrived.wait();
                syncRoot(store, {root.item, FS::path(root.target)}, state, root.filter ? root.filter : filter, *changes_,
                         quiet_);
                (void)store.finishSource(root.item, state);
                cutShort = cutShort || state.stopped;
                reports_->async([self, payload] {
                    try {
                        ns::NotificationCenter::defaultCenter().post(BackupStoreWillCompleteNotification, self, payload);
                    } catch (const std::exception& e) {
                        print_exception(e, site_notification);
                    }
                });
            } else {
                relay(root.item, error, 100.0);
            }
        } catch (const std::exception&) {
            relay(root.item, make_error(error_domain, exception_code, "Store sync exception."), 100.0);
        }
        // Refused and failed roots count too, which keeps the percentage from falling back: of
        // three roots, the first ends at 33.3 and the second starts from (100 + 0) / 3.
        ++done;
        trace_record(general_channel, 6, "BackupStore sync stop %s", sourceText.c_str());
        // Roots left over after a stop stay in the store's queue, where a later run finds them.
        if (remaining == 0 || stopRequested_)
            break;
    }
    trace_record(general_channel, 6, "BackupStore sync finish");
    const std::uint32_t finished = done;
    // Queued after the run's reports and notifications, so that it comes last. running_ is cleared
    // before the report, and the count is passed as a copy because done ends with this thread.
    reports_->async([self, progress, finished, cutShort] {
        self->running_ = false;
        const bool stopped = self->stopRequested_ || finished == 0 || cutShort;
        report_to(progress, FS::Item(), stopped ? syncStoppedMarker() : syncDoneMarker(), 100.0, store_engine_site_report);
    });
    trace_record(general_channel, 6, "BackupStore sync thread exit");
}

}  // namespace KT::backup
