/*
 * Runs the connection class over its Mach-style transport, with a service and its clients in one
 * process meeting at a socket in the test's own folder. MachService records what its handler
 * receives and answers at once or holds the request, as a predicate decides; Replies keeps what
 * the clients' reply handlers hear, by tag. A test sends a request, waits on one of these records,
 * and then checks order, log lines and notifications. Handlers share ownership of the records, and
 * each record is guarded by its Waiter's mutex. A predicate has to be set before the request it is
 * meant to hold is sent.
 */
#include <unistd.h>

#include <map>
#include <thread>

#include "appframework/ipc_connection.h"
#include "appframework/tests/ipc_connection_test_support.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/listener.h"

namespace {

using namespace ipcconntest;
using namespace std::chrono_literals;

using MessagePtr = std::shared_ptr<KTIPCMessage>;

// Gives "" for a null message, a missing tag and a tag that is no string, so a comparison with
// "re:..." fails cleanly when the reply was null.
std::string tagOf(const MessagePtr& m)
{
    auto v = m ? m->objectForKey("tag") : std::nullopt;
    return v ? v->string().value_or("") : "";
}

MessagePtr request(const std::string& tag)
{
    auto m = KTIPCMessage::messageWithType("req");
    m->setObject(ns::Value(tag), "tag");
    return m;
}

// Sends through the connection the request arrived on, which the message refers to weakly: the
// request must be non-null and its child still alive when this runs.
void answer(const MessagePtr& r)
{
    auto reply = KTIPCMessage::replyToMessage(*r, "ans");
    reply->setObject(ns::Value("re:" + tagOf(r)), "tag");
    r->connection().lock()->sendMessage(reply);
}

// What the service saw, in order, with the test clock's reading at each
// arrival; the handler shares this record.
struct Record {
    Waiter waiter;
    std::vector<MessagePtr> requests;
    std::vector<std::string> events;
    // Null deliveries are counted apart, so that requests holds real messages and its size can be
    // compared with the number sent.
    int nulls = 0;
    // Tags answered at once; others are held.
    std::function<bool(const std::string&)> answerAtOnce = [](const std::string&) { return true; };
};

// The service end of a test. Its handler runs on the connection's side while the test reads the
// record, so every access goes through the record's lock.
class MachService {
public:
    explicit MachService(const std::string& name) : record(std::make_shared<Record>())
    {
        // The handler takes its own reference to the record instead of this, so a delivery that
        // runs after the destructor still finds it.
        auto r = record;
        connection = KTIPCConnection::serviceConnnectionWithName(name, nullptr, [r](MessagePtr m) {
            bool reply = false;
            r->waiter.update([&] {
                if (!m) {
                    ++r->nulls;
                    return;
                }
                r->requests.push_back(m);
                r->events.push_back("got " + tagOf(m));
                // The predicate runs with the record locked. It must not call find, events or
                // note, which would lock the same non-recursive mutex again.
                reply = r->answerAtOnce(tagOf(m));
            });
            // Sent after update has returned, so the record is not locked while the connection
            // works on the reply.
            if (reply) answer(m);
        });
    }
    ~MachService()
    {
        // The factory gives null when the service could not be made, so there may be nothing to
        // close.
        if (connection) connection->close();
    }
    // Finds the first request with this tag, or null if none has arrived; a null result also
    // serves to show that a request was not sent.
    MessagePtr find(const std::string& tag)
    {
        std::lock_guard lock(record->waiter.mutex());
        for (auto& m : record->requests)
            if (tagOf(m) == tag) return m;
        return nullptr;
    }
    // The predicate is called with the lock held and should read the Record it is given, not call
    // the locking members of this class.
    bool waitFor(const std::function<bool(const Record&)>& pred)
    {
        return record->waiter.waitFor([&] { return pred(*record); });
    }
    void answerAtOnce(std::function<bool(const std::string&)> f)
    {
        // Applies to requests that arrive from now on; one already held stays held until the test
        // answers it.
        record->waiter.update([&] { record->answerAtOnce = std::move(f); });
    }
    void note(const std::string& event)
    {
        // Puts a step of the test into the same list as the arrivals, so that one comparison of
        // events() shows which came first.
        record->waiter.update([&] { record->events.push_back(event); });
    }
    std::vector<std::string> events()
    {
        std::lock_guard lock(record->waiter.mutex());
        return record->events;
    }

