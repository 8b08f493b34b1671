/*
 * Shows task queues and their tasks as a live list, in a popover or in a tool window.
 * Notifications drive the model, which flattens the queues into rows: a change of queues or media
 * resets it, while progress only marks one row as changed. The view controller answers a reset by
 * rebuilding its row widgets and a changed row by refreshing it. The activity controller has a
 * single view controller and moves it between the two hosts, so each host must hand it back when
 * it closes. The window's frame and whether it was open are kept in user defaults.
 */
#include "app/presentation/task_activity_controller.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

#include "app/application.h"
#include "app/presentation/status_content.h"
#include "base/foundation_extensions.h"
#include "media/media_notifications.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/media_rules.h"
#include "tasks/task.h"
#include "tasks/task_controller.h"
#include "uikit/extensions.h"
#include "uikit/image_manager.h"
#include "uikit/progress_view.h"
#include "uikit/theme.h"

namespace {

// The main window's smallest content size, from which the popover's size
// follows.
constexpr QSize kMainWindowMinimumContentSize(720, 480);

QString noActivityText() { return QObject::tr("No activity."); }

// Doubles as a type test: the result is null when the entry holds another kind of object.
template <class T>
std::shared_ptr<T> entryAs(const VLTaskActivityModel::Entry& entry)
{
    if (auto p = std::get_if<std::shared_ptr<T>>(&entry)) return *p;
    return nullptr;
}

} // namespace

// --- the model ----------------------------------------------------------------------------------

VLTaskActivityModel::VLTaskActivityModel(QObject* parent) : QAbstractListModel(parent)
{
    auto& center = ns::NotificationCenter::defaultCenter();
    observers_.push_back(center.addObserver(VLMediaTaskControllerTasksDidChangeNotification, nullptr, nullptr,
                                            [this](const ns::Notification&) { mediaTasksDidChange(); }));
    observers_.push_back(center.addObserver(VL4UIControllerDidUpdateKnownDisksNotification, nullptr, nullptr,
                                            [this](const ns::Notification& n) {
                                                if (auto known = n.objectAs<KTMediaList>()) setMedia(*known);
                                            }));
    observers_.push_back(center.addObserver(kKTMediaNotificationUpdatedInfo, nullptr, nullptr,
                                            [this](const ns::Notification& n) {
                                                if (auto media = n.objectAs<KTMedia>()) mediaDidUpdate(media);
                                            }));
    // The three events share a handler because each can change the same things in a row:
    // description, progress and running state.
    for (const char* name : {VLTaskDidRun, VLTaskProgressUpdate, VLTaskDidFinish})
        observers_.push_back(center.addObserver(name, nullptr, nullptr, [this](const ns::Notification& n) {
            if (auto task = n.objectAs<VLTask>()) taskProgressDidUpdate(task);
        }));
}

VLTaskActivityModel::~VLTaskActivityModel()
{
    // The observers' callbacks capture this, so they must be gone before the model is.
    for (const auto& token : observers_)
        ns::NotificationCenter::defaultCenter().removeObserver(token);
}

int VLTaskActivityModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

