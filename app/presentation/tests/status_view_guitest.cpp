// The status view: index mapping in each layout against a reference worked
// out here, selection through new content, the item content view and its
// notices, the Delete key, content dictionaries and placeholders, what
// assistive technology reads, and pictures of entries in every status.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

#include <functional>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>

#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tests/support/test_groups.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/responder.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "tasks/task_group.h"
#include "uikit/image_manager.h"
#include "uikit/theme.h"

// A namespace of its own: the tests are compiled in batches with others.
namespace status_view_tests {

// The disabled key is written only when it is wanted, because its absence already means enabled.
// The title doubles as the ID, so tests can match entries by either one.
QVariantMap entry(const QString& title, bool disabled = false)
{
    QVariantMap d;
    d[QString::fromLatin1(VLContentStringValueKey)] = title;
    if (disabled) d[QString::fromLatin1(VLContentDisabledKey)] = true;
    d[QStringLiteral("ID")] = title;
    return d;
}

// Each call builds a new list, so two calls with the same arguments give equal content in separate
// objects. Some tests below depend on that difference.
QVariantList entries(int n, const QString& stem = QStringLiteral("Entry"))
{
    QVariantList list;
    for (int i = 0; i < n; ++i) list.push_back(entry(QStringLiteral("%1 %2").arg(stem).arg(i)));
    return list;
}

// Control size 2 has a minimum height of 40, which a list takes as its row height.
VLStatusItemView* listPrototype()
{
    auto* p = new VLStatusItemView;
    p->setControlSize(2);
    p->resize(300, 40);
    return p;
}

// The height of 172 is what a one-line entry with its image above suggests at control size 0: 20 +
// 24 + 128.
VLStatusItemView* gridPrototype()
{
    auto* p = new VLStatusItemView;
    p->setControlSize(0);
    p->setImagePosition(VLStatusItemView::kImageAbove);
    p->resize(192, 172);
    return p;
}

// The fixture sets up a window filled by one status view. Tests choose the prototype and content
// and then show the window themselves, because several of them check what happens before it is
// shown.
class StatusViewTest : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        window = std::make_unique<QWidget>();
        window->resize(640, 480);
        auto* layout = new QVBoxLayout(window.get());
        // Without margins the view gets the whole window, so sizes given to the window hold for
        // the view too.
        layout->setContentsMargins(0, 0, 0, 0);
        view = new VLStatusView(QRect(0, 0, 640, 480));
        view->setAccessibleName(QStringLiteral("Tools"));
        // Adding the view to the layout makes it a child of the window. The window deletes it,
        // which is why the fixture keeps a plain pointer.
        layout->addWidget(view);
        view->setPrepareItemHandler(VLStatusViewStandardPrepareItemHandler);
    }
    // Handling one batch of events may post another, such as the layout that follows a resize, so
    // the queue is worked through three times.
    void settle()
    {
        for (int i = 0; i < 3; ++i) QApplication::processEvents();
    }
    std::unique_ptr<QWidget> window;
    VLStatusView* view = nullptr;
};

// The reference mapping: a list is one entry a row; a grid fills c columns
// row by row; groups start on new rows after the label column, with a
// separator row between groups.
std::pair<long, long> referenceCell(std::size_t index, long columns, const std::vector<std::size_t>* groups)
{
    // With one column this gives row = index and column 0, which is the list. With c columns it is
    // the plain grid.
    if (!groups) return {static_cast<long>(index) / columns, static_cast<long>(index) % columns};
    long row = 0;
    std::size_t first = 0;
    for (std::size_t size : *groups) {
        if (index < first + size) {
            const long k = static_cast<long>(index - first);
            return {row + k / columns, 1 + k % columns};
        }
        // The rows of a group are its size over the columns, rounded up and at least 1, and one
        // more is added for the separator. Five entries over 3 columns take (5 + 2) / 3 = 2 rows,
        // so the next group starts 3 rows further down.
        row += std::max<long>(1, (static_cast<long>(size) + columns - 1) / columns) + 1;
        first += size;
    }
    // The index lies past the last group. No real cell is negative, so a comparison with one fails
    // plainly.
    return {-1, -1};
}

TEST_F(StatusViewTest, MapsEntriesToCellsInListGridAndGroups)
{
    view->setItemPrototype(listPrototype());
    view->setContent(entries(12));
    window->show();
    settle();
    for (std::size_t i = 0; i < 12; ++i) {
        const auto [row, column] = referenceCell(i, 1, nullptr);
        EXPECT_EQ(view->tableRowForContentIndex(i), row);
        EXPECT_EQ(view->tableColumnForContentIndex(i), column);
        EXPECT_EQ(view->contentIndexForTableColumn(column, row), static_cast<long>(i));
    }
    EXPECT_EQ(view->itemsTable()->numberOfRows(), 12);

    view->setItemPrototype(gridPrototype());
    view->setGridLayout(true);
    view->resize(640, 480);
    settle();
    // The column count is read from the table and not fixed, since the width left for the table
    // depends on the style. The reference is then worked out for that count.
    const long columns = view->itemsTable()->numberOfColumns();
    EXPECT_EQ(columns, static_cast<long>(view->itemsTable()->width() / 152)) << "152 = 148 + 4 at least";
    for (std::size_t i = 0; i < 12; ++i) {
        const auto [row, column] = referenceCell(i, columns, nullptr);
        EXPECT_EQ(view->tableRowForContentIndex(i), row) << i;
        EXPECT_EQ(view->tableColumnForContentIndex(i), column) << i;
        EXPECT_EQ(view->contentIndexForTableColumn(column, row), static_cast<long>(i));
    }

    const std::vector<std::size_t> sizes{5, 4};
    auto groups = std::make_shared<velmora_test::TestGroups>(
        sizes, [](const QVariant& e) { return e.toMap().value(QStringLiteral("index")).toInt(); },
        std::vector<QString>{QStringLiteral("Cleanup"), QStringLiteral("Protect")});
    QVariantList grouped;
    for (int i = 0; i < 9; ++i) {
        QVariantMap e = entry(QStringLiteral("Tool %1").arg(i));
        // The group delegate finds an entry's place by this key, so it must equal the entry's
        // position in the list.
        e[QStringLiteral("index")] = i;
        grouped.push_back(e);
    }
    view->setGroupDelegate(groups);
    view->setContent(grouped);
    settle();
    // The label column is taken off, as the reference counts content columns only.
    const long contentColumns = view->itemsTable()->numberOfColumns() - 1;
    // The reference divides by this number, so a count of 0 has to stop the test here.
    ASSERT_GE(contentColumns, 1);
    for (std::size_t i = 0; i < 9; ++i) {
        const auto [row, column] = referenceCell(i, contentColumns, &sizes);
        EXPECT_EQ(view->tableRowForContentIndex(i), row) << i;
        EXPECT_EQ(view->tableColumnForContentIndex(i), column) << i;
    }
    EXPECT_EQ(view->contentIndexForTableColumn(0, 0), -1) << "the label column";
    velmora_test::saveScreenshots(*window, "presentation", "status_view_grouped_grid");
    // Grid layout is still switched on, so without a group delegate the view must go back to the
    // plain grid manager and not to the list.
    view->setGroupDelegate({});
    EXPECT_EQ(view->groupDelegate(), nullptr);
    EXPECT_NE(std::dynamic_pointer_cast<VLStatusViewGridLayoutManager>(view->layoutManager()), nullptr);
}

