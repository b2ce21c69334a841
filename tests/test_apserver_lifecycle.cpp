// tessel-apserver as a program: its command line, the demo database it can
// create, a password that never shows, and PostgreSQL connections that are
// lost under it.
#include "tests/support/apserver_process.h"
#include "tests/support/fixture_files.h"
#include "tests/support/fixture_texts.h"
#include "tests/support/wire_client.h"

#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QUrl>
#include <QUuid>
#include <QtTest>

#ifndef Q_OS_WIN
#include <csignal>
#endif
#ifdef Q_OS_LINUX
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

namespace {

const QString Fixture = QStringLiteral(R"sql(
INSERT INTO SYS_PART (PART_ID, PART_NO) VALUES (1, '70-0001');
INSERT INTO SYS_PART (PART_ID, PART_NO) VALUES (2, '70-0002');
)sql");
const QString CountParts = QStringLiteral("SELECT COUNT(*) AS \"N\" FROM SYS_PART");

QString databaseOf(const QString &url) {
    return QUrl(url).path().mid(1);
}

// Ends every server connection to the database, as a PostgreSQL restart
// would; returns how many it ended.
int dropServerConnections(const QString &database) {
    int ended = 0;
    asPostgresAdmin([&](QSqlDatabase &db) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity "
                                 "WHERE datname = ? AND application_name = 'tessel-apserver'"));
        q.addBindValue(database);
        q.exec();
        while (q.next())
            ++ended;
    });
    return ended;
}

} // namespace

class TestApserverLifecycle : public QObject {
    Q_OBJECT
  private slots:
    void helpNamesEveryOption();
    void versionNamesTheRelease();
    void readinessGoesToSystemdOnceListening();
    void statusSaysWhileTheDatabaseIsUnreachable();
    void badCommandLinesAreRefused_data();
    void badCommandLinesAreRefused();
    void initDemoCreatesAndServesTheDemoPlant();
    void initDemoFillsAnEmptyPostgresDatabase();
    void passwordNeverShows();
    void passwordWithAnAtIsRefusedUnshown();
    void initDemoThatCannotWriteIsAConfigurationError();
    void checkBindsTheListenAddress();
    void idleConnectionsLostAreReopened();
    void connectionLostMidQueryFailsThatRequestOnly();
    void startSeesAListeningLineWrittenAtOnce();
    void requestsReceivedBeforeAStopAreAnswered_data();
    void requestsReceivedBeforeAStopAreAnswered();
    void stopWaitsForAnswersNoLongerThanItsLimit();

  private:
    QTemporaryDir dir_;
};

void TestApserverLifecycle::helpNamesEveryOption() {
    const ProgramRun run = runApserver({QStringLiteral("--help")});
    QCOMPARE(run.exitCode, 0);
    for (const char *text :
         {"--db sqlite:PATH", "--db postgresql://USER[:PASSWORD]@HOST[:PORT]/DBNAME",
          "--listen ADDR:PORT", "--init-demo", "--workers N", "--statement-timeout MS",
          "--max-frame BYTES", "--max-answer BYTES", "--peer-workers N", "--version", "--help",
          "--option=value", "READ ONLY", "GRANT SELECT"})
        QVERIFY2(run.out.contains(QLatin1String(text)), text);
}

void TestApserverLifecycle::versionNamesTheRelease() {
    const ProgramRun run = runApserver({QStringLiteral("--version")});
    QCOMPARE(run.exitCode, 0);
    QVERIFY2(QRegularExpression(QStringLiteral("^tessel-apserver \\d+\\.\\d+\n$"))
                 .match(run.out)
                 .hasMatch(),
             qPrintable(run.out));
}

#ifdef Q_OS_LINUX
namespace {
// systemd's end of sd_notify: a datagram socket named by NOTIFY_SOCKET.
class NotifySocket {
  public:
    explicit NotifySocket(const QString &path) : path_(path.toLocal8Bit()) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        qstrncpy(address.sun_path, path_.constData(), sizeof address.sun_path);
        bound_ =
            fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }
    ~NotifySocket() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool bound() const { return bound_; }
    // The next message, empty when none came in time.
    QString receive(int timeoutMs = 20000) {
        pollfd wait = {fd_, POLLIN, 0};
        if (::poll(&wait, 1, timeoutMs) != 1)
            return QString();
        char buffer[4096];
        const ssize_t size = ::recv(fd_, buffer, sizeof buffer, 0);
        return size > 0 ? QString::fromUtf8(buffer, int(size)) : QString();
    }

