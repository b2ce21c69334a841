// Who may ask tessel-apserver what: by default only the station's own lookup
// texts for the served dialect, byte for byte; --allow-other-queries opens the
// provider to a plant's own read-only queries.
#include "dblink/remote_query.h"
#include "test_apserver_client.h"
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_files.h"
#include "vpd/lookups.h"
#include "wire/server_object_names.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <memory>

Q_DECLARE_METATYPE(LookupPath)

namespace {

const QString Sqlite = QStringLiteral("sqlite");
const QString Postgresql = QStringLiteral("postgresql");
const QString Refused = QStringLiteral("Query refused: not one of the station's lookup queries");

QString otherDialect(const QString &dialect) {
    return dialect == Sqlite ? Postgresql : Sqlite;
}

// The serial each lookup finds rows for in the scan fixture.
QString serialFor(LookupPath path) {
    switch (path) {
    case LookupPath::AssemblyLookup:
        return QStringLiteral("Q123I0001");
    case LookupPath::KeyPartLookup:
        return QStringLiteral("1MB0001");
    case LookupPath::StatusLookup:
        return QStringLiteral("2BP0009");
    }
    return {};
}

// Waits, within a bound, for a line of the server's log.
bool logShows(ApserverProcess &server, const QRegularExpression &line) {
    QDeadlineTimer deadline(10000);
    while (!line.match(server.log()).hasMatch()) {
        if (deadline.hasExpired())
            return false;
        QTest::qWait(20);
    }
    return true;
}

// Runs fn on a connection of the test server's administrator to the
// database of url.
template <typename Fn> void asAdminOf(const QString &url, Fn fn) {
    const QUrl admin(qEnvironmentVariable("TESSEL_TEST_PG"));
    const QString name = QStringLiteral("server-policy-admin");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        db.setHostName(admin.host());
        db.setPort(admin.port(5432));
        db.setUserName(admin.userName());
        db.setDatabaseName(QUrl(url).path().mid(1));
        if (!db.open())
            qFatal("admin connection: %s", qPrintable(db.lastError().text()));
        fn(db);
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
}

// Connections the server holds to the database of url.
int serverConnections(const QString &url) {
    int count = -1;
    asAdminOf(url, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE datname = ? AND "
                                 "application_name LIKE 'tessel-apserver%'"));
        q.addBindValue(QUrl(url).path().mid(1));
        if (q.exec() && q.next())
            count = q.value(0).toInt();
    });
    return count;
}

} // namespace

class TestServerPolicy : public QObject {
    Q_OBJECT
  private slots:
    void initTestCase();

    void stationTextsAreAcceptedByteForByte_data();
    void stationTextsAreAcceptedByteForByte();
    void otherTextsAreRefusedAndNeverRun_data();
    void otherTextsAreRefusedAndNeverRun();
    void refusedTextsReachNoDatabaseConnection();
    void optionOpensTheProviderToOtherQueries_data() { dialects(); }
    void optionOpensTheProviderToOtherQueries();

  private:
    void dialects();
    // The server for a dialect with the given arguments, started once.
    ApserverProcess &server(const QString &dialect, const QStringList &args = {});

    QTemporaryDir dir_;
    QString sqliteSpec_;
    QString postgresUrl_;
    std::map<QString, std::unique_ptr<ApserverProcess>> servers_;
};

#define FETCH_DIALECT()                                                                            \
    QFETCH(QString, dialect);                                                                      \
    if (dialect == Postgresql)                                                                     \
    TESSEL_REQUIRE_POSTGRES()

void TestServerPolicy::initTestCase() {
    QVERIFY(dir_.isValid());
    sqliteSpec_ = createSqliteDatabase(dir_.filePath(QStringLiteral("plant.db")), scanFixtureSql());
    if (postgresConfigured())
        postgresUrl_ = createPostgresDatabase(scanFixtureSql());
}

void TestServerPolicy::dialects() {
    QTest::addColumn<QString>("dialect");
    QTest::newRow("sqlite") << Sqlite;
    QTest::newRow("postgresql") << Postgresql;
}

ApserverProcess &TestServerPolicy::server(const QString &dialect, const QStringList &args) {
    const QString key = dialect + QLatin1Char(' ') + args.join(QLatin1Char(' '));
    std::unique_ptr<ApserverProcess> &slot = servers_[key];
    if (!slot) {
        // A statement time-out that a query run by mistake would show.
        slot = std::make_unique<ApserverProcess>(
            dialect == Sqlite ? sqliteSpec_ : postgresUrl_,
            QStringList{QStringLiteral("--statement-timeout"), QStringLiteral("3000")} + args);
        if (!slot->start())
            qFatal("tessel-apserver did not start");
    }
    return *slot;
}

void TestServerPolicy::stationTextsAreAcceptedByteForByte_data() {
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<LookupPath>("path");
    for (const QString &dialect : {Sqlite, Postgresql}) {
        QTest::addRow("%s, assembly", qPrintable(dialect)) << dialect << LookupPath::AssemblyLookup;
        QTest::addRow("%s, key part", qPrintable(dialect)) << dialect << LookupPath::KeyPartLookup;
        QTest::addRow("%s, status", qPrintable(dialect)) << dialect << LookupPath::StatusLookup;
    }
}

