// The idle time from the X server's screen-saver extension, on an Xvfb
// server of the test's own, checked against xprintidle.
#include "base/system_idle.h"

#include "testing/command.h"
#include "testing/environment.h"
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

// An Xvfb server on a display number it picks itself (-displayfd), so that
// tests running side by side never meet on one server.
class PrivateXServer {
public:
    PrivateXServer()
    {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) {
            why_ = "Xvfb is not installed";
            return;
        }
        int pipeFds[2];
        if (::pipe(pipeFds) != 0) {
            why_ = "pipe failed";
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(pipeFds[0]);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string fd = std::to_string(pipeFds[1]);
            ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen",
                    "0", "320x240x24", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        // Xvfb writes the number once it accepts connections.
        std::string number;
        pollfd p{pipeFds[0], POLLIN, 0};
        char buffer[32];
        while (::poll(&p, 1, 10'000) > 0) {
            const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
            if (n <= 0)
                break;
            number.append(buffer, static_cast<std::size_t>(n));
            if (number.find('\n') != std::string::npos)
                break;
        }
        ::close(pipeFds[0]);
        number = velmora_test::trimmed(number);
        if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos)
            why_ = "Xvfb did not start";
        else
            display_ = ":" + number;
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
