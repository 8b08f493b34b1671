// The frame every tool page shows its tool in.
//
//   VLToolContainerView       a header (the tool's icon, name and one-line
//                             description, a small control in its corner),
//                             the tool's own view below it and, while the
//                             page wants progress shown, a footer with the
//                             task's progress view and the round progress
//                             button over its right end
//   VLToolContainerFooterView paints the footer
//   VLToolSeparatorView       the accent-coloured rule under the header (and
//                             in the inline help)
//   VLToolProgressViewProxy   what a page drives the footer through: it
//                             forwards progress changes both to the footer's
//                             KTProgressView and to the progress button
//
//   auto* container = new VLToolContainerView(QRect(0, 0, 700, 500));
//   container->setObjectName(toolID);            // the container's identifier
//   container->setDefaultDescriptionUsingItem(media);
//   container->setToolView(form);
//   container->setProgressActionView(new VLProgressButton, false);
//   container->progressView()->setNormalizedValue(0.4);   // footer and button
//
// Geometry comes from the container's theme (else the current theme of the
// stack) under the keys below, and from the content layout style of the
// window it is in (VLContentLayoutManager): the data view keeps a margin h
// of the theme's offset (w, h) on its leading, top and bottom sides, and
// leaves floor(w / 2) - h (style 0) or floor(w) - h (style 1) free at its
// trailing side for the page's large backdrop icon. The container follows a
// change of its window's style. Until it is in a window it lays out nothing
// of the data view.
//
// The container posts VLToolViewWillActivate when it enters a window (it
// gets a parent, or is shown as a window of its own) and
// VLToolViewWillDeactivate when it leaves it, with itself (a
// VLToolContainerView) as object. Main thread only.
#pragma once

#include <QImage>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/foundation/notification_center.h"
#include "platform/qt/attributed_string.h"
#include "uikit/progress_view.h"
#include "uikit/theme.h"

class KTMedia;

class VLToolContainerView;
class QUrl;

inline constexpr char VLToolViewWillActivate[] = "VLToolViewWillActivate";
inline constexpr char VLToolViewWillDeactivate[] = "VLToolViewWillDeactivate";

// The theme keys of tool frames and pages.
inline constexpr char VL4UIContentHeaderSize[] = "VL4UIContentHeaderSize";
inline constexpr char VL4UIContentFooterSize[] = "VL4UIContentFooterSize";
inline constexpr char VL4UIContentOffset[] = "VL4UIContentOffset";
inline constexpr char VL4UIContentHeaderTitleColor[] = "VL4UIContentHeaderTitleColor";
inline constexpr char VL4UIContentFillColor[] = "VL4UIContentFillColor";
inline constexpr char VL4UIContentAlternateFillGradient[] = "VL4UIContentAlternateFillGradient";
inline constexpr char VL4UIContentFooterSeparatorLineGradient[] = "VL4UIContentFooterSeparatorLineGradient";
inline constexpr char VL4UIContentAccentColor[] = "VL4UIContentAccentColor";
inline constexpr char VL4UIBackgroundOpacity[] = "VL4UIBackgroundOpacity";
inline constexpr char VL4UIContentBackgroundOpacity[] = "VL4UIContentBackgroundOpacity";

// Reading keyed values of a theme: a missing number is 0, a missing size
// (0, 0); a colour is a QColor or a KTColor (resolved now); none when
// absent.
namespace VLThemeValues {
double number(const KTUIThemeProtocol* theme, const char* key);
QSizeF size(const KTUIThemeProtocol* theme, const char* key);
std::optional<QColor> color(const KTUIThemeProtocol* theme, const char* key);
std::optional<KTGradient> gradient(const KTUIThemeProtocol* theme, const char* key);
} // namespace VLThemeValues

class VLToolSeparatorView : public QWidget {
public:
    explicit VLToolSeparatorView(QWidget* parent = nullptr);
    const std::shared_ptr<KTUIThemeProtocol>& theme() const { return theme_; }
    void setTheme(std::shared_ptr<KTUIThemeProtocol> theme);
    // "VL4UIContentAccentColor" of its theme, else of the current theme,
    // else the palette's highlight.
    QColor lineColor() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<KTUIThemeProtocol> theme_;
};

class VLToolContainerFooterView : public QWidget {
public:
    explicit VLToolContainerFooterView(VLToolContainerView* container, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    VLToolContainerView* container_;
};

// Forwards a page's progress changes: styles only to the sibling (the
// progress button) while there is one, values and animation to the footer's
// progress view first and then to the sibling when it answers them, texts
// and everything else to the progress view alone.
class VLToolProgressViewProxy {
public:
    explicit VLToolProgressViewProxy(KTProgressView* progressView);
    ~VLToolProgressViewProxy();

    KTProgressView* progressView() const { return progressView_; }
    QWidget* siblingView() const { return sibling_; }
    // The old sibling is taken off the screen (deleted), then view is kept.
    void setSiblingView(QWidget* view);

    void setStyle(std::uint64_t style);
    void setIndeterminate(bool indeterminate);
    void setDoubleValue(double value);
    void setMinValue(double value);
    void setMaxValue(double value);
    void setNormalizedValue(double value);
    void startAnimation();
    void stopAnimation();
    // The sibling when there is one, else the progress view's action view.
    QWidget* actionView() const;
    void setActionView(QWidget* view);

