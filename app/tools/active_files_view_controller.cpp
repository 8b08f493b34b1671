/*
 * Lists the files that processes hold open on a medium's volume. A click on the progress button
 * queues a task that runs lsof in the background and parses its field output into rows; these go
 * back to the main queue, where they reach the table only if the page still exists and its token
 * is still valid. The page keeps three outcomes apart: no result yet, a failed read, and a result,
 * which may be empty. The table model sorts the rows, and row numbers elsewhere in the page refer
 * to that sorted order.
 */
#include "app/tools/active_files_view_controller.h"

#include <QAbstractButton>
#include <QHeaderView>
#include <QTableView>
#include <QVBoxLayout>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>

#include "app/presentation/presentation_text.h"
#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_page_support.h"
#include "base/foundation_extensions.h"
#include "base/run_tool.h"
#include "base/utilities.h"
#include "media/media.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/user_defaults.h"
#include "platform/workspace/file_manager.h"
#include "tasks/number_formatters.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"

namespace {

constexpr char kParser[] = "+[VLActiveFilesViewController parseLsofData:forVolume:userOnly:]";
constexpr char kFieldIDs[] = "acCdDfFGgiKklLmnNopPrRsStTuzZ0123456789";

// Guards the program path, which the task reads on a background queue while setLsofPath may be
// changing it.
std::mutex& lsofMutex()
{
    static std::mutex m;
    return m;
}
std::string& lsofProgram()
{
    static std::string path = "/usr/bin/lsof";
    return path;
}

// The path lies on the volume: it is the mount point or below it by whole
// components ("/media/a" holds "/media/a/x", not "/media/ab").
bool liesOnVolume(const std::string& path, const std::string& volume)
{
    // The root needs its own case: the component test below would look for a slash after "/" and
    // so turn down "/etc".
    if (volume == "/") return !path.empty() && path.front() == '/';
    std::string root = volume;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    if (path.compare(0, root.size(), root) != 0) return false;
    return path.size() == root.size() || path[root.size()] == '/';
}

// The path standardised (". " and ".." components and repeated slashes
// taken out, no link followed) with the home folder written "~".
std::string abbreviated(const std::string& path)
{
    // Normalising keeps a trailing slash, which is cut off here because the parser would otherwise
    // get an empty file name from the path.
    std::string standard = std::filesystem::path(path).lexically_normal().string();
    while (standard.size() > 1 && standard.back() == '/') standard.pop_back();
    const char* home = std::getenv("HOME");
    if (home && *home) {
        std::string h = std::filesystem::path(home).lexically_normal().string();
        while (h.size() > 1 && h.back() == '/') h.pop_back();
        // With HOME at /home/u, "/home/u/docs/a.txt" becomes "~/docs/a.txt". A home of "/" is
        // passed over, since it would put "~" in front of all absolute paths.
        if (h != "/" && liesOnVolume(standard, h)) return "~" + standard.substr(h.size());
    }
    return standard;
}

// Whether the owner check drops the file: owned by another user, or on the
// startup volume not writable by its owner.
bool droppedByOwner(const std::string& path, bool rootVolume)
{
    struct statx st {};
    // A file whose owner cannot be found out is kept, for instance one that was removed while a
    // process still has it open. Links are judged by their own owner, not by their target's.
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_UID | STATX_MODE, &st) != 0) return false;
    if (!(st.stx_mask & STATX_UID)) return false;
    if (st.stx_uid != ::getuid()) return true;
    // One's own file with mode 0444 is thus dropped on the startup volume but kept on another.
    return rootVolume && (st.stx_mask & STATX_MODE) && !(st.stx_mode & S_IWUSR);
}

// Empty when it cannot be read: a process that ends while it is looked
// at fails the read (ESRCH), which must not end the whole run.
std::string readSmallFile(const std::string& path)
{
    const auto data = ns::readFileContents(path);
    return data ? std::string(data->view()) : std::string();
}

