// The main application's settings: the registration of its defaults at
// start, the keys reset at every start, the monitor options taken from the
// agent's domain, the merge of an older application domain, the notice
// that tells the agent its shared settings changed, and the name of the
// notice that makes the agent's icon blink.
//
//   velmora::DefaultsDomains domains = velmora::DefaultsDomains::standard();
//   auto registered = velmora::VLRegisterApplicationDefaults(domains, bundleVersion);
//   if (!registered.domainExisted) ... first start
//   velmora::VLMigrateOlderApplicationDomain(domains);   // once, at will-finish-launching
//
// Changes from the maker's settings, kept here on purpose:
//   - a new bundle version keeps the user's "BackgroundMonitor" (the user
//     who switched the drive monitor off keeps it off); "LBBV" still holds
//     the last version that ran;
//   - "DoNotConfirmOperations" and "monitorIgnoreReadOnly" are registered NO
//     (an absent key reads NO either way; registering says so);
//   - "AAEnabled" is registered NO: nothing is sent before the user opts in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"

namespace ns {
class DistributedNotificationCenter;
class Error;
class UserDefaults;
} // namespace ns

namespace velmora {

inline constexpr char kVLApplicationDomain[] = "com.kestrunelabs.Velmora2";
inline constexpr char kVLAgentDomain[] = "com.kestrunelabs.Velmora2.Vigilor";
inline constexpr char kVLOlderAgentDomain[] = "com.kestrunelabs.VLAgent";
inline constexpr char kVLOlderApplicationDomain[] = "com.kestrunelabs.Velmora";

inline constexpr char kVLMigratedPre420DefaultsKey[] = "migratedPre420Defaults";
inline constexpr char kVLPrefsMigratedKey[] = "PrefsMigrated";
inline constexpr char kVLLastBundleVersionKey[] = "LBBV";
inline constexpr char kVLMonitorOptionKeysKey[] = "monitorOptionKeys";
inline constexpr char kVLPromoIgnoreAllKey[] = "KTPromoIgnoreAll";
inline constexpr char kVLAllowSystemFilesKey[] = "AllowSystemFiles";
inline constexpr char kVLBackgroundMonitorKey[] = "BackgroundMonitor";
inline constexpr char kVLInstallDidFailKey[] = "VLInstallDidFail";

// The notice the agent re-reads its shared settings on; its user info holds
// the sender's domain under the same key.
inline constexpr char kVLSettingsChangedNotification[] = "4FB28F11095A8DDFC9ED21D844590588";
// The notice that makes the agent blink its icon: the name alone, without
// any machine identifier, on the user's own session bus.
inline constexpr char kVLBlinkNotification[] = "com.kestrunelabs.vg.blink";

// The four domains the registration and the migrations read.
struct DefaultsDomains {
    std::shared_ptr<ns::UserDefaults> application; // the standard defaults
    std::shared_ptr<ns::UserDefaults> agent;
    std::shared_ptr<ns::UserDefaults> olderAgent;
    std::shared_ptr<ns::UserDefaults> olderApplication;

    // The standard defaults and the other three in the same folder.
    static DefaultsDomains standard();
    // All four in folder (tests).
    static DefaultsDomains inFolder(const std::string& folder);
};

// The fifteen monitor options, in the order of "monitorOptionKeys", with the
// values registered before the agent's are laid over them.
const std::vector<std::pair<std::string, ns::Value>>& VLMonitorOptionDefaults();

// The registration table in its order, the search options' defaults and
// the monitor options included (the latter with their registered values).
std::vector<std::pair<std::string, ns::Value>> VLApplicationDefaultsTable();

struct RegisteredDefaults {
    ns::Dict registration;      // as registered
    bool domainExisted = false; // the application's domain existed before this start
    bool newBundleVersion = false;
};

// The registration of the application's defaults at start: resets
// "log_level", "UseAnimatedMenu" and "AllowSystemFiles"; takes the monitor
// options from the agent's domain once it has migrated its own older domain
// ("migratedPre420Defaults"), else from the older agent domain, else the
// table's; notes a new bundle version in "LBBV" (the trace record "force
// VG" is left out with the removal of "BackgroundMonitor" it named).
RegisteredDefaults VLRegisterApplicationDefaults(const DefaultsDomains& domains, const std::string& bundleVersion);

// The one-time merge of the older application domain into the application's
// ("PrefsMigrated"): only while that key reads NO and the older domain
// exists; the caller skips it for root. True when it merged.
bool VLMigrateOlderApplicationDomain(const DefaultsDomains& domains);

// Hands the monitor options over to the agent: for each key of the
// application's own list of monitor options (never a list read from a
// file), the value that `from` reads is stored in the agent's domain when
// it is of the type the key is registered with (an array of texts for the
// list of applications), removed there when `from` has none, and left
// alone otherwise; then the agent's domain and `from` are written. False
// (and the error) when a domain could not be written.
bool VLCopyMonitorOptionsToAgent(ns::UserDefaults& from, ns::UserDefaults& agent, ns::Error* error = nullptr);

// Posts the settings notice (after the caller synchronised the defaults).
// False when it could not be sent.
bool VLPostSettingsChanged(ns::DistributedNotificationCenter& center);

// Watches "KTPromoIgnoreAll" of the application's defaults: each change of
// its value, made here or by another process, synchronises the defaults
// and then posts the settings notice, once.
class PromoIgnoreKVO {
public:
    static std::unique_ptr<PromoIgnoreKVO> create(std::shared_ptr<ns::UserDefaults> defaults,
                                                  std::shared_ptr<ns::DistributedNotificationCenter> center);
    ~PromoIgnoreKVO();
    PromoIgnoreKVO(const PromoIgnoreKVO&) = delete;
    PromoIgnoreKVO& operator=(const PromoIgnoreKVO&) = delete;

    // What a change does (the notification centre's observer calls it).
    void observationDidReceiveChange();

private:
    PromoIgnoreKVO() = default;
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace velmora
