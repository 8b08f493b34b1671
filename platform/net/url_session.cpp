/*
 * Runs HTTP(S) transfers with libcurl's multi interface on one background thread per session and
 * hands each result to a callback queue. A task's resume() or cancel() places the task in a
 * mutex-guarded list and wakes the thread, which alone touches the curl handles and the table of
 * running transfers. libcurl's callbacks gather headers and body into the transfer until it
 * finishes, fails, goes idle or is cancelled. Each of those paths ends in the task's complete(),
 * which lets one outcome through and posts the handler. The library must be initialised before a
 * multi handle exists, so the engine's constructor does that first.
 */
#include "platform/net/url_session.h"
#include "platform/net/tls_trust.h"

#include "platform/net/operation_queue.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <pthread.h>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

namespace ns {

namespace detail {

// The tests' extra certificate authority (setURLSessionAdditionalCAFile).
std::mutex additional_ca_mutex;
// Guarded by additional_ca_mutex; an empty path means no extra authority.
std::string additional_ca_path;

// Returns a copy made under the lock, so callers can open or test the path without holding it.
std::string additional_ca_file()
{
    std::lock_guard lock(additional_ca_mutex);
    return additional_ca_path;
}

// Adds the certificates of the extra file to the store of the connection
// being set up (libcurl's OpenSSL context).
CURLcode add_additional_ca(CURL*, void* context, void*)
{
    // The path is read again here because this runs when a connection is set up, later than the
    // check in trust_additional_ca(). If it was cleared in between, the connection goes on with
    // the normal store.
    const std::string path = additional_ca_file();
    // With differing real and effective user ids the process runs with privileges its caller
    // lacks, so a file the caller chose must not widen what it trusts.
    if (path.empty() || ::getuid() != ::geteuid())
        return CURLE_OK;
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio)
        return CURLE_SSL_CACERT_BADFILE;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(context));
    int added = 0;
    // One file may hold several PEM certificates; the loop ends when no further one can be read.
    while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
        if (X509_STORE_add_cert(store, certificate) == 1)
            ++added;
        // The store takes its own reference, so the one from the reader has to be released whether
        // or not the add succeeded.
        X509_free(certificate);
    }
    BIO_free(bio);
    // A file that yields no certificate fails the connection instead of quietly continuing without
    // the extra authority. url_error_code_for() turns that result into
    // URLErrorSecureConnectionFailed.
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

// Installs the callback on a single easy handle, and only when a file is set, so ordinary
// transfers keep libcurl's own set-up untouched. Called from add() for each transfer.
void trust_additional_ca(CURL* easy)
{
    if (!additional_ca_file().empty() && ::getuid() == ::geteuid()) {
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, &add_additional_ca);
        curl_easy_setopt(easy, CURLOPT_SSL_CTX_DATA, nullptr);
    }
}

namespace {
std::once_flag transfer_library_once;
} // namespace

void init_transfer_library()
{
    // Sessions may be created on several threads at once; call_once makes the others wait for the
    // first. If the lambda throws, the flag stays unset and the next session tries again.
    std::call_once(transfer_library_once, [] {
        // The first initialisation decides whether OpenSSL registers its
        // clean-up at exit; libcurl's own comes after it.
        OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr);
        // Process-wide and never undone: other threads may still hold easy
        // handles while the process exits.
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw std::runtime_error("curl_global_init failed");
    });
}

} // namespace detail

