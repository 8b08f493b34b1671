/*
 * Runs the page on which a disk's partitions are added, deleted, resized, moved and renamed. A
 * loader task reads the map; its result reaches the page on the main queue, becomes display rows
 * and fills the model, the list and the pie together. The pie's selected index then decides which
 * tabs are enabled, which pane is shown and what preview is drawn. The progress button starts the
 * selected tab's handler, which gathers the values, asks for confirmation (except for a rename)
 * and builds a task through operations_. The page is disabled during a read or an operation, and
 * an ended operation leads to a new read.
 */
#include "app/tools/repartition/repartition_view_controller.h"

#include <QAbstractButton>
#include <QAction>
#include <QHBoxLayout>
#include <QItemSelectionModel>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QTimer>
#include <QVBoxLayout>

#include "app/presentation/tool_container_view.h"
#include "app/views/pie_chart_drive_view.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "base/byte_values.h"
#include "base/utilities.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "media/media_provider.h"
#include "platform/foundation/main_queue.h"
#include "platform/qt/desktop_services.h"
#include "tasks/operations/partition_list.h"
#include "tasks/operations/partition_tasks.h"
#include "tasks/task.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/task_monitor.h"
#include "tasks/task_text.h"
#include "trace/app_log.h"
#include "uikit/image_manager.h"

namespace {

// The bytes are taken as UTF-8, which is what QString::fromStdString expects, so volume names
// outside ASCII survive.
QString pageText(const std::string& s) { return QString::fromStdString(s); }
QString pageLocalized(const char* english) { return pageText(VLLocalized(english)); }

// Gives a rounded size for reading and the exact count for checking, as the confirmations quote
// both. The count is grouped by the default locale: 52428800 reads 52,428,800 in an English one.
std::string exactSize(std::uint64_t bytes)
{
    return VLFormat(VLLocalized("%@ (%@ bytes)"),
                    {KTNumberByteValue::humanReadableStringFromByteCount(bytes).str(),
                     QLocale().toString(static_cast<qulonglong>(bytes)).toStdString()});
}

// Makes one entry per row in the same order, so that an index in the pie is also a row number in
// the list and in the model. The selection code passes indexes between the three without
// translating them and depends on this.
std::vector<VLPieChartEntry> pieEntries(const std::vector<VLRepartRow>& rows)
{
    std::vector<VLPieChartEntry> out;
    out.reserve(rows.size());
    for (const auto& r : rows) out.push_back(VLPieChartEntry::fromPartitionRow(r.row, r.media != nullptr));
    return out;
}

// Holds the operations that new pages start with. The function-local static is made at first use,
// which avoids any dependence on the order of static initialisation, and it starts out empty.
std::shared_ptr<VLRepartitionOperations>& defaultOperations()
{
    static std::shared_ptr<VLRepartitionOperations> operations;
    return operations;
}

} // namespace

// Affects only pages initialised afterwards: initWithToolID takes its own shared pointer, so a
// page that already exists keeps the operations it began with.
void VLRepartitionViewController::setDefaultOperations(std::shared_ptr<VLRepartitionOperations> operations)
{
    defaultOperations() = std::move(operations);
}

void VLRepartitionViewController::registerPageClass()
{
    // The editor's operations are put in only when none were set, so operations installed before
    // registration stay in place.
    if (!defaultOperations()) setDefaultOperations(VLRepartitionEditorOperations());
    VLToolViewController::registerToolViewControllerClass(
        VLRepartitionToolID, [](const std::string& toolID) -> std::shared_ptr<VLToolViewController> {
            return VLToolViewController::create<VLRepartitionViewController>(toolID);
        });
}

// The notification centre and the pie are told to forget the page's observers. The pie's observer
// is removed only while pie_ is still set, since the view may never have been made.
VLRepartitionViewController::~VLRepartitionViewController()
{
    auto& center = ns::NotificationCenter::defaultCenter();
    if (updateObserver_) center.removeObserver(updateObserver_);
    for (const auto& token : lifeObservers_) center.removeObserver(token);
    if (pie_ && pieObserver_) pie_->removeSelectedItemIndexObserver(pieObserver_);
}

// Needs a shared owner: shared_from_this() throws while no shared_ptr holds the page, so this
// cannot be used in a constructor or in the destructor.
std::shared_ptr<VLRepartitionViewController> VLRepartitionViewController::self()
{
    return std::static_pointer_cast<VLRepartitionViewController>(shared_from_this());
}

void VLRepartitionViewController::initWithToolID(const std::string& toolID)
{
    VLToolViewController::initWithToolID(toolID);
    operations_ = defaultOperations();
    // The loader and the summary source are kept as replaceable function objects. The methods that
    // use them test them first, so an empty loader means no reads, and an empty summary source
    // makes prepareResize refuse.
    loader_ = VLRepartitionDefaultMapLoader();
    summarySource_ = [](const VLRepartRow& row) { return VLRepartHFSSummaryForVolumeInformation(row); };
    // A volume renamed or mounted elsewhere: new names in the rows, the map
    // is not read again.
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    for (const char* name : {kKTMediaNotificationRenamed, kKTMediaNotificationMounted})
        lifeObservers_.push_back(ns::NotificationCenter::defaultCenter().addObserver(
            name, nullptr, &ns::mainQueue(), [weak](const ns::Notification& n) {
                auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock());
                auto media = n.objectAs<KTMedia>();
                if (!page || !media) return;
                auto disk = page->mediaObject();
                // Skipped while a read is in flight, because that read replaces the whole list
                // anyway, and skipped for an empty list, which has no names to refresh.
                if (!disk || page->loadPartitionMapTask_ || page->model_.volumeList().empty()) return;
                // Only a direct child of the page's disk can be one of its rows.
                if (media->parent() != disk) return;
                // The dictionaries already held in the rows are put back into a table and sent
                // through the same conversion as a freshly read map, so the names are looked up
                // again without touching the disk.
                ns::Array table;
                for (const auto& r : page->model_.volumeList()) table.push_back(ns::Value(r.row));
                const auto provider = disk->provider();
                // The same rows with new names: the user's selection stays.
                const long selected = page->pie_ ? page->pie_->selectedItemIndex() : -1;
                page->setVolumeList(
                    VLPartitionEntriesForDisplay(page->model_.partitionTableType(), table, provider.get()));
                // The index was taken before the rows were replaced, so it is checked against the
                // new count. With a saved index of 3 and three new rows it is dropped, as the last
                // row is 2.
                if (page->pie_ && selected >= 0 && selected < static_cast<long>(page->model_.volumeList().size()))
                    page->pie_->setSelectedItemIndex(selected);
            }));
}

