/*
 * Collects the items a search delivers and keeps the same nodes in two shapes: a flat list for the
 * table and a folder tree below the source path. addSearchResults turns items into nodes, puts
 * them in the list at once and queues them; a worker started by beginSearch takes the queue in
 * batches, hangs each node below its folder and sorts both shapes. resultsMutex_ guards the list
 * and its sort descriptors, nodesMutex_ the tree, the queue and condition_. A run goes
 * beginSearch, addSearchResults, then endSearch, which lets the queue drain, or cancelSearch,
 * which drops it. The worker's end is reported through the main queue, and marks set on a node
 * show in both shapes.
 */
#include "search/search_controller.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>

#include "base/foundation_extensions.h"
#include "base/utilities.h"
#include "platform/foundation/main_queue.h"
#include "search/item_search_controller.h"
#include "search/search_rules.h"

namespace {

// Stored in nodesQueuedForProcessingCount_ to tell the worker to drop the rest of its batch; no
// real batch can be this long.
constexpr std::uint64_t kCancelledBatch = ~std::uint64_t{0};

// The steady clock keeps the refresh interval right when the wall clock is set back or forward.
std::int64_t wholeSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string backtraceText()
{
    std::string text;
    for (const auto& line : NSException::kt_formattedCallStackReturnAddresses(KT::call_stack_return_addresses()))
        text += (text.empty() ? "" : " ") + line;
    return text;
}

// The components of path below the source, whole components compared;
// every component when the path does not lie below it.
std::vector<std::string_view> relativeComponents(const std::string& folder, const std::string& source)
{
    // The parts returned are views, so the string passed as folder must outlive them.
    auto parts = vl_path_components(folder);
    const auto sourceParts = vl_path_components(source);
    // With source "/home/jane", folder "/home/jane/a/b" leaves "a" and "b"; "/home/janet/a" keeps
    // all its parts, because "janet" and "jane" are compared as whole components.
    if (sourceParts.size() <= parts.size() && std::equal(sourceParts.begin(), sourceParts.end(), parts.begin()))
        parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(sourceParts.size()));
    return parts;
}

// A missing date counts as earlier than any real one, and two missing dates are equal, so the
// order stays consistent for the sort.
int compareOptionalDates(const std::optional<ns::Date>& a, const std::optional<ns::Date>& b)
{
    const double x = a ? a->timeIntervalSinceReferenceDate() : -1e300;
    const double y = b ? b->timeIntervalSinceReferenceDate() : -1e300;
    return x < y ? -1 : x > y ? 1 : 0;
}

// Three-way comparison for one sort key: negative, zero or positive. An unknown key gives 0, so
// the sort goes on to its next descriptor.
int compareBy(const std::string& key, QNSearchResult& a, QNSearchResult& b)
{
    if (key == "size") return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
    if (key == "path") {
        static const std::string none;
        return (a.path() ? *a.path() : none).compare(b.path() ? *b.path() : none);
    }
    if (key == "displayName") return a.displayName().compare(b.displayName());
    if (key == "kind") return a.kind().compare(b.kind());
    if (key == "duplicateOf") return a.duplicateOf().compare(b.duplicateOf());
    if (key == "modificationDate") return compareOptionalDates(a.modificationDate(), b.modificationDate());
    if (key == "creationDate") return compareOptionalDates(a.creationDate(), b.creationDate());
    if (key == "accessDate") return compareOptionalDates(a.accessDate(), b.accessDate());
    return 0;
}

} // namespace

// The controller has to live in a shared_ptr: the blocks the worker posts to the main queue reach
// it through weak_from_this.
std::shared_ptr<QNSearchController> QNSearchController::initWithToolID(std::optional<std::string> toolID)
{
    auto controller = std::shared_ptr<QNSearchController>(new QNSearchController());
    controller->toolID_ = toolID.value_or("");
    controller->root_ = QNSearchResultNode::init();
    return controller;
}

