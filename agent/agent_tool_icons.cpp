/*
 * Picks images for the agent. A tool's name becomes an icon name, then an image found through the
 * image manager, with the second bundle set here as fallback, and finally a tinted copy.
 */
#include "agent/agent_tool_icons.h"

#include "platform/foundation/bundle.h"
#include "tasks/gui/tool_icons.h"
#include "tasks/tool_registry.h"
#include "uikit/image_manager.h"

namespace vigilor {

void VLInstallAgentImageLookup(const std::shared_ptr<ns::Bundle>& velmoraBundle)
{
    const auto own = VLImageManager::resourceBundle();
    // Compared by path, because two bundle objects can stand for the same directory; null clears
    // an earlier fallback.
    if (!velmoraBundle || (own && own->bundlePath() == velmoraBundle->bundlePath())) {
        VLImageManager::setFallbackResourceBundle(nullptr);
        return;
    }
    VLImageManager::setFallbackResourceBundle(velmoraBundle);
}

QImage VLAgentIconForTool(const std::string& tool, const std::shared_ptr<KTMedia>& media)
{
    const std::string name = VLToolRegistry::iconNameForTool(tool, media);
    if (name.empty()) {
        VLToolRegistry::traceToolHasNoIcon(tool);
        return {};
    }
    const QImage image = VLImageManager::imageWithResourceNamed(name);
    if (image.isNull()) return {};
    // A missing "iconNotTemplate" reads as false, so such an icon is tinted.
    if (VLToolRegistry::recordOfTool(tool).get("iconNotTemplate").boolValue(false)) return image;
    return VLToolIconTheme::imageWithTint(image);
}

} // namespace vigilor
