// The package manager through PackageKit on the system bus: what a packaged
// suite asks of it (its own package resolved, its updates, their install,
// its removal). PackageKit asks polkit, and so the user, for every change.
//
//   auto bus = dbus::Connection::shared(dbus::BusKind::system);
//   auto updates = KTPackageKit::getUpdates(*bus, "velmora");
//   if (updates.ok() && !updates.packages.empty())
//       KTPackageKit::updatePackages(*bus, {updates.packages[0].id});
//
//   KTPackageRemoval removal = KTRemovePackage("velmora");
//   if (removal.status == KTPackageStatus::notAuthorized) ... the user's own no
//
// Each request is one transaction (CreateTransaction, then its method),
// followed until its Finished signal; the calls block, so they run on a
// worker thread, never on the bus connection's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dbus {
class Connection;
}

namespace KTPackageKit {

inline constexpr char kService[] = "org.freedesktop.PackageKit";
inline constexpr char kPath[] = "/org/freedesktop/PackageKit";
inline constexpr char kInterface[] = "org.freedesktop.PackageKit";
inline constexpr char kTransactionInterface[] = "org.freedesktop.PackageKit.Transaction";

// The exit codes of Finished and the ErrorCode numbers this client tells
// apart.
inline constexpr std::uint32_t kExitSuccess = 1;
inline constexpr std::uint32_t kExitCancelled = 3;
inline constexpr std::uint32_t kErrorNotAuthorized = 48;

// "name;version;arch;data", as PackageKit writes a package.
struct Package {
    std::uint32_t info = 0;
    std::string id;
    std::string summary;

    std::string name() const;
    std::string version() const;
};

struct Result {
    bool reached = false;              // PackageKit answered at all
    std::uint32_t exit = 0;            // Finished's exit code (1: success)
    std::optional<std::string> error;  // ErrorCode's details, or why it failed
    std::uint32_t errorCode = 0;       // ErrorCode's number, 0 when none came
    // polkit refused the call, or the user dismissed its dialogue (the
    // not-authorized error code).
    bool notAuthorized = false;
    std::vector<Package> packages;

    bool ok() const { return reached && exit == kExitSuccess && !error; }
};

// The installed packages of that name (Resolve, filter "installed"; only
// packages of exactly that name are kept).
Result resolveInstalled(dbus::Connection& bus, const std::string& name,
                        std::chrono::milliseconds limit = std::chrono::seconds(60));
// The updates the package manager offers for the package of that name
// (GetUpdates; only that package's are kept).
Result getUpdates(dbus::Connection& bus, const std::string& name,
                  std::chrono::milliseconds limit = std::chrono::minutes(5));
// Installs updates (UpdatePackages, only trusted packages).
Result updatePackages(dbus::Connection& bus, const std::vector<std::string>& ids,
                      std::chrono::milliseconds limit = std::chrono::hours(1));
// Removes packages (RemovePackages, without taking others that depend on
// them or that are then unused).
Result removePackages(dbus::Connection& bus, const std::vector<std::string>& ids,
                      std::chrono::milliseconds limit = std::chrono::hours(1));

} // namespace KTPackageKit

// The package the suite ships as.
inline constexpr char KTSuitePackageName[] = "velmora";

enum class KTPackageStatus {
    done,
    notAuthorized, // polkit refused, or the user dismissed its dialogue
    notInstalled,  // no installed package of that name
    failed,        // the transaction failed (error code and details)
    noPackageKit,  // nothing answers on the system bus
};

struct KTPackageRemoval {
    KTPackageStatus status = KTPackageStatus::failed;
    std::uint32_t errorCode = 0; // PackageKit's ErrorCode, when it sent one
    std::string details;
};

// Resolves name among the installed packages and removes it (no other
// package is removed with it), on a system bus connection of its own.
// Blocks until PackageKit has finished, at most limit; call it off the main
// thread or where blocking is meant.
KTPackageRemoval KTRemovePackage(const std::string& name,
                                 std::chrono::milliseconds limit = std::chrono::minutes(30));
