// The manufacturing database in both dialects: schema, demo plant, script
// runner and the SAS address function.
#include "db/plant_db.h"
#include "tests/support/apserver_process.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <memory>

using plantdb::Dialect;

// Lets the test data tables carry a Dialect through addColumn and QFETCH.
Q_DECLARE_METATYPE(plantdb::Dialect)

namespace {

// One open connection, removed again when the fixture goes.
class Connection {
  public:
    // dbSpec is "sqlite:" and a path, or a PostgreSQL URL. A database that cannot be opened ends
    // the whole run through qFatal, so a constructed Connection is open and its users need no
    // check.
    Connection(Dialect dialect, const QString &dbSpec) : dialect_(dialect) {
        // Qt keys connections by name, and adding a name in use replaces the earlier connection.
        // The counter lets the demo and the empty databases be open side by side.
        static int counter = 0;
        name_ = QStringLiteral("test_plant_db_%1").arg(++counter);
        QSqlDatabase db = QSqlDatabase::addDatabase(
            dialect == Dialect::Sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"),
            name_);
        if (dialect == Dialect::Sqlite) {
            // Cuts the seven characters of the prefix: "sqlite:/tmp/a.db" becomes "/tmp/a.db".
            db.setDatabaseName(dbSpec.mid(int(strlen("sqlite:"))));
        } else {
            const QUrl url(dbSpec);
            db.setHostName(url.host());
            db.setPort(url.port(5432));
            db.setUserName(url.userName());
            db.setPassword(url.password());
            // The URL path begins with a slash that is not part of the database name: "/plant"
            // becomes "plant".
            db.setDatabaseName(url.path().mid(1));
        }
        if (!db.open())
            qFatal("cannot open %s: %s", qPrintable(dbSpec), qPrintable(db.lastError().text()));
        // SQLite keeps SQL functions per open connection, so this has to follow open() and be done
        // for each connection. In PostgreSQL the function comes with the schema script.
        if (dialect == Dialect::Sqlite)
            plantdb::registerSqliteFunctions(db);
    }
    ~Connection() {
        // The handle here is a temporary, gone before removeDatabase runs, which wants no handle
        // left in use. Callers that keep a QSqlDatabase must drop it first, as the tests do by
        // declaring it after the Connection.
        database().close();
        QSqlDatabase::removeDatabase(name_);
    }
    // The false stops Qt from opening a closed connection behind the caller's back.
    QSqlDatabase database() const { return QSqlDatabase::database(name_, false); }
    Dialect dialect() const { return dialect_; }

    // The SAS function as each dialect names it.
    QString sasFunction() const {
        return dialect_ == Dialect::Sqlite ? QStringLiteral("get_vpd_sasmac")
                                           : QStringLiteral("zovek.get_vpd_sasmac");
    }

    // The first column of every row, NULL as a null QVariant.
    QVariantList column(const QString &sql, const QVariantList &params = {}) const {
        QSqlQuery query(database());
        query.setForwardOnly(true);
        if (!query.prepare(sql))
            qFatal("prepare %s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
        for (const QVariant &p : params)
            query.addBindValue(p);
        if (!query.exec())
            qFatal("exec %s: %s", qPrintable(sql), qPrintable(query.lastError().text()));
        QVariantList values;
        // Values become text so that both drivers compare alike whatever type they return: a count
        // of 3 is "3". NULL stays apart from the empty string.
        while (query.next())
            values << (query.isNull(0) ? QVariant() : QVariant(query.value(0).toString()));
        return values;
    }

  private:
    Dialect dialect_;
    QString name_;
};

QString dialectName(Dialect d) {
    return d == Dialect::Sqlite ? QStringLiteral("sqlite") : QStringLiteral("postgresql");
}

} // namespace

class TestPlantDb : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();

    void sasAddress_data();
    void sasAddress();
    void sasAddressPerRowMatchesTheAllocationTable_data() { dialects(); }
    void sasAddressPerRowMatchesTheAllocationTable();
    void sqliteConnectionClosesCleanlyAfterTheFunctionRan();
    void sqliteFunctionReportsAMissingTable();

    void sasSequenceOutsideThirtyTwoBitsIsRefused_data();
    void sasSequenceOutsideThirtyTwoBitsIsRefused();
    void lookupColumnsAreIndexed_data();
    void lookupColumnsAreIndexed();
    void indexesSplitOffForBulkLoads_data() { dialects(); }
    void indexesSplitOffForBulkLoads();

