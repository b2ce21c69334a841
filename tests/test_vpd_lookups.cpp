// The three lookup texts run straight on SQLite and PostgreSQL databases made
// from the schema and the scan fixture: the same rows, column names and order
// on both dialects; not-found for an empty serial; index walks only.

#include "db/plant_db.h"
#include "error/error.h"
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_files.h"
#include "vpd/lookups.h"

#include <QFile>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

Q_DECLARE_METATYPE(LookupPath)

namespace {

// A result as text: the column names, then one line per row with "|" between
// the cells and "~" for NULL.
using Table = QStringList;

Table run(QSqlDatabase db, const QString &sql, const QVariant &serial) {
    QSqlQuery query(db);
    if (!query.prepare(sql))
        qFatal("prepare: %s", qPrintable(query.lastError().text()));
    query.addBindValue(serial);
    if (!query.exec())
        qFatal("exec: %s", qPrintable(query.lastError().text()));
    Table table;
    QStringList names;
    for (int i = 0; i < query.record().count(); ++i)
        names << query.record().fieldName(i);
    table << names.join(QLatin1Char('|'));
    while (query.next()) {
        QStringList cells;
        for (int i = 0; i < query.record().count(); ++i)
            cells << (query.isNull(i) ? QStringLiteral("~") : query.value(i).toString());
        table << cells.join(QLatin1Char('|'));
    }
    return table;
}

const QString keyPartColumns =
    QStringLiteral("TITLE|SERIAL_NUMBER|MODEL_NAME|PART_NO|ITEM_PART_SN|UPDATE_TIME|SAS64_MAC");
const QString assemblyColumns =
    QStringLiteral("SERIAL_NUMBER|MODEL_NAME|TITLE|ID|ITEM_PART_SN|PART_NO|UPDATE_TIME|SAS64_MAC");

} // namespace

class TestVpdLookups : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void cleanupTestCase();
    void rows_data();
    void rows();
    void lookupsWalkIndexes_data();
    void lookupsWalkIndexes();
    void unknownDialectIsAnError();

  private:
    QSqlDatabase database(const QString &dialect);
    QTemporaryDir dir_;
};

void TestVpdLookups::initTestCase() {
    QVERIFY(dir_.isValid());
    const QString spec =
        createSqliteDatabase(dir_.filePath(QStringLiteral("plant.db")), scanFixtureSql());
    QSqlDatabase sqlite = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "sqlite");
    sqlite.setDatabaseName(spec.mid(int(strlen("sqlite:"))));
    QVERIFY(sqlite.open());
    plantdb::registerSqliteFunctions(sqlite);

    if (postgresConfigured()) {
        const QUrl url(createPostgresDatabase(scanFixtureSql()));
        QSqlDatabase pg = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), "postgresql");
        pg.setHostName(url.host());
        pg.setPort(url.port(5432));
        pg.setUserName(url.userName());
        pg.setPassword(url.password());
        pg.setDatabaseName(url.path().mid(1));
        QVERIFY2(pg.open(), qPrintable(pg.lastError().text()));
    }
}

void TestVpdLookups::cleanupTestCase() {
    for (const char *name : {"sqlite", "postgresql"}) {
        if (QSqlDatabase::contains(name)) {
            QSqlDatabase::database(name).close();
            QSqlDatabase::removeDatabase(name);
        }
    }
}

QSqlDatabase TestVpdLookups::database(const QString &dialect) {
    return QSqlDatabase::database(dialect);
}

