#include "uikit/about_controller.h"

#include "base/string_extensions.h"
#include "base/utilities.h"
#include "platform/foundation/bundle.h"

#include <QApplication>
#include <QGuiApplication>
#include <QIcon>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTimer>

#include <cmath>
#include <mutex>

namespace {

std::mutex bundleMutex;
std::shared_ptr<ns::Bundle> infoBundle;

std::shared_ptr<ns::Bundle> aboutBundle()
{
    std::lock_guard lock(bundleMutex);
    return infoBundle ? infoBundle : ns::Bundle::mainBundle();
}

std::string infoString(const ns::Bundle* bundle, const char* key)
{
    if (!bundle)
        return {};
    const std::string* text = bundle->objectForInfoDictionaryKey(key).stringPtr();
    return text ? *text : std::string();
}

QString span(const std::string& text, int points, bool bold = false)
{
    return QString("<span style=\"font-size:%1pt;%2\">%3</span>")
        .arg(points)
        .arg(bold ? " font-weight:bold;" : "")
        .arg(QString::fromStdString(text).toHtmlEscaped());
}

} // namespace

// ---- KTAboutBackgroundView -------------------------------------------------------

KTAboutBackgroundView::KTAboutBackgroundView(QWidget* parent) : QWidget(parent) {}

QRect KTAboutBackgroundView::imageRect() const
{
    const KTRect bounds{{0, 0}, {static_cast<double>(width()), static_cast<double>(height())}};
    const KTRect placed = KTRectForSizeInRect(
        true, {static_cast<double>(icon_.width()) / icon_.devicePixelRatio(),
               static_cast<double>(icon_.height()) / icon_.devicePixelRatio()},
        bounds);
    return QRect(static_cast<int>(bounds.origin.x + spacing_), static_cast<int>(placed.origin.y),
                 static_cast<int>(placed.size.width), static_cast<int>(placed.size.height));
}

void KTAboutBackgroundView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    if (backgroundColor_.isValid())
        painter.fillRect(rect(), backgroundColor_);
    if (gradient_)
        painter.fillRect(rect(), gradient_->linearGradientInRect(QRectF(rect()), gradientAngle_));
    if (!icon_.isNull() && drawsIcon_) {
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(imageRect(), icon_);
    }
}

// ---- KTAboutController -------------------------------------------------------------

void KTAboutController::setInfoBundle(std::shared_ptr<ns::Bundle> bundle)
{
    std::lock_guard lock(bundleMutex);
    infoBundle = std::move(bundle);
}

std::shared_ptr<KTAboutController> KTAboutController::create()
{
    return initWithViewClass([] { return new KTAboutBackgroundView; });
}

std::shared_ptr<KTAboutController> KTAboutController::initWithViewClass(const ViewFactory& makeView)
{
    QWidget* view = makeView ? makeView() : nullptr;
    if (!view)
        return nullptr;
    std::shared_ptr<KTAboutController> controller(new KTAboutController());
    controller->build(view);
    return controller;
}

KTAboutController::~KTAboutController()
{
    if (window_)
        delete window_.data();
}

bool KTAboutController::build(QWidget* view)
{
    window_ = new QWidget(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                                       Qt::CustomizeWindowHint);
    window_->setObjectName("KTAboutWindow");
    const std::string name = program_invocation_short_name;
    window_->setWindowTitle(QString::fromStdString(NSString::stringByFillingPlaceholders(ns::localized("About %@"), {name})));
    window_->setAccessibleName(window_->windowTitle());
    content_ = view;
    content_->setParent(window_);
    content_->setObjectName("contentView");
    const int side = static_cast<int>(2 * spacing_ + iconSize_);
    content_->setGeometry(0, 0, side, side);
    info_ = new QLabel(content_);
    info_->setObjectName("infoField");
    info_->setTextFormat(Qt::RichText);
    info_->setTextInteractionFlags(Qt::NoTextInteraction);
    info_->setAutoFillBackground(false);
    info_->setStyleSheet("QLabel { background: transparent; border: none; }");
    if (auto* background = dynamic_cast<KTAboutBackgroundView*>(content_)) {
        background->setGradient(KTGradient::gradientWithStartingColor(Qt::black, QColor::fromRgbF(0.6f, 0.6f, 0.6f, 1.0f)));
        background->setGradientAngle(-90);
        const QIcon icon = QApplication::windowIcon();
        if (!icon.isNull()) {
            const int side = static_cast<int>(iconSize_);
            QImage image = icon.pixmap(QSize(side, side), 1.0).toImage().scaled(side, side, Qt::KeepAspectRatio,
                                                                               Qt::SmoothTransformation);
            image.setDevicePixelRatio(1.0); // 192 points, whatever the screen
            background->setIcon(image);
        }
        background->setSpacing(spacing_);
    }
    layout();
    return true;
}

