/*
 * Runs a task's body on its own thread, named before run begins, then calls the callback there;
 * join tolerates a missing thread.
 */
#include "vldefrag/NFKit/nf_tool_task.h"

#include "vldefrag/NFKit/nf_debug.h"

namespace vldefrag {

NFToolTask::~NFToolTask()
{
    join();
}

void NFToolTask::start(std::function<void(NFToolTask*)> ended)
{
    thread_ = std::thread([this, ended = std::move(ended)] {
        set_thread_task_name(name_);
        run();
        if (ended) ended(this);
    });
}

void NFToolTask::join()
{
    if (thread_.joinable()) thread_.join();
}

} // namespace vldefrag
