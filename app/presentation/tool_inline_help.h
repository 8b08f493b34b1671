// A tool's inline help: what the tool is, why to use it and how it works,
// from the tool registry, as a scrolling list of sections.
//
//   VLToolInlineHelpViewController  the list: sections with a title, a rule
//                                   and a body (style 0), or collapsible
//                                   groups with one text each (style 1);
//                                   with showFullHelpLink a "More Info…"
//                                   link into the help book under it
//   VLInlineHelpTextView            one section
//
//   auto help = VLToolInlineHelpViewController::initWithToolID(toolID, 0);   // null: the tool has no help
//   container->setToolView(help->view());
//   VLToolInlineHelpViewController::displayPopupForTool(toolID, helpButton);  // the help popover
//
// The help popover is an ns::Popover (448 points wide) hanging from the
// tool page's help button; a second request on the same button while one
// is open opens nothing. "More Info…" opens the tool's anchor of the help
// book (VLOpenHelpAnchor). Main thread only.
#pragma once

#include <QPointer>
#include <QScrollArea>
#include <QStringList>
#include <QVariant>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"
#include "platform/qt/attributed_string.h"
#include "platform/qt/view_controller.h"
#include "uikit/hyperlink_button.h"
#include "uikit/theme.h"

class KTHyperlinkButton;
class KTOutlineGroupRowView;
class VLToolSeparatorView;

// The anchor view's property that names the help popover hanging from it.
inline constexpr char kInlineHelpPopoverKey[] = "kInlineHelpPopoverKey";

class VLInlineHelpTextView : public QWidget {
public:
    static constexpr int kSideMargin = 2;
    static constexpr int kVerticalMargin = 4;
    static constexpr int kSeparatorHeight = 2;

    explicit VLInlineHelpTextView(const QRect& frame = QRect(), QWidget* parent = nullptr);

    const std::optional<ns::AttributedString>& title() const { return title_; }
    // The same object again changes nothing; none removes the title and its
    // rule.
    void setTitle(const std::optional<ns::AttributedString>& title);
    const ns::AttributedString& body() const { return body_; }
    void setBody(const ns::AttributedString& body);
    // Fills the view from a text item: "ist" (the section title) and "id"
    // (its body; a plain string is set in the description font and the
    // theme's label colour).
    void setValuesUsingItem(const QVariantMap& item, const KTUIThemeProtocol* theme, const QColor& labelColour);
    // The height the view needs for item at width.
    double viewHeightForWidth(double width, const QVariantMap& item, const KTUIThemeProtocol* theme,
                              const QColor& labelColour);
    // Width: the view's; height: the title's height plus 14, plus the
    // body's, each wrapped at the view's width less the margins.
    QSize intrinsicContentSize() const;

