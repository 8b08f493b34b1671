// A new process for the copy-set manager's tests: it takes the manager of
// the user's data folder ($XDG_DATA_HOME), as the application does at
// start-up, and prints the sets it loaded, one line per set file.
//
//   copyset_list_sets          (exit 0; 1 when the manager cannot be made)
#include <cstdio>
#include <exception>

#include "app/copysets/backup_set_change_manager.h"
#include "app/copysets/tests/support/set_lines.h"

int main()
{
    try {
        for (const auto& line : copyset_test::setLines(VL::BackupSetChangeManager::instance().sets()))
            std::printf("%s\n", line.c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
