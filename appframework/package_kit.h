// The package manager through PackageKit on the system bus: what a packaged
// suite asks of it (its own package resolved, its updates, their install,
// its removal). PackageKit asks polkit, and so the user, for every change.
//
//   auto bus = dbus::Connection::shared(dbus::BusKind::system);
//   auto updates = KTPackageKit::getUpdates(*bus, "velmora");
//   if (updates.ok() && !updates.packages.empty())
//       KTPackageKit::updatePackages(*bus, {updates.packages[0].id});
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
    std::vector<Package> packages;

    bool ok() const { return reached && exit == 1 && !error; }
};

// The installed packages of that name (Resolve, filter "installed").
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
