/*
 * Builds a disk image with one ext4 partition, attaches it as a loop device, mounts it and
 * compares the media report with what lsblk and blkid say of the same partition. The media
 * controller must finish its first discovery before the image is attached, and each later step
 * waits for the controller's event for the step before. The report text is then split into label
 * and value pairs, and small helpers bring its figures and the tools' output to one plain form.
 * Where the machine does not allow the mount or loop setup, the test is skipped.
 */
#include "tasks/media_information_report.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <regex>

#include "media/media_controller.h"
#include "media/tests/media_test_support.h"
#include "testing/command.h"
#include "testing/loop_device.h"
#include "testing/mount_namespace.h"
#include "testing/scratch_dir.h"

namespace {

// Splits each line at its first colon and skips the colon and the blank after it: "Name: VELINFO"
// has its colon at 4, so the value starts at 6. Lines without a colon are passed over, and the
// first line with a given label wins.
std::map<std::string, std::string> reportValues(const std::string& text)
{
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        if (const auto colon = line.find(':'); colon != std::string::npos && !out.count(line.substr(0, colon)))
            out[line.substr(0, colon)] = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
        at = end + 1;
    }
    return out;
}

// The exact byte count of a byte figure: "… (…, 1,234 bytes)…".
std::string exactBytes(const std::string& figure)
{
    std::smatch m;
    // The message is returned as the value, so the caller's comparison fails and shows the figure
    // that did not match.
    if (!std::regex_search(figure, m, std::regex(R"(, ([0-9,]+) bytes\))")))
        return "no byte count in " + figure;
    std::string digits = m[1];
    // Group commas go, so "209,715,200" becomes "209715200" and compares with the tools' plain
    // numbers.
    digits.erase(std::remove(digits.begin(), digits.end(), ','), digits.end());
    return digits;
}

// Brings a JSON value to one text form, so a flag reads "1" or "0" whether it comes as a boolean
// or as a string, and null reads as empty.
std::string text(const nlohmann::json& value)
{
    if (value.is_null())
        return "";
    if (value.is_string())
        return value.get<std::string>();
    if (value.is_boolean())
        return value.get<bool>() ? "1" : "0";
    return value.dump();
}

