// KTDragTargetView: a drop area, a dashed rounded square with a downward
// arrow and an optional title, which highlights while files are dragged
// over it and hands the dropped items to its delegate.
//
//   auto* target = new KTDragTargetView(parent);
//   target->setTitle(tr("Drop a folder here"));
//   target->setDelegate(delegate);                   // a std::shared_ptr<KTDragTargetDelegate>
//
// A view starts with the colours of the kit (outline and arrow light grey,
// dark grey while highlighted; the title the other way round), taking
// several items at once, and reading the drag's file URLs. Subclasses
// change what is drawn (drawOutlineInRect, drawArrowInRect) and which
// items are taken (acceptsURL). The delegate hears of a drop from the
// event loop, after the drag has ended; it is held weakly, and a view that
// goes away before then tells nobody. Main thread only.
#pragma once

#include <QColor>
#include <QList>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QRectF>
#include <QUrl>
#include <QWidget>

#include <memory>

class KTDragTargetView;
class KTTextField;
class QMimeData;

class KTDragTargetDelegate {
public:
    virtual ~KTDragTargetDelegate() = default;
    virtual void dragTargetReceivedDroppedItems(KTDragTargetView* view, const QList<QUrl>& items) = 0;
};

class KTDragTargetView : public QWidget {
public:
    explicit KTDragTargetView(QWidget* parent = nullptr);
    ~KTDragTargetView() override;

    bool acceptsMultipleItems() const { return acceptsMultipleItems_; }
    void setAcceptsMultipleItems(bool value) { acceptsMultipleItems_ = value; }
    bool drawHighlight() const { return drawHighlight_; }
    // Redraws and gives the title the outline's other colour.
    void setDrawHighlight(bool value);
    std::shared_ptr<KTDragTargetDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(const std::shared_ptr<KTDragTargetDelegate>& delegate) { delegate_ = delegate; }
    const QColor& color() const { return color_; }
    void setColor(const QColor& color);
    const QColor& highlightColor() const { return highlightColor_; }
    void setHighlightColor(const QColor& color);
    // Invalid (the default): nothing is filled behind the drawing.
    const QColor& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor& color);

    // The title, made on first use: centred on the view, small system font.
    QString title() const;
    void setTitle(const QString& title);
    KTTextField* titleView() const { return titleView_; }

    // The drawing for a rectangle of size (w, h), in the widget's
    // coordinates (y grows downwards). s = ceil(min(w, h)).
    struct Outline {
        QRectF square;   // side s, centred
        double radius;   // s / 14
        double lineWidth; // round(max(s / 32, 2))
        double dash, gap; // s * 0.1 painted, s * 0.0625 unpainted
        double phase;    // 2
    };
    static Outline outlineForRect(const QRectF& rect);
    // The pen that strokes it (Qt's dash pattern counts in line widths).
    static QPen outlinePen(const Outline& outline, const QColor& color);
    // Shaft s / 4 wide above a head s / 2 wide, tip s / 4 below the centre.
    static QPolygonF arrowForRect(const QRectF& rect);

    // The items of a drag or drop this view takes, in drag order.
    QList<QUrl> readableItems(const QMimeData* data) const;

protected:
    // Draws the outline and the arrow in rect (the bounds) with painter's
    // pen and brush already in the current colour.
    virtual void drawOutlineInRect(QPainter& painter, const QRectF& rect);
    virtual void drawArrowInRect(QPainter& painter, const QRectF& rect);
    // Whether an item of a drag is taken: local files by default.
    virtual bool acceptsURL(const QUrl& url) const;

    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void updateTitleColor();

    bool acceptsMultipleItems_ = true;
    bool drawHighlight_ = false;
    std::weak_ptr<KTDragTargetDelegate> delegate_;
    QColor color_;
    QColor highlightColor_;
    QColor backgroundColor_;
    KTTextField* titleView_ = nullptr;
};
