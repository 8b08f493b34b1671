/*
 * Makes one blocking daemon call on a detached thread and posts the reply to the main queue,
 * holding the task only weakly across both hops.
 */
#include "tasks/operations/synchronous_request.h"

#include <thread>

#include "platform/foundation/main_queue.h"
#include "tasks/helper_proxy.h"
#include "tasks/task.h"

void VLSendSynchronousRequest(const std::shared_ptr<VLTask>& task, std::string selector, ns::Dict request)
{
    task->setCid(1);
    std::weak_ptr<VLTask> weak = task;
    std::thread([weak, selector = std::move(selector), request = std::move(request)] {
        if (weak.expired()) return; // a task already released sends nothing
        auto proxy = VLHelperProxy::shared();
        // Without a proxy the failure reply is built here, so the task still gets its
        // endAsyncCommand.
        const ns::Dict reply = proxy ? proxy->callDictionary(selector, request)
                                     : ns::Dict{{"error", "failed"}, {"info", vl_daemon_lost_text}};
        ns::mainQueue().async([weak, reply] {
            if (auto task = weak.lock()) {
                task->setCid(-1);
                task->endAsyncCommand(reply);
            }
        });
    }).detach();
}
