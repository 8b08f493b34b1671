/*
 * Shows the event log in a window: a table of date, level and text, limited to a chosen period
 * and, if wanted, to warnings and worse. Opening the window subscribes to the log's notification
 * and starts a load, which asks the log for entries, turns them into rows on a background queue
 * and passes these to the table model on the main queue. New entries take the same route one at a
 * time. The period and the filter live in the user defaults, so a change is stored first and
 * loaded afterwards. Before rows reach the table, the window is checked to be still open.
 */
#include "agent/event_log_viewer.h"

#include <algorithm>
#include <exception>
#include <future>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QShortcut>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

#include "agent/agent_application.h"
#include "agent/agent_defaults.h"
#include "agent/event_log.h"
#include "appframework/gui/gui_application.h"
#include "base/async_queue.h"
#include "base/foundation_extensions.h"
#include "base/utilities.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/date_formatter.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "uikit/extensions.h"

namespace vigilor {

namespace event_log_viewer_file {

constexpr char kTitle[] = "Event Viewer";
// The index is at once the saved setting, the row of the combo box and the number periodStart
// switches on. Reordering the list would change what settings already saved mean. The texts double
// as localization keys.
const char* const kPeriods[] = {"Today", "Since yesterday", "In the past week", "In the past month"};

// Never destroyed at exit: its window must not outlive the QApplication's
// end in a static destructor.
VLEventLogViewer*& sharedViewer()
{
    static VLEventLogViewer* viewer = nullptr;
    return viewer;
}

// An entry without a level counts as 0, below the named levels, so the errors-only filter rejects
// it and it gets no colour.
int levelOf(const ns::Dict& entry) { return static_cast<int>(entry.int64(kVLEventLogLevel).value_or(0)); }

QString qs(const std::string& text) { return QString::fromStdString(text); }

// The window: closing it is the viewer's windowWillClose.
class ViewerWindow : public QWidget {
public:
    explicit ViewerWindow(std::function<void()> willClose) : willClose_(std::move(willClose)) {}

protected:
    void closeEvent(QCloseEvent* event) override
    {
        // Runs before the base handler, while the window is still on screen, so windowWillClose
        // can save its frame.
        if (willClose_) willClose_();
        QWidget::closeEvent(event);
    }

private:
    std::function<void()> willClose_;
};

// Registers the transformers during static initialisation. The table model and copy() look them up
// by name and use the result at once, so registration has to come before either of them runs.
const struct Registration {
    Registration() { VLRegisterEventLogValueTransformers(); }
} registration;

} // namespace event_log_viewer_file
using namespace event_log_viewer_file;

// --- value transformers --------------------------------------------------------

ns::Value VLEventLogLevelToString::transformedValue(const ns::Value& value) const
{
    const auto level = value.int64();
    if (!level) return ns::Value(std::string());
    switch (*level) {
    case kVLEventLogLevelInformational: return ns::Value(ns::localized("Informational"));
    case kVLEventLogLevelWarning: return ns::Value(ns::localized("Warning"));
    case kVLEventLogLevelError: return ns::Value(ns::localized("Error"));
    case kVLEventLogLevelCritical: return ns::Value(ns::localized("Critical"));
    // A level between the named ones, say 7, has no text here, although transformMessage still
    // colours it by range.
    default: return ns::Value(std::string());
    }
}

ns::Value VLEventLogDateViewOptionToString::transformedValue(const ns::Value& value) const
{
    const auto option = value.int64();
    if (option && *option >= 0 && *option <= 3) return ns::Value(ns::localized(kPeriods[*option]));
    return ns::Value(ns::localized("Unknown"));
}

ns::Value VLEventLogDateViewOptionToString::reverseTransformedValue(const ns::Value& value) const
{
    // Matches against the titles in the current language, the reverse of transformedValue. Text
    // that fits none of them, "Unknown" included, falls back to 0, which is today.
    if (const auto* text = value.stringPtr())
        for (std::int64_t i = 0; i < 4; ++i)
            if (*text == ns::localized(kPeriods[i])) return ns::Value(i);
    return ns::Value(std::int64_t{0});
}

void VLRegisterEventLogValueTransformers()
{
    VLValueTransformer::setValueTransformer(std::make_shared<VLEventLogLevelToString>(), "VLEventLogLevelToString");
    VLValueTransformer::setValueTransformer(std::make_shared<VLEventLogDateViewOptionToString>(),
                                            "VLEventLogDateViewOptionToString");
}

// --- the table's model -----------------------------------------------------------

int VLEventLogTableModel::rowCount(const QModelIndex& parent) const
{
    // The table is flat: Qt asks with a valid parent for the children of a cell, and a cell has
    // none.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int VLEventLogTableModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

QVariant VLEventLogTableModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    switch (section) {
    case 0: return qs(ns::localized("Date"));
    case 1: return qs(ns::localized("Level"));
    case 2: return qs(ns::localized("Event"));
    default: return {};
    }
}

namespace event_log_viewer_file {

// "Today, 10:15:03", "Yesterday, …", else the locale's short date and time.
QString relativeDate(ns::Date date, ns::Date now)
{
    const QDateTime when = QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.timeIntervalSince1970() * 1000));
    const QLocale locale;
    const QString time = locale.toString(when.time(), QLocale::ShortFormat);
    // Calendar days are compared, not elapsed time: at 00:01 an entry made at 23:59 is two minutes
    // old and already reads "Yesterday".
    if (ns::startOfDay(date) == ns::startOfDay(now)) return qs(ns::localized("Today")) + ", " + time;
    if (ns::startOfDay(date) == ns::startOfDay(now, -1)) return qs(ns::localized("Yesterday")) + ", " + time;
    return locale.toString(when, QLocale::ShortFormat);
}

} // namespace event_log_viewer_file