// --- views -------------------------------------------------------------------------------------------

void VLRepartitionViewController::loadToolView()
{
    // The widgets are made as children of root, so Qt destroys them with it. The connections come
    // before setToolView, and the first selection, edit state and map read come last, when every
    // view they touch exists.
    auto* root = new QWidget;
    root->setObjectName(QStringLiteral("repartitionView"));
    auto* column = new QVBoxLayout(root);
    column->setContentsMargins(0, 0, 0, 0);
    auto* top = new QHBoxLayout;
    pie_ = new VLPieChartDriveView(root);
    pie_->setObjectName(QStringLiteral("pieChartView"));
    pie_->setAccessibleName(pageLocalized("Partition map"));
    pie_->setMinimumSize(240, 240);
    top->addWidget(pie_, 3);
    list_ = new QListView(root);
    list_->setObjectName(QStringLiteral("partitionsTableView"));
    list_->setAccessibleName(pageLocalized("Partitions"));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    list_->setMinimumWidth(220);
    listModel_ = new VLRepartitionPartitionListModel(list_);
    // The list model takes its swatch colours from the pie, which is why the pie is made before
    // it.
    listModel_->setPieChart(pie_);
    list_->setModel(listModel_);
    list_->setItemDelegate(new VL4RepartitionPartitionCell(list_));
    top->addWidget(list_, 2);
    column->addLayout(top, 1);

    tabs_ = new VLRepartTabsView(QRect(0, 0, 520, 200), root);
    tabs_->setObjectName(QStringLiteral("tabsView"));
    tabs_->setAccessibleName(pageLocalized("Actions"));
    tabs_->setDelegate(std::static_pointer_cast<VLRepartTabsViewDelegate>(self()));
    // A title's position here is the index the tab view reports back, so this order has to agree
    // with the tabIndex constants used in the switches below.
    tabs_->setTitles({pageLocalized("Add"), pageLocalized("Delete"), pageLocalized("Resize"), pageLocalized("Move"), pageLocalized("Rename")},
                     {}, VLImageManager::imageWithResourceNamed(VLRepartTabsView::gearImageName()));
    tabs_->setMinimumHeight(170);
    column->addWidget(tabs_);

    // Makes a hidden pane holding one centred, wrapped text. The label's object name is the pane's
    // with "Field" added: disabledView holds disabledViewField. Both pointers are returned because
    // the text of the disabled pane changes later.
    auto makeNote = [root](const char* name, const QString& text) {
        auto* view = new QWidget(root);
        view->setObjectName(QString::fromLatin1(name));
        auto* layout = new QVBoxLayout(view);
        auto* label = new QLabel(text, view);
        label->setObjectName(QString::fromLatin1(name) + QStringLiteral("Field"));
        label->setWordWrap(true);
        label->setAlignment(Qt::AlignCenter);
        label->setAccessibleName(text);
        layout->addWidget(label);
        view->hide();
        return std::make_pair(view, label);
    };
    noActionSelectedView_ = makeNote("noActionSelectedView", pageLocalized("Choose an action above."))
                                .first;
    deleteView_ = makeNote("deleteView", pageLocalized("Delete the selected partition and all of its data.")).first;
    // Starts with no text: repartTabsViewForIndex writes the reason into it each time it hands the
    // pane out.
    auto disabled = makeNote("disabledView", QString());
    disabledView_ = disabled.first;
    disabledViewField_ = disabled.second;
    // The panes build their widgets on this first call to view(). Giving them root as parent hands
    // them to Qt's ownership, and they stay hidden until a tab asks for one.
    for (QWidget* pane : {add_.view(), move_.view(), resize_.view(), rename_.view()}) {
        pane->setParent(root);
        pane->hide();
    }
    add_.setToolViewController(weak_from_this());
    resize_.setToolViewController(weak_from_this());

    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    pieObserver_ = pie_->addSelectedItemIndexObserver([weak](long index) {
        if (auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock()))
            page->pieSelectionDidChange(index);
    });
    QObject::connect(list_->selectionModel(), &QItemSelectionModel::selectionChanged, list_, [weak] {
        if (auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock()))
            page->listSelectionDidChange();
    });
    rename_.validationHandler = [weak](VLRepartitionRenameViewController& pane) {
        auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock());
        // The pane may report a result while another tab is selected, and that must not change the
        // button. A valid name alone is not enough either: the page has to be enabled as well.
        if (page && page->tabs_ && page->tabs_->selectedIndex() == tabIndexRename)
            page->setProgressButtonEnabled(pane.isValid() && page->enabled());
    };
    // Has to come before the edit state is updated, because the advanced menu made there takes
    // toolView() as its parent.
    setToolView(root);
    // Starts with no tab chosen, for which repartTabsViewForIndex answers the "Choose an action
    // above." pane.
    tabs_->selectIndex(-1);
    updateEditStateWithVolumeInformation(selectedVolumeInformation());
    representedObjectDidChange();
}

void VLRepartitionViewController::setProgressDescription(const QString& text)
{
    if (auto* progress = progressView()) progress->setDescription(text);
}

void VLRepartitionViewController::setProgressButtonEnabled(bool enabled)
{
    // While the inline help shows, the button is its "Next": never disabled
    // by the state of the map behind it.
    if (auto* button = progressButton()) button->setEnabled(enabled || isHelpViewShowing());
}

