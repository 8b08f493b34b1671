/*
 * Decides how tasks treat a media: which task controller serves it, whether it is shown, what can
 * be partitioned, formatted or copied with it, and whether an operation's errors are ignored. The
 * rules work by asking the media and its relatives in the device tree, such as its parent,
 * children and physical stores. What lasts between calls is one shared network drives controller,
 * made on first use behind a mutex, and the ignore-errors flags, which are set on the media. One
 * function waits, polling a provider until a disk appears.
 */
#include "tasks/media_rules.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "media/volume_group.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task_controller.h"
#include "tasks/task_text.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace VLMediaRules {

namespace {

constexpr std::uint16_t kTraceMediaRules = 1018;

// Writes nothing without a global logger, but callers still evaluate the arguments, so a group's
// description is built either way.
template <class... Args>
void rulesTrace(std::uint16_t event, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger())
        log->write(kTraceMediaRules, event, 7, format, args...);
}

// The mutex guards the pointer only; the controller itself is used after the lock is released.
struct NetworkDrives {
    std::mutex mutex;
    std::shared_ptr<VLTaskController> controller;
};

NetworkDrives& networkDrives()
{
    // A local static is built on the first call, and the language makes that thread-safe, so no
    // start-up order has to be kept.
    static NetworkDrives n;
    return n;
}

// Compares with isEqual and not by pointer, so two objects that call themselves equal count as
// one. Neither the media nor an entry of the list may be null.
bool contains(const KTMediaList& list, const KTMediaRef& media)
{
    return std::any_of(list.begin(), list.end(), [&](const KTMediaRef& m) { return m->isEqual(*media); });
}

// Compares by pointer and skips null. The linear search keeps the controllers in the order they
// were added.
void appendOnce(std::vector<std::shared_ptr<VLTaskController>>& list, const std::shared_ptr<VLTaskController>& c)
{
    if (c && std::find(list.begin(), list.end(), c) == list.end())
        list.push_back(c);
}

} // namespace

// The lock is held through creation and naming, so two first callers get the same controller and
// neither sees it before it has its name.
std::shared_ptr<VLTaskController> networkDrivesController()
{
    NetworkDrives& n = networkDrives();
    std::lock_guard guard(n.mutex);
    if (!n.controller) {
        n.controller = VLTaskController::taskController();
        n.controller->setName(VLLocalized("Network Drives"));
    }
    return n.controller;
}

// Lets a caller ask without bringing the controller into being, as networkDrivesController would.
bool hasNetworkDrivesController()
{
    NetworkDrives& n = networkDrives();
    std::lock_guard guard(n.mutex);
    return n.controller != nullptr;
}

std::shared_ptr<VLTaskController> taskControllerForItemAtURL(const std::string& url, const KTMediaProvider& provider,
                                                             const std::string& mountinfo)
{
    constexpr std::string_view fileScheme = "file://";
    std::optional<std::string> path;
    if (url.rfind(fileScheme, 0) == 0)
        path = url.substr(fileScheme.size());
    else if (url.find("://") == std::string::npos)
        path = url;
    if (path)
        if (auto media = KTMedia::mediaForPath(*path, provider, mountinfo))
            return VLMediaTaskController::controllerForMedia(media);
    if (!path)
        throw std::invalid_argument("non-file URLs are not supported");
    return networkDrivesController();
}

std::vector<std::shared_ptr<VLTaskController>> backingStoreControllers(const VLTaskController& controller)
{
    std::vector<std::shared_ptr<VLTaskController>> out;
    const auto* drive = dynamic_cast<const VLMediaTaskController*>(&controller);
    // The cast gives null for a controller that is not a media's. That case, a controller without
    // a media and a media that is no logical device all give an empty list.
    auto media = drive ? drive->media() : nullptr;
    if (!media || !media->logicalDevice())
        return out;
    for (const auto& member : media->physicalBackingStore())
        appendOnce(out, VLMediaTaskController::controllerForMedia(member));
    return out;
}

// Lists the media's own controllers first, in the order given, then those of their backing stores
// not listed yet, then the network drives one. The own controllers are kept in a second list
// because out grows while stores are added, and growth can invalidate the iterators of a loop over
// it.
std::vector<std::shared_ptr<VLTaskController>> sharedItemControllersUsingKnownMedia(const KTMediaList& media)
{
    std::vector<std::shared_ptr<VLTaskController>> out;
    std::vector<std::shared_ptr<VLMediaTaskController>> own;
    for (const auto& m : media) {
        own.push_back(VLMediaTaskController::controllerForMedia(m));
        out.push_back(own.back());
    }
    for (const auto& c : own)
        if (c)
            for (const auto& store : backingStoreControllers(*c))
                appendOnce(out, store);
    // Asking first avoids creating the controller only to find that it has no tasks.
    if (hasNetworkDrivesController()) {
        auto network = networkDrivesController();
        if (!network->tasks().empty())
            out.push_back(network);
    }
    return out;
}

std::string vlicon(const KTMediaRef& media, bool iconsLoaded)
{
    if (iconsLoaded)
        if (std::string icon = media->icon(); !icon.empty())
            return icon;
    return media->isSolidState() ? "ssd" : "hdd";
}

