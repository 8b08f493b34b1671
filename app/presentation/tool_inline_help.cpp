/*
 * Builds a scrolling list of help sections and shows it in a page or a popover. The factories turn
 * titles and texts into items_, a list of variant maps; loadView makes the surrounding widgets,
 * rebuildRows makes or refills one view per shown row, and layoutRows measures and stacks them.
 * items_ stays as the factory left it, and expanded_, rowViews_ and childViews_ are indexed in
 * step with it. Palette changes and toggled groups go through rebuildRows, size changes through
 * layoutRows alone. The link and the dark look have to be chosen before the view is made.
 */
#include "app/presentation/tool_inline_help.h"

#include <QEvent>
#include <QResizeEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>

#include <algorithm>
#include <cmath>

#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_page_support.h"
#include "platform/qt/popover.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "uikit/extensions.h"
#include "uikit/hyperlink_button.h"
#include "uikit/outline_group_row_view.h"

namespace {

// Keys of the item maps. rebuildRows also uses the first one as a widget property name on the text
// views.
constexpr char kItemIdentifier[] = "iid";
constexpr char kItemIsGroup[] = "ig";
constexpr char kItemData[] = "id";
constexpr char kItemChildren[] = "ic";
constexpr char kItemSectionTitle[] = "ist";
constexpr char kTextIdentifier[] = "vlhelptext";
constexpr char kGroupIdentifier[] = "vlhelpgroup";

QString key(const char* k) { return QString::fromLatin1(k); }

// The attributed string of a value that holds one, else the plain text in
// the description font.
ns::AttributedString attributedOf(const QVariant& value, const KTUIThemeProtocol* theme)
{
    // The type is compared exactly, so a plain string takes the path below. An invalid variant
    // ends there as an empty string.
    if (value.metaType() == QMetaType::fromType<ns::AttributedString>()) return value.value<ns::AttributedString>();
    ns::TextAttributes a;
    a.font = VLToolInlineHelpViewController::descriptionFontForTheme(theme);
    return ns::AttributedString(value.toString(), a);
}

// colour for every run that has none of its own.
ns::AttributedString coloured(ns::AttributedString text, const QColor& colour)
{
    // Starts from the bare characters and copies each run back, so the fonts and other attributes
    // of the runs survive the recolouring.
    ns::AttributedString out(text.string());
    for (const auto& run : text.runs()) {
        ns::TextAttributes a = run.attributes;
        if (!a.foregroundColor) a.foregroundColor = colour;
        out.addAttributes(a, run.start, run.length);
    }
    // Text without runs never enters the loop above, so the colour is laid over the whole string
    // here.
    if (text.runs().empty()) {
        ns::TextAttributes a;
        a.foregroundColor = colour;
        out.addAttributes(a);
    }
    return out;
}

double fittingHeight(const ns::AttributedLabel* label, double width)
{
    // A missing or empty label counts as no height, so callers can add up fields without testing
    // for them first.
    if (!label || label->stringValue().isEmpty()) return 0;
    // Rounded up because widget geometry is in whole pixels; rounding down could cut off the last
    // line.
    return std::ceil(label->textSizeForWidth(width).height());
}

} // namespace

// --- one section ---------------------------------------------------------------------

VLInlineHelpTextView::VLInlineHelpTextView(const QRect& frame, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("helpText"));
    setGeometry(frame);
}

void VLInlineHelpTextView::setTitle(const std::optional<ns::AttributedString>& title)
{
    // The field is tested too: while there is no field, a title equal to title_ still goes on.
    // With no title and no field the branch below deletes null pointers, which does nothing.
    if (title == title_ && titleField_) return;
    title_ = title;
    if (!title) {
        // Both are QPointers, so they turn null by themselves after the delete and layoutFields
        // then skips them.
        delete titleField_.data();
        delete separator_.data();
        setAccessibleName(QString());
        layoutFields();
        return;
    }
    // The title field and its rule are made and removed together, which is why layoutFields may
    // use separator_ after testing titleField_ alone.
    if (!titleField_) {
        titleField_ = new ns::AttributedLabel(this);
        titleField_->setObjectName(QStringLiteral("helpTitle"));
        titleField_->setWordWrap(true);
        titleField_->show();
        separator_ = new VLToolSeparatorView(this);
        // The rule under a section title is drawn in the label colour.
        auto theme = KTUITheme::create();
        theme->setIdentifier("vl.helpSeparator");
        theme->setThemeValue(QVariant::fromValue(KTColor::systemColor(QPalette::WindowText)), VL4UIContentAccentColor);
        // The separator gets a theme made just for it, so setValuesUsingItem can change the accent
        // colour there without touching the current theme.
        separator_->setTheme(theme);
        separator_->show();
    }
    titleField_->setAttributedStringValue(*title);
    setAccessibleName(title->string());
    layoutFields();
}

