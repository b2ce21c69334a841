// tessel-apserver over the wire, against real SQLite and PostgreSQL databases:
// choosing the server object, rows and NULLs, the database's error texts,
// refused writes and second statements, broken frames, many stations, and
// connections that stay independent of each other.
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_texts.h"
#include "tests/support/wire_client.h"

#include <QTemporaryDir>
#include <QtTest>
#include <memory>

namespace {

const QString Guid = fixture::ServerGuid;
const QString Name = fixture::ServerName;
const QString Sqlite = QStringLiteral("sqlite");
const QString Postgresql = QStringLiteral("postgresql");

// One unit with three boards: a part number, an empty part number, and a part
// the part table lacks (NULL). Only MB-1 has a SAS allocation.
const QString Fixture = QStringLiteral(R"sql(
INSERT INTO SYS_PART (PART_ID, PART_NO) VALUES (1, '70-0001');
INSERT INTO SYS_PART (PART_ID, PART_NO) VALUES (2, '');
INSERT INTO G_SN_KEYPARTS (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID, UPDATE_TIME) VALUES ('UNIT-1', 'MB-1', 1, '2024-03-05 14:07:09');
INSERT INTO G_SN_KEYPARTS (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID, UPDATE_TIME) VALUES ('UNIT-1', 'BP-1', 2, '2024-03-05 14:07:10');
INSERT INTO G_SN_KEYPARTS (SERIAL_NUMBER, ITEM_PART_SN, ITEM_PART_ID, UPDATE_TIME) VALUES ('UNIT-1', 'XX-1', 3, NULL);
INSERT INTO G_SN_STATUS (SERIAL_NUMBER, MODEL_ID, OUT_PROCESS_TIME) VALUES ('UNIT-1', 7, '2024-03-06 08:00:00');
INSERT INTO VPD_SAS_ALLOC (ITEM_PART_SN, SAS_SEQ) VALUES ('MB-1', 6699);
)sql");

// The same question in each dialect; only the SAS function's name differs.
QString boardsOfUnit(const QString &dialect) {
    return QStringLiteral(R"sql(
SELECT k.ITEM_PART_SN AS "ITEM_PART_SN", p.PART_NO AS "PART_NO",
       k.ITEM_PART_ID AS "ITEM_PART_ID", %1(k.ITEM_PART_SN, '5D2F7A01') AS "SAS64_MAC"
  FROM G_SN_KEYPARTS k
  LEFT JOIN SYS_PART p ON p.PART_ID = k.ITEM_PART_ID
 WHERE k.SERIAL_NUMBER = ?
 ORDER BY k.ITEM_PART_SN
)sql")
        .arg(dialect == Sqlite ? QStringLiteral("get_vpd_sasmac")
                               : QStringLiteral("zovek.get_vpd_sasmac"));
}

const QString CountParts = QStringLiteral("SELECT COUNT(*) AS \"N\" FROM SYS_PART");

} // namespace

class TestApserver : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();

    void helloChoosesTheServerObject_data();
    void helloChoosesTheServerObject();
    void helloAnnouncesTheDialect_data() { backends(); }
    void helloAnnouncesTheDialect();
    void queriesNeedAHelloAndAKnownProvider();

    void rowsComeBackWithNullApartFromEmpty_data() { backends(); }
    void rowsComeBackWithNullApartFromEmpty();
    void cellsKeepALeadingByteOrderMark_data() { backends(); }
    void cellsKeepALeadingByteOrderMark();
    void bothDialectsAnswerWithTheSameRows();
    void rejectedQueryCarriesTheDatabaseText_data();
    void rejectedQueryCarriesTheDatabaseText();
    void writesAndSecondStatementsAreRefused_data();
    void writesAndSecondStatementsAreRefused();
    void settingsDoNotOutliveTheirRequest();
    void keptStatementsServeOnAfterErrorsAndEviction();

    void brokenFramesCloseOnlyTheirConnection_data();
    void brokenFramesCloseOnlyTheirConnection();
    void pipelinedRequestsAreAnsweredInOrder();
    void requestArrivingWhileAQueryRunsIsAnsweredAfterIt();
    void answersWaitingToBeReadAreAllDelivered();
    void slowQueryDoesNotHoldUpOtherStations_data() { backends(); }
    void slowQueryDoesNotHoldUpOtherStations();
    void manyStationsAreServedAtOnce();
    void answerLimitCountsTheFrameAsSent_data() { backends(); }
    void answerLimitCountsTheFrameAsSent();

  private:
    void backends();
    quint16 portOf(const QString &dialect);

    QTemporaryDir dir_;
    QString sqliteSpec_;
    QString postgresUrl_;
    std::unique_ptr<ApserverProcess> sqlite_;
    std::unique_ptr<ApserverProcess> postgres_;
};

