// The serial transport: a client carries one request at a time on its own
// queue and waits at most `timeout` seconds for each reply; a service makes
// one child connection per peer, kept in its children table until that
// peer goes.
//
// Its sockets live in the user's folder under "<name>.mach.sock". The wire
// dictionary is the message transport's (ipc_connection_xpc.cpp); every
// request carries an id, and a reply made with replyToMessage carries it
// back, so that a reply arriving after its request timed out is not taken
// for the answer to the next one.
#include "appframework/ipc_connection.h"
#include "appframework/ipc_transport.h"

#include <cerrno>

#include "base/utilities.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/listener.h"
#include "platform/ipc/socket_paths.h"

namespace {

// Travels inside the message context that handleServerMessage attaches to a request. transmit
// casts that context back to std::shared_ptr<MachReplyRecord>, so it must be stored as exactly
// that type.
struct MachReplyRecord {
    std::int64_t requestId = 0;
};

using KT::ipc_detail::submit;
using KT::ipc_detail::transportData;
using KT::ipc_detail::transportHandler;
using KT::ipc_detail::transportSentMessage;

// Truncates to whole milliseconds but gives at least 1: 2.5 s becomes 2500, while 0.0004 s, or a
// deadline already passed, becomes 1, so one short send is still tried.
std::chrono::milliseconds sendLimit(double seconds)
{
    const auto d = ns::fromSeconds(seconds);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d);
    if (ms.count() < 1) ms = std::chrono::milliseconds(1);
    return ms;
}

} // namespace

// --- KTMachPortDelegate ---------------------------------------------------

KTMachPortDelegate::KTMachPortDelegate(std::shared_ptr<ns::Clock> clock)
    : clock_(clock ? std::move(clock) : ns::Clock::processDefault())
{
}

// The observer is registered here and not in the constructor, because its weak pointer needs a
// shared_ptr that already owns the delegate. Weak, so that the clock does not keep a finished
// delegate alive.
std::shared_ptr<KTMachPortDelegate> KTMachPortDelegate::delegate(std::shared_ptr<ns::Clock> clock)
{
    auto d = std::make_shared<KTMachPortDelegate>(std::move(clock));
    if (d->clock_->isManual()) {
        // A hand-moved clock wakes the waiter when it moves.
        std::weak_ptr<KTMachPortDelegate> weak = d;
        d->observer_ = d->clock_->addAdvanceObserver([weak] {
            if (auto self = weak.lock()) {
                // A waiter holds mutex_ from its reading of the clock until cv_.wait releases it.
                // Taking it here keeps the wake-up from falling between the two and being lost.
                std::lock_guard lock(self->mutex_);
                self->cv_.notify_all();
            }
        });
    }
    return d;
}

// The first message wins: another one arriving before the waiter has taken it is dropped.
void KTMachPortDelegate::handlePortMessage(ns::Dict portMessage)
{
    std::lock_guard lock(mutex_);
    if (!message_) message_ = std::move(portMessage);
    cv_.notify_all();
}

// Final for this delegate, since nothing clears cancelled_: a wait begun after the cancel returns
// at once. A message stored earlier is still handed out.
void KTMachPortDelegate::cancel()
{
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    cv_.notify_all();
}

// Fixes an absolute deadline once, so that repeated wake-ups do not lengthen the wait. The
// saturating sum keeps a huge timeout from wrapping round into the past.
std::optional<ns::Dict> KTMachPortDelegate::waitForPortMessage(double seconds)
{
    return waitUntil(ns::addSaturating(clock_->now(), ns::fromSeconds(seconds)));
}

