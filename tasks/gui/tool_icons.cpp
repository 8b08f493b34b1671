#include "tasks/gui/tool_icons.h"


#include "tasks/task.h"
#include "tasks/tool_registry.h"
#include "uikit/image_manager.h"
#include "uikit/theme.h"

namespace {

constexpr int kIconSide = 256;

// The picture of the appearance in use, scaled to the icon's size.
QImage drawAppearanceImage(const std::string& dark, const std::string& light)
{
    return VLImageManager::imageScaledToSquare(
        VLImageManager::imageWithResourceNamed(VLImageManager::isDarkMode() ? dark : light), kIconSide);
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

namespace {

QImage imageNamed(const std::string& tool, const std::string& name)
{
    if (name.empty()) {
        VLToolRegistry::traceToolHasNoIcon(tool);
        return {};
    }
    return VLImageManager::imageWithResourceNamed(name);
}

} // namespace

QImage VLToolIcons::iconForTool(const std::string& tool, const std::shared_ptr<KTMedia>& media)
{
    registerAppearanceImages();
    return imageNamed(tool, VLToolRegistry::iconNameForTool(tool, media));
}

QImage VLToolIcons::iconForToolOnPath(const std::string& tool, const std::string& path,
                                      const KTMediaProvider& provider, const std::string& mountinfo)
{
    registerAppearanceImages();
    return imageNamed(tool, VLToolRegistry::iconNameForToolOnPath(tool, path, provider, mountinfo));
}

QImage VLToolIcons::iconForToolOnDevice(const std::string& tool, const std::string& bsdName,
                                        const KTMediaProvider& provider)
{
    registerAppearanceImages();
    return imageNamed(tool, VLToolRegistry::iconNameForToolOnDevice(tool, bsdName, provider));
}

QImage VLToolIcons::disabledIconForTool(const std::string& tool, const std::shared_ptr<KTMedia>& media)
{
    return disabledIcon(iconForTool(tool, media));
}

QImage VLToolIcons::disabledIcon(const QImage& icon)
{
    if (icon.isNull()) return {};
    const QImage sized = icon.scaled(kIconSide, kIconSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return VLImageManager::imageWithTint(sized, QColor(0, 0, 0, 128));
}

QImage VLTaskIcon(VLTask& task)
{
    if (const QImage* kept = std::any_cast<QImage>(&task.icon()); kept && !kept->isNull()) return *kept;
    if (const std::string tool = task.toolID(); !tool.empty()) {
        QImage icon = VLToolIcons::iconForTool(tool);
        // An appearance-following icon is drawn anew each time, so that it
        // follows a change of appearance: only a fixed picture is kept.
        if (!icon.isNull() && !VLImageManager::isRegisteredName(VLToolRegistry::iconNameForTool(tool)))
            VLSetTaskIcon(task, icon);
        return icon;
    }
    const std::string name = task.iconName();
    if (name.empty()) return {};
    QImage icon = VLImageManager::imageWithResourceNamed(name);
    VLSetTaskIcon(task, icon);
    return icon;
}

void VLSetTaskIcon(VLTask& task, const QImage& icon)
{
    if (icon.isNull())
        task.setIcon({});
    else
        task.setIcon(icon);
}

std::shared_ptr<KTUITheme> VLToolIconTheme::toolIconTheme()
{
    static const auto* theme = [] {
        auto made = KTUITheme::create();
        made->createVariants();
        made->setIdentifier("vl.toolicon");
        const QColor blue = QColor::fromRgbF(59 / 255.0f, 140 / 255.0f, 185 / 255.0f, 1.0f);
        made->light()->setObjectForKeyedSubscript(blue, VLImageTintThemeKey);
        made->vibrantLight()->setObjectForKeyedSubscript(blue, VLImageTintThemeKey);
        return new std::shared_ptr<KTUITheme>(made); // lives until the process ends
    }();
    return *theme;
}

std::optional<QColor> VLToolIconTheme::tintColour(const std::string& appearanceName)
{
    const QVariant tint = toolIconTheme()->effectiveTheme(appearanceName)->objectForKeyedSubscript(VLImageTintThemeKey);
    if (!tint.isValid()) return std::nullopt;
    return tint.value<QColor>();
}

QImage VLToolIconTheme::imageWithTint(const QImage& image)
{
    return VLImageManager::imageWithTintFromTheme(image, *toolIconTheme());
}
