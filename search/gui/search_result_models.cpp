/*
 * Turns the results held by a search controller into rows for a flat list and a folder tree. Both
 * models answer a cell through the same two helpers, resultData for ordinary columns and stateData
 * for the check box column, and these take their words and icons from the QNResultTexts functions.
 * A model has no rows until reload is called, and a reload resets the attached view. Changes run
 * the other way: setData passes a tick to the controller, and the list's sort has the controller
 * order its results before reloading. An index handed out before a reload must not be used after
 * it.
 */
#include "search/gui/search_result_models.h"

#include <QFileIconProvider>
#include <QFileInfo>
#include <QHash>
#include <QMimeDatabase>
#include <QMimeType>
#include <QPainter>
#include <QPalette>
#include <QApplication>

#include <algorithm>

#include "base/byte_values.h"
#include "platform/foundation/date_formatter.h"
#include "uikit/cell_roles.h"

namespace {

QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

// Letter case is folded one byte at a time. The length test has to come first, since std::equal
// reads prefix.size() characters of text and would run past the end of a shorter one.
bool startsWithNoCase(const std::string& text, const std::string& prefix)
{
    if (prefix.size() > text.size()) return false;
    return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
        // The casts keep bytes above 0x7F from reaching std::tolower as negative values, for which
        // its behaviour is undefined.
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
}

// An absent date gives an empty string, which leaves a list cell blank. longDate tests for that
// case itself, because its callers need a word there.
QString dateText(const std::optional<ns::Date>& date, ns::DateFormatter::Style dateStyle,
                 ns::DateFormatter::Style timeStyle)
{
    if (!date) return {};
    ns::DateFormatter f;
    f.setDateStyle(dateStyle);
    f.setTimeStyle(timeStyle);
    return qs(f.stringFromDate(*date));
}

// The sort key of a list column.
std::string sortKeyOf(const std::string& identifier)
{
    if (identifier == "Size") return "size";
    if (identifier == "Main") return "displayName";
    if (identifier == "DateModified") return "modificationDate";
    if (identifier == "DateCreated") return "creationDate";
    if (identifier == "DateAccessed") return "accessDate";
    if (identifier == "Kind") return "kind";
    // An empty key marks a column that has no order, such as "State"; the list's sort returns
    // early on it.
    return {};
}

Qt::CheckState checkOf(QNCheckState state)
{
    // There is no default case, so a compiler that checks switches over enums can point here when
    // a new state is added. "off" leaves the switch and meets the final return.
    switch (state) {
    case QNCheckState::on: return Qt::Checked;
    case QNCheckState::mixed: return Qt::PartiallyChecked;
    case QNCheckState::off: break;
    }
    return Qt::Unchecked;
}

// What both views answer for a result's box, apart from its state: its
// name for assistive technology, its tooltip, and for a removed item the
// tooltip's word as its description (a disabled box is not heard).
QVariant stateData(const QNSearchController& controller, const QNSearchController::Node& node, int role)
{
    // The check state is missing here on purpose: the list has two states and the outline three,
    // so each model answers Qt::CheckStateRole before it calls this function.
    if (role == Qt::AccessibleTextRole) return QStringLiteral("Mark %1").arg(qs(node->displayName()));
    if (role == Qt::ToolTipRole) return QNResultTexts::toolTip(controller, *node);
    if (role == Qt::AccessibleDescriptionRole && node->isLeaf() && !QNSearchController::nodeExists(*node))
        return QNResultTexts::toolTip(controller, *node);
    return {};
}

// What both views answer for a column of a result, apart from the check box.
QVariant resultData(const QNSearchController& controller, const QNSearchController::Node& node,
                    const std::string& column, int role, bool large)
{
    // Existence is asked for on each call and not kept in the model, so a removed result can
    // change its colour and tooltip at the next repaint without a reload.
    const bool exists = QNSearchController::nodeExists(*node);
    if (role == Qt::ToolTipRole) return QNResultTexts::toolTip(controller, *node);
    // The address carries no ownership. It identifies the node and stays good while something
    // else, such as the model's own rows, holds the result.
    if (role == QNResultNodeRole) return QVariant::fromValue<quintptr>(reinterpret_cast<quintptr>(node.get()));
    if (role == QNResultRemovedRole) return !exists;
    if (column == "Main") {
        const QString name = qs(node->displayName());
        // The list passes large as true and gets the location line. The outline passes false, as
        // its tree already shows the folder.
        const QString location = large ? QNResultTexts::location(*node, controller.sourcePath()) : QString();
        switch (role) {
        case Qt::DisplayRole: return name;
        case KTSubtitleRole: return location;
        case Qt::DecorationRole:
            // A bundle is a folder on disk but is shown as one item, so it skips the folder
            // picture and gets an icon chosen from its path like a file.
            if (!node->isLeaf() && !node->isBundle())
                return QIcon::fromTheme(QStringLiteral("folder"), QFileIconProvider().icon(QFileIconProvider::Folder));
            return QNResultTexts::icon(node->path().value_or(""));
        case Qt::ForegroundRole: return exists ? QVariant() : QVariant(QColor(Qt::red));
        case Qt::AccessibleTextRole: return QNResultTexts::roleDescription();
        case Qt::AccessibleDescriptionRole: return QNResultTexts::accessibleDescription(name, location);
        default: return {};
        }
    }
    if (column == "Size") {
        if (role == Qt::DisplayRole) return qs(KTNumberByteValue::humanReadableStringFromByteCount(node->size()).str());
        // The plain number goes out beside the formatted text, so that a delegate can work with
        // the value without parsing a string such as a rounded size.
        if (role == KTRawDataRole) return QVariant::fromValue<qulonglong>(node->size());
        if (role == Qt::TextAlignmentRole) return QVariant(Qt::AlignRight | Qt::AlignVCenter);
        return {};
    }
    // The date and kind columns have text and nothing else; the roles shared by the columns were
    // answered above.
    if (role != Qt::DisplayRole) return {};
    if (column == "DateModified") return QNResultTexts::shortDate(node->modificationDate());
    if (column == "DateCreated") return QNResultTexts::shortDate(node->creationDate());
    if (column == "DateAccessed") return QNResultTexts::shortDate(node->accessDate());
    if (column == "Kind") return qs(node->kind());
    return {};
}

// The "State" headers' picture: a 10 x 10 check mark.
QPixmap checkmarkImage(const QColor& colour)
{
    // The pixmap has 20 x 20 device pixels. With the ratio set to 2 before the painter is opened,
    // drawing uses 10 x 10 logical coordinates, and the mark stays sharp on dense screens.
    QPixmap pixmap(QSize(10, 10) * 2);
    pixmap.setDevicePixelRatio(2);
    pixmap.fill(Qt::transparent);
    QPainter p(&pixmap);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(colour, 1.6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(QPolygonF({QPointF(1.5, 5.5), QPointF(4, 8.2), QPointF(8.7, 1.8)}));
    return pixmap;
}

} // namespace

// --- texts ---------------------------------------------------------------------------

QString QNResultTexts::location(const QNSearchResult& result, const std::string& sourcePath)
{
    // With a source path of "/home/ann", the result "/home/ann/Music/a.mp3" becomes
    // "/home/ann/Music", then "/Music", then "Music". A result without a path, or one directly in
    // the source folder, gives an empty line.
    std::string folder = result.path().value_or("");
    const auto slash = folder.find_last_of('/');
    folder = slash == std::string::npos ? std::string() : folder.substr(0, slash);
    if (folder.size() >= sourcePath.size() && startsWithNoCase(folder, sourcePath))
        folder.erase(0, sourcePath.size());
    if (!folder.empty() && folder.front() == '/') folder.erase(0, 1);
    return qs(folder);
}

QString QNResultTexts::shortDate(const std::optional<ns::Date>& date)
{
    return dateText(date, ns::DateFormatter::Style::shortStyle, ns::DateFormatter::Style::shortStyle);
}

QString QNResultTexts::longDate(const std::optional<ns::Date>& date)
{
    if (!date) return QStringLiteral("Unknown");
    return dateText(date, ns::DateFormatter::Style::longStyle, ns::DateFormatter::Style::mediumStyle);
}

QString QNResultTexts::toolTip(const QNSearchController& controller, const QNSearchResultNode& node)
{
    // The order of the tests decides the text: folders have none, a missing item gets the one
    // sentence, then a duplicate comes before localizations, and these before a plain description.
    if (!node.isLeaf()) return {};
    if (!QNSearchController::nodeExists(node)) return QStringLiteral("The item is no longer accessible.");
    // The three dates go into one arg call, which fills the places in a single pass; chained calls
    // would search the text already inserted for further place marks.
    const QString dates = QStringLiteral("Accessed: %1\nModified: %2\nCreated: %3")
                              .arg(longDate(node.accessDate()), longDate(node.modificationDate()),
                                   longDate(node.creationDate()));
    if (!node.duplicateOf().empty()) {
        std::string master = node.duplicateOf();
        // An absolute master path is shortened against the source path, here with letter case
        // respected. With "/home/ann" as the source, "/home/ann/Music/a.mp3" is shown as
        // "Music/a.mp3". A value without a leading "/" is shown as it stands.
        if (master.front() == '/') {
            const std::string& root = controller.sourcePath();
            if (master.compare(0, root.size(), root) == 0) master.erase(0, root.size());
            if (!master.empty() && master.front() == '/') master.erase(0, 1);
        }
        return dates + QStringLiteral("\nDuplicate of: ") + qs(master);
    }
    // This text stands alone, without the dates, unlike the duplicate and description texts.
    if (!node.localizationPaths().empty())
        return QStringLiteral("Localizations to be removed: ") + qs(node.userDescription());
    if (!node.userDescription().empty()) return dates + QStringLiteral("\n") + qs(node.userDescription());
    return dates;
}

QIcon QNResultTexts::icon(const std::string& path)
{
    // The cache is keyed by MIME type name, so files of one type share an icon and the theme is
    // searched once per type. It lives as long as the program and has no lock, which relies on
    // main-thread use.
    static QHash<QString, QIcon> cache;
    // By name only: the file is never opened for its icon.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(qs(path), QMimeDatabase::MatchExtension);
    auto found = cache.find(type.name());
    if (found != cache.end()) return *found;
    QIcon icon = QIcon::fromTheme(type.iconName(), QIcon::fromTheme(type.genericIconName()));
    // The theme may have neither the exact nor the generic icon, so the plain file icon steps in.
    // This result is cached as well.
    if (icon.isNull()) icon = QFileIconProvider().icon(QFileIconProvider::File);
    cache.insert(type.name(), icon);
    return icon;
}

QString QNResultTexts::roleDescription()
{
    return QStringLiteral("File to be tharved");
}

QString QNResultTexts::accessibleDescription(const QString& name, const QString& location)
{
    // Both values go into one arg call, so a file name that itself contains "%2" is kept literally
    // and does not receive the location.
    return QStringLiteral("%1 in %2.").arg(name, location);
}

// --- the list ------------------------------------------------------------------------

QNSearchResultListModel::QNSearchResultListModel(std::shared_ptr<QNSearchController> controller, QObject* parent)
    : QAbstractTableModel(parent), controller_(std::move(controller))
{
}

// The rows may change only between the two reset calls, because attached views drop their indexes
// and selection there. A caller that wants to keep the selection must remember the result itself
// and find it again with rowOf.
void QNSearchResultListModel::reload()
{
    beginResetModel();
    rows_ = controller_->searchResults();
    endResetModel();
}

// Returns null for a row outside the list, so callers can pass a row number that came from
// elsewhere, such as the preview panel's index, and test the answer.
QNSearchController::Node QNSearchResultListModel::nodeAt(int row) const
{
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return nullptr;
    return rows_[static_cast<std::size_t>(row)];
}

// Compares addresses, not paths, in a linear search. A result that left the list gives -1.
int QNSearchResultListModel::rowOf(const QNSearchResult* result) const
{
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].get() == result) return static_cast<int>(i);
    return -1;
}

