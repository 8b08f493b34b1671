// KTIPCConnection: moves message envelopes (ipc_message.h) between two
// processes and hands what arrives to the right KTIPCHandler — the reply
// handler of a request, or the server handler of a service.
//
// Two transports stand behind one interface, both over the Unix stream
// sockets of platform/ipc (frames of a 32-bit big-endian length whose
// payload is a binary property list dictionary):
//
// - the message transport (KTIPCConnectionXPC), the one the suite uses:
//   a client sends requests and may have many waiting at once; each request
//   carries an id and its reply carries that id back ("reply-to"), so
//   replies find their handlers in any order. No time limit on a reply: the
//   wait ends with the reply or with the death of the connection, which
//   answers every waiting handler with null.
// - the serial transport (KTIPCConnectionMach): one request at a time per
//   client, each waiting at most `timeout` seconds (5 unless set) for its
//   reply; a late reply is recognised by its id and dropped.
//
// Service names and sockets (platform/ipc/socket_paths.h):
// - connectionWithXPCServiceName(name, privileged): `<folder>/<name>.sock`,
//   the system folder /run/velmora when privileged, else the user's folder
//   $XDG_RUNTIME_DIR/velmora;
// - connectionWithXPCName(name) (a service that belongs to the application
//   itself): the user's folder, `<name>.sock`;
// - the serial transport's names: the user's folder, `<name>.mach.sock`;
// - services: the socket the service manager passed (socket activation,
//   platform/ipc/listener.h) when one is named after the service ("<name>"
//   or "<name>.socket"; "<name>.mach" for the serial transport) or only one
//   was passed; else a socket bound in the system folder when running as
//   root and in the user's folder otherwise.
// VELMORA_IPC_SOCKET_DIR (or ipc::setSocketFolderOverride) replaces the
// folders for tests.
//
// A server:
//
//   auto service = KTIPCConnection::serviceConnectionWithXPCName(
//       "com.kestrunelabs.Velmora.vurid", nullptr, [](std::shared_ptr<KTIPCMessage> request) {
//           if (!request) return;                         // the service died
//           auto peer = request->connection().lock();     // the child of that peer
//           if (!peer || !allowed(*peer->peerCredentials())) return;
//           auto reply = KTIPCMessage::replyToMessage(*request, "done");
//           peer->sendMessage(reply);                     // goes back to that peer
//       });
//
// A client:
//
//   auto conn = KTIPCConnection::connectionWithXPCServiceName("com.kestrunelabs.Velmora.vurid", true);
//   conn->sendMessage(request, [](std::shared_ptr<KTIPCMessage> reply) { ... });
//
// Queues: each connection has one serial KT::async::queue for its transport
// work ("com.kestrunelabs.ipc.xpc" / "com.kestrunelabs.ipc.mach"); encoding
// and request handling run on KT::async::default_queue(); handler blocks
// run on their handler's queue. Messages sent on one connection leave in
// the order of the send calls, though each is encoded on the concurrent
// default queue. "KTIPCConnectionCreatedNotification" and
// "KTIPCConnectionDiedNotification" are posted on the main queue through
// ns::NotificationCenter::defaultCenter() with the connection as object;
// "KTIPCServiceConnectionWillStartNotification" is posted synchronously,
// with {"name": service name}, after the setup handler and before the
// service accepts its first peer.
//
// Peers of a service are decided at accept (setPeerPolicy), before
// anything they send is read: a refused peer of the message transport gets
// one fixed frame, {"__Xd_": the refusal reply's envelope, "__Xn_": true},
// and its connection is closed; its client answers every request it has
// made or makes on that connection with that reply. The serial transport
// closes a refused peer without a word (its client hears null).
//
// A send that asks for a reply and cannot be sent (the connection is dead,
// or it is a server's connection, which never sends requests) calls the
// reply handler with null rather than leaving the caller waiting.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "appframework/ipc_message.h"
#include "base/async_queue.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/value.h"
#include "platform/ipc/peer_credentials.h"

namespace ipc {
class Channel;
class Listener;
} // namespace ipc

// --- notification names, keys and texts -----------------------------------

inline constexpr char KTIPCConnectionCreatedNotification[] = "KTIPCConnectionCreatedNotification";
inline constexpr char KTIPCServiceConnectionWillStartNotification[] = "KTIPCServiceConnectionWillStartNotification";
// User-info key of the start notification: the service name.
inline constexpr char KTIPCServiceNameKey[] = "name";

// Entries of the transport message (never serialised).
inline constexpr char KTIPCTransportHandlerKey[] = "__h_";
inline constexpr char KTIPCTransportDataKey[] = "__d_";
inline constexpr char KTIPCTransportSentMessageKey[] = "__sm_";

