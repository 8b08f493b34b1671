// The message transport: clients with any number of requests in flight,
// matched to their replies by id; services that accept peers on a
// listening socket and give each one a child connection.
//
// On the wire each frame is a binary property-list dictionary:
//   "__Xd_" data     the envelope
//   "__Xr_" boolean  true when the sender waits for a reply
//   "__Xi_" integer  the request's id (with "__Xr_")
//   "__Xt_" integer  in a reply: the id of the request it answers
//   "__Xn_" boolean  the service refused this peer at accept; "__Xd_" is
//                    then the reply to every request of this connection
#include "appframework/ipc_connection.h"
#include "appframework/ipc_transport.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/utilities.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/socket_paths.h"

namespace {

// What a received request keeps so that its reply can be sent: the id to
// answer and the child connection of the peer that asked.
struct XPCReplyRecord {
    std::int64_t requestId = 0;
    std::weak_ptr<KTIPCConnectionXPC> child;
};

using KT::ipc_detail::submit;
using KT::ipc_detail::transportData;
using KT::ipc_detail::transportHandler;
using KT::ipc_detail::transportSentMessage;

} // namespace

struct KTIPCConnectionXPC::State {
    // commq: the connection's transport work, in order.
    KT::async::queue commq{KTIPCXPCQueueLabel, true, KT::async::priority_default};

    mutable std::mutex mutex;
    // connHandle: the socket of a client or of a peer, or the listening
    // socket of a service; both null once dead.
    std::shared_ptr<ipc::Channel> channel;
    std::shared_ptr<ipc::Listener> listener;
    std::optional<ipc::PeerCredentials> peer;
    std::int64_t nextRequestId = 1;
    // Requests waiting for their reply: id -> transport message.
    std::map<std::int64_t, std::shared_ptr<KTIPCMessage>> pending;
    // A client the service refused: the reply to all its requests (the
    // decoded envelope, kept past the connection's death).
    std::optional<ns::Data> refusal;
};

KTIPCConnectionXPC::KTIPCConnectionXPC() : state_(std::make_shared<State>()) {}

KTIPCConnectionXPC::~KTIPCConnectionXPC()
{
    std::shared_ptr<ipc::Channel> channel;
    std::shared_ptr<ipc::Listener> listener;
    std::map<std::int64_t, std::shared_ptr<KTIPCMessage>> pending;
    {
        std::lock_guard lock(state_->mutex);
        channel = std::move(state_->channel);
        listener = std::move(state_->listener);
        pending.swap(state_->pending);
    }
    if (channel) channel->close();
    if (listener) listener->close();
    // The last holder let go while replies were awaited: their handlers
    // hear that none will come.
    for (auto& [id, transport] : pending) {
        if (auto handler = transportHandler(transport)) handler->invokeWithConnection(nullptr, std::nullopt, nullptr);
    }
}

// --- factories ------------------------------------------------------------

std::shared_ptr<KTIPCConnectionXPC> KTIPCConnectionXPC::connectionWithName(const std::string& name)
{
    std::shared_ptr<KTIPCConnectionXPC> connection(new KTIPCConnectionXPC());
    if (!connection->initWithName(name, false, false)) return nullptr;
    connection->startClient();
    return connection;
}

std::shared_ptr<KTIPCConnectionXPC> KTIPCConnectionXPC::connectionWithServiceName(const std::string& name,
                                                                                  bool privileged)
{
    std::shared_ptr<KTIPCConnectionXPC> connection(new KTIPCConnectionXPC());
    if (!connection->initWithName(name, true, privileged)) return nullptr;
    connection->startClient();
    return connection;
}

std::shared_ptr<KTIPCConnectionXPC> KTIPCConnectionXPC::serviceConnectionWithXPCConnection(
    std::shared_ptr<ipc::Channel> peer, SetupHandler setup)
{
    std::shared_ptr<KTIPCConnectionXPC> connection(new KTIPCConnectionXPC());
    if (!connection->initWithXPCConnection(std::move(peer))) return nullptr;
    if (setup) setup(connection);
    connection->handleNewServerConnection();
    return connection;
}

