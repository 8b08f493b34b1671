/*
 * Gives an item opened for one tool a page that ends by itself.
 * handlePresentationOfPossibleTransientURL opens the item and queues the tool selection; if the
 * item had no page before, the queued block also passes the new page to
 * manageTransientLifetimeOfPresentation, which sets up a manager to watch it. The observers hold
 * weak pointers, so the static list is what keeps a manager alive between events. A manager ends
 * through removeManager, which also queues the item's removal, or through willRemovePresentation,
 * which does not.
 */
#include "app/presentation/transient_presentation_manager.h"

#include <algorithm>

#include "app/application.h"
#include "app/fs_item_manager.h"
#include "app/presentation/presentation_controller.h"
#include "app/presentation/presentation_manager.h"
#include "app/presentation/tool_page_support.h"
#include "app/presentation/tool_presentation.h"
#include "app/presentation/tool_presentation_history.h"
#include "platform/foundation/main_queue.h"

namespace {

std::vector<std::shared_ptr<VLTransientPresentationManager>>& managers()
{
    static std::vector<std::shared_ptr<VLTransientPresentationManager>> set;
    return set;
}

VLTransientPresentationManager::URLHandler& opener()
{
    static VLTransientPresentationManager::URLHandler handler;
    return handler;
}

VLTransientPresentationManager::URLHandler& remover()
{
    static VLTransientPresentationManager::URLHandler handler;
    return handler;
}

std::shared_ptr<VLPresentationManager> pageList()
{
    const auto history = VLToolPresentationHistoryManager::sharedPresentationHistory();
    return history ? history->presentationManager() : nullptr;
}

void openItem(const QUrl& url)
{
    if (opener()) opener()(url);
    else VLFSItemManager::sharedItemManager()->addItem(url.toString().toStdString());
}

void removeItem(const QUrl& url)
{
    if (remover()) remover()(url);
    else VLFSItemManager::sharedItemManager()->removeItem(url.toString().toStdString());
}

} // namespace

void VLTransientPresentationManager::setURLOpener(URLHandler open) { opener() = std::move(open); }
void VLTransientPresentationManager::setURLRemover(URLHandler remove) { remover() = std::move(remove); }

// Returns a copy, so a caller can end managers while looping over it. The copy shares ownership
// and keeps its managers alive for as long as it is held.
std::vector<std::shared_ptr<VLTransientPresentationManager>> VLTransientPresentationManager::liveManagers()
{
    return managers();
}

void VLTransientPresentationManager::handlePresentationOfPossibleTransientURL(const QUrl& url,
                                                                             const std::string& toolID)
{
    // This has to be asked before openItem, since opening may add the page and the item would then
    // look as if it had one all along.
    const auto pages = pageList();
    const QVariant object = VLRepresentedObject(url);
    const bool isNew = !pages || !pages->presentationWithRepresentedObject(object);
    // The observer goes in before openItem so that it sees the page being added. It must remove
    // itself, yet its token exists only once addObserver returns; the token therefore sits in a
    // shared box that the handler captures first and reads when it runs.
    if (isNew) {
        // The page the main window is about to add gets the tool selected;
        // the observation ends with that page.
        auto token = std::make_shared<ns::NotificationCenter::ObserverToken>();
        *token = ns::NotificationCenter::defaultCenter().addObserver(
            VLPresentationManagerDidAddPresentationNotification, nullptr, &ns::mainQueue(),
            [token, object, toolID](const ns::Notification& n) {
                const auto page = n.objectAs<VLPresentationController>();
                // Pages of other items leave the observer in place.
                if (!page || !VLObjectsIdentical(page->representedObject(), object)) return;
                if (auto* tools = dynamic_cast<VLToolPresentationController*>(page.get())) tools->setSelectedTool(toolID);
                ns::NotificationCenter::defaultCenter().removeObserver(*token);
            });
    }
    openItem(url);
    const auto selection = VLToolSelectionForObject(toolID, object, false);
    // The block captures values and no page. The page is looked up when the block runs, and if
    // there is none by then, no manager is made.
    ns::mainQueue().async([selection, isNew, object, toolID] {
        if (selection) velmora::VLApplication::sendToolSelection(*selection);
        if (!isNew) return;
        const auto list = pageList();
        const auto page = list ? list->presentationWithRepresentedObject(object) : nullptr;
        // The page is the tool's: its selection may still be on its way,
        // and arriving must not end the page.
        if (page && VLObjectsIdentical(page->representedObject(), object))
            manageTransientLifetimeOfPresentation(page, toolID);
    });
}