    void runScriptKeepsQuotedSemicolons_data() { dialects(); }
    void runScriptKeepsQuotedSemicolons();
    void runScriptRollsBackAndReportsTheDatabaseText_data() { dialects(); }
    void runScriptRollsBackAndReportsTheDatabaseText();

    void demoIsTheSameInBothDialects();
    void demoReferencesOnlyKnownParts_data() { dialects(); }
    void demoReferencesOnlyKnownParts();

  private:
    // Adds the column and one row per dialect. The _data slots that need no other column just call
    // it.
    void dialects();
    // A database with schema and demo plant, shared by the read-only tests.
    Connection &demo(Dialect d);
    // A fresh database with nothing in it.
    std::unique_ptr<Connection> emptyDatabase(Dialect d);

    // Declared before the connections and so destroyed after them: the SQLite file is closed
    // before its directory is removed.
    QTemporaryDir dir_;
    std::unique_ptr<Connection> sqliteDemo_;
    std::unique_ptr<Connection> postgresDemo_;
    // Numbers the databases of both dialects, so that no two calls of emptyDatabase share a name.
    int databases_ = 0;
};

void TestPlantDb::initTestCase() {
    QVERIFY(dir_.isValid());
}

void TestPlantDb::dialects() {
    QTest::addColumn<Dialect>("dialect");
    // clang-format off
    QTest::newRow("sqlite") << Dialect::Sqlite;
    QTest::newRow("postgresql") << Dialect::Postgresql;
    // clang-format on
}

// A macro, because QFETCH has to declare `dialect` in the test function itself. It belongs at the
// top of a test, before demo() or emptyDatabase() reaches for a server; rows for SQLite pass
// without one.
#define FETCH_DIALECT()                                                                            \
    QFETCH(Dialect, dialect);                                                                      \
    if (dialect == Dialect::Postgresql)                                                            \
        TESSEL_REQUIRE_POSTGRES();

// Each dialect's database is built on the first call and kept until the test object goes, so a run
// without PostgreSQL rows does not create one there. Later tests see the same data, so a test that
// writes must roll back.
Connection &TestPlantDb::demo(Dialect d) {
    std::unique_ptr<Connection> &slot = d == Dialect::Sqlite ? sqliteDemo_ : postgresDemo_;
    if (!slot) {
        const QString spec =
            d == Dialect::Sqlite
                ? createSqliteDatabase(dir_.filePath(QStringLiteral("demo.sqlite")),
                                       plantdb::demoSql())
                : createPostgresDatabase(plantdb::demoSql());
        slot = std::make_unique<Connection>(d, spec);
    }
    return *slot;
}

// For SQLite a new file name is enough, as opening creates the file. PostgreSQL needs the database
// created over a connection to an existing one, then a second connection to the new one.
std::unique_ptr<Connection> TestPlantDb::emptyDatabase(Dialect d) {
    if (d == Dialect::Sqlite)
        return std::make_unique<Connection>(
            d, QStringLiteral("sqlite:") +
                   dir_.filePath(QStringLiteral("empty%1.sqlite").arg(++databases_)));
    QUrl url(qEnvironmentVariable("TESSEL_TEST_PG"));
    // The process id keeps runs on the same server at the same time apart, and the counter the
    // databases within a run. Letters, digits and underscores only, so the name can stand unquoted
    // in CREATE DATABASE, which takes no bound parameters.
    const QString name = QStringLiteral("tessel_plant_db_%1_%2")
                             .arg(QCoreApplication::applicationPid())
                             .arg(++databases_);
    {
        // The block ends the admin connection before the new one is opened. The query is declared
        // after it and so is destroyed first.
        Connection admin(d, url.toString());
        QSqlQuery create(admin.database());
        if (!create.exec(QStringLiteral("CREATE DATABASE ") + name))
            qFatal("create database: %s", qPrintable(create.lastError().text()));
    }
    // Only the path changes; host, port and user stay those of the configured server.
    url.setPath(QLatin1Char('/') + name);
    return std::make_unique<Connection>(d, url.toString());
}

