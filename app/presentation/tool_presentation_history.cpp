/*
 * Keeps a list of visited pages and tools, newest first, with a cursor into it, and mirrors it in
 * a History menu. Tool notifications and the manager's current page feed
 * didChangePresentationTool, which records a visit or recognises the end of a Back or Forward
 * step. A step moves index_, sets inProgress_ and asks the application for the selection; the list
 * keeps its order. The step ends when its entry shows, its page refuses the tool or its page is
 * removed. Menu items hold positions in the list, so the menu is rebuilt whenever the list
 * changes.
 */
#include "app/presentation/tool_presentation_history.h"

#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>

#include "app/application.h"
#include "app/main_menu.h"
#include "app/presentation/presentation_controller.h"
#include "app/presentation/presentation_manager.h"
#include "app/presentation/presentation_view.h"
#include "app/presentation/tool_page_support.h"
#include "app/presentation/tool_presentation.h"
#include "app/velmora_controller.h"
#include "platform/foundation/main_queue.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"

namespace {

constexpr char kEntryProperty[] = "vl.historyEntry";

std::shared_ptr<VLToolPresentationHistoryManager>& sharedSlot()
{
    static std::shared_ptr<VLToolPresentationHistoryManager> shared;
    return shared;
}

QString localized(const char* english) { return QString::fromStdString(VLLocalized(english)); }

int tagOf(QAction* action) { return action->menu() ? action->menu()->menuAction()->property("tag").toInt() : 0; }

} // namespace

// Pages are compared by address and their objects by VLObjectsEqual, so the same tool on two pages
// makes two entries. Duplicate removal, the end of a step and the search after a removal all rest
// on this.
bool operator==(const VLToolPresentationHistoryEntry& a, const VLToolPresentationHistoryEntry& b)
{
    return a.page == b.page && a.toolID == b.toolID && VLObjectsEqual(a.representedObject, b.representedObject);
}

std::shared_ptr<VLToolPresentationHistoryManager>
VLToolPresentationHistoryManager::sharedPresentationHistoryWithPresentationManager(
    std::shared_ptr<VLPresentationManager> manager, QMenuBar* menuBar)
{
    // The old manager is released before the new one is made: if this was its last owner, its
    // destructor takes its menu out of the bar, so the new constructor does not count that menu
    // when it looks for a place.
    sharedSlot().reset();
    sharedSlot() = std::make_shared<VLToolPresentationHistoryManager>(std::move(manager), menuBar);
    return sharedSlot();
}

std::shared_ptr<VLToolPresentationHistoryManager> VLToolPresentationHistoryManager::sharedPresentationHistory()
{
    return sharedSlot();
}

void VLToolPresentationHistoryManager::resetSharedPresentationHistory() { sharedSlot().reset(); }

