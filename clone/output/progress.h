// The clone tool's progress callback: turns each report of a run (item,
// error, percentage) into one output line and answers whether the run is
// asked to stop.
//
//     report            line
//     null error        PROGRESS,<pct>[,"<path>"]   (nothing at -100 or less)
//     -99998            PROGRESS,<pct>,FIN, then the end routine runs
//     -99999            PROGRESS,<pct>,STOPPED, then the end routine runs
//     -99997            INFO,<message>              (always written)
//     no item           ERROR,<code>,<message>
//     99999             REMOVED,<pct>,"<path>"
//     other             WARN,<code>,<message>,"<path>"
//
// <pct> is the percentage rounded to the nearest integer, halves away from
// zero.
#pragma once

#include "backupconfig/fsitem/item.h"
#include "base/error.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace vlfsclone {

// Set to 1 by the termination-signal handler, never cleared; read by the
// reporting threads. Lock-free, so a signal handler may store into it.
std::atomic<int>& stop_flag();

// The warning lines written so far, by the progress callback and every
// other writer of the tool's lines. The end routine prints it.
std::atomic<std::uint64_t>& warning_count();

// The warning lines of items that could not be copied, as the progress
// callback writes them: what the exit status counts (a warning of another
// kind, such as a boot loader left alone, is printed and counted above but
// does not make the copy partial).
std::atomic<std::uint64_t>& item_warning_count();

// The error lines written by the progress callback: failures that are no
// item's (the run could not go on).
std::atomic<std::uint64_t>& error_count();

// The tool's exit status after its run (the statuses of rsync for the same
// outcomes): complete with nothing failed, complete with items that could
// not be copied (item_warning_count), stopped by a termination signal, and
// stopped or failed otherwise (a full destination, an error line).
inline constexpr int exit_complete = 0;
inline constexpr int exit_failed = 11;
inline constexpr int exit_stopped = 20;
inline constexpr int exit_partial = 23;
// The status for a run whose end report was the stop marker (`stopped`)
// or the completion marker, from the counts and the stop flag above. A run
// that was stopped or failed never ends with exit_complete.
int end_status(bool stopped);

// The percentage as the lines write it.
std::int64_t rounded_percent(double percentage);

}  // namespace vlfsclone

// Writes the line for one report and answers the stop flag. After an
// end-of-run line it calls `end_of_run`, which in the tool is the exit
// routine (vlfsclone_print_exit): it prints the summary and ends the
// process. The tool's own callback, which holds the run object, is the
// three-argument form (clone/vlfsclone_main.h).
bool vlfsclone_progress(const KT::FS::Item& item, const std::shared_ptr<KT::Error>& error, double percentage,
    const std::function<void()>& end_of_run);
