// The clone tool's progress callback: turns each report of a run (item,
// error, percentage) into one output line and answers whether the run is
// asked to stop.
//
//     report            line
//     null error        PROGRESS,<pct>[,"<path>"]   (nothing at -100 or less)
//     -99999 / -99998   PROGRESS,<pct>,FIN, then the end routine runs
//     -99997            INFO,<message>              (always written)
//     no item           ERROR,<code>,<message>
//     99999             REMOVED,<pct>,"<path>"
//     other             WARN,<code>,<message>,"<path>"   (counted)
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

// The warning lines written by the progress callback (not those of other
// writers). The end routine prints it.
std::atomic<std::uint64_t>& warning_count();

// The percentage as the lines write it.
std::int64_t rounded_percent(double percentage);

// Writes the line for one report and answers the stop flag. After an
// end-of-run line it calls `end_of_run`, which in the tool prints the
// summary and ends the process.
bool progress(const KT::FS::Item& item, const std::shared_ptr<KT::Error>& error, double percentage,
    const std::function<void()>& end_of_run);

}  // namespace vlfsclone
