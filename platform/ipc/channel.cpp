/*
 * Carries length-prefixed frames over Unix stream sockets, either through a dispatcher with one
 * epoll thread or through blocking helpers that need none. The thread reads each channel's socket,
 * feeds the channel's decoder and hands complete frames to its callback, while senders write
 * directly from their own threads under a per-channel lock. Closing a channel shuts its socket
 * down and queues its id; an eventfd wakes the thread, which drops the registration and reports
 * the reason. The registrations, both request queues and the stop flag are shared under the core's
 * mutex, which is released before callbacks run.
 */
#include "platform/ipc/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include "platform/ipc/dispatcher_core.h"
#include "platform/ipc/listener.h"

namespace ipc {

namespace {

// Bytes read from one channel per wake-up before the others get their turn.
constexpr std::size_t kReadBudget = 256 * 1024;
// How long a listener that ran out of descriptors rests before accepting
// again.
constexpr auto kAcceptRest = std::chrono::milliseconds(100);
// Connections a listener takes per wake-up.
constexpr int kAcceptBudget = 64;

// A callback that raises must not take the dispatcher down with it: the
// other peers still need it. The exception is reported and dropped.
template <class F>
void callSafely(const char* what, F&& f)
{
    try {
        f();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ipc: %s callback raised: %s\n", what, e.what());
    } catch (...) {
        std::fprintf(stderr, "ipc: %s callback raised\n", what);
    }
}

// Rounds up, so 0.3 ms left gives 1; a 0 means the deadline has passed, and callers turn it into
// ETIMEDOUT. The cap of one day (86,400,000 ms) keeps the value within an int, and callers ask
// again after each wait.
int millisecondsUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 24 * 3600 * 1000 ? 24 * 3600 * 1000 : static_cast<int>(ms);
}

bool setNonBlockingCloexec(int fd)
{
    // The flags are read first and added to, so those already set on the descriptor stay.
    const int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) return false;
    const int fdf = ::fcntl(fd, F_GETFD);
    return fdf >= 0 && ::fcntl(fd, F_SETFD, fdf | FD_CLOEXEC) == 0;
}

// Writes the frame of payload (header and payload, gathered, never copied)
// without ever blocking past the deadline: 0 once all of it went out, else
// an errno (ETIMEDOUT at the deadline). *sent says how much went out, so
// that the caller knows whether the stream is now out of step.
int writeFrameBytes(int fd, std::string_view payload, std::chrono::steady_clock::time_point deadline,
                    std::size_t* sent)
{
    const auto header = encodeFrameHeader(static_cast<std::uint32_t>(payload.size()));
    const std::size_t total = header.size() + payload.size();
    *sent = 0;
    while (*sent < total) {
        iovec iov[2];
        int count = 0;
        // A send may stop at any byte, even inside the header, so the vectors are rebuilt from
        // *sent each time. Once the header and 10 payload bytes are out, the next send starts at
        // payload byte 10.
        if (*sent < header.size()) {
            iov[count++] = {const_cast<std::uint8_t*>(header.data()) + *sent, header.size() - *sent};
            if (!payload.empty()) iov[count++] = {const_cast<char*>(payload.data()), payload.size()};
        } else {
            const std::size_t off = *sent - header.size();
            iov[count++] = {const_cast<char*>(payload.data()) + off, payload.size() - off};
        }
        msghdr msg{};
        msg.msg_iov = iov;
        msg.msg_iovlen = static_cast<std::size_t>(count);
        // MSG_NOSIGNAL turns a vanished peer into EPIPE instead of a SIGPIPE that could end the
        // process. MSG_DONTWAIT keeps the deadline in force on blocking descriptors too, which
        // writeFrame may be given.
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            *sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The deadline is looked at only when the socket is full, so even a zero timeout gets
            // one attempt. The result of poll is not needed: the next sendmsg reports whatever
            // happened.
            const int ms = millisecondsUntil(deadline);
            if (ms == 0) return ETIMEDOUT;
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, ms);
            continue;
        }
        return n < 0 ? errno : EPIPE;
    }
    return 0;
}

} // namespace

