// The tool lists of the drive and file-or-folder pages: every tool of the
// three tool groups under its group's title, a tool that cannot work on the
// page's item shown disabled with the registry's reason as its tool tip, a
// tool whose page is busy for the item with an activity indicator.
// Selecting an enabled tool shows its page in place of the list.
//
//   auto tools = VLDiskStatusController::create();
//   tools->setRepresentedObject(VLRepresentedObject(disk));   // rebuilds the list
//   page->setStatusController(tools);
//
// VLDataItemStatusController is the base (any item, every tool);
// VLDiskStatusController narrows the list for a drive or volume,
// VLFSObjectStatusController for a file or folder URL. A list entry is a
// QVariantMap: "ID", "attributedStringValue", "itemRef" (the media's BSD
// name, the URL, or the empty text), and either "iconName", "iconTheme"
// and "action" (enabled) or "disabled" and "toolTip". Main thread only.
#pragma once

#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/presentation/status_layout_managers.h"
#include "app/presentation/tool_presentation_support.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/view_controller.h"

class KTMedia;
class KTMediaProvider;
class VLStatusItemView;
class VLStatusView;
class VLToolGroup;

inline constexpr char VLToolItemRefKey[] = "itemRef";
// Posted by a component that changes a tool's disabled icon; object: the
// tool identifier (a std::string).
inline constexpr char VLToolDisabledIconDidChangeNotification[] = "VLToolDisabledIconDidChangeNotification";

// The groups of a tool list: Cleanup, Protect and Legacy.
class VLDataItemStatusGroupDelegate : public VLStatusViewGroupDelegate {
public:
    VLDataItemStatusGroupDelegate();
    const std::vector<std::shared_ptr<const VLToolGroup>>& groups() const { return groups_; }
    void setGroups(std::vector<std::shared_ptr<const VLToolGroup>> groups) { groups_ = std::move(groups); }

    std::size_t numberOfGroups() const override { return groups_.size(); }
    Range rangeOfMembersInGroup(std::size_t group) const override;
    QString titleOfGroup(std::size_t group) const override;
    bool isContentMemberOfGroup(const QVariant& entry, std::size_t group) const override;

private:
    std::vector<std::shared_ptr<const VLToolGroup>> groups_;
};

class VLDataItemStatusController : public ns::ViewController,
                                   public VLToolPresentationSupport,
                                   public std::enable_shared_from_this<VLDataItemStatusController> {
public:
    // Answers the item against which a tool is tested and opened for the
    // represented object, or an invalid QVariant to show it unsupported.
    using ItemFilter = std::function<QVariant(const QVariant& object, const std::string& tool)>;

    static std::shared_ptr<VLDataItemStatusController> create();
    ~VLDataItemStatusController() override;

    VLStatusView* statusView();
    VLStatusView* statusViewForToolPages() override { return statusView(); }
    const std::shared_ptr<VLDataItemStatusGroupDelegate>& groupManager() const { return groupMgr_; }

    void setRepresentedObject(const QVariant& object) override;
    // Rebuilds the entries; the view's content is replaced only when they
    // differ from those it shows.
    void update();
    virtual QVariantList toolItems();
    // tools: none for every tool of the groups (the groups then head the
    // list); filter: none to test every tool against the object itself.
    QVariantList toolItemRepresentationsUsingTools(const std::optional<std::vector<std::string>>& tools,
                                                   const ItemFilter& filter);
    static bool isItemEqualToItem(const QVariant& a, const QVariant& b);
    virtual bool isToolInUseForItem(const std::string& tool, const QVariant& item);

    void toolDidStartOrStop(const ns::Notification& notification);
    void toolDisabledIconDidChange(const ns::Notification& notification);

    // Where BSD names of entries are looked up (the disk model by default;
    // tests give their own). The represented media's own tree is asked
    // first.
    static void setMediaProvider(std::shared_ptr<KTMediaProvider> provider);

protected:
    VLDataItemStatusController() = default;
    void loadView() override;
    virtual void registerObservers();
    void prepareItem(VLStatusItemView* view, const QVariant& entry);
    std::shared_ptr<KTMedia> mediaForBSDName(const std::string& name);
    // The indicator of the tool's page for the item.
    unsigned statusOfTool(const std::string& tool, const QVariant& item);

    std::vector<ns::NotificationCenter::ObserverToken> observers_;

private:
    std::shared_ptr<VLDataItemStatusGroupDelegate> groupMgr_ = std::make_shared<VLDataItemStatusGroupDelegate>();
};

class VLDiskStatusController : public VLDataItemStatusController {
public:
    static std::shared_ptr<VLDiskStatusController> create();
    QVariantList toolItems() override;

protected:
    VLDiskStatusController() = default;
};

class VLFSObjectStatusController : public VLDataItemStatusController {
public:
    static std::shared_ptr<VLFSObjectStatusController> create();
    QVariantList toolItems() override;
    bool isToolInUseForItem(const std::string& tool, const QVariant& item) override;
    void toolDidChange(const ns::Notification& notification);

protected:
    VLFSObjectStatusController() = default;
    void registerObservers() override;
};
