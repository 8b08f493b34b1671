// How an initialization request becomes the disk tool's command line, and
// how the tool's listing and APFS answers are read.
#include <gtest/gtest.h>

#include "daemon/server/command_server.h"

namespace {

// The percent signs mark a partition type GUID where a file system name would stand. The listing
// further down shows the same GUID without them.
const std::string kPlaceholder = "%FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF%";
// The GUID of an EFI system partition. A volume of this type is accepted in a request but gets no
// arguments of its own.
const std::string kEFI = "%C12A7328-F81F-11D2-BA4B-00A0C93EC93B%";

// An absent name or size leaves its key out of the dictionary, which is not the same as an empty
// or zero value: no size asks for the rest of the disk, while an empty name is set and refused.
ns::Value vol(const std::string& type, std::optional<std::string> name, std::optional<std::int64_t> size)
{
    ns::Dict d{{"type", type}};
    if (name) d.set("name", ns::Value(*name));
    if (size) d.set("size", ns::Value(*size));
    return ns::Value(d);
}

TEST(InitializeDiskArguments, FollowTheRequestOrRefuseIt)
{
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        ns::Dict request;
        V args;
        // Empty unless the request is refused. An MBR request without volumes also gives no
        // arguments, so this text alone tells a refusal from nothing to do.
        std::string error;
    };
    const ns::Array gptVolumes{vol(kEFI, std::nullopt, 209715200), vol("JHFS+", "Data", 1000000),
                               vol("ExFAT", "Ex", 2000000), vol(kPlaceholder, std::nullopt, std::nullopt)};
    // The count is 3 for four volumes because the EFI one is left out. Then come three arguments
    // per volume: type, name and size, with B after a size in bytes. The last volume has neither
    // name nor size, so it gets %noformat% and R, the rest of the disk.
    const V gptArgs = {"3", "GPTFormat", "JHFS+", "Data", "1000000B", "ExFAT", "Ex", "2000000B",
                       kPlaceholder, "%noformat%", "R"};
    V gpt4 = gptArgs;
    const std::vector<Case> cases = {
        {"GPT with EFI, two volumes and the rest", ns::Dict{{"table_type", 2}, {"volumes", gptVolumes}}, gptArgs, ""},
        {"table type 4 is GPT", ns::Dict{{"table_type", 4}, {"volumes", gptVolumes}}, gpt4, ""},
        {"MBR", ns::Dict{{"table_type", 3}, {"volumes", ns::Array{vol("MS-DOS FAT32", "STICK", std::nullopt)}}},
         V{"1", "MBRFormat", "MS-DOS FAT32", "STICK", "R"}, ""},
        {"APM", ns::Dict{{"table_type", 1}, {"volumes", ns::Array{vol("JHFS+", "Old", std::nullopt)}}},
         V{"1", "APMFormat", "JHFS+", "Old", "R"}, ""},
        {"no volumes, GPT", ns::Dict{{"table_type", 2}, {"name", "Disk"}},
         V{"1", "GPTFormat", "Journaled HFS+", "Disk", "100%"}, ""},
        {"no volumes, APM, no name", ns::Dict{{"table_type", 1}},
         V{"1", "APMFormat", "Journaled HFS+", "Velmora", "100%"}, ""},
        {"no volumes, MBR: nothing", ns::Dict{{"table_type", 3}}, V{}, ""},
        {"bad table type", ns::Dict{{"table_type", 7}, {"volumes", gptVolumes}}, V{}, "nil @ 50!"},
        {"a volume without type", ns::Dict{{"table_type", 2}, {"volumes", ns::Array{ns::Value(ns::Dict{{"name", "x"}})}}},
         V{}, "nil @ 57!"},
        {"two rests",
         ns::Dict{{"table_type", 2},
                  {"volumes", ns::Array{vol("JHFS+", "A", std::nullopt), vol("ExFAT", "B", std::nullopt)}}},
         V{}, "A volume was already specified to take all space."},
        {"a negative size", ns::Dict{{"table_type", 2}, {"volumes", ns::Array{vol("JHFS+", "A", -4096)}}}, V{},
         "A volume's name or size is not valid."},
        {"an empty name", ns::Dict{{"table_type", 2}, {"volumes", ns::Array{vol("JHFS+", "", std::nullopt)}}}, V{},
         "A volume's name or size is not valid."},
        {"only EFI", ns::Dict{{"table_type", 2}, {"volumes", ns::Array{vol(kEFI, std::nullopt, 1000)}}}, V{},
         "No volume to make."},
    };
    // The error string is new for each case, so a message from an earlier refusal cannot pass for
    // this one's.
    for (const Case& c : cases) {
        std::string error;
        EXPECT_EQ(VLInitializeDiskArguments(c.request, &error), c.args) << c.what;
        EXPECT_EQ(error, c.error) << c.what;
    }
}

TEST(InitializeDiskListing, TheFirstPlaceholderPartitionBecomesTheContainer)
{
    // The disk tool's listing, with line ends and erase sequences of a terminal.
    const std::string listing =
        "/dev/loop3:\r\n"
        "   #:                       TYPE NAME                    SIZE       IDENTIFIER\r\n"
        "   0:      GUID_partition_scheme                        *268.4 MB   loop3\r\n"
        "   1:                  Apple_HFS Data                    67.1 MB    loop3p1\x1b[K\r\n"
        "   2: FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF               100.7 MB   loop3p2\r"
        "   3: FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF \xe2\x80\x9cX\xe2\x80\x9d             90.2 MB    loop3p3\n";
    // Starts at a value no count can have, so the 1 expected below must have been stored by the
    // call.
    int others = -1;
    // Both loop3p2 and loop3p3 have the placeholder type, and the first listed is the answer. Its
    // row ends in a lone carriage return, which must end a line just as a line feed does, or the
    // two rows would run together.
    EXPECT_EQ(VLContainerPartitionInListing(listing, &others), std::optional<std::string>("loop3p2"));
    EXPECT_EQ(others, 1);
    EXPECT_EQ(VLContainerPartitionInListing("   1:                  Apple_HFS Data    67.1 MB    sdb1\n", &others),
              std::nullopt);
    EXPECT_EQ(VLContainerOfAPFSOperation("Creating container\r\nDisk from APFS operation: nvme0n1p2\r\nDone\r\n"),
              std::optional<std::string>("nvme0n1p2"));
    // With no name after the colon the answer is nullopt, not an empty string that a caller could
    // take for a device.
    EXPECT_EQ(VLContainerOfAPFSOperation("Disk from APFS operation: \n"), std::nullopt);
}

TEST(InitializeDiskListing, RoleLettersOfTheFlags)
{
    // Bit 0x04 gives B, 0x08 gives R and 0x10 gives V, joined in that order: 0x14 is 0x04 + 0x10,
    // so BV. The bits of 0x03 have no letter, and flags without a letter read as 0.
    for (const auto& [flags, text] : std::vector<std::pair<std::uint64_t, std::string>>{
             {0, "0"}, {0x1C, "BRV"}, {0x04, "B"}, {0x08, "R"}, {0x10, "V"}, {0x14, "BV"}, {0x03, "0"}})
        EXPECT_EQ(VLAPFSRoleText(flags), text) << flags;
}

} // namespace
