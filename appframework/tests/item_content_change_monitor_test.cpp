// Item watches on a real temporary tree: writes, removal, renames, folders,
// descriptors, bad arguments, coalescing on a manual clock, removal by
// queue, triggered reports; and key-value observation tokens.
#include "appframework/item_content_change_monitor.h"

#include "base/change_monitor.h"
#include "platform/foundation/run_loop.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <filesystem>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <limits>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Kind = KTItemContentChangeKind;

// Upper bound for the waits that use it. They return as soon as their condition holds, so the full
// 30 seconds pass only when a test is about to fail.
constexpr auto kPatience = std::chrono::seconds(30);

// A serial queue of the test's own (a run loop on a thread) whose reports
// are recorded in order.
class ReportQueue {
public:
    // The thread starts in the constructor body, not in the member initialisers, because by then
    // the mutex, the condition variable and the report list declared after the thread are
    // constructed and the loop may use them.
    ReportQueue()
    {
        thread_ = std::thread([this] { loop_->run(); });
    }
    // The loop has to stop before the join, since the thread ends only when run() returns.
    // Destroying a std::thread that is still joinable would terminate the process.
    ~ReportQueue()
    {
        loop_->stop();
        thread_.join();
    }

    std::shared_ptr<ns::Queue> queue() const { return loop_; }

    // The returned handler captures this object by raw pointer, so a ReportQueue must outlive each
    // proxy that can still call one of its handlers. The tag tells apart the reports of several
    // proxies sharing one queue.
    KTItemContentChangeHandler handler(const std::string& tag)
    {
        return [this, tag](const KTWatchedItem& item, Kind kind) {
            EXPECT_TRUE(loop_->runsOnCurrentThread()) << "reported on the proxy's queue";
            std::lock_guard lock(mutex_);
            // The item is stored as its text description, so a report stays readable without
            // keeping the watched item itself.
            reports_.push_back({tag, KTWatchedItemDescription(item), kind});
            changed_.notify_all();
        };
    }

    struct Report {
        std::string tag;
        std::string item;
        Kind kind;
        bool operator==(const Report&) const = default;
    };

    // Waits until at least count reports arrived.
    bool waitFor(std::size_t count)
    {
        // The count covers all tags since construction, not new arrivals. A test that has already
        // collected reports passes its earlier total plus one. The result is false on timeout,
        // which callers turn into a failed assertion.
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return reports_.size() >= count; });
    }
    // Waits for a condition the caller expresses through reports() or kinds(), and checks it again
    // each time a report is recorded.
    bool waitUntil(const std::function<bool()>& done)
    {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] {
            // The mutex is released around the callback because reports() and kinds() lock it
            // themselves, and std::mutex is not recursive. It is taken again before returning, as
            // the condition variable requires.
            lock.unlock();
            const bool d = done();
            lock.lock();
            return d;
        });
    }
    // Returns once every block already on the queue has run.
    void drain()
    {
        // Posts a marker block and waits for it. Calling this from the queue's own thread would
        // block for good, because the marker could not run. Capturing the promise by reference
        // works because the function does not return before the marker has set it.
        std::promise<void> done;
        loop_->post([&] { done.set_value(); });
        done.get_future().wait();
    }
    std::vector<Report> reports()
    {
        // Returns a copy taken under the lock, so callers can examine it while the queue's thread
        // goes on recording.
        std::lock_guard lock(mutex_);
        return reports_;
    }
    // Filters a snapshot by tag and keeps the order of arrival, so front() and back() of the
    // result are the first and latest reports for that tag.
    std::vector<Kind> kinds(const std::string& tag)
    {
        std::vector<Kind> out;
        for (const auto& r : reports())
            if (r.tag == tag)
                out.push_back(r.kind);
        return out;
    }

private:
    std::shared_ptr<ns::RunLoop> loop_ = ns::RunLoop::create();
    std::thread thread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Report> reports_;
};

