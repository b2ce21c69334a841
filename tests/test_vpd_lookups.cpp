// The three lookup texts run straight on SQLite and PostgreSQL databases made
// from the schema and the scan fixture: the same rows, column names and order
// on both dialects; not-found for an empty serial; index walks only. The same
// rows again on plants whose DBA declared the columns with other types.

#include "db/plant_db.h"
#include "db/sql_text.h"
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
#include <utility>

// Runs the SQL that lookupSql returns against live databases and compares each answer, header and
// row order included, with a fixed table of text. initTestCase opens one named connection per
// database, and the tests later find it again by name. The cases of lookupCases run once on the
// project's own schema and once more on each entry of PlantSchemas, which holds the same fixture
// rows in differently declared tables. PostgreSQL connections exist only when postgresConfigured()
// is true, so tests on that dialect pass TESSEL_REQUIRE_POSTGRES before they touch a connection.
// Two further checks cover the SAS number's upper limit and the query plans.
Q_DECLARE_METATYPE(LookupPath)

namespace {

// A result as text: the column names, then one line per row with "|" between
// the cells and "~" for NULL.
using Table = QStringList;

// The first entry is the header, so a query that finds nothing still gives a table of one line,
// and "not found" differs from a failure. A failed prepare or exec gives a single "<...>" line
// that no expected table contains.
Table run(QSqlDatabase db, const QString &sql, const QVariant &serial) {
    QSqlQuery query(db);
    // An error as the table, so that the comparison shows it and the next case runs.
    if (!query.prepare(sql))
        return {QStringLiteral("<prepare: %1>").arg(query.lastError().text())};
    // The serial is the only value bound, so a lookup text has no room for a second positional
    // parameter.
    query.addBindValue(serial);
    if (!query.exec())
        return {QStringLiteral("<exec: %1>").arg(query.lastError().text())};
    Table table;
    QStringList names;
    // The names come from the executed query's record, before the first next(), so they are there
    // even without rows. PostgreSQL folds unquoted names to lower case, so the upper-case headers
    // match only if the lookup text quotes its column names.
    for (int i = 0; i < query.record().count(); ++i)
        names << query.record().fieldName(i);
    table << names.join(QLatin1Char('|'));
    while (query.next()) {
        QStringList cells;
        // NULL has to be asked for with isNull, because toString() turns it into an empty string
        // and the two would look alike in the table.
        for (int i = 0; i < query.record().count(); ++i)
            cells << (query.isNull(i) ? QStringLiteral("~") : query.value(i).toString());
        table << cells.join(QLatin1Char('|'));
    }
    return table;
}

// Header of the key part lookup and of the status lookup, which return the same columns in the
// same order.
const QString keyPartColumns =
    QStringLiteral("TITLE|SERIAL_NUMBER|MODEL_NAME|PART_NO|ITEM_PART_SN|UPDATE_TIME|SAS64_MAC");
// Header of the assembly lookup. Its rows come with ID 0 (mainboards) before ID 1 (backplanes)
// across the whole walk, so the mainboard of SUBAT001 stands before the backplane of its holder
// Q123B0001.
const QString assemblyColumns =
    QStringLiteral("SERIAL_NUMBER|MODEL_NAME|TITLE|ID|ITEM_PART_SN|PART_NO|UPDATE_TIME|SAS64_MAC");

// Each lookup on the scan fixture, with the rows the project's own schema gives.
struct LookupCase {
    // Becomes part of the test row's tag, after the dialect or the plant's name.
    const char *name;
    LookupPath path;
    // A QVariant and not a QString, so that a case can bind NULL.
    QVariant serial;
    // The header first, then the rows in the exact order the lookup must return them.
    Table expected;
};

// Shared by rows_data and plantSchemas_data, so a case added here runs on both project databases
// and on every plant schema. In the expected rows a SAS address is the prefix 5D2F7A01 followed by
// the allocated number as eight hex digits: number 1 gives 5D2F7A0100000001, and 4294967295, the
// largest allowed, gives 5D2F7A01FFFFFFFF. A board without an allocation shows "~".
QList<LookupCase> lookupCases() {
    const auto A = LookupPath::AssemblyLookup;
    const auto K = LookupPath::KeyPartLookup;
    const auto S = LookupPath::StatusLookup;
    // A null that still has the string type, which is bound as SQL NULL. An equality test with
    // NULL is never true, so the lookups must return the header alone.
    const QVariant null{QMetaType(QMetaType::QString)};

    // clang-format off
    return {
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
}

// A plant's tables as its DBA declared them, beside the project's SAS address
// function and indexes: serials and part numbers, ids (PART_ID, ITEM_PART_ID,
// MODEL_ID), times and SAS_SEQ each of another declared type.
struct PlantSchema {
    // Selects how the database is opened and which SQL text is asked for; plantSchemaSql takes any
    // value other than "sqlite" as PostgreSQL.
    const char *dialect;
    // Together with the dialect this forms the connection name, so it must be unique within a
    // dialect: addDatabase replaces an earlier connection of the same name.
    const char *name;
    // Declared type of SERIAL_NUMBER and of ITEM_PART_SN in all the tables that have them, so
    // joins between serials compare like with like. On SQLite the declared type only sets an
    // affinity: VARCHAR2(40) contains CHAR and gives TEXT, while NUMBER(10) and DATE give NUMERIC.
    const char *serial;
    const char *partNo;
    const char *id;
    // Used for both UPDATE_TIME and OUT_PROCESS_TIME. Whatever it is, the lookups must print it to
    // the minute, as in 2026/03/07-09:05.
    const char *time;
    // Has to hold more than 32 signed bits, since the fixture reaches 4294967295 and the range
    // test inserts 4294967296.
    const char *sasSeq;
};

// clang-format off
const PlantSchema PlantSchemas[] = {
    {"postgresql", "varchar(40), integer, timestamp(0)",
     "varchar(40)", "varchar(40)", "integer",     "timestamp(0)", "bigint"},
    {"postgresql", "varchar, bigint, timestamptz, numeric SAS_SEQ",
     "varchar",     "varchar",     "bigint",      "timestamptz",  "numeric(10)"},
    {"postgresql", "varchar(20) and text, numeric(10) ids",
     "varchar(20)", "text",        "numeric(10)", "timestamp",    "numeric(10)"},
    {"sqlite",     "VARCHAR2, NUMBER, DATE",
     "VARCHAR2(40)", "VARCHAR2(40)", "NUMBER(10)", "DATE",        "NUMBER(10)"},
    {"sqlite",     "VARCHAR, INT, TIMESTAMP",
     "VARCHAR(40)", "VARCHAR(50)", "INT",         "TIMESTAMP",    "BIGINT"},
};
// clang-format on

QString connectionName(const PlantSchema &schema) {
    // The one place where the name is built: initTestCase opens a connection under it and the data
    // functions pass it on to the tests. An example is "sqlite VARCHAR, INT, TIMESTAMP".
    return QStringLiteral("%1 %2").arg(QLatin1String(schema.dialect), QLatin1String(schema.name));
}

// The plant's tables, then everything of the project's schema that is not a
// table: the SAS address function and the indexes.
QString plantSchemaSql(const PlantSchema &schema) {
    // The markers follow the order of the arg() list: %1 serial, %2 part number, %3 id, %4 time,
    // %5 SAS_SEQ. A marker used several times is replaced everywhere. SAS_SEQ gets no CHECK here,
    // which lets the range test insert a number that is too large.
    QString sql = QStringLiteral(R"sql(
CREATE TABLE SYS_PART (PART_ID %3 PRIMARY KEY, PART_NO %2 NOT NULL);
CREATE TABLE G_SN_STATUS (SERIAL_NUMBER %1 NOT NULL, MODEL_ID %3, OUT_PROCESS_TIME %4);
CREATE TABLE G_SN_KEYPARTS (SERIAL_NUMBER %1 NOT NULL, ITEM_PART_SN %1 NOT NULL, ITEM_PART_ID %3,
                            UPDATE_TIME %4);
CREATE TABLE VPD_SAS_ALLOC (ITEM_PART_SN %1 NOT NULL PRIMARY KEY, SAS_SEQ %5 NOT NULL);
)sql")
                      .arg(QLatin1String(schema.serial), QLatin1String(schema.partNo),
                           QLatin1String(schema.id), QLatin1String(schema.time),
                           QLatin1String(schema.sasSeq));
    const auto dialect = QLatin1String(schema.dialect) == QLatin1String("sqlite")
                             ? plantdb::Dialect::Sqlite
                             : plantdb::Dialect::Postgresql;
    // The project's own tables are left out because the plant's tables above take their names. The
    // filter is case-sensitive and looks at the whole statement, so a function body or index
    // statement that mentions CREATE TABLE in capitals would be dropped too. Each kept statement
    // gets a semicolon again, to keep it apart from the next one.
    for (const QString &statement : plantdb::splitStatements(plantdb::schemaSql(dialect))) {
        if (!statement.contains(QLatin1String("CREATE TABLE")))
            sql += statement + QStringLiteral(";\n");
    }
    return sql;
}

// Takes a "sqlite:" specification and opens it under the given connection name. A failure ends the
// whole program through qFatal, since the tests that use this connection could not run.
QSqlDatabase openSqlite(const QString &spec, const QString &connection) {
    QSqlDatabase sqlite = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    // Cuts off the seven characters of the prefix: "sqlite:/tmp/plant.db" becomes "/tmp/plant.db".
    sqlite.setDatabaseName(spec.mid(int(strlen("sqlite:"))));
    if (!sqlite.open())
        qFatal("%s: %s", qPrintable(connection), qPrintable(sqlite.lastError().text()));
    // SQLite keeps application-defined functions with the open connection and not in the file, so
    // this must come after open() and be repeated for every connection.
    plantdb::registerSqliteFunctions(sqlite);
    return sqlite;
}

} // namespace

// Qt Test runs initTestCase first and cleanupTestCase last, and calls each _data slot before the
// test of the same name. The tests share the open connections, so a test that changes data or a
// session setting has to put it back.
class TestVpdLookups : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();
    void cleanupTestCase();
    void rows_data();
    void rows();
    void plantSchemas_data();
    void plantSchemas();
    void sasSequenceBeyondEightDigitsIsAnError_data();
    void sasSequenceBeyondEightDigitsIsAnError();
    void lookupsWalkIndexes_data();
    void lookupsWalkIndexes();
    void unknownDialectIsAnError();

