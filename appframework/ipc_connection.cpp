// KTIPCConnection: what both transports share — factories, sending,
// receiving, death and notifications. The transports are in
// ipc_connection_xpc.cpp and ipc_connection_mach.cpp.
#include "appframework/ipc_connection.h"
#include "appframework/ipc_transport.h"

#include <future>

#include "base/utilities.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/ipc/listener.h"

namespace KT::ipc_detail {

// Gives null for a null transport, for one without the entry, and for an entry of another type:
// the pointer form of any_cast reports a mismatch as null instead of throwing. The entry must
// therefore be stored as exactly a shared_ptr to KTIPCHandler, as sendWithHandler() does.
std::shared_ptr<KTIPCHandler> transportHandler(const std::shared_ptr<KTIPCMessage>& transport)
{
    if (!transport) return nullptr;
    const std::any held = transport->anyObjectForKey(KTIPCTransportHandlerKey);
    if (const auto* handler = std::any_cast<std::shared_ptr<KTIPCHandler>>(&held)) return *handler;
    return nullptr;
}

// The transport must not be null here, unlike in transportHandler(). nullopt also covers a message
// whose envelope could not be encoded, since sendWithHandler() then leaves the entry out.
std::optional<ns::Data> transportData(const std::shared_ptr<KTIPCMessage>& transport)
{
    const std::any held = transport->anyObjectForKey(KTIPCTransportDataKey);
    if (const auto* value = std::any_cast<ns::Value>(&held)) return value->data();
    return std::nullopt;
}

// What comes back is the copy made when the message was sent, not the caller's own object.
std::shared_ptr<KTIPCMessage> transportSentMessage(const std::shared_ptr<KTIPCMessage>& transport)
{
    const std::any held = transport->anyObjectForKey(KTIPCTransportSentMessageKey);
    if (const auto* message = std::any_cast<std::shared_ptr<KTIPCMessage>>(&held)) return *message;
    return nullptr;
}

// Tells whether the queue took the block. An accepted packaged_task has been moved from and has no
// state left, so valid() turns false and the result is true.
bool submit(KT::async::queue& queue, std::function<void()> block)
{
    std::packaged_task<void()> task(std::move(block));
    queue.async(std::move(task));
    // A refused task is left untouched with the caller.
    return !task.valid();
}

} // namespace KT::ipc_detail

// --- factories ------------------------------------------------------------

namespace {

// What every factory does with what its transport made: a failure is
// logged with the factory's own text, a connection is announced.
std::shared_ptr<KTIPCConnection> announced(std::shared_ptr<KTIPCConnection> connection, const char* failure)
{
    if (!connection) {
        KTLogError("%s", failure);
        return nullptr;
    }
    // The post is only queued on the main queue, so observers do not run inside this call.
    connection->postNotification(KTIPCConnectionCreatedNotification);
    return connection;
}

// The setup handler of the service factories: the server handler of
// delegate and handler goes into the new service's context before it starts.
KTIPCConnection::SetupHandler settingServerHandler(KTIPCConnection::QueuePtr delegate, KTIPCConnection::Handler handler)
{
    // Built once, outside the lambda, so delegate and handler are moved a single time and the
    // setup handler can be copied freely.
    auto serverHandler = KTIPCHandler::handlerWithDelegate(std::move(delegate), std::move(handler));
    return [serverHandler](const std::shared_ptr<KTIPCConnection>& service) {
        // From here on isServer() is true. Without a server handler, handleMessageData() drops a
        // request silently, hence the need to set it before the service reads anything.
        service->context()->setServerHandler(serverHandler);
    };
}

} // namespace

std::shared_ptr<KTIPCConnection> KTIPCConnection::connectionWithServiceName(const std::string& name)
{
    if (name.empty()) return nullptr;
    return announced(KTIPCConnectionMach::connectionWithServiceName(name), "Service connection failed.");
}

std::shared_ptr<KTIPCConnection> KTIPCConnection::serviceConnnectionWithName(const std::string& name, QueuePtr delegate,
                                                                            Handler handler)
{
    if (name.empty()) return nullptr;
    return announced(KTIPCConnectionMach::serviceConnnectionWithName(
                         name, settingServerHandler(std::move(delegate), std::move(handler))),
                     "Service creation failed.");
}

std::shared_ptr<KTIPCConnection> KTIPCConnection::connectionWithXPCName(const std::string& name)
{
    if (name.empty()) return nullptr;
    return announced(KTIPCConnectionXPC::connectionWithName(name), "Service connection failed.");
}

