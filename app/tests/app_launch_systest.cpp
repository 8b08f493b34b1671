// The real Velmora program, run as uid 65534 (see app_launch_fixture.h):
// its launch against velmorad's test mode with polkit's mock on a private
// system bus, the settings velmorad gets, the user's authorisation refused
// and dismissed, a second launch and `gdbus` handing files to the first,
// and tool selections sent by python3-dbus from the user's own and another
// user's processes. The log is read with logsift once the program wrote it
// (at the end of its launch, and when it ends).
#include "app/tests/app_launch_fixture.h"

#include <algorithm>
#include <optional>
#include <thread>

namespace {

using namespace app_launch_test;

constexpr char kPolkit[] = "org.freedesktop.PolicyKit1";
constexpr char kAuthorityPath[] = "/org/freedesktop/PolicyKit1/Authority";

const std::vector<std::string> kLaunchRecords = {
    "+initialize",  "awakeFromNib",       "UII",           "willFinishLaunching",   "KTPower",
    "updater",      "didFinishLaunching", "show warnings", "loadExternalResources", "license",
    "authenticate", "full disk access",   "show splash",   "install helper",        "AA",
    "helper proxy", "disk manager",       "UI",            "media",                 "complete"};

TEST_F(AppLaunch, TheLaunchReachesVelmoradInTestModeAndWritesItsRecordsInOrder)
{
    velmora_test::PrivateBus system(velmora_test::PrivateBus::Type::system);
    if (!system.ready()) GTEST_SKIP() << system.why();
    ASSERT_TRUE(system.startTemplate("polkitd")) << system.why();
    ASSERT_TRUE(system.mock(kPolkit, kAuthorityPath,
                            "AddMethod('org.freedesktop.PolicyKit1.Authority', 'CheckAuthorization', "
                            "'(sa{sv})sa{ss}us', '(bba{ss})', 'ret = (args[1] == \"com.kestrunelabs.velmora.disk\", "
                            "False, {})')"))
        << system.why();
    startDaemon(system.address());
    app_ = startApp();
    ASSERT_GT(app_, 0);
    ASSERT_TRUE(waitForRecord("] complete")) << appLog() << velmora_test::readFile(dir_.file("app.out"));
    EXPECT_EQ(quitApp(), 0) << programOutput();

    std::vector<std::string> launch = records("launch");
    launch.erase(std::remove(launch.begin(), launch.end(), "sys info"), launch.end());
    EXPECT_EQ(launch, kLaunchRecords) << appLog();
    // The programs' names come first in the log, in their order.
    const std::string names = velmora_test::command_output(std::string(LOGSIFT_PROGRAM) +
                                                           " --no-color --subsystem-list '" + user_.file("logs") +
                                                           "/com_kestrunelabs_logs/Velmora' 2>&1");
    const auto first = names.find("1001=swupdate");
    ASSERT_NE(first, std::string::npos) << names;
    std::size_t at = first;
    for (const char* name : {"1002=buildinfo", "1004=daemon", "1007=launch", "1010=vpref", "1017=bktask"}) {
        const auto next = names.find(name, at);
        EXPECT_NE(next, std::string::npos) << name << " after its predecessors\n" << names;
        if (next != std::string::npos) at = next;
    }
    // The user was authorised once, for the disk action, by polkit.
    ASSERT_TRUE(system.python("o = dbus.Interface(bus.get_object('org.freedesktop.PolicyKit1', "
                              "'/org/freedesktop/PolicyKit1/Authority'), 'org.freedesktop.DBus.Mock')\n"
                              "for c in o.GetMethodCalls('CheckAuthorization'): print(c[1][1])\n"))
        << system.why();
    EXPECT_EQ(velmora_test::readFile(system.dir().file("call.log")), "com.kestrunelabs.velmora.disk\n");
    EXPECT_EQ(appLog().find("Authentication Failed"), std::string::npos);
}

TEST_F(AppLaunch, VelmoradGetsTheUsersSettingsWithoutWindowOrPrivateKeys)
{
    const std::string domain = user_.file("defaults") + "/com.kestrunelabs.Velmora2.plist";
    velmora_test::writeFile(domain,
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>NSWindow Frame Main</key><string>0 0 10 10</string>"
                            "<key>cfgData</key><data>AAE=</data>"
                            "<key>RecentFiles</key><array/>"
                            "<key>VLTestSetting</key><integer>42</integer>"
                            "</dict></plist>\n");
    ASSERT_EQ(::chown(domain.c_str(), kNobody, kNobody), 0);
    startFakeDaemon();
    app_ = startApp();
    ASSERT_TRUE(waitForRecord("] complete")) << appLog();
    EXPECT_EQ(quitApp(), 0) << programOutput();
    std::string settings;
    std::istringstream lines(record());
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("setPreferences: ", 0) == 0) settings = line;
    ASSERT_FALSE(settings.empty()) << record();
    EXPECT_NE(settings.find("VLTestSetting = 42"), std::string::npos) << settings;
    EXPECT_NE(settings.find("BadBlockThreshold"), std::string::npos) << "registered defaults go too";
    for (const char* never : {"NSWindow", "cfgData", "RecentFiles"}) EXPECT_EQ(settings.find(never), std::string::npos) << never;
    // The order of the requests the launch makes.
    std::vector<std::string> selectors;
    std::istringstream again(record());
    for (std::string line; std::getline(again, line);) selectors.push_back(line.substr(0, line.find(' ')));
    const std::vector<std::string> expected = {"setUIProxy:bundlePath:", "getPID", "compareFiles:directory1:directory2:",
                                               "authorize", "setPreferences:"};
    ASSERT_GE(selectors.size(), expected.size()) << record();
    EXPECT_EQ(std::vector<std::string>(selectors.begin(), selectors.begin() + 5), expected);
}

