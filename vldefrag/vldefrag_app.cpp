/*
 * Runs a line-driven command loop over one volume. The arguments open the volume, and a READY or
 * ERROR message reports the outcome; then each line from standard input is turned into a task that
 * works on the volume and holds the next line back until it has ended. One poll loop waits for
 * input, ended tasks and signals, the latter two arriving as bytes in pipes, so tasks are created
 * and destroyed on the loop's thread alone. Quitting takes two steps: running tasks are told to
 * abort, and the volume is released after the last has been collected.
 */
#include "vldefrag/vldefrag_app.h"

#include "base/io_priority.h"
#include "vldefrag/HFSPlus/hfsplus_volume.h"
#include "vldefrag/NFKit/input_cutter.h"
#include "vldefrag/NFKit/nf_string_utilities.h"
#include "vldefrag/Tasks/defrag_task.h"
#include "vldefrag/Tasks/compact_task.h"
#include "vldefrag/Tasks/defragment_task.h"
#include "vldefrag/defrag_error.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vldefrag {
namespace {

// At file scope because a signal handler receives no pointer to the application. Both ends must
// exist before the handlers are installed.
int g_signal_pipe[2] = {-1, -1};

// Does just what is allowed inside a signal handler: write is async-signal-safe, and errno is
// restored because the interrupted code may be about to read it. A full pipe loses nothing, since
// the bytes already in it wake the loop.
void on_signal(int number)
{
    const int saved = errno;
    const char byte = static_cast<char>(number);
    (void)!write(g_signal_pipe[1], &byte, 1);
    errno = saved;
}

// The first byte gives the number of continuation bytes, whose low six bits are then joined: E2 82
// AC gives 2, 02, 2C and so U+20AC. C0, C1 and bytes above F4 are refused at once, as they begin
// no valid character.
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
        // The last continuation byte would be at i + n, so that index has to lie inside the text
        // before the loop reads it.
        if (i + n >= text.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const unsigned char t = static_cast<unsigned char>(text[i + k]);
            if ((t & 0xC0) != 0x80) return false;
            point = point << 6 | (t & 0x3F);
        }
        // Refuses values written in more bytes than needed, surrogates and values above U+10FFFF:
        // ED A0 80 decodes to D800 and F4 90 80 80 to 110000.
        if ((n == 2 && point < 0x800) || (n == 3 && (point < 0x10000 || point > 0x10FFFF)) ||
            (point >= 0xD800 && point <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

void set_low_io_priority()
{
    // The idle I/O class: the process's disk requests wait for everyone
    // else's. A refusal is ignored.
    (void)KT::set_io_priority(KT::io_priority::throttled);
}

// The state belongs to the loop's thread, except for the list of ended tasks, which has a lock
// because tasks report into it.
class application {
public:
    int run(int argc, char** argv);

private:
    void handle_arguments(int argc, char** argv);
    void dispatch(const std::string& line);
    void terminate();
    void task_ended(defrag_task* task);
    void collect_ended();
    std::optional<std::string> cut_line();

    double interval_ = 1.0;
    // Declared before the tasks, which hold a plain pointer to it. Members are destroyed in
    // reverse order, so the tasks go first.
    std::unique_ptr<HFSPlusVolume> volume_;
    std::vector<std::unique_ptr<defrag_task>> tasks_;
    defrag_task* holding_ = nullptr;  // the task that holds the next line back
    // The first flag says that quitting has been asked for and stops new commands; the second is
    // set when no task is left, and it ends the loop.
    bool terminate_pending_ = false;
    bool terminated_ = false;
    input_cutter input_;
    bool input_ended_ = false;
    int wake_pipe_[2] = {-1, -1};
    std::mutex ended_lock_;
    // Plain pointers; the tasks remain owned by the task list until they are collected.
    std::vector<defrag_task*> ended_;
};

// Parsing stops at the first error or at a help option, and the volume is then not opened.
// Whatever leaves no open volume ends the application here, as does the quit option even after a
// successful open; otherwise READY tells the caller that commands may follow.
void application::handle_arguments(int argc, char** argv)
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
            // An unchanged end pointer means that no number was found. The negated comparison
            // refuses NaN as well as zero and negative values.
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
            set_low_io_priority();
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
    if (error) write_line("ERROR," + outputSafeString(*error) + "\n", true);
    if (quit || !volume_) {
        terminate();
    } else {
        write_line("READY\n", true);
    }
}

// Ignores blank lines, invalid UTF-8 and anything after quitting has begun. The command word
// matches in any case, and an unknown one is quoted in the error as it was typed.
void application::dispatch(const std::string& line)
{
    if (terminate_pending_ || !valid_utf8(line)) return;
    std::vector<std::string> words = trimmedComponentsSeparatedByCharactersInSet(line);
    if (words.empty()) return;
    std::string word = words.front();
    std::string upper = word;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "QUIT") {
        terminate();
        return;
    }
    std::unique_ptr<defrag_task> task;
    if (upper == "SCAN") {
        task = std::make_unique<scan_task>(volume_.get(), words, interval_);
    } else if (upper == "MAP") {
        task = std::make_unique<map_task>(volume_.get(), words, interval_);
    } else if (upper == "FRAGINFO") {
        task = std::make_unique<fraginfo_task>(volume_.get(), words, interval_);
    } else if (upper == "BITMAP") {
        task = std::make_unique<bitmap_task>(volume_.get(), words, interval_);
    } else if (upper == "DEFRAG") {
        task = std::make_unique<defragment_task>(volume_.get(), words, interval_);
    } else if (upper == "COMPACT") {
        task = std::make_unique<compact_task>(volume_.get(), words, interval_);
    } else {
        write_line("ERROR," + outputSafeString(make_error("%1$@ is not a recognized command.", {word}).description()) + "\n",
                   true);
        return;
    }
    holding_ = task.get();
    // The end may be reported before the task is in the list. That does no harm, because
    // collection happens in the loop, after this method has returned.
    task->start([this](defrag_task* ended) { task_ended(ended); });
    tasks_.push_back(std::move(task));
}

// The pointer is stored before the byte is written, so the woken loop finds it. The task is not
// destroyed here, as this call comes from the task itself.
void application::task_ended(defrag_task* task)
{
    std::lock_guard<std::mutex> hold(ended_lock_);
    ended_.push_back(task);
    const char byte = 0;
    (void)!write(wake_pipe_[1], &byte, 1);
}

void application::collect_ended()
{
    std::vector<defrag_task*> ended;
    {
        std::lock_guard<std::mutex> hold(ended_lock_);
        // Takes the whole list at once, so the lock is not held during the joins and other tasks
        // can still report their end.
        ended.swap(ended_);
    }
    for (defrag_task* task : ended) {
        task->join();
        if (task == holding_) holding_ = nullptr;
        tasks_.erase(std::remove_if(tasks_.begin(), tasks_.end(), [&](const auto& t) { return t.get() == task; }),
                     tasks_.end());
        // While quitting, every collected task may have been the last, so the second step is tried
        // again.
        if (terminate_pending_) terminate();
    }
}

// May be called repeatedly. The first call aborts the tasks; as long as some remain it returns,
// because they still use the volume.
void application::terminate()
{
    if (!terminate_pending_) {
        terminate_pending_ = true;
        for (auto& task : tasks_) task->abort();
    }
    if (!tasks_.empty()) return;
    volume_.reset();
    terminated_ = true;
}

std::optional<std::string> application::cut_line()
{
    std::optional<NFToolEvent> event = input_.cut();
    if (!event) return std::nullopt;
    // An event without data becomes an empty line, which dispatch ignores; no value at all means
    // that no complete line is buffered.
    return event->data.value_or(std::string());
}

int application::run(int argc, char** argv)
{
    // The pipes do not block, so the handler cannot stall on a full one and the draining loops
    // below stop when one is empty.
    if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) != 0 || pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        std::perror("vldefrag: pipe");
        return 0;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    for (int number : {SIGINT, SIGQUIT, SIGTERM}) sigaction(number, &action, nullptr);
    signal(SIGHUP, SIG_IGN);

