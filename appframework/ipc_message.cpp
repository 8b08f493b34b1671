/*
 * Builds, stores, serialises and delivers key-value messages between processes. Sending turns a
 * message's ordinary entries into a packet, offers it to the context's tag block and wraps the
 * result in an envelope. Receiving unwraps the envelope, lets the tag block judge a tagged packet,
 * rebuilds a message and hands it to a handler on that handler's queue. Ordinary and out-of-band
 * entries share one map and are told apart only by key prefix, so the way a key is built decides
 * whether its value leaves the process. Storage helpers whose names end in Locked rely on the
 * caller holding the message's lock.
 */
#include "appframework/ipc_message.h"

#include "base/async_queue.h"
#include "base/foundation_extensions.h"
#include "base/utilities.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/plist.h"

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <utility>

namespace {

// Binary property lists, as both ends of a connection write them.
std::optional<ns::Data> binaryPlist(const ns::Value& value)
{
    return ns::dataFromPropertyList(value, ns::PropertyListFormat::Binary);
}

std::string joinLines(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines) {
        // The separator depends on the text so far, not on the position: {"a", "b"} gives a,
        // newline, b with no trailing newline, while empty lines at the start leave no trace.
        if (!text.empty())
            text += '\n';
        text += line;
    }
    return text;
}

// The description of the EINVAL error: localised by the main bundle when it
// has a table for it, the English text otherwise.
std::string invalidDataDescription()
{
    if (auto bundle = ns::Bundle::mainBundle())
        return bundle->localizedString(KTIPCInvalidMessageDataText, "", "");
    return KTIPCInvalidMessageDataText;
}

// Both ends must hash with the same basis and prime; changing either one changes the service tags,
// and peers with the old values would reject them.
constexpr std::uint64_t kFNVOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFNVPrime = 0x00000100000001b3ULL;

} // namespace

// --- keys ------------------------------------------------------------------

std::string KTIPCLocalizedNameKey(std::string_view key)
{
    std::string made;
    // The six extra characters are the leading underscore and the five of the suffix. "_tY"
    // becomes "__tY_l9d_".
    made.reserve(key.size() + 6);
    made += '_';
    made += key;
    made += "_l9d_";
    return made;
}

std::string KTIPCOutOfBandKey(std::string_view key)
{
    std::string made;
    // Five prefix characters and the closing underscore. "Xc" becomes "__ob_Xc_", which must stay
    // equal to KTIPCReplyContextKey, the default name of a message context.
    made.reserve(key.size() + 6);
    made += KTIPCOutOfBandPrefix;
    made += key;
    made += '_';
    return made;
}

bool KTIPCIsOutOfBandKey(std::string_view key)
{
    return key.starts_with(KTIPCOutOfBandPrefix);
}

// --- KTIPCMessageContext --------------------------------------------------------

KTIPCMessageContext::KTIPCMessageContext(Passkey, std::any context, Finalizer finalizer)
    : context_(std::move(context)), finalizer_(std::move(finalizer))
{
}

std::shared_ptr<KTIPCMessageContext> KTIPCMessageContext::contextWithContext(std::any context, Finalizer finalizer)
{
    return std::make_shared<KTIPCMessageContext>(Passkey{}, std::move(context), std::move(finalizer));
}

KTIPCMessageContext::~KTIPCMessageContext()
{
    // No other holder is left, so the finalizer is read without the lock.
    Finalizer finalizer = std::move(finalizer_);
    if (finalizer) {
        // Destructors are noexcept by default, so an exception leaving the finalizer would end the
        // process; it is logged instead.
        try {
            finalizer();
        } catch (const std::exception& e) {
            KTLogError("ipc: message context finalizer failed: %s", e.what());
        } catch (...) {
            KTLogError("ipc: message context finalizer failed");
        }
    }
}

KTIPCMessageContext::Finalizer KTIPCMessageContext::finalizer() const
{
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller can run it without holding the mutex.
    return finalizer_;
}

