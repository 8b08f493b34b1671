// Test support: waits until a Unix stream socket takes connections (a
// service the test started is up), with plain system calls only, so that the
// test process starts no thread (it may fork a client afterwards).
//
//     ASSERT_TRUE(velmora_test::wait_until_listening(dir / "service.sock"));
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace velmora_test {

inline bool accepts_connections(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return false;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, path.size());
    const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// False when `limit` passes first (a guard against a service that never
// comes up, not a measure).
inline bool wait_until_listening(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!accepts_connections(path)) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Whether the kernel lists a socket bound at `path` that listens, read from
// /proc/net/unix without connecting (a connection would be a client the
// service sees); nullopt when that table cannot be read. `path` is compared
// as the service gave it to bind.
inline std::optional<bool> listed_as_listening(const std::string& path)
{
    std::ifstream table("/proc/net/unix");
    if (!table)
        return std::nullopt;
    constexpr unsigned long accepting = 0x10000;  // __SO_ACCEPTCON
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, refs, protocol, flags, type, state, inode, bound;
        if (!(fields >> slot >> refs >> protocol >> flags >> type >> state >> inode >> bound))
            continue;
        if (bound == path && (std::stoul(flags, nullptr, 16) & accepting) != 0)
            return true;
    }
    return false;
}

// Waits until the service bound at `path` listens, without connecting to
// it; where /proc/net/unix cannot be read, until it accepts a connection.
inline bool wait_until_listening_unseen(const std::string& path,
                                        std::chrono::seconds limit = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const std::optional<bool> listed = listed_as_listening(path);
        if (listed ? *listed : accepts_connections(path))
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace velmora_test
