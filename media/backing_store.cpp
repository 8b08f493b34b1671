// Backing-store discovery on Linux: the physical media behind a logical
// one. A device-mapper or md device rests on its members (sysfs "slaves"),
// each of which may itself be logical (LVM on dm-crypt on a partition), so
// the search follows members down to media that rest on nothing; a loop
// device rests on the volume that holds its backing file, and is marked
// when that file is sparse.
//
// A store is kept only when complete: when any member on the way is not in
// the media table yet (its appearance batch has not been worked on), nothing
// is stored, and the next batch that touches the media searches again.
//
// A device that holds an APFS container is the container's one physical
// store and stands for the container too (Linux makes no device of the
// container itself): it names itself as the container it backs and rests
// on itself.
//
// The same pass recognises memory-card readers and iPods among whole disks
// by the registry entries above them, once per disk.
#include "media/media_controller.h"

#include <cerrno>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/sysmacros.h>

#include "media/media_notifications.h"
#include "media/media_trace.h"
#include "media/text_compare.h"
#include "media/volume_group.h"
#include "platform/iokit/device_names.h"
#include "platform/iokit/registry.h"
#include "platform/iokit/sysfs_attribute.h"
#include "platform/volumes/mount_table.h"

namespace {

std::vector<std::string> membersOf(const KTMediaRef& media)
{
    std::vector<std::string> out;
    const auto f = media->snapshot();
    if (auto members = f.e_media.array(iokit::kMembersKey))
        for (const auto& m : *members)
            if (auto name = m.string())
                out.push_back(*name);
    return out;
}

}  // namespace

bool KTMediaController::findBackingStore(const KTMediaRef& media)
{
    std::vector<KTMediaRef> store;
    std::set<std::string> seen;
    bool complete = true;
    // Depth-first down the members; `seen` ends a cycle.
    std::function<void(const KTMediaRef&)> down = [&](const KTMediaRef& m) {
        if (!seen.insert(m->bsdName()).second)
            return;
        const auto members = membersOf(m);
        if (members.empty()) {
            if (m != media)
                store.push_back(m);
            return;
        }
        for (const auto& name : members) {
            auto member = mediaWithBSDName(name);
            if (!member) {
                complete = false;
                return;
            }
            down(member);
        }
    };
    down(media);

    // A loop device: the volume its backing file lies on.
    const std::string name = media->bsdName();
    if (store.empty() && complete && name.rfind("loop", 0) == 0) {
        const auto file =
            iokit::sysfs::attribute(std::filesystem::path(options_.sysfsRoot) / "class/block" / name / "loop/backing_file");
        if (!file || file->empty())
            return false;
        // A backing file with fewer blocks allocated than its size is sparse:
        // a write may find no space below.
        struct stat st {};
        const bool sparse = ::stat(file->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                            static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size);
        if (sparse != ((media->attr_flags() & KTMediaFlagMask(KTMediaFlag::sparseLoopBacking)) != 0))
            media->modify([&](KTMediaFields& f) { f.set(KTMediaFlag::sparseLoopBacking, sparse); });
        std::error_code ec;
        const auto table = volumes::mount_table::read(options_.mountinfo, ec);
        const auto at = table.locate(*file, ec);
        if (!at)
            return false;
        const std::string holder =
            iokit::device_names(options_.sysfsRoot).name_for_device_number(at->mount.major, at->mount.minor);
        auto volume = holder.empty() ? nullptr : mediaWithBSDName(holder);
        if (!volume)
            complete = false;
        else
            store.push_back(volume);
    }
    if (!complete) {
        KTMediaTrace(6, "%@ backing store incomplete, not kept", name);
        return false;
    }
    if (store.empty())
        return false;
    std::vector<std::weak_ptr<KTMedia>> weak(store.begin(), store.end());
    media->modify([&](KTMediaFields& f) {
        if (!f.e_backingStore)
            f.e_backingStore = std::move(weak);
    });
    return true;
}

namespace {

constexpr std::uint32_t kCardReaderTransport = 0x40001;  // Secure Digital, internal
constexpr std::uint32_t kLocationInternal = 1;
constexpr std::uint32_t kLocationExternal = 2;
constexpr char kCardReaderDoneKey[] = "e_sdcard_";
constexpr char kiPodDoneKey[] = "e_ipod_";

// Whether the process can read the device of the media; false only when the
// system refuses it (a missing node says nothing).
bool deviceRefused(const KTMedia& media)
{
    return ::access(media.devicePath().c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM);
}

}  // namespace

bool KTMediaController::performCardReaderDiscovery(const KTMediaRef& media)
{
    if (media->transportType() != kLocationInternal || !media->isWholeDisk() ||
        media->valueForKey(kCardReaderDoneKey).boolValue(false))
        return false;
    media->setValueForKey(true, kCardReaderDoneKey);
    enumerateParentsOfMedia(media, [](const KTMediaRef& m, const KTMediaServiceEntry& entry) {
        if (!entry.properties.contains(iokit::kCardCharacteristicsKey))
            return true;
        m->setIOTransport(kCardReaderTransport);
        for (const auto& child : m->children())
            child->setIOTransport(kCardReaderTransport);
        return false;
    });
    return true;
}

bool KTMediaController::performiPodDiscovery(const KTMediaRef& media)
{
    if (media->transportType() != kLocationExternal || !media->isWholeDisk() ||
        media->valueForKey(kiPodDoneKey).boolValue(false))
        return false;
    media->setValueForKey(true, kiPodDoneKey);
    enumerateParentsOfMedia(media, [](const KTMediaRef& m, const KTMediaServiceEntry& entry) {
        const auto product = entry.properties.string(iokit::kUSBProductNameKey);
        if (!product)
            return true;
        if (KTMediaText::equalsIgnoringCase(*product, "iPod"))
            m->modify([](KTMediaFields& f) { f.set(KTMediaFlag::iPod, true); });
        return false;
    });
    return true;
}

bool KTMediaController::discoverBackingStore(const KTMediaRef& media)
{
    if (!media)
        return false;
    const bool stored = media->snapshot().e_backingStore.has_value();
    bool kept = false;
    if (!stored) {
        bool holdsContainer = false;
        media->read([&](const KTMediaFields& f) { holdsContainer = f.e_media.contains(kKTMediaAPFSContainerUUIDKey); });
        if (holdsContainer) {
            media->setValueForKey(media->bsdName(), kKTMediaAPFSRefContainerKey);
            media->setPhysicalBackingStore({media});
            kept = true;
        } else {
            kept = findBackingStore(media);
        }
    }
    const bool cardReader = performCardReaderDiscovery(media);
    const bool iPod = performiPodDiscovery(media);
    if (stored && !cardReader && !iPod)
        return false;
    KTPostMediaNotification(kKTMediaNotificationUpdatedInfo, media);
    KTMediaTrace(7, "%@: backing discovery", media->bsdName());
    // The root volume whose device this process may not read: nothing it
    // rests on can be read either.
    if (media->mountPoint() == "/" && deviceRefused(*media))
        media->setRestrictedDeviceAndAncestors();
    return kept;
}
