// Which media holds a path, and which media the running system booted from.
#include <algorithm>
#include <filesystem>
#include <iterator>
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

namespace {

// Where a system whose root lies on a logical volume keeps what the
// firmware loads: the EFI system partition, else a boot partition of its
// own.
constexpr const char* kBootLoaderMountPoints[] = {"/boot/efi", "/efi", "/boot"};

// A partition the firmware loads the system from.
bool holdsBootLoader(const KTMedia& media)
{
    if (media.isAppleBoot() || media.isEFI())
        return true;
    const std::string where = media.mountPoint();
    return std::find(std::begin(kBootLoaderMountPoints), std::end(kBootLoaderMountPoints), where) !=
           std::end(kBootLoaderMountPoints);
}

}  // namespace

std::shared_ptr<KTMedia> KTMedia::nvramBootMedia(const KTMediaProvider& provider)
{
    // The firmware's boot entries name a partition by its GPT entry, not a
    // device of the registry: no matching dictionary leads to a media.
    KTMediaTrace(2, "Could not find NVRAM boot media -- a Startup disk may not be set or set to Network boot: %@",
                 std::string("efivars"));
    auto root = provider.mediaMountedAtPath("/");
    if (!root)
        return nullptr;
    if (!root->isLogicalVolume())
        return root;
    for (const char* where : kBootLoaderMountPoints)
        if (auto loader = provider.mediaMountedAtPath(where); loader && !loader->isLogicalVolume())
            return loader;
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
        // A root on a logical volume boots from the partition that holds
        // the boot loader, when it lies on a drive of that volume.
        auto firmware = nvramBootMedia(provider);
        if (firmware && holdsBootLoader(*firmware)) {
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
