/*
 * Reads and sets the calling thread's disk I/O priority through raw system calls. The two value
 * functions carry the kernel's packed number; the two functions on io_priority translate between
 * that number and three coarse levels. When a system call fails the result is false and the
 * caller's variable keeps its old value.
 */
#include "base/io_priority.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace KT {

namespace {

// ioprio_set(2) and ioprio_get(2): `which` for one thread (with who 0, the
// calling one).
constexpr int who_process = 1;

}  // namespace

bool get_io_priority_value(int& value) noexcept
{
    const long v = ::syscall(SYS_ioprio_get, who_process, 0);
    if (v < 0)
        return false;
    value = static_cast<int>(v);
    return true;
}

bool set_io_priority_value(int value) noexcept
{
    // Threads made later inherit it.
    return ::syscall(SYS_ioprio_set, who_process, 0, value) == 0;
}

bool set_io_priority(io_priority priority) noexcept
{
    int value = 0;
    switch (priority) {
    case io_priority::important:
        // Class 2 shifted left by 13 with level 0 packs to 16384; the standard case below gives
        // 16388.
        value = io_priority_value(io_class::best_effort, 0);
        break;
    case io_priority::standard:
        value = io_priority_value(io_class::best_effort, io_priority_default_level);
        break;
    case io_priority::throttled:
        value = io_priority_value(io_class::idle, 0);
        break;
    }
    return set_io_priority_value(value);
}

bool get_io_priority(io_priority& priority) noexcept
{
    int value = 0;
    if (!get_io_priority_value(value))
        return false;
    switch (io_priority_class(value)) {
    case io_class::idle:
        priority = io_priority::throttled;
        break;
    case io_class::realtime:
        priority = io_priority::important;
        break;
    case io_class::best_effort:
        priority = io_priority_level(value) < io_priority_default_level ? io_priority::important
                                                                        : io_priority::standard;
        break;
    default:
        // Class none lands here, so a thread that set no priority reads as standard.
        priority = io_priority::standard;
        break;
    }
    return true;
}

}  // namespace KT
