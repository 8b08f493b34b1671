/*
 * Checks how volumes that belong together are gathered into one group and how that group answers
 * for them. The tests build media by hand, join them to a group directly or through the group
 * table's discovery, and compare the representative, the member order and the combined values.
 * Discovery reads the group UUID and the container's device name from a volume's properties, so
 * the container has to be in the same table before a volume is discovered. The last test takes the
 * same path from a container image read through the registry.
 */
#include "media/volume_group.h"

#include "media/tests/media_test_support.h"
#include "platform/iokit/registry.h"
#include "testing/apfs_image.h"
#include "testing/fake_sysfs.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using media_test::link;
using media_test::makeMedia;

// Both flags are written, so a member with two false values has neither role whatever was set
// before.
void roles(KTMediaFields& f, bool system, bool data)
{
    f.set(KTMediaFlag::roleSystem, system);
    f.set(KTMediaFlag::roleData, data);
}

// A device that holds an APFS container: a group's container.
void container(KTMediaFields& f) { f.e_media.set(kKTMediaAPFSContainerUUIDKey, "0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9"); }

// A logical volume that names its group and container.
std::function<void(KTMediaFields&)> volumeOf(const std::string& uuid, const std::string& where)
{
    // The strings are captured by value because the returned function outlives the arguments; a
    // reference to a temporary such as "G1" would dangle by the time the media is filled.
    return [=](KTMediaFields& f) {
        f.e_media.set(kKTMediaVolGroupUUIDKey, uuid);
        // The container is named by its device name, such as "sda2", and discovery has to find
        // that device in the table. A name with no device behind it, such as "nosuch", gives no
        // group.
        f.e_media.set(kKTMediaVolGroupContainerKey, where);
    };
}

// Keeps the order of the list, so the comparisons below also check the order in which members
// joined and in which devices are listed.
std::vector<std::string> media_names(const KTMediaList& list)
{
    std::vector<std::string> out;
    for (const auto& m : list)
        out.push_back(m->bsdName());
    return out;
}

// Runs both policies over the same member lists, so each row shows where role-based choice and
// plain order differ.
TEST(VolumeGroupPolicy, ChoosesTheRepresentative)
{
    auto table = KTMediaTable::create();
    // name: system role, data role
    struct member {
        const char* name;
        bool system, data;
    };
    struct row {
        std::vector<member> members;
        const char* apfs;   // the APFS policy's choice; "" none
        const char* basic;  // the basic policy's
    };
    // The basic policy takes the first member. The APFS policy prefers the first data volume, so
    // v2 wins over v3 in the first row. With no data volume it takes the last system volume, v3 in
    // the second row, and with no roles at all it falls back to the first member, v1.
    const row rows[] = {
        {{{"v1", true, false}, {"v2", false, true}, {"v3", false, true}}, "v2", "v1"},
        {{{"v1", false, false}, {"v2", true, false}, {"v3", true, false}, {"v4", false, false}}, "v3", "v1"},
        {{{"v1", false, false}, {"v2", false, false}}, "v1", "v1"},
        {{}, "", ""},
    };
    for (const auto& r : rows) {
        KTMediaList list;
        std::string shown;
        for (const auto& m : r.members) {
            // No table is needed here, since the policies are handed the list itself and choose by
            // the role flags and the order.
            list.push_back(makeMedia(m.name, nullptr, [&](KTMediaFields& f) { roles(f, m.system, m.data); }));
            shown += std::string(m.name) + " ";
        }
        SCOPED_TRACE(shown);
        // This group stays empty: the choice has to come from the list passed in, not from the
        // group's own members.
        auto group = KTVolumeGroup::initWithUUID("G");
        auto apfs = KTVolumeGroupPolicyAPFS().implicitVolumeProxy(list, *group);
        auto basic = KTVolumeGroupPolicyBasic().implicitVolumeProxy(list, *group);
        EXPECT_EQ(apfs ? apfs->bsdName() : "", r.apfs);
        EXPECT_EQ(basic ? basic->bsdName() : "", r.basic);
    }
}

