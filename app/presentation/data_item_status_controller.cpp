/*
 * Fills a status view with one entry per tool for the represented object and keeps icons and busy
 * marks current. A new represented object leads through update to toolItems, where the disk and
 * file lists supply a filter that picks the object each tool is tested with;
 * toolItemRepresentationsUsingTools turns the answers into entry maps. When the view prepares an
 * item, prepareItem finds the object again from the reference in the entry. Notices about running
 * tools and new icons change the item views in place, without a new list.
 */
#include "app/presentation/data_item_status_controller.h"

#include <QUrl>

#include <filesystem>
#include <mutex>

#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tool_page_support.h"
#include "app/presentation/tool_presentation.h"
#include "app/presentation/tool_view_controller.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "tasks/gui/tool_icons.h"
#include "tasks/media_rules.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "uikit/theme.h"

namespace {

constexpr char kInformation[] = "C72F1147-F31C-438E-95A9-772B89DE9550";
constexpr char kPhysicalCheck[] = "09CF171A-391F-4DDD-BAA5-1E35737A3D1E";
constexpr char kSecureErase[] = "22EEF053-56E8-4474-B039-7FED60E0D95B";

QString key(const char* k) { return QString::fromLatin1(k); }

// One provider shared by all the controllers. While it is null, mediaForBSDName falls back to
// KTMediaController's provider.
std::shared_ptr<KTMediaProvider>& providerSlot()
{
    static std::shared_ptr<KTMediaProvider> provider;
    return provider;
}

// The title attributes from the theme current now; a title in the palette's
// text colour keeps no colour of its own, so that it follows the palette.
ns::TextAttributes titleAttributes()
{
    ns::TextAttributes a;
    std::shared_ptr<KTUIThemeProtocol> theme = KTUITheme::currentTheme();
    if (!theme) theme = KTUITheme::create();
    a.font = theme->titleFont();
    a.foregroundColor = KTTextColorFollowingPalette(theme->titleColor());
    a.alignment = Qt::AlignHCenter;
    return a;
}

// A missing key reads as an empty ID here and as false in isDisabled, which is why enabled entries
// can leave VLContentDisabledKey out.
std::string toolOf(const QVariant& entry) { return entry.toMap().value(key(VLToolItemIDKey)).toString().toStdString(); }
bool isDisabled(const QVariant& entry) { return entry.toMap().value(key(VLContentDisabledKey)).toBool(); }

} // namespace

// --- groups ------------------------------------------------------------------------------------

VLDataItemStatusGroupDelegate::VLDataItemStatusGroupDelegate()
{
    // The order here is the order of the groups in the list. An ID without a group is skipped, and
    // the groups after it move up by one index.
    for (const char* id : {VLToolGroupClean, VLToolGroupProtect, VLToolGroupLegacy})
        if (auto group = VLToolGroup::groupWithID(id)) groups_.push_back(group);
}

// The location is the sum of the earlier groups' member counts: with groups of 3, 2 and 4 members,
// group 1 gives location 3 and length 2. This fits the content only while the entries run group
// after group, as toolItemRepresentationsUsingTools lays them out when it gets no tool list.
VLStatusViewGroupDelegate::Range VLDataItemStatusGroupDelegate::rangeOfMembersInGroup(std::size_t group) const
{
    Range range;
    for (std::size_t g = 0; g < groups_.size() && g < group; ++g) range.location += groups_[g]->members().size();
    if (group < groups_.size()) range.length = groups_[group]->members().size();
    return range;
}

QString VLDataItemStatusGroupDelegate::titleOfGroup(std::size_t group) const
{
    return group < groups_.size() ? QString::fromStdString(groups_[group]->title()) : QString();
}

// Groups are compared by value, so the registry may answer a different object for the same group.
bool VLDataItemStatusGroupDelegate::isContentMemberOfGroup(const QVariant& entry, std::size_t group) const
{
    if (group >= groups_.size()) return false;
    const auto of = VLToolRegistry::groupForTool(toolOf(entry));
    return of && *of == *groups_[group];
}

// --- the base list -----------------------------------------------------------------------------

std::shared_ptr<VLDataItemStatusController> VLDataItemStatusController::create()
{
    // Observers are registered only once the shared_ptr owns the object; in the constructor
    // weak_from_this would be empty and the handlers would do nothing.
    std::shared_ptr<VLDataItemStatusController> c(new VLDataItemStatusController);
    c->registerObservers();
    return c;
}

