// The status view against Qt's own list view over a standard item model,
// in one run on the offscreen platform:
//   list: 10,000 entries of an icon and two lines of text
//   grid: 1,000 entries of a large icon above a title, against QListView
//         in icon mode
// For each, the time to set the content and show it, and the time to
// scroll once from top to bottom a page at a time, drawing each page; the
// median of five runs and the ratio (status view / list view). Run it by
// hand: build/bench/status_view_bench
#include <QApplication>
#include <QListView>
#include <QScrollBar>
#include <QStandardItemModel>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <vector>

#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "bench/median_time.h"
#include "platform/qt/qt_run_loop.h"

namespace {

void settle() { QApplication::processEvents(); }

// Scrolls bar from its minimum to its maximum a page at a time, drawing
// viewport after each step; answers the pages drawn.
int scrollThrough(QScrollBar* bar, QWidget* viewport)
{
    int pages = 0;
    bar->setValue(bar->minimum());
    viewport->repaint();
    while (bar->value() < bar->maximum()) {
        bar->setValue(bar->value() + bar->pageStep());
        settle();
        viewport->repaint();
        ++pages;
    }
    return pages;
}

QImage icon(int side)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(QColor(60, 120, 200));
    return image;
}

struct Figures {
    double setOurs, setPeer, scrollOurs, scrollPeer;
    int pagesOurs, pagesPeer;
};

void report(const char* what, const Figures& f)
{
    std::printf("%s: set content  VLStatusView %8.2f ms  QListView %8.2f ms  ratio %.2f\n", what, f.setOurs, f.setPeer,
                f.setOurs / f.setPeer);
    std::printf("%s: scroll once  VLStatusView %8.2f ms  QListView %8.2f ms  ratio %.2f  (%d and %d pages)\n", what,
                f.scrollOurs, f.scrollPeer, f.scrollOurs / f.scrollPeer, f.pagesOurs, f.pagesPeer);
}

Figures run(bool grid, int count)
{
    const QSize windowSize(grid ? 900 : 500, 700);
    const QImage small = icon(32);
    const QImage large = icon(128);

    // Our view: a prototype, a handler and content dictionaries.
    VLStatusView ours(QRect(QPoint(0, 0), windowSize));
    auto* prototype = new VLStatusItemView;
    if (grid) {
        prototype->setControlSize(0);
        prototype->setImagePosition(VLStatusItemView::kImageAbove);
        prototype->resize(192, 172);
    } else {
        prototype->setControlSize(2);
        prototype->resize(windowSize.width(), 48);
        prototype->setMinimumSize(QSizeF(96, 48));
    }
    ours.setItemPrototype(prototype);
    ours.setGridLayout(grid);
    ours.setAutoSelectsFirstItem(false);
    ours.setPrepareItemHandler([grid](VLStatusItemView* view, const QVariant& entry) {
        VLStatusViewStandardPrepareItemHandler(view, entry);
        if (!grid) {
            view->setSecondaryAttributedStringValue(
                ns::AttributedString(entry.toMap().value(QStringLiteral("second")).toString()));
        }
    });
    QVariantList content;
    for (int i = 0; i < count; ++i) {
        QVariantMap d;
        d[QString::fromLatin1(VLContentStringValueKey)] = QStringLiteral("Volume %1").arg(i);
        d[QStringLiteral("second")] = QStringLiteral("%1 GB free of 500 GB").arg(i % 500);
        d[QString::fromLatin1(VLContentIconKey)] = grid ? large : small;
        content.push_back(d);
    }
    ours.show();
    settle();

    // The peer: a standard item model in a list view.
    QListView peer;
    peer.resize(windowSize);
    if (grid) {
        peer.setViewMode(QListView::IconMode);
        peer.setIconSize(QSize(128, 128));
        peer.setGridSize(QSize(196, 172));
        peer.setResizeMode(QListView::Adjust);
        peer.setUniformItemSizes(true);
    } else {
        peer.setIconSize(QSize(32, 32));
        peer.setUniformItemSizes(true);
    }
    peer.show();
    settle();

    Figures f{};
    f.setOurs = medianMs(
        5, [&] { ours.setContent({}); settle(); },
        [&] {
            QVariantList fresh = content;
            fresh.detach();
            ours.setContent(fresh);
            settle();
            ours.viewport()->repaint();
        });
    std::vector<QStandardItemModel*> models;
    f.setPeer = medianMs(
        5, [&] { peer.setModel(nullptr); settle(); },
        [&] {
            auto* model = new QStandardItemModel(&peer);
            models.push_back(model);
            const QIcon i = QIcon(QPixmap::fromImage(grid ? large : small));
            for (int n = 0; n < count; ++n) {
                const QString text = grid ? QStringLiteral("Volume %1").arg(n)
                                          : QStringLiteral("Volume %1\n%2 GB free of 500 GB").arg(n).arg(n % 500);
                model->appendRow(new QStandardItem(i, text));
            }
            peer.setModel(model);
            settle();
            peer.viewport()->repaint();
        });
    f.scrollOurs = medianMs(5, [] {}, [&] { f.pagesOurs = scrollThrough(ours.verticalScrollBar(), ours.viewport()); });
    f.scrollPeer = medianMs(5, [] {}, [&] { f.pagesPeer = scrollThrough(peer.verticalScrollBar(), peer.viewport()); });
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ns::installQtMainRunLoop();
    report("list of 10000", run(false, 10000));
    report("grid of 1000 ", run(true, 1000));
    return 0;
}
