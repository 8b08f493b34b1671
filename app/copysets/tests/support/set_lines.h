// Test support of the copy-set manager: a manager's sets as text lines,
// one "file: id <source|voluuid> >store ..." per set file, sorted, so that
// two managers (in one process or in two) can be compared line by line.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "app/copysets/backup_set_change_manager.h"
#include "backupconfig/backup_config.h"
#include "backupconfig/store.h"

namespace copyset_test {

inline std::vector<std::string> setLines(const VL::BackupSetChangeManager::SetMap& map)
{
    std::vector<std::string> lines;
    for (const auto& [file, sets] : map) {
        std::string line = file.native().str() + ":";
        for (const auto& set : sets) {
            line += " " + set->id.str();
            for (const auto& source : set->sources) line += " <" + source.path.str() + "|" + source.voluuid + ">";
            for (const auto& store : set->targets) line += " >" + store->location().text().str();
        }
        lines.push_back(line);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

} // namespace copyset_test
