// The offset of local time from UTC, for the "TZOFF=%d" header record.
#pragma once

#include <cstdint>
#include <optional>

namespace KT::trace {

// Seconds east of UTC in the time-zone database's current zone at the
// current second; nullopt when there is no current zone. A failing lookup
// is reported on standard output as "Exception @ 90: ..." and gives nullopt.
std::optional<std::int64_t> current_utc_offset() noexcept;

}  // namespace KT::trace
