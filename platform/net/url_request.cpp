/*
 * Keeps the header fields of requests and responses and gives error codes their texts. Both
 * classes look fields up through one helper that ignores the case of names, and the request's
 * setter uses the same comparison to replace an existing field. Content-Length is read through
 * that lookup too. The setter rejects text that could break out of its header line before it
 * changes the list.
 */
#include "platform/net/url_request.h"

#include <algorithm>
#include <charconv>

namespace ns {

namespace {

// Folds only the ASCII letters A to Z, independent of the locale, so "Content-Type" equals
// "content-type" while all other bytes must match exactly.
bool same_field_name(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// Returns a copy of the first match, so later fields of the same name are not seen. A field that
// is present but empty gives "", an absent one nullopt.
std::optional<std::string> find_field(const std::vector<std::pair<std::string, std::string>>& fields,
                                      std::string_view name)
{
    for (const auto& [key, value] : fields)
        if (same_field_name(key, name))
            return value;
    return std::nullopt;
}

bool has_line_break(std::string_view text)
{
    // The explicit length of 3 makes the NUL part of the set; without it the literal would end
    // before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

} // namespace

bool URLRequest::setValue(std::string_view value, std::string_view field)
{
    // Checked before anything is erased, so a refused call keeps the old value. Colon, space and
    // tab are barred from names only.
    if (field.empty() || has_line_break(field) || has_line_break(value) ||
        field.find_first_of(": \t") != std::string_view::npos)
        return false;
    // Removes every entry of that name, whatever its case, so one is left after the append, at the
    // end of the list.
    std::erase_if(headerFields, [&](const auto& entry) { return same_field_name(entry.first, field); });
    headerFields.emplace_back(std::string(field), std::string(value));
    return true;
}

std::optional<std::string> URLRequest::valueForHTTPHeaderField(std::string_view field) const
{
    return find_field(headerFields, field);
}

std::optional<std::string> URLResponse::valueForHTTPHeaderField(std::string_view field) const
{
    return find_field(headerFields, field);
}

// Gives -1 when the length is absent or unusable.
std::int64_t URLResponse::expectedContentLength() const
{
    auto text = valueForHTTPHeaderField("Content-Length");
    if (!text)
        return -1;
    std::int64_t length = -1;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
    // The whole text must be a number: "100" gives 100, while "12abc" stops early, " 5" fails
    // because from_chars skips no spaces, "-5" is negative and an overflow sets ec.
    if (ec != std::errc() || end != text->data() + text->size() || length < 0)
        return -1;
    return length;
}

// Returns string literals, so the caller frees nothing. An unlisted code gets the general text,
// never null.
const char* URLErrorDescription(int code) noexcept
{
    switch (code) {
    case URLErrorCancelled:
        return "The transfer was cancelled.";
    case URLErrorBadURL:
        return "The URL is malformed.";
    case URLErrorTimedOut:
        return "The server did not answer in time.";
    case URLErrorUnsupportedURL:
        return "The URL's scheme is not supported.";
    case URLErrorCannotFindHost:
        return "The host name could not be resolved.";
    case URLErrorCannotConnectToHost:
        return "The server refused the connection or could not be reached.";
    case URLErrorNetworkConnectionLost:
        return "The connection was closed before the answer was complete.";
    case URLErrorDNSLookupFailed:
        return "The name lookup failed.";
    case URLErrorHTTPTooManyRedirects:
        return "The server redirected too many times.";
    case URLErrorResourceUnavailable:
        return "The resource is not available.";
    case URLErrorNotConnectedToInternet:
        return "The computer is not connected to a network.";
    case URLErrorBadServerResponse:
        return "The server sent an answer that is not valid HTTP.";
    case URLErrorCannotDecodeRawData:
    case URLErrorCannotDecodeContentData:
        return "The server's answer could not be decoded.";
    case URLErrorDataLengthExceedsMaximum:
        return "The answer is larger than allowed.";
    case URLErrorSecureConnectionFailed:
        return "A secure connection to the server could not be made.";
    case URLErrorServerCertificateHasBadDate:
        return "The server's certificate has expired or is not yet valid.";
    case URLErrorServerCertificateUntrusted:
        return "The server's certificate is not trusted.";
    case URLErrorCannotLoadFromNetwork:
        return "The resource cannot be loaded from the network.";
    case URLErrorCannotWriteToFile:
        return "The downloaded data could not be written to its file.";
    default:
        return "The transfer failed.";
    }
}

} // namespace ns