// Skips (or, under CI, fails) the PostgreSQL rows without a test server.
#define FETCH_BACKEND(port)                                                                        \
    QFETCH(QString, dialect);                                                                      \
    if (dialect == Postgresql)                                                                     \
        TESSEL_REQUIRE_POSTGRES();                                                                 \
    const quint16 port = portOf(dialect)

// clang-format off
const QStringList ServerArgs{
    QStringLiteral("--workers"), QStringLiteral("4"),
    QStringLiteral("--statement-timeout"), QStringLiteral("3000"),
    QStringLiteral("--max-frame"), QStringLiteral("65536"),
    QStringLiteral("--allow-other-queries")};
// clang-format on

void TestApserver::initTestCase() {
    QVERIFY(dir_.isValid());
    sqliteSpec_ = createSqliteDatabase(dir_.filePath(QStringLiteral("plant.db")), Fixture);
    sqlite_ = std::make_unique<ApserverProcess>(sqliteSpec_, ServerArgs);
    QVERIFY(sqlite_->start());
    if (postgresConfigured()) {
        postgresUrl_ = createPostgresDatabase(Fixture);
        postgres_ = std::make_unique<ApserverProcess>(postgresUrl_, ServerArgs);
        QVERIFY(postgres_->start());
    }
}

void TestApserver::backends() {
    QTest::addColumn<QString>("dialect");
    // clang-format off
    QTest::newRow("sqlite") << Sqlite;
    QTest::newRow("postgresql") << Postgresql;
    // clang-format on
}

quint16 TestApserver::portOf(const QString &dialect) {
    return dialect == Sqlite ? sqlite_->port() : postgres_->port();
}

void TestApserver::helloChoosesTheServerObject_data() {
    QTest::addColumn<QString>("guid");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("refusal"); // empty: accepted

    // clang-format off
    QTest::newRow("guid") << Guid << Name << QString();
    QTest::newRow("guid in lower case without braces")
        << QStringLiteral("af550bf4-3ba4-415d-b1f3-e2f7c8ade30c") << QString() << QString();
    QTest::newRow("guid decides, name ignored")
        << Guid << QStringLiteral("Other.Name") << QString();
    QTest::newRow("name when no guid") << QString() << Name << QString();
    QTest::newRow("unknown guid")
        << QStringLiteral("{00000000-0000-0000-0000-000000000001}") << Name
        << QStringLiteral("Server object {00000000-0000-0000-0000-000000000001} is not registered");
    QTest::newRow("not a guid") << QStringLiteral("ZovekApserver.RMDB") << Name
                                << QStringLiteral(
                                       "Server object ZovekApserver.RMDB is not registered");
    QTest::newRow("unknown name") << QString() << QStringLiteral("Other.RMDB")
                                  << QStringLiteral("Server object 'Other.RMDB' is not registered");
    QTest::newRow("nothing named")
        << QString() << QString()
        << QStringLiteral("The hello names no server object (neither GUID nor name)");
    // clang-format on
}

void TestApserver::helloChoosesTheServerObject() {
    QFETCH(QString, guid);
    QFETCH(QString, name);
    QFETCH(QString, refusal);
    WireClient client(sqlite_->port());
    const QCborMap answer = client.hello(guid, name);
    if (refusal.isEmpty()) {
        wire::HelloAnswer hello;
        QString error;
        QVERIFY2(wire::fromCbor(answer, &hello, &error), qPrintable(describe(answer)));
        QCOMPARE(hello.server, Name);
        QCOMPARE(rowLines(client.query(CountParts)), QStringList{"'2'"});
        return;
    }
    QVERIFY2(isError(answer), qPrintable(describe(answer)));
    QCOMPARE(wire::errorText(answer), refusal);
    // Refused, not cut off: the station may ask again on the same connection.
    QVERIFY(isError(client.query(CountParts)));
    QCOMPARE(wire::messageType(client.hello()), wire::type::Hello);
    QCOMPARE(rowLines(client.query(CountParts)), QStringList{"'2'"});
}

