// The Activity list: for every drive the application knows, the drive's task
// queue as a heading row, then its tasks with their live progress, or one
// "No activity." row when the queue is empty. One list serves two hosts: a
// popover that the main window's toolbar button toggles, and a tool window
// titled "Activity" that the Window menu's item (Shift+Ctrl+A) opens.
// Clicking a task's row sends that task's tool selection, which brings the
// user back to the page that started it.
//
//   auto* activity = VLTaskActivityController::sharedActivityController();
//   windowMenu->addAction(activity->windowMenuAction());
//   toolbarButton: activity->isVisible() ? activity->performClose() : activity->showRelativeToView(button);
//   activity->restoreAfterMainWindowShown(mainWindow);   // reopens the window left open at quit
//
// VLTaskActivityModel is the list as a Qt item model over the task
// controllers (it knows no widgets); VLTaskActivityViewController draws it;
// VLActivityTableGridView is a task's row with its thin grid line. The
// window keeps its geometry in the defaults under
// "VLTaskActivityController"; Escape does not close it. The popover is a
// Qt::Popup frame and closes on a click outside it. Main thread only.
#pragma once

#include <QAbstractListModel>
#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "media/media_provider.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"
#include "app/presentation/presentation_notifications.h"

class KTNullDistinct;
class KTProgressView;
class QAction;
class QScrollArea;
class QVBoxLayout;
class VLTask;
class VLTaskController;

namespace ns {
class UserDefaults;
}


class VLTaskActivityModel : public QAbstractListModel {
public:
    enum Kind { queueRow = 0, taskRow = 1, placeholderRow = 2 };
    enum Role {
        KindRole = Qt::UserRole + 1,
        DescriptionRole, // a task's activity description, or "No activity."
        ProgressRole,    // a running task's progress, 0 to 1, or -1 when unknown
        RunningRole,
        GridLineRole,    // whether a line is drawn under the row
        ToolSelectionRole,
    };
    using Entry = std::variant<std::shared_ptr<VLTaskController>, std::shared_ptr<VLTask>, std::shared_ptr<KTNullDistinct>>;

    explicit VLTaskActivityModel(QObject* parent = nullptr);
    ~VLTaskActivityModel() override;

    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

    const KTMediaList& media() const { return media_; }
    // The known drives (kept in display order); the rows are made again.
    void setMedia(KTMediaList media);
    const std::vector<Entry>& entries() const { return entries_; }
    Kind kindOfRow(int row) const;
    std::shared_ptr<VLTask> taskOfRow(int row) const;
    // The row of a task, or of its top task when it is in no queue itself;
    // -1 when neither is.
    int rowOfTask(const std::shared_ptr<VLTask>& task) const;

    // Makes the rows again (a drive's queue changed).
    void mediaTasksDidChange();
    void mediaDidUpdate(const std::shared_ptr<KTMedia>& media);
    void taskProgressDidUpdate(const std::shared_ptr<VLTask>& task);

private:
    KTMediaList media_;
    std::vector<Entry> entries_;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
};

// A task's or a placeholder's row: a 4-point strip at its bottom stays free
// for the grid line, a gradient that fades in and out along the row.
class VLActivityTableGridView : public QWidget {
public:
    explicit VLActivityTableGridView(const QRect& frame = QRect(), QWidget* parent = nullptr);
    bool drawsGrid() const { return drawsGrid_; }
    void setDrawsGrid(bool draws);
    // The row's content: placed above the strip.
    void setContentView(QWidget* view);
    QWidget* contentView() const { return content_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QPointer<QWidget> content_;
    bool drawsGrid_ = true;
};

class VLTaskActivityViewController : public QWidget {
public:
    static constexpr int kGroupRowHeight = 20;
    static constexpr int kTaskRowHeight = 40;

    explicit VLTaskActivityViewController(QWidget* parent = nullptr);
    ~VLTaskActivityViewController() override;

    VLTaskActivityModel* model() { return &model_; }
    // The list's size in a popover: a third of the main window's minimum
    // width, its minimum height less 100.
    static QSize suggestedBounds();

    // The row widgets, in model order (a VLStatusItemSeparatorView or a
    // VLActivityTableGridView).
    QWidget* rowView(int row) const;
    KTProgressView* progressViewOfRow(int row) const;
    int rowCount() const { return static_cast<int>(rows_.size()); }
    // A click on a row: a task's row with a tool selection sends it, in a
    // later turn of the event loop.
    void handleClick(int row);
    // Refreshes every task row's progress.
    void updateProgressViews();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // A new palette redraws the headings in its text colour.
    void changeEvent(QEvent* event) override;

private:
    void rebuildRows();
    void updateRow(int row);
    void updateProgress(KTProgressView* view, const std::shared_ptr<VLTask>& task);

    VLTaskActivityModel model_;
    QScrollArea* scroll_ = nullptr;
    QWidget* list_ = nullptr;
    QVBoxLayout* rowsLayout_ = nullptr;
    std::vector<QWidget*> rows_;
};

class VLTaskActivityController : public QObject {
public:
    static constexpr char kFrameName[] = "VLTaskActivityController";
    // Whether the window was open when the application last quit.
    static constexpr char kOpenAtQuitKey[] = "VLTaskActivityController.open";

    // Made on first use; lives for the process. defaults: where the window's
    // geometry is kept (null: the standard user defaults).
    static VLTaskActivityController* sharedActivityController(std::shared_ptr<ns::UserDefaults> defaults = nullptr);
    // A 19 × 19 list symbol for the toolbar button, drawn once.
    static QImage toolbarIcon();

    VLTaskActivityViewController* viewController() const { return viewController_; }
    QWidget* panel() const { return panel_; }
    QFrame* popover() const { return popover_; }
    // The Window menu's "Activity" item (Shift+Ctrl+A), which toggles the window.
    QAction* windowMenuAction() const { return action_; }
    // While the popover is shown, or else whether the window is.
    bool isVisible() const;

    // Shows the list in a popover under view.
    void showRelativeToView(QWidget* view);
    // Toggles the window: closes it when open; closes the popover and tries
    // again 0.1 s later when the popover is shown; otherwise shows it.
    void showWindow();
    // Closes the popover when there is one, else the window.
    void performClose();
    // Reopens the window after mainWindow first shows, when it was open at
    // the last quit.
    void restoreAfterMainWindowShown(QWidget* mainWindow);
    // Remembers whether the window is open (the application's quit).
    void applicationWillTerminate();

    // The window's closing: keeps the geometry, gives the list back.
    void windowWillClose();

private:
    explicit VLTaskActivityController(std::shared_ptr<ns::UserDefaults> defaults);
    void prepareContent();
    void popoverDidClose();

    std::shared_ptr<ns::UserDefaults> defaults_;
    VLTaskActivityViewController* viewController_ = nullptr;
    QWidget* panel_ = nullptr;
    QPointer<QFrame> popover_;
    QAction* action_ = nullptr;
};
