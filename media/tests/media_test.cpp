/*
 * Checks a single media and its relations: equality and order by kernel name, the persistent
 * identifier, the tree of parents, children and backing stores, the accessors, the icon and the
 * proxy. Parent links and physical backing stores are two separate relations, and several tests
 * turn on which of them a method follows. Tests of notifications use a harness whose queue must be
 * drained before anything is seen. One test runs readers and writers on several threads at once.
 * Names, sizes and flags are set through KTMediaFields so that each expectation can be worked out
 * by hand.
 */
#include "media/media.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>

#include "base/tests/command_output.h"
#include "base/tests/trace_capture.h"
#include "media/tests/media_test_support.h"
#include "testing/scratch_dir.h"

namespace {

using media_test::link;
using media_test::makeMedia;

// --- identity and order --------------------------------------------------------

TEST(MediaIdentity, EqualityAndHashFollowTheBSDName)
{
    // With no table, two media can carry the same name; a table would refuse the second.
    auto a = makeMedia("sda1", nullptr);
    auto b = makeMedia("sda1", nullptr);
    auto c = makeMedia("sda2", nullptr);
    EXPECT_TRUE(a->isEqual(*b));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqual(*c));
    EXPECT_EQ(a->compare(*a), 0);
    EXPECT_EQ(a->compare(*b), 0);
    // rfind with position 0 finds the text only at the very start, so this is a prefix test. What
    // follows 0x is an address and cannot be predicted.
    EXPECT_EQ(a->description().rfind("<sda1, 0x", 0), 0u) << a->description();
}

TEST(MediaOrder, SortsKernelNamesWithNumbersByValue)
{
    // Runs of digits compare by value, so loop3 precedes loop10, where plain text order would
    // reverse them. SDA1, sda01 and sda1 are equal by that rule when case is ignored, and still
    // need a fixed order among themselves; the one expected agrees with their byte order.
    const std::vector<std::string> expected = {
        "dm-0",      "loop3",      "loop10",     "mmcblk0p1", "nvme0n1", "nvme0n1p1", "nvme0n1p2",
        "nvme0n1p10", "nvme1n1",   "sda",        "SDA1",      "sda01",   "sda1",      "sda2",
        "sda10",     "sdb",
    };
    std::vector<std::shared_ptr<KTMedia>> media;
    for (const auto& name : expected)
        media.push_back(makeMedia(name, nullptr));
    // The fixed seed gives the same shuffles on each run, so a failure can be repeated. The five
    // rounds go on from one generator and so sort from different starting orders.
    std::mt19937 shuffle(7);
    for (int round = 0; round < 5; ++round) {
        std::shuffle(media.begin(), media.end(), shuffle);
        std::sort(media.begin(), media.end(), KTMediaDisplayOrder{});
        std::vector<std::string> got;
        for (const auto& m : media)
            got.push_back(m->bsdName());
        EXPECT_EQ(got, expected);
    }
}

TEST(MediaOrder, IsAStrictWeakOrderingConsistentWithEquality)
{
    // Names that a numeric comparison alone ties (leading zeros, case) must
    // still order, or two different media would count as one in a sorted
    // set and std::sort would get an ordering it cannot rely on.
    const char* names[] = {"sda", "sda1", "sda01", "sda001", "SDA1", "sdA1", "sda10", "sda9",
                           "nvme0n1p2", "nvme00n1p2", "loop3", "loop03", "disk2", "disk10", "", "9", "09"};
    std::vector<std::shared_ptr<KTMedia>> media;
    for (const char* n : names)
        media.push_back(makeMedia(n, nullptr));
    KTMediaDisplayOrder less;
    // Sorted containers treat two items as the same when neither is less than the other. The loops
    // below check that this happens exactly when isEqual() says so.
    auto equivalent = [&](const auto& x, const auto& y) { return !less(x, y) && !less(y, x); };
    // The 17 names give 4913 ordered triples, few enough to try them all instead of sampling.
    for (const auto& a : media) {
        EXPECT_FALSE(less(a, a)) << a->bsdName();
        for (const auto& b : media) {
            if (less(a, b)) {
                EXPECT_FALSE(less(b, a)) << a->bsdName() << " " << b->bsdName();
            }
            EXPECT_EQ(equivalent(a, b), a->isEqual(*b)) << a->bsdName() << " " << b->bsdName();
            // Swapping the arguments must flip the result exactly, so a positive answer one way
            // cannot be paired with zero the other way.
            EXPECT_EQ(a->compare(*b), -b->compare(*a)) << a->bsdName() << " " << b->bsdName();
            for (const auto& c : media) {
                // Transitivity is the rule that breaks most easily when number, case and leading
                // zeros are compared in separate steps, which is why all three kinds of names are
                // mixed in the list.
                if (less(a, b) && less(b, c)) {
                    EXPECT_TRUE(less(a, c)) << a->bsdName() << " " << b->bsdName() << " " << c->bsdName();
                }
                if (equivalent(a, b) && equivalent(b, c)) {
                    EXPECT_TRUE(equivalent(a, c));
                }
            }
        }
    }
}

