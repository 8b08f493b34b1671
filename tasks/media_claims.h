// The disk model's exclusive claims for the task guards, and the notices by
// which the user's processes tell one another of claims: a process that is
// granted a claim announces it, and announces its end when it gives the
// claim up; a holder that leaves the session bus without a word (killed)
// ends its claims by leaving. Every process that hears a claim end probes
// the disk again.
//
//   auto claims = VLMediaClaimsAdapter::create(KTMediaController::mediaController(),
//                                              ns::DistributedNotificationCenter::defaultCenter());
//   VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(task, claims, nullptr);
//   if (claims->claimedElsewhere("sdb")) ...
//
// Notices come only from processes of this user (the notification
// center checks the sender's uid with the bus).
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/dbus/distributed_notifications.h"
#include "tasks/task_guards.h"

class KTMediaController;

// Sent with the disk's kernel name when a process of the suite is granted
// an exclusive claim; "KTMediaNotificationDidReleaseClaim" when it gives
// it up.
inline constexpr char VLMediaNotificationDidClaim[] = "KTMediaNotificationDidClaim";

class VLMediaClaimsAdapter final : public VLMediaClaims, public std::enable_shared_from_this<VLMediaClaimsAdapter> {
public:
    // Without a center no notice goes out or comes in; without a
    // controller the adapter only listens.
    static std::shared_ptr<VLMediaClaimsAdapter> create(std::shared_ptr<KTMediaController> controller,
                                                        std::shared_ptr<ns::DistributedNotificationCenter> center);
    ~VLMediaClaimsAdapter() override;

    void claimMedia(const std::shared_ptr<KTMedia>& media, std::function<void(bool granted)> done) override;
    void releaseClaimOnMedia(const std::shared_ptr<KTMedia>& media) override;

    // Whether another process announced a claim of the disk that has not
    // ended yet.
    bool claimedElsewhere(const std::string& bsdName) const;

private:
    VLMediaClaimsAdapter(std::shared_ptr<KTMediaController> controller,
                         std::shared_ptr<ns::DistributedNotificationCenter> center);
    void listen();
    void claimEnded(const std::string& bsdName);

    std::weak_ptr<KTMediaController> controller_;
    std::shared_ptr<ns::DistributedNotificationCenter> center_;
    std::string self_;  // this process's name on the bus
    mutable std::mutex mutex_;
    std::map<std::string, std::set<std::string>> holders_;  // disk -> senders
    std::vector<std::unique_ptr<ns::DistributedNotificationCenter::Token>> tokens_;
};
