// A client of velmorad for the tests of peer checks and client checks.
//
//   velmorad_probe_client <socket> device <name>
//       asks getPID and openDevice: {"dev": name}
//   velmorad_probe_client <socket> monitor <home>
//       sends preferences that claim <home> and user id 0, then asks
//       installBackgroundMonitor
//   velmorad_probe_client <socket> scan <name>
//       asks startScan: {"dev": name} and prints every report until the end
//   velmorad_probe_client <socket> check <name> <type>
//       the same with startFsckCheck: {"dev": name, "type": type}
//   velmorad_probe_client <socket> speed <mount point>
//       the same with startSpeedTest: {"mountpath": mount point}
//   velmorad_probe_client <socket> claim <name>
//       asks claimDisk: {"dev": name}, prints "claimDisk status <n>" and
//       holds the claim until killed
//   velmorad_probe_client <socket> request <selector> <file> [<bundle>]
//       the same with the selector and the request dictionary in the
//       property-list file, and the bundle, when given, registered with
//       the UI proxy
//   velmorad_probe_client <socket> calls <selector> <file> [<selector> <file> ...]
//       each request in turn, its arguments the array in the property-list
//       file; a selector written "send:<selector>" goes one-way, and its
//       line says "<selector> sent yes" (or "no")
//
// One line per answer: "<request> ok <value>" or "<request> error <text>".
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

#include "platform/foundation/plist.h"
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
    if (mode == "calls") {
        for (int i = 3; i + 1 < argc; i += 2) {
            std::string selector = argv[i];
            const ns::Array args = ns::propertyListFromFile(argv[i + 1]).array().value_or(ns::Array{});
            if (selector.rfind("send:", 0) == 0) {
                selector = selector.substr(5);
                std::printf("%s sent %s\n", selector.c_str(), connection->send(selector, args) ? "yes" : "no");
            } else {
                print(selector.c_str(), connection->call(selector, args));
            }
            std::fflush(stdout);
        }
        return 0;
    }
    if (mode == "claim") {
        const auto reply = connection->call("claimDisk:", {ns::Value(ns::Dict{{"dev", argument}})});
        if (!reply.ok) {
            std::printf("claimDisk error %s\n", reply.error.c_str());
            return 1;
        }
        std::printf("claimDisk status %lld\n", static_cast<long long>(reply.result.dict().value_or(ns::Dict{}).int64("status").value_or(-1)));
        std::fflush(stdout);
        for (;;) ::pause();
    }
    if (mode == "monitor") {
        connection->send("setPreferences:", {ns::Value(ns::Dict{{"HOME", argument}, {"UID", 0}, {"EUID", 0}})});
        print("install", connection->call("installBackgroundMonitor", {}));
        return 0;
    }
    if (mode == "scan" || mode == "check" || mode == "speed" || mode == "request") {
        std::mutex mutex;
        std::condition_variable ended;
        bool done = false;
        connection->setReportHandler([&](const vld::Message& message) {
            std::lock_guard lock(mutex);
            std::string text = ns::Value(message.reportArgument).description();
            for (auto& c : text)
                if (c == '\n') c = ' ';
            std::printf("%s %s\n", message.selector.c_str(), text.c_str());
            std::fflush(stdout);
            if (message.selector != vld::kProgressReport) {
                done = true;
                ended.notify_all();
            }
        });
        const std::string bundle = mode == "request" && argc > 5 ? argv[5] : "";
        print("setUIProxy", connection->call("setUIProxy:bundlePath:", {ns::Value(true), ns::Value(bundle)}));
        ns::Dict request{{mode == "speed" ? "mountpath" : "dev", argument}};
        if (mode == "check") request.set("type", argc > 4 ? std::atoi(argv[4]) : 0);
        std::string selector = mode == "scan" ? "startScan:" : mode == "check" ? "startFsckCheck:" : "startSpeedTest:";
        if (mode == "request") {
            if (argc < 5) return 2;
            selector = argument;
            request = ns::propertyListFromFile(argv[4]).dict().value_or(ns::Dict{});
        }
        const auto reply = connection->call(selector, {ns::Value(request)});
        print(selector.substr(0, selector.size() - 1).c_str(), reply);
        if (!reply.ok || reply.result.int64Value(-1) < 0) return 1;
        std::unique_lock lock(mutex);
        return ended.wait_for(lock, std::chrono::seconds(60), [&] { return done; }) ? 0 : 1;
    }
    return 2;
}
