// The registry's entries of the volumes of an APFS container, read from a
// container image that stands in for the device of a fake machine.
#include "platform/iokit/registry.h"

#include "testing/apfs_image.h"
#include "testing/fake_sysfs.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

using velmora_test::apfs_image;
using velmora_test::fake_sysfs;

// The sixteen bytes of the volume group's UUID, written into the image in SetUp. They run in the
// same order as the text below: 5E C0 4D 11 reads back as 5EC04D11, with no swapping of bytes.
constexpr apfs_image::uuid kRegistryGroup = {0x5E, 0xC0, 0x4D, 0x11, 0x22, 0x33, 0x44, 0x55,
                                     0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD};
// Upper case, because the registry's value is compared letter for letter. It must change together
// with the bytes above.
constexpr char kRegistryGroupText[] = "5EC04D11-2233-4455-6677-8899AABBCCDD";

class RegistryAPFS : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The image is written into this folder, so the folder has to be there first.
        std::filesystem::create_directories(dev);
        std::string why;
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // its image.
        ASSERT_TRUE(apfs_image::make_system_and_data(dev + "/loop4", "Macintosh HD", kRegistryGroup, why)) << why;
        // The container on a loop device, and an ext4 disk beside it.
        sys.disk("loop4", "7:4", 2097152).block_file("loop/backing_file", "/srv/mac.img");
        // The UUID is given in lower case here and expected in upper case from the registry.
        sys.tags("loop4", {{"TYPE", "apfs"}, {"UUID", "0a1b2c3d-4e5f-4061-8273-8495a6b7c8d9"}});
        sys.disk("loop5", "7:5", 16384).block_file("loop/backing_file", "/srv/linux.img");
        sys.tags("loop5", {{"TYPE", "ext4"}});
    }

    // Makes a new registry at each call, so a test can change the image between two calls and ask
    // again. The third argument is the folder in which the container's image lies under its
    // device's name.
    iokit::registry reg() const { return iokit::registry(sys.root(), sys.probe(), dev); }

    // Declared before sys and dev, which are initialised from it in order of declaration.
    velmora_test::ScratchDir dir{"iokit_registry_apfs"};
    fake_sysfs sys{dir / "sys"};
    std::string dev = dir.file("dev");
};

TEST_F(RegistryAPFS, EachVolumeOfTheContainerHasAnEntry)
{
    const auto store = reg().media_entry("loop4");
    ASSERT_TRUE(store);
    EXPECT_EQ(store->properties.string(iokit::kAPFSContainerUUIDKey), "0A1B2C3D-4E5F-4061-8273-8495A6B7C8D9");
    // The disk is the container's store, not a volume that mounts.
    EXPECT_EQ(store->properties.string(iokit::kContentKey), iokit::kAPFSContainerPartitionType);

    std::error_code ec;
    const auto volumes = reg().apfs_volumes("loop4", ec);
    ASSERT_FALSE(ec) << ec.message();
    // Fatal, since the loop below indexes two volumes.
    ASSERT_EQ(volumes.size(), 2u);
    struct Row {
        const char* bsd;
        const char* name;
        const char* role;
    } rows[] = {{"loop4v1", "Macintosh HD", "System"}, {"loop4v2", "Macintosh HD - Data", "Data"}};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(rows[i].bsd);
        const auto& e = volumes[i];
        EXPECT_EQ(e.class_name, iokit::kIOMediaClass);
        EXPECT_EQ(e.name, rows[i].name);
        EXPECT_EQ(e.properties.string(iokit::kBSDNameKey), rows[i].bsd);
        EXPECT_EQ(e.properties.string(iokit::kContentKey), iokit::kAPFSVolumeContent);
        // The role is a list holding one string, not a bare string.
        EXPECT_EQ(e.properties.valueAtPath({iokit::kRoleKey}), ns::Value(ns::Array{rows[i].role}));
        EXPECT_EQ(e.properties.string(iokit::kVolGroupUUIDKey), kRegistryGroupText);
        EXPECT_EQ(e.properties.string(iokit::kVolGroupContainerKey), "loop4");
        // Both volumes are expected to have the size of the whole image, not a share of it.
        EXPECT_EQ(e.properties[iokit::kSizeKey].uint64(), std::filesystem::file_size(dev + "/loop4"));
        EXPECT_EQ(e.properties[iokit::kEjectableKey].boolean(), true);  // as its loop device

        // Looked up by its name, the entry is the same, below its device.
        const auto again = reg().media_entry(rows[i].bsd);
        ASSERT_TRUE(again);
        EXPECT_EQ(again->properties, e.properties);
        const auto parent = reg().parent(*again);
        ASSERT_TRUE(parent);
        // The two entries come from different registry objects, so an id has to stay the same from
        // one to the next.
        EXPECT_EQ(parent->id, store->id);
    }
    // The group's UUID is shared by both volumes, but their own UUIDs differ.
    EXPECT_NE(volumes[0].properties.string(iokit::kUUIDKey), volumes[1].properties.string(iokit::kUUIDKey));
}

