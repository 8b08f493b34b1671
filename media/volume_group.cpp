/*
 * Turns registry data into groups of volumes and lets a list of media show one representative in
 * place of a group's members. A discovered media gives a UUID and a container name; the table
 * finds or makes the group for that pair, and joining it links the media, chooses the
 * representative anew and posts an update. Only the representative is stored: names, mount points,
 * sizes and flags are worked out on each call from a copy of the members. UUID and policy have a
 * lock apart from the one over the members, and the table has its own. Notifications are posted
 * after the member lock or table lock is released.
 */
#include "media/volume_group.h"

#include <algorithm>
#include <functional>
#include <set>

#include "media/media_notifications.h"
#include "media/media_trace.h"

// --- the media's side ----------------------------------------------------------

std::shared_ptr<KTVolumeGroup> KTMedia::getVolumeGroup() const
{
    // The weak link is turned into a strong reference inside the read, so the caller's group stays
    // alive while it is used; null means no group, or one that has since been destroyed.
    std::shared_ptr<KTVolumeGroup> group;
    read([&](const KTMediaFields& f) { group = f.e_volumeGroup.lock(); });
    return group;
}

// Flag and link change in the same modify call, so they are set and cleared together; a null group
// clears both.
void KTMedia::setVolumeGroup(const std::shared_ptr<KTVolumeGroup>& group)
{
    modify([&](KTMediaFields& f) {
        f.set(KTMediaFlag::groupMember, group != nullptr);
        f.e_volumeGroup = group;
    });
}

namespace {

// The media with every member of a group replaced by its representative,
// each group once; media already listed are not listed again.
std::vector<std::shared_ptr<KTMedia>> grouped(const std::vector<std::shared_ptr<KTMedia>>& media)
{
    // With s1 and s2 in one group represented by s2, and s3 ungrouped, the input s1, s2, s3 gives
    // s2, s3: the representative takes the place of the first member met.
    std::vector<std::shared_ptr<KTMedia>> out;
    std::set<const KTVolumeGroup*> groups;
    // Names are checked as well as groups, because a representative may also be in the list in its
    // own right, for instance a container standing in for a group without a representative.
    std::set<std::string> names;
    for (const auto& m : media) {
        KTMediaRef shown = m;
        if (auto group = m->getVolumeGroup()) {
            if (!groups.insert(group.get()).second)
                continue;
            // A group that has nothing to show leaves its first listed member in place.
            if (auto proxy = group->mediaProxy())
                shown = proxy;
        }
        if (names.insert(shown->bsdName()).second)
            out.push_back(std::move(shown));
    }
    return out;
}

}  // namespace

std::vector<std::shared_ptr<KTMedia>> KTMedia::groupedChildren() { return grouped(children()); }
std::vector<std::shared_ptr<KTMedia>> KTMedia::groupedDescendants() { return grouped(descendants()); }
std::vector<std::shared_ptr<KTMedia>> KTMedia::groupedLogicalVolumes() { return grouped(logicalVolumes()); }

// --- policies ---------------------------------------------------------------------

KTMediaRef KTVolumeGroupPolicyBasic::implicitVolumeProxy(const KTMediaList& members, const KTVolumeGroup&) const
{
    return members.empty() ? nullptr : members.front();
}

KTMediaRef KTVolumeGroupPolicyAPFS::implicitVolumeProxy(const KTMediaList& members, const KTVolumeGroup& group) const
{
    KTMediaRef system;
    for (const auto& m : members) {
        const KTMediaAPFSRole roles = m->APFSRoles();
        // Roles are bits, so a member with both Data and System counts as Data. The search ends
        // here, while a System member is only remembered, since a Data member may still follow.
        if (roles & KTMediaAPFSRoleData)
            return m;
        if (roles & KTMediaAPFSRoleSystem)
            system = m;
    }
    KTMediaTrace(6, "no user data vol for AVG{%@}", group.uuid());
    if (system)
        return system;
    return members.empty() ? nullptr : members.front();
}

// --- the general group --------------------------------------------------------------

KTVolumeGroup::KTVolumeGroup(std::string uuid, std::shared_ptr<KTVolumeGroupPolicy> policy)
    : uuid_(std::move(uuid)), policy_(policy ? std::move(policy) : std::make_shared<KTVolumeGroupPolicyBasic>())
{
}