VLDataItemStatusController::~VLDataItemStatusController()
{
    // The handlers' weak pointers no longer lock at this point, so a late notice does nothing;
    // removing the tokens keeps dead handlers from piling up in the centre.
    for (const auto& token : observers_) ns::NotificationCenter::defaultCenter().removeObserver(token);
    if (isViewLoaded()) statusView()->setGroupDelegate({});
}

void VLDataItemStatusController::setMediaProvider(std::shared_ptr<KTMediaProvider> provider)
{
    providerSlot() = std::move(provider);
}

void VLDataItemStatusController::registerObservers()
{
    auto& center = ns::NotificationCenter::defaultCenter();
    // The centre keeps the handlers, so a strong pointer in them would keep the controller alive
    // and its destructor, which removes them, would not run.
    std::weak_ptr<VLDataItemStatusController> weak = weak_from_this();
    for (const char* name : {VLToolOperationDidStartNotification, VLToolOperationDidUpdateNotification,
                             VLToolOperationDidFinishNotification})
        observers_.push_back(center.addObserver(name, nullptr, nullptr, [weak](const ns::Notification& n) {
            if (auto self = weak.lock()) self->toolDidStartOrStop(n);
        }));
    observers_.push_back(center.addObserver(VLToolDisabledIconDidChangeNotification, nullptr, nullptr,
                                            [weak](const ns::Notification& n) {
                                                if (auto self = weak.lock()) self->toolDisabledIconDidChange(n);
                                            }));
}

void VLDataItemStatusController::loadView()
{
    auto* view = new VLStatusView(QRect(0, 0, 100, 100));
    view->setObjectName(QStringLiteral("toolList"));
    view->setAccessibleName(QString::fromStdString(VLLocalized("Tools")));
    view->setItemContentViewReplacesSelectionView(true);
    std::weak_ptr<VLDataItemStatusController> weak = weak_from_this();
    view->setPrepareItemHandler([weak](VLStatusItemView* item, const QVariant& entry) {
        if (auto self = weak.lock()) self->prepareItem(item, entry);
    });
    // Looks at the tool ID alone; the disabled flag and the reference count only in
    // isItemEqualToItem.
    view->setContentComparator([](const QVariant& a, const QVariant& b) { return toolOf(a).compare(toolOf(b)); });
    view->setGridLayout(true);
    auto* prototype = new VLStatusItemView;
    prototype->setImagePosition(5);
    prototype->setControlSize(0);
    prototype->setStringValue(QString());
    view->setItemPrototype(prototype);
    setView(view);
}

VLStatusView* VLDataItemStatusController::statusView() { return static_cast<VLStatusView*>(view()); }

void VLDataItemStatusController::setRepresentedObject(const QVariant& object)
{
    // Stored first, because toolItems reads the object back through representedObject().
    ns::ViewController::setRepresentedObject(object);
    update();
}

void VLDataItemStatusController::update()
{
    VLStatusView* list = statusView();
    const QVariantList old = list->content();
    const QVariantList fresh = toolItems();
    // Entries are compared position by position, and equal lists leave the view's content
    // untouched. An empty old list skips the comparison, so the first fill is set in any case.
    if (!old.isEmpty() && old.size() == fresh.size()) {
        bool same = true;
        for (qsizetype i = 0; i < old.size() && same; ++i) same = isItemEqualToItem(old[i], fresh[i]);
        if (same) return;
    }
    list->setContent(fresh);
}

QVariantList VLDataItemStatusController::toolItems() { return toolItemRepresentationsUsingTools(std::nullopt, nullptr); }

// Only the tool ID, the disabled flag and the reference decide. A change in title, tooltip or icon
// name alone does not make update replace the content, so a new key that should do so has to be
// compared here.
bool VLDataItemStatusController::isItemEqualToItem(const QVariant& a, const QVariant& b)
{
    const QVariantMap x = a.toMap();
    const QVariantMap y = b.toMap();
    if (x.value(key(VLToolItemIDKey)).toString() != y.value(key(VLToolItemIDKey)).toString()) return false;
    if (x.value(key(VLContentDisabledKey)).toBool() != y.value(key(VLContentDisabledKey)).toBool()) return false;
    return VLObjectsEqual(x.value(key(VLToolItemRefKey)), y.value(key(VLToolItemRefKey))) ||
           x.value(key(VLToolItemRefKey)) == y.value(key(VLToolItemRefKey));
}

