// Disk initialization end to end: the test build of velmorad runs the disk
// tool on a loop device, and sgdisk, blkid and each file system's checker
// judge the result; a request that cannot be carried out leaves the disk as
// it was, and a step that fails ends the command with an error.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "daemon/server/tests/support/disk_init_tools.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "testing/command.h"
#include "testing/files.h"
#include "platform/iokit/device_names.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

const std::string kPlaceholder = "%FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF%";

// Unlike an absent size, an absent name is passed here as an empty string. The APFS volumes go in
// a list of their own under the key volumes, inside the volume that becomes their container.
ns::Value vol(const std::string& type, const std::string& name, std::optional<std::int64_t> size,
              ns::Array apfs = {})
{
    ns::Dict d{{"type", type}};
    if (!name.empty()) d.set("name", ns::Value(name));
    if (size) d.set("size", ns::Value(*size));
    if (!apfs.empty()) d.set("volumes", ns::Value(apfs));
    return ns::Value(d);
}

// With -p blkid probes the device itself instead of answering from its cache, which matters as
// loop devices are used again with new contents. The trimmed output can be compared whole.
std::string value(const std::string& tag, const std::string& node)
{
    return velmora_test::trimmed(velmora_test::command_output("blkid -p -o value -s " + tag + " " + node));
}

// Adds the disk tools and loop devices to the daemon fixture. A test attaches an image with
// disk(), sends a request through run() and reads its outcome with endError().
class InitDiskTest : public VelmoradTest {
protected:
    void SetUp() override
    {
        VelmoradTest::SetUp();
        // A skip in the base SetUp returns from that function only, so it has to be looked for
        // here before the tools are installed.
        if (IsSkipped()) return;
        installDiskInitTools(dir_.file("tools/"));
    }

    // A sparse image of size bytes on a loop device; null (skipped) when refused.
    std::unique_ptr<velmora_test::loop_device> disk(const std::string& name, std::uint64_t size)
    {
        const std::string image = dir_.file(name);
        // truncate() does not create a file, so the image must exist before it is given its
        // length.
        velmora_test::writeFile(image, "");
        EXPECT_EQ(::truncate(image.c_str(), static_cast<off_t>(size)), 0);
        std::string why;
        // Partition support is asked for because the tests open the partitions' own nodes, such as
        // loop3p1.
        auto loop = velmora_test::loop_device::attach(image, why, {.partitions = true});
        // GTEST_SKIP returns from the function it stands in, so the reason is kept here for the
        // test body to skip with.
        if (!loop) skipWhy_ = why;
        return loop;
    }

    std::shared_ptr<Recorder> run(const std::shared_ptr<VLHelperProxy>& proxy, const ns::Dict& request)
    {
        return runTask(proxy, "startInitializeDisk:", request, 60000ms);
    }

    // The last event carries the outcome, and an empty error means success. A task without events
    // must therefore give a text of its own, or a command that did not end in time would look like
    // one that succeeded.
    static std::string endError(const std::shared_ptr<Recorder>& task)
    {
        return task->events.empty() ? "(no end)" : task->events.back().dict.get("error").stringValue();
    }

    std::string skipWhy_;
};