void TestPlantDb::sasAddress_data() {
    QTest::addColumn<Dialect>("dialect");
    QTest::addColumn<QVariant>("serial");
    QTest::addColumn<QVariant>("expected");
    // clang-format off
    const struct {
        const char *name;
        QVariant serial;
        // The prefix 5D2F7A01 followed by the sequence as eight hex digits: 0x1A2B gives 5D2F7A01
        // and 00001A2B. An invalid QVariant stands for NULL.
        QVariant expected;
    } cases[] = {
        {"sequence 0x1A2B", "1M26000101", "5D2F7A0100001A2B"},
        {"largest sequence", "2M26000201", "5D2F7A01FFFFFFFF"},
        {"sequence 0 keeps eight digits", "1M26000202", "5D2F7A0100000000"},
        {"upper-case hex digits", "1M26001201", "5D2F7A0100C0FFEE"},
        {"no allocation", "1M26000401", QVariant()},
        {"serial nowhere", "1M26009999", QVariant()},
        {"serial in other case", "1m26000101", QVariant()},
        {"NULL serial", QVariant(), QVariant()},
    };
    // Every case runs in both dialects, eight cases giving sixteen rows. The dialect is part of
    // the row name so that a failure tells which one it was.
    for (Dialect d : {Dialect::Sqlite, Dialect::Postgresql})
        for (const auto &c : cases)
            QTest::addRow("%s: %s", qPrintable(dialectName(d)), c.name)
                << d << c.serial << c.expected;
    // clang-format on
}

void TestPlantDb::sasAddress() {
    FETCH_DIALECT();
    QFETCH(QVariant, serial);
    QFETCH(QVariant, expected);
    Connection &c = demo(dialect);
    // An invalid QVariant has no type to bind. A null of type QString reaches the database as a
    // NULL text, the case the last row is about.
    const QVariant bound = serial.isValid() ? serial : QVariant(QMetaType::fromType<QString>());
    // The cast gives the placeholder a type of its own, so the function gets text for a NULL as
    // well.
    const QString sql =
        QStringLiteral("SELECT %1(CAST(? AS TEXT), '5D2F7A01')").arg(c.sasFunction());
    // The SELECT has no FROM, so it yields one row in every case. An unknown serial has to give
    // one NULL, not an empty result.
    QCOMPARE(c.column(sql, {bound}), QVariantList{expected});
}

void TestPlantDb::sasAddressPerRowMatchesTheAllocationTable() {
    FETCH_DIALECT();
    Connection &c = demo(dialect);
    // Many calls in one statement, boards with and without allocation mixed:
    // every row must see its own board, not the one before.
    const QString perRow =
        QStringLiteral("SELECT k.ITEM_PART_SN || '=' || COALESCE(%1(k.ITEM_PART_SN, 'AB'), '-') "
                       "FROM G_SN_KEYPARTS k ORDER BY 1")
            .arg(c.sasFunction());
    // Formats the sequence without the function under test. to_hex gives lower-case digits without
    // padding, so 6699 goes from 1a2b over 00001a2b to 00001A2B, which printf does in one step.
    const QString hex = dialect == Dialect::Sqlite
                            ? QStringLiteral("printf('%08X', a.SAS_SEQ)")
                            : QStringLiteral("upper(lpad(to_hex(a.SAS_SEQ), 8, '0'))");
    // The expected rows, computed by one join instead of a call per row. The LEFT JOIN keeps
    // boards without an allocation, which show as '-' just as COALESCE makes them above.
    const QString byJoin =
        QStringLiteral("SELECT k.ITEM_PART_SN || '=' || CASE WHEN a.SAS_SEQ IS NULL THEN '-' "
                       "ELSE 'AB' || %1 END FROM G_SN_KEYPARTS k LEFT JOIN VPD_SAS_ALLOC a "
                       "ON a.ITEM_PART_SN = k.ITEM_PART_SN ORDER BY 1")
            .arg(hex);
    const QVariantList rows = c.column(perRow);
    // Two empty lists would compare equal, so the demo plant must first prove large enough to mean
    // something.
    QVERIFY(rows.size() > 20);
    // Both lists come from the same connection and are sorted by the same expression, so they can
    // be compared position by position.
    QCOMPARE(rows, c.column(byJoin));
    // Two known boards, one with the largest sequence and one without an allocation, show that the
    // data really mixes both kinds.
    QVERIFY(rows.contains(QStringLiteral("2M26000201=ABFFFFFFFF")));
    QVERIFY(rows.contains(QStringLiteral("1P26000102=-")));
}

