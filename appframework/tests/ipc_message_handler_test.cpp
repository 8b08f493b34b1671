// Handing a received packet to the code that waits for it: KTIPCHandler,
// KTIPCMessageContext and KTIPCContext.
#include "appframework/ipc_message.h"
#include "appframework/tests/fake_ipc_connection.h"

#include "base/async_queue.h"
#include "platform/foundation/plist.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using ipcmsgtest::FakeConnection;

// Encodes the dictionary as a binary property list. A failed encoding is recorded as a test
// failure and yields empty data, so the caller carries on instead of reading an empty optional.
ns::Data packetOf(const ns::Dict& dict)
{
    auto data = ns::dataFromPropertyList(ns::Value(dict), ns::PropertyListFormat::Binary);
    EXPECT_TRUE(data);
    return data.value_or(ns::Data());
}

// What one handler call saw.
struct Delivery {
    std::shared_ptr<KTIPCMessage> message;
    std::thread::id thread;
};

// A handler whose calls can be awaited.
class Recorder {
public:
    // The closure holds a bare pointer to this recorder, so the recorder has to outlive every call
    // made through it.
    KTIPCHandler::Handler handler()
    {
        return [this](std::shared_ptr<KTIPCMessage> message) {
            std::lock_guard lock(mutex_);
            deliveries_.push_back({std::move(message), std::this_thread::get_id()});
            // Notifying while the lock is held matters: a waiter cannot see the new count until
            // this call has finished, so a test that returns and destroys the recorder cannot pull
            // cv_ away from under it.
            cv_.notify_all();
        };
    }
    // Blocks without a time limit until at least count calls have been recorded. The result is a
    // copy, so each message is then held both by the caller and by the recorder until both let go.
    std::vector<Delivery> waitFor(std::size_t count)
    {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return deliveries_.size() >= count; });
        return deliveries_;
    }
    void clear()
    {
        std::lock_guard lock(mutex_);
        deliveries_.clear();
    }

private:
    // Guards deliveries_, which a queue's thread appends to while the test's thread reads it.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<Delivery> deliveries_;
};

TEST(IPCHandler, DeliversTheMessageOnItsQueue)
{
    auto queue = std::make_shared<KT::async::queue>("kt.test.ipc-handler", true, 0);
    Recorder recorder;
    auto handler = KTIPCHandler::handlerWithDelegate(queue, recorder.handler());
    EXPECT_EQ(&handler->delegate(), queue.get());

    FakeConnection connection;
    bool finalized = false;
    // A plain bool is enough, because the last reference to the context is dropped on this thread,
    // at the end of the test.
    auto context = KTIPCMessageContext::contextWithContext(std::string("reply-to-7"), [&] { finalized = true; });
    const ns::Dict entries{{"_tY", "KTuninstall"}, {"KTurl", "file:///x/"}};
    handler->invokeWithConnection(connection.connection, packetOf(entries), context,
                                  std::any(std::string("transport message")));
    // Gives up the test's own reference, so that from here on the context lives through the
    // delivery and the message alone.
    context.reset();

    // This can return while the delivery task is still unwinding and holding its references, which
    // is why the queue is waited for next.
    auto got = recorder.waitFor(1);
    queue->wait(); // the delivery task, and what it held, is gone
    ASSERT_EQ(got.size(), 1u);
    ASSERT_TRUE(got[0].message);
    EXPECT_NE(got[0].thread, std::this_thread::get_id());
    auto message = got[0].message;
    EXPECT_EQ(message->type(), std::optional<std::string>("KTuninstall"));
    EXPECT_EQ(message->objectForKey("KTurl"), ns::Value("file:///x/"));
    EXPECT_EQ(message->connection().lock(), connection.connection);
    auto held = message->messageContext();
    ASSERT_TRUE(held);
    EXPECT_EQ(std::any_cast<std::string>(held->context()), "reply-to-7");
    // The transport's own message is not kept anywhere in the message.
    EXPECT_EQ(message->allKeys(), (std::vector<std::string>{"KTurl", "__ob_Xc_", "_tY"}));

    // The message holds the context: it is finalized when the message and
    // the reply made from it are gone, not before.
    auto reply = KTIPCMessage::replyToMessage(*message, "done");
    // The message is held by got, message and the recorder, and the context by held as well. All
    // four must let go before the check can show that the reply alone keeps the context alive.
    got.clear();
    held.reset();
    message.reset();
    recorder.clear();
    EXPECT_FALSE(finalized);
    EXPECT_EQ(reply->messageContext()->context().type(), typeid(std::string));
    reply.reset();
    EXPECT_TRUE(finalized);
}

