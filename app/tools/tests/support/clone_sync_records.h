// What the Clone page's synchronisation tests share: the page's "CC:"
// trace records read back from a trace file with the trace tests' own
// reader (tlg_file.h), their %@ filled in, a UUID in the compact form a
// copy set's ID is made of, and the set files of a folder.
#pragma once

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "app/clone/clone_trace.h"
#include "tlg_file.h"

namespace clone_sync_test {

inline std::vector<std::string> syncRecords(const std::string& file)
{
    std::vector<std::string> out;
    for (const auto& r : tlg_test::user_records(file)) {
        if (r.subsystem != kVLCloneTraceSubsystem || r.format.rfind("CC:", 0) != 0) continue;
        std::string text;
        std::size_t next = 0;
        for (std::size_t i = 0; i < r.format.size(); ++i) {
            if (r.format.compare(i, 2, "%@") == 0 && next < r.values.size()) {
                text += r.values[next++].text;
                ++i;
            } else {
                text += r.format[i];
            }
        }
        out.push_back(text);
    }
    return out;
}

inline bool has(const std::vector<std::string>& written, const std::string& record)
{
    return std::find(written.begin(), written.end(), record) != written.end();
}

// Without "-", in lower case.
inline std::string compact(std::string uuid)
{
    uuid.erase(std::remove(uuid.begin(), uuid.end(), '-'), uuid.end());
    for (auto& c : uuid) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return uuid;
}

// The names in a folder (the copy-set manager's set files).
inline std::vector<std::string> fileNames(const std::string& folder)
{
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    return out;
}

} // namespace clone_sync_test
