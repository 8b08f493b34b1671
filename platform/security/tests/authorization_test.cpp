// The administrator decision with polkit and the account groups replaced,
// and the real pieces under it (program runner, account groups, process
// start time, the polkit action file) against system tools.
#include "platform/security/authorization.h"
#include "platform/security/tests/signing_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <pwd.h>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using security::AuthorizationMethod;
using security::PeerIdentity;
using security::ProgramOutcome;
using signing_test::run;
using signing_test::TempDir;

// Checks how the administrator decision is reached, and the helpers it rests on. The decision
// tests replace the program runner and the group lookup with recorders held in a Fakes object, so
// they set what pkcheck answers and also see whether it was asked. The other tests run real
// programs and compare the results with system tools such as id, getent and xmllint. Output is
// often compared as a set of words, where neither order nor repetition counts.
std::set<std::string> words(const std::string& text)
{
    std::istringstream in(text);
    std::set<std::string> result;
    std::string w;
    while (in >> w)
        result.insert(w);
    return result;
}

// Holds the answers to give and the calls received. The lambdas in authorization() capture this,
// so the object must stay in place for as long as the Authorization made from it is used.
struct Fakes {
    std::vector<std::vector<std::string>> pkcheckCalls;
    std::vector<uid_t> groupCalls;
    ProgramOutcome pkcheck;
    // nullopt means that the uid has no account, as distinct from an account with an empty list of
    // groups.
    std::optional<std::vector<std::string>> groups;

    security::Authorization authorization()
    {
        security::Authorization::Options options;
        options.runner = [this](const std::vector<std::string>& argv) {
            pkcheckCalls.push_back(argv);
            return pkcheck;
        };
        options.groups = [this](uid_t uid) {
            groupCalls.push_back(uid);
            return groups;
        };
        return security::Authorization(options);
    }
};

ProgramOutcome exited(int status, std::string output = {})
{
    return ProgramOutcome{true, status, std::move(output)};
}
// The outcome when the program could not be started: ran is false, and output carries the reason
// instead of anything the program wrote.
ProgramOutcome notRun()
{
    return ProgramOutcome{false, -1, "cannot run /usr/bin/pkcheck: No such file or directory"};
}

using Groups = std::optional<std::vector<std::string>>;

