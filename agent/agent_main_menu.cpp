/*
 * Gives windows keyboard commands through one application-wide event filter. A Show event leads to
 * addShortcuts, which hangs the shortcuts on the window as named children; an activated one closes
 * the window or calls a slot of the focus widget by name. The object names also record which
 * windows are done.
 */
#include "agent/agent_main_menu.h"

#include <QApplication>
#include <QEvent>
#include <QKeySequence>
#include <QMetaObject>
#include <QShortcut>
#include <QWidget>

namespace vigilor {

namespace {

constexpr char kShortcutPrefix[] = "VLAgentMainMenu.";

// The focus widget's slot of that name, when it has one.
void sendToFocus(const char* slot)
{
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return;
    // indexOfSlot wants the full signature, such as "copy()", while invokeMethod takes the bare
    // name.
    const QByteArray signature = QByteArray(slot) + "()";
    if (focus->metaObject()->indexOfSlot(signature.constData()) < 0) return;
    QMetaObject::invokeMethod(focus, slot);
}

} // namespace

VLAgentMainMenu::VLAgentMainMenu()
{
    if (qApp) qApp->installEventFilter(this);
}

VLAgentMainMenu::~VLAgentMainMenu()
{
    if (qApp) qApp->removeEventFilter(this);
}

bool VLAgentMainMenu::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Show && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        // Qt::Popup (0x9) contains the Qt::Window bit (0x1), which every window has. Masking it
        // out leaves 0x8, which popups, tool windows and tooltips carry and plain windows and
        // dialogs do not.
        if (widget->isWindow() && !(widget->windowFlags() & Qt::Popup & ~Qt::Window)) addShortcuts(widget);
    }
    return false;
}

void VLAgentMainMenu::addShortcuts(QWidget* window)
{
    // Show arrives each time a window is shown; a second set on the same keys would make them
    // ambiguous, and neither would fire.
    if (!window || shortcut(window, "Close")) return;
    struct Command {
        const char* name;
        QKeySequence::StandardKey key;
        const char* slot; // null: closes the window
    };
    const Command commands[] = {
        {"Close", QKeySequence::Close, nullptr},       {"Copy", QKeySequence::Copy, "copy"},
        {"Cut", QKeySequence::Cut, "cut"},             {"Paste", QKeySequence::Paste, "paste"},
        {"Select All", QKeySequence::SelectAll, "selectAll"},
    };
    for (const Command& c : commands) {
        auto* shortcut = new QShortcut(QKeySequence(c.key), window);
        shortcut->setContext(Qt::WindowShortcut);
        shortcut->setObjectName(QString(kShortcutPrefix) + c.name);
        const char* slot = c.slot;
        QObject::connect(shortcut, &QShortcut::activated, window, [slot, window] {
            if (slot)
                sendToFocus(slot);
            else
                window->close();
        });
    }
}

QShortcut* VLAgentMainMenu::shortcut(QWidget* window, const std::string& command)
{
    if (!window) return nullptr;
    // Direct children only: the shortcuts of a dialog parented to this window would otherwise make
    // the window look done.
    return window->findChild<QShortcut*>(QString(kShortcutPrefix) + QString::fromStdString(command),
                                         Qt::FindDirectChildrenOnly);
}

} // namespace vigilor
