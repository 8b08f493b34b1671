/*
 * Keeps the drive list's rows as ready-made values, so that views read stored text and flags
 * instead of querying disks. The two setters store their input and call rebuild(), which makes a
 * whole new row list and swaps it in under a model reset. The refresh methods rerun fill() on
 * existing rows and emit dataChanged, leaving row numbers and the selection alone. The selection
 * is stored as an identifier and looked up again on demand, since a rebuild may move its row.
 */
#include "app/mainwindow/sidebar_model.h"

#include <QUrl>

#include <cmath>

#include "app/presentation/presentation_text.h"
#include "base/byte_values.h"
#include "base/string_extensions.h"
#include "platform/foundation/bundle.h"
#include "media/media.h"
#include "tasks/task_controller.h"

QString VLSidebarByteText(std::uint64_t bytes)
{
    static const KTByteValue prototype;
    // Digits are set on a copy, so the shared prototype keeps its defaults for the next call.
    KTByteValue formatter = prototype;
    if (bytes < 1000000000000ull)
        formatter.setMaxFractionDigits(bytes > 999999999ull ? 1 : 0);
    else
        formatter.setMaxFractionDigits(2);
    return QString::fromStdString(formatter.humanReadableStringBase10WithBytes(bytes).str());
}

namespace {

// The volume whose mount state and space a disk row shows.
std::shared_ptr<KTMedia> spaceVolume(const std::shared_ptr<KTMedia>& disk)
{
    auto volume = disk->volumeProxy();
    // The proxy is used when it is mounted or the disk refers to no APFS container. Otherwise one
    // of the container's accessible volumes stands in: the root volume if present, else the first.
    if (volume->isMounted() || !disk->APFSReferenceContainer())
        return volume;
    const auto volumes = disk->userAccessibleVolumes();
    if (volumes.empty())
        return volume;
    for (const auto& v : volumes)
        if (v->isRoot())
            return v;
    return volumes.front();
}

}  // namespace

QString VLSidebarSizeLine(const std::shared_ptr<KTMedia>& disk)
{
    const auto volume = spaceVolume(disk);
    const KTMediaSpaceInfo space = volume->space();
    // With no free space reported, or free not below total, the line falls back to the total. The
    // comparison also keeps the divisor below above zero.
    if (volume->isMounted() && space.free != 0 && space.free < space.total) {
        // Purgeable space counts as free: 400 GB free plus 50 GB purgeable of 1000 GB gives 45%.
        const std::uint64_t freeBytes = space.free + space.purgeable;
        const double share = double(freeBytes) / double(space.total);
        const std::string percent = std::to_string(std::lround(share * 100)) + "%";
        return QString::fromStdString(NSString::stringByFillingPlaceholders(
            ns::localized("%@ (%@) Free"), {percent, VLSidebarByteText(freeBytes).toStdString()}));
    }
    return VLSidebarByteText(space.total);
}

VLSidebarModel::VLSidebarModel(QObject* parent) : QAbstractListModel(parent)
{
    busy_ = [](const std::shared_ptr<KTMedia>& disk) {
        auto controller = VLMediaTaskController::controllerForMedia(disk);
        // A disk without a task controller counts as idle.
        return controller && !controller->tasks().empty();
    };
    // Only the constructor adds this row; the first rebuild() replaces it, even when there are no
    // disks or items.
    rows_.push_back(Row{OverviewRow, velmora::kVLMainPageMarker, nullptr, {}, {}, {}});
}

VLSidebarModel::~VLSidebarModel() = default;

// Rows keep their stored busy value until they are next filled. An empty query makes disks count
// as idle.
void VLSidebarModel::setBusyQuery(BusyQuery query) { busy_ = std::move(query); }

void VLSidebarModel::setKnownMedia(std::vector<std::shared_ptr<KTMedia>> disks)
{
    VLMediaDisplayOrder::sort(disks);
    known_ = std::move(disks);
    rebuild();
}

void VLSidebarModel::setFileItems(std::vector<std::string> urls)
{
    items_ = std::move(urls);
    rebuild();
}

void VLSidebarModel::rebuild()
{
    // Rows are built and filled aside, so the model still shows its old, consistent list until the
    // reset begins.
    std::vector<Row> rows;
    const bool files = !items_.empty();
    if (files)
        rows.push_back(Row{SeparatorRow, VLLocalizedQString("DRIVES"), nullptr, {}, {}, {}});
    for (const auto& disk : known_) {
        Row row{DiskRow, QString::fromStdString(disk->persistentID()), disk, {}, {}, {}};
        fill(row);
        rows.push_back(std::move(row));
    }
    if (files) {
        rows.push_back(Row{SeparatorRow, VLLocalizedQString("FILES & FOLDERS"), nullptr, {}, {}, {}});
        for (const auto& url : items_) {
            Row row{FileRow, QString::fromStdString(url), nullptr, {}, {}, {}};
            fill(row);
            rows.push_back(std::move(row));
        }
    }
    beginResetModel();
    rows_ = std::move(rows);
    endResetModel();
    // The selection stays on its identifier while a row holds it.
    if (!selected_.isEmpty() && rowOfIdentifier(selected_) < 0) {
        // Done after endResetModel(), so an observer that reads the model sees the new rows.
        selected_.clear();
        if (selectionObserver_)
            selectionObserver_();
    }
}

