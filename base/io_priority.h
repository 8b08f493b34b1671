// The disk I/O priority of the calling thread and of the threads it starts
// afterwards (ioprio_set(2), which has no libc wrapper).
//
//   KT::set_io_priority(KT::io_priority::important);  // a service's main thread, before it starts others
//   KT::set_io_priority(KT::io_priority::throttled);  // work that waits for an idle disk
#pragma once

namespace KT {

enum class io_priority {
    important,  // best effort, the highest level
    standard,   // best effort, the kernel's default level
    throttled,  // served only when the disk is otherwise idle
};

// False (errno set) when the kernel refused.
bool set_io_priority(io_priority priority) noexcept;

// The calling thread's disk I/O priority: throttled for the idle class,
// important for the real-time class and the best-effort levels above the
// default, standard otherwise (a thread that never set one included).
// False (errno set) when the kernel cannot say.
bool get_io_priority(io_priority& priority) noexcept;

}  // namespace KT
