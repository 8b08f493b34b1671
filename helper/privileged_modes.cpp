#include "helper/privileged_modes.h"

#include <unistd.h>

#include "appframework/code_signature.h"
#include "base/utilities.h"
#include "appframework/peer_policy.h"
#include "platform/launchd/service_management.h"

namespace {

int statusOf(const ns::Error& error)
{
    const auto code = error.code();
    return code > 0 && code < 126 ? static_cast<int>(code) : static_cast<int>(launchd::kJobErrorInternalFailure);
}

} // namespace

int KTHelperBlessMode(const std::string& bundlePath, const std::string& label, const std::string& installedBundlePath)
{
    if (getuid() != 0 || geteuid() != 0) {
        KTLogError("--bless: not run as root");
        return static_cast<int>(launchd::kJobErrorAuthorizationFailure);
    }
    std::string reason;
    // Verified and blessed from the checked place itself, never through the
    // caller's path (its links may be the caller's to change).
    std::string installed;
    if (!KTIsInstalledBundle(bundlePath, installedBundlePath, &reason, &installed)) {
        KTLogError("--bless: %s", reason.c_str());
        return static_cast<int>(launchd::kJobErrorToolNotValid);
    }
    if (KTCheckCodeSignatureAtPath(installed) != 0) {
        KTLogError("--bless: the code signature of %s is not valid", installed.c_str());
        return static_cast<int>(launchd::kJobErrorInvalidSignature);
    }
    ns::Error error;
    if (!launchd::JobBless(launchd::JobDomain::System, label, installed, &error)) {
        KTLogError("--bless: %s", error.description().c_str());
        return statusOf(error);
    }
    return 0;
}

int KTHelperRemoveMode(const std::string& label, const std::string& ownLabel)
{
    if (getuid() != 0 || geteuid() != 0) {
        KTLogError("--remove: not run as root");
        return static_cast<int>(launchd::kJobErrorAuthorizationFailure);
    }
    if (label != ownLabel) {
        KTLogError("--remove: %s is not this helper's job", label.c_str());
        return static_cast<int>(launchd::kJobErrorToolNotValid);
    }
    ns::Error error;
    if (!launchd::JobRemove(launchd::JobDomain::System, label, &error)) {
        KTLogError("--remove: %s", error.description().c_str());
        return statusOf(error);
    }
    return 0;
}
