/*
 * Broadcasts named notices as D-Bus signals and hands received ones to registered observers once
 * the bus daemon has confirmed that the sender runs under the expected uid. A received signal is
 * checked for its shape, held while the daemon is asked about its sender, then has its user info
 * decoded and goes to the observers, through the queue if there is one. A second match reports
 * connections that leave the bus. Handlers and settings live in one State, which the center owns;
 * tokens and pending callbacks refer to it weakly, so work still pending when the center goes is
 * dropped.
 */
#include "platform/dbus/distributed_notifications.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/dbus/bus.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/queue.h"

namespace ns {

// The mutex guards next, observers, departures and refusal. The bus, queue and uid are set before
// the matches are added and only read afterwards, so callbacks use them without the lock.
struct DistributedNotificationCenter::State {
    std::shared_ptr<dbus::Connection> bus;
    std::shared_ptr<Queue> queue;
    uid_t uid = 0;
    std::mutex mutex;
    // Both maps draw their ids from this counter. Ids only grow and the maps iterate in key order,
    // so handlers run in the order they were registered.
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::pair<std::string, Handler>> observers;
    std::map<std::uint64_t, DepartureHandler> departures;
    RefusalHandler refusal;
    std::unique_ptr<dbus::Connection::Match> notices;
    std::unique_ptr<dbus::Connection::Match> owners;

    // Without a queue the work runs at once on the calling thread, which for bus callbacks is the
    // connection's thread. A handler run there cannot use sync(), since a blocking call is refused
    // on that thread.
    void run(std::function<void()> work)
    {
        if (queue)
            queue->async(std::move(work));
        else
            work();
    }

    // Handlers are copied under the lock and called after it is released, so a handler may add
    // observers or drop tokens without deadlocking on the mutex. A handler already copied can
    // therefore still run once after its token has gone.
    void deliver(const Notice& notice)
    {
        std::vector<Handler> handlers;
        {
            std::lock_guard lock(mutex);
            // An observer registered with an empty name gets every notice; otherwise the names
            // must be equal, with no prefix or pattern matching.
            for (const auto& [id, entry] : observers)
                if (entry.first.empty() || entry.first == notice.name)
                    handlers.push_back(entry.second);
        }
        for (const auto& h : handlers)
            h(notice);
    }

    void refused(const std::string& name, const std::string& why)
    {
        RefusalHandler handler;
        {
            std::lock_guard lock(mutex);
            handler = refusal;
        }
        if (handler)
            handler(name, why);
    }

    void departed(const std::string& sender)
    {
        std::vector<DepartureHandler> handlers;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, h] : departures)
                handlers.push_back(h);
        }
        for (const auto& h : handlers)
            h(sender);
    }
};

namespace {

// The user info of a received notice; nullopt with why when it is refused.
std::optional<Dict> decodeUserInfo(const std::string& bytes, std::string& why)
{
    // The size is checked before any parsing; exactly the limit still passes.
    if (bytes.size() > kDistributedUserInfoLimit) {
        why = "user info larger than " + std::to_string(kDistributedUserInfoLimit) + " bytes";
        return std::nullopt;
    }
    PropertyListLimits limits;
    limits.binaryOnly = true;
    limits.maxNodes = 16384;
    limits.maxContentBytes = kDistributedUserInfoLimit;
    Error error;
    const Value value = propertyListFromData(std::string_view(bytes), limits, &error);
    if (value.isNull()) {
        why = "user info is no binary property list";
        return std::nullopt;
    }
    if (!value.dictPtr()) {
        why = "user info is no dictionary";
        return std::nullopt;
    }
    return *value.dictPtr();
}

// Ends a registration when destroyed. The weak reference lets a token outlive the center, in which
// case there is nothing left to erase.
class ObserverToken final : public DistributedNotificationCenter::Token {
public:
    ObserverToken(std::weak_ptr<DistributedNotificationCenter::State> state, std::uint64_t id, bool departure)
        : state_(std::move(state)), id_(id), departure_(departure)
    {
    }
    ~ObserverToken() override
    {
        if (auto s = state_.lock()) {
            std::lock_guard lock(s->mutex);
            if (departure_)
                s->departures.erase(id_);
            else
                s->observers.erase(id_);
        }
    }

private:
    std::weak_ptr<DistributedNotificationCenter::State> state_;
    std::uint64_t id_;
    bool departure_;
};

} // namespace

