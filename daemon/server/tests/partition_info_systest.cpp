// Reading a disk's partition map as the editor does, end to end through
// velmorad_testing on loop disks: the "Load Partition Info" task hands over
// the rows sgdisk reads, fails with velmorad's own text where there is no
// map, and the content identifier of a disk without one of its own follows
// its layout.
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include "daemon/server/tests/support/velmorad_fixture.h"
#include "media/media.h"
#include "platform/foundation/main_queue.h"
#include "tasks/operations/partition_list.h"
#include "tasks/operations/partition_tasks.h"
#include "tasks/task_group.h"
#include "tasks/tool_registry.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/loop_device.h"

namespace {

using namespace velmorad_test;

class PartitionInfo : public VelmoradTest {
protected:
    // A loop disk of an image of 32 MiB with the partitions sgdisk makes
    // from its arguments (none: no map at all); null (why_ says) when the
    // machine refuses a loop device.
    velmora_test::loop_device* disk(const std::string& name, const std::string& sgdiskArgs)
    {
        const std::string image = dir_.file(name + ".img");
        velmora_test::writeFile(image, "");
        EXPECT_EQ(::truncate(image.c_str(), 32 << 20), 0);
        if (!sgdiskArgs.empty()) {
            EXPECT_EQ(velmora_test::command_output("sgdisk -o " + sgdiskArgs + " '" + image + "' >/dev/null && echo ok"),
                      "ok\n");
        }
        auto loop = velmora_test::loop_device::attach(image, why_);
        if (!loop) return nullptr;
        loops_.push_back(std::move(loop));
        return loops_.back().get();
    }
    static std::shared_ptr<KTMedia> diskMedia(const std::string& name)
    {
        auto media = KTMedia::initWithDeviceName(name, {});
        media->modify([](KTMediaFields& f) { f.set(KTMediaFlag::wholeDisk, true); });
        return media;
    }
    // sgdisk's partitions: "first-sector size-in-sectors" of each.
    static std::vector<std::string> sgdiskParts(const std::string& device)
    {
        std::vector<std::string> parts;
        std::istringstream lines(
            velmora_test::command_output("sgdisk -p " + device + " 2>/dev/null | sed -n '/^Number/,$p' | tail -n +2"));
        for (std::string line; std::getline(lines, line);) {
            std::istringstream fields(line);
            long long number = 0, first = 0, last = 0;
            if (fields >> number >> first >> last) parts.push_back(std::to_string(first) + " " + std::to_string(last - first + 1));
        }
        return parts;
    }

