// The rules the clone tool applies without being told, for one source
// root. They leave out only what has no meaning as a copy, and never
// anything below a user's own data:
// - anywhere: the suite's own temporaries (names beginning
//   ".com.kestrunelabs.tmp.", and ".<name>.vlcopy-<12 hex digits>", the
//   copy routine's partial copies);
// - at the root of a volume (a mount point, or a Linux system's root):
//   lost+found, which fsck fills and the target volume has its own of;
// - at the root of a Linux system (is_system_root): the content of the
//   kernel's virtual file systems and runtime folders /proc, /sys, /dev and
//   /run, the content of /tmp and /var/tmp, and the swap files that the
//   system's etc/fstab names. The folders themselves are kept, empty: the
//   copied system mounts on them.
// Names are compared byte for byte (letter case counts). The rules see the
// path below the root ("/" followed by it), as every rule of a set does.
//
//     auto rules = KT::backup::builtin_rules_for("/mnt/snap/root", "/");
//     KT::backup::SyncContext context{set.includes, set.excludes, set.forceIncludes, rules};
#pragma once

#include "backupconfig/backup_set.h"

#include <string>

namespace KT::backup {

// A built-in rule: a named test of the path below the root. Items it
// leaves out are counted (left_out_count, clone/backup/sync_records.h).
class BuiltinRule final : public Predicate<FS::Item> {
public:
    enum class kind { contents_of, exactly, name_prefix, partial_copy };
    BuiltinRule(kind how, std::string text);
    bool matches(const FS::Item& item) const override;
    const kestrune::u8string& text() const override { return name_; }

private:
    kind how_;
    std::string text_;
    kestrune::u8string name_;
};

// Whether `root` holds a Linux system: etc/os-release and an init program
// (sbin/init or usr/lib/systemd/systemd). No symbolic link on the way is
// followed; a link at the last name counts as present.
bool is_system_root(const std::string& root);

// The built-in rules for a source root read at `readPath` whose path on
// the live system is `livePath` (the same path when it is read live).
ItemFilters builtin_rules_for(const std::string& readPath, const std::string& livePath);

}  // namespace KT::backup
