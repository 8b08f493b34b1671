// dbus: the suite's one layer over sd-bus (libsystemd).
//
//   auto bus = dbus::Connection::open(dbus::BusKind::system);
//   if (bus) {
//       dbus::Reply r = bus->getProperty("org.freedesktop.UPower", "/org/freedesktop/UPower",
//                                        "org.freedesktop.UPower", "OnBattery");
//       if (r.ok()) onBattery = r.arguments[0].asBool().value_or(false);
//       auto watch = bus->addMatch({"org.freedesktop.login1", "/org/freedesktop/login1",
//                                   "org.freedesktop.login1.Manager", "PrepareForSleep"},
//                                  [](const dbus::Signal& s) { ... }, queue);
//   }
//
// A program also serves objects of its own and owns names:
//
//   auto served = bus->exportObject("/org/example/App", "org.freedesktop.Application",
//       {{"Activate", "a{sv}", "", [](const dbus::IncomingCall& c) { raise(); return dbus::MethodAnswer{}; }}},
//       mainQueue);
//   if (bus->requestName("org.example.App") != dbus::NameRequest::primaryOwner) ... another instance
//
// Each connection is served by a thread of its own, which alone touches the
// sd-bus object: method calls and signal matches are handed to it, and
// their answers come back on that thread or on a queue of the caller's
// choice. Nothing here waits on the caller's run loop; the one blocking
// form, call(), waits at most the call's time-out and is meant for worker
// threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ns {
class Queue;
}

namespace dbus {

// A value read from a message. Integers keep their sign class (signed
// types as int64, unsigned as uint64); strings, object paths and
// signatures are text; arrays, structures, dictionary entries and
// variants hold their members.
class Value {
public:
    using Members = std::vector<Value>;

    Value() = default;
    Value(char type, bool v) : type_(type), data_(v) {}
    Value(char type, std::int64_t v) : type_(type), data_(v) {}
    Value(char type, std::uint64_t v) : type_(type), data_(v) {}
    Value(char type, double v) : type_(type), data_(v) {}
    Value(char type, std::string v) : type_(type), data_(std::move(v)) {}
    Value(char type, Members v) : type_(type), data_(std::move(v)) {}
    // A file descriptor ('h'): the value owns a copy of it, closed when
    // the last copy of the value goes.
    explicit Value(std::shared_ptr<const int> fd) : type_('h'), data_(std::move(fd)) {}
    // A byte array ("ay") read in one piece.
    struct Bytes {
        std::string data;
    };
    explicit Value(Bytes bytes) : type_('a'), data_(std::move(bytes)) {}

    // The D-Bus type code: 'b', 'y', 'n', 'q', 'i', 'u', 'x', 't', 'd',
    // 's', 'o', 'g', 'h' (file descriptor), 'a' (array), 'r' (structure), 'e' (dictionary
    // entry), 'v' (variant); 0 for an empty value.
    char type() const noexcept { return type_; }

    // The value inside any number of variants.
    const Value& unwrapped() const noexcept;

