// The drop target: its drawing for a 200 × 120 view, the highlight while
// files are dragged over it (outline, arrow and title colours, in the
// pixels drawn), drops delivered to the delegate from the event loop, and
// drags without files refused; pictures idle and highlighted.
#include "uikit/drag_target_view.h"

#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "uikit/text_field_cell.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMimeData>
#include <QPainter>
#include <QTest>

#include <cmath>
#include <memory>
#include <stdexcept>

namespace {

// Keeps two parallel lists, so views[i] is the sender of drops[i]. With raise set it throws after
// recording, which means that a failed delivery still counts in drops.
class Recorder : public KTDragTargetDelegate {
public:
    void dragTargetReceivedDroppedItems(KTDragTargetView* view, const QList<QUrl>& items) override
    {
        views.push_back(view);
        drops.push_back(items);
        if (raise) throw std::runtime_error("delegate failed");
    }
    std::vector<KTDragTargetView*> views;
    std::vector<QList<QUrl>> drops;
    bool raise = false;
};

QMimeData* files(const QStringList& paths)
{
    auto* data = new QMimeData;
    QList<QUrl> urls;
    for (const QString& p : paths) urls.push_back(p.startsWith("http") ? QUrl(p) : QUrl::fromLocalFile(p));
    data->setUrls(urls);
    return data;
}

// The image has the view's size and a scale of 1, so a pixel's position is the same as the view's
// coordinate.
QImage render(QWidget& view)
{
    QImage image(view.size(), QImage::Format_ARGB32);
    image.fill(Qt::white);
    view.render(&image);
    return image;
}

class DragTarget : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        view.resize(200, 120);
        view.setDelegate(recorder);
    }
    // Sends a drag's entry to the view; whether it was accepted.
    bool enter(QMimeData* data)
    {
        // Three actions are offered, so lastAction shows which one the view chose. sendEvent
        // returns after the view has handled the event, so the answer can be read at once.
        QDragEnterEvent event(QPoint(100, 60), Qt::CopyAction | Qt::MoveAction | Qt::LinkAction, data, Qt::LeftButton,
                              Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
        lastAction = event.dropAction();
        return event.isAccepted();
    }
    // Tells only whether the view took the drop. The delegate hears of it later, so callers must
    // run the event loop before they look at the recorder.
    bool drop(QMimeData* data)
    {
        QDropEvent event(QPointF(100, 60), Qt::CopyAction | Qt::MoveAction, data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&view, &event);
        return event.isAccepted();
    }

    KTDragTargetView view;
    // The fixture's own share keeps the recorder alive for the whole test, including after a view
    // that used it is deleted.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    Qt::DropAction lastAction = Qt::IgnoreAction;
};

TEST_F(DragTarget, GeometryOfA200By120View)
{
    const auto outline = KTDragTargetView::outlineForRect(QRectF(0, 0, 200, 120));
    // The side is the shorter one, 120, and the square is centred: x = (200 - 120) / 2 = 40.
    EXPECT_EQ(outline.square, QRectF(40, 0, 120, 120));
    EXPECT_DOUBLE_EQ(outline.radius, 120.0 / 14);
    EXPECT_EQ(outline.lineWidth, 4);
    EXPECT_DOUBLE_EQ(outline.dash, 12);
    EXPECT_DOUBLE_EQ(outline.gap, 7.5);
    EXPECT_EQ(outline.phase, 2);
    // Qt counts dashes in line widths: the painted lengths are 12 and 7.5.
    const QPen pen = KTDragTargetView::outlinePen(outline, Qt::black);
    // At a width of 4 the pattern is 3 and 1.875 and the offset 0.5. The size is asserted because
    // the next lines index the pattern.
    ASSERT_EQ(pen.dashPattern().size(), 2);
    EXPECT_DOUBLE_EQ(pen.dashPattern()[0] * pen.widthF(), 12);
    EXPECT_DOUBLE_EQ(pen.dashPattern()[1] * pen.widthF(), 7.5);
    EXPECT_DOUBLE_EQ(pen.dashOffset() * pen.widthF(), 2);

    // y grows downwards here: the tip 30 above the bottom, the top 30 below the top.
    const QPolygonF arrow = KTDragTargetView::arrowForRect(QRectF(0, 0, 200, 120));
    const QRectF box = arrow.boundingRect();
    // With s = 120 the arrow is s / 2 = 60 each way around the centre (100, 60): x from 70 to 130,
    // y from 30 to 90.
    EXPECT_EQ(box, QRectF(70, 30, 60, 60));
    EXPECT_TRUE(arrow.contains(QPointF(100, 90)));
    // The order of the points matters to these checks: 0 to 1 spans the shaft, 3 and 5 are the
    // right and left ends of the head, and 4 is the tip between them.
    EXPECT_EQ(arrow[4], QPointF(100, 90)) << "the tip";
    EXPECT_DOUBLE_EQ(arrow[1].x() - arrow[0].x(), 30) << "shaft s / 4 wide";
    EXPECT_DOUBLE_EQ(arrow[3].x() - arrow[5].x(), 60) << "head s / 2 wide";
    // Odd sizes: the side is the ceiling, the square centred.
    const auto odd = KTDragTargetView::outlineForRect(QRectF(0, 0, 50.5, 300));
    // 50.5 rounds up to 51, so the centred square starts at x = -0.25 and reaches a quarter past
    // each side; y is 124.5.
    EXPECT_EQ(odd.square, QRectF((50.5 - 51) / 2, (300 - 51) / 2.0, 51, 51));
    EXPECT_EQ(odd.lineWidth, 2) << "at least 2";
}

