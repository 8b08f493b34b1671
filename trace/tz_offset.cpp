#include "trace/tz_offset.h"

#include "base/exception.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <date/tz.h>

namespace KT::trace {

std::optional<std::int64_t> current_utc_offset() noexcept {
    // A zone chosen for this process through TZ is the C library's to
    // interpret (a zone name, a POSIX rule or a file); the time-zone
    // database answers for the machine's zone.
    if (const char* tz = std::getenv("TZ"); tz && *tz) {
        ::tzset();
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (!::localtime_r(&now, &local))
            return std::nullopt;
        return static_cast<std::int64_t>(local.tm_gmtoff);
    }
    try {
        const date::time_zone* zone = date::current_zone();
        if (!zone)
            return std::nullopt;
        const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
        return std::chrono::seconds(zone->get_info(now).offset).count();
    } catch (const std::exception& e) {
        KT::print_exception(e, 90);
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace KT::trace
