/*
 * Turns a request for a tool into a selection in the status view, and a changed selection into the
 * look of the page. A request is checked against the page's object, looked up in the list and
 * applied on a later turn of the main queue; the status view's observer then calls toolDidChange,
 * which posts the notification and updates the chrome. The selected tool is not stored here but
 * read from the status view each time. Callbacks hold a weak pointer to alive_, which expires with
 * the page, and test it before they use the page.
 */
#include "app/presentation/tool_presentation.h"

#include <QGuiApplication>
#include <QIcon>

#include "app/application.h"
#include "app/presentation/content_layout_manager.h"
#include "app/presentation/presentation_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_page_support.h"
#include "app/presentation/tool_presentation_support.h"
#include "app/presentation/tool_view_controller.h"
#include "media/media.h"
#include "platform/foundation/main_queue.h"
#include "platform/qt/desktop_services.h"
#include "tasks/gui/tool_icons.h"
#include "tasks/tool_registry.h"
#include "trace/app_log.h"
#include "uikit/extensions.h"
#include "uikit/theme.h"

namespace {

// Only media and local files can be worked on; an invalid object or a remote URL gives false
// whatever the tool.
bool canOperate(const std::string& tool, const QVariant& item)
{
    if (auto media = VLMediaOfObject(item)) return VLToolRegistry::canToolOperateOnMedia(tool, media);
    if (auto url = VLURLOfObject(item); url && url->isLocalFile())
        return VLToolRegistry::canToolOperateOnPath(tool, url->toLocalFile().toStdString());
    return false;
}

// An entry that is no map or has no ID gives nullopt, while an empty ID gives an empty string, so
// toolDidChange tests for both.
std::optional<std::string> toolOfEntry(const QVariant& entry)
{
    if (!entry.canConvert<QVariantMap>()) return std::nullopt;
    const QVariantMap map = entry.toMap();
    const auto it = map.find(QString::fromLatin1(VLToolItemIDKey));
    if (it == map.end()) return std::nullopt;
    return it->toString().toStdString();
}

} // namespace

VLToolPresentation::VLToolPresentation()
{
    std::weak_ptr<bool> alive = alive_;
    styleObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        VLContentLayoutStyleDidChangeNotification, nullptr, nullptr, [this, alive](const ns::Notification& n) {
            if (alive.lock()) contentLayoutStyleDidChange(n);
        });
}

VLToolPresentation::~VLToolPresentation()
{
    *alive_ = false;
    ns::NotificationCenter::defaultCenter().removeObserver(styleObserver_);
    // The controller is shared and may outlive the page, so the observer that captured this is
    // taken out of its view and its represented object is cleared.
    if (statusController_) {
        if (VLStatusView* view = statusView(); view && selectionObserver_) view->removeSelectionObserver(selectionObserver_);
        statusController_->setRepresentedObject(QVariant());
    }
}

void VLToolPresentation::setStatusController(std::shared_ptr<ns::ViewController> controller)
{
    // Must come before the new controller is stored: statusView() reads statusController_, and
    // would then look for the old observer in the wrong view.
    if (statusController_) {
        if (VLStatusView* view = statusView(); view && selectionObserver_) view->removeSelectionObserver(selectionObserver_);
        selectionObserver_ = 0;
    }
    statusController_ = std::move(controller);
    if (VLStatusView* view = statusView()) {
        std::weak_ptr<bool> alive = alive_;
        selectionObserver_ = view->addSelectionObserver([this, alive](bool didChange) {
            if (didChange && alive.lock()) toolDidChange();
        });
    }
}

VLStatusView* VLToolPresentation::statusView() const
{
    return statusController_ ? dynamic_cast<VLStatusView*>(statusController_->view()) : nullptr;
}

std::shared_ptr<VLToolViewController> VLToolPresentation::selectedToolPage() const
{
    auto* support = dynamic_cast<VLToolPresentationSupport*>(statusController_.get());
    return support ? support->selectedContentController() : nullptr;
}

std::optional<std::string> VLToolPresentation::selectedTool() const
{
    VLStatusView* view = statusView();
    if (!view) return std::nullopt;
    return toolOfEntry(view->selectedContent());
}

void VLToolPresentation::setSelectedTool(const std::string& toolID) { setSelectedTool_(toolID, false); }

// The tool is judged against the page's own item, not the one passed in.
void VLToolPresentation::selectAndRunTool(const std::string& toolID, const QVariant&, bool fromOutside)
{
    setSelectedTool_(toolID, true, fromOutside);
}

