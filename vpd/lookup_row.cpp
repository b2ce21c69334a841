#include "vpd/lookup_row.h"

#include "dblink/remote_query.h"

LookupRow currentLookupRow(const RemoteQuery &query) {
    LookupRow row;
    row.TITLE = query.FieldByName(QStringLiteral("TITLE")).AsString();
    row.SERIAL_NUMBER = query.FieldByName(QStringLiteral("SERIAL_NUMBER")).AsString();
    row.PART_NO = query.FieldByName(QStringLiteral("PART_NO")).AsString();
    row.ITEM_PART_SN = query.FieldByName(QStringLiteral("ITEM_PART_SN")).AsString();
    row.UPDATE_TIME = query.FieldByName(QStringLiteral("UPDATE_TIME")).AsString();
    row.SAS64_MAC = query.FieldByName(QStringLiteral("SAS64_MAC")).AsString();
    return row;
}
