// VLStatusView: the generic list and grid of entries — the tools offered for
// a drive or file (a grouped grid of large icons), the media chooser, the
// step lists and results of tool pages, the main window's sidebar.
//
//   auto* view = new VLStatusView(QRect(0, 0, 600, 400), theme);
//   view->setItemPrototype(prototype);                 // copied for each entry
//   view->setPrepareItemHandler(VLStatusViewStandardPrepareItemHandler);
//   view->setGridLayout(true);                         // or setGroupDelegate(groups)
//   view->setContent(entries);                         // QVariantList, any objects
//
// It is a scroll area over its table (VLStatusTableView): each entry is a
// VLStatusItemView copied from the prototype and filled by the handler; a
// layout manager maps content indexes to rows and columns; only the rows
// in sight have cells, reused by identifier ("statusItemView",
// "separatorItemView"). It keeps its own selection of content indexes, runs
// the entries' actions, and can show an item content view (the page of the
// selected tool) beside the list or in its place, posting
// VLStatusViewWillChangeContentView and VLStatusViewDidChangeContentView
// (object: the status view) around each swap. Assistive technology sees a
// list whose items are the entries, named by their titles. Main thread only.
#pragma once

#include <QAbstractScrollArea>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "app/presentation/presentation_view.h"
#include "app/presentation/status_layout_managers.h"
#include "app/presentation/status_table_view.h"
#include "platform/qt/responder.h"

class VLStatusItemView;

inline constexpr char VLStatusViewWillChangeContentView[] = "VLStatusViewWillChangeContentView";
inline constexpr char VLStatusViewDidChangeContentView[] = "VLStatusViewDidChangeContentView";

// A set of content indexes, ascending. Copies share one object: a set is the
// same object as another only when it was copied from it.
class VLIndexSet {
public:
    VLIndexSet() : d_(std::make_shared<const std::vector<std::size_t>>()) {}
    VLIndexSet(std::initializer_list<std::size_t> indexes) : VLIndexSet(std::vector<std::size_t>(indexes)) {}
    explicit VLIndexSet(std::vector<std::size_t> indexes);
    const std::vector<std::size_t>& indexes() const { return *d_; }
    bool empty() const { return d_->empty(); }
    std::size_t count() const { return d_->size(); }
    std::size_t firstIndex() const { return d_->empty() ? static_cast<std::size_t>(-1) : d_->front(); }
    bool contains(std::size_t i) const;
    bool isSameObject(const VLIndexSet& other) const { return d_ == other.d_; }
    friend bool operator==(const VLIndexSet& a, const VLIndexSet& b) { return *a.d_ == *b.d_; }

private:
    std::shared_ptr<const std::vector<std::size_t>> d_;
};

// For test messages: "{ 1 4 }".
void PrintTo(const VLIndexSet& set, std::ostream* os);

class VLStatusView : public QAbstractScrollArea, public VLPresentationContent, public VLStatusTableDataSource {
public:
    using PrepareItemHandler = std::function<void(VLStatusItemView* view, const QVariant& entry)>;
    // Negative: ascending, 0: the same, positive: descending.
    using Comparator = std::function<int(const QVariant&, const QVariant&)>;
    // A refresh test: may look at the view and change its copy of the entry.
    using ItemTest = std::function<bool(VLStatusItemView* view, QVariant* entry)>;
    // Told before (false) and after (true) every change of the selection.
    using SelectionObserver = std::function<void(bool didChange)>;

    explicit VLStatusView(const QRect& frame = QRect(), std::shared_ptr<KTUITheme> theme = nullptr,
                          QWidget* parent = nullptr);
    ~VLStatusView() override;

    VLStatusTableView* itemsTable() const { return table_; }

