// VLTransientPresentationManager: a page opened for one tool only. When a
// tool page is asked to work on a file or folder the user dropped on it,
// the item gets a page of its own in the main window with the tool
// selected; that page goes again as soon as the user makes another page
// current, selects another tool (or none) on it, or the page is removed. An
// item that already has a page is shown with the tool selected and is never
// made transient.
//
//   VLTransientPresentationManager::handlePresentationOfPossibleTransientURL(QUrl::fromLocalFile(folder), toolID);
//
// The page list is the shared history's (VLToolPresentationHistoryManager).
// Opening an item hands it to the main window's file list (the shared
// VLFSItemManager; setURLOpener replaces that), whose pages the main window
// makes; removing it takes it off that list, which removes its page. The
// tool selection, the start of the page's management and the removal run on
// later turns of the main queue, once the page list has settled. Main
// thread only.
#pragma once

#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"

class VLPresentationController;
class VLPresentationManager;

class VLTransientPresentationManager : public std::enable_shared_from_this<VLTransientPresentationManager> {
public:
    using URLHandler = std::function<void(const QUrl& url)>;

    static void handlePresentationOfPossibleTransientURL(const QUrl& url, const std::string& toolID);
    // toolID: the tool the page was opened for (none: the one it shows
    // now); another tool selected on the page ends it.
    static std::shared_ptr<VLTransientPresentationManager> manageTransientLifetimeOfPresentation(
        const std::shared_ptr<VLPresentationController>& page, const std::optional<std::string>& toolID = std::nullopt);
    static void removeManager(const std::shared_ptr<VLTransientPresentationManager>& manager);
    // The managers alive now.
    static std::vector<std::shared_ptr<VLTransientPresentationManager>> liveManagers();

    // What opens and removes an item (empty: the shared file list's).
    static void setURLOpener(URLHandler open);
    static void setURLRemover(URLHandler remove);

    ~VLTransientPresentationManager();

    std::shared_ptr<VLPresentationController> presentation() const { return presentation_.lock(); }
    void setPresentation(const std::shared_ptr<VLPresentationController>& page) { presentation_ = page; }
    const std::string& toolID() const { return toolID_; }
    void setToolID(std::string toolID) { toolID_ = std::move(toolID); }

    void observationDidReceiveChange();
    void willRemovePresentation(const ns::Notification& notification);
    void didChangePresentationTool(const ns::Notification& notification);

    VLTransientPresentationManager() = default; // use manageTransientLifetimeOfPresentation

private:
    void stopObserving();

    std::weak_ptr<VLPresentationController> presentation_;
    std::string toolID_;
    std::shared_ptr<VLPresentationManager> pages_;
    int currentObserver_ = 0;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
};
