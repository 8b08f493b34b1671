#include "base/io_priority.h"

#include <linux/ioprio.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace KT {

bool set_io_priority(io_priority priority) noexcept
{
    int value = 0;
    switch (priority) {
    case io_priority::important:
        value = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 0);
        break;
    case io_priority::standard:
        value = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_BE, 4);
        break;
    case io_priority::throttled:
        value = IOPRIO_PRIO_VALUE(IOPRIO_CLASS_IDLE, 0);
        break;
    }
    // IOPRIO_WHO_PROCESS with 0: the calling thread; threads made later
    // inherit it.
    return ::syscall(SYS_ioprio_set, IOPRIO_WHO_PROCESS, 0, value) == 0;
}

bool get_io_priority(io_priority& priority) noexcept
{
    const long value = ::syscall(SYS_ioprio_get, IOPRIO_WHO_PROCESS, 0);
    if (value < 0)
        return false;
    switch (IOPRIO_PRIO_CLASS(value)) {
    case IOPRIO_CLASS_IDLE:
        priority = io_priority::throttled;
        break;
    case IOPRIO_CLASS_RT:
        priority = io_priority::important;
        break;
    case IOPRIO_CLASS_BE:
        priority = IOPRIO_PRIO_DATA(value) < 4 ? io_priority::important : io_priority::standard;
        break;
    default:
        priority = io_priority::standard;
        break;
    }
    return true;
}

}  // namespace KT
