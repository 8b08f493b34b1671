// A program that crashes on purpose through the suite's crash handler:
//   crash_probe <folder> segv|abort|fpe|stack
#include "base/crash_handler.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

volatile int* volatile nowhere = nullptr;

[[gnu::noinline]] int deeper(int depth)
{
    volatile char pad[4096];
    pad[0] = static_cast<char>(depth);
    if (depth == 1 << 30)
        return pad[0]; // never reached: the stack ends long before
    return deeper(depth + 1) + pad[0];
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    // No core file of the probe where the test runs.
    struct rlimit none = {0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
    std::error_code ec;
    if (!KT::install_crash_handler({"CrashProbe", "9.8.7", "654"}, argv[1], ec)) {
        std::fprintf(stderr, "install: %s\n", ec.message().c_str());
        return 3;
    }
    if (std::strcmp(argv[2], "segv") == 0)
        return *nowhere;
    if (std::strcmp(argv[2], "abort") == 0)
        std::abort();
    if (std::strcmp(argv[2], "fpe") == 0)
        std::raise(SIGFPE);
    if (std::strcmp(argv[2], "stack") == 0)
        return deeper(0);
    return 0;
}