namespace {

using Clock = std::chrono::steady_clock;

// What a failed transfer means to the caller, in NSURLErrorDomain terms.
int url_error_code_for(CURLcode result)
{
    // A callback that refuses data shows up as a write error, which falls to the default here;
    // finish() then replaces the code using the transfer's writeFailed and tooLarge flags.
    switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL:
        return URLErrorUnsupportedURL;
    case CURLE_URL_MALFORMAT:
        return URLErrorBadURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return URLErrorCannotFindHost;
    case CURLE_COULDNT_CONNECT:
        return URLErrorCannotConnectToHost;
    case CURLE_WEIRD_SERVER_REPLY:
        return URLErrorBadServerResponse;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3:
        return URLErrorNetworkConnectionLost;
    case CURLE_OPERATION_TIMEDOUT:
        return URLErrorTimedOut;
    case CURLE_TOO_MANY_REDIRECTS:
        return URLErrorHTTPTooManyRedirects;
    case CURLE_BAD_CONTENT_ENCODING:
        return URLErrorCannotDecodeContentData;
    case CURLE_FILESIZE_EXCEEDED:
        return URLErrorDataLengthExceedsMaximum;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
        return URLErrorSecureConnectionFailed;
    // These mean the handshake got as far as judging the certificate and rejected it, unlike the
    // group above, where no secure connection could be set up at all.
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return URLErrorServerCertificateUntrusted;
    default:
        return URLErrorUnknown;
    }
}

// Accepts only the characters HTTP allows in a method or field name: "X-Id" passes, "X Id", "X:Id"
// and an empty text do not. The range test comes first because strchr() would also match a zero
// byte, and unsigned char keeps bytes above 0x7F from turning negative.
bool is_token(std::string_view text)
{
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7F || std::strchr("()<>@,;:\\\"/[]?={}", c))
            return false;
    return true;
}

bool is_field_value(std::string_view text)
{
    // The explicit length 3 is needed: without it the view would stop at the NUL and that byte
    // would no longer be searched for.
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Strips blanks and line ends from both sides; text made only of those gives an empty string.
// on_header() relies on this to drop the CRLF that libcurl leaves on each line.
std::string trim(std::string_view text)
{
    auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    auto last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// Rounds up and never returns 0, because libcurl reads a zero time-out as "no limit" or "use the
// default". So 1.5 s gives 1500 and 0.0004 s gives 1.
long to_milliseconds(double seconds)
{
    double ms = std::ceil(seconds * 1000.0);
    // Written as a negated comparison so that NaN, for which every comparison is false, also lands
    // here along with zero and negative values.
    if (!(ms >= 1.0))
        return 1;
    if (ms > static_cast<double>(LONG_MAX / 2))
        return LONG_MAX / 2;
    return static_cast<long>(ms);
}

} // namespace

// Builds the error record used for every failure in the session. The detail, when there is one,
// follows the code's description in brackets.
URLError makeURLError(int code, const std::string& url, const std::string& detail)
{
    URLError error;
    error.domain = NSURLErrorDomain;
    error.code = code;
    error.description = URLErrorDescription(code);
    if (!detail.empty())
        error.description += " (" + detail + ")";
    error.failingURL = url;
    return error;
}

// ---------------------------------------------------------------------------
// The transfer thread of one session.

class URLSessionEngine {
public:
    explicit URLSessionEngine(const URLSessionConfiguration& configuration);
    ~URLSessionEngine();

    // False when the session no longer takes transfers.
    bool start(std::shared_ptr<URLSessionDataTask> task);
    void cancel(std::shared_ptr<URLSessionDataTask> task);
    void invalidate();

private:
    // State of one running transfer. libcurl keeps raw pointers to this object and to its error
    // buffer and request body, so it must stay at one address; that is why active_ holds it
    // through a unique_ptr.
    struct Transfer {
        std::shared_ptr<URLSessionDataTask> task;
        CURL* easy = nullptr;
        curl_slist* headers = nullptr;
        std::vector<std::uint8_t> requestBody;
        std::vector<std::uint8_t> received;
        bool writeFailed = false; // the body file refused bytes
        bool tooLarge = false;    // more body than the request accepts
        // Copied from the request's maximumBodySize; a negative value switches the count in
        // on_body() off.
        std::int64_t bodyLimit = -1;
        std::int64_t bodyBytes = 0;
        URLResponse response;
        char errorBuffer[CURL_ERROR_SIZE] = {};
        // Set when the transfer is added and on each sign of traffic; check_idle_timeouts()
        // measures from here, so the connection attempt counts as idle time too.
        Clock::time_point lastActivity;
        Clock::duration idleTimeout{};
        curl_off_t lastDownloaded = 0;
        curl_off_t lastUploaded = 0;

        // The easy handle goes first, since it still refers to the header list, and the body and
        // buffers are members that outlive this destructor's body. The handle must already be out
        // of the multi handle.
        ~Transfer()
        {
            if (easy)
                curl_easy_cleanup(easy);
            curl_slist_free_all(headers);
        }
    };

    // Static because libcurl takes plain function pointers; the Transfer arrives through the user
    // argument. They run on the engine thread, so they may touch the transfer without the lock.
    static size_t on_body(char* data, size_t size, size_t count, void* user);
    static size_t on_header(char* data, size_t size, size_t count, void* user);
    static int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow);

    void run();
    // Engine thread only.
    void add(std::shared_ptr<URLSessionDataTask> task);
    // finish() and abort() both destroy the transfer, so the pointer passed in is dead once they
    // return.
    void finish(Transfer* transfer, CURLcode result);
    void abort(Transfer* transfer, int code);
    int check_idle_timeouts();

    URLSessionConfiguration configuration_;
    CURLM* multi_ = nullptr;

    // Guards the two pending lists and the three flags below, which other threads write and run()
    // collects. It is not held while curl works or a task completes.
    std::mutex mutex_;
    std::vector<std::shared_ptr<URLSessionDataTask>> pendingAdds_;
    std::vector<std::shared_ptr<URLSessionDataTask>> pendingCancels_;
    // A one-time order that run() resets when it picks it up, whereas invalidated_ stays set and
    // makes start() refuse tasks from then on.
    bool cancelAll_ = false;
    bool invalidated_ = false;
    bool stopping_ = false;

    // Engine thread only.
    std::unordered_map<const URLSessionDataTask*, std::unique_ptr<Transfer>> active_;

    std::thread thread_;
};

