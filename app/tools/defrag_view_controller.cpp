/*
 * Shows how fragmented a volume is and runs the defragmentation. A report task streams a verdict,
 * a block bitmap and the fragmented files; files pass through a background package lookup and
 * return to the main queue, where the map, rows_ and groupedFiles_ are updated. fragInfoTask_
 * marks the current report, and results from another run are dropped. The progress button ends a
 * running report, asks for confirmation, then queues a group of unmount, scan, verify, defrag and
 * mount tasks. When that group ends without error or cancellation, a new report starts.
 * loadToolView must come first, since the rest needs its widgets and queues.
 */
#include "app/tools/defrag_view_controller.h"

#include <QAbstractButton>
#include <QApplication>
#include <QStyle>
#include <QCheckBox>
#include <QFileInfo>
#include <QFrame>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QIcon>
#include <QLabel>
#include <QMimeDatabase>
#include <QPainter>
#include <QStyledItemDelegate>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <system_error>

#include "app/presentation/tool_container_view.h"
#include "app/views/defrag_view.h"
#include "app/views/scrub_view.h"
#include "appframework/application.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "base/byte_values.h"
#include "base/file_extensions.h"
#include "base/filesystem.h"
#include "base/utilities.h"
#include "hfsvolume/metadata_estimate.h"
#include "media/media.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "platform/net/operation_queue.h"
#include "platform/qt/desktop_services.h"
#include "platform/workspace/file_manager.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/scan_task.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/task_guards.h"
#include "tasks/task_monitor.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "trace/app_log.h"
#include "uikit/progress_view.h"
#include "app/presentation/presentation_text.h"

namespace {

namespace fs = kestrune::filesystem::v1;

std::shared_ptr<ns::UserDefaults> defragDefaults() { return ns::UserDefaults::standardUserDefaults(); }

// The folder holding path ("/" for a top-level item, empty for a name).
std::string parentOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}
// A path without a slash is its own last component, while one ending in a slash gives an empty
// string, so callers should strip trailing slashes first.
std::string lastComponentOf(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// These identifiers are looked up in VLToolRegistry by taskDidTerminate, to name the tool that a
// failed run's message points to.
constexpr char kRepairToolID[] = "E1DF596A-21AC-4692-B800-E3CDC9BDE195";
constexpr char kPhysicalCheckToolID[] = "09CF171A-391F-4DDD-BAA5-1E35737A3D1E";
constexpr std::uint64_t kJournaledEstimateBoundary = 10737418240ull; // 10 GiB
constexpr std::uint64_t kMinimumFreeCap = 67108864ull;               // 64 MiB

// The file column: the name over the path in the secondary colour, the
// file's icon at the left.
class FileCellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    // The style draws just the cell's background and selection, because text and icon are cleared
    // from the option first; both are then painted by hand over it. The subtitle comes from
    // Qt::UserRole, where reloadTable stores the path.
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QStyleOptionViewItem opt = option;
        initStyleOption(&opt, index);
        const QString title = index.data(Qt::DisplayRole).toString();
        const QString subtitle = index.data(Qt::UserRole).toString();
        opt.text.clear();
        opt.icon = QIcon();
        const QWidget* widget = option.widget;
        QStyle* style = widget ? widget->style() : nullptr;
        if (style) style->drawControl(QStyle::CE_ItemViewItem, &opt, painter, widget);
        // With a 38-pixel row this leaves 34 pixels of height, so the 32-pixel icon sits one pixel
        // below the top of r. The text starts 40 pixels in, which leaves an 8-pixel gap after the
        // icon.
        const QRect r = option.rect.adjusted(4, 2, -4, -2);
        const QIcon icon = qvariant_cast<QIcon>(index.data(Qt::DecorationRole));
        if (!icon.isNull()) icon.paint(painter, QRect(r.left(), r.top() + (r.height() - 32) / 2, 32, 32));
        const QRect text = r.adjusted(40, 0, 0, 0);
        const bool selected = option.state & QStyle::State_Selected;
        const QPalette& pal = option.palette;
        painter->save();
        painter->setPen(selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text));
        painter->drawText(text.adjusted(0, 0, 0, -text.height() / 2), Qt::AlignLeft | Qt::AlignBottom,
                          option.fontMetrics.elidedText(title, Qt::ElideMiddle, text.width()));
        painter->setPen(selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::PlaceholderText));
        painter->drawText(text.adjusted(0, text.height() / 2, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                          option.fontMetrics.elidedText(subtitle, Qt::ElideMiddle, text.width()));
        painter->restore();
    }
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        QSize s = QStyledItemDelegate::sizeHint(option, index);
        // 38 pixels hold the 32-pixel icon and its margins. loadToolView sets the same number as
        // the table's default section size, so change the two together.
        s.setHeight(std::max(s.height(), 38));
        return s;
    }
};