VLToolPresentationHistoryManager::VLToolPresentationHistoryManager(std::shared_ptr<VLPresentationManager> manager,
                                                                   QMenuBar* menuBar)
    : manager_(std::move(manager))
{
    history_.reserve(1);
    if (!menuBar) {
        if (const auto controller = velmora::VelmoraController::shared())
            if (controller->mainMenu()) menuBar = controller->mainMenu()->menuBar();
    }
    menuBar_ = menuBar;
    menu_ = new QMenu(localized("History"), menuBar);
    menu_->setObjectName(QStringLiteral("HistoryMenu"));
    menu_->setAccessibleName(localized("History"));
    QObject::connect(menu_, &QMenu::aboutToShow, menu_, [this] { updateMenuItems(); });
    rebuildHistoryMenu();
    if (menuBar) {
        // Two places after the View menu; before the Help menu while the
        // View menu is missing.
        const QList<QAction*> actions = menuBar->actions();
        QAction* before = nullptr;
        qsizetype view = -1;
        for (qsizetype i = 0; i < actions.size(); ++i)
            if (tagOf(actions[i]) == kVLViewMenuTag) view = i;
        // With View at position 1 of five menus, History goes in front of the one at position 3.
        // When View is last or next to last, before stays null and History is appended.
        if (view >= 0) {
            if (view + 2 < actions.size()) before = actions[view + 2];
        } else {
            for (QAction* a : actions)
                if (tagOf(a) == velmora::kVLHelpMenuTag) before = a;
        }
        if (before) menuBar->insertMenu(before, menu_);
        else menuBar->addMenu(menu_);
    }
    auto& centre = ns::NotificationCenter::defaultCenter();
    std::weak_ptr<bool> alive = alive_;
    observers_.push_back(centre.addObserver(VLToolPresentationControllerDidChangeToolNotification, nullptr, nullptr,
                                            [this, alive](const ns::Notification& n) {
                                                if (alive.lock())
                                                    didChangePresentationTool(n.objectAs<VLPresentationController>());
                                            }));
    observers_.push_back(centre.addObserver(VLPresentationManagerWillRemovePresentationNotification, nullptr, nullptr,
                                            [this, alive](const ns::Notification& n) {
                                                if (alive.lock())
                                                    willRemovePresentation(n.objectAs<VLPresentationController>());
                                            }));
    // A page that refuses the tool a step asked for will never show that
    // step's entry: the step ends where it started, so that the menu and
    // later visits do not wait for it.
    observers_.push_back(centre.addObserver(VLToolPresentationControllerDidNotSelectTool, nullptr, nullptr,
                                            [this, alive](const ns::Notification& n) {
                                                if (!alive.lock() || !inProgress_ || index_ >= history_.size())
                                                    return;
                                                const auto page = n.objectAs<VLPresentationController>();
                                                if (!page || page.get() != history_[index_].page) return;
                                                inProgress_ = false;
                                                // index_ passed the range check above, so the
                                                // history is not empty and size() - 1 cannot wrap
                                                // round; the clamp covers a list that has become
                                                // shorter since the step began.
                                                index_ = std::min(stepFrom_, history_.size() - 1);
                                                updateMenuItems();
                                            }));
    if (manager_) {
        // Switching pages need not change a tool, so the manager's current page is watched as
        // well. When both sources report the same state in a row, lastChangeEntry_ stops the
        // second report.
        currentObserver_ = manager_->addObserver([this, alive](const std::string& key) {
            if (key == "current" && alive.lock()) didChangePresentationTool(manager_->current());
        });
    }
}

VLToolPresentationHistoryManager::~VLToolPresentationHistoryManager()
{
    *alive_ = false;
    for (const auto& token : observers_) ns::NotificationCenter::defaultCenter().removeObserver(token);
    if (manager_ && currentObserver_) manager_->removeObserver(currentObserver_);
    // Qt deletes the menu with its parent bar, so both pointers are tested first. Without a bar
    // the menu has no parent and must be deleted here; deleting null does nothing.
    if (menuBar_ && menu_) menuBar_->removeAction(menu_->menuAction());
    delete menu_.data();
}

void VLToolPresentationHistoryManager::setNavigationEnabled(bool enabled)
{
    navigationEnabled_ = enabled;
    updateMenuItems();
}

VLToolPresentationHistoryEntry VLToolPresentationHistoryManager::entryForPresentation(
    const std::shared_ptr<VLPresentationController>& page)
{
    VLToolPresentationHistoryEntry entry;
    entry.presentation = page;
    entry.page = page.get();
    if (const auto* tools = dynamic_cast<const VLToolPresentationController*>(page.get()))
        entry.toolID = tools->selectedTool().value_or(std::string());
    entry.representedObject = page->representedObject();
    return entry;
}

QString VLToolPresentationHistoryManager::titleForEntry(const VLToolPresentationHistoryEntry& entry)
{
    // The title stays empty when the page is gone or its view is not loaded. In English, a page
    // titled Backup and a tool named Clone give "Go to Backup: Clone"; without a tool it is "Go to
    // Backup".
    QString title;
    if (const auto page = entry.presentation.lock())
        if (VLPresentationView* chrome = page->isViewLoaded() ? page->presentationView() : nullptr)
            title = chrome->title();
    if (entry.toolID.empty()) return QString::fromStdString(VLFormat(VLLocalized("Go to %@"), {title.toStdString()}));
    return QString::fromStdString(
        VLFormat(VLLocalized("Go to %@: %@"), {title.toStdString(), VLToolRegistry::nameOfTool(entry.toolID)}));
}

std::vector<QAction*> VLToolPresentationHistoryManager::entryItems() const
{
    std::vector<QAction*> out;
    if (!menu_) return out;
    for (QAction* a : menu_->actions())
        if (a->property(kEntryProperty).isValid()) out.push_back(a);
    return out;
}