    ns::AttributedLabel* titleField() const { return titleField_; }
    ns::AttributedLabel* bodyField() const { return bodyField_; }
    VLToolSeparatorView* separatorView() const { return separator_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void layoutFields();

    std::optional<ns::AttributedString> title_;
    ns::AttributedString body_;
    QPointer<ns::AttributedLabel> titleField_;
    QPointer<ns::AttributedLabel> bodyField_;
    QPointer<VLToolSeparatorView> separator_;
};

class VLToolInlineHelpViewController : public ns::ViewController,
                                       public std::enable_shared_from_this<VLToolInlineHelpViewController> {
public:
    static constexpr int kPopoverWidth = 448;
    static constexpr int kGroupRowHeight = 26;
    static constexpr int kSectionGap = 30;

    // The tool's help from the registry; null when it has none.
    static std::shared_ptr<VLToolInlineHelpViewController> initWithToolID(const std::string& toolID, long style);
    // The same from help paragraphs given (the registry's keys
    // VLToolHelpWhatKey, VLToolHelpWhyKey, VLToolHelpHowKey) and the tool's
    // name; null when there are none.
    static std::shared_ptr<VLToolInlineHelpViewController> initWithHelpDescriptions(const std::string& toolID,
                                                                                   const std::string& toolName,
                                                                                   const ns::Dict& descriptions,
                                                                                   long style);
    // From titles and descriptions (plain strings or attributed ones), with
    // per-section properties merged into the items.
    static std::shared_ptr<VLToolInlineHelpViewController> initWithTitles(const QStringList& titles,
                                                                         const QVariantList& descriptions,
                                                                         const QVariantList& properties, long style);
    ~VLToolInlineHelpViewController() override;

    // Style 0: {"ist": the header} as properties and the text alone;
    // otherwise the header followed directly by the text.
    static ns::AttributedString descriptionWithHeader(const QString& header, const QString& text,
                                                      const KTUIThemeProtocol* theme, long style,
                                                      QVariantMap* properties, const QColor& labelColour);
    static QFont descriptionFontForTheme(const KTUIThemeProtocol* theme);
    static QFont descriptionHeaderFontForTheme(const KTUIThemeProtocol* theme);

    // The help popover of the tool hanging from view; nothing while one
    // hangs from it, or for a tool without help.
    static void displayPopupForTool(const std::string& toolID, QWidget* view);
    static void displayPopup(const std::shared_ptr<VLToolInlineHelpViewController>& controller, QWidget* view);

    const std::string& toolID() const { return toolID_; }
    long style() const { return style_; }
    const QVariantList& itemData() const { return items_; }
    bool showFullHelpLink() const { return showFullHelpLink_; }
    // Before the view is made.
    void setShowFullHelpLink(bool show) { showFullHelpLink_ = show; }
    // Light text, for the dark popover (before the view is made).
    void setUsesDarkAppearance(bool dark) { dark_ = dark; }
    QWidget* popoverAnchorView() const { return anchor_; }

    // Width 448; height: the rows' heights, plus the link's band.
    void popoverSizeToFit();
    // Style 1: only one group is open; the clicked one toggles.
    void toggleExpansion(std::size_t group);
    bool isGroupExpanded(std::size_t group) const;
    // Lays the rows out again (their heights may have changed).
    void noteHeightsChanged();

    // The list and its rows as shown now, for pages and tests.
    QScrollArea* scrollView() const { return scroll_; }
    QWidget* listView() const { return list_; }
    struct Row {
        QWidget* view;
        std::size_t item;   // index into itemData
        bool group;
        double height;
    };
    const std::vector<Row>& rows() const { return rows_; }
    KTHyperlinkButton* fullHelpLink() const { return link_; }
    const std::shared_ptr<KTUITheme>& groupRowTheme() const { return groupRowTheme_; }
    // The anchor "More Info…" opens.
    std::string helpAnchor() const;
    // A clicked link: a non-empty one is opened as a help anchor.
    void linkClicked(const QString& link);

    VLToolInlineHelpViewController() = default; // use the factories

protected:
    void loadView() override;

private:
    friend class VLInlineHelpListView;
    class LinkDelegate;
    void rebuildRows();
    void layoutRows();
    void layoutRowsOnce();
    double heightOfItem(const QVariantMap& item, bool lastRow) const;
    QColor labelColour() const;
    void popoverWillClose();

    QVariantList items_;
    std::string toolID_;
    long style_ = 0;
    bool showFullHelpLink_ = false;
    bool dark_ = false;
    bool layingOut_ = false;
    int measureWidth_ = 0;
    bool layoutAgain_ = false;
    QPointer<QWidget> anchor_;
    QPointer<QScrollArea> scroll_;
    QPointer<QWidget> list_;
    QPointer<KTHyperlinkButton> link_;
    std::vector<Row> rows_;
    std::vector<bool> expanded_;
    std::vector<QPointer<QWidget>> rowViews_; // one per top-level item, made on first need
    std::vector<QPointer<QWidget>> childViews_; // style 1: the text view of each group
    std::shared_ptr<KTUITheme> groupRowTheme_;
    std::shared_ptr<LinkDelegate> linkDelegate_;
    mutable std::unique_ptr<VLInlineHelpTextView> measuring_;
};