TEST_F(StatusViewTest, KeepsTheSelectionOnEntriesThatCompareTheSame)
{
    view->setItemPrototype(listPrototype());
    // The comparator answers 0 for the same entry and 1 otherwise. It gives no order, so it serves
    // to find an entry and not to sort.
    view->setContentComparator([](const QVariant& a, const QVariant& b) {
        return a.toMap().value(QStringLiteral("ID")) == b.toMap().value(QStringLiteral("ID")) ? 0 : 1;
    });
    view->setContent(entries(5));
    window->show();
    settle();
    view->setSelectionIndexes(VLIndexSet{3});
    // New objects for the same entries, in another order: the selection follows.
    QVariantList reordered = entries(5);
    std::reverse(reordered.begin(), reordered.end());
    // Entry 3 of 5 moves to index 5 - 1 - 3 = 1 when the list is reversed.
    view->setContent(reordered);
    EXPECT_EQ(view->selectionIndexes(), (VLIndexSet{1}));
    EXPECT_EQ(view->selectedContent().toMap().value(QStringLiteral("ID")).toString(), QStringLiteral("Entry 3"));
    // The entry became disabled: dropped; in a window the first is selected instead.
    QVariantList disabled = entries(5);
    // The ID is still "Entry 3", so the comparator finds the entry. It is dropped because it is
    // disabled, not because it is missing.
    disabled[3] = entry(QStringLiteral("Entry 3"), true);
    view->setSelectionIndexes(VLIndexSet{1}); // "Entry 3" in the reversed order
    view->setContent(disabled);
    EXPECT_EQ(view->selectionIndexes(), (VLIndexSet{0}));
    // None of the entries is found: the first one, in a window.
    view->setContent(entries(4, QStringLiteral("Other")));
    EXPECT_EQ(view->selectionIndexes(), (VLIndexSet{0}));
    // Nothing selected before: nothing selected after.
    view->deselectAll();
    view->setContent(entries(4));
    EXPECT_TRUE(view->selectionIndexes().empty());
}

TEST_F(StatusViewTest, SelectsTheFirstEntryOnlyInsideAWindow)
{
    view->setItemPrototype(listPrototype());
    view->setContent(entries(3));
    // The window is not shown yet. The selection is set and then lost, because none of the new
    // entries matches the old one, and at this point no entry takes its place.
    view->setSelectionIndexes(VLIndexSet{2});
    view->setContent(entries(3, QStringLiteral("New")));
    EXPECT_TRUE(view->selectionIndexes().empty()) << "not shown yet: no entry chosen for the user";
    int observed = 0;
    // The observer is called with a flag, and only calls with true are counted. The count of 1
    // below means that showing the window changed the selection once.
    view->addSelectionObserver([&](bool did) { observed += did ? 1 : 0; });
    window->show();
    settle();
    EXPECT_EQ(view->selectionIndexes(), (VLIndexSet{0})) << "shown: the first entry";
    EXPECT_EQ(observed, 1);
}

TEST_F(StatusViewTest, TheSameArrayObjectDoesNotReload)
{
    view->setItemPrototype(listPrototype());
    // The list is kept in a variable so that the same object can be passed twice. Copies of a Qt
    // list share their data until one is changed, which lets the view recognise it.
    const QVariantList list = entries(4);
    view->setContent(list);
    const int reloads = view->itemsTable()->reloadCount();
    view->setContent(list);
    EXPECT_EQ(view->itemsTable()->reloadCount(), reloads);
    view->setContent(entries(4));
    EXPECT_GT(view->itemsTable()->reloadCount(), reloads) << "equal but another object";
}

