// One agent per session: the process that owns the session bus name
// "com.kestrunelabs.Velmora2.Vigilor" serves org.freedesktop.Application at
// /com/kestrunelabs/Velmora2/Vigilor, whose actions are "quit"
// (`gdbus call ... ActivateAction quit [] {}` ends the agent) and
// "secure-erase", whose parameters are the paths to erase, each an
// absolute path in a variant of its own (a variant holding an array of
// them is taken as well). Calls are answered only for the user's own
// processes.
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

namespace vigilor {

inline constexpr char kVLAgentBusName[] = "com.kestrunelabs.Velmora2.Vigilor";
inline constexpr char kVLAgentObjectPath[] = "/com/kestrunelabs/Velmora2/Vigilor";
inline constexpr char kVLSecureEraseAction[] = "secure-erase";

class VLAgentInstance {
public:
    enum class Outcome {
        first,   // this process owns the name and serves the object
        another, // another process owns it
        noBus,   // no session bus (or it refused): nothing can be enforced
    };

    // Serves the object (its calls run on queue) and asks for the name.
    // secureErase gets the paths of a "secure-erase" action (on queue).
    static std::unique_ptr<VLAgentInstance> claim(std::shared_ptr<dbus::Connection> bus, std::function<void()> quit,
                                                  std::shared_ptr<ns::Queue> queue, Outcome& outcome,
                                                  std::function<void(std::vector<std::string>)> secureErase = {});
    ~VLAgentInstance();
    VLAgentInstance(const VLAgentInstance&) = delete;
    VLAgentInstance& operator=(const VLAgentInstance&) = delete;

private:
    VLAgentInstance() = default;
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vigilor