void VLInlineHelpTextView::setBody(const ns::AttributedString& body)
{
    body_ = body;
    if (!bodyField_) {
        bodyField_ = new ns::AttributedLabel(this);
        bodyField_->setObjectName(QStringLiteral("helpBody"));
        bodyField_->setWordWrap(true);
        bodyField_->show();
    }
    bodyField_->setAttributedStringValue(body);
    // The title names the view for accessibility when there is one; the body steps in only without
    // it.
    if (!title_) setAccessibleName(body.string());
    layoutFields();
}

// Fills the title before the body. Removing the title clears the accessible name, and setBody then
// puts the body's text in its place; the other way round, an untitled section would end up without
// a name.
void VLInlineHelpTextView::setValuesUsingItem(const QVariantMap& item, const KTUIThemeProtocol* theme,
                                              const QColor& labelColour)
{
    const auto ist = item.find(key(kItemSectionTitle));
    if (ist != item.end()) setTitle(coloured(attributedOf(*ist, theme), labelColour));
    else setTitle(std::nullopt);
    // Runs on each fill, after setTitle has made the separator, so the rule follows a label colour
    // that has changed since.
    if (separator_ && separator_->theme() && labelColour.isValid()) {
        separator_->theme()->setObjectForKeyedSubscript(labelColour, VL4UIContentAccentColor);
        separator_->update();
    }
    // An item without a body entry yields an invalid variant and so an empty body.
    setBody(coloured(attributedOf(item.value(key(kItemData)), theme), labelColour));
}

double VLInlineHelpTextView::viewHeightForWidth(double width, const QVariantMap& item, const KTUIThemeProtocol* theme,
                                                const QColor& labelColour)
{
    setValuesUsingItem(item, theme, labelColour);
    // The height of 500 is arbitrary: intrinsicContentSize reads just the width, so that has to be
    // in place before it is asked.
    setGeometry(0, 0, static_cast<int>(width), 500);
    return intrinsicContentSize().height();
}

QSize VLInlineHelpTextView::intrinsicContentSize() const
{
    const double inner = std::max(0, width() - 2 * kSideMargin);
    double height = 0;
    // Must agree with the steps in layoutFields. A title 24 high adds 24 + 8 + 2 + 4 = 38, and a
    // body 48 high brings the view to 86. Without a title the same body needs 8 + 48 = 56.
    if (titleField_ && !titleField_->stringValue().isEmpty())
        height += fittingHeight(titleField_, inner) + 2 * kVerticalMargin + kSeparatorHeight + kVerticalMargin;
    else if (bodyField_)
        height += 2 * kVerticalMargin;
    height += fittingHeight(bodyField_, inner);
    if (!titleField_ && !bodyField_) height = 0;
    return QSize(width(), static_cast<int>(std::ceil(height)));
}

// Stacks title, rule and body from the top margin down. At height 86 with a title of 24 and a body
// of 48, the title starts at 4, the rule at 32 and the body at 34; the body ends at 82, which
// leaves the bottom margin of 4.
void VLInlineHelpTextView::layoutFields()
{
    const int inner = std::max(0, width() - 2 * kSideMargin);
    int y = kVerticalMargin;
    // An empty title is treated like none: the field and the rule are hidden and the body moves up
    // to the top margin.
    const bool titled = titleField_ && !titleField_->stringValue().isEmpty();
    if (titleField_) titleField_->setVisible(titled);
    if (separator_) separator_->setVisible(titled);
    if (titled) {
        const int h = static_cast<int>(fittingHeight(titleField_, inner));
        titleField_->setGeometry(kSideMargin, y, inner, h);
        y += h + kVerticalMargin;
        separator_->setGeometry(kSideMargin, y, inner, kSeparatorHeight);
        y += kSeparatorHeight;
    }
    if (bodyField_) {
        const int h = static_cast<int>(fittingHeight(bodyField_, inner));
        // The body takes the rest of a row that is taller than its text, such as one with a
        // section gap, but is never made lower than the text needs.
        bodyField_->setGeometry(kSideMargin, y, inner, std::max(h, height() - y - kVerticalMargin));
    }
}

