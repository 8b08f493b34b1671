// The page chrome and the base of every page's content view.
//
//   VLPresentationContentView  a widget given a theme when it is made
//   VLPresentationView         the chrome: a themed panel with a large faded
//                              icon at its top right, a title line, a
//                              description line with an optional small
//                              control beside it (the ancillary view), and a
//                              content view that fills the rest
//   VLPresentationBackdropView the soft plate behind a text line
//
// Geometry is in logical pixels, a point of the drawings each; Qt scales it
// by the device pixel ratio. Main thread only.
#pragma once

#include <QImage>
#include <QLinearGradient>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <memory>
#include <optional>

#include "platform/qt/attributed_string.h"

class KTUITheme;

// What every page content view has: the theme it was made with.
class VLPresentationContent {
public:
    virtual ~VLPresentationContent() = default;
    const std::shared_ptr<KTUITheme>& UITheme() const { return theme_; }
    // When set, changes of size and place are never animated (as none are).
    bool suppressDefaultAnimations() const { return suppressAnimations_; }
    void setSuppressDefaultAnimations(bool suppress) { suppressAnimations_ = suppress; }

protected:
    explicit VLPresentationContent(std::shared_ptr<KTUITheme> theme) : theme_(std::move(theme)) {}

private:
    std::shared_ptr<KTUITheme> theme_;
    bool suppressAnimations_ = true;
};

class VLPresentationContentView : public QWidget, public VLPresentationContent {
public:
    explicit VLPresentationContentView(const QRect& frame, std::shared_ptr<KTUITheme> theme = nullptr,
                                       QWidget* parent = nullptr);
};

class VLPresentationBackdropView : public QWidget {
public:
    explicit VLPresentationBackdropView(QWidget* parent = nullptr);
    // White at alpha 0.1 at 0.7 to white at alpha 0.55 at 1, bottom to top.
    QLinearGradient gradient() const;
    static constexpr double kCornerRadius = 15;

protected:
    void paintEvent(QPaintEvent* event) override;
};

class VLPresentationView : public VLPresentationContentView {
public:
    // The icon's side and its distance below the page's top.
    static constexpr int kIconSide = 428;
    static constexpr int kIconTop = 36;

    explicit VLPresentationView(const QRect& frame, std::shared_ptr<KTUITheme> theme = nullptr,
                                QWidget* parent = nullptr);
    ~VLPresentationView() override;

    static const char* constraintName() { return "presentationRoot"; }

    QString title() const;
    void setTitle(const QString& title);
    QString stringValue() const;
    void setStringValue(const QString& text);
    ns::AttributedString attributedStringValue() const;
    void setAttributedStringValue(const ns::AttributedString& text);
    bool titleHidden() const { return titleHidden_; }
    void setTitleHidden(bool hidden);
    bool stringHidden() const { return stringHidden_; }
    // Refused (ignored) while an ancillary view is set.
    void setStringHidden(bool hidden);

    const QImage& icon() const { return icon_; }
    void setIcon(const QImage& icon);
    long layoutStyle() const { return layoutStyle_; }
    void setLayoutStyle(long style);
    // Where the icon is drawn (may reach past the right edge, where the
    // chrome cuts it off).
    QRect iconLayerFrame() const;
    // The theme's "VL4UIBackgroundOpacity" unless one was set.
    double iconOpacity() const;
    void setIconOpacity(std::optional<double> opacity);

    QWidget* contentView() const { return contentView_; }
    void setContentView(QWidget* view);
    QWidget* ancillaryView() const { return ancillaryView_; }
    void setAncillaryView(QWidget* view);

    // The text fields and their backdrops, made on first use.
    ns::AttributedLabel* titleView();
    ns::AttributedLabel* textView();
    VLPresentationBackdropView* backdropForView(QWidget* field) const;

    ns::TextAttributes titleFormattingAttributes() const;
    ns::TextAttributes stringFormattingAttributes() const;

    // The page tint (made on first use) and whether it shows.
    bool displaysBackgroundEffects() const;
    void setDisplaysBackgroundEffects(bool display);
    const void* backgroundGradient() const { return tint_.get(); }

    // Places everything again (run after every change that moves a part).
    void adjustLayout();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    struct Tint;
    VLPresentationBackdropView* addBackdropViewForView(QWidget* field);
    void adjustTextViewLayout();
    void adjustContentViewLayout();
    void adjustAncillaryLayout();

    ns::AttributedLabel* title_ = nullptr;
    ns::AttributedLabel* text_ = nullptr;
    QPointer<QWidget> contentView_;
    QPointer<QWidget> ancillaryView_;
    QImage icon_;
    std::optional<double> iconOpacity_;
    long layoutStyle_ = 1;
    bool titleHidden_ = false;
    bool stringHidden_ = false;
    bool plainDescription_ = false; // set as plain text: follows the appearance
    std::unique_ptr<Tint> tint_;
};
