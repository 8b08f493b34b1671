/*
 * Adds behaviour to Qt objects through free functions that keep their state on the objects
 * themselves: action handlers and close watches are child QObjects, and a window's autosave name
 * is a dynamic property. A click goes from the Qt signal to kt_ActionHandler, which looks up the
 * handler and runs it behind the exception boundary. Window sizing separates the pure calculation
 * from its application to a widget, with a marker in the user defaults for the once-only variant.
 * The autosave name has to be set before a frame is saved or restored, since it is the key for
 * both. The remaining helpers keep no state between calls.
 */
#include "uikit/extensions.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QBuffer>
#include <QDialog>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QTextEdit>
#include <QTextLayout>
#include <QWidget>

#include <cmath>
#include <cstdint>
#include <string>

#include "base/foundation_extensions.h"
#include "base/utilities.h"
#include "platform/foundation/user_defaults.h"
#include "platform/workspace/file_manager.h"

// --- the event boundary -------------------------------------------------------

namespace {

// An exception_ptr can't be inspected directly, so it is rethrown here and sorted by the catch
// clauses. A null pointer skips the throw and falls through to the last return.
std::string exceptionText(std::exception_ptr exception)
{
    try {
        if (exception) std::rethrow_exception(exception);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown exception";
    }
    return "no exception";
}

std::string backtraceText()
{
    // Two addresses a and b give "(a, b)"; an empty list gives "()".
    std::string text = "(";
    bool first = true;
    for (const auto& address :
         NSException::kt_formattedCallStackReturnAddresses(KT::call_stack_return_addresses())) {
        text += (first ? "" : ", ") + address;
        first = false;
    }
    return text + ")";
}

} // namespace

void KTLogCaughtException(const char* function, unsigned line, std::exception_ptr exception)
{
    // A null function name becomes an empty string because %s must not receive a null pointer. The
    // temporary strings live until the call ends, so their c_str() pointers stay valid throughout
    // it.
    KTLogError("%s::%u Exception: %s Backtrace: %s", function ? function : "", line, exceptionText(exception).c_str(),
               backtraceText().c_str());
}

void KTLogCaughtExceptionAtLine(unsigned line, std::exception_ptr exception)
{
    KTLogError("Exception @ %u: %s Backtrace: %s", line, exceptionText(exception).c_str(), backtraceText().c_str());
}

// --- action handlers ------------------------------------------------------------

namespace {

constexpr char kActionHandlerName[] = "kKTActionHandlerBlock_";

// The handler and its connection, a child of the control it serves.
template <class Sender>
class ActionHandlerHolder : public QObject {
public:
    std::function<void(Sender*)> handler;
    QMetaObject::Connection connection;
};

// Looks at direct children only. The name is a quick filter and the cast then confirms the sender
// type; it is a dynamic_cast because the holder has no Q_OBJECT, which qobject_cast needs.
template <class Sender>
ActionHandlerHolder<Sender>* holderOf(const QObject* control)
{
    for (QObject* child : control->children()) {
        if (child->objectName() != QLatin1String(kActionHandlerName)) continue;
        if (auto* holder = dynamic_cast<ActionHandlerHolder<Sender>*>(child)) return holder;
    }
    return nullptr;
}

template <class Sender, class Signal>
void installHandler(Sender* control, std::function<void(Sender*)> handler, Signal signal)
{
    if (!control) return;
    auto* holder = holderOf<Sender>(control);
    if (!handler) {
        // The holder is the context object of the connection, so deleting it disconnects the
        // signal as well. Deleting null, when no handler was installed, does nothing.
        delete holder;
        return;
    }
    // An existing holder is reused, so the signal stays connected once and a replaced handler
    // doesn't lead to two calls per click.
    if (!holder) {
        holder = new ActionHandlerHolder<Sender>;
        holder->setObjectName(QLatin1String(kActionHandlerName));
        holder->setParent(control);
        QPointer<Sender> guarded(control);
        // The lambda captures the control, not the handler. Each signal therefore finds whichever
        // handler is installed at that moment.
        holder->connection = QObject::connect(control, signal, holder, [guarded] {
            if (!guarded) return;
            if constexpr (std::is_same_v<Sender, QAction>)
                NSMenuItem::kt_ActionHandler(guarded);
            else
                NSControl::kt_ActionHandler(guarded);
        });
    }
    holder->handler = std::move(handler);
}

} // namespace

