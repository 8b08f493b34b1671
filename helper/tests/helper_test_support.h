// Test support for the privileged helper: scratch folders, a signed bundle
// with an install plan, the helper started on a socket made by the test
// (socket activation, as the service manager does it), and a client.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "appframework/install_plan.h"
#include "appframework/ipc_connection.h"
#include "appframework/ipc_message.h"
#include "platform/foundation/plist.h"
#include "platform/ipc/socket_paths.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

extern char** environ;

namespace vurid_test {

inline constexpr char kService[] = "com.kestrunelabs.Velmora.vurid";

// Other users (a dropped-privilege client, the console user) reach in.
class Scratch : public velmora_test::ScratchDir {
public:
    Scratch() : velmora_test::ScratchDir("vurid-test", {.mode = 0755}) {}
};

using velmora_test::readFile;
using velmora_test::writeFile;

inline bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Runs argv (no shell); standard output and error go to *out.
inline int runCommand(const std::vector<std::string>& argv, std::string* out = nullptr)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (out) *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string line; std::getline(s, line);) out.push_back(line);
    return out;
}

// `find <root> -printf '%P %m %u %g %y'`, sorted: path, mode, owner, group,
// type of everything below root.
inline std::vector<std::string> listTree(const std::string& root)
{
    std::string out;
    EXPECT_EQ(runCommand({"find", root, "-mindepth", "1", "-printf", "%P %m %u %g %y\n"}, &out), 0) << out;
    auto result = lines(out);
    std::sort(result.begin(), result.end());
    return result;
}

inline std::string selfExecutable()
{
    return std::filesystem::canonical("/proc/self/exe").string();
}

// A bundle the build's signing key signed, with an install plan:
//   (folders)             -> /usr/local/bin, /opt/kestrune/Velmora
//   payload/vltool        -> /usr/local/bin/vltool           root:root 4755 (signature checked)
//   payload/data/...      -> /opt/kestrune/Velmora/data       root:root 755
//   (folder)              -> /var/log/velmora
// and the same three paths to uninstall.
struct FixtureBundle {
    std::string path;
    std::string tool;  // the plan's source of vltool
    std::string data;  // the plan's source folder
};

inline FixtureBundle makeSignedBundle(const std::string& parent)
{
    FixtureBundle bundle;
    bundle.path = parent + "/Velmora.app";
    const std::string contents = bundle.path + "/Contents";
    writeFile(contents + "/Info.plist",
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
              "<key>CFBundleIdentifier</key><string>com.kestrunelabs.Velmora</string>"
              "<key>CFBundleName</key><string>Velmora</string>"
              "<key>CFBundleExecutable</key><string>Velmora</string></dict></plist>\n");
    writeFile(contents + "/MacOS/Velmora", "#!/bin/sh\nexit 0\n", 0755);
    bundle.tool = contents + "/Resources/payload/vltool";
    writeFile(bundle.tool, "#!/bin/sh\necho vltool\n", 0755);
    bundle.data = contents + "/Resources/payload/data";
    writeFile(bundle.data + "/a.txt", "alpha\n");
    writeFile(bundle.data + "/sub/b.bin", std::string("\0\1\2binary", 9), 0600);

    ns::Dict entryTool{{"CSV", true},
                       {"From", "Contents/Resources/payload/vltool"},
                       {"To", "/usr/local/bin/vltool"},
                       {"User", "root"},
                       {"Group", "root"},
                       {"Mask", "4755"}};
    ns::Dict entryData{{"CSV", false},
                       {"From", "Contents/Resources/payload/data"},
                       {"To", "/opt/kestrune/Velmora/data"},
                       {"User", "root"},
                       {"Group", "root"},
                       {"Mask", "755"}};
    auto folderEntry = [](const char* to) {
        return ns::Dict{{"CSV", false}, {"From", ""}, {"To", to}, {"User", ""}, {"Group", ""}, {"Mask", "755"}};
    };
    ns::Dict plan{
        {"Install", ns::Dict{{"Resources", ns::Array{folderEntry("/usr/local/bin"), folderEntry("/opt/kestrune/Velmora"),
                                                     entryTool, entryData, folderEntry("/var/log/velmora")}}}},
        {"Uninstall", ns::Dict{{"Resources", ns::Array{ns::Dict{{"Path", "/usr/local/bin/vltool"}},
                                                       ns::Dict{{"Path", "/opt/kestrune/Velmora"}},
                                                       ns::Dict{{"Path", "/var/log/velmora"}}}}}},
    };
    const auto data = ns::dataFromPropertyList(plan, ns::PropertyListFormat::XML);
    EXPECT_TRUE(data.has_value());
    writeFile(contents + "/Resources/BOM.plist", std::string(data->view()));

    std::string out;
    EXPECT_EQ(runCommand({VELMORA_CODESIGN_TOOL, "sign", "--key", VELMORA_SIGNING_KEY_PATH, bundle.path}, &out), 0)
        << out;
    return bundle;
}

