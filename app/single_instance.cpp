/*
 * Keeps the application to one process per session bus and passes a later launch's request to the
 * running one. claim exports the object with its three methods, then asks for the bus name and
 * reports the outcome. handOver is the calling end: it picks one of the same three methods and
 * calls whichever process owns the name. The instance that claim returns holds the connection and
 * the export, and destroying it gives up the name.
 */
#include "app/single_instance.h"

#include <unistd.h>

#include <cctype>

#include "appframework/peer_policy.h"
#include "platform/dbus/bus.h"
#include "trace/app_log.h"

namespace velmora {

// Members are destroyed in reverse order, so the export goes before this reference to its
// connection.
struct VLSingleInstance::State {
    std::shared_ptr<dbus::Connection> bus;
    std::unique_ptr<dbus::Connection::Export> served;
};

namespace {

dbus::MethodAnswer refused(const char* name, const std::string& message)
{
    return {{}, dbus::Error{name, message}};
}

constexpr char kAccessDenied[] = "org.freedesktop.DBus.Error.AccessDenied";

// A call whose sender uid is unknown is refused like a foreign one.
bool fromThisUser(const dbus::IncomingCall& call)
{
    return call.senderUid && *call.senderUid == ::getuid();
}

} // namespace

// Returns an instance only together with Outcome::first. The outcome starts as noBus, so a null
// bus, a failed export and a failed name request all report noBus.
std::unique_ptr<VLSingleInstance> VLSingleInstance::claim(std::shared_ptr<dbus::Connection> bus, Handlers handlers,
                                                          std::shared_ptr<ns::Queue> queue, Outcome& outcome)
{
    outcome = Outcome::noBus;
    if (!bus) return nullptr;
    // The three closures below share this one copy of the handlers, which lives as long as one of
    // them does.
    auto h = std::make_shared<Handlers>(std::move(handlers));
    std::vector<dbus::ExportedMethod> methods = {
        {"Activate", "a{sv}", "",
         [h](const dbus::IncomingCall& call) {
             if (!fromThisUser(call)) return refused(kAccessDenied, "another user's call");
             if (h->activate) h->activate();
             return dbus::MethodAnswer{};
         }},
        {"Open", "asa{sv}", "",
         [h](const dbus::IncomingCall& call) {
             if (!fromThisUser(call)) return refused(kAccessDenied, "another user's call");
             std::vector<std::string> paths;
             // A URI that is no local file is logged and skipped while the others still open. If
             // none is left, the handler is not called, yet the caller gets a normal answer.
             for (const auto& uri : call.arguments.at(0).members()) {
                 const std::string text = uri.asString().value_or("");
                 if (auto path = KTPathFromFileURLString(text))
                     paths.push_back(*path);
                 else
                     VLLog(2, "Open: %s is no local file", text.c_str());
             }
             if (h->open && !paths.empty()) h->open(paths);
             return dbus::MethodAnswer{};
         }},
        {"ActivateAction", "sava{sv}", "",
         [h](const dbus::IncomingCall& call) {
             if (!fromThisUser(call)) return refused(kAccessDenied, "another user's call");
             const std::string action = call.arguments.at(0).asString().value_or("");
             const auto& parameters = call.arguments.at(1).members();
             if (action == kVLQuitAction && parameters.empty()) {
                 if (h->quit) h->quit();
                 return dbus::MethodAnswer{};
             }
             // Needs exactly one parameter, and it must be a string; with none or two the call
             // falls through to the invalid-arguments answer.
             if (action == kVLSelectDeviceAction && parameters.size() == 1 && parameters[0].asString()) {
                 if (h->selectDevice) h->selectDevice(*parameters[0].asString());
                 return dbus::MethodAnswer{};
             }
             return refused(dbus::kErrorInvalidArgs, "no action " + action + " with these parameters");
         }},
    };
    auto served = bus->exportObject(kVLApplicationObjectPath, kVLApplicationInterface, std::move(methods), queue);
    if (!served) return nullptr;
    // The object is served before the name is taken: whoever sees the name
    // can call at once.
    const dbus::NameRequest request = bus->requestName(kVLApplicationBusName);
    // Being queued for the name also means that another process owns it. Returning here destroys
    // the export made above.
    if (request == dbus::NameRequest::exists || request == dbus::NameRequest::inQueue) {
        outcome = Outcome::another;
        return nullptr;
    }
    if (request == dbus::NameRequest::failed) return nullptr;
    outcome = Outcome::first;
    std::unique_ptr<VLSingleInstance> instance(new VLSingleInstance());
    instance->state_ = std::make_unique<State>();
    instance->state_->bus = std::move(bus);
    instance->state_->served = std::move(served);
    return instance;
}

VLSingleInstance::~VLSingleInstance()
{
    // The name goes first, while state_ still holds the export, so the object outlasts the name
    // just as it preceded it in claim.
    if (state_ && state_->bus) state_->bus->releaseName(kVLApplicationBusName);
}

bool VLSingleInstance::handOver(dbus::Connection& bus, const std::vector<std::string>& paths, const std::string& device)
{
    // Activate is the default, replaced below when there is something to pass on. Files win over a
    // device: with both given, only Open is sent.
    dbus::MethodCall call{kVLApplicationBusName, kVLApplicationObjectPath, kVLApplicationInterface, "Activate",
                          {dbus::VariantDictionary{}}, std::chrono::milliseconds(10000)};
    if (!paths.empty()) {
        dbus::StringArray uris;
        for (const auto& path : paths) uris.items.push_back(VLFileURI(path));
        call.member = "Open";
        call.arguments = {uris, dbus::VariantDictionary{}};
    } else if (!device.empty()) {
        call.member = "ActivateAction";
        call.arguments = {std::string(kVLSelectDeviceAction), dbus::VariantArray{{device}}, dbus::VariantDictionary{}};
    }
    const dbus::Reply reply = bus.call(std::move(call));
    if (!reply.ok()) VLLog(1, "The running Velmora did not answer: %s", reply.error->message.c_str());
    return reply.ok();
}

std::string VLFileURI(const std::string& path)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (unsigned char c : path) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += digits[c >> 4];
            uri += digits[c & 15];
        }
    }
    return uri;
}

} // namespace velmora
