/*
 * Models disks, partitions and volumes as a tree of media, each keeping its facts in one record
 * behind a reader-writer lock. Parents and children hold each other by shared pointers, while
 * backing stores and the provider are held weakly and may vanish. Methods that walk the tree copy
 * the links out under the lock and follow the copies after releasing it, and notifications are
 * likewise posted with the lock released. The UUID and the persistent ID are worked out on first
 * demand and then kept. Equality goes by BSD name alone, which is how children are matched,
 * replaced and removed.
 */
#include "media/media.h"

#include <algorithm>
#include <compare>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "base/byte_values.h"
#include "base/string_extensions.h"
#include "base/text_utils.h"
#include "media/media_notifications.h"
#include "media/media_trace.h"
#include "media/name_tables.h"
#include "platform/crypto/digest.h"
#include "platform/iokit/device_names.h"

namespace {

// Guards the lookup slot only. The lookup itself runs on a copy, after this mutex has been
// released.
std::mutex g_uuidLookupMutex;

// Asked on the disk-event threads, which may outlive the exit handlers:
// never destroyed.
KTMedia::UUIDLookup& uuidLookupSlot()
{
    static auto* lookup = new KTMedia::UUIDLookup;
    return *lookup;
}

// Adds eight bytes whatever the size of the number, so the text that follows a size starts at a
// fixed distance.
void appendUInt64(std::string& bytes, std::uint64_t value)
{
    // Host byte order, as the identifier has always been computed.
    char raw[sizeof value];
    std::memcpy(raw, &value, sizeof value);
    bytes.append(raw, sizeof value);
}

}  // namespace

std::shared_ptr<KTMedia> KTMedia::initWithIORegProperties(const ns::Dict& properties,
                                                          std::weak_ptr<KTMediaProvider> provider)
{
    auto media = std::make_shared<KTMedia>(properties.string("BSD Name").value_or(""), std::move(provider));
    // This assigns the whole flag word instead of adding to it, so it has to come before
    // updateProperties; afterwards it would wipe flags set from the properties.
    media->modify([](KTMediaFields& f) {
        f.e_attributeFlags = KTMediaFlagMask(KTMediaFlag::usesDiskArbitration, KTMediaFlag::attributeList);
    });
    media->updateProperties(properties);
    return media;
}

// The name is copied into the constructor, not moved, because the next step still needs it for the
// registry record. Going through make_shared matters too, since the tree methods call
// shared_from_this.
std::shared_ptr<KTMedia> KTMedia::initWithDeviceName(std::string bsdName, std::weak_ptr<KTMediaProvider> provider)
{
    auto media = std::make_shared<KTMedia>(bsdName, std::move(provider));
    media->modify([&](KTMediaFields& f) { f.e_media.set("BSD Name", bsdName); });
    return media;
}

std::shared_ptr<KTMedia> KTMedia::newDiskImagePlaceholderMedia(std::weak_ptr<KTMediaProvider> provider)
{
    // One placeholder serves the whole process. The first call builds it and fixes its provider,
    // even an empty one; the argument of later calls is ignored.
    static const std::shared_ptr<KTMedia> placeholder = [&] {
        auto media = initWithDeviceName("newDiskImagePlaceholder", std::move(provider));
        media->modify([](KTMediaFields& f) {
            f.e_smartStatus = -2;
            f.e_fsType = kKTMediaFSTypeUnknown;
            f.e_devBlockSize = 512;
            f.e_iconDesc = ns::Dict{{"CFBundleIdentifier", "com.apple.iokit.IOStorageFamily"},
                                    {"IOBundleResourceFile", "Removable.icns"}};
            f.e_attributeFlags = KTMediaFlagMask(KTMediaFlag::mediaWritable, KTMediaFlag::probeBlocked,
                                                 KTMediaFlag::undeterminedContent);
            f.e_uuid = "5B300A61-6162-42C6-B19D-D23BEDA65B57";
            f.e_values.set(kKTMediaProbedNameKey, KT::localized_string("New Disk Image").str());
        });
        media->setIOTransport(kKTMediaTransportBusDiskImage | 4);
        return media;
    }();
    return placeholder;
}