// A file's icon: its own kind when it exists, else the kind its name's
// extension gives (the path's, then the display name's), else a plain
// document.
QIcon iconForRow(const VLDefragListRow& row)
{
    QMimeDatabase mimes;
    const QString path = QString::fromStdString(row.path());
    // Qt's default type means that nothing was recognised. It yields a null icon here, so that the
    // search moves on to the next source instead of settling for a generic picture too early.
    auto themed = [](const QMimeType& type) {
        if (!type.isValid() || type.isDefault()) return QIcon();
        QIcon icon = QIcon::fromTheme(type.iconName());
        if (icon.isNull()) icon = QIcon::fromTheme(type.genericIconName());
        return icon;
    };
    QIcon icon;
    // The leading slash is required because QFileInfo would resolve a relative path against the
    // working directory and could find an unrelated file.
    if (path.startsWith(QLatin1Char('/')) && QFileInfo::exists(path)) icon = themed(mimes.mimeTypeForFile(path));
    if (icon.isNull()) icon = themed(mimes.mimeTypeForFile(path, QMimeDatabase::MatchExtension));
    if (icon.isNull())
        icon = themed(mimes.mimeTypeForFile(QString::fromStdString(row.displayName()), QMimeDatabase::MatchExtension));
    if (icon.isNull()) icon = QIcon::fromTheme(QStringLiteral("text-x-generic"));
    if (icon.isNull()) icon = QIcon::fromTheme(QStringLiteral("application-octet-stream"));
    if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_FileIcon);
    return icon;
}

} // namespace

// The observer is removed and a running report is stripped of its handlers before the members go.
// Work already waiting on the main queue guards itself: the defaults callback tests alive_, the
// file callbacks lock a weak pointer.
VLDefragViewController::~VLDefragViewController()
{
    *alive_ = false;
    if (defaultsToken_) ns::NotificationCenter::defaultCenter().removeObserver(defaultsToken_);
    if (fragInfoTask_) terminateFragInfoTask();
}

// --- the view -------------------------------------------------------------------------------

void VLDefragViewController::loadToolView()
{
    // The widget has no parent until setToolView receives it at the end, when its children, the
    // observer and the queues are in place.
    auto* tool = new QWidget;
    tool->setObjectName(QStringLiteral("defragToolView"));
    auto* layout = new QVBoxLayout(tool);
    layout->setContentsMargins(0, 0, 0, 0);
    tabView_ = new QTabWidget(tool);
    tabView_->setObjectName(QStringLiteral("tabView"));
    layout->addWidget(tabView_);

    // Tab 0: the map, the strip at its left, the legend under it.
    auto* volumeFragView = new QWidget;
    volumeFragView->setObjectName(QStringLiteral("volumeFragView"));
    auto* volumeLayout = new QVBoxLayout(volumeFragView);
    auto* mapRow = new QHBoxLayout;
    mapRow->setSpacing(static_cast<int>(scrubDefragViewSpacing_));
    scrub_ = new DefragScrubView(volumeFragView);
    scrub_->setObjectName(QStringLiteral("scrubView"));
    scroll_ = new VLDefragScrollView(volumeFragView);
    scroll_->setObjectName(QStringLiteral("diskMapScrollView"));
    scroll_->setMinimumSize(320, 160);
    // The strip has to exist before the map can be linked to it, hence the creation order above.
    scroll_->defragView()->setScrubView(scrub_);
    scroll_->defragView()->setAccessibleName(VLLocalizedQString("Volume block map"));
    mapRow->addWidget(scrub_);
    mapRow->addWidget(scroll_, 1);
    volumeLayout->addLayout(mapRow, 1);
    auto* legend = new QHBoxLayout;
    // The order must match the block type numbers: the loop index picks the name, the colour from
    // colorForBlockType and the position in swatches_ that colorSwatch later reads.
    const char* names[] = {"Free", "Used", "Reserved", "Fragmented"};
    for (int type = 0; type < 4; ++type) {
        auto* swatch = new QFrame(volumeFragView);
        swatch->setObjectName(QStringLiteral("color%1").arg(QString::fromLatin1(names[type])));
        swatch->setFixedSize(12, 12);
        swatch->setFrameShape(QFrame::Box);
        // Without this the frame would not paint its Window colour, and the swatch would show its
        // parent's background.
        swatch->setAutoFillBackground(true);
        QColor colour = scroll_->defragView()->colorForBlockType(type);
        // Free blocks show the scroll area's white.
        if (type == VLDefragView::Free) colour = Qt::white;
        QPalette pal = swatch->palette();
        pal.setColor(QPalette::Window, colour);
        swatch->setPalette(pal);
        swatches_.push_back(swatch);
        legend->addWidget(swatch);
        auto* label = new QLabel(VLLocalizedQString(names[type]), volumeFragView);
        label->setBuddy(swatch);
        legend->addWidget(label);
        legend->addSpacing(12);
    }
    legend->addStretch(1);
    countLabel_ = new QLabel(volumeFragView);
    countLabel_->setObjectName(QStringLiteral("fragmentedFilesLabel"));
    legend->addWidget(countLabel_);
    volumeLayout->addLayout(legend);
    tabView_->addTab(volumeFragView, VLLocalizedQString("Volume"));

    // Tab 1: the list of fragmented files.
    auto* fileFragView = new QWidget;
    fileFragView->setObjectName(QStringLiteral("fileFragView"));
    auto* fileLayout = new QVBoxLayout(fileFragView);
    table_ = new QTableWidget(0, 3, fileFragView);
    table_->setObjectName(QStringLiteral("fileFragmentsTableView"));
    table_->setAccessibleName(VLLocalizedQString("Fragmented files"));
    table_->setHorizontalHeaderLabels(
        {VLLocalizedQString("File"), VLLocalizedQString("Size"), VLLocalizedQString("Fragments")});
    // The header labels are localized, so each column also carries a fixed key that does not
    // change with the language.
    table_->horizontalHeaderItem(0)->setData(Qt::UserRole, QStringLiteral("file"));
    table_->horizontalHeaderItem(1)->setData(Qt::UserRole, QStringLiteral("size"));
    table_->horizontalHeaderItem(2)->setData(Qt::UserRole, QStringLiteral("count"));
    table_->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    table_->verticalHeader()->hide();
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    // A view does not take ownership of its delegate, so the table is made its parent and deletes
    // it.
    table_->setItemDelegateForColumn(0, new FileCellDelegate(table_));
    table_->verticalHeader()->setDefaultSectionSize(38);
    QObject::connect(table_, &QTableWidget::cellDoubleClicked, table_, [this](int, int) { doubleClickedFiles(); });
    fileLayout->addWidget(table_, 1);
    showContents_ = new QCheckBox(VLLocalizedQString("Show package contents"), fileFragView);
    showContents_->setObjectName(QStringLiteral("showPackageContents"));
    // The stored value is applied before the signal is connected, so building the view does not
    // write the setting back.
    showContents_->setChecked(showPackageContents());
    // The box just stores the setting. The list is regrouped by the defaults observer below, so a
    // change made elsewhere takes the same path as a click.
    QObject::connect(showContents_, &QCheckBox::toggled, showContents_,
                     [](bool on) { defragDefaults()->setObject(kVLDefragShowPackageContentsKey, on); });
    fileLayout->addWidget(showContents_);
    tabView_->addTab(fileFragView, VLLocalizedQString("Files"));

    showScrubView(false);
    lastShowContents_ = showPackageContents();
    std::weak_ptr<bool> alive = alive_;
    // The notification does not say which key changed, so the current value is compared with
    // lastShowContents_ and other changes are ignored. alive is tested on the main queue rather
    // than at posting time, because the controller can be destroyed between the two.
    defaultsToken_ = ns::NotificationCenter::defaultCenter().addObserver(
        ns::NSUserDefaultsDidChangeNotification, nullptr, nullptr, [this, alive](const ns::Notification&) {
            // Changes may come from any thread.
            ns::mainQueue().async([this, alive] {
                if (alive.expired()) return;
                const bool now = showPackageContents();
                if (now == lastShowContents_) return;
                lastShowContents_ = now;
                if (showContents_ && showContents_->isChecked() != now) {
                    // Without the blocker, setChecked would emit toggled, which writes the setting
                    // again while a change to it is being handled.
                    const QSignalBlocker block(showContents_);
                    showContents_->setChecked(now);
                }
                regroupPackages();
            });
        });
    // Package lookups and directory sizes use separate queues, so that walking a large package
    // does not hold up the files still waiting to be matched.
    fragQ_ = ns::OperationQueue::create("defrag.files", 1);
    sizeQ_ = ns::OperationQueue::create("defrag.sizes", 4);
    setToolView(tool);
}

