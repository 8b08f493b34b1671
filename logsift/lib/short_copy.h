// Copies of the short texts a decoded line is made of (names, escapes,
// literal pieces of a format, arguments): up to 32 bytes as two
// overlapping fixed-size copies, which the compiler turns into a few moves,
// in place of a call to the library's memcpy.
//
//   char line[64];
//   char* p = KT::trace::put_bytes(line, "launch", 6);
#pragma once

#include <cstddef>
#include <cstring>

namespace KT::trace {

// Copies n bytes from s to p; returns p + n. The ranges do not overlap.
[[gnu::always_inline]] inline char* put_bytes(char* p, const char* s, std::size_t n) {
    if (n >= 16 && n <= 32) {
        std::memcpy(p, s, 16);
        std::memcpy(p + n - 16, s + n - 16, 16);
    } else if (n >= 8 && n < 16) {
        std::memcpy(p, s, 8);
        std::memcpy(p + n - 8, s + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(p, s, 4);
        std::memcpy(p + n - 4, s + n - 4, 4);
    } else if (n < 4) {
        for (std::size_t i = 0; i < n; ++i)
            p[i] = s[i];
    } else {
        std::memcpy(p, s, n);
    }
    return p + n;
}

}  // namespace KT::trace
