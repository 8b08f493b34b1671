// The application's side of the privileged helper
// com.kestrunelabs.Velmora.vurid, which installs and removes the parts of
// the product that live in system places, owned by root.
//
// KTSMJobClient installs the helper (blessing, platform/launchd), replaces
// it when the copy inside the application bundle has another
// CFBundleVersion, removes it, and opens the privileged connection to it:
// the message transport of KTIPCConnection to the system socket of the
// service, every envelope tagged with KTIPCServiceTagBlock(name).
// KTTrustedInstallClient sends the helper its requests; KTRunTrustedInstall
// is the blocking entry the application shell calls at start-up (install)
// and when the user uninstalls the product.
//
//   std::int64_t code = KTRunTrustedInstall(0, 0);  // 0 on success
//
// Messages (values are property-list values; "KTurl" is the main bundle's
// "file://" URL string, set on every request by sendMessage):
//   "KTinstall"    {"KTurl", "KTroot": URL string of an install root, only
//                   when one is given}               -> "KTresponse"
//   "KTuninstall"  {"KTurl", "KTuninstallHost": bool, always present}
//                                                    -> "KTresponse"
//   "removeSelf_"  {}                                -> none
// A reply's error (under "_err_") is the helper's failure; no error is
// success.
//
// Errors made here:
//   NSPOSIXErrorDomain KTHelperClientErrorNoReply (72, the BSD EBADRPC,
//       which Linux lacks)  a request got no reply, or a reply whose error
//                           cannot be read
//   NSPOSIXErrorDomain ENOTCONN  the helper could be neither found installed
//                           nor installed and reached
//   "KTTrustedInstaller" 2074984176 (0x7BADBEF0)  blessing failed with code 9
//                           (launchd::kJobErrorJobMustBeEnabled) of
//                           "CFErrorDomainLaunchd"
//
// Authorization on Linux: root holds every right in the process; any other
// user is asked by pkexec's own dialog when blessing or removal runs the
// installed helper as root (platform/launchd/service_management.h). A
// dismissed or refused pkexec prompt is an authorization that was not
// obtained: blessing is not retried and no error is reported, as when the
// prompt of authRefWithRight itself is refused.
//
// "Bringing the application to the front" after a prompt means nothing
// outside a GUI: it is the environment's `activate` hook, empty unless the
// GUI program sets one.
//
// Threads: connecting runs on KT::async::default_queue(); the completion
// blocks of both classes run on that queue too. The waits of the protocol
// (200 ms before reaching a newly blessed helper and between two blessing
// attempts, 1 s for an outdated helper to leave) go through the
// environment's `sleep`, so tests replace them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "platform/launchd/service_management.h"

class KTIPCConnection;
class KTIPCMessage;

// The helper's job label, which is also its service name.
inline constexpr char KTPrivilegedHelperLabel[] = "com.kestrunelabs.Velmora.vurid";

// Message types and keys of the helper's protocol.
inline constexpr char KTHelperInstallMessageType[] = "KTinstall";
inline constexpr char KTHelperUninstallMessageType[] = "KTuninstall";
inline constexpr char KTHelperRemoveSelfMessageType[] = "removeSelf_";
inline constexpr char KTHelperResponseMessageType[] = "KTresponse";
inline constexpr char KTHelperURLKey[] = "KTurl";
inline constexpr char KTHelperRootKey[] = "KTroot";
inline constexpr char KTHelperUninstallHostKey[] = "KTuninstallHost";

// The error KTRunTrustedInstall gives when blessing failed with
// launchd::kJobErrorJobMustBeEnabled.
inline constexpr char KTTrustedInstallErrorDomain[] = "KTTrustedInstaller";
inline constexpr std::int64_t KTTrustedInstallErrorBlessFailed = 0x7BADBEF0; // 2074984176
// NSPOSIXErrorDomain: no usable reply (the number of BSD's EBADRPC; the
// error carries its own description because Linux gives 72 another name).
inline constexpr std::int64_t KTHelperClientErrorNoReply = 72;
inline constexpr char KTHelperClientNoReplyText[] = "RPC struct is bad";

