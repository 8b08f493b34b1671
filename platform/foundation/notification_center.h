// ns::NotificationCenter: in-process publish and subscribe by name.
//
// A notification has a name, an optional object (the sender or the thing it
// is about) and a user-info dictionary. Observers are blocks registered with
// an optional name (empty: every name), an optional object (null: every
// object; otherwise only notifications whose object is that very object) and
// an optional queue (null: the block runs synchronously on the posting
// thread, inside post; otherwise post hands it to the queue and returns).
//
//   auto token = ns::NotificationCenter::defaultCenter().addObserver(
//       kMediaAppeared, nullptr, &ns::mainQueue(), [this](const ns::Notification& n) {
//           mediaAppeared(n.objectAs<KTMedia>());
//       });
//   ...
//   ns::NotificationCenter::defaultCenter().removeObserver(token);
//
// Observers are called in the order they registered. A post works on the
// observers registered when it began; an observer removed meanwhile (by an
// earlier observer of the same post, or by another thread) is not called
// after its removal, and this holds for deliveries still waiting in a queue.
// A call that has already begun on another thread may still be running when
// removeObserver returns.
//
// An exception that leaves an observer is caught and handed to the
// exception handler (by default a line on standard error); the other
// observers still run. Every operation is safe from any thread, including
// from inside an observer.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "platform/foundation/queue.h"
#include "platform/foundation/value.h"

namespace ns {

class Notification {
public:
    explicit Notification(std::string name, Dict userInfo = {}) : name_(std::move(name)), userInfo_(std::move(userInfo))
    {
    }

    // The object keeps its static type: objectAs<T> gives it back for that T
    // only, so post a media as the type its observers ask for.
    template <class T>
    Notification(std::string name, std::shared_ptr<T> object, Dict userInfo = {})
        : name_(std::move(name)), object_(std::const_pointer_cast<std::remove_const_t<T>>(std::move(object))),
          objectType_(object_ ? &typeid(T) : nullptr), userInfo_(std::move(userInfo))
    {
    }

    const std::string& name() const { return name_; }
    // The object's identity (what observers filter on); null when none.
    const void* object() const { return object_.get(); }
    // The object when it was given as a std::shared_ptr<T> (const or not),
    // otherwise null.
    template <class T>
    std::shared_ptr<T> objectAs() const
    {
        if (!objectType_ || *objectType_ != typeid(T)) return nullptr;
        return std::static_pointer_cast<T>(object_);
    }
    const Dict& userInfo() const { return userInfo_; }

private:
    std::string name_;
    std::shared_ptr<void> object_;
    const std::type_info* objectType_ = nullptr;
    Dict userInfo_;
};

class NotificationCenter {
public:
    using Block = std::function<void(const Notification&)>;
    // Receives the notification and the exception that left an observer;
    // runs on the thread the observer ran on.
    using ExceptionHandler = std::function<void(const Notification&, std::exception_ptr)>;

    // What addObserver hands back; removeObserver takes it. Empty (false)
    // when default-constructed.
    class ObserverToken {
    public:
        ObserverToken() = default;
        explicit operator bool() const { return id_ != 0; }
        friend bool operator==(const ObserverToken&, const ObserverToken&) = default;

    private:
        friend class NotificationCenter;
        explicit ObserverToken(std::uint64_t id) : id_(id) {}
        std::uint64_t id_ = 0;
    };

    // The process's centre: made on first use, never destroyed.
    static NotificationCenter& defaultCenter();

    NotificationCenter();
    ~NotificationCenter();
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    // name empty: every name; object null: every object. queue, when given,
    // must outlive the registration and the deliveries queued on it. A null
    // block registers nothing and gives an empty token.
    ObserverToken addObserver(std::string_view name, const void* object, Queue* queue, Block block);
    // True when the token was registered here and is removed now.
    bool removeObserver(const ObserverToken& token);

    void post(const Notification& notification);
    void post(std::string name, Dict userInfo = {}) { post(Notification(std::move(name), std::move(userInfo))); }
    template <class T>
    void post(std::string name, std::shared_ptr<T> object, Dict userInfo = {})
    {
        post(Notification(std::move(name), std::move(object), std::move(userInfo)));
    }

    // Replaces the process-wide handler of observer exceptions; null brings
    // back the default, which writes the notification's name and the
    // exception's text to standard error.
    static void setExceptionHandler(ExceptionHandler handler);

private:
    struct Observer;

    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<Observer>> observers_; // by id: registration order
};

} // namespace ns
