/*
 * Keeps three things in step: the model's rows, the status view's content and the presentation
 * manager's current page. Notices arrive on the main queue and either rebuild the content (known
 * disks, file items, appearance) or refresh rows in place (task lists, file contents, media
 * information, icons). The view calls back into updateItem to fill a row, which reads the model,
 * so the model has to be refreshed before the view. While syncing_ is set, a selection change is
 * not taken as the user's choice.
 */
#include "app/mainwindow/disk_controller.h"

#include <QApplication>
#include <QEvent>
#include <QFileInfo>
#include <QFontDatabase>
#include <QIcon>
#include <QPalette>
#include <QTimer>
#include <QUrl>

#include "app/fs_item_manager.h"
#include "app/mainwindow/main_window_themes.h"
#include "app/mainwindow/media_event_handler.h"
#include "app/presentation/presentation_controller.h"
#include "app/presentation/presentation_manager.h"
#include "app/presentation/presentation_notifications.h"
#include "app/presentation/presentation_text.h"
#include "app/presentation/presentation_view.h"
#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tool_page_support.h"
#include "app/presentation/vigilor_presentation.h"
#include "app/tool_selection.h"
#include "appframework/gui/gui_application.h"
#include "appframework/system_information.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "platform/foundation/main_queue.h"
#include "tasks/gui/media_icons.h"
#include "tasks/task_controller.h"
#include "trace/app_log.h"
#include "uikit/extensions.h"
#include "uikit/theme.h"

namespace {

// Finds the shared controller without owning it; sharedOwner below holds the reference that keeps
// it alive.
std::weak_ptr<VL4MainWindowDiskController>& sharedSlot()
{
    static std::weak_ptr<VL4MainWindowDiskController> slot;
    return slot;
}
// The shared controller lives until the application ends.
std::shared_ptr<VL4MainWindowDiskController>& sharedOwner()
{
    // The pointer is never deleted, so static destruction at exit does not run the controller's
    // destructor, which would reach for the notification centre and the view.
    static auto* owner = new std::shared_ptr<VL4MainWindowDiskController>;
    return *owner;
}

ns::TextAttributes centred(QFont font, const QColor& colour)
{
    ns::TextAttributes a;
    a.font = std::move(font);
    // An invalid colour leaves the attribute unset rather than storing an unusable one.
    if (colour.isValid()) a.foregroundColor = colour;
    a.alignment = Qt::AlignHCenter;
    return a;
}

QFont boldSystemFont()
{
    QFont font = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    font.setBold(true);
    return font;
}

QFont systemFont() { return QFontDatabase::systemFont(QFontDatabase::GeneralFont); }

QString pageTitle(const std::shared_ptr<VLPresentationController>& page)
{
    // No page, or a page without a view, gives an empty title; file rows rely on that to fall back
    // to the file's name.
    if (!page) return {};
    VLPresentationView* chrome = page->presentationView();
    return chrome ? chrome->title() : QString();
}

bool isMarker(const QVariant& object, const char* marker)
{
    // The type is tested first because toString() also converts other values, such as numbers and
    // URLs, and their text could be compared by mistake.
    return object.metaType() == QMetaType::fromType<QString>() && object.toString() == QLatin1String(marker);
}

QImage computerImage()
{
    QIcon icon = QIcon::fromTheme(QStringLiteral("computer"));
    // An icon theme need not have a "computer" icon, so the application's own stands in; with
    // neither, the image is null.
    if (icon.isNull()) icon = QApplication::windowIcon();
    return icon.isNull() ? QImage() : icon.pixmap(QSize(128, 128)).toImage();
}

} // namespace