// Entries of the wire dictionary of both transports.
inline constexpr char KTIPCWireDataKey[] = "__Xd_";        // data: the envelope
inline constexpr char KTIPCWireWantsReplyKey[] = "__Xr_";  // boolean: a reply is awaited
inline constexpr char KTIPCWireRequestIDKey[] = "__Xi_";   // integer: id of a request
inline constexpr char KTIPCWireReplyToKey[] = "__Xt_";     // integer: id of the request answered
inline constexpr char KTIPCWireRefusedKey[] = "__Xn_";     // boolean: the service refused this peer

// Queue labels.
inline constexpr char KTIPCXPCQueueLabel[] = "com.kestrunelabs.ipc.xpc";
inline constexpr char KTIPCMachQueueLabel[] = "com.kestrunelabs.ipc.mach";

// --- KTIPCConnection ------------------------------------------------------

// What a service's peer policy says of a peer that has just connected.
struct KTIPCPeerVerdict {
    bool accepted = false;
    // For a refused peer of the message transport: the reply its client
    // gets to every request (its error says why); null for none.
    std::shared_ptr<KTIPCMessage> refusalReply;
};

class KTIPCConnection : public std::enable_shared_from_this<KTIPCConnection> {
public:
    using Reply = KTIPCHandler::Handler;
    using Handler = KTIPCHandler::Handler;
    // Receives the new service connection before it starts.
    using SetupHandler = std::function<void(const std::shared_ptr<KTIPCConnection>&)>;
    using QueuePtr = std::shared_ptr<KT::async::queue>;

    // Factories. Each returns the connection, or null after logging the
    // failure ("Service connection failed.", "Service creation failed.",
    // "XPC Service creation failed."); the first four give null without a
    // message for an empty name. Success posts
    // "KTIPCConnectionCreatedNotification".
    // `delegate` is the queue of the server handler (null: the default queue).
    static std::shared_ptr<KTIPCConnection> connectionWithServiceName(const std::string& name);
    static std::shared_ptr<KTIPCConnection> serviceConnnectionWithName(const std::string& name, QueuePtr delegate,
                                                                       Handler handler);
    static std::shared_ptr<KTIPCConnection> connectionWithXPCName(const std::string& name);
    static std::shared_ptr<KTIPCConnection> connectionWithXPCServiceName(const std::string& name, bool privileged);
    // The server side of an accepted peer (not started: a null or closed
    // channel gives null).
    static std::shared_ptr<KTIPCConnection> serviceConnectionWithXPCConnection(std::shared_ptr<ipc::Channel> peer,
                                                                               QueuePtr delegate, Handler handler);
    static std::shared_ptr<KTIPCConnection> serviceConnectionWithXPCName(const std::string& name, QueuePtr delegate,
                                                                         Handler handler);

    virtual ~KTIPCConnection();
    KTIPCConnection(const KTIPCConnection&) = delete;
    KTIPCConnection& operator=(const KTIPCConnection&) = delete;

    // --- sending
    // No reply wanted.
    void sendMessage(const std::shared_ptr<KTIPCMessage>& message);
    // The reply handler runs on the default queue; it receives null when no
    // reply could be had.
    void sendMessage(const std::shared_ptr<KTIPCMessage>& message, Reply reply);
    // The reply handler runs on replyQueue (null: the default queue); a null
    // reply block asks for no reply.
    void sendMessage(const std::shared_ptr<KTIPCMessage>& message, QueuePtr replyQueue, Reply reply);
    void encodeAndSendMessage(const std::shared_ptr<KTIPCMessage>& message, QueuePtr replyQueue, Reply reply);

    // --- receiving (the transports call these)
    // The handler is inReplyTo's "__h_" when a transport message is given,
    // else the context's server handler. Data on a dead connection is not
    // delivered: a reply handler hears null instead, a server handler
    // nothing. A call without data reaches the handler as null.
    void handleMessageData(const std::optional<ns::Data>& data, const std::shared_ptr<KTIPCMessage>& inReplyTo,
                           const std::shared_ptr<KTIPCMessageContext>& messageContext);
    void handleMessageData(const std::optional<ns::Data>& data, const std::shared_ptr<KTIPCMessage>& inReplyTo)
    {
        handleMessageData(data, inReplyTo, nullptr);
    }

    // --- the envelope, with this connection's tag block
    std::optional<ns::Data> encodedMessage(const KTIPCMessage& message) const;
    std::optional<ns::Data> decodeMessage(const ns::Data& envelope) const;

    // --- life
    // Ends the connection; the transport then reports its death.
    virtual void close();
    // Once: raises the died counter, tells the server handler (null), posts
    // "KTIPCConnectionDiedNotification" on the main queue.
    virtual void connectionDied();
    void postNotification(const std::string& name, const ns::Dict& info = {});
    void postServiceNotification(const std::string& name, const ns::Dict& info = {});

