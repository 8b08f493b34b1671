// The agent's images and tool icons.
//
// The agent's own bundle may hold only part of the suite's images: a name
// it lacks is looked up in the main application's bundle and kept under
// that name (uikit/image_manager.h, setFallbackResourceBundle). Its tool
// icons are those named images as they are (the agent draws no pictures
// that follow the appearance), covered with the tools' tint of the
// appearance in use (VLToolIconTheme: blue in the light appearances, none
// in the dark ones) unless the tool's "iconNotTemplate" says otherwise.
// Main thread only.
#pragma once

#include <QImage>

#include <memory>
#include <string>

class KTMedia;
namespace ns {
class Bundle;
}

namespace vigilor {

// Names the agent's own bundle lacks come from velmoraBundle (null or the
// agent's own bundle: no second bundle).
void VLInstallAgentImageLookup(const std::shared_ptr<ns::Bundle>& velmoraBundle);

// The tool's icon (its alternate on a solid-state media); a null image
// when it has no icon name (traced) or no image of that name exists.
QImage VLAgentIconForTool(const std::string& tool, const std::shared_ptr<KTMedia>& media = nullptr);

} // namespace vigilor
