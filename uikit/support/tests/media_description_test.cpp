// The media description of fake media, and the antivirus-conflict check
// over fake module lists.
#include "uikit/support/antivirus_check.h"
#include "uikit/support/media_description.h"

#include "media/fs_types.h"
#include "media/media.h"
#include "media/tests/media_test_support.h"
#include "platform/foundation/run_loop.h"
#include "tasks/operations/loaded_kexts.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

namespace {

using media_test::makeMedia;
using velmora_test::ScratchDir;

// A whole disk with a serial number and one volume on it.
struct Disk {
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    std::shared_ptr<KTMedia> disk;
    std::shared_ptr<KTMedia> volume;

    explicit Disk(std::uint32_t transport, bool solidState = false)
    {
        disk = makeMedia("sdz", table, [&](KTMediaFields& f) {
            f.e_media.set("Size", std::uint64_t(500107862016));
            f.e_devBlockSize = 512;
            f.e_model = "Disk Model";
            f.set(KTMediaFlag::solidState, solidState);
            // Only the disk gets the serial number. The tests then look for it in the volume's
            // description, where it must not turn up through the link made below.
            f.e_values.set(kKTMediaSerialNumberKey, "S3Z9NB0K123456");
        });
        disk->setIOTransport(transport);
        volume = makeMedia("sdz1", table, [&](KTMediaFields& f) {
            f.e_media.set("Size", std::uint64_t(499000000000));
            f.e_devBlockSize = 4096;
            f.e_fsType = kKTMediaFSTypeExFAT;
            f.e_volName = "Photos";
            f.set(KTMediaFlag::solidState, solidState);
        });
        volume->setIOTransport(transport);
        media_test::link(disk, volume);
    }
};

// The description must come from the volume's own fields: 499000000000 bytes in blocks of 4096,
// not the disk's 500107862016 in blocks of 512.
TEST(MediaDescription, NamesConnectionMediumAndFileSystemButNoSerial)
{
    Disk d(2, true);
    ns::Dict v = KTMediaDescriptionDictionary(d.volume);
    EXPECT_EQ(v.string("connection"), "external");
    EXPECT_EQ(v.string("medium"), "SSD");
    EXPECT_EQ(v.string("filesystem"), std::string(KTMediaFileSystemShortName(kKTMediaFSTypeExFAT)));
    EXPECT_EQ(v.uint64("size"), 499000000000u);
    EXPECT_EQ(v.uint64("block_size"), 4096u);
    EXPECT_EQ(v.boolean("mounted"), false);
    EXPECT_EQ(v.boolean("logical"), d.volume->isLogicalVolume());
    EXPECT_EQ(v.boolean("boot"), false);
    EXPECT_EQ(v.string("display_name"), "Photos");
    EXPECT_FALSE(v.contains("hid")) << "not its own serial, nor its disk's";
    // A serial number under some other key would pass the check for hid, so the printed text of
    // every value is searched as well.
    for (const auto& [key, value] : v.entries())
        EXPECT_EQ(value.description().find("S3Z9NB0K123456"), std::string::npos) << key;
    // The volume answers no string for the serial key although its disk has one: the lookup does
    // not climb to the disk.
    EXPECT_EQ(d.volume->valueForKey(kKTMediaSerialNumberKey).stringPtr(), nullptr);

    ns::Dict disk = KTMediaDescriptionDictionary(d.disk);
    EXPECT_EQ(disk.string("medium"), "SSD");
    EXPECT_FALSE(disk.contains("filesystem")) << "only a media with a file system names one";
    EXPECT_FALSE(disk.contains("hid"));
}

// The location decides, and the bus bits joined to it by OR do not: 1 is internal and stays so
// with the virtio bus, 4 is virtual and stays so with the disk-image bus.
TEST(MediaDescription, TheConnectionFollowsTheTransportLocation)
{
    struct Case {
        std::uint32_t transport;
        const char* connection;
    } cases[] = {{1, "internal"}, {2, "external"}, {0, "virtual"}, {4, "virtual"},
                 {kKTMediaTransportBusDiskImage | 4, "virtual"}, {kKTMediaTransportBusVirtio | 1, "internal"}};
    for (const auto& c : cases) {
        // Each case makes its own disk with the default solidState of false, which is why each one
        // must read HDD, the virtual ones included.
        Disk d(c.transport);
        EXPECT_EQ(KTMediaDescriptionDictionary(d.disk).string("connection"), c.connection) << c.transport;
        EXPECT_EQ(KTMediaDescriptionDictionary(d.disk).string("medium"), "HDD");
    }
}

// Fusion comes before the solid-state flag: the logical media and both disks under it are marked
// solid state, yet the answer is not SSD.
TEST(MediaDescription, AMediaOverSeveralDevicesIsFusionEvenWhenSolidState)
{
    Disk a(1, true), b(1, true);
    auto table = KTMediaTable::create();
    auto logical = makeMedia("dm-3", table, [&](KTMediaFields& f) {
        f.set(KTMediaFlag::coreStorageLogical, true);
        f.set(KTMediaFlag::solidState, true);
        // The backing store holds weak pointers, so a and b must stay alive until the medium has
        // been asked for.
        f.e_backingStore = std::vector<std::weak_ptr<KTMedia>>{a.disk, b.disk};
    });
    EXPECT_EQ(KTMediaStorageMedium(*logical), "Fusion");
}

TEST(MediaDescription, ANullMediaIsRefused)
{
    try {
        KTMediaDescriptionDictionary(nullptr);
        FAIL();
    } catch (const std::invalid_argument& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("nil @ ")) << e.what();
    }
}