void TestVpdLookups::rows_data() {
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<LookupPath>("path");
    QTest::addColumn<QVariant>("serial");
    QTest::addColumn<Table>("expected");

    const auto A = LookupPath::AssemblyLookup;
    const auto K = LookupPath::KeyPartLookup;
    const auto S = LookupPath::StatusLookup;
    const QVariant null{QMetaType(QMetaType::QString)};

    struct Case {
        const char *name;
        LookupPath path;
        QVariant serial;
        Table expected;
    };
    // clang-format off
    const QList<Case> cases{
        {"key part: mainboard with SAS address",
         K,
         "1MB0001",
         {keyPartColumns, "[Mainboard]|~|~|70-0001-MB|1MB0001|2026/03/07-09:05|5D2F7A0100000001"}},
        {"key part: mainboard and other part, no SAS allocation",
         K,
         "1DUAL001",
         {keyPartColumns, "[Mainboard]|~|~|70-0001-MB|1DUAL001|2026/01/02-03:04|~",
          "[Others]|~|~|60-5000-FAN|1DUAL001|2026/01/02-13:14|~"}},
        {"key part: a unit is not a key part", K, "Q123B0001", {keyPartColumns}},
        {"key part: exact case", K, "1mb0001", {keyPartColumns}},
        {"key part: empty serial bound as NULL", K, null, {keyPartColumns}},
        {"status: backplane",
         S,
         "2BP0009",
         {keyPartColumns, "[Backplane]|~|~|70-1001-BP|2BP0009|2026/02/28-23:59|~"}},
        {"status: mainboard's SAS address from its own serial",
         S,
         "1MB0100",
         {keyPartColumns, "[Mainboard]|~|~|70-0001-MB|1MB0100|2026/02/01-00:00|5D2F7A01FFFFFFFF"}},
        {"status: a unit of another model",
         S,
         "Q123B0001",
         {keyPartColumns, "[Others]|~|~|SRV-2U-A|Q123B0001|2026/03/10-10:00|~"}},
        {"status: empty serial bound as NULL", S, null, {keyPartColumns}},
        {"assembly: sub-assembly, mainboards first",
         A,
         "Q123B0001",
         {assemblyColumns,
          "Q123B0001|SRV-2U-A|[Mainboard]|0|1MB0201|70-0001-MB|2026/03/07-09:05|5D2F7A01ABCDEF01",
          "SUBAT001|SUB-TRAY|[Mainboard]|0|1MB0301|70-0001-MB|2026/03/06-23:59|~",
          "Q123B0001|SRV-2U-A|[Backplane]|1|2BP0202|70-1001-BP|2026/03/07-09:06|~",
          "SUBAT001|SUB-TRAY|[Backplane]|1|2BP0302|70-1001-BP|2026/03/06-00:00|~"}},
        {"assembly: a cycle ends",
         A,
         "QCYC0001",
         {assemblyColumns,
          "CYCB0001|SUB-TRAY|[Mainboard]|0|1MB0501|70-0001-MB|2026/03/10-10:03|~"}},
        {"assembly: a unit that holds itself ends",
         A,
         "QSELF001",
         {assemblyColumns,
          "QSELF001|SRV-2U-A|[Mainboard]|0|1MB0801|70-0001-MB|2026/03/12-12:02|~"}},
        {"assembly: a sub-assembly named like the end of its holder",
         A,
         "QNEST001",
         {assemblyColumns, "NEST001|SUB-TRAY|[Backplane]|1|2BP0901|70-1001-BP|2026/03/13-12:30|~"}},
        {"key part: a board recorded twice",
         K,
         "1MB0701",
         {keyPartColumns, "[Mainboard]|~|~|70-0001-MB|1MB0701|2026/03/11-11:01|~",
          "[Mainboard]|~|~|70-0001-MB|1MB0701|2026/03/11-11:01|~"}},
        {"assembly: exact duplicate records are all walked",
         A,
         "QDUP0001",
         {assemblyColumns, "QDUP0001|SRV-2U-A|[Mainboard]|0|1MB0701|70-0001-MB|2026/03/11-11:01|~",
          "QDUP0001|SRV-2U-A|[Mainboard]|0|1MB0701|70-0001-MB|2026/03/11-11:01|~",
          "SUBDUP01|SUB-TRAY|[Backplane]|1|2BP0702|70-1001-BP|2026/03/11-10:30|~",
          "SUBDUP01|SUB-TRAY|[Backplane]|1|2BP0702|70-1001-BP|2026/03/11-10:30|~"}},
        {"assembly: only other parts", A, "QFAN0001", {assemblyColumns}},
        {"assembly: unknown", A, "QNONE0001", {assemblyColumns}},
        {"assembly: empty serial bound as NULL", A, null, {assemblyColumns}},
    };
    // clang-format on
    for (const char *dialect : {"sqlite", "postgresql"})
        for (const Case &c : cases)
            QTest::addRow("%s %s", dialect, c.name)
                << QString::fromLatin1(dialect) << c.path << c.serial << c.expected;
}

