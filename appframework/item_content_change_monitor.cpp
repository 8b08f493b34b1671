/*
 * Watches files and folders and passes their changes to handlers on queues the callers choose;
 * separately, it lets objects tell observers about changes to keyed values. Adding an observer
 * resolves the item to a path, starts a platform monitor on it and enters the proxy in a registry
 * confined to a run-loop thread. Monitor batches become reports, with writes optionally merged by
 * a timer on that loop. The registry's reference keeps a proxy watching until removal, which ends
 * the monitor first and erases the entry afterwards. The key-value half shares none of this state:
 * observed objects hold weak registrations, which observation tokens withdraw on destruction.
 */
#include "appframework/item_content_change_monitor.h"

#include "appframework/bundle_info.h"
#include "base/async_queue.h"
#include "base/change_monitor.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

namespace fs = kestrune::filesystem::v1;

namespace {

const std::shared_ptr<ns::Queue>& mainQueueHandle()
{
    return KTItemContentChangeMonitor::mainQueue();
}

void onDefaultQueue(std::function<void()> block)
{
    // The packaged task catches whatever block throws and keeps it in its shared state, so an
    // exception does not escape on the queue's thread. Nobody keeps the future, so such an
    // exception goes unseen.
    std::packaged_task<void()> task(std::move(block));
    KT::async::default_queue().async(std::move(task));
}

// The registry: its set of proxies lives on the thread of its run loop, which
// also fires the coalescing timers.
class Registry {
public:
    static Registry& instance()
    {
        static Registry* registry = new Registry; // never freed: reports may still be on their way at exit
        return *registry;
    }

    std::shared_ptr<ns::RunLoop> loop()
    {
        std::lock_guard lock(mutex_);
        return loop_;
    }

    void post(std::function<void()> block) { loop()->post(std::move(block)); }

    std::set<std::shared_ptr<KTItemContentChangeProxy>>& proxies() { return proxies_; } // loop thread only

    // Swaps in a new loop that runs on the given clock. The proxies stay registered, because the
    // set belongs to the registry and not to the loop.
    void restart(std::shared_ptr<ns::Clock> clock)
    {
        // Must come before the lock below: stopThread() takes mutex_ itself through loop(), and a
        // std::mutex cannot be locked twice by one thread.
        stopThread();
        std::lock_guard lock(mutex_);
        loop_ = ns::RunLoop::create(std::move(clock));
        startThread();
    }

private:
    Registry()
    {
        loop_ = ns::RunLoop::create(ns::Clock::system());
        startThread();
    }

    // Reads loop_ without locking, so the caller either holds mutex_ or is the constructor. The
    // thread keeps its own reference to the loop, which therefore outlives the replacement of
    // loop_. Detaching leaves thread_ empty, so a later restart can assign to it; assigning over a
    // joinable std::thread would terminate the program.
    void startThread()
    {
        thread_ = std::thread([loop = loop_] { loop->run(); });
        thread_.detach();
    }

    // Posts the stop to the old loop and waits until that block has run. Must not be called on the
    // loop's own thread, which would then wait for a block only it can run.
    void stopThread()
    {
        auto old = loop();
        std::promise<void> done;
        auto finished = done.get_future();
        old->post([&] {
            old->stop();
            done.set_value();
        });
        finished.wait();
    }

