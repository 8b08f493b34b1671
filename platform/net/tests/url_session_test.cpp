// The URL session against servers on 127.0.0.1 that the tests start: answers
// of several kinds, broken answers, time-outs, cancellation, redirects,
// cookies, TLS verification and the thread completions run on.
#include "platform/net/operation_queue.h"
#include "platform/net/tls_trust.h"
#include "platform/net/url_session.h"
#include "platform/net/tests/support/loopback_http_server.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstdlib>
#include <thread>
#include <signal.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves the declaration of environ to the program. ChildProcess hands it to posix_spawnp so
// that the child runs with the test's own environment.
extern char** environ;

namespace {

using velmora_test::LoopbackHttpServer;
using Connection = LoopbackHttpServer::Connection;
using Request = LoopbackHttpServer::Request;

// What one completion saw, copied out of the handler because the test reads it on another thread.
// When fetch gives up waiting it returns a default Outcome, with neither response nor error and
// with calls at 0.
struct Outcome {
    // Null and empty differ: the tests expect null beside an error, and an empty but non-null
    // buffer for an answer without a body, such as 204.
    ns::URLBytes data;
    std::optional<ns::URLResponse> response;
    std::optional<ns::URLError> error;
    bool onDelegateQueue = false;
    std::thread::id thread;
    int calls = 0;
};

// GoogleTest builds a new fixture for each test, so no test sees another's session, queue or
// counters. The queue is declared before the session because the session's initializer uses it.
class URLSessionTest : public ::testing::Test {
protected:
    std::shared_ptr<ns::OperationQueue> queue = ns::OperationQueue::create("test.urlsession", 4);
    std::shared_ptr<ns::URLSession> session = ns::URLSession::sessionWithConfiguration(
        ns::URLSessionConfiguration::ephemeralSessionConfiguration(), queue);

    // Runs the request and waits (bounded) for its completion.
    Outcome fetch(const ns::URLRequest& request)
    {
        auto task = start(request);
        // 60 s is longer than the 20 s that get() allows a request by default, so a request that
        // times out reports its own error before this wait gives up.
        if (outcome_.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
            ADD_FAILURE() << "no completion for " << request.url;
            return {};
        }
        // The promise is fulfilled from inside the completion, so the future can be ready while
        // the handler still runs or a second call is queued. Draining the queue first lets calls_
        // include such a call.
        queue->waitUntilAllOperationsAreFinished();
        Outcome result = outcome_.get();
        result.calls = calls_;
        return result;
    }

    // Starts one transfer and returns its task, so that a test can cancel it. The result goes to
    // outcome_ and the count to calls_, and both are replaced here: the previous transfer must
    // have completed before the next start.
    std::shared_ptr<ns::URLSessionDataTask> start(const ns::URLRequest& request)
    {
        // A std::promise cannot be copied. Holding it through a shared_ptr keeps the handler
        // copyable, and keeps the promise alive for as long as any copy of the handler exists.
        auto promise = std::make_shared<std::promise<Outcome>>();
        outcome_ = promise->get_future();
        calls_ = 0;
        auto task = session->dataTaskWithRequest(
            request, [this, promise, q = queue.get()](ns::URLBytes data, const ns::URLResponse* response,
                                                       const ns::URLError* error) {
                Outcome o;
                o.data = data;
                // Both pointers may be null, and an absent one leaves its optional empty. The
                // objects are copied, so the Outcome does not depend on how long the session keeps
                // them.
                if (response)
                    o.response = *response;
                if (error)
                    o.error = *error;
                o.onDelegateQueue = q->isCurrentQueue();
                o.thread = std::this_thread::get_id();
                // Only the first call fulfils the promise, since a second set_value would throw
                // std::future_error. Further calls still raise the counter, which is how a
                // completion that runs twice shows up as calls == 2.
                if (++calls_ == 1)
                    promise->set_value(std::move(o));
            });
        task->resume();
        return task;
    }

    // Sets only the address and the time-out in seconds. The method stays at the request's
    // default, which the first test expects to reach the server as GET.
    static ns::URLRequest get(const std::string& url, double timeout = 20)
    {
        ns::URLRequest r;
        r.url = url;
        r.timeoutInterval = timeout;
        return r;
    }

