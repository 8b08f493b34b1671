/*
 * Gives tasks their thread and their output lines. start runs the body on a new thread, and the
 * destructor joins it. report_start and report_done bracket the progress lines, since
 * update_progress prints only while running_ is set. lock_ guards the times, the progress value
 * and running_, while the stream's lock keeps lines whole between tasks.
 */
#include "vldefrag/Tasks/defrag_task.h"

#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/NFKit/nf_string_utilities.h"

namespace vldefrag {

void write_line(const std::string& line, bool flush)
{
    // The unlocked calls below rely on this lock, which covers the flush as well.
    flockfile(stdout);
    fwrite_unlocked(line.data(), 1, line.size(), stdout);
    if (flush) fflush_unlocked(stdout);
    funlockfile(stdout);
}

defrag_task::defrag_task(HFSPlusVolume* volume, std::string name, std::vector<std::string> arguments,
                         double interval)
    : volume_(volume), name_(std::move(name)), arguments_(std::move(arguments)), interval_(interval)
{
}

defrag_task::~defrag_task()
{
    join();
}

void defrag_task::start(std::function<void(defrag_task*)> ended)
{
    thread_ = std::thread([this, ended = std::move(ended)] {
        set_thread_task_name(name_);
        run();
        if (ended) ended(this);
    });
}

void defrag_task::join()
{
    if (thread_.joinable()) thread_.join();
}

void defrag_task::report_start()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        started_ = reported_ = std::chrono::steady_clock::now();
        running_ = true;
    }
    write_line(name_ + ",START\n", true);
}

void defrag_task::update_progress(int value)
{
    std::lock_guard<std::mutex> hold(lock_);
    progress_ = value;
    const auto now = std::chrono::steady_clock::now();
    // report_start sets reported_, so even the first progress line waits out the interval. A value
    // that comes too early is stored but not printed.
    if (!running_ || std::chrono::duration<double>(now - reported_).count() <= interval_) return;
    reported_ = now;
    if (progress_ >= 0) write_line(name_ + ",PROGRESS," + std::to_string(progress_) + "\n", true);
}

void defrag_task::report_error(const VLDefragError* error)
{
    // Null means success, so a body can pass its result on without a check.
    if (error == nullptr || error->isUserCancelled()) return;
    write_line(name_ + ",ERROR," + outputSafeString(error->description()) + "\n", true);
}

void defrag_task::report_done()
{
    double elapsed = 0;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // update_progress writes while it holds lock_, so once this is cleared it can print no
        // line after DONE.
        running_ = false;
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    }
    write_line(name_ + ",DONE\n", true);
    NFDebugLog(kDebug, "%s,DEBUG,Elapsed time %.03fs\n", name_.c_str(), elapsed);
}

void defrag_task::report_moved(bool verbose, std::uint64_t done, std::uint64_t total, std::uint32_t source,
                               std::uint32_t destination, std::uint32_t count, std::uint32_t allocated)
{
    // Truncated, not rounded: 2 of 3 gives 66. A total of 0 counts as finished.
    const int percentage = total ? static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total)) : 100;
    if (verbose) {
        char line[160];
        std::snprintf(line, sizeof line, "%s,PROGRESS,%d,%u,%u,%u,%u\n", name_.c_str(), percentage, source, destination,
                      count, allocated);
        write_line(line, false);
    } else if (percentage != moved_percentage_) {
        // It starts at -1, so 0 percent counts as a change; the interval may still hold the line
        // back.
        moved_percentage_ = percentage;
        update_progress(percentage);
    }
}

} // namespace vldefrag