// With history C, B, A and index_ 0, Back sets index_ to 1 and waits. When B shows, the step ends
// and the order stays C, B, A, so another Back reaches A. If D is opened while no step is waiting,
// that is a visit: index_ returns to 0 and the list becomes D, C, B, A.
void VLToolPresentationHistoryManager::didChangePresentationTool(const std::shared_ptr<VLPresentationController>& page)
{
    if (!page) return;
    const VLToolPresentationHistoryEntry entry = entryForPresentation(page);
    if (lastChangeEntry_ && *lastChangeEntry_ == entry) return;
    lastChangeEntry_ = entry;
    if (inProgress_) {
        // The step's own page change is no visit; another change that comes
        // first leaves the step waiting for its page.
        inProgress_ = index_ < history_.size() && !(entry == history_[index_]);
        updateMenuItems();
        return;
    }
    index_ = 0;
    addHistoryEntry(entry);
}

void VLToolPresentationHistoryManager::addHistoryEntry(const VLToolPresentationHistoryEntry& entry)
{
    // Visiting the front entry again, as after stepping back from it, moves no positions, so the
    // items stay and only their enabled state is refreshed.
    if (!history_.empty() && history_.front() == entry) {
        updateMenuItems();
        return;
    }
    const auto it = std::find(history_.begin(), history_.end(), entry);
    // An older equal entry is taken out first, so an entry occurs once: visiting A in C, B, A
    // gives A, C, B. The size limit then drops entries from the oldest end.
    if (it != history_.end()) history_.erase(it);
    history_.insert(history_.begin(), entry);
    if (history_.size() > kLimit) history_.resize(kLimit);
    rebuildHistoryMenu();
}

void VLToolPresentationHistoryManager::addHistoryMenuItem(const VLToolPresentationHistoryEntry& entry,
                                                          std::size_t position)
{
    auto* item = new QAction(titleForEntry(entry), menu_);
    // The item stores only its position, which stays right because a change of history_ rebuilds
    // the menu.
    item->setProperty(kEntryProperty, static_cast<qulonglong>(position));
    std::weak_ptr<bool> alive = alive_;
    QObject::connect(item, &QAction::triggered, item, [this, alive, item] {
        if (alive.lock()) selectHistoryEntry(item);
    });
    menu_->addAction(item);
}

void VLToolPresentationHistoryManager::rebuildHistoryMenu()
{
    if (!menu_) return;
    std::weak_ptr<bool> alive = alive_;
    if (!back_) {
        // Back and Forward are made once; their shortcuts also work through
        // the main window while the menu is closed.
        back_ = new QAction(localized("Back"), menu_);
        back_->setObjectName(QStringLiteral("Back"));
        back_->setShortcut(QKeySequence::Back);
        QObject::connect(back_, &QAction::triggered, back_, [this, alive] {
            if (alive.lock()) goBack(back_);
        });
        forward_ = new QAction(localized("Forward"), menu_);
        forward_->setObjectName(QStringLiteral("Forward"));
        forward_->setShortcut(QKeySequence::Forward);
        QObject::connect(forward_, &QAction::triggered, forward_, [this, alive] {
            if (alive.lock()) goForward(forward_);
        });
        if (menuBar_ && menuBar_->parentWidget())
            if (QWidget* window = menuBar_->window()) window->addActions({back_, forward_});
    }
    // actions() returns a copy, so removing items does not disturb the loop. Entry items and the
    // old separator are deleted; Back and Forward are only detached, because they are put back
    // below with their connections intact.
    for (QAction* a : menu_->actions()) {
        menu_->removeAction(a);
        if (a != back_ && a != forward_) delete a;
    }
    menu_->addAction(back_);
    menu_->addAction(forward_);
    separator_ = menu_->addSeparator();
    for (std::size_t i = 0; i < history_.size(); ++i) addHistoryMenuItem(history_[i], i);
    updateMenuItems();
}

void VLToolPresentationHistoryManager::willRemovePresentation(const std::shared_ptr<VLPresentationController>& page)
{
    if (!page) return;
    // Erasing shifts positions, so the entries under index_ and stepFrom_ are copied first and
    // searched for afterwards. With C, B, A and index_ 1, removing the page of C leaves B, A and
    // index_ 0; when no step is waiting, removing the page of B also gives 0.
    std::optional<VLToolPresentationHistoryEntry> kept, from;
    if (index_ < history_.size()) kept = history_[index_];
    if (inProgress_ && stepFrom_ < history_.size()) from = history_[stepFrom_];
    history_.erase(std::remove_if(history_.begin(), history_.end(),
                                  [&](const VLToolPresentationHistoryEntry& e) { return e.page == page.get(); }),
                   history_.end());
    auto positionOf = [&](const std::optional<VLToolPresentationHistoryEntry>& entry) -> std::optional<std::size_t> {
        if (!entry) return std::nullopt;
        const auto it = std::find(history_.begin(), history_.end(), *entry);
        if (it == history_.end()) return std::nullopt;
        return static_cast<std::size_t>(it - history_.begin());
    };
    index_ = positionOf(kept).value_or(0);
    if (inProgress_ && !positionOf(kept)) {
        // The page a step was waiting for is gone: the step ends where it
        // started.
        inProgress_ = false;
        index_ = positionOf(from).value_or(0);
    }
    // Without this, a new page at the same address with the same tool and object would pass for a
    // repeat and not be recorded.
    if (lastChangeEntry_ && lastChangeEntry_->page == page.get()) lastChangeEntry_.reset();
    rebuildHistoryMenu();
}