    // Belongs to the transfer begun last by start(). Its get() may be called once per transfer, by
    // fetch or by a test that called start() itself.
    std::future<Outcome> outcome_;
    // Atomic because the completion raises it on a queue thread while the test thread resets and
    // reads it.
    std::atomic<int> calls_{0};
};

// Makes a null buffer visible as "<null>", so that a comparison with "" passes only for a buffer
// that exists and is empty.
std::string text(const ns::URLBytes& data)
{
    return data ? std::string(data->begin(), data->end()) : std::string("<null>");
}

TEST_F(URLSessionTest, StatusAndBodyArePassedThroughForEveryAnswer)
{
    struct Case {
        int status;
        std::string body;
    } cases[] = {
        {200, "hello"}, {201, "made"}, {204, ""}, {304, ""}, {404, "<h1>not here</h1>"}, {500, "oops"},
    };
    // Each round has its own server, so the request count checked below starts from nothing. 404
    // and 500 are expected as ordinary responses with their bodies: an HTTP status alone is no
    // URLError.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        LoopbackHttpServer server([&](const Request&, Connection& conn) {
            // 204 and 304 carry no body and, by the rules of HTTP, no length.
            bool bodyless = c.status == 204 || c.status == 304;
            conn.reply(c.status, c.body, {{"X-Case", std::to_string(c.status)}}, !bodyless);
        });
        Outcome o = fetch(get(server.url("/status")));
        ASSERT_FALSE(o.error) << o.error->description;
        ASSERT_TRUE(o.response);
        EXPECT_EQ(o.response->statusCode, c.status);
        EXPECT_EQ(text(o.data), c.body);
        EXPECT_EQ(o.response->url, server.url("/status"));
        // The server sends the field as X-Case and it is looked up as x-case, so this also checks
        // that names match regardless of case.
        EXPECT_EQ(o.response->valueForHTTPHeaderField("x-case"), std::to_string(c.status));
        EXPECT_EQ(o.calls, 1);
        auto requests = server.requests();
        // Exactly one request shows that no answer, not even a 500, makes the session ask again.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].method, "GET");
        EXPECT_EQ(requests[0].target, "/status");
    }
}

TEST_F(URLSessionTest, BrokenAnswersBecomeURLErrors)
{
    struct Case {
        const char* name;
        // The raw answer of the case. Most of these are not well-formed HTTP exchanges, so the
        // handler writes to the connection itself or returns without sending anything.
        std::function<void(Connection&)> answer;
        int code;
    } cases[] = {
        {"body shorter than its length",
         [](Connection& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\nonly ten.."); },
         ns::URLErrorNetworkConnectionLost},
        {"closed without answering", [](Connection&) {}, ns::URLErrorNetworkConnectionLost},
        {"gzip that is not gzip",
         [](Connection& c) { c.reply(200, "this is plain text, not gzip", {{"Content-Encoding", "gzip"}}); },
         ns::URLErrorCannotDecodeContentData},
        {"not HTTP at all", [](Connection& c) { c.send("SSH-2.0-OpenSSH_9.2\r\n"); }, ns::URLErrorBadServerResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server([&](const Request&, Connection& conn) { c.answer(conn); });
        Outcome o = fetch(get(server.url("/broken")));
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->domain, ns::NSURLErrorDomain);
        EXPECT_EQ(o.error->code, c.code) << o.error->description;
        EXPECT_EQ(o.error->failingURL, server.url("/broken"));
        // Holds even for the first case, where a valid head and 10 of the promised 100 bytes
        // arrive before the close: a failed transfer hands over neither its response nor the
        // partial body.
        EXPECT_FALSE(o.response);
        EXPECT_FALSE(o.data);
        EXPECT_EQ(o.calls, 1);
    }
}

TEST_F(URLSessionTest, AServerThatNeverAnswersTimesOut)
{
    // The handler keeps the connection open until the client leaves, so nothing but the request's
    // own 0.5 s limit can end the transfer.
    LoopbackHttpServer server([](const Request&, Connection& conn) { conn.waitForPeerClose(); });
    Outcome o = fetch(get(server.url("/slow"), 0.5));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, ns::URLErrorTimedOut) << o.error->description;
    EXPECT_FALSE(o.response);
    EXPECT_FALSE(o.data);
}

TEST_F(URLSessionTest, AnAnswerThatStallsMidwayTimesOut)
{
    // The head and part of the body arrive, then nothing: the time-out counts
    // from the last byte received.
    LoopbackHttpServer server([](const Request&, Connection& conn) {
        // Sends 10 of 1000 announced bytes. The connection then stays open, which sets this apart
        // from the short body in BrokenAnswersBecomeURLErrors: there the close gives
        // URLErrorNetworkConnectionLost, here the silence must give URLErrorTimedOut.
        conn.send("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\nfirst part");
        conn.waitForPeerClose();
    });
    Outcome o = fetch(get(server.url("/stall"), 0.5));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, ns::URLErrorTimedOut) << o.error->description;
}