// --- the map -------------------------------------------------------------------------------------------

void VLRepartitionViewController::representedObjectDidChange()
{
    // Does nothing during an operation, which still needs the present model, nor before the view
    // is made; loadToolView calls this again itself once the pie exists.
    if (busy() || !pie_) return;
    // A read for the object before is dropped (its results carry an old
    // token).
    loadPartitionMapTask_.reset();
    checkTask_.reset();
    model_ = VLRepartitionModel(mediaObject());
    model_.setUseSynthesizedGenerationID(true);
    resetState();
}

// Empties the page and reads the map anew. Unlike a plain loadPartitionMap, which leaves the old
// rows in view until the new ones arrive, this clears the rows, the message and the last error
// first.
void VLRepartitionViewController::resetState()
{
    if (!pie_) return;
    if (!isHelpViewShowing()) setProgressButtonEnabled(false);
    setVolumeList({});
    setProgressDescription(QString());
    loadError_.clear();
    loadPartitionMap();
}

// Starts one read of the map and disables the page until it ends. The rows arrive through
// updatePartitionMapTask, and loadPartitionMapDidTerminate enables the page again. Without a disk
// or a loader, or with a read already running, it does nothing, which taskDidTerminate relies on
// when it looks at loadPartitionMapTask_ afterwards.
void VLRepartitionViewController::loadPartitionMap()
{
    const auto disk = mediaObject();
    if (!disk || loadPartitionMapTask_ || !loader_) return;
    // The old identifier and digest go at once. Until the new map is in,
    // resetStateIfMediaContentChanged finds nothing to compare with and starts no check.
    model_.setPrivateCachedMediaGenerationID(std::nullopt);
    mapDigest_.reset();
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    const std::uint64_t token = asyncToken();
    // The token is taken before the read and tested on the main queue when the result arrives, so
    // a map read for an object that has since been replaced is dropped instead of shown under the
    // wrong disk.
    auto task = loader_(disk, [weak, token](const VLRepartitionLoadedMap& map) {
        ns::mainQueue().async([weak, token, map] {
            auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock());
            if (page && page->isAsyncTokenValid(token)) page->updatePartitionMapTask(map, false);
        });
    });
    if (!task) return;
    // The task is recorded and observed before it is queued below. A task that ended at once would
    // otherwise find no observer, and the page would stay disabled.
    loadPartitionMapTask_ = task;
    std::weak_ptr<VLTask> weakTask = task;
    VLTaskNotificationObserver::observerForTask(task, "VLTaskDidTerminate", [weak, weakTask](const ns::Dict&) {
        auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock());
        if (page) page->loadPartitionMapDidTerminate(weakTask.lock());
    });
    setEnabled(false);
    VLMediaTaskController::controllerForMedia(disk)->addTaskAndRunNext(task);
}

// Answers the value by which two reads of the same disk are compared. An empty digest counts as
// none and falls back to the rows.
std::optional<std::string> VLRepartitionViewController::generationIDFor(const VLRepartitionLoadedMap& map,
                                                                        const std::vector<VLRepartRow>& rows) const
{
    // The disk GUID stays the same when another program changes the map, so
    // it is no guard: velmorad's digest of the map's bytes is, else the
    // identifier made from the rows.
    if (map.digest && !map.digest->empty()) return map.digest;
    return VLContentIDFromPartitionList(rows);
}

// Takes in a map that was read. With check false the map becomes the page's content; with check
// true it is only compared, and a difference starts a full reset with a new read, so the map read
// for the check is itself never shown.
void VLRepartitionViewController::updatePartitionMapTask(const VLRepartitionLoadedMap& map, bool check)
{
    const auto disk = mediaObject();
    if (!disk) return;
    const auto provider = disk->provider();
    auto rows = VLPartitionEntriesForDisplay(map.scheme, map.table, provider.get());
    // Computed while rows is still whole, since it is moved into setVolumeList further down.
    const auto id = generationIDFor(map, rows);
    if (check) {
        const auto& cached = model_.privateCachedMediaGenerationID();
        // Both sides are optionals: a missing new identifier differs from a stored one and
        // therefore counts as a change.
        if (!cached || cached == id) return;
        VLLog(16, "reload partition map: %s: %s != %s", disk->bsdName().c_str(), cached->c_str(),
              id.value_or(std::string("(none)")).c_str());
        resetState();
        return;
    }
    // A move or resize preview was drawn for the old rows and would not fit the new ones.
    if (pie_) pie_->hideResize();
    // A scheme of zero or less is stored as no partition table type at all, so that later code can
    // tell "none" from a real type.
    model_.setPartitionTableType(map.scheme > 0 ? std::optional<int>(map.scheme) : std::nullopt);
    setVolumeList(std::move(rows));
    mapDigest_ = map.digest;
    model_.setPrivateCachedMediaGenerationID(id);
}

// Ends the read that the page is waiting for. A task that is gone, or that another read has
// replaced, is ignored; otherwise a late end of an old read would enable the page in the middle of
// the new one.
void VLRepartitionViewController::loadPartitionMapDidTerminate(const std::shared_ptr<VLTask>& task)
{
    if (!task || task != loadPartitionMapTask_) return;
    loadPartitionMapTask_.reset();
    // After a failed read the page stays disabled with the reason in the progress text, so no
    // action can start from a map that was not read.
    if (task->hasError()) {
        loadError_ = task->lastErrorInfo();
        setProgressDescription(pageText(loadError_));
        return;
    }
    setEnabled(true);
}