std::shared_ptr<KTVolumeGroup> KTVolumeGroup::initWithUUID(std::string uuid,
                                                           std::shared_ptr<KTVolumeGroupPolicy> policy)
{
    // The constructor is protected, which std::make_shared cannot reach, hence the plain new.
    // Shared ownership is required: joining and posting both call shared_from_this().
    return std::shared_ptr<KTVolumeGroup>(new KTVolumeGroup(std::move(uuid), std::move(policy)));
}

KTVolumeGroup::~KTVolumeGroup()
{
    // No lock is needed, as the last owner is gone. The members' links are weak and expire by
    // themselves.
    if (!v_members.empty())
        KTMediaTrace(6, "BUG? VG{%@} dealloc with member vols", uuid_);
}

std::string KTVolumeGroup::uuid() const
{
    std::lock_guard guard(propertyLock_);
    return uuid_;
}

// Hash, equality and description read the UUID on each call, so they follow a change at once.
void KTVolumeGroup::setUuid(std::string uuid)
{
    std::lock_guard guard(propertyLock_);
    uuid_ = std::move(uuid);
}

std::shared_ptr<KTVolumeGroupPolicy> KTVolumeGroup::policy() const
{
    std::lock_guard guard(propertyLock_);
    // The caller gets a share of the policy, so one being asked outlives a setPolicy() made
    // meanwhile.
    return policy_;
}

// The representative is not chosen again here; a new policy counts from the next join or leave
// that ends with two or more members.
void KTVolumeGroup::setPolicy(std::shared_ptr<KTVolumeGroupPolicy> policy)
{
    std::lock_guard guard(propertyLock_);
    policy_ = std::move(policy);
}

KTMediaList KTVolumeGroup::members() const
{
    // Handing out a copy lets callers walk the list and question each media without holding the
    // group's lock.
    std::shared_lock lock(v_lock);
    return v_members;
}

std::uint64_t KTVolumeGroup::memberCount() const
{
    std::shared_lock lock(v_lock);
    return v_members.size();
}

bool KTVolumeGroup::hasMember(const KTMedia& media) const
{
    std::shared_lock lock(v_lock);
    return std::any_of(v_members.begin(), v_members.end(), [&](const KTMediaRef& m) { return m->isEqual(media); });
}

KTMediaRef KTVolumeGroup::mediaProxy() const
{
    std::shared_lock lock(v_lock);
    return v_proxy.lock();
}

// Call this with the member lock free, since mediaProxy() takes it. That call is virtual: an APFS
// group without a representative posts its container's name.
void KTVolumeGroup::postUpdated()
{
    auto proxy = mediaProxy();
    KTPostMediaNotification(kKTMediaNotificationUpdatedInfo,
                            KTMediaNotificationObject::other(shared_from_this(),
                                                             proxy ? std::optional(proxy->bsdName()) : std::nullopt));
}

void KTVolumeGroup::addMember(const KTMediaRef& media)
{
    if (!media)
        return;
    media->setVolumeGroup(shared_from_this());
    std::unique_lock lock(v_lock);
    // A repeated join ends here with the link renewed, but the list and the representative
    // untouched.
    if (std::any_of(v_members.begin(), v_members.end(), [&](const KTMediaRef& m) { return m->isEqual(*media); }))
        return;
    v_members.push_back(media);
    // Ownership of the lock goes with the call, so it is free again by the time postUpdated() asks
    // for the representative; holding it on would block this thread on itself.
    updateVolumeProxyWithLock_(std::move(lock));
    postUpdated();
}

// A link that is already empty or expired is cleared too, which also takes the member flag off.
// The update is posted even if no entry matched.
void KTVolumeGroup::removeMember(const KTMediaRef& media)
{
    if (!media)
        return;
    // Only this group's link is undone: a media that has moved on to
    // another group keeps its link (and member flag) there.
    if (auto current = media->getVolumeGroup(); !current || current.get() == this)
        media->setVolumeGroup(nullptr);
    std::unique_lock lock(v_lock);
    std::erase_if(v_members, [&](const KTMediaRef& m) { return m->isEqual(*media); });
    updateVolumeProxyWithLock_(std::move(lock));
    postUpdated();
}

