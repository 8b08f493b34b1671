/*
 * Sets up the settings domains of the application and its agent, builds the registered defaults at
 * launch and carries the monitor options between the two. Registration lays the agent's stored
 * options over the built-in values; VLCopyMonitorOptionsToAgent takes the application's values the
 * other way. VLMonitorOptionDefaults is the one list behind registration, both directions of
 * copying and the published key list. PromoIgnoreKVO watches a single key and, when it changes,
 * saves the settings before notifying the agent.
 */
#include "app/app_defaults.h"

#include <mutex>

#include "appframework/system_information.h"
#include "platform/dbus/distributed_notifications.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/user_defaults.h"
#include "search/search_options_controller.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace velmora {

namespace {

void launchRecord(const char* text)
{
    if (auto log = KT::trace::global_logger()) log->write(VL::trace_subsystems::launch, 0, 7, "%s", text);
}

ns::Value yes() { return ns::Value(true); }
ns::Value no() { return ns::Value(false); }

} // namespace

DefaultsDomains DefaultsDomains::standard()
{
    DefaultsDomains d;
    d.application = ns::UserDefaults::standardUserDefaults();
    // The other three domains are opened in the folder the application's own defaults use, so all
    // four files sit side by side.
    const std::string folder = d.application->folder();
    d.agent = ns::UserDefaults::create(kVLAgentDomain, folder);
    d.olderAgent = ns::UserDefaults::create(kVLOlderAgentDomain, folder);
    d.olderApplication = ns::UserDefaults::create(kVLOlderApplicationDomain, folder);
    return d;
}

DefaultsDomains DefaultsDomains::inFolder(const std::string& folder)
{
    DefaultsDomains d;
    d.application = ns::UserDefaults::create(kVLApplicationDomain, folder);
    d.agent = ns::UserDefaults::create(kVLAgentDomain, folder);
    d.olderAgent = ns::UserDefaults::create(kVLOlderAgentDomain, folder);
    d.olderApplication = ns::UserDefaults::create(kVLOlderApplicationDomain, folder);
    return d;
}

// An option added here is registered, read from the agent and copied to it without further
// changes. The type of each value matters too: VLCopyMonitorOptionsToAgent refuses values of
// another type.
const std::vector<std::pair<std::string, ns::Value>>& VLMonitorOptionDefaults()
{
    static const std::vector<std::pair<std::string, ns::Value>> options = {
        {"monitorAlertNotifications", yes()},
        {"monitorAlertErrorsOnly", yes()},
        {"monitorBatterySuspend", yes()},
        {"monitorExternalDrives", yes()},
        {"monitorPhysical", yes()},
        {"monitorVolumes", yes()},
        {"monitorFrag", yes()},
        {"monitorRunningAppSuspend", ns::Value(ns::Array{})},
        {"monitorPreventDiskSleep", no()},
        {"monitorPreventOnlyInternalDiskSleep", no()},
        {"monitorLoginItems", yes()},
        {"monitorPrefs", yes()},
        {"monitorFreeSpace", yes()},
        {"monitorScanForMalware", yes()},
        {"monitorMoveMalwareToTrash", yes()},
    };
    return options;
}