TEST_F(RegistryAPFS, VolumesFollowTheirDeviceInTheListOfNames)
{
    EXPECT_EQ(reg().bsd_names(), (std::vector<std::string>{"loop4", "loop4v1", "loop4v2", "loop5"}));
    EXPECT_EQ(reg().family("loop4"), (std::vector<std::string>{"loop4", "loop4v1", "loop4v2"}));
    EXPECT_EQ(reg().family("loop5"), (std::vector<std::string>{"loop5"}));
    EXPECT_TRUE(reg().family("loop9").empty());
    EXPECT_EQ(reg().media().size(), 4u);
    for (const char* name : {"loop4", "loop4v1", "loop4v2"})
        EXPECT_EQ(reg().whole_disk(name), "loop4") << name;
    // The name has the form of a volume's, but there is no loop9, so no disk is cut out of the
    // text.
    EXPECT_EQ(reg().whole_disk("loop9v1"), "");

    // Without its container the device lists no volumes.
    std::filesystem::resize_file(dev + "/loop4", 4096);
    EXPECT_EQ(reg().bsd_names(), (std::vector<std::string>{"loop4", "loop5"}));
}

TEST_F(RegistryAPFS, NamesThatAreNoVolumeHaveNoEntry)
{
    // The container has volumes 1 and 2, so 0, 3 and 1000 name none. The others have a leading
    // zero, no number, a device without a container, or no device at all.
    for (const char* name : {"loop4v3", "loop4v0", "loop4v01", "loop4v", "loop5v1", "loop9v1", "v1", "loop4v1000"})
        EXPECT_FALSE(reg().media_entry(name)) << name;
    std::error_code ec;
    // A disk of another content is no failure: the list is empty and the error stays clear, unlike
    // for a container that cannot be read.
    EXPECT_TRUE(reg().apfs_volumes("loop5", ec).empty());
    EXPECT_FALSE(ec);
    EXPECT_FALSE(reg().media_entry("loop5")->properties.contains(iokit::kAPFSContainerUUIDKey));
}

TEST_F(RegistryAPFS, AContainerThatCannotBeReadGivesNoVolumes)
{
    // The cases run in this order on one image, since SetUp runs once per test: the first shortens
    // the file to 65536 bytes, the second removes what is left.
    struct Case {
        const char* what;
        std::function<void(const std::string&)> spoil;
        std::errc error;
    } cases[] = {
        {"damaged", [](const std::string& p) { std::filesystem::resize_file(p, 1 << 16); },
         std::errc::invalid_argument},
        {"missing", [](const std::string& p) { std::filesystem::remove(p); }, std::errc::no_such_file_or_directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil(dev + "/loop4");
        std::error_code ec;
        EXPECT_TRUE(reg().apfs_volumes("loop4", ec).empty());
        // Two error codes are equal only when value and category both match, so the registry has
        // to report in the generic category.
        EXPECT_EQ(ec, std::make_error_code(c.error));
        EXPECT_FALSE(reg().media_entry("loop4v1"));
        // The device itself is still there, with what blkid says of it.
        EXPECT_TRUE(reg().media_entry("loop4"));
    }
}

}  // namespace