URLSessionEngine::URLSessionEngine(const URLSessionConfiguration& configuration) : configuration_(configuration)
{
    detail::init_transfer_library();
    multi_ = curl_multi_init();
    if (!multi_)
        throw std::runtime_error("curl_multi_init failed");
    // Transfers beyond this number for one host wait inside the multi handle until a connection is
    // free.
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, configuration_.HTTPMaximumConnectionsPerHost);
    // Started last, because run() uses the multi handle at once.
    thread_ = std::thread([this] { run(); });
}

URLSessionEngine::~URLSessionEngine()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        invalidated_ = true;
    }
    // The thread may be asleep in curl_multi_poll(); without the wake-up the join would wait until
    // that poll times out.
    curl_multi_wakeup(multi_);
    // After the join no other thread uses the lists, the table or the multi handle, so the rest
    // works on them without the lock.
    thread_.join();
    // Whatever the thread did not get to is cancelled.
    for (auto& task : pendingAdds_)
        task->complete(nullptr, nullptr,
                       std::make_unique<URLError>(makeURLError(URLErrorCancelled, task->originalRequest().url)));
    for (auto& [key, transfer] : active_) {
        curl_multi_remove_handle(multi_, transfer->easy);
        transfer->task->complete(
            nullptr, nullptr,
            std::make_unique<URLError>(makeURLError(URLErrorCancelled, transfer->task->originalRequest().url)));
    }
    // Destroys the easy handles before the multi handle they belonged to is cleaned up.
    active_.clear();
    curl_multi_cleanup(multi_);
}

