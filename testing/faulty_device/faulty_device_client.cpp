/*
 * Runs the fault-injecting disk as a child process and steers it through the files it serves.
 * Starting makes a scratch mount folder, spawns the device on it and polls until the served disk
 * appears; commands and counters then travel as plain text through the control file. The child's
 * pid and the mount path are the state that teardown works from, so each failure path in the start
 * resets both before it returns.
 */
#include "testing/faulty_device/faulty_device_client.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

extern char** environ;

namespace {

// Runs a program with its output sent to `log` (or /dev/null) and answers
// its pid, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::string& log) {
    std::vector<char*> argv;
    // The pointers borrow from `args`, which has to stay alive until the spawn call returns.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const char* out = log.empty() ? "/dev/null" : log.c_str();
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order added, so stdout already points at the log when stderr is made
    // a copy of it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // Searches PATH for a name without a slash, which is how "fusermount3" is found. Failure comes
    // back as a nonzero return value.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

std::string read_text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

std::unique_ptr<FaultyDevice> FaultyDevice::start(const std::string& image, std::string& why_not) {
    int probe = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (probe < 0) {
        why_not = std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        return nullptr;
    }
    ::close(probe);
    struct stat image_stat {};
    if (::stat(image.c_str(), &image_stat) != 0) {
        why_not = "image missing: " + image;
        return nullptr;
    }

    std::string pattern = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : std::string("/tmp")) +
                          "/faulty_device.XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
    std::vector<char> dir(pattern.begin(), pattern.end());
    dir.push_back('\0');
    if (!::mkdtemp(dir.data())) {
        why_not = std::string("mkdtemp: ") + std::strerror(errno);
        return nullptr;
    }
    std::unique_ptr<FaultyDevice> dev(new FaultyDevice);
    dev->mount_ = dir.data();
    dev->disk_ = dev->mount_ + "/disk";
    dev->control_ = dev->mount_ + "/control";
    // Beside the mount folder, not in it: the mount would hide the log, and rmdir needs an empty
    // folder.
    std::string log = dev->mount_ + ".log";
    dev->pid_ = spawn({FAULTY_DEVICE_PATH, image, dev->mount_}, log);
    if (dev->pid_ < 0) {
        why_not = "faulty_device could not be started";
        ::rmdir(dev->mount_.c_str());
        dev->mount_.clear();
        return nullptr;
    }
    // Ready once the served disk has the image's size; give up when the
    // process ends first (the mount was refused).
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (true) {
        struct stat st {};
        if (::stat(dev->disk_.c_str(), &st) == 0 && st.st_size == image_stat.st_size) break;
        int status = 0;
        // WNOHANG yields 0 while the child runs. A child that has ended is reaped here, so the
        // kill probe below fails and only one that outlived the deadline gets SIGTERM and a
        // blocking wait.
        if (::waitpid(dev->pid_, &status, WNOHANG) == dev->pid_ || std::chrono::steady_clock::now() > deadline) {
            if (dev->pid_ > 0 && ::kill(dev->pid_, 0) == 0) {
                ::kill(dev->pid_, SIGTERM);
                ::waitpid(dev->pid_, &status, 0);
            }
            dev->pid_ = -1;
            why_not = "the FUSE mount was refused: " + read_text(log);
            ::unlink(log.c_str());
            ::rmdir(dev->mount_.c_str());
            dev->mount_.clear();
            return nullptr;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::unlink(log.c_str());
    return dev;
}

FaultyDevice::~FaultyDevice() { stop(); }

bool FaultyDevice::command(const std::string& text) {
    int fd = ::open(control_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string line = text;
    if (line.empty() || line.back() != '\n') line += '\n';
    // All lines go in one write, because the device checks each write as a unit: one bad line and
    // none take effect.
    ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
    return n == static_cast<ssize_t>(line.size());
}

bool FaultyDevice::corrupt(std::uint64_t offset, std::uint64_t length, long long count) {
    // corrupt(4096, 512) sends "corrupt 4096 512 -1". A length or count of 0 is refused, giving
    // false.
    return command("corrupt " + std::to_string(offset) + " " + std::to_string(length) + " " + std::to_string(count));
}

std::uint64_t FaultyDevice::counter(const std::string& name) {
    std::istringstream in(read_text(control_));
    std::string key;
    std::uint64_t value = 0;
    // Takes name and number pairs, as in "reads 3", "writes 1". Reading the control file does not
    // itself raise "reads".
    while (in >> key >> value) {
        if (key == name) return value;
    }
    return 0;
}

void FaultyDevice::stop() {
    // A second call finds no pid and no mount path and does nothing, so an explicit stop before
    // the destructor is fine.
    if (pid_ > 0) {
        // Wake any read held in a slow range so that the unmount is not held up.
        command("clear");
        pid_t helper = spawn({"fusermount3", "-u", "-z", mount_}, "");
        int status = 0;
        if (helper > 0) ::waitpid(helper, &status, 0);
        // SIGTERM is the fallback when the helper is missing or fails; the device unmounts on it
        // too.
        if (helper <= 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ::kill(pid_, SIGTERM);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }
    if (!mount_.empty()) {
        ::rmdir(mount_.c_str());
        mount_.clear();
    }
}
