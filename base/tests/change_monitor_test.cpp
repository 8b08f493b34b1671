/*
 * Makes real file system changes and checks what the change monitor delivers, how it ends and
 * which arguments it refuses. Batches arrive on another thread, so callbacks store what they see
 * under a mutex and the tests wait on a condition variable with a deadline. The tree tests share a
 * helper that puts the watched root inside a temporary folder; they prepare the tree, start the
 * monitor, change something and wait. The registry tests block, throw from or end the monitor
 * inside the callback, then look at the registry, the state and the open inotify descriptors.
 * Callbacks refer to objects of the test, so a monitor has to end before those objects do.
 */
#include "base/change_monitor.h"

#include "platform/volumes/tests/volume_test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fs = kestrune::filesystem::v1;

namespace {

using kt_volumes_test::temp_folder;
using kt_volumes_test::write_file;

// Long enough for a loaded machine; a passing test never waits for it.
constexpr auto deadline = std::chrono::seconds(30);

// Everything a monitor delivered, in order.
class collector {
public:
    // The returned function keeps a plain pointer to this collector. The collector must stay in
    // place and outlive the monitor that was given the callback.
    fs::change_callback callback() {
        return [this](fs::change_batch&& batch) {
            std::lock_guard<std::mutex> lock(mutex_);
            ++batches_;
            for (auto& n : batch)
                seen_.push_back(std::move(n));
            changed_.notify_all();
        };
    }

    // Waits until a notification satisfies `match`; false at the deadline.
    bool wait_for(const std::function<bool(const fs::change_notification&)>& match) {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate scans from the first stored notification on each wake-up, so one that
        // arrived before this call also counts. `match` runs with mutex_ held: it must not call
        // back into the same collector, whose mutex is not recursive.
        return changed_.wait_for(lock, deadline, [&] {
            for (const auto& n : seen_)
                if (match(n))
                    return true;
            return false;
        });
    }

    // Returns a copy, so that the caller can walk it without the lock while more batches arrive.
    std::vector<fs::change_notification> seen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return seen_;
    }
    int batches() {
        std::lock_guard<std::mutex> lock(mutex_);
        return batches_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<fs::change_notification> seen_;
    int batches_ = 0;
};

// Gives one line per notification for failure messages. The flags print as eight hex digits, which
// with the terminator take 9 of the 16 bytes.
std::string describe(const std::vector<fs::change_notification>& seen) {
    std::string out;
    for (const auto& n : seen) {
        char flags[16];
        std::snprintf(flags, sizeof flags, "%08X", n.change_flags);
        out += "  " + n.item_path.native().bytes() + " -> " + n.new_path.native().bytes() + " flags " + flags +
               " kind " + std::to_string(n.item_kind) + "\n";
    }
    return out;
}

// The inotify instances the process holds, from the kernel's table of its
// descriptors.
int inotify_descriptors() {
    // Counts by link target, because an inotify descriptor has no path of its own. Returns -1 when
    // /proc cannot be opened, so a caller that compares two counts should first know that the
    // earlier one is not negative.
    int count = 0;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return -1;
    while (const dirent* e = ::readdir(dir)) {
        char target[256];
        const std::string link = std::string("/proc/self/fd/") + e->d_name;
        // readlink writes no terminator, so the string below is built from the returned length.
        // The entries \".\" and \"..\" are no links: readlink fails on them and the n > 0 test
        // skips them.
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == "anon_inode:inotify")
            ++count;
    }
    ::closedir(dir);
    return count;
}

