/*
 * Turns the command line into an open volume and each input line into a task that borrows the
 * volume by raw pointer. argumentsEvent must come first, since stringEvent relies on volume_. A
 * finished task passes from its own thread through ended_ to wakeUpEvent, which joins and destroys
 * it. ended_lock_ guards ended_ alone, so tasks_, holding_ and terminate_pending_ must stay with
 * the event handlers. terminate can be entered repeatedly and closes the volume once tasks_ is
 * empty.
 */
#include "vldefrag/defrag_tool_application.h"

#include "base/io_priority.h"
#include "vldefrag/HFSPlus/hfsplus_volume.h"
#include "vldefrag/NFKit/nf_string_utilities.h"
#include "vldefrag/Tasks/hfsplus_bitmap_task.h"
#include "vldefrag/Tasks/hfsplus_defrag_task.h"
#include "vldefrag/Tasks/hfsplus_frag_info_task.h"
#include "vldefrag/Tasks/hfsplus_map_task.h"
#include "vldefrag/Tasks/hfsplus_scan_task.h"
#include "vldefrag/defrag_task.h"
#include "vldefrag/defrag_error.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vldefrag {
namespace {

bool valid_utf8(const std::string& text)
{
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t n = 0;
        char32_t point = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        // C0 and C1 could begin only overlong forms and F5 upwards only points past 10FFFF, so
        // they are refused like a stray continuation byte.
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            point = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            point = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            point = c & 0x07;
        } else {
            return false;
        }
        if (i + n >= text.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const unsigned char t = static_cast<unsigned char>(text[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            point = point << 6 | (t & 0x3F);
        }
        // The byte patterns alone let overlong forms and surrogates through: ED A0 80 decodes to
        // D800 and F4 90 80 80 to 110000, and both are refused here.
        if ((n == 2 && point < 0x800) || (n == 3 && (point < 0x10000 || point > 0x10FFFF)) ||
            (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

} // namespace

VLDefragToolApplication::VLDefragToolApplication() = default;

VLDefragToolApplication::~VLDefragToolApplication() = default;

void VLDefragToolApplication::argumentsEvent(int argc, char** argv)
{
    std::optional<std::string> error;
    bool quit = false;
    bool help = false;
    bool safe_boot = false;
    std::vector<std::string> positional;
    for (int i = 1; i < argc && !error; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            help = true;
            break;
        }
        if (a == "-i" || a == "--interval") {
            if (i + 1 >= argc) {
                error = make_error("Option %1$@ requires an argument.", {a}).description();
                break;
            }
            char* end = nullptr;
            const double value = std::strtod(argv[i + 1], &end);
            // Text without a number leaves end at its start. The negated comparison also refuses
            // NaN, which a test for value <= 0 would accept.
            if (end == argv[i + 1] || !(value > 0)) {
                error = make_error("Option %1$@ requires a positive time interval.", {a}).description();
                break;
            }
            interval_ = value;
            ++i;
        } else if (a == "-q" || a == "--quit") {
            quit = true;
        } else if (a == "-s" || a == "--strings") {
            if (i + 1 >= argc) {
                error = VLDefragError::errorWithFormat("Option %1$@ requires an argument.", {a}).description();
                break;
            }
            if (!setLocalizedStringsFile(argv[i + 1])) {
                error = VLDefragError::errorWithFormat("Strings file %1$@ is invalid.", {argv[i + 1]}).description();
                break;
            }
            ++i;
        } else if (a == "-L" || a == "--lowpri") {
            // The idle I/O class: the process's disk requests wait for
            // everyone else's. A refusal is ignored.
            (void)KT::set_io_priority(KT::io_priority::throttled);
        } else if (a == "--safe-boot") {
            safe_boot = true;
        } else {
            positional.push_back(a);
        }
    }
    if (!error && !help) {
        if (positional.empty()) {
            error = make_error("No device specified.").description();
        } else {
            VLDefragError open_error;
            volume_ = VLDefragVolume::initWithDevice(positional.front(), safe_boot, &open_error);
            if (!volume_) error = open_error.description();
        }
    }
    // The message may quote a path or option that holds a line feed; escaped, it stays one line.
    if (error) write_line("ERROR," + outputSafeString(*error) + "\n", true);
    // With quit the device has still been opened, so a bad one gets its ERROR line; a good one
    // gets no READY.
    if (quit || !volume_) {
        terminate();
    } else {
        write_line("READY\n", true);
    }
}

void VLDefragToolApplication::stringEvent(const std::string& line)
{
    // After terminate the volume may be gone, so no task may start. A line that is not UTF-8 gets
    // no answer.
    if (terminate_pending_ || !valid_utf8(line)) return;
    std::vector<std::string> words = trimmedComponentsSeparatedByCharactersInSet(line);
    if (words.empty()) return;
    std::string word = words.front();
    std::string upper = word;
    // The unsigned parameter keeps bytes from 80 upwards from reaching toupper as negative values,
    // which is undefined. The task still gets the words as typed.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "QUIT") {
        terminate();
        return;
    }
    std::unique_ptr<VLDefragTask> task;
    if (upper == "SCAN") {
        task = std::make_unique<HFSPlusScanTask>(volume_.get(), words, interval_);
    } else if (upper == "MAP") {
        task = std::make_unique<HFSPlusMapTask>(volume_.get(), words, interval_);
    } else if (upper == "FRAGINFO") {
        task = std::make_unique<HFSPlusFragInfoTask>(volume_.get(), words, interval_);
    } else if (upper == "BITMAP") {
        task = std::make_unique<HFSPlusBitmapTask>(volume_.get(), words, interval_);
    } else if (upper == "DEFRAG" || upper == "COMPACT") {
        task = HFSPlusDefragTask::initWithVolume(volume_.get(), upper == "COMPACT", words, interval_);
    } else {
        write_line("ERROR," + outputSafeString(make_error("%1$@ is not a recognized command.", {word}).description()) +
                       "\n",
                   true);
        return;
    }
    // Holds the next line back until wakeUpEvent clears it. The body may return before the push
    // below: the callback only queues the pointer, and removal from tasks_ waits for wakeUpEvent.
    holding_ = task.get();
    task->start([this](NFToolTask* ended) { toolTaskDidTerminate(ended); });
    tasks_.push_back(std::move(task));
}

// The calling thread cannot join itself, so it only queues the task. The wake-up follows the push
// so that wakeUpEvent finds the entry.
void VLDefragToolApplication::toolTaskDidTerminate(NFToolTask* task)
{
    std::lock_guard<std::mutex> hold(ended_lock_);
    ended_.push_back(task);
    postWakeUp();
}

void VLDefragToolApplication::wakeUpEvent()
{
    std::vector<NFToolTask*> ended;
    {
        // Taking the whole list keeps the lock free during the joins; tasks that end meanwhile
        // queue again and post another wake-up.
        std::lock_guard<std::mutex> hold(ended_lock_);
        ended.swap(ended_);
    }
    for (NFToolTask* task : ended) {
        // The thread must be finished before the erase destroys its task. The pointer dangles
        // after that, so holding_ is compared first.
        task->join();
        if (task == holding_) holding_ = nullptr;
        tasks_.erase(std::remove_if(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t.get() == task; }),
                     tasks_.end());
        if (terminate_pending_) terminate();
    }
}

void VLDefragToolApplication::terminate()
{
    if (!terminate_pending_) {
        terminate_pending_ = true;
        for (auto& task : tasks_) task->abort();
    }
    // Running tasks still use the volume, so it is released only after the last one is erased.
    // Until then this returns, and wakeUpEvent calls again after each task it removes.
    if (!tasks_.empty()) return;
    volume_.reset();
    terminated();
}

} // namespace vldefrag
