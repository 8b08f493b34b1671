/*
 * Checks how a media takes its facts from a path in the device registry: its own service entry and
 * the entries above it, nearest first. Small helpers build such entries, and
 * updateAttributesFromService turns them into transport, names, serial, flags and optical type.
 * Where an entry above is itself a media, the update also finds or makes the parent, links to it
 * and posts the child changes. Most tests run a table of cases, with a fresh media per row so that
 * no row sees the facts of another.
 */
#include <gtest/gtest.h>

#include "base/tests/trace_capture.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"

namespace {

using media_test::makeMedia;

// KTMediaFlagMask turns the flag into its bit; a nonzero result of the & converts to true.
bool has(const std::shared_ptr<KTMedia>& m, KTMediaFlag flag) { return m->attr_flags() & KTMediaFlagMask(flag); }

// The kernel name is in the "BSD Name" property, apart from the entry's own name, which falls back
// to it when none is given. The class name matters to the tests too, as discs and snapshots are
// told by it.
KTMediaServiceEntry mediaEntry(const std::string& bsdName, const std::string& name = "",
                               const std::string& className = "IOMedia")
{
    return {className, name.empty() ? bsdName : name, ns::Dict{{"BSD Name", bsdName}}};
}

// The storage-device entry above a whole disk, in the registry's shape.
KTMediaServiceEntry device(ns::Dict characteristics, ns::Dict protocol = {})
{
    // An empty dictionary leaves its section out altogether instead of adding an empty one, so a
    // row can describe a device that says nothing on that subject.
    ns::Dict properties;
    if (!characteristics.empty())
        properties.set("Device Characteristics", characteristics);
    if (!protocol.empty())
        properties.set("Protocol Characteristics", protocol);
    return {"IOBlockStorageDevice", characteristics.string("Product Name").value_or("device"), properties};
}

ns::Dict attached(const char* interconnect, const char* location)
{
    return ns::Dict{{"Physical Interconnect", interconnect}, {"Physical Interconnect Location", location}};
}

// The flags are set before any service update, so a test can tell what the update itself changed.
// Writability is a parameter because it is also an input to the tests, not just a result.
std::shared_ptr<KTMedia> wholeDisk(const std::string& name, const std::shared_ptr<KTMediaTable>& table,
                                   bool writable = true)
{
    return makeMedia(name, table, [&](KTMediaFields& f) {
        f.set(KTMediaFlag::wholeDisk, true);
        f.set(KTMediaFlag::mediaWritable, writable);
    });
}

TEST(MediaServiceTree, TransportAndDeviceFactsOfWholeDisks)
{
    // The expected transport is a bus bit joined with a location number. SATA gives 0x4000 and
    // Internal 1, hence 0x4001; USB gives 0x800 and External 2, hence 0x802; "Internal/External"
    // on SAS gives 3, hence 0x1003. With nothing above the disk the answer is 0x80000001. The rows
    // marked ejectable are the external ones and the RAM disk.
    struct Case {
        const char* what;
        std::string name;
        std::vector<KTMediaServiceEntry> above;
        std::uint32_t transport;
        bool ejectable, solid;
        std::string vendor, model, serial, serialString;
    } cases[] = {
        {"SATA SSD", "Samsung SSD 870 Media",
         {device(ns::Dict{{"Vendor Name", "ATA"}, {"Product Name", "Samsung SSD 870"}, {"Serial Number", "S6PX"},
                          {"Medium Type", "Solid State"}},
                 attached("SATA", "Internal"))},
         0x4001, false, true, "ATA", "Samsung SSD 870", "S6PX", "ATASamsung SSD 870S6PX"},
        {"USB stick without its own serial",
         "Flash Media",
         {device(ns::Dict{{"Vendor Name", "Kingston"}, {"Product Name", "DataTraveler"},
                          {"Medium Type", "Rotational"}},
                 attached("USB", "External")),
          {"IOUSBDevice", "usb", ns::Dict{{"USB Serial Number", "0019E06B"}}}},
         0x802, true, false, "Kingston", "DataTraveler", "0019E06B", "KingstonDataTraveler0019E06B"},
        {"Thunderbolt disk takes no USB serial",
         "TB Media",
         {device(ns::Dict{{"Vendor Name", "LaCie"}, {"Product Name", "Rugged"}, {"Medium Type", "Rotational"}},
                 attached("Thunderbolt", "External")),
          {"IOUSBDevice", "usb", ns::Dict{{"USB Serial Number", "X"}}}},
         0x20002, true, false, "LaCie", "Rugged", "", ""},
        {"nothing above says how it is attached", "Mystery Media", {}, 0x80000001, false, false, "", "", "", ""},
        {"RAM disk", "ram0", {device({}, ns::Dict{{"Physical Interconnect Location", "RAM"}})}, 0x80004, true, false,
         "", "", "", ""},
        {"interconnect and location on the entry itself", "md",
         {{"IOBlockStorageDevice", "d", attached("SAS", "Internal/External")}}, 0x1003, false, false, "", "", "",
         ""},
        {"OWC SSD whatever its medium type", "OWC Mercury SSD Media",
         {device(ns::Dict{{"Medium Type", "Rotational"}}, attached("SATA", "Internal"))}, 0x4001, false, true, "",
         "", "", ""},
        {"SSD in the name but rotational", "Cheap SSD Media",
         {device(ns::Dict{{"Medium Type", "Rotational"}}, attached("SATA", "Internal"))}, 0x4001, false, false, "",
         "", "", ""},
        {"SSD in the name, no medium type", "Cheap SSD Media",
         {device(ns::Dict{{"Vendor Name", "X"}}, attached("SATA", "Internal"))}, 0x4001, false, true, "X", "", "",
         ""},
    };
    for (const Case& c : cases) {
        auto table = KTMediaTable::create();
        auto disk = wholeDisk("sda", table);
        // The path holds the disk's own entry first and then the row's entries above it. The
        // update must succeed before the facts mean anything, so a failure ends the test here.
        ASSERT_TRUE(disk->updateAttributesFromService({mediaEntry("sda", c.name), c.above})) << c.what;
        EXPECT_EQ(disk->ioTransport(), c.transport) << c.what << std::hex << " " << disk->ioTransport();
        EXPECT_EQ(disk->isEjectable(), c.ejectable) << c.what;
        // The stated medium type comes first and "SSD" in the name only fills in when it is
        // missing: the same name is solid without a type and not solid when the type says
        // rotational. One row shows a make of drive whose name outweighs the type.
        EXPECT_EQ(disk->isSolidState(), c.solid) << c.what;
        EXPECT_EQ(disk->vendorName(), c.vendor) << c.what;
        EXPECT_EQ(disk->modelName(), c.model) << c.what;
        // The drive's own serial is used where there is one; a USB entry above supplies it
        // otherwise, but only for a disk attached by USB. The Thunderbolt row has such an entry
        // above it and still expects no serial.
        EXPECT_EQ(disk->serialNumber(), c.serial) << c.what;
        // This key holds a joined text, vendor then model then serial, unlike serialNumber(),
        // which is the serial alone. Without a serial the text stays empty even if vendor and
        // model are known.
        EXPECT_EQ(disk->valueForKey(kKTMediaSerialNumberKey).stringValue(), c.serialString) << c.what;
        EXPECT_EQ(disk->ioRegistryName(), c.name) << c.what;
        // None of the rows puts a media entry above the disk, so there is nothing to become its
        // parent.
        EXPECT_EQ(disk->parent(), nullptr);
    }
}

TEST(MediaServiceTree, VendorsImagesAndNames)
{
    // flagsSet lists bits that must all be on and flagsClear bits that must all be off; a bit in
    // neither goes unchecked. For images the path comes as raw bytes and must read back as text.
    // Two things hide an image here: a file name that starts with a dot, and a backupTargetTmp
    // directory in the path. The plain image has neither and must stay visible.
    struct Case {
        const char* what;
        std::string name;
        std::vector<KTMediaServiceEntry> above;
        std::uint64_t flagsSet, flagsClear;
        std::string virtualLocation;
    } cases[] = {
        {"Drobo", "d", {device(ns::Dict{{"Vendor Name", "DROBO"}})},
         KTMediaFlagMask(KTMediaFlag::sparseBacking), KTMediaFlagMask(KTMediaFlag::appleDevice), ""},
        {"AAPL", "d", {device(ns::Dict{{"Vendor Name", "AAPL"}})}, KTMediaFlagMask(KTMediaFlag::appleDevice),
         KTMediaFlagMask(KTMediaFlag::sparseBacking), ""},
        {"apple in any case", "d", {device(ns::Dict{{"Vendor Name", "Apple"}})},
         KTMediaFlagMask(KTMediaFlag::appleDevice), 0, ""},
        {"Aapl is not AAPL", "d", {device(ns::Dict{{"Vendor Name", "Aapl"}})}, 0,
         KTMediaFlagMask(KTMediaFlag::appleDevice), ""},
        {"hidden image file", "img",
         {device({}, ns::Dict{{"Physical Interconnect", "Virtual Interface"},
                              {"Physical Interconnect Location", "File"},
                              {"Virtual Interface Location Path", ns::Data(std::string_view("/home/u/.cache.img"))}})},
         KTMediaFlagMask(KTMediaFlag::hidden, KTMediaFlag::ejectable), 0, "/home/u/.cache.img"},
        {"backup scratch image", "img",
         {device({}, ns::Dict{{"Physical Interconnect", "Virtual Interface"},
                              {"Physical Interconnect Location", "File"},
                              {"Virtual Interface Location Path",
                               ns::Data(std::string_view("/tmp/backupTargetTmp/x.img"))}})},
         KTMediaFlagMask(KTMediaFlag::hidden), 0, "/tmp/backupTargetTmp/x.img"},
        {"plain image", "img",
         {device({}, ns::Dict{{"Physical Interconnect", "Virtual Interface"},
                              {"Physical Interconnect Location", "File"},
                              {"Virtual Interface Location Path", ns::Data(std::string_view("/srv/disk.img"))}})},
         KTMediaFlagMask(KTMediaFlag::ejectable), KTMediaFlagMask(KTMediaFlag::hidden), "/srv/disk.img"},
        {"write-once name", "Disc [write once]", {}, KTMediaFlagMask(KTMediaFlag::hidden), 0, ""},
        {"target disk mode", "aapl firewire target media", {}, KTMediaFlagMask(KTMediaFlag::targetDiskMode), 0, ""},
        {"hardware encryption", "d", {{"AppleANS2Controller", "ans", ns::Dict{}}},
         KTMediaFlagMask(KTMediaFlag::hardwareEncryption), 0, ""},
    };
    for (const Case& c : cases) {
        auto disk = wholeDisk("loop0", nullptr);
        ASSERT_TRUE(disk->updateAttributesFromService({mediaEntry("loop0", c.name), c.above})) << c.what;
        // Comparing with the whole mask demands each of its bits; a test for nonzero would be
        // satisfied by one of them.
        EXPECT_EQ(disk->attr_flags() & c.flagsSet, c.flagsSet) << c.what;
        EXPECT_EQ(disk->attr_flags() & c.flagsClear, 0u) << c.what;
        EXPECT_EQ(disk->virtualLocation(), c.virtualLocation) << c.what;
        // A row that does not list hidden expects the user interface not to be suppressed, so this
        // also catches a media hidden by mistake.
        EXPECT_EQ(disk->suppressedUI(), (c.flagsSet & KTMediaFlagMask(KTMediaFlag::hidden)) != 0) << c.what;
    }
    auto snapshot = wholeDisk("snap0", nullptr);
    // The class name makes this a snapshot; neither its kernel name nor its entry name is used to
    // say so.
    snapshot->updateAttributesFromService({mediaEntry("snap0", "s", "AppleAPFSSnapshot"), {}});
    EXPECT_TRUE(has(snapshot, KTMediaFlag::snapshot));
}

TEST(MediaServiceTree, OpticalDiscs)
{
    // The class of the service entry decides the flag, while the "Type" text decides the number. A
    // BD disc therefore carries the dvd flag but has a type number of its own, 10. Without a type
    // the number is 0x7fff.
    struct Case {
        const char* className;
        const char* type;  // registry "Type", or null
        std::uint32_t opticalType;
        KTMediaFlag flag;
    } cases[] = {
        {"IODVDMedia", "DVD+RW", 7, KTMediaFlag::dvd},
        {"IOBDMedia", "BD-R", 10, KTMediaFlag::dvd},
        {"IOCDMedia", "CD-RW", 2, KTMediaFlag::cd},
        {"IOCDMedia", nullptr, 0x7fff, KTMediaFlag::cd},
    };
    for (const Case& c : cases) {
        // The disc starts out writable, so the false expected from isMediaWritable() below must
        // come from its being optical and not from a default.
        auto disc = makeMedia("sr0", nullptr, [&](KTMediaFields& f) {
            f.set(KTMediaFlag::wholeDisk, true);
            f.set(KTMediaFlag::mediaWritable, true);
            if (c.type)
                f.e_media.set("Type", c.type);
        });
        disc->updateAttributesFromService({mediaEntry("sr0", "disc", c.className), {}});
        EXPECT_EQ(disc->opticalMediaType(), c.opticalType) << c.className;
        EXPECT_TRUE(has(disc, c.flag)) << c.className;
        EXPECT_TRUE(disc->isOptical());
        EXPECT_FALSE(disc->isMediaWritable()) << "optical media are not written in place";
        EXPECT_TRUE(has(disc, KTMediaFlag::probeBlocked));
    }
    // The counterpart: a disk with an ordinary class. It reports 0x7fff as well, so that number
    // does not tell an untyped disc from a disk that is no disc; isOptical() does.
    auto fixed = wholeDisk("sdb", nullptr);
    fixed->updateAttributesFromService({mediaEntry("sdb"), {}});
    EXPECT_FALSE(fixed->isOptical());
    EXPECT_EQ(fixed->opticalMediaType(), 0x7fffu);
    EXPECT_FALSE(has(fixed, KTMediaFlag::probeBlocked));
}

TEST(MediaServiceTree, PartitionsInheritFromTheirDiskAndMoveBetweenParents)
{
    media_test::PosterHarness h;
    kt_test::trace_capture capture;
    const std::vector<KTMediaServiceEntry> sdaDevice = {
        device(ns::Dict{{"Vendor Name", "ATA"}, {"Medium Type", "Solid State"}}, attached("SATA", "Internal"))};
    // The disk is made in the table and given its facts first, because the partition's update
    // looks for its parent there and copies from it.
    auto disk = wholeDisk("sda", h.table);
    disk->updateAttributesFromService({mediaEntry("sda"), sdaDevice});
    // Neither the hidden flag nor the icon description appears in any service entry here. If the
    // partition shows them later, it can have got them only from the disk.
    disk->modify([](KTMediaFields& f) {
        f.set(KTMediaFlag::hidden, true);
        f.e_iconDesc = ns::Dict{{"IOBundleResourceFile", "Internal.icns"}};
    });

    auto part = makeMedia("sda1", h.table, [](KTMediaFields& f) { f.set(KTMediaFlag::mediaWritable, true); });
    // The partition's path repeats the disk's: the disk's media entry comes first, being nearest,
    // and then the entries above the disk.
    std::vector<KTMediaServiceEntry> above = {mediaEntry("sda")};
    above.insert(above.end(), sdaDevice.begin(), sdaDevice.end());
    ASSERT_TRUE(part->updateAttributesFromService({mediaEntry("sda1"), above}));
    EXPECT_EQ(part->parent(), disk);
    EXPECT_EQ(part->ioTransport(), 0x4001u);
    EXPECT_TRUE(part->isSolidState());
    EXPECT_TRUE(has(part, KTMediaFlag::hidden));
    EXPECT_TRUE(part->suppressedUI());
    EXPECT_EQ(part->iconDescription(), disk->iconDescription());
    // No link() was called: the update itself joined the two, on the disk's side as well as on the
    // partition's.
    EXPECT_EQ(disk->children(), (std::vector<std::shared_ptr<KTMedia>>{part}));

    // The registry now puts the partition on another disk, one the table
    // does not know yet: it is made, and the partition moves to it.
    std::vector<std::string> made;
    // The second argument is asked for a parent the table cannot supply. It receives the path as
    // seen from that parent, its own entry and what lies above it, so the new disk can be updated
    // from it directly.
    auto moved = part->updateAttributesFromService(
        {mediaEntry("sda1"), {mediaEntry("dm-3"), device(ns::Dict{}, attached("USB", "External"))}},
        [&](const KTMediaServicePath& parentPath) {
            // Recording name and depth shows both how often the function was called and that the
            // path was cut at the right place: dm-3 with one entry, the USB device, above it.
            made.push_back(parentPath.service.properties.string("BSD Name").value_or("?") + " above " +
                           std::to_string(parentPath.ancestors.size()));
            auto newDisk = wholeDisk("dm-3", h.table);
            newDisk->updateAttributesFromService(parentPath);
            return newDisk;
        });
    ASSERT_TRUE(moved);
    EXPECT_EQ(made, (std::vector<std::string>{"dm-3 above 1"}));
    ASSERT_NE(part->parent(), nullptr);
    EXPECT_EQ(part->parent()->bsdName(), "dm-3");
    // The transport follows the new place, 0x800 for USB with 2 for External, and does not keep
    // the 0x4001 of the first disk.
    EXPECT_EQ(part->ioTransport(), 0x802u);
    EXPECT_TRUE(disk->children().empty());
    EXPECT_EQ(part->parent()->children(), (std::vector<std::shared_ptr<KTMedia>>{part}));

    // Child changes wait for the main loop, so nothing can be checked before this call. The first
    // of the three comes from the original attachment; the move adds a removal from the old parent
    // and then an addition to the new one, in that order.
    h.drain();
    ASSERT_EQ(h.seen.size(), 3u);
    EXPECT_EQ(h.seen[0].object, "sda");
    EXPECT_EQ(h.seen[0].userInfo, (ns::Dict{{"add", "sda1"}}));
    EXPECT_EQ(h.seen[1].object, "sda");
    EXPECT_EQ(h.seen[1].userInfo, (ns::Dict{{"remove", "sda1"}}));
    EXPECT_EQ(h.seen[2].object, "dm-3");
    EXPECT_EQ(h.seen[2].userInfo, (ns::Dict{{"add", "sda1"}}));
    int removing = 0;
    // Trace records keep the format with its placeholders, so it is compared unfilled. The count
    // of one shows that the first attachment, which had no parent to leave, traced no removal.
    for (const auto& r : capture.records(101))
        removing += r.format == "'%@' removing self from parent '%@'";
    EXPECT_EQ(removing, 1);

    // A RAID set is virtual whatever lies above it.
    auto set = makeMedia("md0", h.table, [](KTMediaFields& f) { f.set(KTMediaFlag::raidSet, true); });
    // The entries above are those of the internal SATA disk, which gave sda 0x4001 and no
    // ejecting. The raidSet flag overrides both.
    set->updateAttributesFromService({mediaEntry("md0"), sdaDevice});
    EXPECT_EQ(set->ioTransport(), 0x10004u);
    EXPECT_TRUE(set->isEjectable());

    // An entry whose properties cannot be read makes the update report false, which is the result
    // the other tests assert against.
    KTMediaServiceEntry gone = mediaEntry("sdz1");
    gone.propertiesReadable = false;
    EXPECT_FALSE(makeMedia("sdz1", nullptr)->updateAttributesFromService({gone, {}}));
}

}  // namespace