Qt::ItemFlags VLTaskActivityModel::flags(const QModelIndex& index) const
{
    // Rows are never selected; a task's row can be clicked.
    if (!index.isValid()) return Qt::NoItemFlags;
    // Enabled without the selectable flag is what lets a row be clicked but not selected.
    return kindOfRow(index.row()) == taskRow ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

VLTaskActivityModel::Kind VLTaskActivityModel::kindOfRow(int row) const
{
    const Entry& entry = entries_.at(static_cast<std::size_t>(row));
    if (entryAs<VLTaskController>(entry)) return queueRow;
    if (entryAs<VLTask>(entry)) return taskRow;
    return placeholderRow;
}

std::shared_ptr<VLTask> VLTaskActivityModel::taskOfRow(int row) const
{
    if (row < 0 || row >= rowCount()) return nullptr;
    return entryAs<VLTask>(entries_[static_cast<std::size_t>(row)]);
}

QVariant VLTaskActivityModel::data(const QModelIndex& index, int role) const
{
    // Rejects indexes that are invalid, out of range, from another model or below a parent, so the
    // unchecked access to entries_ that follows is in range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const int row = index.row();
    const Entry& entry = entries_[static_cast<std::size_t>(row)];
    const Kind kind = kindOfRow(row);
    const auto task = entryAs<VLTask>(entry);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        if (auto queue = entryAs<VLTaskController>(entry)) return QString::fromStdString(queue->name());
        if (task) return QString::fromStdString(task->name());
        return noActivityText();
    case KindRole:
        return static_cast<int>(kind);
    case DescriptionRole:
        if (task) return QString::fromStdString(task->activityDescription());
        return kind == placeholderRow ? QVariant(noActivityText()) : QVariant();
    case ProgressRole:
        // A task that is not running has no progress value at all, which a caller can tell apart
        // from zero.
        return task && task->running() ? QVariant(task->progress()) : QVariant();
    case RunningRole:
        return task ? task->running() : false;
    case GridLineRole: {
        if (kind == queueRow) return false;
        const std::size_t next = static_cast<std::size_t>(row) + 1;
        // An entry draws its line when it is the last row or when the next row is not a queue. For
        // queue, task, task, queue, placeholder, the lines are on rows 1 and 4; row 2 has none
        // because a header follows it.
        return next >= entries_.size() || !entryAs<VLTaskController>(entries_[next]);
    }
    case ToolSelectionRole:
        if (task) {
            const ns::Value& selection = task->value(VLToolSelectionKey);
            // The dictionary is copied into the variant, so the result does not point into the
            // task.
            if (selection.isDict()) return QVariant::fromValue(*selection.dictPtr());
        }
        return {};
    default:
        return {};
    }
}

void VLTaskActivityModel::setMedia(KTMediaList media)
{
    // The list came by value, so it can be sorted in place and then moved. The sorted order is the
    // one handed to the queue lookup.
    std::sort(media.begin(), media.end(), VLMediaDisplayComparator);
    media_ = std::move(media);
    mediaTasksDidChange();
}

void VLTaskActivityModel::mediaTasksDidChange()
{
    const auto queues = VLMediaRules::sharedItemControllersUsingKnownMedia(media_);
    std::vector<Entry> entries;
    entries.reserve(queues.size() * 2);
    // Holds the addresses of queues, tasks and placeholders already listed. They can be compared
    // safely because entries keeps those objects alive during the build.
    std::vector<const void*> seen;
    // Drops an object that already has a row, so a task found in two queues appears under the
    // first one only.
    auto add = [&](const void* identity, Entry entry) {
        if (std::find(seen.begin(), seen.end(), identity) != seen.end()) return;
        seen.push_back(identity);
        entries.push_back(std::move(entry));
    };
    for (const auto& queue : queues) {
        if (!queue) continue;
        // Checked here as well as in add(), which would skip only the repeated header and still
        // let a second placeholder through for an idle queue.
        if (std::find(seen.begin(), seen.end(), queue.get()) != seen.end()) continue;
        add(queue.get(), queue);
        const auto tasks = queue->tasks();
        for (const auto& task : tasks)
            add(task.get(), task);
        if (tasks.empty()) {
            // Each idle queue needs a placeholder object of its own: with a shared one, add()
            // would take the second for a duplicate and leave that queue's header with nothing
            // below it.
            auto placeholder = KTNullDistinct::null();
            add(placeholder.get(), placeholder);
        }
    }
    // The new list is complete before the reset begins, so entries_ changes only between the two
    // calls. The end of the reset makes the view rebuild its rows.
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
}

void VLTaskActivityModel::mediaDidUpdate(const std::shared_ptr<KTMedia>& media)
{
    if (!media) return;
    const auto queue = VLMediaTaskController::controllerForMedia(media);
    for (int row = 0; row < rowCount(); ++row)
        if (entryAs<VLTaskController>(entries_[static_cast<std::size_t>(row)]) == queue && queue) {
            Q_EMIT dataChanged(index(row), index(row), {Qt::DisplayRole});
            return;
        }
}

