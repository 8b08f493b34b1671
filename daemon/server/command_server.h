// velmorad's command server: the listening socket, one Controller per
// client connection, the client count and the idle quit.
//
// Peers are decided when they connect, before a byte they sent is read
// (ipc::Listener::setPeerPolicy): the kernel's credentials of the peer
// (SO_PEERCRED) and its executable (/proc/<pid>/exe), which must be one of
// the suite's installed programs, else the peer gets one refusal frame and
// is closed. The executable is a hint only (see appframework/peer_policy.h):
// any local process can speak through an allowed program, so nothing below
// rests on it, only on the uid and the authorisation below. Nothing a
// client sends about itself (its user id, its home folder) is believed:
// those come from the credentials.
//
// Authorisation: root may do anything. For anyone else, a connection's
// first request that needs a polkit action (the request table's action
// column: inspect or disk) asks polkit for that action (CheckAuthorization
// for the peer's process, interaction allowed unless the request says
// "ni"), off the main loop and without a time limit, while the
// connection's later frames wait, in order; without polkit the
// administrator groups decide. A grant or an interactive refusal holds for
// the connection's life (a disk grant covers the inspect action); a refusal
// answers the request with the code -60005, a dismissed dialogue with
// -60006, and neither a dismissal nor a refusal without interaction is
// kept: the next such request asks again. The "authorize" request runs
// only that check.
//
// What clients can make the daemon hold is bounded: connections per user
// and in total, with a reserve for root and administrators (the excess is
// refused at accept with the refusal frame); request frames of at most
// maxFrameLength, waiting in bounded inboxes and decoded within limits off
// the main loop (request_intake.h); client log lines at a bounded rate
// (client_log_gate.h); the send queues of all connections together.
//
// Every request runs on the main run loop, one at a time. Replies and
// reports leave through the connection's bounded send queue
// (send_queue.h). A command belongs to the connection that started it:
// abort and prompt answers from any other connection are treated as for an
// unknown serial. An administrator's quit is ignored while another
// client's commands run or its disk claims hold; anyone else's quit ends
// only its own connection. When a connection dies its commands are aborted
// ("dieNow") and its device slots released; when the last one dies, the
// daemon quits after the idle time unless a client connects meanwhile.
//
//   VLCommandServer::Options options;
//   options.socketPath = *ipc::socketPathForService(vl_daemon_service_name, ipc::Domain::System);
//   options.allowedExecutables = {"/opt/kestrune/Velmora.app/Contents/MacOS/Velmora"};
//   options.quit = [] { KTApplication::shared()->terminate(); };
//   auto server = VLCommandServer::start(std::move(options), &error);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "daemon/command/command.h"
#include "daemon/protocol/daemon_protocol.h"
#include "daemon/server/client_log_gate.h"
#include "daemon/server/request_intake.h"
#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/ipc/peer_credentials.h"
#include "platform/security/authorization.h"

namespace ipc {
class Channel;
class Dispatcher;
class Listener;
struct ConnectionLimits;
} // namespace ipc
namespace ns {
class Bundle;
class Timer;
} // namespace ns

namespace diskarb {
class exclusive_claim;
}

class VLSendQueue;
struct VLSendBudget;
class VLCommandServer;
struct QNClient;

// The polkit action that authorises destructive and raw-device requests.
inline constexpr char vl_disk_action_id[] = "com.kestrunelabs.velmora.disk";

// What was decided about a peer when it connected.
struct VLPeerGrant {
    bool accepted = false;
    // Root, or a peer the rules' own test made an administrator.
    bool administrator = false;
    // The rules decided the administrator question at accept: polkit is
    // never asked for this peer.
    bool decidedAtAccept = false;
    ipc::PeerCredentials peer;
    std::string reason; // why a peer was refused
};

struct VLPeerRules {
    std::vector<std::string> allowedExecutables;
    // Set (tests): decides at accept who is an administrator, once and for
    // every action. Empty: only root is one at accept; everyone else is
    // authorised per action (see above).
    std::function<bool(const ipc::PeerCredentials&)> isAdministrator;
};

// The decision for one peer (the helper's rule: its program and its
// credentials; no polkit at accept).
VLPeerGrant VLDecidePeer(const VLPeerRules& rules, const std::optional<ipc::PeerCredentials>& peer);

