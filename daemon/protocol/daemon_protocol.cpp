#include "daemon/protocol/daemon_protocol.h"

#include <algorithm>

namespace vld {

ns::Dict encodeRequest(std::string_view selector, const ns::Array& arguments, std::int64_t sequence, bool oneway)
{
    return ns::Dict{{"k", kKindRequest}, {"sel", selector}, {"args", arguments}, {"seq", sequence}, {"ow", oneway}};
}

ns::Dict encodeReply(std::int64_t sequence, const ns::Value& result)
{
    ns::Dict reply{{"k", kKindReply}, {"seq", sequence}};
    reply.set("res", result); // a null result leaves the key out
    return reply;
}

ns::Dict encodeErrorReply(std::int64_t sequence, std::string_view error)
{
    return ns::Dict{{"k", kKindReply}, {"seq", sequence}, {"err", error}};
}

ns::Dict encodeReport(std::string_view selector, std::string_view to, const ns::Dict& argument)
{
    return ns::Dict{{"k", kKindReport}, {"sel", selector}, {"to", to}, {"arg", argument}};
}

ns::Dict encodeRefusal(std::string_view error)
{
    return ns::Dict{{"k", kKindRefused}, {"err", error}};
}

std::optional<Message> decodeMessage(const ns::Dict& dict)
{
    const auto kind = dict.string("k");
    if (!kind) return std::nullopt;
    Message m;
    if (*kind == kKindRequest) {
        auto selector = dict.string("sel");
        auto arguments = dict.array("args");
        auto sequence = dict.int64("seq");
        if (!selector || !arguments || !sequence) return std::nullopt;
        m.kind = MessageKind::request;
        m.selector = *selector;
        m.arguments = *arguments;
        m.sequence = *sequence;
        m.oneway = dict.boolean("ow").value_or(false);
        return m;
    }
    if (*kind == kKindReply) {
        auto sequence = dict.int64("seq");
        if (!sequence) return std::nullopt;
        m.kind = MessageKind::reply;
        m.sequence = *sequence;
        m.result = dict.get("res");
        if (const auto* err = dict.find("err")) {
            if (!err->isString()) return std::nullopt;
            m.error = err->stringValue();
        }
        return m;
    }
    if (*kind == kKindReport) {
        auto selector = dict.string("sel");
        auto to = dict.string("to");
        auto argument = dict.dict("arg");
        if (!selector || !to || !argument) return std::nullopt;
        m.kind = MessageKind::report;
        m.selector = *selector;
        m.reportTo = *to;
        m.reportArgument = *argument;
        return m;
    }
    if (*kind == kKindRefused) {
        m.kind = MessageKind::refused;
        m.error = dict.string("err").value_or("refused");
        return m;
    }
    return std::nullopt;
}

const std::vector<RequestSpec>& requestTable()
{
    using A = Answer;
    // selector, answer, arguments, built, administrator, secret
    static const std::vector<RequestSpec> table = {
        // Tool and worker commands of the later steps of the daemon.
        {"startScan:", A::serial, 1, true, true},
        {"startShred:", A::serial, 1, true, true},
        {"startShredCleanup:", A::serial, 1, true, true},
        {"startDuplicateDisk:", A::serial, 1, true, true},
        {"startDuplicateVolume:", A::serial, 1, true, true},
        {"startBackupSet:", A::serial, 1, true, true},
        {"startCloneAPFS:", A::serial, 1, true, true},
        {"startFsckCheck:", A::serial, 1, true, true},
        {"startFsckRepair:", A::serial, 1, true, true},
        {"startFsckRebuild:", A::serial, 1, true, true},
        {"startDefragment:", A::serial, 1, true, true},
        {"startBitmapLoad:", A::serial, 1, true, true},
        {"startInitializeDisk:", A::serial, 1, true, true},
        {"startRemoveFiles:", A::serial, 1, true, false},
        {"startTrimUniversalBinaries:", A::serial, 1, true, false},
        {"startBlockMove:", A::serial, 1, true, true},
        {"startRebuildPartitionTable:", A::serial, 1, true, true},
        {"startResizeVolume:", A::serial, 1, true, true},
        {"startStripEmbeddingHFSVol:", A::serial, 1, true, true},
        {"startSpeedTest:", A::serial, 1, true, false},
        {"startSpeedCleanup:", A::serial, 1, true, false},
        {"startRepairPermissions:", A::serial, 1, true, true},
        {"startVerifyPreferenceFiles:", A::serial, 1, true, false},
        {"startFindApplicationsUsingPath:", A::serial, 1, true, false},
        // Requests that are never supported: fixed answers.
        {"startAnalyzeExtents:", A::serial, 1, true, false},
        {"startRepairExtents:", A::serial, 1, true, false},
        {"startRebuildVolBitmap:", A::serial, 1, true, false},
        // Synchronous device requests of the later steps.
        {"getPartitionTable:", A::dictionary, 1, true, true},
        {"partitionCreate:", A::dictionary, 1, true, true},
        {"partitionDelete:", A::dictionary, 1, true, true},
        {"readSector:", A::dictionary, 1, true, true},
        {"writeSector:", A::dictionary, 1, true, true},
        {"getHFSInfo:", A::dictionary, 1, true, true},
        {"getHFSInfoSummary:", A::dictionary, 1, true, true},
        {"initUUID:", A::dictionary, 1, true, true},
        {"resetVolHeader:", A::dictionary, 1, true, true},
        {"volumeInit:", A::dictionary, 1, true, true},
        {"setJournal:", A::dictionary, 1, true, true},
        {"renameVolume:", A::dictionary, 1, true, true},
        {"isProcessRunning:", A::boolean, 1, true, false},
        {"setCustomIconWithICNSResource:", A::boolean, 1, true, false},
        // Disk requests of the application's disk model.
        {"mountDisk:", A::dictionary, 1, true, true},
        {"unmountDisk:", A::dictionary, 1, true, true},
        {"ejectDisk:", A::dictionary, 1, true, true},
        {"renameDisk:", A::dictionary, 1, true, true},
        {"claimDisk:", A::dictionary, 1, true, true},
        {"releaseDiskClaim:", A::dictionary, 1, true, true},
        {"unlockDisk:", A::dictionary, 1, true, true, true},
        {"lockDisk:", A::dictionary, 1, true, true},
        // The restart into an Ignivane drive (boot_commands.cpp).
        {"setNextBoot:", A::dictionary, 1, true, true},
        {"clearNextBoot:", A::dictionary, 1, true, true},
        {"writeRecoveryContext:", A::dictionary, 1, true, true},
        {"takeRecoveryContext:", A::dictionary, 1, true, true},
        // The server's own requests.
        {"openDevice:", A::integer, 1, true, true},
        {"closeDevice:", A::dictionary, 1, true, true},
        {"compareFiles:directory1:directory2:", A::boolean, 3, true, false},
        {"setPreferences:", A::oneway, 1, true, false},
        {"installBackgroundMonitor", A::boolean, 0, true, false},
        {"uninstallBackgroundMonitor", A::oneway, 0, true, false},
        {"setBootVolume:", A::integer, 1, true, false},
        {"resetBootVolume", A::oneway, 0, true, false},
        {"setupMinimalSystemEnvironment", A::boolean, 0, true, false},
        {"teardownMinimalSystemEnvironment", A::oneway, 0, true, false},
        {"setUIProxy:bundlePath:", A::none, 2, true, false},
        {"getPID", A::integer, 0, true, false},
        {"abortAsyncCommand:", A::none, 1, true, false},
        {"respondToPrompt:", A::none, 1, true, false},
        {"logWithLevel:msg:", A::oneway, 2, true, false},
        {"quit", A::oneway, 0, true, false},
    };
    return table;
}

const RequestSpec* findRequest(std::string_view selector)
{
    const auto& table = requestTable();
    auto it = std::find_if(table.begin(), table.end(), [&](const RequestSpec& s) { return selector == s.selector; });
    return it == table.end() ? nullptr : &*it;
}

std::string notBuiltYetText(std::string_view selector)
{
    return "not built yet: " + std::string(selector);
}

std::string notAuthorisedText(std::string_view selector)
{
    return "not authorised: " + std::string(selector) + " needs an administrator";
}

} // namespace vld
