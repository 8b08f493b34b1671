// "Open Salvora": the recovery product, found by its desktop entry
// ("com.kestrunelabs.Salvora.desktop", else "com.kestrunelabs.Salvora5.desktop",
// in the applications folders of $XDG_DATA_HOME and $XDG_DATA_DIRS, the
// user's first). Without an entry the status menu leaves the item out.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "uikit/recovery_applications_menu.h"

namespace vigilor {

inline constexpr char kVLSalvoraIdentifier[] = "com.kestrunelabs.Salvora";
inline constexpr char kVLSalvora5Identifier[] = "com.kestrunelabs.Salvora5";

// The installed recovery product's entry, or none (also when its entry is
// hidden or its Exec line cannot be split).
std::optional<KTDesktopApplication> VLFindSalvora();
// The same in the given applications folders, the first first.
std::optional<KTDesktopApplication> VLFindSalvora(const std::vector<std::string>& applicationFolders);

} // namespace vigilor