    std::optional<bool> asBool() const;
    // Any integer type whose value fits.
    std::optional<std::int64_t> asInt64() const;
    std::optional<std::uint64_t> asUInt64() const;
    // A double, or any integer type converted.
    std::optional<double> asDouble() const;
    std::optional<std::string> asString() const;
    // The descriptor of an 'h' value (valid while a copy of the value
    // lives); -1 otherwise.
    int fileDescriptor() const;
    // The bytes of a byte array ("ay"); nullopt for any other value.
    std::optional<std::string> asBytes() const;
    // Members of an array, structure, entry or variant; empty otherwise (a
    // byte array keeps its bytes apart: asBytes).
    const Members& members() const noexcept;
    // In an array of dictionary entries with text keys (a{sv}), the value
    // under key, variants unwrapped; null when absent.
    const Value* lookup(std::string_view key) const;

private:
    char type_ = 0;
    std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string, Members,
                 std::shared_ptr<const int>, Bytes>
        data_;
};

// A file descriptor to pass ("h"); the caller keeps it open until the
// message has gone (the bus library sends a copy).
struct UnixFd {
    int fd = -1;
};
// A byte ("y"), kept apart from the integers so that no number turns into
// one by conversion.
struct Byte {
    std::uint8_t value = 0;
};
// A single value of a method call's argument.
using BasicArgument =
    std::variant<bool, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double, std::string, UnixFd, Byte>;
// An array of strings ("as").
struct StringArray {
    std::vector<std::string> items;
};
// A dictionary of text keys to single values, each in a variant ("a{sv}").
struct VariantDictionary {
    std::vector<std::pair<std::string, BasicArgument>> entries;
};
// A dictionary of text keys to texts ("a{ss}").
struct StringDictionary {
    std::vector<std::pair<std::string, std::string>> entries;
};
// An array of bytes ("ay").
struct ByteArray {
    std::string bytes;
};
// A structure of a text and a variant dictionary ("(sa{sv})"): polkit's
// subjects, for one.
struct TaggedDictionary {
    std::string tag;
    VariantDictionary dictionary;
};
// An array of single values, each in a variant ("av").
struct VariantArray {
    std::vector<BasicArgument> items;
};
// An argument of a method call, a signal or an answer.
using Argument = std::variant<bool, std::int32_t, std::uint32_t, std::int64_t, std::uint64_t, double, std::string,
                              UnixFd, StringArray, VariantDictionary, StringDictionary, ByteArray, TaggedDictionary,
                              VariantArray>;

struct MethodCall {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    std::vector<Argument> arguments;
    // The longest the answer may take; the call then fails with
    // org.freedesktop.DBus.Error.Timeout (or NoReply).
    std::chrono::milliseconds timeout{2000};
};

struct Error {
    std::string name;    // "org.freedesktop.DBus.Error.ServiceUnknown", ...
    std::string message;
};

struct Reply {
    std::vector<Value> arguments;
    std::optional<Error> error;
    bool ok() const noexcept { return !error; }
};

// What a signal match selects; empty fields match anything.
struct MatchRule {
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;
    // The first argument, when it is a string (NameOwnerChanged's name).
    std::string arg0;
    // The rule's text ("type='signal',sender='…',…"); empty when a field
    // holds a character that cannot be quoted in a rule (a quote or a
    // backslash).
    std::string text() const;
};

struct Signal {
    std::string sender;
    std::string path;
    std::string interface;
    std::string member;
    std::vector<Value> arguments;
};

enum class BusKind { system, session };

// A method call to an object this connection exports.
struct IncomingCall {
    std::string sender; // the caller's unique name
    std::string path;
    std::string interface;
    std::string member;
    std::vector<Value> arguments;
    // The caller's effective uid as the bus daemon knows it (it took it
    // from the caller's socket); nullopt when the bus did not say.
    std::optional<std::uint32_t> senderUid;
};

// What an exported method answers: its values, or an error.
struct MethodAnswer {
    std::vector<Argument> arguments;
    std::optional<Error> error;
};

struct ExportedMethod {
    std::string name;
    std::string inSignature;  // "as", "a{sv}", "" ...
    std::string outSignature; // the answer's values must match it
    std::function<MethodAnswer(const IncomingCall&)> handler;
};

// RequestName's outcome.
enum class NameRequest {
    primaryOwner, // the name is this connection's now
    inQueue,      // another connection owns it; this one waits in its queue
    exists,       // another connection owns it (no queueing was asked)
    alreadyOwner, // this connection owned it already
    failed,       // no answer, or the bus refused
};

// Names of errors this layer makes itself.
inline constexpr char kErrorDisconnected[] = "org.freedesktop.DBus.Error.Disconnected";
inline constexpr char kErrorTimeout[] = "org.freedesktop.DBus.Error.Timeout";
inline constexpr char kErrorInvalidArgs[] = "org.freedesktop.DBus.Error.InvalidArgs";

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using ReplyHandler = std::function<void(const Reply&)>;
    using SignalHandler = std::function<void(const Signal&)>;

