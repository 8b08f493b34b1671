/*
 * Finds images by name and makes altered copies of them. imageWithResourceNamed goes through the
 * sources in a fixed order: registered drawing functions, the resource bundle, the fallback
 * bundle, and last the registered fallback pictures. The bundles and both tables are state shared
 * by the whole process, without a lock. The scaling, tint and badge functions use none of that
 * state; they paint into an image of their own and leave the caller's pixels unchanged.
 */
#include "uikit/image_manager.h"

#include <QApplication>
#include <QPainter>
#include <QPalette>

#include <map>

#include "platform/foundation/bundle.h"
#include "platform/qt/appearance.h"
#include "uikit/theme.h"

namespace {

// Null until set; resourceBundle then falls back to the main bundle.
std::shared_ptr<ns::Bundle>& bundleOverride()
{
    static std::shared_ptr<ns::Bundle> bundle;
    return bundle;
}

std::shared_ptr<ns::Bundle>& fallbackBundle()
{
    static std::shared_ptr<ns::Bundle> bundle;
    return bundle;
}

// A static inside a function is built on first use, so an image can be registered even while the
// globals of another source file are being initialised.
std::map<std::string, std::function<QImage()>>& namedImages()
{
    static std::map<std::string, std::function<QImage()>> images;
    return images;
}

std::map<std::string, std::function<QImage()>>& fallbackImages()
{
    static std::map<std::string, std::function<QImage()>> images;
    return images;
}

} // namespace

void VLImageManager::setResourceBundle(std::shared_ptr<ns::Bundle> bundle) { bundleOverride() = std::move(bundle); }

bool VLImageManager::registerNamedImage(const std::string& name, std::function<QImage()> draw)
{
    return namedImages().emplace(name, std::move(draw)).second;
}

bool VLImageManager::registerFallbackImage(const std::string& name, std::function<QImage()> draw)
{
    return fallbackImages().emplace(name, std::move(draw)).second;
}

void VLImageManager::setFallbackResourceBundle(std::shared_ptr<ns::Bundle> bundle)
{
    fallbackBundle() = std::move(bundle);
}

QImage VLImageManager::imageWithResourceNamed(const std::string& name)
{
    if (name.empty()) return {};
    // A registered name hides a file of the same name. Its result is returned as it is, even when
    // null, without trying the later sources.
    if (const auto it = namedImages().find(name); it != namedImages().end()) return it->second();
    QImage image = imageFromResources(name);
    if (image.isNull() && fallbackBundle()) {
        image = imageFromBundle(*fallbackBundle(), name);
        if (!image.isNull()) {
            // The lambda holds the loaded image, whose pixels QImage shares between copies, so
            // later calls return it without reading the file. From then on isRegisteredName
            // answers true for this name as well.
            registerNamedImage(name, [image] { return image; });
            return image;
        }
    }
    // These pictures are not entered under the name: the next call tries the bundles again first
    // and then draws anew.
    if (image.isNull())
        if (const auto it = fallbackImages().find(name); it != fallbackImages().end()) image = it->second();
    return image;
}

QImage VLImageManager::imageFromResources(const std::string& name)
{
    const auto bundle = resourceBundle();
    return bundle ? imageFromBundle(*bundle, name) : QImage();
}

QImage VLImageManager::imageFromBundle(const ns::Bundle& bundle, const std::string& name)
{
    if (name.empty()) return {};
    // A name is a file name, never a path: "../x" names nothing.
    if (name.find('/') != std::string::npos) return {};
    // The last dot splits the name: "a.b.png" is "a.b" of type "png". A name without a dot, or
    // with its only dot in front, is taken whole with the type "png".
    const auto dot = name.rfind('.');
    const auto path = dot == std::string::npos || dot == 0
                          ? bundle.pathForResource(name, "png")
                          : bundle.pathForResource(name.substr(0, dot), name.substr(dot + 1));
    if (!path) return {};
    // A file that Qt cannot decode gives a null image, the same answer as for a missing file.
    QImage image(QString::fromStdString(*path));
    return image;
}

QImage VLImageManager::imageScaledToSquare(const QImage& image, int side)
{
    QImage square(side, side, QImage::Format_ARGB32_Premultiplied);
    // A new QImage has undefined pixels, so it is cleared before anything is drawn or returned.
    square.fill(Qt::transparent);
    if (image.isNull()) return square;
    QPainter painter(&square);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    // The proportions are not kept: a 40 by 20 image with side 16 fills all 16 by 16.
    painter.drawImage(QRect(0, 0, side, side), image);
    return square;
}

QImage VLImageManager::imageWithTint(const QImage& image, const QColor& colour)
{
    // If the format already fits, this shares the caller's pixels; painting on tinted then
    // detaches it, so the caller's image does not change.
    QImage tinted = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    QPainter painter(&tinted);
    // SourceAtop blends the colour in where the image has pixels and keeps their alpha. Black with
    // alpha 128 over opaque white leaves about 127 in each channel, and a clear pixel stays clear.
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(tinted.rect(), colour);
    // Ends the painting while the image is still a local, before it is returned.
    painter.end();
    return tinted;
}

QImage VLImageManager::imageWithBadge(const QImage& image, const QImage& badge, double badgeAlpha)
{
    QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawImage(0, 0, image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceAtop);
    painter.fillRect(out.rect(), QColor(0, 0, 0, 128));
    if (!badge.isNull()) {
        // Back to SourceOver, because SourceAtop would lose the badge wherever the image below is
        // clear.
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setOpacity(badgeAlpha);
        // Flush with the right edge: a badge 12 wide on an image 32 wide starts at x = 20.
        painter.drawImage(out.width() - badge.width(), 0, badge);
    }
    painter.end();
    return out;
}

bool VLImageManager::isRegisteredName(const std::string& name) { return namedImages().count(name) != 0; }

bool VLImageManager::isDarkMode() { return KTIsDarkMode(); }

std::shared_ptr<ns::Bundle> VLImageManager::resourceBundle()
{
    return bundleOverride() ? bundleOverride() : ns::Bundle::mainBundle();
}

QImage VLImageManager::imageWithTintFromTheme(const QImage& image, const KTUIThemeProtocol& theme)
{
    const QVariant tint = theme.objectForKeyedSubscript(VLImageTintThemeKey);
    if (image.isNull() || !tint.canConvert<QColor>()) return image;
    const QColor colour = tint.value<QColor>();
    // canConvert goes by the type alone. A string, for example, passes it but gives an invalid
    // colour when it names none, so the colour itself is checked too.
    if (!colour.isValid()) return image;
    return imageWithTint(image, colour);
}