std::shared_ptr<VL4MainWindowDiskController> VL4MainWindowDiskController::diskControllerWithPresentationManager(
    const std::shared_ptr<VLPresentationManager>& manager, const std::shared_ptr<KTUITheme>& theme)
{
    if (auto shared = sharedSlot().lock()) return shared;
    auto controller = std::make_shared<VL4MainWindowDiskController>(manager, theme);
    sharedSlot() = controller;
    sharedOwner() = controller;
    auto& center = ns::NotificationCenter::defaultCenter();
    // The observers hold a weak reference: a notice still queued neither keeps the controller
    // alive nor reaches one that is gone.
    std::weak_ptr<VL4MainWindowDiskController> weak = controller;
    center.addObserver(VL4UIControllerDidUpdateKnownDisksNotification, nullptr, &ns::mainQueue(),
                       [weak](const ns::Notification& n) {
                           auto self = weak.lock();
                           if (!self) return;
                           // The list may be posted as const or not, and each form is asked for by
                           // its own type; a notice carrying neither leaves the rows as they are.
                           if (auto known = n.objectAs<const KTMediaList>()) self->setRepresentedObject(*known);
                           else if (auto disks = n.objectAs<KTMediaList>()) self->setRepresentedObject(*disks);
                       });
    for (const char* name : {kKTMediaNotificationUpdatedInfo, VLDidLoadMediaIconsNotification})
        center.addObserver(name, nullptr, &ns::mainQueue(), [weak](const ns::Notification&) {
            if (auto self = weak.lock()) self->scheduleUpdate();
        });
    return controller;
}

std::shared_ptr<VL4MainWindowDiskController> VL4MainWindowDiskController::sharedController()
{
    return sharedSlot().lock();
}

VL4MainWindowDiskController::VL4MainWindowDiskController(std::shared_ptr<VLPresentationManager> manager,
                                                         const std::shared_ptr<KTUITheme>& theme)
    : manager_(std::move(manager))
{
    // The themes and the timer must exist before buildView and observeNotices: the view is made
    // with theme_, updateItem reads it, and update() stops the timer without a null test. A null
    // theme is replaced by a newly created one.
    const auto given = theme ? theme : KTUITheme::create();
    setUITheme(given);
    setSeparatorUITheme(given);
    updateTimer_ = new QTimer(this);
    updateTimer_->setSingleShot(true);
    updateTimer_->setInterval(kUpdateDelay);
    connect(updateTimer_, &QTimer::timeout, this, [this] { update(); });
    buildView(given);
    observeNotices();
    // Palette changes are delivered to the application object, so the filter has to sit there and
    // not on the view.
    if (qApp) qApp->installEventFilter(this);
}

VL4MainWindowDiskController::~VL4MainWindowDiskController()
{
    auto& center = ns::NotificationCenter::defaultCenter();
    for (const auto& token : observers_)
        center.removeObserver(token);
    if (manager_ && managerObserver_) manager_->removeObserver(managerObserver_);
    if (view_) {
        // A view adopted by a window can outlive the controller, so its callbacks are taken off it
        // first.
        view_->removeSelectionObserver(selectionObserver_);
        view_->setPrepareItemHandler({});
        // A view with a parent is the parent's to delete; one that was never placed would
        // otherwise leak. If the parent has already deleted it, view_ is null and this block is
        // skipped.
        if (!view_->parent()) delete view_.data();
    }
}

