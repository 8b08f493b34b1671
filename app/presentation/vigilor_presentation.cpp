/*
 * Builds the page that introduces Vigilor, with tool help on the left and a picture, its text and
 * a button on the right. Each VLVigilorPresentation shows the view of one shared status
 * controller, whose Environment supplies the settings, bus, run loop and notification center. The
 * button follows a stored setting: a click in the enable state writes it, and the observer of the
 * defaults then relabels the button and shows the confirmation. In the preferences state a click
 * opens a popover, and closing that hands the options to the agent and announces the change. The
 * observer starts with the first setRepresentedObject call.
 */
#include "app/presentation/vigilor_presentation.h"

#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <algorithm>
#include <chrono>
#include <vector>

#include "app/agent_prefs_controller.h"
#include "app/app_defaults.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_inline_help.h"
#include "base/utilities.h"
#include "media/media_controller.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/distributed_notifications.h"
#include "platform/foundation/error.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/popover.h"
#include "tasks/gui/tool_icons.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "uikit/image_manager.h"
#include "uikit/theme.h"

namespace {

// These are stored in the button's "tag" property. A button that has not been configured yet reads
// as 0, which matches neither, and configureVigilorButton relies on that to tell the first setup
// from a switch.
constexpr int kModeEnable = 1;
constexpr int kModePreferences = 2;

std::shared_ptr<VLVigilorStatusController>& vigilorSlot()
{
    static std::shared_ptr<VLVigilorStatusController> slot;
    return slot;
}

std::shared_ptr<KTMedia> startupMedia()
{
    auto provider = KTMediaController::mediaProvider();
    return provider ? provider->mediaMountedAtPath("/") : nullptr;
}

} // namespace

bool VLPostVigilorBlinkNotification(ns::DistributedNotificationCenter& center)
{
    return center.postNotification(velmora::kVLBlinkNotification, "");
}

// Moves the contents of the window's layout into a new container and leaves the window itself,
// emptied, to the caller. The container has no parent, so the caller owns it too. A null window,
// or one without a layout, gives an empty container.
QWidget* VLTakeWindowControls(QWidget* window)
{
    auto* container = new QWidget;
    container->setObjectName(QStringLiteral("vg-preferences-controls"));
    auto* column = new QVBoxLayout(container);
    QLayout* source = window ? window->layout() : nullptr;
    if (!source) return container;
    const QSize frame = window->size();
    column->setContentsMargins(source->contentsMargins());
    column->setSpacing(source->spacing());
    // Taken in order; separators are stretched afterwards, every other
    // control counts towards the widest.
    int widest = frame.width();
    std::vector<QFrame*> separators;
    // Taking an entry moves the others down, so index 0 is read until it yields null. Each taken
    // entry belongs to this loop, which must delete it or pass it on.
    while (QLayoutItem* item = source->takeAt(0)) {
        if (QWidget* control = item->widget()) {
            // The item is just a wrapper around the widget, and addWidget makes a new one. In the
            // branch for inner layouts the item is the layout itself, so it is handed over and not
            // deleted.
            delete item;
            auto* line = qobject_cast<QFrame*>(control);
            if (line && line->frameShape() == QFrame::HLine)
                separators.push_back(line);
            else
                widest = std::max(widest, control->sizeHint().width());
            column->addWidget(control);
        } else if (QLayout* inner = item->layout()) {
            widest = std::max(widest, inner->sizeHint().width());
            column->addLayout(inner);
        } else {
            // What is left is a spacer, and the column takes ownership of it.
            column->addItem(item);
        }
    }
    int width = frame.width();
    // The width grows when something is wider than the window. With a window of 400 and a widest
    // control of 450, the container becomes 474 wide and the separators 450. If nothing exceeds
    // 400, the width stays 400 and the separators are left as they are.
    if (widest > frame.width()) {
        width = widest + 24;
        for (QFrame* line : separators) line->setFixedWidth(widest);
    }
    container->setFixedWidth(width);
    container->resize(width, std::max(frame.height(), column->sizeHint().height()));
    return container;
}

