// The real Vigilor program, run as the user nobody on a session bus of the
// test's own with no velmorad to reach: it writes its trace log into a 0750
// folder of its own and owns the agent's bus name, and a second Vigilor in
// the same session ends at once with status 0. The log is read with
// logsift.
#include "platform/dbus/bus.h"
#include "agent/tests/tray_session.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/run_as_user.h"
#include "testing/scratch_dir.h"
#include "testing/socket_wait.h"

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
pid_t start(const std::string& program, const std::vector<std::string>& environment, const std::string& output,
            const std::vector<std::string>& arguments = {})
{
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    argv.insert(argv.end(), environment.begin(), environment.end());
    argv.push_back(program);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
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

// Ends and reaps a process the test started.
struct Reap {
    pid_t pid;
    ~Reap()
    {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

// The agent's user, its session bus and its folders ("sock": velmorad's
// socket folder, open to the user).
class AgentProgram : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
        bus_ = std::make_unique<velmora_test::PrivateBus>(velmora_test::PrivateBus::Type::session,
                                                          velmora_test::ScratchOptions{0755});
        if (!bus_->ready()) GTEST_SKIP() << bus_->why();
        dir_ = std::make_unique<velmora_test::FolderForUser>("agent-program", kNobody, kNobody);
        if (!dir_->why().empty()) GTEST_SKIP() << dir_->why();
        program_ = dir_->program(VIGILOR_PROGRAM);
        if (!dir_->why().empty()) GTEST_SKIP() << dir_->why();
        for (const char* folder : {"logs", "defaults", "shared", "home"}) {
            ::mkdir(dir_->file(folder).c_str(), 0700);
            ASSERT_EQ(::chown(dir_->file(folder).c_str(), kNobody, kNobody), 0);
        }
        ::mkdir(dir_->file("sock").c_str(), 0755);
    }
    std::vector<std::string> environment() const
    {
        const auto& d = *dir_;
        return {"DBUS_SESSION_BUS_ADDRESS=" + bus_->address(), "QT_QPA_PLATFORM=offscreen",
                "HOME=" + d.file("home"), "PATH=/usr/bin:/bin",
                "VELMORA_APP_LOGS_DIR=" + d.file("logs"), "VELMORA_DEFAULTS_DIR=" + d.file("defaults"),
                "VELMORA_SHARED_SUPPORT_DIR=" + d.file("shared"), "VELMORA_IPC_SOCKET_DIR=" + d.file("sock"),
                "XDG_RUNTIME_DIR=" + d.file("home")};
    }
    // The stand-in velmorad on the socket the agent's launcher looks for;
    // its requests go to record.txt. Its pid (-1 when it does not listen).
    pid_t startDaemon()
    {
        const std::string socket = dir_->file("sock") + "/com.kestrunelabs.Velmora.sock";
        const pid_t daemon = ::fork();
        if (daemon == 0) {
            ::execl(FAKE_VELMORAD, FAKE_VELMORAD, socket.c_str(), dir_->file("record.txt").c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        if (daemon > 0 && !velmora_test::wait_until_listening_unseen(socket)) {
            Reap{daemon};
            return -1;
        }
        return daemon;
    }
    // The agent's trace log as logsift prints it.
    std::string agentLog() const
    {
        const std::string folder = dir_->file("logs") + "/com_kestrunelabs_logs/Velmora/vg";
        return velmora_test::command_output(std::string(LOGSIFT_PROGRAM) + " --no-color '" + folder + "' 2>&1");
    }
    // Whether the launch's records reach the file (at its end), within 30 s.
    bool launchCompletes() const
    {
        for (int i = 0; i < 300; ++i) {
            if (agentLog().find("] complete") != std::string::npos) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    std::unique_ptr<velmora_test::PrivateBus> bus_;
    std::unique_ptr<velmora_test::FolderForUser> dir_;
    std::string program_;
};

// The messages of the launch's records ("[T:launch:0] <message>") in a
// log as logsift prints it, in order.
std::vector<std::string> launchRecords(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream lines(text);
    const std::regex pattern("\\[[A-Z]:launch:[0-9]+\\] (.*)$");
    std::smatch m;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, m, pattern)) out.push_back(m[1]);
    return out;
}

TEST_F(AgentProgram, TheSessionsEndEndsTheAgent)
{
    velmora_test::PrivateBus system(velmora_test::PrivateBus::Type::system, velmora_test::ScratchOptions{0755});
    if (!system.ready()) GTEST_SKIP() << system.why();
    if (!system.startTemplate("logind")) GTEST_SKIP() << system.why();
    Reap reap{startDaemon()};
    ASSERT_GT(reap.pid, 0) << "the stand-in does not listen";
    auto environment = this->environment();
    environment.push_back("DBUS_SYSTEM_BUS_ADDRESS=" + system.address());
    const pid_t agent = start(program_, environment, dir_->file("agent.out"));
    ASSERT_GT(agent, 0);
    Reap agentReap{agent};
    ASSERT_TRUE(launchCompletes()) << agentLog() << velmora_test::readFile(dir_->file("agent.out"));
    // A shut-down that is called off is no end.
    ASSERT_TRUE(system.mock("org.freedesktop.login1", "/org/freedesktop/login1",
                            "EmitSignal('org.freedesktop.login1.Manager', 'PrepareForShutdown', 'b', [False])"))
        << system.why();
    EXPECT_EQ(waitExit(agent, 1s), -1) << "the agent ended at a called-off shut-down";
    ASSERT_TRUE(system.mock("org.freedesktop.login1", "/org/freedesktop/login1",
                            "EmitSignal('org.freedesktop.login1.Manager', 'PrepareForShutdown', 'b', [True])"))
        << system.why();
    const int status = waitExit(agent, 20s);
    if (status != -1) agentReap.pid = -1;
    EXPECT_EQ(status, 0) << velmora_test::readFile(dir_->file("agent.out"));
    EXPECT_NE(agentLog().find("Terminating due to logout/restart/shutdown request."), std::string::npos) << agentLog();
}

TEST_F(AgentProgram, ASecondAgentInTheSessionEndsWithStatusZeroAndEachStartWritesItsOwnTraceLog)
{
    auto& bus = *bus_;
    auto& dir = *dir_;
    const std::string& program = program_;
    const std::vector<std::string> environment = this->environment();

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

    // The second agent's launch stopped where it found the first: one of the
    // two logs (each read alone with its rejects; the first agent's, written
    // at its end, is the newer) holds that launch and nothing after it.
    const std::vector<std::string> expected = {"+initialize", "willFinishLaunching",
                                               "Another Vigilor runs in this session"};
    std::string log, seen;
    std::vector<std::string> launch;
    for (const auto& name : logs) {
        // With its rejects file, where the launch's trace records go.
        const std::string text = velmora_test::command_output(std::string(LOGSIFT_PROGRAM) + " --no-color '" + folder +
                                                              "/" + name + "' '" + folder + "/rejects-" + name +
                                                              "' 2>&1");
        const std::vector<std::string> records = launchRecords(text);
        seen += text;
        if (std::search(records.begin(), records.end(), expected.begin(), expected.end()) != records.end()) {
            log = text;
            launch = records;
        }
    }
    EXPECT_FALSE(launch.empty()) << seen;
    EXPECT_EQ(std::find(launch.begin(), launch.end(), "KTPower"), launch.end()) << log;
    const std::string names = velmora_test::command_output(std::string(LOGSIFT_PROGRAM) + " --no-color --subsystem-list '" +
                                                           folder + "' 2>&1");
    for (const char* name : {"1001=swupdate", "1004=daemon", "1007=launch", "1017=bktask"})
        EXPECT_NE(names.find(name), std::string::npos) << name << "\n" << names;
}

TEST_F(AgentProgram, TheLaunchReachesVelmoradWritesItsRecordsInOrderAndQuitsWhenAsked)
{
    auto& bus = *bus_;
    auto& dir = *dir_;
    const std::string& program = program_;
    Reap reap{startDaemon()};
    ASSERT_GT(reap.pid, 0) << "the stand-in does not listen";
    velmora_test::writeFile(dir.file("defaults") + "/com.kestrunelabs.Velmora2.Vigilor.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>log_level</key><integer>5</integer><key>VLTestSetting</key><integer>42</integer>"
                            "</dict></plist>\n");
    ASSERT_EQ(::chown((dir.file("defaults") + "/com.kestrunelabs.Velmora2.Vigilor.plist").c_str(), kNobody, kNobody), 0);
    const std::vector<std::string> environment = this->environment();
    const pid_t agent = start(program, environment, dir.file("agent.out"));
    ASSERT_GT(agent, 0);
    auto log = [&] { return agentLog(); };
    ASSERT_TRUE(launchCompletes()) << log() << velmora_test::readFile(dir.file("agent.out"));

    auto connection = dbus::Connection::openAddress(bus.address());
    ASSERT_TRUE(connection);
    // The main application changes a shared setting and quits: its bus name
    // goes, and the agent takes the setting over.
    const std::string mainDomain = dir.file("defaults") + "/com.kestrunelabs.Velmora2.plist";
    velmora_test::writeFile(mainDomain, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                        "<key>AppcastStage</key><integer>7</integer></dict></plist>\n");
    ASSERT_EQ(::chown(mainDomain.c_str(), kNobody, kNobody), 0);
    ASSERT_EQ(connection->requestName("com.kestrunelabs.Velmora2"), dbus::NameRequest::primaryOwner);
    ASSERT_TRUE(connection->releaseName("com.kestrunelabs.Velmora2"));
    std::this_thread::sleep_for(1000ms);
    const dbus::Reply reply = connection->call(dbus::MethodCall{
        "com.kestrunelabs.Velmora2.Vigilor", "/com/kestrunelabs/Velmora2/Vigilor", "org.freedesktop.Application",
        "ActivateAction", {std::string("quit"), dbus::VariantArray{}, dbus::VariantDictionary{}}, 5000ms});
    // Only the agent's own user may ask.
    EXPECT_FALSE(reply.ok()) << "root's call was taken";
    const auto asked = velmora_test::runAsUser(
        kNobody, kNobody, velmora_test::Drop::allIds,
        {"/usr/bin/env", "DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "/usr/bin/gdbus", "call", "--session", "--dest",
         "com.kestrunelabs.Velmora2.Vigilor", "--object-path", "/com/kestrunelabs/Velmora2/Vigilor", "--method",
         "org.freedesktop.Application.ActivateAction", "quit", "[]", "{}"});
    EXPECT_EQ(asked.status, 0) << asked.err;
    int status = waitExit(agent, 20s);
    if (status == -1) {
        ::kill(agent, SIGKILL);
        waitExit(agent, 5s);
        ADD_FAILURE() << "the agent did not quit when asked";
    }
    EXPECT_EQ(status, 0) << velmora_test::readFile(dir.file("agent.out"));

    const std::string text = log();
    const std::vector<std::string> launch = launchRecords(text);
    const std::vector<std::string> expected = {
        "+initialize", "willFinishLaunching", "KTPower", "updater", "didFinishLaunching", "show warnings",
        "loadExternalResources", "license", "authenticate", "full disk access", "show splash", "install helper",
        "AA", "helper proxy", "disk manager", "UI", "UI initialized, going live", "media", "complete"};
    std::vector<std::string> steps;
    for (const auto& record : launch)
        if (std::find(expected.begin(), expected.end(), record) != expected.end()) steps.push_back(record);
    EXPECT_EQ(steps, expected) << text;
    // velmorad got the agent's settings: the user's, with "log_level" reset.
    const std::string requests = velmora_test::readFile(dir.file("record.txt"));
    std::string settings;
    std::istringstream requestLines(requests);
    for (std::string line; std::getline(requestLines, line);)
        if (line.rfind("setPreferences: ", 0) == 0) settings = line;
    ASSERT_FALSE(settings.empty()) << requests;
    EXPECT_NE(settings.find("VLTestSetting = 42"), std::string::npos) << settings;
    EXPECT_NE(settings.find("monitorShowMenu"), std::string::npos) << "registered defaults go too";
    EXPECT_EQ(settings.find("log_level = 5"), std::string::npos) << settings;
    EXPECT_EQ(requests.rfind("setUIProxy:bundlePath:", 0), 0u) << requests;
    const std::string agentDomain = velmora_test::command_output(
        "plistutil -f xml -i '" + dir.file("defaults") + "/com.kestrunelabs.Velmora2.Vigilor.plist' -o - 2>/dev/null");
    EXPECT_NE(agentDomain.find("<key>AppcastStage</key>\n\t<integer>7</integer>"), std::string::npos) << agentDomain;
    // Offscreen has no tray: the agent says so and runs on.
    EXPECT_NE(text.find("No system tray"), std::string::npos) << text;
    // The update check was set up at the launch's end: this build names no
    // update service, and the daily timer waits for its first firing.
    EXPECT_NE(text.find("No update service: update checks are off"), std::string::npos) << text;
    EXPECT_NE(text.find("Timer start (30s delay)"), std::string::npos) << text;
}

// The malware-database monitor in the running agent: a database freshclam
// puts into the engine's database folder after the launch (the folder of
// the freshclam.conf the engine wrote, which freshclam and clamscan are
// given) is recorded in the agent's MalwareDBInfo.plist (read with
// plistutil), and so is its update.
TEST_F(AgentProgram, TheRunningAgentRecordsTheMalwareDatabaseAndItsUpdate)
{
    Reap reap{startDaemon()};
    ASSERT_GT(reap.pid, 0) << "the stand-in does not listen";
    const pid_t agent = start(program_, environment(), dir_->file("agent.out"));
    ASSERT_GT(agent, 0);
    Reap agentReap{agent};
    ASSERT_TRUE(launchCompletes()) << agentLog() << velmora_test::readFile(dir_->file("agent.out"));
    const auto findOne = [&](const std::string& name) {
        const std::string out = velmora_test::command_output("find '" + dir_->file("home") + "' -name '" + name + "' 2>/dev/null");
        return out.substr(0, out.find('\n'));
    };
    std::string data;
    for (int i = 0; i < 100 && data.empty(); ++i, std::this_thread::sleep_for(100ms)) data = findOne("freshclam.conf");
    ASSERT_FALSE(data.empty()) << "the engine wrote no freshclam.conf";
    data = data.substr(0, data.rfind('/'));
    const auto putDatabase = [&](const std::string& name, const std::string& version) {
        std::string header = "ClamAV-VDB:20 Dec 2026 07-00 +0000:" + version +
                             ":2100000:90:0123456789abcdef0123456789abcdef:X:tester:1766214000";
        header.resize(512, ' ');
        const std::string temporary = data + "/." + name;
        velmora_test::writeFile(temporary, header);
        ASSERT_EQ(::chown(temporary.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::rename(temporary.c_str(), (data + "/" + name).c_str()), 0);
    };
    const auto recordedVersion = [&] {
        const std::string record = findOne("MalwareDBInfo.plist");
        if (record.empty()) return std::string();
        const std::string xml = velmora_test::command_output("plistutil -f xml -i '" + record + "' -o - 2>/dev/null");
        std::smatch m;
        static const std::regex version("<key>Version</key>\\s*<integer>([0-9]+)</integer>");
        return std::regex_search(xml, m, version) ? std::string(m[1]) : std::string();
    };
    const auto waitForVersion = [&](const std::string& wanted) {
        for (int i = 0; i < 100; ++i, std::this_thread::sleep_for(100ms))
            if (recordedVersion() == wanted) return true;
        return false;
    };
    putDatabase("daily.cvd", "27500");
    EXPECT_TRUE(waitForVersion("27500")) << "recorded: " << recordedVersion();
    putDatabase("daily.cld", "27501");
    EXPECT_TRUE(waitForVersion("27501")) << "recorded: " << recordedVersion();
}

// The file managers' command: with no agent in the session it becomes the
// agent (which installs the Nautilus script once its launch completes);
// with one, it hands its paths over and ends at once with status 0, before
// the agent's alert is answered.
TEST_F(AgentProgram, TheFileManagersEraseCommandBecomesTheAgentOrHandsItsPathsToIt)
{
    auto& bus = *bus_;
    auto& dir = *dir_;
    Reap daemon{startDaemon()};
    ASSERT_GT(daemon.pid, 0) << "the stand-in does not listen";
    const std::vector<std::string> environment = this->environment();
    const std::vector<std::string> erase = {"--secure-erase", "--", dir.file("home") + "/gone"};
    Reap agent{start(program_, environment, dir.file("agent.out"), erase)};
    ASSERT_GT(agent.pid, 0);
    const std::string folder = dir.file("logs") + "/com_kestrunelabs_logs/Velmora/vg";
    auto log = [&] {
        return velmora_test::command_output(std::string(LOGSIFT_PROGRAM) + " --no-color '" + folder + "' 2>&1");
    };
    bool complete = false;
    for (int i = 0; i < 300 && !complete; ++i) {
        complete = log().find("] complete") != std::string::npos;
        if (!complete) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(complete) << log() << velmora_test::readFile(dir.file("agent.out"));
    auto connection = dbus::Connection::openAddress(bus.address());
    ASSERT_TRUE(connection);
    EXPECT_TRUE(dbus::nameHasOwner(*connection, "com.kestrunelabs.Velmora2.Vigilor")) << "the command is the agent";
    const std::string script = dir.file("home") + "/.local/share/nautilus/scripts/Secure Erase";
    struct stat st {};
    ASSERT_EQ(::lstat(script.c_str(), &st), 0) << "no Nautilus script";
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_NE(velmora_test::readFile(script).find(" --secure-erase -- \"$@\"\n"), std::string::npos);

    const pid_t command = start(program_, environment, dir.file("command.out"), erase);
    EXPECT_EQ(waitExit(command, 8s), 0) << velmora_test::readFile(dir.file("command.out"));
    EXPECT_EQ(waitExit(agent.pid, 0ms), -1) << "the agent still runs";
    // The agent waits in its alert; it is ended here.
    ::kill(agent.pid, SIGKILL);
    waitExit(agent.pid, 5s);
    agent.pid = -1;
}

// Under Xvfb, with a StatusNotifierWatcher on the session bus, the agent's
// tray icon registers itself, and its dbusmenu lists the menu's items.
TEST_F(AgentProgram, UnderXWithATrayWatcherTheIconRegistersAndItsMenuListsTheItems)
{
    auto& bus = *bus_;
    auto& dir = *dir_;
    const agent_test::WatcherStart watcher = agent_test::startTrayWatcher(bus);
    if (watcher == agent_test::WatcherStart::noDbusmock) GTEST_SKIP() << "python3-dbusmock: " << bus.why();
    ASSERT_EQ(watcher, agent_test::WatcherStart::started) << bus.why();
    // The X server, open to the agent's user.
    const int display = 70 + ::getpid() % 200;
    agent_test::Xvfb x(display);
    if (!x.listening()) GTEST_SKIP() << "Xvfb did not start on " << display;

    Reap reapDaemon{startDaemon()};
    ASSERT_GT(reapDaemon.pid, 0) << "the stand-in does not listen";

    std::vector<std::string> environment = this->environment();
    for (auto& e : environment)
        if (e == "QT_QPA_PLATFORM=offscreen") e = "QT_QPA_PLATFORM=xcb";
    environment.push_back("DISPLAY=" + x.display());
    const pid_t agent = start(program_, environment, dir.file("agent.out"));
    ASSERT_GT(agent, 0);
    Reap reapAgent{agent};

    // The item's registration, then its properties and its menu's labels.
    const std::string script =
        "import time\n"
        "w = dbus.Interface(bus.get_object('org.kde.StatusNotifierWatcher', '/StatusNotifierWatcher'), "
        "'org.freedesktop.DBus.Mock')\n"
        "calls = []\n"
        "for i in range(300):\n"
        "    calls = w.GetMethodCalls('RegisterStatusNotifierItem')\n"
        "    if calls: break\n"
        "    time.sleep(0.1)\n"
        "if not calls: sys.exit('no registration')\n"
        "service = str(calls[0][1][0])\n"
        "path = '/StatusNotifierItem'\n"
        "item = bus.get_object(service, path)\n"
        "props = dbus.Interface(item, 'org.freedesktop.DBus.Properties')\n"
        "print('ICON', props.Get('org.kde.StatusNotifierItem', 'IconName'), "
        "len(props.Get('org.kde.StatusNotifierItem', 'IconPixmap')))\n"
        "print('TIP', props.Get('org.kde.StatusNotifierItem', 'ToolTip')[2])\n"
        "menu = props.Get('org.kde.StatusNotifierItem', 'Menu')\n"
        "m = dbus.Interface(bus.get_object(service, menu), 'com.canonical.dbusmenu')\n"
        "rev, layout = m.GetLayout(0, -1, [])\n"
        "def walk(node):\n"
        "    props = node[1]\n"
        "    if 'label' in props: print('LABEL', props['label'], props.get('enabled', True))\n"
        "    if props.get('children-display') == 'submenu': print('SUBMENU', len(node[2]))\n"
        "    for child in node[2]: walk(child)\n"
        "walk(layout)\n";
    ASSERT_TRUE(bus.python(script)) << bus.why() << velmora_test::readFile(dir.file("agent.out"));
    const std::string out = velmora_test::readFile(bus.dir().file("call.log"));
    EXPECT_NE(out.find("TIP Vigilor"), std::string::npos) << out;
    // The themed icon by its name, or as pictures where no theme has it.
    EXPECT_TRUE(out.find("ICON drive-harddisk") != std::string::npos ||
                std::regex_search(out, std::regex("ICON  [1-9]")))
        << out;
    std::vector<std::string> labels;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("LABEL ", 0) == 0) labels.push_back(line.substr(6));
    const std::vector<std::string> expected = {"Event Viewer 1", "Reset Errors and Warnings 0", "Preferences\u2026 1",
                                               "Velmora Vigilor 0"};
    for (const auto& label : expected)
        EXPECT_NE(std::find(labels.begin(), labels.end(), label), labels.end()) << label << "\n" << out;
    // Each drive's submenu (the root holds the first submenu line) lists its
    // description as plain items, the S.M.A.R.T. line among them.
    std::size_t submenus = 0;
    for (std::size_t at = out.find("SUBMENU "); at != std::string::npos; at = out.find("SUBMENU ", at + 1)) ++submenus;
    if (submenus > 1) {
        EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                                [](const std::string& l) { return l.rfind("S.M.A.R.T. ", 0) == 0; }))
            << out;
    }
}

} // namespace