  private:
    QByteArray path_;
    int fd_ = -1;
    bool bound_ = false;
};
} // namespace
#endif

void TestApserverLifecycle::readinessGoesToSystemdOnceListening() {
#ifndef Q_OS_LINUX
    QSKIP("sd_notify is Linux only");
#else
    NotifySocket notify(dir_.filePath(QStringLiteral("notify")));
    QVERIFY(notify.bound());
    const QString spec =
        createSqliteDatabase(dir_.filePath(QStringLiteral("notify.db")), QString());
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"), dir_.filePath(QStringLiteral("notify")));
    process.setProcessEnvironment(environment);
    process.start(qEnvironmentVariable("TESSEL_APSERVER"),
                  {QStringLiteral("--db=") + spec, QStringLiteral("--listen=127.0.0.1:0")});
    QVERIFY(process.waitForStarted());
    QString message;
    do
        message = notify.receive();
    while (!message.isEmpty() && !message.contains(QLatin1String("READY=1")));
    const QRegularExpressionMatch ready =
        QRegularExpression(
            QStringLiteral("^READY=1\nSTATUS=Serving (.*) on 127\\.0\\.0\\.1:(\\d+)$"))
            .match(message);
    QVERIFY2(ready.hasMatch(), qPrintable(message));
    QCOMPARE(ready.captured(1), spec);
    // Ready means listening: a station connecting now is served.
    WireClient client(quint16(ready.captured(2).toUInt()));
    QCOMPARE(wire::messageType(client.hello()), wire::type::Hello);
    process.terminate();
    QCOMPARE(notify.receive(), QStringLiteral("STOPPING=1"));
    QVERIFY(process.waitForFinished());
    QCOMPARE(process.exitCode(), 0);
#endif
}

// A PostgreSQL server that is down at start: the service is ready all the
// same (hellos are answered), and "systemctl status" says what is missing.
void TestApserverLifecycle::statusSaysWhileTheDatabaseIsUnreachable() {
#ifndef Q_OS_LINUX
    QSKIP("sd_notify is Linux only");
#else
    NotifySocket notify(dir_.filePath(QStringLiteral("notify-down")));
    QVERIFY(notify.bound());
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 port = closed.serverPort();
    closed.close();
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("NOTIFY_SOCKET"),
                       dir_.filePath(QStringLiteral("notify-down")));
    process.setProcessEnvironment(environment);
    process.start(qEnvironmentVariable("TESSEL_APSERVER"),
                  {QStringLiteral("--db=postgresql://reader@127.0.0.1:%1/plant").arg(port),
                   QStringLiteral("--listen=127.0.0.1:0")});
    QVERIFY(process.waitForStarted());
    QString message;
    do
        message = notify.receive();
    while (!message.isEmpty() && !message.contains(QLatin1String("READY=1")));
    QVERIFY2(QRegularExpression(
                 QStringLiteral("^READY=1\nSTATUS=Serving postgresql://reader@127\\.0\\.0\\.1:%1/"
                                "plant on 127\\.0\\.0\\.1:\\d+; database unreachable since "
                                "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$")
                     .arg(port))
                 .match(message)
                 .hasMatch(),
             qPrintable(message));
    process.terminate();
    QVERIFY(process.waitForFinished());
    QCOMPARE(process.exitCode(), 0);
#endif
}

void TestApserverLifecycle::badCommandLinesAreRefused_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("text");
    // clang-format off
    QTest::newRow("no database") << QStringList{} << "--db is required";
    QTest::newRow("unknown scheme")
        << QStringList{"--db", "mysql://x/y"} << "--db must be sqlite:PATH or postgresql://";
    QTest::newRow("bad listen") << QStringList{"--db", "sqlite:x.db", "--listen", "nowhere"}
                                << "--listen needs ADDR:PORT";
    QTest::newRow("bad network") << QStringList{"--db", "sqlite:x.db", "--allow-peers",
                                                "10.0.0.0/33"}
                                 << "--allow-peers needs networks";
    QTest::newRow("unknown option")
        << QStringList{"--db", "sqlite:x.db", "--fast"} << "Unknown option --fast";
    QTest::newRow("missing file") << QStringList{"--db", "sqlite:/nonexistent/plant.db"}
                                  << "SQLite database file /nonexistent/plant.db not found";
    QTest::newRow("bad listen after =")
        << QStringList{"--db=sqlite:x.db", "--listen=nowhere"} << "--listen needs ADDR:PORT";
    QTest::newRow("value missing at the end")
        << QStringList{"--db", "sqlite:x.db", "--workers"} << "--workers needs a number";
    QTest::newRow("value to a switch")
        << QStringList{"--db", "sqlite:x.db", "--init-demo=yes"} << "--init-demo takes no value";
    QTest::newRow("stray argument")
        << QStringList{"--db", "sqlite:x.db", "x"} << "Unexpected argument at position 3";
    QTest::newRow("answer limit over what a station takes")
        << QStringList{"--db", "sqlite:x.db", "--max-answer", "16777217"}
        << "--max-answer needs a size in bytes from 1024 to 16777216";
    QTest::newRow("no worker for a peer")
        << QStringList{"--db", "sqlite:x.db", "--peer-workers", "0"}
        << "--peer-workers needs a number from 1 to 256";
    // clang-format on
}

