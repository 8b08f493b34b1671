// The idle time from the X server's screen-saver extension, on an Xvfb
// server of the test's own, checked against xprintidle.
#include "base/system_idle.h"

#include "testing/command.h"
#include "testing/environment.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// An Xvfb server on the first free display number from 90 on.
class PrivateXServer {
public:
    PrivateXServer()
    {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) {
            why_ = "Xvfb is not installed";
            return;
        }
        for (int n = 90; n < 140 && display_.empty(); ++n) {
            const std::string socket = "/tmp/.X11-unix/X" + std::to_string(n);
            const std::string lock = "/tmp/.X" + std::to_string(n) + "-lock";
            if (::access(socket.c_str(), F_OK) == 0 || ::access(lock.c_str(), F_OK) == 0)
                continue;
            pid_ = ::fork();
            if (pid_ == 0) {
                const int null = ::open("/dev/null", O_RDWR);
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
                const std::string name = ":" + std::to_string(n);
                ::execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-nolisten", "tcp", "-screen", "0", "320x240x24",
                        static_cast<char*>(nullptr));
                ::_exit(127);
            }
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (::access(socket.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end) {
                int status;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    pid_ = -1;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (pid_ > 0 && ::access(socket.c_str(), F_OK) == 0)
                display_ = ":" + std::to_string(n);
        }
        if (display_.empty())
            why_ = "Xvfb did not start";
    }
    ~PrivateXServer()
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    const std::string& display() const { return display_; }
    const std::string& why() const { return why_; }

private:
    pid_t pid_ = -1;
    std::string display_;
    std::string why_;
};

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
    const std::optional<std::string> cases[] = {std::nullopt, std::string(""), std::string(":139")};
    for (const auto& value : cases) {
        velmora_test::ScopedEnv display("DISPLAY", value);
        EXPECT_EQ(KTIdleTimeSource::fromBuses(nullptr, nullptr, true)->idleNanoseconds(), std::nullopt);
    }
}

} // namespace
