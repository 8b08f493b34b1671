#include "trace/global.h"

#include "trace/exit_hooks.h"
#include "trace/format.h"
#include "trace/logger.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

namespace KT::trace {

namespace {

// The global slot. Made once and never freed: trace calls from other
// threads may still read it while the process ends. At exit only its
// content is released, after the final flush.
struct slot {
    std::atomic<std::uint8_t> spin{0};
    std::shared_ptr<logger> owner;

    void lock() noexcept {
        while (spin.exchange(1, std::memory_order_acquire) != 0) {
            while (spin.load(std::memory_order_relaxed) != 0)
                std::this_thread::yield();
        }
    }
    void unlock() noexcept { spin.store(0, std::memory_order_release); }
};

slot& the_slot() {
    static slot* const s = new slot();
    return *s;
}

std::once_flag g_handlers_once;
std::terminate_handler g_previous_terminate = nullptr;
// Whether an earlier handler of the program's own was in place, rather than
// the C++ runtime's default, which only prints the exception and aborts.
bool g_previous_is_own = false;

void release_slot() noexcept {
    slot& s = the_slot();
    s.lock();
    std::shared_ptr<logger> gone = std::move(s.owner);
    s.owner.reset();
    s.unlock();
}

void final_flush_hook() { final_flush(); }

void install_handlers_once() {
    the_slot();
    std::atexit(release_slot);
    // atexit handlers run in reverse order: the flush comes before the
    // release of the slot.
    std::atexit(final_flush_hook);
    KT::at_quick_exit(final_flush_hook);
    std::at_quick_exit(final_flush_hook);
    g_previous_terminate = std::set_terminate(terminate_handler);
    g_previous_is_own =
        g_previous_terminate != nullptr && g_previous_terminate != __gnu_cxx::__verbose_terminate_handler;
}

}  // namespace

void install_handlers() { std::call_once(g_handlers_once, install_handlers_once); }

std::shared_ptr<logger> global_logger() {
    install_handlers();
    slot& s = the_slot();
    s.lock();
    std::shared_ptr<logger> l = s.owner;
    s.unlock();
    return l;
}

void set_global_logger(std::shared_ptr<logger> l) {
    install_handlers();
    slot& s = the_slot();
    s.lock();
    std::swap(s.owner, l);
    s.unlock();
    if (!l)
        return;
    // l is now the logger replaced. Records being filled into it finish
    // first; then everything it holds goes to its file.
    while (l->busy())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    try {
        logger::flush(l.get(), 1);
    } catch (...) {
    }
}

void flush_global_logger(unsigned mode) noexcept {
    try {
        std::shared_ptr<logger> l = global_logger();
        logger::flush(l.get(), mode);
    } catch (...) {
    }
}

void final_flush() noexcept { flush_global_logger(2); }

void declare_subsystem(std::uint16_t subsystem, const char* name) {
    std::shared_ptr<logger> l = global_logger();
    if (!l)
        return;
    l->write(3, 1, 0, "%u=%s", subsystem, name);
    if (logger* chained = l->chained())
        chained->write(3, 1, 0, "%u=%s", subsystem, name);
}

void declare_event(std::uint16_t subsystem, std::uint16_t event, const char* name) {
    std::shared_ptr<logger> l = global_logger();
    if (!l)
        return;
    const std::uint64_t key = format::event_key(subsystem, event);
    l->write(3, 2, 0, "%u=%s", key, name);
    if (logger* chained = l->chained())
        chained->write(3, 2, 0, "%u=%s", key, name);
}

void terminate_handler() {
    static std::atomic<bool> entered{false};
    if (entered.exchange(true))
        std::abort();  // terminate from within the handler
    try {
        std::shared_ptr<logger> l = global_logger();
        if (!g_previous_is_own && l) {
            if (std::exception_ptr current = std::current_exception()) {
                try {
                    std::rethrow_exception(current);
                } catch (const std::exception& e) {
                    const std::string text = std::string("terminating with uncaught exception: ") + e.what();
                    l->write(0, 0, 1, "%s", text);
                } catch (...) {
                }
            }
        }
        if (l)
            l->write(0, 0, 1, "ABORT");
    } catch (...) {
    }
    // Gives other threads a moment to finish the records they are writing.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    flush_global_logger(2);
    if (g_previous_terminate)
        g_previous_terminate();
    std::abort();
}

}  // namespace KT::trace