// Two media of equal size compare as 0 although their names differ, so a zero from these
// comparators does not mean the same media. Code that needs a total order has to settle the tie
// itself.
TEST(MediaOrder, SizeComparators)
{
    auto small = makeMedia("sdb", nullptr, [](KTMediaFields& f) { f.e_size = 100; });
    auto big = makeMedia("sda", nullptr, [](KTMediaFields& f) { f.e_size = 200; });
    auto same = makeMedia("sdc", nullptr, [](KTMediaFields& f) { f.e_size = 200; });
    EXPECT_EQ(KTMediaSizeDescendingComparator(*big, *small), -1);
    EXPECT_EQ(KTMediaSizeDescendingComparator(*small, *big), 1);
    EXPECT_EQ(KTMediaSizeDescendingComparator(*big, *same), 0);
    EXPECT_EQ(KTMediaSizeAscendingComparator(*small, *big), -1);
    EXPECT_EQ(KTMediaSizeAscendingComparator(*big, *small), 1);
    EXPECT_EQ(KTMediaSizeAscendingComparator(*big, *same), 0);
}

// --- persistent identifier ---------------------------------------------------------

// The bytes the identifier digests, written here independently of the code
// under test: the size as 8 little-endian bytes, then texts as they are.
std::string le64(std::uint64_t v)
{
    std::string out;
    // The lowest byte goes first whatever the byte order of the machine. For 1000, which is 0x3e8,
    // the text starts with the bytes e8 and 03, followed by six zero bytes.
    for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return out;
}

// The bytes go through a file because they contain zeros, which a command line cannot carry.
// sha1sum prints 40 hex digits before the file name, and those are returned. On failure the result
// is a message that cannot equal a digest, so the comparison fails and shows the reason.
std::string sha1sumOf(const std::string& bytes)
{
    velmora_test::ScratchDir dir("media-pid");
    const std::string file = dir.write("facts", bytes);
    int status = 0;
    const std::string out = kt_test::command_output("sha1sum " + kt_test::shell_quote(file), &status);
    if (status != 0 || out.size() < 40)
        return "sha1sum failed: " + out;
    return out.substr(0, 40);
}

TEST(PersistentID, MatchesSha1sumOfTheFacts)
{
    auto table = KTMediaTable::create();
    const std::uint64_t diskSize = 500107862016ull, partSize = 209715200ull, volSize = 499898105856ull;
    // The drive's size, registry name and serial text are used again for the identifiers of both
    // partitions.
    auto disk = makeMedia("sda", table, [&](KTMediaFields& f) {
        f.e_size = diskSize;
        f.e_ioregName = "Samsung SSD 870";
        f.e_values.set(kKTMediaSerialNumberKey, "ATASamsung SSD 870S6PXNM0T");
    });
    // This partition has just its own UUID, while the next has one generated by the probe; the two
    // together cover both sources of the content part.
    auto efi = makeMedia("sda1", table, [&](KTMediaFields& f) {
        f.e_size = partSize;
        f.e_uuid = "67E3-17ED";
    });
    auto data = makeMedia("sda2", table, [&](KTMediaFields& f) {
        f.e_size = volSize;
        f.e_probedAttributes.set("genuuid", "A4C2E5F1-0000-4000-8000-00000000C0DE");
        // A partition's own serial text is not its key: only a drive's is.
        f.e_values.set(kKTMediaSerialNumberKey, "ignored");
    });
    // With no serial, no UUID and no parent, nothing but size and name is left to digest; the
    // missing parts add no bytes.
    auto bare = makeMedia("sdb", table, [](KTMediaFields& f) {
        f.e_size = 16000000000ull;
        f.e_ioregName = "Generic Flash Disk";
    });
    // The links have to exist before an identifier is computed, since a partition reaches its
    // drive through its parent.
    link(disk, efi);
    link(disk, data);

    // A partition's facts run in this order: its own size, the drive's name, its own content
    // identifier, the drive's size, the drive's serial text. The drive itself has its size just
    // once, in front. The order matters, as the same parts in another order would give a different
    // digest.
    struct Case {
        std::shared_ptr<KTMedia> media;
        std::string facts;
    } cases[] = {
        {disk, le64(diskSize) + "Samsung SSD 870" + "ATASamsung SSD 870S6PXNM0T"},
        {efi, le64(partSize) + "Samsung SSD 870" + "67E3-17ED" + le64(diskSize) + "ATASamsung SSD 870S6PXNM0T"},
        {data, le64(volSize) + "Samsung SSD 870" + "A4C2E5F1-0000-4000-8000-00000000C0DE" + le64(diskSize) +
                   "ATASamsung SSD 870S6PXNM0T"},
        {bare, le64(16000000000ull) + "Generic Flash Disk"},
    };
    for (const Case& c : cases) {
        // Generating also stores the result under the persistent identifier key, and
        // persistentID() answers with the same text.
        const std::string id = c.media->generatePersistentID();
        EXPECT_EQ(id, sha1sumOf(c.facts)) << c.media->bsdName();
        EXPECT_EQ(c.media->valueForKey(kKTMediaPersistentIDKey).stringValue(), id);
        EXPECT_EQ(c.media->persistentID(), id);
    }
}