// Counts its calls and answers the last member.
class CountingPolicy final : public KTVolumeGroupPolicy {
public:
    KTMediaRef implicitVolumeProxy(const KTMediaList& members, const KTVolumeGroup& group) const override
    {
        ++calls;
        // The group may be asked from here: no lock is held.
        EXPECT_EQ(group.memberCount(), members.size());
        // The last member is the opposite of what a group falls back to, so a representative of
        // dm-1 proves that the policy was followed. The list must not be empty here; the group in
        // the test first asks with two members.
        return members.back();
    }
    // Mutable because the policy method is const and still has to count.
    mutable std::atomic<int> calls{0};
};

// Follows the representative through joins and departures: none, one member, two members and back
// again. The media's own link to its group has to change in step with the group's member list.
TEST(VolumeGroup, MembersAndRepresentative)
{
    media_test::PosterHarness harness;
    auto policy = std::make_shared<CountingPolicy>();
    auto group = KTVolumeGroup::initWithUUID("G", policy);
    auto a = makeMedia("dm-0", harness.table);
    auto b = makeMedia("dm-1", harness.table);

    group->addMember(a);
    EXPECT_EQ(policy->calls, 0) << "the first member represents the group without the policy";
    EXPECT_EQ(group->mediaProxy(), a);
    EXPECT_EQ(a->getVolumeGroup(), group);
    EXPECT_TRUE(a->volumeGroupMember());

    group->addMember(b);
    group->addMember(b);  // once only
    // Adding dm-1 asks the policy once. The repeated add finds it already a member, so it neither
    // asks again nor lists it twice.
    EXPECT_EQ(policy->calls, 1);
    EXPECT_EQ(media_names(group->members()), (std::vector<std::string>{"dm-0", "dm-1"}));
    EXPECT_EQ(group->mediaProxy(), b);
    EXPECT_TRUE(group->hasMember(*b));

    // With dm-1 gone, dm-0 is the single member left and represents the group again. The removed
    // media must lose both its link to the group and its member flag.
    group->removeMember(b);
    EXPECT_EQ(group->mediaProxy(), a);
    EXPECT_FALSE(b->getVolumeGroup());
    EXPECT_FALSE(b->volumeGroupMember());
    group->removeMember(a);
    // A plain group has no container to fall back on, so without members it has no representative.
    EXPECT_EQ(group->mediaProxy(), nullptr);
    EXPECT_EQ(group->memberCount(), 0u);
    EXPECT_EQ(group->description(), "VG{G}");
}

// The link from a media to its group is single, so leaving one group must not cut the link to
// another.
TEST(VolumeGroup, AMemberIsInOneGroupAtATime)
{
    media_test::PosterHarness harness;
    auto a = makeMedia("dm-0", harness.table);
    auto first = KTVolumeGroup::initWithUUID("G");
    auto second = KTVolumeGroup::initWithUUID("H");
    first->addMember(a);
    first->removeMember(a);
    second->addMember(a);
    EXPECT_EQ(a->getVolumeGroup(), second);
    EXPECT_EQ(first->memberCount(), 0u);
    first->removeMember(a);  // not a member: its link to the other group stays
    EXPECT_EQ(a->getVolumeGroup(), second);
}

