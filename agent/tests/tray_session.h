// Test support: what a desktop with a tray gives the agent: an X server of
// the test's own (Xvfb, open to every user) and a StatusNotifierWatcher
// with a host registered (python3-dbusmock on a private session bus).
//
//   agent_test::Xvfb x(300 + ::getpid() % 300);
//   if (!x.listening()) GTEST_SKIP() << "Xvfb did not start";
//   switch (agent_test::startTrayWatcher(bus)) { ... }
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "testing/private_bus.h"

namespace agent_test {

enum class WatcherStart { started, noDbusmock, failed };

// The watcher's object answers registrations and says that a host runs;
// its method calls are recorded (GetMethodCalls).
inline WatcherStart startTrayWatcher(velmora_test::PrivateBus& bus)
{
    if (!bus.startMock("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher"))
        return WatcherStart::noDbusmock;
    const bool described = bus.mock("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher",
                                    "AddMethods('', [('RegisterStatusNotifierItem', 's', '', ''), "
                                    "('RegisterStatusNotifierHost', 's', '', '')])\n"
                                    "o.AddProperties('', {'IsStatusNotifierHostRegistered': dbus.Boolean(True), "
                                    "'ProtocolVersion': dbus.Int32(0), "
                                    "'RegisteredStatusNotifierItems': dbus.Array([], signature='s')})");
    return described ? WatcherStart::started : WatcherStart::failed;
}

// Xvfb on :display (one screen 800 × 600), ended and reaped at destruction.
class Xvfb {
public:
    explicit Xvfb(int display) : display_(display)
    {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            const std::string name = ":" + std::to_string(display);
            ::execl("/usr/bin/Xvfb", "Xvfb", name.c_str(), "-ac", "-nolisten", "tcp", "-screen", "0", "800x600x24",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const std::string socket = "/tmp/.X11-unix/X" + std::to_string(display);
        for (int i = 0; i < 200 && pid_ > 0 && !listening_; ++i) {
            listening_ = ::access(socket.c_str(), F_OK) == 0;
            if (!listening_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Xvfb()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    bool listening() const { return listening_; }
    std::string display() const { return ":" + std::to_string(display_); }

private:
    int display_;
    pid_t pid_ = -1;
    bool listening_ = false;
};

} // namespace agent_test
