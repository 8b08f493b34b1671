/*
 * Asks the user to grant Full Disk Access and follows the progress in one modal dialog.
 * KTAskForFullDiskAccess() probes first and opens the dialog only while the probe answers 1. The
 * dialog's single button carries its state: it opens the settings, then waits disabled while the
 * user drags bundle icons from the strip into the system's list. The end of a drag starts a
 * one-second timer, whose probe turns the button into Quit or Done. The bundles live in a data
 * source with its own lock, and items_ mirrors their order.
 */
#include "appframework/gui/full_disk_access_prompt.h"

#include "appframework/application.h"
#include "base/system_checks.h"
#include "base/version_numbers.h"
#include "platform/foundation/bundle.h"
#include "trace/global.h"
#include "trace/logger.h"
#include "uikit/basic_collection_item.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDrag>
#include <QMouseEvent>
#include <QDesktopServices>
#include <QFileIconProvider>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// Guards installedProbe, which may be set and called from different threads.
std::mutex probeMutex;
std::function<int()> installedProbe;

// Drops the record when there is no global logger.
template <class... Args>
void traceRecord(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger())
        log->write(KT::trace::subsystems::udp, 0, level, format, args...);
}

using ns::localized;

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace

void KTSetFullDiskAccessProbe(std::function<int()> probe)
{
    std::lock_guard lock(probeMutex);
    installedProbe = std::move(probe);
}

int KTFullDiskAccessProbe()
{
    std::function<int()> probe;
    {
        std::lock_guard lock(probeMutex);
        // Copied under the lock but called outside it, so a probe may itself call
        // KTSetFullDiskAccessProbe() without a deadlock, and a slow one does not block others.
        probe = installedProbe;
    }
    if (probe)
        return probe();
    // The error detail is dropped; callers only compare the status with 1.
    int error = 0;
    return KTFullDiskAccessStatus(nullptr, &error);
}

// --- data source --------------------------------------------------------------

std::vector<std::shared_ptr<ns::Bundle>> KTAskFullDiskSource::bundles() const
{
    // Hands out a copy of the list, so the caller can walk it without the lock while setBundles()
    // replaces it.
    std::lock_guard lock(mutex_);
    return bundles_;
}

void KTAskFullDiskSource::setBundles(std::vector<std::shared_ptr<ns::Bundle>> bundles)
{
    std::lock_guard lock(mutex_);
    bundles_ = std::move(bundles);
}

long KTAskFullDiskSource::numberOfItemsInSection(long) const
{
    std::lock_guard lock(mutex_);
    return static_cast<long>(bundles_.size());
}

std::shared_ptr<ns::Bundle> KTAskFullDiskSource::bundleAtIndexPath(const std::vector<long>& indexPath) const
{
    std::lock_guard lock(mutex_);
    // The path is {section, item} and the section is not looked at. With two bundles {0, 1} gives
    // the second, while {0, 2} is traced and gives null; a path shorter than two entries counts as
    // index -1.
    const long index = indexPath.size() >= 2 ? indexPath[1] : -1;
    if (index < 0 || static_cast<std::size_t>(index) >= bundles_.size()) {
        traceRecord(1, "Index out of range: %d [%d]", static_cast<int>(index), static_cast<int>(bundles_.size()));
        return nullptr;
    }
    return bundles_[static_cast<std::size_t>(index)];
}

// --- window controller ------------------------------------------------------------

KTFullDiskAccessWindowController::KTFullDiskAccessWindowController(QWidget* parent)
    : QDialog(parent), dataSource_(std::make_shared<KTAskFullDiskSource>())
{
    setWindowTitle(qs(localized("Enable Full Disk Access")));
    scroll_ = new QScrollArea(this);
    scroll_->setFixedHeight(110);
    scroll_->setWidgetResizable(true);
    // Made without a parent because scroll_->setWidget() takes ownership of it.
    strip_ = new QWidget;
    stripLayout_ = new QHBoxLayout(strip_);
    stripLayout_->setSpacing(0);
    scroll_->setWidget(strip_);
    textField_ = new QLabel(this);
    textField_->setWordWrap(true);
    textField_->setTextInteractionFlags(Qt::NoTextInteraction); // not selectable
    actionButton_ = new QPushButton(this);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(scroll_);
    layout->addWidget(textField_);
    layout->addWidget(actionButton_, 0, Qt::AlignRight);
    setButton(localized("Open System Preferences"), &KTFullDiskAccessWindowController::openSysPrefs);
    statusTimer_ = new QTimer(this);
    // Single shot, so each request leads to one probe, a second after the last request.
    statusTimer_->setSingleShot(true);
    statusTimer_->setInterval(1000);
    connect(statusTimer_, &QTimer::timeout, this, [this] { doUpdateUDPStatus(); });
    openURL_ = [](const std::string& url) { QDesktopServices::openUrl(QUrl(qs(url))); };
    terminate_ = [] {
        if (auto app = KTApplication::sharedApplication())
            app->terminate();
    };
    resize(420, 260);
}

