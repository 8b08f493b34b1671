// The copy engine of file items: one item (or a folder tree) copied with a
// chosen part of its metadata, folders made with properties, items and
// trees removed.
//
//     std::shared_ptr<KT::Error> err;
//     if (!KT::FS::Copy(source, target, KT::FS::copy_data | KT::FS::copy_metadata | KT::FS::copy_security, &err))
//         report(err);   // "KT::SYSTEM", errno, the two paths under
//                        // copy_source_key and copy_dest_key
//
// Options with copy_item_engine clear go to the system engine (one call of
// the Linux copy engine, platform/copyfile); with it set the copy is made
// from the item layer (properties through setProperties). Either way a
// file's new data is written beside the target and replaces it only when
// complete: a failed copy leaves the previous target in place.
//
// The resource fork and the Finder information of an item are the extended
// attributes copyfile::resource_fork_attribute and
// copyfile::finder_info_attribute, and travel with the other attributes.
#pragma once

#include "backupconfig/fsitem/item.h"
#include "base/u8string.h"

#include <cstdint>
#include <functional>

namespace KT::FS {

using CopyOptions = std::uint32_t;
inline constexpr CopyOptions copy_data = 0x1;
inline constexpr CopyOptions copy_metadata = 0x2;  // attributes and writable properties, then the dates
inline constexpr CopyOptions copy_security = 0x4;  // owner, group, mode, ACLs
inline constexpr CopyOptions copy_recursive = 0x8;
inline constexpr CopyOptions copy_skip_special = 0x10;
inline constexpr CopyOptions copy_overwrite = 0x20;
inline constexpr CopyOptions copy_follow_links = 0x40;
inline constexpr CopyOptions copy_item_engine = 0x80000000u;

inline constexpr char copy_source_key[] = "kt.fs.copy_source";
inline constexpr char copy_dest_key[] = "kt.fs.copy_dest";

// Copies source to target as the options select; true on success. Empty
// handles throw std::invalid_argument "FS::Copy source or target item is
// invalid.".
bool Copy(const Item& source, const Item& target, CopyOptions options, error_slot error);

// The folder tree copy of the item engine; `target` becomes the folder made
// inside it when it is an existing folder. 0 on success, else a code.
int CopyTree(const Item& source, Item& target, CopyOptions options, error_slot error);

// Makes the folder (and with `parents` its missing parents) with mode 0777
// less the umask and sets the properties on it.
bool CreateFolder(const Item& folder, bool parents, const property_values& properties, error_slot error);

// May the item be removed? An empty predicate allows everything.
using item_predicate = std::function<bool(const Item&)>;

// Removes the item, a folder with everything in it; true when it is gone
// (also when it was not there). Never follows a symbolic link below the
// item: the tree is walked through descriptors opened without following.
// The item's own folder is opened by its path, so a caller working below a
// folder that another user can change names the item through its held
// folder (ns::pathInHeldFolder).
bool Remove(const Item& item, const item_predicate& predicate, error_slot error);

// Removes the item named `name` (any bytes, UTF-8 or not) in `folder`, as
// Remove does; errors name the folder.
bool RemoveChild(const Item& folder, const std::string& name, error_slot error);

// The process's replacement text for an English message, else the text.
kestrune::u8string lookup_message(const char* text);

// Whether a source named `source_name` and an existing target named
// `target_name` (each as its folder stores it) conflict: their folders
// differ in case sensitivity (`*_folds`: the folder ignores case) and the
// names differ, but only in case. The item copy refuses such a target with
// EEXIST rather than merge two items that one side keeps apart.
bool names_conflict(const std::string& source_name, bool source_folds, const std::string& target_name,
                    bool target_folds);

// Forgets what the handle and the shared property cache know of the item.
void refresh(const Item& item);

}  // namespace KT::FS
