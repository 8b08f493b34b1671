// The other process of the socket tests.
//
//   ipc_peer connect <socket path> [uid-to-become]
//       Connects, sends one message {"pid", "uid", "gid", "startTime"} about
//       itself, waits for one frame back and exits 0. With a uid (only as
//       root) it takes that uid and gid before connecting.
//   ipc_peer inherit <service name>
//       Serves one peer on the socket the service manager protocol handed
//       over: answers its first frame with {"inherited", "path",
//       "cloexec", "fd"} and exits 0. Exits 3 when no socket was taken, with
//       the error code on standard output.
#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/ipc/channel.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/peer_credentials.h"

namespace {

int connectMode(const std::string& path, const char* uidText)
{
    if (uidText) {
        const auto uid = static_cast<uid_t>(std::strtoul(uidText, nullptr, 10));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 4;
    }
    ns::Error error;
    const int fd = ipc::connectToSocket(path, &error);
    if (fd < 0) {
        std::printf("connect failed: %lld\n", static_cast<long long>(error.code()));
        return 2;
    }
    ns::Dict about;
    about.set("pid", static_cast<std::int64_t>(::getpid()));
    about.set("uid", static_cast<std::int64_t>(::getuid()));
    about.set("gid", static_cast<std::int64_t>(::getgid()));
    about.set("startTime", ipc::processStartTime(::getpid()).value_or(0));
    auto payload = ipc::encodePayload(about);
    if (!payload || !ipc::writeFrame(fd, payload->view(), std::chrono::seconds(30))) return 2;
    // Stay alive (and so keep our pid) until the other side has looked.
    auto answer = ipc::readFrame(fd, std::chrono::seconds(60));
    ::close(fd);
    return answer ? 0 : 2;
}

int inheritMode(const std::string& service)
{
    ns::Error error;
    auto listener = ipc::Listener::inherited(service, &error);
    if (!listener) {
        std::printf("%lld\n", static_cast<long long>(error.code()));
        std::fflush(stdout);
        return 3;
    }
    const int flags = ::fcntl(listener->fd(), F_GETFD);
    const bool cloexec = flags >= 0 && (flags & FD_CLOEXEC) != 0;

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::shared_ptr<ipc::Channel> peer;
    // Made last, so it ends first: its callbacks use what is above.
    auto dispatcher = ipc::Dispatcher::create();
    listener->start([&](std::shared_ptr<ipc::Channel> channel) {
        std::lock_guard lock(mutex);
        if (peer) return;
        peer = channel;
        std::weak_ptr<ipc::Channel> weak = channel;
        channel->start({.frame =
                            [&, weak, cloexec](ns::Data) {
                                ns::Dict reply;
                                reply.set("inherited", listener->isInherited());
                                reply.set("path", listener->path());
                                reply.set("cloexec", cloexec);
                                reply.set("fd", static_cast<std::int64_t>(listener->fd()));
                                if (auto c = weak.lock()) c->sendMessage(reply);
                                std::lock_guard l(mutex);
                                done = true;
                                cv.notify_all();
                            },
                        .closed =
                            [&](int) {
                                std::lock_guard l(mutex);
                                done = true;
                                cv.notify_all();
                            }});
    }, dispatcher);
    bool served;
    {
        std::unique_lock lock(mutex);
        served = cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    }
    dispatcher.reset();
    return served ? 0 : 5;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "connect") == 0) return connectMode(argv[2], argc >= 4 ? argv[3] : nullptr);
    if (argc >= 3 && std::strcmp(argv[1], "inherit") == 0) return inheritMode(argv[2]);
    std::fprintf(stderr, "usage: ipc_peer connect <path> [uid] | inherit <service>\n");
    return 64;
}
