// KT::FS::Compare: the differences between an item and its peer (typically
// its copy): existence and type always, and what the option bits select.
//
//     for (const auto& d : KT::FS::Compare(item, copy, KT::FS::compare_all))
//         print(d.kind, d.message);   // 1 "Data does not match: <sha1>, <sha1>"
//
// Failures to read either side (an unreadable file, a read error, a link
// that cannot be read) are reported as differences, never thrown.
#pragma once

#include "backupconfig/fsitem/item.h"

#include <string>
#include <vector>

namespace KT::FS {

inline constexpr int compare_data = 0x01;       // sizes, contents (SHA-1), link targets
inline constexpr int compare_links_flags = 0x02; // hard-link count, file flags
inline constexpr int compare_dates = 0x04;      // modification seconds (a birth time cannot be copied)
inline constexpr int compare_perms = 0x08;      // mode, owner, group
inline constexpr int compare_acl = 0x10;
inline constexpr int compare_xattrs = 0x20;
inline constexpr int compare_compressed_flag = 0x40;
inline constexpr int compare_all = 0x3F;

// Kinds of a difference.
inline constexpr int difference_data = 1;
inline constexpr int difference_metadata = 2;
inline constexpr int difference_date = 4;
inline constexpr int difference_perms = 8;
inline constexpr int difference_acl = 16;
inline constexpr int difference_xattr = 32;

struct Difference {
    Item item;  // the compared item or its peer; empty for "no difference"
    int kind = 0;
    std::string message;
};

std::vector<Difference> Compare(const Item& item, const Item& peer, int options);

}  // namespace KT::FS
