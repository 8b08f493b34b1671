// Messages of the suite's process-to-process IPC, what travels for them, and
// the small objects a connection uses to hand a received message to the code
// waiting for it.
//
// A KTIPCMessage is a typed key-value message. Ordinary keys hold
// property-list values and go over the wire; keys that begin with "__ob_"
// ("out of band") hold any object and stay in the process that set them:
//
//   auto request = KTIPCMessage::messageWithType("KTuninstall");
//   request->setObject(ns::Value(true), "KTuninstallHost");
//   request->setOOBObject(std::make_shared<Progress>(), "progress"); // never sent
//   std::optional<ns::Data> envelope = KTIPCEncodeEnvelope(context.get(), *request);
//
//   // on the other side
//   std::optional<ns::Data> packet = KTIPCDecodeEnvelope(context.get(), *envelope);
//   handler->invokeWithConnection(connection, packet, nullptr);
//
//   // answering it
//   auto reply = KTIPCMessage::replyToMessage(*received, "KTuninstallDone");
//   reply->setError(ns::Error::posix(EACCES));
//
// What is sent:
// - the packet: the message's non-out-of-band entries as a binary property
//   list whose top object is a dictionary;
// - the envelope: a binary property list {"__d_": packet, "__s_": tag}; the
//   8-byte tag is there only when the sender's context has a tag block, and
//   the receiver's tag block decides whether the packet is accepted.
//
// Every member of KTIPCMessage is safe from any thread; a read-write lock
// guards the storage and the connection reference. KTIPCContext's accessors
// are safe from any thread too.
#pragma once

#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"

#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace KT::async {
class queue;
}

// Defined with the connections; messages only refer to it.
class KTIPCConnection;

// --- keys and names ---------------------------------------------------------

// The message type, a string ("" for a message made without a type).
inline constexpr char KTIPCMessageTypeKey[] = "_tY";
// In a reply: the type of the message it answers.
inline constexpr char KTIPCReplyTypeKey[] = "_rtY";
// An error: binary property-list data of ns::Error::dictionaryRepresentation().
inline constexpr char KTIPCErrorKey[] = "_err_";
// Every key that begins with this is out of band (see above).
inline constexpr char KTIPCOutOfBandPrefix[] = "__ob_";
// The out-of-band name under which a transport keeps a request's reply
// context, and the full key that it makes ("__ob_" + name + "_").
inline constexpr char KTIPCReplyContextOOBName[] = "Xc";
inline constexpr char KTIPCReplyContextKey[] = "__ob_Xc_";
// Envelope entries: the packet, and the 8-byte tag.
inline constexpr char KTIPCEnvelopeDataKey[] = "__d_";
inline constexpr char KTIPCEnvelopeTagKey[] = "__s_";
inline constexpr std::size_t KTIPCTagLength = 8;

// Posted (on ns::NotificationCenter::defaultCenter()) by a connection that
// dies, with the connection as the object; messages forget that connection.
inline constexpr char KTIPCConnectionDiedNotification[] = "KTIPCConnectionDiedNotification";

// The English text of the EINVAL error of a message made from unusable data;
// also its key in the main bundle's "Localizable" strings.
inline constexpr char KTIPCInvalidMessageDataText[] = "The message data was invalid.";

// Log texts of the envelope and of the receiving connection.
inline constexpr char KTIPCUnexpectedMessageTypeText[] = "ipc: unexpected message type";
inline constexpr char KTIPCFailedToDecodeText[] = "ipc: failed to decode message";

// "_<key>_l9d_": where the localized name of key's value is kept.
std::string KTIPCLocalizedNameKey(std::string_view key);
// "__ob_<key>_": the storage key of the out-of-band object `key`.
std::string KTIPCOutOfBandKey(std::string_view key);
bool KTIPCIsOutOfBandKey(std::string_view key);

// --- KTIPCMessageContext ------------------------------------------------------

// A transport's handle that travels with a received message inside this
// process (for example what is needed to send the reply of a request). The
// finalizer runs exactly once, when the last holder lets go of the context;
// a finalizer replaced before that never runs.
class KTIPCMessageContext {
public:
    using Finalizer = std::function<void()>;

    static std::shared_ptr<KTIPCMessageContext> contextWithContext(std::any context, Finalizer finalizer);
    ~KTIPCMessageContext();
    KTIPCMessageContext(const KTIPCMessageContext&) = delete;
    KTIPCMessageContext& operator=(const KTIPCMessageContext&) = delete;

    // The transport object, as given.
    const std::any& context() const { return context_; }

    Finalizer finalizer() const;
    void setFinalizer(Finalizer finalizer);

