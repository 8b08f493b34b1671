/*
 * Builds the main window's toolbar and keeps its buttons in step with the page history.
 * VLToolbarController is the general part: it owns actions by identifier, remembers their default
 * order and puts hidden ones back in their place. VL4MainWindowToolbarController creates the
 * buttons, registers them there and then has the default items installed, in that order. Clicks go
 * to the shared history, the current tool page or the activity panel. Changes of the history's
 * items, the current page or the selected tool all lead to validateToolbarItems, which also
 * notices when the shared history has been replaced. Closing the window cuts these links for good.
 */
#include "app/mainwindow/toolbar_controller.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QPixmap>
#include <QStyle>
#include <QWidgetAction>

#include "app/presentation/presentation_manager.h"
#include "app/presentation/task_activity_controller.h"
#include "app/presentation/tool_presentation.h"
#include "app/presentation/tool_presentation_history.h"
#include "app/presentation/presentation_text.h"
#include "tasks/task_text.h"

namespace {

// The object name by which controllerOfWindow finds the controller among the window's children;
// the constructor sets it.
constexpr char kControllerName[] = "vl.main.tbcontroller";


// Makes one half of the Back/Forward pair. `parent` must not be null, because its style supplies
// the icon used when the icon theme has none. `name` serves twice: translated as the accessible
// name and unchanged as the object name.
QToolButton* segment(const char* themeIcon, QStyle::StandardPixmap fallback, const char* tooltip, const char* name,
                     QWidget* parent)
{
    auto* button = new QToolButton(parent);
    button->setIcon(QIcon::fromTheme(QString::fromLatin1(themeIcon), parent->style()->standardIcon(fallback)));
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    button->setAutoRaise(false);
    button->setToolTip(VLLocalizedQString(tooltip));
    button->setAccessibleName(VLLocalizedQString(name));
    button->setObjectName(QString::fromLatin1(name));
    button->setFixedSize(30, 25);
    return button;
}

// Returns the current page as a tool page, or null when there is no history, no presentation
// manager, no current page, or a page without tools. The cast goes from one base of the page to
// the other, so it has to be dynamic. The page is not owned by the caller; use the pointer at once
// and don't keep it.
VLToolPresentationController* toolPage(const std::shared_ptr<VLToolPresentationHistoryManager>& history)
{
    if (!history || !history->presentationManager()) return nullptr;
    return dynamic_cast<VLToolPresentationController*>(history->presentationManager()->current().get());
}

} // namespace

// --- VLToolbarController -------------------------------------------------------------

VLToolbarController::VLToolbarController(const QString& identifier, QWidget* parent) : toolbar_(new QToolBar(parent))
{
    toolbar_->setObjectName(identifier);
    toolbar_->setWindowTitle(identifier);
    toolbar_->setAccessibleName(identifier);
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    toolbar_->setContextMenuPolicy(Qt::PreventContextMenu);
    // The window's own menu of toolbars uses this action, so disabling it keeps the user from
    // hiding the toolbar there.
    toolbar_->toggleViewAction()->setEnabled(false);
}

VLToolbarController::~VLToolbarController()
{
    // The actions are made without a parent, so they are deleted here. A QWidgetAction deletes its
    // default widget too, so the buttons and spacers go with them.
    for (auto& [id, action] : items_) delete action;
    for (QAction* space : spaces_) delete space;
}

// The object name is what addItem later uses as the key. The new action has no parent and belongs
// to the caller until it is added.
QAction* VLToolbarController::itemWithIdentifier(const QString& identifier, const QString& tooltip)
{
    auto* item = new QAction(identifier);
    item->setObjectName(identifier);
    item->setIconText(identifier);
    item->setToolTip(tooltip);
    return item;
}

// Takes ownership of the action and files it under its object name, which must be set beforehand.
// Another action under the same identifier is taken off the toolbar and deleted. Adding the same
// action again must not delete it, hence the pointer comparison.
void VLToolbarController::addItem(QAction* item, bool isDefault)
{
    if (!item) return;
    const QString id = item->objectName();
    if (auto it = items_.find(id); it != items_.end() && it->second != item) {
        if (toolbar_) toolbar_->removeAction(it->second);
        delete it->second;
    }
    items_[id] = item;
    if (isDefault) defaults_.append(id);
}

