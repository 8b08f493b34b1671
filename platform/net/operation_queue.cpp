#include "platform/net/operation_queue.h"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <vector>

namespace ns {

// Shared by the queue object and its workers, so that a worker whose block
// released the last reference to the queue can still finish its loop.
struct OperationQueue::State {
    std::string name;
    std::size_t maxWorkers = 1;

    std::mutex mutex;
    std::condition_variable work;   // a block was queued, or stopping
    std::condition_variable idle;   // queued and running both reached 0
    std::deque<std::function<void()>> blocks;
    std::vector<std::thread> workers;
    std::size_t idleWorkers = 0;
    std::size_t running = 0;
    bool stopping = false;
};

namespace {

thread_local const void* current_queue_state = nullptr;

void run_guarded(std::function<void()>& block, const std::string& name)
{
    try {
        block();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "OperationQueue %s: block raised: %s\n", name.c_str(), e.what());
    } catch (...) {
        std::fprintf(stderr, "OperationQueue %s: block raised an unknown exception\n", name.c_str());
    }
}

} // namespace

void OperationQueue::workerLoop(std::shared_ptr<State> state)
{
    current_queue_state = state.get();
    std::string thread_name = state->name.substr(0, 15);
    pthread_setname_np(pthread_self(), thread_name.c_str());

    std::unique_lock lock(state->mutex);
    for (;;) {
        ++state->idleWorkers;
        state->work.wait(lock, [&] { return state->stopping || !state->blocks.empty(); });
        --state->idleWorkers;
        if (state->blocks.empty())
            break; // stopping with nothing left
        auto block = std::move(state->blocks.front());
        state->blocks.pop_front();
        ++state->running;
        lock.unlock();
        run_guarded(block, state->name);
        // Destroy what the block captured before counting it done, so that
        // waiters see its side effects (released references) as finished.
        block = nullptr;
        lock.lock();
        --state->running;
        if (state->running == 0 && state->blocks.empty())
            state->idle.notify_all();
    }
    current_queue_state = nullptr;
}

std::shared_ptr<OperationQueue> OperationQueue::create(std::string name, std::size_t maxConcurrentOperationCount)
{
    auto state = std::make_shared<State>();
    state->name = std::move(name);
    state->maxWorkers = maxConcurrentOperationCount == 0 ? 1 : maxConcurrentOperationCount;
    return std::shared_ptr<OperationQueue>(new OperationQueue(std::move(state)));
}

OperationQueue::OperationQueue(std::shared_ptr<State> state) : state_(std::move(state)) {}

OperationQueue::~OperationQueue()
{
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        workers.swap(state_->workers);
    }
    state_->work.notify_all();
    for (auto& worker : workers) {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else
            worker.join();
    }
}

void OperationQueue::async(std::function<void()> block)
{
    if (!block)
        return;
    std::lock_guard lock(state_->mutex);
    state_->blocks.push_back(std::move(block));
    // A worker that is idle now will take the block; count the blocks that
    // are still waiting for one against the idle workers.
    if (state_->idleWorkers < state_->blocks.size() && state_->workers.size() < state_->maxWorkers)
        state_->workers.emplace_back(&OperationQueue::workerLoop, state_);
    state_->work.notify_one();
}

void OperationQueue::waitUntilAllOperationsAreFinished()
{
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(lock, [&] { return state_->blocks.empty() && state_->running == 0; });
}

const std::string& OperationQueue::name() const noexcept
{
    return state_->name;
}

std::size_t OperationQueue::maxConcurrentOperationCount() const noexcept
{
    return state_->maxWorkers;
}

bool OperationQueue::isCurrentQueue() const noexcept
{
    return current_queue_state == state_.get();
}

} // namespace ns