void KTIPCMessageContext::setFinalizer(Finalizer finalizer)
{
    std::lock_guard lock(mutex_);
    finalizer_ = std::move(finalizer);
}

std::string KTIPCMessageContext::name() const
{
    std::lock_guard lock(mutex_);
    return name_;
}

void KTIPCMessageContext::setName(std::string name)
{
    std::lock_guard lock(mutex_);
    name_ = std::move(name);
}

// --- KTIPCMessage ---------------------------------------------------------------

KTIPCMessage::KTIPCMessage(Passkey) {}

std::shared_ptr<KTIPCMessage> KTIPCMessage::make()
{
    auto message = std::make_shared<KTIPCMessage>(Passkey{});
    // The observer needs a weak pointer to the finished message, which a constructor cannot
    // supply, so registration happens here. A strong capture would let the notification center
    // keep the message alive, and the destructor that unregisters it would never run.
    std::weak_ptr<KTIPCMessage> weak = message;
    message->observerToken_ = ns::NotificationCenter::defaultCenter().addObserver(
        KTIPCConnectionDiedNotification, nullptr, nullptr, [weak](const ns::Notification& notification) {
            // Locking keeps the message alive for the length of the call; once its destruction has
            // begun, the lock fails and the notification is ignored.
            if (auto alive = weak.lock())
                alive->connectionDied(notification);
        });
    return message;
}

KTIPCMessage::~KTIPCMessage()
{
    ns::NotificationCenter::defaultCenter().removeObserver(observerToken_);
}

std::shared_ptr<KTIPCMessage> KTIPCMessage::message()
{
    return messageWithType("");
}

std::shared_ptr<KTIPCMessage> KTIPCMessage::messageWithType(const std::string& type)
{
    auto message = make();
    message->setType(type);
    return message;
}

std::shared_ptr<KTIPCMessage> KTIPCMessage::messageWithPacketData(const std::optional<ns::Data>& packet)
{
    auto message = make();
    if (!packet) {
        message->setError(ns::Error::posix(EINVAL, ns::Dict{{ns::NSLocalizedDescriptionKey, invalidDataDescription()}}));
        return message;
    }
    const ns::Value parsed = ns::propertyListFromData(*packet);
    // Tested before the dictionary check, because a null value would fail that one too and wrongly
    // gain the EINVAL error.
    if (parsed.isNull())
        return message; // not a property list at all: empty, and no error
    const ns::Dict* dict = parsed.dictPtr();
    if (!dict) {
        message->setError(ns::Error::posix(EINVAL, ns::Dict{{ns::NSLocalizedDescriptionKey, invalidDataDescription()}}));
        return message;
    }
    // Values are wrapped as ns::Value inside std::any, the exact type that objectForKey and
    // packetData cast to. The type entry is taken from the packet as it is, so a packet without
    // one gives a message whose type() is nullopt.
    std::unique_lock lock(message->lock_);
    for (const auto& [key, value] : *dict)
        message->storage_.emplace(key, std::any(value));
    return message;
}

std::shared_ptr<KTIPCMessage> KTIPCMessage::replyToMessage(const KTIPCMessage& request, const std::string& type)
{
    // Copying the request carries over its message context, so the reply shares ownership of it
    // and the context's finalizer cannot run before the reply lets go as well.
    auto reply = request.copy();
    {
        std::unique_lock lock(reply->lock_);
        // Localized names are ordinary keys themselves, so they go too.
        std::erase_if(reply->storage_, [](const auto& entry) { return !KTIPCIsOutOfBandKey(entry.first); });
    }
    // Must follow the erase, which also removes ordinary keys such as the type. The lock is
    // released by then, since setType and setObject take it themselves and a shared_mutex is not
    // recursive.
    reply->setType(type);
    reply->setObject(request.type() ? std::optional<ns::Value>(*request.type()) : std::nullopt, KTIPCReplyTypeKey);
    return reply;
}