QAction* VLToolbarController::addViewItem(const QString& identifier, QWidget* view, const QString& tooltip,
                                          std::function<void()> action, bool isDefault)
{
    auto* item = new QWidgetAction(nullptr);
    item->setObjectName(identifier);
    item->setText(identifier);
    item->setToolTip(tooltip);
    if (view) {
        // Freezes the view at the size it has now, so callers must resize it before this call.
        view->setFixedSize(view->size());
        // An empty tooltip leaves the view's own tooltips alone, as the Back/Forward pair needs:
        // its two buttons each have their own.
        if (!tooltip.isEmpty()) view->setToolTip(tooltip);
        item->setDefaultWidget(view);
    }
    // A click on the view does not trigger this action by itself, which is why the main window's
    // buttons connect their own signals and pass no `action`. With the item as context, the
    // connection ends when the item is deleted.
    if (action) QObject::connect(item, &QAction::triggered, item, [action] { action(); });
    addItem(item, isDefault);
    return item;
}

QAction* VLToolbarController::addImageItem(const QString& identifier, const QIcon& image, const QString& tooltip,
                                           std::function<void()> action, bool isDefault)
{
    QAction* item = itemWithIdentifier(identifier, tooltip);
    item->setIcon(image);
    if (action) QObject::connect(item, &QAction::triggered, item, [action] { action(); });
    addItem(item, isDefault);
    return item;
}

void VLToolbarController::addFlexibleSpace()
{
    auto* spacer = new QWidget;
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* space = new QWidgetAction(nullptr);
    space->setObjectName(QString::fromLatin1(kFlexibleSpaceIdentifier));
    space->setDefaultWidget(spacer);
    // Spaces all share one identifier, so a map keyed by identifier could hold just one. They are
    // kept in a list instead, in the order in which they appear among the defaults.
    spaces_.push_back(space);
    defaults_.append(QString::fromLatin1(kFlexibleSpaceIdentifier));
}

// The order is that of the item container, not of the toolbar. The flexible space is listed once,
// however many there are.
QStringList VLToolbarController::allowedItemIdentifiers() const
{
    QStringList out;
    for (const auto& [id, action] : items_) out.append(id);
    if (!spaces_.empty()) out.append(QString::fromLatin1(kFlexibleSpaceIdentifier));
    return out;
}

QAction* VLToolbarController::item(const QString& identifier) const
{
    const auto it = items_.find(identifier);
    return it == items_.end() ? nullptr : it->second;
}

// Visible means being on the toolbar, whether or not the window itself is showing.
QStringList VLToolbarController::visibleItemIdentifiers() const
{
    QStringList out;
    if (toolbar_)
        for (QAction* a : toolbar_->actions()) out.append(a->objectName());
    return out;
}

// Skips null entries and returns -1 when nothing matches. For an identifier that occurs more than
// once, such as the flexible space, the first one counts.
int VLToolbarController::firstItemIndexIn(const QList<QAction*>& items, const QString& identifier)
{
    for (int i = 0; i < items.size(); ++i)
        if (items[i] && items[i]->objectName() == identifier) return i;
    return -1;
}

int VLToolbarController::firstIndexOfVisibleItemWithIdentifier(const QString& identifier) const
{
    return toolbar_ ? firstItemIndexIn(toolbar_->actions(), identifier) : -1;
}

// Maps a place in the default order to its action. For a space, the number of spaces before it
// selects the entry: with defaults A, space, B, space, position 3 has one space before it and
// gives spaces_[1]. The position must be within the list, as it isn't checked here.
QAction* VLToolbarController::actionAtDefaultPosition(int position) const
{
    const QString& id = defaults_[position];
    if (id != QLatin1String(kFlexibleSpaceIdentifier)) return item(id);
    int space = 0;
    for (int i = 0; i < position; ++i)
        if (defaults_[i] == QLatin1String(kFlexibleSpaceIdentifier)) ++space;
    return space < static_cast<int>(spaces_.size()) ? spaces_[space] : nullptr;
}

