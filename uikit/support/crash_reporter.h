// KTCrashReporter: at each launch, the crash reports of the suite's
// programs from the last 24 hours that were not handled yet, offered to the
// user in a window.
//
//   auto reporter = KTCrashReporter::create();
//   reporter->submitNewCrashReportsShowingWindowOnlyForThisProcess();
//
// No report leaves the machine unasked: new reports open the window, which
// names each report; the user sends them with a comment and an address,
// saves them, or declines. Only with "KTCrashReporter_AlwaysSend" set (off
// by default) are other programs' reports sent without asking, as "Automatic
// crash report."; a crash of this program itself always opens the window.
// Without an upload address in this build the window offers "Save…" only.
//
// Handled reports ("KTCrashReporter_Reports", a list of {"KTReportPath",
// "KTReportDate"}) are remembered when the window closes, whatever the user
// chose, and after a silent send that succeeded; the list keeps only
// entries younger than 24 hours whose file still exists, so it never grows
// without end. A report's date is its file's modification time.
#pragma once

#include "platform/foundation/user_defaults.h"
#include "platform/foundation/value.h"
#include "uikit/support/support_log.h"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;

inline constexpr char KTCrashReporterReportsKey[] = "KTCrashReporter_Reports";
inline constexpr char KTCrashReporterEmailKey[] = "KTCrashReporter_Email";
inline constexpr char KTCrashReporterAlwaysShowUIKey[] = "KTCrashReporter_AlwaysShowUI";
inline constexpr char KTCrashReporterAlwaysSendKey[] = "KTCrashReporter_AlwaysSend";
inline constexpr char KTReportPathKey[] = "KTReportPath";
inline constexpr char KTReportDateKey[] = "KTReportDate";
// How long a report counts as new, in seconds.
inline constexpr double KTCrashReportMaxAge = 86400;

struct KTCrashReport {
    std::string path;
    ns::Date date;
    ns::Dict dictionary() const;
    static std::optional<KTCrashReport> fromDictionary(const ns::Dict& dict);
    friend bool operator==(const KTCrashReport&, const KTCrashReport&) = default;
};

class KTCrashReporter : public std::enable_shared_from_this<KTCrashReporter> {
public:
    // defaults: the application's domain unless given.
    static std::shared_ptr<KTCrashReporter> create(std::shared_ptr<ns::UserDefaults> defaults = nullptr);
    ~KTCrashReporter();

    const std::shared_ptr<KTSupportLog>& supportLog() const { return supportLog_; }

    void submitNewCrashReportsShowingWindowOnlyForThisProcess();
    void submitNewCrashReportsShowingWindowOnlyFor(const std::set<std::string>& names);
    void showWindowIfNewCrashReportsExists();
    static bool shouldShowWindowForReports(const std::vector<KTCrashReport>& reports,
                                           const std::set<std::string>& names);
    // Searches on the calling thread and calls block there.
    void loadCrashReports(const std::function<void(std::vector<KTCrashReport>)>& block);
    bool isNewReport(const KTCrashReport& report) const;
    void sendSilentCrashReportIncludingReports(const std::vector<KTCrashReport>& reports);
    void sendCrashReport();
    void saveCrashReport();
    void updateExistingReportsUsingNewReports(const std::vector<KTCrashReport>& reports);
    // 0 close, 1 send (the address is remembered first), 2 save; others
    // nothing.
    void buttonAction(int tag);
    void enableUI(bool enabled);
    // Remembers this launch's new reports as handled, then closes.
    void close();

    const std::vector<KTCrashReport>& existingCrashReports() const { return existing_; }
    const std::optional<std::vector<KTCrashReport>>& newCrashReports() const { return new_; }

    // The window and its controls (made on first use).
    QDialog* window();
    QLabel* messageTextField();
    QLabel* statusField();
    QProgressBar* progressBar();
    QPlainTextEdit* commentsField();
    QLineEdit* emailField();
    QPushButton* cancelButton();
    QPushButton* sendButton(); // null when this build sends nowhere
    QPushButton* saveButton();

    // A report file's record: its path and modification time.
    static std::optional<KTCrashReport> reportAtPath(const std::string& path);

private:
    explicit KTCrashReporter(std::shared_ptr<ns::UserDefaults> defaults);
    void buildWindow();
    void showStatus(const std::optional<std::string>& status);
    std::vector<KTCrashReport> pruned(std::vector<KTCrashReport> reports) const;

    std::shared_ptr<ns::UserDefaults> defaults_;
    std::shared_ptr<KTSupportLog> supportLog_;
    std::vector<KTCrashReport> existing_;
    std::optional<std::vector<KTCrashReport>> new_;

    QPointer<QDialog> window_;
    QLabel* message_ = nullptr;
    QLabel* reports_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* notice_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPlainTextEdit* comments_ = nullptr;
    QLineEdit* email_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* send_ = nullptr;
    QPushButton* save_ = nullptr;
};