std::shared_ptr<KTIPCConnection> KTIPCConnection::connectionWithXPCServiceName(const std::string& name, bool privileged)
{
    if (name.empty()) return nullptr;
    return announced(KTIPCConnectionXPC::connectionWithServiceName(name, privileged), "Service connection failed.");
}

std::shared_ptr<KTIPCConnection> KTIPCConnection::serviceConnectionWithXPCConnection(std::shared_ptr<ipc::Channel> peer,
                                                                                    QueuePtr delegate, Handler handler)
{
    return announced(KTIPCConnectionXPC::serviceConnectionWithXPCConnection(
                         std::move(peer), settingServerHandler(std::move(delegate), std::move(handler))),
                     "XPC Service creation failed.");
}

std::shared_ptr<KTIPCConnection> KTIPCConnection::serviceConnectionWithXPCName(const std::string& name,
                                                                              QueuePtr delegate, Handler handler)
{
    // An empty name is not filtered here as in the factories above: it goes to the transport, and
    // a null result is logged.
    return announced(KTIPCConnectionXPC::serviceConnnectionWithName(
                         name, settingServerHandler(std::move(delegate), std::move(handler))),
                     "XPC Service creation failed.");
}

// --- object ----------------------------------------------------------------

KTIPCConnection::KTIPCConnection() : context_(KTIPCContext::context()), clock_(ns::Clock::processDefault())
{
    // The time-out is stored in the context, so replacing the context replaces the time-out too.
    context_->setTimeout(5.0);
}

KTIPCConnection::~KTIPCConnection() = default;

bool KTIPCConnection::onDefaultQueue(std::function<void()> block)
{
    return KT::ipc_detail::submit(KT::async::default_queue(), std::move(block));
}

// Only the time-out is carried over; the server handler and the tag block stay with the old
// context. It has to run before connectionDied() looks up the server handler, or the service's
// handler would still be called. The other connections on the old context are not affected.
void KTIPCConnection::dropSharedContext()
{
    auto fresh = KTIPCContext::context();
    fresh->setTimeout(timeout());
    setContext(std::move(fresh));
}

// --- properties --------------------------------------------------------------

std::shared_ptr<KTIPCContext> KTIPCConnection::context() const
{
    // The lock guards the pointer, not what the context holds. Returning a shared_ptr by value
    // keeps the context alive for the caller even if setContext() swaps it meanwhile.
    std::lock_guard lock(contextMutex_);
    return context_;
}

void KTIPCConnection::setContext(std::shared_ptr<KTIPCContext> context)
{
    // Null is ignored so that the accessors below can use context() without checking it.
    if (!context) return;
    std::lock_guard lock(contextMutex_);
    context_ = std::move(context);
}

// Derived on each call rather than stored, so it changes as soon as the handler or the context
// does.
bool KTIPCConnection::isServer() const { return context()->serverHandler() != nullptr; }

double KTIPCConnection::timeout() const { return context()->timeout(); }

// Reaches every connection that shares this context, not just this one.
void KTIPCConnection::setTimeout(double seconds) { context()->setTimeout(seconds); }

KTIPCContext::TagBlock KTIPCConnection::aerrorHandler() const { return context()->aerrorHandler(); }

void KTIPCConnection::setAerrorHandler(KTIPCContext::TagBlock block) { context()->setAerrorHandler(std::move(block)); }

void KTIPCConnection::setPeerPolicy(PeerPolicy policy)
{
    std::lock_guard lock(contextMutex_);
    peerPolicy_ = std::move(policy);
}

KTIPCConnection::PeerPolicy KTIPCConnection::peerPolicy() const
{
    // Returns a copy, so the policy itself runs without the mutex and may block or call back into
    // the connection.
    std::lock_guard lock(contextMutex_);
    return peerPolicy_;
}

void KTIPCConnection::applyPeerPolicy(ipc::Listener& listener,
                                      std::function<std::string(const KTIPCPeerVerdict&)> refusalFrame)
{
    // A snapshot: a policy set after this call does not reach the listener. With none set, the
    // listener is left as it was.
    auto policy = peerPolicy();
    if (!policy) return;
    listener.setPeerPolicy(
        [policy, refusalFrame = std::move(refusalFrame)](const std::optional<ipc::PeerCredentials>& peer) {
            const KTIPCPeerVerdict verdict = policy(peer);
            ipc::PeerVerdict out;
            out.accepted = verdict.accepted;
            // The frame is made only for a refusal; an accepted peer, or an empty refusalFrame
            // function, leaves the field at its default.
            if (!verdict.accepted && refusalFrame) out.refusalFrame = refusalFrame(verdict);
            return out;
        },
        // The decision may wait for polkit: not on the socket reader's thread.
        [](std::function<void()> decide) { return onDefaultQueue(std::move(decide)); });
}

