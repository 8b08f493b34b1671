#include "trace/exit_hooks.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>

#include <unistd.h>

namespace KT {

namespace {

constexpr int hook_slots = 128;

// Both tables are made on first use and never freed: they are read while
// the process ends, after static destructors may have run.
struct hook_table {
    std::atomic<exit_hook> slots[hook_slots] = {};
    std::atomic<std::int32_t> counter{0};
    std::atomic<std::uint8_t> exiting{0};
};

struct guard_state {
    std::atomic<std::int64_t> in_flight{0};
    std::atomic<std::uint8_t> exit_begun{0};
};

hook_table& hooks() {
    static hook_table* const table = new hook_table();
    return *table;
}

guard_state& guards() {
    static guard_state* const state = new guard_state();
    return *state;
}

thread_local int t_engaged_guards = 0;

}  // namespace

int at_quick_exit(exit_hook hook) noexcept {
    if (!hook)
        return EINVAL;
    hook_table& t = hooks();
    if (t.exiting.load())
        return EBUSY;
    const std::int32_t index = t.counter.fetch_add(1);
    if (index >= hook_slots)
        return ERANGE;
    if (t.exiting.load())
        return EBUSY;  // the slot stays empty; a quick exit skips it
    t.slots[index].store(hook);
    return 0;
}

void quick_exit(int status) noexcept {
    hook_table& t = hooks();
    if (t.exiting.exchange(1) != 0) {
        // Another thread is ending the process; it must not be overtaken.
        for (;;)
            ::pause();
    }
    const std::int32_t registered = t.counter.load();
    for (std::int32_t i = (registered < hook_slots ? registered : hook_slots) - 1; i >= 0; --i) {
        if (exit_hook hook = t.slots[i].load())
            hook();
    }
    std::_Exit(status);
}

exit_guard::exit_guard() noexcept {
    guard_state& g = guards();
    if (g.exit_begun.load())
        return;
    // Announce first, then look at the flag again: either the waiter sees
    // this guard in flight or this guard sees that exit has begun.
    g.in_flight.fetch_add(1);
    if (g.exit_begun.load()) {
        g.in_flight.fetch_sub(1);
        return;
    }
    engaged_ = true;
    thread_ = std::this_thread::get_id();
    ++t_engaged_guards;
}

exit_guard::~exit_guard() {
    if (!engaged_)
        return;
    guards().in_flight.fetch_sub(1);
    --t_engaged_guards;
    engaged_ = false;
    thread_ = std::thread::id();
}

int wait_for_exit_guards(int milliseconds) noexcept {
    guard_state& g = guards();
    g.exit_begun.store(1);
    if (t_engaged_guards > 0)
        return 2;  // waiting would wait for ourselves
    if (milliseconds >= 0) {
        const int steps = milliseconds / 10 + 1;
        for (int i = 0; i < steps && g.in_flight.load() > 0; ++i)
            ::usleep(10'000);
    }
    return g.in_flight.load() > 0 ? 1 : 0;
}

void guarded_exit(int status, int milliseconds) {
    if (wait_for_exit_guards(milliseconds) != 0)
        quick_exit(status);
    std::exit(status);
}

}  // namespace KT