// The names of the desktop entries by the program their Exec line runs
// (its path, and its file name), read once.
const std::map<std::string, std::string>& applicationNames()
{
    // Built at the first call and kept until the program ends, so desktop entries added later are
    // not seen.
    static const std::map<std::string, std::string> names = [] {
        std::map<std::string, std::string> out;
        for (const auto& folder : KT::detail::application_folders()) {
            std::error_code ec;
            // With the error code given, a folder that cannot be opened yields no entries instead
            // of throwing.
            for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
                if (entry.path().extension() != ".desktop") continue;
                std::ifstream in(entry.path());
                std::string line, name, exec;
                bool main = false;
                while (std::getline(in, line)) {
                    // Only the main group counts, because action groups in the same file carry
                    // Name and Exec lines of their own. A translated line such as "Name[de]=" does
                    // not match the prefix, so the untranslated name is taken.
                    if (!line.empty() && line.front() == '[') main = line == "[Desktop Entry]";
                    else if (main && name.empty() && line.rfind("Name=", 0) == 0) name = line.substr(5);
                    else if (main && exec.empty() && line.rfind("Exec=", 0) == 0) exec = line.substr(5);
                }
                if (name.empty() || exec.empty()) continue;
                // An Exec value of "foo %U" gives the program foo; the arguments after the first
                // space are not part of the key.
                std::string program = exec.substr(0, exec.find(' '));
                program.erase(std::remove(program.begin(), program.end(), '"'), program.end());
                // A bare env only starts some other program, so it would tie this entry's name to
                // a program that is not the application.
                if (program.empty() || program == "env") continue;
                // emplace keeps the first entry for a key, so an earlier folder or file wins when
                // two entries run the same program.
                out.emplace(program, name);
                out.emplace(std::filesystem::path(program).filename().string(), name);
            }
        }
        return out;
    }();
    return names;
}

} // namespace

// Shows the rows in four columns and owns their sorted copy. Rows handed to it must have a "p"
// value, because the comparison reads it with at(), which throws when the key is missing;
// parseLsofData sets it on the rows it returns.
class VLActiveFilesViewController::Model : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;
    // The keys stand in column order and have to match the titles in headerData.
    static constexpr const char* kKeys[] = {"fname", "p", "n", "t"};
    void setRows(std::vector<Row> rows)
    {
        beginResetModel();
        rows_ = std::move(rows);
        // Sorted by process name in the user's locale; being stable, the sort leaves the files of
        // one process in the order lsof gave them.
        std::stable_sort(rows_.begin(), rows_.end(), [](const Row& a, const Row& b) {
            return QString::fromStdString(a.at("p")).localeAwareCompare(QString::fromStdString(b.at("p"))) < 0;
        });
        endResetModel();
    }
    const std::vector<Row>& rows() const { return rows_; }
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(rows_.size()); }
    int columnCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : 4; }
    QVariant data(const QModelIndex& index, int role) const override
    {
        if (!index.isValid() || index.row() >= int(rows_.size()) || index.column() >= 4) return {};
        if (role != Qt::DisplayRole && role != Qt::ToolTipRole && role != Qt::AccessibleTextRole) return {};
        const auto& row = rows_[std::size_t(index.row())];
        const auto it = row.find(kKeys[index.column()]);
        return it == row.end() ? QString() : QString::fromStdString(it->second);
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override
    {
        if (orientation != Qt::Horizontal || role != Qt::DisplayRole || section < 0 || section >= 4) return {};
        static const char* titles[] = {"Name", "Process", "Location", "Type"};
        return VLLocalizedQString(titles[section]);
    }

private:
    std::vector<Row> rows_;
};

void VLActiveFilesViewController::registerPageClass()
{
    VLToolViewController::registerToolViewControllerClass(
        kVLActiveFilesToolID, [](const std::string& toolID) -> std::shared_ptr<VLToolViewController> {
            return VLToolViewController::create<VLActiveFilesViewController>(toolID);
        });
}

VLActiveFilesViewController::~VLActiveFilesViewController() = default;

void VLActiveFilesViewController::setLsofPath(std::string path)
{
    std::lock_guard lock(lsofMutex());
    lsofProgram() = std::move(path);
}

std::string VLActiveFilesViewController::lsofPath()
{
    std::lock_guard lock(lsofMutex());
    return lsofProgram();
}

