// The external-resources file: settings an administrator puts beside the
// installed application (a property list named after the application's
// bundle identifier, "com.kestrunelabs.Velmora2.plist", in the folder that
// holds Velmora.app), laid over the registered defaults on a first start or
// a limited system.
//
// A file anyone could have written would set anyone's settings, so the file
// is read only when it is a regular file reached without following a link,
// owned by root or by the user who runs the application, writable by
// nobody else, and at most 1 MiB; it must hold a dictionary. Of that, only
// the keys of display, search and monitor options are taken; every other
// key (confirmation and system-file switches, e-mail, service hosts,
// analytics, update and web addresses) is left out and logged.
//
//   if (auto resources = velmora::VLReadExternalResources(path, ::getuid()))
//       defaults->registerDefaults(velmora::VLAllowedExternalResources(*resources));
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/value.h"

namespace velmora {

inline constexpr std::size_t kVLExternalResourcesLimit = 1u << 20;

// The file's dictionary, or nullopt (with the reason logged) when it is
// missing or may not be read as described above.
std::optional<ns::Dict> VLReadExternalResources(const std::string& path, uid_t user);

// The keys an external-resources file may set.
const std::set<std::string>& VLExternalResourceKeys();

// The allowed entries of resources; each one left out is logged.
ns::Dict VLAllowedExternalResources(const ns::Dict& resources);

// The dictionary without the keys that are never stored elsewhere:
// "KTCrashReporter_Reports", "RecentFiles", "RecentFolders".
ns::Dict VLPruneResources(const ns::Dict& resources);
// VLPruneResources, then without "cfgData" and every key that begins with
// "NS": the user's settings as velmorad gets them.
ns::Dict VLStripResources(const ns::Dict& resources);

} // namespace velmora
