// The claims the task guards take on disks, between the suite's own
// processes of this user: a claim is the session bus's name for the disk
// ("com.kestrunelabs.Velmora.Claim.sdb"), which one bus connection at a time
// can own, so that two of the suite's programs never run exclusive work on
// one disk together. A claim is taken for the whole disk of the media asked
// for; the claims of one process on one disk nest (they are counted, and
// the name is given back with the last). A claim holds nothing of the
// kernel's: volumes on the disk stay mounted and readable, and the programs
// that read or check a mounted volume run under it. The kernel's exclusive
// open belongs to the step that writes the raw disk, which velmorad's
// writer takes itself.
//
// A process announces a claim it was granted and its end with notices on
// the session bus; a holder that leaves the bus without a word (killed)
// loses its names with its connection, and ends its claims by leaving.
// Every process that hears a claim end probes the disk again.
//
//   auto claims = VLInstallTaskMediaClaims(KTMediaController::mediaController());
//   VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(task, claims, nullptr);
//   if (claims->claimedElsewhere("sdb")) ...
//
// A refused claim names its holder: "The disk sdb is in use by Vigilor
// (process 4242)." Notices come only from processes of this user (the
// notification center checks the sender's uid with the bus).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/dbus/distributed_notifications.h"
#include "tasks/task_guards.h"

class KTMediaController;

// Sent with the disk's kernel name when a process of the suite is granted
// a claim; "KTMediaNotificationDidReleaseClaim" when it gives it up.
inline constexpr char VLMediaNotificationDidClaim[] = "KTMediaNotificationDidClaim";

// The bus name that stands for a claim of the disk of that kernel name.
std::string VLMediaClaimBusName(const std::string& diskName);

class VLMediaClaimsAdapter final : public VLMediaClaims, public std::enable_shared_from_this<VLMediaClaimsAdapter> {
public:
    // Without a center the claims hold between this process's tasks only,
    // and no notice goes out or comes in; without a controller no disk is
    // probed again when a claim ends.
    static std::shared_ptr<VLMediaClaimsAdapter> create(std::shared_ptr<KTMediaController> controller,
                                                        std::shared_ptr<ns::DistributedNotificationCenter> center);
    ~VLMediaClaimsAdapter() override;

    // Answers on the main thread.
    void claimMedia(const std::shared_ptr<KTMedia>& media, Answer done) override;
    void releaseClaimOnMedia(const std::shared_ptr<KTMedia>& media) override;

    // Whether another process announced a claim of the disk that has not
    // ended yet.
    bool claimedElsewhere(const std::string& bsdName) const;
    // The disks this process holds claims on, with how many each.
    std::map<std::string, int> heldClaims() const;

private:
    VLMediaClaimsAdapter(std::shared_ptr<KTMediaController> controller,
                         std::shared_ptr<ns::DistributedNotificationCenter> center);
    void listen();
    void claimEnded(const std::string& bsdName);
    // The bus's answer for the disk's name: granted, or refused with the
    // holder's description.
    void nameAnswered(const std::string& disk, bool granted, const std::string& refusal);

    struct Disk {
        int held = 0;                 // claims granted and not given back
        bool asking = false;          // the bus was asked for the name
        std::vector<Answer> waiting;  // claims waiting for that answer
    };

    std::weak_ptr<KTMediaController> controller_;
    std::shared_ptr<ns::DistributedNotificationCenter> center_;
    std::string self_;  // this process's name on the bus
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::string>> holders_;  // disk -> senders
    std::map<std::string, Disk> disks_;                      // this process's claims
    // The question to the bus for each disk being asked for, kept until
    // its answer is in.
    std::map<std::string, std::shared_ptr<std::function<void(int attempt)>>> asks_;
    std::vector<std::unique_ptr<ns::DistributedNotificationCenter::Token>> tokens_;
};

// Makes the process's claims on the session bus (its default notification
// center) and gives them to the operations (VLSetTaskMediaClaims): every
// program that runs tasks calls it once, after its disk model started.
// Answers the claims; they hold between this process's tasks only when
// there is no session bus.
std::shared_ptr<VLMediaClaimsAdapter> VLInstallTaskMediaClaims(
    std::shared_ptr<KTMediaController> controller,
    std::shared_ptr<ns::DistributedNotificationCenter> center = ns::DistributedNotificationCenter::defaultCenter());