void VL4MainWindowDiskController::buildView(const std::shared_ptr<KTUITheme>& theme)
{
    // theme_ stays the current theme until the popTheme below, so the view, the row prototype and
    // the first row are all made under it.
    KTUITheme::pushTheme(theme_);
    auto* view = new VLStatusView(QRect(0, 0, 100, 200), theme_);
    view->setObjectName(QStringLiteral("driveList"));
    view->setAccessibleName(VLLocalizedQString("DRIVES"));
    view->setAutoSelectsFirstItem(false);
    view->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    auto* prototype = VLStatusItemView::initWithNibName();
    prototype->setImagePosition(VLStatusItemView::kImageAbove);
    prototype->setImageSize(80);
    prototype->setDynamicHeight(true);
    view->setItemPrototype(prototype);
    // The callbacks given to the view and the manager capture this QPointer, which reads null once
    // the controller is destroyed.
    QPointer<VL4MainWindowDiskController> self(this);
    view->setPrepareItemHandler([self](VLStatusItemView* item, const QVariant& object) {
        if (self) self->updateItem(item, object);
    });
    view->setHasContentChangeHint(true);
    view->setUseSourceListStyle(true);
    selectionObserver_ = view->addSelectionObserver([self](bool didChange) {
        if (didChange && self) self->statusSelectionDidChange();
    });
    if (theme->borderWidth() > 0) {
        view->setFrameShape(QFrame::Box);
        // The width is cut to whole pixels: 1.5 becomes 1.
        view->setLineWidth(static_cast<int>(theme->borderWidth()));
        QPalette palette = view->palette();
        palette.setColor(QPalette::WindowText, theme->borderColor());
        view->setPalette(palette);
    }
    view_ = view;
    // The prepare handler is in place by now, so this first row can be filled by updateItem like
    // the later ones.
    view->setContent({QString::fromLatin1(velmora::kVLMainPageMarker)});
    KTUITheme::popTheme();
    // The manager reports changes by key, and only "current" matters to the list. The returned
    // number is kept for the destructor.
    if (manager_)
        managerObserver_ = manager_->addObserver([self](const std::string& key) {
            if (self && key == "current") self->currentPresentationDidChange();
        });
}

void VL4MainWindowDiskController::observeNotices()
{
    auto& center = ns::NotificationCenter::defaultCenter();
    QPointer<VL4MainWindowDiskController> self(this);
    // Unlike the shared controller's own observers, these belong to every instance, and their
    // tokens are kept so that the destructor can remove them.
    observers_.push_back(center.addObserver(VLMediaTaskControllerTasksDidChangeNotification, nullptr, &ns::mainQueue(),
                                            [self](const ns::Notification& n) {
                                                if (self) self->mediaTasksDidChange(n);
                                            }));
    for (const char* name : {VLFSItemManagerItemWasAddedNotification, VLFSItemManagerItemWasRemovedNotification})
        observers_.push_back(center.addObserver(name, nullptr, &ns::mainQueue(), [self](const ns::Notification&) {
            if (self) self->fsItemsChanged();
        }));
    // Both notices take one path, because updateItem tests anew whether the file exists each time
    // it fills the row.
    for (const char* name : {VLFSItemIsNotAccesibleNotification, VLFSItemContentsDidChangeNotification})
        observers_.push_back(center.addObserver(name, nullptr, &ns::mainQueue(), [self](const ns::Notification& n) {
            if (self) self->fsItemContentsDidChange(n);
        }));
    observers_.push_back(center.addObserver(VLSystemApperanceDidChangeNotification, nullptr, &ns::mainQueue(),
                                            [self](const ns::Notification&) {
                                                if (self) self->accentColorChanged();
                                            }));
}

QWidget* VL4MainWindowDiskController::view() const { return view_; }

// --- themes --------------------------------------------------------------------

void VL4MainWindowDiskController::setUITheme(const std::shared_ptr<KTUITheme>& theme)
{
    auto copy = theme->copy();
    copy->removeVariants();
    copy->setIdentifier(VLDiskListThemeIdentifier);
    // One dark grey serves both the "Startup Drive" line, through the label colour, and the names
    // of unmounted volumes, through the alternate foreground.
    const QColor label = QColor::fromRgbF(0.25f, 0.25f, 0.25f, 1.0f);
    copy->setLabelColor(label);
    copy->setAlternateForegroundColor(label);
    theme_ = std::move(copy);
}

void VL4MainWindowDiskController::setSeparatorUITheme(const std::shared_ptr<KTUITheme>& theme)
{
    auto copy = theme->copy();
    copy->removeVariants();
    copy->setIdentifier(VLDiskListSeparatorThemeIdentifier);
    copy->setAlternateForegroundColor(QColor(Qt::white));
    copy->setAlternateTextShadowColor(QColor(Qt::black));
    separatorTheme_ = std::move(copy);
    // Has to follow the assignment, since the gradient is written into separatorTheme_ itself.
    updateSeparatorGradient();
}