std::shared_ptr<KTIPCConnectionXPC> KTIPCConnectionXPC::serviceConnnectionWithName(const std::string& name,
                                                                                  SetupHandler setupHandler)
{
    std::shared_ptr<KTIPCConnectionXPC> connection(new KTIPCConnectionXPC());
    if (!connection->initWithVendedServiceName(name, setupHandler)) return nullptr;
    connection->startService(std::move(setupHandler));
    return connection;
}

// --- set-up -------------------------------------------------------------------

bool KTIPCConnectionXPC::initWithName(const std::string& name, bool mach, bool privileged)
{
    // A named service of the system (privileged) or of the user; a service
    // that belongs to the application itself lives in the user's folder.
    const ipc::Domain domain = mach && privileged ? ipc::Domain::System : ipc::Domain::User;
    ns::Error error;
    auto path = ipc::socketPathForService(name, domain, ipc::kServiceSocketSuffix, &error);
    if (!path) {
        KTLogDebug("xipc: no socket for service '%s': %s", name.c_str(), error.localizedDescription().c_str());
        return false;
    }
    auto channel = ipc::Channel::connect(*path, &error);
    if (!channel) {
        KTLogDebug("xipc: cannot connect to %s: %s", path->c_str(), error.localizedDescription().c_str());
        return false;
    }
    serviceName_ = name;
    std::lock_guard lock(state_->mutex);
    state_->peer = channel->peerCredentials();
    state_->channel = std::move(channel);
    return true;
}

void KTIPCConnectionXPC::startClient()
{
    std::shared_ptr<ipc::Channel> channel;
    {
        std::lock_guard lock(state_->mutex);
        channel = state_->channel;
    }
    // The client belongs to its users: the socket's callbacks do not keep it
    // alive, and its destruction closes the socket.
    std::weak_ptr<KTIPCConnectionXPC> weak = std::static_pointer_cast<KTIPCConnectionXPC>(shared_from_this());
    channel->start({.frame =
                        [weak](ns::Data payload) {
                            if (auto self = weak.lock()) self->handleFrame(payload);
                        },
                    .closed =
                        [weak](int reason) {
                            if (auto self = weak.lock()) self->peerClosed(reason);
                        }});
}

bool KTIPCConnectionXPC::initWithVendedServiceName(const std::string& name, SetupHandler)
{
    // The system folder for a service of root (the privileged helper),
    // otherwise the user's.
    const ipc::Domain domain = ::geteuid() == 0 ? ipc::Domain::System : ipc::Domain::User;
    ns::Error error;
    auto path = ipc::socketPathForService(name, domain, ipc::kServiceSocketSuffix, &error);
    if (!path) {
        KTLogDebug("xipc: no socket for service '%s': %s", name.c_str(), error.localizedDescription().c_str());
        return false;
    }
    auto listener = ipc::Listener::open(name, *path, &error);
    if (!listener) {
        KTLogDebug("xipc: cannot listen on %s: %s", path->c_str(), error.localizedDescription().c_str());
        return false;
    }
    serviceName_ = name;
    std::lock_guard lock(state_->mutex);
    state_->listener = std::move(listener);
    return true;
}

void KTIPCConnectionXPC::startService(SetupHandler setupHandler)
{
    auto self = std::static_pointer_cast<KTIPCConnectionXPC>(shared_from_this());
    // After the factory returned: the setup handler and the observers of
    // the start notice put the server handler and the tag block in place
    // before the first peer is accepted.
    const bool submitted = onDefaultQueue([self, setupHandler] {
        if (setupHandler) setupHandler(self);
        self->postServiceNotification(KTIPCServiceConnectionWillStartNotification,
                                      ns::Dict{{KTIPCServiceNameKey, self->serviceName()}});
        std::shared_ptr<ipc::Listener> listener;
        {
            std::lock_guard lock(self->state_->mutex);
            listener = self->state_->listener;
        }
        if (!listener) return;
        std::weak_ptr<KTIPCConnectionXPC> weak = self;
        self->applyPeerPolicy(*listener, [weak](const KTIPCPeerVerdict& verdict) {
            auto service = weak.lock();
            return service ? service->refusalFrame(verdict) : std::string();
        });
        listener->start([weak](std::shared_ptr<ipc::Channel> peer) {
            if (auto service = weak.lock()) service->acceptPeer(std::move(peer));
        });
    });
    if (!submitted) KTLogError("xipc: service %s could not start", serviceName_.c_str());
}

