#include "platform/workspace/gio_gate.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

namespace workspace {

namespace {

struct gio_gate_state {
    std::shared_mutex lock;
    std::atomic<bool> closed{false};
};

// Never destroyed: threads may pass it until the process ends.
gio_gate_state& gio_gate()
{
    static gio_gate_state* const gate = new gio_gate_state;
    return *gate;
}

void close_gio_gate_at_exit() { close_gio_gate(); }

// Registered while the program starts (one thread): the handlers of atexit
// run before the dynamic linker finalizes the libraries.
[[maybe_unused]] const bool gio_gate_registered = [] {
    gio_gate();
    return std::atexit(close_gio_gate_at_exit) == 0;
}();

}  // namespace

gio_pass::gio_pass()
{
    gio_gate_state& gate = gio_gate();
    if (gate.closed.load(std::memory_order_acquire)) return;
    gate.lock.lock_shared();
    if (gate.closed.load(std::memory_order_acquire)) {
        gate.lock.unlock_shared();
        return;
    }
    held_ = true;
}

gio_pass::~gio_pass()
{
    if (held_) gio_gate().lock.unlock_shared();
}

void close_gio_gate()
{
    gio_gate_state& gate = gio_gate();
    std::unique_lock wait_for_calls(gate.lock);
    gate.closed.store(true, std::memory_order_release);
}

}  // namespace workspace