TEST(PersistentID, FollowsSizeAndDriveNameAndIsFoundOnlyOnceComputed)
{
    auto table = KTMediaTable::create();
    auto disk = makeMedia("sdc", table, [](KTMediaFields& f) {
        f.e_size = 1000;
        f.e_ioregName = "Drive";
    });
    auto part = makeMedia("sdc1", table, [](KTMediaFields& f) {
        f.e_size = 500;
        f.e_uuid = "1234";
    });
    link(disk, part);

    // The identifier is computed while the argument is evaluated, so it is already stored on the
    // media when the search begins.
    EXPECT_EQ(KTMedia::mediaWithPersistentID(*table, part->generatePersistentID().substr(0)), part);
    EXPECT_EQ(KTMedia::mediaWithPersistentID(*table, "0000000000000000000000000000000000000000"), nullptr);

    const std::string first = part->generatePersistentID();
    // Generating again must work from the present facts and not return the stored text: the new
    // size has to change it, and so does the new drive name, although that change is made on the
    // disk and not on the partition.
    part->modify([](KTMediaFields& f) { f.e_size = 501; });
    const std::string resized = part->generatePersistentID();
    disk->modify([](KTMediaFields& f) { f.e_ioregName = "Drive 2"; });
    const std::string renamed = part->generatePersistentID();
    EXPECT_NE(first, resized);
    EXPECT_NE(resized, renamed);
    EXPECT_NE(first, renamed);

    // The disk never computed its identifier: it is not found by one.
    const std::string diskID = sha1sumOf(le64(1000) + "Drive 2");
    EXPECT_EQ(KTMedia::mediaWithPersistentID(*table, diskID), nullptr);
    // Asking for the identifier computes and stores it if there is none yet. That is why the same
    // search that gave null one line earlier succeeds on the next.
    EXPECT_EQ(disk->persistentID(), diskID);
    EXPECT_EQ(KTMedia::mediaWithPersistentID(*table, diskID), disk);
}

// --- tree -----------------------------------------------------------------------------

TEST(MediaTree, AddAndRemoveChildrenPostChildChangeOnTheMainLoop)
{
    media_test::PosterHarness h;
    kt_test::trace_capture capture;
    auto disk = makeMedia("sdd", h.table);
    auto one = makeMedia("sdd1", h.table);
    auto two = makeMedia("sdd2", h.table);
    // addChild changes the tree at once but only queues the notification; the check that nothing
    // was seen yet depends on no drain coming before it.
    disk->addChild(one);
    disk->addChild(two);
    EXPECT_TRUE(h.seen.empty()) << "posted before the main loop ran";
    h.drain();
    ASSERT_EQ(h.seen.size(), 2u);
    EXPECT_EQ(h.seen[0].name, kKTMediaNotificationChildChange);
    EXPECT_EQ(h.seen[0].object, "sdd");
    EXPECT_EQ(h.seen[0].userInfo, (ns::Dict{{"add", "sdd1"}}));
    EXPECT_EQ(h.seen[1].userInfo, (ns::Dict{{"add", "sdd2"}}));

    // A new object equal to a child takes its place, silently.
    auto oneAgain = makeMedia("sdd1", nullptr);
    disk->addChild(oneAgain);
    h.drain();
    EXPECT_EQ(h.seen.size(), 2u);
    const auto kids = disk->children();
    ASSERT_EQ(kids.size(), 2u);
    // The comparison is by pointer, as the two objects are equal by name. The replacement also
    // keeps the first position and does not move to the end.
    EXPECT_EQ(kids[0], oneAgain);
    EXPECT_EQ(kids[1], two);

    disk->remChild(two);
    auto stranger = makeMedia("sde1", nullptr);
    // Removing a media that is not a child changes nothing and posts nothing. It leaves a trace
    // line, which the end of the test looks for together with the one from the repeated add.
    disk->remChild(stranger);
    h.drain();
    ASSERT_EQ(h.seen.size(), 3u);
    EXPECT_EQ(h.seen[2].userInfo, (ns::Dict{{"remove", "sdd2"}}));
    EXPECT_EQ(disk->childCount(), 1u);

    std::vector<std::string> formats;
    // Adding and removing may trace other things, so the records are narrowed to level 6 and the
    // "Oops!" prefix. The texts hold the values for the placeholders, parent first and then child.
    for (const auto& r : capture.records(101))
        if (r.level == 6 && r.format.rfind("Oops!", 0) == 0)
            formats.push_back(r.format + " " + r.texts.at(0) + " " + r.texts.at(1));
    EXPECT_EQ(formats, (std::vector<std::string>{"Oops! Parent '%@' already contains child '%@'. sdd sdd1",
                                                 "Oops! Parent '%@' does not contain child '%@'. sdd sde1"}));
}