std::string KTIPCConnectionXPC::refusalFrame(const KTIPCPeerVerdict& verdict) const
{
    if (!verdict.refusalReply) return {};
    // Encoded with the service's tag block, as its replies are.
    const auto envelope = encodedMessage(*verdict.refusalReply);
    if (!envelope) return {};
    ns::Dict wire;
    wire.set(KTIPCWireDataKey, *envelope);
    wire.set(KTIPCWireRefusedKey, true);
    const auto payload = ipc::encodePayload(wire);
    return payload ? std::string(payload->view()) : std::string();
}

void KTIPCConnectionXPC::acceptPeer(std::shared_ptr<ipc::Channel> peer)
{
    // The child shares the service's context (server handler, tag block)
    // and is marked a child, so its death is not the service's.
    auto service = std::static_pointer_cast<KTIPCConnectionXPC>(shared_from_this());
    auto child = serviceConnectionWithXPCConnection(std::move(peer), [service](const std::shared_ptr<KTIPCConnection>& c) {
        auto xpc = std::static_pointer_cast<KTIPCConnectionXPC>(c);
        xpc->setContext(service->context());
        xpc->setClock(service->clock());
        xpc->isChild_.store(true);
    });
    if (!child) KTLogDebug("xipc: peer dropped before it could be served");
}

bool KTIPCConnectionXPC::initWithXPCConnection(std::shared_ptr<ipc::Channel> peer)
{
    if (!peer || !peer->isOpen()) return false;
    std::lock_guard lock(state_->mutex);
    state_->peer = peer->peerCredentials();
    state_->channel = std::move(peer);
    return true;
}

void KTIPCConnectionXPC::handleNewServerConnection()
{
    std::shared_ptr<ipc::Channel> channel;
    {
        std::lock_guard lock(state_->mutex);
        channel = state_->channel;
    }
    if (!channel) return;
    // A peer's connection has no other owner: its socket's callbacks keep
    // it alive until the peer goes.
    auto self = std::static_pointer_cast<KTIPCConnectionXPC>(shared_from_this());
    channel->start({.frame = [self](ns::Data payload) { self->handleFrame(payload); },
                    .closed = [self](int reason) { self->peerClosed(reason); }});
}

// --- receiving ------------------------------------------------------------------

void KTIPCConnectionXPC::handleFrame(const ns::Data& payload)
{
    // Runs on the socket reader's thread: decoding and handling go
    // elsewhere so that no peer holds up another.
    auto self = std::static_pointer_cast<KTIPCConnectionXPC>(shared_from_this());
    const bool serving = isChild() || isServer();
    if (serving) {
        onDefaultQueue([self, payload] { self->handleClientMsg(payload); });
        return;
    }
    submit(state_->commq, [self, payload] {
        auto message = ipc::decodePayload(payload);
        if (!message) return;
        // A client hears only replies and its refusal; anything else is
        // ignored.
        if (message->boolean(KTIPCWireRefusedKey).value_or(false)) {
            const auto data = message->data(KTIPCWireDataKey);
            if (data && !data->empty()) self->noteRefusal(*data);
        } else if (message->contains(KTIPCWireReplyToKey)) {
            self->handleReply(*message);
        }
    });
}

void KTIPCConnectionXPC::handleClientMsg(const ns::Data& payload)
{
    auto message = ipc::decodePayload(payload);
    std::optional<ns::Data> data;
    if (message) data = message->data(KTIPCWireDataKey);
    if (!data || data->empty()) {
        KTLogError("xipc: invalid msg received");
        return;
    }
    std::shared_ptr<KTIPCMessageContext> context;
    if (message->boolean(KTIPCWireWantsReplyKey).value_or(false)) {
        auto id = message->int64(KTIPCWireRequestIDKey);
        if (!id) {
            // A reply could not be matched on the other side.
            KTLogError("xipc: invalid msg received");
            return;
        }
        auto record = std::make_shared<XPCReplyRecord>();
        record->requestId = *id;
        record->child = std::static_pointer_cast<KTIPCConnectionXPC>(shared_from_this());
        // The record goes with the context; nothing else to release.
        context = KTIPCMessageContext::contextWithContext(record, nullptr);
        context->setName(KTIPCReplyContextKey);
    }
    handleMessageData(data, nullptr, context);
}

