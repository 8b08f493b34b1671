// Test oracle: a value the task persistence stored for an item, read from
// the defaults file by plistutil (not by our own property-list code).
//
//   auto date = velmora_test::storedTaskValue(dir.file("com.x.plist"), id, "SchedDate-VLAgentScanTask");
//   if (date) std::stod(*date);
#pragma once

#include <optional>
#include <regex>
#include <string>

#include "testing/command.h"

namespace velmora_test {

// The text of the <integer>, <real>, <date> or <string> element stored under
// key in the item's dictionary of the file; nullopt when the file, the item
// or the key is missing.
inline std::optional<std::string> storedTaskValue(const std::string& plistFile, const std::string& id,
                                                  const std::string& key)
{
    const std::string xml = command_output("plistutil -f xml -i '" + plistFile + "' -o - 2>/dev/null");
    const auto item = xml.find("<key>" + id + "</key>");
    if (item == std::string::npos) return std::nullopt;
    const auto end = xml.find("</dict>", item);
    const std::string part = xml.substr(item, end == std::string::npos ? std::string::npos : end - item);
    std::smatch m;
    const std::regex value("<key>" + key + "</key>\\s*<(integer|real|date|string)>([^<]*)</");
    if (!std::regex_search(part, m, value)) return std::nullopt;
    return m[2].str();
}

} // namespace velmora_test