// --- DispatcherCore -------------------------------------------------------

namespace detail {

// The timeout is kept as a bare count in an atomic, so setFrameTimeout can change it while the
// thread reads it.
DispatcherCore::DispatcherCore(std::shared_ptr<ns::Clock> c)
    : clock(c ? std::move(c) : ns::Clock::processDefault()),
      frameTimeoutNs(std::chrono::duration_cast<ns::Clock::duration>(Dispatcher::kDefaultFrameTimeout).count())
{
}

DispatcherCore::~DispatcherCore()
{
    // The thread holds a reference to the core until it ends, so the last release may happen on
    // that very thread, where a join would wait for itself. Destroying a joinable std::thread
    // would end the process.
    if (thread_.joinable()) thread_.detach();
    if (epfd_ >= 0) ::close(epfd_);
    if (wakefd_ >= 0) ::close(wakefd_);
}

bool DispatcherCore::start()
{
    epfd_ = ::epoll_create1(EPOLL_CLOEXEC);
    wakefd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (epfd_ < 0 || wakefd_ < 0) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    // Id 0 marks the eventfd in run(); requestClose and requestResume take the same value as "not
    // registered".
    ev.data.u64 = 0;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, wakefd_, &ev) != 0) return false;
    // Held weakly, so that a clock which outlives the dispatcher does not keep the core alive.
    std::weak_ptr<DispatcherCore> weak = weak_from_this();
    clockObserver_ = clock->addAdvanceObserver([weak] {
        if (auto core = weak.lock()) core->wake();
    });
    // This reference keeps the core valid until run() returns, even after stop() detached the
    // thread and the Dispatcher is gone.
    auto self = shared_from_this();
    thread_ = std::thread([self] { self->run(); });
    threadId_.store(thread_.get_id());
    return true;
}

void DispatcherCore::stop()
{
    {
        // Setting the flag under the mutex leaves no gap: a channel or listener is either
        // registered before it, and closeEverything finds it, or refused.
        std::lock_guard lock(mutex);
        if (stopping_) return;
        stopping_ = true;
    }
    if (clockObserver_) clock->removeAdvanceObserver(clockObserver_);
    wake();
    if (!thread_.joinable()) return;
    // A callback may drop the last Dispatcher, which brings stop() onto the dispatcher thread
    // itself; joining there would deadlock.
    if (onThread()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

void DispatcherCore::wake()
{
    // Writes add up in the eventfd, so several wakes before the thread looks cost one pass. A
    // write refused because the counter is full still leaves it readable.
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wakefd_, &one, sizeof one);
}

bool DispatcherCore::addChannel(const std::shared_ptr<Channel>& channel)
{
    std::uint64_t id;
    {
        std::lock_guard lock(mutex);
        if (stopping_ || epfd_ < 0) return false;
        id = nextId_++;
        // Entered before epoll_ctl and under the same lock, because run() looks ids up under that
        // lock and must find the entry when the first event arrives.
        registrations[id].channel = channel;
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = id;
        if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, channel->fd_, &ev) != 0) {
            // Reported as an immediate close with the kernel's reason.
            channel->closeReason_.store(errno);
            channel->closing_.store(true);
            closeRequests_.push_back(id);
        }
    }
    channel->registeredId_.store(id);
    // A close that came before the id was stored saw 0, and requestClose dropped it; this second
    // look catches it. It also supplies the wake-up for the epoll_ctl failure above. An id queued
    // twice is ignored the second time, as its registration is gone by then.
    if (channel->closing_.load()) requestClose(id);
    return true;
}

bool DispatcherCore::addListener(const std::shared_ptr<Listener>& listener)
{
    std::lock_guard lock(mutex);
    if (stopping_ || epfd_ < 0) return false;
    const std::uint64_t id = nextId_++;
    listener->id_ = id;
    registrations[id].listener = listener;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, listener->fd_, &ev) != 0) closeRequests_.push_back(id);
    return true;
}

