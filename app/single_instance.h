// One running application per session: the process that owns the session
// bus name "com.kestrunelabs.Velmora2" serves org.freedesktop.Application
// at /com/kestrunelabs/Velmora2 (what desktops and `gdbus` use to open
// files in a running application); a later launch hands what it was given
// to that process and ends.
//
//   Activate(a{sv})                 the running application comes forward
//   Open(as uris, a{sv})            file:// URIs to open (others are left out)
//   ActivateAction(s, av, a{sv})    "quit"; "select-device" with the device's
//                                   kernel name (a second launch's --device)
//
// Calls are answered only for the user's own processes (the caller's uid as
// the bus daemon knows it); the session bus lets nobody else call anyway.
#pragma once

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

namespace velmora {

inline constexpr char kVLApplicationBusName[] = "com.kestrunelabs.Velmora2";
inline constexpr char kVLApplicationObjectPath[] = "/com/kestrunelabs/Velmora2";
inline constexpr char kVLApplicationInterface[] = "org.freedesktop.Application";
inline constexpr char kVLQuitAction[] = "quit";
inline constexpr char kVLSelectDeviceAction[] = "select-device";

class VLSingleInstance {
public:
    struct Handlers {
        std::function<void()> activate;
        std::function<void(const std::vector<std::string>& paths)> open;
        std::function<void()> quit;
        std::function<void(const std::string& device)> selectDevice;
    };

    enum class Outcome {
        first,   // this process owns the name and serves the object
        another, // another process owns it
        noBus,   // no session bus: nothing can be enforced
    };

    // Serves the object (its calls run on queue) and asks for the name.
    static std::unique_ptr<VLSingleInstance> claim(std::shared_ptr<dbus::Connection> bus, Handlers handlers,
                                                   std::shared_ptr<ns::Queue> queue, Outcome& outcome);

    // What a second launch hands to the running one: its files (Open), a
    // device (ActivateAction "select-device"), else Activate. False when the
    // running one did not answer.
    static bool handOver(dbus::Connection& bus, const std::vector<std::string>& paths,
                         const std::string& device);

    ~VLSingleInstance();
    VLSingleInstance(const VLSingleInstance&) = delete;
    VLSingleInstance& operator=(const VLSingleInstance&) = delete;

private:
    VLSingleInstance() = default;
    struct State;
    std::unique_ptr<State> state_;
};

// "file://" URIs of absolute paths, every byte that is not unreserved
// escaped.
std::string VLFileURI(const std::string& path);

} // namespace velmora
