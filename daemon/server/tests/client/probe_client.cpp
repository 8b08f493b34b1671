// A client of velmorad for the tests of peer checks and client checks.
//
//   velmorad_probe_client <socket> device <name>
//       asks getPID and openDevice: {"dev": name}
//   velmorad_probe_client <socket> monitor <home>
//       sends preferences that claim <home> and user id 0, then asks
//       installBackgroundMonitor
//
// One line per answer: "<request> ok <value>" or "<request> error <text>".
#include <cstdio>
#include <string>

#include "tasks/daemon_connection.h"

int main(int argc, char** argv)
{
    if (argc < 4) return 2;
    const std::string mode = argv[2];
    const std::string argument = argv[3];
    ns::Error error;
    auto connection = VLDaemonConnection::connect(argv[1], &error);
    if (!connection) {
        std::printf("connect error %s\n", error.description().c_str());
        return 1;
    }
    auto print = [](const char* what, const VLDaemonConnection::Reply& reply) {
        if (reply.ok)
            std::printf("%s ok %s\n", what, reply.result.description().c_str());
        else
            std::printf("%s error %s\n", what, reply.error.c_str());
    };
    if (mode == "device") {
        print("getPID", connection->call("getPID", {}));
        print("openDevice", connection->call("openDevice:", {ns::Value(ns::Dict{{"dev", argument}})}));
        return 0;
    }
    if (mode == "monitor") {
        connection->send("setPreferences:", {ns::Value(ns::Dict{{"HOME", argument}, {"UID", 0}, {"EUID", 0}})});
        print("install", connection->call("installBackgroundMonitor", {}));
        return 0;
    }
    return 2;
}
