// What velmorad and its clients say to each other over the daemon's socket.
//
// Every message is one frame of platform/ipc (a 32-bit length and a binary
// property list whose top object is a dictionary). Four kinds, told apart
// by "k":
//
//   request   {"k": "req", "sel": "startScan:", "args": [ {...} ], "seq": 7, "ow": false}
//             ("ni": true when polkit may not ask the user for this request)
//   reply     {"k": "rep", "seq": 7, "res": 12}         (no "res" for requests that answer nothing)
//             {"k": "rep", "seq": 7, "err": "not built yet: startScan:"}
//             {"k": "rep", "seq": 7, "err": "not authorised: ...", "code": -60005}
//   report    {"k": "cb", "sel": "progressReport:", "to": "delegate", "arg": {...}}
//   refusal   {"k": "refused", "err": "..."}            (the one frame a refused peer gets)
//
// A two-way request is answered by exactly one reply with its sequence
// number; a one-way request ("ow" true) by none. Reports are pushed by the
// daemon at any time; "to" says whether the request named a delegate of its
// own ("delegate") or the reports go to the object the client registered
// with setUIProxy:bundlePath: ("ui").
//
// The request table lists every request of the command server with the
// kind of its answer, whether it is one-way, whether it is built in this
// daemon yet, and the polkit action it needs, if any: "inspect" for what
// only reads a disk, "disk" for what writes one or works as root on files.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace vld {

// The name the daemon's command server is vended under (its socket's name
// in the system socket folder).
inline constexpr char kServiceName[] = "com.kestrunelabs.Velmora";

inline constexpr char kKindRequest[] = "req";
inline constexpr char kKindReply[] = "rep";
inline constexpr char kKindReport[] = "cb";
inline constexpr char kKindRefused[] = "refused";

inline constexpr char kReportToDelegate[] = "delegate";
inline constexpr char kReportToUI[] = "ui";

// The pushed reports.
inline constexpr char kProgressReport[] = "progressReport:";
inline constexpr char kEndAsyncCommand[] = "endAsyncCommand:";
inline constexpr char kCommandDidCancel[] = "commandDidCancel:";

enum class MessageKind { request, reply, report, refused };

struct Message {
    MessageKind kind = MessageKind::request;
    std::string selector;      // request, report
    ns::Array arguments;       // request
    std::int64_t sequence = 0; // request, reply
    bool oneway = false;       // request
    ns::Value result;          // reply (null: none)
    std::optional<std::string> error; // reply, refusal
    std::int64_t code = 0;     // reply: the error's code (0 when it has none)
    bool noInteraction = false; // request: polkit may not ask the user
    std::string reportTo;      // report: kReportToDelegate or kReportToUI
    ns::Dict reportArgument;   // report
};

ns::Dict encodeRequest(std::string_view selector, const ns::Array& arguments, std::int64_t sequence, bool oneway,
                       bool noInteraction = false);
ns::Dict encodeReply(std::int64_t sequence, const ns::Value& result);
// code 0 leaves "code" out.
ns::Dict encodeErrorReply(std::int64_t sequence, std::string_view error, std::int64_t code = 0);
ns::Dict encodeReport(std::string_view selector, std::string_view to, const ns::Dict& argument);
ns::Dict encodeRefusal(std::string_view error);

// The message a dictionary holds; nullopt when it is not one of the four
// kinds or a field has the wrong type.
std::optional<Message> decodeMessage(const ns::Dict& message);

// --- the request table ----------------------------------------------------

enum class Answer {
    serial,     // 32-bit command serial, -1 when not started
    dictionary, // result dictionary
    integer,    // a number (slot reference, process id, fixed code)
    boolean,
    none,       // two-way, answers nothing
    oneway,     // the client does not wait
};

// The polkit action a request needs.
enum class Action {
    none,    // anyone served
    inspect, // com.kestrunelabs.velmora.inspect: reads a disk or the user's own files
    disk,    // com.kestrunelabs.velmora.disk: writes a disk, or works as root on files
};

inline constexpr char kInspectActionID[] = "com.kestrunelabs.velmora.inspect";
inline constexpr char kDiskActionID[] = "com.kestrunelabs.velmora.disk";
// The polkit action's name; empty for none.
const char* actionID(Action action);

// The codes of a refused administrator request: the user was refused, or
// dismissed the authentication dialogue.
inline constexpr std::int64_t kAuthorizationDenied = -60005;
inline constexpr std::int64_t kAuthorizationCanceled = -60006;

// The request that only asks for the disk action.
inline constexpr char kAuthorizeRequest[] = "authorize";

struct RequestSpec {
    const char* selector;
    Answer answer;
    int argumentCount;
    // Built in this daemon; the others answer "not built yet".
    bool built;
    // The polkit action the request needs (root needs none).
    Action action;
    // Carries a secret (a passphrase) as data: once the request has been
    // handled, the server wipes its data values and the frame it came in.
    bool secret = false;
};

// Every request of the command server, in a fixed order.
const std::vector<RequestSpec>& requestTable();
// The entry of a selector, or null.
const RequestSpec* findRequest(std::string_view selector);
// The action a request with these arguments needs: the table's, except that
// a surface scan that spares blocks needs the disk action and a speed test
// of a raw device (not of a volume's files) the inspect action.
Action requestAction(const RequestSpec& spec, const ns::Array& arguments);

// The error text of a request that this daemon does not build yet.
std::string notBuiltYetText(std::string_view selector);
// The error texts of a request refused for want of an administrator, and
// of one whose authentication the user dismissed.
std::string notAuthorisedText(std::string_view selector);
std::string authorizationCanceledText(std::string_view selector);

} // namespace vld
