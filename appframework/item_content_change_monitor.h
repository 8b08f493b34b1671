// KTItemContentChangeMonitor: the process-wide registry of watches on single
// items (a file or folder by path, by file URL, or by an open descriptor).
//
//   auto proxy = KTItemContentChangeMonitor::addObserverForPath("/var/lib/x.db", queue,
//       [](const KTWatchedItem& item, KTItemContentChangeKind kind) { reload(); });
//   proxy->setContentChangeCoalesceInterval(2.0); // writes within 2 s: one report
//   ...
//   KTItemContentChangeMonitor::removeObserver(proxy);
//
// Each watch reports on its queue (the main queue when none is given):
// kind 1 when the item's contents were written (a folder's when an entry was
// added, removed or renamed in it), kind 2 when the item is gone (deleted,
// renamed, or its file system unmounted), kind 3 when it cannot be watched.
// A watch goes on after a kind-2 report until the caller removes it.
//
// On Linux a watch is one file-system change monitor (base/change_monitor)
// on the item's path; it holds no descriptor of the item. A descriptor item
// is watched at the path it currently names (the same file, checked by
// device and inode); the descriptor stays the caller's and is never closed.
//
// Writes can be coalesced per watch: with an interval above 0 the first
// write schedules one report that many seconds later and the writes until
// then are absorbed into it; a gone report is made at once and does not
// cancel a pending coalesced one. Triggered reports are never coalesced.
//
// The registry's set is touched only on its own serial queue (a run loop on
// a thread of its own, which also runs the coalescing timers); adding,
// removing and triggering hop there without waiting.
#pragma once

#include "base/exception.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/value.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace ns {
class Queue;
class Timer;
}
namespace kestrune::filesystem::v1 {
struct change_registration;
}

enum KTItemContentChangeKind : std::uint64_t {
    KTItemContentChangeKindContents = 1,
    KTItemContentChangeKindGone = 2,
    KTItemContentChangeKindUnwatchable = 3,
};

// A file URL ("file:///path", percent-escaped).
struct KTItemFileURL {
    std::string url;
    bool operator==(const KTItemFileURL&) const = default;
};
// An open descriptor, owned by the caller.
struct KTItemDescriptor {
    int fd = -1;
    bool operator==(const KTItemDescriptor&) const = default;
};
// Anything else a caller may hand to addObserverForObject: reported as
// unwatchable.
struct KTItemOther {
    std::string description;
    bool operator==(const KTItemOther&) const = default;
};
// The watched object: a path, a file URL, a descriptor or something else.
using KTWatchedItem = std::variant<std::string, KTItemFileURL, KTItemDescriptor, KTItemOther>;

std::string KTWatchedItemDescription(const KTWatchedItem& item);

using KTItemContentChangeHandler = std::function<void(const KTWatchedItem& item, KTItemContentChangeKind kind)>;

class KTItemContentChangeProxy : public std::enable_shared_from_this<KTItemContentChangeProxy> {
public:
    ~KTItemContentChangeProxy();

    // The reporting queue; the main queue when none was set.
    std::shared_ptr<ns::Queue> queue() const;
    KTWatchedItem item() const;
    KTItemContentChangeHandler handler() const;
    double contentChangeCoalesceInterval() const { return interval_.load(); }
    void setContentChangeCoalesceInterval(double seconds) { interval_.store(seconds); }
    // True while the watch runs.
    bool watching() const;

    // Starts the watch (the registry does this when adding).
    void monitor();
    // Ends the watch; no report of the watch itself is made after the call
    // returns (one already handed to the queue still runs), a pending
    // coalesced report is dropped, and completion then runs on the default
    // global queue.
    void stop(std::function<void()> completion);

    // "KTItemContentChangeProxy<address>: item".
    std::string description() const;

    KTItemContentChangeProxy(const KTItemContentChangeProxy&) = delete;
    KTItemContentChangeProxy& operator=(const KTItemContentChangeProxy&) = delete;

private:
    friend class KTItemContentChangeMonitor;
    struct Watch;
    struct Timer;
    KTItemContentChangeProxy();
    static void report(const KTWatchedItem& item, KTItemContentChangeKind kind,
                const KTItemContentChangeHandler& handler, const std::shared_ptr<ns::Queue>& queue);

    mutable std::mutex mutex_;
    std::shared_ptr<ns::Queue> queue_;
    KTWatchedItem item_;
    KTItemContentChangeHandler handler_;
    std::atomic<double> interval_{0.0};
    std::shared_ptr<Watch> watch_; // the "source": present while the watch runs
    std::shared_ptr<Timer> coalesceTimer_;
};

class KTItemContentChangeMonitor {
public:
    using Proxy = std::shared_ptr<KTItemContentChangeProxy>;

    // The item is not examined: one of another kind is reported as kind 3.
    static Proxy addObserverForObject(const KTWatchedItem& item, std::shared_ptr<ns::Queue> queue,
                                      KTItemContentChangeHandler handler);
    // A "file://" URL, else KTInvalidArgumentException.
    static Proxy addObserverForItem(const KTItemFileURL& url, std::shared_ptr<ns::Queue> queue,
                                    KTItemContentChangeHandler handler);
    // An absolute path, else KTInvalidArgumentException.
    static Proxy addObserverForPath(const std::string& path, std::shared_ptr<ns::Queue> queue,
                                    KTItemContentChangeHandler handler);
    // A descriptor of 0 or more, else KTInvalidArgumentException.
    static Proxy addObserverForFileDescriptor(int fd, std::shared_ptr<ns::Queue> queue,
                                              KTItemContentChangeHandler handler);

