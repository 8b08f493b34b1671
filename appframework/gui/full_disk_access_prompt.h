// The prompt for access to protected data: a modal window that explains why
// access is needed, shows the programs that need it as icons that can be
// dragged out, opens the system's settings and checks again after each drag.
//
//   KTAskForFullDiskAccess("Velmora reads your mail folders to ...", {mainBundle, agentBundle});
//
// Whether access is missing is the probe's answer 1 (KTFullDiskAccessStatus);
// any other answer counts as granted. Linux has no such permission and the
// real probe always answers 0, so the window shows only where a probe says
// otherwise (tests install one). The settings that are opened, the icons of
// the programs and the end of the application are seams as well.
#pragma once

#include <QDialog>
#include <QPoint>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class KTBasicCollectionItem;
class QLabel;
class QMimeData;
class QPushButton;
class QScrollArea;
class QTimer;
class QHBoxLayout;

namespace ns {
class Bundle;
}

// The settings page that grants the permission.
inline constexpr char KTFullDiskAccessSettingsURL[] =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles";

// The probe (null: KTFullDiskAccessStatus of the console user's data).
void KTSetFullDiskAccessProbe(std::function<int()> probe);
int KTFullDiskAccessProbe();

// Shows the window modally while the probe answers 1; returns when it closes.
void KTAskForFullDiskAccess(const std::string& explanation, const std::vector<std::shared_ptr<ns::Bundle>>& bundles);

class KTAskFullDiskSource {
public:
    std::vector<std::shared_ptr<ns::Bundle>> bundles() const;
    void setBundles(std::vector<std::shared_ptr<ns::Bundle>> bundles);
    // The bundle at item index path[1] (section, item); null and the trace
    // record "Index out of range: %d [%d]" when there is none.
    std::shared_ptr<ns::Bundle> bundleAtIndexPath(const std::vector<long>& indexPath) const;
    long numberOfItemsInSection(long section) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<ns::Bundle>> bundles_;
};

class KTFullDiskAccessWindowController : public QDialog {
public:
    struct Insets {
        int top, left, bottom, right;
        bool operator==(const Insets&) const = default;
    };

    KTFullDiskAccessWindowController(QWidget* parent = nullptr);
    ~KTFullDiskAccessWindowController() override;

    const std::string& accessDescription() const { return accessDescription_; }
    void setAccessDescription(std::string text);
    std::vector<std::shared_ptr<ns::Bundle>> bundles() const { return dataSource_->bundles(); }
    void setBundles(std::vector<std::shared_ptr<ns::Bundle>> bundles);
    const std::shared_ptr<KTAskFullDiskSource>& dataSource() const { return dataSource_; }

    QLabel* textField() const { return textField_; }
    QPushButton* actionButton() const { return actionButton_; }
    QScrollArea* collectionView() const { return scroll_; }
    std::vector<KTBasicCollectionItem*> items() const { return items_; }

    // Runs the window modally.
    int showWindow();
    void closeWindow();
    void terminateApp();
    void openSysPrefs();
    // Asks for one check a second after the last request.
    void updateUDPStatus();
    void doUpdateUDPStatus();
    // A drag of an item ended.
    void draggingSessionEnded();

    // The side of an item: the collection view's height less 2.
    int itemSide() const;
    // 1 on every side; one bundle stands in the middle.
    Insets insetForSection() const;
    // The drag contents of an item: the bundle's file URL and its name;
    // null when there is no bundle.
    std::unique_ptr<QMimeData> pasteboardWriterForItem(long index) const;
    // Drops onto the view are refused.
    bool validateDrop() const { return false; }
    bool statusCheckPending() const;

    // Seams: what opens the settings page and what ends the application.
    void setOpenURL(std::function<void(const std::string&)> open) { openURL_ = std::move(open); }
    void setTerminate(std::function<void()> terminate) { terminate_ = std::move(terminate); }

protected:
    void closeEvent(QCloseEvent* event) override;
    // Starts dragging an item out of the window.
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void reload();
    void layoutItems();
    void setButton(const std::string& title, void (KTFullDiskAccessWindowController::*action)());

    std::string accessDescription_;
    std::shared_ptr<KTAskFullDiskSource> dataSource_;
    QLabel* textField_ = nullptr;
    QPushButton* actionButton_ = nullptr;
    QScrollArea* scroll_ = nullptr;
    QWidget* strip_ = nullptr;
    QHBoxLayout* stripLayout_ = nullptr;
    std::vector<KTBasicCollectionItem*> items_;
    QPoint pressedAt_;
    QTimer* statusTimer_ = nullptr;
    QMetaObject::Connection action_;
    std::function<void(const std::string&)> openURL_;
    std::function<void()> terminate_;
};
