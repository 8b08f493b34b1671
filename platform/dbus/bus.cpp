/*
 * Offers D-Bus calls, signals, matches and exported objects on top of sd-bus. Each connection has
 * an engine whose thread does the work on the sd_bus: public methods post jobs to it, and its loop
 * alternates between running jobs, processing messages and polling. Incoming messages are read
 * recursively into Value trees, and outgoing arguments are appended from variants. Handlers run on
 * the queue given with them or, without one, normally inline on the connection's thread. Blocking
 * calls wait for a future which that thread fulfils, so they cannot be made from it.
 */
#include "platform/dbus/bus.h"

#include "platform/foundation/queue.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

namespace dbus {

// --- values -----------------------------------------------------------------

const Value& Value::unwrapped() const noexcept
{
    // Peels nested variants: a variant in a variant around an int32 gives the int32. A variant
    // without exactly one member is returned as it stands. The result points into this tree and
    // must not outlive it.
    const Value* v = this;
    while (v->type_ == 'v') {
        const auto* inner = std::get_if<Members>(&v->data_);
        if (!inner || inner->size() != 1)
            break;
        v = &inner->front();
    }
    return *v;
}

// Accepts a real boolean only, bare or inside variants; the number 1 gives nullopt.
std::optional<bool> Value::asBool() const
{
    const Value& v = unwrapped();
    if (const auto* b = std::get_if<bool>(&v.data_))
        return *b;
    return std::nullopt;
}

// readValue() widens integers of each width to int64 or uint64, so two alternatives cover them
// all.
std::optional<std::int64_t> Value::asInt64() const
{
    const Value& v = unwrapped();
    if (const auto* i = std::get_if<std::int64_t>(&v.data_))
        return *i;
    // A value above INT64_MAX gives nullopt instead of wrapping to a negative number.
    if (const auto* u = std::get_if<std::uint64_t>(&v.data_); u && *u <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(*u);
    return std::nullopt;
}

std::optional<std::uint64_t> Value::asUInt64() const
{
    const Value& v = unwrapped();
    if (const auto* u = std::get_if<std::uint64_t>(&v.data_))
        return *u;
    // The mirror case of asInt64(): 5 read as an int32 is accepted, -1 is not.
    if (const auto* i = std::get_if<std::int64_t>(&v.data_); i && *i >= 0)
        return static_cast<std::uint64_t>(*i);
    return std::nullopt;
}

// Integers are converted too; beyond 2^53 the result may be rounded.
std::optional<double> Value::asDouble() const
{
    const Value& v = unwrapped();
    if (const auto* d = std::get_if<double>(&v.data_))
        return *d;
    if (const auto* i = std::get_if<std::int64_t>(&v.data_))
        return static_cast<double>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&v.data_))
        return static_cast<double>(*u);
    return std::nullopt;
}

// Also answers for object paths and signatures, since readValue() stores them as strings and only
// the type code tells them apart.
std::optional<std::string> Value::asString() const
{
    const Value& v = unwrapped();
    if (const auto* s = std::get_if<std::string>(&v.data_))
        return *s;
    return std::nullopt;
}

// The descriptor still belongs to the Value: it is closed when the last copy sharing it goes, so a
// caller who needs it longer must duplicate it. Gives -1 when there is none.
int Value::fileDescriptor() const
{
    const Value& v = unwrapped();
    if (const auto* fd = std::get_if<std::shared_ptr<const int>>(&v.data_); fd && *fd)
        return **fd;
    return -1;
}

std::optional<std::string> Value::asBytes() const
{
    const Value& v = unwrapped();
    if (const auto* b = std::get_if<Bytes>(&v.data_))
        return b->data;
    return std::nullopt;
}

// Does not unwrap: on a variant this gives the one value inside it. Values without members share
// one static empty list, so callers can loop without a check first.
const Value::Members& Value::members() const noexcept
{
    static const Members none;
    const auto* m = std::get_if<Members>(&data_);
    return m ? *m : none;
}

// Linear search through a dictionary, which arrives as an array ('a') of entries ('e') with a key
// and a value each. In an a{sv} with "Volume" mapped to a variant of 0.5, looking up "Volume"
// gives the double itself. The pointer is into this tree and is null when nothing matches.
const Value* Value::lookup(std::string_view key) const
{
    const Value& v = unwrapped();
    if (v.type_ != 'a')
        return nullptr;
    for (const Value& entry : v.members()) {
        if (entry.type_ != 'e' || entry.members().size() != 2)
            continue;
        // asString() is empty for a key that is not text, and an empty optional equals no key, so
        // dictionaries keyed by numbers never match. The first of several equal keys wins.
        if (entry.members()[0].asString() == key)
            return &entry.members()[1].unwrapped();
    }
    return nullptr;
}

std::string MatchRule::text() const
{
    // Empty fields are left out and so match anything: with only member set to "Changed" the rule
    // is type='signal',member='Changed'.
    std::string rule = "type='signal'";
    const std::pair<const char*, const std::string*> fields[] = {
        {"sender", &sender}, {"path", &path}, {"interface", &interface}, {"member", &member}, {"arg0", &arg0}};
    for (const auto& [key, value] : fields) {
        if (value->empty())
            continue;
        // Nothing is escaped, so a value with one of these characters voids the whole rule.
        // Leaving out just that field would make the match wider than was asked; addMatch() takes
        // the empty text as a refusal.
        if (value->find_first_of("'\\,") != std::string::npos)
            return {};
        rule += std::string(",") + key + "='" + *value + "'";
    }
    return rule;
}

