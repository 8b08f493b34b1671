/*
 * Runs the page that finds large or duplicate files, lets the user mark results and removes the
 * marked ones. A click queues a proxy task; when that task gets its turn, the page starts the
 * search engine, whose delegate calls feed the result list. The proxy is ended once the list has
 * finished its own processing, not when the engine stops. Marking a result turns the progress
 * button into the removal action, which confirms, runs a removal task and recounts what is left.
 * The found totals and the failure map are shared by the messages, tooltips and busy state, and
 * resetState() clears them together.
 */
#include "app/tools/thinmoor_view_controller.h"

#include <QAbstractButton>
#include <QHelpEvent>
#include <QTableView>
#include <QToolTip>
#include <QTreeView>
#include <QUrl>
#include <QVBoxLayout>
#include <QWidget>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

#include "app/presentation/presentation_notifications.h"
#include "app/presentation/presentation_text.h"
#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_page_support.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "appframework/multi_step_progress.h"
#include "base/utilities.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/file_chooser.h"
#include "search/gui/search_options_view.h"
#include "search/gui/search_result_models.h"
#include "search/gui/search_results_view.h"
#include "search/search_options_controller.h"
#include "search/thinmoor_task.h"
#include "tasks/media_rules.h"
#include "tasks/number_formatters.h"
#include "tasks/operations/operation_support.h"
#include "tasks/operations/user_notifications.h"
#include "tasks/task_controller.h"
#include "tasks/task_monitor.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "trace/app_log.h"

namespace {

// The English string is the lookup key and is filled in only after the lookup, so it must be
// passed with its %@ placeholders intact.
QString text(const char* english, const std::vector<std::string>& args = {})
{
    return QString::fromStdString(VLFormat(ns::localized(english), args));
}

std::string sizeText(std::uint64_t bytes) { return KTNumberByteValue::humanReadableStringFromByteCount(bytes).str(); }

std::uint64_t sizeOf(const std::vector<QNSearchController::Node>& nodes)
{
    std::uint64_t total = 0;
    for (const auto& node : nodes) total += node->size();
    return total;
}

// Shows a result's tooltip with the reason its removal was refused.
class FailureTips : public QObject {
public:
    // The view is the parent and so owns the filter. The page is held weakly, because a tooltip
    // event may arrive when the page has gone.
    FailureTips(QAbstractItemView* view, std::weak_ptr<VLThinmoorViewController> page)
        : QObject(view), view_(view), page_(std::move(page))
    {
        // Item views receive their mouse and help events on the viewport, and indexAt() expects
        // viewport coordinates, so the filter belongs there and not on the view.
        view->viewport()->installEventFilter(this);
    }
    bool eventFilter(QObject*, QEvent* event) override
    {
        // Returning false here and below leaves the event to the view, which then shows its
        // ordinary tooltip.
        if (event->type() != QEvent::ToolTip) return false;
        auto page = page_.lock();
        if (!page || page->removalFailures().empty()) return false;
        auto* help = static_cast<QHelpEvent*>(event);
        QModelIndex index = view_->indexAt(help->pos());
        // The check box column carries no node: the name's does.
        if (index.isValid() && index.column() == 0) index = index.siblingAtColumn(1);
        // The role carries the node's address as an integer. A row without a node, or a point
        // outside the rows, gives 0.
        const auto address = index.data(QNResultNodeRole).value<quintptr>();
        if (!address) return false;
        const auto* node = reinterpret_cast<const QNSearchResultNode*>(address);
        if (!node->path() || !page->removalFailures().count(*node->path())) return false;
        const QString own = index.data(Qt::ToolTipRole).toString();
        QToolTip::showText(help->globalPos(), page->toolTipForPath(*node->path(), own), view_->viewport());
        // Marks the event as handled, so the view does not replace this text with its own tooltip.
        return true;
    }

private:
    QAbstractItemView* view_;
    std::weak_ptr<VLThinmoorViewController> page_;
};

} // namespace

// --- the proxy ----------------------------------------------------------------

std::shared_ptr<VLSearchProxyTask> VLSearchProxyTask::taskWithPaths(std::vector<std::string> paths)
{
    return VLTask::create<VLSearchProxyTask>(std::move(paths));
}

void VLSearchProxyTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kTerminateWhenFinished);
    values_.set("_tnProxyDescriptionKey", ns::localized("Searching\u2026"));
}

std::string VLSearchProxyTask::progressDescription() const { return values_.get("_tnProxyDescriptionKey").stringValue(); }

// Does no searching: the task merely occupies a place among the controller's tasks, and the page
// begins the search when it sees VLTaskDidRun. Nothing here ends the task, so it lasts until the
// page terminates it.
bool VLSearchProxyTask::start()
{
    setCid(0);
    return true;
}

// Ends the command with an empty result, as the findings go to the page through the search
// delegate and not through this task.
void VLSearchProxyTask::stop() { endAsyncCommand(ns::Dict{}); }

// --- the page -------------------------------------------------------------------

void VLThinmoorViewController::registerPageClass()
{
    // Both tools share this class. The tool ID handed to the factory is what isLargeFilesTool()
    // later uses to tell them apart.
    for (const char* tool : {kVLFindLargeFilesToolID, kVLFindDuplicatesToolID})
        VLToolViewController::registerToolViewControllerClass(
            tool, [](const std::string& toolID) -> std::shared_ptr<VLToolViewController> {
                return VLToolViewController::create<VLThinmoorViewController>(toolID);
            });
}

VLThinmoorViewController::~VLThinmoorViewController()
{
    // The delegate is cleared before cancelling, so a callback caused by the cancel cannot reach a
    // page that is being destroyed.
    if (search_) {
        search_->setDelegate({});
        search_->cancel();
    }
    // Without this the proxy would outlive the page, with nobody left to end it.
    if (proxy_) proxy_->terminate();
}

void VLThinmoorViewController::loadToolView()
{
    VLToolViewController::loadToolView();
    // shared_from_this() needs the page to be owned by a shared_ptr already, so this wiring is
    // done here and could not be done in the constructor.
    auto self = std::static_pointer_cast<VLThinmoorViewController>(shared_from_this());
    results_ = QNSearchController::initWithToolID(toolID());
    results_->setTag(isLargeFilesTool() ? 0 : 1);
    results_->setDelegate(std::static_pointer_cast<QNSearchControllerDelegate>(self));
    results_->setCheckboxesEnabled(true);

    auto* page = new QWidget;
    page->setObjectName(QStringLiteral("thinmoorPage"));
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(10, 10, 10, 0);
    // Only the large files tool has search options. For duplicates optionsView_ stays null, which
    // enableOptions() relies on.
    if (isLargeFilesTool()) {
        options_ = QNSearchOptionsController::initWithSearchControllers({results_}, "TNLargeFilesOptions");
        optionsView_ = new QNSearchOptionsView(options_, page);
        column->addWidget(optionsView_);
    }
    resultsView_ = new QNSearchResultsView(results_, nullptr, VLLimitedSystem(), page);
    // The stretch factor of 1 gives the results the height that the options do not use.
    column->addWidget(resultsView_, 1);
    // The results have a table and an outline, each with its own viewport, so each needs its own
    // filter. The views own them.
    new FailureTips(resultsView_->resultsTableView(), self);
    new FailureTips(resultsView_->resultsOutline(), self);
    setToolView(page);
}

// A chosen folder takes precedence over a drive. With neither, the result is empty, which
// progressButtonClicked() reports as an invalid path.
std::string VLThinmoorViewController::searchPath() const
{
    if (auto url = URLObject()) return url->toLocalFile().toStdString();
    if (auto media = mediaObject()) return media->dataDirectory();
    return {};
}

// Bit 2 is set when hidden items are not included, bit 4 for the large files tool, and bit 1 in
// every case. Large files without hidden items give 6 | 1 = 7; duplicates with hidden items give 0
// | 1 = 1.
unsigned VLThinmoorViewController::engineOptions() const
{
    const bool hidden = ns::UserDefaults::standardUserDefaults()->boolForKey(QNIncludeHiddenItemsKey);
    const unsigned base = isLargeFilesTool() ? (hidden ? 4u : 6u) : (hidden ? 0u : 2u);
    return base | 1u;
}

