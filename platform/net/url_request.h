// Values that travel through the URL session: the request, the response
// head, the transfer error and the received bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ns {

// Received bytes, shared and immutable once the transfer has finished.
using URLBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

enum class URLRequestCachePolicy {
    useProtocolCachePolicy,
    reloadIgnoringLocalCacheData,
};

// Default idle time-out of a request, in seconds.
inline constexpr double kURLRequestDefaultTimeout = 60.0;

// One HTTP(S) request. A plain value; the session copies what it needs.
struct URLRequest {
    std::string url;
    URLRequestCachePolicy cachePolicy = URLRequestCachePolicy::useProtocolCachePolicy;
    // Seconds the transfer may stay idle (no byte sent or received, the
    // connection attempt included) before it fails with URLErrorTimedOut.
    // Zero or less takes the session's default.
    double timeoutInterval = kURLRequestDefaultTimeout;
    std::string httpMethod = "GET";
    std::vector<std::pair<std::string, std::string>> headerFields;
    std::vector<std::uint8_t> httpBody;
    // False: a redirect answer (3xx) is the answer itself, and nothing is
    // sent to the place it names. For requests whose data must reach one
    // host only.
    bool followRedirects = true;
    // The most bytes of body accepted (-1: no limit); a larger answer ends
    // the transfer with URLErrorDataLengthExceedsMaximum, announced or not.
    std::int64_t maximumBodySize = -1;
    // Told the bytes of the request body sent so far and the body's size,
    // each time more of it has gone out. It runs on the session's transfer
    // thread and must not block: hand the figures on to a queue.
    std::function<void(std::int64_t sent, std::int64_t expected)> uploadProgress;

    // Replaces every field of that name (case-insensitive). A name or value
    // that holds CR, LF or NUL, or a name with a colon or a blank, would let
    // it write further header lines of its own; such a field is refused and
    // the call returns false.
    bool setValue(std::string_view value, std::string_view field);
    // The first value of the field (case-insensitive name), if any.
    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
};

// The head of an HTTP answer.
struct URLResponse {
    // Absolute text of the URL that answered (after redirects).
    std::string url;
    int statusCode = 0;
    // Header fields of the final answer, in the order received.
    std::vector<std::pair<std::string, std::string>> headerFields;

    std::optional<std::string> valueForHTTPHeaderField(std::string_view field) const;
    // Content-Length when the server gave one, otherwise -1.
    std::int64_t expectedContentLength() const;
};

inline constexpr char NSURLErrorDomain[] = "NSURLErrorDomain";

// Codes of transfer errors in NSURLErrorDomain. All are negative.
enum URLErrorCode : int {
    URLErrorUnknown = -1,
    URLErrorCancelled = -999,
    URLErrorBadURL = -1000,
    URLErrorTimedOut = -1001,
    URLErrorUnsupportedURL = -1002,
    URLErrorCannotFindHost = -1003,
    URLErrorCannotConnectToHost = -1004,
    URLErrorNetworkConnectionLost = -1005,
    URLErrorDNSLookupFailed = -1006,
    URLErrorHTTPTooManyRedirects = -1007,
    URLErrorResourceUnavailable = -1008,
    URLErrorNotConnectedToInternet = -1009,
    URLErrorBadServerResponse = -1011,
    URLErrorCannotDecodeRawData = -1015,
    URLErrorCannotDecodeContentData = -1016,
    URLErrorDataLengthExceedsMaximum = -1103,
    URLErrorSecureConnectionFailed = -1200,
    URLErrorServerCertificateHasBadDate = -1201,
    URLErrorServerCertificateUntrusted = -1202,
    URLErrorCannotLoadFromNetwork = -2000,
    URLErrorCannotWriteToFile = -3003,
};

// English description of a code of NSURLErrorDomain; a general text for
// codes this layer does not produce.
const char* URLErrorDescription(int code) noexcept;

// A transfer that failed.
struct URLError {
    std::string domain = NSURLErrorDomain;
    int code = URLErrorUnknown;
    // What went wrong, for logs: the description of the code, followed by the
    // transfer library's own words when it gave any.
    std::string description;
    std::string failingURL;
};

} // namespace ns