void TestPlantDb::sqliteConnectionClosesCleanlyAfterTheFunctionRan() {
    const QString path = dir_.filePath(QStringLiteral("close.sqlite"));
    createSqliteDatabase(path, plantdb::demoSql());
    {
        // The handle lives in this block so that it is gone when removeDatabase runs below.
        QSqlDatabase db =
            QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("close"));
        db.setDatabaseName(path);
        QVERIFY(db.open());
        plantdb::registerSqliteFunctions(db);
        // Registering again (a reconnect) replaces the function.
        plantdb::registerSqliteFunctions(db);
        {
            // This query has to be destroyed before the close. Otherwise its own statement, not
            // the function's, could be what keeps the database open.
            QSqlQuery query(db);
            QVERIFY(query.exec(QStringLiteral("SELECT get_vpd_sasmac('1M26000101', 'P')")));
            QVERIFY(query.next());
            QCOMPARE(query.value(0).toString(), QStringLiteral("P00001A2B"));
        }
        // The function's own prepared statement must not keep the file open.
        db.close();
        // close() returns nothing, so a failure can be seen only in the last error.
        QCOMPARE(db.lastError().text(), QString());
        QVERIFY(db.open());
        // Reopening gives a new SQLite connection that knows nothing of the earlier registration.
        // The call below then shows that the function works there and does not lean on a statement
        // of the closed one.
        plantdb::registerSqliteFunctions(db);
        QSqlQuery again(db);
        QVERIFY(again.exec(QStringLiteral("SELECT get_vpd_sasmac('2M26000201', 'P')")));
        QVERIFY(again.next());
        QCOMPARE(again.value(0).toString(), QStringLiteral("PFFFFFFFF"));
    }
    QSqlDatabase::removeDatabase(QStringLiteral("close"));
}

void TestPlantDb::sqliteFunctionReportsAMissingTable() {
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("bare"));
    {
        // An in-memory database starts without tables. Registering still succeeds; the missing
        // table shows only when the function is called.
        db.setDatabaseName(QStringLiteral(":memory:"));
        QVERIFY(db.open());
        plantdb::registerSqliteFunctions(db);
        QSqlQuery query(db);
        QVERIFY(!query.exec(QStringLiteral("SELECT get_vpd_sasmac('1M26000101', 'P')")));
        // The error raised inside the function has to reach the caller with the table's name in
        // it, not turn into a NULL that looks like a board without allocation.
        QVERIFY2(query.lastError().text().contains(QLatin1String("VPD_SAS_ALLOC")),
                 qPrintable(query.lastError().text()));
    }
    // The handle was declared outside the block, so it is let go by hand before the connection is
    // removed. The query ended with the block.
    db = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("bare"));
    // And a connection of another driver is refused outright.
    QSqlDatabase other =
        QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("other"));
    // The connection is not opened, so this check needs no PostgreSQL server.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, plantdb::registerSqliteFunctions(other));
    other = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("other"));
}

// The sequence must fit eight hex digits, so 0 and 4294967295 (FFFFFFFF) are the ends of the range
// and the values next to them are refused.
void TestPlantDb::sasSequenceOutsideThirtyTwoBitsIsRefused_data() {
    QTest::addColumn<Dialect>("dialect");
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<bool>("accepted");
    // clang-format off
    for (Dialect d : {Dialect::Sqlite, Dialect::Postgresql}) {
        const QString name = dialectName(d);
        QTest::addRow("%s: 0", qPrintable(name)) << d << "0" << true;
        QTest::addRow("%s: 4294967295", qPrintable(name)) << d << "4294967295" << true;
        QTest::addRow("%s: 4294967296", qPrintable(name)) << d << "4294967296" << false;
        QTest::addRow("%s: -1", qPrintable(name)) << d << "-1" << false;
    }
    // For SQLite alone, which can keep a fraction in an integer column. PostgreSQL would round 1.5
    // to an integer on the way in, so there is nothing to refuse.
    QTest::addRow("sqlite: 1.5") << Dialect::Sqlite << "1.5" << false;
    // clang-format on
}