VLDefragView* VLDefragViewController::diskMapView() const { return scroll_ ? scroll_->defragView() : nullptr; }

// Gives nullptr for a type outside the legend, and for any type before loadToolView has filled
// swatches_.
QFrame* VLDefragViewController::colorSwatch(int type) const
{
    if (type < 0 || static_cast<std::size_t>(type) >= swatches_.size()) return nullptr;
    return swatches_[static_cast<std::size_t>(type)];
}

bool VLDefragViewController::showPackageContents() const
{
    return defragDefaults()->boolForKey(kVLDefragShowPackageContentsKey, false);
}

void VLDefragViewController::showScrubView(bool show)
{
    if (!scrub_ || scrubShown_ == show) return;
    scrubShown_ = show;
    // The strip's room goes to the map and comes back from it (the row's
    // layout moves and widens the map's scroll area).
    scrub_->setVisible(show);
}

// --- the represented object -------------------------------------------------------------

void VLDefragViewController::representedObjectDidChange() { objectOrHelpChanged(); }
void VLDefragViewController::helpViewDidHide() { objectOrHelpChanged(); }

// Both a new object and the closing of the help view end up here, and neither does anything while
// help is showing. The old report is ended before a new one starts, so two never feed the same
// map. A restricted device gets no report, yet its button is still enabled.
void VLDefragViewController::objectOrHelpChanged()
{
    if (isHelpViewShowing() || !scroll_) return;
    const auto media = mediaObject();
    showScrubView(media != nullptr);
    if (fragInfoTask_) terminateFragInfoTask();
    if (media && !media->restrictedDevice()) startFragInfo();
    if (QAbstractButton* button = progressButton()) button->setEnabled(media != nullptr);
}

// --- scale and run ------------------------------------------------------------------------