// A system volume, a snapshot of it mounted on "/", and a data volume.
TEST(APFSVolumeGroup, CombinesItsMembers)
{
    media_test::NoHomeOrApplicationVolume noHome;
    auto table = KTMediaTable::create();
    auto pv = makeMedia("sda2", table, container);
    auto system = makeMedia("dm-0", table, [](KTMediaFields& f) {
        roles(f, true, false);
        // With one-byte blocks these numbers leave 1000 - 990 = 10 bytes used. The data volume
        // below leaves 2000 - 1980 = 20, so the two contributions to the sum can be told apart.
        f.e_size = 1000;
        f.e_probedAttributes.set("fsBlockSize", 1);
        f.e_probedAttributes.set("fsFreeBlockCount", 990);
    });
    auto snapshot = makeMedia("dm-1", table, [](KTMediaFields& f) {
        f.set(KTMediaFlag::snapshot, true);
        f.set(KTMediaFlag::mounted, true);
        f.e_where = "/";
        f.e_volName = "Root";
    });
    // The snapshot hangs below the system volume and is the one mounted on "/"; the system volume
    // itself is not marked as mounted.
    link(system, snapshot);
    auto data = makeMedia("dm-2", table, [](KTMediaFields& f) {
        roles(f, false, true);
        f.set(KTMediaFlag::mounted, true);
        f.e_where = "/nonexistent-data-folder";
        f.e_volName = "Data";
        f.e_size = 2000;
        f.e_probedAttributes.set("fsBlockSize", 1);
        f.e_probedAttributes.set("fsFreeBlockCount", 1980);
        f.e_fileCount = 7;
        f.e_dirCount = 2;
    });
    auto group = KTAPFSVolumeGroup::initWithUUID("G", pv);
    ASSERT_TRUE(group);
    for (const auto& m : {system, snapshot, data})
        group->addMember(m);

    // The data volume represents the group although it was added last. The values that follow do
    // not all come from it: the mount point and the name are the snapshot's, while the data
    // directory is the data volume's own mount point.
    EXPECT_EQ(group->mediaProxy(), data);
    EXPECT_EQ(group->container(), pv);
    EXPECT_EQ(group->mountPoint(), "/");
    EXPECT_EQ(group->volumeName(), "Root");
    EXPECT_EQ(group->mountURL(), std::optional<std::string>("/"));
    EXPECT_EQ(group->dataDirectory(), std::optional<std::string>("/nonexistent-data-folder"));
    EXPECT_TRUE(group->isMounted());
    EXPECT_TRUE(group->isRoot());
    EXPECT_FALSE(group->canUnmount()) << "the member on / cannot be unmounted";
    // The data volume is the one member with counts set, so the group's 7 files and 2 folders are
    // its own.
    EXPECT_EQ(group->fileCount(), 7u);
    EXPECT_EQ(group->dirCount(), 2u);
    // The roles are joined bit by bit: one from the system volume, one from the data volume.
    EXPECT_EQ(group->APFSRoles(), KTMediaAPFSRoleSystem | KTMediaAPFSRoleData);
    EXPECT_FALSE(group->mountedPrivate());

    // Total and free from the first member that has them, used summed:
    // the inputs are each member's own reading. The snapshot's reading is
    // of the live "/", which other processes write to, so the group is
    // compared only with a reading that did not change around it.
    const auto expected = [&] {
        KTMediaSpaceInfo want;
        for (const auto& m : {system, snapshot, data}) {
            const KTMediaSpaceInfo own = m->space();
            // A zero counts as no reading, so the first member with a value decides. In the order
            // system, snapshot, data that means a total of 1000 and 990 free from the system
            // volume, while used grows with every member.
            want.total = want.total ? want.total : own.total;
            want.free = want.free ? want.free : own.free;
            want.used += own.used;
        }
        return want;
    };
    // If both volumes used the same amount, a sum that counted one of them twice and left out the
    // other would still match.
    ASSERT_NE(system->space().used, data->space().used);
    bool compared = false;
    // Under a busy machine "/" can change between any two readings for a
    // while: the attempts are spread over about two seconds.
    for (int attempt = 0; attempt < 400 && !compared; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The group's reading is taken between two readings of the members. When those two agree,
        // the group is compared with them; when they differ, the attempt is dropped rather than
        // counted as a failure.
        const KTMediaSpaceInfo before = expected();
        const KTMediaSpaceInfo got = group->space();
        if (before == expected()) {
            EXPECT_EQ(got, before);
            compared = true;
        }
    }
    // Without this check the test would pass even if no attempt had ever reached the comparison.
    EXPECT_TRUE(compared) << "the root file system changed during every reading";

    group->setSuppressedUI(true);
    EXPECT_TRUE(group->suppressedUI());
    for (const auto& m : {system, snapshot, data})
        group->removeMember(m);
    EXPECT_EQ(group->mediaProxy(), pv) << "without members the container stands for the group";
}

