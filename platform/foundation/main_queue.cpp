#include "platform/foundation/main_queue.h"

#include <sys/types.h>
#include <unistd.h>

#include <exception>
#include <future>

#include "platform/foundation/run_loop.h"

namespace ns {

namespace {

// Looks the main run loop up on every block, so that a loop installed by a
// GUI program (RunLoop::installMain) before the first block is the one used.
class MainQueue final : public Queue {
public:
    void async(std::function<void()> block) override { RunLoop::main()->post(std::move(block)); }
};

} // namespace

bool isMainThread() { return gettid() == getpid(); }

Queue& mainQueue()
{
    static auto* queue = new MainQueue; // never freed: usable during exit
    return *queue;
}

std::shared_ptr<Queue> sharedMainQueue()
{
    return std::shared_ptr<Queue>(std::shared_ptr<Queue>{}, &mainQueue());
}

void syncOnMain(const std::function<void()>& block)
{
    if (isMainThread()) {
        block();
        return;
    }
    std::promise<void> done;
    auto finished = done.get_future();
    mainQueue().async([&block, &done] {
        try {
            block();
            done.set_value();
        } catch (...) {
            done.set_exception(std::current_exception());
        }
    });
    finished.get();
}

} // namespace ns
