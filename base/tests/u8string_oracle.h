// Test support for the u8string tests: Python's UTF-8 codec and unicodedata
// module serve as an independent judge of validation, NFC and case folding.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace u8test {

inline std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

inline std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string code_points_hex(const std::u32string& s) {
    std::ostringstream os;
    os << std::hex;
    for (std::size_t i = 0; i < s.size(); ++i) os << (i ? " " : "") << static_cast<unsigned long>(s[i]);
    return os.str();
}

// Runs `script` with python3, one line of `input` per element, and returns
// its standard output split into lines; nullopt when python3 cannot be run
// or the script fails.
inline std::optional<std::vector<std::string>> run_python(const std::string& script,
                                                          const std::vector<std::string>& input) {
    char dir_template[] = "/tmp/u8oracle.XXXXXX";
    const char* dir = mkdtemp(dir_template);
    if (!dir) return std::nullopt;
    std::string script_path = std::string(dir) + "/oracle.py";
    std::string input_path = std::string(dir) + "/input.txt";
    {
        std::ofstream(script_path) << script;
        std::ofstream in(input_path);
        for (const auto& line : input) in << line << '\n';
    }
    // Debian's interpreter first: a version manager's shim on PATH can take
    // a second or more just to start.
    const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
    std::string command = std::string(python) + " " + script_path + " < " + input_path + " 2>/dev/null";
    std::optional<std::vector<std::string>> result;
    if (FILE* p = popen(command.c_str(), "r")) {
        std::string text;
        char buf[4096];
        std::size_t n;
        while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
        int status = pclose(p);
        if (status == 0) {
            std::vector<std::string> lines;
            std::istringstream is(text);
            for (std::string line; std::getline(is, line);) lines.push_back(line);
            result = std::move(lines);
        }
    }
    std::remove(script_path.c_str());
    std::remove(input_path.c_str());
    rmdir(dir);
    return result;
}

inline std::vector<std::string> words(const std::string& line) {
    std::istringstream is(line);
    std::vector<std::string> out;
    for (std::string w; is >> w;) out.push_back(w);
    return out;
}

}  // namespace u8test