TEST_F(InitDiskTest, EachSchemeAndFileSystemIsWhatTheOraclesRead)
{
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    struct Case {
        const char* what;
        int table;
        ns::Array volumes;
        // The table as blkid names it: gpt for table type 2, dos for 3 and mac for 1.
        const char* pttype;
        std::uint64_t size;
        // Per partition node suffix: blkid TYPE and the checker (with %s).
        std::vector<std::pair<std::string, std::string>> partitions;
    };
    // Partitions are listed in the order of the volumes, since they are matched by index. A volume
    // without a size takes what is left: 40 and 24 MiB of 200 leave the APFS container somewhat
    // under 136 MiB.
    const std::vector<Case> cases = {
        {"GPT with HFS+, exFAT and an APFS container",
         2,
         ns::Array{vol("JHFS+", "Data", 40 << 20), vol("ExFAT", "Ex", 24 << 20),
                   vol(kPlaceholder, "", std::nullopt,
                       ns::Array{ns::Value(ns::Dict{{"type", "APFS"}, {"name", "Vol"}, {"flags", 0}})})},
         "gpt",
         200 << 20,
         {{"hfsplus", std::string(VELMORA_ORACLES) + "/hfsplus-check check %s"},
          {"exfat", "fsck.exfat -n %s"},
          {"apfs", "apfsck %s"}}},
        {"MBR with FAT32 and exFAT",
         3,
         ns::Array{vol("MS-DOS FAT32", "STICK", 64 << 20), vol("ExFAT", "Rest", std::nullopt)},
         "dos",
         96 << 20,
         {{"vfat", "fsck.fat -n %s"}, {"exfat", "fsck.exfat -n %s"}}},
        {"Apple partition map with HFS+", 1, ns::Array{vol("JHFS+", "Old", std::nullopt)}, "mac", 16 << 20,
         {{"hfsplus", std::string(VELMORA_ORACLES) + "/hfsplus-check check %s"}}},
    };
    for (const Case& c : cases) {
        auto loop = disk("init.img", c.size);
        if (!loop) GTEST_SKIP() << skipWhy_;
        auto task = run(proxy, ns::Dict{{"dev", loop->name()}, {"table_type", c.table}, {"volumes", c.volumes}});
        // Asserted, not just expected, because the lines below read the last event.
        ASSERT_EQ(task->events.size(), 1u) << c.what << ": one end, no progress";
        EXPECT_EQ(endError(task), "") << c.what << ": " << task->events.back().dict.get("info").stringValue();
        EXPECT_EQ(value("PTTYPE", loop->device()), c.pttype) << c.what;
        // sgdisk checks GPT structures, so the other two tables are judged by blkid's type and
        // their partitions alone.
        if (std::string(c.pttype) == "gpt") {
            const std::string verify = velmora_test::command_output("sgdisk -v " + loop->device());
            EXPECT_NE(verify.find("No problems found"), std::string::npos) << c.what << ": " << verify;
        }
        // The Apple map's first partition is the map itself.
        const auto parts = iokit::device_names().partitions(loop->name());
        const std::size_t first = std::string(c.pttype) == "mac" ? 1 : 0;
        // Guards the indexing below. For the Apple map first is 1, so one volume needs at least
        // two partitions and is looked up as parts[1]. Further partitions are allowed.
        ASSERT_GE(parts.size(), first + c.partitions.size()) << c.what;
        for (std::size_t i = 0; i < c.partitions.size(); ++i) {
            const std::string node = "/dev/" + parts[first + i];
            EXPECT_EQ(value("TYPE", node), c.partitions[i].first) << c.what << " " << node;
            // The HFS+ checker reads image files only: it gets a copy.
            std::string target = node;
            if (c.partitions[i].first == "hfsplus") {
                target = dir_.file("partition.img");
                ASSERT_EQ(std::system(("dd if=" + node + " of=" + target + " bs=1M status=none").c_str()), 0);
            }
            std::string checker = c.partitions[i].second;
            // Each checker text must contain %s: without it find() gives npos and replace()
            // throws.
            checker.replace(checker.find("%s"), 2, target);
            // The exit status decides. The checker runs a second time, with its output kept, only
            // when the check fails and the message is built.
            EXPECT_EQ(std::system((checker + " >/dev/null 2>&1").c_str()), 0)
                << c.what << ": " << velmora_test::command_output(checker + " 2>&1");
        }
    }
}

