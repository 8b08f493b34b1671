// VLTimeZoneMonitor: posts "NSSystemTimeZoneDidChangeNotification"
// (agent/scheduled_task.h) on the default centre, on the main queue, when
// the system's time zone changes: timedated's PropertiesChanged naming
// "Timezone" on the system bus, or the zone file (/etc/localtime) being
// replaced or rewritten. The C library's zone is read again (tzset) before
// the notification, so that observers format dates in the new zone.
//
//   auto monitor = VLTimeZoneMonitor::create(dbus::Connection::shared(dbus::BusKind::system));
//
// The monitor watches until it is destroyed. Without a bus only the file is
// watched; a file that cannot be watched (no such folder) leaves the bus.
#pragma once

#include <memory>
#include <string>

namespace dbus {
class Connection;
}
namespace ns {
class RunLoop;
}

class VLTimeZoneMonitor {
public:
    struct Environment {
        std::shared_ptr<dbus::Connection> systemBus; // null: the file alone
        std::string zoneFile = "/etc/localtime";
        std::shared_ptr<ns::RunLoop> loop; // where the notification is posted (null: the main loop)
    };
    static std::unique_ptr<VLTimeZoneMonitor> create(Environment environment);
    ~VLTimeZoneMonitor();

    // Whether each watch was set up.
    bool watchesBus() const;
    bool watchesFile() const;

    struct State;

private:
    VLTimeZoneMonitor() = default;
    std::shared_ptr<State> state_;
};