std::uint32_t VLDefragViewController::zoomForBlocks(std::uint64_t blocks, std::uint64_t capacity)
{
    // Finds the smallest power of two that brings the block count within capacity. With 30,000,000
    // blocks and a capacity of 3,072,000, a shift by 3 gives 3,750,000, still too many, and a
    // shift by 4 gives 1,875,000, so the result is 16. The largest result, 2 to the power 30,
    // still fits the signed 32-bit scale that startFragInfo passes on.
    for (unsigned n = 0; n <= 29; ++n)
        if ((blocks >> n) <= capacity) return 1u << n;
    return 1u << 30;
}

// Starts a fresh report for the current media and empties what the last one showed. It does not
// end a report already in progress; objectOrHelpChanged does that before calling.
void VLDefragViewController::startFragInfo()
{
    const auto media = mediaObject();
    VLDefragView* map = diskMapView();
    if (!media || !map) return;
    const QRect frame = scroll_->geometry();
    // Allows twelve blocks per pixel of the scroll area, so a 640 by 400 frame has room for
    // 3,072,000. The lower bound of zero matters because converting a negative double to an
    // unsigned integer is undefined.
    const auto capacity = static_cast<std::uint64_t>(std::max(0.0, frame.width() * 12.0 * frame.height()));
    std::uint64_t blocks = media->fsBlockCount();
    if (blocks == 0) {
        VLLogInfo("defrag warning: failed to obtain fs block count for %s", media->bsdName().c_str());
        // Without a file system count, the scale is worked out from the device's size in units of
        // 4096 bytes.
        blocks = media->devBlockCount() * media->devBlockSize() / 4096;
    }
    zoom_ = zoomForBlocks(blocks, capacity);

    auto task = VLFragInfoTask::taskWithMedia(media);
    if (!task) return;
    task->setScale(static_cast<std::int32_t>(zoom_));
    task->setSupportTask(true);
    // The handlers are stored in the task, so they hold the controller weakly and lock it on each
    // call; a strong pointer would let the task keep a closed page alive. The cast is needed
    // because weak_from_this gives the base class.
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    auto page = [weak] { return std::static_pointer_cast<VLDefragViewController>(weak.lock()); };
    task->setInfoHandler([page](double used, double total) {
        if (auto self = page()) {
            // fragInfoDidTerminate reads this flag to decide whether it must supply a verdict
            // itself.
            self->infoArrived_ = true;
            if (VLToolProgressViewProxy* progress = self->progressView())
                progress->setDescription(self->fragInfoMessageForUsedSpace(used, total));
        }
    });
    task->setBitmapHandler([page](const ns::Data& bitmap, std::uint32_t lastBlock) {
        auto self = page();
        VLDefragView* view = self ? self->diskMapView() : nullptr;
        const auto media = self ? self->mediaObject() : nullptr;
        if (!view || !media) return;
        const std::uint64_t zoom = self->zoom_;
        // The map counts in scaled cells, not in file system blocks, so the total is divided by
        // the scale given to the task. With 30,000,000 blocks and a zoom of 16 it is 1,875,000.
        // The total must become non-zero here, since fileFound takes zero as a bitmap that never
        // loaded.
        view->setTotalBlocks(media->fsBlockCount() / zoom);
        view->setData(&bitmap);
        // A last block of zero is replaced by one before scaling: at zoom 1 the result is 1, at
        // any larger zoom it is 0.
        view->setReservedZoneLastBlock((lastBlock ? lastBlock : 1) / zoom);
        view->adjustDiskMapViewSize();
        if (self->scroll_) self->scroll_->ensureVisible(0, 0);
    });
    std::weak_ptr<VLFragInfoTask> weakTask = task;
    task->setFileHandler([page, weakTask](const VLFragmentedFile& file) {
        auto self = page();
        if (self && self->fragInfoTask_) self->fileFound(file, self->fragInfoTask_);
    });
    // Reset before the task is queued, so that a verdict from the previous run is not credited to
    // this one.
    infoArrived_ = false;
    auto self = shared_from_this();
    // The monitor and the exclusive access are set up before the task is queued, so its end is not
    // missed.
    fragInfoMonitor_ = VLTaskMonitor::defaultTaskMonitorWithTask(task, self);
    fragInfoMonitor_->setDidTerminateAction(VLTaskMonitor::action(&VLDefragViewController::fragInfoDidTerminate));
    VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(task, VLTaskMediaClaims(), nullptr);
    fragInfoTask_ = task;
    VLMediaTaskController::controllerForMedia(media)->addTaskAndRunNext(task);

    map->clearAll();
    // rows_ is emptied before reloadTable, which builds the table from it. Lookups still pending
    // from an earlier run cannot refill it, because fileFound compares instance IDs.
    rows_.clear();
    reloadTable();
    groupedFiles_.clear();
    numberOfFragmentedFiles_ = 0;
    if (countLabel_) countLabel_->clear();
}

void VLDefragViewController::terminateFragInfoTask()
{
    // The member is emptied before terminate is called, so a termination notice that follows does
    // not match fragInfoTask_ and leaves the progress view alone. The handlers are cleared first
    // to keep late results of this run away from the page. With no current task this does nothing.
    auto task = std::move(fragInfoTask_);
    fragInfoTask_.reset();
    if (!task) return;
    task->setInfoHandler(nullptr);
    task->setBitmapHandler(nullptr);
    task->setFileHandler(nullptr);
    task->terminate();
}