// ---- loaded modules and the antivirus check ---------------------------------

class FakeModules : public ::testing::Test {
protected:
    // Writes a module list in the layout of /proc/modules, with the name in the first column and
    // the same filler after each. Tests pass root_ as the root folder, so this list is read
    // instead of the running system's.
    void modules(const std::vector<std::string>& names)
    {
        std::string text;
        for (const auto& name : names)
            text += name + " 16384 0 - Live 0x0000000000000000\n";
        velmora_test::writeFile(root_ / "proc/modules", text);
    }
    ScratchDir root_{"modules"};
};

// One row: the texts to look for, the mode (KTCountLoadedKextsExact, or 0 for substrings) and the
// count expected against the five modules the test lists.
struct CountCase {
    std::vector<std::string> texts;
    unsigned mode;
    unsigned count;
};

TEST_F(FakeModules, ExactAndSubstringModesCount)
{
    modules({"ext4", "talpa_core", "talpa_linux", "snd_hda_intel", "usb_storage"});
    const CountCase cases[] = {
        {{"talpa_core"}, KTCountLoadedKextsExact, 1},
        {{"talpa-core"}, KTCountLoadedKextsExact, 1}, // the kernel's "-" and "_" are one
        {{"talpa"}, KTCountLoadedKextsExact, 0},      // exact: no part of a name
        {{"TALPA_CORE"}, KTCountLoadedKextsExact, 0}, // exact: the case counts
        {{"talpa_core", "ext4", "missing"}, KTCountLoadedKextsExact, 2},
        {{"talpa"}, 0, 2},                            // substring: each module that holds it
        {{"TALPA"}, 0, 2},                            // without regard to case
        {{"talpa", "core"}, 0, 3},                    // pairs: talpa_core counts twice
        {{"nothing"}, 0, 0},
        {{}, 0, 0},
    };
    for (const auto& c : cases) {
        // Starting from 99 shows that the function writes the count itself, also when the result
        // is 0.
        unsigned count = 99;
        KTCountLoadedKexts(c.texts, &count, c.mode, root_.path());
        EXPECT_EQ(count, c.count) << (c.texts.empty() ? "" : c.texts[0]) << " mode " << c.mode;
    }
    unsigned count = 99;
    KTCountLoadedKexts({"ext4"}, &count, KTCountLoadedKextsExact, root_ / "no-such-root");
    EXPECT_EQ(count, 0u) << "no module list: nothing is loaded";
}

TEST_F(FakeModules, TheRunningSystemsListMatchesLsmod)
{
    // Looks up the running kernel's first module without a root argument, so the default path is
    // tested too. The kernel loads a module name only once, hence exactly 1.
    std::ifstream file("/proc/modules");
    std::string first;
    if (!(file >> first))
        GTEST_SKIP() << "this kernel lists no modules";
    unsigned count = 0;
    KTCountLoadedKexts({first}, &count, KTCountLoadedKextsExact);
    EXPECT_EQ(count, 1u) << first;
}

