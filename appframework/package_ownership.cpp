/*
 * Asks dpkg-query which package holds a path, and removes an installed package through PackageKit
 * over the system bus. The ownership lookup runs the tool and hands its text to a parser that
 * keeps the owners of exactly that path. Removal takes two transactions through one helper: the
 * first resolves the name to package ids, the second removes those ids. The helper gathers a
 * transaction's signals into one outcome, and a mapping step turns that outcome into the status,
 * code and text the caller gets.
 */
#include "appframework/package_ownership.h"

#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/run_tool.h"
#include "base/utilities.h"
#include "platform/dbus/bus.h"

namespace {

constexpr char kPackageKit[] = "org.freedesktop.PackageKit";
constexpr char kPackageKitPath[] = "/org/freedesktop/PackageKit";
constexpr char kTransaction[] = "org.freedesktop.PackageKit.Transaction";
constexpr auto kCallTimeout = std::chrono::milliseconds(25000);

std::string dpkgQuery()
{
    for (const char* candidate : {"/usr/bin/dpkg-query", "/bin/dpkg-query"}) {
        if (::access(candidate, X_OK) == 0) return candidate;
    }
    return {};
}

std::string trimmedField(std::string text)
{
    const auto first = text.find_first_not_of(" \t");
    const auto last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
}

// One transaction: its signals as they came, until Finished.
struct TransactionOutcome {
    // Set when a bus call or the subscription failed; the remaining fields then keep their
    // defaults.
    std::optional<dbus::Error> callError;
    bool finished = false;
    std::uint32_t exit = 0;
    std::vector<std::string> packageIds;
    std::optional<std::uint32_t> errorCode;
    std::string errorDetails;
};

// The limit bounds the wait for Finished alone; the two bus calls before it have kCallTimeout
// each.
TransactionOutcome runTransaction(dbus::Connection& bus, const std::string& member,
                                  std::vector<dbus::Argument> arguments, std::chrono::milliseconds limit)
{
    TransactionOutcome outcome;
    const dbus::Reply created =
        bus.call(dbus::MethodCall{kPackageKit, kPackageKitPath, kPackageKit, "CreateTransaction", {}, kCallTimeout});
    if (!created.ok() || created.arguments.empty() || !created.arguments[0].asString()) {
        outcome.callError = created.error.value_or(dbus::Error{"org.freedesktop.DBus.Error.Failed", "no transaction"});
        return outcome;
    }
    const std::string path = *created.arguments[0].asString();

    // Held by shared_ptr from both this function and the signal handler, so a signal delivered
    // while this function is returning still finds live memory.
    struct Shared {
        std::mutex mutex;
        std::condition_variable cv;
        TransactionOutcome seen;
    };
    auto shared = std::make_shared<Shared>();
    // Subscribed before the transaction's method is called, so that signals sent as soon as it
    // starts are not missed. The match is limited to this transaction's object path.
    auto match = bus.addMatch({"", path, kTransaction, "", ""}, [shared](const dbus::Signal& signal) {
        std::lock_guard lock(shared->mutex);
        auto& seen = shared->seen;
        const auto& a = signal.arguments;
        if (signal.member == "Package" && a.size() >= 2 && a[1].asString()) {
            seen.packageIds.push_back(*a[1].asString());
        } else if (signal.member == "ErrorCode" && a.size() >= 2) {
            seen.errorCode = static_cast<std::uint32_t>(a[0].asUInt64().value_or(0));
            seen.errorDetails = a[1].asString().value_or("");
        } else if (signal.member == "Finished" && !a.empty()) {
            seen.exit = static_cast<std::uint32_t>(a[0].asUInt64().value_or(0));
            seen.finished = true;
            shared->cv.notify_all();
        }
    });
    if (!match) {
        outcome.callError = dbus::Error{"org.freedesktop.DBus.Error.Failed", "no match for " + path};
        return outcome;
    }
    const dbus::Reply started = bus.call(dbus::MethodCall{kPackageKit, path, kTransaction, member,
                                                          std::move(arguments), kCallTimeout});
    if (!started.ok()) {
        outcome.callError = started.error;
        return outcome;
    }
    std::unique_lock lock(shared->mutex);
    // The predicate covers a Finished that arrived before the wait began, and spurious wake-ups.
    // On a timeout the copy below is still made under the lock, with finished left false.
    shared->cv.wait_for(lock, limit, [&] { return shared->seen.finished; });
    outcome = shared->seen;
    return outcome;
}

bool refusedByPolkit(const dbus::Error& error)
{
    return error.name.find("RefusedByPolicy") != std::string::npos ||
           error.name.find("NotAuthorized") != std::string::npos ||
           error.name.find("PermissionDenied") != std::string::npos;
}

KTPackageRemoval fromOutcome(const TransactionOutcome& outcome)
{
    KTPackageRemoval removal;
    if (outcome.callError) {
        removal.status = refusedByPolkit(*outcome.callError) ? KTPackageStatus::notAuthorized : KTPackageStatus::failed;
        removal.details = outcome.callError->name + ": " + outcome.callError->message;
        return removal;
    }
    if (!outcome.finished) {
        removal.details = "PackageKit did not finish";
        return removal;
    }
    removal.errorCode = outcome.errorCode.value_or(0);
    removal.details = outcome.errorDetails;
    // Success needs both the exit value and the absence of an ErrorCode signal. With exit 2 and
    // error code 48, for example, the next branch answers notAuthorized; exit 2 with another code
    // ends as failed.
    if (outcome.exit == KTPackageKitExitSuccess && !outcome.errorCode) {
        removal.status = KTPackageStatus::done;
    } else if (outcome.exit == KTPackageKitExitCancelled || removal.errorCode == KTPackageKitErrorNotAuthorized) {
        removal.status = KTPackageStatus::notAuthorized;
    } else {
        removal.status = KTPackageStatus::failed;
    }
    return removal;
}

} // namespace

