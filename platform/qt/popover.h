// ns::Popover: a small dark panel that hangs from a control by an arrow and
// closes when the user clicks anywhere outside it, as help texts and short
// messages of the pages are shown.
//
//   auto* popover = new ns::Popover(new QLabel("The drive is busy."));
//   popover->setAccessibleName("Message");
//   popover->setWillCloseHandler([] { ... });     // once, when it starts to close
//   popover->showRelativeToRect(button->rect(), button);
//
// It is a QFrame with Qt::Popup: the window system places it relative to
// its anchor (an xdg_popup on Wayland) and closes it on a click outside or
// Escape. It draws its own rounded dark body and the arrow, which points at
// the middle of the anchor's rectangle from below (from above when the
// screen has no room below it). The popover deletes itself once closed.
// Main thread only.
#pragma once

#include <QFrame>
#include <QPointer>

#include <functional>

namespace ns {

class Popover : public QFrame {
public:
    // The arrow's height and width, the body's corner radius and the
    // margin between the body's edge and the content, in points.
    static constexpr int kArrowHeight = 10;
    static constexpr int kArrowWidth = 20;
    static constexpr int kCornerRadius = 8;
    static constexpr int kMargin = 8;

    // Takes content (may be null: none yet).
    explicit Popover(QWidget* content = nullptr);
    ~Popover() override;

    QWidget* contentView() const { return content_; }
    // Takes content; the one before is deleted.
    void setContentView(QWidget* content);

    // Sizes the popover to its content (the content's own size) and shows
    // it with the arrow's tip at the middle of rect's lower edge (rect in
    // anchor's coordinates), or of its upper edge when the screen has no
    // room below. The body is moved along to stay on the screen; the arrow
    // keeps pointing at the rectangle.
    void showRelativeToRect(const QRect& rect, QWidget* anchor);

    QWidget* anchor() const { return anchor_; }
    // Whether the popover hangs below its rectangle (the arrow at its top).
    bool shownBelow() const { return below_; }
    // Where the arrow's tip is, in global coordinates.
    QPoint arrowTip() const { return mapToGlobal(tip_); }
    // The content's frame inside the popover.
    QRect contentFrame() const;

    // Called once, when the popover starts to close (before it is hidden).
    void setWillCloseHandler(std::function<void()> handler) { willClose_ = std::move(handler); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void place(const QRect& globalRect);
    void applyDarkPalette();

    QPointer<QWidget> content_;
    QPointer<QWidget> anchor_;
    QPoint tip_;
    bool below_ = true;
    bool closing_ = false;
    std::function<void()> willClose_;
};

} // namespace ns