QString VLThinmoorViewController::tharveActionTitle() const
{
    return isURLObject() ? text("Tharve Folder") : text("Tharve Drive");
}

// Listed results count as busy even when nothing is running. A click after a finished search
// therefore does not start another one over the results; it goes to the base class as a cancel or
// a removal.
bool VLThinmoorViewController::isBusy() const
{
    return busy() || (results_ && (results_->isWorking() || results_->numberOfSearchResults() > 0)) ||
           foundItems_ > 0 || proxy_ != nullptr;
}

bool VLThinmoorViewController::isRunning() const { return running() || (proxy_ && proxy_->running()); }

void VLThinmoorViewController::progressText(const QString& value)
{
    if (auto* progress = progressView()) progress->setDescription(value);
}

// Picks the controller that the proxy and the removal task are queued on. A drive has its own; for
// a folder it is looked up from the path. If there is no provider or the lookup throws, the
// network drives controller serves as the fallback.
std::shared_ptr<VLTaskController> VLThinmoorViewController::taskControllerForPage() const
{
    if (auto media = mediaObject()) return VLMediaTaskController::controllerForMedia(media);
    try {
        if (auto provider = KTMediaController::mediaController())
            return VLMediaRules::taskControllerForItemAtURL(searchPath(), *provider);
    } catch (const std::exception&) {
    }
    return VLMediaRules::networkDrivesController();
}

void VLThinmoorViewController::progressButtonClicked(QAbstractButton* sender)
{
    // A new search is set up only from the idle state. In either state the click is then passed to
    // the base class, except when the path is invalid.
    if (!isBusy()) {
        const std::string path = searchPath();
        if (path.empty()) {
            progressText(text("Invalid path!"));
            return;
        }
        results_->setSourcePath(path);
        // Must come before the new proxy is made, since resetState() terminates whichever proxy is
        // current.
        resetState();
        // Detaches the previous engine before cancelling it, so its late callbacks cannot add to
        // the new search's totals.
        if (search_) {
            search_->setDelegate({});
            search_->cancel();
            search_.reset();
        }
        auto proxy = VLSearchProxyTask::taskWithPaths({path});
        proxy->setName(VLToolRegistry::nameOfTool(toolID()));
        std::weak_ptr<VLThinmoorViewController> weak =
            std::static_pointer_cast<VLThinmoorViewController>(shared_from_this());
        // Observed before the task is queued, so a task that runs at once is not missed. The weak
        // pointer keeps the observer from prolonging the page's life.
        VLTaskNotificationObserver::observerForTask(proxy, VLTaskDidRun, [weak](const ns::Dict&) {
            if (auto self = weak.lock()) self->startSearch();
        });
        // Also has to precede queuing, because startSearch() returns without doing anything when
        // proxy_ is not set.
        setSearchProxyTask(proxy);
        taskControllerForPage()->addTaskAndRunNext(proxy);
        if (auto* progress = progressView()) {
            progress->setDescription(QString::fromStdString(proxy->activityDescription()));
            progress->setStyle(1);
            progress->setIndeterminate(true);
            progress->startAnimation();
        }
    }
    VLToolViewController::progressButtonClicked(sender);
}

// Moves the tool selection from the old proxy to the new one: the old task's value is cleared, and
// the new one gets the selection only if the represented object yields one. Setting the same proxy
// again changes nothing.
void VLThinmoorViewController::setSearchProxyTask(std::shared_ptr<VLSearchProxyTask> proxy)
{
    if (proxy == proxy_) return;
    if (proxy_) proxy_->setValue(VLToolSelectionKey, ns::Value());
    if (proxy) {
        if (auto selection = VLToolSelectionForObject(toolID(), representedObject(), false))
            proxy->setValue(VLToolSelectionKey, *selection);
        proxy->setSearchDescription(ns::localized(isLargeFilesTool() ? "Searching for large files\u2026"
                                                                     : "Searching for duplicate files\u2026"));
    }
    proxy_ = std::move(proxy);
}

