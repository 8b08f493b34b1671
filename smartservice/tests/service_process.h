// Test support of dmservice: the test's service program on a socket of the
// test's own, with a fake smartctl and a fake disk table.
//
//   pid = dmservice_test::start_service(socket, smartctl, sys.root());   // in SetUp (ASSERT inside)
//   dmservice_test::stop_service(pid);                                   // in TearDown
#pragma once

#include "testing/socket_wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace dmservice_test {

// Up when its socket takes a connection (a plain connect: the test process
// may fork a client later, so it starts no threads here).
inline void start_service(pid_t& pid, const std::string& socket, const std::string& smartctl,
                          const std::string& sysfs_root)
{
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::execl(DMSERVICE_TESTING_PROGRAM, DMSERVICE_TESTING_PROGRAM, socket.c_str(), smartctl.c_str(),
                sysfs_root.c_str(), nullptr);
        ::_exit(127);
    }
    ASSERT_TRUE(velmora_test::wait_until_listening(socket));
}

// Ends the service; it must leave with status 0.
inline void stop_service(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace dmservice_test