// The report of a mounted ext4 volume on a partition of a loop device,
// field by field against lsblk's and blkid's view of the same device.
TEST(MediaInformationReportOnThisMachine, LoopDeviceAgainstLsblkAndBlkid)
{
    std::string why;
    if (!velmora_test::enter_private_mount_namespace(why))
        GTEST_SKIP() << why;
    velmora_test::ScratchDir dir("media_report_loop");
    const std::string image = dir / "disk.img";
    ASSERT_TRUE(velmora_test::make_gpt_image_with_ext4(image, "VELINFO"));
    velmora_test::writeFile(dir / "mnt/.keep", "");

    media_test::PosterHarness h;
    auto seen = [&](const std::string& line) {
        const auto lines = h.lines();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    KTMediaControllerOptions options;
    // A loop device has no S.M.A.R.T.; the service's answer for it.
    options.smartQuery = [](const std::string&) { return -2; };
    std::error_code ec;
    auto controller = KTMediaController::create(options, ec);
    ASSERT_TRUE(controller) << ec.message();
    // Waiting here makes the loop device a new arrival, with an event of its own to wait for.
    ASSERT_TRUE(h.runUntil([&] { return seen("InitialDiscoveryCompleted"); }));

    auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
    if (!loop)
        GTEST_SKIP() << why;
    if (!loop->show_partitions(why))
        GTEST_SKIP() << why;
    const std::string name = loop->partition_names().at(0);
    const std::string device = "/dev/" + name;
    ASSERT_TRUE(h.runUntil([&] { return seen("Appeared " + name); }));
    if (!loop->mount_partition_at(name, dir / "mnt", "ext4", why))
        GTEST_SKIP() << why;
    ASSERT_TRUE(h.runUntil([&] { return seen("Mounted " + name); }));
    auto media = controller->mediaWithBSDName(name);
    ASSERT_TRUE(media);
    // Asked for after the mount and without the cache, so the figures belong to the mounted volume
    // that lsblk sees.
    media->fsInfoUsingCache(false);

    const auto report = VLMediaInformationReport(media, controller);
    SCOPED_TRACE(report.text);
    auto v = reportValues(report.text);

    // With exceptions off, bad output gives a discarded value, which the next check reports as a
    // test failure.
    const auto lsblk = nlohmann::json::parse(
        velmora_test::command_output("lsblk --json -O -b " + device), nullptr, false);
    ASSERT_FALSE(lsblk.is_discarded());
    const auto& row = lsblk["blockdevices"].at(0);
    auto blkid = velmora_test::export_tags(velmora_test::command_output("blkid -p -o export " + device));

    EXPECT_EQ(v["Name"], blkid["LABEL"]);
    EXPECT_EQ(v["BSD Name"], text(row["name"]));
    EXPECT_EQ(exactBytes(v["Size"]), text(row["fssize"]));
    EXPECT_EQ(exactBytes(v["Used"]), text(row["fsused"]));
    EXPECT_EQ(exactBytes(v["Available"]), text(row["fsavail"]));
    const std::string majMin = text(row["maj:min"]);
    EXPECT_EQ(v["BSD Major"] + ":" + v["BSD Minor"], majMin);
    EXPECT_EQ(v["Block Size"], text(row["log-sec"]) + " bytes");
    const std::uint64_t size = row["size"].get<std::uint64_t>(), sector = row["log-sec"].get<std::uint64_t>();
    // The block count has no parentheses or unit, so it is wrapped into the shape exactBytes looks
    // for: "409,600" becomes "(x, 409,600 bytes)" and yields 409600, which is 209715200 / 512.
    EXPECT_EQ(exactBytes("(x, " + v["Block Count"] + " bytes)"), std::to_string(size / sector));
    EXPECT_EQ(v["Writable"], text(row["ro"]) == "0" ? "Yes" : "No");
    EXPECT_EQ(v["Removable"], text(row["rm"]) == "0" ? "No" : "Yes");
    EXPECT_EQ(v["Mounted"], text(row["mountpoint"]).empty() ? "No" : "Yes");
    EXPECT_EQ(v["Whole"], text(row["type"]) == "part" ? "No" : "Yes");
    // A partition's identifier is its partition entry's.
    EXPECT_EQ(v["Unique ID"], velmora_test::upper(blkid["PART_ENTRY_UUID"]));
    // This value already ends in "bytes", so only the parentheses are added.
    EXPECT_EQ(exactBytes("(x, " + v["Volume Block Size"] + ")"), blkid["BLOCK_SIZE"]);
    EXPECT_EQ(exactBytes("(x, " + v["Volume Block Count"] + " bytes)"),
              std::to_string(std::stoull(text(row["fssize"])) / std::stoull(blkid["BLOCK_SIZE"])));
    EXPECT_NE(v["Formatted As"].find("Ext4"), std::string::npos) << blkid["TYPE"];
    EXPECT_EQ(blkid["TYPE"], "ext4");
    // This is the text for the -2 that smartQuery answers above.
    EXPECT_EQ(v["S.M.A.R.T."], "The S.M.A.R.T. service is not supported by this disk.");
    // The drive: the loop device itself.
    EXPECT_EQ(v["Drive Title"], media->progenitor()->ioRegistryName());
    EXPECT_EQ(media->progenitor()->bsdName(), text(row["pkname"]));
    // The stored content is the raw partition type in upper case, while the report's line shows
    // what content() makes of it.
    EXPECT_EQ(media->snapshot().e_media.string("Content"), velmora_test::upper(blkid["PART_ENTRY_TYPE"]));
    EXPECT_EQ(v["Content"], media->content());
    // Only the line's presence is checked; count is used because operator[] would add a missing
    // label.
    EXPECT_EQ(v.count("Journal"), 1u);
    // The volume has to be unmounted before the loop device and the folder with its image go away
    // at the end of the scope.
    ASSERT_TRUE(loop->unmount());
}

}  // namespace