void VLThinmoorViewController::terminateProxy()
{
    if (!proxy_) return;
    // The local reference keeps the task alive while proxy_ is cleared. Clearing it first means
    // that anything triggered by terminate() already sees a page without a proxy, and a nested
    // call returns at once.
    auto proxy = proxy_;
    setSearchProxyTask(nullptr);
    proxy->terminate();
}

void VLThinmoorViewController::startSearch()
{
    // The proxy may have been dropped between being queued and being run, in which case there is
    // nothing to search.
    if (!proxy_ || proxy_->paths().empty()) return;
    postToolOperationNotification(VLToolOperationDidUpdateNotification);
    VLItemSearchController::flushCache(0);
    const std::string path = proxy_->paths().front();
    const unsigned options = engineOptions();
    // A factory, when set, supplies the engine in place of the standard one and gets the same path
    // and options.
    search_ = engineFactory_ ? engineFactory_(path, options) : VLItemSearchController::searchWithSource(path, options);
    // Set before the find call below, so the first callbacks have a receiver.
    search_->setDelegate(std::static_pointer_cast<VLItemSearchDelegate>(
        std::static_pointer_cast<VLThinmoorViewController>(shared_from_this())));
    auto defaults = ns::UserDefaults::standardUserDefaults();
    if (isLargeFilesTool()) {
        // Megabytes are decimal here: a threshold of 50 becomes 50,000,000 bytes. A negative
        // setting is raised to 0 before the cast, which would otherwise turn it into a huge
        // unsigned number.
        const auto megabytes = static_cast<std::uint64_t>(std::max<std::int64_t>(0, defaults->integerForKey(QNLargeFileThresholdKey)));
        // The days are turned into a moment in the past: 30 days is 2,592,000 seconds before now,
        // and 0 gives the present moment.
        const auto days = defaults->integerForKey(QNLargeFileLastAccessedThresholdKey);
        search_->findFilesLargerThan(megabytes * 1'000'000ull,
                                     ns::Date::now().addingTimeInterval(-static_cast<double>(days) * 86400.0));
    } else {
        // Duplicates use this fixed bound. The size and last-access settings read above apply only
        // to large files.
        search_->findDuplicateFilesLargerThan(1023);
    }
}

void VLThinmoorViewController::itemSearchWillBegin(VLItemSearchController&)
{
    results_->beginSearch();
    // Marking stays off while the list is still changing. searchControllerDidFinishWorking() turns
    // it on again if there are results to mark.
    results_->setCheckboxesEnabled(false);
    enableOptions(false);
    std::string name;
    if (auto media = mediaObject())
        name = media->displayName();
    else if (auto url = URLObject())
        name = url->fileName().toStdString();
    progressText(text("Searching %@\u2026", {name}));
}

void VLThinmoorViewController::itemSearchFoundResults(VLItemSearchController&, const std::vector<ns::Dict>& results)
{
    foundItems_ += results_->addSearchResults(results);
    // An entry without a file size adds 0 to the total. Both totals run on across batches until
    // resetState() or a recount replaces them.
    for (const auto& item : results) foundSize_ += static_cast<std::uint64_t>(item.get(NSFileSize).int64Value(0));
    if (foundItems_ < 2)
        progressText(text("1 file (%@) found.", {sizeText(foundSize_)}));
    else
        progressText(text("%@ files (%@) found.", {VLFormatCount(foundItems_), sizeText(foundSize_)}));
}

void VLThinmoorViewController::itemSearchReplacedDuplicateMaster(VLItemSearchController&, const std::string& oldMaster,
                                                                 const std::string& newMaster)
{
    results_->replaceDuplicateMaster(oldMaster, newMaster);
}

// Only logs, leaving the search and its totals as they are. Permission failures, POSIX code 13 or
// URL error -1102, are expected for an ordinary user and go to the debug log; as root they are not
// logged. Other errors are warnings.
void VLThinmoorViewController::itemSearchFailedWithError(VLItemSearchController&, const ns::Error& error)
{
    const std::string path = error.userInfo().get("path").stringValue();
    const bool denied = (error.domain() == ns::NSPOSIXErrorDomain && error.code() == 13) ||
                        (error.domain() == "NSURLErrorDomain" && error.code() == -1102);
    if (denied && ::geteuid() != 0)
        KTLogDebug("Thinmoor: search access denied for '%s'", path.c_str());
    else if (!denied)
        KTLogWarning("Thinmoor search failed for '%s': %s", path.c_str(), error.localizedDescription().c_str());
}