// The per-action check: polkit for the peer (interaction as asked), else
// the administrator groups. Blocks while polkit asks the user.
using VLAuthorizer = std::function<security::AuthorizationDecision(const ipc::PeerCredentials& peer,
                                                                   vld::Action action, bool allowUserInteraction)>;
// The real one: platform/security over polkit's D-Bus interface.
security::AuthorizationDecision VLAuthorizePeer(const ipc::PeerCredentials& peer, vld::Action action,
                                                bool allowUserInteraction);

// One client connection's command server.
class Controller : public ControllerCommander, public std::enable_shared_from_this<Controller> {
public:
    Controller(std::weak_ptr<VLCommandServer> server, std::uint32_t cid, VLPeerGrant grant);
    ~Controller() override;

    std::uint32_t cid() const { return cid_; }
    const VLPeerGrant& grant() const { return grant_; }
    // Root, or a connection that holds the disk action: what an
    // administrator may do beyond the table (trims, every user's processes,
    // the daemon's quit).
    bool administrator() const { return grant_.administrator || diskGranted_; }

    // --- per-action authorisation (main thread) --------------------------------
    enum class Authorization { unknown, granted, refused };
    Authorization authorizationFor(vld::Action action) const;
    // Whether a request needing action may run now.
    bool mayRun(vld::Action action) const;
    // Whether polkit may still be asked about action for this connection.
    bool mayAsk(vld::Action action) const;
    void recordAuthorization(vld::Action action, bool granted);
    bool hasUIProxy() const { return hasUIProxy_; }
    // The bundle the client registered (setUIProxy), read with its rights:
    // the texts of this connection's answers; null before.
    const std::shared_ptr<ns::Bundle>& clientBundle() const { return clientBundle_; }
    const ns::Dict& prefs() const { return prefs_; }
    std::int32_t logLevel() const { return logLevel_; }

    // --- requests (main thread) ---------------------------------------------
    // Answers a request of the table; error set for an error reply.
    ns::Value handleRequest(const vld::RequestSpec& spec, const ns::Array& args, std::string* error);

    void setUIProxy(bool present, const std::string& bundlePath);
    void abortAsyncCommand(const ns::Dict& request);
    void respondToPrompt(const ns::Dict& request);
    void logWithLevel(std::int64_t level, const std::string& text);
    std::int32_t openDevice(const ns::Dict& request);
    ns::Dict closeDevice(std::int64_t reference);
    // Client checks, preferences and the agent's job (client_checks.cpp).
    // compareFiles answers later: the files are compared on the client
    // file work's thread (VLCompareClientFiles), and the reply goes when
    // they have been.
    void compareFiles(const ns::Array& names, const std::string& dir1, const std::string& dir2);
    // Whether the daemon's folder has kept the time recorded at the first
    // registration (true before one).
    bool daemonFolderUnchanged() const;
    void setPreferences(const ns::Dict& prefs);
    std::optional<std::string> clientHomeDirectory() const;
    std::uint32_t clientUID() const;
    std::optional<std::string> backgroundMonitorPath() const;
    bool installBackgroundMonitor();
    void uninstallBackgroundMonitor();
    // Disk tool commands (disk_commands.cpp): the command's serial, or -1
    // when the request names no device the disk table knows, nothing the
    // client may erase, or the tool could not start.
    std::int32_t startScan(const ns::Dict& request);
    std::int32_t startShred(const ns::Dict& request);
    std::int32_t startShredCleanup(const ns::Dict& request);
    // A device name, an image file's path (the copy runs for the client,
    // see Command::runAsUser) or a volume's root (a file-level clone).
    std::int32_t startDuplicateDisk(const ns::Dict& request);
    // Whether the client reaches the path, itself no link, as the root of
    // a mounted volume.
    bool clientSeesVolumeRoot(const std::string& path) const;
    void handleScanOutput(const CommandRef& command);
    void handleShredOutput(const CommandRef& command);
    // vldupe's lines; a command whose value kVLRefuseBadBlocksKey is true
    // answers every bad-block prompt "n" itself instead of asking.
    void handleDuplicateOutput(const CommandRef& command);
    void handleDuplicatePromptResponse(const CommandRef& command);
    // File-system checks (fsck_commands.cpp).
    std::int32_t startFsck(const ns::Dict& request, int variant);
    void handleFsckPlistOutput(const CommandRef& command);
    void handleHFSQuickFsckOutput(const CommandRef& command);
    void handleFsckEnd(const CommandRef& command);
    // A new file system on a partition (format_commands.cpp); the result.
    ns::Dict volumeInit(const ns::Dict& request);