void DispatcherCore::requestClose(std::uint64_t id)
{
    if (id == 0) return;
    {
        std::lock_guard lock(mutex);
        closeRequests_.push_back(id);
    }
    wake();
}

// Gives epoll_wait the nearest deadline: -1 when there is none, 0 when a frame is overdue. With
// 300 ms left for a frame and 80 ms of a listener's rest, the answer is 80. Frames are timed by
// the injected clock, rests by the steady clock. frameStarted_ is changed on the dispatcher thread
// alone.
int DispatcherCore::epollTimeoutMs()
{
    std::optional<ns::Clock::time_point> frameDeadline;
    std::optional<std::chrono::steady_clock::time_point> restDeadline;
    const auto timeout = frameTimeout();
    {
        std::lock_guard lock(mutex);
        for (auto& [id, reg] : registrations) {
            if (reg.channel && reg.channel->frameStarted_) {
                const auto d = ns::addSaturating(*reg.channel->frameStarted_, timeout);
                if (!frameDeadline || d < *frameDeadline) frameDeadline = d;
            }
            if (reg.listenerRestsUntil && (!restDeadline || *reg.listenerRestsUntil < *restDeadline))
                restDeadline = reg.listenerRestsUntil;
        }
    }
    int ms = -1;
    if (frameDeadline) {
        const auto now = clock->now();
        if (*frameDeadline <= now) return 0;
        // A manual clock moves only by hand; its observer wakes us then.
        if (!clock->isManual()) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*frameDeadline - now).count();
            ms = left > 24 * 3600 * 1000 ? 24 * 3600 * 1000 : static_cast<int>(left);
        }
    }
    if (restDeadline) {
        const int restMs = millisecondsUntil(*restDeadline);
        if (ms < 0 || restMs < ms) ms = restMs;
    }
    return ms;
}

void DispatcherCore::run()
{
    constexpr int kMaxEvents = 64;
    epoll_event events[kMaxEvents];
    for (;;) {
        const int n = ::epoll_wait(epfd_, events, kMaxEvents, epollTimeoutMs());
        // After EINTR n is -1, so the event loop below is passed over, but requests and deadlines
        // are still looked after.
        if (n < 0 && errno != EINTR) {
            std::fprintf(stderr, "ipc: epoll_wait failed: %s\n", std::strerror(errno));
            break;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[i].data.u64;
            if (id == 0) {
                std::uint64_t count;
                // Reading resets the counter, and the non-blocking descriptor ends the loop. A
                // counter left unread would make epoll_wait return at once every time.
                while (::read(wakefd_, &count, sizeof count) > 0) {
                }
                continue;
            }
            // Copied so that the object stays alive and its callbacks run without the mutex, which
            // they may need themselves, for instance to close a channel. Ids count upward, so a
            // late event cannot hit a newcomer the way a reused descriptor number could.
            Registration reg;
            {
                std::lock_guard lock(mutex);
                auto it = registrations.find(id);
                if (it == registrations.end()) continue;
                reg = it->second;
            }
            if (reg.channel) serviceChannel(reg.channel);
            if (reg.listener) serviceListener(id, reg.listener);
        }
        // Closes go before resumes, so a channel that was closed while paused is not resumed. Both
        // precede the stop check, so a channel closed before the stop reports its own reason
        // rather than ESHUTDOWN.
        processCloseRequests();
        processResumeRequests();
        {
            std::lock_guard lock(mutex);
            if (stopping_) break;
        }
        checkDeadlines();
    }
    closeEverything();
}

void DispatcherCore::requestResume(std::uint64_t id)
{
    if (id == 0) return;
    {
        std::lock_guard lock(mutex);
        resumeRequests_.push_back(id);
    }
    wake();
}

