// The layout managers of a status view: how content indexes map to the
// table's cells, how many rows the content takes, and how the columns are
// sized.
//
//   VLStatusViewDefaultLayoutManager   a list: entries fill the columns row by row
//                                      (one column: one entry a row)
//   VLStatusViewGridLayoutManager      a grid whose column count follows the width
//   VLStatusViewGroupLayoutManager     a grid of groups: a narrow label column with
//                                      each group's title written downward, every
//                                      group on rows of its own, a thin separator
//                                      row between groups
//
// and the two cells the group layout puts into the table: VLGroupLabelView
// (one row's part of a group's title) and VLGroupSeparatorView (the line
// between groups). Rows and columns count from 0; -1 means none. Main
// thread only.
#pragma once

#include <QRectF>
#include <QVariant>
#include <QWidget>

#include <cstddef>
#include <memory>
#include <vector>

#include "platform/qt/attributed_string.h"

class VLStatusTableView;

// The content of a status view: its entries, in order.
using VLStatusContent = QVariantList;

class VLStatusViewLayoutManager {
public:
    virtual ~VLStatusViewLayoutManager() = default;

    virtual std::size_t numberOfRowsInTable(VLStatusTableView& table, const VLStatusContent& content) = 0;
    virtual int firstContentColumnForTableView(const VLStatusTableView& table) const = 0;
    virtual long tableViewRowForContentIndex(const VLStatusTableView& table, std::size_t index,
                                             const VLStatusContent& content) const = 0;
    virtual long tableViewColumnForContentIndex(const VLStatusTableView& table, std::size_t index,
                                                const VLStatusContent& content) const = 0;
    virtual long tableViewContentIndexForTableColumn(const VLStatusTableView& table, long column, long row,
                                                     const VLStatusContent& content) const = 0;

    // Optional steps: a manager that lays out columns answers true to
    // respondsToLayout, one that makes cells of its own to
    // respondsToViewForTableColumn.
    virtual bool respondsToLayout() const { return false; }
    virtual void layoutTableView(VLStatusTableView&, const QRectF&, double, const VLStatusContent&) {}
    // A height above 0 overrides the status view's answer.
    virtual double tableViewHeightOfRow(const VLStatusTableView&, long) const { return 0; }
    virtual bool respondsToViewForTableColumn() const { return false; }
    virtual QWidget* tableViewViewForTableColumn(VLStatusTableView&, int, long) { return nullptr; }
};

// Which entries form which group.
class VLStatusViewGroupDelegate {
public:
    virtual ~VLStatusViewGroupDelegate() = default;
    struct Range {
        std::size_t location = 0;
        std::size_t length = 0;
    };
    virtual std::size_t numberOfGroups() const = 0;
    virtual Range rangeOfMembersInGroup(std::size_t group) const = 0;
    virtual QString titleOfGroup(std::size_t group) const = 0;
    virtual bool isContentMemberOfGroup(const QVariant& entry, std::size_t group) const = 0;
};

class VLStatusViewDefaultLayoutManager : public VLStatusViewLayoutManager {
public:
    // Appends a column named after the number of columns before it ("0",
    // "1", …).
    static void addColumnToTable(VLStatusTableView& table);

    std::size_t numberOfRowsInTable(VLStatusTableView& table, const VLStatusContent& content) override;
    int firstContentColumnForTableView(const VLStatusTableView&) const override { return 0; }
    long tableViewRowForContentIndex(const VLStatusTableView& table, std::size_t index,
                                     const VLStatusContent& content) const override;
    long tableViewColumnForContentIndex(const VLStatusTableView& table, std::size_t index,
                                        const VLStatusContent& content) const override;
    long tableViewContentIndexForTableColumn(const VLStatusTableView& table, long column, long row,
                                             const VLStatusContent& content) const override;
};

class VLStatusViewGridLayoutManager : public VLStatusViewDefaultLayoutManager {
public:
    bool respondsToLayout() const override { return true; }
    // floor(width / minimum) columns (at least 1) of equal width; a change
    // of up to 5 points with the same count changes nothing.
    void layoutTableView(VLStatusTableView& table, const QRectF& rect, double minimumColumnWidth,
                         const VLStatusContent& content) override;
};

