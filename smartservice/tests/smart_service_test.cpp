/*
 * Runs the service program as a separate process and asks it over its socket through the client
 * function. The fixture builds a fake disk table and a fake smartctl first, because the program is
 * started with their paths, and stops the process after each test. The last test needs no service:
 * it checks that the client gives up by itself when nothing listens or nothing answers.
 */
#include "smartservice/smart_service.h"

#include "platform/ipc/channel.h"
#include "testing/fake_sysfs.h"
#include "testing/fake_tool.h"
#include "testing/run_as_user.h"
#include "testing/scratch_dir.h"
#include "smartservice/tests/service_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The test's service program on a socket of the scratch folder, with a fake
// smartctl that answers a failing drive for sda (and a fake disk table).
class SmartService : public ::testing::Test {
protected:
    void SetUp() override
    {
        sys.disk("sda", "8:0", 4096);
        sys.partition("sda", "sda1", "8:1", 1, 2048, 1024);
        sys.disk("sdb", "8:16", 4096);
        // The third argument is the device path, after --json and -a. For sda the self-test value
        // 112 is 0x70, result 7, which gives 24; sdb passes but takes a second, which the
        // slow-drive test needs.
        smartctl = velmora_test::fake_tool(
            dir, "smartctl",
            "case \"$3\" in\n"
            "/dev/sda) echo '{\"smart_support\":{\"available\":true},\"smart_status\":{\"passed\":false},"
            "\"ata_smart_data\":{\"self_test\":{\"status\":{\"value\":112}}}}' ;;\n"
            "/dev/sdb) sleep 1; echo '{\"smart_support\":{\"available\":true},\"smart_status\":{\"passed\":true}}' ;;\n"
            "esac");
        socket = dir / "dm.sock";
        dmservice_test::start_service(pid, socket, smartctl, sys.root());
    }
    void TearDown() override { dmservice_test::stop_service(pid); }

    // Mode 0755 lets another user reach the socket inside. dir stands before sys because sys is
    // built from it.
    velmora_test::ScratchDir dir{"smart_service", {.mode = 0755}};
    velmora_test::fake_sysfs sys{dir / "sys"};
    std::string smartctl;
    std::string socket;
    pid_t pid = -1;
};

TEST_F(SmartService, AnswersTheStatusOfWholeDisksOnly)
{
    const auto sda = dmservice::query_smart_status("sda", 10s, socket);
    EXPECT_EQ(sda.status, 24);
    EXPECT_TRUE(sda.succeeded);
    for (const char* name : {"sda1", "nosuch", "../sda"}) {
        const auto r = dmservice::query_smart_status(name, 10s, socket);
        EXPECT_EQ(r.status, -1) << name;
        EXPECT_FALSE(r.succeeded) << name;
    }
}

// A slow drive holds up no other client.
TEST_F(SmartService, ASlowDriveHoldsUpNoOtherQuestion)
{
    auto slow = std::async(std::launch::async, [&] { return dmservice::query_smart_status("sdb", 10s, socket); });
    const auto fast = dmservice::query_smart_status("sda", 10s, socket);
    EXPECT_EQ(fast.status, 24);
    // A wait of zero only asks whether the sdb answer is there yet; it must still be pending when
    // sda's has come back.
    EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout) << "the slow reading ended before the fast one";
    EXPECT_EQ(slow.get().status, 0);
}

// Any local user may ask.
TEST_F(SmartService, ServesAnyLocalUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "asking as another user needs root";
    const int result = velmora_test::inChildAsUser(65534, 65534, [&] {
        return dmservice::query_smart_status("sda", 10s, socket).status;
    });
    EXPECT_EQ(result, 24);
}

// Every wait for the service ends: without a service, and with one that
// takes the question and never answers, the reading fails (-1).
TEST(SmartServiceClient, NoAnswerEndsTheWaitWithAFailure)
{
    velmora_test::ScratchDir dir("smart_client");
    EXPECT_EQ(dmservice::query_smart_status("sda", 200ms, dir / "none.sock").status, -1);

    auto listener = ipc::Listener::bind(dir / "mute.sock");
    ASSERT_TRUE(listener);
    // Holds a reference to each accepted channel, so the peer stays open and silent after the
    // callback returns.
    std::vector<std::shared_ptr<ipc::Channel>> kept;
    std::mutex keptMutex;
    listener->start([&](std::shared_ptr<ipc::Channel> peer) {
        std::lock_guard lock(keptMutex);
        peer->start({.frame = [](ns::Data) {}, .closed = [](int) {}});
        kept.push_back(peer);
    });
    const auto r = dmservice::query_smart_status("sda", 300ms, dir / "mute.sock");
    EXPECT_EQ(r.status, -1);
    EXPECT_FALSE(r.succeeded);
    // Closed while kept and keptMutex still exist, because the accept callback refers to both and
    // they are destroyed before listener.
    listener->close();
}

}  // namespace
