// One search of a folder into a results controller, wired the way the
// results page wires them: every batch of the engine goes to the
// controller, a replaced master re-points its duplicates, the end of the
// walk ends the controller's search, and the run is over once the
// controller's worker has placed everything. Used by qnsearch and tests;
// main thread.
//
//   auto run = VLSearchRun::start("/home/jane", {.duplicates = true});
//   if (!run->wait(std::chrono::minutes(10))) ...;   // runs the main loop
//   for (const auto& result : run->results()->searchResults()) show(*result);
//
//   auto task = VLThinmoorTask::taskWithSearchControllers({run->results()});
//   VLRunTaskToEnd(task, std::chrono::minutes(10));  // through velmorad
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "search/item_search_controller.h"
#include "search/search_controller.h"

class VLTask;

class VLSearchRun : public VLItemSearchDelegate,
                    public QNSearchControllerDelegate,
                    public std::enable_shared_from_this<VLSearchRun> {
public:
    struct Options {
        bool duplicates = true;
        // Files larger than this many bytes (the page's 1023 for duplicates).
        std::uint64_t bytes = 1023;
        // The large-file search's cut-off: not used since then.
        std::optional<ns::Date> unusedSince;
        // The option bits; nullopt: the page's (system items always left
        // alone, hidden ones too, the Trash entered by the large-file search).
        std::optional<unsigned> bits;
        bool hidden = false;
        std::optional<VLSearchRuleSources> ruleSources;
        // The queue the walk runs on (none: the shared one).
        std::shared_ptr<KT::async::queue> walkQueue;
    };

    static std::shared_ptr<VLSearchRun> start(const std::string& folder, const Options& options);
    // Runs the main loop until the run is over or the limit passed; false
    // when it did not end in time.
    bool wait(std::chrono::milliseconds limit);

    const std::shared_ptr<QNSearchController>& results() const { return results_; }
    const std::shared_ptr<VLItemSearchController>& search() const { return search_; }
    // The errors the walk reported (folders it could not read, a root that
    // is no folder).
    const std::vector<ns::Error>& errors() const { return errors_; }
    // The walk gave up (its root could not be searched).
    bool failed() const { return failed_; }
    bool finished() const { return finished_; }

    void itemSearchWillBegin(VLItemSearchController&) override {}
    void itemSearchFoundResults(VLItemSearchController&, const std::vector<ns::Dict>& results) override;
    void itemSearchReplacedDuplicateMaster(VLItemSearchController&, const std::string& oldMaster,
                                           const std::string& newMaster) override;
    void itemSearchFailedWithError(VLItemSearchController&, const ns::Error& error) override;
    void itemSearchDidComplete(VLItemSearchController& search) override;
    void searchControllerDidFinishWorking(QNSearchController&) override { finished_ = true; }

private:
    std::shared_ptr<QNSearchController> results_;
    std::shared_ptr<VLItemSearchController> search_;
    std::vector<ns::Error> errors_;
    bool failed_ = false;
    bool finished_ = false;
};

// Runs the task and the main loop until the task has terminated, at most
// the limit; false when it did not end in time.
bool VLRunTaskToEnd(const std::shared_ptr<VLTask>& task, std::chrono::milliseconds limit);
