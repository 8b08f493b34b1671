// The product's about box: the kit's about window with the icon slowly
// turning (two copies in opposite directions, the lower one a blurred,
// brightened glow), the main window's theme colours, and one box at a time.
//
//   VLAboutController::sharedController()->showWindow();
//
// The gradient is the theme's "VL4UIContentAlternateFillGradient" for the
// effective appearance at 135 degrees, and follows the desktop between
// light and dark (KTAppearanceMonitor) while the box is open; the text
// colour is the theme's foreground colour when the box is made.
#pragma once

#include "uikit/about_controller.h"

#include <QVariantAnimation>

#include <functional>
#include <memory>

inline constexpr char VL4UIContentAlternateFillGradientKey[] = "VL4UIContentAlternateFillGradient";

// The animated icon: on the first drawing the still icon gives way to a
// view of two turning copies, each a quarter turn every 30 s, without end.
class VLAboutBackgroundView : public KTAboutBackgroundView {
public:
    explicit VLAboutBackgroundView(QWidget* parent = nullptr);

    void startAnimation();
    QWidget* animationView() const { return animation_; }
    // The rotations of the glow (turning clockwise) and the front copy, in
    // degrees.
    double glowRotation() const;
    double frontRotation() const;
    QVariantAnimation* glowAnimation() const { return glow_; }
    QVariantAnimation* frontAnimation() const { return front_; }
    // The glow: a blurred, brightened copy of the icon.
    static QImage glowImage(const QImage& icon);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QWidget* animation_ = nullptr;
    QVariantAnimation* glow_ = nullptr;
    QVariantAnimation* front_ = nullptr;
};

class VLAboutController {
public:
    // A new instance each time; all stand for the one about box.
    static std::shared_ptr<VLAboutController> sharedController();
    // Shows the about box, making it when there is none.
    void showWindow();

    // The about box on the screen, if any.
    static std::shared_ptr<KTAboutController> currentAboutController();
    // Where the theme comes from: the main window's presentation theme
    // once the shell sets it; the kit's current theme until then.
    static void setPresentationThemeProvider(std::function<std::shared_ptr<KTUITheme>()> provider);
    // The gradient of the theme's effective variant (nothing when it has none).
    static std::optional<KTGradient> themeGradient();
};
