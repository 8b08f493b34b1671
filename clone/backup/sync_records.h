// The records that the layers of the backup engine pass to each other: the
// progress callback and its two end markers, the counter that folds the
// reports of several units into one percentage, the per-root state handed
// to a store's item operations, and the results of those operations.
//
//     KT::ProgressCounter counter;
//     counter.reset(3);                                   // three stores
//     auto folded = counter.fold(50.0, nullptr);          // {16.66…, null}
//     auto last = counter.fold(100.0, KT::backup::syncDoneMarker());
//
// Percentages -1.0 (a root starts, or nothing computable yet) and -100.0
// (keep-alive, summary) are markers that every layer passes on unchanged.
#pragma once

#include "backupconfig/backup_set.h"
#include "backupconfig/store.h"
#include "backupconfig/fsitem/item.h"
#include "base/error.h"

#include <atomic>
#include <climits>
#include <cstdint>
#include <functional>
#include <memory>

namespace KT {

// Folds the reports of `total` units (sets of a run, stores of a set) into
// one percentage. Safe to use from several threads at once.
class ProgressCounter {
public:
    struct folded {
        double percent;
        std::shared_ptr<Error> error;
    };

    // Starts over for `units` units.
    void reset(std::uint32_t units);
    // The value to hand on for a report of `percent` with `error`, and the
    // error to hand on with it: a unit's end report travels upwards as
    // plain progress (null error) until the combined value reaches 100.
    folded fold(double percent, std::shared_ptr<Error> error);

    std::uint32_t total = 0;
    double scale = 100.0;
    std::uint32_t done = 0;  // never reaches total
    double last = -1.0;      // -1 until something was handed on

private:
    std::atomic_flag lock_ = ATOMIC_FLAG_INIT;
};

namespace backup {

// Domains of the engine's own errors and of errors that carry an errno.
inline constexpr char error_domain[] = "KT::BACKUP";
inline constexpr char system_domain[] = "KT::SYSTEM";

// Codes that travel through the progress callback.
inline constexpr std::int64_t stopped_code = -99999;
inline constexpr std::int64_t done_code = -99998;
inline constexpr std::int64_t info_code = -99997;
inline constexpr std::int64_t over_itself_code = 1;
inline constexpr std::int64_t no_item_code = 2;
inline constexpr std::int64_t symlink_root_code = 45;
inline constexpr std::int64_t empty_walk_code = 10001;
inline constexpr std::int64_t exception_code = 10002;
inline constexpr std::int64_t removed_code = 99999;

// The shared end markers, domain "KT::BACKUP", empty messages: the work is
// complete (-99998), or it was stopped or had nothing to do (-99999).
const std::shared_ptr<Error>& syncDoneMarker();
const std::shared_ptr<Error>& syncStoppedMarker();

// An error of the domain whose message is the user text for `english`.
std::shared_ptr<Error> make_error(const char* domain, std::int64_t code, const char* english);

// The items the built-in rules left out (clone/backup/run/builtin_rules.h)
// in this process; the clone tool's summary prints it.
std::atomic<std::uint64_t>& left_out_count();

// Results of a store's item operations.
inline constexpr std::int64_t result_written = 0;   // the engine reports the item
inline constexpr std::int64_t result_removed = 1;   // reported by the store
inline constexpr std::int64_t result_nothing = INT_MIN;  // nothing to report
inline constexpr std::int64_t result_failed = -1;   // reported by the store
// Any other value: the code of a failed copy, reported by the store; the
// hardware-error code EIO is critical for the copy thread.

// Whether the operation went through: written, removed or nothing to do.
inline bool result_handled(std::int64_t result)
{
    return result == result_written || result == result_removed || result == result_nothing;
}

}  // namespace backup
}  // namespace KT