namespace {

// Reads the next complete value; 0 at the end of the current container.
int readValue(sd_bus_message* m, Value& out)
{
    // Returns a positive number for a value read and a negative errno on failure. After a failure
    // the read position may be inside a container, so callers give up on the whole message.
    char type = 0;
    const char* contents = nullptr;
    int r = sd_bus_message_peek_type(m, &type, &contents);
    if (r <= 0)
        return r;
    // A byte array is copied as one block instead of becoming a Value per byte. It is thus found
    // through asBytes(), and members() is empty for it.
    if (type == SD_BUS_TYPE_ARRAY && contents && std::string_view(contents) == "y") {
        const void* bytes = nullptr;
        std::size_t size = 0;
        r = sd_bus_message_read_array(m, SD_BUS_TYPE_BYTE, &bytes, &size);
        if (r < 0)
            return r;
        out = Value(Value::Bytes{std::string(static_cast<const char*>(bytes), size)});
        return 1;
    }
    switch (type) {
    case SD_BUS_TYPE_ARRAY:
    case SD_BUS_TYPE_STRUCT:
    case SD_BUS_TYPE_DICT_ENTRY:
    case SD_BUS_TYPE_VARIANT: {
        r = sd_bus_message_enter_container(m, type, contents);
        if (r < 0)
            return r;
        Value::Members members;
        // The nested call returns 0 at the end of this container, which is also how an empty array
        // ends at once with no members. The container has to be read to its end before it can be
        // left.
        for (;;) {
            Value member;
            r = readValue(m, member);
            if (r < 0)
                return r;
            if (r == 0)
                break;
            members.push_back(std::move(member));
        }
        r = sd_bus_message_exit_container(m);
        if (r < 0)
            return r;
        // lookup() relies on the 'e' to recognise dictionary entries.
        const char code = type == SD_BUS_TYPE_STRUCT ? 'r' : type == SD_BUS_TYPE_DICT_ENTRY ? 'e' : type;
        out = Value(code, std::move(members));
        return 1;
    }
    case SD_BUS_TYPE_BOOLEAN: {
        // sd-bus writes a boolean as an int, so reading straight into a bool would overrun it.
        int v = 0;
        r = sd_bus_message_read_basic(m, type, &v);
        out = Value(type, v != 0);
        return r;
    }
    case SD_BUS_TYPE_BYTE: {
        std::uint8_t v = 0;
        r = sd_bus_message_read_basic(m, type, &v);
        // Unsigned types are widened to uint64 and signed ones to int64, while the type code keeps
        // the width used in the message.
        out = Value(type, static_cast<std::uint64_t>(v));
        return r;
    }
    case SD_BUS_TYPE_INT16: {
        std::int16_t v = 0;
        r = sd_bus_message_read_basic(m, type, &v);
        out = Value(type, static_cast<std::int64_t>(v));
        return r;
    }
    case SD_BUS_TYPE_UINT16: {
        std::uint16_t v = 0;
        r = sd_bus_message_read_basic(m, type, &v);
        out = Value(type, static_cast<std::uint64_t>(v));
        return r;
    }
    case SD_BUS_TYPE_UNIX_FD: {
        // The message owns its descriptor: keep a copy of our own.
        int v = -1;
        r = sd_bus_message_read_basic(m, type, &v);
        if (r < 0)
            return r;
        // The 3 keeps the copy clear of standard input, output and error, and close-on-exec keeps
        // it out of child programs. If no descriptor is left, reading the whole message fails.
        const int copy = ::fcntl(v, F_DUPFD_CLOEXEC, 3);
        if (copy < 0)
            return -errno;
        // Copies of the Value share this one descriptor; the deleter closes it with the last of
        // them.
        out = Value(std::shared_ptr<const int>(new int(copy), [](const int* fd) {
            ::close(*fd);
            delete fd;
        }));
        return r;
    }
    case SD_BUS_TYPE_INT32: {
        std::int32_t v = 0;
        r = sd_bus_message_read_basic(m, type, &v);
        out = Value(type, static_cast<std::int64_t>(v));
        return r;
    }
    case SD_BUS_TYPE_UINT32: {
        std::uint32_t v = 0;
        r = sd_bus_message_read_basic(m, type, &v);
        out = Value(type, static_cast<std::uint64_t>(v));
        return r;
    }
    case SD_BUS_TYPE_INT64: {
        std::int64_t v = 0;
        r = sd_bus_message_read_basic(m, type, &v);
        out = Value(type, v);
        return r;
    }
    case SD_BUS_TYPE_UINT64: {
        std::uint64_t v = 0;
        r = sd_bus_message_read_basic(m, type, &v);
        out = Value(type, v);
        return r;
    }
    case SD_BUS_TYPE_DOUBLE: {
        double v = 0;
        r = sd_bus_message_read_basic(m, type, &v);
        out = Value(type, v);
        return r;
    }
    case SD_BUS_TYPE_STRING:
    case SD_BUS_TYPE_OBJECT_PATH:
    case SD_BUS_TYPE_SIGNATURE: {
        const char* v = nullptr;
        r = sd_bus_message_read_basic(m, type, &v);
        out = Value(type, std::string(v ? v : ""));
        return r;
    }
    default:
        return -EBADMSG;
    }
}

// Reads until the message ends and returns 0, or a negative errno. On failure out still holds the
// values read before it, so callers must not use it then.
int readArguments(sd_bus_message* m, std::vector<Value>& out)
{
    for (;;) {
        Value v;
        const int r = readValue(m, v);
        if (r <= 0)
            return r;
        out.push_back(std::move(v));
    }
}

// The D-Bus type code of a single value.
char basicTypeCode(const BasicArgument& argument)
{
    // Indexed by the variant's index, so the order must follow the alternatives of BasicArgument.
    // The assertion below compares only the number of entries: two swapped ones would compile and
    // write wrong signatures.
    static constexpr char codes[] = {SD_BUS_TYPE_BOOLEAN, SD_BUS_TYPE_INT32,  SD_BUS_TYPE_UINT32, SD_BUS_TYPE_INT64,
                                     SD_BUS_TYPE_UINT64,  SD_BUS_TYPE_DOUBLE, SD_BUS_TYPE_STRING, SD_BUS_TYPE_UNIX_FD,
                                     SD_BUS_TYPE_BYTE};
    static_assert(std::size(codes) == std::variant_size_v<BasicArgument>);
    return codes[argument.index()];
}

int appendBasic(sd_bus_message* m, const BasicArgument& argument);

// Writes an a{sv}. r keeps the first error and each later step is skipped once it is negative, so
// the containers are closed only when all before them worked. An empty dictionary still writes an
// empty array.
int appendVariantDictionary(sd_bus_message* m, const VariantDictionary& v)
{
    int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{sv}");
    for (const auto& [key, value] : v.entries) {
        // A variant announces the signature of its content: a one-letter string such as "s" or
        // "u", ended by the zero.
        const char signature[2] = {basicTypeCode(value), 0};
        if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "sv");
        if (r >= 0) r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, key.c_str());
        if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, signature);
        if (r >= 0) r = appendBasic(m, value);
        if (r >= 0) r = sd_bus_message_close_container(m);
        if (r >= 0) r = sd_bus_message_close_container(m);
    }
    return r < 0 ? r : sd_bus_message_close_container(m);
}

