/*
 * Checks the media table from outside: its lookups, its count of mount refusals, its answer to
 * which media is mounted at a path, and the text of its state report. The tests make media with
 * makeMedia, passing the table they should be entered in, and then join parents and children with
 * link, so the expected answers follow from those few calls. The mount tests go through mountinfo
 * rows and block device numbers, first on a made-up sysfs tree and then on the mounts of the
 * machine itself. That last one skips itself where findmnt or the mounts give nothing to compare.
 */
#include "media/media_provider.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>

#include "base/tests/command_output.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "testing/fake_sysfs.h"
#include "testing/scratch_dir.h"

namespace {

using media_test::link;
using media_test::makeMedia;

// Sorting makes the comparison independent of the order in which a query returns its media, which
// most expectations here do not fix.
std::vector<std::string> sortedNames(const KTMediaList& list)
{
    std::vector<std::string> out;
    for (const auto& m : list)
        out.push_back(m->bsdName());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(MediaTable, QueriesOverTheTable)
{
    auto table = KTMediaTable::create();
    auto disk = makeMedia("sda", table, [](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeUnknown; });
    // A transport value joins a bus bit with a small number in the low bits. The bus query further
    // down passes the bit alone: 0x800 finds sdb, stored as 0x802, and leaves out the three media
    // stored as 0x4001.
    disk->setIOTransport(0x4000 | 1);
    auto p1 = makeMedia("sda1", table, [](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeFAT; });
    p1->setIOTransport(0x4000 | 1);
    auto p2 = makeMedia("sda2", table, [](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeExt4; });
    p2->setIOTransport(0x4000 | 1);
    auto usb = makeMedia("sdb", table, [](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeFAT; });
    usb->setIOTransport(0x800 | 2);
    // Being linked under sda is what keeps the two partitions out of rootMedia(); sda and sdb get
    // no parent and stay roots.
    link(disk, p1);
    link(disk, p2);

    EXPECT_EQ(table->mediaCount(), 4u);
    EXPECT_EQ(table->mediaWithBSDName("sda2"), p2);
    EXPECT_EQ(table->mediaWithBSDName("sdz"), nullptr);
    EXPECT_EQ(sortedNames(table->rootMedia()), (std::vector<std::string>{"sda", "sdb"}));
    EXPECT_EQ(sortedNames(table->mediaWithFSType(kKTMediaFSTypeFAT)), (std::vector<std::string>{"sda1", "sdb"}));
    EXPECT_EQ(sortedNames(table->mediaWithIOTransportBus(0x800)), (std::vector<std::string>{"sdb"}));

    // mediaPassingTest keeps the order of media().
    const auto all = table->media();
    const auto passing = table->mediaPassingTest([](const KTMediaRef& m) { return m->bsdName() != "sda1"; });
    // The expected list is filtered from the same media() result and compared unsorted, so a
    // changed order fails as well as a changed selection.
    KTMediaList expected;
    std::copy_if(all.begin(), all.end(), std::back_inserter(expected), [](auto& m) { return m->bsdName() != "sda1"; });
    EXPECT_EQ(passing, expected);

    // The second sda is made with a null table so that this add() is the first attempt to enter
    // it. The refusal must leave the earlier object in place, which the pointer comparison on the
    // next line checks.
    EXPECT_FALSE(table->add(makeMedia("sda", nullptr))) << "one media per name";
    EXPECT_EQ(table->mediaWithBSDName("sda"), disk);
    // remove() hands back the media it took out, and null once the name is gone. The count ends at
    // 3, four media less sdb, so the refused sda was not counted either.
    EXPECT_EQ(table->remove("sdb"), usb);
    EXPECT_EQ(table->remove("sdb"), nullptr);
    EXPECT_EQ(table->mediaCount(), 3u);
}

TEST(MediaTable, MountRefusalsAreCounted)
{
    auto table = KTMediaTable::create();
    auto part = makeMedia("sdc1", table);
    EXPECT_FALSE(table->isMountDenied("sdc1", "sdc"));
    // Refusals add up per name: two refusals make 2, the first allowance leaves 1 and the mount is
    // still denied, the second leaves 0.
    part->setMountAllowed(false);
    part->setMountAllowed(false);
    EXPECT_TRUE(table->isMountDenied("sdc1", "sdc"));
    part->setMountAllowed(true);
    EXPECT_TRUE(table->isMountDenied("sdc1", "sdc")) << "two refusals need two allowances";
    part->setMountAllowed(true);
    EXPECT_FALSE(table->isMountDenied("sdc1", "sdc"));
    // The count must stop at zero. If this allowance took it to -1, the refusal on the next line
    // would only bring it back to 0 and sdc1 would not be denied.
    part->setMountAllowed(true);  // nothing to take back
    part->setMountAllowed(false);
    EXPECT_TRUE(table->isMountDenied("sdc1", "sdc"));
    part->setMountAllowed(true);
    // A name whose count is back at zero leaves the list altogether; it does not stay there with a
    // 0.
    EXPECT_TRUE(table->deniedMounts().empty());

    // A refusal of the whole disk covers its partitions.
    table->setMountAllowed("sdc", false);
    EXPECT_TRUE(table->isMountDenied("sdc1", "sdc"));
    EXPECT_FALSE(table->isMountDenied("sdd1", "sdd"));
}

TEST(MediaTable, MediaMountedAtPath)
{
    velmora_test::ScratchDir dir("media-mounts");
    velmora_test::fake_sysfs sys(dir / "sys");
    // Numbers 8:17 and 7:3 are left out of this tree on purpose of the cases below: those two
    // mounts can be resolved only from the source column of mountinfo.
    sys.disk("sda", "8:0");
    sys.partition("sda", "sda2", "8:2", 2, 4096, 1000000);
    sys.disk("dm-0", "254:0");
    sys.disk("sdc", "8:32");
    sys.partition("sdc", "sdc1", "8:33", 1, 2048, 1000);
    sys.disk("sdd", "8:48");
    sys.partition("sdd", "sdd1", "8:49", 1, 2048, 1000);
    // The third field is the device number, the fifth the mount point, and the source follows the
    // file system type after the dash. Row 26 has row 25 as its parent at the same path, so it
    // lies on top of it. The doubled backslash puts a literal \040 in the file, the form in which
    // a space is written there.
    const std::string mountinfo = dir.write(
        "mountinfo",
        "21 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
        "22 21 0:20 / /run rw shared:2 - tmpfs tmpfs rw\n"
        "23 21 254:0 / /home rw shared:3 - ext4 /dev/mapper/vg-home rw\n"
        "24 21 8:17 / /media/usb rw shared:4 - vfat /dev/sdb1 rw\n"
        "25 21 8:33 / /mnt/over rw shared:5 - ext4 /dev/sdc1 rw\n"
        "26 25 8:49 / /mnt/over rw shared:6 - ext4 /dev/sdd1 rw\n"
        "27 21 7:3 / /mnt/with\\040space rw shared:7 - ext4 loop3 rw\n");
    // Both mounts at /mnt/over get a media, so an answer taken from the hidden row would come back
    // as sdc1 and fail, not pass unnoticed as null.
    auto table = KTMediaTable::create(mountinfo, sys.root());
    for (const char* name : {"sda2", "dm-0", "sdb1", "sdc1", "sdd1", "loop3"})
        makeMedia(name, table);

    // Paths have to match a mount point as a whole: /home/ and /home/user find nothing although
    // /home is mounted.
    struct Case {
        const char* path;
        const char* media;  // null: none
    } cases[] = {
        {"/", "sda2"},
        {"/home", "dm-0"},           // by device number, not by the mapper link's name
        {"/media/usb", "sdb1"},      // a device sysfs does not know: the source's last element
        {"/mnt/over", "sdd1"},       // the later mount hides the earlier one
        {"/mnt/with space", "loop3"}, // a source without "/" is the name itself
        {"/run", nullptr},           // no device behind it
        {"/home/", nullptr},
        {"/home/user", nullptr},
        {"/nowhere", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        const auto found = table->mediaMountedAtPath(c.path);
        if (c.media) {
            // This stops the test on null, since the next line dereferences the result.
            ASSERT_NE(found, nullptr) << c.path;
            EXPECT_EQ(found->bsdName(), c.media) << c.path;
        } else {
            // The message is built only when the check fails, and then found is not null, so
            // calling bsdName() in it does no harm.
            EXPECT_EQ(found, nullptr) << c.path << " gave " << found->bsdName();
        }
    }
}

TEST(MediaTable, MediaMountedAtPathAgreesWithFindmntOnThisMachine)
{
    int status = 0;
    // Raw output escapes blanks inside a target, so each row stays two words and can be read with
    // >> below. Targets that contain a backslash are skipped, as they would need decoding first.
    const std::string listing = kt_test::command_output("findmnt -rn -o TARGET,MAJ:MIN 2>/dev/null", &status);
    if (status != 0 || listing.empty())
        GTEST_SKIP() << "findmnt cannot list this machine's mounts";
    // The mount that is visible at a target is the last one findmnt lists there.
    std::map<std::string, std::string> numberAt;
    std::istringstream lines(listing);
    for (std::string target, number; lines >> target >> number;)
        if (target.find('\\') == std::string::npos)
            numberAt[target] = number;
    auto table = KTMediaTable::create();
    std::map<std::string, std::string> expected;
    for (const auto& [target, number] : numberAt) {
        std::error_code ec;
        // The entry is a symbolic link named by device number. Resolving it gives the device's
        // directory, whose last element is the kernel name: 8:2 might lead to .../sda/sda2 and so
        // to sda2. The error code form reports a missing entry without throwing.
        const auto device = std::filesystem::canonical("/sys/dev/block/" + number, ec);
        if (ec)
            continue;  // no block device behind it (proc, tmpfs, cgroup, ...)
        expected[target] = device.filename().string();
        // One device may be mounted at several targets, but the table takes a name once, so its
        // media is made on the first meeting.
        if (!table->mediaWithBSDName(expected[target]))
            makeMedia(expected[target], table);
    }
    if (expected.empty())
        GTEST_SKIP() << "no file system of a block device is mounted here";
    for (const auto& [target, name] : expected) {
        const auto found = table->mediaMountedAtPath(target);
        ASSERT_NE(found, nullptr) << target;
        EXPECT_EQ(found->bsdName(), name) << target;
    }
}

TEST(MediaTable, StateReport)
{
    auto table = KTMediaTable::create();
    // sda2 is made before sda1, yet the report lists sda1 first, so its order is not that of
    // creation.
    auto disk = makeMedia("sda", table);
    auto store = makeMedia("sda2", table);
    auto efi = makeMedia("sda1", table, [](KTMediaFields& f) { f.e_values.set("e_DeviceSerialNumber_", "S1"); });
    auto container = makeMedia("sda2c", table, [](KTMediaFields& f) { f.set(KTMediaFlag::apfsContainer, true); });
    auto volume = makeMedia("sda2v1", table, [](KTMediaFields& f) { f.set(KTMediaFlag::apfsVolume, true); });
    link(disk, efi);
    link(disk, store);
    link(container, volume);
    volume->setPhysicalBackingStore({store});
    table->setMountAllowed("sda1", false);

    KTMediaDiagnosticSections sections;
    // Volume groups and pending mounts are handed in by the caller; the refusal set on the table
    // appears in the report without being passed. Pending unmounts are left unset and print as an
    // empty list.
    sections.volumeGroups.push_back({"sda2c", "G1", {volume}});
    sections.pendingMounts = ns::Array{"sda1"};
    // Descriptions contain an address that differs from run to run, so they are asked for here and
    // spliced into the expected text.
    auto desc = [](const std::shared_ptr<KTMedia>& m) { return m->description(); };
    // The two mappings use different keys: the volume is shown resting on sda2, but in the reverse
    // direction it is listed under the whole disk sda.
    const std::string expected =
        "== KTMC STATE ==\nmedia = {\n"
        "\t'" + desc(disk) + "'\n\t\tchildren = (\n    \"" + desc(efi) + "\",\n    \"" + desc(store) +
        "\"\n)\n\t\tvalues = {}\n"
        "\t'" + desc(efi) + "'\n\t\tchildren = ()\n\t\tvalues = {\n    e_DeviceSerialNumber_ = S1;\n}\n"
        "\t'" + desc(store) + "'\n\t\tchildren = ()\n\t\tvalues = {}\n"
        "\t'" + desc(container) + "'\n\t\tchildren = (\n    \"" + desc(volume) + "\"\n)\n\t\tvalues = {}\n"
        "\t'" + desc(volume) + "'\n\t\tchildren = ()\n\t\tvalues = {}\n"
        "}\nlogical -> physical = {\n"
        "\t'" + desc(volume) + "'\n\t\tphysical = (\n    \"" + desc(store) + "\"\n)\n"
        "}\nphysical -> logical = {\n"
        "\t'" + desc(disk) + "'\n\t\tlogical = (\n    \"" + desc(volume) + "\"\n)\n"
        "}\nvolume groups = {\n"
        "\t'sda2c.G1'\n\t\tmembers = (\n    \"" + desc(volume) + "\"\n)\n"
        "}\npending mounts = (\n    sda1\n)\npending unmounts = ()\n"
        "denied mounts = {\n    sda1 = 1;\n}\n== KTMC STATE END ==";
    EXPECT_EQ(table->diagnosticInformation(sections), expected);
}

}  // namespace