DistributedNotificationCenter::DistributedNotificationCenter(std::shared_ptr<dbus::Connection> bus,
                                                             std::shared_ptr<Queue> queue, uid_t uid)
    : state_(std::make_shared<State>())
{
    state_->bus = std::move(bus);
    state_->queue = std::move(queue);
    state_->uid = uid;
    // State owns the matches, and the matches own these handlers; a strong reference here would
    // form a cycle that keeps State alive.
    std::weak_ptr<State> weak = state_;

    // A notice is handed on only once the bus daemon has named its
    // sender's uid. The answers come back on the connection's thread in the
    // order the questions went out, so notices keep their order, and a
    // sender's departure (a signal the daemon sends after it has answered
    // every question about that sender) comes after them.
    state_->notices = state_->bus->addMatch(
        {"", kDistributedNotificationPath, kDistributedNotificationInterface, kDistributedNotificationMember, ""},
        [weak](const dbus::Signal& s) {
            auto state = weak.lock();
            // A notice carries a name, an object and, optionally, user info as a byte array.
            // Without a sender there would be nobody to ask the daemon about.
            if (!state || s.sender.empty() || s.arguments.size() < 2 || s.arguments.size() > 3)
                return;
            auto name = s.arguments[0].asString();
            auto object = s.arguments[1].asString();
            if (!name || !object)
                return;
            Notice notice{*name, *object, s.sender, std::nullopt};
            // The user info is read once its sender is known to be this
            // user: a stranger's notice costs no decoding.
            std::optional<std::string> userInfoBytes;
            if (s.arguments.size() == 3) {
                userInfoBytes = s.arguments[2].asBytes();
                if (!userInfoBytes)
                    return;
            }
            // The call keeps its default time-out of two seconds. If the daemon answers later, or
            // no longer knows the sender, the reply is an error and the notice is dropped.
            state->bus->callAsync({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixUser", {s.sender}},
                                  [weak, notice, userInfoBytes](const dbus::Reply& r) mutable {
                                      auto state = weak.lock();
                                      if (!state || !r.ok() || r.arguments.empty())
                                          return;
                                      const auto uid = r.arguments[0].asUInt64();
                                      // A notice from another user is dropped silently: with uid
                                      // 1000 here, one from uid 1001 reaches neither the observers
                                      // nor the refusal handler.
                                      if (!uid || *uid != state->uid)
                                          return;
                                      std::string why;
                                      if (userInfoBytes) {
                                          notice.userInfo = decodeUserInfo(*userInfoBytes, why);
                                          if (!notice.userInfo) {
                                              state->run([weak, name = notice.name, why] {
                                                  if (auto st = weak.lock())
                                                      st->refused(name, why);
                                              });
                                              return;
                                          }
                                      }
                                      state->run([weak, notice] {
                                          if (auto st = weak.lock())
                                              st->deliver(notice);
                                      });
                                  });
        });
    // The arguments are the name, its old owner and its new owner: (":1.42", ":1.42", "") reports
    // the departure of ":1.42", while a well-known name losing its owner is ignored. No uid is
    // checked, so departures of connections that never posted are reported too.
    state_->owners = state_->bus->addMatch(
        {"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameOwnerChanged", ""},
        [weak](const dbus::Signal& s) {
            auto state = weak.lock();
            if (!state || s.arguments.size() != 3)
                return;
            auto name = s.arguments[0].asString();
            auto newOwner = s.arguments[2].asString();
            // A unique name (":1.42") without a new owner: that connection left.
            if (!name || !newOwner || name->empty() || (*name)[0] != ':' || !newOwner->empty())
                return;
            state->run([weak, sender = *name] {
                if (auto st = weak.lock())
                    st->departed(sender);
            });
        });
}

// A running callback may hold State a little longer than the center, so the matches are dropped
// here explicitly rather than left to State's own destruction.
DistributedNotificationCenter::~DistributedNotificationCenter()
{
    state_->notices.reset();
    state_->owners.reset();
}

std::shared_ptr<DistributedNotificationCenter> DistributedNotificationCenter::create(
    std::shared_ptr<dbus::Connection> bus, std::shared_ptr<Queue> queue, uid_t uid)
{
    if (!bus)
        return nullptr;
    return std::make_shared<DistributedNotificationCenter>(std::move(bus), std::move(queue), uid);
}

std::shared_ptr<DistributedNotificationCenter> DistributedNotificationCenter::defaultCenter()
{
    static std::mutex mutex;
    static std::shared_ptr<DistributedNotificationCenter> center;
    std::lock_guard lock(mutex);
    // A failed attempt leaves center null, so a later call tries again; once made, the center is
    // kept for the rest of the process.
    if (!center)
        center = create(dbus::Connection::shared(dbus::BusKind::session));
    return center;
}

bool DistributedNotificationCenter::postNotification(const std::string& name, const std::string& object,
                                                     const std::optional<Dict>& userInfo)
{
    std::vector<dbus::Argument> arguments{name, object};
    if (userInfo) {
        const auto list = dataFromPropertyList(Value(*userInfo), PropertyListFormat::Binary);
        // Receivers apply the same limit, so user info they would refuse is not sent at all.
        if (!list || list->length() > kDistributedUserInfoLimit)
            return false;
        arguments.push_back(dbus::ByteArray{std::string(list->view())});
    }
    // True means only that the signal was handed to the connection's thread, not that anyone
    // received it.
    return state_->bus->emitSignal(kDistributedNotificationPath, kDistributedNotificationInterface,
                                   kDistributedNotificationMember, std::move(arguments));
}

void DistributedNotificationCenter::setRefusalHandler(RefusalHandler handler)
{
    std::lock_guard lock(state_->mutex);
    state_->refusal = std::move(handler);
}

std::unique_ptr<DistributedNotificationCenter::Token> DistributedNotificationCenter::addObserver(std::string name,
                                                                                                 Handler handler)
{
    std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->next++;
    state_->observers[id] = {std::move(name), std::move(handler)};
    // The caller must keep the token: discarding it ends the registration at once.
    return std::make_unique<ObserverToken>(state_, id, false);
}

std::unique_ptr<DistributedNotificationCenter::Token> DistributedNotificationCenter::addDepartureObserver(
    DepartureHandler handler)
{
    std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->next++;
    state_->departures[id] = std::move(handler);
    return std::make_unique<ObserverToken>(state_, id, true);
}

// Makes a round trip to the daemon. A bus handles one connection's messages in order, so an answer
// means it has dealt with what was sent before; observers may not have run yet. It blocks for
// about two seconds at most.
bool DistributedNotificationCenter::sync()
{
    return state_->bus->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {}})
        .ok();
}

std::string DistributedNotificationCenter::uniqueName() { return state_->bus->uniqueName(); }

std::shared_ptr<dbus::Connection> DistributedNotificationCenter::connection() const { return state_->bus; }

} // namespace ns