namespace NSControl {
void setActionHandler(QAbstractButton* control, ActionHandler handler)
{
    // clicked comes from the mouse, the keyboard and click(), but not from setChecked(), so
    // changing the state in code doesn't run the handler.
    installHandler<QAbstractButton>(control, std::move(handler), &QAbstractButton::clicked);
}

ActionHandler actionHandler(const QAbstractButton* control)
{
    const auto* holder = control ? holderOf<QAbstractButton>(control) : nullptr;
    return holder ? holder->handler : ActionHandler();
}

void kt_ActionHandler(QAbstractButton* control)
{
    // Works on a copy, so a handler may replace or remove itself while running without destroying
    // the function being executed.
    const ActionHandler handler = actionHandler(control);
    if (handler) KTCatchingExceptions("-[NSControl(KTExtensions) kt_ActionHandler:]", __LINE__, [&] { handler(control); });
}
} // namespace NSControl

namespace NSMenuItem {
void setActionHandler(QAction* item, ActionHandler handler)
{
    // triggered also fires for the action's keyboard shortcut, so the handler covers more than
    // picks from a menu.
    installHandler<QAction>(item, std::move(handler), &QAction::triggered);
}

ActionHandler actionHandler(const QAction* item)
{
    const auto* holder = item ? holderOf<QAction>(item) : nullptr;
    return holder ? holder->handler : ActionHandler();
}

void kt_ActionHandler(QAction* item)
{
    const ActionHandler handler = actionHandler(item);
    if (handler) KTCatchingExceptions("-[NSMenuItem(KTExtensions) kt_ActionHandler:]", __LINE__, [&] { handler(item); });
}
} // namespace NSMenuItem

// --- windows --------------------------------------------------------------------