void TestApserver::helloAnnouncesTheDialect() {
    FETCH_BACKEND(port);
    WireClient client(port);
    wire::HelloAnswer hello;
    QString error;
    QVERIFY(wire::fromCbor(client.hello(), &hello, &error));
    QCOMPARE(hello.dialect, dialect);
}

void TestApserver::queriesNeedAHelloAndAKnownProvider() {
    WireClient client(sqlite_->port());
    QCborMap answer = client.query(CountParts);
    QVERIFY(isError(answer));
    QCOMPARE(wire::errorText(answer),
             QStringLiteral("No server object chosen: send a hello first"));

    QCOMPARE(wire::messageType(client.hello()), wire::type::Hello);
    answer = client.query(CountParts, {}, QStringLiteral("DspQryTemp2"));
    QVERIFY(isError(answer));
    QCOMPARE(wire::errorText(answer), QStringLiteral("Provider 'DspQryTemp2' not found"));
    QCOMPARE(rowLines(client.query(CountParts)), QStringList{"'2'"});

    QVERIFY2(logShows(*sqlite_, QRegularExpression(QRegularExpression::escape(
                                    "\"DspQryTemp2\" serial=NULL error=\"Provider "
                                    "'DspQryTemp2' not found\""))),
             qPrintable(sqlite_->log()));
}

// A value beginning with U+FEFF comes back as it went in, on both databases.
void TestApserver::cellsKeepALeadingByteOrderMark() {
    FETCH_BACKEND(port);
    WireClient client(port);
    client.hello();
    const QString value = QChar(0xFEFF) + QStringLiteral("MB-1");
    wire::QueryResult result;
    QString error;
    QVERIFY2(wire::fromCbor(client.query(QStringLiteral("SELECT CAST(? AS text) AS t"), {value}),
                            &result, &error),
             qPrintable(error));
    QCOMPARE(result.rows, QList<wire::Row>{wire::Row{value}});
}

void TestApserver::rowsComeBackWithNullApartFromEmpty() {
    FETCH_BACKEND(port);
    WireClient client(port);
    client.hello();
    const QCborMap answer = client.query(boardsOfUnit(dialect), {QStringLiteral("UNIT-1")});
    QCOMPARE(columnsOf(answer),
             (QStringList{"ITEM_PART_SN", "PART_NO", "ITEM_PART_ID", "SAS64_MAC"}));
    QCOMPARE(rowLines(answer),
             (QStringList{"'BP-1'|''|'2'|NULL", "'MB-1'|'70-0001'|'1'|'5D2F7A0100001A2B'",
                          "'XX-1'|NULL|'3'|NULL"}));

    // A serial that matches nothing: the columns, no rows.
    const QCborMap none = client.query(boardsOfUnit(dialect), {QStringLiteral("UNIT-9")});
    QCOMPARE(columnsOf(none).size(), 4);
    QCOMPARE(rowLines(none), QStringList());

    // A NULL parameter arrives as NULL, not as empty text.
    QCOMPARE(
        rowLines(client.query(QStringLiteral("SELECT COALESCE(CAST(? AS TEXT), 'null') AS "
                                             "\"A\", COALESCE(CAST(? AS TEXT), 'null') AS \"B\""),
                              {std::nullopt, QString()})),
        QStringList{"'null'|''"});

    // Numbers as text: integers without a fraction, the largest SAS number whole.
    QCOMPARE(rowLines(client.query(QStringLiteral(
                 "SELECT 3 AS \"I\", 2.5 AS \"R\", CAST(4294967295 AS BIGINT) AS \"BIG\""))),
             QStringList{"'3'|'2.5'|'4294967295'"});

    ApserverProcess &server = dialect == Sqlite ? *sqlite_ : *postgres_;
    QVERIFY2(
        logShows(server,
                 QRegularExpression(QStringLiteral(
                     "127\\.0\\.0\\.1:\\d+ \"DspQryTemp1\" serial=\"UNIT-1\" rows=3 ms=\\d+"))),
        qPrintable(server.log()));
}