    // The system bus (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket) or
    // the user's session bus (DBUS_SESSION_BUS_ADDRESS, else the user's
    // bus socket). Null when no bus answers; error then says why.
    static std::shared_ptr<Connection> open(BusKind kind, std::string* error = nullptr);
    // The process's one connection to that bus, opened on first use and
    // kept; while the bus cannot be reached, each call tries again (at
    // most once every 30 seconds) and answers null.
    static std::shared_ptr<Connection> shared(BusKind kind);
    // A bus at an address ("unix:path=/run/…").
    static std::shared_ptr<Connection> openAddress(const std::string& address, std::string* error = nullptr);

    // Stops the thread; calls still waiting get kErrorDisconnected.
    ~Connection();

    // Sends the call; handler gets the answer (or the error) exactly once,
    // on the connection's thread, or on queue when one is given.
    void callAsync(MethodCall call, ReplyHandler handler, std::shared_ptr<ns::Queue> queue = nullptr);
    // Sends the call and waits for the answer, at most the call's time-out
    // (and a little more for the hand-over). Never call it from a handler
    // running on the connection's thread: that is refused with an error.
    Reply call(MethodCall call);

    // org.freedesktop.DBus.Properties.Get; the reply's one argument is the
    // property's value with its variant taken away.
    Reply getProperty(const std::string& destination, const std::string& path, const std::string& interface,
                      const std::string& name, std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    // Delivery stops when the returned object goes away.
    class Match {
    public:
        virtual ~Match() = default;
    };
    // handler gets every matching signal, on the connection's thread or on
    // queue. Null when the rule cannot be written.
    std::unique_ptr<Match> addMatch(const MatchRule& rule, SignalHandler handler,
                                    std::shared_ptr<ns::Queue> queue = nullptr);

    // Sends a signal to every connection whose match selects it. False
    // when it could not be handed to the connection's thread (closed).
    bool emitSignal(const std::string& path, const std::string& interface, const std::string& member,
                    std::vector<Argument> arguments);

    // The unique name the bus gave this connection (":1.42"); empty before
    // it answered or when it does not.
    std::string uniqueName();

    // Serves an object: calls of its methods on interface at path run
    // their handler on queue (or on the connection's thread without one),
    // and the answer goes back as the handler gives it; an exception that
    // leaves a handler answers org.freedesktop.DBus.Error.Failed. The
    // library answers introspection, Peer and Properties for the path
    // itself. The object is served until the returned token goes. Null
    // when the path, interface or a signature is refused.
    class Export {
    public:
        virtual ~Export() = default;
    };
    std::unique_ptr<Export> exportObject(const std::string& path, const std::string& interface,
                                         std::vector<ExportedMethod> methods,
                                         std::shared_ptr<ns::Queue> queue = nullptr);

    // Asks the bus for a well-known name (RequestName, without replacing
    // an owner that allows it; queued only when asked) and waits for the
    // answer, at most timeout. Not from the connection's own thread.
    NameRequest requestName(const std::string& name, bool queue = false,
                            std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    // Gives the name back; false when the bus did not take it back.
    bool releaseName(const std::string& name);

    // Whether the caller runs on this connection's thread.
    bool onConnectionThread() const;

    struct Engine;
    explicit Connection(std::unique_ptr<Engine> engine);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

private:
    std::shared_ptr<Engine> engine_;
};

// Whether a connection owns the name on the bus (the bus daemon's
// NameHasOwner, waiting at most two seconds); false when the bus cannot say.
bool nameHasOwner(Connection& bus, const std::string& name);

} // namespace dbus
