// Test support: a journal folder made from entries in the journal's export
// format by systemd-journal-remote, for journalctl -D.
#pragma once

#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "testing/shell_quote.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace support_test {

inline const char* journalRemote()
{
    for (const char* path : {"/lib/systemd/systemd-journal-remote", "/usr/lib/systemd/systemd-journal-remote"})
        if (std::filesystem::exists(path))
            return path;
    return nullptr;
}

// One entry: its fields (MESSAGE, _COMM, …) and its age in seconds.
struct JournalEntry {
    std::map<std::string, std::string> fields;
    long long ageSeconds = 60;
};

// The folder holding the journal, or nullopt when the writer is missing.
inline std::optional<std::string> writeJournal(const velmora_test::ScratchDir& dir,
                                               const std::vector<JournalEntry>& entries)
{
    const char* remote = journalRemote();
    if (!remote)
        return std::nullopt;
    const long long now = static_cast<long long>(std::time(nullptr));
    // journalctl expects a journal's entries in the order of their time.
    std::vector<JournalEntry> ordered = entries;
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const JournalEntry& a, const JournalEntry& b) { return a.ageSeconds > b.ageSeconds; });
    std::string text;
    long long monotonic = 1000;
    for (const auto& entry : ordered) {
        text += "__REALTIME_TIMESTAMP=" + std::to_string((now - entry.ageSeconds) * 1000000) + "\n";
        text += "__MONOTONIC_TIMESTAMP=" + std::to_string(monotonic += 1000) + "\n";
        text += "_BOOT_ID=3f1a2b3c4d5e6f708192a3b4c5d6e7f8\n_HOSTNAME=testhost\n";
        for (const auto& [key, value] : entry.fields)
            text += key + "=" + value + "\n";
        text += "\n";
    }
    const std::string exported = dir.write("journal.export", text);
    const std::string folder = dir / "journal";
    std::filesystem::create_directories(folder);
    const std::string command = std::string(remote) + " --output=" + velmora_test::shell_quote(folder + "/fixture.journal") +
                                " " + velmora_test::shell_quote(exported) + " >/dev/null 2>&1";
    const int status = std::system(command.c_str());
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return folder;
}

} // namespace support_test