void TestApserverLifecycle::badCommandLinesAreRefused() {
    QFETCH(QStringList, args);
    QFETCH(QString, text);
    const ProgramRun run = runApserver(args);
    QVERIFY(run.exitCode > 0);
    QVERIFY2(run.err.contains(text), qPrintable(run.err));
    QVERIFY(!run.err.contains(QLatin1String("listening on")));
}

void TestApserverLifecycle::initDemoCreatesAndServesTheDemoPlant() {
    const QString path = dir_.filePath(QStringLiteral("demo.db"));
    for (int round = 0; round < 2; ++round) {
        // The second start finds the tables and leaves them as they are.
        ApserverProcess server(
            QStringLiteral("sqlite:") + path,
            {QStringLiteral("--init-demo"), QStringLiteral("--allow-other-queries")});
        QVERIFY(server.start());
        WireClient client(server.port());
        client.hello();
        const QStringList count =
            rowLines(client.query(QStringLiteral("SELECT COUNT(*) FROM G_SN_STATUS")));
        QCOMPARE(count.size(), 1);
        QVERIFY2(count.first() != QLatin1String("'0'"), qPrintable(count.first()));
        // The demo's mainboard with SAS sequence 0x1A2B, through the function
        // the server registers on its connections.
        QCOMPARE(rowLines(client.query(QStringLiteral("SELECT get_vpd_sasmac(?, '5D2F7A01')"),
                                       {QStringLiteral("1M26000101")})),
                 QStringList{"'5D2F7A0100001A2B'"});
        QCOMPARE(server.log().contains(QLatin1String("already holds the tables")), round == 1);
    }
}

void TestApserverLifecycle::initDemoFillsAnEmptyPostgresDatabase() {
    TESSEL_REQUIRE_POSTGRES();
    const QString name =
        QStringLiteral("tessel_demo_%1").arg(QUuid::createUuid().toString(QUuid::Id128).left(16));
    asPostgresAdmin([&](QSqlDatabase &db) {
        QSqlQuery q(db);
        QVERIFY2(q.exec(QStringLiteral("CREATE DATABASE ") + name),
                 qPrintable(q.lastError().text()));
    });
    QUrl url(qEnvironmentVariable("TESSEL_TEST_PG"));
    url.setPath(QLatin1Char('/') + name);
    // The role that creates the demo tables owns them.
    ApserverProcess server(url.toString(),
                           {QStringLiteral("--init-demo"), QStringLiteral("--allow-other-queries"),
                            QStringLiteral("--accept-privileged-role")});
    QVERIFY(server.start());
    WireClient client(server.port());
    client.hello();
    QCOMPARE(rowLines(client.query(QStringLiteral("SELECT zovek.get_vpd_sasmac(?, '5D2F7A01')"),
                                   {QStringLiteral("1M26000101")})),
             QStringList{"'5D2F7A0100001A2B'"});
}

