// KTSMJobServer: the application object of the privileged helper
// com.kestrunelabs.Velmora.vurid, which the system's service manager starts
// as root when the main application first connects to its socket.
//
// It vends one message service under its own name and knows three message
// types:
//   "KTinstall"    {"KTurl": bundle URL, "KTroot": install root URL (test
//                   builds only)} -> "KTresponse" with the installer's error
//   "KTuninstall"  {"KTurl", "KTuninstallHost": bool, "KTroot" (test builds
//                   only)} -> "KTresponse"; on
//                   success with the flag, the bundle goes to the Trash of
//                   the user at the console (helper/trash.h)
//   "removeSelf_"  deletes the program named by the job and ends; no reply
// A type it does not know is dropped without a reply. It ends by itself
// after an idle time (helper/idle_exit.h).
//
// Peers are decided when they connect, before anything they send is read
// (decideOnPeer): a peer that is not the installed application, or not an
// administrator (helper/peer_policy.h), gets one fixed EPERM "KTresponse"
// as the answer to its requests and is closed. The decision is made again
// for each request of an accepted peer.
//
// What it refuses, each answered with an error reply (NSPOSIXErrorDomain)
// when the request asked for one, never with an exception out of the
// service:
//   EPERM   a peer that is no longer the process that connected, or no
//           longer passes the peer policy; a bundle that is not the
//           installed, root-owned application bundle; an install root in a
//           production build;
//   EINVAL  an envelope without a valid tag, a message that is not a
//           dictionary or has no type, and the handlers' own refusals
//           ("nil @ 21!" and the like, the reason under
//           NSLocalizedFailureReasonErrorKey).
//
// Threads: messages are dispatched on the default-priority queue, several
// at a time; the handler table is guarded by a read-write lock; the
// installer's completions, the idle timer and terminate run on the main
// run loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "appframework/application.h"
#include "helper/idle_exit.h"
#include "appframework/peer_policy.h"
#include "appframework/trash.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"

class KTIPCConnection;
class KTIPCMessage;
struct KTIPCPeerVerdict;
class KTTrustedInstaller;

namespace ns {
class RunLoop;
}

// Posted on ns::NotificationCenter::defaultCenter() after every successful
// install, no object, {"KTurl": the bundle URL}.
inline constexpr char KTInstallDidInstallNotification[] = "KTInstallDidInstallNotification";

// Message types and keys.
inline constexpr char KTSMJobInstallMessageType[] = "KTinstall";
inline constexpr char KTSMJobUninstallMessageType[] = "KTuninstall";
inline constexpr char KTSMJobRemoveSelfMessageType[] = "removeSelf_";
inline constexpr char KTSMJobResponseMessageType[] = "KTresponse";
inline constexpr char KTSMJobURLKey[] = "KTurl";
inline constexpr char KTSMJobRootKey[] = "KTroot";
inline constexpr char KTSMJobUninstallHostKey[] = "KTuninstallHost";

// The text logged when the job names no program.
inline constexpr char KTSMJobRemoveSelfFailedText[] = "could not find job path, removeSelf failed!";
// The longest request frame the helper reads from a peer it accepted. Its
// requests name a bundle and little else, so a peer that announces more is
// closed before the helper holds its bytes.
inline constexpr std::uint32_t KTSMJobMaxRequestLength = 1024 * 1024;

// A request the helper refuses: answered with an error reply of this POSIX
// code and reason. The handlers' "nil @ %d!" refusals are
// std::invalid_argument (EINVAL).
class KTHelperRefusal : public std::runtime_error {
public:
    KTHelperRefusal(int code, const std::string& reason) : std::runtime_error(reason), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

struct KTSMJobServerSettings {
    // The service name and job label (the program's CFBundleIdentifier).
    std::string serviceName;
    // The only bundle the helper acts for.
    std::string installedBundlePath;
    KTHelperPeerPolicy peerPolicy;
    // The console user (empty: KTConsoleUserID) and the account of a user
    // (empty: KTAccountForUser), for the Trash.
    std::function<std::optional<uid_t>()> consoleUser;
    std::function<std::optional<KTConsoleUser>(uid_t)> account;
    // The loop of the idle timer and its clock (null: ns::RunLoop::main()).
    std::shared_ptr<ns::RunLoop> loop;
    // Honoured only by the helper built for tests: install roots ("KTroot").
    bool acceptsInstallRoot = false;
};

class KTSMJobServer : public KTApplication {
public:
    using MessageHandler = std::function<void(const std::shared_ptr<KTIPCMessage>&)>;