// Finds the task's own row or, failing that, the row of its progenitor, so the progress of a
// subtask refreshes the row of the task it belongs to. Gives -1 when neither is listed.
int VLTaskActivityModel::rowOfTask(const std::shared_ptr<VLTask>& task) const
{
    if (!task) return -1;
    auto find = [&](const std::shared_ptr<VLTask>& t) {
        for (int row = 0; row < rowCount(); ++row)
            if (entryAs<VLTask>(entries_[static_cast<std::size_t>(row)]) == t) return row;
        return -1;
    };
    const int row = find(task);
    if (row >= 0) return row;
    const auto top = task->progenitor();
    // A task that is its own progenitor was already searched for above.
    return top && top != task ? find(top) : -1;
}

void VLTaskActivityModel::taskProgressDidUpdate(const std::shared_ptr<VLTask>& task)
{
    const int row = rowOfTask(task);
    // Tasks without a row are ignored. The view refreshes the whole row whatever roles are named
    // here.
    if (row >= 0) Q_EMIT dataChanged(index(row), index(row), {DescriptionRole, ProgressRole, RunningRole});
}

// --- a task's row -------------------------------------------------------------------------------------

VLActivityTableGridView::VLActivityTableGridView(const QRect& frame, QWidget* parent) : QWidget(parent)
{
    setGeometry(frame);
    setMinimumHeight(frame.height());
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void VLActivityTableGridView::setDrawsGrid(bool draws)
{
    if (draws == drawsGrid_) return;
    drawsGrid_ = draws;
    // Only the bottom pixel row depends on the flag, so only that is repainted.
    update(QRect(0, height() - 1, width(), 1));
}

void VLActivityTableGridView::setContentView(QWidget* view)
{
    content_ = view;
    if (!view) return;
    view->setParent(this);
    // Leaves 4 pixels free at the bottom, where the grid line is drawn: a row 40 high gives its
    // content 36. The floor of 0 covers rows lower than 4 pixels.
    view->setGeometry(0, 0, width(), std::max(0, height() - 4));
}

void VLActivityTableGridView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // There is no layout in this widget, so the content has to be refitted by hand.
    if (content_) content_->setGeometry(0, 0, width(), std::max(0, height() - 4));
}

void VLActivityTableGridView::paintEvent(QPaintEvent* event)
{
    const QRect line(0, height() - 1, width(), 1);
    if (!drawsGrid_ || !event->rect().intersects(line)) return;
    QColor grey = palette().color(QPalette::Mid);
    QColor clear = grey;
    clear.setAlpha(0);
    QLinearGradient gradient(line.topLeft(), line.topRight());
    // The line fades out towards both ends: at a width of 200 it is clear up to about x 20, full
    // grey near 100 and clear again from about 180.
    gradient.setColorAt(0.1, clear);
    gradient.setColorAt(0.5, grey);
    gradient.setColorAt(0.9, clear);
    QPainter painter(this);
    painter.fillRect(line, gradient);
}

// --- the list's view ------------------------------------------------------------------------------------

VLTaskActivityViewController::VLTaskActivityViewController(QWidget* parent) : QWidget(parent), model_(this)
{
    setObjectName("activityList");
    setAccessibleName(QObject::tr("Activity"));
    resize(suggestedBounds());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setFrameShape(QFrame::NoFrame);
    list_ = new QWidget;
    list_->setBackgroundRole(QPalette::Base);
    list_->setAutoFillBackground(true);
    rowsLayout_ = new QVBoxLayout(list_);
    rowsLayout_->setContentsMargins(0, 0, 0, 0);
    rowsLayout_->setSpacing(0);
    // The stretch takes up spare height and keeps the rows at the top. Rows are inserted by their
    // number, which puts them ahead of it.
    rowsLayout_->addStretch(1);
    scroll_->setWidget(list_);
    layout->addWidget(scroll_);

    QObject::connect(&model_, &QAbstractItemModel::modelReset, this, [this] { rebuildRows(); });
    QObject::connect(&model_, &QAbstractItemModel::dataChanged, this,
                     [this](const QModelIndex& from, const QModelIndex& to) {
                         for (int row = from.row(); row <= to.row(); ++row)
                             updateRow(row);
                     });
    // The connections only cover later changes, so the first build is called directly.
    rebuildRows();
}

VLTaskActivityViewController::~VLTaskActivityViewController() = default;