QVariant VLEventLogTableModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() >= rowCount()) return {};
    const ns::Dict& row = rows_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        switch (index.column()) {
        case 0: {
            // The label is worked out whenever the view asks for it, not stored in the row, so it
            // depends on the day of the call. The reload after midnight makes the view ask again.
            const auto date = row.date(kVLEventLogDate);
            return date ? relativeDate(*date, now ? now() : ns::Date::now()) : QString();
        }
        case 1: {
            const auto text = VLValueTransformer::valueTransformerForName("VLEventLogLevelToString")
                                  ->transformedValue(row[kVLEventLogLevel]);
            return qs(text.string().value_or(""));
        }
        case 2: return qs(row.string(kVLEventLogMessage).value_or(""));
        default: return {};
        }
    case Qt::ForegroundRole:
        // transformMessage stores the colour in the row as text. Rows without the key keep the
        // view's own text colour.
        if (auto color = row.string(kVLEventLogMsgColor)) return QColor(qs(*color));
        return {};
    case Qt::ToolTipRole: return toolTip ? toolTip(row) : QVariant();
    default: return {};
    }
}

namespace event_log_viewer_file {

// Orders rows by falling date. An entry without a date gets an extremely early one, which puts it
// at the bottom and keeps the comparison consistent for the sort.
bool newerFirst(const ns::Dict& a, const ns::Dict& b)
{
    return a.date(kVLEventLogDate).value_or(ns::Date(-1e18)) > b.date(kVLEventLogDate).value_or(ns::Date(-1e18));
}

} // namespace event_log_viewer_file

// Replaces the whole content inside a model reset, which makes attached views drop their
// selection. The stable sort keeps the given order among equal dates, and addRows relies on that.
void VLEventLogTableModel::setRows(std::vector<ns::Dict> rows)
{
    beginResetModel();
    rows_ = std::move(rows);
    std::stable_sort(rows_.begin(), rows_.end(), newerFirst);
    endResetModel();
}

// Merges by putting the new rows in front and sorting everything again through setRows. An empty
// batch returns early and so spares the view a reset.
void VLEventLogTableModel::addRows(std::vector<ns::Dict> rows)
{
    if (rows.empty()) return;
    std::vector<ns::Dict> all = rows_;
    // New rows go before equal dates: they came later.
    all.insert(all.begin(), rows.begin(), rows.end());
    setRows(std::move(all));
}

void VLEventLogTableModel::clear() { setRows({}); }

// --- the viewer ------------------------------------------------------------------

VLEventLogViewer* VLEventLogViewer::eventLogViewer()
{
    auto& viewer = sharedViewer();
    if (!viewer) {
        Environment env;
        if (auto agent = VLAgentApplication::shared()) env.defaults = agent->domains().agent;
        if (!env.defaults) env.defaults = AgentDomains::standard().agent;
        viewer = new VLEventLogViewer(std::move(env));
    }
    return viewer;
}

