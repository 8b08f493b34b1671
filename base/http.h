// KT::net: the suite's small HTTP client, and multipart/form-data bodies.
//
//   std::error_code ec;
//   KT::net::http::response r = KT::net::get({"https://host/api/time/api.php", 10, 0}, ec);
//   if (!ec && r.ok()) use(r.body());
//
//   KT::net::post_async({url, 30, 1}, {{"project", "x"}, {"properties", json}},
//       [](const KT::net::http::http_completion_response& r, const std::error_code& ec) { ... });
//
// Every request of the process goes through one URL session, made on first
// use and kept until the process ends; completions run on that session's
// operation queue (never on the calling thread). The synchronous forms wait
// for their completion on that queue, bounded only by the request's time-out.
//
// Errors: a transfer failure is a nonzero std::error_code in the "NSURL"
// category (codes of ns::URLErrorCode; the response then has status 0 and no
// body). An HTTP error status is no error: the code stays 0 in the system
// category, status() holds the HTTP status and ok() is false. Only 200 is ok.
#pragma once

#include "platform/foundation/value.h"
#include "platform/net/url_request.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace ns {
class URLSession;
class URLSessionDataTask;
}

namespace KT::net {

// The bytes of an answer, shared and immutable; null when nothing arrived.
using body_ptr = ns::URLBytes;

struct request {
    std::string url;        // absolute URL, UTF-8
    std::int64_t timeout = 60; // seconds without progress before the request fails
    std::int32_t cache = 1; // nonzero: protocol's cache rules; zero: ignore any cached data
    bool follow_redirects = true; // false: a 3xx answer is the response, its target gets nothing
    std::int64_t max_body = -1;   // the most bytes of answer taken (-1: no limit); more fails the request
};

using form_fields = std::unordered_map<std::string, std::string>;

class response {
public:
    response() = default;
    explicit response(body_ptr body) : body_(std::move(body)) {}
    virtual ~response();
    response(const response&) = default;
    response& operator=(const response&) = default;

    virtual std::int32_t status() const { return 0; }
    virtual bool ok() const { return status() == 0; }

    const body_ptr& body() const noexcept { return body_; }
    void set_body(body_ptr body) noexcept { body_ = std::move(body); }
    // The body's bytes as characters; empty when there is none.
    std::string_view body_text() const noexcept;

protected:
    body_ptr body_;
};

class url_response : public response {
public:
    url_response() = default;
    url_response(body_ptr body, std::string url) : response(std::move(body)), url_(std::move(url)) {}
    // Absolute URL of the answer (after redirects); empty when none came.
    const std::string& url() const noexcept { return url_; }

private:
    std::string url_;
};

class completion_response : public url_response {
public:
    using url_response::url_response;
};

namespace http {

class status_code {
public:
    explicit status_code(std::int32_t code = 0) : status_(code) {}
    std::int32_t code() const noexcept { return status_; }
    void set_code(std::int32_t code) noexcept { status_ = code; }

protected:
    std::int32_t status_ = 0;
};

class response : public net::response, public status_code {
public:
    response() = default;
    response(body_ptr body, std::int32_t status) : net::response(std::move(body)), status_code(status) {}
    std::int32_t status() const override { return status_; }
    bool ok() const override { return status_ == 200; }
};

class http_completion_response : public completion_response, public status_code {
public:
    http_completion_response() = default;
    http_completion_response(body_ptr body, std::string url, std::int32_t status)
        : completion_response(std::move(body), std::move(url)), status_code(status) {}
    std::int32_t status() const override { return status_; }
    bool ok() const override { return status_ == 200; }
};

} // namespace http

// Runs once per request, on the URL session's queue. An exception that
// escapes it is reported on standard output and goes no further.
using completion = std::function<void(const http::http_completion_response& response, const std::error_code& error)>;

http::response get(const request& r, std::error_code& ec);
http::response post(const request& r, const form_fields& fields, std::error_code& ec);
void get_async(const request& r, completion done);
void post_async(const request& r, const form_fields& fields, completion done);

// A request on its way. cancel() ends it: its completion then runs (once)
// with URLErrorCancelled, unless it has run already.
class transfer {
public:
    explicit transfer(std::shared_ptr<ns::URLSessionDataTask> task);
    void cancel();

private:
    std::shared_ptr<ns::URLSessionDataTask> task_;
};

// The bytes of the request body sent so far and its size. Called on the
// session's transfer thread, in order and before the completion is queued:
// it must not block (hand the figures to a queue).
using upload_progress = std::function<void(std::int64_t sent, std::int64_t expected)>;

// A multipart POST of the form (KTMultipartFormBody of the dictionary with
// the default file keys: a dictionary value with a file name and data is a
// file part).
std::shared_ptr<transfer> post_form_async(const request& r, const ns::Dict& form, completion done,
                                     upload_progress progress = {});

namespace detail {
// The platform requests that the operations above send; for tests.
ns::URLRequest make_get_request(const request& r);
ns::URLRequest make_post_request(const request& r, const form_fields& fields);
ns::URLRequest make_form_post_request(const request& r, const ns::Dict& form);
// The one URL session of the process.
const std::shared_ptr<ns::URLSession>& shared_session();
} // namespace detail

} // namespace KT::net

