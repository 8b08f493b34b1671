#include "helper/idle_exit.h"

#include <chrono>

#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/launchd/service_management.h"

std::optional<std::int64_t> KTHelperIdleExit::idleSecondsForJob(const std::optional<ns::Dict>& job)
{
    const ns::Value* timeOut = job ? job->find(launchd::kJobTimeOutKey) : nullptr;
    if (!timeOut) {
        return kDefaultIdleSeconds;
    }
    const std::int64_t seconds = timeOut->int64Value(0);
    if (seconds < 2) {
        return std::nullopt;
    }
    return seconds;
}

KTHelperIdleExit::KTHelperIdleExit(std::shared_ptr<ns::RunLoop> loop, std::function<void()> exit)
    : loop_(std::move(loop)), exit_(std::move(exit))
{
}

KTHelperIdleExit::~KTHelperIdleExit()
{
    stop();
}

std::int64_t KTHelperIdleExit::nowSeconds() const
{
    return std::chrono::duration_cast<std::chrono::seconds>(loop_->clock()->now().time_since_epoch()).count();
}

void KTHelperIdleExit::start(std::int64_t idleSeconds)
{
    stop();
    idleSeconds_ = idleSeconds;
    lastMessage_.exchange(nowSeconds());
    const auto period = std::chrono::duration_cast<ns::Clock::duration>(std::chrono::seconds(idleSeconds)) / 2;
    const auto first = ns::addSaturating(loop_->clock()->now(), std::chrono::seconds(idleSeconds));
    timer_ = ns::Timer::create(first, period, true, [this](ns::Timer&) { check(); });
    timer_->setTolerance(std::chrono::seconds(1));
    timer_->schedule(*loop_);
}

void KTHelperIdleExit::stop()
{
    if (timer_) {
        timer_->invalidate();
        timer_.reset();
    }
}

void KTHelperIdleExit::noteMessage()
{
    lastMessage_.exchange(nowSeconds());
}

bool KTHelperIdleExit::check()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (operations_.load() > 0) {
        return false;
    }
    if (nowSeconds() - lastMessage_.load() < idleSeconds_) {
        return false;
    }
    stop();
    if (exit_) {
        exit_();
    }
    return true;
}