int QNSearchResultListModel::columnOf(const std::string& identifier) const
{
    auto found = std::find(columns_.begin(), columns_.end(), identifier);
    return found == columns_.end() ? -1 : static_cast<int>(found - columns_.begin());
}

void QNSearchResultListModel::addColumn(const std::string& identifier)
{
    // Adding a column twice would leave two with one identifier, and columnOf would find just the
    // first.
    if (columnOf(identifier) >= 0) return;
    // New columns go to the end: with "State", "Main" and "Size" present, "Kind" gets index 3. The
    // begin call must announce that index before the vector grows.
    const int at = static_cast<int>(columns_.size());
    beginInsertColumns({}, at, at);
    columns_.push_back(identifier);
    endInsertColumns();
}

void QNSearchResultListModel::removeColumn(const std::string& identifier)
{
    const int at = columnOf(identifier);
    // "State" and "Main" cannot be removed, so they keep indexes 0 and 1. Columns behind a removed
    // one move down by one, which matters to anything a view stores by column index.
    if (at < 0 || identifier == "State" || identifier == "Main") return;
    beginRemoveColumns({}, at, at);
    columns_.erase(columns_.begin() + at);
    endRemoveColumns();
}

QString QNSearchResultListModel::titleOf(const std::string& identifier)
{
    if (identifier == "State") return {};
    if (identifier == "Main") return QStringLiteral("Name");
    if (identifier == "Size") return QStringLiteral("Size");
    if (identifier == "DateModified") return QStringLiteral("Date Modified");
    if (identifier == "DateCreated") return QStringLiteral("Date Created");
    if (identifier == "DateAccessed") return QStringLiteral("Date Accessed");
    if (identifier == "Kind") return QStringLiteral("Kind");
    return qs(identifier);
}

