// velmorad's application object and the process-wide facts every part of
// the daemon asks for: minimal-system mode, the folder of the suite's tools,
// the installed bundle (the daemon-wide texts, the bundle path given to the
// tools) and the bundle of the client being answered, the client's last
// preferences; and the route of every text message of the
// daemon into its trace log.
//
//   auto app = KTApplication::create<VLHelperApp>();
//   std::string vlscan = VLToolsFolder() + "/vlscan";
//   result.set("info", VLLocalizedString("An unrecoverable error occurred. (Abnormal exit: %d)"));
//   args.push_back("-B"); args.push_back(VLToolBundlePath());
//
// The tools folder is a build setting (VELMORA_TOOLS_DIR, the installed
// suite's folder), never the daemon's argv[0], its environment or a client:
// a test may replace it only while the real and effective user ids are
// equal, so a set-uid daemon cannot be pointed at other programs.
#pragma once

#include "appframework/application.h"
#include "base/text_log.h"
#include "daemon/protocol/daemon_protocol.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/value.h"

#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

// The name the daemon's command server is vended under.
inline constexpr const char* vl_daemon_service_name = vld::kServiceName;

// The daemon's exit status when its command server cannot take the name.
inline constexpr int vl_exit_service_unavailable = 74;

class VLHelperApp : public KTApplication {
public:
    // Starts the command server under vl_daemon_service_name; false when
    // the name is taken or cannot be registered.
    using ServerStarter = std::function<bool(VLHelperApp& app)>;
    // Starts the clean-up of temporary files that interrupted free-space
    // erasures left behind, once the server runs.
    using CleanupStarter = std::function<void(VLHelperApp& app)>;

    // Blocks the signals the daemon observes (the base's set and SIGQUIT)
    // in the calling thread. The entry calls it first thing, before any
    // thread (the trace writer) starts, so that every thread inherits the
    // mask and the signals reach the observers on the main run loop.
    static bool blockDaemonSignals();

    // The shared application object when it is a VLHelperApp, else null.
    static std::shared_ptr<VLHelperApp> shared();

    // The "s" option, or the machine booted for rescue work.
    static bool minimalSystem();

    // The folder of the suite's tools and data files (VLToolsFolder).
    static std::string toolsFolder();

    // The home folder of the real user from the user database, else $HOME
    // (only while the real and effective ids are equal), else "/tmp".
    static std::string homeDir();

    // Writes the message as one trace record of trace subsystem 0, event 0,
    // at the mapped level (vl_app_trace_level), and into the text log file
    // when one is open. Empty messages are dropped.
    void logWithLevelv(int level, const char* format, va_list arguments) override
        __attribute__((format(printf, 3, 0)));

    // Opens the daemon's text log file in the machine's log folder
    // (/var/log/velmora by build setting) when the daemon runs as root.
    bool openTextLog();

    // Launch, on the main thread, before the run loop:
    //  - SIGHUP, SIGTERM and SIGQUIT end the daemon with status 0 (through
    //    terminate(), from the main run loop);
    //  - the text-logger sink becomes the process's text logger, at text
    //    level 7 when the trace log is open with its rejects log;
    //  - the daemon folder is stored (executablePath) and the text log file
    //    opened (openTextLog); the per-user support folder is made when
    //    missing (applicationSupportPath);
    //  - a background block writes the working folder, the daemon folder's
    //    owner and mode with the process's ids, and the arguments into the
    //    trace log.
    void applicationWillFinishLaunching(const ns::Notification* notification = nullptr) override;
    // Starts the command server (setServerStarter); when it cannot have its
    // name: "Can't register connection <name>" (level 1), one second's
    // pause and the end of the process with status 74. Otherwise starts the
    // clean-up (setCleanupStarter) and marks the launch complete.
    void applicationDidFinishLaunching(const ns::Notification* notification = nullptr) override;
    // Writes out what the text log file and the trace log hold.
    void applicationWillTerminate(const ns::Notification* notification = nullptr) override;

    void setServerStarter(ServerStarter starter);
    void setCleanupStarter(CleanupStarter starter);

    // The daemon folder stored at will-finish-launching (the tools folder
    // of the build, VLToolsFolder); empty before.
    std::string executablePath() const;

    // Done once the background block of the launch has run (a future
    // without state before the launch).
    std::shared_future<void> startupBlock() const;

    ns::Dict preferences() const;
    void setPreferences(const ns::Dict& preferences);
    std::shared_ptr<ns::Bundle> velmoraBundle() const;
    void setVelmoraBundle(std::shared_ptr<ns::Bundle> bundle);

protected:
    VLHelperApp() = default;
    friend class KTApplication;

private:
    void writeTextLogFile(int level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    mutable std::mutex mutex_;
    ServerStarter serverStarter_;
    CleanupStarter cleanupStarter_;
    std::string executablePath_;
    std::shared_future<void> startupBlock_;
    ns::Dict preferences_;
    std::shared_ptr<ns::Bundle> velmoraBundle_;
};

// The folder of the suite's tools; see the top of this file.
std::string VLToolsFolder();
// Replaces the tools folder for tests; empty removes the replacement.
// Ignored while the real and effective user ids differ.
void VLSetToolsFolderOverride(const std::string& folder);

// The localized text of an English key: from the bundle of the client
// being answered on the main thread (VLClientStringsScope), else from the
// daemon-wide bundle (velmoraBundle, which only the installed suite's
// bundle may be); the key itself without a bundle, in minimal-system mode,
// or when the bundle has no text for it. Any thread (others wait for the
// main queue, and get the daemon-wide texts).
std::string VLLocalizedString(const std::string& key);

// While one lives (main thread only), VLLocalizedString looks texts up in
// the bundle of the client it is made for: one client's strings never
// reach another's answers. Scopes nest; a null bundle means the
// daemon-wide texts.
class VLClientStringsScope {
public:
    explicit VLClientStringsScope(std::shared_ptr<ns::Bundle> bundle);
    ~VLClientStringsScope();
    VLClientStringsScope(const VLClientStringsScope&) = delete;
    VLClientStringsScope& operator=(const VLClientStringsScope&) = delete;

private:
    std::shared_ptr<ns::Bundle> previous_;
};

// The bundle path given to the drive tools after "-B": the client's bundle,
// or the fixed placeholder path in minimal-system mode or without a client.
std::string VLToolBundlePath();
inline constexpr const char* vl_placeholder_bundle_path = "/tmp/3BD89698CF824A11BE31C25FDEBF542B";

// Trace level of a text level of logWithLevel (0,1 -> 1, 2 -> 2, 3 -> 3,
// 4 -> 4, 10 -> 5, 15 -> 6, 16 -> 7, anything else -> 3).
int vl_app_trace_level(int level);
// The daemon's text-logger sink is KT::log::kttracelog_sink (base/text_log.h).
