/*
 * Runs package requests as PackageKit transactions over D-Bus and turns each into one blocking
 * call with one result. The request functions differ mainly in the method and arguments they hand
 * to run, which gathers the transaction's signals into a state shared with the signal handler and
 * waits on it; the two queries then drop packages of other names. KTRemovePackage chains a query
 * and a removal on one connection: the ids found by the first are the input of the second, and
 * removalOf folds either outcome into a status. Failures travel in the results' fields.
 */
#include "appframework/package_kit.h"

#include <condition_variable>
#include <mutex>

#include "base/utilities.h"
#include "platform/dbus/bus.h"

namespace KTPackageKit {

namespace {

// PackageKit's bit fields: bit n stands for enum value n.
constexpr std::uint64_t kFilterNone = 1ull << 1;
constexpr std::uint64_t kFilterInstalled = 1ull << 2;
constexpr std::uint64_t kTransactionOnlyTrusted = 1ull << 1;

// Returns the part at index, counted from 0, or an empty string when the id has too few parts. For
// "velmora;1.2;amd64;data" and index 1 the loop leaves start at 8, the next semicolon is at 11,
// and the three characters "1.2" come back. For the last part find gives npos, and substr cuts the
// huge count at the string's end.
std::string field(const std::string& id, int index)
{
    std::size_t start = 0;
    for (int i = 0; i < index; ++i) {
        start = id.find(';', start);
        if (start == std::string::npos) return {};
        ++start;
    }
    return id.substr(start, id.find(';', start) - start);
}

// An error answer that is polkit's (or the bus policy's) no.
bool refusedByPolicy(const dbus::Error& error)
{
    return error.name.find("RefusedByPolicy") != std::string::npos ||
           error.name.find("NotAuthorized") != std::string::npos ||
           error.name.find("PermissionDenied") != std::string::npos;
}

// Both fields are rewritten: without an error the fallback text is stored and notAuthorized
// becomes false.
void failedCall(Result& result, const std::optional<dbus::Error>& error, const char* otherwise)
{
    result.error = error ? error->message : std::string(otherwise);
    result.notAuthorized = error && refusedByPolicy(*error);
}

// One transaction: made, its signals followed, its method called, waited
// for until Finished or the limit.
Result run(dbus::Connection& bus, const std::string& member, std::vector<dbus::Argument> arguments,
           std::chrono::milliseconds limit)
{
    Result result;
    dbus::MethodCall create{kService, kPath, kInterface, "CreateTransaction", {}, std::chrono::seconds(10)};
    const dbus::Reply made = bus.call(create);
    if (!made.ok() || made.arguments.empty()) {
        failedCall(result, made.error, "no transaction");
        return result;
    }
    result.reached = true;
    const std::string path = made.arguments[0].asString().value_or("");
    if (path.empty()) {
        result.error = "no transaction";
        return result;
    }
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool finished = false;
        Result result;
    };
    // The handler captures its own reference, so the state outlives run if a signal is still being
    // handled. Once the method is called, this result is the one returned, hence reached is set
    // here too.
    auto state = std::make_shared<State>();
    state->result.reached = true;
    // GetNameOwner answers with the unique name, such as ":1.42", that signals carry as their
    // sender. A failed lookup gives an empty string, which ends the request below.
    const std::string sender = [&] {
        // Signals count only from PackageKit's own connection.
        dbus::MethodCall owner{"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetNameOwner", {std::string(kService)}, std::chrono::seconds(5)};
        const auto reply = bus.call(owner);
        return reply.ok() && !reply.arguments.empty() ? reply.arguments[0].asString().value_or("") : std::string();
    }();
    // The subscription comes before the method call, because a quick transaction could otherwise
    // send its packages, or even Finished, before anyone listens.
    auto match = bus.addMatch(dbus::MatchRule{sender, path, kTransactionInterface, "", ""},
                              [state](const dbus::Signal& signal) {
                                  std::lock_guard lock(state->mutex);
                                  // Whatever arrives after Finished, or after the wait has given
                                  // up, leaves the result unchanged.
                                  if (state->finished) return;
                                  const auto& a = signal.arguments;
                                  if (signal.member == "Package" && a.size() >= 3) {
                                      state->result.packages.push_back(
                                          {static_cast<std::uint32_t>(a[0].asUInt64().value_or(0)),
                                           a[1].asString().value_or(""), a[2].asString().value_or("")});
                                  } else if (signal.member == "ErrorCode" && a.size() >= 2) {
                                      const auto code = static_cast<std::uint32_t>(a[0].asUInt64().value_or(0));
                                      state->result.errorCode = code;
                                      state->result.notAuthorized = code == kErrorNotAuthorized;
                                      state->result.error = a[1].asString().value_or("failed");
                                  } else if (signal.member == "Finished" && !a.empty()) {
                                      // An exit code that cannot be read becomes 0, which ok()
                                      // does not count as success.
                                      state->result.exit = static_cast<std::uint32_t>(a[0].asUInt64().value_or(0));
                                      state->finished = true;
                                      state->changed.notify_all();
                                  }
                              });
    if (!match || sender.empty()) {
        result.error = "the transaction's signals cannot be followed";
        return result;
    }
    dbus::MethodCall call{kService, path, kTransactionInterface, member, std::move(arguments), limit};
    const dbus::Reply answer = bus.call(call);
    // The mutex is taken only after the call returns, since the handler needs it to record signals
    // that arrive during the call.
    std::unique_lock lock(state->mutex);
    if (!answer.ok()) {
        failedCall(state->result, answer.error, "the call failed");
        return state->result;
    }
    // The predicate is tested before sleeping, so a Finished that came before this point ends the
    // wait at once. On a timeout exit is normally still 0 and the error is set, so ok() is false.
    if (!state->changed.wait_for(lock, limit, [&] { return state->finished; }))
        state->result.error = "the package manager did not finish in time";
    state->finished = true;
    return state->result;
}

} // namespace

