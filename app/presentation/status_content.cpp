/*
 * Builds the content dictionaries that status views show and applies them to item views. The
 * makers pack text, colour, status and icon into a QVariantMap under the VLContent keys;
 * VLStatusViewStandardPrepareItemHandler reads the same keys back and drives the setters of a
 * VLStatusItemView. Separator items take a second path: they are told apart by a marker key and
 * fill a VLStatusItemSeparatorView, which paints itself. Theme fonts and colours are read when an
 * item is made, and a titled separator also carries the theme along for its background.
 */
#include "app/presentation/status_content.h"
#include "app/presentation/presentation_text.h"

#include <QApplication>
#include <QFontMetricsF>
#include <QPainter>

#include <stdexcept>

#include "app/views/text_format.h"
#include "media/media.h"
#include "platform/foundation/bundle.h"
#include "tasks/gui/tool_icons.h"
#include "tasks/task.h"
#include "tasks/task_group.h"
#include "uikit/extensions.h"
#include "uikit/image_manager.h"

namespace {


// An attributed string held in the variant keeps its attributes; any other value is read with
// toString and gets none.
ns::AttributedString attributedValue(const QVariant& v)
{
    if (v.canConvert<ns::AttributedString>()) return v.value<ns::AttributedString>();
    return ns::AttributedString(v.toString());
}

VLStatusItemView::Action blockOf(const QVariantMap& d, const char* key)
{
    // A missing key and a value of another type both give an empty action, so the caller can pass
    // the result straight to a setter without a test.
    const auto it = d.find(QString::fromLatin1(key));
    if (it == d.end() || !it->canConvert<VLStatusItemBlock>()) return {};
    return it->value<VLStatusItemBlock>().action();
}

} // namespace

QVariant VLStatusItemBlock::make(VLStatusItemView::Action action)
{
    VLStatusItemBlock b;
    // An empty action leaves the pointer null, so two entries made from empty actions compare
    // equal. Two calls with the same lambda do not, as each allocates its own block; share the
    // returned variant if entries have to match.
    if (action) b.block = std::make_shared<const VLStatusItemView::Action>(std::move(action));
    return QVariant::fromValue(b);
}

// --- the standard handler ---------------------------------------------------------

void VLStatusViewStandardPrepareItemHandler(VLStatusItemView* view, const QVariant& entry)
{
    if (!view) return;
    const QVariantMap d = entry.toMap();
    auto has = [&](const char* key) { return d.contains(QString::fromLatin1(key)); };
    auto value = [&](const char* key) { return d.value(QString::fromLatin1(key)); };

    // The three text keys are alternatives and the first one present wins, even if its value is
    // null. With none of them the view keeps the text it had, so a recycled view has to be emptied
    // first, as prepareForReuse does.
    if (has(VLContentAttributedStringValueKey)) view->setAttributedStringValue(attributedValue(value(VLContentAttributedStringValueKey)));
    else if (has(VLContentStringValueKey)) view->setStringValue(value(VLContentStringValueKey).toString());
    else if (has(VLContentTitleKey)) view->setAttributedStringValue(attributedValue(value(VLContentTitleKey)));

    // A ready picture beats a picture name. The name is not even looked at when the icon key is
    // present, including when that icon is null.
    if (has(VLContentIconKey)) {
        view->setImage(value(VLContentIconKey).value<QImage>());
    } else if (has(VLContentIconNameKey)) {
        const QString name = value(VLContentIconNameKey).toString();
        // An empty name clears the picture instead of asking the image manager for a resource.
        if (name.isEmpty()) {
            view->setImage(QImage());
        } else {
            QImage image = VLImageManager::imageWithResourceNamed(name.toStdString());
            // A tint needs a theme stored as a pointer to KTUIThemeProtocol; with a null pointer
            // the image stays as loaded.
            if (has(VLContentIconThemeKey)) {
                const auto theme = value(VLContentIconThemeKey).value<std::shared_ptr<KTUIThemeProtocol>>();
                if (theme) image = VLImageManager::imageWithTintFromTheme(image, *theme);
            }
            view->setImage(image);
        }
    }
    // From here to the button action the setters run whether or not the key is present, so a
    // missing key resets the view: enabled, no tool tip, no actions.
    view->setEnabled(!value(VLContentDisabledKey).toBool());
    view->setToolTip(value(VLContentToolTipKey).toString());
    view->setAction(blockOf(d, VLContentActionKey));
    view->setDoubleAction(blockOf(d, VLContentDoubleActionKey));
    view->setButtonAction(blockOf(d, VLContentButtonActionKey));
    // Comes after the icon, because a change of status puts in its own picture only while no
    // custom one is set. An entry without this key leaves the status alone.
    if (has(VLContentStatusKey)) view->setStatus(value(VLContentStatusKey).toUInt());
}