QSize VLTaskActivityViewController::suggestedBounds()
{
    // Works out to 240 by 380: a third of the width of 720, and the height of 480 less 100.
    return QSize(static_cast<int>(kMainWindowMinimumContentSize.width() * 0.3333333333333333),
                 kMainWindowMinimumContentSize.height() - 100);
}

QWidget* VLTaskActivityViewController::rowView(int row) const
{
    return row >= 0 && row < rowCount() ? rows_[static_cast<std::size_t>(row)] : nullptr;
}

KTProgressView* VLTaskActivityViewController::progressViewOfRow(int row) const
{
    // A queue's row is a separator and not a grid, so the cast fails and the result is null, as it
    // is for a row out of range.
    auto* grid = dynamic_cast<VLActivityTableGridView*>(rowView(row));
    return grid ? dynamic_cast<KTProgressView*>(grid->contentView()) : nullptr;
}

void VLTaskActivityViewController::rebuildRows()
{
    // Deleting a widget also takes it out of its layout, which leaves just the stretch, so
    // inserting from position 0 works again.
    for (QWidget* row : rows_)
        delete row;
    rows_.clear();
    const int width = std::max(1, list_->width());
    const auto theme = KTUITheme::currentTheme();
    const QColor label = theme ? theme->labelColor() : palette().color(QPalette::WindowText);
    for (int row = 0; row < model_.rowCount(); ++row) {
        const QModelIndex index = model_.index(row);
        const QString title = index.data(Qt::DisplayRole).toString();
        QWidget* view = nullptr;
        if (model_.kindOfRow(row) == VLTaskActivityModel::queueRow) {
            auto* separator = VLStatusItemSeparatorView::separatorViewWithItem(
                VLStatusItemSeparator::separatorItemWithString(title, label), QRect(0, 0, width, kGroupRowHeight));
            separator->setFixedHeight(kGroupRowHeight);
            separator->setAccessibleName(title);
            view = separator;
        } else {
            auto* grid = new VLActivityTableGridView(QRect(0, 0, width, kTaskRowHeight));
            grid->setFixedHeight(kTaskRowHeight);
            auto* progress = new KTProgressView(QRect(0, 0, width, kTaskRowHeight));
            progress->setActionView(nullptr);
            progress->setStyle(KTProgressView::none);
            progress->setMaxValue(100);
            progress->setMinValue(0);
            grid->setContentView(progress);
            // The progress view covers the grid except for its lowest 4 pixels, so both are
            // watched for clicks.
            grid->installEventFilter(this);
            progress->installEventFilter(this);
            view = grid;
        }
        // Lets eventFilter() get from a clicked widget to its model row. The number stays right
        // because a reset, the only way rows move, rebuilds them all.
        view->setProperty("vl.activityRow", row);
        rowsLayout_->insertWidget(row, view);
        // Must come before updateRow(), which looks the widget up in rows_.
        rows_.push_back(view);
        updateRow(row);
    }
    scroll_->verticalScrollBar()->setValue(0);
}

void VLTaskActivityViewController::updateRow(int row)
{
    QWidget* view = rowView(row);
    if (!view) return;
    const QModelIndex index = model_.index(row);
    const auto kind = model_.kindOfRow(row);
    if (kind == VLTaskActivityModel::queueRow) {
        if (auto* separator = dynamic_cast<VLStatusItemSeparatorView*>(view)) {
            const auto theme = KTUITheme::currentTheme();
            const QColor label = theme ? theme->labelColor() : palette().color(QPalette::WindowText);
            const QString title = index.data(Qt::DisplayRole).toString();
            VLUpdateSeparatorWithItem(separator, VLStatusItemSeparator::separatorItemWithString(title, label));
            separator->setAccessibleName(title);
        }
        return;
    }
    // The static cast relies on rebuildRows() making a grid for every row that is not a queue.
    auto* grid = static_cast<VLActivityTableGridView*>(view);
    grid->setDrawsGrid(index.data(VLTaskActivityModel::GridLineRole).toBool());
    auto* progress = progressViewOfRow(row);
    if (!progress) return;
    if (kind == VLTaskActivityModel::placeholderRow) {
        progress->setStyle(KTProgressView::none);
        progress->setIcon(QIcon());
        progress->setTitle(QString());
        progress->setDescription(noActivityText());
        grid->setAccessibleName(noActivityText());
        return;
    }
    // Only task rows get this far, so the task is not null.
    const auto task = model_.taskOfRow(row);
    QImage icon;
    // A named resource wins over the task's own icon. The pointer form of any_cast gives null
    // instead of throwing when the icon is not a QImage; the image then stays null and the row's
    // icon is cleared.
    if (const std::string name = task->iconName(); !name.empty()) icon = VLImageManager::imageWithResourceNamed(name);
    else if (auto image = std::any_cast<QImage>(&task->icon())) icon = *image;
    progress->setIcon(icon.isNull() ? QIcon() : QIcon(QPixmap::fromImage(icon)));
    progress->setTitle(QString::fromStdString(task->name()));
    updateProgress(progress, task);
    grid->setAccessibleName(QString::fromStdString(task->name()) + QStringLiteral(", ") +
                            QString::fromStdString(task->activityDescription()));
}