// The engine is done, but the list may still have nodes to process. The page therefore only tells
// the list how the search ended and leaves its own finishing to
// searchControllerDidFinishWorking().
void VLThinmoorViewController::itemSearchDidComplete(VLItemSearchController& search)
{
    if (search.cancelled())
        results_->cancelSearch();
    else
        results_->endSearch();
    updateSearchControllerWorkProgress();
}

void VLThinmoorViewController::updateSearchControllerWorkProgress()
{
    const std::size_t pending = results_->nodesToProcessCount();
    if (pending == 0) return;
    progressText(text("Finishing, %@ items pending update\u2026", {VLFormatCount(pending)}));
    // Each call takes a new number, and the delayed call goes on only if that number is still
    // current. If round 4 is waiting and the list finishes, the counter becomes 5 and the timer
    // does nothing, so it cannot overwrite the final message.
    const std::uint64_t round = ++progressRound_;
    std::weak_ptr<VLThinmoorViewController> weak = std::static_pointer_cast<VLThinmoorViewController>(shared_from_this());
    // Repeats about once a second until nothing is pending. The weak pointer lets the page close
    // in the meantime.
    ns::performAfterDelay(*ns::RunLoop::main(), std::chrono::seconds(1), [weak, round] {
        if (auto self = weak.lock(); self && self->progressRound_ == round) self->updateSearchControllerWorkProgress();
    });
}

void VLThinmoorViewController::searchControllerDidFinishWorking(QNSearchController&)
{
    ++progressRound_; // drops a pending finishing text
    const bool cancelled = search_ && search_->cancelled();
    // Results are kept and become markable only after a search that was not cancelled. The other
    // branches clear the list and the totals.
    if (!cancelled && foundItems_ > 0) {
        progressText(completionMessage());
        results_->setCheckboxesEnabled(true);
    } else if (!cancelled) {
        resetState();
        runningTaskDidEnd(nullptr);
    } else {
        resetState();
        runningTaskDidEnd(nullptr);
        progressText(completionMessage());
    }
    // resetState() has already dropped the proxy in the branches that call it, and this second
    // call is then a no-op. When results are kept, this is what ends the proxy.
    terminateProxy();
    postToolOperationNotification(VLToolOperationDidUpdateNotification);
    if (auto* progress = progressView()) progress->stopAnimation();
}

// The first case that fits wins: marked files, then found files, then a list with nothing valid
// left in it, then no results. With five files found and one marked, the text is about the marked
// one. The failure note is added independently of that choice.
QString VLThinmoorViewController::completionMessage() const
{
    // The page can be asked before its view is loaded, when there is no result list; that counts
    // as nothing marked.
    const auto marked = results_ ? results_->markedFiles() : std::vector<QNSearchController::Node>{};
    QString message;
    if (marked.size() == 1)
        message = text("1 files (%@) marked. To cancel, unmark the files.", {sizeText(sizeOf(marked))});
    else if (marked.size() > 1)
        message = text("%@ files (%@) marked. To cancel, unmark all files.",
                       {VLFormatCount(marked.size()), sizeText(sizeOf(marked))});
    else if (foundItems_ == 1)
        message = text("1 file (%@) found. Mark the file if you recognize and understand its purpose and wish to "
                       "remove it, or cancel to search again.",
                       {sizeText(foundSize_)});
    else if (foundItems_ > 1)
        message = text("%@ files (%@) found. Review the files, making sure you recognize and understand their "
                       "purpose, and then mark the ones you wish to remove, or cancel to search again.",
                       {VLFormatCount(foundItems_), sizeText(foundSize_)});
    else if (results_ && results_->numberOfSearchResults() > 0)
        message = text("All files have been removed; cancel to start a new search.");
    else
        message = isLargeFilesTool()
                      ? text("No files were found. Try refining your search by changing the search options.")
                      : text("No files were found.");
    // A removal that failed for some files says so.
    if (!failures_.empty())
        message += QStringLiteral(" ") + (failures_.size() == 1
                                              ? text("1 file could not be removed.")
                                              : text("%@ files could not be removed.", {VLFormatCount(failures_.size())}));
    return message;
}