void VLToolPresentation::setSelectedTool_(const std::string& toolID, bool run, bool fromOutside)
{
    KTCatchingExceptions("-[VLToolPresentation setSelectedTool_:run:]", __LINE__, [&] {
        const QVariant item = representedItem();
        const QVariant object = representedObject();
        const auto media = VLMediaOfObject(object);
        // A disk with at most one volume may stand in for the volume.
        const bool standIn = media && media->userAccessibleVolumes().size() < 2;
        // The item is asked first, and the whole object only if it may stand in. With one volume,
        // a tool refused for the item but accepted for the object goes on; with two volumes the
        // same tool is refused. An empty identifier skips the check.
        if (!toolID.empty() && !canOperate(toolID, item) && (!standIn || !canOperate(toolID, object))) {
            VLLog(15, "NA<%s : %s>", VLObjectDisplayName(object).c_str(), toolID.c_str());
            ns::beep();
            ns::NotificationCenter::defaultCenter().post(VLToolPresentationControllerDidNotSelectTool,
                                                         shared_from_this(), ns::Dict{{"toolID", toolID}});
            return;
        }
        VLStatusView* view = statusView();
        if (!view) return;
        const QVariantList& content = view->content();
        std::optional<std::size_t> found;
        for (qsizetype i = 0; i < content.size() && !toolID.empty(); ++i) {
            if (toolOfEntry(content.at(i)) == toolID) {
                found = static_cast<std::size_t>(i);
                break;
            }
        }
        // Clearing the selection happens at once, unlike selecting. A tool that is accepted but
        // not in the list changes nothing, and no notification is posted.
        if (!found) {
            if (toolID.empty()) view->deselectAll();
            return;
        }
        std::weak_ptr<bool> alive = alive_;
        const std::size_t index = *found;
        ns::mainQueue().async([this, alive, index, run, fromOutside] {
            if (!alive.lock()) return;
            // The view is looked up again, because the status controller may have been replaced
            // since the block was queued.
            if (VLStatusView* v = statusView()) v->setSelectionIndexes(VLIndexSet{index});
            if (!run) return;
            // After the selection's page is in place.
            ns::mainQueue().async([this, alive, fromOutside] {
                if (!alive.lock()) return;
                if (auto page = selectedToolPage()) page->runTool(fromOutside);
            });
        });
    });
}

bool VLToolPresentation::isInWindow()
{
    VLPresentationView* chrome = isViewLoaded() ? presentationView() : nullptr;
    // A page whose view is not loaded counts as outside a window; a chrome without a parent counts
    // only while it is visible.
    return chrome && (chrome->parentWidget() || chrome->isVisible());
}

void VLToolPresentation::toolDidChange()
{
    if (!isInWindow()) return;
    // Listeners such as the history read selectedTool() from the page, so this must run after the
    // view has its new selection.
    ns::NotificationCenter::defaultCenter().post(VLToolPresentationControllerDidChangeToolNotification,
                                                 shared_from_this());
    VLPresentationView* chrome = presentationView();
    if (!chrome) return;
    const auto theme = KTThemeOrCurrent(chrome->UITheme());
    if (const auto tool = selectedTool(); tool && !tool->empty()) {
        chrome->setIcon(VLToolIcons::iconForTool(*tool, VLMediaOfObject(representedObject())));
        chrome->setIconOpacity(VLThemeValues::number(theme.get(), VL4UIContentBackgroundOpacity));
        chrome->setLayoutStyle(VLContentLayoutManager::layoutStyleForWindow(chrome->window()));
        setDisplaysBackgroundEffects(true);
    } else {
        // With no tool selected the page takes the application's icon and drops the tool's opacity
        // and background effects. A null window icon gives an empty image.
        const QIcon icon = QGuiApplication::windowIcon();
        chrome->setIcon(icon.isNull() ? QImage()
                                      : icon.pixmap(QSize(VLPresentationView::kIconSide, VLPresentationView::kIconSide))
                                            .toImage());
        chrome->setIconOpacity(std::nullopt);
        chrome->setLayoutStyle(1);
        setDisplaysBackgroundEffects(false);
    }
}

void VLToolPresentation::contentLayoutStyleDidChange(const ns::Notification& notification)
{
    VLPresentationView* chrome = isViewLoaded() ? presentationView() : nullptr;
    // The observer is registered without an object filter, so style changes of other windows
    // arrive too and are dropped here by comparing the window pointer.
    if (!chrome || notification.object() != static_cast<const void*>(chrome->window())) return;
    const auto tool = selectedTool();
    if (!tool || tool->empty()) return;
    chrome->setLayoutStyle(notification.userInfo().int64(VLContentLayoutStyleKey).value_or(0));
}

bool VLToolPresentation::saveDocument()
{
    if (auto page = selectedToolPage()) return page->saveDocument();
    return false;
}

void VLToolPresentation::awakeFromNib() { VLPresentationController::awakeFromNib(); }
