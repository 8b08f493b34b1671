/*
 * Checks the translation between kernel names, whole disks, partitions, device numbers and /dev
 * paths. The fixture builds a fake sysfs tree afresh for each test, and the test then opens
 * device_names on that tree's root; the suffix rule works on strings alone and needs no tree. The
 * last test reads the machine's own sysfs and holds it against lsblk, so its result depends on the
 * host and it skips where there is nothing to compare.
 */
#include "platform/iokit/device_names.h"
#include "testing/fake_sysfs.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The shared fake sysfs tree in a scratch folder of the test's own.
struct scratch_holder {
    velmora_test::ScratchDir dir{"iokit-names"};
};
// The holder is the first base so that the scratch folder exists before the sysfs base is built
// inside it, and is destroyed after it. A member would come too late, since bases are constructed
// before members.
class fake_sysfs : private scratch_holder, public velmora_test::fake_sysfs {
public:
    fake_sysfs() : velmora_test::fake_sysfs(dir.file("sys")) {}
};

class DeviceNames : public ::testing::Test {
protected:
    void SetUp() override {
        sys.disk("sda", "8:0");
        // Created in the order 2, 1, 10, so that neither creation order nor text order (sda1,
        // sda10, sda2) can pass for the order of the numbers.
        sys.partition("sda", "sda2", "8:2", 2, 206848, 1024);
        sys.partition("sda", "sda1", "8:1", 1, 2048, 204800);
        sys.partition("sda", "sda10", "8:10", 10, 300000, 8);
        sys.disk("nvme0n1", "259:0");
        sys.partition("nvme0n1", "nvme0n1p2", "259:2", 2, 4096, 100);
        sys.disk("loop3", "7:3");
        // With both rbd0 and bd0 present, "/dev/rbd0" could mean either of them, which
        // PathsToNames relies on.
        sys.disk("rbd0", "251:0");
        sys.disk("bd0", "252:0");
        sys.disk("mmcblk0", "179:0");
        sys.partition("mmcblk0", "mmcblk0p1", "179:1", 1, 8192, 65536);
    }
    fake_sysfs sys;
};

TEST_F(DeviceNames, WholeDiskOfEveryKindOfName) {
    iokit::device_names names(sys.root());
    // loop3 and nvme0n1 end in a digit and are still whole disks, so cutting off digits is not
    // enough. ".." leads to a folder that does exist, so a name must be refused for its form as
    // well.
    const std::map<std::string, std::string> cases = {
        {"sda", "sda"},       {"sda1", "sda"},         {"sda10", "sda"},     {"nvme0n1p2", "nvme0n1"},
        {"nvme0n1", "nvme0n1"}, {"mmcblk0p1", "mmcblk0"}, {"loop3", "loop3"},   {"sdz", ""},
        {"..", ""},           {"../class", ""},        {"", ""},
    };
    for (const auto& [name, disk] : cases)
        EXPECT_EQ(names.whole_disk(name), disk) << name;
}

TEST_F(DeviceNames, PartitionsInOrderOfTheirNumbers) {
    iokit::device_names names(sys.root());
    EXPECT_EQ(names.partitions("sda"), (std::vector<std::string>{"sda1", "sda2", "sda10"}));
    EXPECT_EQ(names.partitions("nvme0n1"), (std::vector<std::string>{"nvme0n1p2"}));
    EXPECT_TRUE(names.partitions("loop3").empty());
    EXPECT_TRUE(names.partitions("sda1").empty());  // a partition has none
    const auto extents = names.partition_extents("sda");
    ASSERT_EQ(extents.size(), 3u);
    // Index 1 is the second lowest number. Its start is just where sda1 ends: 2048 + 204800 =
    // 206848.
    EXPECT_EQ(extents[1].number, 2u);
    EXPECT_EQ(extents[1].start, 206848u);
    EXPECT_EQ(extents[1].size, 1024u);
    EXPECT_EQ(extents[1].name, "sda2");
}

TEST_F(DeviceNames, DeviceNumbersBothWays) {
    iokit::device_names names(sys.root());
    EXPECT_EQ(names.device_number("nvme0n1p2"), std::make_pair(259u, 2u));
    EXPECT_EQ(names.name_for_device_number(8, 10), "sda10");
    EXPECT_EQ(names.name_for_device_number(8, 99), "");
    EXPECT_FALSE(names.device_number("nope").has_value());
}

