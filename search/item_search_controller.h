// The item search: walks a folder in the background and reports, folder by
// folder, the files that pass the search's test. Two searches exist: large
// files (larger than a size and not used since a date) and duplicates
// (files with the same bytes as one met earlier, see duplicate_candidates.h).
//
//   auto search = VLItemSearchController::searchWithSource("/home/jane", 7);
//   search->setDelegate(page);            // held weakly
//   search->findFilesLargerThan(10'000'000, ns::Date::now().addingTimeInterval(-30 * 86400));
//   ... page->itemSearchFoundResults(*search, items) on the main thread ...
//   search->cancel();                    // any thread, any time
//
// Every delegate call is posted to the main queue (ns::mainQueue()) in the
// order the walk made it: the start, results and replaced masters, errors,
// the completion. The walk runs on the shared default-priority queue when
// started on the main thread, else on the caller's thread.
//
// The walk lists each folder once through its descriptor and reads every
// entry with statx relative to it, never following a symbolic link; it
// never leaves the volume of the searched folder. What it leaves alone is
// described in search_rules.h; besides those: symbolic links, items met
// before (hard links), hidden items (option bit 2), ".lproj" folders, mount
// points and automount triggers, packages, "framework" and "dictionary"
// folders, ".indelible-info" folders, ".DS_Store" files and database side
// files ("-shm", "-wal").
//
// A result item is a dictionary: "path", NSFileCreationDate (the birth
// time where the file system keeps one), NSFileModificationDate,
// "VLFileAccessDate", NSFileType, NSFileSize (the data size), for a
// duplicate "VLDuplicateOf" (its master's path) and "VLDuplicateOfIdentity",
// and "VLFileIdentity": what the removal sends velmorad so that it can tell
// the file is still the one found. A missing date is the reference date
// (2001-01-01 UTC).
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async_queue.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "search/search_rules.h"

class KTMediaProvider;
class VLItemSearchController;
struct VLURLState;

// Keys of a result item.
inline constexpr char VLSearchPathKey[] = "path";
inline constexpr char NSFileCreationDate[] = "NSFileCreationDate";
inline constexpr char NSFileModificationDate[] = "NSFileModificationDate";
inline constexpr char VLFileAccessDateKey[] = "VLFileAccessDate";
inline constexpr char NSFileType[] = "NSFileType";
inline constexpr char NSFileSize[] = "NSFileSize";
inline constexpr char NSFileTypeDirectory[] = "NSFileTypeDirectory";
inline constexpr char NSFileTypeRegular[] = "NSFileTypeRegular";
inline constexpr char VLDuplicateOfKey[] = "VLDuplicateOf";
// {"device", "inode", "size", "mtime", "mtimeNanoseconds"} as the walk saw
// the file, and its master's for a duplicate.
inline constexpr char VLFileIdentityKey[] = "VLFileIdentity";
inline constexpr char VLDuplicateOfIdentityKey[] = "VLDuplicateOfIdentity";

// The trace subsystem of the search ("tnscan") and its event of skipped
// items ("ign").
inline constexpr std::uint16_t vl_trace_tnscan = 1019;
inline constexpr std::uint16_t vl_trace_tnscan_ignored = 1;

// The engine's delegate: every call arrives on the main thread.
class VLItemSearchDelegate {
public:
    virtual ~VLItemSearchDelegate() = default;
    // First, once per started search (also one cancelled before it walked).
    virtual void itemSearchWillBegin(VLItemSearchController& search) = 0;
    // After each folder whose entries gave results; never empty. The
    // duplicate search also sends each former master on its own.
    virtual void itemSearchFoundResults(VLItemSearchController& search, const std::vector<ns::Dict>& results) = 0;
    // A file took over as master of its content (duplicate search): sent
    // before the results call that lists the former master.
    virtual void itemSearchReplacedDuplicateMaster(VLItemSearchController& search, const std::string& oldMaster,
                                                   const std::string& newMaster) = 0;
    virtual void itemSearchFailedWithError(VLItemSearchController& search, const ns::Error& error) = 0;
    // Last, once per walk (also after a failure).
    virtual void itemSearchDidComplete(VLItemSearchController& search) = 0;
};

class VLItemSearchController : public std::enable_shared_from_this<VLItemSearchController> {
public:
    // A new engine for the folder (a VLItemSearchByURL).
    static std::shared_ptr<VLItemSearchController> searchWithSource(const std::string& source, unsigned options);
    // The engine keeps no cache: nothing to flush.
    static void flushCache(unsigned) {}

    virtual ~VLItemSearchController();
    VLItemSearchController(const VLItemSearchController&) = delete;
    VLItemSearchController& operator=(const VLItemSearchController&) = delete;

