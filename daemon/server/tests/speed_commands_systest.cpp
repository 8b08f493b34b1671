// The speed-test requests end to end: the test build of velmorad measures a
// loop device and a mounted volume, refuses a read-only volume, stops when
// the client aborts, and cleans what interrupted runs left, as a client
// sees it through the helper proxy.
#include <dirent.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/byte_units.h"
#include "daemon/server/speed_test.h"
#include "daemon/server/tests/support/velmorad_fixture.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/run_as_user.h"

namespace {

using namespace velmorad_test;

using KT::kMiB;

std::vector<std::string> folderNames(const std::string& folder)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* e = ::readdir(dir))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.emplace_back(e->d_name);
        ::closedir(dir);
    }
    return names;
}

class SpeedCommandsTest : public VelmoradTest {
protected:
    std::string mountVolume(const std::string& name, int megabytes, bool readOnly)
    {
        return mountMemoryVolume(name, megabytes, readOnly, why_);
    }

    std::shared_ptr<Recorder> run(const std::shared_ptr<VLHelperProxy>& proxy, const ns::Dict& request)
    {
        auto task = std::make_shared<Recorder>("speed");
        const std::int32_t serial = proxy->startCommand("startSpeedTest:", request, task);
        EXPECT_GT(serial, 0);
        if (serial > 0) { EXPECT_TRUE(runUntil([&] { return task->ended(); }, 60000ms)); }
        return task;
    }

    std::string why_;
};

// A drive: one read pass of 127 samples a sweep, the read statistics, then
// the end; a volume: a read and a write pass and both statistics, with its
// temporary folder gone at the end.
TEST_F(SpeedCommandsTest, ADriveAndAVolumeAreMeasuredAndReportedSampleBySample)
{
    const std::string image = dir_.file("disk.img");
    velmora_test::writeFile(image, std::string(2 * kMiB, 'd'));
    std::string why;
    auto loop = velmora_test::loop_device::attach(image, why);
    if (!loop) GTEST_SKIP() << why;
    const std::string volume = mountVolume("vol", 240, false);
    if (volume.empty()) GTEST_SKIP() << why_;
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);

    struct Case {
        ns::Dict request;
        bool writes;
        std::int64_t max;
    };
    // 240 MiB free gives a 120 MiB test file; "mountpath" wins over "dev".
    for (const Case& c : {Case{ns::Dict{{"dev", loop->name()}}, false, static_cast<std::int64_t>(8 * kMiB)},
                          Case{ns::Dict{{"mountpath", volume}, {"dev", loop->name()}}, true,
                               static_cast<std::int64_t>(4 * 120 * kMiB)}}) {
        SCOPED_TRACE(ns::Value(c.request).description());
        auto task = run(proxy, c.request);
        ASSERT_GE(task->events.size(), 2u);
        EXPECT_EQ(task->events.back().kind, "end");
        EXPECT_EQ(task->events.back().dict.string("error"), "") << ns::Value(task->events.back().dict).description();
        const ns::Dict& results = task->events[task->events.size() - 2].dict;
        EXPECT_GT(results.uint64("rmin").value_or(0), 0u) << ns::Value(results).description();
        EXPECT_GE(results.uint64("rmax").value_or(0), results.uint64("rmean").value_or(~0ull));
        EXPECT_EQ(results.contains("wmean"), c.writes);
        if (c.writes) { EXPECT_GT(results.uint64("wmin").value_or(0), 0u); }
        const std::size_t samples = task->events.size() - 2;
        EXPECT_EQ(samples, (c.writes ? 2u : 1u) * 4u * 127u);
        std::uint64_t last = 0;
        for (std::size_t i = 0; i < samples; ++i) {
            const ns::Dict& d = task->events[i].dict;
            ASSERT_EQ(task->events[i].kind, "progress");
            EXPECT_EQ(d.string("$uid$"), "speed");
            EXPECT_EQ(d.int64("max"), c.max);
            EXPECT_GE(d.uint64("current").value_or(0), last);
            last = d.uint64("current").value_or(0);
        }
    }
    EXPECT_TRUE(folderNames(volume).empty()) << "the temporary folder is removed";
}

TEST_F(SpeedCommandsTest, WhatCannotBeMeasuredEndsWithTheReasonAndCreatesNothing)
{
    const std::string readOnly = mountVolume("ro", 240, true);
    if (readOnly.empty()) GTEST_SKIP() << why_;
    const std::string small = mountVolume("small", 150, false);
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    EXPECT_EQ(proxy->startCommand("startSpeedTest:", ns::Dict{}, std::make_shared<Recorder>("x")), -1);

    struct Case {
        ns::Dict request;
        const char* info;
    };
    const std::string plainFolder = dir_.file("plain");
    ::mkdir(plainFolder.c_str(), 0755);
    for (const Case& c : {Case{ns::Dict{{"mountpath", readOnly}}, "Volume is read-only."},
                          // 150 MiB free gives less than the 100 MiB a test needs.
                          Case{ns::Dict{{"mountpath", small}}, "Could not prepare drive for test."},
                          // A folder that is no volume's root, and names that
                          // are no disk, are never opened.
                          Case{ns::Dict{{"mountpath", plainFolder}}, "Could not prepare drive for test."},
                          Case{ns::Dict{{"dev", "/etc/passwd"}}, "Could not prepare drive for test."},
                          Case{ns::Dict{{"dev", "no-such-disk"}}, "Could not prepare drive for test."}}) {
        SCOPED_TRACE(ns::Value(c.request).description());
        auto task = run(proxy, c.request);
        ASSERT_EQ(task->events.size(), 1u);
        EXPECT_EQ(task->events[0].kind, "end");
        EXPECT_EQ(task->events[0].dict.string("error"), "failed");
        EXPECT_EQ(task->events[0].dict.string("info"), c.info);
    }
    EXPECT_TRUE(folderNames(small).empty());
    EXPECT_TRUE(folderNames(plainFolder).empty());
}

