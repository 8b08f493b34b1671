// The administrator decision for real processes: a root peer, and a peer
// running as the unprivileged uid 65534, first with whatever the machine
// offers, then with a polkit daemon of our own on a private bus.
#include "platform/ipc/peer_credentials.h"
#include "platform/security/authorization.h"
#include "platform/security/tests/signing_fixture.h"
#include "testing/private_bus.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <grp.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using security::AuthorizationMethod;
using security::PeerIdentity;
using signing_test::run;

constexpr uid_t kNobody = 65534;

bool inAdministratorGroup(const std::string& idOutput)
{
    std::istringstream in(idOutput);
    std::string group;
    while (in >> group) {
        for (const char* admin : security::kAdministratorGroups)
            if (group == admin)
                return true;
    }
    return false;
}

// A child process running as uid/gid 65534 until the object goes.
class UnprivilegedChild {
public:
    UnprivilegedChild()
    {
        int ready[2], hold[2];
        if (::pipe(ready) != 0 || ::pipe(hold) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)
                ::_exit(1);
            char c = 1;
            if (::write(ready[1], &c, 1) != 1)
                ::_exit(1);
            // Wait for the parent to close its end.
            while (::read(hold[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char c;
        running_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
        ::close(ready[0]);
    }
    ~UnprivilegedChild()
    {
        if (hold_ >= 0)
            ::close(hold_);
        if (pid_ > 0) {
            int status;
            ::waitpid(pid_, &status, 0);
        }
    }
    bool running() const { return running_; }
    PeerIdentity peer() const
    {
        return PeerIdentity{pid_, ipc::processStartTime(pid_).value_or(0), kNobody, kNobody};
    }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
    bool running_ = false;
};

TEST(AuthorizationSystem, RootAndAnUnprivilegedPeerOnThisMachine)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a process as uid 65534";
    auto id = run({"id", "-Gn", std::to_string(kNobody)});
    if (id.status != 0)
        GTEST_SKIP() << "no account with uid 65534";
    if (inAdministratorGroup(id.output))
        GTEST_SKIP() << "uid 65534 is in an administrator group here: " << id.output;

    PeerIdentity self{::getpid(), ipc::processStartTime(::getpid()).value_or(0), 0, 0};
    auto root = security::Authorization().check(self);
    EXPECT_TRUE(root.authorized);
    EXPECT_EQ(root.method, AuthorizationMethod::root);

    UnprivilegedChild child;
    ASSERT_TRUE(child.running());
    auto decision = security::Authorization().check(child.peer());
    EXPECT_FALSE(decision.authorized) << decision.reason;
    EXPECT_FALSE(security::isAdministrator(child.peer()));
    // Without polkit reachable the groups decided; with it, polkit did.
    EXPECT_TRUE(decision.method == AuthorizationMethod::none || decision.method == AuthorizationMethod::polkit)
        << decision.reason;
}

// A polkit daemon of its own on a private system bus, so that nothing of
// the machine's own bus is touched.
class PrivatePolkit {
public:
    // polkitd drops to its own user, which must reach the bus socket.
    PrivatePolkit() : bus_(velmora_test::PrivateBus::Type::system, velmora_test::ScratchOptions{0755})
    {
        ready_ = bus_.startService({"/usr/lib/polkit-1/polkitd", "--no-debug"}, "org.freedesktop.PolicyKit1");
    }
    bool ready() const { return ready_; }
    std::string why() const { return bus_.why(); }

    // The real pkcheck, pointed at this bus.
    security::ProgramRunner runner() const
    {
        std::string address = bus_.address();
        return [address](const std::vector<std::string>& argv) {
            std::vector<std::string> withBus = {"/usr/bin/env", "DBUS_SYSTEM_BUS_ADDRESS=" + address};
            withBus.insert(withBus.end(), argv.begin(), argv.end());
            return security::runProgram(withBus);
        };
    }

private:
    velmora_test::PrivateBus bus_;
    bool ready_ = false;
};

// The id of an installed polkit action whose default lets anyone in.
std::string actionAllowingAnyone()
{
    auto r = run({"sh", "-c",
                  "for f in /usr/share/polkit-1/actions/*.policy; do "
                  "xmllint --xpath \"string((//action[defaults/allow_any='yes'])[1]/@id)\" \"$f\" 2>/dev/null "
                  "&& echo; done"});
    std::istringstream in(r.output);
    std::string id;
    while (std::getline(in, id))
        if (!id.empty())
            return id;
    return {};
}

TEST(AuthorizationSystem, PolkitDecides)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a polkit daemon and a process as uid 65534";
    for (const char* program : {"dbus-daemon", "dbus-send", "xmllint", "/usr/lib/polkit-1/polkitd", "/usr/bin/pkcheck"})
        if (!signing_test::haveProgram(program))
            GTEST_SKIP() << program << " is not installed";
    auto id = run({"id", "-Gn", std::to_string(kNobody)});
    if (id.status != 0 || inAdministratorGroup(id.output))
        GTEST_SKIP() << "no unprivileged account with uid 65534";

    PrivatePolkit polkit;
    if (!polkit.ready())
        GTEST_SKIP() << "the polkit daemon did not start on a private bus: " << polkit.why();
    UnprivilegedChild child;
    ASSERT_TRUE(child.running());

    auto check = [&](const std::string& action) {
        security::Authorization::Options options;
        options.actionID = action;
        options.runner = polkit.runner();
        return security::Authorization(options).check(child.peer());
    };

    // An action for administrators: no authentication agent runs, so polkit
    // cannot ask, and the answer is no (pkcheck exit 2).
    auto admin = check("org.freedesktop.policykit.exec");
    EXPECT_FALSE(admin.authorized) << admin.reason;
    EXPECT_EQ(admin.method, AuthorizationMethod::polkit) << admin.reason;
    EXPECT_NE(admin.reason.find("exit 2"), std::string::npos) << admin.reason;

    // An action anyone may take: polkit says yes.
    std::string open = actionAllowingAnyone();
    if (!open.empty()) {
        auto yes = check(open);
        EXPECT_TRUE(yes.authorized) << open << ": " << yes.reason;
        EXPECT_EQ(yes.method, AuthorizationMethod::polkit);
    }

    // An action polkit does not know (our policy file not installed): polkit
    // cannot decide, and the account groups do.
    auto unknown = check("com.kestrunelabs.velmora.test-not-installed");
    EXPECT_FALSE(unknown.authorized) << unknown.reason;
    EXPECT_EQ(unknown.method, AuthorizationMethod::none) << unknown.reason;
    EXPECT_NE(unknown.reason.find("not registered"), std::string::npos) << unknown.reason;
}

} // namespace