void VLInlineHelpTextView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutFields();
}

// --- the list's views ------------------------------------------------------------------

// The controller's view: the scroll view, and the link band under it.
class VLInlineHelpListView : public QWidget {
public:
    explicit VLInlineHelpListView(VLToolInlineHelpViewController* controller) : controller_(controller) {}
    void place()
    {
        if (!controller_->scroll_) return;
        // The 12 points are 8 above the link and 4 below. A link 16 high makes a band of 28, and
        // its top sits 20 above the bottom edge.
        const int band = controller_->link_ ? controller_->link_->height() + 12 : 0;
        // Clamped at 0 for a view that is lower than the band.
        controller_->scroll_->setGeometry(0, 0, width(), std::max(0, height() - band));
        if (controller_->link_) {
            auto* link = controller_->link_.data();
            link->move((width() - link->width()) / 2, height() - 4 - link->height());
        }
        controller_->layoutRows();
    }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QWidget::resizeEvent(event);
        place();
    }
    // The list's width changed (the scroll view lays its viewport out when
    // it is shown, or a scroll bar came or went): the rows are measured
    // again.
    void changeEvent(QEvent* event) override
    {
        // Colours are read when the rows are filled: a new palette fills
        // them again.
        if (event->type() == QEvent::PaletteChange) controller_->rebuildRows();
        QWidget::changeEvent(event);
    }
    // Installed on the scroll view's viewport by loadView. It only watches: the base class's
    // answer is returned, so the viewport still handles the event itself.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize && controller_->scroll_ && watched == controller_->scroll_->viewport()) {
            const auto* resize = static_cast<QResizeEvent*>(event);
            // Height counts as well as width, because layoutRowsOnce compares the rows' total with
            // the visible height to decide on the scroll bar.
            if (resize->size().width() != resize->oldSize().width() ||
                resize->size().height() != resize->oldSize().height())
                controller_->layoutRows();
        }
        return QWidget::eventFilter(watched, event);
    }

private:
    VLToolInlineHelpViewController* controller_;
};

// Passes link clicks on to the controller. The controller holds this object in linkDelegate_, so
// the pointer back is a plain one and makes no ownership cycle.
class VLToolInlineHelpViewController::LinkDelegate : public KTHyperlinkButtonDelegate {
public:
    explicit LinkDelegate(VLToolInlineHelpViewController* controller) : controller_(controller) {}
    void hyperlinkButtonClickedLink(KTHyperlinkButton*, const QString& link) override { controller_->linkClicked(link); }

private:
    VLToolInlineHelpViewController* controller_;
};

// --- controller ------------------------------------------------------------------------

QFont VLToolInlineHelpViewController::descriptionFontForTheme(const KTUIThemeProtocol* theme)
{
    // Without a theme the system font of regular control size stands in.
    return theme ? theme->textFont() : KTSystemFontOfControlSize(KTControlSize::regular);
}

QFont VLToolInlineHelpViewController::descriptionHeaderFontForTheme(const KTUIThemeProtocol* theme)
{
    QFont font = descriptionFontForTheme(theme);
    // The header keeps the theme's font family but is set at 20 points whatever size the theme
    // uses.
    font.setPointSizeF(20);
    return font;
}

ns::AttributedString VLToolInlineHelpViewController::descriptionWithHeader(const QString& header, const QString& text,
                                                                           const KTUIThemeProtocol* theme, long style,
                                                                           QVariantMap* properties,
                                                                           const QColor& labelColour)
{
    ns::TextAttributes headerAttributes;
    headerAttributes.font = descriptionHeaderFontForTheme(theme);
    ns::TextAttributes textAttributes;
    textAttributes.font = descriptionFontForTheme(theme);
    // An invalid colour leaves the runs uncoloured. The sections of a tool are built that way, so
    // that coloured() can fill in the label colour current when the rows are filled.
    if (labelColour.isValid()) {
        headerAttributes.foregroundColor = labelColour;
        textAttributes.foregroundColor = labelColour;
    }
    // For style 0 the header travels through properties and is shown as the section title; with
    // null properties it is dropped and only the text is returned.
    if (style == 0) {
        if (properties) {
            (*properties)[key(kItemSectionTitle)] = QVariant::fromValue(ns::AttributedString(header, headerAttributes));
        }
        return ns::AttributedString(text, textAttributes);
    }
    // The header on a line of its own, the text below it.
    ns::AttributedString joined(header + QLatin1Char('\n') + text, textAttributes);
    // Covers the header's characters alone. For "Why use Crop?" that is 0 to 12, and the line
    // break at 13 keeps the text's attributes.
    joined.addAttributes(headerAttributes, 0, static_cast<int>(header.size()));
    return joined;
}

