/*
 * Fills and lays out one line view for a media, a task or neither. The init functions register
 * observers and then run mediaDidChange() or taskDidChange() once; later notices run the same
 * function again, which rebuilds the text and calls onChange. For a whole disk, mediaDidChange()
 * can also start a read of the attribute record on the thread pool, and the result comes back to
 * the main thread as a second refresh. Widgets, record_ and reading_ are touched on the main
 * thread only. alive_ stops blocks that are still queued when the view is destroyed.
 */
#include "agent/media_menu_item_view.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <any>

#include "agent/agent_tool_icons.h"
#include "agent/media_menu.h"
#include "appframework/gui/gui_application.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "tasks/task.h"
#include "tasks/task_controller.h"

namespace vigilor {

namespace {

// The sums fit together: 4 + 48 + 4 puts the text at 56, and 56 + 230 + 4 gives 290.
// setStyledText() relies on this when it takes 60 off the width.
constexpr int kWidth = 290;
constexpr int kTextWidth = 230;
constexpr int kIconSize = 48;

QImage mediaImage(const std::shared_ptr<KTMedia>& media)
{
    const QString name = QString::fromStdString(media->icon());
    QIcon icon = name.startsWith(QLatin1Char('/')) ? QIcon(name) : QIcon::fromTheme(name);
    if (icon.isNull()) icon = QIcon::fromTheme(QStringLiteral("drive-harddisk"));
    // Without an icon theme: the style's drive.
    if (icon.isNull()) icon = QApplication::style()->standardIcon(QStyle::SP_DriveHDIcon);
    if (icon.isNull()) return {};
    return icon.pixmap(kIconSize, kIconSize).toImage();
}

// Assistive technology reads a line as static text whose value is the
// line's plain text or the media's device name.
class LineAccessible : public QAccessibleWidget {
public:
    explicit LineAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::StaticText) {}
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value || t == QAccessible::Name) return widget()->accessibleName();
        return QAccessibleWidget::text(t);
    }
};

QAccessibleInterface* lineAccessible(const QString& key, QObject* object)
{
    // The view's class has no Q_OBJECT, so Qt asks for it under the key QWidget, as it does for
    // any plain widget. The object name picks out the candidates and the cast confirms them; null
    // lets Qt go on to its other factories.
    if (key != QLatin1String("QWidget") || !object || object->objectName() != QLatin1String("mediaMenuItemView"))
        return nullptr;
    if (auto* view = dynamic_cast<VLMediaMenuItemView*>(object)) return new LineAccessible(view);
    return nullptr;
}

} // namespace

QColor VLColourOfText(VLTextColour colour)
{
    switch (colour) {
    case VLTextColour::error: return KTGUIApplication::errorTextColor();
    case VLTextColour::warning: return KTGUIApplication::warningTextColor();
    case VLTextColour::red: return QColor(220, 40, 30);
    case VLTextColour::yellow: return QColor(215, 160, 0);
    case VLTextColour::green: return QColor(30, 150, 50);
    case VLTextColour::label: break;
    }
    return {};
}

ns::AttributedString VLAttributedStringFromStyledText(const VLStyledText& text, const QFont& base)
{
    ns::AttributedString out(text.string());
    for (const auto& run : text.runs()) {
        ns::TextAttributes attributes;
        // Plain runs get no attributes and so take the label's own font and palette. A font set in
        // pixels reports a point size of -1 and is not shrunk; a 10 point base becomes 8.
        if (run.style.bold || run.style.italic || run.style.small) {
            QFont font = base;
            font.setBold(run.style.bold);
            font.setItalic(run.style.italic);
            if (run.style.small && base.pointSizeF() > 0) font.setPointSizeF(base.pointSizeF() - 2);
            attributes.font = font;
        }
        if (run.style.colour != VLTextColour::label) attributes.foregroundColor = VLColourOfText(run.style.colour);
        if (attributes.font || attributes.foregroundColor) out.addAttributes(attributes, run.start, run.length);
    }
    return out;
}

// --- construction ---------------------------------------------------------------------

