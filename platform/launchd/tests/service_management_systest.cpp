// Blessing into the system domain: needs root (owners, and dropping to
// another user for the callers that are not root).
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>

#include "platform/launchd/embedded_plist.h"
#include "platform/launchd/service_management.h"
#include "platform/launchd/tests/launchd_test_support.h"
#include "testing/run_as_user.h"

namespace launchd {
namespace {

using testing::PlacesOverride;
using testing::readFile;
using testing::runCommand;
using testing::ScratchDir;
using testing::writeFile;
using testing::writeRecordingTool;

constexpr char kLabel[] = "com.kestrunelabs.test.syshelper";
using velmora_test::kNobody;

// Uses lstat, so a symbolic link is reported as itself and fails a later S_ISREG check. When the
// path is missing, the test fails and a zeroed structure comes back.
struct stat statOf(const std::string& path)
{
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// True for a dangling symbolic link too, so "not there" means that no entry of that name was left
// at all.
bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs body in a child process as the user nobody (or with the given ids)
// and returns its exit status; body's result is the status.
int runAs(uid_t realUid, uid_t effectiveUid, const std::function<int()>& body)
{
    // Groups go first, then the group ids, then the user ids, because giving up root ends the
    // right to change the others. The group is nobody's even when the effective user stays root.
    // Status 100 means that the ids could not be set and 200 that the child did not exit normally,
    // so a body should return neither. The child leaves through _exit, which skips the parent's
    // exit handlers and buffered output. A failed EXPECT in the child would not reach the parent,
    // hence the numbered results.
    const pid_t pid = ::fork();
    if (pid == 0) {
        int status = 100;
        if (::setgroups(0, nullptr) == 0 && ::setresgid(kNobody, kNobody, kNobody) == 0 &&
            ::setresuid(realUid, effectiveUid, effectiveUid == 0 ? 0 : effectiveUid) == 0) {
            status = body();
        }
        ::_exit(status);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 200;
}

// Points the system domain at a scratch tree whose systemctl is a recording script. The override
// lives in process memory, so the children that runAs() forks inherit it. No systemd runtime
// folder is made here; a test that wants the managed path creates it.
class SystemJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The skip also keeps the test body from running, so the bodies may rely on being root.
        if (::geteuid() != 0) {
            GTEST_SKIP() << "blessing into the system domain needs root";
        }
        // Every user must reach the scratch folders (the callers that are
        // not root run in them).
        ::chmod(root.path().c_str(), 0755);
        places = jobPlacesUnder(root.path());
        override_.emplace(JobDomain::System, places);
        // The folder is open to all because the recording scripts also run as nobody and must be
        // able to create the log in it.
        logFolder = root.file("log");
        std::filesystem::create_directories(logFolder);
        ::chmod(logFolder.c_str(), 0777);
        log = logFolder + "/tool.log";
        writeRecordingTool(places.systemctl, log, 0);
        // The bundle sits at the installed place, since a caller that is not root may bless only
        // from there.
        bundle = places.applicationBundle;
        const std::string program = bundle + "/Contents/Library/LaunchServices/" + kLabel;
        std::filesystem::create_directories(std::filesystem::path(program).parent_path());
        ASSERT_EQ(runCommand({"cp", "/bin/true", program}), 0);
    }

    std::string programPath() const { return places.helperFolder + "/" + kLabel; }
    // The suffix includes its dot, as in ".service".
    std::string unitPath(const char* suffix) const { return places.unitFolder + "/" + kLabel + suffix; }

