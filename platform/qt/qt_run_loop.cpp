// The Qt backend of ns::RunLoop (see qt_run_loop.h for how it rides on
// Qt's event loop).
#include "platform/qt/qt_run_loop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QMetaObject>
#include <QObject>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace ns {

namespace {

FdEvents fromPoll(short revents)
{
    FdEvents events = FdEvents::None;
    if (revents & (POLLIN | POLLPRI | POLLRDHUP)) events = events | FdEvents::Readable;
    if (revents & POLLOUT) events = events | FdEvents::Writable;
    if (revents & POLLHUP) events = events | FdEvents::Hangup;
    if (revents & POLLERR) events = events | FdEvents::Error;
    return events;
}

short toPoll(FdEvents events)
{
    short mask = 0;
    if (any(events & FdEvents::Readable)) mask |= POLLIN | POLLRDHUP;
    if (any(events & FdEvents::Writable)) mask |= POLLOUT;
    return mask;
}

// The checks epoll_ctl(ADD) makes: an open descriptor that can be polled.
void checkPollable(int fd)
{
    if (fcntl(fd, F_GETFD) < 0) throw std::system_error(EBADF, std::generic_category(), "ns::RunLoop::addSource");
    struct stat st{};
    if (fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
        // Always "ready": the epoll loop refuses these, and so does this one.
        throw std::system_error(EPERM, std::generic_category(), "ns::RunLoop::addSource");
    }
}

// What a callback raised while Qt itself (not one of our run functions)
// was delivering: the application object reports it and goes on.
void reportException(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ns::RunLoop: exception in a run-loop callback: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "ns::RunLoop: unknown exception in a run-loop callback\n");
    }
}

// The innermost stretch of Qt event processing on this thread, when it is
// the wait of a runOnce pass: the loop and the Qt loop level it waits at.
// Qt-driven work of that loop at that level is left to the pass (so that
// the pass order holds); a callback of ours, a modal dialog (a deeper Qt
// loop) or a timed wait (QtEventWaitScope) opens a stretch of its own.
struct PassWait {
    const void* loop = nullptr;
    int level = 0;
};
thread_local PassWait innermostWait;

struct PassWaitScope {
    PassWait saved;
    explicit PassWaitScope(PassWait now) : saved(std::exchange(innermostWait, now)) {}
    ~PassWaitScope() { innermostWait = saved; }
    PassWaitScope(const PassWaitScope&) = delete;
    PassWaitScope& operator=(const PassWaitScope&) = delete;
};

class QtRunLoop;

class QtSource final : public FdSource, public std::enable_shared_from_this<QtSource> {
public:
    QtSource(std::weak_ptr<QtRunLoop> loop, int fd, std::uint64_t id, RunLoop::FdCallback callback)
        : loop_(std::move(loop)), fd_(fd), id_(id),
          callback_(std::make_shared<const RunLoop::FdCallback>(std::move(callback)))
    {
    }

    int fd() const override { return fd_; }
    std::uint64_t id() const { return id_; }

    FdEvents events() const override
    {
        std::lock_guard lock(mutex_);
        return events_;
    }

    void setEvents(FdEvents events) override;
    void invalidate() override;

    bool isValid() const override
    {
        std::lock_guard lock(mutex_);
        return valid_;
    }

    // Loop thread: makes the notifiers match the asked events. False once the
    // source is invalid and its notifiers are gone (the loop forgets it).
    bool syncNotifiers(QObject* context);
    // Loop thread: a notifier fired; polls and calls back. True when the
    // callback ran.
    bool dispatch();
    // The loop ends: no callback any more, notifiers go with the loop's
    // context object.
    std::shared_ptr<const RunLoop::FdCallback> detach()
    {
        std::lock_guard lock(mutex_);
        valid_ = false;
        read_ = nullptr;
        write_ = nullptr;
        return std::move(callback_);
    }