    // Guards loop_ alone. proxies_ has no lock and relies on being touched only from blocks posted
    // to the loop.
    std::mutex mutex_;
    std::shared_ptr<ns::RunLoop> loop_;
    std::thread thread_;
    std::set<std::shared_ptr<KTItemContentChangeProxy>> proxies_;
};

// The path to watch for an item, or nullopt when it has none.
std::optional<std::string> watchedPath(const KTWatchedItem& item)
{
    std::optional<std::string> path;
    if (const auto* text = std::get_if<std::string>(&item)) {
        // A string with a NUL inside is refused because realpath() sees only the part before it:
        // "/a", NUL, "b" would end up watching "/a".
        if (!text->empty() && text->find('\0') == std::string::npos)
            path = *text;
    } else if (const auto* url = std::get_if<KTItemFileURL>(&item)) {
        path = KTPathOfFileURL(url->url);
    } else if (const auto* descriptor = std::get_if<KTItemDescriptor>(&item)) {
        // Identity of the open file, compared further down with the file now found under its name.
        // Device and inode are both needed, as inode numbers are unique only within one device.
        struct stat held {};
        if (descriptor->fd < 0 || ::fstat(descriptor->fd, &held) != 0)
            return std::nullopt;
        char target[PATH_MAX];
        const std::string link = "/proc/self/fd/" + std::to_string(descriptor->fd);
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0 || target[0] != '/')
            return std::nullopt; // a pipe, a socket, an anonymous file
        // readlink() does not terminate its result, so the length has to come from n.
        std::string named(target, static_cast<std::size_t>(n));
        struct stat now {};
        // The descriptor's file must still be at that name (not deleted or replaced).
        if (::stat(named.c_str(), &now) != 0 || now.st_dev != held.st_dev || now.st_ino != held.st_ino)
            return std::nullopt;
        return named;
    }
    if (!path)
        return std::nullopt;
    // Like opening the item: a link is followed to what it names.
    char* real = ::realpath(path->c_str(), nullptr);
    // realpath() fails for an item that does not exist, so a missing file is unwatchable and is
    // not waited for. An item of the remaining kind, KTItemOther, never sets path and was turned
    // away just above.
    if (!real)
        return std::nullopt;
    std::string resolved(real);
    std::free(real);
    return resolved;
}

// Plain text comparison, without touching the disk. For folder "/a/b", "/a/b/c" passes; "/a/bcd"
// fails because the character after the prefix is not a slash, and "/a/b/c/d" fails because
// another slash follows the child's name.
bool isDirectChild(const std::string& folder, const std::string& item)
{
    return item.size() > folder.size() + 1 && item.compare(0, folder.size(), folder) == 0 &&
           (folder == "/" || item[folder.size()] == '/') &&
           item.find('/', folder == "/" ? 1 : folder.size() + 1) == std::string::npos;
}

} // namespace

std::string KTWatchedItemDescription(const KTWatchedItem& item)
{
    // std::visit needs a call that fits each alternative, so a new kind of item needs an overload
    // here too.
    struct Describe {
        std::string operator()(const std::string& path) const { return path; }
        std::string operator()(const KTItemFileURL& url) const { return url.url; }
        std::string operator()(const KTItemDescriptor& d) const { return std::to_string(d.fd); }
        std::string operator()(const KTItemOther& other) const { return other.description; }
    };
    return std::visit(Describe{}, item);
}

// --- the coalescing timer ---------------------------------------------------

// One pending run at a time on the registry's loop. Asking for a run after a
// delay schedules one when none is pending, is absorbed by one pending at
// or before the new moment, and moves one pending later to the new moment.
struct KTItemContentChangeProxy::Timer : std::enable_shared_from_this<Timer> {
    // Guards the three fields below. The blocks themselves run with it released.
    std::mutex mutex;
    std::shared_ptr<ns::Timer> pending;
    ns::Clock::time_point due{};
    // Number of the latest scheduling or cancellation. A timer that fires with an older number has
    // been superseded.
    std::uint64_t generation = 0;

