// One trace record of the backup engine under its channel, written only
// when the process has a trace logger.
#pragma once

#include "trace/global.h"
#include "trace/logger.h"

#include <cstdint>

namespace KT::backup {

// The engine's trace channels.
inline constexpr std::uint16_t general_channel = 0;
inline constexpr std::uint16_t store_channel = 65402;
inline constexpr std::uint16_t fstore_channel = 65403;
inline constexpr std::uint16_t kvs_channel = 65406;
inline constexpr std::uint16_t iter_channel = 65407;
inline constexpr std::uint16_t citer_channel = 65408;

template <class... Args>
void trace_record(std::uint16_t channel, std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger())
        log->write(channel, 0, level, format, args...);
}

}  // namespace KT::backup
