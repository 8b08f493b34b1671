// Test support: archives read back by the independent xar reader
// (testing/oracles/xar_check.py) and by libarchive's bsdtar.
#pragma once

#include "testing/shell_quote.h"

#include <cstdio>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace support_test {

struct Output {
    int status = -1;
    std::string text;
};

inline Output run(const std::string& command)
{
    Output out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.text.append(buffer, n);
    const int raw = ::pclose(pipe);
    out.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    return out;
}

inline std::string oracle()
{
    return std::string(VELMORA_ORACLES) + "/xar_check.py";
}

// The oracle's check: its exit status, and on success path -> size.
struct XarListing {
    int status = -1;
    std::string messages;
    std::vector<std::pair<std::string, std::uint64_t>> entries;
};

inline XarListing xarList(const std::string& archive)
{
    XarListing listing;
    Output out = run("python3 " + velmora_test::shell_quote(oracle()) + " " + velmora_test::shell_quote(archive) +
                     " 2>&1");
    listing.status = out.status;
    listing.messages = out.text;
    if (out.status != 0)
        return listing;
    std::istringstream lines(out.text);
    std::string line;
    while (std::getline(lines, line)) {
        const auto tab = line.rfind('\t');
        if (tab != std::string::npos)
            listing.entries.emplace_back(line.substr(0, tab), std::stoull(line.substr(tab + 1)));
    }
    return listing;
}

// One entry's decoded contents, as the oracle reads them.
inline Output xarCat(const std::string& archive, const std::string& entry)
{
    return run("python3 " + velmora_test::shell_quote(oracle()) + " " + velmora_test::shell_quote(archive) +
               " --cat " + velmora_test::shell_quote(entry));
}

// The regular files bsdtar lists (folders, which end in "/" or are
// parents of others, left out).
inline std::vector<std::string> bsdtarFiles(const std::string& archive)
{
    Output out = run("bsdtar -tf " + velmora_test::shell_quote(archive) + " 2>/dev/null");
    std::vector<std::string> all;
    std::istringstream lines(out.text);
    std::string line;
    while (std::getline(lines, line))
        if (!line.empty())
            all.push_back(line);
    std::vector<std::string> files;
    for (const auto& name : all) {
        bool parent = name.back() == '/';
        for (const auto& other : all)
            parent = parent || (other.size() > name.size() && other.compare(0, name.size() + 1, name + "/") == 0);
        if (!parent)
            files.push_back(name);
    }
    return files;
}

} // namespace support_test