TEST_F(StatusViewTest, ClicksSelectOnlySelectableEntries)
{
    view->setItemPrototype(listPrototype());
    QVariantList list = entries(4);
    // After the insertion and the two replacements the rows are: 0 an entry, 1 the separator, 2 an
    // entry, 3 the disabled one and 4 the one with an action.
    list.insert(1, VLStatusItemSeparator::separatorItemWithString(QStringLiteral("Volumes")));
    list[3] = entry(QStringLiteral("Off"), true);
    int actions = 0;
    QVariantMap withAction = entry(QStringLiteral("Act"));
    withAction[QString::fromLatin1(VLContentActionKey)] = VLStatusItemBlock::make([&](VLStatusItemView*) { ++actions; });
    list[4] = withAction;
    // Automatic selection is off, so the selection stays empty until a click on an entry that
    // accepts it.
    view->setAutoSelectsFirstItem(false);
    view->setContent(list);
    window->show();
    settle();
    VLStatusTableView* table = view->itemsTable();
    EXPECT_EQ(table->rectOfRow(1).height(), 22) << "a separator row is a group row 22 high";
    auto clickRow = [&](int row) {
        // rectOfRow() counts from the top of the scrolled content, while a mouse event needs a
        // position in the widget, so the scroll offset is taken off.
        const QRect r = table->rectOfRow(row).translated(0, -table->scrollOffset());
        QTest::mouseClick(table, Qt::LeftButton, {}, r.center());
    };
    clickRow(1);
    EXPECT_TRUE(view->selectionIndexes().empty()) << "a separator";
    clickRow(3);
    EXPECT_TRUE(view->selectionIndexes().empty()) << "a disabled entry";
    clickRow(4);
    EXPECT_EQ(view->selectionIndexes(), (VLIndexSet{4}));
    EXPECT_EQ(actions, 1) << "selecting runs the entry's action";
    clickRow(2);
    EXPECT_EQ(view->selectionIndexes(), (VLIndexSet{2}));
    // The selection has moved on to row 2, but the cell of entry 4 is still in sight and must have
    // been told.
    auto* item = view->tableViewForContentIndex(4, false);
    ASSERT_NE(item, nullptr);
    EXPECT_FALSE(item->isSelected()) << "the old entry is marked unselected";
    // Keys: Home and End on a short table change nothing; arrows move the selection.
    QTest::keyClick(view, Qt::Key_Down);
    // Row 2 was selected and row 3 is disabled, so one press of Down lands on row 4.
    EXPECT_EQ(view->selectionIndexes(), (VLIndexSet{4})) << "skips the disabled entry";
    QTest::keyClick(view, Qt::Key_Home);
    QTest::keyClick(view, Qt::Key_End);
    EXPECT_EQ(view->selectionIndexes(), (VLIndexSet{4}));
    view->setContent({});
    QTest::keyClick(view, Qt::Key_Home); // an empty table: nothing happens
}

TEST_F(StatusViewTest, SwapsTheItemContentViewAndTellsObserversEvenWhenOneThrows)
{
    view->setItemPrototype(listPrototype());
    view->setContent(entries(4));
    window->show();
    settle();
    std::vector<std::string> heard;
    // The notification centre is shared by the whole process, so observers added here must be
    // removed before the test ends.
    auto& centre = ns::NotificationCenter::defaultCenter();
    // The throwing observer is registered ahead of the others. If its exception ended the
    // delivery, "will" would be missing from the list of what was heard.
    auto thrower = centre.addObserver(VLStatusViewWillChangeContentView, view, nullptr,
                                      [&](const ns::Notification&) { throw std::runtime_error("observer failed"); });
    auto will = centre.addObserver(VLStatusViewWillChangeContentView, view, nullptr,
                                   [&](const ns::Notification& n) {
                                       EXPECT_EQ(n.objectAs<VLStatusView>().get(), view);
                                       heard.push_back("will");
                                   });
    auto did = centre.addObserver(VLStatusViewDidChangeContentView, view, nullptr,
                                  [&](const ns::Notification&) { heard.push_back("did"); });
    auto* page = new QLabel(QStringLiteral("Tool page"));
    page->setObjectName(QStringLiteral("toolPage"));
    // An entry is selected first, because clearing that selection is what takes the page away
    // again further down.
    view->setSelectionIndexes(VLIndexSet{1});
    view->setItemContentView(page);
    EXPECT_EQ(view->itemContentView(), page);
    EXPECT_EQ(heard, (std::vector<std::string>{"will", "did"}));
    // Beside the list: the list takes half the width and 4, the page the rest.
    EXPECT_EQ(view->listFrame().width(), static_cast<int>(std::lround(view->width() * 0.5 + 4)));
    // right() + 1 is the first column past the list, and 4 more stay free before the page begins.
    EXPECT_EQ(page->geometry().left(), view->listFrame().right() + 1 + 4);
    EXPECT_FALSE(view->listHidden());
    QScrollBar* bar = view->verticalScrollBar();
    // Whether the bar shows depends on the style. When it does, it has to lie within the list's
    // half and not at the far edge of the view beside the page.
    if (bar->isVisible()) { EXPECT_LE(bar->parentWidget()->geometry().right(), view->listFrame().right()); }
    // Replacing the list: shown only while something is selected.
    view->setItemContentViewReplacesSelectionView(true);
    EXPECT_TRUE(view->listHidden());
    EXPECT_EQ(page->geometry(), view->rect());
    velmora_test::saveScreenshots(*window, "presentation", "status_view_item_content_replaces_list");
    // The earlier pair is dropped, so the next check sees the notices of the removal alone.
    heard.clear();
    view->deselectAll();
    EXPECT_EQ(view->itemContentView(), nullptr) << "clearing the selection removes the page";
    EXPECT_EQ(heard, (std::vector<std::string>{"will", "did"}));
    EXPECT_FALSE(view->listHidden());
    // The callbacks refer to local variables of this test, so a notice sent after the test had
    // returned would reach objects that no longer exist.
    centre.removeObserver(thrower);
    centre.removeObserver(will);
    centre.removeObserver(did);
    // The view has let go of the page by now and the test made it, so the test deletes it.
    delete page;
}

// A window that is also a responder. It stands at the end of the chain from the status view and
// counts how often a delete action reaches it.
class DeletingWindow : public QWidget, public ns::Responder {
public:
    int deletes = 0;
    bool tryToPerform(std::string_view action, QObject*) override
    {
        // Returning false for other actions reports them as not handled, so they are not taken for
        // a delete. True claims the action.
        if (action != "deleteBackward:") return false;
        ++deletes;
        return true;
    }
};

TEST_F(StatusViewTest, OffersDeleteToTheResponderChainOnlyWithASelection)
{
    DeletingWindow owner;
    owner.resize(400, 300);
    auto* status = new VLStatusView(QRect(0, 0, 400, 300));
    // The status view becomes a child of this window and not of the fixture's, so its actions
    // travel up to the counter. The window also deletes it.
    status->setParent(&owner);
    status->setItemPrototype(listPrototype());
    status->setPrepareItemHandler(VLStatusViewStandardPrepareItemHandler);
    // The first entry would otherwise be selected when the window is shown, and the key press
    // without a selection could not be tried.
    status->setAutoSelectsFirstItem(false);
    status->setContent(entries(3));
    owner.show();
    settle();
    QTest::keyClick(status, Qt::Key_Backspace);
    EXPECT_EQ(owner.deletes, 0) << "no selection: the table's own handling";
    status->setSelectionIndexes(VLIndexSet{1});
    QTest::keyClick(status, Qt::Key_Backspace);
    EXPECT_EQ(owner.deletes, 1);
}

