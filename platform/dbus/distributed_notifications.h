// Notifications between the processes of one user: a name and an object
// text sent as a D-Bus signal on the session bus to every process that
// observes it.
//
//   auto center = ns::DistributedNotificationCenter::defaultCenter();
//   auto watch = center->addObserver("KTMediaNotificationDidReleaseClaim",
//                                    [](const auto& notice) { probeAgain(notice.object); });
//   center->postNotification("KTMediaNotificationDidReleaseClaim", "sdb");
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

#include <functional>
#include <memory>
#include <string>

namespace dbus {
class Connection;
}

namespace ns {

class Queue;

inline constexpr char kDistributedNotificationPath[] = "/com/kestrunelabs/Velmora/DistributedNotification";
inline constexpr char kDistributedNotificationInterface[] = "com.kestrunelabs.Velmora.DistributedNotification";
inline constexpr char kDistributedNotificationMember[] = "Notification";

class DistributedNotificationCenter : public std::enable_shared_from_this<DistributedNotificationCenter> {
public:
    struct Notice {
        std::string name;
        std::string object;
        std::string sender;  // the sender's unique bus name
    };
    using Handler = std::function<void(const Notice&)>;
    using DepartureHandler = std::function<void(const std::string& sender)>;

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

    // False when the connection is closed.
    bool postNotification(const std::string& name, const std::string& object);

    // Delivery stops when the token goes.
    class Token {
    public:
        virtual ~Token() = default;
    };
    // Notices of that name (every name when empty).
    std::unique_ptr<Token> addObserver(std::string name, Handler handler);
    std::unique_ptr<Token> addDepartureObserver(DepartureHandler handler);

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