QNSearchController::~QNSearchController()
{
    // The worker must not outlive the controller: it is told to end, and
    // waited for.
    cancelSearch();
    worker_.destroy();
}

void QNSearchController::setCheckboxesEnabled(bool enabled)
{
    enableCheckboxes_ = enabled;
    updateViews();
}

// Trailing slashes go, so "/home/jane/" becomes "/home/jane" while "/" stays;
// createParentNodeForPath joins folder names to this path with a slash of its own. The tree starts
// again from a new root, and folders_ is emptied with it because its nodes hang below the old one.
void QNSearchController::setSourcePath(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    sourcePath_ = path;
    auto root = QNSearchResultNode::initWithDictionary(ns::Dict{{VLSearchPathKey, path}});
    std::lock_guard lock(nodesMutex_);
    root_ = std::move(root);
    folders_.clear();
}

QNSearchController::Node QNSearchController::rootNode() const
{
    std::lock_guard lock(nodesMutex_);
    return root_;
}

// The two mutexes are taken one after the other, never nested, which leaves no lock order to keep.
void QNSearchController::clearResults()
{
    {
        std::lock_guard lock(resultsMutex_);
        searchResults_.clear();
    }
    {
        std::lock_guard lock(nodesMutex_);
        root_->setSubnodes({});
        root_->setSize(0);
        folders_.clear();
    }
    // These four maps have no mutex. The worker never touches them, so the methods that do must
    // not run at the same time as each other.
    duplicateMap_.clear();
    masterOf_.clear();
    masterIdentities_.clear();
    nodeMap_.clear();
    updateViews();
}

void QNSearchController::beginSearch()
{
    searching_.store(1);
    while (threadActive_.load() == 1) NSRunLoop::waitForEventWithTimeout(0.02);
    {
        // With condition_ at 0 the new worker sleeps until nodes arrive or the search ends.
        std::lock_guard lock(nodesMutex_);
        nodesQueuedForProcessingCount_ = 0;
        condition_ = 0;
    }
    // The worker sets itself active: until then the controller is starting.
    threadActive_.store(1);
    // The task holds a plain pointer to the controller; it stays valid because the destructor
    // waits for the worker.
    std::packaged_task<void()> work([this] { worker(); });
    worker_.async(std::move(work));
}

// Returns the number of new nodes, not of items. Items that name a containing bundle are gathered
// in one node per bundle: three items of a bundle not met before return 1, and further items of it
// in a later call return 0.
std::size_t QNSearchController::addSearchResults(const std::vector<ns::Dict>& results)
{
    // Results that arrive after endSearch or cancelSearch are dropped.
    if (searching_.load() != 1) return 0;
    std::vector<Node> made;
    made.reserve(results.size());
    for (const ns::Dict& item : results) {
        if (const std::string* bundle = item.get(VLContainingBundlePathKey).stringPtr()) {
            Node& node = nodeMap_[*bundle];
            if (!node) {
                node = QNSearchResultNode::initWithPath(*bundle);
                made.push_back(node);
            }
            node->addWorkingPathFromDictionary(item);
            continue;
        }
        Node node = QNSearchResultNode::initWithDictionary(item);
        made.push_back(node);
        const std::string path = node->path().value_or("");
        // A package found as a result itself is entered here, so later items that name it as their
        // bundle join this node instead of making a second one.
        if (item.get(NSFileType).stringValue() == NSFileTypeDirectory && node->isBundle()) nodeMap_[path] = node;
        if (!node->duplicateOf().empty()) {
            duplicateMap_[node->duplicateOf()].push_back(node);
            masterOf_[path] = node->duplicateOf();
            // Each duplicate can bring its master's identity; the one reported last is kept.
            if (node->duplicateOfIdentity()) masterIdentities_[node->duplicateOf()] = *node->duplicateOfIdentity();
        }
    }
    {
        std::lock_guard lock(resultsMutex_);
        searchResults_.insert(searchResults_.end(), made.begin(), made.end());
    }
    {
        std::lock_guard lock(nodesMutex_);
        nodesToProcess_.insert(nodesToProcess_.end(), made.begin(), made.end());
        // Set under the mutex, so the worker cannot miss it between testing the condition and
        // going to sleep.
        condition_ = 1;
    }
    nodesCondition_.notify_all();
    if (auto views = views_.lock()) views->reloadPreviewItems();
    return made.size();
}