// Localisation keys of the prompts (default table of the main bundle),
// each filled with the bundle's CFBundleName.
inline constexpr char KTHelperInstallPromptKey[] = "Install %@";
inline constexpr char KTHelperUninstallPromptKey[] = "Uninstall %@";

// Log texts.
inline constexpr char KTHelperBlessFailedFormat[] = "Failed to bless job: %s\n";
inline constexpr char KTHelperRemoveFailedFormat[] = "Failed to uninstall system daemon job: %s\n";
inline constexpr char KTHelperRightFailedFormat[] = "Failed to get right %s: %s";

class KTSMJobClient {
public:
    using ConnectHandler = std::function<void(std::shared_ptr<KTSMJobClient> job, std::optional<ns::Error> error)>;
    using JobHandler = std::function<void(std::shared_ptr<KTSMJobClient> job)>;

    // What the job client works through. An empty member means the
    // platform's own, given in its comment; tests replace members.
    struct Environment {
        // launchd::JobCopyDictionary in the system domain.
        std::function<std::optional<ns::Dict>(const std::string& label)> copyJobDictionary;
        // launchd::copyInfoDictionaryForExecutable: the information
        // dictionary a helper program carries inside its executable.
        std::function<std::optional<ns::Dict>(const std::string& programPath)> copyInfoDictionaryForProgram;
        // launchd::Authorization::withRight; *error says why there is none.
        std::function<std::optional<launchd::Authorization>(const std::string& right, const std::string& prompt,
                                                            ns::Error* error)>
            authorize;
        // launchd::JobBless in the system domain from bundlePath.
        std::function<bool(const std::string& label, const std::string& bundlePath,
                           const std::optional<launchd::Authorization>& authorization, ns::Error* error)>
            bless;
        // launchd::JobRemove in the system domain.
        std::function<bool(const std::string& label, const std::optional<launchd::Authorization>& authorization,
                           ns::Error* error)>
            remove;
        // KTIPCConnection::connectionWithXPCServiceName(name, true); the
        // client adds the service tag block.
        std::function<std::shared_ptr<KTIPCConnection>(const std::string& name)> connect;
        // kt_usleep.
        std::function<void(std::uint64_t microseconds)> sleep;
        // ns::Bundle::mainBundle()'s folder.
        std::function<std::string()> mainBundlePath;
        // Brings the application to the front; nothing by default.
        std::function<void()> activate;
    };

    // Replaces the environment for the whole process (empty members: the
    // platform's); environment() answers it with every member filled.
    static void setEnvironment(Environment environment);
    static void resetEnvironment() { setEnvironment({}); }
    static Environment environment();

    // A job client for a connection made for name.
    static std::shared_ptr<KTSMJobClient> jobClientWithConnection(std::shared_ptr<KTIPCConnection> connection,
                                                                  std::string name);
    // Closes the connection.
    ~KTSMJobClient();
    KTSMJobClient(const KTSMJobClient&) = delete;
    KTSMJobClient& operator=(const KTSMJobClient&) = delete;

    const std::string& name() const { return name_; }
    const std::shared_ptr<KTIPCConnection>& connection() const { return connection_; }

    // On the default queue: use the installed helper when its version is
    // that of the bundle's copy and it can be reached; otherwise bless the
    // bundle's copy, wait 200 ms and reach it. The handler receives the job
    // client, or null with the blessing's error (nullopt when no
    // authorization was had).
    static void connectToPrivilegedServiceNamed(const std::string& name, ConnectHandler handler);
    static void connectToPrivilegedServiceNamed(const std::string& name, JobHandler handler);

