#include "tasks/gui/media_icons.h"

#include <QApplication>
#include <QIcon>
#include <QPainter>
#include <QStyle>

#include <string>
#include <utility>

#include "media/media.h"
#include "tasks/media_rules.h"
#include "uikit/image_manager.h"

namespace {

constexpr int kMediaIconSide = 256;

// The desktop's icon of the first of the names it has, else the style's
// picture, drawn into a square of the icon's side.
QImage drawDriveIcon(const std::vector<QString>& names, QStyle::StandardPixmap fallback)
{
    QIcon icon;
    for (const QString& name : names) {
        icon = QIcon::fromTheme(name);
        if (!icon.isNull()) break;
    }
    if (icon.isNull() && QApplication::style()) icon = QApplication::style()->standardIcon(fallback);
    QImage image(kMediaIconSide, kMediaIconSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    const QImage picture = icon.pixmap(kMediaIconSide, kMediaIconSide).toImage();
    if (picture.isNull()) return image;
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(QRect(0, 0, kMediaIconSide, kMediaIconSide), picture);
    return image;
}

} // namespace

void VLMediaIcons::loadMediaIcons()
{
    static const bool loaded = [] {
        const QString disk = QStringLiteral("drive-harddisk");
        // Each name, then the names a desktop theme may have in its place.
        const std::pair<const char*, std::vector<QString>> icons[] = {
            {"hdd", {disk}},
            {"ssd", {QStringLiteral("drive-harddisk-solidstate"), disk}},
            {"drive-harddisk", {disk}},
            {"drive-harddisk-solidstate", {QStringLiteral("drive-harddisk-solidstate"), disk}},
            {"drive-harddisk-usb", {QStringLiteral("drive-harddisk-usb"), QStringLiteral("drive-removable-media"), disk}},
            {"drive-harddisk-ieee1394", {QStringLiteral("drive-harddisk-ieee1394"), QStringLiteral("drive-removable-media"), disk}},
            {"drive-removable-media", {QStringLiteral("drive-removable-media"), disk}},
            {"drive-multidisk", {QStringLiteral("drive-multidisk"), disk}},
            {"media-flash", {QStringLiteral("media-flash"), QStringLiteral("drive-removable-media"), disk}},
            {"media-optical", {QStringLiteral("media-optical"), QStringLiteral("drive-optical")}},
        };
        for (const auto& [name, names] : icons) {
            const QStyle::StandardPixmap fallback =
                std::string(name) == "media-optical" ? QStyle::SP_DriveCDIcon : QStyle::SP_DriveHDIcon;
            VLImageManager::registerNamedImage(name, [names, fallback] { return drawDriveIcon(names, fallback); });
        }
        return true;
    }();
    (void)loaded;
}

QImage VLMediaIcons::iconForMedia(const std::shared_ptr<KTMedia>& media)
{
    if (!media) return {};
    loadMediaIcons();
    const std::shared_ptr<KTMedia> proxy = media->volumeProxy() ? media->volumeProxy() : media;
    QImage image = VLImageManager::imageWithResourceNamed(VLMediaRules::vlicon(proxy, true));
    if (image.isNull()) image = VLImageManager::imageWithResourceNamed(VLMediaRules::vlicon(proxy, false));
    return image;
}
