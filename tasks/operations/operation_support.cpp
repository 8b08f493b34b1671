/*
 * Holds what the operation tasks share: a mutex-guarded override of their user defaults, a queue
 * that gives each block its own thread, and helpers for console text and refused commands. The
 * override starts null, which selects the standard defaults.
 */
#include "tasks/operations/operation_support.h"

#include <mutex>
#include <thread>

#include "appframework/application.h"
#include "platform/foundation/queue.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task.h"
#include "tasks/task_text.h"

namespace {

std::mutex defaultsMutex;
std::shared_ptr<ns::UserDefaults> defaultsOverride;

class ThreadPerBlockQueue : public ns::Queue {
public:
    // The thread is detached and nothing joins it, so a block must own or keep alive whatever it
    // uses.
    void async(std::function<void()> block) override { std::thread(std::move(block)).detach(); }
};

} // namespace

ns::Queue& VLBackgroundQueue()
{
    static ThreadPerBlockQueue queue;
    return queue;
}

std::shared_ptr<ns::UserDefaults> VLOperationDefaults()
{
    // The pointer is copied under the lock, so a caller's defaults stay alive even when another
    // thread replaces the override.
    std::lock_guard lock(defaultsMutex);
    return defaultsOverride ? defaultsOverride : ns::UserDefaults::standardUserDefaults();
}

void VLSetOperationDefaults(std::shared_ptr<ns::UserDefaults> defaults)
{
    std::lock_guard lock(defaultsMutex);
    defaultsOverride = std::move(defaults);
}

std::string VLSingleUserDots(std::string text)
{
    if (!KTApplication::minimalSystem()) return text;
    const std::string ellipsis = "…";
    if (const auto at = text.rfind(ellipsis); at != std::string::npos) text.replace(at, ellipsis.size(), "...");
    return text;
}

bool VLTakeRefusedStart(VLTask& task, const ns::Dict& result)
{
    // On false nothing has been posted or recorded, and the caller still has to handle the result.
    if (!task.isEndOfRefusedStart(result)) return false;
    task.postMessage(VLFormat(VLLocalized("%@ did not complete successfully for %@: %@"),
                              {task.name(), task.itemName(), result.get("info").stringValue()}),
                     task.failureMessageLevel(), ns::Dict{{VLTaskMessageSystemHealthWeightKey, 0.0}});
    task.recordRefusedStart(result);
    return true;
}
