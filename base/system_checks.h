// Questions about the running system, and the library's UUID text.
//
//   if (KTIsBootedFromRecoveryMedia()) ...   // rescue or emergency boot
//   int err = 0;
//   int access = KTFullDiskAccessStatus(nullptr, &err); // 0 access, 1 none, 2 unknown
//   std::string launch = KT::uuid_string(KT::uuid_generate());
//
// Linux has no Full Disk Access permission: KTFullDiskAccessStatus answers 0
// (access) at once there. The probing logic stays, for systems that have
// such a permission, and is exercised through KT::full_disk_access::set_platform.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// True when the system was started for rescue or emergency work: the kernel
// command line asks for single-user or rescue mode ("single", "S", "s",
// "1", "rescue", "emergency", "-b" and their "rd." forms) or names
// rescue.target or emergency.target as the unit to start.
bool KTIsBootedFromRecoveryMedia();

// 0 ("ACC"): the protected item could be opened (and the answer where the
// permission does not exist); 1 ("UACC"): refused with EPERM; 2 ("UNK"):
// missing, of another kind, or failed otherwise. A path probes that item;
// null probes the console user's mail and browser data. *error (when given)
// is set to 0 and then to the last error number met.
int KTFullDiskAccessStatus(const char* path, int* error);

namespace KT {

// The kernel command line's answer, and the same for a command-line file.
bool is_recovery_boot_cmdline(std::string_view cmdline);
bool is_recovery_boot(const std::string& cmdline_path = "/proc/cmdline");

// A UUID: the first three fields (4, 2 and 2 bytes) least significant byte
// first, the last 8 bytes in text order.
using uuid_value = std::array<std::uint8_t, 16>;

// A new random (version 4) UUID in that layout.
uuid_value uuid_generate();
// Its upper-case 8-4-4-4-12 text.
std::string uuid_string(const uuid_value& uuid);

namespace full_disk_access {

inline constexpr int granted = 0;   // "ACC"
inline constexpr int denied = 1;    // "UACC"
inline constexpr int unknown = 2;   // "UNK"

// What the probe asks of the system. Each file operation returns 0 or an
// errno value.
struct platform {
    // Whether the system has the permission at all; without it every probe
    // answers `granted` at once.
    bool has_permission = false;
    // The console user's id, -1 when nobody is logged in at the console.
    std::function<int()> console_user;
    // 0 and the user's home directory, or an error code.
    std::function<int(int uid, std::string& home)> home_directory;
    std::function<int(const std::string& path, struct ::stat& st)> stat_path;
    std::function<int(const std::string& path, struct ::stat& st)> lstat_path;
    std::function<int(const std::string& path)> open_file; // opened for reading and closed
    std::function<int(const std::string& path)> open_dir;  // opened as a directory and closed
};

// The real system: no permission; the active user of seat0 as console user;
// the password database; stat, lstat, fopen and opendir.
platform linux_platform();

// Replaces the platform (tests); null functions take the real ones.
void set_platform(platform p);

} // namespace full_disk_access
} // namespace KT
