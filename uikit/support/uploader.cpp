/*
 * Posts a form over HTTPS and gives the outcome to a delegate on the main queue, once per upload.
 * Control runs from uploadPostData or create into start, whose network callbacks hop to the main
 * queue and end in finish. An uploader holds a reference to itself from create until finish, so
 * callers need not keep it, while the callbacks hold weak ones. The mutex is released before the
 * delegate is called. KTUploaderProxy turns the delegate's calls into plain handlers.
 */
#include "uikit/support/uploader.h"

#include "base/http.h"
#include "base/utilities.h"
#include "platform/foundation/main_queue.h"

#include <atomic>
#include <cstring>
#include <strings.h>

namespace {

// In seconds and shared by the whole process; a change affects requests built later, not those
// under way.
std::atomic<double> timeout{10.0};

bool isHTTPS(const std::string& url)
{
    return url.size() > 8 && strncasecmp(url.c_str(), "https://", 8) == 0;
}

KT::net::request requestFor(const std::string& url)
{
    KT::net::request r;
    r.url = url;
    // Rounds to whole seconds: 2.6 gives 3, while 0.3 gives 0, which is then raised to 1.
    r.timeout = static_cast<std::int64_t>(timeout.load() + 0.5);
    if (r.timeout < 1)
        r.timeout = 1;
    r.cache = 0; // reload, ignoring cached data
    // A redirect could lead to an address that has not passed isHTTPS.
    r.follow_redirects = false;
    r.max_body = KTUploaderMaxReplyBytes;
    return r;
}

} // namespace

void KTUploader::setTimeoutInterval(double seconds)
{
    timeout = seconds;
}

double KTUploader::timeoutInterval()
{
    return timeout.load();
}

ns::URLRequest KTUploader::requestWithURL(const std::string& url, const ns::Dict& postData)
{
    ns::URLRequest request = KT::net::detail::make_form_post_request(requestFor(url), postData);
    return request;
}

void KTUploader::uploadPostData(const ns::Dict& postData, const std::string& url, Progress progress,
                                Completion completion)
{
    auto proxy = std::make_shared<KTUploaderProxy>();
    proxy->completionHandler = std::move(completion);
    proxy->progressHandler = std::move(progress);
    // The returned pointer may be dropped, since the uploader keeps itself, and with it the proxy,
    // until finish.
    ns::mainQueue().async([postData, url, proxy] { create(url, postData, proxy); });
}

std::shared_ptr<KTUploader> KTUploader::create(const std::string& url, const ns::Dict& postData,
                                               std::shared_ptr<KTUploaderDelegate> delegate)
{
    std::shared_ptr<KTUploader> uploader(new KTUploader(url, std::move(delegate)));
    // Has to precede start: without this reference the weak pointers in the callbacks could find
    // nothing, and the delegate would not be told.
    uploader->self_ = uploader;
    uploader->start(postData);
    return uploader;
}

KTUploader::KTUploader(std::string url, std::shared_ptr<KTUploaderDelegate> delegate)
    : url_(std::move(url)), delegate_(std::move(delegate))
{
}

void KTUploader::start(const ns::Dict& postData)
{
    if (!isHTTPS(url_)) {
        // Nothing leaves the machine but over verified TLS.
        std::weak_ptr<KTUploader> weak = weak_from_this();
        ns::mainQueue().async([weak, url = url_] {
            if (auto self = weak.lock())
                self->finish(std::nullopt, 0, "not an https address: " + url);
        });
        return;
    }
    std::weak_ptr<KTUploader> weak = weak_from_this();
    auto transfer = KT::net::post_form_async(
        requestFor(url_), postData,
        [weak](const KT::net::http::http_completion_response& response, const std::error_code& error) {
            std::optional<ns::Data> reply;
            if (!error && response.body())
                reply = ns::Data(std::vector<std::uint8_t>(*response.body()));
            const int status = response.status();
            const std::string failure = error ? error.message() + " (" + std::to_string(error.value()) + ")" : "";
            ns::mainQueue().async([weak, reply, status, failure, failed = static_cast<bool>(error)] {
                if (auto self = weak.lock()) {
                    {
                        std::lock_guard lock(self->mutex_);
                        if (!failed)
                            self->received_ = reply;
                    }
                    self->finish(failed ? std::nullopt : reply, failed ? 0 : status, failure);
                }
            });
        },
        [weak](std::int64_t sent, std::int64_t expected) {
            ns::mainQueue().async([weak, sent, expected] {
                auto self = weak.lock();
                // Without a known total there is no fraction to report, and zero would be a
                // divisor.
                if (!self || expected <= 0)
                    return;
                std::shared_ptr<KTUploaderDelegate> delegate;
                {
                    std::lock_guard lock(self->mutex_);
                    delegate = self->delegate_;
                }
                if (delegate)
                    delegate->uploaderProgress(*self, static_cast<double>(sent) / static_cast<double>(expected));
            });
        });
    std::lock_guard lock(mutex_);
    transfer_ = std::move(transfer);
}

// The first ending wins: it moves the delegate out under the lock, so a later call finds none and
// returns.
void KTUploader::finish(const std::optional<ns::Data>& reply, int status, const std::string& failure)
{
    std::shared_ptr<KTUploaderDelegate> delegate;
    std::shared_ptr<KTUploader> keep;
    {
        std::lock_guard lock(mutex_);
        delegate = std::move(delegate_);
        delegate_.reset();
        transfer_.reset();
        // Keeps the object alive until this function returns. Dropping the last reference inside
        // the block would destroy the mutex while it is locked.
        keep = std::move(self_);
    }
    if (!delegate)
        return; // told already
    if (!failure.empty())
        KTLogError("upload failed: %s", failure.c_str());
    else if (status != 0 && status != 200)
        KTLogWarning("upload http status: %ld", static_cast<long>(status));
    // A status other than 200 is logged, but its reply is still passed on; judging it is left to
    // the delegate.
    delegate->uploaderDidFinishWithReply(*this, failure.empty() ? reply : std::nullopt, status);
}

void KTUploader::cancel()
{
    std::weak_ptr<KTUploader> weak = weak_from_this();
    ns::mainQueue().async([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        std::shared_ptr<KT::net::transfer> transfer;
        {
            std::lock_guard lock(self->mutex_);
            transfer = self->transfer_;
        }
        // Finish clears the transfer, so cancelling after the end does nothing.
        if (!transfer)
            return;
        transfer->cancel();
        // Reports the end here without waiting for the transfer's own callback, which would find
        // the delegate gone.
        self->finish(std::nullopt, 0,
                     std::string(ns::URLErrorDescription(ns::URLErrorCancelled)) + " (" +
                         std::to_string(ns::URLErrorCancelled) + ")");
    });
}

std::optional<ns::Data> KTUploader::receivedData() const
{
    std::lock_guard lock(mutex_);
    return received_;
}

void KTUploaderProxy::uploaderDidFinishWithReply(KTUploader&, const std::optional<ns::Data>& reply, int status)
{
    // The block is let go once called: nothing keeps the caller's objects
    // after the end.
    auto completion = std::move(completionHandler);
    completionHandler = nullptr;
    progressHandler = nullptr;
    if (completion)
        completion(reply, status);
}

void KTUploaderProxy::uploaderProgress(KTUploader&, double fraction)
{
    if (progressHandler)
        progressHandler(fraction);
}