// Returns the stored message, or nullopt after a timeout or a cancel. The message is tested before
// the clock, so one that is already there is returned even when the deadline has passed.
std::optional<ns::Dict> KTMachPortDelegate::waitUntil(ns::Clock::time_point deadline)
{
    std::unique_lock lock(mutex_);
    while (!message_ && !cancelled_) {
        const auto now = clock_->now();
        if (now >= deadline) break;
        if (clock_->isManual()) {
            // Real time says nothing about a hand-moved clock, so this wait has no limit of its
            // own: the advance observer, a message or a cancel ends it, and the loop then reads
            // the clock again.
            cv_.wait(lock);
        } else {
            // With the deadline at 10 s and the clock at 7 s this waits up to 3 s; a spurious
            // wake-up at 8 s goes round the loop and waits the remaining 2 s.
            cv_.wait_for(lock, deadline - now);
        }
    }
    // Zero means no observer. With a manual clock a delegate therefore serves one wait: clock
    // moves would not wake a second.
    if (observer_ != 0) {
        clock_->removeAdvanceObserver(observer_);
        observer_ = 0;
    }
    std::optional<ns::Dict> message = std::move(message_);
    // A moved-from optional still counts as holding a value; without the reset a later wait would
    // return a hollow message at once.
    message_.reset();
    return message;
}

// --- KTIPCConnectionMach ----------------------------------------------------

std::shared_ptr<KTIPCConnectionMach> KTIPCConnectionMach::connectionWithServiceName(const std::string& name)
{
    // The shared_ptr has to exist before the init call, which uses shared_from_this. When init
    // fails, the half-made connection is destroyed here and the caller gets null.
    std::shared_ptr<KTIPCConnectionMach__> connection(new KTIPCConnectionMach__());
    if (!connection->initWithServiceName(name)) return nullptr;
    return connection;
}

std::shared_ptr<KTIPCConnectionMach> KTIPCConnectionMach::serviceConnnectionWithName(const std::string& name,
                                                                                    SetupHandler setupHandler)
{
    std::shared_ptr<KTIPCConnectionMach__> connection(new KTIPCConnectionMach__());
    if (!connection->initWithVendedServiceName(name, std::move(setupHandler))) return nullptr;
    return connection;
}

// Serves both directions. With inReplyTo set it ends a client's request, and a missing or
// malformed message still reaches handleMessageData as nullopt, so the request gets an outcome.
// With inReplyTo null it is a peer's request, and a malformed one is only logged.
void KTIPCConnectionMach::handlePortMessage(const std::optional<ns::Dict>& portMessage,
                                            const std::shared_ptr<KTIPCMessage>& inReplyTo,
                                            const std::shared_ptr<KTIPCMessageContext>& messageContext)
{
    auto self = std::static_pointer_cast<KTIPCConnectionMach>(shared_from_this());
    auto receive = [self, portMessage, inReplyTo, messageContext] {
        const ns::Value* component = portMessage ? portMessage->find(KTIPCWireDataKey) : nullptr;
        if (!component) {
            KTLogError("mipc: empty msg received");
            if (inReplyTo) self->handleMessageData(std::nullopt, inReplyTo);
            return;
        }
        if (!component->isData()) {
            KTLogError("mipc: invalid msg type received");
            if (inReplyTo) self->handleMessageData(std::nullopt, inReplyTo);
            return;
        }
        // Without a transport message this is a request to a server: it
        // reaches the server handler.
        self->handleMessageData(component->data(), inReplyTo, messageContext);
    };
    // If the queue does not take the work it runs on the calling thread, so that a waiting request
    // is still answered.
    if (!onDefaultQueue(receive)) receive();
}

// --- KTIPCConnectionMach__ ----------------------------------------------------

struct KTIPCConnectionMach__::State {
    // On a client, transmit occupies this queue until its reply or deadline, so later requests
    // wait behind it. On a service it orders the decoding of peers' frames and the handling of
    // their ends.
    KT::async::queue queue{KTIPCMachQueueLabel, true, KT::async::priority_default};