void KTVolumeGroup::updateVolumeProxyWithLock_(std::unique_lock<std::shared_timed_mutex> lock)
{
    // With one member there is nothing to choose, so the policy is not asked; with none the
    // representative is reset. Returning destroys the lock object and so releases it.
    if (v_members.size() <= 1) {
        v_proxy = v_members.empty() ? std::weak_ptr<KTMedia>() : std::weak_ptr<KTMedia>(v_members.front());
        return;
    }
    // For example, a System volume A joins first and represents the group alone. When Data volume
    // B joins, this is A, the copy holds A and B, the APFS policy picks B, and B is stored below.
    const KTMediaRef before = v_proxy.lock();
    const KTMediaList copy = v_members;
    lock.unlock();
    // The policy may call back into the group: it is asked unlocked.
    const KTMediaRef chosen = policy()->implicitVolumeProxy(copy, *this);
    if (chosen == before)
        return;
    lock.lock();
    // Another thread may have changed the representative while the lock was free; its result then
    // stands and this choice is dropped.
    if (v_proxy.lock() == before)
        v_proxy = chosen;
}

std::string KTVolumeGroup::description() const { return "VG{" + uuid() + "}"; }

std::size_t KTVolumeGroup::hash() const { return std::hash<std::string>()(uuid()); }

bool KTVolumeGroup::isEqual(const KTVolumeGroup& other) const
{
    // The exact type is compared, so an override may cast the other group to its own class after
    // this has returned true.
    return typeid(other) == typeid(*this) && other.uuid() == uuid();
}

// --- groups bound to a container ------------------------------------------------------

namespace {

// An APFS container, or the device that holds one. An LVM volume group is
// no such container: its logical volumes are volumes each of its own.
bool isGroupContainer(const KTMedia& media)
{
    // Two forms qualify: the container media itself, or a device whose registry fields carry the
    // container's UUID.
    if (media.APFSReferenceContainer())
        return true;
    bool holds = false;
    media.read([&](const KTMediaFields& f) { holds = f.e_media.contains(kKTMediaAPFSContainerUUIDKey); });
    return holds;
}

}  // namespace

KTAPFSVolumeGroup::KTAPFSVolumeGroup(std::string uuid, const KTMediaRef& container)
    : KTVolumeGroup(std::move(uuid), std::make_shared<KTVolumeGroupPolicyAPFS>()), container_(container)
{
}

std::shared_ptr<KTAPFSVolumeGroup> KTAPFSVolumeGroup::initWithUUID(std::string uuid, const KTMediaRef& container)
{
    // The container is checked before anything is made, so a group returned from here had a valid
    // container at its creation. The link is weak and may expire later.
    if (!container || !isGroupContainer(*container)) {
        KTMediaTrace(1, "AVG{%@} add to invalid container: %@", uuid,
                     container ? container->bsdName() : std::string("nil"));
        return nullptr;
    }
    return std::make_shared<KTAPFSVolumeGroup>(std::move(uuid), container);
}

KTMediaRef KTAPFSVolumeGroup::mediaProxy() const
{
    if (auto proxy = KTVolumeGroup::mediaProxy())
        return proxy;
    return container();
}

bool KTAPFSVolumeGroup::isEqual(const KTVolumeGroup& other) const
{
    // The identity test comes first so that a group still equals itself once its container is
    // gone. Two separate groups need live, equal containers as well as the same UUID.
    if (&other == this)
        return true;
    if (!KTVolumeGroup::isEqual(other))
        return false;
    const auto mine = container();
    const auto theirs = static_cast<const KTAPFSVolumeGroup&>(other).container();
    return mine && theirs && mine->isEqual(*theirs);
}

bool KTAPFSVolumeGroup::anyMember(bool (KTMedia::*test)() const) const
{
    // The test runs on a copy, with no group lock held while the media answer. Without members the
    // result is false.
    const auto list = members();
    return std::any_of(list.begin(), list.end(), [&](const KTMediaRef& m) { return ((*m).*test)(); });
}

// One member is enough for each of these: with System mounted and Data not, isMounted() is true.
// Unmounting and private mounting instead ask it of all members.
bool KTAPFSVolumeGroup::canMount() const { return anyMember(&KTMedia::canMount); }
bool KTAPFSVolumeGroup::isMounted() const { return anyMember(&KTMedia::isMounted); }
bool KTAPFSVolumeGroup::isRoot() const { return anyMember(&KTMedia::isRoot); }
bool KTAPFSVolumeGroup::isAppRoot() const { return anyMember(&KTMedia::isAppRoot); }
bool KTAPFSVolumeGroup::isAppRootExclusive() const { return anyMember(&KTMedia::isAppRootExclusive); }
bool KTAPFSVolumeGroup::isHomeFolder() const { return anyMember(&KTMedia::isHomeFolder); }

