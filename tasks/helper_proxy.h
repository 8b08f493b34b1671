// VLHelperProxy: the application's one channel to velmorad.
//
// It forwards each command to the daemon over a VLDaemonConnection and adds:
// - delegate interposition: an asynchronous command's delegate (a task) is
//   kept in the delegate table under its identifier and the request is
//   tagged with it ("$uid$"), so the daemon's reports come back to the
//   proxy and go to the right delegate, on the main thread, after their
//   "info" was brought into the standard form;
// - safe answers: a call that fails on the channel (or that the daemon
//   answers with an error) becomes an ordinary answer: serial -1 followed
//   0.1 s later by a not-started end report, a "failed" dictionary, NO, -1
//   or nothing. A serial of 0 or below is never a started command.
// - the daemon's death: every command still waiting for its end ends at
//   once with "error" "failed", and the reconnect handler (when set) runs;
// - a daemon that stops answering (a request's reply time-out): the
//   connection is dropped, which makes the daemon abort this client's
//   commands, those commands end "failed" here, and the time-out handler
//   (when set) runs. There is no reconnection after a time-out.
//
//   auto proxy = VLHelperProxy::initWithPath(daemonPath, app, connection);
//   std::int32_t serial = proxy->startCommand("startScan:", request, task);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/foundation/value.h"

class VLDaemonConnection;

// What a command's delegate (and the application object) implements.
class VLUiDelegate {
public:
    virtual ~VLUiDelegate() = default;
    virtual void progressReport(const ns::Dict&) {}
    virtual void endAsyncCommand(const ns::Dict&) {}
    virtual void commandDidCancel(const ns::Dict&) {}
    // The identifier the proxy routes reports by; nullopt: no routing.
    virtual std::optional<std::string> delegateID() const { return std::nullopt; }
};

inline constexpr char vl_not_started_text[] = "Asynchronous command could not be started.";
inline constexpr char vl_daemon_lost_text[] = "The connection to velmorad was lost.";
inline constexpr char vl_daemon_timeout_text[] = "velmorad did not answer in time.";

class VLHelperProxy : public VLUiDelegate, public std::enable_shared_from_this<VLHelperProxy> {
public:
    // The shared proxy (made the first time), armed for connection: its
    // reports reach the proxy, its death fails the outstanding commands.
    static std::shared_ptr<VLHelperProxy> initWithPath(const std::string& helperPath,
                                                       std::shared_ptr<VLUiDelegate> defaultController,
                                                       std::shared_ptr<VLDaemonConnection> connection);
    static std::shared_ptr<VLHelperProxy> shared();
    // Replaces the connection (null clears it: commands then fail safely).
    static void setHelperProxy(std::shared_ptr<VLDaemonConnection> connection);

    // Runs on the main thread after the daemon died and the outstanding
    // commands were failed (the application relaunches and reconnects).
    void setReconnectHandler(std::function<void()> handler);
    // Runs on the main thread after a request timed out and the connection
    // was dropped.
    void setTimeoutHandler(std::function<void()> handler);

    // --- commands ---------------------------------------------------------
    // Any asynchronous command of the request table; the serial, or -1 (with
    // the not-started report 0.1 s later on the caller's run loop).
    std::int32_t startCommand(const std::string& selector, const ns::Dict& request,
                              std::shared_ptr<VLUiDelegate> delegate = {});
    // Any synchronous request that answers a result dictionary.
    ns::Dict callDictionary(const std::string& selector, const ns::Dict& request);
    std::int32_t openDevice(const ns::Dict& request);
    ns::Dict closeDevice(std::int32_t reference);
    std::int32_t getPID();
    bool isProcessRunning(const std::string& name);
    // One read of the first block of the whole disk named (nothing of it
    // comes back): true when velmorad read it.
    bool keepDiskAwake(const std::string& bsdName);
    bool setCustomIconWithICNSResource(const ns::Dict& request);
    bool installBackgroundMonitor();
    bool setupMinimalSystemEnvironment();
    void abortAsyncCommand(const ns::Dict& request);
    void respondToPrompt(const ns::Dict& request);
    void logWithLevel(std::int32_t level, const std::string& message);
    void uninstallBackgroundMonitor();
    void teardownMinimalSystemEnvironment();
    void setPreferences(const ns::Dict& prefs);
    // velmorad's "authorize": the disk action for this connection, polkit
    // asking the user as long as it takes. 0 when granted, else the
    // daemon's code (-60005 refused, -60006 the dialogue dismissed), -1 when
    // the daemon could not say.
    std::int64_t authorize();
    // Whether velmorad may let polkit ask the user for this connection's
    // requests (the agent asks without).
    void setAllowsUserInteraction(bool allowed);
    void quit();
    std::int32_t setBootVolume(const ns::Dict&) { return 45; } // never asks the daemon
    // Refused here (std::invalid_argument): the application shell sends
    // these to the daemon itself.
    void resetBootVolume();
    void setUIProxy(const std::string& bundlePath);
    // Whether each named item of the installed folder dir1 equals its
    // namesake in the bundle's folder dir2 (or the SharedSupport folder
    // beside it); false when the daemon cannot say.
    bool compareFiles(const ns::Array& names, const std::string& dir1, const std::string& dir2);

    // --- reports (any thread; delivered on the main thread) ----------------
    void progressReport(const ns::Dict& report) override;
    void endAsyncCommand(const ns::Dict& report) override;
    void commandDidCancel(const ns::Dict& report) override;

    // Delegates waiting for an end (tests and logs).
    std::size_t delegateCount() const;

private:
    VLHelperProxy() = default;
    std::shared_ptr<VLDaemonConnection> connection() const;
    void arm(std::shared_ptr<VLDaemonConnection> connection);
    void endCommand(const ns::Dict& report, bool cancelled);
    void daemonDied(const std::shared_ptr<VLDaemonConnection>& connection);
    void daemonTimedOut(const std::shared_ptr<VLDaemonConnection>& connection);
    // Clears the connection when it is `connection`; the delegates still
    // waiting, ended "failed" with `why`. False for an older connection.
    bool dropConnection(const std::shared_ptr<VLDaemonConnection>& connection, const char* why);
    void scheduleNotStarted(const ns::Dict& request, std::shared_ptr<VLUiDelegate> target);

    mutable std::mutex mutex_;
    std::shared_ptr<VLDaemonConnection> connection_;
    std::shared_ptr<VLUiDelegate> defaultController_;
    std::string helperPath_;
    std::function<void()> reconnect_;
    std::function<void()> timedOut_;
    std::map<std::string, std::shared_ptr<VLUiDelegate>> delegates_;
};

// compareFiles:directory1:directory2: on a connection (before a proxy is
// armed on it, as the launcher checks a daemon it reached): false unless
// velmorad answers YES.
bool VLCompareInstalledFiles(const std::shared_ptr<VLDaemonConnection>& connection, const ns::Array& names,
                             const std::string& dir1, const std::string& dir2);

// The standard form of a report's "info": the text after "ERROR," with
// its code moved to the end and into "errCode" (see the .cpp).
ns::Dict VLStandardizedHelperResults(const ns::Dict& results);
