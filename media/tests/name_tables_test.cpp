/*
 * Checks the lookup functions that turn media type names, connection names and codes, and status
 * codes into each other or into text, plus the probe for exFAT support. Each test runs rows of
 * input and expected answer, or reads fixed entries of a dictionary, and most print the row's
 * input when it fails. The tests share no state; the transport test also reads the trace log, and
 * the exFAT test builds small folders on disk and then asks the real machine.
 */
#include "media/name_tables.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/tests/command_output.h"
#include "base/tests/trace_capture.h"
#include "testing/scratch_dir.h"

namespace {

TEST(OpticalTables, TypesForNamesAndNamesForTypes)
{
    // The type 0 is both the answer for "CD-ROM" and the fallback for a name that isn't matched,
    // such as "Floppy". Matching is case-sensitive: "DVD-R" gives 4 but "dvd-r" gives 0.
    struct Case {
        const char* name;
        std::uint32_t type;
    } types[] = {{"CD-ROM", 0},     {"CD-RW", 2},     {"DVD-R", 4},    {"DVD+RW", 7},    {"HD DVD-ROM", 3},
                 {"HD DVD-R", 6},   {"HD DVD-RAM", 8}, {"BD-ROM", 9},  {"BD-RE", 11},    {"Floppy", 0},
                 {"dvd-r", 0}};
    for (const Case& c : types)
        EXPECT_EQ(KTOpticalMediaTypeForName(c.name), c.type) << c.name;

    struct Name {
        std::uint32_t type;
        const char* name;
    } names[] = {{0, "CD-ROM"},       {3, "DVD-ROM"},           {8, "DVD-RAM"},
                 {9, "Blu-ray"},      {10, "Blu-ray Recordable"}, {11, "Blu-ray Record/Erase"},
                 {32767, "Unknown Optical Disc"}};
    for (const Name& c : names) {
        // Stops the test before the next line would dereference an empty optional.
        ASSERT_TRUE(KTOpticalMediaNameForType(c.type).has_value()) << c.type;
        EXPECT_EQ(*KTOpticalMediaNameForType(c.type), c.name);
    }
    // 12 is one past the Blu-ray types and 32766 one below the special 32767, so neither may
    // borrow a neighbour's name.
    EXPECT_FALSE(KTOpticalMediaNameForType(12).has_value());
    EXPECT_FALSE(KTOpticalMediaNameForType(32766).has_value());
}

TEST(InterconnectTable, LocationsAndBuses)
{
    // Unlike the optical lookup, an unmatched text gives no value instead of 0. Two texts may
    // share a code: "SAS" and "SCSI Parallel Interface" both give 0x1000.
    struct Case {
        const char* text;
        std::optional<std::uint32_t> code;
    } cases[] = {{"Internal", 1},  {"External", 2},    {"File", 4},        {"RAM", 0x80004},
                 {"USB", 0x800},   {"SAS", 0x1000},    {"SCSI Parallel Interface", 0x1000},
                 {"SATA", 0x4000}, {"PCI-Express", 0x200000}, {"Secure Digital", 0x40000},
                 {"Virtio", 0x800000}, {"Virtual Interface", 0x2000},
                 {"usb", std::nullopt}, {"NVMe", std::nullopt}};
    for (const Case& c : cases)
        EXPECT_EQ(KTMediaInterconnectCode(c.text), c.code) << c.text;
}

TEST(TransportNames, KnownCodesUnknownCodesAndTheBugRecord)
{
    kt_test::trace_capture capture;
    // "Unknown" alone does not imply a trace record: 0x80000000 and 0x80000005 get that name
    // silently, while 0 and 0x300 also log the missing name.
    struct Case {
        std::uint32_t code;
        const char* name;
        bool bugRecord;
    } cases[] = {
        {0x800, "USB", false},         {0x4000, "SATA", false},   {0x2000, "Disk Image", false},
        {0x80000, "RAM", false},       {4, "Virtual", false},     {0x80000000, "Unknown", false},
        {0x800000, "Virtio", false},
        {0x80000005, "Unknown", false}, {0, "Unknown", true},     {0x300, "Unknown", true},
    };
    for (const Case& c : cases) {
        // The capture keeps the records of earlier rows, so a row is judged by how far the count
        // grows.
        const auto before = capture.records(101).size();
        EXPECT_EQ(KTMediaTransportName(c.code), c.name) << std::hex << c.code;
        const auto records = capture.records(101);
        // Must hold before records.back() is read below, which could otherwise be an earlier row's
        // record or not exist.
        ASSERT_EQ(records.size() - before, c.bugRecord ? 1u : 0u) << std::hex << c.code;
        if (c.bugRecord) {
            EXPECT_EQ(records.back().format, "BUG: missing name for transport type: %u");
            EXPECT_EQ(records.back().level, 1);
            ASSERT_EQ(records.back().numbers.size(), 1u);
            EXPECT_EQ(records.back().numbers[0], c.code);
        }
    }
}

// A Unix error as the disk service wraps it: sub-system 3 in bits 14 to 25.
constexpr std::uint32_t wrapped(unsigned err) { return (0xF8DA0000u & ~(0xfffu << 14)) | (3u << 14) | err; }

TEST(DiskArbitrationStatus, TextForEachKindOfStatus)
{
    // wrapped(EBUSY) clears bits 14 to 25 of 0xF8DA0000, leaving 0xF8000000, then adds 0xC000 and
    // 16: 0xF800C010. The low bits alone don't settle the text: wrapped(EPERM) and 0xF8DA0001 both
    // end in 1 but read differently. A wrapped error of 0 gives empty text though the status
    // itself is not 0.
    struct Case {
        std::uint32_t status;
        const char* text;
    } cases[] = {
        {0, ""},
        {wrapped(EBUSY), "Device is busy"},
        {16, "Device is busy"},
        {60, "Device not ready"},
        {ETIMEDOUT, "Device not ready"},
        {wrapped(EPERM), "Operation not permitted"},
        {wrapped(ENOENT), "Device not found"},
        {wrapped(ENXIO), "Device not ready"},
        {wrapped(EINVAL), "Bad argument"},
        {wrapped(5), "Unknown Error"},
        {wrapped(23), "Unknown Error"},
        {wrapped(0), ""},
        {0xF8DA0001, "Unknown Error"},
        {0xF8DA0002, "Device is busy"},
        {0xF8DA0009, "Not authorized"},
        {0xF8DA000C, "Unsupported request"},
        {0xF8DA000D, "Unknown Error"},
        {0xF8DA0010, "Device is busy"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(KTDiskArbitrationStatusText(c.status), c.text) << std::hex << c.status;
}

TEST(DiskArbitrationStrings, TableAndOperationTexts)
{
    const ns::Dict& strings = KTDiskArbitrationStrings();
    const auto table = strings.array("DAStringsTableKey");
    ASSERT_TRUE(table.has_value());
    // Guards the index 12 below, the last of 13 entries; its text is the one expected above for
    // 0xF8DA000C.
    ASSERT_EQ(table->size(), 13u);
    EXPECT_EQ((*table)[0].stringValue(), "");
    EXPECT_EQ((*table)[12].stringValue(), "Unsupported request");
    EXPECT_EQ(strings.valueAtPath({"KTMediaNotificationMounted", "DAOpTitleKey"}).stringValue(), "Mount");
    EXPECT_EQ(strings.valueAtPath({"KTMediaNotificationUnmounted", "DAOpMessageKey"}).stringValue(),
              "The drive may be in use by an application.");
    EXPECT_EQ(strings.valueAtPath({"DAEjectStringsKey", "DAOpTitleKey"}).stringValue(), "Eject");
    // Eject has a title but no message, and the lookup answers with a null value.
    EXPECT_TRUE(strings.valueAtPath({"DAEjectStringsKey", "DAOpMessageKey"}).isNull());
}

}  // namespace

namespace {

TEST(ExFATSupport, KernelFileSystemOrMountHelper)
{
    velmora_test::ScratchDir dir("media-exfat");
    struct Case {
        const char* what;
        const char* filesystems;  // null: no such file
        bool helper;
        bool expected;
    } cases[] = {
        {"kernel", "nodev\tsysfs\n\text4\n\texfat\n", false, true},
        {"helper only", "nodev\tsysfs\n\text4\n", true, true},
        {"neither", "nodev\tsysfs\n\text4\n\tvfat\n", false, false},
        {"a name that only contains it", "\texfat2\nnodev\tnotexfat\n", false, false},
        {"no table", nullptr, false, false},
    };
    // Numbers a fresh folder for each row, so a helper or table written for one row cannot change
    // the next.
    int n = 0;
    for (const Case& c : cases) {
        const std::string folder = dir.path() + "/" + std::to_string(n++);
        std::filesystem::create_directories(folder + "/sbin");
        if (c.filesystems)
            velmora_test::writeFile(folder + "/filesystems", c.filesystems);
        // The helper is an empty file: its presence under the right name is enough.
        if (c.helper)
            velmora_test::writeFile(folder + "/sbin/mount.exfat", "");
        EXPECT_EQ(KTMediaHasExFATSupport(folder + "/filesystems", folder + "/sbin"), c.expected) << c.what;
    }
    // This machine's answer, as the shell finds it.
    int status = -1;
    // The pattern wants whitespace or the line start before exfat and the line end after it, so it
    // rejects exfat2 and notexfat like the rows above.
    kt_test::command_output("grep -qE '(^|\\s)exfat$' /proc/filesystems || test -e /sbin/mount.exfat", &status);
    EXPECT_EQ(KTMediaHasExFATSupport(), status == 0);
}

}  // namespace
