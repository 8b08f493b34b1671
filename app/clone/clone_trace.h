// Trace records of the clone tasks: trace subsystem 1003 ("clone"), event 0.
//
//   VLCloneTrace(5, "fscopy %@ to %@", source->bsdName(), target->bsdName());
//
// Nothing is written without a global trace logger.
#pragma once

#include <cstdint>

#include "trace/global.h"
#include "trace/logger.h"

inline constexpr std::uint16_t VLCloneTraceSubsystem = 1003;

template <class... Args>
void VLCloneTrace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) log->write(VLCloneTraceSubsystem, 0, level, format, args...);
}