const std::any* KTIPCMessage::findLocked(std::string_view key) const
{
    // The map's transparent comparator lets a string_view be looked up without building a string.
    // The returned pointer is valid only while the caller holds lock_, shared or exclusive.
    auto it = storage_.find(key);
    return it == storage_.end() ? nullptr : &it->second;
}

void KTIPCMessage::storeLocked(const std::string& key, std::any value, const std::optional<std::string>& localizedName)
{
    const std::string nameKey = KTIPCLocalizedNameKey(key);
    // An empty std::any means removal. The name goes with the value, otherwise a later value
    // stored under this key without a name would inherit it. The caller must hold lock_
    // exclusively.
    if (!value.has_value()) {
        storage_.erase(key);
        storage_.erase(nameKey);
        return;
    }
    storage_.insert_or_assign(key, std::move(value));
    if (localizedName)
        storage_.insert_or_assign(nameKey, std::any(ns::Value(*localizedName)));
}

std::optional<ns::Value> KTIPCMessage::objectForKey(std::string_view key) const
{
    std::shared_lock lock(lock_);
    const std::any* held = findLocked(key);
    if (!held)
        return std::nullopt;
    // The pointer form of any_cast yields null on a type mismatch instead of throwing, so a key
    // holding a foreign object reads as absent.
    if (const ns::Value* value = std::any_cast<ns::Value>(held))
        return *value;
    return std::nullopt;
}

void KTIPCMessage::setObject(std::optional<ns::Value> value, const std::string& key,
                             const std::optional<std::string>& localizedName)
{
    // Stays empty for nullopt and for a null Value, which storeLocked takes as removal. It is
    // prepared before locking to keep the exclusive section short.
    std::any held;
    if (value && !value->isNull())
        held = std::move(*value);
    std::unique_lock lock(lock_);
    storeLocked(key, std::move(held), localizedName);
}

std::optional<std::string> KTIPCMessage::localizedNameForKey(std::string_view key) const
{
    if (auto name = objectForKey(KTIPCLocalizedNameKey(key)))
        return name->string();
    return std::nullopt;
}

std::any KTIPCMessage::anyObjectForKey(std::string_view key) const
{
    std::shared_lock lock(lock_);
    const std::any* held = findLocked(key);
    return held ? *held : std::any();
}

void KTIPCMessage::setAnyObject(std::any object, const std::string& key)
{
    std::unique_lock lock(lock_);
    storeLocked(key, std::move(object), std::nullopt);
}

std::any KTIPCMessage::OOBObjectForKey(std::string_view key) const
{
    return anyObjectForKey(KTIPCOutOfBandKey(key));
}

void KTIPCMessage::setOOBObject(std::any object, std::string_view key)
{
    setAnyObject(std::move(object), KTIPCOutOfBandKey(key));
}

std::shared_ptr<KTIPCMessageContext> KTIPCMessage::messageContext(std::string_view name) const
{
    // Takes the full storage key, not the short out-of-band name: "__ob_Xc_" rather than "Xc". The
    // cast matches only a shared_ptr to KTIPCMessageContext, so an object of another type under
    // that key gives null.
    const std::any held = anyObjectForKey(name);
    if (const auto* context = std::any_cast<std::shared_ptr<KTIPCMessageContext>>(&held))
        return *context;
    return nullptr;
}

std::optional<std::string> KTIPCMessage::type() const
{
    if (auto value = objectForKey(KTIPCMessageTypeKey))
        return value->string();
    return std::nullopt;
}

void KTIPCMessage::setType(const std::optional<std::string>& type)
{
    setObject(type ? std::optional<ns::Value>(*type) : std::nullopt, KTIPCMessageTypeKey);
}

std::optional<ns::Error> KTIPCMessage::error() const
{
    auto value = objectForKey(KTIPCErrorKey);
    if (!value)
        return std::nullopt;
    // The error is a property list nested as data inside the message, so it is parsed a second
    // time here. An entry that is not data, or data that does not hold a dictionary, reads as no
    // error.
    const ns::Data* data = value->dataPtr();
    if (!data)
        return std::nullopt;
    const ns::Value archive = ns::propertyListFromData(*data);
    const ns::Dict* dict = archive.dictPtr();
    if (!dict)
        return std::nullopt;
    return ns::Error::fromDictionary(*dict);
}

