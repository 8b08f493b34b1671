// VLApplication's overviews of items, the phrase that lists them, and the
// one icon that stands for several of them.
#include "app/application.h"

#include <sys/stat.h>

#include <QApplication>
#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPainter>
#include <QUrl>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "app/fs_item_manager.h"
#include "appframework/peer_policy.h"
#include "base/byte_values.h"
#include "base/file_extensions.h"
#include "platform/workspace/custom_icon.h"
#include "tasks/number_formatters.h"
#include "tasks/task_text.h"
#include "uikit/window_blur.h"

namespace velmora {

namespace {

// The name of a path or a file URL as the lists show it.
std::string itemPath(const std::string& item)
{
    // Text that does not convert as a file URL is taken as a path unchanged.
    if (auto path = KTPathFromFileURLString(item)) return *path;
    return item;
}

// Trailing slashes go first, so that "/usr/share/" gives "share" and "/usr" instead of an empty
// name. "/etc" gives "etc" and "/". The root itself keeps its slash and gives an empty name with
// parent "/".
std::pair<std::string, std::string> nameAndParent(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {path, std::string()};
    return {path.substr(slash + 1), slash == 0 ? std::string("/") : path.substr(0, slash)};
}

// Near-black text in the user's font at 12 points, bold over the first
// occurrence of emphasised.
ns::AttributedString styledOverview(const std::string& text, const std::string& emphasised)
{
    QFont font = QApplication::font();
    font.setPointSizeF(12);
    ns::TextAttributes plain;
    plain.font = font;
    plain.foregroundColor = QColor::fromRgbF(0.05f, 0.05f, 0.05f, 1.0f);
    const QString all = QString::fromStdString(text);
    ns::AttributedString styled(all, plain);
    const QString bold = QString::fromStdString(emphasised);
    // An empty emphasised text, such as the name of the root folder, leaves everything plain. Both
    // callers put the emphasised text at the start, so the first occurrence is the heading and not
    // a later repeat of it.
    if (const auto at = bold.isEmpty() ? -1 : all.indexOf(bold); at >= 0) {
        QFont boldFont = font;
        boldFont.setBold(true);
        ns::TextAttributes strong;
        strong.font = boldFont;
        // Position and length are counted in QString units, not in the bytes of the std::string,
        // so names with accented letters are covered exactly.
        styled.addAttributes(strong, static_cast<int>(at), static_cast<int>(bold.size()));
    }
    return styled;
}

std::string overviewLine(const char* label, const std::string& value)
{
    return VLFormat("%@: %@", {VLLocalized(label), value});
}

QImage themedIcon(const std::string& path)
{
    // The path is turned into a file URL first, the form in which iconForItem is given its items
    // here.
    const QIcon icon = VLFSItemManager::iconForItem(QUrl::fromLocalFile(QString::fromStdString(path)).toString().toStdString());
    if (icon.isNull()) return {};
    // The pixmap may come out smaller than asked for when the theme has no large icon;
    // iconByBlendingIcons scales each icon to the square anyway.
    return icon.pixmap(VLApplication::kBlendedIconSide, VLApplication::kBlendedIconSide).toImage();
}

QImage multipleDocumentsIcon()
{
    QIcon icon = QIcon::fromTheme(QStringLiteral("document-multiple"));
    // A theme without the icon for several documents falls back to the generic document; if that
    // is missing too, the result is a null image.
    if (icon.isNull()) icon = QIcon::fromTheme(QString::fromLatin1(workspace::kGenericDocumentIconName));
    if (icon.isNull()) return {};
    return icon.pixmap(VLApplication::kBlendedIconSide, VLApplication::kBlendedIconSide).toImage();
}

// image's colours lifted toward white by its blurred copy (a bloom) or
// pulled toward black by it (a gloom), its alpha kept.
enum class Glow { bloom, gloom };
// Both copies are indexed by the same x and y, so the blurred one must have the size of the image.
QImage withGlow(const QImage& image, double radius, double intensity, Glow kind)
{
    // Unpremultiplied ARGB32 keeps the colour channels independent of alpha, which the arithmetic
    // below relies on.
    const QImage source = image.convertToFormat(QImage::Format_ARGB32);
    const QImage blurred = KTGaussianBlurredImage(image, radius).convertToFormat(QImage::Format_ARGB32);
    QImage out = source;
    for (int y = 0; y < out.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(out.scanLine(y));
        const auto* glow = reinterpret_cast<const QRgb*>(blurred.constScanLine(y));
        for (int x = 0; x < out.width(); ++x) {
            const QRgb c = line[x];
            // Fully transparent pixels have no visible colour to change and are left as they are.
            if (qAlpha(c) == 0) continue;
            const auto channel = [&](int value, int by) {
                const double v = value / 255.0, g = by / 255.0;
                // With value 51 (0.2) and blurred value 102 (0.4), a bloom of intensity 1.0 gives
                // 0.2 + 0.4 * 0.8 = 0.52, stored as 133. A gloom of intensity 0.8 gives 0.2 * (1 -
                // 0.8 * 0.6) = 0.104, stored as 27.
                const double r = kind == Glow::bloom ? v + intensity * g * (1 - v) : v * (1 - intensity * (1 - g));
                return std::clamp(static_cast<int>(r * 255 + 0.5), 0, 255);
            };
            const QRgb g = glow[x];
            line[x] = qRgba(channel(qRed(c), qRed(g)), channel(qGreen(c), qGreen(g)), channel(qBlue(c), qBlue(g)),
                            qAlpha(c));
        }
    }
    return out.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

// A new QImage has undefined pixels, so it must be filled before anything is blended onto it.
QImage clearImage(QSize size)
{
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// The opacity of the rearmost icon, from which blendLayers steps down.
constexpr double kStartOpacity = 0.9;
constexpr double kSmallestFrontOpacity = 0.35;
constexpr double kBlurPerOpacity = 1.6;
constexpr double kBloomRadius = 5.0, kBloomIntensity = 1.0;
constexpr double kGloomRadius = 3.0, kGloomIntensity = 0.8;

} // namespace

// Items are converted to paths before the list is made, so paths and file URLs can be mixed.
std::string VLApplication::descriptionForMultipleItems(const std::vector<std::string>& items, long limit)
{
    std::vector<std::string> paths;
    paths.reserve(items.size());
    for (const auto& item : items) paths.push_back(itemPath(item));
    return VLListDescriptionForItems(paths, limit);
}

ns::AttributedString VLApplication::overviewForPath(const std::string& path)
{
    const auto [name, parent] = nameAndParent(path);
    struct stat st {};
    // lstat describes a link itself, so a link to a folder gets a size line and not an item count.
    const bool readable = ::lstat(path.c_str(), &st) == 0;
    std::string last;
    if (readable && S_ISDIR(st.st_mode))
        last = overviewLine("Item count", VLFormatCount(NSFileManager::itemCountForDirectory(path)));
    else
        last = overviewLine(
            "Size", KTNumberByteValue::humanReadableStringFromByteCount(readable ? static_cast<std::uint64_t>(st.st_size) : 0)
                        .str());
    return styledOverview(name + "\n" + overviewLine("Parent folder", parent) + "\n" + last, name);
}

ns::AttributedString VLApplication::overviewForMultipleItems(const std::vector<std::string>& items)
{
    const std::string heading = VLLocalized("Multiple items");
    return styledOverview(heading + "\n" + overviewLine("Item count", VLFormatCount(items.size())) + "\n\n" +
                              descriptionForMultipleItems(items, 3),
                          heading);
}

QImage VLApplication::iconForMultipleItems(const std::vector<std::string>& paths, const RandomPosition& random,
                                           const IconForPath& iconForPath)
{
    if (paths.empty()) return multipleDocumentsIcon();
    // The default draw is uniform, without the bias that a plain remainder would bring.
    const auto draw = random ? random : RandomPosition([](std::size_t bound) {
        return static_cast<std::size_t>(::arc4random_uniform(static_cast<std::uint32_t>(bound)));
    });
    const std::size_t wanted = std::min(paths.size(), kMostBlendedIcons);
    std::vector<std::size_t> chosen;
    std::set<std::size_t> taken;
    // Draws without repetition by drawing again: for three paths, the draws 1, 1, 2, 0 choose 1,
    // 2, 0. A given random must in time yield enough different positions, because the loop ends
    // only then.
    while (chosen.size() < wanted) {
        const std::size_t at = draw(paths.size());
        // A position outside the range is refused as well, before it can be used as an index.
        if (at >= paths.size() || !taken.insert(at).second) continue; // drawn already: again
        chosen.push_back(at);
    }
    std::vector<QImage> icons;
    for (const std::size_t at : chosen) {
        QImage icon = iconForPath ? iconForPath(paths[at]) : themedIcon(paths[at]);
        // A path without an icon is dropped and no other path is drawn in its place, so the stack
        // can be smaller than wanted.
        if (!icon.isNull()) icons.push_back(std::move(icon));
    }
    // Blending needs at least two icons; a single one is returned as it came, without scaling.
    if (icons.size() < 2) return icons.empty() ? QImage() : icons.front();
    return iconByBlendingIcons(icons, QSize(kBlendedIconSide, kBlendedIconSide));
}

std::vector<VLApplication::BlendLayer> VLApplication::blendLayers(std::size_t count)
{
    std::vector<BlendLayer> layers;
    if (count == 0) return layers;
    const double n = static_cast<double>(count);
    // Three icons give a step of 0.9 / 4 = 0.225 and opacities 0.9, 0.675 and 0.45; two give a
    // step of 0.45 and opacities 0.9 and 0.45.
    const double step = count > 2 ? kStartOpacity / (n + 1) : kStartOpacity / n;
    double opacity = kStartOpacity;
    for (std::size_t i = 0; i < count; ++i, opacity -= step) {
        // The last layer is the front one. With eight icons the step is 0.1 and the front would
        // get only 0.2, so it is raised to 0.35.
        if (i + 1 == count)
            layers.push_back({std::max(opacity, kSmallestFrontOpacity), 0});
        else
            layers.push_back({opacity, kBlurPerOpacity * opacity});
    }
    return layers;
}

QImage VLApplication::iconByBlendingIcons(const std::vector<QImage>& icons, QSize size)
{
    const auto layers = blendLayers(icons.size());
    QImage composite;
    // Runs from back to front, and each layer is painted over the composite of those before it, so
    // the last icon ends on top.
    for (std::size_t i = 0; i < icons.size(); ++i) {
        // The icon scaled to fit the square, keeping its proportions, centred.
        QImage layer = clearImage(size);
        if (!icons[i].isNull()) {
            // A 256 by 128 icon in a 512 square becomes 512 by 256 and is placed 128 below the top
            // edge.
            const QSizeF fitted = icons[i].deviceIndependentSize().scaled(QSizeF(size), Qt::KeepAspectRatio);
            const QRectF target((size.width() - fitted.width()) / 2, (size.height() - fitted.height()) / 2,
                                fitted.width(), fitted.height());
            // The painter lives only in this block, so it has finished with the layer before the
            // layer is blurred or drawn.
            QPainter p(&layer);
            p.setRenderHint(QPainter::SmoothPixmapTransform);
            p.drawImage(target, icons[i]);
        }
        // Only the front layer has radius 0, so the glow is applied once, to the finished stack
        // behind it and before the front icon is painted. A single icon has nothing behind it and
        // gets no glow.
        if (layers[i].blurRadius > 0)
            layer = KTGaussianBlurredImage(layer, layers[i].blurRadius);
        else if (!composite.isNull())
            composite = withGlow(withGlow(composite, kBloomRadius, kBloomIntensity, Glow::bloom), kGloomRadius,
                                 kGloomIntensity, Glow::gloom);
        if (composite.isNull()) composite = clearImage(size);
        QPainter p(&composite);
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        p.setOpacity(layers[i].opacity);
        p.drawImage(0, 0, layer);
    }
    // Without icons the result is a clear image of the asked size, not a null one.
    QImage out = clearImage(size);
    if (!composite.isNull()) {
        QPainter p(&out);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(0, 0, composite);
    }
    return out;
}

} // namespace velmora
