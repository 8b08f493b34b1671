// KTTrustedInstaller: carries out an application bundle's install plan
// (install_plan.h) with the rights of the running process; in the suite that
// is the privileged helper, running as root.
//
//   auto installer = KTTrustedInstaller::installerWithBundle(ns::Bundle::bundleWithPath(path));
//   if (!installer) { ... no plan, or the plan is a link or unreadable ... }
//   installer->setInstallRoot(root);             // optional
//   installer->install([](std::optional<ns::Error> error) { ... });   // on the main queue
//
// Every operation first verifies the code signature of the bundle (error
// KTTrustedInstallerErrorBadSignature, 88) and only then reads the plan from
// the bundle again; the bytes read must be the ones the signature lists for
// the plan (else 88 too), so the plan that is acted on is the verified one,
// even when the plan file is swapped right after the check. A bad
// plan (a missing part, a bad entry, a source without a valid signature)
// ends the operation with EINVAL (22); the reason is under
// NSLocalizedFailureReasonErrorKey.
//
// File operations never follow a symbolic link below the install root (or
// "/"): each destination is reached by opening its components one by one
// with O_NOFOLLOW, and removal, ownership, mode and extended-attribute
// changes work on descriptors. A destination whose folders include a link
// fails with ELOOP; a link that is itself an uninstall item is unlinked.
//
// Errors are of NSPOSIXErrorDomain with the failing item's "file://" URL
// string under NSURLErrorFailingURLStringErrorKey and its path under
// NSFilePathErrorKey. Nothing is rolled back: entries installed before a
// failing one stay installed.
#pragma once

#include "appframework/install_plan.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace ns {
class Bundle;
}

// The error code of a bundle whose code signature is not valid.
inline constexpr std::int64_t KTTrustedInstallerErrorBadSignature = 88;

// The extended attribute that marks a downloaded file; installed items never
// carry it.
inline constexpr char KTQuarantineAttributeName[] = "user.com.apple.quarantine";

class KTTrustedInstaller : public std::enable_shared_from_this<KTTrustedInstaller> {
public:
    using Completion = std::function<void(std::optional<ns::Error> error)>;

    // The installer for the bundle's plan (KTInstallBOM::BOMURLForBundle),
    // with the bundle folder as resource root; null without a bundle or plan,
    // or when initWithBOMURL refuses the plan.
    static std::shared_ptr<KTTrustedInstaller> installerWithBundle(const std::shared_ptr<ns::Bundle>& bundle);
    static std::shared_ptr<KTTrustedInstaller> installerWithBundle(const ns::Bundle& bundle);
    // Null when the plan file is a symbolic link or cannot be read or parsed
    // as a property-list dictionary.
    static std::shared_ptr<KTTrustedInstaller> initWithBOMURL(const std::string& bomPath,
                                                              const std::string& resourceRoot);

    // The privileged helper calls this with true at start: signatures are
    // then verified even in a minimal system.
    static void setVerifiesInMinimalSystem(bool always) { KTInstallVerification::setVerifiesInMinimalSystem(always); }

    // The plan's dictionary as last read from the plan file.
    const ns::Dict& bom() const { return bom_; }
    const std::string& bomPath() const { return bomPath_; }
    const std::string& resourceRoot() const { return resourceRoot_; }

    // A folder put in front of every destination and uninstall path; nullopt
    // (the default): destinations are paths of the running system.
    const std::optional<std::string>& installRoot() const { return installRoot_; }
    void setInstallRoot(std::optional<std::string> root) { installRoot_ = std::move(root); }

    // path under the install root (the root's components followed by the
    // path's), or path itself without one.
    std::string installPathForURL(const std::string& path) const;

    // Installs synchronously: nullopt on success, else the error that stopped it.
    std::optional<ns::Error> install();
    // install() on the default-priority global queue; completion receives the
    // result on the main queue (the main run loop must run).
    void install(Completion completion);

    // Uninstalls synchronously: signature verification, plan, then
    // uninstallUsingBOM(plan, false).
    std::optional<ns::Error> uninstall();
    // uninstall() on the default-priority global queue; completion on the main queue.
    void uninstall(Completion completion);

    // Removes the plan's uninstall items in order, skipping those marked
    // "IgnoreForced" when forced; an item that is already gone counts as
    // removed. nullopt or the error that stopped it.
    std::optional<ns::Error> uninstallUsingBOM(const KTInstallBOM& plan, bool forced) const;

private:
    KTTrustedInstaller(std::string bomPath, std::string resourceRoot, ns::Dict bom);

    // Signature of the bundle, then the plan read again from the plan file.
    std::optional<ns::Error> verifyBundle() const;
    std::optional<ns::Error> readVerifiedPlan(std::shared_ptr<KTInstallBOM>& plan);
    std::optional<ns::Error> installEntry(const KTInstallBOM& plan, const KTInstallResource& entry) const;
    // The destination of an entry under the install root, or an error when it
    // has none or leaves the root.
    std::optional<ns::Error> destinationOf(const KTInstallBOM& plan, const KTInstallResource& entry,
                                           std::string& destination) const;

    std::string bomPath_;
    std::string resourceRoot_;
    ns::Dict bom_;
    std::optional<std::string> installRoot_;
};