// Reads the map again in the background and resets the page only if it differs from the one shown.
// The page stays enabled meanwhile, and an unchanged map leaves the selection and the typed values
// alone. Without a stored identifier there is nothing to compare with, and no read is made.
void VLRepartitionViewController::resetStateIfMediaContentChanged()
{
    const auto disk = mediaObject();
    // A check in flight may have read the map before the change that asks
    // for this one: it is made again when that one has answered.
    if (checkTask_) {
        // One flag stands for however many requests come in during the check: three notifications
        // lead to one further check, not three.
        recheck_ = true;
        return;
    }
    if (!disk || busy() || loadPartitionMapTask_ || !loader_) return;
    if (!model_.privateCachedMediaGenerationID()) return;
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    const std::uint64_t token = asyncToken();
    auto task = loader_(disk, [weak, token](const VLRepartitionLoadedMap& map) {
        ns::mainQueue().async([weak, token, map] {
            auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock());
            if (!page || !page->isAsyncTokenValid(token)) return;
            page->checkTask_.reset();
            // An operation or a full read may have begun since the check was queued. Its own new
            // map makes this result useless, so it is not compared.
            if (!page->busy() && !page->loadPartitionMapTask_) page->updatePartitionMapTask(map, true);
            if (page->recheck_) {
                // Cleared before the call, because the new check may itself be asked to repeat and
                // would set the flag again.
                page->recheck_ = false;
                page->resetStateIfMediaContentChanged();
            }
        });
    });
    if (!task) return;
    checkTask_ = task;
    std::weak_ptr<VLTask> weakTask = task;
    VLTaskNotificationObserver::observerForTask(task, "VLTaskDidTerminate", [weak, weakTask](const ns::Dict&) {
        // A failed check leaves the page as it is.
        ns::mainQueue().async([weak, weakTask] {
            auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock());
            if (!page || !page->checkTask_ || page->checkTask_ != weakTask.lock()) return;
            page->checkTask_.reset();
            if (page->recheck_) {
                page->recheck_ = false;
                page->resetStateIfMediaContentChanged();
            }
        });
    });
    VLMediaTaskController::controllerForMedia(disk)->addTaskAndRunNext(task);
}

// Checks the map on each appearance, since it may have changed while the page was out of sight and
// not listening. The update observer is added once and kept until toolWillDisappear, so a second
// call does not register it twice.
void VLRepartitionViewController::toolWillAppear()
{
    // The map's first read may have disabled the button before the help
    // took it over.
    if (isHelpViewShowing()) setProgressButtonEnabled(true);
    resetStateIfMediaContentChanged();
    if (updateObserver_) return;
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    updateObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        kKTMediaNotificationUpdatedInfo, nullptr, &ns::mainQueue(), [weak](const ns::Notification& n) {
            auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock());
            if (!page || page->busy()) return;
            auto disk = page->mediaObject();
            // The notification arrives for all media, so its object is compared with the page's
            // own disk.
            if (disk && n.object() == disk.get()) page->resetStateIfMediaContentChanged();
        });
}

void VLRepartitionViewController::toolWillDisappear()
{
    if (updateObserver_) ns::NotificationCenter::defaultCenter().removeObserver(updateObserver_);
    // Emptied so that the next toolWillAppear sees no observer and registers a new one.
    updateObserver_ = {};
}

// updateCurrentAction returns early while the help shows, so the button and pane state it skipped
// is brought up to date here.
void VLRepartitionViewController::helpViewDidHide() { updateCurrentAction(); }

// Puts the same rows into the model, the list and the pie, so that one index fits all three.
// Before the view is made only the model is filled.
void VLRepartitionViewController::setVolumeList(std::vector<VLRepartRow> rows)
{
    model_.setVolumeList(rows);
    if (!pie_) return;
    listModel_->setRows(rows);
    pie_->setVolumeList(pieEntries(rows));
    // The colours are read from the pie's slices, so this has to follow the pie's new entries;
    // earlier, the list would show the old slices' colours.
    listModel_->refreshColors();
    // Run even if the index is the same number as before, because the row behind it may be another
    // one and the tabs have to be worked out again.
    pieSelectionDidChange(pie_->selectedItemIndex());
}

// --- selection and edit state --------------------------------------------------------------------------

void VLRepartitionViewController::pieSelectionDidChange(long index)
{
    // Carries the pie's selection to the model, the list and the tabs. The pie leads: a click in
    // the list goes to the pie first and comes back through here.
    model_.setSelectedItemIndex(static_cast<int>(index));
    if (list_ && !syncingSelection_) {
        if (index < 0) {
            // This makes the list signal a change too, but listSelectionDidChange returns on an
            // empty selection, so no guard is needed.
            list_->clearSelection();
        } else {
            QPointer<QListView> list = list_;
            std::weak_ptr<VLToolViewController> weak = weak_from_this();
            // A zero timer runs once control is back in the event loop. When the change began in
            // the list, its selection is thus not altered from inside its own signal. By then the
            // pie may have moved on, so an index that is no longer the pie's is dropped.
            QTimer::singleShot(0, list, [weak, list, index] {
                auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock());
                if (!page || !list || page->pie_->selectedItemIndex() != index) return;
                // While this is set, the list's signal does not send the same index back to the
                // pie.
                page->syncingSelection_ = true;
                list->selectionModel()->select(list->model()->index(static_cast<int>(index), 0),
                                               QItemSelectionModel::ClearAndSelect);
                // The current index is moved as well, so that the arrow keys go on from the
                // selected row; NoUpdate keeps this from changing the selection again.
                list->selectionModel()->setCurrentIndex(list->model()->index(static_cast<int>(index), 0),
                                                        QItemSelectionModel::NoUpdate);
                page->syncingSelection_ = false;
            });
        }
    }
    updateEditStateWithVolumeInformation(selectedVolumeInformation());
}

// An empty selection is not passed on: the pie keeps its slice when the list loses its selected
// row.
void VLRepartitionViewController::listSelectionDidChange()
{
    if (syncingSelection_ || !pie_) return;
    const auto selected = list_->selectionModel()->selectedRows();
    if (selected.isEmpty()) return;
    pie_->setSelectedItemIndex(selected.first().row());
}