// Walks upwards and returns the nearest enclosing package, starting with the given path itself.
// For a file inside /A.app/B.bundle, where both are packages, the result is /A.app/B.bundle and
// not /A.app.
std::optional<std::string> VLDefragViewController::topPackageURLForURL(const std::optional<std::string>& url)
{
    if (!url) return std::nullopt;
    std::string at = *url;
    while (at.size() > 1 && at.back() == '/') at.pop_back();
    // The root is never tested, and a relative path ends the walk once parentOf returns an empty
    // string. The bound of 256 steps limits the work for a very deep path.
    for (int examined = 0; examined < 256; ++examined) {
        if (at.empty() || at == "/") return std::nullopt;
        std::error_code ec;
        if (fs::is_package(fs::path(at), ec)) return at;
        at = parentOf(at);
    }
    return std::nullopt;
}

// Works in three steps: checks on the spot, a package lookup on fragQ_ since it touches the disk,
// then all changes to rows and groups on the main queue. The file is copied because the lookup
// outlives this call.
void VLDefragViewController::fileFound(const VLFragmentedFile& file, const std::shared_ptr<VLFragInfoTask>& task)
{
    VLDefragView* map = diskMapView();
    // No cells in the map means that the bitmap handler has not delivered a usable bitmap. The
    // file could not be placed, so the whole report is given up.
    if (!map || map->totalBlocks() == 0) {
        KTLogWarning("frag info received after an assumed bitmap load failure.");
        terminateFragInfoTask();
        return;
    }
    if (!fragQ_) {
        KTLogError("FRAGQ IS NULL!");
        terminateFragInfoTask();
        return;
    }
    const bool showContents = showPackageContents();
    // The ID identifies the run. By the time the lookup returns, another report may have started,
    // and comparing IDs avoids keeping the task itself alive.
    const std::string instance = task ? task->instanceID() : std::string();
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    auto copy = std::make_shared<const VLFragmentedFile>(file);
    auto sizes = sizeQ_;
    fragQ_->async([weak, copy, showContents, instance, sizes] {
        std::optional<std::string> package;
        // Anything but an absolute path is treated as having no package. The search starts at the
        // holding folder, so the file itself is not tested.
        if (!copy->path.empty() && copy->path[0] == '/')
            package = topPackageURLForURL(parentOf(copy->path));
        ns::mainQueue().async([weak, copy, showContents, instance, package, sizes] {
            auto self = std::static_pointer_cast<VLDefragViewController>(weak.lock());
            // Drops the result if the page is gone, the report has ended or a different run is now
            // current.
            if (!self || !self->fragInfoTask_ || self->fragInfoTask_->instanceID() != instance) return;
            if (package) {
                // Indexing creates an empty pointer for a package seen for the first time, and the
                // reference lets the block below fill that map entry in place.
                auto& row = self->groupedFiles_[*package];
                if (!row) {
                    row = std::make_shared<VLPackageFragFile>();
                    row->path = *package;
                    row->displayName = lastComponentOf(*package);
                    // The group is recorded even when contents are shown and no row is added, so
                    // that regroupPackages can switch the display later without another report.
                    if (!showContents) self->addRow({nullptr, row});
                    // A weak pointer lets the package go when a new report clears the groups and
                    // rows. The size is then discarded instead of reaching a row nobody shows.
                    std::weak_ptr<VLPackageFragFile> weakRow = row;
                    sizes->async([weak, weakRow, path = *package] {
                        const std::uint64_t size = NSFileManager::logicalSizeOfDirectory(path);
                        // The row keeps the size it has, and a main queue round trip and a table
                        // rebuild are saved.
                        if (size == 0) return;
                        ns::mainQueue().async([weak, weakRow, size] {
                            auto self = std::static_pointer_cast<VLDefragViewController>(weak.lock());
                            auto row = weakRow.lock();
                            if (!self || !row) return;
                            row->size = size;
                            self->reloadTable();
                        });
                    });
                }
                // The package's count is the sum over its fragmented files: files with 3 and 5
                // fragments give 8. Its row shares this object, so the reloadTable call below
                // shows the new sum and sorts by it.
                row->fragmentCount += copy->numberOfFragments();
                row->files.push_back(*copy);
            }
            if (VLDefragView* view = self->diskMapView()) view->addFragmentedFile(*copy);
            ++self->numberOfFragmentedFiles_;
            if (self->countLabel_)
                self->countLabel_->setText(QString::fromStdString(
                    VLFormat(VLLocalized(self->numberOfFragmentedFiles_ == 1 ? "%@ fragmented file"
                                                                              : "%@ fragmented files"),
                             {VLCountText(self->numberOfFragmentedFiles_)})));
            // A packaged file gets its own row just when contents are shown; otherwise the
            // package's row stands for it.
            if (showContents || !package) self->addRow({copy, nullptr});
            self->reloadTable();
        });
    });
}

void VLDefragViewController::addRow(VLDefragListRow row) { rows_.push_back(std::move(row)); }

void VLDefragViewController::removePackageRow(const VLPackageFragFile* package)
{
    std::erase_if(rows_, [&](const VLDefragListRow& r) { return r.package.get() == package; });
}