// --- titles -------------------------------------------------------------------------

QColor VLStatusTitles::statusTextColor()
{
    const auto theme = KTUITheme::currentTheme();
    return theme ? theme->foregroundColor() : QApplication::palette().color(QPalette::WindowText);
}

ns::AttributedString VLStatusTitles::statusTitleWithString(const QString& text)
{
    ns::TextAttributes a;
    const auto theme = KTUITheme::currentTheme();
    a.font = theme ? theme->titleFont() : QApplication::font();
    // The palette's own text colour is left to the palette the title is
    // drawn with, so that it follows a switch between light and dark.
    a.foregroundColor = KTTextColorFollowingPalette(statusTextColor());
    return ns::AttributedString(text, a);
}

ns::AttributedString VLStatusTitles::disabledStatusTitleWithString(const QString& text)
{
    ns::TextAttributes a;
    const auto theme = KTUITheme::currentTheme();
    a.font = theme ? theme->titleFont() : QApplication::font();
    // The colour comes from the application's palette at the time of the call; the theme supplies
    // just the font here.
    a.foregroundColor = QApplication::palette().color(QPalette::Disabled, QPalette::WindowText);
    return ns::AttributedString(text, a);
}

// --- separator items ------------------------------------------------------------------

QVariant VLStatusItemSeparator::separatorItemWithTitle(const ns::AttributedString& title)
{
    QVariantMap item;
    // isSeparatorItem looks for this key and does not read the value behind it.
    item[QString::fromLatin1(VLStatusItemSeparatorMarker)] = QString::fromLatin1(VLStatusItemSeparatorMarker);
    // The test is for null, not empty: an untitled item holds the marker alone, while an empty
    // title still brings the theme with it.
    if (title.string().isNull()) return item; // the list ends at the first missing value
    item[QString::fromLatin1(VLContentTitleKey)] = QVariant::fromValue(title);
    // Converted to the protocol's pointer type before it is stored, because QVariant goes by the
    // exact stored type and VLUpdateSeparatorWithItem asks for that one.
    if (auto theme = KTUITheme::currentTheme())
        item[QString::fromLatin1(VLSeparatorThemeKey)] =
            QVariant::fromValue(std::shared_ptr<KTUIThemeProtocol>(std::move(theme)));
    return item;
}

QVariant VLStatusItemSeparator::separatorItemWithString(const QString& text)
{
    const auto theme = KTUITheme::currentTheme();
    return separatorItemWithString(text, theme ? theme->alternateForegroundColor()
                                               : QApplication::palette().color(QPalette::WindowText));
}

QVariant VLStatusItemSeparator::separatorItemWithString(const QString& text, const QColor& colour)
{
    // An empty but non-null text goes on and makes a titled item.
    if (text.isNull()) return separatorItem();
    ns::TextAttributes a;
    a.font = TextFormat::systemFontOfSize(11, true);
    a.alignment = Qt::AlignHCenter | Qt::AlignVCenter;
    a.truncation = Qt::ElideMiddle;
    a.foregroundColor = colour;
    return separatorItemWithTitle(ns::AttributedString(text, a));
}

QVariant VLStatusItemSeparator::separatorItem() { return separatorItemWithTitle(ns::AttributedString()); }

bool VLStatusItemSeparator::isSeparatorItem(const QVariant& object)
{
    // Tests the stored type itself, so an entry of another kind, such as a media pointer, is
    // turned down without converting it to a map.
    if (object.typeId() != QMetaType::QVariantMap) return false;
    return object.toMap().contains(QString::fromLatin1(VLStatusItemSeparatorMarker));
}