// Hides the item when `hidden` is true and puts it back when false. Flexible spaces aren't
// registered as items, so their identifier has no effect here.
void VLToolbarController::setItemWithIdentifier(const QString& identifier, bool hidden)
{
    QAction* action = item(identifier);
    if (!action || !toolbar_) return;
    if (hidden) {
        // Recorded even if the item isn't on the toolbar yet, so that installDefaultItems leaves
        // it out.
        hidden_.insert(identifier);
        if (firstIndexOfVisibleItemWithIdentifier(identifier) >= 0) toolbar_->removeAction(action);
        return;
    }
    // An item that wasn't hidden has nothing to undo.
    if (!hidden_.erase(identifier)) return;
    if (toolbar_->actions().contains(action)) return;
    // Before the first default item after it that is on the toolbar.
    QAction* before = nullptr;
    // With the defaults Back/Forward, Show All, space, Actvity and just the last two showing, Show
    // All has position 1. The search starts at 2, finds the space and inserts before it. Hidden
    // items on the way are passed over because they aren't on the toolbar.
    const int position = static_cast<int>(defaults_.indexOf(identifier));
    if (position < 0) return; // not a default item: it has no place
    const QList<QAction*> shown = toolbar_->actions();
    for (int i = position + 1; i < defaults_.size() && !before; ++i)
        if (QAction* next = actionAtDefaultPosition(i); next && shown.contains(next)) before = next;
    // When no later default item is showing, `before` is still null and Qt appends the action at
    // the end.
    toolbar_->insertAction(before, action);
}

// Appends the default items in order, leaving out hidden ones and those already there, so a second
// call adds nothing twice. It must run after the items have been added.
void VLToolbarController::installDefaultItems()
{
    if (!toolbar_) return;
    for (int i = 0; i < defaults_.size(); ++i) {
        if (isHidden(defaults_[i])) continue;
        if (QAction* action = actionAtDefaultPosition(i); action && !toolbar_->actions().contains(action))
            toolbar_->addAction(action);
    }
}

// --- VL4MainWindowToolbarController ----------------------------------------------------------

VL4MainWindowToolbarController* VL4MainWindowToolbarController::attachToolbarToWindow(QMainWindow* window)
{
    if (!window) return nullptr;
    if (auto* existing = controllerOfWindow(window)) return existing;
    // The window owns the controller as its QObject parent, so callers must not delete it. The
    // name set in the constructor makes the next call find this one.
    auto* controller = new VL4MainWindowToolbarController(window);
    controller->build();
    return controller;
}

// Looks at direct children only and casts by name without a type check, so no other child of the
// window may carry this name.
VL4MainWindowToolbarController* VL4MainWindowToolbarController::controllerOfWindow(const QWidget* window)
{
    if (!window) return nullptr;
    for (QObject* child : window->children())
        if (child->objectName() == QLatin1String(kControllerName))
            return static_cast<VL4MainWindowToolbarController*>(child);
    return nullptr;
}

VL4MainWindowToolbarController::VL4MainWindowToolbarController(QMainWindow* window) : QObject(window), window_(window)
{
    setObjectName(QString::fromLatin1(kControllerName));
}

// Covers a window that is destroyed without a close event; after a normal close this does nothing
// more.
VL4MainWindowToolbarController::~VL4MainWindowToolbarController()
{
    windowWillClose();
}