// Turns the callback into a return value by running the main run loop until the answer arrives.
// nullopt means no conflict, but result also starts that way, so only called tells whether an
// answer came.
std::optional<ns::Error> check(const KTAntivirusCheckOptions& options)
{
    std::optional<ns::Error> result;
    bool called = false;
    KTFindConflictingAntivirus(
        [&](const std::optional<ns::Error>& e) {
            called = true;
            result = e;
        },
        options);
    EXPECT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return called; }));
    return result;
}

// One loaded module is enough: other_mod is missing, but scanner-hook matches the loaded
// scanner_hook, since hyphen and underscore count as the same. The product with no loaded module
// must not appear in the text.
TEST_F(FakeModules, AListedModuleGivesTheConflictNamingItsProduct)
{
    modules({"ext4", "scanner_hook"});
    KTAntivirusCheckOptions options;
    options.root = root_.path();
    options.products = std::vector<KTAntivirusProduct>{{"Scanner One", {"other_mod", "scanner-hook"}},
                                                       {"Scanner Two", {"not_loaded"}}};
    auto conflict = check(options);
    ASSERT_TRUE(conflict);
    EXPECT_EQ(conflict->domain(), "com.kestrunelabs");
    EXPECT_EQ(conflict->code(), 22);
    EXPECT_EQ(conflict->userInfo().string(ns::NSLocalizedDescriptionKey), "Antivirus Potential Conflict");
    const std::string reason = conflict->userInfo().string(ns::NSLocalizedFailureReasonErrorKey).value_or("");
    EXPECT_TRUE(reason.starts_with("\"Scanner One\" may conflict with ")) << reason;
    EXPECT_NE(reason.find("uninstall \"Scanner One\" and restart"), std::string::npos);
    EXPECT_EQ(reason.find("Scanner Two"), std::string::npos);
}

// Symantec has both of its modules loaded and is still named once. The products are given as
// Sophos, Avast, Symantec and must come out in alphabetical order after a blank line.
TEST_F(FakeModules, SeveralProductsAreSortedAndEachNamedOnce)
{
    modules({"sym_a", "sym_b", "sav_mod", "av_mod"});
    KTAntivirusCheckOptions options;
    options.root = root_.path();
    options.products = std::vector<KTAntivirusProduct>{
        {"Sophos Anti-Virus", {"sav_mod"}}, {"Avast Security", {"av_mod"}}, {"Symantec", {"sym_a", "sym_b"}}};
    auto conflict = check(options);
    ASSERT_TRUE(conflict);
    const std::string reason = conflict->userInfo().string(ns::NSLocalizedFailureReasonErrorKey).value_or("");
    EXPECT_TRUE(reason.ends_with("\n\nAvast Security, Sophos Anti-Virus, Symantec")) << reason;
    EXPECT_TRUE(reason.starts_with("The following antivirus applications may conflict with "));
}

TEST_F(FakeModules, AnEmptyTableFindsNothing)
{
    // Modules are loaded here, so finding nothing is due to the empty product table.
    modules({"talpa_core", "anything"});
    KTAntivirusCheckOptions options;
    options.root = root_.path();
    options.products = std::vector<KTAntivirusProduct>{};
    EXPECT_FALSE(check(options));

    // The table the build ships: valid, and (with no confirmed entry yet)
    // empty.
    auto shipped = KTAntivirusProductsAtPath(std::string(VELMORA_UIKIT_SUPPORT_RESOURCE_DIR) + "/AntivirusProducts.plist");
    options.products = shipped;
    EXPECT_FALSE(check(options));
    // Two entries: Scanner, whose module is in the list written above, and one without a modules
    // key, which the reader must drop.
    velmora_test::writeFile(root_ / "table.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><array>"
                            "<dict><key>name</key><string>Scanner</string><key>modules</key><array>"
                            "<string>anything</string></array></dict>"
                            "<dict><key>name</key><string>No modules</string></dict></array></plist>");
    auto read = KTAntivirusProductsAtPath(root_ / "table.plist");
    ASSERT_EQ(read.size(), 1u) << "an entry without modules is no product";
    EXPECT_EQ(read[0].name, "Scanner");
    options.products = read;
    EXPECT_TRUE(check(options));
}

} // namespace
