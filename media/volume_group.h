// Volume groups: volumes that the disk model shows and handles as one, the
// system and data volumes of one APFS container that boot together (the
// registry gives each its group's UUID and the device holding the
// container). An LVM volume group is another thing: its logical volumes are
// listed each on its own, below the disks of their physical volumes.
//
//   auto table = std::make_shared<KTVolumeGroupTable>();
//   table->setInUse(true);
//   table->discoverVolumeGroup(media);         // joins, leaves or changes its group
//   if (auto group = media->getVolumeGroup()) show(group->mediaProxy());
//
// A group holds its members strongly; a member refers to its group weakly
// and carries the group-member flag while it is in one. The table holds
// the groups of each container until the container goes; a volume that
// goes leaves its group at once.
//
// Locking: a group's members and representative are behind the group's
// reader/writer lock; the policy that chooses the representative is asked
// with no lock held. A member's link to its group is set before the group
// lock is taken, never while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "media/media.h"

class KTVolumeGroup;

// Chooses the member that represents a group.
class KTVolumeGroupPolicy {
public:
    virtual ~KTVolumeGroupPolicy() = default;
    virtual KTMediaRef implicitVolumeProxy(const KTMediaList& members, const KTVolumeGroup& group) const = 0;
};

// The first member.
class KTVolumeGroupPolicyBasic final : public KTVolumeGroupPolicy {
public:
    KTMediaRef implicitVolumeProxy(const KTMediaList& members, const KTVolumeGroup& group) const override;
};

// The first member with the Data role; without one (trace record), the
// last member with the System role, else the first member.
class KTVolumeGroupPolicyAPFS final : public KTVolumeGroupPolicy {
public:
    KTMediaRef implicitVolumeProxy(const KTMediaList& members, const KTVolumeGroup& group) const override;
};

class KTVolumeGroup : public std::enable_shared_from_this<KTVolumeGroup> {
public:
    // An empty UUID and the basic policy when none is given.
    static std::shared_ptr<KTVolumeGroup> initWithUUID(std::string uuid = {},
                                                       std::shared_ptr<KTVolumeGroupPolicy> policy = nullptr);
    virtual ~KTVolumeGroup();
    KTVolumeGroup(const KTVolumeGroup&) = delete;
    KTVolumeGroup& operator=(const KTVolumeGroup&) = delete;

    std::string uuid() const;
    void setUuid(std::string uuid);
    std::shared_ptr<KTVolumeGroupPolicy> policy() const;
    void setPolicy(std::shared_ptr<KTVolumeGroupPolicy> policy);

    // A copy of the members in the order they joined.
    KTMediaList members() const;
    std::uint64_t memberCount() const;
    // Whether a media of the same BSD name is a member.
    bool hasMember(const KTMedia& media) const;
    // The member that represents the group; none without members.
    virtual KTMediaRef mediaProxy() const;

    // The media joins (once) / leaves (every equal entry); either way its
    // group link is set first (on leaving, only when the link is to this
    // group) and "KTMediaNotificationUpdatedInfo" is
    // posted for the group afterwards (a join of a member already in it
    // posts nothing).
    virtual void addMember(const KTMediaRef& media);
    void removeMember(const KTMediaRef& media);

    // "VG{<uuid>}"
    std::string description() const;
    std::size_t hash() const;
    // Same kind of group and the same UUID.
    virtual bool isEqual(const KTVolumeGroup& other) const;

    // A group is no member of a group; it stands for its members.
    bool volumeGroupMember() const { return false; }
    bool volumeGroupReference() const { return true; }

protected:
    KTVolumeGroup(std::string uuid, std::shared_ptr<KTVolumeGroupPolicy> policy);
    void postUpdated();

private:
    // Entered with lock held exclusively; releases it.
    void updateVolumeProxyWithLock_(std::unique_lock<std::shared_timed_mutex> lock);

    mutable std::shared_timed_mutex v_lock;
    KTMediaList v_members;
    std::weak_ptr<KTMedia> v_proxy;
    mutable std::mutex propertyLock_;
    std::string uuid_;
    std::shared_ptr<KTVolumeGroupPolicy> policy_;
};

