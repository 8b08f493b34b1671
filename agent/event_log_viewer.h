// VLEventLogViewer: Vigilor's window onto the event log (agent/event_log.h):
// a table of the entries of a chosen period (today, since yesterday, the
// past week, the past month), optionally only warnings and worse, newest
// first, coloured by level, that follows new entries as they arrive and
// copies the selected rows as tab-separated text.
//
//   VLEventLogViewer::eventLogViewer()->showWindow();   // the status menu's "Event Viewer"
//
// The period and the filter are the agent's settings
// "eventLogDisplayDateRange" (0 to 3) and "eventLogDisplayErrorsOnly"; the
// window's own controls change them, and any change loads again. Loads run
// in the background (VLEventLog's asynchronous query); only the latest load
// fills the table, and none once the window has closed. At the next midnight
// (plus one second) the window loads again. "OpenEventViewer" remembers
// that the window was open, so that the next launch opens it again 0.1 s
// after the viewer is made.
//
// Copy (the Copy shortcut, or copy()) puts "Date\tLevel\tEvent" and one
// line "<date>\t<level>\t<message>" per selected row on the clipboard as one
// text, the dates in the medium date and time style.
//
// The two value transformers of its texts are registered with
// VLValueTransformer before the first viewer is made (and at load):
//   "VLEventLogLevelToString"           2, 3, 4, 10 → "Informational",
//                                       "Warning", "Error", "Critical"; else ""
//   "VLEventLogDateViewOptionToString"  0 to 3 → "Today", "Since yesterday",
//                                       "In the past week", "In the past month";
//                                       else "Unknown"; the texts back to 0 to 3
//                                       (any other text → 0)
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QAbstractTableModel>
#include <QColor>
#include <QPointer>
#include <QStringList>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"
#include "tasks/operations/value_transformers.h"

class QCheckBox;
class QComboBox;
class QTableView;
class QTimer;
class QWidget;
namespace ns {
class UserDefaults;
}

namespace vigilor {

class VLEventLog;

inline constexpr char kVLEventLogDisplayDateRangeKey[] = "eventLogDisplayDateRange";
inline constexpr char kVLEventLogDisplayErrorsOnlyKey[] = "eventLogDisplayErrorsOnly";
inline constexpr char kVLOpenEventViewerKey[] = "OpenEventViewer";
// The row's text colour (a QColor's name, "#rrggbb"; absent: the normal colour).
inline constexpr char kVLEventLogMsgColor[] = "VLEventLogMsgColor";
inline constexpr char kVLEventViewerNotAttachedText[] =
    "The disk associated with this event is not attached to the system or has changed so it is no longer "
    "associated with this event.";

class VLEventLogLevelToString : public VLValueTransformer {
public:
    ns::Value transformedValue(const ns::Value& value) const override;
};

class VLEventLogDateViewOptionToString : public VLValueTransformer {
public:
    ns::Value transformedValue(const ns::Value& value) const override;
    bool allowsReverseTransformation() const override { return true; }
    ns::Value reverseTransformedValue(const ns::Value& value) const override;
};

void VLRegisterEventLogValueTransformers();

// The displayed rows: Date, Level, Event.
class VLEventLogTableModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    // Kept sorted by date, newest first.
    void setRows(std::vector<ns::Dict> rows);
    void addRows(std::vector<ns::Dict> rows);
    void clear();
    const std::vector<ns::Dict>& rows() const { return rows_; }
    // The date column's relative dates are counted from this moment.
    std::function<ns::Date()> now;
    // The tooltip of a row.
    std::function<QString(const ns::Dict& row)> toolTip;

private:
    std::vector<ns::Dict> rows_;
};

class VLEventLogViewer {
public:
    struct Environment {
        std::shared_ptr<ns::UserDefaults> defaults; // the agent's domain
        std::shared_ptr<VLEventLog> log;            // null: VLEventLog::eventLog()
        std::function<ns::Date()> now;              // null: ns::Date::now
        // The attached drive's "<volume or registry name> (<BSD name>)" for a
        // persistent identifier; none when it is not attached. Null: the
        // disk model's answer.
        std::function<std::optional<std::string>(const std::string& objectID)> attachedMedia;
        // Runs block after delay (null: a single-shot QTimer).
        std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
    };

    // The process's viewer, made on first call (with the agent's settings).
    static VLEventLogViewer* eventLogViewer();
    static void setEventLogViewer(std::unique_ptr<VLEventLogViewer> viewer);

    explicit VLEventLogViewer(Environment environment);
    ~VLEventLogViewer();
    VLEventLogViewer(const VLEventLogViewer&) = delete;
    VLEventLogViewer& operator=(const VLEventLogViewer&) = delete;

    void showWindow();
    void windowWillClose();
    bool isVisible() const;
    // The four period texts in their order.
    static QStringList dateViewOptions();
    void loadMessages(bool errorsOnly);
    void autoReload();
    // A display setting changed: load again.
    void settingsDidChange();
    static ns::Dict transformMessage(const ns::Dict& entry);
    void copy();
    QString toolTipForRow(const ns::Dict& row) const;

    QWidget* window();
    QTableView* eventTable() const { return table_; }
    VLEventLogTableModel* dataSource() const { return model_; }
    QComboBox* periodChooser() const { return period_; }
    QCheckBox* errorsOnlyBox() const { return errorsOnly_; }
    std::int64_t backgroundLoadID() const { return loadID_.load(); }
    // The start of the period of a setting (0 to 3) seen from now.
    static ns::Date periodStart(std::int64_t setting, ns::Date now);

private:
    void makeWindow();
    void newMessage(const ns::Dict& entry);
    void scheduleReload();
    ns::Date now() const;
    std::shared_ptr<VLEventLog> log() const;

    Environment env_;
    std::unique_ptr<QWidget> window_;
    QTableView* table_ = nullptr;
    VLEventLogTableModel* model_ = nullptr;
    QComboBox* period_ = nullptr;
    QCheckBox* errorsOnly_ = nullptr;
    QTimer* reload_ = nullptr;
    std::atomic<std::int64_t> loadID_{0};
    bool open_ = false;
    ns::NotificationCenter::ObserverToken newMessageToken_;
    std::shared_ptr<bool> alive_;
};

} // namespace vigilor
