// The client's end against a stand-in daemon in this process: a real
// socket, whose replies the test scripts.
#include "tasks/daemon_connection.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/foundation/run_loop.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/listener.h"
#include "tasks/helper_proxy.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

// Answers each request with what script says (nullopt: no answer).
class StandIn {
public:
    using Script = std::function<std::optional<ns::Dict>(const vld::Message& request)>;

    // refusal: every peer is refused at accept with that text.
    StandIn(const std::string& path, Script script, std::optional<std::string> refusal = std::nullopt)
        : script_(std::move(script))
    {
        ns::Error error;
        listener_ = ipc::Listener::bind(path, &error);
        // ASSERT_TRUE cannot be used in a constructor, so a failed bind is recorded here and the
        // setup is left by hand.
        EXPECT_TRUE(listener_) << error.description();
        if (!listener_) return;
        if (refusal) {
            const auto payload = ipc::encodePayload(vld::encodeRefusal(*refusal));
            listener_->setPeerPolicy([frame = std::string(payload->view())](const auto&) {
                return ipc::PeerVerdict{false, frame};
            });
        }
        listener_->start([this](std::shared_ptr<ipc::Channel> channel) {
            {
                std::lock_guard lock(mutex_);
                // Keeps the channel alive and lets closeAll() and push() reach it; they take the
                // same lock, as accepting may happen on another thread.
                peers_.push_back(channel);
            }
            // The channel holds the callback below, so a strong reference to the channel inside it
            // would be a cycle.
            std::weak_ptr<ipc::Channel> weak = channel;
            channel->start({.frame =
                                [this, weak](ns::Data payload) {
                                    auto peer = weak.lock();
                                    auto dict = ipc::decodePayload(payload);
                                    auto message = dict ? vld::decodeMessage(*dict) : std::nullopt;
                                    // A payload that does not decode gets no answer and never
                                    // reaches the script.
                                    if (!peer || !message) return;
                                    if (auto answer = script_(*message)) peer->sendMessage(*answer);
                                },
                            .closed = [](int) {}});
        });
    }
    ~StandIn()
    {
        closeAll();
        if (listener_) listener_->close();
    }
    // The daemon dies: every client's stream ends.
    void closeAll()
    {
        std::lock_guard lock(mutex_);
        for (auto& p : peers_) p->close();
        peers_.clear();
    }
    void push(const ns::Dict& message)
    {
        std::lock_guard lock(mutex_);
        for (auto& p : peers_) p->sendMessage(message);
    }

private:
    Script script_;
    std::shared_ptr<ipc::Listener> listener_;
    std::mutex mutex_;
    std::vector<std::shared_ptr<ipc::Channel>> peers_;
};

// Records what a task is told as short lines in the order received, such as "progress half", so a
// test can compare the whole history at once. Its id is what a report names under "$uid$".
class Task : public VLUiDelegate {
public:
    explicit Task(std::string id) : id_(std::move(id)) {}
    void progressReport(const ns::Dict& d) override { events.push_back("progress " + d.get("info").stringValue()); }
    void endAsyncCommand(const ns::Dict& d) override
    {
        events.push_back("end " + d.get("error").stringValue() + " " + d.get("info").stringValue());
    }
    std::optional<std::string> delegateID() const override { return id_; }
    std::vector<std::string> events;

private:
    std::string id_;
};

// Turns the main run loop in slices of 20 ms until done() holds, since work delivered through that
// loop would not happen while the test merely slept. done() is tested first, so a condition
// already met returns without turning the loop; past the limit the answer is false.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        ns::RunLoop::main()->runOnce(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(DaemonConnection, APeerThatIsNotTheExpectedUserIsNeverSpokenTo)
{
    velmora_test::ScratchDir dir("daemonconn");
    const std::string path = dir.file("d.sock");
    std::atomic<int> requests{0};
    StandIn standIn(path, [&](const vld::Message& m) -> std::optional<ns::Dict> {
        ++requests;
        return vld::encodeReply(m.sequence, ns::Value(1));
    });
    ns::Error error;
    EXPECT_FALSE(VLDaemonConnection::connect(path, &error, ::getuid() + 1));
    EXPECT_EQ(error.code(), EACCES);
    auto good = VLDaemonConnection::connect(path, &error, ::getuid());
    ASSERT_TRUE(good);
    EXPECT_TRUE(good->call("getPID", {}).ok);
    EXPECT_EQ(requests.load(), 1) << "the refused connection sent something";
}

// The refusal is built from its text alone, without the request's sequence number, so the client
// cannot match it to a call by number. The second call checks that the connection goes on giving
// the same answer.
TEST(DaemonConnection, ARefusalAnswersEveryRequestWithItsText)
{
    velmora_test::ScratchDir dir("daemonconn");
    const std::string path = dir.file("d.sock");
    StandIn standIn(path, [](const vld::Message&) { return std::optional<ns::Dict>(vld::encodeRefusal("go away")); });
    auto connection = VLDaemonConnection::connect(path, nullptr, ::getuid());
    ASSERT_TRUE(connection);
    for (int i = 0; i < 2; ++i) {
        auto reply = connection->call("getPID", {});
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "go away");
    }
}

