// KTApplication: the program object of the suite's programs (the two GUI
// applications through KTGUIApplication, the daemon and the privileged
// helper). It owns what every program needs before it does its own work:
// the command line and its options, the support folders (with a check of
// their owner and mode), a few machine facts, the rescue-boot test
// `minimalSystem`, an optional text log file, observers of POSIX signals
// delivered on the main run loop, and a run loop with an orderly end for the
// programs without a user interface.
//
//   int main(int argc, char** argv)
//   {
//       KTApplication::blockObservedSignals(); // before any thread starts
//       KTApplication::setArguments({argv, argv + argc});
//       auto app = KTApplication::create<MyDaemon>();
//       app->addObserver(app.get(), "hangup", [](int) { reload(); }, SIGHUP);
//       return app->main(argc, argv); // run() until terminate()
//   }
//
// Make every application object with KTApplication::create<T>(...): the
// newest one becomes the shared application object that the rest of the
// suite asks for support paths and such.
//
// Options are a std::map<std::string, std::string> (name -> value), made by
// parseOptions from the arguments after the program's name:
//   -name value   -name=value   --name value   -name = value   -flag (value "flag")
// "--" or the first argument that does not begin with "-" (and holds no
// "=") ends the options.
//
// Signals: observers are called on the main thread, from the main run loop
// (ns::RunLoop::main()), through a signalfd. A signal is read from the
// signalfd only while it is blocked in EVERY thread of the process; a thread
// that leaves it unblocked gets the signal's default action (for SIGHUP and
// SIGUSR1: the end of the process). A thread's mask cannot be changed from
// another thread, and threads inherit the mask of the thread that starts
// them; so the signals are blocked once, first thing in main, before any
// thread starts (the trace writer, queue workers): blockObservedSignals()
// blocks the set the suite's programs observe (observedSignals()), and
// KTApplicationMain calls it. A program that observes another signal blocks
// it likewise with blockSignals, first thing in main; addObserver blocks
// the signal in the calling thread too, which is enough only while no other
// thread runs. A signal of the held set that has no observer when it
// arrives takes its default action all the same: the base reads it and
// raises it again, unblocked, on the main thread (from the run loop of
// run(), the GUI entry, or once any signal is observed).
//
// Threads: the lifecycle, the signal table and the run loop belong to the
// main thread; terminate() may be called from anywhere (it moves itself to
// the main queue). disableSignals/enableSignals are safe from any thread.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"

struct ktlog_handle;

namespace ns {
class Notification;
}
namespace KT::async {
class queue;
}

// Posted on ns::NotificationCenter::defaultCenter() with no object.
inline constexpr char NSApplicationWillFinishLaunchingNotification[] = "NSApplicationWillFinishLaunchingNotification";
inline constexpr char NSApplicationDidFinishLaunchingNotification[] = "NSApplicationDidFinishLaunchingNotification";
inline constexpr char NSApplicationWillTerminateNotification[] = "NSApplicationWillTerminateNotification";

// Calls a handler with the signal number on a queue of its choice. Made by
// KTApplication::addObserverForSignal; the application's signal table keeps
// it alive until it is removed.
class KTSignalProxy : public std::enable_shared_from_this<KTSignalProxy> {
public:
    using Handler = std::function<void(int signal)>;

    // The handler runs on *queue, or on the main queue when queue is null.
    // The proxy does not own the queue (a handle of KT::async::queue that
    // goes away ends its queue for every handle): the caller keeps the queue
    // alive while the proxy is registered.
    static std::shared_ptr<KTSignalProxy> create(Handler handler, KT::async::queue* queue = nullptr);

    ~KTSignalProxy();
    KTSignalProxy(const KTSignalProxy&) = delete;
    KTSignalProxy& operator=(const KTSignalProxy&) = delete;

    // Hands one call of the handler with `signal` to the proxy's queue and
    // returns at once.
    void signalHandler(int signal);

    // The selector name the proxies are registered under.
    static constexpr const char* selectorName = "signalHandler:";

private:
    KTSignalProxy(Handler handler, KT::async::queue* queue);

    Handler block_;
    KT::async::queue* q_;
};

class KTApplication : public std::enable_shared_from_this<KTApplication> {
public:
    using Options = std::map<std::string, std::string>;
    using SignalCallback = std::function<void(int signal)>;

    // Makes an application object and makes it the shared application
    // object. T is KTApplication or a subclass whose constructor is public
    // or befriends KTApplication.
    template <class T = KTApplication, class... Args>
    static std::shared_ptr<T> create(Args&&... args)
    {
        std::shared_ptr<T> app(new T(std::forward<Args>(args)...));
        setSharedApplication(app);
        return app;
    }

    virtual ~KTApplication();
    KTApplication(const KTApplication&) = delete;
    KTApplication& operator=(const KTApplication&) = delete;

    // The most recently made application object; null before the first.
    static std::shared_ptr<KTApplication> sharedApplication();
    // Installs the crash handler (base/crash_handler.h): a report of a fatal
    // signal goes to the user's crash folder (root's to the machine's),
    // named after this program, with the build's version and number.
    // KTApplicationMain calls it; false (logged) when the folder cannot be
    // made.
    static bool installCrashReporting();

