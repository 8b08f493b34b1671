// The fixture of the tests that run the real Velmora program as uid 65534
// against a daemon run by the test (root): velmorad_testing on a private
// system bus whose polkit is python3-dbusmock's, or the fake daemon that
// answers at once and records every request. The program is a copy of the
// built bundle's in a folder the user can enter (Velmora.app with its
// Info.plist and an empty Helpers folder, so that the component check
// compares nothing), with a home, a logs root, a defaults folder and a
// runtime folder of the user's own, a private session bus the user can
// reach, and offscreen Qt. Its trace log is read with logsift.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/command.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/run_as_user.h"
#include "testing/scratch_dir.h"
#include "testing/socket_wait.h"

namespace app_launch_test {

using namespace std::chrono_literals;
using velmora_test::kNobody;

class AppLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "the daemon runs as root, the application as uid 65534";
        if (!user_.why().empty()) GTEST_SKIP() << user_.why();
        if (!session_.ready()) GTEST_SKIP() << session_.why();
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        for (const char* folder : {"sock", "homes", "daemon-logs"}) ::mkdir(dir_.file(folder).c_str(), 0755);
        // The application and what it reads as the user.
        for (const char* folder : {"Velmora.app", "Velmora.app/Contents", "Velmora.app/Contents/MacOS",
                                   "Velmora.app/Contents/Helpers", "Velmora.app/Contents/SharedSupport",
                                   "Velmora.app/Contents/Resources", "support", "support/Velmora"})
            ::mkdir(user_.file(folder).c_str(), 0755);
        program_ = user_.program(VELMORA_BUILT_BUNDLE "/Contents/MacOS/Velmora", "Velmora.app/Contents/MacOS/Velmora");
        user_.fixture(VELMORA_BUILT_BUNDLE "/Contents/Info.plist", "Velmora.app/Contents/Info.plist");
        user_.fixture(VELMORA_BUILT_BUNDLE "/Contents/Resources/Velmora.svg", "Velmora.app/Contents/Resources/Velmora.svg");
        if (!user_.why().empty()) GTEST_SKIP() << user_.why();
        for (const char* folder : {"home", "logs", "defaults", "runtime"}) {
            const std::string path = user_.file(folder);
            ::mkdir(path.c_str(), 0700);
            ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
        }
        socket_ = dir_.file("sock") + "/com.kestrunelabs.Velmora.sock";
    }
    void TearDown() override
    {
        for (pid_t pid : {app_, daemon_})
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
    }

    // velmorad's test build, serving the application's copy.
    void startDaemon(const std::string& systemBus)
    {
        daemon_ = ::fork();
        ASSERT_GE(daemon_, 0);
        if (daemon_ == 0) {
            ::setenv("VELMORA_IPC_SOCKET_DIR", dir_.file("sock").c_str(), 1);
            ::setenv("DBUS_SYSTEM_BUS_ADDRESS", systemBus.c_str(), 1);
            const int out = ::open(dir_.file("daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execl(VELMORAD_TESTING_PROGRAM, VELMORAD_TESTING_PROGRAM, "--peer", program_.c_str(), "--tools",
                    user_.file("support/Velmora").c_str(), "--logs", dir_.file("daemon-logs").c_str(), "--homes",
                    dir_.file("homes").c_str(), "--idle-ms", "60000", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(velmora_test::wait_until_listening_unseen(socket_)) << "velmorad does not listen";
    }

    // The fake daemon: answers at once, records each request in record().
    void startFakeDaemon(const std::string& authorize = "granted")
    {
        daemon_ = ::fork();
        ASSERT_GE(daemon_, 0);
        if (daemon_ == 0) {
            const int out = ::open(dir_.file("daemon.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, 1);
            ::execl(FAKE_VELMORAD, FAKE_VELMORAD, socket_.c_str(), dir_.file("record.txt").c_str(), "--authorize",
                    authorize.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ASSERT_TRUE(velmora_test::wait_until_listening_unseen(socket_)) << "the fake daemon does not listen";
    }
    std::string record() const { return velmora_test::readFile(dir_.file("record.txt")); }

    // The environment the application gets (set in this process, which the
    // user's processes inherit).
    void userEnvironment()
    {
        env_.clear();
        const std::vector<std::pair<std::string, std::string>> values = {
            {"DBUS_SESSION_BUS_ADDRESS", session_.address()},
            {"VELMORA_IPC_SOCKET_DIR", dir_.file("sock")},
            {"VELMORA_APP_LOGS_DIR", user_.file("logs")},
            {"VELMORA_DEFAULTS_DIR", user_.file("defaults")},
            {"VELMORA_SHARED_SUPPORT_DIR", user_.file("support")},
            {"HOME", user_.file("home")},
            {"XDG_RUNTIME_DIR", user_.file("runtime")},
            {"XDG_CONFIG_HOME", user_.file("home") + "/.config"},
            {"XDG_STATE_HOME", user_.file("home") + "/.local/state"},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/velmora-test-bus"},
        };
        for (const auto& [name, value] : values) env_.push_back(std::make_unique<velmora_test::ScopedEnv>(name, value));
    }

    // Starts the application as the user with these arguments.
    pid_t startApp(const std::vector<std::string>& arguments = {}, const std::string& output = "app.out")
    {
        userEnvironment();
        std::vector<std::string> argv{program_};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return velmora_test::spawnAsUser(kNobody, kNobody, velmora_test::Drop::allIds, argv, dir_.file(output));
    }
    // Runs the application to its end (a second launch).
    velmora_test::RunAsResult runApp(const std::vector<std::string>& arguments)
    {
        userEnvironment();
        std::vector<std::string> argv{program_};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds, argv);
    }

    // The application's log as logsift prints it (both of its files).
    std::string appLog() const
    {
        return velmora_test::command_output(std::string(LOGSIFT_PROGRAM) + " --no-color '" + user_.file("logs") +
                                            "/com_kestrunelabs_logs/Velmora' 2>&1");
    }
    // The texts of the records of one trace subsystem, in order.
    std::vector<std::string> records(const std::string& subsystem) const
    {
        std::vector<std::string> texts;
        std::istringstream lines(appLog());
        const std::regex pattern("\\[[A-Z]:" + subsystem + ":[0-9]+\\] (.*)$");
        std::smatch m;
        for (std::string line; std::getline(lines, line);)
            if (std::regex_search(line, m, pattern)) texts.push_back(m[1]);
        return texts;
    }
    // Waits until the log holds a record with text (the application writes
    // its log to the file at the end of its launch and when it ends).
    bool waitForRecord(const std::string& text, std::chrono::milliseconds limit = 60s) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (appLog().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    // gdbus as the user on the application's session bus.
    velmora_test::RunAsResult gdbus(const std::string& method, const std::vector<std::string>& arguments)
    {
        userEnvironment();
        std::vector<std::string> argv{"/usr/bin/gdbus", "call", "--session", "--dest", "com.kestrunelabs.Velmora2",
                                      "--object-path", "/com/kestrunelabs/Velmora2", "--method",
                                      "org.freedesktop.Application." + method};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds, argv);
    }
    // Quits the application the way a desktop asks it to; its exit status
    // (-1 when it did not end in time).
    int quitApp(std::chrono::milliseconds limit = 20s)
    {
        gdbus("ActivateAction", {"quit", "[]", "{}"});
        return waitApp(limit);
    }
    // What the program said and any crash report it left (for the message
    // of a test whose program ended badly).
    std::string programOutput() const
    {
        std::string out = velmora_test::readFile(dir_.file("app.out"));
        const std::string crashes = user_.file("home") + "/.local/state/Velmora/Crashes";
        out += velmora_test::command_output("for f in '" + crashes + "'/*; do [ -f \"$f\" ] && echo \"== $f\" && head -c 20000 \"$f\"; done 2>/dev/null");
        return out;
    }
    int waitApp(std::chrono::milliseconds limit = 20s)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(app_, &status, WNOHANG) == app_) {
                app_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(50ms);
        }
        return -1;
    }

    velmora_test::ScratchDir dir_{"app-launch"};
    velmora_test::FolderForUser user_{"app-user", kNobody, kNobody};
    velmora_test::PrivateBus session_{velmora_test::PrivateBus::Type::session, velmora_test::ScratchOptions{0755}};
    std::vector<std::unique_ptr<velmora_test::ScopedEnv>> env_;
    std::string program_;
    std::string socket_;
    pid_t daemon_ = -1;
    pid_t app_ = -1;
};

}  // namespace app_launch_test