TEST_F(StatusViewTest, ReusesCellsWhileScrollingALongList)
{
    view->setItemPrototype(listPrototype());
    view->setContent(entries(500));
    window->show();
    settle();
    // About 12 rows of 40 fit in the 480 points of the window, so the limit of 40 leaves room for
    // spare cells but not for the 500 entries.
    const auto cellsAtTop = view->itemsTable()->cellsInUse().size();
    EXPECT_LT(cellsAtTop, 40u) << "only rows in sight have cells";
    view->scrollToEndOfDocument();
    settle();
    // visibleRows() gives the first and last row in sight, both included, so the last of 500
    // entries is 499.
    EXPECT_EQ(view->itemsTable()->visibleRows().second, 499);
    // Direct children of the table include cells put aside for reuse as well as those in sight. A
    // table that made a new cell for each row it passed would go over the limit.
    const auto children = view->itemsTable()->findChildren<VLStatusItemView*>(Qt::FindDirectChildrenOnly).size();
    EXPECT_LT(children, 80u) << "cells were reused, not made for every row";
    auto* last = view->tableViewForContentIndex(499, false);
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->stringValue(), QStringLiteral("Entry 499"));
    // Resizing keeps the selected row in sight.
    view->setSelectionIndexes(VLIndexSet{250});
    // The window shrinks from 480 to 200 points, about five rows. Row 250 has to be among them
    // afterwards.
    window->resize(640, 200);
    settle();
    const auto [first, lastRow] = view->itemsTable()->visibleRows();
    EXPECT_LE(first, 250);
    EXPECT_GE(lastRow, 250);
}

