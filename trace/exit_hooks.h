// Quick-exit hooks and guarded exit.
//
// KT::quick_exit runs the hooks registered with KT::at_quick_exit, newest
// first, and ends the process with _Exit: no static destructor and no atexit
// handler runs. The trace logger's final flush is such a hook.
//
// Work that must not be cut off by the end of the process holds a
// KT::exit_guard while it runs and refuses itself with EBUSY when the guard
// does not engage (exit has begun):
//
//   KT::exit_guard guard;
//   if (!guard.engaged()) { ec.assign(EBUSY, std::generic_category()); return; }
//
// KT::guarded_exit waits a bounded time for such work and then exits
// normally, or quick-exits when some of it still runs.
#pragma once

#include <thread>

namespace KT {

using exit_hook = void (*)();

// 0 when registered; EBUSY when a quick exit has begun; ERANGE when the
// 128 slots are taken.
int at_quick_exit(exit_hook hook) noexcept;

// Runs the hooks and calls _Exit(status). A second thread that calls it
// while an exit runs never returns, so the process ends through the first.
[[noreturn]] void quick_exit(int status) noexcept;

class exit_guard {
public:
    exit_guard() noexcept;
    ~exit_guard();
    exit_guard(const exit_guard&) = delete;
    exit_guard& operator=(const exit_guard&) = delete;

    bool engaged() const noexcept { return engaged_; }
    explicit operator bool() const noexcept { return engaged_; }

private:
    std::thread::id thread_{};
    bool engaged_ = false;
};

// Marks the process as exiting (no guard engages from then on) and waits
// in 10-ms steps, up to `milliseconds` (no wait when negative), while
// guarded work runs. 2 at once when the calling thread holds a guard itself,
// 1 when guarded work remains, 0 when none does.
int wait_for_exit_guards(int milliseconds) noexcept;

// wait_for_exit_guards, then exit(status) when nothing remains, else
// quick_exit(status).
[[noreturn]] void guarded_exit(int status, int milliseconds = 1000);

}  // namespace KT