// A group bound to its container. It answers the questions asked of a
// volume by combining its members.
class KTAPFSVolumeGroup final : public KTVolumeGroup {
public:
    // None (trace record) when container is no container: neither an APFS
    // container nor the device that holds one.
    static std::shared_ptr<KTAPFSVolumeGroup> initWithUUID(std::string uuid, const KTMediaRef& container);

    KTMediaRef container() const { return container_.lock(); }
    KTMediaRef parent() const { return container(); }
    KTMediaRef progenitor() const { return container(); }
    // The representative, else the container.
    KTMediaRef mediaProxy() const override;
    bool isEqual(const KTVolumeGroup& other) const override;

    bool canMount() const;
    bool isMounted() const;
    bool containsMountedVolumes() const { return isMounted(); }
    bool isRoot() const;
    bool containsBoot() const { return isRoot(); }
    bool isAppRoot() const;
    bool containsRoot() const { return isRoot() || isAppRoot(); }
    bool isAppRootExclusive() const;
    bool isHomeFolder() const;
    bool containsHomeFolder() const { return isHomeFolder(); }
    // Every member can be unmounted (true without members).
    bool canUnmount() const;
    bool containsUnmountableVolumes() const { return !canUnmount(); }
    // Every member is mounted privately, and there is one at least.
    bool mountedPrivate() const;
    bool userAccessible() const { return !mountedPrivate(); }
    std::uint64_t fileCount() const;
    std::uint64_t dirCount() const;
    KTMediaAPFSRole APFSRoles() const;
    // Total, free and purgeable from the first member with a figure other
    // than 0 for each; used summed over the members.
    KTMediaSpaceInfo space() const;
    // Of the mounted system member when it has one, else of mediaProxy.
    std::string volumeName() const;
    std::string mountPoint() const;
    std::optional<std::string> mountURL() const;
    KTMediaRef dataProxy() const { return mediaProxy(); }
    // The representative's data folder when it holds the user's data.
    std::optional<std::string> dataDirectory() const;
    bool suppressedUI() const { return suppress_.load(); }
    void setSuppressedUI(bool suppressed) { suppress_.store(suppressed); }

    KTAPFSVolumeGroup(std::string uuid, const KTMediaRef& container);  // use initWithUUID

private:
    // The first member that is a snapshot of a System volume, or a System
    // volume without children.
    KTMediaRef mountedSystemMember() const;
    bool anyMember(bool (KTMedia::*test)() const) const;

    std::weak_ptr<KTMedia> container_;
    std::atomic<bool> suppress_{false};
};

// The process's groups, by container and UUID.
class KTVolumeGroupTable {
public:
    // Groups are formed only once in use; until then every volume stays
    // ungrouped and joins at its next discovery.
    void setInUse(bool inUse) { inUse_.store(inUse); }
    bool inUse() const { return inUse_.load(); }

    // The group of the UUID in the container, made (and posted as
    // appeared) when missing; none while not in use or when the container
    // is no container. One UUID in one container never gets two groups.
    std::shared_ptr<KTAPFSVolumeGroup> APFSVolumeGroupWithUUID(const std::string& uuid, const KTMediaRef& container);
    // A media leaves the table: it leaves its group, and the groups of
    // which it is the container are dropped (posted as disappeared).
    void removeAPFSVolumeGroups(const KTMediaRef& media);
    std::uint64_t volumeGroupCount() const;
    // Joins the media to the group its registry properties name (in the
    // container they name, looked up in the media's provider), after it
    // left a group of another UUID.
    void discoverVolumeGroup(const KTMediaRef& media);

private:
    mutable std::shared_timed_mutex lock_;
    std::map<std::string, std::map<std::string, std::shared_ptr<KTAPFSVolumeGroup>>> groups_;
    std::atomic<bool> inUse_{false};
};

// The registry keys that name a volume's group and its container.
inline constexpr char kKTMediaVolGroupUUIDKey[] = "VolGroupUUID";
inline constexpr char kKTMediaVolGroupContainerKey[] = "VolGroupContainer";
inline constexpr char kKTMediaNullVolGroupUUID[] = "00000000-0000-0000-0000-000000000000";
// The registry key of a device that holds an APFS container: the
// container's UUID. Linux shows no device for the container apart from the
// one that holds it.
inline constexpr char kKTMediaAPFSContainerUUIDKey[] = "APFS Container UUID";