    // HFS+ volume and label requests (hfs_commands.cpp), answered at once:
    // the header dictionaries, a new identifier, the journal switch and the
    // rename of HFS+, FAT and exFAT volumes; and the resize command.
    ns::Dict getHFSInfo(const ns::Dict& request);
    ns::Dict getHFSInfoSummary(const ns::Dict& request);
    ns::Dict initUUID(const ns::Dict& request);
    ns::Dict setJournal(const ns::Dict& request);
    ns::Dict renameVolume(const ns::Dict& request);
    // vlfs -r (the request's "size") or -g on the device: the serial, or -1.
    std::int32_t startResizeVolume(const ns::Dict& request);
    void handleResizeVolumeOutput(const CommandRef& command);
    void handleResizeVolumeEnd(const CommandRef& command);

    // The HFS wrapper strip (hfs_strip_commands.cpp): a worker that moves the
    // partition onto the embedded HFS+ volume; the serial, or -1 without
    // "dev" or "partition".
    std::int32_t startStripEmbeddingHFSVol(const ns::Dict& request);

    // Partition and sector requests (partition_commands.cpp): the result
    // dictionary; writeSector always throws ("unimplemented").
    ns::Dict getPartitionTable(const ns::Dict& request);
    ns::Dict partitionCreate(const ns::Dict& request);
    ns::Dict partitionDelete(const ns::Dict& request);
    // One entry rewritten in place: "partition", "start", "size" (512-byte
    // units), "digest"; "type", "guid", "gpt_name", "attributes" and (Apple
    // map) "name" change what they name, everything else is kept.
    ns::Dict partitionChange(const ns::Dict& request);
    ns::Dict readSector(const ns::Dict& request);
    // Keeps a spinning disk awake: reads the first logical block of the
    // whole disk "dev" (by a name the disk table knows; partitions are
    // refused) past the page cache and keeps nothing of it. True when the
    // block was read.
    bool keepDiskAwake(const ns::Dict& request);
    [[noreturn]] void writeSector(const ns::Dict& request);

    // Speed-test requests (speed_commands.cpp): the command's serial, or -1
    // when the request names neither a volume nor a drive.
    std::int32_t startSpeedTest(const ns::Dict& request);
    std::int32_t startSpeedCleanup(const ns::Dict& request);

    // Partition-table rebuild (rebuild_commands.cpp): the command's serial;
    // the work (continueRebuildPartitionTable) runs on the main loop 0.1 s
    // later.
    std::int32_t startRebuildPartitionTable(const ns::Dict& request);
    static void continueRebuildPartitionTable(const CommandRef& command, const std::optional<std::string>& device,
                                              const std::optional<std::string>& digest = std::nullopt);

    // Block move (block_move_commands.cpp): the command's serial, or -1 for a
    // disk the disk table does not know or a request without its numbers.
    std::int32_t startBlockMove(const ns::Dict& request);