TEST_F(StatusViewTest, AppliesEachKeyOfAContentDictionary)
{
    // One item goes through the whole table of cases and keeps its state between them, so the
    // order of the cases matters: "no title key leaves the title" expects the T set by the case
    // before it.
    VLStatusItemView item;
    item.resize(300, 60);
    QImage red(16, 16, QImage::Format_ARGB32);
    red.fill(Qt::red);
    // Names are registered for the whole process. When the test is repeated in the same run the
    // first call may refuse the name, and then it is enough that the name is known.
    ASSERT_TRUE(VLImageManager::registerNamedImage("statusViewTestShape", [red] { return red; }) ||
                VLImageManager::isRegisteredName("statusViewTestShape"));
    // The registered shape is red, so a blue pixel in the tint case can only come from this theme.
    auto tint = KTUITheme::create();
    tint->setObjectForKeyedSubscript(QColor(Qt::blue), VLImageTintThemeKey);
    int ran = 0;
    struct Case {
        const char* what;
        QVariantMap dictionary;
        std::function<void()> check;
    };
    // Builds a dictionary from the key constants, which are plain C strings and have to be turned
    // into QString first.
    auto make = [](std::initializer_list<std::pair<const char*, QVariant>> pairs) {
        QVariantMap d;
        for (const auto& [k, v] : pairs) d[QString::fromLatin1(k)] = v;
        return d;
    };
    const ns::AttributedString attributed(QStringLiteral("Attributed"));
    // Missing keys do not all mean the same. Without its key the title, the icon or the status
    // stays as it was, while the enabled state, the tool tip and the action go back to their
    // defaults.
    const std::vector<Case> cases = {
        {"attributedStringValue wins", make({{VLContentAttributedStringValueKey, QVariant::fromValue(attributed)},
                                             {VLContentStringValueKey, QStringLiteral("plain")}}),
         [&] { EXPECT_EQ(item.stringValue(), QStringLiteral("Attributed")); }},
        {"stringValue, drawn as plain text", make({{VLContentStringValueKey, QStringLiteral("<b>Disk</b>")}}),
         [&] {
             // The tags must come back as they were given and be shown as text, so a volume's name
             // cannot turn into formatting.
             EXPECT_EQ(item.stringValue(), QStringLiteral("<b>Disk</b>"));
             EXPECT_EQ(item.textField()->textFormat(), Qt::PlainText);
         }},
        {"title when neither", make({{VLContentTitleKey, QVariant::fromValue(ns::AttributedString(QStringLiteral("T")))}}),
         [&] { EXPECT_EQ(item.stringValue(), QStringLiteral("T")); }},
        {"no title key leaves the title", make({}), [&] { EXPECT_EQ(item.stringValue(), QStringLiteral("T")); }},
        {"icon", make({{VLContentIconKey, red}}), [&] { EXPECT_EQ(item.image(), red); }},
        {"absent icon keys keep the icon", make({}), [&] { EXPECT_EQ(item.image(), red); }},
        {"an empty iconName clears it", make({{VLContentIconNameKey, QString()}}),
         [&] { EXPECT_TRUE(item.image().isNull()); }},
        {"iconName with a tint theme", make({{VLContentIconNameKey, QStringLiteral("statusViewTestShape")},
                                             {VLContentIconThemeKey,
                                              QVariant::fromValue(std::shared_ptr<KTUIThemeProtocol>(tint))}}),
         [&] { EXPECT_EQ(item.image().pixelColor(5, 5), QColor(Qt::blue)); }},
        {"disabled", make({{VLContentDisabledKey, true}}), [&] { EXPECT_FALSE(item.isEnabled()); }},
        {"enabled again when absent", make({}), [&] { EXPECT_TRUE(item.isEnabled()); }},
        {"toolTip", make({{VLContentToolTipKey, QStringLiteral("Tip")}}),
         [&] { EXPECT_EQ(item.toolTip(), QStringLiteral("Tip")); }},
        {"action", make({{VLContentActionKey, VLStatusItemBlock::make([&](VLStatusItemView*) { ++ran; })}}),
         [&] {
             item.performAction();
             EXPECT_EQ(ran, 1);
         }},
        {"an absent action clears it", make({}),
         [&] {
             // The action from the case before is gone, so the count stays at 1.
             item.performAction();
             EXPECT_EQ(ran, 1);
             // The "Tip" set two cases earlier is gone too, since the dictionaries that followed
             // had no tool tip key.
             EXPECT_EQ(item.toolTip(), QString());
         }},
        {"status", make({{VLContentStatusKey, 4u}}), [&] { EXPECT_EQ(item.status(), 4u); }},
        {"an absent status stays", make({}), [&] { EXPECT_EQ(item.status(), 4u); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        VLStatusViewStandardPrepareItemHandler(&item, c.dictionary);
        c.check();
    }
}

TEST_F(StatusViewTest, SeparatorItemsAndPlaceholders)
{
    using namespace VLStatusItemSeparator;
    // This item is made with no theme pushed, and the next checks show that it then holds nothing
    // but its marker.
    const QVariant untitled = separatorItem();
    EXPECT_TRUE(isSeparatorItem(untitled));
    EXPECT_EQ(untitled.toMap().size(), 1) << "the marker alone";
    // Content may hold values that are not dictionaries. These must be answered with false and not
    // with an error.
    EXPECT_FALSE(isSeparatorItem(QStringLiteral("a string")));
    EXPECT_FALSE(isSeparatorItem(42));
    EXPECT_FALSE(isSeparatorItem(entry(QStringLiteral("x"))));
    // Asking for the title is stricter than asking for the kind: an entry that is no separator is
    // a mistake of the caller and throws.
    EXPECT_THROW(titleOfSeparatorItem(entry(QStringLiteral("x"))), std::invalid_argument);
    auto theme = KTUITheme::create();
    theme->setObjectForKeyedSubscript(QVariant::fromValue(KTGradient::gradientWithStartingColor(Qt::white, Qt::gray)),
                                      KTUIThemeBackgroundFillGradientKey);
    theme->setAlternateTextShadowColor(QColor(Qt::white));
    // The theme is in force only while the titled item is made. The views built later still get
    // its gradient and etched colour, so the item itself must carry them.
    KTUITheme::pushTheme(theme);
    const QVariant titled = separatorItemWithString(QStringLiteral("Volumes"));
    KTUITheme::popTheme();
    EXPECT_EQ(titleOfSeparatorItem(titled).string(), QStringLiteral("Volumes"));
    // A new view for an untitled item has nothing; a reused one loses its
    // title but keeps its look.
    std::unique_ptr<VLStatusItemSeparatorView> fresh(VLStatusItemSeparatorView::separatorViewWithItem(untitled, QRect(0, 0, 200, 22)));
    EXPECT_TRUE(fresh->stringValue().isEmpty());
    EXPECT_FALSE(fresh->backgroundGradient().has_value());
    EXPECT_FALSE(fresh->etchedTextColor().isValid());
    // This view starts from the item with a title and a look and is then given the bare item, as
    // happens when a cell is reused.
    std::unique_ptr<VLStatusItemSeparatorView> reused(VLStatusItemSeparatorView::separatorViewWithItem(titled, QRect(0, 0, 200, 22)));
    EXPECT_TRUE(reused->backgroundGradient().has_value());
    VLUpdateSeparatorWithItem(reused.get(), untitled);
    EXPECT_TRUE(reused->stringValue().isEmpty());
    EXPECT_TRUE(reused->backgroundGradient().has_value());
    EXPECT_EQ(reused->etchedTextColor(), QColor(Qt::white));

    // Placeholders: one heading for one task or several, disabled lines.
    auto one = VLTask::create<VLTaskGroup>(nullptr);
    // The block does nothing and the task is not run here. It is there for the line that describes
    // it.
    auto first = VLBlockTask::taskWithBlock([](std::optional<ns::Error>&) {});
    first->setIconName("TWRepair");
    one->addTask(first);
    auto content = VLStatusItemContent::placeholderContentWithFutureTask(one);
    // One heading and one line for the task.
    ASSERT_EQ(content.size(), 2);
    // The titles are stored as attributed strings, so this takes out the plain text for
    // comparison.
    auto text = [](const QVariant& e) {
        return e.toMap().value(QString::fromLatin1(VLContentAttributedStringValueKey)).value<ns::AttributedString>().string();
    };
    EXPECT_EQ(text(content[0]), QStringLiteral("The following task will be performed:"));
    EXPECT_TRUE(content[0].toMap().value(QString::fromLatin1(VLContentDisabledKey)).toBool());
    EXPECT_EQ(content[1].toMap().value(QString::fromLatin1(VLContentIconNameKey)).toString(), QStringLiteral("TWRepair"));
    EXPECT_TRUE(content[1].toMap().value(QString::fromLatin1(VLContentDisabledKey)).toBool());
    auto second = VLBlockTask::taskWithBlock([](std::optional<ns::Error>&) {}); // no icon name
    one->addTask(second);
    // The content is built from the tasks the group holds at the time of the call, so it is asked
    // for again after the second task is added.
    content = VLStatusItemContent::placeholderContentWithFutureTask(one);
    ASSERT_EQ(content.size(), 3);
    EXPECT_EQ(text(content[0]), QStringLiteral("The following tasks will be performed:"));
    EXPECT_EQ(content[2].toMap().size(), 2) << "a class without an icon name: title and status only";
    const auto described = VLStatusItemContent::placeholderContentWithDescriptions({QStringLiteral("Scan"), QStringLiteral("Spare")});
    // Again a heading and one line for each description, so the last description is at index 2.
    ASSERT_EQ(described.size(), 3);
    EXPECT_EQ(text(described[2]), QStringLiteral("Spare"));
    EXPECT_EQ(described[2].toMap().value(QString::fromLatin1(VLContentStatusKey)).toUInt(), 1u);

    auto apfs = KTMedia::initWithDeviceName("nvme0n1p2", {});
    // Media fields are changed inside modify(). Only the file system type is set, as that is what
    // selects the stronger warning.
    apfs->modify([](KTMediaFields& f) { f.e_fsType = kKTMediaFSTypeAPFS; });
    const QVariantMap warning = VLStatusItemContent::unresponsiveSystemWarningForMedia(apfs);
    EXPECT_EQ(text(warning), QStringLiteral("Your computer will be completely unresponsive while the startup drive is "
                                            "being checked. Do not force restart your computer."));
    EXPECT_EQ(warning.value(QString::fromLatin1(VLContentStatusKey)).toUInt(), 3u);
    // This one has a device name and no file system type, so it must fall back to the milder
    // wording.
    auto ext4 = KTMedia::initWithDeviceName("sda1", {});
    EXPECT_EQ(text(VLStatusItemContent::unresponsiveSystemWarningForMedia(ext4)),
              QStringLiteral("Your computer may be slow or unresponsive while the startup drive is being checked."));
}

TEST_F(StatusViewTest, ReadsAsAListOfNamedItemsToAssistiveTechnology)
{
    view->setItemPrototype(listPrototype());
    QVariantList list;
    list.push_back(entry(QStringLiteral("Macintosh HD")));
    list.push_back(entry(QStringLiteral("Backup")));
    list.push_back(entry(QStringLiteral("Recovery"), true));
    view->setContent(list);
    window->show();
    settle();
    // One entry is selected and another is disabled, so the loop below can tell the two states
    // apart, and neither holds for the first entry.
    view->setSelectionIndexes(VLIndexSet{1});
    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(view);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::List);
    ASSERT_EQ(a->childCount(), 3);
    const QStringList names{QStringLiteral("Macintosh HD"), QStringLiteral("Backup"), QStringLiteral("Recovery")};
    for (int i = 0; i < 3; ++i) {
        QAccessibleInterface* c = a->child(i);
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->role(), QAccessible::ListItem);
        EXPECT_EQ(c->text(QAccessible::Name), names[i]);
        EXPECT_EQ(c->state().selected, i == 1) << i;
        EXPECT_EQ(c->state().disabled, i == 2) << i;
        EXPECT_EQ(c->parent(), a);
        // Parent and index are checked from the child's side too, because a reader moves through
        // the tree in both directions.
        EXPECT_EQ(a->indexOfChild(c), i);
        // Assistive technology may hold on to an interface, so asking again must return the same
        // object and not a new one for the same entry.
        EXPECT_EQ(a->child(i), c) << "the same interface each time";
    }
    // Pressing an item selects it, as a click does.
    auto* action = a->child(0)->actionInterface();
    ASSERT_NE(action, nullptr);
    action->doAction(QAccessibleActionInterface::pressAction());
    EXPECT_EQ(view->selectionIndexes(), (VLIndexSet{0}));
    // Fewer entries: the extra items are no longer valid.
    QAccessibleInterface* third = a->child(2);
    // The interface of the third entry was fetched while the entry existed. It must remain an
    // object that can be asked, and answer that it is no longer valid.
    view->setContent(entries(2));
    EXPECT_FALSE(third->isValid());
    EXPECT_EQ(a->childCount(), 2);
}

