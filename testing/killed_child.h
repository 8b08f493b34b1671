// Test support: runs work in a child process and kills it (SIGKILL) after a
// delay, as a crash or a pulled plug would end a program at a moment it
// does not choose:
//
//     const bool midway = velmora_test::killedMidway([&] { run_copy(); }, std::chrono::microseconds(random() % 30000));
//     run_copy();   // the next run repairs what the killed one left
//
// True when the kill came while the work still ran (false: it had ended).
// Call it from a test of one thread.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stdexcept>

namespace velmora_test {

template <class Work>
bool killedMidway(Work work, std::chrono::microseconds delay)
{
    const pid_t child = ::fork();
    if (child < 0)
        throw std::runtime_error("fork failed");
    if (child == 0) {
        work();
        ::_exit(0);
    }
    ::usleep(static_cast<useconds_t>(delay.count()));
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
    }
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

}  // namespace velmora_test
