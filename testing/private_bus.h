// A D-Bus bus of the test's own: a dbus-daemon on a socket in a scratch
// folder, with a policy that lets every local user own names and send and
// receive anything, so that nothing of the machine's own buses is touched.
// Mock services are python3-dbusmock processes (templates or plain objects)
// on it; the test drives them through their org.freedesktop.DBus.Mock
// interface.
//
//   velmora_test::PrivateBus bus;
//   if (!bus.ready()) GTEST_SKIP() << bus.why();
//   ASSERT_TRUE(bus.startTemplate("upower", "{'OnBattery': True}")) << bus.why();
//   velmora_test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
//   bus.mock("org.freedesktop.UPower", "/org/freedesktop/UPower",
//            "SetProperty('org.freedesktop.UPower', 'OnBattery', dbus.Boolean(False, variant_level=1))");
//
// Every process started is ended (SIGTERM, then SIGKILL) and reaped by the
// destructor; every wait is bounded.
#pragma once

#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace velmora_test {

class PrivateBus {
public:
    enum class Type { system, session };

    // The Python that has the Debian dbus modules (a Python of the user's
    // own earlier on PATH may lack them).
    static constexpr const char* kPython = "/usr/bin/python3";

    explicit PrivateBus(Type type = Type::system, ScratchOptions options = {})
        : type_(type), dir_("private-bus", options)
    {
        if (!programExists("dbus-daemon")) {
            why_ = "dbus-daemon is not installed";
            return;
        }
        const std::string socket = dir_.file("bus");
        writeFile(dir_.file("bus.conf"),
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>" +
                      std::string(type == Type::system ? "system" : "session") + "</type><listen>unix:path=" +
                      socket +
                      "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                      "<allow user=\"*\"/><allow own=\"*\"/><allow send_type=\"method_call\"/>"
                      "<allow send_type=\"signal\"/><allow send_type=\"method_return\"/>"
                      "<allow send_type=\"error\"/><allow receive_type=\"method_call\"/>"
                      "<allow receive_type=\"signal\"/><allow receive_type=\"method_return\"/>"
                      "<allow receive_type=\"error\"/></policy></busconfig>\n");
        address_ = "unix:path=" + socket;
        // The bus prints its address once it listens: reading it waits for that.
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) {
            why_ = "pipe failed";
            return;
        }
        const pid_t daemon =
            spawn({"dbus-daemon", "--config-file=" + dir_.file("bus.conf"), "--nofork", "--print-address"}, out[1]);
        ::close(out[1]);
        std::string printed;
        if (daemon > 0) {
            children_.push_back(daemon);
            pollfd p{out[0], POLLIN, 0};
            char buffer[512];
            if (::poll(&p, 1, 10'000) > 0) {
                const ssize_t n = ::read(out[0], buffer, sizeof buffer);
                if (n > 0)
                    printed.assign(buffer, static_cast<std::size_t>(n));
            }
        }
        ::close(out[0]);
        if (printed.empty()) {
            why_ = "dbus-daemon did not start a private bus";
            return;
        }
        ready_ = true;
    }

    ~PrivateBus()
    {
        for (auto it = children_.rbegin(); it != children_.rend(); ++it)
            end(*it);
    }

    bool ready() const { return ready_; }
    // Why the bus or the last mock could not be had.
    const std::string& why() const { return why_; }
    // "unix:path=…", for DBUS_SYSTEM_BUS_ADDRESS / DBUS_SESSION_BUS_ADDRESS
    // or a connection of the code under test.
    const std::string& address() const { return address_; }
    const ScratchDir& dir() const { return dir_; }