// Rebuilds the list from groupedFiles_ after the setting changes, without reading the disk. Rows
// of files outside packages stay as they are. It expects the list to be in the opposite state,
// since it adds a row for each package or packaged file without looking for an existing one.
void VLDefragViewController::regroupPackages()
{
    const bool show = showPackageContents();
    for (const auto& [path, package] : groupedFiles_) {
        if (show) {
            removePackageRow(package.get());
            for (const auto& file : package->files) addRow({std::make_shared<const VLFragmentedFile>(file), nullptr});
        } else {
            const std::string prefix = path + "/";
            // The package's own files leave the list (those of a package
            // inside it belong to that package's row).
            std::erase_if(rows_, [&](const VLDefragListRow& r) {
                // Files are matched by path because the rows hold separate copies of them, so
                // comparing pointers would find nothing.
                return r.file && std::any_of(package->files.begin(), package->files.end(),
                                             [&](const VLFragmentedFile& f) { return f.path == r.file->path; });
            });
            addRow({nullptr, package});
        }
    }
    reloadTable();
}

// Sorts rows_ itself, most fragments first, then fills the table in the same order. Table row i
// therefore matches rows_[i], which doubleClickedFiles relies on; letting the table sort itself
// would break that. Counts of 8, 3 and 3 come out with the 8 first and the two 3s ordered by name.
void VLDefragViewController::reloadTable()
{
    std::stable_sort(rows_.begin(), rows_.end(), [](const VLDefragListRow& a, const VLDefragListRow& b) {
        // Equal counts in their names' order, so that a regrouping gives
        // back the same list.
        if (a.numberOfFragments() != b.numberOfFragments()) return a.numberOfFragments() > b.numberOfFragments();
        return a.displayName() < b.displayName();
    });
    if (!table_) return;
    table_->setRowCount(static_cast<int>(rows_.size()));
    for (int i = 0; i < static_cast<int>(rows_.size()); ++i) {
        const VLDefragListRow& row = rows_[static_cast<std::size_t>(i)];
        auto* file = new QTableWidgetItem(iconForRow(row), QString::fromStdString(row.displayName()));
        // FileCellDelegate reads this role for the line under the name.
        file->setData(Qt::UserRole, QString::fromStdString(row.path()));
        file->setToolTip(QString::fromStdString(row.path()));
        // The table owns its items and deletes the one it replaces, so rebuilding over filled
        // cells does not leak.
        table_->setItem(i, 0, file);
        auto* size = new QTableWidgetItem(QString::fromStdString(KTNumberByteValue::humanReadableStringFromByteCount(row.size()).str()));
        size->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table_->setItem(i, 1, size);
        auto* count = new QTableWidgetItem(QString::number(row.numberOfFragments()));
        count->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
        table_->setItem(i, 2, count);
    }
}

void VLDefragViewController::doubleClickedFiles()
{
    if (!table_) return;
    const int row = table_->currentRow();
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return;
    const std::string& path = rows_[static_cast<std::size_t>(row)].path();
    std::error_code ec;
    // Names without an absolute path cannot be revealed, and a listed file may have been deleted
    // since the report. Both cases end quietly.
    if (path.empty() || path[0] != '/' || !fs::exists(fs::path(path), ec)) return;
    std::string why;
    if (!workspace::show_items({path}, why)) VLLog(2, "Could not reveal %s: %s", path.c_str(), why.c_str());
}

// --- verdict and free space ------------------------------------------------------------------

QString VLDefragViewController::fragInfoMessage(double used, double total, const KTMedia* media, double threshold)
{
    // Both figures are percentages, hence the factor 0.01 before formatting. Both must reach 1 for
    // the detailed sentence: 30 and 12 do, while 0.6 and 0.2 fall through to the second message. A
    // negative used is the signal for a failed report.
    if (used >= 1 && total >= 1) {
        std::string text = VLFormat(VLLocalized("The used space is %@ fragmented (%@ of total space)."),
                                    {VLPercentText(used * 0.01), VLPercentText(total * 0.01)});
        if (media) {
            const std::uint64_t size = media->size();
            std::uint64_t usedSize = media->usedSize();
            // A used size equal to the whole size is counted as zero, which fails the one-tenth
            // test below for any volume of at least ten bytes.
            if (usedSize == size) usedSize = 0;
            // A defrag is advised when fragmentation reaches the threshold, the media is not solid
            // state and at least a tenth of it is in use. On a 500 GB disk holding 40 GB the
            // advice is left out, as 50 GB would be needed.
            if (used >= threshold && !media->isSolidState() && usedSize >= size / 10)
                text = VLFormat("%@ %@", {text, VLLocalized("A defrag is recommended.")});
        }
        return QString::fromStdString(text);
    }
    if (used >= 0) return VLLocalizedQString("The used space is not significantly fragmented.");
    return VLLocalizedQString("Could not load fragmentation info");
}

QString VLDefragViewController::fragInfoMessageForUsedSpace(double used, double total) const
{
    const auto media = mediaObject();
    return fragInfoMessage(used, total, media.get(), defragDefaults()->doubleForKey(kVLFragWarningThresholdKey, 25));
}

