// An Xvfb server of a test's own (velmora_test::PrivateXServer), on a
// display number it picks itself.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "testing/command.h"

namespace velmora_test {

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

} // namespace velmora_test