int QNSearchResultListModel::rowCount(const QModelIndex& parent) const
{
    // A flat table has rows under the invalid root index alone; a valid parent is a cell and must
    // report none.
    return parent.isValid() ? 0 : static_cast<int>(rows_.size());
}

int QNSearchResultListModel::columnCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(columns_.size());
}

QVariant QNSearchResultListModel::data(const QModelIndex& index, int role) const
{
    // An index of another model is refused. Row and column are then used without a range check,
    // which holds for an index made by this model since its last reset.
    if (!index.isValid() || index.model() != this) return {};
    const auto& node = rows_[static_cast<std::size_t>(index.row())];
    const std::string& column = columns_[static_cast<std::size_t>(index.column())];
    if (column == "State") {
        if (role == Qt::CheckStateRole) return node->state() ? Qt::Checked : Qt::Unchecked;
        return stateData(*controller_, node, role);
    }
    return resultData(*controller_, node, column, role, true);
}

bool QNSearchResultListModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.model() != this || role != Qt::CheckStateRole) return false;
    if (columns_[static_cast<std::size_t>(index.column())] != "State") return false;
    const auto& node = rows_[static_cast<std::size_t>(index.row())];
    // A disabled box can still be reached by a direct call, so the controller's rule is applied
    // here as well as in flags.
    if (!controller_->checkboxEnabledFor(*node)) return false;
    // The controller's own row of the result (its list may have been
    // ordered since this model took its rows).
    const auto current = controller_->searchResults();
    // setListState takes a position in the controller's list, not a row of this model. If the
    // result is row 2 here but has moved to place 5 there, 5 is passed; if it is gone, the edit is
    // refused.
    auto found = std::find(current.begin(), current.end(), node);
    if (found == current.end()) return false;
    controller_->setListState(static_cast<std::size_t>(found - current.begin()),
                              value.toInt() == Qt::Checked);
    // The whole row is announced, not just the box, so that other cells which depend on the result
    // are painted again.
    Q_EMIT dataChanged(this->index(index.row(), 0), this->index(index.row(), columnCount() - 1));
    return true;
}