TEST(MediaTree, DescendantsAreChildrenThenTheVolumesOnThem)
{
    auto table = KTMediaTable::create();
    auto disk = makeMedia("nvme0n1", table);
    auto efi = makeMedia("nvme0n1p1", table);
    auto store = makeMedia("nvme0n1p2", table);
    auto container = makeMedia("nvme0n1p2c", table, [](KTMediaFields& f) {
        f.set(KTMediaFlag::apfsContainer, true);
    });
    auto volumeFlags = [](KTMediaFields& f) { f.set(KTMediaFlag::apfsVolume, true); };
    auto v1 = makeMedia("nvme0n1p2v1", table, volumeFlags);
    auto v2 = makeMedia("nvme0n1p2v2", table, volumeFlags);
    // This volume rests on a disk outside the tree and must not turn up among the descendants, so
    // being a volume in the same table is not enough.
    auto elsewhere = makeMedia("sdz1v1", table, volumeFlags);
    link(disk, efi);
    link(disk, store);
    link(container, v1);
    link(container, v2);
    // The container rests on the store as well, yet the expected descendants leave it out and name
    // only its volumes.
    container->setPhysicalBackingStore({store});
    v1->setPhysicalBackingStore({store});
    v2->setPhysicalBackingStore({store});
    elsewhere->setPhysicalBackingStore({makeMedia("sdz1", nullptr)});

    auto names = [](const std::vector<std::shared_ptr<KTMedia>>& list) {
        std::vector<std::string> out;
        for (const auto& m : list)
            out.push_back(m->bsdName());
        return out;
    };
    EXPECT_EQ(names(disk->descendants()),
              (std::vector<std::string>{"nvme0n1p1", "nvme0n1p2", "nvme0n1p2v1", "nvme0n1p2v2"}));
    EXPECT_EQ(names(disk->selfAndDescendants()).front(), "nvme0n1");
    // The way to the progenitor follows parents and not backing stores: the volume ends at its
    // container although it rests on a partition of the disk. A media without a parent is its own
    // progenitor.
    EXPECT_EQ(v1->progenitor(), container);
    EXPECT_EQ(efi->progenitor(), disk);
    EXPECT_EQ(disk->progenitor(), disk);
    // Without a backing store of its own, a media rests on its parent.
    EXPECT_EQ(names(efi->physicalBackingStore()), (std::vector<std::string>{"nvme0n1"}));
    // A media with neither a backing store nor a parent names itself, so callers get a nonempty
    // answer here too.
    EXPECT_EQ(names(disk->physicalBackingStore()), (std::vector<std::string>{"nvme0n1"}));

    // The store names its container: the container's volumes are its logical volumes.
    store->setValueForKey("nvme0n1p2c", kKTMediaAPFSRefContainerKey);
    EXPECT_EQ(names(store->logicalVolumes()), (std::vector<std::string>{"nvme0n1p2v1", "nvme0n1p2v2"}));
}

