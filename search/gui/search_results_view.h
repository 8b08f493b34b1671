// QNSearchResultsView: the results of a QNSearchController as a list of
// all results or an outline of their folder tree, switched by a
// two-segment selector, with check boxes, a tooltip per result, a column
// menu for the list, showing in the file manager and the preview panel.
//
//   auto* results = new QNSearchResultsView(controller, defaults, VLLimitedSystem(), page);
//   layout->addWidget(results->selector());   // where the page wants it (it starts in the view's own bar)
//   layout->addWidget(results);
//
// The view registers itself as the controller's views and refreshes when
// it is told (updateViews). The choice of view is stored under "TNTabID"
// followed by the controller's tool identifier: "TNTabList" shows the
// list, anything else (none included) the outline. Columns "State",
// "Main" and "Size" always stay; the list's header menu adds and removes
// "Size", "DateModified", "DateCreated", "DateAccessed" and "Kind" (not
// stored). The "State" header toggles every mark ("Check/Uncheck All").
//
// Tooltips: none for a folder or a result not placed yet; "The item is no
// longer accessible." for a removed item; else its dates ("Unknown" for
// none), then "Duplicate of: " and the master below the searched folder,
// or its description. A removed item's name is red and its box disabled.
//
// Showing and previewing act on the list's selected result, when the
// controller's delegate allows its path (no delegate: refused); a
// duplicate's master is shown too. The preview panel (ns::PreviewPanel)
// takes the flat list as its items; the space bar toggles it while the
// list shows. Nothing here opens or runs a file. Main thread only.
#pragma once

#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "search/gui/table_header_view.h"
#include "search/search_controller.h"

namespace ns {
class UserDefaults;
}
class QAbstractButton;
class QButtonGroup;
class QStackedWidget;
class QTableView;
class QTreeView;
class QNResultCell;
class QNSearchResultListModel;
class QNSearchResultTreeModel;

class QNSearchResultsView : public QWidget, public QNTableHeaderMenuDelegate {
public:
    static constexpr int kListTab = 0;
    static constexpr int kOutlineTab = 1;

    QNSearchResultsView(std::shared_ptr<QNSearchController> controller, std::shared_ptr<ns::UserDefaults> defaults = nullptr,
                        bool limitedSystem = false, QWidget* parent = nullptr);
    ~QNSearchResultsView() override;

    QNSearchController& controller() const { return *controller_; }
    QTableView* resultsTableView() const { return table_; }
    QTreeView* resultsOutline() const { return outline_; }
    QNSearchResultListModel* listModel() const { return listModel_; }
    QNSearchResultTreeModel* treeModel() const { return treeModel_; }
    QNResultCell* listCell() const { return listCell_; }
    // The two-segment selector (a page may move it into its own bar) and
    // its buttons.
    QWidget* selector() const { return selector_; }
    QAbstractButton* listButton() const;
    QAbstractButton* outlineButton() const;

    int selectedTab() const;
    // What the selector does: shows the tab and stores the choice.
    void selectTab(int tab);
    QWidget* activeView() const;
    // The defaults key of the stored choice.
    std::string tabDefaultsKey() const { return "TNTabID" + controller_->toolID(); }

    // Reloads the view on show and the preview panel's items.
    void updateViews();
    QNSearchController::Node tableSelectedEntry() const;
    void tableRevealFile();
    void tableQuicklookFile();

    QMenu* tableViewHeaderMenu(QAbstractItemView* view) override;
    void columnMenuItemSelected(const std::string& identifier);
    static std::vector<std::string> allColumnIdentifiers();
    static std::vector<QString> allColumnNames();

    // The preview panel.
    long quicklookPreviewIndex() const;
    void togglePreviewPanel();
    void reloadQuicklookPreview();
    void reloadQuicklookData();
    bool controlsPreviewPanel() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    class Link;
    void setUpList(bool limitedSystem);
    void setUpOutline();
    void showTab(int tab);
    void headerClicked(int section, bool outline);
    bool allows(const std::string& path) const;

    std::shared_ptr<QNSearchController> controller_;
    std::shared_ptr<ns::UserDefaults> defaults_;
    std::shared_ptr<Link> link_;
    QWidget* selector_ = nullptr;
    QButtonGroup* segments_ = nullptr;
    QStackedWidget* tabs_ = nullptr;
    QTableView* table_ = nullptr;
    QTreeView* outline_ = nullptr;
    QNSearchResultListModel* listModel_ = nullptr;
    QNSearchResultTreeModel* treeModel_ = nullptr;
    QNResultCell* listCell_ = nullptr;
    QNResultCell* outlineCell_ = nullptr;
};