Qt::ItemFlags QNSearchResultListModel::flags(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this) return Qt::NoItemFlags;
    Qt::ItemFlags f = Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
    if (columns_[static_cast<std::size_t>(index.column())] == "State") {
        f |= Qt::ItemIsUserCheckable;
        // The box stays checkable but loses the enabled flag when the controller locks it, so the
        // view draws it greyed and ignores clicks on it.
        if (controller_->checkboxEnabledFor(*rows_[static_cast<std::size_t>(index.row())])) f |= Qt::ItemIsEnabled;
        return f;
    }
    return f | Qt::ItemIsEnabled;
}

QVariant QNSearchResultListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    const std::string& column = columns_[static_cast<std::size_t>(section)];
    if (role == Qt::DisplayRole) return titleOf(column);
    if (role == Qt::ToolTipRole)
        return column == "State" ? QStringLiteral("Check/Uncheck All")
                                 : QStringLiteral("Right-click to hide or show columns");
    if (role == Qt::AccessibleTextRole && column == "State") return QStringLiteral("Check/Uncheck All");
    if (role == Qt::DecorationRole && column == "State")
        return checkmarkImage(QApplication::palette().color(QPalette::ButtonText));
    if (role == Qt::TextAlignmentRole && column == "Size") return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}

void QNSearchResultListModel::sort(int column, Qt::SortOrder order)
{
    if (column < 0 || column >= columnCount()) return;
    const std::string key = sortKeyOf(columns_[static_cast<std::size_t>(column)]);
    if (key.empty()) return;
    // The order of these calls matters: the descriptor tells the controller how to sort, the sort
    // reorders its list, and the reload copies that order into the rows.
    controller_->setTableSortDescriptors({{key, order == Qt::AscendingOrder}});
    controller_->sortSearchResults();
    reload();
}