    // Space reclaiming (reclaim_commands.cpp): removal of picked items and
    // the trim request, workers of QNEngine run with the client's file
    // credentials; the serial, or -1 when the engine refused the request.
    std::int32_t startRemoveFiles(const ns::Dict& request);
    std::int32_t startTrimUniversalBinaries(const ns::Dict& request);
    QNClient reclaimClient() const;
    // System tools (system_tool_commands.cpp), in their Linux form.
    bool isProcessRunning(const ns::Value& name);
    // The only user whose processes the process requests look at: none for
    // an administrator, the client's own uid for anyone else.
    std::optional<uid_t> processOwnerFilter() const;
    bool setCustomIconWithICNSResource(const ns::Dict& request);
    std::int32_t startRepairPermissions(const ns::Dict& request);
    std::int32_t startVerifyPreferenceFiles(const ns::Dict& request);
    std::int32_t startFindApplicationsUsingPath(const ns::Dict& request);
    // Disk initialization (init_disk_commands.cpp): a chain of disk-tool
    // links under one serial; -1 when nothing was started, error set for a
    // malformed request.
    std::int32_t startInitializeDisk(const ns::Dict& request, std::string* error);
    void initDiskEnd_ListPartitions(const CommandRef& link);
    void handleInitDiskEnd(const CommandRef& link);
    void handleCreateAPFSContainerEnd(const CommandRef& link);
    bool continueCreateAPFSVolumeInContainer(const std::string& container, const CommandRef& link);
    void handleCreateAPFSVolumeEnd(const CommandRef& link);
    CommandRef nextInitDiskLink(const CommandRef& finished, void (Controller::*handler)(const CommandRef&));
    void endInitDiskChain(const CommandRef& link, const ns::Dict& results);
    // Copies by the suite's other programs (clone_commands.cpp): vlfsclone
    // over backup-set files, vldupe over an APFS container for an APFS clone.
    std::int32_t startBackupSet(const ns::Dict& request);
    std::int32_t startFileLevelClone(const ns::Dict& request);
    void handleFSCloneOutput(const CommandRef& command);
    void handleFSCloneDidEnd(const CommandRef& command);
    std::int32_t startCloneAPFS(const ns::Dict& request);
    void handleCloneAPFSEnd(const CommandRef& command);
    std::int32_t startReclaimWorker(const ns::Dict& request, const char* name,
                                    const std::function<void(std::function<bool(const ns::Dict*)>)>& run);

    // Defragmenter sessions (defrag_commands.cpp): defragmentation or free
    // space compaction (bitmap false), or the allocation map with the
    // fragmentation summary and files; the serial, or -1 for a device the
    // disk table does not know.
    std::int32_t startDefragSession(const ns::Dict& request, bool bitmap);

    // Disk requests of the application's disk model (disk_request_commands.cpp):
    // mountDisk:, unmountDisk:, ejectDisk:, renameDisk:, claimDisk:,
    // releaseDiskClaim:, unlockDisk: and lockDisk:, answered {"status",
    // "text"} (and "unlocked" for an unlock). Claims are this
    // connection's, held until released or until the connection dies.
    ns::Dict diskRequest(const std::string& selector, const ns::Dict& request);
    void releaseDiskClaims();
    bool holdsDiskClaims() const { return !diskClaims_.empty(); }
    // The restart into an Ignivane drive (boot_commands.cpp): setNextBoot:
    // {"dev"}, clearNextBoot: {}, writeRecoveryContext: {"dev",
    // "selection"} and takeRecoveryContext: {}, answered {"status" (0: done,
    // else an errno), "text"}, and the taken context as "selection".
    ns::Dict bootRequest(const std::string& selector, const ns::Dict& request);
    ns::Dict takeRecoveryContext();

    // Replies answered later. The request being handled will be answered
    // by sendDeferredReply, not by its return value: its sequence, none
    // for a request that wants no reply. Main thread.
    std::optional<std::int64_t> deferReply();
    void sendDeferredReply(std::int64_t sequence, const ns::Value& result);
    // Set by the server around a request: its sequence (none: one-way),
    // and whether its reply was deferred.
    void beginRequest(std::optional<std::int64_t> sequence)
    {
        requestSequence_ = sequence;
        replyDeferred_ = false;
    }
    bool replyDeferred() const { return replyDeferred_; }

    // Commands this connection started that are still registered.
    std::vector<CommandRef> ownCommands() const;
    // The connection died: abort its commands, release its device slots.
    void connectionDied();

    // --- toward commands (main thread) ---------------------------------------
    bool handleCommandProgress(const CommandRef& command, const ns::Dict* progress) override;
    void handleCommandEnd(const CommandRef& command) override;
    void handleCommandCancelled(const CommandRef& command) override;
    void reportProgress(const ns::Dict& progress, const CommandRef& command) override;