// Picks the writer by the alternative held. A container is opened with the signature of its
// contents and closed after the last item; an error is returned with containers still open, so the
// message must then be thrown away.
int appendArgument(sd_bus_message* m, const Argument& argument)
{
    return std::visit(
        [m](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, StringArray>) {
                int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "s");
                for (const auto& item : v.items)
                    if (r >= 0) r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, item.c_str());
                return r < 0 ? r : sd_bus_message_close_container(m);
            } else if constexpr (std::is_same_v<T, VariantDictionary>) {
                return appendVariantDictionary(m, v);
            } else if constexpr (std::is_same_v<T, StringDictionary>) {
                int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "{ss}");
                for (const auto& [key, value] : v.entries) {
                    if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_DICT_ENTRY, "ss");
                    if (r >= 0) r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, key.c_str());
                    if (r >= 0) r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, value.c_str());
                    if (r >= 0) r = sd_bus_message_close_container(m);
                }
                return r < 0 ? r : sd_bus_message_close_container(m);
            } else if constexpr (std::is_same_v<T, ByteArray>) {
                return sd_bus_message_append_array(m, SD_BUS_TYPE_BYTE, v.bytes.data(), v.bytes.size());
            } else if constexpr (std::is_same_v<T, TaggedDictionary>) {
                // The result is one struct argument, (sa{sv}), not a string followed by a
                // dictionary.
                int r = sd_bus_message_open_container(m, SD_BUS_TYPE_STRUCT, "sa{sv}");
                if (r >= 0) r = sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, v.tag.c_str());
                if (r >= 0) r = appendVariantDictionary(m, v.dictionary);
                return r < 0 ? r : sd_bus_message_close_container(m);
            } else if constexpr (std::is_same_v<T, VariantArray>) {
                int r = sd_bus_message_open_container(m, SD_BUS_TYPE_ARRAY, "v");
                for (const auto& item : v.items) {
                    const char signature[2] = {basicTypeCode(item), 0};
                    if (r >= 0) r = sd_bus_message_open_container(m, SD_BUS_TYPE_VARIANT, signature);
                    if (r >= 0) r = appendBasic(m, item);
                    if (r >= 0) r = sd_bus_message_close_container(m);
                }
                return r < 0 ? r : sd_bus_message_close_container(m);
            } else if constexpr (std::is_same_v<T, UnixFd>) {
                return sd_bus_message_append_basic(m, SD_BUS_TYPE_UNIX_FD, &v.fd);
            } else {
                // Plain values go through the same writer as the contents of variants, so the two
                // cannot drift apart.
                return appendBasic(m, BasicArgument(v));
            }
        },
        argument);
}

int appendBasic(sd_bus_message* m, const BasicArgument& argument)
{
    return std::visit(
        [m](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, bool>) {
                // sd-bus reads an int for a boolean; a pointer to the bool would make it read past
                // the end.
                int b = v ? 1 : 0;
                return sd_bus_message_append_basic(m, SD_BUS_TYPE_BOOLEAN, &b);
            } else if constexpr (std::is_same_v<T, std::int32_t>) {
                return sd_bus_message_append_basic(m, SD_BUS_TYPE_INT32, &v);
            } else if constexpr (std::is_same_v<T, std::uint32_t>) {
                return sd_bus_message_append_basic(m, SD_BUS_TYPE_UINT32, &v);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return sd_bus_message_append_basic(m, SD_BUS_TYPE_INT64, &v);
            } else if constexpr (std::is_same_v<T, std::uint64_t>) {
                return sd_bus_message_append_basic(m, SD_BUS_TYPE_UINT64, &v);
            } else if constexpr (std::is_same_v<T, double>) {
                return sd_bus_message_append_basic(m, SD_BUS_TYPE_DOUBLE, &v);
            } else if constexpr (std::is_same_v<T, UnixFd>) {
                return sd_bus_message_append_basic(m, SD_BUS_TYPE_UNIX_FD, &v.fd);
            } else if constexpr (std::is_same_v<T, Byte>) {
                return sd_bus_message_append_basic(m, SD_BUS_TYPE_BYTE, &v.value);
            } else {
                // What remains is std::string. It is passed as a C string, so text after an
                // embedded zero is not sent.
                return sd_bus_message_append_basic(m, SD_BUS_TYPE_STRING, v.c_str());
            }
        },
        argument);
}

Reply errorReply(const char* name, std::string message)
{
    Reply r;
    r.error = Error{name, std::move(message)};
    return r;
}

