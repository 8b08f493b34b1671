// The fixture of the system tests "a hostile local user": the test build of
// velmorad runs as root (or as a service with its unit's settings, see
// velmorad_fixture.h), the hostile clients are the probe client run as
// uid 65534 (no administrator, no group of root's) or as another account
// outside the administrator groups, and the test's own connections are
// root's. What the daemon costs is read from /proc: resident memory,
// descriptors, threads. Every wait is bounded; the bounds are generous
// limits for a loaded machine, not speed measurements.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/server/tests/support/velmorad_fixture.h"
#include "platform/foundation/plist.h"
#include "tasks/daemon_connection.h"
#include "testing/files.h"
#include "testing/run_as_user.h"
#include "tlg_file.h"

namespace velmorad_test {

// A field of /proc/<pid>/status ("VmRSS", "VmSize" in kB, "Threads"): its
// first number.
inline std::optional<std::int64_t> statusField(pid_t pid, const std::string& field)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    return std::nullopt;
}

inline std::int64_t residentKiB(pid_t pid) { return statusField(pid, "VmRSS").value_or(-1); }

inline std::size_t descriptorCount(pid_t pid)
{
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// Whether the process pid is gone (or a zombie nobody reaped yet), waiting
// at most limit.
inline bool processEnds(pid_t pid, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string text;
        std::getline(stat, text);
        const auto close = text.rfind(')');
        if (!stat || text.empty() || (close != std::string::npos && text.substr(close + 2, 1) == "Z")) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// An account of the machine's other than root's and uid 65534's that is in
// none of the groups the daemon takes for administrators (sudo, admin,
// wheel) nor in root's group, as the account database says: its uid and
// primary group.
struct Account {
    uid_t uid;
    gid_t gid;
};
inline std::optional<Account> accountOutsideTheAdministratorGroups()
{
    std::optional<Account> found;
    ::setpwent();
    while (const passwd* entry = ::getpwent()) {
        if (entry->pw_uid == 0 || entry->pw_uid == velmora_test::kNobody) continue;
        std::vector<gid_t> groups(256);
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(entry->pw_name, entry->pw_gid, groups.data(), &count) < 0) continue;
        bool administrator = false;
        for (int i = 0; i < count; ++i)
            if (const group* g = ::getgrgid(groups[static_cast<std::size_t>(i)]))
                for (const char* name : {"sudo", "admin", "wheel", "root"})
                    if (std::string(g->gr_name) == name) administrator = true;
        if (!administrator) {
            found = Account{entry->pw_uid, entry->pw_gid};
            break;
        }
    }
    ::endpwent();
    return found;
}

class AHostileLocalUser : public VelmoradTest {
protected:
    void TearDown() override
    {
        limitDaemonTasks(std::nullopt);
        VelmoradTest::TearDown();
        if (!taskGroup_.empty()) ::rmdir(taskGroup_.c_str());
        for (pid_t pid : strays_)
            if (pid > 0) ::kill(pid, SIGKILL);
        for (pid_t pid : children_) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    // Whether uid 65534 can run the probe client (the reason is in
    // forUser_.why() when not).
    bool clientForNobody()
    {
        client_ = userClient();
        return !client_.empty();
    }

    // The probe client as uid 65534 with every id that user's, until it
    // ends; what it printed.
    velmora_test::RunAsResult asNobody(std::vector<std::string> arguments)
    {
        return asUser(velmora_test::kNobody, velmora_test::kNobody, std::move(arguments));
    }
    velmora_test::RunAsResult asUser(uid_t uid, gid_t gid, std::vector<std::string> arguments)
    {
        arguments.insert(arguments.begin(), {client_, socket_});
        return velmora_test::runAsUser(uid, gid, velmora_test::Drop::allIds, arguments);
    }

    // The probe client as uid 65534 with every id that user's, its output
    // on a pipe, left running; pid -1 (and a skip reason in why) when the
    // user cannot run it.
    Client hostileClient(const std::vector<std::string>& args, std::string& why)
    {
        const std::string client = userClient();
        if (client.empty()) {
            why = forUser_.why();
            return {};
        }
        if (::access("/usr/bin/setpriv", X_OK) != 0) {
            why = "no setpriv to run the client as uid 65534";
            return {};
        }
        std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         client, socket_};
        argv.insert(argv.end(), args.begin(), args.end());
        return spawnClient(argv);
    }

    // A connection of root's own whose calls give up after limit.
    std::shared_ptr<VLDaemonConnection> rootConnection(std::chrono::milliseconds limit)
    {
        ns::Error error;
        auto connection = VLDaemonConnection::connect(socket_, &error);
        EXPECT_TRUE(connection) << error.description();
        if (connection) connection->setReplyTimeout(limit);
        return connection;
    }

    // A property-list file of the value, readable by every user; its path.
    std::string plistFile(const std::string& name, const ns::Value& value)
    {
        const std::string path = dir_.file(name);
        EXPECT_TRUE(ns::writePropertyListToFile(value, path, ns::PropertyListFormat::XML)) << path;
        ::chmod(path.c_str(), 0644);
        return path;
    }

    // A sparse file of size bytes owned by owner.
    static void sparseFile(const std::string& path, off_t size, uid_t owner)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << path;
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ASSERT_EQ(::fchown(fd, owner, owner), 0);
        ::close(fd);
    }

    // A copy of sleep named name, run by uid with file as its standard
    // input, until the end of the test; its path. Waits until the program
    // runs in the child.
    std::string holder(const std::string& name, uid_t uid, const std::string& file)
    {
        const std::string program = uid == 0 ? dir_.file(name) : forUser_.program("/bin/sleep", name);
        if (uid == 0) velmora_test::writeFile(program, velmora_test::readFile("/bin/sleep"), 0755);
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(file.c_str(), O_RDONLY);
            if (fd >= 0) ::dup2(fd, 0);
            if (uid != 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
                             ::setresuid(uid, uid, uid) != 0))
                ::_exit(126);
            ::execl(program.c_str(), program.c_str(), "60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        children_.push_back(pid);
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < end) {
            char buffer[4096];
            const ssize_t n = ::readlink(exe.c_str(), buffer, sizeof buffer);
            if (n > 0 && std::string(buffer, static_cast<std::size_t>(n)) == program) break;
            std::this_thread::sleep_for(10ms);
        }
        return program;
    }

    // The number in a file a tool wrote, waiting at most limit; -1 without.
    // The process it names is killed at the end of the test.
    pid_t pidFromFile(const std::string& path, std::chrono::milliseconds limit = 10000ms)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const std::string text = velmora_test::trimmed(velmora_test::readFile(path));
            if (!text.empty()) {
                const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
                if (pid > 0) {
                    strays_.push_back(pid);
                    return pid;
                }
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

    // Records of subsystem 0 in the daemon's main trace logs with format.
    std::vector<tlg_test::record> traceRecords(const std::string& format)
    {
        std::vector<tlg_test::record> found;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("logs"))) {
            const std::string name = entry.path().filename().string();
            if (!entry.is_regular_file() || name.rfind("vls_", 0) != 0 || entry.path().extension() != ".tlg")
                continue;
            for (const auto& r : tlg_test::parse_file(entry.path()).records)
                if (r.format == format) found.push_back(r);
        }
        return found;
    }

    // Holds the daemon to `more` tasks (threads and processes) above those
    // it has now, as its unit's TasksMax does: in a pids cgroup of the
    // test's own, or for a daemon run as a service through that setting;
    // nullopt lifts the limit. Empty, or why the machine will not.
    std::string limitDaemonTasks(std::optional<int> more)
    {
        if (!unit_.empty()) {
            std::string value = "infinity";
            if (more) {
                const long now = std::atol(
                    velmora_test::command_output("systemctl show --property=TasksCurrent --value " + unit_).c_str());
                if (now <= 0) return "systemd counts no tasks of " + unit_;
                value = std::to_string(now + *more);
            }
            const auto set = velmora_test::command_output("systemctl set-property --runtime " + unit_ +
                                                          " TasksMax=" + value + " 2>&1 && echo set");
            return set.find("set") != std::string::npos ? std::string() : "systemctl set-property: " + set;
        }
        if (!more) {
            if (!taskGroup_.empty()) std::ofstream(taskGroup_ + "/pids.max") << "max" << std::flush;
            return {};
        }
        if (taskGroup_.empty()) {
            // The pids hierarchy of cgroup v1, else cgroup v2 where the pids
            // controller is handed to child groups of its root.
            std::string base = "/sys/fs/cgroup/pids";
            if (::access((base + "/cgroup.procs").c_str(), W_OK) != 0) {
                base = "/sys/fs/cgroup";
                if (velmora_test::readFile(base + "/cgroup.subtree_control").find("pids") == std::string::npos)
                    return "no pids controller that this test may use";
            }
            const std::string group = base + "/velmorad-test-" + std::to_string(::getpid());
            if (::mkdir(group.c_str(), 0755) != 0 && errno != EEXIST)
                return "cannot make a pids group: " + std::string(std::strerror(errno));
            taskGroup_ = group;
            std::ofstream procs(group + "/cgroup.procs");
            procs << daemon_ << std::flush;
            if (!procs) return "cannot move the daemon into " + group;
        }
        const long now = std::atol(velmora_test::readFile(taskGroup_ + "/pids.current").c_str());
        if (now <= 0) return "no task count in " + taskGroup_;
        std::ofstream max(taskGroup_ + "/pids.max");
        max << now + *more << std::flush;
        return max ? std::string() : "cannot set " + taskGroup_ + "/pids.max";
    }

    std::string client_;
    std::vector<pid_t> children_;
    std::vector<pid_t> strays_;
    // The pids cgroup the daemon was moved into (limitDaemonTasks).
    std::string taskGroup_;
};

} // namespace velmorad_test