std::vector<std::pair<std::string, ns::Value>> VLApplicationDefaultsTable()
{
    std::vector<std::pair<std::string, ns::Value>> table = {
        {"AllowSystemFiles", no()},
        {"EnableExpertTools", no()},
        {"log_level", ns::Value(0)},
        {"DRTU", no()},
        {"HasSeenDroboWarning", no()},
        {"AIWARN", yes()},
        {"BadBlockThreshold", ns::Value(std::uint64_t{10})},
        {"EmailTo", ns::Value(ns::Array{})},
        {"monitorSystemIdlePeriod", ns::Value(std::uint32_t{309})},
        {"KTShowAVInstalledWarning", yes()},
        {"UseAnimatedMenu", no()},
        {"DisplayAnimations", no()},
        {"VLAutomaticallyCheckForUpdates", yes()},
        {"DuplicateVerification", no()},
        {kVLBackgroundMonitorKey, yes()},
        {"DefragShowPackageContents", no()},
        {"ActiveFilesShowFolders", yes()},
        {"MalwareScanQuarantineFiles", yes()},
    };
    // The search options' defaults.
    for (auto& entry : QNSearchOptionsController::defaultsTable()) table.push_back(std::move(entry));
    for (auto& entry : std::vector<std::pair<std::string, ns::Value>>{
             {"HideAllInlineToolHelp", no()},
             {"HiddenInlineToolHelp", ns::Value(ns::Array{})},
             {"fragWarningThreshold", ns::Value(25)},
             {"SEDRC", no()},
             {"SuppressiPods", yes()},
             {"SuppressNonUserDrives", yes()},
             // Nothing is sent before the user opts in.
             {"AAEnabled", no()},
             {"BetaUpdateChannel", no()},
             {"monitorShowMenu", yes()},
         })
        table.push_back(std::move(entry));
    for (const auto& option : VLMonitorOptionDefaults()) table.push_back(option);
    for (auto& entry : std::vector<std::pair<std::string, ns::Value>>{
             {kVLPromoIgnoreAllKey, no()},
             {"showHideRecommendedProducts", no()},
             {"DC484EAD21747D21133DE6277B468019", no()},
             // Read by the confirmation sheet and the agent: what an absent
             // key gives, said once here.
             {"DoNotConfirmOperations", no()},
             {"monitorIgnoreReadOnly", no()},
         })
        table.push_back(std::move(entry));
    // The option names are published as a setting of their own, built from the same list so that
    // the two cannot drift apart.
    ns::Array keys;
    for (const auto& option : VLMonitorOptionDefaults()) keys.push_back(ns::Value(option.first));
    table.push_back({kVLMonitorOptionKeysKey, ns::Value(keys)});
    return table;
}

RegisteredDefaults VLRegisterApplicationDefaults(const DefaultsDomains& domains, const std::string& bundleVersion)
{
    RegisteredDefaults out;
    launchRecord("+initialize");
    ns::UserDefaults& defaults = *domains.application;
    // Asked before anything is written, since storing the bundle version further down could itself
    // bring the domain into being.
    out.domainExisted = defaults.persistentDomainExists();
    // A stored value would win over a registered one. Removing it makes each launch start from the
    // registered level 0, whatever an earlier run had stored.
    defaults.removeObjectForKey("log_level");
    for (auto& [key, value] : VLApplicationDefaultsTable()) out.registration.set(key, value);
    defaults.removeObjectForKey(kVLMonitorOptionKeysKey);

    // The agent's values of the monitor options, once the agent has taken
    // over its older domain; until then the older agent's.
    const ns::UserDefaults* source = domains.agent.get();
    // A null marker means the agent has not yet taken over its older domain, so its own file may
    // lack the user's choices. Either domain may be absent, which leaves agentValues empty and the
    // built-in values in force.
    if (source && source->persistentDomain().get(kVLMigratedPre420DefaultsKey).isNull())
        source = domains.olderAgent.get();
    const ns::Dict agentValues = source ? source->persistentDomain() : ns::Dict{};
    for (const auto& [key, registered] : VLMonitorOptionDefaults()) {
        // The application's stored copy goes first, or it would hide the agent's value. For
        // example, monitorVolumes is built in as true; if the agent stores false, the registration
        // ends up with false. This must follow the loop that fills in the table, which would
        // otherwise overwrite the agent's values.
        defaults.removeObjectForKey(key);
        if (const ns::Value* value = agentValues.find(key)) out.registration.set(key, *value);
    }
    defaults.registerDefaults(out.registration);

    const std::string last = defaults.stringForKey(kVLLastBundleVersionKey).value_or("");
    // An empty version is never taken as new and leaves the stored one alone. With "410" stored,
    // "420" sets the flag and is stored, so the next launch with "420" does not set it; a first
    // launch has nothing stored and counts as new.
    if (!bundleVersion.empty() && bundleVersion != last) {
        out.newBundleVersion = true;
        defaults.setObject(kVLLastBundleVersionKey, ns::Value(bundleVersion));
    }
    // These stored values do not survive a launch either; from here on the registered ones answer
    // until something sets them again.
    defaults.removeObjectForKey("UseAnimatedMenu");
    defaults.removeObjectForKey(kVLAllowSystemFilesKey);
    return out;
}

bool VLMigrateOlderApplicationDomain(const DefaultsDomains& domains)
{
    ns::UserDefaults& defaults = *domains.application;
    if (defaults.boolForKey(kVLPrefsMigratedKey, false)) return false;
    // The migrated mark is not set on this path, so an older domain that turns up later is still
    // taken over.
    if (!domains.olderApplication || !domains.olderApplication->persistentDomainExists()) return false;
    // Older values replace those the application already holds under the same keys. The mark set
    // afterwards keeps a later launch from overwriting newer choices again.
    for (const auto& [key, value] : domains.olderApplication->persistentDomain()) defaults.setObject(key, value);
    defaults.setObject(kVLPrefsMigratedKey, ns::Value(true));
    ns::Error error;
    // A failed save is only logged and the result is still true: the values have been taken over
    // in memory.
    if (!defaults.synchronize(&error)) VLLog(2, "The older settings could not be saved: %s", error.description().c_str());
    return true;
}

