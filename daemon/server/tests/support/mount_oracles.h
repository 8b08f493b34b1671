// What findmnt says of a device's mounts, for the tests of the daemon's
// disk requests and of the tasks that make them.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "testing/command.h"

namespace velmorad_test {

// findmnt's view of a device: target and options, one row per mount.
inline std::vector<std::map<std::string, std::string>> mountsOf(const std::string& device)
{
    return velmora_test::key_value_rows(
        velmora_test::command_output("findmnt -P -n -o TARGET,OPTIONS --source " + device + " 2>/dev/null"));
}

// Whether a comma-separated option list holds the option.
inline bool hasOption(const std::string& options, const std::string& option)
{
    return ("," + options + ",").find("," + option + ",") != std::string::npos;
}

} // namespace velmorad_test