// The context is filed under whatever name it carries when the packet is handed over. After the
// renaming, the lookup without a name finds nothing and the lookup by that name finds the same
// object.
TEST(IPCHandler, ContextUnderItsOwnName)
{
    Recorder recorder;
    auto handler = KTIPCHandler::handlerWithDelegate(nullptr, recorder.handler());
    auto context = KTIPCMessageContext::contextWithContext(7, nullptr);
    context->setName("__ob_Mc_");
    handler->invokeWithConnection(nullptr, packetOf({{"_tY", "x"}}), context);
    auto got = recorder.waitFor(1);
    ASSERT_TRUE(got[0].message);
    EXPECT_FALSE(got[0].message->messageContext());
    EXPECT_EQ(got[0].message->messageContext("__ob_Mc_"), context);
    // The short name "Mc" becomes the key "__ob_Mc_", and the entry stored there is the shared
    // pointer itself.
    EXPECT_EQ(got[0].message->OOBObjectForKey("Mc").type(), typeid(std::shared_ptr<KTIPCMessageContext>));
    EXPECT_TRUE(got[0].message->connection().expired());
}

// An absent packet is still delivered, as a null message, so a handler has to test its argument
// before using it. A null queue selects the default queue, compared here by address.
TEST(IPCHandler, NoPacketGivesNil)
{
    Recorder recorder;
    auto handler = KTIPCHandler::handlerWithDelegate(nullptr, recorder.handler());
    EXPECT_EQ(&handler->delegate(), &KT::async::default_queue());
    FakeConnection connection;
    handler->invokeWithConnection(connection.connection, std::nullopt,
                                  KTIPCMessageContext::contextWithContext(1, nullptr));
    auto got = recorder.waitFor(1);
    EXPECT_FALSE(got[0].message);
}

TEST(IPCHandler, UndecodablePacketStillReachesTheHandler)
{
    // A packet that is a property list but no dictionary: the handler
    // learns of it through the message's error.
    Recorder recorder;
    auto handler = KTIPCHandler::handlerWithDelegate(nullptr, recorder.handler());
    auto packet = ns::dataFromPropertyList(ns::Value(ns::Array{1}), ns::PropertyListFormat::Binary);
    handler->invokeWithConnection(nullptr, packet, nullptr);
    auto got = recorder.waitFor(1);
    ASSERT_TRUE(got[0].message);
    auto error = got[0].message->error();
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->is("NSPOSIXErrorDomain", EINVAL));
}

TEST(IPCHandler, SerialQueueKeepsTheOrder)
{
    KT::async::queue queue("kt.test.ipc-order", true, 0);
    Recorder recorder;
    // The queue is passed by reference here, not as a shared pointer, so the handler borrows it
    // and this test keeps ownership.
    auto handler = KTIPCHandler::handlerWithDelegate(queue, recorder.handler());
    constexpr int kCount = 50;
    for (int i = 0; i < kCount; ++i)
        handler->invokeWithConnection(nullptr, packetOf({{"_tY", "n"}, {"i", i}}), nullptr);
    auto got = recorder.waitFor(kCount);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(kCount));
    for (int i = 0; i < kCount; ++i) {
        ASSERT_TRUE(got[i].message);
        EXPECT_EQ(got[i].message->objectForKey("i"), ns::Value(i));
        EXPECT_EQ(got[i].thread, got[0].thread);
    }
    // A borrowed queue stays usable after the handler is gone.
    handler.reset();
    std::packaged_task<void()> probe([] {});
    auto done = probe.get_future();
    // The future becomes ready once the queue has run the probe, so getting past done.get() proves
    // that the queue still executes tasks.
    queue.async(std::move(probe));
    done.get();
    EXPECT_FALSE(queue.dead());
}

