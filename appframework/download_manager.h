// KTDownloadManager: files downloaded from the web into destination files,
// at most three at a time, the rest queued; the queue waits while the
// machine is offline, and failed downloads are retried after a growing
// delay when their completion asks for it.
//
//   auto& manager = KTDownloadManager::sharedDownloadManager();
//   manager.download(KTDownloadManager::requestWithURL(url), "/home/u/.cache/Velmora/packs.mpack",
//       [](const std::shared_ptr<KTDownloadRequest>& request, const ns::Error* error) {
//           if (!error) return false;                                   // done
//           return !request->contentNotModifiedSinceLastDownload();      // retry after the back-off
//       });
//
// What arrives is written to a hidden temporary file in the destination's
// folder and renamed over the destination only once it is complete (and,
// when the request names a SHA-256 digest, only when it matches): a
// destination is never left half written. An answer with an HTTP error
// status is a failure and is never stored. Everything, the completions
// included, runs on the main run loop.
#pragma once

#include "platform/foundation/clock.h"
#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "platform/net/url_request.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ns {
class RunLoop;
class URLSession;
class URLSessionDataTask;
} // namespace ns

class KTDownloadManager;

class KTDownloadRequest : public std::enable_shared_from_this<KTDownloadRequest> {
public:
    // Called once per attempt: error null on success; on failure a true
    // result asks for a retry after the back-off delay.
    using Completion = std::function<bool(const std::shared_ptr<KTDownloadRequest>& request, const ns::Error* error)>;

    static std::shared_ptr<KTDownloadRequest> initWithManager(const std::shared_ptr<KTDownloadManager>& manager,
                                                              ns::URLRequest request, std::string destination);
    // Cancels a running download.
    ~KTDownloadRequest();

    const std::string& URL() const { return request_.url; }
    const ns::URLRequest& request() const { return request_; }
    const std::string& destination() const { return destination_; }
    double backoffDelay() const { return backoffDelay_; }
    bool contentNotModifiedSinceLastDownload() const { return notModified_; }
    const Completion& completion() const { return completion_; }
    void setCompletion(Completion completion) { completion_ = std::move(completion); }
    // A SHA-256 digest (64 hex digits) the file must have; a download that
    // does not match fails and is not stored.
    void setExpectedSHA256(std::string hex) { expectedSHA256_ = std::move(hex); }
    bool isRunning() const { return download_ != nullptr; }

    // Same class, same URL, same destination.
    bool isEqual(const KTDownloadRequest& other) const;

    void start();
    void cancel();
    // 0 or less becomes 120 s; anything else doubles, at most 3,600 s.
    void incrementBackoffDelay();
    void resetBackoffDelay() { backoffDelay_ = 0; }

    struct Attempt;

private:
    KTDownloadRequest(std::weak_ptr<KTDownloadManager> manager, ns::URLRequest request, std::string destination);
    std::shared_ptr<ns::URLSessionDataTask> startDownloadTask();
    void attemptEnded(const std::shared_ptr<Attempt>& attempt, ns::URLBytes data, std::optional<ns::URLResponse> response,
                      std::optional<ns::URLError> error);
    void cancelUnmodifiedResourceDownload();
    void downloadDidFinish(const std::shared_ptr<ns::URLSessionDataTask>& task);
    void downloadDidFailWithError(const std::shared_ptr<ns::URLSessionDataTask>& task, const ns::Error& error);

    ns::URLRequest request_;
    std::shared_ptr<ns::URLSessionDataTask> download_;
    std::weak_ptr<KTDownloadManager> manager_;
    std::string destination_;
    double backoffDelay_ = 0;
    Completion completion_;
    bool notModified_ = false;
    std::string expectedSHA256_;
};

class KTDownloadManagerDelegate {
public:
    virtual ~KTDownloadManagerDelegate() = default;
    // True asks for a retry.
    virtual bool downloadDidFailWithError(const std::shared_ptr<KTDownloadRequest>& request, const ns::Error& error) = 0;
    virtual void downloadDidFinish(const std::shared_ptr<KTDownloadRequest>& request) = 0;
};

class KTDownloadManager : public std::enable_shared_from_this<KTDownloadManager> {
public:
    struct Environment {
        // The URL session; default: one of the manager's own.
        std::shared_ptr<ns::URLSession> session;
        // The main run loop: everything runs there. Default: ns::RunLoop::main().
        std::shared_ptr<ns::RunLoop> mainLoop;
        // Whether the machine is online, and where the monitor posts
        // KTNetworkConnectionMonitorDidConnect (from monitor). Defaults:
        // the shared connection monitor and the default centre.
        std::function<bool()> connected;
        ns::NotificationCenter* center = nullptr;
        const void* monitor = nullptr;
    };

    static KTDownloadManager& sharedDownloadManager();
    static std::shared_ptr<KTDownloadManager> create();
    static std::shared_ptr<KTDownloadManager> create(Environment environment);
    // Removes the observer and cancels the delayed restarts.
    ~KTDownloadManager();

    // A request with the protocol's cache policy and a 10 s time-out.
    static ns::URLRequest requestWithURL(const std::string& url);
    // With that cache policy and time-out, "Accept-Encoding: gzip", and,
    // with a date, "If-Modified-Since" in HTTP form.
    static ns::URLRequest requestWithURL(const std::string& url, ns::URLRequestCachePolicy cachePolicy,
                                         double timeoutInterval,
                                         std::optional<std::chrono::system_clock::time_point> ifModifiedSince);

    std::shared_ptr<KTDownloadRequest> download(const ns::URLRequest& request, const std::string& destination,
                                                KTDownloadRequest::Completion completion);
    // A null delegate gives a request without completion.
    std::shared_ptr<KTDownloadRequest> download(const ns::URLRequest& request, const std::string& destination,
                                                std::shared_ptr<KTDownloadManagerDelegate> delegate);
    void cancelDownload(const std::shared_ptr<KTDownloadRequest>& request);

    std::uint64_t simultaneousDownloads() const { return simultaneousDownloads_; }
    void setSimultaneousDownloads(std::uint64_t limit) { simultaneousDownloads_ = limit; }

    std::size_t queuedCount() const { return requestQueue_.size(); }
    std::size_t runningCount() const { return downloads_.size(); }

    // Internal steps, public for the requests.
    void enqueue(const std::shared_ptr<KTDownloadRequest>& request);
    void dequeue();
    void downloadDidFinish(const std::shared_ptr<KTDownloadRequest>& request);
    void downloadDidFailWithError(const std::shared_ptr<KTDownloadRequest>& request, const ns::Error& error);
    void networkDidConnect();

    const Environment& environment() const { return env_; }

private:
    explicit KTDownloadManager(Environment environment);
    void startDownload(const std::shared_ptr<KTDownloadRequest>& request);
    void restartDownload(const std::shared_ptr<KTDownloadRequest>& request);
    void downloadDidComplete(const std::shared_ptr<KTDownloadRequest>& request);
    static bool contains(const std::vector<std::shared_ptr<KTDownloadRequest>>& list, const KTDownloadRequest& request);

    Environment env_;
    std::vector<std::shared_ptr<KTDownloadRequest>> requestQueue_;
    std::vector<std::shared_ptr<KTDownloadRequest>> downloads_;
    std::uint64_t simultaneousDownloads_ = 3;
    ns::NotificationCenter::ObserverToken observer_;
};

// The HTTP date of RFC 1123, in GMT: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string KTHTTPDateString(std::chrono::system_clock::time_point date);