std::shared_ptr<VLToolInlineHelpViewController> VLToolInlineHelpViewController::initWithToolID(
    const std::string& toolID, long style)
{
    return initWithHelpDescriptions(toolID, VLToolRegistry::nameOfTool(toolID),
                                    VLToolRegistry::helpDescriptionsForTool(toolID), style);
}

std::shared_ptr<VLToolInlineHelpViewController> VLToolInlineHelpViewController::initWithHelpDescriptions(
    const std::string& toolID, const std::string& toolName, const ns::Dict& descriptions, long style)
{
    struct Section {
        const char* key;
        const char* title;
        const char* header;
    } sections[] = {
        {VLToolHelpWhatKey, "WHAT?", "What is %@?"},
        {VLToolHelpWhyKey, "WHY?", "Why use %@?"},
        {VLToolHelpHowKey, "HOW?", "How does %@ work?"},
    };
    QStringList titles;
    QVariantList texts;
    QVariantList properties;
    const auto theme = KTUITheme::currentTheme();
    for (const auto& s : sections) {
        const auto text = descriptions.string(s.key);
        // A section without text is skipped in all three lists at once, so their indexes keep
        // matching.
        if (!text) continue;
        titles << QString::fromStdString(VLLocalized(s.title));
        const QString header = QString::fromStdString(VLFormat(VLLocalized(s.header), {toolName}));
        QVariantMap p;
        texts << QVariant::fromValue(
            descriptionWithHeader(header, QString::fromStdString(*text), theme.get(), style, &p, QColor()));
        // An empty map goes in as an invalid variant rather than being left out, which keeps the
        // list aligned with titles. initWithTitles reads it back as an empty map.
        properties << (p.isEmpty() ? QVariant() : QVariant(p));
    }
    if (titles.isEmpty()) return nullptr;
    auto controller = initWithTitles(titles, texts, properties, style);
    // helpAnchor needs the tool's ID when loadView builds the link, so it is stored before the
    // controller is handed out.
    controller->toolID_ = toolID;
    return controller;
}

std::shared_ptr<VLToolInlineHelpViewController> VLToolInlineHelpViewController::initWithTitles(
    const QStringList& titles, const QVariantList& descriptions, const QVariantList& properties, long style)
{
    auto controller = std::make_shared<VLToolInlineHelpViewController>();
    controller->style_ = style;
    // titles sets the number of sections. A missing description becomes an empty string and
    // missing properties add nothing.
    for (qsizetype i = 0; i < titles.size(); ++i) {
        QVariantMap text{{key(kItemIdentifier), key(kTextIdentifier)},
                         {key(kItemIsGroup), false},
                         {key(kItemData), i < descriptions.size() ? descriptions.at(i) : QVariant(QString())}};
        const QVariantMap extra = i < properties.size() ? properties.at(i).toMap() : QVariantMap();
        if (style == 0) {
            // insert replaces existing entries, so a property with the same key wins over the
            // value built above.
            for (auto it = extra.begin(); it != extra.end(); ++it) text.insert(it.key(), it.value());
            controller->items_ << text;
        } else if (style == 1) {
            QVariantMap group{{key(kItemIdentifier), key(kGroupIdentifier)},
                              {key(kItemIsGroup), true},
                              {key(kItemData), titles.at(i)},
                              {key(kItemChildren), QVariantList{text}}};
            // For groups the properties go into the group's own map, not into the text item below
            // it.
            for (auto it = extra.begin(); it != extra.end(); ++it) group.insert(it.key(), it.value());
            controller->items_ << group;
        }
    }
    // One flag per item, all closed at first. It must stay as long as items_, since rebuildRows
    // indexes it by item.
    controller->expanded_.assign(static_cast<std::size_t>(controller->items_.size()), false);
    controller->linkDelegate_ = std::make_shared<LinkDelegate>(controller.get());
    return controller;
}

