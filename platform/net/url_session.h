// ns::URLSession: HTTP(S) transfers with completion blocks.
//
//   auto queue = ns::OperationQueue::create("kt.net");
//   auto session = ns::URLSession::sessionWithConfiguration(
//       ns::URLSessionConfiguration::ephemeralSessionConfiguration(), queue);
//   ns::URLRequest request;
//   request.url = "https://example.org/api";
//   auto task = session->dataTaskWithRequest(request,
//       [](ns::URLBytes data, const ns::URLResponse* response, const ns::URLError* error) { ... });
//   task->resume();
//
// One session drives all of its transfers from one thread of its own with
// libcurl's multi interface; completions are handed to the session's
// delegate queue and never run on the caller's thread. The session keeps no
// cookies, no cache and no credentials between requests. TLS peers are always
// verified against the system's certificate store; only http and https are
// followed, redirects included.
#pragma once

#include "platform/foundation/queue.h"
#include "platform/net/url_request.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace ns {

struct URLSessionConfiguration {
    // Idle time-out of requests that give none, in seconds.
    double timeoutIntervalForRequest = kURLRequestDefaultTimeout;
    // Longest a whole transfer may take, in seconds (7 days).
    double timeoutIntervalForResource = 7 * 24 * 3600.0;
    // Connections kept open at the same time to one host.
    long HTTPMaximumConnectionsPerHost = 6;
    long maximumRedirects = 16;

    // No persistent cookies, cache or credentials.
    static URLSessionConfiguration ephemeralSessionConfiguration() { return {}; }
};

class URLSessionDataTask;
class URLSessionEngine; // the transfer thread; private to the module

class URLSession {
public:
    // data: the bytes received (possibly empty) when the transfer finished,
    // null when it failed. response: the answer's head, null when the
    // transfer failed. error: null on success. The pointers are valid for the
    // duration of the call.
    using CompletionHandler =
        std::function<void(URLBytes data, const URLResponse* response, const URLError* error)>;

    // delegateQueue runs the completions; without one the session makes a
    // serial queue of its own.
    static std::shared_ptr<URLSession> sessionWithConfiguration(const URLSessionConfiguration& configuration,
                                                                std::shared_ptr<Queue> delegateQueue = nullptr);

    // Cancels what is still running (each completion then gets
    // URLErrorCancelled) and stops the transfer thread.
    ~URLSession();

    // A suspended task; resume() starts it. The handler is called exactly
    // once, on the delegate queue.
    std::shared_ptr<URLSessionDataTask> dataTaskWithRequest(const URLRequest& request, CompletionHandler handler);

    // The same, with the body written to bodyFile (from its current
    // offset) instead of memory; the caller keeps the descriptor open until
    // the handler has run. On success the handler's data is empty. A write
    // the file refuses ends the transfer with URLErrorCannotWriteToFile.
    std::shared_ptr<URLSessionDataTask> downloadTaskWithRequest(const URLRequest& request, int bodyFile,
                                                                CompletionHandler handler);

    // Cancels every running task; tasks made or resumed afterwards complete
    // with URLErrorCancelled at once.
    void invalidateAndCancel();

    const URLSessionConfiguration& configuration() const noexcept { return configuration_; }
    const std::shared_ptr<Queue>& delegateQueue() const noexcept { return delegateQueue_; }

    URLSession(const URLSession&) = delete;
    URLSession& operator=(const URLSession&) = delete;

private:
    URLSession(const URLSessionConfiguration& configuration, std::shared_ptr<Queue> delegateQueue);

    URLSessionConfiguration configuration_;
    std::shared_ptr<Queue> delegateQueue_;
    std::shared_ptr<URLSessionEngine> engine_;
    std::atomic<std::uint64_t> nextTaskIdentifier_{1};
};

class URLSessionDataTask : public std::enable_shared_from_this<URLSessionDataTask> {
public:
    enum class State { suspended, running, canceling, completed };

    void resume();
    // A task that has not completed yet completes with URLErrorCancelled.
    void cancel();

    State state() const noexcept { return state_.load(); }
    std::uint64_t taskIdentifier() const noexcept { return taskIdentifier_; }
    const URLRequest& originalRequest() const noexcept { return request_; }

    URLSessionDataTask(const URLSessionDataTask&) = delete;
    URLSessionDataTask& operator=(const URLSessionDataTask&) = delete;

private:
    friend class URLSession;
    friend class URLSessionEngine;

    URLSessionDataTask(std::uint64_t identifier, URLRequest request, URLSession::CompletionHandler handler,
                       std::weak_ptr<URLSessionEngine> engine, std::shared_ptr<Queue> delegateQueue);

    // Hands the completion to the delegate queue once; later calls do nothing.
    void complete(URLBytes data, std::unique_ptr<URLResponse> response, std::unique_ptr<URLError> error);

    const std::uint64_t taskIdentifier_;
    const URLRequest request_;
    std::weak_ptr<URLSessionEngine> engine_;
    std::shared_ptr<Queue> delegateQueue_;
    int bodyFile_ = -1; // set before resume; -1: the body goes to memory
    std::atomic<State> state_{State::suspended};
    std::mutex handlerMutex_;
    URLSession::CompletionHandler handler_;
};

// A URLError of NSURLErrorDomain with the code's description.
URLError makeURLError(int code, const std::string& url, const std::string& detail = {});

// For tests that serve HTTPS themselves: the certificates of a PEM file
// that every session trusts besides the system's store (empty: none).
// Honoured only while the process's real and effective user ids are equal,
// like the suite's other test overrides; answers whether it was taken.
bool setURLSessionAdditionalCAFile(std::string pemFile);

} // namespace ns