// Takes ownership and deletes the previous viewer, so pointers obtained earlier from
// eventLogViewer() become invalid. After a null, the next eventLogViewer() makes a new viewer.
void VLEventLogViewer::setEventLogViewer(std::unique_ptr<VLEventLogViewer> viewer)
{
    delete sharedViewer();
    sharedViewer() = viewer.release();
}

VLEventLogViewer::VLEventLogViewer(Environment environment)
    : env_(std::move(environment)), alive_(std::make_shared<bool>(true))
{
    VLRegisterEventLogValueTransformers();
    // Hooks the caller left empty get their working defaults here, so the rest of the class can
    // call them without a test.
    if (!env_.after)
        env_.after = [](std::chrono::milliseconds delay, std::function<void()> block) {
            QTimer::singleShot(delay, std::move(block));
        };
    if (!env_.attachedMedia)
        env_.attachedMedia = [](const std::string& id) -> std::optional<std::string> {
            // Gives for example "Backup (disk2s1)". A volume without a name is shown by its
            // registry name, and no result means that the drive is not attached.
            auto controller = KTMediaController::mediaController();
            if (!controller) return std::nullopt;
            auto media = KTMedia::mediaWithPersistentID(*controller, id);
            if (!media) return std::nullopt;
            std::string name = media->volumeName();
            if (name.empty()) name = media->ioRegistryName();
            return name + " (" + media->bsdName() + ")";
        };
    if (env_.defaults && env_.defaults->boolForKey(kVLOpenEventViewerKey, false)) {
        // The block holds a bare this, so it also carries a weak reference to alive_. Once the
        // viewer is gone the lock fails and the block does nothing. The loads and new messages use
        // the same test on the main queue.
        std::weak_ptr<bool> alive = alive_;
        env_.after(std::chrono::milliseconds(100), [this, alive] {
            if (alive.lock()) showWindow();
        });
    }
}

VLEventLogViewer::~VLEventLogViewer()
{
    // The observer block captures this, so a viewer destroyed while its window is open must not
    // leave it registered.
    if (newMessageToken_) ns::NotificationCenter::defaultCenter().removeObserver(newMessageToken_);
}

ns::Date VLEventLogViewer::now() const { return env_.now ? env_.now() : ns::Date::now(); }

std::shared_ptr<VLEventLog> VLEventLogViewer::log() const { return env_.log ? env_.log : VLEventLog::eventLog(); }

QStringList VLEventLogViewer::dateViewOptions()
{
    QStringList options;
    for (const char* period : kPeriods) options << qs(ns::localized(period));
    return options;
}

QWidget* VLEventLogViewer::window()
{
    // Built on first use and kept afterwards: closing only hides the window, and the next
    // showWindow() uses the same widgets again.
    if (!window_) makeWindow();
    return window_.get();
}

