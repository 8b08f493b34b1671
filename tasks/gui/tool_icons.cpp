#include "tasks/gui/tool_icons.h"

#include <QPainter>

#include "tasks/task.h"
#include "tasks/tool_registry.h"
#include "uikit/image_manager.h"

namespace {

constexpr int kIconSide = 256;

// The picture of the appearance in use, scaled to the icon's size.
QImage drawAppearanceImage(const std::string& dark, const std::string& light)
{
    const QImage picture = VLImageManager::imageWithResourceNamed(VLImageManager::isDarkMode() ? dark : light);
    QImage image(kIconSide, kIconSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    if (picture.isNull()) return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(QRect(0, 0, kIconSide, kIconSide), picture);
    return image;
}

} // namespace

void VLToolIcons::registerAppearanceImages()
{
    static const bool registered = [] {
        for (const auto& tool : VLToolRegistry::toolsInTableOrder()) {
            const ns::Dict record = VLToolRegistry::recordOfTool(tool);
            const std::string name = record.get("iconName").stringValue();
            const std::string dark = record.get("iconDarkMode").stringValue();
            const std::string light = record.get("iconLightMode").stringValue();
            if (name.empty() || dark.empty() || light.empty()) continue;
            VLImageManager::registerNamedImage(name, [dark, light] { return drawAppearanceImage(dark, light); });
        }
        return true;
    }();
    (void)registered;
}

QImage VLToolIcons::iconForTool(const std::string& tool, const std::shared_ptr<KTMedia>& media)
{
    registerAppearanceImages();
    const std::string name = VLToolRegistry::iconNameForTool(tool, media);
    if (name.empty()) return {};
    return VLImageManager::imageWithResourceNamed(name);
}

QImage VLToolIcons::disabledIconForTool(const std::string& tool, const std::shared_ptr<KTMedia>& media)
{
    const QImage icon = iconForTool(tool, media);
    if (icon.isNull()) return {};
    const QImage sized = icon.scaled(kIconSide, kIconSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return VLImageManager::imageWithTint(sized, QColor(0, 0, 0, 128));
}

QImage VLTaskIcon(const VLTask& task)
{
    if (const std::string tool = task.toolID(); !tool.empty()) return VLToolIcons::iconForTool(tool);
    return VLImageManager::imageWithResourceNamed(task.iconName());
}