    handle_arguments(argc, argv);
    while (!terminated_) {
        // Buffered lines come before poll, which cannot see bytes that have already been read; two
        // commands from one read would otherwise wait for more input.
        if (holding_ == nullptr && !terminate_pending_) {
            if (std::optional<std::string> line = cut_line()) {
                dispatch(*line);
                continue;
            }
        }
        const bool want_input = holding_ == nullptr && !terminate_pending_ && !input_ended_;
        pollfd fds[3] = {{wake_pipe_[0], POLLIN, 0}, {g_signal_pipe[0], POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
        // Standard input is last in the array so that it can be left out by passing 2. While a
        // task holds the line, further input stays unread.
        if (poll(fds, want_input ? 3 : 2, -1) < 0) {
            if (errno == EINTR) continue;
            std::perror("vldefrag: poll");
            break;
        }
        char bytes[64];
        if (fds[0].revents & POLLIN) {
            while (read(wake_pipe_[0], bytes, sizeof bytes) > 0) {
            }
            collect_ended();
        }
        if (fds[1].revents & POLLIN) {
            while (read(g_signal_pipe[0], bytes, sizeof bytes) > 0) {
            }
            terminate();
        }
        // A hang-up also leads to the read, since that is how the end of input, a result of 0, is
        // noticed.
        if (want_input && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[4096];
            const ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
            if (n > 0) {
                input_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                input_ended_ = true;
                terminate();
            }
        }
    }
    std::fflush(stdout);
    return 0;
}

} // namespace

int run_application(int argc, char** argv)
{
    application app;
    return app.run(argc, argv);
}

} // namespace vldefrag