void TestVpdLookups::rows() {
    QFETCH(QString, dialect);
    QFETCH(LookupPath, path);
    QFETCH(QVariant, serial);
    QFETCH(Table, expected);
    if (dialect == QLatin1String("postgresql"))
        TESSEL_REQUIRE_POSTGRES();
    QCOMPARE(run(database(dialect), lookupSql(dialect, path), serial), expected);
}

void TestVpdLookups::lookupsWalkIndexes_data() {
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<LookupPath>("path");
    // clang-format off
    for (const char *dialect : {"sqlite", "postgresql"}) {
        QTest::addRow("%s assembly", dialect) << dialect << LookupPath::AssemblyLookup;
        QTest::addRow("%s key part", dialect) << dialect << LookupPath::KeyPartLookup;
        QTest::addRow("%s status", dialect) << dialect << LookupPath::StatusLookup;
    }
    // clang-format on
}

// Every table is reached through an index or its key; only the walk's own
// rows are scanned. PostgreSQL is asked with sequential scans discouraged, so
// a "Seq Scan" left in its plan means that no index serves that access.
void TestVpdLookups::lookupsWalkIndexes() {
    QFETCH(QString, dialect);
    QFETCH(LookupPath, path);
    QSqlDatabase db = database(dialect);
    QSqlQuery plan(db);
    QString sql = lookupSql(dialect, path);
    QStringList details;
    if (dialect == QLatin1String("sqlite")) {
        QVERIFY(plan.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql));
        plan.addBindValue(QStringLiteral("Q123B0001"));
        QVERIFY2(plan.exec(), qPrintable(plan.lastError().text()));
        while (plan.next())
            details << plan.value(3).toString();
        for (const QString &detail : details) {
            if (detail.startsWith(QLatin1String("SCAN ")))
                QVERIFY2(detail == QLatin1String("SCAN w"),
                         qPrintable(details.join(QLatin1Char('\n'))));
        }
    } else {
        TESSEL_REQUIRE_POSTGRES();
        QVERIFY(plan.exec(QStringLiteral("SET enable_seqscan = off")));
        sql.replace(QLatin1Char('?'), QLatin1String("'Q123B0001'"));
        QVERIFY2(plan.exec(QStringLiteral("EXPLAIN ") + sql), qPrintable(plan.lastError().text()));
        while (plan.next())
            details << plan.value(0).toString();
        QVERIFY2(!details.join(QLatin1Char('\n')).contains(QLatin1String("Seq Scan")),
                 qPrintable(details.join(QLatin1Char('\n'))));
        QVERIFY(plan.exec(QStringLiteral("RESET enable_seqscan")));
    }
    QVERIFY2(details.join(QLatin1Char('\n')).contains(QLatin1String("index"), Qt::CaseInsensitive),
             qPrintable(details.join(QLatin1Char('\n'))));
}

void TestVpdLookups::unknownDialectIsAnError() {
    QVERIFY_THROWS_EXCEPTION(Error, lookupSql(QStringLiteral("oracle"), LookupPath::KeyPartLookup));
}

QTEST_GUILESS_MAIN(TestVpdLookups)
#include "test_vpd_lookups.moc"