bool URLSessionEngine::start(std::shared_ptr<URLSessionDataTask> task)
{
    {
        std::lock_guard lock(mutex_);
        // Tested under the same lock that invalidate() takes, so a task is either refused here or
        // in the list before cancelAll_ is picked up, and none slips past the cancellation.
        if (invalidated_)
            return false;
        pendingAdds_.push_back(std::move(task));
    }
    curl_multi_wakeup(multi_);
    return true;
}

void URLSessionEngine::cancel(std::shared_ptr<URLSessionDataTask> task)
{
    {
        std::lock_guard lock(mutex_);
        pendingCancels_.push_back(std::move(task));
    }
    curl_multi_wakeup(multi_);
}

void URLSessionEngine::invalidate()
{
    {
        std::lock_guard lock(mutex_);
        invalidated_ = true;
        cancelAll_ = true;
    }
    curl_multi_wakeup(multi_);
}

size_t URLSessionEngine::on_body(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    size_t n = size * count;
    transfer->lastActivity = Clock::now();
    if (transfer->bodyLimit >= 0) {
        // With a limit of 10 and 8 bytes taken, a block of 3 gives 11 and is refused, while a
        // block of 2 fits exactly. The count is of decoded bytes, so a small compressed answer
        // that expands past the limit is stopped as well.
        if (static_cast<std::uint64_t>(transfer->bodyBytes) + n > static_cast<std::uint64_t>(transfer->bodyLimit)) {
            transfer->tooLarge = true;
            return 0; // ends the transfer
        }
        transfer->bodyBytes += static_cast<std::int64_t>(n);
    }
    // A negative descriptor collects the body in memory. Otherwise the bytes go straight to the
    // file, received stays empty, and the engine leaves the descriptor open for its owner.
    const int file = transfer->task->bodyFile_;
    if (file < 0) {
        transfer->received.insert(transfer->received.end(), data, data + n);
        return n;
    }
    // write() may take fewer bytes than offered or be interrupted by a signal, so the loop goes on
    // from the first byte not yet written.
    for (size_t at = 0; at < n;) {
        const ssize_t written = ::write(file, data + at, n - at);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            transfer->writeFailed = true;
            return 0; // ends the transfer
        }
        at += static_cast<size_t>(written);
    }
    return n;
}

// Called by libcurl once per complete header line. "Content-Type: text/html" with its CRLF is
// stored as the pair "Content-Type" and "text/html"; the blank line that ends the head has no
// colon and is skipped.
size_t URLSessionEngine::on_header(char* data, size_t size, size_t count, void* user)
{
    auto* transfer = static_cast<Transfer*>(user);
    size_t n = size * count;
    transfer->lastActivity = Clock::now();
    std::string_view line(data, n);
    auto& fields = transfer->response.headerFields;
    if (line.starts_with("HTTP/")) {
        // A new answer (after a redirect or an interim 1xx): its fields replace
        // those of the one before.
        fields.clear();
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
        // A line starting with a blank continues the field before it: "X-A: one" followed by "
        // two" becomes "one two".
        if (!fields.empty()) {
            std::string more = trim(line);
            if (!more.empty())
                fields.back().second += (fields.back().second.empty() ? "" : " ") + more;
        }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
        fields.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return n;
}

int URLSessionEngine::on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow)
{
    auto* transfer = static_cast<Transfer*>(user);
    // libcurl also calls this when nothing has moved, so the figures are compared with the last
    // ones. The callback must run before lastUploaded is updated below, or the change would no
    // longer be visible.
    if (ulnow != transfer->lastUploaded && transfer->task->request_.uploadProgress)
        transfer->task->request_.uploadProgress(static_cast<std::int64_t>(ulnow),
                                               static_cast<std::int64_t>(transfer->requestBody.size()));
    if (dlnow != transfer->lastDownloaded || ulnow != transfer->lastUploaded) {
        transfer->lastDownloaded = dlnow;
        transfer->lastUploaded = ulnow;
        transfer->lastActivity = Clock::now();
    }
    // Any other value would make libcurl abort the transfer.
    return 0;
}

