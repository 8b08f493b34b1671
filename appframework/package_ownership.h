// Whether the suite was installed by the package manager, and removing it
// through PackageKit.
//
// A path is the package manager's when `dpkg-query -S <path>` names a
// package for it (an argument vector, no shell). Such an installation is
// changed only through the package manager: removal is a PackageKit
// transaction on the system bus (org.freedesktop.PackageKit), which asks
// polkit itself.
//
//   if (auto package = KTPackageOwningPath("/opt/kestrune/Velmora.app")) ...
//   KTPackageRemoval removal = KTRemovePackage("velmora");
//   if (removal.status == KTPackageStatus::notAuthorized) ... the user's own no
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The package the suite ships as.
inline constexpr char KTSuitePackageName[] = "velmora";

// The package that owns path according to dpkg, or nullopt (no package,
// dpkg missing or failing). admindir: dpkg's database folder (--admindir),
// empty for dpkg's own. A path held by several packages answers the first.
std::optional<std::string> KTPackageOwningPath(const std::string& path, const std::string& admindir = {});

// The owners named in dpkg-query -S output for path (diversion lines and
// other paths' lines left out).
std::vector<std::string> KTPackagesInSearchOutput(const std::string& output, const std::string& path);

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

// PackageKit's values this client reads.
inline constexpr std::uint64_t KTPackageKitFilterInstalled = 1u << 2;
inline constexpr std::uint32_t KTPackageKitExitSuccess = 1;
inline constexpr std::uint32_t KTPackageKitExitCancelled = 3;
inline constexpr std::uint32_t KTPackageKitErrorNotAuthorized = 48;

// Resolves name among the installed packages and removes it (no other
// package is removed with it). Blocks until PackageKit has finished, at
// most limit; call it off the main thread or where blocking is meant.
KTPackageRemoval KTRemovePackage(const std::string& name,
                                 std::chrono::milliseconds limit = std::chrono::minutes(30));