    // Called with the loop's source mutex held.
    void setEventsLocked(FdEvents events, std::map<int, std::uint64_t>& enabledFds);
    void invalidateLocked(std::map<int, std::uint64_t>& enabledFds, std::shared_ptr<const RunLoop::FdCallback>& out);

private:
    static void retire(QSocketNotifier*& notifier)
    {
        if (!notifier) return;
        notifier->setEnabled(false);
        // Not deleted here: this may run inside the notifier's own signal.
        notifier->deleteLater();
        notifier = nullptr;
    }

    std::weak_ptr<QtRunLoop> loop_;
    const int fd_;
    const std::uint64_t id_;

    mutable std::mutex mutex_; // taken after the loop's source mutex, never before
    bool valid_ = true;
    bool closedSeen_ = false; // the descriptor was closed under the source: notifiers stay off
    FdEvents events_ = FdEvents::None;
    std::shared_ptr<const RunLoop::FdCallback> callback_;
    // Owned by the loop's thread; children of the loop's context object.
    QSocketNotifier* read_ = nullptr;
    QSocketNotifier* write_ = nullptr;
};

class QtRunLoop final : public RunLoop {
public:
    explicit QtRunLoop(std::shared_ptr<Clock> clock) : RunLoop(std::move(clock))
    {
        if (!QCoreApplication::instance()) throw std::logic_error("ns::createQtRunLoop: no QCoreApplication");
        if (!QThread::currentThread()->eventDispatcher()) {
            QEventLoop makesDispatcher; // a thread's dispatcher is made with its first event loop
        }
        context_ = new QObject;
        timer_ = new QTimer(context_);
        timer_->setSingleShot(true);
        timer_->setTimerType(Qt::PreciseTimer);
    }

    // After the shared_ptr exists: connections that hold a weak reference.
    void start()
    {
        std::weak_ptr<RunLoop> weak = weak_from_this();
        QObject::connect(timer_, &QTimer::timeout, context_, [weak] {
            if (auto loop = weak.lock()) static_cast<QtRunLoop&>(*loop).serveFromQt();
        });
        observeClock();
    }

    ~QtRunLoop() override
    {
        QObject* context;
        {
            std::lock_guard lock(contextMutex_);
            context = context_;
            context_ = nullptr;
        }
        std::map<std::uint64_t, std::shared_ptr<QtSource>> sources;
        {
            std::lock_guard lock(sourceMutex_);
            sources.swap(sources_);
            enabledFds_.clear();
        }
        std::vector<std::shared_ptr<const FdCallback>> callbacks;
        for (auto& [id, source] : sources) callbacks.push_back(source->detach());
        if (context) {
            if (context->thread() == QThread::currentThread()) delete context;
            else context->deleteLater();
        }
    }

    std::shared_ptr<FdSource> addSource(int fd, FdEvents events, FdCallback callback) override
    {
        if (fd < 0) throw std::system_error(EBADF, std::generic_category(), "ns::RunLoop::addSource");
        std::shared_ptr<QtSource> source;
        {
            std::lock_guard lock(sourceMutex_);
            source = std::make_shared<QtSource>(std::static_pointer_cast<QtRunLoop>(shared_from_this()), fd,
                                                nextSourceId_++, std::move(callback));
            source->setEventsLocked(events, enabledFds_); // raises before the source is kept
            sources_.emplace(source->id(), source);
        }
        sourcesChanged();
        return source;
    }

    using RunLoop::runOnce;

