// A child process for the exit tests: it writes trace records through the
// global logger and then ends the way its first argument names, so that the
// test can read what reached the file.
//
//   trace_exit_child <mode> <log file> <marker file>
#include "trace/exit_hooks.h"
#include "trace/global.h"
#include "trace/log_folders.h"
#include "trace/logger.h"
#include "trace/rotation.h"

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const char* g_marker = nullptr;

void mark(const char* text) {
    const int fd = ::open(g_marker, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return;
    [[maybe_unused]] ssize_t n = ::write(fd, text, std::strlen(text));
    ::close(fd);
}

void mark_result(const char* name, int value) { mark((std::string(name) + "=" + std::to_string(value) + "\n").c_str()); }

void hook_a() { mark("A"); }
void hook_b() { mark("B"); }
void hook_c() { mark("C"); }
void on_atexit() { mark("atexit\n"); }
void on_quick_exit() { mark("quick\n"); }

template <int N>
void indexed_hook() {
    mark((std::to_string(N) + ",").c_str());
}

template <int... N>
int register_indexed(std::integer_sequence<int, N...>) {
    int failures = 0;
    ((failures += KT::at_quick_exit(&indexed_hook<N>) != 0), ...);
    return failures;
}

void write_records(const char* log_path, const std::string& mode) {
    KT::trace::set_global_logger(KT::trace::open_logger(log_path, 2 << 20, 5));
    auto log = KT::trace::global_logger();
    for (int i = 0; i < 1000; ++i)
        log->write(1000, 1, 3, "record %d %s", i, std::string(static_cast<std::size_t>(i % 50), 'r'));
    log->write(1000, 2, 3, "%s", std::string(70000, 'L'));
    log->write(1000, 3, 6, "to the rejects file");
    log->write(1000, 4, 3, "last before %s", mode);
}

[[noreturn]] void exit_from_deep_inside() { std::exit(0); }

// Holds an engaged guard for the rest of the process.
void hold_guard_forever(std::atomic<bool>& engaged) {
    std::thread([&engaged] {
        KT::exit_guard guard;
        engaged = guard.engaged();
        std::mutex m;
        std::condition_variable cv;
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [] { return false; });
    }).detach();
    while (!engaged.load())
        std::this_thread::yield();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s mode log marker\n", argv[0]);
        return 64;
    }
    const std::string mode = argv[1];
    const char* log_path = argv[2];
    g_marker = argv[3];

    if (mode == "return") {
        write_records(log_path, mode);
        return 0;
    }
    if (mode == "exit") {
        write_records(log_path, mode);
        exit_from_deep_inside();
    }
    if (mode == "kt_quick_exit") {
        write_records(log_path, mode);
        KT::quick_exit(3);
    }
    if (mode == "std_quick_exit") {
        write_records(log_path, mode);
        std::quick_exit(4);
    }
    if (mode == "throw") {
        write_records(log_path, mode);
        throw std::runtime_error("boom");
    }
    if (mode == "throw_int") {
        write_records(log_path, mode);
        throw 42;
    }
    if (mode == "hooks") {
        KT::at_quick_exit(hook_a);
        KT::at_quick_exit(hook_b);
        KT::at_quick_exit(hook_c);
        KT::quick_exit(0);
    }
    if (mode == "hooks_full") {
        mark_result("failures", register_indexed(std::make_integer_sequence<int, 128>()));
        mark_result("r129", KT::at_quick_exit(hook_a));
        mark_result("r130", KT::at_quick_exit(hook_b));
        KT::quick_exit(0);
    }
    if (mode == "guarded_idle" || mode == "guarded_busy") {
        std::atexit(on_atexit);
        KT::at_quick_exit(on_quick_exit);
        if (mode == "guarded_busy") {
            std::atomic<bool> engaged{false};
            hold_guard_forever(engaged);
            KT::guarded_exit(5, 50);
        }
        KT::guarded_exit(0, 1000);
    }
    if (mode == "guard_after_wait") {
        mark_result("wait", KT::wait_for_exit_guards(0));
        KT::exit_guard late;
        mark_result("engaged", late.engaged());
        return 0;
    }
    if (mode == "self_guard") {
        KT::exit_guard mine;
        mark_result("engaged", mine.engaged());
        mark_result("wait", KT::wait_for_exit_guards(1000));
        return 0;
    }
    if (mode == "released") {
        std::atomic<bool> engaged{false};
        std::thread worker([&engaged] {
            KT::exit_guard held;
            engaged = held.engaged();
            // Keeps the guard until exit has begun, which a new guard shows
            // by not engaging.
            for (;;) {
                KT::exit_guard probe;
                if (!probe.engaged())
                    break;
                std::this_thread::yield();
            }
        });
        while (!engaged.load())
            std::this_thread::yield();
        mark_result("wait", KT::wait_for_exit_guards(60000));
        worker.join();
        return 0;
    }
    if (mode == "file_size_limit") {
        // The file cannot grow beyond 100,000 bytes: a buffer write that
        // crosses the limit is cut short by the system.
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100000, 100000};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto log = KT::trace::open_logger(log_path, 16 << 10, 7);
        for (int i = 0; i < 400; ++i) {
            log->write(1000, 1, 3, "seq %d %s", i, std::string(900, 'x'));
            if (i % 10 == 9)
                KT::trace::logger::flush(log.get(), 1);
        }
        KT::trace::logger::flush(log.get(), 1);
        return 0;
    }
    if (mode == "exiting_refusals") {
        // Once exit has begun, guarded work refuses itself. The second
        // argument is a folder to rotate here.
        KT::wait_for_exit_guards(0);
        std::error_code ec;
        KT::trace::rotate_logs(log_path, INT64_MAX, KT::trace::rotation_options(false, 0), ec);
        mark_result("rotate", ec.value());
        KT::trace::logs_directory("Velmora", ec);
        mark_result("directory", ec.value());
        return 0;
    }
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 64;
}