std::shared_ptr<KTMedia> KTMedia::schedulingPlaceholderMedia()
{
    // The placeholder has neither parent nor children, so nothing of it is
    // looked up through a provider.
    return newDiskImagePlaceholderMedia({});
}

KTMedia::KTMedia(std::string bsdName, std::weak_ptr<KTMediaProvider> provider)
    : bsdName_(std::move(bsdName)), provider_(std::move(provider))
{
}

// Reads the fields without the lock: no shared pointer to the media is left by now, so no other
// owner can be using them.
KTMedia::~KTMedia()
{
    KTMediaTrace(6, "Media <%@, %p> dealloc", f_.e_media.string("BSD Name").value_or("nil"),
                 static_cast<const void*>(this));
}

// Runs the callback on the live fields with the lock held exclusively, so several fields can
// change as one step. The callback should work on the record it is given and not call this media's
// locking methods.
void KTMedia::modify(const std::function<void(KTMediaFields&)>& change)
{
    std::unique_lock guard(lock_);
    change(f_);
}

// The reference is good only while the callback runs; anything needed later has to be copied out,
// as keyText does with the probed attributes.
void KTMedia::read(const std::function<void(const KTMediaFields&)>& reader) const
{
    std::shared_lock guard(lock_);
    reader(f_);
}

// All fields in the copy belong to the same moment, which a row of separate getter calls cannot
// promise.
KTMediaFields KTMedia::snapshot() const
{
    std::shared_lock guard(lock_);
    return f_;
}

// For callers that need the lock across several steps. Each call must be paired with unlock, given
// the same value of exclusive, because the two modes are released differently.
void KTMedia::lock(bool exclusive) const
{
    if (exclusive)
        lock_.lock();
    else
        lock_.lock_shared();
}

void KTMedia::unlock(bool exclusive) const
{
    if (exclusive)
        lock_.unlock();
    else
        lock_.unlock_shared();
}

// Gives null once the provider is gone, since the media does not keep it alive; callers must
// check.
std::shared_ptr<KTMediaProvider> KTMedia::provider() const { return provider_.lock(); }

// --- identity ----------------------------------------------------------------

std::string KTMedia::description() const
{
    // A 64-bit address usually prints as 0x and up to 16 digits, 19 bytes with the terminator;
    // snprintf would cut anything longer than the buffer.
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return "<" + bsdName_ + ", " + address + ">";
}

// Uses the same name as isEqual, so equal media have equal hashes; a change to one needs the same
// change to the other.
std::size_t KTMedia::hash() const { return std::hash<std::string>{}(bsdName_); }

// Takes no lock, which lets addChild and remChild call it while they hold theirs.
bool KTMedia::isEqual(const KTMedia& other) const { return this == &other || bsdName_ == other.bsdName_; }

// Returns 0 only for identical names, so the order agrees with isEqual and no two different names
// are tied.
int KTMedia::compare(const KTMedia& other) const
{
    if (this == &other)
        return 0;
    if (int order = NSString::caseInsensitiveNumericCompare(bsdName_, other.bsdName_))
        return order;
    // Names the numeric comparison ties ("sda01" and "sda1", or names that
    // differ only in case) are still different media: their bytes decide.
    const int bytes = bsdName_.compare(other.bsdName_);
    return bytes < 0 ? -1 : (bytes > 0 ? 1 : 0);
}

namespace {

// What places a disk in the drive list, smaller first; compare() breaks ties.
struct DisplayRank {
    int system;      // 0: holds "/" or the application's volume
    int boot;        // among those: 0 its volume is "/", 1 holds "/", 2 neither
    std::uint32_t transport;
    // The defaulted comparison goes through the members in the order they are declared. Moving one
    // would change the drive list: {0, 1, 9} comes before {1, 2, 0} because system is decided
    // before transport.
    auto operator<=>(const DisplayRank&) const = default;
};

DisplayRank displayRank(KTMedia& disk)
{
    // Starts from the last place in both groups. A disk that does not contain the root keeps {1,
    // 2}, and boot is refined only inside the leading group.
    DisplayRank rank{1, 2, disk.transportType()};
    if (disk.containsRoot()) {
        rank.system = 0;
        if (disk.containsBoot())
            rank.boot = disk.volumeProxy()->isRoot() ? 0 : 1;
    }
    return rank;
}

}  // namespace

