#include "tasks/media_information_report.h"

#include <gtest/gtest.h>

#include <map>
#include <utility>

#include "media/volume_group.h"
#include "media/tests/media_test_support.h"

void PrintTo(const VLStyledText::Range& r, std::ostream* os) { *os << "{" << r.location << ", " << r.length << "}"; }

using media_test::link;
using media_test::makeMedia;

namespace {

constexpr char nbsp[] = "\xC2\xA0";

// Where a line's label ends: its colon, followed by a blank or by the end
// of the text (a last line whose value is empty loses its blank to the
// trimming); npos for a blank line.
std::size_t labelEnd(const std::string& text, std::size_t at, std::size_t end)
{
    for (std::size_t colon = text.find(':', at); colon != std::string::npos && colon < end;
         colon = text.find(':', colon + 1))
        if (colon + 1 == text.size() || text[colon + 1] == ' ')
            return colon;
    return std::string::npos;
}

// The report's lines as (label, value) pairs; a blank line as ("", "").
std::vector<std::pair<std::string, std::string>> lines(const VLStyledText& report)
{
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t at = 0;
    while (at <= report.text.size()) {
        std::size_t end = report.text.find('\n', at);
        if (end == std::string::npos)
            end = report.text.size();
        const auto colon = labelEnd(report.text, at, end);
        if (colon == std::string::npos)
            out.emplace_back(report.text.substr(at, end - at), "");
        else
            out.emplace_back(report.text.substr(at, colon - at),
                             colon + 2 <= end ? report.text.substr(colon + 2, end - colon - 2) : "");
        at = end + 1;
    }
    return out;
}

std::vector<std::string> labels(const VLStyledText& report)
{
    std::vector<std::string> out;
    for (const auto& [label, value] : lines(report))
        out.push_back(label);
    return out;
}

std::map<std::string, std::string> values(const VLStyledText& report)
{
    std::map<std::string, std::string> out;
    for (const auto& [label, value] : lines(report))
        if (!label.empty() && !out.count(label))
            out[label] = value;
    return out;
}

// Every label with its colon is bold, and nothing else is.
void expectBoldLabels(const VLStyledText& report)
{
    std::vector<VLStyledText::Range> expected;
    std::size_t at = 0;
    while (at < report.text.size()) {
        std::size_t end = report.text.find('\n', at);
        if (end == std::string::npos)
            end = report.text.size();
        const auto colon = labelEnd(report.text, at, end);
        if (colon != std::string::npos)
            expected.push_back({at, colon + 1 - at});
        at = end + 1;
    }
    EXPECT_EQ(report.bold, expected);
    EXPECT_EQ(report.foregroundColor, VLStandardTextColor);
    ASSERT_FALSE(report.text.empty());
    EXPECT_NE(report.text.front(), '\n');
    EXPECT_NE(report.text.back(), '\n');
}

class MediaInformationReport : public ::testing::Test {
protected:
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    // A drive of 1 GB (512-byte blocks) named "Test Drive" whose serial is
    // unknown; kernel names that no /dev node has.
    std::shared_ptr<KTMedia> drive = makeMedia("sdzy", table, [](KTMediaFields& f) {
        f.e_ioregName = "Test Drive";
        f.e_media.set("Size", std::uint64_t{1000000000});
        f.e_size = 1000000000;
        f.e_devBlockSize = 512;
        f.set(KTMediaFlag::wholeDisk, true);
        f.set(KTMediaFlag::mediaWritable, true);
        f.e_media.set("Content", "GUID_partition_scheme");
    });
};

// A partition without a file system: its name, its device size right
// after it, the gap of two line feeds, the drive's lines; no file-system
// lines.
TEST_F(MediaInformationReport, PartitionWithoutFileSystem)
{
    auto part = makeMedia("sdzy1", table, [](KTMediaFields& f) {
        f.e_media.set("Size", std::uint64_t{209715200});
        f.e_size = 209715200;
        f.e_devBlockSize = 512;
        f.set(KTMediaFlag::leaf, true);
        f.e_uuid = "0B2E1D5C-7A61-4B0A-9E0C-1D6B4C7A5F01";
    });
    link(drive, part);
    const auto report = VLMediaInformationReport(part);
    expectBoldLabels(report);
    EXPECT_EQ(labels(report),
              (std::vector<std::string>{"Name", "Size", "", "", "Drive Title", "Drive Serial Number", "BSD Name",
                                        "S.M.A.R.T.", "Whole", "Leaf", "RAID Slice", "Writable", "Mounted",
                                        "Encrypted", "Block Count", "Block Size", "Unique ID", "Connected Via",
                                        "Removable", "Ejectable", "Content Hint", "Content"}));
    auto v = values(report);
    EXPECT_EQ(v["Name"], "sdzy1");
    EXPECT_EQ(v["Size"], std::string("209.72") + nbsp + "MB (200" + nbsp + "MiB, 209,715,200 bytes)");
    EXPECT_EQ(v["Drive Title"], "Test Drive");
    EXPECT_EQ(v["Drive Serial Number"], "Unknown");
    EXPECT_EQ(v["S.M.A.R.T."], "Verified");
    EXPECT_EQ(v["Whole"], "No");
    EXPECT_EQ(v["Leaf"], "Yes");
    EXPECT_EQ(v["Block Count"], "409,600");
    EXPECT_EQ(v["Block Size"], "512 bytes");
    EXPECT_EQ(v["Unique ID"], "0B2E1D5C-7A61-4B0A-9E0C-1D6B4C7A5F01");
}

// A volume whose file-system size is known shows "Size" once, from the file
// system; its used and available shares are taken against the device size.
TEST_F(MediaInformationReport, VolumeSharesAreOfTheDeviceSize)
{
    auto vol = makeMedia("sdzy2", table, [](KTMediaFields& f) {
        f.e_media.set("Size", std::uint64_t{400000000});
        f.e_size = 400000000;
        f.e_devBlockSize = 512;
        f.e_volName = "Data";
        f.e_fsType = kKTMediaFSTypeExt4;
        // 390,000,000 bytes of file system, of which 200,000,000 (half the
        // device) are used.
        f.e_probedAttributes.set("fsBlockSize", std::uint64_t{4000});
        f.e_probedAttributes.set("fsBlockCount", std::uint64_t{97500});
        f.e_probedAttributes.set("fsFreeBlockCount", std::uint64_t{50000});
    });
    link(drive, vol);
    const auto report = VLMediaInformationReport(vol);
    expectBoldLabels(report);
    EXPECT_EQ(labels(report),
              (std::vector<std::string>{"Name", "Formatted As", "Size", "Used", "Available", "", "", "Drive Title",
                                        "Drive Serial Number", "BSD Name", "S.M.A.R.T.", "Whole", "Leaf",
                                        "RAID Slice", "Writable", "Mounted", "Encrypted", "Block Count",
                                        "Block Size", "Volume Block Count", "Volume Block Size", "Journal",
                                        "Connected Via", "Removable", "Ejectable", "Content Hint", "Content"}));
    auto v = values(report);
    EXPECT_EQ(v["Name"], "Data");
    EXPECT_EQ(v["Formatted As"], vol->volumeFormatName().value_or("?"));
    EXPECT_EQ(v["Size"], std::string("390") + nbsp + "MB (371.93" + nbsp + "MiB, 390,000,000 bytes)");
    EXPECT_EQ(v["Used"], std::string("200") + nbsp + "MB (190.73" + nbsp + "MiB, 200,000,000 bytes), 50 %");
    EXPECT_EQ(v["Available"], std::string("200") + nbsp + "MB (190.73" + nbsp + "MiB, 200,000,000 bytes), 50 %");
    EXPECT_EQ(v["Volume Block Count"], "97,500");
    EXPECT_EQ(v["Volume Block Size"], "4,000 bytes");
    EXPECT_EQ(v["Journal"], "Unknown");
}

// A volume with a file system but no block figures shows its device size
// after the space lines that have values.
TEST_F(MediaInformationReport, VolumeWithoutBlockFiguresShowsTheDeviceSizeLast)
{
    auto vol = makeMedia("sdzy3", table, [](KTMediaFields& f) {
        f.e_media.set("Size", std::uint64_t{1000000});
        f.e_size = 1000000;
        f.e_devBlockSize = 512;
        f.e_fsType = kKTMediaFSTypeExt4;
    });
    link(drive, vol);
    const auto names = labels(VLMediaInformationReport(vol));
    const std::vector<std::string> head(names.begin(), names.begin() + 5);
    EXPECT_EQ(head, (std::vector<std::string>{"Name", "Formatted As", "Used", "Size", ""}));
}

// The S.M.A.R.T. line is the whole disk's stored status as text; a code the
// status table has no text for still shows what the disk answered.
TEST_F(MediaInformationReport, SMARTLineOfTheWholeDisk)
{
    auto part = makeMedia("sdzy4", table);
    link(drive, part);
    const struct {
        std::int32_t status;
        std::string text;
    } cases[] = {
        {0, "Verified"},
        {-2, "The S.M.A.R.T. service is not supported by this disk."},
        {20, "A fatal disk error was detected! The disk should be immediately replaced after copying all data."},
        {25, "!! Critical Error !! (25)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        drive->modify([&](KTMediaFields& f) { f.e_smartStatus = c.status; });
        EXPECT_EQ(values(VLMediaInformationReport(part))["S.M.A.R.T."], c.text);
        EXPECT_EQ(values(VLMediaInformationReport(drive))["S.M.A.R.T."], c.text);
    }
}

// A whole disk without a name is "Unknown"; a logical device lists the
// drives it rests on and their serial numbers instead of a drive title.
TEST_F(MediaInformationReport, NamelessDiskAndLogicalDevice)
{
    auto bare = makeMedia("sdzz", table, [](KTMediaFields& f) { f.set(KTMediaFlag::wholeDisk, true); });
    EXPECT_EQ(values(VLMediaInformationReport(bare))["Name"], "Unknown");

    auto other = makeMedia("sdzx", table, [](KTMediaFields& f) {
        f.e_ioregName = "Second Drive";
        f.e_values.set(kKTMediaDeviceSerialNumberKey, "SN-0042");
    });
    auto logical = makeMedia("dm-9", table, [](KTMediaFields& f) {
        f.set(KTMediaFlag::wholeDisk, true);
        f.set(KTMediaFlag::raidSet, true);
    });
    logical->setPhysicalBackingStore({drive, other});
    const auto report = VLMediaInformationReport(logical);
    auto v = values(report);
    EXPECT_EQ(v["Physical Drives"], "Second Drive (sdzx), and Test Drive (sdzy)");
    EXPECT_EQ(v["Drive Serial Numbers"], "SN-0042, and Unknown");
    EXPECT_EQ(v.count("Drive Title"), 0u);
}

// A group of five members lists three of them and counts the two others.
TEST_F(MediaInformationReport, VolumeGroupMembers)
{
    auto container = makeMedia("sdzy5", table, [](KTMediaFields& f) { f.set(KTMediaFlag::apfsContainer, true); });
    link(drive, container);
    auto group = KTAPFSVolumeGroup::initWithUUID("6C1B7F2A-7E0B-4C5E-9D9A-3A3B5E2C1D00", container);
    ASSERT_TRUE(group);
    const char* names[] = {"Echo", "Alpha", "Delta", "Charlie", "Bravo"};
    for (int i = 0; i < 5; ++i) {
        auto member = makeMedia("sdzy5s" + std::to_string(i + 1), table, [&](KTMediaFields& f) {
            f.e_volName = names[i];
            f.set(KTMediaFlag::apfsVolume, true);
        });
        link(container, member);
        group->addMember(member);
    }
    const auto report = VLMediaInformationReport(group);
    expectBoldLabels(report);
    EXPECT_EQ(values(report)["Volume Group Members"],
              "Alpha (sdzy5s2), Bravo (sdzy5s5), Charlie (sdzy5s4), and 2 other items…");
    for (const auto& m : group->members())
        group->removeMember(m);
}

}  // namespace