VLToolInlineHelpViewController::~VLToolInlineHelpViewController()
{
    // Setting an invalid variant removes the dynamic property, so the anchor can open a popover
    // again even if popoverWillClose was not run. The QPointer is null when the anchor has gone
    // first.
    if (anchor_) anchor_->setProperty(kInlineHelpPopoverKey, QVariant());
}

std::string VLToolInlineHelpViewController::helpAnchor() const
{
    // Empty for a controller made from plain titles, which carries no tool ID.
    return toolID_.empty() ? std::string() : VLToolRegistry::helpIdentifierForTool(toolID_);
}

// The dark look wins over everything with a fixed light grey; next comes the theme's label colour
// if valid, then the application palette.
QColor VLToolInlineHelpViewController::labelColour() const
{
    if (dark_) return QColor(236, 236, 238);
    if (const auto theme = KTUITheme::currentTheme()) {
        const QColor c = theme->labelColor();
        if (c.isValid()) return c;
    }
    return QPalette().color(QPalette::WindowText);
}

void VLToolInlineHelpViewController::loadView()
{
    const auto theme = KTUITheme::currentTheme();
    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("helpScrollView"));
    scroll->setAccessibleName(QStringLiteral("Help"));
    scroll->setFrameShape(QFrame::NoFrame);
    // Rows are laid out at the viewport's width, so sideways scrolling is not needed.
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // layoutRowsOnce sizes the list itself, so the scroll view must not stretch it.
    scroll->setWidgetResizable(false);
    auto* list = new QWidget;
    list->setObjectName(QStringLiteral("helpList"));
    // QScrollArea::setWidget switches on the widget's background filling, so it can only be turned
    // off after this call.
    scroll->setWidget(list);
    // No background of its own: the page's shows through.
    list->setAutoFillBackground(false);
    scroll->viewport()->setAutoFillBackground(false);
    scroll->setAutoFillBackground(false);
    scroll_ = scroll;
    list_ = list;

    // Group rows: a blue bar whose disclosure button is dark blue.
    auto groupTheme = theme ? theme->copy() : KTUITheme::create();
    // This is a copy, or a new theme when there is no current one, so the changes below do not
    // reach the theme in use elsewhere.
    groupTheme->setIdentifier("vl.helpgroup");
    groupTheme->setDrawsBackground(true);
    const QColor blue = NSColor::copyCGColorWithCalibratedRed(40 / 255.0, 125 / 255.0, 1, 1);
    groupTheme->setObjectForKeyedSubscript(
        QVariant::fromValue(KTGradient::gradientWithStartingColor(blue, NSColor::darkerBy(blue, 0.35))),
        KTUIThemeBackgroundFillGradientKey);
    groupTheme->setScrollerKnobStyle(2);
    groupTheme->setBackgroundColor(KTColor::systemColor(QPalette::Button));
    auto buttonTheme = groupTheme->copy();
    buttonTheme->setIdentifier("vl.helpbutton");
    // The copy carries the group's gradient, which is cleared here in favour of the plain
    // background colour set next.
    buttonTheme->setObjectForKeyedSubscript(QVariant(), KTUIThemeBackgroundFillGradientKey);
    buttonTheme->setBackgroundColor(QColor(10, 41, 88));
    buttonTheme->setForegroundColor(QColor(44, 253, 254));
    buttonTheme->setAlternateForegroundColor(QColor(194, 202, 214));
    groupTheme->setObjectForKeyedSubscript(QVariant::fromValue(std::static_pointer_cast<KTUIThemeProtocol>(buttonTheme)),
                                           KTOutlineGroupRowButtonThemeKey);
    groupRowTheme_ = groupTheme;

    auto* top = new VLInlineHelpListView(this);
    top->setObjectName(QStringLiteral("inlineHelp"));
    top->setAccessibleName(QStringLiteral("Inline help"));
    scroll->setParent(top);
    scroll->viewport()->installEventFilter(top);
    if (showFullHelpLink_) {
        auto* link = new KTHyperlinkButton(QRect(), top);
        link->setObjectName(QStringLiteral("moreInfoLink"));
        const QString text = QString::fromStdString(VLLocalized("More Info\u2026"));
        link->setAccessibleName(text);
        const QColor colour = NSColor::darkerBy(labelColour(), 0.25);
        const QFont font = descriptionFontForTheme(theme.get());
        // The help anchor is the link's target and comes back through the delegate to linkClicked.
        // The inserted texts are escaped for HTML, and all five go into one arg call, so a percent
        // sign in one of them is not taken for a placeholder.
        link->setAttributedTitle(QStringLiteral("<a href=\"%1\" style=\"color:%2; text-decoration:underline; "
                                                "font-family:'%3'; font-size:%4pt\">%5</a>")
                                     .arg(QString::fromStdString(helpAnchor()).toHtmlEscaped(), colour.name(),
                                          font.family().toHtmlEscaped(), QString::number(font.pointSizeF()),
                                          text.toHtmlEscaped()));
        link->setDelegate(linkDelegate_);
        // Sized before place() runs, since the band under the list is worked out from the link's
        // height.
        link->sizeToFit();
        link_ = link;
    }
    top->resize(kPopoverWidth, 300);
    setView(top);
    // Needs list_ and groupRowTheme_, both set above.
    rebuildRows();
    // Called directly because Qt holds back the resize event of a hidden widget until it is shown.
    top->place();
}

