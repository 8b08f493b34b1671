/*
 * Tests installing, reading back, starting and removing a background job made of a helper program,
 * a systemd service unit and a socket unit. UserJobTest redirects the user domain to a scratch
 * folder and puts a recording script in place of systemctl, so its tests can compare installed
 * files and the exact manager commands. Most of its tests build a bundle with makeBundle, bless
 * it, then look at files, the job dictionary or the log. The remaining tests check written command
 * lines against systemd's own parser, label rules, and where job files and sockets live.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include "platform/ipc/socket_paths.h"
#include "platform/launchd/embedded_plist.h"
#include "platform/launchd/service_management.h"
#include "platform/launchd/tests/launchd_test_support.h"
#include "platform/launchd/unit_file.h"
#include "testing/environment.h"

namespace launchd {
namespace {

using testing::PlacesOverride;
using testing::readFile;
using testing::runCommand;
using testing::ScratchDir;
using testing::writeFile;
using testing::writeRecordingTool;

// One label serves as the program's file name, the Label in its job definition and the base name
// of both units. Tests that need a mismatch change one of these and keep the others.
constexpr char kLabel[] = "com.kestrunelabs.test.helper";

// A bundle whose helper program is a copy of /bin/true carrying a job
// definition, added by objcopy as the build adds the real one.
std::string makeBundle(const ScratchDir& dir, const std::string& jobLabel, std::optional<int> timeOut,
                       const std::string& programLabel = kLabel)
{
    // The bundle path is the same on each call with one ScratchDir, so a second call replaces the
    // program and job.plist of the first.
    const std::string bundle = dir.file("src/Velmora.app");
    const std::string program = bundle + "/Contents/Library/LaunchServices/" + programLabel;
    std::filesystem::create_directories(std::filesystem::path(program).parent_path());
    // The label goes into the XML unescaped, so callers must pass text without markup characters.
    std::string job = "<plist version=\"1.0\"><dict><key>Label</key><string>" + jobLabel + "</string>";
    if (timeOut) {
        job += "<key>TimeOut</key><integer>" + std::to_string(*timeOut) + "</integer>";
    }
    job += "</dict></plist>";
    writeFile(dir.file("job.plist"), job);
    // objcopy is given a separate output path, so /bin/true itself is not modified. EXPECT is used
    // because a fatal ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(runCommand({"objcopy", "--add-section", std::string(kLaunchdPlistSection) + "=" + dir.file("job.plist"),
                          "/bin/true", program}),
              0);
    return bundle;
}

// Uses lstat, so a symbolic link counts as present even when its target is gone. With stat, a
// dangling link left behind by a removal would look like success.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Uses lstat so that S_ISREG on the result tells a real file from a link to one. On failure the
// expectation is recorded and the zeroed mode is returned, which is no regular file.
mode_t modeOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode;
}

// Splits at newlines. A final newline adds no empty last entry, so "a\nb\n" gives two lines, while
// empty text gives none.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) {
        out.push_back(line);
    }
    return out;
}

// Members are destroyed in reverse order, so override_ ends before places and the scratch folders
// it refers to. Keep it declared after them.
class UserJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        places = jobPlacesUnder(root.path());
        // The override must be in force before a test calls the job functions, or they would work
        // on the real folders of the user running the tests.
        override_.emplace(JobDomain::User, places);
        log = root.file("systemctl.log");
        // The last argument is the script's exit status: 0 lets each command succeed. The log
        // comes into being on the first call, so a missing log means that systemctl was not run.
        writeRecordingTool(places.systemctl, log, 0);
    }

    std::string programPath() const { return places.helperFolder + "/" + kLabel; }
    std::string servicePath() const { return places.unitFolder + "/" + std::string(kLabel) + ".service"; }
    std::string socketPath() const { return places.unitFolder + "/" + std::string(kLabel) + ".socket"; }
    // The runtime folder is the sign by which the job code takes systemd to be running. Without
    // it, bless still installs files but sends no commands; tests call this at the point from
    // which they want commands recorded.
    void systemdRuns() { std::filesystem::create_directories(places.systemdRuntimeFolder); }

    ScratchDir root;
    ScratchDir source;
    JobPlaces places;
    std::optional<PlacesOverride> override_;
    std::string log;
};

TEST_F(UserJobTest, BlessInstallsTheProgramAndBothUnits)
{
    const std::string bundle = makeBundle(source, kLabel, 30);
    ns::Error error;
    ASSERT_TRUE(JobBless(JobDomain::User, kLabel, bundle, &error)) << error.description();

    // cmp compares byte for byte, so the section added by objcopy must survive the installation
    // too.
    EXPECT_EQ(runCommand({"cmp", bundle + "/Contents/Library/LaunchServices/" + kLabel, programPath()}), 0);
    // The mask 07777 drops the file type but keeps the setuid, setgid and sticky bits, so
    // comparing with 0755 also shows that those three are clear.
    EXPECT_EQ(modeOf(programPath()) & 07777, 0755u);
    EXPECT_TRUE(S_ISREG(modeOf(programPath())));
    EXPECT_EQ(modeOf(servicePath()) & 07777, 0644u);
    EXPECT_EQ(modeOf(socketPath()) & 07777, 0644u);

    // Whole lines are compared, so a longer value such as SocketMode=06660 would not pass for the
    // expected one.
    const auto socket = lines(readFile(socketPath()));
    const std::string listen = "ListenStream=" + places.socketFolder + "/" + kLabel + ".sock";
    for (const std::string& expected : {listen, std::string("SocketMode=0666"), std::string("Accept=no")}) {
        EXPECT_NE(std::find(socket.begin(), socket.end(), expected), socket.end()) << expected;
    }
    const auto service = lines(readFile(servicePath()));
    for (const std::string& expected : {"ExecStart=" + programPath(), std::string("X-Velmora-Label=") + kLabel,
                                        std::string("X-Velmora-TimeOut=30")}) {
        EXPECT_NE(std::find(service.begin(), service.end(), expected), service.end()) << expected;
    }
    // A user unit runs as its user: no User= or Group= line.
    for (const auto& line : service) {
        // A search that starts from the right at position 0 can match only at the beginning of the
        // line, so 0 means the line starts with the key and any other result means it does not.
        EXPECT_NE(line.rfind("User=", 0), 0u) << line;
    }
    // No temporary file is left beside what was installed.
    for (const auto& folder : {places.helperFolder, places.unitFolder}) {
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            EXPECT_NE(entry.path().filename().string().front(), '.') << entry.path();
        }
    }
    // No manager runs here: systemctl was left alone.
    EXPECT_FALSE(exists(log));
}

TEST_F(UserJobTest, SystemdAcceptsTheUnitsItIsGiven)
{
    // A non-zero status from the version query is taken to mean that the tool is absent, and the
    // test is skipped instead of failing on such machines.
    if (runCommand({"systemd-analyze", "--version"}) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    // The program has to be installed first because verify also looks for the executable that
    // ExecStart names.
    ASSERT_TRUE(JobBless(JobDomain::User, kLabel, makeBundle(source, kLabel, std::nullopt)));
    std::string out;
    const int status = runCommand({"systemd-analyze", "verify", servicePath(), socketPath()}, &out);
    EXPECT_EQ(status, 0) << out;
    // systemd can warn about an unknown key and carry on, so the status alone is not enough. It
    // ignores keys that begin with X- without a warning, which is why the label and timeout can be
    // stored that way.
    EXPECT_EQ(out.find("Unknown"), std::string::npos) << out;
    EXPECT_EQ(out.find("not executable"), std::string::npos) << out;
}

TEST_F(UserJobTest, JobDictionaryComesFromTheInstalledUnits)
{
    // The bundle is only an input to bless; the dictionary is then asked for by label, so its
    // values have to come from what was installed.
    ASSERT_TRUE(JobBless(JobDomain::User, kLabel, makeBundle(source, kLabel, 30)));
    const auto job = JobCopyDictionary(JobDomain::User, kLabel);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->string(kJobLabelKey), kLabel);
    EXPECT_EQ(job->array(kJobProgramArgumentsKey), (ns::Array{ns::Value(programPath())}));
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(job->dict(kJobMachServicesKey), (ns::Dict{{kLabel, true}}));
    EXPECT_EQ(job->int64(kJobTimeOutKey), 30);
    EXPECT_EQ(job->boolean(kJobKeepAliveKey), false);
    EXPECT_EQ(job->boolean(kJobRunAtLoadKey), false);
    EXPECT_EQ(job->valueAtPath({kJobSocketsKey, "Listeners", "SockPathName"}).string(),
              places.socketFolder + "/" + kLabel + ".sock");
    EXPECT_FALSE(job->contains(kJobUserNameKey));

    // Without a TimeOut in the program's job, the unit has none either.
    ASSERT_TRUE(JobBless(JobDomain::User, kLabel, makeBundle(source, kLabel, std::nullopt)));
    // The second bless overwrites the first installation, so this also shows that the earlier
    // value of 30 does not linger in the unit.
    EXPECT_FALSE(JobCopyDictionary(JobDomain::User, kLabel)->contains(kJobTimeOutKey));
}

TEST_F(UserJobTest, JobDictionaryOfHandWrittenUnits)
{
    // An empty optional means the key must be missing from the dictionary, and a default ns::Value
    // means the same for the timeout.
    struct Case {
        const char* service;
        std::optional<ns::Array> arguments;
        ns::Value timeOut;
        std::optional<std::string> user;
    };
    // In order: quoted words are split and a timeout of 0 is kept as a number; an empty ExecStart
    // gives no arguments; a timeout that is not a number stays a string; an unterminated quote
    // loses the arguments but not the job; and ExecStart outside [Service] is ignored.
    const std::vector<Case> cases = {
        {"[Service]\nExecStart=\"/opt/my tools/helper\" -v 'a b'\nUser=root\nGroup=root\nX-Velmora-TimeOut=0\n",
         ns::Array{"/opt/my tools/helper", "-v", "a b"}, ns::Value(std::int64_t{0}), "root"},
        {"[Service]\nExecStart=\nX-Velmora-TimeOut=-5\n", std::nullopt, ns::Value(std::int64_t{-5}), std::nullopt},
        {"[Service]\nUser=daemon\nX-Velmora-TimeOut=ten\n", std::nullopt, ns::Value("ten"), "daemon"},
        {"[Service]\nExecStart=\"/unterminated\n", std::nullopt, ns::Value(), std::nullopt},
        {"[Unit]\nExecStart=/not/in/service\n", std::nullopt, ns::Value(), std::nullopt},
    };
    for (const auto& c : cases) {
        writeFile(servicePath(), c.service);
        // Nothing was blessed here, so a service unit alone, without a socket unit or an installed
        // program, is enough for the job to be found.
        const auto job = JobCopyDictionary(JobDomain::User, kLabel);
        ASSERT_TRUE(job.has_value()) << c.service;
        EXPECT_EQ(job->array(kJobProgramArgumentsKey), c.arguments) << c.service;
        EXPECT_EQ(job->get(kJobTimeOutKey), c.timeOut) << c.service;
        EXPECT_EQ(job->string(kJobUserNameKey), c.user) << c.service;
        EXPECT_EQ(job->string(kJobLabelKey), kLabel) << c.service;
    }
    std::filesystem::remove(servicePath());
    EXPECT_FALSE(JobCopyDictionary(JobDomain::User, kLabel).has_value());
}

TEST_F(UserJobTest, WhereSystemdRunsBlessEnablesTheSocket)
{
    systemdRuns();
    ASSERT_TRUE(JobBless(JobDomain::User, kLabel, makeBundle(source, kLabel, std::nullopt)));
    // The reload comes first because the manager must read the new files before it can enable
    // them. Only the socket is enabled: systemd starts the service when a client connects.
    EXPECT_EQ(lines(readFile(log)), (std::vector<std::string>{"--user daemon-reload",
                                                              "--user enable --now " + std::string(kLabel) + ".socket"}));
}

TEST_F(UserJobTest, RefusedEnableIsReported)
{
    systemdRuns();
    // Replaces the script from SetUp with one that records and then fails each command with status
    // 1.
    writeRecordingTool(places.systemctl, log, 1);
    ns::Error error;
    EXPECT_FALSE(JobBless(JobDomain::User, kLabel, makeBundle(source, kLabel, std::nullopt), &error));
    EXPECT_EQ(error.domain(), kJobErrorDomain);
    EXPECT_EQ(error.code(), kJobErrorInternalFailure); // daemon-reload failed first
    // "$*" joins the arguments into one string. "--user daemon-reload" does not match *enable* and
    // succeeds, while "--user enable --now" does match and fails, so bless gets past the first
    // step and reports the other code.
    writeFile(places.systemctl, "#!/bin/sh\ncase \"$*\" in *enable*) exit 1;; esac\nexit 0\n", 0755);
    EXPECT_FALSE(JobBless(JobDomain::User, kLabel, makeBundle(source, kLabel, std::nullopt), &error));
    EXPECT_EQ(error.code(), kJobErrorJobMustBeEnabled);
}

TEST_F(UserJobTest, BadLabelsAndProgramsInstallNothing)
{
    // This bundle is valid for kLabel, so the refusals in the loop below come from the label
    // passed in.
    const std::string bundle = makeBundle(source, kLabel, std::nullopt);
    // The names cover path separators, leading dots and dashes, blanks, a newline, the empty name
    // and a name of 201 characters.
    for (const std::string& label : std::vector<std::string>{"", "../escape", "a/b", ".hidden", "-flag", "two words", "line\nbreak",
                                    std::string(201, 'a')}) {
        ns::Error error;
        EXPECT_FALSE(JobBless(JobDomain::User, label, bundle, &error)) << label;
        EXPECT_EQ(error.code(), kJobErrorToolNotValid) << label;
    }
    ns::Error error;
    // No program of that label in the bundle.
    EXPECT_FALSE(JobBless(JobDomain::User, "com.kestrunelabs.other", bundle, &error));
    EXPECT_EQ(error.code(), kJobErrorToolNotValid);
    // A program whose own job names another label.
    EXPECT_FALSE(JobBless(JobDomain::User, kLabel, makeBundle(source, "com.kestrunelabs.other", 5), &error));
    EXPECT_EQ(error.code(), kJobErrorToolNotValid);
    // A symbolic link in place of the program.
    const std::string linkBundle = source.file("linked/Velmora.app");
    std::filesystem::create_directories(linkBundle + "/Contents/Library/LaunchServices");
    // The link has the right name and leads to an executable file, yet bless must refuse it.
    std::filesystem::create_symlink("/bin/true", linkBundle + "/Contents/Library/LaunchServices/" + kLabel);
    EXPECT_FALSE(JobBless(JobDomain::User, kLabel, linkBundle, &error));
    EXPECT_EQ(error.code(), kJobErrorToolNotValid);

    // Even the folders are missing, which shows that the refusals came before anything was created
    // at the destination.
    EXPECT_FALSE(exists(places.unitFolder));
    EXPECT_FALSE(exists(places.helperFolder));
}

TEST_F(UserJobTest, BlessReplacesALinkAtTheDestinationWithoutWritingThroughIt)
{
    const std::string victim = source.file("victim");
    writeFile(victim, "keep me");
    // Bless has not run yet, so the destination folders are made here to hold the links.
    std::filesystem::create_directories(places.helperFolder);
    std::filesystem::create_symlink(victim, programPath());
    std::filesystem::create_directories(places.unitFolder);
    std::filesystem::create_symlink(victim, servicePath());

    ASSERT_TRUE(JobBless(JobDomain::User, kLabel, makeBundle(source, kLabel, std::nullopt)));
    // Opening the destination path for writing would have followed the link and changed this file.
    // It keeps its text only if the link itself is replaced.
    EXPECT_EQ(readFile(victim), "keep me");
    EXPECT_TRUE(S_ISREG(modeOf(programPath())));
    EXPECT_TRUE(S_ISREG(modeOf(servicePath())));
}

TEST_F(UserJobTest, RemoveTakesAwayUnitsAndProgram)
{
    ASSERT_TRUE(JobBless(JobDomain::User, kLabel, makeBundle(source, kLabel, std::nullopt)));
    // Called after bless so that the log holds the commands of the removal alone. The other way
    // round, the reload and enable from bless would come first in it.
    systemdRuns();
    ns::Error error;
    ASSERT_TRUE(JobRemove(JobDomain::User, kLabel, &error)) << error.description();
    EXPECT_FALSE(exists(programPath()));
    EXPECT_FALSE(exists(servicePath()));
    EXPECT_FALSE(exists(socketPath()));
    EXPECT_FALSE(JobCopyDictionary(JobDomain::User, kLabel).has_value());
    const std::string unit = std::string(kLabel);
    // The socket is disabled before the service is stopped; otherwise a connection arriving in
    // between could start the service again. The reload then lets the manager forget the units.
    EXPECT_EQ(lines(readFile(log)), (std::vector<std::string>{"--user disable --now " + unit + ".socket",
                                                              "--user stop " + unit + ".service",
                                                              "--user daemon-reload"}));

    // A second removal finds nothing left and reports that, instead of counting as a success.
    EXPECT_FALSE(JobRemove(JobDomain::User, kLabel, &error));
    EXPECT_EQ(error.code(), kJobErrorJobNotFound);
}

TEST_F(UserJobTest, RemoveUnlinksALinkedProgramAndLeavesItsTarget)
{
    ASSERT_TRUE(JobBless(JobDomain::User, kLabel, makeBundle(source, kLabel, std::nullopt)));
    const std::string victim = source.file("victim");
    writeFile(victim, "keep me");
    // The installed program is swapped for a link, so a removal that followed links would delete
    // or alter the target.
    std::filesystem::remove(programPath());
    std::filesystem::create_symlink(victim, programPath());
    ASSERT_TRUE(JobRemove(JobDomain::User, kLabel));
    EXPECT_FALSE(exists(programPath()));
    EXPECT_EQ(readFile(victim), "keep me");
}

TEST_F(UserJobTest, DirectStartRunsTheProgramArgumentsInANewSession)
{
    const std::string out = source.file("started.txt");
    // The child reports its session leader, its standard input and whether
    // it saw the caller's environment.
    const std::string script = source.file("probe.sh");
    // Field 6 of /proc/PID/stat is the session ID, and $$ is the shell's own process ID. Cutting
    // at spaces works because the script's name contains none. The report is written under a
    // temporary name and then renamed, so the final path holds a complete report as soon as it
    // exists.
    writeFile(script,
              "#!/bin/sh\n"
              "{ echo \"$(cut -d' ' -f6 /proc/$$/stat) $$\"; readlink /proc/$$/fd/0; echo \"[$VELMORA_PROBE]\"; "
              "echo \"$1\"; } > '" +
                  out + ".tmp'\nmv '" + out + ".tmp' '" + out + "'\n",
              0755);
    // ExecStart points at the script in the source folder, so the start follows the unit's command
    // line and not the usual place of the helper program. The quoted argument must arrive as one
    // word.
    writeFile(servicePath(), "[Service]\nExecStart=" + script + " \"an argument\"\n");
    ::setenv("VELMORA_PROBE", "leaked", 1);
    ns::Error error;
    // The variable is set just around this call and removed before the first assertion, so a
    // failure cannot leave it set for later tests.
    const auto pid = JobStartDirect(JobDomain::User, kLabel, &error);
    ::unsetenv("VELMORA_PROBE");
    ASSERT_TRUE(pid.has_value()) << error.description();
    int status = 0;
    // waitpid works only on the caller's own children, so the returned ID has to belong to a
    // direct child. Waiting also ensures the report is finished before it is read.
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const auto report = lines(readFile(out));
    // The four lines are the session with the process ID, the standard input, the bracketed
    // variable and the first argument.
    ASSERT_EQ(report.size(), 4u);
    std::stringstream first(report[0]);
    std::string session, self;
    first >> session >> self;
    EXPECT_EQ(session, self); // the shell leads its own session
    EXPECT_EQ(report[1], "/dev/null");
    // The brackets make an unset variable visible as a line of its own.
    EXPECT_EQ(report[2], "[]");
    EXPECT_EQ(report[3], "an argument");

    std::filesystem::remove(servicePath());
    EXPECT_FALSE(JobStartDirect(JobDomain::User, kLabel, &error).has_value());
    EXPECT_EQ(error.code(), kJobErrorJobNotFound);
}

// The program path reaches systemd as one word whatever it holds: systemd's
// own parser either finds the executable that the line names, or refuses
// its characters and names in its message exactly the path we meant.
TEST(ExecLineOracle, SystemdReadsTheProgramPathWeWrote)
{
    if (runCommand({"systemd-analyze", "--version"}) != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    ScratchDir dir;
    struct Case {
        std::string name;
        bool runnable; // systemd runs programs of such names
    };
    for (const auto& c : std::vector<Case>{{"plain", true},
                                           {"with space", true},
                                           {"per%cent", true},
                                           {"dollar$sign", true},
                                           {"ünïcødé", true},
                                           {"quote\"d", false},
                                           {"single'q", false},
                                           {"back\\slash", false}}) {
        // The folder name contains a space, so even the "plain" case has to be quoted to stay one
        // word. For "per%cent" the line holds "per%%cent", while the dollar sign stays single
        // because this is the command and not an argument.
        const std::string program = dir.file("bin dir/" + c.name);
        writeFile(program, "#!/bin/sh\nexit 0\n", 0755);
        const auto line = composeExecLine({program, "arg"});
        ASSERT_TRUE(line.has_value()) << c.name;
        const std::string unit = dir.file("t.service");
        writeFile(unit, "[Service]\nType=oneshot\nExecStart=" + *line + "\n");
        std::string out;
        const int status = runCommand({"systemd-analyze", "verify", unit}, &out);
        if (c.runnable) {
            EXPECT_EQ(status, 0) << c.name << ": " << out;
            // These complaints are looked for separately from the status, so that a path read
            // wrongly gets noticed even if verify returns 0.
            EXPECT_EQ(out.find("not executable"), std::string::npos) << c.name << ": " << out;
            EXPECT_EQ(out.find("quoting"), std::string::npos) << c.name << ": " << out;
        } else {
            // The message shows the path after systemd has undone the quoting, so it must equal
            // the raw path. The newline in the search text fixes its end, so extra characters
            // after the path would fail.
            EXPECT_NE(out.find("special characters: " + program + "\n"), std::string::npos) << c.name << ": " << out;
        }
    }
}

TEST(JobPlaces, LabelsThatNameFilesSafely)
{
    // Covers a dotted name, the shortest possible one, and a mix of cases, digits, dash and
    // underscore.
    for (const std::string& good : std::vector<std::string>{"com.kestrunelabs.Velmora.vurid", "a", "A-b_c.d9"}) {
        EXPECT_TRUE(isValidJobLabel(good)) << good;
    }
    // The rule is stricter than the quoting of command words: "ä", "a%b" and "a$b" could be quoted
    // in an ExecStart line, but they are refused as labels.
    for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", "-a", ".a", "a b", "a\tb", "a\nb", "ä", "a%b", "a$b",
                                  std::string(201, 'x')}) {
        EXPECT_FALSE(isValidJobLabel(bad)) << bad;
    }
}

TEST(JobPlaces, OverrideReplacesAndClearRestores)
{
    const JobPlaces builtIn = builtInJobPlaces(JobDomain::System);
    EXPECT_EQ(builtIn.unitFolder, "/etc/systemd/system");
    EXPECT_EQ(builtIn.socketFolder, "/run/velmora");
    EXPECT_EQ(builtIn.helperFolder, "/usr/libexec/velmora");
    ScratchDir dir;
    {
        // The scope below ends before dir does, so the override never outlives its folder.
        PlacesOverride scoped(JobDomain::System, jobPlacesUnder(dir.path()));
        // jobPlacesUnder keeps the built-in layout and puts the given folder in front of it.
        EXPECT_EQ(jobPlaces(JobDomain::System).unitFolder, dir.path() + "/etc/systemd/system");
        EXPECT_EQ(jobSocketPath(JobDomain::System, "x"), dir.path() + "/run/velmora/x.sock");
        // An override belongs to one domain; the user domain must not notice it.
        EXPECT_EQ(jobPlaces(JobDomain::User).unitFolder, builtInJobPlaces(JobDomain::User).unitFolder);
    }
    EXPECT_EQ(jobPlaces(JobDomain::System).unitFolder, "/etc/systemd/system");
}

// The job code and the IPC code work out this path separately. If they drift apart, systemd
// listens on one socket while clients try another.
TEST(JobPlaces, TheSocketUnitListensWhereClientsOfTheSystemDomainConnect)
{
    // Built-in places on both sides: no override of either.
    velmora_test::ScopedEnv noSocketFolder(ipc::kSocketFolderOverrideVariable, std::nullopt);
    ASSERT_TRUE(ipc::setSocketFolderOverride(std::nullopt));
    clearJobPlacesOverride(JobDomain::System);
    EXPECT_EQ(jobSocketPath(JobDomain::System, kLabel), ipc::socketPathForService(kLabel, ipc::Domain::System));
}

} // namespace
} // namespace launchd