    // Forwarded to the progress view alone.
    void setDescription(const QString& text);
    QString description() const;
    void setTitle(const QString& title);
    void setActionViewAutoHides(bool hides);
    std::uint64_t style() const;
    double doubleValue() const;
    double minValue() const;
    double maxValue() const;
    bool indeterminate() const;

private:
    QPointer<KTProgressView> progressView_;
    QPointer<QWidget> sibling_;
};

class VLToolContainerView : public QWidget {
public:
    // Metrics of the header.
    static constexpr int kImageSize = 64;
    static constexpr int kImageOffset = 3;
    static constexpr int kGap = 8;
    static constexpr int kBorder = 1;
    static constexpr int kDescriptionMaxWidth = 576;
    // Where the progress button sits: this far from the container's right
    // and bottom edges.
    static constexpr int kActionRightMargin = 18;
    static constexpr int kActionBottomMargin = 12;

    // The height is made larger by the theme's header size (the frame's
    // height is that of the tool view); builds the header when that size
    // is above 0.
    explicit VLToolContainerView(const QRect& frame = QRect(), QWidget* parent = nullptr);
    ~VLToolContainerView() override;

    // The tool shown: the container's identifier.
    QString identifier() const { return objectName(); }
    void setIdentifier(const QString& toolID) { setObjectName(toolID); }

    QWidget* toolView() const { return toolView_; }
    // The old tool view leaves (it is taken out, not deleted); the new one
    // goes into the data view above its other children.
    void setToolView(QWidget* view);
    QSizeF toolViewMaxSize() const { return toolViewMaxSize_; }
    // Width 0: no limit; the height is not used.
    void setToolViewMaxSize(const QSizeF& size);

    QImage image() const;
    void setImage(const QImage& image);
    void setTitle(const ns::AttributedString& title);
    void setDescription(const ns::AttributedString& description);
    // The tool's name in the theme's title font at 36 points, and the
    // description in the title font; an empty description hides the
    // description field. Nothing without a header.
    void setTitle(const QString& title, const QString& description);
    // The registry's name and description of the container's tool for the
    // item (a media, a file URL, or none).
    void setDefaultDescriptionUsingItem(const std::shared_ptr<KTMedia>& media);
    void setDefaultDescriptionUsingItem(const QUrl& url);
    void setDefaultDescriptionUsingItem();

    const std::shared_ptr<KTUIThemeProtocol>& theme() const { return theme_; }
    void setTheme(std::shared_ptr<KTUIThemeProtocol> theme);
    // theme(), or the current theme of the stack when it has none.
    std::shared_ptr<KTUIThemeProtocol> currentTheme() const;

    QWidget* ancillaryView() const { return ancillary_; }
    // Nothing without a header; otherwise the old one is deleted and view
    // goes into the header's right-hand corner.
    void setAncillaryView(QWidget* view);

    // The footer's proxy, made (with the footer) on first use.
    VLToolProgressViewProxy* progressView();
    bool hasProgressView() const { return proxy_ != nullptr; }
    // Drops the footer and the proxy (the sibling goes too); the data view
    // then reaches down to the bottom margin.
    void removeProgressView();
    // The control that starts and stops the tool: inside the progress view
    // (parentIsProgressView), or over the footer's right end as the
    // proxy's sibling.
    void setProgressActionView(QWidget* view, bool parentIsProgressView);
    // The footer's KTProgressView (null without a footer).
    KTProgressView* realProgressView() const;

    void setDescriptionViewHidden(bool hidden);
    bool descriptionViewHidden() const { return descriptionHidden_; }

    // The parts, for pages and tests.
    QWidget* dataView() const { return dataView_; }
    QWidget* headerView() const { return header_; }
    ns::AttributedLabel* titleView() const { return titleView_; }
    ns::AttributedLabel* descriptionView() const { return descriptionView_; }
    VLToolSeparatorView* headerSeparator() const { return separator_; }
    VLToolContainerFooterView* footerView() const { return footer_; }
    // Whether the data view's frame has been worked out (in a window).
    bool dataViewConstraintsBuilt() const { return constraintsBuilt_; }
    // Whether the data view has a trailing edge (false when the offset is
    // too small for the style, or for a style other than 0 and 1).
    bool hasTrailingConstraint() const { return trailing_.has_value(); }
    bool isInWindow() const { return inWindow_; }

    // Lays everything out now.
    void layoutNow();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void createHeaderView();
    void createFooterView();
    void updateWindowState();
    void layoutHeader(int width);
    int headerHeight() const;

    QPointer<QWidget> dataView_;
    QPointer<QWidget> header_;
    QWidget* imageView_ = nullptr;
    // The plain title and description last set, set again when the
    // palette changes (their colours follow it).
    std::optional<std::pair<QString, QString>> plainTitle_;
    QImage image_;
    ns::AttributedLabel* titleView_ = nullptr;
    ns::AttributedLabel* descriptionView_ = nullptr;
    VLToolSeparatorView* separator_ = nullptr;
    QPointer<QWidget> toolView_;
    QPointer<QWidget> ancillary_;
    QPointer<VLToolContainerFooterView> footer_;
    std::unique_ptr<VLToolProgressViewProxy> proxy_;
    QPointer<QWidget> actionControl_; // the sibling, placed over the footer
    std::shared_ptr<KTUIThemeProtocol> theme_;
    QSizeF toolViewMaxSize_;
    bool descriptionHidden_ = false;
    bool inWindow_ = false;
    bool constraintsBuilt_ = false;
    std::optional<int> trailing_;
    ns::NotificationCenter::ObserverToken styleObserver_;
};