bool KTAPFSVolumeGroup::canUnmount() const
{
    const auto list = members();
    return std::all_of(list.begin(), list.end(), [](const KTMediaRef& m) { return m->canUnmount(); });
}

bool KTAPFSVolumeGroup::mountedPrivate() const
{
    const auto list = members();
    // The check for an empty list is needed because all_of is true for one, which would make a
    // memberless group private.
    return !list.empty() &&
           std::all_of(list.begin(), list.end(), [](const KTMediaRef& m) { return m->mountedPrivate(); });
}

std::uint64_t KTAPFSVolumeGroup::fileCount() const
{
    std::uint64_t sum = 0;
    for (const auto& m : members())
        m->read([&](const KTMediaFields& f) { sum += f.e_fileCount; });
    return sum;
}

std::uint64_t KTAPFSVolumeGroup::dirCount() const
{
    std::uint64_t sum = 0;
    for (const auto& m : members())
        m->read([&](const KTMediaFields& f) { sum += f.e_dirCount; });
    return sum;
}

KTMediaAPFSRole KTAPFSVolumeGroup::APFSRoles() const
{
    KTMediaAPFSRole roles = 0;
    for (const auto& m : members())
        roles |= m->APFSRoles();
    // The union of the members' role bits: a System and a Data volume together report both.
    return roles;
}

KTMediaSpaceInfo KTAPFSVolumeGroup::space() const
{
    KTMediaSpaceInfo out;
    for (const auto& m : members()) {
        const KTMediaSpaceInfo s = m ? m->space() : KTMediaSpaceInfo{};
        // Volumes of an APFS container share its space, so adding up totals would count it
        // repeatedly. Two members with total 500 and free 200 each, using 15 and 285, give total
        // 500, free 200 and used 300.
        if (!out.total)
            out.total = s.total;
        if (!out.free)
            out.free = s.free;
        if (!out.purgeable)
            out.purgeable = s.purgeable;
        out.used += s.used;
    }
    return out;
}

KTMediaRef KTAPFSVolumeGroup::mountedSystemMember() const
{
    for (const auto& m : members()) {
        const std::uint64_t flags = m->attr_flags();
        // A snapshot is judged by its parent's role alone and never reaches the test below. A
        // System volume with children is passed over, leaving its snapshot to be found.
        if (flags & KTMediaFlagMask(KTMediaFlag::snapshot)) {
            auto parent = m->parent();
            if (parent && (parent->attr_flags() & KTMediaFlagMask(KTMediaFlag::roleSystem)))
                return m;
        } else if ((flags & KTMediaFlagMask(KTMediaFlag::roleSystem)) && m->childCount() == 0) {
            return m;
        }
    }
    return nullptr;
}

std::string KTAPFSVolumeGroup::volumeName() const
{
    // No mount state is read in finding this member, so an empty answer from it falls through to
    // the representative.
    if (auto system = mountedSystemMember()) {
        if (auto name = system->volumeName(); !name.empty())
            return name;
    }
    auto proxy = mediaProxy();
    return proxy ? proxy->volumeName() : std::string();
}

std::string KTAPFSVolumeGroup::mountPoint() const
{
    if (auto system = mountedSystemMember()) {
        if (auto where = system->mountPoint(); !where.empty())
            return where;
    }
    auto proxy = mediaProxy();
    return proxy ? proxy->mountPoint() : std::string();
}

std::optional<std::string> KTAPFSVolumeGroup::mountURL() const { return KTMedia::mountURLForPath(mountPoint()); }

std::optional<std::string> KTAPFSVolumeGroup::dataDirectory() const
{
    auto proxy = mediaProxy();
    // The representative may be a System volume or even the container, so its role is checked
    // before it is asked for a data folder.
    if (!proxy || !(proxy->APFSRoles() & KTMediaAPFSRoleData))
        return std::nullopt;
    return proxy->dataDirectory();
}

// --- the table ------------------------------------------------------------------------

