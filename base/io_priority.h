// The disk I/O priority of the calling thread and of the threads it starts
// afterwards (ioprio_set(2), which has no libc wrapper).
//
//   KT::set_io_priority(KT::io_priority::important);  // a service's main thread, before it starts others
//   KT::set_io_priority(KT::io_priority::throttled);  // work that waits for an idle disk
//
// A caller that must put back exactly what it found reads and writes the
// kernel's packed value:
//
//   int old = 0;
//   if (KT::get_io_priority_value(old))
//       KT::set_io_priority_value(KT::io_priority_value(KT::io_class::best_effort, 4));
//   ...
//   KT::set_io_priority_value(old);
//
// The numbers below are the kernel's ABI (include/uapi/linux/ioprio.h); the
// kernel header itself is not included, since some of its releases do not
// compile as C++.
#pragma once

namespace KT {

enum class io_priority {
    important,  // best effort, the highest level
    standard,   // best effort, the kernel's default level
    throttled,  // served only when the disk is otherwise idle
};

// The kernel's scheduling classes.
enum class io_class : int {
    none = 0,         // no class set: the thread follows its CPU nice value
    realtime = 1,
    best_effort = 2,
    idle = 3,
};

inline constexpr int io_priority_class_shift = 13;
inline constexpr int io_priority_level_mask = (1 << io_priority_class_shift) - 1;
// The best-effort level a thread has when it never set one.
inline constexpr int io_priority_default_level = 4;

constexpr int io_priority_value(io_class klass, int level) noexcept
{
    return (static_cast<int>(klass) << io_priority_class_shift) | (level & io_priority_level_mask);
}
constexpr io_class io_priority_class(int value) noexcept
{
    return static_cast<io_class>((value >> io_priority_class_shift) & 0x7);
}
constexpr int io_priority_level(int value) noexcept { return value & io_priority_level_mask; }

// False (errno set) when the kernel refused.
bool set_io_priority(io_priority priority) noexcept;

// The calling thread's disk I/O priority: throttled for the idle class,
// important for the real-time class and the best-effort levels above the
// default, standard otherwise (a thread that never set one included).
// False (errno set) when the kernel cannot say.
bool get_io_priority(io_priority& priority) noexcept;

// The calling thread's packed value, as ioprio_get(2) gives it.
// False (errno set) when the kernel cannot say.
bool get_io_priority_value(int& value) noexcept;

// Sets the calling thread's packed value. False (errno set) when the kernel
// refused.
bool set_io_priority_value(int value) noexcept;

}  // namespace KT
