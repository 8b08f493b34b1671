/*
 * Stacks an image label above a wrapping text label and paints a rounded highlight behind both
 * while the cell is selected. The selected flag is the state that drives the painting: setSelected
 * changes it and schedules a repaint, selectionColor turns it into a colour, and paintEvent draws
 * that colour if it is valid. Activation and palette changes schedule a repaint too, because the
 * colour depends on both.
 */
#include "uikit/basic_collection_item.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPalette>
#include <QVBoxLayout>

KTBasicCollectionItem::KTBasicCollectionItem(QWidget* parent)
    : QWidget(parent), imageView_(new QLabel(this)), textField_(new QLabel(this))
{
    setObjectName(QString::fromLatin1(KTBasicCollectionItemIdentifier));
    imageView_->setObjectName(QStringLiteral("imageView"));
    imageView_->setAlignment(Qt::AlignCenter);
    textField_->setObjectName(QStringLiteral("textField"));
    textField_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    textField_->setTextFormat(Qt::PlainText); // names come from bundles on disk
    textField_->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    const int margin = kSelectionRadius + 2; // keeps the content off the rounded corners
    layout->setContentsMargins(margin, margin, margin, margin);
    layout->setSpacing(4);
    // Stretch 1 against 0 hands spare height to the image, so the name keeps its own height at the
    // bottom.
    layout->addWidget(imageView_, 1);
    layout->addWidget(textField_, 0);
}

KTBasicCollectionItem::~KTBasicCollectionItem() = default;

void KTBasicCollectionItem::setSelected(bool selected)
{
    if (selected_ == selected) return;
    selected_ = selected;
    update();
}

QColor KTBasicCollectionItem::selectionColor() const
{
    // The invalid colour stands for "no background"; paintEvent tests for it instead of the flag.
    if (!selected_) return {};
    const QPalette::ColorGroup group = isActiveWindow() ? QPalette::Active : QPalette::Inactive;
    return palette().color(group, QPalette::Highlight);
}

void KTBasicCollectionItem::prepareForReuse() { setSelected(false); }

void KTBasicCollectionItem::paintEvent(QPaintEvent* event)
{
    const QColor color = selectionColor();
    if (color.isValid()) {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color);
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kSelectionRadius, kSelectionRadius);
    }
    QWidget::paintEvent(event);
}

void KTBasicCollectionItem::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ActivationChange || event->type() == QEvent::PaletteChange) update();
    QWidget::changeEvent(event);
}