// The same UUID on two containers means two different groups, and a plain group is not equal to an
// APFS group of the same UUID. Two separate objects are equal when both the UUID and the container
// match, as with a and c.
TEST(APFSVolumeGroup, IdentityIsUUIDAndContainer)
{
    auto table = KTMediaTable::create();
    auto sda2 = makeMedia("sda2", table, container);
    auto sdb1 = makeMedia("sdb1", table, container);
    auto plain = makeMedia("sdc1", table);
    auto a = KTAPFSVolumeGroup::initWithUUID("G", sda2);
    auto b = KTAPFSVolumeGroup::initWithUUID("G", sdb1);
    auto c = KTAPFSVolumeGroup::initWithUUID("G", sda2);
    EXPECT_FALSE(a->isEqual(*b));
    EXPECT_TRUE(a->isEqual(*c));
    EXPECT_FALSE(a->isEqual(*KTVolumeGroup::initWithUUID("G")));
    EXPECT_FALSE(KTAPFSVolumeGroup::initWithUUID("G", plain)) << "a device without a container holds no group";
    // Being held by another device, here dm-0, is not enough: what qualifies a device is the APFS
    // container, and creation returns null without it.
    auto physicalVolume = makeMedia("sdd1", table, [](KTMediaFields& f) { f.e_media.set("Holders", ns::Array{"dm-0"}); });
    EXPECT_FALSE(KTAPFSVolumeGroup::initWithUUID("G", physicalVolume)) << "an LVM physical volume holds no group";
    EXPECT_FALSE(KTAPFSVolumeGroup::initWithUUID("G", nullptr));
}

// The harness is declared before the two containers because members are initialised in declaration
// order and both are created in the harness's table.
class GroupTable : public ::testing::Test {
protected:
    media_test::PosterHarness harness;
    KTVolumeGroupTable groups;
    KTMediaRef sda2 = makeMedia("sda2", harness.table, container);
    KTMediaRef sdb1 = makeMedia("sdb1", harness.table, container);
};

// Three volumes share the UUID G1 but lie on two containers, so two groups have to come out of it.
TEST_F(GroupTable, DiscoveryJoinsOneGroupPerUUIDAndContainer)
{
    auto root = makeMedia("dm-0", harness.table, volumeOf("G1", "sda2"));
    auto home = makeMedia("dm-1", harness.table, volumeOf("G1", "sda2"));
    auto other = makeMedia("dm-2", harness.table, volumeOf("G1", "sdb1"));
    groups.discoverVolumeGroup(root);
    // The table ignores volumes until it is put in use, and it does not catch up on its own: the
    // same volumes are passed in again below.
    EXPECT_EQ(root->getVolumeGroup(), nullptr) << "no groups before they are in use";
    EXPECT_EQ(groups.volumeGroupCount(), 0u);

    groups.setInUse(true);
    // The root volume is passed twice on purpose: a second discovery must neither add it again nor
    // create another group.
    for (const auto& m : {root, home, other, root})
        groups.discoverVolumeGroup(m);
    ASSERT_TRUE(root->getVolumeGroup());
    EXPECT_EQ(root->getVolumeGroup(), home->getVolumeGroup());
    EXPECT_NE(root->getVolumeGroup(), other->getVolumeGroup());
    EXPECT_EQ(groups.volumeGroupCount(), 2u);
    EXPECT_EQ(media_names(root->getVolumeGroup()->members()), (std::vector<std::string>{"dm-0", "dm-1"}));
    harness.drain();
    int appeared = 0;
    for (const auto& s : harness.seen)
        appeared += s.name == kKTMediaNotificationAppeared;
    // Three volumes joined, but dm-1 entered a group that existed already, so it causes no
    // appearance of its own.
    EXPECT_EQ(appeared, 2) << "one appearance per group";

    // The group changes: the volume leaves the old group for the new one.
    home->modify(volumeOf("G2", "sda2"));
    // Discovery compares the volume's present properties with the group it is in. Afterwards there
    // are three groups: G1 on sda2 with dm-0, G1 on sdb1 with dm-2, and G2 on sda2 with dm-1.
    groups.discoverVolumeGroup(home);
    EXPECT_EQ(media_names(root->getVolumeGroup()->members()), (std::vector<std::string>{"dm-0"}));
    EXPECT_EQ(home->getVolumeGroup()->uuid(), "G2");
    EXPECT_EQ(groups.volumeGroupCount(), 3u);
}

