/*
 * Checks how a service name becomes a socket path: which names are accepted, which folder each
 * domain gets, how the parts are joined and how long the result may be. The folder depends on
 * process-wide state, namely two environment variables and an override set by a function call. The
 * fixture therefore clears the override around each test and puts the variables back afterwards.
 * The last test changes its effective uid in a forked child, which reports through its exit
 * status.
 */
#include "platform/ipc/socket_paths.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

// Keeps an environment variable as it was around a test.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name)
    {
        // Copied at once, since a later setenv may invalidate the pointer getenv returned. old_
        // stays empty for an unset variable, so that the destructor unsets it again instead of
        // leaving an empty string.
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard()
    {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    // Null unsets the variable, so a test table can tell unset from set to an empty string.
    void set(const char* value) { value ? ::setenv(name_, value, 1) : ::unsetenv(name_); }

private:
    // Only the pointer is kept, so the name must outlive the guard, as a string literal does.
    const char* name_;
    std::optional<std::string> old_;
};

class IpcSocketPaths : public ::testing::Test {
protected:
    void SetUp() override { ipc::setSocketFolderOverride(std::nullopt); }
    void TearDown() override { ipc::setSocketFolderOverride(std::nullopt); }
    // The guards restore but do not clear: a test whose result depends on either variable has to
    // set it first.
    EnvGuard runtime_{"XDG_RUNTIME_DIR"};
    EnvGuard override_{ipc::kSocketFolderOverrideVariable};
};

TEST_F(IpcSocketPaths, ServiceNamesThatCouldLeaveTheFolderAreRefused)
{
    struct Case {
        std::string name;
        bool valid;
    };
    // Only the whole names "." and ".." are refused, not leading dots, hence "..x" is valid. The
    // explicit length 8 keeps the NUL inside the last name; without it the string would end at
    // "nul".
    const Case cases[] = {
        {"com.kestrunelabs.Velmora.vurid", true},
        {"a", true},
        {"..x", true},
        {"", false},
        {".", false},
        {"..", false},
        {"../etc/passwd", false},
        {"a/b", false},
        {"/abs", false},
        {std::string("nul\0byte", 8), false},
    };
    override_.set(nullptr);
    runtime_.set("/run/user/1000");
    for (const auto& c : cases) {
        EXPECT_EQ(ipc::isValidServiceName(c.name), c.valid) << c.name;
        ns::Error error;
        auto path = ipc::socketPathForService(c.name, ipc::Domain::User, ipc::kServiceSocketSuffix, &error);
        EXPECT_EQ(path.has_value(), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, EINVAL)) << c.name;
        }
    }
}

TEST_F(IpcSocketPaths, FoldersOfTheDomains)
{
    const std::string uidFolder = "/run/user/" + std::to_string(::getuid()) + "/velmora";
    struct Case {
        const char* runtime;
        const char* overrideEnv;
        std::optional<std::string> setter;
        ipc::Domain domain;
        std::string expected;
    };
    // The setter wins over the override variable, which wins over the domain's own folder. An
    // override is the whole folder for both domains, with no "/velmora" added, and an empty one
    // counts as unset. A runtime folder that is unset, empty or relative falls back to the one
    // built from the uid.
    const Case cases[] = {
        {"/run/user/1000", nullptr, std::nullopt, ipc::Domain::System, "/run/velmora"},
        {"/run/user/1000", nullptr, std::nullopt, ipc::Domain::User, "/run/user/1000/velmora"},
        {"/run/user/1000//", nullptr, std::nullopt, ipc::Domain::User, "/run/user/1000/velmora"},
        {nullptr, nullptr, std::nullopt, ipc::Domain::User, uidFolder},
        {"relative/dir", nullptr, std::nullopt, ipc::Domain::User, uidFolder},
        {"", nullptr, std::nullopt, ipc::Domain::User, uidFolder},
        {"/run/user/1000", "/tmp/t1", std::nullopt, ipc::Domain::System, "/tmp/t1"},
        {"/run/user/1000", "/tmp/t1/", std::nullopt, ipc::Domain::User, "/tmp/t1"},
        {"/run/user/1000", "", std::nullopt, ipc::Domain::User, "/run/user/1000/velmora"},
        {"/run/user/1000", "/tmp/env", std::string("/tmp/setter"), ipc::Domain::System, "/tmp/setter"},
        {"/run/user/1000", nullptr, std::string("/tmp/setter"), ipc::Domain::User, "/tmp/setter"},
    };
    for (const auto& c : cases) {
        runtime_.set(c.runtime);
        override_.set(c.overrideEnv);
        // Each row writes all three inputs, nullopt included, so nothing carries over from the row
        // before.
        ASSERT_TRUE(ipc::setSocketFolderOverride(c.setter)); // real and effective ids are equal here
        EXPECT_EQ(ipc::socketFolder(c.domain), c.expected)
            << (c.runtime ? c.runtime : "(unset)") << " " << (c.overrideEnv ? c.overrideEnv : "(unset)");
    }
}

TEST_F(IpcSocketPaths, PathsJoinFolderNameAndSuffix)
{
    ipc::setSocketFolderOverride("/tmp/sockets");
    EXPECT_EQ(ipc::socketPathForService("svc", ipc::Domain::User), "/tmp/sockets/svc.sock");
    EXPECT_EQ(ipc::socketPathForService("svc", ipc::Domain::System, ipc::kMachSocketSuffix),
              "/tmp/sockets/svc.mach.sock");
}

TEST_F(IpcSocketPaths, APathTooLongForASocketAddressIsRefused)
{
    ipc::setSocketFolderOverride("/tmp");
    // "/tmp/.sock" takes 10 characters, so a limit of 107 would leave 97 for the name: 97 must
    // pass and 98 must fail.
    const std::size_t room = ipc::maxSocketPathLength() - std::string("/tmp/.sock").size();
    EXPECT_TRUE(ipc::socketPathForService(std::string(room, 'n'), ipc::Domain::User).has_value());
    ns::Error error;
    EXPECT_FALSE(
        ipc::socketPathForService(std::string(room + 1, 'n'), ipc::Domain::User, ipc::kServiceSocketSuffix, &error));
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, ENAMETOOLONG));
}

TEST_F(IpcSocketPaths, TheOverrideIsIgnoredWhenEffectiveAndRealIdsDiffer)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to take another effective uid";
    // Each source names a different folder, so a wrong result shows which one was used. They are
    // set before the fork so that the child inherits them.
    override_.set("/tmp/from-env");
    runtime_.set("/tmp/callers-runtime");
    ASSERT_TRUE(ipc::setSocketFolderOverride("/tmp/from-setter"));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // A set-uid-like process: real uid root, effective uid nobody.
        if (::seteuid(65534) != 0) ::_exit(2);
        // Each failed check sets its own bit, as a gtest failure recorded in the child would not
        // reach the parent: status 20 is 4 + 16, the first and third checks. The value 2 is left
        // for a failed seteuid.
        int failures = 0;
        if (ipc::socketFolderOverride()) failures |= 4;
        if (ipc::setSocketFolderOverride("/tmp/other")) failures |= 8;
        if (ipc::socketFolder(ipc::Domain::System) != "/run/velmora") failures |= 16;
        // The runtime folder named in the environment is the caller's choice
        // too: the user domain is the real user's own.
        if (ipc::socketFolder(ipc::Domain::User) != "/run/user/" + std::to_string(::getuid()) + "/velmora")
            failures |= 32;
        ::_exit(failures);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The process with equal ids still sees it.
    EXPECT_EQ(ipc::socketFolder(ipc::Domain::System), "/tmp/from-setter");
}

} // namespace
