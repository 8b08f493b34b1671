// VLConfirmSheet: the confirmation sheet laid over a window's content. A
// heads-up panel (VLAlertView) with a title, a warning line, a description,
// a glowing warning icon and up to three buttons slides in from the top of
// the content over a blurred still of the window, and slides out to the
// bottom when a button is chosen. While it shows, the rest of the window
// takes no input.
//
//   auto* sheet = new VLConfirmSheet(contentWidget);
//   sheet->setTitle(tr("Warning"));
//   sheet->setCancelButtonTitle(tr("Cancel"));
//   sheet->setOKButtonTitle(tr("Erase"));
//   sheet->present([](long tag) { if (tag == VLConfirmSheet::kOKButtonTag) erase(); });
//   // or: long tag = sheet->runModal();
//
// The buttons stand in one row from the right: Cancel at the right edge,
// OK 10 points left of it, the alternate button 10 points left of OK. Each
// is as wide as its title needs; a longer Cancel title moves the others to
// the left. Return chooses OK, Escape Cancel.
//
// A sheet is shown once and deletes itself after it slid out. An answer of
// 0 means it went without a button (its window went away). The slide takes
// 0.15 s, the icon's glow rises to 0.8 in 1 s and falls back without end,
// both through ns::animationDuration (no glow animation when that is 0).
// Main thread only.
#pragma once

#include <QPointer>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>
#include <QWidget>

#include <functional>
#include <optional>

class QEventLoop;
class QLabel;
class QPushButton;
class VLAlertView;
namespace ns {
class AttributedLabel;
}

class VLConfirmSheet : public QWidget {
public:
    static constexpr long kOKButtonTag = 1000;
    static constexpr long kCancelButtonTag = 1001;
    static constexpr long kAlternateButtonTag = 1002;
    static constexpr int kButtonGap = 10;
    static constexpr double kSlideSeconds = 0.15;
    static constexpr double kGlowSeconds = 1.0;
    static constexpr double kGlowPeak = 0.8;
    static constexpr double kGlowBlurRadius = 3.5;

    // host: the widget whose content the sheet covers (its window holds the
    // sheet). Not shown until present or runModal.
    explicit VLConfirmSheet(QWidget* host);
    ~VLConfirmSheet() override;

    void setTitle(const QString& text);
    void setWarningTitle(const QString& text);
    void setMessage(const QString& text);
    void setOKButtonTitle(const QString& title);
    void setCancelButtonTitle(const QString& title);
    // nullopt hides the alternate button.
    void setAlternateButtonTitle(const std::optional<QString>& title);
    // Titles button and sizes it to fit, keeping its height and vertical
    // place; its right edge goes kButtonGap left of relation's left edge,
    // or stays where it was without one.
    void setTitleOfButton(QPushButton* button, const QString& title, QPushButton* relation);

    // Shows the sheet; answered (may be empty) gets the tag of the button
    // chosen, as the sheet begins to slide out.
    void present(std::function<void(long tag)> answered);
    // Shows the sheet and returns the tag of the button chosen once one is.
    long runModal();
    long clickedButton() const { return clicked_; }

    VLAlertView* contentView() const { return content_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* alternateButton() const { return alternate_; }
    ns::AttributedLabel* titleText() const { return title_; }
    ns::AttributedLabel* warningText() const { return warning_; }
    ns::AttributedLabel* descriptionText() const { return description_; }
    QLabel* iconView() const { return icon_; }
    // The blurred copy of the icon behind it, whose opacity is the glow.
    QLabel* glowView() const { return glow_; }
    // The blurred still of the window under the sheet; null when none.
    QLabel* backdrop() const { return backdrop_; }
    // The running slide (in or out); null when none runs.
    QPropertyAnimation* slideAnimation() const { return slide_; }
    // The glow's rise (its fall is the same backwards) and the endless
    // cycle of both; null when the glow does not run.
    QPropertyAnimation* glowAnimation() const { return glowRise_; }
    QSequentialAnimationGroup* glowCycle() const { return glowCycle_; }
    // Where the panel stands when it has slid in, in the sheet's coordinates.
    QPoint restingPosition() const;

    // The size of the panel (the "alerthud" picture's, else the drawn one's).
    static QSize panelSize();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    void layoutOverHost();
    void choose(long tag);
    bool isOutside(QObject* object) const;

    QPointer<QWidget> host_;
    VLAlertView* content_ = nullptr;
    ns::AttributedLabel* title_ = nullptr;
    ns::AttributedLabel* warning_ = nullptr;
    ns::AttributedLabel* description_ = nullptr;
    QLabel* icon_ = nullptr;
    QLabel* glow_ = nullptr;
    QPushButton* ok_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* alternate_ = nullptr;
    QPointer<QLabel> backdrop_;
    QPointer<QPropertyAnimation> slide_;
    QPointer<QPropertyAnimation> glowRise_;
    QPointer<QSequentialAnimationGroup> glowCycle_;
    QEventLoop* loop_ = nullptr;
    std::function<void(long)> answered_;
    bool shown_ = false;
    unsigned long order_ = 0; // when it was presented: a later sheet stands over it
    bool done_ = false;
    long clicked_ = 0;
};
