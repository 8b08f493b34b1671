// Notifications between the processes of one user: a name, an object text
// and, when the sender gives one, a user-info dictionary, sent as a D-Bus
// signal on the session bus to every process that observes it.
//
//   auto center = ns::DistributedNotificationCenter::defaultCenter();
//   auto watch = center->addObserver("KTMediaNotificationDidReleaseClaim",
//                                    [](const auto& notice) { probeAgain(notice.object); });
//   center->postNotification("KTMediaNotificationDidReleaseClaim", "sdb");
//   center->postNotification("VLSelectToolNotification", "", ns::Dict{{"ID", tool}, {"dev", "sdb"}});
//
// The signal's arguments are the name and the object text (two strings)
// and, with a user-info dictionary, a third: the dictionary as a binary
// property list ("ay"). A user-info dictionary whose list is larger than
// kDistributedUserInfoLimit is not sent (postNotification answers false);
// one received that is larger, that is no binary property list, that holds
// no dictionary or nests too deeply is dropped, and the refusal handler
// (when set) hears why.
//
// A signal reaches the observers only when the bus says that its sender
// runs as this process's user (org.freedesktop.DBus.GetConnectionUnixUser,
// asked of the bus daemon, which took the uid from the socket): any other
// user on the bus can send the signal, and it is ignored. Observers of
// departures hear of every connection that leaves the bus, a killed
// process's included, after the notices it sent.
//
// Handlers run on the queue given at creation, else on the connection's
// thread, in the order the bus delivered the signals.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

namespace dbus {
class Connection;
}

namespace ns {

class Queue;

inline constexpr char kDistributedNotificationPath[] = "/com/kestrunelabs/Velmora/DistributedNotification";
inline constexpr char kDistributedNotificationInterface[] = "com.kestrunelabs.Velmora.DistributedNotification";
inline constexpr char kDistributedNotificationMember[] = "Notification";
// The largest user-info list sent or accepted.
inline constexpr std::size_t kDistributedUserInfoLimit = 64 * 1024;

class DistributedNotificationCenter : public std::enable_shared_from_this<DistributedNotificationCenter> {
public:
    struct Notice {
        std::string name;
        std::string object;
        std::string sender;  // the sender's unique bus name
        std::optional<Dict> userInfo;
    };
    using Handler = std::function<void(const Notice&)>;
    using DepartureHandler = std::function<void(const std::string& sender)>;
    // A notice of this user's that was dropped: its name and why ("user info
    // larger than 65536 bytes", "user info is no binary property list").
    using RefusalHandler = std::function<void(const std::string& name, const std::string& why)>;

    // On the connection; notices are accepted from senders of uid. Null
    // without a connection.
    static std::shared_ptr<DistributedNotificationCenter> create(std::shared_ptr<dbus::Connection> bus,
                                                                 std::shared_ptr<Queue> queue = nullptr,
                                                                 uid_t uid = ::getuid());
    // The process's center on the session bus; null while there is none.
    static std::shared_ptr<DistributedNotificationCenter> defaultCenter();

    ~DistributedNotificationCenter();
    DistributedNotificationCenter(const DistributedNotificationCenter&) = delete;
    DistributedNotificationCenter& operator=(const DistributedNotificationCenter&) = delete;

    // False when the connection is closed, or the user info cannot be
    // encoded or is too large (nothing is sent then).
    bool postNotification(const std::string& name, const std::string& object,
                          const std::optional<Dict>& userInfo = std::nullopt);

    // Delivery stops when the token goes.
    class Token {
    public:
        virtual ~Token() = default;
    };
    // Notices of that name (every name when empty).
    std::unique_ptr<Token> addObserver(std::string name, Handler handler);
    std::unique_ptr<Token> addDepartureObserver(DepartureHandler handler);
    // Runs on the center's queue for every refused notice (one handler).
    void setRefusalHandler(RefusalHandler handler);

    // Returns once the bus has taken this center's matches and everything
    // it sent before (a round trip to the bus daemon); false on failure.
    bool sync();
    // This center's own unique name on the bus.
    std::string uniqueName();
    // The bus connection the center sends and hears on.
    std::shared_ptr<dbus::Connection> connection() const;

    struct State;
    DistributedNotificationCenter(std::shared_ptr<dbus::Connection> bus, std::shared_ptr<Queue> queue, uid_t uid);

private:
    std::shared_ptr<State> state_;
};

} // namespace ns
