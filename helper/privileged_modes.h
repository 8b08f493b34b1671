// The helper's two command-line modes for callers that are not root, run
// by pkexec (platform/launchd/service_management.h):
//
//   <helper> --bless <bundle>   install this helper's job from the bundle
//   <helper> --remove <label>   remove this helper's job
//
// pkexec has the user authenticate as an administrator and runs the
// program as root. The bless mode acts only for the installed, root-owned
// application bundle whose code signature verifies, and the remove mode only
// for the helper's own label: the command line is the caller's, the checks
// are the helper's. The exit status is 0 or one of the launchd::kJobError
// codes, which the caller reads back.
#pragma once

#include <string>

int KTHelperBlessMode(const std::string& bundlePath, const std::string& label, const std::string& installedBundlePath);
int KTHelperRemoveMode(const std::string& label, const std::string& ownLabel);
