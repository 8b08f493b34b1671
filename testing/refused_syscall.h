// Test support: runs work in a child process in which one system call is
// refused with a chosen errno (a seccomp filter), to show how code meets a
// failure the machine cannot be made to give on purpose:
//
//     const int answer = velmora_test::inChildRefusing(SYS_utimensat, EPERM, [&] {
//         return copy_that_sets_times() == -1 && errno == EPERM ? 0 : 1;
//     });
//     if (answer == velmora_test::refusal_unavailable) GTEST_SKIP() << "no seccomp";
//     EXPECT_EQ(answer, 0);
//
// The child's result is work()'s (0..254); refusal_unavailable when the
// filter could not be installed, -1 when the child did not exit. Call it
// from a test of one thread.
#pragma once

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

namespace velmora_test {

inline constexpr int refusal_unavailable = 255;

template <class Work>
int inChildRefusing(long syscall_number, int error, Work work)
{
#if defined(__x86_64__)
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(syscall_number), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(refusal_unavailable);
        const int result = work();
        ::_exit(result < 0 || result >= refusal_unavailable ? 254 : result);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
#else
    (void)syscall_number;
    (void)error;
    (void)work;
    return refusal_unavailable;
#endif
}

}  // namespace velmora_test