    // Makes app the shared application object (create does this).
    static void setSharedApplication(std::shared_ptr<KTApplication> app);

    // --- lifecycle ------------------------------------------------------------

    // The base sends run() and returns 0. argc/argv are not looked at here:
    // the arguments are those given to setArguments.
    virtual int main(int argc, char** argv);
    // parseOptions(); applicationWillFinishLaunching; post
    // NSApplicationWillFinishLaunchingNotification;
    // applicationDidFinishLaunching; post
    // NSApplicationDidFinishLaunchingNotification; then
    // waitInEventLoopFor(5.0) until terminate() has been called.
    virtual void run();
    // Runs the current thread's run loop until `seconds` have passed on its
    // clock. Returns early once terminate() has run (only seen when
    // exitProcess returns, as in tests).
    virtual void waitInEventLoopFor(double seconds);
    // On the main thread: the first call posts
    // NSApplicationWillTerminateNotification, sends applicationWillTerminate
    // and calls exitProcess(0); later calls do nothing. On another thread:
    // the call is posted onto the main queue.
    virtual void terminate();
    bool shouldExit() const { return shouldExit_.load(); }

    // The base does nothing in the two "will" methods; DidFinish sets
    // launchComplete. The notification is null when run() sends them.
    virtual void applicationWillFinishLaunching(const ns::Notification* notification = nullptr);
    virtual void applicationDidFinishLaunching(const ns::Notification* notification = nullptr);
    virtual void applicationWillTerminate(const ns::Notification* notification = nullptr);
    bool launchComplete() const { return launchComplete_.load(); }
    void setLaunchComplete(bool complete) { launchComplete_.store(complete); }

    // --- arguments and options ------------------------------------------------

    // The process's argument vector (argv[0] first), as set; copies.
    static void setArguments(std::vector<std::string> arguments);
    static std::vector<std::string> arguments();
    static Options options();
    // Parses arguments() and stores the result as options().
    void parseOptions();
    // The options of an argument vector (index 0, the program, is skipped).
    static Options parseOptions(const std::vector<std::string>& arguments);
    // Unused by the suite; none in the base.
    virtual std::optional<std::vector<std::string>> validOptions() const { return std::nullopt; }

    // --- support folders ------------------------------------------------------

    // The folder name inside the support folders; "Velmora" while unset.
    std::string applicationSupportLeaf() const;
    void setApplicationSupportLeaf(std::optional<std::string> leaf);
    // <user data folder>/<leaf> ($XDG_DATA_HOME, default ~/.local/share) or,
    // with shared, <shared support folder>/<leaf> (/opt/kestrune by build
    // setting). A missing leaf is the main bundle's CFBundleName, "Velmora"
    // without one. The folder is created when missing (failures are not
    // reported here), its owner and mode are checked (problems are logged),
    // and the path is returned in every case; empty when the base folder is
    // not known at all.
    std::string applicationSupportPathWithLeaf(const std::optional<std::string>& leaf, bool shared) const;
    // The two paths with the current leaf, each worked out on the first call
    // and kept for the life of the process.
    std::string applicationSupportPath() const;
    std::string sharedApplicationSupportPath() const;

    // --- machine facts ----------------------------------------------------------

    // When the first application object was made.
    static ns::Date applicationLaunchDate();
    // Minutes of idleness before the machine sleeps. Linux keeps no such
    // system-wide setting (logind's idle action is not a sleep timer and is
    // off by default): always 0, the answer for "never".
    static unsigned machineSleepTimer();
    // Forwarded to KTSystemInformation::systemInformation().
    static std::uint64_t physicalMemory();
    static unsigned physicalCPUCount();
    static unsigned availableCPUCount();
    static unsigned activeCPUCount();
    static bool sixtyFourBitSystem();
    static std::optional<std::string> machineModelName();
    // True when the machine was booted for rescue or emergency work (the
    // kernel command line); read once and cached. An unreadable command line
    // counts as a normal boot, with a warning.
    static bool minimalSystem();
    // A new random UUID's upper-case text; nullopt when none can be made.
    static std::optional<std::string> universallyUniqueString();

    // --- text log --------------------------------------------------------------

    // Opens the text log file (name: the application's name + ".log"; folder:
    // "Logs" in applicationSupportPath()), makes it the log handle and logs
    // the machine line; with verboseLogKeysHeld() the threshold becomes 15.
    // Defined with the text log file (appframework/text_log_file.cpp).
    void createLogFile(const std::optional<std::string>& fileName = std::nullopt,
                       const std::optional<std::string>& directory = std::nullopt);
    // Takes ownership of handle; an earlier different handle is closed first
    // (its queued lines written). The same handle again changes nothing.
    void setLogHandle(ktlog_handle* handle);
    ktlog_handle* logHandle() const;