// Recomputes the derived fields of a disk or file row; heading and overview rows pass through
// unchanged.
void VLSidebarModel::fill(Row& row) const
{
    if (row.kind == DiskRow) {
        const auto volume = row.media->volumeProxy();
        row.name = QString::fromStdString(volume->displayName());
        // A whole disk without a file system also counts as mounted, so its name gets the
        // foreground colour.
        row.mounted = volume->isMounted() || (volume->isWholeDisk() && !volume->hasFileSystem());
        // Takes the disk, not the proxy read above: the size may come from another volume than the
        // name.
        row.sizeLine = VLSidebarSizeLine(row.media);
        row.startup = volume->containsBoot() ? VLLocalizedQString("Startup Drive") : QString();
        row.busy = busy_ && busy_(row.media);
    } else if (row.kind == FileRow) {
        const QUrl url(row.id);
        row.name = url.fileName().isEmpty() ? url.toLocalFile() : url.fileName();
    }
}

void VLSidebarModel::refreshMedia(const std::shared_ptr<KTMedia>& disk)
{
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        // Compares with isEqual(), so another object for the same disk matches too. The row keeps
        // its own object, and fill() reads that one.
        if (rows_[i].kind == DiskRow && rows_[i].media->isEqual(*disk)) {
            fill(rows_[i]);
            Q_EMIT dataChanged(index(int(i)), index(int(i)));
        }
    }
}

void VLSidebarModel::refreshFileItem(const std::string& url)
{
    const QString id = QString::fromStdString(url);
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        if (rows_[i].kind == FileRow && rows_[i].id == id) {
            fill(rows_[i]);
            Q_EMIT dataChanged(index(int(i)), index(int(i)));
        }
    }
}

void VLSidebarModel::refreshAll()
{
    for (auto& row : rows_)
        fill(row);
    // The list can be empty after a rebuild, and then there is no last row to name.
    if (!rows_.empty())
        Q_EMIT dataChanged(index(0), index(int(rows_.size()) - 1));
}

// at() throws std::out_of_range for a bad row; a negative one becomes a huge index and throws as
// well.
VLSidebarModel::RowKind VLSidebarModel::kind(int row) const { return rows_.at(std::size_t(row)).kind; }

QString VLSidebarModel::identifier(int row) const { return rows_.at(std::size_t(row)).id; }

std::shared_ptr<KTMedia> VLSidebarModel::media(int row) const { return rows_.at(std::size_t(row)).media; }

int VLSidebarModel::rowOfIdentifier(const QString& id) const
{
    if (id.isEmpty())
        return -1;
    // Headings keep their text in id, so they are skipped here to stop that text from being
    // selected.
    for (std::size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].kind != SeparatorRow && rows_[i].id == id)
            return int(i);
    return -1;
}

void VLSidebarModel::select(const QString& id)
{
    // An unknown identifier becomes the empty selection; the observer runs only if that differs
    // from the current one.
    const QString next = rowOfIdentifier(id) >= 0 ? id : QString();
    if (next == selected_)
        return;
    selected_ = next;
    if (selectionObserver_)
        selectionObserver_();
}

int VLSidebarModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is itself a row and has no children.
    return parent.isValid() ? 0 : int(rows_.size());
}

QVariant VLSidebarModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()) || index.parent().isValid())
        return {};
    const Row& row = rows_[std::size_t(index.row())];
    switch (role) {
    case Qt::DisplayRole:
        if (row.kind == DiskRow)
            return row.name + "\n" + row.sizeLine;
        // A heading's text is in id; its name is empty.
        if (row.kind == SeparatorRow)
            return row.id;
        return row.name;
    case Qt::AccessibleTextRole:
    case NameRole:
        return row.kind == SeparatorRow ? row.id : row.name;
    case KindRole:
        return int(row.kind);
    case IdentifierRole:
        return row.id;
    case SizeLineRole:
        return row.sizeLine;
    case StartupRole:
        return row.startup;
    case BusyRole:
        return row.busy;
    case MountedRole:
        return row.mounted;
    case MediaRole:
        // Rows without media give an invalid QVariant, not one wrapping a null pointer.
        return row.media ? QVariant::fromValue(row.media) : QVariant();
    default:
        return {};
    }
}

Qt::ItemFlags VLSidebarModel::flags(const QModelIndex& index) const
{
    if (!index.isValid() || index.row() >= int(rows_.size()) || index.parent().isValid())
        return Qt::NoItemFlags;
    // Headings stay enabled but cannot be selected, matching rowOfIdentifier().
    if (rows_[std::size_t(index.row())].kind == SeparatorRow)
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable;
}