void VLShowAgentPreferencesPopover(QWidget* anchor, std::shared_ptr<ns::UserDefaults> defaults,
                                   std::function<void()> closed)
{
    try {
        auto* prefs = new velmora::VLAgentPrefsController(std::move(defaults));
        QWidget* container = VLTakeWindowControls(prefs->window());
        // The controller (and its now empty window) goes with the controls.
        prefs->setParent(container);
        auto* popover = new ns::Popover(container);
        popover->setObjectName(QStringLiteral("vg-preferences"));
        popover->setAccessibleName(QString::fromStdString(VLLocalized("Vigilor Preferences")));
        popover->setWillCloseHandler(std::move(closed));
        // geometry() is relative to the anchor's parent, which is why the parent and not the
        // anchor is passed along with the rectangle.
        const QRect rect = anchor ? anchor->geometry() : QRect();
        popover->showRelativeToRect(rect, anchor ? anchor->parentWidget() : nullptr);
    } catch (const std::exception& e) {
        KTLogError("Exception @ %u: %s", static_cast<unsigned>(__LINE__), e.what());
    }
}

bool VLStatusNotifierWatcherIsPresent(dbus::Connection& bus) { return dbus::nameHasOwner(bus, VLStatusNotifierWatcherName); }

// --- controller --------------------------------------------------------------------------------

std::shared_ptr<VLVigilorStatusController> VLVigilorStatusController::create(Environment env)
{
    // Fills in what the caller left empty, so single services can be replaced. The order counts:
    // agentDefaults takes its folder from defaults, and the two closures below capture these
    // pointers by value, so both must be set before them.
    if (!env.defaults) env.defaults = ns::UserDefaults::standardUserDefaults();
    if (!env.loop) env.loop = ns::RunLoop::main();
    if (!env.center) env.center = ns::DistributedNotificationCenter::defaultCenter();
    if (!env.bus) env.bus = dbus::Connection::shared(dbus::BusKind::session);
    if (!env.agentDefaults) env.agentDefaults = ns::UserDefaults::create(velmora::kVLAgentDomain, env.defaults->folder());
    if (!env.showPreferences)
        env.showPreferences = [defaults = env.defaults](QWidget* anchor, std::function<void()> closed) {
            VLShowAgentPreferencesPopover(anchor, defaults, std::move(closed));
        };
    if (!env.handOverMonitorOptions)
        env.handOverMonitorOptions = [from = env.defaults, agent = env.agentDefaults] {
            ns::Error error;
            if (!velmora::VLCopyMonitorOptionsToAgent(*from, *agent, &error))
                KTLogError("cannot hand the monitor settings to Vigilor: %s", error.description().c_str());
        };
    // The controller has to be owned by a shared_ptr, because setRepresentedObject takes a weak
    // pointer to it for the defaults observer.
    return std::shared_ptr<VLVigilorStatusController>(new VLVigilorStatusController(std::move(env)));
}

std::shared_ptr<VLVigilorStatusController> VLVigilorStatusController::create() { return create(Environment()); }

VLVigilorStatusController::VLVigilorStatusController(Environment env) : env_(std::move(env)) {}

VLVigilorStatusController::~VLVigilorStatusController()
{
    if (defaultsObserver_) ns::NotificationCenter::defaultCenter().removeObserver(defaultsObserver_);
}

void VLVigilorStatusController::loadView()
{
    helpController_ = VLToolInlineHelpViewController::initWithToolID(VLVigilorToolID, 0);
    auto* container = new VLToolContainerView(QRect(0, 0, 200, 400));
    container->setIdentifier(QString::fromLatin1(VLVigilorToolID));
    std::shared_ptr<KTUIThemeProtocol> current = KTUITheme::currentTheme();
    // The changes below go into a copy, so the current theme keeps its own fill colour and offset.
    auto theme = current ? std::static_pointer_cast<KTUITheme>(current)->copy() : KTUITheme::create();
    theme->setIdentifier("vl.vgstatus");
    theme->setObjectForKeyedSubscript(QVariant::fromValue(KTColor(Qt::transparent)), VL4UIContentFillColor);
    QSizeF offset = theme->objectForKeyedSubscript(VL4UIContentOffset).toSizeF();
    // The content moves 100 further in while its height offset stays. An offset of 20 by 30
    // becomes 120 by 30, and the 400 high frame below grows by the same 30 to 430.
    theme->setObjectForKeyedSubscript(QSizeF(offset.width() + 100, offset.height()), VL4UIContentOffset);
    container->setTheme(theme);
    container->setDefaultDescriptionUsingItem();
    container->setToolViewMaxSize(QSizeF(448, 0));
    if (helpController_) container->setToolView(helpController_->view());
    container->setImage(VLToolIcons::iconForTool(VLVigilorToolID, startupMedia()));

    QRect frame = container->rect();
    frame.setHeight(frame.height() + static_cast<int>(offset.height()));
    // The view keeps a reference to this controller and reads its environment on later clicks and
    // changes, so the controller must outlive it.
    auto* status = new VLVigilorStatusView(frame, *this);
    status->setToolContainer(container);
    setView(status);
}

