// The process of the signal-blocking tests: a program of its own, so that
// it starts with the threads and the signal mask a program has.
//
//   velmora_signal_probe held COUNT
//       Blocks the observed signals first thing, then starts other threads
//       (the trace writer, queue workers), then observes SIGUSR1 and sends
//       itself COUNT SIGUSR1, each one awaited on the main run loop before
//       the next. Prints "seen COUNT" and exits 0; exits 3 when a signal
//       was not seen within 10 seconds.
//   velmora_signal_probe late COUNT
//       The same without blocking first: the threads start with the signals
//       unblocked.
//   velmora_signal_probe unobserved [LOG]
//       Blocks the observed signals first, starts the threads, observes
//       nothing and sends itself SIGTERM once the base's run loop runs: the
//       process must end by SIGTERM. Exits 4 should run() ever return. With
//       LOG, a trace log there holds the record "the last record before
//       SIGTERM" when the signal is sent.
//
// The mask the probe inherited is cleared first, so each run starts as a
// program does.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>

#include "appframework/application.h"
#include "base/async_queue.h"
#include "platform/foundation/run_loop.h"
#include "trace/global.h"
#include "trace/logger.h"
#include "trace/writer.h"

namespace {

// Starts the trace writer and a worker of the default queue, and keeps a
// worker of the low queue busy until the process ends.
void startThreads()
{
    KT::trace::writer::instance();
    std::packaged_task<void()> ran([] {});
    auto done = ran.get_future();
    KT::async::default_queue().async(std::move(ran));
    done.wait();
    static std::promise<void> never;
    static std::shared_future<void> forever = never.get_future().share();
    std::packaged_task<void()> busy([] { forever.wait(); });
    KT::async::low_queue().async(std::move(busy));
}

class ProbeApp : public KTApplication {
public:
    ProbeApp() = default;

protected:
    void applicationDidFinishLaunching(const ns::Notification* notification) override
    {
        KTApplication::applicationDidFinishLaunching(notification);
        if (auto log = KT::trace::global_logger())
            log->write(KT::trace::subsystems::app, 0, 3, "the last record before SIGTERM");
        ::kill(::getpid(), SIGTERM);
    }
};

int observe(int count)
{
    auto app = KTApplication::create<ProbeApp>();
    int seen = 0;
    app->addObserver(&seen, "usr1:", [&seen](int) { ++seen; }, SIGUSR1);
    auto loop = ns::RunLoop::main();
    for (int i = 0; i < count; ++i) {
        ::kill(::getpid(), SIGUSR1);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (seen <= i) {
            if (std::chrono::steady_clock::now() >= giveUp) {
                std::printf("signal %d not seen\n", i);
                return 3;
            }
            loop->runOnce(std::chrono::milliseconds(100));
        }
    }
    std::printf("seen %d\n", seen);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    const std::string mode = argc > 1 ? argv[1] : "";
    const int count = argc > 2 ? std::atoi(argv[2]) : 0;
    if (mode == "held" || mode == "unobserved") KTApplication::blockObservedSignals();
    startThreads();
    if (mode == "held" || mode == "late") return observe(count);
    if (mode == "unobserved") {
        // A large buffer and a long idle period: nothing reaches the file
        // before the end but what the end writes.
        if (argc > 2) KT::trace::set_global_logger(KT::trace::open_logger(argv[2], 1 << 20, 5));
        auto app = KTApplication::create<ProbeApp>();
        app->run();
        return 4;
    }
    return 2;
}