void QNSearchController::endSearch()
{
    // This must come before condition_ is set. Otherwise the worker could wake, still read 1 here,
    // find no nodes, reset condition_ and sleep with nobody left to wake it.
    searching_.store(0);
    {
        std::lock_guard lock(nodesMutex_);
        condition_ = 1;
    }
    nodesCondition_.notify_all();
}

// Nodes already in the tree stay there, and the list keeps all its results; only the placing of
// queued nodes ends. The worker looks for the marker under the same mutex before it places a node,
// so none is placed once this block has run.
void QNSearchController::cancelSearch()
{
    searching_.store(0);
    {
        std::lock_guard lock(nodesMutex_);
        nodesQueuedForProcessingCount_ = kCancelledBatch;
        nodesToProcess_.clear();
        condition_ = 1;
    }
    nodesCondition_.notify_all();
}

std::size_t QNSearchController::numberOfSearchResults() const
{
    std::lock_guard lock(resultsMutex_);
    return searchResults_.size();
}

std::size_t QNSearchController::nodesToProcessCount() const
{
    std::lock_guard lock(nodesMutex_);
    // The marker is no count: adding it to a queue of 3 would wrap round to 2.
    if (nodesQueuedForProcessingCount_ == kCancelledBatch) return nodesToProcess_.size();
    return nodesToProcess_.size() + nodesQueuedForProcessingCount_;
}

// --- the worker --------------------------------------------------------------

void QNSearchController::worker()
{
    threadActive_.store(1);
    std::int64_t lastRefresh = 0;
    bool pending = false;
    try {
        for (;;) {
            // Once the search has ended nobody need set condition_ again, so the worker then takes
            // what is queued without waiting.
            const bool searching = searching_.load() == 1;
            std::vector<Node> batch;
            {
                std::unique_lock lock(nodesMutex_);
                if (searching) nodesCondition_.wait(lock, [&] { return condition_ == 1; });
                batch.assign(nodesToProcess_.begin(), nodesToProcess_.end());
                nodesToProcess_.clear();
                nodesQueuedForProcessingCount_ = batch.size();
                condition_ = 0;
            }
            if (batch.empty()) {
                // An empty batch during a search, for instance after a call with no results, only
                // means waiting again.
                if (searching_.load() == 1) continue;
                // The last batch may have been placed without a refresh; this shows it before the
                // worker leaves.
                if (pending) sortResultsAndUpdateGUI();
                break;
            }
            // A batch taken after the end of the search is shown at once, whatever the refresh
            // interval.
            bool stopped = !searching;
            const std::size_t n = batch.size();
            for (std::size_t i = 0; i < n; ++i) {
                const Node& node = batch[i];
                // Caught per node, so one that throws is logged and the rest of the batch is still
                // placed.
                try {
                    node->setLeaf(true);
                    // Called before the lock below, because it takes nodesMutex_ itself.
                    Node parent = createParentNodeForPath(node->path().value_or(""));
                    {
                        std::lock_guard lock(nodesMutex_);
                        if (nodesQueuedForProcessingCount_ == kCancelledBatch) {
                            stopped = true;
                            break;
                        }
                        // A node names its parent only once it is in the tree.
                        node->setParent(parent);
                        parent->mutableSubnodes().push_back(node);
                        // What is left of this batch: after the third of 5 nodes i is 2 and the
                        // count 2.
                        nodesQueuedForProcessingCount_ = n - i - 1;
                        // Folder sizes: what is placed below a folder adds
                        // to it and to every folder above it.
                        const std::uint64_t size = node->size();
                        // The root is left out. A file of 10 bytes in a/b below the source adds 10
                        // to b and to a, and the root's size stays as it was.
                        for (Node folder = parent; folder && folder != root_; folder = folder->parent())
                            folder->setSize(folder->size() + size);
                    }
                    if (placed_) placed_(i + 1);
                } catch (const std::exception& e) {
                    KTLogError("%s::%u Exception: %s Backtrace: %s", "-[QNSearchController workerThread]",
                               static_cast<unsigned>(__LINE__), e.what(), backtraceText().c_str());
                }
            }
            const std::int64_t now = wholeSeconds();
            // Sorting everything after each batch would be costly, so refreshes keep a distance in
            // whole seconds: after one at second 10, a batch at 11 only sets pending and one at 12
            // refreshes.
            if (stopped || now > lastRefresh + 1) {
                sortResultsAndUpdateGUI();
                pending = false;
                lastRefresh = now;
            } else {
                pending = true;
            }
        }
    } catch (const std::exception& e) {
        KTLogError("%s::%u Exception: %s Backtrace: %s", "-[QNSearchController workerThread]",
                   static_cast<unsigned>(__LINE__), e.what(), backtraceText().c_str());
    }
    // Also reached after an exception, so threadActive_ is cleared in that case too. The weak
    // pointer makes the block do nothing when the controller is gone by then.
    ns::mainQueue().async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->workerThreadCompleted();
    });
}

