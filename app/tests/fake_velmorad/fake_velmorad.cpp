// A stand-in for velmorad that answers at once: the application's launch
// and its benchmark reach it instead of the real daemon.
//
//   fake_velmorad <socket> <record file> [--authorize granted|refused|dismissed]
//
// Listens on the socket (0666, so that another user's application can
// connect), answers setUIProxy:bundlePath:, getPID, compareFiles:… (YES),
// authorize (as told), setPreferences: and the other one-way requests, and
// "not built yet" to anything else. Every request goes into the record
// file as one line: "<selector> <arguments in one line>". Runs until
// SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "daemon/protocol/daemon_protocol.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/listener.h"

namespace {

std::mutex g_mutex;
std::FILE* g_record = nullptr;
std::string g_authorize = "granted";
std::vector<std::shared_ptr<ipc::Channel>> g_channels;

void record(const vld::Message& message)
{
    std::string text = ns::Value(message.arguments).description();
    for (auto& c : text)
        if (c == '\n') c = ' ';
    std::lock_guard lock(g_mutex);
    std::fprintf(g_record, "%s %s\n", message.selector.c_str(), text.c_str());
    std::fflush(g_record);
}

ns::Dict answer(const vld::Message& m)
{
    if (m.selector == "getPID") return vld::encodeReply(m.sequence, ns::Value(static_cast<std::int64_t>(::getpid())));
    if (m.selector == "compareFiles:directory1:directory2:") return vld::encodeReply(m.sequence, ns::Value(true));
    if (m.selector == "setUIProxy:bundlePath:") return vld::encodeReply(m.sequence, ns::Value());
    if (m.selector == vld::kAuthorizeRequest) {
        if (g_authorize == "refused")
            return vld::encodeErrorReply(m.sequence, vld::notAuthorisedText(m.selector), vld::kAuthorizationDenied);
        if (g_authorize == "dismissed")
            return vld::encodeErrorReply(m.sequence, vld::authorizationCanceledText(m.selector),
                                         vld::kAuthorizationCanceled);
        return vld::encodeReply(m.sequence, ns::Value());
    }
    return vld::encodeErrorReply(m.sequence, vld::notBuiltYetText(m.selector));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: fake_velmorad <socket> <record file> [--authorize how]\n");
        return 2;
    }
    for (int i = 3; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--authorize") g_authorize = argv[++i];
    g_record = std::fopen(argv[2], "a");
    if (!g_record) return 1;
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    ::unlink(argv[1]);
    ns::Error error;
    auto listener = ipc::Listener::bind(argv[1], &error);
    if (!listener) {
        std::fprintf(stderr, "fake_velmorad: %s\n", error.description().c_str());
        return 1;
    }
    listener->start([](std::shared_ptr<ipc::Channel> channel) {
        std::weak_ptr<ipc::Channel> weak = channel;
        channel->start({.frame =
                            [weak](ns::Data payload) {
                                auto dict = ipc::decodePayload(payload);
                                auto message = dict ? vld::decodeMessage(*dict) : std::nullopt;
                                auto c = weak.lock();
                                if (!message || !c || message->kind != vld::MessageKind::request) return;
                                record(*message);
                                const auto* spec = vld::findRequest(message->selector);
                                if (message->oneway || (spec && spec->answer == vld::Answer::oneway)) return;
                                c->sendMessage(answer(*message));
                            },
                        .closed = [](int) {}});
        std::lock_guard lock(g_mutex);
        g_channels.push_back(std::move(channel));
    });
    std::fprintf(stdout, "listening\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&signals, &signal);
    listener.reset();
    return 0;
}
