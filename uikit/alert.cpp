#include "uikit/alert.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMessageBox>
#include <QScreen>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "platform/foundation/bundle.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/alert_accessories.h"
#include "platform/qt/desktop_services.h"
#include "uikit/extensions.h"
#include "uikit/image_manager.h"
#include "uikit/theme.h"

namespace {

std::vector<QPointer<QWidget>>& openAlerts()
{
    static auto* list = new std::vector<QPointer<QWidget>>; // newest first; never destroyed
    return *list;
}

// Alerts on the screen, kept until answered (their windows hold the
// handlers that hold them).
std::vector<std::shared_ptr<ns::Alert>>& livingAlerts()
{
    static auto* list = new std::vector<std::shared_ptr<ns::Alert>>;
    return *list;
}

int cascadeOffset(const QWidget* window)
{
    const int frame = window->frameGeometry().height() - window->geometry().height();
    if (frame > 0) return frame;
    return window->style()->pixelMetric(QStyle::PM_TitleBarHeight, nullptr, window);
}

void centreOnScreen(QWidget* window)
{
    QScreen* screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen) return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

// An agent or a program without windows of its own comes forward itself.
bool activatesItself()
{
    const auto bundle = VLImageManager::resourceBundle();
    if (!bundle) return false;
    return bundle->objectForInfoDictionaryKey("LSUIElement").boolValue(false) ||
           bundle->objectForInfoDictionaryKey("LSBackgroundOnly").boolValue(false);
}

} // namespace

std::shared_ptr<KTAlert> KTAlert::create() { return std::make_shared<KTAlert>(); }

QSize KTAlert::webViewSizeForWindow(const QSize& window, double preferredWidth)
{
    const int w0 = window.width(), h0 = window.height();
    int width = w0 > 20 ? w0 - 20 : 20;
    const int h1 = h0 < 800 ? 800 - h0 : h0;
    // A window already near 800 points high leaves no room below 20.
    const int height = std::max(std::min(h1 - 20, 350), 20);
    if (preferredWidth > w0) width = static_cast<int>(std::min(preferredWidth, 800.0));
    return {width, height};
}

void KTAlert::prepareForAlert(const std::shared_ptr<ns::Alert>& alert)
{
    if (!url_.empty())
        prepareWebViewForAlert(alert);
    else
        prepareTextForAlert(alert);
}

void KTAlert::prepareTextForAlert(const std::shared_ptr<ns::Alert>& alert)
{
    if (!alert || secondaryText_.empty()) return;
    alert->layout();
    const int w0 = alert->window()->width();
    const int width = w0 > 20 ? w0 - 20 : 20;
    const QFont font = KTSystemFontOfControlSize(KTControlSize::small);
    auto* view = new ns::AlertTextAccessory(secondaryText_);
    view->document()->setDocumentMargin(0);
    view->setFont(font);
    view->document()->setDefaultFont(font);
    view->setUsesSecondaryTextColour(true);
    const QSizeF size =
        NSAttributedString::bestHeightForFixedWidthRect(QString::fromStdString(secondaryText_), font, width);
    // The view's own layout may break a line sooner than the measure:
    // the taller of the two, so that nothing needs scrolling.
    view->document()->setTextWidth(width);
    const int height = static_cast<int>(std::ceil(std::max(size.height(), view->document()->size().height())));
    view->setFixedSize(width, height);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    alert->setAccessoryView(view);
}

void KTAlert::prepareWebViewForAlert(const std::shared_ptr<ns::Alert>& alert)
{
    if (!alert || url_.empty()) return;
    alert->layout();
    const QSize size = webViewSizeForWindow(alert->window()->size(), preferredWidth_);
    auto* view = new ns::AlertWebPageView;
    view->setFixedSize(size);
    view->setAllowsMailto(allowsMailto_);
    std::weak_ptr<ns::Alert> weak = alert;
    view->setLinkClickHandler([weak](const QUrl& url) {
        ns::openURL(url);
        const auto shown = weak.lock();
        ns::NotificationCenter::defaultCenter().post(
            KTAlertURLClickNotificationName, shown,
            ns::Dict{{KTAlertURLKey, ns::Value(url.toString().toStdString())}});
    });
    alert->setAccessoryView(view);
    alert->layout();
    view->load(url_);
}