    static void removeObserver(const Proxy& proxy);
    // Removes every proxy whose reporting queue is that very queue object.
    static void removeAllObserversUsingQueue(const std::shared_ptr<ns::Queue>& queue);
    // Reports kind 1 to every registered proxy whose item equals item.
    static void triggerChangeForItem(const KTWatchedItem& item);

    // The main queue as a queue object: the queue of proxies made without
    // one.
    static const std::shared_ptr<ns::Queue>& mainQueue();

    // For tests: waits until the registry queue has done what was asked of
    // it before the call, then answers the number of registered proxies.
    static std::size_t registeredCount();
    // For tests: the clock of the coalescing timers (the real one by
    // default). Only while nothing is registered.
    static void setClock(std::shared_ptr<ns::Clock> clock);
};

// --- key-value observation -------------------------------------------------

// Options of an observation (which values a change carries).
enum KTKeyValueObservingOptions : unsigned {
    KTKeyValueObservingOptionNew = 1,
    KTKeyValueObservingOptionOld = 2,
    KTKeyValueObservingOptionInitial = 4,
    KTKeyValueObservingOptionPrior = 8,
};

// An object whose properties can be observed: it keeps its observers and
// tells them of every change that its setters announce.
class KTKeyValueObservable {
public:
    class Observer {
    public:
        virtual ~Observer() = default;
        virtual void observeValueForKeyPath(const std::string& keyPath, const ns::Dict& change, void* context) = 0;
    };

    virtual ~KTKeyValueObservable();
    // The current value of a key path (for the initial notification); null
    // by default.
    virtual ns::Value valueForKeyPath(const std::string& keyPath) const;

    // The observer is held weakly; an observer that is gone is skipped.
    void addObserver(const std::shared_ptr<Observer>& observer, const std::string& keyPath, unsigned options,
                     void* context);
    void removeObserver(const Observer* observer, const std::string& keyPath, void* context);
    std::size_t observerCount() const;

protected:
    // Setters call these around a change: the change dictionary holds "kind"
    // 1 and, as each observer's options ask, "old", "new" and (before the
    // change, for Prior) "notificationIsPrior".
    void willChangeValueForKey(const std::string& keyPath, const ns::Value& oldValue);
    void didChangeValueForKey(const std::string& keyPath, const ns::Value& oldValue, const ns::Value& newValue);

private:
    struct Registration {
        std::weak_ptr<Observer> observer;
        const Observer* identity = nullptr;
        std::string keyPath;
        unsigned options = 0;
        void* context = nullptr;
    };
    mutable std::mutex observersMutex_;
    std::vector<Registration> registrations_;
    std::vector<Registration> snapshot(const std::string& keyPath) const;
};

class KTKeyValueObservation;

class KTKeyValueObservationDelegate {
public:
    virtual ~KTKeyValueObservationDelegate() = default;
    virtual void observationDidReceiveChange(KTKeyValueObservation& observation, const ns::Dict& change) = 0;
};

class KTKVOBlockDelegate : public KTKeyValueObservationDelegate {
public:
    using Block = std::function<void(const ns::Dict& change)>;
    explicit KTKVOBlockDelegate(Block block) : block_(std::move(block)) {}
    void observationDidReceiveChange(KTKeyValueObservation& observation, const ns::Dict& change) override;
    Block block() const;

private:
    mutable std::mutex mutex_;
    Block block_;
};

// An observation token: registered with its object for one key path while
// it lives; every change goes to its delegate.
class KTKeyValueObservation : public KTKeyValueObservable::Observer,
                              public std::enable_shared_from_this<KTKeyValueObservation> {
public:
    static std::shared_ptr<KTKeyValueObservation> observerForObject(
        const std::shared_ptr<KTKeyValueObservable>& object, const std::string& keyPath,
        const std::shared_ptr<KTKeyValueObservationDelegate>& delegate, unsigned options = 0);
    static std::shared_ptr<KTKeyValueObservation> observerForObject(
        const std::shared_ptr<KTKeyValueObservable>& object, const std::string& keyPath,
        KTKVOBlockDelegate::Block block, unsigned options = 0);

    ~KTKeyValueObservation() override;
    void observeValueForKeyPath(const std::string& keyPath, const ns::Dict& change, void* context) override;

    std::shared_ptr<KTKeyValueObservable> object() const { return object_.lock(); }
    const std::string& keyPath() const { return keyPath_; }
    std::shared_ptr<KTKeyValueObservationDelegate> delegate() const { return delegate_.lock(); }

private:
    KTKeyValueObservation() = default;
    static std::shared_ptr<KTKeyValueObservation> make(const std::shared_ptr<KTKeyValueObservable>& object,
                                                       const std::string& keyPath,
                                                       const std::shared_ptr<KTKeyValueObservationDelegate>& delegate,
                                                       std::shared_ptr<KTKVOBlockDelegate> associated, unsigned options);
    std::weak_ptr<KTKeyValueObservable> object_;
    std::string keyPath_;
    std::weak_ptr<KTKeyValueObservationDelegate> delegate_;
    // The block delegate lives exactly as long as the token.
    std::shared_ptr<KTKVOBlockDelegate> associatedBlockDelegate_;
};