    // With a log handle, the formatted message goes to the log file at that
    // level; without one, to the process's text logger (KT::log), whatever
    // its text level; in a minimal system it is dropped. Subclasses that
    // route messages elsewhere override logWithLevelv.
    void logWithLevel(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    virtual void logWithLevelv(int level, const char* format, va_list arguments)
        __attribute__((format(printf, 3, 0)));
    // logWithLevel at level 3.
    void log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // --- signal observers ------------------------------------------------------

    // Blocks the signals in the calling thread (pthread_sigmask). Call it
    // first thing in main, before any thread starts, with every signal the
    // program will observe. False (errno set) when the mask is refused.
    static bool blockSignals(std::initializer_list<int> signals);
    // The signals the suite's programs observe: SIGHUP, SIGINT, SIGTERM,
    // SIGUSR1 and SIGUSR2.
    static const std::vector<int>& observedSignals();
    // Blocks observedSignals() in the calling thread and holds them for the
    // base: one that has no observer when it arrives still takes its
    // default action (see the top of this file). Call it first thing in
    // main, before any thread starts; KTApplicationMain does. False (errno
    // set) when the mask is refused.
    static bool blockObservedSignals();
    // Makes the signalfd and its source on the main run loop, so that the
    // held signals are read even while nothing is observed. run() and the
    // GUI entry call it; main thread only.
    static void watchHeldSignals();

    // Calls callback(signal) on the main thread when signal arrives, the
    // latest registration first. One entry per (observer, selector): adding
    // an equal entry again changes nothing. observer only identifies the
    // entry (it is never dereferenced); the caller removes its entries
    // before the observer goes away. A signal number of 0 or less is ignored.
    void addObserver(const void* observer, std::string_view selector, SignalCallback callback, int signal);
    // Removes observer's entries of signal (every signal when signal is -1),
    // only those with that selector when one is given. The signal stays
    // blocked and read.
    void removeObserver(const void* observer, const std::optional<std::string>& selector, int signal);
    // A new proxy running handler on queue (the main queue when null),
    // registered for signal.
    std::shared_ptr<KTSignalProxy> addObserverForSignal(int signal, KT::async::queue* queue,
                                                        KTSignalProxy::Handler handler);
    void addObserverForSignal(int signal, const std::shared_ptr<KTSignalProxy>& proxy);
    void removeObserverForSignal(int signal, const std::shared_ptr<KTSignalProxy>& proxy);

    // Counted: delivery is on while the count is at most 0. disableSignals
    // returns true when it turned delivery off; enableSignals true when it
    // turned it back on. Signals arriving meanwhile wait in the kernel (one
    // of each kind) and are delivered once delivery is on again.
    bool disableSignals();
    bool enableSignals();
    bool deliverSignals() const { return signalsDisabled_.load() <= 0; }
    void setDeliverSignals(bool deliver);

    // Reads every pending signal and calls its observers; the run loop calls
    // it when the signalfd becomes readable.
    void signalDidFire();

protected:
    // Records the launch date (first object only) and evaluates
    // minimalSystem.
    KTApplication();

    // The end of the process after terminate(); tests override it.
    virtual void exitProcess(int status);

    // Whether the keys that ask for a talkative text log (Control and Meta
    // together) are held down now: createLogFile then raises the new log's
    // threshold to 15 (debug lines). The base has no keyboard: false.
    virtual bool verboseLogKeysHeld() const { return false; }

private:
    std::optional<std::string> applicationSupportLeaf_;
    std::atomic<std::int64_t> signalsDisabled_{0};
    std::atomic<bool> shouldExit_{false};
    mutable std::mutex logMutex_; // a handle is not closed while a line is queued on it
    ktlog_handle* logHandle_ = nullptr;
    std::atomic<bool> launchComplete_{false};
};

// The entry of a program without a user interface (the daemon): blocks the
// observed signals (KTApplication::blockObservedSignals), stores the
// arguments byte for byte as the process's arguments, makes the application
// object with `make` and answers its main(argc, argv). EINVAL (22), with
// nothing done but the blocking, when `make` is empty or makes nothing.
// Programs with a user interface enter through the GUI library's
// KTApplicationMain(argc, argv), which finds its class by name.
int KTApplicationMain(const std::function<std::shared_ptr<KTApplication>()>& make, int argc, char** argv);

namespace KT::application_detail {

// minimalSystem's answer for a kernel command-line file, uncached. A file
// that cannot be read logs the warning and answers false.
bool read_minimal_system(const std::string& cmdline_path);
// Replaces the cached answer of minimalSystem (tests); nullopt forgets it,
// so that the next call reads /proc/cmdline again.
void set_minimal_system(std::optional<bool> value);

// The owner and mode checks of a support folder, logged as
// applicationSupportPathWithLeaf logs them, for a process whose effective
// user is effective_user. Per-user folder: owned by that user (not checked
// for root) with the owner's read, write and search bits. Shared folder:
// it and every folder above it owned by root and writable by nobody else
// (a sticky folder above it, such as /tmp, may be writable by all), the
// folder itself with the owner's three bits.
void check_support_folder(const std::string& path, bool shared, unsigned effective_user);

} // namespace KT::application_detail
