// The installed helper program ignores the socket folder that the tests'
// programs take from the environment: it binds only where the build says.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "helper/tests/helper_test_support.h"
#include "platform/ipc/socket_paths.h"
#include "testing/mount_namespace.h"

namespace {

using namespace vurid_test;

TEST(ProductionProgram, IgnoresASocketFolderNamedInTheEnvironment)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "binding the helper's system socket needs root";
    }
    if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "this machine refuses a private mount namespace";
    }
    Scratch scratch;
    const std::string named = scratch / "named-folder";

    // The program runs in a mount namespace of its own with an empty /run,
    // so the socket it binds there never reaches the machine's /run. With no
    // job installed it ends by itself after its idle time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setenv(ipc::kSocketFolderOverrideVariable, named.c_str(), 1);
        std::string why;
        if (!velmora_test::enter_private_mount_namespace(why) ||
            ::mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0)
            ::_exit(126);
        ::execl(VURID_PROGRAM, VURID_PROGRAM, static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The listener makes a missing socket folder: had the program taken the
    // folder from the environment, it would be there now.
    EXPECT_FALSE(std::filesystem::exists(named)) << named;
}

} // namespace
