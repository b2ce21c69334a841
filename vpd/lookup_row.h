#pragma once

#include <QString>

class RowSource;

// One result row of a lookup, every field as text (NULL as empty text).
struct LookupRow {
    QString TITLE;
    QString SERIAL_NUMBER;
    QString PART_NO;
    QString ITEM_PART_SN;
    QString UPDATE_TIME;
    QString SAS64_MAC;
};

// The columns the writer reads, from the source's current row.
LookupRow currentLookupRow(const RowSource &rows);