// A volume marked restricted takes along everything it rests on: its
// parent chain and each physical store with its drive, never a sibling;
// each media newly marked is traced and announced once, and marking again
// announces nothing.
TEST(MediaTree, RestrictedDeviceAndAncestors)
{
    kt_test::trace_capture capture;
    media_test::PosterHarness h;
    auto sda = makeMedia("sda", h.table);
    auto sdb = makeMedia("sdb", h.table);
    auto sda1 = makeMedia("sda1", h.table);
    auto sda2 = makeMedia("sda2", h.table);
    auto sdb1 = makeMedia("sdb1", h.table);
    link(sda, sda1);
    link(sda, sda2);
    link(sdb, sdb1);
    // A logical volume over sda2 and sdb1.
    auto lv = makeMedia("dm-0", h.table, [](KTMediaFields& f) { f.set(KTMediaFlag::coreStorageLogical, true); });
    // The volume spans two drives, so the marking has to spread along both branches.
    lv->setPhysicalBackingStore({sda2, sdb1});
    auto names = [](const KTMediaList& list) {
        std::vector<std::string> out;
        for (const auto& m : list)
            out.push_back(m->bsdName());
        std::sort(out.begin(), out.end());
        return out;
    };
    // Ancestors combine both relations: from dm-0 to its stores sda2 and sdb1, and from those to
    // their parents sda and sdb. The media itself is not among them, and neither is the sibling
    // sda1.
    EXPECT_EQ(names(lv->ancestors()), (std::vector<std::string>{"sda", "sda2", "sdb", "sdb1"}));
    EXPECT_EQ(names(sda2->ancestors()), (std::vector<std::string>{"sda"}));
    EXPECT_EQ(names(sda->ancestors()), std::vector<std::string>{});

    // Marking sda2 beforehand sets a trap: it must not be announced again, but the walk may not
    // stop at it either, since its parent sda is still unmarked.
    sda2->modify([](KTMediaFields& f) { f.set(KTMediaFlag::restricted, true); });  // found restricted before
    h.drain();
    // Linking has already posted child changes; the count taken here lets the check look only at
    // what the marking posts.
    const std::size_t before = h.seen.size();
    // Updates are announced once they have settled for 0.2 s.
    auto settle = [&] {
        h.drain();
        h.advance(std::chrono::milliseconds(200));
        h.drain();
    };
    lv->setRestrictedDeviceAndAncestors();
    settle();
    std::vector<std::string> announced;
    for (std::size_t i = before; i < h.seen.size(); ++i)
        if (h.seen[i].name == kKTMediaNotificationUpdatedInfo)
            announced.push_back(h.seen[i].object);
    std::sort(announced.begin(), announced.end());
    // Four of the five media that end up restricted are announced. sda2 is missing because it was
    // already marked.
    EXPECT_EQ(announced, (std::vector<std::string>{"dm-0", "sda", "sdb", "sdb1"}));
    std::vector<std::string> traced;
    for (const auto& r : capture.records(101))
        if (r.format == "set restricted: %@")
            traced.push_back(r.texts.at(0));
    std::sort(traced.begin(), traced.end());
    // Both lists are sorted, so this compares which media were traced, and how often, with those
    // announced, and not the order.
    EXPECT_EQ(traced, announced);
    for (const auto& m : {lv, sda, sda2, sdb, sdb1})
        EXPECT_TRUE(m->restrictedDevice()) << m->bsdName();
    EXPECT_FALSE(sda1->restrictedDevice());

    // With everything marked already, a second call has nothing to change, so the number of
    // notifications must stay as it is.
    const std::size_t after = h.seen.size();
    lv->setRestrictedDeviceAndAncestors();
    settle();
    EXPECT_EQ(h.seen.size(), after);
}

TEST(MediaTree, StorageProxy)
{
    auto table = KTMediaTable::create();
    // A mountable file system type is what makes these partitions count as user volumes; the disk
    // itself is given none.
    auto mountable = [](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeExt4; };
    auto disk = makeMedia("sdf", table);
    auto p1 = makeMedia("sdf1", table, mountable);
    auto p2 = makeMedia("sdf2", table, mountable);
    link(disk, p1);
    // This has to be asked before sdf2 is linked, as the second volume changes the answer.
    EXPECT_EQ(disk->storageProxy(), p1) << "one user volume";
    link(disk, p2);
    EXPECT_EQ(p1->storageProxy(), p1) << "a volume's own user volumes: none below it";
    EXPECT_EQ(disk->storageProxy(), disk) << "several volumes of the disk itself";

    // A disk whose store holds a container: the container stands for the
    // container's volumes; a user volume with another parent undoes that.
    auto disk2 = makeMedia("sdg", table);
    // Being not mountable keeps the store from counting as a user volume. Otherwise it would stand
    // beside the container's volumes with a different parent.
    auto store = makeMedia("sdg1", table, [](KTMediaFields& f) { f.set(KTMediaFlag::notMountable, true); });
    auto container = makeMedia("sdg1c", table, [](KTMediaFields& f) { f.set(KTMediaFlag::apfsContainer, true); });
    auto volume = [](KTMediaFields& f) {
        f.e_fsType = kKTMediaFSTypeAPFS;
        f.set(KTMediaFlag::apfsVolume, true);
    };
    auto a = makeMedia("sdg1v1", table, volume);
    auto b = makeMedia("sdg1v2", table, volume);
    link(disk2, store);
    link(container, a);
    link(container, b);
    // The container is never linked below the disk. These stores are the one connection: disk to
    // sdg1, sdg1 to the volumes on it, and from the volumes up to the parent they share.
    a->setPhysicalBackingStore({store});
    b->setPhysicalBackingStore({store});
    EXPECT_EQ(disk2->storageProxy(), container);
    auto other = makeMedia("sdg2", table, mountable);
    // The new partition's parent is the disk, the other volumes' parent is the container. With no
    // common parent left, the disk stands for itself.
    link(disk2, other);
    EXPECT_EQ(disk2->storageProxy(), disk2);
    auto lone = makeMedia("sdh", table);
    EXPECT_EQ(lone->storageProxy(), lone);
}