    // Guards the fields below. Where a service's and a child's mutex are both needed, the
    // service's is taken first; portDied releases the child's before it calls childDied.
    mutable std::mutex mutex;
    // The send port (a client's socket to its service, a child's socket to
    // its client) and the receive port of a service (its listener).
    std::shared_ptr<ipc::Channel> channel;
    std::shared_ptr<ipc::Listener> listener;
    // Set with the channel and left in place by portDied, so the credentials can still be read
    // after the connection has died.
    std::optional<ipc::PeerCredentials> peer;
    // A service's children, by peer number.
    std::map<std::uint64_t, std::shared_ptr<KTIPCConnectionMach__>> children;
    // Counts up and is not reused, so a late end of peer 1 cannot hit the child of peer 2.
    std::uint64_t nextPeerNumber = 1;
    // A child's service.
    std::weak_ptr<KTIPCConnectionMach__> server;
    // A client's request being waited for.
    std::int64_t nextRequestId = 1;
    std::shared_ptr<KTMachPortDelegate> waiting;
    // Has a meaning only while waiting is set; both are written under one lock in transmit. Real
    // ids start at 1.
    std::int64_t waitingId = 0;
};

KTIPCConnectionMach__::KTIPCConnectionMach__() : state_(std::make_shared<State>()) {}

// The socket callbacks hold weak pointers that have expired by now, so closing here does not lead
// to portDied. The members are moved out first so that the closing happens without the mutex.
KTIPCConnectionMach__::~KTIPCConnectionMach__()
{
    std::shared_ptr<ipc::Channel> channel;
    std::shared_ptr<ipc::Listener> listener;
    std::shared_ptr<KTMachPortDelegate> waiting;
    {
        std::lock_guard lock(state_->mutex);
        channel = std::move(state_->channel);
        listener = std::move(state_->listener);
        waiting = std::move(state_->waiting);
    }
    if (waiting) waiting->cancel();
    if (channel) channel->close();
    if (listener) listener->close();
}

bool KTIPCConnectionMach__::initWithServiceName(const std::string& name)
{
    ns::Error error;
    auto path = ipc::socketPathForService(name, ipc::Domain::User, ipc::kMachSocketSuffix, &error);
    if (!path) return false;
    auto channel = ipc::Channel::connect(*path, &error);
    if (!channel) {
        KTLogDebug("mipc: cannot connect to %s: %s", path->c_str(), error.localizedDescription().c_str());
        return false;
    }
    serviceName_ = name;
    {
        std::lock_guard lock(state_->mutex);
        state_->peer = channel->peerCredentials();
        state_->channel = channel;
    }
    // Must come before start: portDied acts only if it can change 0 to 1, and the closed callback
    // may arrive once the channel runs.
    receivePortDead_.store(0);
    // Weak, so that the channel does not keep the client alive: when the last user lets go, the
    // destructor closes the socket.
    std::weak_ptr<KTIPCConnectionMach__> weak = std::static_pointer_cast<KTIPCConnectionMach__>(shared_from_this());
    channel->start({.frame =
                        [weak](ns::Data payload) {
                            if (auto self = weak.lock()) self->handleFrame(payload);
                        },
                    .closed =
                        [weak](int reason) {
                            if (auto self = weak.lock()) self->portDied(reason);
                        }});
    return true;
}

// The socket is opened here, so that a bad path or a failed listen is reported to the caller.
// Accepting peers is left to the queued block.
bool KTIPCConnectionMach__::initWithVendedServiceName(const std::string& name, SetupHandler setupHandler)
{
    ns::Error error;
    auto path = ipc::socketPathForService(name, ipc::Domain::User, ipc::kMachSocketSuffix, &error);
    if (!path) return false;
    auto listener = ipc::Listener::open(name + ".mach", *path, &error);
    if (!listener) {
        KTLogDebug("mipc: cannot listen on %s: %s", path->c_str(), error.localizedDescription().c_str());
        return false;
    }
    serviceName_ = name;
    {
        std::lock_guard lock(state_->mutex);
        state_->listener = listener;
    }
    auto self = std::static_pointer_cast<KTIPCConnectionMach__>(shared_from_this());
    // The order matters: the setup handler and the observers of the start notice can install what
    // the service needs, then the peer policy is applied, and only then does the listener start
    // handing over peers.
    const bool submitted = onDefaultQueue([self, setupHandler, listener] {
        if (setupHandler) setupHandler(self);
        self->postServiceNotification(KTIPCServiceConnectionWillStartNotification,
                                      ns::Dict{{KTIPCServiceNameKey, self->serviceName()}});
        std::weak_ptr<KTIPCConnectionMach__> weak = self;
        // A refused peer is closed without a frame: its client's wait ends.
        self->applyPeerPolicy(*listener, {});
        // The service owns the listener, so a strong pointer in its callback would form a cycle
        // and neither would be freed.
        listener->start([weak](std::shared_ptr<ipc::Channel> peer) {
            if (auto service = weak.lock()) service->acceptPeer(std::move(peer));
        });
    });
    if (!submitted) KTLogError("mipc: service %s could not start", name.c_str());
    return true;
}

