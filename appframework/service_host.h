// The maker's web service: its host is a setting, empty by default (and
// then nothing is asked of any server).
//
//   KTServiceOrigin origin = KTServiceOriginSetting();
//   if (!origin.host.empty()) get(origin.url("/resources/eula/eula.txt"));
#pragma once

#include <optional>
#include <string>

namespace ns {
class UserDefaults;
}

// The setting that names the service host ("host" or "host:port").
inline constexpr char KTServiceHostDefaultsKey[] = "KTServiceHost";

struct KTServiceOrigin {
    std::string scheme = "https";
    std::string host; // empty: no service

    // scheme://host + path; empty without a host.
    std::string url(const std::string& path) const { return host.empty() ? std::string() : scheme + "://" + host + path; }
};

// The host from the defaults given (https).
KTServiceOrigin KTServiceOriginFromDefaults(const ns::UserDefaults& defaults);
// The origin in force: one set for tests, else the standard defaults'.
KTServiceOrigin KTServiceOriginSetting();
// Tests point the service at a loopback server (nullopt: the setting again).
void KTSetServiceOriginOverride(std::optional<KTServiceOrigin> origin);
// The origin a test set, if any.
std::optional<KTServiceOrigin> KTServiceOriginOverride();
