// tessel-apserver-check, the monitoring probe, against a real tessel-apserver
// and against peers that are not one: its exit code is what a monitoring
// system acts on.

#include "tests/support/apserver_process.h"
#include "tests/support/wire_client.h"

#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>
#include <cstdio>

namespace {

// Starts the program named in TESSEL_APSERVER_CHECK as a child process and compares its exit code
// and output with what each situation calls for: 0 with a working server, 2 for a critical
// finding, 3 for bad usage. A test prepares its peer, passes the port on through portArgs, and
// judges the CheckRun that runCheck returns. An exitCode of -1 means the probe did not start, did
// not end in time or crashed, so it equals none of the expected codes. The tests share one
// temporary folder, which is why their database files have different names.
struct CheckRun {
    int exitCode = -1;
    QString out;
};

// Runs the probe while this thread's event loop serves any peer of the test.
CheckRun runCheck(const QStringList &args) {
    QProcess process;
    process.start(qEnvironmentVariable("TESSEL_APSERVER_CHECK"), args);
    CheckRun run;
    // waitForFinished() would block this thread, and the QTcpServer in criticalFromAnotherService
    // could then not accept the probe's connection. qWaitFor keeps processing events while it
    // polls the state.
    if (!process.waitForStarted() ||
        !QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 30000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    // exitCode() means something only after a normal exit, so a crash is turned into -1.
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = QString::fromUtf8(process.readAllStandardOutput());
    return run;
}

QStringList portArgs(quint16 port) {
    return {QStringLiteral("--port=%1").arg(port)};
}

// A loopback port nothing listens on.
quint16 closedPort() {
    // Without a port argument listen() takes a free port of the system's choice. Its number is
    // read before the return destroys the server and ends the listening.
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

} // namespace

class TestHealthCheck : public QObject {
    Q_OBJECT
  private slots:
    void okFromARealServer_data();
    void okFromARealServer();
    void criticalWithoutAServer();
    void criticalWhileTheDatabaseIsUnreachable();
    void sqliteFileDeletedOrReplacedWhileServing();
    void criticalFromAnotherService_data();
    void criticalFromAnotherService();
    void unknownOnBadUsage_data();
    void unknownOnBadUsage();

  private:
    QTemporaryDir dir_;
};

void TestHealthCheck::okFromARealServer_data() {
    QTest::addColumn<QString>("dialect");
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
}

void TestHealthCheck::okFromARealServer() {
    QFETCH(QString, dialect);
    QString spec;
    if (dialect == QLatin1String("sqlite")) {
        spec = createSqliteDatabase(dir_.filePath(QStringLiteral("plant.db")), QString());
    } else {
        TESSEL_REQUIRE_POSTGRES();
        spec = createPostgresDatabase(QString());
    }
    // Options in the --option=value form, as the packaged config file writes them.
    ApserverProcess server(spec, {QStringLiteral("--workers=2")});
    QVERIFY(server.start());
    const CheckRun run = runCheck(portArgs(server.port()));
    QCOMPARE(run.exitCode, 0);
    const QString found =
        QStringLiteral("TESSEL-APSERVER OK - ZovekApserver.RMDB (%1) at 127.0.0.1:%2: ")
            .arg(dialect)
            .arg(server.port());
    QVERIFY2(run.out.startsWith(found), qPrintable(run.out));
    // The timings differ from run to run, so only the name of each step is looked for.
    for (const char *step : {"connect=", "hello=", "ping=", "query="})
        QVERIFY2(run.out.contains(QLatin1String(step)), qPrintable(run.out));
}

void TestHealthCheck::criticalWithoutAServer() {
    const quint16 port = closedPort();
    const CheckRun run = runCheck(portArgs(port));
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.out.startsWith(
                 QStringLiteral("TESSEL-APSERVER CRITICAL - cannot connect to 127.0.0.1:%1: ")
                     .arg(port)),
             qPrintable(run.out));
}

// The server runs, its PostgreSQL does not: one line that says so.
void TestHealthCheck::criticalWhileTheDatabaseIsUnreachable() {
    // The port in the URL is closed, yet start() must succeed: a server without its database still
    // has to answer the probe.
    ApserverProcess server(
        QStringLiteral("postgresql://reader@127.0.0.1:%1/plant").arg(closedPort()));
    QVERIFY(server.start());
    const CheckRun run = runCheck(portArgs(server.port()));
    QCOMPARE(run.exitCode, 2);
    QCOMPARE(run.out.count(QLatin1Char('\n')), 1);
    // The expected text stops at "since " because a varying time follows.
    QVERIFY2(run.out.startsWith(QStringLiteral("TESSEL-APSERVER CRITICAL - ZovekApserver.RMDB "
                                               "(postgresql) at 127.0.0.1:%1, database error: "
                                               "The plant database is not reachable (server log: "
                                               "database unreachable since ")
                                    .arg(server.port())),
             qPrintable(run.out));
}

// The server serves the file its path names: one renamed over the open
// file is served from the next lookup on; a deleted one makes the check
// critical, until a file is there again.
void TestHealthCheck::sqliteFileDeletedOrReplacedWhileServing() {
    const QString path = dir_.filePath(QStringLiteral("served.db"));
    const QString spec = createSqliteDatabase(path, QString());
    // The COUNT(*) text used below is not one of the server's own lookups and needs this option to
    // be run.
    ApserverProcess server(spec, {QStringLiteral("--allow-other-queries")});
    QVERIFY(server.start());
    QCOMPARE(runCheck(portArgs(server.port())).exitCode, 0);
    const QString next = dir_.filePath(QStringLiteral("next.db"));
    // One part here and none in served.db, so the count tells which file answered.
    createSqliteDatabase(next, QStringLiteral("INSERT INTO SYS_PART (PART_ID, PART_NO) "
                                              "VALUES (1, '70-0001');"));
    // This connection stays open through the rename, the deletion and the new file, so the later
    // counts also show that a connected station follows the path.
    WireClient station(server.port());
    station.hello();
    const QString count = QStringLiteral("SELECT COUNT(*) FROM SYS_PART");
    QCOMPARE(rowLines(station.query(count)), QStringList{"'0'"});

    // std::rename replaces an existing target in one step, while QFile::rename refuses when the
    // target exists.
    QCOMPARE(std::rename(QFile::encodeName(next).constData(), QFile::encodeName(path).constData()),
             0);
    QCOMPARE(rowLines(station.query(count)), QStringList{"'1'"});
    QCOMPARE(runCheck(portArgs(server.port())).exitCode, 0);

    // On Linux an open file stays readable after its name is removed, so a server that relied on
    // its open handle would still report OK here.
    QVERIFY(QFile::remove(path));
    const CheckRun gone = runCheck(portArgs(server.port()));
    QCOMPARE(gone.exitCode, 2);
    QVERIFY2(gone.out.contains(QLatin1String("database error: The plant database is not "
                                             "reachable (server log: database unreachable since ")),
             qPrintable(gone.out));
    QVERIFY2(server.log().contains(QStringLiteral("SQLite database file %1 not found").arg(path)),
             qPrintable(server.log()));

    createSqliteDatabase(path, QString());
    QCOMPARE(runCheck(portArgs(server.port())).exitCode, 0);
    // '0' comes from the newly created file; the deleted one held one part and would give '1'.
    QCOMPARE(rowLines(station.query(count)), QStringList{"'0'"});
}

// The answer "-" is a marker for silence and is not sent. An empty answer closes the connection
// without a byte.
void TestHealthCheck::criticalFromAnotherService_data() {
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QString>("text");
    // clang-format off
    QTest::newRow("web server")   << QByteArray("HTTP/1.0 400 Bad Request\r\n\r\n") << "not a Tessel answer";
    QTest::newRow("hangs up")     << QByteArray()                                   << "connection closed by the server";
    QTest::newRow("never answers") << QByteArray("-")                               << "no answer within 500 ms";
    // clang-format on
}

void TestHealthCheck::criticalFromAnotherService() {
    QFETCH(QByteArray, answer);
    QFETCH(QString, text);
    QTcpServer other;
    QVERIFY(other.listen(QHostAddress::LocalHost));
    // The peers' sockets are children of the listener and go with it.
    connect(&other, &QTcpServer::newConnection, this, [&] {
        QTcpSocket *peer = other.nextPendingConnection();
        if (answer == "-")
            return; // holds the connection open and says nothing
        // disconnectFromHost() waits for pending data to be written, so the answer goes out before
        // the connection ends.
        peer->write(answer);
        peer->disconnectFromHost();
    });
    QStringList args = portArgs(other.serverPort());
    // The "never answers" row expects this same number in its text; change both together.
    args << QStringLiteral("--timeout=500");
    const CheckRun run = runCheck(args);
    QCOMPARE(run.exitCode, 2);
    // "hello to" shows that the connection was made and the next step failed, unlike "cannot
    // connect to" in criticalWithoutAServer.
    QVERIFY2(run.out.startsWith(QLatin1String("TESSEL-APSERVER CRITICAL - hello to 127.0.0.1:")),
             qPrintable(run.out));
    QVERIFY2(run.out.contains(text), qPrintable(run.out));
}

void TestHealthCheck::unknownOnBadUsage_data() {
    QTest::addColumn<QStringList>("args");
    QTest::newRow("port not a number") << QStringList{"--port=http"};
    // 70000 lies above 65535, the highest port. This row also passes option and value as two
    // arguments.
    QTest::newRow("port out of range") << QStringList{"--port", "70000"};
    QTest::newRow("no timeout") << QStringList{"--timeout=0"};
    QTest::newRow("unknown option") << QStringList{"--warning=5"};
    QTest::newRow("stray argument") << QStringList{"127.0.0.1"};
}

void TestHealthCheck::unknownOnBadUsage() {
    QFETCH(QStringList, args);
    const CheckRun run = runCheck(args);
    QCOMPARE(run.exitCode, 3);
    QVERIFY2(run.out.startsWith(QLatin1String("TESSEL-APSERVER UNKNOWN - ")), qPrintable(run.out));
}

QTEST_GUILESS_MAIN(TestHealthCheck)
#include "test_healthcheck.moc"