    std::vector<std::unique_ptr<velmora_test::loop_device>> loops_;
    std::string why_;
};

// The task hands the scheme and the rows to its completion, off the main
// thread; a disk without a map fails it with code 22 and velmorad's text,
// without the completion; an error the completion sets fails it with that
// error; no completion at all is refused.
TEST_F(PartitionInfo, TheLoadTaskHandsOverTheRowsOrFailsWithTheReason)
{
    auto* gpt = disk("gpt", "-n 1:2048:+4M -t 1:8300 -n 2:0:+8M -t 2:0700");
    if (!gpt) GTEST_SKIP() << why_;
    auto* blank = disk("blank", "");
    ASSERT_TRUE(blank) << why_;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    EXPECT_THROW(VLLoadPartitionInfoTask(diskMedia(gpt->name()), nullptr), std::invalid_argument);

    struct Case {
        const char* name;
        velmora_test::loop_device* device;
        bool completionFails;
        bool called;
        std::int64_t code; // 0: the task succeeds
        std::string text;
    } cases[] = {
        {"GUID map", gpt, false, true, 0, ""},
        {"no map", blank, false, false, EINVAL, "The drive partition format is not supported."},
        {"completion refuses", gpt, true, true, ENOSPC, "no room"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        struct Seen {
            bool called = false, onMain = true;
            std::int32_t scheme = 0;
            std::vector<std::string> parts;
            std::string digest;
        };
        auto seen = std::make_shared<Seen>();
        auto task = VLLoadPartitionInfoTask(
            diskMedia(c.device->name()),
            [seen, fails = c.completionFails](std::int32_t scheme, const ns::Array& table, const std::string& digest,
                                              std::optional<ns::Error>& error) {
                seen->digest = digest;
                seen->called = true;
                seen->onMain = ns::isMainThread();
                seen->scheme = scheme;
                for (const auto& row : table) {
                    const ns::Dict* d = row.dictPtr();
                    if (d && !d->get("bsdname").stringValue().empty())
                        seen->parts.push_back(std::to_string(d->get("start").int64Value(-1)) + " " +
                                              std::to_string(d->get("size").int64Value(-1)));
                }
                if (fails) error = ns::Error(ns::NSPOSIXErrorDomain, ENOSPC, ns::Dict{{ns::NSLocalizedDescriptionKey, "no room"}});
            });
        EXPECT_EQ(task->name(), "Load Partition Info");
        EXPECT_TRUE(task->supportTask());
        EXPECT_EQ(task->iconName(), VLToolRegistry::iconNameForTool(VLRepartitionToolID));
        task->run();
        ASSERT_TRUE(runUntil([&] { return task->terminated(); }, 20000ms));
        EXPECT_EQ(seen->called, c.called);
        if (c.called) {
            EXPECT_FALSE(seen->onMain);
            EXPECT_EQ(seen->scheme, 2);
            EXPECT_EQ(seen->parts, sgdiskParts(c.device->device()));
            // The digest handed on is the one velmorad answers for the map.
            EXPECT_EQ(seen->digest.size(), 64u);
            EXPECT_EQ(seen->digest, VLHelperProxy::shared()
                                        ->callDictionary("getPartitionTable:", ns::Dict{{"dev", c.device->name()}})
                                        .get("digest")
                                        .stringValue());
        }
        EXPECT_EQ(task->hasError(), c.code != 0);
        if (c.code != 0) {
            EXPECT_EQ(task->lastErrorCode(), c.code);
            EXPECT_EQ(task->lastErrorInfo(), c.text);
        }
    }
}

// Without a content identifier of its own a disk is identified by its
// layout: two disks laid out alike share one, another layout differs; a
// disk with one of its own keeps it.
TEST_F(PartitionInfo, ADiskWithoutAnIdentifierIsIdentifiedByItsLayout)
{
    const std::string layout = "-n 1:2048:+4M -t 1:8300 -n 2:0:+4M -t 2:8300";
    auto* first = disk("first", layout);
    if (!first) GTEST_SKIP() << why_;
    auto* twin = disk("twin", layout);
    auto* other = disk("other", "-n 1:2048:+6M -t 1:8300");
    ASSERT_TRUE(twin && other) << why_;
    startDaemon();
    ASSERT_TRUE(connectProxy());
    // The daemon is asked off the main thread, as the editor does.
    const auto idOf = [](const std::shared_ptr<KTMedia>& media) {
        std::optional<std::string> id;
        std::thread([&] { id = VLContentIDUsingMediaPartitionListFallback(media, nullptr); }).join();
        return id;
    };
    const auto a = idOf(diskMedia(first->name()));
    ASSERT_TRUE(a);
    EXPECT_TRUE(a->ends_with("_FNV")) << *a;
    EXPECT_EQ(idOf(diskMedia(twin->name())), a);
    const auto b = idOf(diskMedia(other->name()));
    ASSERT_TRUE(b);
    EXPECT_NE(*b, *a);

    auto own = diskMedia(other->name());
    own->modify([](KTMediaFields& f) { f.e_probedAttributes.set("genuuid", "5F6B9E54-0A0B-4C7A-9D2E-1234567890AB"); });
    EXPECT_EQ(idOf(own), "5F6B9E54-0A0B-4C7A-9D2E-1234567890AB");
}

} // namespace
