/*
 * Copies the current row into plain strings by column name, so the result outlives a move to the
 * next row.
 */
#include "vpd/lookup_row.h"

#include "vpd/row_source.h"

// The source must be open with a current row; neither is tested here.
LookupRow currentLookupRow(const RowSource &rows) {
    LookupRow row;
    row.TITLE = rows.FieldByName(QStringLiteral("TITLE"));
    row.SERIAL_NUMBER = rows.FieldByName(QStringLiteral("SERIAL_NUMBER"));
    row.PART_NO = rows.FieldByName(QStringLiteral("PART_NO"));
    row.ITEM_PART_SN = rows.FieldByName(QStringLiteral("ITEM_PART_SN"));
    row.UPDATE_TIME = rows.FieldByName(QStringLiteral("UPDATE_TIME"));
    row.SAS64_MAC = rows.FieldByName(QStringLiteral("SAS64_MAC"));
    return row;
}
