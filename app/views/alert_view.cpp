/*
 * Draws the confirmation sheet's backdrop by stacking two picture labels in a view that paints
 * nothing itself. The constructor loads both pictures once, and each resize stretches the backdrop
 * label over the view and the shadow over its top strip, while the centred pictures keep their
 * size. The picture's size can be asked for without a view, which lets a sheet choose its own size
 * first.
 */
#include "app/views/alert_view.h"

#include <QLabel>
#include <QPixmap>

#include "uikit/image_manager.h"

VLAlertView::VLAlertView(QWidget* parent) : VLAlertView(parent, true) {}

VLAlertView::VLAlertView(QWidget* parent, bool) : QWidget(parent)
{
    setObjectName(QStringLiteral("VLAlertView"));
    setAttribute(Qt::WA_TranslucentBackground);
    setAccessibleName(QObject::tr("Alert"));
    background_ = new QLabel(this);
    // The panel's drawn backdrop and its shadow: pictures, named so that
    // assistive technology does not offer them as unnamed images.
    background_->setAccessibleName(QObject::tr("Alert backdrop"));
    background_->setObjectName(QStringLiteral("alerthud"));
    background_->setAlignment(Qt::AlignCenter);
    background_->setScaledContents(false);
    background_->setPixmap(QPixmap::fromImage(VLImageManager::imageWithResourceNamed("alerthud")));
    background_->setGeometry(rect());
    background_->lower(); // below whatever the sheet puts in front
    // A child of the backdrop, so it moves with it and stays above its picture.
    shadow_ = new QLabel(background_);
    shadow_->setObjectName(QStringLiteral("alerthudshadow"));
    shadow_->setAccessibleName(QObject::tr("Alert shadow"));
    shadow_->setAlignment(Qt::AlignCenter);
    shadow_->setPixmap(QPixmap::fromImage(VLImageManager::imageWithResourceNamed("alerthudshadow")));
    shadow_->setGeometry(0, 0, width(), kShadowHeight);
}

QSize VLAlertView::backgroundImageSize()
{
    const QImage image = VLImageManager::imageWithResourceNamed("alerthud");
    if (image.isNull()) return {0, 0};
    // Gives points, not pixels: 1200 x 600 pixels at a ratio of 2 give 600 x 300.
    return image.deviceIndependentSize().toSize();
}

void VLAlertView::paintEvent(QPaintEvent*) {} // transparent

void VLAlertView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    background_->setGeometry(rect());
    shadow_->setGeometry(0, 0, width(), kShadowHeight);
}