    void runAfterDelay(double seconds, std::function<void()> block)
    {
        auto loop = Registry::instance().loop();
        const auto delay = std::chrono::duration_cast<ns::Clock::duration>(std::chrono::duration<double>(seconds));
        std::lock_guard lock(mutex);
        const auto at = loop->clock()->now() + delay;
        // With an interval of 1 s, a write at 0 s is due at 1 s; another at 0.4 s would be due at
        // 1.4 s and is absorbed, so steady writing cannot keep pushing the report back. If the
        // interval then drops to 0.2 s, a write at 0.5 s is due at 0.7 s and replaces the pending
        // run.
        if (pending && due <= at)
            return;
        if (pending)
            pending->invalidate();
        due = at;
        const std::uint64_t mine = ++generation;
        // Held weakly so that a scheduled run does not keep this Timer alive after its owners are
        // gone.
        std::weak_ptr<Timer> weak = weak_from_this();
        pending = ns::performAfterDelay(*loop, delay, [weak, mine, block = std::move(block)] {
            const auto self = weak.lock();
            if (!self)
                return;
            {
                std::lock_guard fired(self->mutex);
                // Invalidating may come too late for a timer that is already firing and waiting
                // for the mutex. Without this check it would run its old block and also clear the
                // newer pending timer.
                if (self->generation != mine || !self->pending)
                    return;
                self->pending.reset();
            }
            // Called after the lock is released, so a block may schedule or cancel on this same
            // Timer without deadlocking.
            block();
        });
    }

    void cancel()
    {
        std::lock_guard lock(mutex);
        if (pending)
            pending->invalidate();
        pending.reset();
        // Makes a run that has already begun to fire, but has not yet taken the mutex, drop out at
        // its generation check.
        ++generation;
    }
};

// --- the watch ----------------------------------------------------------------

struct KTItemContentChangeProxy::Watch {
    fs::change_registration registration;
};

KTItemContentChangeProxy::KTItemContentChangeProxy() : coalesceTimer_(std::make_shared<Timer>()) {}

// Ends the monitor before cancelling the timer, since a batch still being delivered could schedule
// another run. By now the callback's weak reference no longer locks, so such a batch reports its
// writes at once instead of coalescing them.
KTItemContentChangeProxy::~KTItemContentChangeProxy()
{
    if (watch_) {
        std::error_code ec;
        fs::remove_change_registration(watch_->registration, ec);
    }
    coalesceTimer_->cancel();
}

// A null queue is turned into the main queue on each read, so proxies added without a queue are
// also found by removeAllObserversUsingQueue(mainQueue()).
std::shared_ptr<ns::Queue> KTItemContentChangeProxy::queue() const
{
    std::lock_guard lock(mutex_);
    return queue_ ? queue_ : mainQueueHandle();
}

KTWatchedItem KTItemContentChangeProxy::item() const
{
    std::lock_guard lock(mutex_);
    return item_;
}

KTItemContentChangeHandler KTItemContentChangeProxy::handler() const
{
    std::lock_guard lock(mutex_);
    return handler_;
}

bool KTItemContentChangeProxy::watching() const
{
    std::lock_guard lock(mutex_);
    return watch_ != nullptr;
}

std::string KTItemContentChangeProxy::description() const
{
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return std::string("KTItemContentChangeProxy<") + address + ">: " + KTWatchedItemDescription(item());
}

// Without a handler nothing is queued. The block carries its own copies of the handler and the
// item, so it needs neither the proxy nor the watch by the time it runs.
void KTItemContentChangeProxy::report(const KTWatchedItem& item, KTItemContentChangeKind kind,
                                      const KTItemContentChangeHandler& handler,
                                      const std::shared_ptr<ns::Queue>& queue)
{
    if (!handler)
        return;
    queue->async([handler, item, kind] { handler(item, kind); });
}

