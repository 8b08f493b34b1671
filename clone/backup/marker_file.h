// Small file operations of the clone tool that the file store and the
// system set-up steps share: an empty marker file owned by the caller, and
// the copy of one item with all or only the attributes.
//
//     KT::create_marker_file(KT::FS::Item::make("/media/b/.com.kestrunelabs.backup"));
//     int rc = KT::coordinated_copy(source, target, KT::copy_safe);   // 0 or an errno value
#pragma once

#include "backupconfig/fsitem/item.h"

namespace KT {

// Option values of coordinated_copy and coordinated_copy_step.
inline constexpr int copy_attributes_only = 1;
// Asks for a copy under the system's file coordination. Linux has no
// such coordination between processes; the copy engine's own rule (new
// data replaces the target only when complete) is what a safe copy gets.
inline constexpr int copy_safe = 2;

// Makes an empty file (mode 0644) at the item's path unless something is
// there, and gives it to the effective user; an existing file keeps its
// content. Nothing is reported when it cannot be made. Never follows a
// symbolic link at the path.
void create_marker_file(const FS::Item& item);

// Copies one item (a folder with its content): 0, else an errno value.
int coordinated_copy(const FS::Item& source, const FS::Item& destination, int options);

// The copy itself: with copy_attributes_only the extended attributes and
// security onto the existing target, no data; otherwise the whole item over
// an existing target. 0, the copy error's code, or -1 without one.
int coordinated_copy_step(const FS::Item& source, const FS::Item& target, int flags);

}  // namespace KT
