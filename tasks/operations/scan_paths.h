// The folders to scan on a volume, and the user's home and shared folders.
//
//   for (const auto& path : VLCopySetScanPathsForMedia(*media->volumeProxy()))
//       scan(path);
//
//   VLScanPathOptions withCards;
//   withCards.removableMedia = true;   // the system volume and the USB sticks
//   auto paths = VLCopySetScanPathsForMedia(*root, withCards);
#pragma once

#include <string>
#include <vector>

class KTMedia;

namespace volumes {
class mount_table;
}

struct VLScanPathOptions {
    // A scan of the running system's volume also covers the mounted
    // removable media (USB drives, memory cards, discs) at their mount
    // points.
    bool removableMedia = false;
};

// The user's home folder (from the password database) and the folder
// "Shared" beside it.
std::vector<std::string> VLHomeAndSharedFolders();

// What to scan of the running system whose root folder is `root` ("/" for
// the machine): its system and user areas, each that is there and is a
// folder (not a link to one):
//   usr, opt, etc, var, tmp, srv, home, and root when the caller is root
//   (nobody else may read it).
// Never proc, sys, dev or run: the kernel's views and the runtime state
// hold no files to scan, and reading some of them blocks or never ends.
//
// The scanner stays on the file system of each path it is given, so file
// systems mounted inside an area are listed too: those of a block device
// and tmpfs (a separate /var/tmp, a data disk at /srv/data). Overlay,
// network, FUSE and kernel file systems are not. The mount points of
// mounted removable media (`removableMedia`) are listed when
// `includeRemovableMedia` is set, wherever they are mounted, and left out
// otherwise, also from inside an area.
std::vector<std::string> VLSystemVolumeScanPaths(const std::string& root, const volumes::mount_table& mounts,
                                                 const std::vector<std::string>& removableMedia,
                                                 bool includeRemovableMedia);

// What to scan on the volume, first rule that applies:
// - the running system's volume: VLSystemVolumeScanPaths of its root
//   folder, with the kernel's mount table and the removable media of the
//   volume's provider; then the home and shared folders when the volume
//   holds the home folder and they are not inside a listed folder;
// - the volume of the home folder: the home and shared folders;
// - a volume that may hold Time Machine backups: every item at the top of
//   the volume but "Backups.backupdb" (none left: nothing);
// - any other volume: its mount point (not mounted: nothing).
// Folders of the first two rules that are not there are left out: they
// hold nothing to scan, and a scanner would report each as unreadable.
std::vector<std::string> VLCopySetScanPathsForMedia(KTMedia& volume, const VLScanPathOptions& options = {});
