// Copy sets made from the disk model's media, the choice of a pair's set,
// and the media utilities, over media made from fields.
#include "app/copysets/copy_sets.h"

#include "app/copysets/copy_set_support.h"
#include "backupconfig/store.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "testing/command.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

namespace {

using SetHandle = std::shared_ptr<KT::BackupSet>;

// An empty where also leaves the mounted flag clear, so that one argument makes both the mounted
// and the unmounted case. The UUID is kept exactly as given, since the tests vary its case and its
// dashes.
std::shared_ptr<KTMedia> volume(const std::string& name, const std::string& uuid, const std::string& where)
{
    return media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
        f.e_uuid = uuid;
        f.e_where = where;
        f.set(KTMediaFlag::mounted, !where.empty());
    });
}

// SHA-256 of the text, as sha256sum writes it.
std::string sha256(const std::string& text)
{
    // The text stands between single quotes in a shell command, so it must hold no single quote
    // itself. printf %s adds no newline, which would change the digest, and the first 64
    // characters cut off the file name that sha256sum prints after it.
    return velmora_test::command_output("printf %s '" + text + "' | sha256sum").substr(0, 64);
}

// The expected digests come from the sha256sum tool and from compact forms written out by hand, so
// a mistake in the hashing or the compacting cannot cancel itself out.
TEST(CopySetFromMedia, IdIsTheDigestOfBothCompactUUIDsInOrder)
{
    const std::string s = "5A0C3E0E-8C1B-4C57-9B8E-2A1D6C0F4E11";
    const std::string t = "99887766-5544-3322-1100-FFEEDDCCBBAA";
    const std::string sCompact = "5a0c3e0e8c1b4c579b8e2a1d6c0f4e11";
    const std::string tCompact = "99887766554433221100ffeeddccbbaa";
    struct Case {
        std::string source, target, digestOf;
    };
    // The first two rows expect the same digest, the third the digest of the same two halves the
    // other way round. In the last row "ABCD" and "1234" give the digest of "abcd1234": the text
    // is put in lower case, with no demand on its length.
    const Case cases[] = {
        {s, t, sCompact + tCompact},
        {sCompact, tCompact, sCompact + tCompact},  // the same volumes written otherwise
        {t, s, tCompact + sCompact},                // swapped: another set
        {"ABCD", "1234", "abcd1234"},               // any UUID text counts as it is
    };
    for (const auto& c : cases) {
        const auto source = volume("velmoratest1", c.source, "/media/source");
        const auto target = volume("velmoratest2", c.target, "/media/target");
        const SetHandle set = VLCreateCopySet(source, target);
        ASSERT_TRUE(set) << c.source;
        EXPECT_EQ(set->id.str(), sha256(c.digestOf)) << c.source;
        // A second set from the same media must get the same ID, so nothing that differs between
        // calls, such as a time or a random number, may enter it.
        EXPECT_EQ(VLCreateCopySet(source, target)->id, set->id);
    }
    // The volumes, names and mount points are the same on both sides and only the roles are
    // swapped, so the order alone must account for the difference.
    EXPECT_NE(VLCreateCopySet(volume("a", s, "/a"), volume("b", t, "/b"))->id,
              VLCreateCopySet(volume("b", t, "/b"), volume("a", s, "/a"))->id);
}

TEST(CopySetFromMedia, TheSetCopiesTheSourceVolumeOntoTheTargetVolume)
{
    // current is a reference to the options shared by the process, so a change made here is seen
    // by the code under test and by later tests until it is undone.
    KT::BackupOptions& current = KT::BackupOptions::current();
    const bool before = current.twoWaySync;
    current.twoWaySync = true;
    const SetHandle set = VLCreateCopySet(volume("velmoratest1", "5A0C-3E0E", "/media/source disk"),
                                          volume("velmoratest2", "9988-7766", "/media/target"));
    // Put back before the first ASSERT, because a failing ASSERT leaves the function at once and
    // would leave the changed option to the tests after it.
    current.twoWaySync = before;
    ASSERT_TRUE(set);
    ASSERT_EQ(set->sources.size(), 1u);
    // The space in the mount point must come through as it is, neither escaped nor quoted.
    EXPECT_EQ(set->sources[0].path.str(), "/media/source disk");
    // Only the ID is built from the compact form; the source keeps the dashes and the upper case.
    EXPECT_EQ(set->sources[0].voluuid, "5A0C-3E0E");  // as the media gives it
    ASSERT_EQ(set->targets.size(), 1u);
    EXPECT_EQ(set->targets[0]->location().text().str(), "/media/target");
    // The shared option has been put back by now, so true here can only come from the set's own
    // copy. The next line counts on twoWaySync being off before the test began.
    EXPECT_TRUE(set->options->twoWaySync);  // a copy of the options of the moment
    EXPECT_FALSE(KT::BackupOptions::current().twoWaySync);
    EXPECT_TRUE(set->excludes.empty());
    EXPECT_TRUE(set->includes.empty());
    EXPECT_TRUE(set->forceIncludes.empty());
}

