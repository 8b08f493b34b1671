// A client of velmorad for the tests of peer checks: connects to the
// socket given, asks getPID and openDevice: {"dev": <second argument>}, and
// prints one line per answer: "<request> ok <value>" or "<request> error <text>".
#include <cstdio>
#include <string>

#include "tasks/daemon_connection.h"

int main(int argc, char** argv)
{
    if (argc < 3) return 2;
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
    print("getPID", connection->call("getPID", {}));
    print("openDevice", connection->call("openDevice:", {ns::Value(ns::Dict{{"dev", std::string(argv[2])}})}));
    return 0;
}