TEST_F(StatusViewTest, TabVisitsTheSameWidgetsBothWaysAndEachReachesTheWindow)
{
    auto* field = new QLineEdit(window.get());
    field->setAccessibleName(QStringLiteral("Name"));
    auto* button = new QPushButton(QStringLiteral("Start"), window.get());
    // The fixture's layout holds just the status view, so these two are added after it to give the
    // Tab key something before and behind the list.
    window->layout()->addWidget(field);
    window->layout()->addWidget(button);
    view->setItemPrototype(listPrototype());
    view->setContent(entries(3));
    window->show();
    settle();
    window->activateWindow();
    field->setFocus();
    settle();
    // Follows the focus chain one way and collects the widgets that Tab stops at, starting from
    // the focused widget, or from the field when none has the focus. It ends on coming back to the
    // start.
    auto walk = [&](bool forward) {
        std::vector<QWidget*> seen;
        QWidget* start = QApplication::focusWidget() ? QApplication::focusWidget() : field;
        QWidget* w = start;
        // The limit of 10 ends the walk even if the chain does not lead back to the start.
        for (int i = 0; i < 10; ++i) {
            seen.push_back(w);
            w = forward ? w->nextInFocusChain() : w->previousInFocusChain();
            while (w && (w->focusPolicy() & Qt::TabFocus) != Qt::TabFocus) w = forward ? w->nextInFocusChain() : w->previousInFocusChain();
            if (!w || w == start) break;
        }
        return seen;
    };
    auto forward = walk(true);
    auto backward = walk(false);
    EXPECT_EQ(forward.size(), backward.size());
    // The two walks meet the same widgets in opposite order, so both lists are sorted before they
    // are compared.
    std::sort(forward.begin(), forward.end());
    std::sort(backward.begin(), backward.end());
    EXPECT_EQ(forward, backward);
    EXPECT_NE(std::find(forward.begin(), forward.end(), view), forward.end()) << "the list takes the focus";
    QAccessibleInterface* windowInterface = QAccessible::queryAccessibleInterface(window.get());
    for (QWidget* w : forward) {
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(a, nullptr);
        // Line edits, push buttons and the status view are let through here without a name. The
        // names of the view and the button are checked on their own at the end of the test.
        EXPECT_FALSE(a->text(QAccessible::Name).isEmpty() && qobject_cast<QLineEdit*>(w) == nullptr &&
                     qobject_cast<QPushButton*>(w) == nullptr && w != view)
            << "named: " << w->metaObject()->className();
        // The climb stops after 20 steps, so a loop among the parents ends in a failed check and
        // not in a hang.
        int depth = 0;
        while (a && a != windowInterface && depth++ < 20) a = a->parent();
        EXPECT_EQ(a, windowInterface) << w->metaObject()->className();
    }
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(view)->text(QAccessible::Name).isEmpty());
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(button)->text(QAccessible::Name).isEmpty());
}