void VLActiveFilesViewController::loadToolView()
{
    VLToolViewController::loadToolView();
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("activeFilesPage"));
    auto* layout = new QVBoxLayout(form);
    layout->setContentsMargins(10, 10, 10, 0);
    table_ = new QTableView(form);
    table_->setObjectName(QStringLiteral("activeFilesTable"));
    table_->setAccessibleName(VLLocalizedQString("Active items"));
    model_ = new Model(table_);
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setColumnWidth(0, 220);
    table_->setColumnWidth(1, 160);
    table_->setColumnWidth(2, 320);
    layout->addWidget(table_);
    if (!VLLimitedSystem()) {
        // The connection lives as long as the table, so it holds the page weakly and does not keep
        // it alive.
        std::weak_ptr<VLToolViewController> weak = weak_from_this();
        QObject::connect(table_, &QTableView::doubleClicked, table_, [weak](const QModelIndex& index) {
            if (auto self = std::static_pointer_cast<VLActiveFilesViewController>(weak.lock()))
                self->handleDoubleClick(index.row());
        });
    }
    setToolView(form);
}

void VLActiveFilesViewController::representedObjectDidChange()
{
    // During a run the state is left alone, so that progress and rows are not reset under it.
    if (!busy()) resetState();
    if (ns::UserDefaults::standardUserDefaults()->boolForKey(kVLActiveFilesAutoRunKey)) {
        std::weak_ptr<VLToolViewController> weak = weak_from_this();
        // The run is queued rather than started here, so the handling of the object change
        // finishes first. The page may be gone by then, hence the weak pointer.
        ns::mainQueue().async([weak] {
            if (auto self = weak.lock()) self->runTool();
        });
    }
}

// nullopt means that there is no result and an empty list that nothing was found; the table looks
// the same for both, but resetProgressDescription tells them apart. The model is missing until
// loadToolView has run, and then only rows_ is set.
void VLActiveFilesViewController::setRows(std::optional<std::vector<Row>> rows)
{
    rows_ = std::move(rows);
    if (model_) model_->setRows(rows_ ? *rows_ : std::vector<Row>{});
}

std::vector<VLActiveFilesViewController::Row> VLActiveFilesViewController::arrangedRows() const
{
    return model_ ? model_->rows() : std::vector<Row>{};
}

void VLActiveFilesViewController::resetState()
{
    setRows(std::nullopt);
    readFailed_ = false;
    resetProgressDescription();
}

// Picks the text from the state, a result first, then a failure, then the default. Callers
// therefore set rows_ and readFailed_ before they call it.
void VLActiveFilesViewController::resetProgressDescription()
{
    auto* progress = progressView();
    if (!progress) return;
    if (rows_)
        progress->setDescription(QString::fromStdString(countDescription()));
    else if (readFailed_)
        progress->setDescription(VLLocalizedQString("The list of open files could not be read."));
    else
        progress->setDescription(defaultDescription());
}

std::string VLActiveFilesViewController::countDescription() const
{
    // Counted from the model, so the number matches what the table shows. Zero and one have
    // sentences of their own because the general one uses the plural.
    const std::size_t n = arrangedRows().size();
    const auto media = mediaObject();
    const std::string volume = media ? media->volumeName() : std::string();
    const std::string button = defaultButtonTitle().toStdString();
    if (n == 0) return VLFormat(ns::localized("%@ has no active items. Click %@ to check again."), {volume, button});
    if (n == 1) return VLFormat(ns::localized("%@ has 1 active item. Click %@ to check again."), {volume, button});
    return VLFormat(ns::localized("%@ has %@ active items. Click %@ to check again."),
                    {volume, VLFormatCount(n), button});
}

