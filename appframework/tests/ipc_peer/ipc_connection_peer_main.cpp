// The other process of the connection tests.
//
//   ipc_connection_peer xpc <service> <privileged 0|1> [uid-to-become]
//   ipc_connection_peer mach <service>
//   ipc_connection_peer serve <service>
//
// Connects to the service (the socket folder comes from
// VELMORA_IPC_SOCKET_DIR), sends a "whoami" request carrying its pid, and
// prints the "answer" string of the reply. Exit status: 0 answered, 2 no
// connection, 3 the reply handler heard null, 4 the uid could not be taken.
//
// "serve" vends the service (on the socket the service manager protocol
// handed over, when there is one), answers each "whoami" with
// "<listening path> <pid>" and exits 0 once it received a "bye".
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "appframework/ipc_connection.h"

namespace {

int serve(const std::string& service)
{
    auto state = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto bye = std::make_shared<bool>(false);
    std::weak_ptr<KTIPCConnection> weakService;
    auto connection = KTIPCConnection::serviceConnectionWithXPCName(
        service, nullptr, [state, bye, &weakService](std::shared_ptr<KTIPCMessage> request) {
            if (!request) return;
            if (request->type() == "bye") {
                std::lock_guard lock(state->first);
                *bye = true;
                state->second.notify_all();
                return;
            }
            auto xpc = std::dynamic_pointer_cast<KTIPCConnectionXPC>(weakService.lock());
            auto reply = KTIPCMessage::replyToMessage(*request);
            reply->setObject(ns::Value((xpc ? xpc->listeningPath() : std::string("?")) + " " +
                                       std::to_string(::getpid())),
                             "answer");
            if (auto child = request->connection().lock()) child->sendMessage(reply);
        });
    if (!connection) return 2;
    weakService = connection;
    std::unique_lock lock(state->first);
    const bool done = state->second.wait_for(lock, std::chrono::seconds(60), [&] { return *bye; });
    return done ? 0 : 5;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) return 64;
    const std::string mode = argv[1];
    const std::string service = argv[2];
    if (mode == "serve") return serve(service);
    if (mode == "xpc" && argc >= 5) {
        const auto uid = static_cast<uid_t>(std::strtoul(argv[4], nullptr, 10));
        if (::setgid(uid) != 0 || ::setuid(uid) != 0) return 4;
    }
    std::shared_ptr<KTIPCConnection> connection;
    if (mode == "xpc") {
        connection = KTIPCConnection::connectionWithXPCServiceName(service, argc >= 4 && std::strcmp(argv[3], "1") == 0);
    } else if (mode == "mach") {
        connection = KTIPCConnection::connectionWithServiceName(service);
    } else {
        return 64;
    }
    if (!connection) return 2;

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    std::optional<std::string> answer;
    auto request = KTIPCMessage::messageWithType("whoami");
    request->setObject(ns::Value(static_cast<std::int64_t>(::getpid())), "pid");
    connection->sendMessage(request, [&](std::shared_ptr<KTIPCMessage> reply) {
        std::lock_guard lock(mutex);
        if (reply) {
            if (auto value = reply->objectForKey("answer")) answer = value->string();
        }
        done = true;
        cv.notify_all();
    });
    std::unique_lock lock(mutex);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
    if (!answer) return 3;
    std::printf("%s\n", answer->c_str());
    std::fflush(stdout);
    return 0;
}