int VLMediaDisplayOrder::compare(KTMedia& a, KTMedia& b)
{
    if (&a == &b)
        return 0;
    const auto order = displayRank(a) <=> displayRank(b);
    if (order != 0)
        return order < 0 ? -1 : 1;
    return a.compare(b);
}

void VLMediaDisplayOrder::sort(std::vector<std::shared_ptr<KTMedia>>& disks)
{
    // Each rank is worked out once, before sorting. Ranks read afresh at every comparison could
    // change halfway and contradict each other, and std::sort requires a consistent order.
    std::vector<std::pair<DisplayRank, std::shared_ptr<KTMedia>>> ranked;
    ranked.reserve(disks.size());
    for (auto& disk : disks)
        ranked.emplace_back(displayRank(*disk), disk);
    std::sort(ranked.begin(), ranked.end(), [](const auto& x, const auto& y) {
        if (x.first != y.first)
            return x.first < y.first;
        return x.second->compare(*y.second) < 0;
    });
    for (std::size_t i = 0; i < ranked.size(); ++i)
        disks[i] = std::move(ranked[i].second);
}

int KTMediaSizeDescendingComparator(const KTMedia& a, const KTMedia& b)
{
    // The sizes are compared, not subtracted: a difference of 5,000,000,000 bytes does not fit an
    // int, and an unsigned difference is never negative.
    const auto x = a.size(), y = b.size();
    return x > y ? -1 : (x < y ? 1 : 0);
}

