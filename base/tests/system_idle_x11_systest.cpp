// The idle time from the X server's screen-saver extension, on an Xvfb
// server of the test's own, checked against xprintidle.
#include "base/system_idle.h"

#include "testing/command.h"
#include "testing/environment.h"
#include "testing/private_x_server.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using velmora_test::PrivateXServer;

TEST(IdleFromX11, TheServersIdleTimeAsXprintidleSeesIt)
{
    PrivateXServer server;
    if (server.display().empty())
        GTEST_SKIP() << server.why();
    velmora_test::ScopedEnv display("DISPLAY", server.display());
    auto source = KTIdleTimeSource::fromBuses(nullptr, nullptr, true);
    const auto first = source->idleNanoseconds();
    if (!first)
        GTEST_SKIP() << "no xcb screen-saver library to load";
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    const auto second = source->idleNanoseconds();
    ASSERT_TRUE(second);
    // Nobody touches this server: the idle time only grows, by about the
    // time slept.
    EXPECT_GE(*second - *first, 300'000'000);
    if (::access("/usr/bin/xprintidle", X_OK) == 0) {
        const auto before = source->idleNanoseconds();
        const std::string oracle = velmora_test::trimmed(
            velmora_test::command_output("DISPLAY=" + server.display() + " /usr/bin/xprintidle"));
        const auto after = source->idleNanoseconds();
        ASSERT_FALSE(oracle.empty());
        ASSERT_TRUE(before && after);
        const std::int64_t oracleNs = std::stoll(oracle) * 1'000'000;
        EXPECT_GE(oracleNs, *before - 50'000'000);
        EXPECT_LE(oracleNs, *after + 50'000'000);
    }
}

TEST(IdleFromX11, NoServerNoAnswer)
{
    // A display with no server: a socket path nobody listens on.
    velmora_test::ScratchDir dir("no-x");
    const std::optional<std::string> cases[] = {std::nullopt, std::string(""),
                                                std::string("unix:" + dir.file("X0"))};
    for (const auto& value : cases) {
        velmora_test::ScopedEnv display("DISPLAY", value);
        EXPECT_EQ(KTIdleTimeSource::fromBuses(nullptr, nullptr, true)->idleNanoseconds(), std::nullopt);
    }
}

} // namespace
