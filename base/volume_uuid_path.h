// Volume-UUID paths: naming an item by the UUID of its volume and its place
// below the volume's root, so that it is found again wherever the volume is
// mounted next time.
//
// The text form is a relative path whose first element is the UUID in
// braces; the rest is the item's path inside the volume:
//
//     /media/usb/Sets/a.txt      on a volume U mounted at /media/usb
//     {U}/Sets/a.txt             stored form
//     /media/usb1/Sets/a.txt     after the volume came back at /media/usb1
//
//     auto stored = fs::to_uuid_path(item);                      // encode
//     auto [uuid, rel] = fs::split_uuid_path(stored);            // decode
//     auto now = fs::resolve_uuid_path(uuid, rel);               // empty: not mounted
//
// The mount point itself is written {U}/. and a path that is already
// relative is put after the UUID element unchanged. A path on a volume that
// has no UUID (tmpfs, network shares) stays a plain path. UUIDs are compared
// without regard to case.
//
// Where a mount shows only a folder of its file system (a bind mount, a
// btrfs subvolume such as /@home mounted at /home), the stored part is the
// item's path from the root of the file system ({U}/@home/me/a.txt), and
// resolving looks for a mount that shows that folder: the whole volume
// first, else the mount of the longest such folder.
//
// Nothing here throws; failures come back as error codes, empty results and
// records of trace subsystem 111 ("FS").
#pragma once

#include "base/path.h"
#include "base/u8string.h"

#include <system_error>
#include <utility>

namespace kestrune::filesystem::v1 {

// (UUID text, relative part) of a volume-UUID path: the first element
// without its braces, and the rest ("." when nothing follows). Any other
// path, the empty one included, gives (empty, the path).
std::pair<kestrune::u8string, path> split_uuid_path(const path& p);

// The UUID to store a path under: the embedded one of a volume-UUID path;
// else the UUID of the volume that holds the item, or of the volume that
// holds its parent when the item does not exist (ENOENT when that has none
// either). Empty when no UUID can be had.
kestrune::u8string make_uuid_path(const path& p, std::error_code& ec);

// "{uuid}" followed by the item's path below its volume's root: for an
// absolute path, relative to the mount that holds it (or its parent); when
// no mount can be found, relative to "/". A relative path is appended as it
// stands. An empty UUID gives the path unchanged.
path uuid_relative_path(const kestrune::u8string& uuid, const path& p);

// The path itself when it already is a volume-UUID path, else
// uuid_relative_path(make_uuid_path(p), p): a plain path when its volume has
// no UUID.
path to_uuid_path(const path& p);

// Where the mounted volume with this UUID (any letter case) is mounted:
// a mount of the whole volume when there is one, else the first mount that
// shows a folder of it. The empty path when none is mounted (ENOENT), when
// the mount table cannot be read (its errno) or is empty (EBUSY).
path find_uuid_mount(const kestrune::u8string& uuid, std::error_code& ec);

// The current path of the item stored as (uuid, rel): the volume's mount
// point joined with rel, a leading "." element dropped and doubled
// separators collapsed. A rel with a ".." element anywhere is refused (the
// empty path, and an error record), for it could lead out of the volume. The empty path when the volume
// is not mounted, or no mount of it shows the item. An empty UUID gives rel
// unchanged.
path resolve_uuid_path(const kestrune::u8string& uuid, const path& rel);

namespace detail {

// The UUID text of the volume that holds the item (the item itself when it
// is a symbolic link), or empty: a missing item, a volume without a UUID and
// an unreadable device all give the empty text with the code 0. Only a path
// too long for the system gives ENAMETOOLONG.
kestrune::u8string volume_uuid_for_path(const path& p, std::error_code& ec);

}  // namespace detail

}  // namespace kestrune::filesystem::v1
