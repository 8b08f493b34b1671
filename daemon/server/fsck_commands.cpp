// The command server's file-system checks: a check, repair or rebuild of a
// volume by its type's checker from the tools folder (whose property-list
// messages become the client's reports), or the quick check of vlfs -c for
// the HFS family. The checker's exit status decides the end; a failure
// message of the checker is a failure even when the status says otherwise.
#include "daemon/app/daemon_trace_log.h"
#include "daemon/app/helper_app.h"
#include "daemon/devices/mounted.h"
#include "daemon/server/command_server.h"
#include "daemon/server/tool_records.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

// Does nothing when there is no global logger, and swallows a standard exception thrown by the
// write, so that a trace that fails cannot break off the handling of a checker's output.
template <class... Args>
void fsck_trace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(VL::trace_subsystems::fsck, 0, level, format, args...);
        } catch (const std::exception&) {
        }
    }
}

} // namespace

// Returns the command's serial once the checker is launched, or -1 for an unknown device, no
// fitting checker or a failed launch. The outcome of the check itself comes later, through the
// handlers.
std::int32_t Controller::startFsck(const ns::Dict& request, int variant)
{
    const auto device = VLKnownDevicePath(request.get("dev"));
    if (!device) return -1;
    const auto kind = static_cast<VLFsckVariant>(variant);
    // Only a plain check looks at the mount state; for the other variants this stays false even on
    // a mounted volume.
    const bool mountedWritable = kind == VLFsckVariant::check && device_is_mounted(*device, true);
    const auto fsck = vl_fsck_command(request, kind, *device, mountedWritable);
    if (!fsck) {
        if (mountedWritable)
            fsck_trace(2, "%s: filesystem of type %d is write mounted", *device, request.get("type").int64Value(-1));
        return -1;
    }
    auto command = Command::commandWithPath(VLToolsFolder() + "/" + fsck->tool);
    adoptCommand(command, request);
    // The handlers hold the controller weakly: they do not keep it alive, and output or an exit
    // that comes after it is gone is dropped.
    std::weak_ptr<Controller> weak = weak_from_this();
    const bool quick = fsck->quick;
    command->setOutputHandler([weak, quick](const CommandRef& c) {
        if (auto self = weak.lock()) quick ? self->handleHFSQuickFsckOutput(c) : self->handleFsckPlistOutput(c);
    });
    command->setExitHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->handleFsckEnd(c);
    });
    // Both handlers are in place before the launch, so even a checker that ends at once is heard.
    if (!command->launchWithArgs(fsck->args)) return -1;
    return command->serial();
}

void Controller::handleFsckPlistOutput(const CommandRef& command)
{
    if (command->terminating()) return;
    for (ns::Value document = command->getPlist(); !document.isNull(); document = command->getPlist()) {
        // The abort flag is looked at once per document, so a request to stop takes effect here
        // only when the checker has sent something more.
        if (command->do_abort.load()) {
            command->terminate();
            command->do_abort = false;
            return;
        }
        const ns::Dict* message = document.dictPtr();
        if (!message) continue;
        const ns::Dict report = vl_fsck_message_report(*message);
        const std::string info = report.string("info").value_or("");
        // A report without "current" must carry text to be passed on. One dropped here also skips
        // the failure test below.
        if (!report.contains("current") && (info.empty() || info.find("fsck_hfs") != std::string::npos)) continue;
        const std::string error = report.string("error").value_or("");
        if (!error.empty()) fsck_trace(1, "%s", info);
        // The checker's first failure message is the command's failure.
        if (error == "fsck_fail" && command->results().string("error").value_or("").empty()) {
            command->results().set("error", "failed");
            command->results().set("info", info);
        }
        if (!sendProgressOrStop(report, command, "-[FsckController handleFsckPlistOutput:]")) return;
    }
}

void Controller::handleHFSQuickFsckOutput(const CommandRef& command)
{
    if (command->terminating()) return;
    while (auto line = command->get_line()) {
        const VLFsckQuickRecord record = vl_fsck_quick_record(*line);
        if (record.error) {
            command->results().set("error", "failed");
            // An error without text marks the failure and reads on, since a later line may bring
            // the text; an error with text ends the reading.
            if (record.report.empty()) continue;
            command->results().set("info", record.report.get("info"));
            reportProgress(record.report, command);
            fsck_trace(1, "%s: %s", command->params().get("dev").stringValue(),
                       record.report.get("info").stringValue());
            return;
        }
        if (record.step && handleCommandProgress(command, &record.report)) return;
    }
}

void Controller::handleFsckEnd(const CommandRef& command)
{
    const int status = command->exitStatus();
    // Status 0 leaves a failure set by the output handlers standing. Status 8 sets errCode to 8
    // and keeps the info they stored.
    if (status != 0) {
        command->results().set("error", "failed");
        command->results().set("errCode", status);
    }
    handleCommandEnd(command);
}