void VLTaskActivityViewController::updateProgress(KTProgressView* view, const std::shared_ptr<VLTask>& task)
{
    view->setDescription(QString::fromStdString(task->activityDescription()));
    if (task->running()) {
        view->setStyle(KTProgressView::spinning);
        view->setNormalizedValue(task->progress());
    } else if (view->indeterminate()) {
        view->stopAnimation();
    }
}

// Refreshes the task rows just before the list is shown again, in the popover or in the window.
void VLTaskActivityViewController::updateProgressViews()
{
    for (int row = 0; row < rowCount(); ++row)
        if (auto task = model_.taskOfRow(row))
            if (auto* progress = progressViewOfRow(row)) updateProgress(progress, task);
}

void VLTaskActivityViewController::handleClick(int row)
{
    if (row < 0 || row >= model_.rowCount()) return;
    const QVariant selection = model_.index(row).data(VLTaskActivityModel::ToolSelectionRole);
    // Queue rows, placeholders and tasks without a tool selection give an invalid variant, so a
    // click on them does nothing.
    if (!selection.isValid()) return;
    const ns::Dict dict = selection.value<ns::Dict>();
    // Runs from the event loop after the mouse event is finished, so that a rebuild it may cause
    // cannot delete the row still handling the click. The dictionary is captured by value, and the
    // context is the application, so it does not depend on this widget living on.
    QTimer::singleShot(0, qApp, [dict] { velmora::VLApplication::sendToolSelection(dict); });
}

void VLTaskActivityViewController::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange && event->type() != QEvent::StyleChange) return;
    // Only queue rows are refreshed, since their label colour was handed to them explicitly and
    // does not follow the change by itself.
    for (int row = 0; row < static_cast<int>(rows_.size()); ++row)
        if (model_.kindOfRow(row) == VLTaskActivityModel::queueRow) updateRow(row);
}

bool VLTaskActivityViewController::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonRelease &&
        static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
        // Climbs from the watched widget to the one carrying the row number, so a click on the
        // progress view resolves to its grid's row.
        QObject* row = watched;
        while (row && !row->property("vl.activityRow").isValid())
            row = row->parent();
        if (row) handleClick(row->property("vl.activityRow").toInt());
    }
    return QWidget::eventFilter(watched, event);
}

// --- the controller ------------------------------------------------------------------------------------------

namespace {

// The Activity window: a tool window that Escape does not close.
class ActivityPanel : public QWidget {
public:
    explicit ActivityPanel(VLTaskActivityController* controller)
        : QWidget(nullptr, Qt::Tool), controller_(controller)
    {
    }

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        if (event->key() == Qt::Key_Escape) {
            event->accept();
            return;
        }
        QWidget::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent* event) override
    {
        // Told before the base class handles the event, while the window still has its frame to
        // save and still holds the list.
        controller_->windowWillClose();
        QWidget::closeEvent(event);
    }

private:
    VLTaskActivityController* controller_;
};