// Hands over complete frames until the decoder has no more (true) or reading is paused (false).
// The pause is checked before every frame, because the callback may set it while handling the
// previous one.
bool DispatcherCore::deliverFrames(const std::shared_ptr<Channel>& channel)
{
    for (;;) {
        if (channel->readPaused_.load() && !channel->closing_.load()) {
            if (!channel->unwatched_) {
                // Out of the set rather than watched for nothing: a peer
                // that hung up would otherwise wake us without end.
                ::epoll_ctl(epfd_, EPOLL_CTL_DEL, channel->fd_, nullptr);
                channel->unwatched_ = true;
            }
            // While nothing is read, the missing bytes are not the peer's delay, so its time stops
            // here.
            channel->frameStarted_.reset();
            return false;
        }
        auto frame = channel->decoder_.next();
        if (!frame) return true;
        if (channel->closing_.load()) continue; // the owner wants no more
        auto& onFrame = channel->handlers_.frame;
        if (onFrame) callSafely("frame", [&] { onFrame(std::move(*frame)); });
    }
}

void DispatcherCore::processResumeRequests()
{
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(mutex);
        // Taking the whole queue lets callbacks below ask again without a deadlock; their requests
        // go into the emptied queue and wake another pass.
        ids.swap(resumeRequests_);
    }
    for (const auto id : ids) {
        std::shared_ptr<Channel> channel;
        {
            std::lock_guard lock(mutex);
            auto it = registrations.find(id);
            if (it == registrations.end() || !it->second.channel) continue;
            channel = it->second.channel;
        }
        // Frames already decoded before the pause must go out first, since no socket event will
        // announce them. If a callback pauses again, the channel stays out of the epoll set.
        if (channel->finished_ || !deliverFrames(channel)) continue;
        if (channel->unwatched_) {
            // The watch is level-triggered, so bytes that arrived during the pause are reported as
            // soon as the descriptor is back in the set.
            epoll_event ev{};
            ev.events = EPOLLIN | EPOLLRDHUP;
            ev.data.u64 = id;
            if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, channel->fd_, &ev) != 0) {
                finishChannel(channel, errno);
                continue;
            }
            channel->unwatched_ = false;
        }
        // A frame under way is timed again from now.
        if (channel->decoder_.inFrame() && !channel->frameStarted_) channel->frameStarted_ = clock->now();
    }
}

