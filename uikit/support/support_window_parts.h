// What the crash-report window and the support window share: the status
// line, the progress bar and, in a build that sends nowhere, the notice
// that says so.
#pragma once

#include <QString>

#include <string>

class QLabel;
class QProgressBar;
class QVBoxLayout;

struct KTSupportStatusRow {
    QLabel* status = nullptr;
    QProgressBar* progress = nullptr; // hidden until work runs
    QLabel* notice = nullptr;         // null when the build can send
};

// Adds the row to layout; notice (localised by the caller) shows when
// canSend is false.
KTSupportStatusRow KTAddSupportStatusRow(QVBoxLayout* layout, bool canSend, const std::string& notice);

// Shows the progress bar as running (indeterminate) or hides it.
void KTSetSupportProgressRunning(QProgressBar* progress, bool running);

inline QString KTSupportText(const std::string& text)
{
    return QString::fromStdString(text);
}