TEST(CopySetFromMedia, NoSetWithoutMountsAndUUIDs)
{
    struct Case {
        const char* name;
        std::shared_ptr<KTMedia> source, target;
    };
    // Each row spoils one thing and keeps the other volume usable, so a set that appears points at
    // the check that failed. "----" is not empty, but nothing is left of it once the dashes are
    // gone, so it must count as no UUID. The byte \xff occurs in no valid UTF-8 text, so that
    // mount point cannot become a path of the set.
    const Case cases[] = {
        {"source not mounted", volume("s1", "AAAA", ""), volume("t1", "BBBB", "/b")},
        {"source without UUID", volume("s2", "", "/a"), volume("t2", "BBBB", "/b")},
        {"target not mounted", volume("s3", "AAAA", "/a"), volume("t3", "BBBB", "")},
        {"target without UUID", volume("s4", "AAAA", "/a"), volume("t4", "", "/b")},
        {"a UUID of dashes only", volume("s5", "----", "/a"), volume("t5", "BBBB", "/b")},
        {"no source", nullptr, volume("t6", "BBBB", "/b")},
        {"a mount point that is no text", volume("s7", "AAAA", "/media/\xff"), volume("t7", "BBBB", "/b")},
    };
    for (const auto& c : cases) EXPECT_EQ(VLCreateCopySet(c.source, c.target), nullptr) << c.name;
}

TEST(CopySetFromMedia, CompactUUID)
{
    const std::pair<std::string, std::string> cases[] = {
        {"5A0C3E0E-8C1B-4C57-9B8E-2A1D6C0F4E11", "5a0c3e0e8c1b4c579b8e2a1d6c0f4e11"},
        {"1234-ABCD", "1234abcd"},
        {"", ""},
        {"--", ""},
    };
    // The volumes have no mount point, so compacting must work from the UUID alone. An empty UUID
    // and one of dashes both come out empty.
    for (const auto& [uuid, compact] : cases) EXPECT_EQ(VLCompactVolumeUUID(*volume("v", uuid, "")), compact) << uuid;
}

// --- the set of a pair -----------------------------------------------------------

SetHandle setOf(const std::string& id, const std::vector<std::string>& sources, const std::vector<std::string>& stores)
{
    // The null store is registered before the first BackupStore is made below. Sources are given
    // by their path alone, with the other two fields left empty, so a choice has to come from the
    // path text. The ID is only a label to tell the sets apart.
    VL::copysets_detail::registerNullStore();
    auto set = std::make_shared<KT::BackupSet>(kestrune::u8string(id), KT::BackupOptions::current());
    for (const auto& path : sources) set->addSource({kestrune::u8string(path), {}, {}});
    for (const auto& where : stores)
        set->addTarget(std::make_shared<KT::BackupStore>(KT::BackupLocation(kestrune::u8string(where)), nullptr));
    return set;
}

