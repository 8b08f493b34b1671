// Disk requests of the application's disk model, done by velmorad for a
// client that cannot do them itself: mount, unmount, eject, rename,
// exclusive claims, and unlocking and locking encrypted (LUKS) volumes.
//
// Every request is one dictionary {"dev": kernel name, ...} answered with
// {"status": the disk-request status (0: done), "text": why not}. The table
// gives them the disk action, so the peer was authorised (root, or polkit
// for the connection) before one runs; the device must be one the kernel's disk table knows (never a
// path); the mount is made for the peer's own user id, from its
// credentials, at the standard place (a folder a client names is refused).
// A claim belongs to the connection that took it: only that connection
// releases it, and it ends when the connection dies, whatever killed the
// client. An unlock answers the kernel name of the unlocked volume as
// "unlocked"; its passphrase ("passphrase", data) is never traced nor
// answered, and is wiped once tried.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "daemon/server/command_server.h"
#include "platform/diskarbitration/request_client.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

std::mutex g_places_mutex;
std::optional<diskarb::request_places> g_places_override;
std::atomic<std::int64_t> g_request_delay_ms{0};

void waitTestDelay()
{
    if (const auto ms = g_request_delay_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

diskarb::request_places diskRequestPlaces()
{
    std::lock_guard lock(g_places_mutex);
    return g_places_override ? *g_places_override : diskarb::request_places{};
}

ns::Dict answer(const diskarb::dissent& d)
{
    return ns::Dict{{"status", static_cast<std::int64_t>(d.status)}, {"text", d.text}};
}

template <class... Args>
void request_trace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(0, 0, level, format, args...);
        } catch (const std::exception&) {
        }
    }
}

} // namespace

void VLSetDiskRequestRootForTests(const std::string& root)
{
    if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) return;
    diskarb::request_places places;
    places.media_root = root + "/media";
    places.private_root = root + "/private";
    std::lock_guard lock(g_places_mutex);
    g_places_override = places;
}

void VLSetDiskRequestDelayForTests(std::chrono::milliseconds delay)
{
    if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) return;
    g_request_delay_ms = delay.count();
}

ns::Dict Controller::diskRequest(const std::string& selector, const ns::Dict& request)
{
    const ns::Value dev = request.get("dev");
    if (!VLKnownDevicePath(dev)) {
        request_trace(2, "%s: %s is no disk of this machine", selector, dev.description());
        return answer({diskarb::unix_status(ENOENT), "no such disk"});
    }
    const std::string name = dev.stringValue();
    const diskarb::request_places places = diskRequestPlaces();
    request_trace(6, "%s %s for connection %u (uid %d)", selector, name, cid(),
                  static_cast<std::int64_t>(grant().peer.uid));
    if (selector == "mountDisk:") {
        std::vector<std::string> args;
        if (const ns::Array* list = request.get("args").arrayPtr())
            for (const auto& a : *list) args.push_back(a.stringValue());
        std::optional<std::string> path;
        if (request.contains("path")) path = request.get("path").stringValue();
        waitTestDelay();
        return answer(diskarb::perform_mount(name, path, args, grant().peer.uid, places));
    }
    if (selector == "unmountDisk:") {
        const auto flags = static_cast<std::uint32_t>(request.get("flags").int64Value(0));
        waitTestDelay();
        return answer(diskarb::perform_unmount(name, flags, places));
    }
    if (selector == "ejectDisk:") return answer(diskarb::perform_eject(name, places));
    if (selector == "renameDisk:") {
        const ns::Value newName = request.get("name");
        if (!newName.isString()) return answer({diskarb::kBadArgumentStatus, "no name"});
        return answer(diskarb::perform_rename(name, newName.stringValue(), places));
    }
    if (selector == "unlockDisk:") {
        // The passphrase comes as data and lives on only in the secret, which
        // wipes it once tried; the server wipes the request's own bytes once
        // this has answered. Neither the trace nor the answer holds it.
        const ns::Data* given = request.get("passphrase").dataPtr();
        if (!given) return answer({diskarb::kBadArgumentStatus, "no passphrase"});
        diskarb::secret passphrase(given->view());
        std::string unlocked;
        const diskarb::dissent d = diskarb::perform_unlock(name, passphrase, places, unlocked);
        request_trace(d.status ? 2 : 6, "%s %s: status 0x%X", selector, name, static_cast<std::int64_t>(d.status));
        ns::Dict reply = answer(d);
        if (d.status == 0) reply.set("unlocked", ns::Value(unlocked));
        return reply;
    }
    if (selector == "lockDisk:") return answer(diskarb::perform_lock(name, places));
    if (selector == "claimDisk:") {
        std::unique_ptr<diskarb::exclusive_claim> claim;
        const diskarb::dissent d = diskarb::perform_claim(name, places, claim);
        if (claim) diskClaims_[name] = std::move(claim);
        return answer(d);
    }
    // releaseDiskClaim: only a claim of this connection.
    if (diskClaims_.erase(name) == 0) return answer({diskarb::kNotFoundStatus, "no claim of this client"});
    return answer({});
}

void Controller::releaseDiskClaims()
{
    if (!diskClaims_.empty()) request_trace(6, "connection %u: %d claims released", cid(),
                                            static_cast<std::int64_t>(diskClaims_.size()));
    diskClaims_.clear();
}
