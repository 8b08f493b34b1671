// The kit's small additions to Qt's windows, controls, colours, text and
// drawing, grouped by what they extend:
//
//   NSControl::setActionHandler(button, [](QAbstractButton* b) { ... });   // a block per click
//   NSMenuItem::setActionHandler(action, [](QAction* a) { ... });
//   NSWindow::setDefaultFrameUsingBestSizeForMainScreen(window);          // ~70 % of the screen, once
//   NSWindowController::managedController(controller, window);            // deleted when the window closes
//   QColor pressed = NSColor::darkerBy(theme->backgroundColor(), 0.2);
//   QSizeF size = NSAttributedString::bestHeightForFixedWidthRect(text, font, 300);
//   NSBezierPath::strokeInside(painter, path, pen);
//
// and the boundary every handler the kit calls runs behind: an exception
// that leaves a handler is logged with KTLogError and goes no further, so
// none reaches Qt's event loop. Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainterPath>
#include <QPen>
#include <QPointF>
#include <QRect>
#include <QSizeF>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QAbstractButton;
class QAction;
class QDialog;
class QObject;
class QPainter;
class QScreen;
class QTextEdit;
class QWidget;

namespace ns {
class UserDefaults;
}

// --- the event boundary ---------------------------------------------------

// Logs an exception caught at function, line, as
// "<function>::<line> Exception: <what> Backtrace: <addresses>".
void KTLogCaughtException(const char* function, unsigned line, std::exception_ptr exception);
// The same as "Exception @ <line>: <what> Backtrace: <addresses>".
void KTLogCaughtExceptionAtLine(unsigned line, std::exception_ptr exception);

// Runs body; an exception that leaves it is logged (KTLogCaughtException)
// and swallowed. Answers whether body ran to its end.
template <class Body>
bool KTCatchingExceptions(const char* function, unsigned line, Body&& body) noexcept
{
    try {
        body();
        return true;
    } catch (...) {
        KTLogCaughtException(function, line, std::current_exception());
        return false;
    }
}

// --- controls and menu items ----------------------------------------------

namespace NSControl {
using ActionHandler = std::function<void(QAbstractButton* sender)>;
// Installs handler, called with the control at each click (a null handler
// removes it); one handler per control, replacing the one before.
void setActionHandler(QAbstractButton* control, ActionHandler handler);
ActionHandler actionHandler(const QAbstractButton* control);
// Calls the installed handler with the control, behind the event boundary.
void kt_ActionHandler(QAbstractButton* control);
} // namespace NSControl

namespace NSMenuItem {
using ActionHandler = std::function<void(QAction* sender)>;
void setActionHandler(QAction* item, ActionHandler handler);
ActionHandler actionHandler(const QAction* item);
void kt_ActionHandler(QAction* item);
} // namespace NSMenuItem

// --- windows ----------------------------------------------------------------

namespace NSWindow {
// The frame a window of frame gets on a screen whose available area is
// visible: about 70 % of it, the window's aspect kept, centred across and
// a tenth of the margin above the middle; nothing when that would not make
// the window larger in both directions (it is then only centred).
std::optional<QRect> bestFrameForWindowFrame(const QRect& frame, const QRect& visible);
// Applies that to window on screen (the primary screen when null).
void setFrameForWindow(QWidget* window, QScreen* screen);
// The same, once per frame autosave name: the marker
// "com.kestrunelabs.defaultSized.<name>" in defaults (the standard user
// defaults when null) remembers it; a window without a name gets it each
// time.
void setDefaultFrameForWindow(QWidget* window, QScreen* screen, std::shared_ptr<ns::UserDefaults> defaults = nullptr);
void setFrameUsingBestSizeForMainScreen(QWidget* window);
void setDefaultFrameUsingBestSizeForMainScreen(QWidget* window);
// The name under which the window's frame is remembered.
void setFrameAutosaveName(QWidget* window, const std::string& name);
std::string frameAutosaveName(const QWidget* window);
// The window's geometry (QWidget::saveGeometry) kept in defaults (the
// standard user defaults when null) under its frame autosave name; nothing
// for a window without a name.
void saveFrameUsingName(const QWidget* window, std::shared_ptr<ns::UserDefaults> defaults = nullptr);
// Puts the window where that geometry says (restoreGeometry, which also
// moves a window that would be off every screen back onto one); false when
// nothing usable was kept.
bool setFrameUsingName(QWidget* window, std::shared_ptr<ns::UserDefaults> defaults = nullptr);
std::string defaultSizeMarkerKey(const std::string& autosaveName);
// The window as it is drawn now; a null image for an empty one.
QImage snapshotImageForFrame(QWidget* window);
// Shows sheet over window (window-modal); handler gets the dialog's result.
void beginSheet(QWidget* window, QDialog* sheet, std::function<void(int result)> handler);
} // namespace NSWindow

