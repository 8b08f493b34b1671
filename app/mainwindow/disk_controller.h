// VL4MainWindowDiskController: the main window's drive list, the column on
// the window's left. It renders VLSidebarModel's rows in a VLStatusView:
// the system overview until the first drives arrive, then the known whole
// disks in display order and, when the user opened files or folders, those
// items under the headings "DRIVES" and "FILES & FOLDERS".
//
//   auto sidebar = VL4MainWindowDiskController::diskControllerWithPresentationManager(pages, theme);
//   root->layout()->addWidget(sidebar->view());
//   center.post(VL4UIControllerDidUpdateKnownDisksNotification, knownDisks);  // rebuilds the rows
//
// A disk row shows its drive's icon, its volume's name in bold, the size
// line ("45% (1.2 GB) Free" while mounted, else the total), "Startup Drive"
// on the disk holding "/", and a small spinner at its top right while the
// drive's utilities are queued or running. Choosing a row makes its page
// current; a page made current elsewhere selects its row (or clears the
// selection when no row shows it). The delete key removes a selected file
// item. Assistive technology reads a row as its name (the disk's display
// name, the item's file name) with the size line as its description.
//
// The shared controller listens for the window's known-disk notice, and
// folds bursts of media-information and icon notices into one refresh 0.2 s
// after the last. Every controller follows its drives' task lists, the file
// item manager's notices, the palette's accent colour (the headings' fill)
// and the appearance notice. Main thread only.
#pragma once

#include <QObject>
#include <QPointer>
#include <QVariant>

#include <chrono>
#include <memory>
#include <vector>

#include "app/mainwindow/sidebar_model.h"
#include "platform/foundation/notification_center.h"

class KTMedia;
class KTUITheme;
class QTimer;
class VLPresentationController;
class VLPresentationManager;
class VLStatusItemView;
class VLStatusView;

inline constexpr char VLDiskListThemeIdentifier[] = "vl.disklist";
inline constexpr char VLDiskListSeparatorThemeIdentifier[] = "vl.disklist.separator";
// The busy spinner's object name among a row's children.
inline constexpr char VLDiskListBusyIndicatorName[] = "busydrive";

class VL4MainWindowDiskController : public QObject {
public:
    // The process's one controller: made by the first call (which also
    // registers the notices above); later calls return it and ignore their
    // arguments.
    static std::shared_ptr<VL4MainWindowDiskController> diskControllerWithPresentationManager(
        const std::shared_ptr<VLPresentationManager>& manager, const std::shared_ptr<KTUITheme>& theme);
    // The shared controller, or null before the first call.
    static std::shared_ptr<VL4MainWindowDiskController> sharedController();

    // A controller of its own (the shared one is made this way). It follows
    // task lists, file items and the accent colour, but not the window's
    // known-disk notice: call setRepresentedObject.
    VL4MainWindowDiskController(std::shared_ptr<VLPresentationManager> manager, const std::shared_ptr<KTUITheme>& theme);
    ~VL4MainWindowDiskController() override;

    QWidget* view() const;
    VLStatusView* statusView() const { return view_; }
    const VLSidebarModel& model() const { return model_; }

    // The known whole disks: stored, and the rows rebuilt.
    void setRepresentedObject(const std::vector<std::shared_ptr<KTMedia>>& disks);
    const std::vector<std::shared_ptr<KTMedia>>& representedObject() const { return known_; }
    void rebuildTableWithKnownMedia(const std::vector<std::shared_ptr<KTMedia>>& disks);

    // Renders every row again (names, sizes, icons, busy state).
    void update();
    // Schedules update() 0.2 s from now, replacing one already scheduled.
    void scheduleUpdate();
    bool updateScheduled() const;
    static constexpr std::chrono::milliseconds kUpdateDelay{200};

    // Removes the selected file item from the file item manager; nothing
    // for any other row.
    void deleteBackward();

    // The row themes: each setter keeps its own copy of theme without its
    // appearance variants ("vl.disklist", "vl.disklist.separator").
    void setUITheme(const std::shared_ptr<KTUITheme>& theme);
    void setSeparatorUITheme(const std::shared_ptr<KTUITheme>& theme);
    const std::shared_ptr<KTUITheme>& UITheme() const { return theme_; }
    const std::shared_ptr<KTUITheme>& separatorUITheme() const { return separatorTheme_; }

    // One row, for the status view's prepare-item handler.
    void updateItem(VLStatusItemView* item, const QVariant& object);
    void setBusyItem(VLStatusItemView* item, const std::shared_ptr<KTMedia>& disk);

    // Selection and current page, each following the other.
    void statusSelectionDidChange();
    void currentPresentationDidChange();

    // The page a row object stands for (null for none).
    std::shared_ptr<VLPresentationController> presentationForObject(const QVariant& object) const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildView(const std::shared_ptr<KTUITheme>& theme);
    void observeNotices();
    void updateSeparatorGradient();
    void accentColorChanged();
    void mediaTasksDidChange(const ns::Notification& notification);
    void fsItemsChanged();
    void fsItemContentsDidChange(const ns::Notification& notification);
    void refreshRowsOf(const QVariant& object);
    QVariant objectOfRow(int row) const;
    QVariant makeSeparator(const QString& title) const;

    std::shared_ptr<VLPresentationManager> manager_;
    std::shared_ptr<KTUITheme> theme_;
    std::shared_ptr<KTUITheme> separatorTheme_;
    QPointer<VLStatusView> view_;
    VLSidebarModel model_;
    std::vector<std::shared_ptr<KTMedia>> known_;
    QTimer* updateTimer_ = nullptr;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
    int managerObserver_ = 0;
    int selectionObserver_ = 0;
    bool syncing_ = false;
};
