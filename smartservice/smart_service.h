// dmservice: the S.M.A.R.T. service. It answers one question, the status of
// a whole disk named by its kernel name, for any local user (it only
// reads), over a Unix socket of the system domain
// (<socket folder>/com.kestrunelabs.dmservice.sock, handed over by the
// service manager or bound by the service).
//
// Protocol: the client sends one frame, a property list {"device": name};
// the service answers with one frame of 5 bytes (smart_reading.h,
// encode_reply) and keeps the connection for further questions. The
// question {"device": name, "attributes": true} is answered with the
// drive's attribute record instead (smart_attributes.h, encode_attributes). Each
// question is read on a thread of its own, so a slow drive holds up no
// other client.
//
//   auto service = dmservice::smart_service::start(listener, {});   // the program
//   auto r = dmservice::query_smart_status("sda");                  // a client
//   r.status                                                         // -1 when no answer came in time
#pragma once

#include "platform/ipc/listener.h"
#include "smartservice/smart_reading.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace dmservice {

inline constexpr char kServiceName[] = "com.kestrunelabs.dmservice";
inline constexpr char kDeviceKey[] = "device";
inline constexpr char kAttributesKey[] = "attributes";

class smart_service {
public:
    // Serves the listener's peers until the object goes.
    static std::unique_ptr<smart_service> start(std::shared_ptr<ipc::Listener> listener, reader_options options);
    ~smart_service();
    smart_service(const smart_service&) = delete;
    smart_service& operator=(const smart_service&) = delete;

    struct state;

private:
    explicit smart_service(std::shared_ptr<state> s) : state_(std::move(s)) {}
    std::shared_ptr<state> state_;
};

// Sends one question to the service at `socket_path` (empty: the system
// domain's) and waits at most `time_limit` for the answer's frame (at most
// max_answer bytes); none when the service cannot be reached or answers
// nothing in time.
std::optional<ns::Data> ask_service(const ns::Dict& question, std::chrono::milliseconds time_limit,
                                    const std::string& socket_path, std::uint32_t max_answer);

// Asks the service at `socket_path` (empty: the system domain's) for the
// status of a disk and waits at most `time_limit` for the answer; -1, not
// succeeded, when the service cannot be reached, answers nothing in time or
// answers something that is not a reading.
smart_reading query_smart_status(const std::string& bsd_name, std::chrono::milliseconds time_limit,
                                 const std::string& socket_path = {});

}  // namespace dmservice
