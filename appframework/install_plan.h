// The install plan of an application bundle: the property list
// <bundle>/Contents/Resources/BOM.plist, which lists what the privileged
// installer copies into the system (with owner, group and mode) and what it
// removes when the product is uninstalled.
//
//   {
//     "Install": {
//       "ForceClean": true,                      optional, false
//       "DefaultLocation": "/usr/local/bin",     optional
//       "Resources": [ { "CSV": true, "From": "Contents/MacOS/tool",
//                        "To": "/usr/local/libexec/velmora/tool",
//                        "User": "root", "Group": "root", "Mask": "755" }, ... ]
//     },
//     "Uninstall": {
//       "Resources": [ { "Path": "/usr/local/libexec/velmora", "IgnoreForced": false }, ... ]
//     }
//   }
//
// Reading checks every entry and raises on the first bad one, so one bad
// entry rejects the whole plan:
//   std::invalid_argument  "nil @ <n>!" for a missing part (the number names
//                          the step) or a source outside the resource root
//                          ("nil @ 327!"), "Invalid resource destination.",
//                          "Invalid resource path.", "Unknown user name: x",
//                          "Unknown group name: x", "Invalid resource mask.",
//                          "Invalid resource entry." (a value of the wrong kind);
//   std::logic_error       "Bad resource." when a source marked "CSV" does not
//                          carry a valid code signature.
//
// Paths are plain file-system paths here; "file://" URL strings appear only
// in the failing-URL entry of errors (KTFileURLString).
//
// Destinations ("To", "DefaultLocation") and uninstall paths ("Path") are
// standardised lexically: repeated separators and "." go, ".." takes away the
// component before it, a trailing separator goes. A path whose ".." would
// climb above "/" is refused, so that no destination leaves the install root
// the installer puts in front of it.
#pragma once

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace ns {
class Bundle;
}

// Keys of the plan.
inline constexpr char KTInstallBOMInstallKey[] = "Install";
inline constexpr char KTInstallBOMForceCleanKey[] = "ForceClean";
inline constexpr char KTInstallBOMDefaultLocationKey[] = "DefaultLocation";
inline constexpr char KTInstallBOMResourcesKey[] = "Resources";
inline constexpr char KTInstallBOMUninstallKey[] = "Uninstall";
// Keys of an install entry.
inline constexpr char KTInstallResourceCSVKey[] = "CSV";
inline constexpr char KTInstallResourceFromKey[] = "From";
inline constexpr char KTInstallResourceToKey[] = "To";
inline constexpr char KTInstallResourceUserKey[] = "User";
inline constexpr char KTInstallResourceGroupKey[] = "Group";
inline constexpr char KTInstallResourceMaskKey[] = "Mask";
inline constexpr char KTInstallResourceInfoOnlyKey[] = "__INA__";
// Keys of an uninstall entry.
inline constexpr char KTUninstallResourcePathKey[] = "Path";
inline constexpr char KTUninstallResourceIgnoreForcedKey[] = "IgnoreForced";

// The plan resource: name and type in the bundle's resources.
inline constexpr char KTInstallBOMResourceName[] = "BOM";
inline constexpr char KTInstallBOMResourceType[] = "plist";

// userInfo key of the URL string ("file:///...") an error is about.
inline constexpr char NSURLErrorFailingURLStringErrorKey[] = "NSErrorFailingURLStringKey";

// Plan files larger than this are refused as unreadable.
inline constexpr std::size_t KTInstallBOMMaxFileSize = 16u << 20;

// "file://" followed by the absolute path, percent-encoded except for
// unreserved characters and "/"; isDirectory adds a trailing "/" when the
// path lacks one. A relative path is taken relative to the working folder.
std::string KTFileURLString(const std::string& path, bool isDirectory = false);

// The path standardised as described above; nullopt when ".." climbs above
// the root (or, for a relative path, above its start).
std::optional<std::string> KTStandardizedPath(const std::string& path);

// Signature checks of the plan reader and the trusted installer.
//
// A check is made unless the program runs in a minimal (single-user) system;
// the privileged helper turns that exception off at start with
// setVerifiesInMinimalSystem(true), so that it verifies in every case. Tests
// replace the check and the minimal-system question; an empty function puts
// the default back (KTCheckCodeSignatureAtPath and KTApplication::minimalSystem).
namespace KTInstallVerification {

// 0 when the item at path carries a valid signature of the product, 1 otherwise.
using SignatureCheck = std::function<int(const std::string& path)>;

// True when bytes are exactly the contents that the bundle's signature lists
// for the item at relativePath (a path inside the bundle folder).
using SignedContentCheck =
    std::function<bool(const std::string& bundlePath, const std::string& relativePath, std::string_view bytes)>;

void setSignatureCheck(SignatureCheck check);
void setSignedContentCheck(SignedContentCheck check);
void setMinimalSystemQuery(std::function<bool()> query);
void setVerifiesInMinimalSystem(bool always);
bool verifiesInMinimalSystem();

// True when checks are to be made now.
bool shouldVerify();
// The current check applied to path (0 valid, 1 not).
int checkSignature(const std::string& path);
// The current content check (the default verifies the bundle's signed list
// of items and compares the bytes with the digest listed for relativePath).
bool checkSignedContent(const std::string& bundlePath, const std::string& relativePath, std::string_view bytes);

} // namespace KTInstallVerification

class KTUninstallResource;

// One install entry.
class KTInstallResource {
public:
    // A new install resource from entry; sources are relative to
    // resourceRoot (the bundle folder). Raises on a bad entry (see above).
    static std::shared_ptr<KTInstallResource> installResourceWithDictionary(const ns::Dict& entry,
                                                                            const std::string& resourceRoot);
    // A new uninstall resource from entry; raises on a bad entry.
    static std::shared_ptr<KTUninstallResource> uninstallResourceWithDictionary(const ns::Dict& entry);