void KTIPCConnectionXPC::handleReply(const ns::Dict& message)
{
    const auto id = message.int64(KTIPCWireReplyToKey);
    std::shared_ptr<KTIPCMessage> transport;
    {
        std::lock_guard lock(state_->mutex);
        if (id) {
            auto it = state_->pending.find(*id);
            if (it != state_->pending.end()) {
                transport = std::move(it->second);
                state_->pending.erase(it);
            }
        }
    }
    if (!transport) {
        KTLogDebug("xipc: reply to no waiting request dropped");
        return;
    }
    auto data = message.data(KTIPCWireDataKey);
    if (data && !data->empty()) {
        handleMessageData(data, transport);
    } else {
        KTLogError("xipc: invalid msg reply");
        handleMessageData(std::nullopt, transport);
    }
}

void KTIPCConnectionXPC::noteRefusal(const ns::Data& data)
{
    KTLogDebug("xipc: the service refused this connection");
    // Decoded now, while the connection lives: the requests it answers may
    // be made after the connection has ended.
    const auto packet = decodeMessage(data);
    if (!packet) {
        KTLogError("%s", KTIPCFailedToDecodeText);
        return;
    }
    std::map<std::int64_t, std::shared_ptr<KTIPCMessage>> pending;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->refusal) return;
        state_->refusal = packet;
        pending.swap(state_->pending);
    }
    for (auto& [id, transport] : pending) answerWithoutService(transport);
}

bool KTIPCConnectionXPC::wasRefused() const
{
    std::lock_guard lock(state_->mutex);
    return state_->refusal.has_value();
}

std::optional<ns::Data> KTIPCConnectionXPC::refusalReply() const
{
    std::lock_guard lock(state_->mutex);
    return state_->refusal;
}

void KTIPCConnectionXPC::answerWithoutService(const std::shared_ptr<KTIPCMessage>& transport)
{
    const std::optional<ns::Data> refusal = refusalReply();
    auto handler = transportHandler(transport);
    if (!refusal || !handler) {
        handleMessageData(std::nullopt, transport);
        return;
    }
    handler->invokeWithConnection(shared_from_this(), refusal, nullptr, std::any(transport));
}

// --- sending ---------------------------------------------------------------------

void KTIPCConnectionXPC::send(const std::shared_ptr<KTIPCMessage>& transportMessage)
{
    bool alive;
    {
        std::lock_guard lock(state_->mutex);
        alive = state_->channel || state_->listener;
    }
    if (!alive) {
        // A refused client hears its refusal; no error of its own to tell.
        if (!wasRefused()) KTLogError("xipc: send attempt on dead connection");
        if (transportHandler(transportMessage)) answerWithoutService(transportMessage);
        return;
    }
    auto self = std::static_pointer_cast<KTIPCConnectionXPC>(shared_from_this());
    if (!submit(state_->commq, [self, transportMessage] { self->transmit(transportMessage); })) {
        KTLogError("xipc: send attempt on dead connection");
        if (transportHandler(transportMessage)) answerWithoutService(transportMessage);
    }
}