std::string errnoText(int r)
{
    // Takes an errno with either sign, as sd-bus returns them negated.
    return std::strerror(r < 0 ? -r : r);
}

// With a queue the handler runs later from its own copy of handler and reply, so the caller may
// free the pending call at once. Without one it runs before this returns, on the calling thread.
// An empty handler means nobody wants the answer.
void deliver(const Connection::ReplyHandler& handler, const std::shared_ptr<ns::Queue>& queue, Reply reply)
{
    if (!handler)
        return;
    if (queue)
        queue->async([handler, reply = std::move(reply)] { handler(reply); });
    else
        handler(reply);
}

// One call under way. The posted job owns it until sd_bus_call_async() succeeds; from then on its
// slot does, and destroyPending() frees it.
struct PendingCall {
    Connection::ReplyHandler handler;
    std::shared_ptr<ns::Queue> queue;
    // Keeps destroyPending() from delivering a second answer.
    bool answered = false;
};

int onReply(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    auto* pending = static_cast<PendingCall*>(userdata);
    pending->answered = true;
    Reply reply;
    if (sd_bus_message_is_method_error(m, nullptr)) {
        const sd_bus_error* e = sd_bus_message_get_error(m);
        reply.error = Error{e && e->name ? e->name : "org.freedesktop.DBus.Error.Failed",
                            e && e->message ? e->message : ""};
    } else if (const int r = readArguments(m, reply.arguments); r < 0) {
        reply = errorReply(kErrorInvalidArgs, "unreadable answer: " + errnoText(r));
    }
    deliver(pending->handler, pending->queue, std::move(reply));
    return 1;
}

// Runs when sd-bus lets go of the slot. After an answer it only frees the memory; if the bus
// closes first, the handler is told that the connection is gone.
void destroyPending(void* userdata)
{
    auto* pending = static_cast<PendingCall*>(userdata);
    if (!pending->answered)
        deliver(pending->handler, pending->queue, errorReply(kErrorDisconnected, "the connection was closed"));
    delete pending;
}

// Shared by the token, the slot's userdata and signals waiting in a queue, so it lives until the
// last of them is done.
struct MatchState {
    Connection::SignalHandler handler;
    std::shared_ptr<ns::Queue> queue;
    // Atomic because the token may be dropped on a different thread from the one that checks it.
    std::atomic<bool> active{true};
};

int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    // The copy keeps the state alive during the handler, even if the handler drops its own token.
    auto state = *static_cast<std::shared_ptr<MatchState>*>(userdata);
    if (!state->active.load())
        return 0;
    Signal signal;
    auto text = [](const char* s) { return std::string(s ? s : ""); };
    signal.sender = text(sd_bus_message_get_sender(m));
    signal.path = text(sd_bus_message_get_path(m));
    signal.interface = text(sd_bus_message_get_interface(m));
    signal.member = text(sd_bus_message_get_member(m));
    // There is nobody to report to, so a signal that cannot be read is dropped.
    if (readArguments(m, signal.arguments) < 0)
        return 0;
    if (state->queue) {
        // active is checked again when the block runs, since the token may have gone while the
        // signal waited in the queue.
        state->queue->async([state, signal = std::move(signal)] {
            if (state->active.load())
                state->handler(signal);
        });
    } else {
        state->handler(signal);
    }
    // Returning 0 lets sd-bus offer the same signal to other matches.
    return 0;
}

void destroyMatchState(void* userdata)
{
    delete static_cast<std::shared_ptr<MatchState>*>(userdata);
}

// An exported object: its methods and the vtable sd-bus reads them from
// (whose texts point into methods, which never change after it is made).
struct ExportState {
    std::string path;
    std::string interface;
    std::vector<ExportedMethod> methods;
    std::vector<sd_bus_vtable> vtable;
    std::shared_ptr<ns::Queue> queue;
    // Weak, so that a queued handler does not keep the engine alive; it uses lock() to find out
    // whether there is still one to answer through.
    std::weak_ptr<Connection::Engine> engine;
    std::atomic<bool> active{true};
};

// Turns exceptions into error answers. They must not escape: inline, the caller is sd-bus, whose C
// code cannot pass them on.
MethodAnswer runHandler(const ExportedMethod& method, const IncomingCall& call)
{
    try {
        return method.handler(call);
    } catch (const std::exception& e) {
        MethodAnswer failed;
        failed.error = Error{"org.freedesktop.DBus.Error.Failed", e.what()};
        return failed;
    } catch (...) {
        MethodAnswer failed;
        failed.error = Error{"org.freedesktop.DBus.Error.Failed", "the handler failed"};
        return failed;
    }
}

// Answers call and drops the reference taken on it. Connection's thread.
void sendAnswer(sd_bus_message* call, const MethodAnswer& answer)
{
    if (answer.error) {
        // The text goes through "%s" so that a percent sign in it is not taken for a format.
        sd_bus_reply_method_errorf(call, answer.error->name.c_str(), "%s", answer.error->message.c_str());
    } else {
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_return(call, &reply);
        for (std::size_t i = 0; r >= 0 && i < answer.arguments.size(); ++i)
            r = appendArgument(reply, answer.arguments[i]);
        if (r >= 0)
            r = sd_bus_send(nullptr, reply, nullptr);
        // An answer that cannot be built or sent is replaced by an error, so the caller need not
        // wait for its timeout.
        if (r < 0)
            sd_bus_reply_method_errorf(call, kErrorInvalidArgs, "the answer could not be written: %s",
                                       errnoText(r).c_str());
        sd_bus_message_unref(reply);
    }
    sd_bus_message_unref(call);
}

void destroyExportState(void* userdata)
{
    // Drops only the slot's reference; a queued call or the token may still hold the state.
    delete static_cast<std::shared_ptr<ExportState>*>(userdata);
}

} // namespace

