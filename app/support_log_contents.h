// What the application puts into a support log, the support window's and
// the crash reporter's alike.
//
//   VLSetupSupportLog(*info->supportLog(), false, VLSupportLogEnvironment::standard(limited));
//
// Files and folders, in this order (a missing one is left out by the kit):
//   the two settings files (the application's and the drive monitor's
//   domain under $XDG_CONFIG_HOME/kestrune/), the user's support folder
//   (links resolved; it holds the text log "Logs/Velmora.log"), the
//   application's trace-log folder; on a limited system also the recovery
//   session's log, $XDG_STATE_HOME/<bundle identifier>.log.
// Texts made when the kit collects:
//   "VL Vol Info.txt"   per drive, then per volume: its information report
//                       and the separator line; with the log's
//                       includeDriveIdentifiers also "Hardware ID" (when it
//                       has a serial) and "Persistent ID" lines, otherwise
//                       every serial number, UUID and persistent identifier
//                       of the known media is replaced by "(not included)"
//   "KTMedia-Diag.txt"  the disk model's state report, identifiers as above
//   "extra.txt"         "open fd count:" the 20 processes of this user with
//                       the most open descriptors (/proc/<pid>/fd), when any
//   "system_oslog.log"  the journal of the last four hours of the suite's
//                       programs and the drive monitor's unit, when any
// No other user's folder is looked into: the logs of the users of a
// recovery volume are not collected, and the daemon's logs (root's) stay
// out. Both logs get the full system profile and the whole journal turned
// on; the support window's choices replace them when the user prepares.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

class KTMedia;
class KTSupportLog;

namespace velmora {

struct VLSupportLogEnvironment {
    bool limitedSystem = false;
    std::vector<std::string> paths;          // in the order above, with the limited system's log
    // The drive list's entries, drives first (called when collecting).
    std::function<std::vector<std::shared_ptr<KTMedia>>()> devices;
    std::function<std::vector<std::shared_ptr<KTMedia>>()> volumes;
    // A medium's information report (plain text).
    std::function<std::string(const std::shared_ptr<KTMedia>&)> report;
    std::function<std::string()> diagnostics;
    std::function<std::string()> systemLog;  // the journal's four hours
    std::string procRoot = "/proc";

    // The application's: its domains, folders and disk model. The reports
    // are made on the main thread, which the caller's thread waits for.
    static VLSupportLogEnvironment standard(bool limitedSystem);
};

// The path list of the environment (a path inside an earlier one is left
// out: the folder brings it).
std::vector<std::string> VLSupportLogPaths(const VLSupportLogEnvironment& environment);

// "open fd count:\n" and one line "%7zu %s[%d]\n" (count, command name,
// process id) for each of the user's processes with the most descriptors,
// most first, at most 20; empty when none can be read.
std::string VLOpenDescriptorCounts(const std::string& procRoot, unsigned uid);

// The text of "VL Vol Info.txt" for these media.
std::string VLVolumeInformationText(const std::vector<std::shared_ptr<KTMedia>>& media,
                                    const std::function<std::string(const std::shared_ptr<KTMedia>&)>& report,
                                    bool includeIdentifiers);

// Configures log (see the top). forCrashReporter is kept for the callers'
// sake: both logs hold the same items here.
void VLSetupSupportLog(KTSupportLog& log, bool forCrashReporter, VLSupportLogEnvironment environment);

} // namespace velmora