ns::AttributedString VLStatusItemSeparator::titleOfSeparatorItem(const QVariant& item)
{
    // An untitled separator passes this test and gives an empty attributed string.
    if (!isSeparatorItem(item)) throw std::invalid_argument("not a separator item");
    return item.toMap().value(QString::fromLatin1(VLContentTitleKey)).value<ns::AttributedString>();
}

// --- separator view -------------------------------------------------------------------

VLStatusItemSeparatorView::VLStatusItemSeparatorView(QWidget* parent) : ns::AttributedLabel(parent)
{
    setObjectName(QString::fromLatin1(kIdentifier));
    setWordWrap(false);
    setVerticallyCentered(true);
    // Mouse events go to the widget beneath, so the heading does not catch clicks.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

VLStatusItemSeparatorView* VLStatusItemSeparatorView::separatorViewWithItem(const QVariant& item, const QRect& frame)
{
    // Made without a parent, so the caller owns the view until it gives it one.
    auto* view = new VLStatusItemSeparatorView;
    view->setGeometry(frame);
    VLUpdateSeparatorWithItem(view, item);
    return view;
}

void VLStatusItemSeparatorView::setBackgroundGradient(const std::optional<KTGradient>& gradient)
{
    if (gradient == gradient_) return;
    gradient_ = gradient;
    update();
}

void VLStatusItemSeparatorView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRectF bounds = rect();
    if (gradient_) painter.fillRect(bounds, gradient_->linearGradientInRect(bounds, 90));
    // The title is drawn as a single run: the attributes of its first character hold for the whole
    // text, and each one that is unset has a fallback below.
    const ns::TextAttributes a = attributedStringValue().attributesAtIndex(0);
    const QFont font = a.font.value_or(this->font());
    painter.setFont(font);
    // A margin of 4 on each side, so a view 200 wide cuts its title to 192.
    const QRectF textRect = bounds.adjusted(4, 0, -4, 0);
    const QString shown = QFontMetricsF(font).elidedText(stringValue(), a.truncation.value_or(Qt::ElideMiddle),
                                                         textRect.width());
    const int flags = static_cast<int>(a.alignment.value_or(Qt::AlignHCenter | Qt::AlignVCenter));
    painter.setPen(a.foregroundColor.value_or(palette().color(QPalette::WindowText)));
    if (etched_.isValid()) NSShadow::drawTextWithShadow(painter, textRect, flags, shown, NSShadow::etchedTextShadowWithColor(etched_));
    else painter.drawText(textRect, flags, shown);
    // Two lines along the bottom, drawn last and so over the gradient: at a height of 20 the dark
    // one is at y 19 and the light one at y 18.
    if (gradient_) {
        painter.fillRect(QRectF(0, bounds.height() - 1, bounds.width(), 1), QColor::fromRgbF(0, 0, 0, 0.5f));
        painter.fillRect(QRectF(0, bounds.height() - 2, bounds.width(), 1), QColor::fromRgbF(1, 1, 1, 0.5f));
    }
}

void VLUpdateSeparatorWithItem(VLStatusItemSeparatorView* view, const QVariant& item)
{
    if (!view) return;
    if (!item.isValid()) {
        view->setAttributedStringValue(ns::AttributedString());
        return;
    }
    const QVariantMap d = item.toMap();
    // An item without a title clears the text, because a missing key reads as an empty attributed
    // string.
    view->setAttributedStringValue(d.value(QString::fromLatin1(VLContentTitleKey)).value<ns::AttributedString>());
    const QVariant themeValue = d.value(QString::fromLatin1(VLSeparatorThemeKey));
    if (const auto theme = themeValue.value<std::shared_ptr<KTUIThemeProtocol>>()) {
        // A theme that has no gradient under this key removes the one the view had, so nothing
        // stays behind from an earlier theme.
        const QVariant g = theme->objectForKeyedSubscript(KTUIThemeBackgroundFillGradientKey);
        view->setBackgroundGradient(g.canConvert<KTGradient>() ? std::optional<KTGradient>(g.value<KTGradient>())
                                                               : std::nullopt);
        view->setEtchedTextColor(theme->alternateTextShadowColor());
    }
}

