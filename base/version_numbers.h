// Version strings made comparable: the packed version numbers of the
// suite, the version of a system installed on a volume or running now, and
// the version facts of a bundle.
//
//   KTVersionFromString("10.15.7");      // 10 << 24 | 15 << 16 | 7 << 8 | 0xFF
//   KTVersionFromString("10.15.7.2");    // 10 << 24 | 15 << 16 | 7 << 8 | 2
//   if (KTVersionNumberFromString(offered) > NSBundle::version(*bundle)) offerUpdate();
//
// Packing (each component is the value of its leading decimal digits):
//
//   packing                            bits 24 up     16-23   8-15    0-7
//   KTVersionFromString (32)           1st, 8 bits    2nd     3rd     4th; 0xFF with fewer than 4
//   KTVersionFromStringIgnoringBuild   1st, 8 bits    2nd     3rd     0
//   KTVersionNumberFromString (64)     1st, 20 bits   2nd     3rd     0xFF; a 4th is ignored
//
// No components gives 0, and a value of 0 never gets the 0xFF. Because the
// 0xFF stands for "no fourth component", 1.2.3 ranks above 1.2.3.4.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ns {
class Bundle;
class Dict;
class Value;
}

// The components of a version text: runs of the letters a, b and d become
// one "." (a run at the very start is dropped), everything but decimal
// digits and "." is removed, and the rest is split at "." with empty
// components kept. "2.1b3" gives 2, 1, 3; "1.2a" gives 1, 2 and ""; no text
// (nullopt) gives nothing.
std::vector<std::string> KTVersionComponents(std::optional<std::string_view> version);

std::uint32_t KTVersionFromString(std::optional<std::string_view> version);
std::uint32_t KTVersionFromStringIgnoringBuild(std::optional<std::string_view> version);
std::uint64_t KTVersionNumberFromString(std::optional<std::string_view> version);

// The packed version (low byte 0) of the system installed on the volume
// mounted at volumeRoot: the "ProductVersion" of its
// System/Library/CoreServices/SystemVersion.plist; where there is no such
// file, the VERSION_ID of the volume's etc/os-release (else
// usr/lib/os-release), packed as KTRunningSystemVersion packs it, so that
// the two compare. An os-release that links to an absolute path is read
// below volumeRoot, never from the running system. 0 when nothing names a
// version.
std::uint32_t KTSystemVersionAtURL(const std::string& volumeRoot);

// The running system's version as major << 24 | minor << 16 | patch << 8,
// read once and kept. On Linux the system's version is the VERSION_ID of
// os-release(5) (/etc/os-release, else /usr/lib/os-release): Debian 12 is
// 12 << 24. 0 when neither file names a version.
std::uint32_t KTRunningSystemVersion();

namespace KT::detail {
// The packing of KTRunningSystemVersion for the contents of an os-release
// file.
std::uint32_t running_system_version_from_os_release(std::string_view contents);
} // namespace KT::detail

// Version and place facts of a bundle (platform/foundation/bundle.h).
namespace NSBundle {

// The Info.plist key whose value, when present, names the bundle for
// people ahead of every other source.
inline constexpr char kUpdaterBundleNameKey[] = "SUBundleName";
inline constexpr char kKTBuildIdentifierKey[] = "KTBuildIdentifier";
inline constexpr char kKTBuildTimestampKey[] = "KTBuildTimestamp";
inline constexpr char kLSMinimumSystemVersionKey[] = "LSMinimumSystemVersion";

// The first present of: the updater's name key, the localised
// CFBundleName, the CFBundleName, the bundle folder's name without its
// extension.
std::string humanReadableName(const ns::Bundle& bundle);
// The Info.plist values under "KTBuildIdentifier" / "KTBuildTimestamp"
// (null when absent), as the build wrote them.
const ns::Value& kestruneBuildIdentifier(const ns::Bundle& bundle);
const ns::Value& kestruneBuildTimestamp(const ns::Bundle& bundle);
// CFBundleVersion, and its KTVersionNumberFromString.
std::optional<std::string> versionString(const ns::Bundle& bundle);
std::uint64_t version(const ns::Bundle& bundle);
// The bundle's Info.plist read again from its folder now (not the copy
// the bundle read when it was made; empty when it is missing or invalid),
// and the KTVersionNumberFromString of its CFBundleVersion (0 without one).
ns::Dict uncachedInfoDictionary(const ns::Bundle& bundle);
std::uint64_t uncachedVersion(const ns::Bundle& bundle);
// CFBundleShortVersionString, and its KTVersionFromString.
std::optional<std::string> marketingVersionString(const ns::Bundle& bundle);
std::uint32_t marketingVersion(const ns::Bundle& bundle);
// KTVersionFromString of "LSMinimumSystemVersion" with the low byte cleared.
std::uint32_t minimumSystemVersion(const ns::Bundle& bundle);
// <bundle>/Contents/Helpers, and a helper's path in it.
std::string kestruneHelpersPath(const ns::Bundle& bundle);
std::string pathForHelper(const ns::Bundle& bundle, std::string_view name);
// <bundle>/Contents/Library/LoginItems/<name>.
std::string URLForLoginItem(const ns::Bundle& bundle, std::string_view name);

} // namespace NSBundle