void VLActiveFilesViewController::progressButtonClicked(QAbstractButton* sender)
{
    if (!busy()) {
        auto media = mediaObject();
        if (media) {
            // What the task needs from the medium and the settings is read here and copied into
            // the block, which runs on another queue and must not touch the page.
            const std::string mountPoint = media->mountPoint();
            userOnly_ = media->isRoot();
            readFailed_ = false;
            // The old rows go at once, so that they are not taken for the result of the new run if
            // it fails.
            setRows(std::nullopt);
            const bool userOnly = userOnly_;
            const bool showFolders =
                ns::UserDefaults::standardUserDefaults()->boolForKey(kVLActiveFilesShowFoldersKey, true);
            std::weak_ptr<VLToolViewController> weak = weak_from_this();
            // Taken at the start and tested when the result arrives, so a late result is thrown
            // away once the page has made the token invalid.
            const std::uint64_t token = asyncToken();
            auto task = VLBlockTask::taskWithQueue(
                &VLBackgroundQueue(), 0, [weak, token, mountPoint, userOnly, showFolders](std::optional<ns::Error>&) {
                    int status = -1;
                    // The arguments ask lsof for the process ID, type and name fields, with NUL in
                    // place of newline as field end, so a name can be read up to its NUL.
                    ns::Data out;
                    // lsof's warnings go to its error output: only the field
                    // output is parsed.
                    const bool ran = NSTask::runTaskAtPath(lsofPath(), {"-F", "ptn0"}, nullptr, &status, &out, true);
                    std::optional<std::vector<Row>> rows;
                    bool failed = true;
                    // lsof ends with 1 when it could not read some
                    // processes: what it printed still counts.
                    if (ran && (status == 0 || status == 1) && !out.empty()) {
                        // The parser gives nullopt when no row fits the volume. That is a good
                        // result here, so it is turned into an empty list and the page reports no
                        // active items.
                        rows = parseLsofData(out, mountPoint, userOnly, showFolders);
                        failed = false;
                        if (!rows) rows = std::vector<Row>{};
                    } else if (ran && status == 0) {
                        // No output with status 0 counts as nothing open, while no output with
                        // status 1 stays a failure.
                        rows = std::vector<Row>{};
                        failed = false;
                    }
                    // Rows and progress text belong to widgets, so they are changed on the main
                    // queue only.
                    ns::mainQueue().async([weak, token, rows, failed] {
                        auto self = std::static_pointer_cast<VLActiveFilesViewController>(weak.lock());
                        if (!self || !self->isAsyncTokenValid(token)) return;
                        self->readFailed_ = failed;
                        if (!failed) self->setRows(rows);
                        self->resetProgressDescription();
                    });
                });
            // Names and monitor are attached before the task is queued, because it may start as
            // soon as it is added.
            task->setName(VLToolRegistry::nameOfTool(toolID()));
            task->setItemName(media->displayName());
            VLToolViewTaskMonitor::defaultTaskMonitorWithTask(task, shared_from_this());
            setRunningTask(VLMediaTaskController::controllerForMedia(media)->addTaskAndRunNext(task));
        }
    }
    VLToolViewController::progressButtonClicked(sender);
}

void VLActiveFilesViewController::taskWillRun(const ns::Notification&)
{
    // With the button off, it cannot be clicked again while the task runs.
    if (auto* button = progressButton()) button->setEnabled(false);
    if (auto* progress = progressView()) {
        progress->setStyle(1);
        progress->startAnimation();
    }
}

void VLActiveFilesViewController::taskDidTerminate(const ns::Notification& notification)
{
    const auto task = notification.objectAs<VLTask>();
    const bool cancelled = task && task->canceled();
    runningTaskDidEnd(&notification);
    if (cancelled) {
        // Rows may have come in before the cancellation took hold; the reset clears them and
        // brings back the default text.
        resetState();
        return;
    }
    // The rows arrive on the main queue before the task's end; the count
    // (or the failure) replaces the base's end text.
    resetProgressDescription();
}

// Puts the real path together again from the shortened columns: "a.txt" in "~/docs" becomes
// "/home/u/docs/a.txt" when HOME is /home/u. The row is a position in the sorted table, and one
// out of range returns false without touching why.
bool VLActiveFilesViewController::handleDoubleClick(int row, std::string* why)
{
    const auto rows = arrangedRows();
    if (row < 0 || row >= int(rows.size())) return false;
    const auto& r = rows[std::size_t(row)];
    std::string path = r.count("n") ? r.at("n") : std::string();
    // Name and location are equal when the path has no folder part, as with "~" for the home
    // folder itself; adding the name would then double it.
    if (r.count("fname") && r.at("fname") != path) path += "/" + r.at("fname");
    if (path.rfind("~", 0) == 0)
        if (const char* home = std::getenv("HOME")) path = std::string(home) + path.substr(1);
    std::string reason;
    const bool shown = workspace::show_items({path}, reason);
    if (why) *why = reason;
    return shown;
}

