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
#include <grp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

#include "appframework/application.h"
#include "appframework/ipc_connection.h"
#include "appframework/ipc_message.h"
#include "platform/ipc/socket_paths.h"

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
    if (folder.empty() || service.empty() || type.empty()) {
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