void KTAlert::beginAlert(const std::shared_ptr<ns::Alert>& alert, CompletionHandler handler)
{
    if (!alert) return;
    QMessageBox* window = alert->window();
    if (window->isVisible()) {
        window->raise();
        window->activateWindow();
        return;
    }
    prepareForAlert(alert);
    alert->layout();
    const bool active = ns::isApplicationActive();
    QPointer<QWidget> shown = window;
    livingAlerts().push_back(alert);
    alert->beginFloating([shown, alert, handler](long response) {
        auto& list = openAlerts();
        const auto at = std::find(list.begin(), list.end(), shown);
        if (at != list.end()) list.erase(at);
        // Let go of the alert once its window has finished with the click.
        QTimer::singleShot(0, [alert] {
            auto& living = livingAlerts();
            const auto it = std::find(living.begin(), living.end(), alert);
            if (it != living.end()) living.erase(it);
        });
        if (handler)
            KTCatchingExceptions("-[KTAlert beginAlert:completionHandler:]", __LINE__, [&] { handler(response); });
    });
    if (!window->isVisible()) return; // a presenter that answered at once
    centreOnScreen(window);
    window->raise();
    window->activateWindow();
    if (!active) {
        if (activatesItself()) {
            window->raise();
            window->activateWindow();
        } else {
            ns::requestUserAttention(window, alert->alertStyle() == ns::AlertStyle::Critical);
        }
    }
    openAlerts().insert(openAlerts().begin(), QPointer<QWidget>(window));
    QTimer::singleShot(0, [] { cascadeOpenAlerts(); });
}

long KTAlert::runModalAlert(const std::shared_ptr<ns::Alert>& alert)
{
    if (!alert) return ns::kModalResponseCancel;
    prepareForAlert(alert);
    return alert->runModal();
}

std::vector<QWidget*> KTAlert::openAlertWindows()
{
    std::vector<QWidget*> windows;
    for (const auto& w : openAlerts())
        if (w) windows.push_back(w);
    return windows;
}

void KTAlert::cascadeOpenAlerts()
{
    try {
        const auto windows = openAlertWindows();
        if (windows.size() < 2) return;
        QPoint next = windows[0]->frameGeometry().topLeft();
        next += QPoint(cascadeOffset(windows[0]), cascadeOffset(windows[0]));
        for (std::size_t i = 1; i < windows.size(); ++i) {
            windows[i]->move(next);
            next += QPoint(cascadeOffset(windows[i]), cascadeOffset(windows[i]));
        }
    } catch (...) {
        KTLogCaughtExceptionAtLine(__LINE__, std::current_exception());
    }
}

void KTAlertBeginWithSecondaryText(const std::shared_ptr<ns::Alert>& alert, const std::optional<std::string>& text,
                                   KTAlert::CompletionHandler handler)
{
    auto presenter = KTAlert::create();
    if (text) presenter->setSecondaryText(*text);
    presenter->beginAlert(alert, std::move(handler));
}

void KTAlertBeginWithSecondaryURL(const std::shared_ptr<ns::Alert>& alert, const std::string& url,
                                  double preferredWidth, KTAlert::CompletionHandler handler)
{
    auto presenter = KTAlert::create();
    presenter->setSecondaryInformationURL(url);
    presenter->setPreferredWidth(preferredWidth);
    presenter->beginAlert(alert, std::move(handler));
}

void KTAlertBeginSheetForWindow(const std::shared_ptr<ns::Alert>& alert, QWidget* window,
                                KTAlert::CompletionHandler handler)
{
    if (alert) alert->beginSheetModalForWindow(window, std::move(handler));
}
