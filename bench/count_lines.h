// The number of newline characters in a file (0 when it cannot be read):
// how the benchmarks count the records a text-writing peer produced.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace bench {

inline std::uint64_t count_lines(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return 0;
    std::uint64_t n = 0;
    static char buf[1 << 16];
    std::size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, f)) > 0)
        for (std::size_t i = 0; i < got; ++i)
            n += buf[i] == '\n';
    std::fclose(f);
    return n;
}

}  // namespace bench
