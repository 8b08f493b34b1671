// newfs_msdos, newfs_exfat and newfs_apfs: the formatters the daemon runs,
// with its command line, over mkfs.fat, mkfs.exfat and mkapfs.
//
//   newfs_msdos -F 32 -v NAME /dev/sdb1   ->  mkfs.fat -F 32 -n NAME /dev/sdb1
//   newfs_exfat -v Name /dev/sdb1         ->  mkfs.exfat -L Name /dev/sdb1
//   newfs_apfs -i -v Name /dev/sdb2       ->  mkapfs -L Name /dev/sdb2
//
// A device that is mounted or held (device_access's use check) is refused
// with status 16 before the Linux tool runs; otherwise the status is the
// tool's. -i and -e of newfs_apfs (the volume's role, encryption) have no
// meaning for mkapfs and are accepted and ignored.
#pragma once

#include <string>
#include <vector>

enum class newfs_backend { msdos, exfat, apfs };

int newfs_wrapper_main(newfs_backend backend, int argc, char** argv);

// The Linux tool's argument vector (program first), or empty for a command
// line the backend does not take.
std::vector<std::string> newfs_command(newfs_backend backend, int argc, char** argv);
