#include "platform/net/mail_submission.h"

#include "platform/net/tls_trust.h"

#include <curl/curl.h>
#include <openssl/evp.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace ns {

namespace {

std::string base64(std::string_view bytes)
{
    std::string out(4 * ((bytes.size() + 2) / 3), '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return out;
}

bool isPrintableAscii(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// The body with CRLF line ends, Base64 in lines of 76 characters.
std::string encodedBody(std::string_view body)
{
    std::string normalised;
    normalised.reserve(body.size() + body.size() / 32);
    for (std::size_t i = 0; i < body.size(); ++i) {
        const char c = body[i];
        if (c == '\r') {
            normalised += "\r\n";
            if (i + 1 < body.size() && body[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            normalised += "\r\n";
        } else {
            normalised += c;
        }
    }
    const std::string encoded = base64(normalised);
    std::string out;
    for (std::size_t at = 0; at < encoded.size(); at += 76) out += encoded.substr(at, 76) + "\r\n";
    return out;
}

std::string rfc5322Date()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buffer[64];
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const long offset = local.tm_gmtoff / 60;
    std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[local.tm_wday],
                  local.tm_mday, months[local.tm_mon], local.tm_year + 1900, local.tm_hour, local.tm_min,
                  local.tm_sec, offset < 0 ? '-' : '+', std::labs(offset) / 60, std::labs(offset) % 60);
    return buffer;
}

struct Upload {
    std::string text;
    std::size_t at = 0;
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* context)
{
    auto* upload = static_cast<Upload*>(context);
    const std::size_t room = size * count;
    const std::size_t n = std::min(room, upload->text.size() - upload->at);
    std::memcpy(buffer, upload->text.data() + upload->at, n);
    upload->at += n;
    return n;
}

// The server's answers as the session went (each line it sent).
int collectAnswers(CURL*, curl_infotype type, char* data, std::size_t size, void* context)
{
    if (type == CURLINFO_HEADER_IN) {
        std::string line(data, size);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        static_cast<std::vector<std::string>*>(context)->push_back(std::move(line));
    }
    return 0;
}

struct EasyFree {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

} // namespace

bool isPlainMailAddress(std::string_view address)
{
    if (address.empty() || address.size() > 254) return false;
    const auto at = address.find('@');
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size()) return false;
    if (address.find('@', at + 1) != std::string_view::npos) return false;
    for (unsigned char c : address) {
        if (!isPrintableAscii(c) || c == ' ') return false;
        if (std::strchr(",;<>\"()[]\\:", c)) return false;
    }
    const std::string_view domain = address.substr(at + 1);
    if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos) return false;
    return true;
}

bool isMailServerHost(std::string_view host)
{
    if (host.empty() || host.size() > 253 || host.front() == '-' || host.front() == '.') return false;
    for (unsigned char c : host)
        if (!(std::isalnum(c) || c == '-' || c == '.')) return false;
    return true;
}

std::string mailHeaderValue(std::string_view value)
{
    std::string clean;
    for (char c : value)
        if (c != '\r' && c != '\n') clean += c;
    bool ascii = true;
    for (unsigned char c : clean)
        if (!isPrintableAscii(c) && c != '\t') ascii = false;
    if (ascii) return clean;
    // Encoded words of at most 45 bytes each (60 Base64 characters), cut
    // only between UTF-8 sequences.
    std::string out;
    std::size_t at = 0;
    while (at < clean.size()) {
        std::size_t end = std::min(clean.size(), at + 45);
        while (end < clean.size() && end > at && (static_cast<unsigned char>(clean[end]) & 0xC0) == 0x80) --end;
        if (end == at) end = std::min(clean.size(), at + 45);
        if (!out.empty()) out += "\r\n ";
        out += "=?UTF-8?B?" + base64(std::string_view(clean).substr(at, end - at)) + "?=";
        at = end;
    }
    return out;
}

std::string mailMessageText(const MailMessage& message)
{
    std::string text;
    text += "From: <" + mailHeaderValue(message.from) + ">\r\n";
    text += "To: <" + mailHeaderValue(message.to) + ">\r\n";
    text += "Subject: " + mailHeaderValue(message.subject) + "\r\n";
    text += "Date: " + rfc5322Date() + "\r\n";
    text += "MIME-Version: 1.0\r\n";
    text += "Content-Type: text/plain; charset=UTF-8\r\n";
    text += "Content-Transfer-Encoding: base64\r\n";
    text += "\r\n";
    text += encodedBody(message.body);
    return text;
}

MailResult submitMail(const MailServer& server, const MailMessage& message)
{
    MailResult result;
    if (!isMailServerHost(server.host) || server.port <= 0 || server.port > 65535) {
        result.detail = "The mail server's address is not valid.";
        return result;
    }
    if (!isPlainMailAddress(message.from) || !isPlainMailAddress(message.to)) {
        result.detail = "The address is not valid.";
        return result;
    }
    ns::detail::init_transfer_library();
    std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
    if (!easy) {
        result.detail = "The mail could not be prepared.";
        return result;
    }
    const std::string url =
        std::string(server.implicitTLS ? "smtps://" : "smtp://") + server.host + ":" + std::to_string(server.port);
    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
    curl_easy_setopt(e, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    detail::trust_additional_ca(e);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 10L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT, 30L);
    if (!server.user.empty()) {
        curl_easy_setopt(e, CURLOPT_USERNAME, server.user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, server.password.c_str());
    }
    const std::string from = "<" + message.from + ">";
    curl_easy_setopt(e, CURLOPT_MAIL_FROM, from.c_str());
    std::unique_ptr<curl_slist, ListFree> recipients(curl_slist_append(nullptr, ("<" + message.to + ">").c_str()));
    curl_easy_setopt(e, CURLOPT_MAIL_RCPT, recipients.get());
    Upload upload{mailMessageText(message)};
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &readUpload);
    curl_easy_setopt(e, CURLOPT_READDATA, &upload);
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    std::vector<std::string> answers;
    curl_easy_setopt(e, CURLOPT_DEBUGFUNCTION, &collectAnswers);
    curl_easy_setopt(e, CURLOPT_DEBUGDATA, &answers);
    curl_easy_setopt(e, CURLOPT_VERBOSE, 1L);
    char errorText[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errorText);

    const CURLcode code = curl_easy_perform(e);
    long serverCode = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &serverCode);
    result.serverCode = static_cast<int>(serverCode);
    if (code == CURLE_OK) {
        result.sent = true;
        return result;
    }
    switch (code) {
    case CURLE_USE_SSL_FAILED:
        result.detail = "The mail server does not offer TLS; nothing was sent.";
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        result.detail = "The mail server's certificate is not trusted; nothing was sent.";
        break;
    case CURLE_LOGIN_DENIED:
        result.detail = "The mail server refused the user name or password.";
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
        result.detail = std::string("The mail server cannot be reached: ") +
                        (errorText[0] ? errorText : curl_easy_strerror(code));
        break;
    default:
        // The server refused: its first refusal says why (a farewell to the
        // QUIT that follows does not).
        for (const auto& line : answers)
            if (!line.empty() && (line[0] == '4' || line[0] == '5')) {
                result.detail = "The mail server answered: " + line;
                result.serverCode = std::atoi(line.c_str());
                break;
            }
        if (result.detail.empty()) result.detail = errorText[0] ? errorText : curl_easy_strerror(code);
        break;
    }
    return result;
}

} // namespace ns