void TestApserverLifecycle::passwordNeverShows() {
    const QString secret = QStringLiteral("Pa55-Secret");
    // Nothing listens on port 1: with --init-demo the start fails, and says why.
    const ProgramRun refused =
        runApserver({QStringLiteral("--db"),
                     QStringLiteral("postgresql://tessel:%1@127.0.0.1:1/plant").arg(secret),
                     QStringLiteral("--init-demo")});
    QCOMPARE(refused.exitCode, 1);
    QVERIFY2(refused.err.contains(QLatin1String("postgresql://tessel:***@127.0.0.1:1/plant")),
             qPrintable(refused.err));
    QVERIFY(!refused.err.contains(secret));

    TESSEL_REQUIRE_POSTGRES();
    // The test server trusts loopback connections, so any password passes.
    QUrl url(createPostgresDatabase(Fixture));
    url.setPassword(secret);
    ApserverProcess server(url.toString(), {QStringLiteral("--allow-other-queries")});
    QVERIFY(server.start());
    WireClient client(server.port());
    client.hello();
    QCOMPARE(rowLines(client.query(CountParts)), QStringList{"'2'"});
    QVERIFY(isError(client.query(QStringLiteral("SELECT * FROM NO_SUCH_TABLE"))));
    server.stop();
    QVERIFY2(server.log().contains(QLatin1String(":***@")), qPrintable(server.log()));
    QVERIFY2(!server.log().contains(secret), qPrintable(server.log()));
}

// libpq ends the password at its first '@' and reads the rest as the host,
// whose name its connection errors quote: such a URL is refused, and neither
// the refusal nor anything else shows a piece of the password.
void TestApserverLifecycle::passwordWithAnAtIsRefusedUnshown() {
    const ProgramRun run =
        runApserver({QStringLiteral("--db"),
                     QStringLiteral("postgresql://tessel_reader:Top@SecretXYZ@127.0.0.1/plant")});
    QCOMPARE(run.exitCode, 2);
    QVERIFY2(run.err.contains(QLatin1String("write an '@' of the password as %40")),
             qPrintable(run.err));
    QVERIFY2(!run.err.contains(QLatin1String("Secret")), qPrintable(run.err));
    QVERIFY2(!run.err.contains(QLatin1String("Top")), qPrintable(run.err));

    // Written as %40, it is served, and shown masked whole.
    const ProgramRun escaped =
        runApserver({QStringLiteral("--db"),
                     QStringLiteral("postgresql://tessel_reader:Top%40SecretXYZ@127.0.0.1:1/plant"),
                     QStringLiteral("--init-demo")});
    QCOMPARE(escaped.exitCode, 1);
    QVERIFY2(
        escaped.err.contains(QLatin1String("postgresql://tessel_reader:***@127.0.0.1:1/plant")),
        qPrintable(escaped.err));
    QVERIFY2(!escaped.err.contains(QLatin1String("Secret")), qPrintable(escaped.err));
}

// --init-demo left in the service's options, on a file it cannot write: the
// service must not restart it every 5 s.
void TestApserverLifecycle::initDemoThatCannotWriteIsAConfigurationError() {
    const ProgramRun run =
        runApserver({QStringLiteral("--db"),
                     QStringLiteral("sqlite:") + dir_.filePath(QStringLiteral("no-folder/demo.db")),
                     QStringLiteral("--init-demo")});
    QCOMPARE(run.exitCode, 78);
    QVERIFY2(run.err.contains(QLatin1String("to create the demo data")), qPrintable(run.err));
}

// --check binds the address a start would listen on, at port 0: one this
// host does not hold fails it as it would fail the start, while a server
// already listening on the port does not.
void TestApserverLifecycle::checkBindsTheListenAddress() {
    const QString db = createSqliteDatabase(dir_.filePath(QStringLiteral("check.db")), QString());
    const ProgramRun absent = runApserver({QStringLiteral("--db"), db, QStringLiteral("--check"),
                                           QStringLiteral("--listen=192.0.2.1:211")});
    QCOMPARE(absent.exitCode, 1);
    QVERIFY2(absent.err.contains(
                 QLatin1String("tessel-apserver: check failed: cannot listen on 192.0.2.1: ")),
             qPrintable(absent.err));
    QVERIFY(absent.out.isEmpty());

    ApserverProcess server(db);
    QVERIFY(server.start());
    const ProgramRun beside =
        runApserver({QStringLiteral("--db"), db, QStringLiteral("--check"),
                     QStringLiteral("--listen=127.0.0.1:%1").arg(server.port())});
    QCOMPARE(beside.exitCode, 0);
    QVERIFY2(
        beside.out.contains(
            QStringLiteral("would listen on 127.0.0.1:%1 (the address bound)").arg(server.port())),
        qPrintable(beside.out));
}

