// The download manager against a loopback HTTP server: limits and queue,
// offline and back, failures and their back-off on a manual clock, 304
// answers, duplicates, replacement of the destination, and the safe forms:
// HTTP errors, stalls, cancellations and digest mismatches never leave a
// file at the destination nor a temporary file beside it.
#include "appframework/download_manager.h"

#include "appframework/network_connection.h"
#include "platform/crypto/digest.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "platform/net/url_session.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

namespace {

using velmora_test::LoopbackHttpServer;
using Connection = LoopbackHttpServer::Connection;
using Request = LoopbackHttpServer::Request;

TEST(HTTPDate, RFC1123InGMTAsDateWritesIt)
{
    // Covers the epoch itself, a leap day (951782400 is 29 February 2000) and the last second of
    // 2099, which does not fit into a signed 32-bit value.
    const std::int64_t cases[] = {784111777, 0, 951782400, 1700000000, 4102444799};
    for (std::int64_t seconds : cases) {
        const auto text = KTHTTPDateString(std::chrono::system_clock::from_time_t(seconds));
        // The C locale keeps day and month names in English, as the HTTP format requires on any
        // machine.
        const std::string oracle = velmora_test::trimmed(velmora_test::command_output(
            "LC_ALL=C date -u -d @" + std::to_string(seconds) + " '+%a, %d %b %Y %H:%M:%S GMT'"));
        EXPECT_EQ(text, oracle) << seconds;
    }
    // A literal expectation beside the computed ones, so the format is pinned even without the
    // date command.
    EXPECT_EQ(KTHTTPDateString(std::chrono::system_clock::from_time_t(784111777)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(DownloadRequests, Forms)
{
    // The form with only a URL sets a 10 second timeout and adds no headers at all.
    const auto plain = KTDownloadManager::requestWithURL("https://example.org/a.mpack");
    EXPECT_EQ(plain.url, "https://example.org/a.mpack");
    EXPECT_EQ(plain.timeoutInterval, 10);
    EXPECT_EQ(plain.cachePolicy, ns::URLRequestCachePolicy::useProtocolCachePolicy);
    EXPECT_TRUE(plain.headerFields.empty());

    // The long form adds Accept-Encoding by itself and turns the date into a GMT header.
    const auto conditional = KTDownloadManager::requestWithURL(
        "https://example.org/b", ns::URLRequestCachePolicy::reloadIgnoringLocalCacheData, 30,
        std::chrono::system_clock::from_time_t(784111777));
    EXPECT_EQ(conditional.timeoutInterval, 30);
    EXPECT_EQ(conditional.cachePolicy, ns::URLRequestCachePolicy::reloadIgnoringLocalCacheData);
    EXPECT_EQ(conditional.valueForHTTPHeaderField("Accept-Encoding"), "gzip");
    EXPECT_EQ(conditional.valueForHTTPHeaderField("If-Modified-Since"), "Sun, 06 Nov 1994 08:49:37 GMT");
    // Without a date the header is absent altogether and not sent empty.
    const auto unconditional = KTDownloadManager::requestWithURL(
        "https://example.org/b", ns::URLRequestCachePolicy::useProtocolCachePolicy, 30, std::nullopt);
    EXPECT_EQ(unconditional.valueForHTTPHeaderField("If-Modified-Since"), std::nullopt);
}

TEST(DownloadRequests, BackoffGrowsToAnHourAndResets)
{
    // Only the delay arithmetic is exercised, so the manager gets no session, centre or monitor,
    // and reports itself offline. The braces fill the environment in the order of its fields.
    auto manager = KTDownloadManager::create({nullptr, ns::RunLoop::create(), [] { return false; },
                                              nullptr, nullptr});
    auto request = KTDownloadRequest::initWithManager(manager, KTDownloadManager::requestWithURL("http://x/"), "/x");
    // The first failure gives 120 seconds and each further one doubles it. 1920 doubled would be
    // 3840, which is cut to 3600, and there it stays.
    const double expected[] = {120, 240, 480, 960, 1920, 3600, 3600, 3600};
    for (double e : expected) {
        request->incrementBackoffDelay();
        EXPECT_EQ(request->backoffDelay(), e);
    }
    request->resetBackoffDelay();
    EXPECT_EQ(request->backoffDelay(), 0);
    // After a reset the series starts over at 120 and does not resume from the cap.
    request->incrementBackoffDelay();
    EXPECT_EQ(request->backoffDelay(), 120);
}

// A server whose answers the test holds back until it releases them.
class Gate {
public:
    // Waits (at most 10 s) for a release; true when released.
    bool pass()
    {
        std::unique_lock lock(mutex_);
        // Each pass uses up one release. The decrement yields the old, positive value and so
        // counts as true, and the first test keeps the counter from going below zero. The
        // predicate is checked before waiting, so a release given before the request arrives is
        // not lost.
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_ > 0 && released_--; });
    }
    void release(int n = 1)
    {
        std::lock_guard lock(mutex_);
        released_ += n;
        // All waiters are woken, since n may let several through; those that find the counter used
        // up go back to waiting.
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int released_ = 0;
};

// Holds the result of the last completion together with the number of completions, so a test can
// also notice one that came twice.
struct Outcome {
    int calls = 0;
    std::optional<ns::Error> error;
    bool notModified = false;
};

// Runs the manager on a loop whose clock the test moves by hand, while the transfers use real
// sockets to a local server. Completions arrive only while a test runs the loop, so between pumps
// the state of the manager can be examined without races from them.
class Downloads : public ::testing::Test {
protected:
    void SetUp() override
    {
        KTDownloadManager::Environment env;
        env.session = session_;
        env.mainLoop = loop_;
        // Reads the flag at each call, so a test changes connectivity by setting online_. That
        // alone starts nothing; the manager also has to be notified.
        env.connected = [this] { return online_; };
        // The centre and the monitor are passed as plain pointers to members of the fixture.
        // manager_ is declared after both and is therefore released before them.
        env.center = &center_;
        env.monitor = &monitorObject_;
        manager_ = KTDownloadManager::create(env);
    }

    // Servers pass the request target, slash included, so the expected text is that of body("/f0")
    // and not body("f0").
    std::string body(const std::string& name) const { return "contents of " + name + "\n"; }

    // A completion that records into outcome and asks for a retry when
    // retry is set.
    KTDownloadRequest::Completion record(const std::string& key, bool retry = false)
    {
        return [this, key, retry](const std::shared_ptr<KTDownloadRequest>& r, const ns::Error* error) {
            // The entry is created by the first completion, so the size of the map tells how many
            // downloads have ended. Looking up a missing key with brackets creates an entry too,
            // which is why tests for absence use count() or empty().
            Outcome& o = outcomes_[key];
            ++o.calls;
            // Copies the error, because the test looks at it long after this call has returned.
            o.error = error ? std::optional<ns::Error>(*error) : std::nullopt;
            o.notModified = r->contentNotModifiedSinceLastDownload();
            return retry;
        };
    }

    // The limit is real time and does not depend on the manual clock. At 15 seconds it is longer
    // than the 10 seconds a gate holds a request.
    bool pump(const std::function<bool()>& condition)
    {
        return velmora_test::runLoopUntil(*loop_, condition, std::chrono::seconds(15));
    }

    // The names in the download folder: nothing but what the test expects,
    // no temporary file left behind.
    std::vector<std::string> folder() const
    {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(e.path().filename().string());
        // Directory order is unspecified, so the names are sorted to allow comparison with a fixed
        // list.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Stands still until a test advances it, so back-off delays of minutes cost no real waiting.
    // It must be declared before loop_, which is built from it.
    std::shared_ptr<ns::ManualClock> clock_ = ns::ManualClock::create();
    std::shared_ptr<ns::RunLoop> loop_ = ns::RunLoop::create(clock_);
    std::shared_ptr<ns::URLSession> session_ =
        ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration());
    ns::NotificationCenter center_;
    // Only its address counts: it identifies the sender of the connect notifications.
    int monitorObject_ = 0;
    bool online_ = true;
    std::shared_ptr<KTDownloadManager> manager_;
    velmora_test::ScratchDir dir_{"downloads"};
    std::map<std::string, Outcome> outcomes_;
};

TEST_F(Downloads, AtMostThreeRunAndTheNextStartsWhenOneEnds)
{
    Gate gate;
    LoopbackHttpServer server([&](const Request& r, Connection& c) {
        if (gate.pass())
            c.reply(200, body(r.target));
    });
    // Five downloads against a limit of three. The counts are checked without running the loop, so
    // starting and queueing must happen inside download() itself.
    for (int i = 0; i < 5; ++i) {
        const std::string name = "f" + std::to_string(i);
        manager_->download(KTDownloadManager::requestWithURL(server.url("/" + name)), dir_.file(name), record(name));
    }
    EXPECT_EQ(manager_->runningCount(), 3u);
    EXPECT_EQ(manager_->queuedCount(), 2u);
    // Waits until n requests have reached the server, then a little longer, so that one too many
    // would show in the returned count. It sleeps and does not run the loop, so no completion can
    // start another download meanwhile.
    const auto arrived = [&](std::size_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (server.requests().size() < n && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return server.requests().size();
    };
    EXPECT_EQ(arrived(3), 3u);
    // One of the three held requests gets its answer. Which one is open, so the test waits for any
    // single outcome.
    gate.release();
    ASSERT_TRUE(pump([&] { return outcomes_.size() == 1; }));
    // Four downloads are left: the free slot was filled from the queue, leaving three running and
    // one waiting.
    EXPECT_EQ(manager_->runningCount(), 3u);
    EXPECT_EQ(manager_->queuedCount(), 1u);
    EXPECT_EQ(arrived(4), 4u);
    // Enough for the three that are held and for the last one, which starts only when a slot
    // opens.
    gate.release(4);
    ASSERT_TRUE(pump([&] { return outcomes_.size() == 5; }));
    EXPECT_EQ(manager_->runningCount(), 0u);
    for (int i = 0; i < 5; ++i) {
        const std::string name = "f" + std::to_string(i);
        EXPECT_EQ(outcomes_[name].calls, 1);
        EXPECT_FALSE(outcomes_[name].error) << outcomes_[name].error->code();
        EXPECT_EQ(velmora_test::readFile(dir_.file(name)), body("/" + name));
    }
    EXPECT_EQ(folder(), (std::vector<std::string>{"f0", "f1", "f2", "f3", "f4"}));
}

TEST_F(Downloads, OfflineRequestsWaitForTheConnectNotification)
{
    LoopbackHttpServer server([&](const Request& r, Connection& c) { c.reply(200, body(r.target)); });
    online_ = false;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "g" + std::to_string(i);
        manager_->download(KTDownloadManager::requestWithURL(server.url("/" + name)), dir_.file(name), record(name));
    }
    // Gives the loop a chance to start something wrongly before the counts are checked.
    velmora_test::runLoopFor(*loop_, std::chrono::milliseconds(100));
    EXPECT_EQ(manager_->queuedCount(), 4u);
    EXPECT_EQ(manager_->runningCount(), 0u);
    EXPECT_TRUE(server.requests().empty());
    // Another object's notification is not the monitor's.
    online_ = true;
    // The connection is up at this point, so only the check of the sender keeps the queue waiting.
    // The shared pointer has a deleter that does nothing, because it refers to a local variable
    // and serves just as an identity.
    int other = 0;
    center_.post(KTNetworkConnectionMonitorDidConnectNotification, std::shared_ptr<int>(&other, [](int*) {}));
    EXPECT_EQ(manager_->runningCount(), 0u);
    center_.post(KTNetworkConnectionMonitorDidConnectNotification,
                 std::shared_ptr<int>(&monitorObject_, [](int*) {}));
    // The right sender starts the queue at once, but only up to the limit of three.
    EXPECT_EQ(manager_->runningCount(), 3u);
    EXPECT_EQ(manager_->queuedCount(), 1u);
    ASSERT_TRUE(pump([&] { return outcomes_.size() == 4; }));
    for (auto& [name, o] : outcomes_)
        EXPECT_FALSE(o.error) << name;
}

TEST_F(Downloads, FailuresAreRetriedAfterTheBackoffAndNeverStored)
{
    // Used by the server's handler, hence atomic. fetch_sub returns the value before the
    // subtraction: 2 and 1 lead to a 503, 0 and below to the real content.
    std::atomic<int> failuresLeft{2};
    LoopbackHttpServer server([&](const Request& r, Connection& c) {
        if (failuresLeft.fetch_sub(1) > 0)
            c.reply(503, "<html>maintenance</html>");
        else
            c.reply(200, body(r.target));
    });
    const std::string destination = dir_.file("pack.zip");
    auto request = manager_->download(KTDownloadManager::requestWithURL(server.url("/pack.zip")), destination,
                                      record("pack", true));
    const double delays[] = {120, 240};
    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // Each round begins with exactly one more completion than the last, so a retry that came
        // early or twice would upset the counts.
        ASSERT_TRUE(pump([&] { return outcomes_["pack"].calls == attempt + 1; }));
        ASSERT_TRUE(outcomes_["pack"].error);
        EXPECT_EQ(outcomes_["pack"].error->domain(), ns::NSURLErrorDomain);
        EXPECT_EQ(outcomes_["pack"].error->code(), ns::URLErrorBadServerResponse);
        // The delay is already raised when the completion has run: 120 after the first failure and
        // 240 after the second.
        EXPECT_EQ(request->backoffDelay(), delays[attempt]);
        EXPECT_TRUE(folder().empty()) << folder().front();
        // Not before the delay...
        clock_->advance(ns::fromSeconds(delays[attempt] - 1));
        // The clock stands one second short of the delay, at 119 and later at 239 seconds after
        // the failure. No new request may arrive before that last second is added.
        velmora_test::runLoopFor(*loop_, std::chrono::milliseconds(100));
        EXPECT_EQ(server.requests().size(), static_cast<std::size_t>(attempt + 1));
        // ...and then again.
        clock_->advance(ns::fromSeconds(1));
        ASSERT_TRUE(pump([&] { return server.requests().size() == static_cast<std::size_t>(attempt + 2); }));
    }
    ASSERT_TRUE(pump([&] { return outcomes_["pack"].calls == 3; }));
    EXPECT_FALSE(outcomes_["pack"].error);
    // Success clears the delay, so a later failure would start at 120 again.
    EXPECT_EQ(request->backoffDelay(), 0);
    EXPECT_EQ(velmora_test::readFile(destination), body("/pack.zip"));
    EXPECT_EQ(folder(), (std::vector<std::string>{"pack.zip"}));
}

TEST_F(Downloads, TransferFailuresLeaveNothingBehind)
{
    struct Case {
        const char* name;
        std::function<void(Connection&)> reply;
        std::string domain;
        std::int64_t code;
    };
    const Case cases[] = {
        {"not-found", [](Connection& c) { c.reply(404, "no such pack"); }, ns::NSURLErrorDomain,
         ns::URLErrorBadServerResponse},
        {"stall", [](Connection& c) {
             // Promises 100000 bytes and sends 7, so the client cannot take the answer for
             // complete.
             c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial");
             // Keeps the connection open without sending, so the client's own timeout has to end
             // the transfer. In the "cut" case the handler returns instead, and the connection
             // ends early.
             c.waitForPeerClose(std::chrono::seconds(10));
         },
         ns::NSURLErrorDomain, ns::URLErrorTimedOut},
        {"cut", [](Connection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\npartial"); },
         ns::NSURLErrorDomain, ns::URLErrorNetworkConnectionLost},
    };
    // The destination exists beforehand, which shows that a failure neither truncates nor removes
    // the earlier file.
    velmora_test::writeFile(dir_.file("keep"), "the earlier file\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The handler's connection is named conn because c is the current case here.
        LoopbackHttpServer server([&](const Request&, Connection& conn) { c.reply(conn); });
        auto request = KTDownloadManager::requestWithURL(server.url("/x"));
        // Shorter than the 10 seconds the stalling server waits, so the timeout and not the
        // closing server decides the result.
        request.timeoutInterval = 1;
        manager_->download(request, dir_.file("keep"), record(c.name));
        ASSERT_TRUE(pump([&] { return outcomes_[c.name].calls == 1; }));
        ASSERT_TRUE(outcomes_[c.name].error);
        EXPECT_EQ(outcomes_[c.name].error->domain(), c.domain);
        EXPECT_EQ(outcomes_[c.name].error->code(), c.code);
        EXPECT_EQ(velmora_test::readFile(dir_.file("keep")), "the earlier file\n");
        EXPECT_EQ(folder(), (std::vector<std::string>{"keep"}));
    }
}

TEST_F(Downloads, NotModifiedLeavesTheDestinationAlone)
{
    LoopbackHttpServer server([&](const Request&, Connection& c) { c.reply(304); });
    velmora_test::writeFile(dir_.file("list.mpack"), "cached list\n");
    const auto since = std::chrono::system_clock::from_time_t(1700000000);
    auto request = manager_->download(
        KTDownloadManager::requestWithURL(server.url("/list.mpack"),
                                          ns::URLRequestCachePolicy::reloadIgnoringLocalCacheData, 10, since),
        dir_.file("list.mpack"), record("list"));
    ASSERT_TRUE(pump([&] { return outcomes_["list"].calls == 1; }));
    ASSERT_TRUE(outcomes_["list"].error);
    // An unchanged file is reported as an error, ENODATA, and not as a success. A completion has
    // to ask contentNotModifiedSinceLastDownload() to tell it from a real failure.
    EXPECT_EQ(outcomes_["list"].error->domain(), ns::NSPOSIXErrorDomain);
    EXPECT_EQ(outcomes_["list"].error->code(), ENODATA);
    EXPECT_TRUE(outcomes_["list"].notModified);
    EXPECT_TRUE(request->contentNotModifiedSinceLastDownload());
    // The delay grows as it does after any error, although nothing went wrong with the transfer.
    EXPECT_EQ(request->backoffDelay(), 120);
    EXPECT_EQ(server.requests().at(0).header("If-Modified-Since"), KTHTTPDateString(since));
    EXPECT_EQ(velmora_test::readFile(dir_.file("list.mpack")), "cached list\n");
    EXPECT_EQ(folder(), (std::vector<std::string>{"list.mpack"}));
}

TEST_F(Downloads, DuplicatesAreRefusedAndOtherDestinationsRun)
{
    Gate gate;
    LoopbackHttpServer server([&](const Request& r, Connection& c) {
        if (gate.pass())
            c.reply(200, body(r.target));
    });
    const auto request = KTDownloadManager::requestWithURL(server.url("/same"));
    manager_->download(request, dir_.file("a"), record("first"));
    // Same URL and same destination as the running download. With the limit at three a slot is
    // free, so the count of 2 below means that this one was refused and not merely queued.
    manager_->download(request, dir_.file("a"), record("duplicate"));
    manager_->download(request, dir_.file("b"), record("other"));
    EXPECT_EQ(manager_->runningCount(), 2u);
    gate.release(2);
    ASSERT_TRUE(pump([&] { return outcomes_["first"].calls == 1 && outcomes_["other"].calls == 1; }));
    // Time for a duplicate to report, in case it was accepted after all.
    velmora_test::runLoopFor(*loop_, std::chrono::milliseconds(100));
    // count() is used because brackets would create the very entry whose absence is tested.
    EXPECT_EQ(outcomes_.count("duplicate"), 0u);
    EXPECT_EQ(velmora_test::readFile(dir_.file("a")), body("/same"));
    EXPECT_EQ(velmora_test::readFile(dir_.file("b")), body("/same"));
}

TEST_F(Downloads, TheDestinationIsReplacedNotFollowed)
{
    LoopbackHttpServer server([&](const Request& r, Connection& c) {
        // The file asked for as /old gets the content of /new, so the expected text shows that the
        // redirect was followed.
        if (r.target == "/old")
            c.reply(302, "", {{"Location", "/new"}});
        else
            c.reply(200, body(r.target));
    });
    velmora_test::writeFile(dir_.file("target"), "not to be touched\n");
    ASSERT_EQ(::symlink(dir_.file("target").c_str(), dir_.file("link").c_str()), 0);
    // Longer than the new content, so writing over it in place without truncating would leave a
    // visible tail.
    velmora_test::writeFile(dir_.file("existing"), "old contents, longer than the new ones\n");
    manager_->download(KTDownloadManager::requestWithURL(server.url("/old")), dir_.file("existing"), record("e"));
    manager_->download(KTDownloadManager::requestWithURL(server.url("/n")), dir_.file("link"), record("l"));
    ASSERT_TRUE(pump([&] { return outcomes_.size() == 2; }));
    EXPECT_EQ(velmora_test::readFile(dir_.file("existing")), body("/new"));
    EXPECT_EQ(velmora_test::readFile(dir_.file("link")), body("/n"));
    struct stat st {};
    // lstat() looks at the link itself. A regular file here means that the link was replaced,
    // while the file it pointed to keeps its content.
    ASSERT_EQ(::lstat(dir_.file("link").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(velmora_test::readFile(dir_.file("target")), "not to be touched\n");
    EXPECT_EQ(folder(), (std::vector<std::string>{"existing", "link", "target"}));
}

TEST_F(Downloads, AGivenDigestMustMatch)
{
    LoopbackHttpServer server([&](const Request& r, Connection& c) { c.reply(200, body(r.target)); });
    // A separate folder, so the file for the digest does not show up in folder().
    velmora_test::ScratchDir oracleDir("digest");
    const std::string served = oracleDir.write("served", body("/d"));
    // The expected digest comes from an independent tool over the same bytes the server sends. The
    // cut keeps the 64 hex digits and drops the file name.
    const std::string good =
        velmora_test::trimmed(velmora_test::command_output("sha256sum " + served + " | cut -c1-64"));
    ASSERT_EQ(good.size(), 64u);
    struct Case {
        std::string digest;
        bool stored;
    };
    const Case cases[] = {{good, true}, {std::string(64, '0'), false}};
    for (const Case& c : cases) {
        const std::string name = c.stored ? "good" : "bad";
        // The request is built by hand because the digest has to be set before it is queued;
        // download() would enqueue it straight away.
        auto request = KTDownloadRequest::initWithManager(manager_, KTDownloadManager::requestWithURL(server.url("/d")),
                                                          dir_.file(name));
        request->setExpectedSHA256(c.digest);
        request->setCompletion(record(name));
        manager_->enqueue(request);
        ASSERT_TRUE(pump([&] { return outcomes_[name].calls == 1; }));
        EXPECT_EQ(outcomes_[name].error.has_value(), !c.stored);
        // On a mismatch the content arrived in full, yet nothing may appear at the destination.
        EXPECT_EQ(std::filesystem::exists(dir_.file(name)), c.stored);
    }
    EXPECT_EQ(outcomes_["bad"].error->code(), EBADMSG);
    EXPECT_EQ(folder(), (std::vector<std::string>{"good"}));
}

TEST_F(Downloads, CancelledDownloadsCallNothingAndLeaveNothing)
{
    Gate gate;
    LoopbackHttpServer server([&](const Request& r, Connection& c) {
        if (gate.pass())
            c.reply(200, body(r.target));
    });
    auto running = manager_->download(KTDownloadManager::requestWithURL(server.url("/r")), dir_.file("r"), record("r"));
    // Lowered only after the first download has started, so that one keeps running and the next
    // must queue.
    manager_->setSimultaneousDownloads(1);
    auto queued = manager_->download(KTDownloadManager::requestWithURL(server.url("/q")), dir_.file("q"), record("q"));
    EXPECT_EQ(manager_->runningCount(), 1u);
    EXPECT_EQ(manager_->queuedCount(), 1u);
    // The queued download is cancelled first. Cancelling the running one first would free its
    // slot, and the queued one could start.
    manager_->cancelDownload(queued);
    manager_->cancelDownload(running);
    EXPECT_EQ(manager_->runningCount(), 0u);
    EXPECT_EQ(manager_->queuedCount(), 0u);
    EXPECT_FALSE(running->isRunning());
    // Lets the held handler answer now. An answer to a cancelled download must neither call a
    // completion nor create a file.
    gate.release(2);
    velmora_test::runLoopFor(*loop_, std::chrono::milliseconds(300));
    EXPECT_TRUE(outcomes_.empty());
    EXPECT_TRUE(folder().empty());
}

TEST_F(Downloads, ADownloadThatCannotStartFailsLaterWithItsOwnError)
{
    LoopbackHttpServer server([&](const Request& r, Connection& c) { c.reply(200, body(r.target)); });
    // No folder to hold the temporary file.
    auto request = manager_->download(KTDownloadManager::requestWithURL(server.url("/x")),
                                      dir_.file("missing/x"), record("x"));
    // Reported through the main queue, not from inside download().
    EXPECT_EQ(outcomes_.count("x"), 0u);
    // The failure comes with the next turns of the loop, so a caller has the returned request in
    // hand before its completion runs.
    ASSERT_TRUE(pump([&] { return outcomes_["x"].calls == 1; }));
    ASSERT_TRUE(outcomes_["x"].error);
    EXPECT_EQ(outcomes_["x"].error->domain(), ns::NSPOSIXErrorDomain);
    // The error belongs to the manager and not to the network: it has the POSIX domain, this fixed
    // code and its own message.
    EXPECT_EQ(outcomes_["x"].error->code(), ENOMEM);
    EXPECT_EQ(outcomes_["x"].error->userInfo().string(ns::NSLocalizedDescriptionKey), "Could not start download.");
    EXPECT_EQ(request->backoffDelay(), 120);
    EXPECT_EQ(manager_->runningCount(), 0u);
    // The missing folder is noticed before anything is sent, so the server sees no request.
    EXPECT_TRUE(server.requests().empty());
}

// Stores what the manager reports in two lists, so a download that ended both ways, or twice,
// would show up in their lengths.
class RecordingDelegate : public KTDownloadManagerDelegate {
public:
    bool downloadDidFailWithError(const std::shared_ptr<KTDownloadRequest>&, const ns::Error& error) override
    {
        failures.push_back(error.code());
        return false;
    }
    void downloadDidFinish(const std::shared_ptr<KTDownloadRequest>& r) override { finished.push_back(r->URL()); }
    std::vector<std::int64_t> failures;
    std::vector<std::string> finished;
};

TEST_F(Downloads, TheDelegateFormReportsToTheDelegate)
{
    LoopbackHttpServer server([&](const Request& r, Connection& c) {
        if (r.target == "/missing")
            c.reply(404);
        else
            c.reply(200, body(r.target));
    });
    auto delegate = std::make_shared<RecordingDelegate>();
    manager_->download(KTDownloadManager::requestWithURL(server.url("/ok")), dir_.file("ok"), delegate);
    manager_->download(KTDownloadManager::requestWithURL(server.url("/missing")), dir_.file("missing"), delegate);
    // The two downloads run side by side and may end in either order, so the sum of both lists is
    // awaited.
    ASSERT_TRUE(pump([&] { return delegate->failures.size() + delegate->finished.size() == 2; }));
    EXPECT_EQ(delegate->finished, (std::vector<std::string>{server.url("/ok")}));
    EXPECT_EQ(delegate->failures, (std::vector<std::int64_t>{ns::URLErrorBadServerResponse}));
    // A request without delegate still downloads.
    auto bare = manager_->download(KTDownloadManager::requestWithURL(server.url("/bare")), dir_.file("bare"),
                                   std::shared_ptr<KTDownloadManagerDelegate>());
    // With no delegate nothing is called back, so the arrival of the file is the only sign that
    // the download is done.
    ASSERT_TRUE(pump([&] { return std::filesystem::exists(dir_.file("bare")); }));
    // A null delegate leaves the completion empty and does not install one that would do nothing.
    EXPECT_FALSE(bare->completion());
}

} // namespace