  private:
    QSqlDatabase database(const QString &connection);
    // Holds the SQLite files. It is destroyed with the test object, after cleanupTestCase has
    // closed the connections, so no open file hinders the removal of the directory.
    QTemporaryDir dir_;
};

void TestVpdLookups::initTestCase() {
    QVERIFY(dir_.isValid());
    // The two project databases are registered under the bare dialect name, which lets rows() use
    // its dialect column as the connection name as well.
    openSqlite(createSqliteDatabase(dir_.filePath(QStringLiteral("plant.db")), scanFixtureSql()),
               QStringLiteral("sqlite"));
    if (postgresConfigured())
        openPostgres(createPostgresDatabase(scanFixtureSql()), QStringLiteral("postgresql"));

    // Numbers the files because the schema names hold blanks, commas and parentheses. Only SQLite
    // plants count, so the files are plant-1.db and plant-2.db.
    int files = 0;
    for (const PlantSchema &schema : PlantSchemas) {
        const QString name = connectionName(schema);
        if (QLatin1String(schema.dialect) == QLatin1String("sqlite"))
            openSqlite(
                createSqliteDatabase(dir_.filePath(QStringLiteral("plant-%1.db").arg(++files)),
                                     scanFixtureSql(), plantSchemaSql(schema)),
                name);
        else if (postgresConfigured())
            openPostgres(createPostgresDatabase(scanFixtureSql(), plantSchemaSql(schema)), name);
    }
}

