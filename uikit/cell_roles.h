// The item-data roles the kit's table cells (item delegates) read. Numbers
// come as numbers, never parsed back from display text:
//
//   model.setData(index, QVariant::fromValue<qulonglong>(bytes), KTRawDataRole);  // KTSizeCell
//   model.setData(index, 12, KTRawDataRole);                                       // KTCountCell, KTTableCell
//   model.setData(index, QStringLiteral("on Backup"), KTSubtitleRole);             // KTTableCell
//
// Titles are Qt::DisplayRole, icons Qt::DecorationRole (QIcon, QPixmap or
// QImage).
#pragma once

#include <Qt>

enum KTCellRole : int {
    KTRawDataRole = Qt::UserRole + 0x4b54, // the number a cell draws: a byte count, a count
    KTSubtitleRole,                        // the second line of a KTTableCell
};
