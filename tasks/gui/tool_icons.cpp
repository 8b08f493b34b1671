/*
 * Turns a tool or a task into a 256 by 256 picture. The registry translates the tool, with its
 * media, path or device, into an icon name, and the image manager resolves that name through
 * drawing functions registered here on first use. Those functions look in the bundle first, then
 * in the desktop's icon theme, and finally paint the tool's initials. Two things live as long as
 * the process, the one-time registration and the tint theme, while a fixed icon is kept in the
 * task itself.
 */
#include "tasks/gui/tool_icons.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>

#include <map>
#include <vector>

#include "tasks/task.h"
#include "tasks/tool_registry.h"
#include "uikit/image_manager.h"
#include "uikit/theme.h"

namespace {

// The inset, corner radius, pen width and font sizes in drawnToolIcon are fixed numbers chosen for
// 256, so a new side needs them changed too.
constexpr int kIconSide = 256;

// The desktop icon names that show each tool's icon name best, first
// choice first.
const std::map<std::string, std::vector<QString>>& desktopIconNames()
{
    // The keys are icon names, not tool IDs, so an alternate name needs an entry of its own. A
    // name without an entry goes straight to the drawn initials.
    static const std::map<std::string, std::vector<QString>> names = {
        {"TWInformation", {"dialog-information", "help-about"}},
        {"TWDefrag", {"view-sort-ascending", "drive-harddisk"}},
        {"TWRepair", {"tools-check-spelling", "applications-system", "preferences-system"}},
        {"TWSpeedTest", {"utilities-system-monitor", "speedometer"}},
        {"TWPhysicalCheck", {"drive-harddisk", "dialog-warning"}},
        {"TWClone", {"drive-harddisk", "edit-copy"}},
        {"TWSecureErase", {"edit-delete", "user-trash"}},
        {"TWInitialize", {"document-new", "drive-harddisk"}},
        {"TWRepartition", {"view-split-left-right", "drive-harddisk"}},
        {"TWVigilor", {"emblem-default", "security-medium"}},
        {"TWConsistencyCheck", {"emblem-ok", "dialog-ok", "object-select"}},
        {"TWRebuild", {"view-refresh", "folder"}},
        {"TWFindDuplicates", {"edit-copy", "edit-find"}},
        {"TWFindLargeFiles", {"edit-find", "system-search"}},
        {"TWIconmere", {"preferences-desktop-theme", "image-x-generic", "folder"}},
        {"TWActiveFiles", {"document-open-recent", "view-list-details"}},
        {"TWIgnivane", {"media-removable", "drive-removable-media", "system-reboot"}},
        {"TWMalware", {"security-high", "dialog-password"}},
        {"vigilor", {"emblem-default", "security-medium"}},
        {"vigilor_ssd", {"drive-harddisk-solidstate", "emblem-default"}},
        {"computer", {"computer"}},
    };
    return names;
}

// The tint of a drawn icon: one per group of tools.
QColor groupTint(const std::string& group)
{
    if (group == VLToolGroupClean) return QColor(46, 125, 178);
    if (group == VLToolGroupProtect) return QColor(46, 150, 90);
    if (group == VLToolGroupLegacy) return QColor(150, 110, 60);
    // Every identifier not matched above ends here in grey, so a new group draws without a change
    // to this function.
    return QColor(110, 110, 125);
}

// The tool's initials (two at most) cut out of a rounded square of its
// group's tint.
QImage drawnToolIcon(const QString& title, const std::string& group)
{
    QImage image(kIconSide, kIconSide, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels; without the fill the margin round the square would
    // show garbage.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    // The square runs from 16 to 240, 224 pixels a side. The 4 pixel outline lies half outside it
    // and still stays within the image.
    const QRectF square(16, 16, kIconSide - 32, kIconSide - 32);
    const QColor tint = groupTint(group);
    QLinearGradient shade(square.topLeft(), square.bottomLeft());
    shade.setColorAt(0, tint.lighter(125));
    shade.setColorAt(1, tint.darker(120));
    painter.setPen(QPen(tint.darker(150), 4));
    painter.setBrush(shade);
    painter.drawRoundedRect(square, 40, 40);
    QString initials;
    // "Physical Check" gives "PC" and "Clone" gives "C". Skipping empty parts matters: a double
    // space would otherwise yield an empty word, and at(0) needs at least one character.
    for (const QString& word : title.split(QLatin1Char(' '), Qt::SkipEmptyParts))
        if (initials.size() < 2) initials += word.at(0).toUpper();
    QFont font = QApplication::font();
    font.setBold(true);
    // Two letters get a smaller font to fit the square's width. Sizes are in pixels, so the result
    // does not depend on the screen's resolution. An empty title leaves a plain square.
    font.setPixelSize(initials.size() > 1 ? 96 : 120);
    painter.setFont(font);
    // Cut out of the square, so that a tint over the icon's own pixels (the
    // tools' light appearance) leaves the initials readable.
    painter.setCompositionMode(QPainter::CompositionMode_Clear);
    // The pen is still the outline's, but its colour has no effect: Clear makes the pixels under
    // the letters transparent whatever the source.
    painter.drawText(square, Qt::AlignCenter, initials);
    return image;
}

// The tool's picture when the bundle has none: the desktop's icon of the
// first of its names the icon theme has, else one drawn here; 256 by 256.
QImage substituteIcon(const std::string& name, const QString& title, const std::string& group)
{
    if (const auto it = desktopIconNames().find(name); it != desktopIconNames().end())
        for (const QString& desktopName : it->second) {
            const QIcon icon = QIcon::fromTheme(desktopName);
            if (icon.isNull()) continue;
            // QIcon may hand back a smaller pixmap than asked for, hence the scaling on the next
            // line. An icon that yields no picture at all passes the turn to the next name.
            const QImage picture = icon.pixmap(kIconSide, kIconSide).toImage();
            if (!picture.isNull()) return VLImageManager::imageScaledToSquare(picture, kIconSide);
        }
    // Reached for a name without an entry and for one whose desktop names all failed, so a
    // substitute does not depend on the installed icon theme.
    return drawnToolIcon(title, group);
}

// The picture of the appearance in use, scaled to the icon's size; the
// substitute when the bundle has no such picture.
QImage drawAppearanceImage(const std::string& dark, const std::string& light, const std::string& name,
                           const QString& title, const std::string& group)
{
    // The appearance is asked at each drawing, not at registration, so one registered function
    // serves both. A missing dark picture leads to the substitute, not to the light picture.
    const QImage picture = VLImageManager::imageFromResources(VLImageManager::isDarkMode() ? dark : light);
    if (picture.isNull()) return substituteIcon(name, title, group);
    return VLImageManager::imageScaledToSquare(picture, kIconSide);
}

} // namespace

void VLToolIcons::registerAppearanceImages()
{
    // The static's initialiser is what does the work: the language runs it once, and later calls
    // pass straight through.
    static const bool registered = [] {
        for (const auto& tool : VLToolRegistry::toolsInTableOrder()) {
            const ns::Dict record = VLToolRegistry::recordOfTool(tool);
            const std::string name = record.get("iconName").stringValue();
            const std::string dark = record.get("iconDarkMode").stringValue();
            const std::string light = record.get("iconLightMode").stringValue();
            const std::string alternate = record.get("iconAlternateName").stringValue();
            const QString title = QString::fromStdString(VLToolRegistry::nameOfTool(tool));
            const auto group = VLToolRegistry::groupForTool(tool);
            // The identifier stays empty for a tool without a group, and only the tint of a drawn
            // icon depends on it.
            const std::string groupID = group ? group->identifier() : std::string();
            if (name.empty()) continue;
            if (dark.empty() || light.empty()) {
                // A fixed picture: the bundle's file, when there is one, wins.
                for (const std::string& fixed : {name, alternate})
                    if (!fixed.empty())
                        VLImageManager::registerFallbackImage(
                            fixed, [fixed, title, groupID] { return substituteIcon(fixed, title, groupID); });
                // A fixed name must not reach the registration below: that drawing chooses between
                // a dark and a light picture, and at least one of them is empty here.
                continue;
            }
            // Captured by value because the strings are locals of this loop turn, while the
            // function is called long after it.
            VLImageManager::registerNamedImage(name, [dark, light, name, title, groupID] {
                return drawAppearanceImage(dark, light, name, title, groupID);
            });
        }
        return true;
    }();
    (void)registered;
}

namespace {

// The common end of the three lookups below; the tool is passed only for the trace record.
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
    // Registration has to come before the lookup, which otherwise could not find the drawing
    // functions. The path and device variants keep the same order.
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
    // The aspect ratio is ignored, so a 512 by 256 icon comes out squeezed into the square.
    const QImage sized = icon.scaled(kIconSide, kIconSide, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return VLImageManager::imageWithTint(sized, QColor(0, 0, 0, 128));
}

QImage VLTaskIcon(VLTask& task)
{
    // The pointer form of any_cast gives null instead of throwing when the task holds nothing or
    // another type. A kept null image counts as no icon.
    if (const QImage* kept = std::any_cast<QImage>(&task.icon()); kept && !kept->isNull()) return *kept;
    if (const std::string tool = task.toolID(); !tool.empty()) {
        // A null result is returned as it is: a task with a tool ID does not go on to its class's
        // icon name.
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
    // When the lookup failed this stores nothing, so the next call searches again.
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
    // The shared_ptr itself sits on the heap, so no static destructor releases the theme at exit,
    // when other statics may already be gone.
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
    // An invalid QVariant is how a variant without a tint shows itself; it becomes nullopt so that
    // callers don't mistake it for a colour.
    if (!tint.isValid()) return std::nullopt;
    return tint.value<QColor>();
}

QImage VLToolIconTheme::imageWithTint(const QImage& image)
{
    return VLImageManager::imageWithTintFromTheme(image, *toolIconTheme());
}
