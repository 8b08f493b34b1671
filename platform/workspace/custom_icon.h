// What an item shows as its icon in the desktop's file managers, read
// through GIO: its custom icon (the "metadata::custom-icon" attribute that
// set_icon of workspace.h writes, kept by the gvfs metadata daemon), else
// the icons of the desktop theme for its content type. Once the program is
// ending (gio_gate.h) they answer as for an item GIO cannot read.
//
//   if (auto image = workspace::custom_icon_path(path)) show(QIcon(QString::fromStdString(*image)));
//   else for (const auto& name : workspace::theme_icon_names(path)) ...QIcon::fromTheme(name)...
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace workspace {

// The image file an item's custom icon names (the attribute's file:// URI
// as a local path); nullopt when the item has none, its URI names no local
// file, or GIO cannot read the item (a missing item, no metadata daemon).
std::optional<std::string> custom_icon_path(const std::string& path);

// The item's custom icon as the desktop's metadata holds it (the
// attribute's value, a URI of any scheme); nullopt when the item has none or
// GIO cannot read the item.
std::optional<std::string> custom_icon(const std::string& path);

// The theme's icon names for the item's content type as GIO guesses it,
// most specific first ("text-plain", "text-x-generic", ...); empty when the
// item cannot be read.
std::vector<std::string> theme_icon_names(const std::string& path);

// The theme's name of the generic document icon.
inline constexpr char kGenericDocumentIconName[] = "text-x-generic";

}  // namespace workspace