void TestApserverLifecycle::idleConnectionsLostAreReopened() {
    TESSEL_REQUIRE_POSTGRES();
    const QString url = createPostgresDatabase(Fixture);
    ApserverProcess server(url, {QStringLiteral("--workers"), QStringLiteral("2"),
                                 QStringLiteral("--allow-other-queries")});
    QVERIFY(server.start());
    WireClient client(server.port());
    client.hello();
    // Open both workers' connections.
    WireClient other(server.port());
    other.hello();
    client.send(wire::toCbor(wire::QueryRequest{fixture::ProviderName, CountParts, {}}));
    other.send(wire::toCbor(wire::QueryRequest{fixture::ProviderName, CountParts, {}}));
    QCOMPARE(rowLines(client.receive()), QStringList{"'2'"});
    QCOMPARE(rowLines(other.receive()), QStringList{"'2'"});

    QVERIFY(dropServerConnections(databaseOf(url)) >= 1);
    // Nothing of a request had run when its connection turned out dead, so
    // each is answered on a new connection.
    for (int i = 0; i < 4; ++i)
        QCOMPARE(rowLines(client.query(CountParts)), QStringList{"'2'"});
}

void TestApserverLifecycle::connectionLostMidQueryFailsThatRequestOnly() {
    TESSEL_REQUIRE_POSTGRES();
    const QString url = createPostgresDatabase(Fixture);
    ApserverProcess server(url, {QStringLiteral("--workers"), QStringLiteral("1"),
                                 QStringLiteral("--allow-other-queries")});
    QVERIFY(server.start());
    WireClient client(server.port());
    client.hello();
    client.send(wire::toCbor(
        wire::QueryRequest{fixture::ProviderName, QStringLiteral("SELECT pg_sleep(30)"), {}}));
    // Wait until the sleep runs, then cut its connection.
    auto sleepRuns = [&] {
        bool running = false;
        for (int i = 0; i < 200 && !running; ++i) {
            asPostgresAdmin([&](QSqlDatabase &db) {
                QSqlQuery q(db);
                q.prepare(QStringLiteral("SELECT 1 FROM pg_stat_activity WHERE datname = ? AND "
                                         "state = 'active' AND query LIKE 'SELECT pg_sleep%'"));
                q.addBindValue(databaseOf(url));
                running = q.exec() && q.next();
            });
            if (!running)
                QTest::qWait(50);
        }
        return running;
    };
    QVERIFY(sleepRuns());
    QCOMPARE(dropServerConnections(databaseOf(url)), 1);
    // No row had come: the request runs once more on a new connection, and
    // only once.
    QVERIFY(sleepRuns());
    QCOMPARE(dropServerConnections(databaseOf(url)), 1);

    const QCborMap answer = client.receive();
    QVERIFY2(isError(answer), qPrintable(answer.toCborValue().toDiagnosticNotation()));
    QVERIFY2(wire::errorText(answer).contains(QLatin1String("terminat")),
             qPrintable(wire::errorText(answer)));
    QCOMPARE(rowLines(client.query(CountParts)), QStringList{"'2'"});
}

// The test support waits for the server's "listening on" line: a server that
// writes it before start() has looked at the log is seen all the same. A
// stand-in writes the line first thing, as a busy machine may let the real
// server do; each restart appends to the same log. Which comes first is the
// scheduler's choice, so the stand-in is started many times.
void TestApserverLifecycle::startSeesAListeningLineWrittenAtOnce() {
    const QString standIn = dir_.filePath(QStringLiteral("listening-at-once"));
    QVERIFY(writeFile(standIn, "#!/bin/sh\n"
                               "echo 'tessel-apserver: listening on 127.0.0.1:4321' >&2\n"
                               "exec sleep 60\n"));
    QVERIFY(QFile::setPermissions(standIn, QFile::ReadOwner | QFile::ExeOwner));
    const QByteArray realServer = qgetenv("TESSEL_APSERVER");
    qputenv("TESSEL_APSERVER", standIn.toLocal8Bit());
    const auto restore = qScopeGuard([&] { qputenv("TESSEL_APSERVER", realServer); });

    ApserverProcess server(QStringLiteral("sqlite:unused"));
    for (int run = 0; run < 50; ++run) {
        QVERIFY2(server.start(), qPrintable(QStringLiteral("run %1").arg(run)));
        QCOMPARE(server.port(), quint16(4321));
        server.stop();
    }
}

void TestApserverLifecycle::requestsReceivedBeforeAStopAreAnswered_data() {
    QTest::addColumn<QString>("dialect");
    // clang-format off
    QTest::newRow("sqlite") << QStringLiteral("sqlite");
    QTest::newRow("postgresql") << QStringLiteral("postgresql");
    // clang-format on
}