// --- multipart/form-data bodies ---------------------------------------------

// Default keys of a file entry: a dictionary value holding a file name under
// the first and the file's bytes under the second becomes a file part.
inline constexpr char KTUploaderPostFileName[] = "KTUploaderPostFileName";
inline constexpr char KTUploaderPostFileData[] = "KTUploaderPostFileData";

// A URL as a form value. A file URL ("file:///path/to/x.log") becomes a file
// part with the file's whole contents; any other URL adds nothing.
struct KTFormURL {
    std::string text;
};

// One value of a form. Text, numbers and data become plain parts; a
// dictionary becomes a file part when it holds a file name and data under
// the file keys; a file URL becomes a file part. (In the ns::Dict form
// below, any other property-list value, an array or a date, adds no part;
// a boolean is the number 1 or 0.)
using KTFormValue = std::variant<std::string, std::int64_t, double, ns::Data, ns::Dict, KTFormURL>;
using KTFormFields = std::vector<std::pair<std::string, KTFormValue>>;

// A multipart body and the boundary that separates its parts (which also
// goes into the Content-Type header).
struct KTMultipartBody {
    ns::Data data;
    std::string boundary;
};

// Where boundaries come from: a new random one at each call
// (KTRandomMultipartBoundary) unless a test gives its own.
using KTMultipartBoundarySource = std::function<std::string()>;
// "velmora-" and 32 random hexadecimal digits.
std::string KTRandomMultipartBoundary();

// The body: one part per field that gives one, in the order given, each
// opened by its Content-Disposition header; parts are separated by the
// delimiter line and the last is followed by the close delimiter. Lines end
// with CR LF; text goes as UTF-8. A null key stands for the default file key
// of that role. A form that gives no part at all yields the close delimiter
// alone.
//
// The boundary is new for every body and never occurs in any part's header
// or content (a boundary that does is replaced by the next one the source
// gives), so no content can end its part early or forge another.
//
// Names and file names go into the quoted header parameters as they are,
// except that CR, LF and the double quote (which would end the parameter
// or the header line) are written as %0D, %0A and %22, as browsers do.
KTMultipartBody KTMultipartFormBody(const KTFormFields& fields, const char* fileNameKey = nullptr,
                                    const char* fileDataKey = nullptr, const KTMultipartBoundarySource& boundaries = {});
// The same for a dictionary, in its key order.
KTMultipartBody KTMultipartFormBody(const ns::Dict& fields, const char* fileNameKey = nullptr,
                                    const char* fileDataKey = nullptr, const KTMultipartBoundarySource& boundaries = {});

// Makes request a POST of body: method "POST", Content-Type
// "multipart/form-data; boundary=<its boundary>", the body.
void KTSetMultipartFormBody(ns::URLRequest& request, const KTMultipartBody& body);