// The tests run in order and the first match hides the media. The iPod test comes before the file
// system test, so it also covers a media without a file system of its own; such a media is shown
// once it is past the earlier tests.
bool shouldSupressInUI(const KTMediaRef& media, const std::shared_ptr<ns::UserDefaults>& defaults)
{
    if (media->suppressedUI()) {
        rulesTrace(1, "!UI: %@", *media);
        return true;
    }
    // A writable image is hidden only when it was attached from the network, a read-only one in
    // either case.
    if (media->isDiskImage() && (!media->isWritable() || media->isDiskImageAttachedFromNetwork())) {
        rulesTrace(1, "disk image: %@", *media);
        return true;
    }
    if (media->isOptical() || media->isRAMDisk())
        return true;
    auto proxy = media->volumeProxy();
    if (proxy && proxy->isPossibleiPod()) {
        // The caller's defaults win over the standard ones. A missing setting reads as false, so
        // possible iPods are not hidden by this test until it is turned on.
        auto d = defaults ? defaults : ns::UserDefaults::standardUserDefaults();
        if (d && d->boolForKey(kSuppressiPodsKey, false)) {
            rulesTrace(1, "possible iPod: %@", *media);
            return true;
        }
    }
    if (!media->hasFileSystem())
        return false;
    if (media->isFilesystemPrivate()) {
        rulesTrace(1, "private FS: %@", *media);
        return true;
    }
    return false;
}

// The group's own suppression comes before accessibility: a suppressed group is hidden even when
// the user can reach it.
bool shouldSupressInUI(const KTAPFSVolumeGroup& group)
{
    if (group.suppressedUI()) {
        rulesTrace(1, "!UI: %@", group.description());
        return true;
    }
    if (group.userAccessible())
        return false;
    rulesTrace(1, "private FS: %@", group.description());
    return true;
}

bool coreStorageVolume(const KTMediaRef& media)
{
    if (!media->isLogicalVolume())
        return false;
    const auto store = media->physicalBackingStore();
    // Only the first store is tested, and the empty check has to come first because front() on an
    // empty list is undefined.
    return !store.empty() && store.front()->isCoreStorageMember();
}

// True when the user can reach no volume and the reserved volumes do not match the grouped
// children in number. Three children with one reserved volume give true, one with one gives false.
// Only counts are compared, not which volumes they are.
bool containsPossibleUnknownUserData(const KTMediaRef& media)
{
    return media->userAccessibleVolumes().empty() &&
           media->groupedChildren().size() != media->reservedVolumes().size();
}

// Answers the media to partition, or null. For APFS that is the drive beneath a single backing
// store: a container over two stores gives null, and so does a drive with volumes the user can
// reach. Otherwise a whole disk that is not a CoreStorage volume answers itself.
KTMediaRef partitionableMedia(const KTMediaRef& media)
{
    if (media->APFS() || media->APFSReferenceContainer()) {
        const auto store = media->physicalBackingStore();
        if (store.size() != 1)
            return nullptr;
        auto drive = store.front()->progenitor();
        return drive->userAccessibleVolumes().empty() ? drive : nullptr;
    }
    return media->isWholeDisk() && !coreStorageVolume(media) ? media : nullptr;
}

KTMediaRef formatableMedia(const KTMediaRef& media) { return media->hasFileSystem() ? media : nullptr; }

// Named volumes win. Only without them are the children looked at, and the first that belongs to
// an APFS, CoreStorage or RAID set chooses the sentence. No match gives nullopt.
std::optional<std::string> deviceStorageDescription(const KTMediaRef& media)
{
    KTMediaList volumes;
    for (const auto& v : KTMedia::userVolumes(media->groupedDescendants()))
        if (!contains(volumes, v))
            volumes.push_back(v);
    if (!volumes.empty()) {
        std::vector<std::string> names;
        for (const auto& v : volumes)
            names.push_back(v->displayName());
        return VLFormat(VLLocalized("%@ provides storage for %@."),
                        {media->displayName(), VLListDescriptionForItems(names, 3)});
    }
    for (const auto& child : media->children()) {
        const char* text = nullptr;
        if (child->APFSMember())
            text = "%@ provides storage for an APFS container.";
        else if (child->isCoreStorageMember())
            text = "%@ provides storage for a Fusion or FileVault2 drive.";
        else if (child->isRAIDMember())
            text = "%@ provides storage for a RAID drive.";
        if (text)
            return VLFormat(VLLocalized(text), {media->displayName()});
    }
    return std::nullopt;
}

