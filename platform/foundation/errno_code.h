// An errno value as a std::error_code of the system category, the form in
// which the file and volume code reports a failed system call.
//
//     if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
//         return ns::errno_code(errno);
#pragma once

#include <system_error>

namespace ns {

inline std::error_code errno_code(int e) noexcept { return {e, std::system_category()}; }

}  // namespace ns
