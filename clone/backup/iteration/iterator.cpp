/*
 * Enumerates what a backup root has to handle, either by scanning the whole tree in postorder or
 * by replaying the changes recorded since a saved position. makeIterator() tries the replay first
 * when the options and the stored state allow it, and otherwise scans. In a replay the feed's
 * callback appends batches to a queue under a mutex, and advance() takes them out one at a time,
 * checks them against the disk and turns each into a current item with flags. The current item and
 * notification are not covered by that mutex, so they must be read from the thread that calls
 * advance().
 */
#include "clone/backup/iteration/iterator.h"

#include "clone/backup/sync_records.h"
#include "clone/backup/trace_record.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>

namespace KT::backup {

namespace fsv = kestrune::filesystem::v1;

IteratorBase::~IteratorBase() = default;
change_feed::~change_feed() = default;
change_source::~change_source() = default;

namespace {

// Refuses both requests with not_supported. A ChangeIterator built on it has no feed, so started()
// is false and makeIterator() goes on to the full scan, or throws if that is denied.
class platform_source final : public change_source {
public:
    std::string current_state(const FS::path&, std::error_code& ec) override
    {
        ec = std::make_error_code(std::errc::not_supported);
        return {};
    }
    std::shared_ptr<change_feed> start(const FS::path&, const std::string& state, fsv::change_callback,
                                       std::error_code& ec) override
    {
        if (!state.empty()) {
            // The parse is done for its exception: it leaves through the ChangeIterator
            // constructor and is caught in makeIterator(), which logs it and treats the replay as
            // unavailable.
            const auto parsed = nlohmann::json::parse(state);  // a broken state is reported as such
            (void)parsed;
        }
        ec = std::make_error_code(std::errc::not_supported);
        return nullptr;
    }
};

// A lookup that does not fail with ENOENT: the item is there (a refused
// lookup counts as there). A link is the link itself.
bool exists(const std::string& p)
{
    struct stat st {};
    // ENOTDIR means that a parent in the path is no longer a folder, so the item cannot be there
    // either.
    return ::lstat(p.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
}

// lstat keeps a link to a folder from counting as a folder, so a link that appears is delivered
// but not expanded.
bool is_folder(const std::string& p)
{
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Compares device and inode after following links, so two spellings of one path match. If either
// lookup fails the answer is false.
bool same_file(const std::string& a, const std::string& b)
{
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx): "é", stored as C3 A9,
// counts as 1.
std::size_t code_points(const std::string& s)
{
    std::size_t n = 0;
    for (unsigned char c : s)
        n += (c & 0xC0) != 0x80;
    return n;
}

}  // namespace

// The object is never deleted, so references to it stay valid even while other statics are being
// destroyed at exit.
change_source& platform_change_source()
{
    static platform_source* source = new platform_source();
    return *source;
}

// Compares text alone, without resolving links or "..". The match must end at a component
// boundary: with root "/a/b/", "/a/b" and "/a/b/c" are inside, but "/a/bc" is not, because the
// character after the prefix is "c".
bool inside_tree(const std::string& p, const std::string& root)
{
    std::string base = root;
    // Stopping at one character keeps the root "/" from becoming empty.
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    if (p.compare(0, base.size(), base) != 0)
        return false;
    if (p.size() == base.size())
        return true;
    // With base "/" the slash is already part of the prefix, so the next character is the start of
    // a name and needs no boundary test.
    return base == "/" || p[base.size()] == '/';
}

// --- full scan --------------------------------------------------------------

Iterator::Iterator(const FS::Item& root, iterator_error_handler onError, change_source& source)
    // Names that are not UTF-8 are copied by the store, by their bytes,
    // when their folder is finished: the walk passes them over.
    : items_(root, FS::iterate_postorder | FS::iterate_pass_non_utf8,
             [onError](const FS::path& p, const std::shared_ptr<Error>& e) { return onError ? onError(p, e) : true; }),
      root_(root), source_(&source)
{
}

bool Iterator::equals(const IteratorBase& other) const
{
    const auto* full = dynamic_cast<const Iterator*>(&other);
    return full && items_ == full->items_;
}

IteratorBase& Iterator::advance()
{
    items_.increment();
    return *this;
}

// The position comes from the source, not from the scan, and is that of the moment of this call.
// An error is dropped and whatever string the source returned is passed on; makeIterator() takes
// an empty one as no saved position.
std::string Iterator::serialize() const
{
    std::error_code ec;
    return source_->current_state(root_.path(), ec);
}

// --- change walk ------------------------------------------------------------

struct ChangeIterator::impl {
    std::shared_ptr<change_feed> feed;
    // Describes the item last handed out; removal(), rescanRequired() and serialize() answer from
    // it until the next advance().
    fsv::change_notification notification;
    FS::Item root;
    std::string rootPath;
    FS::Item item;
    // Separates a replay that went quiet after giving items from one that never gave any; see the
    // timeout in advance().
    std::uint64_t delivered = 0;
    // Atomic because the feed's callback tests it before taking the mutex.
    std::atomic<bool> done{false};
    mutable std::mutex mutex;
    std::condition_variable wake;
    std::deque<fsv::change_notification> pending;
    std::chrono::milliseconds quiet{6000};
    // The content of a folder that appeared, handed out after it.
    std::unique_ptr<FS::ItemIterator> expanding;
    std::uint64_t expandingEvent = 0;

    bool alive() const { return feed && feed->alive(); }

    void clear(std::uint32_t flags)
    {
        item = FS::Item();
        notification = fsv::change_notification{};
        notification.change_flags = flags;
    }

    // Keeps the event id and kind but replaces the flags and leaves new_path unset. A rename
    // rewritten as a create is therefore not split a second time when take() meets it.
    static fsv::change_notification with(const fsv::change_notification& n, const fsv::path& p, std::uint32_t flags)
    {
        fsv::change_notification out;
        out.item_path = p;
        out.event_id = n.event_id;
        out.change_flags = flags;
        out.item_kind = n.item_kind;
        return out;
    }

    bool inside(const fsv::path& p) const { return inside_tree(p.c_str(), rootPath); }

    // One notification taken out of the queue; false to take the next.
    bool take(fsv::change_notification n)
    {
        // A stop is handed out with an empty item instead of being skipped, so advance() returns
        // and the caller can look at the flags.
        if (n.change_flags & fsv::change_stopped) {
            trace_record(citer_channel, 6, "canceled: 0x%X event", n.change_flags);
            done = true;
            clear((n.change_flags & fsv::change_rescan) ? 0xA0000000u : 0u);
            return true;
        }
        const std::string path = n.item_path.c_str();
        trace_record(citer_channel, 7, "event %u: 0x%X: '%s' -- '%s'", static_cast<unsigned>(n.event_id), n.change_flags,
                     path.c_str(), n.new_path.c_str());
        // The length test spares most events the two stat calls. The extra character admits a
        // trailing slash: for root "/a/b" (4), "/a/b/" (5) is looked up, while "/a/b/cd" (7) is
        // not.
        if (!path.empty() && code_points(path) <= code_points(rootPath) + 1 && same_file(path, rootPath)) {
            trace_record(citer_channel, 6, "ignoring root event");
            return false;
        }
        // A rename becomes up to two events. For "/r/a" to "/r/b" under root "/r", a create of
        // "/r/b" is queued and "/r/a" is delivered now with its rename flag, which removal()
        // reports as a removal. An end that lies outside the tree is dropped.
        if (n.change_flags & fsv::change_renamed) {
            if (!n.new_path.empty()) {
                if (!inside(n.new_path)) {
                    trace_record(citer_channel, 6, "ignored rename to outside of tree: '%s'", n.new_path.c_str());
                } else {
                    trace_record(citer_channel, 6, "split rename into create: '%s'", n.new_path.c_str());
                    // advance() has released the mutex before calling take(), so it can be locked
                    // here. Pushing to the front makes the new name the next event, ahead of later
                    // changes that may concern it.
                    std::lock_guard lock(mutex);
                    pending.push_front(with(n, n.new_path, fsv::change_created));
                }
            }
            if (path.empty() || !inside(n.item_path)) {
                if (!path.empty())
                    trace_record(citer_channel, 6, "ignored rename from outside of tree: '%s'", path.c_str());
                clear(0);
                return false;
            }
            // Something is still at the old path, so reporting a removal would be wrong; it is
            // handed out as created instead.
            if (exists(path)) {
                n = with(n, n.item_path, fsv::change_created);
                trace_record(citer_channel, 6, "rename from exists, treating as create: '%s'", path.c_str());
            }
        } else {
            if (!inside(n.item_path)) {
                trace_record(citer_channel, 6, "ignored create from outside of tree: '%s'", path.c_str());
                return false;
            }
            // The events tell of the past and the disk of the present: a file created and deleted
            // before the replay reaches it arrives as created and is delivered as removed.
            if (!(n.change_flags & fsv::change_removed) && !exists(path)) {
                n = with(n, n.new_path.empty() ? n.item_path : n.new_path, fsv::change_removed);
                trace_record(citer_channel, 6, "cr/mod item (0x%X) does not exist, treating as remove: '%s'",
                             n.change_flags, n.item_path.c_str());
            }
        }
        notification = n;
        ++delivered;
        item = FS::Item::make(n.item_path);
        // A folder moved into the tree need not bring events for what it holds, so its content is
        // listed from disk. Removals and renames are excluded because their path is not expected
        // to hold anything.
        if ((n.change_flags & fsv::change_created) && !(n.change_flags & (fsv::change_removed | fsv::change_renamed)) &&
            is_folder(n.item_path.c_str())) {
            expanding = std::make_unique<FS::ItemIterator>(
                item, 0, [](const FS::path&, const std::shared_ptr<Error>&) { return true; });
            expandingEvent = n.event_id;
        }
        return true;
    }

    // The next item inside a folder that appeared; false when there is none.
    bool next_expanded()
    {
        if (!expanding)
            return false;
        // Stepping before reading means the iterator's starting position is not handed out; take()
        // has already delivered the folder itself.
        expanding->increment();
        if (*expanding == FS::ItemIterator::end()) {
            expanding.reset();
            return false;
        }
        fsv::change_notification n;
        n.item_path = expanding->item().path();
        // Items found by listing have no event of their own, so they share the folder's, and
        // serialize() gives the folder's position for them.
        n.event_id = expandingEvent;
        n.change_flags = fsv::change_created;
        n.item_kind = is_folder(n.item_path.c_str()) ? fsv::item_directory : fsv::item_file;
        notification = n;
        item = expanding->item();
        ++delivered;
        return true;
    }

    // Looks for the next item in a fixed order: the rest of an appeared folder, then the queue,
    // then a wait for the feed. It returns with an item, with a stop, or with a cleared item once
    // the feed has ended or stayed quiet too long.
    void advance()
    {
        for (;;) {
            if (next_expanded())
                return;
            std::unique_lock lock(mutex);
            if (!pending.empty()) {
                fsv::change_notification n = std::move(pending.front());
                pending.pop_front();
                // take() may lock the mutex itself and makes file system calls, so holding the
                // lock here would deadlock on a rename and block the feed's callback.
                lock.unlock();
                if (take(std::move(n)))
                    return;
                continue;
            }
            lock.unlock();
            clear(0);
            lock.lock();
            // The callback may have added events while the lock was released. If the feed ended
            // right after, the loop below would not run, and without this test the call would
            // return as if nothing were left.
            if (!pending.empty())
                continue;
            bool more = false;
            while (alive() && !done) {
                const auto started = std::chrono::steady_clock::now();
                // The predicate absorbs spurious wakeups and is tested before sleeping, so a batch
                // that is already queued is not waited for.
                wake.wait_for(lock, quiet, [&] { return !pending.empty(); });
                if (!pending.empty()) {
                    more = true;
                    break;
                }
                if (std::chrono::steady_clock::now() - started >= quiet) {
                    done = true;
                    lock.unlock();
                    trace_record(citer_channel, 6, "timed out");
                    // Silence after at least one item is taken as the end of the replay. Silence
                    // from the start proves nothing about the tree, so a rescan is asked for.
                    clear(delivered == 0 ? fsv::change_rescan : 0u);
                    return;
                }
            }
            if (more)
                continue;
            return;
        }
    }
};

ChangeIterator::ChangeIterator(const FS::Item& root, const std::string& state, iterator_error_handler,
                               change_source& source, std::chrono::milliseconds quiet)
    : impl_(std::make_shared<impl>())
{
    impl_->quiet = quiet;
    // The impl owns the feed, so a callback holding a shared pointer to the impl could keep both
    // alive forever. With a weak one, lock() keeps the impl in place just for the length of a
    // call.
    std::weak_ptr<impl> weak = impl_;
    std::error_code ec;
    impl_->feed = source.start(root.path(), state,
                               [weak](fsv::change_batch&& batch) {
                                   auto self = weak.lock();
                                   if (!self || self->done)
                                       return;
                                   std::lock_guard lock(self->mutex);
                                   // An empty queue takes the batch over whole; otherwise the
                                   // batch is appended, which keeps the events in order of
                                   // arrival.
                                   if (self->pending.empty())
                                       self->pending = std::move(batch);
                                   else
                                       for (auto& n : batch) self->pending.push_back(std::move(n));
                                   self->wake.notify_one();
                               },
                               ec);
    // Batches may be queued before this point. They are still checked against the right root,
    // because rootPath is read in take(), which runs from advance().
    if (impl_->alive()) {
        impl_->root = root;
        impl_->rootPath = root.path().c_str();
    }
    if (ec)
        trace_record(citer_channel, 1, "failed to create monitor for '%s', %d", root.path().c_str(), ec.value());
}

ChangeIterator::~ChangeIterator()
{
    if (impl_) {
        // Set before the feed is released, so a callback arriving while it shuts down returns
        // without queueing.
        impl_->done = true;
        impl_->feed.reset();  // stops the replay
    }
}

// A feed that has already ended still counts as started if it left events in the queue, so a short
// replay is not mistaken for a failure.
bool ChangeIterator::started() const
{
    if (!impl_)
        return false;
    std::lock_guard lock(impl_->mutex);
    return (impl_->alive() && !impl_->done) || !impl_->pending.empty();
}

FS::Item ChangeIterator::current() const { return impl_ ? impl_->item : FS::Item(); }

// True while advance() may still yield something. With a live feed this does not promise that
// current() holds an item, for example before the first advance().
bool ChangeIterator::valid() const
{
    if (!impl_)
        return false;
    if (impl_->expanding || (impl_->alive() && !impl_->done))
        return true;
    std::lock_guard lock(impl_->mutex);
    return !impl_->pending.empty();
}

bool ChangeIterator::equals(const IteratorBase& other) const
{
    const auto* change = dynamic_cast<const ChangeIterator*>(&other);
    if (!change || !impl_)
        return false;
    // An iterator without an impl_ serves as the end marker: comparing with it asks whether this
    // one has nothing more to come.
    if (change->impl_)
        return change->impl_ == impl_;
    return !valid();
}

IteratorBase& ChangeIterator::advance()
{
    if (impl_)
        impl_->advance();
    return *this;
}

std::string ChangeIterator::serialize() const
{
    return impl_ && impl_->notification.event_id ? serialize(impl_->notification.event_id) : std::string();
}

IteratorSerializedState ChangeIterator::serializedState() const { return impl_ ? impl_->notification.event_id : 0; }

// The feed itself encodes the position, so a zero position or a feed that is no longer alive gives
// an empty string. The local copy of the pointer keeps the feed in place during the call.
std::string ChangeIterator::serialize(const IteratorSerializedState& position) const
{
    if (!impl_ || position == 0)
        return {};
    auto feed = impl_->feed;
    if (!feed || !feed->alive())
        return {};
    return feed->serialize(position);
}

bool ChangeIterator::rescanRequired() const
{
    return impl_ && (impl_->notification.change_flags & fsv::change_rescan) != 0;
}

// A rename counts as a removal because take() leaves that flag just on an old path where nothing
// exists any more.
bool ChangeIterator::removal() const
{
    return impl_ && (impl_->notification.change_flags & (fsv::change_removed | fsv::change_renamed)) != 0;
}

// --- factory ----------------------------------------------------------------

std::pair<std::unique_ptr<IteratorBase>, std::shared_ptr<key_value_store>>
makeIterator(const BackupOptions& options, const FS::Item& root, iterator_error_handler onError, change_source& source,
             std::chrono::milliseconds quiet)
{
    // fullScan overrides noFullScan, which is looked at just when a replay was permitted. A
    // missing state, an exception or a feed that did not start all lead past the first block to
    // the same fallback.
    const FS::path cache(options.cachePath);
    if (!options.fullScan) {
        if (!options.cachePath.empty()) {
            try {
                auto kvs = readStateFile(cache);
                const std::string state = kvs ? kvs->get("iterator") : std::string();
                if (kvs && !state.empty()) {
                    trace_record(citer_channel, 6, "Make '%s' with state '%s'", root.path().c_str(), state.c_str());
                    auto change = std::make_unique<ChangeIterator>(root, state, onError, source, quiet);
                    // A replay that did not start is destroyed at the end of this block, which
                    // also releases its feed.
                    if (change->started())
                        return {std::move(change), kvs};
                    trace_record(citer_channel, 1, "Failed to make '%s'", root.path().c_str());
                }
            } catch (const std::exception& e) {
                trace_record(citer_channel, 1, "Exception loading state: %s", e.what());
            }
        }
        if (options.noFullScan) {
            // The handler's answer is ignored: the failure is reported to it and then thrown
            // regardless.
            if (onError)
                (void)onError(root.path(), std::make_shared<Error>(error_domain, info_code,
                                                                   kestrune::u8string("Failed to create incremental iterator")));
            throw std::invalid_argument("Fallback to full scan denied.");
        }
    }
    auto full = std::make_unique<Iterator>(root, onError, source);
    std::shared_ptr<key_value_store> kvs;
    try {
        // The state file is read again even for a full scan, so the caller gets a store to go with
        // either kind of iterator.
        kvs = readStateFile(cache);
    } catch (const std::exception& e) {
        // A broken file is replaced by the next save.
        trace_record(citer_channel, 1, "Exception loading state: %s", e.what());
        kvs = key_value_store::parse("");
    }
    return {std::move(full), kvs};
}

}  // namespace KT::backup