void TestPlantDb::sasSequenceOutsideThirtyTwoBitsIsRefused() {
    FETCH_DIALECT();
    QFETCH(QString, sequence);
    QFETCH(bool, accepted);
    Connection &c = demo(dialect);
    QSqlDatabase db = c.database();
    // The demo plant is shared, so the insert is undone whether it was accepted or not. Otherwise
    // X1 would still be there for later rows and for the comparison of the dialects.
    QVERIFY(db.transaction());
    QSqlQuery insert(db);
    // The sequence is written into the SQL as a number. Bound as a QString it would arrive as text
    // and test the conversion as well.
    const bool ok = insert.exec(
        QStringLiteral("INSERT INTO VPD_SAS_ALLOC (ITEM_PART_SN, SAS_SEQ) VALUES ('X1', %1)")
            .arg(sequence));
    // Releases the statement so that it is not still active during the rollback.
    insert.clear();
    QVERIFY(db.rollback());
    // Compared last, because a failing QCOMPARE returns at once and would leave the transaction
    // open on the shared connection.
    QCOMPARE(ok, accepted);
}

// The pairs of table and column that need an index. Key parts have to be found from either side,
// by the part's serial and by the unit's.
void TestPlantDb::lookupColumnsAreIndexed_data() {
    QTest::addColumn<Dialect>("dialect");
    QTest::addColumn<QString>("table");
    QTest::addColumn<QString>("column");
    // clang-format off
    for (Dialect d : {Dialect::Sqlite, Dialect::Postgresql}) {
        const QString name = dialectName(d);
        QTest::addRow("%s: key parts by part serial", qPrintable(name)) << d << "G_SN_KEYPARTS"
                                                                        << "ITEM_PART_SN";
        QTest::addRow("%s: key parts by unit serial", qPrintable(name)) << d << "G_SN_KEYPARTS"
                                                                        << "SERIAL_NUMBER";
        QTest::addRow("%s: status by serial", qPrintable(name)) << d << "G_SN_STATUS"
                                                                << "SERIAL_NUMBER";
        QTest::addRow("%s: allocation by board", qPrintable(name)) << d << "VPD_SAS_ALLOC"
                                                                   << "ITEM_PART_SN";
    }
    // clang-format on
}

void TestPlantDb::lookupColumnsAreIndexed() {
    FETCH_DIALECT();
    QFETCH(QString, table);
    QFETCH(QString, column);
    Connection &c = demo(dialect);
    QSqlDatabase db = c.database();
    // The statement is only explained, not run, so the serial need not exist in the table.
    const QString select =
        QStringLiteral("SELECT * FROM %1 WHERE %2 = 'QA26I00101'").arg(table, column);
    QString plan;
    if (dialect == Dialect::Sqlite) {
        QSqlQuery query(db);
        QVERIFY(query.exec(QStringLiteral("EXPLAIN QUERY PLAN ") + select));
        while (query.next())
            plan += query.value(QStringLiteral("detail")).toString() + QLatin1Char('\n');
        // A lookup without an index reads as a SCAN in SQLite's plan. USING PRIMARY KEY appears
        // instead of USING INDEX when the table itself is stored in the order of its key.
        QVERIFY2(plan.contains(QLatin1String("USING INDEX")) ||
                     plan.contains(QLatin1String("USING PRIMARY KEY")),
                 qPrintable(plan));
    } else {
        // The demo tables are tiny; forbid the sequential scan to see whether an
        // index exists at all.
        QVERIFY(db.transaction());
        QSqlQuery query(db);
        // SET LOCAL holds until the transaction ends, so the rollback below gives the shared
        // connection its normal planner setting back. Outside a transaction it would have no
        // effect.
        QVERIFY(query.exec(QStringLiteral("SET LOCAL enable_seqscan = off")));
        QVERIFY(query.exec(QStringLiteral("EXPLAIN ") + select));
        while (query.next())
            plan += query.value(0).toString() + QLatin1Char('\n');
        // The query is done with before the rollback, and the plan is checked after it, so a
        // failing check leaves no transaction open.
        query.clear();
        QVERIFY(db.rollback());
        // "Index" matches both an Index Scan and a Bitmap Index Scan.
        QVERIFY2(plan.contains(QLatin1String("Index")), qPrintable(plan));
    }
}

