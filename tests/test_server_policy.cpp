// Who may ask tessel-apserver what, and what it tells its log: by default only
// the station's own lookup texts for the served dialect, byte for byte
// (--allow-other-queries opens the provider to a plant's own read-only
// queries); no privileged PostgreSQL role unless accepted; database errors
// logged without the values a station sent; and accepting again once file
// descriptors are free.
#include "dblink/remote_query.h"
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_files.h"
#include "tests/support/process_probe.h"
#include "tests/support/wire_client.h"
#include "vpd/lookups.h"
#include "wire/server_object_names.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>
#include <map>
#include <memory>

#ifdef Q_OS_LINUX
#include <QDir>
#include <sys/resource.h>
#include <unistd.h>
#endif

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

// Runs fn on a connection of the test server's administrator to the
// database of url.
void asAdminOf(const QString &url, const std::function<void(QSqlDatabase &)> &fn) {
    if (!asPostgresAdmin(fn, QUrl(url).path().mid(1)))
        qFatal("no admin connection to the database of %s", qPrintable(url));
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

// A login role of its own for the database of url, with the read rights
// --help recommends and then `extra` (%1: the role); returns its URL.
QString roleFor(const QString &url, const QString &extra) {
    const QString role = QUrl(url).path().mid(1) + QStringLiteral("_role");
    asAdminOf(url, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        QStringList steps{
            QStringLiteral("CREATE ROLE %1 LOGIN"),
            QStringLiteral("GRANT USAGE ON SCHEMA public, zovek TO %1"),
            QStringLiteral(
                "GRANT SELECT ON g_sn_keyparts, g_sn_status, sys_part, vpd_sas_alloc TO %1"),
            QStringLiteral("GRANT EXECUTE ON FUNCTION zovek.get_vpd_sasmac(text, text) TO %1")};
        if (!extra.isEmpty())
            steps << extra;
        for (const QString &step : steps) {
            const QString sql = step.contains(QLatin1String("%1")) ? step.arg(role) : step;
            if (!q.exec(sql))
                qFatal("%s: %s", qPrintable(sql), qPrintable(q.lastError().text()));
        }
    });
    QUrl roleUrl(url);
    roleUrl.setUserName(role);
    return roleUrl.toString();
}

#ifdef Q_OS_LINUX
// Limits another process's open files, hard limit included, so that it
// cannot raise them again.
bool limitOpenFiles(qint64 pid, int limit) {
    const rlimit value{rlim_t(limit), rlim_t(limit)};
    return prlimit(pid_t(pid), RLIMIT_NOFILE, &value, nullptr) == 0;
}

int openFiles(qint64 pid) {
    return int(
        QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::Files | QDir::System).size());
}