void TestApserver::bothDialectsAnswerWithTheSameRows() {
    TESSEL_REQUIRE_POSTGRES();
    WireClient lite(sqlite_->port());
    WireClient pg(postgres_->port());
    lite.hello();
    pg.hello();
    for (const QString &serial : {QStringLiteral("UNIT-1"), QStringLiteral("UNIT-9")}) {
        const QCborMap fromSqlite = lite.query(boardsOfUnit(Sqlite), {serial});
        const QCborMap fromPostgres = pg.query(boardsOfUnit(Postgresql), {serial});
        QCOMPARE(columnsOf(fromPostgres), columnsOf(fromSqlite));
        QCOMPARE(rowLines(fromPostgres), rowLines(fromSqlite));
    }
}

void TestApserver::rejectedQueryCarriesTheDatabaseText_data() {
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("text");

    // clang-format off
    QTest::newRow("sqlite, unknown table") << Sqlite << "SELECT * FROM NO_SUCH_TABLE"
                                           << "no such table: NO_SUCH_TABLE";
    QTest::newRow("sqlite, syntax") << Sqlite << "SELEC 1"
                                    << "near \"SELEC\": syntax error";
    // An empty text is refused in words, not with an empty message.
    QTest::newRow("sqlite, no statement") << Sqlite << "" << "No query";
    QTest::newRow("postgresql, unknown table")
        << Postgresql << "SELECT * FROM NO_SUCH_TABLE"
        << "ERROR: relation \"no_such_table\" does not exist";
    QTest::newRow("postgresql, syntax") << Postgresql << "SELEC 1"
                                        << "ERROR: syntax error at or near \"SELEC\"";
    // clang-format on
}

void TestApserver::rejectedQueryCarriesTheDatabaseText() {
    QFETCH(QString, sql);
    QFETCH(QString, text);
    FETCH_BACKEND(port);
    WireClient client(port);
    client.hello();
    const QCborMap answer = client.query(sql);
    QVERIFY2(isError(answer), qPrintable(describe(answer)));
    QCOMPARE(wire::errorText(answer), text);
    // The connection and its worker serve on.
    QCOMPARE(rowLines(client.query(CountParts)), QStringList{"'2'"});
}

void TestApserver::writesAndSecondStatementsAreRefused_data() {
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("text"); // part of the refusal

    const QString probe = dir_.filePath(QStringLiteral("attached.db"));
    // PostgreSQL parses first (its own text for a second statement), then
    // the server runs nothing but queries, in a read-only transaction.
    const QString NotAQuery = QStringLiteral("Only queries are accepted");
    // clang-format off
    const struct {
        const char *what;
        QString sql;
        QString sqliteText;
        QString postgresText;
    } cases[] = {
        {"insert", "INSERT INTO SYS_PART (PART_ID, PART_NO) VALUES (9, 'x')", "not authorized",
         NotAQuery},
        {"update", "UPDATE SYS_PART SET PART_NO = 'x'", "not authorized", NotAQuery},
        {"delete", "DELETE FROM SYS_PART", "not authorized", NotAQuery},
        {"create", "CREATE TABLE T_NEW (A INTEGER)", "not authorized", NotAQuery},
        {"drop", "DROP TABLE SYS_PART", "not authorized", NotAQuery},
        {"second statement", "SELECT 1; DELETE FROM SYS_PART",
         "Unable to execute multiple statements at a time",
         "cannot insert multiple commands into a prepared statement"},
        // Ending the read-only transaction in the middle would let the rest
        // run with no read-only guard at all.
        {"commit then write", "SELECT 1; COMMIT; DELETE FROM SYS_PART",
         "Unable to execute multiple statements at a time",
         "cannot insert multiple commands into a prepared statement"},
        {"select into a new table", "SELECT * INTO T_NEW FROM SYS_PART", "syntax error",
         "in a read-only transaction"},
        {"write in a common table expression",
         "WITH gone AS (DELETE FROM SYS_PART RETURNING PART_ID) SELECT * FROM gone", "syntax error",
         "in a read-only transaction"},
    };
    for (const auto &c : cases) {
        QTest::addRow("sqlite, %s", c.what) << Sqlite << c.sql << c.sqliteText;
        QTest::addRow("postgresql, %s", c.what) << Postgresql << c.sql << c.postgresText;
    }
    QTest::newRow("sqlite, attach")
        << Sqlite << QStringLiteral("ATTACH '%1' AS X").arg(probe) << "not authorized";
    QTest::newRow("sqlite, pragma") << Sqlite << "PRAGMA query_only = 0"
                                    << "not authorized";
    // Refused before it runs: for a privileged role (--accept-privileged-role)
    // a read-only transaction still writes server files.
    QTest::newRow("postgresql, copy to a file")
        << Postgresql << "COPY SYS_PART TO '/tmp/tessel-copy-probe'"
        << "Only queries are accepted (SELECT, WITH, VALUES or TABLE)";
    QTest::newRow("postgresql, set behind a comment")
        << Postgresql << "/* a */ -- b\n SET default_transaction_read_only = off"
        << "Only queries are accepted";
    // clang-format on
}

