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
//   velmorad_probe_client <socket> frame <file>
//       sends the file's bytes as one frame, prints "frame sent", then
//       "frame reply ok <value>", "frame reply error <text>" or
//       "frame closed <reason>"
//   velmorad_probe_client <socket> flood <seconds>
//       sends one-way logWithLevel:msg: requests (a text of 16 KiB with a
//       line break)
//       as fast as the daemon takes them for that long, then prints
//       "flood sent <count>" (or "flood closed <count>" when the daemon
//       hung up)
//   velmorad_probe_client <socket> prefs <count> <bytes>
//       opens count connections, sends on each setPreferences: with a
//       dictionary of about that many bytes, then getPID, prints "prefs sent
//       <answered getPIDs>" and holds them until killed
//   velmorad_probe_client <socket> hold <count> <refusals>
//       opens count connections, waits (at most 30 s) until at least
//       refusals of them were refused, prints "held <opened> refused
//       <count> first <text of the first refusal>" and holds them until
//       killed
//   velmorad_probe_client <socket> calls <selector> <file> [<selector> <file> ...]
//       each request in turn, its arguments the array in the property-list
//       file; a selector written "send:<selector>" goes one-way, and its
//       line says "<selector> sent yes" (or "no"); one written
//       "ni:<selector>" (and every one after it) lets polkit ask nobody
//
// One line per answer: "<request> ok <value>" or "<request> error <text>"
// (with " (code <n>)" when the daemon gave the error a code).
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "daemon/protocol/daemon_protocol.h"
#include "platform/foundation/plist.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "tasks/daemon_connection.h"

namespace {

using namespace std::chrono_literals;

int sendFrameFile(const std::string& socket, const std::string& file)
{
    ns::Error error;
    const auto bytes = ns::readFileContents(file, &error);
    const int fd = bytes ? ipc::connectToSocket(socket, &error) : -1;
    if (fd < 0) {
        std::printf("frame error %s\n", error.description().c_str());
        return 1;
    }
    if (!ipc::writeFrame(fd, bytes->view(), 60s, &error)) {
        std::printf("frame closed %s\n", error.description().c_str());
        return 1;
    }
    std::printf("frame sent\n");
    std::fflush(stdout);
    const auto reply = ipc::readFrame(fd, 120s, &error);
    auto message = reply ? ipc::decodePayload(*reply) : std::nullopt;
    auto decoded = message ? vld::decodeMessage(*message) : std::nullopt;
    if (!decoded) {
        std::printf("frame closed %s\n", reply ? "undecodable reply" : error.description().c_str());
        return 0;
    }
    if (decoded->error)
        std::printf("frame reply error %s\n", decoded->error->c_str());
    else
        std::printf("frame reply ok %s\n", decoded->result.description().c_str());
    return 0;
}

int flood(const std::string& socket, int seconds)
{
    ns::Error error;
    const int fd = ipc::connectToSocket(socket, &error);
    const auto payload = ipc::encodePayload(
        vld::encodeRequest("logWithLevel:msg:",
                           {ns::Value(1), ns::Value("flood\nforged record " + std::string(16 * 1024, 'x'))}, 1, true));
    if (fd < 0 || !payload) {
        std::printf("flood error %s\n", error.description().c_str());
        return 1;
    }
    // A megabyte of frames per write, as fast as the socket takes them.
    const auto header = ipc::encodeFrameHeader(static_cast<std::uint32_t>(payload->length()));
    const std::string frame = std::string(header.begin(), header.end()) + std::string(payload->view());
    std::string batch;
    while (batch.size() < (1u << 20)) batch += frame;
    const std::uint64_t perBatch = batch.size() / frame.size();
    timeval limit{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    std::uint64_t sent = 0;
    while (std::chrono::steady_clock::now() < end) {
        std::size_t at = 0;
        while (at < batch.size() && std::chrono::steady_clock::now() < end) {
            const ssize_t n = ::send(fd, batch.data() + at, batch.size() - at, MSG_NOSIGNAL);
            if (n > 0) {
                at += static_cast<std::size_t>(n);
            } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
                continue; // the daemon holds the writer back
            } else {
                std::printf("flood closed %llu\n", static_cast<unsigned long long>(sent + at / frame.size()));
                return 0;
            }
        }
        sent += at == batch.size() ? perBatch : at / frame.size();
    }
    std::printf("flood sent %llu\n", static_cast<unsigned long long>(sent));
    return 0;
}

int sendPreferences(const std::string& socket, int count, std::size_t bytes)
{
    std::vector<int> connections;
    int answered = 0;
    // Many small entries: what costs a decoded tree most for its bytes.
    ns::Dict many;
    for (std::size_t i = 0; i < bytes / 20; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "key%07zu", i);
        many.set(key, ns::Value(static_cast<std::int64_t>(i)));
    }
    const ns::Dict prefs{{"log_level", 0}, {"many", many}};
    // Encoded once (a large dictionary takes a while), sent on each
    // connection: the one-way setPreferences:, then a getPID to answer.
    const auto set = ipc::encodePayload(vld::encodeRequest("setPreferences:", {ns::Value(prefs)}, 1, true));
    const auto ask = ipc::encodePayload(vld::encodeRequest("getPID", {}, 2, false));
    if (!set || !ask) return 1;
    for (int i = 0; i < count; ++i) {
        ns::Error error;
        const int fd = ipc::connectToSocket(socket, &error);
        if (fd < 0) break;
        connections.push_back(fd);
        if (!ipc::writeFrame(fd, set->view(), 30s, &error) || !ipc::writeFrame(fd, ask->view(), 30s, &error)) continue;
        const auto reply = ipc::readFrame(fd, 30s, &error);
        auto message = reply ? ipc::decodePayload(*reply) : std::nullopt;
        auto decoded = message ? vld::decodeMessage(*message) : std::nullopt;
        if (decoded && !decoded->error) ++answered;
    }
    std::printf("prefs sent %d\n", answered);
    std::fflush(stdout);
    for (;;) ::pause();
}

