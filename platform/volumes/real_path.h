// realpath(3) as a std::string, for the volume code's own use.
#pragma once

#include <stdlib.h>

#include <string>

namespace volumes::detail {

// The path with every link and "." or ".." resolved; empty with errno set
// on failure.
inline std::string real_path(const std::string& p) {
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved)
        return {};
    std::string out(resolved);
    std::free(resolved);
    return out;
}

}  // namespace volumes::detail
