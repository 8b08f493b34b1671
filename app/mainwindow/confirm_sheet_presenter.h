// VLConfirmSheetPresenter: puts the confirmation panels
// (VLConfirmOperationController) on the screen as the main window's own
// sheet (VLConfirmSheet) over its content. When the host is hidden or gone,
// the sheet stands over the active window; with no window at all, the
// process's alert asks instead. A sheet asked for while no window of the
// program is active asks for the user's attention.
//
//   VLConfirmOperationController::setPresenter(
//       std::make_shared<VLConfirmSheetPresenter>([w] { return w->rootView(); }));
//
// Main thread only.
#pragma once

#include <QWidget>

#include <functional>

#include "appframework/gui/confirm_operation_controller.h"

class VLConfirmSheet;

class VLConfirmSheetPresenter : public VLConfirmPresenter {
public:
    // host: the content the sheet covers (null or hidden: none).
    explicit VLConfirmSheetPresenter(std::function<QWidget*()> host);

    void beginSheet(const VLConfirmOperationController& panel, std::function<void(long answer)> answered) override;
    long runModal(const VLConfirmOperationController& panel) override;

    // The sheet for panel over the host (null when there is no window to
    // hold it), not shown yet.
    VLConfirmSheet* makeSheet(const VLConfirmOperationController& panel) const;

private:
    std::function<QWidget*()> host_;
};
