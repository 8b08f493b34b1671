// The suite's programs copied from the build into a test daemon's tools
// folder.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>

#include "testing/files.h"

namespace velmorad_test {

// Copies built programs into a test daemon's tools folder (which ends with
// "/") under the names the daemon starts them by.
inline void installTools(const std::string& toolsFolder,
                         std::initializer_list<std::pair<const char*, const char*>> namesAndPrograms)
{
    for (const auto& [name, program] : namesAndPrograms)
        velmora_test::writeFile(toolsFolder + name, velmora_test::readFile(program), 0755);
}

} // namespace velmorad_test
