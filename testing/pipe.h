// A non-blocking pipe for tests that watch descriptors: both ends are closed
// with the object, and either end can be closed early to make the other see
// end of file or hang-up.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace velmora_test {

struct Pipe {
    int read = -1;
    int write = -1;
    Pipe()
    {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
        read = fds[0];
        write = fds[1];
    }
    ~Pipe()
    {
        closeRead();
        closeWrite();
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    void closeRead()
    {
        if (read >= 0) close(read);
        read = -1;
    }
    void closeWrite()
    {
        if (write >= 0) close(write);
        write = -1;
    }
    void put(const std::string& s) const { ASSERT_EQ(::write(write, s.data(), s.size()), ssize_t(s.size())); }
    // Everything readable now; never waits.
    std::string drain() const
    {
        std::string out;
        char buf[256];
        ssize_t n;
        while ((n = ::read(read, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
        return out;
    }
};

} // namespace velmora_test