// --- placeholders --------------------------------------------------------------------

namespace {
QVariantMap disabledLine(const QString& text)
{
    QVariantMap entry;
    entry[QString::fromLatin1(VLContentAttributedStringValueKey)] =
        QVariant::fromValue(VLStatusTitles::disabledStatusTitleWithString(text));
    entry[QString::fromLatin1(VLContentStatusKey)] = static_cast<unsigned>(VLStatusItemStatusInfo);
    entry[QString::fromLatin1(VLContentDisabledKey)] = true;
    return entry;
}

QString headingFor(std::size_t count)
{
    // Zero takes the singular too: a null task gives this heading with no entries under it.
    return count < 2 ? VLLocalizedQString("The following task will be performed:")
                     : VLLocalizedQString("The following tasks will be performed:");
}
} // namespace

QVariantList VLStatusItemContent::placeholderContentWithFutureTask(const std::shared_ptr<VLTask>& task)
{
    std::vector<std::shared_ptr<VLTask>> tasks;
    // A group is replaced by its own tasks, one level deep; a group inside it is listed as a
    // single entry. A null task matches neither branch and leaves the list empty.
    if (auto group = std::dynamic_pointer_cast<VLTaskGroup>(task)) tasks = group->tasks();
    else if (task) tasks.push_back(task);
    QVariantList out;
    out.push_back(disabledLine(headingFor(tasks.size())));
    for (const auto& t : tasks) {
        // The values in this order, up to the first one missing.
        QVariantMap entry;
        // The tasks are used without a null check, so a group must not hold an empty pointer.
        entry[QString::fromLatin1(VLContentAttributedStringValueKey)] = QVariant::fromValue(
            VLStatusTitles::disabledStatusTitleWithString(QString::fromStdString(t->intentDescription())));
        entry[QString::fromLatin1(VLContentStatusKey)] = static_cast<unsigned>(VLStatusItemStatusInfo);
        const std::string iconName = t->iconName();
        if (!iconName.empty()) {
            entry[QString::fromLatin1(VLContentIconNameKey)] = QString::fromStdString(iconName);
            entry[QString::fromLatin1(VLContentDisabledKey)] = true;
            if (!t->toolID().empty()) {
                // The media is that of the task passed in, not of the member being listed. It
                // can't be null here, as a null task gives no entries to loop over. The handler
                // prefers this icon to the name set above, which serves when the tool has no icon.
                const QImage icon = VLToolIcons::disabledIconForTool(t->toolID(), task->media());
                if (!icon.isNull()) entry[QString::fromLatin1(VLContentIconKey)] = icon;
            }
        }
        out.push_back(entry);
    }
    return out;
}

QVariantList VLStatusItemContent::placeholderContentWithDescriptions(const QStringList& descriptions)
{
    QVariantList out;
    out.push_back(disabledLine(headingFor(static_cast<std::size_t>(descriptions.size()))));
    for (const QString& d : descriptions) out.push_back(disabledLine(d));
    return out;
}

// A null media takes the milder text, the same as a media that is not APFS.
QVariantMap VLStatusItemContent::unresponsiveSystemWarningForMedia(const std::shared_ptr<KTMedia>& media)
{
    // Linux never relaunches a file manager for a check, so the first of
    // the three texts does not arise.
    const QString text =
        media && media->APFS()
            ? VLLocalizedQString("Your computer will be completely unresponsive while the startup drive is being checked. Do "
                        "not force restart your computer.")
            : VLLocalizedQString("Your computer may be slow or unresponsive while the startup drive is being checked.");
    QVariantMap entry;
    entry[QString::fromLatin1(VLContentAttributedStringValueKey)] =
        QVariant::fromValue(VLStatusTitles::statusTitleWithString(text));
    // Unlike the placeholder lines this entry is not disabled, and the warning status also gives
    // its view a coloured outline.
    entry[QString::fromLatin1(VLContentStatusKey)] = static_cast<unsigned>(VLStatusItemStatusWarning);
    return entry;
}
