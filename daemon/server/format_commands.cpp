// volumeInit: a new file system on a partition by the type's formatter from
// the tools folder, answered at once with the result. The type is looked up
// before anything is written, and so is its formatter, so that a request the
// daemon cannot carry out leaves the device as it was; the first 4096 bytes (an old file system's
// signature) are then cleared through the drive tools' exclusive open.
#include <unistd.h>

#include <cerrno>

#include "daemon/app/helper_app.h"
#include "daemon/partmap/pt_open.h"
#include "daemon/server/command_server.h"
#include "daemon/server/tool_records.h"

ns::Dict Controller::volumeInit(const ns::Dict& request)
{
    const auto device = VLKnownDevicePath(request.get("dev"));
    if (!device) return Command::proxyArgsWithParameters(request, ns::Dict{{"error", "failed"}, {"info", "No such device"}});
    const auto format = vl_format_command(request, *device);
    if (!format) return Command::proxyArgsWithParameters(request, ns::Dict{{"error", "failed"}, {"info", "Unsupported format"}});
    // A formatter that cannot be run is found before anything is written: a
    // tool that never starts ends with no exit status to tell its failure.
    const std::string tool = VLToolsFolder() + "/" + format->tool;
    if (::access(tool.c_str(), X_OK) != 0) {
        const int error = errno;
        return Command::proxyArgsWithParameters(
            request, ns::Dict{{"error", "failed"},
                              {"info", "ERROR," + std::to_string(error) + "," +
                                           VLLocalizedString("The formatter could not be run.")}});
    }
    if (!format->apfs) {
        const int fd = pt_waitopen_for_writing(device->c_str());
        if (fd < 0) {
            const int error = errno;
            return Command::proxyArgsWithParameters(
                request, ns::Dict{{"error", "failed"},
                                  {"info", "ERROR," + std::to_string(error) + "," +
                                               VLLocalizedString("Could not open the device.")}});
        }
        static const std::string zeros(4096, '\0');
        (void)!::pwrite(fd, zeros.data(), zeros.size(), 0);
        ::fsync(fd);
        ::close(fd);
    }
    auto command = Command::commandWithPath(tool);
    command->setParams(request);
    command->results() = ns::Dict{{"error", ""}};
    std::vector<ns::Value> args;
    for (const auto& a : format->args) args.emplace_back(a);
    command->run_with_args(args);
    if (const int status = command->exitStatus(); status != 0) {
        command->results().set("error", "failed");
        command->results().set("info", "ERROR," + std::to_string(status));
    }
    return command->results();
}