TEST_F(InitDiskTest, AnInvalidRequestLeavesTheDiskAsItWas)
{
    auto loop = disk("keep.img", 16 << 20);
    if (!loop) GTEST_SKIP() << skipWhy_;
    // Gives the disk a table and a partition worth keeping, and makes the p1 node that one of the
    // cases names as its target.
    ASSERT_EQ(std::system(("sgdisk -n1:2048:+4M -t1:8300 " + loop->device() + " >/dev/null").c_str()), 0);
    // The hash covers the whole backing image, partition tables included, so a change to any byte
    // shows.
    const std::string before = velmora_test::command_output("sha256sum < " + dir_.file("keep.img"));
    startDaemon();
    ns::Error error;
    // These refusals come back in the reply to the call itself, so a plain connection is used. The
    // ZFS request further down gets as far as a task and needs the proxy.
    auto client = VLDaemonConnection::connect(socket_, &error);
    ASSERT_TRUE(client);
    struct Case {
        const char* what;
        ns::Dict request;
        std::string error; // empty: answered -1
    };
    // Requests are turned down in two ways: bad volumes give an error reply with its text, while
    // an unsuitable dev gives a successful reply whose result is -1.
    const std::vector<Case> cases = {
        {"two volumes take the rest",
         ns::Dict{{"dev", loop->name()}, {"table_type", 2},
                  {"volumes", ns::Array{vol("JHFS+", "A", std::nullopt), vol("ExFAT", "B", std::nullopt)}}},
         "A volume was already specified to take all space."},
        {"a volume without type",
         ns::Dict{{"dev", loop->name()}, {"table_type", 2}, {"volumes", ns::Array{ns::Value(ns::Dict{})}}},
         "nil @ 57!"},
        {"a partition, not a disk",
         ns::Dict{{"dev", loop->name() + "p1"}, {"table_type", 2}, {"volumes", ns::Array{vol("JHFS+", "A", std::nullopt)}}},
         ""},
        {"a path, not a disk name",
         ns::Dict{{"dev", loop->device()}, {"table_type", 2}, {"volumes", ns::Array{vol("JHFS+", "A", std::nullopt)}}},
         ""},
    };
    for (const Case& c : cases) {
        const auto reply = client->call("startInitializeDisk:", {ns::Value(c.request)});
        if (c.error.empty()) {
            ASSERT_TRUE(reply.ok) << c.what << ": " << reply.error;
            EXPECT_EQ(reply.result, ns::Value(-1)) << c.what;
        } else {
            EXPECT_FALSE(reply.ok) << c.what;
            EXPECT_EQ(reply.error, c.error) << c.what;
        }
    }
    // An unknown file system is refused by the disk tool before it writes.
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    auto task = run(proxy, ns::Dict{{"dev", loop->name()}, {"table_type", 2},
                                    {"volumes", ns::Array{vol("ZFS", "A", std::nullopt)}}});
    EXPECT_EQ(endError(task), "failed");
    EXPECT_EQ(task->events.back().dict.get("info").stringValue(), "unknown file system or partition type ZFS");
    // Compared once, after all five requests, so a difference does not tell which of them wrote to
    // the disk.
    EXPECT_EQ(velmora_test::command_output("sha256sum < " + dir_.file("keep.img")), before);
}

TEST_F(InitDiskTest, AnAPFSStepThatFailsEndsTheCommandWithAnError)
{
    auto loop = disk("two.img", 256 << 20);
    if (!loop) GTEST_SKIP() << skipWhy_;
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    // A second volume in one container cannot be made on this system.
    const ns::Array apfs{ns::Value(ns::Dict{{"type", "APFS"}, {"name", "One"}, {"flags", 0}}),
                         ns::Value(ns::Dict{{"type", "APFS"}, {"name", "Two"}, {"flags", 0x1C}})};
    auto task = run(proxy, ns::Dict{{"dev", loop->name()}, {"table_type", 2},
                                    {"volumes", ns::Array{vol(kPlaceholder, "", std::nullopt, apfs)}}});
    EXPECT_EQ(endError(task), "failed");
    EXPECT_NE(task->events.back().dict.get("info").stringValue().find("not supported"), std::string::npos)
        << task->events.back().dict.get("info").stringValue();
    // The failure undoes nothing done before it: the partition is still there and still holds the
    // container made for the first volume.
    const auto parts = iokit::device_names().partitions(loop->name());
    ASSERT_FALSE(parts.empty());
    EXPECT_EQ(value("TYPE", "/dev/" + parts[0]), "apfs") << "the first volume's container stays";
}

} // namespace
