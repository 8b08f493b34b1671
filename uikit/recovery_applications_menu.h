// KTRecoveryDiskApplicationsMenu: a menu of the applications installed on
// the machine, which the main program adds to its application menu on a
// limited system so that other programs can be started from there.
//
//   QMenu* menu = KTRecoveryDiskApplicationsMenu::applicationsMenu(menuBar);
//   if (!menu->isEmpty()) appMenu->addMenu(menu);
//
// The applications are the desktop entries (Type=Application) in the
// "applications" folders of $XDG_DATA_HOME and $XDG_DATA_DIRS, the user's
// first; an entry's id is its path below that folder with "/" as "-", and
// the first entry of an id wins. Entries with NoDisplay or Hidden, those
// that OnlyShowIn or NotShowIn keep from the desktops in
// $XDG_CURRENT_DESKTOP, those whose TryExec is missing, and the running
// program's own id are left out. They are grouped in submenus by their
// main category (those without one stand at the top), sorted by name in
// the user's locale without regard to case. Choosing one starts its Exec
// line, field codes taken out, as an argument vector (never through a
// shell); an entry whose Exec cannot be split is left out and logged.
#pragma once

#include <optional>
#include <string>
#include <vector>

class QMenu;
class QWidget;

struct KTDesktopApplication {
    std::string id;           // "org.example.Viewer.desktop"
    std::string name;         // Name, in the user's language
    std::string path;         // the desktop entry's file
    std::string mainCategory; // "Graphics", … ("" when none)
    std::vector<std::string> arguments; // the program and its arguments
    std::string workingFolder;          // Path ("" when none)
};

class KTRecoveryDiskApplicationsMenu {
public:
    // The menu ("Applications") of the machine's applications, without
    // the running program's own entry.
    static QMenu* applicationsMenu(QWidget* parent = nullptr);
    // The same from the given applications folders, leaving out ownId.
    static QMenu* applicationsMenuFromFolders(const std::vector<std::string>& folders, const std::string& ownId,
                                              QWidget* parent = nullptr);
    // The applications shown, in no particular order.
    static std::vector<KTDesktopApplication> applicationsInFolders(const std::vector<std::string>& folders,
                                                                   const std::string& ownId);
    // The application of one desktop entry (its id: the file's name), read
    // alone, as applicationsInFolders would list it from the entry's own
    // folder; nothing when it is not a regular file or is not shown.
    static std::optional<KTDesktopApplication> applicationOfEntry(const std::string& entry);
    // The desktop id of the running program: its bundle identifier and
    // ".desktop".
    static std::string ownDesktopId();

    // Exec split into its arguments as the desktop-entry rules quote them,
    // with field codes taken out (%% stands for %); nothing when it cannot
    // be split (an unclosed quote, an unknown field code, or a character a
    // shell would act on outside quotes).
    static std::optional<std::vector<std::string>> execArguments(const std::string& exec);
    // The title of a main category's submenu ("Graphics" → "Graphics",
    // "AudioVideo" → "Sound & Video", …).
    static std::string categoryTitle(const std::string& category);

    // Starts the application detached; false when it could not be started.
    static bool launch(const KTDesktopApplication& application);
};