namespace NSWindow {

// Only the size of frame matters; the position comes from visible. For a 600 x 400 window on a
// 1920 x 1080 area at the origin, the margins are 576 and 324, leaving 1344 x 756. The aspect of
// 1.5 cuts the width to 1134. x is 393, fromBottom is 32 + 162 = 194 and y is 1080 - 194 - 756 =
// 130, which is 32 above the centred position.
std::optional<QRect> bestFrameForWindowFrame(const QRect& frame, const QRect& visible)
{
    const double fw = frame.width(), fh = frame.height();
    // Turns away empty frames before the aspect division below.
    if (fw <= 0 || fh <= 0) return std::nullopt;
    const bool landscape = fw > fh;
    const double aspect = landscape ? fw / fh : fh / fw;
    const double mw = std::floor(0.3 * visible.width()), mh = std::floor(0.3 * visible.height());
    double sw = visible.width() - mw, sh = visible.height() - mh;
    if (landscape && sw > sh * aspect) sw = std::floor(sh * aspect);
    if (!landscape && sh > sw * aspect) sh = std::floor(sw * aspect);
    if (!(sh > fh && sw > fw)) return std::nullopt;
    // Measured up from the bottom of the area: a tenth of the margin above
    // centred. Qt counts down from the top, so the same place is found
    // from the area's bottom edge.
    const double x = visible.x() + std::floor((visible.width() - sw) / 2);
    const double fromBottom = std::floor(mh * 0.1) + std::floor((visible.height() - sh) / 2);
    const double y = visible.y() + visible.height() - fromBottom - sh;
    return QRect(static_cast<int>(x), static_cast<int>(y), static_cast<int>(sw), static_cast<int>(sh));
}

void setFrameForWindow(QWidget* window, QScreen* screen)
{
    if (!window) return;
    if (!screen) screen = QGuiApplication::primaryScreen();
    // With no screen at all the area is empty, so bestFrameForWindowFrame answers nothing and only
    // the move at the end takes place.
    const QRect visible = screen ? screen->availableGeometry() : QRect();
    if (const auto best = bestFrameForWindowFrame(QRect(window->pos(), window->size()), visible)) {
        window->setGeometry(*best);
        if (window->isVisible()) window->update();
        return;
    }
    // The window keeps its size here; only its position changes.
    QRect centred(QPoint(0, 0), window->size());
    centred.moveCenter(visible.center());
    window->move(centred.topLeft());
}

std::string defaultSizeMarkerKey(const std::string& autosaveName) { return "com.kestrunelabs.defaultSized." + autosaveName; }

void setFrameAutosaveName(QWidget* window, const std::string& name)
{
    if (window) window->setProperty("kt.frameAutosaveName", QString::fromStdString(name));
}

std::string frameAutosaveName(const QWidget* window)
{
    // An unset property reads as an empty string, as does a null window. Callers take the empty
    // name to mean that there is nothing to remember.
    return window ? window->property("kt.frameAutosaveName").toString().toStdString() : std::string();
}

void saveFrameUsingName(const QWidget* window, std::shared_ptr<ns::UserDefaults> defaults)
{
    const std::string name = frameAutosaveName(window);
    // Also covers a null window, whose name is empty, before window is dereferenced below.
    if (name.empty()) return;
    if (!defaults) defaults = ns::UserDefaults::standardUserDefaults();
    const QByteArray geometry = window->saveGeometry();
    defaults->setObject(name, ns::Data(geometry.constData(), static_cast<std::size_t>(geometry.size())));
}

bool setFrameUsingName(QWidget* window, std::shared_ptr<ns::UserDefaults> defaults)
{
    const std::string name = frameAutosaveName(window);
    if (name.empty()) return false;
    if (!defaults) defaults = ns::UserDefaults::standardUserDefaults();
    const auto geometry = defaults->dataForKey(name);
    if (!geometry || geometry->empty()) return false;
    // restoreGeometry checks the format of the bytes and returns false for data it doesn't
    // recognise, and that answer goes straight to the caller.
    return window->restoreGeometry(
        QByteArray(reinterpret_cast<const char*>(geometry->bytes()), static_cast<qsizetype>(geometry->length())));
}

void setDefaultFrameForWindow(QWidget* window, QScreen* screen, std::shared_ptr<ns::UserDefaults> defaults)
{
    if (!window) return;
    const std::string name = frameAutosaveName(window);
    if (!name.empty()) {
        if (!defaults) defaults = ns::UserDefaults::standardUserDefaults();
        const std::string key = defaultSizeMarkerKey(name);
        if (!defaults->objectForKey(key).isNull()) return;
        // The marker has its own key, apart from the saved geometry. It is set even if the window
        // ends up merely centred, so later calls under this name leave the window as the user
        // arranged it.
        defaults->setObject(key, true);
    }
    setFrameForWindow(window, screen);
}

void setFrameUsingBestSizeForMainScreen(QWidget* window) { setFrameForWindow(window, QGuiApplication::primaryScreen()); }

void setDefaultFrameUsingBestSizeForMainScreen(QWidget* window)
{
    setDefaultFrameForWindow(window, QGuiApplication::primaryScreen());
}

QImage snapshotImageForFrame(QWidget* window)
{
    if (!window || window->size().isEmpty()) return {};
    // grab renders the widget and its children itself instead of copying the screen, so the window
    // may be hidden or covered.
    return window->grab().toImage();
}

void beginSheet(QWidget* window, QDialog* sheet, std::function<void(int)> handler)
{
    if (!sheet) return;
    // setParent replaces the window flags, so the existing ones are passed along with Qt::Sheet.
    // It also hides the widget, which is why this comes before open().
    if (window && sheet->parentWidget() != window) sheet->setParent(window, sheet->windowFlags() | Qt::Sheet);
    sheet->setWindowModality(Qt::WindowModal);
    // finished is emitted for accepted and rejected dialogs alike; the handler tells them apart by
    // the result.
    QObject::connect(sheet, &QDialog::finished, sheet, [handler](int result) {
        if (handler) KTCatchingExceptions("-[NSWindow(KTExtensions) beginSheet:withCompletionHandler:]", __LINE__,
                                          [&] { handler(result); });
    });
    // Returns at once without waiting for the user, so the connection above has to be in place
    // first.
    sheet->open();
}

} // namespace NSWindow

namespace {

// Deletes its controller once the window it watches has closed.
class ManagedControllerWatch : public QObject {
public:
    // The window owns the watch as its child, so the watch can't outlive the window. The
    // controller is only observed: if something else deletes it first, the pointer turns null.
    ManagedControllerWatch(QObject* controller, QWidget* window) : controller_(controller)
    {
        setParent(window);
        window->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Close && event->isAccepted()) {
            QPointer<QObject> controller = controller_;
            QPointer<ManagedControllerWatch> self(this);
            // Deletion waits for the event loop because this filter is still running inside the
            // window's event delivery. By then the window may have taken the watch with it, or an
            // earlier close may have deleted both; the QPointers are null in that case and the
            // deletes do nothing.
            QMetaObject::invokeMethod(QCoreApplication::instance(), [controller, self] {
                try {
                    delete controller.data();
                    delete self.data();
                } catch (...) {
                    KTLogCaughtExceptionAtLine(__LINE__, std::current_exception());
                }
            }, Qt::QueuedConnection);
        }
        // Lets the event carry on to the window, as this class only listens.
        return false;
    }

private:
    QPointer<QObject> controller_;
};

} // namespace