TEST(CopySetOfAPair, TheFirstWholeVolumeSetOnTheTargetIsChosen)
{
    // Paths already in the volume-UUID form name volumes without looking
    // at the machine's mounts.
    const auto target = volume("velmoratest2", "TTTT-0001", "/media/target");
    // The store's UUID is in lower case while the target's is in upper case, so a match here shows
    // that case is ignored.
    const SetHandle whole = setOf("whole", {"{SSSS-0001}/."}, {"{tttt-0001}/."});
    const SetHandle wholeBare = setOf("bare", {"{SSSS-0001}"}, {"{TTTT-0001}"});
    const SetHandle folderSource = setOf("folder-source", {"{SSSS-0001}/Projects"}, {"{TTTT-0001}/."});
    // Both sources are whole volumes, yet the set must be refused, because its one store is a
    // folder on the target and not the target itself.
    const SetHandle folderStore = setOf("folder-store", {"{SSSS-0001}/.", "{SSSS-0002}/."}, {"{TTTT-0001}/Copies"});
    // The URL contains the target's UUID in braces, so a plain search of the text would match it
    // wrongly.
    const SetHandle url = setOf("url", {"{SSSS-0001}/."}, {"smb://host/{TTTT-0001}"});
    const SetHandle elsewhere = setOf("elsewhere", {"{SSSS-0001}/."}, {"{XXXX-0001}/."});
    const SetHandle relative = setOf("relative", {"Projects/x"}, {"{TTTT-0001}/."});
    // The first whole-volume source decides; the stores are looked at in
    // order, URLs passed over.
    const SetHandle secondStore = setOf("second-store", {"{SSSS-0001}/Docs", "{SSSS-0001}/."},
                                        {"ftp://host/x", "{TTTT-0001}/Sub", "{TTTT-0001}/."});
    struct Case {
        const char* name;
        std::vector<SetHandle> sets;
        SetHandle expected;
    };
    // In "candidates in order" the first two sets are refused and the last two both fit, so the
    // earlier of these wins. In "a later store of the set" the source "{SSSS-0001}/Docs" is passed
    // over for "{SSSS-0001}/."; then the ftp store is skipped, "/Sub" is only a folder, and the
    // third store matches.
    const Case cases[] = {
        {"whole volumes, the target's UUID in another case", {whole}, whole},
        {"a bare UUID is the whole volume", {wholeBare}, wholeBare},
        {"a folder of the source", {folderSource}, nullptr},
        {"a folder of the target, though a later source is a whole volume", {folderStore}, nullptr},
        {"a URL store", {url}, nullptr},
        {"a store on another volume", {elsewhere}, nullptr},
        {"a relative source path", {relative}, nullptr},
        {"candidates in order", {folderSource, folderStore, whole, wholeBare}, whole},
        {"a later store of the set", {secondStore}, secondStore},
        {"none", {}, nullptr},
    };
    // The handles are compared as pointers, so the answer must be the very set that was passed in,
    // not an equal copy.
    for (const auto& c : cases) EXPECT_EQ(VLEncodeVolumeRelativePaths(c.sets, target), c.expected) << c.name;
}

TEST(CopySetOfAPair, ATargetWithoutUUIDHasNoSet)
{
    // A store on a volume without UUID (a plain path) must not match a
    // target that has none either.
    const SetHandle plain = setOf("plain", {"{SSSS-0001}/."}, {"/proc/velmora-nowhere"});
    EXPECT_EQ(VLEncodeVolumeRelativePaths({plain}, volume("velmoratest2", "", "/media/target")), nullptr);
    // A null target must be answered with no set as well, even though the candidate's source is a
    // whole volume.
    EXPECT_EQ(VLEncodeVolumeRelativePaths({plain}, nullptr), nullptr);
}

TEST(CopySetOfAPair, NoManagerMeansNoSet)
{
    // The process's manager cannot be made (its data folder is a file):
    // the lookup answers none instead of failing.
    velmora_test::ScratchDir dir{"copysets-nomanager"};
    // With a regular file where the data folder should be, no folder can be created below it,
    // whatever rights the test runs with.
    velmora_test::writeFile(dir.file("file"), "x");
    velmora_test::ScopedEnv xdg("XDG_DATA_HOME", dir.file("file"));
    EXPECT_EQ(VLCopySetForMedia(volume("velmoratest1", "SSSS-0001", "/media/s"),
                                volume("velmoratest2", "TTTT-0001", "/media/t")),
              nullptr);
    // A missing source volume gets the same answer as a missing manager.
    EXPECT_EQ(VLCopySetForMedia(nullptr, volume("velmoratest2", "TTTT-0001", "/media/t")), nullptr);
}

// --- media utilities ---------------------------------------------------------------

