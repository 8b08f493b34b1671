// Desktop entries: the ".desktop" files of the freedesktop Desktop Entry
// format that name applications ($XDG_DATA_HOME/applications) and the
// programs a session starts ($XDG_CONFIG_HOME/autostart).
//
//   if (auto why = KTDesktopEntryProblem(text)) report(path + ": " + *why);
//   auto name = KTDesktopEntryValue(text, "Name");   // the application's name
//
// KTDesktopEntryProblem answers the first rule of the format the text breaks,
// of those that make an entry unusable to a desktop:
// - the text is UTF-8, without NUL bytes;
// - before the first group only blank and comment ("#") lines; the first
//   group is [Desktop Entry];
// - a group header is "[name]", the name without "[", "]" or control
//   characters; no group twice;
// - every other line is "Key=Value" (blanks around "=" allowed), the key of
//   A-Z, a-z, 0-9 and "-" with an optional "[locale]"; no key twice in a
//   group;
// - [Desktop Entry] has Type and Name; Type is Application, Link or
//   Directory;
// - the format's boolean keys hold "true" or "false" (the old "0" and "1"
//   are accepted).
// Anything else (unknown keys, categories, icons that are missing) leaves
// an entry usable and is no problem here.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::optional<std::string> KTDesktopEntryProblem(std::string_view text);

// The value of an unlocalised key of the [Desktop Entry] group, with the
// format's escapes (\s \n \t \r \\) resolved; nullopt when the group or the
// key is missing.
std::optional<std::string> KTDesktopEntryValue(std::string_view text, const std::string& key);
