// The command server's space-reclaiming requests: removal of the items a
// client picked and the trim request, each an in-process worker Command
// ("TN_removeFiles", "TN_trimBinaries") that runs QNEngine for the client.
//
// The engine does every file operation with the client's own file
// credentials, so the daemon removes, thins, archives and trims nothing the
// client could not touch itself. The trim request thins universal binaries
// ("trimArch" "ppc" or "i386"), or with "trimArch" "blocks" returns unused
// blocks, only for an administrator: FITRIM on the file system mounted at a
// folder item (reached with the client's file rights), BLKDISCARD on a
// device item (a disk the kernel's table knows, unmounted, since it drops
// every byte on it).
#include <string>

#include "daemon/reclaim/qn_engine.h"
#include "daemon/server/command_server.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

template <class... Args>
void reclaim_trace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(0, 0, level, format, args...);
        } catch (const std::exception&) {
        }
    }
}

// The device node of an item of a blocks trim: "/dev/<name>" or a bare
// kernel name the disk table knows; nothing for a folder.
std::optional<std::string> deviceOfItem(const std::string& item)
{
    std::string name = item;
    if (name.rfind("/dev/", 0) == 0) name = name.substr(5);
    if (name.empty() || name.find('/') != std::string::npos) return std::nullopt;
    return VLKnownDevicePath(ns::Value(name));
}

} // namespace

QNClient Controller::reclaimClient() const
{
    const uid_t uid = grant().peer.uid;
    const gid_t gid = grant().peer.gid;
    return QNClient{uid, gid, [uid, gid](const std::function<void()>& work) { VLWithFileCredentials(uid, gid, work); }};
}

std::int32_t Controller::startReclaimWorker(const ns::Dict& request, const char* name,
                                            const std::function<void(QNEngine::Progress)>& run)
{
    auto command = Command::commandWithPath(name);
    adoptCommand(command, request);
    std::weak_ptr<Controller> weak = weak_from_this();
    run([weak, command](const ns::Dict* report) -> bool {
        auto self = weak.lock();
        if (!self) {
            if (!report) command->endVLCommand();
            return true;
        }
        return self->handleCommandProgress(command, report);
    });
    // The engine refused the request at once: its error and end have come.
    if (command->do_abort.load() || command->terminating()) return -1;
    return command->serial();
}

std::int32_t Controller::startRemoveFiles(const ns::Dict& request)
{
    const QNClient client = reclaimClient();
    return startReclaimWorker(request, "TN_removeFiles",
                              [&](QNEngine::Progress progress) { QNEngine::removeFiles(request, client, progress); });
}

std::int32_t Controller::startTrimUniversalBinaries(const ns::Dict& request)
{
    const QNClient client = reclaimClient();
    if (request.get("trimArch").stringValue() != qn_trim_blocks)
        return startReclaimWorker(request, "TN_trimBinaries", [&](QNEngine::Progress progress) {
            QNEngine::trimUniversalBinaries(request, client, progress);
        });
    auto plist = QNEngine::unpackPlist(request);
    std::vector<std::string> items;
    std::map<std::string, std::string> devices;
    if (plist)
        if (const ns::Array* files = plist->get(qn_files_key).arrayPtr())
            for (const auto& value : *files) {
                if (!value.isString()) continue;
                items.push_back(value.stringValue());
                if (auto device = deviceOfItem(items.back())) devices[items.back()] = *device;
            }
    // Blocks are not archived: nothing of an item is kept to copy.
    const bool refused = items.empty() || request.contains("archivePath");
    const bool administrator = this->administrator();
    QNEngine::Operation trim = [client, devices, administrator](const std::string& item, ns::Dict& done) {
        std::uint64_t bytes = 0;
        int error = 0;
        if (!administrator) {
            // Both act on a whole file system or disk, which the client's
            // own file rights never reach (the daemon keeps its capabilities
            // under them): for root and a connection granted the disk action.
            error = EPERM;
        } else if (auto device = devices.find(item); device != devices.end()) {
            error = qn_discard_device(device->second, &bytes);
        } else {
            client.runAs([&] { error = qn_trim_file_system(item, &bytes); });
        }
        if (error == 0)
            done.set("trimmedBytes", ns::Value(bytes));
        else
            reclaim_trace(2, "trim of %s failed with error %d", item, static_cast<std::int64_t>(error));
        return error;
    };
    return startReclaimWorker(request, "TN_trimBinaries", [&](QNEngine::Progress progress) {
        if (refused) return QNEngine::refuse(progress);
        QNEngine::runItems(items, std::nullopt, client, trim, progress);
    });
}