void KTIPCMessage::setError(const std::optional<ns::Error>& error)
{
    if (!error)
        return;
    auto archive = binaryPlist(error->dictionaryRepresentation());
    if (!archive) {
        // Details that a property list cannot hold (text that is not UTF-8)
        // must not cost the peer the failure itself: send domain and code.
        archive = binaryPlist(ns::Error(error->domain(), error->code()).dictionaryRepresentation());
    }
    if (archive)
        setObject(ns::Value(std::move(*archive)), KTIPCErrorKey);
    else
        KTLogError("ipc: error %s cannot be stored in a message", error->description().c_str());
}

std::weak_ptr<KTIPCConnection> KTIPCMessage::connection() const
{
    std::shared_lock lock(lock_);
    return connection_;
}

void KTIPCMessage::setConnection(const std::weak_ptr<KTIPCConnection>& connection)
{
    // KTIPCConnection is incomplete here; the address is only compared.
    const void* identity = connection.lock().get();
    std::unique_lock lock(lock_);
    connection_ = connection;
    connectionIdentity_ = identity;
}

void KTIPCMessage::connectionDied(const ns::Notification& notification)
{
    std::unique_lock lock(lock_);
    // Compares addresses because a weak pointer can no longer be locked once its connection is
    // being destroyed. The null test keeps a message without a connection from matching a
    // notification without an object.
    if (connectionIdentity_ && connectionIdentity_ == notification.object()) {
        connection_.reset();
        connectionIdentity_ = nullptr;
    }
}

std::optional<ns::Data> KTIPCMessage::packetData() const
{
    // Works on a snapshot, so the lock is held only for the copy and writers are not blocked while
    // the property list is built.
    Storage copied;
    try {
        std::shared_lock lock(lock_);
        copied = storage_;
    } catch (const std::exception& e) {
        const std::string backtrace =
            joinLines(NSException::kt_formattedCallStackReturnAddresses(KT::call_stack_return_addresses()));
        KTLogError("Exception @ %u: %s Backtrace: %s", 89u, e.what(), backtrace.c_str());
        // A failed copy goes on with no entries at all, so the result is an empty dictionary
        // rather than a partial one.
        copied.clear();
    }
    ns::Dict dict;
    auto& entries = dict.mutableEntries();
    for (auto& [key, held] : copied) {
        // Skipped before the type check, so out-of-band entries may hold any type. One ordinary
        // entry of a foreign type, by contrast, fails the whole packet instead of being left out
        // silently.
        if (KTIPCIsOutOfBandKey(key))
            continue;
        const ns::Value* value = std::any_cast<ns::Value>(&held);
        if (!value || value->isNull())
            return std::nullopt; // not a property-list value
        entries.emplace(key, *value);
    }
    return binaryPlist(ns::Value(std::move(dict)));
}

std::shared_ptr<KTIPCMessage> KTIPCMessage::copy() const
{
    // The copy comes from make, so it has its own observer and can be given a connection of its
    // own.
    auto made = make();
    Storage copied;
    {
        // This lock ends before the new message's lock is taken. The two are never held together,
        // so no lock order between messages has to be kept.
        std::shared_lock lock(lock_);
        copied = storage_;
    }
    std::unique_lock lock(made->lock_);
    made->storage_ = std::move(copied);
    return made;
}

std::vector<std::string> KTIPCMessage::allKeys() const
{
    std::shared_lock lock(lock_);
    std::vector<std::string> keys;
    keys.reserve(storage_.size());
    for (const auto& entry : storage_)
        keys.push_back(entry.first);
    return keys;
}

// --- KTIPCHandler ---------------------------------------------------------------

KTIPCHandler::KTIPCHandler(Passkey, std::shared_ptr<KT::async::queue> delegate, Handler handler)
    : delegate_(std::move(delegate)), handler_(std::move(handler))
{
}

