#include "base/system_proxy.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "base/process.h"
#include "base/run_tool.h"

namespace KT {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// 1 to 65535 in decimal, without sign, blanks or leading zeros; 0 otherwise.
std::int32_t portNumber(std::string_view text)
{
    if (text.empty() || text.size() > 5 || text[0] == '0') return 0;
    std::int32_t value = 0;
    for (char c : text) {
        if (!isDigit(c)) return 0;
        value = value * 10 + (c - '0');
    }
    return value <= 65535 ? value : 0;
}

bool isDnsName(std::string_view host)
{
    if (host.empty() || host.size() > 253) return false;
    std::size_t label = 0;
    char previous = '.';
    for (char c : host) {
        if (c == '.') {
            if (label == 0 || previous == '-') return false;
            label = 0;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            if (label == 0 && c == '-') return false;
            if (++label > 63) return false;
        } else {
            return false;
        }
        previous = c;
    }
    return label > 0 && previous != '-';
}

bool isBracketedIPv6(std::string_view host)
{
    if (host.size() < 4 || host.front() != '[' || host.back() != ']') return false;
    const std::string_view inside = host.substr(1, host.size() - 2);
    return inside.find(':') != std::string_view::npos &&
           std::all_of(inside.begin(), inside.end(), [](char c) { return isHex(c) || c == ':' || c == '.'; });
}

// A value of gsettings' text form: 'text' for a string (nullopt when it
// holds an escape or a quote), the digits of a number.
std::optional<std::string> unquoted(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') {
        text = text.substr(1, text.size() - 2);
        if (text.find_first_of("'\\\"") != std::string::npos) return std::nullopt;
    }
    return text;
}

std::optional<std::string> gsettingsValue(const std::string& gsettings, const char* schema, const char* key)
{
    ns::Data out;
    tool_options options;
    options.time_limit = 5;
    // The desktop's settings are found through the caller's own environment
    // (its session bus, XDG folders), also for root's own session; a set-id
    // process keeps the fixed environment that run_tool gives it.
    if (::getuid() == ::geteuid() && ::getgid() == ::getegid()) options.environment = inherited_environment();
    const tool_result r = run_tool(gsettings, {"get", schema, key}, ns::Data(), &out, nullptr, options);
    if (r.end != tool_end::exited || r.status != 0) return std::nullopt;
    return unquoted(std::string(out.view()));
}

} // namespace

bool is_proxy_host(std::string_view host) { return isDnsName(host) || isBracketedIPv6(host); }

std::optional<http_proxy> http_proxy_from_url(std::string_view url)
{
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        std::string lower(url.substr(0, scheme));
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (lower != "http") return std::nullopt;
        url.remove_prefix(scheme + 3);
    }
    if (const std::size_t slash = url.find('/'); slash != std::string_view::npos) {
        // Only a bare "/" may follow the authority of a proxy.
        if (slash + 1 != url.size()) return std::nullopt;
        url = url.substr(0, slash);
    }
    if (url.find('@') != std::string_view::npos) return std::nullopt;
    const std::size_t colon = url.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = url.substr(0, colon);
    if (host.find(':') != std::string_view::npos && !isBracketedIPv6(host)) return std::nullopt;
    const std::int32_t port = portNumber(url.substr(colon + 1));
    if (!is_proxy_host(host) || port == 0) return std::nullopt;
    return http_proxy{std::string(host), port};
}

std::optional<http_proxy> http_proxy_from_environment(const std::function<const char*(const char*)>& getenv)
{
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"}) {
        const char* value = getenv(name);
        if (value && *value) return http_proxy_from_url(value);
    }
    return std::nullopt;
}

std::optional<http_proxy> http_proxy_from_gnome_settings(const std::string& gsettings)
{
    const auto mode = gsettingsValue(gsettings, "org.gnome.system.proxy", "mode");
    if (!mode || *mode != "manual") return std::nullopt;
    const auto host = gsettingsValue(gsettings, "org.gnome.system.proxy.http", "host");
    const auto port = gsettingsValue(gsettings, "org.gnome.system.proxy.http", "port");
    if (!host || !port || !is_proxy_host(*host)) return std::nullopt;
    const std::int32_t number = portNumber(*port);
    if (number == 0) return std::nullopt;
    return http_proxy{*host, number};
}

http_proxy system_http_proxy()
{
    if (auto proxy = http_proxy_from_environment([](const char* name) { return std::getenv(name); })) return *proxy;
    if (auto proxy = http_proxy_from_gnome_settings()) return *proxy;
    return {};
}

} // namespace KT