    // The settings the program is built with (install paths of the build).
    static KTSMJobServerSettings builtInSettings(const std::string& serviceName);

    // The process's application object when it is a KTSMJobServer.
    static std::shared_ptr<KTSMJobServer> server();

    ~KTSMJobServer() override;

    // Under the write lock: stores handler for type; an empty handler removes
    // the type.
    void setHandler(MessageHandler handler, const std::string& type);
    // Under the read lock; empty when the type has none.
    MessageHandler handlerForMessageType(const std::string& type) const;

    const std::string& serviceName() const { return serviceName_; }
    void setServiceName(std::string name) { serviceName_ = std::move(name); }
    const KTSMJobServerSettings& settings() const { return settings_; }

    // The job of serviceName from the service manager: the system domain
    // when running as root, else the user's; nullopt when there is none.
    std::optional<ns::Dict> jobDictionary() const;

    // Start-up: service connection, tag block, removeSelf_ handler, idle
    // timer. Ends the process when the service cannot be made.
    void applicationDidFinishLaunching(const ns::Notification* notification = nullptr) override;

    // The service's decision on a peer when it connects, before anything
    // it sent is read: the peer policy (helper/peer_policy.h); a refused
    // peer gets an EPERM "KTresponse" to its requests and is closed.
    KTIPCPeerVerdict decideOnPeer(const std::optional<ipc::PeerCredentials>& peer) const;

    // The service's handler block: one received message (null after an
    // undecodable envelope).
    void dispatch(const std::shared_ptr<KTIPCMessage>& message);

    // The three handlers (public for the tests).
    void installMessage(const std::shared_ptr<KTIPCMessage>& message);
    void uninstallMessage(const std::shared_ptr<KTIPCMessage>& message);
    void removeSelfMessage(const std::shared_ptr<KTIPCMessage>& message);

    std::shared_ptr<KTIPCConnection> serviceConnection() const;
    KTHelperIdleExit& idleExit() { return *idleExit_; }

protected:
    friend class KTApplication;
    explicit KTSMJobServer(KTSMJobServerSettings settings);

private:
    std::shared_ptr<ns::RunLoop> loop() const;
    // Sends the reply made for request with an error, when the request asked
    // for a reply.
    void refuse(const std::shared_ptr<KTIPCMessage>& request, int code, const std::string& reason) const;
    void sendReply(const std::shared_ptr<KTIPCMessage>& request, const std::shared_ptr<KTIPCMessage>& reply) const;
    // The bundle path of a request's "KTurl", checked; raises the refusals.
    std::string bundlePathOf(const KTIPCMessage& message, int urlStep) const;
    // "KTroot": the installer's install root in the helper built for tests;
    // refused (EPERM) by the production helper.
    void applyInstallRoot(const KTIPCMessage& message, KTTrustedInstaller& installer) const;
    // The trusted installer of the bundle at bundlePath, its install root
    // applied; raises the refusals (bundleStep: no bundle there,
    // installerStep: no installer for it).
    std::shared_ptr<KTTrustedInstaller> installerFor(const KTIPCMessage& message, const std::string& bundlePath,
                                                     int bundleStep, int installerStep) const;
    void moveToTrash(const std::string& bundlePath) const;

    KTSMJobServerSettings settings_;
    std::string serviceName_;

    mutable std::shared_mutex handlersLock_;
    std::unordered_map<std::string, MessageHandler> handlers_;

    std::unique_ptr<KTHelperIdleExit> idleExit_;
    // A random mark the tag block puts into every packet whose tag verified;
    // a peer cannot forge it.
    std::string tagMark_;

    mutable std::mutex stateMutex_;
    std::shared_ptr<KTIPCConnection> service_;
    ns::NotificationCenter::ObserverToken willFinishObserver_;
    ns::NotificationCenter::ObserverToken willStartObserver_;
    ns::NotificationCenter::ObserverToken diedObserver_;
};