// Keeps the button in step with the marks: with at least one, a click leads to doTharve(), and
// with none it cancels. It is also called after a removal, to refresh the button and text from the
// recount.
void VLThinmoorViewController::searchControllerDidChangeNumberOfMarkedFiles(QNSearchController&)
{
    if (!results_->markedFiles().empty()) {
        setButtonTitle(tharveActionTitle());
        std::weak_ptr<VLThinmoorViewController> weak =
            std::static_pointer_cast<VLThinmoorViewController>(shared_from_this());
        setProgressButtonActionHandler([weak] {
            if (auto self = weak.lock()) self->doTharve();
        });
        setProgressButtonState(kStateReady);
    } else {
        setButtonCancelBehavior();
    }
    progressText(completionMessage());
}

void VLThinmoorViewController::setButtonCancelBehavior()
{
    setButtonTitle(text("Cancel"));
    // Drops the removal handler, so a click can no longer reach doTharve().
    setProgressButtonActionHandler(nullptr);
    setProgressButtonState(kStateRunning);
}

bool VLThinmoorViewController::searchControllerShouldRevealFile(QNSearchController&, const std::string&)
{
    if (VLLimitedSystem()) {
        ns::beep();
        return false;
    }
    return true;
}

// Keeps the view's own tooltip first and puts the reason on a new line below it. Paths without a
// recorded failure get their own text back unchanged.
QString VLThinmoorViewController::toolTipForPath(const std::string& path, const QString& own) const
{
    const auto it = failures_.find(path);
    if (it == failures_.end()) return own;
    const QString reason = text("Not removed: %@", {it->second});
    return own.isEmpty() ? reason : own + QStringLiteral("\n") + reason;
}

void VLThinmoorViewController::doTharve()
{
    // These paths serve only the confirmation message; the task collects its work from the result
    // list. Several nodes can yield the same path, so each is listed once, in the order first met.
    std::vector<std::string> paths;
    std::set<std::string> seen;
    for (const auto& node : results_->markedFiles())
        for (const auto& path : node->workingPaths())
            if (seen.insert(path).second) paths.push_back(path);
    if (paths.empty()) return;
    QString title = tharveActionTitle();
    // An ellipsis in the translated title would promise a further step, which the confirming
    // button does not have.
    title.remove(QChar(0x2026));
    std::weak_ptr<VLThinmoorViewController> weak = std::static_pointer_cast<VLThinmoorViewController>(shared_from_this());
    // The first callback captures locals by reference, so it has to be run before doTharve()
    // returns. The second may be answered much later and therefore holds the page weakly.
    beginConfirmation(
        [&](VLConfirmOperationController& confirm) {
            confirm.setDestructiveMessage(paths);
            confirm.setOKButtonTitle(title.toStdString());
        },
        [weak](bool confirmed) {
            auto self = weak.lock();
            if (!self || !confirmed) return;
            auto task = VLThinmoorTask::taskWithSearchControllers({self->results_});
            // If no task results, the marks, the button and the earlier failures stay as they
            // were.
            if (!task) return;
            // Marks must not change while the removal is working from them.
            self->results_->setCheckboxesEnabled(false);
            self->setButtonCancelBehavior();
            // Failures belong to one removal. Keeping old ones would inflate the count in the
            // message and leave stale tooltips.
            self->failures_.clear();
            task->setName(VLToolRegistry::nameOfTool(self->toolID()));
            // The observers below use a weak reference, so that the task is not kept alive by its
            // own observers.
            std::weak_ptr<VLThinmoorTask> weakTask = task;
            VLTaskNotificationObserver::observerForTask(task, VLTaskDidRun, [weak, weakTask](const ns::Dict&) {
                auto page = weak.lock();
                auto t = weakTask.lock();
                if (page && t) page->progressText(QString::fromStdString(t->activityDescription()));
            });
            VLTaskNotificationObserver::progressObserverForTask(task, [weak, weakTask](const ns::Dict&) {
                auto page = weak.lock();
                auto t = weakTask.lock();
                if (page && t)
                    if (auto* progress = page->progressView()) progress->setNormalizedValue(t->progress());
            });
            VLTaskNotificationObserver::observerForTask(task, VLTaskDidTerminate, [weak, weakTask](const ns::Dict&) {
                auto page = weak.lock();
                auto t = weakTask.lock();
                if (page && t) page->tharveTaskDidTerminate(t);
            });
            self->tharve_ = task;
            // Set before queuing, so that a cancel arriving straight after is taken as cancelling
            // a removal and asks first.
            self->setRunningTask(task);
            self->taskControllerForPage()->addTaskAndRunNext(task);
        });
}

