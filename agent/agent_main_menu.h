// VLAgentMainMenu: the agent has no menu bar, but its windows answer the
// usual commands: Close, Copy, Cut, Paste and Select All, on the desktop's
// standard keys. While it lives, each window of the agent gets the five as
// shortcuts (QShortcut) when it is first shown. Close closes that window;
// the others go to the widget with the focus when it can do them (a text
// field, a text view), and do nothing otherwise.
#pragma once

#include <QObject>

#include <string>

class QShortcut;
class QWidget;

namespace vigilor {

class VLAgentMainMenu : public QObject {
public:
    VLAgentMainMenu();
    ~VLAgentMainMenu() override;

    // The command's shortcut in window ("Close", "Copy", "Cut", "Paste",
    // "Select All"); null before the window was shown.
    static QShortcut* shortcut(QWidget* window, const std::string& command);
    // Gives window the five shortcuts (once).
    static void addShortcuts(QWidget* window);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
};

} // namespace vigilor