void DispatcherCore::serviceChannel(const std::shared_ptr<Channel>& channel)
{
    if (channel->finished_ || channel->unwatched_) return;
    char buffer[64 * 1024];
    // Bytes left in the socket when the budget is spent make epoll report the channel again in the
    // next pass. The budget equals four full buffers of 64 KiB.
    std::size_t budget = kReadBudget;
    int endReason = -1; // -1: still open
    while (budget > 0) {
        if (!deliverFrames(channel)) break; // paused: the rest stays in the socket
        const ssize_t got = ::read(channel->fd_, buffer, std::min(sizeof buffer, budget));
        if (got > 0) {
            budget -= static_cast<std::size_t>(got);
            // Noted before feed changes it; likewise completedAny must be asked before
            // deliverFrames takes the frames out.
            const bool wasInFrame = channel->decoder_.inFrame();
            channel->decoder_.feed(buffer, static_cast<std::size_t>(got));
            // Frames completed before a bad header are delivered first.
            const bool completedAny = channel->decoder_.hasComplete();
            if (!deliverFrames(channel)) {
                if (channel->decoder_.broken()) endReason = EMSGSIZE;
                break;
            }
            if (channel->decoder_.broken()) {
                endReason = EMSGSIZE;
                break;
            }
            // Bytes that only continue a frame leave its start time alone, so a peer trickling
            // single bytes still runs out of time. When a read finishes frame A and begins B,
            // completedAny is true and the time starts anew for B.
            if (!channel->decoder_.inFrame()) {
                channel->frameStarted_.reset();
            } else if (!wasInFrame || completedAny || !channel->frameStarted_) {
                // The time a stalled peer is measured from: the first byte
                // of the frame now under way.
                channel->frameStarted_ = clock->now();
            }
            continue;
        }
        // End of stream is reported as reason 0, which is why "still open" has to be -1.
        if (got == 0) {
            endReason = 0;
            break;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        endReason = errno;
        break;
    }
    // Checked first because our own shutdown also makes read return 0; the owner's reason would
    // otherwise be lost to a plain end of stream.
    if (channel->closing_.load()) {
        finishChannel(channel, channel->closeReason_.load());
    } else if (endReason >= 0) {
        finishChannel(channel, endReason);
    }
}

void DispatcherCore::serviceListener(std::uint64_t id, const std::shared_ptr<Listener>& listener)
{
    if (listener->closed_.load()) return;
    for (int i = 0; i < kAcceptBudget; ++i) {
        const int fd = ::accept4(listener->fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            // The connection went away before it was taken; others may still be waiting behind it.
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                std::lock_guard lock(mutex);
                auto it = registrations.find(id);
                if (it != registrations.end()) {
                    // The waiting connection keeps the socket readable, so without a rest the
                    // thread would spin. The event mask is emptied here, epollTimeoutMs wakes the
                    // thread when the time is up, and checkDeadlines sets EPOLLIN again.
                    it->second.listenerRestsUntil = std::chrono::steady_clock::now() + kAcceptRest;
                    epoll_event ev{};
                    ev.events = 0;
                    ev.data.u64 = id;
                    ::epoll_ctl(epfd_, EPOLL_CTL_MOD, listener->fd_, &ev);
                }
            }
            return;
        }
        auto channel = std::shared_ptr<Channel>(new Channel(fd, shared_from_this()));
        // The peer policy (when any) decides first; the accept callback
        // sees only the peers it accepted.
        listener->admit(std::move(channel));
        // A channel nobody started is closed as soon as the last holder
        // lets go of it (its destructor closes the descriptor).
    }
}

// Runs on the dispatcher thread and takes effect once, though a read error, a queued close and a
// deadline may all lead here. The descriptor itself stays open until the Channel is destroyed, so
// a sender still using it cannot hit a reused number.
void DispatcherCore::finishChannel(const std::shared_ptr<Channel>& channel, int reason)
{
    if (channel->finished_) return;
    channel->finished_ = true;
    channel->closing_.store(true);
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, channel->fd_, nullptr);
    // Wakes a writer blocked on this socket and tells the peer.
    ::shutdown(channel->fd_, SHUT_RDWR);
    {
        std::lock_guard lock(mutex);
        registrations.erase(channel->registeredId_.load());
    }
    channel->frameStarted_.reset();
    // Moving the handlers out frees what they captured once this returns; a callback that holds
    // its own channel would otherwise keep it alive for good.
    Channel::Handlers handlers = std::move(channel->handlers_);
    channel->handlers_ = {};
    handlers.frame = nullptr;
    if (handlers.closed) callSafely("closed", [&] { handlers.closed(reason); });
}

void DispatcherCore::finishListener(const std::shared_ptr<Listener>& listener)
{
    // The listener's mutex is taken before the core's. Code that needs both has to keep this
    // order, or two threads could block each other.
    std::lock_guard guard(listener->mutex_);
    if (listener->fd_ >= 0) {
        ::epoll_ctl(epfd_, EPOLL_CTL_DEL, listener->fd_, nullptr);
        ::close(listener->fd_);
        listener->fd_ = -1;
    }
    listener->closed_.store(true);
    listener->removeOwnedFile();
    listener->onAccept_ = nullptr;
    std::lock_guard lock(mutex);
    registrations.erase(listener->id_);
}