// Opens in append mode, so an existing file keeps its content and is modified, not created anew.
// The ASSERT leaves just this helper; the calling test records the failure and runs on.
void append(const std::string& file, const std::string& text) {
    FILE* f = std::fopen(file.c_str(), "a");
    ASSERT_NE(f, nullptr) << file;
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

// The watched root is a subfolder of the temporary folder, which gives tests a place beside it on
// the same temporary tree to move items out to and in from. Members are destroyed in reverse
// order, so `dir` goes last.
struct monitored_tree {
    temp_folder dir;
    std::string root;
    collector seen;
    fs::change_registration registration;

    monitored_tree() : root(dir / "tree") { ::mkdir(root.c_str(), 0755); }
    // Ends the monitor while `seen` still exists, since the callback points into it. The error is
    // dropped on purpose of the cases where a test has already ended the monitor and this second
    // removal fails.
    ~monitored_tree() {
        std::error_code ec;
        fs::remove_change_registration(registration, ec);
    }
    std::string at(const std::string& rel) const { return root + "/" + rel; }
    // Separate from the constructor so that a test can fill the tree first. A failed ASSERT
    // returns from start() alone, not from the test that called it.
    void start() {
        std::error_code ec;
        registration = fs::start_platform_monitor(fs::path(root), {nullptr, 0, 62, 0}, seen.callback(), ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_FALSE(registration.empty());
    }
};

// ---------------------------------------------------------------------------
// What the monitor reports for changes of a real tree

struct change_case {
    // One row of the table below: `prepare` builds the tree, `act` makes the change, and the
    // remaining fields describe one notification that must turn up among those delivered.
    const char* name;
    std::function<void(monitored_tree&)> prepare;  // before the start
    std::function<void(monitored_tree&)> act;      // after it
    const char* item;                              // relative to the root
    const char* new_item;                          // "" when none is expected
    std::uint32_t flags;                           // all of them must be set
    std::int32_t kind;                             // -1: not checked
};

TEST(ChangeMonitor, ReportsChangesOfWatchedItems) {
    const change_case cases[] = {
        {"write", [](auto& t) { write_file(t.at("a.txt"), "a"); }, [](auto& t) { append(t.at("a.txt"), "more"); },
         "a.txt", "", fs::change_modified, fs::item_file},
        {"removal", [](auto& t) { write_file(t.at("a.txt"), "a"); }, [](auto& t) { ::unlink(t.at("a.txt").c_str()); },
         "a.txt", "", fs::change_removed, -1},
        {"rename", [](auto& t) { write_file(t.at("a.txt"), "a"); },
         [](auto& t) { ::rename(t.at("a.txt").c_str(), t.at("b.txt").c_str()); }, "a.txt", "b.txt",
         fs::change_renamed, fs::item_file},
        {"rename into a subfolder",
         [](auto& t) {
             write_file(t.at("a.txt"), "a");
             ::mkdir(t.at("sub").c_str(), 0755);
         },
         [](auto& t) { ::rename(t.at("a.txt").c_str(), t.at("sub/a.txt").c_str()); }, "a.txt", "sub/a.txt",
         fs::change_renamed, fs::item_file},
        {"creation in a subfolder", [](auto& t) { ::mkdir(t.at("sub").c_str(), 0755); },
         [](auto& t) { write_file(t.at("sub/c.txt"), "c"); }, "sub/c.txt", "", fs::change_created, fs::item_file},
        // The file may come before the new folder is watched: it is then
        // found when the watch is set, and reported as created all the same.
        {"folder made after the start",
         [](auto&) {},
         [](auto& t) {
             ::mkdir(t.at("new").c_str(), 0755);
             // Whichever way the monitor learns of the file, the expected row is the same, so the
             // test does not depend on who wins the race.
             write_file(t.at("new/d.txt"), "d");
         },
         "new/d.txt", "", fs::change_created, fs::item_file},
        {"deeper folders made after the start",
         [](auto&) {},
         [](auto& t) {
             ::mkdir(t.at("n1").c_str(), 0755);
             ::mkdir(t.at("n1/n2").c_str(), 0755);
             // Two new levels are made in quick succession, so the monitor has to descend into n1
             // and then n2 to find the file.
             write_file(t.at("n1/n2/e.txt"), "e");
         },
         "n1/n2/e.txt", "", fs::change_created, fs::item_file},
        {"renamed folder keeps being watched",
         [](auto& t) {
             ::mkdir(t.at("old").c_str(), 0755);
             write_file(t.at("old/x.txt"), "x");
         },
         [](auto& t) {
             ::rename(t.at("old").c_str(), t.at("renamed").c_str());
             // The append goes through the new name, and the expected path is renamed/x.txt. A
             // monitor that kept the old folder name for its watch would report old/x.txt and fail
             // this row.
             append(t.at("renamed/x.txt"), "more");
         },
         "renamed/x.txt", "", fs::change_modified, fs::item_file},
        {"moved out of the tree", [](auto& t) { write_file(t.at("a.txt"), "a"); },
         [](auto& t) { ::rename(t.at("a.txt").c_str(), (t.dir / "outside.txt").c_str()); }, "a.txt", "",
         fs::change_renamed, -1},
        {"moved into the tree", [](auto& t) { write_file(t.dir / "outside.txt", "o"); },
         [](auto& t) { ::rename((t.dir / "outside.txt").c_str(), t.at("in.txt").c_str()); }, "in.txt", "",
         fs::change_renamed, fs::item_file},
        {"attributes", [](auto& t) { write_file(t.at("a.txt"), "a"); },
         [](auto& t) { ::chmod(t.at("a.txt").c_str(), 0600); }, "a.txt", "", fs::change_attributes, fs::item_file},
        {"folder removal", [](auto& t) { ::mkdir(t.at("sub").c_str(), 0755); },
         [](auto& t) { ::rmdir(t.at("sub").c_str()); }, "sub", "", fs::change_removed, fs::item_directory},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh tree and monitor for each row, so that notifications of one case cannot satisfy
        // the next.
        monitored_tree t;
        ASSERT_FALSE(t.dir.path().empty());
        // Runs before the start, so the items are already part of the tree when watching begins
        // and the setup is not the change under test.
        c.prepare(t);
        t.start();
        c.act(t);
        const std::string item = t.at(c.item);
        // An empty new_item must stay an empty string: at(\"\") would give the root with a slash
        // after it. The row that moves a file out of the tree therefore expects no new path at
        // all.
        const std::string new_item = *c.new_item ? t.at(c.new_item) : std::string();
        const bool found = t.seen.wait_for([&](const fs::change_notification& n) {
            // Paths must match exactly, but flags are a subset test: extra bits are allowed. For
            // \"rename\" this needs root/a.txt as the item, root/b.txt as the new path and
            // change_renamed set, whatever else is set with it.
            return n.item_path.native().bytes() == item && n.new_path.native().bytes() == new_item &&
                   (n.change_flags & c.flags) == c.flags && (c.kind < 0 || n.item_kind == c.kind);
        });
        EXPECT_TRUE(found) << "delivered:\n" << describe(t.seen.seen());
        // Checks everything delivered up to this moment, not just the match: each notification
        // must lead back to the state of this registration and carry an id other than zero.
        for (const auto& n : t.seen.seen()) {
            EXPECT_EQ(fs::detail::monitor_state(n.source_monitor), t.registration.state);
            EXPECT_NE(n.event_id, 0u);
        }
    }
}

// The end of the watched root stops the monitor with one final notification.
TEST(ChangeMonitor, RootRemovedOrMovedEndsTheStream) {
    struct root_case {
        const char* name;
        const char* move_to;  // below the temporary folder; null: removed
        // False where the root leaves its parent folder: the notification then says that the root
        // was renamed, but its new path is expected to be empty.
        bool new_place_known;
        std::uint32_t flags;
    };
    const root_case cases[] = {
        {"removed", nullptr, false, fs::change_stopped | fs::change_rescan | fs::change_removed},
        {"renamed in its folder", "moved-tree", true, fs::change_stopped | fs::change_renamed},
        {"moved to another folder", "elsewhere/tree", false, fs::change_stopped | fs::change_renamed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Taken before the monitor starts, so the comparison at the end shows whether its inotify
        // instance was closed.
        const int before = inotify_descriptors();
        monitored_tree t;
        write_file(t.at("a.txt"), "a");
        t.start();
        // rename does not create missing folders, so the target's parent must exist first. It lies
        // outside the watched root.
        ASSERT_EQ(::mkdir((t.dir / "elsewhere").c_str(), 0755), 0);
        const std::string moved_to = c.move_to ? t.dir / c.move_to : std::string();
        if (c.move_to) {
            ASSERT_EQ(::rename(t.root.c_str(), moved_to.c_str()), 0);
        } else {
            // rmdir takes only an empty folder, so the file goes first. Its own notifications may
            // precede the final one, which is why the test below looks at the last element.
            ASSERT_EQ(::unlink(t.at("a.txt").c_str()), 0);
            ASSERT_EQ(::rmdir(t.root.c_str()), 0);
        }
        const std::string expected_new = c.new_place_known ? moved_to : std::string();
        const bool found = t.seen.wait_for([&](const fs::change_notification& n) {
            return (n.change_flags & fs::change_stopped) != 0;
        });
        ASSERT_TRUE(found) << describe(t.seen.seen());
        const auto seen = t.seen.seen();
        const auto& last = seen.back();
        // Compared for equality, unlike the table test above: a removed root must also carry
        // change_rescan, and a moved one must not.
        EXPECT_EQ(last.change_flags, c.flags);
        EXPECT_EQ(last.item_path.native().bytes(), t.root);
        EXPECT_EQ(last.new_path.native().bytes(), expected_new);
        EXPECT_EQ(last.item_kind, fs::item_directory);
        // The stream is gone although the registration is still held.
        EXPECT_NE(fs::detail::find_registration(t.registration.state, false), nullptr);
        // There is no wait before this count, so the descriptor has to be closed by the time the
        // final notification reaches the callback.
        EXPECT_EQ(inotify_descriptors(), before);
    }
}

// ---------------------------------------------------------------------------
// The registry and ending a registration

TEST(ChangeRegistry, EndingStopsTheStreamBeforeItReturns) {
    const int before = inotify_descriptors();
    ASSERT_GE(before, 0);
    monitored_tree t;
    t.start();
    // Exact count: starting opens one inotify instance, and it is already open when start()
    // returns.
    EXPECT_EQ(inotify_descriptors(), before + 1);
    EXPECT_NE(fs::detail::find_registration(t.registration.state, false), nullptr);

    // Starts with an error in it, so the check below proves that a successful removal clears the
    // code.
    std::error_code ec = std::make_error_code(std::errc::io_error);
    fs::remove_change_registration(t.registration, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(inotify_descriptors(), before);  // closed by the monitor thread before the call returned
    EXPECT_TRUE(t.registration.empty());       // the registry held the only reference
}

TEST(ChangeRegistry, SecondRemovalFindsNothing) {
    monitored_tree t;
    t.start();
    // Without this reference the state would die with the first removal, and the second would
    // report EINVAL for a dead registration instead of ENOENT for one that is not registered.
    const std::shared_ptr<void> hold = t.registration.owner.lock();  // keeps the state alive
    std::error_code ec;
    fs::remove_change_registration(t.registration, ec);
    EXPECT_FALSE(ec);
    fs::remove_change_registration(t.registration, ec);
    EXPECT_EQ(ec, std::error_code(ENOENT, std::system_category()));
    fs::detail::remove_platform_state(t.registration.state, ec);
    EXPECT_EQ(ec, std::error_code(ENOENT, std::system_category()));
}

TEST(ChangeRegistry, DeadOrEmptyRegistrationIsInvalidAndTouchesNothing) {
    monitored_tree t;
    t.start();
    auto gone = std::make_shared<int>(1);
    // The state pointer is that of the live monitor, but the owner has expired. Removal must judge
    // by the owner and refuse, even though the pointer would be found in the registry.
    fs::change_registration dead{t.registration.state, gone};
    gone.reset();
    const fs::change_registration cases[] = {
        dead,
        fs::change_registration{},
        fs::change_registration{nullptr, t.registration.owner},
    };
    for (const auto& r : cases) {
        std::error_code ec;
        fs::remove_change_registration(r, ec);
        EXPECT_EQ(ec, std::error_code(EINVAL, std::system_category()));
    }
    EXPECT_NE(fs::detail::find_registration(t.registration.state, false), nullptr);
    // Still watching.
    write_file(t.at("after.txt"), "x");
    EXPECT_TRUE(t.seen.wait_for([&](const auto& n) { return n.item_path.native().bytes() == t.at("after.txt"); }));
}

TEST(ChangeRegistry, StateOfAnotherKindIsABadCast) {
    struct other_state : fs::change_state {};
    other_state other;
    std::error_code ec;
    EXPECT_THROW(fs::detail::remove_platform_state(nullptr, ec), std::bad_cast);
    EXPECT_THROW(fs::detail::remove_platform_state(&other, ec), std::bad_cast);
    // A live owner gets the call past the EINVAL check for dead registrations, so that the wrong
    // type of state is what it trips over.
    auto owner = std::make_shared<int>(0);
    EXPECT_THROW(fs::remove_change_registration(fs::change_registration{&other, owner}, ec), std::bad_cast);
    // Looking up a foreign state is not an error: it gives null where removal throws.
    EXPECT_EQ(fs::detail::find_registration(&other, false), nullptr);
}

// A batch being delivered when the monitor is ended finishes before the end
// returns; batches still queued are dropped.
TEST(ChangeRegistry, EndingWaitsForTheBatchInDeliveryAndDropsTheRest) {
    temp_folder dir;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
    std::atomic<int> calls{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> ended_during_callback{false};
    std::error_code ec;
    auto registration = fs::start_platform_monitor(
        fs::path(dir.path()), {},
        [&](fs::change_batch&&) {
            ++calls;
            // The callback reports that it has entered and then stays blocked until the test sets
            // `released`. This holds one delivery open for as long as the test needs.
            std::unique_lock<std::mutex> lock(m);
            entered = true;
            cv.notify_all();
            cv.wait(lock, [&] { return released; });
            // Read after the release but still inside the callback. `ended` is set once the
            // removal has returned, so true here would mean that it returned too early.
            ended_during_callback = ended.load();
        },
        ec);
    ASSERT_FALSE(ec) << ec.message();
    write_file(dir / "one.txt", "1");
    {
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, deadline, [&] { return entered; }));
    }
    write_file(dir / "two.txt", "2");  // another batch, queued behind the blocked one

    std::error_code end_code = std::make_error_code(std::errc::io_error);
    // The removal blocks until the callback is done, and this thread is the one that releases the
    // callback. Ending the monitor here directly would deadlock.
    std::thread ender([&] {
        fs::remove_change_registration(registration, end_code);
        ended = true;
    });
    // Taken out of the registry first...
    const auto until = std::chrono::steady_clock::now() + deadline;
    // The deadline bounds the loop, so a removal that leaves the entry in place fails the check
    // below instead of hanging the test.
    while (fs::detail::find_registration(registration.state, false) && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    EXPECT_EQ(fs::detail::find_registration(registration.state, false), nullptr);
    // ...but the end cannot return while the callback still runs.
    EXPECT_FALSE(ended.load());
    {
        std::lock_guard<std::mutex> lock(m);
        released = true;
        cv.notify_all();
    }
    ender.join();
    EXPECT_FALSE(ended_during_callback.load());
    EXPECT_FALSE(end_code);
    // Lets outstanding deliveries finish before counting, so a second batch that was wrongly kept
    // would show up as calls == 2.
    fs::detail::wait_for_deliveries();
    EXPECT_EQ(calls.load(), 1);
}

TEST(ChangeRegistry, CallbackMayEndItsOwnMonitor) {
    temp_folder dir;
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    std::error_code inner = std::make_error_code(std::errc::io_error);
    // Declared ahead of the start because the callback uses it by reference. The file is written
    // after the assignment, so the callback finds the registration filled in.
    fs::change_registration registration;
    std::error_code ec;
    registration = fs::start_platform_monitor(
        fs::path(dir.path()), {},
        [&](fs::change_batch&&) {
            std::error_code e;
            // Runs inside the delivery that a removal normally waits for. It must return without
            // waiting for itself, or `done` is not set and the test runs into the deadline.
            fs::remove_change_registration(registration, e);
            std::lock_guard<std::mutex> lock(m);
            inner = e;
            done = true;
            cv.notify_all();
        },
        ec);
    ASSERT_FALSE(ec);
    write_file(dir / "x.txt", "x");
    std::unique_lock<std::mutex> lock(m);
    ASSERT_TRUE(cv.wait_for(lock, deadline, [&] { return done; }));
    lock.unlock();
    EXPECT_FALSE(inner);
    EXPECT_EQ(fs::detail::find_registration(registration.state, false), nullptr);
    fs::detail::wait_for_deliveries();  // the delivery that ended it lets go of the state
    EXPECT_TRUE(registration.empty());
}

TEST(ChangeRegistry, StartRefusesBadArgumentsAndRegistersNothing) {
    temp_folder dir;
    auto cb = [](fs::change_batch&&) {};
    struct start_case {
        const char* name;
        std::string root;
        fs::platform_monitor_settings settings;
        bool callback;
        int error;
    };
    // Each row spoils one argument of an otherwise accepted call, so the error can be put down to
    // that argument. Bad values give EINVAL; a root that does not exist gives ENOENT.
    const start_case cases[] = {
        {"empty root", "", {nullptr, 0, 62, 0}, true, EINVAL},
        {"negative latency", dir.path(), {nullptr, -1, 62, 0}, true, EINVAL},
        {"no event kinds", dir.path(), {nullptr, 0, 0, 0}, true, EINVAL},
        {"options", dir.path(), {nullptr, 0, 62, 1}, true, EINVAL},
        {"no callback", dir.path(), {nullptr, 0, 62, 0}, false, EINVAL},
        {"missing root", dir / "missing", {nullptr, 0, 62, 0}, true, ENOENT},
    };
    // Compared with the size after all rows: a refused start must leave no entry behind. The
    // difference matters, not the number, which may include other registrations.
    const std::size_t registered = fs::detail::run_loop_registry::instance().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        auto r = fs::start_platform_monitor(fs::path(c.root), c.settings,
                                            c.callback ? fs::change_callback(cb) : fs::change_callback(), ec);
        EXPECT_EQ(ec, std::error_code(c.error, std::system_category()));
        EXPECT_TRUE(r.empty());
    }
    EXPECT_EQ(fs::detail::run_loop_registry::instance().size(), registered);
}

// A throwing callback is reported and the monitor goes on.
TEST(ChangeRegistry, ExceptionOfACallbackIsReportedAndDeliveryGoesOn) {
    temp_folder dir;
    collector seen;
    auto record = seen.callback();
    std::atomic<bool> thrown{false};
    std::error_code ec;
    // Capturing starts before the monitor does, because the exception is reported on standard
    // output from the delivering thread.
    testing::internal::CaptureStdout();
    auto registration = fs::start_platform_monitor(
        fs::path(dir.path()), {},
        [&](fs::change_batch&& batch) {
            // exchange returns the old value, so the first call sees false and throws, and later
            // calls see true and record their batch.
            if (!thrown.exchange(true))
                throw std::runtime_error("callback failed");
            record(std::move(batch));
        },
        ec);
    ASSERT_FALSE(ec);
    write_file(dir / "first.txt", "1");
    const auto until = std::chrono::steady_clock::now() + deadline;
    // Waits for the throw before writing the second file. Otherwise both files could land in the
    // batch that is lost with the exception, and second.txt would not be recorded.
    while (!thrown && std::chrono::steady_clock::now() < until)
        std::this_thread::yield();
    write_file(dir / "second.txt", "2");
    const bool delivered =
        seen.wait_for([&](const auto& n) { return n.item_path.native().bytes() == dir / "second.txt"; });
    fs::remove_change_registration(registration, ec);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(thrown);
    EXPECT_TRUE(delivered);
    EXPECT_NE(out.find("Exception @ 201: callback failed"), std::string::npos) << out;
}

// The state keeps the id of the batch being delivered; ids only grow.
TEST(ChangeRegistry, EventIdsGrowAndTheStateKeepsTheLastDelivered) {
    temp_folder dir;
    std::mutex m;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;  // (largest id of a batch, state's id in it)
    fs::change_registration registration;
    std::error_code ec;
    std::condition_variable cv;
    registration = fs::start_platform_monitor(
        fs::path(dir.path()), {},
        [&](fs::change_batch&& batch) {
            // A batch may hold several notifications; its largest id is what the state is expected
            // to show during the delivery.
            std::uint64_t largest = 0;
            for (const auto& n : batch)
                largest = std::max(largest, n.event_id);
            std::lock_guard<std::mutex> lock(m);
            seen.emplace_back(largest, registration.state->event_id());
            cv.notify_all();
        },
        ec);
    ASSERT_FALSE(ec);
    // All 64 bits set, which is the 18446744073709551615 in the serialized form below. Without a
    // stream UUID the state serializes to an empty string.
    EXPECT_EQ(registration.state->event_id(), ~std::uint64_t{0});  // nothing delivered: "since now"
    // The position "since now", under the file system's event stream.
    const std::string uuid = fs::event_stream_uuid(fs::path(dir.path()));
    EXPECT_EQ(registration.state->serialize(),
              uuid.empty() ? std::string() : R"({"evid":18446744073709551615,"uuid":")" + uuid + R"("})");
    for (int i = 0; i < 3; ++i) {
        write_file(dir / ("f" + std::to_string(i)), "x");
        std::unique_lock<std::mutex> lock(m);
        // Writes the next file only after enough batches have arrived: more than 0 for the first
        // file, more than 1 for the second, more than 2 for the third. This yields at least three
        // batches to compare. The lock ends with each round, so the callback can store the next
        // one.
        ASSERT_TRUE(cv.wait_for(lock, deadline, [&] { return seen.size() > static_cast<std::size_t>(i); }));
    }
    fs::remove_change_registration(registration, ec);
    std::lock_guard<std::mutex> lock(m);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second, seen[i].first);
        if (i > 0) {
            // Strictly greater: an id repeated across two batches fails as well as one that goes
            // back.
            EXPECT_GT(seen[i].first, seen[i - 1].first);
        }
    }
}

}  // namespace
