/*
 * Builds the submenu of one media and keeps it in step with notices about tasks and media. Notices
 * that arrive on another thread are moved to the main thread first. Changes to lines_ and the
 * onChange calls of the line views meet in linesChanged(), which rebuilds the actions, updates the
 * parent item and then calls the owner back. The views in mediaView_ and lines_ hold the content;
 * the actions are made afresh from them, so a QAction must not be kept across a change. Tasks and
 * media are held by weak pointers, so a line may outlive its task.
 */
#include "agent/media_menu.h"

#include <QApplication>
#include <QPixmap>
#include <QStyle>
#include <QThread>
#include <QTimer>
#include <QWidgetAction>

#include <algorithm>
#include <any>

#include "agent/agent_tool_icons.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "platform/workspace/file_manager.h"
#include "tasks/task.h"
#include "tasks/task_controller.h"
#include "trace/app_log.h"

namespace vigilor {

namespace {

// The state's themed icon, else the style's icon of that state.
QIcon stateIcon(VLTextColour state)
{
    const char* name = state == VLTextColour::error     ? kVLMenuLineErrorIcon
                       : state == VLTextColour::warning ? kVLMenuLineWarningIcon
                                                        : kVLMenuLineOKIcon;
    QIcon icon = QIcon::fromTheme(QString::fromLatin1(name));
    if (!icon.isNull()) return icon;
    const QStyle::StandardPixmap standard = state == VLTextColour::error     ? QStyle::SP_MessageBoxCritical
                                            : state == VLTextColour::warning ? QStyle::SP_MessageBoxWarning
                                                                             : QStyle::SP_DialogApplyButton;
    return QApplication::style()->standardIcon(standard);
}

// Compares by control block, not by address, so the test still works once a task is gone, and a
// new task allocated at a dead one's address is not taken for it.
bool sameTask(const std::weak_ptr<VLTask>& a, const std::weak_ptr<VLTask>& b)
{
    return !a.owner_before(b) && !b.owner_before(a);
}

// A line drawn by the menu itself: each menu that shows the action gets a
// view of its own on the same media or task.
class LineAction : public QWidgetAction {
public:
    LineAction(QObject* parent, std::function<std::unique_ptr<VLMediaMenuItemView>()> make)
        : QWidgetAction(parent), make_(std::move(make))
    {
    }

protected:
    QWidget* createWidget(QWidget* parent) override
    {
        // Runs once for each menu that shows the action. Ownership passes to the caller with
        // release(); a null result, when the media or task is gone, leaves the action without a
        // widget.
        auto view = make_();
        if (!view) return nullptr;
        view->setParent(parent);
        return view.release();
    }

private:
    std::function<std::unique_ptr<VLMediaMenuItemView>()> make_;
};

} // namespace

struct VLMediaMenu::Line {
    std::weak_ptr<VLTask> task;
    std::unique_ptr<VLMediaMenuItemView> view;
};

VLMediaMenu::VLMediaMenu(const std::shared_ptr<KTMedia>& media, std::shared_ptr<VLTaskController> taskController,
                         VLMediaTextSources sources, Presentation presentation, QWidget* parent)
    : QMenu(parent), media_(media), controller_(std::move(taskController)), presentation_(presentation)
{
    setTitle(QString());
    reveal = [](const std::vector<std::string>& paths, std::string& why) { return workspace::show_items(paths, why); };
    auto& center = ns::NotificationCenter::defaultCenter();
    // A block runs at once on the menu's own thread and is queued to qApp from any other. The flag
    // is tested just before the block runs, since the menu may be destroyed while the block waits
    // in the queue.
    auto onMain = [this, alive = std::weak_ptr<bool>(alive_)](std::function<void()> block) {
        if (QThread::currentThread() == thread()) {
            if (auto a = alive.lock(); a && *a) block();
            return;
        }
        QTimer::singleShot(0, qApp, [alive, block] {
            if (auto a = alive.lock(); a && *a) block();
        });
    };
    tokens_.push_back(center.addObserver(kVLDidLoadMediaIconsNotification, nullptr, nullptr,
                                         [this, onMain](const ns::Notification&) { onMain([this] { mediaIconsLoaded(); }); }));
    tokens_.push_back(center.addObserver(VLTaskCreated, nullptr, nullptr, [this, onMain](const ns::Notification& n) {
        if (auto task = n.objectAs<VLTask>()) onMain([this, task] { taskCreated(task); });
    }));
    tokens_.push_back(center.addObserver(VLTaskDidTerminate, nullptr, nullptr, [this, onMain](const ns::Notification& n) {
        // Only the address travels to the main thread. It is compared, never dereferenced, because
        // the task may be gone by then.
        const VLTask* task = static_cast<const VLTask*>(n.object());
        onMain([this, task] { taskDidTerminate(task); });
    }));
    tokens_.push_back(center.addObserver(kKTMediaNotificationDisappeared, nullptr, nullptr,
                                         [this, onMain](const ns::Notification& n) {
                                             const KTMedia* gone = static_cast<const KTMedia*>(n.object());
                                             onMain([this, gone] { mediaRemove(gone); });
                                         }));
    connect(this, &QMenu::aboutToShow, this, [this] { opening(); });

    // The observers above are in place before the existing tasks are listed, so a task created in
    // between is not missed; if it arrives both ways, addItemWithTask() drops the second. While
    // rebuilding_ is set linesChanged() returns at once, so three tasks cost one rebuild, not
    // three.
    rebuilding_ = true;
    mediaView_ = VLMediaMenuItemView::itemViewWithMedia(media, std::move(sources));
    mediaView_->onChange = [this] { linesChanged(); };
    if (controller_)
        for (const auto& task : controller_->tasksForMedia(media)) addItemWithTask(task);
    rebuilding_ = false;
    linesChanged();
}

// Clearing the flag first turns blocks still queued on qApp into no-ops. The callback is dropped
// and the actions are cleared while the views and the controller their closures refer to still
// exist.
VLMediaMenu::~VLMediaMenu()
{
    *alive_ = false;
    for (const auto& token : tokens_) ns::NotificationCenter::defaultCenter().removeObserver(token);
    onLinesChanged = nullptr;
    clear();
}

// --- tasks and media --------------------------------------------------------------------

void VLMediaMenu::addItemWithTask(const std::shared_ptr<VLTask>& task)
{
    if (!task) return;
    const std::weak_ptr<VLTask> weak = task;
    for (const auto& line : lines_)
        if (sameTask(line->task, weak)) return;
    // A created notice that is handled late could bring a finished task back; the ended list stops
    // that.
    for (const auto& ended : ended_)
        if (sameTask(ended, weak)) return;
    // A task is shown with its icon: the tool's, kept on the task the first
    // time it is shown.
    if (!task->icon().has_value()) {
        const QImage image = VLAgentIconForTool(task->toolID(), task->media());
        if (!image.isNull()) task->setIcon(image);
    }
    if (!task->icon().has_value()) return;
    auto line = std::make_unique<Line>();
    line->task = task;
    line->view = VLMediaMenuItemView::itemViewWithTask(task, controller_);
    // itemViewWithTask() has already filled in the text by the time onChange is set, so that first
    // fill goes unreported and linesChanged() is called by hand below.
    line->view->onChange = [this] { linesChanged(); };
    lines_.push_back(std::move(line));
    linesChanged();
}

void VLMediaMenu::taskCreated(const std::shared_ptr<VLTask>& task)
{
    const auto media = media_.lock();
    if (!task || !media || task->media() != media) return;
    addItemWithTask(task);
}

void VLMediaMenu::taskDidTerminate(const VLTask* task)
{
    for (auto it = lines_.begin(); it != lines_.end(); ++it) {
        const auto live = (*it)->task.lock();
        if (live.get() != task) continue;
        // The pointer is saved before erase() destroys the line with its view, whose destructor
        // removes its observers.
        ended_.push_back((*it)->task);
        lines_.erase(it);
        linesChanged();
        return;
    }
}

void VLMediaMenu::mediaRemove(const KTMedia* media)
{
    const auto mine = media_.lock();
    if (!media || !mine || mine.get() != media) return;
    // The text and items stay as they are; from now on updateParentItem() keeps the last name and
    // showMedia() does nothing.
    media_.reset();
    hasMedia_ = false;
}

void VLMediaMenu::mediaIconsLoaded()
{
    if (media_.lock()) mediaView_->mediaDidChange();
}

void VLMediaMenu::showMedia()
{
    const auto media = media_.lock();
    if (!media) return;
    const auto url = media->mountURL();
    if (!url) return;
    std::string why;
    if (reveal && !reveal({*url}, why)) VLLog(2, "The volume could not be shown: %s", why.c_str());
}

// --- parent item ------------------------------------------------------------------------

void VLMediaMenu::updateParentItem()
{
    QAction* parent = parentItem();
    if (!parent) return;
    if (const auto media = media_.lock()) {
        const QString name = QString::fromStdString(media->displayName());
        if (parent->text() != name) parent->setText(name);
        setAccessibleName(name);
    }
    setTitleColorFromTasks();
}

// An error ends the search, a warning only raises the state: warning, healthy, error gives error,
// and warning, healthy gives warning. With no trouble the parent's icon is removed, while a
// healthy task's own line still shows the OK icon.
void VLMediaMenu::setTitleColorFromTasks()
{
    VLTextColour state = VLTextColour::label;
    for (const auto& line : lines_) {
        const auto task = line->task.lock();
        if (!task) continue;
        if (task->hasError()) {
            state = VLTextColour::error;
            break;
        }
        if (task->hasWarning()) state = VLTextColour::warning;
    }
    titleState_ = state;
    if (QAction* parent = parentItem())
        parent->setIcon(state == VLTextColour::label ? QIcon() : stateIcon(state));
}

std::vector<VLMediaMenuItemView*> VLMediaMenu::taskViews() const
{
    std::vector<VLMediaMenuItemView*> out;
    for (const auto& line : lines_) out.push_back(line->view.get());
    return out;
}

std::vector<std::shared_ptr<VLTask>> VLMediaMenu::tasks() const
{
    std::vector<std::shared_ptr<VLTask>> out;
    for (const auto& line : lines_)
        if (auto task = line->task.lock()) out.push_back(task);
    return out;
}

// --- items ------------------------------------------------------------------------------

void VLMediaMenu::linesChanged()
{
    if (rebuilding_) return;
    // The order matters to the owner's callback: it finds the new items and the new titleState()
    // already in place.
    rebuildItems();
    updateParentItem();
    if (onLinesChanged) onLinesChanged();
}

void VLMediaMenu::rebuildItems()
{
    clear();
    const auto media = media_.lock();
    if (presentation_ == Presentation::itemViews) {
        // The raw view pointer holds because mediaView_ is set once, in the constructor, and the
        // destructor clears the actions before it goes. The copy is a generic view: it observes
        // nothing and is replaced at the next rebuild.
        auto* first = new LineAction(this, [weak = media_, view = mediaView_.get()]() -> std::unique_ptr<VLMediaMenuItemView> {
            auto m = weak.lock();
            if (!m) return nullptr;
            auto made = std::make_unique<VLMediaMenuItemView>();
            made->setIcon(view->icon());
            made->setStyledText(view->text());
            made->setAccessibleName(view->accessibleValue());
            return made;
        });
        addAction(first);
        for (const auto& line : lines_) {
            auto* action = new LineAction(this, [task = line->task, controller = controller_] {
                auto live = task.lock();
                return live ? VLMediaMenuItemView::itemViewWithTask(live, controller) : nullptr;
            });
            addAction(action);
        }
        return;
    }
    const QStringList mediaLines = mediaView_->text().lines();
    for (int i = 0; i < mediaLines.size(); ++i) {
        QAction* item = addAction(mediaLines[i]);
        if (i == 0) {
            item->setObjectName(QStringLiteral("media"));
            if (!mediaView_->icon().isNull()) item->setIcon(QIcon(QPixmap::fromImage(mediaView_->icon())));
            item->setEnabled(media && media->mountURL().has_value());
            connect(item, &QAction::triggered, this, [this] { showMedia(); });
        } else {
            item->setEnabled(false);
        }
    }
    for (const auto& line : lines_) {
        const auto task = line->task.lock();
        // A task destroyed without a terminate notice still has a line; it is left out of the
        // items.
        if (!task) continue;
        addSeparator();
        const QStringList taskLines = line->view->text().lines();
        for (int i = 0; i < taskLines.size(); ++i) {
            QAction* item = addAction(taskLines[i]);
            item->setEnabled(false);
            if (i == 0) {
                item->setObjectName(QString::fromStdString(task->className()));
                item->setIcon(stateIcon(VLTaskState(*task)));
            }
        }
    }
}

void VLMediaMenu::opening()
{
    // aboutToShow comes before the menu is drawn, so a refresh made here is already in the items
    // the user sees.
    mediaView_->menuWillOpen(this);
}

} // namespace vigilor
