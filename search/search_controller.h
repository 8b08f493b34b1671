// QNSearchController: the results of one file search and the user's marks
// on them (the data side; the list and outline views draw from it).
//
//   auto results = QNSearchController::initWithToolID(toolID);
//   results->setSourcePath("/home/jane");
//   results->clearResults();
//   results->beginSearch();
//   ... results->addSearchResults(items) for each batch of the engine ...
//   results->endSearch();     // the worker places what is queued, then
//                             // the delegate hears searchControllerDidFinishWorking
//
// Every result becomes a QNSearchResultNode, appended at once to the flat
// list (the list view's rows) and queued for the worker "vl.qn.worker",
// which places it in a folder tree below the source path, keeps the folder
// sizes (each folder the sum of what lies below it) and the order (larger
// first), and asks the main thread to refresh the views at most once every
// two seconds while the search runs. A folder node is found through a map
// from its path, so placing one result costs the depth of its folder.
//
// Locks: the results lock guards the flat list; the nodes lock guards the
// queue, the worker's counter and every child list of the tree. The worker
// never holds both; the main thread takes them one after the other. The
// duplicate maps are used on the main thread only.
//
// States: idle (results refused), searching (results accepted), finishing
// (the worker places what is queued; after a cancel only the node in hand),
// starting (between beginSearch and the worker's start).
#pragma once

#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async_queue.h"
#include "platform/foundation/value.h"
#include "search/search_result.h"

class QNSearchController;

class QNSearchControllerDelegate {
public:
    virtual ~QNSearchControllerDelegate() = default;
    // After every change of marks made by the user.
    virtual void searchControllerDidChangeNumberOfMarkedFiles(QNSearchController&) {}
    // After the worker has ended, also after a cancel.
    virtual void searchControllerDidFinishWorking(QNSearchController&) {}
    // Before a reveal or a preview; an empty path asks whether the space bar
    // may open the preview at all.
    virtual bool searchControllerShouldRevealFile(QNSearchController&, const std::string&) { return true; }
};

// What the views do when the controller asks (main thread).
class QNSearchControllerViews {
public:
    virtual ~QNSearchControllerViews() = default;
    virtual void updateViews() {}
    virtual void reloadPreviewItems() {}
};

// One order of the flat list: "size", "path", "displayName", "kind",
// "modificationDate", "creationDate", "accessDate" or "duplicateOf".
struct QNSortDescriptor {
    std::string key;
    bool ascending = true;
};

// The check box of a result or folder.
enum class QNCheckState { off = 0, on = 1, mixed = -1 };

class QNSearchController : public std::enable_shared_from_this<QNSearchController> {
public:
    using Node = std::shared_ptr<QNSearchResultNode>;

    static std::shared_ptr<QNSearchController> initWithToolID(std::optional<std::string> toolID = std::nullopt);
    ~QNSearchController();
    QNSearchController(const QNSearchController&) = delete;
    QNSearchController& operator=(const QNSearchController&) = delete;