    // The passes of the epoll loop, with Qt's event processing as the wait:
    // posted blocks, then Qt events (waiting for them when no block ran;
    // descriptors are served there, and so is the rest of the program's
    // user interface), then the due timers.
    RunResult runOnce(Clock::time_point limit) override
    {
        auto keepAlive = shared_from_this(); // a callback may drop the last other reference
        if (!onLoopThread()) throw std::logic_error("ns::RunLoop: a Qt run loop runs on the thread that made it");
        RunningGuard guard(*this);
        struct WakeLater {
            QtRunLoop& loop;
            // Invocations swallowed by this pass may have stood for work that
            // Qt's own loop must pick up once the pass is over.
            ~WakeLater()
            {
                if (std::exchange(loop.skippedWake_, false)) loop.wake();
            }
        } wakeLater{*this};
        for (;;) {
            if (takeStopRequest()) return RunResult::Stopped;
            wakePending_.store(false);
            syncSources();
            bool handled = false;
            {
                Rearm rearm{*this};
                if (runPostedBlocks()) handled = true;
            }
            if (takeStopRequest()) return RunResult::Stopped;
            if (processQtEvents(handled ? clock()->now() : limit)) handled = true;
            {
                Rearm rearm{*this};
                fireDueTimers();
            }
            if (takeStopRequest()) return RunResult::Stopped;
            if (handled) return RunResult::HandledSource;
            if (clock()->now() >= limit) return RunResult::TimedOut;
        }
    }

    // Loop thread: a source's notifier fired.
    void sourceFired(const std::shared_ptr<QtSource>& source)
    {
        auto keepAlive = shared_from_this();
        PassWaitScope callback{PassWait{}};
        try {
            if (source->dispatch()) ++handled_;
        } catch (...) {
            failedInQt(std::current_exception());
        }
    }

    // Any thread: a source changed; its notifiers follow on the loop thread.
    void sourcesChanged()
    {
        if (onLoopThread()) {
            syncSources();
        } else {
            wake();
        }
    }

    std::mutex& sourceMutex() { return sourceMutex_; }
    std::map<int, std::uint64_t>& enabledFds() { return enabledFds_; }

    bool onLoopThread() const
    {
        std::lock_guard lock(contextMutex_);
        return context_ && context_->thread() == QThread::currentThread();
    }

protected:
    void wake() override
    {
        if (wakePending_.exchange(true)) return;
        std::lock_guard lock(contextMutex_);
        if (!context_) return;
        std::weak_ptr<RunLoop> weak = weak_from_this();
        QMetaObject::invokeMethod(
            context_,
            [weak] {
                if (auto loop = weak.lock()) static_cast<QtRunLoop&>(*loop).serveFromQt();
            },
            Qt::QueuedConnection);
    }

private:
    // Re-arms the Qt timer for the next fire date on the way out; blocks
    // left behind by a callback that raised get a later pass.
    struct Rearm {
        QtRunLoop& loop;
        ~Rearm()
        {
            loop.rearmTimer();
            if (std::uncaught_exceptions() > 0) loop.wake();
        }
    };

    // A pass driven by Qt's own loop (QApplication::exec, a modal dialog):
    // sources brought up to date, the blocks posted before it, the due
    // timers, the Qt timer set for the next one.
    void serveFromQt()
    {
        if (innermostWait.loop == this && innermostWait.level == QThread::currentThread()->loopLevel()) {
            // runOnce is waiting in processEvents right here and does this
            // work itself when the wait returns, keeping the pass order.
            wakePending_.store(false);
            skippedWake_ = true;
            return;
        }
        auto keepAlive = shared_from_this();
        PassWaitScope callbacks{PassWait{}};
        try {
            wakePending_.store(false); // a post from here on queues a new pass
            Rearm rearm{*this};
            syncSources();
            if (runPostedBlocks()) ++handled_;
            fireDueTimers();
        } catch (...) {
            failedInQt(std::current_exception());
        }
    }

    // An exception must not cross Qt's event delivery: inside one of our run
    // functions it is raised again there, otherwise it is reported.
    void failedInQt(std::exception_ptr error)
    {
        if (passDepth_ > 0 && !pendingError_) {
            pendingError_ = error;
        } else {
            reportException(error);
        }
    }

    void syncSources()
    {
        std::vector<std::shared_ptr<QtSource>> sources;
        {
            std::lock_guard lock(sourceMutex_);
            sources.reserve(sources_.size());
            for (const auto& [id, source] : sources_) sources.push_back(source);
        }
        QObject* context;
        {
            std::lock_guard lock(contextMutex_);
            context = context_;
        }
        if (!context) return;
        for (const auto& source : sources) {
            if (!source->syncNotifiers(context)) {
                std::lock_guard lock(sourceMutex_);
                sources_.erase(source->id());
            }
        }
    }