// Every thread of the process has made the wake-up descriptor (an eventfd)
// of its event dispatcher. A thread still starting needs one later, and
// GLib ends the whole process when it cannot have it.
bool threadsHaveTheirDescriptors(qint64 pid) {
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    const qsizetype threads =
        QDir(proc + QStringLiteral("/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size();
    qsizetype eventfds = 0;
    const QFileInfoList fds =
        QDir(proc + QStringLiteral("/fd")).entryInfoList(QDir::Files | QDir::System);
    for (const QFileInfo &fd : fds)
        eventfds += fd.symLinkTarget().endsWith(QLatin1String("[eventfd]")) ? 1 : 0;
    return threads > 0 && eventfds >= threads;
}

#endif

// True when a fresh station's hello is answered within timeoutMs.
bool helloAnswered(quint16 port, int timeoutMs) {
    wire::BlockingClient station;
    if (!station.connectTo(QStringLiteral("127.0.0.1"), port, QDeadlineTimer(timeoutMs)))
        return false;
    const std::optional<QCborMap> answer = station.request(
        wire::toCbor(wire::HelloRequest{wire::ServerObjectGuid, wire::ServerObjectName}),
        QDeadlineTimer(timeoutMs));
    return answer && wire::messageType(*answer) == wire::type::Hello;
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
    void serialsAreComparedByteForByte_data() { dialects(); }
    void serialsAreComparedByteForByte();
    void optionOpensTheProviderToOtherQueries_data() { dialects(); }
    void optionOpensTheProviderToOtherQueries();

    void servesAgainOnceDescriptorsAreFree();

    void databaseErrorsAreLoggedByCodeWithoutValues_data();
    void databaseErrorsAreLoggedByCodeWithoutValues();

    void privilegedRolesAreRefused_data();
    void privilegedRolesAreRefused();
    void roleFoundPrivilegedOnReconnectFailsTheRequests();
    void stationTextsCannotWriteThroughAFunction();
    void lookupsBehindACancelledOneAreAnsweredRight();
    void aFailingLookupLeavesItsBatchItsRows();
    void repeatedLookupsTakeNoNewMemory_data() { dialects(); }
    void repeatedLookupsTakeNoNewMemory();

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
            {"behind a byte order mark", QChar(0xFEFF) + keyPart},
            {"behind a zero-width space", QChar(0x200B) + keyPart},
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

void TestServerPolicy::serialsAreComparedByteForByte() {
    FETCH_DIALECT();
    WireClient client(server(dialect).port());
    client.hello();
    const QString keyPart = lookupSql(dialect, LookupPath::KeyPartLookup);
    const QString serial = QStringLiteral("1MB0001");
    QCOMPARE(rowLines(client.query(keyPart, {serial})).size(), 1);
    // A serial behind a byte order mark is another serial.
    const QCborMap marked = client.query(keyPart, {QChar(0xFEFF) + serial});
    QCOMPARE(wire::messageType(marked), wire::type::Result);
    QCOMPARE(rowLines(marked).size(), 0);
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

void TestServerPolicy::servesAgainOnceDescriptorsAreFree() {
#if !defined(Q_OS_LINUX)
    QSKIP("another process's descriptor limit is set through Linux's prlimit");
#elif defined(__SANITIZE_ADDRESS__)
    // UBSan's type check opens a pipe to read memory: in a server out of
    // descriptors it reports a false error and stops the server.
    QSKIP("the sanitizers need free descriptors of their own");
#else
    constexpr int Stations = 200;
    if (!raiseOwnOpenFileLimit(Stations + 100))
        QSKIP("the open file limit does not allow 200 connections in the test");
    ApserverProcess srv(sqliteSpec_, {QStringLiteral("--workers"), QStringLiteral("2")});
    QVERIFY(srv.start());
    const qint64 pid = srv.processId();
    // Room for a few stations only; the server raised its soft limit at
    // start, so the hard limit is what binds it. Its workers may still be
    // starting on a loaded machine: the limit counts them in.
    QTRY_VERIFY_WITH_TIMEOUT(threadsHaveTheirDescriptors(pid), 10000);
    QVERIFY(limitOpenFiles(pid, openFiles(pid) + 8));

    std::vector<std::unique_ptr<WireClient>> stations;
    for (int i = 0; i < Stations; ++i) {
        stations.push_back(std::make_unique<WireClient>(srv.port()));
        stations.back()->send(
            wire::toCbor(wire::HelloRequest{wire::ServerObjectGuid, wire::ServerObjectName}));
    }
    // Out of descriptors: the kernel still completes connections, the server
    // cannot take them.
    QVERIFY(!helloAnswered(srv.port(), 1000));

    // Waiting for descriptors costs next to no processor time.
    const qint64 cpuBefore = cpuMilliseconds(pid);
    QTest::qWait(1000);
    const qint64 cpuUsed = cpuMilliseconds(pid) - cpuBefore;
    qInfo("server CPU time over 1 s while out of descriptors: %lld ms", cpuUsed);
    QVERIFY2(cpuUsed < 300, qPrintable(QString::number(cpuUsed)));

    stations.clear();
    QElapsedTimer clock;
    clock.start();
    QVERIFY2(helloAnswered(srv.port(), 20000), qPrintable(srv.log().right(2000)));
    qInfo("served again %lld ms after the stations hung up", clock.elapsed());

    // Said once, not per attempt, and the end of it once it is over.
    QVERIFY2(logShows(srv, QRegularExpression(QStringLiteral("accepting connections again"))),
             qPrintable(srv.log()));
    QCOMPARE(srv.log().count(QLatin1String("cannot accept connections")), 1);
#endif
}

void TestServerPolicy::databaseErrorsAreLoggedByCodeWithoutValues_data() {
    QTest::addColumn<QString>("dialect");
    QTest::addColumn<QString>("sql");    // the serial, then the secret as the second parameter
    QTest::addColumn<QString>("text");   // part of the station's error
    QTest::addColumn<QString>("logged"); // the log's whole error

    // clang-format off
    QTest::newRow("postgresql, a value that is no number")
        << Postgresql << "SELECT ?::text, CAST(? AS integer)"
        << "invalid input syntax for type integer: \"Secret-4711\"" << "ERROR 22P02";
    QTest::newRow("postgresql, the value in the detail")
        << Postgresql << "SELECT ?::text, CAST(? AS jsonb)"
        << "DETAIL: Token \"Secret\" is invalid" << "ERROR 22P02";
    QTest::newRow("postgresql, a name in the text")
        << Postgresql << "SELECT ?::text, Secret_4711 FROM SYS_PART WHERE PART_NO = ?"
        << "column \"secret_4711\" does not exist" << "ERROR 42703";
    QTest::newRow("sqlite, a name in the text")
        << Sqlite << "SELECT ?, Secret_4711 FROM SYS_PART WHERE PART_NO = ?"
        << "no such column: Secret_4711" << "SQLITE_ERROR";
    // clang-format on
}

void TestServerPolicy::databaseErrorsAreLoggedByCodeWithoutValues() {
    FETCH_DIALECT();
    QFETCH(QString, sql);
    QFETCH(QString, text);
    QFETCH(QString, logged);
    ApserverProcess &srv = server(dialect, {QStringLiteral("--allow-other-queries")});
    WireClient client(srv.port());
    client.hello();
    const QCborMap answer =
        client.query(sql, {QStringLiteral("UNIT-7"), QStringLiteral("Secret-4711")});
    QCOMPARE(wire::messageType(answer), wire::type::Error);
    QVERIFY2(wire::errorText(answer).contains(text), qPrintable(wire::errorText(answer)));
    QVERIFY2(logShows(srv, QRegularExpression(QRegularExpression::escape(
                               QStringLiteral("serial=\"UNIT-7\" error=\"%1\" ms=").arg(logged)))),
             qPrintable(srv.log()));
    QVERIFY2(!srv.log().contains(QLatin1String("secret"), Qt::CaseInsensitive),
             qPrintable(srv.log()));
}

void TestServerPolicy::privilegedRolesAreRefused_data() {
    QTest::addColumn<QString>("grant");   // %1: the server's role
    QTest::addColumn<QString>("finding"); // empty: a read-only role

    // clang-format off
    QTest::newRow("superuser") << "ALTER ROLE %1 SUPERUSER" << "superuser";
    QTest::newRow("replication") << "ALTER ROLE %1 REPLICATION" << "replication";
    QTest::newRow("bypasses row level security") << "ALTER ROLE %1 BYPASSRLS" << "bypasses row level security";
    QTest::newRow("may end other sessions") << "GRANT pg_signal_backend TO %1" << "member of pg_signal_backend";
    QTest::newRow("may read server files") << "GRANT pg_read_server_files TO %1" << "member of pg_read_server_files";
    QTest::newRow("insert on one table") << "GRANT INSERT ON sys_part TO %1" << "INSERT on sys_part";
    QTest::newRow("update on one column") << "GRANT UPDATE (part_no) ON sys_part TO %1" << "UPDATE on sys_part";
    QTest::newRow("truncate through PUBLIC") << "GRANT TRUNCATE ON g_sn_keyparts TO PUBLIC" << "TRUNCATE on g_sn_keyparts";
    QTest::newRow("read-only") << "" << "";
    // clang-format on
}

void TestServerPolicy::privilegedRolesAreRefused() {
    TESSEL_REQUIRE_POSTGRES();
    QFETCH(QString, grant);
    QFETCH(QString, finding);
    const QString url = roleFor(createPostgresDatabase(scanFixtureSql()), grant);
    const QString lookup = lookupSql(Postgresql, LookupPath::KeyPartLookup);

    {
        ApserverProcess plain(url);
        const bool started = plain.start();
        QCOMPARE(started, finding.isEmpty());
        if (!started) {
            QVERIFY2(plain.log().contains(QStringLiteral("may do more than read: ")),
                     qPrintable(plain.log()));
            QVERIFY2(plain.log().contains(finding), qPrintable(plain.log()));
            QVERIFY2(plain.log().contains(QLatin1String("--accept-privileged-role")),
                     qPrintable(plain.log()));
            QVERIFY(!plain.log().contains(QLatin1String("listening on")));
        }
    }
    // Accepted, and said so in the log once.
    ApserverProcess accepting(url, {QStringLiteral("--accept-privileged-role")});
    QVERIFY(accepting.start());
    WireClient client(accepting.port());
    client.hello();
    for (int i = 0; i < 3; ++i) {
        WireClient other(accepting.port());
        other.hello();
        QCOMPARE(rowLines(other.query(lookup, {QStringLiteral("1MB0001")})).size(), 1);
    }
    const QString log = accepting.log();
    QCOMPARE(log.count(QLatin1String("warning: ")), finding.isEmpty() ? 0 : 1);
    if (!finding.isEmpty())
        QVERIFY2(log.contains(finding + QLatin1String(" (accepted by --accept-privileged-role)")),
                 qPrintable(log));
}

// The station's texts run without a transaction of their own: the session's
// read-only default still stops a plant function that would write.
void TestServerPolicy::stationTextsCannotWriteThroughAFunction() {
    TESSEL_REQUIRE_POSTGRES();
    const QString url = roleFor(createPostgresDatabase(scanFixtureSql()), QString());
    const QString role = QUrl(url).userName();
    asAdminOf(url, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        for (const QString &step :
             {QStringLiteral("CREATE TABLE lookups_seen (serial text)"),
              QStringLiteral("GRANT INSERT ON lookups_seen TO %1").arg(role),
              QStringLiteral("CREATE OR REPLACE FUNCTION zovek.get_vpd_sasmac(board_sn text, "
                             "prefix text) RETURNS text LANGUAGE plpgsql VOLATILE AS $$ BEGIN "
                             "INSERT INTO public.lookups_seen VALUES (board_sn); RETURN NULL; "
                             "END $$")})
            QVERIFY2(q.exec(step), qPrintable(q.lastError().text()));
    });
    ApserverProcess srv(url);
    QVERIFY(srv.start());
    WireClient client(srv.port());
    client.hello();
    const QCborMap answer =
        client.query(lookupSql(Postgresql, LookupPath::KeyPartLookup), {QStringLiteral("1MB0001")});
    QVERIFY2(wire::errorText(answer).contains(QLatin1String("read-only transaction")),
             qPrintable(describe(answer)));
}

// Station lookups share a connection, one behind the other. Cancelling the
// one the database runs drops the connection; those behind it are sent again
// on a fresh one and answered as if nothing had happened.
void TestServerPolicy::lookupsBehindACancelledOneAreAnsweredRight() {
    TESSEL_REQUIRE_POSTGRES();
    const QString url = roleFor(createPostgresDatabase(scanFixtureSql()), QString());
    const QString role = QUrl(url).userName();
    // The plant function waits while the test holds the lock.
    asAdminOf(url, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY2(q.exec(QStringLiteral(
                     "CREATE OR REPLACE FUNCTION zovek.get_vpd_sasmac(board_sn text, prefix text) "
                     "RETURNS text LANGUAGE plpgsql VOLATILE AS $$ BEGIN "
                     "PERFORM pg_advisory_xact_lock_shared(19); RETURN board_sn; END $$")),
                 qPrintable(q.lastError().text()));
    });
    ApserverProcess srv(url, {QStringLiteral("--workers"), QStringLiteral("1")});
    QVERIFY(srv.start());
    const QString lookup = lookupSql(Postgresql, LookupPath::KeyPartLookup);
    const QList<wire::Cell> serial{QStringLiteral("1MB0001")};
    WireClient first(srv.port());
    first.hello();
    const QStringList rows = rowLines(first.query(lookup, serial));
    QCOMPARE(rows.size(), 1);

    asAdminOf(url, [&](QSqlDatabase &lock) {
        QSqlQuery hold(lock);
        QVERIFY(hold.exec(QStringLiteral("SELECT pg_advisory_lock(19)")));
        WireClient gone(srv.port());
        gone.hello();
        gone.send(wire::toCbor(wire::QueryRequest{fixture::ProviderName, lookup, serial}));
        QTRY_COMPARE_WITH_TIMEOUT(advisoryLockWaiters(lock), 1, 20000);
        std::vector<std::unique_ptr<WireClient>> behind;
        for (int i = 0; i < 3; ++i) {
            behind.push_back(std::make_unique<WireClient>(srv.port()));
            behind.back()->hello();
            behind.back()->send(
                wire::toCbor(wire::QueryRequest{fixture::ProviderName, lookup, serial}));
        }
        gone.hangUpWithReset();
        QTRY_VERIFY2_WITH_TIMEOUT(
            srv.log().contains(QLatin1String("Statement cancelled: the station went")),
            qPrintable(srv.log()), 20000);
        QVERIFY(hold.exec(QStringLiteral("SELECT pg_advisory_unlock(19)")));
        for (auto &client : behind)
            QCOMPARE(rowLines(client->receive()), rows);
    });
}

// Lookups sent together share a sync point: one that fails makes the
// database skip those behind it, which must still get their rows. The
// requests handed back after a cancel are sent again at once, as one batch.
void TestServerPolicy::aFailingLookupLeavesItsBatchItsRows() {
    TESSEL_REQUIRE_POSTGRES();
    const QString url = roleFor(createPostgresDatabase(scanFixtureSql()), QString());
    asAdminOf(url, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        for (const QString &step :
             {QStringLiteral("INSERT INTO g_sn_keyparts (serial_number, item_part_sn, "
                             "item_part_id, update_time) VALUES ('Q123I0002', '1MB0002', 1, "
                             "'2026-03-07 09:06:00')"),
              QStringLiteral(
                  "CREATE OR REPLACE FUNCTION zovek.get_vpd_sasmac(board_sn text, prefix text) "
                  "RETURNS text LANGUAGE plpgsql VOLATILE AS $$ BEGIN "
                  "PERFORM pg_advisory_xact_lock_shared(19); "
                  "IF board_sn = '1MB0002' THEN RAISE EXCEPTION 'no address for %', board_sn; "
                  "END IF; RETURN board_sn; END $$")})
            QVERIFY2(q.exec(step), qPrintable(q.lastError().text()));
    });
    // Every test station comes from 127.0.0.1: room for all of them at once.
    ApserverProcess srv(url, {QStringLiteral("--workers"), QStringLiteral("1"),
                              QStringLiteral("--peer-workers"), QStringLiteral("8")});
    QVERIFY(srv.start());
    const QString lookup = lookupSql(Postgresql, LookupPath::KeyPartLookup);
    const QList<wire::Cell> good{QStringLiteral("1MB0001")};
    const QList<wire::Cell> bad{QStringLiteral("1MB0002")};
    WireClient first(srv.port());
    first.hello();
    const QStringList rows = rowLines(first.query(lookup, good));
    QCOMPARE(rows.size(), 1);

    asAdminOf(url, [&](QSqlDatabase &lock) {
        QSqlQuery hold(lock);
        QVERIFY(hold.exec(QStringLiteral("SELECT pg_advisory_lock(19)")));
        WireClient gone(srv.port());
        gone.hello();
        gone.send(wire::toCbor(wire::QueryRequest{fixture::ProviderName, lookup, good}));
        QTRY_COMPARE_WITH_TIMEOUT(advisoryLockWaiters(lock), 1, 20000);
        // In this order behind it: the failing one between two.
        std::vector<std::unique_ptr<WireClient>> behind;
        for (const auto &serial : {good, bad, good}) {
            behind.push_back(std::make_unique<WireClient>(srv.port()));
            behind.back()->hello();
            behind.back()->send(
                wire::toCbor(wire::QueryRequest{fixture::ProviderName, lookup, serial}));
            QTest::qWait(100);
        }
        gone.hangUpWithReset();
        QTRY_VERIFY2_WITH_TIMEOUT(
            srv.log().contains(QLatin1String("Statement cancelled: the station went")),
            qPrintable(srv.log()), 20000);
        QVERIFY(hold.exec(QStringLiteral("SELECT pg_advisory_unlock(19)")));
        QCOMPARE(rowLines(behind[0]->receive()), rows);
        const QCborMap failed = behind[1]->receive();
        QVERIFY2(wire::errorText(failed).contains(QLatin1String("no address for 1MB0002")),
                 qPrintable(describe(failed)));
        QCOMPARE(rowLines(behind[2]->receive()), rows);
    });
    // The connection serves on.
    QCOMPARE(rowLines(first.query(lookup, good)), rows);
}

// Rights granted while the server runs count from its next connection on.
void TestServerPolicy::roleFoundPrivilegedOnReconnectFailsTheRequests() {
    TESSEL_REQUIRE_POSTGRES();
    const QString url = roleFor(createPostgresDatabase(scanFixtureSql()), QString());
    ApserverProcess srv(url, {QStringLiteral("--workers"), QStringLiteral("1")});
    QVERIFY(srv.start());
    WireClient client(srv.port());
    client.hello();
    const QString lookup = lookupSql(Postgresql, LookupPath::KeyPartLookup);
    QCOMPARE(rowLines(client.query(lookup, {QStringLiteral("1MB0001")})).size(), 1);

    const QString role = QUrl(url).userName();
    asAdminOf(url, [&](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY(q.exec(QStringLiteral("GRANT pg_signal_backend TO %1").arg(role)));
        QVERIFY(q.exec(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                      "WHERE usename = '%1'")
                           .arg(role)));
    });
    const QCborMap answer = client.query(lookup, {QStringLiteral("1MB0001")});
    QCOMPARE(wire::messageType(answer), wire::type::Error);
    // The station hears that the database refuses the server; the role and
    // what it may do are for the log only.
    const QString told = wire::errorText(answer);
    QVERIFY2(told.startsWith(QLatin1String("The plant database is not reachable (server log: "
                                           "database refuses the server since ")),
             qPrintable(told));
    QVERIFY2(!told.contains(role), qPrintable(told));
    QVERIFY(logShows(
        srv, QRegularExpression(
                 QStringLiteral("tessel-apserver: database refuses the server: The database role "
                                "\"%1\" may do more than read: member of pg_signal_backend")
                     .arg(role))));
}

