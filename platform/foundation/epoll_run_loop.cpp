// The epoll backend of ns::RunLoop: one epoll set per loop holding an
// eventfd (wake-ups from post, stop, timer changes and manual clocks) and
// the file-descriptor sources. Level-triggered, so a descriptor that is not
// drained by its callback is reported again in the next pass.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <map>
#include <system_error>
#include <vector>

#include "platform/foundation/run_loop.h"

namespace ns {

namespace {

// epoll data of the wake-up eventfd; sources count from 1.
constexpr std::uint64_t kWakeId = 0;

[[noreturn]] void throwErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

std::uint32_t toEpoll(FdEvents events)
{
    std::uint32_t mask = 0;
    if (any(events & FdEvents::Readable)) mask |= EPOLLIN | EPOLLRDHUP;
    if (any(events & FdEvents::Writable)) mask |= EPOLLOUT;
    return mask;
}

FdEvents fromEpoll(std::uint32_t mask)
{
    FdEvents events = FdEvents::None;
    if (mask & (EPOLLIN | EPOLLPRI | EPOLLRDHUP)) events = events | FdEvents::Readable;
    if (mask & EPOLLOUT) events = events | FdEvents::Writable;
    if (mask & EPOLLHUP) events = events | FdEvents::Hangup;
    if (mask & EPOLLERR) events = events | FdEvents::Error;
    return events;
}

class EpollRunLoop;

class EpollSource final : public FdSource {
public:
    EpollSource(std::weak_ptr<RunLoop> loop, int epollFd, int fd, std::uint64_t id, RunLoop::FdCallback callback)
        : loop_(std::move(loop)), epollFd_(epollFd), fd_(fd), id_(id),
          callback_(std::make_shared<const RunLoop::FdCallback>(std::move(callback)))
    {
    }

    int fd() const override { return fd_; }

    FdEvents events() const override
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    void setEvents(FdEvents events) override
    {
        events = events & (FdEvents::Readable | FdEvents::Writable);
        std::lock_guard lock(mutex_);
        if (!valid_) return;
        epoll_event ev{};
        ev.events = toEpoll(events);
        ev.data.u64 = id_;
        if (!any(events)) {
            if (registered_ && epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd_, nullptr) != 0 && errno != EBADF &&
                errno != ENOENT) {
                throwErrno("epoll_ctl(DEL)");
            }
            registered_ = false;
        } else if (registered_) {
            if (epoll_ctl(epollFd_, EPOLL_CTL_MOD, fd_, &ev) != 0) throwErrno("epoll_ctl(MOD)");
        } else {
            if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, fd_, &ev) != 0) throwErrno("epoll_ctl(ADD)");
            registered_ = true;
        }
        events_ = events;
    }

    void invalidate() override;

    bool isValid() const override
    {
        std::lock_guard lock(mutex_);
        return valid_;
    }

    // Called by the loop's dispatch: the callback to run for an epoll report,
    // or null when the source no longer wants it.
    std::shared_ptr<const RunLoop::FdCallback> callbackFor(std::uint32_t mask, FdEvents& ready) const
    {
        std::lock_guard lock(mutex_);
        if (!valid_ || !registered_) return nullptr;
        ready = fromEpoll(mask) & (events_ | FdEvents::Hangup | FdEvents::Error);
        if (!any(ready)) return nullptr;
        return callback_;
    }

    // The loop is ending: the epoll set goes away with it.
    std::shared_ptr<const RunLoop::FdCallback> detach()
    {
        std::lock_guard lock(mutex_);
        valid_ = false;
        registered_ = false;
        return std::move(callback_);
    }

    std::uint64_t id() const { return id_; }

private:
    std::weak_ptr<RunLoop> loop_;
    const int epollFd_; // valid while valid_ is set: the loop detaches sources before closing it
    const int fd_;
    const std::uint64_t id_;

    mutable std::mutex mutex_; // taken after the loop's source mutex, never before
    bool valid_ = true;
    bool registered_ = false; // in the epoll set
    FdEvents events_ = FdEvents::None;
    std::shared_ptr<const RunLoop::FdCallback> callback_;
};

class EpollRunLoop final : public RunLoop {
public:
    explicit EpollRunLoop(std::shared_ptr<Clock> clock) : RunLoop(std::move(clock))
    {
        epollFd_ = epoll_create1(EPOLL_CLOEXEC);
        if (epollFd_ < 0) throwErrno("epoll_create1");
        wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeFd_ < 0) {
            const int saved = errno;
            close(epollFd_);
            errno = saved;
            throwErrno("eventfd");
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = kWakeId;
        if (epoll_ctl(epollFd_, EPOLL_CTL_ADD, wakeFd_, &ev) != 0) {
            const int saved = errno;
            close(wakeFd_);
            close(epollFd_);
            errno = saved;
            throwErrno("epoll_ctl(eventfd)");
        }
    }

