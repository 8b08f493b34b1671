// Where private mounts live. A volume mounted private (not shown to the
// user, as the mount and remount tasks ask) is mounted below one root that
// desktop file managers do not list, in a folder of the user it was mounted
// for; the disk model calls a volume mounted there "mounted private".
//
//   KTSetPrivateMountRoot(scratch + "/mounts/private");   // tests: the daemon's root
//   if (volume->mountedPrivate()) ...
#pragma once

#include <string>

// The root: the build setting VELMORA_PRIVATE_MOUNT_ROOT unless set (an
// empty text restores it).
std::string KTPrivateMountRoot();
void KTSetPrivateMountRoot(std::string root);

// Whether mountPoint lies below root (not root itself), compared by path
// components after lexical normalisation.
bool KTIsBelowMountRoot(const std::string& mountPoint, const std::string& root);
