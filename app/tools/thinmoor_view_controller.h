// VLThinmoorViewController: the page of the two file tools that find what
// takes room on a volume or in a folder: Find Large Files (files larger than
// "QNLargeFileThreshold" MB not used for "QNLargeFileLastAccessedThreshold"
// days, with the options above the results) and Find Duplicates (files with
// the same bytes as another, of at least 1 KB).
//
//   VLThinmoorViewController::registerPageClass();   // once, by VLRegisterToolPages
//   auto page = VLToolViewController::controllerWithToolID(kVLFindDuplicatesToolID, VLRepresentedObject(media));
//
// The button starts a search: a proxy task holds the media's task queue
// while the engine walks (so that the search waits behind other work on the
// same drive); results go to the page's QNSearchController and its views.
// Marking results turns the button into "Tharve Drive" ("Tharve Folder" for
// a folder), which asks for confirmation and removes the marked files
// through velmorad (VLThinmoorTask); removed duplicates become links to
// their master while "QNDuplicateCreateAliases" is on. Failed removals keep
// their mark and carry the reason as their tooltip. "Save" exports the
// results as CSV. Main thread only.
#pragma once

#include <QString>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "app/presentation/tool_view_controller.h"
#include "base/byte_values.h"
#include "search/item_search_controller.h"
#include "search/search_controller.h"
#include "tasks/task.h"

class QNSearchOptionsController;
class QNSearchOptionsView;
class QNSearchResultsView;
class VLThinmoorTask;

inline constexpr char kVLFindLargeFilesToolID[] = "2AC52C17-81B1-426D-9ADB-0758C7B42A29";
inline constexpr char kVLFindDuplicatesToolID[] = "0635ED70-6150-4CB7-A22C-3C444774E256";

// The task that stands for a search in the media's queue: it runs as soon
// as the queue reaches it and ends when the page stops it; no daemon
// command.
class VLSearchProxyTask : public VLTask {
public:
    static std::shared_ptr<VLSearchProxyTask> taskWithPaths(std::vector<std::string> paths);
    std::string className() const override { return "Search Proxy"; }
    std::string iconName() const override { return {}; }
    std::string progressDescription() const override;
    void setSearchDescription(const std::string& text) { values_.set("_tnProxyDescriptionKey", text); }
    bool start() override;
    void stop() override;
    void progressReport(const ns::Dict&) override {}

protected:
    friend class VLTask;
    explicit VLSearchProxyTask(std::vector<std::string> paths) : VLTask(std::move(paths)) {}
    void commonInit() override;
};

class VLThinmoorViewController : public VLToolViewController,
                                 public QNSearchControllerDelegate,
                                 public VLItemSearchDelegate {
public:
    static void registerPageClass();
    ~VLThinmoorViewController() override;

    std::string className() const override { return "VLThinmoor"; }
    bool isLargeFilesTool() const { return toolID() == kVLFindLargeFilesToolID; }
    bool isDuplicatesTool() const { return toolID() == kVLFindDuplicatesToolID; }

    void loadToolView() override;
    void progressButtonClicked(QAbstractButton* sender) override;
    void cancelToolOperation(QAbstractButton* sender) override;
    bool hasResetState() const override { return true; }
    void resetState() override;
    bool saveDocument() override;
    bool toolWritesToItems() const override { return true; }
    // The page has work in hand: a task, a search, results or a proxy.
    bool isBusy() const;
    bool isRunning() const;

    // What the engine is given: 1 | 4 (hidden items skipped) | 2 (large
    // files only... see the table in the source).
    unsigned engineOptions() const;
    // The folder searched: the folder's path or the volume's data folder.
    std::string searchPath() const;
    QString tharveActionTitle() const;
    QString completionMessage() const;
    void enableOptions(bool enabled);

    // --- engine delegate ----------------------------------------------------
    void itemSearchWillBegin(VLItemSearchController& search) override;
    void itemSearchFoundResults(VLItemSearchController& search, const std::vector<ns::Dict>& results) override;
    void itemSearchReplacedDuplicateMaster(VLItemSearchController& search, const std::string& oldMaster,
                                           const std::string& newMaster) override;
    void itemSearchFailedWithError(VLItemSearchController& search, const ns::Error& error) override;
    void itemSearchDidComplete(VLItemSearchController& search) override;

    // --- results delegate --------------------------------------------------
    void searchControllerDidChangeNumberOfMarkedFiles(QNSearchController&) override;
    void searchControllerDidFinishWorking(QNSearchController&) override;
    bool searchControllerShouldRevealFile(QNSearchController&, const std::string& path) override;

    // --- removal -----------------------------------------------------------
    void doTharve();
    void setButtonCancelBehavior();
    // Why the last removal refused each path it refused.
    const std::map<std::string, std::string>& removalFailures() const { return failures_; }
    // The tooltip of the result at path: the views' own, then why the last
    // removal refused it.
    QString toolTipForPath(const std::string& path, const QString& own) const;

    // --- CSV ------------------------------------------------------------------
    // The export's text for the results as they are now.
    std::string csvText() const;
    // Writes csvText to path through a temporary file beside it; false and
    // why when it cannot.
    bool exportResults(const std::string& path, std::string* why) const;
    // The number style of the SIZE column (by default the process's).
    void setExportNumberStyle(KTNumberStyle style) { exportStyle_ = std::move(style); }

    const std::shared_ptr<QNSearchController>& resultsController() const { return results_; }
    const std::shared_ptr<VLItemSearchController>& searchController() const { return search_; }
    const std::shared_ptr<QNSearchOptionsController>& optionsController() const { return options_; }
    QNSearchResultsView* resultsView() const { return resultsView_; }
    QNSearchOptionsView* optionsView() const { return optionsView_; }
    const std::shared_ptr<VLSearchProxyTask>& searchProxyTask() const { return proxy_; }
    std::uint64_t foundItems() const { return foundItems_; }
    std::uint64_t foundSize() const { return foundSize_; }
    // Tests: makes the engine instead of searchWithSource.
    using EngineFactory = std::function<std::shared_ptr<VLItemSearchController>(const std::string&, unsigned)>;
    void setEngineFactory(EngineFactory factory) { engineFactory_ = std::move(factory); }

protected:
    friend class VLToolViewController;
    VLThinmoorViewController() = default;

private:
    void setSearchProxyTask(std::shared_ptr<VLSearchProxyTask> proxy);
    void startSearch();
    void terminateProxy();
    void updateSearchControllerWorkProgress();
    void tharveTaskDidTerminate(const std::shared_ptr<VLThinmoorTask>& task);
    std::shared_ptr<VLTaskController> taskControllerForPage() const;
    void progressText(const QString& text);

    std::shared_ptr<QNSearchController> results_;
    std::shared_ptr<VLItemSearchController> search_;
    std::shared_ptr<QNSearchOptionsController> options_;
    std::shared_ptr<VLSearchProxyTask> proxy_;
    std::shared_ptr<VLThinmoorTask> tharve_;
    QNSearchResultsView* resultsView_ = nullptr;
    QNSearchOptionsView* optionsView_ = nullptr;
    std::uint64_t foundItems_ = 0;
    std::uint64_t foundSize_ = 0;
    std::uint64_t progressRound_ = 0;
    std::map<std::string, std::string> failures_;
    KTNumberStyle exportStyle_ = KTNumberStyle::current();
    EngineFactory engineFactory_;
};