namespace NSWindowController {
QObject* managedController(QObject* controller, QWidget* window)
{
    // The watch passes to the window in its constructor, so the pointer needn't be kept. If either
    // argument is null, nothing is watched.
    if (controller && window) new ManagedControllerWatch(controller, window);
    return controller;
}
} // namespace NSWindowController

// --- colours, images, text ---------------------------------------------------

namespace NSColor {
QColor darkerBy(const QColor& colour, double d)
{
    if (!colour.isValid()) return {};
    // Converting first makes the subtraction work on red, green and blue even for a colour given
    // as HSV or CMYK. With d = 0.2 a channel of 0.5 becomes 0.3 and one of 0.1 becomes -0.1.
    const QColor rgb = colour.toRgb();
    return QColor::fromRgbF(static_cast<float>(rgb.redF() - d), static_cast<float>(rgb.greenF() - d),
                            static_cast<float>(rgb.blueF() - d), rgb.alphaF());
}

QColor lighterBy(const QColor& colour, double d) { return darkerBy(colour, -d); }

QColor copyCGColorWithCalibratedRed(double red, double green, double blue, double alpha)
{
    return QColor::fromRgbF(static_cast<float>(red), static_cast<float>(green), static_cast<float>(blue),
                            static_cast<float>(alpha));
}
} // namespace NSColor

namespace NSImage {
QByteArray representationUsingType(const QImage& image, const char* format)
{
    QByteArray bytes;
    KTCatchingExceptions("-[NSImage(KTExtensions) representationUsingType:]", __LINE__, [&] {
        if (image.isNull()) return;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        // A failed save may already have written part of the file into the buffer, so it is
        // dropped to keep the promise of an empty result.
        if (!image.save(&buffer, format)) bytes.clear();
    });
    return bytes;
}
} // namespace NSImage

namespace NSAttributedString {
QSizeF bestHeightForFixedWidthRect(const QString& text, const QFont& font, double width)
{
    QString laidOut = text;
    // QTextLayout handles a single paragraph and doesn't break at a newline character. A line
    // separator does force a break.
    laidOut.replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laidOut, font);
    QTextOption option;
    // Breaks between words where possible and inside a word that is wider than the line.
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    double total = 0;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        // The width has to be set before the metrics are read, because that is what decides how
        // much text the line takes. Lines aren't positioned, since only their heights are summed.
        line.setLineWidth(width);
        total += line.ascent() + line.descent() + line.leading();
    }
    layout.endLayout();
    return {width, std::ceil(total)};
}
} // namespace NSAttributedString

namespace NSWorkspace {
bool isWorkspaceActive() { return workspace::file_manager_running(); }
} // namespace NSWorkspace

// --- drawing --------------------------------------------------------------------

namespace NSShadow {
KTShadow shadowWithOffset(QPointF offset, double blurRadius, const QColor& colour)
{
    return KTShadow{offset, blurRadius, colour};
}

KTShadow etchedTextShadowWithColor(const QColor& colour) { return KTShadow{QPointF(0, 1), 0, colour}; }

void drawTextWithShadow(QPainter& painter, const QRectF& rect, int flags, const QString& text, const KTShadow& shadow)
{
    // A default KTShadow has an invalid colour, which leaves just the plain text. The shadow goes
    // first so that the text covers it. The blur radius plays no part here; applyShadow uses it.
    if (shadow.color.isValid()) {
        const QPen pen = painter.pen();
        painter.setPen(shadow.color);
        painter.drawText(rect.translated(shadow.offset), flags, text);
        painter.setPen(pen);
    }
    painter.drawText(rect, flags, text);
}

void applyShadow(QWidget* widget, const KTShadow& shadow)
{
    if (!widget) return;
    auto* effect = new QGraphicsDropShadowEffect(widget);
    effect->setOffset(shadow.offset);
    effect->setBlurRadius(shadow.blurRadius);
    effect->setColor(shadow.color);
    // The widget takes ownership of the effect and deletes any earlier one, so repeated calls
    // replace the shadow instead of stacking it.
    widget->setGraphicsEffect(effect);
}
} // namespace NSShadow