TEST_F(URLSessionTest, RequestsThatCannotBeMadeFailWithTheirCode)
{
    // None of these gets as far as an HTTP exchange, yet each must still end in one completion
    // carrying an error. libcurl can itself handle ftp and file addresses, so those two cases
    // check that the session restricts the scheme.
    struct Case {
        std::string url;
        int code;
    } cases[] = {
        {"http://127.0.0.1:" + std::to_string(velmora_test::closedLoopbackPort()) + "/", ns::URLErrorCannotConnectToHost},
        {"ftp://127.0.0.1/file", ns::URLErrorUnsupportedURL},
        {"file:///etc/hostname", ns::URLErrorUnsupportedURL},
        {"", ns::URLErrorBadURL},
        {"http://", ns::URLErrorBadURL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        Outcome o = fetch(get(c.url));
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->code, c.code) << o.error->description;
        EXPECT_FALSE(o.response);
        EXPECT_FALSE(o.data);
        EXPECT_EQ(o.calls, 1);
    }
}

TEST_F(URLSessionTest, RedirectsAreFollowedOnlyToWebSchemes)
{
    // One server plays both parts: /moved leads to a relative address on the same server, /to-file
    // to a local file, and any other path answers 200.
    LoopbackHttpServer server([](const Request& request, Connection& conn) {
        if (request.target == "/moved")
            conn.reply(302, "", {{"Location", "/final"}});
        else if (request.target == "/to-file")
            conn.reply(302, "", {{"Location", "file:///etc/hostname"}});
        else
            conn.reply(200, "arrived");
    });
    Outcome followed = fetch(get(server.url("/moved")));
    ASSERT_FALSE(followed.error);
    EXPECT_EQ(followed.response->statusCode, 200);
    // The response carries the address it finally came from, with the relative "/final" resolved
    // against the server's, and not the address that was asked for.
    EXPECT_EQ(followed.response->url, server.url("/final"));
    EXPECT_EQ(text(followed.data), "arrived");

    // The redirect target gets the same error as a file address requested directly, so a server
    // cannot make the session read a local file.
    Outcome refused = fetch(get(server.url("/to-file")));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, ns::URLErrorUnsupportedURL);
    EXPECT_FALSE(refused.data);
}

TEST_F(URLSessionTest, RequestThatDoesNotFollowRedirectsAnswersWithTheRedirectItself)
{
    // 302 turns a POST into a GET elsewhere, 307 would send the body again:
    // with following off neither target is ever asked.
    for (int status : {302, 307}) {
        SCOPED_TRACE(status);
        LoopbackHttpServer server([status](const Request& request, Connection& conn) {
            if (request.target == "/moved")
                conn.reply(status, "elsewhere", {{"Location", "/final"}});
            else
                conn.reply(200, "arrived");
        });
        ns::URLRequest request = get(server.url("/moved"));
        request.httpMethod = "POST";
        const std::string body = "secret=1";
        request.httpBody.assign(body.begin(), body.end());
        request.followRedirects = false;
        Outcome o = fetch(request);
        ASSERT_FALSE(o.error);
        EXPECT_EQ(o.response->statusCode, status);
        EXPECT_EQ(o.response->url, server.url("/moved"));
        EXPECT_EQ(text(o.data), "elsewhere");
        auto requests = server.requests();
        // A followed redirect would add a second entry for /final. The single entry also means
        // that the POST body went out only once.
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, "/moved");
    }
}

TEST_F(URLSessionTest, PostSendsMethodHeadersAndBodyAsGiven)
{
    LoopbackHttpServer server([](const Request&, Connection& conn) { conn.reply(200, "ok"); });
    ns::URLRequest request = get(server.url("/post"));
    request.httpMethod = "POST";
    // The length is given because the literal contains a NUL, at which a plain conversion would
    // stop after "a". The 9 bytes also include a line break, dashes as in a multipart boundary and
    // 0xff, so treating the body as text would change it.
    const std::string body = std::string("a\0b\r\n--x\xff", 9);
    request.httpBody.assign(body.begin(), body.end());
    ASSERT_TRUE(request.setValue("multipart/form-data; boundary=abc", "Content-Type"));
    ASSERT_TRUE(request.setValue("text/plain", "content-type")); // replaces the first
    Outcome o = fetch(request);
    ASSERT_FALSE(o.error);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, body);
    EXPECT_EQ(requests[0].header("Content-Type"), "text/plain");
    EXPECT_EQ(requests[0].header("Content-Length"), std::to_string(body.size()));
    // With "Expect: 100-continue" a client holds its body back until the server sends an interim
    // answer, which would delay the upload.
    EXPECT_FALSE(requests[0].hasHeader("Expect"));
}