    // True when the system domain has the job and its program's
    // CFBundleVersion equals that of the copy inside the main bundle.
    // Otherwise false, after asking a running helper to remove itself
    // ("removeSelf_") and giving it 1 s to leave.
    static bool isBlessedJobInstalled(const std::string& name);
    // Blesses the bundle's copy of the helper after authorization (install
    // prompt); a failed blessing is tried once more 200 ms later. *error
    // receives the last attempt's error (nullopt on success) and is left
    // alone when no authorization was had.
    static bool installBlessedJobWithName(const std::string& name, std::optional<ns::Error>* error = nullptr);
    // uninstallSystemDaemonWithName.
    static bool removePrivilegedServiceNamed(const std::string& name);
    // Removes the job from the system domain after authorization (uninstall
    // prompt); failures are logged.
    static bool uninstallSystemDaemonWithName(const std::string& name);
    // An authorization that holds the right, or nullopt (logged at debug
    // level).
    static std::optional<launchd::Authorization> authRefWithRight(const std::string& right,
                                                                  const std::string& prompt);

    // A new connection to the privileged service name, tagged with
    // KTIPCServiceTagBlock(name); null when it cannot be reached.
    static std::shared_ptr<KTIPCConnection> privilegedConnection(const std::string& name);
    // <main bundle>/Contents/Library/LaunchServices/<name>
    static std::string bundledHelperPath(const std::string& name);

    // The prompts: the main bundle's localisation of "Install %@" /
    // "Uninstall %@" filled with its CFBundleName, then two line feeds.
    // Worked out once per main bundle.
    static std::string installPrompt();
    static std::string uninstallPrompt();

private:
    KTSMJobClient(std::shared_ptr<KTIPCConnection> connection, std::string name);

    std::string name_;
    std::shared_ptr<KTIPCConnection> connection_;
};

class KTTrustedInstallClient {
public:
    // Receives the outcome (nullopt: success) on the default queue.
    using Completion = std::function<void(std::optional<ns::Error> error)>;

    static void installUsingJob(const std::shared_ptr<KTSMJobClient>& job, Completion completion);
    // "KTinstall"; with root, "KTroot" = the root's "file://" URL string.
    static void installUsingJob(const std::shared_ptr<KTSMJobClient>& job, const std::optional<std::string>& root,
                                Completion completion);
    // "KTuninstall" with "KTuninstallHost" = movingSelfToTrash. On success
    // the helper's job is removed (removePrivilegedServiceNamed, which may
    // prompt) before the completion runs; a failed removal is logged and
    // the uninstall still counts as successful.
    static void uninstallUsingJob(const std::shared_ptr<KTSMJobClient>& job, bool movingSelfToTrash,
                                  Completion completion);
    // The same with "KTroot" when a root is given: the folder the items were
    // installed below. Only the helper built for tests honours a root; the
    // installed helper refuses it (EPERM).
    static void uninstallUsingJob(const std::shared_ptr<KTSMJobClient>& job, bool movingSelfToTrash,
                                  const std::optional<std::string>& root, Completion completion);
    // Sets "KTurl" on message, sends it on the job's connection and passes
    // the reply's error on; KTHelperClientErrorNoReply without a reply.
    static void sendMessage(const std::shared_ptr<KTIPCMessage>& message, const std::shared_ptr<KTSMJobClient>& job,
                            Completion completion);
};

// Connects to the helper (installing it when needed) and runs an install
// (uninstall == 0) or an uninstall (uninstall != 0; moveToTrash != 0 also
// moves the application bundle to the Trash of the user at the console).
// Blocks until the outcome is known: 0 on success, otherwise the error's
// code (see above).
extern "C" std::int64_t KTRunTrustedInstall(int uninstall, int moveToTrash);

// What an uninstall answers when the user refused or dismissed the
// administrator prompt (the platform's errAuthorizationCanceled).
inline constexpr std::int64_t KTHelperClientErrorCanceled = -60006;

// An uninstall that reaches the helper first (blessing it when needed,
// which may prompt), then runs beforeRequest on the default queue, then
// sends "KTuninstall" (moveToTrash: the bundle goes to the Trash too) and
// waits for the outcome: 0 on success; KTHelperClientErrorCanceled when
// blessing had no authorization, and then beforeRequest has not run;
// ENOTCONN or 0x7BADBEF0 as for KTRunTrustedInstall; otherwise the
// helper's error code. So what must stop before the uninstall stops only
// once the user has said yes.
std::int64_t KTRunTrustedUninstall(bool moveToTrash, const std::function<void()>& beforeRequest);