std::shared_ptr<KTAPFSVolumeGroup> KTVolumeGroupTable::APFSVolumeGroupWithUUID(const std::string& uuid,
                                                                               const KTMediaRef& container)
{
    if (!inUse() || !container)
        return nullptr;
    // Groups are filed under the container's BSD name, the same key by which removal finds them.
    const std::string key = container->bsdName();
    {
        std::shared_lock lock(lock_);
        if (auto c = groups_.find(key); c != groups_.end())
            if (auto g = c->second.find(uuid); g != c->second.end())
                return g->second;
    }
    // The group is made with no lock held, so two threads may both get this far for the same UUID.
    auto made = KTAPFSVolumeGroup::initWithUUID(uuid, container);
    if (!made)
        return nullptr;
    {
        std::unique_lock lock(lock_);
        auto& byUUID = groups_[key];
        // The second look settles that race: the later thread returns the group already stored and
        // drops its own, so one group is kept and its appearance is posted once.
        if (auto g = byUUID.find(uuid); g != byUUID.end())
            return g->second;
        byUUID.emplace(uuid, made);
    }
    KTPostMediaNotification(kKTMediaNotificationAppeared, KTMediaNotificationObject::other(made));
    return made;
}

void KTVolumeGroupTable::removeAPFSVolumeGroups(const KTMediaRef& media)
{
    if (!media)
        return;
    // A volume that goes leaves its group at once, so that a group never
    // stands for (or counts the space of) a volume the machine no longer
    // has.
    if (auto group = media->getVolumeGroup())
        group->removeMember(media);

    // The groups are moved out under the lock and handled after it. This map keeps them alive
    // until their notifications have been posted.
    std::map<std::string, std::shared_ptr<KTAPFSVolumeGroup>> removed;
    {
        std::unique_lock lock(lock_);
        if (auto c = groups_.find(media->bsdName()); c != groups_.end()) {
            removed = std::move(c->second);
            groups_.erase(c);
        }
    }
    if (removed.empty())
        return;
    std::string names;
    for (const auto& [uuid, group] : removed)
        names += (names.empty() ? "" : ", ") + group->description();
    KTMediaTrace(6, "Rem APFS container '%@' groups: %@", media->bsdName(), names);
    // While grouping is off the groups are still dropped, but no disappearance is posted.
    if (!inUse())
        return;
    for (const auto& [uuid, group] : removed) {
        if (group->memberCount() != 0)
            KTMediaTrace(6, "Group %@ removed with members still attached", group->description());
        KTPostMediaNotification(kKTMediaNotificationDisappeared, KTMediaNotificationObject::other(group));
    }
}

std::uint64_t KTVolumeGroupTable::volumeGroupCount() const
{
    std::shared_lock lock(lock_);
    // Counted per container: two groups in one and one in another give 3, even if a UUID occurs in
    // both.
    std::uint64_t count = 0;
    for (const auto& [container, byUUID] : groups_)
        count += byUUID.size();
    return count;
}

void KTVolumeGroupTable::discoverVolumeGroup(const KTMediaRef& media)
{
    if (!media)
        return;
    ns::Value value;
    std::string containerName;
    // Both values are taken in one read, so the UUID and container name belong together.
    media->read([&](const KTMediaFields& f) {
        value = f.e_media.get(kKTMediaVolGroupUUIDKey);
        containerName = f.e_media.string(kKTMediaVolGroupContainerKey).value_or("");
    });
    // Only a volume whose registry names a group is grouped.
    const auto text = value.string();
    if (!text || text->empty()) {
        // A missing value is the normal case and stays silent; an empty string or a value of
        // another type is traced.
        if (!value.isNull())
            KTMediaTrace(2, "Unknown APFS VolGroupUUID: %@", value.description());
        return;
    }
    if (*text == kKTMediaNullVolGroupUUID) {
        KTMediaTrace(7, "%@ has the Null group id, ignoring", media->bsdName());
        return;
    }
    // A media already in a group of this UUID is done, with nothing posted. Otherwise it leaves
    // the old group before the new one is sought, so it ends ungrouped if none can be had.
    if (auto old = media->getVolumeGroup()) {
        if (old->uuid() == *text)
            return;
        KTMediaTrace(6, "%@ is stale member of %@, removing", media->bsdName(), old->description());
        old->removeMember(media);
    }
    auto provider = media->provider();
    // An unknown or empty container name gives null here, which the table answers with no group,
    // and the trace below records it.
    const KTMediaRef container = provider && !containerName.empty() ? provider->mediaWithBSDName(containerName) : nullptr;
    if (auto group = APFSVolumeGroupWithUUID(*text, container))
        group->addMember(media);
    else
        KTMediaTrace(2, "Failed to create vol group {%@} with container '%@'", *text,
                     container ? container->bsdName() : containerName);
}
