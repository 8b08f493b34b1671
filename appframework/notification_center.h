// KT::NotificationCenter: the library's own publish-and-subscribe hub,
// separate from the platform's notification centres.
//
// Observers register a callback under a notification name; a post calls
// every callback registered under that name, in registration order, with a
// payload held in a std::any:
//
//   KT::NotificationCenter::Registration r =
//       KT::NotificationCenter::instance().observe("copyset.changed", [](const std::any& p) {
//           reload(std::any_cast<std::string>(p));
//       });
//   KT::NotificationCenter::instance().post("copyset.changed", std::any(std::string("home")));
//   KT::NotificationCenter::instance().notify(KT::async::main_queue(), "copyset.changed",
//                                             std::string("home"), false);
//
// post runs the observers on the calling thread; notify runs the post later
// on a KT::async::queue, optionally waiting for it. A Registration removes
// its observer when destroyed, and may outlive the centre.
//
// A post works on the observers registered when it began: one removed by an
// earlier observer of the same post is still called, one added during it is
// not. Observers run with no lock held and may register or remove observers.
// An observer that throws a std::exception gets a trace record
// (subsystem "note", level 1) and the next observer runs; any other
// exception leaves post at once.
//
// The process-wide centre lives until process exit; its destruction refuses
// new asynchronous posts and waits a little (10 ms steps, at most 101 of
// them) for the posts still in flight, queued ones included. A queued post
// that runs after the centre is gone posts nothing, and a registration that
// outlives it removes nothing.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace KT::async {
class queue;
}

namespace KT {

namespace detail {

// Hands out weak references to an object that is not owned by a shared
// pointer (a static, or one owned by a std::unique_ptr): a shared pointer
// that points at the object and deletes nothing. Dropping it makes every
// weak reference expire.
template <class T>
class enable_weak_from_this {
public:
    struct NoDeleteDeleter {
        void operator()(T*) const noexcept {}
    };

    std::weak_ptr<T> weak_from_this() const noexcept { return self_; }

protected:
    enable_weak_from_this() = default;
    ~enable_weak_from_this() { self_.reset(); }
    enable_weak_from_this(const enable_weak_from_this&) = delete;
    enable_weak_from_this& operator=(const enable_weak_from_this&) = delete;

    // Called by T's constructor, once T is the object it points at.
    void set_self(T* self) { self_ = std::shared_ptr<T>(self, NoDeleteDeleter{}); }
    // Expires the weak references and returns one more, which the caller
    // may watch for strong references still taken from them.
    std::weak_ptr<T> release_self() noexcept {
        std::weak_ptr<T> watch = self_;
        self_.reset();
        return watch;
    }

private:
    std::shared_ptr<T> self_;
};

} // namespace detail

class NotificationCenter : public detail::enable_weak_from_this<NotificationCenter> {
public:
    using Observer = std::function<void(const std::string& name, const std::any& payload)>;
    using PayloadObserver = std::function<void(const std::any& payload)>;
    // How the destruction waits between its checks of the posts in flight.
    using Sleeper = std::function<void(std::chrono::milliseconds)>;

    // What addObserver returns. Destroying it (or reset()) removes the
    // observer; a moved-from registration is empty and removes nothing.
    class Registration {
    public:
        Registration() = default;
        ~Registration();
        Registration(Registration&& other) noexcept;
        Registration& operator=(Registration&& other) noexcept;
        Registration(const Registration&) = delete;
        Registration& operator=(const Registration&) = delete;

        // Removes the observer now.
        void reset();

        const std::string& name() const { return name_; }
        // 0 once removed or moved from.
        std::uint64_t token() const { return token_; }

    private:
        friend class NotificationCenter;
        Registration(std::weak_ptr<NotificationCenter> centre, std::string name, std::uint64_t token);

        std::weak_ptr<NotificationCenter> centre_;
        std::string name_;
        std::uint64_t token_ = 0;
    };

    // The right to call into the centre while it is alive (see acquire).
    using UseReference = std::shared_ptr<NotificationCenter>;

    // The process-wide centre, made on first use and destroyed at exit.
    static NotificationCenter& instance();

    // A centre of its own (the process-wide one uses the default sleeper,
    // std::this_thread::sleep_for).
    explicit NotificationCenter(Sleeper sleeper = {});
    virtual ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // Counts one more post in flight and returns the reference that counts
    // it back when released; null once the destruction has begun.
    UseReference acquire() const;

    // std::invalid_argument "NotificationCenter cannot add an empty observer."
    // for an empty name or an empty observer.
    Registration addObserver(const std::string& name, Observer observer);
    // addObserver with an observer that passes the payload alone. An empty
    // function registers an observer that raises std::bad_function_call.
    Registration observe(const std::string& name, PayloadObserver observer);

    // Calls the observers of name on this thread. std::invalid_argument
    // "NotificationCenter cannot post an empty notification." for an empty name.
    virtual void post(const std::string& name, const std::any& payload);

    // post on queue, later, with a copy of payload made now. With wait the
    // call returns once the post has run and raises what it raised. Does
    // nothing once the destruction has begun. A queue that refuses the work
    // (a destroyed queue) drops the post; the call then returns at once,
    // wait or not.
    void notify(KT::async::queue& queue, const std::string& name, std::any payload, bool wait) const;

    // What a registration's destruction does: removes its observer (when the
    // centre is still there) and leaves the registration with token 0.
    void removeObserver(Registration& registration);

private:
    struct Entry {
        std::uint64_t token;
        Observer observer;
    };
    // The counters outlive the centre while use references are held.
    struct Counters {
        std::atomic<std::int64_t> inFlight{0};
        std::atomic<std::int64_t> closing{0};
    };

    Sleeper sleeper_;
    std::shared_ptr<Counters> counters_;
    std::shared_timed_mutex mutex_;
    std::uint64_t lastToken_ = 0;
    std::unordered_map<std::string, std::vector<Entry>> table_;
};

} // namespace KT