    // Makes command this connection's: delegate, params (the client's
    // "delegate" flag kept as a flag only), common end and cancel handlers.
    void adoptCommand(const CommandRef& command, const ns::Dict& request);

private:
    // One report to the client; false when it could not be queued.
    bool sendReport(const char* selector, const ns::Dict& argument, const CommandRef& command);
    // A progress report to the client; when it cannot go, traced for method
    // and the tool stopped.
    bool sendProgressOrStop(const ns::Dict& report, const CommandRef& command, const char* method);
    CommandRef ownCommand(const ns::Dict& request, const char* what);

    std::weak_ptr<VLCommandServer> server_;
    const std::uint32_t cid_;
    const VLPeerGrant grant_;
    std::int32_t logLevel_ = 0;
    bool hasUIProxy_ = false;
    std::optional<std::int64_t> requestSequence_;
    bool replyDeferred_ = false;
    std::shared_ptr<ns::Bundle> clientBundle_;
    ns::Dict prefs_;
    std::set<std::int32_t> deviceSlots_;
    std::map<std::string, std::shared_ptr<diskarb::exclusive_claim>> diskClaims_;
    VLClientLogGate logGate_;
    Authorization inspect_ = Authorization::unknown;
    Authorization disk_ = Authorization::unknown;
    bool diskGranted_ = false;
};

class VLCommandServer : public std::enable_shared_from_this<VLCommandServer> {
public:
    struct Options {
        std::string serviceName = "com.kestrunelabs.Velmora";
        std::string socketPath;
        VLPeerRules peers;
        std::chrono::milliseconds idleTime{10000};
        std::size_t sendQueueLimit = 4u << 20;
        // What the send queues of all connections together may hold.
        std::size_t sendTotalLimit = 64u << 20;
        std::chrono::milliseconds sendTimeout{5000};
        // The longest request frame (the largest real requests, lists of
        // files to remove, are a few hundred kilobytes).
        std::uint32_t maxFrameLength = 4u << 20;
        // Connections one user (uid) may hold; root and administrators
        // may hold more (VLClientConnectionLimits).
        std::size_t connectionsPerUser = 64;
        // Connections of all users; 0: half the descriptor limit.
        std::size_t connectionLimit = 0;
        // What the daemon holds of its clients' frames (request_intake.h).
        VLRequestIntake::Limits intake;
        // The daemon's end (the application's terminate); runs on the main loop.
        std::function<void()> quit;
        // The per-action check; empty: VLAuthorizePeer.
        VLAuthorizer authorize;
        // Frames of one connection that may wait while its authorisation
        // is asked; beyond them the connection is closed.
        std::size_t heldFrameLimit = 256;
    };
    // A request that is not in the table (the test build's commands).
    using ExtraHandler = std::function<ns::Value(Controller& controller, const ns::Array& args, std::string* error)>;

    // Opens the socket (the one the service manager passed, else bound at
    // socketPath) and serves on the main run loop. Null, with the error,
    // when the socket cannot be had.
    static std::shared_ptr<VLCommandServer> start(Options options, ns::Error* error = nullptr);
    ~VLCommandServer();

    void addRequest(vld::RequestSpec spec, ExtraHandler handler);

    // The daemon's own commands at launch, which no client asked for and
    // whose ends are reported to nobody: the erase tool's clean-up of the
    // temporary files that interrupted free-space erasures left.
    void runLaunchCommands();

    // Main thread.
    std::uint32_t clientCount() const { return clientCount_; }
    std::size_t controllerCount() const { return connections_.size(); }
    const Options& options() const { return options_; }
    // Sends one message to the connection of controller.
    bool send(const Controller& controller, const ns::Dict& message);
    // True when a client other than asking has commands registered or
    // holds a disk claim: what keeps the daemon up against a quit.
    bool otherClientsHaveCommands(const Controller& asking) const;
    // Ends the connection of controller (a client's quit that ends only
    // its own connection).
    void closeConnection(const Controller& controller);
    // Ends the daemon (the options' quit), once.
    void quit();
    void stop();