void QNSearchController::workerThreadCompleted()
{
    {
        std::lock_guard lock(nodesMutex_);
        nodesQueuedForProcessingCount_ = 0;
    }
    // Cleared before the delegate is told, so a delegate that starts a new search from this call
    // does not wait for the old worker.
    threadActive_.store(0);
    if (auto d = delegate()) d->searchControllerDidFinishWorking(*this);
}

// Finds or makes the chain of folder nodes above path and returns the lowest. With source
// "/home/jane", "/home/jane/a/b/f" yields the nodes "/home/jane/a" and "/home/jane/a/b" and
// returns the second; a file directly in the source gets the root.
QNSearchController::Node QNSearchController::createParentNodeForPath(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    std::string relative;
    std::vector<Node> madeFolders;
    std::unique_lock lock(nodesMutex_);
    Node current = root_;
    for (std::string_view part : relativeComponents(folder, sourcePath_)) {
        relative += (relative.empty() ? "" : "/") + std::string(part);
        // A source of "/" already ends in the slash, and joining as usual would give "//a".
        const std::string full = sourcePath_ == "/" ? "/" + relative : sourcePath_ + "/" + relative;
        auto found = folders_.find(full);
        if (found != folders_.end()) {
            current = found->second;
            continue;
        }
        Node made = QNSearchResultNode::init();
        made->setParent(current);
        made->setLeaf(false);
        made->setPath(full);
        current->mutableSubnodes().push_back(made);
        folders_.emplace(full, made);
        madeFolders.push_back(made);
        current = made;
    }
    // Let go before the sizes are read, so that others who need the tree are not held up
    // meanwhile.
    lock.unlock();
    // A folder that is a package shows its own allocated size too: it is
    // read once, here, off the main thread.
    for (const auto& made : madeFolders)
        if (made->isBundle()) made->bundleSize();
    return current;
}

// Largest first at every level, with equal sizes left in their present order. The caller must hold
// nodesMutex_ for the whole descent.
void QNSearchController::sortChildren(const Node& node)
{
    auto& children = node->mutableSubnodes();
    std::stable_sort(children.begin(), children.end(),
                     [](const Node& a, const Node& b) { return a->size() > b->size(); });
    for (const auto& child : children)
        if (!child->isLeaf()) sortChildren(child);
}

// Sorts on the calling thread, which is the worker's, and posts only the view update to the main
// queue.
void QNSearchController::sortResultsAndUpdateGUI()
{
    {
        std::lock_guard lock(nodesMutex_);
        sortChildren(root_);
    }
    sortSearchResults();
    ns::mainQueue().async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->updateViews();
    });
}