// The cast holds because loadView sets a VLVigilorStatusView as the view.
VLVigilorStatusView* VLVigilorStatusController::statusView() { return static_cast<VLVigilorStatusView*>(view()); }

void VLVigilorStatusController::setRepresentedObject(const QVariant&)
{
    // The argument is ignored; the call serves to start the observation. Every page sharing this
    // controller makes it, and the flag keeps that to one observer.
    if (observingPrefs_) return;
    observingPrefs_ = true;
    std::weak_ptr<VLVigilorStatusController> weak = weak_from_this();
    defaultsObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        ns::NSUserDefaultsDidChangeNotification, env_.defaults.get(), nullptr, [weak](const ns::Notification&) {
            // A change to another key in these defaults may land here too, so configuring the
            // button again must be harmless when its state is unchanged.
            if (auto self = weak.lock(); self && self->isViewLoaded()) self->statusView()->configureVigilorButton();
        });
}

// --- the view ----------------------------------------------------------------------------------

VLVigilorStatusView::VLVigilorStatusView(const QRect& frame, VLVigilorStatusController& controller)
    : VLPresentationContentView(frame), controller_(controller)
{
    const auto& env = controller_.environment();
    picture_ = new VLStatusItemView;
    picture_->setParent(this);
    picture_->setObjectName(QStringLiteral("vg-picture"));
    picture_->setCollectionLayoutBehavior(false);
    picture_->setImagePosition(5);
    picture_->setControlSize(0);
    picture_->setImage(VLImageManager::imageWithResourceNamed("vigilor_screenshot"));
    std::string text;
    if (env.supportsMonitor) {
        text = VLLocalized("The Vigilor icon is in the status area of your desktop's panel for quick access to the "
                           "status of your drives.");
        // The tray is checked once, while the view is built; a tray that appears later does not
        // alter the text. Without a bus the remark is left out.
        if (env.bus && !VLStatusNotifierWatcherIsPresent(*env.bus))
            text += " " + VLLocalized("This desktop shows no tray icons; Vigilor's alerts still arrive as "
                                      "notifications.");
    } else {
        text = VLLocalized("Vigilor is not available from a Recovery system.");
    }
    pictureString_ = QString::fromStdString(text);
    applyPictureText();
    picture_->setAccessibleName(pictureString_);

    // The tool container (help) on the left, the picture with its text and
    // the button in a column on the right.
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 20, 0);
    row->setSpacing(20);
    auto* column = new QVBoxLayout;
    column->setContentsMargins(0, 20, 0, 0);
    picture_->setFixedWidth(200);
    picture_->setMinimumHeight(330);
    column->addWidget(picture_, 0, Qt::AlignHCenter | Qt::AlignTop);
    // Where the monitor is not supported no button is made, vigilorButton() returns null and
    // configureVigilorButton() does nothing.
    if (env.supportsMonitor) {
        QPushButton* button = VLStatusItemView::defaultButtonView();
        button->setParent(this);
        button->setObjectName(QStringLiteral("vg-button"));
        button->setShortcut(QKeySequence());
        QObject::connect(button, &QPushButton::clicked, this, [this, button] { vigilorButtonClicked(button); });
        // The button has no tag yet, so a monitor that is already on brings up no confirmation
        // here.
        configureVigilorButton(button);
        column->addWidget(button, 0, Qt::AlignHCenter);
    }
    column->addStretch(1);
    // This stretch must be the row's first entry, because setToolContainer looks for it at index 0
    // and puts the container there.
    row->addStretch(1);
    row->addLayout(column);
}