    void rearmTimer()
    {
        const Clock::time_point next = nextTimerDate();
        if (next == Clock::distantFuture() || clock()->isManual()) {
            timer_->stop();
            return;
        }
        const Clock::time_point now = clock()->now();
        long long ms = 0;
        if (next > now) ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
        timer_->start(static_cast<int>(std::min<long long>(ms, INT_MAX)));
    }

    // Lets Qt deliver what is ready, waiting for events until limit when
    // limit is later than now. True when a descriptor was served or a block
    // ran meanwhile.
    bool processQtEvents(Clock::time_point limit)
    {
        const std::uint64_t before = handled_;
        const Clock::time_point now = clock()->now();
        const bool wait = limit > now;
        QTimer limitTimer; // its expiry is an event: it ends the wait
        if (wait && limit != Clock::distantFuture() && !clock()->isManual()) {
            limitTimer.setSingleShot(true);
            limitTimer.setTimerType(Qt::PreciseTimer);
            const long long ms = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
            limitTimer.start(static_cast<int>(std::min<long long>(ms, INT_MAX)));
        }
        PassWaitScope pass{PassWait{this, QThread::currentThread()->loopLevel()}};
        ++passDepth_;
        struct Depth {
            int& depth;
            ~Depth() { --depth; }
        } depth{passDepth_};
        QCoreApplication::processEvents(wait ? QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents
                                             : QEventLoop::AllEvents);
        if (pendingError_) std::rethrow_exception(std::exchange(pendingError_, nullptr));
        return handled_ != before;
    }

    mutable std::mutex contextMutex_; // guards the context pointer against the destructor
    QObject* context_ = nullptr;      // lives on the loop's thread; parent of the timer and notifiers
    QTimer* timer_ = nullptr;
    std::atomic<bool> wakePending_{false};

    std::mutex sourceMutex_;
    std::map<std::uint64_t, std::shared_ptr<QtSource>> sources_;
    std::map<int, std::uint64_t> enabledFds_; // descriptor -> the enabled source that holds it
    std::uint64_t nextSourceId_ = 1;

    // Loop thread only.
    std::uint64_t handled_ = 0;    // Qt-driven passes that ran a block, callbacks that served a descriptor
    bool skippedWake_ = false;     // serveFromQt left its work to that runOnce
    int passDepth_ = 0;            // runOnce waits on the stack, nested ones included
    std::exception_ptr pendingError_;
};

void QtSource::setEventsLocked(FdEvents events, std::map<int, std::uint64_t>& enabledFds)
{
    events = events & (FdEvents::Readable | FdEvents::Writable);
    std::lock_guard lock(mutex_);
    if (!valid_) return;
    if (any(events) && !any(events_)) {
        checkPollable(fd_);
        auto [it, inserted] = enabledFds.emplace(fd_, id_);
        if (!inserted && it->second != id_) {
            throw std::system_error(EEXIST, std::generic_category(), "ns::RunLoop::addSource");
        }
        closedSeen_ = false;
    } else if (!any(events) && any(events_)) {
        auto it = enabledFds.find(fd_);
        if (it != enabledFds.end() && it->second == id_) enabledFds.erase(it);
    }
    events_ = events;
}

void QtSource::setEvents(FdEvents events)
{
    auto loop = loop_.lock();
    if (!loop) return;
    {
        std::lock_guard lock(loop->sourceMutex());
        setEventsLocked(events, loop->enabledFds());
    }
    loop->sourcesChanged();
}

void QtSource::invalidateLocked(std::map<int, std::uint64_t>& enabledFds,
                                std::shared_ptr<const RunLoop::FdCallback>& out)
{
    std::lock_guard lock(mutex_);
    if (!valid_) return;
    valid_ = false;
    auto it = enabledFds.find(fd_);
    if (it != enabledFds.end() && it->second == id_) enabledFds.erase(it);
    out = std::move(callback_);
}