void DispatcherCore::processCloseRequests()
{
    std::vector<std::uint64_t> ids;
    {
        std::lock_guard lock(mutex);
        // Closes requested by the callbacks below land in the emptied queue and are handled in a
        // later pass or by closeEverything.
        ids.swap(closeRequests_);
    }
    for (const auto id : ids) {
        Registration reg;
        {
            std::lock_guard lock(mutex);
            auto it = registrations.find(id);
            if (it == registrations.end()) continue;
            reg = it->second;
        }
        if (reg.channel) finishChannel(reg.channel, reg.channel->closeReason_.load());
        if (reg.listener) finishListener(reg.listener);
    }
}

void DispatcherCore::checkDeadlines()
{
    const auto timeout = frameTimeout();
    const auto now = clock->now();
    const auto steadyNow = std::chrono::steady_clock::now();
    // Only gathered under the lock: finishChannel takes the same mutex and erases from the map
    // being walked here.
    std::vector<std::shared_ptr<Channel>> stalled;
    {
        std::lock_guard lock(mutex);
        for (auto& [id, reg] : registrations) {
            if (reg.channel && reg.channel->frameStarted_ &&
                ns::addSaturating(*reg.channel->frameStarted_, timeout) <= now)
                stalled.push_back(reg.channel);
            if (reg.listener && reg.listenerRestsUntil && *reg.listenerRestsUntil <= steadyNow) {
                reg.listenerRestsUntil.reset();
                epoll_event ev{};
                ev.events = EPOLLIN;
                ev.data.u64 = id;
                ::epoll_ctl(epfd_, EPOLL_CTL_MOD, reg.listener->fd_, &ev);
            }
        }
    }
    for (auto& channel : stalled) finishChannel(channel, ETIMEDOUT);
}

void DispatcherCore::closeEverything()
{
    std::map<std::uint64_t, Registration> all;
    {
        std::lock_guard lock(mutex);
        // A copy, because the finish calls erase from registrations and lock the mutex themselves.
        all = registrations;
    }
    for (auto& [id, reg] : all) {
        if (reg.channel) finishChannel(reg.channel, ESHUTDOWN);
        if (reg.listener) finishListener(reg.listener);
    }
}

} // namespace detail

// --- Dispatcher -----------------------------------------------------------

Dispatcher::Dispatcher(std::shared_ptr<detail::DispatcherCore> core) : core_(std::move(core)) {}

std::shared_ptr<Dispatcher> Dispatcher::create(std::shared_ptr<ns::Clock> clock)
{
    auto core = std::make_shared<detail::DispatcherCore>(std::move(clock));
    if (!core->start()) {
        // start() returns false only before the thread exists, so there is nothing to join here.
        core->stop();
        return nullptr;
    }
    return std::shared_ptr<Dispatcher>(new Dispatcher(std::move(core)));
}

std::shared_ptr<Dispatcher> Dispatcher::shared()
{
    // Never destroyed: peers may be served until the process ends.
    static auto* instance = new std::shared_ptr<Dispatcher>(create());
    // A failed creation is kept as well: every later call returns null, and a channel adopted
    // without a dispatcher then closes as soon as it is started.
    return *instance;
}

// Channels still registered are closed with ESHUTDOWN. Called from another thread, this waits
// until their callbacks are done.
Dispatcher::~Dispatcher() { core_->stop(); }

void Dispatcher::setFrameTimeout(ns::Clock::duration timeout)
{
    core_->frameTimeoutNs.store(timeout.count());
    // The thread may be asleep on a wait worked out from the old timeout; waking it makes it count
    // again.
    core_->wake();
}

ns::Clock::duration Dispatcher::frameTimeout() const { return core_->frameTimeout(); }

void Dispatcher::setMaxFrameLength(std::uint32_t length)
{
    // A length of 0 becomes 1. Channels copy the limit into their decoder when constructed, so a
    // change affects only those made later.
    core_->maxFrameLength.store(std::clamp<std::uint32_t>(length, 1, kMaxFrameLength));
}

std::uint32_t Dispatcher::maxFrameLength() const { return core_->maxFrameLength.load(); }