// Adds text to an existing file. Without O_CREAT a missing file is an error instead of a new item.
// A failed ASSERT here leaves only this helper, not the calling test.
void append(const std::string& path, const std::string& text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

// Waits until every batch the change monitors have read is delivered, and
// the registry and the report queue have done what was handed to them.
void settle(ReportQueue& q)
{
    // The order follows the path of an event: first the file system monitor's deliveries, then the
    // registry, then the report queue. Each stage can hand work to the next, so draining the
    // report queue first could miss reports still on their way.
    kestrune::filesystem::v1::detail::wait_for_deliveries();
    (void)KTItemContentChangeMonitor::registeredCount();
    q.drain();
}

// Gives each test a scratch folder and a report queue. The queue is declared after the folder and
// so is destroyed first, which means its thread has been joined before the folder object goes
// away.
class ItemContentChangeMonitorTest : public ::testing::Test {
protected:
    velmora_test::ScratchDir dir{"itemwatch"};
    ReportQueue q;

    std::string file(const std::string& name, const std::string& contents = "x")
    {
        const std::string path = dir / name;
        velmora_test::writeFile(path, contents);
        return path;
    }

    // Handlers point into q, so the proxies have to leave the registry before the fixture is
    // destroyed. The count is polled because the removal may finish after the call returns, and
    // the deadline keeps a stuck registry from hanging the run.
    void TearDown() override
    {
        KTItemContentChangeMonitor::removeAllObserversUsingQueue(q.queue());
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (KTItemContentChangeMonitor::registeredCount() != 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
};

// Runs one scenario over three ways to name an item: append to it, then unlink or rename it. A
// rename counts as the end of the item just as a removal does.
TEST_F(ItemContentChangeMonitorTest, WritesAndTheEndOfTheItemAreReportedForEachKindOfItem)
{
    // The add function registers the watch in the way under test, and the end function makes the
    // item disappear from its path. The label also serves as the report tag.
    struct Case {
        const char* what;
        std::function<KTItemContentChangeMonitor::Proxy(const std::string& path, KTItemContentChangeHandler)> add;
        std::function<void(const std::string& path)> end;
    };
    // Holds the descriptor opened by the third case beyond the loop, so the test can check
    // afterwards that removing the watch left it open.
    int keep = -1;
    const std::vector<Case> cases = {
        {"path, removed",
         [&](const std::string& p, KTItemContentChangeHandler h) {
             return KTItemContentChangeMonitor::addObserverForPath(p, q.queue(), std::move(h));
         },
         [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
        {"file URL, renamed",
         [&](const std::string& p, KTItemContentChangeHandler h) {
             return KTItemContentChangeMonitor::addObserverForItem({"file://" + p}, q.queue(), std::move(h));
         },
         [](const std::string& p) { ASSERT_EQ(::rename(p.c_str(), (p + ".moved").c_str()), 0); }},
        {"descriptor, removed",
         [&](const std::string& p, KTItemContentChangeHandler h) {
             keep = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
             EXPECT_GE(keep, 0);
             return KTItemContentChangeMonitor::addObserverForFileDescriptor(keep, q.queue(), std::move(h));
         },
         [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The first four letters of the label give each case its own file: path.txt, file.txt and
        // desc.txt.
        const std::string path = file(std::string(c.what).substr(0, 4) + ".txt");
        // Reports of earlier cases stay in the queue, so the wait below is for one more than the
        // current total.
        const std::size_t before = q.reports().size();
        auto proxy = c.add(path, q.handler(c.what));
        ASSERT_TRUE(proxy->watching());
        append(path, "more");
        // Waiting for the write's report before ending the item ensures that a contents report
        // comes first, which the check on front() relies on.
        ASSERT_TRUE(q.waitFor(before + 1));
        c.end(path);
        ASSERT_TRUE(q.waitUntil([&] { return !q.kinds(c.what).empty() && q.kinds(c.what).back() == KTItemContentChangeKindGone; }));
        settle(q);
        // One write may come as more than one event (the write, the close).
        const auto kinds = q.kinds(c.what);
        // The settle above lets late events arrive, so a second report of the item's end would be
        // counted here.
        EXPECT_EQ(std::count(kinds.begin(), kinds.end(), KTItemContentChangeKindGone), 1);
        EXPECT_EQ(kinds.front(), KTItemContentChangeKindContents);
        KTItemContentChangeMonitor::removeObserver(proxy);
    }
    // The caller's descriptor is still open after its watch was removed.
    settle(q);
    // F_GETFD changes nothing and fails with -1 on a closed descriptor, which makes it a plain
    // test for being open.
    EXPECT_NE(::fcntl(keep, F_GETFD), -1);
    ::close(keep);
}

// The process's open descriptors that name path.
int descriptorsOf(const std::string& path)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        // With the error_code overload a link that cannot be read gives an empty path instead of
        // throwing, so it simply does not match.
        if (std::filesystem::read_symlink(entry.path(), ec).string() == path)
            ++count;
    }
    return count;
}

TEST_F(ItemContentChangeMonitorTest, AWatchHoldsNoDescriptorOfTheItem)
{
    const std::string path = file("held.txt");
    auto proxy = KTItemContentChangeMonitor::addObserverForPath(path, q.queue(), q.handler("held"));
    ASSERT_TRUE(proxy->watching());
    // Checked while the watch is active: an open descriptor would, for example, keep the volume
    // from being unmounted.
    EXPECT_EQ(descriptorsOf(path), 0) << "nothing keeps the item (or its volume) open";
    KTItemContentChangeMonitor::removeObserver(proxy);
    EXPECT_EQ(descriptorsOf(path), 0);
}

// Follows a folder through an entry's creation, the entry's removal and the folder's own removal.
// The first two count as contents changes of the folder, the last as its end.
TEST_F(ItemContentChangeMonitorTest, FolderIsWrittenWhenEntriesComeAndGo)
{
    const std::string folder = dir / "folder";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    auto proxy = KTItemContentChangeMonitor::addObserverForPath(folder, q.queue(), q.handler("folder"));
    const std::string entry = folder + "/entry";
    velmora_test::writeFile(entry, "a");
    ASSERT_TRUE(q.waitFor(1));
    settle(q);
    ASSERT_EQ(::unlink(entry.c_str()), 0);
    ASSERT_TRUE(q.waitFor(2));
    ASSERT_EQ(::rmdir(folder.c_str()), 0);
    ASSERT_TRUE(q.waitUntil([&] {
        auto kinds = q.kinds("folder");
        return !kinds.empty() && kinds.back() == KTItemContentChangeKindGone;
    }));
    settle(q);
    auto kinds = q.kinds("folder");
    // At least three: one for the new entry, one for its removal and one for the folder's end.
    // More are allowed, since one step may give several events.
    ASSERT_GE(kinds.size(), 3u);
    EXPECT_EQ(kinds.back(), KTItemContentChangeKindGone);
    // Checks all but the last report. Writing the bound as i + 1 < size avoids the unsigned
    // wraparound that size - 1 would have on an empty list.
    for (std::size_t i = 0; i + 1 < kinds.size(); ++i)
        EXPECT_EQ(kinds[i], KTItemContentChangeKindContents);
    KTItemContentChangeMonitor::removeObserver(proxy);
}

// Items given through addObserverForObject that cannot be watched do not raise. Each yields a
// proxy that is registered but not watching, and its handler hears a single Unwatchable report.
TEST_F(ItemContentChangeMonitorTest, ItemsThatCannotBeWatchedAreReportedAndStillRegistered)
{
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const std::string deletedPath = file("deleted.txt");
    // Opened before the unlink, so the descriptor stays valid while the file behind it no longer
    // has a name.
    int deleted = ::open(deletedPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::unlink(deletedPath.c_str()), 0);
    struct Case {
        const char* what;
        KTWatchedItem item;
    };
    // Order matters here: the code below removes the proxy of entry 0 and triggers entries 0 and
    // 1. The closed descriptor case relies on number 987 not being open in the test process.
    const std::vector<Case> cases = {
        {"missing path", dir / "absent"},
        {"relative text given as an object", std::string("relative/name")},
        {"empty text", std::string()},
        {"web URL given as an object", KTItemFileURL{"https://example.org/x"}},
        {"URL with a bad escape", KTItemFileURL{"file:///tmp/%zz"}},
        {"pipe", KTItemDescriptor{pipeEnds[0]}},
        {"descriptor of a deleted file", KTItemDescriptor{deleted}},
        {"closed descriptor", KTItemDescriptor{987}},
        {"another kind of object", KTItemOther{"NSDate"}},
    };
    std::vector<KTItemContentChangeMonitor::Proxy> proxies;
    for (const Case& c : cases)
        proxies.push_back(KTItemContentChangeMonitor::addObserverForObject(c.item, q.queue(), q.handler(c.what)));
    // One report per case, so nine are awaited. The settle that follows gives any surplus report
    // time to show up in the exact comparisons.
    ASSERT_TRUE(q.waitFor(cases.size()));
    settle(q);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_FALSE(proxies[i]->watching());
        EXPECT_EQ(q.kinds(cases[i].what), std::vector<Kind>{KTItemContentChangeKindUnwatchable});
    }
    EXPECT_EQ(KTItemContentChangeMonitor::registeredCount(), cases.size());

    // Removed, a failed proxy is no longer reached by a trigger.
    KTItemContentChangeMonitor::removeObserver(proxies[0]);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    // The removal may finish after removeObserver returns, so the trigger has to wait until the
    // count has gone from nine to eight.
    while (KTItemContentChangeMonitor::registeredCount() != cases.size() - 1 &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    // The removed item is triggered first and the registered one second. Once the second one's
    // report, the tenth in all, has arrived and the queues have settled, silence for the first
    // means it was not reached.
    KTItemContentChangeMonitor::triggerChangeForItem(cases[0].item);
    KTItemContentChangeMonitor::triggerChangeForItem(cases[1].item);
    ASSERT_TRUE(q.waitFor(cases.size() + 1));
    settle(q);
    EXPECT_EQ(q.kinds(cases[0].what), std::vector<Kind>{KTItemContentChangeKindUnwatchable});
    EXPECT_EQ(q.kinds(cases[1].what),
              (std::vector<Kind>{KTItemContentChangeKindUnwatchable, KTItemContentChangeKindContents}));
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
    ::close(deleted);
}

// Unlike addObserverForObject, the typed entry points reject unusable arguments by throwing. The
// count is compared before and after to show that no half-made registration remains.
TEST_F(ItemContentChangeMonitorTest, BadArgumentsRaiseAndRegisterNothing)
{
    const std::size_t before = KTItemContentChangeMonitor::registeredCount();
    auto h = q.handler("bad");
    EXPECT_THROW(KTItemContentChangeMonitor::addObserverForPath("relative/file", q.queue(), h),
                 KTInvalidArgumentException);
    EXPECT_THROW(KTItemContentChangeMonitor::addObserverForPath("", q.queue(), h), KTInvalidArgumentException);
    EXPECT_THROW(KTItemContentChangeMonitor::addObserverForItem({"https://example.org/a"}, q.queue(), h),
                 KTInvalidArgumentException);
    EXPECT_THROW(KTItemContentChangeMonitor::addObserverForFileDescriptor(-1, q.queue(), h),
                 KTInvalidArgumentException);
    // The same call was just shown to throw, so this block only examines the exception's message.
    try {
        KTItemContentChangeMonitor::addObserverForFileDescriptor(-1, q.queue(), h);
    } catch (const KTInvalidArgumentException& e) {
        EXPECT_STREQ(e.what(), "");
    }
    EXPECT_EQ(KTItemContentChangeMonitor::registeredCount(), before);
}

// A trigger finds proxies by comparing items, not by asking which file they refer to. Of four
// proxies, three concern file a, but only the two holding its plain path are reached.
TEST_F(ItemContentChangeMonitorTest, TriggerReachesEveryProxyOfAnEqualItemOnly)
{
    const std::string a = file("a.txt"), b = file("b.txt");
    auto p1 = KTItemContentChangeMonitor::addObserverForPath(a, q.queue(), q.handler("a1"));
    auto p2 = KTItemContentChangeMonitor::addObserverForObject(a, q.queue(), q.handler("a2"));
    auto p3 = KTItemContentChangeMonitor::addObserverForPath(b, q.queue(), q.handler("b"));
    auto p4 = KTItemContentChangeMonitor::addObserverForItem({"file://" + a}, q.queue(), q.handler("url"));
    KTItemContentChangeMonitor::triggerChangeForItem(a);
    ASSERT_TRUE(q.waitFor(2));
    settle(q);
    EXPECT_EQ(q.kinds("a1"), std::vector<Kind>{KTItemContentChangeKindContents});
    EXPECT_EQ(q.kinds("a2"), std::vector<Kind>{KTItemContentChangeKindContents});
    EXPECT_TRUE(q.kinds("b").empty());
    EXPECT_TRUE(q.kinds("url").empty()) << "a URL is not equal to a path";
    // The total also rules out a report under some other tag.
    EXPECT_EQ(q.reports().size(), 2u);
}

TEST_F(ItemContentChangeMonitorTest, RemovalByQueueTakesOnlyThatQueuesProxies)
{
    ReportQueue other;
    const std::string a = file("a.txt");
    auto mine = KTItemContentChangeMonitor::addObserverForPath(a, q.queue(), q.handler("mine"));
    auto theirs = KTItemContentChangeMonitor::addObserverForPath(a, other.queue(), other.handler("theirs"));
    // A null queue stands for the main queue. This handler would fail its own thread check if it
    // were called there, but nothing touches the file before the proxy is removed.
    auto onMain = KTItemContentChangeMonitor::addObserverForPath(a, nullptr, q.handler("main"));
    EXPECT_EQ(onMain->queue(), KTItemContentChangeMonitor::mainQueue());
    const std::size_t all = KTItemContentChangeMonitor::registeredCount();
    // Null means the main queue when adding but matches nothing when removing. If it did match,
    // the count would not stop at one below the starting total after the next call.
    KTItemContentChangeMonitor::removeAllObserversUsingQueue(nullptr); // nothing
    KTItemContentChangeMonitor::removeAllObserversUsingQueue(KTItemContentChangeMonitor::mainQueue());
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (KTItemContentChangeMonitor::registeredCount() != all - 1 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(KTItemContentChangeMonitor::registeredCount(), all - 1);
    EXPECT_FALSE(onMain->watching());
    EXPECT_TRUE(mine->watching());
    EXPECT_TRUE(theirs->watching());
    // This proxy must go before the test ends, because its handler points into the local queue
    // object.
    KTItemContentChangeMonitor::removeAllObserversUsingQueue(other.queue());
    // Uses the deadline computed above, so both waits together share one 30-second allowance.
    while (theirs->watching() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_FALSE(theirs->watching());
    EXPECT_TRUE(mine->watching());
    // A write now reaches only the remaining proxy.
    append(a, "w");
    ASSERT_TRUE(q.waitFor(1));
    settle(q);
    // The write may come as one report or, when the system is slow, as two
    // coalescing windows: contents changes either way, and only here.
    const auto kinds = q.kinds("mine");
    ASSERT_FALSE(kinds.empty());
    for (const Kind k : kinds) EXPECT_EQ(k, KTItemContentChangeKindContents);
    EXPECT_TRUE(other.reports().empty());
    EXPECT_TRUE(q.kinds("main").empty());
    (void)mine;
}

// Replaces the monitor's clock with one that moves only when a test says so, which makes the ends
// of coalescing intervals exact instead of dependent on real time.
class CoalescingTest : public ItemContentChangeMonitorTest {
protected:
    std::shared_ptr<ns::ManualClock> clock = ns::ManualClock::create();
    void SetUp() override
    {
        // The clock is shared by the whole monitor, so no proxy left from another test may be
        // registered when it is swapped.
        ASSERT_EQ(KTItemContentChangeMonitor::registeredCount(), 0u);
        KTItemContentChangeMonitor::setClock(clock);
    }
    void TearDown() override
    {
        // The proxies are removed while the manual clock is still in place. Only then does the
        // system clock return for later tests.
        ItemContentChangeMonitorTest::TearDown();
        KTItemContentChangeMonitor::setClock(ns::Clock::system());
    }
    // Moves the clock and waits until the registry's loop fired what became
    // due and the reports reached the queue.
    void advance(std::chrono::milliseconds by)
    {
        clock->advance(by);
        settle(q);
    }
};

TEST_F(CoalescingTest, WritesWithinTheIntervalGiveOneReportWhenItEnds)
{
    const std::string path = file("c.txt");
    // With the clock standing still, the coalescing proxy gives no sign that the writes were
    // noticed. This second proxy on the same file reports at once and supplies that sign.
    auto witness = KTItemContentChangeMonitor::addObserverForPath(path, q.queue(), q.handler("witness"));
    auto proxy = KTItemContentChangeMonitor::addObserverForPath(path, q.queue(), q.handler("coalesced"));
    proxy->setContentChangeCoalesceInterval(5.0);
    for (int i = 0; i < 4; ++i)
        append(path, "w");
    ASSERT_TRUE(q.waitFor(1)); // the witness, which does not coalesce, saw the writes
    settle(q);
    // The interval is given in seconds, so 5.0 is 5000 ms. At 4999 ms nothing may be reported, and
    // the next millisecond releases a single report for all four writes.
    advance(4999ms);
    EXPECT_TRUE(q.kinds("coalesced").empty());
    advance(1ms);
    EXPECT_EQ(q.kinds("coalesced"), std::vector<Kind>{KTItemContentChangeKindContents});
    // A further minute brings nothing, which shows that the interval fires once and does not
    // repeat.
    advance(60s);
    EXPECT_EQ(q.kinds("coalesced"), std::vector<Kind>{KTItemContentChangeKindContents});
}

TEST_F(CoalescingTest, RemovalInsideTheIntervalDropsThePendingReportAndGoneComesAtOnce)
{
    const std::string kept = file("kept.txt"), dropped = file("dropped.txt");
    auto keptProxy = KTItemContentChangeMonitor::addObserverForPath(kept, q.queue(), q.handler("kept"));
    auto droppedProxy = KTItemContentChangeMonitor::addObserverForPath(dropped, q.queue(), q.handler("dropped"));
    keptProxy->setContentChangeCoalesceInterval(2.0);
    droppedProxy->setContentChangeCoalesceInterval(2.0);
    append(kept, "w");
    append(dropped, "w");
    // The deletion is reported at once, ahead of the pending write.
    ASSERT_EQ(::unlink(kept.c_str()), 0);
    // The clock has not moved, so both writes are still held back and the one report that can
    // arrive is the deletion.
    ASSERT_TRUE(q.waitFor(1));
    settle(q);
    EXPECT_EQ(q.kinds("kept"), std::vector<Kind>{KTItemContentChangeKindGone});
    KTItemContentChangeMonitor::removeObserver(droppedProxy);
    // The proxy must have stopped watching before the clock moves, or its pending report could
    // still fall due.
    while (droppedProxy->watching())
        std::this_thread::yield();
    advance(2s);
    // The end of the item does not cancel the held write: it follows when the 2 seconds are over,
    // so here Contents comes after Gone.
    EXPECT_EQ(q.kinds("kept"), (std::vector<Kind>{KTItemContentChangeKindGone, KTItemContentChangeKindContents}));
    EXPECT_TRUE(q.kinds("dropped").empty());
}

TEST_F(CoalescingTest, IntervalsThatAreNotAboveZeroReportEveryWriteAtOnce)
{
    // Not-a-number and infinity are handled like zero and negative values: coalescing is off. An
    // infinite interval taken literally would hold its report forever.
    for (double interval : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(interval);
        const std::string path = file("i.txt");
        // Each round reuses the same file name and tag, so progress is measured against the
        // running total.
        const std::size_t before = q.reports().size();
        auto proxy = KTItemContentChangeMonitor::addObserverForPath(path, q.queue(), q.handler("i"));
        proxy->setContentChangeCoalesceInterval(interval);
        append(path, "w");
        ASSERT_TRUE(q.waitFor(before + 1)); // no clock moved
        KTItemContentChangeMonitor::removeObserver(proxy);
        while (proxy->watching())
            std::this_thread::yield();
    }
}

// --- key-value observation ----------------------------------------------------

class Counter : public KTKeyValueObservable {
public:
    void setValue(std::int64_t v)
    {
        // The old value is copied before the store, because both the announcement before the
        // change and the one after it carry it.
        const ns::Value old(value_);
        willChangeValueForKey("value", old);
        value_ = v;
        didChangeValueForKey("value", old, ns::Value(v));
    }
    ns::Value valueForKeyPath(const std::string& keyPath) const override
    {
        // An unknown key path gives an empty value instead of an error, so a test can also observe
        // a key that does not change.
        return keyPath == "value" ? ns::Value(value_) : ns::Value();
    }

private:
    std::int64_t value_ = 0;
};

TEST(KeyValueObservation, ChangesCarryWhatTheOptionsAsk)
{
    struct Case {
        const char* what;
        unsigned options;
        std::vector<std::string> expected; // one line per call: keys=values
    };
    // The counter starts at 0 and is set to 5 once. Initial adds a call at registration, hence
    // new=0 before new=5. Prior adds a call before the change, marked notificationIsPrior, so one
    // change gives two lines.
    const std::vector<Case> cases = {
        {"none", 0, {"kind=1"}},
        {"new", KTKeyValueObservingOptionNew, {"kind=1 new=5"}},
        {"old and new", KTKeyValueObservingOptionNew | KTKeyValueObservingOptionOld, {"kind=1 new=5 old=0"}},
        {"initial and new", KTKeyValueObservingOptionInitial | KTKeyValueObservingOptionNew,
         {"kind=1 new=0", "kind=1 new=5"}},
        {"prior and old", KTKeyValueObservingOptionPrior | KTKeyValueObservingOptionOld,
         {"kind=1 notificationIsPrior=1 old=0", "kind=1 old=0"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto counter = std::make_shared<Counter>();
        std::vector<std::string> seen;
        auto token = KTKeyValueObservation::observerForObject(
            counter, "value",
            [&](const ns::Dict& change) {
                std::string line;
                // The expected lines name their keys in alphabetical order, so the comparison
                // depends on the dictionary being walked in that order.
                for (const auto& [key, value] : change) {
                    if (!line.empty())
                        line += ' ';
                    // Booleans are tested first and printed as 1 or 0, which is how
                    // notificationIsPrior becomes 1. A value that is neither boolean nor integer
                    // prints as -1.
                    line += key + "=" + std::to_string(value.isBoolean() ? (*value.boolean() ? 1 : 0) : value.int64().value_or(-1));
                }
                seen.push_back(line);
            },
            c.options);
        counter->setValue(5);
        // No wait is needed: the observers are called within setValue, on the same thread.
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(KeyValueObservation, TokenObservesWhileItLivesAndOutlivesItsObject)
{
    auto counter = std::make_shared<Counter>();
    int calls = 0;
    auto token = KTKeyValueObservation::observerForObject(counter, "value", [&](const ns::Dict&) { ++calls; });
    // Adds 100 instead of 1, so a call for the wrong key would show as 101 rather than pass for an
    // ordinary one.
    auto other = KTKeyValueObservation::observerForObject(counter, "other", [&](const ns::Dict&) { calls += 100; });
    EXPECT_EQ(token->keyPath(), "value");
    EXPECT_EQ(token->object(), counter);
    ASSERT_TRUE(token->delegate()) << "the block delegate lives as long as the token";
    counter->setValue(1);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(counter->observerCount(), 2u);
    // Dropping the last reference to the token is what ends the observation: the count goes from
    // two to one, and the next change leaves calls at 1.
    token.reset();
    EXPECT_EQ(counter->observerCount(), 1u);
    counter->setValue(2);
    EXPECT_EQ(calls, 1);
    counter.reset();
    other.reset(); // its object is gone: nothing to unregister, no failure
}

TEST(KeyValueObservation, DelegateHeldWeaklyIsNotKeptAlive)
{
    // The counter lives outside the delegate and is reached by pointer, because the test reads it
    // after the delegate has been destroyed.
    struct Delegate : KTKeyValueObservationDelegate {
        int* calls;
        explicit Delegate(int* c) : calls(c) {}
        void observationDidReceiveChange(KTKeyValueObservation&, const ns::Dict&) override { ++*calls; }
    };
    auto counter = std::make_shared<Counter>();
    int calls = 0;
    auto delegate = std::make_shared<Delegate>(&calls);
    auto token = KTKeyValueObservation::observerForObject(counter, "value", delegate);
    counter->setValue(1);
    // This was the only owning reference. The token's delegate() turns null, and the following
    // change is delivered to nobody, so calls stays at 1.
    delegate.reset();
    EXPECT_FALSE(token->delegate());
    counter->setValue(2);
    EXPECT_EQ(calls, 1);
}

} // namespace
