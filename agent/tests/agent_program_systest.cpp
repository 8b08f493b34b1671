// The real Vigilor program, run as the user nobody on a session bus of the
// test's own with no velmorad to reach: it writes its trace log into a 0750
// folder of its own and owns the agent's bus name, and a second Vigilor in
// the same session ends at once with status 0. The log is read with
// logsift.
#include "platform/dbus/bus.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/run_as_user.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

using velmora_test::kNobody;

// The agent as the user nobody (it never runs as root), with only the
// environment given.
pid_t start(const std::string& program, const std::vector<std::string>& environment, const std::string& output)
{
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(program);
    return velmora_test::spawnAsUser(kNobody, kNobody, velmora_test::Drop::allIds, argv, output);
}

// The exit status, or -1 when the process did not end within limit.
int waitExit(pid_t pid, std::chrono::milliseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(20ms);
    }
    return -1;
}

TEST(AgentProgram, ASecondAgentInTheSessionEndsWithStatusZeroAndEachStartWritesItsOwnTraceLog)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::session, velmora_test::ScratchOptions{0755});
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    velmora_test::FolderForUser dir("agent-program", kNobody, kNobody);
    if (!dir.why().empty()) GTEST_SKIP() << dir.why();
    const std::string program = dir.program(VIGILOR_PROGRAM);
    if (!dir.why().empty()) GTEST_SKIP() << dir.why();
    for (const char* folder : {"logs", "defaults", "shared", "sockets", "home"}) {
        ::mkdir(dir.file(folder).c_str(), 0700);
        ASSERT_EQ(::chown(dir.file(folder).c_str(), kNobody, kNobody), 0);
    }
    const std::vector<std::string> environment = {
        "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "QT_QPA_PLATFORM=offscreen",
        "HOME=" + dir.file("home"), "PATH=/usr/bin:/bin",
        "VELMORA_APP_LOGS_DIR=" + dir.file("logs"), "VELMORA_DEFAULTS_DIR=" + dir.file("defaults"),
        "VELMORA_SHARED_SUPPORT_DIR=" + dir.file("shared"), "VELMORA_IPC_SOCKET_DIR=" + dir.file("sockets"),
        "XDG_RUNTIME_DIR=" + dir.file("home")};

    const pid_t first = start(program, environment, dir.file("first.out"));
    ASSERT_GT(first, 0);
    auto connection = dbus::Connection::openAddress(bus.address());
    ASSERT_TRUE(connection);
    bool owned = false;
    for (int i = 0; i < 300 && !owned; ++i) {
        owned = dbus::nameHasOwner(*connection, "com.kestrunelabs.Velmora2.Vigilor");
        if (!owned) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(owned) << velmora_test::readFile(dir.file("first.out"));

    const pid_t second = start(program, environment, dir.file("second.out"));
    EXPECT_EQ(waitExit(second, 20s), 0) << velmora_test::readFile(dir.file("second.out"));
    EXPECT_EQ(waitExit(first, 0ms), -1) << "the first agent still runs";

    // The first agent, which shows "Launch Failure" with no velmorad to
    // reach, ends on SIGTERM.
    ::kill(first, SIGTERM);
    if (waitExit(first, 20s) == -1) {
        ::kill(first, SIGKILL);
        waitExit(first, 5s);
        ADD_FAILURE() << "the agent did not end on SIGTERM";
    }

    const std::string folder = dir.file("logs") + "/com_kestrunelabs_logs/Velmora/vg";
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    std::vector<std::string> logs;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::regex_match(e->d_name, std::regex("vg_[0-9T:-]+(-[0-9]+)?\\.tlg"))) logs.push_back(e->d_name);
        ::closedir(d);
    }
    EXPECT_EQ(logs.size(), 2u) << "one log per start";

    const std::string log = velmora_test::command_output(std::string(LOGSIFT_PROGRAM) + " --no-color '" + folder + "' 2>&1");
    std::vector<std::string> launch;
    std::istringstream lines(log);
    const std::regex pattern("\\[[A-Z]:launch:[0-9]+\\] (.*)$");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, m, pattern)) launch.push_back(m[1]);
    // The second agent's launch stopped where it found the first.
    const std::vector<std::string> expected = {"+initialize", "willFinishLaunching",
                                               "Another Vigilor runs in this session"};
    const auto at = std::search(launch.begin(), launch.end(), expected.begin(), expected.end());
    EXPECT_NE(at, launch.end()) << log;
    EXPECT_EQ(std::find(launch.begin(), launch.end(), "KTPower"), launch.end()) << log;
    const std::string names = velmora_test::command_output(std::string(LOGSIFT_PROGRAM) + " --no-color --subsystem-list '" +
                                                           folder + "' 2>&1");
    for (const char* name : {"1001=swupdate", "1004=daemon", "1007=launch", "1017=bktask"})
        EXPECT_NE(names.find(name), std::string::npos) << name << "\n" << names;
}

} // namespace
