/*
 * Sends each desktop request through a std::function kept in a slot of its own, which starts out
 * holding the Qt call. The setters swap the slot's content and hand back the old function, so that
 * a test can put it back afterwards. A null replacement brings the Qt call back, so a slot is
 * never empty when it is called.
 */
#include "platform/qt/desktop_services.h"

#include <QApplication>
#include <QDesktopServices>
#include <QGuiApplication>
#include <QUrl>
#include <QWidget>

#include <utility>

namespace ns {

namespace {

URLOpener defaultOpener()
{
    return [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

Beeper defaultBeeper()
{
    return [] { QApplication::beep(); };
}

AttentionRequester defaultRequester()
{
    // The level is ignored, since QApplication::alert has only one; a null window makes no
    // request.
    return [](QWidget* window, bool) {
        if (window) QApplication::alert(window, 0);
    };
}

URLOpener& opener()
{
    // Allocated once and never deleted, so that the slot still works for calls made while static
    // objects are being destroyed.
    static auto* slot = new URLOpener(defaultOpener());
    return *slot;
}

Beeper& beeper()
{
    static auto* slot = new Beeper(defaultBeeper());
    return *slot;
}

ActiveProbe defaultProbe()
{
    return [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
}

ActiveProbe& probe()
{
    static auto* slot = new ActiveProbe(defaultProbe());
    return *slot;
}

AttentionRequester& requester()
{
    static auto* slot = new AttentionRequester(defaultRequester());
    return *slot;
}

} // namespace

bool openURL(const QUrl& url) { return opener()(url); }

URLOpener setURLOpener(URLOpener replacement)
{
    return std::exchange(opener(), replacement ? std::move(replacement) : defaultOpener());
}

void beep() { beeper()(); }

Beeper setBeeper(Beeper replacement)
{
    return std::exchange(beeper(), replacement ? std::move(replacement) : defaultBeeper());
}

void requestUserAttention(QWidget* window, bool critical) { requester()(window, critical); }

AttentionRequester setAttentionRequester(AttentionRequester replacement)
{
    return std::exchange(requester(), replacement ? std::move(replacement) : defaultRequester());
}

bool isApplicationActive() { return probe()(); }

ActiveProbe setApplicationActiveProbe(ActiveProbe replacement)
{
    return std::exchange(probe(), replacement ? std::move(replacement) : defaultProbe());
}

} // namespace ns