// Gives the peer a number and starts reading, but makes no child yet: a peer that connects and
// leaves without sending a frame does not appear in the children table.
void KTIPCConnectionMach__::acceptPeer(std::shared_ptr<ipc::Channel> peer)
{
    std::uint64_t number;
    {
        std::lock_guard lock(state_->mutex);
        number = state_->nextPeerNumber++;
    }
    std::weak_ptr<KTIPCConnectionMach__> weak = std::static_pointer_cast<KTIPCConnectionMach__>(shared_from_this());
    // The callback is handed to this same channel; holding it strongly there would make the
    // channel keep itself alive.
    std::weak_ptr<ipc::Channel> weakPeer = peer;
    peer->start({.frame =
                     [weak, weakPeer, number](ns::Data payload) {
                         auto service = weak.lock();
                         auto channel = weakPeer.lock();
                         if (!service || !channel) return;
                         submit(service->state_->queue, [service, channel, number, payload] {
                             auto message = ipc::decodePayload(payload);
                             // An undecodable payload goes on as an empty dictionary;
                             // handlePortMessage then logs it as an empty message.
                             service->handleServerMessage(number, channel, message.value_or(ns::Dict()));
                         });
                     },
                 .closed =
                     [weak, number](int reason) {
                         auto service = weak.lock();
                         if (!service) return;
                         // Takes the same queue as the frames, so that messages received before
                         // the end are handled before the child dies.
                         submit(service->state_->queue, [service, number, reason] {
                             std::shared_ptr<KTIPCConnectionMach__> child;
                             {
                                 std::lock_guard lock(service->state_->mutex);
                                 auto it = service->state_->children.find(number);
                                 if (it != service->state_->children.end()) child = it->second;
                             }
                             // Called after the lock is released, because childDied may run its
                             // removal at once and takes the same mutex.
                             if (child) child->portDied(reason);
                         });
                     }});
    // The channel is held by the dispatcher while it is open, and by the
    // child once the peer's first message made one.
}

void KTIPCConnectionMach__::handleServerMessage(std::uint64_t number, std::shared_ptr<ipc::Channel> peer,
                                                ns::Dict message)
{
    auto child = childConnectionWithPort(number, std::move(peer));
    if (!child) return;
    std::shared_ptr<KTIPCMessageContext> context;
    // The id alone decides, not the wants-reply flag. transmit numbers each message it sends, so a
    // request whose sender is not waiting gets a reply context too.
    if (auto id = message.int64(KTIPCWireRequestIDKey)) {
        auto record = std::make_shared<MachReplyRecord>();
        record->requestId = *id;
        context = KTIPCMessageContext::contextWithContext(record, nullptr);
        context->setName(KTIPCReplyContextKey);
    }
    child->handlePortMessage(message, nullptr, context);
}

// Lookup and insertion happen under one lock, so a number has at most one child. An existing child
// is returned without looking at the channel again.
std::shared_ptr<KTIPCConnectionMach__> KTIPCConnectionMach__::childConnectionWithPort(std::uint64_t number,
                                                                                     std::shared_ptr<ipc::Channel> peer)
{
    std::lock_guard lock(state_->mutex);
    auto it = state_->children.find(number);
    if (it != state_->children.end()) return it->second;
    // No child is made for a channel that has already ended; handleServerMessage then drops the
    // request.
    if (!peer->isOpen()) return nullptr;
    std::shared_ptr<KTIPCConnectionMach__> child(new KTIPCConnectionMach__());
    child->initWithSendPort(std::move(peer), number);
    // Shares the service's context: it is a server and uses its tag block.
    child->setContext(context());
    child->setClock(clock());
    child->isChild_.store(true);
    // Weak, because the service already owns the child through its children table.
    child->state_->server = std::static_pointer_cast<KTIPCConnectionMach__>(shared_from_this());
    state_->children[number] = child;
    return child;
}