std::shared_ptr<KTIPCHandler> KTIPCHandler::handlerWithDelegate(std::shared_ptr<KT::async::queue> delegate,
                                                                Handler handler)
{
    // Null is replaced by the default queue here, so delegate_ can be dereferenced without a check
    // in delegate() and invokeWithConnection.
    if (!delegate)
        return handlerWithDelegate(KT::async::default_queue(), std::move(handler));
    return std::make_shared<KTIPCHandler>(Passkey{}, std::move(delegate), std::move(handler));
}

std::shared_ptr<KTIPCHandler> KTIPCHandler::handlerWithDelegate(KT::async::queue& delegate, Handler handler)
{
    // A handle that is not ours to destroy: destroying a queue handle marks
    // the queue dead for every holder.
    std::shared_ptr<KT::async::queue> borrowed(&delegate, [](KT::async::queue*) {});
    return std::make_shared<KTIPCHandler>(Passkey{}, std::move(borrowed), std::move(handler));
}

void KTIPCHandler::invokeWithConnection(const std::shared_ptr<KTIPCConnection>& connection,
                                        const std::optional<ns::Data>& messageData,
                                        const std::shared_ptr<KTIPCMessageContext>& messageContext,
                                        const std::any& /*inReplyTo*/) const
{
    // Stays null without data, and messageContext is then not stored anywhere. Otherwise the
    // message is completed before the task is submitted, so the handler sees its connection and
    // context from the start.
    std::shared_ptr<KTIPCMessage> message;
    if (messageData) {
        message = KTIPCMessage::messageWithPacketData(messageData);
        message->setConnection(connection);
        if (messageContext)
            message->setAnyObject(messageContext, messageContext->name());
    }
    // The handler is captured by copy, so the task can still run after this KTIPCHandler is gone.
    // An exception from the handler is kept in the packaged_task's shared state, and as no future
    // is taken, it is dropped instead of reaching the queue. The lambda is mutable so that the
    // message can be moved out, leaving the handler to decide how long it lives.
    std::packaged_task<void()> task([handler = handler_, message]() mutable {
        if (handler)
            handler(std::move(message));
    });
    delegate_->async(std::move(task));
}

// --- KTIPCContext ---------------------------------------------------------------

std::shared_ptr<KTIPCContext> KTIPCContext::context()
{
    return std::make_shared<KTIPCContext>(Passkey{});
}

double KTIPCContext::timeout() const
{
    std::lock_guard lock(mutex_);
    return timeout_;
}

void KTIPCContext::setTimeout(double seconds)
{
    std::lock_guard lock(mutex_);
    timeout_ = seconds;
}

KTIPCContext::TagBlock KTIPCContext::aerrorHandler() const
{
    std::lock_guard lock(mutex_);
    // Hands out a copy, so the envelope functions call the block without holding the mutex, and
    // replacing it meanwhile does not disturb a call in progress.
    return tagBlock_;
}

void KTIPCContext::setAerrorHandler(TagBlock block)
{
    std::lock_guard lock(mutex_);
    tagBlock_ = std::move(block);
}

std::shared_ptr<KTIPCHandler> KTIPCContext::serverHandler() const
{
    std::lock_guard lock(mutex_);
    return serverHandler_;
}

void KTIPCContext::setServerHandler(std::shared_ptr<KTIPCHandler> handler)
{
    std::lock_guard lock(mutex_);
    serverHandler_ = std::move(handler);
}

// --- envelope -------------------------------------------------------------------

