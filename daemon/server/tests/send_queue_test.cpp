#include "daemon/server/send_queue.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"

namespace {

using namespace std::chrono_literals;

// One end of a socket pair as a channel of the daemon's; the other end is
// the client, which reads or not as the test likes.
struct Pair {
    Pair()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0) {
            channel = ipc::Channel::adopt(fds[0]);
            client = fds[1];
        }
    }
    ~Pair()
    {
        if (client >= 0) ::close(client);
    }
    std::shared_ptr<ipc::Channel> channel;
    int client = -1;
};

// The connections' queues share one budget: a client that leaves its
// frames unread is dropped when the queues together would pass it, while
// a client that reads is still served.
TEST(SendQueue, AClientThatDoesNotReadIsDroppedAtTheBudgetOfAllQueuesAndOthersAreServed)
{
    auto budget = std::make_shared<VLSendBudget>(512 * 1024);
    Pair idle, reading;
    ASSERT_TRUE(idle.channel && reading.channel);
    // Each queue alone may hold far more than the budget.
    VLSendQueue idleQueue(idle.channel, 64u << 20, 60s, budget);
    VLSendQueue readingQueue(reading.channel, 64u << 20, 60s, budget);
    const ns::Dict big{{"blob", ns::Data(std::string(32 * 1024, 'b'))}};
    bool dropped = false;
    int pushed = 0;
    // The socket takes a few hundred kilobytes; then the queue fills.
    for (; pushed < 200 && !dropped; ++pushed) dropped = !idleQueue.push(big);
    ASSERT_TRUE(dropped) << "a client that does not read was kept past the budget";
    EXPECT_NE(idleQueue.dropReason().find("for all clients"), std::string::npos) << idleQueue.dropReason();
    EXPECT_EQ(idleQueue.queuedBytes(), 0u);
    EXPECT_EQ(budget->bytes.load(), 0u) << "the dropped queue's bytes still count";

    // The reading client gets what is sent to it, whole.
    ASSERT_TRUE(readingQueue.push(ns::Dict{{"reply", 7}}));
    ns::Error error;
    const auto frame = ipc::readFrame(reading.client, 10s, &error);
    ASSERT_TRUE(frame) << error.description();
    EXPECT_EQ(ipc::decodePayload(*frame), (ns::Dict{{"reply", 7}}));
    EXPECT_TRUE(readingQueue.dropReason().empty());
}

} // namespace