// In use means that the tool has an active page for this item and the page is busy. The file list
// has a wider test of its own.
bool VLDataItemStatusController::isToolInUseForItem(const std::string& tool, const QVariant& item)
{
    auto page = VLToolViewController::activeControllerForToolID(tool, item);
    return page && page->busy();
}

// Builds one entry per tool. Without a tool list the order is group after group and the view gets
// the group delegate; an explicit list takes the delegate off, since its ranges count group
// members and would not fit another order. The filter receives the represented object and a tool,
// and answers the object to test the tool with.
QVariantList VLDataItemStatusController::toolItemRepresentationsUsingTools(
    const std::optional<std::vector<std::string>>& tools, const ItemFilter& filter)
{
    VLStatusView* list = statusView();
    std::vector<std::string> order;
    if (tools) {
        list->setGroupDelegate({});
        order = *tools;
    } else {
        for (const auto& group : groupMgr_->groups())
            order.insert(order.end(), group->members().begin(), group->members().end());
        if (!list->groupDelegate()) list->setGroupDelegate(groupMgr_);
    }

    const QVariant object = representedObject();
    std::weak_ptr<VLDataItemStatusController> weak = weak_from_this();
    QVariantList items;
    for (const auto& tool : order) {
        QVariant tested = filter ? filter(object, tool) : object;
        // An invalid answer from the filter, or no represented object at all, rules the tool out.
        // Its entry still refers to the represented object, so that prepareItem can choose the
        // disabled icon for it.
        const bool unsupported = !tested.isValid();
        const QVariant item = unsupported ? object : tested;
        const auto media = VLMediaOfObject(item);
        const auto url = VLURLOfObject(item);

        std::optional<std::string> why;
        bool can = false;
        if (!unsupported) {
            if (media) can = VLToolRegistry::canToolOperateOnMedia(tool, media, &why);
            else if (url && url->isLocalFile())
                can = VLToolRegistry::canToolOperateOnPath(tool, url->toLocalFile().toStdString(), &why);
            // A tool already at work on the item stays enabled even if the registry refuses the
            // item now, so its page can still be opened.
            can = can || isToolInUseForItem(tool, item);
        }

        QVariantMap entry;
        entry[key(VLToolItemIDKey)] = QString::fromStdString(tool);
        entry[key(VLContentAttributedStringValueKey)] = QVariant::fromValue(
            ns::AttributedString(QString::fromStdString(VLToolRegistry::nameOfTool(tool)), titleAttributes()));
        // Media go in by BSD name, which prepareItem resolves again later; another object goes in
        // whole. prepareItem tells the two apart by whether the reference is a QString.
        if (media) entry[key(VLToolItemRefKey)] = QString::fromStdString(media->bsdName());
        else if (item.isValid()) entry[key(VLToolItemRefKey)] = item;
        else entry[key(VLToolItemRefKey)] = QString();
        if (can) {
            entry[key(VLContentIconNameKey)] = QString::fromStdString(VLToolRegistry::iconNameForTool(tool, media));
            entry[key(VLContentIconThemeKey)] = QVariant::fromValue(
                std::static_pointer_cast<KTUIThemeProtocol>(VLToolIconTheme::toolIconTheme()));
            // Captures the filter's answer, so the action opens the tool on the very object it was
            // tested with, for example the volume and not its drive. The page controller is asked
            // for only when the action runs.
            entry[key(VLContentActionKey)] = VLStatusItemBlock::make([weak, tool, tested](VLStatusItemView*) {
                if (auto self = weak.lock())
                    self->setSelectedContentController(VLToolViewController::controllerWithToolID(tool, tested));
            });
        } else {
            // A disabled entry carries neither an icon name nor an action; prepareItem gives it
            // its picture.
            entry[key(VLContentDisabledKey)] = true;
            std::string tip = VLToolRegistry::disabledDescriptionForTool(tool, media != nullptr);
            if (tip.empty()) tip = VLLocalized("Not supported.");
            entry[key(VLContentToolTipKey)] = QString::fromStdString(tip);
        }
        items << entry;
    }
    return items;
}

