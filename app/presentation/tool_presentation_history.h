// VLToolPresentationHistoryManager: the back and forward history of the
// pages and tools the user visited, and its "History" menu.
//
//   auto history = VLToolPresentationHistoryManager::sharedPresentationHistoryWithPresentationManager(pages);
//   history->setNavigationEnabled(false);      // while a sheet is open on the main window
//   if (history->canGoBack()) history->goBack(nullptr);
//
// Each visit is an entry (page, selected tool, the page's object), newest
// first, at most 10; a visit already in the history moves to the top. A
// back or forward step asks for the older or newer entry's page and tool
// through a tool selection (VLApplication::sendToolSelection); the page
// change that answers it is not recorded as a visit. A step whose page
// refuses the tool (VLToolPresentationControllerDidNotSelectTool), or
// whose page is removed before it arrives, ends where it started.
//
// The menu holds "Back" (Alt+Left) and "Forward" (Alt+Right), a separator,
// then one "Go to <page>: <tool>" item per entry, newest first. It is
// inserted into the main menu two places after the menu tagged 200 (the
// View menu), else before the Help menu (tag 9900), else at the end; its
// items' enabled states follow the history at every change. Main thread
// only.
#pragma once

#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QString>
#include <QVariant>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"

class VLPresentationController;
class VLPresentationManager;

inline constexpr int kVLViewMenuTag = 200;

// One visit.
struct VLToolPresentationHistoryEntry {
    std::weak_ptr<VLPresentationController> presentation; // not kept alive
    const void* page = nullptr;                           // the page's identity
    std::string toolID;                                   // empty: none, or a page without tools
    QVariant representedObject;                           // invalid: the page has none

    // The same page (by identity), tool and object.
    friend bool operator==(const VLToolPresentationHistoryEntry& a, const VLToolPresentationHistoryEntry& b);
};

class VLToolPresentationHistoryManager {
public:
    static constexpr std::size_t kLimit = 10;

    // Makes the shared history over the page list (replacing an earlier
    // one); its menu goes into menuBar (none: the application's main menu,
    // when there is one).
    static std::shared_ptr<VLToolPresentationHistoryManager> sharedPresentationHistoryWithPresentationManager(
        std::shared_ptr<VLPresentationManager> manager, QMenuBar* menuBar = nullptr);
    static std::shared_ptr<VLToolPresentationHistoryManager> sharedPresentationHistory();
    // Forgets the shared history (tests).
    static void resetSharedPresentationHistory();

    VLToolPresentationHistoryManager(std::shared_ptr<VLPresentationManager> manager, QMenuBar* menuBar);
    ~VLToolPresentationHistoryManager();
    VLToolPresentationHistoryManager(const VLToolPresentationHistoryManager&) = delete;
    VLToolPresentationHistoryManager& operator=(const VLToolPresentationHistoryManager&) = delete;

    const std::shared_ptr<VLPresentationManager>& presentationManager() const { return manager_; }
    const std::vector<VLToolPresentationHistoryEntry>& history() const { return history_; }
    std::size_t historyIndex() const { return index_; }
    bool historySelectionInProgress() const { return inProgress_; }
    bool navigationEnabled() const { return navigationEnabled_; }
    void setNavigationEnabled(bool enabled);
    QMenu* historyMenu() const { return menu_; }
    QAction* backItem() const { return back_; }
    QAction* forwardItem() const { return forward_; }
    // The entry's items, newest first.
    std::vector<QAction*> entryItems() const;

    // The entry of a page as it is now.
    static VLToolPresentationHistoryEntry entryForPresentation(const std::shared_ptr<VLPresentationController>& page);
    void addHistoryEntry(const VLToolPresentationHistoryEntry& entry);
    void rebuildHistoryMenu();
    void didChangePresentationTool(const std::shared_ptr<VLPresentationController>& page);
    void willRemovePresentation(const std::shared_ptr<VLPresentationController>& page);
    // Asks, on the next turn of the main queue, for the entry's page and
    // tool (a tool selection without a run).
    void selectEntry(const VLToolPresentationHistoryEntry& entry);
    void selectHistoryEntry(QAction* item);
    void goBack(QAction* sender);
    void goForward(QAction* sender);
    bool canGoBack() const;
    bool canGoForward() const;
    bool validateMenuItem(QAction* item) const;
    // Sets every item's enabled state from validateMenuItem.
    void updateMenuItems();
    // The item's title.
    static QString titleForEntry(const VLToolPresentationHistoryEntry& entry);

private:
    void addHistoryMenuItem(const VLToolPresentationHistoryEntry& entry, std::size_t position);

    std::shared_ptr<VLPresentationManager> manager_;
    std::vector<VLToolPresentationHistoryEntry> history_;
    std::size_t index_ = 0;
    QPointer<QMenu> menu_;
    QPointer<QMenuBar> menuBar_;
    QPointer<QAction> back_;
    QPointer<QAction> forward_;
    QPointer<QAction> separator_;
    std::optional<VLToolPresentationHistoryEntry> lastChangeEntry_;
    bool inProgress_ = false;
    // Where a step in progress started.
    std::size_t stepFrom_ = 0;
    bool navigationEnabled_ = true;
    int currentObserver_ = 0;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
