#include "tasks/media_claims.h"

#include "media/media.h"
#include "media/media_controller.h"
#include "media/media_notifications.h"
#include "platform/foundation/notification_center.h"

std::shared_ptr<VLMediaClaimsAdapter> VLMediaClaimsAdapter::create(
    std::shared_ptr<KTMediaController> controller, std::shared_ptr<ns::DistributedNotificationCenter> center)
{
    auto adapter = std::shared_ptr<VLMediaClaimsAdapter>(new VLMediaClaimsAdapter(controller, center));
    adapter->listen();
    return adapter;
}

VLMediaClaimsAdapter::VLMediaClaimsAdapter(std::shared_ptr<KTMediaController> controller,
                                           std::shared_ptr<ns::DistributedNotificationCenter> center)
    : controller_(controller), center_(std::move(center))
{
    if (center_)
        self_ = center_->uniqueName();
}

VLMediaClaimsAdapter::~VLMediaClaimsAdapter() { tokens_.clear(); }

void VLMediaClaimsAdapter::listen()
{
    if (!center_)
        return;
    std::weak_ptr<VLMediaClaimsAdapter> weak = weak_from_this();
    tokens_.push_back(center_->addObserver(VLMediaNotificationDidClaim, [weak](const auto& notice) {
        auto self = weak.lock();
        if (!self || notice.sender == self->self_)
            return;
        std::lock_guard lock(self->mutex_);
        self->holders_[notice.object].insert(notice.sender);
    }));
    tokens_.push_back(center_->addObserver(kKTMediaNotificationDidReleaseClaim, [weak](const auto& notice) {
        auto self = weak.lock();
        if (!self)
            return;
        {
            std::lock_guard lock(self->mutex_);
            auto it = self->holders_.find(notice.object);
            if (it != self->holders_.end()) {
                it->second.erase(notice.sender);
                if (it->second.empty())
                    self->holders_.erase(it);
            }
        }
        // Every process probes the disk again, the releasing one included.
        self->claimEnded(notice.object);
    }));
    tokens_.push_back(center_->addDepartureObserver([weak](const std::string& sender) {
        auto self = weak.lock();
        if (!self)
            return;
        std::vector<std::string> ended;
        {
            std::lock_guard lock(self->mutex_);
            for (auto it = self->holders_.begin(); it != self->holders_.end();) {
                if (it->second.erase(sender) && it->second.empty()) {
                    ended.push_back(it->first);
                    it = self->holders_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        for (const auto& name : ended)
            self->claimEnded(name);
    }));
}

void VLMediaClaimsAdapter::claimEnded(const std::string& bsdName)
{
    if (auto controller = controller_.lock())
        controller->claimWasReleased(bsdName);
}

void VLMediaClaimsAdapter::claimMedia(const std::shared_ptr<KTMedia>& media, std::function<void(bool granted)> done)
{
    auto controller = controller_.lock();
    if (!media || !controller) {
        if (done)
            done(false);
        return;
    }
    // The controller answers with a media notification on the main thread.
    auto token = std::make_shared<ns::NotificationCenter::ObserverToken>();
    auto& center = ns::NotificationCenter::defaultCenter();
    std::weak_ptr<VLMediaClaimsAdapter> weak = weak_from_this();
    *token = center.addObserver(
        kKTMediaNotificationClaimRequestDidComplete, nullptr, nullptr,
        [weak, token, media, done, &center](const ns::Notification& n) {
            auto object = n.objectAs<KTMedia>();
            if (!object || !object->isEqual(*media))
                return;
            center.removeObserver(*token);
            const bool granted = n.userInfo()[kExtMediaKeyOpFailureError].int64Value() == 0;
            auto self = weak.lock();
            if (granted && self && self->center_)
                self->center_->postNotification(VLMediaNotificationDidClaim, media->bsdName());
            if (done)
                done(granted);
        });
    controller->claimMedia(media);
}

void VLMediaClaimsAdapter::releaseClaimOnMedia(const std::shared_ptr<KTMedia>& media)
{
    auto controller = controller_.lock();
    if (!media || !controller || !media->claimedByApplication())
        return;
    controller->releaseClaimOnMedia(media);
    if (center_)
        center_->postNotification(kKTMediaNotificationDidReleaseClaim, media->bsdName());
}

bool VLMediaClaimsAdapter::claimedElsewhere(const std::string& bsdName) const
{
    std::lock_guard lock(mutex_);
    return holders_.count(bsdName) != 0;
}
