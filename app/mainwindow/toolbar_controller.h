// The main window's toolbar and the small controller that feeds a toolbar
// from registered items.
//
//   auto* main = VL4MainWindowToolbarController::attachToolbarToWindow(window);
//   main->toolbarController()->setItemWithIdentifier("Show All", true);
//
// VLToolbarController keeps every registered item (a QAction: a widget
// item is a QWidgetAction whose widget keeps the size it was registered
// with), the default order, and the identifiers that must stay off the
// toolbar. Its toolbar does not move, shows icons only, and offers no
// customisation. Hiding an item takes it off the toolbar; showing it again
// puts it back where the default order has it, before the next default item
// on the toolbar (at the end when none follows).
//
// VL4MainWindowToolbarController builds "mainToolbar": back and forward
// (two joined buttons), "Show All" (Escape), a flexible space and the
// activity button, and carries out their actions against the shared page
// history and the activity list. Back and forward are enabled as the
// history allows, "Show All" while the current page has a tool selected;
// both follow every change. It is a child of its window and forgets the
// history and the notices when the window closes. Main thread only.
#pragma once

#include <QAction>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QStringList>
#include <QToolBar>
#include <QToolButton>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "platform/foundation/notification_center.h"

class VLToolPresentationHistoryManager;

class VLToolbarController {
public:
    static constexpr char kFlexibleSpaceIdentifier[] = "NSToolbarFlexibleSpaceItem";

    explicit VLToolbarController(const QString& identifier, QWidget* parent = nullptr);
    ~VLToolbarController();
    VLToolbarController(const VLToolbarController&) = delete;
    VLToolbarController& operator=(const VLToolbarController&) = delete;

    QToolBar* toolbar() const { return toolbar_; }

    // A new item: its text and object name are the identifier.
    static QAction* itemWithIdentifier(const QString& identifier, const QString& tooltip);
    // Registers the item (it becomes the toolbar's), replacing an earlier
    // one of the same identifier; a default item joins the default order.
    void addItem(QAction* item, bool isDefault);
    // An item shown as view, at the size view has now.
    QAction* addViewItem(const QString& identifier, QWidget* view, const QString& tooltip,
                         std::function<void()> action, bool isDefault);
    QAction* addImageItem(const QString& identifier, const QIcon& image, const QString& tooltip,
                          std::function<void()> action, bool isDefault);
    // Appends a space that takes the toolbar's free width.
    void addFlexibleSpace();

    const QStringList& defaultItemIdentifiers() const { return defaults_; }
    // Every registered identifier.
    QStringList allowedItemIdentifiers() const;
    QAction* item(const QString& identifier) const;
    // The identifiers on the toolbar now, in order.
    QStringList visibleItemIdentifiers() const;

    // -1 when none has that identifier.
    static int firstItemIndexIn(const QList<QAction*>& items, const QString& identifier);
    int firstIndexOfVisibleItemWithIdentifier(const QString& identifier) const;
    // Nothing for an identifier never registered.
    void setItemWithIdentifier(const QString& identifier, bool hidden);
    bool isHidden(const QString& identifier) const { return hidden_.count(identifier) > 0; }

    // Puts the default items that are not hidden on the toolbar, in order.
    void installDefaultItems();

private:
    QAction* actionAtDefaultPosition(int position) const;

    QPointer<QToolBar> toolbar_;
    QStringList defaults_;
    std::map<QString, QAction*> items_;
    std::vector<QAction*> spaces_; // one per flexible space in the default order
    std::set<QString> hidden_;
};

class VL4MainWindowToolbarController : public QObject {
public:
    static constexpr char kToolbarIdentifier[] = "mainToolbar";
    static constexpr char kBackForwardIdentifier[] = "Back/Forward";
    static constexpr char kShowAllIdentifier[] = "Show All";
    static constexpr char kActivityIdentifier[] = "Actvity";

    // Builds the toolbar and adds it to the window (once: a second call
    // answers the first controller).
    static VL4MainWindowToolbarController* attachToolbarToWindow(QMainWindow* window);
    // The controller attached to window; null when none is.
    static VL4MainWindowToolbarController* controllerOfWindow(const QWidget* window);

    ~VL4MainWindowToolbarController() override;

    VLToolbarController* toolbarController() const { return toolbar_.get(); }
    QToolButton* backButton() const { return back_; }
    QToolButton* forwardButton() const { return forward_; }
    QPushButton* showAllButton() const { return showAll_; }
    QToolButton* activityButton() const { return activity_; }

    // The actions.
    void showAll(QPushButton* sender);
    // segment 0 goes back, 1 forward, when the history can.
    void goBackForward(int segment);
    void toggleTaskActivity(QWidget* sender);
    // Sets the controls' enabled states from the history and the current page.
    void validateToolbarItems();
    // The window closes: no more history or notices.
    void windowWillClose();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    explicit VL4MainWindowToolbarController(QMainWindow* window);
    void build();
    void followHistory();
    std::shared_ptr<VLToolPresentationHistoryManager> history() const;

    QPointer<QMainWindow> window_;
    std::unique_ptr<VLToolbarController> toolbar_;
    QToolButton* back_ = nullptr;
    QToolButton* forward_ = nullptr;
    QPushButton* showAll_ = nullptr;
    QToolButton* activity_ = nullptr;
    std::weak_ptr<VLToolPresentationHistoryManager> followed_;
    std::vector<QMetaObject::Connection> historyConnections_;
    int pagesObserver_ = 0;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
    bool closed_ = false;
};
