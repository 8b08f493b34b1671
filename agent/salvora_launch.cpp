#include "agent/salvora_launch.h"

#include <filesystem>

#include "base/foundation_extensions.h"

namespace vigilor {

namespace {

// The entry's application, unless it is hidden or cannot be started.
std::optional<KTDesktopApplication> application(const std::string& entry)
{
    const std::string folder = std::filesystem::path(entry).parent_path().string();
    for (auto& found : KTRecoveryDiskApplicationsMenu::applicationsInFolders({folder}, std::string()))
        if (found.path == entry) return found;
    return std::nullopt;
}

} // namespace

std::optional<KTDesktopApplication> VLFindSalvora()
{
    for (const char* identifier : {kVLSalvoraIdentifier, kVLSalvora5Identifier})
        for (const std::string& entry : NSURL::URLsForBundleIdentifier(identifier))
            if (auto found = application(entry)) return found;
    return std::nullopt;
}

std::optional<KTDesktopApplication> VLFindSalvora(const std::vector<std::string>& applicationFolders)
{
    for (const char* identifier : {kVLSalvoraIdentifier, kVLSalvora5Identifier})
        for (const std::string& folder : applicationFolders) {
            const std::string entry = folder + "/" + identifier + ".desktop";
            if (std::filesystem::is_regular_file(entry))
                if (auto found = application(entry)) return found;
        }
    return std::nullopt;
}

} // namespace vigilor