void KTIPCConnection::setClock(std::shared_ptr<ns::Clock> clock)
{
    std::lock_guard lock(contextMutex_);
    // Null goes back to the process default clock instead of leaving the connection without one.
    clock_ = clock ? std::move(clock) : ns::Clock::processDefault();
}

std::shared_ptr<ns::Clock> KTIPCConnection::clock() const
{
    std::lock_guard lock(contextMutex_);
    return clock_;
}

// --- sending -------------------------------------------------------------------

void KTIPCConnection::sendMessage(const std::shared_ptr<KTIPCMessage>& message)
{
    sendMessage(message, QueuePtr{}, Reply{});
}

void KTIPCConnection::sendMessage(const std::shared_ptr<KTIPCMessage>& message, Reply reply)
{
    sendMessage(message, QueuePtr{}, std::move(reply));
}

void KTIPCConnection::sendMessage(const std::shared_ptr<KTIPCMessage>& message, QueuePtr replyQueue, Reply reply)
{
    // Linux has no sudden termination to hold off while the message is
    // handed over; the transfer itself is asynchronous either way.
    encodeAndSendMessage(message, std::move(replyQueue), std::move(reply));
}

void KTIPCConnection::encodeAndSendMessage(const std::shared_ptr<KTIPCMessage>& message, QueuePtr replyQueue,
                                           Reply reply)
{
    std::shared_ptr<KTIPCHandler> handler;
    // An empty reply block leaves the handler null, which is how the later steps know that no
    // reply is wanted; replyQueue is then unused.
    if (reply) handler = KTIPCHandler::handlerWithDelegate(std::move(replyQueue), std::move(reply));
    sendWithHandler(message, std::move(handler));
}

void KTIPCConnection::sendWithHandler(const std::shared_ptr<KTIPCMessage>& message,
                                      std::shared_ptr<KTIPCHandler> handler)
{
    // Needs a connection already owned by a shared_ptr, so sending from a constructor would throw.
    // The block below captures self to keep the connection alive until the message is handed over.
    auto self = shared_from_this();
    // Nothing is sent in these cases; a caller waiting for a reply is told
    // at once (null, or the refusal of a service that refused this client)
    // instead of waiting for ever.
    if (!message || isDead()) {
        if (handler) handler->invokeWithConnection(self, message ? refusalReply() : std::nullopt, nullptr);
        return;
    }
    // Only sends that want a reply stop here. A server's own replies carry no handler and pass.
    if (handler && isServer()) {
        // A server answers requests; it does not make them.
        KTLogDebug("ipc: request with a reply from a server connection not sent");
        handler->invokeWithConnection(self, std::nullopt, nullptr);
        return;
    }
    // Copied before returning to the caller, because encoding happens later on another thread.
    auto copy = message->copy();
    std::uint64_t ticket;
    {
        // Taken on the calling thread, which fixes the order before the concurrent encoding
        // starts. Each ticket drawn must reach handOver() once, or every later message waits
        // behind the gap; that is why the early returns come before this point.
        std::lock_guard lock(orderMutex_);
        ticket = nextTicket_++;
    }
    const bool submitted = onDefaultQueue([self, copy, handler, ticket] {
        auto transport = KTIPCMessage::message();
        if (handler) transport->setAnyObject(handler, KTIPCTransportHandlerKey);
        // A failed encoding does not stop the message: it goes on without the data entry, so its
        // ticket is still used and send() still sees the handler.
        if (auto envelope = self->encodedMessage(*copy)) transport->setAnyObject(ns::Value(*envelope), KTIPCTransportDataKey);
        transport->setAnyObject(copy, KTIPCTransportSentMessageKey);
        self->handOver(ticket, std::move(transport));
    });
    if (!submitted) {
        // The block will never run, so the ticket is given up with a null message to let later
        // ones pass.
        handOver(ticket, nullptr);
        if (handler) handler->invokeWithConnection(self, std::nullopt, nullptr);
    }
}