    // Starts a program with both bus variables pointing at this bus and
    // waits (at most 15 s) until busName has an owner. Its output goes to
    // a log in the scratch folder, shown by why() when it fails.
    bool startService(const std::vector<std::string>& argv, const std::string& busName)
    {
        if (!ready_)
            return false;
        const std::string log = dir_.file("service-" + std::to_string(children_.size()) + ".log");
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid = spawn(argv, fd, fd);
        if (fd >= 0)
            ::close(fd);
        if (pid <= 0) {
            why_ = argv[0] + " could not be started";
            return false;
        }
        children_.push_back(pid);
        lastPid_ = pid;
        if (!waitForName(busName)) {
            why_ = busName + " did not appear on the private bus: " + readFile(log);
            return false;
        }
        return true;
    }

    // The process startService started last (for a test that ends it
    // itself); the destructor still reaps it.
    pid_t lastPid() const { return lastPid_; }

    // A python3-dbusmock template ("upower", "logind", "networkmanager",
    // "timedated", "notification_daemon" on a session bus)
    // with its parameters as a Python dictionary ("{'OnBattery': True}").
    bool startTemplate(const std::string& name, const std::string& parameters = {})
    {
        if (!dbusmockAvailable())
            return false;
        const std::string busName = templateBusName(name);
        if (busName.empty())
            return false;
        std::vector<std::string> argv = {kPython, "-m", "dbusmock", "--template", name};
        if (!parameters.empty()) {
            argv.push_back("--parameters");
            argv.push_back(pythonToJson(parameters));
        }
        return startService(argv, busName);
    }

    // A plain mock object: the name, one object and its main interface;
    // methods and properties are added with mock("AddMethod(…)").
    bool startMock(const std::string& busName, const std::string& path, const std::string& interface)
    {
        if (!dbusmockAvailable())
            return false;
        return startService({kPython, "-m", "dbusmock", type_ == Type::system ? "--system" : "--session", busName,
                             path, interface},
                            busName);
    }

    // Calls one method of the Mock interface of the object at path, written
    // as Python ("SetProperty('iface', 'Name', dbus.Boolean(True, variant_level=1))"),
    // and waits for it. False, with why(), when it failed.
    bool mock(const std::string& busName, const std::string& path, const std::string& pythonCall)
    {
        return python("o = dbus.Interface(bus.get_object('" + busName + "', '" + path +
                      "'), 'org.freedesktop.DBus.Mock')\n"
                      "o." +
                      pythonCall + "\n");
    }

    // Runs Python with `bus` connected to this bus and `dbus` imported.
    bool python(const std::string& body)
    {
        const std::string script = dir_.file("call.py");
        writeFile(script, "import dbus, sys\nbus = dbus.bus.BusConnection('" + address_ + "')\n" + body);
        const std::string log = dir_.file("call.log");
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const pid_t pid = spawn({kPython, script}, fd, fd);
        if (fd >= 0)
            ::close(fd);
        const int status = reap(pid, std::chrono::seconds(20));
        if (status != 0) {
            why_ = "python call failed: " + readFile(log);
            return false;
        }
        return true;
    }

