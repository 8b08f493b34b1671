/*
 * Turns a point in time into a cutoff one day earlier and rotates the trace log folder's files
 * against it.
 */
#include "app/trace_log_rotation.h"

#include <chrono>

#include "trace/log_folders.h"
#include "trace/rotation.h"

namespace velmora {

std::error_code VLRotateTraceLogs(std::int64_t nowMicroseconds)
{
    std::error_code ec;
    const auto folder = KT::trace::logs_directory(kestrune::u8string("Velmora"), ec);
    if (folder.empty()) return ec;
    // The 64-bit factor comes first because a day is 86,400,000,000 microseconds, more than 32
    // bits hold.
    constexpr std::int64_t kDay = std::int64_t{24} * 3600 * 1000000;
    KT::trace::rotate_logs(folder, nowMicroseconds - kDay, KT::trace::rotation_options(true, 3), ec);
    return ec;
}

std::error_code VLRotateTraceLogsNow()
{
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return VLRotateTraceLogs(now.count());
}

} // namespace velmora
