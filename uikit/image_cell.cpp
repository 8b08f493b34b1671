/*
 * Draws a model's decoration as a picture in a table cell. imageFromDecoration turns the
 * decoration into a QImage, imageRectInFrame places it, and drawImage paints it, with a darker
 * blend for selected rows. paint and sizeHint share the first step, so the hint follows from the
 * same picture that is drawn. drawImage takes a plain painter and frame and can also serve without
 * a model.
 */
#include "uikit/image_cell.h"

#include <QIcon>
#include <QPainter>
#include <QPixmap>

#include "base/utilities.h"
#include "uikit/drawing_utilities.h"

KTImageCell::KTImageCell(QObject* parent) : QStyledItemDelegate(parent) {}

QRectF KTImageCell::imageRectInFrame(const QSizeF& imageSize, const QRectF& frame)
{
    const KTRect r = KTRectForSizeInRect(true, KTSize{imageSize.width(), imageSize.height()},
                                         KTRect{KTPoint{frame.x(), frame.y()}, KTSize{frame.width(), frame.height()}});
    return {r.origin.x, r.origin.y, r.size.width, r.size.height};
}

// Images and pixmaps come back as they are; the ratio and the icon size matter for icons alone.
// Another type gives a null image, which draws nothing and has a size hint of zero.
QImage KTImageCell::imageFromDecoration(const QVariant& decoration, double devicePixelRatio, const QSize& iconSize)
{
    if (decoration.typeId() == QMetaType::QImage) return decoration.value<QImage>();
    if (decoration.typeId() == QMetaType::QPixmap) return decoration.value<QPixmap>().toImage();
    if (decoration.typeId() == QMetaType::QIcon) {
        const QIcon icon = decoration.value<QIcon>();
        if (icon.isNull()) return {};
        QSize size = iconSize;
        if (!size.isValid() || size.isEmpty()) {
            const auto sizes = icon.availableSizes();
            // Without a usable size the last one the icon lists is taken, and 32 by 32 for an icon
            // that lists none.
            size = sizes.isEmpty() ? QSize(32, 32) : sizes.last();
        }
        // A 16 by 16 size at ratio 2 asks for up to 32 by 32 pixels, which still measure 16 by 16
        // points.
        QImage image = icon.pixmap(size, devicePixelRatio).toImage();
        return image;
    }
    return {};
}

void KTImageCell::drawImage(QPainter& painter, const QImage& image, const QRectF& frame, bool highlighted) const
{
    if (image.isNull()) return;
    // Measured in points, so that a 64 pixel image with ratio 2 takes up 32 points.
    const QSizeF natural = image.deviceIndependentSize();
    const QRectF target = imageRectInFrame(natural, frame);
    // The view's painter goes on to other cells, so the hint and the composition mode must be put
    // back.
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    if (highlighted && darker_) {
        // Plus-darker as three steps Qt has: turn what is below over
        // (1 - D), add the turned-over picture (a - S, premultiplied; the
        // sum stops at 1), and turn the result back: D - a + S, at least 0.
        QImage inverted = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
        // Alpha stays as it is: a clear pixel adds nothing, and there the two turnings cancel out.
        inverted.invertPixels(QImage::InvertRgb);
        // For an opaque pixel with D = 0.9 and S = 0.3: 0.9 turns to 0.1, adding 0.7 gives 0.8,
        // and turning back gives 0.2, which is D + S - 1. With D = 0.5 and S = 0.2 the sum stops
        // at 1 and the result is 0.
        painter.setCompositionMode(QPainter::CompositionMode_Difference);
        painter.fillRect(target, Qt::white);
        painter.setCompositionMode(QPainter::CompositionMode_Plus);
        painter.drawImage(target, inverted);
        painter.setCompositionMode(QPainter::CompositionMode_Difference);
        painter.fillRect(target, Qt::white);
    } else {
        painter.drawImage(target, image);
    }
    painter.restore();
}

void KTImageCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    KTDrawingUtilities::drawItemBackground(*painter, option);
    const double ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const QImage image = imageFromDecoration(index.data(Qt::DecorationRole), ratio, option.decorationSize);
    drawImage(*painter, image, option.rect, option.state & QStyle::State_Selected);
}

QSize KTImageCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The hint is in points, so a ratio of 1.0 will do here.
    const QImage image = imageFromDecoration(index.data(Qt::DecorationRole), 1.0, option.decorationSize);
    return image.deviceIndependentSize().toSize();
}