// Stores the channel without starting it: acceptPeer has done so, and its callbacks keep
// delivering this peer's frames to the service.
bool KTIPCConnectionMach__::initWithSendPort(std::shared_ptr<ipc::Channel> peer, std::uint64_t)
{
    std::lock_guard lock(state_->mutex);
    state_->peer = peer->peerCredentials();
    state_->channel = std::move(peer);
    return true;
}

// The pointer is compared and not dereferenced. Erasing the entry gives up the table's hold on the
// child; if the queue refuses the work, it is done on the calling thread.
void KTIPCConnectionMach__::childDied(const KTIPCConnectionMach__* child)
{
    auto self = std::static_pointer_cast<KTIPCConnectionMach__>(shared_from_this());
    auto remove = [self, child] {
        std::lock_guard lock(self->state_->mutex);
        for (auto it = self->state_->children.begin(); it != self->state_->children.end(); ++it) {
            if (it->second.get() == child) {
                self->state_->children.erase(it);
                break;
            }
        }
    };
    if (!submit(state_->queue, remove)) remove();
}

// Works directly in the channel's callback and must not be moved to the connection's queue:
// transmit blocks that queue while it waits, so the reply would be seen only after the wait had
// ended.
void KTIPCConnectionMach__::handleFrame(const ns::Data& payload)
{
    // A client's socket carries only replies; a child's is read by its
    // service.
    auto message = ipc::decodePayload(payload);
    std::shared_ptr<KTMachPortDelegate> waiting;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->waiting) {
            KTLogDebug("mipc: message with nobody waiting dropped");
            return;
        }
        if (message) {
            // If request 4 timed out and request 5 is waiting, a reply marked 4 is dropped here. A
            // reply without an id is accepted for whichever request is waiting.
            if (auto replyTo = message->int64(KTIPCWireReplyToKey); replyTo && *replyTo != state_->waitingId) {
                KTLogDebug("mipc: late reply dropped");
                return;
            }
        }
        waiting = state_->waiting;
    }
    // Bytes that are no dictionary count as a message without components.
    waiting->handlePortMessage(message.value_or(ns::Dict()));
}

// --- sending -------------------------------------------------------------------------

void KTIPCConnectionMach__::send(const std::shared_ptr<KTIPCMessage>& transportMessage)
{
    // The time limit is the one in force when the message was handed over.
    const double limit = timeout();
    auto self = std::static_pointer_cast<KTIPCConnectionMach__>(shared_from_this());
    if (!submit(state_->queue, [self, transportMessage, limit] { self->transmit(transportMessage, limit); })) {
        KTLogError("mipc: send failed");
        // Without a handler nobody expects an outcome, and the log line is all that remains of the
        // failure.
        if (transportHandler(transportMessage)) handleMessageData(std::nullopt, transportMessage);
    }
}

