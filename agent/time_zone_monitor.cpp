/*
 * Joins two signs of a time zone change, a D-Bus signal and a change in the zone file's folder,
 * into one notification. Both end in State::changed, which refreshes the C library's zone and then
 * posts. create() sets up each watch on its own, so one can be absent while the other works. The
 * callbacks hold only weak references, so one that runs after the monitor is gone does nothing. A
 * change seen by both watches is posted twice, so observers must bear repeats.
 */
#include "agent/time_zone_monitor.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "agent/scheduled_task.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"

namespace {

constexpr char kTimedated[] = "org.freedesktop.timedate1";
constexpr char kTimedatedPath[] = "/org/freedesktop/timedate1";

} // namespace

struct VLTimeZoneMonitor::State : std::enable_shared_from_this<VLTimeZoneMonitor::State> {
    std::shared_ptr<ns::RunLoop> loop;
    std::unique_ptr<dbus::Connection::Match> match;
    int inotifyFd = -1;
    std::string zoneName; // the zone file's own name inside its folder
    std::shared_ptr<ns::FdSource> source;

    // The source leaves the loop before the descriptor is closed; otherwise the loop could poll a
    // closed number, or one already reused for another file.
    ~State()
    {
        if (source) source->invalidate();
        if (inotifyFd >= 0) ::close(inotifyFd);
    }

    void changed()
    {
        ::tzset();
        ns::NotificationCenter::defaultCenter().post(VLSystemTimeZoneDidChangeNotification);
    }

    // Reads until nothing is left, then posts at most once, however many events of one replacement
    // were waiting.
    void readEvents()
    {
        // The events are read in place, hence the alignment. The buffer must hold at least one
        // event with the longest file name, or read fails.
        alignas(inotify_event) char buffer[4096];
        bool ours = false;
        for (;;) {
            const ssize_t n = ::read(inotifyFd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Events about the folder itself have a length of 0 and no name to read.
                if (event->len > 0 && zoneName == event->name) ours = true;
                // Events vary in size. For "localtime" the name is padded with zeros to 16 bytes,
                // so with the 16-byte header the next event starts 32 bytes on.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        if (ours) changed();
    }
};

std::unique_ptr<VLTimeZoneMonitor> VLTimeZoneMonitor::create(Environment environment)
{
    std::unique_ptr<VLTimeZoneMonitor> monitor(new VLTimeZoneMonitor());
    auto state = std::make_shared<State>();
    monitor->state_ = state;
    state->loop = environment.loop ? environment.loop : ns::RunLoop::main();
    const std::weak_ptr<State> weak = state;

    if (environment.systemBus) {
        state->match = environment.systemBus->addMatch(
            {kTimedated, kTimedatedPath, "org.freedesktop.DBus.Properties", "PropertiesChanged", ""},
            [weak](const dbus::Signal& s) {
                // (interface, changed {name: value}, invalidated [name])
                bool zone = false;
                // The new zone can come with its value among the changed properties, or by name
                // alone among the invalidated ones. Either counts, and a shorter signal is
                // ignored.
                if (s.arguments.size() >= 2)
                    for (const auto& entry : s.arguments[1].members())
                        if (!entry.members().empty() && entry.members()[0].asString() == "Timezone") zone = true;
                if (s.arguments.size() >= 3)
                    for (const auto& name : s.arguments[2].members())
                        if (name.asString() == "Timezone") zone = true;
                if (!zone) return;
                if (auto self = weak.lock()) self->changed();
            },
            state->loop);
    }

    // The file is replaced by a rename or a new link more often than it is
    // rewritten: its folder is watched for its name.
    const std::filesystem::path file(environment.zoneFile);
    // For "/etc/localtime" the name is "localtime" and the watched folder is "/etc".
    state->zoneName = file.filename().string();
    // Without IN_NONBLOCK the last read in readEvents would block the loop.
    state->inotifyFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (state->inotifyFd >= 0) {
        const std::string folder = file.has_parent_path() ? file.parent_path().string() : ".";
        if (::inotify_add_watch(state->inotifyFd, folder.c_str(),
                                IN_CREATE | IN_MOVED_TO | IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE) < 0) {
            ::close(state->inotifyFd);
            state->inotifyFd = -1;
        } else {
            // Added only when the watch succeeded, so watchesFile() can go by the source alone.
            state->source = state->loop->addSource(state->inotifyFd, ns::FdEvents::Readable, [weak](ns::FdEvents) {
                if (auto self = weak.lock()) self->readEvents();
            });
        }
    }
    return monitor;
}

VLTimeZoneMonitor::~VLTimeZoneMonitor() = default;

bool VLTimeZoneMonitor::watchesBus() const { return state_ && state_->match != nullptr; }
bool VLTimeZoneMonitor::watchesFile() const { return state_ && state_->source != nullptr; }
