// Looking at another thread of this process from a test: whether it is
// asleep in the kernel (waiting in poll, epoll, a read), and waiting for that
// with a bound, so that a test that needs a blocked thread never hangs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace velmora_test {

// True when the thread's state in /proc/self/task/<tid>/stat is 'S'
// (interruptible sleep). The command name may hold ')' and spaces: the state
// is the field after the last ')'.
inline bool threadIsSleeping(pid_t tid)
{
    if (tid <= 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

// Waits until the thread sleeps or `limit` has passed; true when it sleeps.
inline bool waitUntilThreadSleeps(pid_t tid, std::chrono::steady_clock::duration limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!threadIsSleeping(tid)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace velmora_test
