// The fixture of the tests that run velmorad_testing as a separate process
// over its real socket and drive it through the helper proxy as the
// application would: a scratch folder with the daemon's socket, tool, log
// and home folders, a scripted tool, the daemon started (as root) and
// killed at the end, and a recorder of a delegate's reports.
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
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/run_loop.h"
#include "tasks/daemon_connection.h"
#include "tasks/helper_proxy.h"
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

class VelmoradTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "velmorad runs only as root";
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
        if (daemon_ > 0) {
            // A failed test says whether the daemon had ended by itself (a
            // crash reads differently from a dropped connection).
            int status = 0;
            if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
                if (HasFailure()) {
                    if (WIFSIGNALED(status))
                        std::fprintf(stderr, "velmorad had ended by signal %d\n", WTERMSIG(status));
                    else
                        std::fprintf(stderr, "velmorad had ended with status %d\n", WEXITSTATUS(status));
                }
            } else {
                ::kill(daemon_, SIGKILL);
                ::waitpid(daemon_, nullptr, 0);
            }
        }
        for (const auto& m : mounts_) ::umount2(m.c_str(), MNT_DETACH);
    }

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
        daemon_ = ::fork();
        ASSERT_GE(daemon_, 0);
        if (daemon_ == 0) {
            if (!daemonOutput_.empty()) {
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
        // The socket's file appears at bind, a moment before the daemon
        // listens: a test's first connection comes once it listens.
        ASSERT_TRUE(velmora_test::wait_until_listening_unseen(socket_)) << "velmorad does not listen";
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
            if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
                daemon_ = -1;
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
    // waiting at most limit; empty when it never came.
    std::string readUntil(const Client& client, const std::string& text, std::chrono::milliseconds limit = 10000ms)
    {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{client.out, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char c;
            if (::read(client.out, &c, 1) != 1) break;
            out += c;
            if (c == '\n' && out.find(text) != std::string::npos) return out;
        }
        return {};
    }
    void killClient(Client& client)
    {
        if (client.pid <= 0) return;
        ::kill(client.pid, SIGKILL);
        ::waitpid(client.pid, nullptr, 0);
        ::close(client.out);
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
    // The daemon program startDaemon runs (a test may run a copy of it).
    std::string daemonProgram_ = VELMORAD_TESTING_PROGRAM;
    std::string socket_;
    pid_t daemon_ = -1;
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
