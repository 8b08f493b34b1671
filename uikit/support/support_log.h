// KTSupportLog: what one support log holds, its collection into an archive
// and the upload of that archive.
//
//   auto log = KTSupportLog::create();
//   log->setUserEmail("ann@example.org");
//   log->setHandler([](KTSupportLogStore& store) { store.addPath(logsFolder); });
//   log->submitWithHandler([](const std::optional<std::string>& status, int phase) { show(status, phase); });
//
// The archive (KTSupportLogStore) holds, from steps that run side by side:
//   "Screenshots/<title>.png"      includeAppScreenshots: every visible
//                                  top-level window not excluded ("/" and
//                                  ":" of the title become "-")
//   "Info.xml"                     always (below)
//   what the handler adds          handler set
//   each crash report, by its path crash reports added
//   "System Profile (full).txt"    useFullSystemProfile, else
//   "System Profile.txt"           the short profile (KTSupportUtils)
//   "System Log.txt"               useFullSystemLog: the current boot's
//                                  journal, else
//   "System Log (filtered).txt"    the last 24 hours of the suite's processes
//
// Info.xml: <info> with isCrashReport, email and comment (each left out
// when empty after trimming), date (seconds since 1970), product, version,
// build, buildID, buildTimestamp: the main bundle's facts.
//
// Statuses go to the status handler on the main thread, phases 1 collecting
// ("Collecting data…", "Collecting data (%.0f%%)…"), 2 sending ("Sending…",
// "Sending (%.0f%%)…"), then (no text) 3 sent or 4 failed. Sending succeeds
// only on HTTP 200 with the reply "true" exactly: no reply at all is
// EHOSTUNREACH, any other reply EBADMSG (POSIX domain). The archive is
// removed after every outcome, once the errorHandler (called on failure
// with the error and the archive's path) has returned; the errorHandler may
// move the archive away first to keep it.
#pragma once

#include "platform/foundation/error.h"
#include "platform/foundation/value.h"
#include "uikit/support/support_log_store.h"

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

enum KTSupportLogPhase : int {
    KTSupportLogPhaseCollecting = 1,
    KTSupportLogPhaseSending = 2,
    KTSupportLogPhaseSent = 3,
    KTSupportLogPhaseFailed = 4,
};

using KTSupportLogStatusHandler = std::function<void(const std::optional<std::string>& status, int phase)>;
// Ends a collected support log: phase 3 or 4, and the error of a failure.
using KTSupportLogCompletion = std::function<void(int phase, const std::optional<ns::Error>& error)>;

// What was collected, for the window that shows it before anything is sent.
struct KTSupportLogArchive {
    std::string path;
    std::string fileName;
    std::vector<XarFile> entries; // the table of contents
    std::uint64_t size = 0;       // the archive's bytes
};

// Receives the post dictionary ({"file": {file name, archive bytes}}), what
// it holds, and the completion to call once (which removes the archive).
using KTSupportLogUploadStep =
    std::function<void(const ns::Dict& post, const KTSupportLogArchive& archive, KTSupportLogCompletion completion)>;

// The key of the archive in the post dictionary.
inline constexpr char KTSupportLogPostFileKey[] = "file";

class KTSupportLog : public std::enable_shared_from_this<KTSupportLog> {
public:
    static std::shared_ptr<KTSupportLog> create();

    const std::optional<std::string>& userEmail() const { return userEmail_; }
    void setUserEmail(std::optional<std::string> email) { userEmail_ = std::move(email); }
    const std::optional<std::string>& userComment() const { return userComment_; }
    void setUserComment(std::optional<std::string> comment) { userComment_ = std::move(comment); }
    bool useFullSystemProfile() const { return useFullSystemProfile_; }
    void setUseFullSystemProfile(bool full) { useFullSystemProfile_ = full; }
    bool useFullSystemLog() const { return useFullSystemLog_; }
    void setUseFullSystemLog(bool full) { useFullSystemLog_ = full; }
    void setHandler(std::function<void(KTSupportLogStore&)> handler) { handler_ = std::move(handler); }
    std::set<std::string>& ancillaryProcesses() { return ancillaryProcesses_; }
    // Whether the application's own items may name drives by their serial
    // numbers and persistent identifiers (off unless the user ticks it);
    // the handler reads it when the log is collected.
    bool includeDriveIdentifiers() const { return includeDriveIdentifiers_.load(); }
    void setIncludeDriveIdentifiers(bool include) { includeDriveIdentifiers_.store(include); }
    bool includeAppScreenshots() const { return includeAppScreenshots_; }
    void setIncludeAppScreenshots(bool include) { includeAppScreenshots_ = include; }
    void setWindowsToExcludeFromScreenshots(std::vector<QPointer<QWidget>> windows) { excluded_ = std::move(windows); }
    int qualityOfService() const { return qualityOfService_; }
    void setQualityOfService(int qos) { qualityOfService_ = qos; }
    void setErrorHandler(std::function<void(const ns::Error&, const std::string& archivePath)> handler)
    {
        errorHandler_ = std::move(handler);
    }
    // Where submitWithHandler sends: the build's address (KTAppSupportUploadURL)
    // unless set; empty: sending fails at once (ENOTSUP), nothing sent.
    const std::string& uploadURL() const { return uploadURL_; }
    void setUploadURL(std::string url) { uploadURL_ = std::move(url); }

    void addCrashReport(const std::string& path);
    const std::set<std::string>& crashReports() const { return crashReports_; }
    bool isCrashReport() const { return !crashReports_.empty(); }

    // Collects, then uploads. An empty handler raises std::invalid_argument
    // ("nil statusHandler"). Main thread.
    void submitWithHandler(KTSupportLogStatusHandler statusHandler);
    // Collects and hands the archive to uploadStep on the main thread.
    void generatePostDictionary(KTSupportLogStatusHandler statusHandler, KTSupportLogUploadStep uploadStep, int qos);

    // The Info.xml document for these facts.
    static std::string infoDocument(bool isCrashReport, const std::string& email, const std::string& comment,
                                    const ns::Date& date);
    // A window title as a screenshot's entry name.
    static std::string screenshotName(const std::string& title);

    // The upload step of submitWithHandler: sends the post dictionary to
    // url and ends the log by the reply.
    static void upload(const ns::Dict& post, const std::string& url, const KTSupportLogStatusHandler& status,
                       const KTSupportLogCompletion& completion);

private:
    KTSupportLog();

    std::optional<std::string> userEmail_;
    std::optional<std::string> userComment_;
    bool useFullSystemProfile_ = false;
    bool useFullSystemLog_ = false;
    std::function<void(KTSupportLogStore&)> handler_;
    std::set<std::string> ancillaryProcesses_;
    bool includeAppScreenshots_ = false;
    std::atomic<bool> includeDriveIdentifiers_{false};
    std::vector<QPointer<QWidget>> excluded_;
    int qualityOfService_ = 25;
    std::function<void(const ns::Error&, const std::string&)> errorHandler_;
    std::set<std::string> crashReports_;
    std::string uploadURL_;
};