    const std::string& toolID() const { return toolID_; }
    void setToolID(std::string toolID) { toolID_ = std::move(toolID); }
    // 0 large files, 1 duplicates; 5 (applications with code for other
    // processors) never takes part in a removal.
    int tag() const { return tag_; }
    void setTag(int tag) { tag_ = tag; }
    const std::any& representedObject() const { return representedObject_; }
    void setRepresentedObject(std::any object) { representedObject_ = std::move(object); }
    std::shared_ptr<QNSearchControllerDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<QNSearchControllerDelegate> delegate) { delegate_ = std::move(delegate); }
    void setViews(std::weak_ptr<QNSearchControllerViews> views) { views_ = std::move(views); }
    void setCheckboxesEnabled(bool enabled);
    bool checkboxesEnabled() const { return enableCheckboxes_; }

    const std::string& sourcePath() const { return sourcePath_; }
    // A new empty root for the path; the flat list and the maps stay.
    void setSourcePath(std::string path);
    Node rootNode() const;
    void clearResults();

    void beginSearch();
    // The number of nodes made; 0, changing nothing, while no search runs.
    std::size_t addSearchResults(const std::vector<ns::Dict>& results);
    void endSearch();
    void cancelSearch();
    bool isSearching() const { return searching_.load() == 1; }
    bool isWorking() const { return threadActive_.load() == 1; }
    std::size_t numberOfSearchResults() const;
    std::size_t nodesToProcessCount() const;

    void replaceDuplicateMaster(const std::string& oldMaster, const std::string& newMaster);
    // The duplicates that name the master now.
    std::vector<Node> duplicatesOfMaster(const std::string& master) const;
    // The master a duplicate names now, and the master's identity as the
    // search saw it; nullopt when not known.
    std::optional<std::string> masterOfDuplicate(const std::string& duplicate) const;
    std::optional<ns::Dict> identityOfMaster(const std::string& master) const;

    // The marked results that still exist, in list order.
    std::vector<Node> markedFiles() const;
    std::vector<Node> validFiles() const;
    void getAccessibleFiles(std::vector<Node>* accessible, std::vector<Node>* removed) const;
    // A regular file or folder is at the result's path (a link is not).
    static bool nodeExists(const QNSearchResult& result);

    // --- what the views read and do --------------------------------------
    // A copy of the flat list (under its lock).
    std::vector<Node> searchResults() const;
    // A copy of a node's children (under the nodes lock).
    std::vector<Node> childrenOf(const Node& node) const;
    const std::vector<QNSortDescriptor>& tableSortDescriptors() const { return tableSortDescriptors_; }
    void setTableSortDescriptors(std::vector<QNSortDescriptor> descriptors);
    // Orders the flat list by the descriptors (under its lock).
    void sortSearchResults();
    // The list's check box of a row was set.
    void setListState(std::size_t row, bool on);
    // The outline's check box of an item was set: the item, or every leaf
    // below a folder.
    void setOutlineState(const Node& item, bool on);
    // What a row's check box shows: a leaf its mark, a folder on when every
    // child is on, off when none is on or mixed, mixed otherwise.
    QNCheckState checkState(const Node& item) const;
    // "Check/Uncheck All" of the list or the outline; false when the check
    // boxes are off.
    bool toggleAllStates(bool outline);
    // A row is about to show: a result that no longer exists is unmarked;
    // whether its check box can be used.
    bool checkboxEnabledFor(QNSearchResult& result);

    // Called on the worker after each node it placed, with the number
    // placed in this batch so far, outside the locks (tests use it to act at
    // a known point). Set before beginSearch.
    void setPlacementObserver(std::function<void(std::size_t placed)> observer) { placed_ = std::move(observer); }

private:
    QNSearchController() = default;
    void worker();
    void workerThreadCompleted();
    Node createParentNodeForPath(const std::string& path);
    void sortResultsAndUpdateGUI();
    void sortChildren(const Node& node);
    void setStateBelow(const Node& node, bool on);
    void notifyMarksChanged();
    void updateViews();

    std::string toolID_;
    int tag_ = 0;
    std::any representedObject_;
    std::weak_ptr<QNSearchControllerDelegate> delegate_;
    std::weak_ptr<QNSearchControllerViews> views_;
    bool enableCheckboxes_ = false;
    std::string sourcePath_;

    mutable std::mutex resultsMutex_;
    std::vector<Node> searchResults_;
    std::vector<QNSortDescriptor> tableSortDescriptors_{{"size", false}};

    mutable std::mutex nodesMutex_;
    std::condition_variable nodesCondition_;
    int condition_ = 0;
    Node root_;
    std::deque<Node> nodesToProcess_;
    std::uint64_t nodesQueuedForProcessingCount_ = 0;
    // Folder nodes by path (worker; under the nodes lock).
    std::unordered_map<std::string, Node> folders_;

    // Main thread only.
    std::map<std::string, std::vector<Node>> duplicateMap_;
    std::unordered_map<std::string, std::string> masterOf_;
    std::unordered_map<std::string, ns::Dict> masterIdentities_;
    std::map<std::string, Node> nodeMap_;

    std::function<void(std::size_t)> placed_;
    std::atomic<int> searching_{0};
    std::atomic<int> threadActive_{0};
    KT::async::queue worker_{"vl.qn.worker", true, KT::async::priority_default};
};