// The headings are filled with the accent colour (the palette's
// highlight), fading to a darker shade of it.
void VL4MainWindowDiskController::updateSeparatorGradient()
{
    const QColor accent = QApplication::palette().color(QPalette::Highlight);
    const QColor start = accent.isValid() ? accent : QColor::fromRgbF(62 / 255.0f, 139 / 255.0f, 1.0f);
    // The fade starts at the accent itself. eventFilter depends on this: it compares the first
    // stop with the palette's highlight to see whether the fill is out of date.
    const QColor end = NSColor::darkerBy(start, 0.35);
    separatorTheme_->setThemeValue(QVariant::fromValue(KTGradient::gradientWithStartingColor(start, end)),
                                   KTUIThemeBackgroundFillGradientKey);
    VLLog(16, "Update background theme gradient");
}

void VL4MainWindowDiskController::accentColorChanged()
{
    VLLog(15, "Accent color changed: %s",
          QApplication::palette().color(QPalette::Highlight).name(QColor::HexArgb).toUtf8().constData());
    // The gradient is renewed before the rows are rebuilt, because the headings are made anew
    // under separatorTheme_ during the rebuild.
    updateSeparatorGradient();
    rebuildTableWithKnownMedia(known_);
}

// Installed on the application, this sees the events of the program's other objects too, not just
// those of the rows. It therefore never consumes a resize, and tells a busy row by its named
// spinner.
bool VL4MainWindowDiskController::eventFilter(QObject* watched, QEvent* event)
{
    // A row 180 wide with a spinner 20 wide puts it at x = 180 - 4 - 20 = 156, y = 4.
    if (event->type() == QEvent::Resize) {
        // A busy row's spinner keeps to the row's top right corner.
        if (auto* item = qobject_cast<QWidget*>(watched))
            if (auto* spinner = item->findChild<VLStatusSpinner*>(QString::fromLatin1(VLDiskListBusyIndicatorName),
                                                                  Qt::FindDirectChildrenOnly))
                spinner->move(item->width() - 4 - spinner->width(), 4);
        return false;
    }
    if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
        const QColor accent = QApplication::palette().color(QPalette::Highlight);
        // A palette can change without its highlight changing, and a rebuild is spared then. A
        // missing gradient, or one without stops, counts as different.
        const auto stored = separatorTheme_->objectForKeyedSubscript(KTUIThemeBackgroundFillGradientKey);
        const bool same = stored.canConvert<KTGradient>() && !stored.value<KTGradient>().stops.empty() &&
                          stored.value<KTGradient>().stops.front().second == accent;
        if (!same) accentColorChanged();
    }
    return QObject::eventFilter(watched, event);
}

// --- rows ------------------------------------------------------------------------

void VL4MainWindowDiskController::setRepresentedObject(const std::vector<std::shared_ptr<KTMedia>>& disks)
{
    known_ = disks;
    rebuildTableWithKnownMedia(known_);
}

QVariant VL4MainWindowDiskController::makeSeparator(const QString& title) const
{
    // The heading theme is current only while the heading is made, so it does not reach the disk
    // and file rows.
    KTUITheme::pushTheme(separatorTheme_);
    QVariant item = VLStatusItemSeparator::separatorItemWithString(title);
    KTUITheme::popTheme();
    return item;
}

// Gives the value that the view stores for a row and hands back to updateItem and to the selection
// code. For the overview and file rows it must compare equal to the page's represented object, or
// the row and its page will not find each other.
QVariant VL4MainWindowDiskController::objectOfRow(int row) const
{
    switch (model_.kind(row)) {
    case VLSidebarModel::OverviewRow:
        return QString::fromLatin1(velmora::kVLMainPageMarker);
    case VLSidebarModel::SeparatorRow:
        return makeSeparator(model_.identifier(row));
    case VLSidebarModel::DiskRow:
        return VLRepresentedObject(model_.media(row));
    case VLSidebarModel::FileRow:
        return VLRepresentedObject(QUrl(model_.identifier(row)));
    }
    return {};
}

