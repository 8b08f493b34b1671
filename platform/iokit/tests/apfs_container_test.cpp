// The volumes of an APFS container: containers made by mkapfs (with the
// UUIDs and label the test gives it), their role and volume-group fields
// and a second volume written by the test, each checked by apfsck, and
// damaged copies that must be refused.
#include "platform/iokit/apfs_container.h"

#include "testing/apfs_image.h"
#include "testing/command.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace {

using velmora_test::apfs_image;
using velmora_test::ScratchDir;

constexpr char kContainerUUID[] = "0F1E2D3C-4B5A-4978-8796-A5B4C3D2E1F0";
constexpr char kVolumeUUID[] = "11223344-5566-4778-899A-ABBCCDDEEFF0";
// The bytes stand in the order in which the text form prints them: C0 FF EE 00 gives the leading
// "C0FFEE00" of kGroupText, so the two constants must be changed together.
constexpr apfs_image::uuid kGroup = {0xC0, 0xFF, 0xEE, 0x00, 0x12, 0x34, 0x45, 0x67,
                                     0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
constexpr char kGroupText[] = "C0FFEE00-1234-4567-89AB-CDEF01234567";
constexpr apfs_image::uuid kNoGroup = {};
constexpr apfs_image::uuid kDataUUID = {0xDA, 0x7A, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};

// Every test gets a scratch folder of its own with a freshly formatted 1 GiB image, so a test may
// rewrite the image without disturbing another. truncate makes the file sparse, which keeps that
// size cheap.
class ApfsContainer : public ::testing::Test {
protected:
    void SetUp() override
    {
        image_ = dir_.file("apfs.img");
        const auto made = velmora_test::run_command(
            dir_, "truncate -s 1G " + image_ + " && mkapfs -L 'Macintosh HD' -U " + kContainerUUID + " -u " +
                      kVolumeUUID + " " + image_);
        // A fatal failure in SetUp keeps the test body from running, so a machine without mkapfs
        // reports a failure here, not a misleading one from the reader.
        ASSERT_EQ(made.status, 0) << made.err;
    }

    // An outside judge of the bytes the tests write by hand: when apfsck accepts the image and the
    // reader still fails, the fault lies with the reader and not with the image. It uses EXPECT,
    // so the calling test goes on and shows the reader's result as well.
    void expect_apfsck_accepts()
    {
        const auto check = velmora_test::run_command(dir_, "apfsck " + image_);
        EXPECT_EQ(check.status, 0) << check.out << check.err;
    }

    ScratchDir dir_{"apfs-container"};
    std::string image_;
};

TEST_F(ApfsContainer, ReadsTheVolumeThatMkapfsMade)
{
    std::error_code ec;
    const auto c = iokit::apfs::read_container(image_, ec);
    ASSERT_FALSE(ec) << ec.message();
    // blkid reads the container's UUID on its own.
    const auto tags = velmora_test::export_tags(velmora_test::command_output("blkid -p -o export " + image_));
    // The reader answers UUIDs in upper case and blkid prints them in lower case, so the same UUID
    // is checked against two spellings.
    EXPECT_EQ(c.uuid, kContainerUUID);
    EXPECT_EQ(tags.at("UUID"), "0f1e2d3c-4b5a-4978-8796-a5b4c3d2e1f0");
    EXPECT_EQ(std::to_string(c.block_size), tags.at("BLOCK_SIZE"));
    // The container must fill the image exactly: with blocks of 4096 bytes, 1 GiB makes a count of
    // 262144.
    EXPECT_EQ(c.block_count * c.block_size, std::filesystem::file_size(image_));
    ASSERT_EQ(c.volumes.size(), 1u);
    EXPECT_EQ(c.volumes[0].slot, 0u);
    EXPECT_EQ(c.volumes[0].name, "Macintosh HD");
    EXPECT_EQ(c.volumes[0].uuid, kVolumeUUID);
    EXPECT_EQ(c.volumes[0].role, 0u);
    EXPECT_EQ(c.volumes[0].group_uuid, iokit::apfs::kNullUUID);
}

TEST_F(ApfsContainer, ReadsTheRoleAndGroupOfAVolume)
{
    // The rows run on one image, each overwriting the role and group that the row before it left,
    // which is why every row states both fields. The null UUID is expected as text, not as an
    // empty string, for a volume without a group.
    struct Case {
        std::uint16_t role;
        apfs_image::uuid group;
        std::vector<std::string> names;
        std::string group_text;
    } cases[] = {
        {0x0001, kGroup, {"System"}, kGroupText},
        {0x0040, kNoGroup, {"Data"}, iokit::apfs::kNullUUID},  // a grouped one needs its system volume
        {0x0010, kNoGroup, {"PreBoot"}, iokit::apfs::kNullUUID},
        {0x00c0, kNoGroup, {"Update"}, iokit::apfs::kNullUUID},
        {0x0000, kNoGroup, {}, iokit::apfs::kNullUUID},
    };
    apfs_image image(image_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.role);
        ASSERT_TRUE(image.set_volume(0, c.role, c.group)) << image.error();
        // Checked before the read, so that a row whose bytes are no valid container is reported as
        // such.
        expect_apfsck_accepts();
        std::error_code ec;
        const auto read = iokit::apfs::read_container(image_, ec);
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_EQ(read.volumes.size(), 1u);
        EXPECT_EQ(read.volumes[0].role, c.role);
        EXPECT_EQ(iokit::apfs::role_names(read.volumes[0].role), c.names);
        EXPECT_EQ(read.volumes[0].group_uuid, c.group_text);
    }
}

