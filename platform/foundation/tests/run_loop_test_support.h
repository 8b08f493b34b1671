// Checks that every run-loop backend must pass alike.
#pragma once

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/foundation/run_loop.h"
#include "testing/pipe.h"

namespace ns::testing {

// addSource refuses what epoll refuses, with epoll's error: a negative or
// closed descriptor, a regular file, and a second source on a descriptor
// that already has one (p.read must have one when this is called).
inline void expectDescriptorRefusals(RunLoop& loop, const velmora_test::Pipe& p)
{
    char path[] = "/tmp/velmora-runloop-XXXXXX";
    const int regular = mkstemp(path);
    ASSERT_GE(regular, 0);
    unlink(path);
    int closed = dup(p.write);
    close(closed);

    struct Case {
        const char* what;
        int fd;
        int error;
    } cases[] = {
        {"negative", -1, EBADF},
        {"closed", closed, EBADF},
        {"regular file", regular, EPERM}, // epoll cannot watch regular files
        {"second source on one descriptor", p.read, EEXIST},
    };
    for (const auto& c : cases) {
        try {
            loop.addSource(c.fd, FdEvents::Readable, [](FdEvents) {});
            ADD_FAILURE() << c.what << ": accepted";
        } catch (const std::system_error& e) {
            EXPECT_EQ(e.code().value(), c.error) << c.what;
        }
    }
    close(regular);
}

} // namespace ns::testing
