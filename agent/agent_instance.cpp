/*
 * Makes this process the session's single agent by owning a bus name. claim exports the object,
 * then asks for the name, and returns an instance only if it got both; the instance keeps them
 * until it is destroyed. Incoming calls pass through checked before they reach the quit or erase
 * callback.
 */
#include "agent/agent_instance.h"

#include <unistd.h>

#include "app/single_instance.h"
#include "platform/dbus/bus.h"

namespace vigilor {

// Members are destroyed in reverse order, so the export goes before the connection it belongs to.
struct VLAgentInstance::State {
    std::shared_ptr<dbus::Connection> bus;
    std::unique_ptr<dbus::Connection::Export> served;
};

namespace {

// A caller whose user id is unknown is refused like another user, and answer is not run.
dbus::MethodAnswer checked(const dbus::IncomingCall& call, const std::function<dbus::MethodAnswer()>& answer)
{
    if (!call.senderUid || *call.senderUid != ::getuid())
        return {{}, dbus::Error{"org.freedesktop.DBus.Error.AccessDenied", "another user's call"}};
    return answer();
}

// The paths of a "secure-erase" action's parameters (av): each a text, or
// an array of texts; false for anything else, an empty list or a path that
// is not absolute.
bool erasePaths(const dbus::Value& parameters, std::vector<std::string>& paths)
{
    // Appends as it goes: for "/a" and then "b" the result is false with "/a" already in paths, so
    // a caller must drop the list on false.
    auto take = [&](const dbus::Value& value) {
        const auto text = value.asString();
        if (!text || text->empty() || text->front() != '/') return false;
        paths.push_back(*text);
        return true;
    };
    for (const auto& member : parameters.members()) {
        const dbus::Value& value = member.unwrapped();
        if (value.type() == 'a') {
            for (const auto& item : value.members())
                if (!take(item.unwrapped())) return false;
        } else if (!take(value)) {
            return false;
        }
    }
    return !paths.empty();
}

} // namespace

std::unique_ptr<VLAgentInstance> VLAgentInstance::claim(std::shared_ptr<dbus::Connection> bus,
                                                        std::function<void()> quit, std::shared_ptr<ns::Queue> queue,
                                                        Outcome& outcome,
                                                        std::function<void(std::vector<std::string>)> secureErase)
{
    // Set first, so that the early returns for a failed export or name request need not set it
    // again.
    outcome = Outcome::noBus;
    if (!bus) return nullptr;
    auto onQuit = std::make_shared<std::function<void()>>(std::move(quit));
    auto onErase = std::make_shared<std::function<void(std::vector<std::string>)>>(std::move(secureErase));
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
         [onQuit, onErase](const dbus::IncomingCall& call) {
             // Capturing by reference is fine here, because checked runs the block before it
             // returns.
             return checked(call, [&] {
                 const std::string action = call.arguments.at(0).asString().value_or("");
                 // A quit that carries parameters is not taken as a quit and ends in the "no
                 // action" error.
                 if (action == velmora::kVLQuitAction && call.arguments.at(1).members().empty()) {
                     if (*onQuit) (*onQuit)();
                     return dbus::MethodAnswer{};
                 }
                 // Without an erase callback the action is answered as unknown.
                 if (action == kVLSecureEraseAction && *onErase) {
                     std::vector<std::string> paths;
                     // The whole list is read before the callback runs, so one bad path means that
                     // nothing is erased.
                     if (!erasePaths(call.arguments.at(1), paths))
                         return dbus::MethodAnswer{{}, dbus::Error{dbus::kErrorInvalidArgs, "absolute paths expected"}};
                     (*onErase)(std::move(paths));
                     return dbus::MethodAnswer{};
                 }
                 return dbus::MethodAnswer{{}, dbus::Error{dbus::kErrorInvalidArgs, "no action " + action}};
             });
         }},
    };
    // Exported before the name is requested: whoever finds the name owned by this process also
    // finds the object there.
    auto served = bus->exportObject(kVLAgentObjectPath, velmora::kVLApplicationInterface, std::move(methods), queue);
    if (!served) return nullptr;
    const dbus::NameRequest request = bus->requestName(kVLAgentBusName);
    if (request == dbus::NameRequest::exists || request == dbus::NameRequest::inQueue) {
        outcome = Outcome::another;
        return nullptr;
    }
    // The outcome is still noBus here, not another.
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
    // Runs before state_ is destroyed, so the name is given up while the object is still exported.
    if (state_ && state_->bus) state_->bus->releaseName(kVLAgentBusName);
}

} // namespace vigilor