void KTAboutController::layout()
{
    if (!window_)
        return;
    auto bundle = aboutBundle();
    const std::string name = program_invocation_short_name;
    const std::string shortVersion = infoString(bundle.get(), "CFBundleShortVersionString");
    const std::string build = infoString(bundle.get(), "CFBundleVersion");
    const std::string version = NSString::stringByFillingPlaceholders(
        ns::localized(shows64Bit_ ? "version %@ (%@) / 64-bit" : "version %@ (%@)"), {shortVersion, build});
    const std::string copyright = infoString(bundle.get(), "NSHumanReadableCopyright");
    const std::string rights = ns::localized("All rights reserved.");

    text_ = name + "\n" + version + "\n\n" + copyright + "\n" + rights;
    QString html = span(name, 24, true) + "<br>" + span(version, 14) + "<br><br>" + span(copyright, 11) + "<br>" +
                   span(rights, 11);
    if (ancillary_ && !ancillary_->empty()) {
        text_ += "\n\n";
        html += "<br><br>";
        const bool several = ancillary_->size() >= 2;
        for (const auto& line : *ancillary_) {
            text_ += line;
            html += span(line, 11);
            if (several) {
                text_ += "\n";
                html += "<br>";
            }
        }
    }
    info_->setText(QString("<div style=\"color:%1\">%2</div>").arg(textColor_.name(QColor::HexArgb), html));
    QPalette palette = info_->palette();
    palette.setColor(QPalette::WindowText, textColor_);
    info_->setPalette(palette);
    info_->adjustSize();

    const int textWidth = info_->width();
    const int textHeight = info_->height();
    const int before = content_->height();
    info_->move(static_cast<int>(2 * spacing_ + iconSize_), static_cast<int>(std::floor((before - textHeight) / 2.0)));
    content_->resize(static_cast<int>(3 * spacing_ + iconSize_) + textWidth, static_cast<int>(iconSize_ + 2 * spacing_));
    window_->setFixedSize(content_->size());
    content_->update();
    didLayout();
    if (!hasBeenVisible_) {
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame = window_->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            window_->move(frame.topLeft());
        }
    }
}

void KTAboutController::setIcon(const QImage& icon)
{
    if (auto* background = dynamic_cast<KTAboutBackgroundView*>(content_)) {
        QImage image = icon.scaled(static_cast<int>(iconSize_), static_cast<int>(iconSize_), Qt::IgnoreAspectRatio,
                                   Qt::SmoothTransformation);
        image.setDevicePixelRatio(1.0);
        background->setIcon(image);
        background->update();
    }
}

void KTAboutController::setGradient(const KTGradient& gradient, double angle)
{
    if (auto* background = dynamic_cast<KTAboutBackgroundView*>(content_)) {
        background->setGradient(gradient);
        if (angle != 0)
            background->setGradientAngle(angle);
        background->update();
    }
}

void KTAboutController::setBackgroundColor(const QColor& color)
{
    if (auto* background = dynamic_cast<KTAboutBackgroundView*>(content_)) {
        background->setBackgroundColor(color);
        background->update();
    }
}

void KTAboutController::setAncillaryInfoList(std::optional<std::vector<std::string>> lines)
{
    if (lines && !lines->empty() && !selectable_) {
        // Links in the lines can then be followed; never switched back.
        selectable_ = true;
        info_->setTextInteractionFlags(Qt::TextBrowserInteraction);
        info_->setOpenExternalLinks(true);
    }
    ancillary_ = std::move(lines);
    layout();
}

void KTAboutController::setAncillaryInfo(std::optional<std::string> line)
{
    setAncillaryInfoList(line ? std::optional<std::vector<std::string>>({*line}) : std::nullopt);
}

void KTAboutController::setTextColor(const QColor& color)
{
    textColor_ = color;
    layout();
}

void KTAboutController::setShows64Bit(bool shows)
{
    shows64Bit_ = shows;
    layout();
}

void KTAboutController::showWindow()
{
    std::weak_ptr<KTAboutController> weak = weak_from_this();
    QTimer::singleShot(0, [weak] {
        auto self = weak.lock();
        if (!self || !self->window_)
            return;
        try {
            self->window_->show();
            self->window_->raise();
            self->hasBeenVisible_ = true;
        } catch (const std::exception& e) {
            KTLogError("Exception @ %u: %s Backtrace: %s", 301u, e.what(), "");
        }
    });
}