TEST(DaemonConnection, APeerRefusedAtAcceptLearnsWhyWhateverTheOrderOfEvents)
{
    velmora_test::ScratchDir dir("daemonconn");
    const std::string path = dir.file("d.sock");
    // The script never answers, so the expected text can only come from the refusal at accept.
    StandIn standIn(path, [](const vld::Message&) { return std::optional<ns::Dict>(); }, "refused: not one of ours");
    // The refusal and the end of the stream may come before or after the
    // first request leaves.
    for (int i = 0; i < 40; ++i) {
        auto connection = VLDaemonConnection::connect(path, nullptr, ::getuid());
        ASSERT_TRUE(connection);
        // Odd rounds give the refusal time to arrive before the request; even rounds send at once.
        if (i % 2) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(connection->call("getPID", {}).error, "refused: not one of ours") << i;
    }
}

// A serial above 0 is returned as it is and no report follows. For 0 or less the call returns a
// negative number (0 becomes -1, -5 stays -5) and the task also gets a "not_started" end.
TEST(HelperProxySerials, OnlyAPositiveSerialIsAStartedCommand)
{
    velmora_test::ScratchDir dir("daemonconn");
    const std::string path = dir.file("d.sock");
    struct Case {
        std::int64_t daemonSerial;
        std::int32_t answered;
        bool notStartedReport;
    };
    for (const Case c : {Case{7, 7, false}, Case{0, -1, true}, Case{-1, -1, true}, Case{-5, -5, true}}) {
        StandIn standIn(path, [&](const vld::Message& m) {
            return std::optional<ns::Dict>(vld::encodeReply(m.sequence, ns::Value(c.daemonSerial)));
        });
        auto app = std::make_shared<Task>("app");
        auto proxy = VLHelperProxy::initWithPath("velmorad", nullptr, VLDaemonConnection::connect(path, nullptr, ::getuid()));
        auto task = std::make_shared<Task>("t" + std::to_string(c.daemonSerial));
        EXPECT_EQ(proxy->startCommand("startScan:", ns::Dict{}, task), c.answered) << c.daemonSerial;
        // The condition never holds, so the loop turns for the full 300 ms: time for an expected
        // report to arrive and for an unexpected one to show.
        runUntil([] { return false; }, 300ms);
        if (c.notStartedReport)
            EXPECT_EQ(task->events, (std::vector<std::string>{std::string("end not_started ") + vl_not_started_text}))
                << c.daemonSerial;
        else
            EXPECT_TRUE(task->events.empty()) << c.daemonSerial;
        VLHelperProxy::setHelperProxy(nullptr);
    }
}

TEST(HelperProxyDeath, EveryOutstandingCommandFailsAtOnceWhenTheDaemonDies)
{
    velmora_test::ScratchDir dir("daemonconn");
    const std::string path = dir.file("d.sock");
    std::atomic<std::int64_t> serial{0};
    StandIn standIn(path, [&](const vld::Message& m) {
        // Counting up from 1 gives the commands positive serials that differ, so both count as
        // started.
        return std::optional<ns::Dict>(vld::encodeReply(m.sequence, ns::Value(++serial)));
    });
    auto proxy = VLHelperProxy::initWithPath("velmorad", nullptr, VLDaemonConnection::connect(path, nullptr, ::getuid()));
    std::atomic<bool> reconnected{false};
    proxy->setReconnectHandler([&] { reconnected = true; });
    auto a = std::make_shared<Task>("a");
    auto b = std::make_shared<Task>("b");
    ASSERT_GT(proxy->startCommand("startScan:", ns::Dict{}, a), 0);
    ASSERT_GT(proxy->startCommand("startScan:", ns::Dict{}, b), 0);
    standIn.push(vld::encodeReport(vld::kProgressReport, vld::kReportToDelegate, ns::Dict{{"$uid$", "a"}, {"info", "half"}}));
    // The progress has to be delivered before the stream is closed, because the exact order of a's
    // events is compared below.
    ASSERT_TRUE(runUntil([&] { return !a->events.empty(); }));
    standIn.closeAll();
    ASSERT_TRUE(runUntil([&] { return a->events.size() == 2 && !b->events.empty(); }));
    const std::string failed = std::string("end failed ") + vl_daemon_lost_text;
    EXPECT_EQ(a->events, (std::vector<std::string>{"progress half", failed}));
    // b has only the failure: the progress report named a and must not reach it.
    EXPECT_EQ(b->events, (std::vector<std::string>{failed}));
    EXPECT_TRUE(reconnected.load());
    // The failed commands are also dropped from the proxy, not just told.
    EXPECT_EQ(proxy->delegateCount(), 0u);
    // Without a daemon the proxy answers safely.
    EXPECT_EQ(proxy->getPID(), -1);
    VLHelperProxy::setHelperProxy(nullptr);
}

} // namespace
