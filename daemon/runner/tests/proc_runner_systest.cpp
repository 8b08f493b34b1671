// A child started for a user: real ids and groups the user's, effective and
// saved ids root's, and the daemon's own ids untouched. Needs root.
#include "daemon/runner/proc_runner.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>

#include "testing/files.h"

namespace {

// The "Uid:", "Gid:" and "Groups:" lines of a /proc status text.
std::string idLines(const std::string& status)
{
    std::string out;
    std::size_t at = 0;
    while (at < status.size()) {
        const auto end = status.find('\n', at);
        std::string line = status.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? status.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("Uid:", 0) == 0 || line.rfind("Gid:", 0) == 0 || line.rfind("Groups:", 0) == 0) out += line + "\n";
    }
    return out;
}

} // namespace

TEST(ChildForAUser, HasTheUsersRealIdsAndGroupsAndRootsEffectiveOnes)
{
    if (::geteuid() != 0) GTEST_SKIP() << "changing a child's ids needs root";
    const std::string before = idLines(velmora_test::readFile("/proc/self/status"));
    struct Case {
        uid_t uid;
        gid_t gid;
        std::string expected;
    } cases[] = {
        // nobody's account lists no group beyond its own
        {65534, 65534, "Uid:\t65534\t0\t0\t0\nGid:\t65534\t0\t0\t0\nGroups:\t65534 \n"},
        // a user without an account gets its group alone
        {54321, 54320, "Uid:\t54321\t0\t0\t0\nGid:\t54320\t0\t0\t0\nGroups:\t54320 \n"},
    };
    for (const auto& c : cases) {
        Cmd* cmd = proc_runner_new("/bin/cat", 0);
        proc_runner_args_reset(cmd);
        proc_runner_args_add(cmd, "/proc/self/status");
        proc_runner_args_finish(cmd);
        proc_runner_set_user(cmd, c.uid, c.gid);
        ASSERT_EQ(proc_runner_run(cmd, nullptr), 0);
        std::string output(static_cast<const char*>(cmd->output.data), static_cast<std::size_t>(cmd->output.count));
        EXPECT_EQ(idLines(output), c.expected) << c.uid;
        proc_runner_free(&cmd);
    }
    EXPECT_EQ(idLines(velmora_test::readFile("/proc/self/status")), before) << "the runner's own ids changed";
}
