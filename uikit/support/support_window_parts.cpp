/*
 * Builds the status line, progress bar and optional notice into the caller's layout and hands back
 * plain pointers for later updates; the builder sets the bar's idle state through the same
 * function that later starts and stops it.
 */
#include "uikit/support/support_window_parts.h"

#include "platform/foundation/bundle.h"

#include <QLabel>
#include <QProgressBar>
#include <QVBoxLayout>

KTSupportStatusRow KTAddSupportStatusRow(QVBoxLayout* layout, bool canSend, const std::string& notice)
{
    KTSupportStatusRow row;
    row.status = new QLabel;
    row.status->setObjectName("statusField");
    row.status->setAccessibleName(KTSupportText(ns::localized("Status")));
    row.status->setWordWrap(true);
    layout->addWidget(row.status);
    row.progress = new QProgressBar;
    row.progress->setObjectName("progressBar");
    row.progress->setAccessibleName(KTSupportText(ns::localized("Progress")));
    row.progress->setTextVisible(false);
    KTSetSupportProgressRunning(row.progress, false);
    layout->addWidget(row.progress);
    if (!canSend) {
        row.notice = new QLabel(KTSupportText(notice));
        row.notice->setObjectName("sendingNotSetUp");
        row.notice->setWordWrap(true);
        row.notice->setAccessibleName(row.notice->text());
        layout->addWidget(row.notice);
    }
    return row;
}

void KTSetSupportProgressRunning(QProgressBar* progress, bool running)
{
    // Qt draws a bar whose minimum and maximum are both 0 as busy; a range of 0 to 1 ends that
    // state.
    progress->setRange(0, running ? 0 : 1);
    progress->setVisible(running);
}