void VL4MainWindowToolbarController::build()
{
    toolbar_ = std::make_unique<VLToolbarController>(QString::fromLatin1(kToolbarIdentifier), window_);
    QToolBar* bar = toolbar_->toolbar();

    // Back and forward: two buttons joined into one control.
    auto* pair = new QWidget;
    pair->setObjectName(QString::fromLatin1(kBackForwardIdentifier));
    pair->setAccessibleName(VLLocalizedQString("Back and Forward"));
    auto* layout = new QHBoxLayout(pair);
    layout->setContentsMargins(4, 0, 4, 0);
    layout->setSpacing(0);
    back_ = segment("go-previous", QStyle::SP_ArrowBack, "Go back.", "Back", pair);
    forward_ = segment("go-next", QStyle::SP_ArrowForward, "Go forward.", "Forward", pair);
    layout->addWidget(back_);
    layout->addWidget(forward_);
    // 4 + 30 + 30 + 4 = 68, the two buttons and the layout's side margins. It is set by hand
    // because addViewItem fixes whatever size the widget has.
    pair->resize(68, 25);
    connect(back_, &QToolButton::clicked, this, [this] { goBackForward(0); });
    connect(forward_, &QToolButton::clicked, this, [this] { goBackForward(1); });

    showAll_ = new QPushButton(VLLocalizedQString("Show All"));
    showAll_->setObjectName(QString::fromLatin1(kShowAllIdentifier));
    showAll_->setAccessibleName(VLLocalizedQString("Show All"));
    showAll_->setToolTip(VLLocalizedQString("Show all applicable utilities."));
    // Escape presses the button wherever the focus is in the window.
    auto* escape = new QAction(VLLocalizedQString("Show All"), window_);
    escape->setObjectName(QStringLiteral("showAllShortcut"));
    escape->setShortcut(QKeySequence(Qt::Key_Escape));
    escape->setShortcutContext(Qt::WindowShortcut);
    // A shortcut works only once its action has been added to a widget.
    window_->addAction(escape);
    connect(escape, &QAction::triggered, this, [this] {
        if (showAll_->isEnabled()) showAll_->click();
    });
    showAll_->setAutoDefault(false);
    // The size must be final before addViewItem fixes it, and the text must be set before the size
    // hint is taken.
    showAll_->resize(showAll_->sizeHint().width() + 16, 25);
    connect(showAll_, &QPushButton::clicked, this, [this] { showAll(showAll_); });

    auto* activityController = VLTaskActivityController::sharedActivityController();
    activity_ = new QToolButton;
    activity_->setObjectName(QString::fromLatin1(kActivityIdentifier));
    activity_->setAccessibleName(VLLocalizedQString("Activity"));
    activity_->setToolTip(VLLocalizedQString("Show/hide activity."));
    activity_->setToolButtonStyle(Qt::ToolButtonIconOnly);
    activity_->setIcon(QIcon(QPixmap::fromImage(VLTaskActivityController::toolbarIcon())));
    activity_->setIconSize(QSize(19, 19));
    activity_->resize(32, 32);
    connect(activity_, &QToolButton::clicked, this, [this] { toggleTaskActivity(activity_); });
    (void)activityController;

    // The order of these calls is the order of the items on the toolbar.
    toolbar_->addViewItem(QString::fromLatin1(kBackForwardIdentifier), pair, QString(), nullptr, true);
    toolbar_->addViewItem(QString::fromLatin1(kShowAllIdentifier), showAll_, showAll_->toolTip(), nullptr, true);
    toolbar_->addFlexibleSpace();
    toolbar_->addViewItem(QString::fromLatin1(kActivityIdentifier), activity_, activity_->toolTip(), nullptr, true);
    toolbar_->installDefaultItems();

    // The callback holds a bare `this`, so the token is kept for windowWillClose to remove.
    observers_.push_back(ns::NotificationCenter::defaultCenter().addObserver(
        VLToolPresentationControllerDidChangeToolNotification, nullptr, nullptr,
        [this](const ns::Notification&) { validateToolbarItems(); }));
    window_->installEventFilter(this);
    window_->addToolBar(bar);
    // Sets the buttons' first state and makes the first connection to the history.
    validateToolbarItems();
}

// Asks for the shared history afresh each time, since it can be replaced or reset. After the
// window has closed it gives null, so later calls find nothing to follow.
std::shared_ptr<VLToolPresentationHistoryManager> VL4MainWindowToolbarController::history() const
{
    return closed_ ? nullptr : VLToolPresentationHistoryManager::sharedPresentationHistory();
}

