// Test support: runs a shell command line of the test's own making.
// run_command captures its exit status, standard output and standard error
// through files of a scratch folder (input from /dev/null):
//
//     const auto r = velmora_test::run_command(dir, "vlscan -e /dev/loop3");
//     EXPECT_EQ(r.status, 16) << r.err;
//
// command_output reads an oracle's standard output, and the readers below
// take its usual shapes apart:
//
//     auto rows = velmora_test::key_value_rows(velmora_test::command_output("lsblk -P -b -O /dev/loop0"));
//     rows[0]["SIZE"]                     // "8388608"
//     auto tags = velmora_test::export_tags(velmora_test::command_output("blkid -p -o export /dev/loop0"));
//     tags["PTTYPE"]                      // "gpt"
#pragma once

#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "testing/shell_quote.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace velmora_test {

struct command_result {
    int status = -1;  // the exit status; -1 when the command did not exit
    std::string out;
    std::string err;
};

inline command_result run_command(const ScratchDir& dir, const std::string& command) {
    const std::string line = command + " >" + dir.file("out") + " 2>" + dir.file("err") + " </dev/null";
    const int raw = std::system(line.c_str());
    command_result r;
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = readFile(dir.file("out"));
    r.err = readFile(dir.file("err"));
    return r;
}

// Standard output of `sh -c command`; empty when it cannot be started.
// *status, when given, gets its exit status (-1: it did not exit, or did
// not start).
inline std::string command_output(const std::string& command, int* status = nullptr) {
    if (status)
        *status = -1;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return {};
    std::string out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    const int raw = ::pclose(pipe);
    if (status)
        *status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

// Every item below root as find sees it ("<type> <owner> <size> <link
// target>", or the find -printf fields given, and the sha256sum of each
// regular file), keyed by path: two listings taken before and after a
// change show all it changed.
//
//     auto before = velmora_test::tree_listing(dir.path());
//     auto owners = velmora_test::tree_listing(dir.path(), "%y %U:%G %m %s %l");
inline std::map<std::string, std::string> tree_listing(const std::string& root, const std::string& fields = "%y %U %s %l") {
    std::map<std::string, std::string> items;
    const std::string text = command_output("find '" + root + "' -mindepth 1 -printf '%p\\t" + fields + "\\n'");
    std::size_t at = 0;
    while (at < text.size()) {
        const auto end = text.find('\n', at);
        const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? text.size() : end + 1;
        const auto tab = line.find('\t');
        if (tab != std::string::npos)
            items[line.substr(0, tab)] = line.substr(tab + 1);
    }
    for (auto& [path, what] : items)
        if (!what.empty() && what[0] == 'f')
            what += " " + command_output("sha256sum < '" + path + "'").substr(0, 64);
    return items;
}

// An oracle's one-line answer without its line end (findmnt -n -o TARGET, stat -c).
inline std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.pop_back();
    return s;
}

// The kernel name of the device findmnt gives as the source of the volume
// holding path ("loop3" for "/dev/loop3"); "" when it gives none.
inline std::string device_holding(const std::string& path) {
    std::string source = trimmed(command_output("findmnt -n -o SOURCE -T " + shell_quote(path)));
    if (source.rfind("/dev/", 0) == 0)
        source = source.substr(5);
    return source;
}

// The image file losetup gives for a loop device ("/dev/loop3"); "" when
// none is attached.
inline std::string loop_back_file(const std::string& device) {
    return trimmed(command_output("losetup -n -O BACK-FILE " + shell_quote(device) + " 2>/dev/null"));
}

// Text in upper case (ASCII), as the suite writes UUIDs and type GUIDs.
inline std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// Lines of KEY="value" pairs (lsblk -P, findmnt -P), one map per line. A
// value's "\xNN" escapes are decoded.
inline std::vector<std::map<std::string, std::string>> key_value_rows(const std::string& text) {
    std::vector<std::map<std::string, std::string>> rows;
    std::size_t line_start = 0;
    while (line_start < text.size()) {
        std::size_t line_end = text.find('\n', line_start);
        if (line_end == std::string::npos)
            line_end = text.size();
        std::map<std::string, std::string> row;
        std::size_t at = line_start;
        while (at < line_end) {
            while (at < line_end && text[at] == ' ')
                ++at;
            const std::size_t eq = text.find("=\"", at);
            if (eq == std::string::npos || eq >= line_end)
                break;
            const std::string key = text.substr(at, eq - at);
            std::string value;
            std::size_t i = eq + 2;
            for (; i < line_end && text[i] != '"'; ++i) {
                if (text[i] == '\\' && i + 3 < line_end && text[i + 1] == 'x') {
                    value += static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16));
                    i += 3;
                } else {
                    value += text[i];
                }
            }
            row[key] = value;
            at = i + 1;
        }
        if (!row.empty())
            rows.push_back(std::move(row));
        line_start = line_end + 1;
    }
    return rows;
}

// KEY=value lines (blkid -o export, udevadm info -q property). A value's
// shell escapes ("My\ Disk") are taken away.
inline std::map<std::string, std::string> export_tags(const std::string& text) {
    std::map<std::string, std::string> tags;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);
        if (const auto eq = line.find('='); eq != std::string::npos) {
            std::string value;
            for (std::size_t i = eq + 1; i < line.size(); ++i) {
                if (line[i] == '\\' && i + 1 < line.size())
                    ++i;
                value += line[i];
            }
            tags[line.substr(0, eq)] = value;
        }
        start = end + 1;
    }
    return tags;
}

}  // namespace velmora_test
