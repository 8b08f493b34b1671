/*
 * Turns protocol messages into property-list dictionaries and back, and holds the fixed table that
 * gives each request's answer kind and polkit action. The encoders build one dictionary per
 * message kind; decodeMessage goes the other way and fills only the Message fields that belong to
 * the kind it found. For authorisation, findRequest looks a selector up, requestAction combines
 * the entry with the request's arguments, and actionID turns the outcome into the action's name.
 * The table is the only shared state; it is built on first use and is constant afterwards.
 */
#include "daemon/protocol/daemon_protocol.h"

#include <algorithm>

namespace vld {

// The sequence number is written for one-way requests too, although no reply refers to it:
// decodeMessage rejects a request without "seq". An empty argument list likewise goes out as an
// empty array, not as a missing key.
ns::Dict encodeRequest(std::string_view selector, const ns::Array& arguments, std::int64_t sequence, bool oneway,
                       bool noInteraction)
{
    ns::Dict request{{"k", kKindRequest}, {"sel", selector}, {"args", arguments}, {"seq", sequence}, {"ow", oneway}};
    // Written only when true; decodeMessage reads a missing "ni" as false.
    if (noInteraction) request.set("ni", true);
    return request;
}

ns::Dict encodeReply(std::int64_t sequence, const ns::Value& result)
{
    ns::Dict reply{{"k", kKindReply}, {"seq", sequence}};
    reply.set("res", result); // a null result leaves the key out
    return reply;
}

ns::Dict encodeErrorReply(std::int64_t sequence, std::string_view error, std::int64_t code)
{
    ns::Dict reply{{"k", kKindReply}, {"seq", sequence}, {"err", error}};
    // A code of 0 and no code at all look the same to the receiver, because decodeMessage fills in
    // 0 for the missing key.
    if (code != 0) reply.set("code", code);
    return reply;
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
    // A missing "k", or one that is not text, ends here. Text that names no known kind passes all
    // four comparisons and reaches the nullopt at the end.
    const auto kind = dict.string("k");
    if (!kind) return std::nullopt;
    Message m;
    if (*kind == kKindRequest) {
        auto selector = dict.string("sel");
        auto arguments = dict.array("args");
        auto sequence = dict.int64("seq");
        // These three are mandatory. Nothing has been stored in m yet, so a caller gets either a
        // complete message or none.
        if (!selector || !arguments || !sequence) return std::nullopt;
        m.kind = MessageKind::request;
        m.selector = *selector;
        m.arguments = *arguments;
        m.sequence = *sequence;
        // The flags are optional: without them the request is two-way and polkit may ask the user.
        m.oneway = dict.boolean("ow").value_or(false);
        m.noInteraction = dict.boolean("ni").value_or(false);
        return m;
    }
    if (*kind == kKindReply) {
        auto sequence = dict.int64("seq");
        if (!sequence) return std::nullopt;
        m.kind = MessageKind::reply;
        m.sequence = *sequence;
        // Without "res" this is a null value, which is what encodeReply sends for a request that
        // answers nothing.
        m.result = dict.get("res");
        // Uses find and not string() to tell two cases apart: no "err" means success, while an
        // "err" that is not text makes the whole message invalid. With string() both would look
        // alike, and a malformed error would pass as a successful reply.
        if (const auto* err = dict.find("err")) {
            if (!err->isString()) return std::nullopt;
            m.error = err->stringValue();
            // Looked at only next to an error; a "code" in a successful reply is ignored.
            m.code = dict.int64("code").value_or(0);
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
        // A refusal decodes even without its text, so the peer still learns that it was turned
        // away.
        m.error = dict.string("err").value_or("refused");
        return m;
    }
    return std::nullopt;
}

// The function-local static is initialised once, also when several threads call at the same time.
// findRequest hands out addresses of its entries, so the vector has to stay unchanged after that.
// A new entry needs a selector of its own, since the lookup stops at the first match, and as many
// arguments as the selector has colons: "compareFiles:directory1:directory2:" has 3, "getPID" has
// 0. The last field may be left off and is then false.
const std::vector<RequestSpec>& requestTable()
{
    using A = Answer;
    using A0 = Action;
    // selector, answer, arguments, built, administrator, secret
    static const std::vector<RequestSpec> table = {
        // Tool and worker commands of the later steps of the daemon.
        {"startScan:", A::serial, 1, true, A0::inspect},
        {"startShred:", A::serial, 1, true, A0::disk},
        {"startShredCleanup:", A::serial, 1, true, A0::disk},
        {"startDuplicateDisk:", A::serial, 1, true, A0::disk},
        {"startDuplicateVolume:", A::serial, 1, true, A0::disk},
        {"startBackupSet:", A::serial, 1, true, A0::disk},
        {"startCloneAPFS:", A::serial, 1, true, A0::disk},
        {"startFsckCheck:", A::serial, 1, true, A0::inspect},
        {"startFsckRepair:", A::serial, 1, true, A0::disk},
        {"startFsckRebuild:", A::serial, 1, true, A0::disk},
        {"startDefragment:", A::serial, 1, true, A0::disk},
        {"startBitmapLoad:", A::serial, 1, true, A0::inspect},
        {"startInitializeDisk:", A::serial, 1, true, A0::disk},
        {"startRemoveFiles:", A::serial, 1, true, A0::none},
        {"startTrimUniversalBinaries:", A::serial, 1, true, A0::none},
        {"startBlockMove:", A::serial, 1, true, A0::disk},
        {"startRebuildPartitionTable:", A::serial, 1, true, A0::disk},
        {"startResizeVolume:", A::serial, 1, true, A0::disk},
        {"startStripEmbeddingHFSVol:", A::serial, 1, true, A0::disk},
        {"startSpeedTest:", A::serial, 1, true, A0::none},
        {"startSpeedCleanup:", A::serial, 1, true, A0::none},
        {"startRepairPermissions:", A::serial, 1, true, A0::disk},
        {"startVerifyPreferenceFiles:", A::serial, 1, true, A0::none},
        {"startFindApplicationsUsingPath:", A::serial, 1, true, A0::none},
        // Requests that are never supported: fixed answers.
        {"startAnalyzeExtents:", A::serial, 1, true, A0::none},
        {"startRepairExtents:", A::serial, 1, true, A0::none},
        {"startRebuildVolBitmap:", A::serial, 1, true, A0::none},
        // Synchronous device requests of the later steps.
        {"getPartitionTable:", A::dictionary, 1, true, A0::inspect},
        {"partitionCreate:", A::dictionary, 1, true, A0::disk},
        {"partitionDelete:", A::dictionary, 1, true, A0::disk},
        {"partitionChange:", A::dictionary, 1, true, A0::disk},
        // Raw bytes of any disk (other users' files among them): the
        // administrator's action, never the session's read-only one.
        {"readSector:", A::dictionary, 1, true, A0::disk},
        {"keepDiskAwake:", A::boolean, 1, true, A0::inspect},
        {"writeSector:", A::dictionary, 1, true, A0::disk},
        {"getHFSInfo:", A::dictionary, 1, true, A0::inspect},
        {"getHFSInfoSummary:", A::dictionary, 1, true, A0::inspect},
        {"initUUID:", A::dictionary, 1, true, A0::disk},
        {"resetVolHeader:", A::dictionary, 1, true, A0::disk},
        {"volumeInit:", A::dictionary, 1, true, A0::disk},
        {"setJournal:", A::dictionary, 1, true, A0::disk},
        {"renameVolume:", A::dictionary, 1, true, A0::disk},
        {"isProcessRunning:", A::boolean, 1, true, A0::none},
        {"setCustomIconWithICNSResource:", A::boolean, 1, true, A0::none},
        // Disk requests of the application's disk model.
        {"mountDisk:", A::dictionary, 1, true, A0::disk},
        {"unmountDisk:", A::dictionary, 1, true, A0::disk},
        {"ejectDisk:", A::dictionary, 1, true, A0::disk},
        {"renameDisk:", A::dictionary, 1, true, A0::disk},
        {"claimDisk:", A::dictionary, 1, true, A0::disk},
        {"releaseDiskClaim:", A::dictionary, 1, true, A0::disk},
        {"unlockDisk:", A::dictionary, 1, true, A0::disk, true},
        {"lockDisk:", A::dictionary, 1, true, A0::disk},
        // The restart into an Ignivane drive (boot_commands.cpp).
        {"setNextBoot:", A::dictionary, 1, true, A0::disk},
        {"clearNextBoot:", A::dictionary, 1, true, A0::disk},
        {"writeRecoveryContext:", A::dictionary, 1, true, A0::disk},
        {"takeRecoveryContext:", A::dictionary, 1, true, A0::disk},
        // The server's own requests.
        {"openDevice:", A::integer, 1, true, A0::disk},
        {"closeDevice:", A::dictionary, 1, true, A0::none},
        {"compareFiles:directory1:directory2:", A::boolean, 3, true, A0::none},
        {"setPreferences:", A::oneway, 1, true, A0::none},
        {"installBackgroundMonitor", A::boolean, 0, true, A0::none},
        {"uninstallBackgroundMonitor", A::oneway, 0, true, A0::none},
        {"setBootVolume:", A::integer, 1, true, A0::none},
        {"resetBootVolume", A::oneway, 0, true, A0::none},
        {"setupMinimalSystemEnvironment", A::boolean, 0, true, A0::none},
        {"teardownMinimalSystemEnvironment", A::oneway, 0, true, A0::none},
        {"setUIProxy:bundlePath:", A::none, 2, true, A0::none},
        {"getPID", A::integer, 0, true, A0::none},
        {"abortAsyncCommand:", A::none, 1, true, A0::none},
        {"respondToPrompt:", A::none, 1, true, A0::none},
        {"logWithLevel:msg:", A::oneway, 2, true, A0::none},
        {"quit", A::oneway, 0, true, A0::none},
        // Only the authorisation: the application asks it once at launch.
        {kAuthorizeRequest, A::none, 0, true, A0::disk},
    };
    return table;
}

// Searches linearly for the exact text, colons included: "startScan:" is found, "startScan" gives
// null.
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

// For "startShred:" this reads "not authorised: startShred: needs an administrator".
std::string notAuthorisedText(std::string_view selector)
{
    return "not authorised: " + std::string(selector) + " needs an administrator";
}

std::string authorizationCanceledText(std::string_view selector)
{
    return "authentication cancelled: " + std::string(selector);
}

const char* actionID(Action action)
{
    // The switch has no default, which lets a compiler warn when a new Action is not handled here.
    // Action::none leaves the switch and gets the empty name.
    switch (action) {
    case Action::inspect: return kInspectActionID;
    case Action::disk: return kDiskActionID;
    case Action::none: break;
    }
    return "";
}

Action requestAction(const RequestSpec& spec, const ns::Array& arguments)
{
    const std::string_view selector = spec.selector;
    // Null when there are no arguments or the first is not a dictionary; both special cases below
    // are then skipped and the table's action stands.
    const ns::Dict* request = arguments.empty() ? nullptr : arguments[0].dictPtr();
    // Raises the scan from inspect to disk. A missing "spareBlks" counts as false.
    if (selector == "startScan:" && request && request->get("spareBlks").boolValue(false)) return Action::disk;
    // Only the presence of the keys counts, and "mountpath" wins: {"dev"} alone needs inspect,
    // {"mountpath", "dev"} stays at the table's none.
    if (selector == "startSpeedTest:" && request && !request->contains("mountpath") && request->contains("dev"))
        return Action::inspect;
    return spec.action;
}

} // namespace vld
