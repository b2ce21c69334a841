#include "vpd/lookups.h"

#include "error/error.h"

// Every lookup starts from an index (G_SN_KEYPARTS.ITEM_PART_SN,
// G_SN_KEYPARTS.SERIAL_NUMBER or G_SN_STATUS.SERIAL_NUMBER) compared with the
// bare column, and reaches SYS_PART by its key; the SAS address function runs
// only for the rows that are returned.
//
// The assembly walk carries the path of serials from the scanned unit down to
// each record's holder and does not walk into a board already on it: a cycle
// among key-part records (bad data) would otherwise walk for ever. UNION
// would end a cycle too, but it merges exact duplicate records, and a board
// recorded twice must give two blocks, as its key-part lookup gives two rows.
// A depth bound would have to guess a plant's deepest assembly. SQLite has no
// arrays: its path holds each serial in hexadecimal between commas, so that a
// serial can match only a whole serial of the path, whatever it contains.
//
// Mainboards come before backplanes; within a kind the rows are ordered by
// holder and board serial in code order, so both dialects return the same
// file for the same data.
//
// PostgreSQL plans the walk's repeated step for ten times the starting rows,
// each matching as many records as an average assembly: on a plant of some
// ten thousand units that prices a scan of all key-part records below the
// index, and a lookup takes milliseconds. The step is therefore written as a
// lateral subquery that the planner may not merge (OFFSET 0): it runs once
// per walked row, through the index.
//
// PostgreSQL folds unquoted names to lower case; the station reads the columns
// by their upper-case names, so the PostgreSQL texts quote their aliases.
//
// A plant's DBA declares the columns as the plant likes (varchar(40) serials,
// numeric ids, timestamptz): the walk's columns keep the declared types, the
// same in both of its terms, and only its path is built, as text[], from
// values; the texts compare columns with columns or the serial and hand the
// times to the format functions, so any of those types serves.

namespace {

// The SAS addresses of the plant's boards: this prefix (the NAA digit 5, the
// IEEE OUI D2F7A0 and a 1), then the number allocated to the board. The texts
// write {SAS_PREFIX} where it stands, quoted.
const QLatin1String SasAddressPrefix("5D2F7A01");

QString withSasPrefix(const char *text) {
    return QString::fromUtf8(text).replace(
        QLatin1String("{SAS_PREFIX}"), QLatin1Char('\'') + SasAddressPrefix + QLatin1Char('\''));
}

const char *const sqliteKeyPart = R"sql(
SELECT CASE substr(p.PART_NO, 1, 4)
         WHEN '70-0' THEN '[Mainboard]' WHEN '70-1' THEN '[Backplane]' ELSE '[Others]' END AS TITLE,
       NULL AS SERIAL_NUMBER,
       NULL AS MODEL_NAME,
       p.PART_NO AS PART_NO,
       k.ITEM_PART_SN AS ITEM_PART_SN,
       strftime('%Y/%m/%d-%H:%M', k.UPDATE_TIME) AS UPDATE_TIME,
       CASE WHEN substr(p.PART_NO, 1, 4) = '70-0'
         THEN get_vpd_sasmac(k.ITEM_PART_SN, {SAS_PREFIX}) END AS SAS64_MAC
  FROM G_SN_KEYPARTS k
  JOIN SYS_PART p ON p.PART_ID = k.ITEM_PART_ID
 WHERE k.ITEM_PART_SN = ?
)sql";

const char *const sqliteStatus = R"sql(
SELECT CASE substr(p.PART_NO, 1, 4)
         WHEN '70-0' THEN '[Mainboard]' WHEN '70-1' THEN '[Backplane]' ELSE '[Others]' END AS TITLE,
       NULL AS SERIAL_NUMBER,
       NULL AS MODEL_NAME,
       p.PART_NO AS PART_NO,
       s.SERIAL_NUMBER AS ITEM_PART_SN,
       strftime('%Y/%m/%d-%H:%M', s.OUT_PROCESS_TIME) AS UPDATE_TIME,
       CASE WHEN substr(p.PART_NO, 1, 4) = '70-0'
         THEN get_vpd_sasmac(s.SERIAL_NUMBER, {SAS_PREFIX}) END AS SAS64_MAC
  FROM G_SN_STATUS s
  JOIN SYS_PART p ON p.PART_ID = s.MODEL_ID
 WHERE s.SERIAL_NUMBER = ?
)sql";

