/*
 * Checks how disk and volume initialization requests are worked out, from a set of existing
 * volumes, from one chosen format, or from a single piece of media. The tests build fake media
 * objects in memory, hand them to the task factories, and compare the resulting template, or the
 * request the fixture's daemon recorded, with a literal dictionary. Volume names and format types
 * are also checked directly, without running a task. The filesystem policy is static state shared
 * by the tests, so a test that replaces it has to put the default back.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "media/media.h"
#include "tasks/operations/initialize_tasks.h"
#include "tasks/tests/support/task_fixtures.h"

using namespace vltest;

namespace {

using MediaPtr = std::shared_ptr<KTMedia>;

// Builds one media object with just the fields the template code is tested on. Only the
// child-to-parent link is set here; a test that needs the parent to know its children must fill
// e_children itself, once the children exist.
MediaPtr media(const std::string& bsd, KTMediaFSType type, const std::string& name, std::uint64_t size,
               const MediaPtr& parent = nullptr, std::initializer_list<KTMediaFlag> flags = {})
{
    auto m = KTMedia::initWithDeviceName(bsd, {});
    m->modify([&](KTMediaFields& f) {
        f.e_fsType = type;
        f.e_volName = name;
        f.e_size = size;
        f.e_parent = parent;
        for (auto flag : flags) f.set(flag, true);
    });
    return m;
}

// A container has no name of its own. Its size matters, because its volumes are created with size
// 0 and the template takes the size from here.
MediaPtr container(const std::string& bsd, std::uint64_t size)
{
    return media(bsd, kKTMediaFSTypeAPFSContainer, "", size, nullptr, {KTMediaFlag::apfsContainer});
}

// Array elements are ns::Value, so each expected dictionary is wrapped before it goes into an
// ns::Array.
ns::Value entry(ns::Dict d) { return ns::Value(std::move(d)); }

// TaskTest supplies the daemon member, whose starts list records the requests that running tasks
// send.
class InitializeTemplateTest : public TaskTest {};

TEST_F(InitializeTemplateTest, ExistingVolumesGiveTheTemplateThatRecreatesThem)
{
    // Kept as a constant because the expected recovery entry is this size plus an allowance that
    // depends on the device: 75500032 more with 512-byte blocks (725502464 in all), 180400128 more
    // in the 4096-byte case.
    const std::uint64_t recovery = 650002432;
    auto hfs = media("sdb2", kKTMediaFSTypeHFSPlusJ, "Data", 4000000000);
    auto hfsCS = media("sdb3", kKTMediaFSTypeHFSPlusCSJ, "Code", 3000000000, nullptr, {KTMediaFlag::caseSensitive});
    auto rec = media("sdb4", kKTMediaFSTypeHFSPlusJ, "", recovery, nullptr, {KTMediaFlag::roleRecovery});
    auto ntfs = media("sdb5", kKTMediaFSTypeNTFS, "WIN", 2000000000);
    auto efi = media("sdb1", kKTMediaFSTypeFAT, "EFI", 200000000);
    // The file system type is FAT, so it is the Content value that marks this as an EFI partition.
    // It gets no entry in the template, and a list holding nothing else gives no template at all.
    efi->modify([](KTMediaFields& f) { f.e_media.set("Content", "EFI"); });
    auto ext4 = media("sdb6", kKTMediaFSTypeExt4, "linux", 1000000);
    auto c1 = container("sdc2", 9000000000);
    // The data role shows up as flags 2 in the expected entry. The system role and group
    // membership on the next volume leave its flags at 0.
    auto a1 = media("sdc2v1", kKTMediaFSTypeAPFS, "Home", 0, c1, {KTMediaFlag::apfsVolume, KTMediaFlag::roleData});
    auto a2 = media("sdc2v2", kKTMediaFSTypeAPFS, "Work", 0, c1,
                    {KTMediaFlag::apfsVolume, KTMediaFlag::caseSensitive, KTMediaFlag::roleSystem,
                     KTMediaFlag::groupMember});
    auto c2 = container("sdd2", 9000000000);
    auto b1 = media("sdd2v1", kKTMediaFSTypeAPFS, "Other", 0, c2, {KTMediaFlag::apfsVolume});
    // The children are linked after both volumes exist, since each volume needed the container as
    // its parent first. What is listed follows the volumes passed in, not this list: the case that
    // passes only a1 expects Home without Work.
    c1->modify([&](KTMediaFields& f) { f.e_children = {a1, a2}; });
    c2->modify([&](KTMediaFields& f) { f.e_children = {b1}; });

    // A lone ordinary volume carries no size, so it can take the whole disk, while two HFS volumes
    // each keep theirs. A recovery volume under GUID keeps a size and leaves the data volume
    // without one; under MBR it becomes plain JHFS+, takes the default name because its own is
    // empty, and neither entry has a size.
    struct Case {
        const char* name;
        std::uint32_t blockSize;
        // 2 is GUID, 3 is MBR and 4 is the hybrid scheme. The choice changes entry types: NTFS
        // becomes FAT32 under 3 but a basic data partition under 2.
        std::int32_t scheme;
        std::vector<MediaPtr> volumes;
        // nullopt means the whole layout is refused. One volume without a usable format, such as
        // ext4, is enough for that, and so are volumes from two different containers; unlike EFI,
        // they are not just left out.
        std::optional<ns::Array> expected;
    } cases[] = {
        {"one HFS volume fills the disk", 512, 2, {hfs},
         ns::Array{entry({{"type", "JHFS+"}, {"name", "Data"}})}},
        {"two volumes keep their sizes", 512, 2, {hfs, hfsCS},
         ns::Array{entry({{"type", "JHFS+"}, {"name", "Data"}, {"size", 4000000000u}}),
                   entry({{"type", "JHFSX"}, {"name", "Code"}, {"size", 3000000000u}})}},
        {"a recovery volume on GUID gets its room", 512, 2, {efi, hfs, rec},
         ns::Array{entry({{"type", "JHFS+"}, {"name", "Data"}}),
                   entry({{"type", VLRecoveryPartitionType}, {"name", "Recovery HD"}, {"size", 725502464u}})}},
        {"a recovery volume on a 4K device", 4096, 4, {hfs, rec},
         ns::Array{entry({{"type", "JHFS+"}, {"name", "Data"}}),
                   entry({{"type", VLRecoveryPartitionType}, {"name", "Recovery HD"},
                          {"size", recovery + 180400128u}})}},
        {"a recovery volume under MBR is an ordinary volume", 512, 3, {hfs, rec},
         ns::Array{entry({{"type", "JHFS+"}, {"name", "Data"}}), entry({{"type", "JHFS+"}, {"name", "Velmora"}})}},
        {"NTFS under MBR", 512, 3, {ntfs, hfs},
         ns::Array{entry({{"type", "FAT32"}, {"name", "WIN"}, {"size", 2000000000u}}),
                   entry({{"type", "JHFS+"}, {"name", "Data"}, {"size", 4000000000u}})}},
        {"NTFS under GUID", 512, 2, {ntfs, hfs},
         ns::Array{entry({{"type", VLBasicDataPartitionType}, {"name", "WIN"}, {"size", 2000000000u}}),
                   entry({{"type", "JHFS+"}, {"name", "Data"}, {"size", 4000000000u}})}},
        {"two APFS volumes of one container", 512, 2, {a1, a2},
         ns::Array{entry({{"type", VLAPFSContainerPartitionType},
                          {"volumes", ns::Value(ns::Array{
                                          entry({{"type", "APFS"}, {"name", "Home"}, {"flags", 2u}, {"nomount", 0}}),
                                          entry({{"type", "Case-sensitive APFS"}, {"name", "Work"}, {"flags", 0u},
                                                 {"nomount", 0}})})}})}},
        {"a container beside an HFS volume keeps its size", 512, 2, {hfs, c1, a1},
         ns::Array{entry({{"type", "JHFS+"}, {"name", "Data"}, {"size", 4000000000u}}),
                   entry({{"type", VLAPFSContainerPartitionType},
                          {"size", 9000000000u},
                          {"volumes", ns::Value(ns::Array{entry(
                                          {{"type", "APFS"}, {"name", "Home"}, {"flags", 2u}, {"nomount", 0}})})}})}},
        {"a second container", 512, 2, {a1, a2, b1}, std::nullopt},
        {"a volume with no format here", 512, 2, {hfs, ext4}, std::nullopt},
        {"nothing to lay out", 512, 2, {efi}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto got = VLInitializeTask::initializeDiskTemplate(c.blockSize, c.scheme, c.volumes, nullptr);
        // Both sides must agree on having a value before either is dereferenced below. A mismatch
        // ends the test, so later cases do not run.
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
        if (got) { EXPECT_EQ(*got, *c.expected) << c.name << ": " << ns::Value(*got).description(); }
    }
}

TEST_F(InitializeTemplateTest, TheDelegateNamesVolumesAndKeepsThemUnmounted)
{
    // Overrides one name and leaves the other to the template: nullopt keeps the volume's own
    // name, and as that is empty for a2, the result is Velmora. Answering false for mounting turns
    // into nomount 1, where the calls with a null delegate expect 0.
    struct Delegate : VLInitializeTaskDelegate {
        std::optional<std::string> volumeNameForMedia(const MediaPtr& m) override
        {
            return m->bsdName() == "sdc2v1" ? std::optional<std::string>("Renamed") : std::nullopt;
        }
        std::optional<bool> shouldVolumeBeMounted(const MediaPtr&) override { return false; }
    } delegate;
    auto c1 = container("sdc2", 9000000000);
    auto a1 = media("sdc2v1", kKTMediaFSTypeAPFS, "Home", 0, c1, {KTMediaFlag::apfsVolume});
    auto a2 = media("sdc2v2", kKTMediaFSTypeAPFS, "", 0, c1, {KTMediaFlag::apfsVolume});
    c1->modify([&](KTMediaFields& f) { f.e_children = {a1, a2}; });
    const auto got = VLInitializeTask::initializeDiskTemplate(512, 2, {a1, a2}, &delegate);
    ASSERT_TRUE(got);
    const ns::Array expected{entry(
        {{"type", VLAPFSContainerPartitionType},
         {"volumes", ns::Value(ns::Array{entry({{"type", "APFS"}, {"name", "Renamed"}, {"flags", 0u}, {"nomount", 1}}),
                                         entry({{"type", "APFS"}, {"name", "Velmora"}, {"flags", 0u},
                                                {"nomount", 1}})})}})};
    EXPECT_EQ(*got, expected) << ns::Value(*got).description();

    struct NoAPFS : VLFilesystemSupportPolicy {
        bool apfsSupported() const override { return false; }
    };
    VLInitializeTask::setFilesystemPolicy(std::make_shared<NoAPFS>());
    // Same volumes and delegate as above, so only the policy can account for the missing template.
    // This is an EXPECT rather than an ASSERT so that the reset on the next line still runs if it
    // fails.
    EXPECT_FALSE(VLInitializeTask::initializeDiskTemplate(512, 2, {a1, a2}, &delegate));
    // Passing null brings back a default policy that supports APFS. Without this, the replacement
    // would stay in force for later tests in the same process.
    VLInitializeTask::setFilesystemPolicy(nullptr);
    EXPECT_TRUE(VLInitializeTask::filesystemPolicy()->apfsSupported());
}

// With a single volume no entry carries a size. Scheme 4 is sent as table_type 2, as are the calls
// that name no scheme, and leaving the format out gives JHFS+ while VLDefaultFileSystemType gives
// case-sensitive APFS.
TEST_F(InitializeTemplateTest, OneVolumeRequestsNameTheirSchemeAndFormat)
{
    auto disk = media("sde", kKTMediaFSTypeUnknown, "", 1u << 30, nullptr, {KTMediaFlag::wholeDisk});
    struct Case {
        const char* name;
        std::shared_ptr<VLInitializeTask> task;
        ns::Dict expected; // null type: no task
    } cases[] = {
        {"hybrid scheme written as GUID, default name", VLInitializeTask::initializeMedia(disk, 4, std::nullopt),
         ns::Dict{{"dev", "sde"}, {"table_type", 2},
                  {"volumes", ns::Value(ns::Array{entry({{"type", "JHFS+"}, {"name", "Velmora"}})})}}},
        {"FAT under MBR", VLInitializeTask::initializeMedia(disk, 3, kKTMediaFSTypeFAT, std::string("STICK")),
         ns::Dict{{"dev", "sde"}, {"table_type", 3},
                  {"volumes", ns::Value(ns::Array{entry({{"type", "FAT32"}, {"name", "STICK"}})})}}},
        {"default file system", VLInitializeTask::initializeMedia(disk, 2, VLDefaultFileSystemType, std::string("A")),
         ns::Dict{{"dev", "sde"}, {"table_type", 2},
                  {"volumes", ns::Value(ns::Array{entry({{"type", "Case-sensitive APFS"}, {"name", "A"}})})}}},
        {"empty container", VLInitializeTask::initializeMediaWithEmptyAPFSContainer(disk),
         ns::Dict{{"dev", "sde"}, {"table_type", 2},
                  {"volumes", ns::Value(ns::Array{entry({{"type", VLAPFSContainerPartitionType}})})}}},
        {"no template", VLInitializeTask::initWithMedia(disk), ns::Dict{{"dev", "sde"}, {"table_type", 2}}},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(c.task) << c.name;
        // The daemon is shared by all the cases, so earlier requests are dropped to make starts[0]
        // belong to this one.
        daemon->starts.clear();
        c.task->run();
        ASSERT_EQ(daemon->starts.size(), 1u) << c.name;
        EXPECT_EQ(daemon->starts[0].selector, "startInitializeDisk:");
        EXPECT_EQ(daemon->starts[0].request, c.expected)
            << c.name << ": " << ns::Value(daemon->starts[0].request).description();
        EXPECT_FALSE(c.task->flags() & vltask::kMaySuspend) << c.name;
        EXPECT_TRUE(c.task->flags() & vltask::kTerminateWhenFinished) << c.name;
        // Finishes the command that run() started, with an empty result, before the next case
        // starts its own.
        c.task->endAsyncCommand(ns::Dict{});
    }
    // A type with no format here never reaches the daemon as an entry without one.
    EXPECT_FALSE(VLInitializeTask::initializeMedia(disk, 2, kKTMediaFSTypeNTFS, std::string("X")));
    EXPECT_FALSE(VLInitializeTask::initializeMedia(disk, 2, kKTMediaFSTypeExt4, std::string("X")));
}

// An accepted type comes back unchanged, and any other throws. Type 11 is refused here even though
// the name check below has rules for it, so the two sets are not the same.
TEST_F(InitializeTemplateTest, FormatTypesOutsideTheFormattableSetAreRefused)
{
    for (KTMediaFSType ok : {2, 3, 4, 5, 10, 13, 15, 0x7FFFFFFF})
        EXPECT_EQ(VLInitializeVolumeTask::validateFormatType(ok), ok);
    for (KTMediaFSType bad : {0, 11, 14, 16, -1})
        EXPECT_THROW(VLInitializeVolumeTask::validateFormatType(bad), std::invalid_argument) << bad;
}

// A refusal carries a code, a message and a name to offer instead. The rules differ by type: a
// colon is replaced under 10, 11 and 13 but accepted under 15, and leading colons are dropped
// rather than replaced, so "::AB" gives "AB" and not "__AB".
TEST_F(InitializeTemplateTest, ProposedVolumeNamesAreCheckedForTheirFileSystem)
{
    // Each name is one character over a limit: 255 for type 15 and 31 for type 2. The same 32
    // characters are accepted for type 4. The table stores raw pointers into these strings, so
    // they must outlive it.
    const std::string long256(256, 'n');
    const std::string long32(32, 'h');
    struct Case {
        const char* name;
        KTMediaFSType type;
        int code; // 0: accepted
        // Null means the expected suggestion is the name cut to the limit, computed in the loop.
        // An empty string means nothing usable was left to suggest.
        const char* suggestion;
    } cases[] = {
        {"data", 10, 63, "DATA"},
        {"MY DISK 2019", 10, 63, "MY DISK 201"},
        {"CAF\xC3\x89", 10, 0, ""},
        {"\xE6\x97\xA5\xE6\x9C\xAC", 10, 45, ""},
        {"A:B", 10, 22, "A_B"},
        {"::AB", 10, 22, "AB"},
        {"A.B|C", 13, 22, "A_B_C"},
        {"a:b", 11, 22, "a_b"},
        {"A:B", 15, 0, ""},
        {long256.c_str(), 15, 63, nullptr},
        {long32.c_str(), 2, 63, nullptr},
        {long32.c_str(), 4, 0, ""},
    };
    for (const auto& c : cases) {
        const auto refusal = VLInitializeVolumeTask::validateProposedVolumeName(c.name, c.type);
        if (c.code == 0) {
            EXPECT_FALSE(refusal) << c.name << " as " << c.type;
            continue;
        }
        ASSERT_TRUE(refusal) << c.name << " as " << c.type;
        EXPECT_EQ(refusal->code, c.code) << c.name;
        EXPECT_FALSE(refusal->message.empty());
        // Cutting by bytes is right here because the long names are plain ASCII, one byte per
        // character.
        const std::string expected =
            c.suggestion ? c.suggestion : std::string(c.name).substr(0, c.type == 2 ? 31 : 255);
        EXPECT_EQ(refusal->suggestedName, expected) << c.name;
        // What is suggested passes the same step.
        const auto again = VLInitializeVolumeTask::validateProposedVolumeName(refusal->suggestedName, c.type);
        // Only the same code is ruled out. A suggestion, for example an empty one, may still be
        // refused for a different reason.
        if (again) { EXPECT_NE(again->code, c.code) << c.name << " -> " << refusal->suggestedName; }
    }
    // A cut never splits a character written as a surrogate pair.
    std::string emoji;
    for (int i = 0; i < 16; ++i) emoji += "\xF0\x9F\x98\x80"; // 32 UTF-16 units
    const auto cut = VLInitializeVolumeTask::validateProposedVolumeName(emoji, 2);
    ASSERT_TRUE(cut);
    // The limit of 31 units falls in the middle of the sixteenth emoji, so that one is dropped
    // whole. Fifteen remain: 30 UTF-16 units, or 60 bytes at four bytes each.
    EXPECT_EQ(cut->suggestedName, emoji.substr(0, 15 * 4));
}

// The factory returns a common base pointer, so the dynamic casts show which path was taken: a
// whole disk gets a task that lays out the disk, a single volume gets one that formats it in
// place.
TEST_F(InitializeTemplateTest, TheMediaFactoryKeepsTheLayoutOrFormatsInPlace)
{
    auto disk = media("sdf", kKTMediaFSTypeUnknown, "", 1u << 30, nullptr,
                      {KTMediaFlag::wholeDisk, KTMediaFlag::leaf});
    auto empty = VLInitializeMediaTask::taskWithMedia(disk);
    auto blank = std::dynamic_pointer_cast<VLInitializeTask>(empty);
    ASSERT_TRUE(blank);
    ASSERT_TRUE(blank->diskTemplate());
    EXPECT_EQ(*blank->diskTemplate(), ns::Array{entry({{"type", "JHFS+"}, {"name", "Velmora"}})});
    // A disk with a volume is re-created with that volume's layout and its own scheme.
    auto part = media("sdf1", kKTMediaFSTypeFAT, "CARD", 1u << 29, disk);
    // The child list and the leaf flag change together, so the disk no longer describes itself as
    // having nothing on it.
    disk->modify([&](KTMediaFields& f) {
        f.e_children = {part};
        f.set(KTMediaFlag::leaf, false);
    });
    auto kept = std::dynamic_pointer_cast<VLInitializeTask>(VLInitializeMediaTask::taskWithMedia(disk));
    ASSERT_TRUE(kept);
    ASSERT_TRUE(kept->diskTemplate());
    // No size is expected even though the volume covers half the disk, because it is the only one.
    EXPECT_EQ(*kept->diskTemplate(), ns::Array{entry({{"type", "FAT32"}, {"name", "CARD"}})});
    auto volume = media("sdg1", kKTMediaFSTypeFAT, "STICK", 1u << 30);
    auto inPlace = std::dynamic_pointer_cast<VLInitializeVolumeTask>(VLInitializeMediaTask::taskWithMedia(volume));
    ASSERT_TRUE(inPlace);
    EXPECT_EQ(inPlace->format(), kKTMediaFSTypeFAT);
    EXPECT_EQ(inPlace->volumeName(), "STICK");
    // A volume the initialize tasks cannot make gets no task (no exception).
    auto ext4 = media("sdg2", kKTMediaFSTypeExt4, "root", 1u << 30);
    EXPECT_FALSE(VLInitializeMediaTask::taskWithMedia(ext4));
    // An empty name falls back to "Untitled" when formatting in place, unlike the "Velmora" used
    // in disk templates.
    EXPECT_EQ(VLInitializeVolumeTask::initWithMedia(volume, kKTMediaFSTypeFAT, "")->volumeName(), "Untitled");
}

} // namespace
