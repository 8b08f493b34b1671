// The drive list's order: the disk of the running system first, then by
// transport location, then by name; a strict weak ordering, so that every
// permutation of a machine's disks sorts to the same list.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <random>

#include "media/media.h"
#include "media/tests/fake_machine.h"
#include "media/tests/media_test_support.h"

namespace display_order_tests {

std::vector<std::string> orderedNames(const KTMediaList& list)
{
    std::vector<std::string> out;
    for (const auto& m : list)
        out.push_back(m->bsdName());
    return out;
}

// A whole disk with the given transport location and, for each entry of
// mounts, an ext4 partition mounted there ("" not mounted).
KTMediaRef madeDisk(const std::string& name, std::uint32_t location, const std::vector<std::string>& mounts = {})
{
    auto d = media_test::makeMedia(name, nullptr, [](KTMediaFields& f) { f.set(KTMediaFlag::wholeDisk, true); });
    d->setIOTransport(location);
    int n = 0;
    for (const auto& where : mounts) {
        auto part = media_test::makeMedia(name + std::to_string(++n), nullptr, [&](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeExt4;
            f.e_where = where;
            f.set(KTMediaFlag::mounted, !where.empty());
        });
        part->setIOTransport(location);
        media_test::link(d, part);
    }
    return d;
}

// The rules, each case a pair that must come out in this order whichever
// is given first.
TEST(VLMediaDisplayOrder, FollowsTheRulesForEachPairWhicheverComesFirst)
{
    media_test::NoHomeOrApplicationVolume noHome;
    struct Case {
        const char* why;
        KTMediaRef first;
        KTMediaRef second;
    };
    const Case cases[] = {
        {"the disk holding / before any other, whatever its transport and name", madeDisk("sdz", 4, {"/"}),
         madeDisk("sda", 1, {"/mnt/a"})},
        {"of two holding /, the one whose only volume is / before one with / among others",
         madeDisk("sdy", 2, {"/"}), madeDisk("sdb", 1, {"/", "/data"})},
        {"by transport location when neither holds the system", madeDisk("sdx", 1), madeDisk("sdc", 2)},
        {"internal before virtual", madeDisk("nvme0n1", 1), madeDisk("loop0", 4)},
        {"by name on one transport, digits by value", madeDisk("loop2", 4), madeDisk("loop10", 4)},
        {"by name on one transport", madeDisk("nvme0n1", 1), madeDisk("sda", 1)},
        {"a longer name after its prefix", madeDisk("sda", 1), madeDisk("sdaa", 1)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(VLMediaDisplayOrder::compare(*c.first, *c.second), -1) << c.why;
        EXPECT_EQ(VLMediaDisplayOrder::compare(*c.second, *c.first), 1) << c.why;
        EXPECT_TRUE(VLMediaDisplayOrder{}(c.first, c.second)) << c.why;
        EXPECT_FALSE(VLMediaDisplayOrder{}(c.second, c.first)) << c.why;
    }
}

// A disk holds the running system when the application's volume is on
// it, too; of two such disks neither holding /, transport and name decide
// (an order that answered "the second first" would depend on the order the
// two were given in).
TEST(VLMediaDisplayOrder, TheApplicationsVolumeCountsAsTheSystemAndTwoSuchDisksFollowTransportAndName)
{
    velmora_test::ScratchDir dir("display-order");
    struct stat st {};
    ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
    KTMedia::setHomeFolderDevice(std::uint64_t(0xfffffff0));
    KTMedia::setApplicationVolumeDevice(std::uint64_t(st.st_dev));
    auto app = madeDisk("sdq", 2, {dir.path()});
    auto app2 = madeDisk("sdb", 2, {dir.path()});
    auto root = madeDisk("sdr", 2, {"/"});
    auto internal = madeDisk("sda", 1);
    EXPECT_TRUE(app->containsRoot());
    for (const auto& [a, b] : std::vector<std::pair<KTMediaRef, KTMediaRef>>{
             {root, app}, {app, internal}, {app2, app}, {root, app2}}) {
        EXPECT_EQ(VLMediaDisplayOrder::compare(*a, *b), -1) << a->bsdName() << " " << b->bsdName();
        EXPECT_EQ(VLMediaDisplayOrder::compare(*b, *a), 1) << a->bsdName() << " " << b->bsdName();
    }
    EXPECT_EQ(VLMediaDisplayOrder::compare(*app, *app), 0);
    KTMedia::setHomeFolderDevice(std::nullopt);
    KTMedia::setApplicationVolumeDevice(std::nullopt);
}

// A machine of drives of each kind, its root volume on the virtio disk:
// every shuffle of its disks sorts to one list, the same with sort() and
// with std::sort over the comparator, and equal disks compare equal.
TEST(VLMediaDisplayOrder, EveryPermutationOfAFakeMachinesDisksSortsToOneOrder)
{
    media_test::NoHomeOrApplicationVolume noHome;
    media_test::FakeMachine machine("display-order");
    machine.loopDisk("loop10", "7:10");
    machine.usbDisk("sdb", "8:16", {{"sdb1", "8:17"}});
    machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}, {"sda2", "8:2"}});
    machine.loopDisk("loop2", "7:2");
    machine.nvmeDisk("nvme0n1", "259:0", {{"nvme0n1p1", "259:1"}});
    machine.virtioDisk("vda", "254:0", {{"vda1", "254:1"}});
    machine.sataDisk("sdaa", "65:160");
    machine.mount("vda1", "254:1", "/");
    ASSERT_TRUE(machine.start());
    ASSERT_TRUE(media_test::FakeMachine::waitFor([&] { return machine.media("vda1")->isRoot(); }));

    KTMediaList disks = machine.wholeDisks();
    ASSERT_EQ(disks.size(), 7u);
    const std::vector<std::string> expected{"vda", "nvme0n1", "sda", "sdaa", "sdb", "loop2", "loop10"};
    std::mt19937 random(57);
    for (int round = 0; round < 50; ++round) {
        std::shuffle(disks.begin(), disks.end(), random);
        KTMediaList sorted = disks;
        VLMediaDisplayOrder::sort(sorted);
        ASSERT_EQ(orderedNames(sorted), expected) << "round " << round;
        KTMediaList bySort = disks;
        std::sort(bySort.begin(), bySort.end(), VLMediaDisplayOrder{});
        ASSERT_EQ(orderedNames(bySort), expected) << "round " << round;
    }
    for (const auto& d : disks) {
        EXPECT_EQ(VLMediaDisplayOrder::compare(*d, *d), 0);
        EXPECT_FALSE(VLMediaDisplayOrder{}(d, d));
    }
    // The transports the registry gave, as the expectation assumes them.
    EXPECT_EQ(machine.media("sdb")->transportType(), 2u);
    EXPECT_EQ(machine.media("loop2")->transportType(), 4u);
    EXPECT_EQ(machine.media("nvme0n1")->transportType(), 1u);
}

}  // namespace display_order_tests