TEST_F(URLSessionTest, UploadProgressCountsTheBodyUpToItsSize)
{
    LoopbackHttpServer server([](const Request&, Connection& conn) { conn.reply(200, "ok"); });
    ns::URLRequest request = get(server.url("/upload"));
    request.httpMethod = "POST";
    request.httpBody.assign(3u << 20, 'u'); // large enough to go out in pieces
    // Held by shared_ptr and locked because the progress function may be called on a thread other
    // than the test's. The function owns a share, so the record lives as long as any copy of the
    // request does.
    struct Seen {
        std::mutex mutex;
        std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    };
    auto seen = std::make_shared<Seen>();
    request.uploadProgress = [seen](std::int64_t sent, std::int64_t expected) {
        std::lock_guard lock(seen->mutex);
        seen->calls.emplace_back(sent, expected);
    };
    Outcome o = fetch(request);
    ASSERT_FALSE(o.error);
    std::lock_guard lock(seen->mutex);
    ASSERT_FALSE(seen->calls.empty());
    std::int64_t last = 0;
    for (const auto& [sent, expected] : seen->calls) {
        EXPECT_EQ(expected, std::int64_t(3u << 20));
        // Strictly greater, starting from 0: a first report of 0 bytes fails, and so does a
        // repeated one. Reports of 1048576 and then 3145728 pass, while 1048576 twice does not.
        EXPECT_GT(sent, last) << "each call reports more than the one before";
        last = sent;
    }
    EXPECT_EQ(last, std::int64_t(3u << 20)) << "the last call reports the whole body";
}

TEST_F(URLSessionTest, HeaderFieldsThatWouldAddLinesAreRefused)
{
    struct Case {
        const char* name;
        const char* value;
    } cases[] = {
        {"X-Test", "a\r\nInjected: yes"},
        {"X-Test", "a\nInjected: yes"},
        {"X-Test\r\nInjected", "yes"},
        {"X-Test: Injected", "yes"},
        {"", "empty name"},
    };
    // setValue takes the value first and the name second, the reverse of the table's columns. A
    // refused call must also leave the list as it was, here empty.
    for (const auto& c : cases) {
        ns::URLRequest request;
        EXPECT_FALSE(request.setValue(c.value, c.name)) << c.name;
        EXPECT_TRUE(request.headerFields.empty());
    }

    // Fields put into the list directly are checked again before sending.
    LoopbackHttpServer server([](const Request&, Connection& conn) { conn.reply(200); });
    ns::URLRequest request = get(server.url("/h"));
    request.headerFields.emplace_back("X-Good", "fine");
    // Appending to the list bypasses the check in setValue. The transfer is still expected to
    // succeed: the bad field is left out as a whole, while the good one beside it is sent.
    request.headerFields.emplace_back("X-Bad", "a\r\nInjected: yes");
    Outcome o = fetch(request);
    ASSERT_FALSE(o.error);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("X-Good"), "fine");
    EXPECT_FALSE(requests[0].hasHeader("Injected"));
    EXPECT_FALSE(requests[0].hasHeader("X-Bad"));
}

TEST_F(URLSessionTest, NoCookieIsKeptBetweenRequests)
{
    LoopbackHttpServer server([](const Request&, Connection& conn) {
        // Path=/ covers both addresses on the same server, so a session that stored cookies would
        // send this one along with /two.
        conn.reply(200, "c", {{"Set-Cookie", "session=secret; Path=/"}});
    });
    ASSERT_FALSE(fetch(get(server.url("/one"))).error);
    ASSERT_FALSE(fetch(get(server.url("/two"))).error);
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[1].hasHeader("Cookie"));
}

TEST_F(URLSessionTest, CompletionRunsOnceOnTheDelegateQueue)
{
    LoopbackHttpServer server([](const Request&, Connection& conn) { conn.reply(200, "x"); });
    Outcome o = fetch(get(server.url("/q")));
    EXPECT_TRUE(o.onDelegateQueue);
    // Together with the check before it, this rules out a completion run directly on the thread
    // that started the transfer.
    EXPECT_NE(o.thread, std::this_thread::get_id());
    EXPECT_EQ(o.calls, 1);
}