    // The message key under which the context is stored; "__ob_Xc_" by default.
    std::string name() const;
    void setName(std::string name);

private:
    struct Passkey {};

public:
    KTIPCMessageContext(Passkey, std::any context, Finalizer finalizer);

private:
    const std::any context_;
    mutable std::mutex mutex_;
    Finalizer finalizer_;
    std::string name_ = KTIPCReplyContextKey;
};

// --- KTIPCMessage -------------------------------------------------------------

class KTIPCMessage : public std::enable_shared_from_this<KTIPCMessage> {
public:
    // A new message whose type is "".
    static std::shared_ptr<KTIPCMessage> message();
    // A new, empty message with that type.
    static std::shared_ptr<KTIPCMessage> messageWithType(const std::string& type);
    // A message read from a packet. The packet's dictionary becomes the
    // storage. No data, or data that is a property list but not a
    // dictionary, gives an empty message carrying the error
    // NSPOSIXErrorDomain / EINVAL "The message data was invalid."; data that
    // is no property list at all gives an empty message without an error.
    static std::shared_ptr<KTIPCMessage> messageWithPacketData(const std::optional<ns::Data>& packet);
    // A copy of request keeping only its out-of-band objects, whose type is
    // `type` and whose "_rtY" is the request's type (absent when the request
    // has none). The connection is not set.
    static std::shared_ptr<KTIPCMessage> replyToMessage(const KTIPCMessage& request, const std::string& type = {});

    ~KTIPCMessage();
    KTIPCMessage(const KTIPCMessage&) = delete;
    KTIPCMessage& operator=(const KTIPCMessage&) = delete;

    // The property-list value under key; nullopt when there is none or the
    // key holds an object that is not a property-list value.
    std::optional<ns::Value> objectForKey(std::string_view key) const;
    // Stores value under key and, when a name is given, the name under
    // KTIPCLocalizedNameKey(key). A value without a name keeps an earlier
    // name of the key. nullopt (or a null Value) removes the key and its name.
    void setObject(std::optional<ns::Value> value, const std::string& key,
                   const std::optional<std::string>& localizedName = std::nullopt);
    std::optional<std::string> localizedNameForKey(std::string_view key) const;

    // Any object under the key exactly as given (ordinary or out of band); an
    // empty std::any when there is none. setAnyObject with an empty std::any
    // removes the key and its localized name. An ordinary key holding an
    // object other than an ns::Value makes the message unserialisable
    // (packetData gives nullopt).
    std::any anyObjectForKey(std::string_view key) const;
    void setAnyObject(std::any object, const std::string& key);

    // Out-of-band objects, under KTIPCOutOfBandKey(key); an empty std::any
    // removes one.
    std::any OOBObjectForKey(std::string_view key) const;
    void setOOBObject(std::any object, std::string_view key);

    // The message context stored under its name (as invokeWithConnection
    // stores it); null when there is none.
    std::shared_ptr<KTIPCMessageContext> messageContext(std::string_view name = KTIPCReplyContextKey) const;

    // The string under "_tY"; nullopt when absent or not a string.
    std::optional<std::string> type() const;
    // nullopt removes the type.
    void setType(const std::optional<std::string>& type);

    // The error under "_err_" when it holds an archived ns::Error; otherwise
    // nullopt. setError with nullopt does nothing (an earlier error stays).
    std::optional<ns::Error> error() const;
    void setError(const std::optional<ns::Error>& error);

    // The connection the message arrived on; cleared when that connection
    // posts KTIPCConnectionDiedNotification.
    std::weak_ptr<KTIPCConnection> connection() const;
    void setConnection(const std::weak_ptr<KTIPCConnection>& connection);

    // The packet: the ordinary entries as a binary property list; nullopt
    // when one of them is not a property-list value or cannot be written.
    std::optional<ns::Data> packetData() const;

    // A new message with a copy of the storage (out-of-band objects
    // included, shared as std::any copies them); the connection is not copied.
    std::shared_ptr<KTIPCMessage> copy() const;

    // Every key of the storage, sorted (ordinary and out of band).
    std::vector<std::string> allKeys() const;

    // Observer of KTIPCConnectionDiedNotification: forgets the connection when
    // it is the notification's object.
    void connectionDied(const ns::Notification& notification);

private:
    struct Passkey {};

public:
    explicit KTIPCMessage(Passkey);

private:
    using Storage = std::map<std::string, std::any, std::less<>>;

    static std::shared_ptr<KTIPCMessage> make();
    void storeLocked(const std::string& key, std::any value, const std::optional<std::string>& localizedName);
    const std::any* findLocked(std::string_view key) const;