void URLSessionEngine::add(std::shared_ptr<URLSessionDataTask> task)
{
    const URLRequest& request = task->originalRequest();
    // An empty method counts as GET. The reference binds to a temporary string that lives until
    // the end of this function.
    const std::string& method = request.httpMethod.empty() ? std::string("GET") : request.httpMethod;
    if (!is_token(method)) {
        task->complete(nullptr, nullptr,
                       std::make_unique<URLError>(makeURLError(URLErrorBadURL, request.url, "invalid HTTP method")));
        return;
    }

    auto transfer = std::make_unique<Transfer>();
    transfer->task = task;
    transfer->easy = curl_easy_init();
    if (!transfer->easy) {
        task->complete(nullptr, nullptr,
                       std::make_unique<URLError>(makeURLError(URLErrorUnknown, request.url, "out of memory")));
        return;
    }
    CURL* easy = transfer->easy;

    // One idle value serves both the check in check_idle_timeouts() and libcurl's connect time-out
    // below.
    double idle = request.timeoutInterval > 0 ? request.timeoutInterval : configuration_.timeoutIntervalForRequest;
    long idleMs = to_milliseconds(idle);
    transfer->idleTimeout = std::chrono::milliseconds(idleMs);
    transfer->lastActivity = Clock::now();

    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    // Keeps libcurl from using signals for its time-outs, which would not be safe in a process
    // with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // Only web schemes, also where a redirect points: a server must not be
    // able to send the session to file:// or another protocol.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, request.followRedirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_MAXREDIRS, configuration_.maximumRedirects);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    // The value 2 requires the certificate to match the host name in the URL.
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    detail::trust_additional_ca(easy);
    // The limit is enforced twice: libcurl can refuse an announced length before any body arrives,
    // and on_body() counts what is really delivered.
    transfer->bodyLimit = request.maximumBodySize;
    if (request.maximumBodySize >= 0)
        curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maximumBodySize));
    // Any encoding libcurl can decode, decoded before the body is handed on.
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, idleMs);
    // Caps the whole transfer, however lively it is; the idle time-out is separate and starts anew
    // with each sign of traffic.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, to_milliseconds(configuration_.timeoutIntervalForResource));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &URLSessionEngine::on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &URLSessionEngine::on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &URLSessionEngine::on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
    // Progress calls are off by default in libcurl, and on_progress() would not run without this.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);

    bool sendsBody = false;
    if (method == "GET") {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
        // Only methods other than GET and HEAD carry httpBody; for those two it is not sent.
        sendsBody = true;
        if (method == "POST")
            curl_easy_setopt(easy, CURLOPT_POST, 1L);
        else
            curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (sendsBody) {
        // libcurl does not copy POSTFIELDS, so the bytes are kept in the Transfer for as long as
        // the handle lives. The size is given explicitly because the body may contain zero bytes.
        transfer->requestBody = request.httpBody;
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->requestBody.size()));
        // An empty vector may return a null pointer, which libcurl would take as a request to
        // fetch the body through a read callback; a non-null pointer with size 0 sends an empty
        // body.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS,
                         transfer->requestBody.empty() ? "" : reinterpret_cast<const char*>(transfer->requestBody.data()));
        // The body is sent with the head; waiting for a 100 answer first
        // only costs a round trip (or a second with servers that never send one).
        transfer->headers = curl_slist_append(transfer->headers, "Expect:");
    }
    for (const auto& [name, value] : request.headerFields) {
        if (!is_token(name) || !is_field_value(value))
            continue; // would write header lines of its own
        // In libcurl's list "Name;" sends a field with an empty value, while "Name:" would remove
        // the field.
        std::string line = value.empty() ? name + ";" : name + ": " + value;
        transfer->headers = curl_slist_append(transfer->headers, line.c_str());
    }
    if (transfer->headers)
        curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headers);

    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        task->complete(nullptr, nullptr, std::make_unique<URLError>(makeURLError(URLErrorUnknown, request.url)));
        return;
    }
    // Keyed by the task's address so that run() can find the transfer when that task is cancelled;
    // the Transfer's own reference keeps the task alive and the key valid.
    active_.emplace(task.get(), std::move(transfer));
}

