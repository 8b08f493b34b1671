// A client of the privileged helper for the helper's tests: a program of its
// own (the helper tells peers apart by their executable), optionally run as
// another user. It sends one message and prints what came back:
//
//   vurid_test_client --socket-folder F --service NAME --type T [--url U]
//                     [--uid N] [--no-tag]
//
// Output: "reply <error code>" (0 without an error) or "no reply" when the
// connection ended without one. Exit status 0 when it ran, 2 on bad usage,
// 3 when it could not connect.
//
//   vurid_test_client --socket-folder F --service NAME --raw KIND [--uid N]
//
// writes one raw frame instead of a message (KIND "garbage": a payload that
// is no property list; "huge": a header announcing 2 GiB, then a few bytes)
// and prints what comes back: one line per frame ("frame refused" for a
// refusal of this peer, "frame other"), then how the stream ended: "end
// reset" (closed while what we sent was still unread), "end eof" (closed
// after reading it all) or "end open" (still open after 10 seconds).
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "appframework/application.h"
#include "appframework/ipc_connection.h"
#include "appframework/ipc_message.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/socket_paths.h"

namespace {

int rawExchange(const std::string& service, const std::string& kind)
{
    std::string bytes;
    if (kind == "garbage") {
        const std::string payload = "this is not a property list";
        const auto header = ipc::encodeFrameHeader(static_cast<std::uint32_t>(payload.size()));
        bytes = std::string(header.begin(), header.end()) + payload;
    } else if (kind == "huge") {
        const auto header = ipc::encodeFrameHeader(0x80000000u);
        bytes = std::string(header.begin(), header.end()) + "more to come";
    } else {
        return 2;
    }
    const auto path = ipc::socketPathForService(service, ipc::Domain::System);
    const int fd = path ? ipc::connectToSocket(*path) : -1;
    if (fd < 0) return 3;
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) {
        std::printf("send failed\n");
    }
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) == 0) {
            std::printf("end open\n");
            break;
        }
        char probe;
        const ssize_t n = ::recv(fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            std::printf(n == 0 ? "end eof\n" : errno == ECONNRESET ? "end reset\n" : "end error\n");
            break;
        }
        if (n < 0) continue;
        ns::Error error;
        const auto frame = ipc::readFrame(fd, std::chrono::seconds(10), &error);
        if (!frame) {
            std::printf(error.code() == ECONNRESET ? "end in a frame\n" : "end error\n");
            break;
        }
        const auto wire = ipc::decodePayload(*frame);
        const bool refused = wire && wire->boolean(KTIPCWireRefusedKey).value_or(false) &&
                             !wire->data(KTIPCWireDataKey).value_or(ns::Data()).empty();
        std::printf(refused ? "frame refused\n" : "frame other\n");
    }
    std::fflush(stdout);
    ::close(fd);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    const auto options = KTApplication::parseOptions(arguments);
    auto option = [&](const char* name) {
        const auto it = options.find(name);
        return it == options.end() ? std::string() : it->second;
    };
    const std::string folder = option("socket-folder");
    const std::string service = option("service");
    const std::string type = option("type");
    const std::string raw = option("raw");
    if (folder.empty() || service.empty() || (type.empty() && raw.empty())) {
        std::fprintf(stderr, "usage: %s --socket-folder F --service NAME --type T [--url U] [--uid N] [--no-tag]\n",
                     argv[0]);
        return 2;
    }
    if (const std::string uid = option("uid"); !uid.empty()) {
        const auto id = static_cast<uid_t>(std::strtoul(uid.c_str(), nullptr, 10));
        if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 || ::setresuid(id, id, id) != 0) {
            std::perror("dropping privileges");
            return 2;
        }
    }
    ipc::setSocketFolderOverride(folder);
    if (!raw.empty()) {
        return rawExchange(service, raw);
    }
    auto connection = KTIPCConnection::connectionWithXPCServiceName(service, true);
    if (!connection) {
        return 3;
    }
    if (options.find("no-tag") == options.end()) {
        connection->setAerrorHandler(KTIPCServiceTagBlock(service));
    }
    auto message = KTIPCMessage::messageWithType(type);
    if (const std::string url = option("url"); !url.empty()) {
        message->setObject(ns::Value(url), "KTurl");
    }
    std::promise<std::shared_ptr<KTIPCMessage>> replied;
    auto answer = replied.get_future();
    connection->sendMessage(message, [&replied](std::shared_ptr<KTIPCMessage> reply) { replied.set_value(reply); });
    const auto reply = answer.get();
    if (!reply) {
        std::printf("no reply\n");
    } else {
        const auto error = reply->error();
        std::printf("reply %lld\n", static_cast<long long>(error ? error->code() : 0));
    }
    std::fflush(stdout);
    connection->close();
    return 0;
}