void TestApserver::writesAndSecondStatementsAreRefused() {
    QFETCH(QString, sql);
    QFETCH(QString, text);
    FETCH_BACKEND(port);
    WireClient client(port);
    client.hello();
    const QCborMap answer = client.query(sql);
    QVERIFY2(isError(answer), qPrintable(describe(answer)));
    QVERIFY2(wire::errorText(answer).contains(text), qPrintable(wire::errorText(answer)));

    // Nothing changed, and the server still answers.
    QCOMPARE(rowLines(client.query(CountParts)), QStringList{"'2'"});
    QVERIFY(isError(client.query(QStringLiteral("SELECT * FROM T_NEW"))));
    QVERIFY(!QFile::exists(dir_.filePath(QStringLiteral("attached.db"))));
}

void TestApserver::settingsDoNotOutliveTheirRequest() {
    TESSEL_REQUIRE_POSTGRES();
    // One worker, so the second request surely runs on the same connection.
    ApserverProcess server(createPostgresDatabase(Fixture),
                           {QStringLiteral("--workers"), QStringLiteral("1"),
                            QStringLiteral("--allow-other-queries")});
    QVERIFY(server.start());
    WireClient client(server.port());
    client.hello();
    QCOMPARE(rowLines(client.query(
                 QStringLiteral("SELECT set_config('search_path', 'pg_catalog', false) AS \"S\""))),
             QStringList{"'pg_catalog'"});
    QCOMPARE(rowLines(client.query(
                 QStringLiteral("SELECT set_config('statement_timeout', '0', false) AS \"S\""))),
             QStringList{"'0'"});
    QCOMPARE(rowLines(client.query(CountParts)), QStringList{"'2'"});
    QCOMPARE(rowLines(client.query(
                 QStringLiteral("SELECT current_setting('statement_timeout') AS \"T\""))),
             QStringList{"'10s'"});
}

void TestApserver::keptStatementsServeOnAfterErrorsAndEviction() {
    TESSEL_REQUIRE_POSTGRES();
    // One worker: every request below shares one connection and its statements.
    ApserverProcess server(createPostgresDatabase(Fixture),
                           {QStringLiteral("--workers"), QStringLiteral("1"),
                            QStringLiteral("--allow-other-queries")});
    QVERIFY(server.start());
    WireClient client(server.port());
    client.hello();
    const QString divide = QStringLiteral("SELECT 12 / ?::int AS \"Q\"");
    QCOMPARE(rowLines(client.query(divide, {QStringLiteral("4")})), QStringList{"'3'"});
    const QCborMap failed = client.query(divide, {QStringLiteral("0")});
    QVERIFY2(isError(failed), qPrintable(describe(failed)));
    QCOMPARE(wire::errorText(failed), QStringLiteral("ERROR: division by zero"));
    QCOMPARE(rowLines(client.query(divide, {QStringLiteral("6")})), QStringList{"'2'"});
    // More texts than a connection keeps prepared, then the first ones again.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 40; ++i) {
            QCOMPARE(rowLines(client.query(QStringLiteral("SELECT %1 + ?::int AS \"N\"").arg(i),
                                           {QStringLiteral("1")})),
                     QStringList{QStringLiteral("'%1'").arg(i + 1)});
        }
    }
    QCOMPARE(rowLines(client.query(divide, {QStringLiteral("3")})), QStringList{"'4'"});
}

