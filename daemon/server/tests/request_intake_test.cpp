#include "daemon/server/request_intake.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/run_loop.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "testing/run_loop_wait.h"

namespace {

using namespace std::chrono_literals;

// Whether cond holds within a bound (for state other threads change).
bool becomes(const std::function<bool()>& cond)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// A client that sends faster than the main loop handles: its socket stops
// being read once its inbox is full, and every frame still arrives, in
// order, once the main loop runs; what is no property list within the
// limits arrives as nothing, in its place.
TEST(RequestIntake, AFullInboxStopsReadingAndEveryFrameArrivesInOrder)
{
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    auto dispatcher = ipc::Dispatcher::create();
    auto channel = ipc::Channel::adopt(fds[0], dispatcher);
    const int client = fds[1];
    ASSERT_TRUE(channel);

    VLRequestIntake::Limits limits;
    limits.framesPerConnection = 4;
    limits.decode.maxNodes = 100;
    auto intake = std::make_shared<VLRequestIntake>(limits);
    std::vector<std::optional<ns::Dict>> delivered;
    auto inbox = intake->open(channel, [&](std::optional<ns::Dict> message, const ns::Data&) {
        delivered.push_back(std::move(message));
    });
    channel->start({.frame = [intake, inbox](ns::Data payload) { intake->take(inbox, std::move(payload)); },
                    .closed = [](int) {}});

    // 40 requests, the 20th a list of 200 elements (past the bound of 100)
    // and the 30th no property list at all, written while the main loop
    // does not run.
    std::vector<std::optional<ns::Dict>> expected;
    std::thread writer([&] {
        for (int i = 0; i < 40; ++i) {
            std::string bytes;
            if (i == 19) {
                bytes = std::string(ipc::encodePayload(ns::Dict{{"n", ns::Array(std::vector<ns::Value>(200, 1))}})->view());
            } else if (i == 29) {
                bytes = "not a property list";
            } else {
                bytes = std::string(ipc::encodePayload(ns::Dict{{"n", i}})->view());
            }
            ipc::writeFrame(client, bytes, 30s);
        }
    });
    for (int i = 0; i < 40; ++i)
        expected.push_back(i == 19 || i == 29 ? std::nullopt : std::optional<ns::Dict>(ns::Dict{{"n", i}}));
    EXPECT_TRUE(becomes([&] { return channel->readingPaused(); })) << "a full inbox kept being read";
    EXPECT_LE(intake->heldBytes(), 5 * 64u);

    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return delivered.size() == 40; }));
    writer.join();
    EXPECT_EQ(delivered, expected);
    EXPECT_FALSE(channel->readingPaused());
    EXPECT_EQ(intake->heldBytes(), 0u);
    intake->close(inbox);
    channel->close();
    ::close(client);
}

} // namespace