void VLEventLogViewer::makeWindow()
{
    window_ = std::make_unique<ViewerWindow>([this] { windowWillClose(); });
    window_->setObjectName("eventViewer");
    window_->setWindowTitle(qs("Vigilor " + ns::localized(kTitle)));
    // The frame is stored under the untranslated title, so a change of language does not lose the
    // window's position.
    NSWindow::setFrameAutosaveName(window_.get(), kTitle);
    auto* layout = new QVBoxLayout(window_.get());
    auto* controls = new QHBoxLayout;
    auto* label = new QLabel(qs(ns::localized("Show:")));
    period_ = new QComboBox;
    period_->setObjectName("period");
    period_->addItems(dateViewOptions());
    label->setBuddy(period_);
    errorsOnly_ = new QCheckBox(qs(ns::localized("Warnings and errors only")));
    errorsOnly_->setObjectName("errorsOnly");
    controls->addWidget(label);
    controls->addWidget(period_);
    controls->addWidget(errorsOnly_);
    controls->addStretch(1);
    layout->addLayout(controls);

    // The model is a child of the window, and the table becomes one through the layout, so both
    // pointers live exactly as long as window_.
    model_ = new VLEventLogTableModel(window_.get());
    model_->now = [this] { return now(); };
    model_->toolTip = [this](const ns::Dict& row) { return toolTipForRow(row); };
    table_ = new QTableView;
    table_->setObjectName("eventTable");
    table_->setAccessibleName(qs(ns::localized("Events")));
    table_->horizontalHeader()->setAccessibleName(qs(ns::localized("Event columns")));
    table_->setModel(model_);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    table_->verticalHeader()->hide();
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->setColumnWidth(0, 170);
    table_->setColumnWidth(1, 100);
    table_->setWordWrap(false);
    layout->addWidget(table_, 1);
    window_->resize(720, 420);

    auto* copyShortcut = new QShortcut(QKeySequence::Copy, table_);
    QObject::connect(copyShortcut, &QShortcut::activated, [this] { copy(); });
    // The choice must be stored before settingsDidChange(), because loadMessages() reads the
    // period from the defaults and not from the combo box. The signal activated comes from the
    // user's choice only, not from setCurrentIndex().
    QObject::connect(period_, &QComboBox::activated, [this](int index) {
        if (env_.defaults) env_.defaults->setObject(kVLEventLogDisplayDateRangeKey, ns::Value(std::int64_t{index}));
        settingsDidChange();
    });
    QObject::connect(errorsOnly_, &QCheckBox::toggled, [this](bool on) {
        if (env_.defaults) env_.defaults->setObject(kVLEventLogDisplayErrorsOnlyKey, ns::Value(on));
        settingsDidChange();
    });
}

bool VLEventLogViewer::isVisible() const { return open_ && window_ && window_->isVisible(); }

