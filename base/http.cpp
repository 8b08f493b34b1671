/*
 * Sends HTTP GET and multipart POST requests over one shared URL session and builds the form
 * bodies they carry. A request is translated into a platform request, started as a data task, and
 * its outcome reaches the caller as a response plus an error code. The blocking calls are the
 * asynchronous path with a wait on top. For a POST, the fields become an ordered list of parts, a
 * boundary found in none of them is chosen, and the bytes are laid out around it. The body and the
 * boundary travel together because the Content-Type header must name the same boundary.
 */
#include "base/http.h"

#include "base/error_category.h"
#include "base/exception.h"
#include "base/text_utils.h"
#include "base/utilities.h"
#include "platform/net/operation_queue.h"
#include "platform/net/url_session.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <strings.h>
#include <unistd.h>

namespace KT::net {

response::~response() = default;

// The view points into the response's own body, so it must not outlive that body. The bytes are
// taken as they are, with no check of their encoding.
std::string_view response::body_text() const noexcept
{
    // A missing body and an empty one both give an empty view.
    if (!body_ || body_->empty())
        return {};
    return std::string_view(reinterpret_cast<const char*>(body_->data()), body_->size());
}

namespace {

// Catch sites of the completion, as reported by KT::print_exception.
constexpr int kCompletionCatchLine = 82;

// Every request in this file goes out through here. The completion runs later, on the session's
// side, so whatever it captures must stay valid until then.
std::shared_ptr<ns::URLSessionDataTask> start(const ns::URLRequest& platformRequest, completion done)
{
    auto task = detail::shared_session()->dataTaskWithRequest(
        platformRequest,
        [done = std::move(done)](ns::URLBytes data, const ns::URLResponse* answer, const ns::URLError* error) {
            // An exception from the caller's completion is reported and stops here, so it does not
            // travel into the session code that made the call.
            try {
                std::string url = answer ? answer->url : std::string();
                // Without an answer the status is 0 and the URL is empty.
                std::int32_t status = answer ? static_cast<std::int32_t>(answer->statusCode) : 0;
                // The code reflects transport errors only: a 404 answer that comes without an
                // error gives status 404 and a code of 0, so callers must look at both.
                std::error_code ec = error ? KT::make_error_code(error->domain, error->code)
                                           : std::error_code(0, std::system_category());
                http::http_completion_response result(std::move(data), std::move(url), status);
                done(result, ec);
            } catch (const std::exception& e) {
                KT::print_exception(e, kCompletionCatchLine);
            } catch (...) {
                KT::print_unknown_exception(kCompletionCatchLine);
            }
        });
    // A data task is created suspended, and nothing is sent until it is resumed.
    task->resume();
    return task;
}

// Waits on the calling thread for the completion that runs on the session's
// queue. No limit of its own: the request's time-out ends a silent transfer.
http::response connect(const ns::URLRequest& platformRequest, std::error_code& ec)
{
    struct semaphore {
        std::mutex mutex;
        std::condition_variable signalled;
        bool done = false;
        http::response result;
        std::error_code error;
    };
    // Shared ownership, because the completion may still be unlocking the mutex when the waiting
    // thread has its result and returns. The last of the two to finish frees the state.
    auto shared = std::make_shared<semaphore>();
    start(platformRequest, [shared](const http::http_completion_response& r, const std::error_code& e) {
        std::lock_guard lock(shared->mutex);
        // Only the body and the status are carried over, so the URL of the answer is not part of
        // what the blocking calls return.
        shared->result.set_body(r.body());
        shared->result.set_code(r.status());
        shared->error = e;
        shared->done = true;
        shared->signalled.notify_all();
    });
    std::unique_lock lock(shared->mutex);
    // The predicate covers a completion that ran before the wait began, as well as spurious
    // wake-ups.
    shared->signalled.wait(lock, [&] { return shared->done; });
    ec = shared->error;
    // The explicit move is needed because the result is a member of the shared state, not a local.
    // Nothing writes to it once done is set.
    return std::move(shared->result);
}

// Sets the options that GET and POST share. It leaves the method, headers and body alone, so it
// may run before or after those are filled in.
void apply_common(ns::URLRequest& platformRequest, const request& r)
{
    platformRequest.url = r.url;
    // Any non-zero cache value lets the protocol's cache rules apply; 0 goes past local cache data
    // to the server.
    platformRequest.cachePolicy = r.cache != 0 ? ns::URLRequestCachePolicy::useProtocolCachePolicy
                                               : ns::URLRequestCachePolicy::reloadIgnoringLocalCacheData;
    platformRequest.timeoutInterval = static_cast<double>(r.timeout);
    platformRequest.followRedirects = r.follow_redirects;
    platformRequest.maximumBodySize = r.max_body;
}

} // namespace

namespace detail {

const std::shared_ptr<ns::URLSession>& shared_session()
{
    // Made once, under the guard of the local static, and never released:
    // completions may still be running while the process exits.
    static const auto* session = new std::shared_ptr<ns::URLSession>(ns::URLSession::sessionWithConfiguration(
        ns::URLSessionConfiguration::ephemeralSessionConfiguration(),
        ns::OperationQueue::create("kt.net.session")));
    return *session;
}

ns::URLRequest make_get_request(const request& r)
{
    ns::URLRequest platformRequest;
    apply_common(platformRequest, r);
    platformRequest.httpMethod = "GET";
    return platformRequest;
}

ns::URLRequest make_form_post_request(const request& r, const ns::Dict& form)
{
    ns::URLRequest platformRequest;
    // The static type of the form selects the ns::Dict overload, so a string that looks like a
    // file URL is sent as text and no file is read.
    KTSetMultipartFormBody(platformRequest, KTMultipartFormBody(form, KTUploaderPostFileName, KTUploaderPostFileData));
    apply_common(platformRequest, r);
    return platformRequest;
}

ns::URLRequest make_post_request(const request& r, const form_fields& fields)
{
    ns::Dict dict;
    for (const auto& [key, value] : fields)
        dict.set(key, value);
    return make_form_post_request(r, dict);
}

} // namespace detail

http::response get(const request& r, std::error_code& ec)
{
    // Clears what an earlier call left in the code; connect then overwrites it with the outcome of
    // this request.
    ec = std::error_code(0, std::system_category());
    return connect(detail::make_get_request(r), ec);
}

http::response post(const request& r, const form_fields& fields, std::error_code& ec)
{
    ec = std::error_code(0, std::system_category());
    return connect(detail::make_post_request(r, fields), ec);
}

void get_async(const request& r, completion done)
{
    // The task is dropped here, so a request started this way cannot be cancelled by the caller.
    // post_form_async is the variant that hands back a handle.
    start(detail::make_get_request(r), std::move(done));
}

void post_async(const request& r, const form_fields& fields, completion done)
{
    start(detail::make_post_request(r, fields), std::move(done));
}

transfer::transfer(std::shared_ptr<ns::URLSessionDataTask> task) : task_(std::move(task)) {}

void transfer::cancel()
{
    if (task_)
        task_->cancel();
}

std::shared_ptr<transfer> post_form_async(const request& r, const ns::Dict& form, completion done, upload_progress progress)
{
    ns::URLRequest platformRequest = detail::make_form_post_request(r, form);
    // The callback has to be in the request before start hands it to the session. Without one, the
    // request keeps its default.
    if (progress)
        platformRequest.uploadProgress = std::move(progress);
    return std::make_shared<transfer>(start(platformRequest, std::move(done)));
}

} // namespace KT::net