void KTIPCConnectionMach__::transmit(const std::shared_ptr<KTIPCMessage>& transport, double limit)
{
    auto handler = transportHandler(transport);
    auto sent = transportSentMessage(transport);
    // One deadline covers sending and waiting: with a limit of 5 s, a send that takes 2 s leaves 3
    // s for the reply. Time spent queued behind earlier requests is not counted.
    const auto deadline = ns::addSaturating(clock()->now(), ns::fromSeconds(limit));

    ns::Dict wire;
    if (auto envelope = transportData(transport)) wire.set(KTIPCWireDataKey, *envelope);
    if (sent) {
        if (auto context = sent->messageContext(KTIPCReplyContextKey)) {
            // The pointer form of any_cast gives null for a context of another type instead of
            // throwing; the message then goes out without a reply id.
            if (const auto* r = std::any_cast<std::shared_ptr<MachReplyRecord>>(&context->context()))
                wire.set(KTIPCWireReplyToKey, (*r)->requestId);
            sent->setOOBObject({}, KTIPCReplyContextOOBName);
        }
    }

    std::shared_ptr<ipc::Channel> channel;
    std::shared_ptr<KTMachPortDelegate> delegate;
    {
        // Reading the channel and registering the waiter under one lock leaves no gap with
        // portDied: either it finds the waiter and cancels it, or the channel is already null here
        // and the send fails.
        std::lock_guard lock(state_->mutex);
        channel = state_->channel;
        const std::int64_t id = state_->nextRequestId++;
        wire.set(KTIPCWireRequestIDKey, id);
        // A child answers and never waits.
        if (handler && !isChild()) {
            // Registered before the send, because the reply can arrive before sendMessage returns
            // and handleFrame drops messages when nobody is waiting.
            delegate = KTMachPortDelegate::delegate(clock());
            state_->waiting = delegate;
            state_->waitingId = id;
            wire.set(KTIPCWireWantsReplyKey, true);
        }
    }
    auto stopWaiting = [&] {
        std::lock_guard lock(state_->mutex);
        if (state_->waiting == delegate) state_->waiting.reset();
    };

    bool ok = false;
    if (channel) {
        const auto left = deadline - clock()->now();
        ok = channel->sendMessage(wire, sendLimit(ns::toSeconds(left)));
    }
    if (!ok) {
        KTLogError("mipc: send failed");
        if (delegate) stopWaiting();
        if (handler) handleMessageData(std::nullopt, transport);
        return;
    }
    if (!delegate) return;
    // Blocks the queue until the reply, the deadline or the cancel from portDied. The last two
    // give nullopt, which handlePortMessage passes on as a request without an answer.
    auto reply = delegate->waitUntil(deadline);
    stopWaiting();
    handlePortMessage(reply, transport);
}

// --- death ----------------------------------------------------------------------------

void KTIPCConnectionMach__::portDied(int)
{
    std::int64_t alive = 0;
    // Only the first report of death gets past this, so close and a closed callback may both call
    // in.
    if (!receivePortDead_.compare_exchange_strong(alive, 1)) return;
    std::shared_ptr<KTMachPortDelegate> waiting;
    std::shared_ptr<KTIPCConnectionMach__> server;
    {
        std::lock_guard lock(state_->mutex);
        waiting = state_->waiting;
        server = state_->server.lock();
        state_->channel.reset();
        state_->listener.reset();
    }
    // A request in flight learns now that no reply will come.
    if (waiting) waiting->cancel();
    if (isChild()) dropSharedContext();
    connectionDied();
    // Comes last, because it gives up the service's hold on this child; the caller's own
    // shared_ptr keeps the object alive until the return.
    if (server) server->childDied(this);
}

// Leaves the members set, since portDied clears them. The listener has no closed callback here, so
// the death of a service is reported directly.
void KTIPCConnectionMach__::close()
{
    std::shared_ptr<ipc::Channel> channel;
    std::shared_ptr<ipc::Listener> listener;
    {
        std::lock_guard lock(state_->mutex);
        channel = state_->channel;
        listener = state_->listener;
    }
    if (channel) channel->close(); // its reader reports the end (portDied)
    if (listener) {
        listener->close();
        portDied(ECANCELED);
    }
}

std::optional<ipc::PeerCredentials> KTIPCConnectionMach__::peerCredentials() const
{
    std::lock_guard lock(state_->mutex);
    return state_->peer;
}

// Counts peers that have sent at least one frame and whose removal has not run yet, not all open
// sockets.
std::size_t KTIPCConnectionMach__::childCount() const
{
    std::lock_guard lock(state_->mutex);
    return state_->children.size();
}

// Empty for a client or a child, and for a service once portDied has dropped its listener.
std::string KTIPCConnectionMach__::listeningPath() const
{
    std::lock_guard lock(state_->mutex);
    return state_->listener ? state_->listener->path() : std::string();
}
