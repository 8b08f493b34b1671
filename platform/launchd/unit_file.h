// systemd unit files as blessing writes them and the job dictionary reads
// them back: sections of "Key=Value" lines, and the command line of
// ExecStart= with systemd's quoting.
//
// Only what the suite's own units use is understood: comments ('#', ';'),
// lines continued with a trailing backslash, the last assignment of a key
// winning, an empty assignment clearing the key. Command lines: words
// separated by blanks, double or single quotes, backslash escapes, "%%" for
// '%', "$$" for '$' in the arguments (the command takes '$' as it stands),
// and the prefixes "-@:+!" before the command.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace launchd {

// section -> key -> value (last assignment).
using UnitSections = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

UnitSections parseUnitFile(std::string_view text);

// The value of key in section, or nullopt.
std::optional<std::string> unitValue(const UnitSections& unit, std::string_view section, std::string_view key);

// One word of a command line, quoted so that splitExecLine() gives it back
// unchanged; nullopt for a word that a unit line cannot carry (control
// characters; other bytes pass as they are). systemd expands variables in
// the arguments but not in the command itself, so '$' is doubled in
// arguments only (command false).
std::optional<std::string> quoteExecWord(std::string_view word, bool command = false);
// The words of arguments joined as an ExecStart= value; nullopt when one of
// them cannot be quoted.
std::optional<std::string> composeExecLine(const std::vector<std::string>& arguments);
// The words of an ExecStart= value. An unterminated quote gives nullopt.
std::optional<std::vector<std::string>> splitExecLine(std::string_view line);

} // namespace launchd