TEST(CopySetMediaUtilities, UsageSummaryOfADriveAndOfAPool)
{
    media_test::NoHomeOrApplicationVolume noHome;
    // Volumes that are not mounted: used = size - free blocks * block size,
    // from what the probe reported.
    const auto part = [](const std::string& name, std::uint64_t size, std::uint64_t freeBlocks, std::uint64_t flags) {
        // The volumes are left without the mounted flag, so the two probed attributes have to
        // supply the free space: 1024 free blocks of 4096 bytes are 4 MiB. The flags argument
        // serves to mark the volumes of a pool.
        return media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
            f.e_fsType = kKTMediaFSTypeExt4;
            f.e_size = size;
            f.e_attributeFlags |= flags;
            f.e_probedAttributes.set("fsBlockSize", ns::Value(std::uint64_t(4096)));
            f.e_probedAttributes.set("fsFreeBlockCount", ns::Value(freeBlocks));
        });
    };
    // The drive is marked as a whole disk that cannot be mounted, so it must not be counted as a
    // volume itself.
    const auto drive = [](const std::string& name, std::uint64_t size, std::uint64_t flags) {
        return media_test::makeMedia(name, nullptr, [&](KTMediaFields& f) {
            f.e_size = size;
            f.e_attributeFlags |= flags | KTMediaFlagMask(KTMediaFlag::wholeDisk, KTMediaFlag::notMountable);
        });
    };

    // The drive has 100 MiB, but only its partitions count: 40 + 50 = 90 MiB in total. Used are 40
    // - 4 = 36 MiB and 50 - 10 = 40 MiB, together 76 MiB; the 10 MiB outside the partitions appear
    // in neither figure.
    const auto disk = drive("velmoratest0", 100u << 20, 0);
    media_test::link(disk, part("velmoratest0p1", 40u << 20, 1024, 0));  // 36 MiB used
    media_test::link(disk, part("velmoratest0p2", 50u << 20, 2560, 0));  // 40 MiB used
    const VLVolumeUsageSummary plain = VLVolumeUsageSummaryForMedia(*disk);
    EXPECT_EQ(plain.volumeCount, 2);
    EXPECT_EQ(plain.totalSize, 90u << 20);
    EXPECT_EQ(plain.usedSize, 76u << 20);

    // A volume passed in place of a drive is summed up by itself: 512 free blocks are 2 MiB, which
    // leaves 6 of its 8 MiB used.
    const auto volumeAlone = VLVolumeUsageSummaryForMedia(*part("velmoratest3", 8u << 20, 512, 0));
    EXPECT_EQ(volumeAlone.volumeCount, 1);
    EXPECT_EQ(volumeAlone.totalSize, 8u << 20);
    EXPECT_EQ(volumeAlone.usedSize, 6u << 20);

    // A pool counts once, whatever its volumes' sizes say.
    const std::uint64_t pooled = KTMediaFlagMask(KTMediaFlag::apfsVolume);
    // Both volumes give the full 64 MiB as their size, since they share the pool's space. Adding
    // them up would give 128 MiB, so the total has to come from the container.
    const auto pool = drive("velmoratest4", 64u << 20, KTMediaFlagMask(KTMediaFlag::apfsContainer));
    media_test::link(pool, part("velmoratest4s1", 64u << 20, 0, pooled));
    media_test::link(pool, part("velmoratest4s2", 64u << 20, 0, pooled));
    const VLVolumeUsageSummary shared = VLVolumeUsageSummaryForMedia(*pool);
    EXPECT_EQ(shared.volumeCount, 2);
    EXPECT_EQ(shared.totalSize, 64u << 20);

    // A pool without volumes still has its own size as the total, while the blank drive after it
    // adds up its partitions and, having none, comes to 0.
    const auto emptyPool = drive("velmoratest5", 32u << 20, KTMediaFlagMask(KTMediaFlag::apfsContainer));
    const VLVolumeUsageSummary none = VLVolumeUsageSummaryForMedia(*emptyPool);
    EXPECT_EQ(none.volumeCount, 0);
    EXPECT_EQ(none.totalSize, 32u << 20);
    EXPECT_EQ(none.usedSize, 0u);
    const VLVolumeUsageSummary blank = VLVolumeUsageSummaryForMedia(*drive("velmoratest6", 32u << 20, 0));
    EXPECT_EQ(blank.volumeCount, 0);
    EXPECT_EQ(blank.totalSize, 0u);
}

TEST(CopySetMediaUtilities, TopLevelItemsThatAreCopied)
{
    // The one name left out by name is compared whole and with its case, so "TMBootPicker.efi" and
    // "tmbootpicker.efi.bak" are copied. A dot hides an item only at the start of the name, which
    // also leaves out "." and "..", but not "a.hidden".
    const std::pair<const char*, bool> cases[] = {
        {"Users", true},          {"tmbootpicker.efi", false}, {".Spotlight-V100", false},
        {".", false},             {"..", false},               {"TMBootPicker.efi", true},
        {"tmbootpicker.efi.bak", true}, {"a.hidden", true},
    };
    for (const auto& [name, copied] : cases) EXPECT_EQ(VLTopLevelItemIsCopyable(name), copied) << name;
}

}  // namespace