// The first descriptor that tells two nodes apart decides: by size descending, then path
// ascending, two files of 5 MB are ordered by path. Nodes equal in all descriptors, or with none
// set, keep their order.
void QNSearchController::sortSearchResults()
{
    std::lock_guard lock(resultsMutex_);
    const auto descriptors = tableSortDescriptors_;
    std::stable_sort(searchResults_.begin(), searchResults_.end(), [&](const Node& a, const Node& b) {
        for (const auto& d : descriptors) {
            const int c = compareBy(d.key, *a, *b);
            if (c != 0) return d.ascending ? c < 0 : c > 0;
        }
        return false;
    });
}

void QNSearchController::updateViews()
{
    if (auto views = views_.lock()) views->updateViews();
}

// --- duplicates ----------------------------------------------------------------

void QNSearchController::replaceDuplicateMaster(const std::string& oldMaster, const std::string& newMaster)
{
    auto found = duplicateMap_.find(oldMaster);
    if (found == duplicateMap_.end() || oldMaster == newMaster) return;
    // Taken out and erased before the new master is looked up, because inserting that entry could
    // make the iterator invalid.
    std::vector<Node> moved = std::move(found->second);
    duplicateMap_.erase(found);
    auto& merged = duplicateMap_[newMaster];
    {
        // The worker may be ordering the list by master.
        std::lock_guard lock(resultsMutex_);
        for (const auto& node : moved) {
            node->setDuplicateOf(newMaster);
            // The identity described the old master's file and would be wrong for the new one.
            node->setDuplicateOfIdentity(std::nullopt);
        }
    }
    for (const auto& node : moved) masterOf_[node->path().value_or("")] = newMaster;
    merged.insert(merged.end(), moved.begin(), moved.end());
}

std::vector<QNSearchController::Node> QNSearchController::duplicatesOfMaster(const std::string& master) const
{
    auto found = duplicateMap_.find(master);
    return found == duplicateMap_.end() ? std::vector<Node>{} : found->second;
}

std::optional<std::string> QNSearchController::masterOfDuplicate(const std::string& duplicate) const
{
    auto found = masterOf_.find(duplicate);
    if (found == masterOf_.end()) return std::nullopt;
    return found->second;
}

// An identity is known only when a duplicate brought one; replaceDuplicateMaster records none for
// the new master.
std::optional<ns::Dict> QNSearchController::identityOfMaster(const std::string& master) const
{
    auto found = masterIdentities_.find(master);
    if (found == masterIdentities_.end()) return std::nullopt;
    return found->second;
}

// --- existence and marks -------------------------------------------------------

bool QNSearchController::nodeExists(const QNSearchResult& result)
{
    if (!result.path()) return false;
    struct stat st {};
    // lstat does not follow links, so a symbolic link now standing in the file's place counts as
    // gone, as does any path that cannot be read.
    if (::lstat(result.path()->c_str(), &st) != 0) return false;
    return S_ISREG(st.st_mode) || S_ISDIR(st.st_mode);
}

// Returns a copy of the list, so callers can go through it and touch the disk without holding the
// mutex. The nodes themselves are shared.
std::vector<QNSearchController::Node> QNSearchController::searchResults() const
{
    std::lock_guard lock(resultsMutex_);
    return searchResults_;
}

std::vector<QNSearchController::Node> QNSearchController::childrenOf(const Node& node) const
{
    std::lock_guard lock(nodesMutex_);
    return node ? node->subnodes() : std::vector<Node>{};
}

// Marked nodes whose file has gone are left out. Each call looks at the disk for every marked
// node.
std::vector<QNSearchController::Node> QNSearchController::markedFiles() const
{
    std::vector<Node> out;
    for (const auto& node : searchResults())
        if (node->state() && nodeExists(*node)) out.push_back(node);
    return out;
}

