// The launch's antivirus warning: when "KTShowAVInstalledWarning" is on, the
// check for a loaded on-access scanner runs on a background queue and a
// conflict it finds is shown as a passive desktop notification (forced,
// even while the application is in front). The launch does not wait.
//
//   VLDisplayAntivirusWarning(*defaults);
#pragma once

#include <functional>

#include "uikit/support/antivirus_check.h"

namespace ns {
class Error;
class UserDefaults;
} // namespace ns

namespace velmora {

inline constexpr char kVLShowAVInstalledWarningKey[] = "KTShowAVInstalledWarning";

struct VLAntivirusWarningSeams {
    KTAntivirusCheckOptions check;                 // the bundle's table, this system
    std::function<void(const ns::Error&)> post;    // the passive notification controller
};

// False, doing nothing, when the setting is off (absent counts as on, as
// registered); true when the check was started.
bool VLDisplayAntivirusWarning(const ns::UserDefaults& defaults, VLAntivirusWarningSeams seams = {});

} // namespace velmora