// --- the connection's thread ------------------------------------------------------

struct Connection::Engine : std::enable_shared_from_this<Connection::Engine> {
    using Job = std::function<void(sd_bus*)>;

    // Takes over the bus, which loop() closes at its end. The eventfd lets other threads interrupt
    // poll(); it is non-blocking so that neither waking nor draining it can stall.
    explicit Engine(sd_bus* bus) : bus_(bus), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    ~Engine()
    {
        stop();
        // The running thread holds a reference to the engine, so this is reached only when the
        // loop no longer uses the descriptor.
        if (wake_ >= 0)
            ::close(wake_);
    }

    // The thread holds the engine while it runs: a handler on it may drop
    // the connection's last reference (stop() then detaches the thread,
    // which ends by itself).
    void start()
    {
        thread_ = std::thread([self = shared_from_this()] { self->loop(); });
    }

    void stop()
    {
        {
            // The flag is set under the lock post() takes, so no job is accepted afterwards. A
            // second stop() returns here.
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            stopping_ = true;
        }
        // Without this the thread could sleep in poll() without a limit and join() would wait with
        // it.
        wake();
        if (!thread_.joinable())
            return;
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach(); // dropped from one of its own handlers: it ends by itself
        else
            thread_.join();
    }

    // False once the engine stops: the job is not run.
    bool post(Job job)
    {
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return false;
            // Jobs run in the order posted. SlotToken depends on this: its removal job must come
            // after the job that added the slot.
            jobs_.push_back(std::move(job));
        }
        wake();
        return true;
    }

    // Before the loop has stored its id this holds the default one, which no running thread has.
    bool onThread() const { return threadId_.load() == std::this_thread::get_id(); }

    // Called from jobs only, so matches_ needs no lock. Ids start at 1, which leaves 0 to mean
    // that no slot was added.
    std::uint64_t addMatchSlot(sd_bus_slot* slot)
    {
        const std::uint64_t id = nextMatch_++;
        matches_[id] = slot;
        return id;
    }
    void removeMatchSlot(std::uint64_t id)
    {
        auto it = matches_.find(id);
        if (it != matches_.end()) {
            // Releasing the slot runs its destroy callback, which drops the slot's share of the
            // match or export state.
            sd_bus_slot_unref(it->second);
            matches_.erase(it);
        }
    }

    // For the connection's thread only once that has started; null after the loop has ended.
    sd_bus* bus_;

private:
    void wake()
    {
        // An eventfd adds up what is written, so several wakes before the thread looks count as
        // one; the jobs themselves are in jobs_.
        std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
    }

    void loop()
    {
        pthread_setname_np(pthread_self(), "kt.dbus");
        threadId_.store(std::this_thread::get_id());
        bool connected = true;
        for (;;) {
            std::vector<Job> jobs;
            bool stopping;
            {
                std::lock_guard lock(mutex_);
                // Taking the whole list lets the jobs run without the lock, so a job may itself
                // post. Such a job waits for the next round, which its wake brings on.
                jobs.swap(jobs_);
                stopping = stopping_;
            }
            if (stopping)
                break;
            for (auto& job : jobs)
                job(bus_);
            // Messages are handled until none is left, because poll() does not report what sd-bus
            // has already read into memory. On an error the bus is no longer processed or polled,
            // but the thread goes on running jobs until stop().
            while (connected) {
                const int r = sd_bus_process(bus_, nullptr);
                if (r < 0)
                    connected = false;
                if (r <= 0)
                    break;
            }
            // The second entry is filled in only while connected; otherwise the thread waits for
            // the eventfd alone.
            pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
            int timeout = -1;
            if (connected) {
                fds[1].fd = sd_bus_get_fd(bus_);
                const int events = sd_bus_get_events(bus_);
                fds[1].events = static_cast<short>(events > 0 ? events : POLLIN);
                std::uint64_t until = 0;
                // sd-bus gives an absolute time on the monotonic clock in microseconds, with
                // UINT64_MAX for none. poll() wants milliseconds from now.
                if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
                    timespec now{};
                    ::clock_gettime(CLOCK_MONOTONIC, &now);
                    const std::uint64_t nowUs =
                        static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + static_cast<std::uint64_t>(now.tv_nsec) / 1000;
                    // Rounds up: 1500 microseconds become 2 ms. Rounding down would wake the
                    // thread too early and make it spin until the deadline. The cap of one minute
                    // keeps the number within int; waking early from it only costs another round.
                    timeout = until <= nowUs ? 0 : static_cast<int>(std::min<std::uint64_t>((until - nowUs + 999) / 1000, 60'000));
                }
            }
            const int n = ::poll(fds, fds[1].fd >= 0 ? 2 : 1, timeout);
            if (n > 0 && (fds[0].revents & POLLIN)) {
                // Sets the counter back to zero; otherwise poll() would return at once from then
                // on.
                std::uint64_t count;
                (void)!::read(wake_, &count, sizeof count);
            }
        }
        // What is still waiting: jobs never run, matches end, pending calls
        // are answered with Disconnected by their destroy callbacks.
        for (auto& [id, slot] : matches_)
            sd_bus_slot_unref(slot);
        matches_.clear();
        // Comes after the slots are released, and sends what is still queued for output before it
        // closes.
        sd_bus_flush_close_unref(bus_);
        bus_ = nullptr;
    }

    int wake_;
    std::thread thread_;
    // Atomic, as onThread() may be asked from any thread.
    std::atomic<std::thread::id> threadId_{};
    std::mutex mutex_;
    std::vector<Job> jobs_;
    bool stopping_ = false;
    std::map<std::uint64_t, sd_bus_slot*> matches_; // the thread's own
    std::uint64_t nextMatch_ = 1;
};

