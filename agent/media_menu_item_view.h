// VLMediaMenuItemView: one line of a drive's submenu as a view: an icon and
// the line's attributed text (agent/media_menu_text.h), for a media (with a
// button over the icon that shows the volume in the file manager) or for an
// agent task. It observes its media or task and rebuilds its text on each
// change; the generic view (no media, no task) is the badge's.
//
//   auto view = VLMediaMenuItemView::itemViewWithMedia(disk, sources);
//   view->onChange = [&] { menu.updateParentItem(); };
//   view->text().lines();          // what the tray's exported menu lists
//
// Layout (logical pixels): 290 wide, the icon 48 × 48 at (4, 4), the text
// 230 wide at (56, 4); the height is max(text height, 48) + 16. The view
// is read by assistive technology as static text whose name is the
// media's device name or the task line's plain text. Main thread only.
#pragma once

#include <QIcon>
#include <QImage>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "agent/media_menu_text.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/attributed_string.h"

class QLabel;
class QPushButton;
class KTMedia;
class VLTask;
class VLTaskController;
namespace ns {
class AttributedLabel;
}

namespace vigilor {

class VLMediaMenu;

inline constexpr int kVLMediaMenuShowMediaTag = 914507014;

class VLMediaMenuItemView : public QWidget {
public:
    static std::unique_ptr<VLMediaMenuItemView> itemViewWithMedia(const std::shared_ptr<KTMedia>& media,
                                                                   VLMediaTextSources sources);
    static std::unique_ptr<VLMediaMenuItemView> itemViewWithTask(const std::shared_ptr<VLTask>& task,
                                                                  std::shared_ptr<VLTaskController> controller);

    // The generic view: frame, icon and text, nothing observed.
    explicit VLMediaMenuItemView(QWidget* parent = nullptr);
    ~VLMediaMenuItemView() override;

    void initWithMedia(const std::shared_ptr<KTMedia>& media, VLMediaTextSources sources);
    void initWithTask(const std::shared_ptr<VLTask>& task, std::shared_ptr<VLTaskController> controller);

    // Sets the icon (a null image leaves it empty).
    void setIcon(const QImage& image);
    const QImage& icon() const { return icon_; }
    // Shows the text; the height follows it (an empty text keeps the frame).
    void setStyledText(const VLStyledText& text);
    const VLStyledText& text() const { return text_; }
    QString accessibleValue() const { return accessibleName(); }

    // Rebuild the text from the media or the task. A whole disk's
    // attribute record is read again on a worker thread (smartctl may take
    // seconds); the text shows the last record read until the new one comes.
    void mediaDidChange();
    // Whether a reading of the attribute record is under way.
    bool readingAttributes() const { return reading_; }
    // info: the notification's user info (a synthesised test message is
    // left out).
    void taskDidChange(const ns::Dict& info = {});
    // The menu opens: the icon button becomes live, a mounted media's text
    // is refreshed.
    void menuWillOpen(VLMediaMenu* menu);

    std::shared_ptr<KTMedia> media() const { return media_.lock(); }
    std::shared_ptr<VLTask> task() const { return task_.lock(); }
    QPushButton* iconButton() const { return button_; }
    // Called after each rebuild of the text.
    std::function<void()> onChange;

private:
    void observe(const char* name, const void* object, std::function<void(const ns::Notification&)> block);
    void changed();

    QLabel* iconView_ = nullptr;
    ns::AttributedLabel* infoText_ = nullptr;
    QPushButton* button_ = nullptr;
    VLMediaMenu* target_ = nullptr;
    QImage icon_;
    VLStyledText text_;
    std::weak_ptr<KTMedia> media_;
    std::weak_ptr<VLTask> task_;
    std::shared_ptr<VLTaskController> controller_;
    VLMediaTextSources sources_;
    std::optional<KT::smart_attributes> record_;
    bool reading_ = false;
    void showMediaText();
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The attributed string of a styled text over the widget's font and palette.
ns::AttributedString VLAttributedStringFromStyledText(const VLStyledText& text, const QFont& base);
QColor VLColourOfText(VLTextColour colour);

} // namespace vigilor