std::size_t Dispatcher::registrationCount() const
{
    std::lock_guard lock(core_->mutex);
    return core_->registrations.size();
}

// --- Channel --------------------------------------------------------------

Channel::Channel(int fd, std::shared_ptr<detail::DispatcherCore> core)
    : fd_(fd), core_(std::move(core)), decoder_(core_ ? core_->maxFrameLength.load() : kMaxFrameLength)
{
    peer_ = peerCredentialsOfSocket(fd_);
}

Channel::~Channel()
{
    // The registration holds a reference, so the descriptor is not closed while the channel is
    // still in the core's map.
    if (fd_ >= 0) ::close(fd_);
}

// The channel owns the descriptor from here on and closes it when destroyed. A null dispatcher
// means the shared one.
std::shared_ptr<Channel> Channel::adopt(int fd, std::shared_ptr<Dispatcher> dispatcher)
{
    if (fd < 0) return nullptr;
    if (!dispatcher) dispatcher = Dispatcher::shared();
    // serviceChannel reads until EAGAIN; on a blocking descriptor that last read would hold up
    // every peer of the dispatcher.
    setNonBlockingCloexec(fd);
    return std::shared_ptr<Channel>(new Channel(fd, dispatcher ? dispatcher->core_ : nullptr));
}

std::shared_ptr<Channel> Channel::connect(const std::string& path, ns::Error* error,
                                          std::shared_ptr<Dispatcher> dispatcher)
{
    const int fd = connectToSocket(path, error);
    if (fd < 0) return nullptr;
    return adopt(fd, std::move(dispatcher));
}

void Channel::start(Handlers handlers)
{
    if (started_.exchange(true)) return;
    // Set before registering, as the thread may deliver a frame before addChannel has returned.
    handlers_ = std::move(handlers);
    if (!core_ || !core_->addChannel(shared_from_this())) {
        // No dispatcher to read for us: the channel is over at once.
        closing_.store(true);
        finished_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        // In this case the callback runs on the caller's thread, inside start().
        auto closed = std::move(handlers_.closed);
        handlers_ = {};
        if (closed) callSafely("closed", [&] { closed(ESHUTDOWN); });
    }
}

void Channel::closeWithReason(int reason)
{
    if (closing_.load()) return;
    // Only the first reason is kept: after a send failed with ETIMEDOUT, a later close() does not
    // replace it with ECANCELED. It is stored before closing_, so whoever sees the flag set by
    // this method also finds the reason.
    int expected = 0;
    closeReason_.compare_exchange_strong(expected, reason);
    if (closing_.exchange(true)) return;
    ::shutdown(fd_, SHUT_RDWR);
    if (core_) core_->requestClose(registeredId_.load());
}

void Channel::close() { closeWithReason(ECANCELED); }

void Channel::setReadingPaused(bool paused)
{
    // Pausing needs no wake-up, since deliverFrames reads the flag before the next frame. Only the
    // change from paused to running needs the thread, to deliver what was held back and watch the
    // socket again.
    if (readPaused_.exchange(paused) == paused || paused) return;
    if (core_) core_->requestResume(registeredId_.load());
}

bool Channel::sendFrame(std::string_view payload, std::chrono::milliseconds timeout, ns::Error* error)
{
    if (payload.size() > kMaxFrameLength) return ns::fail(error, ns::Error::posix(EMSGSIZE));
    // Held for the whole frame, so frames of several senders do not mix on the wire. The deadline
    // is worked out after the lock is taken, so waiting for another sender does not count against
    // the timeout.
    std::lock_guard lock(writeMutex_);
    if (closing_.load()) return ns::fail(error, ns::Error::posix(EPIPE));
    std::size_t sent = 0;
    const int err = writeFrameBytes(fd_, payload, std::chrono::steady_clock::now() + timeout, &sent);
    if (err == 0) return true;
    // Part of a frame on the wire would put every later frame out of step:
    // such a channel cannot be used any more.
    if (sent > 0) closeWithReason(err);
    return ns::fail(error, ns::Error::posix(err));
}