// Each row fails at a different point: no UUID at all, the null UUID, an empty one, a number where
// a string belongs, a container that is not in the table, and a device that is no container. None
// of them may leave a group behind.
TEST_F(GroupTable, VolumesThatNameNoUsableGroupStayOutside)
{
    groups.setInUse(true);
    struct row {
        const char* name;
        std::function<void(KTMediaFields&)> fill;
    };
    const row rows[] = {
        {"dm-0", {}},
        {"dm-1", volumeOf(kKTMediaNullVolGroupUUID, "sda2")},
        {"dm-2", volumeOf("", "sda2")},
        {"dm-3", [](KTMediaFields& f) { f.e_media.set(kKTMediaVolGroupUUIDKey, 42); }},
        {"dm-4", volumeOf("G", "nosuch")},
        {"dm-5", volumeOf("G", "dm-0")},  // dm-0 holds no container
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto m = makeMedia(r.name, harness.table, r.fill);
        groups.discoverVolumeGroup(m);
        EXPECT_EQ(m->getVolumeGroup(), nullptr);
        EXPECT_FALSE(m->volumeGroupMember());
    }
    EXPECT_EQ(groups.volumeGroupCount(), 0u);
}

// The same call serves both departures. Given a member, it takes that volume out of its group;
// given a container, it removes the groups that lie on it.
TEST_F(GroupTable, AVolumeThatGoesLeavesItsGroupAndTheContainerTakesItsGroups)
{
    groups.setInUse(true);
    auto root = makeMedia("dm-0", harness.table, volumeOf("G1", "sda2"));
    auto home = makeMedia("dm-1", harness.table, volumeOf("G1", "sda2"));
    groups.discoverVolumeGroup(root);
    groups.discoverVolumeGroup(home);
    auto group = root->getVolumeGroup();
    ASSERT_EQ(group->mediaProxy(), root);

    // The representative goes: the group is shown by what is left.
    harness.table->remove(root->bsdName());
    groups.removeAPFSVolumeGroups(root);
    // The group outlives its first representative: dm-1 is still a member and takes over, while
    // the departed volume no longer links to the group.
    EXPECT_EQ(media_names(group->members()), (std::vector<std::string>{"dm-1"}));
    EXPECT_EQ(group->mediaProxy(), home);
    EXPECT_EQ(root->getVolumeGroup(), nullptr);

    harness.drain();
    // Notifications still queued are delivered and dropped first, so that what is seen afterwards
    // comes from the container's removal alone.
    harness.seen.clear();
    groups.removeAPFSVolumeGroups(sda2);
    EXPECT_EQ(groups.volumeGroupCount(), 0u);
    harness.drain();
    ASSERT_EQ(harness.seen.size(), 1u);
    EXPECT_EQ(harness.seen[0].name, kKTMediaNotificationDisappeared);
    EXPECT_EQ(harness.seen[0].object, "");
}

// The grouped lists put the representative in place of all members of its group, and the plain
// list of logical volumes stays as it is. Neither volume has a role, so the first member, dm-0,
// represents them.
TEST(GroupedLists, MembersOfAGroupAreListedOnceAsItsRepresentative)
{
    auto table = KTMediaTable::create();
    auto disk = makeMedia("sda", table);
    auto pv = makeMedia("sda2", table, container);
    auto efi = makeMedia("sda1", table);
    link(disk, efi);
    link(disk, pv);
    // Two logical volumes over the physical volume; the first is also
    // shown as its child.
    auto logical = [](KTMediaFields& f) { f.set(KTMediaFlag::apfsVolume, true); };
    auto root = makeMedia("dm-0", table, logical);
    auto home = makeMedia("dm-1", table, logical);
    root->setPhysicalBackingStore({pv});
    home->setPhysicalBackingStore({pv});
    // dm-0 is now reachable twice, as a child and as a logical volume, and must still be listed
    // once.
    link(pv, root);
    auto group = KTAPFSVolumeGroup::initWithUUID("G", pv);
    group->addMember(root);
    group->addMember(home);

    ASSERT_EQ(media_names(pv->logicalVolumes()), (std::vector<std::string>{"dm-0", "dm-1"}));
    // dm-1 is left out because dm-0 already stands for the group.
    EXPECT_EQ(media_names(pv->groupedLogicalVolumes()), (std::vector<std::string>{"dm-0"}));
    EXPECT_EQ(media_names(pv->groupedChildren()), (std::vector<std::string>{"dm-0"}));
    EXPECT_EQ(media_names(pv->groupedDescendants()), (std::vector<std::string>{"dm-0"}));
    // The disk's list goes through its partitions in the order they were linked and then into
    // sda2, where the group shows up as the single entry dm-0.
    EXPECT_EQ(media_names(disk->groupedDescendants()), (std::vector<std::string>{"sda1", "sda2", "dm-0"}));
    EXPECT_EQ(media_names(efi->groupedChildren()), std::vector<std::string>{});
    group->removeMember(root);
    group->removeMember(home);
    // Once the group is empty both volumes stand for themselves. dm-1 appears among the
    // descendants although it was never linked as a child, because logical volumes count as well.
    EXPECT_EQ(media_names(pv->groupedLogicalVolumes()), (std::vector<std::string>{"dm-0", "dm-1"}));
    EXPECT_EQ(media_names(pv->groupedDescendants()), (std::vector<std::string>{"dm-0", "dm-1"}));
}

}  // namespace