void URLSessionEngine::finish(Transfer* transfer, CURLcode result)
{
    // Taking ownership before erasing keeps the transfer, its task and its handle alive until this
    // function returns.
    auto owned = std::move(active_.at(transfer->task.get()));
    active_.erase(transfer->task.get());
    curl_multi_remove_handle(multi_, transfer->easy);
    const std::string& url = transfer->task->originalRequest().url;

    if (result != CURLE_OK) {
        // The error buffer holds the more specific text but may be empty, in which case the
        // general text for the code is used.
        std::string detail = transfer->errorBuffer[0] ? transfer->errorBuffer : curl_easy_strerror(result);
        int code = url_error_code_for(result);
        if (transfer->writeFailed)
            code = URLErrorCannotWriteToFile;
        // Comes after the code from url_error_code_for() because a refusal by on_body() reaches
        // this point only as a write error.
        if (transfer->tooLarge || result == CURLE_FILESIZE_EXCEEDED)
            code = URLErrorDataLengthExceedsMaximum;
        if (result == CURLE_UNSUPPORTED_PROTOCOL) {
            // Also what libcurl says when a server it reached answers with
            // something that is not an HTTP status line; that is the
            // server's fault, not the URL's.
            long status = 0;
            char* peer = nullptr;
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(transfer->easy, CURLINFO_PRIMARY_IP, &peer);
            if (status == 0 && peer && *peer)
                code = URLErrorBadServerResponse;
        }
        transfer->task->complete(nullptr, nullptr, std::make_unique<URLError>(makeURLError(code, url, detail)));
        return;
    }

    // Any complete answer counts as success whatever its status: a 404 arrives with its response
    // and body and no error.
    auto response = std::make_unique<URLResponse>(std::move(transfer->response));
    long status = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
    response->statusCode = static_cast<int>(status);
    char* effective = nullptr;
    curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &effective);
    // The effective URL belongs to the easy handle, so it is copied into the response before the
    // handle is cleaned up.
    response->url = effective ? effective : url;
    auto data = std::make_shared<const std::vector<std::uint8_t>>(std::move(transfer->received));
    transfer->task->complete(std::move(data), std::move(response), nullptr);
}

// Ends a transfer early with the given code, for cancellation and idle time-out. It erases from
// active_, so it must not be called while iterating over that table.
void URLSessionEngine::abort(Transfer* transfer, int code)
{
    auto owned = std::move(active_.at(transfer->task.get()));
    active_.erase(transfer->task.get());
    curl_multi_remove_handle(multi_, transfer->easy);
    transfer->task->complete(nullptr, nullptr,
                             std::make_unique<URLError>(makeURLError(code, transfer->task->originalRequest().url)));
}

// Fails the transfers that stayed idle past their time-out; returns how many
// milliseconds the loop may wait before the next one could expire.
int URLSessionEngine::check_idle_timeouts()
{
    auto now = Clock::now();
    // The expired ones are collected first, since abort() would invalidate the iterator of the
    // loop below.
    std::vector<Transfer*> expired;
    auto next = Clock::duration::max();
    for (auto& [key, transfer] : active_) {
        auto idleFor = now - transfer->lastActivity;
        if (idleFor >= transfer->idleTimeout)
            expired.push_back(transfer.get());
        else
            next = std::min(next, transfer->idleTimeout - idleFor);
    }
    for (auto* transfer : expired)
        abort(transfer, URLErrorTimedOut);
    // Nothing is left to expire, so the thread may sleep for a minute; new work wakes it anyway.
    if (next == Clock::duration::max())
        return 60 * 1000;
    // Rounded up so that a remainder of 0.2 ms becomes 1 ms and not a poll that returns at once.
    // With 300 ms left the wait is 300, with 50 s left it is cut to 1000.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(next).count();
    return static_cast<int>(std::clamp<long long>(ms, 1, 1000));
}