const char *const sqliteAssembly = R"sql(
WITH RECURSIVE walk (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID, UPDATE_TIME, PATH) AS (
  SELECT k.SERIAL_NUMBER, k.ITEM_PART_SN, k.ITEM_PART_ID, k.UPDATE_TIME,
         ',' || hex(k.SERIAL_NUMBER) || ','
    FROM G_SN_KEYPARTS k
   WHERE k.SERIAL_NUMBER = ?
  UNION ALL
  SELECT k.SERIAL_NUMBER, k.ITEM_PART_SN, k.ITEM_PART_ID, k.UPDATE_TIME,
         w.PATH || hex(w.ITEM_PART_SN) || ','
    FROM walk w
    JOIN G_SN_KEYPARTS k ON k.SERIAL_NUMBER = w.ITEM_PART_SN
   WHERE instr(w.PATH, ',' || hex(w.ITEM_PART_SN) || ',') = 0
)
SELECT w.SERIAL_NUMBER AS SERIAL_NUMBER,
       m.PART_NO AS MODEL_NAME,
       CASE substr(p.PART_NO, 1, 4) WHEN '70-0' THEN '[Mainboard]' ELSE '[Backplane]' END AS TITLE,
       CASE substr(p.PART_NO, 1, 4) WHEN '70-0' THEN 0 ELSE 1 END AS ID,
       w.ITEM_PART_SN AS ITEM_PART_SN,
       p.PART_NO AS PART_NO,
       strftime('%Y/%m/%d-%H:%M', w.UPDATE_TIME) AS UPDATE_TIME,
       CASE WHEN substr(p.PART_NO, 1, 4) = '70-0'
         THEN get_vpd_sasmac(w.ITEM_PART_SN, {SAS_PREFIX}) END AS SAS64_MAC
  FROM walk w
  JOIN G_SN_STATUS s ON s.SERIAL_NUMBER = w.SERIAL_NUMBER
  JOIN SYS_PART m ON m.PART_ID = s.MODEL_ID
  JOIN SYS_PART p ON p.PART_ID = w.ITEM_PART_ID
 WHERE substr(p.PART_NO, 1, 4) IN ('70-0', '70-1')
 ORDER BY ID, w.SERIAL_NUMBER, w.ITEM_PART_SN
)sql";

const char *const postgresKeyPart = R"sql(
SELECT CASE substr(p.PART_NO, 1, 4)
         WHEN '70-0' THEN '[Mainboard]' WHEN '70-1' THEN '[Backplane]' ELSE '[Others]' END AS "TITLE",
       NULL::text AS "SERIAL_NUMBER",
       NULL::text AS "MODEL_NAME",
       p.PART_NO AS "PART_NO",
       k.ITEM_PART_SN AS "ITEM_PART_SN",
       to_char(k.UPDATE_TIME, 'YYYY/MM/DD-HH24:MI') AS "UPDATE_TIME",
       CASE WHEN substr(p.PART_NO, 1, 4) = '70-0'
         THEN zovek.get_vpd_sasmac(k.ITEM_PART_SN, {SAS_PREFIX}) END AS "SAS64_MAC"
  FROM G_SN_KEYPARTS k
  JOIN SYS_PART p ON p.PART_ID = k.ITEM_PART_ID
 WHERE k.ITEM_PART_SN = ?
)sql";

const char *const postgresStatus = R"sql(
SELECT CASE substr(p.PART_NO, 1, 4)
         WHEN '70-0' THEN '[Mainboard]' WHEN '70-1' THEN '[Backplane]' ELSE '[Others]' END AS "TITLE",
       NULL::text AS "SERIAL_NUMBER",
       NULL::text AS "MODEL_NAME",
       p.PART_NO AS "PART_NO",
       s.SERIAL_NUMBER AS "ITEM_PART_SN",
       to_char(s.OUT_PROCESS_TIME, 'YYYY/MM/DD-HH24:MI') AS "UPDATE_TIME",
       CASE WHEN substr(p.PART_NO, 1, 4) = '70-0'
         THEN zovek.get_vpd_sasmac(s.SERIAL_NUMBER, {SAS_PREFIX}) END AS "SAS64_MAC"
  FROM G_SN_STATUS s
  JOIN SYS_PART p ON p.PART_ID = s.MODEL_ID
 WHERE s.SERIAL_NUMBER = ?
)sql";