    // --- transport operations (the base class does nothing)
    virtual void send(const std::shared_ptr<KTIPCMessage>& transportMessage);

    // --- properties
    bool isServer() const;
    bool isDead() const { return died_.load() > 0; }
    std::int64_t died() const { return died_.load(); }
    virtual bool isChild() const { return false; }
    double timeout() const;
    void setTimeout(double seconds);
    KTIPCContext::TagBlock aerrorHandler() const;
    void setAerrorHandler(KTIPCContext::TagBlock block);
    std::shared_ptr<KTIPCContext> context() const;
    void setContext(std::shared_ptr<KTIPCContext> context);
    // The process at the other end, as read when the socket was connected
    // or accepted (platform/ipc/peer_credentials.h): for a client the
    // service, for a server's child the peer; nullopt for a service's
    // listening connection. It stays readable after the connection died.
    virtual std::optional<ipc::PeerCredentials> peerCredentials() const { return std::nullopt; }
    // The service name this connection reaches or vends ("" for a child).
    const std::string& serviceName() const { return serviceName_; }

    // A service's accept-time decision on each peer, from the credentials
    // the kernel gave at accept (platform/ipc/listener.h). It takes effect
    // when the service starts listening: set it in the setup handler or an
    // observer of "KTIPCServiceConnectionWillStartNotification". It runs on
    // the default queue and may block (an administrator check).
    using PeerPolicy = std::function<KTIPCPeerVerdict(const std::optional<ipc::PeerCredentials>& peer)>;
    void setPeerPolicy(PeerPolicy policy);
    PeerPolicy peerPolicy() const;

    // Where time-outs are measured (the process default clock unless set);
    // tests give a ns::ManualClock.
    void setClock(std::shared_ptr<ns::Clock> clock);
    std::shared_ptr<ns::Clock> clock() const;

protected:
    KTIPCConnection();
    // Submits block to the default queue; false when it refused it.
    static bool onDefaultQueue(std::function<void()> block);
    // Drops a child's shared context: a fresh one takes its place, so the
    // service's handler does not hear of a single peer's death.
    void dropSharedContext();
    // The refusal reply (decoded envelope) a service sent this client when
    // it refused it at accept; nullopt otherwise.
    virtual std::optional<ns::Data> refusalReply() const { return std::nullopt; }
    // Hands the peer policy (when set) to a service's listener before it
    // starts; refusalFrame makes the frame a refused peer gets (empty: none).
    void applyPeerPolicy(ipc::Listener& listener,
                         std::function<std::string(const KTIPCPeerVerdict&)> refusalFrame);

    std::string serviceName_;

private:
    void sendWithHandler(const std::shared_ptr<KTIPCMessage>& message, std::shared_ptr<KTIPCHandler> handler);
    // Hands transport messages to send() in the order their sends were
    // made, although each was encoded on the concurrent default queue.
    // A null transport message only takes its turn.
    void handOver(std::uint64_t ticket, std::shared_ptr<KTIPCMessage> transportMessage);

    std::mutex orderMutex_;
    std::uint64_t nextTicket_ = 0;
    std::uint64_t nextToSend_ = 0;
    std::map<std::uint64_t, std::shared_ptr<KTIPCMessage>> encoded_;
    bool handingOver_ = false;

    mutable std::mutex contextMutex_;
    std::shared_ptr<KTIPCContext> context_;
    std::shared_ptr<ns::Clock> clock_;
    PeerPolicy peerPolicy_;
    std::atomic<std::int64_t> died_{0};
};

// --- the message transport ------------------------------------------------

class KTIPCConnectionXPC : public KTIPCConnection {
public:
    static std::shared_ptr<KTIPCConnectionXPC> connectionWithName(const std::string& name);
    static std::shared_ptr<KTIPCConnectionXPC> connectionWithServiceName(const std::string& name, bool privileged);
    // Reads the peer once setup (when given) has run on the new connection.
    static std::shared_ptr<KTIPCConnectionXPC> serviceConnectionWithXPCConnection(std::shared_ptr<ipc::Channel> peer,
                                                                                  SetupHandler setup = {});
    static std::shared_ptr<KTIPCConnectionXPC> serviceConnnectionWithName(const std::string& name,
                                                                         SetupHandler setupHandler);

    ~KTIPCConnectionXPC() override;

    void send(const std::shared_ptr<KTIPCMessage>& transportMessage) override;
    void close() override;
    void connectionDied() override;
    bool isChild() const override { return isChild_.load(); }
    std::optional<ipc::PeerCredentials> peerCredentials() const override;

    // Requests sent and not yet answered (client side).
    std::size_t pendingReplyCount() const;
    // The bound or inherited socket of a service ("" otherwise).
    std::string listeningPath() const;

