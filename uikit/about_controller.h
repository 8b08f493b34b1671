// KTAboutController: the about box, a small fixed-size window with the
// application's icon on the left over a gradient and, to its right, the
// program's name, its version and build, the copyright and optional extra
// lines.
//
//   auto about = KTAboutController::create();        // KTAboutBackgroundView
//   about->setAncillaryInfoList({"Licensed to Ann"});
//   about->showWindow();
//
// Geometry (points): the icon is 192 × 192 at (20, 20); the text starts at
// x = 232, centred vertically; the content is always 232 high and 252
// wider than the text. Until the window has first been shown each layout
// centres it on the screen; afterwards it keeps its place. Main thread
// only.
#pragma once

#include "uikit/theme.h"

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;

namespace ns {
class Bundle;
}

// The background: a fill colour, a gradient at an angle, and the icon.
class KTAboutBackgroundView : public QWidget {
public:
    explicit KTAboutBackgroundView(QWidget* parent = nullptr);

    bool drawsIcon() const { return drawsIcon_; }
    void setDrawsIcon(bool draws) { drawsIcon_ = draws; }
    const std::optional<KTGradient>& gradient() const { return gradient_; }
    void setGradient(std::optional<KTGradient> gradient) { gradient_ = std::move(gradient); }
    const QColor& backgroundColor() const { return backgroundColor_; }
    void setBackgroundColor(const QColor& color) { backgroundColor_ = color; }
    const QImage& icon() const { return icon_; }
    virtual void setIcon(const QImage& icon) { icon_ = icon; }
    double spacing() const { return spacing_; }
    void setSpacing(double spacing) { spacing_ = spacing; }
    double gradientAngle() const { return gradientAngle_; }
    void setGradientAngle(double degrees) { gradientAngle_ = degrees; }

    // Where the icon goes: its size placed in the bounds (scaled down when
    // larger), x at the left margin.
    QRect imageRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool drawsIcon_ = true;
    std::optional<KTGradient> gradient_;
    QColor backgroundColor_;
    QImage icon_;
    double spacing_ = 20;
    double gradientAngle_ = 0;
};

class KTAboutController : public std::enable_shared_from_this<KTAboutController> {
public:
    using ViewFactory = std::function<QWidget*()>;

    // With a KTAboutBackgroundView.
    static std::shared_ptr<KTAboutController> create();
    // With a view made by the factory; null when it makes no view.
    static std::shared_ptr<KTAboutController> initWithViewClass(const ViewFactory& makeView);
    ~KTAboutController();

    // The bundle whose Info.plist gives the version, the build and the
    // copyright (the main bundle unless set; for tests).
    static void setInfoBundle(std::shared_ptr<ns::Bundle> bundle);

    void layout();
    virtual void didLayout() {}

    void setIcon(const QImage& icon);
    void setGradient(const KTGradient& gradient, double angle);
    void setGradient(const KTGradient& gradient) { setGradient(gradient, 0); }
    void setBackgroundColor(const QColor& color);
    void setAncillaryInfoList(std::optional<std::vector<std::string>> lines);
    void setAncillaryInfo(std::optional<std::string> line);
    void setTextColor(const QColor& color);
    void setShows64Bit(bool shows);
    // Shows the window from the main queue, later than the call.
    void showWindow();

    QWidget* window() const { return window_; }
    QWidget* contentView() const { return content_; }
    QLabel* infoField() const { return info_; }
    // The text block as plain text: name, version, an empty line,
    // copyright, rights and, after another empty line, the extra lines.
    const std::string& infoText() const { return text_; }
    bool hasBeenVisible() const { return hasBeenVisible_; }
    double spacing() const { return spacing_; }
    double iconSize() const { return iconSize_; }

    KTAboutController(const KTAboutController&) = delete;
    KTAboutController& operator=(const KTAboutController&) = delete;

protected:
    KTAboutController() = default;

private:
    bool build(QWidget* view);

    QPointer<QWidget> window_;
    QWidget* content_ = nullptr;
    QLabel* info_ = nullptr;
    std::optional<std::vector<std::string>> ancillary_;
    double spacing_ = 20;
    double iconSize_ = 192;
    bool hasBeenVisible_ = false;
    bool shows64Bit_ = false;
    bool selectable_ = false;
    QColor textColor_ = Qt::white;
    std::string text_;
};
