// startDefragment: and startBitmapLoad:, in-process workers ("defrag" and
// "bitmapLoad") that run a vldefrag session on a disk the kernel's table
// knows: each dictionary of the session is a progress report, an error
// dictionary goes into the results and stops the command, and the
// session's end ends the command. A device the disk table does not know
// is refused with -1. Stopping the command sends SIGINT to
// vldefrag, whose exit then ends it.
#include "daemon/server/command_server.h"
#include "daemon/server/defrag_session.h"

std::int32_t Controller::startDefragSession(const ns::Dict& request, bool bitmap)
{
    // A name the disk table does not know reaches no tool: not started.
    const auto device = VLKnownDevicePath(request.get("dev"));
    if (!device) return -1;
    auto command = Command::commandWithPath(bitmap ? "bitmapLoad" : "defrag");
    adoptCommand(command, request);
    ns::Dict params = request;
    // The tool loads no strings file a client could name.
    params.set("localizedStringsPath", "");
    std::weak_ptr<Controller> weak = weak_from_this();
    auto progress = [weak, command](const ns::Dict* report) -> bool {
        auto self = weak.lock();
        if (!self) {
            if (!report) command->endVLCommand();
            return true;
        }
        return self->handleCommandProgress(command, report);
    };
    auto stop = bitmap ? VLDefragSession::startBitmapLoad(*device, params, progress)
                       : VLDefragSession::startDefragment(*device, params, progress);
    command->setTerminationHandler(stop);
    return command->serial();
}
