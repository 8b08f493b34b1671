// What status views show: content dictionaries and the standard
// prepare-item handler that applies them to an entry, the title makers,
// separator items (headings inside a list) with the view that shows one,
// and the placeholder content a tool page lists before it runs.
//
//   QVariantMap entry;
//   entry[VLContentStringValueKey] = volumeName;            // drawn as plain text
//   entry[VLContentIconNameKey] = QStringLiteral("TWRepair");
//   entry[VLContentStatusKey] = VLStatusItemStatusSuccess;
//   entry[VLContentActionKey] = VLStatusItemBlock::make([](VLStatusItemView* v) { ... });
//   statusView->setPrepareItemHandler(VLStatusViewStandardPrepareItemHandler);
//   statusView->setContent({entry, VLStatusItemSeparator::separatorItemWithString(tr("Volumes")), ...});
//
// Main thread only.
#pragma once

#include <QString>
#include <QVariant>
#include <QVariantMap>

#include <memory>

#include "app/presentation/status_item_view.h"
#include "platform/qt/attributed_string.h"
#include "uikit/theme.h"

class KTMedia;
class VLTask;

// The keys of a content dictionary.
inline constexpr char VLContentAttributedStringValueKey[] = "attributedStringValue";
inline constexpr char VLContentStringValueKey[] = "stringValue";
inline constexpr char VLContentTitleKey[] = "title";
inline constexpr char VLContentIconKey[] = "icon";
inline constexpr char VLContentIconNameKey[] = "iconName";
inline constexpr char VLContentIconThemeKey[] = "iconTheme";
inline constexpr char VLContentDisabledKey[] = "disabled";
inline constexpr char VLContentToolTipKey[] = "toolTip";
inline constexpr char VLContentActionKey[] = "action";
inline constexpr char VLContentDoubleActionKey[] = "doubleAction";
inline constexpr char VLContentButtonActionKey[] = "buttonAction";
inline constexpr char VLContentStatusKey[] = "status";
// The key (and value) that marks a separator item.
inline constexpr char VLStatusItemSeparatorMarker[] = "5605052E-700F-4A17-B4B8-70BED188874E";
inline constexpr char VLSeparatorThemeKey[] = "theme";

// A block of a content dictionary, kept by a shared pointer so that two
// dictionaries holding the same block compare equal.
struct VLStatusItemBlock {
    std::shared_ptr<const VLStatusItemView::Action> block;
    static QVariant make(VLStatusItemView::Action action);
    VLStatusItemView::Action action() const { return block ? *block : VLStatusItemView::Action(); }
    friend bool operator==(const VLStatusItemBlock& a, const VLStatusItemBlock& b) { return a.block == b.block; }
};
Q_DECLARE_METATYPE(VLStatusItemBlock)
// A media as a status view's entry (QVariant::fromValue(media)): two
// entries are equal when they hold the same media.
Q_DECLARE_METATYPE(std::shared_ptr<KTMedia>)

// Applies a content dictionary to an entry: title, icon, enabled, tool
// tip, actions and status, in this order.
void VLStatusViewStandardPrepareItemHandler(VLStatusItemView* view, const QVariant& entry);

// The title makers of status views.
namespace VLStatusTitles {
QColor statusTextColor();
// The text in the current theme's title font and foreground colour; a
// foreground that is the palette's own text colour is left unset, so that
// the title is drawn in the palette in use and follows a switch between
// light and dark.
ns::AttributedString statusTitleWithString(const QString& text);
// The same in the palette's disabled text colour.
ns::AttributedString disabledStatusTitleWithString(const QString& text);
} // namespace VLStatusTitles

namespace VLStatusItemSeparator {
QVariant separatorItemWithTitle(const ns::AttributedString& title);
// In the current theme's alternate foreground colour.
QVariant separatorItemWithString(const QString& text);
// A null string gives an untitled item; otherwise bold 11-point text,
// centred, cut in the middle, in colour.
QVariant separatorItemWithString(const QString& text, const QColor& colour);
QVariant separatorItem();
bool isSeparatorItem(const QVariant& object);
// Raises std::invalid_argument "not a separator item" for anything else.
ns::AttributedString titleOfSeparatorItem(const QVariant& item);
} // namespace VLStatusItemSeparator

// The heading row of a status view.
class VLStatusItemSeparatorView : public ns::AttributedLabel {
public:
    static constexpr char kIdentifier[] = "separatorItemView";

    explicit VLStatusItemSeparatorView(QWidget* parent = nullptr);
    static VLStatusItemSeparatorView* separatorViewWithItem(const QVariant& item, const QRect& frame);

    const std::optional<KTGradient>& backgroundGradient() const { return gradient_; }
    void setBackgroundGradient(const std::optional<KTGradient>& gradient);
    const QColor& etchedTextColor() const { return etched_; }
    void setEtchedTextColor(const QColor& colour) { etched_ = colour; update(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::optional<KTGradient> gradient_;
    QColor etched_;
};

// Fills a separator view from a separator item (an invalid item clears the
// title; an item without a theme keeps the view's gradient and colour).
void VLUpdateSeparatorWithItem(VLStatusItemSeparatorView* view, const QVariant& item);

namespace VLStatusItemContent {
// A disabled heading and one disabled entry per task the page will run.
QVariantList placeholderContentWithFutureTask(const std::shared_ptr<VLTask>& task);
QVariantList placeholderContentWithDescriptions(const QStringList& descriptions);
// The warning that the computer will be slow or unresponsive while its
// startup drive is checked.
QVariantMap unresponsiveSystemWarningForMedia(const std::shared_ptr<KTMedia>& media);
} // namespace VLStatusItemContent