bool VLDefragViewController::canDefragMedia(KTMedia& media, std::uint64_t physicalMemory)
{
    const std::uint64_t blocks = media.fsBlockCount();
    const std::uint64_t blockSize = media.fsBlockSize();
    // With the geometry unknown nothing can be computed, so the volume is allowed rather than
    // refused.
    if (blocks == 0 || blockSize == 0) return true;
    std::uint64_t free = media.isMounted() ? media.availableSize() : media.fsFreeBlockCount() * blockSize;
    const std::uint64_t volumeSize = blocks * blockSize;
    if (volumeSize > kJournaledEstimateBoundary && media.isJournaled()) {
        // The estimated metadata is taken off the free space, and clamped at zero because the
        // unsigned subtraction would otherwise wrap to a huge value. A journaled 20 GiB volume
        // with 350 MiB free and an estimate of 300 MiB is left with 50 MiB.
        const std::uint64_t estimate = KTHFSMetadataEstimate(volumeSize, static_cast<std::uint32_t>(blockSize));
        // No estimate (a block size it cannot take) counts as no room.
        free = estimate == 0 || estimate > free ? 0 : free - estimate;
    }
    // The requirement is a sixteenth of physical memory, at most 64 MiB. A machine with 512 MiB
    // needs 32 MiB free, and from 1 GiB of memory upwards it stays at 64 MiB.
    const std::uint64_t minimum = std::min(physicalMemory / 16, kMinimumFreeCap);
    return free >= minimum && free > 0;
}

bool VLDefragViewController::canDefragMedia(KTMedia& media) const
{
    return canDefragMedia(media, KTApplication::physicalMemory());
}

void VLDefragViewController::enableProgressButton()
{
    if (QAbstractButton* button = progressButton()) button->setEnabled(true);
}

// --- the button ---------------------------------------------------------------------------------

void VLDefragViewController::progressButtonClicked(QAbstractButton* sender)
{
    const auto media = mediaObject();
    // Space is checked first, so a volume that is too full is turned down before its running
    // report is interrupted. The button stays disabled for three seconds. The timer is bound to
    // the container view and holds the controller weakly, so either may go away meanwhile.
    if (media && !busy() && !canDefragMedia(*media)) {
        progressView()->setDescription(VLLocalizedQString(kVLDefragNotEnoughSpaceMessage));
        ns::beep();
        if (sender) sender->setEnabled(false);
        std::weak_ptr<VLToolViewController> weak = weak_from_this();
        QTimer::singleShot(3000, containerView(), [weak] {
            if (auto self = std::static_pointer_cast<VLDefragViewController>(weak.lock())) self->enableProgressButton();
        });
        return;
    }
    if (fragInfoTask_) {
        // The press is remembered and the report is asked to stop. terminateFragInfoTask is not
        // used here, because fragInfoTask_ must still be set for fragInfoDidTerminate to recognise
        // the task and tidy up before it presses the button again.
        startDefrag_ = true;
        if (sender) sender->setEnabled(false);
        // The run's end presses the button again.
        fragInfoTask_->terminate();
        return;
    }
    // Everything but a first press on a ready, idle page is left to the base class.
    if (busy() || progressButtonState() != kStateReady || !media) {
        VLToolViewController::progressButtonClicked(sender);
        return;
    }
    const std::string okTitle = VLToolRegistry::shortNameOfTool(toolID());
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    // The button may be destroyed while the question is open; QPointer then turns null instead of
    // dangling.
    QPointer<QAbstractButton> button = sender;
    beginConfirmation(
        [okTitle](VLConfirmOperationController& confirm) {
            confirm.setMessage(VLFormat("%@\n\n%@", {VLConfirmOperationController::defaultMessage(),
                                                     VLLocalized(kVLDefragSSDNote)}));
            confirm.setOKButtonTitle(okTitle);
        },
        [weak, button](bool confirmed) {
            auto self = std::static_pointer_cast<VLDefragViewController>(weak.lock());
            // The state is tested again because an operation can have begun while the question was
            // open.
            if (!self || !confirmed || self->busy()) return;
            self->queueDefragChain();
            // queueDefragChain can return without queuing anything, so the press is passed to the
            // base class just when the page has become busy.
            if (self->busy()) self->VLToolViewController::progressButtonClicked(button.data());
        });
}