bool Channel::sendMessage(const ns::Dict& message, std::chrono::milliseconds timeout, ns::Error* error)
{
    auto payload = encodePayload(message);
    if (!payload) return ns::fail(error, ns::Error::posix(EINVAL));
    const bool sent = sendFrame(payload->view(), timeout, error);
    // A message may carry a secret (the passphrase of a volume to unlock):
    // its encoded bytes do not outlive the send.
    payload->wipe();
    return sent;
}

// --- blocking helpers -------------------------------------------------------

int connectToSocket(const std::string& path, ns::Error* error)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The >= keeps one byte for the closing zero, which the zero-initialised address supplies. An
    // empty path gets the same error as one too long.
    if (path.empty() || path.size() >= sizeof address.sun_path) {
        ns::fail(error, ns::Error::posix(ENAMETOOLONG, {{ns::NSFilePathErrorKey, path}}));
        return -1;
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ns::fail(error, ns::Error::fromErrno());
        return -1;
    }
    // A listener whose backlog is full makes connect wait; the send time-out
    // bounds that wait.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ns::fail(error, ns::Error::fromErrno({{ns::NSFilePathErrorKey, path}}));
        ::close(fd);
        return -1;
    }
    // Zero means no limit; the 5 seconds were meant for connect alone and must not cut short later
    // writes by the caller.
    timeval none{0, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
    return fd;
}

// Unlike sendFrame, this leaves the descriptor open after a partial write, and the error does not
// tell how much went out. After a failure the caller has to treat the stream as out of step.
bool writeFrame(int fd, std::string_view payload, std::chrono::milliseconds timeout, ns::Error* error)
{
    if (payload.size() > kMaxFrameLength) return ns::fail(error, ns::Error::posix(EMSGSIZE));
    std::size_t sent = 0;
    const int err = writeFrameBytes(fd, payload, std::chrono::steady_clock::now() + timeout, &sent);
    return err == 0 || ns::fail(error, ns::Error::posix(err));
}

namespace {

// Reads exactly length bytes by the deadline; 0 on success, else an errno
// (ECONNRESET for an end of stream in the middle).
int readExactly(int fd, std::uint8_t* out, std::size_t length, std::chrono::steady_clock::time_point deadline)
{
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, out + got, length - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // This also covers a stream that ends before the first byte, so a peer that closed between
        // two frames is reported as ECONNRESET too.
        if (n == 0) return ECONNRESET;
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return errno;
        // Bytes already waiting are taken before the deadline is looked at, so a zero timeout
        // still reads what has arrived.
        const int ms = millisecondsUntil(deadline);
        if (ms == 0) return ETIMEDOUT;
        pollfd p{fd, POLLIN, 0};
        ::poll(&p, 1, ms);
    }
    return 0;
}

} // namespace

std::optional<ns::Data> readFrame(int fd, std::chrono::milliseconds timeout, ns::Error* error)
{
    // One deadline covers header and payload: with a timeout of 500 ms and a header complete after
    // 400, the payload has 100 left.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::uint8_t header[kFrameHeaderLength];
    if (int err = readExactly(fd, header, sizeof header, deadline)) {
        ns::fail(error, ns::Error::posix(err));
        return std::nullopt;
    }
    const std::uint32_t length = decodeFrameHeader(header);
    // Checked before the vector is made, so a header cannot ask for more memory than the largest
    // frame. A length of 0 passes and yields empty data without another read.
    if (length > kMaxFrameLength) {
        ns::fail(error, ns::Error::posix(EMSGSIZE));
        return std::nullopt;
    }
    std::vector<std::uint8_t> payload(length);
    if (int err = readExactly(fd, payload.data(), length, deadline)) {
        ns::fail(error, ns::Error::posix(err));
        return std::nullopt;
    }
    return ns::Data(std::move(payload));
}

} // namespace ipc