// Settings lying beside the bundle (a file the machine's owner put there)
// are taken by a first run, when the user has no settings yet: only the keys
// of the allow-list take effect, and for this run only. Nothing of them is
// written to the user's domain, and the domain made during the run goes at
// its end, so that the next run starts afresh.
TEST_F(AppLaunch, SettingsBesideTheBundleTakeOnlyAllowedKeysAndNeverStay)
{
    struct stat st {};
    if (::lstat(VELMORA_APP_BUNDLE_PATH, &st) == 0)
        GTEST_SKIP() << "the suite is installed at " << VELMORA_APP_BUNDLE_PATH << ": the program takes its settings";
    const std::string beside = user_.file("com.kestrunelabs.Velmora2.plist");
    velmora_test::writeFile(beside, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                    "<key>QNLargeFileThreshold</key><integer>777777</integer>"
                                    "<key>monitorSystemIdlePeriod</key><integer>4321</integer>"
                                    "<key>DoNotConfirmOperations</key><true/>"
                                    "<key>VLCraftedSetting</key><string>crafted</string>"
                                    "<key>RecentFiles</key><array><string>/etc/shadow</string></array>"
                                    "</dict></plist>\n");
    ASSERT_EQ(::chmod(beside.c_str(), 0644), 0);
    const std::string domain = user_.file("defaults") + "/com.kestrunelabs.Velmora2.plist";
    ASSERT_NE(::access(domain.c_str(), F_OK), 0);

    startFakeDaemon();
    app_ = startApp();
    ASSERT_TRUE(waitForRecord("] complete")) << appLog();
    // What the launch handed velmorad is what is in effect.
    std::string settings;
    for (int i = 0; i < 100 && settings.empty(); ++i) {
        std::istringstream lines(record());
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("setPreferences: ", 0) == 0) settings = line;
        if (settings.empty()) std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(settings.empty()) << record();
    EXPECT_NE(settings.find("QNLargeFileThreshold = 777777"), std::string::npos) << settings << "\n" << appLog();
    EXPECT_NE(settings.find("monitorSystemIdlePeriod = 4321"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("VLCraftedSetting"), std::string::npos) << settings;
    EXPECT_EQ(settings.find("/etc/shadow"), std::string::npos) << settings;
    EXPECT_NE(settings.find("DoNotConfirmOperations = false"), std::string::npos) << settings;
    // Nothing of the file reached the user's domain while the program ran.
    const auto domainFile = [&] {
        return velmora_test::command_output("plistutil -f xml -i '" + domain + "' -o - 2>/dev/null");
    };
    const std::string during = domainFile();
    for (const char* key : {"QNLargeFileThreshold", "monitorSystemIdlePeriod", "DoNotConfirmOperations",
                            "VLCraftedSetting", "RecentFiles"})
        EXPECT_EQ(during.find(key), std::string::npos) << key << " written to the domain:\n" << during;

    EXPECT_EQ(quitApp(), 0) << programOutput();
    EXPECT_NE(::access(domain.c_str(), F_OK), 0) << "the domain of this run stays:\n" << domainFile();
    EXPECT_EQ(::access(beside.c_str(), F_OK), 0) << "the file beside the bundle is the machine owner's: it stays";
}

TEST_F(AppLaunch, ARefusedAuthorisationSaysSoAndQuits)
{
    startFakeDaemon("refused");
    app_ = startApp();
    // The alert waits for the user; the desktop's quit ends it.
    for (int i = 0; i < 300 && record().find("authorize") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
    ASSERT_NE(record().find("authorize"), std::string::npos);
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(quitApp(), 0) << programOutput();
    const std::string log = appLog();
    EXPECT_NE(log.find("Authentication Failed: Velmora will now quit."), std::string::npos) << log;
    EXPECT_EQ(log.find("] complete"), std::string::npos) << "the launch did not go on";
}

TEST_F(AppLaunch, ADismissedAuthorisationShowsNothingAndTheLaunchGoesOn)
{
    startFakeDaemon("dismissed");
    app_ = startApp();
    ASSERT_TRUE(waitForRecord("] complete")) << appLog();
    EXPECT_EQ(quitApp(), 0) << programOutput();
    const std::string log = appLog();
    EXPECT_EQ(log.find("Authentication Failed"), std::string::npos);
    EXPECT_NE(log.find("Authentication cancelled"), std::string::npos) << log;
}

TEST_F(AppLaunch, ASecondLaunchAndGdbusHandTheirFilesToTheFirst)
{
    startFakeDaemon();
    const std::string first = user_.file("home") + "/first file.txt";
    const std::string second = user_.file("home") + "/second.txt";
    // The user's own files: what is missing or root's outside the home is
    // taken for a system file and not opened.
    for (const std::string& file : {first, second}) {
        velmora_test::writeFile(file, "text\n");
        ASSERT_EQ(::chown(file.c_str(), kNobody, kNobody), 0) << file;
    }
    app_ = startApp();
    ASSERT_TRUE(waitForRecord("] complete")) << appLog();
    const auto launch = runApp({first});
    EXPECT_EQ(launch.status, 0) << launch.err;
    const auto opened = gdbus("Open", {"['file://" + second + "']", "{}"});
    EXPECT_EQ(opened.status, 0) << opened.err;
    // Another launch's device the kernel does not know is refused.
    const auto device = runApp({"--device", "vlnosuchdisk"});
    EXPECT_EQ(device.status, 0) << device.err;
    EXPECT_EQ(quitApp(), 0) << programOutput();
    const std::string log = appLog();
    EXPECT_NE(log.find("Files to open: (\"" + first + "\")"), std::string::npos) << log;
    EXPECT_NE(log.find("Files to open: (\"" + second + "\")"), std::string::npos) << log;
    EXPECT_NE(log.find("Tool selection refused: unknown device"), std::string::npos) << log;
}

TEST_F(AppLaunch, SelectionsFromTheUsersProcessesAreCheckedOthersAreNeverHeard)
{
    startFakeDaemon();
    app_ = startApp();
    ASSERT_TRUE(waitForRecord("] complete")) << appLog();
    const std::string script = user_.file("select.py");
    velmora_test::writeFile(script,
                            "import dbus, plistlib, sys, time\n"
                            "bus = dbus.SessionBus()\n"
                            "def send(info):\n"
                            "    m = dbus.lowlevel.SignalMessage('/com/kestrunelabs/Velmora/DistributedNotification', "
                            "'com.kestrunelabs.Velmora.DistributedNotification', 'Notification')\n"
                            "    m.append('VLSelectToolNotification', '', dbus.ByteArray(info), signature='ssay')\n"
                            "    bus.send_message(m)\n"
                            "kind = sys.argv[1]\n"
                            "if kind == 'update': send(plistlib.dumps({'autoRun': False}, fmt=plistlib.FMT_BINARY))\n"
                            "if kind == 'unknown': send(plistlib.dumps({'ID': 'no such tool'}, fmt=plistlib.FMT_BINARY))\n"
                            "if kind == 'big': send(plistlib.dumps({'ID': 'x' * 70000}, fmt=plistlib.FMT_BINARY))\n"
                            "if kind == 'stranger': send(plistlib.dumps({'ID': 'FA063F0F-6981-4589-A784-F50275EAA2C4', "
                            "'dev': 'vlstrangersdisk'}, fmt=plistlib.FMT_BINARY))\n"
                            "bus.flush()\n"
                            "time.sleep(0.5)\n",
                            0644);
    userEnvironment();
    for (const char* kind : {"update", "unknown", "big"}) {
        const auto r = velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds,
                                               {velmora_test::PrivateBus::kPython, script, kind});
        EXPECT_EQ(r.status, 0) << kind << r.err;
    }
    // root's process, on the same bus.
    const auto stranger = velmora_test::runAsUser(0, 0, velmora_test::Drop::allIds,
                                                  {velmora_test::PrivateBus::kPython, script, "stranger"});
    EXPECT_EQ(stranger.status, 0) << stranger.err;
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(quitApp(), 0) << programOutput();
    const std::string log = appLog();
    // The selection without a tool is the update check (this build has no
    // update service).
    EXPECT_NE(log.find("Update check requested (no update service)"), std::string::npos) << log;
    // Believed, and marked as another process's.
    bool processed = false;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
        if (line.find("Processed tool selection: ") != std::string::npos &&
            line.find("VLSelectionFromOutside = true") != std::string::npos)
            processed = true;
    EXPECT_TRUE(processed) << log;
    EXPECT_NE(log.find("Tool selection refused: unknown tool"), std::string::npos) << log;
    EXPECT_NE(log.find("Notice VLSelectToolNotification refused: user info larger than 65536 bytes"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("vlstrangersdisk"), std::string::npos) << "another user's notice was heard";
}

// The agent opens Velmora at a tool by starting it, waiting for its bus
// name and sending the selection at once: a selection sent the moment the
// name is taken, before the launch is over, is still heard and made.
TEST_F(AppLaunch, ASelectionSentAsSoonAsTheBusNameIsTakenIsHeard)
{
    startFakeDaemon();
    const std::string script = user_.file("early.py");
    velmora_test::writeFile(script,
                            "import dbus, plistlib, time\n"
                            "bus = dbus.SessionBus()\n"
                            "limit = time.monotonic() + 60\n"
                            "while not bus.name_has_owner('com.kestrunelabs.Velmora2'):\n"
                            "    if time.monotonic() > limit: raise SystemExit('the name never came')\n"
                            "    time.sleep(0.001)\n"
                            "m = dbus.lowlevel.SignalMessage('/com/kestrunelabs/Velmora/DistributedNotification', "
                            "'com.kestrunelabs.Velmora.DistributedNotification', 'Notification')\n"
                            "m.append('VLSelectToolNotification', '', dbus.ByteArray(plistlib.dumps({'autoRun': False}, "
                            "fmt=plistlib.FMT_BINARY)), signature='ssay')\n"
                            "bus.send_message(m)\n"
                            "bus.flush()\n"
                            "time.sleep(0.5)\n",
                            0644);
    userEnvironment();
    std::optional<velmora_test::RunAsResult> sent;
    std::thread sender([&] {
        sent = velmora_test::runAsUser(kNobody, kNobody, velmora_test::Drop::allIds,
                                       {velmora_test::PrivateBus::kPython, script});
    });
    app_ = startApp();
    sender.join();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, 0) << sent->err;
    ASSERT_TRUE(waitForRecord("] complete")) << appLog();
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(quitApp(), 0) << programOutput();
    const std::string log = appLog();
    // The selection without a tool is the update check (this build has no
    // update service).
    EXPECT_NE(log.find("Update check requested (no update service)"), std::string::npos) << log;
}

TEST_F(AppLaunch, WithoutAUserManagerTheEndOfTheLaunchWritesTheAgentsAutostartEntry)
{
    velmora_test::PrivateBus system(velmora_test::PrivateBus::Type::system);
    if (!system.ready()) GTEST_SKIP() << system.why();
    ASSERT_TRUE(system.startTemplate("polkitd")) << system.why();
    ASSERT_TRUE(system.mock(kPolkit, kAuthorityPath,
                            "AddMethod('org.freedesktop.PolicyKit1.Authority', 'CheckAuthorization', "
                            "'(sa{sv})sa{ss}us', '(bba{ss})', 'ret = (True, False, {})')"))
        << system.why();
    startDaemon(system.address());
    app_ = startApp();
    ASSERT_GT(app_, 0);
    ASSERT_TRUE(waitForRecord("] complete")) << appLog() << velmora_test::readFile(dir_.file("app.out"));
    // The monitor is on by default; the session bus has no user manager.
    const std::string entry = user_.file("home") + "/.config/autostart/com.kestrunelabs.VLMonitor.desktop";
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (::access(entry.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(quitApp(), 0) << programOutput();
    ASSERT_EQ(::access(entry.c_str(), F_OK), 0) << appLog();
    const auto validated =
        velmora_test::command_output("desktop-file-validate " + velmora_test::shell_quote(entry) + " 2>&1; echo $?");
    EXPECT_EQ(validated, "0\n");
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody) << "written as the user";
    EXPECT_NE(velmora_test::readFile(entry).find("/Contents/MacOS/Vigilor\n"), std::string::npos);
}

}  // namespace
