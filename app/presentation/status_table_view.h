// VLStatusTableView: the table inside a status view. It holds the columns
// (each with an identifier and a width), the rows and their heights, and
// the cell widgets of the rows that show: only cells in or near the visible
// part exist, and a cell that scrolls out goes to a pool under its object
// name (its identifier), from which makeViewWithIdentifier hands it out
// again. Rows run top to bottom; a group row's cell spans the whole width.
//
// The table asks its data source (the status view) for the number of rows,
// each row's height, whether a row is a group row and the cell of a column
// and row. It is the status view's viewport: the status view scrolls it and
// passes mouse and key events on to it. Main thread only.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

class VLStatusTableView;

class VLStatusTableDataSource {
public:
    virtual ~VLStatusTableDataSource() = default;
    virtual int numberOfRowsInTableView(VLStatusTableView& table) = 0;
    // The cell for column (its index) and row; null for none.
    virtual QWidget* tableViewViewForTableColumn(VLStatusTableView& table, int column, int row) = 0;
    virtual double tableViewHeightOfRow(VLStatusTableView& table, int row) = 0;
    virtual bool tableViewIsGroupRow(VLStatusTableView& table, int row) = 0;
};

class VLStatusTableView : public QWidget {
public:
    struct Column {
        QString identifier;
        double width = 0;
    };
    enum class ColumnAutoresizing { none, reverseSequential };

    explicit VLStatusTableView(QWidget* parent = nullptr);
    ~VLStatusTableView() override;

    void setDataSource(VLStatusTableDataSource* source) { dataSource_ = source; }
    VLStatusTableDataSource* dataSource() const { return dataSource_; }

    // Columns.
    int numberOfColumns() const { return static_cast<int>(columns_.size()); }
    const std::vector<Column>& tableColumns() const { return columns_; }
    void addTableColumn(const QString& identifier);
    void removeTableColumn(int index);
    double columnWidth(int index) const;
    void setColumnWidth(int index, double width);
    void setColumnAutoresizing(ColumnAutoresizing style);
    ColumnAutoresizing columnAutoresizing() const { return autoresizing_; }
    // The index of the column with that identifier; -1 for none.
    int columnWithIdentifier(const QString& identifier) const;

    // Rows.
    int numberOfRows() const { return static_cast<int>(heights_.size()); }
    double rowHeight() const { return rowHeight_; }
    void setRowHeight(double height);
    // Rectangle of a row or a cell in the table's own (unscrolled)
    // coordinates; empty outside the table.
    QRect rectOfRow(int row) const;
    QRect frameOfCell(int column, int row) const;
    // The row and column at a point of the unscrolled table; -1 for none.
    int rowAtPoint(int y) const;
    int columnAtPoint(int x) const;
    int totalHeight() const;
    // Where the top of the visible part lies (set by the status view).
    int scrollOffset() const { return offset_; }
    void setScrollOffset(int offset);
    // The scroll position that shows row (unchanged when it shows already).
    int offsetShowingRow(int row) const;

    // Updates: between beginUpdates and endUpdates a reload only marks the
    // table; endUpdates of the outermost pair reloads once.
    void beginUpdates();
    void endUpdates();
    // Asks the data source again for everything; every cell goes back to
    // the pool.
    void reloadData();
    // How many times the rows were read again (reloads done).
    int reloadCount() const { return reloads_; }
    // Lays out the cells of the visible rows (made when missing).
    void tile();

    // Cells.
    // A pooled cell with that identifier, taken out of the pool; null when
    // there is none.
    QWidget* makeViewWithIdentifier(const QString& identifier);
    // The cell shown at column and row; with makeIfNecessary one is made
    // (also for a row out of sight, until the next tile) when there is none.
    QWidget* viewAtColumn(int column, int row, bool makeIfNecessary);
    // Every cell in use now, with its column and row.
    std::vector<std::pair<std::pair<int, int>, QWidget*>> cellsInUse() const;
    // The rows whose cells show (first, last), (-1, -1) when none.
    std::pair<int, int> visibleRows() const;

    // Mouse: the cell of the last click ((-1, -1) outside any), and the
    // handlers the status view installs.
    int clickedRow() const { return clickedRow_; }
    int clickedColumn() const { return clickedColumn_; }
    void setAction(std::function<void()> action) { action_ = std::move(action); }
    void setDoubleAction(std::function<void()> action) { doubleAction_ = std::move(action); }
    // Called by the status view with the event positions in this widget.
    void mouseDown(const QPoint& position);
    void mouseUp(const QPoint& position);
    void mouseDoubleClick(const QPoint& position);

    // Key handling beyond the table's own: the Delete key's hook (answers
    // whether the key was used).
    void setDeleteHandler(std::function<bool()> handler) { deleteHandler_ = std::move(handler); }
    // True when the table used the key.
    bool keyDown(int key, Qt::KeyboardModifiers modifiers, const QString& text);

    // Whether the enclosing scroll bars draw over the content (as the style
    // says).
    bool usesOverlayScrollers() const;
    // Overrides the style's answer (nullopt: the style decides again).
    void setUsesOverlayScrollers(std::optional<bool> overlay) { overlay_ = overlay; }

    // Called after the table's height changed (rows reloaded), so that the
    // scroll view sets its range.
    void setContentSizeHandler(std::function<void()> handler) { contentSizeChanged_ = std::move(handler); }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    using CellKey = std::pair<int, int>; // (column, row); column -1 for a group row's cell
    void recycle(QWidget* cell);
    void placeCell(const CellKey& key, QWidget* cell) const;
    void autoresizeColumns();
    QWidget* makeCell(int column, int row);

    VLStatusTableDataSource* dataSource_ = nullptr;
    std::vector<Column> columns_;
    ColumnAutoresizing autoresizing_ = ColumnAutoresizing::reverseSequential;
    double rowHeight_ = 17;
    std::vector<int> heights_;
    std::vector<int> tops_;
    std::vector<bool> groupRows_;
    std::map<CellKey, QWidget*> cells_;
    std::multimap<QString, QWidget*> pool_;
    int offset_ = 0;
    int updateDepth_ = 0;
    bool reloadPending_ = false;
    int reloads_ = 0;
    bool tiling_ = false;
    int clickedRow_ = -1;
    int clickedColumn_ = -1;
    std::pair<int, int> pressedCell_{-1, -1};
    std::function<void()> action_;
    std::function<void()> doubleAction_;
    std::function<bool()> deleteHandler_;
    std::function<void()> contentSizeChanged_;
    std::optional<bool> overlay_;
};
