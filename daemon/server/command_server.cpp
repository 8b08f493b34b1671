/*
 * Accepts client connections on an IPC listener, decides what a peer may do and runs its requests.
 * A peer is judged off the main loop and its grant waits in a map until accept() joins it to the
 * channel and builds a connection with an inbox, a send queue and a Controller. Decoded frames
 * reach handleFrame(), which checks argument count and authorisation before a handler runs, and
 * holds later frames while polkit is asked. The connection table and the commands belong to the
 * main loop, so other threads come back through postMain(). When the last client leaves, a timer
 * leads to quit().
 */
#include "daemon/server/command_server.h"

#include <sys/fsuid.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/string_extensions.h"
#include "base/utilities.h"
#include "daemon/app/daemon_trace_log.h"
#include "daemon/app/helper_app.h"
#include "daemon/devices/device_slots.h"
#include "daemon/server/client_log_gate.h"
#include "daemon/server/request_intake.h"
#include "daemon/server/send_queue.h"
#include "appframework/peer_policy.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/ipc/channel.h"
#include "platform/ipc/frame.h"
#include "platform/ipc/listener.h"
#include "platform/security/authorization.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

// Writes to the process-wide trace log if there is one. Exceptions derived from std::exception end
// here, because tracing is also called from a destructor and from detached threads, where an
// escaping one would end the process.
template <class... Args>
void server_trace(std::uint16_t subsystem, std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(subsystem, 0, level, format, args...);
        } catch (const std::exception&) {
        }
    }
}

constexpr std::uint16_t kCmd = VL::trace_subsystems::cmd;

// Queues a block on the main run loop. The listener, the channels' closed handlers and the abort
// and polkit threads hand work back this way, because connections_ has no lock of its own and
// commands belong to the main thread.
void postMain(std::function<void()> block)
{
    ns::RunLoop::main()->post(std::move(block));
}

// Wipes the bytes of every data value in a value, at any depth, where they
// lie (so in every copy that shares them).
void wipeDataValues(const ns::Value& value)
{
    // The local copy is another handle on the same bytes, so wiping it wipes the value passed in.
    // Strings and numbers are left as they are: a secret is covered only if it travels as data.
    if (const ns::Data* data = value.dataPtr()) {
        ns::Data shared = *data;
        shared.wipe();
    } else if (const ns::Array* array = value.arrayPtr()) {
        for (const auto& v : *array) wipeDataValues(v);
    } else if (const ns::Dict* dict = value.dictPtr()) {
        for (const auto& [key, v] : dict->entries()) wipeDataValues(v);
    }
}

// Grants of peers whose decision was made but whose channel has not reached
// the accept callback yet, by process (pid and start time). One process may
// open several connections at once: one grant for each.
std::mutex g_grants_mutex;
// Filled on the thread that decides about a peer and emptied by accept() on the main loop, hence
// the mutex. A process that opens three connections before the main loop gets to them has three
// entries under one key, and each accept takes one away. The start time keeps a later process with
// a reused pid from matching.
std::multimap<std::pair<pid_t, std::uint64_t>, VLPeerGrant> g_pending_grants;

} // namespace

// Works out how many clients may be connected at once. An explicit connectionLimit in the options
// wins; zero means the number is derived from the process's descriptor limit.
ipc::ConnectionLimits VLClientConnectionLimits(const VLCommandServer::Options& options)
{
    // Each connection costs a descriptor, a writer thread and an inbox.
    // Half the descriptors go to clients, an eighth more is kept for root
    // and administrators, and the rest is the daemon's own (logs, tools'
    // pipes, devices, other services).
    std::size_t descriptors = 1024;
    struct rlimit limit {};
    // An unlimited or unreadable limit keeps the 1024 assumed above, since half of RLIM_INFINITY
    // would bound nothing.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        descriptors = static_cast<std::size_t>(limit.rlim_cur);
    ipc::ConnectionLimits limits;
    // With 1024 descriptors and no explicit limit, total is 512 and reserve 128. The lower bounds
    // matter for tiny limits: 8 descriptors would give 4 and 1, but the result is 8 and 4. One
    // user's share is cut to the total, so it cannot exceed what exists.
    limits.total = options.connectionLimit ? options.connectionLimit : std::max<std::size_t>(descriptors / 2, 8);
    limits.reserve = std::max<std::size_t>(limits.total / 4, 4);
    limits.perUser = std::min(options.connectionsPerUser, limits.total);
    limits.privileged = [](const ipc::PeerCredentials& peer) { return security::isRootOrInAdministratorGroup(peer.uid); };
    if (auto payload = ipc::encodePayload(vld::encodeRefusal("refused: too many connections")))
        limits.refusalFrame = std::string(payload->view());
    return limits;
}

// Turns the peer rules and the kernel's credentials into a grant. It touches no server state,
// because start() has it called away from the main loop. Being accepted and being an administrator
// are separate results: a peer can be served without being an administrator.
VLPeerGrant VLDecidePeer(const VLPeerRules& rules, const std::optional<ipc::PeerCredentials>& peer)
{
    VLPeerGrant grant;
    if (peer) grant.peer = *peer;
    KTHelperPeerPolicy policy;
    policy.allowedExecutables = rules.allowedExecutables;
    // polkit is asked later, per action, for a request that needs one: never
    // at accept, where it would prompt before the client asked for anything.
    grant.decidedAtAccept = static_cast<bool>(rules.isAdministrator);
    // Without a rule of its own the daemon counts just uid 0 as administrator here; other accepted
    // peers can be put to polkit later. With a rule, its answer is final for the connection,
    // because decidedAtAccept makes mayAsk() return false.
    policy.isAdministrator = rules.isAdministrator ? rules.isAdministrator
                                                   : [](const ipc::PeerCredentials& p) { return p.uid == 0; };
    const KTPeerDecision decision = KTCheckPeer(policy, peer);
    switch (decision) {
    case KTPeerDecision::allowed:
        grant.accepted = true;
        grant.administrator = true;
        break;
    case KTPeerDecision::notAdministrator:
        grant.accepted = true; // served; administrators' requests are authorised one by one
        break;
    default:
        // Other outcomes leave accepted at its default of false. The text set here goes into the
        // trace and into the refusal frame built in start().
        grant.reason = KTPeerDecisionText(decision);
        break;
    }
    return grant;
}

// Puts one action to polkit over D-Bus for one process. It can block while a person answers a
// dialogue, so beginAuthorization() calls it on a thread of its own. The pid goes together with
// its start time, so that the process and not merely its number is identified.
security::AuthorizationDecision VLAuthorizePeer(const ipc::PeerCredentials& peer, vld::Action action,
                                                bool allowUserInteraction)
{
    security::Authorization::Options options;
    options.actionID = vld::actionID(action);
    options.allowUserInteraction = allowUserInteraction;
    options.polkit = security::polkitOverDBus();
    return security::Authorization(options).check(
        security::PeerIdentity{peer.pid, peer.startTime, peer.uid, peer.gid});
}

// --- Controller ------------------------------------------------------------

