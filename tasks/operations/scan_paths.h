// The folders to scan on a volume, and the user's home and shared folders.
//
//   for (const auto& path : VLCopySetScanPathsForMedia(*media->volumeProxy()))
//       scan(path);
#pragma once

#include <string>
#include <vector>

class KTMedia;

// The user's home folder (from the password database) and the folder
// "Shared" beside it.
std::vector<std::string> VLHomeAndSharedFolders();

// What to scan on the volume, first rule that applies:
// - the running system's volume: its data directory's "private/tmp",
//   "private/var", "Applications" and "Library", then the home and shared
//   folders when the volume also holds the home folder;
// - the volume of the home folder: the home and shared folders;
// - a volume that may hold Time Machine backups: every item at the top of
//   the volume but "Backups.backupdb" (none left: nothing);
// - any other volume: its mount point (not mounted: nothing).
// Folders of the first two rules that are not there are left out: they
// hold nothing to scan, and a scanner would report each as unreadable.
std::vector<std::string> VLCopySetScanPathsForMedia(KTMedia& volume);