void URLSessionEngine::run()
{
    pthread_setname_np(pthread_self(), "kt.urlsession");
    for (;;) {
        std::vector<std::shared_ptr<URLSessionDataTask>> adds, cancels;
        bool cancelAll = false;
        {
            std::lock_guard lock(mutex_);
            // Leaves before taking the lists, so tasks still pending remain there for the
            // destructor to cancel.
            if (stopping_)
                return;
            // Swapping empties the shared lists in one step and lets the work below run without
            // the lock, so other threads can add or cancel meanwhile.
            adds.swap(pendingAdds_);
            cancels.swap(pendingCancels_);
            cancelAll = std::exchange(cancelAll_, false);
        }
        if (cancelAll) {
            for (auto& task : adds)
                task->complete(nullptr, nullptr,
                               std::make_unique<URLError>(makeURLError(URLErrorCancelled, task->originalRequest().url)));
            adds.clear();
            // abort() removes entries from active_, so the pointers are gathered before the first
            // call.
            std::vector<Transfer*> all;
            for (auto& [key, transfer] : active_)
                all.push_back(transfer.get());
            for (auto* transfer : all)
                abort(transfer, URLErrorCancelled);
        }
        // Adds go before cancels, so a task started and cancelled within the same round is found
        // in active_ and aborted.
        for (auto& task : adds)
            add(std::move(task));
        // A task not in active_ may have ended already; complete() then ignores the second
        // outcome.
        for (auto& task : cancels) {
            auto it = active_.find(task.get());
            if (it != active_.end())
                abort(it->second.get(), URLErrorCancelled);
            else
                task->complete(nullptr, nullptr,
                               std::make_unique<URLError>(makeURLError(URLErrorCancelled, task->originalRequest().url)));
        }

        int running = 0;
        curl_multi_perform(multi_, &running);
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            Transfer* transfer = nullptr;
            curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &transfer);
            // Copied before finish(), because removing the handle from the multi handle
            // invalidates the message.
            CURLcode result = message->data.result;
            if (transfer)
                finish(transfer, result);
        }
        int wait = check_idle_timeouts();
        // Sleeps until a socket is ready, curl_multi_wakeup() is called or the wait runs out,
        // whichever comes first.
        curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }
}

// ---------------------------------------------------------------------------

URLSession::URLSession(const URLSessionConfiguration& configuration, std::shared_ptr<Queue> delegateQueue)
    : configuration_(configuration),
      delegateQueue_(delegateQueue ? std::move(delegateQueue) : OperationQueue::create("kt.urlsession.cb", 1)),
      engine_(std::make_shared<URLSessionEngine>(configuration_))
{
}

std::shared_ptr<URLSession> URLSession::sessionWithConfiguration(const URLSessionConfiguration& configuration,
                                                                 std::shared_ptr<Queue> delegateQueue)
{
    return std::shared_ptr<URLSession>(new URLSession(configuration, std::move(delegateQueue)));
}

// Releasing the engine runs its destructor once no task holds it for a moment, and that waits for
// the thread and cancels what is left. Tasks hold only weak references and do not keep the engine
// running.
URLSession::~URLSession() = default;

// Only creates the task; nothing is sent until its resume().
std::shared_ptr<URLSessionDataTask> URLSession::dataTaskWithRequest(const URLRequest& request,
                                                                    CompletionHandler handler)
{
    return std::shared_ptr<URLSessionDataTask>(
        new URLSessionDataTask(nextTaskIdentifier_++, request, std::move(handler), engine_, delegateQueue_));
}