Controller::Controller(std::weak_ptr<VLCommandServer> server, std::uint32_t cid, VLPeerGrant grant)
    : server_(std::move(server)), cid_(cid), grant_(std::move(grant))
{
}

Controller::~Controller()
{
    server_trace(0, 7, "connection %u died", cid_);
}

// Reads the kept answers and asks nobody. An administrator, or a request that needs no action, is
// granted at once. For example, after disk was granted, inspect counts as granted even if inspect_
// says refused; if disk was refused, inspect still goes by its own answer.
Controller::Authorization Controller::authorizationFor(vld::Action action) const
{
    if (action == vld::Action::none || grant_.administrator) return Authorization::granted;
    if (action == vld::Action::disk) return disk_;
    // The disk action covers what only reads.
    return disk_ == Authorization::granted ? Authorization::granted : inspect_;
}

// Unknown counts as no here. handleFrame() therefore has to look at mayAsk() before it turns a
// request down.
bool Controller::mayRun(vld::Action action) const
{
    return authorizationFor(action) == Authorization::granted;
}

// True while polkit could still change the outcome: nothing was settled at accept and no answer is
// kept for the action. Once an answer is recorded this turns false, which is what keeps a client
// from being prompted again for the same action.
bool Controller::mayAsk(vld::Action action) const
{
    return !grant_.decidedAtAccept && authorizationFor(action) == Authorization::unknown;
}

// Keeps an answer for the rest of the connection. Disk and inspect are stored apart; another
// action value changes nothing.
void Controller::recordAuthorization(vld::Action action, bool granted)
{
    const Authorization value = granted ? Authorization::granted : Authorization::refused;
    if (action == vld::Action::disk) {
        disk_ = value;
        diskGranted_ = granted;
    } else if (action == vld::Action::inspect) {
        inspect_ = value;
    }
}

namespace {

// Gives null both for a missing argument and for one that is not a dictionary, so callers need a
// single test for a bad request.
const ns::Dict* dictArgument(const ns::Array& args, std::size_t i)
{
    return i < args.size() ? args[i].dictPtr() : nullptr;
}

} // namespace

// Picks the handler for a selector and wraps its result. handleFrame() has checked the argument
// count and the authorisation by now, but not the types, so each branch checks the types it reads.
// Filling *error makes handleFrame() send an error reply in place of the returned value; an empty
// value with no error is a plain success.
ns::Value Controller::handleRequest(const vld::RequestSpec& spec, const ns::Array& args, std::string* error)
{
    // Lives until this method returns, so it covers the handlers called below. Work that goes on
    // after that is outside it, which is why sendReport() looks up the client's texts again.
    const VLClientStringsScope strings(clientBundle_);
    const std::string selector = spec.selector;
    auto bad = [&]() {
        *error = "bad arguments: " + selector;
        return ns::Value();
    };
    if (selector == "startAnalyzeExtents:" || selector == "startRepairExtents:" ||
        selector == "startRebuildVolBitmap:")
        return ns::Value(-1); // never supported; the parameters are not read
    if (selector == "setBootVolume:") return ns::Value(45);
    if (selector == "resetBootVolume" || selector == "teardownMinimalSystemEnvironment") return {};
    if (selector == "setupMinimalSystemEnvironment") return ns::Value(false);
    if (selector == "getPID") return ns::Value(static_cast<std::int64_t>(::getpid()));
    if (selector == vld::kAuthorizeRequest) return {}; // its check ran before it reached here
    if (selector == "quit") {
        // An administrator's client may end the daemon, but not another
        // client's running commands or disk claims with it; anyone else's
        // quit ends only its own connection.
        if (auto server = server_.lock()) {
            if (!administrator()) {
                server_trace(0, 5, "quit from connection %u (uid %u): its connection ends", cid_,
                             static_cast<std::uint64_t>(grant_.peer.uid));
                // The channel's closed handler only posts to the main loop, so this controller is
                // not torn down underneath the running method.
                server->closeConnection(*this);
            } else if (server->otherClientsHaveCommands(*this)) {
                server_trace(0, 2, "quit from connection %u ignored: other clients' commands or claims hold", cid_);
            } else {
                server->quit();
            }
        }
        return {};
    }
    if (selector == "setUIProxy:bundlePath:") {
        if (args.size() != 2 || !args[1].isString()) return bad();
        setUIProxy(args[0].boolValue(false), args[1].stringValue());
        return {};
    }
    if (selector == "abortAsyncCommand:" || selector == "respondToPrompt:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        if (selector == "abortAsyncCommand:")
            abortAsyncCommand(*request);
        else
            respondToPrompt(*request);
        return {};
    }
    if (selector == "logWithLevel:msg:") {
        // A level that is not an integer is refused here, so logWithLevel() can dereference it
        // without a further test.
        if (args.size() != 2 || !args[0].int64() || !args[1].isString()) return bad();
        logWithLevel(*args[0].int64(), args[1].stringValue());
        return {};
    }
    if (selector == "openDevice:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        return ns::Value(openDevice(*request));
    }
    if (selector == "closeDevice:") {
        if (args.size() != 1 || !args[0].int64()) return bad();
        return ns::Value(closeDevice(*args[0].int64()));
    }
    if (selector == "compareFiles:directory1:directory2:") {
        if (args.size() != 3 || !args[0].arrayPtr() || !args[1].isString() || !args[2].isString()) return bad();
        compareFiles(*args[0].arrayPtr(), args[1].stringValue(), args[2].stringValue());
        return {};
    }
    if (selector == "setPreferences:") {
        const ns::Dict* prefs = dictArgument(args, 0);
        if (!prefs) return bad();
        setPreferences(*prefs);
        return {};
    }
    if (selector == "startScan:" || selector == "startShred:" || selector == "startShredCleanup:" ||
        selector == "startDuplicateDisk:" || selector == "startDuplicateVolume:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        if (selector == "startScan:") return ns::Value(startScan(*request));
        if (selector == "startShred:") return ns::Value(startShred(*request));
        if (selector == "startShredCleanup:") return ns::Value(startShredCleanup(*request));
        return ns::Value(startDuplicateDisk(*request)); // a volume's copy is the same request
    }
    if (selector == "startFsckCheck:" || selector == "startFsckRepair:" || selector == "startFsckRebuild:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        // One starter serves the three requests and tells them apart by number: a check passes 0,
        // a repair 1 and a rebuild 2.
        return ns::Value(startFsck(*request, selector == "startFsckCheck:"    ? 0
                                             : selector == "startFsckRepair:" ? 1
                                                                              : 2));
    }
    if (selector == "volumeInit:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        return ns::Value(volumeInit(*request));
    }
    if (selector == "installBackgroundMonitor") return ns::Value(installBackgroundMonitor());
    if (selector == "uninstallBackgroundMonitor") {
        uninstallBackgroundMonitor();
        return {};
    }
    if (selector == "getHFSInfo:" || selector == "getHFSInfoSummary:" || selector == "initUUID:" ||
        selector == "resetVolHeader:" || selector == "setJournal:" || selector == "renameVolume:") {
        // Answered before the argument is looked at, and as an ordinary result that contains an
        // error text. The client therefore sees a normal reply, not an error reply.
        if (selector == "resetVolHeader:") return ns::Value(ns::Dict{{"error", "not supported"}});
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        if (selector == "getHFSInfo:") return ns::Value(getHFSInfo(*request));
        if (selector == "getHFSInfoSummary:") return ns::Value(getHFSInfoSummary(*request));
        if (selector == "initUUID:") return ns::Value(initUUID(*request));
        if (selector == "setJournal:") return ns::Value(setJournal(*request));
        return ns::Value(renameVolume(*request));
    }
    if (selector == "startResizeVolume:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        return ns::Value(startResizeVolume(*request));
    }
    if (selector == "getPartitionTable:" || selector == "partitionCreate:" || selector == "partitionDelete:" ||
        selector == "partitionChange:" || selector == "readSector:" || selector == "writeSector:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        if (selector == "getPartitionTable:") return ns::Value(getPartitionTable(*request));
        if (selector == "partitionCreate:") return ns::Value(partitionCreate(*request));
        if (selector == "partitionDelete:") return ns::Value(partitionDelete(*request));
        if (selector == "partitionChange:") return ns::Value(partitionChange(*request));
        if (selector == "readSector:") return ns::Value(readSector(*request));
        writeSector(*request);
    }
    if (selector == "startSpeedTest:" || selector == "startSpeedCleanup:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        return ns::Value(selector == "startSpeedTest:" ? startSpeedTest(*request) : startSpeedCleanup(*request));
    }
    if (selector == "startRebuildPartitionTable:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        return ns::Value(startRebuildPartitionTable(*request));
    }
    if (selector == "startBlockMove:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        return ns::Value(startBlockMove(*request));
    }
    if (selector == "startRemoveFiles:" || selector == "startTrimUniversalBinaries:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        return ns::Value(selector == "startRemoveFiles:" ? startRemoveFiles(*request)
                                                        : startTrimUniversalBinaries(*request));
    }
    if (selector == "startInitializeDisk:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        // This starter reports a refusal through *error, which handleFrame() passes in empty. The
        // serial is returned only if it is still empty afterwards.
        const std::int32_t serial = startInitializeDisk(*request, error);
        return error->empty() ? ns::Value(serial) : ns::Value();
    }
    if (selector == "startBackupSet:" || selector == "startCloneAPFS:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        return ns::Value(selector == "startBackupSet:" ? startBackupSet(*request) : startCloneAPFS(*request));
    }
    if (selector == "keepDiskAwake:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        return ns::Value(keepDiskAwake(*request));
    }
    if (selector == "isProcessRunning:") {
        if (args.size() != 1) return bad();
        return ns::Value(isProcessRunning(args[0]));
    }
    if (selector == "setCustomIconWithICNSResource:" || selector == "startRepairPermissions:" ||
        selector == "startVerifyPreferenceFiles:" || selector == "startFindApplicationsUsingPath:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        if (selector == "setCustomIconWithICNSResource:") return ns::Value(setCustomIconWithICNSResource(*request));
        if (selector == "startRepairPermissions:") return ns::Value(startRepairPermissions(*request));
        if (selector == "startVerifyPreferenceFiles:") return ns::Value(startVerifyPreferenceFiles(*request));
        return ns::Value(startFindApplicationsUsingPath(*request));
    }
    if (selector == "startStripEmbeddingHFSVol:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        return ns::Value(startStripEmbeddingHFSVol(*request));
    }
    if (selector == "startDefragment:" || selector == "startBitmapLoad:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        // Both requests open the same kind of session; the flag is true for startBitmapLoad: and
        // false for startDefragment:.
        return ns::Value(startDefragSession(*request, selector == "startBitmapLoad:"));
    }
    if (selector == "mountDisk:" || selector == "unmountDisk:" || selector == "ejectDisk:" ||
        selector == "renameDisk:" || selector == "claimDisk:" || selector == "releaseDiskClaim:" ||
        selector == "unlockDisk:" || selector == "lockDisk:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        // The selector is passed along because one method serves all the disk requests listed
        // above. A new one has to be added to that list and handled in diskRequest() as well.
        // bootRequest() below works the same way.
        return ns::Value(diskRequest(selector, *request));
    }
    if (selector == "setNextBoot:" || selector == "clearNextBoot:" || selector == "writeRecoveryContext:" ||
        selector == "takeRecoveryContext:") {
        const ns::Dict* request = dictArgument(args, 0);
        if (!request) return bad();
        return ns::Value(bootRequest(selector, *request));
    }
    *error = vld::notBuiltYetText(selector);
    return {};
}

