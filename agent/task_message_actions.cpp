/*
 * A process-wide table maps generated identifiers to callables, and one mutex guards each access
 * to it.
 */
#include "agent/task_message_actions.h"

#include <cstdint>
#include <map>
#include <mutex>

namespace {

std::mutex& actionsMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, std::function<void()>>& actions()
{
    static std::map<std::string, std::function<void()>> table;
    return table;
}

} // namespace

std::string VLTaskMessageActionRegister(std::function<void()> action)
{
    // Counted up under the lock, so no two registrations share a number; the first identifier ends
    // in 1.
    static std::uint64_t next = 0;
    std::lock_guard lock(actionsMutex());
    const std::string identifier = "VLTaskMessageAction-" + std::to_string(++next);
    actions()[identifier] = std::move(action);
    return identifier;
}

bool VLTaskMessageActionPerform(const std::string& identifier)
{
    std::function<void()> action;
    {
        std::lock_guard lock(actionsMutex());
        const auto it = actions().find(identifier);
        if (it == actions().end()) return false;
        // The copy outlives the lock, so an action may itself register, perform or forget actions
        // without deadlocking.
        action = it->second;
    }
    if (action) action();
    return true;
}

void VLTaskMessageActionForget(const std::string& identifier)
{
    std::lock_guard lock(actionsMutex());
    actions().erase(identifier);
}