// The helper, started on a listening socket made here and handed over as
// the service manager hands over an activated socket (descriptor 3,
// LISTEN_PID, LISTEN_FDS, LISTEN_FDNAMES): it can be reached at once, with
// nothing to wait for. Its output goes to a log file. Ended with SIGTERM
// when still running at the end.
class HelperProcess {
public:
    HelperProcess(const std::string& program, const std::string& socketFolder, std::vector<std::string> options,
                  const std::string& logPath)
    {
        std::filesystem::create_directories(socketFolder);
        const std::string socketPath = socketFolder + "/" + kService + ".sock";
        ::unlink(socketPath.c_str());
        const int listening = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        if (listening < 0 || ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listening, 64) != 0) {
            ADD_FAILURE() << "cannot listen on " << socketPath << ": " << std::strerror(errno);
            if (listening >= 0) ::close(listening);
            return;
        }
        ::chmod(socketPath.c_str(), 0666);

        std::vector<std::string> argv{program};
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        // Everything the child needs is made before fork: after it, only
        // calls that are safe in a copy of a threaded process.
        char pidVariable[32] = "LISTEN_PID=";
        std::string fdNames = std::string("LISTEN_FDNAMES=") + kService + ".socket";
        std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LANG=C.UTF-8", "LISTEN_FDS=1", fdNames};
        std::vector<char*> envp{pidVariable};
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

        pid_ = ::fork();
        if (pid_ == 0) {
            // LISTEN_PID is the child's own pid, written without allocating.
            char digits[16];
            int n = 0;
            for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
            char* out = pidVariable + std::strlen(pidVariable);
            while (n > 0) *out++ = digits[--n];
            *out = '\0';
            // dup2 onto itself would keep close-on-exec: clear it instead.
            const bool placed = listening == 3 ? ::fcntl(3, F_SETFD, 0) == 0 : ::dup2(listening, 3) == 3;
            if (!placed || ::dup2(log, 1) < 0 || ::dup2(log, 2) < 0) ::_exit(120);
            ::syscall(SYS_close_range, 4u, ~0u, 0u);
            ::execve(args[0], args.data(), envp.data());
            ::_exit(121);
        }
        ::close(listening);
        if (log >= 0) ::close(log);
        if (pid_ < 0) ADD_FAILURE() << "fork failed";
    }

    ~HelperProcess()
    {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGTERM);
            wait();
        }
    }
    HelperProcess(const HelperProcess&) = delete;
    HelperProcess& operator=(const HelperProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Blocks until the helper has ended; its exit status, or 128 + signal.
    int wait()
    {
        if (exited_) return status_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exited_ = true;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
    }

    bool running()
    {
        if (exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return false;
        }
        return true;
    }

private:
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = -1;
};

// A connection to the helper's service in socketFolder, tagged as the
// application tags its messages (unless untagged).
class Client {
public:
    explicit Client(const std::string& socketFolder, bool tagged = true)
    {
        ipc::setSocketFolderOverride(socketFolder);
        connection_ = KTIPCConnection::connectionWithXPCServiceName(kService, true);
        EXPECT_TRUE(connection_) << "no connection in " << socketFolder;
        if (connection_ && tagged) connection_->setAerrorHandler(KTIPCServiceTagBlock(kService));
    }
    ~Client()
    {
        if (connection_) connection_->close();
    }

    // Sends message and waits for what its reply handler receives (null when
    // the connection ended without a reply). The wait has a generous limit
    // only so that a broken helper fails the test instead of hanging it.
    std::shared_ptr<KTIPCMessage> request(const std::shared_ptr<KTIPCMessage>& message)
    {
        auto answer = sendForReply(message);
        if (answer.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
            ADD_FAILURE() << "no answer at all";
            return nullptr;
        }
        return answer.get();
    }

    std::future<std::shared_ptr<KTIPCMessage>> sendForReply(const std::shared_ptr<KTIPCMessage>& message)
    {
        auto promise = std::make_shared<std::promise<std::shared_ptr<KTIPCMessage>>>();
        auto future = promise->get_future();
        if (!connection_) {
            promise->set_value(nullptr);
            return future;
        }
        connection_->sendMessage(message, [promise](std::shared_ptr<KTIPCMessage> reply) {
            promise->set_value(std::move(reply));
        });
        return future;
    }

    void post(const std::shared_ptr<KTIPCMessage>& message)
    {
        if (connection_) connection_->sendMessage(message);
    }

    void close()
    {
        if (connection_) connection_->close();
    }

    const std::shared_ptr<KTIPCConnection>& connection() const { return connection_; }

private:
    std::shared_ptr<KTIPCConnection> connection_;
};

inline std::shared_ptr<KTIPCMessage> bundleMessage(const std::string& type, const std::string& bundlePath)
{
    auto message = KTIPCMessage::messageWithType(type);
    message->setObject(ns::Value(KTFileURLString(bundlePath, true)), "KTurl");
    return message;
}

// The POSIX code of a reply's error; 0 without one; -1 without a reply.
inline std::int64_t errorCode(const std::shared_ptr<KTIPCMessage>& reply)
{
    if (!reply) return -1;
    const auto error = reply->error();
    return error ? error->code() : 0;
}

} // namespace vurid_test
