/*
 * Finds the recovery product by trying each identifier's desktop entries in turn and returning the
 * first one that yields an application.
 */
#include "agent/salvora_launch.h"

#include "base/foundation_extensions.h"

namespace vigilor {

std::optional<KTDesktopApplication> VLFindSalvora()
{
    for (const char* identifier : {kVLSalvoraIdentifier, kVLSalvora5Identifier})
        for (const std::string& entry : NSURL::URLsForBundleIdentifier(identifier))
            if (auto found = KTRecoveryDiskApplicationsMenu::applicationOfEntry(entry)) return found;
    return std::nullopt;
}

std::optional<KTDesktopApplication> VLFindSalvora(const std::vector<std::string>& applicationFolders)
{
    // The identifiers form the outer loop, so a kVLSalvoraIdentifier entry in the last folder
    // still wins over a kVLSalvora5Identifier entry in the first.
    for (const char* identifier : {kVLSalvoraIdentifier, kVLSalvora5Identifier})
        for (const std::string& folder : applicationFolders) {
            if (auto found = KTRecoveryDiskApplicationsMenu::applicationOfEntry(folder + "/" + identifier + ".desktop"))
                return found;
        }
    return std::nullopt;
}

} // namespace vigilor
