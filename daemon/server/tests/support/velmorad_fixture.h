// The fixture of the tests that run velmorad_testing as a separate process
// over its real socket and drive it through the helper proxy as the
// application would: a scratch folder with the daemon's socket, tool, log
// and home folders, a scripted tool, the daemon started (as root) and
// killed at the end, and a recorder of a delegate's reports.
//
// With VELMORAD_TEST_UNIT naming a service unit file (the installed
// velmorad.service), the daemon runs as a transient service of the
// machine's systemd manager (systemd-run) with that unit's [Service]
// settings, its sandboxing and limits: the same tests then show that the
// unit leaves the daemon's work intact. Where no systemd manager runs,
// those tests skip.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/socket.h>
#include <cstdio>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/run_loop.h"
#include "tasks/daemon_connection.h"
#include "tasks/helper_proxy.h"
#include "testing/command.h"
#include "testing/fake_tool.h"
#include "testing/files.h"
#include "testing/loop_device.h"
#include "testing/run_as_user.h"
#include "testing/scratch_dir.h"
#include "testing/socket_wait.h"

namespace velmorad_test {

using namespace std::chrono_literals;

class Recorder : public VLUiDelegate {
public:
    explicit Recorder(std::optional<std::string> id) : id_(std::move(id)) {}
    void progressReport(const ns::Dict& d) override { record("progress", d); }
    void endAsyncCommand(const ns::Dict& d) override { record("end", d); }
    void commandDidCancel(const ns::Dict& d) override { record("cancel", d); }
    std::optional<std::string> delegateID() const override { return id_; }

    struct Event {
        std::string kind;
        ns::Dict dict;
    };
    std::vector<Event> events;
    bool ended() const
    {
        for (const auto& e : events)
            if (e.kind != "progress") return true;
        return false;
    }

private:
    void record(const char* kind, const ns::Dict& d) { events.push_back({kind, d}); }
    std::optional<std::string> id_;
};

// Runs the main loop until done() or the time is up.
inline bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms)
{
    auto loop = ns::RunLoop::main();
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        loop->runOnce(std::chrono::milliseconds(20));
    }
    return true;
}

inline std::string selfPath()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

// The unit file the daemon's tests run it under (VELMORAD_TEST_UNIT);
// empty when they start it themselves.
inline std::string serviceUnitUnderTest()
{
    const char* unit = std::getenv("VELMORAD_TEST_UNIT");
    return unit ? std::string(unit) : std::string();
}

// The settings of a unit file's [Service] section that a transient service
// takes as properties: all but the program, its kind and restarts, and the
// log folder (the test build writes to the test's own).
inline std::vector<std::string> serviceProperties(const std::string& unitFile)
{
    std::vector<std::string> properties;
    std::ifstream in(unitFile);
    bool service = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#' || line[0] == ';') continue;
        if (line[0] == '[') {
            service = line == "[Service]";
            continue;
        }
        const auto equals = line.find('=');
        if (!service || equals == std::string::npos) continue;
        const std::string key = line.substr(0, equals);
        if (key == "ExecStart" || key == "Type" || key == "Restart" || key.rfind("LogsDirectory", 0) == 0) continue;
        properties.push_back(line);
    }
    return properties;
}

class VelmoradTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "velmorad runs only as root";
        if (!unitFile_.empty()) {
            if (::access("/run/systemd/system", F_OK) != 0)
                GTEST_SKIP() << "no systemd manager runs on this machine: the daemon's tests under the settings of "
                             << unitFile_ << " need one";
            if (serviceProperties(unitFile_).empty()) FAIL() << "no [Service] settings in " << unitFile_;
        }
        ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
        ::mkdir(dir_.file("sock").c_str(), 0755);
        ::mkdir(dir_.file("tools").c_str(), 0755);
        ::mkdir(dir_.file("logs").c_str(), 0755);
        ::mkdir(dir_.file("homes").c_str(), 0755);
        socket_ = dir_.file("sock") + "/com.kestrunelabs.Velmora.sock";
    }
    void TearDown() override
    {
        proxyConnection_.reset();
        for (auto& c : clients_) killClient(c);
        if (runner_ > 0) {
            // A failed test says whether the daemon had ended by itself (a
            // crash reads differently from a dropped connection).
            int status = 0;
            if (::waitpid(runner_, &status, WNOHANG) == runner_) {
                if (HasFailure()) {
                    if (WIFSIGNALED(status))
                        std::fprintf(stderr, "velmorad had ended by signal %d\n", WTERMSIG(status));
                    else
                        std::fprintf(stderr, "velmorad had ended with status %d\n", WEXITSTATUS(status));
                }
            } else {
                endDaemonNow();
            }
        }
        for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    }

    // Ends the daemon at once (SIGKILL), and waits for its end.
    void endDaemonNow()
    {
        if (runner_ <= 0) return;
        if (!unit_.empty())
            velmora_test::command_output("systemctl kill --signal=SIGKILL " + unit_ + " 2>&1");
        else if (daemon_ > 0)
            ::kill(daemon_, SIGKILL);
        ::waitpid(runner_, nullptr, 0);
        runner_ = daemon_ = -1;
        unit_.clear();
    }

    // Whether the daemon still runs (it has not ended, by itself or not).
    bool daemonAlive() { return runner_ > 0 && ::waitpid(runner_, nullptr, WNOHANG) == 0; }

    // A memory-backed volume (tmpfs) of `megabytes` mounted on a new folder
    // of the scratch folder, unmounted at the end; empty, with the reason in
    // why, when the machine refuses the mount.
    std::string mountMemoryVolume(const std::string& name, int megabytes, bool readOnly, std::string& why)
    {
        const std::string folder = dir_.file(name);
        ::mkdir(folder.c_str(), 0755);
        const std::string options = "size=" + std::to_string(megabytes) + "m,mode=0755";
        if (::mount("tmpfs", folder.c_str(), "tmpfs", readOnly ? MS_RDONLY : 0, options.c_str()) != 0) {
            why = std::string("no tmpfs mount: ") + std::strerror(errno);
            return {};
        }
        mounts_.push_back(folder);
        return folder;
    }

    // An ext4 image of `megabytes` in the scratch folder (named name.img),
    // attached and mounted on the scratch folder's "name" folder; null, with
    // the reason in why, when the machine cannot make or mount it.
    std::unique_ptr<velmora_test::loop_device> mountExt4Volume(const std::string& name, int megabytes,
                                                               std::string& why)
    {
        const std::string image = dir_.file(name + ".img");
        velmora_test::writeFile(image, std::string(static_cast<std::size_t>(megabytes) << 20, '\0'));
        if (std::system(("mkfs.ext4 -q -F " + image + " >/dev/null 2>&1").c_str()) != 0) {
            why = "no mkfs.ext4";
            return nullptr;
        }
        auto loop = velmora_test::loop_device::attach(image, why);
        if (!loop) return nullptr;
        const std::string folder = dir_.file(name);
        ::mkdir(folder.c_str(), 0755);
        if (!loop->mount_at(folder, "ext4", why)) return nullptr;
        return loop;
    }

    void tool(const std::string& body) { velmora_test::fake_tool(dir_, "tools/testtool", body); }

    // A folder of root's (0755) that the next startDaemon takes for the
    // running system's root (--system-root); its path, with the temporary
    // folder's links resolved, as the daemon reaches it following none.
    std::string makeSystemRoot()
    {
        EXPECT_EQ(::mkdir(dir_.file("system").c_str(), 0755), 0);
        const std::string root = std::filesystem::canonical(dir_.file("system")).string();
        extraDaemonArgs_.insert(extraDaemonArgs_.end(), {"--system-root", root});
        return root;
    }

    // A folder path made under the scratch folder, every part owned by uid.
    std::string makeFolders(const std::string& relative, uid_t uid)
    {
        std::string path = dir_.path();
        std::size_t start = 0;
        while (start < relative.size()) {
            const auto slash = relative.find('/', start);
            path += "/" + relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
            ::mkdir(path.c_str(), 0755);
            EXPECT_EQ(::lchown(path.c_str(), uid, uid), 0) << path;
            if (slash == std::string::npos) break;
            start = slash + 1;
        }
        return path;
    }

    // The next startDaemon runs the test build under the name velmorad
    // (a copy in the test's folder): the tools that serve only velmorad
    // look at their parent's executable name.
    void runDaemonAsVelmorad()
    {
        ::mkdir(dir_.file("bin").c_str(), 0755);
        daemonProgram_ = dir_.file("bin/velmorad");
        velmora_test::writeFile(daemonProgram_, velmora_test::readFile(VELMORAD_TESTING_PROGRAM), 0755);
    }

    // queueLimit: the bytes a connection's send queue holds; a reply larger
    // than that closes the connection. The default is the daemon's own: a
    // smaller one drops a test's client that a loaded machine keeps from
    // reading for a moment, as a fast stream of progress reports fills it.
    void startDaemon(int idleMs = 20000, std::size_t queueLimit = 4u << 20)
    {
        std::vector<std::string> args = {daemonProgram_, "--peer", selfPath(), "--peer",
                                               VELMORAD_PROBE_CLIENT, "--peer", forUser_.file(kProbeClientName),
                                               "--idle-ms", std::to_string(idleMs),
                                               "--queue-limit", std::to_string(queueLimit), "--tools", dir_.file("tools"),
                                               "--logs", dir_.file("logs"), "--homes", dir_.file("homes")};
        args.insert(args.end(), extraDaemonArgs_.begin(), extraDaemonArgs_.end());
        const std::string socketDir = dir_.file("sock");
        // A daemon killed before this one left its socket's file, which no
        // one listens on: waiting for the file below must see the new
        // daemon's. A file a live daemon listens on stays.
        if (!socket_.empty() && socket_.size() < sizeof(sockaddr_un::sun_path)) {
            const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::memcpy(address.sun_path, socket_.c_str(), socket_.size());
            if (probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                errno == ECONNREFUSED)
                ::unlink(socket_.c_str());
            if (probe >= 0) ::close(probe);
        }
        if (!unitFile_.empty()) {
            // A transient service: systemd-run waits for its end and exits
            // with its status, as the daemon itself would.
            static int started = 0;
            unit_ = "velmorad-test-" + std::to_string(::getpid()) + "-" + std::to_string(++started) + ".service";
            std::vector<std::string> run = {"/usr/bin/systemd-run", "--quiet", "--wait", "--collect",
                                            "--service-type=exec", "--unit=" + unit_,
                                            "--setenv=VELMORA_IPC_SOCKET_DIR=" + socketDir};
            for (const auto& property : serviceProperties(unitFile_)) run.push_back("--property=" + property);
            if (!daemonOutput_.empty()) {
                run.push_back("--property=StandardOutput=append:" + daemonOutput_);
                run.push_back("--property=StandardError=append:" + daemonOutput_);
            }
            run.push_back("--");
            args.insert(args.begin(), run.begin(), run.end());
        }
        runner_ = ::fork();
        ASSERT_GE(runner_, 0);
        if (runner_ == 0) {
            if (!daemonOutput_.empty() && unit_.empty()) {
                const int out = ::open(daemonOutput_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
                if (out < 0) ::_exit(126);
                ::dup2(out, STDOUT_FILENO);
                ::dup2(out, STDERR_FILENO);
            }
            ::setenv("VELMORA_IPC_SOCKET_DIR", socketDir.c_str(), 1);
            std::vector<char*> argv;
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        daemon_ = runner_;
        // The socket's file appears at bind, a moment before the daemon
        // listens: a test's first connection comes once it listens.
        ASSERT_TRUE(velmora_test::wait_until_listening_unseen(socket_)) << "velmorad does not listen";
        if (!unit_.empty()) {
            daemon_ = static_cast<pid_t>(std::atol(
                velmora_test::command_output("systemctl show --property=MainPID --value " + unit_).c_str()));
            if (daemon_ <= 0) {
                // Ended already (one that found another daemon serving): the
                // runner, left to reap, has its status.
                siginfo_t ended{};
                ASSERT_TRUE(::waitid(P_PID, static_cast<id_t>(runner_), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                            ended.si_pid == runner_)
                    << "no main process of " << unit_;
            }
        }
    }

    // The probe client that a client of kClientUser runs (every id that
    // user's): a copy in a folder the user can enter, which the daemon
    // allows as it allows the build's own; empty when the user cannot run
    // it, with the reason in forUser_.why().
    std::string userClient()
    {
        const std::string client = forUser_.file(kProbeClientName);
        struct stat st {};
        if (::stat(client.c_str(), &st) != 0) forUser_.program(VELMORAD_PROBE_CLIENT, kProbeClientName);
        return forUser_.why().empty() ? client : std::string();
    }

    // A connection of the test's own (root's) to the daemon; null, with a
    // failure, when none could be made.
    std::shared_ptr<VLDaemonConnection> connectClient()
    {
        ns::Error error;
        std::shared_ptr<VLDaemonConnection> connection;
        // The socket's file appears at bind, a moment before the daemon
        // listens: a refusal is tried again for a while.
        const auto end = std::chrono::steady_clock::now() + 5s;
        do {
            error = ns::Error();
            connection = VLDaemonConnection::connect(socket_, &error);
            // ENOENT: the daemon is replacing a file a killed one left.
            if (connection || (error.code() != ECONNREFUSED && error.code() != ENOENT)) break;
            std::this_thread::sleep_for(20ms);
        } while (std::chrono::steady_clock::now() < end);
        EXPECT_TRUE(connection) << error.description();
        return connection;
    }

    std::shared_ptr<VLHelperProxy> connectProxy()
    {
        proxyConnection_ = connectClient();
        if (!proxyConnection_) return nullptr;
        // The application shell registers its application object itself.
        EXPECT_TRUE(proxyConnection_->call("setUIProxy:bundlePath:", {ns::Value(true), ns::Value("")}).ok);
        return VLHelperProxy::initWithPath(VELMORAD_TESTING_PROGRAM, app_, proxyConnection_);
    }

    // Starts a command through the proxy for a task of its own and waits for
    // its end; the task's reports.
    std::shared_ptr<Recorder> runTask(const std::shared_ptr<VLHelperProxy>& proxy, const char* selector,
                                      const ns::Dict& request, std::chrono::milliseconds limit = 30000ms)
    {
        auto task = std::make_shared<Recorder>("task");
        const std::int32_t serial = proxy->startCommand(selector, request, task);
        EXPECT_GT(serial, 0) << selector;
        if (serial > 0) {
            EXPECT_TRUE(runUntil([&] { return task->ended(); }, limit)) << selector;
        }
        return task;
    }

    // The daemon's exit status, waiting at most limit; nullopt when it runs on.
    std::optional<int> daemonExit(std::chrono::milliseconds limit)
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        int status = 0;
        while (std::chrono::steady_clock::now() < end) {
            if (::waitpid(runner_, &status, WNOHANG) == runner_) {
                runner_ = daemon_ = -1;
                unit_.clear();
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
    }

    // A client program started with its standard output on a pipe; it is
    // killed and reaped at the end of the test.
    struct Client {
        pid_t pid = -1;
        int out = -1;
    };
    Client spawnClient(const std::vector<std::string>& argv)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe2: " << std::strerror(errno);
            return {};
        }
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], STDOUT_FILENO);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        Client client{pid, fds[0]};
        clients_.push_back(client);
        return client;
    }
    // The client's output up to and with the first line that holds text,
    // waiting at most limit; empty when it never came. What was read past
    // that line, or before a limit ran out, waits for the next call.
    std::string readUntil(const Client& client, const std::string& text, std::chrono::milliseconds limit = 10000ms)
    {
        std::string& pending = unread_[client.out];
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (std::size_t from = 0, eol; (eol = pending.find('\n', from)) != std::string::npos; from = eol + 1) {
                if (pending.substr(from, eol - from).find(text) != std::string::npos) {
                    std::string out = pending.substr(0, eol + 1);
                    pending.erase(0, eol + 1);
                    return out;
                }
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{client.out, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 50))) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(client.out, buffer, sizeof buffer);
            if (n <= 0) return {};
            pending.append(buffer, static_cast<std::size_t>(n));
        }
    }
    void killClient(Client& client)
    {
        if (client.pid <= 0) return;
        ::kill(client.pid, SIGKILL);
        ::waitpid(client.pid, nullptr, 0);
        ::close(client.out);
        unread_.erase(client.out);
        for (auto& c : clients_)
            if (c.pid == client.pid) c.pid = -1;
        client.pid = -1;
    }

    // The user that userClient() runs for: no administrator, no group of root's.
    static constexpr uid_t kClientUser = 65534;
    static constexpr const char* kProbeClientName = "velmorad_probe_client";

    velmora_test::ScratchDir dir_{"velmorad"};
    // Where the programs that run as kClientUser are copied.
    velmora_test::FolderForUser forUser_{"velmorad-user", kClientUser, kClientUser};
    // More arguments for the daemon startDaemon runs.
    std::vector<std::string> extraDaemonArgs_;
    // Where the daemon's standard output and error go (appended); empty:
    // the test's own.
    std::string daemonOutput_;
    std::vector<Client> clients_;
    // Output of the clients read but not yet returned, by descriptor.
    std::map<int, std::string> unread_;
    // The daemon program startDaemon runs (a test may run a copy of it).
    std::string daemonProgram_ = VELMORAD_TESTING_PROGRAM;
    std::string socket_;
    // The daemon's process, and the child of the test's that runs it: the
    // daemon itself, or systemd-run waiting for the daemon's service.
    pid_t daemon_ = -1;
    pid_t runner_ = -1;
    // The unit file the daemon runs under, and its service while it runs.
    std::string unitFile_ = serviceUnitUnderTest();
    std::string unit_;
    std::shared_ptr<Recorder> app_ = std::make_shared<Recorder>(std::nullopt);
    std::shared_ptr<VLDaemonConnection> proxyConnection_;
    std::vector<std::string> mounts_;
};

// size bytes of a pseudo-random sequence that a seed picks (xorshift).
inline std::string randomBytes(std::size_t size, unsigned seed) { return velmora_test::pseudoRandomBytes(size, seed); }

inline ns::Dict toolRequest()
{
    return ns::Dict{{"args", ns::Array{}}};
}

} // namespace velmorad_test