    std::shared_ptr<Record> record;
    std::shared_ptr<KTIPCConnection> connection;
};

// Replies by tag; shared with the handlers.
class Replies {
public:
    KTIPCConnection::Reply handlerFor(const std::string& tag)
    {
        auto r = record_;
        return [r, tag](MessagePtr reply) {
            // A null reply is stored like any other, which lets has and waitFor tell "heard null"
            // from "heard nothing yet". With emplace the first reply for a tag stays and a later
            // one is ignored.
            r->waiter.update([&] { r->byTag.emplace(tag, reply); });
        };
    }
    bool waitFor(const std::string& tag)
    {
        return record_->waiter.waitFor([&] { return record_->byTag.count(tag) > 0; });
    }
    bool has(const std::string& tag)
    {
        std::lock_guard lock(record_->waiter.mutex());
        return record_->byTag.count(tag) > 0;
    }
    MessagePtr get(const std::string& tag)
    {
        std::lock_guard lock(record_->waiter.mutex());
        // Throws when nothing has been heard for the tag, so wait for it first.
        return record_->byTag.at(tag);
    }

private:
    struct R {
        Waiter waiter;
        std::map<std::string, MessagePtr> byTag;
    };
    std::shared_ptr<R> record_ = std::make_shared<R>();
};

class IpcMachConnection : public ConnectionTest {};

TEST_F(IpcMachConnection, ARequestGetsItsReplyAndThePeerHasAChildUntilItGoes)
{
    NotificationLog notes;
    MachService service(service_);
    ASSERT_TRUE(service.connection);
    // childCount and listeningPath belong to the transport's class, hence the cast.
    auto* mach = dynamic_cast<KTIPCConnectionMach__*>(service.connection.get());
    ASSERT_NE(mach, nullptr);
    EXPECT_EQ(mach->listeningPath(), folder_ + "/" + service_ + ".mach.sock");

    auto client = KTIPCConnection::connectionWithServiceName(service_);
    ASSERT_TRUE(client);
    // The default limit, in seconds; the test of the late reply below counts on it.
    EXPECT_EQ(client->timeout(), 5.0);
    Replies replies;
    client->sendMessage(request("a"), replies.handlerFor("a"));
    ASSERT_TRUE(replies.waitFor("a"));
    auto reply = replies.get("a");
    ASSERT_TRUE(reply);
    EXPECT_EQ(tagOf(reply), "re:a");
    EXPECT_EQ(reply->type(), "ans");
    EXPECT_EQ(reply->objectForKey(KTIPCReplyTypeKey), ns::Value("req"));
    EXPECT_EQ(mach->childCount(), 1u);
    // Holding the child strongly keeps its address valid as the key for the notification count
    // after the peer has gone.
    auto child = service.find("a")->connection().lock();
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->isChild());
    EXPECT_TRUE(child->isServer());
    // Client and service share this process, so the peer's pid is our own.
    EXPECT_EQ(child->peerCredentials()->pid, ::getpid());

    // A second request from the same client uses the same child.
    client->sendMessage(request("b"), replies.handlerFor("b"));
    ASSERT_TRUE(replies.waitFor("b"));
    EXPECT_EQ(service.find("b")->connection().lock(), child);
    EXPECT_EQ(mach->childCount(), 1u);

    // The peer goes: its child leaves the table; the service's handler
    // hears nothing of it.
    client->close();
    ASSERT_TRUE(pumpUntil([&] { return notes.count(KTIPCConnectionDiedNotification, child.get()) == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return mach->childCount() == 0; }));
    EXPECT_TRUE(child->isDead());
    {
        std::lock_guard lock(service.record->waiter.mutex());
        EXPECT_EQ(service.record->nulls, 0);
    }

    // The service's own end: null once.
    service.connection->close();
    ASSERT_TRUE(service.waitFor([](const Record& r) { return r.nulls == 1; }));
    ASSERT_TRUE(
        pumpUntil([&] { return notes.count(KTIPCConnectionDiedNotification, service.connection.get()) == 1; }));
}