// Looks in the represented media and its descendants first, then at its volume proxy, and asks the
// provider last, so a name within the shown media resolves without the provider. Null when there
// is no provider either.
std::shared_ptr<KTMedia> VLDataItemStatusController::mediaForBSDName(const std::string& name)
{
    if (auto own = VLMediaOfObject(representedObject())) {
        for (const auto& m : own->selfAndDescendants())
            if (m && m->bsdName() == name) return m;
        if (auto proxy = own->volumeProxy(); proxy && proxy->bsdName() == name) return proxy;
    }
    auto provider = providerSlot();
    if (!provider) provider = KTMediaController::mediaProvider();
    return provider ? provider->mediaWithBSDName(name) : nullptr;
}

// A busy page that is not running yet counts as waiting. Without a busy page the status is none,
// whatever running() says.
unsigned VLDataItemStatusController::statusOfTool(const std::string& tool, const QVariant& item)
{
    if (!item.isValid()) return VLStatusItemStatusNone;
    auto page = VLToolViewController::activeControllerForToolID(tool, item);
    if (!page || !page->busy()) return VLStatusItemStatusNone;
    return page->running() ? VLStatusItemStatusActive : VLStatusItemStatusWaiting;
}

void VLDataItemStatusController::prepareItem(VLStatusItemView* view, const QVariant& entry)
{
    const QVariantMap d = entry.toMap();
    const std::string tool = toolOf(entry);
    const QVariant ref = d.value(key(VLToolItemRefKey));
    QVariant item;
    std::shared_ptr<KTMedia> media;
    if (ref.typeId() == QMetaType::QString) {
        if (!ref.toString().isEmpty()) {
            media = mediaForBSDName(ref.toString().toStdString());
            if (media) item = VLRepresentedObject(media);
        }
    } else {
        item = ref;
    }
    // The standard handler goes first, so that the disabled icon and the status set below have the
    // last word.
    VLStatusViewStandardPrepareItemHandler(view, entry);
    if (isDisabled(entry)) {
        // A file or folder takes the lookup without media. Everything else passes media, which is
        // null when the BSD name was not found.
        if (auto url = VLURLOfObject(item); url && !media) view->setImage(VLToolIcons::disabledIconForTool(tool));
        else view->setImage(VLToolIcons::disabledIconForTool(tool, media));
    }
    view->setStatus(statusOfTool(tool, item));
}

// Serves start, update and finish alike: the notice supplies only the tool ID, and the status is
// read from the active page. That page is looked up for this list's object, so a tool at work on
// some other object does not mark the item here.
void VLDataItemStatusController::toolDidStartOrStop(const ns::Notification& notification)
{
    if (!isViewLoaded()) return;
    const std::string tool = notification.userInfo().string(VLToolOperationToolIDKey).value_or("");
    if (tool.empty()) return;
    const QVariant object = representedObject();
    statusView()->updateItemsPassingTest([&](VLStatusItemView* view, QVariant* entry) {
        if (toolOf(*entry) != tool) return false;
        unsigned status = VLStatusItemStatusNone;
        if (isToolInUseForItem(tool, object)) status = statusOfTool(tool, object);
        if (view) view->setStatus(status);
        // False even for a match: the view has been changed directly and the entry stays as it
        // was.
        return false;
    });
}

void VLDataItemStatusController::toolDisabledIconDidChange(const ns::Notification& notification)
{
    if (!isViewLoaded()) return;
    // The ID may be posted as a const or a plain string, so both types are tried; a notice with
    // neither is ignored.
    auto tool = notification.objectAs<const std::string>();
    if (!tool) tool = notification.objectAs<std::string>();
    if (!tool) return;
    const auto media = VLMediaOfObject(representedObject());
    statusView()->updateItemsPassingTest([&](VLStatusItemView* view, QVariant* entry) {
        if (toolOf(*entry) == *tool && isDisabled(*entry) && view)
            view->setImage(VLToolIcons::disabledIconForTool(*tool, media));
        return false;
    });
}

// --- drives and volumes ------------------------------------------------------------------------

std::shared_ptr<VLDiskStatusController> VLDiskStatusController::create()
{
    std::shared_ptr<VLDiskStatusController> c(new VLDiskStatusController);
    c->registerObservers();
    return c;
}

