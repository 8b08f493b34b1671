// Test support: the standard output of a shell command, for comparing our
// results with those of a system tool. Commands are fixed texts of the
// tests; arguments are quoted with shell_quote.
#pragma once

#include "testing/shell_quote.h"

#include <cstdio>
#include <string>

namespace kt_test {

using velmora_test::shell_quote;

// The output, and the exit status in *status when given (-1 when the
// command could not be started).
inline std::string command_output(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        if (status) {
            *status = -1;
        }
        return out;
    }
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
        out.append(buf, n);
    }
    const int rc = ::pclose(p);
    if (status) {
        *status = rc;
    }
    return out;
}

}  // namespace kt_test