// --- accessors ----------------------------------------------------------------------------

TEST(MediaAccessors, BlockCountAndWritability)
{
    // A stored block count wins, as in the row with 77. Otherwise the size is divided by the
    // device block size: 1048576 / 512 is 2048. A block size of 0 gives 0 and must not lead to a
    // division.
    struct Case {
        std::uint64_t size, blockCount;
        std::uint32_t devBlock;
        std::uint64_t expected;
    } counts[] = {{1 << 20, 0, 512, 2048}, {1 << 20, 0, 0, 0}, {1 << 20, 77, 512, 77}};
    for (const auto& c : counts) {
        auto m = makeMedia("sdi", nullptr, [&](KTMediaFields& f) {
            f.e_size = c.size;
            f.e_blockCount = c.blockCount;
            f.e_devBlockSize = c.devBlock;
        });
        EXPECT_EQ(m->blockCount(), c.expected);
    }

    // Being mounted decides which flag counts: the volume's while mounted, the media's while not.
    // In the first and third rows both flags are the same, and only the mount turns false into
    // true.
    struct W {
        bool mounted, mediaWritable, volumeWritable, expected;
    } writes[] = {{true, true, false, false}, {true, true, true, true}, {false, true, false, true},
                  {false, false, true, false}};
    for (const auto& c : writes) {
        auto m = makeMedia("sdj", nullptr, [&](KTMediaFields& f) {
            f.set(KTMediaFlag::mounted, c.mounted);
            f.set(KTMediaFlag::mediaWritable, c.mediaWritable);
            f.set(KTMediaFlag::volumeWritable, c.volumeWritable);
        });
        EXPECT_EQ(m->isWritable(), c.expected) << c.mounted << c.mediaWritable << c.volumeWritable;
    }
}

// The disk has a registry name and the partition at first has none, so the partition shows its
// kernel name, and its device names put the drive's name in front of that in parentheses. These
// checks have to precede the probed name, which then replaces both display names.
TEST(MediaAccessors, NamesPathsAndTransport)
{
    auto table = KTMediaTable::create();
    auto disk = makeMedia("mmcblk0", table, [](KTMediaFields& f) {
        f.e_ioregName = "SD Card Reader";
        f.set(KTMediaFlag::wholeDisk, true);
    });
    disk->setIOTransport(0x40000 | 2);
    auto part = makeMedia("mmcblk0p1", table);
    link(disk, part);
    EXPECT_EQ(disk->displayName(), "SD Card Reader");
    EXPECT_EQ(part->displayName(), "mmcblk0p1");
    EXPECT_EQ(part->deviceName(), "SD Card Reader (mmcblk0p1)");
    EXPECT_EQ(part->deviceDisplayName(), "SD Card Reader (mmcblk0p1)");
    part->setValueForKey("CAMERA", kKTMediaProbedNameKey);
    EXPECT_EQ(part->displayName(), "CAMERA");
    EXPECT_EQ(part->deviceDisplayName(), "CAMERA");
    EXPECT_EQ(part->devicePath(), "/dev/mmcblk0p1");
    EXPECT_EQ(part->rawDevicePath(), "/dev/mmcblk0p1");
    // The value 0x40002 is split again into its location, 2, and its bus bit, 0x40000; the name
    // comes from the bus.
    EXPECT_EQ(disk->transportType(), 2u);
    EXPECT_EQ(disk->transportBus(), 0x40000u);
    EXPECT_EQ(disk->transportName(), "Secure Digital");
    EXPECT_FALSE(disk->isDiskImage());
    // Setting a null value takes the key back, so a later read gives null and not the old name.
    part->setValueForKey(ns::Value(), kKTMediaProbedNameKey);
    EXPECT_TRUE(part->valueForKey(kKTMediaProbedNameKey).isNull());
}

TEST(MediaAccessors, SerialNumberComesFromTheNearestDevice)
{
    auto table = KTMediaTable::create();
    // Only the disk is given a serial. The partition has to climb to its parent for it, and a
    // media with no serial anywhere answers with empty text.
    auto disk = makeMedia("sdk", table, [](KTMediaFields& f) {
        f.e_values.set(kKTMediaDeviceSerialNumberKey, "WD-123");
    });
    auto part = makeMedia("sdk1", table);
    link(disk, part);
    EXPECT_EQ(part->serialNumber(), "WD-123");
    EXPECT_EQ(makeMedia("sdl", nullptr)->serialNumber(), "");
}