void VLVigilorStatusView::setToolContainer(QWidget* container)
{
    auto* row = static_cast<QHBoxLayout*>(layout());
    // The container takes the stretch's place.
    if (QLayoutItem* spacer = row->itemAt(0); spacer && spacer->spacerItem()) delete row->takeAt(0);
    // The stretch factor of 1 gives spare width to the container, while the picture column, added
    // without one, keeps to the width it needs.
    row->insertWidget(0, container, 1);
}

QPushButton* VLVigilorStatusView::vigilorButton() const
{
    return findChild<QPushButton*>(QStringLiteral("vg-button"));
}

void VLVigilorStatusView::applyPictureText()
{
    // The theme's label colour is read now: it is the palette's, which
    // changes with the light or dark appearance.
    ns::TextAttributes attributes;
    std::shared_ptr<KTUIThemeProtocol> theme = KTUITheme::currentTheme();
    if (!theme) theme = KTUITheme::create();
    QFont font = theme->labelFont();
    font.setPointSizeF(11);
    attributes.font = font;
    attributes.foregroundColor = theme->labelColor();
    attributes.alignment = Qt::AlignHCenter;
    picture_->setAttributedStringValue(ns::AttributedString(pictureString_, attributes));
}

void VLVigilorStatusView::changeEvent(QEvent* event)
{
    // The attributed string carries the colour it was built with, so a new palette shows in the
    // text only once the string is set again.
    if (picture_ && (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange))
        applyPictureText();
    VLPresentationContentView::changeEvent(event);
}

QString VLVigilorStatusView::pictureText() const { return picture_->attributedStringValue().string(); }

void VLVigilorStatusView::configureVigilorButton()
{
    if (QPushButton* button = vigilorButton()) configureVigilorButton(button);
}

void VLVigilorStatusView::configureVigilorButton(QPushButton* button)
{
    const bool on = controller_.environment().defaults->boolForKey(velmora::kVLBackgroundMonitorKey);
    // The tag still holds the state from the last call, so it must be read before it is
    // overwritten. Going from 1 to an enabled monitor shows the confirmation; from 0 (first setup)
    // or 2 (already on) it does not.
    const int mode = button->property("tag").toInt();
    if (on && mode == kModeEnable) showConfirmationPopover(button);
    if (on) {
        button->setProperty("tag", kModePreferences);
        button->setText(QString::fromStdString(VLLocalized("Vigilor Preferences")));
    } else {
        button->setProperty("tag", kModeEnable);
        button->setText(QString::fromStdString(VLLocalized("Enable Vigilor")));
    }
    button->setAccessibleName(button->text());
    // Undoes the disabling done by the click that enabled the monitor.
    button->setEnabled(true);
}