// Through the station's own link and texts, as a scan runs them.
void TestServerPolicy::stationTextsAreAcceptedByteForByte() {
    FETCH_DIALECT();
    QFETCH(LookupPath, path);
    SocketConnection link(QStringLiteral("127.0.0.1"), server(dialect).port(),
                          wire::ServerObjectGuid, wire::ServerObjectName);
    RemoteQuery query(&link, wire::ProviderName);
    link.Open();
    QCOMPARE(link.dialect(), dialect);
    try {
        query.Open(lookupSql(link.dialect(), path), serialFor(path));
    } catch (const Error &e) {
        QFAIL(qPrintable(e.message()));
    }
    QVERIFY(query.RecordCount() >= 1);
}

void TestServerPolicy::otherTextsAreRefusedAndNeverRun_data() {
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("sql");

    for (const QString &dialect : {Sqlite, Postgresql}) {
        const QString keyPart = lookupSql(dialect, LookupPath::KeyPartLookup);
        QString upper = keyPart;
        upper.replace(QStringLiteral("FROM G_SN_KEYPARTS"), QStringLiteral("from G_SN_KEYPARTS"));
        QString oneBlank = keyPart;
        oneBlank.replace(QStringLiteral("  FROM"), QStringLiteral(" FROM"));
        // Would run past the statement time-out of 3 s if it ran at all.
        const QString endless = dialect == Sqlite
                                    ? QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL "
                                                     "SELECT x + 1 FROM c) SELECT COUNT(*) FROM c")
                                    : QStringLiteral("SELECT pg_sleep(60)");
        const char *d = dialect == Sqlite ? "sqlite" : "postgresql";
        // clang-format off
        const struct { const char *what; QString sql; } cases[] = {
            {"a blank less", oneBlank},
            {"a line end more", keyPart + QLatin1Char('\n')},
            {"leading line end dropped", keyPart.mid(1)},
            {"case changed", upper},
            {"trailing semicolon", keyPart.trimmed() + QLatin1Char(';')},
            {"behind a comment", QStringLiteral("-- station\n") + keyPart},
            {"another select", QStringLiteral("SELECT PART_NO FROM SYS_PART WHERE PART_NO = ?")},
            {"the other dialect's text", lookupSql(otherDialect(dialect), LookupPath::KeyPartLookup)},
            {"a slow query", endless},
            {"empty", QString()},
        };
        // clang-format on
        for (const auto &c : cases)
            QTest::addRow("%s, %s", d, c.what) << dialect << c.sql;
    }
}

void TestServerPolicy::otherTextsAreRefusedAndNeverRun() {
    FETCH_DIALECT();
    QFETCH(QString, sql);
    ApserverProcess &srv = server(dialect);
    WireClient client(srv.port());
    QCOMPARE(wire::messageType(client.hello()), wire::type::Hello);
    // The refusal, not an answer or error of the database: nothing ran.
    const QCborMap answer = client.query(sql, {QStringLiteral("1MB0001")});
    QCOMPARE(wire::messageType(answer), wire::type::Error);
    QCOMPARE(wire::errorText(answer), Refused);
    // Logged with the station's address; the connection serves on.
    QVERIFY2(
        logShows(srv, QRegularExpression(QStringLiteral("127\\.0\\.0\\.1:\\d+ \"DspQryTemp1\" "
                                                        "serial=\"1MB0001\" error=\"%1\" ms=\\d+")
                                             .arg(QRegularExpression::escape(Refused)))),
        qPrintable(srv.log()));
    const QCborMap station =
        client.query(lookupSql(dialect, LookupPath::KeyPartLookup), {QStringLiteral("1MB0001")});
    QCOMPARE(rowLines(station).size(), 1);
}

void TestServerPolicy::refusedTextsReachNoDatabaseConnection() {
    TESSEL_REQUIRE_POSTGRES();
    // A server and database of their own: the workers connect on their first query.
    const QString url = createPostgresDatabase(scanFixtureSql());
    ApserverProcess own(url);
    QVERIFY(own.start());
    // The start's own probe connection ends just after.
    QTRY_COMPARE_WITH_TIMEOUT(serverConnections(url), 0, 10000);
    WireClient client(own.port());
    client.hello();
    for (int i = 0; i < 5; ++i)
        QCOMPARE(wire::errorText(client.query(QStringLiteral("SELECT 1"))), Refused);
    QCOMPARE(serverConnections(url), 0);
    QCOMPARE(rowLines(client.query(lookupSql(Postgresql, LookupPath::KeyPartLookup),
                                   {QStringLiteral("1MB0001")}))
                 .size(),
             1);
    QTRY_COMPARE_WITH_TIMEOUT(serverConnections(url), 1, 10000);
}

void TestServerPolicy::optionOpensTheProviderToOtherQueries() {
    FETCH_DIALECT();
    ApserverProcess &open = server(dialect, {QStringLiteral("--allow-other-queries")});
    WireClient client(open.port());
    client.hello();
    QCOMPARE(rowLines(client.query(QStringLiteral("SELECT PART_NO FROM SYS_PART WHERE PART_ID = ?"),
                                   {QStringLiteral("3")})),
             QStringList{"'60-5000-FAN'"});
    QCOMPARE(rowLines(client.query(lookupSql(dialect, LookupPath::KeyPartLookup),
                                   {QStringLiteral("1MB0001")}))
                 .size(),
             1);
    // Still read-only, still one statement.
    const QCborMap write = client.query(QStringLiteral("DELETE FROM SYS_PART"));
    QCOMPARE(wire::messageType(write), wire::type::Error);
    QVERIFY(wire::errorText(write) != Refused);
    QCOMPARE(rowLines(client.query(QStringLiteral("SELECT COUNT(*) FROM SYS_PART"))),
             QStringList{"'5'"});
}

QTEST_GUILESS_MAIN(TestServerPolicy)
#include "test_server_policy.moc"
