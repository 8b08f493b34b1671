/*
 * Sets up item searches and carries what they find to a delegate on the main queue. A supported
 * find method fills a shared state with its limits and match function, and startSearch then runs
 * searchURLInBackground, on a queue when called from the main thread and directly otherwise. The
 * match function may leave extra details in the state, which the next result item takes up.
 * Messages to the delegate hold the search weakly, so they are dropped once it is gone. Source and
 * delegate are guarded by one lock, while cancelling, finishing and the start time use atomics.
 */
#include "search/item_search_controller.h"

#include <cerrno>
#include <chrono>
#include <future>
#include <mutex>

#include "base/async_queue.h"
#include "platform/foundation/main_queue.h"
#include "search/duplicate_candidates.h"
#include "search/url_state.h"
#include "trace/app_log.h"

namespace {

// The distant future of the large-file search without a cut-off.
constexpr ns::Date kDistantFuture{63113904000.0};

} // namespace

// Called for each new state, possibly from several threads; the once flag makes the declarations
// happen a single time.
void vl_search_declare_trace()
{
    static std::once_flag declared;
    std::call_once(declared, [] {
        KT::trace::declare_subsystem(vl_trace_tnscan, "tnscan");
        KT::trace::declare_event(vl_trace_tnscan, vl_trace_tnscan_ignored, "ign");
    });
}

// The modification time goes in as two whole numbers, so a later comparison is not blurred by the
// rounding of a date.
ns::Dict VLIdentityOfValues(const VLItemValues& values)
{
    return ns::Dict{{"device", ns::Value(values.device)},
                    {"inode", ns::Value(values.inode)},
                    {"size", ns::Value(static_cast<std::int64_t>(values.size))},
                    {"mtime", ns::Value(values.mtimeSeconds)},
                    {"mtimeNanoseconds", ns::Value(values.mtimeNanoseconds)}};
}

// A missing date is written as the zero date, so each key is present. The match's extra details
// are added last and then cleared, so they belong to this item alone.
ns::Dict VLSearchResultItemForURL(const std::string& path, const VLItemValues& values, VLURLState& state)
{
    const ns::Date missing{0.0};
    ns::Dict item{{VLSearchPathKey, path},
                  {NSFileCreationDate, values.creationDate.value_or(missing)},
                  {NSFileModificationDate, values.modificationDate.value_or(missing)},
                  {VLFileAccessDateKey, values.accessDate.value_or(missing)},
                  {NSFileType, values.isDirectory ? NSFileTypeDirectory : NSFileTypeRegular},
                  {NSFileSize, ns::Value(values.size)},
                  {VLFileIdentityKey, VLIdentityOfValues(values)}};
    for (const auto& [key, value] : state.secondaryMatchInfo) item.set(key, value);
    state.secondaryMatchInfo = ns::Dict{};
    return item;
}

// The first answer for a file is kept by device and inode, including an unset one. Later calls
// with the same state return it even if the access time has changed since.
std::optional<ns::Date> VLLastUsedDate(const VLItemValues& values, VLURLState& state)
{
    // A mount with noatime keeps the access time of the file's creation:
    // it says nothing of use.
    if (state.rules.mountKeepsNoAccessTimes()) return std::nullopt;
    const VLFileKey key{values.device, values.inode};
    auto found = state.lastUsedDates.find(key);
    if (found != state.lastUsedDates.end()) return found->second;
    state.lastUsedDates.emplace(key, values.accessDate);
    return values.accessDate;
}

// The size must exceed the limit: with a minimum of 1000, a file of 1000 bytes fails and one of
// 1001 passes. Age is judged by last use, then creation, then modification.
bool VLMatchLargeFile(const VLEntry& entry, VLURLState& state)
{
    const VLItemValues& values = *entry.values;
    if (!values.readable || values.size <= state.minimumSize) return false;
    std::optional<ns::Date> date = VLLastUsedDate(values, state);
    if (!date) date = values.creationDate;
    // Strictly earlier: a file last used exactly at the cut-off does not match.
    if (state.cutoff && date) return *date < *state.cutoff;
    // Reached without a cut-off or without both earlier dates. A file with no date at all passes
    // on size alone.
    return !state.cutoff || !values.modificationDate || *values.modificationDate < *state.cutoff;
}

// --- VLItemSearchController ----------------------------------------------------

std::shared_ptr<VLItemSearchController> VLItemSearchController::searchWithSource(const std::string& source,
                                                                                 unsigned options)
{
    return std::make_shared<VLItemSearchByURL>(source, options);
}

VLItemSearchController::VLItemSearchController(std::string source, unsigned options)
    : source_(std::move(source)), options_(options)
{
    for (const auto& name : vl_volume_root_names()) ignored_.insert(name);
    if (options & vl_search_skip_system)
        for (const auto& name : vl_system_root_names()) ignored_.insert(name);
}

VLItemSearchController::~VLItemSearchController() = default;

std::string VLItemSearchController::source() const
{
    std::lock_guard lock(slock_);
    return source_;
}

void VLItemSearchController::setSource(std::string source)
{
    std::lock_guard lock(slock_);
    source_ = std::move(source);
}

// Returns null once the delegate has been destroyed, which is why each message checks it before
// calling.
std::shared_ptr<VLItemSearchDelegate> VLItemSearchController::delegate() const
{
    std::lock_guard lock(slock_);
    return delegate_.lock();
}