// Notes whether the client takes reports for its user interface, which sendReport() falls back on
// when a command has no delegate. An empty path returns early and keeps the bundle set before. A
// path that is given replaces it, with null if no bundle could be read there.
void Controller::setUIProxy(bool present, const std::string& bundlePath)
{
    hasUIProxy_ = present;
    server_trace(0, 7, "UI proxy registered on connection %u", cid_);
    if (bundlePath.empty()) return;
    // The bundle supplies the tools' bundle path and localized texts; it is
    // read with the client's own file-system credentials (setfsuid applies to
    // this thread only), so the daemon reads through it nothing the client
    // could not read itself. Its strings are read here too: a lookup made
    // later would run as root, through whatever the client put in the
    // bundle's place by then.
    std::shared_ptr<ns::Bundle> bundle;
    VLWithFileCredentials(grant_.peer.uid, grant_.peer.gid, [&] {
        struct stat st {};
        // A relative path would be resolved against the daemon's own working directory, so it is
        // not tried. Because lstat() does not follow a final symbolic link, such a link fails the
        // directory test.
        if (bundlePath.front() == '/' && ::lstat(bundlePath.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            bundle = ns::Bundle::bundleWithPath(bundlePath);
        if (bundle) bundle->loadStringsTable();
    });
    // The bundle and its texts are this connection's: the daemon-wide texts
    // stay the installed bundle's.
    clientBundle_ = bundle;
    if (auto server = server_.lock()) server->recordFolderTimeOnce();
}

// Called by a handler whose work goes on after it returns. It tells handleFrame() not to reply and
// gives the caller the sequence number to pass to sendDeferredReply() later. The number has to be
// taken during the request, since the next one brings its own.
std::optional<std::int64_t> Controller::deferReply()
{
    replyDeferred_ = true;
    return requestSequence_;
}

// Has to run on the main loop, because send() looks the connection up in a table without a lock.
// If the server or the client is gone by then, the reply is dropped silently.
void Controller::sendDeferredReply(std::int64_t sequence, const ns::Value& result)
{
    if (auto server = server_.lock()) server->send(*this, vld::encodeReply(sequence, result));
}

// Finds the command a request names by its "cmdserial", and only if this connection is its
// delegate. Serials are looked up across the whole daemon, so without that test one client could
// abort another's command or answer its prompt. An unknown serial and a foreign one both give
// null; the second parameter merely decides whether that is traced.
CommandRef Controller::ownCommand(const ns::Dict& request, const char* what)
{
    const auto serial = request.int64("cmdserial");
    CommandRef command = serial ? Command::commandWithSerial(static_cast<std::int32_t>(*serial)) : nullptr;
    if (command && command->delegate().get() != this) command = nullptr; // another connection's
    if (!command && std::string_view(what) == "abort")
        server_trace(kCmd, 2, "Abort requested for dead command: %s.",
                     request.get("cmdserial").description());
    return command;
}

// Ends a command in one of two ways. Without "dieNow" it raises a flag and lets the command stop
// at its next progress call; with it, the command is told to terminate now and is killed if it
// lingers. connectionDied() uses the second form for whatever a departed client left running.
void Controller::abortAsyncCommand(const ns::Dict& request)
{
    CommandRef command = ownCommand(request, "abort");
    if (!command) return;
    const bool dieNow = request.get("dieNow").boolValue(false);
    // Nothing is left to stop, but "dieNow" still takes the delegate flag away, so a later report
    // no longer goes to the client's delegate.
    if (command->terminated()) {
        server_trace(kCmd, 7, "Abort requested for already aborted command %s", command->shortName());
        if (dieNow) {
            ns::Dict params = command->params();
            params.remove("delegate");
            command->setParams(params);
        }
        return;
    }
    command->wasAborted = true;
    if (dieNow) {
        // This removes the flag in the parameters, not the command's link to its controller.
        // sendReport() then addresses the client's user interface, or nobody if none is
        // registered.
        ns::Dict params = command->params();
        params.remove("delegate");
        command->setParams(params);
        command->terminate();
        server_trace(kCmd, 5, "Aborted %s", command->shortName());
        // Waiting happens on a thread of its own so that the main loop goes on serving others. It
        // looks every 200 ms for up to 2 seconds, about ten times, and then calls kill(). The
        // captured reference keeps the command alive even if the connection has gone meanwhile.
        std::thread([command]() mutable {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!command->terminated() && std::chrono::steady_clock::now() < deadline) {
                server_trace(kCmd, 7, "Waiting for %s to exit.", command->shortName());
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            if (!command->terminated()) {
                server_trace(kCmd, 5, "%s failed to exit within the timeout period", command->shortName());
                command->kill();
            }
            // Commands belong to the main thread: the last reference goes there.
            postMain([last = std::move(command)] {});
        }).detach();
        return;
    }
    // handleCommandProgress() reads this flag the next time the command reports and terminates it
    // there. Until that call the command goes on running.
    command->do_abort = true;
    server_trace(kCmd, 5, "Aborting %s", command->shortName());
}

// Stores the client's answer under "prompt_answer" and then wakes the command's interactive
// handler. The serial is taken out first, as it only served to find the command. A command that
// has ended, or one that has no handler, gets nothing.
void Controller::respondToPrompt(const ns::Dict& request)
{
    CommandRef command = ownCommand(request, "prompt");
    if (!command || command->terminated() || !command->interactiveHandler()) return;
    ns::Dict answer = request;
    answer.remove("cmdserial");
    command->setValue(ns::Value(answer), "prompt_answer");
    // After this request has been answered.
    postMain([command] {
        // Tested again because this block runs later, and the handler may have been removed since
        // the check above.
        if (command->interactiveHandler()) command->interactiveHandler()(command);
    });
}

// Writes a client's line into the daemon's log. A negative level is no line at all but a request
// to flush the log, and its text is ignored.
void Controller::logWithLevel(std::int64_t level, const std::string& text)
{
    if (level < 0) {
        KT::trace::flush_global_logger(1);
        return;
    }
    // A client writes into root's log: at a bounded rate, each line one
    // record of bounded length, with the uid the kernel gave for it.
    std::uint64_t dropped = 0;
    if (!logGate_.admit(&dropped)) return;
    const auto uid = static_cast<std::uint32_t>(grant_.peer.uid);
    // The count of suppressed lines goes out ahead of the line that got through, so that the gap
    // shows in the log where it happened.
    if (dropped > 0)
        server_trace(0, 2, "client uid %u: %u log lines dropped (too many)", uid, static_cast<std::uint32_t>(dropped));
    server_trace(0, static_cast<std::uint8_t>(vl_app_trace_level(static_cast<int>(level))), "client uid %u: %s", uid,
                 VLClientLogText(text));
}

// Opens a block device by its kernel name, such as "sda", and returns the slot's reference, or -1
// on failure. "." and ".." need their own test because they exist in any directory and would pass
// the lstat() below. An embedded zero byte is refused because c_str() would end there: lstat()
// would check a shorter name than the one in the string.
std::int32_t Controller::openDevice(const ns::Dict& request)
{
    const std::string dev = request.get("dev").stringValue();
    // Only names the kernel's disk table knows; never a path.
    if (dev.empty() || dev == "." || dev == ".." || dev.find('/') != std::string::npos ||
        dev.find('\0') != std::string::npos)
        return -1;
    struct stat st {};
    if (::lstat(("/sys/class/block/" + dev).c_str(), &st) != 0) return -1;
    VLDeviceSlot* slot = VLOpenDeviceSlot("/dev/" + dev);
    if (!slot) return -1;
    // Remembered per connection, so that closeDevice() accepts just the references opened here and
    // connectionDied() can close what is left.
    deviceSlots_.insert(slot->reference);
    return slot->reference;
}

// Closes a slot this connection opened; an empty "error" means success. The range is tested on the
// 64-bit number, not on the narrowed one: 4294967297 becomes 1 as a 32-bit integer and would
// otherwise name slot 1.
ns::Dict Controller::closeDevice(std::int64_t reference)
{
    const auto ref = static_cast<std::int32_t>(reference);
    if (reference >= 1 && reference <= 8 && deviceSlots_.count(ref) && VLCloseDeviceSlot(ref)) {
        deviceSlots_.erase(ref);
        return ns::Dict{{"error", ""}};
    }
    server_trace(0, 1, "Bad ref to closeDevice: %d", static_cast<std::int64_t>(reference));
    return ns::Dict{{"error", "failed"}};
}

std::vector<CommandRef> Controller::ownCommands() const
{
    return Command::commandsWithDelegate(this);
}

// Clears up after a client that has left: its commands are aborted, its device slots closed and
// its disk claims released. Nothing here can reach the client, because the server marks the
// connection dead before calling this.
void Controller::connectionDied()
{
    for (const auto& command : ownCommands()) {
        // Caught per command, so that one failing abort keeps neither the remaining commands
        // running nor the device slots open.
        try {
            abortAsyncCommand(ns::Dict{{"cmdserial", command->serial()}, {"dieNow", true}});
        } catch (const std::exception& e) {
            KTLogError("Exception @ %u: %s Backtrace: %s", 1u, e.what(), "");
        }
    }
    // Exclusive opens of a client that is gone would hold its disks for good.
    for (std::int32_t ref : deviceSlots_) VLCloseDeviceSlot(ref);
    deviceSlots_.clear();
    releaseDiskClaims();
}

// Ties a new command to this connection. The delegate set here is what ownCommand() and
// ownCommands() go by, and the exit handler is what brings the final result to handleCommandEnd().
// A starter that skipped this would leave its command out of reach of aborts and of the clean-up
// in connectionDied().
void Controller::adoptCommand(const CommandRef& command, const ns::Dict& request)
{
    ns::Dict params = request;
    // The client's own delegate is its side of this connection: kept as a
    // flag that says where on the client the reports go.
    if (params.contains("delegate")) params.set("delegate", ns::Value(params.get("delegate").boolValue(true)));
    command->setDelegate(shared_from_this());
    command->setParams(params);
    // The handler holds the controller weakly, so it does not keep the controller of a closed
    // connection alive. A command that ends after its controller is gone reports to nobody.
    std::weak_ptr<Controller> weak = weak_from_this();
    command->setExitHandler([weak](const CommandRef& c) {
        if (auto self = weak.lock()) self->handleCommandEnd(c);
    });
}

// Sends a report about a command to the client's delegate if the request asked for that, otherwise
// to its registered user interface. With neither, it returns true, because having nobody to tell
// is not a failure. False means that the server or the connection is gone, or that the send queue
// refused the message.
bool Controller::sendReport(const char* selector, const ns::Dict& argument, const CommandRef& command)
{
    const char* to = command->params().get("delegate").boolValue(false) ? vld::kReportToDelegate
                     : hasUIProxy_                                       ? vld::kReportToUI
                                                                         : nullptr;
    if (!to) return true; // nobody to tell
    auto server = server_.lock();
    // A text of the daemon's that work off the main loop looked up in the
    // daemon-wide strings goes out in this client's own, when its bundle
    // has it.
    if (clientBundle_)
        if (const auto info = argument.string("info")) {
            // The text doubles as lookup key and as fallback, so getting it back unchanged means
            // the bundle has no translation. In that case the original dictionary goes out without
            // being copied.
            const std::string text = clientBundle_->localizedString(*info, *info);
            if (!text.empty() && text != *info) {
                ns::Dict localized = argument;
                localized.set("info", ns::Value(text));
                return server && server->send(*this, vld::encodeReport(selector, to, localized));
            }
        }
    return server && server->send(*this, vld::encodeReport(selector, to, argument));
}

void Controller::reportProgress(const ns::Dict& progress, const CommandRef& command)
{
    if (!sendReport(vld::kProgressReport, command->proxyArgs(progress), command))
        server_trace(kCmd, 1, "(%d) %s: send to proxy failed with %s", command->serial(),
                     "-[Controller reportProgress:usingCommand:]", "a closed connection");
}

// Takes a command's progress and decides whether it goes on. It returns true when the command is
// terminating or has just been told to, and false otherwise. A null progress marks the end of the
// work and finishes the command.
bool Controller::handleCommandProgress(const CommandRef& command, const ns::Dict* progress)
{
    if (!progress) {
        command->endVLCommand();
        return false;
    }
    // Tested before the abort flag, so that a command already on its way out is not terminated a
    // second time for each late progress call.
    if (command->terminating()) return true;
    if (command->do_abort.load()) {
        command->terminate();
        return true;
    }
    if (progress->contains("error")) {
        // The error is kept in the results rather than sent as progress. The client gets it with
        // the final report, when the exit handler calls handleCommandEnd().
        command->results().merge(*progress);
        command->do_abort = true;
        command->terminate();
        return true;
    }
    // An empty dictionary is a mere sign of life: it gives a pending abort its chance above but
    // sends nothing.
    if (!progress->empty()) reportProgress(*progress, command);
    return false;
}

// Sends the final report, including the results merged in along the way. An empty "error" counts
// as success; "info" is added to the trace line only when there is an error as well. The trace is
// written first, so the outcome is logged even if the client can no longer be reached.
void Controller::handleCommandEnd(const CommandRef& command)
{
    const ns::Dict& results = command->results();
    const std::string err = results.get("error").stringValue();
    const std::string info = results.get("info").stringValue();
    if (err.empty())
        server_trace(kCmd, 6, "(%d) Sending result: success", command->serial());
    else if (!info.empty())
        server_trace(kCmd, 6, "(%d) Sending result: %s: %s", command->serial(), err, info);
    else
        server_trace(kCmd, 6, "(%d) Sending result: %s", command->serial(), err);
    if (!sendReport(vld::kEndAsyncCommand, command->proxyArgs(results), command))
        KTLogError("Exception @ %u: %s Backtrace: %s", 2u, "send to a closed connection", "");
}

// Tells the client that a command was cancelled. The error text is sent empty, so the cancellation
// does not look like a failure.
void Controller::handleCommandCancelled(const CommandRef& command)
{
    if (!sendReport(vld::kCommandDidCancel, command->proxyArgs(ns::Dict{{"error", ""}}), command))
        server_trace(kCmd, 1, "(%d) %s: send to proxy failed with %s", command->serial(),
                     "-[Controller handleCommandCancelled:]", "a closed connection");
}

// --- VLCommandServer -------------------------------------------------------

struct VLCommandServer::Connection {
    // Everything that belongs to one client. connections_ owns it; handlers and threads hold it
    // weakly, because a strong reference in the channel's own handlers would form a cycle that
    // keeps both alive.
    std::shared_ptr<ipc::Channel> channel;
    std::shared_ptr<VLRequestIntake::Inbox> inbox;
    std::unique_ptr<VLSendQueue> queue;
    std::shared_ptr<Controller> controller;
    // Set once, by connectionDied() or stop(), and not cleared again. Work that was posted earlier
    // and arrives afterwards tests it and does nothing.
    bool dead = false;
    // While polkit is asked: the request that asks, and the frames that
    // came after it, in order.
    struct Frame {
        // Empty if the frame could not be decoded. The raw payload is kept alongside because
        // handleFrame() needs its length for the size check and its bytes for wiping secrets.
        std::optional<ns::Dict> message;
        ns::Data payload;
    };
    // While this is true, "asking" holds the request that caused the check and "held" fills up
    // behind it. Both are released by authorizationEnded(), first the asker and then the others in
    // order of arrival.
    bool authorizing = false;
    std::optional<Frame> asking;
    std::deque<Frame> held;
};

VLCommandServer::VLCommandServer(Options options) : options_(std::move(options)) {}

VLCommandServer::~VLCommandServer()
{
    stop();
}

// Opens the listener and makes everything a connection needs before the first one can arrive.
// Limits and peer policy are set before the listener starts, since a client could otherwise get in
// without them. On failure it returns null with the error filled in, and what had been opened goes
// away with the server object.
std::shared_ptr<VLCommandServer> VLCommandServer::start(Options options, ns::Error* error)
{
    // The daemon-wide texts: the installed suite's bundle, never a client's.
    if (auto app = VLHelperApp::shared(); app && !app->velmoraBundle()) {
        struct stat st {};
        const std::string installed = VLSuiteToolBundlePath();
        if (::stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            if (auto bundle = ns::Bundle::bundleWithPath(installed)) {
                bundle->loadStringsTable();
                app->setVelmoraBundle(bundle);
            }
    }
    std::shared_ptr<VLCommandServer> server(new VLCommandServer(std::move(options)));
    server->listener_ = ipc::Listener::open(server->options_.serviceName, server->options_.socketPath, error);
    if (!server->listener_) return nullptr;
    // The clients' socket reader of its own, with the longest frame a
    // request needs: the process's shared one also reads the daemon's own
    // connections to other services.
    server->dispatcher_ = ipc::Dispatcher::create();
    if (!server->dispatcher_) {
        // create() gives no reason for its failure, so the error is reported as running out of
        // descriptors.
        ns::fail(error, ns::Error::posix(EMFILE));
        return nullptr;
    }
    server->dispatcher_->setMaxFrameLength(server->options_.maxFrameLength);
    server->intake_ = std::make_shared<VLRequestIntake>(server->options_.intake);
    server->listener_->setConnectionLimits(VLClientConnectionLimits(server->options_));
    // Copied into the policy closure, which runs on another thread and so does not read the
    // server's options.
    const VLPeerRules rules = server->options_.peers;
    server->listener_->setPeerPolicy(
        [rules](const std::optional<ipc::PeerCredentials>& peer) {
            VLPeerGrant grant = VLDecidePeer(rules, peer);
            ipc::PeerVerdict verdict;
            verdict.accepted = grant.accepted;
            if (!grant.accepted) {
                server_trace(0, 2, "refused peer %d (uid %d): %s", static_cast<std::int64_t>(grant.peer.pid),
                             static_cast<std::int64_t>(grant.peer.uid), grant.reason);
                if (auto payload = ipc::encodePayload(vld::encodeRefusal("refused: " + grant.reason)))
                    verdict.refusalFrame = std::string(payload->view());
                return verdict;
            }
            // The grant is stored before the verdict is returned. The channel can reach accept()
            // only after the verdict, so accept() finds the grant waiting.
            std::lock_guard lock(g_grants_mutex);
            g_pending_grants.emplace(std::make_pair(grant.peer.pid, grant.peer.startTime), grant);
            return verdict;
        },
        // The decision reads the peer's /proc entries (and a test's rule): off
        // the reader's thread, unless the daemon is at its task limit and no
        // thread can be had (the listener then decides on its own thread).
        [](std::function<void()> decide) {
            try {
                std::thread(std::move(decide)).detach();
                return true;
            } catch (const std::system_error& e) {
                server_trace(0, 2, "no thread for a peer's decision: %s", std::string(e.what()));
                return false;
            }
        });
    // The listener calls back on a thread that is not the main one, so the channel is passed on to
    // the main loop. If the server has gone by the time the block runs, the channel is closed
    // there, as nobody else would do it.
    std::weak_ptr<VLCommandServer> weak = server;
    server->listener_->start(
        [weak](std::shared_ptr<ipc::Channel> channel) {
            postMain([weak, channel] {
                if (auto self = weak.lock())
                    self->accept(channel);
                else
                    channel->close();
            });
        },
        server->dispatcher_);
    return server;
}

// Starts the daemon's own clean-up through a controller without a client. It carries an
// administrator's grant with the daemon's pid and the number 0, while clients count from 1. The
// controller is kept as a member, which also makes a second call return at once.
void VLCommandServer::runLaunchCommands()
{
    if (launchController_) return;
    VLPeerGrant self;
    self.accepted = true;
    self.administrator = true;
    self.peer.uid = 0;
    self.peer.gid = 0;
    self.peer.pid = ::getpid();
    launchController_ = std::make_shared<Controller>(weak_from_this(), 0, self);
    if (launchController_->startShredCleanup(ns::Dict{}) <= 0)
        server_trace(0, 2, "%s", std::string("the erase clean-up could not be started"));
}

// Adds a request that the built-in table lacks. handleFrame() searches here only after
// vld::findRequest() found nothing, so a built-in request cannot be replaced. Adding the same
// selector again replaces the earlier handler.
void VLCommandServer::addRequest(vld::RequestSpec spec, ExtraHandler handler)
{
    extra_[spec.selector] = {spec, std::move(handler)};
}

// Joins a channel to the grant decided for its peer and builds the connection. A channel without
// credentials or without a waiting grant keeps the default grant, which is not accepted, and is
// closed. The grant is taken out even when the daemon is quitting, so it does not linger in the
// map.
void VLCommandServer::accept(std::shared_ptr<ipc::Channel> channel)
{
    VLPeerGrant grant;
    if (const auto& peer = channel->peerCredentials()) {
        std::lock_guard lock(g_grants_mutex);
        auto found = g_pending_grants.find({peer->pid, peer->startTime});
        if (found != g_pending_grants.end()) {
            grant = found->second;
            g_pending_grants.erase(found);
        }
    }
    if (!grant.accepted || quitting_) {
        channel->close();
        return;
    }
    auto connection = std::make_shared<Connection>();
    connection->channel = channel;
    // Made with the first connection and shared by all later ones, so the total limit covers the
    // send queues of all clients together, next to the limit each queue has for itself.
    if (!sendBudget_) sendBudget_ = std::make_shared<VLSendBudget>(options_.sendTotalLimit);
    try {
        connection->queue =
            std::make_unique<VLSendQueue>(channel, options_.sendQueueLimit, options_.sendTimeout, sendBudget_);
    } catch (const std::system_error& e) {
        // At the daemon's task limit (its unit's TasksMax) a connection
        // without its writer is refused; those already served go on.
        server_trace(0, 2, "connection refused, no thread for it: %s", std::string(e.what()));
        channel->close();
        return;
    }
    // Counted only once the queue exists, so a connection refused above leaves the count as it
    // was. connectionDied() takes it down again.
    ++clientCount_;
    connection->controller = std::make_shared<Controller>(weak_from_this(), clientCount_, std::move(grant));
    connectionInitialized(connection);
}

// Enters the connection in the table, stops a running idle countdown and starts reading. The order
// matters: the inbox must exist before the channel starts, because the frame handler passes what
// arrives straight to it. The controller's address is the key by which send() and
// closeConnection() find the connection.
void VLCommandServer::connectionInitialized(const std::shared_ptr<Connection>& connection)
{
    connections_[connection->controller.get()] = connection;
    server_trace(0, 7, "new client (%u)", clientCount_);
    cancelIdleQuit();
    std::weak_ptr<VLCommandServer> weak = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    // Frames wait in the connection's inbox and are decoded off the main
    // loop (request_intake.h); the main loop gets them one at a time.
    connection->inbox = intake_->open(connection->channel,
                                      [weak, weakConnection](std::optional<ns::Dict> message, const ns::Data& frame) {
                                          auto self = weak.lock();
                                          auto c = weakConnection.lock();
                                          if (self && c) self->handleFrame(c, std::move(message), frame);
                                      });
    std::weak_ptr<VLRequestIntake::Inbox> weakInbox = connection->inbox;
    std::weak_ptr<VLRequestIntake> weakIntake = intake_;
    connection->channel->start(
        {.frame =
             [weakIntake, weakInbox](ns::Data payload) {
                 // Runs on the reader's side, not on the main loop, and merely passes the frame to
                 // the intake. If the intake or the inbox is gone, the frame is dropped.
                 auto intake = weakIntake.lock();
                 auto inbox = weakInbox.lock();
                 if (intake && inbox) intake->take(inbox, std::move(payload));
             },
         .closed =
             [weak, weakConnection](int) {
                 postMain([weak, weakConnection] {
                     auto self = weak.lock();
                     auto c = weakConnection.lock();
                     if (self && c) self->connectionDied(c);
                 });
             }});
}

// Queues a message for the controller's client. It returns false for a controller that is not in
// the table or whose connection is dead, and otherwise passes on what the queue says. Main loop
// only.
bool VLCommandServer::send(const Controller& controller, const ns::Dict& message)
{
    auto found = connections_.find(&controller);
    if (found == connections_.end() || found->second->dead) return false;
    return found->second->queue->push(message);
}

// Takes one frame through its checks and, if they pass, runs it and replies. The order is: held
// back by a pending check, not a request, too large to keep, unknown, wrong argument count, needs
// asking, not authorised, not built. authorizationEnded() calls it again for frames that had to
// wait, so a frame may pass through here more than once.
void VLCommandServer::handleFrame(const std::shared_ptr<Connection>& connection, std::optional<ns::Dict> dict,
                                  const ns::Data& payload)
{
    if (connection->dead) return;
    if (connection->authorizing) {
        // The limit bounds what a client can pile up while a dialogue is open. With a limit of 4,
        // four frames wait and the fifth closes the connection.
        if (connection->held.size() >= options_.heldFrameLimit) {
            server_trace(0, 2, "connection %u sent more than %u requests while it was being authorised: closed",
                         connection->controller->cid(), static_cast<std::uint32_t>(options_.heldFrameLimit));
            connection->channel->close();
            return;
        }
        connection->held.push_back({std::move(dict), payload});
        return;
    }
    auto message = dict ? vld::decodeMessage(*dict) : std::nullopt;
    if (!message || message->kind != vld::MessageKind::request) {
        server_trace(0, 2, "connection %u sent something that is not a request: closed", connection->controller->cid());
        connection->channel->close();
        return;
    }
    Controller& controller = *connection->controller;
    std::string error;
    ns::Value result;
    const vld::RequestSpec* spec = vld::findRequest(message->selector);
    // What the connection keeps for its life (its preferences) is small:
    // a large one would pin its decoded tree, many times its bytes, for
    // as long as the client stays.
    if (spec && message->selector == "setPreferences:" && payload.length() > kVLKeptRequestBytes) {
        // Measured on the encoded frame; a length of exactly kVLKeptRequestBytes is still
        // accepted. The test comes before authorisation, so an oversized request causes no prompt.
        server_trace(0, 2, "connection %u: %s of %u bytes refused (at most %u)", controller.cid(), message->selector,
                     static_cast<std::uint32_t>(payload.length()), static_cast<std::uint32_t>(kVLKeptRequestBytes));
        if (!message->oneway && spec->answer != vld::Answer::oneway)
            connection->queue->push(vld::encodeErrorReply(message->sequence, "too large: " + message->selector));
        return;
    }
    ExtraHandler extra;
    bool deferred = false;
    if (!spec) {
        if (auto found = extra_.find(message->selector); found != extra_.end()) {
            spec = &found->second.first;
            extra = found->second.second;
        }
    }
    std::int64_t code = 0;
    // The action can depend on the arguments, not just on the selector, so it is worked out for
    // each request. An unknown selector gets none and is turned down just below.
    const vld::Action action = spec ? vld::requestAction(*spec, message->arguments) : vld::Action::none;
    if (!spec) {
        error = "unknown request: " + message->selector;
    } else if (static_cast<int>(message->arguments.size()) != spec->argumentCount) {
        error = "bad arguments: " + message->selector;
    } else if (!controller.mayRun(action) && controller.mayAsk(action)) {
        // The frame is handed over whole and this call ends without a reply. authorizationEnded()
        // either passes it in here again or answers it itself.
        beginAuthorization(connection, action, !message->noInteraction, std::move(dict), payload);
        return;
    } else if (!controller.mayRun(action)) {
        error = vld::notAuthorisedText(message->selector);
        code = vld::kAuthorizationDenied;
    } else if (!spec->built) {
        error = vld::notBuiltYetText(message->selector);
    } else {
        // Gives the controller the sequence number for a reply that may come later. A one-way
        // request has none, since its client expects no answer.
        controller.beginRequest(message->oneway || spec->answer == vld::Answer::oneway
                                    ? std::nullopt
                                    : std::optional<std::int64_t>(message->sequence));
        try {
            result = extra ? extra(controller, message->arguments, &error)
                           : controller.handleRequest(*spec, message->arguments, &error);
        } catch (const std::exception& e) {
            // A handler that throws costs the client an error reply, not its connection, and other
            // clients notice nothing. The result is cleared, so nothing half built is sent.
            error = std::string("failed: ") + e.what();
            result = {};
        }
        // A request answered later (its work runs off the main loop) sends
        // its own reply.
        deferred = controller.replyDeferred() && error.empty();
    }
    // A request that carried a secret leaves nothing of it behind: the data
    // values of its arguments (shared with the decoded dictionary) and the
    // frame's bytes are wiped now that it has been handled.
    if (spec && spec->secret) {
        wipeDataValues(ns::Value(message->arguments));
        ns::Data frame = payload; // shares the frame's bytes
        frame.wipe();
    }
    const bool oneway = message->oneway || (spec && spec->answer == vld::Answer::oneway);
    // A handler that deferred its reply but also reported an error does not count as deferred, so
    // the error is sent from here at once.
    if (oneway || deferred || connection->dead) return;
    connection->queue->push(error.empty() ? vld::encodeReply(message->sequence, result)
                                          : vld::encodeErrorReply(message->sequence, error, code));
}

// Starts a check with polkit and parks the connection until it ends. The request is kept with its
// frame so that it can be run afterwards as if it had just arrived. Other connections are served
// meanwhile, as only this one is marked.
void VLCommandServer::beginAuthorization(const std::shared_ptr<Connection>& connection, vld::Action action,
                                         bool interactive, std::optional<ns::Dict> message, const ns::Data& payload)
{
    connection->authorizing = true;
    connection->asking = Connection::Frame{std::move(message), payload};
    // Copied, since the thread below holds no strong reference to the connection and may outlive
    // it.
    const ipc::PeerCredentials peer = connection->controller->grant().peer;
    server_trace(0, 6, "connection %u (uid %u): asking for %s%s", connection->controller->cid(),
                 static_cast<std::uint64_t>(peer.uid), std::string(vld::actionID(action)),
                 std::string(interactive ? "" : " without interaction"));
    // The options can supply another way to decide, which takes the same arguments; without one,
    // VLAuthorizePeer() asks polkit.
    const VLAuthorizer authorize = options_.authorize ? options_.authorize : VLAuthorizer(VLAuthorizePeer);
    std::weak_ptr<VLCommandServer> weak = weak_from_this();
    std::weak_ptr<Connection> weakConnection = connection;
    // polkit may wait for a person at its dialogue: never on the main loop.
    std::thread([weak, weakConnection, authorize, peer, action, interactive] {
        security::AuthorizationDecision decision;
        try {
            decision = authorize(peer, action, interactive);
        } catch (const std::exception& e) {
            // If the check itself fails, the decision stays at its default, which is not
            // authorised, and the text ends up in the trace.
            decision.reason = std::string("the check failed: ") + e.what();
        }
        postMain([weak, weakConnection, action, interactive, decision] {
            auto self = weak.lock();
            auto c = weakConnection.lock();
            if (self && c) self->authorizationEnded(c, action, interactive, decision);
        });
    }).detach();
}

// Takes the decision back on the main loop, settles the request that asked and then lets the held
// frames through. What is recorded depends on how it ended: a grant is kept, and so is a refusal
// after an interactive check. A dismissed dialogue or a refusal without interaction leaves the
// action unknown, so a later request may ask again.
void VLCommandServer::authorizationEnded(const std::shared_ptr<Connection>& connection, vld::Action action,
                                         bool interactive, const security::AuthorizationDecision& decision)
{
    // Cleared before anything else, because handleFrame() would otherwise put the request back
    // among the held ones.
    connection->authorizing = false;
    if (connection->dead) return;
    Controller& controller = *connection->controller;
    server_trace(0, 5, "connection %u (uid %u): %s %s: %s", controller.cid(),
                 static_cast<std::uint64_t>(controller.grant().peer.uid), std::string(vld::actionID(action)),
                 std::string(decision.authorized ? "granted" : decision.dismissed ? "dismissed" : "refused"),
                 decision.reason);
    // Kept for the connection: a grant, and a refusal the user was asked for.
    if (decision.authorized || (interactive && !decision.dismissed)) controller.recordAuthorization(action, decision.authorized);
    std::optional<Connection::Frame> asking = std::move(connection->asking);
    connection->asking.reset();
    if (asking) {
        // With the answer recorded, handleFrame() either runs the request or refuses it. If the
        // action is still unknown, passing it on would start the same check over and over, so it
        // is answered in the other branch.
        if (controller.mayRun(action) || !controller.mayAsk(action)) {
            handleFrame(connection, std::move(asking->message), asking->payload);
        } else if (auto message = asking->message ? vld::decodeMessage(*asking->message) : std::nullopt) {
            // Answered alone: the next such request asks again.
            const auto* spec = vld::findRequest(message->selector);
            const bool oneway = message->oneway || (spec && spec->answer == vld::Answer::oneway);
            if (!oneway)
                connection->queue->push(
                    decision.dismissed
                        ? vld::encodeErrorReply(message->sequence, vld::authorizationCanceledText(message->selector),
                                                vld::kAuthorizationCanceled)
                        : vld::encodeErrorReply(message->sequence, vld::notAuthorisedText(message->selector),
                                                vld::kAuthorizationDenied));
            // This request does not go through handleFrame() again, so its secret has to be wiped
            // here too.
            if (spec && spec->secret) {
                wipeDataValues(ns::Value(message->arguments));
                ns::Data frame = asking->payload;
                frame.wipe();
            }
        }
    }
    // What waited goes on, in order, until one of them asks again.
    while (!connection->authorizing && !connection->dead && !connection->held.empty()) {
        // Moved out and removed before it is handled, because handleFrame() may start a new check.
        // That ends the loop, and the frames still held keep their order for the next round.
        Connection::Frame next = std::move(connection->held.front());
        connection->held.pop_front();
        handleFrame(connection, std::move(next.message), next.payload);
    }
}

// Takes a connection down after its channel has closed. Runs once per connection: the dead flag
// turns a second call away.
void VLCommandServer::connectionDied(const std::shared_ptr<Connection>& connection)
{
    if (connection->dead) return;
    // Set first, so that reports from the commands aborted below are refused by send() instead of
    // being queued for a client that has left.
    connection->dead = true;
    connection->queue->close();
    if (connection->inbox) intake_->close(connection->inbox);
    connection->controller->connectionDied();
    connections_.erase(connection->controller.get());
    if (clientCount_ > 0) --clientCount_;
    // Tells a client the daemon dropped, for which the queue has a reason, from one that simply
    // left. The count in the trace is the number of clients still connected.
    const std::string dropped = connection->queue->dropReason();
    if (!dropped.empty())
        server_trace(0, 2, "client dropped (%u): %s", clientCount_, dropped);
    else
        server_trace(0, 7, "client died (%u)", clientCount_);
    if (clientCount_ == 0) idleQuit();
}

// Starts the countdown that ends the daemon when no client is left. An earlier timer is cancelled
// first, so at most one is pending, and a new client cancels it in connectionInitialized(). The
// timer holds the server weakly and so does not keep it alive.
void VLCommandServer::idleQuit()
{
    cancelIdleQuit();
    std::weak_ptr<VLCommandServer> weak = weak_from_this();
    idleTimer_ = ns::Timer::scheduled(*ns::RunLoop::main(), options_.idleTime, false, [weak](ns::Timer&) {
        if (auto self = weak.lock()) self->quit();
    });
}

void VLCommandServer::cancelIdleQuit()
{
    if (idleTimer_) {
        idleTimer_->invalidate();
        idleTimer_.reset();
    }
}

// Begins the daemon's exit, once, however often it is called. From here on accept() closes new
// channels. The log is flushed before the quit callback runs, since the process may not get
// another chance to write it.
void VLCommandServer::quit()
{
    if (quitting_) return;
    quitting_ = true;
    server_trace(0, 5, "exiting");
    KT::trace::flush_global_logger(1);
    if (options_.quit) options_.quit();
}

// Tells whether a client other than the asking one has commands or holds disk claims.
// handleRequest() uses it to ignore an administrator's quit that would cut off someone else's
// work.
bool VLCommandServer::otherClientsHaveCommands(const Controller& asking) const
{
    for (const auto& [controller, connection] : connections_)
        if (controller != &asking &&
            (!connection->controller->ownCommands().empty() || connection->controller->holdsDiskClaims()))
            return true;
    return false;
}

void VLCommandServer::closeConnection(const Controller& controller)
{
    auto found = connections_.find(&controller);
    if (found == connections_.end() || found->second->dead) return;
    // The channel's end comes back through its closed handler, which lets
    // the connection go as for any client that leaves.
    found->second->channel->close();
}

// Closes the listener and drops the connections; the destructor calls it too. Each connection is
// marked dead before its channel closes, so a closed handler that is posted afterwards does not go
// through connectionDied(). The listener goes first, so that no new client arrives while the table
// is being emptied.
void VLCommandServer::stop()
{
    cancelIdleQuit();
    if (listener_) listener_->close();
    for (auto& [key, connection] : connections_) {
        connection->dead = true;
        connection->queue->close();
        connection->channel->close();
    }
    connections_.clear();
}

// Notes the modification time of the daemon's path, or of the tools folder if the application
// gives none. The first success sticks: later calls return at once. A failed stat() leaves the
// value unset, so the next client that names a bundle makes it try again.
void VLCommandServer::recordFolderTimeOnce()
{
    if (recordedFolderTime_ > 0) return;
    struct stat st {};
    std::string folder;
    if (auto app = VLHelperApp::shared()) folder = app->executablePath();
    if (folder.empty()) folder = VLToolsFolder();
    if (::stat(folder.c_str(), &st) == 0) recordedFolderTime_ = st.st_mtime;
}