// Besides the two views, the tabs and the menu depend on this flag, so the edit state is worked
// out again each time.
void VLRepartitionViewController::setEnabled(bool enabled)
{
    model_.setEnabled(enabled);
    if (pie_) pie_->setEnabled(enabled);
    if (list_) list_->setEnabled(enabled);
    updateEditStateWithVolumeInformation(selectedVolumeInformation());
}

// Works out from the row which actions are possible, sets the tabs to match and builds a new
// advanced menu, whose Hide or Reveal item depends on the row. It ends in updateCurrentAction, so
// a change of row also prepares the selected tab's pane again.
void VLRepartitionViewController::updateEditStateWithVolumeInformation(const VLRepartRow& row)
{
    if (!tabs_) return;
    const VLRepartEditState state = model_.editStateForVolumeInformation(row);
    tabs_->setIndexEnabled(tabIndexRename, state.rename);
    tabs_->setIndexEnabled(tabIndexAdd, state.add);
    tabs_->setIndexEnabled(tabIndexDelete, state.remove);
    tabs_->setIndexEnabled(tabIndexMove, state.move);
    tabs_->setIndexEnabled(tabIndexResize, state.resize);

    // Deleted later rather than at once, so that a menu whose action is still being handled
    // outlives this call.
    if (advancedMenu_) advancedMenu_->deleteLater();
    advancedMenu_ = new QMenu(toolView());
    advancedMenu_->setObjectName(QStringLiteral("advancedMenu"));
    advancedMenu_->setAccessibleName(pageLocalized("More actions"));
    advancedMenu_->setToolTipsVisible(true);
    auto* hideReveal = VLRepartConfigureHideRevealItem(new QAction(advancedMenu_), row, model_.enabled());
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    QObject::connect(hideReveal, &QAction::triggered, advancedMenu_, [weak, hideReveal] {
        auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock());
        if (!page) return;
        // One item serves both actions; its data tells which of the two it was set up for.
        if (hideReveal->data().toString() == QStringLiteral("reveal")) page->revealHandler();
        else page->hideHandler();
    });
    advancedMenu_->addAction(hideReveal);
    advancedMenu_->addSeparator();
    auto* reset = advancedMenu_->addAction(pageLocalized("Reset"));
    reset->setObjectName(QStringLiteral("resetAction"));
    reset->setEnabled(model_.enabled());
    reset->setToolTip(pageLocalized("Reset the partition map. Only necessary if some drive free space is missing."));
    QObject::connect(reset, &QAction::triggered, advancedMenu_, [weak] {
        if (auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock())) page->rebuildHandler();
    });
    tabs_->updateView();
    updateCurrentAction();
}

QMenu* VLRepartitionViewController::actionMenuForRepartTabs(VLRepartTabsView&) { return advancedMenu_; }

// The answer does not look at whether the tab is enabled. A disabled tab can be chosen too, and
// repartTabsViewForIndex then shows the reason why it cannot be used.
bool VLRepartitionViewController::repartTabsCanSelectTitleAtIndex(VLRepartTabsView& tabs, long)
{
    return &tabs == tabs_.data();
}

void VLRepartitionViewController::repartTabsSelectionDidChange(VLRepartTabsView&) { updateCurrentAction(); }

// Chooses the pane for a tab: a negative index gets the hint to choose an action, an enabled tab
// its own pane, and a disabled tab the note with a reason. Only the note asks to be stretched.
QWidget* VLRepartitionViewController::repartTabsViewForIndex(VLRepartTabsView& tabs, long index, bool* stretch)
{
    if (&tabs != tabs_.data()) return nullptr;
    if (index < 0) return noActionSelectedView_;
    if (tabs.isIndexEnabled(index)) {
        switch (index) {
        case tabIndexAdd: return add_.view();
        case tabIndexResize: return resize_.view();
        case tabIndexMove: return move_.view();
        case tabIndexDelete: return deleteView_;
        case tabIndexRename: return rename_.view();
        default: return nullptr;
        }
    }
    if (stretch) *stretch = true;
    const auto selected = selectedVolumeInformation();
    // The first reason that holds wins, from the most lasting to the most general. A reserved row
    // is named as such even during an operation, and the missing map entry is mentioned only under
    // the Add tab.
    const char* text = VLRepartIsReservedRow(selected) ? VLRepartReservedText
                       : running()                     ? VLRepartOperationInProgressText
                       : index == tabIndexAdd && model_.lacksMapEntry(selected) ? VLRepartNoMBREntryText
                                                                                : VLRepartActionUnavailableText;
    disabledViewField_->setText(pageLocalized(text));
    disabledViewField_->setAccessibleName(disabledViewField_->text());
    return disabledView_;
}

// Brings the selected tab's pane, the button and the pie's preview into line with the selected
// row. Each call prepares the pane afresh, so values typed for the row before do not carry over to
// the next one.
void VLRepartitionViewController::updateCurrentAction()
{
    if (!tabs_ || isHelpViewShowing()) return;
    const long index = tabs_->selectedIndex();
    if (index < 0 || !tabs_->isIndexEnabled(index)) {
        setProgressButtonEnabled(false);
        hideProposedPreview();
        return;
    }
    const VLRepartRow row = selectedVolumeInformation();
    switch (index) {
    case tabIndexRename:
        // The button is not set here: the validationHandler made in loadToolView sets it from the
        // pane's verdict on the name.
        rename_.textField()->setText(pageText(row.row.get("display_name").stringValue()));
        rename_.setMediaType(VLRepartFSTypeForVolumeInformation(row));
        rename_.validate();
        hideProposedPreview();
        break;
    case tabIndexDelete:
        setProgressButtonEnabled(true);
        hideProposedPreview();
        break;
    case tabIndexAdd:
        prepareAdd();
        setProgressButtonEnabled(true);
        hideProposedPreview();
        break;
    case tabIndexMove:
        prepareMove();
        setProgressButtonEnabled(true);
        // Called directly because setMoveSelection calls the handler only when the value changes.
        // With "after" already chosen, nothing would draw the preview for the new row.
        if (move_.moveSelectionChangedHandler) move_.moveSelectionChangedHandler(move_);
        break;
    case tabIndexResize:
        if (prepareResize()) {
            setProgressButtonEnabled(true);
            if (resize_.sizeDidChangeHandler) resize_.sizeDidChangeHandler(resize_);
        } else {
            hideProposedPreview();
        }
        break;
    default: break;
    }
}

