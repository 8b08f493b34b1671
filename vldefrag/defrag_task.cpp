/*
 * Reports a task's life on standard output as lines that begin with its name: START, PROGRESS,
 * ERROR and DONE. Starting sets the clock and the running flag that lets throttled progress
 * through, and finishing clears the flag; both happen under the task's mutex.
 */
#include "vldefrag/defrag_task.h"

#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/NFKit/nf_string_utilities.h"

namespace vldefrag {

void write_line(const std::string& line, bool flush)
{
    // Holding the stream lock over write and flush keeps lines from different threads whole, and
    // the unlocked calls require it.
    flockfile(stdout);
    fwrite_unlocked(line.data(), 1, line.size(), stdout);
    if (flush) fflush_unlocked(stdout);
    funlockfile(stdout);
}

VLDefragTask::VLDefragTask(HFSPlusVolume* volume, std::string name, std::vector<std::string> arguments, double interval)
    : NFToolTask(std::move(name), std::move(arguments)), volume_(volume), interval_(interval)
{
}

VLDefragTask::~VLDefragTask()
{
    // The body may still report through this object's fields.
    join();
}

void VLDefragTask::reportTaskStart()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Setting reported_ too makes the first throttled progress line wait a full interval.
        started_ = reported_ = std::chrono::steady_clock::now();
        running_ = true;
    }
    write_line(name_ + ",START\n", true);
}

void VLDefragTask::updateTaskProgress(int value)
{
    std::lock_guard<std::mutex> hold(lock_);
    progress_ = value;
    const auto now = std::chrono::steady_clock::now();
    if (!running_ || std::chrono::duration<double>(now - reported_).count() <= interval_) return;
    reported_ = now;
    // Written with lock_ still held: since reportTaskDone clears running_ under the same lock, no
    // line from here can follow DONE.
    if (progress_ >= 0) write_line(name_ + ",PROGRESS," + std::to_string(progress_) + "\n", true);
}

void VLDefragTask::reportTaskError(const VLDefragError* error)
{
    if (error == nullptr || error->isUserCancelled()) return;
    write_line(name_ + ",ERROR," + outputSafeString(error->description()) + "\n", true);
}

void VLDefragTask::reportTaskDone()
{
    double elapsed = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        running_ = false;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }
    write_line(name_ + ",DONE\n", true);
    NFDebugLog(kDebug, "%s,DEBUG,Elapsed time %.03fs\n", name_.c_str(), elapsed);
}

void VLDefragTask::reportMoved(bool verbose, std::uint64_t done, std::uint64_t total, std::uint32_t source,
                               std::uint32_t destination, std::uint32_t count, std::uint32_t allocated)
{
    // The fraction is cut off, so 199 of 200 gives 99 and 100 appears only at the end; a total of
    // zero counts as finished.
    const int percentage = total ? static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total)) : 100;
    if (verbose) {
        char line[160];
        std::snprintf(line, sizeof line, "%s,PROGRESS,%d,%u,%u,%u,%u\n", name_.c_str(), percentage, source, destination,
                      count, allocated);
        // Verbose mode writes a line for every move, bypassing the interval and leaving the flush
        // to later output.
        write_line(line, false);
    } else if (percentage != moved_percentage_) {
        moved_percentage_ = percentage;
        updateTaskProgress(percentage);
    }
}

} // namespace vldefrag