TEST_F(StatusViewTest, LeavesPicturesOfEveryStatusSelectedOrNot)
{
    view->setItemPrototype(listPrototype());
    QVariantList list;
    // The position of a name in this array is the status code it is shown with, from 0 to 7.
    const char* names[] = {"None", "Info", "Success", "Warning", "Error", "Busy", "Active", "Waiting"};
    for (unsigned code = 0; code < 8; ++code) {
        QVariantMap e = entry(QString::fromLatin1(names[code]));
        e[QString::fromLatin1(VLContentStatusKey)] = code;
        list.push_back(e);
    }
    view->setContent(list);
    QPalette palette = window->palette();
    palette.setColor(QPalette::Inactive, QPalette::Highlight, QColor(150, 150, 160));
    // A palette set on the window is passed on to its children, so the entries pick up the grey
    // without being touched themselves.
    window->setPalette(palette); // the window not key shows grey selections
    // Eight rows of 40 and 10 to spare, so all the entries are in the picture without scrolling.
    window->resize(420, 8 * 40 + 10);
    window->show();
    settle();
    velmora_test::saveScreenshots(*window, "presentation", "status_codes_unselected");
    // Every entry selected, with the window active and not.
    std::vector<std::size_t> all(8);
    // Fills the vector with 0 to 7, the index of each entry.
    std::iota(all.begin(), all.end(), 0);
    view->setSelectionIndexes(VLIndexSet(all));
    window->activateWindow();
    settle();
    // Not every platform activates windows, so the picture's name tells which of the two states it
    // really shows.
    velmora_test::saveScreenshots(*window, "presentation",
                                  window->isActiveWindow() ? "status_codes_selected_key" : "status_codes_selected");
    QWidget other;
    other.show();
    other.activateWindow();
    settle();
    // This picture makes sense only if the other window did take the activation. Where it did not,
    // it would repeat the one before.
    if (!window->isActiveWindow()) velmora_test::saveScreenshots(*window, "presentation", "status_codes_selected_not_key");
    // The pseudo-localised titles still fit.
    QVariantList longer;
    for (const QVariant& e : list) {
        // The map is a copy, so the status code stays with the entry and only the title is
        // replaced.
        QVariantMap d = e.toMap();
        d[QString::fromLatin1(VLContentStringValueKey)] = velmora_test::pseudoLocalized(d.value(QString::fromLatin1(VLContentStringValueKey)).toString());
        longer.push_back(d);
    }
    view->setContent(longer);
    settle();
    // A list of the cut labels is kept, so that a failure can name them and not just report that
    // there were some.
    const auto cut = velmora_test::cutLabels(view);
    EXPECT_TRUE(cut.empty()) << velmora_test::describeCut(cut);
}

// A status title takes the theme's text colour; where that colour is the
// palette's own, the title is drawn in the palette in use, so that a title
// made under one palette still reads after the desktop switches to the
// other (contrast of the pixels drawn, at least 4.5, light text on dark).
TEST_F(StatusViewTest, StatusTitlesReadOnTheirBackgroundAfterAPaletteSwitch)
{
    view->setItemPrototype(listPrototype());
    window->resize(420, 60);
    window->show();
    // The title is made once under each palette and drawn under both, which gives four
    // combinations.
    for (const bool madeDark : {false, true}) {
        SCOPED_TRACE(madeDark ? "made under the dark palette" : "made under the light palette");
        // The palette sits in an optional so that it can be ended and replaced in the middle of a
        // pass while the title stays as it was made.
        std::optional<velmora_test::ScopedPalette> palette(std::in_place, madeDark);
        // The pages' theme: the palette's text colour, a variant per
        // appearance.
        auto theme = KTUITheme::create();
        // This colour is tied to the palette's text role and is not a fixed value, so it can
        // follow when the palette changes.
        theme->setForegroundColor(KTColor::systemColor(QPalette::Text));
        theme->createVariants();
        KTUIThemeScope scope(theme);
        QVariantMap e;
        // The title takes its colour from the theme at this point, while the palette is the one
        // named by madeDark.
        e[QString::fromLatin1(VLContentAttributedStringValueKey)] =
            QVariant::fromValue(VLStatusTitles::statusTitleWithString(QStringLiteral("Checking the volume")));
        e[QString::fromLatin1(VLContentStatusKey)] = static_cast<unsigned>(VLStatusItemStatusInfo);
        view->setContent(QVariantList{e});
        settle();
        // The palette the title was made under comes first and then the other one. The title is
        // not made again between them.
        for (const bool dark : {madeDark, !madeDark}) {
            SCOPED_TRACE(dark ? "drawn dark" : "drawn light");
            // The old palette is ended before the new one is set up, so the two do not overlap.
            palette.reset();
            palette.emplace(dark);
            settle();
            // The table may also hold cells that are out of use, so the label is picked by its
            // text and by whether its entry would show in the window.
            ns::AttributedLabel* title = nullptr;
            for (auto* item : view->findChildren<VLStatusItemView*>())
                for (auto* field : item->findChildren<ns::AttributedLabel*>())
                    if (item->isVisibleTo(window.get()) && field->stringValue() == QStringLiteral("Checking the volume"))
                        title = field;
            ASSERT_TRUE(title) << "the title is shown";
            // The contrast is measured on the pixels drawn and not on the colours asked for, so it
            // also covers what the palette does to the text on its way to the screen.
            const auto drawn = velmora_test::drawnText(*title);
            EXPECT_GE(drawn.contrast(), 4.5);
            EXPECT_EQ(drawn.isLight(), dark);
        }
        // At this point the palette in force is the opposite of madeDark. The name tells how the
        // title was made and not what the picture is drawn in.
        velmora_test::saveScreenshots(*window, "presentation",
                                      madeDark ? "status_title_made_dark" : "status_title_made_light");
    }
}

TEST_F(StatusViewTest, LeavesAPictureOfAGridOfTools)
{
    view->setItemPrototype(gridPrototype());
    view->setGridLayout(true);
    QVariantList list;
    for (const char* title : {"Information", "Initialize", "Repair", "Physical Check", "Secure Erase", "Speed Test"}) {
        QVariantMap e = entry(QString::fromLatin1(title));
        QImage icon(128, 128, QImage::Format_ARGB32);
        // Plain blue squares stand for the tools' icons, so the picture does not depend on image
        // files.
        icon.fill(QColor(70, 130, 200));
        e[QString::fromLatin1(VLContentIconKey)] = icon;
        list.push_back(e);
    }
    view->setContent(list);
    // With columns of at least 152 points, 700 points hold four, so the six tools run on to a
    // second row.
    window->resize(700, 420);
    window->show();
    settle();
    velmora_test::saveScreenshots(*window, "presentation", "status_view_grid");
    // The picture itself is for people to look at. This is the part that can fail: no title may be
    // cut off in its grid cell.
    const auto cut = velmora_test::cutLabels(view);
    EXPECT_TRUE(cut.empty()) << velmora_test::describeCut(cut);
}