void TestApserver::brokenFramesCloseOnlyTheirConnection_data() {
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QString>("text");

    auto frame = [](const QByteArray &body) {
        QByteArray bytes(4, Qt::Uninitialized);
        qToBigEndian<quint32>(quint32(body.size()), bytes.data());
        return bytes + body;
    };
    QByteArray hugeHeader(4, Qt::Uninitialized);
    qToBigEndian<quint32>(0x7FFFFFFFu, hugeHeader.data());

    // clang-format off
    QTest::newRow("not CBOR") << frame("\xff\xff\xff") << "Malformed message";
    QTest::newRow("not a map") << frame(QCborValue(QCborArray{1, 2}).toCbor())
                               << "Malformed message: not a map";
    QTest::newRow("no type") << wire::encodeFrame(QCborMap{{QStringLiteral("sql"), 1}})
                             << "Malformed message: no 'type' field";
    QTest::newRow("unknown type") << wire::encodeFrame(
                                         QCborMap{{QStringLiteral("type"), QStringLiteral("drop")}})
                                  << "Unknown message type 'drop'";
    QTest::newRow("hello with a number for the GUID")
        << wire::encodeFrame(QCborMap{{QStringLiteral("type"), QStringLiteral("hello")},
                                      {QStringLiteral("guid"), 42}})
        << "Malformed message: field 'guid' must be text";
    QTest::newRow("length over the limit, body never sent")
        << hugeHeader << "Frame of 2147483647 bytes exceeds the limit of 65536 bytes";
    QTest::newRow("query over the limit")
        << wire::encodeFrame(wire::toCbor(
               wire::QueryRequest{fixture::ProviderName, QString(70000, QLatin1Char(' ')), {}}))
        << "exceeds the limit of 65536 bytes";
    // clang-format on
}

void TestApserver::brokenFramesCloseOnlyTheirConnection() {
    QFETCH(QByteArray, bytes);
    QFETCH(QString, text);
    WireClient bystander(sqlite_->port());
    bystander.hello();

    WireClient broken(sqlite_->port());
    broken.hello();
    broken.sendRaw(bytes);
    const QCborMap answer = broken.receive();
    QVERIFY2(isError(answer), qPrintable(describe(answer)));
    QVERIFY2(wire::errorText(answer).contains(text), qPrintable(wire::errorText(answer)));
    QVERIFY(broken.closedByServer());

    QCOMPARE(rowLines(bystander.query(CountParts)), QStringList{"'2'"});
    WireClient newcomer(sqlite_->port());
    QCOMPARE(wire::messageType(newcomer.hello()), wire::type::Hello);
}

void TestApserver::pipelinedRequestsAreAnsweredInOrder() {
    WireClient client(sqlite_->port());
    QByteArray burst = wire::encodeFrame(wire::toCbor(wire::HelloRequest{Guid, Name}));
    const QString bySerial =
        QStringLiteral("SELECT ITEM_PART_SN FROM G_SN_KEYPARTS WHERE ITEM_PART_SN = ?");
    for (const char *serial : {"MB-1", "BP-1", "XX-1"}) {
        burst += wire::encodeFrame(wire::pingRequest());
        burst += wire::encodeFrame(wire::toCbor(
            wire::QueryRequest{fixture::ProviderName, bySerial, {QString::fromLatin1(serial)}}));
    }
    client.sendRaw(burst);
    QCOMPARE(wire::messageType(client.receive()), wire::type::Hello);
    for (const char *serial : {"MB-1", "BP-1", "XX-1"}) {
        QCOMPARE(wire::messageType(client.receive()), wire::type::Pong);
        QCOMPARE(rowLines(client.receive()), QStringList{QStringLiteral("'%1'").arg(serial)});
    }
}

void TestApserver::requestArrivingWhileAQueryRunsIsAnsweredAfterIt() {
    // The ping arrives on its own while the query still runs: the server must
    // take it up once the query's answer is out, whoever wrote that answer.
    WireClient client(sqlite_->port());
    client.hello();
    client.send(wire::toCbor(wire::QueryRequest{
        fixture::ProviderName,
        QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c "
                       "WHERE x < 300000) SELECT COUNT(*) AS \"N\" FROM c"),
        {}}));
    QTest::qWait(20);
    client.send(wire::pingRequest());
    QCOMPARE(rowLines(client.receive()), QStringList{"'300000'"});
    QCOMPARE(wire::messageType(client.receive()), wire::type::Pong);
}