// --- the outline ---------------------------------------------------------------------

struct QNSearchResultTreeModel::Entry {
    QNSearchController::Node node;
    // A plain back pointer, null for the root. Parents own their children, so an entry cannot
    // outlive the one it points to.
    Entry* parent = nullptr;
    int row = 0;
    // Children are held by pointer so that their addresses stay the same when the vector grows.
    // Model indexes and the parent pointers store those addresses.
    std::vector<std::unique_ptr<Entry>> children;
};

QNSearchResultTreeModel::QNSearchResultTreeModel(std::shared_ptr<QNSearchController> controller, QObject* parent)
    : QAbstractItemModel(parent), controller_(std::move(controller)), root_(std::make_unique<Entry>())
{
}

QNSearchResultTreeModel::~QNSearchResultTreeModel() = default;

// Builds the whole subtree at once by recursion, as deep as the folders are nested. Each entry
// notes its place among its siblings, which lets parent() build an index without a search.
void QNSearchResultTreeModel::fill(Entry& entry)
{
    int row = 0;
    for (auto& child : controller_->childrenOf(entry.node)) {
        auto made = std::make_unique<Entry>();
        made->node = std::move(child);
        made->parent = &entry;
        made->row = row++;
        if (!made->node->isLeaf()) fill(*made);
        entry.children.push_back(std::move(made));
    }
}

// Replacing the root frees the old entries, whose addresses sit inside the indexes given out so
// far. Doing so within the reset makes the views discard those indexes first.
void QNSearchResultTreeModel::reload()
{
    beginResetModel();
    root_ = std::make_unique<Entry>();
    root_->node = controller_->rootNode();
    fill(*root_);
    endResetModel();
}

QNSearchResultTreeModel::Entry* QNSearchResultTreeModel::entryOf(const QModelIndex& index) const
{
    // An invalid index stands for the hidden root entry, as Qt's convention has it. The root is
    // never shown as a row.
    return index.isValid() ? static_cast<Entry*>(index.internalPointer()) : root_.get();
}

QNSearchController::Node QNSearchResultTreeModel::nodeAt(const QModelIndex& index) const
{
    // Unlike entryOf, an invalid index gives null here and not the root's node, so a caller can
    // tell that no row was meant.
    return index.isValid() ? entryOf(index)->node : nullptr;
}

int QNSearchResultTreeModel::columnOf(const std::string& identifier) const
{
    auto found = std::find(columns_.begin(), columns_.end(), identifier);
    return found == columns_.end() ? -1 : static_cast<int>(found - columns_.begin());
}