KTFullDiskAccessWindowController::~KTFullDiskAccessWindowController()
{
    statusTimer_->stop(); // pending requests end with the controller
}

void KTFullDiskAccessWindowController::setButton(const std::string& title,
                                                 void (KTFullDiskAccessWindowController::*action)())
{
    actionButton_->setText(qs(title));
    // Without this a click would also run the earlier action, for example opening the settings
    // again when the button reads Done.
    disconnect(action_);
    action_ = connect(actionButton_, &QPushButton::clicked, this, [this, action] { (this->*action)(); });
}

void KTFullDiskAccessWindowController::setAccessDescription(std::string text)
{
    accessDescription_ = std::move(text);
    textField_->setText(qs(accessDescription_));
}

void KTFullDiskAccessWindowController::setBundles(std::vector<std::shared_ptr<ns::Bundle>> bundles)
{
    dataSource_->setBundles(std::move(bundles));
    reload();
}

int KTFullDiskAccessWindowController::itemSide() const
{
    // Two pixels less than the strip's height, for the margins of 1 above and below: a height of
    // 110 gives items of 108.
    return scroll_ ? scroll_->height() - 2 : -2;
}

KTFullDiskAccessWindowController::Insets KTFullDiskAccessWindowController::insetForSection() const
{
    Insets insets{1, 1, 1, 1};
    if (dataSource_->numberOfItemsInSection(0) == 1 && scroll_) {
        // Centres a lone item. With a width of 400 and a side of 108 this is (400 - 108) / 2 - 1 =
        // 145 on the left and right.
        const int side = (scroll_->width() - itemSide()) / 2 - 1;
        insets.left = insets.right = side;
    }
    return insets;
}

void KTFullDiskAccessWindowController::reload()
{
    // Deleting a widget also takes it out of the layout, so the loop below is left with the
    // stretch of the previous load, which would otherwise pile up with each reload.
    for (auto* item : items_)
        delete item;
    items_.clear();
    while (stripLayout_->count() > 0)
        delete stripLayout_->takeAt(0);
    const long count = dataSource_->numberOfItemsInSection(0);
    QFileIconProvider icons;
    for (long i = 0; i < count; ++i) {
        auto* item = new KTBasicCollectionItem(strip_);
        item->setObjectName(KTBasicCollectionItemIdentifier);
        // The count and each bundle are fetched under separate locks, so the list can shrink in
        // between; such an item stays blank.
        if (auto bundle = dataSource_->bundleAtIndexPath({0, i})) {
            item->imageView()->setPixmap(icons.icon(QFileInfo(qs(bundle->bundlePath()))).pixmap(64));
            item->textField()->setText(qs(NSBundle::humanReadableName(*bundle)));
        }
        item->installEventFilter(this);
        // Position in items_ must equal the bundle's index, because eventFilter() uses it to find
        // what is dragged.
        items_.push_back(item);
        stripLayout_->addWidget(item);
    }
    stripLayout_->addStretch();
    layoutItems();
    if (!items_.empty()) {
        // Selected once the window is up, in a later pass of the loop.
        QTimer::singleShot(0, this, [this] {
            // Goes through items_ as it is when the timer fires, so a reload() in between leaves
            // no deleted item to touch. With this as context, the call is dropped if the
            // controller is gone.
            for (auto* item : items_)
                item->setSelected(true);
        });
    }
}

void KTFullDiskAccessWindowController::layoutItems()
{
    const int side = itemSide();
    for (auto* item : items_)
        item->setFixedSize(side, side);
    const Insets insets = insetForSection();
    stripLayout_->setContentsMargins(insets.left, insets.top, insets.right, insets.bottom);
}

// Builds what a drag carries: the bundle's file URL for the drop target and its readable name as
// text. Gives null for an index without a bundle.
std::unique_ptr<QMimeData> KTFullDiskAccessWindowController::pasteboardWriterForItem(long index) const
{
    auto bundle = dataSource_->bundleAtIndexPath({0, index});
    if (!bundle)
        return nullptr;
    auto data = std::make_unique<QMimeData>();
    data->setUrls({QUrl::fromLocalFile(qs(bundle->bundlePath()))});
    data->setText(qs(NSBundle::humanReadableName(*bundle)));
    return data;
}

