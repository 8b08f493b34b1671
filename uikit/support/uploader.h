// KTUploader: one multipart/form-data POST of a form to an https address,
// with the fraction of the body sent and the whole reply.
//
//   KTUploader::uploadPostData(post, "https://host/api/supportlogs/api.php",
//       [](double fraction) { showProgress(fraction); },
//       [](const std::optional<ns::Data>& reply, int status) { ... });
//
// The request: POST, the form's multipart body (a fresh boundary, see
// base/http.h), reload ignoring cached data, a time-out of 10 s without
// progress, no redirect followed (the data goes to the one host named).
// Only https is sent to, with the peer's certificate verified; any other
// address ends the upload at once as failed, nothing sent.
//
// The reply is the whole body, bounded to KTUploaderMaxReplyBytes (a larger
// one fails the upload). The delegate, the progress and the completion run
// on the main thread, and the delegate is told of the end exactly once:
//   transport failure, time-out, cancel   "upload failed: %@" (error) → no reply
//   HTTP status other than 200             "upload http status: %ld" (warning) → the reply as received
// Cancel (from any thread) ends the upload on the main queue at once as
// failed with NSURLErrorDomain -999; the session's later report of the
// cancelled transfer finds no delegate.
#pragma once

#include "platform/foundation/value.h"
#include "platform/net/url_request.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace KT::net {
class transfer;
}

inline constexpr std::int64_t KTUploaderMaxReplyBytes = 1 << 20;

class KTUploader;

class KTUploaderDelegate {
public:
    virtual ~KTUploaderDelegate() = default;
    // The reply (nullopt when none came) and the HTTP status (0 without one).
    virtual void uploaderDidFinishWithReply(KTUploader& uploader, const std::optional<ns::Data>& reply, int status) = 0;
    virtual void uploaderProgress(KTUploader&, double) {}
};

class KTUploader : public std::enable_shared_from_this<KTUploader> {
public:
    using Completion = std::function<void(const std::optional<ns::Data>& reply, int status)>;
    using Progress = std::function<void(double fraction)>;

    // The POST request for the form, not sent.
    static ns::URLRequest requestWithURL(const std::string& url, const ns::Dict& postData);
    // Uploads with blocks; progress may be empty. Callable from any thread;
    // the upload starts from the main queue.
    static void uploadPostData(const ns::Dict& postData, const std::string& url, Progress progress,
                               Completion completion);
    // Starts an upload now; the uploader keeps itself (and its delegate)
    // alive until the delegate has been told.
    static std::shared_ptr<KTUploader> create(const std::string& url, const ns::Dict& postData,
                                              std::shared_ptr<KTUploaderDelegate> delegate);

    void cancel();
    // The reply kept so far (the whole body once the upload ended).
    std::optional<ns::Data> receivedData() const;

    // Seconds without progress before an upload fails (10); for tests.
    static void setTimeoutInterval(double seconds);
    static double timeoutInterval();

private:
    KTUploader(std::string url, std::shared_ptr<KTUploaderDelegate> delegate);
    void start(const ns::Dict& postData);
    void finish(const std::optional<ns::Data>& reply, int status, const std::string& failure);

    const std::string url_;
    mutable std::mutex mutex_;
    std::shared_ptr<KTUploaderDelegate> delegate_; // main thread; dropped once told
    std::shared_ptr<KT::net::transfer> transfer_;
    std::shared_ptr<KTUploader> self_; // alive while the upload runs
    std::optional<ns::Data> received_;
};

// Turns the delegate calls into two blocks.
class KTUploaderProxy : public KTUploaderDelegate {
public:
    KTUploader::Completion completionHandler;
    KTUploader::Progress progressHandler;
    void uploaderDidFinishWithReply(KTUploader& uploader, const std::optional<ns::Data>& reply, int status) override;
    void uploaderProgress(KTUploader& uploader, double fraction) override;
};