void KTIPCConnectionXPC::transmit(const std::shared_ptr<KTIPCMessage>& transport)
{
    auto handler = transportHandler(transport);
    auto sent = transportSentMessage(transport);

    // A reply travels with the context of the request it answers; the
    // context leaves the message here (it is not the peer's business).
    std::shared_ptr<XPCReplyRecord> record;
    if (sent) {
        if (auto context = sent->messageContext(KTIPCReplyContextKey)) {
            if (const auto* r = std::any_cast<std::shared_ptr<XPCReplyRecord>>(&context->context())) record = *r;
            sent->setOOBObject({}, KTIPCReplyContextOOBName);
        }
    }

    ns::Dict wire;
    wire.set(KTIPCWireDataKey, transportData(transport).value_or(ns::Data()));

    std::shared_ptr<ipc::Channel> channel;
    std::shared_ptr<KTIPCConnectionXPC> target;
    if (record) {
        wire.set(KTIPCWireReplyToKey, record->requestId);
        target = record->child.lock();
    } else {
        target = std::static_pointer_cast<KTIPCConnectionXPC>(shared_from_this());
    }
    if (target) {
        std::lock_guard lock(target->state_->mutex);
        channel = target->state_->channel;
    }
    if (!channel) {
        if (!wasRefused()) KTLogError("xipc: send attempt on dead connection");
        if (handler) answerWithoutService(transport);
        return;
    }
    // The service refused this connection: it would read nothing more.
    if (handler && !record && wasRefused()) {
        answerWithoutService(transport);
        return;
    }

    std::int64_t id = 0;
    if (handler) {
        std::lock_guard lock(state_->mutex);
        id = state_->nextRequestId++;
        state_->pending[id] = transport;
        wire.set(KTIPCWireWantsReplyKey, true);
        wire.set(KTIPCWireRequestIDKey, id);
    }
    ns::Error error;
    if (channel->sendMessage(wire, ipc::Channel::kDefaultSendTimeout, &error)) return;
    if (!handler) {
        KTLogError("xipc: send failed: %s", error.localizedDescription().c_str());
        return;
    }
    if (!record && (error.is(ns::NSPOSIXErrorDomain, EPIPE) || error.is(ns::NSPOSIXErrorDomain, ECONNRESET))) {
        // The service closed the connection. Its reader reports that end
        // after whatever the service sent before it (a refusal among it),
        // and the end answers the request: it stays pending until then.
        return;
    }
    bool stillPending;
    {
        std::lock_guard lock(state_->mutex);
        stillPending = state_->pending.erase(id) > 0;
    }
    if (stillPending) {
        KTLogError("xipc: error waiting for reply: %s", error.localizedDescription().c_str());
        handleMessageData(std::nullopt, transport);
    }
}

// --- death ---------------------------------------------------------------------------

void KTIPCConnectionXPC::peerClosed(int reason)
{
    auto self = std::static_pointer_cast<KTIPCConnectionXPC>(shared_from_this());
    auto finish = [self, reason] {
        self->failPendingReplies(reason == 0 || reason == ECANCELED ? std::string("Connection invalid")
                                                                    : std::string(std::strerror(reason)));
        self->connectionDied();
    };
    // After the replies already queued, so that each handler hears its
    // reply when it came before the end.
    if (!submit(state_->commq, finish)) finish();
}

void KTIPCConnectionXPC::failPendingReplies(const std::string& reason)
{
    std::map<std::int64_t, std::shared_ptr<KTIPCMessage>> pending;
    {
        std::lock_guard lock(state_->mutex);
        pending.swap(state_->pending);
    }
    for (auto& [id, transport] : pending) {
        KTLogError("xipc: error waiting for reply: %s", reason.c_str());
        answerWithoutService(transport);
    }
}

void KTIPCConnectionXPC::close()
{
    std::shared_ptr<ipc::Channel> channel;
    std::shared_ptr<ipc::Listener> listener;
    {
        std::lock_guard lock(state_->mutex);
        channel = state_->channel;
        listener = state_->listener;
    }
    // A socket's end is reported by its reader (peerClosed); a listener has
    // no reader, so its death is reported here.
    if (channel) channel->close();
    if (listener) {
        listener->close();
        auto self = std::static_pointer_cast<KTIPCConnectionXPC>(shared_from_this());
        if (!submit(state_->commq, [self] { self->connectionDied(); })) connectionDied();
    }
}

void KTIPCConnectionXPC::connectionDied()
{
    if (isDead()) return;
    if (isChild()) dropSharedContext();
    KTIPCConnection::connectionDied();
    std::lock_guard lock(state_->mutex);
    state_->channel.reset();
    state_->listener.reset();
}

std::optional<ipc::PeerCredentials> KTIPCConnectionXPC::peerCredentials() const
{
    std::lock_guard lock(state_->mutex);
    return state_->peer;
}

std::size_t KTIPCConnectionXPC::pendingReplyCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->pending.size();
}

std::string KTIPCConnectionXPC::listeningPath() const
{
    std::lock_guard lock(state_->mutex);
    return state_->listener ? state_->listener->path() : std::string();
}