    mutable std::shared_mutex lock_;
    Storage storage_;
    std::weak_ptr<KTIPCConnection> connection_;
    // The address of the connection, to match a notification's object even
    // after the connection itself has gone.
    const void* connectionIdentity_ = nullptr;
    ns::NotificationCenter::ObserverToken observerToken_;
};

// --- KTIPCHandler -------------------------------------------------------------

// The receiver of incoming messages or of one reply. Equality is identity:
// compare the shared pointers.
class KTIPCHandler {
public:
    // Called with the message, or with null when none could be had (the
    // connection died, the send failed, time-out, undecodable data).
    using Handler = std::function<void(std::shared_ptr<KTIPCMessage>)>;

    // The handler runs on delegate; null means KT::async::default_queue().
    // The handler shares ownership of the queue handle it is given.
    static std::shared_ptr<KTIPCHandler> handlerWithDelegate(std::shared_ptr<KT::async::queue> delegate,
                                                            Handler handler);
    // As above with a queue the caller keeps alive for as long as the
    // handler may be invoked (a standard queue, a connection's own queue).
    static std::shared_ptr<KTIPCHandler> handlerWithDelegate(KT::async::queue& delegate, Handler handler);

    KT::async::queue& delegate() const { return *delegate_; }
    const Handler& handler() const { return handler_; }

    // With a packet: makes the message (messageWithPacketData), sets its
    // connection and stores messageContext in it under the context's name.
    // Then submits one task to the delegate queue that calls the handler
    // with the message (null without a packet). inReplyTo, the transport's
    // own message, is not passed on. A queue that refuses the task (a
    // destroyed queue) drops the delivery; the queue traces the refusal.
    void invokeWithConnection(const std::shared_ptr<KTIPCConnection>& connection,
                              const std::optional<ns::Data>& messageData,
                              const std::shared_ptr<KTIPCMessageContext>& messageContext,
                              const std::any& inReplyTo = {}) const;

private:
    struct Passkey {};

public:
    KTIPCHandler(Passkey, std::shared_ptr<KT::async::queue> delegate, Handler handler);

private:
    std::shared_ptr<KT::async::queue> delegate_;
    Handler handler_;
};

// --- KTIPCContext -------------------------------------------------------------

// The settings a connection shares with the child connections that a server
// makes for its peers.
class KTIPCContext {
public:
    // The tag block. Sending: called with the packet and an empty slot; it
    // may put a tag in the slot and may return data that replaces the packet.
    // Receiving: called with the packet and the received tag in the slot;
    // it returns the packet to accept, or nullopt to reject the message.
    using TagBlock = std::function<std::optional<ns::Data>(const ns::Data& packet, std::optional<ns::Data>& tag)>;

    static std::shared_ptr<KTIPCContext> context();

    // Seconds a request waits for its reply; 5.0 for a new context.
    double timeout() const;
    void setTimeout(double seconds);

    TagBlock aerrorHandler() const;
    void setAerrorHandler(TagBlock block);

    // Receives every message that is not a reply; a connection whose
    // context has one is a server.
    std::shared_ptr<KTIPCHandler> serverHandler() const;
    void setServerHandler(std::shared_ptr<KTIPCHandler> handler);

private:
    struct Passkey {};

public:
    explicit KTIPCContext(Passkey) {}

private:
    mutable std::mutex mutex_;
    double timeout_ = 5.0;
    TagBlock tagBlock_;
    std::shared_ptr<KTIPCHandler> serverHandler_;
};

// --- envelope and service tag ---------------------------------------------------

// The envelope of message: its packet, passed through the context's tag
// block when there is one (ctx may be null: no tag block). nullopt when the
// envelope cannot be written. A message without a packet gives an envelope
// that is an empty dictionary.
std::optional<ns::Data> KTIPCEncodeEnvelope(const KTIPCContext* ctx, const KTIPCMessage& message);

// The packet inside an envelope, or nullopt: not a dictionary (logged as
// "ipc: unexpected message type"), no data entry, a tag that the context's
// tag block rejects, or a tag with no tag block to check it. An envelope
// without a tag is accepted with or without a tag block.
std::optional<ns::Data> KTIPCDecodeEnvelope(const KTIPCContext* ctx, const ns::Data& envelope);

// FNV-1a, 64-bit, over bytes.
std::uint64_t KTIPCFNV1a64(const void* bytes, std::size_t length);

// The tag block of the helper's connections: the tag is
// FNV-1a-64(packet) XOR FNV-1a-64(serviceName as UTF-8), 8 bytes
// little-endian. Sending fills the slot and returns nullopt (the packet is
// kept); receiving returns the packet when the received tag is exactly those
// 8 bytes, otherwise nullopt.
KTIPCContext::TagBlock KTIPCServiceTagBlock(std::string serviceName);