    ScratchDir root;
    JobPlaces places;
    // Optional because it is set only once root and places are ready. Declared after root, it is
    // destroyed before it, so the override ends before the scratch folder object goes.
    std::optional<PlacesOverride> override_;
    std::string logFolder;
    std::string log;
    std::string bundle;
};

TEST_F(SystemJobTest, RootBlessesRootOwnedFiles)
{
    // The source has mode 0600 while 0644 is expected below, which shows that blessing sets the
    // mode itself and does not carry it over.
    writeFile(bundle + "/Contents/Resources/" + kPolkitPolicyFileName, "<policyconfig/>\n", 0600);
    ns::Error error;
    ASSERT_TRUE(JobBless(JobDomain::System, kLabel, bundle, &error)) << error.description();

    struct Expect {
        std::string path;
        mode_t mode;
    };
    for (const auto& e : std::vector<Expect>{{programPath(), 0755},
                                             {unitPath(".service"), 0644},
                                             {unitPath(".socket"), 0644},
                                             {places.polkitActionsFolder + "/" + kPolkitPolicyFileName, 0644}}) {
        const auto st = statOf(e.path);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << e.path;
        // The mask keeps the set-uid, set-gid and sticky bits, so 04755 would not pass for 0755.
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
        EXPECT_EQ(st.st_uid, 0u) << e.path;
        EXPECT_EQ(st.st_gid, 0u) << e.path;
    }
    EXPECT_EQ(readFile(places.polkitActionsFolder + "/" + kPolkitPolicyFileName), "<policyconfig/>\n");
    const auto job = JobCopyDictionary(JobDomain::System, kLabel);
    ASSERT_TRUE(job.has_value());
    EXPECT_EQ(job->string(kJobUserNameKey), "root");
    EXPECT_EQ(job->string(kJobGroupNameKey), "root");
    EXPECT_EQ(job->array(kJobProgramArgumentsKey), (ns::Array{ns::Value(programPath())}));
}

TEST_F(SystemJobTest, ManagedSystemDomainReloadsAndEnablesWithoutUserFlag)
{
    // This folder marks a running systemd manager; with it in place, blessing and removal call the
    // recording systemctl.
    std::filesystem::create_directories(places.systemdRuntimeFolder);
    ASSERT_TRUE(JobBless(JobDomain::System, kLabel, bundle));
    ASSERT_TRUE(JobRemove(JobDomain::System, kLabel));
    const std::string unit = kLabel;
    std::vector<std::string> calls;
    std::stringstream s(readFile(log));
    for (std::string line; std::getline(s, line);) {
        calls.push_back(line);
    }
    // The order matters: systemd must reload before it can enable a new unit, the socket is
    // disabled before the service stops so that a connection cannot start it again, and the last
    // reload follows the removal of the unit files. None of the calls has --user.
    EXPECT_EQ(calls, (std::vector<std::string>{"daemon-reload", "enable --now " + unit + ".socket",
                                               "disable --now " + unit + ".socket", "stop " + unit + ".service",
                                               "daemon-reload"}));
    EXPECT_FALSE(exists(programPath()));
}

// Mode and owner are tested apart. First root owns the folder but all may write to it; then the
// mode is back at 0755 and nobody owns it. Either is enough for a refusal, and no program is left
// behind.
TEST_F(SystemJobTest, FoldersWritableByOthersAreRefused)
{
    std::filesystem::create_directories(places.helperFolder);
    ::chmod(places.helperFolder.c_str(), 0777);
    ns::Error error;
    EXPECT_FALSE(JobBless(JobDomain::System, kLabel, bundle, &error));
    EXPECT_EQ(error.code(), kJobErrorInternalFailure);
    EXPECT_FALSE(exists(programPath()));
    EXPECT_FALSE(exists(unitPath(".service")));

    ::chmod(places.helperFolder.c_str(), 0755);
    ASSERT_EQ(::chown(places.helperFolder.c_str(), kNobody, kNobody), 0);
    EXPECT_FALSE(JobBless(JobDomain::System, kLabel, bundle, &error));
    EXPECT_FALSE(exists(programPath()));
}

// A caller that is not root blesses through pkexec, which runs the installed
// bundle's helper with --bless; pkexec's and the helper's statuses become
// the outcome.
TEST_F(SystemJobTest, CallersThatAreNotRootGoThroughPkexec)
{
    struct Case {
        int pkexecStatus;
        bool blessed;
        std::int64_t code;
    };
    // The fake pkexec only exits with the given status, so the result rests on that number alone:
    // 0 counts as blessed although nothing was installed, a job error code such as 3 is passed on,
    // and an unknown 42 becomes an internal failure.
    const std::vector<Case> cases = {
        {0, true, 0},
        {126, false, kJobErrorAuthorizationFailure}, // dismissed
        {127, false, kJobErrorAuthorizationFailure}, // refused
        {static_cast<int>(kJobErrorInvalidSignature), false, kJobErrorInvalidSignature},
        {42, false, kJobErrorInternalFailure},
    };
    const std::string expectedCall = bundle + "/Contents/Library/LaunchServices/" + kLabel + " --bless " + bundle;
    for (const auto& c : cases) {
        // The script appends, so the log is cleared for each case; the exact comparison below then
        // also proves that pkexec ran just once.
        std::filesystem::remove(log);
        writeRecordingTool(places.pkexec, log, c.pkexecStatus);
        // Child status 1 means that the wrong outcome was returned, 2 that the error had the wrong
        // domain or code.
        const int status = runAs(kNobody, kNobody, [&] {
            ns::Error error;
            const bool blessed = JobBless(JobDomain::System, kLabel, bundle, &error);
            if (blessed != c.blessed) {
                return 1;
            }
            return !blessed && (error.domain() != kJobErrorDomain || error.code() != c.code) ? 2 : 0;
        });
        EXPECT_EQ(status, 0) << "pkexec status " << c.pkexecStatus;
        EXPECT_EQ(readFile(log), expectedCall + "\n") << "pkexec status " << c.pkexecStatus;
        // Nothing was written by the caller itself.
        EXPECT_FALSE(exists(programPath()));
    }
}

TEST_F(SystemJobTest, NotRootAndNotTheInstalledBundleAsksForNothing)
{
    writeRecordingTool(places.pkexec, log, 0);
    const std::string other = root.file("elsewhere/Velmora.app");
    std::filesystem::create_directories(other + "/Contents/Library/LaunchServices");
    // The other bundle gets a helper program too, so the refusal comes from its place and not from
    // a missing file.
    ASSERT_EQ(runCommand({"cp", "/bin/true", other + "/Contents/Library/LaunchServices/" + kLabel}), 0);
    const int status = runAs(kNobody, kNobody, [&] {
        ns::Error error;
        return !JobBless(JobDomain::System, kLabel, other, &error) && error.code() == kJobErrorToolNotValid ? 0 : 1;
    });
    EXPECT_EQ(status, 0);
    // The recording script would have created the log, so its absence shows that no prompt was
    // attempted.
    EXPECT_FALSE(exists(log));

    // Without pkexec there is no authorization at all.
    std::filesystem::remove(places.pkexec);
    // This time the installed bundle is used, which leaves the missing pkexec as the only
    // obstacle. Status 1 means that an authorization was handed out all the same, 2 that blessing
    // gave the wrong result.
    EXPECT_EQ(runAs(kNobody, kNobody, [&] {
                  ns::Error error;
                  if (Authorization::withRight(kJobBlessRight, "Install").has_value()) {
                      return 1;
                  }
                  return !JobBless(JobDomain::System, kLabel, bundle, &error) &&
                                 error.code() == kJobErrorAuthorizationFailure
                             ? 0
                             : 2;
              }),
              0);
}

TEST_F(SystemJobTest, CallersThatAreNotRootRemoveThroughTheInstalledHelper)
{
    // Root blesses first because removal runs the installed program, not the one in the bundle.
    // Both recording scripts share the log, but without a systemd runtime folder systemctl is not
    // called, so the log holds only the pkexec line.
    ASSERT_TRUE(JobBless(JobDomain::System, kLabel, bundle));
    writeRecordingTool(places.pkexec, log, 0);
    EXPECT_EQ(runAs(kNobody, kNobody, [&] { return JobRemove(JobDomain::System, kLabel) ? 0 : 1; }), 0);
    EXPECT_EQ(readFile(log), programPath() + " --remove " + kLabel + "\n");
    // The caller removed nothing itself.
    EXPECT_TRUE(exists(programPath()));
    EXPECT_TRUE(exists(unitPath(".service")));
}

TEST_F(SystemJobTest, OverrideIsIgnoredWhenRealAndEffectiveUsersDiffer)
{
    // Real user nobody, effective root: a set-uid program's situation.
    const int status = runAs(kNobody, 0, [&] {
        // Status 3 reports that the mixed ids were not reached, which would make the checks below
        // meaningless.
        if (::getuid() != kNobody || ::geteuid() != 0) {
            return 3;
        }
        // The parent's override is still in the inherited memory, yet the built-in places must be
        // returned; otherwise an ordinary user could steer where a set-uid program writes as root.
        if (jobPlaces(JobDomain::System).unitFolder != builtInJobPlaces(JobDomain::System).unitFolder) {
            return 1;
        }
        // Setting a new override must be refused as well; status 2 means that it was accepted.
        return setJobPlacesOverride(JobDomain::System, jobPlacesUnder("/tmp/elsewhere")) ? 2 : 0;
    });
    EXPECT_EQ(status, 0);
}

} // namespace
} // namespace launchd