// In a list, the one column is as wide as the table and every entry's view
// fills its cell: as wide as the table, as tall as the prototype's minimum
// size, at every width the view takes. The prototypes are made the ways
// pages make them, one the narrow frame of a view controller's view.
TEST_F(StatusViewTest, ListEntriesSpanTheTableAndTakeTheMinimumItemHeight)
{
    struct Case {
        const char* what;
        // A function and not a ready view, so that each case makes its prototype when its turn
        // comes, after the application exists.
        std::function<VLStatusItemView*()> make;
        double height; // the minimum height of the control size
    };
    const Case cases[] = {
        {"made as a view controller's view", [] { return VLStatusItemView::initWithNibName(); }, 148},
        {"small, made as a view controller's view",
         [] {
             auto* p = VLStatusItemView::initWithNibName();
             p->setControlSize(1);
             return p;
         },
         74},
        {"mini, wider than the table", [] {
             auto* p = new VLStatusItemView;
             p->setControlSize(2);
             p->resize(900, 40);
             return p;
         },
         40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A view of its own each: cells kept for reuse are copies of the
        // prototype they were made from.
        auto window = std::make_unique<QWidget>();
        // The window and view made here hide the fixture's members of the same names for the rest
        // of the loop.
        auto* layout = new QVBoxLayout(window.get());
        auto* view = new VLStatusView(QRect(0, 0, 200, 200));
        // This layout keeps its default margins, unlike the fixture's, so the view is narrower
        // than the window. The checks therefore compare with the viewport and not with 520 or 360.
        layout->addWidget(view);
        view->setPrepareItemHandler(VLStatusViewStandardPrepareItemHandler);
        view->setItemPrototype(c.make());
        view->setContent(entries(3));
        window->resize(520, 600);
        window->show();
        settle();
        // The second width is smaller than the first, so cells already made for 520 points have to
        // shrink along with the table.
        for (int width : {520, 360}) {
            window->resize(width, 600);
            settle();
            VLStatusTableView* table = view->itemsTable();
            ASSERT_EQ(table->numberOfColumns(), 1);
            EXPECT_EQ(table->width(), view->viewport()->width());
            EXPECT_EQ(table->columnWidth(0), table->width());
            int cells = 0;
            for (const auto& [key, cell] : table->cellsInUse()) {
                auto* item = dynamic_cast<VLStatusItemView*>(cell);
                // Cells put aside for reuse are hidden and may keep an old frame, so they are
                // passed over. The count at the end makes sure that enough cells were examined.
                if (!item || !item->isVisible()) continue;
                ++cells;
                const QRect frame = item->geometry();
                EXPECT_EQ(frame.left(), 0) << "row " << key.second;
                EXPECT_EQ(frame.width(), table->width()) << "row " << key.second << " at " << width;
                // The height comes from the control size and not from the frame the prototype was
                // given.
                EXPECT_EQ(frame.height(), c.height) << "row " << key.second;
                // The cell's position is relative to the widget and the row's to the scrolled
                // content. Adding the scroll offset brings both to the same origin.
                EXPECT_EQ(frame.top() + table->scrollOffset(), table->rectOfRow(key.second).top());
                // The title reaches across the entry, beside the icon.
                const QRect title = item->textField()->geometry();
                // For the three control sizes this gives 128 + 8 = 136, 64 + 8 = 72 and 32 + 8 =
                // 40.
                EXPECT_EQ(title.left(), static_cast<int>(item->imageSize()) + 8);
                EXPECT_EQ(title.right() + 1, frame.width() - 4) << "row " << key.second;
                EXPECT_GE(item->imageView()->geometry().top(), 0);
                EXPECT_LE(item->imageView()->geometry().bottom(), frame.height() - 1);
            }
            // Even at the tallest, three rows of 148 make 444 points, so nothing needs to be
            // scrolled into sight.
            EXPECT_EQ(cells, 3) << "every entry shows in the 600-point window";
        }
    }
}

// Every control that assistive technology reaches in a page with a status
// view has a name: the list, its items, the entries' buttons.
TEST_F(StatusViewTest, EveryControlReachedHasAnAccessibleName)
{
    auto* prototype = listPrototype();
    // The button is put on the prototype and the cells get their own through its copies.
    prototype->setButtonView(VLStatusItemView::defaultButtonView());
    view->setItemPrototype(prototype);
    // The standard handler fills in the entry first and the button title is added after it. With
    // an empty title the button would be hidden, and the walk below could not check its name.
    view->setPrepareItemHandler([](VLStatusItemView* item, const QVariant& e) {
        VLStatusViewStandardPrepareItemHandler(item, e);
        item->setButtonTitle(QStringLiteral("Eject"));
    });
    view->setContent(entries(6));
    window->show();
    settle();
    auto* page = new QPushButton(QStringLiteral("Start"));
    view->setSelectionIndexes(VLIndexSet{0});
    view->setItemContentView(page);
    settle();
    // Only controls a user works with need a name here. Containers and plain text are visited but
    // not checked.
    const std::set<QAccessible::Role> controls{QAccessible::Button,   QAccessible::PushButton, QAccessible::ListItem,
                                               QAccessible::List,     QAccessible::CheckBox,   QAccessible::EditableText,
                                               QAccessible::ComboBox, QAccessible::Slider,     QAccessible::RadioButton};
    int visited = 0;
    // The walk calls itself for the children, which a lambda held in auto cannot do, so it is kept
    // in a std::function. The depth limit of 12 ends it if the tree should loop.
    std::function<void(QAccessibleInterface*, int)> walk = [&](QAccessibleInterface* a, int depth) {
        if (!a || depth > 12) return;
        ++visited;
        // An invisible control is excused from having a name, but its children are still visited.
        if (controls.count(a->role()) && !a->state().invisible) {
            EXPECT_FALSE(a->text(QAccessible::Name).isEmpty()) << "role " << a->role() << " at depth " << depth;
        }
        for (int i = 0; i < a->childCount(); ++i) walk(a->child(i), depth + 1);
    };
    walk(QAccessible::queryAccessibleInterface(window.get()), 0);
    // Guards against an empty success: with too few interfaces visited, the name checks above
    // would have had next to nothing to look at.
    EXPECT_GT(visited, 6);
    // Clearing the selection makes the view let go of the page, so that deleting it on the next
    // line does not pull it out from under the view.
    view->deselectAll();
    delete page;
}

} // namespace status_view_tests