std::shared_ptr<URLSessionDataTask> URLSession::downloadTaskWithRequest(const URLRequest& request, int bodyFile,
                                                                        CompletionHandler handler)
{
    auto task = dataTaskWithRequest(request, std::move(handler));
    // Set before the caller receives the task, so the engine thread cannot see it change.
    task->bodyFile_ = bodyFile;
    return task;
}

void URLSession::invalidateAndCancel()
{
    // Cancels pending and running tasks; tasks resumed later are refused by start() and complete
    // with URLErrorCancelled.
    engine_->invalidate();
}

URLSessionDataTask::URLSessionDataTask(std::uint64_t identifier, URLRequest request,
                                       URLSession::CompletionHandler handler, std::weak_ptr<URLSessionEngine> engine,
                                       std::shared_ptr<Queue> delegateQueue)
    : taskIdentifier_(identifier),
      request_(std::move(request)),
      engine_(std::move(engine)),
      delegateQueue_(std::move(delegateQueue)),
      handler_(std::move(handler))
{
}

// Only the call that moves the state from suspended to running starts the transfer; further calls
// do nothing. A missing or invalidated engine ends the task as cancelled, so the handler still
// gets an answer.
void URLSessionDataTask::resume()
{
    State expected = State::suspended;
    if (!state_.compare_exchange_strong(expected, State::running))
        return;
    auto engine = engine_.lock();
    if (!engine || !engine->start(shared_from_this()))
        complete(nullptr, nullptr, std::make_unique<URLError>(makeURLError(URLErrorCancelled, request_.url)));
}

void URLSessionDataTask::cancel()
{
    State s = state_.load();
    // A suspended task has not been handed to the engine, so it is completed right here.
    if (s == State::suspended) {
        complete(nullptr, nullptr, std::make_unique<URLError>(makeURLError(URLErrorCancelled, request_.url)));
        return;
    }
    // The exchange fails if the transfer has completed meanwhile, and a repeated cancel finds
    // canceling and returns. If the transfer ends before the engine handles the request, its real
    // result is still delivered.
    if (s != State::running || !state_.compare_exchange_strong(s, State::canceling))
        return;
    if (auto engine = engine_.lock())
        engine->cancel(shared_from_this());
    else
        complete(nullptr, nullptr, std::make_unique<URLError>(makeURLError(URLErrorCancelled, request_.url)));
}

// Records the outcome of a task, callable from the engine thread or a caller's. The exchange loop
// lets the first caller alone set completed, so the handler is posted at most once however many
// paths race to end the task.
void URLSessionDataTask::complete(URLBytes data, std::unique_ptr<URLResponse> response,
                                  std::unique_ptr<URLError> error)
{
    State s = state_.load();
    do {
        if (s == State::completed)
            return;
    } while (!state_.compare_exchange_weak(s, State::completed));

    URLSession::CompletionHandler handler;
    {
        std::lock_guard lock(handlerMutex_);
        // Moved out so that the task no longer keeps alive whatever the handler captured.
        handler = std::move(handler_);
    }
    if (!handler)
        return;
    std::shared_ptr<const URLResponse> sharedResponse = std::move(response);
    std::shared_ptr<const URLError> sharedError = std::move(error);
    // The closure owns the response and the error, so the raw pointers passed to the handler are
    // valid only during the call; one of the two is null.
    delegateQueue_->async([handler = std::move(handler), data = std::move(data), sharedResponse, sharedError] {
        handler(data, sharedResponse.get(), sharedError.get());
    });
}

bool setURLSessionAdditionalCAFile(std::string pemFile)
{
    // Refused under the same condition the readers check, and the earlier path stays in place. A
    // new path applies to transfers added afterwards.
    if (::getuid() != ::geteuid())
        return false;
    std::lock_guard lock(detail::additional_ca_mutex);
    detail::additional_ca_path = std::move(pemFile);
    return true;
}

} // namespace ns
