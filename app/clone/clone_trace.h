// The clone tasks' trace records (subsystem 1003, "clone").
#pragma once

#include <cstdint>
#include <mutex>

#include "trace/global.h"
#include "trace/logger.h"

// Gives the clone tasks one printf-style trace call, which declares its subsystem once, on first
// use, and drops the record while there is no global logger.
inline constexpr std::uint16_t kVLCloneTraceSubsystem = 1003;

template <class... Args>
void VLCloneTrace(std::uint8_t level, const char* format, const Args&... args)
{
    static std::once_flag once;
    std::call_once(once, [] { KT::trace::declare_subsystem(kVLCloneTraceSubsystem, "clone"); });
    if (auto log = KT::trace::global_logger()) log->write(kVLCloneTraceSubsystem, 0, level, format, args...);
}