// --- preparation and previews ---------------------------------------------------------------------------

void VLRepartitionViewController::prepareAdd()
{
    // Offers the whole free space: its size is both the upper limit and the first value in the
    // field. The limits are set before the size, and a popover left from the former row is closed.
    const std::uint64_t bytes = VLRepartByteSize(selectedVolumeInformation());
    add_.closePopover();
    add_.setDefaults();
    add_.setMinSize(vlrepart::kMinimumVolumeBytes);
    add_.setMaxSize(bytes);
    add_.setSize(bytes);
}

// Sets up the move pane for the selected row. The move set is worked out once and copied into both
// handlers, so the preview and the later task speak of the same volumes.
void VLRepartitionViewController::prepareMove()
{
    const VLRepartMoveSet set = model_.makeMoveSetWithVolumeInformation(selectedVolumeInformation());
    int location = VLRepartMoveAfter;
    try {
        location = VLRepartitionModel::moveLocationForMoveSet(set);
    } catch (const std::exception& e) {
        KTLogError("%s", e.what());
        // Without a handler updateCurrentAction has no preview to ask for.
        move_.moveSelectionChangedHandler = nullptr;
        return;
    }
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    move_.moveSelectionChangedHandler = [weak, set](VLRepartitionMoveViewController& pane) {
        auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock());
        if (page)
            page->showProposedMoveInPieChart(
                set, pane.moveSelection() == VLRepartMoveSelectionBefore ? VLRepartMoveBefore : VLRepartMoveAfter);
    };
    // With room on both sides the user may choose, starting from "after". With room on one side
    // that side is selected and the choice is locked.
    if (location == VLRepartMoveEither) {
        move_.setMoveSelectionEnabled(true);
        move_.setMoveSelection(VLRepartMoveSelectionAfter);
    } else {
        move_.setMoveSelectionEnabled(false);
        move_.setMoveSelection(location == VLRepartMoveBefore ? VLRepartMoveSelectionBefore : VLRepartMoveSelectionAfter);
    }
    move_.actionHandler = [weak, set](VLRepartitionMoveViewController* pane) {
        auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock());
        if (!page) return;
        // Removed first, so that a later change of the buttons draws no preview while the move is
        // being started.
        page->move_.moveSelectionChangedHandler = nullptr;
        // A null pane means the move is given up: only the preview is taken away.
        if (!pane) {
            page->hideProposedPreview();
            return;
        }
        const int where =
            pane->moveSelection() == VLRepartMoveSelectionBefore ? VLRepartMoveBefore : VLRepartMoveAfter;
        VLRepartRow moved;
        try {
            // Worked out again at this point from the side now selected, as the user may have
            // switched sides since the preview was first drawn. A move that does not fit throws
            // and ends in an alert.
            moved = page->model_.makeMoveInfoWithMoveSet(set, where);
        } catch (const std::exception& e) {
            page->alertWithTitle(VLLocalized("Cannot Move Partition"), e.what(), {VLLocalized("OK")}, nullptr);
            return;
        }
        page->actionPreflight();
        page->runBuiltTask([&](VLRepartitionOperations& ops, const VLRepartitionOperationContext& context) {
            return ops.moveTask(context, set[1], moved);
        });
    };
}

// Finds the limits for the selected row and fills the pane. It answers false, after a beep and an
// alert, when the row cannot be resized; the pane then stays disabled, and resizeHandler goes no
// further.
bool VLRepartitionViewController::prepareResize()
{
    resize_.setEnabled(false);
    resize_.closePopover();
    const VLRepartRow row = selectedVolumeInformation();
    // No summary means that the volume's own information could not be had, and without it no lower
    // limit can be given, so the resize is refused.
    const auto summary = summarySource_ ? summarySource_(row) : std::nullopt;
    VLRepartResizeBounds bounds;
    if (summary) {
        bounds = model_.resizeBoundsForVolumeInformation(row, *summary);
    } else {
        bounds.refused = true;
        bounds.title = VLRepartCannotResizeTitle;
        bounds.message = VLRepartCorruptText;
    }
    if (bounds.refused) {
        ns::beep();
        alertWithTitle(VLLocalized(bounds.title.c_str()), VLLocalized(bounds.message.c_str()), {VLLocalized("OK")},
                       nullptr);
        resize_.sizeDidChangeHandler = nullptr;
        return false;
    }
    resize_.setEnabled(true);
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    resize_.sizeDidChangeHandler = [weak](VLRepartitionResizeViewController& pane) {
        auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock());
        // The pane has no size while the typed text is not acceptable; the last preview then stays
        // as it is.
        if (auto bytes = pane.size(); page && bytes) page->showProposedResizeInPieChart(*bytes);
    };
    resize_.setMinSize(bounds.minimum);
    resize_.setMaxSize(bounds.maximum);
    resize_.setSize(bounds.proposed);
    return true;
}

// The pie wants a distance, not a place: the new start less the old one. A start going from 1000
// to 400 gives -600, a shift towards the front. A move that cannot be made takes the preview away
// without a message.
void VLRepartitionViewController::showProposedMoveInPieChart(const VLRepartMoveSet& set, int location)
{
    if (!pie_) return;
    try {
        const VLRepartRow moved = model_.makeMoveInfoWithMoveSet(set, location);
        pie_->showMoveBy(moved.row.get("start").int64Value(0) - set[1].row.get("start").int64Value(0));
    } catch (const std::exception&) {
        pie_->hideResize();
    }
}

