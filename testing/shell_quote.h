// Test support: one argument quoted for /bin/sh, for the command lines that
// tests build to run system tools on their scratch files.
//
//     command_output("stat -c %s " + velmora_test::shell_quote(path));
#pragma once

#include <string>

namespace velmora_test {

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace velmora_test