void TestPlantDb::indexesSplitOffForBulkLoads() {
    FETCH_DIALECT();
    auto c = emptyDatabase(dialect);
    QSqlDatabase db = c->database();
    // Counts the indexes made by a CREATE INDEX of their own. Those the database makes for a key
    // are left out by their names, sqlite_autoindex... and ..._pkey, since they come with the
    // table and cannot be put off until after a load.
    const QString countIndexes =
        dialect == Dialect::Sqlite
            ? QStringLiteral("SELECT count(*) FROM sqlite_master WHERE type = 'index' "
                             "AND name NOT LIKE 'sqlite_autoindex%'")
            : QStringLiteral("SELECT count(*) FROM pg_indexes WHERE schemaname = 'public' "
                             "AND indexname NOT LIKE '%_pkey'");
    plantdb::runScript(db, plantdb::schemaTablesSql(dialect));
    QCOMPARE(c->column(countIndexes), QVariantList{"0"});
    // The tables part is complete without the indexes, the function included.
    QCOMPARE(c->column(QStringLiteral("SELECT %1('1M26000101', 'P')").arg(c->sasFunction())),
             QVariantList{QVariant()});
    // The indexes go onto tables that already exist, the state a bulk load leaves behind, so this
    // script has to work apart from the first and after it.
    plantdb::runScript(db, plantdb::schemaIndexesSql(dialect));
    QCOMPARE(c->column(countIndexes), QVariantList{"3"});
    // Exact equality of the text keeps the two parts and the whole from drifting apart: a
    // statement added to one place only fails here.
    QCOMPARE(plantdb::schemaTablesSql(dialect) + plantdb::schemaIndexesSql(dialect),
             plantdb::schemaSql(dialect));
}

void TestPlantDb::runScriptKeepsQuotedSemicolons() {
    FETCH_DIALECT();
    auto c = emptyDatabase(dialect);
    QSqlDatabase db = c->database();
    // Each line hides a semicolon or a quote where it must not count: in comments, in a quoted
    // column name, in strings and after a doubled quote. Taking the apostrophe in the first
    // comment for the start of a string would swallow the CREATE TABLE, and the ;; leaves an empty
    // statement to pass over.
    QString script =
        QStringLiteral("-- a comment; with 'an unmatched quote\n"
                       "CREATE TABLE t (id integer, \"v;x\" text);\n"
                       "/* a block comment; it's here */\n"
                       "INSERT INTO t (id, \"v;x\") VALUES (1, 'a;b');;\n"
                       "INSERT INTO t VALUES (2, 'it''s; fine'); -- trailing; comment\n"
                       "INSERT INTO t VALUES (3, '-- not a comment; /* nor this */');\n");
    QVariantList expected{"a;b", "it's; fine", "-- not a comment; /* nor this */"};
    // Dollar quoting exists only in PostgreSQL. In the second string the tag is $x$, so the $$
    // inside is plain text and does not end it.
    if (dialect == Dialect::Postgresql) {
        script += QStringLiteral("INSERT INTO t VALUES (4, $$dollar; 'quoted'$$);\n"
                                 "INSERT INTO t VALUES (5, $x$a $$; b$x$);\n");
        expected << "dollar; 'quoted'"
                 << "a $$; b";
    }
    // The last statement has to run although only the end of the script closes it.
    script += QStringLiteral("INSERT INTO t VALUES (9, 'no semicolon at the end')\n");
    expected << "no semicolon at the end";
    plantdb::runScript(db, script);
    // Selecting by the column name "v;x" also shows that the quoted identifier came through whole.
    // The ids rise in the order of `expected`.
    QCOMPARE(c->column(QStringLiteral("SELECT \"v;x\" FROM t ORDER BY id")), expected);
}

void TestPlantDb::runScriptRollsBackAndReportsTheDatabaseText() {
    FETCH_DIALECT();
    auto c = emptyDatabase(dialect);
    QSqlDatabase db = c->database();
    QString error;
    try {
        // The third of four statements fails, so a table and a row already exist in the
        // transaction and have to be undone.
        plantdb::runScript(db, QStringLiteral("CREATE TABLE t (id integer);\n"
                                              "INSERT INTO t VALUES (1);\n"
                                              "INSERT INTO missing_table VALUES (1);\n"
                                              "INSERT INTO t VALUES (2);\n"));
    } catch (const std::runtime_error &e) {
        error = QString::fromUtf8(e.what());
    }
    // Had nothing been thrown, `error` would still be empty and fail here too.
    QVERIFY2(error.contains(QLatin1String("missing_table")), qPrintable(error));
    // Both databases can roll back a CREATE TABLE, so not even the empty table may remain.
    QVERIFY(!db.tables().contains(QStringLiteral("t")));
    // The connection is usable again after the failure.
    plantdb::runScript(db, QStringLiteral("CREATE TABLE u (id integer)"));
    QVERIFY(db.tables().contains(QStringLiteral("u")));
}

