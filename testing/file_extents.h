// Test support: where a file's bytes lie on its volume, as filefrag (e2fsprogs)
// reports them, for tests that look at those blocks on the device after the
// file is gone.
//
//     auto extents = velmora_test::file_extents(mount + "/secret");  // before
//     ... erase ...
//     for (const auto& e : extents) readAt(image, e.offset, e.length);  // after
//
// Offsets and lengths are bytes from the volume's start, cut to the file's
// size (the last block's tail beyond the end of the file is left out). Empty
// when filefrag is missing or reports nothing (an inline or empty file).
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "testing/command.h"
#include "testing/shell_quote.h"

namespace velmora_test {

struct file_extent {
    std::uint64_t offset = 0; // bytes from the volume's start
    std::uint64_t length = 0; // bytes
};

inline std::vector<file_extent> file_extents(const std::string& path)
{
    std::vector<file_extent> out;
    // Everything written so far gets its blocks first: a file the file
    // system places later (delayed allocation) could otherwise land where
    // this one lay once it is gone, and look like its data left behind.
    ::sync();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return out;
    std::uint64_t left = static_cast<std::uint64_t>(st.st_size);
    // -b512: offsets and lengths in 512-byte units.
    std::istringstream lines(command_output("filefrag -e -b512 " + shell_quote(path) + " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line) && left > 0) {
        // "   0:        0..      39:      16258..     16297:     40:   last,eof"
        unsigned long long index = 0, logicalFirst = 0, logicalLast = 0, first = 0, last = 0, length = 0;
        if (std::sscanf(line.c_str(), " %llu: %llu.. %llu: %llu.. %llu: %llu:", &index, &logicalFirst, &logicalLast,
                        &first, &last, &length) != 6)
            continue;
        const std::uint64_t bytes = std::min<std::uint64_t>(length * 512, left);
        out.push_back(file_extent{first * 512, bytes});
        left -= bytes;
    }
    return out;
}

} // namespace velmora_test
