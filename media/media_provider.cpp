/*
 * Answers queries about media from a map keyed by BSD name, either by direct lookup or by
 * filtering a snapshot of the whole map. Two locks split the state: lock_ covers the map and the
 * refused mounts, statisticsMutex_ covers the statistics source and the swaps file path. Outside
 * code, such as filter tests and the statistics source, runs on copies after the lock is released;
 * the exception is the change given to update(), which runs with lock_ held. A mount path is
 * resolved in steps, from mount record to device number to kernel name, and ends in the ordinary
 * lookup by name.
 */
#include "media/media_provider.h"

#include <mutex>
#include <system_error>

#include "media/media.h"
#include "platform/iokit/device_names.h"
#include "platform/volumes/mount_table.h"

KTMediaList KTMediaProvider::mediaPassingTest(const KTMediaTest& test) const
{
    return KTMediaProviderMediaPassingTest(*this, test);
}

KTMediaList KTMediaProviderMediaPassingTest(const KTMediaProvider& provider, const KTMediaTest& test)
{
    KTMediaList out;
    // media() answers a list of its own, so moving references out of it leaves the provider
    // untouched. For a KTMediaTable its lock is already released here, so test may call the
    // table's queries.
    for (auto& media : provider.media())
        if (test(media))
            out.push_back(std::move(media));
    return out;
}

std::shared_ptr<KTMediaTable> KTMediaTable::create(std::string mountinfo, std::string sysfsRoot)
{
    return std::make_shared<KTMediaTable>(std::move(mountinfo), std::move(sysfsRoot));
}

KTMediaTable::KTMediaTable(std::string mountinfo, std::string sysfsRoot)
    : mountinfo_(std::move(mountinfo)), sysfsRoot_(std::move(sysfsRoot))
{
}

// Answers a snapshot: the references keep each media alive even if it is removed from the table
// afterwards.
KTMediaList KTMediaTable::media() const
{
    std::shared_lock guard(lock_);
    KTMediaList out;
    out.reserve(byName_.size());
    for (const auto& [name, media] : byName_)
        out.push_back(media);
    return out;
}

KTMediaRef KTMediaTable::mediaWithBSDName(std::string_view bsdName) const
{
    std::shared_lock guard(lock_);
    auto it = byName_.find(bsdName);
    return it == byName_.end() ? nullptr : it->second;
}

std::size_t KTMediaTable::mediaCount() const
{
    std::shared_lock guard(lock_);
    return byName_.size();
}

KTMediaList KTMediaTable::rootMedia() const
{
    return mediaPassingTest([](const KTMediaRef& m) { return !m->parent(); });
}

KTMediaList KTMediaTable::mediaWithFSType(std::int32_t fsType) const
{
    return mediaPassingTest([&](const KTMediaRef& m) { return m->fsType() == fsType; });
}

KTMediaList KTMediaTable::mediaWithIOTransportBus(std::uint32_t bus) const
{
    return mediaPassingTest([&](const KTMediaRef& m) { return m->transportBus() == bus; });
}

// The path must match the recorded mount point exactly, so "/home/" does not find a mount at
// "/home".
KTMediaRef KTMediaTable::mediaMountedAtPath(std::string_view path) const
{
    if (path.empty())
        return nullptr;
    std::error_code ec;
    const auto table = volumes::mount_table::read(mountinfo_, ec);
    // The last record at a mount point is the mount that is there now: a
    // later mount at the same place hides the earlier ones.
    const volumes::mount_record* found = nullptr;
    for (const auto& record : table.records())
        if (record.mount_point == path)
            found = &record;
    if (!found)
        return nullptr;
    // The device number names the kernel device even when the source is a
    // link such as /dev/mapper/name or /dev/disk/by-uuid/...
    std::string name = iokit::device_names(sysfsRoot_).name_for_device_number(found->major, found->minor);
    // When the number has no kernel name, the last part of the source is used: "/dev/sda1" gives
    // "sda1", and a source without a slash, such as "tmpfs", is looked up whole.
    if (name.empty()) {
        const auto slash = found->source.rfind('/');
        name = slash == std::string::npos ? found->source : found->source.substr(slash + 1);
    }
    return mediaWithBSDName(name);
}

bool KTMediaTable::add(const KTMediaRef& media)
{
    if (!media)
        return false;
    std::unique_lock guard(lock_);
    return byName_.emplace(media->bsdName(), media).second;
}

KTMediaRef KTMediaTable::remove(std::string_view bsdName)
{
    std::unique_lock guard(lock_);
    auto it = byName_.find(bsdName);
    if (it == byName_.end())
        return nullptr;
    // Moved out before the erase, so the caller gets the table's reference and the media is not
    // destroyed under the lock.
    KTMediaRef media = std::move(it->second);
    byName_.erase(it);
    return media;
}

// The lock is not recursive, so a query of this table from inside change would block forever.
void KTMediaTable::update(const std::function<void(Map&)>& change)
{
    std::unique_lock guard(lock_);
    change(byName_);
}

// Refusals are counted, so each needs its own allowance: two calls with false and one with true
// leave the name refused with a count of 1.
void KTMediaTable::setMountAllowed(std::string_view bsdName, bool allowed)
{
    std::unique_lock guard(lock_);
    auto it = deniedMounts_.find(bsdName);
    if (!allowed) {
        if (it == deniedMounts_.end())
            deniedMounts_.emplace(std::string(bsdName), 1u);
        else
            ++it->second;
        return;
    }
    // An allowance without a refusal before it has nothing to take back.
    if (it != deniedMounts_.end() && --it->second == 0)
        deniedMounts_.erase(it);
}

bool KTMediaTable::isMountDenied(std::string_view bsdName, std::string_view wholeDiskName) const
{
    std::shared_lock guard(lock_);
    return deniedMounts_.contains(bsdName) || (!wholeDiskName.empty() && deniedMounts_.contains(wholeDiskName));
}

std::map<std::string, unsigned, std::less<>> KTMediaTable::deniedMounts() const
{
    std::shared_lock guard(lock_);
    return deniedMounts_;
}

std::optional<ns::Dict> KTMediaTable::statisticsProviderProperties(std::string_view bsdName) const
{
    std::shared_ptr<const StatisticsSource> source;
    {
        // Only the pointer is copied under the mutex. The source is called after it is released,
        // so a slow source does not hold up the setters, and one replaced meanwhile lives until
        // the call ends.
        std::lock_guard guard(statisticsMutex_);
        source = statisticsSource_;
    }
    // The second test catches an empty std::function, which would throw if called.
    if (!source || !*source)
        return std::nullopt;
    return (*source)(bsdName);
}

std::vector<volumes::swap_record> KTMediaTable::swapsInUse() const
{
    // The path is copied so that the file is read without the mutex held.
    std::string file;
    {
        std::lock_guard guard(statisticsMutex_);
        file = swapsFile_;
    }
    if (file.empty())
        return {};
    std::error_code ec;
    return volumes::read_swaps(file, ec);
}

void KTMediaTable::setSwapsFile(std::string path)
{
    std::lock_guard guard(statisticsMutex_);
    swapsFile_ = std::move(path);
}

void KTMediaTable::setStatisticsSource(StatisticsSource source)
{
    auto shared = std::make_shared<const StatisticsSource>(std::move(source));
    std::lock_guard guard(statisticsMutex_);
    statisticsSource_ = std::move(shared);
}
