/*
 * Each report passes through one chain of tests that picks the form of its line, raises the
 * matching counter and lets a temporary entry write the line as its statement ends. The counters
 * and the stop flag are process-wide atomics, so reporting threads share them and end_status can
 * judge the run from them afterwards. The order of the tests matters: end markers and info are
 * recognised before the missing-item test, so they never count as errors even though they may
 * carry no item.
 */
#include "clone/output/progress.h"

#include "clone/backup/output_line.h"
#include "clone/backup/sync_records.h"
#include "clone/output/output_entry.h"

#include <cmath>
#include <string>

namespace vlfsclone {

namespace {
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler stores into the stop flag");

const std::string& path_text(const KT::FS::Item& item)
{
    return item.path().string().str();
}
}  // namespace

std::atomic<int>& stop_flag()
{
    static std::atomic<int> flag{0};
    return flag;
}

std::atomic<std::uint64_t>& warning_count()
{
    return KT::sink::exlusive_entry_sink::instance().warning_lines();
}

std::atomic<std::uint64_t>& item_warning_count()
{
    static std::atomic<std::uint64_t> count{0};
    return count;
}

std::atomic<std::uint64_t>& error_count()
{
    static std::atomic<std::uint64_t> count{0};
    return count;
}

int end_status(bool stopped)
{
    // Once stopped, only the flag decides: a signal stop with failed items gives 20, not 23. When
    // not stopped, the flag is ignored and an error outranks failed items.
    if (stopped)
        return stop_flag().load() != 0 ? exit_stopped : exit_failed;
    if (error_count().load() != 0)
        return exit_failed;
    if (item_warning_count().load() != 0)
        return exit_partial;
    return exit_complete;
}

std::int64_t rounded_percent(double percentage)
{
    // Going through an integer also drops the sign of a negative zero: -0.4 becomes 0, not "-0".
    return static_cast<std::int64_t>(std::llround(percentage));
}

}  // namespace vlfsclone

bool vlfsclone_progress(const KT::FS::Item& item, const std::shared_ptr<KT::Error>& error, double percentage,
    const std::function<void()>& end_of_run)
{
    using namespace vlfsclone;
    using KT::sink::entry;
    using KT::sink::quoted;
    namespace codes = KT::backup;
    auto& out = KT::sink::standard_output();

    if (!error) {
        if (percentage > -100.0) {
            if (item)
                entry(out) << "PROGRESS," << rounded_percent(percentage) << "," << quoted{path_text(item)} << "\n";
            else
                entry(out) << "PROGRESS," << rounded_percent(percentage) << "\n";
        }
    } else if (error->code == codes::stopped_code || error->code == codes::done_code) {
        // Only a run that went through to its end says FIN; a reader of the
        // lines alone must not take a stopped run for a complete one.
        const char* end = error->code == codes::done_code ? ",FIN\n" : ",STOPPED\n";
        { entry(out) << "PROGRESS," << rounded_percent(percentage) << end; }
        // The braces above have already ended the entry, so its line is handed over before a
        // routine that may end the process. An empty function is skipped because calling one
        // throws.
        if (end_of_run)
            end_of_run();
    } else if (error->code == codes::info_code) {
        entry::info(out, 0) << error->message.str() << "\n";
    } else if (!item) {
        // A removed code without an item lands here too, giving ERROR,99999 and raising the error
        // count.
        ++error_count();
        entry::error(out, error->code) << error->message.str() << "\n";
    } else if (error->code == codes::removed_code) {
        entry(out) << "REMOVED," << rounded_percent(percentage) << "," << quoted{path_text(item)} << "\n";
    } else {
        ++item_warning_count();
        entry::warn(out, error->code) << error->message.str() << "," << quoted{path_text(item)} << "\n";
    }
    return stop_flag().load(std::memory_order_relaxed) != 0;
}