    // The identity of the source now: lstat of the source (no link followed),
    // the device number as unsigned 32 bits shifted left by 32, XOR the inode
    // number; 0 without a source or when lstat fails.
    std::uint64_t uniqueResourceIdentifier() const;
    // The same identity made from a stat result.
    static std::uint64_t identityOf(dev_t device, ino_t inode);

    // True when the entry may be installed now: no source, or a source that
    // is not a symbolic link and is still the very file whose identity was
    // recorded when the entry was read. Otherwise false and, when error is
    // given, NSPOSIXErrorDomain EPERM with the source's URL string under
    // NSURLErrorFailingURLStringErrorKey; *error is cleared on success.
    bool validateAndReturnError(ns::Error* error = nullptr) const;

    // The source's full path (resource root joined with "From", without "."
    // or empty components), or nullopt for an entry that names a folder to
    // create. A "From" that is absolute or holds ".." is refused
    // ("nil @ 327!"): sources lie inside the resource root.
    const std::optional<std::string>& from() const { return from_; }
    // "From" as written in the plan (relative to the resource root).
    const std::optional<std::string>& fromRelativePath() const { return fromRelative_; }
    // The standardised destination, or nullopt ("To" empty).
    const std::optional<std::string>& to() const { return to_; }
    uid_t uid() const { return uid_; }
    gid_t gid() const { return gid_; }
    mode_t mask() const { return mask_; }
    // The identity recorded when the entry was read (0 for information-only
    // entries and entries without source).
    std::uint64_t expectedID() const { return expectedID_; }

    // Two install resources are equal when their sources are equal.
    bool operator==(const KTInstallResource& other) const { return from_ == other.from_; }
    std::size_t hash() const;

private:
    KTInstallResource() = default;

    std::optional<std::string> from_;
    std::optional<std::string> fromRelative_;
    std::optional<std::string> to_;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
    mode_t mask_ = 0;
    std::uint64_t expectedID_ = 0;
};

// One uninstall entry.
class KTUninstallResource {
public:
    // The standardised absolute path of the item ("~/" expanded for the
    // effective user of the reading process).
    const std::string& path() const { return path_; }
    bool ignoreForcedClean() const { return ignoreForcedClean_; }

private:
    friend class KTInstallResource;
    KTUninstallResource() = default;

    std::string path_;
    bool ignoreForcedClean_ = false;
};

// The plan.
class KTInstallBOM {
public:
    // Receives each install entry before it is read and answers the entry to
    // read, or nullopt to reject the plan ("nil @ 150!").
    using InstallResourceFilter = std::function<std::optional<ns::Dict>(const ns::Dict& entry)>;

    // <resources>/BOM.plist at the top of the bundle's resources (never a
    // localised copy), or nullopt when the bundle has none (a symbolic link
    // counts as present, so that reading can refuse it).
    static std::optional<std::string> BOMURLForBundle(const ns::Bundle& bundle);
    // The plan's dictionary; nullopt when there is no plan, when the plan is
    // a symbolic link or not a regular file, or when it cannot be read or
    // parsed as a property list with a dictionary at the top.
    static std::optional<ns::Dict> BOMDictionaryWithBundle(const ns::Bundle& bundle);
    // The same for a plan file, opened without following a link at its last
    // component. error, when given, says why.
    static std::optional<ns::Dict> BOMDictionaryAtPath(const std::string& path, ns::Error* error = nullptr);
    // The bytes of a plan file, read the same way (a regular file of at most
    // KTInstallBOMMaxFileSize bytes, no link at its last component), and the
    // dictionary they hold.
    static std::optional<std::string> BOMDataAtPath(const std::string& path, ns::Error* error = nullptr);
    static std::optional<ns::Dict> BOMDictionaryWithData(std::string_view bytes, ns::Error* error = nullptr);

    // BOMWithDictionary with the bundle's plan and the bundle folder as
    // resource root. Raises as BOMWithDictionary (a missing plan: "nil @ 132!").
    static std::shared_ptr<KTInstallBOM> BOMWithBundle(const ns::Bundle& bundle);
    // As BOMWithBundle, but every install entry that has "CSV" is read with
    // "CSV" false and "__INA__" true: the plan described without checking
    // signatures or recording identities (its entries never validate).
    static std::shared_ptr<KTInstallBOM> BOMInfoWithBundle(const ns::Bundle& bundle);

    // The plan from its dictionary (nullopt: no plan); raises on a bad plan.
    static std::shared_ptr<KTInstallBOM> BOMWithDictionary(const std::optional<ns::Dict>& dictionary,
                                                          const std::string& resourceRoot);
    static std::shared_ptr<KTInstallBOM> BOMWithDictionary(const std::optional<ns::Dict>& dictionary,
                                                          const std::string& resourceRoot,
                                                          const InstallResourceFilter& installResourceFilter);

    const std::vector<std::shared_ptr<KTInstallResource>>& installResources() const { return installResources_; }
    const std::vector<std::shared_ptr<KTUninstallResource>>& uninstallResources() const { return uninstallResources_; }
    // The standardised folder of entries without destination, or nullopt.
    const std::optional<std::string>& defaultLocation() const { return defaultLocation_; }
    bool forceCleanInstall() const { return forceCleanInstall_; }

private:
    KTInstallBOM() = default;

    std::vector<std::shared_ptr<KTInstallResource>> installResources_;
    std::vector<std::shared_ptr<KTUninstallResource>> uninstallResources_;
    std::optional<std::string> defaultLocation_;
    bool forceCleanInstall_ = false;
};