TEST_F(ApfsContainer, ReadsEveryVolumeOfTheContainer)
{
    apfs_image image(image_);
    ASSERT_TRUE(image.set_volume(0, 0x0001, kGroup)) << image.error();
    // The volume has to be added before set_volume can address slot 1. Its Data role may carry a
    // group here because slot 0 is a System volume of the same group, the condition that the
    // one-volume table above cannot meet.
    ASSERT_TRUE(image.add_volume("Macintosh HD - Data", kDataUUID)) << image.error();
    ASSERT_TRUE(image.set_volume(1, 0x0040, kGroup)) << image.error();
    expect_apfsck_accepts();
    std::error_code ec;
    const auto c = iokit::apfs::read_container(image_, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(c.volumes.size(), 2u);
    EXPECT_EQ(c.volumes[0].name, "Macintosh HD");
    EXPECT_EQ(c.volumes[0].role, 0x0001u);
    EXPECT_EQ(c.volumes[1].slot, 1u);
    EXPECT_EQ(c.volumes[1].name, "Macintosh HD - Data");
    // The last bytes of kDataUUID are written in decimal, so 10 to 13 appear here as 0A to 0D.
    EXPECT_EQ(c.volumes[1].uuid, "DA7A0001-0203-0405-0607-08090A0B0C0D");
    EXPECT_EQ(c.volumes[1].role, 0x0040u);
    EXPECT_EQ(c.volumes[0].group_uuid, kGroupText);
    EXPECT_EQ(c.volumes[1].group_uuid, kGroupText);
}

TEST_F(ApfsContainer, TheLatestCheckpointIsRead)
{
    // Block 0 is an older copy that lists no volume; the checkpoint area
    // holds a later superblock that does.
    apfs_image image(image_);
    std::vector<std::uint8_t> head;
    ASSERT_TRUE(image.read(0, head)) << image.error();
    // Block 0 tells where the checkpoint area lies: its first block at offset 112 and its number
    // of blocks at offset 104, which bound the loop below.
    const std::uint64_t base = apfs_image::get64(head, 112);
    bool later = false;
    for (std::uint64_t at = base; at < base + apfs_image::get32(head, 104); ++at) {
        std::vector<std::uint8_t> b;
        ASSERT_TRUE(image.read(at, b));
        // The low 16 bits of the type field tell what a block holds, and 1 is a superblock; the
        // mask drops the flag bits above them. The area also holds blocks of other types, which
        // must stay as they are. The later flag limits the change to the first superblock found,
        // so that a single copy is moved forward.
        if ((apfs_image::get32(b, 24) & 0xffff) == 1 && !later) {
            // Offset 16 holds the transaction number. One more than before makes this copy newer
            // than the one in block 0, which is what the reader has to choose by.
            apfs_image::put64(b, 16, apfs_image::get64(b, 16) + 1);
            ASSERT_TRUE(image.write(at, b));
            later = true;
        }
    }
    // Without a superblock in the area the rest of the test would prove nothing.
    ASSERT_TRUE(later);
    // Offset 184 is the first volume slot, and 0 marks it as unused. A reader that trusted block 0
    // would now report no volume, so the one volume found below can only have come from the
    // checkpoint area.
    apfs_image::put64(head, 184, 0);
    ASSERT_TRUE(image.write(0, head));
    std::error_code ec;
    const auto c = iokit::apfs::read_container(image_, ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(c.volumes.size(), 1u);
    EXPECT_EQ(c.volumes[0].uuid, kVolumeUUID);
}

// A block of a copy of the container changed; sealed: its checksum made
// to fit again, so that the checks behind the checksum are reached.
struct Damage {
    const char* what;
    // A function and not a number, because the places of the map node and of the volume are known
    // only from the image that mkapfs laid out.
    std::function<std::uint64_t(apfs_image&)> block;  // which block
    // Gets the whole block, so b.size() is the container's block size and offsets may be counted
    // back from the end.
    std::function<void(std::vector<std::uint8_t>&)> change;
    // False leaves the old checksum in place, for the cases in which the checksum itself must
    // catch the change.
    bool seal = true;
};

TEST_F(ApfsContainer, DamagedContainersAreRefused)
{
    using B = std::vector<std::uint8_t>;
    const auto super = [](apfs_image&) { return std::uint64_t{0}; };
    const auto omap_node = [](apfs_image& i) { return i.omap_node_address(); };
    const auto volume = [](apfs_image& i) { return i.volume_address(0); };
    // Gives the offset of the node's first table entry: the table area starts at byte 56, and the
    // 16-bit field at 40 says how far into that area the table lies. With 0 there the entry is at
    // 56. In the entry the key's offset comes first and the value's offset two bytes later, hence
    // the toc(b) + 2 below.
    const auto toc = [](B& b) { return 56 + apfs_image::get16(b, 40); };
    // Values are counted back from the end of a node, whose last 40 bytes are a footer, so the
    // 16-byte map record sits at b.size() - 40 - 16. In a block of 4096 bytes that is 4040, with
    // its size field at 4044 and its block address at 4048. The overflow row sets a count of 2^63
    // - 1, whose product with any allowed block size no longer fits 64 bits. The name row fills
    // all 256 bytes from 704 to 959 and so leaves no terminating zero.
    const Damage cases[] = {
        {"superblock magic", super, [](B& b) { b[32] = 'X'; }},
        {"superblock checksum", super, [](B& b) { b[100] ^= 0x5a; }, false},
        {"block size 0", super, [](B& b) { apfs_image::put32(b, 36, 0); }},
        {"block size not a power of two", super, [](B& b) { apfs_image::put32(b, 36, 6144); }},
        {"block size 1 MiB", super, [](B& b) { apfs_image::put32(b, 36, 1 << 20); }},
        {"no blocks", super, [](B& b) { apfs_image::put64(b, 40, 0); }},
        {"block count that overflows", super, [](B& b) { apfs_image::put64(b, 40, ~0ull / 2); }},
        {"fewer blocks than the map's place", super, [](B& b) { apfs_image::put64(b, 40, 100); }},
        {"more blocks than the device holds", super, [](B& b) { apfs_image::put64(b, 40, 1ull << 30); }},
        {"checkpoint area past the container", super, [](B& b) { apfs_image::put32(b, 104, 0x7fffffff); }},
        {"checkpoint area that starts past the container", super, [](B& b) { apfs_image::put64(b, 112, 1ull << 40); }},
        {"more volume slots than allowed", super, [](B& b) { apfs_image::put32(b, 180, 101); }},
        {"object map outside", super, [](B& b) { apfs_image::put64(b, 160, ~0ull); }},
        {"object map is the superblock", super, [](B& b) { apfs_image::put64(b, 160, 0); }},
        {"volume the map does not hold", super, [](B& b) { apfs_image::put64(b, 184, 0x999); }},
        {"map node checksum", omap_node, [](B& b) { b[200] ^= 1; }, false},
        {"map node key count", omap_node, [](B& b) { apfs_image::put32(b, 36, 0xffffffff); }},
        {"map node table past the block", omap_node, [](B& b) { apfs_image::put16(b, 40, 0xfff0); }},
        {"map node key past the values", omap_node, [&](B& b) { apfs_image::put16(b, toc(b), 0xff00); }},
        {"map node value offset 0", omap_node, [&](B& b) { apfs_image::put16(b, toc(b) + 2, 0); }},
        {"map node value into the keys", omap_node, [&](B& b) { apfs_image::put16(b, toc(b) + 2, 0xfff0); }},
        {"map record past the container", omap_node,
         [](B& b) { apfs_image::put64(b, b.size() - 40 - 16 + 8, 1ull << 40); }},
        {"map record of another size", omap_node, [](B& b) { apfs_image::put32(b, b.size() - 40 - 16 + 4, 512); }},
        {"map record to a block that is no volume", omap_node,
         [](B& b) { apfs_image::put64(b, b.size() - 40 - 16 + 8, 0); }},
        {"map node that points at itself", omap_node,
         [](B& b) {
             apfs_image::put16(b, 32, 5);  // root, fixed sizes, not a leaf
             // Offset 8 is the node's own id. Written as the child's address, it makes the descent
             // return to the same node, and a reader without a limit would never finish.
             apfs_image::put64(b, b.size() - 40 - 16, apfs_image::get64(b, 8));
         }},
        {"volume magic", volume, [](B& b) { b[33] = 'X'; }},
        {"volume checksum", volume, [](B& b) { b[704] ^= 1; }, false},
        {"volume name without end", volume, [](B& b) { std::fill(b.begin() + 704, b.begin() + 960, 'a'); }},
        {"volume of another object id", volume, [](B& b) { apfs_image::put64(b, 8, 0x403); }},
        {"volume from a later transaction", volume, [](B& b) { apfs_image::put64(b, 16, 99); }},
    };
    for (const Damage& d : cases) {
        SCOPED_TRACE(d.what);
        const std::string copy = dir_.file("damaged.img");
        // Each row starts from a new copy, so damage never adds up and image_ stays sound. The
        // sparse copy does not write out the holes of the 1 GiB image.
        ASSERT_EQ(velmora_test::run_command(dir_, "cp --sparse=always " + image_ + " " + copy).status, 0);
        apfs_image image(copy);
        // The block is looked up before the change, while the structures that lead to it are still
        // whole.
        const std::uint64_t at = d.block(image);
        std::vector<std::uint8_t> b;
        ASSERT_TRUE(image.read(at, b)) << image.error();
        d.change(b);
        ASSERT_TRUE(image.write(at, b, d.seal)) << image.error();
        std::error_code ec;
        const auto c = iokit::apfs::read_container(copy, ec);
        // Every kind of damage must give the same error and no volumes: a partly read list would
        // pass for a smaller container.
        EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument)) << ec.message();
        EXPECT_TRUE(c.volumes.empty());
    }
}

