/*
 * Asks a confirmation question with a sheet over a window, or with the panel's own alert when no
 * window can hold a sheet. Both ways of asking, with a callback or blocking, go through makeSheet,
 * and its null result is what selects the alert.
 */
#include "app/mainwindow/confirm_sheet_presenter.h"

#include <QApplication>
#include <QLabel>

#include <utility>

#include "app/views/confirm_sheet.h"
#include "platform/qt/alert.h"

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

} // namespace

VLConfirmSheetPresenter::VLConfirmSheetPresenter(std::function<QWidget*()> host) : host_(std::move(host)) {}

VLConfirmSheet* VLConfirmSheetPresenter::makeSheet(const VLConfirmOperationController& panel) const
{
    QWidget* host = host_ ? host_() : nullptr;
    // activeWindow() is null while another program is in front, so a hidden host then means no
    // sheet at all.
    if (!host || !host->isVisible()) host = QApplication::activeWindow();
    if (!host) return nullptr;
    auto* sheet = new VLConfirmSheet(host);
    sheet->setTitle(q(panel.title()));
    sheet->setWarningTitle(q(panel.warningTitle()));
    sheet->setMessage(q(panel.message()));
    sheet->setCancelButtonTitle(q(panel.cancelButtonTitle()));
    sheet->setOKButtonTitle(q(panel.okButtonTitle()));
    if (panel.alternateButtonTitle())
        sheet->setAlternateButtonTitle(q(*panel.alternateButtonTitle()));
    return sheet;
}

void VLConfirmSheetPresenter::beginSheet(const VLConfirmOperationController& panel,
                                         std::function<void(long answer)> answered)
{
    if (auto* sheet = makeSheet(panel)) {
        // Asked while the user works in another program: the window asks
        // for attention (the taskbar marks it).
        if (!QApplication::activeWindow()) QApplication::alert(sheet->window());
        sheet->present(std::move(answered));
        // answered has been moved into the sheet, so the alert below must not run as well: it
        // would ask twice and hold an emptied function.
        return;
    }
    panel.makeAlert()->beginSheetModalForWindow(nullptr, std::move(answered));
}

long VLConfirmSheetPresenter::runModal(const VLConfirmOperationController& panel)
{
    if (auto* sheet = makeSheet(panel)) return sheet->runModal();
    return panel.makeAlert()->runModal();
}