std::string Package::name() const
{
    return field(id, 0);
}

std::string Package::version() const
{
    return field(id, 1);
}

Result resolveInstalled(dbus::Connection& bus, const std::string& name, std::chrono::milliseconds limit)
{
    Result result = run(bus, "Resolve", {kFilterInstalled, dbus::StringArray{{name}}}, limit);
    std::erase_if(result.packages, [&](const Package& p) { return p.name() != name; });
    return result;
}

Result getUpdates(dbus::Connection& bus, const std::string& name, std::chrono::milliseconds limit)
{
    // GetUpdates takes no package name and reports updates for the whole system, so the selection
    // happens on this side. No match leaves a successful result with an empty list.
    Result result = run(bus, "GetUpdates", {kFilterNone}, limit);
    std::erase_if(result.packages, [&](const Package& p) { return p.name() != name; });
    return result;
}

Result updatePackages(dbus::Connection& bus, const std::vector<std::string>& ids, std::chrono::milliseconds limit)
{
    return run(bus, "UpdatePackages", {kTransactionOnlyTrusted, dbus::StringArray{ids}}, limit);
}

Result removePackages(dbus::Connection& bus, const std::vector<std::string>& ids, std::chrono::milliseconds limit)
{
    return run(bus, "RemovePackages", {std::uint64_t(0), dbus::StringArray{ids}, false, false}, limit);
}

} // namespace KTPackageKit

namespace {

// The order of the tests matters: success needs exit code 1 and no error, then a refusal is told
// apart, and the rest, timeouts included, is a failure. Details stay empty when a transaction
// fails without an ErrorCode.
KTPackageRemoval removalOf(const KTPackageKit::Result& result)
{
    KTPackageRemoval removal;
    removal.errorCode = result.errorCode;
    removal.details = result.error.value_or("");
    if (result.ok())
        removal.status = KTPackageStatus::done;
    else if (result.notAuthorized || (result.reached && result.exit == KTPackageKit::kExitCancelled))
        removal.status = KTPackageStatus::notAuthorized; // a cancelled transaction is the user's own no
    else
        removal.status = KTPackageStatus::failed;
    return removal;
}

} // namespace

KTPackageRemoval KTRemovePackage(const std::string& name, std::chrono::milliseconds limit)
{
    std::string why;
    auto bus = dbus::Connection::open(dbus::BusKind::system, &why);
    KTPackageRemoval removal;
    if (!bus || !dbus::nameHasOwner(*bus, KTPackageKit::kService)) {
        removal.status = KTPackageStatus::noPackageKit;
        removal.details = bus ? "PackageKit is not running" : why;
        return removal;
    }
    const KTPackageKit::Result resolved = KTPackageKit::resolveInstalled(*bus, name, std::chrono::minutes(2));
    if (!resolved.ok()) {
        removal = removalOf(resolved);
        KTLogError("resolving %s failed: %s", name.c_str(), removal.details.c_str());
        return removal;
    }
    // One name can stand for several installed packages, for instance an amd64 and an i386 build.
    // Their ids all go into a single transaction, so one status covers them together.
    std::vector<std::string> ids;
    for (const auto& package : resolved.packages) ids.push_back(package.id);
    // Resolving a name that is not installed can succeed with nothing found, so the empty list,
    // not an error, tells this case.
    if (ids.empty()) {
        removal.status = KTPackageStatus::notInstalled;
        removal.details = name + " is not installed";
        return removal;
    }
    removal = removalOf(KTPackageKit::removePackages(*bus, ids, limit));
    if (removal.status != KTPackageStatus::done)
        KTLogError("removing %s failed: %s (%u)", name.c_str(), removal.details.c_str(), removal.errorCode);
    return removal;
}