// An abort stops the run at its next sample: the client is told the
// command was cancelled, and the temporary folder goes.
TEST_F(SpeedCommandsTest, AnAbortedVolumeRunIsCancelledAndLeavesNothing)
{
    const std::string volume = mountVolume("vol", 240, false);
    if (volume.empty()) GTEST_SKIP() << why_;
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    auto task = std::make_shared<Recorder>("speed");
    const std::int32_t serial = proxy->startCommand("startSpeedTest:", ns::Dict{{"mountpath", volume}}, task);
    ASSERT_GT(serial, 0);
    ASSERT_TRUE(runUntil([&] { return !task->events.empty(); }, 20000ms));
    proxyConnection_->call("abortAsyncCommand:", {ns::Value(ns::Dict{{"cmdserial", serial}})});
    ASSERT_TRUE(runUntil([&] { return task->ended(); }, 20000ms));
    EXPECT_EQ(task->events.back().kind, "cancel");
    // A whole run of a volume reports 2 x 4 x 127 samples (reads and writes,
    // four sweeps of 127 places). The samples the daemon made before the
    // abort reached it still arrive, as many as a loaded machine lets it
    // make while this test waits for its turn (about 400 on two busy
    // cores): the run ends cancelled short of its end, not at a fixed count.
    EXPECT_LT(task->events.size(), 2u * 4u * 127u) << "the run stopped before its end";
    EXPECT_TRUE(runUntil([&] { return folderNames(volume).empty(); }, 5000ms)) << "the temporary folder is removed";
}

// A volume is tested with the client's own file credentials: a client that
// may not write the volume's root gets no file there, one that may gets
// its run, and the daemon leaves nothing behind either way.
TEST_F(SpeedCommandsTest, AClientTestsOnlyAVolumeItCouldWriteItself)
{
    const std::string closed = mountVolume("closed", 240, false);
    if (closed.empty()) GTEST_SKIP() << why_;
    const std::string open = mountVolume("open", 240, false);
    ASSERT_EQ(::chmod(open.c_str(), 01777), 0);
    startDaemon();
    constexpr uid_t nobody = 65534;
    const std::string client = userClient();
    if (client.empty()) GTEST_SKIP() << forUser_.why();
    auto refused = velmora_test::runAsUser(nobody, nobody, velmora_test::Drop::allIds,
                                           {client, socket_, "speed", closed});
    EXPECT_NE(refused.out.find("Failed to create temporary file."), std::string::npos) << refused.out << refused.err;
    EXPECT_TRUE(folderNames(closed).empty());
    auto measured = velmora_test::runAsUser(nobody, nobody, velmora_test::Drop::allIds,
                                            {client, socket_, "speed", open});
    EXPECT_EQ(measured.status, 0) << measured.out << measured.err;
    EXPECT_NE(measured.out.find("wmean"), std::string::npos) << measured.out.substr(0, 2000);
    EXPECT_TRUE(folderNames(open).empty());
}

// The clean-up removes the temporary folders of interrupted runs from
// writable volumes, and leaves a folder of that name that holds anything
// else.
TEST_F(SpeedCommandsTest, TheCleanUpRemovesOnlyWhatInterruptedRunsLeft)
{
    const std::string volume = mountVolume("vol", 16, false);
    if (volume.empty()) GTEST_SKIP() << why_;
    const std::string left = volume + "/" + vl_speed_test_folder_prefix + "a1b2c3";
    const std::string other = volume + "/" + vl_speed_test_folder_prefix + "keep";
    ::mkdir(left.c_str(), 0700);
    ::mkdir(other.c_str(), 0700);
    velmora_test::writeFile(left + "/" + vl_speed_test_file_name, "left over");
    velmora_test::writeFile(other + "/notes.txt", "mine");
    velmora_test::writeFile(volume + "/data.txt", "data");
    startDaemon();
    auto proxy = connectProxy();
    ASSERT_TRUE(proxy);
    EXPECT_GT(proxy->startCommand("startSpeedCleanup:", ns::Dict{}, std::make_shared<Recorder>("c")), 0);
    EXPECT_TRUE(runUntil([&] { return folderNames(volume).size() == 2; }, 10000ms));
    struct stat st {};
    EXPECT_NE(::lstat(left.c_str(), &st), 0);
    EXPECT_EQ(velmora_test::readFile(other + "/notes.txt"), "mine");
    EXPECT_EQ(velmora_test::readFile(volume + "/data.txt"), "data");
}

} // namespace
