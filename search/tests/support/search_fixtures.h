// Test support for the search: trees of files with chosen sizes, bytes and
// access times; the search run to its end; and what the independent tools
// find in the same tree (find for large files, jdupes and rmlint for
// duplicates), each file named by its device and inode so that hard links
// compare as one file.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "search/search_run.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/shell_quote.h"

namespace search_test {

struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend auto operator<=>(const FileId&, const FileId&) = default;
};

inline FileId idOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

inline std::string quoted(const std::string& s) { return velmora_test::shell_quote(s); }

// The bytes of a file of the size, made from the seed (distinct seeds give
// distinct bytes from the first one on).
inline std::string bytesOf(std::size_t size, unsigned seed) { return velmora_test::pseudoRandomBytes(size, seed); }

// Sets the access time (seconds since 1970) with touch.
inline void accessedAt(const std::string& path, std::time_t when)
{
    ASSERT_EQ(std::system(("touch -a -d @" + std::to_string(when) + " " + quoted(path)).c_str()), 0) << path;
}

inline void fileOf(const std::string& path, const std::string& bytes, std::time_t accessed = 0)
{
    velmora_test::writeFile(path, bytes);
    if (accessed) accessedAt(path, accessed);
}

// "%D %i %p" lines of find.
inline std::map<FileId, std::set<std::string>> findOutput(const std::string& command)
{
    std::map<FileId, std::set<std::string>> out;
    std::istringstream lines(velmora_test::command_output(command));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        FileId id;
        fields >> id.device >> id.inode;
        std::string path;
        std::getline(fields, path);
        if (!path.empty() && path[0] == ' ') path.erase(0, 1);
        if (!path.empty()) out[id].insert(path);
    }
    return out;
}

// Runs a search to its end on the main loop.
inline std::shared_ptr<VLSearchRun> runSearch(const std::string& root, const VLSearchRun::Options& options)
{
    auto run = VLSearchRun::start(root, options);
    EXPECT_TRUE(run->wait(std::chrono::seconds(120))) << "the search did not end";
    return run;
}

inline std::map<FileId, std::string> resultIds(const VLSearchRun& run)
{
    std::map<FileId, std::string> out;
    for (const auto& r : run.results()->searchResults()) {
        const auto id = r->identity();
        EXPECT_TRUE(id) << r->path().value_or("");
        if (!id) continue;
        const FileId key{id->get("device").uint64().value_or(0), id->get("inode").uint64().value_or(0)};
        EXPECT_TRUE(out.emplace(key, r->path().value_or("")).second) << "one file twice: " << r->path().value_or("");
    }
    return out;
}

// Duplicate groups, each a set of files.
using Groups = std::set<std::set<FileId>>;

// The groups of the search: each master with the duplicates naming it.
inline Groups groupsOf(const VLSearchRun& run)
{
    std::map<std::string, std::set<FileId>> byMaster;
    for (const auto& r : run.results()->searchResults()) {
        EXPECT_FALSE(r->duplicateOf().empty()) << r->path().value_or("");
        byMaster[r->duplicateOf()].insert(idOf(*r->path()));
    }
    Groups groups;
    for (auto& [master, members] : byMaster) {
        members.insert(idOf(master));
        groups.insert(members);
    }
    return groups;
}

// Files gathered into groups; a group of one file is no group.
class GroupCollector {
public:
    void add(const std::string& path) { group_.insert(idOf(path)); }
    void close()
    {
        if (group_.size() > 1) groups_.insert(group_);
        group_.clear();
    }
    Groups take()
    {
        close();
        return groups_;
    }

private:
    std::set<FileId> group_;
    Groups groups_;
};

// jdupes's groups (paragraphs of paths).
inline Groups jdupesGroups(const std::string& arguments)
{
    GroupCollector groups;
    std::istringstream lines(velmora_test::command_output("jdupes " + arguments + " 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty())
            groups.close();
        else
            groups.add(line);
    }
    return groups.take();
}

// rmlint's groups from its JSON output: an original and the twins after it.
inline Groups rmlintGroups(const std::string& arguments, const std::string& scratch)
{
    const std::string json = scratch + "/rmlint.json";
    velmora_test::command_output("rmlint " + arguments + " -o json:" + quoted(json) + " >/dev/null 2>&1");
    GroupCollector groups;
    std::istringstream lines(velmora_test::command_output(
        "jq -r '.[1:][] | select(.type==\"duplicate_file\") | \"\\(.is_original) \\(.path)\"' " + quoted(json)));
    std::string line;
    while (std::getline(lines, line)) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        if (line.substr(0, space) == "true") groups.close();
        groups.add(line.substr(space + 1));
    }
    return groups.take();
}

inline std::string describe(const Groups& groups)
{
    std::string text;
    for (const auto& g : groups) {
        text += "{";
        for (const auto& id : g) text += " " + std::to_string(id.inode);
        text += " }";
    }
    return text;
}

} // namespace search_test