void VLToolPresentationHistoryManager::selectEntry(const VLToolPresentationHistoryEntry& entry)
{
    std::weak_ptr<bool> alive = alive_;
    // Deferred because the request can come from a menu item's own signal, and the page change it
    // leads to may rebuild the menu and delete that item. The entry is copied into the block,
    // since history_ may change before it runs.
    ns::mainQueue().async([alive, entry] {
        if (!alive.lock()) return;
        if (auto selection = VLToolSelectionForObject(entry.toolID, entry.representedObject, false))
            velmora::VLApplication::sendToolSelection(*selection);
    });
}

// Picking an entry is a plain visit, not a step: index_ and inProgress_ are left alone here, and
// the entry moves to the front once its page shows.
void VLToolPresentationHistoryManager::selectHistoryEntry(QAction* item)
{
    const QVariant position = item ? item->property(kEntryProperty) : QVariant();
    if (!position.isValid()) return;
    const auto i = static_cast<std::size_t>(position.toULongLong());
    if (i < history_.size()) selectEntry(history_[i]);
}

// Older entries have higher positions: of three entries, Back is possible from 0 and 1 but not
// from 2, and Forward from 1 and 2 but not from 0.
bool VLToolPresentationHistoryManager::canGoBack() const
{
    return history_.size() > 1 && navigationEnabled_ && index_ + 1 < history_.size();
}

bool VLToolPresentationHistoryManager::canGoForward() const
{
    return navigationEnabled_ && history_.size() > 1 && index_ > 0;
}

void VLToolPresentationHistoryManager::goBack(QAction* sender)
{
    if (index_ + 1 >= history_.size()) return;
    if (sender) sender->setEnabled(false);
    inProgress_ = true;
    // Must be saved before index_ moves, because a refused step returns to this position.
    stepFrom_ = index_;
    ++index_;
    selectEntry(history_[index_]);
    if (sender) sender->setEnabled(true);
    updateMenuItems();
}

void VLToolPresentationHistoryManager::goForward(QAction* sender)
{
    if (index_ == 0) return;
    if (sender) sender->setEnabled(false);
    inProgress_ = true;
    stepFrom_ = index_;
    --index_;
    selectEntry(history_[index_]);
    if (sender) sender->setEnabled(true);
    updateMenuItems();
}

bool VLToolPresentationHistoryManager::validateMenuItem(QAction* item) const
{
    if (!item) return false;
    // While a step waits no item is enabled, so the menu cannot start a second step on top of it.
    if (!navigationEnabled_ || inProgress_) return false;
    if (item == back_) return canGoBack();
    if (item == forward_) return canGoForward();
    const QVariant position = item->property(kEntryProperty);
    if (position.isValid()) {
        const auto i = static_cast<std::size_t>(position.toULongLong());
        if (i >= history_.size()) return false;
        const auto& entry = history_[i];
        const auto current = manager_ ? manager_->current() : nullptr;
        if (current && current.get() == entry.page) {
            const auto* tools = dynamic_cast<const VLToolPresentationController*>(current.get());
            if (!tools) return false;
            // Page and tool alone decide whether the entry is already showing; the represented
            // object is not compared here.
            if (tools->selectedTool().value_or(std::string()) == entry.toolID) return false;
        }
        return true;
    }
    return true;
}

// Called after changes of state and not only before the menu opens, because the Back and Forward
// shortcuts work with the menu closed and depend on the enabled state.
void VLToolPresentationHistoryManager::updateMenuItems()
{
    if (!menu_) return;
    for (QAction* a : menu_->actions())
        if (!a->isSeparator()) a->setEnabled(validateMenuItem(a));
}