void QtSource::invalidate()
{
    std::shared_ptr<const RunLoop::FdCallback> callback; // released after the locks
    auto loop = loop_.lock();
    if (!loop) {
        std::lock_guard lock(mutex_);
        valid_ = false;
        callback = std::move(callback_);
        return;
    }
    {
        std::lock_guard lock(loop->sourceMutex());
        invalidateLocked(loop->enabledFds(), callback);
    }
    loop->sourcesChanged();
}

bool QtSource::syncNotifiers(QObject* context)
{
    std::lock_guard lock(mutex_);
    if (!valid_) {
        retire(read_);
        retire(write_);
        return false;
    }
    const bool wantRead = !closedSeen_ && any(events_ & FdEvents::Readable);
    const bool wantWrite = !closedSeen_ && any(events_ & FdEvents::Writable);
    auto make = [&](QSocketNotifier::Type type) {
        auto* notifier = new QSocketNotifier(static_cast<qintptr>(fd_), type, context);
        std::weak_ptr<QtSource> weak = weak_from_this();
        std::weak_ptr<QtRunLoop> loop = loop_;
        QObject::connect(notifier, &QSocketNotifier::activated, context, [weak, loop] {
            auto source = weak.lock();
            auto owner = loop.lock();
            if (source && owner) owner->sourceFired(source);
        });
        return notifier;
    };
    if (wantRead && !read_) read_ = make(QSocketNotifier::Read);
    if (!wantRead) retire(read_);
    if (wantWrite && !write_) write_ = make(QSocketNotifier::Write);
    if (!wantWrite) retire(write_);
    return true;
}

bool QtSource::dispatch()
{
    std::shared_ptr<const RunLoop::FdCallback> callback;
    FdEvents asked;
    {
        std::lock_guard lock(mutex_);
        if (!valid_ || closedSeen_ || !any(events_)) return false;
        asked = events_;
        callback = callback_;
    }
    pollfd p{fd_, toPoll(asked), 0};
    int n;
    do {
        n = poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false; // the notifier saw what is gone again
    if (p.revents & POLLNVAL) {
        // Closed without invalidating the source first: the kernel drops such
        // a descriptor from an epoll set silently; here the notifiers go quiet.
        {
            std::lock_guard lock(mutex_);
            closedSeen_ = true;
            if (read_) read_->setEnabled(false);
            if (write_) write_->setEnabled(false);
        }
        return false;
    }
    const FdEvents ready = fromPoll(p.revents) & (asked | FdEvents::Hangup | FdEvents::Error);
    if (!any(ready) || !callback || !*callback) return false;
    {
        // invalidate() may have run on another thread since the look above.
        std::lock_guard lock(mutex_);
        if (!valid_) return false;
    }
    (*callback)(ready);
    return true;
}

} // namespace

struct QtEventWaitScope::Saved {
    PassWait wait;
};

QtEventWaitScope::QtEventWaitScope() : saved_(new Saved{std::exchange(innermostWait, PassWait{})}) {}

QtEventWaitScope::~QtEventWaitScope()
{
    innermostWait = saved_->wait;
    delete saved_;
}

std::shared_ptr<RunLoop> createQtRunLoop(std::shared_ptr<Clock> clock)
{
    auto loop = std::make_shared<QtRunLoop>(std::move(clock));
    loop->start();
    return loop;
}

bool installQtMainRunLoop()
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto* app = QCoreApplication::instance();
    if (!app || app->thread() != QThread::currentThread()) return false;
    if (RunLoop::installMain(createQtRunLoop())) return true;
    return isQtRunLoop(*RunLoop::main());
}

bool isQtRunLoop(const RunLoop& loop) { return dynamic_cast<const QtRunLoop*>(&loop) != nullptr; }

} // namespace ns