    // Configuration.
    VLStatusItemView* itemPrototype() const { return prototype_.get(); }
    void setItemPrototype(VLStatusItemView* prototype); // taken over
    void setMinItemSize(const QSizeF& size);
    bool gridLayout() const { return gridLayout_; }
    void setGridLayout(bool grid);
    std::shared_ptr<VLStatusViewGroupDelegate> groupDelegate() const;
    void setGroupDelegate(std::weak_ptr<VLStatusViewGroupDelegate> delegate);
    const std::shared_ptr<VLStatusViewLayoutManager>& layoutManager() const { return layoutManager_; }
    void setLayoutManager(std::shared_ptr<VLStatusViewLayoutManager> manager);
    bool useSourceListStyle() const { return sourceList_; }
    void setUseSourceListStyle(bool on);
    QColor backgroundColor() const;
    void setBackgroundColor(const QColor& colour);
    bool itemContentViewReplacesSelectionView() const { return replaces_; }
    void setItemContentViewReplacesSelectionView(bool replaces);
    bool fixedWidthItemsList() const { return fixedWidth_; }
    void setFixedWidthItemsList(bool fixed) { fixedWidth_ = fixed; }
    const PrepareItemHandler& prepareItemHandler() const { return prepare_; }
    void setPrepareItemHandler(PrepareItemHandler handler) { prepare_ = std::move(handler); }
    const Comparator& contentComparator() const { return comparator_; }
    void setContentComparator(Comparator comparator) { comparator_ = std::move(comparator); }
    bool hasContentChangeHint() const { return changeHint_; }
    void setHasContentChangeHint(bool hint) { changeHint_ = hint; }
    bool selectable() const { return selectable_; }
    void setSelectable(bool selectable) { selectable_ = selectable; }
    bool autoSelectsFirstItem() const { return autoSelect_; }
    void setAutoSelectsFirstItem(bool on) { autoSelect_ = on; }

    // Content.
    const QVariantList& content() const { return content_; }
    void setContent(const QVariantList& content);
    void update();
    void updateItemsPassingTest(const ItemTest& test);

    // Selection.
    const VLIndexSet& selectionIndexes() const { return selection_; }
    void setSelectionIndexes(const VLIndexSet& indexes);
    void deselectAll() { setSelectionIndexes(VLIndexSet()); }
    void selectContentIndexes(const VLIndexSet& indexes);
    void selectContentAtTableColumn(long column, long row);
    const std::set<std::size_t>& currentSelectionIndexes() const { return currentSelection_; }
    QVariant selectedContent() const;
    int addSelectionObserver(SelectionObserver observer);
    void removeSelectionObserver(int token);
    bool canSelectItemAtContentIndex(std::size_t index);
    bool canSelectItemAtTableColumn(long column, long row);
    void handleSingleClick();
    void handleDoubleClick();

    // Index mapping.
    long tableRowForContentIndex(std::size_t index) const;
    long tableColumnForContentIndex(std::size_t index) const;
    long contentIndexForTableColumn(long column, long row) const;
    QVariant contentForTableColumn(long column, long row) const;
    VLStatusItemView* tableViewForContentIndex(std::size_t index, bool makeIfNecessary);

    // Item content view.
    QWidget* itemContentView() const { return itemContentView_; }
    void setItemContentView(QWidget* view);
    // Where the list stands now (its own rectangle, the scroll bar within).
    QRect listFrame() const { return listFrame_; }
    bool listHidden() const { return listHidden_; }

    // Scrolling.
    void scrollToBeginningOfDocument();
    void scrollToEndOfDocument();
    void scrollRowToVisible(long row);
    // The minimum column width the layout manager gets.
    double minimumColumnWidth() const;
    void doSecondaryLayout();

    // The table's data source.
    int numberOfRowsInTableView(VLStatusTableView& table) override;
    QWidget* tableViewViewForTableColumn(VLStatusTableView& table, int column, int row) override;
    double tableViewHeightOfRow(VLStatusTableView& table, int row) override;
    bool tableViewIsGroupRow(VLStatusTableView& table, int row) override;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateInternalConstraints();
    // The entry of the table's last click; -1 for none (or not selectable).
    long clickedContentIndex() const;
    void updateScrollRange();
    void placeScrollBar();
    void announceSelection(bool didChange);
    void moveSelection(int key);
    int defaultCompare(const QVariant& a, const QVariant& b) const;
    void installDefaultLayoutManager();

    VLStatusTableView* table_ = nullptr;
    std::unique_ptr<VLStatusItemView> prototype_;
    std::unique_ptr<VLStatusItemView> measuring_;
    QVariantList content_;
    VLIndexSet selection_;
    std::set<std::size_t> currentSelection_;
    std::shared_ptr<VLStatusViewLayoutManager> layoutManager_;
    QPointer<QWidget> itemContentView_;
    PrepareItemHandler prepare_;
    Comparator comparator_;
    std::map<int, SelectionObserver> selectionObservers_;
    int nextObserver_ = 1;
    bool changeHint_ = false;
    bool selectable_ = true;
    bool autoSelect_ = true;
    bool gridLayout_ = false;
    bool replaces_ = false;
    bool fixedWidth_ = false;
    bool sourceList_ = false;
    bool listHidden_ = false;
    QRect listFrame_;
    QWidget* lastWindow_ = nullptr;
    bool inSecondaryLayout_ = false;
};

// Installs the accessible interfaces of status views and their entries (done
// by the first status view made).
void VLInstallStatusViewAccessibility();
