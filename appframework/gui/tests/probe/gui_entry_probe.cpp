// A GUI program for the entry test: it starts through KTApplicationMain on
// the offscreen platform, runs work on the main run loop in several ways,
// shows an alert through an injected presenter, and terminates. Each step
// prints one line; the test reads them.
//
//   velmora_gui_entry_probe -answer 1001 [more arguments]
//   velmora_gui_entry_probe --without-class
//   velmora_gui_entry_probe -signals N
//       Once launched, starts a queue worker and the trace writer, observes
//       SIGUSR1 and sends itself N of them, each after the last was seen,
//       prints "signals seen N" and terminates.
#include <QByteArray>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include "appframework/gui/gui_application.h"
#include "base/async_queue.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/qt/alert.h"
#include "platform/qt/qt_run_loop.h"
#include "trace/writer.h"

namespace {

// Each line goes out in one fputs call and is flushed at once, because a piped stdout is otherwise
// buffered in blocks and the reader would see nothing until later.
void say(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Lets arguments with arbitrary bytes, line breaks included, fit on one output line. The loop
// variable is unsigned so that the shift gives 0 to 15 for high bytes too: 0xc3 becomes "c3".
std::string hex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string yesNo(bool b) { return b ? "yes" : "no"; }

// Stands in for the user. It opens no window and answers at once with the number it was built
// with.
class AnsweringPresenter : public ns::AlertPresenter {
public:
    explicit AnsweringPresenter(long answer) : answer_(answer) {}

    long runModal(const ns::Alert& alert) override
    {
        std::string buttons;
        // The separator goes before each title but the first, so "Erase" and "Cancel" become
        // "Erase|Cancel".
        for (const auto& title : alert.buttonTitles()) buttons += (buttons.empty() ? "" : "|") + title;
        say("alert shown: style " + std::to_string(static_cast<long>(alert.alertStyle())) + ", " +
            alert.messageText() + ", " + alert.informativeText() + ", buttons " + buttons);
        return answer_;
    }
    void beginSheet(const ns::Alert& alert, QWidget*, std::function<void(long)> completion) override
    {
        say("sheet shown: " + alert.messageText());
        // The completion runs before beginSheet returns, and it may be empty.
        if (completion) completion(answer_);
    }

private:
    long answer_;
};

// Runs one of two chains after launch. The usual one goes from a main queue block to a KT::async
// block, then to a timer, an alert and terminate; the other one counts signals. Each step starts
// the next, so the order of the printed lines is fixed.
class ProbeApplication : public KTGUIApplication {
public:
    void applicationWillFinishLaunching(const ns::Notification* notification) override
    {
        say("applicationWillFinishLaunching");
        KTGUIApplication::applicationWillFinishLaunching(notification);
    }

    void applicationDidFinishLaunching(const ns::Notification* notification) override
    {
        KTGUIApplication::applicationDidFinishLaunching(notification);
        say("applicationDidFinishLaunching");
        say("main run loop is Qt's: " + yesNo(ns::isQtRunLoop(*ns::RunLoop::main())));
        const auto options = KTApplication::options();
        for (const auto& [name, value] : options) say("option " + name + "=" + value);
        const auto arguments = KTApplication::arguments();
        // Starts at 1, so the first entry is not printed.
        for (std::size_t i = 1; i < arguments.size(); ++i) say("argument " + std::to_string(i) + ": " + hex(arguments[i]));
        // The signal round replaces the other chain entirely: the return keeps the presenter and
        // the main queue block from being set up.
        if (auto it = options.find("signals"); it != options.end()) {
            signalRound(std::stoi(it->second));
            return;
        }
        long answer = ns::kAlertFirstButtonReturn;
        if (auto it = options.find("answer"); it != options.end()) answer = std::stol(it->second);
        // Installed before the block is queued, since the alert at the end of that chain depends
        // on it.
        ns::setAlertPresenter(std::make_shared<AnsweringPresenter>(answer));
        ns::mainQueue().async([this] { mainQueueBlock(); });
    }

    void applicationWillTerminate(const ns::Notification*) override
    {
        say("applicationWillTerminate");
        // Destroying a std::thread that is still joinable ends the process, so it is joined here.
        // The join can finish only if terminate() returns on that thread without waiting for this
        // handler.
        if (terminator_.joinable()) terminator_.join();
    }

private:
    void signalRound(int wanted)
    {
        KT::trace::writer::instance();
        // An empty task is queued and waited for, which proves that a queue worker has run before
        // the first signal is sent.
        std::packaged_task<void()> ran([] {});
        auto done = ran.get_future();
        KT::async::default_queue().async(std::move(ran));
        done.wait();
        // The observer has to be in place before the first signal, because SIGUSR1 ends a process
        // by default. Pending signals of one kind merge, so the next is sent only from here. With
        // N = 3 the first comes from below and two from this handler; N = 0 still sends and
        // reports one.
        addObserver(this, "usr1:", [this, wanted](int) {
            if (++signalsSeen_ < wanted) {
                ::kill(::getpid(), SIGUSR1);
                return;
            }
            say("signals seen " + std::to_string(signalsSeen_));
            terminator_ = std::thread([this] { terminate(); });
        }, SIGUSR1);
        ::kill(::getpid(), SIGUSR1);
    }

    void mainQueueBlock()
    {
        say("main queue block on the main thread: " + yesNo(ns::isMainThread()));
        std::packaged_task<void()> task([this] {
            say("KT::async main_queue block on the main thread: " + yesNo(ns::isMainThread()));
            // The timer is kept in a member so that the reference outlives this block.
            timer_ = ns::Timer::scheduled(*ns::RunLoop::main(), std::chrono::milliseconds(10), false,
                                          [this](ns::Timer&) { timerFired(); });
        });
        KT::async::main_queue().async(std::move(task));
    }

    void timerFired()
    {
        say("timer on the main run loop fired");
        // The injected presenter answers this, so the call returns without a window. The middle
        // button is left out by passing no title.
        const long response =
            alertWithMessage("Erase the disk?", std::string("All data will be lost."), std::string("Erase"),
                             std::nullopt, std::string("Cancel"));
        say("alert answered " + std::to_string(response));
        std::string types;
        for (const auto& type : documentIdentifiers()) types += " " + type.stringValue();
        say("document types:" + types);
        // terminate moves itself to the main thread.
        terminator_ = std::thread([this] { terminate(); });
    }

    std::shared_ptr<ns::Timer> timer_;
    // Set by either the signal round or the timer, never both in one run. Assigning to a thread
    // that is still joinable would end the process.
    std::thread terminator_;
    int signalsSeen_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    // Qt chooses its platform plugin when the application object is created, so this has to be set
    // before KTApplicationMain.
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen"));
    if (argc > 1 && std::string(argv[1]) == "--without-class") {
        KTUnregisterApplicationClass("KTGUIApplication");
    } else {
        // Registers the probe under the name that the other branch removes. Either has to happen
        // before KTApplicationMain.
        KTRegisterApplicationClass<ProbeApplication>("KTGUIApplication");
    }
    // The observers are added before the start, or the launch notifications would already have
    // passed.
    auto& center = ns::NotificationCenter::defaultCenter();
    for (const char* name : {NSApplicationWillFinishLaunchingNotification, NSApplicationDidFinishLaunchingNotification,
                             NSApplicationWillTerminateNotification}) {
        center.addObserver(name, nullptr, nullptr,
                           [](const ns::Notification& n) { say("notification " + n.name()); });
    }
    const int result = KTApplicationMain(argc, argv);
    say("KTApplicationMain returned " + std::to_string(result));
    return result;
}