void VL4MainWindowDiskController::rebuildTableWithKnownMedia(const std::vector<std::shared_ptr<KTMedia>>& disks)
{
    VLLog(16, "Rebuild drive list");
    // The file items are read from their manager on each rebuild, so a change there needs no copy
    // here, only another rebuild.
    model_.setFileItems(VLFSItemManager::sharedItemManager()->allItems());
    model_.setKnownMedia(disks);
    QVariantList content;
    for (int row = 0; row < model_.rowCount(); ++row)
        content.push_back(objectOfRow(row));
    // The model is brought up to date even when the view has already been deleted.
    if (!view_) return;
    // Replacing the content can disturb the selection. The flag keeps statusSelectionDidChange
    // from switching pages meanwhile, and the last call then selects the current page's row in the
    // new content.
    syncing_ = true;
    view_->setContent(content);
    syncing_ = false;
    currentPresentationDidChange();
}

void VL4MainWindowDiskController::fsItemsChanged() { rebuildTableWithKnownMedia(known_); }

void VL4MainWindowDiskController::update()
{
    // A direct call also cancels a scheduled refresh, which would only repeat this one.
    updateTimer_->stop();
    model_.refreshAll();
    if (view_) view_->update();
}

// Starting a running timer begins its wait again: notices at 0, 100 and 250 ms lead to one update
// at 450 ms.
void VL4MainWindowDiskController::scheduleUpdate() { updateTimer_->start(); }

bool VL4MainWindowDiskController::updateScheduled() const { return updateTimer_->isActive(); }

void VL4MainWindowDiskController::refreshRowsOf(const QVariant& object)
{
    if (!view_) return;
    // Entries are compared by value, so the caller can pass a newly made object instead of the one
    // the view holds.
    view_->updateItemsPassingTest([&](VLStatusItemView*, QVariant* entry) { return VLObjectsEqual(*entry, object); });
}

void VL4MainWindowDiskController::mediaTasksDidChange(const ns::Notification& notification)
{
    auto disk = notification.objectAs<KTMedia>();
    if (!disk) return;
    // The model comes first: setBusyItem reads the busy state from it when the row is prepared
    // again.
    model_.refreshMedia(disk);
    refreshRowsOf(VLRepresentedObject(disk));
}

void VL4MainWindowDiskController::fsItemContentsDidChange(const ns::Notification& notification)
{
    const auto changed = notification.userInfo().string(VLFSItemManagerItemURLKey);
    // A notice that names no item is ignored, as there is no row to look for.
    if (!changed) return;
    const std::string& url = *changed;
    model_.refreshFileItem(url);
    refreshRowsOf(VLRepresentedObject(QUrl(QString::fromStdString(url))));
}

std::shared_ptr<VLPresentationController> VL4MainWindowDiskController::presentationForObject(
    const QVariant& object) const
{
    if (!manager_) return nullptr;
    // Disks are looked up through the manager by their media. Other objects are compared with each
    // page's represented object, and the first match wins.
    if (auto media = VLMediaOfObject(object)) return manager_->presentationWithMedia(media);
    for (const auto& page : manager_->allPresentations())
        if (VLObjectsEqual(page->representedObject(), object)) return page;
    return nullptr;
}