std::vector<QNSearchController::Node> QNSearchController::validFiles() const
{
    std::vector<Node> out;
    for (const auto& node : searchResults())
        if (nodeExists(*node)) out.push_back(node);
    return out;
}

// Either list may be null when the caller wants only the other.
void QNSearchController::getAccessibleFiles(std::vector<Node>* accessible, std::vector<Node>* removed) const
{
    for (const auto& node : searchResults()) {
        auto* into = nodeExists(*node) ? accessible : removed;
        if (into) into->push_back(node);
    }
}

// Only stores the order; the list changes at the next sortSearchResults.
void QNSearchController::setTableSortDescriptors(std::vector<QNSortDescriptor> descriptors)
{
    std::lock_guard lock(resultsMutex_);
    tableSortDescriptors_ = std::move(descriptors);
}

void QNSearchController::notifyMarksChanged()
{
    if (auto d = delegate()) d->searchControllerDidChangeNumberOfMarkedFiles(*this);
}

void QNSearchController::setListState(std::size_t row, bool on)
{
    Node node;
    {
        std::lock_guard lock(resultsMutex_);
        if (row >= searchResults_.size()) return;
        node = searchResults_[row];
    }
    // Done outside the lock, since a delegate told of the change may ask for markedFiles, which
    // takes resultsMutex_ again.
    node->setState(on);
    notifyMarksChanged();
}

// Only leaves receive the mark here; what a folder shows is worked out from them by checkState.
void QNSearchController::setStateBelow(const Node& node, bool on)
{
    if (node->isLeaf()) {
        node->setState(on);
        return;
    }
    for (const auto& child : childrenOf(node)) setStateBelow(child, on);
}

void QNSearchController::setOutlineState(const Node& item, bool on)
{
    if (!item) return;
    setStateBelow(item, on);
    updateViews();
    if (auto views = views_.lock()) views->reloadPreviewItems();
    notifyMarksChanged();
}

// A folder's state comes from its children: on, on and off give mixed, and so does a single mixed
// child among others that are off. A folder without children is off.
QNCheckState QNSearchController::checkState(const Node& item) const
{
    if (!item) return QNCheckState::off;
    if (item->isLeaf()) return item->state() ? QNCheckState::on : QNCheckState::off;
    const auto children = childrenOf(item);
    if (children.empty()) return QNCheckState::off;
    std::size_t on = 0;
    bool mixed = false;
    for (const auto& child : children) {
        const QNCheckState state = checkState(child);
        if (state == QNCheckState::on) ++on;
        if (state == QNCheckState::mixed) mixed = true;
    }
    if (on == children.size()) return QNCheckState::on;
    if (on == 0 && !mixed) return QNCheckState::off;
    return QNCheckState::mixed;
}

bool QNSearchController::toggleAllStates(bool outline)
{
    if (!enableCheckboxes_) return false;
    // Marks everything unless all existing files are marked already: 2 of 5 marked turns all on, 5
    // of 5 turns all off. With no existing files the result is off.
    const bool on = markedFiles().size() < validFiles().size();
    if (outline) {
        const Node root = rootNode();
        root->setState(on);
        std::vector<Node> stack{root};
        // An explicit stack replaces recursion; childrenOf copies each level under the lock, so
        // the worker can go on adding nodes meanwhile.
        while (!stack.empty()) {
            const Node node = stack.back();
            stack.pop_back();
            for (const auto& child : childrenOf(node)) {
                child->setState(on);
                stack.push_back(child);
            }
        }
    } else {
        for (const auto& node : searchResults()) node->setState(on);
    }
    updateViews();
    if (auto views = views_.lock()) views->reloadPreviewItems();
    notifyMarksChanged();
    return true;
}

bool QNSearchController::checkboxEnabledFor(QNSearchResult& result)
{
    if (!nodeExists(result)) {
        // Asking about a file that has gone also takes its mark away.
        result.setState(false);
        return false;
    }
    return enableCheckboxes_;
}