void TestVpdLookups::cleanupTestCase() {
    // connectionNames() returns a list of its own, so removing connections inside the loop does
    // not disturb it.
    for (const QString &name : QSqlDatabase::connectionNames()) {
        // The handle is a temporary that is gone at the end of this statement. removeDatabase
        // warns about a connection still in use if a handle outlives it.
        QSqlDatabase::database(name).close();
        QSqlDatabase::removeDatabase(name);
    }
}

// An unknown name gives an invalid handle and no exception, which is why the PostgreSQL tests
// check for a server before they call this.
QSqlDatabase TestVpdLookups::database(const QString &connection) {
    return QSqlDatabase::database(connection);
}

void TestVpdLookups::rows_data() {
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<LookupPath>("path");
    QTest::addColumn<QVariant>("serial");
    QTest::addColumn<Table>("expected");
    // PostgreSQL rows are added whether or not a server is configured; the decision falls in the
    // test itself.
    for (const char *dialect : {"sqlite", "postgresql"})
        for (const LookupCase &c : lookupCases())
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

// Carries the dialect and the connection separately: the dialect picks the lookup text, the
// connection picks the plant. Several plants share one dialect and therefore one text.
void TestVpdLookups::plantSchemas_data() {
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("connection");
    QTest::addColumn<LookupPath>("path");
    QTest::addColumn<QVariant>("serial");
    QTest::addColumn<Table>("expected");
    for (const PlantSchema &schema : PlantSchemas)
        for (const LookupCase &c : lookupCases())
            QTest::addRow("%s %s: %s", schema.dialect, schema.name, c.name)
                << QString::fromLatin1(schema.dialect) << connectionName(schema) << c.path
                << c.serial << c.expected;
}

// Whatever types the plant declared, each lookup gives the rows the project's
// own schema gives.
void TestVpdLookups::plantSchemas() {
    QFETCH(QString, dialect);
    QFETCH(QString, connection);
    QFETCH(LookupPath, path);
    QFETCH(QVariant, serial);
    QFETCH(Table, expected);
    if (dialect == QLatin1String("postgresql"))
        TESSEL_REQUIRE_POSTGRES();
    QCOMPARE(run(database(connection), lookupSql(dialect, path), serial), expected);
}

void TestVpdLookups::sasSequenceBeyondEightDigitsIsAnError_data() {
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("connection");
    for (const PlantSchema &schema : PlantSchemas)
        QTest::addRow("%s %s", schema.dialect, schema.name)
            << QString::fromLatin1(schema.dialect) << connectionName(schema);
}

// A plant's table may lack the project's range check: a number that eight hex
// digits cannot hold is an error, never a shortened, wrong address.
void TestVpdLookups::sasSequenceBeyondEightDigitsIsAnError() {
    QFETCH(QString, dialect);
    QFETCH(QString, connection);
    if (dialect == QLatin1String("postgresql"))
        TESSEL_REQUIRE_POSTGRES();
    QSqlDatabase db = database(connection);
    // The insert below must not outlast this test, because later tests use the same connection and
    // expect the fixture's rows.
    QVERIFY(db.transaction());
    QSqlQuery query(db);
    // 4294967296 is 2 to the power of 32, one more than FFFFFFFF, and needs nine hex digits
    // (100000000). It is the smallest number that has to be refused.
    QVERIFY2(query.exec(QStringLiteral("INSERT INTO VPD_SAS_ALLOC (ITEM_PART_SN, SAS_SEQ) "
                                       "VALUES ('1MB9999', 4294967296)")),
             qPrintable(query.lastError().text()));
    // On SQLite the function is registered under its bare name, while on PostgreSQL it lives in
    // the schema zovek.
    const QString function = dialect == QLatin1String("sqlite")
                                 ? QStringLiteral("get_vpd_sasmac")
                                 : QStringLiteral("zovek.get_vpd_sasmac");
    const bool ran = query.exec(QStringLiteral("SELECT %1('1MB9999', '5D2F7A01')").arg(function));
    // Read only if the call wrongly succeeded, so that the failure message can show the address it
    // made.
    const QString answer = ran && query.next() ? query.value(0).toString() : QString();
    // Kept before clear() and rollback(), since clear() discards the query's error.
    const QString error = query.lastError().text();
    // Releases the statement so that nothing is still active on the connection when the rollback
    // runs. On PostgreSQL the failed call has also aborted the transaction, and only a rollback
    // makes the connection usable again.
    query.clear();
    QVERIFY(db.rollback());
    // Checked after the rollback because a failing QVERIFY2 returns from the test at once and
    // would leave the transaction open.
    QVERIFY2(!ran, qPrintable(answer));
    QVERIFY2(error.contains(QLatin1String("VPD_SAS_ALLOC.SAS_SEQ is not in 0..4294967295")),
             qPrintable(error));
}

void TestVpdLookups::lookupsWalkIndexes_data() {
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("connection");
    QTest::addColumn<LookupPath>("path");
    // The first two entries are the project's own schema, whose connection names equal the
    // dialect; the plants are appended after them. Every database is then combined with all three
    // lookups.
    QList<std::pair<QString, QString>> databases{{"sqlite", "sqlite"},
                                                 {"postgresql", "postgresql"}};
    for (const PlantSchema &schema : PlantSchemas)
        databases.append({QString::fromLatin1(schema.dialect), connectionName(schema)});
    for (const auto &[dialect, connection] : databases) {
        for (const auto &[name, path] : {std::pair("assembly", LookupPath::AssemblyLookup),
                                         std::pair("key part", LookupPath::KeyPartLookup),
                                         std::pair("status", LookupPath::StatusLookup)})
            QTest::addRow("%s %s", qPrintable(connection), name) << dialect << connection << path;
    }
}

// Every table is reached through an index or its key; only the walk's own
// rows are scanned. PostgreSQL is asked with sequential scans discouraged, so
// a "Seq Scan" left in its plan means that no index serves that access.
void TestVpdLookups::lookupsWalkIndexes() {
    QFETCH(QString, dialect);
    QFETCH(QString, connection);
    QFETCH(LookupPath, path);
    if (dialect == QLatin1String("postgresql"))
        TESSEL_REQUIRE_POSTGRES();
    QSqlDatabase db = database(connection);
    QSqlQuery plan(db);
    QString sql = lookupSql(dialect, path);
    QStringList details;
    if (dialect == QLatin1String("sqlite")) {
        // The statement still contains its placeholder under EXPLAIN QUERY PLAN, so a serial has
        // to be bound although no lookup rows are fetched.
        QVERIFY(plan.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql));
        plan.addBindValue(QStringLiteral("Q123B0001"));
        QVERIFY2(plan.exec(), qPrintable(plan.lastError().text()));
        // SQLite gives the columns id, parent, notused and detail; the readable step is the
        // fourth.
        while (plan.next())
            details << plan.value(3).toString();
        // An indexed access is printed as "SEARCH ...". The comparison is exact, so a full pass
        // over an index, such as "SCAN t USING COVERING INDEX i", fails as well as a plain table
        // scan.
        for (const QString &detail : details) {
            if (detail.startsWith(QLatin1String("SCAN ")))
                QVERIFY2(detail == QLatin1String("SCAN w"),
                         qPrintable(details.join(QLatin1Char('\n'))));
        }
    } else {
        // The fixture's tables are so small that the planner could prefer to read them whole even
        // where an index fits. The setting makes such a scan very expensive but does not forbid
        // it.
        QVERIFY(plan.exec(QStringLiteral("SET enable_seqscan = off")));
        // The plan is asked for as plain text without bound values, so the serial is written in as
        // a literal. Every question mark is replaced, so the lookup text must not use one for
        // anything else.
        sql.replace(QLatin1Char('?'), QLatin1String("'Q123B0001'"));
        QVERIFY2(plan.exec(QStringLiteral("EXPLAIN ") + sql), qPrintable(plan.lastError().text()));
        while (plan.next())
            details << plan.value(0).toString();
        QVERIFY2(!details.join(QLatin1Char('\n')).contains(QLatin1String("Seq Scan")),
                 qPrintable(details.join(QLatin1Char('\n'))));
        // The setting belongs to the session, and the next test rows use the same connection.
        QVERIFY(plan.exec(QStringLiteral("RESET enable_seqscan")));
    }
    // Guards against an empty plan, which would pass the checks above without proving anything.
    // The case is ignored because SQLite prints "INDEX" and PostgreSQL prints "Index Scan".
    QVERIFY2(details.join(QLatin1Char('\n')).contains(QLatin1String("index"), Qt::CaseInsensitive),
             qPrintable(details.join(QLatin1Char('\n'))));
}

// The path is a valid one, so only the dialect can be the cause of the Error. No connection is
// needed, as the text is refused before any database is involved.
void TestVpdLookups::unknownDialectIsAnError() {
    QVERIFY_THROWS_EXCEPTION(Error, lookupSql(QStringLiteral("oracle"), LookupPath::KeyPartLookup));
}

// Gives the test a QCoreApplication, which Qt needs to load its SQL driver plugins, without
// needing a display.
QTEST_GUILESS_MAIN(TestVpdLookups)
#include "test_vpd_lookups.moc"