TEST_F(ApfsContainer, DevicesThatHoldNoWholeContainerAreRefused)
{
    // The first 64 KiB hold a genuine superblock, so the head.img row gets past the magic and the
    // checksum and fails only because the device is too short for what the superblock describes.
    std::string head(1 << 16, '\0');
    std::ifstream(image_, std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
    // dir_.write creates the file and returns its path, while dir_.file only names one, which
    // leaves missing.img absent. A folder can be opened for reading, so the last row covers an
    // error that first shows up when data is read.
    struct Case {
        std::string device;
        std::errc error;
    } cases[] = {
        {dir_.write("garbage.img", std::string(1 << 16, 'x')), std::errc::invalid_argument},
        {dir_.write("short.img", "NXSB"), std::errc::invalid_argument},
        {dir_.write("head.img", head), std::errc::invalid_argument},  // cut short before the map
        {dir_.file("missing.img"), std::errc::no_such_file_or_directory},
        {dir_.path(), std::errc::is_a_directory},
    };
    for (const Case& c : cases) {
        std::error_code ec;
        const auto read = iokit::apfs::read_container(c.device, ec);
        EXPECT_EQ(ec, std::make_error_code(c.error)) << c.device << ": " << ec.message();
        EXPECT_TRUE(read.volumes.empty());
    }
}

TEST(ApfsRoleNames, NamesEachRoleOfTheField)
{
    // The low six bits are flags that can be combined, and the bits from 0x40 up hold one number.
    // 0x00c0 is therefore number 3, "Update", and not "Data" plus something else; 0x0051 is flags
    // 0x01 and 0x10 with number 1, which gives three names. 0x01c0 is number 7, which has no name
    // and is shown in hex.
    struct Case {
        std::uint16_t field;
        std::vector<std::string> names;
    } cases[] = {
        {0x0000, {}},
        {0x0001, {"System"}},
        {0x0002, {"User"}},
        {0x0004, {"Recovery"}},
        {0x0008, {"VM"}},
        {0x0010, {"PreBoot"}},
        {0x0020, {"Installer"}},
        {0x0040, {"Data"}},
        {0x00c0, {"Update"}},
        {0x0180, {"Backup"}},
        {0x02c0, {"Prelogin"}},
        {0x01c0, {"Role 0x1c0"}},
        {0x0051, {"System", "PreBoot", "Data"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(iokit::apfs::role_names(c.field), c.names) << c.field;
}

}  // namespace