// The popover: a popup frame that tells its controller when it closes.
class ActivityPopover : public QFrame {
public:
    explicit ActivityPopover(std::function<void()> didClose)
        : QFrame(nullptr, Qt::Popup), didClose_(std::move(didClose))
    {
        setFrameShape(QFrame::StyledPanel);
        // The popover is destroyed after closing, so the list must have left it by then or it
        // would be deleted with it. The callback from hideEvent() sees to that.
        setAttribute(Qt::WA_DeleteOnClose);
        setObjectName("activityPopover");
        setAccessibleName(QObject::tr("Activity"));
    }

protected:
    void hideEvent(QHideEvent* event) override
    {
        QFrame::hideEvent(event);
        // The callback is emptied before it is called, so it runs once even if the popover is
        // hidden again.
        if (auto done = std::exchange(didClose_, nullptr)) done();
    }

private:
    std::function<void()> didClose_;
};

} // namespace

VLTaskActivityController* VLTaskActivityController::sharedActivityController(std::shared_ptr<ns::UserDefaults> defaults)
{
    // Only the first call's defaults count; later calls get the same object whatever they pass. It
    // is not deleted, so it lasts until the process ends.
    static VLTaskActivityController* shared = new VLTaskActivityController(std::move(defaults));
    return shared;
}

VLTaskActivityController::VLTaskActivityController(std::shared_ptr<ns::UserDefaults> defaults)
    : defaults_(defaults ? std::move(defaults) : ns::UserDefaults::standardUserDefaults())
{
    // Made without a parent, because the popover and the window take turns at being its parent.
    viewController_ = new VLTaskActivityViewController;
    panel_ = new ActivityPanel(this);
    panel_->setObjectName("activityWindow");
    panel_->setWindowTitle(QObject::tr("Activity"));
    panel_->setAccessibleName(QObject::tr("Activity"));
    panel_->setMinimumSize(200, 0);
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    NSWindow::setFrameAutosaveName(panel_, kFrameName);

    action_ = new QAction(QObject::tr("Activity"), this);
    action_->setObjectName("activityMenuItem");
    action_->setShortcut(QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_A));
    action_->setShortcutContext(Qt::ApplicationShortcut);
    QObject::connect(action_, &QAction::triggered, this, [this] { showWindow(); });
}