// Takes one copy of item, handler and queue and uses it for the whole life of the watch. Failure
// is not thrown: it reaches the handler as KTItemContentChangeKindUnwatchable and leaves watch_
// null. The proxy must already be owned by a shared_ptr, because of weak_from_this().
void KTItemContentChangeProxy::monitor()
{
    const KTWatchedItem item = this->item();
    const KTItemContentChangeHandler handler = this->handler();
    const std::shared_ptr<ns::Queue> queue = this->queue();

    const std::optional<std::string> path = watchedPath(item);
    if (!path) {
        report(item, KTItemContentChangeKindUnwatchable, handler, queue);
        return;
    }
    struct stat st {};
    // Decided once, when the watch starts. For a folder, direct children that appear, vanish or
    // are renamed count as a change of contents; a write inside a child does not.
    const bool folder = ::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);

    // The callback holds the proxy only weakly, so the monitor does not keep alive the object
    // whose destructor ends it. The timer is held strongly and can still be cancelled once the
    // proxy is gone.
    std::weak_ptr<KTItemContentChangeProxy> weak = weak_from_this();
    std::shared_ptr<Timer> timer = coalesceTimer_;
    // A write is coalesced or reported at once; the end of the item is
    // reported at once, after the writes that came before it in the batch.
    auto written = [weak, timer, item, handler, queue] {
        const auto proxy = weak.lock();
        const double interval = proxy ? proxy->contentChangeCoalesceInterval() : 0.0;
        // Written as a negation so that NaN also lands here, along with zero and negative
        // intervals. The pending run is cancelled because this immediate report already covers its
        // writes.
        if (!(interval > 0) || !std::isfinite(interval)) {
            timer->cancel();
            report(item, KTItemContentChangeKindContents, handler, queue);
            return;
        }
        timer->runAfterDelay(interval, [item, handler, queue] {
            report(item, KTItemContentChangeKindContents, handler, queue);
        });
    };
    auto callback = [written, item, handler, queue, root = *path, folder](fs::change_batch&& batch) {
        // Gathers all writes of a batch into one call of written(). For modified, modified,
        // stopped, that call is made once, before KTItemContentChangeKindGone is reported.
        bool wrote = false;
        for (const auto& note : batch) {
            const std::string changed = note.item_path.c_str();
            if (note.change_flags & fs::change_stopped) {
                if (wrote)
                    written();
                wrote = false;
                report(item, KTItemContentChangeKindGone, handler, queue);
            } else if (changed == root) {
                if (note.change_flags & fs::change_modified)
                    wrote = true;
            } else if (folder && isDirectChild(root, changed) &&
                       (note.change_flags & (fs::change_created | fs::change_removed | fs::change_renamed))) {
                wrote = true; // an entry of the folder came, went or changed its name
            }
        }
        if (wrote)
            written();
    };

    std::error_code ec;
    fs::change_registration registration;
    try {
        registration = fs::start_platform_monitor(fs::path(*path), {nullptr, 0, 62, 0}, std::move(callback), ec);
    } catch (const std::exception&) {
        ec = std::make_error_code(std::errc::invalid_argument); // a name the path type refuses
    }
    if (ec || registration.empty()) {
        report(item, KTItemContentChangeKindUnwatchable, handler, queue);
        return;
    }
    auto watch = std::make_shared<Watch>();
    watch->registration = registration;
    std::lock_guard lock(mutex_);
    watch_ = std::move(watch);
}

// May be called repeatedly. The completion is queued even when there was no watch, which
// removeObserver() relies on to erase proxies whose item was unwatchable.
void KTItemContentChangeProxy::stop(std::function<void()> completion)
{
    std::shared_ptr<Watch> watch;
    {
        std::lock_guard lock(mutex_);
        // Taking the watch out under the lock means that only one of several concurrent calls
        // unregisters it. The wait below then happens unlocked, so item() or queue() need not wait
        // for a batch in delivery.
        watch.swap(watch_);
    }
    if (watch) {
        // Returns once a batch being delivered is done; later ones are dropped.
        std::error_code ec;
        fs::remove_change_registration(watch->registration, ec);
        // Only after the monitor has ended, because the last batch may have scheduled a run that
        // an earlier cancel would miss.
        coalesceTimer_->cancel();
    }
    if (completion)
        onDefaultQueue(std::move(completion));
}