// --- multipart/form-data ------------------------------------------------------

namespace {

// One field of the form, ready to be written. A part with no fileName is a plain field; one with a
// fileName, even an empty one, gets the filename parameter in its header.
struct Part {
    std::string name;
    std::optional<std::string> fileName;
    std::vector<std::uint8_t> content;
};

void append(std::vector<std::uint8_t>& out, std::string_view text)
{
    out.insert(out.end(), text.begin(), text.end());
}

std::vector<std::uint8_t> bytes_of(std::string_view text)
{
    return std::vector<std::uint8_t>(text.begin(), text.end());
}

// A name or file name inside the quoted parameter of the header line.
std::string header_parameter(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // A quote would end the parameter and a line break would end the header line, so the three
        // are written as escapes: a"b becomes a%22b. A percent sign passes unchanged, so a name
        // that already holds %22 looks the same as an escaped quote.
        switch (c) {
        case '\r':
            out += "%0D";
            break;
        case '\n':
            out += "%0A";
            break;
        case '"':
            out += "%22";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string number_text(std::int64_t value)
{
    return std::to_string(value);
}

std::string number_text(double value)
{
    char buffer[64];
    // Without a precision, to_chars writes the shortest text that reads back as the same double,
    // whatever the locale: 0.1 gives "0.1" and 2.0 gives "2".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    return ec == std::errc() ? std::string(buffer, end) : std::string();
}

// Decodes in a single pass, so %2541 gives %41 and not A. A percent sign without two hex digits
// after it stays as it is.
std::string percent_decode(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = KT::hex_digit_value(text[i + 1]);
            int lo = KT::hex_digit_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                // For %41 the digits are 4 and 1, and 4 * 16 + 1 = 65, the letter A. The index
                // then skips the two digits, and the loop's own step skips the percent sign.
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

struct FileURL {
    std::string path;  // decoded
    bool local = true; // no host, or localhost
};

// The path of a file URL; nullopt for any other URL.
std::optional<FileURL> parse_file_url(std::string_view url)
{
    // The length is tested first because a string_view need not end in a null byte. The scheme
    // matches in either case.
    if (url.size() < 5 || strncasecmp(url.data(), "file:", 5) != 0)
        return std::nullopt;
    std::string_view rest = url.substr(5);
    FileURL result;
    // Without the two slashes, as in file:/tmp/a, there is no host and the URL counts as local.
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        std::string_view host = rest.substr(0, slash);
        result.local = host.empty() || (host.size() == 9 && strncasecmp(host.data(), "localhost", 9) == 0);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    rest = rest.substr(0, rest.find_first_of("?#"));
    result.path = percent_decode(rest);
    return result;
}

// Trailing slashes are ignored: for "/a/b/" the last other character is at index 3, the slash
// before it at index 2, and the result is "b". A path of slashes alone gives "/", an empty one
// stays empty.
std::string last_path_component(const std::string& path)
{
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string::npos)
        return path.empty() ? std::string() : std::string("/");
    std::size_t start = path.rfind('/', end);
    return path.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The whole file, or what could be read of it before an error.
std::vector<std::uint8_t> read_file(const std::string& path)
{
    std::vector<std::uint8_t> out;
    int fd;
    do {
        // O_CLOEXEC keeps the descriptor out of programs started meanwhile, and O_NOCTTY keeps a
        // terminal device from becoming the controlling terminal. An open broken off by a signal
        // is tried again.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    // A file that cannot be opened looks the same to the caller as an empty one.
    if (fd < 0)
        return out;
    std::vector<std::uint8_t> buffer(64 * 1024);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            // A file that cannot be read gives its header and no content.
            out.clear();
            break;
        }
        if (n == 0)
            break;
        out.insert(out.end(), buffer.begin(), buffer.begin() + n);
    }
    ::close(fd);
    return out;
}

// A URL of another scheme gives no part, so its field is left out of the form. A file URL that
// names another host still gives a part with the file name, but with empty content.
std::optional<Part> url_part(const std::string& key, const KTFormURL& url)
{
    auto file = parse_file_url(url.text);
    if (!file)
        return std::nullopt;
    Part part{key, last_path_component(file->path), {}};
    if (file->local)
        part.content = read_file(file->path);
    return part;
}

std::string value_text(const ns::Value& value)
{
    if (const std::string* s = value.stringPtr())
        return *s;
    // The order of the tests matters: booleans are sent as 1 or 0, and large unsigned values are
    // taken from uint64() before the signed reading is tried.
    if (value.isBoolean())
        return value.boolValue() ? "1" : "0";
    if (value.isLargeUnsigned())
        return std::to_string(*value.uint64());
    if (value.isInteger())
        return number_text(*value.int64());
    if (value.isReal())
        return number_text(*value.real());
    return value.description();
}

std::optional<Part> dict_part(const std::string& key, const ns::Dict& dict, const char* fileNameKey,
                              const char* fileDataKey)
{
    const ns::Value* name = dict.find(fileNameKey);
    const ns::Value* data = dict.find(fileDataKey);
    // A file part needs both entries: a name that is not null and a value that holds data. The
    // name itself may be a number, since value_text turns it into text.
    if (!name || name->isNull() || !data || !data->dataPtr())
        return std::nullopt;
    return Part{key, value_text(*name), data->dataPtr()->vector()};
}

std::optional<Part> value_part(const std::string& key, const ns::Value& value, const char* fileNameKey,
                               const char* fileDataKey)
{
    switch (value.type()) {
    case ns::Value::Type::String:
    case ns::Value::Type::Boolean:
    case ns::Value::Type::Integer:
    case ns::Value::Type::Real:
        return Part{key, std::nullopt, bytes_of(value_text(value))};
    case ns::Value::Type::Data:
        return Part{key, std::nullopt, value.dataPtr()->vector()};
    case ns::Value::Type::Dict:
        return dict_part(key, *value.dictPtr(), fileNameKey, fileDataKey);
    // Types with no form representation here give no part, and the caller skips the field.
    default:
        return std::nullopt;
    }
}

bool contains(const std::vector<std::uint8_t>& bytes, const std::string& text)
{
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// A boundary that occurs in no part: neither in its content nor in its
// header's name or file name.
std::string free_boundary(const std::vector<Part>& parts, const KTMultipartBoundarySource& source)
{
    // Tries boundaries until one is free. A caller's source must therefore give a different text
    // on later calls, since the same taken one would be asked for again and again.
    for (;;) {
        std::string boundary = source ? source() : KTRandomMultipartBoundary();
        // An empty text would match inside every name, and with no parts it would be accepted as a
        // boundary, so a random one takes its place.
        if (boundary.empty())
            boundary = KTRandomMultipartBoundary();
        bool taken = false;
        for (const Part& part : parts) {
            taken = contains(part.content, boundary) || part.name.find(boundary) != std::string::npos ||
                    (part.fileName && part.fileName->find(boundary) != std::string::npos);
            if (taken)
                break;
        }
        if (!taken)
            return boundary;
    }
}

// Lays the parts out in the order given and returns the boundary with the bytes. With boundary B,
// a field a holding 1 becomes --B, the disposition line, an empty line, 1, and --B-- as the end,
// each line closed by CR LF.
KTMultipartBody assemble(const std::vector<Part>& parts, const KTMultipartBoundarySource& source)
{
    const std::string boundary = free_boundary(parts, source);
    std::vector<std::uint8_t> out;
    if (parts.empty()) {
        // A form without parts is just the closing delimiter.
        append(out, "--" + boundary + "--\r\n");
        return {ns::Data(std::move(out)), boundary};
    }
    append(out, "--" + boundary + "\r\n");
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const Part& part = parts[i];
        std::string header = "Content-Disposition: form-data; name=\"" + header_parameter(part.name) + "\"";
        if (part.fileName)
            header += "; filename=\"" + header_parameter(*part.fileName) + "\"";
        header += "\r\n\r\n";
        append(out, header);
        // Content goes in byte for byte with no transfer encoding, which is why the boundary had
        // to be searched for in it.
        out.insert(out.end(), part.content.begin(), part.content.end());
        // The CR LF before the delimiter belongs to the delimiter, not to the content. Only the
        // last part is followed by the closing form with two more dashes.
        append(out, i + 1 < parts.size() ? "\r\n--" + boundary + "\r\n" : "\r\n--" + boundary + "--\r\n");
    }
    return {ns::Data(std::move(out)), boundary};
}

} // namespace

// Sixteen random bytes become 32 hex digits, which with the prefix of 8 makes 40 characters,
// within the 70 that MIME allows. None of them needs quoting in the Content-Type header.
std::string KTRandomMultipartBoundary()
{
    unsigned char random[16];
    kt_random_bytes(random, sizeof random);
    static const char digits[] = "0123456789abcdef";
    std::string boundary = "velmora-";
    for (unsigned char c : random) {
        // High half first: the byte 0xa7 is written as a7.
        boundary += digits[c >> 4];
        boundary += digits[c & 15];
    }
    return boundary;
}

KTMultipartBody KTMultipartFormBody(const KTFormFields& fields, const char* fileNameKey, const char* fileDataKey,
                                    const KTMultipartBoundarySource& boundaries)
{
    // Null key names fall back to the standard ones, so dict_part gets usable keys.
    if (!fileNameKey)
        fileNameKey = KTUploaderPostFileName;
    if (!fileDataKey)
        fileDataKey = KTUploaderPostFileData;
    std::vector<Part> parts;
    for (const auto& field : fields) {
        // A named reference, not a structured binding: clang 14 (the fuzz
        // build's compiler) cannot capture bindings in a lambda.
        const auto& key = field.first;
        const auto& value = field.second;
        std::optional<Part> part = std::visit(
            [&](const auto& v) -> std::optional<Part> {
                using T = std::decay_t<decltype(v)>;
                // The branch is picked at compile time by exact type. The last one takes whatever
                // is left as a KTFormURL, so a new alternative in the variant needs a branch of
                // its own before it.
                if constexpr (std::is_same_v<T, std::string>)
                    return Part{key, std::nullopt, bytes_of(v)};
                else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, double>)
                    return Part{key, std::nullopt, bytes_of(number_text(v))};
                else if constexpr (std::is_same_v<T, ns::Data>)
                    return Part{key, std::nullopt, v.vector()};
                else if constexpr (std::is_same_v<T, ns::Dict>)
                    return dict_part(key, v, fileNameKey, fileDataKey);
                else
                    return url_part(key, v);
            },
            value);
        // Only fields that gave no part are dropped; an empty string still makes a part with empty
        // content.
        if (part)
            parts.push_back(std::move(*part));
    }
    return assemble(parts, boundaries);
}

// Same steps as the overload for typed fields, but the kind of each value is found at run time by
// value_part, which has no case for file URLs.
KTMultipartBody KTMultipartFormBody(const ns::Dict& fields, const char* fileNameKey, const char* fileDataKey,
                                    const KTMultipartBoundarySource& boundaries)
{
    if (!fileNameKey)
        fileNameKey = KTUploaderPostFileName;
    if (!fileDataKey)
        fileDataKey = KTUploaderPostFileData;
    std::vector<Part> parts;
    for (const auto& [key, value] : fields)
        if (auto part = value_part(key, value, fileNameKey, fileDataKey))
            parts.push_back(std::move(*part));
    return assemble(parts, boundaries);
}

void KTSetMultipartFormBody(ns::URLRequest& request, const KTMultipartBody& body)
{
    request.httpMethod = "POST";
    // The boundary must be the one the body was assembled with, or the receiver finds no parts in
    // it. Setting both from one KTMultipartBody keeps them in step.
    request.setValue("multipart/form-data; boundary=" + body.boundary, "Content-Type");
    request.httpBody = body.data.vector();
}