// Example: with nextToSend_ at 0, ticket 1 is encoded first. It is stored, find(0) fails and the
// call ends. When ticket 0 arrives, its call sends 0, then finds and sends 1, and leaves
// nextToSend_ at 2.
void KTIPCConnection::handOver(std::uint64_t ticket, std::shared_ptr<KTIPCMessage> transportMessage)
{
    std::unique_lock lock(orderMutex_);
    encoded_[ticket] = std::move(transportMessage);
    // One thread at a time passes the messages on, so that send() sees
    // them in ticket order; the others leave theirs in the table.
    if (handingOver_) return;
    // Set and cleared under orderMutex_, the clearing under the same hold as the failed lookup. An
    // entry left by another thread during send() is thus found by the next round of the loop.
    handingOver_ = true;
    for (;;) {
        auto it = encoded_.find(nextToSend_);
        if (it == encoded_.end()) break;
        auto transport = std::move(it->second);
        encoded_.erase(it);
        ++nextToSend_;
        // Unlocked so that other threads can draw tickets meanwhile and send() may itself lead to
        // a new send on this connection. handingOver_ stays true and keeps the order.
        lock.unlock();
        if (transport) send(transport);
        lock.lock();
    }
    handingOver_ = false;
}

// --- receiving --------------------------------------------------------------------

void KTIPCConnection::handleMessageData(const std::optional<ns::Data>& data,
                                        const std::shared_ptr<KTIPCMessage>& inReplyTo,
                                        const std::shared_ptr<KTIPCMessageContext>& messageContext)
{
    // A reply whose transport message has no handler is dropped; it never falls back to the server
    // handler.
    std::shared_ptr<KTIPCHandler> handler = inReplyTo ? KT::ipc_detail::transportHandler(inReplyTo) : context()->serverHandler();
    if (!handler) return;
    std::optional<ns::Data> packet;
    if (data) {
        if (isDead()) {
            // What arrives after the death is not delivered; a reply handler
            // still learns that no reply will come.
            if (!inReplyTo) return;
        } else {
            packet = decodeMessage(*data);
            // The packet stays empty and the handler is still called, so a requester with an
            // unreadable reply hears null instead of waiting on.
            if (!packet) KTLogError("%s", KTIPCFailedToDecodeText);
        }
    }
    // Left empty for a request; for a reply it gives the handler the transport message that was
    // answered.
    std::any transport;
    if (inReplyTo) transport = inReplyTo;
    handler->invokeWithConnection(shared_from_this(), packet, messageContext, transport);
}

std::optional<ns::Data> KTIPCConnection::encodedMessage(const KTIPCMessage& message) const
{
    // The local shared_ptr keeps the context alive while the encoder works on the raw pointer,
    // even if setContext() runs meanwhile. decodeMessage() does the same.
    auto ctx = context();
    return KTIPCEncodeEnvelope(ctx.get(), message);
}

std::optional<ns::Data> KTIPCConnection::decodeMessage(const ns::Data& envelope) const
{
    auto ctx = context();
    return KTIPCDecodeEnvelope(ctx.get(), envelope);
}

// --- life ----------------------------------------------------------------------------

void KTIPCConnection::close() {}

void KTIPCConnection::send(const std::shared_ptr<KTIPCMessage>&) {}

void KTIPCConnection::connectionDied()
{
    // Transports may report a death more than once (a close racing the
    // peer's end); only the first counts.
    if (died_.fetch_add(1) != 0) return;
    // The counter is already raised, so a handler that calls isDead() or tries to send from here
    // on finds the connection dead. Later reports still count: after three, died() gives 3.
    auto self = shared_from_this();
    // Only the server handler is told here; requests awaiting replies are not touched by this base
    // version.
    if (auto server = context()->serverHandler()) server->invokeWithConnection(self, std::nullopt, nullptr);
    postNotification(KTIPCConnectionDiedNotification);
}

void KTIPCConnection::postNotification(const std::string& name, const ns::Dict& info)
{
    auto self = shared_from_this();
    // Name and info are copied because the block runs later; self keeps the connection alive until
    // the post is done.
    ns::mainQueue().async(
        [self, name, info] { ns::NotificationCenter::defaultCenter().post(name, self, info); });
}

void KTIPCConnection::postServiceNotification(const std::string& name, const ns::Dict& info)
{
    // Posted on the calling thread, so observers that run within the post can still change the
    // service, for example its peer policy, before the caller goes on.
    ns::NotificationCenter::defaultCenter().post(name, shared_from_this(), info);
}
