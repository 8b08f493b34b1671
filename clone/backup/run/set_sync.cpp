/*
 * Decides which items of a backup set are copied and where they land, and drives one store engine
 * per target as a single run. The constructor settles the places and makes the engines.
 * synchronize then queues each source on each engine with a filter of its own and starts them, and
 * the engines' reports pass through a fold that merges them in one counter. stop resets that same
 * counter and collects the stores' stopped reports in a second fold. Two flags let one run and one
 * stop through at a time; a completed stop is what clears them.
 */
#include "clone/backup/run/set_sync.h"
#include "clone/backup/run/builtin_rules.h"

#include "base/async_queue.h"
#include "base/exception.h"
#include "base/filesystem.h"
#include "clone/backup/output_line.h"
#include "clone/backup/trace_record.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"

#include <sys/stat.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <future>
#include <mutex>
#include <thread>

namespace KT::backup {

namespace {

constexpr std::uint16_t filter_channel = 65400;
constexpr int sync_site_fold = 1121;

// Posts from the queue, not from the caller, and holds the set alive until then. `name` is kept as
// a bare pointer, so it must outlive the queued call. An exception from the post is printed here
// and does not reach the queue.
void post_set(const char* name, const std::shared_ptr<BackupSet>& set, ns::Queue* queue)
{
    queue->async([name, set] {
        try {
            ns::NotificationCenter::defaultCenter().post(name, set);
        } catch (const std::exception& e) {
            print_exception(e, sync_site_fold);
        }
    });
}

}  // namespace

// Short lists stay serial, as does a machine that reports one thread or 0 for unknown. Otherwise
// the division rounds down: 100 rules on 8 threads give 8 chunks of 12, which cover rules 0 to 95,
// and the caller must test the last 4 itself.
std::pair<std::size_t, std::size_t> match_chunks(std::size_t n, unsigned threads)
{
    if (n < 64 || threads <= 1)
        return {0, 0};
    std::size_t chunk = n / threads;
    // The floor of two rules keeps the chunk from being 0 or 1. There can be more chunks than
    // threads: 100 rules on 30 threads give 33 chunks of 3.
    if (chunk <= 2)
        chunk = 2;
    return {chunk, n / chunk};
}

const Predicate<FS::Item>* pattern_match_concurrent(const ItemFilters& rules, const FS::Item& item)
{
    static const unsigned threads = std::thread::hardware_concurrency();
    const auto [chunk, chunks] = match_chunks(rules.size(), threads);
    if (chunks == 0) {
        for (const auto& rule : rules)
            if (rule && rule->matches(item))
                return rule.get();
        return nullptr;
    }
    std::atomic<const Predicate<FS::Item>*> found{nullptr};
    std::vector<std::future<void>> running;
    running.reserve(chunks);
    for (std::size_t c = 0; c < chunks; ++c) {
        // The tasks use the rules, the item and `found` by reference, so the function must not
        // return before the waits below are over.
        std::packaged_task<void()> task([&, c] {
            // Skips a chunk that starts after a match elsewhere; one already in its loop runs on
            // to its own match or end.
            if (found.load())
                return;
            for (std::size_t i = c * chunk; i < (c + 1) * chunk; ++i)
                if (rules[i] && rules[i]->matches(item)) {
                    found.exchange(rules[i].get());
                    return;
                }
        });
        running.push_back(task.get_future());
        KT::async::default_queue().async(std::move(task));
    }
    for (auto& f : running)
        f.wait();
    if (const auto* match = found.load())
        return match;
    // The rules past the last full chunk, reached only when no chunk matched: 96 to 99 in a list
    // of 100 cut into 8 chunks of 12.
    for (std::size_t i = chunks * chunk; i < rules.size(); ++i)
        if (rules[i] && rules[i]->matches(item))
            return rules[i].get();
    return nullptr;
}

item_filter make_item_filter(SyncContext context)
{
    // Copies of the returned function share this one constant rule set, so handing the filter to
    // several engines does not copy the lists.
    auto shared = std::make_shared<const SyncContext>(std::move(context));
    return [shared](const FS::Item& item) {
        const char* p = item.path().c_str();
        // A match here skips the include list, the exclusions and the built-in rules alike.
        if (const auto* rule = pattern_match_concurrent(shared->forceInclude, item)) {
            trace_record(filter_channel, 7, "'%s' matched '%s'", p, rule->text().c_str());
            return true;
        }
        // A match in the include list only lets the item go on to the checks below, where an
        // exclusion can still refuse it.
        if (!shared->include.empty()) {
            const auto* rule = pattern_match_concurrent(shared->include, item);
            if (!rule) {
                trace_record(filter_channel, 7, "'%s' (by default)", p);
                return false;
            }
            trace_record(filter_channel, 7, "'%s' matched '%s'", p, rule->text().c_str());
        }
        if (const auto* rule = pattern_match_concurrent(shared->exclude, item)) {
            trace_record(filter_channel, 7, "'%s' matched '%s'", p, rule->text().c_str());
            return false;
        }
        // Only a refusal by this list is counted and printed; the other refusals leave just a
        // trace record.
        if (const auto* rule = pattern_match_concurrent(shared->builtin, item)) {
            trace_record(filter_channel, 7, "'%s' matched '%s'", p, rule->text().c_str());
            ++left_out_count();
            write_info(1, "Left out (" + rule->text().str() + "): " + quote_path(p) + "\n");
            return false;
        }
        return true;
    };
}

namespace {

// The name a source is known by: the last name of the path the set names
// (the live path when the copy reads a snapshot).
std::string source_name(const Source& source)
{
    std::string p = (source.configuredPath.empty() ? source.path : source.configuredPath).str();
    // "/srv/data/" is cut to "/srv/data" and gives "data". The size check keeps a lone "/", which
    // then gives an empty name.
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const auto slash = p.find_last_of('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // These two would point at the store's folder itself or at its parent, so they count as having
    // no name.
    return name == "." || name == ".." ? std::string() : name;
}

}  // namespace

std::vector<FS::path> source_places(const BackupSet& set)
{
    std::vector<FS::path> places;
    // A sole source gets an empty place without any name check, so even "/" is accepted here.
    if (set.sources.size() <= 1) {
        places.resize(set.sources.size());
        return places;
    }
    std::map<std::string, const Source*> taken;
    for (const auto& source : set.sources) {
        const std::string shown = (source.configuredPath.empty() ? source.path : source.configuredPath).str();
        const std::string name = source_name(source);
        if (name.empty())
            throw std::runtime_error("Set " + set.id.str() + ": the source " + quote_path(shown) +
                                     " has no name for a folder of its own in the target; a set of several "
                                     "sources copies each into the folder named after it.");
        // File sources enter their names too, so a file `a` and a folder `a` from different
        // parents are refused as a clash.
        const auto [at, fresh] = taken.emplace(name, &source);
        if (!fresh) {
            const auto& first = *at->second;
            throw std::runtime_error(
                "Set " + set.id.str() + ": the sources " +
                quote_path((first.configuredPath.empty() ? first.path : first.configuredPath).str()) + " and " +
                quote_path(shown) + " would both be copied to " + quote_path(name) +
                " in the target; a set's sources need folders of different names.");
        }
        // A file keeps its own name in the store's folder; a folder's
        // items go into the folder of its name.
        struct stat st {};
        // Looks at the path being read, which may lie in a snapshot, and does not follow a link: a
        // symbolic link counts as a file. A source that cannot be examined is placed like a
        // folder.
        const bool file = ::lstat(source.path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
        places.push_back(file ? FS::path() : FS::path(kestrune::u8string::from_native(name)));
    }
    return places;
}

std::shared_ptr<SetSync> SetSync::make(std::shared_ptr<BackupSet> set, ns::Queue* reports, change_source* changes)
{
    // The private constructor rules out make_shared, and shared_from_this in synchronize and stop
    // needs an object that a shared_ptr owns.
    return std::shared_ptr<SetSync>(new SetSync(std::move(set), reports, changes));
}

SetSync::SetSync(std::shared_ptr<BackupSet> set, ns::Queue* reports, change_source* changes)
    : set_(std::move(set)), reports_(reports ? reports : &ns::mainQueue())
{
    // Comes before the engines, so that sources with clashing names throw before any engine is
    // made.
    places_ = source_places(*set_);
    for (const auto& target : set_->targets)
        engines_.push_back(StoreEngine::make(target, reports_, changes));
}

void SetSync::synchronize(progress_callback progress)
{
    // A second call returns without its receiver ever being called.
    if (started_.exchange(true))
        return;
    counter_.reset(static_cast<std::uint32_t>(engines_.size()));
    // The built-in list stays empty here, because it differs from root to root; each root's copy
    // of the context is given its own below.
    SyncContext context{set_->includes, set_->excludes, set_->forceIncludes, {}};
    // Each root's filter: the set's rules and the root's built-in rules.
    std::vector<item_filter> rootFilters;
    for (const auto& source : set_->sources) {
        SyncContext own = context;
        const std::string read = source.path.str();
        own.builtin = builtin_rules_for(read, source.configuredPath.empty() ? read : source.configuredPath.str());
        rootFilters.push_back(make_item_filter(std::move(own)));
    }
    post_set(BackupSetWillBeginNotification, set_, reports_);
    trace_record(general_channel, 7, "BackupSet sync start");
    // Captured by the folds, so this object lives as long as an engine holds one.
    auto self = shared_from_this();
    // Whether a store ended stopped: the set then ends stopped too.
    auto anyStopped = std::make_shared<std::atomic<bool>>(false);
    // Sources added since the set's sync was made get their places now.
    if (places_.size() != set_->sources.size())
        places_ = source_places(*set_);
    for (const auto& engine : engines_) {
        for (std::size_t i = 0; i < set_->sources.size(); ++i) {
            const auto& source = set_->sources[i];
            FS::path live;
            // `live` stays empty for a source without a configured path. A configured path that
            // cannot be resolved is handed on as it was written.
            if (!source.configuredPath.empty()) {
                std::error_code ec;
                live = kestrune::filesystem::v1::canonical(FS::path(source.configuredPath), FS::path(), ec);
                if (live.empty())
                    live = FS::path(source.configuredPath);
            }
            // Source, place and filter belong together by index, so the three lists must keep the
            // same order and length.
            engine->enqueue(FS::Item::make(FS::path(source.path)), live, places_[i], rootFilters[i]);
        }
        progress_callback fold = [self, progress, anyStopped](FS::Item item, std::shared_ptr<Error> error, double x) {
            // Once a stop is requested, the run's reports no longer reach its receiver or the
            // counter, and the answer true asks the engine to stop.
            if (self->stopRequested_)
                return true;
            if (x >= 100.0 && error && error->code == stopped_code && !item)
                *anyStopped = true;
            auto folded = self->counter_.fold(x, error);
            // Only a store's closing report that also brings the whole set to 100 ends the run.
            // Its error gives way to the set's own marker: with one store stopped and one done,
            // the receiver is told stopped.
            if (x >= 100.0 && folded.percent >= 100.0) {
                folded.error = *anyStopped ? syncStoppedMarker() : syncDoneMarker();
                try {
                    ns::NotificationCenter::defaultCenter().post(BackupSetDidCompleteNotification, self->set_);
                } catch (const std::exception& e) {
                    print_exception(e, sync_site_fold);
                }
                trace_record(general_channel, 7, "BackupSet sync finish");
            }
            try {
                // The receiver's answer goes back to the engine, so true from it asks for a stop;
                // a receiver that throws counts as answering false.
                return progress(item, folded.error, folded.percent);
            } catch (const std::exception& e) {
                print_exception(e, sync_site_fold);
                return false;
            }
        };
        // This filter has the set's rules only; the built-in ones went in with each root when it
        // was queued.
        engine->synchronize(fold, make_item_filter(context), set_->options);
    }
    // Without engines no fold would ever run, so the receiver gets its end report from here.
    if (engines_.empty())
        reports_->async([progress] { report_to(progress, FS::Item(), syncStoppedMarker(), 100.0, sync_site_fold); });
}

void SetSync::stop(progress_callback progress)
{
    // A second stop while one is under way returns without its receiver being called.
    if (stopRequested_.exchange(true))
        return;
    // The stop counts every store once, from its own stop report.
    counter_.reset(static_cast<std::uint32_t>(engines_.size()));
    auto self = shared_from_this();
    progress_callback fold = [self, progress](FS::Item item, std::shared_ptr<Error> error, double) {
        // Progress and ordinary errors still arriving are dropped; only a stopped report counts,
        // and it counts as 100 whatever percent it carried.
        if (!error || error->code != stopped_code)
            return true;
        const auto folded = self->counter_.fold(100.0, error);
        if (folded.percent >= 100.0) {
            report_to(progress, item, syncStoppedMarker(), 100.0, sync_site_fold);
            // Clearing both flags allows a new synchronize and a new stop. It happens before the
            // cancel notification, so its observers already find the set idle.
            self->stopRequested_ = false;
            self->started_ = false;
            try {
                ns::NotificationCenter::defaultCenter().post(BackupSetDidCancelNotification, self->set_);
            } catch (const std::exception& e) {
                print_exception(e, sync_site_fold);
            }
            trace_record(general_channel, 7, "BackupSet sync cancel");
        }
        return true;
    };
    for (const auto& engine : engines_) {
        // A store already stopping for someone else reports to them: it
        // counts as stopped here at once, so the set's stop never waits
        // for a report that will not come.
        if (engine->stopRequested())
            reports_->async([fold] { (void)fold(FS::Item(), syncStoppedMarker(), 100.0); });
        else
            engine->stop(fold);
    }
    // With no engines there is no one to call the fold, so it is queued once by hand.
    if (engines_.empty())
        reports_->async([fold] { (void)fold(FS::Item(), syncStoppedMarker(), 100.0); });
}

}  // namespace KT::backup