VLMediaMenuItemView::VLMediaMenuItemView(QWidget* parent) : QWidget(parent)
{
    // A static initialiser runs once per process, so the factory is installed with the first view
    // and not again.
    static const bool factory = [] {
        QAccessible::installFactory(lineAccessible);
        return true;
    }();
    (void)factory;
    setObjectName(QStringLiteral("mediaMenuItemView"));
    resize(kWidth, 100);
    setMinimumWidth(kWidth);
    iconView_ = new QLabel(this);
    iconView_->setObjectName(QStringLiteral("icon"));
    iconView_->setGeometry(4, 4, kIconSize, kIconSize);
    iconView_->setAlignment(Qt::AlignCenter);
    iconView_->setAccessibleName(tr("Icon"));
    infoText_ = new ns::AttributedLabel(this);
    infoText_->setObjectName(QStringLiteral("infoText"));
    infoText_->setWordWrap(true);
    infoText_->setGeometry(56, 4, kTextWidth, 92);
    infoText_->setTextInteractionFlags(Qt::NoTextInteraction);
    setAccessibleName(QStringLiteral(" "));
}

// The flag is cleared first, so a block already queued finds it false, or finds the weak pointer
// expired once the members are gone.
VLMediaMenuItemView::~VLMediaMenuItemView()
{
    *alive_ = false;
    for (const auto& token : tokens_) ns::NotificationCenter::defaultCenter().removeObserver(token);
    target_ = nullptr;
}

std::unique_ptr<VLMediaMenuItemView> VLMediaMenuItemView::itemViewWithMedia(const std::shared_ptr<KTMedia>& media,
                                                                            VLMediaTextSources sources)
{
    auto view = std::make_unique<VLMediaMenuItemView>();
    view->initWithMedia(media, std::move(sources));
    return view;
}

std::unique_ptr<VLMediaMenuItemView> VLMediaMenuItemView::itemViewWithTask(const std::shared_ptr<VLTask>& task,
                                                                           std::shared_ptr<VLTaskController> controller)
{
    auto view = std::make_unique<VLMediaMenuItemView>();
    view->initWithTask(task, std::move(controller));
    return view;
}

void VLMediaMenuItemView::observe(const char* name, const void* object,
                                  std::function<void(const ns::Notification&)> block)
{
    // Posted on another thread, the change is shown from the main thread.
    tokens_.push_back(ns::NotificationCenter::defaultCenter().addObserver(
        name, object, nullptr,
        [this, alive = std::weak_ptr<bool>(alive_), block = std::move(block)](const ns::Notification& n) {
            if (QThread::currentThread() == thread()) {
                if (auto a = alive.lock(); a && *a) block(n);
                return;
            }
            // The reference ends with this call, so the queued block needs its own copy. qApp as
            // context makes it run on the main thread.
            ns::Notification copy = n;
            QTimer::singleShot(0, qApp, [alive, block, copy] {
                if (auto a = alive.lock(); a && *a) block(copy);
            });
        }));
}

void VLMediaMenuItemView::initWithMedia(const std::shared_ptr<KTMedia>& media, VLMediaTextSources sources)
{
    media_ = media;
    sources_ = std::move(sources);
    button_ = new QPushButton(this);
    button_->setObjectName(QStringLiteral("showMedia"));
    button_->setProperty("tag", kVLMediaMenuShowMediaTag);
    button_->setFlat(true);
    button_->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; }"));
    // One pixel in on each side: the 48 × 48 icon at (4, 4) gives a 46 × 46 button at (5, 5). It
    // stays disabled until menuWillOpen() provides a target.
    button_->setGeometry(iconView_->geometry().adjusted(1, 1, -1, -1));
    button_->setEnabled(false);
    button_->setAccessibleName(tr("Show in Files"));
    button_->setToolTip(tr("Show in Files"));
    button_->raise();
    connect(button_, &QPushButton::clicked, this, [this] {
        if (target_) target_->showMedia();
    });
    for (const char* name : {kKTMediaNotificationUpdatedInfo, kKTMediaNotificationChildChange,
                             kKTMediaNotificationMounted, kKTMediaNotificationUnmounted})
        observe(name, media.get(), [this](const ns::Notification&) { mediaDidChange(); });
    mediaDidChange();
}

void VLMediaMenuItemView::initWithTask(const std::shared_ptr<VLTask>& task,
                                       std::shared_ptr<VLTaskController> controller)
{
    task_ = task;
    controller_ = std::move(controller);
    for (const char* name : {VLTaskDidRun, VLTaskDidFinish, VLTaskDidSuspend, VLTaskDidResume,
                             VLTaskMessageNotification, VLTaskProgressUpdate})
        observe(name, task.get(), [this](const ns::Notification& n) { taskDidChange(n.userInfo()); });
    taskDidChange();
}