// A lookup's temporary tables (the assembly walk's queue, its distinct rows,
// the sort) each get a page cache, freed when the statement ends. Given back
// to the system each time, it was faulted in again by the next lookup.
void TestServerPolicy::repeatedLookupsTakeNoNewMemory() {
#ifdef __SANITIZE_ADDRESS__
    QSKIP("AddressSanitizer has an allocator of its own");
#endif
    FETCH_DIALECT();
    ApserverProcess &apserver = server(dialect);
    WireClient client(apserver.port());
    client.hello();
    // Every lookup of a scan, each finding its rows.
    const auto scan = [&] {
        for (LookupPath path :
             {LookupPath::AssemblyLookup, LookupPath::KeyPartLookup, LookupPath::StatusLookup}) {
            if (rowLines(client.query(lookupSql(dialect, path), {serialFor(path)})).isEmpty())
                return false;
        }
        return true;
    };
    for (int i = 0; i < 50; ++i)
        QVERIFY(scan());
    const qint64 before = minorFaults(apserver.processId());
    if (before < 0)
        QSKIP("no page fault figure on this platform");
    constexpr int Scans = 300;
    for (int i = 0; i < Scans; ++i)
        QVERIFY(scan());
    const qint64 faults = minorFaults(apserver.processId()) - before;
    QVERIFY2(faults < Scans,
             qPrintable(QStringLiteral("%1 page faults in %2 scans").arg(faults).arg(Scans)));
}

QTEST_GUILESS_MAIN(TestServerPolicy)
#include "test_server_policy.moc"