TEST_F(DragTarget, AFileDragHighlightsAndLeavingRestores)
{
    view.setTitle("Drop here");
    ASSERT_TRUE(view.titleView());
    EXPECT_EQ(view.title(), "Drop here");
    EXPECT_EQ(view.titleView()->geometry(), view.rect());
    EXPECT_TRUE(view.titleView()->cell()->alignment().testFlag(Qt::AlignHCenter));
    // Shown before the resize, because Qt holds back a hidden widget's resize event until it is
    // shown.
    view.show();
    view.resize(300, 150);
    EXPECT_EQ(view.titleView()->geometry(), view.rect()) << "follows the view's size";
    view.resize(200, 120);
    // The two colours trade places: idle, the arrow is light and the title dark; highlighted, the
    // arrow is dark and the title light.
    const QColor light = view.color(), dark = view.highlightColor();
    EXPECT_EQ(light, QColor(170, 170, 170));
    EXPECT_EQ(dark, QColor(85, 85, 85));
    // The arrow's middle shows the current colour.
    const QPoint shaft(100, 45);
    EXPECT_EQ(render(view).pixelColor(shaft), light);
    EXPECT_EQ(view.titleView()->cell()->textColor(), dark);

    std::unique_ptr<QMimeData> data(files({"/tmp/a"}));
    ASSERT_TRUE(enter(data.get()));
    EXPECT_EQ(lastAction, Qt::CopyAction);
    EXPECT_TRUE(view.drawHighlight());
    view.titleView()->hide(); // the pixels of the arrow alone
    EXPECT_EQ(render(view).pixelColor(shaft), dark);
    view.titleView()->show();
    EXPECT_EQ(view.titleView()->cell()->textColor(), light);

    QDragLeaveEvent leave;
    QApplication::sendEvent(&view, &leave);
    EXPECT_FALSE(view.drawHighlight());
    EXPECT_EQ(view.titleView()->cell()->textColor(), dark);
}

TEST_F(DragTarget, DragsWithoutFilesAreRefused)
{
    struct Case {
        const char* what;
        QMimeData* data;
    };
    auto* text = new QMimeData;
    text->setText("/tmp/a");
    // Plain text that looks like a path is not a file, and a URL counts only when it is local.
    const Case cases[] = {{"text", text}, {"web address", files({"https://example.org/a"})}, {"nothing", new QMimeData}};
    for (const auto& c : cases) {
        // Takes ownership from the table, so each round deletes its own data.
        std::unique_ptr<QMimeData> data(c.data);
        EXPECT_FALSE(enter(data.get())) << c.what;
        EXPECT_FALSE(view.drawHighlight()) << c.what;
        // The drop is sent although the entry was refused, so the view has to check the data again
        // by itself.
        EXPECT_FALSE(drop(data.get())) << c.what;
    }
    // Deliveries come from the event loop; without this wait an empty list would prove nothing.
    QTest::qWait(20);
    EXPECT_TRUE(recorder->drops.empty());
}

TEST_F(DragTarget, DropsReachTheDelegateLaterAndWhole)
{
    // Even with multiple items off, the three files arrive in one call, complete and in order.
    view.setAcceptsMultipleItems(false);
    std::unique_ptr<QMimeData> data(files({"/tmp/a", "/tmp/b", "/tmp/c"}));
    ASSERT_TRUE(enter(data.get()));
    ASSERT_TRUE(drop(data.get()));
    EXPECT_FALSE(view.drawHighlight()) << "off before the drop is performed";
    EXPECT_TRUE(recorder->drops.empty()) << "not from inside the drop";
    QTest::qWait(20);
    ASSERT_EQ(recorder->drops.size(), 1u);
    EXPECT_EQ(recorder->views[0], &view);
    EXPECT_EQ(recorder->drops[0], (QList<QUrl>{QUrl::fromLocalFile("/tmp/a"), QUrl::fromLocalFile("/tmp/b"),
                                               QUrl::fromLocalFile("/tmp/c")}));
    // A delegate that throws is logged; the view goes on.
    recorder->raise = true;
    ASSERT_TRUE(enter(data.get()));
    ASSERT_TRUE(drop(data.get()));
    QTest::qWait(20);
    EXPECT_EQ(recorder->drops.size(), 2u);
    // A view that goes before its drop is delivered tells nobody.
    recorder->raise = false;
    // On the heap, so that it can be deleted between accepting the drop and the turn of the event
    // loop that would deliver it.
    auto* brief = new KTDragTargetView;
    brief->setDelegate(recorder);
    brief->resize(50, 50);
    QDragEnterEvent entered(QPoint(1, 1), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(brief, &entered);
    QDropEvent event(QPointF(1, 1), Qt::CopyAction, data.get(), Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(brief, &event);
    // Acceptance is asserted first; otherwise a refused drop would also leave the count at 2.
    ASSERT_TRUE(event.isAccepted());
    delete brief;
    QTest::qWait(20);
    EXPECT_EQ(recorder->drops.size(), 2u);
}

TEST_F(DragTarget, Pictures)
{
    view.setTitle("Drop folders here");
    velmora_test::saveScreenshots(view, "iconmere", "drop-target-idle");
    std::unique_ptr<QMimeData> data(files({"/tmp/a"}));
    // Neither a leave nor a drop follows, so the highlight is still on for the second picture.
    ASSERT_TRUE(enter(data.get()));
    velmora_test::saveScreenshots(view, "iconmere", "drop-target-highlighted");
}

} // namespace
