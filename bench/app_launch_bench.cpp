// How long Velmora takes from exec to the end of its launch ("complete"),
// against the floor: a bare Qt 6 program that shows one empty window. Both
// run offscreen, in turn, in the same run; Velmora reaches a stand-in
// daemon that answers at once (app/tests/fake_velmorad) on a session bus of
// its own. Velmora's launch ends when its trace log is first written past
// its prologue (the log is written to the file at the end of the launch,
// and not before); the floor's when it prints that its window is shown.
//
//   build/bench/app_launch_bench build/bundles/Velmora.app/Contents/MacOS/Velmora
//       build/app/fake_velmorad build/bench/bare_qt_window [rounds, default 10]
// (one command line)
//
// Printed: the median and the best time of each, and the ratio Velmora /
// floor of the medians. Not a test: nothing is asserted.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench/scratch_folder.h"

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, int out)
{
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(out >= 0 ? out : null, 1);
        ::dup2(null, 2);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

void end(pid_t pid)
{
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// Seconds from exec until Velmora's log goes past its prologue.
double velmoraOnce(const std::string& program, const std::string& logs)
{
    std::filesystem::remove_all(logs);
    const std::string folder = logs + "/com_kestrunelabs_logs/Velmora";
    std::filesystem::create_directories(folder);
    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ::inotify_add_watch(watch, folder.c_str(), IN_MODIFY);
    const auto start = Clock::now();
    const pid_t pid = spawn({program}, -1);
    double seconds = -1;
    while (Clock::now() - start < std::chrono::seconds(60)) {
        pollfd p{watch, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        alignas(inotify_event) char buffer[4096];
        const ssize_t n = ::read(watch, buffer, sizeof buffer);
        bool past = false;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buffer + at);
            const std::string name = e->len ? e->name : "";
            struct stat st {};
            if (name.rfind("vl_", 0) == 0 && ::stat((folder + "/" + name).c_str(), &st) == 0 && st.st_size > 16)
                past = true;
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
        if (past) {
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
    }
    ::close(watch);
    end(pid);
    return seconds;
}

// Seconds from exec until the bare program says its window is shown.
double floorOnce(const std::string& program)
{
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
    const auto start = Clock::now();
    const pid_t pid = spawn({program}, pipeFds[1]);
    ::close(pipeFds[1]);
    char line[16];
    const ssize_t n = ::read(pipeFds[0], line, sizeof line);
    const double seconds = n > 0 ? std::chrono::duration<double>(Clock::now() - start).count() : -1;
    ::close(pipeFds[0]);
    ::waitpid(pid, nullptr, 0);
    return seconds;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: app_launch_bench <Velmora> <fake_velmorad> <bare_qt_window> [rounds]\n");
        return 2;
    }
    const std::string velmora = argv[1];
    const std::string fake = argv[2];
    const std::string bare = argv[3];
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 10;
    const std::string dir = bench::scratch_folder(nullptr, "app-launch-bench");
    if (dir.empty()) return 1;
    for (const char* folder : {"sock", "defaults", "support", "support/Velmora", "home", "runtime"})
        std::filesystem::create_directories(dir + "/" + folder);
    ::chmod((dir + "/runtime").c_str(), 0700);

    // A session bus of the run's own.
    int addressPipe[2];
    if (::pipe2(addressPipe, O_CLOEXEC) != 0) return 1;
    const pid_t bus = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address"}, addressPipe[1]);
    ::close(addressPipe[1]);
    char address[512] = {};
    const ssize_t got = ::read(addressPipe[0], address, sizeof address - 1);
    ::close(addressPipe[0]);
    if (got <= 0) {
        std::fprintf(stderr, "no session bus\n");
        end(bus);
        return 1;
    }
    std::string busAddress(address, static_cast<std::size_t>(got));
    while (!busAddress.empty() && busAddress.back() == '\n') busAddress.pop_back();

    const std::string socket = dir + "/sock/com.kestrunelabs.Velmora.sock";
    const pid_t daemon = spawn({fake, socket, dir + "/record.txt"}, -1);
    for (int i = 0; i < 500 && ::access(socket.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busAddress.c_str(), 1);
    ::setenv("VELMORA_IPC_SOCKET_DIR", (dir + "/sock").c_str(), 1);
    ::setenv("VELMORA_DEFAULTS_DIR", (dir + "/defaults").c_str(), 1);
    ::setenv("VELMORA_SHARED_SUPPORT_DIR", (dir + "/support").c_str(), 1);
    ::setenv("VELMORA_APP_LOGS_DIR", (dir + "/logs").c_str(), 1);
    ::setenv("HOME", (dir + "/home").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);

    // One of each first, untimed: the programs' libraries come from memory
    // in every timed run.
    velmoraOnce(velmora, dir + "/logs");
    floorOnce(bare);
    std::vector<double> app, floor;
    for (int round = 0; round < rounds; ++round) {
        // Each goes first in every other round.
        if (round % 2 == 0) {
            app.push_back(velmoraOnce(velmora, dir + "/logs"));
            floor.push_back(floorOnce(bare));
        } else {
            floor.push_back(floorOnce(bare));
            app.push_back(velmoraOnce(velmora, dir + "/logs"));
        }
    }
    end(daemon);
    end(bus);
    std::filesystem::remove_all(dir);
    if (std::any_of(app.begin(), app.end(), [](double s) { return s < 0; }) ||
        std::any_of(floor.begin(), floor.end(), [](double s) { return s < 0; })) {
        std::fprintf(stderr, "a run did not finish\n");
        return 1;
    }
    const double appMedian = median(app), floorMedian = median(floor);
    std::printf("rounds: %d (offscreen, a daemon that answers at once)\n", rounds);
    std::printf("Velmora exec to launch complete: median %.3f s, best %.3f s\n", appMedian,
                *std::min_element(app.begin(), app.end()));
    std::printf("bare Qt window shown:            median %.3f s, best %.3f s\n", floorMedian,
                *std::min_element(floor.begin(), floor.end()));
    std::printf("ratio Velmora / floor (medians): %.2f\n", floorMedian > 0 ? appMedian / floorMedian : 0.0);
    return 0;
}
