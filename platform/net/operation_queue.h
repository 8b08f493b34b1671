// ns::OperationQueue: a queue of blocks run on worker threads of its own.
//
// With a concurrency limit of 1 the blocks run one after the other in the
// order given; with a larger limit up to that many run at the same time, and
// a block that blocks (waiting for another block of the same queue, say)
// does not hold the others back while the limit is not reached. Workers are
// started when a block finds none idle and stay until the queue goes.
#pragma once

#include "platform/foundation/queue.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace ns {

class OperationQueue : public Queue {
public:
    // Concurrency of a queue that runs many blocks at once.
    static constexpr std::size_t kDefaultMaxConcurrentOperationCount = 64;

    // name is given to the worker threads (at most 15 bytes are kept).
    // A limit of 0 is taken as 1.
    static std::shared_ptr<OperationQueue> create(std::string name,
                                                  std::size_t maxConcurrentOperationCount =
                                                      kDefaultMaxConcurrentOperationCount);

    // Runs the blocks still queued, then stops the workers. A queue released
    // from one of its own blocks lets that worker end on its own.
    ~OperationQueue() override;

    void async(std::function<void()> block) override;
    void addOperationWithBlock(std::function<void()> block) { async(std::move(block)); }

    // Waits until no block is queued or running. Must not be called from a
    // block of this queue.
    void waitUntilAllOperationsAreFinished();

    const std::string& name() const noexcept;
    std::size_t maxConcurrentOperationCount() const noexcept;
    // Whether the calling thread is one of this queue's workers.
    bool isCurrentQueue() const noexcept;

    // A block that throws is reported on standard error and the worker goes
    // on with the next one.

    OperationQueue(const OperationQueue&) = delete;
    OperationQueue& operator=(const OperationQueue&) = delete;

private:
    struct State;
    static void workerLoop(std::shared_ptr<State> state);
    explicit OperationQueue(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

} // namespace ns
