// The main queue: blocks that run on the main thread, from the main run
// loop (ns::RunLoop::main()). Model and interface state are touched there
// only; long work runs elsewhere and reports back through this queue.
//
//   ns::mainQueue().async([=] { model->setStatus(status); });
#pragma once

#include <functional>
#include <memory>

#include "platform/foundation/queue.h"

namespace ns {

// True on the process's main thread (the thread whose id is the process id).
bool isMainThread();

// The queue whose blocks run, in the order given, on the main run loop. The
// blocks run only while the main thread runs that loop.
Queue& mainQueue();
// The same queue as a shared pointer that owns nothing (the queue lives for
// the process), for interfaces that keep their delegate queue.
std::shared_ptr<Queue> sharedMainQueue();

// Runs block on the main thread and returns once it has run: at once when
// called there, otherwise through the main queue while the caller waits (so
// the main run loop must be running). An exception of the block is raised
// again in the caller.
void syncOnMain(const std::function<void()>& block);

} // namespace ns