namespace NSBezierPath {
// A stroke is centred on its path, so half of it falls outside and is clipped away. Doubling makes
// up for that: a pen of 2 is drawn at 4 and leaves 2 inside. A width of 0 counts as 1.
// Intersecting keeps any clip the caller has set, and restore() brings it back.
void strokeInsideWithinRect(QPainter& painter, const QPainterPath& path, const QPen& pen, const QRectF& within)
{
    painter.save();
    QPen doubled = pen;
    doubled.setWidthF((pen.widthF() > 0 ? pen.widthF() : 1.0) * 2);
    painter.setClipPath(path, Qt::IntersectClip);
    if (within.width() > 0 && within.height() > 0) painter.setClipRect(within, Qt::IntersectClip);
    painter.strokePath(path, doubled);
    painter.restore();
}

void strokeInside(QPainter& painter, const QPainterPath& path, const QPen& pen)
{
    // The empty rectangle switches off the second clip.
    strokeInsideWithinRect(painter, path, pen, QRectF());
}
} // namespace NSBezierPath

namespace NSLayoutConstraint {
void activateConstraints(const std::vector<KTLayoutConstraint>& constraints, QWidget*)
{
    // Rules run in list order. Empty ones are skipped because calling an empty std::function
    // throws.
    for (const auto& c : constraints)
        if (c) c(true);
}

void deactivateConstraints(const std::vector<KTLayoutConstraint>& constraints, QWidget*)
{
    for (const auto& c : constraints)
        if (c) c(false);
}
} // namespace NSLayoutConstraint

namespace CAGradientLayer {
void setAngle(QLinearGradient& gradient, double radians)
{
    // Without object mode these 0 to 1 coordinates would be read in painter units, squeezing the
    // gradient into a single point. Angle 0 starts at (1, 0.5) and ends at (0, 0.5), running right
    // to left; a quarter turn runs from bottom to top, as y grows downwards.
    gradient.setCoordinateMode(QGradient::ObjectMode);
    gradient.setStart(0.5 + 0.5 * std::cos(radians), 0.5 + 0.5 * std::sin(radians));
    gradient.setFinalStop(0.5 - 0.5 * std::cos(radians), 0.5 - 0.5 * std::sin(radians));
}

void setAngleInDegrees(QLinearGradient& gradient, double degrees) { setAngle(gradient, degrees * 0.017453292519943295); }
} // namespace CAGradientLayer

QFont KTSystemFontOfControlSize(KTControlSize size)
{
    // QApplication::font() is asked only when a QApplication exists; a core or GUI application, or
    // none, gets the default QFont.
    QFont font = qobject_cast<QApplication*>(QCoreApplication::instance()) ? QApplication::font() : QFont();
    // pointSizeF is -1 for a font sized in pixels, so 10 stands in as the base. A regular size of
    // 13 gives 11 for small and 9 for mini.
    const double regular = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    switch (size) {
    case KTControlSize::small:
        font.setPointSizeF(regular * 11.0 / 13.0);
        break;
    case KTControlSize::mini:
        font.setPointSizeF(regular * 9.0 / 13.0);
        break;
    case KTControlSize::regular:
        break;
    }
    return font;
}

QFont KTBoldSystemFontOfControlSize(KTControlSize size)
{
    QFont font = KTSystemFontOfControlSize(size);
    font.setBold(true);
    return font;
}

QTextEdit* KTScrollableTextView(const QRect& frame, QWidget* parent)
{
    auto* view = new QTextEdit(parent);
    view->setGeometry(frame);
    view->setReadOnly(true);
    view->setAcceptRichText(false);
    // Comes after setReadOnly, which sets interaction flags of its own and would otherwise
    // overwrite the keyboard selection allowed here.
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    view->setLineWrapMode(QTextEdit::WidgetWidth);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setFrameShape(QFrame::NoFrame);
    // The viewport paints the text area, so its fill is turned off to let the parent show through.
    view->viewport()->setAutoFillBackground(false);
    return view;
}

// Without a widget, one pixel per point is assumed.
double KTContentsScale(const QWidget* widget) { return widget ? widget->devicePixelRatioF() : 1.0; }
