// VLAlertView: the heads-up background of the confirmation sheet, a
// transparent view that carries the picture "alerthud" centred in it and
// the shadow strip "alerthudshadow" across its top 32 points.
#pragma once

#include <QSize>
#include <QWidget>

class QLabel;

class VLAlertView : public QWidget {
public:
    explicit VLAlertView(QWidget* parent = nullptr);
    // withLayer has no meaning here (every widget draws into its own
    // backing store); kept for the callers that pass it.
    VLAlertView(QWidget* parent, bool withLayer);

    // The size of the "alerthud" picture; empty when there is none.
    static QSize backgroundImageSize();

    QLabel* backgroundImageView() const { return background_; }
    QLabel* shadowImageView() const { return shadow_; }

    static constexpr int kShadowHeight = 32;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QLabel* background_ = nullptr;
    QLabel* shadow_ = nullptr;
};
