// The agent's settings at start: the registration of its defaults in its
// own domain, the keys reset at every start, and the two one-time merges of
// older agents' domains.
//
//   auto domains = vigilor::AgentDomains::standard();
//   auto registered = vigilor::VLRegisterAgentDefaults(domains, bundleVersion);
//   if (!registered.mainDomainExisted) ... the main application never ran
//   vigilor::VLMigrateLiteAgentDomain(domains);   // at will-finish-launching
//
// At every start "log_level" is removed (the debug level starts at 0),
// "monitorOptionKeys" is replaced by the registered list, "UseAnimatedMenu"
// and "AllowSystemFiles" are removed; a new bundle version removes the
// agent's stored "BackgroundMonitor" once and is kept in "LBBV".
// "AAEnabled" is registered NO: nothing is sent before the user opts in.
// From the registration on, the operations of the agent's tasks read the
// agent's domain (VLOperationDefaults: the scan's "BadBlockThreshold" ...).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/value.h"

namespace ns {
class UserDefaults;
}

namespace vigilor {

inline constexpr char kVLLiteAgentDomain[] = "com.kestrunelabs.VLLEAgent";
inline constexpr char kVLLitePrefsMigratedKey[] = "LitePrefsMigrated";
inline constexpr char kVLLogLevelKey[] = "log_level";

// The domains the agent's start reads.
struct AgentDomains {
    std::shared_ptr<ns::UserDefaults> agent;       // "com.kestrunelabs.Velmora2.Vigilor"
    std::shared_ptr<ns::UserDefaults> application; // "com.kestrunelabs.Velmora2"
    std::shared_ptr<ns::UserDefaults> olderAgent;  // "com.kestrunelabs.VLAgent"
    std::shared_ptr<ns::UserDefaults> liteAgent;   // "com.kestrunelabs.VLLEAgent"

    // The user's settings folder.
    static AgentDomains standard();
    // All four in folder (tests).
    static AgentDomains inFolder(const std::string& folder);
};

// The registration table in its order, the last four rows (quit and badge
// items, the event log's display) included.
std::vector<std::pair<std::string, ns::Value>> VLAgentDefaultsTable();

struct AgentRegisteredDefaults {
    ns::Dict registration;          // as registered
    bool mainDomainExisted = false; // the main application's domain existed at start
    bool migratedOlderAgent = false;
    bool newBundleVersion = false;
};

// What the agent's class does when it is first used (see the top); the
// older agent's domain is merged once ("migratedPre420Defaults").
AgentRegisteredDefaults VLRegisterAgentDefaults(const AgentDomains& domains, const std::string& bundleVersion);

// The one-time merge of the lite agent's domain ("LitePrefsMigrated"):
// only while that key reads NO and the domain exists. True when it merged.
bool VLMigrateLiteAgentDomain(const AgentDomains& domains);

} // namespace vigilor