TEST(Authorization, Decisions)
{
    struct Case {
        const char* name;
        uid_t uid;
        ProgramOutcome pkcheck;
        Groups groups;
        bool authorized;
        AuthorizationMethod method;
        // This and asksGroups say which sources may be consulted, so a case also fails when the
        // right answer comes from the wrong place.
        bool asksPolkit;
        bool asksGroups;
    };
    const Groups sudo = std::vector<std::string>{"adm", "sudo", "users"};
    // "sudoers" and "wheels" are near misses of "sudo" and "wheel": a comparison by prefix would
    // let this plain user in.
    const Groups plain = std::vector<std::string>{"users", "video", "sudoers", "wheels"};
    // Uid 0 is settled without a question. Exit statuses 0 to 3 count as polkit's decision, so a
    // sudo member refused with 1 stays refused and the groups are not read.
    const Case cases[] = {
        {"root needs nobody", 0, exited(1), plain, true, AuthorizationMethod::root, false, false},
        {"polkit yes", 1000, exited(0), plain, true, AuthorizationMethod::polkit, true, false},
        {"polkit no, even for sudo", 1000, exited(1, "Not authorized."), sudo, false, AuthorizationMethod::polkit,
         true, false},
        {"no agent", 1000, exited(2), sudo, false, AuthorizationMethod::polkit, true, false},
        {"dismissed", 1000, exited(3), sudo, false, AuthorizationMethod::polkit, true, false},
        // Every status that is not a decision leaves it to the groups.
        {"an answer pkcheck never gives", 1000, exited(4), sudo, true, AuthorizationMethod::group, true, true},
        {"polkit installed, not running, sudo member", 1000, exited(126, "Error getting authority"), sudo, true,
         AuthorizationMethod::group, true, true},
        {"polkit installed, not running, plain user", 1000, exited(126), plain, false, AuthorizationMethod::none,
         true, true},
        {"polkit error, sudo member", 1000, exited(127, "Error checking for authorization"), sudo, true,
         AuthorizationMethod::group, true, true},
        {"polkit error, plain user", 1000, exited(127), plain, false, AuthorizationMethod::none, true, true},
        {"no pkcheck, wheel member", 1001, notRun(), Groups{{"wheel"}}, true, AuthorizationMethod::group, true, true},
        {"no pkcheck, admin member", 1001, notRun(), Groups{{"admin"}}, true, AuthorizationMethod::group, true, true},
        {"no pkcheck, no groups", 1001, notRun(), Groups{std::vector<std::string>{}}, false,
         AuthorizationMethod::none, true, true},
        {"no pkcheck, no account", 4242, notRun(), std::nullopt, false, AuthorizationMethod::none, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // New fakes for each case, so that the calls counted below belong to this case alone.
        Fakes fakes;
        fakes.pkcheck = c.pkcheck;
        fakes.groups = c.groups;
        auto decision = fakes.authorization().check(PeerIdentity{4321, 987654, c.uid, 100});
        EXPECT_EQ(decision.authorized, c.authorized) << decision.reason;
        EXPECT_EQ(decision.method, c.method) << decision.reason;
        EXPECT_FALSE(decision.reason.empty());
        EXPECT_EQ(fakes.pkcheckCalls.size(), c.asksPolkit ? 1u : 0u);
        // Comparing the whole list demands exactly one lookup, made with the peer's uid and not
        // with the 100 beside it.
        EXPECT_EQ(fakes.groupCalls, c.asksGroups ? std::vector<uid_t>{c.uid} : std::vector<uid_t>{});
    }
}

TEST(Authorization, UnknownPeerIsRefusedWithoutAsking)
{
    for (PeerIdentity peer : {PeerIdentity{0, 1, 1000, 1000}, PeerIdentity{-5, 1, 1000, 1000}, PeerIdentity{}}) {
        Fakes fakes;
        fakes.pkcheck = exited(0);
        // Both fakes would say yes, so the refusal has to come from the identity itself, before
        // pkcheck is run.
        fakes.groups = std::vector<std::string>{"sudo"};
        EXPECT_FALSE(fakes.authorization().check(peer).authorized);
        EXPECT_TRUE(fakes.pkcheckCalls.empty());
    }
}

TEST(Authorization, PkcheckArgumentVector)
{
    Fakes fakes;
    fakes.pkcheck = exited(0);
    // The start time does not fit in 32 bits, so a narrowing on its way into the --process text
    // would show.
    PeerIdentity peer{1234, 5678901234ULL, 1000, 1000};
    EXPECT_TRUE(fakes.authorization().check(peer).authorized);
    ASSERT_EQ(fakes.pkcheckCalls.size(), 1u);
    EXPECT_EQ(fakes.pkcheckCalls[0],
              (std::vector<std::string>{"/usr/bin/pkcheck", "--action-id", "com.kestrunelabs.velmora.install",
                                        "--process", "1234,5678901234,1000", "--allow-user-interaction"}));

    security::Authorization::Options options;
    // Turning interaction off must drop the last flag altogether. The vector is read directly
    // here, so no runner is needed.
    options.allowUserInteraction = false;
    options.actionID = "org.example.other";
    auto argv = security::Authorization(options).pkcheckArguments(peer);
    EXPECT_EQ(argv, (std::vector<std::string>{"/usr/bin/pkcheck", "--action-id", "org.example.other", "--process",
                                              "1234,5678901234,1000"}));
}

TEST(ProgramRunner, ExitStatusOutputAndFailures)
{
    auto echo = security::runProgram({"/bin/echo", "a b", "c"});
    EXPECT_TRUE(echo.ran);
    EXPECT_EQ(echo.exitStatus, 0);
    EXPECT_EQ(echo.output, "a b c\n");

    auto f = security::runProgram({"/bin/false"});
    EXPECT_TRUE(f.ran);
    EXPECT_EQ(f.exitStatus, 1);

    // Arguments reach the program as they are: no shell reads them.
    auto printed = security::runProgram({"/usr/bin/printf", "%s|", "$(id)", "; ls", "*"});
    // printf reuses its format for each remaining argument, so "%s|" with three arguments gives
    // three pieces, each closed by a bar.
    EXPECT_EQ(printed.output, "$(id)|; ls|*|");

    // The path is used as it stands, not looked up in PATH.
    EXPECT_FALSE(security::runProgram({"echo", "x"}).ran);
    auto missing = security::runProgram({"/nonexistent/pkcheck"});
    EXPECT_FALSE(missing.ran);
    EXPECT_NE(missing.output.find("No such file"), std::string::npos) << missing.output;

    auto killed = security::runProgram({"/bin/sh", "-c", "kill -KILL $$"});
    // A death by signal leaves no exit status, so it is reported as not having run although the
    // shell did start.
    EXPECT_FALSE(killed.ran);

    // Only the first few KiB of a long output are kept.
    auto longOutput = security::runProgram({"/usr/bin/head", "-c", "100000", "/dev/zero"});
    EXPECT_TRUE(longOutput.ran);
    // Output beyond 4096 bytes is dropped, yet the run still counts as a success and the child is
    // not left stuck on a full pipe.
    EXPECT_EQ(longOutput.output.size(), 4096u);
}

TEST(ProgramRunner, ChildGetsAFixedEnvironmentAndNoOtherDescriptors)
{
    ::setenv("VELMORA_LEAK_TEST", "secret", 1);
    auto env = security::runProgram({"/usr/bin/env"});
    ::unsetenv("VELMORA_LEAK_TEST");
    // The set is compared whole, so the variable set above fails the test if it leaks, and so does
    // any other addition.
    EXPECT_EQ(words(env.output), (std::set<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}));

    // A descriptor without close-on-exec, as a careless library leaves one.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 gives a copy that stays open across exec, under a number ls would not reach by itself;
    // 57 in the listing could only be inherited.
    ASSERT_EQ(::dup2(fd, 57), 57);
    auto listing = security::runProgram({"/bin/ls", "/proc/self/fd"});
    ::close(57);
    ::close(fd);
    auto fds = words(listing.output);
    EXPECT_TRUE(fds.count("0") && fds.count("1") && fds.count("2")) << listing.output;
    EXPECT_FALSE(fds.count("57")) << listing.output;
    // 3 is ls's own descriptor of the folder it lists.
    for (const auto& n : fds)
        EXPECT_TRUE(n == "0" || n == "1" || n == "2" || n == "3") << listing.output;
    // stdin is /dev/null: the program reads end of file at once.
    auto cat = security::runProgram({"/bin/cat"});
    EXPECT_TRUE(cat.ran);
    EXPECT_EQ(cat.output, "");
}