void VLVigilorStatusView::showConfirmationPopover(QPushButton* button)
{
    try {
        auto* content = new QWidget;
        content->setObjectName(QStringLiteral("vg-confirmation"));
        auto* big = new QLabel(content);
        if (const QImage tool = VLToolIcons::iconForTool(VLVigilorToolID); !tool.isNull())
            big->setPixmap(QPixmap::fromImage(tool.scaled(128, 128, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        big->setAlignment(Qt::AlignCenter);
        auto* text = new QLabel(content);
        text->setWordWrap(true);
        text->setTextFormat(Qt::PlainText);
        text->setText(QString::fromStdString(
            VLLocalized("Your computer is now protected by Vigilor. Look for the following icon in the status area "
                        "of your desktop's panel. The icon will blink for a few seconds to help you find it.")));
        text->setFixedWidth(206);
        const int t = text->heightForWidth(206);
        // The taller of icon and text sets the height. A text of 90 gives m = 128, a content
        // height of 184 and the small icon at 160; a text of 200 gives 256 and 232. Either way the
        // small icon, 20 high, ends 4 above the bottom edge.
        const int m = std::max(128, t);
        content->resize(350, 56 + m);
        text->setGeometry(140, 4, 206, t);
        big->setGeometry(4, 4, 128, 128);
        auto* menu = new QLabel(content);
        menu->setObjectName(QStringLiteral("vg-menu-icon"));
        const QImage icon = VLImageManager::imageWithResourceNamed("vigilor_menu");
        if (!icon.isNull())
            menu->setPixmap(QPixmap::fromImage(icon.scaled(20, 20, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        menu->setGeometry(165, 56 + m - 24, 20, 20);
        menu->setFrameShape(QFrame::StyledPanel);

        auto* popover = new ns::Popover(content);
        confirmation_ = popover;
        ++confirmationsShown_;
        popover->showRelativeToRect(button->geometry(), button->parentWidget());
    } catch (const std::exception& e) {
        KTLogError("Exception @ %u: %s", static_cast<unsigned>(__LINE__), e.what());
    }
    // One second later the agent blinks its icon.
    const auto& env = controller_.environment();
    // The delayed call captures neither the view nor a strong reference to the center: it still
    // blinks the icon if the page has gone, and does nothing if the center has. It stands outside
    // the try block, so it is scheduled even when the popover fails.
    std::weak_ptr<ns::DistributedNotificationCenter> center = env.center;
    ns::performAfterDelay(*env.loop, std::chrono::seconds(1), [center] {
        if (auto c = center.lock()) VLPostVigilorBlinkNotification(*c);
    });
}

void VLVigilorStatusView::vigilorButtonClicked(QPushButton* button)
{
    const auto& env = controller_.environment();
    // A tag other than the preferences one counts as a request to enable.
    if (button->property("tag").toInt() != kModePreferences) {
        button->setEnabled(false);
        env.defaults->setObject(velmora::kVLBackgroundMonitorKey, ns::Value(true));
        // The agent's starter and other processes read it from the file.
        if (!env.defaults->synchronize()) KTLogError("cannot write the monitor setting");
        // The label and tag are left alone here. The defaults observer changes them, and it needs
        // the old tag to know that the confirmation is due.
        return;
    }
    button->setEnabled(false);
    // The popover may close after the button has been destroyed, so the callback checks a guarded
    // pointer. The other captures are copies, so that it does not reach back into the view or the
    // controller.
    QPointer<QPushButton> guarded = button;
    auto handOver = env.handOverMonitorOptions;
    auto defaults = env.defaults;
    std::weak_ptr<ns::DistributedNotificationCenter> center = env.center;
    env.showPreferences(button, [guarded, handOver, defaults, center] {
        if (guarded) guarded->setEnabled(true);
        // The order matters: the options are copied to the agent's settings and the defaults
        // written out before the change is announced, so that a listener reading them on the
        // announcement finds the new values.
        if (handOver) handOver();
        (void)defaults->synchronize();
        if (auto c = center.lock()) velmora::VLPostSettingsChanged(*c);
    });
}

// --- the page ----------------------------------------------------------------------------------

QImage VLVigilorPresentation::vgIcon() { return VLToolIcons::iconForTool(VLVigilorToolID, startupMedia()); }

std::shared_ptr<VLVigilorStatusController> VLVigilorPresentation::sharedStatusController()
{
    auto& slot = vigilorSlot();
    if (!slot) slot = VLVigilorStatusController::create();
    return slot;
}

void VLVigilorPresentation::setSharedStatusController(std::shared_ptr<VLVigilorStatusController> controller)
{
    // Replaces the controller for later calls; pages already set up keep the view they have. After
    // a null pointer the next sharedStatusController call creates a default one.
    vigilorSlot() = std::move(controller);
}

void VLVigilorPresentation::awakeFromNib()
{
    VLPresentationView* chrome = presentationView();
    const QString title = QString::fromStdString(VLLocalized("Vigilor"));
    chrome->setTitle(title);
    chrome->setProperty("accessibleRoleDescription", title);
    chrome->setStringHidden(true);
    auto content = sharedStatusController();
    chrome->setContentView(content->view());
    // The empty value carries no information. The call is there to start the defaults observer,
    // without which the button would stay disabled after a click on Enable.
    content->setRepresentedObject(QVariant());
    setDisplaysBackgroundEffects(true);
}

bool VLRegisterVigilorPresentation()
{
    // Each page is a new object from this factory, yet all of them draw on the one shared status
    // controller.
    return VLPresentationController::registerPresentationClass(
        VLVigilorPresentation::kName, [] { return std::make_shared<VLVigilorPresentation>(); });
}