double VLToolInlineHelpViewController::heightOfItem(const QVariantMap& item, bool lastRow) const
{
    if (item.value(key(kItemIsGroup)).toBool()) return kGroupRowHeight;
    const QVariant data = item.value(key(kItemData));
    // layoutRowsOnce stores the width under trial in measureWidth_; until then the popover's width
    // is assumed.
    const double viewportWidth = measureWidth_ > 0 ? measureWidth_ : kPopoverWidth;
    if (data.metaType() == QMetaType::fromType<ns::AttributedString>()) {
        // A separate view that is never shown does the measuring, so the visible rows are left
        // alone. It is made once and refilled for each item.
        if (!measuring_) measuring_ = std::make_unique<VLInlineHelpTextView>();
        const auto theme = KTUITheme::currentTheme();
        double h = measuring_->viewHeightForWidth(viewportWidth, item, theme.get(), labelColour());
        // Space between sections belongs to the row above it, and the last row gets none. A text
        // 86 high takes 116 in style 0 and 172 in style 1.
        if (!lastRow) h = style_ == 1 ? h * 2 : h + kSectionGap;
        return h;
    }
    // A plain text fills what the group rows leave of the visible height.
    const qsizetype k = items_.size() + (items_.size() > 1 ? 1 : 0);
    const double visible = scroll_ ? scroll_->maximumViewportSize().height() : 0;
    // With three groups, four group row heights are held back: of 300 visible, 300 - 104 = 196
    // remain. A single item holds back one, leaving 274. The result is never negative.
    return std::max(0.0, visible - kGroupRowHeight * static_cast<double>(k));
}

