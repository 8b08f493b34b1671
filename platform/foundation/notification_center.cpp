#include "platform/foundation/notification_center.h"

#include <atomic>
#include <cstdio>
#include <vector>

namespace ns {

struct NotificationCenter::Observer {
    std::uint64_t id;
    std::string name;   // empty: any
    const void* object; // null: any
    Queue* queue;       // null: synchronous
    Block block;
    std::atomic<bool> removed{false};

    bool matches(const Notification& n) const
    {
        return (name.empty() || name == n.name()) && (object == nullptr || object == n.object());
    }
};

namespace {

// Observer ids are unique in the process, so a token of one centre never
// removes an observer of another.
std::atomic<std::uint64_t> nextObserverId{1};

std::mutex& handlerMutex()
{
    static auto* m = new std::mutex;
    return *m;
}

std::shared_ptr<const NotificationCenter::ExceptionHandler>& handlerSlot()
{
    static auto* slot = new std::shared_ptr<const NotificationCenter::ExceptionHandler>;
    return *slot;
}

void writeToStandardError(const Notification& notification, std::exception_ptr error)
{
    std::string what;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
        what = "an unknown exception";
    }
    std::fprintf(stderr, "ns::NotificationCenter: an observer of \"%s\" raised: %s\n", notification.name().c_str(),
                 what.c_str());
    std::fflush(stderr);
}

void reportException(const Notification& notification, std::exception_ptr error)
{
    std::shared_ptr<const NotificationCenter::ExceptionHandler> handler;
    {
        std::lock_guard lock(handlerMutex());
        handler = handlerSlot();
    }
    try {
        if (handler && *handler) {
            (*handler)(notification, error);
        } else {
            writeToStandardError(notification, error);
        }
    } catch (...) {
        // A failing report must not take the remaining observers down with it.
    }
}

} // namespace

NotificationCenter& NotificationCenter::defaultCenter()
{
    static auto* center = new NotificationCenter;
    return *center;
}

NotificationCenter::NotificationCenter() = default;

NotificationCenter::~NotificationCenter()
{
    // Deliveries still waiting in queues hold their observer; they must not
    // run for a centre that is gone.
    std::lock_guard lock(mutex_);
    for (auto& [id, observer] : observers_) observer->removed = true;
}

NotificationCenter::ObserverToken NotificationCenter::addObserver(std::string_view name, const void* object,
                                                                  Queue* queue, Block block)
{
    if (!block) return ObserverToken();
    auto observer = std::make_shared<Observer>();
    observer->id = nextObserverId.fetch_add(1);
    observer->name = std::string(name);
    observer->object = object;
    observer->queue = queue;
    observer->block = std::move(block);
    std::lock_guard lock(mutex_);
    observers_.emplace(observer->id, observer);
    return ObserverToken(observer->id);
}

bool NotificationCenter::removeObserver(const ObserverToken& token)
{
    std::shared_ptr<Observer> observer; // its block is released after the lock
    std::lock_guard lock(mutex_);
    auto it = observers_.find(token.id_);
    if (it == observers_.end()) return false;
    observer = std::move(it->second);
    observers_.erase(it);
    observer->removed = true;
    return true;
}

void NotificationCenter::post(const Notification& notification)
{
    std::vector<std::shared_ptr<Observer>> targets;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [id, observer] : observers_) {
            if (observer->matches(notification)) targets.push_back(observer);
        }
    }
    std::shared_ptr<const Notification> queued; // one copy shared by every queued delivery
    for (const auto& observer : targets) {
        if (observer->removed) continue;
        if (observer->queue) {
            if (!queued) queued = std::make_shared<const Notification>(notification);
            observer->queue->async([observer, queued] {
                if (observer->removed) return;
                try {
                    observer->block(*queued);
                } catch (...) {
                    reportException(*queued, std::current_exception());
                }
            });
            continue;
        }
        try {
            observer->block(notification);
        } catch (...) {
            reportException(notification, std::current_exception());
        }
    }
}

void NotificationCenter::setExceptionHandler(ExceptionHandler handler)
{
    auto slot = handler ? std::make_shared<const ExceptionHandler>(std::move(handler)) : nullptr;
    std::lock_guard lock(handlerMutex());
    handlerSlot().swap(slot);
}

} // namespace ns
