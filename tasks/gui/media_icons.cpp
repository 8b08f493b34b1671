#include "tasks/gui/media_icons.h"

#include <QIcon>
#include <QPainter>

#include <string>
#include <utility>

#include "media/media.h"
#include "tasks/media_rules.h"
#include "uikit/image_manager.h"

namespace {

constexpr int kMediaIconSide = 256;

// A drive drawn for a desktop whose icon theme has none: a grey box with a
// slot and a light (an optical drive's tray for optical media).
QImage drawnDrive(bool optical)
{
    QImage image(kMediaIconSide, kMediaIconSide, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body(16, 72, kMediaIconSide - 32, 112);
    QLinearGradient metal(body.topLeft(), body.bottomLeft());
    metal.setColorAt(0, QColor(214, 216, 222));
    metal.setColorAt(1, QColor(150, 153, 162));
    painter.setPen(QPen(QColor(84, 86, 94), 4));
    painter.setBrush(metal);
    painter.drawRoundedRect(body, 18, 18);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(70, 72, 80));
    const QRectF slot = optical ? QRectF(40, 104, 176, 12) : QRectF(40, 148, 120, 8);
    painter.drawRoundedRect(slot, 4, 4);
    painter.setBrush(QColor(80, 200, 90));
    painter.drawEllipse(QRectF(196, 144, 16, 16));
    return image;
}

// The desktop's icon of the first of the names it has, drawn into a square
// of the icon's side; the drawn drive when it has none.
QImage drawDriveIcon(const std::vector<QString>& names, bool optical)
{
    QIcon icon;
    for (const QString& name : names) {
        icon = QIcon::fromTheme(name);
        if (!icon.isNull()) break;
    }
    const QImage picture = icon.isNull() ? QImage() : icon.pixmap(kMediaIconSide, kMediaIconSide).toImage();
    if (picture.isNull()) return drawnDrive(optical);
    return VLImageManager::imageScaledToSquare(picture, kMediaIconSide);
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
            const bool optical = std::string(name) == "media-optical";
            VLImageManager::registerNamedImage(name, [names, optical] { return drawDriveIcon(names, optical); });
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