const char *const postgresAssembly = R"sql(
WITH RECURSIVE walk (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID, UPDATE_TIME, PATH) AS (
  SELECT k.SERIAL_NUMBER, k.ITEM_PART_SN, k.ITEM_PART_ID, k.UPDATE_TIME, ARRAY[k.SERIAL_NUMBER::text]
    FROM G_SN_KEYPARTS k
   WHERE k.SERIAL_NUMBER = ?
  UNION ALL
  SELECT k.SERIAL_NUMBER, k.ITEM_PART_SN, k.ITEM_PART_ID, k.UPDATE_TIME,
         w.PATH || w.ITEM_PART_SN::text
    FROM walk w
    CROSS JOIN LATERAL (SELECT k.SERIAL_NUMBER, k.ITEM_PART_SN, k.ITEM_PART_ID, k.UPDATE_TIME
                          FROM G_SN_KEYPARTS k
                         WHERE k.SERIAL_NUMBER = w.ITEM_PART_SN
                        OFFSET 0) k
   WHERE w.ITEM_PART_SN <> ALL (w.PATH)
)
SELECT w.SERIAL_NUMBER AS "SERIAL_NUMBER",
       m.PART_NO AS "MODEL_NAME",
       CASE substr(p.PART_NO, 1, 4) WHEN '70-0' THEN '[Mainboard]' ELSE '[Backplane]' END AS "TITLE",
       CASE substr(p.PART_NO, 1, 4) WHEN '70-0' THEN 0 ELSE 1 END AS "ID",
       w.ITEM_PART_SN AS "ITEM_PART_SN",
       p.PART_NO AS "PART_NO",
       to_char(w.UPDATE_TIME, 'YYYY/MM/DD-HH24:MI') AS "UPDATE_TIME",
       CASE WHEN substr(p.PART_NO, 1, 4) = '70-0'
         THEN zovek.get_vpd_sasmac(w.ITEM_PART_SN, {SAS_PREFIX}) END AS "SAS64_MAC"
  FROM walk w
  JOIN G_SN_STATUS s ON s.SERIAL_NUMBER = w.SERIAL_NUMBER
  JOIN SYS_PART m ON m.PART_ID = s.MODEL_ID
  JOIN SYS_PART p ON p.PART_ID = w.ITEM_PART_ID
 WHERE substr(p.PART_NO, 1, 4) IN ('70-0', '70-1')
 ORDER BY "ID", w.SERIAL_NUMBER COLLATE "C", w.ITEM_PART_SN COLLATE "C"
)sql";

struct DialectTexts {
    QString assembly;
    QString keyPart;
    QString status;

    const QString &of(LookupPath path) const {
        switch (path) {
        case LookupPath::AssemblyLookup:
            return assembly;
        case LookupPath::KeyPartLookup:
            return keyPart;
        case LookupPath::StatusLookup:
            return status;
        }
        return keyPart;
    }
};

// Null for a dialect the station has no texts for.
const DialectTexts *textsOf(const QString &dialect) {
    static const DialectTexts sqlite{withSasPrefix(sqliteAssembly), withSasPrefix(sqliteKeyPart),
                                     withSasPrefix(sqliteStatus)};
    static const DialectTexts postgres{withSasPrefix(postgresAssembly),
                                       withSasPrefix(postgresKeyPart),
                                       withSasPrefix(postgresStatus)};
    if (dialect == QLatin1String("sqlite"))
        return &sqlite;
    if (dialect == QLatin1String("postgresql"))
        return &postgres;
    return nullptr;
}

} // namespace

BoardKind boardKindOf(const QString &title) {
    if (title == QLatin1String("[Mainboard]"))
        return BoardKind::Mainboard;
    if (title == QLatin1String("[Backplane]"))
        return BoardKind::Backplane;
    return BoardKind::Others;
}

QString lookupSql(const QString &dialect, LookupPath path) {
    if (const DialectTexts *texts = textsOf(dialect))
        return texts->of(path);
    throw Error(QStringLiteral("EDatabaseError"),
                QStringLiteral("No lookup texts for the SQL dialect '%1'").arg(dialect));
}

QStringList lookupTexts(const QString &dialect) {
    const DialectTexts *texts = textsOf(dialect);
    if (!texts)
        return {};
    return {texts->assembly, texts->keyPart, texts->status};
}