namespace {

// Every row of the four tables as text, dates as YYYY-MM-DD HH:MM:SS, sorted.
QStringList plantContents(const Connection &c) {
    const bool sqlite = c.dialect() == Dialect::Sqlite;
    // SQLite's dates are taken as stored, so they match only if the demo script writes them in
    // just this form. PostgreSQL's are brought to it by to_char.
    auto date = [&](const char *column) {
        return sqlite ? QString::fromLatin1(column)
                      : QStringLiteral("to_char(%1, 'YYYY-MM-DD HH24:MI:SS')")
                            .arg(QLatin1String(column));
    };
    // Each row becomes one string that starts with a tag for its table, so rows of different
    // tables cannot be mistaken for each other once sorted together. Joining a NULL with || makes
    // the whole row NULL, which ends up as an empty string.
    const QStringList selects{
        QStringLiteral("SELECT 'part|' || PART_ID || '|' || PART_NO FROM SYS_PART"),
        QStringLiteral("SELECT 'status|' || SERIAL_NUMBER || '|' || MODEL_ID || '|' || %1 "
                       "FROM G_SN_STATUS")
            .arg(date("OUT_PROCESS_TIME")),
        QStringLiteral("SELECT 'keypart|' || SERIAL_NUMBER || '|' || ITEM_PART_SN || '|' || "
                       "ITEM_PART_ID || '|' || %1 FROM G_SN_KEYPARTS")
            .arg(date("UPDATE_TIME")),
        QStringLiteral("SELECT 'sas|' || ITEM_PART_SN || '|' || SAS_SEQ FROM VPD_SAS_ALLOC"),
    };
    QStringList rows;
    for (const QString &select : selects)
        for (const QVariant &v : c.column(select))
            rows << v.toString();
    // Sorted here and not by the databases, whose collations can order the same text differently.
    rows.sort();
    return rows;
}

} // namespace

void TestPlantDb::demoIsTheSameInBothDialects() {
    TESSEL_REQUIRE_POSTGRES();
    const QStringList sqlite = plantContents(demo(Dialect::Sqlite));
    // Rules out that two empty or nearly empty plants pass as equal.
    QVERIFY(sqlite.size() > 50);
    QCOMPARE(plantContents(demo(Dialect::Postgresql)), sqlite);
}

void TestPlantDb::demoReferencesOnlyKnownParts() {
    FETCH_DIALECT();
    Connection &c = demo(dialect);
    // Units of every table are there, and no record names a part the part
    // table lacks: a missing part would hide a demo unit from the lookups.
    for (const char *table : {"SYS_PART", "G_SN_STATUS", "G_SN_KEYPARTS", "VPD_SAS_ALLOC"})
        QVERIFY2(c.column(QStringLiteral("SELECT count(*) FROM %1").arg(QLatin1String(table)))
                         .value(0)
                         .toInt() > 0,
                 table);
    // This query and the next return the serials of records whose part is unknown, so an empty
    // list is the pass. The key parts refer to the part table by ITEM_PART_ID, the units by
    // MODEL_ID.
    QCOMPARE(
        c.column(QStringLiteral("SELECT k.ITEM_PART_SN FROM G_SN_KEYPARTS k WHERE NOT EXISTS "
                                "(SELECT 1 FROM SYS_PART p WHERE p.PART_ID = k.ITEM_PART_ID)")),
        QVariantList());
    QCOMPARE(c.column(QStringLiteral("SELECT s.SERIAL_NUMBER FROM G_SN_STATUS s WHERE NOT EXISTS "
                                     "(SELECT 1 FROM SYS_PART p WHERE p.PART_ID = s.MODEL_ID)")),
             QVariantList());
}

// Runs under a QCoreApplication, so the test needs no display.
QTEST_GUILESS_MAIN(TestPlantDb)
#include "test_plant_db.moc"