// --- content ---------------------------------------------------------------------------

void VLMediaMenuItemView::setIcon(const QImage& image)
{
    icon_ = image;
    iconView_->setPixmap(image.isNull() ? QPixmap() : QPixmap::fromImage(image));
}

void VLMediaMenuItemView::setStyledText(const VLStyledText& text)
{
    text_ = text;
    infoText_->setAttributedStringValue(VLAttributedStringFromStyledText(text, font()));
    // Text 100.2 high gives ceil(100.2) + 16 = 117 for the view and 109 for the label; text 30
    // high is raised to the icon's 48 and gives 64 and 56. A height of zero leaves the geometry
    // alone.
    const double height = text.isEmpty() ? 0 : infoText_->textSizeForWidth(kTextWidth).height();
    if (height > 0) {
        const int h = static_cast<int>(std::ceil(std::max(height, double(kIconSize)))) + 16;
        resize(width(), h);
        setMinimumHeight(h);
        infoText_->setGeometry(56, 4, width() - 60, h - 8);
    }
}

void VLMediaMenuItemView::changed()
{
    if (onChange) onChange();
}

void VLMediaMenuItemView::showMediaText()
{
    const auto media = media_.lock();
    if (!media) return;
    // The record pointer passed on is never null: a null one would make VLMediaLineText() read the
    // drive itself and block the main thread until the answer came.
    const KT::smart_attributes none;
    setStyledText(VLMediaLineText(media, sources_, record_ ? &*record_ : &none));
    setAccessibleName(QString::fromStdString(media->deviceDisplayName()));
    changed();
}

void VLMediaMenuItemView::mediaDidChange()
{
    const auto media = media_.lock();
    if (!media) return;
    const QImage image = mediaImage(media);
    if (image != icon_) setIcon(image);
    showMediaText();
    // One read at a time: notices that come in meanwhile refresh the text but start no second
    // worker. The flag is cleared back on the main thread.
    if (reading_ || !VLMediaHasTemperature(*media)) return;
    reading_ = true;
    auto reader = sources_.smartAttributes;
    if (!reader)
        reader = [](const std::string& name) {
            KT::smart_attributes record;
            KT::read_smart_attributes(name, record, std::chrono::seconds(20));
            return record;
        };
    // The worker gets copies of the reader and the device name and touches nothing of the view.
    // The QPointer and the flag are looked at again only on the main thread.
    QThreadPool::globalInstance()->start(
        [reader, name = media->bsdName(), alive = std::weak_ptr<bool>(alive_), self = QPointer<VLMediaMenuItemView>(this)] {
            KT::smart_attributes record = reader(name);
            QTimer::singleShot(0, qApp, [record, alive, self] {
                auto a = alive.lock();
                if (!a || !*a || !self) return;
                self->reading_ = false;
                // record_ starts empty, so the first result counts as new; an equal later one
                // causes no rebuild. showMediaText() is called below, not mediaDidChange(), which
                // would start another read at once.
                if (self->record_ == record) return;
                self->record_ = record;
                self->showMediaText();
            });
        });
}

void VLMediaMenuItemView::taskDidChange(const ns::Dict& info)
{
    if (info.find("VLTaskMessageSynthesized")) return;
    const auto task = task_.lock();
    if (!task) return;
    // Only an empty icon is filled, so the first image found stays. The cast gives null when the
    // task's icon is unset or not a QImage.
    if (icon_.isNull()) {
        if (const QImage* image = std::any_cast<QImage>(&task->icon())) setIcon(*image);
    }
    const VLStyledText text = VLTaskLineText(*task, controller_.get());
    setStyledText(text);
    setAccessibleName(text.string());
    changed();
}

void VLMediaMenuItemView::menuWillOpen(VLMediaMenu* menu)
{
    // The first menu to open becomes the target for good; later calls leave it.
    if (button_ && !target_) {
        target_ = menu;
        button_->setEnabled(true);
    }
    if (const auto media = media_.lock(); media && media->isMounted()) mediaDidChange();
}

} // namespace vigilor
