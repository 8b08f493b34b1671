/*
 * Checks the free functions that name file system numbers, find the number for a mount type name,
 * display partition types and turn APFS role lists into bits. Each test walks a table of inputs
 * with their expected results. Numbers and names are not inverses: types 2 to 5 share the short
 * name hfs, which maps back to 2, and 14 and 15 share apfs, which maps back to 15. A change to one
 * direction therefore has to be checked against the other table too.
 */
#include "media/fs_types.h"

#include <gtest/gtest.h>

#include "base/tests/trace_capture.h"

namespace {

struct FSNames {
    KTMediaFSType type;
    const char* shortName;
    const char* displayName;  // null: none
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of FSNames; without it a failing row would be printed as raw bytes.
void PrintTo(const FSNames& c, std::ostream* os) { *os << "type " << c.type; }

class FSTypeNames : public ::testing::TestWithParam<FSNames> {};

TEST_P(FSTypeNames, ShortAndDisplayName)
{
    const FSNames& c = GetParam();
    EXPECT_EQ(KTMediaFileSystemShortName(c.type), c.shortName);
    const auto display = KTMediaFileSystemDisplayName(c.type);
    if (c.displayName) {
        ASSERT_TRUE(display.has_value());
        EXPECT_EQ(*display, c.displayName);
    } else {
        // The streamed text is evaluated only when the expectation fails, which is when display
        // holds a value, so an empty optional is not dereferenced here.
        EXPECT_FALSE(display.has_value()) << *display;
    }
}

// The display name Unknown starts at 0x7fff: 32766, one below it, has none, and neither do 23 and
// -1, while 0x8000 and 40000 do. These rows also need KTMediaFSType to be signed and wider than 16
// bits, or the braces would not compile.
INSTANTIATE_TEST_SUITE_P(
    Table, FSTypeNames,
    ::testing::Values(FSNames{0, "ext2", "Linux Ext2"}, FSNames{1, "ext3", "Linux Ext3 (Journaled)"},
                      FSNames{2, "hfs", "Mac OS Standard"}, FSNames{3, "hfs", "Mac OS Extended"},
                      FSNames{4, "hfs", "Mac OS Extended (Journaled)"},
                      FSNames{5, "hfs", "Mac OS Extended (Case-sensitive, Journaled)"}, FSNames{6, "ufs", "UNIX"},
                      FSNames{7, "cd9660", "ISO 9660"}, FSNames{8, "cddafs", "CD Audio"},
                      FSNames{9, "udf", "Universal Disk Format (UDF)"}, FSNames{10, "msdos", "Windows FAT"},
                      FSNames{11, "ntfs", "Windows NTFS"}, FSNames{12, "zfs", "ZFS"},
                      FSNames{13, "exfat", "Windows Extended FAT"}, FSNames{14, "apfs", "APFS Container"},
                      FSNames{15, "apfs", "APFS"},
                      // The Linux entries.
                      FSNames{16, "ext4", "Linux Ext4 (Journaled)"}, FSNames{17, "xfs", "XFS"},
                      FSNames{18, "btrfs", "Btrfs"}, FSNames{19, "f2fs", "F2FS"}, FSNames{20, "swap", "Linux Swap"},
                      FSNames{21, "crypto_LUKS", "LUKS Encrypted"},
                      FSNames{22, "LVM2_member", "LVM Physical Volume"},
                      // Outside the table.
                      FSNames{23, "Unknown", nullptr}, FSNames{40000, "Unknown", "Unknown"},
                      FSNames{32766, "Unknown", nullptr}, FSNames{0x7fff, "Unknown", "Unknown"},
                      FSNames{0x8000, "Unknown", "Unknown"}, FSNames{-1, "Unknown", nullptr}),
    [](const ::testing::TestParamInfo<FSNames>& info) {
        // Test names may hold no minus sign and must be unique, so -1 becomes minus1 and 40000
        // becomes type40000. A type listed twice in the table would clash here.
        const auto t = info.param.type;
        return t < 0 ? "minus" + std::to_string(-t) : "type" + std::to_string(t);
    });

// The lookup respects case, so EXT4 is unknown although ext4 is 16. Several names can lead to one
// type, as ntfs, ufsd_NTFS and ntfs3 do to 11. Type 0 is ext2, so a failed lookup is told by
// 0x7fff and not by zero.
TEST(FSTypeForMountType, KernelAndSuiteNames)
{
    struct Case {
        const char* name;
        KTMediaFSType type;
    } cases[] = {
        {"ext2", 0},      {"ext3", 1},      {"hfs", 2},        {"ufs", 6},     {"cd9660", 7},  {"cddafs", 8},
        {"udf", 9},       {"msdos", 10},    {"ntfs", 11},      {"ufsd_NTFS", 11}, {"zfs", 12}, {"exfat", 13},
        {"apfs", 15},     {"Unknown", 0x7fff}, {"vfat", 10},   {"iso9660", 7}, {"hfsplus", 3}, {"ntfs3", 11},
        {"ext4", 16},     {"xfs", 17},      {"btrfs", 18},     {"f2fs", 19},   {"tmpfs", 0x7fff},
        {"fuseblk", 0x7fff}, {"EXT4", 0x7fff}, {"", 0x7fff},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KTMediaFSTypeForMountTypeName(c.name), c.type) << c.name;
}

// GUIDs match in either case, and a text without a name comes back as it was given, whether it is
// a GUID, a name, an MBR type such as 0x83 or empty.
TEST(PartitionTypes, NamesForGUIDsAndOtherTextsUnchanged)
{
    struct Case {
        const char* content;
        const char* display;
    } cases[] = {
        {"52637672-7900-11AA-AA11-00306543ECAC", "Apple_APFS_Recovery"},
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI"},
        {"c12a7328-f81f-11d2-ba4b-00a0c93ec93b", "EFI"},  // as Linux tools write it
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "ExFAT"},
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux_Filesystem"},
        {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux_Swap"},
        {"EF57347C-0000-11AA-AA11-00306543ECAC", "EF57347C-0000-11AA-AA11-00306543ECAC"},
        {"Apple_HFS", "Apple_HFS"},
        {"0x83", "0x83"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KTMediaPartitionTypeDisplay(c.content), c.display) << c.content;
}

TEST(APFSRoles, ArrayGivesBitsAndTracesUnknownNames)
{
    kt_test::trace_capture capture;
    struct Case {
        ns::Array roles;
        std::uint32_t bits;
        std::vector<std::string> unknown;
    } cases[] = {
        {ns::Array{"System"}, KTMediaRoleBits::System, {}},
        {ns::Array{"preboot"}, KTMediaRoleBits::PreBoot, {}},
        {ns::Array{"Recovery", "Data"}, KTMediaRoleBits::Recovery | KTMediaRoleBits::Data, {}},
        {ns::Array{"VM", "Update"}, KTMediaRoleBits::VM | KTMediaRoleBits::Update, {}},
        {ns::Array{"recovery"}, 0, {"recovery"}},  // only PreBoot ignores case
        {ns::Array{"Backup", "Data"}, KTMediaRoleBits::Data, {"Backup"}},
        {ns::Array{}, 0, {}},
    };
    for (const Case& c : cases) {
        // The capture lives through all rows and its records pile up, so the count before the call
        // marks where this row's own records begin.
        const auto before = capture.records(101).size();
        EXPECT_EQ(KTMediaAPFSRolesFromArray(c.roles), c.bits) << c.roles.size();
        const auto records = capture.records(101);
        // An assertion and not an expectation, since the loop below indexes the records by the
        // expected count.
        ASSERT_EQ(records.size() - before, c.unknown.size());
        for (std::size_t i = 0; i < c.unknown.size(); ++i) {
            const auto& r = records[before + i];
            EXPECT_EQ(r.format, "unknown APFS role: %s");
            EXPECT_EQ(r.level, 2);
            ASSERT_EQ(r.texts.size(), 1u);
            EXPECT_EQ(r.texts[0], c.unknown[i]);
        }
    }
}

}  // namespace