// Tries the desktop entry for the full program path, then for its file name, then the file name
// itself. Without a readable exe link, as is usual for other users' processes, it falls back to
// the kernel's short command name and at last to the number, so the result is not empty.
std::string VLActiveFilesViewController::processDisplayName(int pid)
{
    const std::string proc = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(proc + "/exe", ec);
    if (!ec && !exe.empty()) {
        const auto& names = applicationNames();
        if (auto it = names.find(exe.string()); it != names.end()) return it->second;
        if (auto it = names.find(exe.filename().string()); it != names.end()) return it->second;
        return exe.filename().string();
    }
    std::string comm = readSmallFile(proc + "/comm");
    while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
    if (!comm.empty()) return comm;
    return std::to_string(pid);
}

// Reads fields made of an ID character, text and a NUL; a newline closes a set. With volume
// "/media/a", the set "p812" followed by the set "tREG", "n/media/a/x" gives one row: name x,
// location /media/a, and the process name of 812. Malformed input stops the reading, but rows
// finished before it are still returned.
std::optional<std::vector<VLActiveFilesViewController::Row>>
VLActiveFilesViewController::parseLsofData(const ns::Data& data, const std::string& volume, bool userOnly,
                                           std::optional<bool> showFolders)
{
    std::vector<Row> result;
    std::set<std::string> types{"REG"};
    if (showFolders.value_or(ns::UserDefaults::standardUserDefaults()->boolForKey(kVLActiveFilesShowFoldersKey, true)))
        types.insert("DIR");
    // Holds full paths across all processes, so a file open in several of them is listed once,
    // under the first that lsof reports.
    std::set<std::string> seen;
    Row row;
    // Kept outside the row because lsof names a process once, ahead of its file sets, while the
    // row is cleared at each newline.
    std::optional<std::string> process;
    const bool rootVolume = volume == "/";
    const std::string_view bytes = data.view();
    std::size_t at = 0;
    while (at < bytes.size()) {
        const char id = bytes[at];
        if (id == '\0') {
            KTLogWarning("%s: Bad len %d", kParser, 0);
            break;
        }
        if (id == '\n') {
            // A process set has no type and so adds no row; an empty "n" marks a file that was
            // turned down below.
            if (row.count("t") && process && !row.empty() && types.count(row["t"]) && row.count("n") &&
                !row["n"].empty()) {
                row["p"] = *process;
                result.push_back(row);
            }
            row.clear();
            ++at;
            continue;
        }
        const std::size_t end = bytes.find('\0', at + 1);
        // Output cut off in the middle of a field ends here, and the unfinished set is not added.
        if (end == std::string_view::npos) {
            KTLogWarning("%s: Final character of a string must be NUL", kParser);
            break;
        }
        // strchr would also find the string's closing NUL, but a NUL in this place has already
        // ended the loop above.
        if (!std::strchr(kFieldIDs, id)) {
            KTLogWarning("%s: Unknown field ID %02X", kParser, static_cast<unsigned>(static_cast<unsigned char>(id)));
            break;
        }
        std::string text(bytes.substr(at + 1, end - at - 1));
        switch (id) {
        case 'p': {
            int pid = 0;
            try {
                // stoi throws on text that is no number or does not fit an int; the text itself
                // then serves as the process name.
                pid = std::stoi(text);
            } catch (const std::exception&) {
                pid = 0;
            }
            process = pid > 0 ? processDisplayName(pid) : text;
            row["p"] = *process;
            break;
        }
        case 'n': {
            // The volume test comes first, so paths from elsewhere do not fill the set. These
            // tests and the owner check need the full path and therefore run before it is
            // shortened.
            if (!liesOnVolume(text, volume) || !seen.insert(text).second) text.clear();
            if (userOnly && !text.empty() && droppedByOwner(text, rootVolume)) text.clear();
            if (text.empty()) {
                row["n"] = "";
                break;
            }
            const std::string path = abbreviated(text);
            const std::string name = std::filesystem::path(path).filename().string();
            row["fname"] = name.empty() ? path : name;
            const std::string folder = std::filesystem::path(path).parent_path().string();
            // "~/docs/a.txt" is split into "a.txt" and "~/docs". A path without a name or folder
            // part stays whole in both columns, which handleDoubleClick relies on.
            row["n"] = (name.empty() || folder.empty()) ? path : folder;
            break;
        }
        default:
            // The type arrives this way and is stored under "t", where both the newline step and
            // the fourth column look for it.
            row[std::string(1, id)] = text;
            break;
        }
        at = end + 1;
    }
    if (result.empty()) return std::nullopt;
    return result;
}