    // The daemon folder's modification time recorded at the first client
    // registration (0 before).
    std::int64_t recordedFolderTime() const { return recordedFolderTime_; }
    void recordFolderTimeOnce();

private:
    struct Connection;
    explicit VLCommandServer(Options options);
    void accept(std::shared_ptr<ipc::Channel> channel);
    void connectionInitialized(const std::shared_ptr<Connection>& connection);
    void handleFrame(const std::shared_ptr<Connection>& connection, std::optional<ns::Dict> message,
                     const ns::Data& payload);
    // Asks for action off the main loop for the request in frame, which
    // waits meanwhile with the connection's later frames.
    void beginAuthorization(const std::shared_ptr<Connection>& connection, vld::Action action, bool interactive,
                            std::optional<ns::Dict> message, const ns::Data& payload);
    void authorizationEnded(const std::shared_ptr<Connection>& connection, vld::Action action, bool interactive,
                            const security::AuthorizationDecision& decision);
    void connectionDied(const std::shared_ptr<Connection>& connection);
    void idleQuit();
    void cancelIdleQuit();

    Options options_;
    std::shared_ptr<ipc::Dispatcher> dispatcher_;
    std::shared_ptr<VLRequestIntake> intake_;
    std::shared_ptr<VLSendBudget> sendBudget_;
    std::shared_ptr<ipc::Listener> listener_;
    std::map<const Controller*, std::shared_ptr<Connection>> connections_;
    std::map<std::string, std::pair<vld::RequestSpec, ExtraHandler>> extra_;
    std::uint32_t clientCount_ = 0;
    std::uint32_t nextCid_ = 0;
    std::shared_ptr<ns::Timer> idleTimer_;
    std::int64_t recordedFolderTime_ = 0;
    bool quitting_ = false;
    std::shared_ptr<Controller> launchController_;
};

// The bounds on the clients' connections for the listener: per user,
// in total (from the descriptor limit), and a reserve for root and
// administrators; the excess gets a refusal frame.
ipc::ConnectionLimits VLClientConnectionLimits(const VLCommandServer::Options& options);

// The longest frame of a request whose arguments a connection keeps for
// its life (setPreferences:).
inline constexpr std::size_t kVLKeptRequestBytes = 64 * 1024;

// A command value: bad blocks are refused without asking the client.
inline constexpr char kVLRefuseBadBlocksKey[] = "refuse_bad_blocks";

// The strings bundle given to the root tools after "-B": the installed
// suite's own application bundle (a build setting), never a client's.
std::string VLSuiteToolBundlePath();

// The block node of a device name from a client, when the kernel's disk
// table knows the name; none for anything else (paths included).
std::optional<std::string> VLKnownDevicePath(const ns::Value& dev);

// True when the user uid (group gid) could write the regular file or folder
// at the absolute path and remove it from its folder, reached through no
// symbolic link and no "..": what a client may have the daemon erase. For
// anyone but root, a possible system file (root's, on the file system of
// "/", outside the client's home folder) is refused, also inside a folder.
bool VLClientMayErase(const std::string& path, uid_t uid, gid_t gid);

// The error code of a change refused because the disk holds another
// partition map than the one the request was made for.
inline constexpr std::int64_t VLDriveChangedErrorCode = 6;
// The map digest a request names ("digest": 64 lower-case hex digits), or
// none when it names none or something else.
std::optional<std::string> VLRequestDigest(const ns::Dict& request);
// Makes `result` the drive-changed failure: "failed", errCode 6, the text.
void VLSetDriveChanged(ns::Dict& result);

// The disk tool's partitionDisk arguments after the disk for an
// initialization request (count, scheme, a triple per volume); empty when
// nothing is to be started, and error set for a malformed request.
std::vector<std::string> VLInitializeDiskArguments(const ns::Dict& request, std::string* error);
// The partition of the first APFS-container placeholder in the disk tool's
// listing; others counts the further ones (ignored).
std::optional<std::string> VLContainerPartitionInListing(const std::string& output, int* others);
// The container the disk tool names after "apfs createContainer".
std::optional<std::string> VLContainerOfAPFSOperation(const std::string& output);
// The role letters of an APFS volume's flags ("B", "R", "V"; "0" for none).
std::string VLAPFSRoleText(std::uint64_t flags);

