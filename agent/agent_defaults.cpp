/*
 * Opens the agent's settings domains, registers the built-in defaults and copies the settings of
 * two other agents' domains into the agent's own. Registration works on the agent domain in a
 * fixed order: stored values that must not survive are removed, the older agent's settings are
 * copied once, the collected rows are registered, and the bundle version is compared last. The
 * lite agent's copy is a separate call with its own flag in the same domain. Both copies overwrite
 * what the agent had stored under the same keys.
 */
#include "agent/agent_defaults.h"

#include "app/app_defaults.h"
#include "app/velmora_controller.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/operation_support.h"
#include "trace/app_log.h"

namespace vigilor {

namespace {

// A failure is logged and goes no further, so the launch continues.
void save(ns::UserDefaults& defaults, const char* what)
{
    ns::Error error;
    if (!defaults.synchronize(&error)) VLLog(2, "%s could not be saved: %s", what, error.description().c_str());
}

} // namespace

AgentDomains AgentDomains::standard()
{
    return inFolder(ns::UserDefaults::defaultsFolder());
}

AgentDomains AgentDomains::inFolder(const std::string& folder)
{
    // All four domains share one folder, so a caller that passes its own folder gets a complete
    // separate set.
    AgentDomains d;
    d.agent = ns::UserDefaults::create(velmora::kVLAgentDomain, folder);
    d.application = ns::UserDefaults::create(velmora::kVLApplicationDomain, folder);
    d.olderAgent = ns::UserDefaults::create(velmora::kVLOlderAgentDomain, folder);
    d.liteAgent = ns::UserDefaults::create(kVLLiteAgentDomain, folder);
    return d;
}

namespace {

// The table without its last four rows.
std::vector<std::pair<std::string, ns::Value>> registrationRows()
{
    std::vector<std::pair<std::string, ns::Value>> table = {
        {velmora::kVLAllowSystemFilesKey, ns::Value(false)},
        {"EnableExpertTools", ns::Value(false)},
        {kVLLogLevelKey, ns::Value(0)},
        {"DRTU", ns::Value(false)},
        {"HasSeenDroboWarning", ns::Value(false)},
        {"AIWARN", ns::Value(true)},
        {"BadBlockThreshold", ns::Value(std::uint64_t{10})},
        {"EmailTo", ns::Value(ns::Array{})},
        {"monitorSystemIdlePeriod", ns::Value(std::uint32_t{309})},
        {"fragWarningThreshold", ns::Value(25)},
        {"SEDRC", ns::Value(false)},
        {"SuppressiPods", ns::Value(true)},
        {"SuppressNonUserDrives", ns::Value(true)},
        // Nothing is sent before the user opts in.
        {"AAEnabled", ns::Value(false)},
        {"BetaUpdateChannel", ns::Value(false)},
        {"monitorShowMenu", ns::Value(true)},
    };
    for (const auto& option : velmora::VLMonitorOptionDefaults()) table.push_back(option);
    for (auto& entry : std::vector<std::pair<std::string, ns::Value>>{
             {velmora::kVLPromoIgnoreAllKey, ns::Value(false)},
             {"showHideRecommendedProducts", ns::Value(false)},
             {"DC484EAD21747D21133DE6277B468019", ns::Value(false)},
             {"VerifyWarningLevel", ns::Value(2)},
         })
        table.push_back(std::move(entry));
    // The key list is built from the same function as the option rows above, so the two name the
    // same options.
    ns::Array keys;
    for (const auto& option : velmora::VLMonitorOptionDefaults()) keys.push_back(ns::Value(option.first));
    table.push_back({velmora::kVLMonitorOptionKeysKey, ns::Value(keys)});
    return table;
}

// VLRegisterAgentDefaults adds these rows only after the older agent's settings were handled;
// VLAgentDefaultsTable joins them to the others again.
const std::vector<std::pair<std::string, ns::Value>>& tailRows()
{
    static const std::vector<std::pair<std::string, ns::Value>> rows = {
        {"monitorHasQuitItem", ns::Value(false)},
        {"monitorHasBadgeItem", ns::Value(true)},
        {"eventLogDisplayErrorsOnly", ns::Value(false)},
        {"eventLogDisplayDateRange", ns::Value(std::uint64_t{0})},
    };
    return rows;
}

} // namespace

std::vector<std::pair<std::string, ns::Value>> VLAgentDefaultsTable()
{
    auto table = registrationRows();
    for (const auto& row : tailRows()) table.push_back(row);
    return table;
}

// domains.agent must not be null, since it is dereferenced at once; the application and older
// agent domains may be.
AgentRegisteredDefaults VLRegisterAgentDefaults(const AgentDomains& domains, const std::string& bundleVersion)
{
    AgentRegisteredDefaults out;
    velmora::VLLaunchRecord("+initialize");
    ns::UserDefaults& defaults = *domains.agent;
    out.mainDomainExisted = domains.application && domains.application->persistentDomainExists();
    // A level stored by an earlier run is dropped, so the lookup falls back to the registered 0
    // unless the copy below brings one in.
    defaults.removeObjectForKey(kVLLogLevelKey);
    for (auto& [key, value] : registrationRows()) {
        // A stored key list would hide the registered one, and options added since would be
        // missing from it.
        if (key == velmora::kVLMonitorOptionKeysKey) defaults.removeObjectForKey(key);
        out.registration.set(key, value);
    }
    // The flag is set after the copy, so a value under the same key in the older domain cannot
    // undo it. It is set even when there was nothing to copy, so migratedOlderAgent says that this
    // step ran, not that settings were found.
    if (!defaults.boolForKey(velmora::kVLMigratedPre420DefaultsKey, false)) {
        if (domains.olderAgent)
            for (const auto& [key, value] : domains.olderAgent->persistentDomain()) defaults.setObject(key, value);
        defaults.setObject(velmora::kVLMigratedPre420DefaultsKey, ns::Value(true));
        save(defaults, "The older agent's settings");
        out.migratedOlderAgent = true;
    }
    for (const auto& [key, value] : tailRows()) out.registration.set(key, value);
    // Registered values answer only for keys without a stored one: a stored "BadBlockThreshold" of
    // 25 wins over the registered 10.
    defaults.registerDefaults(out.registration);
    // The operations of the agent's tasks read the agent's settings (the
    // scan's "BadBlockThreshold" ...), not the main application's domain,
    // which holds none of these registrations in this process.
    VLSetOperationDefaults(domains.agent);

    // With nothing stored, last is "" and version "7" counts as new; at the next launch both are
    // "7" and the block is skipped. Any difference counts, a lower version too, while an empty
    // bundleVersion never does.
    const std::string last = defaults.stringForKey(velmora::kVLLastBundleVersionKey).value_or("");
    if (!bundleVersion.empty() && bundleVersion != last) {
        out.newBundleVersion = true;
        defaults.removeObjectForKey(velmora::kVLBackgroundMonitorKey);
        velmora::VLLaunchRecord("force VG");
        defaults.setObject(velmora::kVLLastBundleVersionKey, ns::Value(bundleVersion));
    }
    // These removals follow the older agent's copy, so values it brought in under these keys go as
    // well.
    defaults.removeObjectForKey("UseAnimatedMenu");
    defaults.removeObjectForKey(velmora::kVLAllowSystemFilesKey);
    return out;
}

bool VLMigrateLiteAgentDomain(const AgentDomains& domains)
{
    ns::UserDefaults& defaults = *domains.agent;
    if (defaults.boolForKey(kVLLitePrefsMigratedKey, false)) return false;
    // No flag is set here, so a lite agent domain that appears later is still picked up by a later
    // call.
    if (!domains.liteAgent || !domains.liteAgent->persistentDomainExists()) return false;
    for (const auto& [key, value] : domains.liteAgent->persistentDomain()) defaults.setObject(key, value);
    // Written after the loop, so a copied value under this key cannot leave the flag false and
    // repeat the copy over newer settings.
    defaults.setObject(kVLLitePrefsMigratedKey, ns::Value(true));
    save(defaults, "The lite agent's settings");
    return true;
}

} // namespace vigilor