TEST_F(URLSessionTest, CancelEndsARunningTransferOnce)
{
    std::promise<void> arrived;
    LoopbackHttpServer server([&](const Request&, Connection& conn) {
        // Signals that the request has reached the server, so the cancel below hits a transfer in
        // progress and not one still connecting. It may run only once, because a promise accepts a
        // single value.
        arrived.set_value();
        conn.waitForPeerClose();
    });
    auto task = start(get(server.url("/hang")));
    ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    task->cancel();
    // The second call must change nothing: calls_ is still expected to be 1 after the queue has
    // drained.
    task->cancel();
    ASSERT_EQ(outcome_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    queue->waitUntilAllOperationsAreFinished();
    Outcome o = outcome_.get();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, ns::URLErrorCancelled);
    EXPECT_EQ(calls_, 1);
    EXPECT_EQ(task->state(), ns::URLSessionDataTask::State::completed);
    // The server sees the connection go.
    EXPECT_TRUE(server.waitForHandled(1));
}

TEST_F(URLSessionTest, CancelBeforeResumeCompletesWithoutConnecting)
{
    LoopbackHttpServer server([](const Request&, Connection& conn) { conn.reply(200); });
    std::promise<int> code;
    auto task = session->dataTaskWithRequest(get(server.url("/never")),
                                             [&](ns::URLBytes, const ns::URLResponse*, const ns::URLError* e) {
                                                 // 0 stands for a completion without an error, so an
                                                 // unexpected success fails the comparison below
                                                 // instead of dereferencing a null pointer.
                                                 code.set_value(e ? e->code : 0);
                                             });
    // Cancelling comes first on purpose. The resume that follows must neither open a connection
    // nor leave the handler uncalled, since a caller may be waiting for its completion.
    task->cancel();
    task->resume();
    auto f = code.get_future();
    ASSERT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(f.get(), ns::URLErrorCancelled);
    queue->waitUntilAllOperationsAreFinished();
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(URLSessionTest, DestroyingTheSessionCancelsWhatRuns)
{
    std::promise<void> arrived;
    LoopbackHttpServer server([&](const Request&, Connection& conn) {
        arrived.set_value();
        conn.waitForPeerClose();
    });
    auto task = start(get(server.url("/hang")));
    ASSERT_EQ(arrived.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Gives up the fixture's reference while the server still holds the request open. The server
    // would never finish by itself, so a completion can only come from the session's cancelling
    // the transfer.
    session.reset();
    ASSERT_EQ(outcome_.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    Outcome o = outcome_.get();
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, ns::URLErrorCancelled);
}

TEST_F(URLSessionTest, InvalidatedSessionRefusesNewTasks)
{
    LoopbackHttpServer server([](const Request&, Connection& conn) { conn.reply(200); });
    session->invalidateAndCancel();
    // A task can still be asked for after invalidation. It must complete with the cancelled error
    // instead of staying silent, and the server must see no request.
    Outcome o = fetch(get(server.url("/late")));
    ASSERT_TRUE(o.error);
    EXPECT_EQ(o.error->code, ns::URLErrorCancelled);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(URLSessionTest, ConcurrentTransfersAllCompleteWithTheirOwnBodies)
{
    // The server echoes the path, so each body names the request it belongs to and a mix-up
    // between transfers shows as a wrong string.
    LoopbackHttpServer server([](const Request& request, Connection& conn) { conn.reply(200, request.target); });
    constexpr int kCount = 12;
    std::mutex mutex;
    std::condition_variable done;
    std::vector<std::string> bodies(kCount);
    int finished = 0;
    for (int i = 0; i < kCount; ++i) {
        auto task = session->dataTaskWithRequest(
            get(server.url("/n" + std::to_string(i))),
            [&, i](ns::URLBytes data, const ns::URLResponse*, const ns::URLError*) {
                std::lock_guard lock(mutex);
                bodies[i] = text(data);
                ++finished;
                // Notified with the lock held, so the test cannot wake up and leave its locals
                // while this handler is still using the condition variable.
                done.notify_all();
            });
        // The loop drops its reference to the task right after this, so a transfer has to keep
        // running without its caller holding on to the task.
        task->resume();
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(done.wait_for(lock, std::chrono::seconds(60), [&] { return finished == kCount; }));
    for (int i = 0; i < kCount; ++i)
        EXPECT_EQ(bodies[i], "/n" + std::to_string(i));
}

TEST_F(URLSessionTest, CompressedBodiesArriveDecoded)
{
    const std::string plain = "hello, world\n";
    // Compressed by gzip itself rather than by the library that decodes it.
    std::string gz;
    // The doubled backslash leaves \n for the shell's printf to turn into the line break in plain.
    // With -n, gzip stores neither name nor time, so its output does not vary with them.
    FILE* pipe = popen("printf 'hello, world\\n' | gzip -n -c", "r");
    ASSERT_NE(pipe, nullptr);
    char buffer[256];
    // Appends by count because compressed data can contain NUL bytes. fread returns 0 at the end
    // of the output, which ends the loop.
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        gz.append(buffer, n);
    ASSERT_EQ(pclose(pipe), 0);
    ASSERT_NE(gz, plain);
    LoopbackHttpServer server([&](const Request&, Connection& conn) {
        conn.reply(200, gz, {{"Content-Encoding", "gzip"}});
    });
    Outcome o = fetch(get(server.url("/gz")));
    ASSERT_FALSE(o.error) << o.error->description;
    EXPECT_EQ(text(o.data), plain);
    // The test sets no such field, so the session itself has to announce which encodings it
    // accepts.
    EXPECT_FALSE(server.requests().at(0).header("Accept-Encoding").empty());
}

// --- TLS -------------------------------------------------------------------

class ChildProcess {
public:
    // Starts a program, found through PATH, with its standard output and error joined in one pipe
    // that readUntil reads. If the pipe cannot be made, both members stay at -1; if the program
    // cannot be started, pid_ does. Callers check started().
    ChildProcess(const std::vector<std::string>& argv)
    {
        int fds[2];
        // Close-on-exec keeps the child from inheriting the pipe's own descriptors. The copies
        // that adddup2 places at 1 and 2 do not carry the flag and so survive the exec.
        if (pipe2(fds, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        // posix_spawnp finds the end of the argument list by its null pointer. The other pointers
        // refer to the strings in argv, which outlive the call.
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        // The parent must give up its copy of the writing end. Otherwise read would never report
        // the end of the output after the child exits, and readUntil would wait out its full 30 s.
        close(fds[1]);
        out_ = fds[0];
    }
    ~ChildProcess()
    {
        // The check matters because kill with -1 would signal every process this user may signal.
        // The waitpid then reaps the child, so none is left behind as a zombie.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0)
            close(out_);
    }
    // Output until a line contains marker (bounded wait); "" on failure.
    std::string readUntil(const std::string& marker)
    {
        std::string data;
        char buffer[256];
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (data.find(marker) == std::string::npos || data.find('\n', data.find(marker)) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
            pollfd p{out_, POLLIN, 0};
            // Each poll gets only what is left of the 30 s, so a child that keeps printing other
            // lines cannot extend the wait.
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
                return {};
            ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0)
                return {};
            data.append(buffer, static_cast<std::size_t>(n));
        }
        return data;
    }
    bool started() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
    int out_ = -1;
};

TEST_F(URLSessionTest, AServerCertificateThatIsNotTrustedIsRefused)
{
    velmora_test::ScratchDir dir("vl-tls");
    std::string key = dir.file("key.pem"), cert = dir.file("cert.pem");
    std::string make = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 "
                       "-addext subjectAltName=IP:127.0.0.1 -days 1 -keyout '" + key + "' -out '" + cert +
                       "' >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) GTEST_SKIP() << "openssl cannot make a test certificate";
    {
        // Port 0 lets the system choose a free port, which the server then prints on its ACCEPT
        // line. The inner block ends the child before the scratch directory holding its key is
        // removed.
        ChildProcess server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-www", "-cert", cert, "-key", key});
        ASSERT_TRUE(server.started());
        std::string out = server.readUntil("ACCEPT");
        auto at = out.find("127.0.0.1:");
        ASSERT_NE(at, std::string::npos) << out;
        std::string port = out.substr(at + 10, out.find_first_not_of("0123456789", at + 10) - (at + 10));
        Outcome o = fetch(get("https://127.0.0.1:" + port + "/"));
        ASSERT_TRUE(o.error);
        EXPECT_EQ(o.error->code, ns::URLErrorServerCertificateUntrusted) << o.error->description;
        EXPECT_FALSE(o.data);
    }
}

// The loopback server's HTTPS mode with a certificate made here: refused
// while only the system's store is trusted, accepted once the test's
// authority is added, and the addition refused again once it is taken away.
TEST_F(URLSessionTest, TheTestsCertificateAuthorityIsTrustedOnlyWhileItIsSet)
{
    velmora_test::TestCertificate certificate;
    velmora_test::ScratchDir dir("tls-ca");
    LoopbackHttpServer server([](const Request& r, Connection& c) { c.reply(200, "secure " + r.target); },
                              certificate);
    // rfind limited to position 0 can match only at the start, so this is a test for the prefix.
    // It makes sure that the server really speaks HTTPS.
    ASSERT_EQ(server.url("/x").rfind("https://127.0.0.1:", 0), 0u);

    Outcome refused = fetch(get(server.url("/a")));
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->code, ns::URLErrorServerCertificateUntrusted) << refused.error->description;

    ASSERT_TRUE(ns::setURLSessionAdditionalCAFile(certificate.caFile(dir.path())));
    Outcome accepted = fetch(get(server.url("/b")));
    ASSERT_FALSE(accepted.error) << accepted.error->description;
    EXPECT_EQ(text(accepted.data), "secure /b");
    // The name checked is the address's: localhost is in the certificate
    // too, another name is not.
    Outcome byName = fetch(get("https://localhost:" + std::to_string(server.port()) + "/c"));
    // localhost may resolve to an address on which this server does not listen. A failure to
    // connect says nothing about the certificate and is let pass; any other error fails the test.
    if (!byName.error || byName.error->code != ns::URLErrorCannotConnectToHost) {
        ASSERT_FALSE(byName.error) << byName.error->description;
        EXPECT_EQ(text(byName.data), "secure /c");
    }

    // Another authority's server stays refused with the file set.
    velmora_test::TestCertificate other;
    LoopbackHttpServer stranger([](const Request&, Connection& c) { c.reply(200, "no"); }, other);
    Outcome strange = fetch(get(stranger.url("/")));
    ASSERT_TRUE(strange.error);
    EXPECT_EQ(strange.error->code, ns::URLErrorServerCertificateUntrusted);

    // An empty path removes the extra authority. The setting belongs to the process and not to the
    // session, so it would otherwise reach tests that run later.
    ASSERT_TRUE(ns::setURLSessionAdditionalCAFile({}));
    // Same server and same session as the accepted requests: the refusal shows that a connection
    // verified earlier is not reused once the authority is gone.
    Outcome again = fetch(get(server.url("/d")));
    ASSERT_TRUE(again.error);
    EXPECT_EQ(again.error->code, ns::URLErrorServerCertificateUntrusted);
}

TEST_F(URLSessionTest, ABodyLargerThanTheRequestAcceptsEndsTheTransfer)
{
    const std::string body(4096, 'x');
    // The body is 4096 bytes, so 4095 and 4096 lie on either side of the limit: a body of exactly
    // the limit is accepted. With a Content-Length the excess can be known before the body
    // arrives; without one it shows only as bytes are counted. -1 means no limit.
    struct Case {
        const char* name;
        std::int64_t limit;
        bool announced; // Content-Length sent
        bool fits;
    } cases[] = {
        {"announced, too large", 4095, true, false},
        {"unannounced, too large", 4095, false, false},
        {"exactly the limit", 4096, true, true},
        {"exactly the limit, unannounced", 4096, false, true},
        {"no limit", -1, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackHttpServer server([&](const Request&, Connection& conn) { conn.reply(200, body, {}, c.announced); });
        ns::URLRequest request = get(server.url("/big"));
        request.maximumBodySize = c.limit;
        Outcome o = fetch(request);
        if (c.fits) {
            ASSERT_FALSE(o.error) << o.error->description;
            EXPECT_EQ(text(o.data), body);
        } else {
            ASSERT_TRUE(o.error);
            EXPECT_EQ(o.error->code, ns::URLErrorDataLengthExceedsMaximum) << o.error->description;
            // The 4095 bytes that would have fitted are not handed over as a shortened answer.
            EXPECT_FALSE(o.data);
        }
    }
}

} // namespace

namespace {

// A body sent to a file: written from the file's offset, nothing kept in
// memory; a file that refuses the bytes ends the transfer.
TEST(URLSessionDownload, BodyGoesToTheFileFromItsOffset)
{
    std::string body;
    std::uint32_t x = 12345;
    for (int i = 0; i < 300'000; ++i) {
        // A fixed generator yields the same 300,000 bytes on each run. The unsigned arithmetic
        // wraps at 32 bits by definition, and the top byte is taken because the low bits of such a
        // generator repeat after short periods.
        x = x * 1103515245u + 12345u;
        body += static_cast<char>(x >> 24);
    }
    LoopbackHttpServer server([&](const Request&, Connection& c) { c.reply(200, body); });
    auto queue = ns::OperationQueue::create("test.download", 1);
    auto session =
        ns::URLSession::sessionWithConfiguration(ns::URLSessionConfiguration::ephemeralSessionConfiguration(), queue);
    velmora_test::ScratchDir dir("download");
    const std::string path = dir.file("body");

    struct Case {
        int flags;
        std::optional<int> error;
    };
    // The first descriptor can be written to. The second is read-only, so the first write to it
    // fails, which stands in for a file that refuses data.
    for (const Case& c : {Case{O_RDWR | O_CREAT | O_TRUNC, std::nullopt}, Case{O_RDONLY, ns::URLErrorCannotWriteToFile}}) {
        {
            // Each round starts again with a file of just 4 bytes, so the second case does not
            // find the first one's download in it.
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_EQ(::write(fd, "HEAD", 4), 4);
            ::close(fd);
        }
        // O_TRUNC is masked out because it would erase "HEAD". The seek below then puts the offset
        // at 4, where the body has to start.
        const int fd = ::open(path.c_str(), c.flags & ~O_TRUNC);
        ASSERT_GE(fd, 0);
        ::lseek(fd, 0, SEEK_END);
        std::promise<std::pair<std::size_t, std::optional<int>>> done;
        ns::URLRequest request;
        request.url = server.url("/file");
        auto task = session->downloadTaskWithRequest(
            request, fd, [&](ns::URLBytes data, const ns::URLResponse* response, const ns::URLError* error) {
                // 999 marks a null buffer. A successful download is expected to give size 0, that
                // is a buffer which exists but is empty because the bytes went to the file.
                done.set_value({data ? data->size() : 999, error ? std::optional<int>(error->code) : std::nullopt});
                (void)response;
            });
        task->resume();
        auto future = done.get_future();
        ASSERT_EQ(future.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        const auto [size, error] = future.get();
        ::close(fd);
        EXPECT_EQ(error, c.error);
        std::ifstream in(path, std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!c.error) {
            EXPECT_EQ(size, 0u);
            // Compared inside EXPECT_TRUE so that a failure prints the length, which should be
            // 300,004, and not two long binary strings.
            EXPECT_TRUE(written == "HEAD" + body) << written.size();
        } else {
            EXPECT_EQ(written, "HEAD");
        }
    }
}

// A program may end while another of its threads is inside OpenSSL (a
// transfer still running as the program quits): OpenSSL's own clean-up at
// exit would free what that thread uses. Each child readies the library as
// the transfers do, keeps a thread making TLS contexts and ends through
// exit(); every one ends with status 0.
TEST(TransferLibrary, AProgramMayEndWhileAnotherThreadIsInsideOpenSSL)
{
    for (int round = 0; round < 12; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child must not return into GoogleTest, or it would run the remaining tests a second
        // time. It leaves through the exit below.
        if (child == 0) {
            ns::detail::init_transfer_library();
            std::thread([] {
                // Runs without end and is detached, so it is still inside OpenSSL whenever the
                // main thread quits. Loading the certificate directory gives the library more to
                // do, and SSL_CTX_free accepts null.
                for (;;) {
                    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
                    if (context) SSL_CTX_load_verify_locations(context, nullptr, "/etc/ssl/certs");
                    SSL_CTX_free(context);
                }
            }).detach();
            // Waits from 5 ms in the first round to 16 ms in the last, so that the exit meets the
            // other thread at different points of its work.
            std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
            // exit and not _exit: only exit runs the handlers registered with atexit, which is
            // where a library's clean-up would take place.
            std::exit(0);
        }
        int status = 0;
        pid_t ended = 0;
        // waitpid with WNOHANG returns 0 while the child still runs. 500 rounds of 10 ms bound the
        // wait to about 5 s, so a child stuck in its exit fails the test and does not hang it.
        for (int wait = 0; wait < 500 && ended == 0; ++wait) {
            ended = ::waitpid(child, &status, WNOHANG);
            if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (ended == 0) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the child did not end within 5 s";
            continue;
        }
        ASSERT_EQ(ended, child);
        // Both parts are needed: a child killed by a signal, as after a crash on freed memory, has
        // no exit status to read.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << (WIFSIGNALED(status) ? "ended by signal " + std::to_string(WTERMSIG(status)) : "exit status " + std::to_string(WEXITSTATUS(status)));
    }
}

} // namespace