    struct State;

private:
    KTIPCConnectionXPC();
    bool initWithName(const std::string& name, bool mach, bool privileged);
    bool initWithVendedServiceName(const std::string& name, SetupHandler setupHandler);
    bool initWithXPCConnection(std::shared_ptr<ipc::Channel> peer);
    void handleNewServerConnection();
    void startClient();
    void startService(SetupHandler setupHandler);
    void handleFrame(const ns::Data& payload);
    void handleClientMsg(const ns::Data& payload);
    void handleReply(const ns::Dict& message);
    void transmit(const std::shared_ptr<KTIPCMessage>& transportMessage);
    void peerClosed(int reason);
    void failPendingReplies(const std::string& reason);
    void acceptPeer(std::shared_ptr<ipc::Channel> peer);
    // The service refused this client: every request is answered with data
    // (the refusal reply's envelope).
    void noteRefusal(const ns::Data& data);
    // The frame a refused peer gets; empty when the reply cannot be encoded.
    std::string refusalFrame(const KTIPCPeerVerdict& verdict) const;
    // A request that will get no reply from the service: the refusal when
    // one came, else null.
    void answerWithoutService(const std::shared_ptr<KTIPCMessage>& transport);
    bool wasRefused() const;
    std::optional<ns::Data> refusalReply() const override;

    std::atomic<bool> isChild_{false};
    std::shared_ptr<State> state_;
};

// --- the serial transport ---------------------------------------------------

class KTIPCConnectionMach__;

// The receiver of one port message: handlePortMessage keeps it; a waiter
// takes it with waitForPortMessage.
class KTMachPortDelegate {
public:
    static std::shared_ptr<KTMachPortDelegate> delegate(std::shared_ptr<ns::Clock> clock = {});

    void handlePortMessage(ns::Dict portMessage);
    // Waits at most `seconds` (on the delegate's clock) for a message, then
    // returns it (or nullopt) and forgets it. Also ends when cancel() is
    // called.
    std::optional<ns::Dict> waitForPortMessage(double seconds);
    // The same until a moment of the delegate's clock.
    std::optional<ns::Dict> waitUntil(ns::Clock::time_point deadline);
    void cancel();

    explicit KTMachPortDelegate(std::shared_ptr<ns::Clock> clock);

private:
    std::shared_ptr<ns::Clock> clock_;
    std::uint64_t observer_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::optional<ns::Dict> message_;
    bool cancelled_ = false;
};

class KTIPCConnectionMach : public KTIPCConnection {
public:
    static std::shared_ptr<KTIPCConnectionMach> connectionWithServiceName(const std::string& name);
    static std::shared_ptr<KTIPCConnectionMach> serviceConnnectionWithName(const std::string& name,
                                                                          SetupHandler setupHandler);

    // A port message arrived: its "__Xd_" goes to handleMessageData; no data
    // logs "mipc: empty msg received", data of another type "mipc: invalid
    // msg type received" (and the reply handler, when there is one, hears
    // null).
    void handlePortMessage(const std::optional<ns::Dict>& portMessage, const std::shared_ptr<KTIPCMessage>& inReplyTo,
                           const std::shared_ptr<KTIPCMessageContext>& messageContext = nullptr);

    bool isChild() const override { return isChild_.load(); }

    // Servers: number of peers being served.
    virtual std::size_t childCount() const = 0;

protected:
    KTIPCConnectionMach() = default;
    std::atomic<bool> isChild_{false};
    // 1 ends a service's receive loop; set with compare-and-swap.
    std::atomic<std::int64_t> receivePortDead_{0};
};

class KTIPCConnectionMach__ : public KTIPCConnectionMach {
public:
    ~KTIPCConnectionMach__() override;

    void send(const std::shared_ptr<KTIPCMessage>& transportMessage) override;
    void close() override;
    std::optional<ipc::PeerCredentials> peerCredentials() const override;
    std::size_t childCount() const override;
    std::string listeningPath() const;

    struct State;

private:
    friend class KTIPCConnectionMach;
    KTIPCConnectionMach__();
    bool initWithServiceName(const std::string& name);
    bool initWithVendedServiceName(const std::string& name, SetupHandler setupHandler);
    bool initWithSendPort(std::shared_ptr<ipc::Channel> peer, std::uint64_t number);
    void portDied(int reason);
    void handleFrame(const ns::Data& payload);
    void handleServerMessage(std::uint64_t number, std::shared_ptr<ipc::Channel> peer, ns::Dict message);
    std::shared_ptr<KTIPCConnectionMach__> childConnectionWithPort(std::uint64_t number,
                                                                   std::shared_ptr<ipc::Channel> peer);
    void childDied(const KTIPCConnectionMach__* child);
    void acceptPeer(std::shared_ptr<ipc::Channel> peer);
    void transmit(const std::shared_ptr<KTIPCMessage>& transportMessage, double timeout);

    std::shared_ptr<State> state_;
};