namespace {

// The handler of every exported method: reads the call, asks the bus for
// the caller's uid, and runs the method's handler inline or on its queue;
// the answer is sent from the connection's thread.
int onMethodCall(sd_bus_message* m, void* userdata, sd_bus_error*)
{
    // As in onSignal(), the copy keeps the state, and the methods in it, alive while the handler
    // runs.
    auto state = *static_cast<std::shared_ptr<ExportState>*>(userdata);
    if (!state->active.load())
        return 0;
    const char* member = sd_bus_message_get_member(m);
    const ExportedMethod* method = nullptr;
    for (const auto& candidate : state->methods)
        if (member && candidate.name == member)
            method = &candidate;
    if (!method)
        return 0;
    IncomingCall call;
    auto text = [](const char* t) { return std::string(t ? t : ""); };
    call.sender = text(sd_bus_message_get_sender(m));
    call.path = text(sd_bus_message_get_path(m));
    call.interface = text(sd_bus_message_get_interface(m));
    call.member = text(member);
    if (const int r = readArguments(m, call.arguments); r < 0)
        return sd_bus_reply_method_errorf(m, kErrorInvalidArgs, "unreadable arguments: %s", errnoText(r).c_str());
    sd_bus_creds* creds = nullptr;
    // A failed query does not refuse the call: senderUid then stays as IncomingCall sets it up,
    // and the handler has to cope with that.
    if (sd_bus_query_sender_creds(m, SD_BUS_CREDS_EUID, &creds) >= 0) {
        uid_t uid = 0;
        if (sd_bus_creds_get_euid(creds, &uid) >= 0)
            call.senderUid = static_cast<std::uint32_t>(uid);
        sd_bus_creds_unref(creds);
    }
    // sd-bus drops its own reference after this callback, but the answer may come later from a
    // queue. sendAnswer() releases this one.
    sd_bus_message_ref(m);
    if (!state->queue) {
        sendAnswer(m, runHandler(*method, call));
        return 1;
    }
    // method points into state->methods, so capturing state is what keeps it valid until the block
    // runs.
    state->queue->async([state, method, call = std::move(call), m]() {
        MethodAnswer answer = runHandler(*method, call);
        auto engine = state->engine.lock();
        // Without the connection the message is not answered; its reference
        // went with the bus.
        if (engine)
            engine->post([m, answer = std::move(answer)](sd_bus*) { sendAnswer(m, answer); });
    });
    return 1;
}

// What an export or a match token holds: its state, made inactive at once
// when the token goes, and its slot on the connection's thread, removed
// there.
template <class Base, class State>
class SlotToken final : public Base {
public:
    SlotToken(std::weak_ptr<Connection::Engine> engine, std::shared_ptr<State> state,
              std::shared_ptr<std::atomic<std::uint64_t>> id)
        : engine_(std::move(engine)), state_(std::move(state)), id_(std::move(id))
    {
    }
    ~SlotToken() override
    {
        // Comes first, so that messages still waiting are dropped without waiting for the removal
        // job.
        state_->active.store(false);
        if (auto engine = engine_.lock()) {
            // The id is read when the job runs, not here: the job that adds the slot may not have
            // run yet, but it is ahead in the list. If adding failed the id is still 0 and nothing
            // is removed.
            auto id = id_;
            engine->post([engine = engine.get(), id](sd_bus*) { engine->removeMatchSlot(id->load()); });
        }
    }

private:
    std::weak_ptr<Connection::Engine> engine_;
    std::shared_ptr<State> state_;
    std::shared_ptr<std::atomic<std::uint64_t>> id_;
};
using ExportToken = SlotToken<Connection::Export, ExportState>;
using MatchToken = SlotToken<Connection::Match, MatchState>;

std::shared_ptr<Connection> started(sd_bus* bus)
{
    return std::make_shared<Connection>(std::make_unique<Connection::Engine>(bus));
}

} // namespace

Connection::Connection(std::unique_ptr<Engine> engine) : engine_(std::move(engine))
{
    // Cannot move into the engine's constructor: start() calls shared_from_this(), which works
    // only once engine_ holds the engine.
    engine_->start();
}

Connection::~Connection()
{
    // Waits for the thread to end, unless this is that very thread, where waiting would never
    // finish.
    if (engine_)
        engine_->stop();
}

std::shared_ptr<Connection> Connection::open(BusKind kind, std::string* error)
{
    sd_bus* bus = nullptr;
    const int r = kind == BusKind::system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
    if (r < 0) {
        if (error)
            *error = std::string(kind == BusKind::system ? "system" : "session") + " bus: " + errnoText(r);
        return nullptr;
    }
    return started(bus);
}

std::shared_ptr<Connection> Connection::shared(BusKind kind)
{
    struct Slot {
        std::mutex mutex;
        std::shared_ptr<Connection> connection;
        std::chrono::steady_clock::time_point lastTry{};
        bool tried = false;
    };
    static Slot slots[2];
    Slot& slot = slots[kind == BusKind::system ? 0 : 1];
    // Held while the bus is opened, so threads asking together get one connection instead of one
    // each. The two kinds of bus have separate locks.
    std::lock_guard lock(slot.mutex);
    const auto now = std::chrono::steady_clock::now();
    // Limits attempts after a failure: if one fails at 0 s, calls up to 30 s get null at once, and
    // the next call after that tries again. A connection once made is kept.
    if (!slot.connection && (!slot.tried || now - slot.lastTry >= std::chrono::seconds(30))) {
        slot.tried = true;
        slot.lastTry = now;
        slot.connection = open(kind);
    }
    return slot.connection;
}