TEST_F(IpcMachConnection, OneRequestAtATimePerClient)
{
    MachService service(service_);
    // Holding "first" keeps the client waiting, the state in which "second" must stay back.
    service.answerAtOnce([](const std::string& tag) { return tag != "first"; });
    auto client = KTIPCConnection::connectionWithServiceName(service_);
    auto other = KTIPCConnection::connectionWithServiceName(service_);
    ASSERT_TRUE(client && other);
    Replies replies;
    client->sendMessage(request("first"), replies.handlerFor("first"));
    client->sendMessage(request("second"), replies.handlerFor("second"));
    ASSERT_TRUE(service.waitFor([](const Record& r) { return r.requests.size() == 1; }));
    // A full round trip of another client through the same service: had
    // the second request been sent, it would have arrived by now.
    Replies otherReplies;
    other->sendMessage(request("probe"), otherReplies.handlerFor("probe"));
    ASSERT_TRUE(otherReplies.waitFor("probe"));
    EXPECT_FALSE(service.find("second")) << "the second request went out while the first waited";

    // Noted before the answer leaves, so "got second" can only be listed after it if the second
    // request truly waited.
    service.note("answer first");
    answer(service.find("first"));
    ASSERT_TRUE(replies.waitFor("first"));
    ASSERT_TRUE(replies.waitFor("second"));
    EXPECT_EQ(tagOf(replies.get("first")), "re:first");
    EXPECT_EQ(tagOf(replies.get("second")), "re:second");
    EXPECT_EQ(service.events(),
              (std::vector<std::string>{"got first", "got probe", "answer first", "got second"}));
}

TEST_F(IpcMachConnection, AReplyThatDoesNotComeInTimeIsNullAndALateOneIsNotTakenForTheNext)
{
    MachService service(service_);
    service.answerAtOnce([](const std::string& tag) { return tag != "slow"; });
    auto clock = ns::ManualClock::create();
    auto client = KTIPCConnection::connectionWithServiceName(service_);
    ASSERT_TRUE(client);
    client->setClock(clock);
    Replies replies;
    client->sendMessage(request("slow"), replies.handlerFor("slow"));
    ASSERT_TRUE(service.waitFor([](const Record& r) { return r.requests.size() == 1; }));
    // 4.9 of the 5 seconds: just short of the limit.
    clock->advance(4900ms);
    // Not yet: another client's round trip gives the first time to react.
    auto other = KTIPCConnection::connectionWithServiceName(service_);
    Replies otherReplies;
    other->sendMessage(request("probe"), otherReplies.handlerFor("probe"));
    ASSERT_TRUE(otherReplies.waitFor("probe"));
    EXPECT_FALSE(replies.has("slow"));

    clock->advance(100ms); // the 5 seconds are up
    ASSERT_TRUE(replies.waitFor("slow"));
    EXPECT_FALSE(replies.get("slow")) << "the reply handler hears null";
    EXPECT_EQ(log_->count("mipc: empty msg received"), 1u);

    // The next request is out; the late reply to the first one arrives
    // before its own and must not be taken for it.
    service.answerAtOnce([](const std::string&) { return false; });
    client->sendMessage(request("next"), replies.handlerFor("next"));
    // Three by now: "slow", "probe" and "next".
    ASSERT_TRUE(service.waitFor([](const Record& r) { return r.requests.size() == 3; }));
    // The late answer goes first on purpose. Taken for the reply to "next", it would show up there
    // as "re:slow".
    answer(service.find("slow"));
    answer(service.find("next"));
    ASSERT_TRUE(replies.waitFor("next"));
    EXPECT_EQ(tagOf(replies.get("next")), "re:next");
}

TEST_F(IpcMachConnection, FactoriesFailForAMissingOrTakenName)
{
    EXPECT_FALSE(KTIPCConnection::connectionWithServiceName("com.example.absent"));
    EXPECT_EQ(log_->count("Service connection failed."), 1u);
    EXPECT_FALSE(KTIPCConnection::connectionWithServiceName(""));
    EXPECT_FALSE(KTIPCConnection::serviceConnnectionWithName("", nullptr, [](MessagePtr) {}));
    // Still 1: an empty name gives null without adding a log line.
    EXPECT_EQ(log_->count("Service connection failed."), 1u);
    EXPECT_EQ(log_->count("Service creation failed."), 0u);

    MachService first(service_);
    ASSERT_TRUE(first.connection);
    EXPECT_FALSE(KTIPCConnection::serviceConnnectionWithName(service_, nullptr, [](MessagePtr) {}));
    EXPECT_EQ(log_->count("Service creation failed."), 1u);
    // The message transport's name space is another one: the same name is
    // free there.
    auto xpc = KTIPCConnection::serviceConnectionWithXPCName(service_, nullptr, [](MessagePtr) {});
    ASSERT_TRUE(xpc);
    xpc->close();
}