// --- the registry's class methods --------------------------------------------

KTItemContentChangeMonitor::Proxy KTItemContentChangeMonitor::addObserverForObject(const KTWatchedItem& item,
                                                                                   std::shared_ptr<ns::Queue> queue,
                                                                                   KTItemContentChangeHandler handler)
{
    // Fully set up before monitor() reads the fields and before the registry can see it.
    Proxy proxy(new KTItemContentChangeProxy);
    {
        std::lock_guard lock(proxy->mutex_);
        proxy->item_ = item;
        proxy->queue_ = std::move(queue);
        proxy->handler_ = std::move(handler);
    }
    proxy->monitor();
    // The registry now shares ownership, so dropping the returned proxy does not end the watch;
    // removeObserver() does. The insertion is only posted, so this call may return, and a first
    // report may be queued, before the entry exists.
    Registry::instance().post([proxy] { Registry::instance().proxies().insert(proxy); });
    return proxy;
}

KTItemContentChangeMonitor::Proxy KTItemContentChangeMonitor::addObserverForItem(const KTItemFileURL& url,
                                                                                 std::shared_ptr<ns::Queue> queue,
                                                                                 KTItemContentChangeHandler handler)
{
    if (url.url.rfind("file:", 0) != 0)
        throw KTInvalidArgumentException();
    return addObserverForObject(url, std::move(queue), std::move(handler));
}

KTItemContentChangeMonitor::Proxy KTItemContentChangeMonitor::addObserverForPath(const std::string& path,
                                                                                 std::shared_ptr<ns::Queue> queue,
                                                                                 KTItemContentChangeHandler handler)
{
    if (path.empty() || path[0] != '/')
        throw KTInvalidArgumentException();
    return addObserverForObject(path, std::move(queue), std::move(handler));
}

// The descriptor is used only to find the path while this call runs, and is not duplicated. A
// negative number throws; one that is not open is reported as unwatchable.
KTItemContentChangeMonitor::Proxy KTItemContentChangeMonitor::addObserverForFileDescriptor(
    int fd, std::shared_ptr<ns::Queue> queue, KTItemContentChangeHandler handler)
{
    if (fd < 0)
        throw KTInvalidArgumentException();
    return addObserverForObject(KTItemDescriptor{fd}, std::move(queue), std::move(handler));
}

// Returns after the monitor has ended, but the registry entry goes later: the completion runs on
// the default queue and posts the erasure to the loop, where the set may be changed. The captured
// proxy stays alive until then.
void KTItemContentChangeMonitor::removeObserver(const Proxy& proxy)
{
    if (!proxy)
        return;
    proxy->stop([proxy] { Registry::instance().post([proxy] { Registry::instance().proxies().erase(proxy); }); });
}

void KTItemContentChangeMonitor::removeAllObserversUsingQueue(const std::shared_ptr<ns::Queue>& queue)
{
    if (!queue)
        return;
    // Used only for comparing addresses, never dereferenced.
    ns::Queue* target = queue.get();
    Registry::instance().post([target] {
        std::vector<Proxy> copy(Registry::instance().proxies().begin(), Registry::instance().proxies().end());
        // Works on a copy and away from the loop thread: removeObserver() can wait for a batch in
        // delivery, which would hold up the registry's posts and timers meanwhile.
        onDefaultQueue([copy = std::move(copy), target] {
            for (const auto& proxy : copy)
                if (proxy->queue().get() == target)
                    removeObserver(proxy);
        });
    });
}

// Skips both the monitor and the coalescing timer, and so also reaches registered proxies whose
// item was unwatchable. Items match by value and by kind: a path string does not match a file URL
// that names the same file.
void KTItemContentChangeMonitor::triggerChangeForItem(const KTWatchedItem& item)
{
    Registry::instance().post([item] {
        for (const auto& proxy : Registry::instance().proxies())
            if (proxy->item() == item)
                KTItemContentChangeProxy::report(item, KTItemContentChangeKindContents, proxy->handler(),
                                                 proxy->queue());
    });
}

