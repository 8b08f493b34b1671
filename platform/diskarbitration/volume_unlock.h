// Unlocking and locking LUKS volumes (libcryptsetup): the unlocked volume is
// a device-mapper device "luks-<UUID>" whose kernel name (dm-N) holds the
// file system to mount.
//
//   diskarb::secret passphrase(text);             // wiped when it goes
//   auto r = diskarb::unlock_volume("sdb2", passphrase, places);
//   if (r.status == 0) mount_volume(r.unlocked, ...);
//   diskarb::lock_volume("sdb2", places);         // after unmounting r.unlocked
//
// A passphrase is never logged, never copied into a string that outlives
// the call, and its bytes are wiped as soon as it has been used.
#pragma once

#include "platform/diskarbitration/disk_requests.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace diskarb {

// Bytes that are wiped when the object goes. Not copyable.
class secret {
public:
    secret() = default;
    explicit secret(std::string_view text) : bytes_(text.begin(), text.end()) {}
    secret(secret&& other) noexcept : bytes_(std::move(other.bytes_)) { other.wipe(); }
    secret& operator=(secret&& other) noexcept;
    secret(const secret&) = delete;
    secret& operator=(const secret&) = delete;
    ~secret() { wipe(); }

    const char* data() const { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    // Overwrites the bytes with zeros and forgets them.
    void wipe();

private:
    std::vector<char> bytes_;
};

struct unlock_result {
    int status = 0;          // 0 or an errno value (EPERM: wrong passphrase)
    std::string message;     // never holds the passphrase
    std::string unlocked;    // kernel name of the unlocked volume ("dm-3")
};

// The mapping name of a LUKS volume: "luks-" and its UUID; empty when the
// device is not a LUKS volume.
std::string luks_mapping_name(const std::string& device_path);

// Whether the passphrase opens a key slot of the LUKS volume at a path (a
// device or an image file), without unlocking anything: 0, EPERM for a wrong
// passphrase, EINVAL for no LUKS volume.
int check_passphrase(const std::string& device_path, const secret& passphrase);

// Unlocks the LUKS volume of a kernel name (read-only when asked). An
// unlocked one answers its unlocked volume again, for a passphrase that
// opens it (EPERM otherwise).
unlock_result unlock_volume(const std::string& bsd_name, const secret& passphrase, const request_places& places,
                            bool read_only = false);

// Locks the LUKS volume of a kernel name again; EBUSY while its unlocked
// volume is mounted or held, EINVAL when it is not unlocked.
request_result lock_volume(const std::string& bsd_name, const request_places& places);

}  // namespace diskarb