namespace {

// Whether value may stand for the registered value of a monitor option.
bool sameKindAsRegistered(const ns::Value& value, const ns::Value& registered)
{
    // The types must match exactly, so an integer 1 does not pass for a boolean option. An array
    // must hold nothing but strings; an empty one passes.
    if (value.type() != registered.type()) return false;
    if (!value.isArray()) return true;
    for (const auto& element : *value.arrayPtr())
        if (!element.isString()) return false;
    return true;
}

} // namespace

bool VLCopyMonitorOptionsToAgent(ns::UserDefaults& from, ns::UserDefaults& agent, ns::Error* error)
{
    for (const auto& [key, registered] : VLMonitorOptionDefaults()) {
        const ns::Value value = from.objectForKey(key);
        // There are three outcomes: an option without a value is removed from the agent, one of
        // the registered kind is stored, and one of another kind leaves the agent's present value
        // untouched.
        if (value.isNull())
            agent.removeObjectForKey(key);
        else if (sameKindAsRegistered(value, registered))
            agent.setObject(key, value);
    }
    // The agent's domain is written first. If that fails, the application's is not written and
    // error describes the agent's failure.
    return agent.synchronize(error) && from.synchronize(error);
}

bool VLPostSettingsChanged(ns::DistributedNotificationCenter& center)
{
    return center.postNotification(kVLSettingsChangedNotification, "",
                                   ns::Dict{{kVLSettingsChangedNotification, kVLApplicationDomain}});
}

// --- the promotions opt-out -------------------------------------------------

struct PromoIgnoreKVO::State {
    std::shared_ptr<ns::UserDefaults> defaults;
    std::shared_ptr<ns::DistributedNotificationCenter> center;
    std::mutex mutex;
    // The value last seen, read and replaced only under the mutex once the observer is registered.
    ns::Value last;
    ns::NotificationCenter::ObserverToken token;
};

std::unique_ptr<PromoIgnoreKVO> PromoIgnoreKVO::create(std::shared_ptr<ns::UserDefaults> defaults,
                                                       std::shared_ptr<ns::DistributedNotificationCenter> center)
{
    std::unique_ptr<PromoIgnoreKVO> observer(new PromoIgnoreKVO());
    auto state = std::make_shared<State>();
    state->defaults = std::move(defaults);
    state->center = std::move(center);
    // Taken before the observer is added, so that the first change of some other key is not
    // mistaken for a change of this one.
    state->last = state->defaults->objectForKey(kVLPromoIgnoreAllKey);
    std::weak_ptr<State> weak = state;
    PromoIgnoreKVO* self = observer.get();
    state->token = ns::NotificationCenter::defaultCenter().addObserver(
        ns::NSUserDefaultsDidChangeNotification, state->defaults.get(), nullptr,
        [weak, self](const ns::Notification&) {
            if (weak.lock()) self->observationDidReceiveChange();
        });
    observer->state_ = std::move(state);
    return observer;
}

PromoIgnoreKVO::~PromoIgnoreKVO()
{
    // The notification centre holds the closure on its own account, so the observer has to be
    // withdrawn here.
    if (state_) ns::NotificationCenter::defaultCenter().removeObserver(state_->token);
}

void PromoIgnoreKVO::observationDidReceiveChange()
{
    {
        // The lock covers only comparing and replacing the value; saving and posting happen after
        // it is released. When two threads report the same change, the second finds the value
        // already replaced and returns, so one change gives one notice.
        std::lock_guard lock(state_->mutex);
        const ns::Value now = state_->defaults->objectForKey(kVLPromoIgnoreAllKey);
        if (now == state_->last) return; // another key changed
        state_->last = now;
    }
    // The agent reads the file: it is written before the notice goes.
    ns::Error error;
    if (!state_->defaults->synchronize(&error))
        VLLog(2, "The settings could not be saved: %s", error.description().c_str());
    // The notice goes out even when saving failed. Without a centre the change is only saved.
    if (state_->center) VLPostSettingsChanged(*state_->center);
}

} // namespace velmora