TEST(AccountGroups, AgreeWithId)
{
    // Run as root, both entries are 0 and the same account is merely checked twice.
    std::vector<uid_t> uids = {0, ::getuid()};
    if (::getpwnam("nobody"))
        uids.push_back(::getpwnam("nobody")->pw_uid);
    for (uid_t uid : uids) {
        SCOPED_TRACE(uid);
        auto ours = security::accountGroups(uid);
        ASSERT_TRUE(ours);
        auto id = run({"id", "-Gn", std::to_string(uid)});
        ASSERT_EQ(id.status, 0);
        EXPECT_EQ(std::set<std::string>(ours->begin(), ours->end()), words(id.output));
    }
    // A uid without an account (getent is the oracle).
    for (uid_t uid = 3999999; uid < 4000010; ++uid) {
        // Uids 3999999 to 4000009 are tried in turn, and the first one getent does not know is
        // used.
        if (run({"getent", "passwd", std::to_string(uid)}).status != 0) {
            EXPECT_FALSE(security::accountGroups(uid));
            break;
        }
    }
}

TEST(PolkitPolicy, NamesTheInstallActionForAdministrators)
{
    if (!signing_test::haveProgram("xmllint"))
        GTEST_SKIP() << "xmllint is not installed";
    std::string policy = std::string(VELMORA_SOURCE_DIR) + "/platform/security/com.kestrunelabs.velmora.policy";
    EXPECT_EQ(run({"xmllint", "--noout", policy}).status, 0);
    auto ids = run({"xmllint", "--xpath", "string(/policyconfig/action/@id)", policy});
    // string() of several nodes gives the text of the first, so this ties the first action's id to
    // the constant in the code; a rename has to be made in both places.
    EXPECT_EQ(words(ids.output), std::set<std::string>{security::kInstallActionID});
    // The three settings cover different kinds of session. Each must ask for an administrator, or
    // a remote or inactive session could be treated more loosely than a local one.
    for (const char* setting : {"allow_any", "allow_inactive", "allow_active"}) {
        auto value = run({"xmllint", "--xpath",
                          std::string("string(/policyconfig/action/defaults/") + setting + ")", policy});
        EXPECT_EQ(words(value.output), std::set<std::string>{"auth_admin_keep"}) << setting;
    }
}

} // namespace