TEST(MediaConcurrency, ReadersWritersAndTreeChangesOnSeveralThreads)
{
    // Every method takes one media's lock at a time, so threads that read a
    // tree, refresh its media and move children around never wait on each
    // other for good, and readers always see whole values.
    media_test::PosterHarness h;
    auto container = makeMedia("sdw1c", h.table, [](KTMediaFields& f) { f.set(KTMediaFlag::apfsContainer, true); });
    std::vector<std::shared_ptr<KTMedia>> volumes;
    for (int i = 0; i < 4; ++i) {
        volumes.push_back(makeMedia("sdw1v" + std::to_string(i), h.table,
                                    [](KTMediaFields& f) {
                                        f.e_fsType = kKTMediaFSTypeAPFS;
                                        f.e_size = 4096;
                                    }));
        link(container, volumes.back());
    }
    // The two property sets differ in size, 4096 against 8192, and the volumes start at 4096.
    // Those are the only sizes a reader may see, so any other number means a value read while half
    // written.
    const ns::Dict plain{{"Content", "41504653-0000-11AA-AA11-00306543ECAC"}, {"Size", 4096}};
    const ns::Dict hidden{{"Content", "41504653-0000-11AA-AA11-00306543ECAC"}, {"Size", 8192},
                          {"Role", ns::Array{"VM"}}};
    std::atomic<bool> torn{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            volumes[i % 4]->updateProperties(i % 2 ? hidden : plain);
    });
    std::thread mover([&] {
        // Each turn takes a volume out and puts the same one back, so the container is complete
        // again when the loop ends. The order of the children may have changed, which is why only
        // their number is checked.
        for (int i = 0; i < 2000; ++i) {
            container->remChild(volumes[i % 4]);
            container->addChild(volumes[i % 4]);
        }
    });
    std::thread reader([&] {
        for (int i = 0; i < 2000; ++i) {
            // The results of these two calls are not used. They are here because they read the
            // container and its relations while the other threads change them, and would hang if
            // locks were held across media.
            container->suppressedUI();
            container->storageProxy();
            for (const auto& v : container->children()) {
                const auto size = v->size();
                if (size != 4096 && size != 8192)
                    torn = true;
                // This reads the volume, climbs to its parent and writes the result back, so the
                // reader thread takes part as a writer as well.
                v->generatePersistentID();
            }
        }
    });
    // The threads use locals of this test by reference, so they must have finished before the test
    // looks at the results or returns. Two threads waiting on each other would show as a test that
    // never ends here.
    writer.join();
    mover.join();
    reader.join();
    EXPECT_FALSE(torn);
    EXPECT_EQ(container->childCount(), 4u);
}