    // The calls of method that the mock object at path has received so
    // far, one line each as the Python expression row makes it of the
    // call's arguments `a` ("'%s|%s' % (a[3], a[4])": a notification's
    // summary and body); waits, bounded, until there are atLeast.
    std::vector<std::string> methodCalls(const std::string& busName, const std::string& path,
                                         const std::string& method, const std::string& row, std::size_t atLeast = 0,
                                         std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        const std::string out = dir_.file("calls.txt");
        const auto deadline = std::chrono::steady_clock::now() + limit;
        std::vector<std::string> lines;
        do {
            lines.clear();
            if (!python("o = dbus.Interface(bus.get_object('" + busName + "', '" + path +
                        "'), 'org.freedesktop.DBus.Mock')\n"
                        "rows = [" + row + " for a in [c[1] for c in o.GetMethodCalls('" + method + "')]]\n"
                        "open('" + out + "', 'w').write(''.join(str(r).replace('\\n', ' ') + '\\n' for r in rows))\n"))
                return lines;
            const std::string text = readFile(out);
            std::size_t start = 0;
            for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start = nl + 1))
                lines.push_back(text.substr(start, nl - start));
            if (lines.size() >= atLeast) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < deadline);
        return lines;
    }

    // Waits until name has an owner on the bus.
    bool waitForName(const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(15))
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            const pid_t pid = spawn({"dbus-send", "--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                                     "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner", "string:" + name},
                                    -1);
            if (reap(pid, std::chrono::seconds(5)) == 0)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

private:
    static bool programExists(const std::string& name)
    {
        if (name.find('/') != std::string::npos)
            return ::access(name.c_str(), X_OK) == 0;
        for (const char* dir : {"/usr/bin/", "/bin/", "/usr/sbin/", "/sbin/", "/usr/local/bin/"})
            if (::access((std::string(dir) + name).c_str(), X_OK) == 0)
                return true;
        return false;
    }

    bool dbusmockAvailable()
    {
        if (!ready_)
            return false;
        const pid_t pid = spawn({kPython, "-c", "import dbusmock"}, -1);
        if (reap(pid, std::chrono::seconds(20)) != 0) {
            why_ = "python3-dbusmock is not installed";
            return false;
        }
        return true;
    }

    std::string templateBusName(const std::string& name)
    {
        if (name == "upower")
            return "org.freedesktop.UPower";
        if (name == "logind")
            return "org.freedesktop.login1";
        if (name == "networkmanager")
            return "org.freedesktop.NetworkManager";
        if (name == "polkitd")
            return "org.freedesktop.PolicyKit1";
        if (name == "notification_daemon")
            return "org.freedesktop.Notifications";
        if (name == "timedated")
            return "org.freedesktop.timedate1";
        // The suite's own templates (testing/dbusmock/), by path.
        if (name.size() > 14 && name.compare(name.size() - 14, 14, "/packagekit.py") == 0)
            return "org.freedesktop.PackageKit";
        why_ = "no bus name known for the template " + name;
        return {};
    }

    // dbusmock takes its template parameters as JSON.
    std::string pythonToJson(const std::string& parameters)
    {
        std::string json = parameters;
        for (auto [from, to] : {std::pair<const char*, const char*>{"'", "\""}, {"True", "true"}, {"False", "false"}}) {
            for (std::size_t at = json.find(from); at != std::string::npos; at = json.find(from, at + 1))
                json.replace(at, std::string(from).size(), to);
        }
        return json;
    }

    pid_t spawn(const std::vector<std::string>& argv, int stdoutFd, int stderrFd = -1)
    {
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        std::string system = "DBUS_SYSTEM_BUS_ADDRESS=" + address_;
        std::string session = "DBUS_SESSION_BUS_ADDRESS=" + address_;
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(stdoutFd >= 0 ? stdoutFd : null, 1);
            ::dup2(stderrFd >= 0 ? stderrFd : null, 2);
            ::setpgid(0, 0);
            if (!address_.empty()) {
                ::putenv(system.data());
                ::putenv(session.data());
            }
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        return pid;
    }

    // The exit status, or -1 when it did not exit in time (it is then killed).
    static int reap(pid_t pid, std::chrono::milliseconds limit)
    {
        if (pid <= 0)
            return -1;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        for (;;) {
            const pid_t r = ::waitpid(pid, &status, WNOHANG);
            if (r == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (r < 0)
                return -1;
            if (std::chrono::steady_clock::now() >= deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    static void end(pid_t pid)
    {
        ::kill(pid, SIGTERM);
        if (reap(pid, std::chrono::seconds(5)) == -1)
            ::kill(pid, SIGKILL);
    }

    Type type_ = Type::system;
    ScratchDir dir_;
    std::string address_;
    std::vector<pid_t> children_;
    pid_t lastPid_ = -1;
    std::string why_;
    bool ready_ = false;
};

} // namespace velmora_test