QImage VLTaskActivityController::toolbarIcon()
{
    static const QImage icon = [] {
        QImage image(19, 19, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
        for (int bottom : {3, 8, 13}) {
            // Turns a distance from the bottom into a top coordinate for a bar 2 pixels high: 3, 8
            // and 13 become 14, 9 and 4.
            const int top = 19 - bottom - 2; // measured up from the image's bottom
            painter.fillRect(QRect(1, top, 3, 2), Qt::black);
            painter.fillRect(QRect(6, top, 12, 2), Qt::black);
        }
        return image;
    }();
    return icon;
}

bool VLTaskActivityController::isVisible() const
{
    if (popover_) return popover_->isVisible();
    return panel_->isVisible();
}

void VLTaskActivityController::showRelativeToView(QWidget* view)
{
    // One popover at a time: a second request leaves the open one as it is.
    if (popover_) return;
    auto* popover = new ActivityPopover([this] { popoverDidClose(); });
    auto* layout = new QVBoxLayout(popover);
    layout->setContentsMargins(1, 1, 1, 1);
    // Takes the list from wherever it is, including an open window.
    viewController_->setParent(popover);
    viewController_->resize(VLTaskActivityViewController::suggestedBounds());
    // The minimum size makes adjustSize() fit the popover around the list. popoverDidClose() lifts
    // it again so that the window can be made smaller.
    viewController_->setMinimumSize(VLTaskActivityViewController::suggestedBounds());
    layout->addWidget(viewController_);
    viewController_->show();
    viewController_->updateProgressViews();
    popover_ = popover;
    popover->adjustSize();
    // Centres the popover under the view's bottom edge: for a view 40 wide and a popover 240 wide,
    // the left edge lies at 20 - 120 = -100 in the view's coordinates.
    QPoint at = view ? view->mapToGlobal(QPoint(view->width() / 2 - popover->width() / 2, view->height()))
                     : QPoint(0, 0);
    popover->move(at);
    popover->show();
}

void VLTaskActivityController::popoverDidClose()
{
    // Runs while the popover is being hidden, before its deletion. The list is detached only if it
    // is still in this popover, so a host that has already taken it keeps it.
    if (viewController_->parentWidget() == popover_) {
        viewController_->hide();
        viewController_->setParent(nullptr);
    }
    viewController_->setMinimumSize(0, 0);
    popover_ = nullptr;
}

void VLTaskActivityController::prepareContent()
{
    // A saved frame is used only if it leaves a window with some area; otherwise the size comes
    // from the list and the position from the active window.
    if (!NSWindow::setFrameUsingName(panel_, defaults_) || panel_->width() < 1 || panel_->height() < 1) {
        const QSize size = viewController_->size().isEmpty() ? VLTaskActivityViewController::suggestedBounds()
                                                             : viewController_->size();
        panel_->resize(size);
        if (QWidget* main = QApplication::activeWindow(); main && main != panel_) {
            const QRect frame = main->frameGeometry();
            QPoint at(frame.right() + 20, frame.top() + 20);
            const QScreen* screen = main->screen();
            // Moves the window left by its own width when it would not fit on the screen. With the
            // active window's right edge at 1900 on a screen 1920 wide, a window 240 wide starts
            // at 1920 and is moved to 1680.
            if (screen && !screen->availableGeometry().contains(QRect(at, size))) at.rx() -= size.width();
            panel_->move(at);
        }
    }
    // Adding the list to the layout also makes the window its parent. It was hidden when its last
    // host gave it back, so it has to be shown explicitly.
    panel_->layout()->addWidget(viewController_);
    viewController_->show();
}

void VLTaskActivityController::showWindow()
{
    // The same command closes the window when it is open.
    if (panel_->isVisible()) {
        panel_->close();
        return;
    }
    if (popover_) {
        popover_->close();
        // The list has to leave the popover first, so the call is repeated 100 ms later, when
        // popover_ should be null. Having this as context drops the retry if the controller is
        // gone.
        QTimer::singleShot(100, this, [this] { showWindow(); });
        return;
    }
    prepareContent();
    viewController_->updateProgressViews();
    panel_->show();
    panel_->raise();
    panel_->activateWindow();
}

void VLTaskActivityController::performClose()
{
    if (popover_) popover_->close();
    else panel_->close();
}

void VLTaskActivityController::windowWillClose()
{
    NSWindow::saveFrameUsingName(panel_, defaults_);
    // With a popover open the list is in use there, so the closing window leaves it alone.
    // Otherwise it is detached and hidden, ready for the next host.
    if (!popover_ && viewController_->parentWidget() == panel_) {
        panel_->layout()->removeWidget(viewController_);
        viewController_->hide();
        viewController_->setParent(nullptr);
    }
}

void VLTaskActivityController::applicationWillTerminate()
{
    // Has to be recorded while the window is still open, since closing it first would store false.
    defaults_->setObject(kOpenAtQuitKey, ns::Value(panel_->isVisible()));
    if (panel_->isVisible()) NSWindow::saveFrameUsingName(panel_, defaults_);
    (void)defaults_->synchronize();
}

void VLTaskActivityController::restoreAfterMainWindowShown(QWidget* mainWindow)
{
    if (!defaults_->boolForKey(kOpenAtQuitKey) || !mainWindow) return;
    auto reopen = [this] {
        // Checked again at the moment of reopening, because showWindow() would close a window that
        // is already visible.
        if (!panel_->isVisible()) showWindow();
    };
    if (mainWindow->isVisible()) {
        reopen();
        return;
    }
    // Waits for the main window's first show.
    struct Watch : QObject {
        std::function<void()> then;
        bool eventFilter(QObject* o, QEvent* e) override
        {
            if (e->type() == QEvent::Show) {
                // The watcher serves a single show, so it takes itself off before anything else
                // can trigger it again.
                o->removeEventFilter(this);
                // Copied out because the watcher is about to be deleted. The copy runs from the
                // event loop, after the main window's show event has been handled.
                auto run = then;
                deleteLater();
                QTimer::singleShot(0, qApp, run);
            }
            return false;
        }
    };
    auto* watch = new Watch;
    watch->then = reopen;
    // Makes the main window the owner, so the watcher is cleaned up with it even if it is never
    // shown.
    watch->setParent(mainWindow);
    mainWindow->installEventFilter(watch);
}