TEST(MediaIcon, TheKindOfDriveNamesTheThemeIcon)
{
    using F = KTMediaFlag;
    // The rows fix which fact wins. sr1 and sdb have the same transport, but the dvd flag makes
    // the first an optical disc, so the flag is asked before the bus. sdb is also solid state and
    // still gets the USB icon, so the bus comes before that flag.
    struct Case {
        const char* name;
        std::uint32_t transport;
        std::uint64_t flags;
        bool removable;
        const char* icon;
    };
    const Case cases[] = {
        {"sr0", 0x4000 | 1, KTMediaFlagMask(F::cd, F::ejectable), true, "media-optical"},
        {"sr1", 0x800 | 2, KTMediaFlagMask(F::dvd), false, "media-optical"},
        {"md0", 0x10000 | 1, KTMediaFlagMask(F::raidSet), false, "drive-multidisk"},
        {"dm-0", 0x80000000 | 4, KTMediaFlagMask(F::coreStorageLogical), false, "drive-multidisk"},
        {"mmcblk0", 0x40000 | 2, KTMediaFlagMask(F::ejectable), true, "media-flash"},
        {"sdb", 0x800 | 2, KTMediaFlagMask(F::ejectable, F::solidState), false, "drive-harddisk-usb"},
        {"sdc", 0x400 | 2, 0, false, "drive-harddisk-ieee1394"},
        {"loop3", 0x2000 | 4, KTMediaFlagMask(F::ejectable), false, "drive-removable-media"},
        {"ram0", 0x80000 | 4, 0, false, "drive-removable-media"},
        {"sdd", 0x1000 | 1, 0, true, "drive-removable-media"},
        {"sde", 0x1000 | 2, 0, false, "drive-removable-media"},
        {"nvme0n1", 0x200000 | 1, KTMediaFlagMask(F::solidState), false, "drive-harddisk-solidstate"},
        {"sda", 0x4000 | 1, 0, false, "drive-harddisk"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto m = makeMedia(c.name, nullptr, [&](KTMediaFields& f) {
            // The whole flag word is assigned, not single flags, so the media has exactly the
            // flags of its row. Removability is no flag here but a value in the media dictionary:
            // sdd gets the removable icon through it, and sde, which is not removable, through its
            // external location.
            f.e_attributeFlags = c.flags;
            f.e_media.set("Removable", c.removable);
        });
        m->setIOTransport(c.transport);
        EXPECT_EQ(m->icon(), c.icon);
    }
}

TEST(MediaIcon, PartitionsShowTheirDisksIconWhichIsLookedUpOnce)
{
    auto table = KTMediaTable::create();
    // The wholeDisk flag marks this as the media whose kind of drive decides the icon for its
    // partitions.
    auto disk = makeMedia("sdb", table, [](KTMediaFields& f) { f.set(KTMediaFlag::wholeDisk, true); });
    disk->setIOTransport(0x800 | 2);
    auto part = makeMedia("sdb1", table);
    part->setIOTransport(0x4000 | 1);  // what its own transport says does not count
    link(disk, part);
    EXPECT_EQ(part->icon(), "drive-harddisk-usb");
    // Kept: a later change of the facts does not change the icon.
    disk->setIOTransport(0x40000 | 2);
    // Only the partition was asked before the transport changed. That the disk still answers with
    // the USB icon shows that the earlier call stored the icon on the disk too.
    EXPECT_EQ(disk->icon(), "drive-harddisk-usb");
    EXPECT_EQ(part->icon(), "drive-harddisk-usb");
    // A media that is not linked yet decides for itself.
    auto loose = makeMedia("sdb2", table);
    loose->setIOTransport(0x4000 | 1);
    EXPECT_EQ(loose->icon(), "drive-harddisk");
}

TEST(MediaProxy, AnswersFromAndForwardsToTheProxiedMedia)
{
    auto table = KTMediaTable::create();
    auto sda1 = makeMedia("sda1", table, [](KTMediaFields& f) { f.e_size = 4096; });
    // Equality goes by kernel name, so this second media serves as an equal partner for the proxy
    // further down.
    auto sameName = KTMedia::initWithDeviceName("sda1", table);
    auto sdb = makeMedia("sdb", table);

    KTMediaProxy proxy(sda1);
    EXPECT_EQ(proxy.hash(), sda1->hash());
    EXPECT_EQ(proxy.description(), sda1->description());
    EXPECT_EQ(proxy->size(), 4096u) << "other calls reach the media";
    // The value is set through the proxy and then read from the media itself, which shows that the
    // proxy passes it on and does not keep a copy of its own.
    proxy.setValueForKey(true, "ktSupressGUI");
    EXPECT_EQ(sda1->valueForKey("ktSupressGUI").boolValue(false), true);
    EXPECT_EQ(proxy.valueForKey("ktSupressGUI").boolValue(false), true);

    // Each row is compared both with a media and with another proxy of it, since isEqual takes
    // either and the two must agree.
    struct Case {
        std::shared_ptr<KTMedia> other;
        bool equal;
    };
    const Case cases[] = {{sda1, true}, {sameName, true}, {sdb, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.other->bsdName());
        EXPECT_EQ(proxy.isEqual(*c.other), c.equal);
        EXPECT_EQ(proxy.isEqual(KTMediaProxy(c.other)), c.equal);
    }

    // The proxied media can be replaced; a proxy of none equals nothing.
    proxy.setProxiedObject(sdb);
    EXPECT_TRUE(proxy.isEqual(*sdb));
    // A proxy without a media answers gently where it can: it equals nothing, not even another
    // empty proxy, and a key gives a value that falls back to the default. A call through the
    // arrow has no media to reach and throws std::logic_error.
    KTMediaProxy empty;
    EXPECT_FALSE(empty.isEqual(*sdb));
    EXPECT_FALSE(empty.isEqual(KTMediaProxy()));
    EXPECT_FALSE(empty.valueForKey("ktSupressGUI").boolValue(false));
    EXPECT_THROW(empty->size(), std::logic_error);
}

}  // namespace

namespace {

// The content identifier prefers the probe's generated UUID over the
// media's own; the member name is the volume name with the kernel name.
TEST(MediaIdentity, ContentIDAndGroupMemberName)
{
    const struct {
        std::string generated, uuid, expected;
    } cases[] = {
        {"A4C2E5F1-0000-4000-8000-00000000C0DE", "67E3-17ED", "A4C2E5F1-0000-4000-8000-00000000C0DE"},
        {"", "67E3-17ED", "67E3-17ED"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        auto media = media_test::makeMedia("sdq1", nullptr, [&](KTMediaFields& f) {
            // For the rows without a generated UUID the key is left out altogether, so they test a
            // probe that reported none. When the media's own UUID is empty too, the content
            // identifier is empty text.
            if (!c.generated.empty())
                f.e_probedAttributes.set("genuuid", c.generated);
            f.e_uuid = c.uuid;
            f.e_volName = "Data";
        });
        EXPECT_EQ(media->contentID(), c.expected) << c.generated << "/" << c.uuid;
        EXPECT_EQ(media->groupMemberName(), "Data (sdq1)");
    }
}

}  // namespace