void TestApserver::answersWaitingToBeReadAreAllDelivered() {
    // About 1 MB per answer: the server stops reading requests while answers
    // wait unread, and must take up reading again as they drain.
    const QString bigResult = QStringLiteral(
        "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) "
        "SELECT x, ? FROM c");
    constexpr int Requests = 12;
    WireClient client(sqlite_->port());
    client.hello();
    QByteArray burst;
    for (int i = 0; i < Requests; ++i)
        burst += wire::encodeFrame(wire::toCbor(wire::QueryRequest{
            fixture::ProviderName,
            bigResult,
            {QStringLiteral("answer %1 ").arg(i) + QString(30, QLatin1Char('.'))}}));
    client.sendRaw(burst);
    for (int i = 0; i < Requests; ++i) {
        const QStringList rows = rowLines(client.receive());
        QCOMPARE(rows.size(), 20000);
        QVERIFY2(rows.last().startsWith(QStringLiteral("'20000'|'answer %1 ").arg(i)),
                 qPrintable(rows.last()));
    }
}

void TestApserver::slowQueryDoesNotHoldUpOtherStations() {
    FETCH_BACKEND(port);
    // Runs until the server's statement time-out (3 s here) cancels it.
    const QString endless =
        dialect == Sqlite
            ? QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                             "SELECT COUNT(*) FROM c")
            : QStringLiteral("SELECT pg_sleep(60)");
    WireClient slow(port);
    slow.hello();
    slow.send(wire::toCbor(wire::QueryRequest{fixture::ProviderName, endless, {}}));

    WireClient other(port);
    other.hello();
    for (int i = 0; i < 5; ++i) {
        QCOMPARE(wire::messageType(other.request(wire::pingRequest())), wire::type::Pong);
        QCOMPARE(rowLines(other.query(CountParts)), QStringList{"'2'"});
    }
    // Only now does the slow one end, with the cancellation as its error.
    const QCborMap answer = slow.receive(30000);
    QVERIFY2(isError(answer), qPrintable(describe(answer)));
    QVERIFY2(wire::errorText(answer).contains(dialect == Sqlite
                                                  ? QStringLiteral("cancelled after 3000 ms")
                                                  : QStringLiteral("statement timeout")),
             qPrintable(wire::errorText(answer)));
    QCOMPARE(rowLines(slow.query(CountParts)), QStringList{"'2'"});
}

void TestApserver::manyStationsAreServedAtOnce() {
    constexpr int Stations = 200;
    std::vector<std::unique_ptr<WireClient>> stations;
    for (int i = 0; i < Stations; ++i) {
        stations.push_back(std::make_unique<WireClient>(sqlite_->port()));
        QVERIFY(stations.back()->connected());
        stations.back()->send(wire::toCbor(wire::HelloRequest{Guid, Name}));
    }
    for (auto &s : stations) {
        QCOMPARE(wire::messageType(s->receive()), wire::type::Hello);
        s->send(wire::toCbor(wire::QueryRequest{fixture::ProviderName, CountParts, {}}));
    }
    for (auto &s : stations)
        QCOMPARE(rowLines(s->receive()), QStringList{"'2'"});
}

// --max-answer bounds the answer's frame as it goes out, length bytes included.
void TestApserver::answerLimitCountsTheFrameAsSent() {
    FETCH_BACKEND(unused);
    Q_UNUSED(unused);
    ApserverProcess server(dialect == Sqlite ? sqliteSpec_ : postgresUrl_,
                           {QStringLiteral("--allow-other-queries"), QStringLiteral("--max-answer"),
                            QStringLiteral("4096")});
    QVERIFY(server.start());
    WireClient client(server.port());
    client.hello();
    // 213 rows of one letter: 674 bytes.
    const QCborMap letters = client.query(
        QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE "
                       "x < 213) SELECT 'a' AS c FROM c"));
    QCOMPARE(resultRows(letters), 213);

    // One cell: 38 bytes of frame around its text.
    const QString oneCell = QStringLiteral("SELECT ? AS c");
    const QCborMap fits = client.query(oneCell, {QString(4058, QLatin1Char('x'))});
    QCOMPARE(resultRows(fits), 1);
    QCOMPARE(wire::encodeFrame(fits).size(), 4096);
    const QCborMap over = client.query(oneCell, {QString(4059, QLatin1Char('x'))});
    QCOMPARE(wire::errorText(over),
             QStringLiteral("Answer too large: it passed the limit of 4096 bytes after 1 rows "
                            "(--max-answer); ask for fewer rows or shorter values"));
    // Two-byte characters count twice.
    QCOMPARE(resultRows(client.query(oneCell, {QString(2029, QChar(0x00e9))})), 1);
    QVERIFY(isError(client.query(oneCell, {QString(2030, QChar(0x00e9))})));
}

QTEST_GUILESS_MAIN(TestApserver)
#include "test_apserver.moc"