void VLRepartitionViewController::showProposedResizeInPieChart(std::uint64_t proposedBytes)
{
    // The pie counts in blocks and the division rounds down, so a size of ten and a half blocks is
    // shown as ten.
    if (pie_) pie_->showResizeToSize(static_cast<std::int64_t>(proposedBytes / vlrepart::kBlockBytes));
}

void VLRepartitionViewController::hideProposedPreview()
{
    if (pie_) pie_->hideResize();
}

// --- running an action ------------------------------------------------------------------------------------

void VLRepartitionViewController::progressButtonClicked(QAbstractButton* sender)
{
    // Only a click on a ready, idle page starts an action. In the other states the button belongs
    // to the base class, which gets the click unchanged.
    if (busy() || progressButtonState() != kStateReady || !tabs_) {
        VLToolViewController::progressButtonClicked(sender);
        return;
    }
    switch (tabs_->selectedIndex()) {
    case tabIndexDelete: removeHandler(); break;
    case tabIndexRename: renameHandler(); break;
    case tabIndexMove: moveHandler(); break;
    case tabIndexAdd: addHandler(); break;
    case tabIndexResize: resizeHandler(); break;
    default: break;
    }
}

// Clears the message left by the action before, so that it is not taken for the result of this
// one.
void VLRepartitionViewController::actionPreflight() { setProgressDescription(QString()); }

// Asks the user and runs then only after a yes. The page may have become busy while the question
// was open, so that is tested again in the answer. The locked page is held during then(), which is
// what makes it valid for the callers to capture this in it.
void VLRepartitionViewController::actionConfirmation(const std::string& okTitle, const std::string& detail,
                                                     std::function<void()> then)
{
    // Nothing is asked or built while the page takes no edits (no map read
    // yet, a failed read, an operation running).
    if (!enabled() || busy()) {
        ns::beep();
        return;
    }
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    beginConfirmation(
        [okTitle, detail](VLConfirmOperationController& confirm) {
            confirm.setWarningTitle(VLLocalized(VLRepartConfirmTitle));
            std::string message = VLLocalized(VLRepartConfirmMessage);
            if (!detail.empty()) message += "\n\n" + detail;
            confirm.setMessage(message);
            confirm.setOKButtonTitle(okTitle);
        },
        [weak, then = std::move(then)](bool confirmed) {
            auto page = weak.lock();
            if (page && confirmed && !page->busy()) then();
        });
}

// Checks the typed size, turns it into a row for the new volume, and asks before building the
// task. A refused size, an unknown type or too little room stops here, before the question is put.
void VLRepartitionViewController::addHandler()
{
    actionPreflight();
    // The size is read once, here, and the confirmation names it: a text the
    // validator refuses stops the action.
    if (!add_.validate()) return;
    const auto bytes = add_.size();
    if (!bytes) {
        ns::beep();
        return;
    }
    std::string type;
    try {
        type = VLRepartPartitionTypeForFSType(add_.formatType());
    } catch (const std::exception& e) {
        alertWithTitle(VLLocalized("Cannot Add Volume"), e.what(), {VLLocalized("OK")}, nullptr);
        return;
    }
    const auto addRow = model_.makeAddInfoWithVolumeInformation(selectedVolumeInformation(), add_.name(), type, *bytes);
    if (!addRow) {
        alertWithTitle(VLLocalized("Cannot Add Volume"),
                       VLLocalized("There is not enough room in the free space for a volume of that size."),
                       {VLLocalized("OK")}, nullptr);
        return;
    }
    // The row's size is in blocks and may differ from the typed number. The question names the
    // size that will really be used, blocks times the block size.
    const auto blocks = static_cast<std::uint64_t>(addRow->row.get("size").int64Value(0));
    const std::string detail = VLFormat(VLLocalized("A volume “%@” of %@ will be added."),
                                        {add_.name(), exactSize(blocks * vlrepart::kBlockBytes)});
    // Copied into the callback, so that the volume confirmed is the one added, even if the
    // selection or the fields change while the question is open.
    const VLRepartRow row = *addRow;
    actionConfirmation(VLLocalized("Add"), detail, [this, row] {
        actionPreflight();
        runBuiltTask([&](VLRepartitionOperations& ops, const VLRepartitionOperationContext& context) {
            return ops.addTask(context, row);
        });
    });
}

// Asks with its own destructive message, which is made from the volume's media, so a row without
// media cannot be deleted here. As the general question is not used, its tests for an enabled and
// idle page are repeated in this method.
void VLRepartitionViewController::removeHandler()
{
    actionPreflight();
    const VLRepartRow row = selectedVolumeInformation();
    if (!row.media || !enabled()) {
        ns::beep();
        return;
    }
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    const auto media = row.media;
    beginConfirmation(
        [media](VLConfirmOperationController& confirm) {
            confirm.setDestructiveMessage(*media);
            confirm.setOKButtonTitle(VLLocalized("Delete"));
        },
        [weak, row](bool confirmed) {
            auto page = std::static_pointer_cast<VLRepartitionViewController>(weak.lock());
            if (!page || !confirmed || page->busy()) return;
            page->actionPreflight();
            page->runBuiltTask([&](VLRepartitionOperations& ops, const VLRepartitionOperationContext& context) {
                return ops.removeTask(context, row);
            });
        });
}

// The work itself is in the actionHandler that prepareMove stored. It is looked up again after the
// answer, since it may have been cleared in the meantime.
void VLRepartitionViewController::moveHandler()
{
    actionPreflight();
    if (!move_.actionHandler) {
        ns::beep();
        return;
    }
    actionConfirmation(VLLocalized("Move"), {}, [this] {
        actionPreflight();
        if (move_.actionHandler) move_.actionHandler(&move_);
    });
}

