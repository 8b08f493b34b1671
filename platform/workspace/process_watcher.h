// workspace::process_watcher: hears when a process ends, for the agent's
// "application terminated" events.
//
//   workspace::process_watcher watcher(bus, queue);
//   auto w1 = watcher.watch_bus_name("com.kestrunelabs.Velmora2", [] { ... });  // the name went
//   auto w2 = watcher.watch_pid(pid, [] { ... });             // that process ended
//   auto w3 = watcher.watch_program("Velmora", [] { ... });   // the last one so named ended
//
// - a bus name: NameOwnerChanged on the bus, the handler runs each time
//   the name loses its owner;
// - a process already found: its pidfd (pidfd_open) becomes readable when
//   it ends; the handler runs once;
// - a program by name: /proc is scanned once a second, and only while such
//   a watch exists (an idle watcher never polls); the handler runs each
//   time the number of running processes of that name falls to 0. A
//   process's name is the last component of its /proc/<pid>/exe link, or
//   its comm when the link cannot be read (another user's process).
// A watch ends when its token goes; handlers run on the queue given (the
// watcher's own thread without one), never after the token went when the
// queue is the caller's own thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dbus {
class Connection;
}
namespace ns {
class Queue;
}

namespace workspace {

class process_watcher {
public:
    using handler = std::function<void()>;
    class watch {
    public:
        virtual ~watch() = default;
    };

    // bus: where names are watched (none: watch_bus_name answers null).
    process_watcher(std::shared_ptr<dbus::Connection> bus, std::shared_ptr<ns::Queue> queue = nullptr,
                    std::string proc_root = "/proc");
    ~process_watcher();
    process_watcher(const process_watcher&) = delete;
    process_watcher& operator=(const process_watcher&) = delete;

    std::unique_ptr<watch> watch_bus_name(const std::string& name, handler on_gone);
    // Null when the process cannot be opened (gone already, or no pidfd).
    std::unique_ptr<watch> watch_pid(pid_t pid, handler on_end);
    std::unique_ptr<watch> watch_program(const std::string& name, handler on_last_end);

    // How many scans of /proc were made so far (tests).
    std::size_t scans() const;

    // A process in proc_root: its name (as above) and the target of its
    // exe link, " (deleted)" taken off (empty when the link cannot be read).
    struct process {
        pid_t pid = 0;
        std::string name;
        std::string executable;
    };
    // Every process in proc_root now, in one pass over the folder.
    static std::vector<process> running_processes(const std::string& proc_root = "/proc");
    // The processes of that name in proc_root now.
    static std::vector<pid_t> processes_named(const std::string& name, const std::string& proc_root = "/proc");

    struct state;

private:
    std::shared_ptr<state> state_;
};

} // namespace workspace