void VLDefragViewController::queueDefragChain()
{
    const auto object = mediaObject();
    const auto volume = object ? object->volumeProxy() : nullptr;
    if (!volume) return;
    // The defrag task is made first although it runs late: if it cannot be made, nothing has been
    // queued yet, and the group also borrows its icon.
    auto defrag = VLDefragTask::taskWithMedia(volume);
    if (!defrag) {
        progressView()->setDescription(VLLocalizedQString("This volume cannot be defragmented."));
        return;
    }
    auto self = shared_from_this();
    auto group = VLTask::create<VLTaskGroup>(volume);
    group->setName(VLToolRegistry::nameOfTool(toolID()));
    group->setIcon(defrag->icon());
    // Gives each member its own monitor and appends it to the group, so the order of these calls
    // is the order of the steps. An empty task is skipped and yields an empty monitor, which the
    // caller has to test.
    auto add = [&](const std::shared_ptr<VLTask>& task) {
        if (!task) return std::shared_ptr<VLTaskMonitor>();
        auto monitor = VLToolViewTaskMonitor::taskMonitorWithTask(task, self);
        group->addTask(task);
        return monitor;
    };
    add(VLUnmountTask::taskWithMedia(volume));
    // The scan and the verification are placed ahead of the defrag, so problems with the drive or
    // the file system can come to light before any blocks are moved. taskDidTerminate turns their
    // failures into advice.
    if (auto scan = VLScanTask::taskWithMedia(volume)) {
        scan->setBootZoneCheck(true);
        add(scan);
    }
    add(VLVerifyTask::taskWithMedia(volume));
    if (auto monitor = add(defrag))
        monitor->setProgressAction(VLTaskMonitor::action(&VLDefragViewController::defragProgressUpdate));
    // The mount state is read now, while the group has not yet unmounted the volume. A volume that
    // was not mounted gets no mount step.
    if (volume->isMounted())
        if (auto mount = VLMountTask::taskWithMedia(volume)) {
            mount->setSupportTask(true);
            add(mount);
        }
    VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(group, VLTaskMediaClaims(), nullptr);
    VLToolViewTaskMonitor::defaultTaskMonitorWithTask(group, self);
    // Created before the group is queued and added behind it as a task of its own, not as a member
    // of the group.
    auto remount = VLMountTask::remountTaskForMedia(volume);
    auto controller = VLMediaTaskController::controllerForMedia(volume);
    // Set before the group is queued, because taskDidTerminate ignores any group that is not the
    // running task.
    setRunningTask(group);
    controller->addTaskAndRunNext(group);
    if (remount) controller->addTask(remount);
}

void VLDefragViewController::cancelToolOperation(QAbstractButton* sender)
{
    const auto task = runningTask();
    // A true result from askBeforeCancelling ends the call here, without the base class cancelling
    // anything. A task that is not running is cancelled without a question.
    if (task && task->running() && askBeforeCancelling(sender, VLLocalized(kVLDefragCancelMessage))) return;
    VLToolViewController::cancelToolOperation(sender);
}

// --- monitors ------------------------------------------------------------------------------------

void VLDefragViewController::defragProgressUpdate(const ns::Notification& n)
{
    if (const auto task = n.objectAs<VLTask>())
        progressView()->setDescription(QString::fromStdString(task->elapsedRunTimeDescription()));
}

// A report gets a spinner; any other task resets the style to 0.
void VLDefragViewController::taskDidRun(const ns::Notification& n)
{
    const auto task = n.objectAs<VLTask>();
    if (std::dynamic_pointer_cast<VLFragInfoTask>(task)) {
        progressView()->setStyle(KTProgressView::spinning);
        progressView()->startAnimation();
    } else {
        progressView()->setStyle(0);
    }
}

void VLDefragViewController::fragInfoDidTerminate(const ns::Notification& n)
{
    const auto task = n.objectAs<VLTask>();
    // A notice from a report that has since been replaced must not stop the animation of the new
    // one, so the task is compared with the current one.
    if (fragInfoTask_ && task == fragInfoTask_) {
        progressView()->stopAnimation();
        progressView()->setStyle(KTProgressView::none);
        // A volume under one percent fragmented reports no figures; a run
        // that failed cannot say anything.
        if (!infoArrived_ && !startDefrag_)
            progressView()->setDescription(fragInfoMessageForUsedSpace(task->hasError() ? -1 : 0, 0));
        terminateFragInfoTask();
    }
    // The flag is cleared before the press so that it acts once. With fragInfoTask_ already
    // released above, the repeated press passes the report branch and goes on towards the
    // confirmation.
    if (startDefrag_) {
        startDefrag_ = false;
        enableProgressButton();
        progressButtonClicked(progressButton());
    }
}

// Each member has a monitor too, so everything except the end of the running group is filtered out
// first. A cancelled run without an error neither sets a message nor starts a report.
void VLDefragViewController::taskDidTerminate(const ns::Notification& n)
{
    const auto group = std::dynamic_pointer_cast<VLTaskGroup>(n.objectAs<VLTask>());
    if (!group || group != runningTask()) return;
    runningTaskDidEnd(&n);
    if (group->hasError()) {
        const auto errored = group->erroredTask();
        std::string text;
        // A verification that ended with code 5 gets no advice: it is not a scan task either, so
        // text stays empty and the description is left as it is.
        if (const auto verify = std::dynamic_pointer_cast<VLVerifyTask>(errored); verify && verify->lastErrorCode() != 5)
            text = VLFormat(VLLocalized("The file system may be corrupted. Please run %@ and try again."),
                            {VLToolRegistry::nameOfTool(kRepairToolID)});
        else if (std::dynamic_pointer_cast<VLScanTask>(errored))
            text = VLFormat(VLLocalized("The drive may have a hardware issue. Please run %@ and try again."),
                            {VLToolRegistry::nameOfTool(kPhysicalCheckToolID)});
        if (!text.empty()) progressView()->setDescription(QString::fromStdString(text));
    } else if (!group->canceled()) {
        // The map and the list still show the state before the run, so a new report replaces them.
        startFragInfo();
    }
}
