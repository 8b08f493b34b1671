// The way a process asks for disk requests (mount, unmount, eject, rename,
// exclusive claims): each request is handed on at once and its outcome comes
// later to a completion, with a status that is 0 or says why it was refused.
//
//   auto client = diskarb::make_local_request_client();   // this process does the work (root)
//   client->mount("sdb1", std::nullopt, {"rdonly"}, [](const diskarb::dissent& d) {
//       if (d.status) report(d.status, d.text);
//   });
//
// Statuses follow the disk-request convention: 0 for success, or a Unix
// error wrapped as unix_status(errno), or one of the k*Status codes below.
// Completions run on a thread of the client, one at a time, never on the
// caller's thread and never while the caller's request call is still running.
#pragma once

#include "platform/diskarbitration/disk_requests.h"
#include "platform/diskarbitration/volume_unlock.h"

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace diskarb {

inline constexpr std::uint32_t kErrorStatus = 0xF8DA0001;
inline constexpr std::uint32_t kBusyStatus = 0xF8DA0002;
inline constexpr std::uint32_t kBadArgumentStatus = 0xF8DA0003;
inline constexpr std::uint32_t kExclusiveAccessStatus = 0xF8DA0004;
inline constexpr std::uint32_t kNotFoundStatus = 0xF8DA0006;
inline constexpr std::uint32_t kNotPermittedStatus = 0xF8DA0008;
inline constexpr std::uint32_t kNotPrivilegedStatus = 0xF8DA0009;
inline constexpr std::uint32_t kUnsupportedStatus = 0xF8DA000C;

// A Unix error as a request status (the error sub-system 3, the number in
// the low byte); 0 stays 0.
constexpr std::uint32_t unix_status(int error)
{
    return error == 0 ? 0u : (3u << 14) | (static_cast<std::uint32_t>(error) & 0xffu);
}

// Why a request was refused; status 0: it was not.
struct dissent {
    std::uint32_t status = 0;
    std::string text;
};

using request_done = std::function<void(const dissent&)>;

// Unmount flags.
inline constexpr std::uint32_t kUnmountForce = 0x80000;
inline constexpr std::uint32_t kUnmountWhole = 0x1;

class request_client {
public:
    virtual ~request_client() = default;
    // Whether a disk of that kernel name exists (a request can be made for it).
    virtual bool knows(const std::string& bsd_name) const = 0;
    // args: "rdonly", "nobrowse"; path: a folder of the caller's choice (none:
    // the standard place).
    virtual void mount(const std::string& bsd_name, const std::optional<std::string>& path,
                       const std::vector<std::string>& args, request_done done) = 0;
    // kUnmountWhole: the disk's volumes, every one of them.
    virtual void unmount(const std::string& bsd_name, std::uint32_t flags, request_done done) = 0;
    virtual void eject(const std::string& bsd_name, request_done done) = 0;
    virtual void rename(const std::string& bsd_name, const std::string& name, request_done done) = 0;
    // An exclusive claim on the disk of the name, held until unclaim (or the
    // end of the process).
    virtual void claim(const std::string& bsd_name, request_done done) = 0;
    virtual void unclaim(const std::string& bsd_name) = 0;
    // Unlocks an encrypted volume; `unlocked` is the kernel name of the
    // volume it gives. The passphrase is wiped once it has been used.
    // A passphrase that opens no key slot is refused with
    // unix_status(EACCES).
    using unlock_done = std::function<void(const dissent&, const std::string& unlocked)>;
    virtual void unlock(const std::string& bsd_name, secret passphrase, unlock_done done) = 0;
    // Locks an unlocked encrypted volume again (its unlocked volume no
    // longer mounted): unix_status(EBUSY) while it is, EINVAL when it is not
    // unlocked.
    virtual void lock(const std::string& bsd_name, request_done done) = 0;
};

// The work of each request as the privileged side does it, with the
// request's answer; the local client below and velmorad both run these.
// A mount at a folder of the caller's choice is refused (ENOTSUP): a
// privileged mount onto a path someone else may change is not made.
dissent perform_mount(const std::string& bsd_name, const std::optional<std::string>& path,
                      const std::vector<std::string>& args, uid_t for_user, const request_places& places);
dissent perform_unmount(const std::string& bsd_name, std::uint32_t flags, const request_places& places);
dissent perform_eject(const std::string& bsd_name, const request_places& places);
dissent perform_rename(const std::string& bsd_name, const std::string& name, const request_places& places);
// unlocked: the kernel name of the unlocked volume when the answer is 0.
// The passphrase is wiped once it has been tried.
dissent perform_unlock(const std::string& bsd_name, secret& passphrase, const request_places& places,
                       std::string& unlocked);
dissent perform_lock(const std::string& bsd_name, const request_places& places);
// claim holds the claim when the answer is 0.
dissent perform_claim(const std::string& bsd_name, const request_places& places,
                      std::unique_ptr<exclusive_claim>& claim);

// A client that does the work in this process with disk_requests.h (which
// needs root); mounts are made for `for_user`.
std::shared_ptr<request_client> make_local_request_client(request_places places = {}, uid_t for_user = ::getuid());

}  // namespace diskarb
