// Shared pieces of the socket tests: a scratch folder, a child process
// started with chosen descriptors and environment, and a wait with a limit
// for conditions set by other threads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/scratch_dir.h"

namespace ipctest {

// A scratch folder of one test (0700, removed with what it holds).
class ScratchDir : public velmora_test::ScratchDir {
public:
    ScratchDir() : velmora_test::ScratchDir("velmora-ipc") {}
};

struct SpawnOptions {
    std::vector<std::string> argv;
    // Extra environment entries ("NAME=value").
    std::vector<std::string> env;
    // Descriptors to place in the child: target fd -> source fd.
    std::map<int, int> fds;
    // Sets LISTEN_PID to the child's own pid.
    bool listenPidIsChild = false;
};

struct Child {
    pid_t pid = -1;
    int stdoutFd = -1; // read end of the child's standard output
};

Child spawn(const SpawnOptions& options);
// Exit status as waitpid gives it (use WIFEXITED/WEXITSTATUS).
int waitForExit(pid_t pid);
// Everything the child wrote on standard output, once it closed it.
std::string readAll(int fd);

// Output of a shell-free command (argv), or nullopt when it failed.
std::optional<std::string> runTool(const std::vector<std::string>& argv);

// A flag or counter set on one thread and awaited on another.
class Signal {
public:
    void notify(std::function<void()> change = {});
    // True once pred holds; false when it did not within the limit.
    bool waitFor(const std::function<bool()>& pred, std::chrono::seconds limit = std::chrono::seconds(30));
    std::mutex& mutex() { return mutex_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
};

} // namespace ipctest