// An upgrade restarts the server: what a station sent before the stop
// request is answered (a scan waiting behind another request included), then
// the connection closes. The first request waits for a lock the test holds
// until the stop request is sent.
void TestApserverLifecycle::requestsReceivedBeforeAStopAreAnswered() {
#ifdef Q_OS_WIN
    QSKIP("no SIGTERM on Windows");
#else
    QFETCH(QString, dialect);
    const bool sqlite = dialect == QLatin1String("sqlite");
    if (!sqlite)
        TESSEL_REQUIRE_POSTGRES();
    const QString spec =
        sqlite ? createSqliteDatabase(dir_.filePath(QStringLiteral("stop.db")), Fixture)
               : createPostgresDatabase(Fixture);
    ApserverProcess server(spec, {QStringLiteral("--allow-other-queries")});
    QVERIFY(server.start());
    const QString lockName = QStringLiteral("stop-lock");
    {
        QSqlDatabase lock = QSqlDatabase::addDatabase(
            sqlite ? QStringLiteral("QSQLITE") : QStringLiteral("QPSQL"), lockName);
        if (sqlite) {
            lock.setDatabaseName(spec.mid(int(qstrlen("sqlite:"))));
        } else {
            const QUrl admin(qEnvironmentVariable("TESSEL_TEST_PG"));
            lock.setHostName(admin.host());
            lock.setPort(admin.port(5432));
            lock.setUserName(admin.userName());
            lock.setDatabaseName(databaseOf(spec));
        }
        QVERIFY2(lock.open(), qPrintable(lock.lastError().text()));
        // Readers wait from here on.
        QSqlQuery hold(lock);
        QVERIFY2(hold.exec(sqlite ? QStringLiteral("BEGIN EXCLUSIVE") : QStringLiteral("BEGIN")),
                 qPrintable(hold.lastError().text()));
        if (!sqlite)
            QVERIFY2(hold.exec(QStringLiteral("LOCK TABLE sys_part IN ACCESS EXCLUSIVE MODE")),
                     qPrintable(hold.lastError().text()));

        WireClient client(server.port());
        client.hello();
        for (int i = 0; i < 2; ++i)
            client.send(wire::toCbor(wire::QueryRequest{fixture::ProviderName, CountParts, {}}));
        QVERIFY2(client.receive(300).isEmpty(), "the lock did not hold the request");
        QCOMPARE(::kill(pid_t(server.processId()), SIGTERM), 0);
        // The lock goes once the server has taken the stop request in (or
        // after a bound: a server that ignores it is caught below).
        logShows(server, QRegularExpression(QStringLiteral("stopping")));
        QVERIFY(hold.exec(QStringLiteral("ROLLBACK")));

        QCOMPARE(rowLines(client.receive()), QStringList{"'2'"});
        QCOMPARE(rowLines(client.receive()), QStringList{"'2'"});
        QVERIFY(client.closedByServer());
        lock.close();
    }
    QSqlDatabase::removeDatabase(lockName);
    QTRY_COMPARE_WITH_TIMEOUT(server.processId(), 0, 10000);
    // New stations find nothing listening once it stopped.
    WireClient late(server.port());
    QVERIFY(!late.connected());
#endif
}

// A statement that would run for a minute does not keep a restart waiting.
void TestApserverLifecycle::stopWaitsForAnswersNoLongerThanItsLimit() {
#ifdef Q_OS_WIN
    QSKIP("no SIGTERM on Windows");
#else
    ApserverProcess server(
        createSqliteDatabase(dir_.filePath(QStringLiteral("endless.db")), Fixture),
        {QStringLiteral("--allow-other-queries"), QStringLiteral("--statement-timeout"),
         QStringLiteral("60000")});
    QVERIFY(server.start());
    WireClient client(server.port());
    client.hello();
    client.send(wire::toCbor(wire::QueryRequest{
        fixture::ProviderName,
        QStringLiteral("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
                       "SELECT COUNT(*) FROM c"),
        {}}));
    QVERIFY(client.receive(300).isEmpty());
    QCOMPARE(::kill(pid_t(server.processId()), SIGTERM), 0);
    QTRY_COMPARE_WITH_TIMEOUT(server.processId(), 0, 20000);
    QVERIFY(server.log().contains(QLatin1String("stopping")));
#endif
}

QTEST_GUILESS_MAIN(TestApserverLifecycle)
#include "test_apserver_lifecycle.moc"