int hold(const std::string& socket, int count, int refusals)
{
    // More descriptors than the soft limit's usual 1,024, as far as the hard
    // limit lets this user.
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        ns::Error error;
        const int fd = ipc::connectToSocket(socket, &error);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    // A refused connection has its refusal frame, then its end; an accepted
    // one has nothing to read.
    std::vector<bool> seen(fds.size(), false);
    int refused = 0;
    std::string first;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (refused < refusals && std::chrono::steady_clock::now() < end) {
        for (std::size_t i = 0; i < fds.size(); ++i) {
            pollfd p{fds[i], POLLIN, 0};
            if (seen[i] || ::poll(&p, 1, 0) != 1) continue;
            seen[i] = true;
            ++refused;
            if (!first.empty()) continue;
            const auto frame = ipc::readFrame(fds[i], 1s);
            auto message = frame ? ipc::decodePayload(*frame) : std::nullopt;
            auto decoded = message ? vld::decodeMessage(*message) : std::nullopt;
            first = decoded && decoded->error ? *decoded->error : "(no refusal frame)";
        }
        if (refused < refusals) std::this_thread::sleep_for(100ms);
    }
    std::printf("held %zu refused %d first %s\n", fds.size(), refused, first.c_str());
    std::fflush(stdout);
    for (;;) ::pause();
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) return 2;
    const std::string mode = argv[2];
    const std::string argument = argv[3];
    if (mode == "frame") return sendFrameFile(argv[1], argument);
    if (mode == "flood") return flood(argv[1], std::atoi(argument.c_str()));
    if (mode == "prefs") return sendPreferences(argv[1], std::atoi(argument.c_str()), argc > 4 ? std::atol(argv[4]) : 0);
    if (mode == "hold") return hold(argv[1], std::atoi(argument.c_str()), argc > 4 ? std::atoi(argv[4]) : 0);
    ns::Error error;
    auto connection = VLDaemonConnection::connect(argv[1], &error);
    if (!connection) {
        std::printf("connect error %s\n", error.description().c_str());
        return 1;
    }
    auto print = [](const char* what, const VLDaemonConnection::Reply& reply) {
        if (reply.ok)
            std::printf("%s ok %s\n", what, reply.result.description().c_str());
        else if (reply.errorCode != 0)
            std::printf("%s error %s (code %lld)\n", what, reply.error.c_str(), static_cast<long long>(reply.errorCode));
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
            // "ni:" first: this request and those after it let polkit ask
            // nobody.
            if (selector.rfind("ni:", 0) == 0) {
                selector = selector.substr(3);
                connection->setAllowsUserInteraction(false);
            }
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
