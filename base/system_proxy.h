// The desktop's HTTP proxy, as programs that fetch from the network should
// use it.
//
//   const KT::http_proxy proxy = KT::system_http_proxy();
//   if (!proxy.host.empty()) conf << "HTTPProxyServer " << proxy.host << "\n"
//                                 << "HTTPProxyPort " << proxy.port << "\n";
//
// The proxy comes from the environment (http_proxy, HTTP_PROXY, https_proxy,
// HTTPS_PROXY: the first one set decides), or else from GNOME's settings
// (org.gnome.system.proxy in mode 'manual', read with gsettings). A proxy is
// taken only when its host and its port are both given and valid: the host a
// DNS name, an IPv4 address or a bracketed IPv6 address, the port 1 to
// 65535. A proxy URL with another scheme than http (socks5://, https://) or
// with a user name or password is not taken: the credentials must not be
// copied anywhere, and a program started with this process's environment
// still finds the proxy there itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace KT {

struct http_proxy {
    std::string host;       // empty: no proxy
    std::int32_t port = 0;  // 0 when there is no proxy
    friend bool operator==(const http_proxy&, const http_proxy&) = default;
};

// A host name that can stand as a proxy host (see the top of the file).
bool is_proxy_host(std::string_view host);

// The proxy of one URL "[http://]host:port[/]"; nullopt when it names none
// that is taken (see the top of the file).
std::optional<http_proxy> http_proxy_from_url(std::string_view url);

// The proxy of the first of the four variables that is set and not empty;
// nullopt when none is, or when that one names no proxy that is taken.
std::optional<http_proxy> http_proxy_from_environment(const std::function<const char*(const char*)>& getenv);

// GNOME's manual HTTP proxy, read by running the gsettings program (with
// this process's environment unless it runs set-id, so GSETTINGS_BACKEND
// and XDG_CONFIG_HOME apply); nullopt when the mode is not 'manual', the program is missing or
// the values are not a host and a port.
std::optional<http_proxy> http_proxy_from_gnome_settings(const std::string& gsettings = "/usr/bin/gsettings");

// The environment's proxy, else GNOME's, else none (empty host, port 0).
http_proxy system_http_proxy();

} // namespace KT