const std::shared_ptr<ns::Queue>& KTItemContentChangeMonitor::mainQueue()
{
    // An aliasing pointer with an empty owner: it is non-null and points to the main queue, but
    // owns nothing and will never delete it.
    static const std::shared_ptr<ns::Queue> handle(std::shared_ptr<void>(), &ns::mainQueue());
    return handle;
}

// Blocks until the loop has answered, so it must not be called on the loop thread, which would
// wait for itself. The wait also keeps the captured promise alive for the block.
std::size_t KTItemContentChangeMonitor::registeredCount()
{
    std::promise<std::size_t> count;
    auto answer = count.get_future();
    Registry::instance().post([&count] { count.set_value(Registry::instance().proxies().size()); });
    return answer.get();
}

void KTItemContentChangeMonitor::setClock(std::shared_ptr<ns::Clock> clock)
{
    Registry::instance().restart(std::move(clock));
}

// --- key-value observation ----------------------------------------------------

KTKeyValueObservable::~KTKeyValueObservable() = default;

ns::Value KTKeyValueObservable::valueForKeyPath(const std::string&) const
{
    return ns::Value();
}

void KTKeyValueObservable::addObserver(const std::shared_ptr<Observer>& observer, const std::string& keyPath,
                                       unsigned options, void* context)
{
    if (!observer)
        return;
    {
        std::lock_guard lock(observersMutex_);
        // Stores the observer weakly for delivery and its bare address for removal. The address is
        // needed because an observer that withdraws in its destructor can no longer be locked.
        // Duplicates are accepted and each is notified.
        registrations_.push_back({observer, observer.get(), keyPath, options, context});
    }
    // Sent before this call returns and with observersMutex_ released, so the observer may add or
    // remove registrations from inside it.
    if (options & KTKeyValueObservingOptionInitial) {
        ns::Dict change;
        change.set("kind", ns::Value(std::int64_t{1}));
        if (options & KTKeyValueObservingOptionNew)
            change.set("new", valueForKeyPath(keyPath));
        observer->observeValueForKeyPath(keyPath, change, context);
    }
}

// Removes at most the first entry that matches in observer, key path and context; a pair
// registered twice needs two calls. No match is not an error.
void KTKeyValueObservable::removeObserver(const Observer* observer, const std::string& keyPath, void* context)
{
    std::lock_guard lock(observersMutex_);
    for (auto it = registrations_.begin(); it != registrations_.end(); ++it) {
        if (it->identity == observer && it->keyPath == keyPath && it->context == context) {
            registrations_.erase(it);
            return;
        }
    }
}

// Counts registrations, including duplicates and those whose observer has died without being
// removed.
std::size_t KTKeyValueObservable::observerCount() const
{
    std::lock_guard lock(observersMutex_);
    return registrations_.size();
}

// Copies the matching entries so that notifications go out unlocked and observers may change the
// list meanwhile. A registration removed during a round can therefore still be notified in that
// round if its observer is alive.
std::vector<KTKeyValueObservable::Registration> KTKeyValueObservable::snapshot(const std::string& keyPath) const
{
    std::lock_guard lock(observersMutex_);
    std::vector<Registration> out;
    for (const auto& r : registrations_)
        if (r.keyPath == keyPath)
            out.push_back(r);
    return out;
}

// First half of a change, to be paired with didChangeValueForKey(). With Prior, Old and New set
// and a value going from 3 to 4, the observer gets old 3 marked "notificationIsPrior" here, then
// old 3 and new 4 there.
void KTKeyValueObservable::willChangeValueForKey(const std::string& keyPath, const ns::Value& oldValue)
{
    for (const auto& r : snapshot(keyPath)) {
        if (!(r.options & KTKeyValueObservingOptionPrior))
            continue;
        auto observer = r.observer.lock();
        if (!observer)
            continue;
        ns::Dict change;
        change.set("kind", ns::Value(std::int64_t{1}));
        change.set("notificationIsPrior", ns::Value(true));
        if (r.options & KTKeyValueObservingOptionOld)
            change.set("old", oldValue);
        observer->observeValueForKeyPath(keyPath, change, r.context);
    }
}