QModelIndex QNSearchResultTreeModel::index(int row, int column, const QModelIndex& parent) const
{
    if (column < 0 || column >= columnCount() || row < 0) return {};
    // Children hang below column 0 alone. index, parent and rowCount must agree on this, or a view
    // would meet the same child under several parents.
    if (parent.isValid() && parent.column() != 0) return {};
    Entry* p = entryOf(parent);
    if (static_cast<std::size_t>(row) >= p->children.size()) return {};
    return createIndex(row, column, p->children[static_cast<std::size_t>(row)].get());
}

QModelIndex QNSearchResultTreeModel::parent(const QModelIndex& child) const
{
    if (!child.isValid()) return {};
    Entry* e = entryOf(child);
    // A top-level entry has the root as its parent, which has no index of its own, so the invalid
    // index is returned.
    if (!e->parent || e->parent == root_.get()) return {};
    return createIndex(e->parent->row, 0, e->parent);
}

int QNSearchResultTreeModel::rowCount(const QModelIndex& parent) const
{
    if (parent.isValid() && parent.column() != 0) return 0;
    return static_cast<int>(entryOf(parent)->children.size());
}

int QNSearchResultTreeModel::columnCount(const QModelIndex&) const
{
    return static_cast<int>(columns_.size());
}

bool QNSearchResultTreeModel::hasChildren(const QModelIndex& parent) const
{
    // The tree is filled completely at reload, so the count is exact and an empty folder gets no
    // expander.
    return rowCount(parent) > 0;
}

QVariant QNSearchResultTreeModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.model() != this) return {};
    const auto& node = entryOf(index)->node;
    const std::string& column = columns_[static_cast<std::size_t>(index.column())];
    if (column == "State") {
        if (role == Qt::CheckStateRole) return checkOf(controller_->checkState(node));
        return stateData(*controller_, node, role);
    }
    // A folder name keeps the view's normal colour, whatever nodeExists would answer for it; red
    // is left to leaves.
    if (!node->isLeaf() && column == "Main" && role == Qt::ForegroundRole) return {};
    return resultData(*controller_, node, column, role, false);
}

bool QNSearchResultTreeModel::setData(const QModelIndex& index, const QVariant& value, int role)
{
    if (!index.isValid() || index.model() != this || role != Qt::CheckStateRole) return false;
    if (columns_[static_cast<std::size_t>(index.column())] != "State") return false;
    if (!(flags(index) & Qt::ItemIsEnabled)) return false;
    controller_->setOutlineState(entryOf(index)->node, value.toInt() == Qt::Checked);
    return true;
}

Qt::ItemFlags QNSearchResultTreeModel::flags(const QModelIndex& index) const
{
    if (!index.isValid() || index.model() != this) return Qt::NoItemFlags;
    const auto& node = entryOf(index)->node;
    Qt::ItemFlags f = Qt::ItemIsSelectable;
    if (columns_[static_cast<std::size_t>(index.column())] == "State") {
        f |= Qt::ItemIsUserCheckable;
        // A leaf follows the rule for its own result, while a folder's box depends on the
        // controller's general switch, since it stands for what lies below it.
        const bool enabled = node->isLeaf() ? controller_->checkboxEnabledFor(*node) : controller_->checkboxesEnabled();
        if (enabled) f |= Qt::ItemIsEnabled;
        return f;
    }
    return f | Qt::ItemIsEnabled;
}

QVariant QNSearchResultTreeModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || section < 0 || section >= columnCount()) return {};
    const std::string& column = columns_[static_cast<std::size_t>(section)];
    if (role == Qt::DisplayRole) return QNSearchResultListModel::titleOf(column);
    if (role == Qt::ToolTipRole && column == "State") return QStringLiteral("Check/Uncheck All");
    if (role == Qt::AccessibleTextRole && column == "State") return QStringLiteral("Check/Uncheck All");
    if (role == Qt::DecorationRole && column == "State")
        return checkmarkImage(QApplication::palette().color(QPalette::ButtonText));
    if (role == Qt::TextAlignmentRole && column == "Size") return QVariant(Qt::AlignRight | Qt::AlignVCenter);
    return {};
}