// Recreates rows_ in display order but keeps the widgets, which rowViews_ and childViews_ remember
// by item index. Does nothing before loadView has made the list.
void VLToolInlineHelpViewController::rebuildRows()
{
    if (!list_) return;
    const auto theme = KTUITheme::currentTheme();
    rowViews_.resize(static_cast<std::size_t>(items_.size()));
    childViews_.resize(static_cast<std::size_t>(items_.size()));
    rows_.clear();
    auto textView = [&](QPointer<QWidget>& slot, const QVariantMap& item) {
        auto* view = static_cast<VLInlineHelpTextView*>(slot.data());
        if (!view) {
            view = new VLInlineHelpTextView(QRect(0, 0, list_->width(), 100), list_);
            view->setProperty(kItemIdentifier, key(kTextIdentifier));
            slot = view;
        }
        // Reused views are refilled too, which is how a new label colour reaches them.
        view->setValuesUsingItem(item, theme.get(), labelColour());
        view->show();
        return view;
    };
    for (std::size_t i = 0; i < static_cast<std::size_t>(items_.size()); ++i) {
        const QVariantMap item = items_.at(static_cast<qsizetype>(i)).toMap();
        if (!item.value(key(kItemIsGroup)).toBool()) {
            rows_.push_back({textView(rowViews_[i], item), i, false, 0});
            continue;
        }
        // The cast holds because an item never changes between text and group, so slot i keeps one
        // kind of widget.
        auto* group = static_cast<KTOutlineGroupRowView*>(rowViews_[i].data());
        if (!group) {
            group = new KTOutlineGroupRowView(QRect(0, 0, list_->width(), kGroupRowHeight), list_);
            group->setObjectName(QStringLiteral("helpGroup"));
            group->setTheme(groupRowTheme_);
            group->setTitle(item.value(key(kItemData)).toString());
            group->setAccessibleName(item.value(key(kItemData)).toString());
            if (items_.size() < 2) {
                // One group opens by itself and does not react to clicks.
                std::weak_ptr<VLToolInlineHelpViewController> weak = weak_from_this();
                // Deferred to the event loop because toggling calls rebuildRows, which is still
                // running here. The timer is dropped if the group view is deleted, the weak
                // pointer covers a controller that is gone, and the test keeps an already open
                // group from closing.
                QTimer::singleShot(0, group, [weak, i] {
                    if (auto self = weak.lock(); self && !self->isGroupExpanded(i)) self->toggleExpansion(i);
                });
            } else {
                group->setTarget(list_);
                group->setAction([this, i](QObject*, KTOutlineGroupRowView*) { toggleExpansion(i); });
            }
            rowViews_[i] = group;
        }
        group->setExpanded(expanded_[i]);
        group->show();
        rows_.push_back({group, i, true, kGroupRowHeight});
        // The text row comes straight after its group and carries the same item index.
        if (expanded_[i]) {
            const QVariantList children = item.value(key(kItemChildren)).toList();
            if (!children.isEmpty()) rows_.push_back({textView(childViews_[i], children.front().toMap()), i, false, 0});
        } else if (childViews_[i]) {
            // A closed group's text has no entry in rows_ and would stay at its old place, so it
            // is hidden, and kept for the next opening.
            childViews_[i]->hide();
        }
    }
    layoutRows();
}

void VLToolInlineHelpViewController::layoutRows()
{
    if (!list_ || !scroll_) return;
    // Resizing the list can bring or take the scroll bar, which changes the
    // width the rows are measured at: one more pass then.
    if (layingOut_) {
        // Reached when a resize inside layoutRowsOnce leads back here; the running loop picks the
        // request up.
        layoutAgain_ = true;
        return;
    }
    layingOut_ = true;
    // Limited to three passes, so a scroll bar that comes and goes in turn cannot keep the loop
    // running.
    for (int pass = 0; pass < 3; ++pass) {
        layoutAgain_ = false;
        layoutRowsOnce();
        if (!layoutAgain_) break;
    }
    layingOut_ = false;
}

void VLToolInlineHelpViewController::layoutRowsOnce()
{
    // Measured at the width the viewport gets: the whole width, less the
    // scroll bar when the rows need more than the visible height (the
    // viewport's own size lags while the list is hidden).
    const QSize room = scroll_->maximumViewportSize();
    const int bar = scroll_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, scroll_);
    // Writes each row's height and returns their sum. The width goes into measureWidth_ first
    // because heightOfItem reads it there.
    auto measure = [&](int width) {
        measureWidth_ = width;
        double total = 0;
        for (std::size_t r = 0; r < rows_.size(); ++r) {
            Row& row = rows_[r];
            if (row.group) {
                row.height = kGroupRowHeight;
            } else {
                // A text row under a group holds the group's index, so its own item is taken from
                // the group's children.
                QVariantMap item = items_.at(static_cast<qsizetype>(row.item)).toMap();
                if (item.value(key(kItemIsGroup)).toBool())
                    item = item.value(key(kItemChildren)).toList().value(0).toMap();
                row.height = heightOfItem(item, r + 1 == rows_.size());
            }
            total += row.height;
        }
        return total;
    };
    int width = room.width();
    double total = measure(width);
    // Text wraps differently beside a scroll bar, so everything is measured again. With 448 by 300
    // visible, rows of 420 in total and a bar of 16, the rows are laid out at 432. A height of 0
    // is not taken as too small.
    if (total > room.height() && room.height() > 0) total = measure(width = std::max(0, room.width() - bar));
    double y = 0;
    for (auto& row : rows_) {
        row.view->setGeometry(0, static_cast<int>(std::round(y)), width, static_cast<int>(std::ceil(row.height)));
        y += row.height;
    }
    list_->resize(width, static_cast<int>(std::ceil(total)));
}

