// VLIconDragTargetView: the Set Icon page's drop area for a folder. It draws
// its outline as a rounded rectangle 8 points inside its bounds (corner
// radius 6, line width 2, dashes of 10 with gaps of 4 from phase 2) and no
// arrow, and takes only local folders (the item itself, a link to a folder
// is no folder). Kept in this header, beside the page that uses it.
//
//   auto* target = new VLIconDragTargetView(parent);
//   target->setDelegate(page);      // told of the folder dropped
#pragma once

#include <sys/stat.h>

#include <QPainter>

#include "uikit/drag_target_view.h"

class VLIconDragTargetView : public KTDragTargetView {
public:
    using KTDragTargetView::KTDragTargetView;

    static constexpr double kInset = 8;
    static constexpr double kCornerRadius = 6;
    static constexpr double kLineWidth = 2;
    static constexpr double kDash = 10, kGap = 4, kPhase = 2;

    // The outline's rectangle for bounds.
    static QRectF outlineRectForRect(const QRectF& bounds) { return bounds.adjusted(kInset, kInset, -kInset, -kInset); }
    // The pen that strokes it (Qt counts dashes in line widths).
    static QPen iconOutlinePen(const QColor& color)
    {
        QPen pen(color, kLineWidth);
        pen.setDashPattern({kDash / kLineWidth, kGap / kLineWidth});
        pen.setDashOffset(kPhase / kLineWidth);
        return pen;
    }

protected:
    void drawOutlineInRect(QPainter& painter, const QRectF& rect) override
    {
        painter.save();
        painter.setPen(iconOutlinePen(painter.pen().color()));
        painter.setBrush(Qt::NoBrush);
        painter.drawRoundedRect(outlineRectForRect(rect), kCornerRadius, kCornerRadius);
        painter.restore();
    }
    void drawArrowInRect(QPainter&, const QRectF&) override {}
    bool acceptsURL(const QUrl& url) const override
    {
        if (!KTDragTargetView::acceptsURL(url)) return false;
        struct stat st {};
        return ::lstat(url.toLocalFile().toLocal8Bit().constData(), &st) == 0 && S_ISDIR(st.st_mode);
    }
};
