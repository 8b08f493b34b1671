/*
 * Runs the connection class over its XPC-style transport from three sides: both ends in this
 * process, a raw socket on which the test reads and writes the frames itself, and a separate peer
 * program. Service records requests and nulls and passes each request to a reaction the test can
 * replace; Replies gathers what comes back by request number. Both records are shared with their
 * handlers and locked by their Waiter, while reactions run outside that lock. Creation and death
 * notices come through the main queue, so a test has to pump it to see them. The last test feeds
 * data straight into a connection that has no transport.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "appframework/ipc_connection.h"
#include "appframework/tests/ipc_connection_test_support.h"
#include "platform/foundation/plist.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/listener.h"

namespace {

using namespace ipcconntest;
using namespace std::chrono_literals;

using MessagePtr = std::shared_ptr<KTIPCMessage>;

// Gives -1 for a null message, a missing key and a value that is no integer. The numbers the tests
// send are zero or more, so -1 cannot be mistaken for one of them.
std::int64_t intOf(const MessagePtr& m, const char* key)
{
    auto v = m ? m->objectForKey(key) : std::nullopt;
    return v ? v->int64().value_or(-1) : -1;
}

// A service whose handler records every request (and the nulls) and lets
// the test decide what to answer. The handler holds the record itself, so
// a delivery after the test's end finds it alive.
struct ServiceRecord {
    Waiter waiter;
    std::vector<MessagePtr> requests;
    int nulls = 0;
    // May be empty: the request is then recorded and left unanswered, which is how tests keep a
    // client waiting.
    std::function<void(const MessagePtr&)> onRequest;
};

// The service end of a test. Arrivals are recorded first and reacted to second, so a reaction that
// reads requests() finds its own request in the list.
class Service {
public:
    explicit Service(const std::string& name) : record_(std::make_shared<ServiceRecord>())
    {
        auto record = record_;
        connection = KTIPCConnection::serviceConnectionWithXPCName(name, nullptr, [record](MessagePtr request) {
            // Copied under the lock and called after it. Reactions may call requests(), which
            // takes the same non-recursive mutex, and the copy stays valid if setOnRequest
            // replaces the original during the call.
            std::function<void(const MessagePtr&)> react;
            record->waiter.update([&] {
                if (request) {
                    record->requests.push_back(request);
                } else {
                    ++record->nulls;
                }
                react = record->onRequest;
            });
            // Nulls are counted but not passed on, so reactions need no check for them.
            if (request && react) react(request);
        });
    }
    ~Service()
    {
        // Cleared before the close, because a reaction may refer to this object or to the test's
        // locals; a delivery that is recorded from here on finds none to call.
        record_->waiter.update([&] { record_->onRequest = nullptr; });
        if (connection) connection->close();
    }

    // Answers request with a reply carrying "echo" = its "n".
    static void answer(const MessagePtr& request, const std::shared_ptr<KTIPCConnection>& via = nullptr)
    {
        auto reply = KTIPCMessage::replyToMessage(*request, "pong");
        reply->setObject(ns::Value(intOf(request, "n")), "echo");
        // Without via, the reply leaves through the child the request arrived on. That reference
        // is weak and gives null once the child has died, which the assertion below reports.
        auto connection = via ? via : request->connection().lock();
        ASSERT_TRUE(connection);
        connection->sendMessage(reply);
    }

    // Concerns later arrivals; requests already recorded are not run through the new reaction.
    void setOnRequest(std::function<void(const MessagePtr&)> f)
    {
        record_->waiter.update([&] { record_->onRequest = std::move(f); });
    }
    bool waitFor(const std::function<bool(const ServiceRecord&)>& pred)
    {
        // The predicate runs under the lock and has to read the record it is given: requests() or
        // nulls() would lock the mutex a second time.
        return record_->waiter.waitFor([&] { return pred(*record_); });
    }
    // A copy of the record's lists, taken under its lock.
    std::vector<MessagePtr> requests()
    {
        std::lock_guard lock(record_->waiter.mutex());
        return record_->requests;
    }
    int nulls()
    {
        std::lock_guard lock(record_->waiter.mutex());
        return record_->nulls;
    }

    // Null when the factory refused the name; tests that expect success check it first.
    std::shared_ptr<KTIPCConnection> connection;

private:
    std::shared_ptr<ServiceRecord> record_;
};

// The number travels as "n" and comes back as "echo", which ties a reply to its request
// independently of the transport's own bookkeeping.
MessagePtr ping(std::int64_t n)
{
    auto m = KTIPCMessage::messageWithType("ping");
    m->setObject(ns::Value(n), "n");
    return m;
}

// Replies as they come back, by request number; the handlers share the
// record, so a late null finds it alive.
class Replies {
public:
    KTIPCConnection::Reply handlerFor(std::int64_t n)
    {
        auto r = record_;
        return [r, n](MessagePtr reply) {
            r->waiter.update([&] {
                if (reply) {
                    // A second reply to the same number would replace the first and leave the size
                    // unchanged.
                    r->byRequest[n] = reply;
                } else {
                    // Nulls are counted without their number: a test learns how many handlers
                    // heard null, not which.
                    ++r->nulls;
                }
            });
        };
    }
    bool waitForCount(std::size_t replies, int nullCount = 0)
    {
        // Both counts must match exactly. waitForCount(0, 3) holds once three handlers have heard
        // null and no real reply has come; one reply too many makes it run into the time limit and
        // fail.
        return record_->waiter.waitFor(
            [&] { return record_->byRequest.size() == replies && record_->nulls == nullCount; });
    }
    MessagePtr reply(std::int64_t n)
    {
        std::lock_guard lock(record_->waiter.mutex());
        auto it = record_->byRequest.find(n);
        // Null means that no real reply is stored; whether the handler heard null shows in
        // nulls().
        return it == record_->byRequest.end() ? nullptr : it->second;
    }
    std::map<std::int64_t, MessagePtr> all()
    {
        std::lock_guard lock(record_->waiter.mutex());
        // A copy, so the caller can walk through it while handlers go on adding.
        return record_->byRequest;
    }
    int nulls()
    {
        std::lock_guard lock(record_->waiter.mutex());
        return record_->nulls;
    }

private:
    struct Record {
        Waiter waiter;
        std::map<std::int64_t, MessagePtr> byRequest;
        int nulls = 0;
    };
    // Copies of a Replies object share this record, so a lambda may capture one by value and the
    // test still sees what it gathers.
    std::shared_ptr<Record> record_ = std::make_shared<Record>();
};

class IpcXPCConnection : public ConnectionTest {};

TEST_F(IpcXPCConnection, ARequestGetsItsReplyWithTypesAndConnection)
{
    Service service(service_);
    ASSERT_TRUE(service.connection);
    service.setOnRequest([](const MessagePtr& r) { Service::answer(r); });
    auto client = KTIPCConnection::connectionWithXPCServiceName(service_, false);
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->isServer());

    Replies replies;
    client->sendMessage(ping(41), replies.handlerFor(41));
    ASSERT_TRUE(replies.waitForCount(1));
    const auto reply = replies.reply(41);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->type(), "pong");
    // The reply names the type of the request it answers, next to its own type "pong".
    EXPECT_EQ(reply->objectForKey(KTIPCReplyTypeKey), ns::Value("ping"));
    EXPECT_EQ(intOf(reply, "echo"), 41);
    // On the asking side, a reply belongs to the client connection itself.
    EXPECT_EQ(reply->connection().lock(), client);
    // The reply context never travels.
    EXPECT_FALSE(reply->messageContext());

    // The request arrived on the service's child for this peer.
    ASSERT_EQ(service.requests().size(), 1u);
    // The weak reference in the request leads to the child made for this client, not to the
    // listening connection that the test created.
    auto child = service.requests()[0]->connection().lock();
    ASSERT_TRUE(child);
    EXPECT_NE(child, service.connection);
    EXPECT_TRUE(child->isChild());
    EXPECT_TRUE(child->isServer()) << "the child shares the service's context";
    EXPECT_EQ(child->context(), service.connection->context());
    ASSERT_TRUE(child->peerCredentials());
    // The client is in this process, so the credentials must show our own pid.
    EXPECT_EQ(child->peerCredentials()->pid, ::getpid());
    // The entry for request 41 has to be gone once its reply was handed over, or the table would
    // grow with each request.
    EXPECT_EQ(static_cast<KTIPCConnectionXPC*>(client.get())->pendingReplyCount(), 0u);
}

TEST_F(IpcXPCConnection, ManyRequestsAtOnceEachFindTheirOwnReply)
{
    constexpr int kThreads = 8;
    constexpr int kPerThread = 25;
    // 8 threads with 25 requests each: 200.
    constexpr std::size_t kTotal = kThreads * kPerThread;
    Service service(service_);
    // Held until all have arrived, then answered in a shuffled order.
    service.setOnRequest([&service](const MessagePtr&) {
        std::vector<MessagePtr> all = service.requests();
        // The reaction runs for each arrival and does nothing until the list is complete, so all
        // 200 replies are pending together.
        if (all.size() != kTotal) return;
        // The fixed seed makes the shuffle repeatable for a given order of arrival; that order
        // itself depends on the threads.
        std::shuffle(all.begin(), all.end(), std::mt19937(11));
        for (auto& r : all) Service::answer(r);
    });
    auto client = KTIPCConnection::connectionWithXPCServiceName(service_, false);
    ASSERT_TRUE(client);
    Replies replies;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Distinct across threads, since i stays below 1000: the seventh request of thread
                // 3 is 3006.
                const std::int64_t n = t * 1000 + i;
                client->sendMessage(ping(n), replies.handlerFor(n));
            }
        });
    }
    for (auto& t : threads) t.join();
    // Joining the threads shows that the sends were called; the replies arrive on their own time
    // and need a wait.
    ASSERT_TRUE(replies.waitForCount(kTotal));
    for (const auto& [n, reply] : replies.all()) {
        // The key is the number that was asked, the echo the number that was answered. Two swapped
        // replies would show here as a mismatch.
        EXPECT_EQ(intOf(reply, "echo"), n);
        EXPECT_EQ(reply->type(), "pong");
    }
    EXPECT_EQ(static_cast<KTIPCConnectionXPC*>(client.get())->pendingReplyCount(), 0u);
}

TEST_F(IpcXPCConnection, AReplyGoesToThePeerThatAskedWhicheverConnectionSendsIt)
{
    Service service(service_);
    auto a = KTIPCConnection::connectionWithXPCServiceName(service_, false);
    auto b = KTIPCConnection::connectionWithXPCServiceName(service_, false);
    ASSERT_TRUE(a && b);
    Replies fromA;
    Replies fromB;
    a->sendMessage(ping(1), fromA.handlerFor(1));
    b->sendMessage(ping(2), fromB.handlerFor(2));
    // The clients are independent, so either request may be first in the list.
    ASSERT_TRUE(service.waitFor([](const ServiceRecord& r) { return r.requests.size() == 2; }));
    MessagePtr requestA;
    MessagePtr requestB;
    // The conditional picks the variable to assign to: the request with "n" = 1 came from a, the
    // other from b.
    for (auto& r : service.requests()) (intOf(r, "n") == 1 ? requestA : requestB) = r;
    ASSERT_TRUE(requestA && requestB);
    auto childA = requestA->connection().lock();
    auto childB = requestB->connection().lock();
    ASSERT_TRUE(childA && childB);
    EXPECT_NE(childA, childB);
    // Each answered through the other peer's child: the reply context
    // decides where it goes.
    Service::answer(requestA, childB);
    Service::answer(requestB, childA);
    ASSERT_TRUE(fromA.waitForCount(1));
    ASSERT_TRUE(fromB.waitForCount(1));
    // Had the sending child decided the way, a would have been sent the reply with echo 2.
    EXPECT_EQ(intOf(fromA.reply(1), "echo"), 1);
    EXPECT_EQ(intOf(fromB.reply(2), "echo"), 2);
}

TEST_F(IpcXPCConnection, APeersDeathIsItsChildsAndTheServicesIsTheHandlers)
{
    // Observes from before the service exists and, being declared first, is destroyed last, so
    // notices from the whole test reach a live object.
    NotificationLog notes;
    Service service(service_);
    service.setOnRequest([](const MessagePtr& r) { Service::answer(r); });
    auto client = KTIPCConnection::connectionWithXPCServiceName(service_, false);
    ASSERT_TRUE(client);
    Replies replies;
    client->sendMessage(ping(5), replies.handlerFor(5));
    ASSERT_TRUE(replies.waitForCount(1));
    // The strong reference keeps the child's address valid for the counts below, after the service
    // has let go of it.
    std::shared_ptr<KTIPCConnection> child = service.requests()[0]->connection().lock();
    ASSERT_TRUE(child);

    // The peer goes: its child dies, the service's handler hears nothing.
    client->close();
    // The test runs on the main thread, where these notices are delivered, so it must pump;
    // sleeping or blocking here would hold them back.
    ASSERT_TRUE(pumpUntil([&] { return notes.count(KTIPCConnectionDiedNotification, child.get()) == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return notes.count(KTIPCConnectionDiedNotification, client.get()) == 1; }));
    EXPECT_TRUE(child->isDead());
    EXPECT_TRUE(client->isDead());
    EXPECT_FALSE(child->isServer()) << "a dead child let go of the service's context";
    EXPECT_TRUE(service.connection->isServer());
    // A message that arrived on the child forgets it.
    EXPECT_FALSE(service.requests()[0]->connection().lock());

    // The service itself goes: its handler hears null once, then the
    // notification follows on the main queue.
    service.connection->close();
    ASSERT_TRUE(service.waitFor([](const ServiceRecord& r) { return r.nulls == 1; }));
    ASSERT_TRUE(
        pumpUntil([&] { return notes.count(KTIPCConnectionDiedNotification, service.connection.get()) == 1; }));
    // A second close must change nothing.
    service.connection->close();
    // A second notice would have been queued by the close; letting the queue run gives it the
    // chance to be counted before the checks.
    drainMainQueue();
    EXPECT_EQ(notes.count(KTIPCConnectionDiedNotification, service.connection.get()), 1u);
    EXPECT_EQ(notes.count(KTIPCConnectionDiedNotification, child.get()), 1u);
    EXPECT_EQ(service.nulls(), 1);
    EXPECT_TRUE(notes.allOnMainThread());
}

TEST_F(IpcXPCConnection, WaitingRepliesHearNullWhenThePeerGoesAndSoDoesASendAfterwards)
{
    NotificationLog notes;
    Service service(service_); // never answers
    auto client = KTIPCConnection::connectionWithXPCServiceName(service_, false);
    ASSERT_TRUE(client);
    Replies replies;
    // Sent without waiting in between: this transport allows several requests to be open on one
    // connection.
    for (int n = 0; n < 3; ++n) client->sendMessage(ping(n), replies.handlerFor(n));
    // Wait for the arrivals first, so that the close below meets requests that have really left
    // the client.
    ASSERT_TRUE(service.waitFor([](const ServiceRecord& r) { return r.requests.size() == 3; }));
    EXPECT_EQ(static_cast<KTIPCConnectionXPC*>(client.get())->pendingReplyCount(), 3u);

    // The service drops this peer.
    auto child = service.requests()[0]->connection().lock();
    ASSERT_TRUE(child);
    // Closing the child ends this one peer from the service's side; the listening connection stays
    // open.
    child->close();
    // Three nulls and no reply: each waiting handler hears of the loss itself.
    ASSERT_TRUE(replies.waitForCount(0, 3));
    EXPECT_EQ(log_->count("xipc: error waiting for reply: Connection invalid"), 3u);
    ASSERT_TRUE(pumpUntil([&] { return notes.count(KTIPCConnectionDiedNotification, client.get()) == 1; }));
    EXPECT_TRUE(client->isDead());

    // Nothing is sent on a dead connection; a waiting caller still hears.
    Replies late;
    client->sendMessage(ping(9), late.handlerFor(9));
    ASSERT_TRUE(late.waitForCount(0, 1));
    client->sendMessage(ping(10)); // no reply wanted: nothing at all
    // Still the three from before the death: neither 9 nor 10 arrived.
    EXPECT_EQ(service.requests().size(), 3u);
}

TEST_F(IpcXPCConnection, DroppingTheLastReferenceAnswersWhatWasWaiting)
{
    Service service(service_); // never answers
    auto client = KTIPCConnection::connectionWithXPCServiceName(service_, false);
    ASSERT_TRUE(client);
    Replies replies;
    client->sendMessage(ping(1), replies.handlerFor(1));
    // Once the request has arrived, its reply handler is certain to be waiting when the reference
    // is dropped.
    ASSERT_TRUE(service.waitFor([](const ServiceRecord& r) { return r.requests.size() == 1; }));
    drainMainQueue(); // the creation notice holds a reference until it is posted
    // Observes the connection without keeping it alive.
    std::weak_ptr<KTIPCConnection> weak = client;
    client.reset();
    // Work in flight (the send that just finished) may hold it a moment.
    ASSERT_TRUE(pumpUntil([&] { return weak.expired(); }));
    // No connection object is left, and yet the handler has heard null: letting go of a connection
    // does not leave a caller waiting.
    ASSERT_TRUE(replies.waitForCount(0, 1));
}

TEST_F(IpcXPCConnection, CreationAndStartNotices)
{
    NotificationLog notes;
    // What the observer saw at the moment of the notice. It is filled in under the lock of
    // started, since the notice comes on another thread than the test's.
    struct Start {
        int count = 0;
        bool serverHandlerInPlace = false;
        bool onPostingThreadNotMain = false;
        std::string name;
        std::shared_ptr<KTIPCConnection> connection;
    } start;
    Waiter started;
    const std::string name = service_;
    // Has to be registered before the Service is made: the notice is posted while the service
    // starts, and a later observer would miss it.
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        KTIPCServiceConnectionWillStartNotification, nullptr, nullptr, [&](const ns::Notification& n) {
            auto connection = n.objectAs<KTIPCConnection>();
            // The observer hears the notice for any service in the process, so others are filtered
            // out by name.
            if (!connection || connection->serviceName() != name) return;
            // The helper's way: the tag block goes on as the service starts.
            connection->setAerrorHandler(KTIPCServiceTagBlock(name));
            started.update([&] {
                ++start.count;
                // Read inside the notice, because the point is the order: the server handler must
                // be there already when observers are told.
                start.serverHandlerInPlace = connection->isServer();
                start.onPostingThreadNotMain = !ns::isMainThread();
                start.name = n.userInfo().string(KTIPCServiceNameKey).value_or("");
                // An extra strong reference, kept for the comparison below and released at the end
                // of the test.
                start.connection = connection;
            });
        });
    Service service(service_);
    service.setOnRequest([](const MessagePtr& r) { Service::answer(r); });
    ASSERT_TRUE(started.waitFor([&] { return start.count == 1; }));
    EXPECT_TRUE(start.serverHandlerInPlace) << "the setup handler runs before the notice";
    EXPECT_TRUE(start.onPostingThreadNotMain) << "posted synchronously by the starting thread";
    EXPECT_EQ(start.name, service_);
    EXPECT_EQ(start.connection, service.connection);

    auto tagged = KTIPCConnection::connectionWithXPCServiceName(service_, false);
    ASSERT_TRUE(tagged);
    // The client carries the same tag as the service, so its messages are accepted; the stranger
    // below differs in the tag alone.
    tagged->setAerrorHandler(KTIPCServiceTagBlock(service_));
    Replies replies;
    tagged->sendMessage(ping(3), replies.handlerFor(3));
    ASSERT_TRUE(replies.waitForCount(1));
    EXPECT_EQ(intOf(replies.reply(3), "echo"), 3);

    // A peer with another tag is not believed: the handler hears null.
    auto stranger = KTIPCConnection::connectionWithXPCServiceName(service_, false);
    ASSERT_TRUE(stranger);
    stranger->setAerrorHandler(KTIPCServiceTagBlock("com.example.other"));
    // No reply is asked for: the outcome is read from the service's null and from the log line.
    stranger->sendMessage(ping(4));
    ASSERT_TRUE(service.waitFor([](const ServiceRecord& r) { return r.nulls == 1; }));
    EXPECT_EQ(log_->count(KTIPCFailedToDecodeText), 1u);

    ASSERT_TRUE(pumpUntil([&] {
        return notes.count(KTIPCConnectionCreatedNotification, service.connection.get()) == 1 &&
               notes.count(KTIPCConnectionCreatedNotification, tagged.get()) == 1 &&
               notes.count(KTIPCConnectionCreatedNotification, stranger.get()) == 1;
    }));
    EXPECT_TRUE(notes.allOnMainThread());
    // The observer refers to locals of this test and must be gone before they are.
    ns::NotificationCenter::defaultCenter().removeObserver(token);
    start.connection.reset();
}

// --- the wire, read and written by hand -------------------------------------

ns::Data envelopeOf(const KTIPCMessage& m)
{
    // EXPECT and not ASSERT, since ASSERT can be used only in functions returning void; a failed
    // encoding is reported and yields empty data.
    auto e = KTIPCEncodeEnvelope(nullptr, m);
    EXPECT_TRUE(e);
    return e.value_or(ns::Data());
}

// The message inside a frame as the other side wrote it, read with the
// property-list layer only.
struct WireMessage {
    // wire is the outermost dictionary of a frame, with the request id and the reply flags; packet
    // is the message itself, with its type and its values.
    ns::Dict wire;
    ns::Dict packet;
};

std::optional<WireMessage> readWire(int fd)
{
    auto frame = ipc::readFrame(fd, 30s);
    // Nothing is returned when no frame could be read. Trouble in a deeper layer leaves empty
    // dictionaries instead, and the test's checks on the keys then fail.
    if (!frame) return std::nullopt;
    WireMessage m;
    m.wire = ns::propertyListFromData(*frame).dict().value_or(ns::Dict());
    // Three property lists are nested: the frame holds the wire dictionary, its data holds the
    // envelope, and the envelope's data holds the packet.
    auto envelope = m.wire.data(KTIPCWireDataKey).value_or(ns::Data());
    auto outer = ns::propertyListFromData(envelope).dict().value_or(ns::Dict());
    m.packet = ns::propertyListFromData(outer.data(KTIPCEnvelopeDataKey).value_or(ns::Data())).dict().value_or(ns::Dict());
    return m;
}

bool writeWire(int fd, const ns::Dict& wire)
{
    auto payload = ns::dataFromPropertyList(ns::Value(wire), ns::PropertyListFormat::Binary);
    // False when the dictionary cannot be encoded as well as when the write fails.
    return payload && ipc::writeFrame(fd, payload->view(), 30s);
}

TEST_F(IpcXPCConnection, OnTheWireAServerNeverAsksAndAnswersByRequestId)
{
    Service service(service_);
    Replies refused;
    // Captured by value: the copy shares its record with the handlers. The lambda is mutable
    // because handlerFor and waitForCount are not const.
    service.setOnRequest([refused](const MessagePtr& request) mutable {
        auto child = request->connection().lock();
        // A server's request with a reply: not sent, the handler hears null.
        child->sendMessage(KTIPCMessage::messageWithType("question"), refused.handlerFor(0));
        // Waiting here fixes the order. The question is settled before the notice is sent, so a
        // question that did travel would be the first frame on the socket.
        ASSERT_TRUE(refused.waitForCount(0, 1));
        // Without a reply handler, a server may send on its own account.
        child->sendMessage(KTIPCMessage::messageWithType("notice"));
        Service::answer(request);
    });
    // A plain socket instead of a client connection, so that the test sees the bytes the service
    // really sends.
    const int fd = ipc::connectToSocket(folder_ + "/" + service_ + ".sock");
    ASSERT_GE(fd, 0);
    auto request = ping(12);
    // The id is the test's choice; the service has to return the very number the peer used.
    ASSERT_TRUE(writeWire(fd, ns::Dict{{KTIPCWireDataKey, envelopeOf(*request)},
                                       {KTIPCWireWantsReplyKey, true},
                                       {KTIPCWireRequestIDKey, 77}}));
    auto first = readWire(fd);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->packet.string(KTIPCMessageTypeKey), "notice") << "the question went out first";
    // The notice neither asks for a reply nor answers a request, so it must carry neither key.
    EXPECT_FALSE(first->wire.contains(KTIPCWireWantsReplyKey));
    EXPECT_FALSE(first->wire.contains(KTIPCWireReplyToKey));
    auto second = readWire(fd);
    ASSERT_TRUE(second);
    // The answer is matched by this key: 77 is the id written above.
    EXPECT_EQ(second->wire.int64(KTIPCWireReplyToKey), 77);
    EXPECT_EQ(second->packet.string(KTIPCMessageTypeKey), "pong");
    EXPECT_EQ(second->packet.int64("echo"), 12);
    // The context that guides a reply to its peer is local and must be left out of the encoded
    // packet.
    EXPECT_FALSE(second->packet.contains(KTIPCReplyContextKey));
    ::close(fd);
}

TEST_F(IpcXPCConnection, MalformedFramesAreDroppedAndTheServiceGoesOn)
{
    NotificationLog notes;
    Service service(service_);
    service.setOnRequest([](const MessagePtr& r) { Service::answer(r); });
    const std::string path = folder_ + "/" + service_ + ".sock";
    // A readable property list whose top level is not a dictionary.
    auto array = ns::dataFromPropertyList(ns::Value(ns::Array{1, 2}), ns::PropertyListFormat::Binary);
    // Content that would be accepted in binary form, so the XML format is the one thing wrong with
    // it.
    auto xml = ns::dataFromPropertyList(ns::Value(ns::Dict{{KTIPCWireDataKey, envelopeOf(*ping(1))}}),
                                        ns::PropertyListFormat::XML);
    auto wire = [](const ns::Dict& d) {
        return *ns::dataFromPropertyList(ns::Value(d), ns::PropertyListFormat::Binary);
    };
    struct Case {
        const char* what;
        ns::Data payload;
    };
    // Each case spoils one layer or one key, and what names it in a failure message.
    const Case cases[] = {
        {"bytes that are no property list", ns::Data(std::string_view("\x01\x02garbage"))},
        {"an empty frame", ns::Data()},
        {"an array", *array},
        {"an XML dictionary", *xml},
        {"no data", wire(ns::Dict{{KTIPCWireWantsReplyKey, true}, {KTIPCWireRequestIDKey, 1}})},
        {"empty data", wire(ns::Dict{{KTIPCWireDataKey, ns::Data()}})},
        {"data of the wrong kind", wire(ns::Dict{{KTIPCWireDataKey, "text"}})},
        {"a reply wanted without an id", wire(ns::Dict{{KTIPCWireDataKey, envelopeOf(*ping(1))},
                                                       {KTIPCWireWantsReplyKey, true}})},
    };
    std::size_t expected = 0;
    for (const auto& c : cases) {
        // A fresh connection for each case, so that what one bad frame does to its peer cannot
        // affect the next.
        const int fd = ipc::connectToSocket(path);
        ASSERT_GE(fd, 0) << c.what;
        ASSERT_TRUE(ipc::writeFrame(fd, c.payload.view(), 5s)) << c.what;
        ++expected;
        // Waits for each line before going on: the count is 1 after the first case and 8 after the
        // last, so a case that was swallowed silently is named.
        ASSERT_TRUE(pumpUntil([&] { return log_->count("xipc: invalid msg received") == expected; })) << c.what;
        ::close(fd);
    }
    // A length above the limit ends that peer.
    const int big = ipc::connectToSocket(path);
    // One above the limit is the smallest length that has to be refused.
    const auto header = ipc::encodeFrameHeader(ipc::kMaxFrameLength + 1);
    // Only the four header bytes are sent. With no payload following, the service has to decide on
    // the announced length alone.
    ASSERT_EQ(::write(big, header.data(), 4), 4);
    EXPECT_FALSE(ipc::readFrame(big, 30s)) << "the service ends the stream";
    ::close(big);

    // The service still answers, and its handler never heard of the bad
    // frames.
    auto client = KTIPCConnection::connectionWithXPCServiceName(service_, false);
    ASSERT_TRUE(client);
    Replies replies;
    client->sendMessage(ping(8), replies.handlerFor(8));
    ASSERT_TRUE(replies.waitForCount(1));
    // Just ping 8: neither the bad frames nor the ended peer added a request or a null.
    EXPECT_EQ(service.requests().size(), 1u);
    EXPECT_EQ(service.nulls(), 0);
    EXPECT_FALSE(service.connection->isDead());
}

TEST_F(IpcXPCConnection, TheTimeoutDoesNotLimitTheWaitForAReply)
{
    Service service(service_);
    auto clock = ns::ManualClock::create();
    auto client = KTIPCConnection::connectionWithXPCServiceName(service_, false);
    ASSERT_TRUE(client);
    // With a manual clock the ten seconds pass at once, and the 1 second timeout set next is
    // measured against it.
    client->setClock(clock);
    client->setTimeout(1.0);
    EXPECT_EQ(client->timeout(), 1.0);
    Replies replies;
    client->sendMessage(ping(1), replies.handlerFor(1));
    // No reaction is set yet, so this request is recorded and stays open while the clock moves.
    ASSERT_TRUE(service.waitFor([](const ServiceRecord& r) { return r.requests.size() == 1; }));
    clock->advance(10s);
    // Everything moved on meanwhile: another round trip on another client.
    service.setOnRequest([](const MessagePtr& r) { Service::answer(r); });
    auto other = KTIPCConnection::connectionWithXPCServiceName(service_, false);
    Replies otherReplies;
    other->sendMessage(ping(2), otherReplies.handlerFor(2));
    // The round trip gives a wrongly applied time limit the chance to show before the nulls are
    // counted.
    ASSERT_TRUE(otherReplies.waitForCount(1));
    EXPECT_EQ(replies.nulls(), 0) << "a time limit cut the wait short";
    // Index 0 is the held request, since it had arrived before the other client was even made.
    Service::answer(service.requests()[0]);
    ASSERT_TRUE(replies.waitForCount(1));
    EXPECT_EQ(intOf(replies.reply(1), "echo"), 1);
}

TEST_F(IpcXPCConnection, FactoriesRefuseWhatCannotWork)
{
    // No such service.
    EXPECT_FALSE(KTIPCConnection::connectionWithXPCServiceName("com.example.absent", false));
    EXPECT_FALSE(KTIPCConnection::connectionWithXPCServiceName("com.example.absent", true));
    EXPECT_FALSE(KTIPCConnection::connectionWithXPCName("com.example.absent"));
    // One line for each of the three attempts above, whichever factory made it.
    EXPECT_EQ(log_->count("Service connection failed."), 3u);
    // No name: nothing logged.
    EXPECT_FALSE(KTIPCConnection::connectionWithXPCServiceName("", false));
    EXPECT_FALSE(KTIPCConnection::connectionWithXPCName(""));
    // Unchanged at 3, since empty names are turned away before anything is logged.
    EXPECT_EQ(log_->count("Service connection failed."), 3u);
    // A name that would leave the socket folder.
    EXPECT_FALSE(KTIPCConnection::serviceConnectionWithXPCName("../escape", nullptr, [](MessagePtr) {}));
    // A name already served.
    Service first(service_);
    ASSERT_TRUE(first.connection);
    EXPECT_FALSE(KTIPCConnection::serviceConnectionWithXPCName(service_, nullptr, [](MessagePtr) {}));
    // Two: the name with "../" and the name already served.
    EXPECT_EQ(log_->count("XPC Service creation failed."), 2u);
    // An accepted peer that is already gone.
    EXPECT_FALSE(KTIPCConnection::serviceConnectionWithXPCConnection(nullptr, nullptr, [](MessagePtr) {}));
}

TEST_F(IpcXPCConnection, AnApplicationServiceLivesInTheUsersFolder)
{
    // connectionWithXPCName reaches "<name>.sock" like a non-privileged
    // service; with the test folder both domains are that folder.
    Service service(service_);
    service.setOnRequest([](const MessagePtr& r) { Service::answer(r); });
    // The path must match the one that the clients below resolve by themselves.
    EXPECT_EQ(static_cast<KTIPCConnectionXPC*>(service.connection.get())->listeningPath(),
              folder_ + "/" + service_ + ".sock");
    // Both factories have to reach the same running service, so each is tried with a full round
    // trip.
    for (auto client : {KTIPCConnection::connectionWithXPCName(service_),
                        KTIPCConnection::connectionWithXPCServiceName(service_, true)}) {
        ASSERT_TRUE(client);
        Replies replies;
        client->sendMessage(ping(6), replies.handlerFor(6));
        ASSERT_TRUE(replies.waitForCount(1));
    }
}

// --- another process ---------------------------------------------------------

struct PeerRun {
    pid_t pid = -1;
    // Stays -1 until the peer has been waited for, and remains so if a signal ended it.
    int exitCode = -1;
    std::string output;
};

// Starts the peer program; with a listening socket, it is handed over as
// the service manager does (descriptor 3, LISTEN_PID, LISTEN_FDS).
PeerRun startPeer(const std::vector<std::string>& args, const std::string& folder, int* stdoutFd,
                  int listeningSocket = -1)
{
    // Carries the peer's standard output: the child writes to out[1], the test reads from out[0].
    int out[2];
    EXPECT_EQ(::pipe(out), 0);
    std::vector<std::string> argStrings = {VELMORA_IPC_CONNECTION_TEST_PEER};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers lead into argStrings, which must not change or go away before the exec.
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The peer gets this small environment and not ours; the variable leads it to the test's
    // socket folder.
    std::string env = std::string(ipc::kSocketFolderOverrideVariable) + "=" + folder;
    std::string fds = "LISTEN_FDS=1";
    // The prefix is 11 characters long, which leaves room in the 32 bytes for 20 digits and the
    // terminating null.
    char listenPid[32] = "LISTEN_PID=";
    std::vector<char*> envp = {env.data()};
    if (listeningSocket >= 0) {
        envp.push_back(fds.data());
        // The pointer goes in before the fork, while the number can be written only after it, in
        // the child's copy of the buffer.
        envp.push_back(listenPid);
    }
    envp.push_back(nullptr);
    PeerRun run;
    // This process has other threads, and just the calling one goes on in the child. Until the
    // exec, the child therefore keeps to system calls and memory prepared beforehand: an
    // allocation could wait for a lock that no thread there will release.
    run.pid = ::fork();
    if (run.pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        if (listeningSocket >= 0) {
            // dup2 onto itself would keep close-on-exec: clear it then.
            if (listeningSocket == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else {
                ::dup2(listeningSocket, 3);
            }
            // The child's own pid, written without allocating.
            char digits[16];
            int n = 0;
            // Digits come out lowest first: pid 1234 is stored as 4, 3, 2, 1, and the loop below
            // writes them in reverse.
            for (pid_t p = ::getpid(); p > 0; p /= 10) digits[n++] = static_cast<char>('0' + p % 10);
            // 11 is the length of "LISTEN_PID=", so the digits start right after the equals sign.
            char* at = listenPid + 11;
            while (n > 0) *at++ = digits[--n];
            *at = '\0';
        }
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    *stdoutFd = out[0];
    return run;
}

// Reads up to the end of the output before waiting for the exit. In the other order, a peer that
// fills the pipe would block on its write and never exit.
void finishPeer(PeerRun& run, int stdoutFd)
{
    char buf[256];
    ssize_t n;
    while ((n = ::read(stdoutFd, buf, sizeof buf)) > 0) run.output.append(buf, static_cast<std::size_t>(n));
    ::close(stdoutFd);
    int status = 0;
    ::waitpid(run.pid, &status, 0);
    // 127 here means that the program could not be started; -1 means that it did not exit by
    // itself.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// For peers that finish on their own; one that serves has to be told to stop between startPeer and
// finishPeer.
PeerRun runPeer(const std::vector<std::string>& args, const std::string& folder)
{
    int out = -1;
    PeerRun run = startPeer(args, folder, &out);
    finishPeer(run, out);
    return run;
}

TEST_F(IpcXPCConnection, AServiceTakesTheSocketHandedOverByTheServiceManager)
{
    // The socket is made and bound here, as the service manager would, at
    // a path the service's own binding would not choose.
    const std::string path = folder_ + "/activated.sock";
    auto handedOver = ipc::Listener::bind(path);
    ASSERT_TRUE(handedOver);
    int out = -1;
    // The descriptor is passed as a number only; the listener object keeps owning it on this side.
    PeerRun run = startPeer({"serve", service_}, folder_, &out, handedOver->fd());
    // Needs no wait for the peer to come up: the socket is listening already, and the kernel
    // queues the connection until someone accepts it.
    const int fd = ipc::connectToSocket(path);
    ASSERT_GE(fd, 0);
    auto request = KTIPCMessage::messageWithType("whoami");
    ASSERT_TRUE(writeWire(fd, ns::Dict{{KTIPCWireDataKey, envelopeOf(*request)},
                                       {KTIPCWireWantsReplyKey, true},
                                       {KTIPCWireRequestIDKey, 1}}));
    auto reply = readWire(fd);
    ASSERT_TRUE(reply);
    // The answer names the socket the peer serves and its pid. It proves that the handed-over path
    // is in use and that the other process replied, not this one.
    EXPECT_EQ(reply->packet.string("answer"), path + " " + std::to_string(run.pid));
    // Goes out before finishPeer, which blocks until the peer's output ends.
    ASSERT_TRUE(writeWire(fd, ns::Dict{{KTIPCWireDataKey, envelopeOf(*KTIPCMessage::messageWithType("bye"))}}));
    finishPeer(run, out);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    ::close(fd);
    // It did not bind a socket of its own.
    EXPECT_FALSE(std::filesystem::exists(folder_ + "/" + service_ + ".sock"));
}


TEST_F(IpcXPCConnection, TheServiceKnowsWhichProcessAndProgramAsks)
{
    // Lets other users enter the folder, which the case with user id 65534 needs in order to reach
    // the socket.
    ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
    Service service(service_);
    // The answer is what the service saw, for the peer to print.
    service.setOnRequest([](const MessagePtr& request) {
        auto child = request->connection().lock();
        auto cred = child->peerCredentials();
        auto reply = KTIPCMessage::replyToMessage(*request);
        // Pid, user id, group id and program path, separated by spaces; the peer's printed line is
        // compared with the same layout below.
        std::string seen = cred ? std::to_string(cred->pid) + " " + std::to_string(cred->uid) + " " +
                                      std::to_string(cred->gid) + " " + cred->executablePath
                                : "none";
        reply->setObject(ns::Value(seen), "answer");
        child->sendMessage(reply);
    });
    struct Case {
        std::vector<std::string> args;
        uid_t uid;
    };
    std::vector<Case> cases = {{{"xpc", service_, "0"}, ::getuid()}, {{"xpc", service_, "1"}, ::getuid()}};
    // Running a peer under another user id takes root, so this case is added only then.
    if (::geteuid() == 0) cases.push_back({{"xpc", service_, "0", "65534"}, 65534});
    // Symbolic links are resolved, so that the path can be compared with that of the running
    // program.
    const std::string program = std::filesystem::canonical(VELMORA_IPC_CONNECTION_TEST_PEER).string();
    std::set<std::int64_t> pids;
    for (const auto& c : cases) {
        PeerRun run = runPeer(c.args, folder_);
        // Collected for the last check, which compares the pids from fork with those the requests
        // state.
        pids.insert(run.pid);
        ASSERT_EQ(run.exitCode, 0) << run.output;
        // A peer under our own user id keeps our group; the other case expects a group id with the
        // same number as its user id.
        const gid_t gid = c.uid == ::getuid() ? ::getgid() : static_cast<gid_t>(c.uid);
        // Oracles: fork's pid, the ids the child was given, the program we ran.
        EXPECT_EQ(run.output, std::to_string(run.pid) + " " + std::to_string(c.uid) + " " + std::to_string(gid) +
                                  " " + program + "\n");
    }
    // Each request came from the process it says it came from.
    std::set<std::int64_t> said;
    // Each peer puts its own pid into the request. A set is enough, since the order of the runs
    // plays no part.
    for (const auto& request : service.requests()) said.insert(intOf(request, "pid"));
    EXPECT_EQ(said, pids);
}

// A service's peer policy decides on each peer when it connects, before
// anything the peer sends is read. A refused client gets the service's
// refusal as the reply to every request it made, and to those it makes
// after its connection ended; the service's handler never hears of it.
TEST_F(IpcXPCConnection, APeerThePolicyRefusesGetsTheRefusalAndIsNeverHeard)
{
    // Atomic, because the policy runs on the connection's side while the test reads and changes
    // these values.
    std::atomic<bool> refuse{true};
    std::atomic<int> decisions{0};
    // Starts at a value that no real user id has, so the check below fails if the policy was given
    // no credentials.
    std::atomic<uid_t> seenUid{static_cast<uid_t>(-1)};
    auto& center = ns::NotificationCenter::defaultCenter();
    // Registered before the Service is made, so that the policy is in place before the first peer
    // can connect.
    const auto token = center.addObserver(
        KTIPCServiceConnectionWillStartNotification, nullptr, nullptr, [&](const ns::Notification& n) {
            if (n.userInfo().string(KTIPCServiceNameKey) != service_) return;
            auto connection = n.objectAs<KTIPCConnection>();
            ASSERT_TRUE(connection);
            connection->setPeerPolicy([&](const std::optional<ipc::PeerCredentials>& peer) {
                ++decisions;
                if (peer) seenUid = peer->uid;
                KTIPCPeerVerdict verdict;
                verdict.accepted = !refuse.load();
                // The verdict carries the message in both cases; a peer that is accepted gets its
                // answers from the service instead.
                verdict.refusalReply = KTIPCMessage::messageWithType("refused");
                // The error has to survive the trip: the client's side checks its code below.
                verdict.refusalReply->setError(ns::Error::posix(EPERM));
                return verdict;
            });
        });
    Service service(service_);
    service.setOnRequest([](const MessagePtr& request) { Service::answer(request); });

    auto refused = KTIPCConnection::connectionWithXPCServiceName(service_, false);
    ASSERT_TRUE(refused);
    Replies replies;
    for (int n = 0; n < 3; ++n) refused->sendMessage(ping(n), replies.handlerFor(n));
    // Three real replies and no null: a refused client learns why and does not merely lose its
    // connection.
    ASSERT_TRUE(replies.waitForCount(3));
    for (const auto& [n, reply] : replies.all()) {
        EXPECT_EQ(reply->type(), "refused") << n;
        ASSERT_TRUE(reply->error()) << n;
        EXPECT_EQ(reply->error()->code(), EPERM) << n;
    }
    // The death arrives in its own time after the replies; the next send has to meet a connection
    // that has really ended.
    ASSERT_TRUE(pumpUntil([&] { return refused->isDead(); }));
    Replies late;
    refused->sendMessage(ping(9), late.handlerFor(9));
    ASSERT_TRUE(late.waitForCount(1));
    // The connection is dead, so this comes from the refusal the client has kept, not from the
    // service.
    EXPECT_EQ(late.reply(9)->type(), "refused");
    // One decision for four requests: the policy judges the peer, not its messages.
    EXPECT_EQ(decisions.load(), 1);
    EXPECT_EQ(seenUid.load(), ::getuid());
    EXPECT_EQ(log_->count("xipc: invalid msg received"), 0u);

    // The same service serves a peer its policy accepts.
    refuse = false;
    auto accepted = KTIPCConnection::connectionWithXPCServiceName(service_, false);
    ASSERT_TRUE(accepted);
    Replies served;
    accepted->sendMessage(ping(5), served.handlerFor(5));
    ASSERT_TRUE(served.waitForCount(1));
    EXPECT_EQ(served.reply(5)->type(), "pong");
    EXPECT_EQ(intOf(served.reply(5), "echo"), 5);
    EXPECT_EQ(decisions.load(), 2);
    // Only the accepted peer's request reached the service.
    EXPECT_EQ(service.requests().size(), 1u);
    // The observer uses locals of this test by reference.
    center.removeObserver(token);
}

// What every transport hands to KTIPCConnection after a death: received
// data goes nowhere, a waiting reply handler hears null instead.
class BareConnection : public KTIPCConnection {
public:
    BareConnection() = default;
};

class IpcConnection : public ConnectionTest {};

TEST_F(IpcConnection, DataThatArrivesAfterTheDeathIsNotDelivered)
{
    // Both handlers share one serial queue: when the last delivery has
    // run, every earlier one has too.
    KT::async::queue queue("kt.test.ipc-after-death", true, KT::async::priority_default);
    struct Seen {
        Waiter waiter;
        // Filled in order of delivery: ping 7 first, then the null.
        std::vector<MessagePtr> served;  // null for the notice of the death
        std::vector<MessagePtr> replies;
    };
    auto seen = std::make_shared<Seen>();
    auto connection = std::make_shared<BareConnection>();
    // The server handler is set by hand, since there is no listening transport to do it.
    connection->context()->setServerHandler(KTIPCHandler::handlerWithDelegate(
        queue, [seen](MessagePtr m) { seen->waiter.update([&] { seen->served.push_back(m); }); }));
    // Stands for a waiting request: data handed over together with this message goes to the
    // handler stored in it, and not to the server handler.
    auto transport = KTIPCMessage::message();
    transport->setAnyObject(KTIPCHandler::handlerWithDelegate(
                                queue, [seen](MessagePtr m) { seen->waiter.update([&] { seen->replies.push_back(m); }); }),
                            KTIPCTransportHandlerKey);
    // Encoded once and used for all three deliveries, so a difference in outcome comes from the
    // death or from transport, not from the data.
    const auto envelope = connection->encodedMessage(*ping(7));
    ASSERT_TRUE(envelope);

    // The control: the same bytes reach the server handler while the connection lives.
    connection->handleMessageData(envelope, nullptr);
    ASSERT_TRUE(seen->waiter.waitFor([&] { return seen->served.size() == 1; }));
    ASSERT_TRUE(seen->served[0]);
    EXPECT_EQ(intOf(seen->served[0], "n"), 7);

    connection->connectionDied();
    connection->handleMessageData(envelope, nullptr);
    connection->handleMessageData(envelope, transport);
    // The reply handler's delivery was queued last. Once it has run, anything the second call
    // might have queued for the server handler has run too.
    ASSERT_TRUE(seen->waiter.waitFor([&] { return seen->replies.size() == 1; }));
    std::lock_guard lock(seen->waiter.mutex());
    EXPECT_FALSE(seen->replies[0]) << "a reply that came after the death was delivered";
    // Ping 7 and the null for the death make two; a delivery after the death would make three.
    ASSERT_EQ(seen->served.size(), 2u) << "data that came after the death reached the server handler";
    EXPECT_FALSE(seen->served[1]) << "the server handler hears of the death as null";
}

} // namespace
