/*
 * Shows a rich-text title as a clickable link and tells a delegate which link was pressed.
 * setAttributedTitle loads the HTML into one QTextDocument, which then serves for measuring, for
 * painting and for finding the link. Mouse presses, keys and the clicked signal all end in
 * reportLink, which looks up the link at that moment. The delegate is held weakly, so its owner
 * must keep it alive.
 */
#include "uikit/hyperlink_button.h"

#include <QAbstractTextDocumentLayout>
#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <cmath>

#include "uikit/extensions.h"

KTHyperlinkButton::KTHyperlinkButton(const QRect& frame, QWidget* parent)
    : QAbstractButton(parent), document_(std::make_unique<QTextDocument>())
{
    setObjectName(QStringLiteral("hyperlinkButton"));
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    // Without the default margin the size hint is that of the text itself, and the text starts at
    // the button's edge.
    document_->setDocumentMargin(0);
    // The default QRect() is not valid and leaves the geometry to the caller or a layout.
    if (frame.isValid()) setGeometry(frame);
    // Only assistive technology's press (and click()) reach this: the
    // mouse and the keys are handled below without it.
    QObject::connect(this, &QAbstractButton::clicked, this, [this] { reportLink(); });
}

KTHyperlinkButton::~KTHyperlinkButton() = default;

void KTHyperlinkButton::setAttributedTitle(const QString& html)
{
    html_ = html;
    document_->setDefaultFont(font());
    document_->setHtml(html);
    const QString plain = document_->toPlainText();
    setText(plain);
    setAccessibleName(plain);
    updateGeometry();
    update();
}

QString KTHyperlinkButton::linkAtFirstCharacter() const
{
    if (document_->isEmpty()) return {};
    QTextCursor cursor(document_.get());
    cursor.setPosition(0);
    // charFormat describes the character before the cursor, so the cursor has to step over the
    // first one.
    cursor.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
    // The format of the first character is the one after position 0.
    const QTextCharFormat format = cursor.charFormat();
    // A title "See help" with a link on "help" alone gives an empty string, because its first
    // character is no anchor.
    return format.isAnchor() ? format.anchorHref() : QString();
}

QSize KTHyperlinkButton::sizeHint() const
{
    // A width of -1 turns wrapping off, so the hint is the title's unwrapped size. This changes
    // the shared document even though the method is const; paintEvent sets the width again before
    // it draws.
    document_->setTextWidth(-1);
    const QSizeF size = document_->size();
    return {static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height()))};
}

void KTHyperlinkButton::sizeToFit() { resize(sizeHint()); }

void KTHyperlinkButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette = palette();
    // The document layout draws unlinked text in the Text role. Taking WindowText for it gives the
    // title the colour of a label rather than that of an input field.
    context.palette.setColor(QPalette::Text, palette().color(QPalette::WindowText));
    document_->setTextWidth(width());
    document_->documentLayout()->draw(&painter, context);
    if (hasFocus()) {
        QPen pen(palette().color(QPalette::Highlight));
        pen.setStyle(Qt::DotLine);
        painter.setPen(pen);
        // A one-pixel outline reaches one pixel past the rectangle's width and height, hence the
        // -1 to keep it inside the button.
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
}

void KTHyperlinkButton::changeEvent(QEvent* event)
{
    QAbstractButton::changeEvent(event);
    // Links take the palette's colour when the title is laid out.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) {
        document_->setDefaultFont(font());
        document_->setHtml(html_);
        update();
    }
}

void KTHyperlinkButton::reportLink()
{
    const QString link = linkAtFirstCharacter();
    // The local shared pointer keeps the delegate alive until this method ends, even if its owner
    // lets go of it during the call.
    const auto delegate = delegate_.lock();
    if (link.isEmpty() || !delegate) return;
    KTCatchingExceptions("-[KTHyperlinkButton mouseDown:]", __LINE__,
                         [&] { delegate->hyperlinkButtonClickedLink(this, link); });
}

// Reports on the press, without waiting for the release. The base class is not called, so the
// button does not go down and no clicked signal follows to report the link a second time.
void KTHyperlinkButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) reportLink();
    event->accept(); // no highlight, no action
}

void KTHyperlinkButton::mouseReleaseEvent(QMouseEvent* event) { event->accept(); }

void KTHyperlinkButton::keyPressEvent(QKeyEvent* event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        reportLink();
        event->accept();
        return;
    }
    // Passes over QAbstractButton, whose own key handling would act on the button.
    QWidget::keyPressEvent(event);
}
