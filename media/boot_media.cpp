// Which media holds a path, and which media the running system booted from.
#include <filesystem>
#include <mutex>
#include <system_error>

#include "media/media.h"
#include "media/media_notifications.h"
#include "media/media_trace.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/volumes/mount_table.h"

namespace {

struct BootMedia {
    std::mutex mutex;
    bool computed = false;
    std::shared_ptr<KTMedia> media;
};

BootMedia& bootMedia()
{
    static BootMedia boot;
    return boot;
}

}  // namespace

std::shared_ptr<KTMedia> KTMedia::mediaForPath(const std::string& path, const KTMediaProvider& provider,
                                               const std::string& mountinfo)
{
    std::error_code ec;
    const auto table = volumes::mount_table::read(mountinfo, ec);
    if (ec)
        return nullptr;
    auto location = table.locate(path, ec);
    if (!location) {
        // An item that cannot be reached is placed by its folder.
        const std::string folder = std::filesystem::path(path).parent_path().string();
        if (folder.empty() || folder == path)
            return nullptr;
        location = table.locate(folder, ec);
    }
    if (!location)
        return nullptr;
    return provider.mediaMountedAtPath(location->mount.mount_point);
}

std::optional<std::string> KTMedia::mountURL() const { return mountURLForPath(mountPoint()); }

std::optional<std::string> KTMedia::mountURLForPath(std::string where)
{
    if (where.empty())
        return std::nullopt;
    if (where.back() != '/')
        where += '/';
    return where;
}

bool KTMedia::isDiskImageAttachedFromNetwork(const std::string& mountinfo)
{
    if (!isDiskImage())
        return false;
    const std::string image = progenitor()->virtualLocation();
    if (image.empty())
        return false;
    std::error_code ec;
    const auto table = volumes::mount_table::read(mountinfo, ec);
    std::optional<volumes::mount_location> location;
    if (!ec)
        location = table.locate(std::filesystem::path(image).parent_path().string(), ec);
    if (!location) {
        KTMediaTrace(1, "failed to get NSURLVolumeURLKey for disk image %@", image);
        return false;
    }
    auto provider = provider_.lock();
    return !provider || !provider->mediaMountedAtPath(location->mount.mount_point);
}

std::shared_ptr<KTMedia> KTMedia::nvramBootMedia(const KTMediaProvider&)
{
    KTMediaTrace(2, "Missing AppleEFINVRAM IOService.");
    return nullptr;
}

std::shared_ptr<KTMedia> KTMedia::possbileBootMediaForRootMedia(const KTMediaProvider& provider)
{
    BootMedia& boot = bootMedia();
    std::lock_guard guard(boot.mutex);
    if (boot.computed)
        return boot.media;
    boot.computed = true;
    auto root = provider.mediaMountedAtPath("/");
    if (root && !root->isLogicalVolume()) {
        boot.media = root;
    } else if (root) {
        // A root on a logical volume boots from the Apple_Boot partition
        // that the firmware names, when it lies on a drive of that volume.
        auto firmware = nvramBootMedia(provider);
        if (firmware && firmware->isAppleBoot()) {
            auto drive = firmware->progenitor();
            for (const auto& store : root->physicalBackingStore())
                if (store->progenitor()->isEqual(*drive))
                    boot.media = firmware;
        }
    }
    return boot.media;
}

void KTMedia::forgetBootMediaForTesting()
{
    BootMedia& boot = bootMedia();
    std::lock_guard guard(boot.mutex);
    boot.computed = false;
    boot.media.reset();
}

void KTMedia::observeInitialDiscoveryForBootMedia(ns::NotificationCenter& center,
                                                  const std::shared_ptr<ns::RunLoop>& loop,
                                                  std::weak_ptr<KTMediaProvider> provider)
{
    auto token = std::make_shared<ns::NotificationCenter::ObserverToken>();
    std::weak_ptr<ns::RunLoop> weakLoop = loop;
    *token = center.addObserver(
        kKTMediaNotificationInitialDiscoveryCompleted, nullptr, loop.get(),
        [&center, token, weakLoop, provider](const ns::Notification&) {
            if (!center.removeObserver(*token))
                return;  // a second delivery already queued
            auto loop = weakLoop.lock();
            if (!loop)
                return;
            ns::performAfterDelay(*loop, std::chrono::milliseconds(150), [provider] {
                if (auto p = provider.lock())
                    possbileBootMediaForRootMedia(*p);
            });
        });
}
