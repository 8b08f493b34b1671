// What the copy-set code shares inside its module: its trace records
// (subsystem 1015) and the store registration of the application.
#pragma once

#include "trace/global.h"
#include "trace/logger.h"

#include <cstdint>

namespace VL::copysets_detail {

template <class... Args>
void trace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger())
        log->write(1015, 0, level, format, args...);
}

// Registers the null store once per process: the only store type of the
// application, which keeps a set's target location and copies nothing.
void registerNullStore();

}  // namespace VL::copysets_detail