namespace NSWindowController {
// Keeps controller (made by the caller, parented by no one) until window
// closes, then deletes it from the event loop; answers controller.
QObject* managedController(QObject* controller, QWidget* window);
} // namespace NSWindowController

// --- colours, images, text --------------------------------------------------

namespace NSColor {
// colour with d taken from red, green and blue (alpha kept), not clamped
// (an extended-range colour where it leaves 0…1); an invalid colour for an
// invalid one.
QColor darkerBy(const QColor& colour, double d);
QColor lighterBy(const QColor& colour, double d);
QColor copyCGColorWithCalibratedRed(double red, double green, double blue, double alpha);
} // namespace NSColor

namespace NSImage {
// The picture encoded as a file of format ("png", "jpg", …); empty when
// it cannot be.
QByteArray representationUsingType(const QImage& image, const char* format);
} // namespace NSImage

namespace NSAttributedString {
// (width, the height text needs at that width in font, rounded up to a
// whole point): line by line as QTextLayout breaks it.
QSizeF bestHeightForFixedWidthRect(const QString& text, const QFont& font, double width);
} // namespace NSAttributedString

namespace NSWorkspace {
// Whether a file manager serves the session (the session bus has an owner
// of org.freedesktop.FileManager1).
bool isWorkspaceActive();
} // namespace NSWorkspace

// --- drawing ------------------------------------------------------------------

// A text shadow: its offset (x right, y down, in points), blur radius and
// colour.
struct KTShadow {
    QPointF offset;
    double blurRadius = 0;
    QColor color;
};

namespace NSShadow {
KTShadow shadowWithOffset(QPointF offset, double blurRadius, const QColor& colour);
// Blur 0, one point down: the etched look of text on a light bar.
KTShadow etchedTextShadowWithColor(const QColor& colour);
// Draws text in rect twice: first in the shadow's colour at its offset,
// then in the painter's pen.
void drawTextWithShadow(QPainter& painter, const QRectF& rect, int flags, const QString& text, const KTShadow& shadow);
// Gives widget the shadow as a drop-shadow effect.
void applyShadow(QWidget* widget, const KTShadow& shadow);
} // namespace NSShadow

namespace NSBezierPath {
// Strokes path with pen so that the whole stroke lies inside the path:
// clipped to it (and to within, when it has a positive size), at twice the
// pen's width.
void strokeInside(QPainter& painter, const QPainterPath& path, const QPen& pen);
void strokeInsideWithinRect(QPainter& painter, const QPainterPath& path, const QPen& pen, const QRectF& within);
} // namespace NSBezierPath

namespace NSLayoutConstraint {
// Layout rules that a caller switches on and off together (Qt's layouts
// place the widgets; a rule is what to do when it starts or stops holding).
using KTLayoutConstraint = std::function<void(bool active)>;
void activateConstraints(const std::vector<KTLayoutConstraint>& constraints, QWidget* view);
void deactivateConstraints(const std::vector<KTLayoutConstraint>& constraints, QWidget* view);
} // namespace NSLayoutConstraint

namespace CAGradientLayer {
// Points gradient along the angle in unit coordinates of what it fills:
// start (0.5 + 0.5 cos a, 0.5 + 0.5 sin a), end (0.5 - 0.5 cos a,
// 0.5 - 0.5 sin a), the gradient spread over the object it paints.
void setAngle(QLinearGradient& gradient, double radians);
void setAngleInDegrees(QLinearGradient& gradient, double degrees);
} // namespace CAGradientLayer

// Control sizes and the system fonts that go with them.
enum class KTControlSize { regular = 0, small = 1, mini = 2 };
// The application font, sized for the control size (small: 11/13, mini:
// 9/13 of the regular size).
QFont KTSystemFontOfControlSize(KTControlSize size);
QFont KTBoldSystemFontOfControlSize(KTControlSize size);

// A read-only, selectable plain-text view that scrolls vertically (its
// bar shown only when needed), without frame or background.
QTextEdit* KTScrollableTextView(const QRect& frame, QWidget* parent = nullptr);

// The pixels per point of widget (its device pixel ratio).
double KTContentsScale(const QWidget* widget);