std::shared_ptr<Connection> Connection::openAddress(const std::string& address, std::string* error)
{
    sd_bus* bus = nullptr;
    int r = sd_bus_new(&bus);
    if (r >= 0)
        r = sd_bus_set_address(bus, address.c_str());
    // Makes sd-bus greet a bus daemon and receive a unique name; without it the address would be
    // treated as a direct peer.
    if (r >= 0)
        r = sd_bus_set_bus_client(bus, 1);
    if (r >= 0)
        r = sd_bus_start(bus);
    if (r < 0) {
        if (error)
            *error = address + ": " + errnoText(r);
        sd_bus_unref(bus);
        return nullptr;
    }
    return started(bus);
}

void Connection::callAsync(MethodCall call, ReplyHandler handler, std::shared_ptr<ns::Queue> queue)
{
    // A raw pointer because its ownership passes through sd-bus as userdata.
    auto* pending = new PendingCall{std::move(handler), std::move(queue)};
    const bool posted = engine_->post([call = std::move(call), pending](sd_bus* bus) {
        sd_bus_message* m = nullptr;
        // The interface is optional in a D-Bus call, and null leaves it out, whereas an empty
        // string is not a valid name.
        int r = sd_bus_message_new_method_call(bus, &m, call.destination.c_str(), call.path.c_str(),
                                               call.interface.empty() ? nullptr : call.interface.c_str(),
                                               call.member.c_str());
        for (std::size_t i = 0; r >= 0 && i < call.arguments.size(); ++i)
            r = appendArgument(m, call.arguments[i]);
        sd_bus_slot* slot = nullptr;
        if (r >= 0) {
            // Milliseconds to microseconds: 2500 becomes 2500000. Zero or less is raised to 1 ms,
            // since sd-bus takes 0 as a request for its default timeout.
            const auto usec = static_cast<std::uint64_t>(std::max<std::int64_t>(call.timeout.count(), 1)) * 1000;
            r = sd_bus_call_async(bus, &slot, m, onReply, pending, usec);
        }
        sd_bus_message_unref(m);
        // No slot took over the pending call, so it is answered and freed here.
        if (r < 0) {
            pending->answered = true;
            deliver(pending->handler, pending->queue,
                    errorReply(r == -ENOTCONN || r == -ECONNRESET ? kErrorDisconnected : kErrorInvalidArgs,
                               call.member + ": " + errnoText(r)));
            delete pending;
            return;
        }
        // Set only after success; set earlier, the callback and the failure branch could both free
        // the pending call.
        sd_bus_slot_set_destroy_callback(slot, destroyPending);
        // A floating slot belongs to the bus, so the release below does not cancel the call.
        sd_bus_slot_set_floating(slot, 1);
        sd_bus_slot_unref(slot);
    });
    if (!posted) {
        // The engine has stopped, so the handler runs right here on the caller's thread, even if a
        // queue was given.
        pending->answered = true;
        auto h = std::move(pending->handler);
        delete pending;
        if (h)
            h(errorReply(kErrorDisconnected, "the connection was closed"));
    }
}

Reply Connection::call(MethodCall call)
{
    // Waiting here would block the loop that has to read the answer.
    if (engine_->onThread())
        return errorReply(kErrorInvalidArgs, "a waiting call on the connection's own thread");
    // Shared with the handler, so an answer that comes after the wait was given up still finds a
    // live promise.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    // The extra second lets sd-bus's own timeout error arrive first; the wait below is only the
    // backstop.
    const auto limit = call.timeout + std::chrono::seconds(1);
    callAsync(std::move(call), [promise](const Reply& r) { promise->set_value(r); });
    if (future.wait_for(limit) != std::future_status::ready)
        return errorReply(kErrorTimeout, "no answer in time");
    return future.get();
}

Reply Connection::getProperty(const std::string& destination, const std::string& path, const std::string& interface,
                              const std::string& name, std::chrono::milliseconds timeout)
{
    Reply r = call({destination, path, "org.freedesktop.DBus.Properties", "Get", {interface, name}, timeout});
    if (r.ok()) {
        if (r.arguments.size() != 1)
            return errorReply(kErrorInvalidArgs, "Properties.Get answered " + std::to_string(r.arguments.size()) +
                                                     " values");
        // Get answers with a variant, so the value inside replaces it and callers see a plain
        // string or number. The copy is made before the assignment because the source lies inside
        // the value being overwritten.
        r.arguments[0] = Value(r.arguments[0].unwrapped());
    }
    return r;
}

// Returns the token before the match is in place, so signals sent in the meantime can be missed.
// Null means the rule had a value that text() refuses, or no handler was given.
std::unique_ptr<Connection::Match> Connection::addMatch(const MatchRule& rule, SignalHandler handler,
                                                        std::shared_ptr<ns::Queue> queue)
{
    const std::string text = rule.text();
    if (text.empty() || !handler)
        return nullptr;
    auto state = std::make_shared<MatchState>();
    state->handler = std::move(handler);
    state->queue = std::move(queue);
    auto id = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::weak_ptr<Engine> weak = engine_;
    engine_->post([text, state, id, engine = engine_.get()](sd_bus* bus) {
        // The token may have been dropped before this job got its turn.
        if (!state->active.load())
            return;
        // sd-bus carries only a plain pointer, so the slot gets its own shared_ptr on the heap.
        // destroyMatchState() frees it, or the failure branch below when there is no slot.
        auto* userdata = new std::shared_ptr<MatchState>(state);
        sd_bus_slot* slot = nullptr;
        if (sd_bus_add_match_async(bus, &slot, text.c_str(), onSignal, nullptr, userdata) < 0) {
            delete userdata;
            return;
        }
        sd_bus_slot_set_destroy_callback(slot, destroyMatchState);
        id->store(engine->addMatchSlot(slot));
    });
    return std::make_unique<MatchToken>(weak, std::move(state), std::move(id));
}

