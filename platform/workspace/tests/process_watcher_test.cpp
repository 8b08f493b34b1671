// workspace::process_watcher on real processes: a child's pidfd, a
// program's copies counted in /proc (and no scan at all while nobody
// watches a program), and a name leaving a bus of the test's own.
#include "platform/workspace/process_watcher.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "platform/dbus/bus.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

// Tries done every 5 ms and returns true as soon as it holds, or false once limit has passed. The
// condition is tried before the clock, so even a limit of zero gives it one try.
template <class Done>
bool waitFor(Done done, std::chrono::milliseconds limit = 5000ms)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

pid_t startProgram(const std::string& path, const char* argument)
{
    const pid_t pid = ::fork();
    // The child either becomes the program or leaves through _exit, which skips the exit handlers
    // and stdio buffers it copied from the test process; exit would run them a second time.
    if (pid == 0) {
        ::execl(path.c_str(), path.c_str(), argument, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    return pid;
}

// SIGKILL cannot be caught or ignored, so the wait does not hang. It also reaps the child, which
// would otherwise stay in /proc as a zombie.
void end(pid_t pid)
{
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(ProcessWatcher, AProcessEndIsHeardOnceThroughItsPidfdAndNotAfterItsWatchWent)
{
    workspace::process_watcher watcher(nullptr);
    const pid_t watched = startProgram("/bin/sleep", "30");
    const pid_t unwatched = startProgram("/bin/sleep", "30");
    // The test only sleeps and runs no event loop, so the callbacks count on another thread; hence
    // the atomics.
    std::atomic<int> ended{0}, dropped{0};
    auto watch = watcher.watch_pid(watched, [&] { ++ended; });
    auto gone = watcher.watch_pid(unwatched, [&] { ++dropped; });
    ASSERT_TRUE(watch);
    ASSERT_TRUE(gone);
    // Dropped while both processes still run, so its callback has no reason ever to be called.
    gone.reset();
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ended.load(), 0) << "heard before it ended";
    // The process whose watch went ends first, so a wrong call for it has at least as long to show
    // as the right one.
    end(unwatched);
    end(watched);
    EXPECT_TRUE(waitFor([&] { return ended.load() == 1; }));
    // waitFor returns at the first call; a repeated one would only show after a further pause.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(ended.load(), 1);
    EXPECT_EQ(dropped.load(), 0) << "a dropped watch was heard";
    EXPECT_FALSE(watcher.watch_pid(watched, [] {})) << "a reaped process cannot be watched";
}

TEST(ProcessWatcher, AProgramsLastCopyEndingIsHeardAndAnIdleWatcherNeverScans)
{
    velmora_test::ScratchDir dir("process-watcher");
    const std::string program = dir.file("vlwatchprobe");
    // A copy under a name of its own keeps other sleep processes on the machine out of the count.
    velmora_test::writeFile(program, velmora_test::readFile("/bin/sleep"), 0755);
    workspace::process_watcher watcher(nullptr);
    std::this_thread::sleep_for(1300ms);
    EXPECT_EQ(watcher.scans(), 0u) << "scanned /proc with no program watched";

    const pid_t first = startProgram(program, "30");
    const pid_t second = startProgram(program, "30");
    // fork returns before the child has become the program, so the copies are not found by name at
    // once. The watch must start with both running, or the first end could pass for the last.
    ASSERT_TRUE(waitFor([&] { return workspace::process_watcher::processes_named("vlwatchprobe").size() == 2; }));
    std::atomic<int> heard{0};
    auto watch = watcher.watch_program("vlwatchprobe", [&] { ++heard; });
    end(first);
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(heard.load(), 0) << "heard while a copy still runs";
    end(second);
    EXPECT_TRUE(waitFor([&] { return heard.load() == 1; }, 4000ms));
    EXPECT_GT(watcher.scans(), 0u);
    watch.reset();
    const std::size_t scans = watcher.scans();
    std::this_thread::sleep_for(1500ms);
    // A scan already under way when the watch is dropped may still be counted, hence the one
    // allowed.
    EXPECT_LE(watcher.scans(), scans + 1) << "went on scanning after the watch went";
}

TEST(ProcessWatcher, ANameLeavingTheBusIsHeard)
{
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::session);
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    // Watcher and owner use separate connections, so the name is given up by another client than
    // the one listening.
    auto watching = dbus::Connection::openAddress(bus.address());
    auto owner = dbus::Connection::openAddress(bus.address());
    ASSERT_TRUE(watching && owner);
    workspace::process_watcher watcher(watching);
    std::atomic<int> heard{0};
    auto watch = watcher.watch_bus_name("org.example.Watched", [&] { ++heard; });
    ASSERT_TRUE(watch);
    ASSERT_EQ(owner->requestName("org.example.Watched"), dbus::NameRequest::primaryOwner);
    // Taking a name changes its owner on the bus just as releasing it does; the pause lets a wrong
    // call for the arrival show.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(heard.load(), 0) << "the name's arrival is no departure";
    ASSERT_TRUE(owner->releaseName("org.example.Watched"));
    EXPECT_TRUE(waitFor([&] { return heard.load() == 1; }));
}

} // namespace