void VLEventLogViewer::showWindow()
{
    window();
    // All set-up depends on open_, so calling this for an open window just brings it to the front,
    // without a second observer or another load.
    if (!open_) {
        open_ = true;
        loadID_.store(0);
        if (env_.defaults) env_.defaults->setObject(kVLOpenEventViewerKey, ns::Value(true));
        // Only notifications posted by this log are wanted, hence the object argument. The log is
        // the one in use at opening.
        newMessageToken_ = ns::NotificationCenter::defaultCenter().addObserver(
            kVLEventLogDidReceiveNewMessage, log().get(), nullptr, [this](const ns::Notification& n) {
                newMessage(n.userInfo());
            });
        const std::int64_t range = env_.defaults ? env_.defaults->integerForKey(kVLEventLogDisplayDateRangeKey, 0) : 0;
        const bool errors = env_.defaults && env_.defaults->boolForKey(kVLEventLogDisplayErrorsOnlyKey, false);
        {
            // Without the blockers setChecked() could emit toggled, whose handler writes the
            // default back and starts a load of its own besides the one below.
            const QSignalBlocker a(period_), b(errorsOnly_);
            // A saved value outside 0 to 3 selects the first title, in line with periodStart,
            // which treats it as today.
            period_->setCurrentIndex(range >= 0 && range <= 3 ? static_cast<int>(range) : 0);
            errorsOnly_->setChecked(errors);
        }
        NSWindow::setFrameUsingName(window_.get(), env_.defaults);
        window_->show();
        loadMessages(errors);
        scheduleReload();
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void VLEventLogViewer::windowWillClose()
{
    if (!open_) return;
    // Cleared first, so isVisible() is false from here on and rows still on their way from the
    // background are dropped.
    open_ = false;
    if (window_) NSWindow::saveFrameUsingName(window_.get(), env_.defaults);
    if (newMessageToken_) ns::NotificationCenter::defaultCenter().removeObserver(newMessageToken_);
    newMessageToken_ = {};
    if (model_) model_->clear();
    // The constructor reads this key to decide whether to open the window by itself, so closing
    // the window turns that off.
    if (env_.defaults) env_.defaults->setObject(kVLOpenEventViewerKey, ns::Value(false));
    if (reload_) {
        reload_->stop();
        reload_->deleteLater();
        reload_ = nullptr;
    }
}

// Arms a one-shot timer for just after the next midnight, when "Today" and "Yesterday" change
// their meaning and the period starts move. autoReload() arms the next one. The old timer goes
// through deleteLater() because this can run inside that timer's own timeout signal.
void VLEventLogViewer::scheduleReload()
{
    if (reload_) reload_->deleteLater();
    reload_ = new QTimer(window_.get());
    reload_->setSingleShot(true);
    // One second past midnight makes sure the new day has begun. At 23:59:58 the target is
    // 00:00:01, an interval of 3000 ms.
    const ns::Date at = ns::startOfDay(now(), 1).addingTimeInterval(1);
    const double seconds = std::max(1.0, at.timeIntervalSince(now()));
    // The cap keeps the product within an int, whose largest value is 2147483647. The lower bound
    // of one second above covers a clock that moves between the two readings.
    reload_->setInterval(static_cast<int>(std::min(seconds * 1000, 2.0e9)));
    QObject::connect(reload_, &QTimer::timeout, [this] { autoReload(); });
    reload_->start();
}

void VLEventLogViewer::autoReload()
{
    loadMessages(env_.defaults && env_.defaults->boolForKey(kVLEventLogDisplayErrorsOnlyKey, false));
    if (open_) scheduleReload();
}

void VLEventLogViewer::settingsDidChange()
{
    if (!open_) return;
    loadMessages(env_.defaults && env_.defaults->boolForKey(kVLEventLogDisplayErrorsOnlyKey, false));
}

// Turns the saved setting into the earliest date to load. Each period starts at a midnight: on the
// 15th, setting 2 starts at 00:00 on the 8th, so it holds today and the seven days before.
ns::Date VLEventLogViewer::periodStart(std::int64_t setting, ns::Date now)
{
    const ns::Date today = ns::startOfDay(now);
    switch (setting) {
    case 1: return ns::startOfDay(now, -1);
    case 2: return ns::startOfDay(now, -7);
    case 3: {
        // A calendar month back, at the start of that day.
        const auto seconds = static_cast<std::time_t>(today.timeIntervalSince1970());
        std::tm tm{};
        ::localtime_r(&seconds, &tm);
        // In January this gives month -1, which mktime() normalises to December of the previous
        // year.
        tm.tm_mon -= 1;
        // Lets mktime() work out whether daylight saving time applies on the target day, which may
        // differ from today.
        tm.tm_isdst = -1;
        return ns::Date::fromUnixTime(static_cast<double>(std::mktime(&tm)));
    }
    default: return today;
    }
}

// Empties the table and fills it in two hops: the log's completion on the main queue, then the row
// conversion in the background and back. Each load takes a number, so if load 5 starts while load
// 4 is under way, the results of 4 no longer match loadID_ and are dropped.
void VLEventLogViewer::loadMessages(bool errorsOnly)
{
    if (model_) model_->clear();
    const std::int64_t range = env_.defaults ? env_.defaults->integerForKey(kVLEventLogDisplayDateRangeKey, 0) : 0;
    const ns::Date since = periodStart(range, now());
    const std::int64_t id = ++loadID_;
    std::weak_ptr<bool> alive = alive_;
    log()->messagesSinceDate(since, errorsOnly ? kVLEventLogLevelWarning : 0, [this, alive, id](ns::Array entries) {
        if (!alive.lock() || !isVisible() || loadID_.load() != id) return;
        // Cleared a second time because newMessage() may have added rows since the request. The
        // log puts entries made in the meantime into its result, so those rows would appear twice.
        model_->clear();
        std::packaged_task<void()> job([this, alive, id, entries] {
            std::vector<ns::Dict> rows;
            try {
                for (const auto& entry : entries)
                    if (auto dict = entry.dict()) rows.push_back(transformMessage(*dict));
            } catch (const std::exception& e) {
                // One entry that throws abandons the whole load and leaves a record in the
                // application log. Uncaught, the exception would end up in the task's future,
                // which nobody reads here.
                const std::string backtrace = VLFormattedCallStack();
                KTLogError("Exception @ %u: %s Backtrace: %s", __LINE__, e.what(), backtrace.c_str());
                return;
            }
            ns::mainQueue().async([this, alive, id, rows = std::move(rows)]() mutable {
                // Checked again, as the window may have been closed or another load started during
                // the conversion.
                if (!alive.lock() || !isVisible() || loadID_.load() != id) return;
                model_->addRows(std::move(rows));
            });
        });
        KT::async::default_queue().async(std::move(job));
    });
}

// Adds one entry without a reload. The level filter is applied here because the notification comes
// for entries of any level. The period needs no check, since each one runs up to the present.
void VLEventLogViewer::newMessage(const ns::Dict& entry)
{
    const bool errors = env_.defaults && env_.defaults->boolForKey(kVLEventLogDisplayErrorsOnlyKey, false);
    if (errors && levelOf(entry) < kVLEventLogLevelWarning) return;
    std::weak_ptr<bool> alive = alive_;
    std::packaged_task<void()> job([this, alive, entry] {
        ns::Dict row = transformMessage(entry);
        ns::mainQueue().async([this, alive, row] {
            if (!alive.lock() || !isVisible()) return;
            model_->addRows({row});
        });
    });
    KT::async::default_queue().async(std::move(job));
}

// Works on a copy, so the log's entry keeps its line breaks. The copy also keeps the info
// dictionary, which the tooltip needs.
ns::Dict VLEventLogViewer::transformMessage(const ns::Dict& entry)
{
    ns::Dict row = entry;
    if (auto message = entry.string(kVLEventLogMessage)) {
        // One line in the table: a run of line breaks becomes one space, so
        // that the words on either side stay apart.
        std::string flat;
        bool inBreak = false;
        for (char c : *message) {
            if (c == '\n' || c == '\r') {
                inBreak = true;
                continue;
            }
            // The space is added only when the next character arrives, so breaks at the start or
            // end leave nothing behind: "\na\r\n\r\nb\n" becomes "a b". A space already on either
            // side of the break is not doubled.
            if (inBreak && !flat.empty() && flat.back() != ' ' && c != ' ') flat += ' ';
            inBreak = false;
            flat += c;
        }
        row.set(kVLEventLogMessage, flat);
    }
    const int level = levelOf(entry);
    // Colours go by range: 10 and above get the error colour, 3 to 9, errors included, the warning
    // colour. Below 3 no key is set. The colour is kept as its name because the row is a plain
    // dictionary.
    if (level >= kVLEventLogLevelCritical)
        row.set(kVLEventLogMsgColor, KTGUIApplication::errorTextColor().name().toStdString());
    else if (level >= kVLEventLogLevelWarning)
        row.set(kVLEventLogMsgColor, KTGUIApplication::warningTextColor().name().toStdString());
    return row;
}

// Puts the selected rows on the clipboard as tab-separated lines under a header. Dates are written
// in full rather than as "Today", so the text still holds on another day. With nothing selected
// the text is the header alone.
void VLEventLogViewer::copy()
{
    if (!table_ || !model_) return;
    ns::DateFormatter formatter;
    formatter.setDateStyle(ns::DateFormatter::Style::mediumStyle);
    formatter.setTimeStyle(ns::DateFormatter::Style::mediumStyle);
    auto levels = VLValueTransformer::valueTransformerForName("VLEventLogLevelToString");
    std::string text = ns::localized("Date\tLevel\tEvent");
    std::vector<int> selected;
    for (const QModelIndex& index : table_->selectionModel()->selectedRows()) selected.push_back(index.row());
    // The selection model promises no order, so the row numbers are sorted to copy the entries as
    // the table shows them.
    std::sort(selected.begin(), selected.end());
    for (int r : selected) {
        const ns::Dict& row = model_->rows()[static_cast<std::size_t>(r)];
        // An entry without a date reads as the distant past.
        const ns::Date date = row.date(kVLEventLogDate).value_or(ns::Date(-63113904000.0));
        text += "\n" + formatter.stringFromDate(date) + "\t" +
                levels->transformedValue(row[kVLEventLogLevel]).string().value_or("") + "\t" +
                row.string(kVLEventLogMessage).value_or("");
    }
    QApplication::clipboard()->setText(qs(text));
}

QString VLEventLogViewer::toolTipForRow(const ns::Dict& row) const
{
    const auto info = row.dict(kVLEventLogInfo);
    const auto id = info ? info->string(kVLEventLogInfoObjectID) : std::nullopt;
    // Entries that concern no drive get a null string, for which Qt shows no tooltip. For the
    // others the lookup is made when the tooltip is asked for, so it tells whether the drive is
    // attached now, not when the entry was logged.
    if (!id) return QString();
    if (auto media = env_.attachedMedia(*id)) return qs(*media);
    return qs(ns::localized(kVLEventViewerNotAttachedText));
}

} // namespace vigilor
