// One agent per session: the process that owns the session bus name
// "com.kestrunelabs.Velmora2.Vigilor" serves org.freedesktop.Application at
// /com/kestrunelabs/Velmora2/Vigilor, whose one action is "quit"
// (`gdbus call ... ActivateAction quit [] {}` ends the agent). Calls are
// answered only for the user's own processes.
#pragma once

#include <functional>
#include <memory>

namespace dbus {
class Connection;
}
namespace ns {
class Queue;
}

namespace vigilor {

inline constexpr char kVLAgentBusName[] = "com.kestrunelabs.Velmora2.Vigilor";
inline constexpr char kVLAgentObjectPath[] = "/com/kestrunelabs/Velmora2/Vigilor";

class VLAgentInstance {
public:
    enum class Outcome {
        first,   // this process owns the name and serves the object
        another, // another process owns it
        noBus,   // no session bus (or it refused): nothing can be enforced
    };

    // Serves the object (its calls run on queue) and asks for the name.
    static std::unique_ptr<VLAgentInstance> claim(std::shared_ptr<dbus::Connection> bus, std::function<void()> quit,
                                                  std::shared_ptr<ns::Queue> queue, Outcome& outcome);
    ~VLAgentInstance();
    VLAgentInstance(const VLAgentInstance&) = delete;
    VLAgentInstance& operator=(const VLAgentInstance&) = delete;

private:
    VLAgentInstance() = default;
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vigilor