std::optional<ns::Data> KTIPCEncodeEnvelope(const KTIPCContext* ctx, const KTIPCMessage& message)
{
    // Nullopt when an ordinary entry cannot be serialised; the envelope is still written, as an
    // empty dictionary unless the block supplies a packet.
    std::optional<ns::Data> packet = message.packetData();
    std::optional<ns::Data> tag;
    if (ctx) {
        if (auto block = ctx->aerrorHandler()) {
            // A missing packet reaches the block as no bytes.
            if (auto replaced = block(packet ? *packet : ns::Data(), tag))
                packet = std::move(replaced);
        }
    }
    // The entries in order, up to the first missing one.
    ns::Dict envelope;
    if (packet) {
        envelope.set(KTIPCEnvelopeDataKey, *packet);
        if (tag)
            envelope.set(KTIPCEnvelopeTagKey, *tag);
    }
    return binaryPlist(ns::Value(std::move(envelope)));
}

std::optional<ns::Data> KTIPCDecodeEnvelope(const KTIPCContext* ctx, const ns::Data& envelope)
{
    // packet and tag below point into this value, so it must outlive them.
    const ns::Value parsed = ns::propertyListFromData(envelope);
    const ns::Dict* dict = parsed.dictPtr();
    if (!dict) {
        KTLogError("%s", KTIPCUnexpectedMessageTypeText);
        return std::nullopt;
    }
    const ns::Value* packet = dict->find(KTIPCEnvelopeDataKey);
    if (!packet || !packet->isData())
        return std::nullopt;
    const ns::Value* tag = dict->find(KTIPCEnvelopeTagKey);
    if (!tag)
        return *packet->dataPtr();
    KTIPCContext::TagBlock block = ctx ? ctx->aerrorHandler() : KTIPCContext::TagBlock();
    if (!block || !tag->isData())
        return std::nullopt;
    // A separate copy, because the block takes the slot by mutable reference while the parsed
    // envelope is const. A filled slot is also what tells the service tag block to verify rather
    // than to produce a tag.
    std::optional<ns::Data> slot = *tag->dataPtr();
    return block(*packet->dataPtr(), slot);
}

// --- service tag ----------------------------------------------------------------

std::uint64_t KTIPCFNV1a64(const void* bytes, std::size_t length)
{
    std::uint64_t hash = kFNVOffsetBasis;
    // Read as unsigned so that bytes above 0x7F are not sign-extended into the upper bits of the
    // hash.
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < length; ++i) {
        // XOR before multiply is what makes this FNV-1a; the other order is FNV-1 and gives
        // different hashes. The product wraps modulo 2^64. For the single byte 0x61 the low bits
        // 0x2325 become 0x2344, and the result is 0xaf63dc4c8601ec8c. Length 0 returns the basis
        // without touching the pointer.
        hash ^= p[i];
        hash *= kFNVPrime;
    }
    return hash;
}

KTIPCContext::TagBlock KTIPCServiceTagBlock(std::string serviceName)
{
    // Hashed once when the block is made; the block keeps only this number, not the name, so it
    // can be copied freely and used from several threads.
    const std::uint64_t serviceHash = KTIPCFNV1a64(serviceName.data(), serviceName.size());
    return [serviceHash](const ns::Data& packet, std::optional<ns::Data>& tag) -> std::optional<ns::Data> {
        std::uint64_t h = KTIPCFNV1a64(packet.bytes(), packet.length()) ^ serviceHash;
        std::uint8_t computed[KTIPCTagLength];
        for (std::size_t i = 0; i < KTIPCTagLength; ++i) {
            // Writing the lowest byte first fixes the order whatever the byte order of the
            // machine: 0xaf63dc4c8601ec8c is stored as 8c ec 01 86 4c dc 63 af.
            computed[i] = static_cast<std::uint8_t>(h & 0xFF);
            h >>= 8;
        }
        // An empty slot means sending. Both directions compute the tag in the same way above, so a
        // packet and service name that match on both ends give equal bytes.
        if (!tag) {
            tag = ns::Data(computed, sizeof computed);
            return std::nullopt;
        }
        // The length is tested first, so memcmp never reads past the end of a shorter tag, and a
        // longer tag with the right first eight bytes is rejected.
        if (tag->length() == KTIPCTagLength && std::memcmp(tag->bytes(), computed, KTIPCTagLength) == 0)
            return packet;
        return std::nullopt;
    };
}