std::vector<std::string> KTPackagesInSearchOutput(const std::string& output, const std::string& path)
{
    // "pkg1, pkg2: /path" per line; "diversion by pkg from: /path" and
    // "diversion by pkg to: /path" are not owners.
    std::vector<std::string> owners;
    std::size_t at = 0;
    while (at < output.size()) {
        std::size_t end = output.find('\n', at);
        if (end == std::string::npos) end = output.size();
        const std::string line = output.substr(at, end - at);
        at = end + 1;
        // The separator is a colon followed by a space, so an architecture suffix stays with the
        // name: "libc6:amd64: /lib/x" yields "libc6:amd64".
        const std::size_t colon = line.find(": ");
        if (colon == std::string::npos || line.rfind("diversion by ", 0) == 0) continue;
        // dpkg-query -S treats its argument as a pattern and can list other paths as well; a line
        // counts when its path matches in full.
        if (trimmedField(line.substr(colon + 2)) != path) continue;
        const std::string names = line.substr(0, colon);
        std::size_t start = 0;
        // For "a, b" the comma is at 1, then start is 2 and the missing comma is put at 4, the
        // length; start becomes 5 and the loop ends.
        while (start <= names.size()) {
            std::size_t comma = names.find(',', start);
            if (comma == std::string::npos) comma = names.size();
            std::string name = trimmedField(names.substr(start, comma - start));
            if (!name.empty()) owners.push_back(name);
            start = comma + 1;
        }
    }
    return owners;
}

std::optional<std::string> KTPackageOwningPath(const std::string& path, const std::string& admindir)
{
    const std::string tool = dpkgQuery();
    if (tool.empty() || path.empty() || path[0] != '/') return std::nullopt;
    std::vector<std::string> arguments;
    if (!admindir.empty()) arguments.push_back("--admindir=" + admindir);
    // "--" keeps a path that starts like an option a path.
    arguments.insert(arguments.end(), {"-S", "--", path});
    ns::Data out, err;
    const int status = KTRunTool(tool, arguments, ns::Data(), &out, &err, 30);
    // dpkg-query exits non-zero when no package matches, so an unowned path and a failing tool
    // give the same answer.
    if (status != 0) return std::nullopt;
    const auto owners = KTPackagesInSearchOutput(std::string(out.view()), path);
    if (owners.empty()) return std::nullopt;
    return owners.front();
}

KTPackageRemoval KTRemovePackage(const std::string& name, std::chrono::milliseconds limit)
{
    std::string why;
    auto bus = dbus::Connection::open(dbus::BusKind::system, &why);
    KTPackageRemoval removal;
    if (!bus || !dbus::nameHasOwner(*bus, kPackageKit)) {
        removal.status = KTPackageStatus::noPackageKit;
        removal.details = bus ? "PackageKit is not running" : why;
        return removal;
    }
    const TransactionOutcome resolved = runTransaction(
        *bus, "Resolve", {KTPackageKitFilterInstalled, dbus::StringArray{{name}}}, std::chrono::minutes(2));
    if (resolved.callError || !resolved.finished || resolved.exit != KTPackageKitExitSuccess) {
        removal = fromOutcome(resolved);
        if (removal.status == KTPackageStatus::done) removal.status = KTPackageStatus::failed;
        KTLogError("resolving %s failed: %s", name.c_str(), removal.details.c_str());
        return removal;
    }
    // Only the package of that name ("name;version;arch;data").
    std::vector<std::string> ids;
    // The semicolon belongs to the prefix: for "velmora" the id "velmora-data;1.0;amd64;installed"
    // is passed over. Several ids can remain, such as one per architecture, and they go into the
    // same removal.
    for (const auto& id : resolved.packageIds)
        if (id.rfind(name + ";", 0) == 0) ids.push_back(id);
    if (ids.empty()) {
        removal.status = KTPackageStatus::notInstalled;
        removal.details = name + " is not installed";
        return removal;
    }
    // The two false values are allow_deps and autoremove: PackageKit refuses rather than removing
    // packages that depend on this one, and leaves unneeded dependencies installed.
    removal = fromOutcome(runTransaction(
        *bus, "RemovePackages", {std::uint64_t(0), dbus::StringArray{ids}, false, false}, limit));
    if (removal.status != KTPackageStatus::done)
        KTLogError("removing %s failed: %s (%u)", name.c_str(), removal.details.c_str(), removal.errorCode);
    return removal;
}