// Checks the typed size, lets the model turn it into a request, and asks before building the task.
// validate() shows the reason for a refused text itself, so that way out needs no beep here.
void VLRepartitionViewController::resizeHandler()
{
    actionPreflight();
    if (!resize_.enabled() || !resize_.validate()) return;
    const auto bytes = resize_.size();
    if (!bytes) {
        ns::beep();
        return;
    }
    const VLRepartRow row = selectedVolumeInformation();
    const auto request = VLRepartitionModel::resizeRequestForVolumeInformation(row, *bytes, resize_.maxSize());
    // The model marks a change too small to carry out. Its message goes to the progress text, and
    // no question is asked.
    if (request.minimal) {
        setProgressDescription(pageLocalized(request.message.c_str()));
        return;
    }
    const std::string detail = VLFormat(VLLocalized("“%@” will be resized to %@."),
                                        {row.row.get("display_name").stringValue(), exactSize(request.size)});
    const std::uint64_t size = request.size;
    actionConfirmation(VLLocalized("Resize"), detail, [this, row, size] {
        actionPreflight();
        runBuiltTask([&](VLRepartitionOperations& ops, const VLRepartitionOperationContext& context) {
            return ops.resizeTask(context, row, size);
        });
    });
}

// The one action in the tabs that starts without a question. The result of the last check is read
// first; validate() then tests the field's present text once more.
void VLRepartitionViewController::renameHandler()
{
    actionPreflight();
    // Only a name the user typed and the pane accepted is sent: a suggestion
    // put in the field after a refusal is checked when the user edits it.
    if (!enabled() || !rename_.isValid() || !rename_.validate()) {
        ns::beep();
        return;
    }
    const VLRepartRow row = selectedVolumeInformation();
    const std::string name = rename_.textField()->text().toStdString();
    runBuiltTask([&](VLRepartitionOperations& ops, const VLRepartitionOperationContext& context) {
        return ops.renameTask(context, row, name);
    });
}

void VLRepartitionViewController::hideHandler() { hideRevealHandler(false); }

void VLRepartitionViewController::revealHandler() { hideRevealHandler(true); }

// The button in the question takes its title from the function that also describes the menu item
// for the row. The direction is fixed by the caller and not worked out again after the answer.
void VLRepartitionViewController::hideRevealHandler(bool reveal)
{
    const VLRepartRow row = selectedVolumeInformation();
    actionConfirmation(VLRepartHideRevealItemForVolumeInformation(row, enabled()).title, {}, [this, row, reveal] {
        actionPreflight();
        runBuiltTask([&](VLRepartitionOperations& ops, const VLRepartitionOperationContext& context) {
            return reveal ? ops.revealTask(context, row) : ops.hideTask(context, row);
        });
    });
}

void VLRepartitionViewController::rebuildHandler()
{
    // Works on the map as a whole, so the task gets only the context and no row.
    actionConfirmation(VLLocalized("Reset"), {}, [this] {
        actionPreflight();
        runBuiltTask([](VLRepartitionOperations& ops, const VLRepartitionOperationContext& context) {
            return ops.resetTask(context);
        });
    });
}

// A copy of what the page knows of the map, taken when the task is built, which is after the
// confirmation. The digest and the identifier belong to the map that was read, so an operation can
// tell which map its rows came from.
VLRepartitionOperationContext VLRepartitionViewController::operationContext() const
{
    VLRepartitionOperationContext context;
    context.disk = mediaObject();
    context.partitionTableType = model_.partitionTableType();
    context.volumeList = model_.volumeList();
    context.mapDigest = mapDigest_;
    context.generationID = model_.privateCachedMediaGenerationID();
    return context;
}

// Builds a task and starts it, or shows why it could not be built. build is called before this
// returns, so callers may capture their locals by reference. No operations, a null task and an
// exception all end in the same alert, with the default texts unless the error brings its own.
void VLRepartitionViewController::runBuiltTask(
    const std::function<std::shared_ptr<VLTask>(VLRepartitionOperations&, const VLRepartitionOperationContext&)>& build)
{
    std::string title = VLLocalized("Cannot Repartition");
    std::string reason = VLLocalized("The operation could not be prepared.");
    std::shared_ptr<VLTask> task;
    // The last test before something is built, and it covers the callers that ask no question,
    // such as renameHandler.
    if (!enabled() || busy()) {
        ns::beep();
        return;
    }
    if (operations_) {
        try {
            task = build(*operations_, operationContext());
        } catch (const VLRepartitionOperationError& e) {
            if (!e.title().empty()) title = e.title();
            reason = e.what();
        } catch (const std::exception& e) {
            reason = e.what();
        }
    }
    if (!task) {
        KTLogError("Repartition: %s", reason.c_str());
        alertWithTitle(title, reason, {VLLocalized("OK")}, nullptr);
        return;
    }
    runTask(task);
}

// Puts the page into its running state and queues the task. Queuing comes last, so the monitor and
// the running task are already in place when the task ends, however soon that is.
void VLRepartitionViewController::runTask(const std::shared_ptr<VLTask>& task)
{
    const auto disk = mediaObject();
    if (!disk) return;
    subtoolName_ = task->name();
    VLToolViewTaskMonitor::defaultTaskMonitorWithTask(task, shared_from_this());
    setRunningTask(task);
    hideProposedPreview();
    setEnabled(false);
    // The base class's click handling is called directly, because this page's own version would
    // take the click as the start of another action.
    VLToolViewController::progressButtonClicked(progressButton());
    // A repartition operation cannot be canceled once begun.
    setProgressButtonEnabled(false);
    VLMediaTaskController::controllerForMedia(disk)->addTaskAndRunNext(task);
}

void VLRepartitionViewController::taskDidTerminate(const ns::Notification& notification)
{
    // The running task is ended first; only then is the page's state cleared and the map read
    // again.
    runningTaskDidEnd(&notification);
    subtoolName_.clear();
    if (auto* progress = progressView()) progress->stopAnimation();
    setProgressButtonEnabled(false);
    // Every operation is followed by a fresh read of the map (the page
    // stays disabled until it arrives).
    loadPartitionMap();
    // If no read could be started, no end of a read will come to enable the page, so it is done
    // here.
    if (!loadPartitionMapTask_) setEnabled(true);
}
