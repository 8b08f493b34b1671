// What a Qt program asks of the desktop beyond its own windows: opening an
// address in the user's default application, the warning beep, asking for
// the user's attention, and whether it is the active program. Each goes through a replaceable function, so
// that tests record the request instead of reaching the desktop.
//
//   ns::openURL(QUrl("https://example.org/help"));  // the user's browser
//   ns::beep();
//   ns::requestUserAttention(window, critical);
//
// Main thread only.
#pragma once

#include <functional>

class QUrl;
class QWidget;

namespace ns {

using URLOpener = std::function<bool(const QUrl& url)>;
using Beeper = std::function<void()>;
using AttentionRequester = std::function<void(QWidget* window, bool critical)>;
using ActiveProbe = std::function<bool()>;

// Opens url with the desktop's default application (QDesktopServices);
// false when nothing took it.
bool openURL(const QUrl& url);
// Replaces what openURL does (null: QDesktopServices again); answers the
// one replaced (never null).
URLOpener setURLOpener(URLOpener opener);

// The warning beep (QApplication::beep).
void beep();
Beeper setBeeper(Beeper beeper);

// Asks for the user's attention to window (QApplication::alert: the window
// manager marks it urgent until it is activated). critical tells the two
// levels apart for a requester that can show them.
void requestUserAttention(QWidget* window, bool critical);
AttentionRequester setAttentionRequester(AttentionRequester requester);

// Whether the program is the one the user works in (Qt's application
// state is active).
bool isApplicationActive();
ActiveProbe setApplicationActiveProbe(ActiveProbe probe);

} // namespace ns