void VL4MainWindowDiskController::updateItem(VLStatusItemView* item, const QVariant& object)
{
    // This reference keeps the pushed theme alive and unchanged until popTheme, even if setUITheme
    // replaces theme_ in between.
    const auto theme = theme_;
    KTUITheme::pushTheme(theme);
    const QColor foreground = theme->foregroundColor();
    const QColor alternate = theme->alternateForegroundColor();
    const auto page = presentationForObject(object);
    // Stands for rows that set no name of their own, such as the monitor page; the other branches
    // replace it.
    QString accessibleName = pageTitle(page);
    QString accessibleDescription;
    if (auto disk = VLMediaOfObject(object)) {
        // A negative row means the model doesn't hold this disk. Its mounted state and size line
        // are then taken from the disk directly, so the row can still be filled.
        const int row = model_.rowOfIdentifier(QString::fromStdString(disk->persistentID()));
        const auto volume = disk->volumeProxy();
        item->setImage(VLMediaIcons::iconForMedia(disk));
        const bool mounted = row >= 0 ? model_.data(model_.index(row), VLSidebarModel::MountedRole).toBool()
                                      : volume->isMounted();
        const QString name = QString::fromStdString(volume->displayName());
        const QString size = row >= 0 ? model_.data(model_.index(row), VLSidebarModel::SizeLineRole).toString()
                                      : VLSidebarSizeLine(disk);
        // Serves only to carry the name's attributes. The alternate colour of an unmounted volume
        // thus applies to the name, while the size line keeps the normal foreground.
        ns::AttributedString value(name, centred(boldSystemFont(), mounted ? foreground : alternate));
        ns::AttributedString text(name + "\n" + size, centred(systemFont(), foreground));
        // The range covers the name alone: for "Data" it is 4 characters from 0, leaving the line
        // break and the size in the plain font.
        text.addAttributes(value.attributesAtIndex(0), 0, static_cast<int>(name.size()));
        item->setAttributedStringValue(text);
        // An item can be prepared again for a changed disk, so the second line is cleared when it
        // doesn't apply; the other branches clear it for the same reason.
        if (volume->containsBoot())
            item->setSecondaryAttributedStringValue(ns::AttributedString(
                VLLocalizedQString("Startup Drive"), centred(theme->labelFont(), theme->labelColor())));
        else
            item->clearSecondaryAttributedStringValue();
        accessibleName = name;
        accessibleDescription = size;
        setBusyItem(item, disk);
    } else if (isMarker(object, velmora::kVLMainPageMarker)) {
        item->setImage(computerImage());
        const QString title = pageTitle(page);
        const QString machine = QString::fromStdString(KTSystemInformation::systemInformation()->machineDescription());
        ns::AttributedString text(title + "\n" + machine, centred(systemFont(), foreground));
        text.addAttributes(centred(boldSystemFont(), foreground), 0, static_cast<int>(title.size()));
        item->setAttributedStringValue(text);
        item->clearSecondaryAttributedStringValue();
        accessibleName = title;
        accessibleDescription = machine;
    } else if (isMarker(object, velmora::kVLMonitorPageMarker)) {
        item->setImage(VLVigilorPresentation::vgIcon());
        item->setAttributedStringValue(ns::AttributedString(pageTitle(page), centred(boldSystemFont(), foreground)));
        item->clearSecondaryAttributedStringValue();
    } else if (auto url = VLURLOfObject(object)) {
        const std::string text = url->toString().toStdString();
        const QIcon icon = VLFSItemManager::iconForItem(text);
        item->setImage(icon.pixmap(QSize(128, 128)).toImage());
        const QString name = url->fileName().isEmpty() ? url->toLocalFile() : url->fileName();
        QString title = pageTitle(page);
        // The page's title is preferred on screen, while the accessible name stays the file's
        // name.
        if (title.isEmpty()) title = name;
        // A file that no longer exists keeps its row, shown in the error colour. exists() follows
        // links, so a link whose target is gone counts as missing.
        const bool reachable = QFileInfo::exists(url->toLocalFile());
        item->setAttributedStringValue(ns::AttributedString(
            title, centred(boldSystemFont(), reachable ? foreground : KTGUIApplication::errorTextColor())));
        item->clearSecondaryAttributedStringValue();
        accessibleName = name;
    }
    item->setAccessibleName(accessibleName);
    item->setAccessibleDescription(accessibleDescription);
    // Pairs with the push at the start. A return added between the two would leave theme_ current
    // for unrelated code.
    KTUITheme::popTheme();
}