std::shared_ptr<VLTransientPresentationManager> VLTransientPresentationManager::manageTransientLifetimeOfPresentation(
    const std::shared_ptr<VLPresentationController>& page, const std::optional<std::string>& toolID)
{
    auto manager = std::make_shared<VLTransientPresentationManager>();
    manager->presentation_ = page;
    manager->pages_ = pageList();
    // A strong capture would let the registered callbacks keep the manager alive, and its
    // destructor, which unregisters them, would not run.
    std::weak_ptr<VLTransientPresentationManager> weak = manager;
    if (manager->pages_) {
        manager->currentObserver_ = manager->pages_->addObserver([weak](const std::string& key) {
            if (key != "current") return;
            if (auto self = weak.lock()) self->observationDidReceiveChange();
        });
    }
    auto& centre = ns::NotificationCenter::defaultCenter();
    manager->observers_.push_back(centre.addObserver(VLPresentationManagerWillRemovePresentationNotification, nullptr,
                                                     nullptr, [weak](const ns::Notification& n) {
                                                         if (auto self = weak.lock()) self->willRemovePresentation(n);
                                                     }));
    if (auto* tools = dynamic_cast<VLToolPresentationController*>(page.get())) {
        // The given tool wins over the one shown now. With toolID "a" on a page still showing "b",
        // the later change to "a" matches and the page stays.
        manager->toolID_ = toolID ? *toolID : tools->selectedTool().value_or(std::string());
        manager->observers_.push_back(centre.addObserver(VLToolPresentationControllerDidChangeToolNotification,
                                                         page.get(), nullptr, [weak](const ns::Notification& n) {
                                                             if (auto self = weak.lock())
                                                                 self->didChangePresentationTool(n);
                                                         }));
    }
    // handlePresentationOfPossibleTransientURL drops the returned pointer, so without this entry
    // the manager would die at once.
    managers().push_back(manager);
    return manager;
}

VLTransientPresentationManager::~VLTransientPresentationManager() { stopObserving(); }

// Runs when a manager ends and again from the destructor. The emptied token list and the zeroed id
// make the second run do nothing.
void VLTransientPresentationManager::stopObserving()
{
    for (const auto& token : observers_) ns::NotificationCenter::defaultCenter().removeObserver(token);
    observers_.clear();
    if (pages_ && currentObserver_) pages_->removeObserver(currentObserver_);
    currentObserver_ = 0;
}

void VLTransientPresentationManager::observationDidReceiveChange()
{
    const auto page = presentation();
    if (!pages_ || !page || pages_->current() != page) removeManager(shared_from_this());
}

void VLTransientPresentationManager::didChangePresentationTool(const ns::Notification& notification)
{
    const auto page = presentation();
    if (!page || notification.object() != static_cast<const void*>(page.get())) return;
    const auto* tools = dynamic_cast<const VLToolPresentationController*>(page.get());
    const auto selected = tools ? tools->selectedTool() : std::nullopt;
    if (!selected || *selected != toolID_) removeManager(shared_from_this());
}

void VLTransientPresentationManager::willRemovePresentation(const ns::Notification& notification)
{
    const auto page = presentation();
    if (!page || notification.objectAs<VLPresentationController>() != page) return;
    // The page goes by other means: the manager ends and leaves the file
    // list alone.
    auto self = shared_from_this();
    // With the reference cleared, a later call to removeManager finds no page and returns. The
    // self pointer keeps this object alive while its list entry is erased.
    presentation_.reset();
    stopObserving();
    auto& set = managers();
    set.erase(std::remove(set.begin(), set.end(), self), set.end());
}

void VLTransientPresentationManager::removeManager(const std::shared_ptr<VLTransientPresentationManager>& manager)
{
    if (!manager) return;
    const auto page = manager->presentation();
    // A manager without a page has already ended, so a repeated call does not remove the item
    // twice.
    if (!page) return;
    manager->presentation_.reset();
    // Observation stops before the item's removal is queued, so the page removal that follows does
    // not come back to this manager.
    manager->stopObserving();
    auto& set = managers();
    set.erase(std::remove(set.begin(), set.end(), manager), set.end());
    const QVariant object = page->representedObject();
    ns::mainQueue().async([object] {
        if (auto url = VLURLOfObject(object)) removeItem(*url);
    });
}