    std::string source() const;
    void setSource(std::string source);
    std::string searchPath() const { return source(); }
    unsigned options() const { return options_; }
    // The names left alone directly below a volume root.
    const std::set<std::string>& ignored() const { return ignored_; }

    std::shared_ptr<VLItemSearchDelegate> delegate() const;
    void setDelegate(std::weak_ptr<VLItemSearchDelegate> delegate);
    // Kept for the caller; the engine never looks at them.
    const std::any& context() const { return context_; }
    void setContext(std::any context) { context_ = std::move(context); }
    const ns::Array& sortDescriptors() const { return sortDescriptors_; }
    void setSortDescriptors(ns::Array descriptors) { sortDescriptors_ = std::move(descriptors); }

    // The large-file search: files larger than bytes whose last use (else
    // their creation) lies before the date; nullopt: any date.
    void findFilesLargerThan(std::uint64_t bytes, std::optional<ns::Date> accessedBefore);
    // The duplicate search over files larger than bytes.
    void findDuplicateFilesLargerThan(std::uint64_t bytes);
    // Not supported: the delegate hears itemSearchFailedWithError with
    // ENOTSUP at once, and nothing else.
    void findOrphanedItemsAccessedBefore(std::optional<ns::Date> date);
    void findTemporaryItemsAccessedBefore(std::optional<ns::Date> date);
    void findCacheItemsAccessedBefore(std::optional<ns::Date> date);
    void findLocalizations(const std::vector<std::string>& keep);
    void findFatBinariesIgnoringArchVariants(bool ignore, const std::vector<std::string>& excluding);
    void enumerate(bool includeFolders);
    // These do nothing.
    void findItemsAccessedOnOrAfter(ns::Date, bool) {}
    void findItemsModifiedOnOrAfter(ns::Date, bool) {}
    void findFilesWithType(std::uint32_t, std::uint32_t, const std::string&) {}

    // Stops the walk at its next check (any thread). Before a start it marks
    // the engine finished: a later find only announces its start and end.
    void cancel();
    bool cancelled() const { return cancel_.load() != 0; }
    bool finished() const { return finished_.load() != 0; }
    bool started() const { return (flags_.load() & 1) != 0; }
    // Seconds since the delegate was told of the start; 0 before.
    double elapsedTime() const;

    // Where the skip rules read the machine's state (tests).
    void setRuleSources(VLSearchRuleSources sources) { ruleSources_ = std::move(sources); }
    const VLSearchRuleSources& ruleSources() const { return ruleSources_; }
    // The disk model, which tells HFSX from HFS+; without one an HFS+
    // volume counts as case-insensitive.
    void setMediaProvider(std::shared_ptr<KTMediaProvider> provider) { mediaProvider_ = std::move(provider); }
    const std::shared_ptr<KTMediaProvider>& mediaProvider() const { return mediaProvider_; }
    // The queue a search started on the main thread walks on; none: the
    // shared default-priority queue.
    void setWalkQueue(std::shared_ptr<KT::async::queue> queue) { walkQueue_ = std::move(queue); }

    // --- used by the walk and the match tests ------------------------------
    // Posts a non-empty array of results to the delegate.
    void addResults(std::vector<ns::Dict> results);
    void postReplacedDuplicateMaster(const std::string& oldMaster, const std::string& newMaster);
    void notifyDelegateWithError(const ns::Error& error);

protected:
    VLItemSearchController(std::string source, unsigned options);

    // The state of one find; null when it cannot be made.
    std::shared_ptr<VLURLState> createURLState();
    // Sets bit 0 of the flags and runs the walk: on the shared queue when
    // called on the main thread, else at once.
    void startSearch(std::shared_ptr<VLURLState> state);
    virtual void searchURLInBackground(const std::shared_ptr<VLURLState>& state) = 0;
    void notifyDelegateOfStart();
    void notifyDelegateOfCompletion();
    void postUnsupported();

private:
    mutable std::mutex slock_;
    std::string source_;
    unsigned options_ = 0;
    std::set<std::string> ignored_;
    std::atomic<std::uint32_t> flags_{0};
    std::atomic<std::uint32_t> cancel_{0};
    std::atomic<std::uint32_t> finished_{0};
    std::atomic<double> startDate_{-1.0};
    std::weak_ptr<VLItemSearchDelegate> delegate_;
    std::any context_;
    ns::Array sortDescriptors_;
    VLSearchRuleSources ruleSources_;
    std::shared_ptr<KTMediaProvider> mediaProvider_;
    std::shared_ptr<KT::async::queue> walkQueue_;
};

// The walk over folder descriptors.
class VLItemSearchByURL : public VLItemSearchController {
public:
    VLItemSearchByURL(std::string source, unsigned options) : VLItemSearchController(std::move(source), options) {}

protected:
    void searchURLInBackground(const std::shared_ptr<VLURLState>& state) override;
};
