// VLToolPresentation: a page of the main window that lists the tools for
// its object (a disk, a volume, a file or a folder) and shows the page of
// the selected tool in place of the list. The list is the view of its
// status controller (a VLStatusView whose entries are dictionaries with the
// tool identifier under "ID"); the status controller shows the selected
// tool's page through VLToolPresentationSupport. The presentation knows
// which tool is selected, selects one on request (and may run it), and
// keeps the page's icon, tint and layout style in step with the selection.
//
//   page->setStatusController(toolList);        // an ns::ViewController and a VLToolPresentationSupport
//   page->awakeFromNib();
//   page->selectAndRunTool(toolID, item, selectionCameFromOutside);
//
// VLToolPresentationController is what the main window asks of such pages.
//
// Notifications posted (object: the page, a VLPresentationController):
//   VLToolPresentationControllerDidChangeToolNotification   the selected tool changed while the
//                                                          page is in a window
//   VLToolPresentationControllerDidNotSelectTool            a tool asked for cannot work on the
//                                                          page's item; {"toolID"}
// Selections and runs happen on the next turns of the main queue, after
// the event that asked for them. Main thread only.
#pragma once

#include <QVariant>

#include <memory>
#include <optional>
#include <string>

#include "app/presentation/presentation_controller.h"
#include "platform/foundation/notification_center.h"

class VLStatusView;
class VLToolPresentationSupport;
class VLToolViewController;

inline constexpr char VLToolPresentationControllerDidChangeToolNotification[] =
    "VLToolPresentationControllerDidChangeToolNotification";
inline constexpr char VLToolPresentationControllerDidNotSelectTool[] = "VLToolPresentationControllerDidNotSelectTool";
// The key of a tool list entry that holds its tool.
inline constexpr char VLToolItemIDKey[] = "ID";

class VLToolPresentationController {
public:
    virtual ~VLToolPresentationController() = default;
    // Selects the tool and runs it once its page shows. fromOutside: the
    // selection came from another process (it was marked so), and a run
    // that may change the item is confirmed whatever the user's settings.
    virtual void selectAndRunTool(const std::string& toolID, const QVariant& item, bool fromOutside = false) = 0;
    virtual QVariant representedItem() const = 0;
    // The selected tool; none when nothing is selected.
    virtual std::optional<std::string> selectedTool() const = 0;
    // The empty identifier selects no tool.
    virtual void setSelectedTool(const std::string& toolID) = 0;
};

class VLToolPresentation : public VLPresentationController, public VLToolPresentationController {
public:
    VLToolPresentation();
    ~VLToolPresentation() override;

    // The tool list's controller: an ns::ViewController whose view is a
    // VLStatusView and which hosts tool pages (VLToolPresentationSupport).
    const std::shared_ptr<ns::ViewController>& statusController() const { return statusController_; }
    void setStatusController(std::shared_ptr<ns::ViewController> controller);
    VLStatusView* statusView() const;
    // The tool page the status controller shows, or null.
    std::shared_ptr<VLToolViewController> selectedToolPage() const;

    std::optional<std::string> selectedTool() const override;
    void setSelectedTool(const std::string& toolID) override;
    void selectAndRunTool(const std::string& toolID, const QVariant& item, bool fromOutside = false) override;
    QVariant representedItem() const override { return representedObject(); }
    void setSelectedTool_(const std::string& toolID, bool run, bool fromOutside = false);

    // The selection changed: announces it and sets the chrome's icon,
    // opacity and layout style (only while the page is in a window).
    void toolDidChange();
    void contentLayoutStyleDidChange(const ns::Notification& notification);
    // Hands "save" to the selected tool page; false when none takes it.
    bool saveDocument();

    void awakeFromNib() override;
    // Whether the page's view is in a window now.
    bool isInWindow();

private:
    std::shared_ptr<ns::ViewController> statusController_;
    int selectionObserver_ = 0;
    ns::NotificationCenter::ObserverToken styleObserver_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};