    ~EpollRunLoop() override
    {
        std::map<std::uint64_t, std::shared_ptr<EpollSource>> sources;
        {
            std::lock_guard lock(sourceMutex_);
            sources.swap(sources_);
        }
        std::vector<std::shared_ptr<const FdCallback>> callbacks;
        for (auto& [id, source] : sources) callbacks.push_back(source->detach());
        close(wakeFd_);
        close(epollFd_);
    }

    std::shared_ptr<FdSource> addSource(int fd, FdEvents events, FdCallback callback) override
    {
        if (fd < 0) throw std::system_error(EBADF, std::generic_category(), "ns::RunLoop::addSource");
        std::shared_ptr<EpollSource> source;
        {
            std::lock_guard lock(sourceMutex_);
            source = std::make_shared<EpollSource>(weak_from_this(), epollFd_, fd, nextSourceId_++, std::move(callback));
            sources_.emplace(source->id(), source);
        }
        try {
            source->setEvents(events);
        } catch (...) {
            forget(source->id());
            source->detach();
            throw;
        }
        return source;
    }

    using RunLoop::runOnce; // keep the timeout form visible beside the override

    RunResult runOnce(Clock::time_point limit) override
    {
        auto keepAlive = shared_from_this(); // a callback may drop the last other reference
        RunningGuard guard(*this);
        for (;;) {
            if (takeStopRequest()) return RunResult::Stopped;
            bool handled = runPostedBlocks();
            if (takeStopRequest()) return RunResult::Stopped;
            if (waitAndDispatch(handled ? 0 : waitTimeout(limit))) handled = true;
            fireDueTimers();
            if (takeStopRequest()) return RunResult::Stopped;
            if (handled) return RunResult::HandledSource;
            if (clock()->now() >= limit) return RunResult::TimedOut;
        }
    }

    void forget(std::uint64_t id)
    {
        std::shared_ptr<EpollSource> source; // released after the lock
        std::lock_guard lock(sourceMutex_);
        auto it = sources_.find(id);
        if (it == sources_.end()) return;
        source = std::move(it->second);
        sources_.erase(it);
    }

protected:
    void wake() override
    {
        const std::uint64_t one = 1;
        // EAGAIN means the counter is saturated, which wakes the loop as well.
        [[maybe_unused]] auto n = write(wakeFd_, &one, sizeof one);
    }

private:
    // Milliseconds epoll may sleep: until the limit or the next timer,
    // whichever comes first; never for time alone on a manual clock.
    int waitTimeout(Clock::time_point limit) const
    {
        const Clock::time_point now = clock()->now();
        const Clock::time_point deadline = std::min(limit, nextTimerDate());
        if (deadline <= now) return 0;
        if (clock()->isManual() || deadline == Clock::distantFuture()) return -1;
        // Rounded up: waking a little early would only spin through an empty pass.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }

    // One epoll_wait; true when a source's callback ran.
    bool waitAndDispatch(int timeoutMs)
    {
        std::array<epoll_event, 64> events;
        const int n = epoll_wait(epollFd_, events.data(), static_cast<int>(events.size()), timeoutMs);
        if (n < 0) {
            if (errno == EINTR) return false;
            throwErrno("epoll_wait");
        }
        bool handled = false;
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == kWakeId) {
                std::uint64_t count;
                [[maybe_unused]] auto r = read(wakeFd_, &count, sizeof count);
                continue;
            }
            std::shared_ptr<EpollSource> source;
            {
                std::lock_guard lock(sourceMutex_);
                auto it = sources_.find(id);
                if (it == sources_.end()) continue; // removed by an earlier callback
                source = it->second;
            }
            FdEvents ready = FdEvents::None;
            auto callback = source->callbackFor(events[i].events, ready);
            if (!callback || !*callback) continue;
            handled = true;
            (*callback)(ready);
        }
        return handled;
    }

    int epollFd_ = -1;
    int wakeFd_ = -1;

    std::mutex sourceMutex_;
    std::map<std::uint64_t, std::shared_ptr<EpollSource>> sources_;
    std::uint64_t nextSourceId_ = kWakeId + 1;
};

void EpollSource::invalidate()
{
    std::shared_ptr<const RunLoop::FdCallback> callback; // released after the lock
    {
        std::lock_guard lock(mutex_);
        if (!valid_) return;
        // The descriptor may already be closed; then the kernel has dropped
        // it from the set by itself.
        if (registered_) epoll_ctl(epollFd_, EPOLL_CTL_DEL, fd_, nullptr);
        registered_ = false;
        valid_ = false;
        callback = std::move(callback_);
    }
    if (auto loop = loop_.lock()) static_cast<EpollRunLoop&>(*loop).forget(id_);
}

} // namespace

std::shared_ptr<RunLoop> RunLoop::create(std::shared_ptr<Clock> clock)
{
    auto loop = std::make_shared<EpollRunLoop>(std::move(clock));
    loop->observeClock();
    return loop;
}

} // namespace ns
