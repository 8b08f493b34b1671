#include "agent/agent_instance.h"

#include <unistd.h>

#include "app/single_instance.h"
#include "platform/dbus/bus.h"

namespace vigilor {

struct VLAgentInstance::State {
    std::shared_ptr<dbus::Connection> bus;
    std::unique_ptr<dbus::Connection::Export> served;
};

namespace {

dbus::MethodAnswer checked(const dbus::IncomingCall& call, const std::function<dbus::MethodAnswer()>& answer)
{
    if (!call.senderUid || *call.senderUid != ::getuid())
        return {{}, dbus::Error{"org.freedesktop.DBus.Error.AccessDenied", "another user's call"}};
    return answer();
}

} // namespace

std::unique_ptr<VLAgentInstance> VLAgentInstance::claim(std::shared_ptr<dbus::Connection> bus,
                                                        std::function<void()> quit, std::shared_ptr<ns::Queue> queue,
                                                        Outcome& outcome)
{
    outcome = Outcome::noBus;
    if (!bus) return nullptr;
    auto onQuit = std::make_shared<std::function<void()>>(std::move(quit));
    std::vector<dbus::ExportedMethod> methods = {
        // The agent has no window to bring forward, and opens no files.
        {"Activate", "a{sv}", "",
         [](const dbus::IncomingCall& call) { return checked(call, [] { return dbus::MethodAnswer{}; }); }},
        {"Open", "asa{sv}", "",
         [](const dbus::IncomingCall& call) {
             return checked(call, [] {
                 return dbus::MethodAnswer{{}, dbus::Error{dbus::kErrorInvalidArgs, "the agent opens no files"}};
             });
         }},
        {"ActivateAction", "sava{sv}", "",
         [onQuit](const dbus::IncomingCall& call) {
             return checked(call, [&] {
                 const std::string action = call.arguments.at(0).asString().value_or("");
                 if (action == velmora::kVLQuitAction && call.arguments.at(1).members().empty()) {
                     if (*onQuit) (*onQuit)();
                     return dbus::MethodAnswer{};
                 }
                 return dbus::MethodAnswer{{}, dbus::Error{dbus::kErrorInvalidArgs, "no action " + action}};
             });
         }},
    };
    auto served = bus->exportObject(kVLAgentObjectPath, velmora::kVLApplicationInterface, std::move(methods), queue);
    if (!served) return nullptr;
    const dbus::NameRequest request = bus->requestName(kVLAgentBusName);
    if (request == dbus::NameRequest::exists || request == dbus::NameRequest::inQueue) {
        outcome = Outcome::another;
        return nullptr;
    }
    if (request == dbus::NameRequest::failed) return nullptr;
    outcome = Outcome::first;
    std::unique_ptr<VLAgentInstance> instance(new VLAgentInstance());
    instance->state_ = std::make_unique<State>();
    instance->state_->bus = std::move(bus);
    instance->state_->served = std::move(served);
    return instance;
}

VLAgentInstance::~VLAgentInstance()
{
    if (state_ && state_->bus) state_->bus->releaseName(kVLAgentBusName);
}

} // namespace vigilor