int KTMediaSizeAscendingComparator(const KTMedia& a, const KTMedia& b)
{
    const auto x = a.size(), y = b.size();
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Tries the UUID, then for a top-level media the serial number, then the probe's "genuuid", and
// gives an empty string when all are missing. A partition skips the serial number because the
// drive's key is appended separately.
std::string KTMedia::keyText(bool ownProgenitor)
{
    if (std::string uuid = uuidString(); !uuid.empty())
        return uuid;
    if (ownProgenitor)
        if (std::string serial = valueForKey(kKTMediaSerialNumberKey).stringValue(); !serial.empty())
            return serial;
    ns::Dict probed;
    read([&](const KTMediaFields& f) { probed = f.e_probedAttributes; });
    return probed.string("genuuid").value_or("");
}

// Hashes the media's size, the drive's registry name and the media's key; for anything below the
// drive, the drive's size and key follow. The order and form of these pieces are part of the ID:
// changing either gives different IDs for the same disks.
std::string KTMedia::generatePersistentID()
{
    auto top = progenitor();
    const bool own = top.get() == this;
    std::string bytes;
    appendUInt64(bytes, size());
    bytes += top->ioRegistryName();
    bytes += keyText(own);
    if (!own) {
        appendUInt64(bytes, top->size());
        // The drive's key: its UUID, else its serial number, else its probe's.
        bytes += top->keyText(true);
    }
    // SHA-1 gives 20 bytes, so the ID is 40 hexadecimal digits.
    const auto digest = crypto::sha1(bytes.data(), bytes.size());
    std::string id = crypto::to_hex(digest.data(), digest.size());
    setValueForKey(id, kKTMediaPersistentIDKey);
    KTMediaTrace(7, "%@ persistentID=%@", *this, id);
    return id;
}

// A stored ID is returned as it is, even if the size or UUID has changed since;
// generatePersistentID computes a new one and overwrites it.
std::string KTMedia::persistentID()
{
    if (std::string stored = valueForKey(kKTMediaPersistentIDKey).stringValue(); !stored.empty())
        return stored;
    return generatePersistentID();
}

// Compares stored IDs and computes none, so a media can be found only after its ID has been
// generated or set. The first match in the provider's order wins.
std::shared_ptr<KTMedia> KTMedia::mediaWithPersistentID(const KTMediaProvider& provider, std::string_view id)
{
    for (const auto& media : provider.media()) {
        const ns::Value stored = media->valueForKey(kKTMediaPersistentIDKey);
        if (const std::string* text = stored.stringPtr(); text && *text == id)
            return media;
    }
    return nullptr;
}

// The nearest serial number on the way up wins, so a partition without its own reports its
// drive's. The key read here is not the one keyText uses for the persistent ID.
std::string KTMedia::serialNumber() const
{
    if (std::string serial = valueForKey(kKTMediaDeviceSerialNumberKey).stringValue(); !serial.empty())
        return serial;
    if (auto up = parent())
        return up->serialNumber();
    return {};
}

// A service already found outweighs this mark. Test and change share one modify call, so
// setSMARTService cannot slip in between.
void KTMedia::setNotSMART()
{
    modify([](KTMediaFields& f) {
        if (!f.e_smartService)
            f.set(KTMediaFlag::noSMART, true);
    });
}

// Prefers the service itself, then the first ancestor in list order. Only the presence of the
// property counts; its value is not looked at.
std::optional<KTMediaServiceEntry> KTMedia::SMARTServiceForService(const KTMediaServicePath& path)
{
    if (path.service.properties.contains("SMART Capable"))
        return path.service;
    for (const auto& entry : path.ancestors)
        if (entry.properties.contains("SMART Capable"))
            return entry;
    return std::nullopt;
}

std::optional<KTMediaServiceEntry> KTMedia::SMARTService() const
{
    std::shared_lock guard(lock_);
    return f_.e_smartService;
}

void KTMedia::setSMARTService(const KTMediaServiceEntry& service)
{
    // The first service recorded stays; later calls leave it in place.
    modify([&](KTMediaFields& f) {
        if (!f.e_smartService)
            f.e_smartService = service;
    });
}

std::string KTMedia::groupMemberName() const { return volumeName() + " (" + bsdName_ + ")"; }

// --- value store -----------------------------------------------------------------

std::shared_ptr<void> KTMedia::objectForKey(const std::string& key) const
{
    std::shared_lock guard(lock_);
    const auto it = f_.e_objectValues.find(key);
    return it == f_.e_objectValues.end() ? nullptr : it->second;
}

// A null object removes the entry. A replaced or removed object may be destroyed right here, with
// the lock held, so its destructor must not call back into this media.
void KTMedia::setObjectForKey(std::shared_ptr<void> object, const std::string& key)
{
    std::unique_lock guard(lock_);
    if (object)
        f_.e_objectValues[key] = std::move(object);
    else
        f_.e_objectValues.erase(key);
}

ns::Value KTMedia::valueForKey(std::string_view key) const
{
    std::shared_lock guard(lock_);
    return f_.e_values[key];
}

void KTMedia::setValueForKey(ns::Value value, std::string key)
{
    std::unique_lock guard(lock_);
    f_.e_values.set(std::move(key), std::move(value));
}

ns::Dict KTMedia::internalState() const
{
    std::shared_lock guard(lock_);
    return f_.e_values;
}

// --- tree ----------------------------------------------------------------------------

std::shared_ptr<KTMedia> KTMedia::parent() const
{
    std::shared_lock guard(lock_);
    return f_.e_parent;
}

// Returns a copy, so callers can loop over it while children are added or removed elsewhere.
std::vector<std::shared_ptr<KTMedia>> KTMedia::children() const
{
    std::shared_lock guard(lock_);
    return f_.e_children;
}

std::size_t KTMedia::childCount() const
{
    std::shared_lock guard(lock_);
    return f_.e_children.size();
}

// A child with the same BSD name is replaced in its old position, and then no change is announced.
// Only this side of the link is made; the child's parent is not touched here.
void KTMedia::addChild(const std::shared_ptr<KTMedia>& child)
{
    if (!child)
        return;
    bool replaced = false;
    {
        std::unique_lock guard(lock_);
        auto it = std::find_if(f_.e_children.begin(), f_.e_children.end(),
                               [&](const auto& c) { return c->isEqual(*child); });
        if (it == f_.e_children.end()) {
            f_.e_children.push_back(child);
        } else {
            *it = child;
            replaced = true;
        }
    }
    if (replaced) {
        KTMediaTrace(6, "Oops! Parent '%@' already contains child '%@'.", bsdName_, child->bsdName());
        return;
    }
    // Posted after the lock's scope has closed, so an observer that asks this media for its
    // children does not meet a lock held by the same thread.
    KTMediaNotificationPoster::shared()->postUnfiltered(kKTMediaNotificationChildChange, shared_from_this(),
                                                        ns::Dict{{kKTMediaChildChangeAddKey, child->bsdName()}});
}

// Matches by name, so passing another object with the same BSD name removes the stored one. If
// nothing matches, no change is announced.
void KTMedia::remChild(const std::shared_ptr<KTMedia>& child)
{
    if (!child)
        return;
    bool removed = false;
    {
        std::unique_lock guard(lock_);
        auto it = std::find_if(f_.e_children.begin(), f_.e_children.end(),
                               [&](const auto& c) { return c->isEqual(*child); });
        if (it != f_.e_children.end()) {
            f_.e_children.erase(it);
            removed = true;
        }
    }
    if (!removed) {
        KTMediaTrace(6, "Oops! Parent '%@' does not contain child '%@'.", bsdName_, child->bsdName());
        return;
    }
    KTMediaNotificationPoster::shared()->postUnfiltered(kKTMediaNotificationChildChange, shared_from_this(),
                                                        ns::Dict{{kKTMediaChildChangeRemoveKey, child->bsdName()}});
}

// Follows the parents to the top, from sda1 to sda for instance. A media without a parent is its
// own progenitor, so the result is never null.
std::shared_ptr<KTMedia> KTMedia::progenitor()
{
    auto media = shared_from_this();
    // A parent chain is a tree's path and ends; the bound only guards a
    // cycle made by mistake from hanging every caller.
    for (int depth = 0; depth < 64; ++depth) {
        auto up = media->parent();
        if (!up)
            break;
        media = std::move(up);
    }
    return media;
}

// Goes one level down only: direct children, then the logical volumes found for this media.
// Grandchildren are left out, and the lists are joined without removing duplicates.
std::vector<std::shared_ptr<KTMedia>> KTMedia::descendants()
{
    auto out = children();
    for (auto& volume : logicalVolumes())
        out.push_back(std::move(volume));
    return out;
}

std::vector<std::shared_ptr<KTMedia>> KTMedia::selfAndDescendants()
{
    std::vector<std::shared_ptr<KTMedia>> out{shared_from_this()};
    for (auto& media : descendants())
        out.push_back(std::move(media));
    return out;
}


// Lists the media's own parent chain first, nearest first, then the chain above each backing
// store, the store included. A volume without a parent that lies on sda2 and sdb1 gives sda2, sda,
// sdb1, sdb. The check against this is needed because a media with neither parent nor recorded
// store counts as its own store.
std::vector<std::shared_ptr<KTMedia>> KTMedia::ancestors()
{
    std::vector<std::shared_ptr<KTMedia>> out;
    auto addChain = [&](std::shared_ptr<KTMedia> m) {
        for (; m; m = m->parent())
            if (m.get() != this && std::find(out.begin(), out.end(), m) == out.end())
                out.push_back(m);
    };
    addChain(parent());
    for (auto& store : physicalBackingStore())
        addChain(std::move(store));
    return out;
}

void KTMedia::setRestrictedDeviceAndAncestors()
{
    auto mark = [](const std::shared_ptr<KTMedia>& m) {
        bool changed = false;
        m->modify([&](KTMediaFields& f) {
            // The old state is read before the flag is set, so only media that really change are
            // announced, and a repeated call posts nothing.
            changed = !f.has(KTMediaFlag::restricted);
            f.set(KTMediaFlag::restricted, true);
        });
        if (!changed)
            return;
        KTMediaTrace(6, "set restricted: %@", m->bsdName());
        KTPostMediaNotification(kKTMediaNotificationUpdatedInfo, m);
    };
    mark(shared_from_this());
    for (const auto& m : ancestors())
        mark(m);
}

// A recorded store is final even when it is empty or all its media are gone; the result is then
// empty. Only without a record does the parent stand in, or the media itself: sda1 gives sda, and
// a parentless sda gives sda.
std::vector<std::shared_ptr<KTMedia>> KTMedia::physicalBackingStore()
{
    std::optional<std::vector<std::weak_ptr<KTMedia>>> store;
    read([&](const KTMediaFields& f) { store = f.e_backingStore; });
    std::vector<std::shared_ptr<KTMedia>> out;
    if (store) {
        for (const auto& weak : *store)
            if (auto media = weak.lock())
                out.push_back(std::move(media));
        return out;
    }
    if (auto up = parent())
        out.push_back(std::move(up));
    else
        out.push_back(shared_from_this());
    return out;
}

// Kept as weak pointers, so a volume does not keep its disks alive. An empty list also counts as a
// record and turns off the fallback to the parent.
void KTMedia::setPhysicalBackingStore(const std::vector<std::shared_ptr<KTMedia>>& store)
{
    std::vector<std::weak_ptr<KTMedia>> weak(store.begin(), store.end());
    modify([&](KTMediaFields& f) { f.e_backingStore = std::move(weak); });
}

namespace {
bool meets(const std::vector<std::shared_ptr<KTMedia>>& a, const std::vector<std::shared_ptr<KTMedia>>& b)
{
    for (const auto& x : a)
        for (const auto& y : b)
            if (x->isEqual(*y))
                return true;
    return false;
}
}  // namespace

std::vector<std::shared_ptr<KTMedia>> KTMedia::logicalVolumes()
{
    auto provider = provider_.lock();
    if (!provider)
        return {};
    // The children are included because a volume usually lies on a partition: asked of sda, a
    // volume stored on sda2 must be found too.
    std::vector<std::shared_ptr<KTMedia>> self{shared_from_this()};
    for (auto& child : children())
        self.push_back(std::move(child));

    const std::string container = valueForKey(kKTMediaAPFSRefContainerKey).stringValue();
    // A container the provider knows settles the answer: its children if it lies on this media,
    // otherwise nothing. If the provider does not know it, the search goes on below.
    if (!container.empty()) {
        if (auto ref = provider->mediaWithBSDName(container)) {
            if (meets(self, ref->physicalBackingStore()))
                return ref->children();
            return {};
        }
    }
    if (isCoreStorageMember()) {
        const ns::Value group = valueForKey(kKTMediaCoreStorageLVGKey);
        return provider->mediaPassingTest([&](const std::shared_ptr<KTMedia>& m) {
            // The null test keeps media without a group from matching each other merely because
            // the value is missing on both sides.
            return m->isLogicalVolume() && !group.isNull() && m->valueForKey(kKTMediaCoreStorageLVGKey) == group;
        });
    }
    return provider->mediaPassingTest([&](const std::shared_ptr<KTMedia>& m) {
        return m->isLogicalVolume() && meets(m->physicalBackingStore(), self);
    });
}

std::string KTMedia::devicePath() const { return "/dev/" + bsdName_; }
std::string KTMedia::rawDevicePath() const { return iokit::raw_device_path(bsdName_); }

// --- flags and stored values ------------------------------------------------------------

std::uint64_t KTMedia::attr_flags() const
{
    std::shared_lock guard(lock_);
    return f_.e_attributeFlags;
}

std::uint32_t KTMedia::volCaps() const
{
    std::shared_lock guard(lock_);
    return f_.e_volCaps;
}

// While mounted, the volume decides: a read-only mount on a writable medium is not writable. Both
// bits come from one read of the flags, so they belong to the same moment.
bool KTMedia::isWritable() const
{
    const auto flags = attr_flags();
    if (flags & KTMediaFlagMask(KTMediaFlag::mounted))
        return flags & KTMediaFlagMask(KTMediaFlag::volumeWritable);
    return flags & KTMediaFlagMask(KTMediaFlag::mediaWritable);
}

bool KTMedia::hasSparseBackingStore() const
{
    if (flag(KTMediaFlag::sparseBacking) || flag(KTMediaFlag::sparseLoopBacking))
        return true;
    // A partition lies on the sparse file of its loop device too.
    for (auto up = parent(); up; up = up->parent())
        if (up->flag(KTMediaFlag::sparseLoopBacking))
            return true;
    return false;
}

// Looks downward as well, so a drive counts as a member as soon as one of its partitions, at
// whatever depth, is marked.
bool KTMedia::isRAIDMember() const
{
    if (flag(KTMediaFlag::raidMember))
        return true;
    for (const auto& child : children())
        if (child->isRAIDMember())
            return true;
    return false;
}

bool KTMedia::isCaseSensitive() const { return flag(KTMediaFlag::caseSensitive) || (volCaps() & 0x100) != 0; }

// The result uses KTMediaAPFSRole values, not KTMediaRoleBits: System with Data gives 1 | 2 = 3
// here, where the other numbering would give 8 | 16 = 24.
KTMediaAPFSRole KTMedia::APFSRoles() const
{
    const auto flags = attr_flags();
    KTMediaAPFSRole roles = 0;
    if (flags & KTMediaFlagMask(KTMediaFlag::roleSystem))
        roles |= KTMediaAPFSRoleSystem;
    if (flags & KTMediaFlagMask(KTMediaFlag::roleData))
        roles |= KTMediaAPFSRoleData;
    if (flags & KTMediaFlagMask(KTMediaFlag::rolePreBoot))
        roles |= KTMediaAPFSRolePreBoot;
    if (flags & KTMediaFlagMask(KTMediaFlag::roleRecovery))
        roles |= KTMediaAPFSRoleRecovery;
    if (flags & KTMediaFlagMask(KTMediaFlag::roleVM))
        roles |= KTMediaAPFSRoleVM;
    return roles;
}

// Each getter copies its field while the shared lock is held; a reference would let callers read
// it after the lock is gone.
#define KT_MEDIA_FIELD_GETTER(type, name, field) \
    type KTMedia::name() const                   \
    {                                            \
        std::shared_lock guard(lock_);           \
        return f_.field;                         \
    }
KT_MEDIA_FIELD_GETTER(std::string, ioRegistryName, e_ioregName)
KT_MEDIA_FIELD_GETTER(std::string, mountPoint, e_where)
KT_MEDIA_FIELD_GETTER(std::string, vendorName, e_vendor)
KT_MEDIA_FIELD_GETTER(std::string, modelName, e_model)
KT_MEDIA_FIELD_GETTER(std::string, preferredName, e_preferredName)
KT_MEDIA_FIELD_GETTER(std::string, virtualLocation, e_virtualLocation)
KT_MEDIA_FIELD_GETTER(std::uint64_t, size, e_size)
KT_MEDIA_FIELD_GETTER(KTMediaFSType, fsType, e_fsType)
KT_MEDIA_FIELD_GETTER(std::shared_ptr<void>, representedObject, e_object)
#undef KT_MEDIA_FIELD_GETTER

void KTMedia::setRepresentedObject(std::shared_ptr<void> object)
{
    modify([&](KTMediaFields& f) { f.e_object = std::move(object); });
}

// --- derived ----------------------------------------------------------------------------------

std::uint32_t KTMedia::blockSize() const
{
    std::shared_lock guard(lock_);
    // The unit changes with the mount state: 4096-byte file-system blocks on a 512-byte device
    // give 4096 while mounted and 512 otherwise.
    return f_.has(KTMediaFlag::mounted) ? f_.e_fsBlockSize : f_.e_devBlockSize;
}

// A stored count wins. Otherwise whole device blocks are counted and the rest dropped: 1,000,000
// bytes in blocks of 512 give 1953. A device block size of 0 gives 0 instead of a division by
// zero.
std::uint64_t KTMedia::blockCount() const
{
    std::shared_lock guard(lock_);
    if (f_.e_blockCount != 0)
        return f_.e_blockCount;
    return f_.e_devBlockSize == 0 ? 0 : f_.e_size / f_.e_devBlockSize;
}

std::uint64_t KTMedia::availableSize()
{
    // Asked first, before the lock is taken, so that the figures read below are filled in. 1000
    // available blocks of 4096 bytes then give 4,096,000.
    fsInfo();
    std::shared_lock guard(lock_);
    return f_.e_blockAvail * f_.e_fsBlockSize;
}

std::uint32_t KTMedia::fileCount()
{
    fsInfo();
    std::shared_lock guard(lock_);
    return f_.e_fileCount;
}

std::uint32_t KTMedia::dirCount()
{
    fsInfo();
    std::shared_lock guard(lock_);
    return f_.e_dirCount;
}

// Tries the stored name, then the probed one, and only then reads the volume. The decision is made
// under the lock but the read happens after its release; the name is then fetched under a new lock
// and may still be empty.
std::string KTMedia::volumeName() const
{
    bool known = false;
    {
        std::shared_lock guard(lock_);
        if (!f_.e_volName.empty())
            return f_.e_volName;
        if (std::string probed = f_.e_values[kKTMediaProbedNameKey].stringValue(); !probed.empty())
            return probed;
        // Read once: a volume without a name (an unlabelled Linux volume is
        // common) is not read again at every call, only after its mount
        // state changed.
        known = f_.e_fsType < kKTMediaFSTypeUnknown && f_.e_lastFSUpdate == 0;
    }
    if (!known)
        return {};
    // A volume of a known file system whose name was never read: read the
    // file-system information now (it is the media's cache of what the
    // volume says, so a const reader may fill it).
    const_cast<KTMedia*>(this)->fsInfoUsingCache(false);
    std::shared_lock guard(lock_);
    return f_.e_volName;
}

std::optional<std::string> KTMedia::volumeFormatName() const { return KTMediaFileSystemDisplayName(fsType()); }

bool KTMedia::isBlessed() const
{
    std::shared_lock guard(lock_);
    return f_.e_probedAttributes["blessed"].boolValue(false);
}

// Applies to the whole process and to later questions only; UUIDs already stored in a media stay.
// An empty function turns the lookup off.
void KTMedia::setUUIDLookup(UUIDLookup lookup)
{
    std::lock_guard guard(g_uuidLookupMutex);
    uuidLookupSlot() = std::move(lookup);
}

// Prefers the probe's "genuuid" to the UUID, the reverse of the order in keyText.
std::string KTMedia::contentID()
{
    std::string generated;
    read([&](const KTMediaFields& f) { generated = f.e_probedAttributes.string("genuuid").value_or(""); });
    return generated.empty() ? uuidString() : generated;
}

// Asks the installed lookup only while no UUID is stored. An empty answer is not kept, so the next
// call asks again; two threads may both ask at the same time, and each stores its answer.
std::string KTMedia::uuidString()
{
    {
        std::shared_lock guard(lock_);
        if (!f_.e_uuid.empty())
            return f_.e_uuid;
    }
    // Working on a copy keeps a slow lookup from blocking other media, and lets it call
    // setUUIDLookup without waiting for itself.
    UUIDLookup lookup;
    {
        std::lock_guard guard(g_uuidLookupMutex);
        lookup = uuidLookupSlot();
    }
    std::string uuid = lookup ? lookup(bsdName_) : std::string();
    if (!uuid.empty())
        modify([&](KTMediaFields& f) { f.e_uuid = uuid; });
    return uuid;
}

bool KTMedia::isDiskImage() const
{
    const auto bus = transportBus();
    // RAM disks count as disk images too.
    return bus == kKTMediaTransportBusDiskImage || bus == kKTMediaTransportBusRAM;
}

std::string KTMedia::transportName() const { return KTMediaTransportName(transportBus()); }

// Without a volume name, a whole disk shows its registry name and anything else its BSD name, such
// as sda1.
std::string KTMedia::displayName()
{
    if (std::string name = volumeName(); !name.empty())
        return name;
    if (isWholeDisk())
        return ioRegistryName();
    return bsdName_;
}

// Joins the drive's name with this media's own BSD name, so partitions of one drive can be told
// apart.
std::string KTMedia::deviceName() { return progenitor()->ioRegistryName() + " (" + bsdName_ + ")"; }

std::string KTMedia::deviceDisplayName()
{
    if (std::string name = volumeName(); !name.empty())
        return name;
    return deviceName();
}

std::string KTMedia::prettySize() const { return KTNumberByteValue::humanReadableStringFromByteCount(size()).str(); }

// Stands in the volume for its disk only when there is exactly one; with none or several the media
// represents itself, so the result is never null.
std::shared_ptr<KTMedia> KTMedia::volumeProxy()
{
    auto volumes = userAccessibleVolumes();
    if (volumes.size() == 1)
        return volumes.front();
    return shared_from_this();
}

// Picks the smallest media that stands for all user volumes in the group: the only volume, or the
// parent they all share. Volumes sda1 and sda2 give sda; sda1 and sdb1 share no parent, so the
// media itself is returned, as it is when there are no volumes or one has no parent.
std::shared_ptr<KTMedia> KTMedia::storageProxy()
{
    auto volumes = userVolumes(groupedDescendants());
    if (volumes.empty())
        return shared_from_this();
    if (volumes.size() == 1)
        return volumes.front();
    auto common = volumes.front()->parent();
    if (!common)
        return shared_from_this();
    for (const auto& volume : volumes) {
        auto up = volume->parent();
        if (!up || !up->isEqual(*common))
            return shared_from_this();
    }
    return common;
}
