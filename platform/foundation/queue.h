// ns::Queue: something that runs blocks later, in order, on its own thread.
// The main queue of a program, a run loop and the suite's worker queues all
// present themselves through it, so that lower layers (the notification
// centre, timers) can hand work over without knowing which one they talk to.
#pragma once

#include <functional>

namespace ns {

class Queue {
public:
    virtual ~Queue() = default;
    // Runs block later on the queue's thread; never runs it inline.
    virtual void async(std::function<void()> block) = 0;
};

} // namespace ns
