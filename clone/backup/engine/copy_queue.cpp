/*
 * Applies the queued items of one root to its store on a separate thread while the walk may still
 * be appending. copyThread takes an item off the front under the mutex, works on it with the lock
 * released, and shares the outcome with the walk through the queue's atomic flags and byte
 * counters. The walk has to set done after its last push, because the thread takes an empty queue
 * for the end only then. A store's failures come back through failure_relay, which also sets the
 * full-destination flag that makes the thread stop.
 */
#include "clone/backup/engine/copy_queue.h"

#include "base/exception.h"
#include "base/io_priority.h"
#include "clone/backup/sync_records.h"
#include "clone/backup/trace_record.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

namespace KT::backup {

namespace {

// Catch-site numbers printed with an exception that a report threw.
constexpr int site_item_report = 1091;
constexpr int site_postprocess = 1092;
constexpr int site_stop_report = 1093;

// The thread's disk priority while the walk still runs: a thread at the
// default or an important level copies at the standard level until the
// walk has ended, and gets its own level back then. Any other level (idle,
// a lowered best-effort level, real time) is left alone.
class io_depression {
public:
    io_depression()
    {
        int value = 0;
        if (!get_io_priority_value(value))
            return;
        const io_class klass = io_priority_class(value);
        const int level = io_priority_level(value);
        // A lower level number is a more important one, so levels below the default are moved to
        // it. old_ is kept only when the change succeeded; otherwise restore() has nothing to do.
        if (klass == io_class::none || (klass == io_class::best_effort && level < io_priority_default_level)) {
            trace_record(general_channel, 7, "BackupStore copy thread I/O depressed");
            if (set_io_priority_value(io_priority_value(io_class::best_effort, io_priority_default_level))) {
                old_ = value;
                lowered_ = true;
            }
        }
    }
    void restore()
    {
        if (!lowered_)
            return;
        trace_record(general_channel, 7, "BackupStore copy thread I/O restored: %u", static_cast<unsigned>(old_));
        (void)set_io_priority_value(old_);
        lowered_ = false;
    }
    bool lowered() const { return lowered_; }

private:
    int old_ = 0;
    bool lowered_ = false;
};

// For the copy thread, which leaves its loop right after the call: the flag is new on each call,
// so this form always reports.
void stop_copy(CopyQueue& queue, const copy_context& context, std::int64_t code, const char* english, const char* trace)
{
    std::atomic<bool> once{false};
    stop_copy(queue.stop, once, context, code, english, trace);
}

// Finishes the folder holding `item` when it lies below the root.
void finish_parent(const FS::Item& item, const copy_context& context)
{
    const std::string p = item.path().c_str();
    const auto slash = p.find_last_of('/');
    // With the root text "/src/" (5 characters), "/src/a/b" has its last slash at 6, and since 7 >
    // 5 the folder "/src/a" is finished. "/src/b" has it at 4, and 5 <= 5 returns: the root itself
    // is not finished here.
    if (slash == std::string::npos || slash + 1 <= context.rootText.size())
        return;
    const FS::Item parent = FS::Item::make(FS::path(p.substr(0, slash)));
    try {
        (void)context.store.postSyncItem(parent, relative_to_root(parent, context.rootText), context.working);
    } catch (const std::exception& e) {
        print_exception(e, site_postprocess);
    }
}


}  // namespace

void stop_copy(std::atomic<bool>& stop, std::atomic<bool>& reported, const copy_context& context, std::int64_t code,
               const char* english, const char* trace)
{
    // Set before the test of reported, so that a later call still stops the copy even though it
    // stays silent.
    stop = true;
    if (reported.exchange(true))
        return;
    try {
        (void)context.relay(FS::Item(), make_error(system_domain, code, english), 0.0);
    } catch (const std::exception& e) {
        print_exception(e, site_stop_report);
    }
    trace_record(general_channel, 1, trace, context.rootText.c_str());
}

progress_callback failure_relay(progress_callback relay, std::atomic<bool>& destinationFull,
                                std::function<double()> percent)
{
    return [relay = std::move(relay), &destinationFull, percent = std::move(percent)](
               FS::Item item, std::shared_ptr<Error> error, double) {
        if (!error)
            return true;
        // Overwritten by each failure, whatever it held before: ENOSPC followed by EACCES leaves
        // it false. Progress without an error returns above and does not touch it.
        destinationFull = error->code == ENOSPC;
        bool answer = true;
        try {
            answer = relay ? relay(std::move(item), std::move(error), percent()) : true;
        } catch (const std::exception& e) {
            print_exception(e, site_item_report);
        }
        return answer;
    };
}

void CopyQueue::push(CopyItem item, std::uint64_t size)
{
    // Added before the item can be taken: otherwise the copy thread could count an item as done
    // that is not yet in the total.
    bytesTotal += size;
    std::lock_guard lock(mutex);
    copyItems.push_back(std::move(item));
}

std::uint64_t item_total_size(const FS::Item& item)
{
    if (!item)
        return 0;
    std::shared_ptr<Error> ignored;
    try {
        return FS::total_size::from_any(item.object()->getProperty(FS::property_id::total_size, &ignored));
    } catch (const std::bad_any_cast&) {
        return 0;
    }
}

bool item_is_folder(const FS::Item& item) { return item && FS::property_flag(item, FS::property_id::is_directory); }

FS::path relative_to_root(const FS::Item& item, const std::string& rootText)
{
    const std::string p = item.path().c_str();
    // "/src/a/b" under "/src/" gives "a/b". "/src" is shorter than the root text and gives the
    // empty path, the same one syncRoot passes for the root.
    if (p.size() > rootText.size() && p.compare(0, rootText.size(), rootText) == 0)
        return FS::path(p.substr(rootText.size()));
    return FS::path();
}

void copyThread(CopyQueue& queue, copy_context context)
{
    ::pthread_setname_np(::pthread_self(), "BackupStore::co");  // 15 characters at most
    io_depression io;
    int delay = 1;
    IteratorSerializedState held = 0;  // the position of the items being handled
    try {
        while (!queue.stop) {
            CopyItem next;
            {
                std::unique_lock lock(queue.mutex);
                if (queue.copyItems.empty()) {
                    // Read while the lock is held: no push can slip in between finding the queue
                    // empty and reading done, so a true value here means that nothing more will
                    // come.
                    const bool done = queue.done;
                    lock.unlock();
                    if (done)
                        break;
                    trace_record(general_channel, 7, "BackupStore copy thread wait");
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
                    if (delay < 100)
                        ++delay;
                    continue;
                }
                next = std::move(queue.copyItems.front());
                queue.copyItems.pop_front();
            }
            delay = 1;
            if (io.lowered() && queue.done)
                io.restore();
            const bool post = next.kind == CopyKind::postprocess;
            trace_record(general_channel, 7, "BackupStore %sprocess '%s'", post ? "post" : "", next.item.path().c_str());
            const FS::path relative = relative_to_root(next.item, context.rootText);
            const bool folder = item_is_folder(next.item);
            const bool dry = context.working.options && context.working.options->dryRun;
            // Finishing a folder neither moves the saved position nor reports progress, hence the
            // continue. In a dry run such an item goes on below, where the store is not called and
            // only the relay hears of it.
            if (post && !dry) {
                try {
                    (void)context.store.postSyncItem(next.item, relative, context.working);
                } catch (const std::exception& e) {
                    print_exception(e, site_postprocess);
                }
                continue;
            }
            // Several items can share a position (the two halves of a
            // rename, the content of a folder that appeared): a position is
            // saved once the first item after its last one is taken, and
            // never once an item failed, so that the next run starts before
            // every item that did not reach the target.
            if (next.state != 0 && next.state != held) {
                // Positions 5, 5, 7: the first 5 only sets held, the second changes nothing, and
                // taking 7 saves 5. If an item at 5 failed, the failed flag is already set by then
                // and 5 is not saved.
                if (held != 0 && queue.saveState && !queue.failed)
                    queue.saveState(held);
                held = next.state;
            }
            if (!folder)
                queue.bytesDone += item_total_size(next.item);
            std::int64_t result = result_written;
            try {
                if (!dry)
                    result = next.kind == CopyKind::remove ? context.store.removeItem(next.item, relative, context.working)
                                                           : context.store.syncItem(next.item, relative, context.working);
            } catch (const std::exception& e) {
                try {
                    (void)context.relay(next.item, make_error(error_domain, exception_code, "Internal copy error."), 0.0);
                } catch (const std::exception& inner) {
                    print_exception(inner, site_item_report);
                }
                trace_record(general_channel, 1, "%s copy exception: %s", next.item.path().c_str(), e.what());
                result = result_failed;
            }
            if (result_handled(result)) {
                // Until done is set the total still grows, so the percentage stays at -1.
                // Afterwards 300 of 400 bytes give 75, a total of 0 gives 0, and more bytes than
                // were announced are held at 100.
                double percent = -1.0;
                if (queue.done) {
                    const std::uint64_t total = queue.bytesTotal, doneBytes = queue.bytesDone;
                    const double r = total ? static_cast<double>(doneBytes) / static_cast<double>(total) : 0.0;
                    percent = r < 1.0 ? r * 100.0 : 100.0;
                }
                context.working.percent = percent;
                if (result == result_written) {
                    try {
                        if (!context.relay(next.item, nullptr, percent))
                            queue.stop = true;
                    } catch (const std::exception& e) {
                        print_exception(e, site_item_report);
                    }
                }
                if (queue.finishParents && !dry)
                    finish_parent(next.item, context);
                // A handled result does not rule out a full disk: a failure relayed while the
                // store worked on the item may have set the flag.
                if (context.destinationFull) {
                    stop_copy(queue, context, ENOSPC, "The destination has no more available storage space.",
                              "%s sync destination full");
                    break;
                }
                continue;
            }
            queue.failed = true;
            if (result == EIO && context.working.options && context.working.options->hardErrorStop) {
                stop_copy(queue, context, EIO, "A critical hardware error was encountered. Copy stopped.",
                          "%s sync critical error");
                break;
            }
            if (context.destinationFull) {
                stop_copy(queue, context, ENOSPC, "The destination has no more available storage space.",
                          "%s sync destination full");
                break;
            }
        }
    } catch (const std::exception& e) {
        // An exception that left the thread's function would end the process through
        // std::terminate, so it is turned into a reported stop of the root.
        queue.stop = true;
        try {
            (void)context.relay(FS::Item(), make_error(error_domain, exception_code, "Internal copy error. Copy stopped."), 0.0);
        } catch (const std::exception& inner) {
            print_exception(inner, site_stop_report);
        }
        trace_record(general_channel, 1, "unhandled copy thread exception: %s", e.what());
    }
    // Drained to the end: the items of the last position are all handled.
    if (held != 0 && queue.saveState && !queue.failed && !queue.stop && queue.done)
        queue.saveState(held);
    io.restore();
    trace_record(general_channel, 6, "BackupStore copy thread exit");
}

}  // namespace KT::backup