// The volumes of an APFS container image, as the registry reads them, join
// one group: a system volume and a data volume that share a group UUID.
TEST(APFSVolumeGroupFromContainer, SystemAndDataVolumesFormOneGroup)
{
    velmora_test::ScratchDir dir("apfs-group");
    const std::string dev = dir.file("dev");
    std::filesystem::create_directories(dev);
    const velmora_test::apfs_image::uuid group = {0x6A, 0x0B, 0x1C, 0x2D, 0x3E, 0x4F, 0x40, 0x51,
                                                  0x82, 0x93, 0xA4, 0xB5, 0xC6, 0xD7, 0xE8, 0xF9};
    std::string why;
    ASSERT_TRUE(velmora_test::apfs_image::make_system_and_data(dev + "/loop4", "Macintosh HD", group, why)) << why;
    velmora_test::fake_sysfs sys(dir / "sys");
    sys.disk("loop4", "7:4", 2097152).block_file("loop/backing_file", "/srv/mac.img");
    sys.tags("loop4", {{"TYPE", "apfs"}, {"UUID", "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9"}});
    // The registry gets the fake sysfs tree, its probe and the scratch device folder, so the
    // result does not depend on the disks of the machine running the test.
    const iokit::registry registry(sys.root(), sys.probe(), dev);

    media_test::PosterHarness harness;
    auto store = makeMedia("loop4", harness.table);
    // The container's properties have to be in place before discovery, because a device without a
    // container UUID holds no group.
    store->updateProperties(*registry.media_properties("loop4"));
    std::error_code ec;
    KTMediaList volumes;
    for (const auto& entry : registry.apfs_volumes("loop4", ec)) {
        auto volume = makeMedia(entry.disk, harness.table);
        volume->updateProperties(entry.properties);
        volumes.push_back(volume);
    }
    ASSERT_FALSE(ec) << ec.message();
    // Stops the test here unless there are exactly two volumes, since the lines below index both.
    ASSERT_EQ(volumes.size(), 2u);

    KTVolumeGroupTable groups;
    groups.setInUse(true);
    for (const auto& volume : volumes)
        groups.discoverVolumeGroup(volume);
    EXPECT_EQ(groups.volumeGroupCount(), 1u);
    auto vg = volumes[0]->getVolumeGroup();
    ASSERT_TRUE(vg);
    EXPECT_EQ(volumes[1]->getVolumeGroup(), vg);
    EXPECT_EQ(vg->uuid(), "6A0B1C2D-3E4F-4051-8293-A4B5C6D7E8F9");
    EXPECT_EQ(media_names(vg->members()), (std::vector<std::string>{"loop4v1", "loop4v2"}));
    EXPECT_EQ(volumes[0]->APFSRoles(), KTMediaAPFSRoleSystem);
    EXPECT_EQ(volumes[1]->APFSRoles(), KTMediaAPFSRoleData);
    EXPECT_TRUE(volumes[0]->APFS());
    // The data volume stands for the group, which answers for both roles.
    EXPECT_EQ(vg->mediaProxy(), volumes[1]);
    // Discovery hands out the general group type; the container and the combined roles are asked
    // of the APFS type, so the cast also checks which kind was created.
    auto apfs = std::dynamic_pointer_cast<KTAPFSVolumeGroup>(vg);
    ASSERT_TRUE(apfs);
    EXPECT_EQ(apfs->APFSRoles(), KTMediaAPFSRoleSystem | KTMediaAPFSRoleData);
    EXPECT_EQ(apfs->container(), store);
}