// Goes to every live observer of the key path, including those already told by the prior
// notification. The locked pointer keeps each observer alive during its call.
void KTKeyValueObservable::didChangeValueForKey(const std::string& keyPath, const ns::Value& oldValue,
                                                const ns::Value& newValue)
{
    for (const auto& r : snapshot(keyPath)) {
        auto observer = r.observer.lock();
        if (!observer)
            continue;
        ns::Dict change;
        change.set("kind", ns::Value(std::int64_t{1}));
        if (r.options & KTKeyValueObservingOptionOld)
            change.set("old", oldValue);
        if (r.options & KTKeyValueObservingOptionNew)
            change.set("new", newValue);
        observer->observeValueForKeyPath(keyPath, change, r.context);
    }
}

// The block is copied under the lock and called outside it; an empty one is ignored.
void KTKVOBlockDelegate::observationDidReceiveChange(KTKeyValueObservation&, const ns::Dict& change)
{
    if (auto b = block())
        b(change);
}

KTKVOBlockDelegate::Block KTKVOBlockDelegate::block() const
{
    std::lock_guard lock(mutex_);
    return block_;
}

std::shared_ptr<KTKeyValueObservation> KTKeyValueObservation::make(
    const std::shared_ptr<KTKeyValueObservable>& object, const std::string& keyPath,
    const std::shared_ptr<KTKeyValueObservationDelegate>& delegate, std::shared_ptr<KTKVOBlockDelegate> associated,
    unsigned options)
{
    std::shared_ptr<KTKeyValueObservation> token(new KTKeyValueObservation);
    token->object_ = object;
    token->keyPath_ = keyPath;
    token->delegate_ = delegate;
    // Tied before registering, so that an initial notification already
    // reaches a block delegate.
    token->associatedBlockDelegate_ = std::move(associated);
    // The token is its own context, which the destructor repeats to find exactly this
    // registration. With a null object the token is still returned but is never notified.
    if (object)
        object->addObserver(token, keyPath, options, token.get());
    return token;
}

std::shared_ptr<KTKeyValueObservation> KTKeyValueObservation::observerForObject(
    const std::shared_ptr<KTKeyValueObservable>& object, const std::string& keyPath,
    const std::shared_ptr<KTKeyValueObservationDelegate>& delegate, unsigned options)
{
    return make(object, keyPath, delegate, nullptr, options);
}

std::shared_ptr<KTKeyValueObservation> KTKeyValueObservation::observerForObject(
    const std::shared_ptr<KTKeyValueObservable>& object, const std::string& keyPath, KTKVOBlockDelegate::Block block,
    unsigned options)
{
    auto delegate = std::make_shared<KTKVOBlockDelegate>(std::move(block));
    // Passed twice: as the delegate to notify and as the one tied to the token, since the local
    // reference ends when this function returns.
    return make(object, keyPath, delegate, delegate, options);
}

// Withdraws the registration if the object still exists; otherwise it went away with the object.
// The arguments must equal those given in make(), or the entry would stay behind.
KTKeyValueObservation::~KTKeyValueObservation()
{
    if (auto object = object_.lock())
        object->removeObserver(this, keyPath_, this);
}

// Key path and context are ignored because a token is registered by make() for a single key path.
// A change that finds no delegate is dropped.
void KTKeyValueObservation::observeValueForKeyPath(const std::string&, const ns::Dict& change, void*)
{
    if (auto d = delegate())
        d->observationDidReceiveChange(*this, change);
}