TEST_F(DeviceNames, PathsToNames) {
    iokit::device_names names(sys.root());
    // A name that sysfs knows is taken as it stands, and only otherwise is a leading r dropped.
    // "/dev/rnothing" would become "nothing", which is unknown, so its path comes back unchanged,
    // as does every path without a name.
    struct row {
        const char* path;
        const char* name;   // "" for none
        const char* block;  // block_device_path
    } rows[] = {
        {"/dev/sda1", "sda1", "/dev/sda1"},
        {"/dev/rsda1", "sda1", "/dev/sda1"},
        {"/dev/rbd0", "rbd0", "/dev/rbd0"},  // a real name that begins with r stays itself
        {"/dev/rloop3", "loop3", "/dev/loop3"},
        {"/dev/rnothing", "", "/dev/rnothing"},
        {"/tmp/disk.img", "", "/tmp/disk.img"},
        {"disk.img", "", "disk.img"},
        {"/dev/../dev/sda", "", "/dev/../dev/sda"},
    };
    for (const auto& r : rows) {
        auto name = names.name_for_path(r.path);
        EXPECT_EQ(name.value_or(""), r.name) << r.path;
        EXPECT_EQ(names.block_device_path(r.path), r.block) << r.path;
    }
    // The r form is accepted as input but not produced.
    EXPECT_EQ(iokit::raw_device_path("sda"), "/dev/sda");
}

TEST(DeviceNamesRule, PartitionSuffix) {
    // A disk name that ends in a digit takes a "p" before the number; without it partition 1 of
    // loop3 would be loop31, the name of another disk.
    struct row {
        const char* disk;
        unsigned n;
        const char* name;
    } rows[] = {
        {"sda", 1, "sda1"},       {"sdab", 12, "sdab12"},       {"nvme0n1", 3, "nvme0n1p3"},
        {"loop3", 1, "loop3p1"}, {"mmcblk0", 2, "mmcblk0p2"}, {"vdb", 128, "vdb128"},
    };
    for (const auto& r : rows)
        EXPECT_EQ(iokit::device_names::partition_name(r.disk, r.n), r.name);
}

// The machine's own sysfs against lsblk, which reads the same facts through
// its own code: every partition's disk and every device's number agree.
TEST(DeviceNamesOracle, AgreesWithLsblkOnThisMachine) {
    if (!fs::exists("/usr/bin/lsblk") || !fs::exists("/sys/class/block"))
        GTEST_SKIP() << "lsblk or /sys/class/block is not available";
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen("/usr/bin/lsblk -Pno NAME,PKNAME,TYPE,MAJ:MIN 2>/dev/null", "r"),
                                            ::pclose);
    ASSERT_TRUE(p);
    // The default root is the real /sys.
    iokit::device_names names;
    char line[512];
    int checked = 0;
    while (std::fgets(line, sizeof line, p.get())) {
        // KEY="value" pairs; values here never hold quotes.
        std::map<std::string, std::string> f;
        const std::string text(line);
        // Finds each =" and takes the key back to the last blank before it. In NAME="sda1" the
        // match is at 4 and the closing quote at 10, so the value is the 10 - 4 - 2 = 4 characters
        // from 6, and the search goes on at 11.
        for (std::size_t at = 0; (at = text.find("=\"", at)) != std::string::npos;) {
            const std::size_t key_start = text.rfind(' ', at) == std::string::npos ? 0 : text.rfind(' ', at) + 1;
            const std::size_t end = text.find('"', at + 2);
            if (end == std::string::npos)
                break;
            f[text.substr(key_start, at - key_start)] = text.substr(at + 2, end - at - 2);
            at = end + 1;
        }
        const std::string name = f["NAME"], pkname = f["PKNAME"], type = f["TYPE"], majmin = f["MAJ:MIN"];
        // lsblk shows device-mapper devices under their mapper names, which are not kernel names,
        // and a device can vanish between the two readings.
        if (!names.exists(name))
            continue;
        if (type == "part") {
            EXPECT_EQ(names.whole_disk(name), pkname) << name;
            EXPECT_TRUE(names.is_partition(name)) << name;
        } else if (type == "disk" || type == "loop") {
            EXPECT_EQ(names.whole_disk(name), name) << name;
        }
        auto number = names.device_number(name);
        ASSERT_TRUE(number.has_value()) << name;
        EXPECT_EQ(std::to_string(number->first) + ":" + std::to_string(number->second), majmin) << name;
        ++checked;
    }
    // Without this an empty listing would pass with nothing compared.
    if (checked == 0)
        GTEST_SKIP() << "lsblk listed no block device";
}

}  // namespace