KTMediaList volumePartitionsForCopying(const KTMediaRef& media, const KTMediaProvider& provider)
{
    KTMediaList out;
    if (media->hasFileSystem() && media->canMount()) {
        KTMediaList drives;
        for (const auto& store : media->physicalBackingStore()) {
            auto drive = store->progenitor();
            if (!contains(drives, drive))
                drives.push_back(drive);
        }
        // This order decides which drive supplies the partitions, since the first EFI and the
        // first recovery volume found are kept.
        std::sort(drives.begin(), drives.end(), KTMediaDisplayOrder());
        KTMediaRef efi, recovery;
        // For the root media, the EFI partition beside the boot media is looked for first, and the
        // search over the drives then leaves it in place. If none turns up, that search can still
        // fill it in.
        if (media->isRoot())
            if (auto boot = KTMedia::possbileBootMediaForRootMedia(provider))
                for (const auto& child : boot->progenitor()->children())
                    if (child->isEFI()) {
                        efi = child;
                        break;
                    }
        for (const auto& drive : drives)
            for (const auto& child : drive->children()) {
                if (!efi && child->isEFI())
                    efi = child;
                if (!recovery && child->isPossibleOSXRecoveryVolume())
                    recovery = child;
            }
        // The result's order is EFI, the volume itself, recovery; a partition that was not found
        // leaves no gap.
        if (efi)
            out.push_back(efi);
        out.push_back(media);
        if (recovery)
            out.push_back(recovery);
    }
    // Runs whether or not the part above added anything. For a volume, the mask keeps those of its
    // container with at least one of the bits 0x04, 0x08 and 0x10: roles of 0x0a pass through
    // 0x08, roles of 0x03 do not. A container lists its children unfiltered.
    if (media->APFS()) {
        if (auto container = media->parent())
            for (const auto& volume : container->children())
                if (volume->APFSRoles() & 0x1c)
                    out.push_back(volume);
    } else if (media->APFSReferenceContainer()) {
        for (const auto& volume : media->children())
            out.push_back(volume);
    }
    return out;
}

bool volumeDependsOnSecondaryDriveForStartup(const KTMediaRef& media, const KTMediaProvider& provider,
                                             const std::string& homeFolder, const std::string& mountinfo)
{
    auto proxy = media->volumeProxy();
    if (!proxy || !proxy->isRoot())
        return false;
    // The caller's folder comes first, then the HOME variable. With neither, or with no media
    // found for the path, the answer is false.
    std::string home = homeFolder;
    if (home.empty())
        if (const char* env = std::getenv("HOME"))
            home = env;
    if (home.empty())
        return false;
    auto homeMedia = KTMedia::mediaForPath(home, provider, mountinfo);
    return homeMedia && !homeMedia->isEqual(*proxy);
}

// A volume's answer comes from its parent and so includes the volume itself; a caller that means
// only the siblings has to skip it.
KTMediaList apfsContainerChildren(const KTMediaRef& media)
{
    if (media->APFS()) {
        auto container = media->parent();
        return container ? container->children() : KTMediaList{};
    }
    if (media->APFSReferenceContainer())
        return media->children();
    return {};
}

namespace {

bool openWithWriteAccess(const KTMediaRef& media, bool siblingsOnly)
{
    for (const auto& volume : apfsContainerChildren(media)) {
        if (siblingsOnly && volume->isEqual(*media))
            continue;
        // Both have to hold: a volume mounted from read-only media does not count, nor does a
        // writable one that is not mounted.
        if (volume->isMounted() && volume->isWritable())
            return true;
    }
    return false;
}

} // namespace

bool apfsContainerOpenWithWriteAccess(const KTMediaRef& media) { return openWithWriteAccess(media, false); }
bool apfsContainerOpenWithSibilingWriteAccess(const KTMediaRef& media) { return openWithWriteAccess(media, true); }

// The operation's name is the key on the media, so each operation has its own flag, with false as
// the default.
bool ignoreErrorsForOperation(const KTMediaRef& media, const std::string& operation)
{
    return media->valueForKey(operation).boolValue(false);
}

void setIgnoreErrors(const KTMediaRef& media, bool ignore, const std::string& operation)
{
    if (ignore) {
        media->setValueForKey(true, operation);
        rulesTrace(0, "%@: %@ errors disabled", *media, operation);
    } else {
        // An empty value is written here instead of false, leaving the reader to its default.
        media->setValueForKey(ns::Value(), operation);
        rulesTrace(0, "%@: %@ errors enabled", *media, operation);
    }
}

KTMediaRef mediaWithBSDName(const KTMediaProvider& provider, std::string_view bsdName, double timeout,
                            const std::function<void(double seconds)>& sleep)
{
    // Makes ten waits for a timeout of a second or more and two for a shorter one: 5 seconds gives
    // steps of 0.5 and up to eleven lookups, 0.4 gives steps of 0.2 and up to three.
    const double step = timeout * (timeout >= 1.0 ? 0.1 : 0.5);
    double waited = 0;
    for (;;) {
        auto media = provider.mediaWithBSDName(bsdName);
        // The lookup comes before this test, so a timeout of zero or less still asks once, and one
        // more lookup follows the final wait. Null means that the disk did not appear in time.
        if (media || waited >= timeout || step <= 0)
            return media;
        if (sleep)
            sleep(step);
        else
            std::this_thread::sleep_for(std::chrono::duration<double>(step));
        // Adds up the steps asked for, not the time that passed, so slow lookups make the whole
        // wait longer than the timeout.
        waited += step;
    }
}

} // namespace VLMediaRules