QVariantList VLDiskStatusController::toolItems()
{
    const auto item = VLMediaOfObject(representedObject());
    if (!item) {
        // With no media the selected page is dropped along with the entries.
        setSelectedContentController(nullptr);
        return {};
    }
    auto proxy = item->volumeProxy();
    if (!proxy) proxy = item;

    // No value means no restriction. Otherwise a tool outside the set still appears, but disabled,
    // because the filter below answers an invalid QVariant for it.
    std::optional<std::set<std::string>> allowed;
    if (proxy->isRoot() && proxy->isKestruneRecoveryVolume()) {
        allowed = std::set<std::string>{kInformation};
    } else if (VLMediaRules::containsPossibleUnknownUserData(item)) {
        allowed = std::set<std::string>{kPhysicalCheck, kInformation};
        // A busy erase is let in although this rule would shut it out, so that its page stays
        // within reach while it works.
        if (auto erase = VLToolViewController::activeControllerForToolID(kSecureErase, VLRepresentedObject(item));
            erase && erase->busy())
            allowed->insert(kSecureErase);
    }
    const QVariant itself = VLRepresentedObject(item);
    const QVariant volume = VLRepresentedObject(proxy);
    return toolItemRepresentationsUsingTools(std::nullopt, [&](const QVariant&, const std::string& tool) -> QVariant {
        if (allowed && !allowed->count(tool)) return QVariant();
        const std::uint32_t abilities = VLToolRegistry::abilitiesOfTool(tool);
        // A tool with kDevice but not kUseVolumeOfDrive is tested on the item itself. One with
        // both flags, or without kDevice, gets the volume proxy, which is the item again when it
        // has none.
        if ((abilities & vltool::kDevice) && !(abilities & vltool::kUseVolumeOfDrive)) return itself;
        return volume;
    });
}

// --- files and folders -------------------------------------------------------------------------

std::shared_ptr<VLFSObjectStatusController> VLFSObjectStatusController::create()
{
    std::shared_ptr<VLFSObjectStatusController> c(new VLFSObjectStatusController);
    c->registerObservers();
    return c;
}

void VLFSObjectStatusController::registerObservers()
{
    VLDataItemStatusController::registerObservers();
    std::weak_ptr<VLDataItemStatusController> weak = weak_from_this();
    // The token joins observers_, so the base destructor removes it too. The downcast holds
    // because this handler is registered only for objects of this class.
    observers_.push_back(ns::NotificationCenter::defaultCenter().addObserver(
        VLToolPresentationControllerDidChangeToolNotification, nullptr, nullptr, [weak](const ns::Notification& n) {
            if (auto self = std::static_pointer_cast<VLFSObjectStatusController>(weak.lock())) self->toolDidChange(n);
        }));
}

namespace {
// symlink_status does not follow links, so a link whose target is gone still counts as present.
// With ec passed, a missing path answers false instead of throwing.
bool reachable(const QVariant& object)
{
    const auto url = VLURLOfObject(object);
    if (!url || !url->isLocalFile()) return false;
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(url->toLocalFile().toStdString(), ec));
}
} // namespace

QVariantList VLFSObjectStatusController::toolItems()
{
    // Checked once for the whole list. When the file is gone, only tools in use for it keep the
    // URL; the others become disabled.
    const bool isReachable = reachable(representedObject());
    return toolItemRepresentationsUsingTools(std::nullopt, [&](const QVariant& url, const std::string& tool) {
        return isReachable || isToolInUseForItem(tool, url) ? url : QVariant();
    });
}

// Wider than the base test: a visible page embedded in another widget's window counts as in use
// even when idle, so a vanished file keeps the tool whose page is on screen. A page that is its
// own window counts only while busy.
bool VLFSObjectStatusController::isToolInUseForItem(const std::string& tool, const QVariant& item)
{
    auto page = VLToolViewController::activeControllerForToolID(tool, item);
    if (!page) return false;
    if (page->isViewLoaded() && page->view()->window() && page->view()->window() != page->view() &&
        page->view()->isVisible())
        return true;
    return page->busy();
}

void VLFSObjectStatusController::toolDidChange(const ns::Notification& notification)
{
    auto page = notification.objectAs<VLPresentationController>();
    if (!page || !VLObjectsIdentical(page->representedObject(), representedObject())) return;
    // The list needs rebuilding only when the file is gone and no item content is on show: a tool
    // that stayed enabled just because its page was visible can then become disabled.
    if (reachable(representedObject()) || !isViewLoaded() || statusView()->itemContentView()) return;
    update();
}