// Moves the connections from the history followed so far to the shared one, if that has changed.
void VL4MainWindowToolbarController::followHistory()
{
    auto shared = history();
    // The second part covers a followed history that has been destroyed while no new one exists.
    // Both sides are then null and equal, but the old connections remain and must still be
    // cleared.
    if (shared == followed_.lock() && (shared || historyConnections_.empty())) return;
    for (const auto& c : historyConnections_) disconnect(c);
    historyConnections_.clear();
    if (auto old = followed_.lock(); old && old->presentationManager() && pagesObserver_)
        old->presentationManager()->removeObserver(pagesObserver_);
    // Zero stands for no observer, so it is reset even when the old history is gone and nothing
    // could be removed.
    pagesObserver_ = 0;
    // Held weakly, so following a history doesn't keep it alive.
    followed_ = shared;
    if (!shared) return;
    // The history's own Back and Forward items change with every step and
    // visit, and so do the buttons.
    for (QAction* item : {shared->backItem(), shared->forwardItem()})
        if (item) historyConnections_.push_back(connect(item, &QAction::changed, this, [this] { validateToolbarItems(); }));
    if (shared->presentationManager())
        pagesObserver_ = shared->presentationManager()->addObserver([this](const std::string& key) {
            if (key == "current") validateToolbarItems();
        });
}

// Works out the state of all the history and Show All buttons from scratch, so it can be called at
// any time after build() and as often as needed.
void VL4MainWindowToolbarController::validateToolbarItems()
{
    followHistory();
    const auto shared = history();
    const bool back = shared && shared->canGoBack();
    const bool forward = shared && shared->canGoForward();
    back_->setEnabled(back);
    forward_->setEnabled(forward);
    // Qt disables the children of a disabled widget, so the pair must be enabled if either button
    // is. A button disabled above stays disabled when its parent is enabled.
    back_->parentWidget()->setEnabled(back || forward);
    const auto* page = toolPage(shared);
    // No value and an empty string both mean that no tool is selected.
    showAll_->setEnabled(page && page->selectedTool().has_value() && !page->selectedTool()->empty());
}

// Clears the tool page's selection by setting an empty tool; other pages are left as they are. The
// sender may be null. It is disabled during the change, and the validation at the end replaces the
// plain re-enabling with the state that fits the page.
void VL4MainWindowToolbarController::showAll(QPushButton* sender)
{
    if (sender) sender->setEnabled(false);
    if (auto* page = toolPage(history())) page->setSelectedTool(std::string());
    if (sender) sender->setEnabled(true);
    validateToolbarItems();
}

// Takes 0 for back and 1 for forward; any other value just refreshes the buttons. The history is
// asked again whether the step is possible, since the buttons may lag behind. The local shared
// pointer keeps the history alive through the step.
void VL4MainWindowToolbarController::goBackForward(int segment)
{
    const auto shared = history();
    if (!shared) return;
    if (segment == 0 && shared->canGoBack()) shared->goBack(shared->backItem());
    else if (segment == 1 && shared->canGoForward()) shared->goForward(shared->forwardItem());
    validateToolbarItems();
}

// `sender` is the view the panel is placed against when it opens.
void VL4MainWindowToolbarController::toggleTaskActivity(QWidget* sender)
{
    auto* activity = VLTaskActivityController::sharedActivityController();
    if (activity->isVisible()) activity->performClose();
    else activity->showRelativeToView(sender);
}

// Reached from the window's close event and from the destructor, and does its work once. The
// notification and page observers hold a bare `this`, so they must be removed before the
// controller goes. Setting closed_ first makes history() return null from here on, so nothing is
// followed again.
void VL4MainWindowToolbarController::windowWillClose()
{
    if (closed_) return;
    closed_ = true;
    for (const auto& token : observers_) ns::NotificationCenter::defaultCenter().removeObserver(token);
    observers_.clear();
    for (const auto& c : historyConnections_) disconnect(c);
    historyConnections_.clear();
    if (auto old = followed_.lock(); old && old->presentationManager() && pagesObserver_)
        old->presentationManager()->removeObserver(pagesObserver_);
    pagesObserver_ = 0;
    followed_.reset();
}

// The base class returns false, so the close event still goes on to the window after the observers
// have been dropped.
bool VL4MainWindowToolbarController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == window_ && event->type() == QEvent::Close) windowWillClose();
    return QObject::eventFilter(watched, event);
}
