// VLActiveFilesViewController: the Active Files page. It lists what
// processes hold open on the page's volume, so that the user can see what
// keeps it busy: lsof's field output ("-F ptn0") is parsed here, one row per
// open file (and per open folder while "ActiveFilesShowFolders" is on), each
// named after the process that holds it. On the startup volume only the
// user's own writable files are listed. Double-clicking a row shows the
// file in the file manager.
//
//   VLActiveFilesViewController::registerPageClass();   // once, by VLRegisterToolPages
//   auto rows = VLActiveFilesViewController::parseLsofData(output, "/media/jane/Backup", false);
//
// A row maps lsof's one-letter field identifiers to their text, with "p"
// the process's display name, "n" the folder of the file ("~" for the home
// folder) and "fname" its name. Main thread only, except the parser, which
// is safe on any thread.
#pragma once

#include <QAbstractTableModel>
#include <QPointer>
#include <QTableView>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/presentation/tool_view_controller.h"
#include "platform/foundation/value.h"

class QTableView;

inline constexpr char kVLActiveFilesToolID[] = "FA063F0F-6981-4589-A784-F50275EAA2C4";
inline constexpr char kVLActiveFilesShowFoldersKey[] = "ActiveFilesShowFolders";
inline constexpr char kVLActiveFilesAutoRunKey[] = "ActiveFilesAutoRun";

class VLActiveFilesViewController : public VLToolViewController {
public:
    using Row = std::map<std::string, std::string>;

    static void registerPageClass();
    static const char* nibName() { return "VL4ActiveFiles"; }
    std::string className() const override { return "VLActiveFiles"; }
    ~VLActiveFilesViewController() override;

    void loadToolView() override;
    void progressButtonClicked(QAbstractButton* sender) override;
    void representedObjectDidChange() override;
    bool hasResetState() const override { return true; }
    void resetState() override;
    void taskWillRun(const ns::Notification& notification) override;
    void taskDidTerminate(const ns::Notification& notification) override;

    // The rows of lsof's output for the files below volume (a mount
    // point, compared by whole path components); userOnly keeps the
    // current user's files only (and on "/" only those the user may
    // write). Nothing when no row was kept. showFolders: whether open
    // folders count (nullopt: the setting).
    static std::optional<std::vector<Row>> parseLsofData(const ns::Data& data, const std::string& volume, bool userOnly,
                                                         std::optional<bool> showFolders = std::nullopt);
    // The name a process is shown under: the desktop entry's name of its
    // program, else the program's file name, else its command name, else
    // its number.
    static std::string processDisplayName(int pid);
    // The lsof program (tests put a fake one in its place).
    static void setLsofPath(std::string path);
    static std::string lsofPath();

    std::string countDescription() const;
    void resetProgressDescription();
    // Shows the row's file in the file manager; false (and why) when it
    // cannot.
    bool handleDoubleClick(int row, std::string* why = nullptr);

    const std::optional<std::vector<Row>>& rows() const { return rows_; }
    // The rows in the table's order (by process name).
    std::vector<Row> arrangedRows() const;
    QTableView* tableView() const { return table_; }
    bool onlyFilesOwnedByCurrentUser() const { return userOnly_; }
    // The last run could not read the list.
    bool readFailed() const { return readFailed_; }

protected:
    friend class VLToolViewController;
    VLActiveFilesViewController() = default;

private:
    class Model;
    void setRows(std::optional<std::vector<Row>> rows);

    QPointer<QTableView> table_;
    Model* model_ = nullptr;
    std::optional<std::vector<Row>> rows_;
    bool userOnly_ = false;
    bool readFailed_ = false;
};
