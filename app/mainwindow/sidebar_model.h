// VLSidebarModel: the rows of the main window's drive list, without widgets.
//
//   VLSidebarModel model;
//   model.setKnownMedia(wholeDisks);           // sorted with VLMediaDisplayOrder
//   model.setFileItems({"file:///home/u/Photos"});
//   model.select(model.identifier(1));         // kept by identifier
//   view->setContent(model.rows());            // VL4MainWindowDiskController renders
//
// Rows, in order: with file items a heading "DRIVES"; the known whole disks;
// with file items a heading "FILES & FOLDERS" and the items' URLs. Before
// the first set of disks arrives the list holds the overview row alone.
// Each disk row reads its drive's volume (its volume proxy): the name, a
// size line ("45% (1.2 GB) Free" while mounted with free space, else the
// total), "Startup Drive" on the disk that holds "/", and whether the
// drive's task controller has tasks queued or running.
//
// The selection is one row identifier (a disk's persistent identifier, an
// item's URL, or the overview marker), so a disk that goes and comes back is
// selected again. Every rebuild is a model reset; refreshMedia() changes the
// rows of one disk in place. Main thread only.
#pragma once

#include <QAbstractListModel>
#include <QString>

#include "app/tool_selection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class KTMedia;


// A byte count as the drive list shows it: base 1000, at most 0 fraction
// digits below 1,000,000,000 bytes, 1 below 10^12, 2 from there on.
QString VLSidebarByteText(std::uint64_t bytes);
// The size line of a whole disk (see above).
QString VLSidebarSizeLine(const std::shared_ptr<KTMedia>& disk);

class VLSidebarModel : public QAbstractListModel {
public:
    enum RowKind { OverviewRow, SeparatorRow, DiskRow, FileRow };
    enum Role {
        KindRole = Qt::UserRole + 1,
        IdentifierRole,  // QString
        NameRole,
        SizeLineRole,
        StartupRole,     // "Startup Drive" or empty
        BusyRole,        // bool
        MountedRole,     // bool: the name is shown in the foreground colour
        MediaRole,       // std::shared_ptr<KTMedia>
    };
    // Whether a disk's utilities are queued or running; the default asks
    // the drive's task controller.
    using BusyQuery = std::function<bool(const std::shared_ptr<KTMedia>&)>;

    explicit VLSidebarModel(QObject* parent = nullptr);
    ~VLSidebarModel() override;

    void setBusyQuery(BusyQuery query);

    // The disks the window knows and the file items, each rebuilding the rows.
    void setKnownMedia(std::vector<std::shared_ptr<KTMedia>> disks);
    const std::vector<std::shared_ptr<KTMedia>>& knownMedia() const { return known_; }
    void setFileItems(std::vector<std::string> urls);
    // The rows of the disk (its names, sizes, busy state) changed.
    void refreshMedia(const std::shared_ptr<KTMedia>& disk);
    void refreshFileItem(const std::string& url);
    void refreshAll();

    RowKind kind(int row) const;
    QString identifier(int row) const;
    std::shared_ptr<KTMedia> media(int row) const;
    // The row of an identifier; -1 when none holds it.
    int rowOfIdentifier(const QString& id) const;

    // Selection: empty, or the identifier of a row; selecting an identifier
    // that no row holds (or a heading) clears it. Told after each change.
    QString selectedIdentifier() const { return selected_; }
    int selectedRow() const { return rowOfIdentifier(selected_); }
    void select(const QString& id);
    void setSelectionObserver(std::function<void()> observer) { selectionObserver_ = std::move(observer); }

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex& index) const override;

private:
    struct Row {
        RowKind kind;
        QString id;       // persistent identifier, URL, marker or the heading's text
        std::shared_ptr<KTMedia> media;
        QString name, sizeLine, startup;
        bool busy = false;
        bool mounted = false;
    };
    void rebuild();
    void fill(Row& row) const;

    std::vector<Row> rows_;
    std::vector<std::shared_ptr<KTMedia>> known_;
    std::vector<std::string> items_;
    QString selected_;
    BusyQuery busy_;
    std::function<void()> selectionObserver_;
};
