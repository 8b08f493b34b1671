// The item models of the search result views: the list (the controller's
// flat list, one row per result, columns by identifier) and the outline
// (the folder tree below the searched folder).
//
//   QNSearchResultListModel list(controller);
//   list.reload();                         // takes the rows anew (under the list's lock)
//   table->setModel(&list);
//
// Each reload copies the row set (the list, or every child list of the
// tree, under the controller's locks), so that the rows stay as the view
// knows them while the worker goes on; what a row shows is read from its
// result when the view asks (at paint time). Column identifiers: "State"
// (check box), "Main" (icon, name, location), "Size", "DateModified",
// "DateCreated", "DateAccessed", "Kind". Main thread only.
#pragma once

#include <QAbstractItemModel>
#include <QAbstractTableModel>
#include <QIcon>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "search/search_controller.h"

enum QNResultRole : int {
    QNResultNodeRole = Qt::UserRole + 0x514e, // the node's address as a quintptr
    QNResultRemovedRole,                      // the item no longer exists (bool)
};

// What the rows of both views show.
namespace QNResultTexts {
// The location line: the item's folder, the source path cut off its front
// when the folder begins with it (any letter case), then a leading "/" cut.
QString location(const QNSearchResult& result, const std::string& sourcePath);
// The tooltip of a node: none (empty) for a folder or a result not placed
// yet; see the views' header for the texts.
QString toolTip(const QNSearchController& controller, const QNSearchResultNode& node);
// The short date and time of a list column.
QString shortDate(const std::optional<ns::Date>& date);
QString longDate(const std::optional<ns::Date>& date);
// The file-type icon of a path (QMimeDatabase, else QFileIconProvider).
QIcon icon(const std::string& path);
QString roleDescription();
QString accessibleDescription(const QString& name, const QString& location);
} // namespace QNResultTexts

class QNSearchResultListModel : public QAbstractTableModel {
public:
    explicit QNSearchResultListModel(std::shared_ptr<QNSearchController> controller, QObject* parent = nullptr);

    void reload();
    QNSearchController::Node nodeAt(int row) const;
    int rowOf(const QNSearchResult* result) const;

    const std::vector<std::string>& columns() const { return columns_; }
    int columnOf(const std::string& identifier) const;
    void addColumn(const std::string& identifier);
    void removeColumn(const std::string& identifier);
    static QString titleOf(const std::string& identifier);

    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    // Orders the controller's flat list by the column's key and reloads.
    void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

private:
    std::shared_ptr<QNSearchController> controller_;
    std::vector<QNSearchController::Node> rows_;
    std::vector<std::string> columns_{"State", "Main", "Size"};
};

class QNSearchResultTreeModel : public QAbstractItemModel {
public:
    explicit QNSearchResultTreeModel(std::shared_ptr<QNSearchController> controller, QObject* parent = nullptr);
    ~QNSearchResultTreeModel() override;

    void reload();
    QNSearchController::Node nodeAt(const QModelIndex& index) const;
    const std::vector<std::string>& columns() const { return columns_; }
    int columnOf(const std::string& identifier) const;

    QModelIndex index(int row, int column, const QModelIndex& parent = {}) const override;
    QModelIndex parent(const QModelIndex& child) const override;
    int rowCount(const QModelIndex& parent = {}) const override;
    int columnCount(const QModelIndex& parent = {}) const override;
    bool hasChildren(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

private:
    struct Entry;
    Entry* entryOf(const QModelIndex& index) const;
    void fill(Entry& entry);

    std::shared_ptr<QNSearchController> controller_;
    std::unique_ptr<Entry> root_;
    std::vector<std::string> columns_{"State", "Main", "Size"};
};