void VLThinmoorViewController::tharveTaskDidTerminate(const std::shared_ptr<VLThinmoorTask>& task)
{
    tharve_.reset();
    // A cancelled removal discards the whole list, since some of its files may be gone already. A
    // new search is needed to see what remains.
    if (task->canceled()) {
        setRunningTask(nullptr);
        resetState();
        runningTaskDidEnd(nullptr);
        return;
    }
    setRunningTask(nullptr);
    // A nonzero result is an errno value. It is stored as readable text, so 13 becomes "Permission
    // denied" in the tooltip; paths with 0 leave no entry.
    for (const auto& [path, error] : task->itemResults())
        if (error != 0) failures_[path] = std::strerror(static_cast<int>(error));
    results_->setCheckboxesEnabled(true);
    if (auto* progress = progressView()) {
        progress->setIndeterminate(true);
        progress->setDoubleValue(0);
        progress->stopAnimation();
        progress->setDescription(QString());
    }
    // The totals are rebuilt from the files still valid instead of being reduced by what was
    // removed, so files that failed stay counted. Two found files with one removed leave 1.
    const auto valid = results_->validFiles();
    foundItems_ = valid.size();
    foundSize_ = sizeOf(valid);
    if (resultsView_) resultsView_->updateViews();
    // Run last, because its message reads the totals and failures set above. If marks remain, the
    // button offers the removal again.
    searchControllerDidChangeNumberOfMarkedFiles(*results_);
}

void VLThinmoorViewController::cancelToolOperation(QAbstractButton* sender)
{
    if (auto task = runningTask()) {
        // A true answer leaves the removal running, so nothing else is done. The question comes
        // first because files already removed are not brought back.
        if (askBeforeCancelling(sender, ns::localized("Canceling will not restore any files that have already been removed."),
                                ns::localized("Continue Tharving")))
            return;
        VLToolViewController::cancelToolOperation(sender);
        return;
    }
    VLToolViewController::cancelToolOperation(sender);
    // While the engine is running it is only told to cancel. The clean-up follows from its
    // completion callback, which cancels the list and so leads to
    // searchControllerDidFinishWorking().
    if (search_ && !search_->finished() && !search_->cancelled() && search_->started()) {
        search_->cancel();
    } else if (search_ && results_->isWorking()) {
        // The engine is done but the list is still processing. The search is cancelled before the
        // list because searchControllerDidFinishWorking() asks the search whether it was
        // cancelled.
        search_->cancel();
        results_->cancelSearch();
    } else {
        // Nothing is searching, so no callback will do the clean-up and it is done here. This also
        // covers a proxy still waiting for its turn, which resetState() terminates.
        resetState();
        runningTaskDidEnd(nullptr);
        postToolOperationNotification(VLToolOperationDidUpdateNotification);
    }
}

// Brings the page back to idle. The totals, the results and the proxy must all go, because
// isBusy() stays true while one of them remains and the next click would not start a search.
void VLThinmoorViewController::resetState()
{
    if (auto* progress = progressView()) {
        progress->setIndeterminate(true);
        progress->stopAnimation();
        progress->setDescription(defaultDescription());
    }
    foundItems_ = foundSize_ = 0;
    failures_.clear();
    if (results_) results_->clearResults();
    terminateProxy();
    enableOptions(true);
    if (resultsView_) resultsView_->updateViews();
}

