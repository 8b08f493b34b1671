/*
 * Runs a whole item search, or a task, to its end while turning the main run loop, for callers
 * that want to wait for the outcome. VLSearchRun stands between the two controllers: as delegate
 * of the item search it passes found items and replaced masters on to the results controller and
 * collects errors. The caller starts a run, then waits on it.
 */
#include "search/search_run.h"

#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "tasks/task.h"

namespace {

bool runMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    auto loop = ns::RunLoop::main();
    const auto end = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so one that already holds succeeds even with a
    // limit of zero. The limit is looked at only between turns of the loop, so a slow callback can
    // overrun it.
    while (!done()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        loop->runOnce(std::chrono::milliseconds(50));
    }
    return true;
}

} // namespace

std::shared_ptr<VLSearchRun> VLSearchRun::start(const std::string& folder, const Options& options)
{
    auto run = std::make_shared<VLSearchRun>();
    // The defaults give 1 + 2 + 4 = 7; hidden drops the 2, duplicates drops the 4. Explicit bits
    // replace the sum entirely.
    unsigned bits = vl_search_skip_system | (options.hidden ? 0 : vl_search_skip_hidden) |
                    (options.duplicates ? 0 : vl_search_enter_trash);
    if (options.bits) bits = *options.bits;
    run->results_ = QNSearchController::initWithToolID(std::string("search"));
    run->results_->setTag(options.duplicates ? 1 : 0);
    run->results_->setTableSortDescriptors({{"size", false}, {"path", true}});
    run->results_->setDelegate(run);
    run->search_ = VLItemSearchController::searchWithSource(folder, bits);
    // Rule sources, queue and delegate are set before the find call below, which starts the search
    // with them.
    if (options.ruleSources) run->search_->setRuleSources(*options.ruleSources);
    if (options.walkQueue) run->search_->setWalkQueue(options.walkQueue);
    run->search_->setDelegate(run);
    run->results_->setSourcePath(folder);
    run->results_->clearResults();
    run->results_->beginSearch();
    // A duplicate search ignores unusedSince.
    if (options.duplicates)
        run->search_->findDuplicateFilesLargerThan(options.bytes);
    else
        run->search_->findFilesLargerThan(options.bytes, options.unusedSince);
    return run;
}

bool VLSearchRun::wait(std::chrono::milliseconds limit)
{
    // False means only that the limit passed; the search is not stopped and wait may be called
    // again.
    return runMainLoopUntil([this] { return finished_; }, limit);
}

void VLSearchRun::itemSearchFoundResults(VLItemSearchController&, const std::vector<ns::Dict>& results)
{
    results_->addSearchResults(results);
}

void VLSearchRun::itemSearchReplacedDuplicateMaster(VLItemSearchController&, const std::string& oldMaster,
                                                    const std::string& newMaster)
{
    results_->replaceDuplicateMaster(oldMaster, newMaster);
}

void VLSearchRun::itemSearchFailedWithError(VLItemSearchController&, const ns::Error& error)
{
    errors_.push_back(error);
}

void VLSearchRun::itemSearchDidComplete(VLItemSearchController& search)
{
    // A walk that was stopped before it could list its root gave up.
    if (search.cancelled()) failed_ = true;
    // Reached for a cancelled walk as well, so each completion closes what beginSearch opened.
    results_->endSearch();
}

bool VLRunTaskToEnd(const std::shared_ptr<VLTask>& task, std::chrono::milliseconds limit)
{
    if (!task) return false;
    bool terminated = false;
    auto& center = ns::NotificationCenter::defaultCenter();
    // Observing before run() catches a task that terminates at once.
    auto token = center.addObserver(VLTaskDidTerminate, task.get(), nullptr,
                                    [&](const ns::Notification&) { terminated = true; });
    task->run();
    const bool ended = runMainLoopUntil([&] { return terminated; }, limit);
    // Needed after a timeout too: the observer writes to a local variable that is gone once this
    // function returns.
    center.removeObserver(token);
    return ended;
}
