#include "platform/dbus/distributed_notifications.h"

#include <unistd.h>

#include <map>
#include <mutex>

#include "platform/dbus/bus.h"
#include "platform/foundation/queue.h"

namespace ns {

struct DistributedNotificationCenter::State {
    std::shared_ptr<dbus::Connection> bus;
    std::shared_ptr<Queue> queue;
    uid_t uid = 0;
    std::mutex mutex;
    std::uint64_t next = 1;
    std::map<std::uint64_t, std::pair<std::string, Handler>> observers;
    std::map<std::uint64_t, DepartureHandler> departures;
    std::unique_ptr<dbus::Connection::Match> notices;
    std::unique_ptr<dbus::Connection::Match> owners;

    void run(std::function<void()> work)
    {
        if (queue)
            queue->async(std::move(work));
        else
            work();
    }

    void deliver(const Notice& notice)
    {
        std::vector<Handler> handlers;
        {
            std::lock_guard lock(mutex);
            for (const auto& [id, entry] : observers)
                if (entry.first.empty() || entry.first == notice.name)
                    handlers.push_back(entry.second);
        }
        for (const auto& h : handlers)
            h(notice);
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
            if (!state || s.sender.empty() || s.arguments.size() != 2)
                return;
            auto name = s.arguments[0].asString();
            auto object = s.arguments[1].asString();
            if (!name || !object)
                return;
            Notice notice{*name, *object, s.sender};
            state->bus->callAsync({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                   "GetConnectionUnixUser", {s.sender}},
                                  [weak, notice](const dbus::Reply& r) {
                                      auto state = weak.lock();
                                      if (!state || !r.ok() || r.arguments.empty())
                                          return;
                                      const auto uid = r.arguments[0].asUInt64();
                                      if (!uid || *uid != state->uid)
                                          return;
                                      state->run([weak, notice] {
                                          if (auto st = weak.lock())
                                              st->deliver(notice);
                                      });
                                  });
        });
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
    if (!center)
        center = create(dbus::Connection::shared(dbus::BusKind::session));
    return center;
}

bool DistributedNotificationCenter::postNotification(const std::string& name, const std::string& object)
{
    return state_->bus->emitSignal(kDistributedNotificationPath, kDistributedNotificationInterface,
                                   kDistributedNotificationMember, {name, object});
}

std::unique_ptr<DistributedNotificationCenter::Token> DistributedNotificationCenter::addObserver(std::string name,
                                                                                                 Handler handler)
{
    std::lock_guard lock(state_->mutex);
    const std::uint64_t id = state_->next++;
    state_->observers[id] = {std::move(name), std::move(handler)};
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

bool DistributedNotificationCenter::sync()
{
    return state_->bus->call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId", {}})
        .ok();
}

std::string DistributedNotificationCenter::uniqueName() { return state_->bus->uniqueName(); }

std::shared_ptr<dbus::Connection> DistributedNotificationCenter::connection() const { return state_->bus; }

} // namespace ns