int KTFullDiskAccessWindowController::showWindow()
{
    // The side margins depend on the scroll area's current width, so they are worked out again
    // before showing.
    layoutItems();
    return exec();
}

void KTFullDiskAccessWindowController::closeWindow()
{
    close();
}

void KTFullDiskAccessWindowController::terminateApp()
{
    // Closes first, so that the modal session ends before the application is asked to terminate.
    close();
    if (terminate_)
        terminate_();
}

void KTFullDiskAccessWindowController::closeEvent(QCloseEvent* event)
{
    // The window is closing: the modal session ends.
    QDialog::closeEvent(event);
    // done() ends the exec() in showWindow(); a close event that was not accepted leaves the
    // dialog running.
    if (event->isAccepted())
        done(QDialog::Rejected);
}

bool KTFullDiskAccessWindowController::eventFilter(QObject* watched, QEvent* event)
{
    const auto found = std::find(items_.begin(), items_.end(), watched);
    if (found == items_.end())
        return QDialog::eventFilter(watched, event);
    if (event->type() == QEvent::MouseButtonPress) {
        pressedAt_ = static_cast<QMouseEvent*>(event)->position().toPoint();
    } else if (event->type() == QEvent::MouseMove) {
        auto* move = static_cast<QMouseEvent*>(event);
        // A drag starts once the pointer has moved far enough with the left button down, adding
        // both directions: at a distance of 10, 6 across and 4 down is enough. Smaller moves go on
        // to the item as usual.
        if ((move->buttons() & Qt::LeftButton) &&
            (move->position().toPoint() - pressedAt_).manhattanLength() >= QApplication::startDragDistance()) {
            if (auto data = pasteboardWriterForItem(static_cast<long>(found - items_.begin()))) {
                auto* drag = new QDrag(*found);
                // QDrag takes ownership of the data, hence release().
                drag->setMimeData(data.release());
                // Blocks until the drag is over. Its result is not looked at, so a drag that was
                // given up also leads to a status check.
                drag->exec(Qt::CopyAction); // copies only, when leaving the application
                draggingSessionEnded();
            }
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

void KTFullDiskAccessWindowController::openSysPrefs()
{
    if (openURL_)
        openURL_(KTFullDiskAccessSettingsURL);
    textField_->setText(qs(localized("Please unlock the Privacy pane by clicking the lock icon in System Preferences, "
                                     "then drag and drop the applications above into the \"Full Disk Access\" list.")));
    setButton(localized("Unlock and Drag to enable Full Disk Access"), &KTFullDiskAccessWindowController::closeWindow);
    // Stays disabled until doUpdateUDPStatus() runs, which takes a finished drag.
    actionButton_->setEnabled(false);
    // Brings the dialog back to the front a second later, since the settings window may cover it
    // and the user has to drag from here.
    QTimer::singleShot(1000, this, [this] {
        raise();
        activateWindow();
    });
}

void KTFullDiskAccessWindowController::draggingSessionEnded()
{
    traceRecord(7, "Drag ended");
    updateUDPStatus();
}

void KTFullDiskAccessWindowController::updateUDPStatus()
{
    traceRecord(7, "Status update request");
    // Drags that end at 0 and 600 ms therefore cause one probe, at about 1600 ms.
    statusTimer_->start(); // restarts a pending request
}

bool KTFullDiskAccessWindowController::statusCheckPending() const
{
    return statusTimer_->isActive();
}

void KTFullDiskAccessWindowController::doUpdateUDPStatus()
{
    // 1 means that access is still missing, and the button then offers to quit; any other status
    // counts as enabled. The button gets its new action before it is enabled again.
    if (KTFullDiskAccessProbe() == 1) {
        setButton(localized("Quit"), &KTFullDiskAccessWindowController::terminateApp);
    } else {
        textField_->setText(qs(localized("Full Disk Access enabled.")));
        setButton(localized("Done"), &KTFullDiskAccessWindowController::closeWindow);
    }
    actionButton_->setEnabled(true);
}

void KTAskForFullDiskAccess(const std::string& explanation, const std::vector<std::shared_ptr<ns::Bundle>>& bundles)
{
    if (KTFullDiskAccessProbe() != 1)
        return;
    KTFullDiskAccessWindowController controller;
    controller.setAccessDescription(explanation);
    controller.setBundles(bundles);
    // Probes again because access may have been granted while the window was being built.
    if (KTFullDiskAccessProbe() != 1) {
        traceRecord(7, "Not showing window; secondary check succeeded.");
        return;
    }
    // Returns only after the dialog has closed, which lets the controller live on the stack.
    controller.showWindow();
}