// Rewrites the root associations of the recovery volume mounted at path
// after a clone: each pair is (source system UUID, destination system
// UUID). New-style volumes have a folder per system, which is renamed; an
// old-style one gets the destination UUID in its ".root_uuid" file and its
// boot preferences. Only traces; nothing is followed through a link.
void VLUpdateRecoveryVolume(const std::string& path, const ns::Array& pairs);
// The new-style renaming in the opened volume; true when a folder was renamed.
bool VLUpdateNewStyleRecoveryVolume(int volume, const std::string& path, const ns::Array& pairs);

// The daemon's diagnostic level (the clients' "log_level"), process-wide.
int VLDiagnosticLevel();
// The summary of an HFS+ volume-information dictionary for
// getHFSInfoSummary: sizes in 512-byte sectors, the free space outside the
// metadata zone.
ns::Dict VLHFSInfoSummary(const ns::Dict& info);

// Moves partition `number` of the disk `diskName` (a name the disk table
// knows) onto the HFS+ volume embedded in its HFS wrapper, then rewrites the
// volume header, or grows the volume to the partition with vlfs when `grow`.
// The worker's results: "partition" and "bsdname" of the new partition,
// "error"/"info" on failure. Nothing is written unless the whole embedded
// volume fits the moved partition.
ns::Dict VLStripEmbeddedHFSVolume(const std::string& diskName, std::uint32_t number, bool grow);
// The file name of the agent's job (a systemd user unit).
inline constexpr char vl_monitor_job_name[] = "com.kestrunelabs.VLMonitor.service";
// Where a user's job file goes, below the home folder.
inline constexpr char vl_user_job_folder[] = ".config/systemd/user";

// The home folder of a user: the account database's, or for the test
// build of the daemon the folder its replacement names.
std::optional<std::string> VLHomeOfUser(uid_t uid);
// Replaces the account database's homes (the test build only; the daemon
// program never calls it). Ignored while the real and effective ids differ.
void VLSetHomeLookupForTests(std::function<std::optional<std::string>(uid_t)> lookup);

// Disk requests mount below root/media and root/private instead of the
// build's media folders (the test build of the daemon only). Ignored while
// the real and effective ids differ.
void VLSetDiskRequestRootForTests(const std::string& root);
// Test builds: every mount and unmount request waits this long before it
// is carried out (a slow drive, for what a client shows meanwhile). Taken
// only from a process whose real and effective ids are equal.
void VLSetDiskRequestDelayForTests(std::chrono::milliseconds delay);

// The boot tools and tables of the boot requests, for tests: tools/,
// firmware-efi/ and grub.cfg in the folder. Honoured only when the real and
// effective user ids are equal.
void VLSetBootRootForTests(const std::string& folder);
// The running system's root folder, where takeRecoveryContext: looks, for
// tests (by default "/"). Honoured only when the real and effective user
// ids are equal.
void VLSetSystemRootForTests(const std::string& folder);

// The most bytes one compareFiles request compares (the size of each pair
// of files counted once): a pair larger than what is left is not the same.
inline constexpr std::uint64_t kVLCompareFilesBudget = std::uint64_t{2} << 30;
// Whether each named item of dir1 equals its namesake in dir2 (or in the
// SharedSupport folder beside dir2), read with the file credentials of
// uid and gid: regular files byte for byte, bundles by their executables.
bool VLCompareClientFiles(const ns::Array& names, const std::string& dir1, const std::string& dir2, uid_t uid,
                          gid_t gid);
// The largest preference file startVerifyPreferenceFiles reads.
inline constexpr std::size_t kVLPreferenceFileLimit = std::size_t{4} << 20;
// Runs work that reads a client's files on the daemon's one thread for
// such work, in the order given, never on the main loop.
void VLRunClientFileWork(std::function<void()> work);

// The whole contents of the regular file at path (relative to dirFd), never
// through a link in its last component; nullopt when it cannot be read, or
// when it holds more than limit bytes (then *tooLarge, when given, is set,
// and nothing beyond the limit has been read).
std::optional<std::string> VLReadRegularFile(int dirFd, const std::string& path,
                                             std::size_t limit = SIZE_MAX, bool* tooLarge = nullptr);

// Runs block with the file-system user and group ids of uid and gid on the
// calling thread (Linux keeps them per thread), so that files are read and
// written as that user would; the daemon's own are restored afterwards.
void VLWithFileCredentials(uid_t uid, gid_t gid, const std::function<void()>& block);