void VLThinmoorViewController::enableOptions(bool enabled)
{
    // The duplicates page has no options view, so there is nothing to switch.
    if (!optionsView_) return;
    // Switches the direct children one by one and leaves the options view itself enabled.
    for (auto* child : optionsView_->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) child->setEnabled(enabled);
}

// --- CSV ------------------------------------------------------------------------------

std::string VLThinmoorViewController::csvText() const
{
    std::vector<QNSearchController::Node> accessible, removed;
    if (results_) results_->getAccessibleFiles(&accessible, &removed);
    KTByteValue formatter(exportStyle_);
    std::string out = "PATH,SIZE,DUPLICATE OF PATH,REMOVED\r\n";
    // Path, size and master are quoted, as they can contain commas or quotes; the YES or NO is a
    // fixed word and needs none. A node without a path gives an empty first field. Rows end in
    // CRLF, the usual CSV line end.
    auto row = [&](const QNSearchController::Node& node, const char* removedText) {
        out += KTCSVFormulaSafeQuotedString(node->path().value_or(std::string())) + ",";
        out += KTCSVFormulaSafeQuotedString(formatter.humanReadableStringFromByteCount(node->size()).str()) + ",";
        out += KTCSVFormulaSafeQuotedString(node->duplicateOf()) + ",";
        out += removedText;
        out += "\r\n";
    };
    // Files still present come first and removed ones after them, so the rows do not follow the
    // order of the list on screen.
    for (const auto& node : accessible) row(node, "NO");
    for (const auto& node : removed) row(node, "YES");
    return out;
}

// Writes on the calling thread and returns false on failure, with the reason in why if the caller
// passed one. The error is also posted as a notification and logged.
bool VLThinmoorViewController::exportResults(const std::string& path, std::string* why) const
{
    ns::Error error;
    if (ns::writeFileAtomically(path, csvText(), &error)) return true;
    if (why) *why = error.localizedDescription();
    VLUserNotificationController::defaultPassiveNotificationController().postNotificationUsingError(error, true);
    VLLog(1, "Failed to save tharve search results: %s", error.localizedDescription().c_str());
    return false;
}

bool VLThinmoorViewController::saveDocument()
{
    // The proxy exists from the click until the list has finished, so this also covers a queued
    // search and the finishing phase, when the lists are incomplete.
    if (proxy_) {
        alertWithTitle(ns::localized("Search in Progress"),
                       ns::localized("A search is in progress, please wait until the search is done."),
                       {ns::localized("OK")}, nullptr);
        ns::beep();
        return true;
    }
    auto panel = ns::SavePanel::savePanel();
    panel->setAllowedFileTypes({"csv", "txt"});
    panel->setNameFieldStringValue(ns::localized("Velmora Search Results") + ".txt");
    std::weak_ptr<VLThinmoorViewController> weak = std::static_pointer_cast<VLThinmoorViewController>(shared_from_this());
    // The sheet answers later: capturing the panel keeps it alive until then, while the page is
    // held weakly and may have closed.
    panel->beginSheetModalForWindow(view() ? view()->window() : nullptr, [weak, panel](long response) {
        if (response != ns::kModalResponseOK) return;
        auto self = weak.lock();
        if (!self) return;
        auto& notes = VLUserNotificationController::defaultPassiveNotificationController();
        notes.postNotificationWithTitle(ns::localized("Exporting search results"), "", true);
        // The lists are read here, on the main thread, where the marks change.
        const std::string path = panel->URL();
        const std::string csv = self->csvText();
        // Only the path and the finished text are handed over. The write therefore touches no page
        // state off the main thread and can complete after the page has closed.
        VLBackgroundQueue().async([path, csv] {
            ns::Error error;
            if (!ns::writeFileAtomically(path, csv, &error)) {
                VLUserNotificationController::defaultPassiveNotificationController().postNotificationUsingError(error, true);
                VLLog(1, "Failed to save tharve search results: %s", error.localizedDescription().c_str());
            }
            VLUserNotificationController::defaultPassiveNotificationController().postNotificationWithTitle(
                ns::localized("Export search results finished"), "", true);
        });
    });
    return true;
}