class VLStatusViewGroupLayoutManager : public VLStatusViewLayoutManager {
public:
    static constexpr double kLabelColumnWidth = 26;
    static constexpr double kSeparatorRowHeight = 6;

    explicit VLStatusViewGroupLayoutManager(std::weak_ptr<VLStatusViewGroupDelegate> delegate = {})
        : delegate_(std::move(delegate))
    {
    }

    std::shared_ptr<VLStatusViewGroupDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<VLStatusViewGroupDelegate> delegate) { delegate_ = std::move(delegate); }
    // For each group the rows it takes (first row, count), and the
    // separator rows, as the last row count found them.
    struct Rows {
        long first = 0;
        long count = 0;
        bool contains(long row) const { return row >= first && row < first + count; }
    };
    const std::vector<Rows>& groupRows() const { return groupRows_; }
    const std::vector<long>& separatorRows() const { return separatorRows_; }
    bool hasGroupRows() const { return computed_; }

    std::size_t numberOfRowsInTable(VLStatusTableView& table, const VLStatusContent& content) override;
    int firstContentColumnForTableView(const VLStatusTableView&) const override { return 1; }
    long tableViewRowForContentIndex(const VLStatusTableView& table, std::size_t index,
                                     const VLStatusContent& content) const override;
    long tableViewColumnForContentIndex(const VLStatusTableView& table, std::size_t index,
                                        const VLStatusContent& content) const override;
    long tableViewContentIndexForTableColumn(const VLStatusTableView& table, long column, long row,
                                             const VLStatusContent& content) const override;
    bool respondsToLayout() const override { return true; }
    void layoutTableView(VLStatusTableView& table, const QRectF& rect, double minimumColumnWidth,
                         const VLStatusContent& content) override;
    double tableViewHeightOfRow(const VLStatusTableView& table, long row) const override;
    bool respondsToViewForTableColumn() const override { return true; }
    QWidget* tableViewViewForTableColumn(VLStatusTableView& table, int column, long row) override;

    bool isSeparatorRow(long row) const;

private:
    // The group whose member the entry at index is, and the entry's
    // position in that group's rows.
    bool locate(const VLStatusTableView& table, std::size_t index, const VLStatusContent& content, long* row,
                long* column) const;

    std::weak_ptr<VLStatusViewGroupDelegate> delegate_;
    std::vector<Rows> groupRows_;
    std::vector<long> separatorRows_;
    bool computed_ = false;
};

// One row's part of a group's title, written downward in the label column.
class VLGroupLabelView : public QWidget {
public:
    enum State { firstRow = 1, lastRow = 2 };
    static constexpr char kIdentifier[] = "VLGroupLayoutViewID";

    explicit VLGroupLabelView(QWidget* parent = nullptr);

    void setAttributedStringValue(const ns::AttributedString& value);
    const ns::AttributedString& attributedStringValue() const { return value_; }
    int state() const { return state_; }
    void setState(int state);
    void prepareForReuse() { setState(0); }

    // The rectangle filled behind the title, and where the title is drawn
    // (before its centring along the area), for the bounds and state.
    static QRectF fillRect(const QRectF& bounds, int state);
    static QRectF titleArea(const QRectF& bounds, int state, double titleWidth);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    ns::AttributedString value_;
    int state_ = 0;
};

// The line between two groups.
class VLGroupSeparatorView : public QWidget {
public:
    static constexpr char kIdentifier[] = "VLGroupSeparatorViewID";

    explicit VLGroupSeparatorView(QWidget* parent = nullptr);
    bool first() const { return first_; }
    bool last() const { return last_; }
    void setFirst(bool first) { first_ = first; update(); }
    void setLast(bool last) { last_ = last; update(); }
    // The line's rectangle in bounds.
    QRectF lineRect(const QRectF& bounds) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool first_ = false;
    bool last_ = false;
};