TEST_F(IpcMachConnection, AChildNeverWaitsForARepliesOfItsOwn)
{
    MachService service(service_);
    Replies fromChild;
    service.answerAtOnce([](const std::string&) { return false; });
    auto client = KTIPCConnection::connectionWithServiceName(service_);
    Replies replies;
    client->sendMessage(request("q"), replies.handlerFor("q"));
    ASSERT_TRUE(service.waitFor([](const Record& r) { return r.requests.size() == 1; }));
    auto child = service.find("q")->connection().lock();
    // The child is the service's end of the connection. Asking for a reply there ends in null at
    // once, without an answer from the client.
    child->sendMessage(request("server asks"), fromChild.handlerFor("server asks"));
    ASSERT_TRUE(fromChild.waitFor("server asks"));
    EXPECT_FALSE(fromChild.get("server asks"));
    answer(service.find("q"));
    // The client's own request is still open after the refusal and gets its proper reply.
    ASSERT_TRUE(replies.waitFor("q"));
    EXPECT_EQ(tagOf(replies.get("q")), "re:q") << "the refused request did not travel";
}

TEST_F(IpcMachConnection, ASendThatCannotLeaveInTimeFails)
{
    // A socket nobody reads: it is bound and listening, but never accepts,
    // so the client's data piles up in the kernel until the send waits.
    auto silent = ipc::Listener::bind(folder_ + "/" + service_ + ".mach.sock");
    ASSERT_TRUE(silent);
    auto client = KTIPCConnection::connectionWithServiceName(service_);
    ASSERT_TRUE(client);
    // A tenth of a second of real time, since no manual clock is set here; the payload of 8 MiB is
    // meant to exceed what the socket takes in without a reader.
    client->setTimeout(0.1);
    auto big = request("big");
    big->setObject(ns::Value(ns::Data(std::vector<std::uint8_t>(8 * 1024 * 1024, 0x5a))), "payload");
    Replies replies;
    client->sendMessage(big, replies.handlerFor("big"));
    ASSERT_TRUE(replies.waitFor("big"));
    EXPECT_FALSE(replies.get("big"));
    EXPECT_EQ(log_->count("mipc: send failed"), 1u);
}

TEST_F(IpcMachConnection, ADelegateHandsOverOneMessageOrNothingAtItsDeadline)
{
    auto clock = ns::ManualClock::create();
    auto delegate = KTMachPortDelegate::delegate(clock);
    // Both messages arrive before anyone waits; the wait then has to return the earlier one, "x".
    delegate->handlePortMessage(ns::Dict{{KTIPCWireDataKey, ns::Data(std::string_view("x"))}});
    delegate->handlePortMessage(ns::Dict{{KTIPCWireDataKey, ns::Data(std::string_view("second"))}});
    auto first = delegate->waitForPortMessage(5);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->data(KTIPCWireDataKey), ns::Data(std::string_view("x")));

    auto waiting = KTMachPortDelegate::delegate(clock);
    // Starts out filled, so the final check proves that the wait returned nothing and not merely
    // that got was never written.
    std::optional<ns::Dict> got = ns::Dict{{"placeholder", true}};
    Waiter done;
    bool finished = false;
    // Fixed before the thread starts, so a late start of the thread cannot move the deadline past
    // the 5 seconds advanced below.
    const auto deadline = clock->now() + 5s;
    std::thread t([&] {
        auto m = waiting->waitUntil(deadline);
        done.update([&] {
            got = m;
            finished = true;
        });
    });
    // The wait ends when the clock passes the deadline, not before.
    clock->advance(4s);
    // A zero limit looks at the state as it is now: 4 of 5 seconds have passed and the wait must
    // still be on.
    EXPECT_FALSE(done.waitFor([&] { return finished; }, std::chrono::seconds(0)));
    clock->advance(1s);
    ASSERT_TRUE(done.waitFor([&] { return finished; }));
    // The thread uses locals by reference, so it has to end before they do; afterwards got can be
    // read without the lock.
    t.join();
    EXPECT_FALSE(got.has_value());
}

} // namespace
