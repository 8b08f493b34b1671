// KTHyperlinkButton: a button that looks and acts like a link in text.
//
//   auto* link = new KTHyperlinkButton(QRect(0, 0, 10, 10), help);
//   link->setAttributedTitle("<a href=\"vl-help:repair\">How repairs work</a>");
//   link->setDelegate(controller);   // hyperlinkButtonClickedLink(button, "vl-help:repair")
//   link->sizeToFit();
//
// The title is rich text; a press reports the link of its first character
// to the delegate (nothing without a link or a delegate), sends no action
// and does not highlight. The pointing-hand cursor shows over the whole
// button; Space and Return press it from the keyboard. Main thread only.
#pragma once

#include <QAbstractButton>
#include <QString>

#include <memory>

class QTextDocument;
class KTHyperlinkButton;

class KTHyperlinkButtonDelegate {
public:
    virtual ~KTHyperlinkButtonDelegate() = default;
    virtual void hyperlinkButtonClickedLink(KTHyperlinkButton* button, const QString& link) = 0;
};

class KTHyperlinkButton : public QAbstractButton {
public:
    explicit KTHyperlinkButton(const QRect& frame = QRect(), QWidget* parent = nullptr);
    ~KTHyperlinkButton() override;

    // The title as HTML.
    void setAttributedTitle(const QString& html);
    QString attributedTitle() const { return html_; }
    void setAttributedStringValue(const QString& html) { setAttributedTitle(html); }
    QString attributedStringValue() const { return attributedTitle(); }
    // The link of the title's first character ("" when none).
    QString linkAtFirstCharacter() const;

    std::shared_ptr<KTHyperlinkButtonDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<KTHyperlinkButtonDelegate> delegate) { delegate_ = std::move(delegate); }

    // Keeps the origin and takes the title's own size, in whole points.
    void sizeToFit();
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void reportLink();

    QString html_;
    std::unique_ptr<QTextDocument> document_;
    std::weak_ptr<KTHyperlinkButtonDelegate> delegate_;
};
