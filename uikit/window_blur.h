// A blurred backdrop laid over a window's content, as the confirmation
// sheet shows behind itself.
//
//   QLabel* backdrop = NSWindow::gaussianBlurForWindow(window);
//   KTFadeInBlur(backdrop);           // fades in over the content
//   ...
//   KTFadeOutBlur(backdrop);          // fades out and goes
//
// The backdrop is a still picture: the window as it is drawn now, blurred
// with a radius of 5 points; it does not follow later changes of the
// content. Main thread only.
#pragma once

#include <QImage>

class QLabel;
class QWidget;

namespace NSWindow {
// A label over the whole of window (its child, not shown yet) holding the
// blurred picture of it, unscaled and centred.
QLabel* staticGaussianBlurForWindow(QWidget* window);
// The same: Qt draws no live backdrop filter.
QLabel* gaussianBlurForWindow(QWidget* window);
} // namespace NSWindow

// The picture blurred with radius (points; the picture's pixel ratio kept).
QImage KTGaussianBlurredImage(const QImage& image, double radius);

// Shows the backdrop, fading it in (0.2 s, through an opacity effect).
void KTFadeInBlur(QLabel* backdrop);
// Fades it out and deletes it.
void KTFadeOutBlur(QLabel* backdrop);