void VLToolInlineHelpViewController::noteHeightsChanged() { layoutRows(); }

bool VLToolInlineHelpViewController::isGroupExpanded(std::size_t group) const
{
    return group < expanded_.size() && expanded_[group];
}

void VLToolInlineHelpViewController::toggleExpansion(std::size_t group)
{
    if (group >= expanded_.size()) return;
    // Read before the flags are cleared, so that toggling the open group closes it. With group 1
    // open, toggling 2 leaves just 2 open, and toggling 1 leaves none.
    const bool open = !expanded_[group];
    for (std::size_t i = 0; i < expanded_.size(); ++i) expanded_[i] = false;
    expanded_[group] = open;
    rebuildRows();
}

void VLToolInlineHelpViewController::popoverSizeToFit()
{
    // Fetched first, because link_, scroll_ and rows_ are filled when the view is made.
    QWidget* top = view();
    const int band = link_ ? link_->height() + 12 : 0;
    // Measured at the popover's width, the rows as they are then.
    top->resize(kPopoverWidth, std::max(top->height(), band + 1));
    // Measured with room for every row: no scroll bar.
    if (scroll_) scroll_->setGeometry(0, 0, kPopoverWidth, 1 << 20);
    // Called by hand, since a hidden viewport gets no resize event to set it off.
    layoutRows();
    double total = 0;
    for (const auto& row : rows_) total += row.height;
    // Three style 0 sections of 86 each take 116 + 116 + 86 = 318; with a link 16 high the band
    // adds 28, which makes 346.
    top->resize(kPopoverWidth, static_cast<int>(std::ceil(total)) + band);
}

void VLToolInlineHelpViewController::linkClicked(const QString& link)
{
    if (link.isEmpty()) return;
    VLOpenHelpAnchor(link.toStdString());
}

void VLToolInlineHelpViewController::popoverWillClose()
{
    if (anchor_) anchor_->setProperty(kInlineHelpPopoverKey, QVariant());
    // Forgotten at once, so that the destructor, which may run later, does not clear the property
    // of a newer popover on the same anchor.
    anchor_ = nullptr;
}

void VLToolInlineHelpViewController::displayPopupForTool(const std::string& toolID, QWidget* view)
{
    // Tested before anything is built; displayPopup tests again because it can be called on its
    // own.
    if (!view || view->property(kInlineHelpPopoverKey).isValid()) return;
    auto controller = initWithToolID(toolID, 0);
    if (!controller) return;
    // Both settings come before popoverSizeToFit, which makes the view that reads them.
    controller->setShowFullHelpLink(true);
    controller->setUsesDarkAppearance(true);
    controller->popoverSizeToFit();
    displayPopup(controller, view);
}

namespace {

// Keeps the popover's controller for as long as the popover lives.
class ControllerHolder : public QObject {
public:
    ControllerHolder(std::shared_ptr<VLToolInlineHelpViewController> controller, QObject* parent)
        : QObject(parent), controller_(std::move(controller))
    {
    }

private:
    std::shared_ptr<VLToolInlineHelpViewController> controller_;
};

} // namespace

void VLToolInlineHelpViewController::displayPopup(const std::shared_ptr<VLToolInlineHelpViewController>& controller,
                                                  QWidget* view)
{
    if (!controller || !view || view->property(kInlineHelpPopoverKey).isValid()) return;
    auto* popover = new ns::Popover(controller->view());
    popover->setAccessibleName(QStringLiteral("Help"));
    // The popover is the parent and deletes the holder with itself. The holder's reference keeps
    // the controller alive after displayPopupForTool has dropped its own.
    new ControllerHolder(controller, popover);
    controller->anchor_ = view;
    // Marks the anchor as taken until popoverWillClose or the destructor clears it.
    view->setProperty(kInlineHelpPopoverKey, QVariant::fromValue(static_cast<QObject*>(popover)));
    std::weak_ptr<VLToolInlineHelpViewController> weak = controller;
    // Set before the popover is shown, so it is in place for any close. The weak pointer lets the
    // handler do nothing once the controller is gone.
    popover->setWillCloseHandler([weak] {
        if (auto c = weak.lock()) c->popoverWillClose();
    });
    popover->showRelativeToRect(view->rect(), view);
}