void VLItemSearchController::setDelegate(std::weak_ptr<VLItemSearchDelegate> delegate)
{
    std::lock_guard lock(slock_);
    delegate_ = std::move(delegate);
}

double VLItemSearchController::elapsedTime() const
{
    const double start = startDate_.load();
    if (start <= 0) return 0;
    return ns::Date::now().timeIntervalSinceReferenceDate() - start;
}

// A started search is marked finished by its completion message. One not yet started has no such
// message coming, so it is marked here.
void VLItemSearchController::cancel()
{
    cancel_.store(1);
    if (started())
        VLLog(16, "item search canceled");
    else
        finished_.store(1);
}

std::shared_ptr<VLURLState> VLItemSearchController::createURLState()
{
    vl_search_declare_trace();
    auto state = std::make_shared<VLURLState>();
    // Held weakly, so the state does not keep its search alive.
    state->search = weak_from_this();
    state->opts = options_;
    return state;
}

void VLItemSearchController::findFilesLargerThan(std::uint64_t bytes, std::optional<ns::Date> accessedBefore)
{
    auto state = createURLState();
    if (!state) return notifyDelegateWithError(ns::Error::posix(ENOENT));
    state->minimumSize = bytes;
    // Without a date the cut-off lies so far ahead that ordinary file dates fall before it,
    // leaving size to decide.
    state->cutoff = accessedBefore.value_or(kDistantFuture);
    state->sname = "large";
    state->urlMatch = VLMatchLargeFile;
    startSearch(std::move(state));
}

void VLItemSearchController::findDuplicateFilesLargerThan(std::uint64_t bytes)
{
    auto state = createURLState();
    if (!state) return notifyDelegateWithError(ns::Error::posix(ENOENT));
    state->minimumSize = bytes;
    // The groups live in the state because duplicates are found by comparing files across the
    // whole walk, not within one folder.
    state->searchState = VLMakeDuplicateGroups();
    state->sname = "dupe";
    state->urlMatch = compareDuplicateCandidates;
    // Called with each run of files before they are matched one by one.
    state->urlPrepare = prepareDuplicateCandidates;
    startSearch(std::move(state));
}

// Posts just the error: no walk starts, so neither a begin nor a completion message follows.
void VLItemSearchController::postUnsupported()
{
    notifyDelegateWithError(ns::Error::posix(ENOTSUP));
}

void VLItemSearchController::findOrphanedItemsAccessedBefore(std::optional<ns::Date>) { postUnsupported(); }
void VLItemSearchController::findTemporaryItemsAccessedBefore(std::optional<ns::Date>) { postUnsupported(); }
void VLItemSearchController::findCacheItemsAccessedBefore(std::optional<ns::Date>) { postUnsupported(); }
void VLItemSearchController::findLocalizations(const std::vector<std::string>&) { postUnsupported(); }
void VLItemSearchController::findFatBinariesIgnoringArchVariants(bool, const std::vector<std::string>&)
{
    postUnsupported();
}
void VLItemSearchController::enumerate(bool) { postUnsupported(); }

// The search must be owned by a shared_ptr, or shared_from_this throws.
void VLItemSearchController::startSearch(std::shared_ptr<VLURLState> state)
{
    flags_.fetch_or(1);
    auto self = shared_from_this();
    // Off the main thread the call returns only when the whole walk is over.
    if (!ns::isMainThread()) {
        searchURLInBackground(state);
        return;
    }
    // The strong reference keeps the search alive until the walk ends, even if its owner lets go.
    std::packaged_task<void()> walk([self, state] { self->searchURLInBackground(state); });
    if (walkQueue_)
        walkQueue_->async(std::move(walk));
    else
        KT::async::default_queue().async(std::move(walk));
}

void VLItemSearchController::notifyDelegateOfStart()
{
    ns::mainQueue().async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Taken when the message runs on the main queue, so elapsedTime stays 0 until then.
        self->startDate_.store(ns::Date::now().timeIntervalSinceReferenceDate());
        if (auto d = self->delegate()) d->itemSearchWillBegin(*self);
    });
}

void VLItemSearchController::notifyDelegateOfCompletion()
{
    ns::mainQueue().async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Set before the delegate is called, so the search already counts as finished inside the
        // callback.
        self->finished_.store(1);
        if (auto d = self->delegate()) d->itemSearchDidComplete(*self);
    });
}

void VLItemSearchController::addResults(std::vector<ns::Dict> results)
{
    if (results.empty()) return;
    // The results are moved into the message, so the walk's thread shares no list with the main
    // queue.
    ns::mainQueue().async([weak = weak_from_this(), results = std::move(results)] {
        auto self = weak.lock();
        if (!self) return;
        if (auto d = self->delegate()) d->itemSearchFoundResults(*self, results);
    });
}

void VLItemSearchController::postReplacedDuplicateMaster(const std::string& oldMaster, const std::string& newMaster)
{
    ns::mainQueue().async([weak = weak_from_this(), oldMaster, newMaster] {
        auto self = weak.lock();
        if (!self) return;
        if (auto d = self->delegate()) d->itemSearchReplacedDuplicateMaster(*self, oldMaster, newMaster);
    });
}

// An error does not finish the search by itself; a walk posts its completion separately.
void VLItemSearchController::notifyDelegateWithError(const ns::Error& error)
{
    ns::mainQueue().async([weak = weak_from_this(), error] {
        auto self = weak.lock();
        if (!self) return;
        if (auto d = self->delegate()) d->itemSearchFailedWithError(*self, error);
    });
}