TEST(IPCHandler, DestroyedQueueDropsTheDelivery)
{
    KT::async::queue owner("kt.test.ipc-dead", true, 0);
    // The copy shares state with its owner: destroying the owner makes the copy report itself dead
    // as well.
    auto copy = std::make_shared<KT::async::queue>(owner);
    owner.destroy();
    ASSERT_TRUE(copy->dead());
    std::atomic<int> calls{0};
    auto handler = KTIPCHandler::handlerWithDelegate(copy, [&](std::shared_ptr<KTIPCMessage>) { ++calls; });
    bool finalized = false;
    auto context = KTIPCMessageContext::contextWithContext(0, [&] { finalized = true; });
    handler->invokeWithConnection(nullptr, packetOf({{"_tY", "x"}}), context);
    // With this reference gone, only a delivery still pending could keep the context alive, so a
    // finalizer that has run shows that nothing was left queued.
    context.reset();
    // The refused task, and the message and context it held, are gone.
    EXPECT_TRUE(finalized);
    EXPECT_EQ(calls.load(), 0);
}

TEST(IPCMessageContext, FinalizerRunsExactlyOnce)
{
    int runs = 0;
    int replaced = 0;
    {
        // This finalizer is replaced before the context dies, so its counter must stay at zero to
        // the end.
        auto context = KTIPCMessageContext::contextWithContext(nullptr, [&] { ++replaced; });
        EXPECT_EQ(context->name(), "__ob_Xc_");
        context->setFinalizer([&] { ++runs; });
        ASSERT_TRUE(context->finalizer());
        auto first = KTIPCMessage::message();
        auto second = KTIPCMessage::message();
        first->setAnyObject(context, context->name());
        second->setAnyObject(context, context->name());
        // The copied message shares the context, which makes three messages holding it. Releasing
        // two of them must not run the finalizer; releasing the third must.
        auto copy = first->copy();
        context.reset();
        first.reset();
        copy.reset();
        EXPECT_EQ(runs, 0);
        second.reset();
        EXPECT_EQ(runs, 1);
    }
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(replaced, 0);

    // No finalizer: nothing to run.
    auto bare = KTIPCMessageContext::contextWithContext(5, nullptr);
    EXPECT_FALSE(bare->finalizer());
    EXPECT_EQ(std::any_cast<int>(bare->context()), 5);
}

TEST(IPCContext, DefaultsAndSettings)
{
    auto context = KTIPCContext::context();
    EXPECT_EQ(context->timeout(), 5.0);
    EXPECT_FALSE(context->aerrorHandler());
    EXPECT_FALSE(context->serverHandler());

    context->setTimeout(0.25);
    EXPECT_EQ(context->timeout(), 0.25);
    auto handler = KTIPCHandler::handlerWithDelegate(nullptr, [](std::shared_ptr<KTIPCMessage>) {});
    context->setServerHandler(handler);
    EXPECT_EQ(context->serverHandler(), handler);
    context->setAerrorHandler(KTIPCServiceTagBlock("svc"));
    ASSERT_TRUE(context->aerrorHandler());
    std::optional<ns::Data> slot;
    // The block returns false and yet fills the slot, so the result has to be read from the slot
    // and not from the return value.
    EXPECT_FALSE(context->aerrorHandler()(ns::Data(), slot));
    EXPECT_EQ(slot->length(), 8u);
    context->setAerrorHandler(nullptr);
    context->setServerHandler(nullptr);
    EXPECT_FALSE(context->aerrorHandler());
    EXPECT_FALSE(context->serverHandler());
}

TEST(IPCContext, TagBlockSwappedWhileReadersUseIt)
{
    // Transports read the tag block on their own queues while the owner may
    // replace it; every read gets one whole block.
    auto context = KTIPCContext::context();
    const std::vector<std::string> services = {"one", "two"};
    // The expected tag for each service, computed up front so the loop can tell a whole block from
    // a mixed one.
    std::vector<ns::Data> tags;
    for (const auto& s : services) {
        std::optional<ns::Data> slot;
        KTIPCServiceTagBlock(s)(ns::Data(), slot);
        tags.push_back(*slot);
    }
    context->setAerrorHandler(KTIPCServiceTagBlock(services[0]));
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::thread writer([&] {
        // Even rounds install the block for "one" and odd rounds the block for "two", so a read
        // may meet either of them but no third value.
        for (int i = 0; i < 2000; ++i)
            context->setAerrorHandler(KTIPCServiceTagBlock(services[i % 2]));
        stop = true;
    });
    while (!stop.load()) {
        std::optional<ns::Data> slot;
        // Takes a copy of the block, so the call below works on one block even if the writer
        // replaces it in between.
        auto block = context->aerrorHandler();
        if (!block) {
            ++bad;
            continue;
        }
        block(ns::Data(), slot);
        if (!slot || (*slot != tags[0] && *slot != tags[1]))
            ++bad;
    }
    writer.join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