void VL4MainWindowDiskController::setBusyItem(VLStatusItemView* item, const std::shared_ptr<KTMedia>& disk)
{
    // The child's presence is the only record that a row shows as busy, so repeated calls neither
    // add a second spinner nor delete one twice.
    auto* indicator = item->findChild<VLStatusSpinner*>(QString::fromLatin1(VLDiskListBusyIndicatorName),
                                                         Qt::FindDirectChildrenOnly);
    const int row = model_.rowOfIdentifier(QString::fromStdString(disk->persistentID()));
    bool busy = false;
    if (row >= 0) {
        busy = model_.data(model_.index(row), VLSidebarModel::BusyRole).toBool();
    } else {
        auto controller = VLMediaTaskController::controllerForMedia(disk);
        // A controller with an empty task list counts as idle, just like no controller.
        busy = controller && !controller->tasks().empty();
    }
    if (busy && !indicator) {
        indicator = new VLStatusSpinner(true, item);
        indicator->setObjectName(QString::fromLatin1(VLDiskListBusyIndicatorName));
        // A widget without a usable size hint gets 20 by 20, so that the move below has a real
        // width to work with.
        indicator->resize(indicator->sizeHint().isValid() ? indicator->sizeHint() : QSize(20, 20));
        indicator->move(item->width() - 4 - indicator->width(), 4);
        indicator->raise();
        indicator->show();
        // The position above holds only for the present width; the filter moves the spinner when
        // the row is resized. Installing the same filter again, when the row turns busy later,
        // does not add a second one.
        item->installEventFilter(this);
    } else if (!busy && indicator) {
        delete indicator;
    }
}

// --- selection -------------------------------------------------------------------

void VL4MainWindowDiskController::statusSelectionDidChange()
{
    if (syncing_ || !view_ || !manager_) return;
    const QVariant selected = view_->selectedContent();
    // With nothing selected the current page stays, so clearing the list's selection does not
    // close a page.
    if (!selected.isValid()) return;
    const auto current = manager_->current();
    // Both this test and the page test below stop the echo: a selection made to match the current
    // page must not set that page again. The second also catches a different object that leads to
    // the same page.
    if (current && VLObjectsEqual(current->representedObject(), selected)) return;
    const auto page = presentationForObject(selected);
    if (!page || page == current) return;
    // Covers selection changes made while the manager switches. currentPresentationDidChange does
    // not test the flag, so it still runs and returns early if the selected row already matches.
    syncing_ = true;
    manager_->setCurrent(page);
    syncing_ = false;
}

void VL4MainWindowDiskController::currentPresentationDidChange()
{
    if (!view_ || !manager_) return;
    const auto current = manager_->current();
    const QVariant represented = current ? current->representedObject() : QVariant();
    // Leaving a matching selection alone ends the exchange between the list and the manager.
    if (represented.isValid() && VLObjectsEqual(view_->selectedContent(), represented)) return;
    const QVariantList& content = view_->content();
    long found = -1;
    if (represented.isValid()) {
        for (qsizetype i = 0; i < content.size(); ++i) {
            const QVariant& entry = content.at(i);
            // Headings stand for no page and must not be selected.
            if (VLStatusItemSeparator::isSeparatorItem(entry)) continue;
            // The second test finds a row whose object differs from the page's own but leads to
            // the same page.
            if (VLObjectsEqual(entry, represented) || (current && presentationForObject(entry) == current)) {
                found = static_cast<long>(i);
                break;
            }
        }
    }
    // The old value is restored instead of false, because this can run inside setCurrent called by
    // statusSelectionDidChange, where the flag must stay set.
    const bool wasSyncing = syncing_;
    syncing_ = true;
    // Without a row for the page, or without a page, the selection is cleared, and only if there
    // is one.
    if (found >= 0) view_->setSelectionIndexes(VLIndexSet{static_cast<std::size_t>(found)});
    else if (!view_->selectionIndexes().empty()) view_->deselectAll();
    syncing_ = wasSyncing;
}

void VL4MainWindowDiskController::deleteBackward()
{
    if (!view_) return;
    // The view is not touched here: the row goes when the item manager's removal notice reaches
    // fsItemsChanged.
    if (auto url = VLURLOfObject(view_->selectedContent()))
        VLFSItemManager::sharedItemManager()->removeItem(url->toString().toStdString());
}