bool Connection::emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                            std::vector<Argument> arguments)
{
    // True means only that the job was accepted: a signal that cannot be built or sent later is
    // dropped without notice.
    return engine_->post([path, interface, member, arguments = std::move(arguments)](sd_bus* bus) {
        sd_bus_message* m = nullptr;
        int r = sd_bus_message_new_signal(bus, &m, path.c_str(), interface.c_str(), member.c_str());
        for (std::size_t i = 0; r >= 0 && i < arguments.size(); ++i)
            r = appendArgument(m, arguments[i]);
        if (r >= 0)
            sd_bus_send(bus, m, nullptr);
        sd_bus_message_unref(m);
    });
}

std::string Connection::uniqueName()
{
    // On the connection's own thread the bus is asked directly, as waiting for a posted job would
    // block the thread that runs it.
    if (engine_->onThread()) {
        const char* name = nullptr;
        return sd_bus_get_unique_name(engine_->bus_, &name) >= 0 && name ? name : "";
    }
    auto promise = std::make_shared<std::promise<std::string>>();
    auto future = promise->get_future();
    if (!engine_->post([promise](sd_bus* bus) {
            const char* name = nullptr;
            promise->set_value(sd_bus_get_unique_name(bus, &name) >= 0 && name ? name : "");
        }))
        return {};
    if (future.wait_for(std::chrono::seconds(2)) != std::future_status::ready)
        return {};
    return future.get();
}

bool Connection::onConnectionThread() const
{
    return engine_->onThread();
}

std::unique_ptr<Connection::Export> Connection::exportObject(const std::string& path, const std::string& interface,
                                                             std::vector<ExportedMethod> methods,
                                                             std::shared_ptr<ns::Queue> queue)
{
    if (!sd_bus_object_path_is_valid(path.c_str()) || !sd_bus_interface_name_is_valid(interface.c_str()))
        return nullptr;
    for (const auto& method : methods)
        if (!sd_bus_member_name_is_valid(method.name.c_str()) || !method.handler)
            return nullptr; // sd_bus_add_object_vtable checks the signatures
    auto state = std::make_shared<ExportState>();
    state->path = path;
    state->interface = interface;
    state->methods = std::move(methods);
    state->queue = std::move(queue);
    state->engine = engine_;
    // Filled only now that the methods have reached their final place: the entries point at their
    // strings, and moving a short string moves its characters.
    state->vtable.push_back(SD_BUS_VTABLE_START(0));
    for (const auto& method : state->methods) {
        // The flag makes sd-bus pass on calls from any user, so a method meant for some users only
        // has to check senderUid itself.
        const sd_bus_vtable entry = SD_BUS_METHOD(method.name.c_str(), method.inSignature.c_str(),
                                                  method.outSignature.c_str(), onMethodCall,
                                                  SD_BUS_VTABLE_UNPRIVILEGED);
        state->vtable.push_back(entry);
    }
    state->vtable.push_back(SD_BUS_VTABLE_END);
    auto id = std::make_shared<std::atomic<std::uint64_t>>(0);
    auto added = std::make_shared<std::promise<bool>>();
    auto done = added->get_future();
    const bool posted = engine_->post([state, id, added, engine = engine_.get()](sd_bus* bus) {
        auto* userdata = new std::shared_ptr<ExportState>(state);
        sd_bus_slot* slot = nullptr;
        // sd-bus goes on reading the vtable and its texts after this call; the reference in
        // userdata keeps them alive as long as the slot.
        if (sd_bus_add_object_vtable(bus, &slot, state->path.c_str(), state->interface.c_str(),
                                     state->vtable.data(), userdata) < 0) {
            delete userdata;
            added->set_value(false);
            return;
        }
        sd_bus_slot_set_destroy_callback(slot, destroyExportState);
        // Exports share the slot table with matches, so one kind of token can remove either.
        id->store(engine->addMatchSlot(slot));
        added->set_value(true);
    });
    if (!posted)
        return nullptr;
    // From the connection's own thread the job runs later: the token is
    // handed out at once.
    if (!engine_->onThread() && (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready || !done.get()))
        return nullptr;
    return std::make_unique<ExportToken>(engine_, std::move(state), std::move(id));
}

NameRequest Connection::requestName(const std::string& name, bool queue, std::chrono::milliseconds timeout)
{
    // The D-Bus flag for not waiting in line: with it, a name that is taken gives exists instead
    // of inQueue.
    constexpr std::uint32_t kDoNotQueue = 4;
    const Reply r = call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          {name, std::uint32_t{queue ? 0u : kDoNotQueue}}, timeout});
    if (!r.ok() || r.arguments.empty())
        return NameRequest::failed;
    // The bus answers with a number from 1 to 4. An answer that is no unsigned number becomes 0
    // and so counts as failed.
    switch (r.arguments[0].asUInt64().value_or(0)) {
    case 1: return NameRequest::primaryOwner;
    case 2: return NameRequest::inQueue;
    case 3: return NameRequest::exists;
    case 4: return NameRequest::alreadyOwner;
    default: return NameRequest::failed;
    }
}

bool Connection::releaseName(const std::string& name)
{
    const Reply r =
        call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ReleaseName", {name}});
    // 1 means released. A name that nobody owns or that belongs to another connection gives a
    // different number, and so false.
    return r.ok() && !r.arguments.empty() && r.arguments[0].asUInt64() == 1u;
}

bool nameHasOwner(Connection& bus, const std::string& name)
{
    const Reply reply = bus.call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                                  {name}, std::chrono::milliseconds(2000)});
    // False also covers a call that failed or timed out, so it does not prove that the name is
    // free.
    return reply.ok() && !reply.arguments.empty() && reply.arguments[0].asBool().value_or(false);
}

} // namespace dbus
